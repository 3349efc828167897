// The gateway connect exchange against the fake gateway on 127.0.0.1: the
// request and registration blocks byte for byte against blocks the peer
// builds from the byte layouts, the answer checks, echo, count answers, the
// datagram connect, the probes and the mapping of network failures.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakegwpeer.h"
#include "gwconn.h"
#include "src/krn/cpic/cpictest.h"

// Runs the client side of the connect exchange against real peer processes and checks each result
// from both ends. The block tests build a request or registration in memory and compare its hex
// with what the peer's own builder prints. The other tests mostly start a peer with switches for
// the wanted behaviour, connect through the fixture, then compare the return code and
// out-parameters with the lines of the peer's transcript and with the trace. The handles live in
// the fixture, so a test that closes them has to set them back to invalid before it connects again
// or ends.
static NI_HOSTADR Loopback()
{
    NI_HOSTADR a;
    // The literal has zero bytes inside, so the length is given as 4; a string copy would stop
    // after 0x7f.
    memcpy(a.addr, "\x7f\0\0\x01", 4);
    return a;
}

// Holds the out-parameters of a connect as members, so that tests can check them and TearDown can
// close what a failed assertion left open. After an ordinary connect hdl and hdl2 are equal; after
// a datagram connect they are two connections.
class GwConnect : public CpicTest {
protected:
    NI_HOSTADR me = Loopback();
    NI_HDL hdl = NI_INVALID_HDL, hdl2 = NI_INVALID_HDL;
    // snc starts at 9 and cp at 'x', values a plain answer does not give, so the zeros expected
    // after a connect show that both were really written.
    unsigned char version = 0, accept = 0, snc = 9;
    char cp[4] = {'x', 'x', 'x', 'x'};
    void SetUp() override
    {
        // The base set-up comes first. A failed NiInit is fatal here, so the test body is skipped
        // instead of running without a network layer.
        CpicTest::SetUp();
        ASSERT_EQ(NiInit(), 0);
    }
    void TearDown() override
    {
        if (hdl != NI_INVALID_HDL)
            NiCloseHandle(hdl);
        // The comparison with hdl keeps the one connection of an ordinary connect from being
        // closed twice.
        if (hdl2 != NI_INVALID_HDL && hdl2 != hdl)
            NiCloseHandle(hdl2);
        CpicTest::TearDown();
    }
    // Sent as the own host name; ownHost() points it at the machine's real name for the datagram
    // tests.
    const char *myHost = "alpha";
    // Calls GwIConnect with the fixture's members as outputs. compat is what permits the fall-back
    // to the old datagram connect, convId may be null, and host may also be a route, in which case
    // the service of gw is passed along all the same.
    SAP_RETURN_CODE connect(FakeGateway &gw, GW_CONN_TYPE type, const char *tp, unsigned char compat = 0,
                            const unsigned char *convId = nullptr, short connIdx = -1, const char *host = "127.0.0.1")
    {
        return GwIConnect(type, host, nullptr, gw.service().c_str(), myHost, &me, tp, convId, &hdl, &hdl2,
                          &version, nullptr, &accept, 5000, compat, &snc, connIdx, nullptr, cp);
    }
    // The datagram connect looks the own host up: it must be this machine's.
    std::string ownHost()
    {
        // Static because myHost still points into it after the return, when connect() uses it.
        static char name[130];
        EXPECT_EQ(NiMyHostName(name, sizeof name), 0);
        myHost = name;
        // Gives the name as the datagram carries it: cut at the first blank, then to 8 characters,
        // so "longhostname" becomes "longhost". myHost keeps the full name.
        return std::string(name).substr(0, std::string(name).find(' ')).substr(0, 8);
    }
};

