// The common client open: the caller's open options (RFC_OPTIONS and the
// connection options of its mode) become the engine's option record, the
// channel is opened, the control block prepared and the logon written. Every
// public client open comes through here; RfcOpenEx adds its connect record.
//
// Nothing is cut: a text longer than the field it goes to is refused with a
// message naming the field. The option record, which holds the password, is
// built in storage of the runtime allocator and wiped before it is freed.
#ifndef RFCOPEN_H
#define RFCOPEN_H

#include <cstddef>

#include "abrfcio.h"
#include "rfcapi.h"

struct RFC_CONNECT_DATA;

// Longest texts the open takes (the fields they go to, or less where a
// later reader holds less).
enum {
    RFC_OPEN_NAME_MAX = 67,     // the connection's name (a 68-byte buffer)
    RFC_OPEN_HOST_MAX = 100,    // host, gateway host, message server, program name
    RFC_OPEN_SERV_MAX = 32,     // gateway service
    RFC_OPEN_TPHOST_MAX = 32,   // program host
    RFC_OPEN_SYSNAME_MAX = 8,   // system name
    RFC_OPEN_GROUP_MAX = 20,    // logon group: the message server has no longer names
    RFC_OPEN_SNC_MAX = 256,     // SNC names and library
};

// Everything the open builds before it reaches the engine.
struct RFC_OPEN_RECORD {
    RFCIO_OPTIONS options;
    RFC_SNC_DATA snc;
    char name[RFC_OPEN_NAME_MAX + 1];  // name and destination of the connection
    unsigned xmlflags;                 // protocol flag bits of the XML setting
    int loadbalanced;
    int debug;                         // ABAP debugging asked for
    int sapgui;                        // SAPGUI use
};

// Builds the option record of an open: 0, or 1 with the reason in the
// message store. `cd` (may be null) is the connect record of RfcOpenEx.
// Reads saprfc.ini in RFC_MODE_PARAMETER, and moves a "/P/" route part into
// the thread's SAPGUI route buffer.
int rfcBuildOpenRecord(const RFC_OPTIONS *options, const RFC_CONNECT_DATA *cd, RFC_OPEN_RECORD *record);

// Where an open stopped, for the error record of RfcOpenEx.
enum {
    RFC_OPEN_STAGE_OK = 0,
    RFC_OPEN_STAGE_OPTIONS = 1,  // before the engine's open: a wrong option or destination
    RFC_OPEN_STAGE_OPEN = 2,     // the engine's open, the logon or the SAPGUI set-up
};

// The common open. `hooks` and `cd` may be null; `stage` (may be null) gets
// the stage of a failure.
RFC_CONN_HANDLE rfcOpenHooked(RFC_OPTIONS *options, RFC_HOOKS *hooks, const RFC_CONNECT_DATA *cd, int *stage);

// The control block of a new client connection: role, own type and release,
// partner type from the connection type, XML flags, load balancing, and
// from the connect record the ticket, the ticket request and the code page.
// 0, or RFC_MEMORY_INSUFFICIENT when the ticket cannot be kept.
int rfcPrepareConn(RFC_CONN_HANDLE handle, const RFC_OPEN_RECORD *record, const RFC_CONNECT_DATA *cd);

// The "/P/" part behind a blank in a blank-padded field of `width` bytes
// (the field not beginning with a blank) goes into `route` (size bytes, set
// empty first) and becomes blanks. 0; 0 when there is none; 1 when the part
// does not fit `route` (nothing changed).
int rfcMoveRoutePassword(char *field, size_t width, char *route, size_t size);

// Frees every vector RfcFileArgv built, for a program (or a test) that uses
// none of them any more.
void rfcFileArgvFree(void);

// The calling thread's SAPGUI route buffer is wiped.
void rfcClearGuiRoute(void);

// Storage of the runtime allocator for records that hold passwords: zeroed
// when handed out, wiped when given back.
void *rfcSecretAlloc(size_t size);
void rfcSecretFree(void *block, size_t size);
// Overwrites n bytes in a way the compiler keeps.
void rfcWipe(void *data, size_t n);

#endif
