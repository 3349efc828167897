// CPI-C trace control: handing over a file, reading the settings, the level
// from the side-information file, and how the trace file is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cpictrc.h"
#include "cpictest.h"

class CpicTrace : public CpicTest {
protected:
    std::string dir;
    void SetUp() override
    {
        CpicTest::SetUp();
        char tmpl[] = "/tmp/tarvex_cpictrc_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("CPIC_TRACE_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("CPIC_TRACE_DIR");
        unsetenv("SIDE_INFO");
        init_trace = 1;
        std::string rm = "rm -rf " + dir;
        EXPECT_EQ(system(rm.c_str()), 0);
        CpicTest::TearDown();
    }
    std::string pidFile() const { return dir + "/CPICTRC" + std::to_string(getpid()); }
};

TEST_F(CpicTrace, SettingsBeforeAndAfterSetUp)
{
    init_trace = 1;
    int level = -1;
    EXPECT_EQ(SAP_CMGETTRACE(&level), 20);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(CMDontInitTrace(), 0);
    EXPECT_EQ(init_trace, 0);
    EXPECT_EQ(SAP_CMGETTRACE(&level), 0);
    EXPECT_EQ(level, 2);
    FILE *f = nullptr;
    EXPECT_EQ(SAP_CMGETTRACEPTR(&f), 0);
    EXPECT_EQ(f, tf);
    // once set up, an entry point leaves the settings alone
    ct_level = 0;
    CpicTrcInit(0, 1, 3, 1);
    EXPECT_EQ(ct_level, 0);
    ct_level = 2;
    EXPECT_EQ(CMSetTimeout(12), 0);
    EXPECT_EQ(cpic_wait_time, 12);
    EXPECT_NE(traced().find("CMSetTimeout: set timeout to 12 sec\n"), std::string::npos);
}

TEST_F(CpicTrace, HandingOverAFile)
{
    EXPECT_EQ(SAP_CMSETTRACEPTR(nullptr, "x", 2), 20);
    EXPECT_NE(traced().find("SAP_CMSETTRACEPTR: trace file pointer = <NULL>\n"), std::string::npos);

    init_trace = 0;
    std::string zero = dir + "/zero", first = dir + "/first", second = dir + "/second";
    tf = fopen(zero.c_str(), "w");  // closed by the hand-over
    FILE *f1 = fopen(first.c_str(), "w");
    ASSERT_EQ(SAP_CMSETTRACEPTR(f1, "first", 7), 0);
    EXPECT_EQ(ct_level, 3);  // clamped
    EXPECT_EQ(tf, f1);
    FILE *f2 = fopen(second.c_str(), "w");
    ASSERT_EQ(SAP_CMSETTRACEPTR(f2, nullptr, -1), 0);  // f1 is written to and closed
    EXPECT_EQ(ct_level, 0);
    EXPECT_EQ(CpicReadFile(first).find("SAP_CMSETTRACEPTR: write trace to first\n") != std::string::npos, true);
    EXPECT_NE(CpicReadFile(first).find("SAP_CMSETTRACEPTR: set trace level to 3\n"), std::string::npos);
    EXPECT_NE(CpicReadFile(first).find("SAP_CMSETTRACEPTR: switch trace file\n"), std::string::npos);
    ASSERT_EQ(SAP_CMSETTRACEPTR(f2, "again", 1), 0);  // the file in use is not closed
    ASSERT_EQ(SAP_CMSETTRACEPTR(stderr, "stderr", 0), 0);  // f2 closed without a line at level 0
    EXPECT_EQ(CpicReadFile(second), "");
    EXPECT_NE(CpicReadFile(zero).find("SAP_CMSETTRACEPTR: switch trace file to first\n"), std::string::npos);
    // the standard error stream handed over is never closed
    std::string third = dir + "/third";
    FILE *f3 = fopen(third.c_str(), "w");
    ASSERT_EQ(SAP_CMSETTRACEPTR(f3, "third", 2), 0);
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
    EXPECT_GE(fputs("", stderr), 0);
    fflush(f3);
    EXPECT_NE(CpicReadFile(third).find("SAP_CMSETTRACEPTR: set trace level to 2\n"), std::string::npos);
    fclose(f3);
    tf = trace.f;
}

TEST_F(CpicTrace, LevelFromTheSideInformationFile)
{
    std::string si = dir + "/sideinfo";
    FILE *f = fopen(si.c_str(), "w");
    fputs("DEST=X\n  CPIC_TRACE=3\nCPIC_TRACE=2\nCPIC_TRACE=1\n", f);
    fclose(f);
    setenv("SIDE_INFO", si.c_str(), 1);
    ct_level = 0;
    init_trace = 1;
    FILE *opened = CMSetCPICTrace();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(ct_level, 2);  // the first line that begins with the key
    EXPECT_EQ(init_trace, 0);
    fclose(opened);
    tf = trace.f;
    EXPECT_NE(CpicReadFile(pidFile()).find("trc level: 2"), std::string::npos);

    setenv("SIDE_INFO", (dir + "/missing").c_str(), 1);
    init_trace = 1;
    EXPECT_EQ(CMSetCPICTrace(), nullptr);
    EXPECT_EQ(init_trace, 0);
}

// A trace file is made for its owner only, never through a planted link, and
// only as a regular file; the open neither follows nor blocks.
TEST_F(CpicTrace, TraceFileIsMadeSafely)
{
    ct_level = 2;
    std::string victim = dir + "/victim";
    FILE *v = fopen(victim.c_str(), "w");
    fputs("keep me\n", v);
    fclose(v);
    std::string planted = dir + "/CPICTRC_link";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CpicTrcOpen("CPICTRC_link"), stderr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("*** ERROR => CpicTrcOpen: fopen " + planted),
              std::string::npos);
    EXPECT_EQ(CpicReadFile(victim), "keep me\n");

    std::string fifo = dir + "/CPICTRC_fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CpicTrcOpen("CPICTRC_fifo"), stderr);
    testing::internal::GetCapturedStderr();

    // an existing regular file is started afresh; a new one is 0600
    std::string old = dir + "/CPICTRC_old";
    v = fopen(old.c_str(), "w");
    fputs("old contents\n", v);
    fclose(v);
    FILE *f = CpicTrcOpen("CPICTRC_old");
    ASSERT_NE(f, stderr);
    fclose(f);
    EXPECT_EQ(CpicReadFile(old).find("old contents"), std::string::npos);
    f = CpicTrcOpen("CPICTRC_new");
    ASSERT_NE(f, stderr);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat((dir + "/CPICTRC_new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fcntl(fileno(stderr), F_GETFD), 0);

    // a directory that makes the path longer than 99 characters is refused, not cut
    std::string deep = dir + "/" + std::string(99 - 9 - dir.size() - 1, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    setenv("CPIC_TRACE_DIR", deep.c_str(), 1);
    f = CpicTrcOpen("CPICTRC1");  // exactly 99 characters
    ASSERT_NE(f, stderr);
    fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CpicTrcOpen("CPICTRC12"), stderr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("*** ERROR => CpicTrcOpen: fopen"), std::string::npos);
    EXPECT_NE(access((deep + "/CPICTRC1").c_str(), F_OK), -1);
    EXPECT_EQ(access((deep + "/CPICTRC").c_str(), F_OK), -1);
}
