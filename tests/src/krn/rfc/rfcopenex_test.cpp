// Client opens end to end: RfcOpenEx (with a saprfc.ini destination and
// without), RfcOpenExt and RfcConnect over the fake gateway to the scripted
// SAP system (tests/peers/fakesap.py), load balancing through the fake
// message server, the checks after the logon (logon check, partner release,
// password change and changer), a refused logon, the trace switch of the
// connect string, and a canary password that no trace or output shows at
// any level.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "abrfcerr.h"
#include "cpictrc.h"
#include "cpixtest.h"
#include "dptrace.h"
#include "fakenet.h"
#include "opencheck.h"
#include "lg.h"
#include "niuxi.h"
#include "rfcconn.h"
#include "rfclib.h"
#include "abrfcerr.h"
#include "rfctrace.h"
#include "src/krn/ms/mstest.h"

namespace {

using fakenet::fixedPort;
using fakenet::gatewayPort;
using fakenet::redirect;
using fakenet::serviceByName;
using fakenet::services;

std::string Sha16(const std::string &s)
{
    std::string cmd =
        "python3 -c 'import hashlib,sys;print(hashlib.sha256(sys.argv[1].encode()).hexdigest()[:16])' " + s;
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return "";
    char buf[64];
    while (fgets(buf, sizeof buf, f) != nullptr)
        out += buf;
    pclose(f);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

int changerCalls;
int changerResult;
const char *changerPassword;
int Changer(void *reserved, char *password, unsigned size)
{
    changerCalls++;
    EXPECT_EQ(reserved, nullptr);
    EXPECT_EQ(size, 9u);
    snprintf(password, size, "%s", changerPassword);
    return changerResult;
}

class RfcOpenExRoad : public CpixTest {
protected:
    void SetUp() override
    {
        RfcLibraryInit();
        CpixTest::SetUp();
        char d[] = "/tmp/rfcopenexXXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        abrfc_putenv("RFC_INI", (dir + "/saprfc.ini").c_str());
        abrfc_putenv("RFC_DEBUG", nullptr);
        services.clear();
        nip_sys.getservbyname = serviceByName;
        changerCalls = 0;
    }
    void TearDown() override
    {
        abrfc_putenv("RFC_INI", nullptr);
        abrfc_putenv("RFC_TRACE", nullptr);
        services.clear();
        NiPSysDefaults();
        NiSetParam(NIP_BUF_OPCOD, 1);
        LgReset();
        MsFreeResource();
        CpixTest::TearDown();
        (void)system(("rm -rf " + dir).c_str());
    }
    // Destinations of the fake gateway: SAPC an application server behind
    // it, SAPCT the same traced.
    void Destinations(const FakeGateway &gw)
    {
        std::string entry = "TYPE=A\nASHOST=127.0.0.1\nSYSNR=00\nGWHOST=127.0.0.1\nGWSERV=" + gw.service() + "\n";
        FILE *f = fopen((dir + "/saprfc.ini").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(("DEST=SAPC\n" + entry + "DEST=SAPCT\n" + entry + "RFC_TRACE=1\n").c_str(), f);
        fclose(f);
        // The service of system 00's gateway is its port 3300.
        fixedPort = 3300;
        gatewayPort = (unsigned short)gw.port;
        nip_sys.connect = redirect;
    }
    std::string dir;
};

} // namespace

// RfcOpenEx over the gateway: the logon the system sees, the checks it is
// asked for, and the connection that stands afterwards, for a saprfc.ini
// destination and for a connect string that names the server itself.
TEST_F(RfcOpenExRoad, LogsOnAndChecks)
{
    struct Case {
        const char *connect;
        const char *script;
        const char *logon;    // the logon line of the fake system
        bool ping;            // RFCPING was asked for at the open
        bool sysinfo;         // RFC_SYSTEM_INFO was asked for
        const char *client;   // the connection's client afterwards
        const char *kernel;   // the partner's kernel release afterwards
        size_t callbacks = 0; // RFC_PING callbacks of the partner served, all calls together
    } cases[] = {
        {"DEST=SAPC CLIENT=000 USER=TARVEX PASSWD=secret1 LANG=E TRACE=3", "sap",
         "logon user=TARVEX client=000 lang=E password=scrambled", true, false, "000", "46D "},
        {"DEST=SAPC CLIENT=1 USER=tarvex PASSWD=x LANG=DE LCHECK=0", "sap",
         "logon user=TARVEX client=001 lang=D password=scrambled", false, false, "001", ""},
        {"DEST=SAPC USER=U PASSWD=P", "sap", "logon user=U client=XXX lang=- password=scrambled", true, false,
         "   ", "46D "},
        {"DEST=SAPC CLIENT=12 USER=U PASSWD=P", "sap,norelease,kernel=701",
         "logon user=U client=012 lang=- password=scrambled", true, true, "012", "701 "},
        // The partner calls back before each answer, the checks' included.
        {"DEST=SAPC CLIENT=12 USER=U PASSWD=P", "sap,norelease,callbacks=2",
         "logon user=U client=012 lang=- password=scrambled", true, true, "012", "46D ", 6},
        {"CLIENT=800 USER=U PASSWD=P LANG=D ASHOST=127.0.0.1 SYSNR=00", "sap",
         "logon user=U client=800 lang=D password=scrambled", true, false, "800", "46D "},
        // A logon ticket stands for user and password.
        {"DEST=SAPC CLIENT=000 MYSAPSSO2=AjQxMDMBABhUQVJWRVg GETSSO2=1", "sap",
         "logon user=- client=000 lang=- password=none", true, false, "000", "46D "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.connect);
        FakeGateway gw({"--partner", c.script});
        Destinations(gw);
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx(c.connect, &e);
        ASSERT_NE(h, 0u) << e.key << ": " << e.message;
        RFC_CNTL *cn = ab_rfccntl(h);
        ASSERT_NE(cn, nullptr);
        EXPECT_EQ(std::string(cn->client, 3), c.client);
        EXPECT_EQ(cn->role, 'C');
        EXPECT_EQ(cn->owntype, 'E');
        EXPECT_EQ(cn->ptype, '3');
        EXPECT_EQ(cn->nesting, 0u);
        EXPECT_EQ(SapSaid(gw, "sap call RFCPING").size(), c.ping ? 1u : 0u);
        EXPECT_EQ(SapSaid(gw, "sap call RFC_SYSTEM_INFO").size(), c.sysinfo ? 1u : 0u);
        if (c.kernel[0] != 0) {
            EXPECT_EQ(std::string(cn->kernrel, 4), c.kernel);
        }
        // The connection stands: a call goes and its answer comes back.
        EXPECT_EQ(RfcCallReceive(h, "RFC_PING", nullptr, nullptr, nullptr, nullptr), RFC_OK) << ab_rfcmsgget();
        EXPECT_EQ(SapSaid(gw, "sap checks answered RFC_PING").size(), 1u);
        EXPECT_EQ(SapSaid(gw, c.logon).size(), 1u);
        size_t answered = 0;
        for (const std::string &l : SapSaid(gw, "sap callback "))
            answered += l.find(" answered") != std::string::npos;
        EXPECT_EQ(answered, c.callbacks);
        EXPECT_EQ(gw.firstBad(), "");
        if (strstr(c.connect, "MYSAPSSO2") != nullptr) {
            // the ticket went with the logon, and a request for a new one
            EXPECT_EQ(SapSaid(gw, "sap logon ticket " + Sha16("AjQxMDMBABhUQVJWRVg")).size(), 1u);
            EXPECT_EQ(SapSaid(gw, "sap logon ticket requested").size(), 1u);
            EXPECT_EQ(ab_rfccntl(h)->sso2, nullptr) << "the connection keeps no copy of the ticket it sent";
        }
        RfcClose(h);
    }
}

// The connect string's TRACE traces the connection, also when DEST names a
// saprfc.ini entry; without it the entry's RFC_TRACE decides.
TEST_F(RfcOpenExRoad, TraceOfTheConnectString)
{
    struct Case {
        const char *connect;
        bool traced;
    } cases[] = {
        {"DEST=SAPC USER=U PASSWD=P TRACE=3", true},
        {"DEST=SAPC USER=U PASSWD=P TRACE=0", false},
        {"DEST=SAPC USER=U PASSWD=P", false},
        {"DEST=SAPCT USER=U PASSWD=P", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.connect);
        FakeGateway gw({"--partner", "sap"});
        Destinations(gw);
        ab_RfcTraceFile(nullptr);
        unlink(RfcTracePath().c_str());
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx(c.connect, &e);
        ASSERT_NE(h, 0u) << e.message;
        EXPECT_EQ(ab_RfcIsTrace(h), c.traced ? 1 : 0);
        std::string t = RfcTrace();
        EXPECT_EQ(t.find("*> RfcOpen\n        options->destination  = SAPC") != std::string::npos, c.traced) << t;
        if (c.traced) {
            EXPECT_NE(t.find("options->password     = :-) secret (-:"), std::string::npos);
        }
        EXPECT_EQ(WaitSap(gw, "r3header d9c6c3f0f0f0f0f0f0f0f0e3"), c.traced) << "the partner is asked to trace";
        RfcClose(h);
    }
}

// A logon the system refuses: no handle, RFC_ERROR_LOGON_FAILURE with the
// system's text (a message-table entry as its T100 text), nothing left open.
TEST_F(RfcOpenExRoad, RefusedLogon)
{
    struct Case {
        const char *script;
        const char *message;
    } cases[] = {
        {"sap,refuse=Name_or_password_is_incorrect_(repeat_logon)", "Name or password is incorrect (repeat logon)"},
        {"sap,refuse=ERROR_00152", "See SAP table T100, message class 00, entry 152 for details"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        FakeGateway gw({"--partner", c.script});
        Destinations(gw);
        RFC_LAST_ERROR_EX e;
        EXPECT_EQ(RfcOpenEx("DEST=SAPC CLIENT=000 USER=TARVEX PASSWD=WRONG LANG=E", &e), 0u);
        EXPECT_EQ(e.group, RFC_ERROR_LOGON_FAILURE);
        EXPECT_STREQ(e.key, "RFC_ERROR_LOGON_FAILURE");
        EXPECT_STREQ(e.message, c.message);
        EXPECT_EQ(SapSaid(gw, "sap logon refused").size(), 1u);
        EXPECT_EQ(InUse(), 0) << "the refused connection was closed and freed";
        EXPECT_EQ(gw.firstBad(), "");
    }
}

// A gateway that is not there: the communication failure, and no handle
// left behind.
TEST_F(RfcOpenExRoad, UnreachableGateway)
{
    {
        FakeGateway gw;
        Destinations(gw);  // names a port where nothing listens once the peer is gone
    }
    RFC_LAST_ERROR_EX e;
    EXPECT_EQ(RfcOpenEx("DEST=SAPC USER=U PASSWD=P GRT_DATA=/H/router/P/guipass", &e), 0u);
    EXPECT_EQ(e.group, RFC_ERROR_COMMUNICATION);
    EXPECT_STREQ(e.key, "RFC_ERROR_COMMUNICATION");
    EXPECT_NE(strstr(e.message, "Connect to SAP gateway failed"), nullptr) << e.message;
    EXPECT_EQ(InUse(), 0);
    EXPECT_STREQ(ab_rfcthrglob()->guiroute, "");
}

namespace {
RFC_CONN_HANDLE exitHandle;
int exitResult;
int LogonExit(RFC_CONN_HANDLE handle)
{
    exitHandle = handle;
    return exitResult;
}
} // namespace

// The logon exit of RfcOpenExHooked runs with the new handle before the
// logon goes out, and may refuse it; a hook record lets the logon data be
// left out.
TEST_F(RfcOpenExRoad, LogonExit)
{
    for (int result : {0, 5}) {
        SCOPED_TRACE(result);
        FakeGateway gw({"--partner", "sap"});
        Destinations(gw);
        exitHandle = 0;
        exitResult = result;
        RFC_HOOKS hooks = {1, LogonExit, 0, nullptr};
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenExHooked("DEST=SAPC CLIENT=000 LANG=E LCHECK=0", &e, &hooks);
        EXPECT_NE(exitHandle, 0u);
        if (result != 0) {
            EXPECT_EQ(h, 0u);
            EXPECT_EQ(e.group, RFC_ERROR_LOGON_FAILURE);
            EXPECT_STREQ(e.message, "The logon was refused before it was sent (5)");
            EXPECT_EQ(InUse(), 0);
            continue;
        }
        ASSERT_EQ(h, exitHandle);
        EXPECT_EQ(ab_rfccntl(h)->logonexit, nullptr) << "the copy lives only for the logon";
        EXPECT_EQ(RfcCallReceive(h, "RFC_PING", nullptr, nullptr, nullptr, nullptr), RFC_OK);
        EXPECT_EQ(SapSaid(gw, "sap logon user=- client=000 lang=E password=none").size(), 1u);
        RfcClose(h);
    }
    RFC_LAST_ERROR_EX e;
    EXPECT_EQ(RfcOpenEx("DEST=SAPC CLIENT=000 LANG=E", &e), 0u);
    EXPECT_STREQ(e.message, "Missing USER=... in connect_param in RfcOpenEx");
}

// NEWPASS changes the password before the logon check; the values travel
// scrambled to a kernel of 46C or later, in the clear to an older one; a
// refused change fails the open.
TEST_F(RfcOpenExRoad, PasswordChange)
{
    struct Case {
        const char *script;
        const char *form;   // of the values the system saw, null: the change failed
    } cases[] = {
        {"sap", "scrambled"},
        {"sap,kernel=46B", "clear"},
        {"sap,callbacks=1", "scrambled"},
        {"sap,chpwfail=PASSWORD_NOT_ALLOWED", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        FakeGateway gw({"--partner", c.script});
        Destinations(gw);
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx("DEST=SAPC CLIENT=000 USER=tarvex PASSWD=OLDPW1 NEWPASS=NEWPW2 LANG=E", &e);
        std::string want = "sap changepass user=TARVEX old=" + Sha16("OLDPW1") + " new=" + Sha16("NEWPW2") +
                           " form=" + (c.form != nullptr ? c.form : "scrambled");
        EXPECT_EQ(SapSaid(gw, "sap changepass").size(), 1u);
        EXPECT_EQ(SapSaid(gw, want).size(), 1u) << (SapSaid(gw, "changepass").empty() ? "" : SapSaid(gw, "changepass")[0]);
        EXPECT_EQ(SapSaid(gw, "sap call RFC_PING").size(), 1u) << "the change begins with a ping";
        if (c.form == nullptr) {
            EXPECT_EQ(h, 0u);
            EXPECT_STREQ(e.key, "PASSWORD_NOT_ALLOWED");
            EXPECT_NE(RfcTrace().find("SUSR_USER_CHANGE_PASSWORD_RFC failed\nPASSWORD_NOT_ALLOWED\n"),
                      std::string::npos);
            EXPECT_EQ(InUse(), 0);
            continue;
        }
        ASSERT_NE(h, 0u) << e.message;
        EXPECT_EQ(ab_rfccntl(h)->pwstate, -1);
        EXPECT_EQ(ab_rfccntl(h)->optflags & RFC_OPT_SCRPARAM, 0) << "scrambling was for that call only";
        EXPECT_EQ(SapSaid(gw, "sap call RFCPING").size(), 1u);
        RfcClose(h);
    }
}

// An expired password is replaced through the application's changer.
TEST_F(RfcOpenExRoad, PasswordChanger)
{
    ASSERT_EQ(RfcRegisterPasswordChanger(Changer), 0);
    struct Case {
        const char *script;
        int result;
        const char *password;
        int calls;
        bool opened, changed;
        const char *traced;
    } cases[] = {
        {"sap,pwexpired", 0, "NEWPW3", 1, true, true, ""},
        {"sap", 0, "NEWPW3", 0, true, false, ""},
        {"sap,pwexpired", 0, "", 1, true, false, "\nON_RFC_PASSWORD_EXPIRED returns empty password\n"},
        {"sap,pwexpired", 4, "NEWPW3", 1, false, false, "\nON_RFC_PASSWORD_EXPIRED failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + std::to_string(c.result) + " " + c.password);
        FakeGateway gw({"--partner", c.script});
        Destinations(gw);
        changerCalls = 0;
        changerResult = c.result;
        changerPassword = c.password;
        ab_RfcTraceFile(nullptr);
        unlink(RfcTracePath().c_str());
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx("DEST=SAPC CLIENT=000 USER=U PASSWD=OLDPW1 LANG=E", &e);
        EXPECT_EQ(changerCalls, c.calls);
        EXPECT_EQ(h != 0, c.opened) << e.message;
        std::string want = "sap changepass user=U old=" + Sha16("OLDPW1") + " new=" + Sha16("NEWPW3");
        EXPECT_EQ(SapSaid(gw, want).size(), c.changed ? 1u : 0u);
        if (c.traced[0] != 0) {
            EXPECT_NE(RfcTrace().find(c.traced), std::string::npos);
        }
        if (!c.opened) {
            EXPECT_EQ(e.group, RFC_ERROR_LOGON_FAILURE);
            EXPECT_STREQ(e.message, "ON_RFC_PASSWORD_EXPIRED failed");
            EXPECT_EQ(InUse(), 0);
        } else {
            EXPECT_EQ(ab_rfccntl(h)->pwstate, c.changed ? -1 : c.calls != 0 ? 1 : 0);
            RfcClose(h);
        }
    }
}

// A load-balanced logon: the message server names the group's server, whose
// gateway (at its fixed port, redirected here to the fake gateway) takes the
// conversation.
TEST_F(RfcOpenExRoad, LoadBalanced)
{
    mstest::FakeMsg fake({"--client", "appsrv9,host9,sapdp97,1,127.0.0.1,3297", "--favorite",
                          "PUBLIC,127.0.0.1,3297"});
    FakeGateway gw({"--partner", "sap"});
    services["sapmsPRD"] = (unsigned short)fake.port;
    NiSetParam(NIP_BUF_OPCOD, 1);
    fixedPort = 3397;
    gatewayPort = (unsigned short)gw.port;
    nip_sys.connect = redirect;
    RFC_LAST_ERROR_EX e;
    RFC_CONN_HANDLE h = RfcOpenEx("R3NAME=PRD MSHOST=127.0.0.1 GROUP=PUBLIC CLIENT=000 USER=U PASSWD=P LANG=E", &e);
    ASSERT_NE(h, 0u) << e.key << ": " << e.message;
    EXPECT_TRUE(fake.waitFor("1 admin recs=1")) << "the favourites were asked for";
    EXPECT_NE(ab_rfccntl(h)->convflags & RFC_CONV_LB, 0);
    EXPECT_EQ(SapSaid(gw, "sap logon user=U client=000 lang=E password=scrambled").size(), 1u);
    EXPECT_EQ(SapSaid(gw, "sap call RFCPING").size(), 1u);
    RfcClose(h);

    // RfcConnect names the chosen server and its number.
    char server[101];
    memset(server, '#', sizeof server);
    int nr = -1;
    h = RfcConnect("PRD", "127.0.0.1", "", "000", "U", "P", "E", 0, server, &nr);
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    EXPECT_STREQ(server, "appsrv9");
    EXPECT_EQ(nr, 97);
    EXPECT_EQ(RfcCallReceive(h, "RFC_PING", nullptr, nullptr, nullptr, nullptr), RFC_OK);
    EXPECT_TRUE(WaitSap(gw, "sap checks answered RFC_PING"));
    RfcClose(h);
}

// RfcOpenExt takes a gateway host of one blank as none: the application
// server's own gateway is used.
TEST_F(RfcOpenExRoad, OpenExtBlankGatewayHost)
{
    FakeGateway gw({"--partner", "sap"});
    RFC_CONN_HANDLE h = RfcOpenExt("SAPX", RFC_MODE_R3ONLY, "127.0.0.1", 0, " ", gw.service().c_str(), "000", "U",
                                   "P", "E", 0);
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    EXPECT_EQ(RfcCallReceive(h, "RFC_PING", nullptr, nullptr, nullptr, nullptr), RFC_OK);
    EXPECT_EQ(SapSaid(gw, "sap logon user=U client=000 lang=E password=scrambled").size(), 1u);
    RfcClose(h);
}

// A canary password and its replacement at every trace level: neither the
// RFC trace, nor the CPI-C trace, nor the program's output, nor the error
// record shows them; the CPI-C dumps show no logon item at all.
TEST_F(RfcOpenExRoad, CanaryAtEveryLevel)
{
    const std::string canary = "CNRY7QZ8", fresh = "NWCN4RY9", user = "USRKX3V";
    std::string cpicDir = dir + "/cpic";
    mkdir(cpicDir.c_str(), 0700);
    setenv("CPIC_TRACE_DIR", cpicDir.c_str(), 1);
    setenv("RFC_TRACE_DUMP", "1", 1);
    TDumpRfcParametersReset();
    FILE *savedTf = tf;
    for (int rfcTrace = 0; rfcTrace <= 1; rfcTrace++)
        for (int cpicLevel = 0; cpicLevel <= 3; cpicLevel++) {
            SCOPED_TRACE("RFC_TRACE=" + std::to_string(rfcTrace) + " CPIC_TRACE=" + std::to_string(cpicLevel));
            FakeGateway gw({"--partner", "sap,kernel=46B"});
            Destinations(gw);
            abrfc_putenv("RFC_TRACE", rfcTrace != 0 ? "1" : nullptr);
            ab_RfcTraceFile(nullptr);
            unlink(RfcTracePath().c_str());
            std::string cpicName = "CPICTRC_canary" + std::to_string(rfcTrace) + std::to_string(cpicLevel);
            if (cpicLevel > 0) {
                ASSERT_EQ(SAP_CMTRACE(cpicLevel, cpicName.c_str()), 0);
            }
            // From level 2 on, a developer trace makes the RFC trace dump
            // every connection, traced or not.
            std::string devPath = dir + "/dev_w" + std::to_string(rfcTrace) + std::to_string(cpicLevel);
            FILE *dev = cpicLevel >= 2 ? CTrcInit(devPath.c_str(), 1, cpicLevel) : nullptr;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            RFC_LAST_ERROR_EX ok, bad;
            RFC_CONN_HANDLE h = RfcOpenEx(("DEST=SAPC CLIENT=000 USER=" + user + " PASSWD=" + canary +
                                           " NEWPASS=" + fresh + " LANG=E TRACE=3")
                                              .c_str(),
                                          &ok);
            if (h != 0)
                RfcCallReceive(h, "RFC_PING", nullptr, nullptr, nullptr, nullptr);
            // a failing open with the canary as well
            RfcOpenEx(("DEST=NOPE USER=" + user + " PASSWD=" + canary).c_str(), &bad);
            std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
            if (dev != nullptr)
                CTrcFileClose(dev);
            if (cpicLevel > 0) {
                fclose(tf);
                tf = savedTf;
                ct_level = 0;
            }
            EXPECT_NE(h, 0u) << ok.message;
            EXPECT_EQ(SapSaid(gw, "sap changepass user=" + user + " old=" + Sha16(canary) + " new=" + Sha16(fresh) +
                                  " form=clear")
                          .size(),
                      1u);
            std::string rfc = RfcTrace(), cpic = cpicLevel > 0 ? ReadFile(cpicDir + "/" + cpicName) : "";
            std::string devText = dev != nullptr ? ReadFile(devPath) : "";
            EXPECT_NE(rfc.find("*> RfcOpen"), std::string::npos) << "TRACE=3 traces the connection";
            if (cpicLevel >= 2) {
                EXPECT_NE(cpic.find("data to gateway"), std::string::npos) << "the CPI-C trace dumps data";
            }
            for (const std::string &secret : {canary, fresh}) {
                EXPECT_EQ(Leak("dev_rfc", rfc, secret), "");
                EXPECT_EQ(Leak("CPICTRC", cpic, secret), "");
                EXPECT_EQ(Leak("output", out, secret), "");
                EXPECT_EQ(Leak("developer trace", devText, secret), "");
                EXPECT_EQ(Leak("record", std::string(ok.message) + ok.key + bad.message + bad.key, secret), "");
            }
            EXPECT_EQ(Leak("CPICTRC", cpic, user), "") << "logon items are masked in the CPI-C dumps";
            if (h != 0)
                RfcClose(h);
        }
    abrfc_putenv("RFC_TRACE", nullptr);
    unsetenv("RFC_TRACE_DUMP");
    unsetenv("CPIC_TRACE_DIR");
    TDumpRfcParametersReset();
}
