// The two SAPconnect roads end to end over the fake gateway on 127.0.0.1,
// with the scripted SAP system (tests/peers/fakesap.py) on the far side:
// SAP calls SX_OBJECT_RECEIVE on the registered program and reads the
// RECEIVERS rows of its answer; the program calls SX_OBJECT_STATUS_RECEIVE as
// a client and reads SAP's answer, exception, failure or closing text; and
// the faults of both roads: split delivery, a cancelled registration, a
// silent system, a drop in the middle of a message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abrfccon.h"
#include "abrfcerr.h"
#include "abrfcrcv.h"
#include "cpicglob.h"
#include "cpixtest.h"
#include "fakesap.h"
#include "rfccall.h"
#include "sxobject.h"

using namespace fakesap;

class RfcRoad : public CpixTest {
protected:
    void SetUp() override
    {
        CpixTest::SetUp();
        rfctypesTerminate();
        ASSERT_TRUE(sxobject::Install(handles, lengths));
    }
    void TearDown() override
    {
        rfctypesTerminate();
        CpixTest::TearDown();
    }

    // Serves one SX_OBJECT_RECEIVE call that a listen brought in, as the
    // gateway application does: the three structures and seven tables in,
    // every receiver marked done, RECEIVERS alone back. The data must be
    // what the fake SAP system says it sent with these options.
    void Serve(RFC_CONN_HANDLE h, const std::string &options)
    {
        SapCall want = SapCallOf(options);
        RFC_TABLE st[8] = {};
        ASSERT_NO_FATAL_FAILURE(ReceiveSxCall(h, handles, lengths, want, st));
        for (uint32_t i = 1; i <= ItFill(st[0].ithandle); i++)
            memcpy((char *)ItGupLine(st[0].ithandle, i) + 1287, "711 ", 4);
        st[1].name = nullptr;
        ASSERT_EQ(ab_rfcbxt(h, nullptr, st), 0);
        for (int i = 1; i < 7; i++)
            ItDelete(st[i].ithandle);
    }

    // The program TARVEX registered at the gateway, once the gateway lists
    // it; 0 when either fails.
    RFC_CONN_HANDLE Registered(const FakeGateway &gw)
    {
        RFC_CONN_HANDLE h = Register(gw, "TARVEX");
        if (h != 0 && gw.waitFor("1 registered").empty()) {
            ab_rfcclose(h);
            return 0;
        }
        return h;
    }

    // Calls SX_OBJECT_STATUS_RECEIVE with the contents of a fake SAP call
    // (any realistic document will do); the receive's result.
    int StatusCall(RFC_CONN_HANDLE h, char **exc, std::vector<ItHandle> &tabs, SapCall &data)
    {
        data = SapCallOf("rows=3,seed=5");
        RFC_PARAMETER imp[4] = {};
        for (int i = 0; i < 3; i++)
            imp[i] = {kParams[i], (unsigned)strlen(kParams[i]), handles[i], lengths[i], data.params[kParams[i]].data()};
        RFC_TABLE tab[8] = {};
        for (int i = 0; i < 7; i++) {
            ItHandle t = ItCreate(kTables[i].name, (uint16_t)lengths[kTables[i].structure], 0);
            for (const std::string &r : data.rows[kTables[i].name])
                memcpy(ItAppLine(t), r.data(), r.size());
            tab[i] = {kTables[i].name, (unsigned)strlen(kTables[i].name), handles[kTables[i].structure],
                      lengths[kTables[i].structure], t, 0, 0};
            tabs.push_back(t);
        }
        if (ab_rfccxt2(h, "SX_OBJECT_STATUS_RECEIVE", 24, imp, tab, 0) != 0)
            return -1;
        ab_rfcerrclear();
        ab_rfcmsgclear();
        memset(&ab_rfcthrglob()->rcv, 0, sizeof ab_rfcthrglob()->rcv);
        return ab_rfcxrcv(h, nullptr, tab, exc);
    }

    std::vector<RFC_TYPE_HANDLE> handles;
    std::vector<unsigned> lengths;
};

