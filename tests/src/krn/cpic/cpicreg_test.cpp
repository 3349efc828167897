// The registration road against the fake gateway: registering, the cycle of
// waiting, accepting, receiving, answering and deallocating, time-outs,
// pings and cancel while waiting, giving back and ending, the registration
// queries, and the SNC settings a call brings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpicconvtest.h"

class CpicReg : public CpicConvTest {
protected:
    // The 80-byte SAP_ACCPTP as the gateway must read it.
    static std::string Accptp()
    {
        return Golden({"type=209", "prot=7", "info=1", "conv=________", "area=len", "a.len=80"});
    }
    static std::string RegId(int socket)
    {
        char id[16];
        snprintf(id, sizeof id, "HDL%-5d", socket);
        return std::string(id, 8);
    }
};

TEST_F(CpicReg, ArgumentsOfARegistration)
{
    FakeGateway gw;
    struct Case {
        std::string program;
        const char *host, *serv;
        int rc;
        const char *errText;
    } cases[] = {
        {"", "127.0.0.1", "x", 19, "illegal parameter value ( function=SAP_CMREGTP2 / parameter=tpname / value=<NULL> )"},
        {std::string(64, 'P'), "127.0.0.1", "x", 19,
         "illegal parameter value ( function=SAP_CMREGTP2 / parameter=tp_name_length / value=64 (max: 63) )"},
        {"PR*G", "127.0.0.1", "x", 19, "illegal parameter value ( function=SAP_CMREGTP2 / parameter=tpname / value=PR*G )"},
        {"PR G", "127.0.0.1", "x", 19, "illegal parameter value ( function=SAP_CMREGTP2 / parameter=tpname / value=PR G )"},
        {"PROG", "", "x", 19, "illegal parameter value ( function=SAP_CMREGTP2 / parameter=gwhost / value=<NULL> )"},
        {"PROG", "127.0.0.1", "", 19, "illegal parameter value ( function=SAP_CMREGTP2 / parameter=gwserv / value=<NULL> )"},
    };
    for (const Case &c : cases) {
        int sock = -1;
        CM_RETURN_CODE rc = -1;
        EXPECT_EQ(SAP_CMREGTP(c.program.c_str(), c.host, *c.serv != 0 ? gw.service().c_str() : "", &sock, &rc), c.rc)
            << c.program;
        EXPECT_EQ(rc, c.rc);
        EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), c.errText);
    }
    std::string id63(63, 'P');
    int sock = Register(gw, id63.c_str());
    EXPECT_NE(gw.waitFor("1 registered"), "");
    EXPECT_EQ(gw.waitFor("1 registered"), "1 registered host=" + std::string(my_hostname) + " program=" + id63);
    CPIC_CONVERSATION *reg = Reg(sock);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(Id(reg->conv_id), RegId(sock));
    EXPECT_EQ(reg->protocol, 7);
    EXPECT_EQ(reg->conv_state, (uint32_t)CPIC_CONV_REGISTRATION);
    EXPECT_EQ(reg->reg_state, (uint32_t)CPIC_REG_INIT);
    EXPECT_EQ(std::string(my_TP_name), id63);
    // the queries take the wildcard
    int c1 = -1, c2 = -1, c3 = -1, c4 = -1;
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(SAP_CMNOREGTP("PR*G", "127.0.0.1", gw.service().c_str(), &c1, &c2, &c3, &c4, &rc), 0);
    EXPECT_EQ(c1, 3);
    EXPECT_EQ(c2, 1);
    EXPECT_EQ(gw.waitFor("2 registered"), "2 registered host=" + std::string(my_hostname) + " program=PR*G");
}

