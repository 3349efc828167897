// SAPGUI support on RFC connections: the SAPGUI connect string as a table;
// the version-3 set-up of client opens (ABAP_DEBUG, USE_SAPGUI, GRT_DATA,
// RFC_DEBUG, RFC_REMOTE_GUI) against the scripted SAP system behind the fake
// gateway (tests/peers/fakegw.py, fakesap.py), which decodes what it gets
// with its own item codec; RFC_START_GUI from that system on a registered
// server and on a client, refused unless the application allowed it and
// otherwise started with stand-in front ends (tests/peers/fakegui.py); the
// application's own start (RfcGuiPrepare, RfcGuiStart, RfcGuiReturn); no
// router password in any trace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "abrfc.h"
#include "abrfcerr.h"
#include "cpictrc.h"
#include "cpixtest.h"
#include "dptrace.h"
#include "fakenet.h"
#include "fakesap.h"
#include "opencheck.h"
#include "lg.h"
#include "niuxi.h"
#include "rfcapi.h"
#include "rfcgui.h"
#include "rfclib.h"
#include "rfctrace.h"
#include "src/krn/ms/mstest.h"

using fakesap::Has;

namespace {

// The stand-in front end as the library runs it: a link in the test's own
// directory, so that the texts the tests expect, and their lengths, do not
// hang on where the checkout lies.
std::string fakeGui;

std::string Slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// An application's own RFC_START_GUI for one connection: never run here.
int OwnStartGui(RFC_CONN_HANDLE)
{
    ADD_FAILURE() << "the application's own RFC_START_GUI ran";
    return RFC_FAILURE;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The arguments a stand-in front end in dump mode was started with.
std::vector<std::string> Argv(const std::string &dump)
{
    std::vector<std::string> got;
    std::string all = Slurp(dump);
    for (size_t p = 0, q; (q = all.find('\0', p)) != std::string::npos; p = q + 1)
        got.push_back(all.substr(p, q - p));
    return got;
}

// Hex of a text, for the parameter lines of the fake SAP system.
std::string Hex(const std::string &s)
{
    return rfcpy::hex(s);
}

using fakenet::fixedPort;
using fakenet::gatewayPort;
using fakenet::redirect;
using fakenet::serviceByName;
using fakenet::services;

class RfcGuiConn : public CpixTest {
protected:
    void SetUp() override
    {
        RfcLibraryInit();
        CpixTest::SetUp();
        char d[] = "/tmp/rfcguiconnXXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        fakeGui = dir + "/fakegui.py";
        ASSERT_EQ(symlink(TARVEX_SOURCE_DIR "/tests/peers/fakegui.py", fakeGui.c_str()), 0);
        abrfc_putenv("RFC_INI", (dir + "/saprfc.ini").c_str());
        for (const char *v : {"RFC_DEBUG", "RFC_REMOTE_GUI", "RFC_GUI_ROUTE"})
            abrfc_putenv(v, nullptr);
        abrfc_putenv("SAPGUI", fakeGui.c_str());
        RfcAllowStartGui(0);
        rfcgui_set_timeout(60000);
        ab_rfcthrglob()->guiroute[0] = 0;
    }
    void TearDown() override
    {
        for (const char *v : {"RFC_INI", "RFC_DEBUG", "RFC_REMOTE_GUI", "RFC_GUI_ROUTE", "SAPGUI", "RFC_TRACE"})
            abrfc_putenv(v, nullptr);
        RfcAllowStartGui(0);
        rfcgui_set_timeout(0);
        NiPSysDefaults();
        CpixTest::TearDown();
        (void)system(("rm -rf " + dir).c_str());
    }

    // saprfc.ini: SAPC an application server behind the fake gateway, SAPS
    // the registration of the program TARVEX at it.
    void Destinations(const FakeGateway &gw)
    {
        std::ofstream f(dir + "/saprfc.ini");
        f << "DEST=SAPC\nTYPE=A\nASHOST=127.0.0.1\nSYSNR=00\nGWHOST=127.0.0.1\nGWSERV=" << gw.service()
          << "\n\nDEST=SAPS\nTYPE=R\nPROGID=TARVEX\nGWHOST=127.0.0.1\nGWSERV=" << gw.service() << "\n";
        f.close();
        fixedPort = 3300;
        gatewayPort = (unsigned short)gw.port;
        nip_sys.connect = redirect;
    }
    RFC_CONN_HANDLE Registered(const FakeGateway &gw)
    {
        Destinations(gw);
        std::string d = "-D", s = "SAPS";
        char *argv[] = {d.data(), s.data(), nullptr};
        RFC_CONN_HANDLE h = RfcAccept(argv);
        if (h == 0 || gw.waitFor("1 registered ").find(" program=TARVEX") == std::string::npos)
            return 0;
        return h;
    }
    static bool WaitSap(const FakeGateway &gw, const std::string &what, size_t n = 1)
    {
        return CpixTest::WaitSap(gw, what, n, 1000);
    }
    // "sap <prefix> NAME <n> <hex>" for a text value.
    static std::string Param(const std::string &prefix, const std::string &name, const std::string &value)
    {
        return "sap " + prefix + " " + name + " " + std::to_string(value.size()) + " " + Hex(value);
    }
    std::string dir;
};

} // namespace

// ---- the SAPGUI connect string ----

// The connect string from the partner's command, the connection's start
// address, RFC_GUI_ROUTE and the thread's SAPGUI route, row by row; every
// refusal leaves an empty string and says why, with router passwords
// masked. The route buffer is wiped once it was used.
TEST(RfcGuiConnectString, Table)
{
    const std::string part29 = "/P/" + std::string(28, 'p');  // 31 characters: moves
    const std::string part30 = "/P/" + std::string(29, 'p');  // 32: refused
    const std::string c512 = "/H/x/S/3200 " + std::string(500, 'w');
    const std::string c513 = c512 + "w";
    const std::string h100(100, 'h');
    // Full length, its last word a lone '/': the refusal's text ends there.
    const std::string c512slash = "/H/x " + std::string(505, 'w') + " /";
    struct Row {
        const char *what;
        std::string command;
        int server;
        const char *route;     // RFC_GUI_ROUTE
        std::string host;
        std::string buffer;    // the thread's SAPGUI route
        int rc;
        std::string out;       // or the refusal
        bool wiped;            // the route buffer afterwards
    };
    const Row rows[] = {
        // Client: the connection's partner host, the service and the words.
        {"other host and service", "/H/otherhost/S/3200 -user=x -lang=E", 0, nullptr, "apphost", "", 0,
         "/H/apphost/S/3200 -user=x -lang=E", false},
        {"trailing blanks", "/H/x/S/sapdp00 y   ", 0, nullptr, "apphost", "", 0, "/H/apphost/S/sapdp00 y", false},
        {"the last /S", "/H/r/S/3299/H/x/S/3200 y", 0, nullptr, "apphost", "", 0, "/H/apphost/S/3200 y", false},
        {"a host that is a route", "/H/x/S/3200 y", 0, nullptr, "/H/router/S/3299/H/app", "", 0,
         "/H/router/S/3299/H/app/S/3200 y", false},
        {"no blank", "/H/x/S/3200", 0, nullptr, "apphost", "", 1,
         "SAPGUI command has no blank behind its address: '/H/x/S/3200'", false},
        {"no service", "/H/x y", 0, nullptr, "apphost", "", 1,
         "SAPGUI command has no service part (/S) in its address: '/H/x y'", false},
        {"a /S only behind the address", "/H/x y/S/3200", 0, nullptr, "apphost", "", 1,
         "SAPGUI command has no service part (/S) in its address: '/H/x y/S/3200'", false},
        // Server without RFC_GUI_ROUTE: the command as it came, nothing else.
        {"server", "/H/x/S/3200 y  ", 1, nullptr, "ignored", "", 0, "/H/x/S/3200 y", false},
        {"server, a route password stays", "/H/gw/P/pw/H/x/S/3200 y", 1, nullptr, "", "/P/new", 0,
         "/H/gw/P/pw/H/x/S/3200 y", false},
        {"server, no blank", "/H/x/S/3200", 1, "", "", "", 0, "/H/x/S/3200", false},
        // Server with RFC_GUI_ROUTE: the route, the address from its last /H.
        {"route ending /H/", "/H/r1/H/x/S/3200 y", 1, "/H/saprouter/S/3299/H/", "", "", 0,
         "/H/saprouter/S/3299/H/x/S/3200 y", false},
        {"route ending /H", "/H/x/S/3200 y", 1, "/H/saprouter/S/3299/H", "", "", 0,
         "/H/saprouter/S/3299/H/x/S/3200 y", false},
        {"route ending /", "/H/x/S/3200 y", 1, "/H/saprouter/S/3299/", "", "", 0, "/H/saprouter/S/3299/H/x/S/3200 y",
         false},
        {"route", "/H/x/S/3200 y", 1, "/H/saprouter/S/3299", "", "", 0, "/H/saprouter/S/3299/H/x/S/3200 y", false},
        {"route, no /H", "x/S/3200 y", 1, "/H/saprouter/S/3299", "", "", 1,
         "SAPGUI command has no host part (/H) in its address: 'x/S/3200 y'", false},
        {"route, no blank", "/H/x/S/3200", 1, "/H/saprouter", "", "", 1,
         "SAPGUI command has no blank behind its address: '/H/x/S/3200'", false},
        // The thread's SAPGUI route: a route replaces the address...
        {"route buffer /H/", "/H/x/S/3200 y z", 0, nullptr, "apphost", "/H/grt/S/3299/H/app/S/3201", 0,
         "/H/grt/S/3299/H/app/S/3201 y z", true},
        {"route buffer /H/, server", "/H/x/S/3200 y", 1, "/H/sr", "", "/H/grt/H/app/S/3201", 0, "/H/grt/H/app/S/3201 y",
         true},
        // ...a password part the first "/P/" part...
        {"route buffer /P/", "/H/x/S/3200 y", 0, nullptr, "/H/router/P/old/H/app", "/P/new", 0,
         "/H/router/P/new/H/app/S/3200 y", true},
        {"route buffer /P/, server", "/H/x/S/3200 y", 1, "/H/sr/P/old/H/", "", "/P/new", 0,
         "/H/sr/P/new/H/x/S/3200 y", true},
        // ...and without one nothing.
        {"route buffer /P/, no part", "/H/x/S/3200 y", 0, nullptr, "apphost", "/P/new", 0, "/H/apphost/S/3200 y", true},
        // Without the buffer the first "/P/" part moves to the route's end.
        {"moved", "/H/x/S/3200 y", 0, nullptr, "/H/gw/P/pw/H/app", "", 0, "/H/gw/H/app/S/3200/P/pw y", false},
        {"moved, 31 characters", "/H/x/S/3200 y", 0, nullptr, "/H/gw" + part29 + "/H/app", "", 0,
         "/H/gw/H/app/S/3200" + part29 + " y", false},
        {"moved, 32 characters", "/H/x/S/3200 y", 0, nullptr, "/H/gw" + part30 + "/H/app", "", 1,
         "Router password part of the SAPGUI connect string longer than 31 characters", false},
        // Bounds.
        {"512", c512, 1, nullptr, "", "", 0, c512, false},
        {"513", c513, 1, nullptr, "", "", 1, "SAPGUI command longer than 512 characters", false},
        {"longer than 512 when built", c512, 0, nullptr, h100, "", 1, "SAPGUI connect string longer than 512 characters",
         false},
        {"longer than 512 with the route buffer", "/H/x/S/3200 " + std::string(480, 'w'), 0, nullptr, "h",
         "/H/" + std::string(97, 'g'), 1, "SAPGUI connect string longer than 512 characters", true},
        {"refused at full length, ending in a lone /", c512slash, 0, nullptr, "apphost", "", 1,
         "SAPGUI command has no service part (/S) in its address: '" + c512slash.substr(0, 200) + "'", false},
        // A refusal shows no router password.
        {"masked", "/H/gw/P/Canary9/H/x y", 0, nullptr, "apphost", "", 1,
         "SAPGUI command has no service part (/S) in its address: '/H/gw/P/*/H/x y'", false},
        // The address is a host field, either case; behind it a word that
        // is no route loses its upper-case parts only, a file path stays.
        {"masked, an address without /H", "x/S/3200/P/Canary9 y", 1, "/H/saprouter/S/3299", "", "", 1,
         "SAPGUI command has no host part (/H) in its address: 'x/S/3200/P/* y'", false},
        {"masked, lower case in the address", "x/S/3200/p/Canary9 y", 1, "/H/saprouter/S/3299", "", "", 1,
         "SAPGUI command has no host part (/H) in its address: 'x/S/3200/p/* y'", false},
        {"masked behind the address, a path stays", "/H/x -o=/P/Canary9 /tmp/p/w/file", 0, nullptr, "apphost", "", 1,
         "SAPGUI command has no service part (/S) in its address: '/H/x -o=/P/* /tmp/p/w/file'", false},
        {"masked, no blank", "apphost/S/3200/p/Canary9", 0, nullptr, "apphost", "", 1,
         "SAPGUI command has no blank behind its address: 'apphost/S/3200/p/*'", false},
        // A word behind the address is an argument of the front end: a tab,
        // carriage return or line feed in it stays in its password.
        {"masked behind the address, blanks inside", "/H/x -o=/P/Canary9\tCanary9 -p=/W/\r\nCanary9 y", 0, nullptr,
         "apphost", "", 1, "SAPGUI command has no service part (/S) in its address: '/H/x -o=/P/* -p=/W/* y'",
         false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ab_rfcmsgclear();
        std::vector<char> out(RFC_GUI_CONNECT_MAX + 1, '#');
        char buffer[RFC_GUIROUTE_SIZE + 1] = {};
        snprintf(buffer, sizeof buffer, "%s", r.buffer.c_str());
        RFC_GUI_ORIGIN origin = {r.server, r.route, r.host.c_str()};
        EXPECT_EQ(rfcgui_connect_string(r.command.c_str(), &origin, buffer, out.data()), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(std::string(out.data()), r.out);
        } else {
            EXPECT_STREQ(out.data(), "");
            EXPECT_EQ(std::string(ab_rfcmsgget()), r.out);
        }
        if (r.wiped)
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
        else
            EXPECT_EQ(std::string(buffer), r.buffer);
    }
}

// ---- the version-3 set-up of client opens ----

// The connect string's keys and the environment against what the SAP
// system is told after the logon: nothing without debugging and SAPGUI
// use; DEBUG and GUI otherwise, with the remote SAPGUI of RFC_REMOTE_GUI;
// the SAPGUI property and the attached SAPGUI that follow. SAPGUI use turns
// the logon check off.
TEST_F(RfcGuiConn, VersionThreeSetUpOfOpens)
{
    const std::string intOne = "01000000", intTwo = "02000000", intZero = "00000000";
    struct Case {
        const char *connect;
        const char *debugEnv;   // RFC_DEBUG
        const char *remote;     // RFC_REMOTE_GUI
        bool setUp;             // SYSTEM_RFC_VERSION_3_INIT was called
        std::string debug, gui; // its DEBUG and GUI
        int property;
        bool ping;              // the logon check ran
    } cases[] = {
        {"DEST=SAPC USER=U PASSWD=P", nullptr, nullptr, false, "", "", 0, true},
        {"DEST=SAPC USER=U PASSWD=P", nullptr, "PROGID=P GWHOST=h GWSERV=s", false, "", "", 0, true},
        {"DEST=SAPC USER=U PASSWD=P USE_SAPGUI=1", nullptr, nullptr, true, intZero, intOne, 1, true},
        {"DEST=SAPC USER=U PASSWD=P USE_SAPGUI=2", nullptr, nullptr, true, intZero, intTwo, 2, true},
        {"DEST=SAPC USER=U PASSWD=P", "1", "", true, intOne, intZero, 1, true},
        {"CLIENT=000 USER=U PASSWD=P ASHOST=127.0.0.1 SYSNR=00 ABAP_DEBUG=1", nullptr, nullptr, true, intOne,
         intOne, 1, false},
        {"CLIENT=000 USER=U PASSWD=P ASHOST=127.0.0.1 SYSNR=00 USE_SAPGUI=2", nullptr, nullptr, true, intZero, intTwo,
         2, false},
        {"CLIENT=000 USER=U PASSWD=P ASHOST=127.0.0.1 SYSNR=00 ABAP_DEBUG=0 USE_SAPGUI=0", nullptr, nullptr, false,
         "", "", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.connect) + " RFC_DEBUG=" + (c.debugEnv ? c.debugEnv : "-"));
        FakeGateway gw({"--partner", "sap"});
        Destinations(gw);
        abrfc_putenv("RFC_DEBUG", c.debugEnv);
        abrfc_putenv("RFC_REMOTE_GUI", c.remote);
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx(c.connect, &e);
        ASSERT_NE(h, 0u) << e.message;
        EXPECT_EQ(SapSaid(gw, "sap call SYSTEM_RFC_VERSION_3_INIT").size(), c.setUp ? 1u : 0u);
        if (c.setUp) {
            EXPECT_EQ(SapSaid(gw, "sap param DEBUG 4 " + c.debug).size(), 1u);
            EXPECT_EQ(SapSaid(gw, "sap param GUI 4 " + c.gui).size(), 1u);
            EXPECT_EQ(SapSaid(gw, "sap param PROGID").size(), 0u) << "no remote SAPGUI";
            EXPECT_EQ(SapSaid(gw, "sap param SNC").size(), 0u) << "no SNC";
        }
        EXPECT_EQ(RfcGuiCheck(h), c.setUp ? 1 : 0);
        EXPECT_EQ(ab_guiget_property(h), c.property);
        EXPECT_EQ(SapSaid(gw, "sap call RFCPING").size(), c.ping ? 1u : 0u);
        EXPECT_EQ(gw.firstBad(), "");
        RfcClose(h);
        EXPECT_EQ(ab_guiget_property(h), 0) << "an unknown handle";
        EXPECT_EQ(RfcGuiCheck(h), 0);
    }
}

// A remote SAPGUI registered at a gateway: its program id, gateway host and
// service, blank-padded, with the set-up; quotes around a value go.
TEST_F(RfcGuiConn, RemoteSapgui)
{
    FakeGateway gw({"--partner", "sap"});
    Destinations(gw);
    abrfc_putenv("RFC_REMOTE_GUI", "gwserv=sapgw07 other=ignored PROGID=\"GUI PROG\";GWHOST:gwhost.example");
    RFC_LAST_ERROR_EX e;
    RFC_CONN_HANDLE h = RfcOpenEx("DEST=SAPC USER=U PASSWD=P USE_SAPGUI=1", &e);
    ASSERT_NE(h, 0u) << e.message;
    auto padded = [](const std::string &s, size_t n) { return s + std::string(n - s.size(), ' '); };
    EXPECT_EQ(SapSaid(gw, Param("param", "PROGID", padded("GUI PROG", 64))).size(), 1u);
    EXPECT_EQ(SapSaid(gw, Param("param", "GWHOST", padded("gwhost.example", 100))).size(), 1u);
    EXPECT_EQ(SapSaid(gw, Param("param", "GWSERV", padded("sapgw07", 32))).size(), 1u);
    EXPECT_EQ(SapSaid(gw, "sap param other").size() + SapSaid(gw, "sap param OTHER").size(), 0u);
    EXPECT_EQ(RfcGuiCheck(h), 1);
    RfcClose(h);
}

// A remote description that cannot be read, and a partner that refuses the
// set-up, fail the open: no handle stays, the reason is in the record, and
// for a description nothing reached the partner.
TEST_F(RfcGuiConn, SetUpFailuresFailTheOpen)
{
    struct Case {
        std::string remote;
        const char *script;
        const char *message;
        bool sent;
    } cases[] = {
        {"PROGID=P GWHOST=h", "sap", "Missing GWSERV:... for start remote SAPGUI", false},
        {"GWHOST=h GWSERV=s", "sap", "Missing PROGID:... for start remote SAPGUI", false},
        {"PROGID=P GWSERV=s", "sap", "Missing GWHOST:... for start remote SAPGUI", false},
        {"GWHOST=h GWSERV=s PROGID=", "sap", "Value for ID 'PROGID' for start remote SAPGUI not found", false},
        {"PROGID=\"P GWHOST=h GWSERV=s", "sap", "Missing second \" in value for ID 'PROGID='", false},
        {"PROGIDPROGIDPROGIDPROGID=P", "sap",
         "Max. length for ID/Value exceeded ('PROGIDPROGIDPROGIDPRO...') for start remote SAPGUI", false},
        // Longer values are refused, never cut into another name.
        {"PROGID=" + std::string(65, 'p') + " GWHOST=h GWSERV=s", "sap",
         "Value of PROGID longer than 64 characters for start remote SAPGUI", false},
        {"PROGID=p GWHOST=" + std::string(101, 'h') + " GWSERV=s", "sap",
         "Value of GWHOST longer than 100 characters for start remote SAPGUI", false},
        {"PROGID=p GWHOST=h GWSERV=" + std::string(33, 's'), "sap",
         "Value of GWSERV longer than 32 characters for start remote SAPGUI", false},
        {"", "sap,v3fail=No_SAPGUI_for_you", "No SAPGUI for you", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remote + " / " + c.script);
        FakeGateway gw({"--partner", c.script});
        Destinations(gw);
        abrfc_putenv("RFC_REMOTE_GUI", c.remote.c_str());
        RFC_LAST_ERROR_EX e;
        EXPECT_EQ(RfcOpenEx("DEST=SAPC USER=U PASSWD=P USE_SAPGUI=1 GRT_DATA=/H/grt/S/3299/H/app", &e), 0u);
        EXPECT_STREQ(e.message, c.message);
        EXPECT_EQ(InUse(), 0);
        EXPECT_EQ(SapSaid(gw, "sap call SYSTEM_RFC_VERSION_3_INIT").size(), c.sent ? 1u : 0u);
        EXPECT_STREQ(ab_rfcthrglob()->guiroute, "") << "a failed open leaves no SAPGUI route";
    }
}

// invisible_sapgui: the property 0 while SYSTEM_INVISIBLE_GUI runs on the
// partner, 2 afterwards.
TEST_F(RfcGuiConn, InvisibleSapgui)
{
    FakeGateway gw({"--partner", "sap"});
    Destinations(gw);
    RFC_LAST_ERROR_EX e;
    RFC_CONN_HANDLE h = RfcOpenEx("DEST=SAPC USER=U PASSWD=P USE_SAPGUI=1", &e);
    ASSERT_NE(h, 0u) << e.message;
    EXPECT_EQ(ab_guiget_property(h), 1);
    EXPECT_EQ(invisible_sapgui(h), RFC_OK);
    EXPECT_EQ(SapSaid(gw, "sap gui set-up answered SYSTEM_INVISIBLE_GUI").size(), 1u);
    EXPECT_EQ(ab_guiget_property(h), 2);
    ab_guiset_property(h, 1, 0);
    EXPECT_EQ(ab_guiget_property(h), 1) << "debugging means a SAPGUI";
    ab_guiset_property(h, 0, 2);
    EXPECT_EQ(ab_guiget_property(h), 2);
    RfcClose(h);
}

// On an SNC-protected connection the set-up says so (SNC 1).
TEST_F(RfcGuiConn, SetUpOnAnSncConnection)
{
    FakeGateway gw({"--partner", "sap"});
    Destinations(gw);
    RFC_LAST_ERROR_EX e;
    RFC_CONN_HANDLE h = RfcOpenEx("DEST=SAPC USER=U PASSWD=P", &e);
    ASSERT_NE(h, 0u) << e.message;
    // The flag as an SNC open sets it; the stand-in gateway speaks no SNC.
    ab_rfccntl(h)->optflags |= RFC_OPT_SNC;
    EXPECT_EQ(remoteAttachGui(h, 0, 2, nullptr), RFC_OK);
    EXPECT_EQ(SapSaid(gw, "sap param SNC 4 01000000").size(), 1u);
    EXPECT_EQ(SapSaid(gw, "sap param GUI 4 02000000").size(), 1u);
    EXPECT_EQ(RfcGuiCheck(h), 1);
    EXPECT_EQ(ab_guiget_property(h), 0) << "the attach alone sets no property";
    RfcClose(h);
}

// ---- RFC_START_GUI ----

namespace {
// The fake gateway's command for a call of RFC_START_GUI on TARVEX.
std::string StartGuiCall(const std::string &command, const std::string &sysid = "T01", int sysnr = 3)
{
    return "call TARVEX sap,function=RFC_START_GUI,xarg=STGUICMD:" + Hex(command) + ",xarg=SYSID:" + Hex(sysid) +
           ",iarg=SYSNR:" + std::to_string(sysnr);
}
} // namespace

// On a registered server that did not enable it, the partner's
// RFC_START_GUI is answered with a MESSAGE that says so, nothing starts, and
// the server takes its next calls. Enabled, the same call starts the front
// end with the command as it came.
TEST_F(RfcGuiConn, StartGuiRefusedUnlessAllowed)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    const std::string dump = dir + "/argv";
    const std::string command = "/H/gui.host/S/3200 dump " + dump;
    gw.command(StartGuiCall(command));
    ASSERT_EQ(Listen(h), RFC_OK);
    char name[31] = "untouched";
    EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
    ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer"));
    EXPECT_EQ(SapSaid(gw, Param("got param", "MESSAGE", "SAPGUI start not allowed by this RFC server program")).size(),
              1u);
    EXPECT_EQ(SapSaid(gw, "sap got param CONNECTSTRING 0").size(), 1u);
    EXPECT_FALSE(Exists(dump));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(RfcListen(h), RFC_RETRY);
    gw.command("call TARVEX sap,function=RFC_PING,bare");
    ASSERT_EQ(Listen(h), RFC_OK);
    EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
    ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", 2));