// The request: every field at its place, as the peer builds it from the layout.
TEST(GwBlocks, RequestAgainstTheTable)
{
    // A convid of "-" stands for no conversation id, both for the null pointer passed below and
    // for the peer's builder. The cases take connIdx to both ends of a short, 32767 and -32768,
    // and include empty names, names with a blank and names longer than their fields.
    struct Case {
        int type;
        const char *tp, *cp, *host, *convid;
        int connIdx;
    } cases[] = {
        {3, "PROG1", "1100", "alpha", "-", -1},
        {11, "A_TWELVE_CHR", "4103", "averylonghostname", "CONVID01", 1234},
        {14, "AB CD", "1100", "my host", "-", 0},
        {16, "", "0100", "", "12345678", 32767},
        {3, "NINECHARS", "1100", "h", "-", -32768},
    };
    for (const Case &c : cases) {
        unsigned char area[80];
        // The area is larger than the 64 bytes of a request and its full size is passed on, so a
        // write past the end stays inside the array and shows as a changed 0xEE at area[64].
        memset(area, 0xEE, sizeof area);
        int len = 0;
        NI_HOSTADR addr;
        memcpy(addr.addr, "\x0a\x01\x02\x03", 4);
        std::string conv = c.convid;
        // Code page "1100" is passed as null while the builder is still given "1100": this checks
        // that a missing code page yields the default in the block. The other code pages are
        // passed as they are.
        ASSERT_EQ(GwIGenConnBuffer(area, sizeof area, &len, (GW_CONN_TYPE)c.type, c.host, &addr, c.tp,
                                   conv == "-" ? nullptr : (const unsigned char *)c.convid, (short)c.connIdx,
                                   strcmp(c.cp, "1100") == 0 ? nullptr : c.cp),
                  0);
        EXPECT_EQ(len, 64);
        EXPECT_EQ(area[64], 0xEE) << "written beyond the request";
        EXPECT_EQ(FakeGateway::Hex(area, 64),
                  FakeGateway::Golden({"request", std::to_string(c.type), "10.1.2.3", c.tp, c.cp, c.host, c.convid,
                                       std::to_string(c.connIdx)}))
            << c.tp;
    }
}

TEST(GwBlocks, RegistrationBlockAndWhatDoesNotFit)
{
    // One byte more than the block, as a guard that must still be 0xEE after the longest names
    // were written.
    unsigned char block[GW_REG_BLOCK_LN + 1];
    block[GW_REG_BLOCK_LN] = 0xEE;
    ASSERT_EQ(GwIGenRegBlock(block, "alpha", "PROG1"), 0);
    EXPECT_EQ(FakeGateway::Hex(block, GW_REG_BLOCK_LN), FakeGateway::Golden({"register", "alpha", "PROG1"}));
    // The longest names that are accepted: 63 characters for the program and 127 for the host. The
    // cases further down add one character to each and are refused.
    std::string id63(63, 'p'), host127(127, 'h');
    ASSERT_EQ(GwIGenRegBlock(block, host127.c_str(), id63.c_str()), 0);
    EXPECT_EQ(FakeGateway::Hex(block, GW_REG_BLOCK_LN), FakeGateway::Golden({"register", host127, id63}));
    EXPECT_EQ(block[GW_REG_BLOCK_LN], 0xEE);

    ErrClear();
    // field is the name the error detail must give, which tells the two parameters apart: the
    // program is reported as my_service, the host as my_hostname. "PROG 1" is short enough but
    // refused for its blank, whereas a request simply cuts a name there.
    struct Case {
        std::string host, program, field;
    } cases[] = {
        {"alpha", std::string(64, 'p'), "my_service"},
        {"alpha", "PROG 1", "my_service"},
        {std::string(128, 'h'), "PROG1", "my_hostname"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GwIGenRegBlock(block, c.host.c_str(), c.program.c_str()), CPIC_RC_NET_CONV);
        EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "converting to/from net format failed");
        EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_DETAIL)), "field = " + c.field + ", rc=32");
        EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "GWLIB (TCP/IP)");
    }
}

TEST_F(GwConnect, ClientConnectAsTheGatewayReadsIt)
{
    FakeGateway gw;
    const unsigned char id[8] = {'C', 'O', 'N', 'V', '0', '0', '0', '1'};
    ASSERT_EQ(connect(gw, NORMAL_CLIENT, "PROG1", 0, id, 77), 0);
    EXPECT_NE(hdl, NI_INVALID_HDL);
    // An ordinary connect uses one connection for both directions, so both handles must be the
    // same.
    EXPECT_EQ(hdl, hdl2);
    EXPECT_EQ(version, 6);
    EXPECT_EQ(accept, 0x0B);
    EXPECT_EQ(snc, 0);
    // cp has no terminating zero, so it is compared by length; four zero bytes are expected when
    // the peer was given no code page.
    EXPECT_EQ(std::string(cp, 4), std::string(4, '\0'));
    // Transcript lines start with the number of the connection at the peer, so "1 " is the first
    // one made in this test.
    std::string req = gw.waitFor("1 request ");
    EXPECT_EQ(req, "1 request " + FakeGateway::Golden({"request", "3", "127.0.0.1", "PROG1", "1100", "alpha",
                                                       "CONV0001", "77"}));
    EXPECT_EQ(gw.waitFor("1 connect "),
              "1 connect type=3 addr=127.0.0.1 tp9=PROG1 cp=1100 host8=alpha tp8=PROG1 convid=CONV0001 version=6 "
              "accept=0x0b connidx=77");
    EXPECT_FALSE(gw.anyBad());
    EXPECT_NE(traced().find("GwIConnect: connect to gateway o.k.\n"), std::string::npos);
    // The peer reports "1 closed" once this end is closed. Both handles are reset because TearDown
    // would otherwise close the same handle again.
    NiCloseHandle(hdl);
    hdl = hdl2 = NI_INVALID_HDL;
    EXPECT_EQ(gw.waitFor("1 closed"), "1 closed");
}

