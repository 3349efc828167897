// Page-size database: file reading, lookups by name and by nearest size.
#include "pagesize.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

// Writes the text to a new file and returns its path. The file outlives this call, so the caller
// has to unlink it, as ~Db does.
std::string writeTemp(const std::string& text)
{
    // mkstemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/pagesizes-test-XXXXXX";
    int fd = mkstemp(path);
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and so compiles
    // only in void functions.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t) text.size());
    close(fd);
    return path;
}

// Ties a database to its temporary file for one scope: the constructor writes and reads the file,
// the destructor frees the table and removes the file. Entries found in db must not be used after
// the Db has gone.
struct Db {
    explicit Db(const std::string& text) : path(writeTemp(text))
    {
        // The capture spans the read alone, so err holds just the reader's messages. Googletest
        // allows one stderr capture at a time, so a Db can't be built while a test has its own
        // capture open.
        testing::internal::CaptureStderr();
        db = PageSizeInfo::readPageInfoFile(path.c_str());
        err = testing::internal::GetCapturedStderr();
    }
    ~Db()
    {
        PageSizeInfo::freePageInfo(db);
        unlink(path.c_str());
    }
    std::string path;
    PageInfoArray* db;
    std::string err;
};

TEST(PageSize, BuiltinDefaultWithoutFile)
{
    testing::internal::CaptureStderr();
    PageInfoArray* db = PageSizeInfo::readPageInfoFile("/nonexistent/pagesizes");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Warning, no page size database file \"/nonexistent/pagesizes\" (No such file or directory): the "
                   "built-in table holds one page size only, \"default\" (NA-LET, 215.9 x 279.4 mm).\n");
    ASSERT_EQ(db->length(), 1u);
    // One entry answers to its full name, to a prefix of its abbreviation, to the abbreviation in
    // another case and to a part of its full name.
    for (const char* name : {"default", "NA", "na-let", "defa"}) {
        SCOPED_TRACE(name);
        const PageInfo* pi = PageSizeInfo::findByName(*db, name);
        ASSERT_NE(pi, nullptr);
        EXPECT_STREQ(pi->abbr, "NA-LET");
    }
    // An unknown name gives null; the lookup does not fall back to the default entry.
    EXPECT_EQ(PageSizeInfo::findByName(*db, "A4"), nullptr);
    const PageInfo* pi = PageSizeInfo::findBySize(*db, 215.9f, 279.4f);
    ASSERT_NE(pi, nullptr);
    // Sizes are stored in 1/1200 inch: 215.9 mm / 25.4 * 1200 = 10200, and 279.4 mm gives 13200.
    EXPECT_EQ(pi->w, 10200u);
    EXPECT_EQ(pi->h, 13200u);
    EXPECT_EQ(pi->grw, 9240u);
    EXPECT_EQ(pi->grh, 12400u);
    EXPECT_EQ(pi->top, 472u);
    EXPECT_EQ(pi->left, 345u);
    // The handle is a local, so it needs no delPageSize, and its last use comes before the table
    // is freed.
    PageSizeInfo h(*pi);
    EXPECT_FLOAT_EQ(getPageWidth(&h), 215.9f);
    EXPECT_FLOAT_EQ(getPageHeight(&h), 279.4f);
    EXPECT_STREQ(getPageName(&h), "default");
    EXPECT_STREQ(getPageAbbrev(&h), "NA-LET");
    PageSizeInfo::freePageInfo(db);
}

