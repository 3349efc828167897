// Fuzz target: a route string read into the route record, listed as a table
// and masked for traces; no password marker in the masked text is followed
// by anything but "***".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "errinfo.h"
#include "ni.h"
#include "nixxi.h"

static void check_masked(const char *masked)
{
    size_t n = strlen(masked);
    for (size_t i = 0; i + 3 <= n; i++) {
        if (masked[i] == '/' && (masked[i + 1] == 'P' || masked[i + 1] == 'W') && masked[i + 2] == '/') {
            // A marker cut off at the end of the area shows nothing either.
            size_t rest = n - (i + 3);
            if (strncmp(masked + i + 3, "***", rest < 3 ? rest : 3) != 0)
                abort();
            if (rest > 3 && masked[i + 6] != '/')
                abort();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    static NI_IROUTE *route = (NI_IROUTE *)malloc(sizeof(NI_IROUTE));
    tf = sink;
    ct_level = 2;
    if (size > 20000)
        return 0;
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    const char *masked = NiSecStr(text);
    if (masked != nullptr)
        check_masked(masked);
    if (NiIHostToRoute(text, "3300", NI_MESG_IO, route) == 0) {
        unsigned char next[4] = {0, 0, 0, 0};
        char host[NI_ROUTE_HOST_LN], serv[NI_ROUTE_SERV_LN], pass[NI_ROUTE_PASS_LN];
        for (int i = 0; i < route->hops; i++)
            if (NiIRouteGetNxt(route, next, host, serv, pass, nullptr, nullptr, nullptr) != 0)
                abort();
        if (ni_get32(next) != ni_get32(route->space))
            abort();
    }
    int count = 0;
    NI_ROUTE_ROW rows[4];
    NiRouteToTable(&count, text, rows, 4);
    ErrClear();
    free(text);
    return 0;
}
