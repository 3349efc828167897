// Dynamic-library loader: the 20-row table, its limits and messages, symbol
// lookup, and the shared interface rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dlux.h"
#include "dptrace.h"
#include "src/krn/dptrc/trcfile.h"

namespace {

// The developer trace written to a temporary file.
struct DlTrace : TrcFile {
    FILE *oldTf;
    int oldLevel;
    // The TrcFile base is constructed before this class's own members and body, so f exists by the
    // time tf is pointed at it. Both globals are saved first, which lets a test open one DlTrace
    // after another in inner blocks.
    explicit DlTrace(int level) : oldTf(tf), oldLevel(ct_level)
    {
        tf = f;
        ct_level = level;
    }
    ~DlTrace()
    {
        // This body runs before the base's destructor, so tf no longer refers to f when the
        // TrcFile goes away.
        tf = oldTf;
        ct_level = oldLevel;
    }
};

// A symbolic link to the test library whose whole path is `length` characters.
struct LongPath {
    std::string dir, path;
    explicit LongPath(size_t length)
    {
        char d[] = "/tmp/tarvex_dlp_XXXXXX";
        dir = mkdtemp(d);
        path = dir + "/";
        // The directory name has 22 characters and the slash makes 23, so a length of 99 gives 99
        // - 23 - 3 = 73 letters before ".so". The length must be at least 26, or the unsigned
        // subtraction wraps to a huge count.
        path += std::string(length - path.size() - 3, 'l') + ".so";
        // An ASSERT macro returns from its function and cannot be used in a constructor, so a
        // failed link marks the test as failed and lets it run on.
        EXPECT_EQ(symlink(DLTESTLIB, path.c_str()), 0);
    }
    ~LongPath()
    {
        // The link goes first because rmdir removes only an empty directory; unlink takes away the
        // link and not the library behind it.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

TEST(DlLoadLib, PathOf99CharactersLoadsAnd100IsRefused)
{
    DlTrace trc(1);
    LongPath ok(99), tooLong(100);
    ASSERT_EQ(ok.path.size(), 99u);
    ASSERT_EQ(tooLong.path.size(), 100u);
    DL_HANDLE h = 7;
    ASSERT_EQ(DlLoadLib(ok.path.c_str(), &h), 0);
    EXPECT_GE(h, 0);
    // The start value 7 shows that the refused load itself writes -1, rather than leaving the
    // caller's handle as it was.
    DL_HANDLE h2 = 7;
    EXPECT_EQ(DlLoadLib(tooLong.path.c_str(), &h2), DLEINVAL);
    EXPECT_EQ(h2, -1);
    EXPECT_NE(trc.text().find("DlLoadLib: path too long (max 100)"), std::string::npos) << trc.text();
    EXPECT_EQ(DlUnloadLib(&h), 0);
    EXPECT_EQ(h, -1);
}

TEST(DlLoadLib, TheTwentyFirstLoadOverflowsAndAFreedRowIsReusedFirst)
{
    DlTrace trc(1);
    std::vector<DL_HANDLE> rows;
    // This loop needs all the rows free at the start. A row left loaded by an earlier test would
    // make one of these loads fail, so each test here unloads what it loads.
    for (int i = 0; i < DL_MAX_LIBS; i++) {
        DL_HANDLE h;
        ASSERT_EQ(DlLoadLib(DLTESTLIB, &h), 0) << i;
        rows.push_back(h);
    }
    // Loading one path twice takes two rows.
    EXPECT_NE(rows[0], rows[1]);
    DL_HANDLE extra;
    EXPECT_EQ(DlLoadLib(DLTESTLIB, &extra), DLEOVERFLOW);
    EXPECT_EQ(extra, -1);
    EXPECT_NE(trc.text().find("DlLoadLib: no free handle (max 20)"), std::string::npos);
    // The number is copied before the unload, which sets the caller's handle to -1. Row 5 is then
    // the single free row, so the next load has to return it.
    DL_HANDLE freed = rows[5];
    ASSERT_EQ(DlUnloadLib(&rows[5]), 0);
    DL_HANDLE again;
    ASSERT_EQ(DlLoadLib(DLTESTLIB, &again), 0);
    EXPECT_EQ(again, freed);
    rows[5] = again;
    // The loop goes by reference because DlUnloadLib takes the handle's address and writes to it.
    for (DL_HANDLE &h : rows)
        EXPECT_EQ(DlUnloadLib(&h), 0);
}

TEST(DlUnloadLib, BadHandlesAreRefusedAndChangeNothing)
{
    DlTrace trc(1);
    DL_HANDLE h;
    ASSERT_EQ(DlLoadLib(DLTESTLIB, &h), 0);
    // Unloading through a copy sets the copy to -1 and leaves h holding the old row number, which
    // serves below as a stale handle.
    DL_HANDLE copy = h;
    ASSERT_EQ(DlUnloadLib(&copy), 0);
    // The values are one below the range, one past the last row (19), a larger negative, and the
    // row that was just freed.
    for (DL_HANDLE bad : {-1, 20, -7, h}) {
        DL_HANDLE b = bad;
        EXPECT_EQ(DlUnloadLib(&b), DLEINVAL) << bad;
        // A refused handle keeps its value, in contrast to a successful unload, which sets it to
        // -1.
        EXPECT_EQ(b, bad);
    }
    EXPECT_NE(trc.text().find("DlUnloadLib: invalid handle (20)"), std::string::npos);
    // The table still works: a new load gets the row back and resolves.
    DL_HANDLE h2;
    ASSERT_EQ(DlLoadLib(DLTESTLIB, &h2), 0);
    void *fn = nullptr;
    EXPECT_EQ(DlLoadFunc(h2, "dl_test_calls", nullptr, &fn), 0);
    EXPECT_NE(fn, nullptr);
    EXPECT_EQ(DlUnloadLib(&h2), 0);
}

TEST(DlLoadFunc, AMissingSymbolIsQuietBelowLevelThree)
{
    DL_HANDLE h;
    ASSERT_EQ(DlLoadLib(DLTESTLIB, &h), 0);
    void *fn = nullptr;
    {
        // Each block has its own DlTrace and so its own file: the searches see just the lines
        // written at that block's level, and the old level is back at the closing brace.
        DlTrace trc(2);
        EXPECT_EQ(DlLoadFunc(h, "no_such_function", nullptr, &fn), DLENOACCESS);
        EXPECT_EQ(trc.text().find("DlLoadFunc"), std::string::npos) << trc.text();
    }
    {
        DlTrace trc(3);
        EXPECT_EQ(DlLoadFunc(h, "no_such_function", nullptr, &fn), DLENOACCESS);
        EXPECT_NE(trc.text().find("-> DLENOACCESS"), std::string::npos);
        EXPECT_EQ(trc.text().find("ERROR"), std::string::npos);  // a plain line, not an error line
        ASSERT_EQ(DlLoadFunc(h, "dl_test_calls", nullptr, &fn), 0);
        EXPECT_NE(trc.text().find("load shared func (dl_test_calls)"), std::string::npos);
    }
    EXPECT_EQ(DlLoadFunc(20, "dl_test_calls", nullptr, &fn), DLEINVAL);
    EXPECT_EQ(DlUnloadLib(&h), 0);
    // The unload has set h to -1, so this lookup is refused for its handle although the symbol
    // name is good.
    EXPECT_EQ(DlLoadFunc(h, "dl_test_calls", nullptr, &fn), DLEINVAL);
}

TEST(DlLoadLib, AMissingLibraryIsNoAccess)
{
    DlTrace trc(1);
    DL_HANDLE h = 3;
    EXPECT_EQ(DlLoadLib("/nonexistent/libnothing.so", &h), DLENOACCESS);
    EXPECT_EQ(h, -1);
    EXPECT_NE(trc.text().find("-> DLENOACCESS"), std::string::npos);
    // No path is no library: dlopen would hand back the program itself.
    EXPECT_EQ(DlLoadLib(nullptr, &h), DLEINVAL);
    EXPECT_EQ(h, -1);
}

TEST(DlSetParam, OnlyParameterZeroIsKnown)
{
    EXPECT_EQ(DlSetParam(0), 0);
    EXPECT_EQ(DlSetParam(1), -6);
    EXPECT_EQ(DlSetParam(-1), -6);
}

TEST(DlLoadInterface, UsersShareOneLibraryPerPath)
{
    int *a = (int *)DlLoadInterface("dl_test_entry", DLTESTLIB);
    ASSERT_NE(a, nullptr);
    // The entry returns the address of its live counter, so the value is copied now; reading *a
    // later would give the newer count.
    int first = *a;
    int *b = (int *)DlLoadInterface("dl_test_entry", DLTESTLIB);
    // The same library: its counter went on instead of starting again.
    EXPECT_EQ(b, a);
    EXPECT_EQ(*a, first + 1);
    // A missing entry function fails but leaves the library to its users.
    EXPECT_EQ(DlLoadInterface("no_such_entry", DLTESTLIB), nullptr);
    int *c = (int *)DlLoadInterface("dl_test_entry", DLTESTLIB);
    EXPECT_EQ(c, a);
    EXPECT_EQ(*a, first + 2);
    // Three loads succeeded (a, b and c), so three unloads are accepted and the fourth finds no
    // library to release.
    EXPECT_EQ(DlUnloadInterface(DLTESTLIB), 0);
    EXPECT_EQ(DlUnloadInterface(DLTESTLIB), 0);
    EXPECT_EQ(DlUnloadInterface(DLTESTLIB), 0);
    EXPECT_EQ(DlUnloadInterface(DLTESTLIB), -5);
}

TEST(DlLoadInterface, AnEntryThatGivesNothingUnloadsAFreshLibrary)
{
    // dl_test_null is found and called but returns 0, so no user gets the interface. The -5 from
    // the unload shows that the library was not left in the table.
    EXPECT_EQ(DlLoadInterface("dl_test_null", DLTESTLIB), nullptr);
    EXPECT_EQ(DlUnloadInterface(DLTESTLIB), -5);
    EXPECT_EQ(DlLoadInterface(nullptr, DLTESTLIB), nullptr);
    EXPECT_EQ(DlLoadInterface("dl_test_entry", nullptr), nullptr);
}

}  // namespace
