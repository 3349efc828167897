// Router route strings, the route record, route connects through one and two
// fake routers (which check the "NI_ROUTE" record field by field with
// Python's struct), router errors, silent and dribbling routers, a ping in the
// middle of a packet, and passwords that never reach a trace.
#include <cerrno>
#include <functional>
#include <random>
#include <thread>

#include "nitest.h"

using namespace nitest;

#if defined(__SANITIZE_ADDRESS__)
#define NI_FREE_HOOKS 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, size_t),
                                                        void (*freeHook)(const volatile void *));
#endif

namespace {

// Blocks allocated while a test watches, and how many of them still held a
// canary when they were freed (the address sanitizer calls the free hook
// before the block is released).
namespace freewatch {
const size_t kMax = 16384;
const volatile void *blocks[kMax];
size_t sizes[kMax];
size_t count = 0;
bool armed = false;
bool overflow = false;
std::string canary;
int dirty = 0;

void onMalloc(const volatile void *p, size_t n)
{
    if (!armed)
        return;
    if (count == kMax) {
        overflow = true;
        return;
    }
    blocks[count] = p;
    sizes[count++] = n;
}

void onFree(const volatile void *p)
{
    for (size_t i = 0; i < count; i++) {
        if (blocks[i] != p)
            continue;
        if (memmem((const void *)p, sizes[i], canary.data(), canary.size()) != nullptr)
            dirty++;
        blocks[i] = nullptr;
        return;
    }
}
}  // namespace freewatch

struct Hop {
    std::string host, serv, pass;
    bool operator==(const Hop &o) const { return host == o.host && serv == o.serv && pass == o.pass; }
};

static std::ostream &operator<<(std::ostream &os, const Hop &h)
{
    return os << "{" << h.host << "," << h.serv << "," << h.pass << "}";
}

// The hops of a route record, read from its area as the wire layout has them.
static std::vector<Hop> hopsOf(const NI_IROUTE &r)
{
    std::vector<Hop> out;
    uint32_t used = ni_get32(r.space), off = 0;
    for (int i = 0; i < r.hops; i++) {
        Hop h;
        std::string *f[3] = {&h.host, &h.serv, &h.pass};
        for (std::string *s : f) {
            *s = std::string(r.area + off);
            off += (uint32_t)s->size() + 1;
        }
        out.push_back(h);
    }
    EXPECT_EQ(off, used);
    return out;
}

class NiRoute : public NiTest {
protected:
    NI_IROUTE route;
    NI_RC parse(const std::string &text, const std::string &serv = "3300")
    {
        return NiIHostToRoute(text.c_str(), serv.c_str(), NI_MESG_IO, &route);
    }
};

TEST_F(NiRoute, RouteStringsAndTheirHops)
{
    const struct {
        std::string text, serv;
        std::vector<Hop> hops;
    } cases[] = {
        {"myhost", "sapgw00", {{"myhost", "sapgw00", ""}}},
        {"/H/r1/H/r2/H/target", "3300", {{"r1", "3299", ""}, {"r2", "3299", ""}, {"target", "3300", ""}}},
        {"/H/gw1/S/3298/W/pw/H/host2/S/sapdp00", "3300", {{"gw1", "3298", ""}, {"host2", "sapdp00", "pw"}}},
        {"/H/r/P/rpw/H/t/S/sapgw01/P/tpw", "3300", {{"r", "3299", "rpw"}, {"t", "sapgw01", "tpw"}}},
        // Markers in any order within a hop; a password never ends up in a
        // host or service name.
        {"/H/h/P/pw/S/s", "3300", {{"h", "s", "pw"}}},
        {"/H/x/P/a/W/b/H/y", "3300", {{"x", "3299", "a"}, {"y", "3300", "b"}}},
        {"/H/x/W/b/P/a/H/y/S/7", "3300", {{"x", "3299", "a"}, {"y", "7", "b"}}},
        {"/H/a/P/p/q/H/b", "3300", {{"a", "3299", "p/q"}, {"b", "3300", ""}}},
        {"/H/last/W/ignored", "3300", {{"last", "3300", ""}}},
        {"/H/h\xe9t", "3300", {{"h#t", "3300", ""}}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(parse(c.text, c.serv), 0) << c.text;
        EXPECT_EQ(memcmp(route.eye, "NI_ROUTE\0", 9), 0);
        EXPECT_EQ(route.rversion, 2);
        EXPECT_EQ(route.niversion, 34);
        EXPECT_EQ(route.hops, c.hops.size());
        EXPECT_EQ(route.left, c.hops.size());
        EXPECT_EQ(hopsOf(route), c.hops) << c.text;
    }
}

TEST_F(NiRoute, WhatCannotBeReadUnambiguouslyOrDoesNotFitIsRefused)
{
    const struct {
        std::string text;
        NI_RC rc;
    } cases[] = {
        {"/H/a/S/1/S/2", NIEINVAL},
        {"/H/a/P/1/P/2", NIEINVAL},
        {"/H/a/W/x/H/b/P/y", NIEINVAL},
        {"host/P/pw", NIEINVAL},
        {"/H/P/pw", NIEINVAL},
        {"/H/W/W/pw", NIEINVAL},
        {"/H/h/S/P/pw", NIEINVAL},
        {"host/S/3300", NIEINVAL},
        {"/H/" + std::string(59, 'h'), 0},
        {"/H/" + std::string(60, 'h'), NIEINVAL},
        {"/H/h/S/" + std::string(29, '1'), 0},
        {"/H/h/S/" + std::string(30, '1'), NIEINVAL},
        {"/H/h/P/" + std::string(19, 'p'), 0},
        {"/H/h/P/" + std::string(20, 'p'), NIEINVAL},
        {"/H/a/W/" + std::string(20, 'p') + "/H/b", NIEINVAL},
        {std::string(60, 'h'), NIEINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.text), c.rc) << c.text.substr(0, 40);

    std::string r255, r256;
    for (int i = 0; i < 255; i++)
        r255 += "/H/a";
    r256 = r255 + "/H/a";
    EXPECT_EQ(parse(r255), 0);
    EXPECT_EQ(route.hops, 255);
    EXPECT_EQ(parse(r256), NIEINVAL);
    std::string full;
    for (int i = 0; i < 200; i++)
        full += "/H/" + std::string(50, 'h');
    EXPECT_EQ(parse(full), NIETOO_SMALL);
}

TEST_F(NiRoute, TakingTheFirstHopMovesTheNextHopOffset)
{
    ASSERT_EQ(parse("/H/r1/H/r2/H/target", "3300"), 0);
    char host[NI_ROUTE_HOST_LN], serv[NI_ROUTE_SERV_LN], pass[NI_ROUTE_PASS_LN];
    ASSERT_EQ(NiIRouteGetNxt(&route, route.next, host, serv, pass, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(host, "r1");
    EXPECT_STREQ(serv, "3299");
    EXPECT_STREQ(pass, "");
    EXPECT_EQ(ni_get32(route.next), 9u);  // "r1\0" "3299\0" "\0"
    int count = 0;
    NI_ROUTE_ROW rows[2];
    EXPECT_EQ(NiRouteToTable(&count, "/H/a/H/b/S/3300/H/c", rows, 2), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(rows[0].host, "b");
    EXPECT_STREQ(rows[0].serv, "3300");
    EXPECT_STREQ(rows[1].host, "c");
    EXPECT_STREQ(rows[1].serv, "");
    EXPECT_EQ(NiRouteToTable(&count, "/H/a/H/b", nullptr, 0), 0);
    EXPECT_EQ(count, 2);
}

// ---- connects through the fake router ----

class NiRouteConnect : public NiTest {
protected:
    std::string hop(int port, const std::string &extra = "")
    {
        return "/H/127.0.0.1/S/" + std::to_string(port) + extra;
    }
    void exchange(NI_HDL client, NI_HDL listener)
    {
        NI_HDL srv = NI_INVALID_HDL;
        ASSERT_EQ(NiAccept(listener, 5000, &srv, nullptr), 0);
        int n = 0;
        char buf[64];
        ASSERT_EQ(NiWrite(client, "through", 7, 5000, &n), 0);
        ASSERT_EQ(NiRead(srv, buf, sizeof buf, 5000, &n), 0);
        EXPECT_EQ(std::string(buf, (size_t)n), "through");
        ASSERT_EQ(NiWrite(srv, "back", 4, 5000, &n), 0);
        ASSERT_EQ(NiRead(client, buf, sizeof buf, 5000, &n), 0);
        EXPECT_EQ(std::string(buf, (size_t)n), "back");
        NiCloseHandle(srv);
    }
};

TEST_F(NiRouteConnect, ThroughOneRouter)
{
    Peer router({});
    unsigned short port = 0;
    NI_HDL l = listenLocal(&port);
    NI_HDL h = NI_INVALID_HDL;
    std::string r = hop(router.port, "/W/hop2pw") + hop(port);
    ASSERT_EQ(NiConnect(r.c_str(), "3300", 5000, &h), 0);
    EXPECT_EQ(nitab[h].bufhdl, nullptr);  // a plain handle again
    EXPECT_EQ(nitab[h].flags & NI_FL_LOCAL, 0);
    exchange(h, l);
    EXPECT_TRUE(router.has("1 check ok"));
    EXPECT_TRUE(router.has("1 hops 2"));
    EXPECT_TRUE(router.has("1 left 1"));
    EXPECT_TRUE(router.has("1 niversion 34"));
    EXPECT_TRUE(router.has("1 talkmode 0"));
    EXPECT_TRUE(router.has("1 hop 0 host=127.0.0.1 serv=" + std::to_string(router.port) + " pass=\n"));
    EXPECT_TRUE(router.has("1 hop 1 host=127.0.0.1 serv=" + std::to_string(port) + " pass=hop2pw"));
}

TEST_F(NiRouteConnect, ThroughTwoRoutersBuffered)
{
    Peer first({}), second({});
    unsigned short port = 0;
    NI_HDL l = listenLocal(&port);
    NI_HDL h = NI_INVALID_HDL;
    std::string r = hop(first.port) + hop(second.port) + hop(port);
    ASSERT_EQ(NiBufConnect(r.c_str(), nullptr, 5000, &h), 0);
    EXPECT_EQ(nitab[h].bufhdl->bufstat, NIBUF_OK);
    exchange(h, l);
    EXPECT_TRUE(first.has("1 left 2"));
    EXPECT_TRUE(first.has("1 forwarded to " + std::to_string(second.port)));
    EXPECT_TRUE(second.has("1 check ok"));
    EXPECT_TRUE(second.has("1 left 1"));
    EXPECT_TRUE(second.has("1 sent pong"));
}

TEST_F(NiRouteConnect, ARawRouteAsksForARawPartnerConnection)
{
    Peer router({});
    int port = 0;
    int raw = rawListen(&port);
    NI_HDL h = NI_INVALID_HDL;
    std::string r = hop(router.port) + hop(port);
    ASSERT_EQ(NiBufRawConnect(r.c_str(), nullptr, 5000, &h), 0);
    EXPECT_TRUE(router.has("1 talkmode 1"));
    int srv = accept(raw, nullptr, nullptr);
    ASSERT_GE(srv, 0);
    int n = 0;
    ASSERT_EQ(NiWrite(h, "unframed", 8, 5000, &n), 0);
    EXPECT_EQ(rawRecv(srv, 8), "unframed");
    close(srv);
    close(raw);
}

TEST_F(NiRouteConnect, EveryRouterCodeComesBackWithTheRoutersRecord)
{
    for (int code = -104; code <= -90; code++) {
        if (code == -101 || code == -103)
            continue;
        Peer router({"--mode", "error", "--code", std::to_string(code)});
        NI_HDL h = 5;
        std::string r = hop(router.port) + "/H/partner";
        EXPECT_EQ(NiConnect(r.c_str(), "3300", 5000, &h), code);
        EXPECT_EQ(h, NI_INVALID_HDL);
        std::string want = "route refused by test router (code " + std::to_string(code) + ")";
        EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), want.c_str());
        // An SNC failure is taken over under the NI component; its texts stay.
        EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), code == NIEROUT_SNC_FAILURE ? "NI (network interface)" : "SAProuter");
    }
    Peer refusing({"--refuse-host"});
    NI_HDL h = NI_INVALID_HDL;
    std::string r = hop(refusing.port) + "/H/elsewhere";
    EXPECT_EQ(NiBufConnect(r.c_str(), "3300", 5000, &h), NIEROUT_HOST_UNKNOWN);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "hostname 'elsewhere' unknown");
}

