// The client road against the fake gateway: the start and allocation as the
// gateway reads them, flow control, buffering and the vector send, receive
// answers (lengths, overlong and error answers, versions, pings), the resume
// after a time-out with really split packets, and cancel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpicconvtest.h"

class CpicClient : public CpicConvTest {
protected:
    // Switches buffering off for a conversation (every send goes out at once).
    static void Unbuffered(const unsigned char *id) { Conv(id)->buffering_state = CPIC_BUF_OFF; }
    static std::string Data(int n, char c = 'd') { return std::string((size_t)n, c); }
    // A started, unbuffered conversation that has sent data: true on success.
    bool StartAndSend(const FakeGateway &gw, unsigned char id[8], const std::string &data)
    {
        if (Start(gw, id) != CM_OK)
            return false;
        Unbuffered(id);
        int len = (int)data.size();
        return STSEND(id, data.data(), &len, nullptr, &rc) == CM_OK;
    }
    CM_RETURN_CODE Receive(const unsigned char *id, int requested = 16)
    {
        return STRCV(id, buf, requested, &dr, &rl, &sr, &rts, &rc);
    }
    std::string Got() const { return std::string(buf, rl > 0 ? (size_t)rl : 0); }
    CM_RETURN_CODE rc = -1;
    char buf[64];
    int dr = -1, rl = -1, sr = -1, rts = -1;
};

TEST_F(CpicClient, StartAndAllocateAsTheGatewayReadsThem)
{
    FakeGateway gw;
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    EXPECT_EQ(Id(id), "10000001");
    CPIC_CONVERSATION *c = Conv(id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->conn_idx, 41);  // from the answer to INITIALIZE_CONVERSATION
    EXPECT_EQ(c->protocol, 2);
    std::vector<std::string> p = Packets(gw, 1);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], Golden({"type=1", "prot=2", "info=5", "info2=1", "trace=2", "conv=________", "area=init",
                            "a.lu=app", "a.tp=PARTNER", "a.letter=I", "commidx=0", "params=init", "p.lu=app",
                            "p.user=tester", "p.tp=PARTNER"}));
    EXPECT_EQ(p[1], Golden({"type=5", "prot=2", "info=1", "conv=10000001", "connidx=41"}));
    EXPECT_EQ(gw.firstBad(), "");
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(STDEAL(id, &rc), 0);
    EXPECT_EQ(Conv(id), nullptr);
    // DEALLOCATE gets no answer: the gateway may log it after we return
    ASSERT_TRUE(gw.waitCount("1 packet ", 3));
    EXPECT_EQ(Packets(gw, 1)[2], Golden({"type=11", "prot=2", "conv=10000001", "connidx=41"}));
    EXPECT_EQ(STDEAL(id, &rc), 0);  // an unknown id is no error
}

TEST_F(CpicClient, StartFieldsAndTheirLimits)
{
    FakeGateway gw;
    setenv("USER", "averylongusername", 1);  // 14 and more characters go out as 12
    cpic_with_lu_addr = 1;
    CM_RETURN_CODE rc = -1;
    unsigned char id[8] = {'I', 'N', 'I', 'T', 'I', 'D', '0', '1'};
    ASSERT_EQ(SAP_STINIT3(id, "DEST12345", "localhost", "A_LONG_TP_NAME", "127.0.0.1", gw.service().c_str(), 'E',
                          3, nullptr, &rc),
              0);
    std::vector<std::string> p = Packets(gw, 1);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], Golden({"type=1", "prot=3", "info=7", "info2=1", "trace=3", "conv=INITID01", "area=init",
                            "a.dest=DEST1234", "a.lu=localhost", "a.tp=A_LONG_TP_NAME", "a.letter=E", "commidx=0",
                            "params=init", "p.lu=localhost", "p.user=averylonguser", "p.addr=127.0.0.1",
                            "p.tp=A_LONG_TP_NAME"}));
    // "*" is never looked up
    ASSERT_EQ(SAP_STINIT3(id, nullptr, "*", "TP", "127.0.0.1", gw.service().c_str(), 'E', 0, nullptr, &rc), 0);
    EXPECT_NE(gw.waitFor("2 init "), "");
    EXPECT_NE(gw.waitFor("2 init ").find(" addr=- "), std::string::npos) << gw.waitFor("2 init ");

    // a protocol that is none, a missing destination, too long a host
    EXPECT_EQ(SAP_STINIT3(id, nullptr, "h", "TP", "127.0.0.1", gw.service().c_str(), 'X', 0, nullptr, &rc), 19);
    EXPECT_EQ(STINIT(id, nullptr, &rc), 775);
    EXPECT_EQ(errField(ERR_FLD_RC), "775");
    std::string host(129, 'h');
    EXPECT_EQ(SAP_STINIT3(id, nullptr, "h", "TP", host.c_str(), gw.service().c_str(), 'I', 0, nullptr, &rc), 19);
    for (int i = 0; i < cpic_max_conv; i++) {
        if (conv_proto[i].in_use) {
            EXPECT_NE(conv_proto[i].write_hdl, NI_INVALID_HDL) << "a failed start left a record behind";
        }
    }
    EXPECT_EQ(gw.firstBad(), "");
}

