// Least forms of functions that the connection layer calls and that belong
// to units not built yet: the identification writer, the table-delta
// manager, the CPI-C driver's host lookup and a few functions of the public
// interface. Each does only what the callers here need now and is replaced
// whole by its own unit; none of them pretends to do more.
#ifndef RFCSTUBS_H
#define RFCSTUBS_H

#include <cstdint>

#include "abrfcerr.h"

// Return codes of the public interface.
enum RFC_RC {
    RFC_OK = 0,
    RFC_FAILURE = 1,
    RFC_EXCEPTION = 2,
    RFC_SYS_EXCEPTION = 3,
    RFC_CALL = 4,
    RFC_INTERNAL_COM = 5,
    RFC_CLOSED = 6,
    RFC_RETRY = 7,
    RFC_NO_TID = 8,
    RFC_EXECUTED = 9,
    RFC_SYNCHRONIZE = 10,
    RFC_MEMORY_INSUFFICIENT = 11,
    RFC_VERSION_MISMATCH = 12,
    RFC_NOT_FOUND = 13,
    RFC_CALL_NOT_SUPPORTED = 14,
    RFC_NOT_OWNER = 15,
    RFC_NOT_INITIALIZED = 16,
    RFC_SYSTEM_CALLED = 17,
    RFC_INVALID_HANDLE = 18,
    RFC_INVALID_PARAMETER = 19,
    RFC_CANCELED = 20,
};

struct RFC_CNTL;

// Identification items: not written yet (the item writer is not built);
// the connection layer already keeps the flag that decides when they go.
int ab_rfcid(RFC_CONN_HANDLE handle);
int ab_rfcturnconversion(RFC_CONN_HANDLE handle);
// Own address and host into the statistics, from the system information.
void ab_rfccpydestid(RFC_CONN_HANDLE handle);

// Table deltas: no table is registered for deltas yet, so there is nothing
// to detach.
void ab_deltaclose(RFC_CONN_HANDLE handle);

// The own IPv4 address: the loopback address until the driver's host
// lookup exists.
void ab_rfcmyip(unsigned char address[4]);

// Public interface. The calls of RfcCallReceive are not built yet: it
// records that and fails. The parameter and table lists get their types
// with the public interface; the callers here pass none.
int RfcCallReceive(RFC_CONN_HANDLE handle, const char *function, void *exporting, void *importing, void *tables,
                   char **exception);
void RfcClose(RFC_CONN_HANDLE handle);
int rfcisinit(void);
int rfc_ApiEntry(RFC_CONN_HANDLE handle, const char *api, const void *unused, unsigned flags, int *trace,
                 RFC_CNTL **cntl);
int TRfcApiReturnCode(RFC_CONN_HANDLE handle, const char *api, int rc, const int *silent, int trace);
const char *RfcRcName(int rc);

#endif
