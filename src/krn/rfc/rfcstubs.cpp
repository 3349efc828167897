// Least forms of functions of units not built yet (see rfcstubs.h).
#include "rfcstubs.h"

#include <cstring>

#include "abrfcio.h"
#include "abrfctrc.h"
#include "absysinfo.h"

int ab_rfcid(RFC_CONN_HANDLE handle)
{
    (void)handle;
    return 0;
}

int ab_rfcturnconversion(RFC_CONN_HANDLE handle)
{
    return ab_rfccntl(handle) != nullptr ? 0 : RFCIO_ERROR_NOHANDLE;
}

void ab_rfccpydestid(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    if (c->stat.lip[0] == 0 || c->stat.lip[0] == ' ')
        ab_rfcinitlip(handle, ab_sysinfo.ip_addr, (unsigned)strnlen(ab_sysinfo.ip_addr, sizeof ab_sysinfo.ip_addr));
    if ((c->stat.ldest[0] == 0 || c->stat.ldest[0] == ' ') && ab_sysinfo.host != nullptr)
        ab_rfcinitldest(handle, ab_sysinfo.host, (unsigned)strlen(ab_sysinfo.host));
}

void ab_deltaclose(RFC_CONN_HANDLE handle)
{
    (void)handle;
}

void ab_rfcmyip(unsigned char address[4])
{
    address[0] = 127;
    address[1] = 0;
    address[2] = 0;
    address[3] = 1;
}

int RfcCallReceive(RFC_CONN_HANDLE handle, const char *function, void *exporting, void *importing, void *tables,
                   char **exception)
{
    (void)exporting;
    (void)importing;
    (void)tables;
    if (exception != nullptr)
        *exception = nullptr;
    ab_rfcmsgset("%s: calls are not available in this build of the connection layer",
                 function != nullptr ? function : "RfcCallReceive");
    return ab_rfccntl(handle) != nullptr ? RFC_FAILURE : RFC_INVALID_HANDLE;
}

void RfcClose(RFC_CONN_HANDLE handle)
{
    if (!ab_rfcio_isinit())
        return;
    ab_rfcclose(handle);
    ab_rfcfree(handle);
}

int rfcisinit(void)
{
    return ab_rfcio_isinit();
}

const char *RfcRcName(int rc)
{
    static const char *const names[] = {
        "RFC_OK",           "RFC_FAILURE",         "RFC_EXCEPTION",       "RFC_SYS_EXCEPTION",
        "RFC_CALL",         "RFC_INTERNAL_COM",    "RFC_CLOSED",          "RFC_RETRY",
        "RFC_NO_TID",       "RFC_EXECUTED",        "RFC_SYNCHRONIZE",     "RFC_MEMORY_INSUFFICIENT",
        "RFC_VERSION_MISMATCH", "RFC_NOT_FOUND",   "RFC_CALL_NOT_SUPPORTED", "RFC_NOT_OWNER",
        "RFC_NOT_INITIALIZED", "RFC_SYSTEM_CALLED", "RFC_INVALID_HANDLE", "RFC_INVALID_PARAMETER",
        "RFC_CANCELED",
    };
    return rc >= 0 && rc < (int)(sizeof names / sizeof names[0]) ? names[rc] : "???";
}

int TRfcApiReturnCode(RFC_CONN_HANDLE handle, const char *api, int rc, const int *silent, int trace)
{
    bool listed = false;
    for (const int *p = silent; p != nullptr && *p != 0; p++)
        if (*p == rc)
            listed = true;
    if (trace == -1)
        trace = ab_RfcIsTrace(handle);
    if ((rc != RFC_OK && !listed) || trace != 0)
        ab_rfctrc("<* %s: returns %d:%s\n", api, rc, RfcRcName(rc));
    return rc;
}

int rfc_ApiEntry(RFC_CONN_HANDLE handle, const char *api, const void *unused, unsigned flags, int *trace,
                 RFC_CNTL **cntl)
{
    (void)unused;
    *trace = -1;
    RFC_CNTL *c = rfc_gl_cntl(handle);
    *cntl = c;
    *trace = ab_RfcIsTrace(handle);
    if (*trace)
        ab_rfctrc("\n>>> %s...\n", api);
    if (!rfcisinit())
        return TRfcApiReturnCode(handle, api, RFC_NOT_INITIALIZED, nullptr, *trace);
    if ((flags & 1) != 0) {
        if (c == nullptr || (c->stflags & RFC_ST_INUSE) == 0)
            return TRfcApiReturnCode(handle, api, RFC_INVALID_HANDLE, nullptr, *trace);
        if ((c->ioflags & RFC_IO_BROKEN) != 0)
            return TRfcApiReturnCode(handle, api, RFC_CLOSED, nullptr, *trace);
    }
    if (c != nullptr && (c->stflags & RFC_ST_INUSE) != 0)
        return 0;
    *cntl = nullptr;
    return TRfcApiReturnCode(handle, api, RFC_INVALID_HANDLE, nullptr, *trace);
}
