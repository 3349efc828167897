// Fuzz target: the answer to a client-list request (its first byte picks
// the list version and whether only typed clients are wanted), read into
// the list and turned into application-server entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "lg.h"
#include "ms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    ct_level = 2;
    if (size < 1)
        return 0;
    int version = data[0] & 0x7f;
    int onlyTyped = data[0] >> 7;
    // An exact-size copy, so that any read beyond the answer is caught.
    size_t n = size - 1;
    unsigned char *answer = (unsigned char *)malloc(n > 0 ? n : 1);
    memcpy(answer, data + 1, n);
    MSXXLIST *list = nullptr;
    int count = -1;
    if (MsIClientListParse(answer, (unsigned)n, version, onlyTyped, &list, &count) == 0) {
        if (count < 0 || (size_t)count * sizeof(MSXXLIST) > n)
            abort();
        for (int i = 0; i < count; i++) {
            LG_ASENTRY e;
            LgIFillAsList(&e, &list[i]);
            if (strlen(e.name) > 20 || strlen(e.host) > 20 || strlen(e.serv) > 20)
                abort();
        }
    }
    free(answer);
    return 0;
}
