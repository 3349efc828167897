// RFC trace of the engine: golden operation lines, the trace switches, error
// lines with and without tracing, the file's safety and size, time stamps,
// the directory move, and the masking of secrets in every dump.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "abrfcrcv.h"
#include "nixxi.h"
#include "rfcpy.h"
#include "rfctest.h"
#include "src/krn/dptrc/trcfile.h"

using memdrv::Endpoint;
using memdrv::Fault;

class RfcTrace : public RfcTest {
protected:
    void SetUp() override
    {
        RfcTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        TestNow() = 1797472800;
        DpTrcSetClock(TestClock);
    }
    void TearDown() override
    {
        DpTrcSetClock(nullptr);
        RfcTest::TearDown();
    }
    // The trace with its times replaced by "<T>".
    static std::string masked(const std::string &t)
    {
        std::string s = std::regex_replace(t, std::regex("opened at [^,]*,"), "opened at <T>,");
        return std::regex_replace(s, std::regex(">TS> [^\n]*\n"), ">TS> <T>\n");
    }
};

// One RFC item: id, length (FF FF and four bytes from 65535 on), data, id.
static std::string Item(unsigned id, const std::string &data)
{
    std::string s;
    s += (char)(id >> 8);
    s += (char)id;
    size_t n = data.size();
    if (n < 65535) {
        s += (char)(n >> 8);
        s += (char)n;
    } else {
        s += "\xFF\xFF";
        for (int sh = 24; sh >= 0; sh -= 8)
            s += (char)(n >> sh);
    }
    s += data;
    s += (char)(id >> 8);
    s += (char)id;
    return s;
}

TEST_F(RfcTrace, GoldenOperationLines)
{
    abrfc_putenv("RFC_TRACE", "1");
    memdrv::Pair p = memdrv::pair();
    std::string call = Item(0x0102, "RFC_PING") + Item(0xFFFF, "");
    ASSERT_EQ(call.size(), 20u);
    ab_rfcwrite(p.client, call.data(), (unsigned)call.size());
    ab_rfcflush(p.client);
    char buf[20];
    ab_rfcread(p.server, buf, 20);
    TestNow() += 1;
    ab_rfcclose(p.client);
    ab_rfcmsgset("%s", "a message");
    EXPECT_EQ(masked(trace()),
              "\n**** Trace file opened at <T>, REL 46D, VER 3\n"
              ">TS> <T>\n"
              "resize I/O buffer to 64 bytes\n"
              ">>>> [1] MEMPAIR      : TST   >>> OPEN.\n"
              ">>>> [1] MEMPAIR      : TST   >>> 00000001.\n"
              "resize I/O buffer to 64 bytes\n"
              ">>>> [2] < accepted > : TST   >>> ACCEPT.\n"
              ">>>> [2] < accepted > : TST   >>> 00000002.\n"
              ">>>> [1] MEMPAIR      : TST   >>> WRITE.\n"
              "000000 | 01020008 5246435F 50494E47 0102FFFF |....RFC_PING....|\n"
              "000010 | 0000FFFF 00000000 00000000 00000000 |................|\n"
              ">>>> [1] MEMPAIR      : TST   >>> FLUSH(WRITE).\n"
              ">>>> [2] < accepted > : TST   >>> READ.\n"
              "000000 | 01020008 5246435F 50494E47 0102FFFF |....RFC_PING....|\n"
              "000010 | 0000FFFF 00000000 00000000 00000000 |................|\n"
              ">>>> [1] MEMPAIR      : TST   >>> CLOSE.\n"
              ">TS> <T>\n"
              "======> a message\n");
    // The fixed clock shows the stamp of each new second.
    EXPECT_NE(trace().find(">TS> Thu Dec 17 02:00:01 2026\n======> a message"), std::string::npos);
}

TEST_F(RfcTrace, StampsOncePerSecond)
{
    ab_rfcmsgset("%s", "one");
    ab_rfcmsgset("%s", "two");
    TestNow() += 1;
    ab_rfcmsgset("%s", "three");
    EXPECT_EQ(masked(trace()), "\n**** Trace file opened at <T>, REL 46D, VER 3\n>TS> <T>\n======> one\n"
                               "======> two\n>TS> <T>\n======> three\n");
}

TEST_F(RfcTrace, TraceSwitchTruthTable)
{
    struct Case {
        const char *rfc;
        const char *cpic;
        int traces;
    } cases[] = {
        {nullptr, nullptr, 0}, {"0", nullptr, 0}, {"0", "0", 0},   {"1", nullptr, 1}, {"1", "0", 1},
        {nullptr, "1", 1},     {"0", "1", 1},     {"3", "0", 1},   {"abc", "0", 0},   {"0", "2x", 1},
        {"", "", 0},
    };
    for (const Case &c : cases) {
        abrfc_putenv("RFC_TRACE", c.rfc);
        abrfc_putenv("CPIC_TRACE", c.cpic);
        EXPECT_EQ(ab_RfcIsTrace(0), c.traces) << (c.rfc ? c.rfc : "-") << "/" << (c.cpic ? c.cpic : "-");
        RFC_CONN_HANDLE h = memdrv::openClient();
        EXPECT_EQ(ab_RfcIsTrace(h), c.traces);
        EXPECT_EQ((cntl(h)->optflags & RFC_OPT_TRACE) != 0, c.traces == 1);  // set at open
        ab_rfcfree(h);
    }
    // Without the process switches the connection's own flag counts.
    abrfc_putenv("RFC_TRACE", nullptr);
    abrfc_putenv("CPIC_TRACE", nullptr);
    RFC_CONN_HANDLE a = memdrv::openClient();
    RFC_CONN_HANDLE b = memdrv::openClient();
    ab_RfcSetTrace(a, 1);
    EXPECT_EQ(ab_RfcIsTrace(a), 1);
    EXPECT_EQ(ab_RfcIsTrace(b), 0);
    ab_RfcSetTrace(a, 2);  // bit 0 only
    EXPECT_EQ(ab_RfcIsTrace(a), 0);
    ab_RfcSetTrace(0, 3);
    EXPECT_STREQ(abrfc_getenv("RFC_TRACE"), "3");
    EXPECT_NE(cntl(a)->optflags & RFC_OPT_TRACE, 0);
    EXPECT_NE(cntl(b)->optflags & RFC_OPT_TRACE, 0);
    ab_RfcSetTrace(0, 0);
    EXPECT_STREQ(abrfc_getenv("RFC_TRACE"), "0");
    EXPECT_STREQ(abrfc_getenv("CPIC_TRACE"), "0");
    EXPECT_EQ(cntl(a)->optflags & RFC_OPT_TRACE, 0);
    EXPECT_EQ(ab_RfcIsTrace(a), 0);
}

