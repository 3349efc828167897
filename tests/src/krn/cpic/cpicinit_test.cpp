// Starting conversations: route splitting, parameters from the
// side-information file, a program started by the gateway or registered for
// one call, the gateway information, and the state check and protocol
// letters every call builds on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpicconvtest.h"

class CpicStart : public CpicConvTest {};

TEST_F(CpicStart, RouteSplit)
{
    struct Case {
        const char *route, *tp;
        int result;
        const char *lu, *tpOut, *host, *serv;
    } cases[] = {
        {"/H/router/H/app/S/sapdp00", "", 1, "app", "sapdp00", "/H/router/H/app", "sapgw00"},
        {"/H/router/H/app/S/3300", "", 1, "app", "3300", "/H/router/H/app", "3300"},
        {"/H/router/H/app", "sapdp01", 1, "app", "sapdp01", "/H/router/H/app", "sapgw01"},
        {"/H/router/H/app", "sapdp", 0, "", "", "", ""},
        {"/H/app/W/secret", "sapdp01", 0, "", "", "", ""},
        {"app/S/sapdp00", "", 0, "", "", "", ""},
        {"/H/r/H/app/S/averyveryverylongservicename", "", 0, "", "", "", ""},
        {"", "", 0, "", "", "", ""},
    };
    for (const Case &c : cases) {
        char lu[CPIC_LU_MAX + 1] = "", tp[CPIC_TP_NAME_MAX + 1] = "", host[CPIC_GW_HOST_LN + 1] = "",
             serv[CPIC_GW_SERV_MAX + 1] = "";
        EXPECT_EQ(StAnalyzeRoute(c.route, c.tp, lu, tp, host, serv), c.result) << c.route;
        EXPECT_STREQ(lu, c.lu) << c.route;
        EXPECT_STREQ(tp, c.tpOut) << c.route;
        EXPECT_STREQ(host, c.host) << c.route;
        EXPECT_STREQ(serv, c.serv) << c.route;
    }
    // the outs may be the inputs
    char lu[CPIC_LU_MAX + 1] = "/H/router/H/app/S/sapdp00", tp[CPIC_TP_NAME_MAX + 1] = "";
    char host[CPIC_GW_HOST_LN + 1], serv[CPIC_GW_SERV_MAX + 1];
    ASSERT_EQ(StAnalyzeRoute(lu, tp, lu, tp, host, serv), 1);
    EXPECT_STREQ(lu, "app");
    EXPECT_STREQ(tp, "sapdp00");
}

// The parameters a start does not give come from the side-information
// file; given ones are never overridden. COMMON_PART is read once per
// process, so this runs in a process of its own.
static int SideInformation()
{
    FakeGateway gw;
    char dir[] = "/tmp/cpicsiXXXXXX";
    CPIC_CHECK(mkdtemp(dir) != nullptr);
    std::string file = std::string(dir) + "/sideinfo";
    FILE *f = fopen(file.c_str(), "w");
    CPIC_CHECK(f != nullptr);
    fprintf(f, "DEST=FULL\nGWHOST=127.0.0.1\nGWSERV=%s\nPROTOCOL=I\nLU=app\nTP=FROMFILE\nBUFFERING=0\n"
               "CONNECT_TIMEOUT=2500\n",
            gw.service().c_str());
    fprintf(f, "DEST=NOPROT\nGWHOST=127.0.0.1\nGWSERV=%s\nTP=X\n", gw.service().c_str());
    fprintf(f, "DEST=WRONGHOST\nGWHOST=no.such.host.invalid\nGWSERV=1\nPROTOCOL=I\n");
    fclose(f);
    setenv("SIDE_INFO", file.c_str(), 1);
    // the id goes into the first request as it is passed: blanks, no stack bytes
    unsigned char id[8];
    memset(id, ' ', sizeof id);
    CM_RETURN_CODE rc = -1;
    CPIC_CHECK(STINIT(id, "FULL", &rc) == 0);
    CPIC_CONVERSATION *c = STSearchConv(id, 0);
    CPIC_CHECK(c != nullptr && c->buffering_state == 0 && c->connect_timeout == 2500);
    CPIC_CHECK(gw.waitFor("1 rq INITIALIZE_CONVERSATION ").find(" conv=         prot=") != std::string::npos);
    CPIC_CHECK(gw.waitFor("1 init ").find(" dest=FULL lu=app tp=FROMFILE letter=I ") != std::string::npos);
    // a host the caller gives stands
    CPIC_CHECK(SAP_STINIT2(id, "WRONGHOST", "app", "TP", "127.0.0.1", gw.service().c_str(), 'I', -1, &rc) == 0);
    CPIC_CHECK(gw.waitFor("2 init ").find(" dest=WRONGHOS ") != std::string::npos);
    // no protocol anywhere
    CPIC_CHECK(STINIT(id, "NOPROT", &rc) == 20);
    CPIC_CHECK(std::string(ErrGetFld(ERR_FLD_RC)) == "481");
    CPIC_CHECK(std::string(ErrGetFld(ERR_FLD_ERROR)) == "missing PROTOCOL in side info entry NOPROT");
    // a destination the file does not have: only when all is given
    CPIC_CHECK(STINIT(id, "NOWHERE", &rc) == 20);
    unlink(file.c_str());
    rmdir(dir);
    return 0;
}

