// The trivial registered server of the gateway benchmark (bench/tarvex.py):
// it registers at the SAP gateway as Tarvex does and answers every
// SX_OBJECT_RECEIVE without work. The call is read and answered through the
// gateway's own SAPconnect objects, so the peers see the same bytes as from
// Tarvex (every RECEIVERS row comes back with 711), but nothing is spooled,
// faxed, logged or reported, and the next call is awaited with a blocking
// wait instead of a poll. What a run against it costs is the peers' share.
//
//   bench_sxserver DESTINATION     (RFC_INI names the saprfc.ini)
//
// Prints "ready" on standard error once registered; ends on SIGTERM
// (within a second) with status 0, or with 1 when the registration fails.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "sap.h"
#include "sapconnect.h"

namespace {

volatile sig_atomic_t stopping = 0;

void onTerminate(int)
{
    stopping = 1;
}

int quiet(char const*, ...)
{
    return 0;
}

class NullConnect : public SAPConnect {
public:
    using SAPConnect::SAPConnect;
    bool process(sx_imports*, sx_tables* tab) override
    {
        ItHandle receivers = tab->t[RECEIVERS].ithandle;
        uint32_t n = ItFill(receivers);
        for (uint32_t i = 0; i < n && ItLeng(receivers) >= sizeof(SXEXTRECI1); i++) {
            auto* row = static_cast<SXEXTRECI1*>(ItGupLine(receivers, i + 1));
            if (row == nullptr)
                break;
            setField(row->Code, "711");
            setField(row->Msgv1, "Kestrum");
        }
        calls++;
        return true;
    }
    unsigned long calls = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DESTINATION\n", argv[0]);
        return 2;
    }
    SAP::logger = quiet;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onTerminate;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The connection dumps SAPconnect writes go nowhere.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    SAP server(argv[1]);   // ends the process with 1 when the registration fails
    NullConnect connect(&server);
    fputs("ready\n", stderr);
    fflush(stderr);
    while (!stopping) {
        if (!server.isOpen() && !server.renew()) {
            sleep(1);
            continue;
        }
        RFC_RC rc = RfcWaitForRequest(server.getHandle(), 1);
        if (rc == RFC_OK)
            server.dispatch();
        else if (rc == RFC_CLOSED || rc == RFC_FAILURE)
            server.drop("RfcWaitForRequest", rc);
    }
    fprintf(stderr, "served %lu\n", connect.calls);
    return 0;
}
