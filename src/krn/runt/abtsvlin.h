// Linear index of internal tables: an array mapping logical line numbers to
// physical slots, with the free slots kept right behind the lines in use.
#pragma once

#include <cstddef>
#include <cstdint>

struct AbLinear {
    uint32_t count;             // lines in use
    uint32_t cap;               // entries; always a permutation of 0..cap-1
    uint32_t *ent;              // points just behind this record
};

// Lines up to which the kernel keeps a linear index when lines move (0: never).
extern uint32_t LN_INSDEL_BOUND;
// Bound for appends to a table that already has a linear index.
const uint32_t LN_APPEND_BOUND = 0x80000;

void ab_LinearSetInsDelBound(uint32_t bound);
AbLinear *ab_LinearNew(uint32_t cap);
// mode 1: identity; 2: identity from `count` on; 0: entries unset.
AbLinear *ab_LinearFromPhysIndex(uint32_t count, uint32_t cap, int mode);
AbLinear *ab_LinearResize(AbLinear *lin, uint32_t cap);
AbLinear *ab_LinearCopy(const AbLinear *lin);
void ab_LinearFree(AbLinear *lin);
AbLinear *ab_LinearGetBuffer(uint32_t cap);
void ab_LinearFreeBuffer(AbLinear *lin);
// Inserts k entries before `line` (1-based); returns the first new slot.
uint32_t ab_LinearBlockInsert(AbLinear *lin, uint32_t line, uint32_t k);
// Removes k entries from `first` on (k cut at the count).
void ab_LinearBlockDelete(AbLinear *lin, uint32_t first, uint32_t k);
// Moves the entry of line s to line t (t < s).
void ab_LinearInsertShift(AbLinear *lin, uint32_t s, uint32_t t);
void ab_LinearStorInfo(const AbLinear *lin, size_t *allocated, size_t *used);
