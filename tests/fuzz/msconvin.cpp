// Fuzz target: a packet from the message server brought into the version-4
// layout (its version byte decides the form), then written back in the
// forms of older servers.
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
    ct_level = 3;
    if (size > MS_BUF_LN)
        size = MS_BUF_LN;
    // The packet at the start of an exact packet buffer.
    unsigned char *buf = (unsigned char *)malloc(MS_BUF_LN);
    memcpy(buf, data, size);
    unsigned n = 0;
    int version = size > 12 ? buf[12] : MS_VERSION;
    int rc = MsIConvertHeaderIn(buf, (unsigned)size, &n, MS_VERSION, version);
    if (rc == 0) {
        if (n > MS_BUF_LN)
            abort();
        unsigned char *out = (unsigned char *)malloc(MS_BUF_LN);
        for (int target = 2; target <= 3; target++) {
            unsigned m = 0;
            if (MsIIConvertHeaderOut(buf, out, n, &m, MS_VERSION, target) == 0 && m > MS_BUF_LN)
                abort();
        }
        free(out);
    }
    free(buf);
    return 0;
}
