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
[[gnu::cold]] void *ItGetLineSlow(ItHandle h, uint32_t line);
// Address of line `line`, or 0 for 0 or beyond ItFill. Reading on inside the
// window of the last miss (a run of lines one behind the other in a block or
// page) costs a comparison and a multiplication; the rest is out of line.
inline void *ItGetLine(ItHandle h, uint32_t line)
{
    const ItHeader *w = tsv_or_none(h);         // no line at all for a null table
    uint32_t k = line - w->winLine;              // line 0 and lines in front wrap
    if (k < w->winCnt)
        return w->winBase + k * w->winLeng;
    // A random read of a table without index stays here and leaves the
    // window alone; a line that begins its block or page moves the window
    // there (out of line), and reading on finds it.
    if (line - 1 < w->fill && (w->flags & TSV_PLAIN_MASK) == 0) {
        char *p = tsv_addr_within(w, line - 1);
        if (p != nullptr)
            return p;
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