TEST_F(CpicReg, RegistrationQueries)
{
    struct Case {
        std::vector<std::string> switches;
        int rc;
        int counters[4];
    } cases[] = {
        {{"--counts", "5,-2,7,32767"}, 0, {5, -2, 7, 32767}},
        {{"--count-length", "6"}, 20, {0, 0, 0, 0}},
        {{"--count-length", "9"}, 20, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        FakeGateway gw(c.switches);
        int n[4] = {9, 9, 9, 9};
        CM_RETURN_CODE rc = -1;
        EXPECT_EQ(SAP_CMNOREGTP("PROG", "127.0.0.1", gw.service().c_str(), &n[0], &n[1], &n[2], &n[3], &rc), c.rc);
        EXPECT_EQ(rc, c.rc);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(n[i], c.counters[i]) << i;
        int total = 9, canceled = 9;
        EXPECT_EQ(SAP_CMCANCREGTP("PROG", "127.0.0.1", gw.service().c_str(), &total, &canceled, &rc), c.rc);
        EXPECT_EQ(total, c.counters[0]);
        EXPECT_EQ(canceled, c.counters[1]);
        EXPECT_NE(gw.waitFor("2 connect type=16"), "");
        // every query's record and connection are released
        for (int i = 0; i < cpic_max_conv; i++)
            EXPECT_EQ(conv_proto[i].in_use, 0);
        EXPECT_NE(gw.waitFor("2 closed"), "");
    }
}

// The cycle of a registered server, many times over: exactly one 80-byte
// SAP_ACCPTP a cycle, the registration back to INIT after each call.
TEST_F(CpicReg, RegistrationCycle)
{
    FakeGateway gw;
    int sock = Register(gw, "CYCLEPRG");
    const int cycles = 30;
    std::vector<std::string> ids;
    for (int i = 1; i <= cycles; i++) {
        gw.command("call CYCLEPRG");
        unsigned char id[8];
        CM_RETURN_CODE rc = -1;
        ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0) << i;
        ids.push_back(Id(id));
        CPIC_CONVERSATION *reg = Reg(sock);
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reg->reg_state, (uint32_t)CPIC_REG_RUNNING);
        // the accepted conversation has to receive first
        int len = 2;
        EXPECT_EQ(STSEND(id, "no", &len, nullptr, &rc), 25);
        char buf[64];
        int dr, rl, sr, rts;
        ASSERT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), 0);
        std::string request = "request " + std::to_string(i);
        EXPECT_EQ(std::string(buf, (size_t)rl), request);
        EXPECT_EQ(dr, CM_COMPLETE_DATA_RECEIVED);
        EXPECT_EQ(sr, CM_SEND_RECEIVED);
        std::string reply = "reply " + std::to_string(i);
        len = (int)reply.size();
        ASSERT_EQ(STSEND(id, reply.data(), &len, nullptr, &rc), 0);
        ASSERT_EQ(STDEAL(id, &rc), 0);
        EXPECT_EQ(Conv(id), nullptr);
        EXPECT_EQ(Reg(sock)->reg_state, (uint32_t)CPIC_REG_INIT);
        // the caller's side of the conversation has the id before ours
        std::string caller = std::to_string(std::stol(ids.back()) - 1);
        ASSERT_NE(gw.waitFor(caller + " partner got " + std::to_string(reply.size()) + " " + Hex(reply)), "") << i;
    }
    ASSERT_TRUE(gw.waitCount("1 unaccptp ", cycles));
    std::vector<std::string> rq = Requests(gw, 1);
    std::vector<std::string> one = {"SAP_ACCPTP", "RECEIVE", "ASEND_DATA", "DEALLOCATE", "SAP_UNACCPTP"};
    ASSERT_EQ(rq.size(), one.size() * cycles);
    for (size_t i = 0; i < rq.size(); i++)
        EXPECT_EQ(rq[i], one[i % one.size()]) << i;
    std::vector<std::string> p = Packets(gw, 1);
    for (size_t i = 0; i < p.size(); i += one.size())
        EXPECT_EQ(p[i], Accptp()) << i;
    EXPECT_EQ(p[1], Golden({"type=9", "prot=7", "info=1", "conv=" + ids[0], "connidx=41", "area=len", "a.len=64"}));
    EXPECT_EQ(p[3], Golden({"type=11", "prot=7", "conv=" + ids[0], "connidx=41"}));
    EXPECT_EQ(p[4], Golden({"type=210", "prot=7", "info=1", "conv=" + ids[0], "connidx=41", "area=len", "a.len=80"}));
    EXPECT_EQ(gw.firstBad(), "");

    // time-out 0: SAP_ACCPTP goes once, the state is kept
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(SAP_CMACCPTP(sock, 0, id, &rc), CM_SAP_TIMEOUT_RETRY);
    EXPECT_EQ(Id(id), "        ");
    EXPECT_EQ(Reg(sock)->reg_state, (uint32_t)CPIC_REG_WAITING);
    EXPECT_EQ(SAP_CMACCPTP(sock, 0, id, &rc), CM_SAP_TIMEOUT_RETRY);
    EXPECT_EQ(Reg(sock)->timeout_count, 2u);
    ASSERT_TRUE(gw.waitCount("1 rq SAP_ACCPTP", cycles + 1));
    // give the accept back, then end the registration
    EXPECT_EQ(SAP_CMUNACCPTP(sock, &rc), 0);
    EXPECT_EQ(Reg(sock)->reg_state, (uint32_t)CPIC_REG_INIT);
    EXPECT_EQ(SAP_CMUNACCPTP(sock, &rc), 25);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "Invalid register state (INIT) to perform function SAP_CMUNACCPTP");
    EXPECT_EQ(SAP_CMUNREGTP(sock, &rc), 0);
    EXPECT_EQ(Reg(sock), nullptr);
    EXPECT_EQ(SAP_CMACCPTP(sock, 0, id, &rc), 19);
    ASSERT_TRUE(gw.waitCount("1 closed", 1));
    rq = Requests(gw, 1);
    EXPECT_EQ(std::vector<std::string>(rq.end() - 3, rq.end()),
              std::vector<std::string>({"SAP_ACCPTP", "SAP_UNACCPTP", "SAP_UNREGTP"}));
    EXPECT_EQ(gw.linesWith("1 rq SAP_ACCPTP").size(), (size_t)cycles + 1);
    EXPECT_EQ(gw.firstBad(), "");
}

