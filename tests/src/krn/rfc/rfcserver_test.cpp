// The server road of the public interface against the fake gateway, with
// the scripted SAP system (tests/peers/fakesap.py, whose own item codec
// decodes every answer) on the calling side: RfcAccept in its three forms
// and every text it fails with, RfcListen, RfcGetNameEx, RfcGetData,
// RfcSendData and RfcRaise; what ends a registration and what does not
// (a partner that hangs up after its calls does not, whether the program
// listens or waits in RfcGetName); every caller of a registration starting
// afresh; RFC_SET_REG_SERVER_PROPERTY refused; the receive time-out.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "abrfc.h"
#include "cpicglob.h"
#include "cpixtest.h"
#include "fakesap.h"
#include "ownedargv.h"
#include "rfc.h"
#include "rfc0.h"
#include "rfclib.h"
#include "sxobject.h"

using namespace fakesap;

namespace {

// Runs `body` in a child process that a watchdog ends after `seconds`: the
// body's result is the child's exit status, and a body that never returns
// (a wait without bound) fails the test instead of hanging it.
int InChild(const std::function<int()> &body, unsigned seconds)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace

class RfcServer : public CpixTest {
protected:
    void SetUp() override
    {
        CpixTest::SetUp();
        RfcLibraryInit();
        ab_rfccpix_set_timeout(0);
        abrfc_putenv("RFC_RECEIVE_TIMEOUT", nullptr);
        rfctypesTerminate();
        ASSERT_TRUE(sxobject::Install(handles, lengths));
        char dir[] = "/tmp/rfcsrvXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
        abrfc_putenv("RFC_INI", (tmp + "/saprfc.ini").c_str());
    }
    void TearDown() override
    {
        abrfc_putenv("RFC_INI", nullptr);
        abrfc_putenv("RFC_RECEIVE_TIMEOUT", nullptr);
        ab_rfccpix_set_timeout(0);
        RfcAllowRegServerProperty(0);
        rfctypesTerminate();
        unlink((tmp + "/saprfc.ini").c_str());
        rmdir(tmp.c_str());
        CpixTest::TearDown();
    }

    void Ini(const std::string &text) const
    {
        std::ofstream f(tmp + "/saprfc.ini");
        f << text;
    }
    // saprfc.ini with the destination TARVEXS of the gateway and one of
    // type A.
    void IniFor(const FakeGateway &gw, const std::string &head = "") const
    {
        Ini(head + "DEST=TARVEXS\nTYPE=R\nPROGID=TARVEX\nGWHOST=127.0.0.1\nGWSERV=" + gw.service() +
            "\nRFC_TRACE=1\n\nDEST=TARVEXA\nTYPE=A\nASHOST=127.0.0.1\nSYSNR=00\n");
    }

    // The program TARVEX registered through "-D TARVEXS", listed by the
    // gateway; 0 when either fails.
    RFC_CONN_HANDLE Registered(const FakeGateway &gw)
    {
        IniFor(gw);
        OwnedArgv a({"-D", "TARVEXS"});
        RFC_CONN_HANDLE h = RfcAccept(a.argv());
        if (h == 0 || gw.waitFor("1 registered ").find(" program=TARVEX") == std::string::npos)
            return 0;
        return h;
    }

    // Reads the SX_OBJECT_RECEIVE call through the public interface into
    // the structures and tables and checks it against what the fake SAP
    // system says it sent with these options.
    void GetSx(RFC_CONN_HANDLE h, const std::string &options, RFC_TABLE st[8])
    {
        SapCall want = SapCallOf(options);
        std::string rec[3];
        RFC_PARAMETER sp[4] = {};
        for (int i = 0; i < 3; i++) {
            rec[i].assign(lengths[i], '\0');
            sp[i] = {kParams[i], (unsigned)strlen(kParams[i]), handles[i], lengths[i], rec[i].data()};
        }
        for (int i = 0; i < 7; i++)
            st[i] = {kTables[i].name, (unsigned)strlen(kTables[i].name), handles[kTables[i].structure],
                     lengths[kTables[i].structure], nullptr, RFC_ITMODE_BYREFERENCE, 0};
        st[7] = {};
        ASSERT_EQ(RfcGetData(h, sp, st), RFC_OK) << ab_rfcmsgget();
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(rfcpy::hex(rec[i]), rfcpy::hex(want.params[kParams[i]])) << kParams[i];
        for (int i = 0; i < 7; i++) {
            ASSERT_NE(st[i].ithandle, nullptr) << kTables[i].name;
            EXPECT_EQ(rfctest::Lines(st[i].ithandle), want.rows[kTables[i].name]) << kTables[i].name;
        }
    }

    // Every receiver done, as the gateway application answers: RECEIVERS
    // alone goes back.
    static void Done(RFC_TABLE st[8])
    {
        for (uint32_t i = 1; i <= ItFill(st[0].ithandle); i++)
            memcpy((char *)ItGupLine(st[0].ithandle, i) + 1287, "711 ", 4);
        st[1].name = nullptr;
    }

    // Reads the SAPconnect call `call` made, answers every receiver done and
    // deletes the tables the library made.
    void ServeSx(RFC_CONN_HANDLE h, const char *call)
    {
        RFC_TABLE st[8];
        ASSERT_NO_FATAL_FAILURE(GetSx(h, call, st));
        Done(st);
        EXPECT_EQ(RfcSendData(h, nullptr, st), RFC_OK);
        for (int i = 0; i < 7; i++)
            ItDelete(st[i].ithandle);
    }

