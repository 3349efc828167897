// Logon load balancing against the fake message server: the choice of the
// group's server and the rewrite of the option record (plain, quoted, "any",
// through a router, with SNC), refusals that leave the record as it was, the
// message server failing or out of reach, the group listing, the pieces of
// the rewrite on their own, and client opens of the CPI-C driver that name a
// logon group.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cpixtest.h"
#include "errinfo.h"
#include "fakenet.h"
#include "lg.h"
#include "niuxi.h"
#include "rfclb.h"
#include "src/krn/dptrc/trcfile.h"
#include "src/krn/ms/mstest.h"
#include "src/krn/ni/nitest.h"

using mstest::FakeMsg;

namespace {

using fakenet::serviceByName;
using fakenet::services;

// A text blank-padded to n bytes.
std::string pad(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

template <size_t N> void setField(char (&f)[N], const std::string &text) { memcpy(f, pad(text, N).data(), N); }

// An option record for a group logon: message server, system name, group,
// and values in the other fields that the selection must not touch.
RFCIO_OPTIONS groupOptions(const std::string &host, const std::string &sysname, const std::string &group)
{
    RFCIO_OPTIONS o;
    memset(&o, ' ', sizeof o);
    setField(o.host, host);
    setField(o.sysname, sysname);
    setField(o.group, group);
    setField(o.client, "800");
    setField(o.user, "LBUSER");
    setField(o.passwd, "SECRET");
    setField(o.sysnr, "99");
    setField(o.proghost, "old-proghost");
    setField(o.gwhost, "old-gwhost");
    setField(o.gwserv, "sapgw99");
    o.kind[0] = 'R';
    return o;
}

std::string bytes(const RFCIO_OPTIONS &o) { return std::string((const char *)&o, sizeof o); }

// The fields of the option record that differ, by name, for messages.
std::string diff(const RFCIO_OPTIONS &a, const RFCIO_OPTIONS &b)
{
    struct {
        const char *name;
        size_t off, len;
    } fields[] = {
        {"host", offsetof(RFCIO_OPTIONS, host), sizeof a.host},
        {"sysnr", offsetof(RFCIO_OPTIONS, sysnr), sizeof a.sysnr},
        {"proghost", offsetof(RFCIO_OPTIONS, proghost), sizeof a.proghost},
        {"gwhost", offsetof(RFCIO_OPTIONS, gwhost), sizeof a.gwhost},
        {"gwserv", offsetof(RFCIO_OPTIONS, gwserv), sizeof a.gwserv},
    };
    std::string out;
    std::string x = bytes(a), y = bytes(b);
    for (auto &f : fields)
        if (x.compare(f.off, f.len, y, f.off, f.len) != 0)
            out += std::string(f.name) + ": <" + x.substr(f.off, f.len) + "> vs <" + y.substr(f.off, f.len) + ">\n";
    if (out.empty() && x != y)
        out = "another field differs";
    return out;
}

class Lb : public mstest::MsTest {
protected:
    void SetUp() override
    {
        mstest::MsTest::SetUp();
        services.clear();
        nip_sys.getservbyname = serviceByName;
        NiSetParam(NIP_BUF_OPCOD, 1);  // no port remembered from another test
        LgReset();
        LgSetParam(LGP_TIMEOUT, 2000);
    }
    void TearDown() override
    {
        LgReset();
        LgSetParam(LGP_TIMEOUT, 10000);
        services.clear();
        mstest::MsTest::TearDown();  // puts the system calls back
    }
    // The fake answers for the system PRD.
    void serve(const FakeMsg &fake)
    {
        services["sapmsPRD"] = (unsigned short)fake.port;
        NiSetParam(NIP_BUF_OPCOD, 1);
    }
};

// The record after a selection of the server `name` (blank: none known) at
// `addr` with dispatcher port `port`.
RFCIO_OPTIONS selected(RFCIO_OPTIONS o, const std::string &name, const std::string &addr, const std::string &sysnr,
                       const std::string &gwhost, const std::string &gwserv)
{
    setField(o.host, name.empty() ? addr : name);
    setField(o.sysnr, sysnr);
    setField(o.proghost, name.empty() ? "" : name + std::string(1, '\0'));
    setField(o.gwhost, gwhost);
    setField(o.gwserv, gwserv);
    return o;
}

}  // namespace

// One table: the fake's favourites and servers, the group asked for, and
// what the selection gives. The default fake has PUBLIC on 127.0.0.2:3200
// (appsrv1) and SPACE on 127.0.0.3:3201 (appsrv2).
TEST_F(Lb, SelectsTheGroupsServer)
{
    struct Case {
        const char *what;
        std::vector<std::string> switches;
        const char *group;
        int rc;
        const char *server, *addr, *sysnr, *gwserv;  // when rc is 0
    } cases[] = {
        {"plain", {}, "PUBLIC", 0, "appsrv1", "127.0.0.2", "00", "3300"},
        {"quoted", {}, "\"PUBLIC\"", 0, "appsrv1", "127.0.0.2", "00", "3300"},
        {"opening quote only", {}, "\"PUBLIC", 0, "appsrv1", "127.0.0.2", "00", "3300"},
        {"second group", {}, "SPACE", 0, "appsrv2", "127.0.0.3", "01", "3301"},
        {"any", {}, "any", 0, "appsrv2", "127.0.0.3", "01", "3301"},
        {"ANY", {}, "ANY", 0, "appsrv2", "127.0.0.3", "01", "3301"},
        {"server not in the list",
         {"--favorite", "FAR,10.9.8.7,3205,F", "--favorite", "PUBLIC,127.0.0.2,3200"},
         "FAR", 0, "", "10.9.8.7", "05", "3305"},
        {"unknown group", {}, "NOPE", RFC_LB_NOGROUP, nullptr, nullptr, nullptr, nullptr},
        {"case matters", {}, "public", RFC_LB_NOGROUP, nullptr, nullptr, nullptr, nullptr},
        {"prefix of a group", {}, "PUB", RFC_LB_NOGROUP, nullptr, nullptr, nullptr, nullptr},
        {"Any is a name", {}, "Any", RFC_LB_NOGROUP, nullptr, nullptr, nullptr, nullptr},
        {"a lone quote", {}, "\"", RFC_LB_NOGROUP, nullptr, nullptr, nullptr, nullptr},
        {"any with one group", {"--favorite", "ONE,127.0.0.2,3200"}, "any", RFC_LB_NOGROUP, nullptr, nullptr,
         nullptr, nullptr},
        {"any without servers", {"--client", "gui,h,-,0,127.0.0.4,0"}, "any", RFC_LB_NOGROUP, nullptr, nullptr,
         nullptr, nullptr},
        {"no favourites", {"--fav-eyecatcher", "XX_EYECAT"}, "PUBLIC", RFC_LB_NOGROUP, nullptr, nullptr, nullptr,
         nullptr},
        // Answers the record cannot take.
        {"port without a system number", {"--favorite", "WEB,127.0.0.2,80"}, "WEB", RFC_LB_MSFAILED, nullptr,
         nullptr, nullptr, nullptr},
        {"port of three digits", {"--favorite", "WEB,127.0.0.2,320"}, "WEB", RFC_LB_MSFAILED, nullptr, nullptr,
         nullptr, nullptr},
        {"port whose gateway has no port", {"--favorite", "WEB,127.0.0.2,3900"}, "WEB", RFC_LB_MSFAILED, nullptr,
         nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeMsg fake(c.switches);
        serve(fake);
        LgSetParam(LGP_TIMEOUT, 1);
        ErrClear();
        RFCIO_OPTIONS o = groupOptions("127.0.0.1", "PRD", c.group);
        const RFCIO_OPTIONS before = o;
        unsigned char address[4] = {9, 9, 9, 9};
        ASSERT_EQ(ab_lg(&o, address), c.rc);
        EXPECT_TRUE(fake.waitFor("1 request op=5"));  // the server list
        EXPECT_TRUE(fake.waitFor("1 admin recs=1"));  // the favourites
        int timeout = 0;
        LgGetParam(LGP_TIMEOUT, &timeout);
        EXPECT_EQ(timeout, 10000);
        if (c.rc != 0) {
            EXPECT_EQ(bytes(o), bytes(before)) << diff(o, before);
            EXPECT_EQ(mstest::hex(address, 4), "09090909");
            if (c.rc == RFC_LB_MSFAILED) {
                EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "LG");
                EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("no dispatcher port"), std::string::npos)
                    << ErrGetFld(ERR_FLD_ERROR);
            }
            continue;
        }
        RFCIO_OPTIONS want = selected(before, c.server, c.addr, c.sysnr, c.addr, c.gwserv);
        EXPECT_EQ(bytes(o), bytes(want)) << diff(o, want);
        in_addr a;
        ASSERT_EQ(inet_pton(AF_INET, c.addr, &a), 1);
        EXPECT_EQ(mstest::hex(address, 4), mstest::hex(&a, 4));
    }
}

