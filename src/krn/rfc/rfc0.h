// Library initialisation and process hooks of the RFC interface: the
// once-per-process set-up of the layers below, the runtime-error exit that
// reports a fault of this program and aborts every connection, the
// application's environment, and the text of the last error for the
// receive paths.
#ifndef RFC0_H
#define RFC0_H

#include <cstddef>

#include "abrfcio.h"
#include "rfcapi.h"

// 1 once RfcInit has run to its end; nothing resets it.
int rfcisinit(void);

// The own host name (at most 31 characters), as the library was set up.
const char *rfc_myhost(void);

// The driver callback table fetched at initialisation (rfcobj.h), null
// before.
struct RFC_DRIVER_CALLBACKS;
const RFC_DRIVER_CALLBACKS *rfc_driver_callbacks(void);

// The I/O layer's address lookup, for the SAPGUI start: set at
// initialisation.
typedef void (*RFC_IPADDR_FN)(RFC_CNTL *cntl, char *text, size_t size);
RFC_IPADDR_FN rfc_gui_ipaddr(void);

// The exit hook of the runtime layer: writes the error into the RFC trace,
// calls the application's handler, aborts all connections and aborts the
// process. Texts of the error (which may hold a partner's data) are written
// as arguments only.
[[noreturn]] void rfcRabaxExitHook(const char *function, const char *error_id, int line, const char *source,
                                   const char *const *variables, int count);

// The receive time-out of the library's conversations: every conversation
// it opens or accepts waits at most this many seconds for its partner's
// data (RFC_RECEIVE_TIMEOUT_DEFAULT unless set). The setting is read by
// RfcInit, from the environment variable RFC_RECEIVE_TIMEOUT and from the
// line "RFC_RECEIVE_TIMEOUT=<seconds>" of saprfc.ini in front of its first
// destination entry (a line inside an entry belongs to that destination and
// is not read for it); the environment wins. A value that is not a whole
// number of seconds from 1 to RFC_RECEIVE_TIMEOUT_MAX is ignored with a
// line in the RFC trace, and the other source or the default holds.
// No value turns the bound off: no wait on a partner is unbounded.
enum { RFC_RECEIVE_TIMEOUT_DEFAULT = 600, RFC_RECEIVE_TIMEOUT_MAX = 86400 };
// Reads the setting again (RfcInit's step; tests call it after changing
// the sources) and hands it to the channel drivers; returns the seconds.
int rfcTimeoutInit(void);

// The text of the calling thread's last RFC error (at most 127 characters)
// for the failure texts of a receive; the error is not consumed.
const char *ab_rfcmessage(void);

#endif