// The partner deallocates: the receive gets 18 with the data, and the
// registration is back to INIT all the same.
TEST_F(CpicReg, PartnerEndsTheCall)
{
    FakeGateway gw;
    int sock = Register(gw, "PROG");
    gw.command("call PROG s:" + Hex("last words") + ",d");
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0);
    char buf[64];
    int dr, rl, sr, rts;
    EXPECT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(std::string(buf, (size_t)rl), "last words");
    EXPECT_EQ(Conv(id), nullptr);
    EXPECT_EQ(Reg(sock)->reg_state, (uint32_t)CPIC_REG_INIT);
    ASSERT_TRUE(gw.waitCount("1 unaccptp ", 1));
    gw.command("call PROG");
    ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0);
}

TEST_F(CpicReg, CanceledWhileWaiting)
{
    FakeGateway gw;
    int sock = Register(gw, "PROG");
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(SAP_CMACCPTP(sock, 0, id, &rc), CM_SAP_TIMEOUT_RETRY);
    ASSERT_NE(gw.waitFor("1 waiting"), "");
    gw.command("canctp PROG");
    EXPECT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(errField(ERR_FLD_RC), "474");
    EXPECT_EQ(Reg(sock), nullptr);
    EXPECT_EQ(SAP_CMACCPTP(sock, 0, id, &rc), 19);
}

// A ping of the network interface while a call is awaited is answered and
// the wait goes on: the registration stays.
TEST_F(CpicReg, PingsWhileWaiting)
{
    FakeGateway gw({"--ping-before", "1", "--ping-data", "16"});
    int sock = Register(gw, "PROG");
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(SAP_CMACCPTP(sock, 0, id, &rc), CM_SAP_TIMEOUT_RETRY);
    ASSERT_NE(gw.waitFor("1 waiting"), "");
    gw.command("niping PROG");
    ASSERT_NE(gw.waitFor("1 niping sent"), "");
    EXPECT_EQ(SAP_CMACCPTP(sock, 1, id, &rc), CM_SAP_TIMEOUT_RETRY);
    EXPECT_NE(gw.waitFor("1 pong received"), "");
    ASSERT_NE(Reg(sock), nullptr);
    EXPECT_EQ(Reg(sock)->reg_state, (uint32_t)CPIC_REG_WAITING);
    // the call comes behind a gateway ping with data
    gw.command("call PROG");
    ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0);
    EXPECT_NE(traced().find("AsRcvFromGw: ping received\n"), std::string::npos);
}

// A wait longer than the network layer can count in milliseconds (here about
// 25 days) waits for the call like any other; the registration stays.
TEST_F(CpicReg, WaitLongerThanTheNetworkCounts)
{
    FakeGateway gw;
    int sock = Register(gw, "PROG");
    // The call comes in any case, so that the wait cannot outlast the test.
    std::thread caller([&gw] {
        gw.waitFor("1 waiting");
        try {
            gw.command("call PROG");
        } catch (const std::exception &) {
        }
    });
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    int r = SAP_CMACCPTP(sock, 2200000, id, &rc);
    caller.join();
    EXPECT_EQ(r, 0);
    ASSERT_NE(Reg(sock), nullptr);
    EXPECT_EQ(Reg(sock)->reg_state, (uint32_t)CPIC_REG_RUNNING);
}

