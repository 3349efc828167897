// Fuzz target: an error-information record from the network, then every reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dptrace.h"
#include "errinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    ct_level = 2;
    if (ErrCpNetToInt(data, (int)size) == ERR_TOO_LARGE)
        return 0;
    for (int f = -1; f <= ERR_FIELDS; f++) {
        ErrGetFld(f);
        ErrGetFldL(f, 'E');
    }
    const char *p[18];
    ErrGetAll(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7], &p[8], &p[9], &p[10], &p[11], &p[12], &p[13],
              &p[14], &p[15], &p[16], &p[17]);
    ErrGetL('E', &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7], &p[8], &p[9], &p[10], &p[11], &p[12],
            &p[13]);
    ErrTrace(tf);
    ErrPr();
    char net[ERR_INFO_MAX];
    int len = 0;
    ErrCpIntToNet(net, &len, sizeof net);
    ErrCpFrom(net, sizeof net);
    const char *rec = nullptr;
    int rlen = 0;
    if (ErrGetAttr(&rec, &rlen) == 0) {
        char copy[ERR_INFO_MAX];
        for (int i = 0; i < rlen; i++)
            copy[i] = rec[i];
        ErrCpTo(copy, rlen);
    }
    ErrReplace(ERR_FLD_DETAIL, "fuzz %d", 1);
    ErrReplace(ERR_FLD_ERRNO, 5);
    ErrClear();
    return 0;
}
