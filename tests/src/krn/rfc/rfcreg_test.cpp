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

// A partner without protocol flag 0x200 keeps its conversation: the answer
// is not followed by a deallocation, and its next call comes on the same
// conversation without a new accept. Its 0x200 then ends the conversation.
TEST_F(RfcReg, PartnerKeepsTheConversation)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Register(gw, "KEEPPRG");
    ASSERT_NE(h, 0u);
    gw.command("call KEEPPRG s:" + Hex("first call") + ",t,s:" + Hex("second call") + ",t,d");
    ASSERT_EQ(ListenForCall(h), 0);
    EXPECT_EQ(Unread(h), "first call");
    unsigned char id[8];
    memcpy(id, Area(h)->convid, 8);
    ab_rfcproto(h, 1, 0x001);
    ASSERT_EQ(Answer(h, "first answer"), 0);
    EXPECT_NE(Conv(id), nullptr);
    EXPECT_EQ(Area(h)->accepted, 1);
    ASSERT_EQ(ListenForCall(h), 0);
    EXPECT_EQ(Unread(h), "second call");
    EXPECT_EQ(Id8(Area(h)->convid), Id8(id));
    EXPECT_EQ(gw.linesWith("1 rq SAP_ACCPTP").size(), 1u);
    ab_rfcproto(h, 1, 0x201);
    ASSERT_EQ(Answer(h, "second answer"), 0);
    EXPECT_EQ(Conv(id), nullptr);
    EXPECT_TRUE(PartnerGot(gw, "10000001", "first answer"));
    EXPECT_TRUE(PartnerGot(gw, "10000001", "second answer"));
    EXPECT_EQ(gw.firstBad(), "");
}

// On a kept conversation whose partner sends nothing more, a listen (wait
// time 0) only looks and answers "nothing waiting" every time, and puts
// the conversation's receive time-out back. Own calls waiting for their
// answer, and the keep flag, also keep the conversation.
TEST_F(RfcReg, ListenOnAKeptConversationNeverBlocks)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Register(gw, "IDLEPRG");
    ASSERT_NE(h, 0u);
    struct Case {
        unsigned flags;
        uint32_t nesting;
        uint8_t exflags;
    } cases[] = {{0x000, 0, 0}, {0x200, 1, 0}, {0x200, 0, RFC_EX_KEEPCONV}};
    for (const Case &c : cases) {
        gw.command("call IDLEPRG s:" + Hex("the call") + ",t,x");
        ASSERT_EQ(ListenForCall(h), 0);
        EXPECT_EQ(Unread(h), "the call");
        unsigned char id[8];
        memcpy(id, Area(h)->convid, 8);
        ab_rfcproto(h, 1, c.flags);
        RFC_CNTL *cntl = ab_rfccntl(h);
        cntl->nesting = c.nesting;
        cntl->exflags = c.exflags;
        ASSERT_EQ(Answer(h, "the answer"), 0);
        ASSERT_NE(Conv(id), nullptr);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(ab_rfclisten(h), RFCIO_LISTEN_NONE) << i;
        ASSERT_NE(Conv(id), nullptr);
        EXPECT_EQ(Conv(id)->own_timeout_set, 0);
        // the partner is still there; the conversation ends with the call
        cntl->nesting = 0;
        cntl->exflags = 0;
        Area(h)->state |= CPIX_ST_ENDAFTER;
        ab_coswflush(cntl->area);
        EXPECT_EQ(Conv(id), nullptr);
        std::string caller = std::to_string(std::stol(Id8(id)) - 1);
        EXPECT_NE(gw.waitFor(caller + " partner dealloc"), "");
    }
}

