// SNC conversations against partners no real one would be, over the SNC
// tests' stub GSS-API library: the fake gateway plays a partner that keeps
// answering with tokens, or puts data beside a token, with SNC frames built
// here byte by byte from their layout. Also: a session made for a set-up
// step that fails does not outlive the failure, and a quoted partner name
// reaches the mechanism without its quotes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpicconvtest.h"

// The leak checker's own check, where the build has it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

// An SNC frame: "SNCFRAME", type, version 5, header length 24, token and
// data lengths, mechanism 0, flags; then the token and the data.
std::string Frame(unsigned type, unsigned flags, const std::string &token, const std::string &data = "")
{
    auto put = [](std::string &s, uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; i--)
            s += (char)(v >> (8 * i));
    };
    std::string f = "SNCFRAME";
    f += (char)type;
    f += (char)5;
    put(f, 24, 2);
    put(f, (uint32_t)token.size(), 4);
    put(f, (uint32_t)data.size(), 4);
    put(f, 0, 2);
    put(f, flags, 2);
    return f + token + data;
}

// The stub mechanism's first context token: "STUBINIT", the flags asked for
// (mutual authentication, confidentiality, integrity), a key, the
// initiator's and the target's names.
std::string StubInit(const std::string &source, const std::string &target)
{
    std::string t = "STUBINIT";
    for (uint32_t v : {0x32u, 4711u})
        for (int i = 3; i >= 0; i--)
            t += (char)(v >> (8 * i));
    return t + source + '\0' + target + '\0';
}

enum { FR_INIT = 2, FR_ACCEPT = 4, FR_DATA_OPEN = 7, SNC_REFRESH = 1 };

const char kMallory[] = "p:mallory@STUB.TEST";

class CpicSncPeer : public CpicConvTest {
protected:
    static std::vector<unsigned char> Block(unsigned char role, unsigned char qop, const char *partner,
                                            const char *myname)
    {
        return SncBlock(role, qop, partner, myname, STUBGSS_FULL);
    }
    // GSS-API objects of the stub still alive (names, credentials, contexts).
    static long StubLive()
    {
        void *h = dlopen(STUBGSS_FULL, RTLD_NOW | RTLD_NOLOAD);
        if (h == nullptr)
            return -1;
        auto get = (long (*)(const char *))dlsym(h, "stubgss_get");
        long n = get != nullptr ? get("live") : -1;
        dlclose(h);
        return n;
    }
    // Our registered server, SNC acceptor at quality 1 (data frames in the
    // open may come), taking calls from kMallory; the fake's call with the
    // first frame reaches it. The accepted conversation's id.
    bool Accept(const FakeGateway &gw, const std::string &firstFrame, unsigned char id[8])
    {
        std::vector<unsigned char> block = Block(2, 1, kMallory, nullptr);
        int sock = -1;
        CM_RETURN_CODE rc = -1;
        if (SAP_CMREGTP2("HOSTILE", "127.0.0.1", gw.service().c_str(), &sock, block.data(), &rc) != CM_OK)
            return false;
        gw.command("call HOSTILE s:" + Hex(firstFrame) + ",t");
        return SAP_CMACCPTP(sock, 10, id, &rc) == CM_OK && Conv(id) != nullptr && Conv(id)->snc_state == 1;
    }
};

// A partner that answers every token with another one (here: a new
// context asked for, again and again) holds nobody: after eight rounds the
// exchange ends with error 766 and the conversation is released.
TEST_F(CpicSncPeer, APeerThatKeepsAnsweringWithTokens)
{
    std::string init = Frame(FR_INIT, SNC_REFRESH, StubInit("mallory@STUB.TEST", ""));
    FakeGateway gw({"--snc-flood", Hex(init), "--regtp-snc", "mode=1"});
    unsigned char id[8];
    ASSERT_TRUE(Accept(gw, init, id)) << errField(ERR_FLD_ERROR);
    // in a process of its own (the test runs anew there, with a gateway of
    // its own), which an exchange without end would not leave
    IN_OWN_PROCESS(([&] {
        alarm(30);
        char buf[1000];
        int dr, rl, sr, rts;
        CM_RETURN_CODE rc = -1;
        CPIC_CHECK(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc) == 20);
        CPIC_CHECK(rc == 20);
        CPIC_CHECK(errField(ERR_FLD_RC) == "766");
        CPIC_CHECK(traced().find("SNC token exchange not ended after 8 rounds") != std::string::npos);
        CPIC_CHECK(Conv(id) == nullptr);
        CPIC_CHECK(gw.linesWith("1 snctoken SAP_SEND").size() == 8u);
        CPIC_CHECK(gw.linesWith("1 snc flood").size() == 8u);
        CPIC_CHECK(gw.waitFor("1 unaccptp ") != "");
        CPIC_CHECK(gw.firstBad() == "");
        return 0;
    }()));
    // here the conversation was only accepted: it ends with its session
    if (Conv(id) != nullptr)
        ISTDEAL(Conv(id));
}

