// Administration requests: the request bytes of every family through its
// Buf variant against the fake's encoder, the argument checks that send
// nothing, the replies of the fake (counters, texts, logon entries, dumps),
// the bounded wait for a reply, and the readers of logon entries and
// statistics.
#include <gtest/gtest.h>

#include "mstest.h"

using mstest::FakeMsg;
using mstest::MsTest;

// Requests are tested in two ways. The Buf calls just build one, and its bytes are compared with
// what the fake's encoder writes from a one-line description; the other calls send theirs to a
// fake server, after attaching to it, and check the reply. The readers of logon entries and
// statistics need no server and run on records made in memory. Lengths at and just past a limit
// are used throughout, to show whether a value is cut or refused.
class MsAdm : public MsTest {};

namespace {

// The buffer is read after a return code of 0 and not otherwise, since a failed call may not have
// set the pointer. The empty string then fails the row's comparison instead.
std::string got(int rc, void *req, unsigned len)
{
    EXPECT_EQ(rc, 0);
    return rc == 0 ? mstest::hex(req, len) : std::string();
}

}  // namespace

// The request a Buf call hands out, read after the call.
#define BUF(...) ([&] { int rc_ = (__VA_ARGS__); return got(rc_, r, n); }())

TEST_F(MsAdm, RequestBytesMatchTheTables)
{
    // BUF uses the names r and n directly, so they must stay in scope as they are. It finishes the
    // call in a statement of its own before reading them, because the order in which arguments of
    // one call are evaluated is not fixed.
    void *r = nullptr;
    unsigned n = 0;
    NI_HOSTADR a = {{10, 1, 2, 3}};
    // 600 characters meet a text field of 512. The expected request carries the length 512 and 512
    // characters, so a long text is cut and not refused.
    std::string text600(600, 'a');
    struct Row {
        std::string request;
        // Behind the opcode and two more header numbers stands the total length, then the fields
        // as offset:type:value, with a width after texts. In the row for MsCreateCounterBuf,
        // 44:int:7 puts the start value 7 at byte 44 of 52.
        std::string oracle;
    };
    // The calls run while the vector is being filled, and each result becomes hex before the next
    // call, so sharing r and n does no harm. Note the dump by name: it sends 65535 where the
    // caller passed 3. An id of 40 characters fills its field completely.
    std::vector<Row> rows = {
        {BUF(MsGetSecurityKeyByNameBuf("appsrv1", &r, &n)), "req 8 1 0 300 4:text:appsrv1:40"},
        {BUF(MsGetSecurityKeyByIpAdrBuf(&a, 3200, &r, &n)), "req 9 1 0 266 4:addr:10.1.2.3 8:short:3200"},
        {BUF(MsISetMySecurityKey("c1", "p:CN=x,O=y", 0, 0, &r, &n)),
         "req 7 1 0 300 4:text:c1:40 44:text:p:CN=x,O=y:256"},
        {BUF(MsSetTextForClientBuf("c1", "hello", &r, &n)), "req 34 1 0 560 4:text:c1:40 44:int:5 48:text:hello:512"},
        {BUF(MsSetTextForClientBuf("c1", text600.c_str(), &r, &n)),
         "req 34 1 0 560 4:text:c1:40 44:int:512 48:text:" + std::string(512, 'a') + ":512"},
        {BUF(MsGetTextFromClientBuf("c1", &r, &n)), "req 35 1 0 560 4:text:c1:40"},
        {BUF(MsCreateCounterBuf("cnt", 7, 1, &r, &n)), "req 36 1 1 52 4:text:cnt:40 44:int:7 51:byte:1"},
        {BUF(MsDeleteCounterBuf("cnt", &r, &n)), "req 37 1 1 52 4:text:cnt:40"},
        {BUF(MsIncrementCounterBuf("cnt", -3, &r, &n)), "req 38 1 1 52 4:text:cnt:40 44:int:-3"},
        {BUF(MsDecrementCounterBuf("cnt", 2, &r, &n)), "req 39 1 1 52 4:text:cnt:40 44:int:2"},
        {BUF(MsRegisterCounterBuf("cnt", 100, &r, &n)), "req 40 1 1 52 4:text:cnt:40 44:int:100"},
        {BUF(MsGetCounterBuf(std::string(40, 'k').c_str(), &r, &n)),
         "req 41 1 1 52 4:text:" + std::string(40, 'k') + ":40"},
        {BUF(MsLstCounterBuf(&r, &n)), "req 42 1 1 52"},
        {BUF(MsDumpBuf(nullptr, 3, 5, &r, &n)), "req 30 1 1 52 4:byte:2 8:short:3 10:short:5"},
        {BUF(MsDumpBuf("appsrv1", 3, 13, &r, &n)),
         "req 30 1 1 52 4:byte:2 8:short:65535 10:short:13 12:text:appsrv1:40"},
        {BUF(MsOpcodeBuf(33, 7, &r, &n)), "req 33 7 1 4"},
        {BUF(MsGetStatistikBuf(&r, &n)), "req 17 3 1 4"},
        {BUF(MsReloadFileBuf(2, &r, &n)), "req 31 1 1 8 4:int:2"},
        {BUF(MsLstOpenRequestsBuf(&r, &n)), "req 20 1 1 52"},
        {BUF(MsIChangeMyIPAddress(&a, 0, 0, &r, &n)), "req 6 1 0 8 4:addr:10.1.2.3"},
        {BUF(MsISendMeChanges(0, 0, &r, &n)), "req 1 1 0 4"},
    };
    std::vector<std::string> cmds;
    for (auto &row : rows)
        cmds.push_back(row.oracle);
    // Logon entries: the opcode header, then the entry as the encoder writes it.
    cmds.push_back("logon 4 3300 10.1.2.3 ~ RFC host1 misc");
    // A ~ asks the encoder for an empty field. The null address given to MsGetLogonBuf is expected
    // as 0.0.0.0.
    cmds.push_back("logon 1 0 0.0.0.0 PUBLIC ~ ~ ~");
    // All descriptions go to the encoder in one batch. Answers line up with rows by index, and the
    // two logon entries follow at rows.size() and rows.size() + 1.
    auto want = mstest::build(cmds);
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(rows[i].request, want[i]) << rows[i].oracle;
    // The prefix is the header of 4 bytes, whose first byte is the opcode: 43 is 2b here and 44 is
    // 2c in the next check.
    EXPECT_EQ(BUF(MsSetLogonBuf(4, "RFC", "host1", &a, 3300, "misc", &r, &n)), "2b000101" + want[rows.size()]);
    EXPECT_EQ(BUF(MsGetLogonBuf("PUBLIC", 1, nullptr, &r, &n)), "2c000101" + want[rows.size() + 1]);
}

