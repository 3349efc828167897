// CPI-C conversations protected by SNC, end to end over MIT Kerberos: our
// client and our registered server (a child process) talk through the fake
// gateway's relay, which checks every token request against the layout;
// the realm is the throw-away one of krbrealm.py on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cpicconvtest.h"
#include "krbrealm.h"
#include "rfccpix.h"

namespace {

const char kUser[] = "p:alice@TARVEX.TEST";
const char kOtherUser[] = "p:bob@TARVEX.TEST";
const char kService[] = "p:gw/tarvex@TARVEX.TEST";

std::string Bytes(const void *p, size_t n) { return std::string((const char *)p, n); }

// An SNC settings block for the system's Kerberos library.
std::vector<unsigned char> Block(unsigned char role, unsigned char qop, const char *partner, const char *myname)
{
    return SncBlock(role, qop, partner, myname, MIT_GSSAPI_LIB);
}

class CpicSncKrb5 : public CpicConvTest {
protected:
    pid_t child = -1;
    int fromChild = -1;

    void SetUp() override
    {
        KRB_REALM_NEEDED();
        CpicConvTest::SetUp();
    }
    void TearDown() override
    {
        if (child > 0) {
            int status;
            for (int i = 0; i < 300 && waitpid(child, &status, WNOHANG) == 0; i++)
                usleep(50000);
            if (waitpid(child, &status, WNOHANG) == 0) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
            }
        }
        if (fromChild >= 0)
            close(fromChild);
        if (KrbRealm::ready)
            CpicConvTest::TearDown();
    }

    // Our registered server in a child process: registers the program with
    // SNC (acceptor, our own name, the quality given), accepts one call,
    // receives until the turn comes, answers "reply:" and what it got, and
    // ends the conversation. It reports "key=value" lines on a pipe.
    void Server(const FakeGateway &gw, const char *program, unsigned char qop, const char *allowedPartner)
    {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        fflush(nullptr);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(p[0]);
            tf = nullptr;
            ct_level = 0;
            ResetSnc();
            if (allowedPartner != nullptr)
                setenv("SNC_PARTNERNAME", allowedPartner, 1);
            std::string report;
            auto put = [&](const std::string &k, const std::string &v) { report += k + "=" + v + "\n"; };
            std::vector<unsigned char> block = Block(2, qop, nullptr, kService);
            int sock = -1;
            CM_RETURN_CODE rc = -1;
            SAP_CMREGTP2(program, "127.0.0.1", gw.service().c_str(), &sock, block.data(), &rc);
            put("register", std::to_string(rc));
            unsigned char sid[8];
            SAP_CMACCPTP(sock, 20, sid, &rc);
            put("accept", std::to_string(rc));
            if (rc == CM_OK) {
                SAP_CMTIMEOUT2(sid, 15000, &rc);
                std::string got;
                char buf[32000];
                int dr = 0, rl = 0, sr = 0, rts = 0;
                CM_RETURN_CODE r;
                do {
                    r = STRCV(sid, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc);
                    if (rl > 0)
                        got.append(buf, (size_t)rl);
                } while (r == CM_OK && sr != CM_SEND_RECEIVED);
                put("receive", std::to_string(r));
                put("error", ErrGetFld(ERR_FLD_ERROR));
                put("got", FakeGateway::Hex(got.data(), got.size()));
                if (r == CM_OK) {
                    char name[300];
                    SAP_CMSNCNAME(sid, name, sizeof name, &rc);
                    put("peer", rc == CM_OK ? name : "?");
                    // the partner's access-control key, and the name it stands for
                    unsigned char key[512];
                    int keyLength = 0;
                    SAP_CMACLKEY(sid, key, sizeof key, &keyLength, &rc);
                    if (rc == CM_OK)
                        SAP_CMACLKEYTONAME(nullptr, key, keyLength, name, sizeof name, &rc);
                    put("keyname", rc == CM_OK ? name : "?");
                    unsigned char mode = 9;
                    SAP_CMSNCMODE(sid, &mode, &rc);
                    put("mode", std::to_string(mode));
                    std::string reply = "reply:" + got;
                    int len = (int)reply.size();
                    put("send", std::to_string(STSEND(sid, reply.data(), &len, nullptr, &rc)));
                    put("dealloc", std::to_string(STDEAL(sid, &rc)));
                }
            } else {
                put("error", ErrGetFld(ERR_FLD_ERROR));
            }
            (void)!write(p[1], report.data(), report.size());
            close(p[1]);
            _exit(0);
        }
        close(p[1]);
        fromChild = p[0];
        ASSERT_NE(gw.waitFor("1 waiting", 200), "") << "the server did not register";
    }
    // The child's report, once it has ended.
    std::map<std::string, std::string> Report()
    {
        std::string all;
        char chunk[4096];
        for (;;) {
            struct pollfd pf = {fromChild, POLLIN, 0};
            if (poll(&pf, 1, 30000) <= 0)
                break;
            ssize_t n = read(fromChild, chunk, sizeof chunk);
            if (n <= 0)
                break;
            all.append(chunk, (size_t)n);
        }
        std::map<std::string, std::string> m;
        size_t at = 0, nl;
        while ((nl = all.find('\n', at)) != std::string::npos) {
            std::string line = all.substr(at, nl - at);
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                m[line.substr(0, eq)] = line.substr(eq + 1);
            at = nl + 1;
        }
        return m;
    }
    static std::string Hex(const std::string &s) { return FakeGateway::Hex(s.data(), s.size()); }

    // Our client: an SNC conversation to the program, started and allocated.
    CM_RETURN_CODE Client(const FakeGateway &gw, const char *program, unsigned char qop, unsigned char id[8])
    {
        // an own name of a blank counts as given and leaves the default identity
        std::vector<unsigned char> block = Block(1, qop, kService, " ");
        memset(id, ' ', 8);
        CM_RETURN_CODE rc = -1;
        SAP_STINIT3(id, nullptr, "app", program, "127.0.0.1", gw.service().c_str(), 'I', 0, block.data(), &rc);
        if (rc != CM_OK)
            return rc;
        SAP_CMTIMEOUT2(id, 15000, &rc);
        return STALLC(id, &rc);
    }
};