TEST_F(CpicClient, OwnTpNameForLaterConnects)
{
    FakeGateway gw;
    CM_RETURN_CODE rc = -1;
    std::string tp64(64, 'T');
    EXPECT_EQ(STSLTP(tp64.c_str(), 65, &rc), 19);
    EXPECT_EQ(STSLTP(tp64.c_str(), 64, &rc), 0);
    EXPECT_EQ(my_TP_name, tp64);
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id, "PARTNER", false), 0);
    EXPECT_NE(gw.waitFor("1 connect ").find(" tp9=TTTTTTTTT "), std::string::npos);
}

// Five sends go without waiting, the sixth waits for the acknowledgement.
TEST_F(CpicClient, FlowControlOfSevenSends)
{
    FakeGateway gw({"--rts"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    Unbuffered(id);
    std::string data = Data(100);
    std::vector<int> rts;
    for (int i = 0; i < 7; i++) {
        int len = 100, r = -1;
        CM_RETURN_CODE rc = -1;
        ASSERT_EQ(STSEND(id, data.data(), &len, &r, &rc), 0) << i;
        rts.push_back(r);
    }
    std::vector<std::string> rq = Requests(gw, 1);
    std::vector<std::string> want = {"INITIALIZE_CONVERSATION", "ALLOCATE", "ASEND_DATA", "ASEND_DATA",
                                     "ASEND_DATA", "ASEND_DATA", "ASEND_DATA", "SEND_DATA"};
    ASSERT_TRUE(gw.waitCount("1 rq ", 9));
    rq = Requests(gw, 1);
    want.push_back("ASEND_DATA");
    EXPECT_EQ(rq, want);
    std::vector<std::string> p = Packets(gw, 1);
    EXPECT_EQ(p[7], Golden({"type=7", "prot=2", "info=1", "conv=10000001", "connidx=41", "area=len", "a.len=100",
                            "data=" + Hex(data)}));
    EXPECT_EQ(p[8], Golden({"type=8", "prot=2", "conv=10000001", "connidx=41", "area=len", "a.len=100",
                            "data=" + Hex(data)}));
    // the partner's request to send comes with the acknowledgement (bytes 52-55)
    EXPECT_EQ(rts, std::vector<int>({0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(gw.firstBad(), "");
}

TEST_F(CpicClient, SendLengths)
{
    FakeGateway gw;
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    Unbuffered(id);
    std::string big = Data(32001);
    CM_RETURN_CODE rc = -1;
    for (int bad : {32001, -1}) {
        int len = bad;
        EXPECT_EQ(STSEND(id, big.data(), &len, nullptr, &rc), 19) << bad;
        EXPECT_EQ(errField(ERR_FLD_RC), "769");
    }
    int len = 32000;
    EXPECT_EQ(STSEND(id, big.data(), &len, nullptr, &rc), 0);
    len = 0;
    EXPECT_EQ(STSEND(id, big.data(), &len, nullptr, &rc), 0);
    ASSERT_TRUE(gw.waitCount("1 packet ", 4));
    EXPECT_EQ(Packets(gw, 1)[3], Golden({"type=8", "prot=2", "conv=10000001", "connidx=41", "area=len", "a.len=0"}));
    EXPECT_EQ(Packets(gw, 1)[2].size(), 2u * (80 + 32000));
    char buf[8];
    int dr, rl, sr, rts;
    EXPECT_EQ(STRCV(id, buf, 32001, &dr, &rl, &sr, &rts, &rc), 19);
}

// The first send after a receive is held; the next send takes it along.
TEST_F(CpicClient, HeldFirstSend)
{
    FakeGateway gw;
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    std::string a = Data(10, 'a'), b = Data(20, 'b');
    int len = 10;
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(STSEND(id, a.data(), &len, nullptr, &rc), 0);
    EXPECT_EQ(Conv(id)->buffering_state, (uint32_t)CPIC_BUF_HELD);
    len = 20;
    EXPECT_EQ(STSEND(id, b.data(), &len, nullptr, &rc), 0);
    EXPECT_EQ(len, 20);
    ASSERT_TRUE(gw.waitCount("1 rq ", 4));
    std::vector<std::string> p = Packets(gw, 1);
    EXPECT_EQ(p[2], Golden({"type=8", "prot=2", "conv=10000001", "connidx=41", "area=len", "a.len=10",
                            "data=" + Hex(a)}));
    EXPECT_EQ(p[3], Golden({"type=8", "prot=2", "conv=10000001", "connidx=41", "area=len", "a.len=20",
                            "data=" + Hex(b)}));
    EXPECT_EQ(Conv(id)->buffering_state, (uint32_t)CPIC_BUF_OFF_AGAIN);
}

// A held send and the following receive are one SAP_SEND: the data, then
// the parameter block behind them.
TEST_F(CpicClient, HeldSendAndReceiveAreOneRequest)
{
    FakeGateway gw;
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    std::string req = Data(100, 'q');
    int len = 100;
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(STSEND(id, req.data(), &len, nullptr, &rc), 0);
    char buf[32000];
    int dr = -1, rl = -1, sr = -1, rts = -1;
    ASSERT_EQ(STRCV(id, buf, 32000, &dr, &rl, &sr, &rts, &rc), 0);
    EXPECT_EQ(dr, CM_COMPLETE_DATA_RECEIVED);
    EXPECT_EQ(rl, 100);
    EXPECT_EQ(sr, CM_SEND_RECEIVED);
    EXPECT_EQ(rts, 0);
    EXPECT_EQ(std::string(buf, 100), req);
    std::vector<std::string> p = Packets(gw, 1);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[2].size(), 2u * 188);
    EXPECT_EQ(p[2], Golden({"type=203", "prot=2", "info=5", "vector=12", "conv=10000001", "connidx=41",
                            "data=" + Hex(req), "params=send", "p.n=100", "p.req=32000"}));
    EXPECT_EQ(Conv(id)->buffering_state, (uint32_t)CPIC_BUF_ARMED);
    EXPECT_EQ(gw.firstBad(), "");
}

TEST_F(CpicClient, VectorSendOnItsOwn)
{
    FakeGateway gw({"--ack-data", "40000"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    CM_RETURN_CODE rc = -1;
    char buf[64] = "vector";
    int dr, rl, sr, rts;
    for (int vector : {1, 32}) {
        int n = 6, req = 10;
        EXPECT_EQ(SAP_CMVSEND(id, buf, &n, &req, &dr, &rl, &sr, &rts, &rc, vector), 19);
        EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("parameter=opcode"), std::string::npos);
    }
    int n = 6, req = 32001;
    EXPECT_EQ(SAP_CMVSEND(id, buf, &n, &req, &dr, &rl, &sr, &rts, &rc, F_V_RECEIVE), 19);
    // five asynchronous ones return at once, the sixth waits; what an
    // acknowledgement carries never reaches the caller's buffer, whatever
    // length was asked for
    for (int i = 0; i < 6; i++) {
        n = 6;
        req = i == 5 ? 100000 : 0;
        dr = rl = sr = -1;
        ASSERT_EQ(SAP_CMVSEND(id, buf, &n, &req, &dr, &rl, &sr, &rts, &rc, F_V_SEND_DATA), 0) << i;
        EXPECT_EQ(rl, 0);
    }
    n = 6;
    ASSERT_EQ(SAP_CMVSEND(id, buf, &n, &req, &dr, &rl, &sr, &rts, &rc, F_V_ALLOCATE | F_V_SEND_DATA), 0);
    ASSERT_TRUE(gw.waitCount("1 packet ", 9));
    std::vector<std::string> p = Packets(gw, 1);
    EXPECT_EQ(p[2], Golden({"type=204", "prot=2", "info=4", "vector=4", "conv=10000001", "connidx=41",
                            "data=" + Hex("vector"), "params=send", "p.n=6"}));
    EXPECT_EQ(p[7], Golden({"type=203", "prot=2", "info=5", "vector=4", "conv=10000001", "connidx=41",
                            "data=" + Hex("vector"), "params=send", "p.n=6"}));
    EXPECT_EQ(p[8], Golden({"type=204", "prot=2", "info=4", "vector=20", "conv=10000001", "connidx=41",
                            "data=" + Hex("vector"), "params=send", "p.n=6"}));
    EXPECT_STREQ(buf, "vector");
    // the rest of the long acknowledgement was dropped: the next answer is read whole
    n = 6;
    req = 10;
    ASSERT_EQ(SAP_CMVSEND(id, buf, &n, &req, &dr, &rl, &sr, &rts, &rc, F_V_RECEIVE), 0);
    EXPECT_EQ(std::string(buf, (size_t)rl), "vectorvect");  // the echo of all nine sends, cut to what was asked
    EXPECT_EQ(dr, CM_INCOMPLETE_DATA_RECEIVED);
    EXPECT_EQ(gw.firstBad(), "");
}

// The received length is what arrived and what was asked for, whatever the
// header says; the rest of an answer longer than asked for is dropped and
// never taken for the next answer.
TEST_F(CpicClient, ReceivedLengthAndOverlongAnswers)
{
    struct Case {
        std::vector<std::string> switches;
    } cases[] = {{{"--lie-length", "1000"}}, {{"--overlong", "50"}}, {{"--overlong", "40000"}}};
    for (const Case &c : cases) {
        FakeGateway gw(c.switches);
        unsigned char id[8];
        ASSERT_EQ(Start(gw, id), 0);
        Unbuffered(id);
        for (int round = 0; round < 2; round++) {
            std::string data = Data(10, (char)('a' + round));
            int len = 10;
            CM_RETURN_CODE rc = -1;
            ASSERT_EQ(STSEND(id, data.data(), &len, nullptr, &rc), 0);
            char buf[64];
            memset(buf, 0, sizeof buf);
            int dr, rl = -1, sr, rts;
            ASSERT_EQ(STRCV(id, buf, 10, &dr, &rl, &sr, &rts, &rc), 0) << c.switches[0] << " " << round;
            EXPECT_EQ(rl, 10);
            EXPECT_EQ(std::string(buf, 10), data);
            EXPECT_EQ(buf[10], 0) << "written beyond the length asked for";
            EXPECT_EQ(sr, CM_SEND_RECEIVED);
        }
        EXPECT_EQ(gw.firstBad(), "");
    }
}

// Error information behind an answer: taken whole, nothing of it is data.
TEST_F(CpicClient, ErrorAnswersAndWrongVersions)
{
    {
        FakeGateway gw({"--error-answer", "1"});
        unsigned char id[8];
        EXPECT_EQ(Start(gw, id), 20);
        EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "gateway says no");
        EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "SAP-Gateway");
        EXPECT_EQ(Conv(id), nullptr);
    }
    {
        FakeGateway gw({"--error-answer", "9", "--error-cmrc", "17"});
        unsigned char id[8];
        ASSERT_EQ(Start(gw, id), 0);
        Unbuffered(id);
        char buf[16] = "untouched";
        int dr, rl = -1, sr, rts;
        CM_RETURN_CODE rc = -1;
        EXPECT_EQ(STRCV(id, buf, 16, &dr, &rl, &sr, &rts, &rc), 17);
        EXPECT_STREQ(buf, "untouched");
        EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "gateway says no");
        EXPECT_EQ(Conv(id), nullptr);
    }
    {
        FakeGateway gw({"--answer-version", "5"});
        unsigned char id[8];
        EXPECT_EQ(Start(gw, id), 20);
        EXPECT_EQ(errField(ERR_FLD_RC), "246");
        EXPECT_EQ(errField(ERR_FLD_DETAIL), "client version 6, gateway version 5");
    }
    {
        // a partner of version 5: its header length is 80, only byte 0 changes
        FakeGateway gw({"--version", "5"});
        unsigned char id[8];
        ASSERT_EQ(Start(gw, id), 0);
        EXPECT_EQ(Packets(gw, 1)[1], Golden({"version=5", "type=5", "prot=2", "info=1", "conv=10000001",
                                             "connidx=41"}));
        EXPECT_EQ(gw.firstBad(), "");
    }
    {
        // a header version whose length is not known is refused at the connect
        FakeGateway gw({"--version", "7"});
        unsigned char id[8];
        EXPECT_EQ(Start(gw, id), 20);
        EXPECT_EQ(errField(ERR_FLD_RC), "246");
        EXPECT_NE(gw.waitFor("1 closed"), "");
    }
}

// Pings before an answer are skipped: headers of type SAP_PING with or
// without data behind them, and the network interface's own ping.
TEST_F(CpicClient, PingsBeforeAnswers)
{
    std::vector<std::vector<std::string>> cases = {
        {"--ping-before", "2"}, {"--ping-before", "1", "--ping-data", "20"}, {"--ni-ping-before"}};
    for (auto &c : cases) {
        FakeGateway gw(c);
        unsigned char id[8];
        ASSERT_EQ(Start(gw, id), 0) << c[0];
        int len = 5;
        CM_RETURN_CODE rc = -1;
        ASSERT_EQ(STSEND(id, "hello", &len, nullptr, &rc), 0);
        char buf[16];
        int dr, rl = -1, sr, rts;
        ASSERT_EQ(STRCV(id, buf, 16, &dr, &rl, &sr, &rts, &rc), 0) << c[0];
        EXPECT_EQ(std::string(buf, (size_t)rl), "hello");
    }
}

// An answer that names another conversation (a late answer of one released
// earlier on the same connection) is dropped: the receive gets its own.
TEST_F(CpicClient, AnswersOfAnotherConversationAreDropped)
{
    FakeGateway gw({"--stray-answer", "9"});
    unsigned char id[8];
    ASSERT_TRUE(StartAndSend(gw, id, "hello"));
    ASSERT_EQ(Receive(id), 0);
    EXPECT_EQ(Got(), "hello");
    EXPECT_EQ(sr, CM_SEND_RECEIVED);
    EXPECT_NE(gw.waitFor("1 stray answer RECEIVE"), "");
    EXPECT_NE(traced().find("AsRcvFromGw: answer for conversation 99999999 dropped"), std::string::npos);
    // the next answer is read whole
    int len = 3;
    ASSERT_EQ(STSEND(id, "abc", &len, nullptr, &rc), 0);
    ASSERT_EQ(Receive(id), 0);
    EXPECT_EQ(Got(), "abc");
    EXPECT_EQ(gw.firstBad(), "");
}

// The system log as the hook receives it.
static std::string slogged;
static void SlogWrite(int, const char *text, int length) { slogged.append(text, (size_t)length); }
static void SlogCopy(char *field, const char *text, int n)
{
    size_t len = strnlen(text, (size_t)n);
    memcpy(field, text, len);
    memset(field + len, ' ', (size_t)n - len);
}

// A gateway named by a route whose hop carries a password: the password
// shows nowhere, not in the error information whose location names the
// gateway of a refused call, nor in what SAP_STINIT and SAP_STINFO record
// of a host they refuse or cannot reach, nor in the trace, the system log
// or the error text; the route itself is named with the password masked.
TEST_F(CpicClient, RoutePasswordsStayOutOfErrorsAndTraces)
{
    FakeGateway gw({"--alloc-rc", "1"});
    FakeGateway router({}, "fakerouter.py");
    int closedPort;
    {
        FakeGateway gone;
        closedPort = gone.port;
    }
    const std::string canary = "Canary7secret";
    auto route = [&](const std::string &first) {
        return "/H/127.0.0.1/S/" + first + "/P/" + canary + "/H/127.0.0.1/S/" + gw.service();
    };
    auto masked = [&](const std::string &first) {
        return "/H/127.0.0.1/S/" + first + "/P/***/H/127.0.0.1/S/" + gw.service();
    };
    auto record = [] {
        std::string all;
        for (int f = 0; f < ERR_FIELDS; f++)
            all += std::string(ErrGetFld(f)) + "|";
        return all + SAP_CMPERR();
    };
    slogged.clear();
    CTrcHookRslg(nullptr, SlogWrite, SlogCopy);
    // a call the gateway refuses, reached through the router
    unsigned char id[8];
    memset(id, ' ', 8);
    ASSERT_EQ(SAP_STINIT3(id, nullptr, "app", "PARTNER", route(router.service()).c_str(), gw.service().c_str(), 'I',
                          0, nullptr, &rc),
              0);
    EXPECT_EQ(STALLC(id, &rc), 1);
    EXPECT_EQ(errField(ERR_FLD_LOCATION), "SAP-Gateway on host " + masked(router.service()));
    std::string refused = record();
    // a gateway host longer than SAP_STINIT takes
    std::string tooLong = route(router.service()) + "/H/" + std::string(100, 'h');
    EXPECT_EQ(SAP_STINIT(nullptr, tooLong.c_str(), nullptr, ' '), 19);
    EXPECT_NE(errField(ERR_FLD_ERROR).find("/P/***"), std::string::npos) << errField(ERR_FLD_ERROR);
    std::string stinit = record();
    // a gateway SAP_STINFO cannot reach
    int first = 0, second = 0;
    std::string unreachable = route(std::to_string(closedPort));
    EXPECT_EQ(SAP_STINFO(unreachable.c_str(), gw.service().c_str(), &first, &second, &rc), 20);
    EXPECT_NE(errField(ERR_FLD_ERROR).find(masked(std::to_string(closedPort))), std::string::npos)
        << errField(ERR_FLD_ERROR);
    std::string stinfo = record();
    CTrcHookRslg(nullptr, nullptr, nullptr);
    for (const std::string *text : {&refused, &stinit, &stinfo, &slogged}) {
        EXPECT_EQ(text->find("Canary7"), std::string::npos) << *text;
    }
    EXPECT_EQ(traced().find("Canary7"), std::string::npos) << traced();
}

// Pings cost the time they take: a gateway that pings more often than once
// a second cannot stretch a wait beyond its time-out.
TEST_F(CpicClient, PingsCannotStretchAWait)
{
    FakeGateway gw({"--send-pings", "8:200"});
    unsigned char id[8];
    ASSERT_TRUE(StartAndSend(gw, id, "hello"));
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 1000, &rc), 0);
    EXPECT_EQ(Receive(id), CM_SAP_TIMEOUT_RETRY);
    EXPECT_NE(traced().find("AsRcvFromGw: timeout value adjusted: "), std::string::npos);
    // the answer behind the pings still comes, to the same call
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 5000, &rc), 0);
    EXPECT_EQ(Receive(id), 0);
    EXPECT_EQ(Got(), "hello");
}

