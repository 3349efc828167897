// Open options without a partner: the option record each mode builds, the
// limits that refuse rather than cut, the "/P/" move, the command-line
// options of RfcConnArgv3 and the argument files of RfcFileArgv.
#include "rfcopen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "abrfcerr.h"
#include "ownedargv.h"
#include "rfcconn.h"
#include "rfctest.h"

namespace {

std::string rtrim(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == 0))
        s.pop_back();
    return s;
}

template <size_t N> std::string text(const char (&f)[N]) { return rtrim(std::string(f, N)); }

// The fields of an option record, "name=value" where not blank.
std::string fields(const RFCIO_OPTIONS &o)
{
    std::string out;
    auto add = [&](const char *name, const std::string &v) {
        if (!v.empty())
            out += std::string(out.empty() ? "" : " ") + name + "=" + v;
    };
    add("host", text(o.host));
    add("sysnr", text(o.sysnr));
    add("proghost", text(o.proghost));
    add("client", text(o.client));
    add("user", text(o.user));
    add("lang", text(o.lang));
    add("kind", text(o.kind));
    add("type", text(o.type));
    add("passwd", text(o.passwd));
    add("trace", text(o.trace));
    add("group", text(o.group));
    add("gwhost", text(o.gwhost));
    add("gwserv", text(o.gwserv));
    add("sysname", text(o.sysname));
    return out;
}

std::string snc(const RFC_SNC_DATA &s)
{
    if (s.mode == 0)
        return "";
    return "mode=" + std::to_string(s.mode) + " qop=" + std::to_string(s.qop) + " my=" + s.myname +
           " partner=" + s.partnername + " lib=" + s.library;
}

std::vector<std::string> words(char **v)
{
    std::vector<std::string> out;
    for (int i = 0; v[i] != nullptr; i++)
        out.push_back(v[i]);
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &w : v)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

class RfcOpenRecord : public RfcTest {
protected:
    void SetUp() override
    {
        RfcTest::SetUp();
        char d[] = "/tmp/rfcopenXXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        rfcClearGuiRoute();
    }
    void TearDown() override
    {
        rfcClearGuiRoute();
        (void)system(("rm -rf " + dir).c_str());
        RfcTest::TearDown();
    }
    std::string dir;
};

} // namespace

