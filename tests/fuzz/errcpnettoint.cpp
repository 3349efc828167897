// Fuzz target: an error-information record from the network, then every
// reader. A record taken in goes out to the network form and back: bytes
// above 0x7F become '#' on the way, nothing else changes, and the length
// stays.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dptrace.h"
#include "errinfo.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

char Net(unsigned char c) { return c > 0x7F ? '#' : (char)c; }

void RoundTrip(const uint8_t *data, size_t size, int rc)
{
    const char *rec = nullptr;
    int rlen = 0;
    if (ErrGetAttr(&rec, &rlen) != 0) {
        Check(rc != 0);
        return;
    }
    // The record stays current with its eye-catchers missing (-6).
    Check((rc == 0 || rc == ERR_EYECATCHER) && rlen == (int)size);
    std::string taken(rec, (size_t)rlen);
    static const unsigned char ebcdicEye[5] = {0x5C, 0xC5, 0xD9, 0xD9, 0x5C};
    if (size < 5 || memcmp(data, ebcdicEye, 5) != 0)
        for (size_t i = 0; i < size; i++)
            Check(taken[i] == Net(data[i]));
    char *net = (char *)malloc((size_t)rlen);  // exactly the record's length
    int len = -1;
    Check(ErrCpIntToNet(net, &len, rlen) == 0 && len == rlen);
    for (int i = 0; i < len; i++)
        Check(net[i] == Net((unsigned char)taken[(size_t)i]));
    Check(ErrCpNetToInt(net, len) == rc && ErrGetAttr(&rec, &rlen) == 0 && rlen == len &&
          memcmp(rec, net, (size_t)len) == 0);
    free(net);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    ct_level = 2;
    int rc = ErrCpNetToInt(data, (int)size);
    if (rc == ERR_TOO_LARGE)
        return 0;
    RoundTrip(data, size, rc);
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