// Data both ways at each quality of protection, with the first send of 100
// bytes going out three ways: held and sent by the receive (buffering
// state 3), held and sent by a flush (state 4), and by the vector send
// without buffering. The token exchange builds its requests where the data
// lie: the server gets the 100 bytes unchanged all the same.
TEST_F(CpicSncKrb5, DataBothWaysAtEachQualityOfProtection)
{
    std::string data;
    for (int i = 0; i < 100; i++)
        data += (char)('A' + i % 26);
    enum Way { HELD_BY_RECEIVE, HELD_BY_FLUSH, VECTOR };
    for (unsigned char qop : {1, 2, 3}) {
        for (Way way : {HELD_BY_RECEIVE, HELD_BY_FLUSH, VECTOR}) {
            std::string what = "qop " + std::to_string(qop) + " way " + std::to_string(way);
            SCOPED_TRACE(what);
            ResetSnc();
            FakeGateway gw;
            Server(gw, "SNCPRG", qop, kUser);
            unsigned char id[8];
            ASSERT_EQ(Client(gw, "SNCPRG", qop, id), CM_OK) << errField(ERR_FLD_ERROR);
            CPIC_CONVERSATION *c = Conv(id);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->snc_state, 1u);
            CM_RETURN_CODE rc = -1;
            char buf[256];
            int len = (int)data.size(), req = sizeof buf, dr = 0, rl = 0, sr = 0, rts = 0;
            CM_RETURN_CODE r;
            if (way == VECTOR) {
                c->buffering_state = CPIC_BUF_OFF;
                std::vector<char> io(data.begin(), data.end());
                io.resize(sizeof buf);
                r = SAP_CMVSEND(id, io.data(), &len, &req, &dr, &rl, &sr, &rts, &rc, F_V_SEND_DATA | F_V_RECEIVE);
                memcpy(buf, io.data(), sizeof buf);
            } else {
                ASSERT_EQ(STSEND(id, data.data(), &len, nullptr, &rc), CM_OK);
                EXPECT_EQ(c->buffering_state, (uint32_t)CPIC_BUF_HELD);
                if (way == HELD_BY_FLUSH) {
                    ASSERT_EQ(STFLUS(id, &rc), CM_OK) << errField(ERR_FLD_ERROR);
                }
                r = STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc);
            }
            ASSERT_EQ(r, CM_OK) << errField(ERR_FLD_ERROR);
            std::string reply(buf, (size_t)rl);
            EXPECT_EQ(reply, "reply:" + data);
            // The server ends the call: the client learns it by the next receive.
            if (rc == CM_OK)
                r = STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc);
            EXPECT_EQ(r, CM_DEALLOCATED_NORMAL);
            std::map<std::string, std::string> m = Report();
            EXPECT_EQ(m["accept"], "0") << m["error"];
            EXPECT_EQ(m["receive"], "0") << m["error"];
            EXPECT_EQ(m["got"], Hex(data));
            EXPECT_EQ(m["peer"], kUser);
            EXPECT_EQ(m["keyname"], kUser);
            EXPECT_EQ(m["mode"], "1");
            // The data went out protected and came back protected: the
            // plain text never crossed the gateway (at quality 3; at 1 and
            // 2 the frames carry it readable but signed or not).
            std::string all;
            for (auto &l : gw.lines())
                all += l + "\n";
            if (qop == 3) {
                EXPECT_EQ(all.find(Hex(data.substr(0, 40))), std::string::npos);
            }
            // Token requests: t + 88 bytes, checked field by field by the gateway.
            EXPECT_FALSE(gw.linesWith("2 snctoken SAP_SEND").empty()) << all;
            EXPECT_FALSE(gw.linesWith("1 snctoken SAP_SEND").empty()) << all;
            for (auto &l : gw.linesWith("2 snctoken"))
                EXPECT_NE(l.find("offered=2048"), std::string::npos) << l;
            for (auto &l : gw.linesWith("1 snctoken"))
                EXPECT_NE(l.find("offered=34048"), std::string::npos) << l;
            EXPECT_EQ(gw.firstBad(), "");
            std::string t = traced();
            EXPECT_NE(t.find("STISncOut: save data 100\n"), std::string::npos);
            EXPECT_NE(t.find("STISncOut: restore data 100\n"), std::string::npos);
            waitpid(child, nullptr, 0);
            child = -1;
            close(fromChild);
            fromChild = -1;
        }
    }
}