// A call that arrives split over a time-out is completed in place.
TEST_F(CpicReg, CallSplitOverTimeouts)
{
    FakeGateway gw({"--split", "207:30"});
    int sock = Register(gw, "PROG");
    gw.command("call PROG");
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    ASSERT_NE(gw.waitFor("ctl call"), "");
    SAP_CMACCPTP(sock, 0, id, &rc);
    ASSERT_NE(gw.waitFor("1 split sent 30"), "");
    EXPECT_EQ(SAP_CMACCPTP(sock, 0, id, &rc), CM_SAP_TIMEOUT_RETRY);
    EXPECT_EQ(Reg(sock)->kept_bytes, 30u);
    gw.command("go");
    ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0);
    EXPECT_EQ(Reg(sock)->kept_bytes, 0u);
    ASSERT_NE(gw.waitFor("1 regtp conv="), "");
    EXPECT_EQ(gw.waitFor("1 regtp conv="), "1 regtp conv=" + Id(id));
    EXPECT_EQ(gw.linesWith("1 rq SAP_ACCPTP").size(), 1u);
}

// A failure that closes a registration's connection frees its record: a
// later registration on a socket of the same number finds only its own.
TEST_F(CpicReg, FailedAcceptFreesTheRegistration)
{
    // Both peers first: their pipes must not take the socket number that
    // the failed registration frees.
    FakeGateway gw2;
    FakeGateway gw({"--reset-on", "209"});
    int sock = Register(gw, "PROG");
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    int r = SAP_CMACCPTP(sock, 0, id, &rc);  // the request goes, the gateway resets
    ASSERT_NE(gw.waitFor("1 drop on SAP_ACCPTP"), "");
    if (r != 20) {
        r = SAP_CMUNACCPTP(sock, &rc);  // written into the reset connection
        if (r == 0)
            r = SAP_CMACCPTP(sock, 5, id, &rc);
    }
    EXPECT_EQ(r, 20);
    EXPECT_EQ(Reg(sock), nullptr);
    int again = Register(gw2, "PROG");
    EXPECT_EQ(again, sock);  // the socket number came back
    int records = 0;
    for (int i = 0; i < cpic_max_conv; i++)
        records += conv_proto[i].in_use && Id(conv_proto[i].conv_id) == RegId(sock);
    EXPECT_EQ(records, 1);
    gw2.command("call PROG");
    EXPECT_EQ(SAP_CMACCPTP(again, 5, id, &rc), 0);
}

// A call whose connection is lost cannot be given back: the connection it
// shared with its registration is closed, and the registration goes too.
TEST_F(CpicReg, LostCallEndsTheRegistration)
{
    FakeGateway gw2;
    FakeGateway gw({"--reset-on", "9"});
    int sock = Register(gw, "PROG");
    gw.command("call PROG");
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0);
    char buf[32];
    int dr, rl, sr, rts;
    EXPECT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), 20);
    EXPECT_EQ(Conv(id), nullptr);
    EXPECT_EQ(Reg(sock), nullptr);
    EXPECT_NE(traced().find("ISTDEAL: failed to send REG_INIT request"), std::string::npos);
    EXPECT_EQ(Register(gw2, "PROG"), sock);
    int records = 0;
    for (int i = 0; i < cpic_max_conv; i++)
        records += conv_proto[i].in_use;
    EXPECT_EQ(records, 1);
}

// A call released with part of an answer read leaves its connection in the
// middle of a packet: it is not given back to the registration.
TEST_F(CpicReg, HalfReadAnswerEndsTheRegistration)
{
    FakeGateway gw({"--split", "9:30"});
    int sock = Register(gw, "PROG");
    gw.command("call PROG");
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0);
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 0, &rc), 0);
    char buf[32];
    int dr, rl, sr, rts;
    EXPECT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), CM_SAP_TIMEOUT_RETRY);
    ASSERT_NE(gw.waitFor("1 split sent 30"), "");
    EXPECT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), CM_SAP_TIMEOUT_RETRY);
    ASSERT_EQ(Conv(id)->kept_bytes, 30u);
    EXPECT_EQ(STDEAL(id, &rc), 0);
    EXPECT_EQ(Reg(sock), nullptr);
    EXPECT_NE(gw.waitFor("1 closed"), "");
    EXPECT_EQ(gw.linesWith("1 unaccptp").size(), 0u);
}

