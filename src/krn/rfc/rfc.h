// The common steps of the public data calls: the entry check that opens
// each of them, the check of a parameter list, and the lists of results
// that are normal outcomes of a call (its closing trace line is then
// written only on a traced connection).
#ifndef RFC_H
#define RFC_H

#include "abrfcio.h"
#include "rfcapi.h"

// Silent lists (zero-terminated) for TRfcApiReturnCode.
extern const int rfc_silent_receive[];   // RfcReceive: RFC_CALL, RFC_EXCEPTION, RFC_CLOSED
extern const int rfc_silent_getname[];   // RfcGetName, RfcGetNameEx: RFC_SYSTEM_CALLED, RFC_CLOSED
extern const int rfc_silent_dispatch[];  // RfcDispatch: RFC_RETRY, RFC_SYSTEM_CALLED, RFC_CLOSED
extern const int rfc_silent_isvalid[];   // RfcIsValidHandle: RFC_CLOSED

enum { RFC_API_CHECK_BROKEN = 1 };

// 0 with the connection's control block in *cntl, or the code that ends
// the call: RFC_NOT_INITIALIZED before RfcInit, RFC_INVALID_HANDLE for a
// handle of no open connection, RFC_CLOSED (only with
// RFC_API_CHECK_BROKEN) for a connection the partner ended. *trace tells
// whether the connection traces; a traced call gets its entry line, every
// failure its closing line. The third argument is not read.
int rfc_ApiEntry(RFC_CONN_HANDLE handle, const char *api, const void *unused, unsigned flags, int *trace,
                 RFC_CNTL **cntl);

// 0, or RFC_INVALID_PARAMETER for an entry of a fixed-length type whose
// leng differs from the type's length (the list's first such entry is
// named in the trace). A nlen that differs from the name's length is only
// noted in the trace of a traced connection. `function` (may be null) only
// names the call in the trace.
int rfc_CheckParameter(RFC_PARAMETER *list, RFC_CONN_HANDLE handle, const char *function);

// The longest exception name RfcRaiseTables sends.
enum { RFC_EXCEPTION_MAX = 1023 };
// RfcAcceptExt takes at most this many words behind its program name.
enum { RFC_ACCEPTEXT_WORDS = 26 };

#endif