TEST_F(CpicStart, SideInformationDeathTest) { IN_OWN_PROCESS(SideInformation()); }

// The TP name's field holds 63 characters and a terminator: a longer name,
// given or from the side information, is refused before anything is sent,
// never cut into the name of another program.
TEST_F(CpicStart, TpNameThatWouldBeCut)
{
    char dir[] = "/tmp/cpicsiXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/sideinfo";
    const std::string tp63(63, 'T'), tp64(64, 'T');
    const struct {
        const char *what;
        const std::string *given, *fromFile;
        CM_RETURN_CODE want;
    } cases[] = {
        {"63 given", &tp63, nullptr, CM_OK},
        {"64 given", &tp64, nullptr, CM_PARAMETER_ERROR},
        {"63 from the file", nullptr, &tp63, CM_OK},
        {"64 from the file", nullptr, &tp64, CM_PARAMETER_ERROR},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        FakeGateway gw;
        FILE *f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "DEST=LONGTP\nTP=%s\n", k.fromFile != nullptr ? k.fromFile->c_str() : "X");
        fclose(f);
        setenv("SIDE_INFO", file.c_str(), 1);
        unsigned char id[8];
        memset(id, ' ', sizeof id);
        CM_RETURN_CODE rc = -1;
        EXPECT_EQ(SAP_STINIT3(id, "LONGTP", "app", k.given != nullptr ? k.given->c_str() : nullptr, "127.0.0.1",
                              gw.service().c_str(), 'I', 0, nullptr, &rc),
                  k.want);
        const std::string &tp = k.given != nullptr ? *k.given : *k.fromFile;
        if (k.want == CM_OK) {
            EXPECT_NE(gw.waitFor("1 init ").find(" tp=" + tp + " letter="), std::string::npos) << "sent whole";
            EXPECT_EQ(STDEAL(id, &rc), 0);
            continue;
        }
        EXPECT_EQ(errField(ERR_FLD_RC), "769");
        EXPECT_EQ(errField(ERR_FLD_ERROR),
                  "illegal parameter value ( function=SAP_STINIT3 / parameter=tp / value=too long )");
        EXPECT_EQ(gw.linesWith("1 init ").size(), 0u);
        for (int i = 0; i < cpic_max_conv; i++)
            EXPECT_EQ(conv_proto[i].in_use, 0);
    }
    unsetenv("SIDE_INFO");
    unlink(file.c_str());
    rmdir(dir);
}

// A program started by the gateway takes its conversation from its
// argument vector and has to receive first.
TEST_F(CpicStart, StartedByTheGateway)
{
    FakeGateway gw;
    std::string serv = gw.service();
    char a0[] = "/usr/bin/prog", a1[] = "127.0.0.1", a3[] = "12345678", a4[] = "IDX=70000";
    std::vector<char> a2(serv.begin(), serv.end());
    a2.push_back(0);
    char *argv[] = {a0, a1, a2.data(), a3, a4, nullptr};
    st_arg_ptr = argv;
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(STACCP(id, &rc), 0);
    EXPECT_EQ(Id(id), "12345678");
    CPIC_CONVERSATION *c = Conv(id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->protocol, 3);
    EXPECT_EQ(c->conn_idx, 4464);  // the low 16 bits of IDX=70000
    EXPECT_NE(gw.waitFor("1 connect ").find(" convid=12345678 "), std::string::npos);
    EXPECT_NE(gw.waitFor("1 connect ").find(" connidx=4464"), std::string::npos);
    int len = 1;
    EXPECT_EQ(STSEND(id, "x", &len, nullptr, &rc), 25);
    EXPECT_EQ(STDEAL(id, &rc), 0);
    // a vector without the conversation id
    char *short_argv[] = {a0, a1, a2.data(), nullptr};
    st_arg_ptr = short_argv;
    EXPECT_EQ(STACCP(id, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_RC), "490");
    st_arg_ptr = nullptr;
    EXPECT_EQ(STACCP(id, &rc), 19);
}