// A wait whose answer is not readable ends the registration.
TEST_F(CpicReg, UnreadableCallEndsTheRegistration)
{
    FakeGateway gw({"--answer-version", "5"});
    int sock = Register(gw, "PROG");
    gw.command("call PROG");
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_RC), "246");
    EXPECT_EQ(Reg(sock), nullptr);
    EXPECT_NE(gw.waitFor("1 closed"), "");
}

// A partner can ask for a trace of its call, but not for full data dumps;
// the next wait starts from the level before.
TEST_F(CpicReg, PartnerTraceLevel)
{
    char dir[] = "/tmp/cpictrcXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("CPIC_TRACE_DIR", dir, 1);
    FakeGateway gw({"--regtp-trace", "3"});
    int sock = Register(gw, "PROG");
    ct_level = 0;
    gw.command("call PROG");
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0);
    EXPECT_EQ(ct_level, CPIC_PARTNER_TRACE_MAX);
    FILE *opened = tf;
    std::string file = std::string(dir) + "/CPICTRC" + std::to_string(getpid());
    char buf[64];
    int dr, rl, sr, rts;
    ASSERT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), 0);
    ASSERT_EQ(STDEAL(id, &rc), 0);
    EXPECT_EQ(SAP_CMACCPTP(sock, 0, id, &rc), CM_SAP_TIMEOUT_RETRY);
    EXPECT_EQ(ct_level, 0);
    fflush(opened);
    std::string t = CpicReadFile(file);
    EXPECT_NE(t.find("SAP_CMACCPTP: partner send trace level 2\n"), std::string::npos);
    if (opened != nullptr && opened != stderr && opened != trace.f)
        fclose(opened);
    tf = trace.f;
    unsetenv("CPIC_TRACE_DIR");
    unlink(file.c_str());
    rmdir(dir);
}

// The SNC settings of a call: the mode and the quality of protection from
// their own bytes of the block, never the library, never the partner name
// (the partner is checked against the registration's own).
TEST_F(CpicReg, SncSettingsOfACall)
{
    int index = -1;
    ASSERT_EQ(STIGetNewConv("test", &index), 0);
    CPIC_CONVERSATION *c = &conv_proto[index];
    std::string block = FakeGateway::Golden({"snc", "mode=1", "qop=9", "role=2", "partner=p:CN=peer",
                                             "myname=p:CN=me", "lib=/tmp/evil.so"});
    std::vector<unsigned char> data;
    for (size_t i = 0; i + 1 < block.size(); i += 2)
        data.push_back((unsigned char)std::stoi(block.substr(i, 2), nullptr, 16));
    ASSERT_EQ(data.size(), (size_t)CPIC_SNC_DATA_LN);
    ASSERT_EQ(STIRegTpSncData(c, data.data(), (int)data.size()), 0);
    EXPECT_EQ(c->snc_data[SNC_DATA_MODE], 1);
    EXPECT_EQ(c->snc_data[SNC_DATA_QOP], 9);
    EXPECT_EQ(c->snc_data[SNC_DATA_ROLE], 2);
    EXPECT_STREQ((const char *)c->snc_data + SNC_DATA_PARTNER, "");
    EXPECT_STREQ((const char *)c->snc_data + SNC_DATA_MYNAME, "p:CN=me");
    EXPECT_STREQ((const char *)c->snc_data + SNC_DATA_LIB, "");
    // what the record has already stays
    memset(c->snc_data + SNC_DATA_PARTNER, 0, SNC_DATA_NAME_LN);
    strcpy((char *)c->snc_data + SNC_DATA_MYNAME, "p:CN=local");
    c->snc_data[SNC_DATA_QOP] = 3;
    ASSERT_EQ(STIRegTpSncData(c, data.data(), (int)data.size()), 0);
    EXPECT_STREQ((const char *)c->snc_data + SNC_DATA_MYNAME, "p:CN=local");
    EXPECT_EQ(c->snc_data[SNC_DATA_QOP], 3);
    // a name without its terminator in its field is refused
    memset(c->snc_data + SNC_DATA_MYNAME, 0, SNC_DATA_NAME_LN);
    memset(data.data() + SNC_DATA_MYNAME, 'x', SNC_DATA_NAME_LN);
    EXPECT_EQ(STIRegTpSncData(c, data.data(), (int)data.size()), 20);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "field = conv->snc_data->myname, rc=32");
    memset(data.data() + SNC_DATA_MYNAME, 0, SNC_DATA_NAME_LN);
    // a quality of protection outside 0-3, 8, 9 is refused, not clamped
    for (unsigned char q : {4, 7, 10, 255}) {
        c->snc_data[SNC_DATA_QOP] = 0;
        data[SNC_DATA_QOP] = q;
        EXPECT_EQ(STIRegTpSncData(c, data.data(), (int)data.size()), 20) << (int)q;
        EXPECT_EQ(errField(ERR_FLD_ERROR), "illegal parameter value ( function=SAP_CMACCPTP / parameter=snc_qop / value=" +
                                               std::to_string(q) + " )");
    }
    data[SNC_DATA_QOP] = 9;
    // a short block brings nothing
    c->snc_data[SNC_DATA_MODE] = 2;
    ASSERT_EQ(STIRegTpSncData(c, data.data(), 10), 0);
    EXPECT_EQ(c->snc_data[SNC_DATA_MODE], 0);
}

