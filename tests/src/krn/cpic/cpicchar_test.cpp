// Conversation characteristics as the gateway reads them, the error report
// to the gateway, and no password in the trace at any level.
#include <gtest/gtest.h>

#include <regex>
#include <cstring>
#include <string>
#include <vector>

#include "cpicconvtest.h"

class CpicChar : public CpicConvTest {};

TEST_F(CpicChar, SetRequestsAsTheGatewayReadsThem)
{
    FakeGateway gw;
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id, "PARTNER", false), 0);
    CM_RETURN_CODE rc = -1;
    std::string lu128(128, 'L');
    const std::string conv = "conv=10000001", idx = "connidx=41";
    struct Case {
        CM_RETURN_CODE rc;
        std::vector<std::string> golden;  // empty: nothing is sent
    } cases[] = {
        {STSCSP(id, "12345678", 8, &rc), {"type=17", "prot=2", conv, idx, "area=name8", "a.name=12345678", "a.len=8"}},
        {STSCSP(id, "123456789", 9, &rc), {}},
        {STSCSU(id, "smith", 5, &rc), {"type=19", "prot=2", conv, idx, "area=user", "a.name=smith", "a.len=5"}},
        {STSCSU(id, "thirteenchars", 13, &rc), {}},
        {STSPLN(id, lu128.c_str(), 128, &rc),
         {"type=15", "prot=2", "info=4", "info2=1", conv, idx, "area=name8", "a.name=LLLLLLLL", "a.len=128",
          "params=lu", "p.name=" + lu128}},
        {STSPLN(id, std::string(200, 'L').c_str(), 200, &rc), {}},
        {STSTPN(id, "NEWTP", 5, &rc),
         {"type=13", "prot=2", "info=4", conv, idx, "area=name8", "a.name=NEWTP", "a.len=5", "params=tp",
          "p.name=NEWTP"}},
        {STSTPN(id, "x", 65, &rc), {}},
        {STSCST(id, 2, &rc), {"type=21", "prot=2", conv, idx, "area=len", "a.len=2"}},
        {STSCST(id, -1, &rc), {}},
        {STSCST(id, 3, &rc), {}},
        {STSCT(id, 1, &rc), {"type=23", "prot=2", conv, idx, "area=len", "a.len=1"}},
        {STSCT(id, 2, &rc), {}},
        {STSRT(id, 1, &rc), {}},
        {STSRT(id, 2, &rc), {}},
    };
    std::vector<std::string> want = {Packets(gw, 1)[0]};
    for (const Case &c : cases) {
        if (c.golden.empty())
            continue;
        EXPECT_EQ(c.rc, 0);
        want.push_back(Golden(c.golden));
    }
    EXPECT_EQ(cases[1].rc, 19);
    EXPECT_EQ(cases[5].rc, 19);
    EXPECT_EQ(cases[13].rc, 0);  // a valid receive type is only checked
    EXPECT_EQ(cases[14].rc, 19);
    for (int i : {3, 7, 9, 10, 12})
        EXPECT_EQ(cases[i].rc, 19) << i;
    ASSERT_TRUE(gw.waitCount("1 packet ", want.size()));
    usleep(100000);  // a refused call would have come by now
    EXPECT_EQ(Packets(gw, 1), want);
    EXPECT_NE(gw.waitFor("1 set tp=NEWTP"), "");
    EXPECT_EQ(gw.firstBad(), "");
    // the TP name back from the gateway: the one it keeps, cut to the room
    char tp[CPIC_TP_NAME_MAX + 1];
    memset(tp, 0, sizeof tp);
    int len = -1;
    ASSERT_EQ(STETPN(id, tp, &len, &rc), 0);
    EXPECT_EQ(len, 5);
    EXPECT_STREQ(tp, "NEWTP");
    EXPECT_EQ(Packets(gw, 1).back(), Golden({"type=25", "prot=2", "info=1", conv, idx}));
}