// A receive on a kept conversation that runs out of the configured time-out
// gives the conversation up.
TEST_F(RfcReg, ReceiveTimeoutGivesUpTheConversation)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Register(gw, "SLOWPRG");
    gw.command("call SLOWPRG s:" + Hex("the call") + ",t,x");
    ASSERT_EQ(ListenForCall(h), 0);
    Unread(h);
    unsigned char id[8];
    memcpy(id, Area(h)->convid, 8);
    ab_rfcproto(h, 1, 0);
    ASSERT_EQ(Answer(h, "the answer"), 0);
    CM_RETURN_CODE rc;
    ASSERT_EQ(SAP_CMTIMEOUT2(id, 300, &rc), 0);
    char b;
    EXPECT_EQ(ab_rfcread(h, &b, 1), RFCIO_ERROR_SYSERROR);
    EXPECT_EQ(Conv(id), nullptr);
    EXPECT_NE(gw.waitFor("10000001 partner dealloc"), "");
}

// A registration cancelled at the gateway fails the listen with 23; every
// later listen and read fails the same way without touching the socket
// number of the ended registration again.
TEST_F(RfcReg, RegistrationCancelledAtTheGateway)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Register(gw, "GONEPRG");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ab_rfclisten(h), RFCIO_LISTEN_NONE);
    ASSERT_NE(gw.waitFor("1 waiting"), "");
    gw.command("canctp GONEPRG");
    EXPECT_EQ(ListenForCall(h), RFCIO_ERROR_CANCELLED);
    EXPECT_EQ(std::string(ab_rfcmsgget()).rfind("CPIC-CALL: 'SAP_CMACCPTP'\n", 0), 0u) << ab_rfcmsgget();
    EXPECT_EQ(Area(h)->state & CPIX_ST_REG, 0);
    size_t accepts = gw.linesWith("1 rq SAP_ACCPTP").size();
    EXPECT_EQ(ab_rfclisten(h), RFCIO_ERROR_CANCELLED);
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_CANCELLED);
    char b;
    EXPECT_EQ(ab_rfcread(h, &b, 1), RFCIO_ERROR_CANCELLED);
    EXPECT_EQ(gw.linesWith("1 rq SAP_ACCPTP").size(), accepts);
    RFC_LAST_ERROR_EX rec;
    ab_rfceinfo2(&rec, 1);
    EXPECT_EQ(rec.group, RFC_ERROR_CANCELLED);
}

// The first receive of a call: an R/2 logon block is taken off (its TRACE
// turns the connection's trace on), a shorter one is no logon data, a 'T'
// in ASCII or EBCDIC turns the trace on and is taken off.
TEST_F(RfcReg, FirstReceive)
{
    auto block = [](const std::string &password, bool trace) {
        std::string b = "CONNCPIC1   001FAXUSER     " + password + "E %RFCCALL";
        b += trace ? "TRACE" + std::string(25, '%') : std::string(30, '%');
        return Ebcdic(b);
    };
    struct Case {
        std::string data;
        int rc;
        std::string delivered;
        bool trace;
        const char *message;
    } cases[] = {
        {block("CANARY77", true) + "abc", 0, "abc", true, ""},
        {block("CANARY77", false) + "abc", 0, "abc", false, ""},
        {block("CANARY77", true).substr(0, 40), RFCIO_ERROR_NO_DATA, "", false,
         "CPIC-CALL: 'CMRCV'\nno login data received\n"},
        {block("CANARY77", false), RFCIO_ERROR_NO_DATA, "", false, "CPIC-CALL: 'CMRCV'\nno data received\n"},
        {"Tabc", 0, "abc", true, ""},
        {Ebcdic("T") + "abc", 0, "abc", true, ""},
        {"T", RFCIO_ERROR_NO_DATA, "", true, "CPIC-CALL: 'CMRCV'\nno data received\n"},
        {"xyz", 0, "xyz", false, ""},
    };
    std::string canary = Ebcdic("CANARY77");
    for (const Case &c : cases) {
        FakeGateway gw;
        RFC_CONN_HANDLE h = Register(gw, "FIRSTPRG");
        ASSERT_NE(h, 0u);
        ab_rfcmsgclear();
        gw.command("call FIRSTPRG s:" + Hex(c.data) + ",t,d");
        EXPECT_EQ(ListenForCall(h), c.rc) << Hex(c.data);
        RFC_CNTL *cntl = ab_rfccntl(h);
        EXPECT_EQ((cntl->optflags & RFC_OPT_TRACE) != 0, c.trace) << Hex(c.data);
        EXPECT_EQ(std::string(ab_rfcmsgget()), c.message);
        if (c.rc == 0) {
            EXPECT_EQ(Unread(h), c.delivered);
        }
        std::string buf((const char *)cntl->buf, cntl->bufsize);
        EXPECT_EQ(buf.find(canary), std::string::npos) << "logon block left in the I/O buffer";
        ab_rfcclose(h);
        ab_rfcfree(h);
    }
    std::string rfc = RfcTrace(), dev = traced();
    for (const std::string &t : {rfc, dev}) {
        EXPECT_EQ(t.find("CANARY77"), std::string::npos);
        EXPECT_EQ(t.find("C3C1D5C1D9E8F7F7"), std::string::npos);
        EXPECT_EQ(t.find("c3c1d5c1d9e8f7f7"), std::string::npos);
    }
}