    RfcAllowStartGui(1);
    gw.command(StartGuiCall(command));
    ASSERT_EQ(Listen(h), RFC_OK);
    EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
    ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", 3));
    EXPECT_EQ(Argv(dump), (std::vector<std::string>{fakeGui, "/H/gui.host/S/3200", "dump", dump, "name=T01", "nr=3"}));
    EXPECT_EQ(SapSaid(gw, "sap got param MESSAGE 0").size(), 1u);
    EXPECT_EQ(SapSaid(gw, Param("got param", "CONNECTSTRING", command)).size(), 1u);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(RfcListen(h), RFC_RETRY);
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
}

// Stand-in front ends started for the partner's RFC_START_GUI on a server:
// what the partner reads in MESSAGE and CONNECTSTRING for a success with
// data, one without, the front end's error text (or "CANNOT START SAPGUI"
// for none), an exit without a report, silence, RFC_GUI_ROUTE in front of
// the command, and a command of more than 255 characters, which arrives
// whole and is refused by the starter. The child-exit signal and another
// child of the process are left alone; SAP_CODEPAGE is set for the front
// ends, once, and stays valid.
TEST_F(RfcGuiConn, StandInFrontEndsThroughTheConnection)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    RfcAllowStartGui(1);
    unsetenv("SAP_CODEPAGE");
    struct sigaction before;
    sigaction(SIGCHLD, nullptr, &before);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        _exit(7);

    const std::string addr = "/H/gui.host/S/3200";
    auto shown = [](const std::string &words) { return fakeGui + " " + words + " name=T01 nr=3"; };
    const std::string routed = "/H/saprouter/S/3299/H/gui.host/S/3200 exit 4";
    const std::string longer = addr + " exit 5 " + std::string(300, 'x');
    struct Case {
        std::string command;
        const char *route;
        int timeout_ms;
        std::string message, connect;
    } cases[] = {
        {addr + " ok", nullptr, 60000, "", "0A1B"},
        {addr + " bare", nullptr, 60000, "", addr + " bare"},
        {addr + " error cannot connect", nullptr, 60000, "cannot connect", addr + " error cannot connect"},
        {addr + " error", nullptr, 60000, "CANNOT START SAPGUI", addr + " error"},
        {addr + " exit 3", nullptr, 60000, shown(addr + " exit 3") + " (Exit code 3)", addr + " exit 3"},
        {addr + " silent", nullptr, 300, shown(addr + " silent") + " (No report in time)", addr + " silent"},
        {"/H/r1/H/gui.host/S/3200 exit 4", "/H/saprouter/S/3299/H/", 60000, shown(routed) + " (Exit code 4)", routed},
        {longer, nullptr, 60000, shown(longer).substr(0, 255) + "... (Command line longer than 255 characters)", ""},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command.substr(0, 60));
        abrfc_putenv("RFC_GUI_ROUTE", c.route);
        rfcgui_set_timeout(c.timeout_ms);
        gw.command(StartGuiCall(c.command));
        ASSERT_EQ(Listen(h), RFC_OK);
        char name[31];
        EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
        ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", ++n));
        std::vector<std::string> got = SapSaid(gw, "sap got param ");
        ASSERT_EQ(got.size(), 2 * n);
        EXPECT_EQ(got[2 * n - 2], Param("got param", "MESSAGE", c.message));
        EXPECT_EQ(got[2 * n - 1], Param("got param", "CONNECTSTRING", c.connect));
    }
    const char *cp = getenv("SAP_CODEPAGE");
    ASSERT_NE(cp, nullptr);
    EXPECT_STREQ(cp, "1100");
    // A value of the environment's own stays.
    setenv("SAP_CODEPAGE", "4103", 1);
    gw.command(StartGuiCall(addr + " bare"));
    ASSERT_EQ(Listen(h), RFC_OK);
    char name[31];
    EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
    ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", ++n));
    EXPECT_STREQ(getenv("SAP_CODEPAGE"), "4103");
    unsetenv("SAP_CODEPAGE");

    struct sigaction after;
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, 0), other) << "another child is its owner's to reap";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
}

