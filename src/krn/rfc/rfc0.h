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

// The driver callback table fetched at initialisation, null before.
const void *rfc_driver_callbacks(void);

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

// The text of the calling thread's last RFC error (at most 127 characters)
// for the failure texts of a receive; the error is not consumed.
const char *ab_rfcmessage(void);

#endif