// A receive that runs out of time returns 10001 and keeps what it read; the
// same call completes the answer in place, however it was split, and a ping
// that arrives split is still a ping.
TEST_F(CpicClient, ResumeAfterTimeoutWithSplitAnswers)
{
    struct Case {
        std::vector<std::string> switches;
        uint32_t kept;
    } cases[] = {
        {{"--split", "9:30"}, 30},
        {{"--split", "9:85"}, 85},
        {{"--ping-before", "1", "--split-ping", "9:30"}, 30},
    };
    for (const Case &k : cases) {
        FakeGateway gw(k.switches);
        std::string what = k.switches.back();
        unsigned char id[8];
        ASSERT_TRUE(StartAndSend(gw, id, "0123456789"));
        ASSERT_EQ(SAP_CMTIMEOUT2(id, 0, &rc), 0);
        // the first call with time-out 0 sends the request and does not read
        EXPECT_EQ(Receive(id), CM_SAP_TIMEOUT_RETRY);
        CPIC_CONVERSATION *c = Conv(id);
        EXPECT_EQ(c->timeout_count, 1u);
        EXPECT_EQ(c->interrupted_func, CMRCV);
        ASSERT_NE(gw.waitFor("1 split sent "), "") << what;
        EXPECT_EQ(Receive(id), CM_SAP_TIMEOUT_RETRY);
        EXPECT_EQ(c->kept_bytes, k.kept) << what;
        EXPECT_EQ(c->timeout_count, 2u);
        // another call than the pending one would take its answer: refused
        EXPECT_EQ(STALLC(id, &rc), 25);
        EXPECT_EQ(c->kept_bytes, k.kept);
        gw.command("go");
        ASSERT_NE(gw.waitFor("1 split rest sent"), "");
        ASSERT_EQ(SAP_CMTIMEOUT2(id, 5000, &rc), 0);
        ASSERT_EQ(Receive(id), 0) << what;
        EXPECT_EQ(Got(), "0123456789");
        EXPECT_EQ(c->kept_bytes, 0u);
        EXPECT_EQ(c->timeout_count, 0u);
        EXPECT_EQ(c->interrupted_func, 0);
        // a send while a receive is pending would be lost: it is refused
        ASSERT_EQ(SAP_CMTIMEOUT2(id, 0, &rc), 0);
        int len = 3;
        ASSERT_EQ(STSEND(id, "abc", &len, nullptr, &rc), 0);
        EXPECT_EQ(Receive(id), CM_SAP_TIMEOUT_RETRY);
        EXPECT_EQ(STSEND(id, "xyz", &len, nullptr, &rc), 25);
    }
}

