// Remote objects and object drivers.
//
// A parameter of an object type travels as a 16-byte identifier. Every
// connection keeps one stub per object it knows in its running-object table
// (rfcrot.h): the local objects it has sent, and proxies of the objects the
// partner named. The partner creates objects in this program with
// SYSTEM_CREATE_INSTANCE (RemObjCreateInstance) and calls their methods with
// SYSTEM_INVOKE (RemObjInvoke); a driver creates and calls objects on the
// partner through the callback table of RfcGetDriverCallBack.
//
// Objects of one type are managed by the driver an application installs for
// that type (RemObjInstallDriver). Without a driver, which is how this
// program runs, creation fails (SUBRC 4 with an empty message), invocation
// aborts the call with "Invoke failed: 'this' not found", and objects the
// partner names arrive as null objects behind plain stubs.
//
// What a partner can make this side hold is bounded:
//  - Stubs entered under identifiers the partner chose (proxies of unknown
//    identifiers in values, the proxies of a call's context, instances
//    created under the partner's ROTID): at most REMOBJ_FOREIGN_MAX per
//    connection, refused beyond with REMOBJ_TOO_MANY_OBJECTS. The table's
//    identifier hash is fixed and unkeyed, so chosen identifiers can all
//    collide; the bound keeps the probing they cost near n * n / 2 = 8
//    million steps instead of the table's own bound's 8.6 billion.
//  - A call's context (item 0x050E): at most REMOBJ_CTX_MAX identifiers,
//    refused as bad data beyond; its array is sized from that count.
//  - Releasing a stub releases the stubs enlisted under it and after it
//    from a work list threaded through the stubs themselves: no recursion,
//    however long the chain.
//  - Invocations nested through the partner's callbacks: at most
//    REMOBJ_INVOKE_NESTING_MAX, the next one is aborted.
//
// Error keys and texts, reported through the drivers' error hook (cbOnError:
// "**** <file>:<line> <text> [<key>]" in the RFC trace):
//   REMOBJ_OBJECT_NOT_FOUND       attempting to call method of unknown 'this'
//   REMOBJ_METHOD_WITHOUT_DRIVER  method called on an object whose type has no driver
//   REMOBJ_DRIVER_METHODINIT      driver cannot initialize method call
//   REMOBJ_NO_THIS                parameter before 'this'
//   REMOBJ_CALL_TWICE             'this' or method named twice in one call
//   REMOBJ_PARAMETER_STATE        value without a parameter name
//   REMOBJ_NESTING                invocations nested too deeply
//   REMOBJ_TOO_MANY_OBJECTS       Cannot register object, %u objects named by the partner already
//   REMOBJ_NO_CALL_CTX            cannot allocate a call context
//   REMOBJ_CALL_INIT_ERROR        cannot initialize RFC call
//   REMOBJ_EXPORT_ERROR           cannot export parameter
//   REMOBJ_CALL_DO_ERROR          error during sending call
//   REMOBJ_ILLEGAL_CONTEXT        call context illegal on return from method call
//                                 (a driver's fault: the runtime error of the same name)
// Texts the partner sees: "Invoke failed: %.50s" with "'this' not found",
// "'pDriver->MethodCall()' Failed", "'RfcBackNew()' Failed" or "invocations
// nested too deeply" (an abort of the call); "namespace not supported", "no
// memory", "cannot register object" (the message of a failed creation).
#ifndef RFCOBJ_H
#define RFCOBJ_H

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "abrfcimp.h"
#include "rfcapi.h"
#include "rfccall.h"
#include "rfcrot.h"

struct RFC_READ_CONTEXT;
struct RFC_VAL_INFO;

enum {
    REMOBJ_TYPES = 31,               // rows of the driver table: object types 0 to 30
    REMOBJ_DRIVER_VERSION = 1,
    REMOBJ_FOREIGN_MAX = 4096,       // stubs under the partner's identifiers, per connection
    REMOBJ_CTX_MAX = 256,            // identifiers of a call-context list
    REMOBJ_INVOKE_NESTING_MAX = 16,  // invocations in progress at once
    REMOBJ_MESSAGE_SIZE = 256,       // message buffers: 255 characters and the terminator
    REMOBJ_MESSAGE_FIELD = 256,      // the partner's MESSAGE: 256 characters
    REMOBJ_NAME_MAX = 1023,          // wide characters of a class name that are looked at
    REMOBJ_ONEWAY = 8,               // call flag: no answer
};

// Stub flags.
enum { REMOBJ_STUB_FOREIGN = 1 };    // entered under an identifier the partner chose

