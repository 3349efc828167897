// Linear and B-tree indexes on their own: entry movement, thresholds of the
// counted B+ tree (128 entries, splits 65/64, merges) and slot recycling.
#include "abtsvbtr.h"
#include "abtsvlin.h"
#include "btree_check.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

static std::vector<uint32_t> entries(const AbLinear *l)
{
    return std::vector<uint32_t>(l->ent, l->ent + l->cap);
}

TEST(LinearIndex, InsertAndDeleteMoveOnlyEntries)
{
    AbLinear *l = ab_LinearFromPhysIndex(5, 8, 1);
    EXPECT_EQ(ab_LinearBlockInsert(l, 2, 1), 5u);
    EXPECT_EQ(entries(l), (std::vector<uint32_t>{0, 5, 1, 2, 3, 4, 6, 7}));
    EXPECT_EQ(l->count, 6u);
    ab_LinearBlockDelete(l, 2, 2);
    EXPECT_EQ(entries(l), (std::vector<uint32_t>{0, 2, 3, 4, 5, 1, 6, 7}));
    EXPECT_EQ(l->count, 4u);
    // Block insert takes the freed slots in order.
    EXPECT_EQ(ab_LinearBlockInsert(l, 1, 2), 5u);
    EXPECT_EQ(entries(l), (std::vector<uint32_t>{5, 1, 0, 2, 3, 4, 6, 7}));
    ab_LinearFree(l);
    // No lines into a full index: nothing is read behind its entries.
    l = ab_LinearFromPhysIndex(4, 4, 1);
    EXPECT_EQ(ab_LinearBlockInsert(l, 2, 0), 0xFFFFFFFFu);
    EXPECT_EQ(l->count, 4u);
    ab_LinearFree(l);
}

TEST(LinearIndex, DeleteIsCutAtTheCountAndResizeExtendsIdentity)
{
    AbLinear *l = ab_LinearFromPhysIndex(5, 8, 1);
    ab_LinearBlockDelete(l, 4, 10);
    EXPECT_EQ(l->count, 3u);
    l = ab_LinearResize(l, 12);
    EXPECT_EQ(l->cap, 12u);
    for (uint32_t i = 8; i < 12; i++)
        EXPECT_EQ(l->ent[i], i);
    AbLinear *c = ab_LinearCopy(l);
    EXPECT_EQ(entries(c), entries(l));
    EXPECT_EQ(c->count, 3u);
    size_t al, us;
    ab_LinearStorInfo(l, &al, &us);
    EXPECT_EQ(al, sizeof(AbLinear) + 12 * sizeof(uint32_t));
    EXPECT_EQ(us, sizeof(AbLinear) + 3 * sizeof(uint32_t));
    ab_LinearFree(c);
    ab_LinearFree(l);
}

TEST(LinearIndexDeath, UnknownModeIsAnIllegalSwitch)
{
    EXPECT_EXIT(ab_LinearFromPhysIndex(1, 2, 3), testing::ExitedWithCode(255), "");
}

TEST(Btree, AppendingSplitsAt129IntoLeavesOf65And64)
{
    AbBtree *t = ab_BtreeNew();
    for (uint32_t i = 1; i <= 128; i++)
        ab_BtreeInsert(t, i);
    ASSERT_TRUE(ab_BtreeIsLeaf(t->root));
    EXPECT_EQ(((BtrLeaf *)t->root)->cnt, 128u);
    ab_BtreeInsert(t, 129);
    ASSERT_FALSE(ab_BtreeIsLeaf(t->root));
    BtrInode *r = (BtrInode *)t->root;
    ASSERT_EQ(r->cnt, 2u);
    EXPECT_EQ(r->w[0], 65u);
    EXPECT_EQ(r->w[1], 129u);
    btree_check::check(t);
    // Deleting line 1 leaves 64 and 64: no repair.
    ab_BtreeDelete(t, 1);
    r = (BtrInode *)t->root;
    EXPECT_EQ(r->w[0], 64u);
    EXPECT_EQ(r->w[1], 128u);
    // Again: 63 and 64 merge into one leaf of 127, which becomes the root.
    ab_BtreeDelete(t, 1);
    ASSERT_TRUE(ab_BtreeIsLeaf(t->root));
    EXPECT_EQ(((BtrLeaf *)t->root)->cnt, 127u);
    EXPECT_EQ(t->inodeCnt, 0u);
    EXPECT_EQ(t->leafCnt, 1u);
    btree_check::check(t);
    ab_BtreeFree(t);
}