// Names in the request end at their first blank; a program id that the
// registration block cannot carry whole never reaches the gateway.
TEST_F(GwConnect, NamesEndAtABlankAndOversizedProgramIdsAreRefused)
{
    FakeGateway gw;
    ASSERT_EQ(connect(gw, NORMAL_CLIENT, "AB CD"), 0);
    EXPECT_NE(gw.waitFor("1 connect ").find(" tp9=AB cp=1100 host8=alpha tp8=AB "), std::string::npos);
    EXPECT_FALSE(gw.anyBad());
    NiCloseHandle(hdl);
    hdl = hdl2 = NI_INVALID_HDL;
    gw.waitFor("1 closed");

    // The first id has a blank, the second is one character over the 63 that fit. Both must fail
    // while the block is built, before a connection is opened.
    for (const std::string &id : {std::string("AB CD"), std::string(64, 'P')}) {
        EXPECT_EQ(connect(gw, REGISTER_TP, id.c_str()), CPIC_RC_NET_CONV) << id;
        EXPECT_EQ(hdl, NI_INVALID_HDL);
    }
    // Gives a wrongly opened connection 0.1 s to reach the transcript. The waitFor after it polls
    // 1 * 10 times at 10 ms, about another 0.1 s, instead of the usual 5 s.
    usleep(100000);
    EXPECT_EQ(gw.waitFor("2 ", 1), "") << "a refused registration opened a connection";

    std::string id63(63, 'P');
    // The accepted registration is connection 2, directly after the client connect, which again
    // shows that the refused ones did not connect.
    ASSERT_EQ(connect(gw, REGISTER_TP, id63.c_str()), 0);
    EXPECT_EQ(gw.waitFor("2 registered"), "2 registered host=alpha program=" + id63);
    EXPECT_FALSE(gw.anyBad());
}

TEST_F(GwConnect, RegistrationAfterTheEcho)
{
    FakeGateway gw({"--echo", "--code-page", "4103", "--accept-info", "0x0f"});
    ASSERT_EQ(connect(gw, REGISTER_TP, "PROG1"), 0);
    EXPECT_EQ(std::string(cp, 4), "4103");
    // The 0x0f given to the peer, with bit 0x10 set in addition.
    EXPECT_EQ(accept, 0x1F);
    EXPECT_EQ(snc, 1);
    // The peer writes its transcript as a separate process, so the last expected line is awaited
    // before all lines are read at once.
    gw.waitFor("1 registered");
    std::vector<std::string> l = gw.lines();
    // Fatal, because the fixed indexes up to l[4] would otherwise read past the end. Indexes are
    // used instead of prefixes to prove the order: echo first, then the registration block.
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[2], "1 echo ok");
    EXPECT_EQ(l[3], "1 register " + FakeGateway::Golden({"register", "alpha", "PROG1"}));
    EXPECT_EQ(l[4], "1 registered host=alpha program=PROG1");
    EXPECT_FALSE(gw.anyBad());
    // the registration's connection stays open for the requests that follow
    const char ping[8] = {'N', 'I', '_', 'P', 'I', 'N', 'G', 0};
    // The 8 bytes sent include the zero at the end of NI_PING.
    int sent = 0;
    EXPECT_EQ(NiWrite(hdl, ping, 8, 1000, &sent), 0);
    char answer[16];
    int got = 0;
    NI_RC rc = NiRead(hdl, answer, sizeof answer, 5000, &got);
    // The answer may come back as data or be reported as NIEPING; either is accepted, and the
    // transcript line shows that the peer took part.
    EXPECT_TRUE(rc == 0 || rc == NIEPING) << rc;
    EXPECT_EQ(gw.waitFor("1 pong"), "1 pong");
}

