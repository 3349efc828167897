// Type-id registry. Segments come from the runtime allocator; a kind-3 id is
// resolved only through a slot that is in range and filled and to an offset
// inside its segment, and a kind-6 id only to a row of the descriptor table.
#include "abrudi.h"

#include "abrabax.h"
#include "abxtyp.h"
#include "rstg.h"

int ab_rlv = 0;

namespace {

const char MODULE[] = "$Id: abrudi.cpp $";
const char SOURCE[] = "abrudi0";

struct {
    bool init;
    uint32_t high;   // next never-used slot
    uint32_t search; // where the search for a free slot starts
    void* seg[RUDI_SLOTS];
    size_t size[RUDI_SLOTS]; // bytes of each segment
} reg = {false, 0, RUDI_SLOTS, {}, {}};

void rx_id(int var, uint32_t w0, uint32_t w1)
{
    ab_rx_var_fmt(var, "%02lX.%06lX.%08lX", (unsigned long)RudiKind(w0), (unsigned long)RudiIndex(w0),
                  (unsigned long)w1);
}

[[noreturn]] void invalid_rudi(const char* func, uint32_t w0, uint32_t w1)
{
    rx_id(1, w0, w1);
    ab_rabax(func, "SYSTEM_RUDI_INVALID", __LINE__, MODULE);
}

// Slot of a segment id, or -1 when the index names no filled slot.
long segment_slot(uint32_t w0)
{
    uint32_t idx = RudiIndex(w0);
    if (idx < RUDI_SEG_BASE || idx - RUDI_SEG_BASE >= RUDI_SLOTS)
        return -1;
    uint32_t slot = idx - RUDI_SEG_BASE;
    return reg.seg[slot] ? long(slot) : -1;
}

} // namespace

void ab_RudiInit() { reg.init = true; }

void ab_RudiExitProcess()
{
    for (uint32_t i = 0; i < RUDI_SLOTS; i++)
        if (reg.seg[i]) {
            ab_storfree(reg.seg[i], RSTG_FREE_ONE);
            reg.seg[i] = nullptr;
            reg.size[i] = 0;
        }
    reg.high = 0;
    reg.search = RUDI_SLOTS;
    reg.init = false;
}

void ab_RudiAlloc(RudiId* id, size_t size)
{
    id->kind_index = 0;
    id->offset = 0;
    uint32_t slot;
    if (reg.high < RUDI_SLOTS) {
        slot = reg.high;
    } else {
        slot = reg.search;
        while (slot < RUDI_SLOTS && reg.seg[slot])
            slot++;
        if (slot >= RUDI_SLOTS)
            return;
    }
    void* p = ab_resize(nullptr, 0, 0, SOURCE, size, 0);
    if (!p)
        return;
    reg.seg[slot] = p;
    reg.size[slot] = size;
    if (slot == reg.high)
        reg.high++;
    else
        reg.search = slot + 1;
    id->kind_index = RUDI_KIND_SEGMENT | ((slot + RUDI_SEG_BASE) << 8);
}

void ab_RudiFree(uint32_t kind_index, int flag)
{
    if (RudiKind(kind_index) != RUDI_KIND_SEGMENT || RudiIndex(kind_index) < RUDI_SEG_BASE || flag != 0)
        return;
    long s = segment_slot(kind_index);
    if (s < 0)
        invalid_rudi("ab_RudiFree", kind_index, 0);
    uint32_t slot = uint32_t(s);
    ab_storfree(reg.seg[slot], RSTG_FREE_ONE);
    reg.seg[slot] = nullptr;
    reg.size[slot] = 0;
    if (reg.search > slot)
        reg.search = slot;
    if (slot + 1 == reg.high)
        reg.high--;
}

void* ab_Rudi(uint32_t kind_index, uint32_t offset)
{
    switch (RudiKind(kind_index)) {
    case RUDI_KIND_SEGMENT: {
        // An offset beyond the segment would hand out an address in some
        // other block of the heap.
        long s = segment_slot(kind_index);
        if (s >= 0 && offset < reg.size[s])
            return static_cast<char*>(reg.seg[s]) + offset;
        break;
    }
    case RUDI_KIND_ELEMENT:
        if (offset < AB_XTYP_ROWS)
            return const_cast<AB_XTYP_ELEM*>(ab_XtypElement(nullptr, nullptr, int(offset)));
        break;
    default:
        break;
    }
    invalid_rudi("ab_Rudi", kind_index, offset);
}

void ab_RudiSet(RudiId* id, int kind, uint32_t index, uint32_t offset)
{
    switch (kind) {
    case RUDI_KIND_ELEMENT:
        id->kind_index = RUDI_KIND_ELEMENT;
        id->offset = offset;
        return;
    case 2:
    case 3:
    case 4:
    case 7:
    case 8:
    case 9:
        if (index < (1u << 24)) {
            id->kind_index = uint32_t(kind) | (index << 8);
            id->offset = offset;
            return;
        }
        ab_rx_var_fmt(1, "%d", kind);
        ab_rx_var_fmt(2, "%lu", (unsigned long)index);
        ab_rx_var_fmt(3, "%lu", (unsigned long)offset);
        ab_rabax("ab_RudiSet", "SYSTEM_RUDI_OVERFLOW", __LINE__, MODULE);
    default:
        ab_rx_var_fmt(1, "%d", kind);
        ab_rx_var_fmt(2, "%lu", (unsigned long)index);
        ab_rx_var_fmt(3, "%lu", (unsigned long)offset);
        ab_rabax("ab_RudiSet", "SYSTEM_RUDI_ILLEGAL_MODE", __LINE__, MODULE);
    }
}

void ab_RudiGenSet(RudiId* id, uint32_t index, uint32_t offset)
{
    id->kind_index = RUDI_KIND_GENERIC | (index << 8);
    id->offset = offset;
}

void ab_RudiSetElement(RudiId* id, int type, int leng, int decs)
{
    int row = ab_XtypElementIndex(type, leng, decs);
    if (ab_rlv == 5)
        ab_RudiGenSet(id, 5, uint32_t(row));
    else
        ab_RudiSet(id, RUDI_KIND_ELEMENT, 0, uint32_t(row));
}

void ab_RudiAdd(RudiId* id, uint32_t kind_index, uint32_t offset, int32_t delta)
{
    switch (RudiKind(kind_index)) {
    case 2:
    case 3:
    case 4:
    case 6: {
        // The offset may not wrap around: it would name a place far behind
        // (or before) the one it was derived from.
        int64_t moved = int64_t(offset) + delta;
        if (moved < 0 || moved > int64_t(UINT32_MAX)) {
            rx_id(1, kind_index, offset);
            ab_rx_var_fmt(2, "%ld", (long)delta);
            ab_rabax("ab_RudiAdd", "SYSTEM_RUDI_INVALID", __LINE__, MODULE);
        }
        id->kind_index = kind_index;
        id->offset = uint32_t(moved);
        return;
    }
    default:
        rx_id(1, kind_index, offset);
        ab_rabax("ab_RudiSet", "SYSTEM_RUDI_INVALID", __LINE__, MODULE);
    }
}
