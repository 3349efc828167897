// Growable open-addressing hash index.
#include "fastidx.h"

#include <cstring>

#include "rstg.h"

// Stores the caller's words in a hash table that is searched from a computed slot downwards, round
// the end, until the key or a never-used slot turns up. Get, release and insert share this lookup;
// insert also calls rebuild for the first directory, above the load limit or after a lookup found
// no free slot. Only the words are held, so an entry's key must stay readable and unchanged while
// it is indexed.
static const char SOURCE[] = "fastidx";

int FastIndexNew(uintptr_t user, FastIndexIsEqualFn isEqual, FastIndexHashFn hash, FastIndexKeyOfFn keyOf,
                 FastIndex **index)
{
    auto *fi = (FastIndex *)ab_resize(nullptr, 0, 0, SOURCE, sizeof(FastIndex), 0);
    *index = fi;
    // The directory is not allocated here; the first insertion does that.
    if (fi == nullptr)
        return FI_NOMEM;
    memset(fi, 0, sizeof *fi);
    fi->user = user;
    fi->isEqual = isEqual;
    fi->hash = hash;
    fi->keyOf = keyOf;
    return FI_OK;
}

void FastIndexDelete(FastIndex *index)
{
    if (index == nullptr)
        return;
    if (index->dir != nullptr)
        ab_storfree(index->dir, RSTG_FREE_ONE);
    ab_storfree(index, RSTG_FREE_ONE);
}

// Looks a key up; *slot is where it was found, or the free slot for an
// insertion (-1 when the directory is full or missing).
static bool lookup(FastIndex *fi, const void *key, long *slot)
{
    *slot = -1;
    if (fi->dir == nullptr) {
        fi->full = 1;
        return false;
    }
    fi->lookups++;
    uint32_t h = fi->hash(key);
    // Folds higher hash bits into the slot number: h = 0x1234 with shift 8 and mask 0xFF gives
    // 0x12 ^ 0x34 = 0x26, slot 38.
    uint32_t first = ((h >> fi->shift) ^ h) & fi->mask;
    uintptr_t v = fi->dir[first];
    if (v == FI_EMPTY) {
        *slot = first;
        return false;
    }
    // A released slot holds a marker, not an entry, so keyOf must not see it; the search goes on
    // past it.
    if (v != FI_RELEASED && fi->isEqual(fi->keyOf(fi->user, v), key)) {
        fi->firsthits++;
        *slot = first;
        return true;
    }
    fi->collisions++;
    uint32_t s = first;
    for (;;) {
        fi->probes++;
        // From slot 1 the steps go to 0 and then to the last slot.
        s = s == 0 ? fi->mask : s - 1;
        if (s == first) {
            fi->full = 1;
            return false;
        }
        v = fi->dir[s];
        if (v == FI_EMPTY) {
            *slot = s;
            return false;
        }
        if (v != FI_RELEASED && fi->isEqual(fi->keyOf(fi->user, v), key)) {
            *slot = s;
            return true;
        }
    }
}

