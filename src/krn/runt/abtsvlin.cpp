// Linear index: one block holding the count, the capacity and the entries.
#include "abtsvlin.h"

#include "abrabax.h"
#include "rstg.h"

#include <cstring>

uint32_t LN_INSDEL_BOUND = 0;

void ab_LinearSetInsDelBound(uint32_t bound) { LN_INSDEL_BOUND = bound; }

// The cast widens cap before the multiplication, so the product is formed in size_t and not in 32
// bits.
static size_t lin_bytes(uint32_t cap) { return sizeof(AbLinear) + (size_t)cap * sizeof(uint32_t); }

// Callers go on to use their pointer right after this call, so it must not return.
[[noreturn]] static void lin_nomem(const char *function, size_t size)
{
    ab_rx_var_fmt(1, "%zu", size);
    ab_rabax(function, "TSV_LIN_ALLOC_FAILED", __LINE__, AB_RX_MODULE);
}

// Sets count and capacity but leaves the entries unwritten; ab_LinearFromPhysIndex and
// ab_LinearCopy fill them afterwards.
AbLinear *ab_LinearNew(uint32_t cap)
{
    size_t size = lin_bytes(cap);
    AbLinear *lin = (AbLinear *)ab_resize(nullptr, 0, 0, "abtsvlin", size, RSTG_NOFILL);
    if (lin == nullptr)
        lin_nomem("ab_LinearNew", size);
    lin->count = 0;
    lin->cap = cap;
    lin->ent = (uint32_t *)(lin + 1);
    return lin;
}

// Mode 0 leaves the entries to the caller, mode 1 numbers all of them from 0, and mode 2 numbers
// just the free ones from count up to cap.
AbLinear *ab_LinearFromPhysIndex(uint32_t count, uint32_t cap, int mode)
{
    if (mode < 0 || mode > 2) {
        ab_rx_var_fmt(1, "%d", mode);
        ab_rabax("ab_LinearFromPhysIndex", "RUNT_ILLEGAL_SWITCH", __LINE__, AB_RX_MODULE);
    }
    AbLinear *lin = ab_LinearNew(cap);
    lin->count = count;
    if (mode != 0)
        for (uint32_t i = mode == 1 ? 0 : count; i < cap; i++)
            lin->ent[i] = i;
    return lin;
}

AbLinear *ab_LinearResize(AbLinear *lin, uint32_t cap)
{
    size_t size = lin_bytes(cap);
    AbLinear *n = (AbLinear *)ab_resize(lin, 0, 0, "abtsvlin", size, RSTG_NOFILL);
    if (n == nullptr)
        lin_nomem("ab_LinearResize", size);
    // ent points into its own block, so it has to be set again in case the resize moved the block.
    n->ent = (uint32_t *)(n + 1);
    // Added entries name their own position: growing from 4 to 6 writes 4 and 5.
    for (uint32_t i = n->cap; i < cap; i++)
        n->ent[i] = i;
    n->cap = cap;
    if (n->count > cap)
        n->count = cap;
    return n;
}

AbLinear *ab_LinearCopy(const AbLinear *lin)
{
    AbLinear *n = ab_LinearNew(lin->cap);
    n->count = lin->count;
    // Copies up to the capacity, not the count, because the entries behind the count hold the free
    // slots that later inserts take.
    memcpy(n->ent, lin->ent, (size_t)lin->cap * sizeof(uint32_t));
    return n;
}

void ab_LinearFree(AbLinear *lin)
{
    if (lin != nullptr)
        ab_storfree(lin, RSTG_FREE_ONE);
}

AbLinear *ab_LinearGetBuffer(uint32_t cap)
{
    size_t size = lin_bytes(cap);
    AbLinear *lin = (AbLinear *)ab_GetBuffer(size);
    if (lin == nullptr)
        lin_nomem("ab_LinearGetBuffer", size);
    lin->count = 0;
    lin->cap = cap;
    lin->ent = (uint32_t *)(lin + 1);
    return lin;
}