TEST(Btree, FreedSlotIsReusedNext)
{
    AbBtree *t = ab_BtreeFromPhysIndex(300);
    btree_check::check(t);
    uint32_t line = 0;
    for (uint32_t i = 1; i <= 300; i++)
        if (ab_BtreeGetValue(t, i) == 7)
            line = i;
    ASSERT_NE(line, 0u);
    ab_BtreeDelete(t, line);
    EXPECT_EQ(ab_BtreeInsert(t, 200), 7u);
    EXPECT_EQ(ab_BtreeInsert(t, 1), 300u);      // then fresh slots again
    EXPECT_EQ(ab_BtreeGetValue(t, t->valueCnt), 299u);
    btree_check::check(t);
    ab_BtreeFree(t);
}

TEST(Btree, BuildingSharesTheLastTwoLeaves)
{
    struct { uint32_t n; std::vector<uint32_t> leaves; } cases[] = {
        {128, {128}}, {129, {64, 65}}, {256, {128, 64, 64}}, {300, {128, 86, 86}},
    };
    for (auto &c : cases) {
        AbBtree *t = ab_BtreeFromPhysIndex(c.n);
        std::vector<uint32_t> got;
        BtrNode *x = t->root;
        while (!ab_BtreeIsLeaf(x))
            x = ((BtrInode *)x)->child[0];
        for (BtrLeaf *l = (BtrLeaf *)x; l; l = l->next)
            got.push_back(l->cnt);
        EXPECT_EQ(got, c.leaves) << c.n;
        std::vector<uint32_t> vals = btree_check::check(t);
        for (uint32_t i = 0; i < c.n; i++)
            ASSERT_EQ(vals[i], i);
        ab_BtreeFree(t);
    }
    // Large enough for three levels of inner nodes' worth of grouping.
    AbBtree *t = ab_BtreeFromPhysIndex(200000);
    btree_check::check(t);
    EXPECT_EQ(ab_BtreeGetValue(t, 123457), 123456u);
    ab_BtreeFree(t);
}

TEST(Btree, LinearIndexConversionKeepsOrderAndFreeSlots)
{
    AbLinear *l = ab_LinearFromPhysIndex(5, 8, 1);
    ab_LinearBlockInsert(l, 1, 1);                 // 5 0 1 2 3 4 | 6 7
    AbBtree *t;
    ab_BtreeFromLinearIndex(&t, l, 6, 2);
    EXPECT_EQ(btree_check::check(t), (std::vector<uint32_t>{5, 0, 1, 2, 3, 4}));
    EXPECT_EQ(ab_BtreeInsert(t, 7), 6u);           // the linear index's next free entry
    EXPECT_EQ(ab_BtreeInsert(t, 8), 7u);
    AbLinear *back = nullptr;
    ab_BtreeToLinearIndex(t, &back);
    EXPECT_EQ(back->count, 8u);
    EXPECT_EQ(std::vector<uint32_t>(back->ent, back->ent + 8), (std::vector<uint32_t>{5, 0, 1, 2, 3, 4, 6, 7}));
    ab_LinearFree(back);
    ab_LinearFree(l);
    ab_BtreeFree(t);
}

static std::vector<uint32_t> leaf_sizes(const AbBtree *t)
{
    BtrNode *x = t->root;
    while (!ab_BtreeIsLeaf(x))
        x = ((BtrInode *)x)->child[0];
    std::vector<uint32_t> sizes;
    for (const BtrLeaf *l = (const BtrLeaf *)x; l; l = l->next)
        sizes.push_back(l->cnt);
    return sizes;
}