// The message server reached through a router (its port in the route, as
// the router cannot know the system's service names): the gateway is
// reached through the same router, with the chosen server as the last host
// and the rest of the route after it.
TEST_F(Lb, ThroughARouter)
{
    FakeMsg fake;
    nitest::Peer router({});
    std::string via = "/H/127.0.0.1/S/" + std::to_string(router.port) + "/H/";
    std::string rest = "/S/" + fake.service;
    RFCIO_OPTIONS o = groupOptions(via + "127.0.0.1" + rest, "PRD", "PUBLIC");
    const RFCIO_OPTIONS before = o;
    unsigned char address[4] = {0, 0, 0, 0};
    ASSERT_EQ(ab_lg(&o, address), 0) << ErrGetFld(ERR_FLD_ERROR);
    RFCIO_OPTIONS want = selected(before, "appsrv1", "127.0.0.2", "00", via + "127.0.0.2" + rest, "3300");
    EXPECT_EQ(bytes(o), bytes(want)) << diff(o, want);
    // The message server was asked through the router.
    EXPECT_TRUE(router.has("sent pong, relaying to " + fake.service));
}

// A message server that fails or cannot be reached: 1, its record is the
// error, and the option record stays.
TEST_F(Lb, MessageServerFails)
{
    struct Case {
        const char *what;
        std::vector<std::string> switches;  // none: nothing listens
        const char *component;
    } cases[] = {
        {"refuses the login", {"--login", "errno:-3"}, "MS (message handling interface)"},
        {"not reachable", {}, "NI (network interface)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FakeMsg> fake;
        if (!c.switches.empty()) {
            fake = std::make_unique<FakeMsg>(c.switches);
            serve(*fake);
        } else {
            unsigned short port = 0;
            NI_HDL l = listenLocal(&port);
            NiCloseHandle(l);
            services["sapmsPRD"] = port;
        }
        NiSetParam(NIP_BUF_OPCOD, 1);
        ErrClear();
        RFCIO_OPTIONS o = groupOptions("127.0.0.1", "PRD", "PUBLIC");
        const RFCIO_OPTIONS before = o;
        unsigned char address[4] = {0, 0, 0, 0};
        EXPECT_EQ(ab_lg(&o, address), RFC_LB_MSFAILED);
        EXPECT_EQ(bytes(o), bytes(before)) << diff(o, before);
        ASSERT_EQ(ErrIsAInfo(), 1);
        EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), c.component);
        EXPECT_STRNE(ErrGetFld(ERR_FLD_ERROR), "");
        char snc[RFC_LB_SNCNAME] = "unchanged";
        ErrClear();
        EXPECT_EQ(ab_lg_snc(&o, nullptr, snc, address), RFC_LB_MSFAILED);
        EXPECT_EQ(bytes(o), bytes(before)) << diff(o, before);
        EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), c.component);
        EXPECT_STREQ(snc, "unchanged");
        EXPECT_EQ(MsIsAttached(), 0);
    }
}

