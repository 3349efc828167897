// Global parameters, the free-port search, masks, datagrams and texts.
#include "nitest.h"

using namespace nitest;

namespace {

class NiPar : public NiTest {};

TEST_F(NiPar, ParametersAndTheirLimits)
{
    TraceFile trc(1);
    // Values below the lower limit are raised and still reported as success: 0 becomes 1 here, and
    // a queue length of 3 becomes 5.
    EXPECT_EQ(NiSetParam(NIP_MINPORT, 0), 0);
    EXPECT_EQ(NiGetParam(NIP_MINPORT), 1);
    EXPECT_EQ(NiSetParam(NIP_QUEUE_LEN, 3), 0);
    EXPECT_EQ(NiGetParam(NIP_QUEUE_LEN), 5);
    EXPECT_EQ(NiSetParam(NIP_QUEUE_LEN, 20), 0);
    EXPECT_EQ(NiGetParam(NIP_VERSION), 34);
    // Some parameters work in one direction only. NIP_BUF_OPCOD can be set but not read, and
    // NIP_VERSION can be read but not set.
    EXPECT_EQ(NiGetParam(NIP_BUF_OPCOD), NIEINVAL);
    EXPECT_TRUE(trc.has("NiGetParam: param 4"));
    EXPECT_EQ(NiGetParam(NIP_HSBUF_REVRET), NIEINVAL);
    EXPECT_EQ(NiSetParam(NIP_VERSION, 35), NIEINVAL);
    EXPECT_EQ(NiSetParam(77, 1), NIEINVAL);
    EXPECT_TRUE(trc.has("NiSetParam: param 77"));
    EXPECT_EQ(NiSetParam(NIP_HSBUF_MAX, -1), NIEINVAL);
    EXPECT_EQ(NiSetParam(NIP_BUF_OPCOD, 7), NIEINVAL);
    EXPECT_EQ(NiSetParam(NIP_CONNLOCAL, 0), 0);
    EXPECT_EQ(NiGetParam(NIP_CONNLOCAL), 0);
    EXPECT_EQ(NiSetParam(NIP_BUF_MAXHEAP, 4096), 0);
    EXPECT_EQ(NiGetParam(NIP_BUF_MAXHEAP), 4096);
    EXPECT_EQ(NiSetParam(NIP_BUF_MAXHEAP, 0), 0);
}

// Sets the path pattern through the extended call, which takes a text by pointer. The cast is
// needed because the value field is a non-const void pointer.
static NI_RC setUds(const std::string &pattern)
{
    NI_PARAM_EX p;
    memset(&p, 0, sizeof p);
    p.id = NIP_UDS_PATH;
    p.type = NI_PT_TEXT;
    p.value.ptr = (void *)pattern.c_str();
    return NiSetParamEx(&p);
}

// The path pattern is used as a format: exactly one %d, and the path for
// the longest port must fit the socket address.
TEST_F(NiPar, TheLocalSocketPathPatternIsChecked)
{
    // The pattern with %% is refused although printf would accept it: a percent sign is allowed
    // only as part of the single %d.
    const struct {
        std::string pattern;
        NI_RC rc;
    } cases[] = {
        {"/tmp/.sapstream%d", 0},
        {"/tmp/.sapstream%s", NIEINVAL},
        {"/tmp/%d.sapstream%d", NIEINVAL},
        {"/tmp/.sapstream", NIEINVAL},
        {"/tmp/%n%d", NIEINVAL},
        {"/tmp/100%%/s%d", NIEINVAL},
        {"/" + std::string(101, 'p') + "%d", 0},     // 104 characters: 107 with port 65535
        {"/" + std::string(102, 'p') + "%d", NIEINVAL},  // 105: no room for the NUL
        {"/" + std::string(103, 'p') + "%d", NIEINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(setUds(c.pattern), c.rc) << c.pattern;
    NI_PARAM_EX p;
    memset(&p, 0, sizeof p);
    p.id = NIP_UDS_PATH;
    p.type = NI_PT_TEXT;
    // 108 bytes hold the longest path the limit allows, 107 characters and the NUL.
    char buf[108];
    p.value.ptr = buf;
    ASSERT_EQ(NiGetParamEx(&p), 0);
    // The two longer patterns tried afterwards were refused, so the last accepted one must still
    // be in force.
    EXPECT_EQ(std::string(buf), "/" + std::string(101, 'p') + "%d");
    p.type = NI_PT_TEXT;
    p.value.ptr = nullptr;
    EXPECT_EQ(NiSetParamEx(&p), NIEINVAL);
}

// The search for a free port skips ports in use and reports an exhausted
// range; a free port of the range is taken. (Ranges of ports the system
// picked, bound to 127.0.0.1.)
TEST_F(NiPar, TheFreePortSearchSkipsPortsInUse)
{
    int used = 0;
    int lu = rawListen(&used);
    // With minimum and maximum both on the occupied port, the range has a single candidate, and
    // the search must run out after it.
    ASSERT_EQ(NiSetParam(NIP_PORTRANGE, 1), 0);
    ASSERT_EQ(NiSetParam(NIP_MINPORT, used), 0);
    ASSERT_EQ(NiSetParam(NIP_MAXPORT, used), 0);
    TraceFile trc(2);
    NI_HOSTADR lo = {{127, 0, 0, 1}};
    // Port 65535 in the call asks for the search, and the port found comes back in the same
    // variable.
    unsigned short port = 65535;
    NI_HDL h = NI_INVALID_HDL;
    EXPECT_EQ(NiBuf3Listen(&port, &lo, &h), NIENOFREEPORT);
    EXPECT_TRUE(trc.has("NiBind: port " + std::to_string(used) + " used..."));
    EXPECT_TRUE(trc.has("NiBind: no free port within min " + std::to_string(used)));
    close(lu);

    int freePort = 0;
    // This listener is opened only to learn a port number from the system and is closed at once,
    // so that the port can be bound again.
    close(rawListen(&freePort));
    ASSERT_EQ(NiSetParam(NIP_MINPORT, freePort), 0);
    ASSERT_EQ(NiSetParam(NIP_MAXPORT, freePort), 0);
    port = 65535;
    ASSERT_EQ(NiBuf3Listen(&port, &lo, &h), 0);
    EXPECT_EQ(port, freePort);
    NiCloseHandle(h);
}

TEST_F(NiPar, SecStrMasksEveryPassword)
{
    // A mask runs up to the next route marker and not to the next slash, so pa/ss is hidden whole.
    // An empty password gets a mask too. Where a host or service name is expected but P or W
    // stands there, that part is masked as well, as in /H/P/leak.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"/H/gw1/S/3298/W/topsecret/H/host2/S/sapdp00", "/H/gw1/S/3298/W/***/H/host2/S/sapdp00"},
        {"/H/r1/P/pw1/H/r2/H/target/P/pw2/S/3300", "/H/r1/P/***/H/r2/H/target/P/***/S/3300"},
        {"/H/h/P/pa/ss/S/s", "/H/h/P/***/S/s"},
        {"/H/a/P//H/b", "/H/a/P/***/H/b"},
        {"plainhost", "plainhost"},
        {"host/P/leak", "host/P/***"},
        {"/H/P/leak", "/H/***"},
        {"/H/W/W/leak", "/H/***/W/***"},
        {"/H/h/S/W/leak/H/x", "/H/h/S/***/H/x"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(NiSecStr(c.in), c.out) << c.in;
    // Longer than the area: cut, still without the password.
    std::string longRoute = "/H/" + std::string(300, 'h') + "/P/zzzz";
    // The route has 303 characters before /P/, so the cut at 255 falls inside the host name.
    std::string masked = NiSecStr(longRoute.c_str());
    EXPECT_EQ(masked.size(), 255u);
    EXPECT_EQ(masked.find("zz"), std::string::npos);
}

TEST_F(NiPar, DatagramsAndWakeUps)
{
    // Port 0 lets the system choose, and the chosen port comes back for the sends below.
    unsigned short port = 0;
    ASSERT_EQ(NiDgBind("0", &port), 0);
    ASSERT_NE(port, 0);
    NI_HDL dh = NI_INVALID_HDL;
    EXPECT_EQ(NiDgGetHdl(&dh), 0);
    NI_HOSTADR lo = {{127, 0, 0, 1}};
    ASSERT_EQ(NiDg2Send("hello", 5, &lo, nullptr, port), 0);
    void *data = nullptr;
    int len = 0;
    ASSERT_EQ(NiDgReceive(&data, &len, 2000), 0);
    EXPECT_EQ(std::string((const char *)data, (size_t)len), "hello");
    // A datagram of one byte is reported as a wake-up instead of data. The receive after it times
    // out, which shows that the wake-up was consumed.
    ASSERT_EQ(NiDgSend("w", 1, "127.0.0.1", nullptr, port), 0);
    EXPECT_EQ(NiDgReceive(&data, &len, 2000), NIEWAKEUP);
    EXPECT_EQ(NiDgReceive(&data, &len, 10), NIETIMEOUT);
    // An empty datagram, which anyone reaching the port can send, is a
    // wake-up too and leaves the receive working.
    ASSERT_EQ(NiDgSend("", 0, "127.0.0.1", nullptr, port), 0);
    EXPECT_EQ(NiDgReceive(&data, &len, 2000), NIEWAKEUP);
    ASSERT_EQ(NiDgSend("again", 5, "127.0.0.1", nullptr, port), 0);
    ASSERT_EQ(NiDgReceive(&data, &len, 2000), 0);
    EXPECT_EQ(std::string((const char *)data, (size_t)len), "again");
    EXPECT_EQ(NiDgFreeResrc(), 0);
    EXPECT_EQ(NiDgGetHdl(&dh), NIEINVAL);
}

TEST_F(NiPar, MasksMarkOnlyTheReadyHandles)
{
    int pa = -1, pb = -1;
    NI_HDL a = acceptedFromRaw(&pa);
    NI_HDL b = acceptedFromRaw(&pb);
    rawSend(pb, framed("b"));
    NI_MASK rd;
    NiMaskClear(&rd);
    NiMaskSet(&rd, a);
    NiMaskSet(&rd, b);
    // The mask is both input and output: a and b go in, and only b, which has a packet waiting,
    // comes out with a count of 1. A caller that waits in a loop has to fill the mask again each
    // time.
    ASSERT_EQ(Ni2Select(&rd, nullptr, 2000), 0);
    EXPECT_FALSE(NiMaskIsSet(&rd, a));
    EXPECT_TRUE(NiMaskIsSet(&rd, b));
    EXPECT_EQ(rd.count, 1);
    // Starts at 0 to show that the failed search overwrites it with NI_INVALID_HDL.
    NI_HDL none = 0;
    EXPECT_EQ(NiSockToHdl(1019, &none), NIEINVAL);
    EXPECT_EQ(none, NI_INVALID_HDL);
    close(pa);
    close(pb);
}

}  // namespace