TEST_F(MsAdm, ArgumentErrorsSendNothing)
{
    FakeMsg fake;
    ASSERT_EQ(attach(fake, "-", 0), 0);
    int v = 0;
    // One character more than the 40 that the request table shows to be accepted.
    std::string id41(41, 'i');
    // The calls are made while the array is being built, all of them before the first check, so
    // what is needed to tell the rows apart in a failure.
    struct {
        int rc;
        int want;
        const char *what;
    } rows[] = {
        {MsCreateCounter(id41.c_str(), 1, 0, &v, 1, 1000), MSOP_EINVAL, "id of 41 characters"},
        {MsCreateCounter("c", -1, 0, &v, 1, 1000), MSOP_EINVAL, "negative initial value"},
        {MsIncrementCounter("", 1, &v, 1, 1000), MSOP_EINVAL, "empty id"},
        {MsSetLogon(1, "p", "h", nullptr, 1, "m", 1, 1000), MSOP_EINVAL, "logon protocol 1"},
        {MsSetLogon(12, "p", "h", nullptr, 1, "m", 1, 1000), MSOP_EINVAL, "logon protocol 12"},
        {MsGetLogon(nullptr, 4, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 1, 1000), MSOP_EINVAL,
         "no name"},
        {MsDump(nullptr, 0, 0, nullptr, nullptr, 1, 1000), MSOP_UNKNOWN_DUMP_REQ, "dump code 0"},
        {MsDump(nullptr, 0, 14, nullptr, nullptr, 1, 1000), MSOP_UNKNOWN_DUMP_REQ, "dump code 14"},
        {MsDump(id41.c_str(), 0, 1, nullptr, nullptr, 1, 1000), MSOP_EINVAL, "dump name of 41"},
        {MsOpcode(45, 1, 1, 1000), MSOP_EINVAL, "opcode 45"},
        {MsReloadFile(4, 1, 1000), MSOP_EINVAL, "reload type 4"},
        {MsSetLogon(4, std::string(300, 'p').c_str(), "h", nullptr, 1, "m", 1, 1000), MSOP_EINVAL,
         "protocol name of 300"},
    };
    for (auto &r : rows)
        EXPECT_EQ(r.rc, r.want) << r.what;
    // Detaching gives the log an end. Once the logout has arrived, a request sent before it would
    // have been logged too, so its absence is certain and not just a matter of timing.
    MsDetach();
    EXPECT_TRUE(fake.waitFor("logout"));
    EXPECT_FALSE(fake.has("request"));
    // A logon request of protocol 1 is a valid question.
    void *req = nullptr;
    unsigned n = 0;
    EXPECT_EQ(MsGetLogonBuf("g", 1, nullptr, &req, &n), 0);
}