// The registered road: a listen without a call answers at once; every call
// (plain, LZ-compressed, split so that the function name is not in the first
// buffer, from a big-endian EBCDIC system, with deltas off) is read into the
// structures, answered with RECEIVERS, and its conversation deallocated; the
// next call comes on a new conversation of the same registration.
TEST_F(RfcRoad, RegisteredServerAnswersSxObjectReceive)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ab_rfclisten(h), RFCIO_LISTEN_NONE);
    const char *cases[] = {"seed=11", "seed=12,doc=9000", "seed=13,split,rows=4", "seed=14,be", "seed=15,nodelta"};
    std::vector<std::string> convs;
    size_t n = 0;
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        n++;
        gw.command(std::string("call TARVEX sap,") + c);
        ASSERT_EQ(ListenForCall(h), 0);
        convs.push_back(Id8(Area(h)->convid));
        Serve(h, c);
        EXPECT_NE(Area(h)->state & CPIX_ST_NOCONV, 0) << "the conversation ends with the answer";
        ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", n)) << gw.firstBad();
        std::vector<std::string> done = SapLines(gw, "retrn_code=711");
        EXPECT_EQ(done.size(), SapLines(gw, "sap receiver ").size());
    }
    EXPECT_EQ(SapLines(gw, "records=2").size(), 1u) << "the split call went in two records";
    EXPECT_EQ(SapLines(gw, "form=lz").size(), 0u) << "the answer carries RECEIVERS only";
    EXPECT_EQ(SapLines(gw, "CONTENTS_BIN=lz").size(), 1u);
    EXPECT_EQ(SapLines(gw, "sap unconfirmed").size(), 0u);
    for (size_t i = 1; i < convs.size(); i++)
        EXPECT_NE(convs[i], convs[i - 1]);
    EXPECT_EQ(gw.firstBad(), "");
    EXPECT_EQ(ab_rfclisten(h), RFCIO_LISTEN_NONE);
    ab_rfcclose(h);
    EXPECT_NE(gw.waitFor("1 unregtp program=TARVEX"), "");
}

// Every call of a registration comes from a new SAP session on a new
// conversation, which knows nothing of the objects of the calls before it
// and numbers its own from 1 again. Were the registration's delta objects
// kept across conversations, the second call's answer would withdraw the
// first call's objects under the numbers the new session just used, and
// confirm and rebuild objects the new session never sent.
TEST_F(RfcRoad, DeltaObjectsEndWithTheirConversation)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    for (const char *c : {"seed=31", "seed=32"}) {
        gw.command(std::string("call TARVEX sap,") + c);
        ASSERT_EQ(ListenForCall(h), 0);
        Serve(h, c);
    }
    ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", 2));
    EXPECT_EQ(gw.firstBad(), "");
    ab_rfcclose(h);
}

// A SAP system without protocol flag 0x0200 keeps its conversation: the
// first answer withdraws every object of the first call (the program keeps
// none of its tables), the second call comes on the same conversation, and
// nothing is deallocated until the program closes.
TEST_F(RfcRoad, PartnerWithout0x200KeepsTheConversation)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    gw.command("call TARVEX sap,no200,calls=2");
    ASSERT_EQ(ListenForCall(h), 0);
    std::string conv = Id8(Area(h)->convid);
    Serve(h, "no200");
    EXPECT_EQ(Area(h)->state & CPIX_ST_NOCONV, 0);
    ASSERT_EQ(ListenForCall(h), 0);
    EXPECT_EQ(Id8(Area(h)->convid), conv);
    // the second call's contents are those of the generator's second call
    char name[40] = {};
    ASSERT_EQ(ab_rfcxfname(h, name, sizeof name), 0);
    EXPECT_EQ(std::string(name, 17), "SX_OBJECT_RECEIVE");
    ASSERT_TRUE(WaitSap(gw, "sap send call ", 2));
    EXPECT_EQ(SapLines(gw, "sap withdrawn ").size(), 7u);
    EXPECT_TRUE(SapLines(gw, "sap dealloc").empty());
    ab_rfcclose(h);
    EXPECT_TRUE(WaitSap(gw, "sap dealloc rc="));
    EXPECT_EQ(gw.firstBad(), "");
}