// The switches come from the process environment when the layer starts.
TEST(RfcTraceDeathTest, SwitchesFromTheProcessEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *rfc;
        const char *cpic;
        int traces;
    } cases[] = {{"0", "1", 1}, {"1", "0", 1}, {"0", "0", 0}, {nullptr, "7", 1}};
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                if (c.rfc != nullptr)
                    setenv("RFC_TRACE", c.rfc, 1);
                else
                    unsetenv("RFC_TRACE");
                setenv("CPIC_TRACE", c.cpic, 1);
                ab_rfcio_init();
                _exit(ab_RfcIsTrace(0));
            },
            testing::ExitedWithCode(c.traces), "");
    }
}

TEST_F(RfcTrace, ErrorsAreLoggedWithoutTracingButNotExplained)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    ab_rfcwrite(h, "abc", 3);
    EXPECT_EQ(trace(), "");  // nothing traced so far, no file
    EXPECT_EQ(ab_rfcwrite(777, "x", 1), RFCIO_ERROR_NOHANDLE);
    std::string t = trace();
    EXPECT_TRUE(std::regex_search(t, std::regex("Error RFCIO_ERROR_NOHANDLE in abrfcio : [0-9]+\n"))) << t;
    EXPECT_EQ(t.find(">>>>"), std::string::npos);
    EXPECT_EQ(t.find("---> RFC MESSAGE/ERROR"), std::string::npos);

    // A traced connection adds the error entry.
    clearTrace();
    abrfc_putenv("RFC_TRACE", "1");
    Endpoint *ep;
    RFC_CONN_HANDLE traced = memdrv::openClient(&ep);
    ep->failNext(memdrv::READ, Fault{0, 0, "", true});
    char c;
    EXPECT_EQ(ab_rfcread(traced, &c, 1), RFCIO_ERROR_NO_DATA);
    t = trace();
    EXPECT_TRUE(std::regex_search(t, std::regex("Error RFCIO_ERROR_NO_DATA in abrfcio : [0-9]+\n"
                                                "---> RFC MESSAGE/ERROR : 107\n"
                                                "\\*  RFC_ERROR_PROTOCOL\n"
                                                "\\*  No data received\n")))
        << t;
    // Tracing the error looked at it without consuming it.
    EXPECT_EQ(check_handle(traced), 0);
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_NO_DATA);
}

TEST_F(RfcTrace, FileIsOwnerOnlyAndNeverFollowsALink)
{
    std::string path = tracePath();
    std::string target = RfcTraceDir() + "/target";
    {
        FILE *f = fopen(target.c_str(), "w");
        fputs("KEEP", f);
        fclose(f);
    }
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ab_rfcmsgset("%s", "through the link?");
    EXPECT_EQ(ReadFile(target), "KEEP");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A dangling link does not create its target either.
    unlink(path.c_str());
    std::string absent = RfcTraceDir() + "/absent";
    ASSERT_EQ(symlink(absent.c_str(), path.c_str()), 0);
    ab_RfcTraceFile(nullptr);
    ab_rfcmsgset("%s", "dangling");
    EXPECT_NE(access(absent.c_str(), F_OK), 0);

    // A FIFO is not a trace file: no hang, no trace.
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ab_RfcTraceFile(nullptr);
    ab_rfcmsgset("%s", "fifo");
    unlink(path.c_str());

    // A plain file is made readable by its owner only.
    mode_t old = umask(0);
    ab_RfcTraceFile(nullptr);
    ab_rfcmsgset("%s", "plain");
    umask(old);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(trace().find("======> plain\n"), std::string::npos);
    EXPECT_EQ(trace().find("through the link"), std::string::npos);
    unlink(target.c_str());
}

