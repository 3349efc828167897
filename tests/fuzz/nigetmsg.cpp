// Fuzz target: a packet from a partner checked for being a control packet
// (ping, pong, error report or operation with its error record and data).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "errinfo.h"
#include "ni.h"
#include "nixxi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    ct_level = 3;
    // An exact-size copy, so that any read beyond the packet is caught.
    unsigned char *pkt = (unsigned char *)malloc(size > 0 ? size : 1);
    if (size > 0)
        memcpy(pkt, data, size);
    unsigned char version = 0, opcode = 0;
    int code = 0, opLength = -1;
    void *opData = nullptr;
    NI_RC rc = NiGetMsg(pkt, (int)size, &version, &code, &opcode, &opData, &opLength);
    if (rc == 0 && opLength > 0) {
        // The operation data lies inside the packet.
        const unsigned char *p = (const unsigned char *)opData;
        if (p < pkt || p + opLength > pkt + size)
            abort();
        unsigned sum = 0;
        for (int i = 0; i < opLength; i++)
            sum += p[i];
        (void)sum;
    }
    if (rc == 0 && opcode == 0 && code != NIEPING && code != NIEOPCODE)
        ErrTrace(tf);
    ErrClear();
    free(pkt);
    return 0;
}