TEST(PageSize, FileLinesAndMessages)
{
    Db d("# comment line\n"
         "\n"
         "   \n"
         "ISO A4\tA4\t9921 14031 8961 13231 472 345\n"
         "Only a name\n"
         "No sizes\tNS\n"
         "Short\tSH\t100 200 300\n"
         "North American Letter\tNA-LET\t10200\t13200\t9240\t12400\t472\t345   # trailing comment\n"
         "Letter Copy\tLC\t10200 13200 9240 12400 472 345 extra fields ignored\n");
    std::string p = d.path;
    EXPECT_EQ(d.err,
              p + ": line 5: Unexpected end of line after \"page size name\".\n" +
              p + ": line 6: Unexpected end of line after \"page size abbreviation\".\n" +
              p + ": line 7: Unexpected end of line after \"guaranteed page width\".\n");
    // Faulty lines add no entry at all, so the three good ones have indexes 0 to 2. ASSERT stops
    // the test before a shorter table is indexed.
    ASSERT_EQ(d.db->length(), 3u);
    EXPECT_STREQ((*d.db)[0].name, "ISO A4");
    EXPECT_STREQ((*d.db)[0].abbr, "A4");
    EXPECT_EQ((*d.db)[0].h, 14031u);
    EXPECT_STREQ((*d.db)[1].name, "North American Letter");
    EXPECT_EQ((*d.db)[1].left, 345u);
    EXPECT_STREQ((*d.db)[2].name, "Letter Copy");
}

TEST(PageSize, LookupByName)
{
    // The order of these lines matters: "na-le" begins both NA-LET and NA-LEGAL, and "american" is
    // in both full names, so swapping the two would change the expected results.
    Db d("ISO A4\tA4\t9921 14031 8961 13231 472 345\n"
         "ISO A3\tA3\t14031 19842 13071 19042 472 345\n"
         "North American Letter\tNA-LET\t10200 13200 9240 12400 472 345\n"
         "North American Legal\tNA-LEGAL\t10200 16800 9240 16000 472 345\n");
    struct { const char* name; const char* abbr; } cases[] = {
        {"a3", "A3"},           // prefix of an abbreviation, any case
        {"na-le", "NA-LET"},    // first entry in file order wins
        {"legal", "NA-LEGAL"},  // part of a full name, not of an abbreviation
        {"american", "NA-LET"},
        {"", "A4"},             // the empty name matches the first entry
        {"B5", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PageInfo* pi = PageSizeInfo::findByName(*d.db, c.name);
        if (!c.abbr)
            EXPECT_EQ(pi, nullptr);
        else {
            ASSERT_NE(pi, nullptr);
            EXPECT_STREQ(pi->abbr, c.abbr);
        }
    }
}

// The search accepts a squared distance of 719999 units and refuses 720000.
TEST(PageSize, NearestSizeAndDistanceBoundary)
{
    // Width 1200 units = 25.4 mm exactly; the distance is set by the height.
    Db d("First\tF\t1200 10000 0 0 0 0\n"
         "Second\tS\t1200 10000 0 0 0 0\n"
         "Far\tX\t60000 60000 0 0 0 0\n");
    // Turns units into millimetres, so 10000 units become about 211.67 mm. The calls near the
    // limit add 0.0001 mm, about 0.005 unit, so that float rounding can't leave the request just
    // below the whole unit meant.
    auto mm = [](double units) { return (float) (units * 25.4 / 1200.0); };
    // Exactly on an entry: the earlier of two equal entries wins.
    const PageInfo* pi = PageSizeInfo::findBySize(*d.db, 25.4f, mm(10000));
    ASSERT_NE(pi, nullptr);
    EXPECT_STREQ(pi->name, "First");
    // 848 units off in height: 848^2 = 719104 <= 719999.
    pi = PageSizeInfo::findBySize(*d.db, 25.4f, mm(10000 + 848) + 0.0001f);
    ASSERT_NE(pi, nullptr);
    EXPECT_STREQ(pi->name, "First");
    // 849 units off: 720801 > 719999.
    EXPECT_EQ(PageSizeInfo::findBySize(*d.db, 25.4f, mm(10000 + 849) + 0.0001f), nullptr);
    // Extreme requests neither overflow nor find anything.
    EXPECT_EQ(PageSizeInfo::findBySize(*d.db, 1e30f, 1e30f), nullptr);
    // 3e38 is close to the largest float, so its square no longer fits in one; the negative width
    // tests the other end of the range.
    EXPECT_EQ(PageSizeInfo::findBySize(*d.db, -1e30f, 3e38f), nullptr);
    // Comparisons with NaN are false, so a search that only rejects distances above the limit
    // could let this one through.
    EXPECT_EQ(PageSizeInfo::findBySize(*d.db, __builtin_nanf(""), 10.f), nullptr);
    PageInfoArray empty;
    EXPECT_EQ(PageSizeInfo::findBySize(empty, 25.4f, 25.4f), nullptr);
}

// Right at the boundary: 719999 is no sum of two squares (it is 3 modulo 4),
// so the nearest reachable distances are 719989 (105, 842) and 720000
// (600, 600); the first is found, the second is not.
TEST(PageSize, BoundaryAroundTheLimit)
{
    Db near("Near\tN\t105 842 0 0 0 0\n");
    // A request of 0 x 0 makes the distance the sum of the entry's own squared sides: 11025 +
    // 708964 = 719989.
    const PageInfo* pi = PageSizeInfo::findBySize(*near.db, 0.f, 0.f);
    ASSERT_NE(pi, nullptr);
    EXPECT_STREQ(pi->name, "Near");
    Db far("Far\tF\t600 600 0 0 0 0\n");
    EXPECT_EQ(PageSizeInfo::findBySize(*far.db, 0.f, 0.f), nullptr);
}

TEST(PageSize, SampleDatabase)
{
    std::string path = std::string(TARVEX_SOURCE_DIR) + "/etc/pagesizes";
    testing::internal::CaptureStderr();
    PageInfoArray* db = PageSizeInfo::readPageInfoFile(path.c_str());
    // Silence on standard error shows that the reader had no complaint about the sample file.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const PageInfo* a4 = PageSizeInfo::findByName(*db, "A4");
    ASSERT_NE(a4, nullptr);
    EXPECT_STREQ(a4->name, "ISO A4");
    const PageInfo* def = PageSizeInfo::findByName(*db, "default");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->w, a4->w);
    // "default" has the width of A4 too, but the search has to return the entry named "ISO A4".
    const PageInfo* near = PageSizeInfo::findBySize(*db, 210.f, 297.f);
    ASSERT_NE(near, nullptr);
    EXPECT_STREQ(near->name, "ISO A4");
    // Letter rounded to whole millimetres is about 5 units off in width and 19 in height, a
    // squared distance near 380 and far below the limit.
    const PageInfo* let = PageSizeInfo::findBySize(*db, 216.f, 279.f);
    ASSERT_NE(let, nullptr);
    EXPECT_STREQ(let->abbr, "NA-LET");
    PageSizeInfo::freePageInfo(db);
}

