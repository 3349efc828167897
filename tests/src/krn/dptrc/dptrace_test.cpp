// Developer trace: line layout, stamps, error and log lines, components.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "dptrace.h"
#include "trcfile.h"

using DpTrace = TraceTest;

TEST_F(DpTrace, StampOncePerSecondAndAfterOpen)
{
    TrcFile t;
    DpTrc(t.f, "one %d\n", 1);
    // Still the same second as "one", so this line gets no stamp of its own.
    DpTrc(t.f, "two\n");
    TestNow() += 1;
    // The clock has moved on, yet this form neither prints the stamp nor uses it up: the next
    // DpTrc call still writes it.
    DpTrcNoTi(t.f, "three\n");  // no stamp for the NoTi form
    DpTrc(t.f, "four\n");
    EXPECT_EQ(t.text(),
              "Thu Dec 17 02:00:00 2026\none 1\ntwo\nthree\n"
              "Thu Dec 17 02:00:01 2026\nfour\n");
    // A null name gives standard error. The stamp second is shared by all trace files, so this
    // open makes the next line in t.f stamped again although the clock stands still.
    FILE *f = CTrcOpen(nullptr, 1);  // resets the stamp second
    EXPECT_EQ(f, stderr);
    DpTrc(t.f, "five\n");
    EXPECT_NE(t.text().find("four\nThu Dec 17 02:00:01 2026\nfive\n"), std::string::npos);
}

TEST_F(DpTrace, ComponentTraceFileIsMadeSafely)
{
    char dir[] = "/tmp/dptrcXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir, victim = d + "/victim", link = d + "/link", fifo = d + "/fifo", file = d + "/trc";
    {
        std::ofstream(victim) << "keep\n";
    }
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // Opening a FIFO for writing normally waits for a reader, so an open that blocked would hang
    // the test here instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A planted link is not followed, and a FIFO is refused without blocking.
    for (const std::string &p : {link, fifo})
        for (int mode : {0, 1})
            EXPECT_EQ(CTrcOpen(p.c_str(), mode), stderr) << p << " mode " << mode;
    // The link's target is read back to show that neither mode emptied it nor added to it.
    std::ifstream in(victim);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), "keep\n");
    // A real trace file is the owner's alone.
    umask(0);
    FILE *f = CTrcOpen(file.c_str(), 1);
    umask(022);
    // This has to stop the test on failure, since the fclose below would otherwise close standard
    // error.
    ASSERT_NE(f, stderr);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The directory must be empty before rmdir can remove it.
    for (const std::string &p : {victim, link, fifo, file})
        unlink(p.c_str());
    rmdir(dir);
}

TEST_F(DpTrace, LevelOnePrecedesStampWithEmptyLine)
{
    TrcFile t;
    ct_level = 1;
    DpTrc(t.f, "x\n");
    EXPECT_EQ(t.text(), "\nThu Dec 17 02:00:00 2026\nx\n");
}

TEST_F(DpTrace, ErrorLinesCarryLocation)
{
    TrcFile t;
    // The module name is cut to eight characters and the number padded to four digits, giving
    // "verylong 0123"; the shorter "nixxi" is filled up with blanks.
    DpSetLoc("verylongmodule", 123);
    // The location goes in front of the message's own newline. DpSysErr below is given no newline
    // and its line is ended all the same.
    DpTrcErr(t.f, "conn %d failed\n", 5);
    DpSetLoc("nixxi", 42);
    // errno is set directly before the call that reports it, because a library call in between
    // could change it.
    errno = ENOENT;
    DpSysErr(t.f, "open %s", "x");
    EXPECT_EQ(t.text(),
              "Thu Dec 17 02:00:00 2026\n"
              "*** ERROR => conn 5 failed [verylong 0123]\n"
              "*** ERROR => open x (2: No such file or directory) [nixxi    0042]\n");
}