// Data beside a token while the context is set up are no data of the
// conversation: the receive ends with 20 and error 766 naming both, the
// conversation released, nothing handed out.
TEST_F(CpicSncPeer, DataBesideATokenEndTheReceive)
{
    std::string init = Frame(FR_INIT, SNC_REFRESH, StubInit("mallory@STUB.TEST", ""));
    FakeGateway gw({"--snc-flood", Hex(init), "--snc-token-data", Hex(Frame(FR_DATA_OPEN, 0, "", "smuggled")),
                    "--regtp-snc", "mode=1"});
    unsigned char id[8];
    ASSERT_TRUE(Accept(gw, init, id)) << errField(ERR_FLD_ERROR);
    char buf[1000];
    memset(buf, '~', sizeof buf);
    int dr = -1, rl = -1, sr, rts;
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_RC), "766");
    EXPECT_NE(traced().find("with data (8 bytes)"), std::string::npos);
    EXPECT_EQ(rl, 0);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '~'));
    EXPECT_EQ(Conv(id), nullptr);
    EXPECT_EQ(gw.linesWith("1 snc flood").size(), 1u);
}

// On the sending side too: a token answer that carries data ends the send
// with 20, the conversation released, and the data is not delivered; the
// data never go out.
TEST_F(CpicSncPeer, DataBesideATokenEndTheSend)
{
    std::string accept = Frame(FR_ACCEPT, 0, "STUBACC!");
    FakeGateway gw({"--snc-flood", Hex(accept), "--snc-token-data", Hex(Frame(FR_DATA_OPEN, 0, "", "smuggled"))});
    std::vector<unsigned char> block = Block(1, 1, kMallory, " ");
    unsigned char id[8];
    memset(id, ' ', sizeof id);
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(SAP_STINIT3(id, nullptr, "app", "PARTNER", "127.0.0.1", gw.service().c_str(), 'I', 0, block.data(), &rc),
              CM_OK)
        << errField(ERR_FLD_ERROR);
    ASSERT_EQ(STALLC(id, &rc), CM_OK);
    Conv(id)->buffering_state = CPIC_BUF_OFF;
    int len = 5;
    EXPECT_EQ(STSEND(id, "hello", &len, nullptr, &rc), 20);
    // The SNC engine itself refuses frames behind a token that completes
    // the context (nothing to send back): invalid input, before the
    // exchange would have to.
    EXPECT_EQ(errField(ERR_FLD_RC), "-12");
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(Conv(id), nullptr);
    EXPECT_EQ(gw.linesWith("1 snc flood").size(), 1u);
    EXPECT_EQ(gw.linesWith("1 data ").size() + gw.linesWith("1 sapsend ").size(), 0u) << "data went out";
}

// The partner name in double quotes reaches the mechanism without them:
// the first token names the target as the stub received it.
TEST_F(CpicSncPeer, AQuotedPartnerNameReachesTheMechanismWithoutQuotes)
{
    FakeGateway gw({"--partner", "x"});
    std::vector<unsigned char> block = Block(1, 1, "\"p:app@STUB.TEST\"", " ");
    unsigned char id[8];
    memset(id, ' ', sizeof id);
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(SAP_STINIT3(id, nullptr, "app", "PARTNER", "127.0.0.1", gw.service().c_str(), 'I', 0, block.data(), &rc),
              CM_OK)
        << errField(ERR_FLD_ERROR);
    ASSERT_EQ(STALLC(id, &rc), CM_OK);
    SAP_CMTIMEOUT2(id, 300, &rc);
    Conv(id)->buffering_state = CPIC_BUF_OFF;
    int len = 5;
    STSEND(id, "hello", &len, nullptr, &rc);  // the partner never answers the token
    EXPECT_NE(traced().find("STISncInit: strip off quotes SNC_PARTNERNAME\n"), std::string::npos);
    ASSERT_TRUE(gw.waitCount("1 snctoken ", 1));
    std::string all;
    for (auto &l : gw.linesWith("1 packet "))
        all += l;
    // the target between the source's terminator and its own: no quote on either side
    EXPECT_NE(all.find(Hex(std::string("\0app@STUB.TEST\0", 15))), std::string::npos) << all;
}