// The process-wide database, its iterator and the handle functions.
TEST(PageSize, ProcessDatabaseAndIterator)
{
    std::string path = std::string(TARVEX_SOURCE_DIR) + "/etc/pagesizes";
    // This sets the database for the whole process, so it comes before the lookups below, which
    // take no table argument.
    PageSizeInfo::useDatabaseFile(path.c_str());
    PageSizeInfo* h = getPageSize("legal");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(getPageAbbrev(h), "NA-LEGAL");
    EXPECT_NEAR(getPageHeight(h), 355.6f, 0.01f);
    // Handles from getPageSize and closestPageSize belong to the caller and go back through
    // delPageSize, which also accepts null.
    delPageSize(h);
    delPageSize(nullptr);
    EXPECT_EQ(getPageSize("no such paper"), nullptr);
    PageSizeInfo* c = closestPageSize(297.f, 420.f);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(getPageAbbrev(c), "A3");
    delPageSize(c);
    // A handle built without arguments stands for the "default" entry.
    PageSizeInfo def;
    EXPECT_STREQ(def.name(), "default");
    u_int n = 0;
    std::string last;
    for (PageSizeInfoIter it; it.notDone(); it++) {
        const PageSizeInfo& p = it;
        // Copied into a string so that the final name is still there after the loop, when the
        // iterator is gone.
        last = p.name();
        n++;
    }
    // The count matches the table's length, so the iterator neither stops early nor runs past the
    // end.
    EXPECT_EQ(n, PageSizeInfo::database().length());
    EXPECT_EQ(last, "default");
}

} // namespace
