// SAP, the gateway's RFC connection wrapper, against the fake gateway with
// the scripted SAP system on the other side: registration and its renewal,
// dispatch of bound and unbound function modules, the client logon with its
// masked connect string, the attribute dump and the error record; and the
// helpers for blank-padded fields.
#include <sys/wait.h>

#include "gwtest.h"
#include "sap.h"

using namespace gwtest;

TEST(SapFields, RealLenAndGetInt)
{
    struct {
        char const* field;
        int size;
        int len;
    } lens[] = {
        { "                              ", 30, 1 },     // all blank: the first byte counts
        { "abc   ", 6, 3 },
        { "abc\t\n ", 6, 3 },
        { "a", 1, 1 },
        { " a b  ", 6, 4 },
    };
    for (auto const& c : lens)
        EXPECT_EQ(real_len(c.field, c.size), c.len) << "'" << c.field << "'";
    struct {
        char const* field;
        int size;
        int value;
    } ints[] = {
        { "000000000000012", 15, 12 },
        { "               ", 15, 0 },
        { "   42abc       ", 15, 42 },
        { "2147483647     ", 15, 2147483647 },
        { "2147483648     ", 15, -1 },               // beyond int: refused
        { "999999999999999", 15, -1 },
        { "123456", 3, 123 },                        // only the field's bytes
    };
    for (auto const& c : ints)
        EXPECT_EQ(get_int(c.field, c.size), c.value) << "'" << c.field << "'";
}

namespace {
struct Nobody : RFCObject {
    int rfc_dispatch() override { return 0; }
};
} // namespace

TEST(SapFields, RfcDictComparesNames)
{
    RfcDict d;
    Nobody a, b;
    d.add(fxStr("SX_OBJECT_RECEIVE"), &a);
    d.add(fxStr("SX_OBJECT_RECEIVE"), &b);
    ASSERT_NE(d.find(fxStr("SX_OBJECT_RECEIVE")), nullptr);
    EXPECT_EQ(*d.find(fxStr("SX_OBJECT_RECEIVE")), &b);
    EXPECT_EQ(d.find(fxStr("SX_OBJECT_RECEIV")), nullptr);
    EXPECT_STREQ(d.className(), "RfcDict");
    // Its iterator, over the dictionary given by reference or by pointer.
    d.add(fxStr("Z_OTHER"), &a);
    int seen = 0;
    for (RfcDictIter it(&d); it.notDone(); it++)
        seen += it.value() == (it.key() == "Z_OTHER" ? &a : &b) ? 1 : 100;
    EXPECT_EQ(seen, 2);
    RfcDictIter byRef(d), empty;
    EXPECT_TRUE(byRef.notDone());
    EXPECT_FALSE(empty.notDone());
    EXPECT_FALSE(RfcDictIter((RfcDict*) nullptr).notDone());
}

TEST(SapFields, ConnectStringQuotesEveryValue)
{
    std::string cs, why;
    ASSERT_TRUE(SAP::connectString(cs, "TARVEXC", "000", "A USER", "p w;x", why));
    EXPECT_EQ(cs, "DEST=\"TARVEXC\" CLIENT=\"000\" USER=\"A USER\" PASSWD=\"p w;x\" LANG=E TRACE=3");
    struct {
        char const *dest, *client, *user, *password, *field;
    } refused[] = {
        { "X\"", "000", "U", "P", "DEST" },
        { "X", "0\"0", "U", "P", "CLIENT" },
        { "X", "000", "U\" TRACE=0", "P", "USER" },
        { "X", "000", "U", "a\"b", "PASSWD" },
    };
    for (auto const& r : refused) {
        EXPECT_FALSE(SAP::connectString(cs, r.dest, r.client, r.user, r.password, why)) << r.field;
        EXPECT_EQ(why, std::string(r.field) + " holds a '\"'");
        EXPECT_EQ(cs, "");
    }
}

TEST(SapFields, RfcErrorPrintsTheRecordAndEnds)
{
    RFC_LAST_ERROR_EX e = {};
    e.group = 102;
    strcpy(e.key, "RFC_ERROR_COMMUNICATION");
    strcpy(e.message, "connection refused");
    EXPECT_EXIT(rfc_error("RfcOpen", &e), testing::ExitedWithCode(1),
                "\n<==  RfcLastErrorEx\n\nRFC Call/Exception: RfcOpen\nGroup       Error group 102\n"
                "Key         RFC_ERROR_COMMUNICATION\nMessage     connection refused\n");
}