TEST_F(DpTrace, LongFormatIsCutWithoutSplittingAConversion)
{
    TrcFile t;
    DpSetLoc("m", 1);
    std::string fmt(1020, 'a');
    // The conversion takes places 1020 to 1025, so a plain cut at 1024 would leave half of it in
    // the format. The whole conversion is dropped instead, which leaves 1020 letters and the
    // argument unread.
    fmt += "%-8.8s tail";  // the cut at 1024 falls inside the conversion
    DpTrcErr(t.f, fmt.c_str(), "never-read");
    std::string out = t.text();
    // The notice about the cut is an error line of its own, written before the message.
    EXPECT_NE(out.find("*** ERROR => Dptrc fmt string truncated\n*** ERROR => " + std::string(1020, 'a') +
                       " [m        0001]\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("never"), std::string::npos);
}

TEST_F(DpTrace, ELogCompressesBlanksAndCutsAt100)
{
    TrcFile t;
    // The DpELog calls take no file handle and write to the global tf, so it is lent to this
    // test's file and put back afterwards.
    FILE *saved = tf;
    tf = t.f;
    DpSetLoc("dpxxx", 7);
    DpELog("Q0I", "a    b   c");
    // The text of 150 characters is cut to 100, and the location still follows it in full.
    DpELog("Q0J", "%s", std::string(150, 'z').c_str());
    DpELogFun("Q0K", "t1", "t2", "msg");
    tf = saved;
    EXPECT_EQ(t.text(),
              "Thu Dec 17 02:00:00 2026\n"
              "***LOG Q0I=> a b c [dpxxx    0007]\n"
              "***LOG Q0J=> " + std::string(100, 'z') + " [dpxxx    0007]\n"
              "***LOG Q0K=> t1, t2 (msg) [dpxxx    0007]\n");
}

TEST_F(DpTrace, NullHandleWritesToStandardError)
{
    testing::internal::CaptureStderr();
    DpTrcNoTi(nullptr, "to stderr %s\n", "ok");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr ok\n");
}

TEST_F(DpTrace, EntryTooLongForTheBufferIsCut)
{
    TrcFile t;
    std::string big(SCRATCH_SIZE * 2, 'q');
    // One byte of the buffer goes to the closing NUL, which leaves SCRATCH_SIZE - 1 characters for
    // the text.
    DpTrcNoTi(t.f, "%s", big.c_str());
    EXPECT_EQ(t.text().size(), (size_t)SCRATCH_SIZE - 1);
}

TEST_F(DpTrace, CompSpace)
{
    char b[] = "a   b  c ";
    DpCompSpace(b, (int)sizeof b - 1);
    // The nine characters shrink to "a b c " and the three places set free are filled with NULs.
    // Comparing by length makes those NULs visible; a C string comparison would stop at the first.
    EXPECT_EQ(std::string(b, sizeof b - 1), std::string("a b c \0\0\0", 9));
}

TEST_F(DpTrace, ComponentsPrefixTheirLinesAndKeepTheirLevels)
{
    int lev = -1;
    // These two checks must come before CTrcInit, as they describe the state without a component
    // file.
    EXPECT_EQ(CTrcGetParam(ab_tf, CTP_LEVEL, &lev), -1);  // no component file
    EXPECT_EQ(CTrcCompLev(tf), 3);

    TrcFile path;
    FILE *f = CTrcInit(path.path.c_str(), 1, 2);
    ASSERT_NE(f, stderr);
    struct stat st;
    ASSERT_EQ(stat(path.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TRC_HDL m = nullptr, x = nullptr;
    ASSERT_EQ(CTrcNewComp('m', &m, nullptr), 0);
    // Registering the last component closes the list, so y is refused and its handle stays null.
    ASSERT_EQ(CTrcLastComp('x', &x, nullptr), 0);
    // The levels agree with the active list "All, x": m comes under "All" and stands at 3, while x
    // is named by its small letter and stands at 1.
    EXPECT_EQ(CTrcCompLev(m), 3);
    EXPECT_EQ(CTrcCompLev(x), 1);
    TRC_HDL y = nullptr;
    EXPECT_EQ(CTrcNewComp('y', &y, nullptr), -1);
    EXPECT_EQ(y, nullptr);
    EXPECT_STREQ(CTrcActComps(), "All, x");
    // This parameter is the trace level given to CTrcInit, which is 2, and differs from the
    // component's own level of 3.
    EXPECT_EQ(CTrcGetParam(m, CTP_LEVEL, &lev), 0);
    EXPECT_EQ(lev, 2);

    // One call with two lines gets the prefix twice, once for each line.
    DpTrcNoTi(m, "first\nsecond\n");
    DpTrcNoTi(x, "not shown at level 1 with entry level 2\n");
    // An entry level of 1 no longer exceeds x's component level, so its next text is written.
    EntLev = 1;
    DpTrcNoTi(x, "half");
    // The text before has no newline. A change of component ends that line first, so that the "M"
    // prefix starts a new one.
    DpTrcNoTi(m, "other\n");
    EntLev = 2;
    CTrcFileClose(m);
    std::string out = path.text();
    EXPECT_NE(out.find("trc file: \"" + path.path + "\", trc level: 2, release: \"46D\"\n"), std::string::npos);
    EXPECT_NE(out.find("M  first\nM  second\nX  half\nM  other\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("not shown"), std::string::npos);
}

TEST_F(DpTrace, SwitchSetsComponentLevelsFromLetters)
{
    TrcFile path;
    ASSERT_NE(CTrcInit(path.path.c_str(), 1, 1), stderr);
    TRC_HDL a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(CTrcNewComp('a', &a, nullptr), 0);
    ASSERT_EQ(CTrcNewComp('b', &b, nullptr), 0);
    ASSERT_EQ(CTrcNewComp('c', &c, nullptr), 0);
    const char *active = nullptr;
    int level = -1;
    // A small letter sets its component to 1 and a capital to 3, whichever case it was registered
    // with; c is not named and drops to 0.
    EXPECT_EQ(CTrcSwitch("aB", 3, 2, &active, &level), 0);
    EXPECT_EQ(CTrcCompLev(a), 1);
    EXPECT_EQ(CTrcCompLev(b), 3);
    EXPECT_EQ(CTrcCompLev(c), 0);
    EXPECT_STREQ(active, "aB");
    EXPECT_EQ(level, 2);
    EXPECT_EQ(CTrcSwitch("All", 1, -1, nullptr, nullptr), -1);  // "All" only in mode 3
    EXPECT_EQ(CTrcSwitch("Allc", 3, -1, &active, nullptr), 0);
    EXPECT_STREQ(active, "All, c");
    EXPECT_NE(path.text().find("*  ACTIVE TRACE LEVEL           2\n*  ACTIVE TRACE COMPONENTS      aB\n*\n"),
              std::string::npos);
    // The components share one file, so closing it through a ends it for b and c too.
    CTrcFileClose(a);
    EXPECT_EQ(CTrcSwitch("a", 1, 1, nullptr, nullptr), -1);  // no component file any more
}
