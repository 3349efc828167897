// Table kernel: slot memory layout, index choice, the delta log, iterators,
// zero-filled new lines and the runtime errors of misuse and memory shortage.
#include "abtsv.h"

#include "abrabax.h"
#include "abtsvbtr.h"
#include "abtsvhsh.h"
#include "abtsvlin.h"
#include "btree_check.h"
#include "itab.h"
#include "rstg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Prints one line in the shape that the death tests match by regular expression: function, error
// name, then three variables in brackets. It reads all three variables without a check, so the
// caller must pass at least three strings.
void print_hook(const char *function, const char *name, int, const char *, const char *const *vars, int)
{
    fprintf(stderr, "RABAX %s %s [%s] [%s] [%s]\n", function, name, vars[0], vars[1], vars[2]);
}

// One recorded call of the delta hook. The id is filled for TSV_DISCARD and stays zero for the
// other operations.
struct LogEntry {
    void *table;
    int op;
    uint32_t line, slot1;
    TsvDeltaId id;
    // Leaves the id out of the comparison, so expected entries can be written with an empty id;
    // the discard entry has its id checked field by field instead.
    bool operator==(const LogEntry &o) const
    {
        return table == o.table && op == o.op && line == o.line && slot1 == o.slot1;
    }
};
std::vector<LogEntry> g_log;

// Appends each hook call to g_log. A test must clear that log first, because it is shared by the
// whole file.
void log_hook(void *table, int op, uint32_t line, uint32_t slot1)
{
    LogEntry e{table, op, line, slot1, {}};
    // For a discard the first argument points to a TsvDeltaId and not to a table header. The id is
    // copied during the call, so the later checks do not depend on that memory.
    if (op == TSV_DISCARD)
        e.id = *(TsvDeltaId *)table;
    g_log.push_back(e);
}

// Fails every allocation from the n-th call on.
int g_fail_at = -1, g_calls = 0;
void *failing_alloc(void *old, size_t size)
{
    // Size 0 is a request to release. It is served without counting, so a test can count on real
    // allocations alone when it picks the failing call.
    if (size == 0) {
        free(old);
        return nullptr;
    }
    // The counter moves only while a limit is set. With g_fail_at = 2 the first call succeeds, and
    // the second and all later ones return null, reallocations included.
    if (g_fail_at >= 0 && ++g_calls >= g_fail_at)
        return nullptr;
    return old ? realloc(old, size) : malloc(size);
}

} // namespace

static ItHandle table_with_lines(uint32_t n)
{
    ItHandle h = ItCreate("T", 8, 0);
    for (uint32_t i = 0; i < n; i++)
        ItAppLine(h);
    return h;
}

TEST(TableKernel, FirstBlockSizing)
{
    // Each case gives line length, requested initial lines and the expected size of the first
    // block in lines. A 4-byte line gets 25 lines, a request of 10 lines of 1000 bytes is raised
    // to 16, a request of 50 lines of 10 bytes stays at 50, and a 10000-byte line still gets one.
    struct { uint16_t leng; uint32_t init; uint32_t occu; } cases[] = {
        {1, 0, 100}, {4, 0, 25}, {8, 0, 16}, {100, 0, 16}, {1000, 0, 16}, {2000, 0, 8},
        {4096, 0, 2}, {8192, 0, 1}, {10000, 0, 1}, {1000, 10, 16}, {10, 50, 50}, {250, 0, 16},
    };
    for (auto &c : cases) {
        // The header is a plain stack variable with undefined content, so the checks below hold
        // only if ab_tinit writes these fields itself.
        ItHeader h;
        EXPECT_EQ(ab_tinit(&h, "T", c.leng, 0, c.init), c.occu) << c.leng << "/" << c.init;
        EXPECT_EQ(h.loopMark, -1);
        EXPECT_EQ(tsv_kind(&h), (unsigned)TSV_KIND_STANDARD);
        EXPECT_EQ(tsv_idx(&h), (unsigned)TSV_IDX_NONE);
    }
}

// Follows 4-byte lines through the three kinds of storage: 25 lines in the first block, 50 in a
// block of twice that size, then regular pages.
TEST(TableKernel, DoubleBlockThenPages)
{
    ItHandle h = ItCreate("T", 4, 0);
    ASSERT_EQ(h->occu, 25u);
    // 76 = 25 + 50 + 1, so the last append is the one that opens the first regular page.
    for (int i = 0; i < 76; i++)
        ItAppLine(h);
    ASSERT_NE(h->pages, nullptr);
    EXPECT_TRUE(h->pages->dbl);
    // A shift of 11 means 2048 lines a page, which is 8192 bytes for 4-byte lines.
    EXPECT_EQ(h->pages->shift, 11);
    EXPECT_EQ(ItGetLine(h, 25), h->first + 24 * 4);
    EXPECT_EQ(ItGetLine(h, 26), h->pages->page[0]);
    EXPECT_EQ(ItGetLine(h, 75), h->pages->page[0] + 49 * 4);
    EXPECT_EQ(ItGetLine(h, 76), h->pages->page[1]);
    // alloc counts the lines there is room for, here 2123, and not the 76 in use.
    EXPECT_EQ(h->alloc, 25u + 50u + 2048u);
    EXPECT_EQ(ItGetLine(h, 0), nullptr);
    EXPECT_EQ(ItGetLine(h, 77), nullptr);
    ItDelete(h);
}