// A block fills the target leaf to 128 and then whole new leaves; the entries
// behind the position close the last one, and a short last leaf shares out
// evenly with the one before it.
TEST(Btree, BlockInsertFillsWholeLeaves)
{
    AbBtree *t = ab_BtreeFromPhysIndex(128);
    EXPECT_EQ(ab_BtreeBlockInsert(t, 65, 300), 128u);
    std::vector<uint32_t> v = btree_check::check(t);
    EXPECT_EQ(leaf_sizes(t), (std::vector<uint32_t>{128, 128, 86, 86}));
    ASSERT_EQ(v.size(), 428u);
    for (uint32_t i = 0; i < 428; i++)
        ASSERT_EQ(v[i], i < 64 ? i : i < 364 ? 128 + (i - 64) : i - 300) << i;
    ab_BtreeFree(t);

    // An empty tree takes one line as its root leaf, the rest behind it.
    t = ab_BtreeNew();
    EXPECT_EQ(ab_BtreeBlockInsert(t, 1, 300), 0u);
    v = btree_check::check(t);
    EXPECT_EQ(leaf_sizes(t), (std::vector<uint32_t>{128, 86, 86}));
    for (uint32_t i = 0; i < 300; i++)
        ASSERT_EQ(v[i], i);
    ab_BtreeFree(t);
}

// A block delete across leaves of one parent removes the tail of the first
// leaf, releases the leaves wholly inside the range and trims the leaf where
// it ends; two short survivors merge into one, and the slots go on the
// free-value stack in line order, the last deleted on top.
TEST(Btree, BlockDeleteMergesShortEndsInOnePass)
{
    AbBtree *t = ab_BtreeFromPhysIndex(640);    // leaves 128 128 128 128 64 64
    ab_BtreeBlockDelete(t, 1, 64);              // first leaf keeps slots 64..127
    EXPECT_EQ(leaf_sizes(t), (std::vector<uint32_t>{64, 128, 128, 128, 64, 64}));
    // From slot 158 on: 98 lines of the second leaf, all of the third and 78
    // of the fourth. 30 and 50 lines survive and become one leaf of 80; the
    // short first leaf beside them is not involved.
    ab_BtreeBlockDelete(t, 95, 304);
    std::vector<uint32_t> v = btree_check::check(t);
    EXPECT_EQ(leaf_sizes(t), (std::vector<uint32_t>{64, 80, 64, 64}));
    std::vector<uint32_t> want;
    for (uint32_t s = 64; s < 158; s++)
        want.push_back(s);
    for (uint32_t s = 462; s < 640; s++)
        want.push_back(s);
    EXPECT_EQ(v, want);
    EXPECT_EQ(t->leafCnt, 4u);
    EXPECT_EQ(t->freeValCnt, 368u);
    AbLinear *lin = nullptr;
    ab_BtreeToLinearIndex(t, &lin);
    std::vector<uint32_t> freed(lin->ent + 272, lin->ent + 640);
    std::vector<uint32_t> wantFreed;                // top of the stack first
    for (uint32_t s = 461; s >= 158; s--)
        wantFreed.push_back(s);
    for (uint32_t s = 64; s-- > 0;)
        wantFreed.push_back(s);
    EXPECT_EQ(freed, wantFreed);
    ab_LinearFree(lin);
    EXPECT_EQ(ab_BtreeInsert(t, 1), 461u);
    ab_BtreeFree(t);
}