TEST_F(GwConnect, CountAnswers)
{
    // Four shorts take 8 bytes; answers of 6, 9 and 0 bytes are all refused, so a longer answer is
    // not simply cut. Each case needs its own peer, since switches are fixed when it starts.
    struct Case {
        std::vector<std::string> switches;
        GW_CONN_TYPE type;
        SAP_RETURN_CODE rc;
        short counters[4];
    } cases[] = {
        {{}, GET_NO_REGISTER_TP, 0, {3, 1, 0, 0}},
        {{"--counts", "5,-2,7,32767"}, CANCEL_REGISTER_TP, 0, {5, -2, 7, 32767}},
        {{"--count-length", "6"}, GET_NO_REGISTER_TP, INTERNAL_ERROR, {0, 0, 0, 0}},
        {{"--count-length", "9"}, GET_NO_REGISTER_TP, INTERNAL_ERROR, {0, 0, 0, 0}},
        {{"--count-length", "0"}, CANCEL_REGISTER_TP, INTERNAL_ERROR, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        FakeGateway gw(c.switches);
        ASSERT_EQ(connect(gw, c.type, "PROG1"), 0);
        // Preset to 9 so that the zeros expected after a refused answer show that the counters are
        // cleared on error, not left as they were.
        short counters[4] = {9, 9, 9, 9};
        EXPECT_EQ(GwIReadNoRegAnsw(hdl, 5000, counters), c.rc);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(counters[i], c.counters[i]) << i;
        // Asking for the count and cancelling send a registration block too, so the peer reports
        // them as registered.
        EXPECT_NE(gw.waitFor("1 registered"), "");
        EXPECT_FALSE(gw.anyBad());
        NiCloseHandle(hdl);
        hdl = hdl2 = NI_INVALID_HDL;
    }
}

// A gateway may ping before it answers the connect (the request offers
// PING) and before the count answer: the ping is answered and the answer
// read within the same time-out, for every kind of connect.
TEST_F(GwConnect, PingBeforeTheAnswer)
{
    const unsigned char id[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    struct Case {
        GW_CONN_TYPE type;
        const unsigned char *convId;
    } cases[] = {{NORMAL_CLIENT, nullptr}, {NORMAL_CLIENT, id}, {REGISTER_TP, nullptr}, {GET_NO_REGISTER_TP, nullptr},
                 {CANCEL_REGISTER_TP, nullptr}};
    for (const Case &c : cases) {
        FakeGateway gw({"--ping"});
        hdl = hdl2 = NI_INVALID_HDL;
        ASSERT_EQ(connect(gw, c.type, "PROG1", 0, c.convId), 0) << (int)c.type;
        EXPECT_EQ(version, 6);
        // These two kinds read a second answer, the counts, and the peer pings before each answer.
        // Hence two pongs are awaited with waitCount; waitFor would already return at the first.
        if (c.type == GET_NO_REGISTER_TP || c.type == CANCEL_REGISTER_TP) {
            short counters[4] = {9, 9, 9, 9};
            EXPECT_EQ(GwIReadNoRegAnsw(hdl, 5000, counters), 0) << (int)c.type;
            EXPECT_EQ(counters[0], 3);
            EXPECT_EQ(counters[1], 1);
            EXPECT_TRUE(gw.waitCount("1 pong received", 2)) << (int)c.type;
        } else {
            EXPECT_NE(gw.waitFor("1 pong received"), "") << (int)c.type;
        }
        EXPECT_FALSE(gw.anyBad());
        NiCloseHandle(hdl);
        hdl = hdl2 = NI_INVALID_HDL;
    }
}

// Every answer check against the peer: the code, what went into the error
// information, and whether the connection was closed.
TEST_F(GwConnect, AnswerChecks)
{
    // errText has three meanings: null requires that no error information exists, a text must
    // match together with component and code, and "" leaves the error information unchecked. The
    // lengths 564 and 565 mark the limit: the first is still accepted, the second fails in the
    // read.
    struct Case {
        std::vector<std::string> switches;
        SAP_RETURN_CODE rc;
        const char *errText;  // the error information afterwards; null: none
    } cases[] = {
        {{"--short-answer"}, INTERNAL_ERROR, nullptr},
        {{"--long-answer", "100"}, 0, nullptr},
        {{"--long-answer", "564"}, 0, nullptr},
        {{"--long-answer", "565"}, NI_READ_FAILED, ""},
        {{"--rc", "236"}, 236, nullptr},
        {{"--rc", "236", "--error-record", "ascii"}, 236, "gateway says no"},
        {{"--rc", "672", "--error-record", "ebcdic"}, 672, "gateway says no"},
        {{"--rc", "665", "--error-record", "broken"}, 665, nullptr},
        {{"--rc", "665", "--error-record", "huge"}, NI_READ_FAILED, ""},
        {{"--rc", "-5"}, -5, nullptr},
        {{"--close-before-answer"}, NI_READ_FAILED, ""},
        {{"--version", "5"}, 0, nullptr},
    };
    for (const Case &c : cases) {
        FakeGateway gw(c.switches);
        // Error information outlives a call, so without this a record from one case would make the
        // next case that expects none fail.
        ErrClear();
        hdl = hdl2 = NI_INVALID_HDL;
        SAP_RETURN_CODE rc = connect(gw, NORMAL_CLIENT, "PROG1");
        // The label for failures. A case with more than two switches has four, so index 3 exists:
        // {"--rc", "236", "--error-record", "ascii"} gives "--rc ascii".
        std::string what = c.switches[0] + (c.switches.size() > 2 ? " " + c.switches[3] : "");
        EXPECT_EQ(rc, c.rc) << what;
        if (c.errText == nullptr) {
            EXPECT_EQ(ErrIsAInfo(), 0) << what;
        } else if (c.errText[0] != 0) {
            EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), c.errText) << what;
            EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "SAP-Gateway") << what;
            // The gateway's code is also kept in the error information, as decimal text.
            EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_RC)), std::to_string(c.rc)) << what;
        }
        if (rc == 0) {
            EXPECT_EQ(version, c.switches[0] == "--version" ? 5 : 6);
            NiCloseHandle(hdl);
        } else {
            // After a refused answer the caller gets no handle, so the connect itself must close
            // the connection. The peer's "1 closed" confirms this, except where the peer was the
            // one to close.
            EXPECT_EQ(hdl, NI_INVALID_HDL) << what;
            if (c.switches[0] != "--close-before-answer") {
                EXPECT_NE(gw.waitFor("1 closed"), "") << what << ": the connection stays open";
            }
        }
        hdl = hdl2 = NI_INVALID_HDL;
    }
    // The trace is searched once after the loop, so this shows that some case produced each
    // message, not which one.
    EXPECT_NE(traced().find("GwIConnCheckAnsw: incomplete answer from gateway"), std::string::npos);
    EXPECT_NE(traced().find("GwIConnCheckAnsw: no valid error info from gateway ("), std::string::npos);
}

