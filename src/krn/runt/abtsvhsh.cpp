// Hash index: buckets of slot chains with stored hashes, the lookup2 hash,
// growth by splitting chains, and the line order kept after deletions.
#include "abtsvhsh.h"

#include "abrabax.h"
#include "abtsv.h"
#include "abtsvlin.h"
#include "rstg.h"

#include <cstdio>
#include <cstring>

#define HS_MIX(a, b, c)                  \
    do {                                 \
        a -= b; a -= c; a ^= (c >> 13);  \
        b -= c; b -= a; b ^= (a << 8);   \
        c -= a; c -= b; c ^= (b >> 13);  \
        a -= b; a -= c; a ^= (c >> 12);  \
        b -= c; b -= a; b ^= (a << 16);  \
        c -= a; c -= b; c ^= (b >> 5);   \
        a -= b; a -= c; a ^= (c >> 3);   \
        b -= c; b -= a; b ^= (a << 10);  \
        c -= a; c -= b; c ^= (b >> 15);  \
    } while (0)

// Four bytes as a little-endian word: one load on a little-endian host (the
// bytes put together one by one were not merged into one load).
static inline uint32_t le32(const unsigned char *k)
{
    uint32_t w;
    memcpy(&w, k, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

__attribute__((always_inline)) static inline uint32_t lookup2(const void *bytes, size_t length, uint32_t init)
{
    const unsigned char *k = (const unsigned char *)bytes;
    uint32_t a = 0x9E3779B9u, b = 0x9E3779B9u, c = init;
    size_t len = length;
    while (len >= 12) {
        a += le32(k);
        b += le32(k + 4);
        c += le32(k + 8);
        HS_MIX(a, b, c);
        k += 12;
        len -= 12;
    }
    c += (uint32_t)length;
    // Whole little-endian words where the tail has them: the same sums as
    // the byte steps below, with fewer dependent adds.
    if (len >= 8) {
        a += le32(k);
        b += le32(k + 4);
        switch (len) {
        case 11: c += (uint32_t)k[10] << 24; [[fallthrough]];
        case 10: c += (uint32_t)k[9] << 16; [[fallthrough]];
        case 9: c += (uint32_t)k[8] << 8; [[fallthrough]];
        default: break;
        }
        HS_MIX(a, b, c);
        return c;
    }
    if (len >= 4) {
        a += le32(k);
        switch (len) {
        case 7: b += (uint32_t)k[6] << 16; [[fallthrough]];
        case 6: b += (uint32_t)k[5] << 8; [[fallthrough]];
        case 5: b += k[4]; [[fallthrough]];
        default: break;
        }
        HS_MIX(a, b, c);
        return c;
    }
    switch (len) {
    case 11: c += (uint32_t)k[10] << 24; [[fallthrough]];
    case 10: c += (uint32_t)k[9] << 16; [[fallthrough]];
    case 9: c += (uint32_t)k[8] << 8; [[fallthrough]];
    case 8: b += (uint32_t)k[7] << 24; [[fallthrough]];
    case 7: b += (uint32_t)k[6] << 16; [[fallthrough]];
    case 6: b += (uint32_t)k[5] << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += (uint32_t)k[3] << 24; [[fallthrough]];
    case 3: a += (uint32_t)k[2] << 16; [[fallthrough]];
    case 2: a += (uint32_t)k[1] << 8; [[fallthrough]];
    case 1: a += k[0]; [[fallthrough]];
    default: break;
    }
    HS_MIX(a, b, c);
    return c;
}

uint32_t ab_HashJenkin(const void *bytes, size_t length, uint32_t init)
{
    return lookup2(bytes, length, init);
}

[[noreturn]] static void hs_nomem(size_t size)
{
    ab_rx_var_fmt(1, "%zu", size);
    ab_rabax("HshMemGet", "SYSTEM_NO_ROLL", __LINE__, AB_RX_MODULE);
}

static void *HshMemGet(void *old, size_t size)
{
    void *p = ab_resize(old, 0, 0, "abtsvhsh", size, RSTG_NOFILL);
    if (p == nullptr)
        hs_nomem(size);
    return p;
}

// Key components come from the caller: each must lie inside the line.
[[noreturn]] static void hs_bad_keys(const ItHeader *h, const AbHashKey *keys, int nkeys)
{
    if (nkeys < 0 || keys == nullptr) {
        ab_rx_var_fmt(1, "%d", nkeys);
    } else {
        for (int i = 0; i < nkeys; i++)
            if ((uint64_t)keys[i].off + keys[i].len > h->leng) {
                ab_rx_var_fmt(1, "%u", keys[i].off);
                ab_rx_var_fmt(2, "%u", (unsigned)keys[i].len);
                ab_rx_var_fmt(3, "%u", (unsigned)h->leng);
                break;
            }
    }
    ab_rabax("hsCheckKeys", "TABLE_INVALID_OPERATION", __LINE__, AB_RX_MODULE);
}

static void hs_check_keys_all(const ItHeader *h, const AbHashKey *keys, int nkeys)
{
    if (nkeys < 0 || (nkeys > 0 && keys == nullptr))
        hs_bad_keys(h, keys, nkeys);
    for (int i = 0; i < nkeys; i++)
        if ((uint64_t)keys[i].off + keys[i].len > h->leng)
            hs_bad_keys(h, keys, nkeys);
    AbHash *hs = h->hash;
    if (hs != nullptr) {
        hs->keysOk = keys;
        hs->nkeysOk = nkeys;
        hs->lengOk = h->leng;
    }
}

// The key components come from the caller and must lie inside the line.
// A table is used with one set of components, so the ranges are checked
// once per table (again when the caller hands over another set or the line
// length changes), not on every call.
__attribute__((always_inline)) static inline void hs_check_keys(const ItHeader *h, const AbHashKey *keys, int nkeys)
{
    const AbHash *hs = h->hash;
    if (hs == nullptr || keys != hs->keysOk || nkeys != hs->nkeysOk || h->leng != hs->lengOk)
        hs_check_keys_all(h, keys, nkeys);
}

__attribute__((always_inline)) static inline uint32_t itLine2HashJenkin(const AbHashKey *keys, int nkeys, const void *line)
{
    // One key of 8 or 4 bytes (an integer, a short text) is the common
    // case: lookup2 of a known length needs no loop and no tail switch.
    if (nkeys == 1) {
        const char *k = (const char *)line + keys[0].off;
        if (keys[0].len == 8)
            return lookup2(k, 8, 0);
        if (keys[0].len == 4)
            return lookup2(k, 4, 0);
    }
    uint32_t hv = 0;
    for (int i = 0; i < nkeys; i++)
        hv = lookup2((const char *)line + keys[i].off, keys[i].len, hv);
    return hv;
}

// 0 when every key component of the two lines holds the same bytes.
static inline int itLineCmp(uint32_t, const AbHashKey *keys, int nkeys, const void *probe, const void *stored)
{
    if (nkeys == 1 && keys[0].len == 8) {  // one integer or short text key: no loop
        uint64_t x, y;
        memcpy(&x, (const char *)probe + keys[0].off, 8);
        memcpy(&y, (const char *)stored + keys[0].off, 8);
        return x != y;
    }
    for (int i = 0; i < nkeys; i++) {
        const char *a = (const char *)probe + keys[i].off, *b = (const char *)stored + keys[i].off;
        uint32_t len = keys[i].len;
        if (len == 8) {                    // the common integer and short text keys
            uint64_t x, y;
            memcpy(&x, a, 8);
            memcpy(&y, b, 8);
            if (x != y)
                return 1;
        } else if (len == 4) {
            uint32_t x, y;
            memcpy(&x, a, 4);
            memcpy(&y, b, 4);
            if (x != y)
                return 1;
        } else if (memcmp(a, b, len) != 0) {
            return 1;
        }
    }
    return 0;
}

static uint32_t hsInitialSize(uint32_t occu)
{
    if (occu < 8)
        return 8;
    uint32_t n = 8;
    while (n < occu && n < 0x80000000u)
        n <<= 1;
    return n;
}

// Resizes the arrays from `old` to `size` slots. Order pairs of slots that
// hold no line are (none, none), so that a live slot can be told apart.
static void hs_alloc_arrays(AbHash *hs, uint32_t old, uint32_t size)
{
    hs->buckets = (uint32_t *)HshMemGet(hs->buckets, (size_t)size * sizeof(uint32_t));
    hs->ent = (AbHsEntry *)HshMemGet(hs->ent, (size_t)size * sizeof(AbHsEntry));
    if (hs->order != nullptr) {
        hs->order->pn = (AbHsPN *)HshMemGet(hs->order->pn, (size_t)size * sizeof(AbHsPN));
        if (size > old)
            memset(hs->order->pn + old, 0xFF, (size_t)(size - old) * sizeof(AbHsPN));
    }
}

AbHash *ab_hsCreate(uint32_t occu)
{
    AbHash *hs = (AbHash *)HshMemGet(nullptr, sizeof(AbHash));
    memset(hs, 0, sizeof(*hs));
    hs->size = hsInitialSize(occu);
    hs->mask = hs->size - 1;
    hs_alloc_arrays(hs, 0, hs->size);
    memset(hs->buckets, 0xFF, (size_t)hs->size * sizeof(uint32_t));
    return hs;
}

static void hs_free_order(AbHash *hs)
{
    if (hs->order == nullptr)
        return;
    ab_storfree(hs->order->pn, RSTG_FREE_ONE);
    ab_storfree(hs->order, RSTG_FREE_ONE);
    hs->order = nullptr;
}

// Walks the probe's bucket chain; returns the link that holds the match, or
// the chain's terminating link.
__attribute__((always_inline)) static inline uint32_t *hsHelpFind(ItHeader *h, AbHash *hs, const AbHashKey *keys, int nkeys, const void *probe,
                            uint32_t hv, bool *found)
{
    uint32_t *link = &hs->buckets[hv & hs->mask];
    uint32_t s;
    while ((s = *link) != HS_NIL) {
        // The stored hash decides first: a line's address is computed only
        // for an entry whose hash matches.
        AbHsEntry *e = &hs->ent[s];
        if (e->hash == hv && itLineCmp(h->keyCmp, keys, nkeys, probe, tsv_addr(h, s)) == 0) {
            *found = true;
            return link;
        }
        link = &e->next;
    }
    *found = false;
    return link;
}

int hsHelpFind1(ItHeader *h, AbHash *hs, const AbHashKey *keys, int nkeys, const void *probe, uint32_t hv)
{
    bool found;
    uint32_t *link = hsHelpFind(h, hs, keys, nkeys, probe, hv, &found);
    return found ? (int)*link : -1;
}

static void hs_order_append(AbHash *hs, uint32_t slot)
{
    AbHsOrder *o = hs->order;
    o->pn[slot].prev = o->last;
    o->pn[slot].next = HS_NIL;
    if (o->last != HS_NIL)
        o->pn[o->last].next = slot;
    else
        o->first = slot;
    o->last = slot;
}

// Slot for a new line: a freed one first, else the next fresh one.
static uint32_t hs_take_slot(ItHeader *h, AbHash *hs)
{
    uint32_t slot = h->fill;
    AbHsOrder *o = hs->order;
    if (o != nullptr) {
        tsv_changed(h);
        if (o->freeTop != HS_NIL) {
            slot = o->freeTop;
            o->freeTop = o->pn[slot].next;
        }
        hs_order_append(hs, slot);
    }
    return slot;
}

void ab_hsInsert(ItHeader *h, const AbHashKey *keys, int nkeys, const void *probe, uint32_t *slot, int *inserted)
{
    hs_check_keys(h, keys, nkeys);
    AbHash *hs = h->hash;
    uint32_t hv = itLine2HashJenkin(keys, nkeys, probe);
    bool found;
    uint32_t *link = hsHelpFind(h, hs, keys, nkeys, probe, hv, &found);
    if (found) {
        *slot = *link;
        *inserted = 0;
        return;
    }
    uint32_t s = hs_take_slot(h, hs);
    hs->ent[s].hash = hv;
    hs->ent[s].next = HS_NIL;
    *link = s;
    h->fill++;
    *slot = s;
    *inserted = 1;
}

// Moves the entry of slot s, reached through link, to the front of its chain.
static inline void hs_to_front(AbHash *hs, uint32_t *head, uint32_t *link, uint32_t s)
{
    if (link != head) {
        *link = hs->ent[s].next;
        hs->ent[s].next = *head;
        *head = s;
    }
}

// The lookup for any key components, with the check of the components, kept
// apart from the one-word walk of ab_hsFind so that the common case carries
// neither its registers nor a call.
__attribute__((noinline)) static void hs_find_keys(ItHeader *h, const AbHashKey *keys, int nkeys, const void *probe,
                                                   uint32_t *slot, int *found)
{
    hs_check_keys(h, keys, nkeys);
    AbHash *hs = h->hash;
    if (hs == nullptr || h->fill == 0) {
        *found = 0;
        return;
    }
    uint32_t hv = itLine2HashJenkin(keys, nkeys, probe);
    bool hit;
    uint32_t *link = hsHelpFind(h, hs, keys, nkeys, probe, hv, &hit);
    if (!hit) {
        *found = 0;
        return;
    }
    uint32_t s = *link;
    hs_to_front(hs, &hs->buckets[hv & hs->mask], link, s);
    *slot = s;
    *found = 1;
}

void ab_hsFind(ItHeader *h, const AbHashKey *keys, int nkeys, const void *probe, uint32_t *slot, int *found)
{
    AbHash *hs = h->hash;
    // One 8-byte key (an integer, a short text), the common case, with the
    // components checked before for this table and lines present: a walk of
    // its own, the key loaded once and compared as one word. Everything
    // else goes the general way.
    if (hs == nullptr || keys != hs->keysOk || nkeys != hs->nkeysOk || h->leng != hs->lengOk || nkeys != 1 ||
        keys[0].len != 8 || h->fill == 0) {
        hs_find_keys(h, keys, nkeys, probe, slot, found);
        return;
    }
    uint32_t off = keys[0].off;
    uint64_t key;
    memcpy(&key, (const char *)probe + off, 8);
    uint32_t hv = lookup2(&key, 8, 0);
    uint32_t *head = &hs->buckets[hv & hs->mask], *link = head, s;
    while ((s = *link) != HS_NIL) {
        AbHsEntry *e = &hs->ent[s];
        if (e->hash == hv) {
            uint64_t x;
            memcpy(&x, tsv_addr(h, s) + off, 8);
            if (x == key) {
                hs_to_front(hs, head, link, s);
                *slot = s;
                *found = 1;
                return;
            }
        }
        link = &e->next;
    }
    *found = 0;
}

static void DeleteFromPNArray(ItHeader *h, uint32_t slot)
{
    AbHash *hs = h->hash;
    tsv_changed(h);
    if (hs->order == nullptr) {
        AbHsOrder *o = (AbHsOrder *)HshMemGet(nullptr, sizeof(AbHsOrder));
        o->pn = nullptr;
        o->pn = (AbHsPN *)HshMemGet(nullptr, (size_t)hs->size * sizeof(AbHsPN));
        uint32_t n = h->fill;
        memset(o->pn + n, 0xFF, (size_t)(hs->size - n) * sizeof(AbHsPN));
        for (uint32_t i = 0; i < n; i++) {
            o->pn[i].prev = i == 0 ? HS_NIL : i - 1;
            o->pn[i].next = i + 1 == n ? HS_NIL : i + 1;
        }
        o->first = n == 0 ? HS_NIL : 0;
        o->last = n == 0 ? HS_NIL : n - 1;
        o->freeTop = HS_NIL;
        hs->order = o;
        tsv_set_idx(h, TSV_IDX_HASH);
    }
    AbHsOrder *o = hs->order;
    AbHsPN &p = o->pn[slot];
    if (p.prev != HS_NIL)
        o->pn[p.prev].next = p.next;
    else
        o->first = p.next;
    if (p.next != HS_NIL)
        o->pn[p.next].prev = p.prev;
    else
        o->last = p.prev;
    p.prev = HS_NIL;
    p.next = o->freeTop;
    o->freeTop = slot;
}

void ab_hsDelete(ItHeader *h, const AbHashKey *keys, int nkeys, const void *probe, uint32_t *slot, int *deleted)
{
    hs_check_keys(h, keys, nkeys);
    AbHash *hs = h->hash;
    *deleted = 0;
    if (hs == nullptr || h->fill == 0)
        return;
    uint32_t hv = itLine2HashJenkin(keys, nkeys, probe);
    bool hit;
    uint32_t *link = hsHelpFind(h, hs, keys, nkeys, probe, hv, &hit);
    if (!hit)
        return;
    uint32_t s = *link;
    *link = hs->ent[s].next;
    DeleteFromPNArray(h, s);
    h->fill--;
    *slot = s;
    *deleted = 1;
}

[[noreturn]] static void hs_overflow(ItHeader *h, uint32_t doublings)
{
    ab_rx_var_fmt(1, "%u", h->fill);
    ab_rx_var_fmt(2, "%u", doublings);
    ab_tfre(h);
    ab_rabax("Rehash", "TABLE_HASH_OVERFLOW", __LINE__, AB_RX_MODULE);
}

void ab_hsRehash(ItHeader *h, uint32_t n)
{
    AbHash *hs = h->hash;
    uint64_t need = (uint64_t)h->fill + n;
    if (need < hs->size)
        return;
    uint64_t size = hs->size;
    uint32_t doublings = 0;
    while (size <= need) {
        size <<= 1;
        doublings++;
        if (size > 0x80000000u)
            hs_overflow(h, doublings);
    }
    uint32_t old = hs->size;
    hs_alloc_arrays(hs, old, (uint32_t)size);
    hs->size = (uint32_t)size;
    hs->mask = hs->size - 1;
    for (uint32_t b = old; b < hs->size; b++)
        hs->buckets[b] = HS_NIL;
    // Split every old chain by the wider mask, keeping the chain order.
    uint32_t *tails = (uint32_t *)ab_GetBuffer((size_t)hs->size * sizeof(uint32_t));
    if (tails == nullptr)
        hs_nomem((size_t)hs->size * sizeof(uint32_t));
    for (uint32_t b = 0; b < old; b++) {
        uint32_t *keep = &hs->buckets[b];
        uint32_t s = *keep;
        *keep = HS_NIL;
        for (uint32_t i = b; i < hs->size; i += old)
            tails[i] = HS_NIL;
        while (s != HS_NIL) {
            uint32_t next = hs->ent[s].next;
            uint32_t nb = hs->ent[s].hash & hs->mask;
            hs->ent[s].next = HS_NIL;
            if (tails[nb] == HS_NIL)
                hs->buckets[nb] = s;
            else
                hs->ent[tails[nb]].next = s;
            tails[nb] = s;
            s = next;
        }
    }
    ab_FreeBuffer(tails);
}

uint32_t ab_hsAddNoHashUpd(ItHeader *h, uint32_t n)
{
    if ((uint64_t)h->fill + n > h->alloc) {
        ab_rx_var_fmt(1, "%u", h->fill);
        ab_rx_var_fmt(2, "%u", n);
        ab_rx_var_fmt(3, "%u", h->alloc);
        ab_rabax("ab_hsAddNoHashUpd", "ITAB_WRONG_LINE_ALLOC", __LINE__, AB_RX_MODULE);
    }
    if (h->hash == nullptr)
        h->hash = ab_hsCreate(h->occu);
    ab_hsRehash(h, n);
    AbHash *hs = h->hash;
    uint32_t first = h->fill;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t s = hs->order == nullptr ? h->fill : hs_take_slot(h, hs);
        if (i == 0)
            first = s;
        hs->ent[s].hash = 0;           // in no chain until ab_hsUpdate hashes it
        hs->ent[s].next = HS_NIL;
        h->fill++;
    }
    return first;
}

void ab_hsUpdate(ItHeader *h, const AbHashKey *keys, int nkeys, uint32_t first, uint32_t n)
{
    hs_check_keys(h, keys, nkeys);
    AbHash *hs = h->hash;
    uint32_t s = first;
    for (uint32_t i = 0; i < n; i++) {
        if (s == HS_NIL || s >= h->alloc || s >= hs->size) {
            ab_rx_var_fmt(1, "%u", s);
            ab_rabax("ab_hsUpdate", "TABLE_LINE_NOT_EXISTING", __LINE__, AB_RX_MODULE);
        }
        const char *line = tsv_addr(h, s);
        uint32_t hv = itLine2HashJenkin(keys, nkeys, line);
        bool found;
        uint32_t *link = hsHelpFind(h, hs, keys, nkeys, line, hv, &found);
        if (found)
            ab_rabax("ab_hsUpdate", "ITAB_DUPLICATE_KEY", __LINE__, AB_RX_MODULE);
        hs->ent[s].hash = hv;
        hs->ent[s].next = HS_NIL;
        *link = s;
        s = hs->order ? hs->order->pn[s].next : s + 1;
    }
}

// True when the slot holds a line: below the line count while no line was
// deleted, afterwards linked into the line order.
static bool hs_live(const ItHeader *h, const AbHash *hs, uint32_t slot)
{
    if (slot >= hs->size || slot >= h->alloc)
        return false;
    const AbHsOrder *o = hs->order;
    if (o == nullptr)
        return slot < h->fill;
    return o->pn[slot].prev != HS_NIL || o->first == slot;
}

// Takes a slot out of its bucket chain, when it is in one (lines added
// without hashing are not).
static void hs_unchain(AbHash *hs, uint32_t slot)
{
    uint32_t *link = &hs->buckets[hs->ent[slot].hash & hs->mask];
    while (*link != HS_NIL) {
        if (*link == slot) {
            *link = hs->ent[slot].next;
            return;
        }
        link = &hs->ent[*link].next;
    }
}

void ab_hsDelNoHashUpd(ItHeader *h, uint32_t slot)
{
    if (h->hash == nullptr || h->fill == 0)
        return;
    // The slot comes from the caller: it must hold a line of this table. A
    // freed slot deleted again would come back into the line order.
    if (!hs_live(h, h->hash, slot)) {
        ab_rx_var_fmt(1, "%llu", (unsigned long long)slot + 1);
        ab_rabax("ab_hsDelNoHashUpd", "TABLE_LINE_NOT_EXISTING", __LINE__, AB_RX_MODULE);
    }
    // A hashed line leaves its bucket too: a freed slot that stays findable
    // answers finds with a dead line and, once reused, cuts its old chain.
    hs_unchain(h->hash, slot);
    DeleteFromPNArray(h, slot);
    h->fill--;
}

void ab_hsDelLastNoHashUpd(ItHeader *h)
{
    // The last line in line order: once lines were deleted that is not
    // necessarily slot fill - 1.
    if (h->fill > 0)
        ab_hsDelNoHashUpd(h, ab_hsLast(h));
}

uint32_t ab_hsFirst(const ItHeader *h)
{
    if (h->fill == 0)
        return HS_NIL;
    const AbHash *hs = h->hash;
    return hs && hs->order ? hs->order->first : 0;
}

uint32_t ab_hsLast(const ItHeader *h)
{
    if (h->fill == 0)
        return HS_NIL;
    const AbHash *hs = h->hash;
    return hs && hs->order ? hs->order->last : h->fill - 1;
}

uint32_t ab_hsNext(const ItHeader *h, uint32_t slot)
{
    const AbHash *hs = h->hash;
    if (hs == nullptr || hs->order == nullptr)
        return slot + 1 < h->fill ? slot + 1 : HS_NIL;
    if (slot == 0xFFFFFFFEu)
        return hs->order->first;
    if (slot >= hs->size)
        return HS_NIL;
    return hs->order->pn[slot].next;
}

uint32_t ab_hsPrev(const ItHeader *h, uint32_t slot)
{
    const AbHash *hs = h->hash;
    if (hs == nullptr || hs->order == nullptr)
        return slot == 0 || slot > h->fill ? HS_NIL : slot - 1;
    if (slot >= hs->size)
        return HS_NIL;
    return hs->order->pn[slot].prev;
}

uint32_t ab_hsLogToPhysNr(const ItHeader *h, uint32_t index)
{
    const AbHash *hs = h->hash;
    if (hs == nullptr || hs->order == nullptr)
        return index;
    if (index >= h->fill)
        return HS_NIL;
    const AbHsOrder *o = hs->order;
    if (index == 0)
        return o->first;
    if (index == h->fill - 1)
        return o->last;
    uint32_t s;
    if (index < h->fill / 2) {
        s = o->first;
        for (uint32_t i = 0; i < index; i++)
            s = o->pn[s].next;
    } else {
        s = o->last;
        for (uint32_t i = h->fill - 1; i > index; i--)
            s = o->pn[s].prev;
    }
    return s;
}

uint32_t ab_hsPhysToLogNr(const ItHeader *h, uint32_t slot)
{
    const AbHash *hs = h->hash;
    if (hs == nullptr || hs->order == nullptr)
        return slot;
    if (slot >= hs->size)
        return HS_NIL;
    uint32_t n = 0;
    for (uint32_t s = hs->order->pn[slot].prev; s != HS_NIL; s = hs->order->pn[s].prev)
        n++;
    return n;
}

void ab_hsIndexToPNArray(ItHeader *h, const AbLinear *lin)
{
    AbHash *hs = h->hash;
    if (hs == nullptr)
        return;
    if (hs->order == nullptr) {
        AbHsOrder *o = (AbHsOrder *)HshMemGet(nullptr, sizeof(AbHsOrder));
        o->pn = (AbHsPN *)HshMemGet(nullptr, (size_t)hs->size * sizeof(AbHsPN));
        hs->order = o;
        tsv_set_idx(h, TSV_IDX_HASH);
    }
    AbHsOrder *o = hs->order;
    tsv_changed(h);
    memset(o->pn, 0xFF, (size_t)hs->size * sizeof(AbHsPN));
    o->first = o->last = o->freeTop = HS_NIL;
    for (uint32_t i = 0; i < lin->count && i < h->fill; i++)
        hs_order_append(hs, lin->ent[i]);
}

void ab_hsRefresh(ItHeader *h)
{
    AbHash *hs = h->hash;
    if (hs == nullptr)
        return;
    tsv_changed(h);
    hs_free_order(hs);
    hs->size = hsInitialSize(h->occu);
    hs->mask = hs->size - 1;
    hs_alloc_arrays(hs, hs->size, hs->size);
    memset(hs->buckets, 0xFF, (size_t)hs->size * sizeof(uint32_t));
}

void ab_hsReset(ItHeader *h)
{
    AbHash *hs = h->hash;
    if (hs == nullptr)
        return;
    tsv_changed(h);
    hs_free_order(hs);
    memset(hs->buckets, 0xFF, (size_t)hs->size * sizeof(uint32_t));
}

void ab_hsFree(ItHeader *h)
{
    AbHash *hs = h->hash;
    if (hs == nullptr)
        return;
    tsv_changed(h);
    hs_free_order(hs);
    ab_storfree(hs->buckets, RSTG_FREE_ONE);
    ab_storfree(hs->ent, RSTG_FREE_ONE);
    ab_storfree(hs, RSTG_FREE_ONE);
    h->hash = nullptr;
}

void ab_hsStorInfo(const ItHeader *h, size_t *blocks, size_t *allocated, size_t *used)
{
    size_t nb = 0, al = 0, us = 0;
    const AbHash *hs = h ? h->hash : nullptr;
    if (hs != nullptr) {
        const size_t per = sizeof(uint32_t) + sizeof(AbHsEntry);
        nb = 3;
        al = per * hs->size + sizeof(AbHash);
        us = per * h->fill + sizeof(AbHash);
        if (hs->order != nullptr) {
            nb += 2;
            al += sizeof(AbHsPN) * hs->size + sizeof(AbHsOrder);
            us += sizeof(AbHsPN) * h->fill + sizeof(AbHsOrder);
        }
    }
    if (blocks)
        *blocks = nb;
    if (allocated)
        *allocated = al;
    if (used)
        *used = us;
}

char *ab_tnewHash(ItHeader *h, const AbHashKey *keys, int nkeys, const void *keyline)
{
    if (h == nullptr)
        return nullptr;
    hs_check_keys(h, keys, nkeys);
    tsvAppendBody(h, 1);
    if (h->hash == nullptr)
        h->hash = ab_hsCreate(h->occu);
    ab_hsRehash(h, 1);
    uint32_t slot;
    int inserted;
    ab_hsInsert(h, keys, nkeys, keyline, &slot, &inserted);
    if (!inserted)
        return nullptr;
    char *p = tsv_addr(h, slot);
    memset(p, 0, h->leng);
    return p;
}

int ab_tdelHash(ItHeader *h, const AbHashKey *keys, int nkeys, const void *keyline)
{
    if (h == nullptr || h->fill == 0)
        return 0;
    uint32_t slot;
    int deleted;
    ab_hsDelete(h, keys, nkeys, keyline, &slot, &deleted);
    return deleted;
}

// Writes one report line, blank-padded to 72 characters, into the dump table.
static void str_dump(ItHeader *dump, const char *text)
{
    char line[72];
    size_t n = strnlen(text, sizeof(line));
    memset(line, ' ', sizeof(line));
    memcpy(line, text, n);
    char *p = ab_tnew(dump, nullptr);
    memcpy(p, line, dump->leng < sizeof(line) ? dump->leng : sizeof(line));
}

void ab_hsShow(ItHeader *h, int verbose, ItHeader *dump)
{
    if (h->hash == nullptr)
        h->hash = ab_hsCreate(h->occu);
    AbHash *hs = h->hash;
    char buf[160];
    snprintf(buf, sizeof(buf), "Hash-Table-Id: %u ", h->tabNo);
    str_dump(dump, buf);
    enum { HIST = 1000 };
    static uint32_t hist[HIST];
    memset(hist, 0, sizeof(hist));
    uint32_t maxlen = 0, used = 0;
    for (uint32_t b = 0; b < hs->size; b++) {
        int n = snprintf(buf, sizeof(buf), "[%i] ", (int)b);
        uint32_t len = 0;
        for (uint32_t s = hs->buckets[b]; s != HS_NIL; s = hs->ent[s].next) {
            len++;
            if (verbose) {
                if (n > 60) {
                    str_dump(dump, buf);
                    n = snprintf(buf, sizeof(buf), "     ");
                }
                n += snprintf(buf + n, sizeof(buf) - (size_t)n, " -> %d(%u)", (int)s, hs->ent[s].hash);
            }
        }
        str_dump(dump, buf);
        hist[len < HIST ? len : HIST - 1]++;
        if (len > maxlen)
            maxlen = len;
        if (len > 0)
            used++;
    }
    for (uint32_t l = 0; l < HIST; l++)
        if (hist[l] != 0) {
            snprintf(buf, sizeof(buf), "[%d] %d", (int)l, (int)hist[l]);
            str_dump(dump, buf);
        }
    snprintf(buf, sizeof(buf), "Cnt = %d COLL-Max = %d   COLL-Schnitt %f", (int)h->fill, (int)maxlen,
             used ? (double)h->fill / used : 0.0);
    str_dump(dump, buf);
    size_t blocks, al, us;
    ab_hsStorInfo(h, &blocks, &al, &us);
    snprintf(buf, sizeof(buf), "Leng[%d], HsSize[%d] Ov[%d] Schnitt[%f]", (int)h->leng, (int)hs->size, (int)al,
             h->fill ? (double)al / h->fill : 0.0);
    str_dump(dump, buf);
    snprintf(buf, sizeof(buf), "HS[%d], CO[%d], PN[%d]", (int)(hs->size * sizeof(uint32_t)),
             (int)(hs->size * sizeof(AbHsEntry)), hs->order ? (int)(hs->size * sizeof(AbHsPN)) : 0);
    str_dump(dump, buf);
    str_dump(dump, "****************************************");
}