// The SAP system asks a client for a SAPGUI during the set-up: the front
// end starts with "/H/" and the connection's partner host, then the service
// and the further words of the command; the SAPGUI route of the connect
// string (GRT_DATA) takes the address's place. Refused where the
// application did not enable it: nothing starts, and the open goes on.
TEST_F(RfcGuiConn, StartGuiOnAClient)
{
    const std::string dump = dir + "/argv";
    const std::string command = "/H/elsewhere/S/3211 dump " + dump;
    struct Case {
        const char *connect;
        bool allowed;
        const char *address;  // of the front end's connect string; null: nothing started
    } cases[] = {
        {"DEST=SAPC USER=U PASSWD=P USE_SAPGUI=1", true, "/H/127.0.0.1/S/3211"},
        {"DEST=SAPC USER=U PASSWD=P USE_SAPGUI=1 GRT_DATA=/H/grt/S/3299/H/app/S/3200", true,
         "/H/grt/S/3299/H/app/S/3200"},
        {"DEST=SAPC USER=U PASSWD=P USE_SAPGUI=1 GRT_DATA=/H/grt/S/3299/H/app/S/3200", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.connect) + (c.allowed ? " allowed" : ""));
        unlink(dump.c_str());
        RfcAllowStartGui(c.allowed);
        FakeGateway gw({"--partner", "sap,startgui=" + Hex(command)});
        Destinations(gw);
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx(c.connect, &e);
        ASSERT_NE(h, 0u) << e.message;
        EXPECT_EQ(SapSaid(gw, "sap callback 1 answered").size(), 1u);
        if (c.address != nullptr) {
            std::string cs = std::string(c.address) + " dump " + dump;
            EXPECT_EQ(Argv(dump), (std::vector<std::string>{fakeGui, c.address, "dump", dump, "name=T01", "nr=3"}));
            EXPECT_EQ(SapSaid(gw, "sap callback 1 param MESSAGE 0").size(), 1u);
            EXPECT_EQ(SapSaid(gw, Param("callback 1 param", "CONNECTSTRING", cs)).size(), 1u);
        } else {
            EXPECT_FALSE(Exists(dump));
            EXPECT_EQ(
                SapSaid(gw, Param("callback 1 param", "MESSAGE", "SAPGUI start not allowed by this RFC server program"))
                    .size(),
                1u);
        }
        // The SAPGUI route is wiped once used, and kept for a later start
        // otherwise.
        EXPECT_STREQ(ab_rfcthrglob()->guiroute, c.allowed ? "" : "/H/grt/S/3299/H/app/S/3200");
        ab_rfcthrglob()->guiroute[0] = 0;
        EXPECT_EQ(SapSaid(gw, "sap gui set-up answered SYSTEM_RFC_VERSION_3_INIT").size(), 1u);
        EXPECT_EQ(RfcGuiCheck(h), 1);
        EXPECT_EQ(gw.firstBad(), "");
        RfcClose(h);
    }
}