// The size limit holds for a process that runs long: it is checked on every
// write, and the file starts anew when a text would carry it past the limit.
TEST_F(RfcTrace, SizeLimitHoldsOverALongRun)
{
    abrfc_putenv("RFC_MAX_TRACE", "4000");
    ab_RfcTraceThreadExit();  // the limit is read again at the next open
    abrfc_putenv("RFC_TRACE", "1");
    memdrv::Pair p = memdrv::pair();
    std::string data(40, 'd');
    long largest = 0;
    int restarts = 0;
    long before = 0;
    for (int i = 0; i < 300; i++) {
        ab_rfcwrite(p.client, data.data(), (unsigned)data.size());
        ab_rfcflush(p.client);
        char buf[40];
        ASSERT_EQ(ab_rfcread(p.server, buf, 40), 0);
        ab_rfcwrite(p.server, "ok", 2);
        ab_rfcflush(p.server);
        ASSERT_EQ(ab_rfcread(p.client, buf, 2), 0);
        struct stat st;
        ASSERT_EQ(stat(tracePath().c_str(), &st), 0);
        largest = std::max(largest, (long)st.st_size);
        if (st.st_size < before)
            restarts++;
        before = st.st_size;
    }
    EXPECT_LE(largest, 4000);
    EXPECT_GT(restarts, 5);
    EXPECT_EQ(trace().rfind("\n**** Trace file opened at ", 0), 0u);
    abrfc_putenv("RFC_MAX_TRACE", "100000");
    ab_RfcTraceThreadExit();
}

TEST_F(RfcTrace, MovingTheTraceDirectory)
{
    std::string home = RfcTraceDir();
    std::string other = home + "/moved";
    mkdir(other.c_str(), 0700);
    ab_rfcmsgset("%s", "before the move");
    EXPECT_EQ(rfctraceResetTraceDir(nullptr), 0);
    EXPECT_EQ(rfctraceResetTraceDir("/"), 0);
    EXPECT_EQ(rfctraceResetTraceDir(home.c_str()), 0);  // the same directory: nothing changes
    EXPECT_EQ(ab_RfcTraceWritten(), 1);

    rfctraceResetTraceDir((other + "/").c_str());
    EXPECT_NE(trace().find("Closing trace file.\nNew trace written in directory\n\t>" + other + "/<\n"),
              std::string::npos);
    ab_rfcmsgset("%s", "after the move");
    EXPECT_EQ(std::string(ab_RfcTracePath()), other + "/dev_rfc");
    std::string moved = ReadFile(other + "/dev_rfc");
    EXPECT_NE(moved.find("Old traces/error files might be found in directory\n\t>" + home + "<\n"),
              std::string::npos);
    EXPECT_NE(moved.find("======> after the move\n"), std::string::npos);

    // Without the trailing separator the file is the same.
    rfctraceResetTraceDir(other.c_str());
    ab_rfcmsgset("%s", "again");
    EXPECT_EQ(std::string(ab_RfcTracePath()), other + "/dev_rfc");

    rfctraceResetTraceDir(home.c_str());
    ab_rfcmsgset("%s", "home again");
    EXPECT_EQ(std::string(ab_RfcTracePath()), tracePath());
    unlink((other + "/dev_rfc").c_str());
    rmdir(other.c_str());
}

TEST(RfcHexdump, SixteenBytesALineTheLastFilledWithZeros)
{
    TrcFile f;
    std::string data = "0123456789abcdef\x01\xFFxy";
    rfc_hexdump(f.f, 2, data.data(), (unsigned)data.size());
    rfc_hexdump(f.f, 0, data.data(), 0);
    EXPECT_EQ(f.text(), "  000000 | 30313233 34353637 38396162 63646566 |0123456789abcdef|\n"
                        "  000010 | 01FF7879 00000000 00000000 00000000 |..xy............|\n");
}

// ---- masking ----

static const std::string Canary = "QZX9KANARY7";

// Bytes of every dump in a trace text, in order.
static std::string DumpedBytes(const std::string &t)
{
    std::string out;
    std::regex line("[0-9a-f]{6} \\| ([0-9A-F]{8}) ([0-9A-F]{8}) ([0-9A-F]{8}) ([0-9A-F]{8}) \\|");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), line); it != std::sregex_iterator(); ++it)
        for (int g = 1; g <= 4; g++) {
            std::string hex = (*it)[g];
            for (size_t i = 0; i < 8; i += 2)
                out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
        }
    return out;
}

static std::string Hex(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char ch : s) {
        snprintf(b, sizeof b, "%02X", ch);
        h += b;
    }
    return h;
}

static std::string Seeded(const std::string &value)
{
    return std::string("\x12\x34\x56\x78", 4) + value;
}

// A logon message as a client sends it: communication header, header and
// flag items, logon items with every kind of secret, a call.
static std::string LogonMessage()
{
    std::string m = "\xD9\xC6\xC3\xF0\xF0\xF0\xF0\xF0\xF0\xF0\xF0\xF0";
    m += Item(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8));
    m += Item(0x0103, std::string("\x00\x00\x02\x0B", 4));
    m += Item(0x0111, "USER" + Canary);
    m += Item(0x0112, Canary);
    m += Item(0x0117, Seeded(Canary));
    m += Item(0x0114, "800");
    m += Item(0x0670, std::string(200, 't') + Canary + std::string(100, 't'));
    m += Item(0x0671, Canary);
    m += Item(0x0502, "");
    m += Item(0x0102, "SX_OBJECT_RECEIVE");
    m += Item(0x0204, Seeded("NEW" + Canary));
    m += Item(0x0203, "VISIBLE_VALUE");
    m += Item(0xFFFF, "");
    return m;
}

// The 75-byte logon block of an R/2 partner, the password at bytes 27 to 34.
static std::string R2Block()
{
    std::string b = "\xC3\xD6\xD5\xD5\xC3\xD7\xC9\xC3" "1   800USER        ";
    b += Canary.substr(0, 8);
    b += "E %RFCCALL";
    b += std::string(30, '%');
    return b;
}