TEST_F(NiRouteConnect, ASilentRouterLeavesTheRoutePending)
{
    Peer router({"--mode", "silent"});
    std::string r = hop(router.port) + "/H/partner";
    NI_HDL h = NI_INVALID_HDL;
    ASSERT_EQ(NiBufConnect(r.c_str(), "3300", 100, &h), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-12");
    EXPECT_EQ(nitab[h].bufhdl->bufstat, NIBUF_CONN_WAIT);
    NIBUF *b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, 4, "t"), 0);
    b->len = 4;
    EXPECT_EQ(NiBufSend(h, &b, 0), NIETIMEOUT);  // the handshake still runs
    EXPECT_NE(b, nullptr);
    NiBufFree(&b);
    NIBUF *in = nullptr;
    EXPECT_EQ(NiBufReceive(h, &in, 50), NIETIMEOUT);

    NI_HDL p = NI_INVALID_HDL;
    ASSERT_EQ(NiConnect(r.c_str(), "3300", 100, &p), 0);
    EXPECT_EQ(nitab[p].check_state, 1);
    char buf[8];
    int n = 0;
    EXPECT_EQ(NiRead(p, buf, sizeof buf, 50, &n), NIETIMEOUT);
}

// A router answer that is not whole when a plain connect's time-out ends
// (the router answers late, or its answer comes in pieces): the handle stays
// buffered until the answer is complete, so no part of it reaches the
// application as data, and a refusal that completes later is reported as the
// refusal, with the router's record.
TEST_F(NiRouteConnect, ARouterAnswerSplitAcrossTheTimeOutIsNeverData)
{
    const struct {
        const char *name;
        std::vector<std::string> switches;
        NI_RC readRc;
    } cases[] = {
        {"pong, nothing in time", {"--mode", "probe", "--answer-part", "0"}, 0},
        {"pong, length and two bytes in time", {"--mode", "probe", "--answer-part", "6"}, 0},
        {"pong, a length in part", {"--mode", "probe", "--answer-part", "2"}, 0},
        {"refusal, its first bytes in time", {"--mode", "error", "--code", "-94", "--answer-part", "10"},
         NIEROUT_PERM_DENIED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Peer router(c.switches);
        std::string r = hop(router.port) + "/H/partner";
        NI_HDL h = NI_INVALID_HDL;
        ASSERT_EQ(NiConnect(r.c_str(), "3300", 1000, &h), 0);
        EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-12");
        router.cmd("rest");
        char buf[64];
        int n = -1;
        if (c.readRc == 0) {
            router.cmd("packet 6869");
            EXPECT_EQ(NiRead(h, buf, sizeof buf, 5000, &n), 0);
            EXPECT_EQ(std::string(buf, (size_t)(n > 0 ? n : 0)), "hi");
            EXPECT_EQ(nitab[h].check_state, 0);
            EXPECT_EQ(NiWrite(h, "back", 4, 5000, &n), 0);
            EXPECT_EQ(router.cmd("read"), "data 4 6261636b");
        } else {
            EXPECT_EQ(NiRead(h, buf, sizeof buf, 5000, &n), c.readRc);
            EXPECT_EQ(n, 0);
            EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "route refused by test router (code -94)");
        }
        NiCloseHandle(h);
    }
}

