// CPI-C trace set-up and the RFC trace writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "abrfctrc.h"
#include "cpictrc.h"
#include "dptrace.h"
#include "rfctrcdir.h"
#include "trcfile.h"

using TraceControl = TraceTest;

TEST_F(TraceControl, CpicTraceFileFromEnvironmentAndExplicitCall)
{
    std::string dir = RfcTraceDir() + "/cpic";
    mkdir(dir.c_str(), 0700);
    setenv("CPIC_TRACE_DIR", dir.c_str(), 1);
    setenv("CPIC_TRACE", "0", 1);
    ct_level = 0;
    init_trace = 1;
    FILE *savedTf = tf;
    CpicTrcInit(1, 0, 0, 0);
    EXPECT_EQ(ct_level, 0);
    EXPECT_EQ(init_trace, 0);
    CpicTrcInit(0, 1, 2, 1);  // already set up: the side-information level no longer counts
    EXPECT_EQ(ct_level, 0);
    std::string pidFile = dir + "/CPICTRC" + std::to_string(getpid());
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);

    EXPECT_EQ(SAP_CMTRACE(2, "CPICTRC_named"), 0);
    ASSERT_NE(tf, stderr);
    std::string path = dir + "/CPICTRC_named";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DpTrc(tf, "after\n");
    fclose(tf);
    tf = savedTf;
    EXPECT_EQ(ReadFile(path), "Thu Dec 17 02:00:00 2026\n\n---------------------------------------\n"
                              "trc file: \"" + path + "\",  trc level: 2\n"
                              "---------------------------------------\nafter\n");

    // a directory that makes the path longer than 99 characters is refused
    setenv("CPIC_TRACE_DIR", ("/tmp/" + std::string(120, 'd')).c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CpicTrcOpen("CPICTRC1"), stderr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("*** ERROR => CpicTrcOpen: fopen"), std::string::npos);
    unsetenv("CPIC_TRACE_DIR");
    unsetenv("CPIC_TRACE");
}

// CPIC_TRACE is read once per process, so each value is tried in a fresh one.
TEST(TraceControlDeathTest, CpicTraceValueIsReadAsANumber)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *value;
        int level;  // after an entry point and a side-information level of 2
    } cases[] = {{"yes", 0}, {"", 0}, {"3x", 3}, {"-4", 2}};
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                setenv("CPIC_TRACE_DIR", "/dev/null", 1);  // no file can be made there
                setenv("CPIC_TRACE", c.value, 1);
                ct_level = 0;
                CpicTrcInit(1, 0, 0, 0);
                CpicTrcInit(0, 1, 2, 1);
                _exit(ct_level);
            },
            testing::ExitedWithCode(c.level), "")
            << c.value;
    }
}