TEST_F(MsAdm, CountersAndTextsAtTheFake)
{
    FakeMsg fake({"--wakeups", "2"});
    ASSERT_EQ(attach(fake, "client1"), 0);
    int v = 0, v2 = 0;
    // The last two arguments say whether to wait for the reply and for how long.
    EXPECT_EQ(MsCreateCounter("c1", 5, 0, &v, 1, 2000), 0);
    EXPECT_EQ(v, 5);
    // The refused create must leave the counter alone: 5 from the first create plus 3 gives the 8
    // checked below.
    EXPECT_EQ(MsCreateCounter("c1", 5, 0, &v, 1, 2000), MSOP_COUNTER_EXISTS);
    EXPECT_EQ(MsIncrementCounter("c1", 3, &v, 1, 2000), 0);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(MsDecrementCounter("c1", 1, &v, 1, 2000), 0);
    EXPECT_EQ(MsGetCounter("c1", &v, &v2, 1, 2000), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(MsCreateCounter("c2", 1, 0, &v, 1, 2000), 0);
    int count = 0, total = 0;
    MS_COUNTER_ENTRY *e = nullptr;
    EXPECT_EQ(MsLstCounter(&count, &e, &total, 1, 2000), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(total, 2);
    // An id may fill its 40 bytes without a terminator, so it is compared by length. The value is
    // 4 raw bytes with the high byte first, which makes 7 read as 00000007.
    EXPECT_EQ(std::string(e[0].id, 2), "c1");
    EXPECT_EQ(mstest::hex(e[0].value, 4), "00000007");
    EXPECT_EQ(MsDeleteCounter("c1", 1, 2000), 0);
    EXPECT_EQ(MsGetCounter("c1", &v, &v2, 1, 2000), MSOP_COUNTER_NOTFOUND);
    // A failed look-up sets the value to 0, so the result of an earlier call cannot be taken for
    // this counter's.
    EXPECT_EQ(v, 0);
    // Without waiting the request only goes out; its late reply is passed
    // over by the next request, which takes its own.
    EXPECT_EQ(MsIncrementCounter("c2", 1, &v, 0, 2000), 0);
    EXPECT_TRUE(fake.waitFor("request op=38 len=52"));

    char *text = nullptr;
    int tlen = 0;
    EXPECT_EQ(MsSetTextForClient("client1", "hello there", 1, 2000), 0);
    EXPECT_EQ(MsGetTextFromClient("client1", &text, &tlen, 1, 2000), 0);
    // The text is taken by the returned length, so the check does not depend on a terminator.
    EXPECT_EQ(std::string(text, tlen), "hello there");
    EXPECT_EQ(MsGetTextFromClient("nobody", &text, &tlen, 1, 2000), MSOP_NOTSET);
}

TEST_F(MsAdm, OtherOperationsAtTheFake)
{
    FakeMsg fake({"--dump-size", "3000", "--logon", "4,apphost,10.0.0.7,3300,misc1", "--logon",
                  "1,apphost p:CN=snc,10.0.0.8,3301,-"});
    ASSERT_EQ(attach(fake, "client1"), 0);
    NI_HOSTADR a = {{10, 1, 2, 3}};
    EXPECT_EQ(MsSendMeChanges(1, 2000), 0);
    EXPECT_EQ(MsChangeMyIPAddress(&a, 1, 2000), 0);
    EXPECT_EQ(MsReloadFile(1, 1, 2000), 0);
    EXPECT_EQ(MsOpcode(MS_NOOP, 1, 1, 2000), 0);
    EXPECT_EQ(MsOpcode(MS_GET_STATISTIC, 3, 1, 2000), MSOP_UNKNOWN_OPCODE);
    int count = -1;
    void *entries = nullptr;
    EXPECT_EQ(MsLstOpenRequests(&count, &entries, 1, 2000), 0);
    EXPECT_EQ(count, 0);

    char *dump = nullptr;
    int dlen = 0;
    EXPECT_EQ(MsDump(nullptr, 0, 4, &dump, &dlen, 1, 2000), 0);
    EXPECT_EQ(dlen, MS_DUMP_TEXT_LN);  // cut to the static buffer
    // The string length equals the limit, so the terminator sits behind the last of the
    // MS_DUMP_TEXT_LN characters.
    EXPECT_EQ(strlen(dump), (size_t)MS_DUMP_TEXT_LN);

    char host[64], misc[64];
    unsigned short port = 0;
    NI_HOSTADR addr;
    EXPECT_EQ(MsGetLogon("x", 4, "RFC", &addr, &port, host, sizeof host, misc, sizeof misc, 1, 2000), 0);
    EXPECT_STREQ(host, "apphost");
    EXPECT_STREQ(misc, "misc1");
    EXPECT_EQ(port, 3300);
    EXPECT_EQ(mstest::hex(addr.addr, 4), "0a000007");
    char small[4];
    // A null buffer of size 0 is accepted for a text the caller does not want. The host is cut to
    // 3 characters and a terminator, and the call still returns 0.
    EXPECT_EQ(MsGetLogon("x", 4, nullptr, &addr, &port, small, sizeof small, nullptr, 0, 1, 2000), 0);
    EXPECT_STREQ(small, "app");
    EXPECT_EQ(MsGetLogonGroup("x", &addr, &port, host, sizeof host, 1, 2000), MSOP_NOTSET);
    char snc[8];
    // The fake holds host and SNC name in one field, separated by a blank, and this call splits
    // them. MsGetLogonGroup above does not find that entry.
    EXPECT_EQ(MsGetLogonGroupSnc("g", &addr, &port, host, sizeof host, snc, sizeof snc, 1, 2000), 0);
    EXPECT_STREQ(host, "apphost");
    EXPECT_STREQ(snc, "p:CN=sn");  // cut to the buffer, terminated
}

TEST_F(MsAdm, WaitsForRepliesAreBounded)
{
    FakeMsg fake({"--silent"});
    ASSERT_EQ(attach(fake, "client1"), 0);
    int v = 0, v2 = 0;
    // The fake accepts the login but gives no reply, so MSENOMSG can come from nothing but the end
    // of the wait.
    EXPECT_EQ(MsGetCounter("c1", &v, &v2, 1, 150), MSENOMSG);
    // A wait without a time-out lasts the long time-out.
    MsSetParam(MSP_TIMEOUT_LONG, 150);
    EXPECT_EQ(MsGetCounter("c1", &v, &v2, 1, -1), MSENOMSG);
    // Wake-ups do not start the wait again.
    fake.cmd("wakeup");
    EXPECT_EQ(MsGetCounter("c1", &v, &v2, 1, 300), MSENOMSG);
    // Nor do replies to other requests, however many come: the call ends
    // while they still come, before the server's own reply. (The trace
    // keeps the client slower than the server's stream, so that a reply is
    // always waiting.)
    FakeMsg babbling({"--babble-on", std::to_string(MS_COUNTER_GET)});
    // The client is still attached to the silent fake and has to leave it before it can attach to
    // the second one.
    MsDetach();
    ASSERT_EQ(attach(babbling, "client2"), 0);
    {
        nitest::TraceFile trc(3);
        EXPECT_EQ(MsGetCounter("c1", &v, &v2, 1, 300), MSENOMSG);
    }
    // This looks at the log as it stands and does not wait, since the point is that the stream has
    // not ended when the call returns.
    EXPECT_FALSE(babbling.has("babble done"));
}

TEST_F(MsAdm, ShortRepliesAreRefused)
{
    FakeMsg fake({"--short-answer"});
    ASSERT_EQ(attach(fake, "client1"), 0);
    int v = 0, v2 = 0;
    EXPECT_EQ(MsGetCounter("c1", &v, &v2, 1, 2000), MSEINTERN);
    int count = -1, total = -1;
    MS_COUNTER_ENTRY *e = nullptr;
    EXPECT_EQ(MsLstCounter(&count, &e, &total, 1, 2000), MSEINTERN);
    // Count and pointer are set even when the reply is refused: the count goes from -1 to 0 and no
    // entry list is handed out.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(e, nullptr);
    char *text = nullptr;
    int tlen = -1;
    EXPECT_EQ(MsGetTextFromClient("c1", &text, &tlen, 1, 2000), MSEINTERN);
    EXPECT_EQ(tlen, 0);
}

TEST(MsLogonEntry, Extract)
{
    auto e = mstest::build({"logon 5 3300 10.0.0.1 name RFCS host-a misc-b", "logon 2 1 1.2.3.4 ~ ~ ~ ~"});
    std::string full = mstest::unhex(e[0]);
    char host[32], misc[32];
    int prot = 0;
    unsigned short port = 0;
    NI_HOSTADR a;
    nitest::TraceFile trc(2);
    // Host and misc come back as strings in the caller's buffers, while the protocol and the port
    // are turned into numbers.
    EXPECT_EQ(MsExtractLogon(full.data(), (unsigned)full.size(), &prot, &port, &a, host, sizeof host, misc,
                             sizeof misc),
              0);
    EXPECT_EQ(prot, 5);
    EXPECT_EQ(port, 3300);
    EXPECT_STREQ(host, "host-a");
    EXPECT_STREQ(misc, "misc-b");
    EXPECT_TRUE(trc.has("MsExtractLogon: buffer terminated"));
    // Without its end mark it is still read, and said to be so.
    EXPECT_EQ(MsExtractLogon(full.data(), (unsigned)full.size() - 2, &prot, &port, &a, host, sizeof host, misc,
                             sizeof misc),
              0);
    EXPECT_TRUE(trc.has("MsExtractLogon: buffer not terminated"));
    // Every cut inside the fields is refused, never read past.
    for (size_t cut = 0; cut + 2 < full.size(); cut++) {
        // The copy holds exactly the cut bytes, so a read past them leaves the allocation, where a
        // memory checker can notice it, and does not find the rest of the entry.
        std::vector<char> exact(full.begin(), full.begin() + (long)cut);
        EXPECT_EQ(MsExtractLogon(exact.data(), (unsigned)cut, &prot, &port, &a, host, sizeof host, misc, sizeof misc),
                  MSEINTERN)
            << cut;
    }
    std::string empty = mstest::unhex(e[1]);
    EXPECT_EQ(MsExtractLogon(empty.data(), (unsigned)empty.size(), &prot, &port, &a, host, sizeof host, misc,
                             sizeof misc),
              0);
    // The buffer was filled by an earlier call, so this shows that an empty field is written as an
    // empty string.
    EXPECT_STREQ(host, "");
    char logon[32];
    EXPECT_STREQ(MsLogonText(4, logon, sizeof logon), "MS_LOGON_RFC");
    // A protocol without a name of its own is printed as its number.
    EXPECT_STREQ(MsLogonText(11, logon, sizeof logon), "11");
}

namespace {

// Numbers in the record have the high byte first: 34 becomes 00 00 00 22. Nothing checks the
// offset, so off + 4 must not exceed the size of the vector.
void put32(std::vector<unsigned char> &s, size_t off, uint32_t v)
{
    s[off] = (unsigned char)(v >> 24);
    s[off + 1] = (unsigned char)(v >> 16);
    s[off + 2] = (unsigned char)(v >> 8);
    s[off + 3] = (unsigned char)v;
}

}  // namespace

TEST(MsStatistics, TextOfTheRecord)
{
    char text[8192];
    unsigned len = 0;
    std::vector<unsigned char> s(1348, 0);
    s[0] = 1;  // not active
    // Two bytes are enough while the statistic is off: the server version, and the flag that says
    // whether it is active. The client version in the text does not come from the record.
    EXPECT_GT(MsCnvtStatistik2Buffer(s.data(), 2, text, sizeof text, &len), 0);
    EXPECT_STREQ(text,
                 "server version       : 1\n"
                 "client version       : 3\n"
                 "statistic not active\n");

    s[0] = 3;
    s[1] = 1;
    // The total is kept in groups of six decimal digits, the lowest group first. 12, 0, 34 and 12
    // at offsets 4, 8, 12 and 16 print as 12, 000034, 000000 and 000012.
    put32(s, 4, 12);          // total requests: 12 000034 000000 000005
    put32(s, 8, 0);
    put32(s, 12, 34);
    put32(s, 16, 12);
    put32(s, 20, 7);          // errors
    put32(s, 68, 22);         // 22 administration counters
    // Counters take 8 bytes each from offset 72 on. With a count of 22, index 21 is the last one
    // read, at offset 240.
    put32(s, 72 + 8 * 21, 3); // AD_RZL_STRG
    put32(s, 744, 20);        // 20 message-server opcodes
    put32(s, 756 + 8 * 4, 9); // MS_SERVER_LST received
    put32(s, 756 + 8 * 1, 1); // MS_SERVER_ADD sent
    // The clients are split in the same way: 2 * 1000000 + 5 prints as 2000005.
    put32(s, 1336, 2);        // clients, the higher group
    put32(s, 1332, 5);
    int rc = MsCnvtStatistik2Buffer(s.data(), (unsigned)s.size(), text, sizeof text, &len);
    // The return value includes the terminator and len does not.
    EXPECT_EQ(rc, (int)len + 1);
    std::string t = text;
    for (const char *line : {"#total requests      : 12000034000000000012\n", "#error               : 7\n",
                             "AD_RZL_STRG          : 3\n", "MS_SERVER_LST        : 9\n", "MS_SERVER_ADD        : 1\n",
                             "#no clients          : 2000005\n", "start time           : 0\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << t;
    EXPECT_EQ(t.find("#logins"), std::string::npos);  // a counter of zero has no line
    EXPECT_LT(t.find("#opcodes received"), t.find("MS_SERVER_LST"));
    EXPECT_LT(t.find("#opcodes send"), t.find("MS_SERVER_ADD"));

    // Counts beyond the record, a record too short, and a small buffer.
    put32(s, 68, 85);
    // From 72 up to the opcode count at 744 there is room for 84 counters of 8 bytes, so 85 is the
    // first count that does not fit.
    EXPECT_EQ(MsCnvtStatistik2Buffer(s.data(), (unsigned)s.size(), text, sizeof text, &len), -1);
    put32(s, 68, 22);
    // The full record has 1348 bytes, and one byte less is refused.
    EXPECT_EQ(MsCnvtStatistik2Buffer(s.data(), 1347, text, sizeof text, &len), -1);
    char small[40];
    // A small buffer is no error, unlike a bad record: the text is cut to 39 characters and a
    // terminator, and the 40 bytes used are returned.
    EXPECT_EQ(MsCnvtStatistik2Buffer(s.data(), (unsigned)s.size(), small, sizeof small, &len), 40);
    EXPECT_EQ(strlen(small), 39u);
}

TEST(MsStatistics, DumpInfo)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    // The header comes first: opcode, return code, version and character set, one byte each. The
    // counter id starts at byte 4.
    unsigned char rec[52] = {MS_COUNTER_CREATE, 0, 1, 1, 'c', 'n', 't'};
    // The start value is 4 bytes at offset 44 with the high byte first, so byte 47 is its lowest
    // and makes it 9.
    rec[47] = 9;
    EXPECT_EQ(MsDumpInfo(f, rec, sizeof rec), 0);
    // Three bytes do not even hold the header. The refused calls still write a line, which the
    // text below expects.
    EXPECT_EQ(MsDumpInfo(f, rec, 3), MSOP_EINVAL);
    EXPECT_EQ(MsDumpInfo(f, nullptr, 4), MSOP_EINVAL);
    // The memory stream sets buf reliably on a flush or close, so it has to be closed before the
    // text is compared.
    fclose(f);
    // The three calls wrote to the same stream in turn, and the text is compared letter by letter,
    // so it has to change together with MsDumpInfo.
    EXPECT_STREQ(buf,
                 "opcode  : MS_COUNTER_CREATE\n"
                 "retcode : MSOP_OK\n"
                 "version : 1\n"
                 "charset : 1\n"
                 " counter id : cnt\n"
                 " init       : 9\n"
                 "inalid length 3, expected 4\n"
                 "msinfo = NULL\n");
    // The buffer of a memory stream belongs to the caller, and closing the stream does not release
    // it.
    free(buf);
}
