// The gateway monitor client against the fake gateway's monitor half on
// 127.0.0.1: every operation's command block byte for byte (written out by
// hand from the block layout), scripted table answers cut to the caller's
// buffer and counted in whole entries, empty answers and the monitor-off
// probe, a gateway that drops the connection after the request, late
// answers, parameter changes in CONT blocks, registration counts and
// cancels, and the target from the profile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakegwpeer.h"
#include "gwmon.h"
#include "src/krn/cpic/cpictest.h"

namespace {

// These environment variables feed the client's profile lookup. They are removed before and after
// each test, so a value from the shell or from an earlier test cannot supply a target or a
// time-out. The variable gw_timeout is the one the trace reports as gw/timeout.
const char *const kProfileVars[] = {"SAPLOCALHOSTFULL", "SAPSYSTEM", "gw_timeout"};

// The client keeps its target, time-out and socket in the global gw_mon_state, so the fixture has
// to bring that state back to "no target, no connection" around each test. The helpers below read
// the fake gateway's transcript, whose lines start with the connection number.
class GwMon : public CpicTest {
protected:
    void SetUp() override
    {
        CpicTest::SetUp();
        ASSERT_EQ(NiInit(), 0);
        for (const char *v : kProfileVars)
            unsetenv(v);
        Reset();
    }
    // Undoes SetUp in reverse: the client's connection is closed and the variables are removed
    // while the base fixture is still up.
    void TearDown() override
    {
        Reset();
        for (const char *v : kProfileVars)
            unsetenv(v);
        CpicTest::TearDown();
    }
    // Disconnects before overwriting the state, because the handle of an open socket would
    // otherwise be lost. Value initialisation alone does not promise an invalid handle, so
    // GwySocket is set explicitly. The target is gone as well, so a test has to call Target again
    // afterwards.
    static void Reset()
    {
        GwMonDisconnect();
        gw_mon_state = GW_MON_STATE{};
        gw_mon_state.GwySocket = NI_INVALID_HDL;
    }
    // Setting the target also fixes the time-out from gw_timeout at that moment. A test that wants
    // its own time-out must set the variable before this call.
    static void Target(const FakeGateway &gw) { GwMonSetGwhost("127.0.0.1", gw.service().c_str()); }
    // The command lines of the transcript ("<conn> mon ..."), in order.
    static std::vector<std::string> Commands(const FakeGateway &gw)
    {
        std::vector<std::string> out;
        // The fake gateway also writes " mon " lines about what it did with a command. "1 mon
        // READ_CONN_TBL ..." is kept as a command, while "1 mon drop READ_CONN_TBL" is left out,
        // so the size of the result is the number of requests received.
        for (auto &l : gw.lines())
            if (l.find(" mon ") != std::string::npos && l.find(" mon answer ") == std::string::npos &&
                l.find(" mon drop ") == std::string::npos && l.find(" mon hold ") == std::string::npos &&
                l.find(" mon late ") == std::string::npos)
                out.push_back(l);
        return out;
    }
    // Waits (bounded) until at least n command lines are there.
    static std::vector<std::string> WaitCommands(const FakeGateway &gw, size_t n)
    {
        std::vector<std::string> c;
        // At most 500 pauses of 10 ms, about five seconds. A command without an answer returns
        // before the fake gateway has necessarily logged it, hence the polling. On time-out the
        // shorter list is returned, so callers have to check its size before indexing.
        for (int i = 0; i < 500 && (c = Commands(gw)).size() < n; i++)
            usleep(10000);
        return c;
    }
    static std::string Block(const std::string &line)
    {
        // The marker " block=" is 7 characters long, and everything after it is the hex text. A
        // line without the marker gives an empty string, which matches no expected block.
        size_t p = line.find(" block=");
        return p == std::string::npos ? "" : line.substr(p + 7);
    }
    // Checks the bytes of a "fill" answer: byte i holds i % 251, so byte 250 is 250 and byte 251
    // is 0 again. Data that is shifted, or that comes from the middle of another answer, shows up
    // as a mismatch.
    static bool Pattern(const unsigned char *b, int n)
    {
        for (int i = 0; i < n; i++)
            if (b[i] != i % 251)
                return false;
        return true;
    }
};

}  // namespace

TEST(GwMonNames, CommandsAndDumpActions)
{
    // The index is the command code, so the order matters and the gaps must stay. Codes 0 and 21
    // to 24 have no name; for them the test expects the number itself as text.
    const char *names[42] = {nullptr,
                             "NOOP",
                             "DELETE_CONN",
                             "CANCEL_CONN",
                             "RST_SINGLE_ERR_CNT",
                             "RST_ALL_ERR_CNT",
                             "INCREASE_TRACE",
                             "DECREASE_TRACE",
                             "READ_SEC_INFO",
                             "REFRESH_SEC_INFO",
                             "READ_GWSYS_TBL",
                             "READ_CONN_TBL",
                             "READ_PROC_TBL",
                             "READ_CONN_ATTR",
                             "READ_MEMORY",
                             "READ_REQ_BLK",
                             "ACT_STATISTIC",
                             "DEACT_STATISTIC",
                             "READ_STATISTIC",
                             "RESET_STATISTIC",
                             "READ_PARAMETER",
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             "DUMP_NIBUFFER",
                             "RESET_NIBUFFER",
                             "ACT_EXTPGM_TRACE",
                             "DEACT_EXTPGM_TRACE",
                             "ACT_CONN_TRACE",
                             "DEACT_CONN_TRACE",
                             "RESET_TRACE",
                             "SUICIDE",
                             "READ_SEC_INFO2",
                             "CANCEL_REG_TP",
                             "DUMP",
                             "READ_GWSYS_TBL2",
                             "CHANGE_PARAMETER",
                             "GET_CONN_PARTNER",
                             "DELETE_CLIENT",
                             "DELETE_REMGW",
                             "DISCONNECT"};
    char buffer[CPIC_NAME_LN];
    for (int c = 0; c < 42; c++) {
        std::string want = names[c] != nullptr ? names[c] : std::to_string(c);
        // The text must be both returned and left in the caller's buffer, so both are compared.
        EXPECT_EQ(GwGetCmdStr(c, buffer), want) << c;
        EXPECT_STREQ(buffer, want.c_str()) << c;
    }
    // One past the last code and a negative code fall back to the decimal number instead of
    // reading outside the name table.
    EXPECT_STREQ(GwGetCmdStr(42, buffer), "42");
    EXPECT_STREQ(GwGetCmdStr(-1, buffer), "-1");
    // Indexed by the dump action. Actions 1 to 6 have names; 0 and 7 lie just outside them and
    // come back as digits.
    const char *dumps[] = {"0", "DUMP_WPTBL", "DUMP_GWTBL", "DUMP_CONNTBL", "DUMP_SYSTBL", "DUMP_RELINFO",
                           "DUMP_REGLOADTBL", "7"};
    for (int a = 0; a < 8; a++)
        EXPECT_STREQ(GwMonDumpText(a, buffer), dumps[a]) << a;
    EXPECT_STREQ(GwMonGetChangeParamError(107), "107");
    EXPECT_STREQ(GwMonGetChangeParamError(-6), "-6");
}