// ---- the application's own start ----

// An application that starts the SAPGUI itself. RfcGuiPrepare runs the
// set-up and takes the partner's RFC_START_GUI (what serves it on the
// connection, here a function the application installed for it, is out of
// the way meanwhile and back afterwards, as it was; the built-in module
// installed for all stays as it is): the connect string
// is the partner host, the service and the further words, whole beyond 255
// characters (the command is read as 512). RfcGuiStart starts the front end
// for the system the call named, its longest text whole in a message of
// RFC_GUI_MESSAGE_SIZE; RfcGuiReturn answers and completes the set-up. A
// second local start is refused and closes the connection.
TEST_F(RfcGuiConn, ApplicationStartsTheSapgui)
{
    const std::string dump = dir + "/argv";
    const std::string words = " dump " + dump + " " + std::string(300, 'w');
    FakeGateway gw({"--partner", "sap,sysid=QZ7,sysnr=42,startgui=" + Hex("/H/elsewhere/S/3211" + words)});
    Destinations(gw);
    RFC_LAST_ERROR_EX e;
    RFC_CONN_HANDLE h = RfcOpenEx("DEST=SAPC USER=U PASSWD=P", &e);
    ASSERT_NE(h, 0u) << e.message;
    const RFC_FUNCTION_ENTRY *builtin = rfc_lookup("RFC_START_GUI", 0);
    ASSERT_NE(builtin, nullptr);
    const RFC_SERVER_FUNCTION function = builtin->function;
    const std::string docu = builtin->docu;
    EXPECT_NE(docu.find("\nIMPORTING\n  STGUICMD(255)\n"), std::string::npos) << "the system's own text";

    ASSERT_EQ(RfcInstallFunctionExt(h, "RFC_START_GUI", OwnStartGui, "own"), RFC_OK);
    std::vector<char> cs(RFC_GUI_CONNECT_MAX + 1, '#');
    ASSERT_EQ(RfcGuiPrepare(h, 1, 0, 1, nullptr, cs.data(), &e), RFC_OK) << e.message;
    const std::string got = cs.data();
    EXPECT_EQ(got, "/H/127.0.0.1/S/3211" + words);
    EXPECT_GT(got.size(), 255u);
    const RFC_FUNCTION_ENTRY *again = rfc_lookup("RFC_START_GUI", 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->function, function);
    EXPECT_EQ(std::string(again->docu), docu);
    const RFC_FUNCTION_ENTRY *own = rfc_lookup("RFC_START_GUI", h);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->function, OwnStartGui);
    EXPECT_STREQ(own->docu, "own");
    EXPECT_EQ(RfcUninstallFunction("RFC_START_GUI"), RFC_OK);
    ASSERT_NE(rfc_lookup("RFC_START_GUI", h), nullptr);
    EXPECT_EQ(rfc_lookup("RFC_START_GUI", h)->function, function) << "the connection's own entry went first";
    EXPECT_EQ(ab_guiget_property(h), 1);
    EXPECT_EQ(RfcGuiCheck(h), 0) << "attached once the set-up is answered";

    // The longest texts of the starter, each whole.
    std::vector<char> message(RFC_GUI_MESSAGE_SIZE, '?');
    std::vector<char> result(RFC_GUI_RESULT_SIZE, 0);
    snprintf(result.data(), result.size(), "KEEP");
    RfcGuiStart(got.c_str(), message.data(), result.data());
    std::string line = fakeGui + " " + got + " name=QZ7 nr=42";
    EXPECT_EQ(std::string(message.data()), line.substr(0, 255) + "... (Command line longer than 255 characters)");
    EXPECT_STREQ(result.data(), "KEEP");
    std::string exit4 = "/H/127.0.0.1/S/3211 exit 4 ";
    exit4 += std::string(255 - (fakeGui + " " + exit4 + " name=QZ7 nr=42").size(), 'f');
    line = fakeGui + " " + exit4 + " name=QZ7 nr=42";
    ASSERT_EQ(line.size(), 255u);
    RfcGuiStart(exit4.c_str(), message.data(), result.data());
    EXPECT_EQ(std::string(message.data()), line + " (Exit code 4)");
    RfcGuiStart("/H/127.0.0.1/S/3211 error", message.data(), result.data());
    EXPECT_STREQ(message.data(), "CANNOT START SAPGUI");
    EXPECT_FALSE(Exists(dump));

    const std::string started = "/H/127.0.0.1/S/3211 dump " + dump;
    RfcGuiStart(started.c_str(), message.data(), result.data());
    EXPECT_STREQ(message.data(), "");
    EXPECT_STREQ(result.data(), "KEEP");
    EXPECT_EQ(Argv(dump), (std::vector<std::string>{fakeGui, "/H/127.0.0.1/S/3211", "dump", dump, "name=QZ7", "nr=42"}));

    ASSERT_EQ(RfcGuiReturn(h, "", started.c_str(), &e), RFC_OK) << e.message;
    EXPECT_EQ(SapSaid(gw, "sap callback 1 param MESSAGE 0").size(), 1u);
    EXPECT_EQ(SapSaid(gw, Param("callback 1 param", "CONNECTSTRING", started)).size(), 1u);
    EXPECT_EQ(SapSaid(gw, "sap gui set-up answered SYSTEM_RFC_VERSION_3_INIT").size(), 1u);
    EXPECT_EQ(SapSaid(gw, "sap param GUI 4 01000000").size(), 1u);
    EXPECT_EQ(RfcGuiCheck(h), 1);
    char *exception = nullptr;
    EXPECT_EQ(RfcCallReceive(h, "RFC_PING", nullptr, nullptr, nullptr, &exception), RFC_OK);

    EXPECT_EQ(RfcGuiPrepare(h, 1, 0, 1, nullptr, cs.data(), &e), RFC_FAILURE);
    EXPECT_EQ(e.group, RFC_ERROR_PROGRAM);
    EXPECT_STREQ(e.key, "RFC_ERROR_PROGRAM");
    EXPECT_STREQ(e.message, "SAPGUI is already locally started");
    EXPECT_EQ(InUse(), 0);
    EXPECT_EQ(RfcGuiPrepare(h, 1, 0, 1, nullptr, cs.data(), &e), RFC_FAILURE);
    EXPECT_STREQ(e.message, "Invalid RFC handle or connection already closed");
    EXPECT_EQ(RfcGuiReturn(h, "", "", &e), RFC_INVALID_HANDLE);
    EXPECT_STREQ(e.message, "Invalid RFC handle or connection already closed");
    EXPECT_EQ(gw.firstBad(), "");
}

