// Hash index of hashed internal tables: chained buckets over the physical
// slots and, once lines were deleted, a doubly linked line order.
#pragma once

#include <cstddef>
#include <cstdint>

struct ItHeader;
struct AbLinear;

const uint32_t HS_NIL = 0xFFFFFFFFu;

// One key component: where the component lies in a line.
struct AbHashKey {
    uint32_t off;               // byte offset in the line
    uint16_t type;
    uint16_t decimals;
    uint16_t reserved;
    uint16_t len;               // bytes
    uint32_t reserved2[2];
};
static_assert(sizeof(AbHashKey) == 20, "key component records are 20 bytes");

struct AbHsEntry {
    uint32_t hash;              // stored hash of the slot's line
    uint32_t next;              // next slot of the bucket chain
};

struct AbHsPN {
    uint32_t prev;              // line order; a freed slot's next links the free stack
    uint32_t next;
};

struct AbHsOrder {
    uint32_t first;
    uint32_t last;
    uint32_t freeTop;
    AbHsPN *pn;                 // one pair per bucket-count slot
};

struct AbHash {
    uint32_t size;              // buckets: power of two, at least 8, above the line count
    uint32_t mask;
    uint32_t *buckets;          // chain heads
    AbHsEntry *ent;             // one per slot
    AbHsOrder *order;           // 0 until the first deletion
    // The key components last checked against the line length.
    const AbHashKey *keysOk;
    int nkeysOk;
    uint16_t lengOk;
};

char *ab_tnewHash(ItHeader *h, const AbHashKey *keys, int nkeys, const void *keyline);
int ab_tdelHash(ItHeader *h, const AbHashKey *keys, int nkeys, const void *keyline);

AbHash *ab_hsCreate(uint32_t occu);
void ab_hsInsert(ItHeader *h, const AbHashKey *keys, int nkeys, const void *probe, uint32_t *slot, int *inserted);
void ab_hsFind(ItHeader *h, const AbHashKey *keys, int nkeys, const void *probe, uint32_t *slot, int *found);
void ab_hsDelete(ItHeader *h, const AbHashKey *keys, int nkeys, const void *probe, uint32_t *slot, int *deleted);
void ab_hsUpdate(ItHeader *h, const AbHashKey *keys, int nkeys, uint32_t first, uint32_t n);
uint32_t ab_hsAddNoHashUpd(ItHeader *h, uint32_t n);
void ab_hsDelNoHashUpd(ItHeader *h, uint32_t slot);
void ab_hsDelLastNoHashUpd(ItHeader *h);
void ab_hsRehash(ItHeader *h, uint32_t n);
uint32_t ab_hsFirst(const ItHeader *h);
uint32_t ab_hsLast(const ItHeader *h);
uint32_t ab_hsNext(const ItHeader *h, uint32_t slot);
uint32_t ab_hsPrev(const ItHeader *h, uint32_t slot);
uint32_t ab_hsLogToPhysNr(const ItHeader *h, uint32_t index);
uint32_t ab_hsPhysToLogNr(const ItHeader *h, uint32_t slot);
void ab_hsIndexToPNArray(ItHeader *h, const AbLinear *lin);
void ab_hsRefresh(ItHeader *h);
void ab_hsReset(ItHeader *h);
void ab_hsFree(ItHeader *h);
void ab_hsStorInfo(const ItHeader *h, size_t *blocks, size_t *allocated, size_t *used);
void ab_hsShow(ItHeader *h, int verbose, ItHeader *dump);
uint32_t ab_HashJenkin(const void *bytes, size_t len, uint32_t init);
int hsHelpFind1(ItHeader *h, AbHash *hs, const AbHashKey *keys, int nkeys, const void *probe, uint32_t hash);