TEST_F(TraceControl, RfcTraceStampsOncePerSecondAndCopiesToDeveloperTrace)
{
    std::string path = RfcTraceDir() + "/dev_rfc";
    ab_RfcTraceFile(nullptr);
    unlink(path.c_str());
    TrcFile dev;
    FILE *savedAbTf = ab_tf;
    ab_tf = dev.f;
    ct_level = 2;
    ab_rfctrc("first %d\n", 1);
    ab_rfctrcB("second\n");
    TestNow() += 1;
    ab_rfctrc("third\n");
    ab_tf = savedAbTf;
    EXPECT_EQ(ReadFile(path), "\n**** Trace file opened at 20261217 020000 UTC, REL 46D, VER 3\n"
                              ">TS> Thu Dec 17 02:00:00 2026\nfirst 1\nsecond\n"
                              ">TS> Thu Dec 17 02:00:01 2026\nthird\n");
    EXPECT_EQ(dev.text(), "Thu Dec 17 02:00:00 2026\nRFC first 1\nRFC second\nThu Dec 17 02:00:01 2026\nRFC third\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // a file over RFC_MAX_TRACE is started anew at the next open
    ab_RfcTraceFile(nullptr);
    FILE *f = fopen(path.c_str(), "a");
    std::string filler(150000, 'f');
    fwrite(filler.data(), 1, filler.size(), f);
    fclose(f);
    ct_level = 0;
    ab_rfctrc("fresh\n");
    EXPECT_EQ(ReadFile(path).rfind("\n**** Trace file opened at", 0), 0u);
    EXPECT_LT(ReadFile(path).size(), 1000u);
    ab_RfcTraceFile(nullptr);
}

// While a gather is open the texts wait in the stream's buffer and reach the
// file together when the last gather ends; a pause (the application's code
// running inside an API call) writes them and lets its own texts through at
// once. The size limit holds while gathering.
TEST_F(TraceControl, RfcTraceGathersTextsUntilTheLastGatherEnds)
{
    std::string path = RfcTraceDir() + "/dev_rfc";
    ab_RfcTraceFile(nullptr);
    unlink(path.c_str());
    ct_level = 0;
    ab_rfctrc("before\n");
    std::string head = "\n**** Trace file opened at 20261217 020000 UTC, REL 46D, VER 3\n"
                       ">TS> Thu Dec 17 02:00:00 2026\nbefore\n";
    EXPECT_EQ(ReadFile(path), head);

    ab_RfcTraceGatherBegin();
    ab_rfctrc("one %d\n", 1);
    ab_RfcTraceGatherBegin();
    ab_rfctrcB("two\n");
    ab_rfctrcN("three\n", 6, 0);
    ab_RfcTraceGatherEnd();
    EXPECT_EQ(ReadFile(path), head) << "the outer gather is still open";
    int depth = ab_RfcTraceGatherPause();
    EXPECT_EQ(ReadFile(path), head + "one 1\ntwo\nthree\n");
    ab_rfctrc("callback\n");
    EXPECT_EQ(ReadFile(path), head + "one 1\ntwo\nthree\ncallback\n");
    ab_RfcTraceGatherResume(depth);
    ab_rfctrc("four\n");
    EXPECT_EQ(ReadFile(path), head + "one 1\ntwo\nthree\ncallback\n");
    ab_RfcTraceGatherEnd();
    EXPECT_EQ(ReadFile(path), head + "one 1\ntwo\nthree\ncallback\nfour\n");
    ab_rfctrc("after\n");
    EXPECT_EQ(ReadFile(path), head + "one 1\ntwo\nthree\ncallback\nfour\nafter\n");

    // RFC_MAX_TRACE (100000 here) holds for gathered texts: the file is
    // started anew before the text that would carry it past the limit.
    std::string line(999, 'g');
    line += '\n';
    ab_RfcTraceGatherBegin();
    for (int i = 0; i < 150; i++)
        ab_rfctrcB(line.c_str());
    ab_rfctrc("last\n");
    ab_RfcTraceGatherEnd();
    std::string text = ReadFile(path);
    EXPECT_LE(text.size(), 100000u);
    EXPECT_EQ(text.rfind("\n**** Trace file opened at", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - line.size() - 5), line + "last\n");

    ab_RfcTraceFile(nullptr);
}

// A normal exit writes what a gather still holds. The child is a fresh
// process (so that it removes no directory of this one at its exit) that
// traces into a directory this process made.
TEST(TraceControlDeathTest, RfcTraceGatheredTextsAreWrittenAtExit)
{
    const char *given = getenv("TARVEX_TEST_GATHER_DIR");
    std::string dir = given != nullptr ? given : "/tmp/tarvex_rfcexit_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    setenv("TARVEX_TEST_GATHER_DIR", dir.c_str(), 0);
    std::string path = dir + "/dev_rfc";
    unlink(path.c_str());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ab_RfcTraceFile(nullptr);
            ab_RfcTraceResetPath();
            setenv("RFC_TRACE_DIR", dir.c_str(), 1);
            ab_rfctrc("written at once\n");
            ab_RfcTraceGatherBegin();
            ab_rfctrc("gathered at exit\n");
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("\nwritten at once\ngathered at exit\n"), std::string::npos) << text;
    unlink(path.c_str());
    rmdir(dir.c_str());
    unsetenv("TARVEX_TEST_GATHER_DIR");
}
