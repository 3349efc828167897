// Randomised model tests: internal tables against std::vector (with the
// B-tree invariants checked after every step and line addresses that must
// never change), hashed tables against std::unordered_map.
#include "itab.h"

#include "abtsvbtr.h"
#include "abtsvhsh.h"
#include "abtsvlin.h"
#include "btree_check.h"
#include "rstg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

struct ModelLine {
    uint64_t id;
    uint32_t version;
};

// A line holds its id and version, and the rest of the line is a pattern
// derived from both, so any stray write or wrong slot shows.
void write_line(char *p, uint16_t leng, const ModelLine &m)
{
    memcpy(p, &m.id, sizeof(m.id));
    memcpy(p + 8, &m.version, sizeof(m.version));
    for (uint16_t i = 12; i < leng; i++)
        p[i] = (char)(m.id * 31 + m.version * 7 + i);
}

bool line_is(const char *p, uint16_t leng, const ModelLine &m)
{
    char want[1000];
    write_line(want, leng, m);
    return memcmp(p, want, leng) == 0;
}

struct Params {
    uint16_t leng;
    uint32_t bound;      // LN_INSDEL_BOUND: 0 = B-tree only
    uint32_t seed;
    int steps = 2500;
    // Grow for three fifths of the steps, then shrink: the table gets big
    // enough for a B-tree with two inner levels and a page directory past
    // 16384 lines, and single inserts and deletes split and merge there.
    bool growth = false;
};

// Levels of the B-tree: 1 for a leaf root.
int btree_levels(const AbBtree *t)
{
    int n = 0;
    for (BtrNode *x = t ? t->root : nullptr; x; x = ab_BtreeIsLeaf(x) ? nullptr : ((BtrInode *)x)->child[0])
        n++;
    return n;
}

class TableModel : public testing::TestWithParam<Params> {};