    std::string tmp;
    std::vector<RFC_TYPE_HANDLE> handles;
    std::vector<unsigned> lengths;
};

// Every form of RfcAccept and every text it fails with, as one table. A
// row without a text registers at the fake gateway under the program id it
// names; "$PORT" stands for the gateway's service, "$INI" for the
// saprfc.ini path. The caller's vector is never written.
TEST_F(RfcServer, AcceptVectors)
{
    const std::string a101(101, 'A'), g101(101, 'g'), x33(33, '3'), l257(257, 'L');
    const struct {
        std::vector<std::string> argv;
        const char *text;      // the message of a failure; null: registered
        const char *program;   // registered: the program id the gateway lists
        bool trace;            // registered: the handle traces
    } cases[] = {
        {{"-D", "TARVEXS", "-t"}, nullptr, "TARVEX", true},
        {{"-DTARVEXS"}, nullptr, "TARVEX", false},
        {{"/usr/bin/tarvex", "-D", "TARVEXS"}, nullptr, "TARVEX", false},
        {{"/usr/bin/tarvex", "-DTARVEXS", "-t"}, nullptr, "TARVEX", true},
        {{"prog", "-aREGPROG", "-g127.0.0.1", "-x$PORT"}, nullptr, "REGPROG", false},
        {{"prog", "-a", "REGPROG", "-g", "127.0.0.1", "-x", "$PORT", "-t"}, nullptr, "REGPROG", true},
        {{"prog", "-t", "-x$PORT", "-aREGPROG", "-g127.0.0.1", "plain", "words"}, nullptr, "REGPROG", true},
        {{"-D"}, "Destination in RfcAccept missing", nullptr, false},
        {{"prog", "-D"}, "Destination in RfcAccept missing", nullptr, false},
        {{"-D", "NOSUCH"}, "Destination 'NOSUCH' not found in '$INI'", nullptr, false},
        {{"-D", "TARVEXA"}, "Register Mode: destination 'TARVEXA' must have type 'R'", nullptr, false},
        {{"prog"}, "Missing -a<Program ID>", nullptr, false},
        {{}, "Missing -a<Program ID>", nullptr, false},
        {{"prog", "-t"}, "Missing -a<Program ID>", nullptr, false},
        {{"prog", "-aP", "-gH"}, "Missing -x<Gateway service>", nullptr, false},
        {{"prog", "-aP", "-x1", "-g"}, "Missing -g<Gateway host name>", nullptr, false},
        {{"prog", "-gH", "-x1", "-a"}, "Missing -a<Program ID>", nullptr, false},
        {{"prog", "-aP", "-gH", "-x1", "-Sme"}, "Missing -L<SNC library>", nullptr, false},
        {{"prog", "-aP", "-gH", "-x1", "-S", "-Llib"}, "Missing -L<SNC library>", nullptr, false},
        {{"prog", "-aP", "-gH", "-x1", "-Llib", "-Q1", "-S"}, "Missing -S<SNC own name>", nullptr, false},
        {{"prog", "-S", "-Q"}, "Missing -L<SNC library>", nullptr, false},  // -S takes "-Q" as its value
        {{"prog", "-Sme", "-Llib", "-Q"}, "Missing -Q<SNC quality of protection>", nullptr, false},
        {{"prog", "-Sme", "-Q", "-Llib"}, "Invalid -Q<SNC quality of protection>", nullptr, false},
        {{"prog", "-aP", "-gH", "-x1", "-Llib", "-QX"}, "Invalid -Q<SNC quality of protection>", nullptr, false},
        {{"prog", "-aP", "-gH", "-x1", "-Llib", "-Q0"}, "Invalid -Q<SNC quality of protection>", nullptr, false},
        {{"prog", "-Llib", "-gH", "-x1"}, "Missing -a<Program ID>", nullptr, false},
        {{"prog", "-a" + a101, "-gH", "-x1"}, "Value of -a longer than 100 characters", nullptr, false},
        {{"prog", "-aP", "-g" + g101, "-x1"}, "Value of -g longer than 100 characters", nullptr, false},
        {{"prog", "-aP", "-gH", "-x" + x33}, "Value of -x longer than 32 characters", nullptr, false},
        {{"prog", "-aP", "-gH", "-x1", "-L" + l257}, "Value of -L longer than 256 characters", nullptr, false},
    };
    FakeGateway gw;
    IniFor(gw);
    int conn = 0;
    for (const auto &c : cases) {
        std::vector<std::string> words;
        std::string shown;
        for (std::string w : c.argv) {
            size_t at = w.find("$PORT");
            if (at != std::string::npos)
                w.replace(at, 5, gw.service());
            words.push_back(w);
            shown += w.substr(0, 20) + " ";
        }
        SCOPED_TRACE(shown);
        OwnedArgv a(words);
        ab_rfcmsgclear();
        RFC_CONN_HANDLE h = RfcAccept(c.argv.empty() ? nullptr : a.argv());
        EXPECT_TRUE(a.unchanged());
        if (c.text != nullptr) {
            EXPECT_EQ(h, 0u);
            std::string want = c.text;
            size_t at = want.find("$INI");
            if (at != std::string::npos)
                want.replace(at, 4, tmp + "/saprfc.ini");
            EXPECT_EQ(std::string(ab_rfcmsgget()), want);
            RFC_LAST_ERROR_EX e;
            RfcLastErrorEx(&e);
            EXPECT_EQ(std::string(e.message), want);
            continue;
        }
        ASSERT_NE(h, 0u) << ab_rfcmsgget();
        conn++;
        std::string line = gw.waitFor(std::to_string(conn) + " registered ");
        EXPECT_EQ(line.substr(line.find(" program=") + 1), std::string("program=") + c.program) << line;
        RFC_CNTL *k = ab_rfccntl(h);
        EXPECT_EQ(k->role, 'S');
        EXPECT_EQ(k->owntype, 'R');
        EXPECT_EQ(std::string(k->ownrel, 3), "46D");
        EXPECT_EQ(ab_RfcIsTrace(h) != 0, c.trace) << "saprfc.ini's RFC_TRACE does not count";
        EXPECT_EQ(RfcListen(h), RFC_RETRY);
        RfcClose(h);
        EXPECT_NE(gw.waitFor(std::to_string(conn) + " unregtp program=" + c.program), "");
    }
    EXPECT_EQ(gw.firstBad(), "");
}

// The started form takes the program name and the words that do not begin
// with '-': the gateway service is rewritten ("sapgw00" is port 3300,
// "GWSERV=sapgw01s" 4801) on copies that the CPI-C layer is handed and
// keeps, while the caller's words stay as they are. The word after "-p" is
// a password and reaches no trace; the rest of the vector still names the
// conversation, whose call is served through the public interface.
TEST_F(RfcServer, StartedFormRewritesCopiesOnly)
{
    const struct {
        std::vector<std::string> argv;
        const char *seen;  // the word as the CPI-C layer lists it
    } rewrites[] = {
        {{"/usr/sap/tarvex", "127.0.0.1", "sapgw00", "20000007", "IDX=77"}, "argv[2]: >3300<"},
        {{"/usr/sap/tarvex", "GWHOST=127.0.0.1", "GWSERV=sapgw01s", "CONVID=20000007"}, ">GWSERV=4801<"},
    };
    for (const auto &r : rewrites) {
        SCOPED_TRACE(r.seen);
        OwnedArgv a(r.argv);
        RfcAccept(a.argv());
        EXPECT_TRUE(a.unchanged());
        EXPECT_NE(traced().find(r.seen), std::string::npos) << traced();
    }

    FakeGateway gw({"--partner", "sap,seed=7"});
    OwnedArgv a({"/usr/sap/tarvex", "-p", "CANARY5", "127.0.0.1", gw.service(), "20000007", "IDX=77"});
    RFC_CONN_HANDLE h = RfcAccept(a.argv());
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    EXPECT_TRUE(a.unchanged());
    EXPECT_NE(gw.waitFor("1 started conv=20000007 connidx=77"), "");
    RFC_CNTL *c = ab_rfccntl(h);
    EXPECT_EQ(c->role, 'S');
    EXPECT_EQ(c->owntype, 'E');
    EXPECT_EQ(std::string(c->dest), "/usr/sap/tarvex");
    char name[31] = "untouched";
    ASSERT_EQ(RfcGetNameEx(h, name), RFC_OK);
    EXPECT_STREQ(name, "SX_OBJECT_RECEIVE");
    RFC_TABLE st[8];
    ASSERT_NO_FATAL_FAILURE(GetSx(h, "seed=7", st));
    Done(st);
    EXPECT_EQ(RfcSendData(h, nullptr, st), RFC_OK);
    RfcClose(h);  // its one conversation is served: what CPI-C holds goes with its end
    EXPECT_TRUE(WaitSap(gw, "sap end"));
    EXPECT_EQ(SapLines(gw, "retrn_code=711").size(), 2u);
    for (int i = 0; i < 7; i++)
        ItDelete(st[i].ithandle);
    EXPECT_EQ(gw.firstBad(), "");
    EXPECT_EQ(traced().find("CANARY5"), std::string::npos);
    EXPECT_EQ(RfcTrace().find("CANARY5"), std::string::npos);
}

// The road of SX_OBJECT_RECEIVE: RfcAccept "-D" registers; RfcListen
// answers at once while nothing waits; a ping is served inside
// RfcGetNameEx (RFC_SYSTEM_CALLED, the name buffer untouched); an
// application call gives its name, RfcGetData its contents, RfcSendData or
// RfcRaise the answer, read back by the fake SAP system. A call whose name
// does not come in the first buffer is read the same way.
TEST_F(RfcServer, RegisteredRoad)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    EXPECT_EQ(RfcListen(h), RFC_RETRY);

    EXPECT_EQ(RfcWaitForRequest(h, 1), RFC_RETRY);

    gw.command("call TARVEX sap,function=RFC_PING,bare");
    ASSERT_EQ(RfcWaitForRequest(h, 20), RFC_OK);
    char name[31] = "untouched";
    EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
    EXPECT_STREQ(name, "untouched");
    ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer"));
    EXPECT_EQ(SapLines(gw, "sap answer").size(), 1u);
    EXPECT_EQ(RfcListen(h), RFC_RETRY);

    const char *calls[] = {"seed=3", "seed=4,split", "seed=5"};
    size_t n = 1;
    for (const char *call : calls) {
        SCOPED_TRACE(call);
        gw.command(std::string("call TARVEX sap,") + call);
        ASSERT_EQ(Listen(h), RFC_OK);
        ASSERT_EQ(RfcGetNameEx(h, name), RFC_OK) << ab_rfcmsgget();
        EXPECT_STREQ(name, "SX_OBJECT_RECEIVE");
        RFC_TABLE st[8];
        ASSERT_NO_FATAL_FAILURE(GetSx(h, call, st));
        if (std::string(call) == "seed=5") {
            EXPECT_EQ(RfcRaise(h, "err_internal"), RFC_OK);
            EXPECT_TRUE(WaitSap(gw, "sap exception ERR_INTERNAL"));
        } else {
            Done(st);
            EXPECT_EQ(RfcSendData(h, nullptr, st), RFC_OK);
        }
        for (int i = 0; i < 7; i++)
            ItDelete(st[i].ithandle);
        ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", ++n));
    }
    EXPECT_EQ(SapLines(gw, "records=2").size(), 1u) << "the split call came in two records";
    EXPECT_EQ(SapLines(gw, "retrn_code=711").size(), 4u);
    EXPECT_EQ(RfcListen(h), RFC_RETRY);
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
    EXPECT_TRUE(Unlisted(gw));
}