static int rebuild(FastIndex *fi)
{
    uint32_t size, shift;
    bool same = false;
    if (fi->dir == nullptr) {
        size = 1u << FI_FIRST_SHIFT;
        shift = FI_FIRST_SHIFT;
    } else if (fi->size / 4 < fi->released) {
        // With 256 slots, 65 released ones keep the size, while 64 lead to doubling.
        size = fi->size;
        shift = fi->shift;
        same = true;
    } else {
        // Doubling 2^31 would overflow the 32-bit size.
        if (fi->size > (1u << 30))
            return FI_NOMEM;
        size = fi->size * 2;
        shift = fi->shift + 1;
    }
    auto *dir = (uintptr_t *)ab_resize(nullptr, 0, 0, SOURCE, (size_t)size * sizeof(uintptr_t), 0);
    // Up to here nothing has changed, so the old directory stays usable.
    if (dir == nullptr)
        return FI_NOMEM;
    memset(dir, 0, (size_t)size * sizeof(uintptr_t));
    if (same)
        fi->rebuilds++;
    else if (fi->dir != nullptr)
        fi->doublings++;
    uintptr_t *old = fi->dir;
    uint32_t oldsize = fi->size;
    fi->dir = dir;
    fi->size = size;
    fi->mask = size - 1;
    fi->shift = shift;
    fi->used = 0;
    fi->released = 0;
    fi->full = 0;
    for (uint32_t i = 0; old != nullptr && i < oldsize; i++) {
        if (old[i] <= FI_RELEASED)
            continue;
        long slot;
        // The new directory and mask are already in place, so this finds the entry's new slot. It
        // also adds to the lookup counters.
        if (!lookup(fi, fi->keyOf(fi->user, old[i]), &slot) && slot >= 0) {
            fi->dir[slot] = old[i];
            fi->used++;
        }
    }
    if (old != nullptr)
        ab_storfree(old, RSTG_FREE_ONE);
    return FI_OK;
}

int FastIndexInsert(FastIndex *fi, uintptr_t entry)
{
    const void *key = fi->keyOf(fi->user, entry);
    for (;;) {
        // Of 256 slots, 192 used ones pass (768 is not above 768); 193 force a rebuild.
        if (fi->dir == nullptr || fi->full || 4ull * fi->used > 3ull * fi->size) {
            if (rebuild(fi) != FI_OK)
                return FI_NOMEM;
        }
        long slot;
        if (lookup(fi, key, &slot))
            return FI_DUPLICATE;
        if (slot >= 0) {
            fi->dir[slot] = entry;
            fi->used++;
            return FI_OK;
        }
        // The lookup found the directory full: rebuild and try again.
    }
}

int FastIndexGet(FastIndex *fi, const void *key, uintptr_t *entry)
{
    long slot;
    if (!lookup(fi, key, &slot))
        return FI_NOT_FOUND;
    if (entry != nullptr)
        *entry = fi->dir[slot];
    return FI_OK;
}

int FastIndexRelease(FastIndex *fi, const void *key)
{
    long slot;
    if (!lookup(fi, key, &slot))
        return FI_NOT_FOUND;
    // Marking the slot never-used would end the search for keys stored beyond it. used stays,
    // since the slot is still occupied.
    fi->dir[slot] = FI_RELEASED;
    fi->released++;
    return FI_OK;
}

void FastIndexStatistics(const FastIndex *fi, double *lookups, double *firsthits, double *collisions,
                         double *probes, double *doublings, double *rebuilds)
{
    *lookups = fi->lookups;
    *firsthits = fi->firsthits;
    *collisions = fi->collisions;
    *probes = fi->probes;
    *doublings = fi->doublings;
    *rebuilds = fi->rebuilds;
}

void FastIndexQueryOpen(FastIndex *index, FastIndexQuery *query)
{
    query->index = index;
    query->next = 0;
    query->done = 0;
}

int FastIndexQueryNext(FastIndexQuery *query, unsigned max, uintptr_t *entries, unsigned *count)
{
    *count = 0;
    FastIndex *fi = query->index;
    if (query->done || fi == nullptr || fi->dir == nullptr)
        return 1;
    uint32_t s = query->next;
    unsigned n = 0;
    while (s < fi->size && n < max) {
        // Skips never-used and released slots alike.
        if (fi->dir[s] > FI_RELEASED)
            entries[n++] = fi->dir[s];
        s++;
    }
    // Empty slots up to the end need no further round.
    while (s < fi->size && fi->dir[s] <= FI_RELEASED)
        s++;
    // The position is a slot number, so an insertion between rounds, which may rebuild the
    // directory, can make entries repeat or go missing. A round may also return 0 with a count of
    // 0.
    query->next = s;
    if (s >= fi->size)
        query->done = 1;
    *count = n;
    return 0;
}