// The call resumed after a time-out may ask for less than was read already:
// it gets the length it asks for and nothing is written beyond it; the rest
// of that answer is dropped, never taken for the next one.
TEST_F(CpicClient, ResumeAskingForLessThanIsKept)
{
    FakeGateway gw({"--split", "9:88"});
    unsigned char id[8];
    ASSERT_TRUE(StartAndSend(gw, id, "0123456789"));
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 0, &rc), 0);
    EXPECT_EQ(Receive(id), CM_SAP_TIMEOUT_RETRY);
    ASSERT_NE(gw.waitFor("1 split sent "), "");
    EXPECT_EQ(Receive(id), CM_SAP_TIMEOUT_RETRY);
    CPIC_CONVERSATION *c = Conv(id);
    ASSERT_EQ(c->kept_bytes, 88u);  // the header and 8 bytes of data
    gw.command("go");
    ASSERT_NE(gw.waitFor("1 split rest sent"), "");
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 5000, &rc), 0);
    memset(buf, 'X', sizeof buf);
    ASSERT_EQ(Receive(id, 4), 0);
    EXPECT_EQ(rl, 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(buf[4], 'X') << "written beyond the length asked for";
    EXPECT_EQ(c->kept_bytes, 0u);
    // the next answer is whole
    int len = 3;
    ASSERT_EQ(STSEND(id, "abc", &len, nullptr, &rc), 0);
    ASSERT_EQ(Receive(id), 0);
    EXPECT_EQ(Got(), "abc");
    EXPECT_EQ(gw.firstBad(), "");
}

