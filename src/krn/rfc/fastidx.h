// FastIndex: an open-addressing hash index of machine words (in practice
// pointers to the caller's records). The caller's functions give an entry's
// key, hash a key and compare two keys. The directory doubles above 75 %
// load and is rebuilt at the same size when released slots pile up; a
// released slot is only reused after a rebuild, so a lookup stops at the
// first never-used slot. Counters record how well the hash spreads.
#ifndef FASTIDX_H
#define FASTIDX_H

#include <cstdint>

typedef int (*FastIndexIsEqualFn)(const void *key1, const void *key2);
typedef uint32_t (*FastIndexHashFn)(const void *key);
typedef const void *(*FastIndexKeyOfFn)(uintptr_t user, uintptr_t entry);

// Slot values: 0 never used, 1 released, anything else an entry. Slots hold
// a whole machine word, since entries are pointers.
enum { FI_EMPTY = 0, FI_RELEASED = 1, FI_FIRST_SHIFT = 8 };

struct FastIndex {
    FastIndexIsEqualFn isEqual;
    FastIndexHashFn hash;
    FastIndexKeyOfFn keyOf;
    uintptr_t user;
    int full;              // forces a rebuild at the next insertion
    uint32_t shift;
    uint32_t mask;
    uint32_t size;
    uint32_t used;         // insertions since the last rebuild, released ones included
    uint32_t released;
    uintptr_t *dir;
    double lookups, collisions, probes, firsthits, doublings, rebuilds;
};

struct FastIndexQuery {
    FastIndex *index;
    uint32_t next;
    int done;
};

enum { FI_OK = 0, FI_NOT_FOUND = 1, FI_NOMEM = 2, FI_DUPLICATE = 3 };

int FastIndexNew(uintptr_t user, FastIndexIsEqualFn isEqual, FastIndexHashFn hash, FastIndexKeyOfFn keyOf,
                 FastIndex **index);
void FastIndexDelete(FastIndex *index);
int FastIndexInsert(FastIndex *index, uintptr_t entry);
int FastIndexGet(FastIndex *index, const void *key, uintptr_t *entry);
int FastIndexRelease(FastIndex *index, const void *key);
// Lookups, first-slot hits, first-slot collisions, probe steps, doublings,
// same-size rebuilds.
void FastIndexStatistics(const FastIndex *index, double *lookups, double *firsthits, double *collisions,
                         double *probes, double *doublings, double *rebuilds);
void FastIndexQueryOpen(FastIndex *index, FastIndexQuery *query);
int FastIndexQueryNext(FastIndexQuery *query, unsigned max, uintptr_t *entries, unsigned *count);

#endif