static void ExpectNoCanary(const std::string &text, const std::string &what)
{
    EXPECT_EQ(text.find(Canary.substr(0, 8)), std::string::npos) << what;
    EXPECT_EQ(text.find(Hex(Canary.substr(0, 4))), std::string::npos) << what;
    std::string bytes = DumpedBytes(text);
    EXPECT_EQ(bytes.find(Canary.substr(0, 6)), std::string::npos) << what;
}

TEST_F(RfcTrace, CanaryNeverReachesATraceAtAnyLevel)
{
    for (int level = 0; level <= 3; level++) {
        clearTrace();
        TrcFile dev;
        FILE *saved = ab_tf;
        ab_tf = dev.f;
        ct_level = level;
        abrfc_putenv("RFC_TRACE", "1");
        memdrv::Pair p = memdrv::pair();

        // Client to server: the logon message, written in pieces that
        // straddle the 64-byte buffers, read by the server.
        std::string m = LogonMessage();
        for (size_t at = 0; at < m.size(); at += 37)
            ASSERT_EQ(ab_rfcwrite(p.client, m.data() + at, (unsigned)std::min<size_t>(37, m.size() - at)), 0);
        ASSERT_EQ(ab_rfcflush(p.client), 0);
        std::string got(m.size(), 0);
        ASSERT_EQ(ab_rfcread(p.server, got.data(), (unsigned)got.size()), 0);
        ASSERT_EQ(got, m);

        // Server to client through the output queue: an answer with a ticket.
        std::string answer = Item(0x0500, "") + Item(0x0671, Canary) + Item(0x0126, std::string("\0\0\0\1", 4)) + Item(0xFFFF, "");
        ab_rfcqueue(p.server, 1);
        for (int i = 0; i < 4; i++)
            ab_rfcwrite(p.server, answer.data(), (unsigned)answer.size());
        ab_rfcqueue(p.server, 0);
        ab_rfcflush(p.server);
        std::string back(4 * answer.size(), 0);
        ASSERT_EQ(ab_rfcread(p.client, back.data(), (unsigned)back.size()), 0);

        // An R/2 partner's logon block, and a stream that cannot be followed.
        RFC_CONN_HANDLE r2 = memdrv::openClient();
        std::string block = R2Block() + Item(0x0102, "RFC_PING") + Item(0xFFFF, "");
        ab_rfcwrite(r2, block.data(), (unsigned)block.size());
        ab_rfcflush(r2);
        RFC_CONN_HANDLE lost = memdrv::openClient();
        std::string broken = Item(0x0102, "X").substr(0, 6) + "\x77\x77" + Canary + Item(0x0112, Canary);
        ab_rfcwrite(lost, broken.data(), (unsigned)broken.size());
        ab_rfcflush(lost);
        // The next message of that connection is followed again.
        ab_rfcwrite(lost, m.data(), (unsigned)m.size());
        ab_rfcflush(lost);

        ab_rfcfree(0);
        ct_level = 0;
        ab_tf = saved;
        std::string t = trace();
        std::string what = "level " + std::to_string(level);
        ExpectNoCanary(t, "dev_rfc " + what);
        ExpectNoCanary(dev.text(), "developer trace " + what);
        // Everything else is still shown.
        std::string bytes = DumpedBytes(t);
        EXPECT_NE(bytes.find("SX_OBJECT_RECEIVE"), std::string::npos) << what;
        EXPECT_NE(bytes.find("VISIBLE_VALUE"), std::string::npos) << what;
        EXPECT_NE(bytes.find("\xC3\xD6\xD5\xD5\xC3\xD7\xC9\xC3"), std::string::npos) << what;
        EXPECT_NE(bytes.find("800USER"), std::string::npos) << what;
        EXPECT_NE(bytes.find("RFC_PING"), std::string::npos) << what;
        EXPECT_NE(t.find(">>> SPOOLING TO OUTPUT QUEUE."), std::string::npos) << what;
        EXPECT_NE(t.find(">>> READ."), std::string::npos) << what;
        if (level >= 2) {
            EXPECT_NE(dev.text().find("RFC >>>> ["), std::string::npos) << what;
        }
    }
}