// Old gateways: the answer never comes, the datagram goes to the same port.
TEST_F(GwConnect, DatagramConnect)
{
    FakeGateway gw({"--datagram"});
    std::string lu = ownHost();
    // Without compat the failed read is returned as it is. The next call shows that a registration
    // does not fall back even with compat set; the client connect after it does.
    EXPECT_EQ(connect(gw, NORMAL_CLIENT, "PROG1", 0), NI_READ_FAILED);
    EXPECT_EQ(connect(gw, REGISTER_TP, "PROG1", 1), NI_READ_FAILED);
    const unsigned char id[8] = {'C', 'O', 'N', 'V', '0', '0', '0', '2'};
    ASSERT_EQ(connect(gw, NORMAL_CLIENT, "PROG1", 1, id), 0);
    // The old connect yields two connections, one to read from and one to write to.
    EXPECT_NE(hdl, hdl2);
    EXPECT_EQ(version, 6);
    EXPECT_EQ(accept, 0);
    std::string dg = gw.waitFor("dg connect ");
    EXPECT_NE(dg.find("type=1 "), std::string::npos) << dg;
    EXPECT_NE(dg.find(" lu=" + lu + " tp=PROG1 version=6 convid=CONV0002 hostaddr=127.0.0.1 zero=ok"), std::string::npos)
        << dg;
    EXPECT_NE(gw.waitFor("dg connected 2"), "");
    int sent = 0;
    // Texts of different length, 12 and 13 bytes without the terminating zero, show which handle
    // belongs to which connection: hdl must arrive as dg1 and hdl2 as dg2.
    ASSERT_EQ(NiWrite(hdl, "to-read-side", 12, 1000, &sent), 0);
    ASSERT_EQ(NiWrite(hdl2, "to-write-side", 13, 1000, &sent), 0);
    EXPECT_EQ(gw.waitFor("dg1 packet"), "dg1 packet 12 " + FakeGateway::Hex("to-read-side", 12));
    EXPECT_EQ(gw.waitFor("dg2 packet"), "dg2 packet 13 " + FakeGateway::Hex("to-write-side", 13));
    std::string t = traced();
    EXPECT_NE(t.find("GwIConnect: new connect failed, try old one\n"), std::string::npos);
    EXPECT_NE(t.find("GwIOldConnect: connect to gw_write o.k.\n"), std::string::npos);
}

