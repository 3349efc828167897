// Internal-table kernel: ordered sequences of fixed-length lines numbered
// from 1. Lines live in physical slots (a first block, an optional double
// block, then fixed-size pages) and never move once their slot exists; when
// lines are inserted or deleted in the middle, an index (linear, B-tree or
// hash) maps line numbers to slots and only its entries move.
#pragma once

#include "abtsvbtr.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

struct AbLinear;
struct AbBtree;
struct AbHash;

// Page directory: page slots, then one pointer per slot.
struct TsvPageAdmin {
    uint32_t slots;             // page slots
    uint32_t used;              // allocated pages
    uint8_t dbl;                // slot 0 holds a double block of 2 × first-block lines
    uint16_t shift;             // a page holds 2^shift lines
    uint16_t mask;              // 2^shift - 1
    char *page[1];              // `slots` pointers (the record is allocated to fit)
};

struct ItHeader {
    uintptr_t dmHandle;         // delta manager's control record, 0 = not registered
    uint32_t dmObject;          // table number within that record
    uint32_t reserved[7];
    uint32_t fill;              // lines
    uint32_t occu;              // line slots in the first block
    uint32_t cap;               // slots addressable through first block and directory
    uint32_t alloc;             // slots backed by memory
    uint32_t initLines;         // requested initial lines (0 = default)
    int32_t loopMark;           // -1: no loop registered
    uint16_t leng;              // line length, never 0
    uint16_t keyLeng;
    uint32_t keyCmp;            // passed to the key comparison of hashed tables
    uint8_t flags;              // TSV_F_*, table kind, index kind
    uint8_t attr;
    uint8_t reserved2[2];
    char *first;                // first block
    TsvPageAdmin *pages;        // page directory
    AbLinear *lin;              // linear index (index kind 1)
    void *reserved3;
    AbHash *hash;               // hash index (table kind 4)
    AbBtree *btree;             // B-tree index (index kind 2)
    uint32_t loopCount;
    uintptr_t regWord;          // stored by ItRegTable
    uintptr_t userData;         // stored by ItRegTable
    uint32_t tabNo;             // shown as "IT_%lu"
    // Append cursor of a table without index: while the line count equals
    // apFill, apNext is the address of slot apFill and the memory up to apEnd
    // is contiguous. Cleared whenever slot memory is released.
    uint32_t apFill;
    char *apNext;
    char *apEnd;
    // Counts changes of the line order or of the index memory (everything
    // but plain appends); an iterator that saw another count finds its
    // place again by line number instead of trusting its cursor.
    uint32_t gen;
    // Read window: lines winLine .. winLine + winCnt - 1 lie one behind the
    // other from winBase on, in one block or page; set by the read that last
    // missed it, emptied by every change (tsv_changed).
    uint32_t winLine;
    uint32_t winCnt;
    char *winBase;
    size_t winLeng;             // the line length as the window's stride
};

typedef ItHeader *ItHandle;

// An empty table: what the inline read paths look at for a null table, so
// that they test for null without a branch of their own.
extern const ItHeader tsv_none;
inline const ItHeader *tsv_or_none(const ItHeader *h) { return h != nullptr ? h : &tsv_none; }

enum {
    TSV_F_LOCKED = 0x01,
    TSV_F_DELTA = 0x02,
    TSV_KIND_SHIFT = 2,
    TSV_KIND_MASK = 0x1C,
    TSV_IDX_SHIFT = 5,
    TSV_IDX_MASK = 0x60,
};

enum { TSV_KIND_STANDARD = 1, TSV_KIND_BTREE = 2, TSV_KIND_HASHED = 4 };
enum { TSV_IDX_NONE = 0, TSV_IDX_LINEAR = 1, TSV_IDX_BTREE = 2, TSV_IDX_HASH = 3 };

inline unsigned tsv_kind(const ItHeader *h) { return (h->flags & TSV_KIND_MASK) >> TSV_KIND_SHIFT; }
inline unsigned tsv_idx(const ItHeader *h) { return (h->flags & TSV_IDX_MASK) >> TSV_IDX_SHIFT; }
inline void tsv_set_kind(ItHeader *h, unsigned k)
{
    h->flags = (uint8_t)((h->flags & ~TSV_KIND_MASK) | ((k << TSV_KIND_SHIFT) & TSV_KIND_MASK));
}
inline void tsv_set_idx(ItHeader *h, unsigned k)
{
    h->flags = (uint8_t)((h->flags & ~TSV_IDX_MASK) | ((k << TSV_IDX_SHIFT) & TSV_IDX_MASK));
}
// Lines moved, went away or the index memory changed.
inline void tsv_changed(ItHeader *h)
{
    h->gen++;
    h->winCnt = 0;
}