TEST(TableKernel, DirectoryGrowsForManyLines)
{
    // 1000-byte lines: pages of 16 lines, a directory that must grow often.
    ItHandle h = ItCreate("T", 1000, 0);
    // Remembers the address each line had when it was appended. Growing the directory may move the
    // directory, but the lines must stay where they are because callers keep pointers to them.
    std::vector<char *> addr;
    for (uint32_t i = 1; i <= 3000; i++) {
        char *p = (char *)ItAppLine(h);
        memcpy(p, &i, sizeof(i));
        addr.push_back(p);
    }
    for (uint32_t i = 1; i <= 3000; i++) {
        ASSERT_EQ(ItGetLine(h, i), addr[i - 1]);
        uint32_t v;
        memcpy(&v, addr[i - 1], sizeof(v));
        ASSERT_EQ(v, i);
    }
    EXPECT_GE(h->cap, 3000u);
    // The storage check runs after 3000 writes through raw line pointers, so a page smaller than
    // computed would have a chance to show as a damaged block.
    EXPECT_EQ(rstg_defect(), 0);
    ItDelete(h);
}

TEST(TableKernel, FirstMiddleInsertBuildsTheBtree)
{
    ItHandle h = ItCreate("T", 8, 0);
    for (int i = 0; i < 10000; i++)
        ItAppLine(h);
    // After 10000 appends line n still lies in slot n - 1, so line numbers translate to addresses
    // without an index.
    EXPECT_EQ(tsv_idx(h), (unsigned)TSV_IDX_NONE);
    char *second = (char *)ItGetLine(h, 2);
    memcpy(second, "SECOND!", 8);
    EXPECT_EQ(ItDelLine(h, 1), 0);
    EXPECT_EQ(tsv_idx(h), (unsigned)TSV_IDX_BTREE);
    EXPECT_EQ(ItGetLine(h, 1), second);
    EXPECT_STREQ(second, "SECOND!");
    btree_check::check(h->btree);
    ItDelete(h);

    // A middle insert (not an append) creates the index as well.
    h = ItCreate("T", 8, 0);
    ItAppLine(h);
    ItAppLine(h);
    EXPECT_EQ(tsv_idx(h), (unsigned)TSV_IDX_NONE);
    ItInsLine(h, 2);
    EXPECT_EQ(tsv_idx(h), (unsigned)TSV_IDX_BTREE);
    EXPECT_EQ(h->btree->valueCnt, 3u);
    ItDelete(h);
}

TEST(TableKernel, DeletingTheLastLineNeedsNoIndex)
{
    ItHandle h = ItCreate("T", 8, 0);
    for (int i = 0; i < 5; i++)
        ItAppLine(h);
    void *last = ItGetLine(h, 5);
    // The return value is the number of the first deleted line, and 0 stands for nothing deleted.
    EXPECT_EQ(ab_tdel(h, 5, 1), 5u);
    EXPECT_EQ(tsv_idx(h), (unsigned)TSV_IDX_NONE);
    // Without an index the next append takes the slot right behind the last line, which is the one
    // just given up.
    EXPECT_EQ(ItAppLine(h), last);
    EXPECT_EQ(ab_tdel(h, 3, 100), 3u);
    EXPECT_EQ(ItFill(h), 2u);
    EXPECT_EQ(ab_tdel(h, 0, 1), 0u);
    EXPECT_EQ(ab_tdel(h, 3, 1), 0u);
    EXPECT_EQ(ab_tdel(h, 1, 0), 0u);
    EXPECT_EQ(ab_tinsnew(h, 4, 1), nullptr);
    EXPECT_EQ(ab_tinsnew(h, 0, 1), nullptr);
    EXPECT_EQ(ab_tinsnew(h, 1, 0), nullptr);
    ItDelete(h);
}

TEST(TableKernel, NewLinesAreZeroFilledEvenInReusedSlots)
{
    ItHandle h = ItCreate("T", 32, 0);
    // Fills the lines with a non-zero pattern, so a reused slot that was not cleared fails the
    // comparison with zero.
    for (int i = 0; i < 300; i++)
        memset(ItAppLine(h), 0xAB, 32);
    ab_tdel(h, 300, 1);                           // slot freed at the end
    ab_tdel(h, 10, 50);                           // slots freed into the B-tree
    ab_tdel(h, 5, 1);
    static const char zero[32] = {};
    EXPECT_EQ(memcmp(ItAppLine(h), zero, 32), 0);
    EXPECT_EQ(memcmp(ItInsLine(h, 3), zero, 32), 0);
    // At most 52 slots are free at this point, so a block of 60 lines cannot be served from freed
    // slots alone. Each of its lines is looked up by number, since they need not be adjacent in
    // memory.
    char *blk = ab_tinsnew(h, 7, 60);
    ASSERT_NE(blk, nullptr);
    for (uint32_t i = 7; i < 67; i++)
        EXPECT_EQ(memcmp(ItGetLine(h, i), zero, 32), 0) << i;
    uint32_t n;
    EXPECT_EQ(memcmp(ab_tnew(h, &n), zero, 32), 0);
    // ab_tnew reports the number of the line it added, which is the new line count.
    EXPECT_EQ(n, ItFill(h));
    EXPECT_EQ(memcmp(ab_tnewNoIdxUpd(h, 3), zero, 32), 0);
    // The refresh keeps memory that still holds the old pattern, so clearing has to happen when a
    // line is handed out again.
    ab_trefr(h);
    EXPECT_EQ(memcmp(ItAppLine(h), zero, 32), 0);
    ItDelete(h);
}

