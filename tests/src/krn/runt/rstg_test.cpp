// Storage allocator: checked blocks, statistics, freeing by class, the
// defect check and an application allocator with injected faults.
#include "rstg.h"

#include "abrabax.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Application allocator that records its calls, can refuse from a given call
// on, and on request keeps freed memory (so a double free still meets the
// freed header).
struct TestAlloc {
    // Counts the running call as well, because it is raised before the refusal test below: the
    // first call sees 1.
    static inline int calls = 0;
    // Number of the first call to refuse, with -1 for no refusal. Later calls are refused too, but
    // a freeing call has already returned by then and still succeeds.
    static inline int fail_from = -1;
    static inline std::vector<size_t> sizes;
    // Not touched by reset(). The one test that sets it does so in the child process of a death
    // test, so the flag stays false for the other tests.
    static inline bool keep_freed = false;
    static inline void *last_freed = nullptr;
    // One function serves all three operations: size 0 frees old, a null old allocates, and
    // anything else reallocates.
    static void *fn(void *old, size_t size)
    {
        calls++;
        sizes.push_back(size);
        if (size == 0) {
            last_freed = old;
            if (!keep_freed)
                free(old);
            return nullptr;
        }
        if (fail_from >= 0 && calls >= fail_from)
            return nullptr;
        return old == nullptr ? malloc(size) : realloc(old, size);
    }
    static void reset()
    {
        calls = 0;
        fail_from = -1;
        sizes.clear();
    }
};

// Leaves out vars[0]; the death tests below match the two bracketed values printed here.
void print_hook(const char *function, const char *name, int, const char *, const char *const *vars, int)
{
    fprintf(stderr, "%s %s [%s] [%s]\n", function, name, vars[1], vars[2]);
}

// The allocator's statistics cover the whole process, so SetUp() notes the starting values and
// blocks() and bytes() return only the difference. TearDown() removes an application allocator, so
// that the next test does not run on TestAlloc with its leftover settings.
class Rstg : public testing::Test {
protected:
    void SetUp() override
    {
        rstg_get_stats(&blocks0, &bytes0, nullptr, nullptr);
    }
    void TearDown() override { rstg_set_alloc_f(nullptr); }
    size_t blocks() { size_t b; rstg_get_stats(&b, nullptr, nullptr, nullptr); return b - blocks0; }
    size_t bytes() { size_t b; rstg_get_stats(nullptr, &b, nullptr, nullptr); return b - bytes0; }
    size_t blocks0 = 0, bytes0 = 0;
};

} // namespace

TEST_F(Rstg, NewBlockIsFilledAndCounted)
{
    unsigned char *p = (unsigned char *)rstg_get(1, 7, "t", 10, 0);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(p[i], 0);
    EXPECT_EQ(blocks(), 1u);
    EXPECT_EQ(bytes(), 10u);
    EXPECT_EQ(rstg_defect(), 0);
    EXPECT_EQ(((RstgHead *)(p - sizeof(RstgHead)))->magic, RSTG_MAGIC_LIVE);
    // The guard is the single byte directly after the ten data bytes, at index 10.
    EXPECT_EQ(p[10], RSTG_GUARD);
    EXPECT_EQ((uintptr_t)p % alignof(max_align_t), 0u);
    rstg_free(1, p, RSTG_FREE_ONE);
    EXPECT_EQ(blocks(), 0u);
    // A request for zero bytes yields null instead of an empty block.
    EXPECT_EQ(rstg_get(1, 7, "t", 0, 0), nullptr);
}

TEST_F(Rstg, GrowingKeepsDataAndFillsOnlyNewBytes)
{
    unsigned char *p = (unsigned char *)ab_resize(nullptr, 0, 0, "t", 10, 3);
    // The last argument is the fill value for bytes that are new: 0 to 9 keep their 3, and 10 to
    // 19 become 7.
    p = (unsigned char *)ab_resize(p, 0, 0, "t", 20, 7);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(p[i], i < 10 ? 3 : 7) << i;
    EXPECT_EQ(p[20], RSTG_GUARD);
    EXPECT_EQ(bytes(), 20u);
    // Shrinking must move the guard to the new end, which the defect check after it confirms.
    p = (unsigned char *)ab_resize(p, 0, 0, "t", 5, 7);
    EXPECT_EQ(bytes(), 5u);
    EXPECT_EQ(rstg_defect(), 0);
    ab_storfree(p, RSTG_FREE_ONE);
    EXPECT_EQ(bytes(), 0u);
}