// With SNC: the favourite's address and port and its server's SNC name;
// the secure gateway service.
TEST_F(Lb, SelectsWithSnc)
{
    struct Case {
        const char *what;
        std::vector<std::string> switches;
        const char *group;
        int rc;
        const char *error;  // text of the error record when rc is 1
    } cases[] = {
        {"found", {}, "PUBLIC", 0, nullptr},
        {"unknown group", {}, "NOPE", RFC_LB_MSFAILED, "Group NOPE not found"},
        {"server without SNC", {}, "SPACE", RFC_LB_MSFAILED, "SNC not active for server 127.0.0.3/3201"},
        {"port without a system number",
         {"--favorite", "WEB,127.0.0.5,80", "--snc", "127.0.0.5:80=p:CN=web"},
         "WEB", RFC_LB_MSFAILED, "no dispatcher port"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> sw = c.switches;
        sw.insert(sw.end(), {"--snc", "127.0.0.2:3200=p:CN=appsrv1, O=test", "--snc", "127.0.0.3:3201=-"});
        FakeMsg fake(sw);
        serve(fake);
        ErrClear();
        RFCIO_OPTIONS o = groupOptions("127.0.0.1", "PRD", c.group);
        const RFCIO_OPTIONS before = o;
        unsigned char address[4] = {0, 0, 0, 0};
        char snc[RFC_LB_SNCNAME] = "unchanged";
        ASSERT_EQ(ab_lg_snc(&o, "p:CN=ignored", snc, address), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(bytes(o), bytes(before)) << diff(o, before);
            EXPECT_STREQ(snc, "unchanged");
            EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find(c.error), std::string::npos)
                << ErrGetFld(ERR_FLD_ERROR);
            continue;
        }
        EXPECT_STREQ(snc, "p:CN=appsrv1, O=test");
        EXPECT_EQ(mstest::hex(address, 4), "7f000002");
        RFCIO_OPTIONS want = selected(before, "", "127.0.0.2", "00", "127.0.0.2", "");
        setField(want.proghost, std::string("127.0.0.2") + '\0');
        memset(want.gwserv, 0, sizeof want.gwserv);
        memcpy(want.gwserv, "sapgw00s", 8);
        EXPECT_EQ(bytes(o), bytes(want)) << diff(o, want);
        EXPECT_TRUE(fake.waitFor("request op=9 len=266"));
    }
}