// A partner host that is a router route keeps its passwords out of the
// operation lines and the debug line.
TEST_F(RfcTrace, RoutePasswordsAreMaskedInLines)
{
    abrfc_putenv("RFC_TRACE", "1");
    RFCIO_OPTIONS o = memdrv::options();
    const char route[] = "/H/gate/P/" "QZX9KANARY7/H/router/W/QZX9KANARY7/H/app";
    memcpy(o.host, route, strlen(route));
    RFC_CONN_HANDLE h = memdrv::openClient(nullptr, &o);
    ASSERT_NE(h, 0u);
    ab_rfcwrite(h, "x", 1);
    ab_rfcflush(h);
    std::string line = ab_drfc((int)h - 1);
    std::string t = trace();
    EXPECT_NE(t.find(" /H/gate/P/*/H/router/W/*/H/app >>> WRITE."), std::string::npos) << t;
    ExpectNoCanary(t, "route");
    EXPECT_EQ(line.find("KANARY"), std::string::npos) << line;

    struct Case {
        const char *in;
        size_t size;
        const char *out;
    } cases[] = {{"plainhost", 64, "plainhost"},  {"/H/a/p/secret", 64, "/H/a/p/*"},
                 {"/H/a/P/", 64, "/H/a/P/*"},     {"/H/a/P/secret/S/3299", 64, "/H/a/P/*/S/3299"},
                 {"/H/a/P/secret", 7, "/H/a/P"},  {"", 4, ""},
                 // a host field may carry the route's password behind the host
                 {"apphost /P/secret", 64, "apphost /P/*"}};
    for (const Case &c : cases) {
        char out[64];
        rfc_maskroute(c.in, out, c.size);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

// In a text of words (a command line, a connect string) a route stands in a
// word holding its "/H/" part, or in one that begins with a password part;
// there the passwords go, each up to the next '/' or the word's end. In
// other words only the upper-case parts go (a connect string takes its first
// "/P/" for a route password wherever it stands). File paths below
// directories named p or w stay as they are, also beside a route in the
// same text.
TEST(RfcMaskText, RoutePasswordsGoAndPathsStay)
{
    struct Case {
        const char *in;
        size_t size;
        const char *out;
    } cases[] = {
        {"/tmp/x/p/tests/peers/fakegui.py", 128, "/tmp/x/p/tests/peers/fakegui.py"},
        {"/home/u/p/tarvex/w/gui exit 1", 128, "/home/u/p/tarvex/w/gui exit 1"},
        {"/H/gw/P/secret/H/host/S/3200", 128, "/H/gw/P/*/H/host/S/3200"},
        {"/H/gw/W/secret/H/host/p/other", 128, "/H/gw/W/*/H/host/p/*"},
        {"/tmp/x/p/gui /H/gw/P/secret/H/host/S/3200 /tmp/x/w/file name=T01", 128,
         "/tmp/x/p/gui /H/gw/P/*/H/host/S/3200 /tmp/x/w/file name=T01"},
        {"/H/a/P/secret rest/p/x", 128, "/H/a/P/* rest/p/x"},
        // words end at a space only, as a command line's arguments: a tab or
        // a line feed is part of the password the route reader takes
        {"/H/a/P/secret\tnext/w/x\n/H/b/W/two", 128, "/H/a/P/*/H/b/W/*"},
        {"/H/a/P/secret\r\nnext /tmp/p/x\t/w/y", 128, "/H/a/P/* /tmp/p/x\t/w/y"},
        {"conn=/H/a/P/pw/H/b", 128, "conn=/H/a/P/*/H/b"},
        // a password part by itself
        {"/P/secret", 128, "/P/*"},
        {"/w/secret /tmp/p/x", 128, "/w/* /tmp/p/x"},
        // upper-case parts in any word, lower-case ones only in a route;
        // a password runs up to the next route marker or the word's end
        {"apphost/S/3200/P/secret -opt=/W/two/x /tmp/p/w/y", 128,
         "apphost/S/3200/P/* -opt=/W/* /tmp/p/w/y"},
        {"-o=/P/se/cret/S/3299 /tmp/p/x/P", 128, "-o=/P/*/S/3299 /tmp/p/x/P"},
        // cut to the size
        {"/tmp/p/abc /H/a/P/secret", 16, "/tmp/p/abc /H/a"},
        {"/H/a/P/secret", 7, "/H/a/P"},
        {"/H/a/P/secret", 8, "/H/a/P/"},
        {"", 4, ""},
    };
    for (const auto &c : cases) {
        char out[128];
        memset(out, '#', sizeof out);
        rfc_masktext(c.in, out, c.size);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(std::string(out + c.size, sizeof out - c.size), std::string(sizeof out - c.size, '#')) << c.in;
    }
    char out[4] = "xyz";
    rfc_masktext("/H/a/P/b", out, 0);
    EXPECT_STREQ(out, "xyz");
    rfc_masktext(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
}

// The hops the route reader takes from a route string: host, service and
// password of each.
struct ReadHop {
    std::string host, serv, pass;
};

static bool ReadRoute(const std::string &text, std::vector<ReadHop> *hops)
{
    static NI_IROUTE route;
    hops->clear();
    if (NiIHostToRoute(text.c_str(), "3300", NI_MESG_IO, &route) != 0)
        return false;
    unsigned char next[4] = {0, 0, 0, 0};
    for (int i = 0; i < route.hops; i++) {
        char host[NI_ROUTE_HOST_LN], serv[NI_ROUTE_SERV_LN], pass[NI_ROUTE_PASS_LN];
        if (NiIRouteGetNxt(&route, next, host, serv, pass, nullptr, nullptr, nullptr) != 0)
            return false;
        hops->push_back({host, serv, pass});
    }
    return true;
}

// What the route reader takes from the masked route: the same hops, and no
// password but "*" (or none where the route had none).
static void ExpectReaderSeesNoPassword(const std::string &route, const std::vector<ReadHop> &hops,
                                       const std::string &mask, bool sameHosts)
{
    std::vector<ReadHop> masked;
    ASSERT_TRUE(ReadRoute(mask, &masked)) << route << " -> " << mask;
    ASSERT_EQ(masked.size(), hops.size()) << route << " -> " << mask;
    for (size_t i = 0; i < hops.size(); i++) {
        if (sameHosts) {
            EXPECT_EQ(masked[i].host, hops[i].host) << route << " -> " << mask;
            EXPECT_EQ(masked[i].serv, hops[i].serv) << route << " -> " << mask;
        }
        if (hops[i].pass.empty()) {
            EXPECT_TRUE(masked[i].pass.empty() || masked[i].pass == "*") << route << " -> " << mask;
        } else {
            EXPECT_EQ(masked[i].pass, "*") << route << " -> " << mask;
        }
    }
}

// A route password is everything the route reader takes for it: up to its
// next marker ("/H/", "/S/", "/P/", "/W/", upper case only) or the end,
// '/' and lower-case markers included. The reader itself is the oracle:
// none of the passwords it takes from a route shows in the mask of the
// route as a host field, nor in the mask of a text holding the route as a
// word, and reading the mask gives the same hosts and services with every
// password shown as "*".
TEST(RfcMaskRoute, NoPasswordTheRouteReaderTakesIsShown)
{
    const struct {
        const char *route;
        const char *mask;
    } cases[] = {
        {"/H/gw/P/se/cret/H/host", "/H/gw/P/*/H/host"},
        {"/H/gw/S/3299/P/ab/cd", "/H/gw/S/3299/P/*"},
        {"/H/gw/S/3299/P/ab/cd/H/app/S/3200", "/H/gw/S/3299/P/*/H/app/S/3200"},
        {"/H/gw/P/pa//ss/H/host", "/H/gw/P/*/H/host"},
        {"/H/gw/P//Nx4/H/host", "/H/gw/P/*/H/host"},
        {"/H/gw/P/Mz3//H/host", "/H/gw/P/*/H/host"},
        {"/H/gw/H/app/P/Zq9/", "/H/gw/H/app/P/*"},
        {"/H/gw/W/Wq1/Xz2/H/host/S/sapdp00", "/H/gw/W/*/H/host/S/sapdp00"},
        {"/H/gw/S/3298/W/Wq1//Xz2/H/host", "/H/gw/S/3298/W/*/H/host"},
        {"/H/gw/P/Pa1/W/Wb2/Wc3/H/host", "/H/gw/P/*/W/*/H/host"},
        {"/H/gw/W/Wb2/Wc3/P/Pa1/x/H/host", "/H/gw/W/*/P/*/H/host"},
        // lower-case markers are part of the password to the reader
        {"/H/gw/P/Kp1/h/Lq2/H/host", "/H/gw/P/*/H/host"},
        {"/H/gw/P/Kp1/s/Lq2/S/3299/H/host", "/H/gw/P/*/S/3299/H/host"},
        {"/H/gw/P/Kp1/p/Lq2/w/Mr3/H/host", "/H/gw/P/*/H/host"},
        {"/H/gw/W/Kp1/h/Lq2/H/host", "/H/gw/W/*/H/host"},
        // a lower-case part whose last '/' begins a marker holds no password
        {"/H/gw/p/P/Pq1/x/H/host", "/H/gw/p/P/*/H/host"},
        // several hops
        {"/H/r1/S/3298/P/Ra1/b2/H/r2/W/Wc3/d4/H/r3/H/app/S/sapgw00/P/Ha7/i8",
         "/H/r1/S/3298/P/*/H/r2/W/*/H/r3/H/app/S/sapgw00/P/*"},
        {"/H/r1/P/x/H/r2/P/y/z/H/r3/P//H/app", "/H/r1/P/*/H/r2/P/*/H/r3/P/*/H/app"},
        // the last hop's password for a next hop that never comes
        {"/H/gw/W/Yy8/Tt7", "/H/gw/W/*"},
    };
    for (const auto &c : cases) {
        std::vector<ReadHop> hops;
        ASSERT_TRUE(ReadRoute(c.route, &hops)) << c.route;
        char out[256];
        rfc_maskroute(c.route, out, sizeof out);
        const std::string route = out;
        EXPECT_EQ(route, c.mask) << c.route;
        std::string text = std::string("sapgui ") + c.route + " -x /tmp/p/y";
        rfc_masktext(text.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), std::string("sapgui ") + c.mask + " -x /tmp/p/y") << c.route;
        rfc_masktext(c.route, out, sizeof out);
        const std::string word = out;
        for (const std::string *mask : {&route, &word}) {
            for (const ReadHop &h : hops) {
                if (!h.pass.empty()) {
                    EXPECT_EQ(mask->find(h.pass), std::string::npos) << c.route << " -> " << *mask;
                }
                EXPECT_NE(mask->find("/H/" + h.host), std::string::npos) << c.route << " -> " << *mask;
            }
            ExpectReaderSeesNoPassword(c.route, hops, *mask, true);
        }
    }
}

// One argument, whatever blanks it holds: the route reader takes every
// blank up to its next marker into the password, and none of what it
// takes shows in the mask of the word; reading the mask gives the same
// hops with "*" for each password. A word that holds no route shows its
// lower-case parts and its blanks as they are.
TEST(RfcMaskWord, BlanksInAPasswordGoWithIt)
{
    const struct {
        const char *word;
        const char *mask;
    } cases[] = {
        {"/H/gw/P/Zq1x\tZq2x/H/app", "/H/gw/P/*/H/app"},
        {"/H/gw/P/Zq1x Zq2x/H/app", "/H/gw/P/*/H/app"},
        {"/H/gw/P/Zq1x\r\nZq2x/S/3299/H/app", "/H/gw/P/*/S/3299/H/app"},
        {"/H/gw/W/ \tZq2x/H/app", "/H/gw/W/*/H/app"},
        {"/H/gw/S/3299/P/Zq1x\n", "/H/gw/S/3299/P/*"},
        {"/H/r1/P/Zq1x Zq2x/H/r2/P/\rZq2x/H/app", "/H/r1/P/*/H/r2/P/*/H/app"},
    };
    for (const auto &c : cases) {
        std::vector<ReadHop> hops;
        ASSERT_TRUE(ReadRoute(c.word, &hops)) << c.word;
        char out[256];
        rfc_maskword(c.word, out, sizeof out);
        const std::string mask = out;
        EXPECT_EQ(mask, c.mask) << c.word;
        for (const char *canary : {"Zq1x", "Zq2x"})
            EXPECT_EQ(mask.find(canary), std::string::npos) << c.word << " -> " << mask;
        ExpectReaderSeesNoPassword(c.word, hops, mask, true);
        // As a word behind others of a command line.
        rfc_maskword((std::string("-h") + c.word).c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), std::string("-h") + c.mask) << c.word;
    }
    const struct {
        const char *word;
        const char *mask;
    } plain[] = {
        {"/tmp/p/w/my file\tx", "/tmp/p/w/my file\tx"},
        {"/H/gw/p/Zq1x\tZq2x/H/app", "/H/gw/p/*/H/app"},
        {"-o=/P/Zq1x Zq2x", "-o=/P/*"},
        {"/w/Zq1x\tZq2x /tmp/p/x", "/w/*"},
        {"", ""},
    };
    for (const auto &c : plain) {
        char out[64];
        rfc_maskword(c.word, out, sizeof out);
        EXPECT_STREQ(out, c.mask) << c.word;
    }
    char out[8];
    rfc_maskword("/H/a/P/Zq1x Zq2x", out, sizeof out);
    EXPECT_STREQ(out, "/H/a/P/");
    rfc_maskword(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
}

// The same for routes made at random of markers of either case, slashes
// and letters: whatever the reader takes, its passwords never show.
TEST(RfcMaskRoute, RandomRoutesAgainstTheReader)
{
    static const char *const pieces[] = {"/H/", "/S/", "/P/", "/W/", "/h/", "/s/", "/p/", "/w/",
                                         "/",   "//",  "a",   "b",   "P",   "W",   "H",   "1"};
    std::mt19937 rng(3299);
    int read = 0;
    for (int i = 0; i < 20000; i++) {
        std::string route = "/H/";
        int n = 1 + (int)(rng() % 12);
        for (int j = 0; j < n; j++)
            route += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        std::vector<ReadHop> hops;
        if (!ReadRoute(route, &hops))
            continue;
        read++;
        char out[256];
        rfc_maskroute(route.c_str(), out, sizeof out);
        const std::string mask = out;
        rfc_masktext(("x " + route + " y").c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), "x " + mask + " y") << route;
        // A lower-case part in a host name is masked as well, so only the
        // passwords are compared.
        ExpectReaderSeesNoPassword(route, hops, mask, false);
        if (HasFailure())
            break;
    }
    EXPECT_GT(read, 1000);
}

// A text or field whose last word is a lone '/' or the start of a marker,
// in a block of exactly its size: nothing is read beyond its terminator.
TEST(RfcMaskText, NothingIsReadBeyondTheText)
{
    const struct {
        const char *in;
        const char *text;   // rfc_masktext
        const char *route;  // rfc_maskroute
    } cases[] = {
        {"/", "/", "/"},
        {"x /", "x /", "x /"},
        {"x\t/", "x\t/", "x\t/"},
        {"/P", "/P", "/P"},
        {"x /P", "x /P", "x /P"},
        {"/H", "/H", "/H"},
        {"x /H", "x /H", "x /H"},
        {"/H/a /P/", "/H/a /P/*", "/H/a /P/*"},
        {"/H/a/P/b /", "/H/a/P/* /", "/H/a/P/*"},
    };
    for (const auto &c : cases) {
        size_t n = strlen(c.in) + 1;
        std::unique_ptr<char[]> in(new char[n]);
        memcpy(in.get(), c.in, n);
        char out[64];
        rfc_masktext(in.get(), out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.in;
        rfc_maskroute(in.get(), out, sizeof out);
        EXPECT_STREQ(out, c.route) << c.in;
    }
}

// Tracing switched on within a message: the rest of that message is masked
// whole, the next one is followed from its start again.
TEST_F(RfcTrace, TracingStartedWithinAMessage)
{
    memdrv::Pair p = memdrv::pair();
    std::string m = LogonMessage();
    size_t half = 150;  // inside the logon items
    ab_rfcwrite(p.client, m.data(), (unsigned)half);
    ab_RfcSetTrace(p.client, 1);
    ab_rfcwrite(p.client, m.data() + half, (unsigned)(m.size() - half));
    ab_rfcflush(p.client);
    std::string first = DumpedBytes(trace());
    ASSERT_FALSE(first.empty());
    first.erase(std::remove(first.begin(), first.end(), '\0'), first.end());  // the filled-up last lines
    EXPECT_EQ(first, std::string(first.size(), '*'));
    ExpectNoCanary(trace(), "started late");

    clearTrace();
    ab_rfcwrite(p.client, m.data(), (unsigned)m.size());
    ab_rfcflush(p.client);
    std::string second = DumpedBytes(trace());
    EXPECT_NE(second.find("SX_OBJECT_RECEIVE"), std::string::npos);
    ExpectNoCanary(trace(), "next message");
}

// How a stream is cut into buffers changes nothing in what is masked.
TEST(RfcMask, IndependentOfHowTheStreamIsCut)
{
    // Long forms (one of length 0, an empty item with its trailer, as the
    // reader takes it) and an up marker between the messages.
    std::string node = std::string("\x03\x01\xFF\xFF\0\0\0\0\x03\x01", 10);
    std::string up = std::string("\x00\x01\x03\x01\0\0\0\0", 8);
    std::string m = LogonMessage() + R2Block() + Item(0x0102, "Z") + node + Item(0x0301, std::string(70000, 'L')) +
                    up + Item(0x0670, std::string(66000, 't') + Canary) + LogonMessage();
    RFC_MASKSCAN s;
    rfcmask_reset(&s);
    std::string whole(m.size(), 0);
    rfcmask_run(&s, (const unsigned char *)m.data(), m.size(), (unsigned char *)whole.data());
    EXPECT_EQ(whole.find(Canary.substr(0, 6)), std::string::npos);
    EXPECT_NE(whole.find("SX_OBJECT_RECEIVE"), std::string::npos);
    EXPECT_NE(whole.find(std::string(70000, 'L')), std::string::npos);
    EXPECT_EQ(whole.rfind("SX_OBJECT_RECEIVE"), m.rfind("SX_OBJECT_RECEIVE"));  // the stream was followed to the end
    std::mt19937 rng(17);
    for (int round = 0; round < 50; round++) {
        rfcmask_reset(&s);
        std::string pieces(m.size(), 0);
        size_t at = 0;
        while (at < m.size()) {
            size_t n = std::min<size_t>(m.size() - at, 1 + rng() % 90);
            rfcmask_run(&s, (const unsigned char *)m.data() + at, n, (unsigned char *)pieces.data() + at);
            at += n;
        }
        ASSERT_EQ(pieces, whole) << round;
    }
    // Following without an output leaves the same state.
    RFC_MASKSCAN a, b;
    rfcmask_reset(&a);
    rfcmask_reset(&b);
    std::string out(m.size(), 0);
    rfcmask_run(&a, (const unsigned char *)m.data(), m.size() / 3, nullptr);
    rfcmask_run(&b, (const unsigned char *)m.data(), m.size() / 3, (unsigned char *)out.data());
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

// An item may use the long form for any length. A secret in a short item written in the long form is
// masked like any other, and the stream is followed past it.
TEST(RfcMask, ShortItemsInTheLongForm)
{
    struct Case {
        unsigned id;
        size_t length;
    } cases[] = {{0x0112, 1}, {0x0112, 8}, {0x0117, 11}, {0x0670, 300}, {0x0204, 65534}};
    for (const Case &c : cases) {
        std::string secret = Canary + std::string(c.length > Canary.size() ? c.length - Canary.size() : 0, 'k');
        secret.resize(c.length);
        std::string item;
        item += (char)(c.id >> 8);
        item += (char)c.id;
        item += "\xFF\xFF";
        for (int sh = 24; sh >= 0; sh -= 8)
            item += (char)(c.length >> sh);
        item += secret;
        item += (char)(c.id >> 8);
        item += (char)c.id;
        std::string m = Item(0x0102, "SX_OBJECT_RECEIVE") + item + Item(0x0102, "AFTER_THE_SECRET");
        char what[48];
        snprintf(what, sizeof what, "item %04X of %zu bytes", c.id, c.length);
        // The item codec reads the long form as an ordinary item, as the
        // engine's reader does.
        std::vector<rfcpy::Item> items = rfcpy::items(m);
        ASSERT_EQ(items.size(), 3u) << what;
        EXPECT_TRUE(items[1].longform) << what;
        EXPECT_EQ(items[1].data, secret) << what;

        RFC_MASKSCAN s;
        rfcmask_reset(&s);
        std::string out(m.size(), 0);
        rfcmask_run(&s, (const unsigned char *)m.data(), m.size(), (unsigned char *)out.data());
        EXPECT_EQ(out.substr(m.find(secret), secret.size()), std::string(secret.size(), '*')) << what;
        EXPECT_EQ(out.find(Canary.substr(0, std::min<size_t>(c.length, 6))), std::string::npos) << what;
        EXPECT_NE(out.find("AFTER_THE_SECRET"), std::string::npos) << what << ": the stream was followed past it";
    }
}

// The reader takes a long-form header of length 0 as an empty item followed
// by its trailer, like any other item. A masker that took it for a node
// marker (eight bytes, no trailer) would read the trailer and the next
// header as one header and show the next item, a password, as data.
TEST_F(RfcTrace, LongFormOfLengthZeroIsAnEmptyItem)
{
    abrfc_putenv("RFC_TRACE", "1");
    std::string empty("\x00\x0B\xFF\xFF\0\0\0\0\x00\x0B", 10);
    std::string m = Item(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8)) + empty +
                    Item(0x0112, Canary) + Item(0x0117, Seeded(Canary)) + Item(0x0102, "SX_OBJECT_RECEIVE") +
                    Item(0xFFFF, "");
    std::vector<rfcpy::Item> items = rfcpy::items(m);
    ASSERT_EQ(items.size(), 6u) << "the codec reads the empty long form with its trailer";
    EXPECT_TRUE(items[1].longform);
    EXPECT_EQ(items[1].data, "");
    EXPECT_EQ(items[2].id, 0x0112u);

    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(ab_rfcwrite(p.client, m.data(), (unsigned)m.size()), 0);
    ASSERT_EQ(ab_rfcflush(p.client), 0);
    char name[31] = {};
    ASSERT_EQ(ab_rfcxfname(p.server, name, 30), 0) << "the reader takes the stream whole";
    EXPECT_EQ(std::string(name, 17), "SX_OBJECT_RECEIVE");

    std::string t = trace();
    ExpectNoCanary(t, "dev_rfc");
    std::string bytes = DumpedBytes(t);
    EXPECT_NE(bytes.find("SX_OBJECT_RECEIVE"), std::string::npos) << "the stream is followed past the secrets";

    // A node marker as such (no trailer) is not followed; nothing after it is
    // shown.
    RFC_MASKSCAN s;
    rfcmask_reset(&s);
    std::string node = std::string("\x03\x01\xFF\xFF\0\0\0\0", 8) + Item(0x0203, "VALUE" + Canary);
    std::string out(node.size(), 0);
    rfcmask_run(&s, (const unsigned char *)node.data(), node.size(), (unsigned char *)out.data());
    EXPECT_EQ(out.find(Canary.substr(0, 6)), std::string::npos);
}