// Internal helpers shared with the hash index.
char *tsvLineAddr(const ItHeader *h, uint32_t slot);
void tsvAppendBody(ItHeader *h, uint32_t k);
// Raises TABLE_LINE_NOT_EXISTING for slot + 1; kept out of line so that no
// caller's loop carries it.
[[noreturn, gnu::cold]] void tsvNoSlot(uint32_t slot);

// Where physical slot i below the allocated lines lies: the block or page
// (base) and the slot's place in it. One comparison, one shift and one mask.
struct TsvPlace {
    char *base;
    uint32_t off;
};
inline TsvPlace tsv_place(const ItHeader *h, uint32_t i)
{
    uint32_t F = h->occu;
    if (i < F)
        return {h->first, i};
    const TsvPageAdmin *d = h->pages;
    if (d == nullptr)
        tsvNoSlot(i);
    uint32_t j = i - F;
    if (d->dbl) {
        if (j < 2 * F)
            return {d->page[0], j};
        j -= 2 * F;
        return {d->page[1 + (j >> d->shift)], j & d->mask};
    }
    return {d->page[j >> d->shift], j & d->mask};
}

// Address of physical slot i below the allocated lines. Kept inline because
// every line access goes through it.
inline char *tsv_addr(const ItHeader *h, uint32_t i)
{
    TsvPlace p = tsv_place(h, i);
    return p.base + (size_t)p.off * h->leng;
}

// As tsv_addr, or 0 when the slot begins its block or page: a read there may
// be the first of many one after the other, and it moves the read window
// (ab_tgetRead).
inline char *tsv_addr_within(const ItHeader *h, uint32_t i)
{
    TsvPlace p = tsv_place(h, i);
    return p.off == 0 ? nullptr : p.base + (size_t)p.off * h->leng;
}

// Clears a new line; short lines without a call into the C library.
inline void tsv_zero(char *p, size_t L)
{
    if (L >= 8 && L <= 16) {
        const uint64_t z = 0;
        memcpy(p, &z, 8);
        memcpy(p + L - 8, &z, 8);
    } else {
        memset(p, 0, L);
    }
}

char *ab_tgetPhysSlow(ItHeader *h, uint32_t slot);
// Address of a physical slot; a slot without memory behind it raises
// TABLE_LINE_NOT_EXISTING.
inline char *ab_tgetPhys(ItHeader *h, uint32_t slot)
{
    if (slot < h->alloc)
        return tsv_addr(h, slot);
    return ab_tgetPhysSlow(h, slot);
}

// Flags under which line n lives in slot n - 1 (no index, not hashed).
const uint8_t TSV_PLAIN_MASK = TSV_IDX_MASK | (TSV_KIND_HASHED << TSV_KIND_SHIFT);

// Operation codes of the delta log.
enum {
    TSV_PLAYBACK_START = 2,
    TSV_PLAYBACK_END = 3,
    TSV_APPEND = 4,
    TSV_DELETE = 5,
    TSV_INSERT = 6,
    TSV_UPDATE = 7,
    TSV_FREE = 8,
    TSV_DISCARD = 9,
    TSV_REBUILD = 10,
    TSV_CORRECTION = 11,
};

// The two delta-manager words, saved before a discarded table is freed.
struct TsvDeltaId {
    uintptr_t dmHandle;
    uint32_t dmObject;
};

// table (TsvDeltaId* for DISCARD), operation, line number, physical slot + 1
typedef void (*TsvDeltaHookFn)(void *table, int op, uint32_t line, uint32_t slot1);

// Iterator over a range of lines.
struct AbTIter {
    uint32_t end;
    uint32_t cur;
    uint16_t mark;              // AB_TITER_MARK once set up
    int16_t step;               // +1 or -1
    // Apart from cur: side by side the compiler stepped both counters as one
    // vector and loaded the vector of ones for it on every step.
    uint32_t slot;
    char *addr;                 // current line
    BtrLeaf *leaf;              // B-tree cursor: the leaf, and the position in it
    uint32_t pos;               // of the current line minus the current line
    uint32_t gen;               // the table's change count the cursor belongs to
    // Run of a forward walk: up to this line the next line and slot are the
    // current ones plus 1 and the address the current one plus stride. The
    // run ends in the iterator's range, in one block or page and in one
    // leaf; a backward walk and a reset iterator have none (runLast = addr).
    char *runLast;
    size_t stride;
};