// Magic words of an invoke context.
const uint32_t REMOBJ_MAGIC1 = 0xAAAAAAAAu;
const uint32_t REMOBJ_MAGIC2 = 0xBBBBBBBBu;

// ---- values a driver receives ----

// How a received value was named.
enum { REMOBJ_BY_NAME = 1, REMOBJ_BY_POSITION = 2, REMOBJ_EXCEPTION = 6 };

// Where a received value goes: its destination, its RFC type (or the type
// handle of an installed structure; for a table the line's) and length.
// A table's destination is its internal table.
struct RemObjValue {
    void *addr;
    unsigned type;
    unsigned length;
    int decimals;
};

// A driver's receiver of the values of a method call, or of the answer to
// one. `value` is asked for every value and table with how it was named
// (REMOBJ_BY_NAME with the name as wide text, REMOBJ_BY_POSITION with the
// position) and the parameter kind the partner gave (5 for a table); it
// fills `out` and returns 0 to take the value, anything else to have it read
// over. An exception the partner raised comes as REMOBJ_EXCEPTION with its
// text and a null `out`.
struct RemObjReceiver {
    int (*value)(RemObjReceiver *self, int how, const wchar_t *name, int position, int parkind, RemObjValue *out);
};

// ---- invoke context and drivers ----

struct RemObjDriver;
struct RemObjInvokeCtx;

// The return callback a driver's MethodCall hands each value of its answer
// to (kind as for xdrvSendParameter).
typedef int (*RemObjReturnFn)(RemObjInvokeCtx *ictx, int kind, const wchar_t *name, int invdata,
                              const RFC_TYPE_INFO *type, void *value);

// One incoming method call. Sizes from the compiler: it holds pointers.
struct RemObjInvokeCtx {
    uint32_t magic1;                 // REMOBJ_MAGIC1 while the context is valid
    uint32_t magic2;                 // REMOBJ_MAGIC2
    RFC_CONN_HANDLE handle;
    RemObjStub *stub;                // 'this'
    RotId thisid;                    // its identifier and serial: 'this' must still be
    uint64_t thisserial;             // the same stub when the method runs
    const RemObjDriver *driver;      // its driver
    RemObjReceiver *method;          // what the driver's MethodInit prepared
    uint32_t flags;                  // the call's flag word; REMOBJ_ONEWAY: no answer
    void *object;                    // 'this' object
    int state;                       // REMOBJ_INV_*
    int failed;                      // a check of the received call failed
    int methods;                     // method items seen
    int complete;                    // the whole request has been read
    void *out[2];                    // MethodCall's two output words
    RFC_CALL_CONTEXT answer;
};
enum { REMOBJ_INV_RECEIVING = 1, REMOBJ_INV_CALLING = 2, REMOBJ_INV_DONE = 3 };

// An object driver, installed per object type. The library uses only these
// slots; any may be null.
struct RemObjDriver {
    uint32_t version;                // REMOBJ_DRIVER_VERSION
    uint32_t size;                   // sizeof(RemObjDriver) or more
    // A stub of the driver's own (at least sizeof(RemObjStub), beginning
    // with a RemObjStub), and its end.
    RemObjStub *(*AllocStub)(void);
    void (*FreeStub)(RemObjStub *stub);
    int (*Release)(RemObjStub *stub);
    int (*AddRef)(RemObjStub *stub);
    // A proxy of a remote object: a stub with the driver's proxy object.
    int (*CreateProxyStub)(int flags, RFC_CONN_HANDLE handle, RemObjStub **stub);
    // Creates the object for a stub (setting its object); the message
    // (REMOBJ_MESSAGE_SIZE bytes) says why not. 0 on success.
    int (*CreateInstance)(const wchar_t *name, const wchar_t *host, const wchar_t *iface, char *message,
                          RemObjStub *stub);
    int (*CopyPointer)(void *target, unsigned size, void *object);
    // Prepares a method of 'this' (kind 1, 2 or 4; index: the call's
    // invocation data) and gives the receiver of its parameters.
    int (*MethodInit)(RemObjInvokeCtx *ictx, RemObjStub *stub, int kind, const wchar_t *method, int index,
                      RemObjReceiver **receiver);
    void *word;
    // Runs the method prepared for the invoke context, handing each value
    // of its answer to `ret`. 0 on success.
    int (*MethodCall)(void *object, RemObjInvokeCtx *ictx, RemObjReturnFn ret, void **out1, void **out2);
    void *word2;
};