// A raw connection has no framing in which a late answer could be told from
// data, and its reads never look for control packets: a raw plain connect
// whose router answer is not whole in time fails with NIECONN_PENDING
// instead of handing the pong or the refusal to the application.
TEST_F(NiRouteConnect, ARawConnectWithoutTheWholeAnswerIsPending)
{
    const std::vector<std::string> late[] = {
        {"--mode", "probe", "--answer-part", "0"},
        {"--mode", "probe", "--answer-part", "6"},
        {"--mode", "error", "--code", "-94", "--answer-part", "10"},
    };
    for (const auto &switches : late) {
        SCOPED_TRACE(switches[1] + " " + switches.back());
        Peer router(switches);
        std::string r = hop(router.port) + "/H/partner";
        NI_HDL h = 5;
        EXPECT_EQ(NiRawConnect(r.c_str(), "3300", 500, &h), NIECONN_PENDING);
        EXPECT_EQ(h, NI_INVALID_HDL);
        EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-12");
    }
    // Answered in time, the raw connection carries bytes as they stand.
    Peer router({});
    int port = 0;
    int raw = rawListen(&port);
    NI_HDL h = NI_INVALID_HDL;
    std::string r = hop(router.port) + hop(port);
    ASSERT_EQ(NiRawConnect(r.c_str(), nullptr, 5000, &h), 0);
    EXPECT_EQ(nitab[h].bufhdl, nullptr);
    int srv = accept(raw, nullptr, nullptr);
    ASSERT_GE(srv, 0);
    int n = 0;
    ASSERT_EQ(NiRawWrite(h, "unframed", 8, 5000, &n), 0);
    EXPECT_EQ(rawRecv(srv, 8), "unframed");
    rawSend(srv, "back");
    char buf[16];
    ASSERT_EQ(NiRawRead(h, buf, sizeof buf, 5000, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "back");
    close(srv);
    close(raw);
}

static int writevCalls = 0;
static ssize_t writevTenBytesOnce(int fd, const struct iovec *iov, int)
{
    if (writevCalls++ == 0) {
        struct iovec one = iov[0];
        one.iov_len = one.iov_len > 10 ? 10 : one.iov_len;
        return writev(fd, &one, 1);
    }
    errno = EAGAIN;
    return -1;
}

// A route record that goes out in pieces on a plain connect: the rest stays
// queued on the handle and goes out with its next operation; nothing of it
// is lost when the connect returns.
TEST_F(NiRouteConnect, ARouteRecordThatGoesOutInPiecesIsNotLost)
{
    Peer router({});
    unsigned short port = 0;
    NI_HDL l = listenLocal(&port);
    nip_sys.writev = writevTenBytesOnce;
    writevCalls = 0;
    NI_HDL h = NI_INVALID_HDL;
    std::string r = hop(router.port) + hop(port);
    ASSERT_EQ(NiConnect(r.c_str(), nullptr, 200, &h), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-12");
    ASSERT_NE(nitab[h].bufhdl, nullptr);
    EXPECT_NE(nitab[h].bufhdl->out, nullptr);
    NiPSysDefaults();
    char buf[8];
    int n = 0;
    // The read pushes the rest out and takes the router's answer.
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 300, &n), NIETIMEOUT);
    EXPECT_EQ(nitab[h].bufhdl->bufstat, NIBUF_OK);
    EXPECT_TRUE(router.has("1 check ok"));
    exchange(h, l);
}