// Every operation and the 11 bytes it sends, as a gateway reads them; the
// first request of the connection also whole (64 bytes).
TEST_F(GwMon, OperationsAndTheirCommandBlocks)
{
    FakeGateway gw;
    Target(gw);
    static unsigned char buf[GW_MON_CONN_PARTNER_LN * 4];
    int count = 0, length = 0;
    const unsigned char conv[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    // One row per operation. The expected block is 22 hex digits: one byte of command code, two
    // bytes of number with the high byte first, then eight bytes that depend on the command.
    // CancelConnection(300) gives 03, then 012c, then zeros. Operations that take no number send
    // ffff there.
    struct Case {
        const char *what;
        std::function<int()> call;
        // DumpInfo uses the trailing bytes: 23 is the command, 0001 the index, 0003 the action, 02
        // the destination, and the rest is zero. ConnPartner puts the eight conversation id
        // characters there, so "12345678" appears as 3132333435363738. ResetErrorCount changes the
        // command itself: 04 for a given connection, 05 for -1.
        const char *block;
    } cases[] = {
        {"DeleteConnection(7)", [] { return GwMonDeleteConnection(7); }, "0200070000000000000000"},
        {"CancelConnection(300)", [] { return GwMonCancelConnection(300); }, "03012c0000000000000000"},
        {"ResetErrorCount(5)", [] { return GwMonResetErrorCount(5); }, "0400050000000000000000"},
        {"ResetErrorCount(-1)", [] { return GwMonResetErrorCount(-1); }, "05ffff0000000000000000"},
        {"IncreaseTrace", [] { return GwMonIncreaseTrace(); }, "06ffff0000000000000000"},
        {"DecreaseTrace", [] { return GwMonDecreaseTrace(); }, "07ffff0000000000000000"},
        {"DispSecInfo", [&] { return GwMonDispSecInfo(buf, 2, &count); }, "08ffff0000000000000000"},
        {"RefreshSecurity", [] { return GwMonRefreshSecurity(); }, "09ffff0000000000000000"},
        {"DispGwSysTbl(2)", [&] { return GwMonDispGwSysTbl(buf, 2, &count, 2); }, "0a00020000000000000000"},
        {"DispConnTbl", [&] { return GwMonDispConnTbl(buf, 2, &count); }, "0bffff0000000000000000"},
        {"DispProcTbl", [&] { return GwMonDispProcTbl(buf, 2, &count); }, "0cffff0000000000000000"},
        {"ConnAttributes(42)", [&] { return GwMonConnAttributes(buf, 42); }, "0d002a0000000000000000"},
        {"MemoryUsage", [&] { return GwMonMemoryUsage(buf, 2, &count); }, "0effff0000000000000000"},
        {"RequestBlock(9)", [&] { return GwMonRequestBlock(buf, 2, &count, 9); }, "0f00090000000000000000"},
        {"ActivateStatistic", [] { return GwMonActivateStatistic(); }, "10ffff0000000000000000"},
        {"DeactivateStatistic", [] { return GwMonDeactivateStatistic(); }, "11ffff0000000000000000"},
        {"DispStatistic", [&] { return GwMonDispStatistic(buf); }, "12ffff0000000000000000"},
        {"IDispStatistic", [&] { return GwMonIDispStatistic(buf, &length); }, "12ffff0000000000000000"},
        {"ResetStatistic", [] { return GwMonResetStatistic(); }, "13ffff0000000000000000"},
        {"DispParameter", [&] { return GwMonDispParameter(buf, 2, &count); }, "14ffff0000000000000000"},
        {"DumpNiBuffer", [] { return GwMonDumpNiBuffer(); }, "19ffff0000000000000000"},
        {"ResetNiBuffer", [] { return GwMonResetNiBuffer(); }, "1affff0000000000000000"},
        {"ActivateExtPgmTrace", [] { return GwMonActivateExtPgmTrace(); }, "1bffff0000000000000000"},
        {"DeactivateExtPgmTrace", [] { return GwMonDeactivateExtPgmTrace(); }, "1cffff0000000000000000"},
        {"ActivateConnTrace(3)", [] { return GwMonActivateConnTrace(3); }, "1d00030000000000000000"},
        {"DeactivateConnTrace(4)", [] { return GwMonDeactivateConnTrace(4); }, "1e00040000000000000000"},
        {"ResetTrace", [] { return GwMonResetTrace(); }, "1fffff0000000000000000"},
        {"Suicide", [] { return GwMonSuicide(); }, "20ffff0000000000000000"},
        {"DumpInfo(1, CONNTBL, 2)", [&] { return GwMonDumpInfo(buf, 100, 1, DUMP_CONNTBL, 2); },
         "2300010003020000000000"},
        {"DumpInfo(65535, 0x1234, 255)", [&] { return GwMonDumpInfo(buf, 100, 65535, 0x1234, 255); },
         "23ffff1234ff0000000000"},
        {"DispGwSysTbl2(513)", [&] { return GwMonDispGwSysTbl2(buf, 2, &count, 513); }, "2402010000000000000000"},
        {"ConnPartner", [&] { return GwMonConnPartner(buf, conv); }, "26ffff3132333435363738"},
        {"DeleteClient(17)", [] { return GwMonDeleteClient(17); }, "2700110000000000000000"},
        {"DeleteRemGw(258)", [] { return GwMonDeleteRemGw(258); }, "2801020000000000000000"},
    };
    for (const Case &c : cases) {
        // An operation can add more than one line, because an empty table answer is followed by a
        // READ_STATISTIC probe. Remembering the old size lets after[before] pick the operation's
        // own command and not the probe.
        size_t before = Commands(gw).size();
        EXPECT_EQ(c.call(), 0) << c.what;
        std::vector<std::string> after = WaitCommands(gw, before + 1);
        // Must be an ASSERT: without a new line, the next statement would index past the end of
        // the vector.
        ASSERT_GT(after.size(), before) << c.what;
        EXPECT_EQ(Block(after[before]), c.block) << c.what;
    }
    // The 64 bytes are two leading bytes 0209, the 11-byte command block (020007 and 16 zero
    // digits) and 51 zero bytes (102 digits).
    EXPECT_EQ(gw.waitFor("1 request "), "1 request 0209" "020007" + std::string(16, '0') + std::string(102, '0'));
    EXPECT_EQ(gw.firstBad(), "");
    EXPECT_TRUE(gw.linesWith("2 ").empty()) << "all commands share one connection";
    EXPECT_NE(traced().find("GwMonRequest: command=DELETE_CLIENT\n"), std::string::npos);
    EXPECT_NE(traced().find("GwMonDumpInfo: action=DUMP_CONNTBL, index=1, dest=2\n"), std::string::npos);
    EXPECT_NE(traced().find("GwMonConnPartner: convid 12345678\n"), std::string::npos);

    // What its field cannot carry never reaches the gateway.
    size_t before = Commands(gw).size();
    // These arguments are just outside what is accepted: 65536 needs a 17th bit, 0x10000 does not
    // fit the two-byte action and 256 does not fit the one-byte destination. The largest fitting
    // index and destination, 65535 and 255, were sent in the table above.
    EXPECT_EQ(GwMonDeleteConnection(65536), NIEINVAL);
    EXPECT_EQ(GwMonActivateConnTrace(-2), NIEINVAL);
    EXPECT_EQ(GwMonDispConnTbl(buf, -1, &count), NIEINVAL);
    EXPECT_EQ(GwMonDumpInfo(buf, 100, 1, 0x10000, 0), NIEINVAL);
    EXPECT_EQ(GwMonDumpInfo(buf, 100, 1, 1, 256), NIEINVAL);
    EXPECT_EQ(GwMonConnAttributes(nullptr, 1), NIEINVAL);
    // A valid command marks the end of the refused ones. If exactly one new line follows and it is
    // this command, none of the calls before it sent anything.
    EXPECT_EQ(GwMonIncreaseTrace(), 0);
    std::vector<std::string> after = WaitCommands(gw, before + 1);
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(Block(after.back()), "06ffff0000000000000000");
}

// Scripted table answers: what fits the caller's buffer, counted in whole
// entries; the rest of a longer answer never becomes the next answer.
TEST_F(GwMon, TableAnswersStayInTheBufferAndCountWholeEntries)
{
    std::string proc(96, 'P');
    // Each switch pairs a decimal command code with its answer. "11=fill:250" answers
    // READ_CONN_TBL with 250 pattern bytes, and "hex:" gives the bytes literally. The lengths are
    // chosen against the entry sizes, so they are not interchangeable.
    FakeGateway gw({"--mon-answer", "11=fill:250", "--mon-answer", "12=hex:" + FakeGateway::Hex(proc.data(), 96),
                    "--mon-answer", "8=fill:3780", "--mon-answer", "20=fill:480", "--mon-answer", "13=fill:400",
                    "--mon-answer", "35=fill:100", "--mon-answer", "38=fill:405", "--mon-answer", "39=hex:aabbccfffe",
                    "--mon-answer", "40=hex:00000001"});
    Target(gw);
    // The buffer is larger than the longest scripted answer and filled with 0xEE. The byte just
    // behind the expected data must still be 0xEE; at each offset checked with a pattern answer
    // the fill continues with another value, as with 250 at b[250].
    std::vector<unsigned char> b(4000, 0xEE);
    int count = -1;

    // two whole connection entries and 10 bytes of a third
    ASSERT_EQ(GwMonDispConnTbl(b.data(), 3, &count), 0);
    // An entry is 120 bytes, so 250 / 120 gives 2 with 10 bytes over. The partial entry is still
    // copied, since the room is 360 bytes, but it is not counted.
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(Pattern(b.data(), 250));
    EXPECT_EQ(b[250], 0xEE);

    // 36 entries of 105 bytes into room for 35 of 108: 35, never 36
    std::fill(b.begin(), b.end(), 0xEE);
    ASSERT_EQ(GwMonDispSecInfo(b.data(), 35, &count), 0);
    // 36 * 105 and 35 * 108 are both 3780, so the answer fills the buffer exactly and nothing is
    // cut. The count therefore has to be limited by the caller's maximum and not just by the
    // length of the answer.
    EXPECT_EQ(count, 35);
    EXPECT_TRUE(Pattern(b.data(), 3780));
    EXPECT_EQ(b[3780], 0xEE);

    // six parameter entries into room for three: cut at the buffer
    std::fill(b.begin(), b.end(), 0xEE);
    ASSERT_EQ(GwMonDispParameter(b.data(), 3, &count), 0);
    // An entry is 80 bytes: 480 bytes are six entries, and the room for three is 240 bytes.
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(Pattern(b.data(), 240));
    EXPECT_EQ(b[240], 0xEE);
    EXPECT_NE(traced().find("GwMonRequest: answer longer than 240 bytes, cut\n"), std::string::npos);
    // ... and the next command reads its own answer, not the rest of that one
    std::fill(b.begin(), b.end(), 0xEE);
    ASSERT_EQ(GwMonDispProcTbl(b.data(), 2, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string((char *)b.data(), 96), proc);
    // The command arrives on connection 2. After a cut answer the client gives up the connection,
    // and the 240 unread bytes go with it.
    EXPECT_NE(gw.waitFor("2 mon READ_PROC_TBL"), "");

    // fixed-size answers
    std::fill(b.begin(), b.end(), 0xEE);
    ASSERT_EQ(GwMonConnAttributes(b.data(), 1), 0);
    EXPECT_TRUE(Pattern(b.data(), GW_MON_CONN_ATTR_LN));
    EXPECT_EQ(b[GW_MON_CONN_ATTR_LN], 0xEE);
    std::fill(b.begin(), b.end(), 0xEE);
    const unsigned char conv[8] = {'C', 'O', 'N', 'V', '0', '0', '0', '1'};
    ASSERT_EQ(GwMonConnPartner(b.data(), conv), 0);
    EXPECT_TRUE(Pattern(b.data(), GW_MON_CONN_PARTNER_LN));
    EXPECT_EQ(b[GW_MON_CONN_PARTNER_LN], 0xEE);
    std::fill(b.begin(), b.end(), 0xEE);
    int length = 0;
    // No switch scripts READ_STATISTIC here; the fake gateway answers it with a full pattern by
    // itself. That default is also what makes the probe after an empty table succeed in other
    // tests.
    ASSERT_EQ(GwMonIDispStatistic(b.data(), &length), 0);
    EXPECT_EQ(length, GW_MON_STATISTIC_LN);
    EXPECT_TRUE(Pattern(b.data(), GW_MON_STATISTIC_LN));
    EXPECT_EQ(b[GW_MON_STATISTIC_LN], 0xEE);
    std::fill(b.begin(), b.end(), 0xEE);
    // The limit here is the length passed by the caller: 64 of the 100 scripted bytes arrive.
    ASSERT_EQ(GwMonDumpInfo(b.data(), 64, 0, DUMP_GWTBL, 1), 0);
    EXPECT_TRUE(Pattern(b.data(), 64));
    EXPECT_EQ(b[64], 0xEE);

    // the result of a delete lies in bytes 3-4; four bytes hold none
    EXPECT_EQ(GwMonDeleteClient(3), -2);
    // Counting from 0, the answer aabbccfffe has fffe in bytes 3 and 4, which read as a signed
    // 16-bit number is -2. The answer 00000001 ends at byte 3, so half the result is absent and
    // the call reports an error instead of using the 1.
    EXPECT_EQ(GwMonDeleteRemGw(4), INTERNAL_ERROR);
    EXPECT_NE(traced().find("GwMonDeleteRemGw: incomplete answer from gw (4 bytes)"), std::string::npos);
    EXPECT_EQ(gw.firstBad(), "");
}

// An empty answer is an empty table while the statistics answer; a gateway
// whose monitor is off answers everything empty.
TEST_F(GwMon, EmptyAnswers)
{
    unsigned char b[GW_MON_CONN_LN * 2];
    int count = -1, length = -1;
    {
        FakeGateway gw;
        Target(gw);
        EXPECT_EQ(GwMonDispConnTbl(b, 2, &count), 0);
        EXPECT_EQ(count, 0);
        // One call makes two requests on the same connection: the table, which comes back empty,
        // and then the statistics. Their non-empty answer shows that the monitor is on, so the
        // result is 0 with no entries.
        std::vector<std::string> c = WaitCommands(gw, 2);
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(c[0].substr(0, 20), "1 mon READ_CONN_TBL ");
        EXPECT_EQ(c[1].substr(0, 21), "1 mon READ_STATISTIC ");
        EXPECT_EQ(traced().find("monitor disabled"), std::string::npos);
        // Closes the client's connection while this fake gateway still exists and clears the
        // target before the next one is set.
        Reset();
    }
    FakeGateway gw({"--mon-disabled"});
    Target(gw);
    count = -1;
    EXPECT_EQ(GwMonDispConnTbl(b, 2, &count), GW_MONITOR_DISABLED);
    // The count is written on failure too: it started at -1 and must be 0, so a caller that
    // ignores the return code does not walk old entries.
    EXPECT_EQ(count, 0);
    EXPECT_NE(traced().find("GwMonRequest: monitor disabled\n"), std::string::npos);
    EXPECT_NE(traced().find("GwMonDispConnTbl: GwMonRequest failed"), std::string::npos);
    // the statistics themselves: one probe, not an endless chain
    EXPECT_EQ(GwMonIDispStatistic(b, &length), GW_MONITOR_DISABLED);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(GwMonDeleteClient(1), GW_MONITOR_DISABLED);
    std::vector<std::string> c = WaitCommands(gw, 6);
    // Three calls with one probe each: table and probe, statistics and probe, delete and probe
    // make six requests.
    EXPECT_EQ(c.size(), 6u);
    EXPECT_EQ(gw.firstBad(), "");
}

// A gateway that ends the connection after taking the request: the request
// goes once more on a new connection, and only once.
TEST_F(GwMon, DropAfterTheWriteReconnectsOnce)
{
    unsigned char b[GW_MON_CONN_LN];
    int count = -1;
    {
        // "11:1" drops the connection on the first READ_CONN_TBL only, so the repeated request on
        // connection 2 receives the 120 bytes, one entry.
        FakeGateway gw({"--mon-drop", "11:1", "--mon-answer", "11=fill:120"});
        Target(gw);
        ASSERT_EQ(GwMonDispConnTbl(b, 1, &count), 0);
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(Pattern(b, 120));
        EXPECT_NE(gw.waitFor("1 mon drop READ_CONN_TBL"), "");
        EXPECT_NE(gw.waitFor("2 mon answer READ_CONN_TBL 120"), "");
        EXPECT_NE(traced().find("GwMonRequest: try old monitor\n"), std::string::npos);
        // the new connection stays for the next command
        EXPECT_EQ(GwMonIncreaseTrace(), 0);
        EXPECT_NE(gw.waitFor("2 mon INCREASE_TRACE"), "");
        Reset();
    }
    {
        // With two drops the repeat fails as well. The error goes to the caller, the count becomes
        // 0, and the gateway has seen exactly two requests.
        FakeGateway gw({"--mon-drop", "11:2", "--mon-answer", "11=fill:120"});
        Target(gw);
        EXPECT_EQ(GwMonDispConnTbl(b, 1, &count), NIECONN_BROKEN);
        EXPECT_EQ(count, 0);
        EXPECT_NE(traced().find("GwMonRequest: NiRead failed, rc: NIECONN_BROKEN"), std::string::npos);
        EXPECT_EQ(WaitCommands(gw, 2).size(), 2u);
        // the next command starts on a fresh connection
        ASSERT_EQ(GwMonDispConnTbl(b, 1, &count), 0);
        EXPECT_EQ(count, 1);
        EXPECT_NE(gw.waitFor("3 mon answer READ_CONN_TBL"), "");
        // Three requests in total: two dropped and one answered. The failed call used up its
        // single repeat without spoiling the next call, which connected anew as connection 3.
        EXPECT_EQ(WaitCommands(gw, 3).size(), 3u);
        Reset();
    }
    // a command without answer whose connection the gateway dropped: the
    // next command finds the connection broken and goes again once
    FakeGateway gw({"--mon-drop", "6:1", "--mon-answer", "11=fill:120"});
    Target(gw);
    EXPECT_EQ(GwMonIncreaseTrace(), 0);
    // Waits until the connection is really closed. Otherwise the next command might be sent before
    // the drop, and the test would not reach the case it is about.
    EXPECT_NE(gw.waitFor("1 closed"), "");
    ASSERT_EQ(GwMonDispConnTbl(b, 1, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_NE(gw.waitFor("2 mon answer READ_CONN_TBL 120"), "");
}

// An answer that comes after the monitor's time-out is not taken for the
// answer of the next command.
TEST_F(GwMon, LateAnswerIsNotTheNextAnswer)
{
    // Set before Target, which reads it. A short time-out keeps the wait for the held answer
    // brief.
    setenv("gw_timeout", "300", 1);
    std::string proc(48, 'P');
    FakeGateway gw({"--mon-hold", "11", "--mon-answer", "11=fill:240", "--mon-answer",
                    "12=hex:" + FakeGateway::Hex(proc.data(), 48)});
    Target(gw);
    // GwMonSetGwhost stores the profile value plus one, 300 + 1. GwMonReadProfile stores the value
    // as it is, which TargetFromTheProfile checks.
    EXPECT_EQ(gw_mon_state.GwyTimeout, 301);
    unsigned char b[GW_MON_PROC_LN * 2];
    int count = -1;
    EXPECT_EQ(GwMonDispConnTbl(b, 2, &count), NIETIMEOUT);
    EXPECT_EQ(count, 0);
    EXPECT_NE(gw.waitFor("1 mon hold READ_CONN_TBL"), "");
    // Releases the held answer, and the wait below makes sure it has been sent before the next
    // command starts. Had the client kept the old connection, it would read these 240 pattern
    // bytes as its process table instead of the 48 letters P.
    gw.command("go");
    EXPECT_NE(gw.waitFor("1 mon late READ_CONN_TBL"), "");
    ASSERT_EQ(GwMonDispProcTbl(b, 2, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::string((char *)b, 48), proc);
}

// The gateway may ping before it answers.
TEST_F(GwMon, PingBeforeTheAnswer)
{
    FakeGateway gw({"--mon-ping", "--mon-answer", "14=fill:24"});
    Target(gw);
    unsigned char b[GW_MON_MEMORY_LN * 4];
    int count = -1;
    ASSERT_EQ(GwMonMemoryUsage(b, 4, &count), 0);
    // A memory entry is 8 bytes, so 24 bytes are three entries. A ping mistaken for the answer
    // would change both the count and the pattern.
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(Pattern(b, 24));
    EXPECT_NE(gw.waitFor("1 pong received"), "");
}

// Parameter changes: the CONT block byte for byte, the answers a gateway
// may give, and what is refused before anything is sent.
TEST_F(GwMon, ParameterChangeInContBlocks)
{
    // Builds the hex text of one 65-byte field: the text followed by zero bytes. For "2000" that
    // is 4 bytes and 61 zeros. The text must not exceed 65 characters, because the subtraction is
    // unsigned and would wrap around.
    auto field = [](const std::string &text) {
        return FakeGateway::Hex(text.data(), text.size()) + std::string((65 - text.size()) * 2, '0');
    };
    // The longest name and value that are accepted; 64 characters are refused further down.
    std::string name63(63, 'n'), value63(63, 'v');
    struct Case {
        std::vector<std::string> switches;
        std::string name, value;
        // A code from the gateway is passed through, as with 13. An answer that is too short or
        // has a wrong eye-catcher or kind gives -1, one that is too long gives NIETOO_SMALL, and a
        // connection closed without an answer gives NIECONN_BROKEN.
        int rc;
        const char *answer;  // the transcript's answer line; null: none sent
    } cases[] = {
        {{}, "gw/max_conn", "2000", 0, "cont answer ok"},
        {{"--mon-cont-rc", "13"}, "gw/reg_no_conn_info", "", 13, "cont answer ok"},
        {{}, name63, value63, 0, "cont answer ok"},
        {{"--mon-cont-answer", "short"}, "gw/max_conn", "1", -1, "cont answer short"},
        {{"--mon-cont-answer", "eye"}, "gw/max_conn", "1", -1, "cont answer eye"},
        {{"--mon-cont-answer", "kind"}, "gw/max_conn", "1", -1, "cont answer kind"},
        {{"--mon-cont-answer", "long"}, "gw/max_conn", "1", NIETOO_SMALL, "cont answer long"},
        {{"--mon-cont-answer", "none"}, "gw/max_conn", "1", NIECONN_BROKEN, "cont answer none"},
    };
    for (const Case &c : cases) {
        FakeGateway gw(c.switches);
        Reset();
        Target(gw);
        std::string what = c.name + (c.switches.empty() ? "" : " " + c.switches[1]);
        EXPECT_EQ(GwMonChangeParameter(c.name.c_str(), c.value.c_str()), c.rc) << what;
        // The header is "CONT", a zero byte, 02 and the total length 008a: 8 header bytes plus two
        // fields of 65 make 138. Name and value follow in that order.
        EXPECT_EQ(gw.waitFor("1 request "), "1 request 434f4e5400" "02" "008a" + field(c.name) + field(c.value))
            << what;
        EXPECT_EQ(gw.waitFor("1 cont name="), "1 cont name=" + c.name + " value=" + c.value) << what;
        EXPECT_EQ(gw.waitFor("1 cont answer"), std::string("1 ") + c.answer) << what;
        // Unlike the monitor commands, which share a connection, a parameter change closes its
        // connection whatever the outcome.
        EXPECT_NE(gw.waitFor("1 closed"), "") << what << ": the connection stays open";
        EXPECT_EQ(gw.firstBad(), "") << what;
    }
    EXPECT_NE(traced().find("GwSendCont: send cont 2\n"), std::string::npos);
    EXPECT_NE(traced().find("GwSendCont: received rc 13 from gw\n"), std::string::npos);
    EXPECT_NE(traced().find("GwSendCont: no valid answer from gw (8 bytes)"), std::string::npos);
    EXPECT_NE(traced().find("GwMonChangeParameter: GwSendCont failed"), std::string::npos);

    FakeGateway gw;
    Reset();
    Target(gw);
    std::string long64(64, 'x');
    EXPECT_EQ(GwMonChangeParameter(long64.c_str(), "1"), GW_MON_NOT_CHANGEABLE);
    EXPECT_NE(traced().find("GwMonChangeParameter: " + long64 + " not changeable name too long"), std::string::npos);
    EXPECT_EQ(GwMonChangeParameter("gw/max_conn", long64.c_str()), GW_MON_NOT_CHANGEABLE);
    EXPECT_NE(traced().find("GwMonChangeParameter: gw/max_conn not changeable value " + long64 + " too long"),
              std::string::npos);
    EXPECT_EQ(GwMonChangeParameter(nullptr, "1"), GW_MON_NOT_CHANGEABLE);
    EXPECT_EQ(GwMonChangeParameter("", "1"), GW_MON_NOT_CHANGEABLE);
    // Nothing marks the absence of a request, so the test gives a wrongly sent one 100 ms to show
    // up before it looks at the transcript.
    usleep(100000);
    EXPECT_TRUE(gw.lines().empty()) << "a refused change reached the gateway";
}

// Registration counts and cancels: the gateway answers as it does the
// registration queries, four 16-bit counters in exactly 8 bytes.
TEST_F(GwMon, RegistrationCountsAndCancels)
{
    struct Case {
        std::vector<std::string> switches;
        bool cancel;
        int rc;
        // The expected values are the first two of the four counters: "5,3,7,9" gives 5 and 3.
        // They are signed, as -2 shows, and 300 needs both bytes. Whenever the call fails, both
        // are expected to be 0.
        int32_t total, count;
    } cases[] = {
        {{"--counts", "5,3,7,9"}, true, 0, 5, 3},
        {{"--counts", "4,-2,0,0"}, false, 0, 4, -2},
        {{"--counts", "300,0,0,0", "--ping"}, true, 0, 300, 0},
        {{"--count-length", "255"}, false, NI_READ_FAILED, 0, 0},
        {{"--count-length", "6"}, true, INTERNAL_ERROR, 0, 0},
        {{"--rc", "679"}, true, 679, 0, 0},
    };
    char me[255];
    ASSERT_EQ(NiMyHostName(me, sizeof me), 0);
    for (const Case &c : cases) {
        FakeGateway gw(c.switches);
        Reset();
        Target(gw);
        // No case expects -7, so a counter that the call leaves unwritten is noticed, also in the
        // failing cases.
        GW_MON_REG_RESULT r = {{-7, -7}};
        int rc = c.cancel ? GwMonCancelRegPrgm("PROG1", &r) : GwMonGetNoRegPrgm("PROG1", &r);
        std::string what = c.switches[0] + " " + c.switches[1];
        EXPECT_EQ(rc, c.rc) << what;
        EXPECT_EQ(r.counter[0], c.total) << what;
        EXPECT_EQ(r.counter[1], c.count) << what;
        std::string connect = gw.waitFor("1 connect ");
        // Both operations send the same kind of connect request and differ in its type: 16 cancels
        // the registrations, 14 only counts them.
        EXPECT_NE(connect.find(std::string("type=") + (c.cancel ? "16" : "14") + " "), std::string::npos) << connect;
        // For return code 679 no registration line is expected. In the other cases the client
        // names its own host, cut to 127 characters.
        if (c.rc != 679) {
            EXPECT_EQ(gw.waitFor("1 registered"),
                      "1 registered host=" + std::string(me).substr(0, 127) + " program=PROG1")
                << what;
        }
        EXPECT_NE(gw.waitFor("1 closed"), "") << what;
        EXPECT_EQ(gw.firstBad(), "") << what;
    }
    EXPECT_NE(traced().find("GwMonCancelRegPrgm: tp=>PROG1<\n"), std::string::npos);

    // no gateway there: nothing counted
    int port;
    {
        FakeGateway gw;
        // The port is remembered and the fake gateway then destroyed, which leaves a port number
        // where nobody listens.
        port = gw.port;
    }
    Reset();
    GwMonSetGwhost("127.0.0.1", std::to_string(port).c_str());
    GW_MON_REG_RESULT r = {{-7, -7}};
    EXPECT_EQ(GwMonGetNoRegPrgm("PROG1", &r), GW_CONNECT_FAILED);
    EXPECT_EQ(r.counter[0], 0);
    EXPECT_EQ(r.counter[1], 0);
    EXPECT_NE(traced().find("GwMonGetNoRegPrgm: no connect to gw (127.0.0.1/" + std::to_string(port) + ")\n"),
              std::string::npos);
}

// The target: from the profile (host, system number, time-out) or set;
// a connection that cannot be made leaves none behind.
TEST_F(GwMon, TargetFromTheProfile)
{
    unsigned char b[GW_MON_CONN_LN];
    int count = -1;
    // nothing to go by: no command leaves the process
    EXPECT_EQ(GwMonIncreaseTrace(), GW_MON_NO_PROFILE);
    EXPECT_EQ(GwMonDispConnTbl(b, 1, &count), GW_MON_NO_PROFILE);
    // Eight header bytes are enough here, because the call has to stop at the missing target
    // before it sends anything.
    EXPECT_EQ(GwSendCont((const unsigned char *)"CONT\0\2\0\x8a", 8), GW_MON_NO_PROFILE);
    GW_MON_REG_RESULT r;
    EXPECT_EQ(GwMonCancelRegPrgm("P", &r), GW_MON_NO_PROFILE);
    EXPECT_NE(traced().find("GwMonReadProfile: can't read profile parameter SAPLOCALHOSTFULL"), std::string::npos);
    EXPECT_NE(traced().find("GwMonRequest: GwMonReadProfile failed"), std::string::npos);

    // a host but no system number: which gateway is meant is not known
    setenv("SAPLOCALHOSTFULL", "gwhost.example", 1);
    // The empty string stands for "not set": the variable is left as SetUp removed it. The others
    // fail because the system number must be exactly two digits.
    for (const char *sys : {"", "7", "123", "ab"}) {
        if (sys[0] != 0)
            setenv("SAPSYSTEM", sys, 1);
        EXPECT_EQ(GwMonReadProfile(), GW_MON_NO_PROFILE) << sys;
        // The host was readable, but it must not be stored without its service, or a later call
        // could take the target as complete.
        EXPECT_STREQ(gw_mon_state.GwyName, "") << sys;
    }
    EXPECT_NE(traced().find("GwMonReadProfile: can't read profile parameter SAPSYSTEM"), std::string::npos);

    struct Case {
        const char *timeout;  // null: not set
        // Accepted are whole numbers from 1 to 3600000. The upper limit itself is kept, while
        // 3600001, 0, negative, empty and non-numeric values fall back to 10000 without making the
        // call fail.
        int want;
    } cases[] = {{nullptr, 10000}, {"250", 250}, {"3600000", 3600000}, {"0", 10000},
                 {"-1", 10000},    {"abc", 10000}, {"3600001", 10000}, {"", 10000}};
    setenv("SAPSYSTEM", "42", 1);
    for (const Case &c : cases) {
        Reset();
        if (c.timeout != nullptr)
            setenv("gw_timeout", c.timeout, 1);
        else
            unsetenv("gw_timeout");
        ASSERT_EQ(GwMonReadProfile(), 0);
        EXPECT_EQ(gw_mon_state.GwyTimeout, c.want) << (c.timeout ? c.timeout : "-");
        char host[GW_MON_HOST_LN] = "", serv[GW_MON_SERV_LN] = "";
        EXPECT_EQ(GwMonGetGwhost(host, sizeof host, serv, sizeof serv), 0);
        EXPECT_STREQ(host, "gwhost.example");
        // The service name is "sapgw" followed by the system number.
        EXPECT_STREQ(serv, "sapgw42");
    }
    EXPECT_NE(traced().find("Gateway connect timeout: 250\n"), std::string::npos);
    EXPECT_NE(traced().find("set gw/timeout to 10000\n"), std::string::npos);
    EXPECT_NE(traced().find("GwMonReadProfile: bad profile parameter gw/timeout >-1<"), std::string::npos);
    EXPECT_NE(traced().find("Gateway Service: sapgw42\n"), std::string::npos);

    // a host that does not fit is not cut into another one
    Reset();
    setenv("SAPLOCALHOSTFULL", std::string(129, 'h').c_str(), 1);
    EXPECT_EQ(GwMonReadProfile(), GW_MON_NO_PROFILE);
    setenv("SAPLOCALHOSTFULL", std::string(128, 'h').c_str(), 1);
    // 128 characters is the longest host that fits. No Reset is needed in between, because the
    // refused host of 129 characters left no target behind.
    EXPECT_EQ(GwMonReadProfile(), 0);
    // GwMonGetGwhost cuts to the caller's buffers
    char host[5], serv[4];
    GwMonGetGwhost(host, sizeof host, serv, sizeof serv);
    // One byte of each buffer is kept for the terminating zero: 5 bytes hold four characters of
    // the host and 4 bytes hold three of the service.
    EXPECT_STREQ(host, "hhhh");
    EXPECT_STREQ(serv, "sap");
}

TEST_F(GwMon, SettingTheTarget)
{
    FakeGateway gw({"--mon-answer", "11=fill:120"});
    setenv("gw_timeout", "500", 1);
    Target(gw);
    EXPECT_EQ(gw_mon_state.GwyTimeout, 501);
    // Removed after the target was set, so the 501 checked later can only be the stored time-out
    // and not a fresh read of the profile.
    unsetenv("gw_timeout");
    unsigned char b[GW_MON_CONN_LN];
    int count = -1;
    ASSERT_EQ(GwMonDispConnTbl(b, 1, &count), 0);
    NI_HDL first = gw_mon_state.GwySocket;
    EXPECT_NE(first, NI_INVALID_HDL);
    // the same target again, or half a target: the connection stays
    Target(gw);
    GwMonSetGwhost("", "sapgw00");
    GwMonSetGwhost("otherhost", nullptr);
    // The handle itself is compared: a client that had disconnected would show the invalid handle
    // here.
    EXPECT_EQ(gw_mon_state.GwySocket, first);
    EXPECT_EQ(traced().find(" >> otherhost"), std::string::npos);
    // another target: the connection goes, the time-out stays
    GwMonSetGwhost("localhost", gw.service().c_str());
    EXPECT_EQ(gw_mon_state.GwySocket, NI_INVALID_HDL);
    EXPECT_EQ(gw_mon_state.GwyTimeout, 501);
    EXPECT_NE(traced().find("GwMonSetGwhost: 127.0.0.1/" + gw.service() + " >> localhost/" + gw.service() + "\n"),
              std::string::npos);
    EXPECT_NE(gw.waitFor("1 closed"), "");
    // a target set by hand is not replaced by the profile
    setenv("SAPLOCALHOSTFULL", "gwhost.example", 1);
    setenv("SAPSYSTEM", "01", 1);
    ASSERT_EQ(GwMonDispConnTbl(b, 1, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_NE(gw.waitFor("2 mon answer READ_CONN_TBL"), "");
    char host[GW_MON_HOST_LN], serv[GW_MON_SERV_LN];
    GwMonGetGwhost(host, sizeof host, serv, sizeof serv);
    EXPECT_STREQ(host, "localhost");
    EXPECT_EQ(std::string(serv), gw.service());
    // the disconnect
    GwMonDisconnect();
    EXPECT_EQ(gw_mon_state.GwySocket, NI_INVALID_HDL);
    EXPECT_NE(traced().find("GwMonDisconnect\n"), std::string::npos);
    EXPECT_NE(gw.waitFor("2 closed"), "");

    // no gateway at the target: no connection kept, the reason traced
    int port;
    {
        FakeGateway gone;
        port = gone.port;
    }
    std::string closed = std::to_string(port);
    GwMonSetGwhost("127.0.0.1", closed.c_str());
    // The error of the connect comes back unchanged, and the socket handle must stay invalid so
    // that the next command tries to connect again.
    EXPECT_EQ(GwMonIncreaseTrace(), NIECONN_REFUSED);
    EXPECT_EQ(gw_mon_state.GwySocket, NI_INVALID_HDL);
    EXPECT_NE(traced().find("GwMonConn: no connect to gw (127.0.0.1/" + closed + "), NIECONN_REFUSED\n"),
              std::string::npos);
}

TEST_F(GwMon, CheckGateway)
{
    FakeGateway gw;
    // Takes its target from the arguments; no target has been set in this test. The gateway sees a
    // probe and not a monitor command.
    EXPECT_EQ(GwMonCheckGateway("127.0.0.1", gw.service().c_str()), 0);
    EXPECT_EQ(gw.waitFor("1 probe "), "1 probe type=1");
    EXPECT_NE(traced().find("GwMonCheckGateway: 127.0.0.1/" + gw.service() + "\n"), std::string::npos);
}

// A target given as a route: its password never reaches the trace.
TEST_F(GwMon, ARoutePasswordStaysOutOfTheTrace)
{
    int port;
    {
        FakeGateway gone;
        port = gone.port;
    }
    // The password follows /P/ in the route. The port has no listener, so the calls fail and write
    // their error messages, which are where the target name is traced.
    std::string route = "/H/127.0.0.1/S/" + std::to_string(port) + "/P/canary77/H/gwhost";
    GwMonSetGwhost(route.c_str(), "sapgw00");
    EXPECT_NE(GwMonIncreaseTrace(), 0);
    // Setting the same target twice changes nothing and traces no change. Going to another target
    // and back makes the route appear in the change message as the old and as the new target.
    GwMonSetGwhost("127.0.0.1", "sapgw01");
    GW_MON_REG_RESULT r;
    GwMonSetGwhost(route.c_str(), "sapgw00");
    EXPECT_NE(GwMonGetNoRegPrgm("P", &r), 0);
    // The third way to connect: monitor command, registration count and CONT block each report
    // their own failure, so each gets a chance to trace the route.
    EXPECT_NE(GwSendCont((const unsigned char *)"CONT\0\2\0\x8a", 8), 0);
    std::string t = traced();
    // These two lines must be present, since an empty trace would also contain no password and the
    // last check would then prove nothing.
    EXPECT_NE(t.find("GwMonSetGwhost: "), std::string::npos);
    EXPECT_NE(t.find("GwMonConn: no connect to gw ("), std::string::npos);
    EXPECT_EQ(t.find("canary77"), std::string::npos) << t;
}