// The message server's address from the option record.
TEST(LbPieces, MessageServerAddress)
{
    struct Case {
        const char *host, *sysname, *wantHost, *wantService;
    } cases[] = {
        {"mshost", "3601", "mshost", "3601"},
        {"mshost", "PRD", "mshost", "sapmsPRD"},
        {"mshost", "360", "mshost", "sapms360"},
        {"mshost", "36O1", "mshost", "sapms36O1"},
        {"mshost", "ABCDEFGH", "mshost", "sapmsABCDEFGH"},
        {"/H/router/H/mshost", "PRD", "/H/router/H/mshost", "sapmsPRD"},
    };
    for (const auto &c : cases) {
        RFCIO_OPTIONS o = groupOptions(c.host, c.sysname, "G");
        char host[RFC_LB_MSHOST], service[RFC_LB_MSSERV];
        pm_check(&o, host, service);
        EXPECT_STREQ(host, c.wantHost);
        EXPECT_STREQ(service, c.wantService) << c.sysname;
    }
    // A host that fills its field.
    std::string full(100, 'h');
    RFCIO_OPTIONS o = groupOptions(full, "PRD", "G");
    char host[RFC_LB_MSHOST], service[RFC_LB_MSSERV];
    pm_check(&o, host, service);
    EXPECT_EQ(std::string(host), full);
}