// Route records carry the routers' passwords: whatever becomes of a route
// connect (a first hop that cannot be resolved or is not reached, a record
// that goes out whole, or in pieces whose rest waits in the out-queue until
// it is sent or the handle is closed), no block freed on the way still holds
// a password.
TEST_F(NiRouteConnect, RouteRecordsAreWipedBeforeTheyAreFreed)
{
#ifndef NI_FREE_HOOKS
    GTEST_SKIP() << "needs the allocation hooks of the address sanitizer";
#else
    static bool installed = false;
    if (!installed)
        installed = __sanitizer_install_malloc_and_free_hooks(freewatch::onMalloc, freewatch::onFree) != 0;
    ASSERT_TRUE(installed);
    const std::string pw = "Kx7canaryQz";
    freewatch::canary = pw;
    Peer router({"--mode", "probe"});
    int closedPort = 0;
    close(rawListen(&closedPort));
    const std::string unknownService = "/H/127.0.0.1/S/tarvex-no-such-service/W/" + pw + "/H/partner";
    const std::string unreached = hop(closedPort, "/W/" + pw) + "/H/partner";
    const std::string routed = hop(router.port, "/P/" + pw + "/W/" + pw) + "/H/partner";
    auto connect = [&](const std::string &r, int timeout) {
        NI_HDL h = NI_INVALID_HDL;
        NI_RC rc = NiConnect(r.c_str(), "3300", timeout, &h);
        return std::make_pair(rc, h);
    };
    const struct {
        const char *name;
        std::function<void()> run;
    } cases[] = {
        {"first hop's service unknown", [&] { EXPECT_NE(connect(unknownService, 1000).first, 0); }},
        {"first hop not reached", [&] { EXPECT_EQ(connect(unreached, 1000).first, NIECONN_REFUSED); }},
        {"record out whole",
         [&] {
             auto c = connect(routed, 5000);
             EXPECT_EQ(c.first, 0);
             NiCloseHandle(c.second);
         }},
        {"record's rest sent later",
         [&] {
             nip_sys.writev = writevTenBytesOnce;
             writevCalls = 0;
             auto c = connect(routed, 200);
             NiPSysDefaults();
             ASSERT_EQ(c.first, 0);
             ASSERT_NE(nitab[c.second].bufhdl->out, nullptr);
             char buf[8];
             int n = 0;
             EXPECT_EQ(NiRead(c.second, buf, sizeof buf, 300, &n), NIETIMEOUT);
             EXPECT_EQ(nitab[c.second].bufhdl->out, nullptr);
             NiCloseHandle(c.second);
         }},
        {"record's rest dropped by a close",
         [&] {
             nip_sys.writev = writevTenBytesOnce;
             writevCalls = 0;
             auto c = connect(routed, 200);
             NiPSysDefaults();
             ASSERT_EQ(c.first, 0);
             ASSERT_NE(nitab[c.second].bufhdl->out, nullptr);
             NiCloseHandle(c.second);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freewatch::count = 0;
        freewatch::dirty = 0;
        freewatch::overflow = false;
        freewatch::armed = true;
        c.run();
        freewatch::armed = false;
        EXPECT_FALSE(freewatch::overflow);
        EXPECT_EQ(freewatch::dirty, 0);
        freewatch::count = 0;
    }
    // The routes did reach the router with their passwords.
    EXPECT_TRUE(router.has("pass=" + pw));
#endif
}

TEST_F(NiRouteConnect, ADribblingRouterIsWaitedFor)
{
    Peer router({"--dribble"});
    unsigned short port = 0;
    NI_HDL l = listenLocal(&port);
    NI_HDL h = NI_INVALID_HDL;
    std::string r = hop(router.port) + hop(port);
    ASSERT_EQ(NiConnect(r.c_str(), nullptr, 5000, &h), 0);
    exchange(h, l);
}

// A ping that arrives while our own packet is half written gets no answer
// (a pong would land inside the packet); the next one does.
TEST_F(NiRouteConnect, APingInTheMiddleOfAPacketIsNotAnswered)
{
    Peer router({"--mode", "probe"});
    NI_HDL h = NI_INVALID_HDL;
    std::string r = hop(router.port) + "/H/partner";
    ASSERT_EQ(NiConnect(r.c_str(), "3300", 5000, &h), 0);
    int sock = -1;
    ASSERT_EQ(NiGetRawSocket(h, &sock), 0);
    int small = 4096;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string big(4 << 20, 'm');
    int sent = 0, total = 0;
    NI_RC rc = NiWrite(h, big.data(), (int)big.size(), 0, &sent);
    total += sent;
    ASSERT_EQ(rc, NIETIMEOUT);
    ASSERT_GT(NiWritePending(h), 0);
    EXPECT_EQ(router.cmd("readraw 5"), "00400000" "6d");
    router.cmd("ping");
    char buf[16];
    int n = 0;
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 5000, &n), NIEPING);
    router.send("drain");
    while (rc == NIETIMEOUT) {
        rc = NiWrite(h, big.data() + total, (int)big.size() - total, 1000, &sent);
        total += sent;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(total, (int)big.size());
    EXPECT_EQ(router.expect(), "complete " + std::to_string(big.size()));
    router.cmd("ping");
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 5000, &n), NIEPING);
    EXPECT_EQ(router.cmd("read"), "pong");
}