// A gateway named by a route: the old connect needs a route of one hop and
// takes the host of that hop (without its service part); two hops are refused.
TEST_F(GwConnect, DatagramConnectThroughRoutes)
{
    FakeGateway gw({"--datagram"});
    ownHost();
    std::string oneHop = "/H/127.0.0.1/S/" + gw.service();
    ASSERT_EQ(connect(gw, NORMAL_CLIENT, "PROG1", 1, nullptr, -1, oneHop.c_str()), 0);
    EXPECT_NE(hdl, hdl2);
    EXPECT_NE(gw.waitFor("dg connected 2"), "");
    // Both handles are open and distinct, so both are closed before the next connect overwrites
    // them.
    NiCloseHandle(hdl);
    NiCloseHandle(hdl2);
    hdl = hdl2 = NI_INVALID_HDL;

    EXPECT_NE(traced().find("GwIConnect: new connect failed, try old one\n"), std::string::npos);

    // The same helper runs another peer script here; it too prints its port first, so service()
    // works for the route.
    FakeGateway router({}, "fakerouter.py");
    std::string twoHops = "/H/127.0.0.1/S/" + router.service() + "/H/127.0.0.1/S/" + gw.service();
    // The code is INTERNAL_ERROR and not the NI_READ_FAILED of a connect without compat: the
    // fall-back was tried and turned down because of the second hop.
    EXPECT_EQ(connect(gw, NORMAL_CLIENT, "PROG1", 1, nullptr, -1, twoHops.c_str()), INTERNAL_ERROR);
    EXPECT_EQ(hdl, NI_INVALID_HDL);
    EXPECT_NE(traced().find("GwIConnect: no old connect with route"), std::string::npos);
    EXPECT_NE(gw.waitFor("2 connect type=3 "), "") << "the request went through the router";
}

// Only the gateway the datagram went to is taken on the announced ports.
TEST_F(GwConnect, DatagramConnectRefusesAnotherPeer)
{
    FakeGateway gw({"--datagram", "--intruder"});
    ownHost();
    EXPECT_EQ(connect(gw, NORMAL_CLIENT, "PROG1", 1), GW_NI_ERROR);
    EXPECT_EQ(hdl, NI_INVALID_HDL);
    EXPECT_NE(gw.waitFor("dg intruder connected"), "");
    EXPECT_NE(traced().find("connection from 127.0.0.2 is not the gateway"), std::string::npos);
}

TEST_F(GwConnect, NetworkFailuresMapToGatewayCodes)
{
    // a port nobody listens on
    int port;
    {
        // A peer is started just to learn a port number. The inner block ends it before the port
        // is used, so that the connect finds no listener there.
        FakeGateway gw;
        port = gw.port;
    }
    std::string closed = std::to_string(port);
    EXPECT_EQ(GwIConnect(NORMAL_CLIENT, "127.0.0.1", nullptr, closed.c_str(), "alpha", &me, "P", nullptr, &hdl,
                         &hdl2, nullptr, nullptr, nullptr, 5000, 0, nullptr, -1, nullptr, nullptr),
              GW_CONNECT_FAILED);
    EXPECT_EQ(GwIConnect(NORMAL_CLIENT, "127.0.0.1", nullptr, "no-such-service-xyz", "alpha", &me, "P", nullptr,
                         &hdl, &hdl2, nullptr, nullptr, nullptr, 5000, 0, nullptr, -1, nullptr, nullptr),
              GW_SERVICE_UNKNOWN);
    // An empty host name with no address to replace it is an unknown host.
    EXPECT_EQ(GwIConnectToGw("", nullptr, "3300", &hdl, 1000), GW_HOST_UNKNOWN);
    EXPECT_EQ(GwCheck2("127.0.0.1", closed.c_str(), 1000), GW_NI_ERROR);  // the probes know no 236
    EXPECT_EQ(hdl, NI_INVALID_HDL);

    // no host name: the address names the gateway
    FakeGateway gw;
    NI_HOSTADR lo = Loopback();
    // The null pointers for version, accept, snc and cp show that these outputs are optional in a
    // successful connect too.
    ASSERT_EQ(GwIConnect(NORMAL_CLIENT, nullptr, &lo, gw.service().c_str(), "alpha", &me, "P", nullptr, &hdl,
                         &hdl2, nullptr, nullptr, nullptr, 5000, 0, nullptr, -1, nullptr, nullptr),
              0);
    EXPECT_NE(traced().find("GwIConnectToGw: connect to gateway >"), std::string::npos);
}