// One registration serves caller after caller: a caller's request to trace
// lasts for its own call, and what it left of a logon ticket goes with it;
// the trace the application set stays for every call.
TEST_F(RfcReg, EachCallStartsFromTheRegistrationsOwnSettings)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Register(gw, "NEXTPRG");
    ASSERT_NE(h, 0u);
    RFC_CNTL *cntl = ab_rfccntl(h);
    const struct {
        const char *data;
        bool own;     // the application's trace setting
        bool traced;  // after the accept
    } cases[] = {{"Tfirst", false, true}, {"second", false, false}, {"Tthird", false, true},
                 {"fourth", true, true},  {"fifth", true, true},     {"Tsixth", false, true},
                 {"seventh", false, false}};
    bool own = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        if (c.own != own)
            ab_RfcSetTrace(h, c.own ? 1 : 0);
        own = c.own;
        gw.command("call NEXTPRG s:" + Hex(c.data) + ",t,d");
        ASSERT_EQ(ListenForCall(h), 0);
        EXPECT_EQ((cntl->optflags & RFC_OPT_TRACE) != 0, c.traced);
        EXPECT_EQ(cntl->sso2, nullptr);
        EXPECT_EQ(cntl->hdrflags & RFC_HDR_TICKETREQ, 0);
        Unread(h);
        // What a caller may leave behind: a ticket and a request for one.
        cntl->sso2 = (char *)ab_rfcresize(nullptr, 16);
        strcpy(cntl->sso2, "CANARY-TICKET");
        cntl->hdrflags |= RFC_HDR_TICKETREQ;
        ASSERT_EQ(Answer(h, "answer"), 0);
    }
    EXPECT_EQ(gw.firstBad(), "");
    ab_rfcclose(h);
}

// The partner's end of a call: a closing text (with or without the "FREE"
// prefix, converted from EBCDIC) becomes the message; data that end with an
// RFC end item are delivered as data.
TEST_F(RfcReg, PartnerEndsTheCall)
{
    struct Case {
        std::string script;
        int rc;
        std::string message, delivered;
    } cases[] = {
        {"s:" + Hex(Ebcdic("FREEMESSAGE partner says no")) + ",d", RFCIO_ERROR_DEALLOCATED, "partner says no", ""},
        {"s:" + Hex(Ebcdic("closing words")) + ",d", RFCIO_ERROR_DEALLOCATED, "closing words", ""},
        {"s:" + Hex(Ebcdic("FREE")) + ",d", RFCIO_ERROR_DEALLOCATED, "FREE", ""},
        {"d", RFCIO_ERROR_DEALLOCATED, "connection closed without message", ""},
        {"s:" + Hex(std::string("abc\xff\x00", 5)) + ",d", 0, "connection closed without message",
         std::string("abc\xff\x00", 5)},
    };
    for (const Case &c : cases) {
        FakeGateway gw;
        RFC_CONN_HANDLE h = Register(gw, "ENDPRG");
        ASSERT_NE(h, 0u);
        gw.command("call ENDPRG " + c.script);
        EXPECT_EQ(ListenForCall(h), c.rc) << c.script;
        EXPECT_EQ(std::string(ab_rfcmsgget()), c.message) << c.script;
        if (c.rc == 0) {
            EXPECT_EQ(Unread(h), c.delivered);
            EXPECT_NE(ab_rfccntl(h)->ioflags & RFC_IO_BROKEN, 0);
            ab_rfcclose(h);
        } else {
            EXPECT_EQ(ab_rfccntl(h), nullptr);  // the server connection was aborted
        }
        EXPECT_NE(gw.waitFor("1 unregtp program=ENDPRG"), "");
    }
}