TEST_F(Rstg, StatisticsKeepPeaks)
{
    EXPECT_EQ(rstg_get_stats(nullptr, nullptr, nullptr, nullptr), 0);
    void *a = rstg_get(1, 1, "t", 10, RSTG_NOFILL);
    void *b = rstg_get(1, 1, "t", 20, RSTG_NOFILL);
    rstg_free(1, a, RSTG_FREE_ONE);
    size_t bl, by, pbl, pby;
    rstg_get_stats(&bl, &by, &pbl, &pby);
    EXPECT_EQ(bl - blocks0, 1u);
    EXPECT_EQ(by - bytes0, 20u);
    // Peaks are not reset between tests, so an earlier test may have left a higher one; only a
    // lower bound can be tested.
    EXPECT_GE(pbl, blocks0 + 2);
    EXPECT_GE(pby, bytes0 + 30);
    rstg_free(1, b, RSTG_FREE_ONE);
}

TEST_F(Rstg, FreeByClassAndArea)
{
    void *a = rstg_get(1, 5, "t", 8, 0);
    void *b = rstg_get(2, 5, "t", 8, 0);
    void *c = rstg_get(1, 6, "t", 8, 0);
    void *d = rstg_get(3, 5, "t", 8, 0);
    // Areas match by common bits: 1 is binary 01 and 3 is binary 11, so they share bit 0, while b
    // in area 2 (binary 10) does not. Block c has the right area but class 6. That leaves b and c,
    // two blocks.
    rstg_free(1, nullptr, 5);          // a and d: class 5, area sharing bit 0
    EXPECT_EQ(blocks(), 2u);
    rstg_free(2, b, RSTG_FREE_ONE);
    rstg_free(1, nullptr, RSTG_ANY_CLASS);
    EXPECT_EQ(blocks(), 0u);
    (void)a; (void)c; (void)d;
}

TEST_F(Rstg, StorfreeWithAnyClassFreesAllTableMemory)
{
    ab_resize(nullptr, 0, 0, "t", 8, 0);
    ab_resize(nullptr, 0, 0, "t", 9, 0);
    // Has the table class but is obtained directly from the allocator in area 1. It must survive
    // the call below, which shows that the call does not go by class alone.
    void *other = rstg_get(1, AB_TABLE_CLASS, "t", 8, 0);
    ab_storfree((void *)0x1, RSTG_ANY_CLASS);   // address not used
    EXPECT_EQ(blocks(), 1u);
    rstg_free(1, other, RSTG_FREE_ONE);
}

TEST_F(Rstg, VariablePrefixBlocks)
{
    // The result is the address of the whole block, while the variable begins AB_VAR_PREFIX bytes
    // later. Resizing and freeing take the address of the variable, so callers must add the prefix
    // to each result.
    unsigned char *blk = (unsigned char *)ab_varresize(nullptr, "t", 16);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(bytes(), 16u + AB_VAR_PREFIX);
    unsigned char *var = blk + AB_VAR_PREFIX;
    memset(var, 'v', 16);
    blk = (unsigned char *)ab_varresize(var, "t", 32);
    EXPECT_EQ(blk[AB_VAR_PREFIX + 15], 'v');
    ab_varfree(blk + AB_VAR_PREFIX);
    EXPECT_EQ(blocks(), 0u);
    EXPECT_EQ(ab_stsubd(), 248);
}

TEST_F(Rstg, ApplicationAllocatorSeesHeaderAndFullSize)
{
    TestAlloc::reset();
    rstg_set_alloc_f(TestAlloc::fn);
    EXPECT_EQ(rstg_get_alloc_f(), TestAlloc::fn);
    void *p = rstg_get(1, 1, "t", 10, 0);
    ASSERT_EQ(TestAlloc::sizes.size(), 1u);
    // The application allocator is asked for header, data and guard byte in one piece.
    EXPECT_EQ(TestAlloc::sizes[0], 10 + sizeof(RstgHead) + 1);
    p = rstg_realloc(p, 40, 0);
    EXPECT_EQ(TestAlloc::sizes[1], 40 + RSTG_OVERHEAD);
    rstg_free(1, p, RSTG_FREE_ONE);
    EXPECT_EQ(TestAlloc::sizes[2], 0u);
    // The allocator must get back the start of the header, not the data address that the caller
    // holds.
    EXPECT_EQ(TestAlloc::last_freed, (unsigned char *)p - sizeof(RstgHead));
    rstg_release();
    EXPECT_EQ(rstg_get_alloc_f(), nullptr);
}

