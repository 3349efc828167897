// B-tree index of internal tables: a counted B+ tree whose leaves hold the
// physical slots in line order and whose inner nodes hold cumulative line
// counts. It also owns the slots that deletions free (the free-value stack).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct AbLinear;

enum { BTR_N = 128, BTR_HALF = 64 };

struct BtrNode;

struct BtrLeaf {
    uint32_t cnt;
    uint32_t v[BTR_N];          // physical slots in line order
    BtrNode *nochild;           // always 0: marks the node as a leaf
    BtrLeaf *prev;
    BtrLeaf *next;
};

struct BtrInode {
    uint32_t cnt;
    uint32_t w[BTR_N];          // w[i]: lines in children 0..i together
    BtrNode *child[BTR_N];      // child[0] never null
};

// Node memory comes in blocks that start with a link to the previous block.
struct BtrBlock {
    BtrBlock *prev;
    uint32_t n;                 // nodes in this block
    alignas(alignof(BtrInode)) unsigned char nodes[1];
};

struct AbBtree {
    uint32_t valueCnt;          // lines, also slots in use
    BtrNode *root;
    uint32_t leafCnt;           // leaves in the tree
    uint32_t inodeCnt;          // inner nodes in the tree
    uint32_t freeLeafCnt;
    BtrLeaf *freeLeaf;          // linked through prev
    uint32_t freeValCnt;        // freed slots waiting for reuse
    BtrLeaf *freeVal;           // leaves of freed slots, linked through prev
    uint32_t freeInodeCnt;
    BtrInode *freeInode;        // linked through child[0]
    BtrLeaf embedded;           // the first free leaf
    BtrBlock *leafBlocks;
    uint32_t leafTaken;
    uint32_t leafPerBlock;
    BtrBlock *inodeBlocks;
    uint32_t inodeTaken;
    uint32_t inodePerBlock;
    // Leaf of the last line looked up, and the 0-based index of its first
    // entry, so that reading line after line does not descend every time.
    // Every change of the tree clears it.
    BtrLeaf *lastLeaf;
    uint32_t lastFirst;
};

inline bool ab_BtreeIsLeaf(const BtrNode *n) { return ((const BtrLeaf *)n)->nochild == nullptr; }

// Entries of a leaf behind (ahead) or in front of (behind) position pos
// whose slots go on one by one from the slot at pos, staying below hi
// (ahead) or at lo and above (behind).
uint32_t btr_run_ahead(const BtrLeaf *l, uint32_t pos, uint32_t hi);
uint32_t btr_run_behind(const BtrLeaf *l, uint32_t pos, uint32_t lo);
// As btr_run_ahead, but the run may go on into the following leaves, for at
// most `limit` entries; *endLeaf and *endPos tell where its last entry is.
uint32_t btr_run_ahead_leaves(const BtrLeaf *l, uint32_t pos, uint32_t hi, uint32_t limit, const BtrLeaf **endLeaf,
                              uint32_t *endPos);

AbBtree *ab_BtreeNew();
uint32_t ab_BtreeInsert(AbBtree *t, uint32_t line);
uint32_t ab_BtreeBlockInsert(AbBtree *t, uint32_t line, uint32_t k);
void ab_BtreeDelete(AbBtree *t, uint32_t line);
void ab_BtreeBlockDelete(AbBtree *t, uint32_t first, uint32_t k);
uint32_t ab_BtreeGetValue(const AbBtree *t, uint32_t line);
uint32_t ab_BtreeIterInit(const AbBtree *t, uint32_t line, BtrLeaf **leaf, uint32_t *pos);
uint32_t ab_BtreeIterNext(BtrLeaf **leaf, uint32_t *pos);
uint32_t ab_BtreeIterPrev(BtrLeaf **leaf, uint32_t *pos);
AbBtree *ab_BtreeFromPhysIndex(uint32_t count);
void ab_BtreeFromLinearIndex(AbBtree **out, const AbLinear *lin, uint32_t count, uint32_t freecnt);
void ab_BtreeToLinearIndex(const AbBtree *t, AbLinear **lin);
void ab_BtreeRefresh(AbBtree *t);
void ab_BtreeRefreshTree(AbBtree *t);
void ab_BtreeFree(AbBtree *t);
void ab_BtreeStorInfo(const AbBtree *t, size_t *blocks, size_t *allocated, size_t *used);
int ab_BtreeCheck(FILE *f, const AbBtree *t, int verbose);
void ab_BtreeFillRatio(FILE *f, const AbBtree *t);
void ab_BtreePrint(FILE *f, const AbBtree *t);