// The combined start under SNC: the start's parameters travel with the
// first token in a SAP_INIT of t + 348 bytes (the fake checks it field by
// field and relays the token unchanged), the data follow wrapped once the
// context stands, and the partner's answer comes back opened.
// A start that only receives (vector 8) has no data to wrap: the engine
// hands back no frame, and the data request goes out all the same, empty.
// Our registered server waits for data behind its last token and takes an
// empty request as the end of the exchange without data: it ends the
// conversation, and the start learns that from the answer.
TEST_F(CpicSncKrb5, CombinedStart)
{
    std::string hundred;
    for (int i = 0; i < 100; i++)
        hundred += (char)('a' + i % 26);
    static const struct {
        const char *name;
        int vector;
        int sendLength;      // what the caller passes
        int sentLength;      // what the call leaves there
        bool answered;       // the partner answers with "reply:" and the data
        const char *serverReceive;
    } rows[] = {
        {"send and receive", F_V_SEND_DATA | F_V_RECEIVE, 100, 100, true, "0"},
        {"receive only", F_V_RECEIVE, 10, 0, false, "20"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string data = hundred.substr(0, (size_t)row.sentLength);
        ResetSnc();
        FakeGateway gw;
        Server(gw, "SNCPRG", 3, kUser);
        char d[] = "/tmp/cpicvinitkrb_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        std::string side = std::string(d) + "/sideinfo";
        FILE *f = fopen(side.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f,
                "DEST=SNCDEST\nGWHOST=127.0.0.1\nGWSERV=%s\nPROTOCOL=I\nLU=app\nTP=SNCPRG\nSNC_MODE=1\n"
                "SNC_PARTNERNAME=%s\nSNC_LIB=%s\nSNC_QOP=3\n",
                gw.service().c_str(), kService, MIT_GSSAPI_LIB);
        fclose(f);
        setenv("SIDE_INFO", side.c_str(), 1);
        unsigned char id[8];
        memset(id, ' ', sizeof id);
        std::vector<char> buf(512, 0);
        // without bit 4 the bytes in the buffer are no data to send
        memcpy(buf.data(), hundred.data(), hundred.size());
        int pwLength = 0, uidLength = 0, secType = 0, send = row.sendLength, requested = 256;
        int dr = -1, rl = -1, sr = -1, rts = -1;
        CM_RETURN_CODE rc = -1;
        CM_RETURN_CODE r = SAP_CMVINIT(id, "SNCDEST", "", &pwLength, "", &uidLength, &secType, buf.data(), &send,
                                       &requested, &dr, &rl, &sr, &rts, &rc, row.vector);
        unsetenv("SIDE_INFO");
        std::string rm = std::string("rm -rf ") + d;
        EXPECT_EQ(system(rm.c_str()), 0);
        EXPECT_EQ(send, row.sentLength);
        std::map<std::string, std::string> m = Report();
        std::string all;
        for (auto &l : gw.lines())
            all += l + "\n";
        if (row.answered) {
            // The server answers and ends the call: the end may come with the answer.
            ASSERT_TRUE(r == CM_OK || r == CM_DEALLOCATED_NORMAL) << r << " " << errField(ERR_FLD_ERROR);
            EXPECT_EQ(std::string(buf.data(), (size_t)rl), "reply:" + data);
            if (r == CM_OK) {
                EXPECT_EQ(Conv(id)->snc_state, 1u);
                r = STRCV(id, buf.data(), 256, &dr, &rl, &sr, &rts, &rc);
                EXPECT_EQ(r, CM_DEALLOCATED_NORMAL);
            }
            EXPECT_EQ(m["got"], Hex(data)) << m["error"];
            EXPECT_EQ(m["peer"], kUser);
        } else {
            EXPECT_EQ(r, CM_DEALLOCATED_ABEND) << errField(ERR_FLD_ERROR) << "\n" << all;
            EXPECT_EQ(rl, 0);
        }
        EXPECT_EQ(m["accept"], "0") << m["error"];
        EXPECT_EQ(m["receive"], row.serverReceive) << m["error"];
        EXPECT_EQ(gw.linesWith("2 snctoken SAP_INIT").size(), 1u) << all;
        EXPECT_EQ(gw.linesWith("2 snc-init ").size(), 1u) << all;
        EXPECT_NE(all.find("2 snc-init conv=10000001 dest4=EST lu=app tp=SNCPRG letter=I user=tester pwlen=0 uid= "
                           "uidlen=0 sectype=0 t="),
                  std::string::npos)
            << all;
        EXPECT_EQ(gw.linesWith("2 vinit ").size(), 0u) << "the data went out before the context stood";
        // The data request: the frame (none without data), asking for the answer.
        std::vector<std::string> sent = gw.linesWith("2 sapsend ");
        ASSERT_EQ(sent.size(), 1u) << all;
        if (row.sentLength == 0) {
            EXPECT_EQ(sent[0], "2 sapsend n=0 req=34048 vector=0x0c data ");
        } else {
            EXPECT_NE(sent[0].find(" req=34048 vector=0x0c data "), std::string::npos) << sent[0];
            EXPECT_EQ(sent[0].find("n=0 "), std::string::npos) << sent[0];
        }
        EXPECT_EQ(all.find(Hex(hundred.substr(0, 40))), std::string::npos) << "the data crossed the gateway readable";
        EXPECT_EQ(gw.firstBad(), "");
        for (int i = 0; i < cpic_max_conv; i++)
            EXPECT_EQ(conv_proto[i].in_use, 0);
        waitpid(child, nullptr, 0);
        child = -1;
        close(fromChild);
        fromChild = -1;
    }
}

// A registered server takes calls only from the partner it names: another
// authenticated partner gets the conversation ended, with the reason.
TEST_F(CpicSncKrb5, APartnerWithAnotherNameIsRefused)
{
    FakeGateway gw;
    Server(gw, "SNCPRG", 3, kOtherUser);
    unsigned char id[8];
    ASSERT_EQ(Client(gw, "SNCPRG", 3, id), CM_OK) << errField(ERR_FLD_ERROR);
    CM_RETURN_CODE rc = -1;
    char buf[256];
    int len = 5, dr, rl, sr, rts;
    Conv(id)->buffering_state = CPIC_BUF_OFF;
    CM_RETURN_CODE s = STSEND(id, "hello", &len, nullptr, &rc);
    CM_RETURN_CODE r = s == CM_OK ? STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc) : s;
    EXPECT_NE(r, CM_OK);
    std::map<std::string, std::string> m = Report();
    EXPECT_EQ(m["accept"], "0");
    EXPECT_EQ(m["receive"], "20");
    EXPECT_EQ(m["got"], "");
    EXPECT_EQ(m["error"], "");  // the description of C_SNC_ERROR is empty; the detail names the partner
    EXPECT_TRUE(gw.waitCount("1 errinfo ", 1));
    EXPECT_NE(gw.waitFor("1 errinfo "), "");
    EXPECT_EQ(gw.firstBad(), "");
}