// The client road: SX_OBJECT_STATUS_RECEIVE with logon and call in one
// message behind the R/3 header; SAP's answers as a table of cases.
TEST_F(RfcRoad, ClientCallsSxObjectStatusReceive)
{
    const struct {
        const char *script;
        int result;
        const char *key;
        const char *message;  // of the error record, when not empty
    } cases[] = {
        {"sap", 0, "", ""},
        {"sap,be,nodelta", 0, "", ""},
        {"sap,exception=NOT_DELIVERED", 1, "NOT_DELIVERED", ""},
        {"sap,sysfail=disk_full_on_node", 2, "SYSTEM_FAILURE", "disk full on node"},
        {"sap,free=Connection_closed_by_SAP", 2, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        FakeGateway gw({"--partner", c.script});
        RFC_CONN_HANDLE h = OpenSap(gw, "CANARY7");
        ASSERT_NE(h, 0u) << ab_rfcthrglob()->msg;
        char *exc = nullptr;
        std::vector<ItHandle> tabs;
        SapCall data;
        int rc = StatusCall(h, &exc, tabs, data);
        EXPECT_EQ(rc, c.result) << ab_rfcthrglob()->msg;
        if (c.result != 0) {
            ASSERT_NE(exc, nullptr);
            if (c.key[0] != '\0') {
                EXPECT_STREQ(exc, c.key);
            }
        }
        if (c.message[0] != '\0') {
            RFC_LAST_ERROR rec;
            ASSERT_EQ(ab_rfcxmess(&rec), 0);
            EXPECT_NE(strstr(rec.message, c.message), nullptr) << rec.message;
        }
        for (int i = 0; i < 7; i++) {
            EXPECT_EQ(rfctest::Lines(tabs[i]), data.rows[kTables[i].name]) << kTables[i].name;
            ItDelete(tabs[i]);
        }
        EXPECT_EQ(SapLines(gw, "sap r3header d9c6c3f0f0f0f0f0f0f0f0f0").size(), 1u);
        EXPECT_EQ(SapLines(gw, "sap logon user=TARVEX client=000 lang=E password=scrambled").size(), 1u);
        EXPECT_EQ(SapLines(gw, "sap call SX_OBJECT_STATUS_RECEIVE").size(), 1u);
        EXPECT_EQ(SapLines(gw, "sap row RECEIVERS ").size(), 3u);
        EXPECT_EQ(gw.firstBad(), "");
        for (const std::string &l : gw.lines())
            EXPECT_EQ(l.find("CANARY7"), std::string::npos) << l;
        if (ab_rfccntl(h) != nullptr)
            ab_rfcclose(h);
    }
}

// A registration cancelled at the gateway fails the listen, and every later
// one, without blocking.
TEST_F(RfcRoad, CancelledRegistrationFailsForGood)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ab_rfclisten(h), RFCIO_LISTEN_NONE);
    gw.command("canctp TARVEX");
    ASSERT_NE(gw.waitFor("ctl canctp TARVEX"), "");
    int rc = ListenForCall(h, 1500);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, RFCIO_LISTEN_NONE);
    gw.command("call TARVEX sap");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ab_rfclisten(h), rc) << i;
    EXPECT_EQ(Area(h)->state & CPIX_ST_REG, 0);
    ab_rfcclose(h);
}

// A silent SAP system: the answer's receive ends at the conversation's
// receive time-out with a communication failure.
TEST_F(RfcRoad, SilentSystemEndsAtTheReceiveTimeOut)
{
    FakeGateway gw({"--partner", "sap,silent"});
    RFC_CONN_HANDLE h = OpenSap(gw);
    ASSERT_NE(h, 0u);
    CM_RETURN_CODE crc;
    SAP_CMTIMEOUT2(Area(h)->convid, 1000, &crc);
    ASSERT_EQ(crc, CM_OK);
    char *exc = nullptr;
    std::vector<ItHandle> tabs;
    SapCall data;
    EXPECT_EQ(StatusCall(h, &exc, tabs, data), 2);
    ASSERT_NE(exc, nullptr);
    EXPECT_STREQ(exc, "SYSTEM_FAILURE");
    EXPECT_TRUE(WaitSap(gw, "sap silent"));
    for (ItHandle t : tabs)
        ItDelete(t);
    if (ab_rfccntl(h) != nullptr)
        ab_rfcclose(h);
}

// A drop in the middle of a message: half of SAP's answer reaches the client,
// which reports a communication failure; half of a call reaches the
// registered program, which fails that call and takes the next one.
TEST_F(RfcRoad, DropMidMessage)
{
    {
        FakeGateway gw({"--partner", "sap,drop"});
        RFC_CONN_HANDLE h = OpenSap(gw);
        ASSERT_NE(h, 0u);
        char *exc = nullptr;
        std::vector<ItHandle> tabs;
        SapCall data;
        EXPECT_EQ(StatusCall(h, &exc, tabs, data), 2);
        ASSERT_NE(exc, nullptr);
        EXPECT_STREQ(exc, "SYSTEM_FAILURE");
        EXPECT_TRUE(WaitSap(gw, "sap drop"));
        for (ItHandle t : tabs)
            ItDelete(t);
        if (ab_rfccntl(h) != nullptr)
            ab_rfcclose(h);
    }
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    gw.command("call TARVEX sap,drop");
    int rc = ListenForCall(h);
    char name[40] = {};
    if (rc == 0) {
        rc = ab_rfcxfname(h, name, sizeof name);
        if (rc == 0) {
            RFC_PARAMETER sp[1] = {};
            RFC_TABLE st[1] = {};
            rc = ab_rfcxgdata(h, sp, st);
        }
    }
    EXPECT_NE(rc, 0) << "half a call is no call";
    // The partner's early end breaks the server connection: the next
    // listen fails at once instead of waiting for a call.
    gw.command("call TARVEX sap,seed=21");
    EXPECT_NE(ListenForCall(h, 5), 0);
    if (ab_rfccntl(h) != nullptr)
        ab_rfcclose(h);
}