// A call that asks for SNC fails closed: the reason goes to the gateway,
// the conversation is released, the registration stays.
TEST_F(CpicReg, CallsThatAskForSncFailClosed)
{
    struct Case {
        std::string snc;  // the call's block; "" a call without SNC
        unsigned char registrationMode;
        int rc;
        const char *errText;
    } cases[] = {
        // the library to load is ours (none is configured here), never the call's
        {"mode=1;qop=9;role=2;lib=/tmp/evil.so", 2, 20, "Unable to load the GSS-API Shared Library\n named \"sncgss.so\""},
        {"mode=1;qop=9;role=1", 2, 20, "Unable to load the GSS-API Shared Library\n named \"sncgss.so\""},
        {"mode=0;qop=1;role=2", 2, 17, "SNC disabled for conversation 10000002, tp = PROG"},
        {"mode=1;qop=3", 0, 17, "SNC disabled for conversation 10000002, tp = PROG"},
        {"", 1, 17, "SNC required (SNC_MODE=ON defined) for conversation 10000002, tp = PROG"},
        // a registration without SNC settings (mode not set): SNC_MODE=1 in
        // the environment refuses a call in the clear all the same
        {"", 2, 17, "SNC required (SNC_MODE=ON defined) for conversation 10000002, tp = PROG"},
    };
    for (const Case &c : cases) {
        ResetSnc();
        if (c.snc.empty() && c.registrationMode == 2)
            setenv("SNC_MODE", "1", 1);
        else
            unsetenv("SNC_MODE");
        std::vector<std::string> sw;
        if (!c.snc.empty())
            sw = {"--regtp-snc", c.snc};
        FakeGateway gw(sw);
        unsigned char snc[CPIC_SNC_DATA_LN];
        memset(snc, 0, sizeof snc);
        snc[0] = 1;
        snc[SNC_DATA_MODE] = c.registrationMode;
        int sock = -1;
        CM_RETURN_CODE rc = -1;
        ASSERT_EQ(SAP_CMREGTP2("PROG", "127.0.0.1", gw.service().c_str(), &sock, snc, &rc), 0);
        gw.command("call PROG");
        unsigned char id[8];
        EXPECT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), c.rc) << c.snc;
        EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), c.errText) << c.snc;
        EXPECT_EQ(Conv(id), nullptr);
        ASSERT_NE(Reg(sock), nullptr);
        EXPECT_EQ(Reg(sock)->reg_state, (uint32_t)CPIC_REG_INIT) << c.snc;
        std::string report = gw.waitFor("1 errinfo ");
        std::string text = c.errText;
        for (size_t nl; (nl = text.find('\n')) != std::string::npos;)
            text.replace(nl, 1, " / ");
        EXPECT_EQ(report, std::string("1 errinfo ") + text + " | rc=" +
                              (c.rc == 20 ? "-1" : c.errText[4] == 'd' ? "765" : "767") +
                              " | location=CPIC (TCP/IP) on host " + my_hostname)
            << c.snc;
        ASSERT_TRUE(gw.waitCount("1 unaccptp ", 1)) << c.snc;
        std::vector<std::string> rq = Requests(gw, 1);
        EXPECT_EQ(rq, std::vector<std::string>({"SAP_ACCPTP", "DEALLOCATE", "SAP_UNACCPTP"})) << c.snc;
        EXPECT_EQ(gw.firstBad(), "");
        SAP_CMUNREGTP(sock, &rc);
    }
    unsetenv("SNC_MODE");
}