// Names and access-control keys of real Kerberos principals, and buffers
// that are too small.
TEST_F(CpicSncKrb5, NamesAndAclKeys)
{
    ResetSnc();
    unsigned char key[512];
    int length = 0;
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(SAP_CMNAMETOACLKEY(MIT_GSSAPI_LIB, kUser, key, sizeof key, &length, &rc), CM_OK) << errField(ERR_FLD_ERROR);
    // Mechanism number 2, then the exported name token of a Kerberos 5 principal.
    const std::string oid("\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 11);
    std::string want = std::string("\x00\x02\x04\x01\x00", 5) + (char)oid.size() + oid +
                       std::string("\x00\x00\x00", 3) + (char)strlen("alice@TARVEX.TEST") + "alice@TARVEX.TEST";
    EXPECT_EQ(Hex(Bytes(key, (size_t)length)), Hex(want));
    char name[300];
    ASSERT_EQ(SAP_CMACLKEYTONAME(nullptr, key, length, name, sizeof name, &rc), CM_OK);
    EXPECT_STREQ(name, kUser);
    for (const char *n : {kOtherUser, kService}) {
        ASSERT_EQ(SAP_CMNAMETOACLKEY(nullptr, n, key, sizeof key, &length, &rc), CM_OK) << n;
        ASSERT_EQ(SAP_CMACLKEYTONAME(nullptr, key, length, name, sizeof name, &rc), CM_OK) << n;
        EXPECT_STREQ(name, n);
    }
    // Too small: 770, the buffer untouched, the length still told.
    unsigned char small[8];
    memset(small, 0xEE, sizeof small);
    int needed = 0;
    EXPECT_EQ(SAP_CMNAMETOACLKEY(nullptr, kUser, small, sizeof small, &needed, &rc), 20);
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(needed, (int)want.size());
    EXPECT_EQ(errField(ERR_FLD_ERROR), "aclkey too small ( function=SAP_CMNAMETOACLKEY / (8/" +
                                           std::to_string(want.size()) + ") bytes)");
    EXPECT_EQ(Hex(Bytes(small, sizeof small)), std::string(16, 'e').replace(0, 16, "eeeeeeeeeeeeeeee"));
    char exact[sizeof kUser - 1];
    memset(exact, 'x', sizeof exact);
    EXPECT_EQ(SAP_CMACLKEYTONAME(nullptr, want.data(), (int)want.size(), exact, sizeof exact, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "sncname too small ( function=SAP_CMACLKEYTONAME / (" +
                                           std::to_string(sizeof exact) + "/" + std::to_string(strlen(kUser)) +
                                           ") bytes)");
    EXPECT_EQ(Bytes(exact, sizeof exact), std::string(sizeof exact, 'x'));
    // A name longer than 256 characters is refused, not cut.
    EXPECT_EQ(SAP_CMNAMETOACLKEY(nullptr, ("p:" + std::string(255, 'a')).c_str(), key, sizeof key, &length, &rc), 19);

    // The same round trips through the RFC driver's queries, whose failures
    // come back in the caller's error record.
    for (const char *n : {kUser, kOtherUser, kService}) {
        RFC_LAST_ERROR_EX rec;
        memset(&rec, 0, sizeof rec);
        unsigned char k2[512];
        int l2 = 0;
        ASSERT_EQ(ab_rfcsnc_nametokey(nullptr, n, k2, sizeof k2, &l2, &rec), 0) << n << rec.message;
        ASSERT_EQ(SAP_CMNAMETOACLKEY(nullptr, n, key, sizeof key, &length, &rc), CM_OK);
        EXPECT_EQ(Hex(Bytes(k2, (size_t)l2)), Hex(Bytes(key, (size_t)length))) << n;
        char back[300];
        ASSERT_EQ(ab_rfcsnc_keytoname(nullptr, k2, l2, back, sizeof back, &rec), 0) << n << rec.message;
        EXPECT_STREQ(back, n);
    }
    RFC_LAST_ERROR_EX rec;
    memset(&rec, 0, sizeof rec);
    EXPECT_EQ(ab_rfcsnc_nametokey(nullptr, kUser, small, sizeof small, &needed, &rec), 1);
    EXPECT_NE(std::string(rec.message).find("aclkey too small"), std::string::npos) << rec.message;
    EXPECT_EQ(needed, (int)want.size());
}

}  // namespace