// Each mode's record. Texts that do not fit are refused, naming the field.
TEST_F(RfcOpenRecord, ModesBuildTheirRecords)
{
    RFC_CONNOPT_R3ONLY r3 = {"appsrv", 0, nullptr, nullptr};
    RFC_CONNOPT_R3ONLY r3gw = {"appsrv", 42, "gwhost", "3342"};
    RFC_CONNOPT_R3ONLY r3nohost = {nullptr, 0, nullptr, nullptr};
    RFC_CONNOPT_CPIC cpic = {"r2gw", "sapgw05"};
    RFC_EXT_DATA sncext = {1, 0, "p:me", "p:CN=you", "/lib/gss.so", {'1', 'F'}};
    RFC_EXT_DATA xmlonly = {0, 0, nullptr, nullptr, nullptr, {'7', 0}};
    RFC_EXT_DATA badxml = {0, 0, nullptr, nullptr, nullptr, {'x', '1'}};
    RFC_CONNOPT_VERSION_3 v3 = {"appsrv", 0, 0, nullptr, nullptr, nullptr, 0, &sncext};
    RFC_CONNOPT_VERSION_3 v3lb = {nullptr, 0, 1, "msghost", "PRD", nullptr, 0, &xmlonly};
    RFC_CONNOPT_VERSION_3 v3lbgroup = {nullptr, 0, 1, "msghost", "PRD", "SPACE", 0, nullptr};
    RFC_CONNOPT_VERSION_3 v3badxml = {"h", 0, 0, nullptr, nullptr, nullptr, 0, &badxml};
    RFC_CONNOPT_VERSION_3 v3longgroup = {nullptr, 0, 1, "m", "PRD", "ABCDEFGHIJKLMNOPQRSTU", 0, nullptr};
    RFC_CONNOPT_VERSION_3 v3longsys = {nullptr, 0, 1, "m", "ABCDEFGHI", nullptr, 0, nullptr};
    RFC_CONNOPT_CPIC_EXT ext = {0, "gw", "3300", "tphost", "/usr/bin/prog", nullptr};
    RFC_CONNOPT_CPIC_EXT reg = {1, "gw", "3300", nullptr, "PROGID", nullptr};
    RFC_CONNOPT_CPIC_EXT longtp = {0, "gw", "3300", "h23456789012345678901234567890123", "p", nullptr};
    std::string host101(101, 'h');
    RFC_CONNOPT_R3ONLY r3long = {host101.c_str(), 0, nullptr, nullptr};
    RFC_CONNOPT_R3ONLY r3nr = {"h", 100, nullptr, nullptr};
    struct Case {
        const char *what;
        RFC_OPTIONS o;
        const char *want;    // fields, or the message when refused
        const char *sncs;    // SNC record, "" when off
        unsigned xml;
    } cases[] = {
        {"R/3, system 0, no gateway", {"D", RFC_MODE_R3ONLY, &r3, "000", "u", "pw", "E", 0},
         "host=appsrv sysnr=00 client=000 user=u lang=E kind=R type=I passwd=pw gwhost=appsrv gwserv=sapgw00", "", 0},
        {"R/3 with its gateway", {"D", RFC_MODE_R3ONLY, &r3gw, nullptr, nullptr, nullptr, nullptr, 1},
         "host=appsrv sysnr=42 kind=R type=I trace=X gwhost=gwhost gwserv=3342", "", 0},
        {"R/3 without host", {"D", RFC_MODE_R3ONLY, &r3nohost, nullptr, nullptr, nullptr, nullptr, 0},
         "kind=R type=I", "", 0},
        {"R/3 without options", {"D", RFC_MODE_R3ONLY, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
         "kind=R", "", 0},
        {"CPI-C to R/2", {"D", RFC_MODE_CPIC, &cpic, "000", "u", "p", "D", 0},
         "client=000 user=u lang=D type=C passwd=p gwhost=r2gw gwserv=sapgw05", "", 0},
        {"version 3 with SNC", {nullptr, RFC_MODE_VERSION_3, &v3, nullptr, nullptr, nullptr, nullptr, 0},
         "host=appsrv sysnr=00 kind=R type=I gwhost=appsrv gwserv=sapgw00s",
         "mode=1 qop=0 my=p:me partner=p:CN=you lib=/lib/gss.so", 0x1F},
        {"load balancing", {"D", RFC_MODE_VERSION_3, &v3lb, nullptr, nullptr, nullptr, nullptr, 68},
         "host=msghost kind=R type=I group=PUBLIC sysname=PRD", "", 7},
        {"debugging with trace", {"D", RFC_MODE_VERSION_3, &v3lbgroup, nullptr, nullptr, nullptr, nullptr, 69},
         "host=msghost kind=R type=I trace=X group=SPACE sysname=PRD", "", 0},
        {"started program", {"D", RFC_MODE_CPIC_EXT, &ext, nullptr, nullptr, nullptr, nullptr, 0},
         "host=/usr/bin/prog proghost=tphost type=E gwhost=gw gwserv=3300", "", 0},
        {"registered program", {"D", RFC_MODE_CPIC_EXT, &reg, nullptr, nullptr, nullptr, nullptr, 0},
         "host=PROGID type=R gwhost=gw gwserv=3300", "", 0},
        {"unknown mode", {"D", 2, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
         "Mode 2 not available in RfcOpen", "", 0},
        {"no destination", {nullptr, RFC_MODE_PARAMETER, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
         "No destination found in RfcOpen", "", 0},
        {"long client", {"D", RFC_MODE_R3ONLY, &r3, "0001", nullptr, nullptr, nullptr, 0},
         "Client longer than 3 characters in RfcOpen", "", 0},
        {"long password", {"D", RFC_MODE_R3ONLY, &r3, nullptr, "u", "PASSWORD9", nullptr, 0},
         "Password longer than 8 characters in RfcOpen", "", 0},
        {"ISO language", {"D", RFC_MODE_R3ONLY, &r3, nullptr, "u", "p", "EN", 0},
         "Language longer than 1 character in RfcOpen", "", 0},
        {"long host", {"D", RFC_MODE_R3ONLY, &r3long, nullptr, nullptr, nullptr, nullptr, 0},
         "Host name longer than 100 characters in RfcOpen", "", 0},
        {"system number 100", {"D", RFC_MODE_R3ONLY, &r3nr, nullptr, nullptr, nullptr, nullptr, 0},
         "System number 100 not between 0 and 99 in RfcOpen", "", 0},
        {"long group", {"D", RFC_MODE_VERSION_3, &v3longgroup, nullptr, nullptr, nullptr, nullptr, 0},
         "Logon group longer than 20 characters in RfcOpen", "", 0},
        {"long system name", {"D", RFC_MODE_VERSION_3, &v3longsys, nullptr, nullptr, nullptr, nullptr, 0},
         "System name longer than 8 characters in RfcOpen", "", 0},
        {"long program host", {"D", RFC_MODE_CPIC_EXT, &longtp, nullptr, nullptr, nullptr, nullptr, 0},
         "Program host longer than 32 characters in RfcOpen", "", 0},
        {"XML flags not hexadecimal", {"D", RFC_MODE_VERSION_3, &v3badxml, nullptr, nullptr, nullptr, nullptr, 0},
         "XML flags are no hexadecimal number in RfcOpen", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RFC_OPEN_RECORD r;
        ab_rfcmsgclear();
        int rc = rfcBuildOpenRecord(&c.o, nullptr, &r);
        if (strchr(c.want, '=') == nullptr) {
            EXPECT_EQ(rc, 1);
            EXPECT_STREQ(ab_rfcmsgget(), c.want);
            continue;
        }
        ASSERT_EQ(rc, 0) << ab_rfcmsgget();
        EXPECT_EQ(fields(r.options), c.want);
        EXPECT_EQ(snc(r.snc), c.sncs);
        EXPECT_EQ(r.xmlflags, c.xml);
        EXPECT_EQ(std::string(r.name), c.o.destination != nullptr ? c.o.destination : "<unknown>");
        EXPECT_EQ(r.loadbalanced, c.o.connopt == &v3lb || c.o.connopt == &v3lbgroup ? 1 : 0);
    }
}

// In RFC_MODE_PARAMETER the destination file decides, the trace of the
// options included; a connect record's TRACE traces all the same.
TEST_F(RfcOpenRecord, DestinationDecides)
{
    std::string ini = dir + "/saprfc.ini";
    FILE *f = fopen(ini.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("DEST=PLAIN\nTYPE=A\nASHOST=appsrv\nSYSNR=01\n"
          "DEST=TRACED\nTYPE=A\nASHOST=appsrv\nSYSNR=01\nRFC_TRACE=1\n"
          "DEST=DEBUG\nTYPE=A\nASHOST=appsrv\nSYSNR=01\nABAP_DEBUG=1\nUSE_SAPGUI=2\n",
          f);
    fclose(f);
    abrfc_putenv("RFC_INI", ini.c_str());
    struct Case {
        const char *dest;
        int trace;          // of the options
        char cdTrace;       // of a connect record, 0: none given
        const char *trace_field;
        int debug, gui;
    } cases[] = {
        {"PLAIN", 1, 0, "", 0, 0},      {"PLAIN", 0, '3', "X", 0, 0}, {"PLAIN", 0, '0', "", 0, 0},
        {"TRACED", 0, 0, "X", 0, 0},    {"DEBUG", 0, 0, "", 1, 2},     {"DEBUG", 0, '1', "X", 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dest) + " " + std::to_string(c.trace) + " " + std::string(1, c.cdTrace));
        RFC_OPTIONS o = {c.dest, RFC_MODE_PARAMETER, nullptr, "000", "u", "p", "E", c.trace};
        RFC_CONNECT_DATA cd;
        memset(&cd, 0, sizeof cd);
        cd.trace = c.cdTrace;
        RFC_OPEN_RECORD r;
        ASSERT_EQ(rfcBuildOpenRecord(&o, c.cdTrace != 0 ? &cd : nullptr, &r), 0) << ab_rfcmsgget();
        EXPECT_EQ(text(r.options.trace), c.trace_field);
        EXPECT_EQ(text(r.options.host), "appsrv");
        EXPECT_EQ(text(r.options.gwserv), "sapgw01");
        EXPECT_EQ(r.debug, c.debug);
        EXPECT_EQ(r.sapgui, c.gui);
    }
    abrfc_putenv("RFC_INI", nullptr);
}

// A "/P/" part behind a blank in the host or gateway host is a route
// password for the SAPGUI: it leaves the field and goes to the route buffer.
TEST_F(RfcOpenRecord, RoutePasswordLeavesTheHostField)
{
    RFC_CONNOPT_R3ONLY r3 = {"appsrv /P/pw4gui", 1, "/H/router/S/3299/H/gw /P/gwpass", "3301"};
    RFC_OPTIONS o = {"D", RFC_MODE_R3ONLY, &r3, nullptr, nullptr, nullptr, nullptr, 0};
    RFC_OPEN_RECORD r;
    ASSERT_EQ(rfcBuildOpenRecord(&o, nullptr, &r), 0) << ab_rfcmsgget();
    EXPECT_EQ(text(r.options.host), "appsrv");
    EXPECT_EQ(text(r.options.gwhost), "/H/router/S/3299/H/gw");
    EXPECT_STREQ(ab_rfcthrglob()->guiroute, "/P/gwpass");

    struct Case {
        const char *field, *left, *route;
        int rc;
    } cases[] = {
        {"host /P/x", "host", "/P/x", 0},
        {"host /P/x more", "host      more", "/P/x", 0},
        {"host/P/x", "host/P/x", "", 0},
        {" host /P/x", " host /P/x", "", 0},
        {"/H/r /P/", "/H/r", "/P/", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        char f[40], route[8];
        memset(f, ' ', sizeof f);
        memcpy(f, c.field, strlen(c.field));
        memset(route, 0, sizeof route);
        EXPECT_EQ(rfcMoveRoutePassword(f, sizeof f, route, sizeof route), c.rc);
        EXPECT_EQ(rtrim(std::string(f, sizeof f)), c.left);
        EXPECT_STREQ(route, c.route);
    }
    char f[20];
    memset(f, ' ', sizeof f);
    memcpy(f, "h /P/1234567", 12);
    char route[8] = "old";
    EXPECT_EQ(rfcMoveRoutePassword(f, sizeof f, route, sizeof route), 1) << "a part longer than the buffer";
    EXPECT_EQ(std::string(f, 12), "h /P/1234567");
    EXPECT_STREQ(route, "old");
}

// Command-line options: taken out of the vector, the rest kept in order.
TEST(RfcConnArgv, Options)
{
    struct Case {
        std::vector<std::string> argv;
        const char *left;
        const char *want;
    } cases[] = {
        {{"prog", "-d", "DEST", "-c", "000", "-uUSER", "-p", "pw", "-lE", "-t", "file"}, "prog file",
         "dest=DEST mode=0 client=000 user=USER pw=pw lang=E trace=1"},
        {{"prog", "-3", "-h", "app", "-s", "07", "-g", "gwh", "-x", "3307"}, "prog",
         "dest=<unknown> mode=0 r3=app/7/gwh/3307 cpic=gwh/3307 v3=app/7/gui0"},
        {{"prog", "-2", "-g", "r2gw", "-xsapgw00", "-q", "keep"}, "prog -q keep",
         "dest=<unknown> mode=1 r3=-/0/r2gw/sapgw00 cpic=r2gw/sapgw00"},
        {{"prog", "-balanced", "-h", "msg", "-s", "PRD", "-g", "SPACE"}, "prog",
         "dest=<unknown> mode=3 v3lb=msg/PRD/SPACE"},
        {{"prog", "-gui", "-hh", "-s3"}, "prog", "dest=<unknown> mode=3 r3=h/3/-/- v3=h/3/gui1"},
        {{"prog", "-debug", "x", "-d"}, "prog x", "dest=<unknown> mode=0 trace=68"},
        {{"prog", "-", "--", "-z", "-dX"}, "prog - -- -z", "dest=X mode=0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.argv));
        OwnedArgv v(c.argv);
        RFC_OPTIONS o;
        memset(&o, 0, sizeof o);
        RFC_CONNOPT_CPIC cpic = {};
        RFC_CONNOPT_R3ONLY r3 = {};
        RFC_CONNOPT_VERSION_3 v3 = {};
        EXPECT_EQ(RfcConnArgv3(v.argv(), &o, &cpic, &r3, &v3), 0);
        EXPECT_EQ(joined(words(v.argv())), c.left);
        auto s = [](const char *p) { return std::string(p != nullptr ? p : "-"); };
        std::string got = "dest=" + s(o.destination) + " mode=" + std::to_string(o.mode);
        if (o.client != nullptr)
            got += " client=" + s(o.client);
        if (o.user != nullptr)
            got += " user=" + s(o.user);
        if (o.password != nullptr)
            got += " pw=" + s(o.password);
        if (o.language != nullptr)
            got += " lang=" + s(o.language);
        if (o.trace != 0)
            got += " trace=" + std::to_string(o.trace);
        if (r3.hostname != nullptr || r3.gateway_host != nullptr || r3.gateway_service != nullptr)
            got += " r3=" + s(r3.hostname) + "/" + std::to_string(r3.sysnr) + "/" + s(r3.gateway_host) + "/" +
                   s(r3.gateway_service);
        if (cpic.gateway_host != nullptr || cpic.gateway_service != nullptr)
            got += " cpic=" + s(cpic.gateway_host) + "/" + s(cpic.gateway_service);
        if (v3.use_load_balancing != 0)
            got += " v3lb=" + s(v3.lb_host) + "/" + s(v3.lb_system_name) + "/" + s(v3.lb_group);
        if (v3.hostname != nullptr)
            got += " v3=" + s(v3.hostname) + "/" + std::to_string(v3.sysnr) + "/gui" + std::to_string(v3.use_sapgui);
        EXPECT_EQ(got, c.want);
        if (o.mode == RFC_MODE_VERSION_3)
            EXPECT_EQ(o.connopt, &v3);
        else if (o.mode == RFC_MODE_CPIC)
            EXPECT_EQ(o.connopt, &cpic);
        else
            EXPECT_EQ(o.connopt, &r3);
    }
}

// RfcConnArgv keeps the version-3 record itself, cleared for every call.
TEST(RfcConnArgv, KeepsTheVersion3Record)
{
    char a0[] = "p", a1[] = "-balanced", a2[] = "-hmsg";
    char *v[] = {a0, a1, a2, nullptr};
    RFC_OPTIONS o;
    RFC_CONNOPT_CPIC cpic = {};
    RFC_CONNOPT_R3ONLY r3 = {};
    ASSERT_EQ(RfcConnArgv(v, &o, &cpic, &r3), 0);
    ASSERT_EQ(o.mode, RFC_MODE_VERSION_3);
    auto *v3 = (RFC_CONNOPT_VERSION_3 *)o.connopt;
    ASSERT_NE(v3, nullptr);
    EXPECT_EQ(v3->use_load_balancing, 1);
    EXPECT_STREQ(v3->lb_host, "msg");
    char b0[] = "p", b1[] = "-gui";
    char *w[] = {b0, b1, nullptr};
    ASSERT_EQ(RfcConnArgv(w, &o, &cpic, &r3), 0);
    EXPECT_EQ(o.connopt, v3);
    EXPECT_EQ(v3->use_load_balancing, 0);
    EXPECT_EQ(v3->lb_host, nullptr);
    EXPECT_EQ(v3->use_sapgui, 1);
}

// Argument files: -i puts the file's words behind the program name, -o
// writes the arguments without a password, both leave the vector.
TEST_F(RfcOpenRecord, ArgumentFiles)
{
    auto put = [&](const std::string &name, const std::string &content) {
        FILE *f = fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(content.c_str(), f);
        fclose(f);
    };
    put("args", "-d DEST  -c 000 -u USER\n-p ignored second line\n");
    put("empty", "");
    put("long", std::string(70000, 'w'));
    {
        FILE *f = fopen((dir + "/nul").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite("-a b\0c d e\n", 1, 12, f);
        fclose(f);
    }
    std::string in = dir + "/args", out = dir + "/out", missing = dir + "/missing";
    struct Case {
        std::vector<std::string> argv;
        int rc;
        const char *want;
        const char *written;  // null: no file
    } cases[] = {
        {{"prog", "-i", in, "tail"}, 0, "prog -d DEST -c 000 -u USER tail", nullptr},
        {{"prog", "-i" + in}, 0, "prog -d DEST -c 000 -u USER", nullptr},
        {{"prog", "-i", dir + "/empty", "x"}, 0, "prog x", nullptr},
        {{"prog", "-i", dir + "/nul", "x"}, 0, "prog -a b x", nullptr},
        {{"prog", "-i", missing, "-t"}, 1, "prog -t", nullptr},
        {{"prog", "-i", dir + "/long"}, 1, "prog", nullptr},
        {{"prog", "-i", "-t"}, 0, "prog -t", nullptr},
        {{"prog", "-u", "ME", "-p", "CANARY8", "-pCANARY9", "-o", out, "-c", "001"}, 0,
         "prog -u ME -p CANARY8 -pCANARY9 -c 001", "-u ME -c 001 "},
        {{"prog", "-o" + out, "-i", in, "-p", "CANARY7"}, 0, "prog -d DEST -c 000 -u USER -p CANARY7",
         "-d DEST -c 000 -u USER "},
        {{"prog", "-o", dir + "/nodir/out"}, 1, "prog", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.argv));
        unlink(out.c_str());
        OwnedArgv v(c.argv);
        int argc = (int)c.argv.size();
        char **argv = v.argv();
        EXPECT_EQ(RfcFileArgv(&argc, &argv), c.rc);
        std::vector<std::string> got;
        for (int i = 0; i < argc; i++)
            got.push_back(argv[i]);
        EXPECT_EQ(joined(got), c.want);
        EXPECT_EQ(argv[argc], nullptr);
        if (c.written != nullptr) {
            EXPECT_EQ(ReadFile(out), c.written);
            EXPECT_EQ(ReadFile(out).find("CANARY"), std::string::npos);
        } else {
            EXPECT_NE(access(out.c_str(), F_OK), 0);
        }
    }
    rfcFileArgvFree();
}