// The fake gateway reads requests as a gateway would: giving back an accept
// that is not pending, and a receive asking for more than a receive may
// take, are flagged. The client never sends either (every other test here
// checks that no request was flagged); the requests are built by hand.
TEST_F(CpicReg, TheGatewayFlagsRequestsOutOfTheTable)
{
    FakeGateway gw;
    int sock = Register(gw, "PROG");
    CPIC_CONVERSATION *reg = Reg(sock);
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(R3ISendToGw(SAP_UNACCPTP, reg->conv_id, reg), 0);  // the registration is INIT
    ASSERT_NE(gw.waitFor("1 unaccptp "), "");
    gw.command("call PROG");
    unsigned char id[8];
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0);
    CPIC_CONVERSATION *c = Conv(id);
    ASSERT_EQ(STIAllocBuffer(c, "test"), 0);
    struct {
        uint32_t length;
        unsigned char info2;
    } receives[] = {{32000, 0}, {32001, 0}, {34048, GW_SNC_ACTIVE}, {34049, GW_SNC_ACTIVE}};
    for (auto &r : receives) {
        unsigned char *hdr = STIHdr(c);
        STIPrepHeader(hdr, RECEIVE, c, c->conv_id);
        hdr[APPC_INFO] = SYNC_CPIC_FUNCTION;
        hdr[APPC_INFO2] = r.info2;
        AppcPut32(hdr + APPC_NPARAMS, r.length);
        ASSERT_EQ(AsSendToGw(c, hdr, c->partner_version, (int)c->hdr_len, APPC_HDR_LN), 0);
    }
    ASSERT_TRUE(gw.waitCount("1 receive req=", 4));
    std::vector<std::string> bad;
    for (auto &l : gw.lines())
        if (l.find(" bad ") != std::string::npos)
            bad.push_back(l);
    EXPECT_EQ(bad, std::vector<std::string>({"1 bad unaccptp-state INIT WAITING or RUNNING",
                                             "1 bad receive-length 32001 <= 32000",
                                             "1 bad receive-length 34049 <= 34048"}));
}

// A call released while the answer to its timed-out receive is still due:
// the gateway may answer after the DEALLOCATE or the SAP_UNACCPTP, on the
// connection the call shares with its registration, where the late answer
// would end the next accept or become the next call's data. The release
// cancels the pending call first and keeps the registration; a release
// that cannot cancel (a failure path) gives the connection up.
TEST_F(CpicReg, ReleaseWithAnAnswerDue)
{
    FakeGateway gw({"--late-answer"});
    int sock = Register(gw, "PROG");
    char buf[64];
    int dr, rl, sr, rts;
    CM_RETURN_CODE rc = -1;
    unsigned char id[8];
    // Accepts a call whose caller never answers the reply, and lets the
    // receive of that answer time out: the RECEIVE stays with the gateway.
    auto timedOutCall = [&](int n) {
        gw.command("call PROG s:" + Hex("request " + std::to_string(n)) + ",t,x");
        ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0);
        ASSERT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), 0);
        EXPECT_EQ(std::string(buf, (size_t)rl), "request " + std::to_string(n));
        ASSERT_EQ(SAP_CMTIMEOUT2(id, 0, &rc), 0);
        EXPECT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), CM_SAP_TIMEOUT_RETRY);
        EXPECT_EQ(Conv(id)->timeout_count, 1u);
    };
    timedOutCall(1);
    EXPECT_EQ(STDEAL(id, &rc), 0);
    EXPECT_EQ(Conv(id), nullptr);
    ASSERT_NE(Reg(sock), nullptr);
    EXPECT_EQ(Reg(sock)->reg_state, (uint32_t)CPIC_REG_INIT);
    ASSERT_TRUE(gw.waitCount("1 unaccptp ", 1));
    std::vector<std::string> rq = Requests(gw, 1);
    EXPECT_EQ(std::vector<std::string>(rq.end() - 3, rq.end()),
              std::vector<std::string>({"SAP_CANCEL", "DEALLOCATE", "SAP_UNACCPTP"}));
    EXPECT_EQ(gw.linesWith("1 late answer").size(), 0u);
    // the next call gets its own data
    timedOutCall(2);
    // released on a failure path: no cancel, the connection goes
    ISTDEAL(Conv(id));
    EXPECT_EQ(Reg(sock), nullptr);
    EXPECT_EQ(SAP_CMACCPTP(sock, 0, id, &rc), 19);
    EXPECT_NE(gw.waitFor("1 closed"), "");
    EXPECT_EQ(gw.linesWith("1 unaccptp").size(), 1u);
    EXPECT_NE(traced().find("ISTDEAL: answer due from the gateway, connection given up"), std::string::npos);
    EXPECT_EQ(gw.firstBad(), "");
}

