// Fuzz target: an administration block read record by record, then run by
// the executor through the echo and the storage area. Bit 0 of the first
// byte switches the EBCDIC conversion, bit 1 the trace level (2: the block
// traces show the first six records, 3: all of them).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ad.h"
#include "dptrace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    static bool once = false;
    tf = sink;
    if (!once) {
        AdDefOpcode(AD_RZL_STRG, AdXStrg);
        AdDefOpcode(AD_ECHO, AdEcho);
        once = true;
    }
    if (size < 1)
        return 0;
    int convert = data[0] & 1;
    ct_level = (data[0] & 2) ? 3 : 2;
    size_t n = size - 1;
    unsigned char *blk = (unsigned char *)malloc(n > 0 ? n : 1);
    memcpy(blk, data + 1, n);
    unsigned char mode = AD_FIRST;
    int records = 0;
    do {
        AD_REC *r = nullptr;
        if (AdReadRec(blk, (unsigned)n, &mode, &r) != 0)
            break;
        if (r != nullptr) {
            if ((unsigned char *)r < blk + AD_BLKHDR_LN || (unsigned char *)r + AD_REC_LN > blk + n)
                abort();
            records++;
        }
    } while (mode == AD_MORE && records < 1000);
    void *answer = nullptr;
    unsigned alen = 0;
    if (AdExecBlkConv(blk, (unsigned)n, &answer, &alen, convert) == 0 && alen > AD_SCRATCH_LN)
        abort();
    free(blk);
    return 0;
}