// A gateway that takes the connection and then stays silent holds nobody:
// the answers it owes on its own (to the start, the allocation, the query
// of the TP name) are waited for with the receive time-out, or where that
// sets no limit (for a start also: asks not to wait, which a start cannot
// do) with the connect time-out; no answer in that time ends the call with
// 20 and releases the conversation. A limit the caller set stays a call to
// repeat. Each case runs in a process of its own, which an unbounded wait
// would not leave.
TEST_F(CpicClient, AnswersTheGatewayOwesAreWaitedForWithALimit)
{
    enum Step { INIT, ALLOC, EXTRACT };
    struct Case {
        std::vector<std::string> sw;
        const char *held;  // the request whose answer never comes, as the gateway logs it
        Step step;
        long timeout;  // the thread's receive time-out
        long connect;  // the connect time-out
        CM_RETURN_CODE want;
    } cases[] = {
        {{"--hold", "1"}, "INITIALIZE_CONVERSATION", INIT, SAP_CMBLOCK, 300, CM_PRODUCT_SPECIFIC_ERROR},
        {{"--hold", "1"}, "INITIALIZE_CONVERSATION", INIT, 0, 300, CM_PRODUCT_SPECIFIC_ERROR},
        // a late answer to a start that was asked not to wait still counts
        {{"--answer-delay", "100"}, nullptr, INIT, 0, 10000, CM_OK},
        {{"--hold", "5"}, "ALLOCATE", ALLOC, SAP_CMBLOCK, 300, CM_PRODUCT_SPECIFIC_ERROR},
        {{"--hold", "5"}, "ALLOCATE", ALLOC, 300, 60000, CM_SAP_TIMEOUT_RETRY},
        {{"--hold", "25"}, "EXTRACT_TP_NAME", EXTRACT, SAP_CMBLOCK, 300, CM_PRODUCT_SPECIFIC_ERROR},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.sw[0] + " " + k.sw[1] + " " + std::to_string(k.step) + " " + std::to_string(k.timeout));
        FakeGateway gw(k.sw);
        IN_OWN_PROCESS([&] {
            alarm(30);
            // the connect time-out, copied into every record from the start
            CM_RETURN_CODE rc;
            CpicProExit();
            CPIC_CHECK(SAP_CMCONNECTTIMEOUT(k.connect, &rc) == 0);
            CPIC_CHECK(STInitGlobals(&rc, 0) == 0);
            CPIC_CHECK(SAP_CMTIMEOUT(k.timeout, &rc) == 0);
            unsigned char id[8];
            CM_RETURN_CODE r = Start(gw, id, "PARTNER", k.step != INIT);
            if (k.step == EXTRACT) {
                CPIC_CHECK(r == CM_OK);
                char tp[64];
                int length = 0;
                r = STETPN(id, tp, &length, &rc);
            }
            CPIC_CHECK(k.held == nullptr || gw.waitFor(std::string("1 hold ") + k.held) != "");
            CPIC_CHECK(r == k.want);
            if (k.want != CM_PRODUCT_SPECIFIC_ERROR) {
                CPIC_CHECK(Conv(id) != nullptr);
                CPIC_CHECK(Conv(id)->timeout_count == (k.want == CM_SAP_TIMEOUT_RETRY ? 1u : 0u));
                return 0;
            }
            CPIC_CHECK(errField(ERR_FLD_RC) == "-5");  // the network layer's time-out
            for (int i = 0; i < cpic_max_conv; i++)
                CPIC_CHECK(conv_proto[i].in_use == 0);
            return 0;
        }());
    }
}

