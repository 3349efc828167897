// Invariant checker of the B-tree index, shared by the table tests.
#pragma once

#include "abtsvbtr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace btree_check {

// One instance is passed by reference through the whole recursion, so slots and node counts add up
// over all subtrees, ready to compare with the tree's own counters.
struct Walk {
    std::vector<uint32_t> values;      // slots in line order
    uint32_t leaves = 0, inodes = 0;
    // Stays -1 until the first leaf is reached; that leaf's depth then binds all later ones.
    int leafDepth = -1;
};

// Returns void because the fatal ASSERT macros need it. Only the root may be under half full: one
// entry as a leaf, two children as an inner node.
inline void walk(const AbBtree *t, BtrNode *n, int depth, bool isRoot, Walk &w)
{
    if (ab_BtreeIsLeaf(n)) {
        const BtrLeaf *l = (const BtrLeaf *)n;
        ASSERT_LE(l->cnt, (uint32_t)BTR_N);
        ASSERT_GE(l->cnt, isRoot ? 1u : (uint32_t)BTR_HALF) << "underfull leaf";
        if (w.leafDepth < 0)
            w.leafDepth = depth;
        ASSERT_EQ(w.leafDepth, depth) << "leaves at different depths";
        w.values.insert(w.values.end(), l->v, l->v + l->cnt);
        w.leaves++;
        return;
    }
    const BtrInode *in = (const BtrInode *)n;
    ASSERT_LE(in->cnt, (uint32_t)BTR_N);
    ASSERT_GE(in->cnt, isRoot ? 2u : (uint32_t)BTR_HALF) << "underfull inner node";
    w.inodes++;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < in->cnt; i++) {
        ASSERT_NE(in->child[i], nullptr);
        size_t before = w.values.size();
        walk(t, in->child[i], depth + 1, false, w);
        // A fatal assertion leaves only the call it fails in, so each level must stop itself.
        if (testing::Test::HasFatalFailure())
            return;
        // Weights are running totals: leaves of 65 and 64 entries need w[0] = 65 and w[1] = 129.
        sum += (uint32_t)(w.values.size() - before);
        ASSERT_EQ(in->w[i], sum) << "cumulative weight " << i;
    }
}

// Checks every structural invariant; returns the slots in line order.
inline std::vector<uint32_t> check(const AbBtree *t)
{
    Walk w;
    if (t->root != nullptr)
        walk(t, t->root, 0, true, w);
    // After an aborted walk the totals are partial, and comparing them would only add misleading
    // failures.
    if (testing::Test::HasFatalFailure())
        return {};
    EXPECT_EQ(w.values.size(), t->valueCnt);
    EXPECT_EQ(w.leaves, t->leafCnt);
    EXPECT_EQ(w.inodes, t->inodeCnt);
    EXPECT_EQ(ab_BtreeCheck(stderr, t, 0), 0);
    // The leaf chain visits the same slots in the same order, both ways.
    std::vector<uint32_t> chain;
    if (t->root != nullptr) {
        BtrNode *x = t->root;
        while (!ab_BtreeIsLeaf(x))
            x = ((BtrInode *)x)->child[0];
        const BtrLeaf *prev = nullptr;
        for (const BtrLeaf *l = (const BtrLeaf *)x; l; prev = l, l = l->next) {
            EXPECT_EQ(l->prev, prev);
            chain.insert(chain.end(), l->v, l->v + l->cnt);
        }
    }
    EXPECT_EQ(chain, w.values);
    // Slots in use and freed slots together are exactly 0..n-1.
    std::vector<uint32_t> all = w.values;
    uint32_t freeCnt = 0;
    // Freed slots sit in leaves chained through prev, starting at freeVal.
    for (const BtrLeaf *f = t->freeVal; f; f = f->prev) {
        all.insert(all.end(), f->v, f->v + f->cnt);
        freeCnt += f->cnt;
    }
    EXPECT_EQ(freeCnt, t->freeValCnt);
    // With n slots in total, n distinct values below n must be exactly 0..n-1. {0, 1, 3} fails on
    // range, {0, 2, 2} on the repeat.
    std::vector<char> seen(all.size());
    for (uint32_t v : all) {
        if (v >= seen.size() || seen[v]) {
            ADD_FAILURE() << "slot set is not 0..n-1 at " << v;
            break;
        }
        seen[v] = 1;
    }
    return w.values;
}

} // namespace btree_check