// No password reaches the trace: not that of SET_SECURITY_PASSWORD, not
// the one in an EBCDIC logon record sent as data, at any level.
TEST_F(CpicChar, NoPasswordInTheTrace)
{
    FakeGateway gw;
    ct_level = 3;
    unsigned char id[8];
    memset(id, ' ', 8);
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(SAP_STINIT3(id, nullptr, "r2host", "R2TP", "127.0.0.1", gw.service().c_str(), 'C', 0, nullptr, &rc), 0);
    ASSERT_EQ(STALLC(id, &rc), 0);
    const char *canary = "CANARY12";
    ASSERT_EQ(STSCSP(id, canary, 8, &rc), 0);
    unsigned char logon[CPIC_LOGON_LN];
    int length = sizeof logon;
    ASSERT_NE(SAP_CMLOGON(logon, &length, "CONN", "0001", 'A', "000", "SMITH", canary, 'E', "TERM", "PROGRAM", &rc),
              nullptr);
    Conv(id)->buffering_state = CPIC_BUF_OFF;
    ASSERT_EQ(STSEND(id, logon, &length, nullptr, &rc), 0);
    int len = 8;
    ASSERT_EQ(STSEND(id, canary, &len, nullptr, &rc), 0);  // a canary that is plain data does show
    char buf[256];
    int dr, rl, sr, rts;
    ASSERT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), 0);  // the logon comes back in the echo
    ASSERT_EQ(rl, CPIC_LOGON_LN + 8);
    EXPECT_EQ(memcmp(buf, logon, CPIC_LOGON_LN), 0);
    std::string t = traced();
    ASSERT_NE(t.find("data from gateway"), std::string::npos);
    // the bytes of every dump line in the trace, one stream
    std::string dumped;
    std::regex line("^\\S+  \\d{6}  ([0-9a-f ]+)\\|");
    size_t pos = 0;
    while (pos < t.size()) {
        size_t end = t.find('\n', pos);
        std::string l = t.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        std::smatch m;
        if (std::regex_search(l, m, line))
            for (char ch : m[1].str())
                if (ch != ' ')
                    dumped += ch;
        pos = end == std::string::npos ? t.size() : end + 1;
    }
    auto hex = [](const std::string &bytes) {
        std::string h;
        char b[3];
        for (unsigned char ch : bytes) {
            snprintf(b, sizeof b, "%02x", ch);
            h += b;
        }
        return h;
    };
    std::string ebcdic;
    for (const char *p = canary; *p != 0; p++)
        ebcdic += (char)ToEbcdic((unsigned char)*p);
    ASSERT_GT(dumped.size(), (size_t)4 * CPIC_LOGON_LN);
    EXPECT_EQ(dumped.find(hex(ebcdic)), std::string::npos) << "the logon password is dumped";
    EXPECT_EQ(t.find(ebcdic), std::string::npos);
    EXPECT_NE(dumped.find(hex(canary)), std::string::npos) << "the plain data send is dumped";
    EXPECT_NE(dumped.find(hex(std::string((const char *)logon, 27))), std::string::npos) << "the logon is dumped";
}

// The error report: the thread's error information in network form behind a
// DEALLOCATE header, built for the partner's header version; afterwards the
// error information is the one reported, with its own location.
TEST_F(CpicChar, ErrorReport)
{
    FakeGateway gw({"--version", "5"});
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    CPIC_CONVERSATION *c = Conv(id);
    ErrClear();
    EXPECT_EQ(STISendErrInfo(c, id, c->partner_version, DEALLOCATE), 0);  // nothing to report
    ErrSetMyLocation("somewhere else");
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, "test", C_SNC_NOT_AVAILABLE, "STISncInit");
    ErrSetMyLocation("CPIC (TCP/IP) on local host");
    EXPECT_EQ(STISendErrInfo(c, id, c->partner_version, DEALLOCATE), 0);
    EXPECT_EQ(errField(ERR_FLD_LOCATION), "somewhere else");
    EXPECT_EQ(errField(ERR_FLD_ERROR), "SNC not available (STISncInit)");
    std::string report = gw.waitFor("1 errinfo ");
    EXPECT_EQ(report, "1 errinfo SNC not available (STISncInit) | rc=768 | location=CPIC (TCP/IP) on host " +
                          std::string(my_hostname));
    std::vector<std::string> p = Packets(gw, 1);
    ASSERT_EQ(p.size(), 3u);
    std::string header = p[2].substr(0, 160);
    size_t record = p[2].size() / 2 - 80;
    EXPECT_EQ(header, Golden({"version=5", "type=11", "prot=3", "errlen=" + std::to_string(record), "info=0x11",
                              "conv=10000001"}));
    EXPECT_EQ(gw.firstBad(), "");
}