// A range that takes all of a parent's leaves but the head of its first one
// leaves that short leaf as the parent's only child. It must still end at
// least half full once the parent has been repaired against its sibling.
TEST(Btree, BlockDeleteRepairsALoneShortLeaf)
{
    struct Case {
        uint32_t n, first, k;
    } cases[] = {
        {38272, 16395, 10998 + 1000},   // parents of 128, 86, 86 leaves: into the third
        {38272, 16395, 10998},          // exactly to the end of the second parent
        {25600, 12811, 12790},          // parents of 100 and 101 leaves: to the end
        {38272, 16385, 11008 + 300},    // the whole second parent and beyond
    };
    for (const Case &c : cases) {
        AbBtree *t = ab_BtreeFromPhysIndex(c.n);
        std::vector<uint32_t> model(c.n);
        for (uint32_t i = 0; i < c.n; i++)
            model[i] = i;
        ab_BtreeBlockDelete(t, c.first, c.k);
        model.erase(model.begin() + (c.first - 1), model.begin() + std::min<size_t>(c.n, c.first - 1 + c.k));
        EXPECT_EQ(btree_check::check(t), model) << c.n << " " << c.first << " " << c.k;
        ab_BtreeFree(t);
    }
}

TEST(Btree, BlockOperationsSpanManyLeaves)
{
    AbBtree *t = ab_BtreeFromPhysIndex(1000);
    EXPECT_EQ(ab_BtreeBlockInsert(t, 500, 1000), 1000u);
    std::vector<uint32_t> v = btree_check::check(t);
    ASSERT_EQ(v.size(), 2000u);
    for (uint32_t i = 0; i < 2000; i++) {
        uint32_t want = i < 499 ? i : i < 1499 ? 1000 + (i - 499) : i - 1000;
        ASSERT_EQ(v[i], want) << i;
    }
    // Deleting 700 lines across leaves frees their slots in line order, so
    // the last of them is handed out first.
    ab_BtreeBlockDelete(t, 300, 700);
    v = btree_check::check(t);
    ASSERT_EQ(v.size(), 1300u);
    EXPECT_EQ(t->freeValCnt, 700u);
    EXPECT_EQ(ab_BtreeInsert(t, 1), 1000u + (998 - 499));
    btree_check::check(t);
    ab_BtreeFree(t);
}

TEST(Btree, CursorWalksBothWays)
{
    AbBtree *t = ab_BtreeFromPhysIndex(1000);
    BtrLeaf *leaf;
    uint32_t pos;
    EXPECT_EQ(ab_BtreeIterInit(t, 500, &leaf, &pos), 499u);
    for (uint32_t i = 500; i < 1000; i++)
        ASSERT_EQ(ab_BtreeIterNext(&leaf, &pos), i);
    EXPECT_EQ(ab_BtreeIterNext(&leaf, &pos), 0xFFFFFFFFu);
    ab_BtreeIterInit(t, 3, &leaf, &pos);
    EXPECT_EQ(ab_BtreeIterPrev(&leaf, &pos), 1u);
    EXPECT_EQ(ab_BtreeIterPrev(&leaf, &pos), 0u);
    EXPECT_EQ(ab_BtreeIterPrev(&leaf, &pos), 0xFFFFFFFFu);
    ab_BtreeFree(t);
}

// Random single and block operations against a vector of slots.
TEST(Btree, RandomOperationsKeepInvariants)
{
    std::mt19937 rng(4711);
    AbBtree *t = ab_BtreeNew();
    std::vector<uint32_t> model;
    for (int step = 0; step < 3000; step++) {
        uint32_t n = (uint32_t)model.size();
        int op = (int)(rng() % 10);
        if (op < 5 || n == 0) {
            uint32_t at = (uint32_t)(rng() % (n + 1)) + 1;
            uint32_t k = op == 4 ? (uint32_t)(rng() % 300) + 1 : 1;
            uint32_t first = ab_BtreeBlockInsert(t, at, k);
            for (uint32_t i = 0; i < k; i++)
                model.insert(model.begin() + (at - 1 + i), ab_BtreeGetValue(t, at + i));
            EXPECT_EQ(model[at - 1], first);
        } else {
            uint32_t at = (uint32_t)(rng() % n) + 1;
            uint32_t k = op >= 8 ? (uint32_t)(rng() % 400) + 1 : 1;
            ab_BtreeBlockDelete(t, at, k);
            model.erase(model.begin() + (at - 1), model.begin() + std::min<size_t>(n, at - 1 + k));
        }
        if (step % 25 == 0 || model.size() < 300) {
            std::vector<uint32_t> got = btree_check::check(t);
            ASSERT_FALSE(testing::Test::HasFailure()) << "step " << step;
            ASSERT_EQ(got, model) << "step " << step;
        }
    }
    ab_BtreeRefreshTree(t);
    EXPECT_EQ(t->root, nullptr);
    EXPECT_EQ(ab_BtreeInsert(t, 1), 0u);
    ab_BtreeFree(t);
}