// A set-up step that fails after the session was made takes the session
// with it: in a process of its own, the leak checker finds nothing left
// behind, and the mechanism's objects of that session are all released.
TEST_F(CpicSncPeer, ASessionOfAFailedSetUpIsReleased)
{
    if (__lsan_do_recoverable_leak_check == nullptr)
        GTEST_SKIP() << "built without the leak checker";
    struct Case {
        const char *what;
        unsigned char role;
        const char *partner, *myname;  // a blank counts as given and sets nothing
    } cases[] = {
        {"initiator, partner name refused", 1, "p:", "p:me@STUB.TEST"},
        {"acceptor, own name refused", 2, " ", "p:"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        IN_OWN_PROCESS(([&] {
            // SNC started first, so that what lives afterwards is what the session leaves
            CM_RETURN_CODE rc;
            unsigned char key[64];
            int keyLength = 0;
            CPIC_CHECK(SAP_CMNAMETOACLKEY(STUBGSS_FULL, kMallory, key, sizeof key, &keyLength, &rc) == CM_OK);
            CPIC_CHECK(__lsan_do_recoverable_leak_check() == 0);
            long before = StubLive();
            CPIC_CHECK(before >= 0);
            FakeGateway gw;
            std::vector<unsigned char> block = Block(k.role, 1, k.partner, k.myname);
            unsigned char id[8];
            memset(id, ' ', sizeof id);
            CPIC_CHECK(SAP_STINIT3(id, nullptr, "app", "PARTNER", "127.0.0.1", gw.service().c_str(), 'I', 0,
                                   block.data(), &rc) == 20);
            CPIC_CHECK(traced().find(k.role == 1 ? "STISncInit: SncSessionInitiator"
                                                 : "STISncInit: SncSetIdentity") != std::string::npos);
            for (int i = 0; i < cpic_max_conv; i++)
                CPIC_CHECK(conv_proto[i].in_use == 0);
            CPIC_CHECK(StubLive() == before);
            CPIC_CHECK(__lsan_do_recoverable_leak_check() == 0);
            return 0;
        }()));
    }
}

// The end of the process's CPI-C state ends the SNC sessions of the
// conversations still in use: in a process of its own, the leak checker
// finds nothing left behind, and the mechanism's objects of the session
// are all released.
TEST_F(CpicSncPeer, ProcessExitEndsTheSessionsStillInUse)
{
    if (__lsan_do_recoverable_leak_check == nullptr)
        GTEST_SKIP() << "built without the leak checker";
    IN_OWN_PROCESS(([&] {
        // SNC started first, so that what lives afterwards is what the session leaves
        CM_RETURN_CODE rc;
        unsigned char key[64];
        int keyLength = 0;
        CPIC_CHECK(SAP_CMNAMETOACLKEY(STUBGSS_FULL, kMallory, key, sizeof key, &keyLength, &rc) == CM_OK);
        CPIC_CHECK(__lsan_do_recoverable_leak_check() == 0);
        long before = StubLive();
        CPIC_CHECK(before >= 0);
        FakeGateway gw({"--partner", "x"});
        std::vector<unsigned char> block = Block(1, 1, "p:app@STUB.TEST", " ");
        unsigned char id[8];
        memset(id, ' ', sizeof id);
        CPIC_CHECK(SAP_STINIT3(id, nullptr, "app", "PARTNER", "127.0.0.1", gw.service().c_str(), 'I', 0,
                               block.data(), &rc) == CM_OK);
        CPIC_CHECK(Conv(id) != nullptr && Conv(id)->snc_state == 1);
        CPIC_CHECK(StubLive() > before);
        CpicProExit();
        CPIC_CHECK(StubLive() == before);
        CPIC_CHECK(__lsan_do_recoverable_leak_check() == 0);
        return 0;
    }()));
}

}  // namespace