// The system log as the hook receives it.
static std::string slogged;
// The text comes with a length and is appended by it, without relying on a terminating zero.
static void SlogWrite(int, const char *text, int length) { slogged.append(text, (size_t)length); }
// Fills a fixed field of n bytes, padded with blanks and without a terminating zero: "abc" in a
// field of 5 becomes "abc" and two blanks. strnlen keeps a text of n or more characters within the
// field.
static void SlogCopy(char *field, const char *text, int n)
{
    size_t len = strnlen(text, (size_t)n);
    memcpy(field, text, len);
    memset(field + len, ' ', (size_t)n - len);
}

// A gateway named by a route whose hop carries a password: the connect
// fails at the first hop, and neither the trace nor the system log shows
// the password, while both name the route.
TEST_F(GwConnect, ARoutePasswordStaysOutOfTheTraceOfAFailedConnect)
{
    int port;
    {
        FakeGateway gw;
        port = gw.port;
    }
    std::string route = "/H/127.0.0.1/S/" + std::to_string(port) + "/P/Canary7secret/H/127.0.0.1/S/3300";
    // slogged is shared by the whole program, so it is emptied before the hook is set. The hook is
    // removed after the two calls so that later tests do not write into it.
    slogged.clear();
    CTrcHookRslg(nullptr, SlogWrite, SlogCopy);
    EXPECT_NE(GwIConnectToGw(route.c_str(), nullptr, "3300", &hdl, 1000), 0);
    EXPECT_NE(GwConnectSapWp(7, route.c_str(), "3300", &hdl2, 1, nullptr), 0);
    CTrcHookRslg(nullptr, nullptr, nullptr);
    EXPECT_EQ(hdl, NI_INVALID_HDL);
    // Used as a substring, so what follows the mask in the output is left open.
    std::string masked = "/H/127.0.0.1/S/" + std::to_string(port) + "/P/***";
    EXPECT_NE(traced().find("connect to gateway >" + masked), std::string::npos) << traced();
    EXPECT_NE(slogged.find(masked), std::string::npos) << slogged;
    // Searching for the front part also finds a password that was cut short, which a search for
    // the whole word would miss.
    EXPECT_EQ(traced().find("Canary7"), std::string::npos) << traced();
    EXPECT_EQ(slogged.find("Canary7"), std::string::npos) << slogged;
}

// A host name that only a name server could know: in a network namespace
// of its own, so that nothing leaves the machine.
static int UnknownHostInOwnNamespace()
{
    // A new network namespace has no route out, so the lookup cannot reach a name server. Making
    // one needs privileges; 77 tells the parent to skip the test instead of failing it.
    if (unshare(CLONE_NEWNET) != 0)
        return 77;
    // This runs outside the GwConnect fixture, whose SetUp would have done it.
    NiInit();
    NI_HDL h = NI_INVALID_HDL;
    return GwIConnectToGw("no-such-host.invalid", nullptr, "3300", &h, 1000) == GW_HOST_UNKNOWN ? 0 : 1;
}