TEST_F(Rstg, InjectedFaultsReturnNullAndKeepTheOldBlock)
{
    TestAlloc::reset();
    rstg_set_alloc_f(TestAlloc::fn);
    unsigned char *p = (unsigned char *)rstg_get(1, 1, "t", 10, 9);
    ASSERT_NE(p, nullptr);
    // One call has been made so far, so this is 2: the new block below is call 2 and the resize is
    // call 3, and both are refused.
    TestAlloc::fail_from = TestAlloc::calls + 1;
    EXPECT_EQ(rstg_get(1, 1, "t", 10, 0), nullptr);
    EXPECT_EQ(rstg_realloc(p, 100, 0), nullptr);
    EXPECT_EQ(blocks(), 1u);
    EXPECT_EQ(bytes(), 10u);
    EXPECT_EQ(p[9], 9);
    EXPECT_EQ(rstg_defect(), 0);
    // A size whose header would overflow never reaches the allocator.
    int before = TestAlloc::calls;
    // The allocator would grant requests again, so the nulls below can only come from the size
    // check; the unchanged call count confirms it.
    TestAlloc::fail_from = -1;
    EXPECT_EQ(rstg_get(1, 1, "t", SIZE_MAX - 3, 0), nullptr);
    EXPECT_EQ(rstg_realloc(p, SIZE_MAX, 0), nullptr);
    EXPECT_EQ(ab_varresize(nullptr, "t", SIZE_MAX - 2), nullptr);
    EXPECT_EQ(TestAlloc::calls, before);
    rstg_free(1, p, RSTG_FREE_ONE);
}

TEST_F(Rstg, DefectCheckFindsDamagedGuard)
{
    unsigned char *p = (unsigned char *)rstg_get(1, 1, "t", 10, 0);
    EXPECT_EQ(rstg_defect(), 0);
    p[10] = 0x41;                       // one byte past the data
    EXPECT_EQ(rstg_defect(), -1);
    // Each death test runs in a child process, so the hook is set there only and the parent keeps
    // its damaged block for the next case. The 65 in the expected text is the 0x41 written over
    // the guard.
    EXPECT_EXIT({
        ab_RabaxExitHook(print_hook);
        rstg_free(1, p, RSTG_FREE_ONE);
    }, testing::ExitedWithCode(255), "rstg_free RSTG_FREE_ILLEGAL_ADDRESS \\[1094861136l\\] \\[65\\]\n");
    EXPECT_EXIT({
        ab_RabaxExitHook(print_hook);
        rstg_realloc(p, 20, 0);
    }, testing::ExitedWithCode(255), "rstg_realloc RSTG_REALLOC_ILLEGAL_ADDRESS \\[1094861136l\\] \\[65\\]\n");
    // Freeing by class checks the guard of the blocks it meets as well, but reports under another
    // function and error name.
    EXPECT_EXIT({
        ab_RabaxExitHook(print_hook);
        rstg_free(1, nullptr, RSTG_ANY_CLASS);
    }, testing::ExitedWithCode(255), "delst RSTG_FREE_DESTROYED \\[1094861136l\\] \\[65\\]\n");
    // Repaired in the parent, since the block could not be freed otherwise and would show up as a
    // defect in later tests.
    p[10] = RSTG_GUARD;
    EXPECT_EQ(rstg_defect(), 0);
    rstg_free(1, p, RSTG_FREE_ONE);
}

TEST_F(Rstg, DoubleFreeShowsTheFreedMagic)
{
    // The freed block has to stay readable, because the second free looks at its header again. The
    // first value differs from the one in the damaged guard test, which tells a block freed before
    // from a live one with a bad guard.
    EXPECT_EXIT({
        ab_RabaxExitHook(print_hook);
        TestAlloc::reset();
        rstg_set_alloc_f(TestAlloc::fn);
        TestAlloc::keep_freed = true;
        void *p = rstg_get(1, 1, "t", 10, 0);
        rstg_free(1, p, RSTG_FREE_ONE);
        rstg_free(1, p, RSTG_FREE_ONE);
    }, testing::ExitedWithCode(255), "rstg_free RSTG_FREE_ILLEGAL_ADDRESS \\[1094864720l\\] \\[65535\\]\n");
}