TEST_F(CpicClient, CancelAfterAReceiveTimeout)
{
    FakeGateway gw({"--hold", "9"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    Unbuffered(id);
    CM_RETURN_CODE rc = -1;
    int type = SAP_CM_CANCEL_SOFT;
    EXPECT_EQ(SAP_CMCANCEL(id, &type, &rc), 25);  // nothing timed out yet
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "called function SAP_CMCANCEL in state without timeouts=0");
    type = 2;
    EXPECT_EQ(SAP_CMCANCEL(id, &type, &rc), 19);
    int len = 4;
    ASSERT_EQ(STSEND(id, "ping", &len, nullptr, &rc), 0);
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 200, &rc), 0);
    char buf[16];
    int dr, rl, sr, rts;
    EXPECT_EQ(STRCV(id, buf, 16, &dr, &rl, &sr, &rts, &rc), CM_SAP_TIMEOUT_RETRY);
    ASSERT_NE(gw.waitFor("1 hold RECEIVE"), "");
    type = SAP_CM_CANCEL_SOFT;
    EXPECT_EQ(SAP_CMCANCEL(id, &type, &rc), 0);
    EXPECT_EQ(rc, 0);
    CPIC_CONVERSATION *c = Conv(id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->timeout_count, 0u);
    EXPECT_EQ(c->cancel_request, 0);
    ASSERT_TRUE(gw.waitCount("1 packet ", 5));
    EXPECT_EQ(Packets(gw, 1)[4], Golden({"type=213", "prot=2", "info=1", "info3=8", "conv=10000001", "connidx=41"}));
    EXPECT_NE(gw.waitFor("1 cancel confirmed"), "");
    // the conversation goes on
    gw.command("go");
    len = 4;
    ASSERT_EQ(STSEND(id, "more", &len, nullptr, &rc), 0);
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 5000, &rc), 0);
    ASSERT_EQ(STRCV(id, buf, 16, &dr, &rl, &sr, &rts, &rc), 0);
    EXPECT_EQ(std::string(buf, (size_t)rl), "more");
    EXPECT_EQ(gw.firstBad(), "");
}