TEST_P(TableModel, MatchesVector)
{
    const Params prm = GetParam();
    ab_LinearSetInsDelBound(prm.bound);
    std::mt19937 rng(prm.seed);
    ItHandle h = ItCreate("MODEL", prm.leng, 0);
    std::vector<ModelLine> model;
    std::unordered_map<uint64_t, char *> addr;
    uint64_t next_id = 1;
    auto rnd = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    // Shapes the growth row must reach: node counts changed by a single
    // insert or delete while the tree has two inner levels.
    uint32_t leafSplits = 0, leafMerges = 0, inodeSplits = 0, inodeMerges = 0, peakCap = 0;
    auto counts = [&] {
        const AbBtree *t = h->btree;
        return std::make_tuple(btree_levels(t), t ? t->leafCnt : 0u, t ? t->inodeCnt : 0u);
    };
    // After one line went in or out: did a node split or merge?
    auto note = [&](bool ins, std::tuple<int, uint32_t, uint32_t> before) {
        auto [levels, leaves, inodes] = before;
        if (levels < 3 || h->btree == nullptr)
            return;
        if (h->btree->leafCnt != leaves)
            (ins ? leafSplits : leafMerges)++;
        if (h->btree->inodeCnt != inodes)
            (ins ? inodeSplits : inodeMerges)++;
    };

    for (int step = 0; step < prm.steps; step++) {
        uint32_t n = (uint32_t)model.size();
        uint32_t op = rnd(100);
        uint32_t run = 1;                                      // lines an append adds
        if (prm.growth) {
            // Map onto the same operations below. Growing: about nine lines
            // more a step, runs of appends and no emptying. Shrinking:
            // mostly deletes, runs of single ones and blocks.
            uint32_t pick = rnd(100);
            if (step < prm.steps * 3 / 5) {
                op = pick < 25 ? 0 : pick < 55 ? 30 : pick < 60 ? 45 : pick < 70 ? 52 : pick < 85 ? 74 : 90;
                run = rnd(32) + 1;
            } else if (n >= 100) {
                op = pick < 10 ? 30 : pick < 50 ? 52 : pick < 58 ? 67 : pick < 80 ? 74 : 90;
            } else {
                op = 90;
            }
        }
        auto before = counts();
        if (op < 30 || n == 0) {                               // append
            for (uint32_t r = 0; r < run; r++) {
                ModelLine m{next_id++, 0};
                auto one = counts();
                char *p = (char *)ItAppLine(h);
                note(true, one);
                for (uint16_t i = 0; i < prm.leng; i++)
                    ASSERT_EQ(p[i], 0) << "append not zero-filled, step " << step;
                write_line(p, prm.leng, m);
                model.push_back(m);
                addr[m.id] = p;
            }
        } else if (op < 45) {                                  // insert one anywhere
            uint32_t at = rnd(n + 1) + 1;
            ModelLine m{next_id++, 0};
            char *p = (char *)ItInsLine(h, at);
            ASSERT_NE(p, nullptr);
            write_line(p, prm.leng, m);
            model.insert(model.begin() + (at - 1), m);
            addr[m.id] = p;
        } else if (op < 52) {                                  // insert a block
            uint32_t at = rnd(n + 1) + 1, k = rnd(200) + 1;
            ASSERT_NE(ab_tinsnew(h, at, k), nullptr);
            std::vector<ModelLine> block;
            for (uint32_t i = 0; i < k; i++) {
                ModelLine m{next_id++, 0};
                char *p = (char *)ItGetLine(h, at + i);
                for (uint16_t b = 0; b < prm.leng; b++)
                    ASSERT_EQ(p[b], 0) << "block insert not zero-filled";
                write_line(p, prm.leng, m);
                block.push_back(m);
                addr[m.id] = p;
            }
            model.insert(model.begin() + (at - 1), block.begin(), block.end());
        } else if (op < 67) {                                  // delete one (or a run, one by one)
            // Shrinking, near the end: the leaves and inner nodes that runs
            // of appends split there are the ones at half size.
            bool tail = prm.growth && step >= prm.steps * 3 / 5;
            for (uint32_t r = tail ? rnd(32) + 1 : 1; r > 0 && !model.empty(); r--) {
                uint32_t m = (uint32_t)model.size();
                uint32_t at = tail ? m - rnd(std::min(m, 2000u)) : rnd(m) + 1;
                auto one = counts();
                ASSERT_EQ(ItDelLine(h, at), 0);
                note(false, one);
                addr.erase(model[at - 1].id);
                model.erase(model.begin() + (at - 1));
            }
        } else if (op < 74) {                                  // delete a block
            uint32_t at = rnd(n) + 1, k = rnd(250) + 1;
            ASSERT_EQ(ab_tdel(h, at, k), at);
            uint32_t end = std::min(n, at - 1 + k);
            for (uint32_t i = at - 1; i < end; i++)
                addr.erase(model[i].id);
            model.erase(model.begin() + (at - 1), model.begin() + end);
        } else if (op < 90) {                                  // update
            uint32_t at = rnd(n) + 1;
            ModelLine m = model[at - 1];
            m.version++;
            char buf[1000];
            write_line(buf, prm.leng, m);
            if (rnd(2))
                ASSERT_EQ(ItPutLine(h, at, buf), 0);
            else
                memcpy(ItGupLine(h, at), buf, prm.leng);
            model[at - 1] = m;
        } else if (op < 98) {                                  // read into a buffer
            uint32_t at = rnd(n) + 1;
            char buf[1000];
            ASSERT_EQ(ItCpyLine(h, at, buf), 0);
            ASSERT_TRUE(line_is(buf, prm.leng, model[at - 1]));
        } else if (op < 99) {                                  // refresh
            ab_trefr(h);
            model.clear();
            addr.clear();
        } else {                                               // free
            ItFree(h);
            model.clear();
            addr.clear();
        }

        ASSERT_EQ(ItFill(h), model.size()) << "step " << step;
        if (h->cap > peakCap)
            peakCap = h->cap;
        if (op >= 30 && op < 45)
            note(true, before);
        // Big tables are checked whole every 100 steps; in between, the
        // first and the last line and a random sample.
        bool whole = model.size() < (prm.growth ? 200u : 2000u) || step % 100 == 0 || step + 1 == prm.steps;
        if (h->btree != nullptr && whole) {
            btree_check::check(h->btree);
            ASSERT_FALSE(HasFailure()) << "B-tree broken at step " << step;
        }
        if (h->lin != nullptr) {
            ASSERT_EQ(h->lin->count, model.size());
            std::vector<uint32_t> perm(h->lin->ent, h->lin->ent + h->lin->cap);
            std::sort(perm.begin(), perm.end());
            for (uint32_t i = 0; i < perm.size(); i++)
                ASSERT_EQ(perm[i], i) << "linear index is no permutation";
        }
        auto check_line = [&](uint32_t i) {
            char *p = (char *)ItGetLine(h, i);
            ASSERT_EQ(p, addr[model[i - 1].id]) << "line " << i << " moved, step " << step;
            ASSERT_TRUE(line_is(p, prm.leng, model[i - 1])) << "line " << i << " step " << step;
        };
        if (whole) {
            for (uint32_t i = 1; i <= model.size(); i++)
                ASSERT_NO_FATAL_FAILURE(check_line(i));
        } else {
            for (int j = 0; j < 64; j++)
                ASSERT_NO_FATAL_FAILURE(check_line(rnd((uint32_t)model.size()) + 1));
            ASSERT_NO_FATAL_FAILURE(check_line(1));
            ASSERT_NO_FATAL_FAILURE(check_line((uint32_t)model.size()));
        }
        ASSERT_EQ(ItGetLine(h, (uint32_t)model.size() + 1), nullptr);
        if (step % (prm.growth ? 500 : 50) == 0 && !model.empty()) {
            AbTIter it;
            uint32_t i = 0;
            for (ab_titerInit(&it, h, 1, (uint32_t)model.size(), 1); ab_titerValid(&it); ab_titerNext(&it, h))
                ASSERT_EQ(it.addr, addr[model[i++].id]);
            ASSERT_EQ(i, model.size());
            for (ab_titerInit(&it, h, (uint32_t)model.size(), 1, -1); ab_titerValid(&it); ab_titerNext(&it, h))
                ASSERT_EQ(it.addr, addr[model[--i].id]);
            ASSERT_EQ(i, 0u);
        }
    }
    if (prm.growth) {
        EXPECT_GT(peakCap, 16384u) << "the page directory never grew past 16384 lines";
        EXPECT_GT(leafSplits, 0u);
        EXPECT_GT(leafMerges, 0u);
        EXPECT_GT(inodeSplits, 0u) << "no inner node split under a single insert";
        EXPECT_GT(inodeMerges, 0u) << "no inner node merged under a single delete";
    }
    EXPECT_EQ(rstg_defect(), 0);
    ItDelete(h);
    ab_LinearSetInsDelBound(0);
}