// What ends a registration, case by case: afterwards the gateway no longer
// lists the program, and RfcListen says so every time (RFC_CLOSED or
// RFC_FAILURE, never RFC_RETRY again). A partner that only finishes its
// call ends nothing.
TEST_F(RfcServer, WhatEndsARegistration)
{
    enum Then { NOTHING, GETNAME, GETDATA, DISPATCH, SERVE };
    const struct {
        const char *what;
        const char *command;  // for the gateway
        Then then;            // what the program does with the call
        bool ends;
        int named = -1;       // GETNAME: RfcGetNameEx's result; -1: RFC_FAILURE when it ends, else
                              // RFC_SYSTEM_CALLED
        int listened = -1;    // the first listen's result, where it is fixed
    } cases[] = {
        {"a call the partner deallocates before sending anything", "call TARVEX d", NOTHING, true, -1, RFC_CLOSED},
        {"a call broken mid-way", "call TARVEX sap,drop", GETDATA, true},
        {"the gateway cancels the registration", "canctp TARVEX", NOTHING, true},
        {"a first call that is no RFC call", "call TARVEX s:6e6f7420616e205246432063616c6c,t,x", GETNAME, true},
        {"a call of a name nobody installed, dispatched", "call TARVEX sap,function=Z_NOBODY,bare", DISPATCH, true},
        {"a failed RFC_PING2 check", "call TARVEX sap,function=RFC_PING2,pingin=3,pingbad=3,arg=CHECK:X", GETNAME, true,
         RFC_SYSTEM_CALLED},
        {"SYSTEM_INVOKE aborted", "call TARVEX sap,function=SYSTEM_INVOKE,bare", GETNAME, true},
        {"a call served to its end", "call TARVEX sap,seed=9", SERVE, false},
        {"a ping", "call TARVEX sap,function=RFC_PING,bare", GETNAME, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeGateway gw;
        RFC_CONN_HANDLE h = Registered(gw);
        ASSERT_NE(h, 0u);
        gw.command(c.command);
        int rc = Listen(h);
        if (c.listened >= 0) {
            EXPECT_EQ(rc, c.listened);
        }
        char name[31] = "";
        if (rc == RFC_OK && c.then != NOTHING) {
            if (c.then == DISPATCH) {
                EXPECT_EQ(RfcDispatch(h), RFC_FAILURE);
                EXPECT_TRUE(WaitSap(gw, "sap aborted key=RFC_EXTERNAL_ABORT text=Function_Z_NOBODY_is_not_available"));
            } else if (c.then == GETNAME) {
                rc = RfcGetNameEx(h, name);
                EXPECT_EQ(rc, c.named >= 0 ? c.named : c.ends ? RFC_FAILURE : RFC_SYSTEM_CALLED);
            } else if (RfcGetNameEx(h, name) == RFC_OK) {
                RFC_TABLE st[8];
                if (c.then == SERVE) {
                    ASSERT_NO_FATAL_FAILURE(GetSx(h, "seed=9", st));
                    Done(st);
                    EXPECT_EQ(RfcSendData(h, nullptr, st), RFC_OK);
                    for (int i = 0; i < 7; i++)
                        ItDelete(st[i].ithandle);
                    EXPECT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer"));
                } else {
                    RFC_PARAMETER none[1] = {};
                    RFC_TABLE nonet[1] = {};
                    EXPECT_EQ(RfcGetData(h, none, nonet), RFC_FAILURE);
                }
            }
        }
        for (int i = 0; i < 3; i++) {
            rc = RfcListen(h);
            if (c.ends)
                EXPECT_TRUE(rc == RFC_CLOSED || rc == RFC_FAILURE) << i << ": " << rc;
            else
                EXPECT_EQ(rc, RFC_RETRY) << i;
        }
        if (c.ends) {
            EXPECT_TRUE(Unlisted(gw));
        } else {
            EXPECT_EQ(gw.linesWith("1 unregtp").size() + gw.linesWith("1 closed").size(), 0u);
            RfcClose(h);
            EXPECT_TRUE(Unlisted(gw)) << "closing ends it";
        }
        RfcClose(h);
    }
}

namespace {

int other_pings;
int OtherPing(RFC_CONN_HANDLE h)
{
    other_pings++;
    if (RfcGetData(h, nullptr, nullptr) != RFC_OK)
        return RFC_FAILURE;
    return RfcSendData(h, nullptr, nullptr);
}

} // namespace

// Another connection of the process with an RFC_PING of its own leaves the
// built-in module to the registration, while it is there and once it is
// gone: the registration's pings are answered inside the library, by
// RfcDispatch as by RfcGetNameEx, and the registration stays.
TEST_F(RfcServer, AnotherConnectionsOwnPingLeavesTheRegistrationItsOwn)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    RFC_CONN_HANDLE other = Register(gw, "OTHER");
    ASSERT_NE(other, 0u) << ab_rfcmsgget();
    ASSERT_NE(gw.waitFor("2 registered ").find(" program=OTHER"), std::string::npos);
    other_pings = 0;
    ASSERT_EQ(RfcInstallFunctionExt(other, "RFC_PING", OtherPing, "the other's"), RFC_OK);
    gw.command("call OTHER sap,function=RFC_PING,bare");
    ASSERT_EQ(Listen(other), RFC_OK);
    char name[31] = "";
    EXPECT_EQ(RfcGetNameEx(other, name), RFC_SYSTEM_CALLED);
    EXPECT_EQ(other_pings, 1);
    ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer"));

    gw.command("call TARVEX sap,function=RFC_PING,bare");
    ASSERT_EQ(Listen(h), RFC_OK);
    EXPECT_EQ(RfcDispatch(h), RFC_OK) << ab_rfcmsgget();
    ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", 2));
    EXPECT_EQ(other_pings, 1);

    RfcClose(other);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i == 0 ? "RfcDispatch" : "RfcGetNameEx");
        gw.command("call TARVEX sap,function=RFC_PING,bare");
        ASSERT_EQ(Listen(h), RFC_OK);
        if (i == 0)
            EXPECT_EQ(RfcDispatch(h), RFC_OK) << ab_rfcmsgget();
        else
            EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
        ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", 3 + i));
    }
    EXPECT_EQ(other_pings, 1);
    EXPECT_EQ(SapLines(gw, "aborted").size(), 0u);
    EXPECT_EQ(RfcListen(h), RFC_RETRY) << "the registration stays";
    EXPECT_EQ(gw.linesWith("1 unregtp").size() + gw.linesWith("1 closed").size(), 0u);
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
    EXPECT_TRUE(Unlisted(gw));
}

namespace {

// Run by the recorded call of a queued shipment: the function ran.
int queued_runs;
int QueuedCall(RFC_CONN_HANDLE h)
{
    char v[8];
    RFC_PARAMETER p[2] = {{"P", 1, RFCTYPE_CHAR, 8, v}, {}};
    if (RfcGetData(h, p, nullptr) != RFC_OK)
        return RFC_FAILURE;
    queued_runs++;
    return RfcSendData(h, nullptr, nullptr);
}

// A client of the program TARVEX in a child process: it opens through the
// gateway's relay, does `what` and closes. Its exit status is what's
// result (10: the open failed).
pid_t LibraryClient(const FakeGateway &gw, const std::function<int(RFC_CONN_HANDLE)> &what)
{
    std::string cs = "TYPE=E GWHOST=127.0.0.1 GWSERV=" + gw.service() + " TPNAME=TARVEX";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE c = RfcOpenEx(cs.c_str(), &e);
        if (c == 0)
            _exit(10);
        int rc = what(c);
        RfcClose(c);
        _exit(rc);
    }
    return pid;
}

