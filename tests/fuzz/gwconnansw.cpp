// Fuzz target: a gateway's answer to the connect request, with the error
// information it may carry behind byte 64.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dptrace.h"
#include "errinfo.h"
#include "gwconn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    ct_level = 2;
    if (size > GW_CONN_ANSWER_MAX)
        size = GW_CONN_ANSWER_MAX;  // no read gives more
    ErrClear();
    unsigned char version, accept, echo, snc;
    char cp[4];
    GwIConnCheckAnsw(data, (int)size, &version, &accept, &echo, &snc, cp);
    if (ErrIsAInfo()) {
        ErrGetFld(ERR_FLD_ERROR);
        ErrTrace(tf);
    }
    GwIValidErrRecord(data, (int)size);
    return 0;
}