void ab_LinearFreeBuffer(AbLinear *lin) { ab_FreeBuffer(lin); }

// Scratch room for k saved entries; a shortage ends in the index's own error.
static uint32_t *lin_scratch(uint32_t k)
{
    size_t size = (size_t)k * sizeof(uint32_t);
    uint32_t *buf = (uint32_t *)ab_GetBuffer(size);
    if (buf == nullptr)
        lin_nomem("ab_GetBuffer", size);
    return buf;
}

uint32_t ab_LinearBlockInsert(AbLinear *lin, uint32_t line, uint32_t k)
{
    uint32_t c = lin->count;
    // The new lines take the free entries behind the count: there must be
    // k of them, and the line must lie in 1..count + 1.
    if (line == 0 || line > c + 1 || (uint64_t)c + k > lin->cap) {
        ab_rx_var_fmt(1, "%llu", line == 0 || line > c + 1 ? (unsigned long long)line : (unsigned long long)c + k);
        ab_rabax("ab_LinearBlockInsert", "TABLE_LINE_NOT_EXISTING", __LINE__, AB_RX_MODULE);
    }
    uint32_t *e = lin->ent;
    if (k == 0)
        return 0xFFFFFFFFu;                // no new line; entry c may not exist
    // Read before the moves below overwrite entry c.
    uint32_t first = e[c];
    if (line != c + 1) {
        uint32_t at = line - 1;
        if (k == 1) {
            memmove(e + at + 1, e + at, (size_t)(c - at) * sizeof(uint32_t));
            e[at] = first;
        } else {
            uint32_t *save = lin_scratch(k);
            memcpy(save, e + c, (size_t)k * sizeof(uint32_t));
            memmove(e + at + k, e + at, (size_t)(c - at) * sizeof(uint32_t));
            memcpy(e + at, save, (size_t)k * sizeof(uint32_t));
            ab_FreeBuffer(save);
        }
    }
    lin->count = c + k;
    return first;
}

void ab_LinearBlockDelete(AbLinear *lin, uint32_t first, uint32_t k)
{
    uint32_t c = lin->count;
    if (first == 0 || first > c || k == 0)
        return;
    // Cuts k to the lines that exist; comparing with the remainder avoids the overflow that first
    // + k could have.
    if (k > c - first + 1)
        k = c - first + 1;
    uint32_t at = first - 1;
    uint32_t *e = lin->ent;
    uint32_t behind = c - at - k;
    if (behind > 0) {
        if (k == 1) {
            uint32_t save = e[at];
            memmove(e + at, e + at + 1, (size_t)behind * sizeof(uint32_t));
            e[c - 1] = save;
        } else {
            uint32_t *save = lin_scratch(k);
            memcpy(save, e + at, (size_t)k * sizeof(uint32_t));
            memmove(e + at, e + at + k, (size_t)behind * sizeof(uint32_t));
            memcpy(e + c - k, save, (size_t)k * sizeof(uint32_t));
            ab_FreeBuffer(save);
        }
    }
    lin->count = c - k;
}

// Moves the entry of line s up to line t, shifting lines t to s - 1 down by one; s 4 and t 2 turn
// 5 6 7 8 into 5 8 6 7. The count stays unchanged.
void ab_LinearInsertShift(AbLinear *lin, uint32_t s, uint32_t t)
{
    if (t == 0 || t >= s || s > lin->count)
        return;
    uint32_t *e = lin->ent;
    uint32_t save = e[s - 1];
    memmove(e + t, e + t - 1, (size_t)(s - t) * sizeof(uint32_t));
    e[t - 1] = save;
}

// Either output pointer may be null, and a null index counts as 0 bytes.
void ab_LinearStorInfo(const AbLinear *lin, size_t *allocated, size_t *used)
{
    if (allocated)
        *allocated = lin ? lin_bytes(lin->cap) : 0;
    if (used)
        *used = lin ? lin_bytes(lin->count) : 0;
}