// Installs the driver of an object type (0 to 30); null removes it. Stubs
// keep the driver that made them. 0, or 1 for another type, version or a
// size below sizeof(RemObjDriver).
int RemObjInstallDriver(unsigned type, const RemObjDriver *driver);
const RemObjDriver *RemObjGetDriver(unsigned type);

// Optional hooks, null in this library: the reference-count hook (0 and
// the object on AddRef, 1 and the object on Release) and the exception hook
// called before a driver's exception goes out.
extern void (*RemObj_f_RefCntHook)(int release, void *object);
extern void (*RemObj_f_ExceptionHook)(RFC_CONN_HANDLE handle, const char *name);

// ---- the callback table of drivers ----

struct RFC_DRIVER_CALLBACKS {
    void (*cbOnError)(const char *key, const char *source, int line, const char *format, ...);
    void (*cbTrace)(const char *source, int line, const char *format, ...);
    int (*RemObjProxyCreateInstance)(RFC_CONN_HANDLE handle, const wchar_t *cls, const wchar_t *iface,
                                     const unsigned char *id, unsigned objsize, unsigned objtype, char *message,
                                     void **object);
    void (*cbSetTrace)(int on);
    int (*xdrvCallInit)(RFC_CONN_HANDLE handle, void *object, unsigned objtype, int invdata, unsigned flags,
                        const wchar_t *method, RFC_CALL_CONTEXT **call);
    int (*xdrvSendParameter)(RFC_CALL_CONTEXT *call, int kind, const wchar_t *name, int invdata,
                             const RFC_TYPE_INFO *type, void *value);
    int (*xdrvCallDo)(RFC_CALL_CONTEXT *call, RemObjReceiver *receiver, int nowait);
    int (*xdrvCallReceiveValues)(RFC_CALL_CONTEXT *call, RemObjReceiver *receiver);
};

// The table for version 1 and a caller whose record is no larger than it;
// null otherwise. RfcInit keeps it for the library's own error reports.
const RFC_DRIVER_CALLBACKS *RfcGetDriverCallBack(int version, size_t size);