TEST(TableKernel, RefreshKeepsTheFirstBlock)
{
    ItHandle h = ItCreate("T", 100, 0);
    for (int i = 0; i < 1000; i++)
        ItAppLine(h);
    ab_tdel(h, 1, 1);
    char *first = h->first;
    size_t blocks_before;
    ab_trefr(h);
    EXPECT_EQ(ItFill(h), 0u);
    EXPECT_EQ(h->first, first);
    // The 1000 lines took the first block of 16, the double block of 32 and eight pages of 128,
    // nine directory entries in all. Two of them remain after the refresh, giving room for 176
    // lines.
    EXPECT_EQ(h->pages->used, 2u);                 // double block and one page stay
    EXPECT_EQ(h->alloc, 3 * 16u + 128u);
    // Taken after the refresh, so the comparison below measures what the next append allocates:
    // the line itself must come out of the kept first block.
    rstg_get_stats(&blocks_before, nullptr, nullptr, nullptr);
    EXPECT_EQ(ItAppLine(h), first);
    size_t blocks_after;
    rstg_get_stats(&blocks_after, nullptr, nullptr, nullptr);
    EXPECT_LE(blocks_after, blocks_before + 1);    // at most the B-tree's node block
    // Unlike the refresh, ItFree gives back the first block and the directory too. The header
    // survives, and the next append allocates afresh.
    ItFree(h);
    EXPECT_EQ(h->first, nullptr);
    EXPECT_EQ(h->cap, 0u);
    EXPECT_NE(ItAppLine(h), nullptr);              // usable again
    ItDelete(h);
}