// The registration queries: the gateway's counters, and a failure as an
// error record of the communication group.
TEST_F(RfcReg, RegistrationQueries)
{
    {
        FakeGateway gw({"--counts", "5,-2,7,32767"});
        int n[4] = {9, 9, 9, 9};
        RFC_LAST_ERROR_EX rec;
        EXPECT_EQ(ab_rfccheckregserver("PROG", "127.0.0.1", gw.service().c_str(), &n[0], &n[1], &n[2], &n[3], &rec), 0);
        EXPECT_EQ(std::vector<int>(n, n + 4), std::vector<int>({5, -2, 7, 32767}));
        int total = 0, cancelled = 0;
        EXPECT_EQ(ab_rfccancelregserver("PROG", "127.0.0.1", gw.service().c_str(), &total, &cancelled, &rec), 0);
        EXPECT_EQ(total, 5);
        EXPECT_EQ(cancelled, -2);
    }
    FakeGateway gw({"--count-length", "6"});
    int n[4];
    RFC_LAST_ERROR_EX rec;
    EXPECT_EQ(ab_rfccheckregserver("PROG", "127.0.0.1", gw.service().c_str(), &n[0], &n[1], &n[2], &n[3], &rec), 1);
    EXPECT_EQ(rec.group, RFC_ERROR_COMMUNICATION);
    EXPECT_STREQ(rec.key, "RFC_ERROR_COMMUNICATION");
    EXPECT_NE(rec.message[0], 0);
    EXPECT_EQ(std::string(ab_rfcmsgget()).rfind("CPIC-CALL: 'SAP_CMNOREGTP'\n", 0), 0u);
    int a, b;
    EXPECT_EQ(ab_rfccancelregserver("PROG", "127.0.0.1", gw.service().c_str(), &a, &b, &rec), 1);
    EXPECT_EQ(std::string(ab_rfcmsgget()).rfind("CPIC-CALL: 'SAP_CMCANCREGTP'\n", 0), 0u);
}

// A registration that asks for SNC takes no call while SNC cannot be had:
// the call is refused and the registration ended, never run unprotected.
TEST_F(RfcReg, SncFailsClosed)
{
    FakeGateway gw;
    RFC_REGISTER_DATA r;
    memset(&r, 0, sizeof r);
    r.snc_mode = 1;
    strcpy(r.snc_lib, "/nonexistent/libsnc.so");
    RFC_CONN_HANDLE h = Register(gw, "SNCPRG", &r);
    ASSERT_NE(h, 0u);
    EXPECT_NE(ab_rfccntl(h)->optflags & RFC_OPT_SNC, 0);
    // the registration's SNC block: on, acceptor, quality 8 by default
    CPIC_CONVERSATION *reg = Reg(Area(h)->regsock);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->snc_data[0], 1);
    EXPECT_EQ(reg->snc_data[SNC_DATA_MODE], 1);
    EXPECT_EQ(reg->snc_data[SNC_DATA_ROLE], 2);
    EXPECT_EQ(reg->snc_data[SNC_DATA_QOP], 8);
    EXPECT_STREQ((const char *)reg->snc_data + SNC_DATA_LIB, "/nonexistent/libsnc.so");
    EXPECT_EQ(reg->snc_data[SNC_DATA_MYNAME], 0);
    gw.command("call SNCPRG s:" + Hex("secret request") + ",t,d");
    int rc = ListenForCall(h);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, RFCIO_LISTEN_NONE);
    EXPECT_EQ(gw.linesWith("1 rq RECEIVE").size(), 0u);
    EXPECT_NE(gw.waitFor("1 unregtp program=SNCPRG"), "");
    EXPECT_NE(ab_rfclisten(h), 0);
}