// What RfcGuiPrepare does with other requests of the partner: a call of
// another function is refused and aborts the connection; a command that
// makes no connect string is answered with the reason and the connection
// goes on; with a remote SAPGUI, or without a local start, the built-in
// module serves RFC_START_GUI itself. The built-in module is back in every
// case.
TEST_F(RfcGuiConn, PrepareWithOtherRequests)
{
    const std::string dump = dir + "/argv";
    struct Case {
        const char *script;
        int reinstall;
        const char *remote;
        bool allowed;
        RFC_RC rc;
        const char *message;   // of the error record
        const char *sapLine;   // the fake SAP system's
        bool alive;
        bool started;          // the built-in module started the front end
    } cases[] = {
        {"guicall=Z_OTHER", 1, nullptr, true, RFC_FAILURE, "Only function 'RFC_START_GUI' available at this time",
         "sap callback 1 aborted key=RFC_EXTERNAL_ABORT text=Only_function_'RFC_START_GUI'_available_at_this_time",
         false, false},
        {"startgui=2f482f7820792f532f33323030", 1, nullptr, true, RFC_FAILURE,
         "SAPGUI command has no service part (/S) in its address: '/H/x y/S/3200'",
         "sap gui set-up answered SYSTEM_RFC_VERSION_3_INIT", true, false},
        {"", 1, "PROGID=P GWHOST=h GWSERV=s", false, RFC_OK, "",
         "sap callback 1 param MESSAGE 51 ", true, false},
        {"", 0, nullptr, true, RFC_OK, "", "sap callback 1 param MESSAGE 0 ", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.script) + " reinstall=" + std::to_string(c.reinstall));
        unlink(dump.c_str());
        RfcAllowStartGui(c.allowed);
        std::string script = "sap,startgui=" + Hex("/H/x/S/3200 dump " + dump);
        if (c.script[0] != 0)
            script += std::string(",") + c.script;
        FakeGateway gw({"--partner", script});
        Destinations(gw);
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx("DEST=SAPC USER=U PASSWD=P", &e);
        ASSERT_NE(h, 0u) << e.message;
        std::vector<char> cs(RFC_GUI_CONNECT_MAX + 1, '#');
        EXPECT_EQ(RfcGuiPrepare(h, c.reinstall, 0, 1, c.remote, cs.data(), &e), c.rc);
        EXPECT_STREQ(e.message, c.message);
        EXPECT_STREQ(cs.data(), "");
        EXPECT_TRUE(WaitSap(gw, c.sapLine)) << fakesap::Joined(gw.lines());
        EXPECT_NE(rfc_lookup("RFC_START_GUI", 0), nullptr);
        EXPECT_EQ(Exists(dump), c.started);
        char *exception = nullptr;
        if (c.alive) {
            EXPECT_EQ(RfcCallReceive(h, "RFC_PING", nullptr, nullptr, nullptr, &exception), RFC_OK);
        } else {
            EXPECT_EQ(InUse(), 0);
        }
        if (c.remote != nullptr) {
            EXPECT_EQ(SapSaid(gw, "sap param PROGID 64").size(), 1u);
        }
        RfcClose(h);
    }
}