// Random routes with marked passwords through parsing, listing and a
// refused connect at the highest trace level: no password character shows
// up in any trace line or error-record field.
TEST_F(NiRouteConnect, NoPartOfAPasswordReachesATraceOrTheErrorRecord)
{
    Peer router({"--mode", "error", "--code", "-94"});
    TraceFile trc(3);
    std::mt19937 rng(20260517);
    const std::string pwChars = "~^`";
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    auto word = [&](const std::string &alphabet, int len) {
        std::string s;
        for (int i = 0; i < len; i++)
            s += alphabet[(size_t)pick((int)alphabet.size())];
        return s;
    };
    int connects = 0;
    for (int i = 0; i < 200; i++) {
        std::string r = "/H/127.0.0.1/S/" + std::to_string(router.port);
        int hops = 1 + pick(4);
        for (int k = 0; k < hops; k++) {
            if (k > 0)
                r += "/H/" + word("abcdefgh.", 1 + pick(12));
            std::vector<std::string> parts;
            if (pick(2) != 0)
                parts.push_back("/S/" + word("0123456789", 1 + pick(5)));
            if (pick(2) != 0)
                parts.push_back("/P/" + word(pwChars + "/", 1 + pick(24)));
            if (pick(3) == 0)
                parts.push_back("/W/" + word(pwChars, 1 + pick(24)));
            std::shuffle(parts.begin(), parts.end(), rng);
            for (auto &p : parts)
                r += p;
        }
        int count = 0;
        NI_ROUTE_ROW rows[8];
        NiRouteToTable(&count, r.c_str(), rows, 8);
        if (i % 4 == 0) {
            NI_HDL h = NI_INVALID_HDL;
            NI_RC rc = NiConnect(r.c_str(), "3300", 5000, &h);
            if (rc == NIEROUT_PERM_DENIED)
                connects++;
        }
        for (int f = 0; f < ERR_FIELDS && ErrIsAInfo(); f++) {
            std::string v = ErrGetFld(f);
            ASSERT_EQ(v.find_first_of(pwChars), std::string::npos) << "field " << f << ": " << v;
        }
    }
    EXPECT_GT(connects, 5);
    std::string text = trc.text();
    EXPECT_NE(text.find("RouteString <"), std::string::npos);
    EXPECT_NE(text.find("/P/***"), std::string::npos);
    EXPECT_EQ(text.find_first_of(pwChars), std::string::npos)
        << text.substr(text.find_first_of(pwChars) > 80 ? text.find_first_of(pwChars) - 80 : 0, 160);
}

}  // namespace
