// Fuzz target: the gateway request trace over random request blocks (the
// envelope, the APPC header, its data and parameter block as the gateway may
// hold them), formatted into the trace, a table and a small text area.
//
// Input: a control byte (bit 0 the kind 1 or 2 unless bit 7 keeps the
// block's own, bit 1 trace level 3, bit 2 the lines written to the trace,
// bit 6 a separate header), the block
// number, two bytes for the size of the small area, then the block's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dptrace.h"
#include "gwtrace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    static GW_REQ_BLK *blk = new GW_REQ_BLK;
    static GW_REQ_AREA *separate = new GW_REQ_AREA;
    static char *area = new char[GW_TRC_AREA_LN];
    static char table[32 * GW_TRC_TAB_LINE_LN + 1];
    if (size < 4)
        return 0;
    tf = sink;
    unsigned char control = data[0];
    int blockNo = data[1];
    int small = 1 + (data[2] | data[3] << 8) % 4096;
    data += 4;
    size -= 4;

    memset(blk, 0, sizeof *blk);
    memcpy(blk, data, size < sizeof *blk ? size : sizeof *blk);
    if (!(control & 0x80))
        blk->kind = 1 + (control & 1);
    const GW_REQ_AREA *header = nullptr;
    if (control & 0x40) {
        // the same request with another envelope
        memcpy(separate, &blk->appc, sizeof *separate);
        header = separate;
        blk->tot_len ^= 0x5A;
    }
    ct_level = control & 2 ? 3 : 2;

    int n = GwIReqTraceToBuffer(sink, area, GW_TRC_AREA_LN, blk, blockNo, header, "user");
    if (n < 0 || n >= GW_TRC_AREA_LN || area[n] != 0)
        __builtin_trap();
    n = GwIReqTraceToBuffer(nullptr, area, small, blk, blockNo, header, nullptr);
    if (n < 0 || n >= small || area[n] != 0)
        __builtin_trap();
    // The count is the lines stored plus one: exactly that many slots less
    // one are written, each ended by a zero, and no other byte of the table.
    memset(table, 0x55, sizeof table);
    int count = -1;
    GwReqTraceToTab(blk, blockNo, header, table, &count, 32, nullptr);
    if (count < 0 || count > 32 + 1 || (unsigned char)table[sizeof table - 1] != 0x55)
        __builtin_trap();
    int stored = count > 0 ? count - 1 : 0;
    for (int i = 0; i < 32; i++) {
        const unsigned char *slot = (const unsigned char *)table + i * GW_TRC_TAB_LINE_LN;
        if (i < stored ? slot[GW_TRC_TAB_LINE_LN - 1] != 0 : slot[0] != 0x55 || slot[GW_TRC_TAB_LINE_LN - 1] != 0x55)
            __builtin_trap();
    }
    if (control & 4)  // the lines written out: the slow part, not every time
        GwReqTrace(blk, blockNo, header);
    return 0;
}
