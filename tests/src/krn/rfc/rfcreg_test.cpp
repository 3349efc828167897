// The registered-server driver against the fake gateway: registering, calls
// delivered and answered one conversation each, listens that never block,
// a partner that keeps its conversation, a registration cancelled at the
// gateway, the registration queries and SNC failing closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpixtest.h"

class RfcReg : public CpixTest {};

// Registration, a call, its first data, the answer, the flush that ends the
// conversation, and the next call on a new conversation.
TEST_F(RfcReg, CallsOneConversationEach)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Register(gw, "RFCPROG");
    ASSERT_NE(h, 0u);
    EXPECT_NE(gw.waitFor("1 registered"), "");
    EXPECT_EQ(Area(h)->state & (CPIX_ST_REG | CPIX_ST_NOCONV), CPIX_ST_REG | CPIX_ST_NOCONV);
    // nothing called yet: the listen answers at once
    EXPECT_EQ(ab_rfclisten(h), RFCIO_LISTEN_NONE);
    std::vector<std::string> ids;
    for (int i = 1; i <= 3; i++) {
        std::string request = "request " + std::to_string(i);
        gw.command("call RFCPROG s:" + Hex(request) + ",t,d");
        ASSERT_EQ(ListenForCall(h), 0) << i;
        EXPECT_EQ(Unread(h), request);
        ids.push_back(Id8(Area(h)->convid));
        EXPECT_EQ(std::string(ab_rfccntl(h)->convid, 8), ids.back());
        EXPECT_EQ(Area(h)->accepted, 1);
        std::string answer = "answer " + std::to_string(i);
        ASSERT_EQ(Answer(h, answer), 0);
        // the write-side flush ended the call's conversation
        EXPECT_EQ(Conv(Area(h)->convid), nullptr);
        EXPECT_EQ(Area(h)->accepted, 0);
        EXPECT_NE(Area(h)->state & CPIX_ST_NOCONV, 0);
        std::string caller = std::to_string(std::stol(ids.back()) - 1);
        EXPECT_TRUE(PartnerGot(gw, caller, answer)) << i;
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_EQ(gw.firstBad(), "");
    ab_rfcclose(h);
    EXPECT_NE(gw.waitFor("1 unregtp program=RFCPROG"), "");
}
