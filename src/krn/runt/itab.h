// Internal-table interface: handle-based functions over the table kernel.
// Lines are fixed-length (ItLeng bytes) and numbered from 1; new lines come
// zero-filled.
#pragma once

#include "abtsv.h"

#include <cstdint>
#include <cstring>

// New empty table, or 0 when its header cannot be allocated.
ItHandle ItCreate(const char *name, uint16_t leng, uint32_t initLines);
int ItDelete(ItHandle h);
void *ItGetLineSlow(ItHandle h, uint32_t line);
// Address of line `line`, or 0 for 0 or beyond ItFill.
inline void *ItGetLine(ItHandle h, uint32_t line)
{
    uint32_t k = line - 1;                 // line 0 wraps and takes the slow path
    if (h != nullptr && k < h->fill) {
        unsigned f = h->flags & TSV_PLAIN_MASK;
        if (f == 0)
            return tsv_addr(h, k);
        if (f == (TSV_IDX_BTREE << TSV_IDX_SHIFT)) {
            // Reading on within the leaf of the previous lookup.
            const AbBtree *t = h->btree;
            const BtrLeaf *l = t->lastLeaf;
            if (l != nullptr && k - t->lastFirst < l->cnt)
                return tsv_addr(h, l->v[k - t->lastFirst]);
            // Line k + 1 exists, so the tree has its slot: descend directly.
            return tsv_addr(h, ab_BtreeGetValue(t, line));
        }
    }
    return ItGetLineSlow(h, line);
}
int ItCpyLine(ItHandle h, uint32_t line, void *dest);
int ItPutLine(ItHandle h, uint32_t line, const void *src);
void *ItGupLine(ItHandle h, uint32_t line);
void *ItAppLineSlow(ItHandle h);
// Address of a new zero-filled last line.
inline void *ItAppLine(ItHandle h)
{
    if (h == nullptr)
        return nullptr;
    uint32_t c = h->fill;
    char *p = h->apNext;
    if (h->apFill == c && p < h->apEnd && (h->flags & (TSV_PLAIN_MASK | TSV_F_DELTA)) == 0) {
        size_t L = h->leng;
        tsv_zero(p, L);
        h->fill = h->apFill = c + 1;
        h->apNext = p + L;
        return p;
    }
    return ItAppLineSlow(h);
}
void *ItInsLine(ItHandle h, uint32_t line);
int ItDelLine(ItHandle h, uint32_t line);
int ItFree(ItHandle h);
inline uint32_t ItFill(ItHandle h) { return h == nullptr ? 0 : h->fill; }
uint32_t ItLeng(ItHandle h);
int ItRegTable(ItHandle h, uintptr_t regWord, uintptr_t userData);
int ItUserData(ItHandle h, uintptr_t *userData);
void ItInit();
void ItExit();
bool ItIsInit();
