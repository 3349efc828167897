// Least forms of functions of the public interface that the engine calls
// and whose units are not built yet: the remote-object layer (object ids,
// the running-object table, the driver's error hook and callback table) and
// XML parameter documents. Each does only what the engine needs now and is
// replaced whole by its own unit; none of them pretends to do more.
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
// the object of a received identifier, the copy of an object pointer into
// a parameter, and the release of an object named by the partner. Without
// the object layer no object is known: ids are zero, nothing is found.
int RemObjGetIdFromAnyObject(RFC_CONN_HANDLE handle, void *object, unsigned type, int addref, unsigned char id[16]);
int RemObjGetAnyObjectFromId(RFC_CONN_HANDLE handle, const unsigned char id[16], unsigned type, void **object,
                             unsigned *typeout);
int RemObjDrv_CopyPointer(unsigned type, void *target, unsigned size, void *object);
void *ab_rfcrot(RFC_CONN_HANDLE handle);
int RotRelease(void *table, const unsigned char id[16]);
// The error hook of the object drivers' callback table (key, text).
void rfc_cb_error(const char *key, const char *text);
// Set-up of the object layer; it has nothing to set up yet.
void RemObjInit(void);

// Object identifiers: the next 16-byte identifier of the process. Least
// form: the start time in seconds with a 16-bit counter in its low half,
// the low half of the time again, the process id, the node kind 2 with a
// clock counter that goes up whenever the 16-bit counter comes round, and
// a node made of the start time and the process id (not random, no
// address). Unique within the process; the object layer replaces it.
void SapUUIDCreate(unsigned char id[16]);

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