// Runs one table through its changes with the hook installed and compares the complete sequence of
// log entries, including those written while the table is deleted.
TEST(TableKernel, DeltaLogSequence)
{
    g_log.clear();
    TsvDeltaHookFn old = ab_TsvDeltaHook(log_hook);
    ItHandle h = ItCreate("T", 8, 0);
    // These two values identify the table in the log; they must come back in the id of the discard
    // entry.
    h->dmHandle = 77;
    h->dmObject = 3;
    ItAppLine(h);                                  // not logged yet
    // Logging starts with this flag, so the first line, appended before it, leaves no entry.
    h->flags |= TSV_F_DELTA;
    ItAppLine(h);
    ItAppLine(h);
    ab_tdel(h, 2, 1);
    ItInsLine(h, 1);
    ItGupLine(h, 2);
    ab_tupd(h, 2);
    // A missing line returns 0 and must not write an entry.
    EXPECT_EQ(ab_tupd(h, 9), 0u);
    // Inserting or deleting more than one line here is logged as a single TSV_REBUILD instead of
    // one entry for each line.
    ab_tinsnew(h, 1, 2);
    ab_tdel(h, 1, 2);
    ItDelete(h);
    // The slots are counted from 1; a deletion carries 0. The last two entries come from ItDelete,
    // which logs TSV_FREE and TSV_REBUILD before the discard.
    std::vector<LogEntry> want = {
        {h, TSV_APPEND, 2, 2, {}}, {h, TSV_APPEND, 3, 3, {}}, {h, TSV_DELETE, 2, 0, {}},
        {h, TSV_INSERT, 1, 2, {}}, {h, TSV_UPDATE, 2, 1, {}}, {h, TSV_UPDATE, 2, 1, {}},
        {h, TSV_REBUILD, 0, 0, {}}, {h, TSV_REBUILD, 0, 0, {}},
        {h, TSV_FREE, 0, 0, {}}, {h, TSV_REBUILD, 0, 0, {}},
    };
    // The extra entry is the discard, checked on its own because its first argument is not the
    // table.
    ASSERT_EQ(g_log.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(g_log[i] == want[i]) << i << ": op " << g_log[i].op << " line " << g_log[i].line
                                         << " slot " << g_log[i].slot1;
    EXPECT_EQ(g_log.back().op, TSV_DISCARD);
    EXPECT_EQ(g_log.back().id.dmHandle, 77u);
    EXPECT_EQ(g_log.back().id.dmObject, 3u);
    ab_TsvDeltaHook(old);
}

TEST(TableKernel, UpdateIteratorLogsEveryLineItReaches)
{
    g_log.clear();
    TsvDeltaHookFn old = ab_TsvDeltaHook(log_hook);
    ItHandle h = ItCreate("T", 8, 0);
    for (int i = 0; i < 5; i++)
        ItAppLine(h);
    h->flags |= TSV_F_DELTA;
    AbTIter it;
    std::vector<uint32_t> lines;
    for (ab_titerInitUpdate(&it, h, 4, 2, -1); ab_titerValid(&it); ab_titerNextUpdate(&it, h))
        lines.push_back(it.cur);
    EXPECT_EQ(lines, (std::vector<uint32_t>{4, 3, 2}));
    ASSERT_EQ(g_log.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(g_log[i].op, TSV_UPDATE);
        EXPECT_EQ(g_log[i].line, 4 - i);
        // No index exists, so the slot counted from 1 equals the line number.
        EXPECT_EQ(g_log[i].slot1, 4 - i);
    }
    ab_TsvDeltaHook(old);
    ItDelete(h);
}

TEST(TableKernel, DeletingTheOnlyLineLogsRebuild)
{
    g_log.clear();
    TsvDeltaHookFn old = ab_TsvDeltaHook(log_hook);
    ItHandle h = ItCreate("T", 8, 0);
    ItAppLine(h);
    h->flags |= TSV_F_DELTA;
    ItDelLine(h, 1);
    ASSERT_EQ(g_log.size(), 1u);
    // A table emptied by the deletion is logged as a rebuild, not as TSV_DELETE with a line number
    // as in the sequence test.
    EXPECT_EQ(g_log[0].op, TSV_REBUILD);
    // The old hook goes back in before the table is deleted, so the entries of the deletion do not
    // reach g_log.
    ab_TsvDeltaHook(old);
    ItDelete(h);
}

// Covers both halves of reading a log: ab_tplayback repeats an operation by line number and hands
// out the address to fill, ab_tlogline turns a logged slot number into an address.
TEST(TableKernel, LogLineAndPlayback)
{
    ItHandle h = ItCreate("T", 8, 0);
    char *a;
    // For an append the line number plays no part; 0 is accepted and the address of the new line
    // comes back.
    EXPECT_EQ(ab_tplayback(h, TSV_APPEND, 0, &a), 0);
    ASSERT_NE(a, nullptr);
    memcpy(a, "line-1", 7);
    EXPECT_EQ(ab_tplayback(h, TSV_INSERT, 1, &a), 0);
    memcpy(a, "line-0", 7);
    EXPECT_STREQ((char *)ItGetLine(h, 1), "line-0");
    EXPECT_EQ(ab_tplayback(h, TSV_UPDATE, 2, &a), 0);
    EXPECT_STREQ(a, "line-1");
    EXPECT_EQ(ab_tplayback(h, TSV_UPDATE, 3, &a), -1);
    EXPECT_EQ(ab_tplayback(h, TSV_INSERT, 9, nullptr), -1);
    EXPECT_EQ(ab_tplayback(h, TSV_DELETE, 1, &a), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(ab_tplayback(h, TSV_DELETE, 5, &a), -1);
    // A rebuild is accepted and leaves the lines alone: the one remaining line is still there.
    EXPECT_EQ(ab_tplayback(h, TSV_REBUILD, 1, &a), 0);
    EXPECT_EQ(ItFill(h), 1u);

    // The odd pointer value is a marker that shows whether a call wrote to its output or left it
    // untouched.
    char *p = (char *)0x1;
    EXPECT_EQ(ab_tlogline(h, TSV_APPEND, 0, &p), -1);
    // Slots count from 1 here, so slot 1 is the start of the first block.
    EXPECT_EQ(ab_tlogline(h, TSV_APPEND, 1, &p), 0);
    EXPECT_EQ(p, h->first);
    // A slot beyond the allocated lines differs by operation: an insert returns 0 with a null
    // address, an update returns 1 and leaves the address as it was.
    EXPECT_EQ(ab_tlogline(h, TSV_INSERT, h->alloc + 1, &p), 0);
    EXPECT_EQ(p, nullptr);
    p = (char *)0x1;
    EXPECT_EQ(ab_tlogline(h, TSV_UPDATE, h->alloc + 1, &p), 1);
    EXPECT_EQ(p, (char *)0x1);
    EXPECT_EQ(ab_tlogline(h, TSV_UPDATE, 0, &p), -1);
    EXPECT_EQ(ab_tlogline(h, TSV_FREE, 1, &p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ab_tplayback(h, TSV_FREE, 0, &a), 0);
    EXPECT_EQ(ItFill(h), 0u);
    ItDelete(h);
}

// Table of 4-byte lines holding 1 to n.
static ItHandle numbered_table(uint32_t n)
{
    ItHandle h = ItCreate("T", 4, 0);
    for (uint32_t i = 1; i <= n; i++)
        memcpy(ItAppLine(h), &i, 4);
    return h;
}

TEST(TableKernel, IteratorsWalkEveryIndexKind)
{
    // The bound selects the index: with 0 a middle deletion builds a B-tree, with 100000 this
    // table of 500 lines gets a linear index. The results must be the same.
    for (uint32_t bound : {0u, 100000u}) {
        ab_LinearSetInsDelBound(bound);
        ItHandle h = numbered_table(500);
        ab_tdel(h, 100, 50);                   // lines 150.. move up
        unsigned want = bound ? TSV_IDX_LINEAR : TSV_IDX_BTREE;
        EXPECT_EQ(tsv_idx(h), want);
        std::vector<uint32_t> fwd, bwd;
        AbTIter it;
        for (ab_titerInit(&it, h, 90, 120, 1); ab_titerValid(&it); ab_titerNext(&it, h)) {
            uint32_t v;
            memcpy(&v, it.addr, 4);
            fwd.push_back(v);
            EXPECT_EQ(it.addr, ItGetLine(h, it.cur));
        }
        for (ab_titerInit(&it, h, 120, 90, -1); ab_titerValid(&it); ab_titerNext(&it, h)) {
            uint32_t v;
            memcpy(&v, it.addr, 4);
            bwd.push_back(v);
        }
        ASSERT_EQ(fwd.size(), 31u);
        EXPECT_EQ(fwd[0], 90u);
        EXPECT_EQ(fwd[9], 99u);
        EXPECT_EQ(fwd[10], 150u);
        EXPECT_EQ(std::vector<uint32_t>(fwd.rbegin(), fwd.rend()), bwd);
        // A start behind the end is an empty range and not an error, unlike a range that reaches
        // beyond the table.
        ab_titerInit(&it, h, 5, 4, 1);          // empty range
        EXPECT_FALSE(ab_titerValid(&it));
        ItDelete(h);
    }
    // The bound applies to the whole process, and other tests rely on getting a B-tree.
    ab_LinearSetInsDelBound(0);
}

TEST(TableKernel, IteratorStopsWhenTheTableShrinksUnderIt)
{
    ItHandle h = table_with_lines(5);
    AbTIter it;
    ab_titerInit(&it, h, 1, 5, 1);
    ab_titerNext(&it, h);
    EXPECT_EQ(it.cur, 2u);
    ab_tdel(h, 3, 3);                          // lines 3 to 5 are gone
    ab_titerNext(&it, h);
    EXPECT_FALSE(ab_titerValid(&it));
    EXPECT_EQ(it.addr, nullptr);
    ItDelete(h);
}

// An iterator kept across a change of the index finds its place again by
// line number: the node blocks it stood in may be gone.
TEST(TableKernel, IteratorSurvivesRefreshAndRefill)
{
    ItHandle h = ItCreate("T", 4, 0);
    // Appends 301 lines holding 0 to 300, so that deleting the first leaves line n holding n and
    // forces an index.
    for (uint32_t i = 0; i <= 300; i++)
        memcpy(ItAppLine(h), &i, 4);
    ItDelLine(h, 1);                           // lines 1.. hold 1..300, through a B-tree
    ASSERT_EQ(tsv_idx(h), (unsigned)TSV_IDX_BTREE);
    AbTIter it;
    ab_titerInit(&it, h, 200, 300, 1);         // in a leaf of a node block
    ab_titerNext(&it, h);
    ASSERT_EQ(it.cur, 201u);
    ab_trefr(h);                               // releases every node block
    for (uint32_t i = 0; i < 300; i++) {
        uint32_t v = 1000 + i;
        // Inserting at the line count plus one is an append, here filling the emptied table again
        // with 300 lines.
        memcpy(ItInsLine(h, ItFill(h) + 1), &v, 4);
    }
    ab_titerNext(&it, h);
    ASSERT_TRUE(ab_titerValid(&it));
    EXPECT_EQ(it.cur, 202u);
    EXPECT_EQ(it.addr, ItGetLine(h, 202));
    uint32_t n = 0;
    for (; ab_titerValid(&it); ab_titerNext(&it, h))
        n++;
    EXPECT_EQ(n, 99u);
    ItDelete(h);
}

// Sequential reads go through a window kept in the header and iterators
// through runs of lines one behind the other; every change of the table
// must end both, or they hand out lines that moved or went away.
TEST(TableKernel, ReadWindowAndIteratorRunsFollowChanges)
{
    for (uint32_t bound : {0u, 100000u}) {
        ab_LinearSetInsDelBound(bound);
        ItHandle h = numbered_table(3000);
        // Reads through ItGetLine each time, so the value shows which line the table considers
        // current for that number.
        auto at = [&](uint32_t line) {
            uint32_t v;
            memcpy(&v, ItGetLine(h, line), 4);
            return v;
        };
        EXPECT_EQ(at(100), 100u);                  // opens a window over the page
        EXPECT_EQ(at(101), 101u);
        ab_tdel(h, 50, 1);                         // lines behind 50 move up
        EXPECT_EQ(at(100), 101u);
        EXPECT_EQ(at(101), 102u);
        uint32_t v = 7777;
        memcpy(ItInsLine(h, 101), &v, 4);
        EXPECT_EQ(at(101), 7777u);
        EXPECT_EQ(at(102), 102u);
        EXPECT_EQ(ItGetLine(h, 3001), nullptr);    // beyond the line count, even next to the window
        EXPECT_EQ(at(3000), 3000u);
        ab_tdel(h, 2999, 2);
        EXPECT_EQ(ItGetLine(h, 2999), nullptr);

        AbTIter it;
        ab_titerInit(&it, h, 200, 1000, 1);
        for (int i = 0; i < 10; i++)
            ab_titerNext(&it, h);
        ASSERT_EQ(it.cur, 210u);
        // Every later line moves up by five. An iterator that merely added the line length to its
        // old address would now point five lines too far back.
        ab_tdel(h, 1, 5);                          // in the middle of the iterator's run
        ab_titerNext(&it, h);
        EXPECT_EQ(it.cur, 211u);
        EXPECT_EQ(it.addr, ItGetLine(h, 211));
        uint32_t n = 1;
        for (ab_titerNext(&it, h); ab_titerValid(&it); ab_titerNext(&it, h)) {
            ASSERT_EQ(it.addr, ItGetLine(h, it.cur)) << bound;
            n++;
        }
        EXPECT_EQ(n, 790u);                        // lines 211 to 1000
        ItDelete(h);
    }
    ab_LinearSetInsDelBound(0);
}

TEST(TableKernel, LinearIndexTurnsIntoBtreeBeyondTheBound)
{
    ab_LinearSetInsDelBound(200);
    ItHandle h = ItCreate("T", 4, 0);
    for (uint32_t i = 1; i <= 150; i++)
        memcpy(ItAppLine(h), &i, 4);
    ab_tdel(h, 1, 10);
    EXPECT_EQ(tsv_idx(h), (unsigned)TSV_IDX_LINEAR);
    // This brings the table from 140 to 240 lines, above the bound of 200. An append does not test
    // that bound, so the index keeps its kind until the insertion below.
    for (uint32_t i = 0; i < 100; i++)        // appends stay linear up to 524288
        ItAppLine(h);
    EXPECT_EQ(tsv_idx(h), (unsigned)TSV_IDX_LINEAR);
    uint32_t v = 0;
    ItInsLine(h, 2);                           // 241 lines > 200
    EXPECT_EQ(tsv_idx(h), (unsigned)TSV_IDX_BTREE);
    EXPECT_EQ(h->lin, nullptr);
    btree_check::check(h->btree);
    memcpy(&v, ItGetLine(h, 1), 4);
    EXPECT_EQ(v, 11u);
    memcpy(&v, ItGetLine(h, 3), 4);
    EXPECT_EQ(v, 12u);
    ab_LinearSetInsDelBound(0);
    ItDelete(h);
}

TEST(TableKernel, DeleteByList)
{
    ItHandle h = ItCreate("T", 4, 0);
    for (uint32_t i = 1; i <= 20; i++)
        memcpy(ItAppLine(h), &i, 4);
    ItHandle l = ItCreate("L", 4, 0);
    for (uint32_t v : {2u, 3u, 4u, 10u, 15u, 16u})
        memcpy(ItAppLine(l), &v, 4);
    // The list holds line numbers as they were before the call: entry 10 removes the value 10
    // although three lines in front of it go as well.
    ab_tdellist(h, l, 0);
    std::vector<uint32_t> left;
    for (uint32_t i = 1; i <= ItFill(h); i++) {
        uint32_t v;
        memcpy(&v, ItGetLine(h, i), 4);
        left.push_back(v);
    }
    EXPECT_EQ(left, (std::vector<uint32_t>{1, 5, 6, 7, 8, 9, 11, 12, 13, 14, 17, 18, 19, 20}));
    // Empties the list but keeps its header, so it can be filled again. The next deletion takes 3
    // of the 14 remaining lines.
    ItFree(l);
    for (uint32_t v : {3u, 4u, 5u})            // one contiguous run
        memcpy(ItAppLine(l), &v, 4);
    ab_tdellist(h, l, 0);
    EXPECT_EQ(ItFill(h), 11u);
    ItDelete(l);
    ItDelete(h);
}

TEST(TableKernel, StorageInfoCountsLinesIndexAndDirectory)
{
    size_t al, us;
    ab_tStorInfo(nullptr, &al, &us);
    EXPECT_EQ(al, 0u);
    ItHandle h = ItCreate("T", 10, 0);
    for (int i = 0; i < 5; i++)
        ItAppLine(h);
    ab_tStorInfo(h, &al, &us);
    // Room for 16 lines was allocated and 5 are in use; the header counts fully in both figures.
    EXPECT_EQ(al, 16 * 10 + sizeof(ItHeader));
    EXPECT_EQ(us, 5 * 10 + sizeof(ItHeader));
    for (int i = 0; i < 100; i++)
        ItAppLine(h);
    ab_tdel(h, 1, 1);
    ab_tStorInfo(h, &al, &us);
    // A lower bound only: the lines, the header and the fixed part of the directory. The directory
    // entries and the index come on top, and their size is not fixed here.
    EXPECT_GT(al, h->alloc * 10 + sizeof(ItHeader) + offsetof(TsvPageAdmin, page));
    EXPECT_STREQ(ab_tIdToStr(h), "IT_0");
    ItDelete(h);
}

TEST(TableInterface, NullAndMissingLines)
{
    EXPECT_EQ(ItFill(nullptr), 0u);
    EXPECT_EQ(ItDelete(nullptr), 0);
    // A null table is ordinary misuse: nothing happens and 0 comes back.
    char line[12] = {};
    EXPECT_EQ(ItGetLine(nullptr, 1), nullptr);
    EXPECT_EQ(ItAppLine(nullptr), nullptr);
    EXPECT_EQ(ItInsLine(nullptr, 1), nullptr);
    // The return codes differ by function: ItDelLine answers 1 when there was nothing to delete,
    // copying and putting a line answer -1.
    EXPECT_EQ(ItDelLine(nullptr, 1), 1);
    EXPECT_EQ(ItCpyLine(nullptr, 1, line), -1);
    EXPECT_EQ(ItPutLine(nullptr, 1, line), -1);
    EXPECT_EQ(ItFree(nullptr), 0);
    EXPECT_EQ(ItLeng(nullptr), 0u);
    EXPECT_EQ(ab_tupd(nullptr, 1), 0u);
    EXPECT_EQ(ab_tmod(nullptr, 1, line), 0u);
    EXPECT_EQ(ab_tins(nullptr, 1, line), 0u);
    EXPECT_EQ(ab_tgetLast(nullptr), nullptr);
    ab_trefr(nullptr);
    EXPECT_EQ(ab_tnewNoIdxUpd(nullptr, 3), nullptr);
    ab_tdelLastNoIdxUpd(nullptr);
    ab_tlock(nullptr);
    ab_tunlock(nullptr);
    // Starts with a valid address, so the null afterwards proves that the call wrote it.
    char *addr = line;
    EXPECT_EQ(ab_tlogline(nullptr, TSV_APPEND, 1, &addr), 0);
    EXPECT_EQ(addr, nullptr);
    const AbHashKey key = {0, 0, 0, 0, 4, {0, 0}};
    EXPECT_EQ(ab_tnewHash(nullptr, &key, 1, line), nullptr);
    EXPECT_EQ(ab_tdelHash(nullptr, &key, 1, line), 0);
    ItHandle list = ItCreate("L", 4, 0);
    uint32_t one = 1;
    memcpy(ItAppLine(list), &one, 4);
    // A null on either side makes the call do nothing; the list itself must keep its line.
    ab_tdellist(nullptr, list, 0);
    ab_tdellist(list, nullptr, 0);
    EXPECT_EQ(ItFill(list), 1u);
    ItDelete(list);
    AbTIter it;
    for (int dir : {1, -1}) {
        ab_titerInit(&it, nullptr, 1, 1, dir);
        EXPECT_FALSE(ab_titerValid(&it));
        ab_titerNext(&it, nullptr);
        EXPECT_FALSE(ab_titerValid(&it));
        ab_titerInitUpdate(&it, nullptr, 1, 1, dir);
        ab_titerNextUpdate(&it, nullptr);
        EXPECT_FALSE(ab_titerValid(&it));
    }
    // From here on the table exists but is empty, and the same calls have to report a missing
    // line.
    ItHandle h = ItCreate("T", 12, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ItLeng(h), 12u);
    EXPECT_EQ(ItGetLine(h, 0), nullptr);
    EXPECT_EQ(ItGetLine(h, ItFill(h) + 1), nullptr);
    EXPECT_EQ(ItDelLine(h, 1), 1);
    // The text and its terminator fill the 12 bytes exactly, so the string comparison covers the
    // whole line.
    char buf[12] = "hello world";
    EXPECT_EQ(ItCpyLine(h, 1, buf), -1);
    EXPECT_EQ(ItPutLine(h, 1, buf), -1);
    EXPECT_EQ(ItGupLine(h, 1), nullptr);
    EXPECT_EQ(ItInsLine(h, 2), nullptr);
    ItAppLine(h);
    EXPECT_EQ(ItPutLine(h, 1, buf), 0);
    char out[12] = {};
    EXPECT_EQ(ItCpyLine(h, 1, out), 0);
    EXPECT_STREQ(out, "hello world");
    EXPECT_EQ(ItDelLine(h, 1), 0);
    EXPECT_EQ(ItFill(h), 0u);
    uintptr_t ud = 0;
    EXPECT_EQ(ItRegTable(h, 5, 0xBEEF), 0);
    EXPECT_EQ(ItUserData(h, &ud), 0);
    EXPECT_EQ(ud, 0xBEEFu);
    EXPECT_EQ(ItUserData(h, nullptr), 0);
    ItInit();
    EXPECT_TRUE(ItIsInit());
    ItExit();
    EXPECT_FALSE(ItIsInit());
    // Counted while the table owns its header at least. Growing to 300 lines and deleting from the
    // middle adds pages and an index, so a lower count after ItDelete means these were released
    // too.
    size_t blocks0;
    rstg_get_stats(&blocks0, nullptr, nullptr, nullptr);
    for (int i = 0; i < 300; i++)
        ItAppLine(h);
    ItDelLine(h, 7);
    EXPECT_EQ(ItDelete(h), 0);
    size_t blocks1;
    rstg_get_stats(&blocks1, nullptr, nullptr, nullptr);
    EXPECT_LT(blocks1, blocks0);                   // header, lines and index all gone
}

namespace {
std::vector<void *> g_kept;
// Frees nothing, so the released header can still be inspected.
void *keeping_alloc(void *old, size_t size)
{
    // A release is recorded instead of carried out. Whoever installs this allocator must free the
    // pointers in g_kept afterwards.
    if (size == 0) {
        g_kept.push_back(old);
        return nullptr;
    }
    return old ? realloc(old, size) : malloc(size);
}
} // namespace

TEST(TableInterface, DeleteOverwritesTheHeaderBeforeReleasingIt)
{
    // Installed before the table is created, so header and lines come from malloc and can be
    // passed to free at the end.
    rstg_set_alloc_f(keeping_alloc);
    ItHandle h = ItCreate("T", 8, 0);
    ItAppLine(h);
    // Drops what was recorded earlier, so the list holds just the blocks that ItDelete gives up.
    g_kept.clear();
    ItDelete(h);                                   // frees the line block, then the header
    rstg_set_alloc_f(nullptr);
    ASSERT_FALSE(g_kept.empty());
    // The header is the last block released. The allocator sees the start of its RstgHead, which
    // lies directly in front of the address the table code uses.
    EXPECT_EQ((char *)g_kept.back() + sizeof(RstgHead), (char *)h);
    const unsigned char *b = (const unsigned char *)h;
    // Reading the header after ItDelete is possible here because keeping_alloc held on to the
    // memory. Each byte must be 0xFF, so a stale handle does not look like a live table.
    for (size_t i = 0; i < sizeof(ItHeader); i++)
        EXPECT_EQ(b[i], 0xFF) << i;
    for (void *p : g_kept)
        free(p);
    g_kept.clear();
}

TEST(TableInterface, CreateReturnsNullWhenTheHeaderCannotBeHad)
{
    g_fail_at = 1;
    g_calls = 0;
    rstg_set_alloc_f(failing_alloc);
    // A missing header is reported by a null handle, whereas a failed line block, as the death
    // cases show, ends in a runtime error.
    EXPECT_EQ(ItCreate("T", 8, 0), nullptr);
    rstg_set_alloc_f(nullptr);
    g_fail_at = -1;
}

// Runtime errors of the kernel: name, function and variables reach the hook,
// and the process ends with status 255.
struct DeathCase {
    const char *what;
    // A plain function pointer is enough because the lambdas capture nothing; each one builds its
    // own table.
    void (*run)();
    // A regular expression searched for in stderr, which is why the brackets are escaped.
    const char *expect;
};

static ItHandle table_with(uint16_t leng, uint32_t lines)
{
    ItHandle h = ItCreate("T", leng, 0);
    for (uint32_t i = 0; i < lines; i++)
        ItAppLine(h);
    return h;
}

// Called after the table has been set up, so that n counts from the operation under test. It is
// used in death cases alone, whose process ends, so nothing switches it back.
static void fail_from(int n)
{
    g_fail_at = n;
    g_calls = 0;
    rstg_set_alloc_f(failing_alloc);
}

// Numbers in the messages follow from the setup. Slots are reported from 1, so slot 16 appears as
// 17. Adding 0xFFFFFFFF lines to 2 gives 4294967297, which no longer fits 32 bits. For 8-byte
// lines the first block is 16 lines or 128 bytes and the double block 256 bytes, so the 49th line
// needs the first page. The 17th line allocates the directory before the double block, hence
// failure from call 1 in one case and from call 2 in the other.
static const DeathCase kernel_deaths[] = {
    {"zero line length", [] { ItCreate("T", 0, 0); }, "RABAX ab_tinit TSV_TNEW_ENTRY_ZERO_LENGTH \\[\\] \\[\\] \\[\\]"},
    {"physical slot beyond the table", [] { ab_tgetPhys(table_with(8, 3), 16); },
     "RABAX ab_tgetPhys TABLE_LINE_NOT_EXISTING \\[17\\]"},
    {"iterator beyond the table", [] { AbTIter it; ab_titerInit(&it, table_with(8, 3), 1, 4, 1); },
     "RABAX ab_titerInit TABLE_LINE_NOT_EXISTING \\[4\\]"},
    {"line number on a hashed table", [] { ItHandle h = table_with(8, 1); tsv_set_kind(h, TSV_KIND_HASHED); ItGetLine(h, 1); },
     "RABAX ab_tget TABLE_INVALID_OPERATION"},
    {"insert by number into a hashed table", [] { ItHandle h = table_with(8, 1); tsv_set_kind(h, TSV_KIND_HASHED); ItInsLine(h, 1); },
     "RABAX ab_tinsnew TABLE_INVALID_OPERATION"},
    {"free in a loop", [] { ItHandle h = table_with(8, 1); h->loopMark = 0; h->loopCount = 1; ItFree(h); },
     "RABAX ab_tfre TABLE_FREE_IN_LOOP"},
    {"line count overflow", [] { ab_tinsnew(table_with(8, 2), 1, 0xFFFFFFFFu); },
     "RABAX tsvAppendBody TSV_TNEW_BLOCKS_NO_ROLL_MEMORY \\[IT_0\\] \\[4294967297\\]"},
    {"no memory for the first block", [] { ItHandle h = ItCreate("T", 8, 0); fail_from(1); ItAppLine(h); },
     "RABAX tsvAllocOccursArea TSV_TNEW_OCCURS_NO_ROLL_MEMORY \\[IT_0\\] \\[128\\]"},
    {"no memory for the directory", [] { ItHandle h = table_with(8, 16); fail_from(1); ItAppLine(h); },
     "RABAX tsvPageAdminResize TSV_TNEW_BLOCKS_NO_ROLL_MEMORY \\[IT_0\\]"},
    {"no memory for the double block", [] { ItHandle h = table_with(8, 16); fail_from(2); ItAppLine(h); },
     "RABAX tsvAllocPages TSV_TNEW_PAGE_ALLOC_FAILED \\[IT_0\\] \\[256\\] \\[16\\]"},
    {"no memory for a page", [] { ItHandle h = table_with(8, 48); fail_from(1); ItAppLine(h); },
     "RABAX tsvAllocPages TSV_TNEW_PAGE_ALLOC_FAILED \\[IT_0\\] \\[8192\\] \\[48\\]"},
    {"no memory for a B-tree node", [] { ItHandle h = table_with(8, 10); fail_from(2); ItDelLine(h, 1); },
     "RABAX NewLeaf TSV_BTR_PAGE_ALLOC_FAILED \\["},
    {"no memory for a linear index", [] { ItHandle h = table_with(8, 10); ab_LinearSetInsDelBound(100); fail_from(1); ItDelLine(h, 1); },
     "RABAX ab_LinearNew TSV_LIN_ALLOC_FAILED \\["},
    {"B-tree insert beyond the end", [] { AbBtree *t = ab_BtreeFromPhysIndex(3); ab_BtreeInsert(t, 5); },
     "RABAX ab_BtreeInsert TABLE_LINE_NOT_EXISTING \\[5\\]"},
    {"linear insert without free entries", [] { AbLinear *l = ab_LinearFromPhysIndex(3, 4, 1); ab_LinearBlockInsert(l, 1, 2); },
     "RABAX ab_LinearBlockInsert TABLE_LINE_NOT_EXISTING \\[5\\]"},
    {"hash slot beyond the index", [] { ItHandle h = table_with(8, 0); tsv_set_kind(h, TSV_KIND_HASHED); uint64_t k = 1;
                                         // One line is hashed, so slot 999 lies far outside and is
                                         // reported as 1000, counted from 1.
                                         AbHashKey key = {0, 0, 0, 0, 8, {0, 0}}; ab_tnewHash(h, &key, 1, &k); ab_hsDelNoHashUpd(h, 999); },
     "RABAX ab_hsDelNoHashUpd TABLE_LINE_NOT_EXISTING \\[1000\\]"},
    {"list with wrong line length", [] { ab_tdellist(table_with(8, 3), table_with(8, 1), 0); },
     "RABAX ab_tdellist ITAB_DELETE_LIST_BAD_LIST \\[8\\] \\[4\\]"},
    {"list value outside the table",
     [] { ItHandle l = ItCreate("L", 4, 0); uint32_t v = 9; memcpy(ItAppLine(l), &v, 4); ab_tdellist(table_with(8, 3), l, 0); },
     "RABAX ab_tdellist ITAB_DELETE_LIST_BAD_INDEX \\[1\\] \\[9\\]"},
    {"list out of order",
     [] { ItHandle l = ItCreate("L", 4, 0); for (uint32_t v : {1u, 3u, 2u, 5u}) memcpy(ItAppLine(l), &v, 4); ab_tdellist(table_with(8, 6), l, 0); },
     "RABAX ab_tdellist ITAB_DELETE_LIST_BAD_ORDER \\[3\\] \\[2\\] \\[3\\]"},
};

TEST(TableKernelDeath, RuntimeErrors)
{
    for (const DeathCase &c : kernel_deaths) {
        // Each case runs in a child process, so its hook, bound and failing allocator do not reach
        // the next one. If the error does not occur, the child prints "returned" and ends with 0,
        // which fails the check on status 255.
        EXPECT_EXIT({
            ab_RabaxExitHook(print_hook);
            c.run();
            fprintf(stderr, "returned\n");
            exit(0);
        }, testing::ExitedWithCode(255), c.expect) << c.what;
    }
}