// The rewrite on its own: routes, and what it refuses (the record unchanged).
TEST(LbPieces, Rewrite)
{
    std::string r97 = "/H/" + std::string(90, 'r') + "/H/m";  // 97 characters
    std::string r93 = "/H/" + std::string(86, 'r') + "/H/m";  // room for exactly 8 more
    struct Case {
        std::string address, service, route;
        const char *gwhost;  // null: refused with a text containing `error`
        const char *error;
    } cases[] = {
        {"10.1.2.3", "3200", "mshost", "10.1.2.3", nullptr},
        {"10.1.2.3", "3245", "", "10.1.2.3", nullptr},
        {"10.1.2.3", "3200", "/H/router/H/mshost", "/H/router/H/10.1.2.3", nullptr},
        {"10.1.2.3", "3200", "/H/r1/S/3299/H/mshost/S/3600", "/H/r1/S/3299/H/10.1.2.3/S/3600", nullptr},
        {"10.1.2.3", "3200", "/H/r1/H/r2/H/ms", "/H/r1/H/r2/H/10.1.2.3", nullptr},
        {"10.1.2.3", "3200", r93, nullptr, nullptr},  // exactly 100: filled below
        {"10.1.2.3", "3200", r97, nullptr, "does not fit"},
        {"10.1.2.3", "3200", "/M/mshost", nullptr, "names no host"},
        {"10.1.2", "3200", "", nullptr, "no IPv4 address"},
        {"10.1.2.3.4", "3200", "", nullptr, "no IPv4 address"},
        {"256.1.2.3", "3200", "", nullptr, "no IPv4 address"},
        {"10.1.2.3 ", "3200", "", nullptr, "no IPv4 address"},
        {"010.1.2.3", "3200", "", nullptr, "no IPv4 address"},
        {"a.b.c.d", "3200", "", nullptr, "no IPv4 address"},
        {"", "3200", "", nullptr, "no IPv4 address"},
        {"10.1.2.3", "80", "", nullptr, "no dispatcher port"},
        {"10.1.2.3", "", "", nullptr, "no dispatcher port"},
        {"10.1.2.3", "32x0", "", nullptr, "no dispatcher port"},
        {"10.1.2.3", "3900", "", nullptr, "no dispatcher port"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address + " " + c.service + " " + c.route);
        RFCIO_OPTIONS o = groupOptions(c.route, "PRD", "G");
        const RFCIO_OPTIONS before = o;
        ErrClear();
        int rc = pm_to_options(&o, c.address.c_str(), c.service.c_str(), c.route.c_str());
        std::string gw = c.gwhost != nullptr ? c.gwhost : c.route == r93 ? r93.substr(0, 92) + c.address : "";
        if (gw.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(bytes(o), bytes(before)) << diff(o, before);
            EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find(c.error), std::string::npos)
                << ErrGetFld(ERR_FLD_ERROR);
            continue;
        }
        ASSERT_EQ(rc, 0);
        RFCIO_OPTIONS want = before;
        setField(want.host, c.address);
        setField(want.sysnr, c.service.substr(2, 2));
        setField(want.gwhost, gw);
        setField(want.gwserv, "33" + c.service.substr(2, 2));
        EXPECT_EQ(bytes(o), bytes(want)) << diff(o, want);
    }
    EXPECT_EQ(pm_to_options(nullptr, "10.1.2.3", "3200", ""), -1);
}