const uint16_t AB_TITER_MARK = 12345;
// Lines a table can hold: line numbers and counts stay below 2^32 - 1.
const uint32_t TSV_MAX_LINES = 0xFFFFFFFEu;

uint32_t ab_tinit(ItHeader *h, const char *name, uint16_t leng, uint16_t keyLeng, uint32_t initLines);
uint32_t ab_tAdaptTabh(ItHeader *h, uint16_t leng, uint16_t keyLeng, uint32_t initLines);
void ab_tAdaptTabhOccu(ItHeader *h, uint32_t lines);
char *ab_tnew(ItHeader *h, uint32_t *line);
char *ab_tnewNoIdxUpd(ItHeader *h, uint32_t count);
char *ab_tinsnew(ItHeader *h, uint32_t line, uint32_t count);
uint32_t ab_tins(ItHeader *h, uint32_t line, const void *src);
char *ab_tget(ItHeader *h, uint32_t line);
// As ab_tget; the line's run of lines one behind the other in its block or
// page becomes the header's read window.
char *ab_tgetRead(ItHeader *h, uint32_t line);
char *ab_tgetupd(ItHeader *h, uint32_t line);
uint32_t ab_tupd(ItHeader *h, uint32_t line);
uint32_t ab_tmod(ItHeader *h, uint32_t line, const void *src);
char *ab_tgetLast(ItHeader *h);
char *ab_tgetPhysSlow(ItHeader *h, uint32_t slot);
uint32_t ab_tdel(ItHeader *h, uint32_t first, uint32_t count);
void ab_tdelLastNoIdxUpd(ItHeader *h);
void ab_tdellist(ItHeader *h, ItHeader *list, int nocheck);
void ab_trefr(ItHeader *h);
void ab_tfre(ItHeader *h);
void ab_tdiscard(ItHeader *h);
void ab_tlock(ItHeader *h);
void ab_tunlock(ItHeader *h);
TsvDeltaHookFn ab_TsvDeltaHook(TsvDeltaHookFn hook);
int ab_tlogline(ItHeader *h, int op, uint32_t slot1, char **addr);
int ab_tplayback(ItHeader *h, int op, uint32_t line, char **addr);
void ab_tStorInfo(const ItHeader *h, size_t *allocated, size_t *used);
int ab_tinf();
const char *ab_tIdToStr(const ItHeader *h);
void ab_tinitIndex(ItHeader *h);

void ab_titerReset(AbTIter *it, int direction);
// The iterator goes by value through the two out-of-line steps, so that a
// caller's iterator that lives in a local variable can stay in registers.
AbTIter ab_titerStart(ItHeader *h, uint32_t first, uint32_t last, int direction);
AbTIter ab_titerStep(AbTIter it, ItHeader *h);
inline void ab_titerInit(AbTIter *it, ItHeader *h, uint32_t first, uint32_t last, int direction)
{
    *it = ab_titerStart(h, first, last, direction);
}
void ab_titerInitUpdate(AbTIter *it, ItHeader *h, uint32_t first, uint32_t last, int direction);
void ab_titerNextUpdate(AbTIter *it, ItHeader *h);
// True while the iterator stands on a line: current has not passed end. An
// iterator stands on a line exactly while it has an address (a reset one
// has none), which is one test.
inline bool ab_titerValid(const AbTIter *it)
{
    return it->mark == AB_TITER_MARK && it->addr != nullptr;
}

// Moves the iterator to the next line of its range (resets it after the last).
// Inside a run a step is an addition; the table's change count is compared
// on every step, so a change between two steps is never missed.
inline void ab_titerNext(AbTIter *it, ItHeader *h)
{
    if (__builtin_expect(it->addr != it->runLast && h != nullptr && h->gen == it->gen, 1)) {
        it->addr += it->stride;
        it->cur++;
        it->slot++;
        return;
    }
    *it = ab_titerStep(*it, h);
}

// Extension points of loop registration; they do nothing.
void regLinesUnregister(...);
void UnregIntvList(...);
void AdjustLoopStackByIntvList(...);
void TabhFreePcb(...);