class SapServer : public GwTest {
protected:
    // Answers SX_OBJECT_RECEIVE with its RECEIVERS table unchanged.
    struct Answering : RFCObject {
        SAP* sap = nullptr;
        int calls = 0;
        int rfc_dispatch() override
        {
            calls++;
            RFC_PARAMETER p[1] = {};
            RFC_TABLE t[1] = {};
            if (sap->receive(p, t) != RFC_OK)
                return 1;
            return sap->send(p, t) == RFC_OK ? 0 : 1;
        }
    };
    // Polls as the Send object does, until pred holds.
    bool Serve(SAP& sap, std::function<bool()> const& pred, int seconds = 20)
    {
        for (int i = 0; i < seconds * 50; i++) {
            if (pred())
                return true;
            if (sap.rfcWaiting())
                sap.dispatch();
            else
                usleep(20000);
        }
        return pred();
    }
};

TEST_F(SapServer, RegistersAndDumpsItsAttributes)
{
    Gw();
    testing::internal::CaptureStdout();
    auto sap = Server();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(Logs().size(), 2u);
    EXPECT_EQ(Logs()[0], "<==  RfcAccept                rfc_handle = ");
    EXPECT_EQ(Logs()[1], std::to_string(sap->getHandle()));
    EXPECT_NE(gw->waitFor("1 registered").find("program=TARVEX"), std::string::npos);
    // The dump's labels in order, each on a line of its own.
    char const* labels[] = { "\n<==  RfcGetAttributes         rc = 0\n\nAttributes of this RFC connection\n"
                             "---------------------------------\nDestination            :  ",
                             "\nMy Host                :  ", "\nPartner Host           :  ",
                             "\nSystem No.             :  ", "\nSystem Name            :  ",
                             "\nClient                 :  ", "\nUser                   :  ",
                             "\nLanguage               :  ", "\nISO-Language           :  ",
                             "\nRFC Trace              :  OFF", "\nMy Codepage            :  ",
                             "\nPartner Codepage       :  ",
                             "\nRFC Role               :  External RFC Server, registered at SAP gateway",
                             "\nRFC Library Release    :  ", "\nRFC Partner            :  ",
                             "\nPartner System Release :  ", "\nR/3 Kernel Release     :  ",
                             "\nCPI-C Conversation ID  :  " };
    size_t at = 0;
    for (char const* l : labels) {
        size_t found = out.find(l, at);
        ASSERT_NE(found, std::string::npos) << l << "\nin\n" << out;
        at = found + strlen(l);
    }
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(SapServer, AFailedRegistrationEndsTheStartWithTheErrorRecord)
{
    Ini("1");   // nobody listens there
    EXPECT_EXIT(SAP("TARVEXS"), testing::ExitedWithCode(1), "\nRFC Call/Exception: RfcOpen\nGroup       Error group ");
}

TEST_F(SapServer, BindingsAndTheirRemoval)
{
    Gw();
    auto sap = Server();
    Nobody a, b;
    EXPECT_TRUE(sap->bind("SX_OBJECT_RECEIVE", &a));
    EXPECT_TRUE(sap->bind("SX_OBJECT_RECEIVE", &b));
    EXPECT_EQ(sap->lookup("SX_OBJECT_RECEIVE"), &b);
    sap->remove("SX_OBJECT_RECEIVE", &a);       // not bound to a: nothing changes
    EXPECT_EQ(sap->lookup("SX_OBJECT_RECEIVE"), &b);
    sap->remove("SX_OBJECT_RECEIVE", &b);
    EXPECT_EQ(sap->lookup("SX_OBJECT_RECEIVE"), nullptr);
}

// A call of a function nobody bound is answered (refused), so that its
// caller goes on and the next call is served on the same registration.
TEST_F(SapServer, AnUnboundFunctionIsRefusedAndTheNextCallServed)
{
    Gw();
    auto sap = Server();
    Answering obj;
    obj.sap = sap.get();
    sap->bind("SX_OBJECT_RECEIVE", &obj);
    gw->command("call TARVEX sap,bare,function=Z_NOBODY");
    ASSERT_TRUE(Serve(*sap, [&] { return !Sap("sap exception").empty(); }, 10)) << "the caller got no answer";
    EXPECT_EQ(Sap("sap exception").at(0), "sap exception FUNCTION_NOT_AVAILABLE");
    EXPECT_TRUE(Logged("No Function \"Z_NOBODY\" registered"));
    EXPECT_TRUE(Logged("RAISING Exception FUNCTION_NOT_AVAILABLE"));
    EXPECT_TRUE(LoggedWith("ERROR:").empty()) << "the registration stays";
    gw->command("call TARVEX sap");
    ASSERT_TRUE(Serve(*sap, [&] { return obj.calls == 1 && Sap("sap end").size() == 2; }));
    EXPECT_EQ(Sap("sap exception").size(), 1u);
    EXPECT_EQ(gw->firstBad(), "");
}

// The gateway ends the registration: it is made anew on a fresh handle,
// and the calls after it are served.
TEST_F(SapServer, ALostRegistrationIsRenewed)
{
    Gw();
    auto sap = Server();
    RFC_CONN_HANDLE first = sap->getHandle();
    Answering obj;
    obj.sap = sap.get();
    sap->bind("SX_OBJECT_RECEIVE", &obj);
    gw->command("canctp TARVEX");
    ASSERT_TRUE(Serve(*sap, [&] { return Logged("Registration renewed"); }, 15));
    EXPECT_EQ(LoggedWith("ERROR: RfcListen rfc_rc = ").size(), 1u);
    EXPECT_NE(sap->getHandle(), 0u);
    EXPECT_EQ(gw->linesWith("2 registered").size(), 1u) << "registered again on a new connection";
    (void) first;
    gw->command("call TARVEX sap");
    ASSERT_TRUE(Serve(*sap, [&] { return obj.calls == 1 && Sap("sap end").size() == 1; }));
}

// While the gateway stays away, registering is tried at growing intervals
// from the poll, never in a loop of its own.
TEST_F(SapServer, RenewalBacksOffWhileTheGatewayIsAway)
{
    Gw();
    auto sap = Server();
    gw.reset();     // the gateway ends: its connections break
    ASSERT_TRUE(Serve(*sap, [&] { return LoggedWith("ERROR: registration failed; next attempt in ").size() >= 2; },
                      15));
    auto failed = LoggedWith("ERROR: registration failed; next attempt in ");
    EXPECT_EQ(failed[0], "ERROR: registration failed; next attempt in 2 seconds");
    EXPECT_EQ(failed[1], "ERROR: registration failed; next attempt in 4 seconds");
    EXPECT_EQ(sap->getHandle(), 0u);
    EXPECT_FALSE(sap->rfcWaiting());
}

class SapClient : public GwTest {};

TEST_F(SapClient, LogsOnWithTheConnectStringMasked)
{
    Gw();
    char const* canary = "CNRY7QZ";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto sap = Client(canary);
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_NE(sap->getHandle(), 0u);
    EXPECT_TRUE(Logged("RfcOpenEx('DEST=\"TARVEXC\" CLIENT=\"000\" USER=\"TARVEX\" PASSWD=\"********\" LANG=E "
                       "TRACE=3')"));
    EXPECT_FALSE(Sap("sap logon user=TARVEX client=000 lang=E").empty());
    EXPECT_NE(out.find("RFC Role               :  External RFC Client"), std::string::npos);
    EXPECT_NE(out.find("RFC Trace              :  ON"), std::string::npos) << "TRACE=3 traces the connection";
    std::string all = out;
    for (auto const& l : Logs())
        all += l + "\n";
    std::string iniDir = IniPath().substr(0, IniPath().rfind('/'));
    all += ReadFile(iniDir + "/dev_rfc");
    EXPECT_EQ(all.find(canary), std::string::npos);
}

TEST_F(SapClient, AQuoteInAValueIsRefusedAtStart)
{
    Gw();
    EXPECT_EXIT(SAP("TARVEXC", "000", "TAR\"VEX", "pw"), testing::ExitedWithCode(1),
                "Message     Connect string refused: USER holds a '\"'");
    // The password is checked itself, not its mask: the refusal names it
    // (and only by its key).
    EXPECT_EXIT(SAP("TARVEXC", "000", "TARVEX", "pw\"x"), testing::ExitedWithCode(1),
                "Message     Connect string refused: PASSWD holds a '\"'");
}

TEST_F(SapClient, CallsLogTheirCodesAndExceptions)
{
    Gw({ "--partner", "sap,exception=NOT_NOW" });
    auto sap = Client();
    RFC_PARAMETER p[2] = {};
    char buf[10] = "X";
    p[0] = { "ANY", 3, RFCTYPE_CHAR, 1, buf };
    RFC_TABLE t[1] = {};
    EXPECT_EQ(sap->call("SX_OBJECT_STATUS_RECEIVE", p, t), RFC_EXCEPTION);
    EXPECT_TRUE(Logged("<==  RfcCall              rfc_rc = 0"));
    EXPECT_TRUE(Logged("<==  RfcReceive          rfc_rc = 2"));
    EXPECT_TRUE(Logged("SAP EXCEPTION: NOT_NOW"));
}

// A client connection that broke is opened again from the parts kept.
TEST_F(SapClient, ABrokenConnectionIsOpenedAgain)
{
    Gw();
    auto sap = Client();
    sap->drop("test", 6);
    EXPECT_FALSE(sap->isOpen());
    EXPECT_TRUE(Logged("ERROR: test rfc_rc = 6: the connection to the SAP system is lost; logging on again"));
    ASSERT_TRUE(RunUntil([&] { return sap->reopen(); }, 10));
    EXPECT_TRUE(Logged("Logged on again"));
    EXPECT_EQ(Sap("sap logon user=TARVEX").size(), 2u);
}
