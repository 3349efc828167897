// SNC settings of a conversation, and SNC that cannot start (no GSS-API
// library here): whatever asks for protection fails closed with a clear
// error and never runs unprotected. A RECEIVE on an SNC conversation
// carries GW_SNC_ACTIVE.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpicconvtest.h"

class CpicSnc : public CpicConvTest {
protected:
    void TearDown() override
    {
        for (const char *v : {"SNC_MODE", "SNC_ROLE", "SNC_QOP", "SNC_LIB", "SNC_PARTNERNAME"})
            unsetenv(v);
        CpicConvTest::TearDown();
    }
};

TEST_F(CpicSnc, SettingsFromTheEnvironment)
{
    int index = -1;
    ASSERT_EQ(STIGetNewConv("test", &index), 0);
    CPIC_CONVERSATION *c = &conv_proto[index];
    unsigned char *d = c->snc_data;
    setenv("SNC_MODE", "1", 1);
    setenv("SNC_QOP", "3", 1);
    setenv("SNC_LIB", "/lib/gss.so", 1);
    setenv("SNC_PARTNERNAME", "p:CN=partner", 1);
    struct Case {
        unsigned char mode;
        const char *role;
        unsigned char wantMode, wantRole;
    } cases[] = {{2, "INITIATOR", 1, 1}, {2, "INITIATORX", 1, 0}, {2, "2", 1, 2}, {0, "2", 0, 0}, {1, "2", 1, 2}};
    for (const Case &k : cases) {
        memset(d + 2, 0, CPIC_SNC_DATA_LN - 2);
        d[SNC_DATA_MODE] = k.mode;
        setenv("SNC_ROLE", k.role, 1);
        EXPECT_EQ(STISncGetEnv(c, 0, 1), 0);
        EXPECT_EQ(d[SNC_DATA_MODE], k.wantMode) << k.role;
        EXPECT_EQ(d[SNC_DATA_ROLE], k.wantRole) << k.role;
        if (k.wantMode == 1) {
            EXPECT_EQ(d[SNC_DATA_QOP], 3);
            EXPECT_STREQ((const char *)d + SNC_DATA_PARTNER, "p:CN=partner");
            EXPECT_STREQ((const char *)d + SNC_DATA_LIB, "/lib/gss.so");
        }
    }
    // the library only from where the caller allows it
    memset(d + 2, 0, CPIC_SNC_DATA_LN - 2);
    d[SNC_DATA_MODE] = 1;
    EXPECT_EQ(STISncGetEnv(c, 0, 0), 0);
    EXPECT_STREQ((const char *)d + SNC_DATA_LIB, "");
    // a name or library that does not fit its field is refused, not cut
    for (const char *v : {"SNC_PARTNERNAME", "SNC_MYNAME", "SNC_LIB"}) {
        std::string saved = getenv(v) != nullptr ? getenv(v) : "";
        setenv(v, std::string(257, 'n').c_str(), 1);
        memset(d + 2, 0, CPIC_SNC_DATA_LN - 2);
        d[SNC_DATA_MODE] = 1;
        EXPECT_EQ(STISncGetEnv(c, 0, 1), 19) << v;
        EXPECT_EQ(errField(ERR_FLD_ERROR),
                  std::string("illegal parameter value ( function=STISncGetEnv / parameter=") + v + " / value=too long )");
        int off = v[4] == 'P' ? SNC_DATA_PARTNER : v[4] == 'M' ? SNC_DATA_MYNAME : SNC_DATA_LIB;
        EXPECT_STREQ((const char *)d + off, "") << v;  // nothing of it taken
        if (saved.empty())
            unsetenv(v);
        else
            setenv(v, saved.c_str(), 1);
    }
    d[SNC_DATA_MODE] = 2;
    // the quality of protection: 0-3, 8 and 9, nothing else, and no number
    // that would turn into another one in its byte
    struct Qop {
        const char *text;
        int rc, want;
    } qops[] = {{"1", 0, 1}, {"3", 0, 3}, {"8", 0, 8}, {"9", 0, 9}, {"4", 19, 0},
                {"7", 19, 0}, {"257", 19, 0}, {"-1", 19, 0}, {"x", 19, 0}};
    for (const Qop &q : qops) {
        setenv("SNC_QOP", q.text, 1);
        memset(d + 2, 0, CPIC_SNC_DATA_LN - 2);
        d[SNC_DATA_MODE] = 1;
        EXPECT_EQ(STISncGetEnv(c, 0, 1), q.rc) << q.text;
        EXPECT_EQ(d[SNC_DATA_QOP], q.want) << q.text;
    }
    // the mode: a number that would wrap into a valid byte is refused
    d[SNC_DATA_MODE] = 2;
    setenv("SNC_MODE", "257", 1);
    EXPECT_EQ(STISncGetEnv(c, 0, 1), 19);
    d[SNC_DATA_MODE] = 2;
    setenv("SNC_MODE", "5", 1);
    EXPECT_EQ(STISncGetEnv(c, 0, 1), 19);
    EXPECT_EQ(errField(ERR_FLD_ERROR),
              "illegal parameter value ( function=STSncCheckMode / parameter=snc_mode / value=0x5 )");
}