int ExitStatus(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// A partner that kept its conversation after an answered call (a
// transaction begun and left open, or a partner without protocol flag
// 0x0200) and then hangs up has finished with it: the conversation ends,
// the registration stays listed at the gateway, RfcListen goes on saying
// that nothing waits, and the next caller is served (and its conversation
// ended after its answer again).
TEST_F(RfcServer, APartnerThatKeptItsConversationHangsUp)
{
    ASSERT_EQ(RfcInstallFunction("Z_QUEUED", QueuedCall, nullptr), RFC_OK);
    RfcInstallTransactionControl(nullptr, nullptr, nullptr, nullptr);
    const struct {
        const char *what;
        std::function<int(RFC_CONN_HANDLE)> client;  // our library's client, or
        const char *command;                         // the SAP system's call
        int runs;                                    // of Z_QUEUED
    } cases[] = {
        {"RfcCreateTransID, then RfcClose",
         [](RFC_CONN_HANDLE c) {
             RFC_TID tid;
             return RfcCreateTransID(c, tid) == RFC_OK && strlen(tid) == 24 ? 0 : 1;
         },
         nullptr, 0},
        {"RfcQueueInsert, then RfcClose",
         [](RFC_CONN_HANDLE c) {
             RFC_PARAMETER p[2] = {{"P", 1, RFCTYPE_CHAR, 8, (void *)"QUEUED01"}, {}};
             return RfcQueueInsert(c, "Z_QUEUED", p, nullptr, "TESTQUEUE", 1, "0123456789ABCDEFQUEUE001") == RFC_OK
                        ? 0
                        : 1;
         },
         nullptr, 1},
        {"a partner without 0x0200: one call, then it hangs up", nullptr, "call TARVEX sap,seed=9,no200,bye", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        queued_runs = 0;
        FakeGateway gw;
        RFC_CONN_HANDLE h = Registered(gw);
        ASSERT_NE(h, 0u);
        pid_t client = 0;
        if (c.client)
            client = LibraryClient(gw, c.client);
        else
            gw.command(c.command);
        ASSERT_EQ(Listen(h), RFC_OK);
        char name[31] = "";
        if (c.client) {
            EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
        } else {
            ASSERT_EQ(RfcGetNameEx(h, name), RFC_OK);
            ASSERT_NO_FATAL_FAILURE(ServeSx(h, "seed=9"));
        }
        EXPECT_EQ(queued_runs, c.runs);
        // The answer of a kept conversation goes out with the next listen;
        // the partner reads it and hangs up, and the gateway answers the
        // program's receive with CM_DEALLOCATED_NORMAL.
        int rc = RFC_RETRY;
        bool hungUp = false;
        for (int i = 0; i < 500 && rc == RFC_RETRY && !hungUp; i++) {
            rc = RfcListen(h);
            for (const std::string &l : gw.linesWith("1 answer "))
                hungUp = hungUp || l.find(" rc=18 ") != std::string::npos;
            usleep(10000);
        }
        if (c.client)
            EXPECT_EQ(ExitStatus(client), 0);
        else
            EXPECT_EQ(SapLines(gw, "sap bye").size(), 1u);
        ASSERT_TRUE(hungUp);
        EXPECT_EQ(rc, RFC_RETRY);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(RfcListen(h), RFC_RETRY) << i;
        EXPECT_EQ(gw.linesWith("1 unregtp").size() + gw.linesWith("1 closed").size(), 0u) << "still listed";

        gw.command("call TARVEX sap,function=RFC_PING,bare");
        rc = Listen(h);
        EXPECT_EQ(rc, RFC_OK) << "the next caller";
        if (rc == RFC_OK) {
            EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
            EXPECT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer"));
            EXPECT_EQ(RfcListen(h), RFC_RETRY);
        }
        EXPECT_EQ(gw.firstBad(), "");
        RfcClose(h);
        EXPECT_TRUE(Unlisted(gw));
    }
    RfcUninstallFunction("Z_QUEUED");
}

namespace {

// Z_NEXT as an installed function: the NUMBER it was called with.
int next_number;
int NextCall(RFC_CONN_HANDLE h)
{
    int32_t number = 0;
    RFC_PARAMETER p[2] = {{"NUMBER", 6, RFCTYPE_INT, 4, &number}, {}};
    if (RfcGetData(h, p, nullptr) != RFC_OK)
        return RFC_FAILURE;
    next_number = number;
    return RfcSendData(h, nullptr, nullptr);
}

} // namespace

// The same partner when the program waits for its next call itself, with
// RfcGetNameEx, RfcGetName or RfcDispatch and no RfcListen before, or with
// RfcWaitForRequest without a time limit: the wait sends the last answer,
// the partner reads it and hangs up, and the wait goes on to the next
// caller and serves it. The registration stays listed and goes on
// listening.
TEST_F(RfcServer, AKeptConversationEndsInsideTheWaitForTheNextCall)
{
    ab_rfccpix_set_timeout(30);  // bounds every wait on a partner here
    enum Wait { GETNAMEEX, GETNAME, DISPATCH, WAITFOR };
    const struct {
        const char *what;
        Wait wait;
    } cases[] = {{"RfcGetNameEx", GETNAMEEX},
                 {"RfcGetName", GETNAME},
                 {"RfcDispatch", DISPATCH},
                 {"RfcWaitForRequest without a limit, then RfcGetNameEx", WAITFOR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeGateway gw;
        RFC_CONN_HANDLE h = Registered(gw);
        ASSERT_NE(h, 0u);
        gw.command("call TARVEX sap,function=Z_KEPT,iarg=NUMBER:1,no200,bye");
        ASSERT_EQ(Listen(h), RFC_OK);
        char name[31] = "";
        ASSERT_EQ(RfcGetNameEx(h, name), RFC_OK);
        EXPECT_STREQ(name, "Z_KEPT");
        int32_t number = 0;
        RFC_PARAMETER p[2] = {{"NUMBER", 6, RFCTYPE_INT, 4, &number}, {}};
        ASSERT_EQ(RfcGetData(h, p, nullptr), RFC_OK);
        EXPECT_EQ(number, 1);
        ASSERT_EQ(RfcSendData(h, nullptr, nullptr), RFC_OK);
        // The next caller waits at the gateway until the program takes calls
        // again.
        gw.command("call TARVEX sap,function=Z_NEXT,iarg=NUMBER:2");
        next_number = 0;
        if (c.wait == DISPATCH) {
            ASSERT_EQ(RfcInstallFunction("Z_NEXT", NextCall, nullptr), RFC_OK);
            EXPECT_EQ(RfcDispatch(h), RFC_OK) << ab_rfcmsgget();
            RfcUninstallFunction("Z_NEXT");
        } else {
            if (c.wait == WAITFOR) {
                EXPECT_EQ(RfcWaitForRequest(h, -1), RFC_OK) << ab_rfcmsgget();
            }
            int rc = c.wait == GETNAME ? RfcGetName(h, name) : RfcGetNameEx(h, name);
            EXPECT_EQ(rc, RFC_OK) << ab_rfcmsgget();
            if (rc == RFC_OK) {
                EXPECT_STREQ(name, "Z_NEXT");
                EXPECT_EQ(NextCall(h), RFC_OK);
            }
        }
        EXPECT_EQ(next_number, 2) << "the next caller is served";
        EXPECT_EQ(SapLines(gw, "sap bye").size(), 1u);
        EXPECT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer")) << "the next caller's conversation ended";
        EXPECT_EQ(RfcListen(h), RFC_RETRY);
        EXPECT_EQ(gw.linesWith("1 unregtp").size() + gw.linesWith("1 closed").size(), 0u) << "still listed";
        EXPECT_EQ(gw.firstBad(), "");
        RfcClose(h);
        EXPECT_TRUE(Unlisted(gw));
    }
}

namespace {

// The descriptors the process has open, the RFC trace file closed.
size_t OpenDescriptors()
{
    ab_RfcTraceFile(nullptr);
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// How often `what` stands in `text`.
size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

// What the RFC trace says when a silent caller's conversation is ended.
const char kIdleEnded[] = "its caller kept it and sent no call within the receive time-out; ended";

} // namespace

// A caller without protocol flag 0x0200 keeps its conversation after its
// answer, and may then neither call again nor hang up. The wait for its
// next call is bounded by the receive time-out (one second here): when it
// runs out, the program ends that conversation alone (the caller sees it
// deallocated), the registration stays listed at the gateway, and the next
// caller is served, on every road a program takes its calls by; also with
// silent callers one after another, and with a caller that hangs up
// between them. The descriptors of the program stay as they were.
TEST_F(RfcServer, ASilentCallerThatKeptItsConversationIsEndedAfterTheReceiveTimeout)
{
    enum Road { GETNAMEEX, GETNAME, DISPATCH, LISTEN, WAITFOR, WAITFOREVER };
    enum Caller { SILENT, BYE };
    const struct {
        const char *what;
        Road road;
        std::vector<Caller> kept;  // callers that keep their conversation, one after another
    } cases[] = {
        {"RfcGetNameEx", GETNAMEEX, {SILENT}},
        {"RfcGetName", GETNAME, {SILENT}},
        {"RfcDispatch", DISPATCH, {SILENT}},
        {"RfcListen", LISTEN, {SILENT}},
        {"RfcWaitForRequest with a limit", WAITFOR, {SILENT}},
        {"RfcWaitForRequest without a limit", WAITFOREVER, {SILENT}},
        {"RfcGetName, two silent callers in a row", GETNAME, {SILENT, SILENT}},
        {"RfcListen, a silent caller, then one that hangs up", LISTEN, {SILENT, BYE}},
        {"RfcDispatch, a caller that hangs up, then a silent one", DISPATCH, {BYE, SILENT}},
    };
    ab_rfccpix_set_timeout(1);
    // One row; a failed assertion ends the row only.
    auto row = [&](const auto &c) {
        FakeGateway gw;
        RFC_CONN_HANDLE h = Registered(gw);
        ASSERT_NE(h, 0u);
        // The caller numbered n calls Z_NEXT with NUMBER n; the last one
        // ends its conversation after the answer as SAP's callers do.
        size_t callers = c.kept.size() + 1, silent = 0, byes = 0, descriptors = 0;
        size_t noted = Occurrences(RfcTrace(), kIdleEnded);
        auto call = [&](size_t n) {
            std::string options = "function=Z_NEXT,iarg=NUMBER:" + std::to_string(n);
            if (n <= c.kept.size())
                options += c.kept[n - 1] == BYE ? ",no200,bye" : ",no200";
            gw.command("call TARVEX sap," + options);
        };
        call(1);
        ASSERT_EQ(Listen(h), RFC_OK);
        char name[31] = "";
        ASSERT_EQ(RfcGetNameEx(h, name), RFC_OK);
        next_number = 0;
        ASSERT_EQ(NextCall(h), RFC_OK);
        ASSERT_EQ(next_number, 1);
        for (size_t n = 2; n <= callers; n++) {
            SCOPED_TRACE("caller " + std::to_string(n));
            (c.kept[n - 2] == SILENT ? silent : byes)++;
            // It waits at the gateway while the last caller holds its
            // conversation.
            call(n);
            next_number = 0;
            if (c.road == DISPATCH) {
                ASSERT_EQ(RfcInstallFunction("Z_NEXT", NextCall, nullptr), RFC_OK);
                EXPECT_EQ(RfcDispatch(h), RFC_OK) << ab_rfcmsgget();
                RfcUninstallFunction("Z_NEXT");
            } else {
                int rc = RFC_OK;
                if (c.road == LISTEN) {
                    rc = Listen(h, 1500);
                } else if (c.road == WAITFOR) {
                    rc = RFC_RETRY;
                    for (int i = 0; i < 30 && rc == RFC_RETRY; i++)
                        rc = RfcWaitForRequest(h, 1);
                } else if (c.road == WAITFOREVER) {
                    rc = RfcWaitForRequest(h, -1);
                }
                ASSERT_EQ(rc, RFC_OK) << ab_rfcmsgget();
                rc = c.road == GETNAME ? RfcGetName(h, name) : RfcGetNameEx(h, name);
                ASSERT_EQ(rc, RFC_OK) << ab_rfcmsgget();
                EXPECT_STREQ(name, "Z_NEXT");
                EXPECT_EQ(NextCall(h), RFC_OK);
            }
            EXPECT_EQ(next_number, (int)n) << "the next caller is served";
            if (descriptors == 0 && c.kept[n - 2] == SILENT)
                descriptors = OpenDescriptors();
        }
        // The program ended each silent caller's conversation, and the last
        // caller's after its answer; a caller that hung up ended its own.
        EXPECT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", silent + 1));
        EXPECT_EQ(SapLines(gw, "sap dealloc ").size(), silent + 1);
        EXPECT_EQ(SapLines(gw, "sap bye").size(), byes);
        EXPECT_EQ(Occurrences(RfcTrace(), kIdleEnded), noted + silent) << "the RFC trace says so";
        EXPECT_EQ(RfcListen(h), RFC_RETRY);
        EXPECT_EQ(gw.linesWith("1 unregtp").size() + gw.linesWith("1 closed").size(), 0u) << "still listed";
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_EQ(gw.firstBad(), "");
        RfcClose(h);
        EXPECT_TRUE(Unlisted(gw));
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        row(c);
    }
}

// A caller allowed to make the registration its own ('Y' of
// RFC_SET_REG_SERVER_PROPERTY: its conversation is kept after each call)
// holds it only while that conversation lasts. Once the caller hangs up, or
// stays silent past the receive time-out, the next caller's conversation
// ends after its answer again, as that caller expects.
TEST_F(RfcServer, AnExclusiveCallerHoldsTheRegistrationOnlyWhileItsConversationLasts)
{
    RfcAllowRegServerProperty(1);
    ab_rfccpix_set_timeout(1);
    const struct {
        const char *what;
        const char *options;  // of the exclusive caller
        size_t ended;         // conversations the program ends
    } cases[] = {{"it hangs up", ",bye", 1}, {"it stays silent", "", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeGateway gw;
        RFC_CONN_HANDLE h = Registered(gw);
        ASSERT_NE(h, 0u);
        gw.command(std::string("call TARVEX sap,function=RFC_SET_REG_SERVER_PROPERTY,arg=EXCLUSIV:Y,no200") +
                   c.options);
        ASSERT_EQ(Listen(h), RFC_OK);
        char name[31] = "";
        EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
        gw.command("call TARVEX sap,function=Z_NEXT,iarg=NUMBER:2");
        ASSERT_EQ(Listen(h, 1500), RFC_OK);
        ASSERT_EQ(RfcGetNameEx(h, name), RFC_OK);
        EXPECT_STREQ(name, "Z_NEXT");
        next_number = 0;
        EXPECT_EQ(NextCall(h), RFC_OK);
        EXPECT_EQ(next_number, 2);
        EXPECT_EQ(RfcListen(h), RFC_RETRY);
        EXPECT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", c.ended)) << "the next caller's conversation ended";
        EXPECT_EQ(RfcListen(h), RFC_RETRY);
        EXPECT_EQ(gw.linesWith("1 unregtp").size() + gw.linesWith("1 closed").size(), 0u) << "still listed";
        EXPECT_EQ(gw.firstBad(), "");
        RfcClose(h);
    }
}

// A caller that kept its conversation hangs up about when the program's
// wait for its next call runs out, behind a gateway whose every answer
// comes late (300 ms): the hang-up may reach the program after its wait
// ran out, while it cancels the receive it left pending, in place of that
// receive's plain answer. The hang-ups are swept across the edge of the
// receive time-out (one second here), on every road a program takes its
// calls by. Wherever a hang-up falls, the caller's conversation ends once
// (by the caller or by the program), the registration stays listed, and the
// next caller is served on it.
TEST_F(RfcServer, AKeptCallerThatHangsUpAtTheEdgeOfTheReceiveTimeoutLeavesTheRegistration)
{
    enum Road { WAITFOR_GETNAMEEX, LISTEN_GETNAME, GETNAME, DISPATCH };
    const struct {
        const char *what;
        Road road;
    } roads[] = {{"RfcWaitForRequest, then RfcGetNameEx", WAITFOR_GETNAMEEX},
                 {"RfcListen, then RfcGetName", LISTEN_GETNAME},
                 {"RfcGetName", GETNAME},
                 {"RfcDispatch", DISPATCH}};
    // Milliseconds from the program's first look for the next call to the
    // hang-up. With the gateway's delay, a hang-up from 700 to 1000 reaches
    // the program after its wait ran out; one at 400 within it, and one at
    // 1300 after the program ended the conversation itself.
    const int hangups[] = {400, 750, 850, 950, 1300};
    ab_rfccpix_set_timeout(1);
    size_t points = 0, crossed = 0;
    auto point = [&](Road road, int hangup) {
        FakeGateway gw({"--answer-delay", "300"});
        // Registered from a record: the roads run at once, and saprfc.ini
        // names one gateway.
        RFC_REGISTER_DATA r;
        memset(&r, 0, sizeof r);
        snprintf(r.program_id, sizeof r.program_id, "TARVEX");
        snprintf(r.gateway_host, sizeof r.gateway_host, "127.0.0.1");
        snprintf(r.gateway_service, sizeof r.gateway_service, "%s", gw.service().c_str());
        RFC_CONN_HANDLE h = RfcRegisterProgram(&r);
        ASSERT_NE(h, 0u) << ab_rfcmsgget();
        ASSERT_NE(gw.waitFor("1 registered ").find(" program=TARVEX"), std::string::npos);
        gw.command("call TARVEX sap,function=Z_NEXT,iarg=NUMBER:1,no200,bye=" + std::to_string(hangup));
        ASSERT_EQ(Listen(h), RFC_OK);
        char name[31] = "";
        ASSERT_EQ(RfcGetNameEx(h, name), RFC_OK);
        next_number = 0;
        ASSERT_EQ(NextCall(h), RFC_OK);
        ASSERT_EQ(next_number, 1);
        // It waits at the gateway while the first caller holds its
        // conversation.
        gw.command("call TARVEX sap,function=Z_NEXT,iarg=NUMBER:2");
        next_number = 0;
        int rc = RFC_OK;
        if (road == DISPATCH) {
            EXPECT_EQ(RfcInstallFunction("Z_NEXT", NextCall, nullptr), RFC_OK);
            rc = RfcDispatch(h);
            RfcUninstallFunction("Z_NEXT");
        } else {
            if (road == WAITFOR_GETNAMEEX) {
                rc = RFC_RETRY;
                for (int i = 0; i < 30 && rc == RFC_RETRY; i++)
                    rc = RfcWaitForRequest(h, 1);
            } else if (road == LISTEN_GETNAME) {
                rc = Listen(h, 500);
            }
            ASSERT_EQ(rc, RFC_OK) << ab_rfcmsgget();
            rc = road == WAITFOR_GETNAMEEX ? RfcGetNameEx(h, name) : RfcGetName(h, name);
            ASSERT_EQ(rc, RFC_OK) << ab_rfcmsgget();
            EXPECT_STREQ(name, "Z_NEXT");
            rc = NextCall(h);
        }
        EXPECT_EQ(rc, RFC_OK) << ab_rfcmsgget();
        EXPECT_EQ(next_number, 2) << "the next caller is served";
        // The first caller's conversation ended once, by whichever side
        // came first; the next caller's after its answer.
        EXPECT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer"));
        EXPECT_EQ(SapLines(gw, "sap bye").size() + SapLines(gw, "sap dealloc ").size(), 2u);
        EXPECT_EQ(SapLines(gw, "sap dealloc rc=17").size(), 0u);
        EXPECT_EQ(RfcListen(h), RFC_RETRY);
        EXPECT_EQ(gw.linesWith("1 unregtp").size() + gw.linesWith("1 closed").size(), 0u) << "still listed";
        EXPECT_EQ(gw.firstBad(), "");
        // Whether this hang-up came while the program cancelled its receive:
        // the gateway answered that receive with the hang-up before the
        // cancel came in.
        std::vector<std::string> lines = gw.lines();
        size_t ended = lines.size(), cancel = lines.size();
        for (size_t i = 0; i < lines.size(); i++) {
            if (ended == lines.size() && lines[i].rfind("1 answer ", 0) == 0 &&
                lines[i].find(" rc=18 ") != std::string::npos)
                ended = i;
            if (cancel == lines.size() && lines[i].rfind("1 cancel ", 0) == 0)
                cancel = i;
        }
        crossed += ended < cancel && cancel < lines.size();
        RfcClose(h);
        EXPECT_TRUE(Unlisted(gw));
    };
    // Each road in a process of its own, all at once: the points of a road
    // one after another. A road's exit status: how many of its points
    // crossed, or kFailed.
    const int kFailed = 100;
    std::vector<pid_t> children;
    for (const auto &r : roads) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            alarm(120);
            for (int hangup : hangups) {
                SCOPED_TRACE(std::string(r.what) + ", hang-up after " + std::to_string(hangup) + " ms");
                point(r.road, hangup);
            }
            fflush(nullptr);
            _exit(::testing::Test::HasFailure() ? kFailed : (int)crossed);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (size_t i = 0; i < children.size(); i++) {
        int status = 0;
        waitpid(children[i], &status, 0);
        int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        EXPECT_LT(rc, kFailed) << roads[i].what << ": see the failures above";
        if (rc < kFailed)
            crossed += (size_t)rc;
        points += sizeof hangups / sizeof hangups[0];
    }
    // Not a condition of the test (a busy machine may move a hang-up off
    // the edge), but what shows that the sweep met the crossing.
    printf("a hang-up crossed the program's cancel at %zu of %zu points\n", crossed, points);
}

namespace {

// Calls Z_NEXT with NUMBER 1, 2 and 3 on one connection, with RfcCallReceive
// or with RfcCall and RfcReceive, and asks whether the handle is still
// valid: 0 when the first call is answered and everything after it says
// RFC_CLOSED; the error record then says why.
int ThreeCalls(RFC_CONN_HANDLE c, bool apart)
{
    int rc[3];
    for (int i = 0; i < 3; i++) {
        int32_t number = i + 1;
        RFC_PARAMETER p[2] = {{"NUMBER", 6, RFCTYPE_INT, 4, &number}, {}};
        char *exception = nullptr;
        if (!apart) {
            rc[i] = RfcCallReceive(c, "Z_NEXT", p, nullptr, nullptr, &exception);
        } else {
            rc[i] = RfcCall(c, "Z_NEXT", p, nullptr);
            if (rc[i] == RFC_OK)
                rc[i] = RfcReceive(c, nullptr, nullptr, &exception);
        }
    }
    int valid = RfcIsValidHandle(c, nullptr);
    RFC_LAST_ERROR_EX e;
    RfcLastErrorEx(&e);
    if (rc[0] == RFC_OK && rc[1] == RFC_CLOSED && rc[2] == RFC_CLOSED && valid == RFC_CLOSED &&
        strstr(e.message, "connection closed") != nullptr)
        return 0;
    fprintf(stderr, "calls: %d %d %d, handle: %d, error: %s\n", rc[0], rc[1], rc[2], valid, e.message);
    return 1;
}

} // namespace

// Our own client offers protocol flag 0x0200, so our registered server ends
// the conversation after each answer: on this road a connection carries one
// call. The client's next call on it, and every later one, learns that the
// partner ended the connection (RFC_CLOSED); the handle stays until it is
// closed. The registration takes the next connection's call.
TEST_F(RfcServer, OurClientCallsOurRegisteredServerOnceAConnection)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(RfcInstallFunction("Z_NEXT", NextCall, nullptr), RFC_OK);
    for (bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "RfcCall and RfcReceive" : "RfcCallReceive");
        next_number = 0;
        pid_t client = LibraryClient(gw, [apart](RFC_CONN_HANDLE c) { return ThreeCalls(c, apart); });
        int status = -1;
        for (int i = 0; i < 3000 && status < 0; i++) {
            int rc = RfcListen(h);
            if (rc == RFC_OK) {
                EXPECT_EQ(RfcDispatch(h), RFC_OK) << ab_rfcmsgget();
            } else {
                EXPECT_EQ(rc, RFC_RETRY);
                usleep(10000);
            }
            int st = 0;
            if (waitpid(client, &st, WNOHANG) == client)
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(next_number, 1) << "the one call was served";
    }
    RfcUninstallFunction("Z_NEXT");
    EXPECT_EQ(RfcListen(h), RFC_RETRY);
    EXPECT_EQ(gw.linesWith("1 unregtp").size() + gw.linesWith("1 closed").size(), 0u) << "still listed";
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
}

namespace {

// Z_NEXT with `number` on the client connection, with RfcCallReceive or
// with RfcCall and RfcReceive; the exception text, when the receive gave
// one, in *exception.
int CallNext(RFC_CONN_HANDLE c, bool apart, int32_t number, std::string *exception = nullptr)
{
    RFC_PARAMETER p[2] = {{"NUMBER", 6, RFCTYPE_INT, 4, &number}, {}};
    char *text = nullptr;
    int rc;
    if (!apart) {
        rc = RfcCallReceive(c, "Z_NEXT", p, nullptr, nullptr, &text);
    } else {
        rc = RfcCall(c, "Z_NEXT", p, nullptr);
        if (rc == RFC_OK)
            rc = RfcReceive(c, nullptr, nullptr, &text);
    }
    if (exception != nullptr)
        *exception = text != nullptr ? text : "";
    return rc;
}

// The client of an exclusive caller: 'Y', two calls, then silence until
// the server says (on `go`) that it ended the conversation, then two more
// calls, which must both learn that the partner ended the connection. 0
// when they do.
int ExclusiveCalls(RFC_CONN_HANDLE c, bool apart, int go)
{
    RFC_PARAMETER y[2] = {{"EXCLUSIV", 8, RFCTYPE_CHAR, 1, (void *)"Y"}, {}};
    char *exception = nullptr;
    int rc[5];
    rc[0] = RfcCallReceive(c, "RFC_SET_REG_SERVER_PROPERTY", y, nullptr, nullptr, &exception);
    rc[1] = CallNext(c, apart, 1);
    rc[2] = CallNext(c, apart, 2);
    char byte = 0;
    if (read(go, &byte, 1) != 1)
        return 2;
    std::string text[2];
    rc[3] = CallNext(c, apart, 3, &text[0]);
    rc[4] = CallNext(c, apart, 4, &text[1]);
    int valid = RfcIsValidHandle(c, nullptr);
    RFC_LAST_ERROR_EX e;
    RfcLastErrorEx(&e);
    if (rc[0] == RFC_OK && rc[1] == RFC_OK && rc[2] == RFC_OK && rc[3] == RFC_CLOSED && rc[4] == RFC_CLOSED &&
        text[0] == "COMMUNICATION_FAILURE" && valid == RFC_CLOSED &&
        strstr(e.message, "connection closed") != nullptr)
        return 0;
    fprintf(stderr, "calls: %d %d %d %d %d (%s), handle: %d, error: %s\n", rc[0], rc[1], rc[2], rc[3], rc[4],
            text[0].c_str(), valid, e.message);
    return 1;
}

} // namespace

// Our own client that makes the registration its own ('Y' of
// RFC_SET_REG_SERVER_PROPERTY) keeps its conversation across its calls.
// When it then stays silent past the server's receive time-out, the server
// ends that conversation; the client's next call, and every later one,
// learns that the partner ended the connection (RFC_CLOSED, with
// "COMMUNICATION_FAILURE" where a receive tells it), as it does without
// 'Y'. The registration takes the next connection's calls.
TEST_F(RfcServer, OurExclusiveClientLearnsThatTheServerEndedItsSilentConversation)
{
    RfcAllowRegServerProperty(1);
    ab_rfccpix_set_timeout(1);
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(RfcInstallFunction("Z_NEXT", NextCall, nullptr), RFC_OK);
    size_t ended = 0;
    for (bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "RfcCall and RfcReceive" : "RfcCallReceive");
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t client = LibraryClient(gw, [apart, &go](RFC_CONN_HANDLE c) {
            close(go[1]);
            return ExclusiveCalls(c, apart, go[0]);
        });
        close(go[0]);
        int status = -1, served = 0;
        bool told = false;
        for (int i = 0; i < 3000 && status < 0; i++) {
            next_number = 0;
            int rc = RfcListen(h);
            if (rc == RFC_OK) {
                EXPECT_EQ(RfcDispatch(h), RFC_OK) << ab_rfcmsgget();
                served += next_number != 0;
            } else {
                EXPECT_EQ(rc, RFC_RETRY);
                usleep(10000);
            }
            // The server ended the silent client's conversation: the
            // client may call again.
            if (!told && gw.linesWith("1 dealloc rc=18").size() > ended) {
                told = true;
                EXPECT_EQ(write(go[1], "g", 1), 1);
            }
            int st = 0;
            if (waitpid(client, &st, WNOHANG) == client)
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        close(go[1]);
        EXPECT_TRUE(told);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(served, 2) << "the two calls before the silence were served";
        ended = gw.linesWith("1 dealloc rc=18").size();
    }
    RfcUninstallFunction("Z_NEXT");
    EXPECT_EQ(RfcListen(h), RFC_RETRY);
    EXPECT_EQ(gw.linesWith("1 unregtp").size() + gw.linesWith("1 closed").size(), 0u) << "still listed";
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
}

// Each caller of a registration comes on a conversation of its own and
// starts from the registration's own state: what an earlier caller's logon
// items said (user, client, language) is not the next one's, nor the byte
// order and code page its header announced, the destination it named, the
// code page it recommended or its switching table deltas off. A caller
// without logon items is nobody in particular; one without identification
// items (whose logon the attributes do not show, its kind unknown) has its
// integers taken as they come and sees the registration's own destination.
// A code page the application sets, between calls or while one is served,
// stays its own.
TEST_F(RfcServer, EveryCallerStartsFromTheRegistrationsOwnState)
{
    const char *const alice = "be,user=ALICE,client=100,lang=D";
    const char *const nobody = "            ";
    const struct {
        const char *caller;  // options of the SAP system's call
        const char *user, *client, *language;
        const char *destination;      // shown while the caller is served
        const char *codepage;         // the own code page while it is served
        const char *appcp = nullptr;  // the application's code page, set before the call
        size_t confirms = 0;          // delta objects of its call that the answer confirms
        const char *setcp = nullptr;  // the application's code page, set while it is served
    } callers[] = {
        {alice, "ALICE", "100", "D", "FAKESAP", "1100"},
        {"nologon", "", "", " ", "FAKESAP", "1100"},
        {alice, "ALICE", "100", "D", "FAKESAP", "1100"},
        {"noident", nobody, "   ", " ", "TARVEX", "1100"},
        {alice, "ALICE", "100", "D", "FAKESAP", "1100"},
        {"noident,nologon", nobody, "   ", " ", "TARVEX", "1100"},
        {"reccp=1160", "TARVEXRFC", "000", "E", "FAKESAP", "1160"},
        {"noident", nobody, "   ", " ", "TARVEX", "1100"},
        {"reccp=1100", "TARVEXRFC", "000", "E", "FAKESAP", "1100", "1160"},
        {"", "TARVEXRFC", "000", "E", "FAKESAP", "1160"},
        {"table=T:10", "TARVEXRFC", "000", "E", "FAKESAP", "1160", nullptr, 1},
        {"nodelta,table=T:10", "TARVEXRFC", "000", "E", "FAKESAP", "1160", nullptr, 0},
        {"table=T:10", "TARVEXRFC", "000", "E", "FAKESAP", "1160", nullptr, 1},
        {"reccp=1100", "TARVEXRFC", "000", "E", "FAKESAP", "1100", nullptr, 0, "1401"},
        {"noident", nobody, "   ", " ", "TARVEX", "1401"},
    };
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    size_t n = 0, confirmed = 0;
    for (const auto &c : callers) {
        SCOPED_TRACE(c.caller);
        if (c.appcp != nullptr) {
            ASSERT_EQ(RfcSetCodePage(h, c.appcp), RFC_OK);
        }
        gw.command(std::string("call TARVEX sap,function=Z_WHO,iarg=NUMBER:1,") + c.caller);
        ASSERT_EQ(Listen(h), RFC_OK);
        char name[31] = "";
        ASSERT_EQ(RfcGetNameEx(h, name), RFC_OK);
        EXPECT_STREQ(name, "Z_WHO");
        RFC_CONN_ATTRIBUTES a;
        ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
        EXPECT_STREQ(a.user, c.user);
        EXPECT_STREQ(a.client, c.client);
        EXPECT_STREQ(a.language, c.language);
        EXPECT_STREQ(a.destination, c.destination);
        EXPECT_STREQ(a.own_codepage, c.codepage);
        int32_t number = 0;
        RFC_PARAMETER p[2] = {{"NUMBER", 6, RFCTYPE_INT, 4, &number}, {}};
        RFC_TABLE t[2] = {{"T", 1, RFCTYPE_CHAR, 10, nullptr, RFC_ITMODE_BYREFERENCE, 0}, {}};
        ASSERT_EQ(RfcGetData(h, p, t), RFC_OK);
        EXPECT_EQ(number, 1);
        if (c.setcp != nullptr) {
            ASSERT_EQ(RfcSetCodePage(h, c.setcp), RFC_OK);
        }
        EXPECT_EQ(RfcSendData(h, nullptr, nullptr), RFC_OK);
        if (t[0].ithandle != nullptr)
            ItDelete(t[0].ithandle);
        ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", ++n));
        EXPECT_EQ(SapLines(gw, "sap confirm ").size(), confirmed + c.confirms);
        confirmed = SapLines(gw, "sap confirm ").size();
    }
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
}

// RFC_SET_REG_SERVER_PROPERTY lets a caller end the registration ('E').
// Unless the application allowed the module, the call is answered with the
// exception NOT_ALLOWED and a message, and the registration stays listed
// and takes the next call.
TEST_F(RfcServer, RegServerPropertyRefusedUnlessAllowed)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    gw.command("call TARVEX sap,function=RFC_SET_REG_SERVER_PROPERTY,arg=EXCLUSIV:E");
    ASSERT_EQ(Listen(h), RFC_OK);
    char name[31] = "";
    EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
    ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer"));
    EXPECT_EQ(SapLines(gw, "sap exception NOT_ALLOWED").size(), 1u);
    EXPECT_EQ(SapLines(gw, "sap message SR E 000 RFC_partner_does_not_allow_to_set_properties_of_its_registration").size(),
              1u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(RfcListen(h), RFC_RETRY);
    EXPECT_EQ(gw.linesWith("1 unregtp").size() + gw.linesWith("1 closed").size(), 0u);

    gw.command("call TARVEX sap,seed=2");
    ASSERT_EQ(Listen(h), RFC_OK);
    ASSERT_EQ(RfcGetNameEx(h, name), RFC_OK);
    ASSERT_NO_FATAL_FAILURE(ServeSx(h, "seed=2"));
    ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", 2));
    EXPECT_EQ(SapLines(gw, "retrn_code=711").size(), 2u);

    // Allowed, the call reaches the module itself.
    RfcAllowRegServerProperty(1);
    gw.command("call TARVEX sap,function=RFC_SET_REG_SERVER_PROPERTY,arg=EXCLUSIV:N");
    ASSERT_EQ(Listen(h), RFC_OK);
    RfcGetNameEx(h, name);
    ASSERT_TRUE(WaitSap(gw, "sap end", 3));
    EXPECT_EQ(SapLines(gw, "sap exception NOT_ALLOWED").size(), 1u);
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
}

// The receive time-out comes from the environment, else from saprfc.ini in
// front of its first entry, else it is 600 seconds; a value that is no
// whole number of seconds from 1 to 86400 is ignored with a line in the
// RFC trace. The drivers get what was chosen.
TEST_F(RfcServer, ReceiveTimeoutSetting)
{
    const struct {
        const char *env;
        const char *ini;
        int seconds;
        const char *ignored;  // the trace line's value and place
    } cases[] = {
        {nullptr, "", 600, nullptr},
        {nullptr, "RFC_RECEIVE_TIMEOUT=30\nDEST=X\nTYPE=R\n", 30, nullptr},
        {nullptr, "* a comment\nrfc_receive_timeout=31   \nDEST=X\n", 31, nullptr},
        {nullptr, "DEST=X\nRFC_RECEIVE_TIMEOUT=30\n", 600, nullptr},
        {"45", "RFC_RECEIVE_TIMEOUT=30\n", 45, nullptr},
        {"86400", "", 86400, nullptr},
        {"0", "RFC_RECEIVE_TIMEOUT=30\n", 30, "RFC_RECEIVE_TIMEOUT=0 in the environment ignored"},
        {"-5", "", 600, "RFC_RECEIVE_TIMEOUT=-5 in the environment ignored"},
        {"10s", "", 600, "RFC_RECEIVE_TIMEOUT=10s in the environment ignored"},
        {"86401", "", 600, "RFC_RECEIVE_TIMEOUT=86401 in the environment ignored"},
        {"", "", 600, "RFC_RECEIVE_TIMEOUT= in the environment ignored"},
        {nullptr, "RFC_RECEIVE_TIMEOUT=99999999999999999999\n", 600, "RFC_RECEIVE_TIMEOUT=99999999999999999999 in '"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.env != nullptr ? c.env : "-") + " / " + c.ini);
        ab_RfcTraceFile(nullptr);
        unlink(RfcTracePath().c_str());
        abrfc_putenv("RFC_RECEIVE_TIMEOUT", c.env);
        Ini(c.ini);
        EXPECT_EQ(rfcTimeoutInit(), c.seconds);
        EXPECT_EQ(ab_rfccpix_timeout(), c.seconds);
        std::string t = RfcTrace();
        if (c.ignored != nullptr)
            EXPECT_NE(t.find(c.ignored), std::string::npos) << t;
        else
            EXPECT_EQ(t.find("ignored"), std::string::npos) << t;
    }
}

// A silent partner after a registered accept: the call has come, and its
// data never do. With no other bound on the wait (CPI-C's own default is to
// wait for ever), the library's receive time-out fails the listen with an
// error record. It runs in a child that a watchdog would end, so a wait
// without bound fails the test instead of hanging it.
TEST_F(RfcServer, SilentPartnerAfterAnAccept)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    abrfc_putenv("RFC_RECEIVE_TIMEOUT", "1");
    ASSERT_EQ(rfcTimeoutInit(), 1);
    CM_RETURN_CODE crc;
    ASSERT_EQ(SAP_CMTIMEOUT(SAP_CMBLOCK, &crc), CM_OK);
    gw.command("call TARVEX x");
    int status = InChild(
        [&] {
            int rc = Listen(h);
            RFC_LAST_ERROR_EX e;
            RfcLastErrorEx(&e);
            bool ok = rc == RFC_FAILURE && e.group == RFC_ERROR_COMMUNICATION && strstr(e.message, "timeout") != nullptr;
            if (!ok)
                fprintf(stderr, "listen %d: %d %s: %s\n", rc, e.group, e.key, e.message);
            return ok ? 0 : 1;
        },
        60);
    EXPECT_EQ(status, 0);
}

// A silent partner after a call: the answer never comes, and RfcReceive
// fails within the receive time-out with the error record saying so.
TEST_F(RfcServer, SilentPartnerAfterACall)
{
    FakeGateway gw({"--partner", "sap,silent"});
    abrfc_putenv("RFC_RECEIVE_TIMEOUT", "1");
    ASSERT_EQ(rfcTimeoutInit(), 1);
    CM_RETURN_CODE crc;
    ASSERT_EQ(SAP_CMTIMEOUT(SAP_CMBLOCK, &crc), CM_OK);
    RFC_CONN_HANDLE h = OpenSap(gw);
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    int status = InChild(
        [&] {
            if (RfcCall(h, "SX_OBJECT_STATUS_RECEIVE", nullptr, nullptr) != RFC_OK)
                return 2;
            char *exc = nullptr;
            int rc = RfcReceive(h, nullptr, nullptr, &exc);
            RFC_LAST_ERROR_EX e;
            RfcLastErrorEx(&e);
            bool ok = rc == RFC_SYS_EXCEPTION && exc != nullptr && strcmp(exc, "SYSTEM_FAILURE") == 0 &&
                      e.group == RFC_ERROR_COMMUNICATION && strstr(e.message, "timeout") != nullptr;
            if (!ok)
                fprintf(stderr, "receive %d %s: %d %s: %s\n", rc, exc != nullptr ? exc : "-", e.group, e.key,
                        e.message);
            return ok ? 0 : 1;
        },
        60);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(WaitSap(gw, "sap silent"));
}

// The registration queries: the gateway's counters of a program id, and
// the cancel of its registrations, each with the error record cleared; a
// gateway that cannot be reached fills it. A service "sapgwNN" is asked
// for as port 33NN.
TEST_F(RfcServer, RegistrationQueries)
{
    FakeGateway gw({"--counts", "4,2,1,0"});
    RFC_LAST_ERROR_EX e;
    memset(&e, 'x', sizeof e);
    int c[4] = {-1, -1, -1, -1};
    EXPECT_EQ(RfcCheckRegisterServer("TARVEX", "127.0.0.1", gw.service().c_str(), &c[0], &c[1], &c[2], &c[3], &e), 0);
    EXPECT_EQ(c[0], 4);
    EXPECT_EQ(c[1], 2);
    EXPECT_EQ(c[2], 1);
    EXPECT_EQ(c[3], 0);
    EXPECT_EQ(e.group, 0);
    EXPECT_STREQ(e.key, "");
    int total = -1, cancelled = -1;
    EXPECT_EQ(RfcCancelRegisterServer("TARVEX", "127.0.0.1", gw.service().c_str(), &total, &cancelled, nullptr), 0);
    EXPECT_EQ(total, 4);
    EXPECT_EQ(cancelled, 2);
    EXPECT_EQ(gw.linesWith("1 connect").size() + gw.linesWith("2 connect").size(), 2u);
    EXPECT_EQ(gw.firstBad(), "");

    memset(&e, 'x', sizeof e);
    EXPECT_EQ(RfcCheckRegisterServer("TARVEX", "127.0.0.1", "sapgw99", &c[0], &c[1], &c[2], &c[3], &e), 1);
    EXPECT_EQ(e.group, RFC_ERROR_COMMUNICATION);
    EXPECT_STREQ(e.key, "RFC_ERROR_COMMUNICATION");
    EXPECT_NE(traced().find("3399"), std::string::npos);
    EXPECT_EQ(traced().find("sapgw99"), std::string::npos);
}
