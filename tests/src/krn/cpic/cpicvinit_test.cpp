// The combined conversation start against the fake gateway: the request
// byte for byte (a golden block built with Python struct), the limits of
// its values, the side information it needs, the answer it hands out, and
// that it never waits without limit nor keeps a record it cannot use.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpicconvtest.h"

namespace {

std::string HexOf(const std::string &s) { return FakeGateway::Hex(s.data(), s.size()); }

class CpicVinit : public CpicConvTest {
protected:
    std::string dir;

    void SetUp() override
    {
        CpicConvTest::SetUp();
        char d[] = "/tmp/cpicvinit_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    void TearDown() override
    {
        cpic_buffer_alloc = malloc;
        unsetenv("SIDE_INFO");
        std::string rm = "rm -rf " + dir;
        if (system(rm.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir;
        CpicConvTest::TearDown();
    }
    // The side-information file, with "PORT" standing for the gateway's service.
    void SideInfo(std::string text, const FakeGateway *gw = nullptr)
    {
        for (size_t at; gw != nullptr && (at = text.find("PORT")) != std::string::npos;)
            text.replace(at, 4, gw->service());
        std::string name = dir + "/sideinfo";
        FILE *f = fopen(name.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        setenv("SIDE_INFO", name.c_str(), 1);
    }
    static int InUse()
    {
        int n = 0;
        for (int i = 0; i < cpic_max_conv; i++)
            n += conv_proto[i].in_use;
        return n;
    }
};

// One call of SAP_CMVINIT with its arguments and outputs.
struct Vinit {
    const char *dest = "VDEST";
    std::string password, userId;
    int pwLength = 0, uidLength = 0, secType = 0;
    std::vector<char> buffer = std::vector<char>(40000, 0);
    int send = 0, requested = 0, vector = F_V_SEND_DATA | F_V_RECEIVE;
    int dr = -1, rl = -1, sr = -1, rts = -1;
    CM_RETURN_CODE rc = -1;
    unsigned char id[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

    CM_RETURN_CODE Run()
    {
        return SAP_CMVINIT(id, dest, password.c_str(), &pwLength, userId.c_str(), &uidLength, &secType,
                           buffer.data(), &send, &requested, &dr, &rl, &sr, &rts, &rc, vector);
    }
    void Data(const std::string &d)
    {
        memcpy(buffer.data(), d.data(), d.size());
        send = (int)d.size();
    }
};

const char kSideInfo[] = "DEST=VDEST\nGWHOST=127.0.0.1\nGWSERV=PORT\nPROTOCOL=I\nLU=app\nTP=PARTNER\n";

// The request of a start with 100 bytes, vector 12 and 2000 bytes asked
// for: one SAP_INIT of 448 bytes, the block behind the data; the partner's
// answer lands in the caller's buffer, what is left of it comes with the
// next receive. No level of the trace shows the password.
TEST_F(CpicVinit, OneRequestOf448BytesAndTheAnswerInTheCallersBuffer)
{
    std::string reply(2500, 'r');
    for (size_t i = 0; i < reply.size(); i++)
        reply[i] = (char)('a' + i % 23);
    FakeGateway gw({"--partner", "s:" + HexOf(reply) + ",t"});
    SideInfo(kSideInfo, &gw);
    ct_level = 3;
    std::string data;
    for (int i = 0; i < 100; i++)
        data += (char)(' ' + i % 90);
    Vinit v;
    v.Data(data);
    v.requested = 2000;
    v.password = "Kanari9";
    v.pwLength = 7;
    v.userId = "alice";
    v.uidLength = 5;
    v.secType = 1;
    ASSERT_EQ(v.Run(), CM_OK) << errField(ERR_FLD_ERROR);
    EXPECT_EQ(v.rc, CM_OK);
    EXPECT_EQ(Id(v.id), "10000001");
    EXPECT_EQ(std::string(v.buffer.data(), 2000), reply.substr(0, 2000));
    EXPECT_EQ(v.buffer[2000], 0) << "beyond the length asked for";
    EXPECT_EQ(v.rl, 2000);
    EXPECT_EQ(v.dr, CM_INCOMPLETE_DATA_RECEIVED);
    EXPECT_EQ(v.sr, 0);
    EXPECT_EQ(v.rts, 0);

    ASSERT_TRUE(gw.waitCount("1 vinit ", 1));
    std::vector<std::string> p = Packets(gw, 1);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].size(), 2u * 448);
    EXPECT_EQ(p[0], Golden({"type=202", "prot=2", "info=5", "info2=1", "vector=12", "trace=3", "commidx=0",
                            "area=vinit", "a.dest=VDEST", "a.lu=app", "a.tp=PARTNER", "a.letter=I", "params=vinit",
                            "p.lu=app", "p.user=tester", "p.pw=Kanari9", "p.pwlen=7", "p.uid=alice", "p.uidlen=5",
                            "p.sectype=1", "p.n=100", "p.req=2000", "p.tp=PARTNER", "data=" + HexOf(data)}));
    EXPECT_EQ(gw.firstBad(), "");
    EXPECT_EQ(traced().find("Kanari9"), std::string::npos);
    EXPECT_EQ(gw.linesWith("1 vinit ")[0].find("Kanari9"), std::string::npos);

    // the rest of the answer, then the turn
    CPIC_CONVERSATION *c = Conv(v.id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->conn_idx, 41);
    char buf[1000];
    int dr, rl, sr, rts;
    CM_RETURN_CODE rc;
    EXPECT_EQ(STRCV(v.id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), CM_OK);
    EXPECT_EQ(std::string(buf, (size_t)rl), reply.substr(2000));
    EXPECT_EQ(sr, CM_SEND_RECEIVED);
    EXPECT_EQ(STDEAL(v.id, &rc), CM_OK);
    EXPECT_EQ(InUse(), 0);
}

// The limits of the values, each refused with its parameter named and the
// record released, before anything reaches the gateway; the values at the
// limit go out as given.
TEST_F(CpicVinit, Limits)
{
    struct Case {
        const char *what;
        int pwLength, uidLength, secType, send, requested, vector;
        CM_RETURN_CODE want;
        const char *parameter, *value;  // of error 769
        int wireN = 0, wireReq = 0, wireVector = 0;  // the request that went out
    } cases[] = {
        {"password 9", 9, 0, 0, 0, 0, 12, 19, "security_password_length", "9 (max: 8)"},
        {"password -1", -1, 0, 0, 0, 0, 12, 19, "security_password_length", "-1 (max: 8)"},
        {"user id 13", 0, 13, 0, 0, 0, 12, 19, "security_user_ID_length", "13 (max: 12)"},
        {"security type 3", 0, 0, 3, 0, 0, 12, 19, "security_type", "3"},
        {"security type -1", 0, 0, -1, 0, 0, 12, 19, "security_type", "-1"},
        {"send 34049", 0, 0, 0, 34049, 0, 12, 19, "send_length", "34049"},
        {"send -1", 0, 0, 0, -1, 0, 12, 19, "send_length", "-1"},
        {"requested 34049", 0, 0, 0, 0, 34049, 12, 19, "requested_length", "34049"},
        {"requested -1", 0, 0, 0, 0, -1, 12, 19, "requested_length", "-1"},
        {"vector 1", 0, 0, 0, 0, 0, 1, 19, "illegal opode", "1"},
        {"vector 32", 0, 0, 0, 0, 0, 32 | 12, 19, "illegal opode", "2C"},
        {"at the limits", 8, 12, 2, 34048, 34048, 12, 0, nullptr, nullptr, 34048, 34048, 12},
        {"no receive: the length asked for is not looked at", 0, 0, 0, 10, 34049, 4, 0, nullptr, nullptr, 10, 0, 4},
        {"vector 0: no data", 0, 0, 0, 10, 0, 0, 0, nullptr, nullptr, 0, 0, 4},
        {"allocate and send", 0, 0, 0, 10, 0, 6, 0, nullptr, nullptr, 10, 0, 0x14},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FakeGateway gw;
        SideInfo(kSideInfo, &gw);
        Vinit v;
        v.password = "12345678";
        v.userId = "abcdefghijkl";
        v.pwLength = k.pwLength;
        v.uidLength = k.uidLength;
        v.secType = k.secType;
        v.send = k.send;
        v.requested = k.requested;
        v.vector = k.vector;
        for (size_t i = 0; i < v.buffer.size(); i++)
            v.buffer[i] = (char)('0' + i % 10);
        EXPECT_EQ(v.Run(), k.want) << errField(ERR_FLD_ERROR);
        EXPECT_EQ(v.rc, k.want);
        if (k.parameter != nullptr) {
            EXPECT_EQ(errField(ERR_FLD_ERROR), std::string("illegal parameter value ( function=SAP_CMVINIT / parameter=") +
                                                    k.parameter + " / value=" + k.value + " )");
            EXPECT_EQ(InUse(), 0);
            EXPECT_EQ(Packets(gw, 1).size(), 0u);
            continue;
        }
        ASSERT_TRUE(gw.waitCount("1 vinit ", 1));
        std::string line = gw.linesWith("1 vinit ")[0];
        EXPECT_NE(line.find(" n=" + std::to_string(k.wireN) + " req=" + std::to_string(k.wireReq) + " "),
                  std::string::npos)
            << line;
        char vec[16];
        snprintf(vec, sizeof vec, " vector=0x%02x ", k.wireVector);
        EXPECT_NE(line.find(vec), std::string::npos) << line;
        EXPECT_EQ(v.send, k.wireN);
        EXPECT_EQ(gw.firstBad(), "");
        if (k.vector & F_V_RECEIVE) {
            // the echo partner gives the data back
            EXPECT_EQ(v.rl, k.wireN);
            EXPECT_EQ(v.dr, CM_COMPLETE_DATA_RECEIVED);
        } else {
            EXPECT_EQ(v.rl, 0);
        }
        CM_RETURN_CODE rc;
        EXPECT_EQ(STDEAL(v.id, &rc), CM_OK);
        EXPECT_EQ(InUse(), 0);
    }
}

// What the side information must give, and what the process defaults of
// SAP_STINIT give in its place.
TEST_F(CpicVinit, SideInformation)
{
    struct Case {
        const char *what;
        std::string sideInfo;
        bool defaultHost, defaultProtocol;
        CM_RETURN_CODE want;
        const char *error;  // null: started
    } cases[] = {
        {"no GWHOST", "DEST=VDEST\nGWSERV=PORT\nPROTOCOL=I\nTP=PARTNER\n", false, false, 20,
         "missing GWHOST in side info entry VDEST"},
        {"no GWSERV", "DEST=VDEST\nGWHOST=127.0.0.1\nPROTOCOL=I\nTP=PARTNER\n", false, false, 20,
         "missing GWSERV in side info entry VDEST"},
        {"no PROTOCOL", "DEST=VDEST\nGWHOST=127.0.0.1\nGWSERV=PORT\nTP=PARTNER\n", false, false, 20,
         "missing PROTOCOL in side info entry VDEST"},
        {"no PROTOCOL, a default one", "DEST=VDEST\nGWHOST=127.0.0.1\nGWSERV=PORT\nTP=PARTNER\n", false, true, 0,
         nullptr},
        {"no entry, no defaults", "DEST=OTHER\nGWHOST=127.0.0.1\nGWSERV=PORT\nPROTOCOL=I\n", false, false, 20,
         "no sideinfo entry VDEST    found"},
        {"no entry, the defaults", "DEST=OTHER\nTP=X\n", true, true, 0, nullptr},
        {"a TP of 64 characters",
         "DEST=VDEST\nGWHOST=127.0.0.1\nGWSERV=PORT\nPROTOCOL=I\nTP=" + std::string(64, 'T') + "\n",
         false, false, 19, "illegal parameter value ( function=SAP_CMVINIT / parameter=tp / value=too long )"},
        {"a TP of 63 characters",
         "DEST=VDEST\nGWHOST=127.0.0.1\nGWSERV=PORT\nPROTOCOL=I\nTP=" + std::string(63, 'T') + "\n",
         false, false, 0, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FakeGateway gw;
        SideInfo(k.sideInfo, &gw);
        hostname_initialized = service_initialized = protocol_initialized = 0;
        protocol = ' ';
        if (k.defaultHost || k.defaultProtocol) {
            std::string serv = gw.service();
            ASSERT_EQ(SAP_STINIT(nullptr, k.defaultHost ? "127.0.0.1" : nullptr,
                                 k.defaultHost ? serv.c_str() : nullptr, k.defaultProtocol ? 'I' : ' '),
                      0);
        }
        Vinit v;
        v.Data("hello");
        v.requested = 100;
        EXPECT_EQ(v.Run(), k.want);
        EXPECT_EQ(v.rc, k.want);
        if (k.error != nullptr) {
            EXPECT_EQ(errField(ERR_FLD_ERROR), k.error);
            EXPECT_EQ(InUse(), 0);
            EXPECT_EQ(Packets(gw, 1).size(), 0u);
            continue;
        }
        EXPECT_EQ(std::string(v.buffer.data(), (size_t)v.rl), "hello");
        ASSERT_TRUE(gw.waitCount("1 vinit ", 1));
        EXPECT_EQ(gw.firstBad(), "");
        CM_RETURN_CODE rc;
        EXPECT_EQ(STDEAL(v.id, &rc), CM_OK);
        EXPECT_EQ(InUse(), 0);
    }
    hostname_initialized = service_initialized = protocol_initialized = 0;
}

// Without a destination the combined start refuses at once with 24 and
// error 775, taking no record; the start of the conversation calls hands
// the error number itself back as its code.
TEST_F(CpicVinit, NoDestination)
{
    for (const char *dest : {(const char *)nullptr, ""}) {
        Vinit v;
        v.dest = dest;
        EXPECT_EQ(v.Run(), CM_PROGRAM_PARAMETER_CHECK);
        EXPECT_EQ(v.rc, CM_PROGRAM_PARAMETER_CHECK);
        EXPECT_EQ(errField(ERR_FLD_RC), "775");
        EXPECT_EQ(errField(ERR_FLD_ERROR), "no symbolic destination specified");
        EXPECT_EQ(InUse(), 0);
    }
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(STINIT(id, nullptr, &rc), 775);
    EXPECT_EQ(rc, 775);
    EXPECT_EQ(errField(ERR_FLD_RC), "775");
    EXPECT_EQ(InUse(), 0);
}

// request_to_send_received: with F_V_RECEIVE the answer is a receive answer
// and gives it at bytes 64-67 (52-55 hold data_received there); without
// it the answer acknowledges a send and gives it at 52-55.
TEST_F(CpicVinit, RequestToSendWhereEachAnswerCarriesIt)
{
    struct Case {
        int vector;
        const char *sw;
        int wantRts, wantDr;
    } cases[] = {
        {12, "--rcv-rts", 1, CM_COMPLETE_DATA_RECEIVED},
        {12, "--rts", 0, CM_COMPLETE_DATA_RECEIVED},
        {4, "--rts", 1, 0},
        {4, "--rcv-rts", 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.vector) + " " + k.sw);
        FakeGateway gw({k.sw});
        SideInfo(kSideInfo, &gw);
        Vinit v;
        v.Data("abc");
        v.requested = 10;
        v.vector = k.vector;
        ASSERT_EQ(v.Run(), CM_OK) << errField(ERR_FLD_ERROR);
        EXPECT_EQ(v.rts, k.wantRts);
        EXPECT_EQ(v.dr, k.wantDr);
        CM_RETURN_CODE rc;
        STDEAL(v.id, &rc);
    }
}

// Answers are cut to the length asked for and to what they carry: the
// caller's buffer is not written beyond it, whatever the answer claims; a
// start without F_V_RECEIVE takes no data at all.
TEST_F(CpicVinit, AnswersClampedToTheBufferAndToWhatWasAskedFor)
{
    struct Case {
        std::vector<std::string> sw;
        int vector, requested, wantRl;
    } cases[] = {
        {{"--overlong", "500"}, 12, 10, 10},
        {{"--lie-length", "5000"}, 12, 100, 10},
        {{"--ack-data", "64"}, 4, 100, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.sw[0]);
        std::vector<std::string> sw = k.sw;
        sw.push_back("--partner");
        sw.push_back("s:" + HexOf("0123456789") + ",t");
        FakeGateway gw(sw);
        SideInfo(kSideInfo, &gw);
        Vinit v;
        v.buffer.assign(200, '~');
        v.Data("ping");
        v.requested = k.requested;
        v.vector = k.vector;
        ASSERT_EQ(v.Run(), CM_OK) << errField(ERR_FLD_ERROR);
        EXPECT_EQ(v.rl, k.wantRl);
        std::string want = k.wantRl > 0 ? std::string("0123456789") : std::string("ping");
        want += std::string(200 - want.size(), '~');
        EXPECT_EQ(std::string(v.buffer.data(), v.buffer.size()), want);
        CM_RETURN_CODE rc;
        STDEAL(v.id, &rc);
    }
}

// The answer is waited for with the conversation's time-out, or where
// there is none (no limit, or no wait) with its connect time-out: a
// gateway that never answers ends the start with 20, the record released.
// Run in a process of its own, which an unbounded wait would not leave.
TEST_F(CpicVinit, NoWaitWithoutLimit)
{
    struct Case {
        long timeout;
        const char *connect;
    } cases[] = {{300, "60000"}, {SAP_CMBLOCK, "300"}, {0, "300"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.timeout);
        FakeGateway gw({"--hold", "202"});
        SideInfo(std::string(kSideInfo) + "CONNECT_TIMEOUT=" + k.connect + "\n", &gw);
        IN_OWN_PROCESS([&] {
            alarm(20);
            CM_RETURN_CODE rc;
            CPIC_CHECK(SAP_CMTIMEOUT(k.timeout, &rc) == 0);
            Vinit v;
            v.Data("wait");
            v.requested = 10;
            CPIC_CHECK(v.Run() == CM_PRODUCT_SPECIFIC_ERROR);
            CPIC_CHECK(errField(ERR_FLD_RC) == "-5");
            CPIC_CHECK(InUse() == 0);
            return 0;
        }());
    }
}

// A start whose buffer cannot be had gives its record back.
TEST_F(CpicVinit, NoBufferNoRecord)
{
    cpic_buffer_alloc = [](size_t) -> void * { return nullptr; };
    Vinit v;
    v.Data("x");
    EXPECT_EQ(v.Run(), CM_RESOURCE_FAILURE_NO_RETRY);
    EXPECT_EQ(errField(ERR_FLD_RC), "450");
    cpic_buffer_alloc = malloc;
    EXPECT_EQ(InUse(), 0);
}

// A start whose side information asks for SNC that cannot start here (no
// GSS-API library) fails closed: the reason goes to the gateway, nothing
// is sent in the clear, the record is released.
TEST_F(CpicVinit, SncThatCannotStartFailsClosed)
{
    FakeGateway gw;
    SideInfo(std::string(kSideInfo) + "SNC_MODE=1\nSNC_PARTNERNAME=p:CN=app\nSNC_LIB=/nonexistent/libgss.so\n", &gw);
    Vinit v;
    v.Data("secret data");
    v.requested = 100;
    EXPECT_EQ(v.Run(), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_NE(errField(ERR_FLD_ERROR).find("/nonexistent/libgss.so"), std::string::npos) << errField(ERR_FLD_ERROR);
    EXPECT_NE(gw.waitFor("1 errinfo "), "");
    EXPECT_EQ(Requests(gw, 1), std::vector<std::string>({"DEALLOCATE"}));
    EXPECT_EQ(gw.linesWith("1 vinit").size(), 0u);
    EXPECT_EQ(InUse(), 0);
}

}  // namespace