// A route that is refused may hold router passwords: the refusal names the
// route without them, in the error record (which the CPI-C driver's message
// shows) and in the trace.
TEST(LbPieces, RefusedRouteKeepsItsPasswordsOut)
{
    const char *routes[] = {"/P/KANARY42/M/mshost", "/W/KANARY42", "/S/3299/p/KANARY42"};
    TrcFile dev;
    FILE *saved = tf;
    int level = ct_level;
    tf = dev.f;
    ct_level = 2;
    for (const char *route : routes) {
        SCOPED_TRACE(route);
        RFCIO_OPTIONS o = groupOptions(route, "PRD", "G");
        ErrClear();
        ASSERT_EQ(pm_to_options(&o, "10.1.2.3", "3200", route), -1);
        std::string error = ErrGetFld(ERR_FLD_ERROR);
        EXPECT_NE(error.find("names no host"), std::string::npos) << error;
        EXPECT_EQ(error.find("KANARY"), std::string::npos) << error;
        EXPECT_EQ(std::string(ErrPr()).find("KANARY"), std::string::npos) << ErrPr();
    }
    tf = saved;
    ct_level = level;
    std::string t = dev.text();
    EXPECT_NE(t.find("names no host"), std::string::npos) << t;
    EXPECT_EQ(t.find("KANARY"), std::string::npos) << t;
}

TEST(LbPieces, AddressBytes)
{
    struct Case {
        const char *text;
        int parts;
        const char *hex;
    } cases[] = {
        {"10.1.2.3", 4, "0a010203"},      {"255.255.255.255", 4, "ffffffff"}, {"10.1", 2, "0a010000"},
        {"", 0, "00000000"},              {"300.1.2.3", 0, "00000000"},       {"1.2.3.4.5", 4, "01020304"},
        {"1..2", 1, "01000000"},          {"99999999999999999999.1", 0, "00000000"},
        {"7.8.9.1000", 3, "07080900"},
    };
    for (const auto &c : cases) {
        unsigned char a[4] = {0xee, 0xee, 0xee, 0xee};
        EXPECT_EQ(rfcIpFromStringToByte(c.text, a), c.parts) << c.text;
        EXPECT_EQ(mstest::hex(a, 4), c.hex) << c.text;
    }
    unsigned char a[4] = {1, 1, 1, 1};
    EXPECT_EQ(rfcIpFromStringToByte(nullptr, a), 0);
    EXPECT_EQ(mstest::hex(a, 4), "00000000");
}

TEST_F(Lb, IgnoresSigpipe)
{
    struct sigaction old, now;
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    EXPECT_EQ(LgTPrvInit(), 0);
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    // A selection sets it as well.
    sigaction(SIGPIPE, &dfl, nullptr);
    FakeMsg fake;
    serve(fake);
    RFCIO_OPTIONS o = groupOptions("127.0.0.1", "PRD", "PUBLIC");
    unsigned char address[4];
    EXPECT_EQ(ab_lg(&o, address), 0);
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGPIPE, &old, nullptr);
}

// The group listing: 86-byte blank-filled records, as many as there is room
// for and groups to fill them.
TEST_F(Lb, ListsTheGroups)
{
    FakeMsg fake({"--favorite", "PUBLIC,127.0.0.2,3200,P", "--favorite", "FAR,10.9.8.7,3205,ABCD",
                  "--favorite", "SPACE,127.0.0.3,3201"});
    std::string rec[] = {
        pad("PUBLIC", 20) + pad("appsrv1", 20) + pad("127.0.0.2", 31) + pad("3200", 11) + pad("P", 4),
        pad("FAR", 20) + pad("", 20) + pad("10.9.8.7", 31) + pad("3205", 11) + pad("ABC", 4),
        pad("SPACE", 20) + pad("appsrv2", 20) + pad("127.0.0.3", 31) + pad("3201", 11) + pad("", 4),
    };
    struct Case {
        int room, want;
    } cases[] = {{5, 3}, {3, 3}, {2, 2}, {0, 0}, {-1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.room);
        RFC_LB_GROUP out[5];
        memset(out, '#', sizeof out);
        int count = c.room;
        ASSERT_EQ(ab_lg_get("127.0.0.1", fake.service.c_str(), out, &count), 0);
        EXPECT_EQ(count, c.want);
        for (int i = 0; i < 5; i++) {
            std::string got((const char *)&out[i], sizeof out[i]);
            EXPECT_EQ(got, i < c.want ? rec[i] : std::string(86, '#')) << i;
        }
    }
    // No groups, and a server that is not there.
    {
        FakeMsg none({"--fav-eyecatcher", "XX_EYECAT"});
        RFC_LB_GROUP out[2];
        int count = 2;
        EXPECT_EQ(ab_lg_get("127.0.0.1", none.service.c_str(), out, &count), 0);
        EXPECT_EQ(count, 0);
    }
    unsigned short port = 0;
    NI_HDL l = listenLocal(&port);
    NiCloseHandle(l);
    RFC_LB_GROUP out[2];
    int count = 2;
    ErrClear();
    EXPECT_EQ(ab_lg_get("127.0.0.1", std::to_string(port).c_str(), out, &count), RFC_LB_MSFAILED);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "NI (network interface)");
    EXPECT_EQ(ab_lg_get("127.0.0.1", fake.service.c_str(), out, nullptr), RFC_LB_INITFAILED);
}