// RFC_START_GUI on a load-balanced client: the front end is started for
// the application server that load balancing chose, by its IP address.
TEST_F(RfcGuiConn, StartGuiOnALoadBalancedClient)
{
    mstest::FakeMsg ms({"--client", "appsrv9,host9,sapdp97,1,127.0.0.1,3297", "--favorite", "PUBLIC,127.0.0.1,3297"});
    const std::string dump = dir + "/argv";
    FakeGateway gw({"--partner", "sap,startgui=" + Hex("/H/elsewhere/S/3297 dump " + dump)});
    services["sapmsPRD"] = (unsigned short)ms.port;
    nip_sys.getservbyname = serviceByName;
    NiSetParam(NIP_BUF_OPCOD, 1);
    fixedPort = 3397;
    gatewayPort = (unsigned short)gw.port;
    nip_sys.connect = redirect;
    RfcAllowStartGui(1);
    RFC_LAST_ERROR_EX e;
    RFC_CONN_HANDLE h =
        RfcOpenEx("R3NAME=PRD MSHOST=localhost GROUP=PUBLIC CLIENT=000 USER=U PASSWD=P LANG=E USE_SAPGUI=1", &e);
    ASSERT_NE(h, 0u) << e.key << ": " << e.message;
    EXPECT_NE(ab_rfccntl(h)->convflags & RFC_CONV_LB, 0);
    EXPECT_EQ(Argv(dump), (std::vector<std::string>{fakeGui, "/H/127.0.0.1/S/3297", "dump", dump, "name=T01", "nr=3"}));
    EXPECT_STRNE(ab_rfccntl(h)->phost, "127.0.0.1") << "the partner host would not tell";
    RfcClose(h);
    NiSetParam(NIP_BUF_OPCOD, 1);
    LgReset();
    MsFreeResource();
    services.clear();
    fixedPort = 3300;
}

