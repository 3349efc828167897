// Fuzz target: a logon entry from a MS_GET_LOGON reply, and the statistics
// of a MS_GET_STATISTIC reply turned into text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "ms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    ct_level = 2;
    unsigned char *entry = (unsigned char *)malloc(size > 0 ? size : 1);
    memcpy(entry, data, size);
    char host[64], misc[16];
    int prot = 0;
    unsigned short port = 0;
    NI_HOSTADR addr;
    if (MsExtractLogon(entry, (unsigned)size, &prot, &port, &addr, host, sizeof host, misc, sizeof misc) == 0)
        if (strlen(host) >= sizeof host || strlen(misc) >= sizeof misc)
            abort();
    char text[2048];
    unsigned len = 0;
    int rc = MsCnvtStatistik2Buffer(entry, (unsigned)size, text, sizeof text, &len);
    if (rc > 0 && (len >= sizeof text || strlen(text) != len))
        abort();
    free(entry);
    return 0;
}