// Client opens through the CPI-C driver that name a logon group. The chosen
// server's gateway listens at a fixed port (33 and the system number), which
// no test may rely on: the open is expected to fail there, and its connect
// description shows where it was directed.
class LbCpix : public CpixTest {
protected:
    void SetUp() override
    {
        CpixTest::SetUp();
        services.clear();
        nip_sys.getservbyname = serviceByName;
        LgReset();
    }
    void TearDown() override
    {
        LgReset();
        LgSetParam(LGP_TIMEOUT, 10000);
        services.clear();
        NiPSysDefaults();
        NiSetParam(NIP_BUF_OPCOD, 1);
        MsFreeResource();
        CpixTest::TearDown();
    }
};

TEST_F(LbCpix, OpensTheGroupsServer)
{
    struct Case {
        const char *group;
        const char *message;  // the start of the stored message
        bool rewritten;
    } cases[] = {
        {"PUBLIC", nullptr, true},
        {"NOPE", "Selected group NOPE not found\nConnect_PM  MSHOST=127.0.0.1, R3NAME=PRD, GROUP=NOPE\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.group);
        FakeMsg fake({"--client", "appsrv9,host9,sapdp97,1,127.0.0.1,3297", "--favorite", "PUBLIC,127.0.0.1,3297"});
        services["sapmsPRD"] = (unsigned short)fake.port;
        NiSetParam(NIP_BUF_OPCOD, 1);
        FakeGateway gw;
        RFCIO_OPTIONS o = groupOptions("127.0.0.1", "PRD", c.group);
        o.type[0] = 'I';
        const RFCIO_OPTIONS before = o;
        ab_rfcmsgclear();
        EXPECT_EQ(ab_rfcopen("DEST", 4, 0, nullptr, 0, RFC_CHANNEL_EXT, &o, nullptr), 0u);
        std::string msg = ab_rfcmsgget();
        EXPECT_TRUE(fake.waitFor("1 admin recs=1"));
        EXPECT_EQ(gw.linesWith("1 ").size(), 0u);  // the configured gateway is not the one
        if (!c.rewritten) {
            EXPECT_EQ(bytes(o), bytes(before)) << diff(o, before);
            EXPECT_EQ(msg, c.message);
            EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_MESSAGE);
            continue;
        }
        // Directed to appsrv9's gateway; the driver then names the server
        // in the host field (from the program host).
        RFCIO_OPTIONS want = selected(before, "appsrv9", "127.0.0.1", "97", "127.0.0.1", "3397");
        EXPECT_EQ(bytes(o), bytes(want)) << diff(o, want);
        EXPECT_NE(msg.find("GWHOST=127.0.0.1, GWSERV=3397, ASHOST=appsrv9, SYSNR=97"), std::string::npos) << msg;
    }
}