// ---- router passwords ----

// No router password of the SAPGUI route reaches a trace: the connect
// string it went into reaches the front end's arguments and the partner's
// answer, but neither the RFC trace with its value dumps, nor the CPI-C
// trace at its fullest level, nor the program's output shows it.
TEST_F(RfcGuiConn, RoutePasswordsReachNoTrace)
{
    const std::string canary = "CnryPw77";
    const std::string route = "/H/grt/P/" + canary + "/H/app/S/3200";
    const std::string dump = dir + "/argv";
    std::string cpicDir = dir + "/cpic";
    mkdir(cpicDir.c_str(), 0700);
    setenv("CPIC_TRACE_DIR", cpicDir.c_str(), 1);
    setenv("RFC_TRACE_DUMP", "1", 1);
    TDumpRfcParametersReset();
    FILE *savedTf = tf;
    ASSERT_EQ(SAP_CMTRACE(3, "CPICTRC_gui"), 0);
    RfcAllowStartGui(1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string cs, answered;
    {
        // The built-in module, for the partner.
        FakeGateway gw({"--partner", "sap,startgui=" + Hex("/H/x/S/3200 dump " + dump)});
        Destinations(gw);
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx(("DEST=SAPC USER=U PASSWD=P USE_SAPGUI=1 TRACE=1 GRT_DATA=" + route).c_str(), &e);
        EXPECT_NE(h, 0u) << e.message;
        std::vector<std::string> a = SapSaid(gw, "sap callback 1 param CONNECTSTRING");
        answered = a.empty() ? "" : a[0];
        EXPECT_EQ(gw.firstBad(), "");
        RfcClose(h);
    }
    std::vector<std::string> args = Argv(dump);
    {
        // The application's own start.
        FakeGateway gw({"--partner", "sap,startgui=" + Hex("/H/x/S/3200 bare")});
        Destinations(gw);
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx(("DEST=SAPC USER=U PASSWD=P TRACE=1 GRT_DATA=" + route).c_str(), &e);
        EXPECT_NE(h, 0u) << e.message;
        std::vector<char> buf(RFC_GUI_CONNECT_MAX + 1);
        EXPECT_EQ(RfcGuiPrepare(h, 1, 0, 1, nullptr, buf.data(), &e), RFC_OK) << e.message;
        cs = buf.data();
        char message[RFC_GUI_MESSAGE_SIZE], result[RFC_GUI_RESULT_SIZE] = "";
        RfcGuiStart(cs.c_str(), message, result);
        EXPECT_STREQ(message, "");
        EXPECT_EQ(RfcGuiReturn(h, message, cs.c_str(), &e), RFC_OK) << e.message;
        EXPECT_EQ(SapSaid(gw, Param("callback 1 param", "CONNECTSTRING", cs)).size(), 1u);
        EXPECT_EQ(gw.firstBad(), "");
        RfcClose(h);
    }
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    fclose(tf);
    tf = savedTf;
    ct_level = 0;
    unsetenv("RFC_TRACE_DUMP");
    unsetenv("CPIC_TRACE_DIR");
    TDumpRfcParametersReset();
    // The password went where it belongs...
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[1], route);
    EXPECT_EQ(answered, Param("callback 1 param", "CONNECTSTRING", route + " dump " + dump));
    EXPECT_EQ(cs, route + " bare");
    // ...and nowhere else.
    std::string rfc = RfcTrace(), cpic = Slurp(cpicDir + "/CPICTRC_gui");
    EXPECT_NE(rfc.find("SYSTEM_RFC_VERSION_3_INIT"), std::string::npos) << "the connections were traced";
    EXPECT_NE(cpic.find("data to gateway"), std::string::npos) << "the CPI-C trace dumps data";
    EXPECT_EQ(Leak("dev_rfc", rfc, canary), "");
    EXPECT_EQ(Leak("CPICTRC", cpic, canary), "");
    EXPECT_EQ(Leak("output", out, canary), "");
}
