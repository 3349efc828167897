// Both roads at once: a client conversation of ours whose TP is the program
// id of a registered server of ours, joined by the fake gateway's relay.
// One thread plays both sides, turn by turn, with time-outs of 0 where a
// side has to let the other go first.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpicconvtest.h"

class CpicRelay : public CpicConvTest {
protected:
    CM_RETURN_CODE rc = -1;
    char buf[256];
    int dr = -1, rl = -1, sr = -1, rts = -1;

    CM_RETURN_CODE Receive(const unsigned char *id)
    {
        memset(buf, 0, sizeof buf);
        return STRCV(id, buf, sizeof buf, &dr, &rl, &sr, &rts, &rc);
    }
    CM_RETURN_CODE Send(const unsigned char *id, const std::string &data)
    {
        int len = (int)data.size();
        return STSEND(id, data.data(), &len, nullptr, &rc);
    }
    std::string Got() const { return std::string(buf, rl > 0 ? (size_t)rl : 0); }
};

TEST_F(CpicRelay, ClientAndRegisteredServerTalk)
{
    FakeGateway gw;
    int sock = Register(gw, "RELAYPRG");
    unsigned char sid[8], cid[8];
    ASSERT_EQ(SAP_CMACCPTP(sock, 0, sid, &rc), CM_SAP_TIMEOUT_RETRY);  // waiting for calls
    ASSERT_NE(gw.waitFor("1 waiting"), "");

    // Round 1: the client asks, the server answers and ends the call.
    ASSERT_EQ(Start(gw, cid, "RELAYPRG"), 0);
    ASSERT_EQ(Send(cid, "what time is it"), 0);
    ASSERT_EQ(SAP_CMTIMEOUT2(cid, 0, &rc), 0);
    ASSERT_EQ(Receive(cid), CM_SAP_TIMEOUT_RETRY);  // the request is with the gateway
    ASSERT_EQ(SAP_CMACCPTP(sock, 5, sid, &rc), 0);
    EXPECT_NE(Id(sid), Id(cid));
    ASSERT_EQ(Receive(sid), 0);
    EXPECT_EQ(Got(), "what time is it");
    EXPECT_EQ(sr, CM_SEND_RECEIVED);
    ASSERT_EQ(Send(sid, "tea time"), 0);
    ASSERT_EQ(STDEAL(sid, &rc), 0);
    ASSERT_EQ(SAP_CMTIMEOUT2(cid, 5000, &rc), 0);
    CM_RETURN_CODE r = Receive(cid);
    EXPECT_EQ(Got(), "tea time");
    if (r == CM_OK)  // the deallocation may come with the data or behind it
        r = Receive(cid);
    EXPECT_EQ(r, CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(Conv(cid), nullptr);
    EXPECT_EQ(Reg(sock)->reg_state, (uint32_t)CPIC_REG_INIT);

    // Round 2: two turns, and the client ends the conversation.
    ASSERT_EQ(SAP_CMACCPTP(sock, 0, sid, &rc), CM_SAP_TIMEOUT_RETRY);
    ASSERT_TRUE(gw.waitCount("1 waiting", 2));
    ASSERT_EQ(Start(gw, cid, "RELAYPRG"), 0);
    ASSERT_EQ(Send(cid, "first"), 0);
    ASSERT_EQ(SAP_CMTIMEOUT2(cid, 0, &rc), 0);
    ASSERT_EQ(Receive(cid), CM_SAP_TIMEOUT_RETRY);
    ASSERT_EQ(SAP_CMACCPTP(sock, 5, sid, &rc), 0);
    ASSERT_EQ(Receive(sid), 0);
    EXPECT_EQ(Got(), "first");
    ASSERT_EQ(Send(sid, "answer one"), 0);
    ASSERT_EQ(SAP_CMTIMEOUT2(sid, 0, &rc), 0);
    ASSERT_EQ(Receive(sid), CM_SAP_TIMEOUT_RETRY);  // held answer and receive went as one request
    ASSERT_EQ(SAP_CMTIMEOUT2(cid, 5000, &rc), 0);
    ASSERT_EQ(Receive(cid), 0);
    EXPECT_EQ(Got(), "answer one");
    EXPECT_EQ(sr, CM_SEND_RECEIVED);
    ASSERT_EQ(Send(cid, "second"), 0);
    ASSERT_EQ(SAP_CMTIMEOUT2(cid, 0, &rc), 0);
    ASSERT_EQ(Receive(cid), CM_SAP_TIMEOUT_RETRY);
    ASSERT_EQ(SAP_CMTIMEOUT2(sid, 5000, &rc), 0);
    ASSERT_EQ(Receive(sid), 0);
    EXPECT_EQ(Got(), "second");
    ASSERT_EQ(Send(sid, "answer two"), 0);
    ASSERT_EQ(SAP_CMTIMEOUT2(sid, 0, &rc), 0);
    ASSERT_EQ(Receive(sid), CM_SAP_TIMEOUT_RETRY);
    ASSERT_EQ(SAP_CMTIMEOUT2(cid, 5000, &rc), 0);
    ASSERT_EQ(Receive(cid), 0);
    EXPECT_EQ(Got(), "answer two");
    ASSERT_EQ(STDEAL(cid, &rc), 0);
    ASSERT_EQ(SAP_CMTIMEOUT2(sid, 5000, &rc), 0);
    EXPECT_EQ(Receive(sid), CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(Conv(sid), nullptr);
    EXPECT_EQ(Reg(sock)->reg_state, (uint32_t)CPIC_REG_INIT);

    // The registration waits again; SAP_ACCPTP went once a round.
    ASSERT_EQ(SAP_CMACCPTP(sock, 0, sid, &rc), CM_SAP_TIMEOUT_RETRY);
    ASSERT_TRUE(gw.waitCount("1 rq SAP_ACCPTP", 3));
    EXPECT_EQ(gw.linesWith("1 rq SAP_ACCPTP").size(), 3u);
    EXPECT_EQ(gw.linesWith("2 relay to program RELAYPRG").size(), 1u);
    EXPECT_EQ(gw.linesWith("3 relay to program RELAYPRG").size(), 1u);
    EXPECT_EQ(gw.firstBad(), "");
}

// A client whose program is registered but not waiting: the gateway waits
// for the registration, not the client's luck. However short its wait, the
// gateway gives up only on a call that is pending, and answers it.
TEST_F(CpicRelay, AllocateWaitsForTheRegistration)
{
    for (const char *wait : {"0.3", "0"}) {
        SCOPED_TRACE(wait);
        FakeGateway gw({"--relay-wait", wait});
        int sock = Register(gw, "LATEPRG");
        ASSERT_NE(gw.waitFor("1 registered"), "");
        unsigned char cid[8];
        ASSERT_EQ(Start(gw, cid, "LATEPRG", false), CM_OK);
        // An unanswered allocation ends here rather than holding the test.
        CM_RETURN_CODE rc = -1;
        ASSERT_EQ(SAP_CMTIMEOUT2(cid, 10000, &rc), 0);
        EXPECT_EQ(STALLC(cid, &rc), CM_ALLOCATE_FAILURE_NO_RETRY);
        EXPECT_EQ(errField(ERR_FLD_ERROR), "Return codes ( function=AsRcvFromGw / CPIC-RC=CM_ALLOCATE_FAILURE_NO_RETRY / "
                                           "SAP-RC=GW_TIMEOUT_REG_PRGM )");
        EXPECT_EQ(Conv(cid), nullptr);
        EXPECT_NE(gw.waitFor("2 relay gave up"), "");
        (void)sock;
    }
}