// A program that registers itself for one call: no call in time is 10001,
// and the registration is gone again.
TEST_F(CpicStart, RegisteredForOneCall)
{
    FakeGateway gw;
    std::string host = "GWHOST=127.0.0.1", serv = "GWSERV=" + gw.service();
    char a0[] = "prog", a1[] = "TP=ONECALL", a4[] = "TIMEOUT=0";
    std::vector<char> h(host.begin(), host.end()), s(serv.begin(), serv.end());
    h.push_back(0);
    s.push_back(0);
    char *argv[] = {a0, a1, h.data(), s.data(), a4, nullptr};
    st_arg_ptr = argv;
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(STACCP(id, &rc), CM_SAP_TIMEOUT_RETRY);
    for (int i = 0; i < cpic_max_conv; i++)
        EXPECT_EQ(conv_proto[i].in_use, 0);
    ASSERT_NE(gw.waitFor("1 unregtp "), "");
    // with a call: accepted, and its release ends the registration
    gw.command("call ONECALL");
    char a5[] = "TIMEOUT=5";
    argv[4] = a5;
    ASSERT_EQ(STACCP(id, &rc), 0);
    char buf[32];
    int dr, rl, sr, rts;
    ASSERT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), 0);
    ASSERT_EQ(STDEAL(id, &rc), 0);
    for (int i = 0; i < cpic_max_conv; i++)
        EXPECT_EQ(conv_proto[i].in_use, 0);
    ASSERT_NE(gw.waitFor("2 unregtp "), "");
}

TEST_F(CpicStart, GatewayInformation)
{
    FakeGateway gw({"--info", "0x0102fffe"});
    int first = 0, second = 0;
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(SAP_STINFO("127.0.0.1", gw.service().c_str(), &first, &second, &rc), 0);
    EXPECT_EQ(first, 258);
    EXPECT_EQ(second, -2);
}

TEST_F(CpicStart, StateCheckAndProtocolLetters)
{
    int index = -1;
    ASSERT_EQ(STIGetNewConv("test", &index), 0);
    CPIC_CONVERSATION *c = &conv_proto[index];
    const unsigned char *id = c->conv_id;
    struct Case {
        int interrupted, state, function, rc;
    } cases[] = {
        {CMSEND, 0, CMRCV, 20},   {CMSEND, 0, CMSEND, 0},         {CMSEND, 0, CMDEAL, 0},
        {CMSEND, 0, CM_CANCEL, 0}, {CMRCV, 0, CMALLC, 0},          {CM_SAP_SYNC, 0, CMSEND, 0},
        {CM_SAP_SYNC, 0, CMRCV, 20}, {0, CPIC_CONV_RECEIVE, CMSEND, 25}, {0, CPIC_CONV_RECEIVE, CM_ACCPTP, 0},
        {CMSEND, CPIC_CONV_RECEIVE, CM_SNCMODE, 0},
    };
    for (const Case &k : cases) {
        c->interrupted_func = (unsigned char)k.interrupted;
        c->conv_state = (uint32_t)k.state;
        CM_RETURN_CODE rc = -1;
        EXPECT_EQ(R3LocCheckState(id, k.function, c, &rc), k.rc) << k.interrupted << " " << k.function;
        EXPECT_EQ(rc, k.rc);
    }
    c->interrupted_func = 0;
    c->conv_state = CPIC_CONV_RECEIVE;
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(R3LocCheckState(id, CMRCV, c, &rc), 0);
    EXPECT_EQ(c->conv_state, (uint32_t)CPIC_CONV_NORMAL);  // the first receive ends the receive state
    const char letters[] = "CEFIR";
    const int bytes[] = {4, 3, 6, 2, 7};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(STConvProtocol(letters[i], &rc, 1), bytes[i]);
        EXPECT_EQ(STConvProtocol(bytes[i], &rc, 0), letters[i]);
    }
    rc = 0;
    EXPECT_EQ(STConvProtocol('X', &rc, 1), 0);
    EXPECT_EQ(rc, 19);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "illegal parameter value ( function=STConvProtocol / parameter=prot / value=0x58 )");
}