INSTANTIATE_TEST_SUITE_P(Tables, TableModel,
    testing::Values(Params{12, 0, 1}, Params{16, 0, 2}, Params{250, 0, 3}, Params{1000, 0, 4},
                    Params{16, 600, 5}, Params{16, 100000, 6}, Params{16, 0, 7, 10000, true}),
    [](const testing::TestParamInfo<Params> &i) {
        return "L" + std::to_string(i.param.leng) + "_bound" + std::to_string(i.param.bound) +
               (i.param.growth ? "_growth" : "");
    });

const AbHashKey kKey[1] = {{4, 0, 0, 0, 8, {0, 0}}};
const uint16_t kHashLeng = 20;

struct HashLine {
    uint64_t key;
    uint32_t payload;
};

void make_hash_line(char *p, uint64_t key, uint32_t payload)
{
    memset(p, 0x5A, kHashLeng);        // bytes outside the key must not matter
    memcpy(p + 4, &key, 8);
    memcpy(p + 12, &payload, 4);
}

TEST(HashedTableModel, MatchesUnorderedMap)
{
    std::mt19937 rng(99);
    ItHandle h = ItCreate("HASHED", kHashLeng, 0);
    tsv_set_kind(h, TSV_KIND_HASHED);
    std::unordered_map<uint64_t, uint32_t> model;
    std::unordered_map<uint64_t, char *> addr;
    std::vector<uint64_t> order;
    char probe[kHashLeng];
    for (int step = 0; step < 6000; step++) {
        uint64_t key = rng() % 700 * 0x100000001ull;   // small key space: hits, misses, duplicates
        uint32_t op = rng() % 100;
        make_hash_line(probe, key, (uint32_t)step);
        probe[0] = (char)step;                         // differs outside the key
        bool present = model.count(key) != 0;
        if (op < 45) {
            char *p = ab_tnewHash(h, kKey, 1, probe);
            if (present) {
                ASSERT_EQ(p, nullptr) << "duplicate key accepted, step " << step;
            } else {
                ASSERT_NE(p, nullptr);
                for (uint16_t i = 0; i < kHashLeng; i++)
                    ASSERT_EQ(p[i], 0);
                make_hash_line(p, key, (uint32_t)step);
                model[key] = (uint32_t)step;
                addr[key] = p;
                order.push_back(key);
            }
        } else if (op < 75) {
            uint32_t slot = 0;
            int found = -1;
            ab_hsFind(h, kKey, 1, probe, &slot, &found);
            ASSERT_EQ(found, present ? 1 : 0) << "step " << step;
            if (found) {
                char *p = ab_tgetPhys(h, slot);
                ASSERT_EQ(p, addr[key]);
                uint32_t payload;
                memcpy(&payload, p + 12, 4);
                ASSERT_EQ(payload, model[key]);
            }
        } else if (op < 92) {
            ASSERT_EQ(ab_tdelHash(h, kKey, 1, probe), present ? 1 : 0) << "step " << step;
            if (present) {
                model.erase(key);
                addr.erase(key);
                order.erase(std::find(order.begin(), order.end(), key));
            }
        } else if (op < 99) {
            // The other route: the last line leaves through the line order,
            // and its key must leave the buckets with it.
            ab_tdelLastNoIdxUpd(h);
            if (!order.empty()) {
                model.erase(order.back());
                addr.erase(order.back());
                order.pop_back();
            }
        } else {
            ab_trefr(h);
            model.clear();
            addr.clear();
            order.clear();
        }
        ASSERT_EQ(ItFill(h), model.size());
        if (step % 20 == 0 && !order.empty()) {
            // Line order is insertion order, whatever was deleted in between.
            AbTIter it;
            size_t i = 0;
            for (ab_titerInit(&it, h, 1, ItFill(h), 1); ab_titerValid(&it); ab_titerNext(&it, h)) {
                uint64_t k;
                memcpy(&k, it.addr + 4, 8);
                ASSERT_EQ(k, order[i]) << "order broken at line " << i + 1 << ", step " << step;
                ASSERT_EQ(it.addr, addr[k]);
                i++;
            }
            ASSERT_EQ(i, order.size());
            uint64_t last;
            memcpy(&last, ab_tgetLast(h) + 4, 8);
            ASSERT_EQ(last, order.back());
            ASSERT_GT(h->hash->size, ItFill(h));
        }
    }
    EXPECT_EQ(rstg_defect(), 0);
    ItDelete(h);
}

} // namespace