// A tree deep enough for inner nodes to split and merge among themselves.
TEST(Btree, DeepTreeKeepsInvariants)
{
    std::mt19937 rng(815);
    const uint32_t n0 = 40000;
    AbBtree *t = ab_BtreeFromPhysIndex(n0);
    std::vector<uint32_t> model(n0);
    for (uint32_t i = 0; i < n0; i++)
        model[i] = i;
    int depth = 0;
    for (BtrNode *x = t->root; !ab_BtreeIsLeaf(x); x = ((BtrInode *)x)->child[0])
        depth++;
    EXPECT_EQ(depth, 2);           // root, a level of inner nodes, leaves
    for (int step = 0; step < 400; step++) {
        uint32_t n = (uint32_t)model.size();
        uint32_t at = (uint32_t)(rng() % n) + 1;
        uint32_t k = (uint32_t)(rng() % 3000) + 1;
        if (step % 2 == 0 && n > 5000) {
            ab_BtreeBlockDelete(t, at, k);
            model.erase(model.begin() + (at - 1), model.begin() + std::min<size_t>(n, at - 1 + k));
        } else {
            ab_BtreeBlockInsert(t, at, k);
            std::vector<uint32_t> added;
            BtrLeaf *leaf;
            uint32_t pos;
            added.push_back(ab_BtreeIterInit(t, at, &leaf, &pos));
            while (added.size() < k)
                added.push_back(ab_BtreeIterNext(&leaf, &pos));
            model.insert(model.begin() + (at - 1), added.begin(), added.end());
        }
        if (step % 20 == 0) {
            ASSERT_EQ(btree_check::check(t), model) << "step " << step;
            ASSERT_FALSE(testing::Test::HasFailure());
        }
    }
    // Shrink to nothing: the root collapses level by level.
    while (t->valueCnt > 0)
        ab_BtreeBlockDelete(t, 1, 997);
    EXPECT_EQ(t->root, nullptr);
    EXPECT_EQ(t->inodeCnt, 0u);
    EXPECT_EQ(t->leafCnt, 0u);
    btree_check::check(t);
    ab_BtreeFree(t);
}

TEST(Btree, DiagnosticsPrintWeightsAndFill)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    ab_BtreePrint(f, nullptr);
    AbBtree *t = ab_BtreeNew();
    ab_BtreePrint(f, t);
    for (uint32_t i = 1; i <= 129; i++)
        ab_BtreeInsert(t, i);
    EXPECT_EQ(ab_BtreeCheck(f, t, 1), 0);
    ab_BtreeFillRatio(f, t);
    // Corrupt one weight: the check names it.
    ((BtrInode *)t->root)->w[0] = 66;
    EXPECT_EQ(ab_BtreeCheck(f, t, 0), 1);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    EXPECT_NE(out.find("Index not initialized!\n"), std::string::npos);
    EXPECT_NE(out.find("Index is empty!\n"), std::string::npos);
    EXPECT_NE(out.find("\nAll weights are correct!\n"), std::string::npos);
    EXPECT_NE(out.find("Inner Nodes: 1, Leaves: 2, Total: 3\n"), std::string::npos);
    EXPECT_NE(out.find("\nERROR: Wrong weight: 66, level: 1, component: 0\n"), std::string::npos);
    ab_BtreeFree(t);
}
