// Least forms of functions of the public interface that the engine calls
// and whose units are not built yet: the remote-object layer (object ids
// and stubs, the driver's error hook and callback table),
// XML parameter documents, and the calls of RfcCallReceive. Each does only
// what the engine needs now and is replaced whole by its own unit; none of
// them pretends to do more.
#ifndef RFCSTUBS_H
#define RFCSTUBS_H

#include <cstddef>
#include <cstdint>

#include "abrfcerr.h"
#include "rfcapi.h"

struct RFC_CNTL;
struct RFC_CALL_CONTEXT;
struct RFC_READ_CONTEXT;

// Public interface. The calls of RfcCallReceive are not built yet: it
// records that and fails.
int RfcCallReceive(RFC_CONN_HANDLE handle, const char *function, void *exporting, void *importing, void *tables,
                   char **exception);
void RfcClose(RFC_CONN_HANDLE handle);

// Remote objects: the 16-byte identifier of an object sent as a parameter,
// the object of a received identifier, and the copy of an object pointer
// into a parameter. Without the object layer no object is known: ids are
// zero, nothing is found.
int RemObjGetIdFromAnyObject(RFC_CONN_HANDLE handle, void *object, unsigned type, int addref, unsigned char id[16]);
int RemObjGetAnyObjectFromId(RFC_CONN_HANDLE handle, const unsigned char id[16], unsigned type, void **object,
                             unsigned *typeout);
int RemObjDrv_CopyPointer(unsigned type, void *target, unsigned size, void *object);
// Release of a stub that its running-object table has let go. Without
// drivers and enlisting, nothing hangs off a stub: the least form frees the
// stub record (runtime storage) and leaves its name to whoever set it.
struct RemObjStub;
void RemObjStubRelease(RemObjStub *stub);
// The error hook of the object drivers' callback table (key, text).
void rfc_cb_error(const char *key, const char *text);
// Set-up of the object layer; it has nothing to set up yet.
void RemObjInit(void);

// The callback table handed to object drivers (version 1): eight slots,
// which stay empty until the object layer fills them. Null for another
// version or a size larger than the table.
struct RFC_DRIVER_CALLBACKS {
    void (*cbOnError)(void);
    void (*cbTrace)(void);
    void (*RemObjProxyCreateInstance)(void);
    void (*cbSetTrace)(void);
    void (*xdrvCallInit)(void);
    void (*xdrvSendParameter)(void);
    void (*xdrvCallDo)(void);
    void (*xdrvCallReceiveValues)(void);
};
const RFC_DRIVER_CALLBACKS *RfcGetDriverCallBack(int version, size_t size);

// XML parameter documents: the writer of a document (0x3C02, the text in
// 0x3C05 chunks, 0x3C02) and the reader's hook for received XML items,
// which stays unset until the XML layer installs it.
int sendXMLParameterDoc(RFC_CALL_CONTEXT *ctx, RFC_PARAMETER *doc);
typedef int (*RFC_XMLCONVERT_FN)(int mode, RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, unsigned id,
                                 uint32_t length);
extern RFC_XMLCONVERT_FN ab_f_xmlconvert;

// Calls and dispatch, as far as the record and playback channel needs
// them. RfcCall writes the whole call through the engine's call writer,
// which ends it and flushes; it does not check the parameter list first.
// RfcDispatch reads the next call's function name and runs the function
// installed for it in a small fixed table (RFC_STUB_FUNCTIONS entries, for
// all connections alike, no documentation kept, no built-in system
// functions), or "%%USER_GLOBAL_SERVER" with the request rewound. The
// function registry replaces the table and these four functions whole.
enum { RFC_STUB_FUNCTIONS = 32 };
int RfcCall(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting, RFC_TABLE *tables);
// 0, or 1 when the name has 32 characters or more or the table is full.
int RfcInstallFunction(const char *name, RFC_SERVER_FUNCTION function, const char *docu);
int RfcUninstallFunction(const char *name);
// The installed function's result; 6 when the connection ended before a
// function name (the recording is used up), 1 on another read failure and
// for a name nothing is installed for (the connection is then aborted).
int RfcDispatch(RFC_CONN_HANDLE handle);

#endif