TEST(GwConnectDeathTest, UnknownHost)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The namespace change applies to the child alone, so the tests that follow keep their
    // network. The child leaves with _exit so that it does not run the exit handlers it inherited
    // from the test program.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(UnknownHostInOwnNamespace());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code, so this is checked before the status is read as
    // one.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace of its own may be made here (unshare -n)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(GwConnect, ProbesAndWorkProcessConnect)
{
    FakeGateway gw;
    EXPECT_EQ(GwCheck2("127.0.0.1", gw.service().c_str(), 5000), 0);
    EXPECT_EQ(gw.waitFor("1 probe"), "1 probe type=1");
    // Waits for the end of the first probe, so that the next connection is clearly number 2.
    EXPECT_EQ(gw.waitFor("1 closed"), "1 closed");
    int32_t info = 0;
    EXPECT_EQ(GwInfo("127.0.0.1", gw.service().c_str(), &info), 0);
    EXPECT_EQ(memcmp(&info, "\x01\x02\x03\x04", 4), 0);  // the bytes as they stand
    // 4 + 124 hex digits are the 64 bytes of a request, zero after the first two bytes.
    EXPECT_EQ(gw.waitFor("2 request "), "2 request 0008" + std::string(124, '0'));
    // An answer too short to hold the information is an error, and the
    // output stays as it was.
    struct {
        // An information answer of 5 bytes is still too short and 6 is enough.
        const char *length;
        SAP_RETURN_CODE rc;
    } infoCases[] = {{"0", INTERNAL_ERROR}, {"5", INTERNAL_ERROR}, {"6", 0}};
    for (auto &c : infoCases) {
        FakeGateway shortInfo({"--info-length", c.length, "--info", "0x0a0b0c0d"});
        // Four equal bytes, so the check for an untouched output does not depend on the byte
        // order.
        int32_t out = 0x55555555;
        EXPECT_EQ(GwInfo("127.0.0.1", shortInfo.service().c_str(), &out), c.rc) << c.length;
        EXPECT_EQ(memcmp(&out, c.rc == 0 ? "\x0a\x0b\x0c\x0d" : "\x55\x55\x55\x55", 4), 0) << c.length;
    }
    int32_t partner = 0;
    ASSERT_EQ(GwConnectSapWp(7, "127.0.0.1", gw.service().c_str(), &hdl, 0x01020304, &partner), 0);
    EXPECT_EQ(partner, 4711);
    // After 020f come the 7 as 0007 and 0x01020304 with its high byte first; 16 + 112 digits again
    // make 64 bytes.
    EXPECT_EQ(gw.waitFor("3 request "), "3 request 020f000701020304" + std::string(112, '0'));
    // A missing host or service is refused with its own code, and hdl2 stays invalid for TearDown.
    EXPECT_EQ(GwConnectSapWp(7, nullptr, "x", &hdl2, 1, &partner), GW_HOST_UNKNOWN);
    EXPECT_EQ(GwConnectSapWp(7, "x", nullptr, &hdl2, 1, &partner), GW_SERVICE_UNKNOWN);

    FakeGateway refusing({"--rc", "242", "--error-record", "ascii"});
    ErrClear();
    // A handle of its own, because hdl still holds the work process connection from above.
    NI_HDL h = NI_INVALID_HDL;
    EXPECT_EQ(GwConnectSapWp(1, "127.0.0.1", refusing.service().c_str(), &h, 1, &partner), 242);
    EXPECT_EQ(h, NI_INVALID_HDL);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "gateway says no");
}

// The first half alone: the request goes out, the caller reads the answer.
TEST_F(GwConnect, RequestAloneThenTheAnswer)
{
    FakeGateway gw;
    unsigned char *request = nullptr;
    int length = 0, written = 0;
    // Returns once the request is written, with the block and its length handed back so that the
    // caller can compare what was sent.
    ASSERT_EQ(GwIAsyncConnSend(NORMAL_CLIENT, "127.0.0.1", nullptr, gw.service().c_str(), "alpha", &me, "PROG1", &hdl,
                               &hdl2, nullptr, &request, &length, &written, 5000, 5000, nullptr),
              0);
    EXPECT_EQ(length, 64);
    EXPECT_EQ(written, 64);
    EXPECT_EQ(FakeGateway::Hex(request, 64),
              FakeGateway::Golden({"request", "3", "127.0.0.1", "PROG1", "1100", "alpha", "-", "-1"}));
    unsigned char answer[GW_CONN_ANSWER_MAX];
    int got = 0;
    ASSERT_EQ(NiRead(hdl, answer, sizeof answer, 5000, &got), 0);
    // Takes the number of bytes read, not the buffer size, since the length is part of the check.
    // Outputs that are not wanted are null.
    EXPECT_EQ(GwIAsyncCheckAnsw(answer, got, &version, &accept, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(version, 6);
}