// Writes "**** <file>:<line> <text> [<key>]" to the RFC trace (whether or not
// tracing is on) and closes the trace file. The file is the source
// identification's: behind the last '/' before the '#' of a "$Id:" text,
// else behind its last '/'; at most 8 characters of it.
void cbOnError(const char *key, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// While tracing is on: ">>>> <file>:<line> <text>" (text at most 1023
// characters). In both, every "passwd=" in any case and its value up to
// the next blank are written as " PASSWD=**** ".
void cbTrace(const char *source, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Tracing of all connections on or off.
void cbSetTrace(int on);
// The password mask of cbTrace and cbOnError, into out (size bytes).
void remobj_mask_passwords(const char *in, char *out, size_t size);

// The library's own reports through the installed callback table (nothing
// before RfcInit has fetched it).
void rfc_cb_error(const char *key, const char *source, int line, const char *text);

// Calls SYSTEM_CREATE_INSTANCE on the partner: exporting CLASS, INTERFACE
// (when given) and ROTID (when given), importing SUBRC, MESSAGE (with a
// message buffer of REMOBJ_MESSAGE_SIZE bytes, which takes the partner's
// text without its trailing blanks, cut to the buffer) and OBJECT (with an
// object out, of the given type and size). The RFC result of the call (an
// exception writes "<name> raised." into the message); 1 with the
// partner's message when SUBRC is not 0; else 0 and the object.
int RemObjProxyCreateInstance(RFC_CONN_HANDLE handle, const wchar_t *cls, const wchar_t *iface,
                              const unsigned char *id, unsigned objsize, unsigned objtype, char *message,
                              void **object);

// Outbound method calls. xdrvCallInit starts a call on the connection's
// call context (made once per connection): flags 0 or 8 call the function
// named by `method` (at most 30 bytes as multibyte text), 1, 2 or 4 invoke
// the method of `object` (a proxy's object, type 18, 19 or 25); flag 8
// makes it one-way. 0 and the call, 1, or 11 when the context cannot be
// made.
int xdrvCallInit(RFC_CONN_HANDLE handle, void *object, unsigned objtype, int invdata, unsigned flags,
                 const wchar_t *method, RFC_CALL_CONTEXT **call);
// One value of a call (or of the answer of a method call): kind 1 to 4 a
// parameter of that kind, 6 an exception named `name`; a type length of
// all ones sends `value` as an internal table with the type's line type.
// Names go as multibyte text (at most 128 bytes) when the call's flags are
// 0 or 8, else wide. 0 or 1.
int xdrvSendParameter(RFC_CALL_CONTEXT *call, int kind, const wchar_t *name, int invdata,
                      const RFC_TYPE_INFO *type, void *value);
// Ends and sends the call; unless it is one-way or `nowait` is set,
// receives the answer into the receiver. 0, 1, or as xdrvCallReceiveValues.
int xdrvCallDo(RFC_CALL_CONTEXT *call, RemObjReceiver *receiver, int nowait);
// Receives the answer: 0, 2 when the partner raised an exception (given to
// the receiver first), the dispatcher's code when a callback of the partner
// could not be served, else 1.
int xdrvCallReceiveValues(RFC_CALL_CONTEXT *call, RemObjReceiver *receiver);

// Receive hooks of xdrvCallReceiveValues (search and exception callback):
// the search context and the exception context are the same RemObjRcv.
struct RemObjRcv {
    RemObjReceiver *receiver;
    int failed;
};
int rfc_oreceive(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *value);
int rfc_oexception(RFC_READ_CONTEXT *ctx);

// ---- object names ----

// A class name "namespace://host/name" cut into its parts (in `text`).
struct RemObjName {
    wchar_t text[REMOBJ_NAME_MAX + 1];
    const wchar_t *nameSpace;        // null without one
    const wchar_t *host;             // null without one
    const wchar_t *name;
};
// A name space is one only when the first ':' is followed by '/'; with two
// slashes a host follows up to the next '/', and the rest is the name; one
// slash gives the name behind it and no host; a host without a following
// '/' an empty name. Without a name space the whole text is the name. The
// class name is looked at up to REMOBJ_NAME_MAX characters.
void RemObjScanName(const wchar_t *cls, RemObjName *out);
// The object type of a name space: 19 for none, "" and "r3com", 25 for
// "r3corba", 0 for the refused "r3abap", 19 with *whole = 1 (the class name
// goes to the driver as it came) for any other.
unsigned RemObjTypeFromNameSpace(const wchar_t *nameSpace, int *whole);

// ---- mapping between objects and identifiers ----

// The identifier of an object sent in a call or answer: the initial one for
// null; the stub of that address, with the driver's AddRef when addref is
// set; or a new stub with a new identifier, reference-counted once and
// entered. 0, or the code of the failed entry.
int RemObjGetIdFromAnyObject(RFC_CONN_HANDLE handle, void *object, unsigned type, int addref, unsigned char id[16]);
// The object of a received identifier: null and the requested type for the
// initial one; the stub itself for type 22 (ROT_NOT_FOUND when none); the
// known stub's object and type; or a new proxy of the requested type
// entered under that identifier (counted against REMOBJ_FOREIGN_MAX). 0 or
// the code of the failed entry.
int RemObjGetAnyObjectFromId(RFC_CONN_HANDLE handle, const unsigned char id[16], unsigned type, void **object,
                             unsigned *typeout);
// The driver's CopyPointer, else a store of the pointer into a target of
// pointer size. 0.
int RemObjDrv_CopyPointer(unsigned type, void *target, unsigned size, void *object);

// ---- server side ----

// Creates an object for the partner's SYSTEM_CREATE_INSTANCE: 0 with the
// object and its type; 1 (refused name space, no driver, the driver failed,
// the stub not entered) or 11 (no memory) with the reason in message
// (REMOBJ_MESSAGE_SIZE bytes, or null). The stub is entered under id (the
// partner's ROTID, counted against REMOBJ_FOREIGN_MAX) or a new identifier
// and enlisted under the proxy of the call's context.
int RemObjCreateInstance(RFC_CONN_HANDLE handle, const wchar_t *cls, const wchar_t *iface, const unsigned char *id,
                         char *message, void **object, unsigned *type);
// Receives and runs the SYSTEM_INVOKE call whose function name has been
// read: 0 when it was answered; 1 when it was aborted (the connection is
// then gone).
int RemObjInvoke(RFC_CONN_HANDLE handle);
// The same in three steps for a caller that holds the context: 1 makes the
// context (runtime storage) and reads up to the method name, 2 reads the
// parameters, 3 runs the method, answers (or aborts) and frees the context,
// whatever 1 and 2 returned. 0 or 1 each.
int RemObjInvoke1(RFC_CONN_HANDLE handle, RemObjInvokeCtx **ictx);
int RemObjInvoke2(RemObjInvokeCtx *ictx);
int RemObjInvoke3(RemObjInvokeCtx *ictx);
// Receive hooks of the invocation (name and search callback; the search
// context is the invoke context).
void rfc_methodSearch(RFC_READ_CONTEXT *ctx);
int rfc_osearch(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *value);

// ---- stubs ----

int RemObjIsStub(const void *p);
// A stub of the type's driver (or a plain one from the runtime storage)
// with the object and the identifier (a new one when null); not entered.
RemObjStub *RemObjNewStub(ROT *table, void *object, unsigned type, const unsigned char *id);
// A proxy stub of the type's driver (CreateProxyStub) or a plain one.
RemObjStub *RemObjGetNewGeneralProxyStub(RFC_CONN_HANDLE handle, unsigned type, const unsigned char id[16]);
// A new proxy entered under a partner's identifier: 0 with the stub and its
// object, or the code of the failed entry (nothing is left behind).
int RemObjRegisterNewGeneralProxy(RFC_CONN_HANDLE handle, unsigned type, const unsigned char id[16],
                                  RemObjStub **stub, void **object);
// Enlists stub under parent (taking it out of any list it was in first).
void RemObjStubEnlist(RemObjStub *parent, RemObjStub *stub);
// Releases a stub and, when it is entered, everything enlisted under it
// and after it, each once: out of the table, the driver's Release, then
// FreeStub (plain stubs go back to the runtime storage). Stubs go after
// the ones enlisted under and after them.
void RemObjStubRelease(RemObjStub *stub);

// Mode 0 enters a new stub of the object under id: 0 or 1; mode 1 gives
// 14; others 1.
int RemObjRegisterObject(RFC_CONN_HANDLE handle, void *object, unsigned type, const unsigned char id[16], int mode);
// Null and 0 for the initial identifier; the object of a stub of that
// identifier and type and 0; else 1.
int RemObjGetObject(RFC_CONN_HANDLE handle, const unsigned char id[16], unsigned type, void **object);
int RemObjReleaseObject(RFC_CONN_HANDLE handle, const unsigned char id[16]);
void RemObjGetNewId(unsigned char id[16]);
void *RemObjGetObjectFromStub(const RemObjStub *stub);
const char *RemObjGetNameFromStub(const RemObjStub *stub);
const unsigned char *RemObjGetIdFromStub(RemObjStub *stub, int addref);
void RemObjInit(void);
void RemObjDiscardHook(void);

// ---- call-context lists ----

// Identifier 0 is the immediate context, the following ones its ancestors.
// The list points into its own room while it holds fewer than 3, so it is
// never copied by value (RemObjCTXCopy). A zeroed record is an empty list.
struct RemObjCTX {
    uint32_t count;
    RotId *ids;
    int allocator;                   // of an array of its own; 0 none
    RotId room[2];
};
enum { REMOBJ_ALLOC_RSTG = 1, REMOBJ_ALLOC_C = 2 };

// Frees an array of its own (with the allocator that made it), count 0.
void RemObjCTXReset(RemObjCTX *list, int allocator);
// n identifiers (uninitialised): an array of n * 16 bytes from the
// allocator (1 runtime storage, 2 C library) for 3 or more, else the room.
// 0, or -1 (list empty) for another allocator, more than REMOBJ_CTX_MAX or
// no memory.
int RemObjCTXResize(RemObjCTX *list, uint32_t n, int allocator);
// One new identifier.
void RemObjCTXNew(RemObjCTX *list, int allocator);
// The identifiers of `from` (a new one when they cannot be had).
void RemObjCTXCopy(RemObjCTX *list, const RemObjCTX *from, int allocator);
// Copy, and a new identifier when `from` was empty.
void RemObjCTXRecycle(RemObjCTX *list, const RemObjCTX *from, int allocator);
// A new identifier followed by the parent's (a new one alone when they
// cannot be had).
void RemObjCTXNewChild(RemObjCTX *list, const RemObjCTX *parent, int allocator);
void RemObjCTXRelease(RemObjCTX *list);
// Resets the list and frees its record (runtime storage); null is ignored.
void RemObjCTXDelete(RemObjCTX *list);

// Reads the context item (0x050E) of a received call into the connection's
// list: 0, or a reader result (bad data for a length that is not a multiple
// of 16 or holds more than REMOBJ_CTX_MAX identifiers).
int RemObjGetCTX(RFC_CONN_HANDLE handle, uint32_t length);

// ---- seams for tests ----

// The bound of stubs under the partner's identifiers (REMOBJ_FOREIGN_MAX
// when 0); returns the bound before.
uint32_t RemObjSetForeignBound(uint32_t n);

#endif