// The partner ends a call's conversation while this side's receive is due
// at the gateway (it timed out): the gateway answers that receive with the
// partner's end, which crosses the cancel that the release (STDEAL) or
// SAP_CMCANCEL sends for it. The cancel takes the end as the canceled
// call's answer and reads on to the confirmation: the conversation is
// released, the registration is INIT again on its connection, and the next
// call is accepted and received there.
TEST_F(CpicReg, ThePartnersEndCrossesTheCancel)
{
    const struct {
        const char *what;
        bool release;      // STDEAL, else SAP_CMCANCEL
        const char *step;  // the partner's end: d deallocates, a abends
        CM_RETURN_CODE rc;
    } cases[] = {
        {"released, the partner deallocates", true, "d", CM_OK},
        {"released, the partner abends", true, "a", CM_OK},
        {"canceled, the partner deallocates", false, "d", CM_DEALLOCATED_NORMAL},
        {"canceled, the partner abends", false, "a", CM_DEALLOCATED_ABEND},
    };
    // One row; a failed assertion ends the row only.
    auto row = [this](const auto &c) {
        FakeGateway gw;
        int sock = Register(gw, "PROG");
        char buf[64];
        int dr, rl, sr, rts;
        CM_RETURN_CODE rc = -1;
        unsigned char id[8];
        gw.command("call PROG s:" + Hex("request 1") + ",t," + c.step);
        ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0);
        ASSERT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), 0);
        EXPECT_EQ(std::string(buf, (size_t)rl), "request 1");
        // The receive goes to the gateway and gives the turn to the partner,
        // which ends the conversation; the receive has timed out by then.
        ASSERT_EQ(SAP_CMTIMEOUT2(id, 0, &rc), 0);
        EXPECT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), CM_SAP_TIMEOUT_RETRY);
        std::string end = std::string(" rc=") + (c.step[0] == 'd' ? "18" : "17") + " ";
        ASSERT_TRUE(gw.waitCount("1 answer ", 2));
        EXPECT_NE(gw.linesWith("1 answer ").back().find(end), std::string::npos) << gw.linesWith("1 answer ").back();
        if (c.release) {
            EXPECT_EQ(STDEAL(id, &rc), c.rc);
        } else {
            int type = SAP_CM_CANCEL_HARD;
            EXPECT_EQ(SAP_CMCANCEL(id, &type, &rc), c.rc);
        }
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(Conv(id), nullptr);
        ASSERT_NE(Reg(sock), nullptr) << "the registration stays";
        EXPECT_EQ(Reg(sock)->reg_state, (uint32_t)CPIC_REG_INIT);
        ASSERT_TRUE(gw.waitCount("1 unaccptp ", 1));
        std::vector<std::string> rq = Requests(gw, 1);
        EXPECT_EQ(std::vector<std::string>(rq.end() - 2, rq.end()),
                  std::vector<std::string>({"SAP_CANCEL", "SAP_UNACCPTP"}));
        // the next call on the same connection
        gw.command("call PROG s:" + Hex("request 2") + ",t,x");
        ASSERT_EQ(SAP_CMACCPTP(sock, 5, id, &rc), 0);
        ASSERT_EQ(STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc), 0);
        EXPECT_EQ(std::string(buf, (size_t)rl), "request 2");
        EXPECT_EQ(gw.linesWith("1 closed").size(), 0u);
        EXPECT_EQ(gw.firstBad(), "");
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        row(c);
    }
}