// A timed-out synchronous send, canceled: once the gateway confirms, the
// send is no longer the interrupted call, and the conversation receives.
TEST_F(CpicClient, CancelAfterASendTimeout)
{
    FakeGateway gw({"--hold", "7"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    Unbuffered(id);
    for (int i = 0; i < 5; i++) {
        int len = 1;
        ASSERT_EQ(STSEND(id, "x", &len, nullptr, &rc), 0) << i;
    }
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 200, &rc), 0);
    int len = 1;
    EXPECT_EQ(STSEND(id, "x", &len, nullptr, &rc), CM_SAP_TIMEOUT_RETRY);  // the sixth waits for its acknowledgement
    EXPECT_EQ(Conv(id)->interrupted_func, CMSEND);
    ASSERT_NE(gw.waitFor("1 hold SEND_DATA"), "");
    int type = SAP_CM_CANCEL_HARD;
    ASSERT_EQ(SAP_CMCANCEL(id, &type, &rc), 0);
    CPIC_CONVERSATION *c = Conv(id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->timeout_count, 0u);
    EXPECT_EQ(c->interrupted_func, 0);
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 5000, &rc), 0);
    ASSERT_EQ(Receive(id), 0);
    EXPECT_EQ(Got(), "xxxxxx");
    EXPECT_EQ(sr, CM_SEND_RECEIVED);
    EXPECT_EQ(gw.firstBad(), "");
}

// A gateway that never confirms a cancel cannot hold the caller: the
// answers of the canceled call are dropped up to a bound.
TEST_F(CpicClient, CancelWithoutConfirmation)
{
    FakeGateway gw({"--hold", "9", "--cancel-no-confirm", "40"});
    unsigned char id[8];
    ASSERT_TRUE(StartAndSend(gw, id, "ping"));
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 0, &rc), 0);
    EXPECT_EQ(Receive(id), CM_SAP_TIMEOUT_RETRY);
    int type = SAP_CM_CANCEL_HARD;
    EXPECT_EQ(SAP_CMCANCEL(id, &type, &rc), 20);
    EXPECT_EQ(Conv(id), nullptr);
    // the cancel is never confirmed: the gateway may log it after we return
    ASSERT_TRUE(gw.waitCount("1 packet ", 5));
    EXPECT_EQ(Packets(gw, 1)[4], Golden({"type=213", "prot=2", "info=1", "info3=4", "conv=10000001", "connidx=41"}));
}

// The partner's cancel request: further sends are refused until it is
// confirmed; the confirmation switches buffering on.
TEST_F(CpicClient, PartnerCancelRequest)
{
    FakeGateway gw({"--partner", "c"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    Unbuffered(id);
    CM_RETURN_CODE rc = -1;
    char buf[16];
    int dr, rl, sr, rts;
    EXPECT_EQ(STRCV(id, buf, 16, &dr, &rl, &sr, &rts, &rc), CM_CANCEL_REQUEST);
    int len = 1;
    EXPECT_EQ(STSEND(id, "x", &len, nullptr, &rc), 25);
    EXPECT_EQ(ErrIsAInfo(), 1);
    EXPECT_EQ(SAP_CMCANCELED(id, &rc), 0);
    EXPECT_EQ(Conv(id)->buffering_state, (uint32_t)CPIC_BUF_ARMED);
    EXPECT_EQ(SAP_CMCANCELED(id, &rc), 25);
    ASSERT_TRUE(gw.waitCount("1 packet ", 4));
    EXPECT_EQ(Packets(gw, 1)[3], Golden({"type=214", "prot=2", "conv=10000001", "connidx=41"}));
}

// The answer to a receive that timed out may carry an error code (here the
// partner's cancel request): it is the answer all the same, so the next
// receive asks anew and a send is no longer held to the receive.
TEST_F(CpicClient, ErrorAnswerAfterATimeoutEndsThePendingReceive)
{
    FakeGateway gw({"--partner", "c,s:414243,t"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    Unbuffered(id);
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 0, &rc), 0);
    EXPECT_EQ(Receive(id), CM_SAP_TIMEOUT_RETRY);  // the RECEIVE goes, nothing is read yet
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 5000, &rc), 0);
    EXPECT_EQ(Receive(id), CM_CANCEL_REQUEST);
    CPIC_CONVERSATION *c = Conv(id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->timeout_count, 0u);
    EXPECT_EQ(c->interrupted_func, 0);
    ASSERT_EQ(SAP_CMCANCELED(id, &rc), 0);
    Unbuffered(id);
    ASSERT_EQ(Receive(id), 0);
    EXPECT_EQ(Got(), "ABC");
    EXPECT_EQ(gw.linesWith("1 receive req=").size(), 2u);
    int len = 2;
    EXPECT_EQ(STSEND(id, "ok", &len, nullptr, &rc), 0);
    EXPECT_EQ(gw.firstBad(), "");
}

