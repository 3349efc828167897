// Least forms of functions of the public interface that the engine calls
// and whose units are not built yet: the remote-object layer (stubs, the
// driver's error hook and callback table) and XML parameter documents. Each
// does only what the engine needs now and is replaced whole by its own unit;
// none of them pretends to do more.
#ifndef RFCSTUBS_H
#define RFCSTUBS_H

#include <cstddef>
#include <cstdint>

#include "abrfcerr.h"
#include "rfcapi.h"

struct RFC_CNTL;
struct RFC_CALL_CONTEXT;
struct RFC_READ_CONTEXT;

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
// The partner's side of objects: an instance of a class created here
// (SYSTEM_CREATE_INSTANCE) and a method called on it (SYSTEM_INVOKE).
// Without object drivers no class can be created: the creation fails with
// an empty message (of at most RFC_REMOBJ_MESSAGE_SIZE bytes); an invoke
// refuses the call with RfcAbort and "Invoke failed: 'this' not found",
// which ends the connection. Both give 1.
enum { RFC_REMOBJ_MESSAGE_SIZE = 256 };
int RemObjCreateInstance(RFC_CONN_HANDLE handle, const wchar_t *cls, const wchar_t *iface, const unsigned char *id,
                         char message[RFC_REMOBJ_MESSAGE_SIZE], void **object, unsigned *type);
int RemObjInvoke(RFC_CONN_HANDLE handle);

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

#endif