// A start that asks for SNC never reaches INITIALIZE_CONVERSATION: the
// reason goes to the gateway, the record is released.
TEST_F(CpicSnc, StartAskingForSncFailsClosed)
{
    FakeGateway gw;
    unsigned char snc[CPIC_SNC_DATA_LN];
    memset(snc, 0, sizeof snc);
    snc[0] = 1;
    snc[SNC_DATA_MODE] = 1;
    strcpy((char *)snc + SNC_DATA_PARTNER, "p:CN=app");
    unsigned char id[8];
    memset(id, 'x', sizeof id);
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(SAP_STINIT3(id, "DEST", "app", "TP", "127.0.0.1", gw.service().c_str(), 'I', 0, snc, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "Unable to load the GSS-API Shared Library\n named \"sncgss.so\"");
    EXPECT_EQ(gw.waitFor("1 errinfo "), "1 errinfo Unable to load the GSS-API Shared Library /  named \"sncgss.so\" | "
                                        "rc=-1 | location=CPIC (TCP/IP) on host " +
                                            std::string(my_hostname));
    EXPECT_NE(gw.waitFor("1 closed"), "");
    EXPECT_EQ(Requests(gw, 1), std::vector<std::string>({"DEALLOCATE"}));
    for (int i = 0; i < cpic_max_conv; i++)
        EXPECT_EQ(conv_proto[i].in_use, 0);
}

// On a conversation that runs under SNC (forced here, without a session),
// the RECEIVE carries GW_SNC_ACTIVE and asks for a whole SNC read; the
// frames that come back cannot be opened, so the conversation ends with
// the reason sent to the gateway. Sends fail the same way.
TEST_F(CpicSnc, DataOfAnSncConversationFailClosed)
{
    FakeGateway gw({"--partner", "s:6672616d65,t"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    CPIC_CONVERSATION *c = Conv(id);
    c->snc_state = 1;
    c->buffering_state = CPIC_BUF_OFF;
    CM_RETURN_CODE rc = -1;
    unsigned char mode = 9;
    EXPECT_EQ(SAP_CMSNCMODE(id, &mode, &rc), 0);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(SAP_CMSNCNAME(id, nullptr, 0, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_RC), "764");
    char buf[64];
    int dr, rl, sr, rts;
    EXPECT_EQ(STRCV(id, buf, 64, &dr, &rl, &sr, &rts, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "invalid SNC handle, conversation id 10000001");
    EXPECT_EQ(Conv(id), nullptr);
    // the error report gets no answer: the gateway may log it after we return
    ASSERT_TRUE(gw.waitCount("1 packet ", 4));
    std::vector<std::string> p = Packets(gw, 1);
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p[2], Golden({"type=9", "prot=2", "info=1", "info2=8", "conv=10000001", "connidx=41", "area=len",
                            "a.len=34048"}));
    EXPECT_EQ(gw.waitFor("1 errinfo "), "1 errinfo invalid SNC handle, conversation id 10000001 | rc=764 | "
                                        "location=CPIC (TCP/IP) on host " +
                                            std::string(my_hostname));

    ASSERT_EQ(Start(gw, id), 0);
    Conv(id)->snc_state = 1;
    int len = 4;
    EXPECT_EQ(STSEND(id, "data", &len, nullptr, &rc), 0);  // held
    EXPECT_EQ(STSEND(id, "more", &len, nullptr, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "invalid SNC handle, conversation id 10000002");
    EXPECT_EQ(Conv(id), nullptr);
    EXPECT_NE(gw.waitFor("2 errinfo "), "");
    EXPECT_EQ(gw.linesWith("2 data ").size(), 0u) << "data went out unprotected";
    EXPECT_EQ(gw.linesWith("2 sapsend ").size(), 0u) << "data went out unprotected";
}

TEST_F(CpicSnc, QueriesOfAConversationWithoutSnc)
{
    FakeGateway gw;
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    CM_RETURN_CODE rc = -1;
    unsigned char mode = 9;
    EXPECT_EQ(SAP_CMSNCMODE(id, &mode, &rc), 0);
    EXPECT_EQ(mode, 0);
    char name[64];
    EXPECT_EQ(SAP_CMSNCNAME(id, name, sizeof name, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "SNC disabled for conversation 10000001, tp = SAPCPIC");
    int length = 0;
    EXPECT_EQ(SAP_CMACLKEY(id, name, sizeof name, &length, &rc), 20);
    EXPECT_EQ(SAP_CMNAMETOACLKEY(nullptr, "p:CN=x", name, sizeof name, &length, &rc), 20);
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "Unable to load the GSS-API Shared Library\n named \"sncgss.so\"");
    EXPECT_EQ(SAP_CMACLKEYTONAME(nullptr, name, 4, name, sizeof name, &rc), 20);
    const unsigned char unknown[8] = {'u', 'n', 'k', 'n', 'o', 'w', 'n', '!'};
    EXPECT_EQ(SAP_CMSNCMODE(unknown, &mode, &rc), 19);
}

// A program the gateway started whose settings (environment or argument
// vector) ask for SNC: a gateway that offers no SNC gets the conversation
// refused with the reason, never run in the clear; one that offers SNC gets
// the set-up, which fails closed here.
TEST_F(CpicSnc, StartedProgramThatAsksForSnc)
{
    struct Case {
        const char *envMode, *argMode, *acceptInfo;
        int rc;
        const char *errText;  // null: accepted, no report
    } cases[] = {
        {"1", nullptr, "0x0b", 17, "SNC required (SNC_MODE=ON defined) for conversation 12345678, tp = SAPCPIC"},
        {nullptr, "SNC_MODE=1", "0x0b", 17, "SNC required (SNC_MODE=ON defined) for conversation 12345678, tp = SAPCPIC"},
        {"1", nullptr, "0x0f", 20, "Unable to load the GSS-API Shared Library\n named \"sncgss.so\""},
        {"0", nullptr, "0x0b", 0, nullptr},
        {nullptr, nullptr, "0x0b", 0, nullptr},
    };
    for (const Case &c : cases) {
        ResetSnc();
        std::string what = std::string(c.envMode ? c.envMode : "-") + " " + (c.argMode ? c.argMode : "-") + " " +
                           c.acceptInfo;
        if (c.envMode != nullptr)
            setenv("SNC_MODE", c.envMode, 1);
        else
            unsetenv("SNC_MODE");
        FakeGateway gw({"--accept-info", c.acceptInfo});
        std::string serv = gw.service();
        char a0[] = "/usr/bin/prog", a1[] = "127.0.0.1", a3[] = "12345678";
        std::vector<char> a2(serv.begin(), serv.end()), a4;
        a2.push_back(0);
        if (c.argMode != nullptr)
            a4.assign(c.argMode, c.argMode + strlen(c.argMode) + 1);
        char *argv[] = {a0, a1, a2.data(), a3, c.argMode != nullptr ? a4.data() : nullptr, nullptr};
        st_arg_ptr = argv;
        unsigned char id[8];
        CM_RETURN_CODE rc = -1;
        EXPECT_EQ(STACCP(id, &rc), c.rc) << what;
        if (c.errText == nullptr) {
            ASSERT_NE(Conv(id), nullptr) << what;
            EXPECT_EQ(Conv(id)->snc_state, 2u);
            EXPECT_EQ(STDEAL(id, &rc), 0);
            EXPECT_EQ(gw.linesWith("1 errinfo ").size(), 0u) << what;
        } else {
            EXPECT_EQ(errField(ERR_FLD_ERROR), c.errText) << what;
            std::string text = c.errText;
            for (size_t nl; (nl = text.find('\n')) != std::string::npos;)
                text.replace(nl, 1, " / ");
            EXPECT_EQ(gw.waitFor("1 errinfo "), std::string("1 errinfo ") + text + " | rc=" +
                                                    (c.rc == 17 ? "767" : "-1") +
                                                    " | location=CPIC (TCP/IP) on host " + my_hostname)
                << what;
            EXPECT_NE(gw.waitFor("1 closed"), "") << what;
        }
        for (int i = 0; i < cpic_max_conv; i++)
            EXPECT_EQ(conv_proto[i].in_use, 0) << what;
        EXPECT_EQ(gw.firstBad(), "") << what;
        st_arg_ptr = nullptr;
    }
}

// Where each setting comes from, as one table: the block first, then the
// kept argument vector (when asked for), then the environment; the library
// from the environment only when the caller allows it; a mode of 0 in the
// block stops the lookup; "INITIATOR" is role 1 and nothing else is a word;
// a quoted name is kept as given (the quotes go where the engine gets it).
TEST_F(CpicSnc, SettingsLookupTable)
{
    struct Case {
        const char *what;
        unsigned char mode, role, qop;     // the block's own values
        const char *blockPartner;          // the block's partner name, or null
        std::vector<std::string> argv;     // kept argument vector (from entry 1), empty: none
        std::vector<std::string> env;      // NAME=value
        unsigned char fromCommandLine, libFromEnv;
        int rc;
        unsigned char wantMode, wantRole, wantQop;
        const char *wantPartner, *wantMyname, *wantLib;
    } cases[] = {
        {"block wins", 1, 2, 3, "p:CN=block", {"SNC_PARTNERNAME=p:CN=arg", "SNC_ROLE=1", "SNC_QOP=1"},
         {"SNC_PARTNERNAME=p:CN=env"}, 1, 1, 0, 1, 2, 3, "p:CN=block", "", ""},
        {"argument vector before environment", 2, 0, 0, nullptr,
         {"SNC_MODE=1", "SNC_PARTNERNAME=p:CN=arg", "SNC_MYNAME=p:CN=me", "SNC_LIB=/arg/gss.so", "SNC_QOP=2",
          "SNC_ROLE=INITIATOR"},
         {"SNC_MODE=0", "SNC_PARTNERNAME=p:CN=env", "SNC_LIB=/env/gss.so", "SNC_QOP=9", "SNC_ROLE=2"}, 1, 1, 0, 1, 1,
         2, "p:CN=arg", "p:CN=me", "/arg/gss.so"},
        {"argument vector not asked for", 2, 0, 0, nullptr, {"SNC_MODE=0", "SNC_PARTNERNAME=p:CN=arg"},
         {"SNC_MODE=1", "SNC_PARTNERNAME=p:CN=env", "SNC_LIB=/env/gss.so", "SNC_ROLE=INITIATOR"}, 0, 1, 0, 1, 1, 0,
         "p:CN=env", "", "/env/gss.so"},
        {"library from the environment not allowed", 1, 0, 0, nullptr, {}, {"SNC_LIB=/env/gss.so"}, 1, 0, 0, 1, 0, 0,
         "", "", ""},
        {"library from the argument vector all the same", 1, 0, 0, nullptr, {"SNC_LIB=/arg/gss.so"},
         {"SNC_LIB=/env/gss.so"}, 1, 0, 0, 1, 0, 0, "", "", "/arg/gss.so"},
        {"mode 0 in the block: nothing looked up", 0, 0, 0, nullptr, {}, {"SNC_MODE=1", "SNC_PARTNERNAME=p:CN=env"}, 1,
         1, 0, 0, 0, 0, "", "", ""},
        {"INITIATOR with one more character", 1, 0, 0, nullptr, {}, {"SNC_ROLE=INITIATORS"}, 1, 1, 0, 1, 0, 0, "", "",
         ""},
        {"role as a number", 1, 0, 0, nullptr, {}, {"SNC_ROLE=2"}, 1, 1, 0, 1, 2, 0, "", "", ""},
        {"quoted name kept as given", 1, 0, 0, nullptr, {}, {"SNC_PARTNERNAME=\"p:CN=q\""}, 1, 1, 0, 1, 0, 0,
         "\"p:CN=q\"", "", ""},
        {"a mode that is none", 2, 0, 0, nullptr, {"SNC_MODE=3"}, {}, 1, 1, 19, 3, 0, 0, "", "", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (const char *v : {"SNC_MODE", "SNC_ROLE", "SNC_QOP", "SNC_LIB", "SNC_PARTNERNAME", "SNC_MYNAME"})
            unsetenv(v);
        for (const std::string &e : k.env)
            setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
        std::vector<std::string> args = {"/usr/bin/prog"};
        args.insert(args.end(), k.argv.begin(), k.argv.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        st_arg_ptr = argv.data();
        unsigned char d[CPIC_SNC_DATA_LN];
        memset(d, 0, sizeof d);
        d[0] = 1;
        d[SNC_DATA_MODE] = k.mode;
        d[SNC_DATA_ROLE] = k.role;
        d[SNC_DATA_QOP] = k.qop;
        if (k.blockPartner != nullptr)
            strcpy((char *)d + SNC_DATA_PARTNER, k.blockPartner);
        EXPECT_EQ(STISncGetSettings(d, k.fromCommandLine, k.libFromEnv), k.rc);
        EXPECT_EQ(d[SNC_DATA_MODE], k.wantMode);
        EXPECT_EQ(d[SNC_DATA_ROLE], k.wantRole);
        EXPECT_EQ(d[SNC_DATA_QOP], k.wantQop);
        EXPECT_STREQ((const char *)d + SNC_DATA_PARTNER, k.wantPartner);
        EXPECT_STREQ((const char *)d + SNC_DATA_MYNAME, k.wantMyname);
        EXPECT_STREQ((const char *)d + SNC_DATA_LIB, k.wantLib);
        st_arg_ptr = nullptr;
    }
    unsetenv("SNC_MYNAME");
}

// The peer queries of a conversation without a session to ask: 765 when
// SNC is off for it, 764 when it is on and no session stands behind it;
// both 20, the buffer untouched.
TEST_F(CpicSnc, PeerQueriesWithoutASession)
{
    FakeGateway gw;
    struct Case {
        uint32_t state;
        bool nameQuery;
        const char *rc, *text;
    } cases[] = {
        {2, true, "765", "SNC disabled for conversation 10000001, tp = SAPCPIC"},
        {2, false, "765", "SNC disabled for conversation 10000001, tp = SAPCPIC"},
        {1, true, "764", "invalid SNC handle, conversation id 10000001"},
        {1, false, "764", "invalid SNC handle, conversation id 10000001"},
    };
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.state) + (k.nameQuery ? " name" : " key"));
        Conv(id)->snc_state = k.state;
        char buf[64];
        memset(buf, '~', sizeof buf);
        int length = -1;
        CM_RETURN_CODE rc = -1;
        CM_RETURN_CODE r = k.nameQuery ? SAP_CMSNCNAME(id, buf, sizeof buf, &rc)
                                       : SAP_CMACLKEY(id, buf, sizeof buf, &length, &rc);
        EXPECT_EQ(r, 20);
        EXPECT_EQ(rc, 20);
        EXPECT_EQ(errField(ERR_FLD_RC), k.rc);
        EXPECT_EQ(errField(ERR_FLD_ERROR), k.text);
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '~'));
    }
    Conv(id)->snc_state = 2;
    CM_RETURN_CODE rc;
    EXPECT_EQ(STDEAL(id, &rc), 0);
}