// Data that come with the partner's deallocation are delivered, and the
// conversation is gone.
TEST_F(CpicClient, DeallocationWithData)
{
    FakeGateway gw({"--partner", "s:414243,d"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    CM_RETURN_CODE rc = -1;
    char buf[16];
    int dr, rl = -1, sr, rts;
    EXPECT_EQ(STRCV(id, buf, 16, &dr, &rl, &sr, &rts, &rc), CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(std::string(buf, (size_t)rl), "ABC");
    EXPECT_EQ(ErrIsAInfo(), 0);
    EXPECT_EQ(Conv(id), nullptr);
    int len = 1;
    EXPECT_EQ(STSEND(id, "x", &len, nullptr, &rc), 19);
    EXPECT_NE(gw.waitFor("1 closed"), "");
}

// A record longer than asked for comes in pieces.
TEST_F(CpicClient, IncompleteData)
{
    FakeGateway gw({"--partner", "s:" + Hex(std::string(50, 'z')) + ",t"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    CM_RETURN_CODE rc = -1;
    char buf[64];
    int dr, rl, sr, rts;
    ASSERT_EQ(STRCV(id, buf, 20, &dr, &rl, &sr, &rts, &rc), 0);
    EXPECT_EQ(dr, CM_INCOMPLETE_DATA_RECEIVED);
    EXPECT_EQ(rl, 20);
    EXPECT_EQ(sr, 0);
    ASSERT_EQ(STRCV(id, buf, 64, &dr, &rl, &sr, &rts, &rc), 0);
    EXPECT_EQ(dr, CM_COMPLETE_DATA_RECEIVED);
    EXPECT_EQ(rl, 30);
    EXPECT_EQ(sr, CM_SEND_RECEIVED);
}

TEST_F(CpicClient, SynchronisationAskedByTheGateway)
{
    FakeGateway gw({"--sync-req"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    Unbuffered(id);
    CM_RETURN_CODE rc = -1;
    for (int i = 0; i < 6; i++) {
        int len = 1;
        ASSERT_EQ(STSEND(id, "s", &len, nullptr, &rc), 0);
    }
    std::vector<std::string> rq = Requests(gw, 1);
    ASSERT_GE(rq.size(), 9u);
    EXPECT_EQ(rq[7], "SEND_DATA");
    EXPECT_EQ(rq[8], "SAP_SYNC");
    EXPECT_EQ(Packets(gw, 1)[8], Golden({"type=205", "prot=2", "info=1", "conv=10000001", "connidx=41"}));
    EXPECT_EQ(Conv(id)->send_count, 0u);
    EXPECT_EQ(STSYNC(id, &rc), 0);
}

TEST_F(CpicClient, AllocateRefusedAndFlush)
{
    {
        FakeGateway gw({"--alloc-rc", "1", "--conv-code-page", "4103"});
        unsigned char id[8];
        EXPECT_EQ(Start(gw, id), 1);
        EXPECT_EQ(Conv(id), nullptr);
    }
    FakeGateway gw({"--conv-code-page", "4103"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    EXPECT_EQ(std::string(Conv(id)->partner_cp, 4), "4103");
    CM_RETURN_CODE rc = -1;
    int len = 3;
    ASSERT_EQ(STSEND(id, "abc", &len, nullptr, &rc), 0);  // held
    ASSERT_EQ(STFLUS(id, &rc), 0);
    ASSERT_TRUE(gw.waitCount("1 rq ", 4));
    EXPECT_EQ(Requests(gw, 1), std::vector<std::string>({"INITIALIZE_CONVERSATION", "ALLOCATE", "ASEND_DATA", "FLUSH"}));
    EXPECT_EQ(Packets(gw, 1)[3], Golden({"type=27", "prot=2", "conv=10000001", "connidx=41"}));
    EXPECT_EQ(Conv(id)->buffering_state, (uint32_t)CPIC_BUF_ARMED);
}

// A deallocation cannot be held up by a gateway that keeps sending.
TEST_F(CpicClient, ReleaseDrainIsBounded)
{
    FakeGateway gw({"--flood-after-dealloc"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(STDEAL(id, &rc), 0);
    EXPECT_EQ(Conv(id), nullptr);
}
