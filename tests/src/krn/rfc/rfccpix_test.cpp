// The CPI-C channel driver (row 0) against the fake gateway and on its own:
// client opens with the R/3 header and the R/2 logon block (checked against
// Python's cp037), the first receive of a server, the partner's end with and
// without a text, time-outs that give the conversation up, listens that put
// the configured time-out back, SNC failing closed, and the texts the
// driver stores.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpixtest.h"
#include "snc.h"

class RfcCpix : public CpixTest {
protected:
    static void Put(char *field, size_t width, const std::string &value)
    {
        memset(field, ' ', width);
        memcpy(field, value.data(), value.size() < width ? value.size() : width);
    }
    // An option record for a client of a program behind the peer.
    RFCIO_OPTIONS Options(const FakeGateway &gw, char kind, char type, char trace = ' ')
    {
        RFCIO_OPTIONS o;
        memset(&o, ' ', sizeof o);
        Put(o.host, sizeof o.host, "PARTNER");
        Put(o.proghost, sizeof o.proghost, "apphost");
        Put(o.client, sizeof o.client, "001");
        Put(o.user, sizeof o.user, "FAXUSER");
        Put(o.passwd, sizeof o.passwd, "CANARY77");
        o.lang[0] = 'E';
        o.kind[0] = kind;
        o.type[0] = type;
        o.trace[0] = trace;
        Put(o.gwhost, sizeof o.gwhost, "127.0.0.1");
        Put(o.gwserv, sizeof o.gwserv, gw.service());
        return o;
    }
    static RFC_CONN_HANDLE Open(RFCIO_OPTIONS *o, RFC_SNC_DATA *snc = nullptr)
    {
        return ab_rfcopen("DEST", 4, 0, nullptr, 0, RFC_CHANNEL_EXT, o, snc);
    }
    // Sends bytes (without identification items) and reads n bytes back.
    static std::string RoundTrip(RFC_CONN_HANDLE h, const std::string &bytes, unsigned n, int *rc)
    {
        ab_rfccntl(h)->ioflags |= RFC_IO_IDSENT;
        *rc = ab_rfcwrite(h, bytes.data(), (unsigned)bytes.size());
        std::string back(n, 0);
        if (*rc == 0)
            *rc = ab_rfcread(h, back.data(), n);
        return back;
    }
    // The 75-byte logon block as an R/2 partner reads it, built by Python.
    static std::string Block(const std::string &password, bool trace)
    {
        std::string b = "CONNCPIC1   001FAXUSER     " + password + "E %RFCCALL";
        b += trace ? "TRACE" + std::string(25, '%') : std::string(30, '%');
        return Ebcdic(b);
    }
};

// A client open to an R/3 partner starts its first message with the
// communication header; the last digit becomes 'T' when the partner is
// asked to trace. The echo partner sends it all back.
TEST_F(RfcCpix, ClientOpenR3Header)
{
    for (char trace : {' ', 'X'}) {
        FakeGateway gw;
        RFCIO_OPTIONS o = Options(gw, 'R', 'E', trace);
        RFC_CONN_HANDLE h = Open(&o);
        ASSERT_NE(h, 0u) << ab_rfcmsgget();
        EXPECT_NE(ab_rfccntl(h)->optflags & RFC_OPT_R3, 0);
        EXPECT_NE(gw.waitFor("1 init "), "");
        EXPECT_NE(gw.waitFor("1 init ").find("lu=apphost tp=PARTNER letter=E"), std::string::npos)
            << gw.waitFor("1 init ");
        int rc = -1;
        std::string back = RoundTrip(h, "hello", 17, &rc);
        ASSERT_EQ(rc, 0);
        std::string header = Ebcdic(trace == 'X' ? "RFC00000000T" : "RFC000000000");
        ASSERT_EQ(header.size(), 12u);
        EXPECT_EQ(back, header + "hello");
        EXPECT_TRUE(PartnerGot(gw, "10000001", header + "hello"));
        ab_rfcclose(h);
        EXPECT_NE(gw.waitFor("10000001 partner dealloc"), "");
    }
}

// The R/2 logon block carries the password only to an R/2 system (type
// 'C'); an external program gets blanks there. The canary never reaches
// the RFC trace, the developer trace or the wire towards a program.
TEST_F(RfcCpix, R2LogonBlock)
{
    RFCIO_OPTIONS o;
    memset(&o, ' ', sizeof o);
    Put(o.client, 3, "001");
    Put(o.user, 12, "FAXUSER");
    Put(o.passwd, 8, "CANARY77");
    o.lang[0] = 'E';
    struct Case {
        char type, trace;
        std::string password;
    } cases[] = {{'C', ' ', "CANARY77"}, {'C', 'X', "CANARY77"}, {'E', ' ', "        "}, {'R', 'X', "        "},
                 {'I', ' ', "        "}};
    for (const Case &c : cases) {
        o.type[0] = c.type;
        o.trace[0] = c.trace;
        unsigned char block[CPIX_R2LOGON_LN];
        cox_r2_logon(&o, block);
        EXPECT_EQ(std::string((char *)block, sizeof block), Block(c.password, c.trace == 'X')) << c.type;
    }

    abrfc_putenv("RFC_TRACE", "1");
    FakeGateway gw;
    RFCIO_OPTIONS e = Options(gw, ' ', 'E', 'X');
    RFC_CONN_HANDLE h = Open(&e);
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    int rc = -1;
    std::string back = RoundTrip(h, "data", 79, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(back, Block("        ", true) + "data");
    EXPECT_TRUE(PartnerGot(gw, "10000001", Block("        ", true) + "data"));
    std::string canaryHex = Hex(Ebcdic("CANARY77"));
    for (const std::string &l : gw.lines())
        EXPECT_EQ(l.find(canaryHex), std::string::npos) << l;
    std::string rfc = RfcTrace();
    EXPECT_NE(rfc.find("WRITE"), std::string::npos);
    EXPECT_EQ(rfc.find("CANARY77"), std::string::npos);
    EXPECT_EQ(traced().find("CANARY77"), std::string::npos);
}

// Table of the gateway services as CPI-C takes them.
TEST_F(RfcCpix, ServiceRewrite)
{
    struct Case {
        const char *in, *out;
        size_t size;
        int rc;
    } cases[] = {
        {"sapgw00", "3300", 33, 0}, {"sapgw12", "3312", 33, 0}, {"sapgw12s", "4812", 33, 0},
        {"sapgw12x", "3312", 33, 0}, {"3312", "3312", 33, 0},    {"sapgw1", "sapgw1", 33, 0},
        {"gw00", "gw00", 33, 0},     {"sapgw12", "", 4, 1},      {"123456", "", 6, 1},
    };
    for (const Case &c : cases) {
        char out[64] = "";
        EXPECT_EQ(cox_gwserv(c.in, out, c.size), c.rc) << c.in;
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.out) << c.in;
        }
    }
}

// Routes: the host after the last "/H/", and the host field rebuilt after
// load balancing within its 100 characters (or refused, unchanged).
TEST_F(RfcCpix, RouteRewrite)
{
    struct Cut {
        const char *in, *out;
    } cuts[] = {{"/H/router/H/app", "app"},
                {"/H/r1/S/3299/H/r2/H/app/S/3300", "app"},
                {"/H/router/S/3299/H/gwhost/S/sapgw00", "gwhost"},
                {"plainhost", "plainhost"}};
    for (const Cut &c : cuts) {
        char buf[128];
        snprintf(buf, sizeof buf, "%s", c.in);
        cut_router(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    struct Lb {
        std::string gwhost, server;
        int rc;
        std::string host;
    } lbs[] = {
        {"gw.example", "app07", 0, "app07"},
        {"/H/router/H/gw", "app07", 0, "/H/router/H/app07"},
        {"/H/router/S/3299/H/gw/S/3300", "app07", 0, "/H/router/S/3299/H/app07/S/3300"},
        {"/H/" + std::string(90, 'r') + "/H/gw/S/3300", "app07", 1, "OLDHOST"},
        {"/H/routeronly", "app07", 0, "/H/app07"},
        // a favourite the server list does not name: the address stays
        {"/H/router/H/gw", "", 0, "OLDHOST"},
    };
    for (const Lb &c : lbs) {
        RFCIO_OPTIONS o;
        memset(&o, ' ', sizeof o);
        Put(o.host, sizeof o.host, "OLDHOST");
        Put(o.gwhost, sizeof o.gwhost, c.gwhost);
        Put(o.proghost, sizeof o.proghost, c.server);
        RFCIO_OPTIONS before = o;
        EXPECT_EQ(cox_lb_host(&o), c.rc) << c.gwhost;
        std::string host(o.host, sizeof o.host);
        EXPECT_EQ(host.substr(0, host.find_last_not_of(' ') + 1), c.host) << c.gwhost;
        if (c.rc != 0) {
            EXPECT_EQ(memcmp(&o, &before, sizeof o), 0);
        }
    }
}

// RFC_NO_COMPRESS takes LZ compression out of every offer and acceptance;
// the partner's 0x200 decides whether a registered call ends after its answer.
TEST_F(RfcCpix, ProtocolFlags)
{
    alignas(16) unsigned char area[RFC_DRIVER_AREA] = {};
    struct Case {
        const char *env;
        int op;
        unsigned in, out;
        bool endafter;
    } cases[] = {
        {nullptr, 0, 0x203, 0x203, false}, {"1", 0, 0x203, 0x201, false}, {"1", 1, 0x203, 0x201, true},
        {"yes", 3, 0x2, 0x0, false},       {"0", 1, 0x003, 0x003, false}, {nullptr, 1, 0x202, 0x202, true},
    };
    for (const Case &c : cases) {
        abrfc_putenv("RFC_NO_COMPRESS", c.env);
        cpix_area(area)->state = 0;
        EXPECT_EQ(ab_coxproto(area, c.op, c.in), c.out) << c.env << " " << c.op;
        EXPECT_EQ((cpix_area(area)->state & CPIX_ST_ENDAFTER) != 0, c.endafter);
    }
}

// The error texts of the driver for the error records.
TEST_F(RfcCpix, ErrorTexts)
{
    alignas(16) unsigned char area[RFC_DRIVER_AREA] = {};
    RFC_CPIX_AREA *a = cpix_area(area);
    struct Case {
        int rc, dr, sr;
        uint8_t state;
        const char *errtext;
        const char *status, *message;
    } cases[] = {
        {18, 3, 2, CPIX_ST_NOCONV, "partner text", "CODE=CM_DEALLOCATED_NORMAL STATUS=CM_SEND_RECEIVED DATA=CM_COMPLETE_DATA_RECEIVED ID=12345678",
         "connection closed"},
        {0, 0, 0, 0, "   leading blanks", "CODE=CM_OK STATUS=??? DATA=??? ID=12345678", "leading blanks"},
        {0, 2, 1, CPIX_ST_NODATA, "no data received", "CODE=CM_OK STATUS=CM_NO_STATUS_RECEIVED DATA=CM_DATA_RECEIVED ID=12345678",
         "connection broken"},
        {17, 9, 9, 0, nullptr, "CODE=CM_DEALLOCATED_ABEND STATUS=??? DATA=??? ID=12345678", "CPI-C error CM_DEALLOCATED_ABEND"},
    };
    for (const Case &c : cases) {
        memcpy(a->convid, "12345678", 8);
        a->rc = c.rc;
        a->datarcv = c.dr;
        a->statrcv = c.sr;
        a->state = c.state;
        a->errtext = c.errtext;
        ErrClear();
        RFC_LAST_ERROR rec;
        memset(&rec, 0, sizeof rec);
        ab_coxerror(area, &rec);
        EXPECT_STREQ(rec.status, c.status);
        EXPECT_STREQ(rec.message, c.message);
    }
}

// The connect description of a failed open names destination, gateway and
// partner by type; router passwords never show.
TEST_F(RfcCpix, ConnectDescriptions)
{
    RFCIO_OPTIONS o;
    memset(&o, ' ', sizeof o);
    Put(o.gwhost, sizeof o.gwhost, "/H/router/P/secret1/H/gw");
    Put(o.gwserv, sizeof o.gwserv, "sapgw00");
    Put(o.host, sizeof o.host, "/H/router/W/secret2/H/app");
    Put(o.sysnr, 2, "07");
    Put(o.proghost, sizeof o.proghost, "tphost");
    struct Case {
        char type;
        const char *dest, *want;
    } cases[] = {
        {'I', "DEST", "failed\nConnect_PM  DEST=DEST, GWHOST=/H/router/P/*/H/gw, GWSERV=sapgw00, ASHOST=/H/router/W/*/H/app, SYSNR=07\n"},
        {'E', "<unknown>", "failed\nConnect_PM  GWHOST=/H/router/P/*/H/gw, GWSERV=sapgw00, TPHOST=tphost, TPNAME=/H/router/W/secret2/H/app\n"},
        {'R', " x", "failed\nConnect_PM  GWHOST=/H/router/P/*/H/gw, GWSERV=sapgw00, TPNAME=/H/router/W/secret2/H/app\n"},
    };
    for (const Case &c : cases) {
        o.type[0] = c.type;
        ErrClear();
        get_cn_info("failed", c.dest, &o);
        EXPECT_EQ(std::string(ab_rfcmsgget()), std::string(c.want) + "No specific info available") << c.type;
    }
    std::string rfc = RfcTrace();
    EXPECT_EQ(rfc.find("secret1"), std::string::npos);
    RFC_REGISTER_DATA r;
    memset(&r, 0, sizeof r);
    strcpy(r.program_id, "PROG");
    strcpy(r.gateway_host, "/H/router/P/secret3/H/gw");
    strcpy(r.gateway_service, "3300");
    get_rg_info("Connect to SAP gateway failed", &r);
    EXPECT_STREQ(ab_rfcmsgget(), "Connect to SAP gateway failed\nConnect_PM  TPNAME=PROG, GWHOST=/H/router/P/*/H/gw, "
                                 "GWSERV=3300\nNo specific info available");
    rfc = RfcTrace();
    EXPECT_EQ(rfc.find("secret1"), std::string::npos);
    EXPECT_EQ(rfc.find("secret3"), std::string::npos);
}

// A program the gateway started: the accept takes the conversation from the
// argument vector and waits for the caller's first data; an R/2 logon block
// with "TRACE" in front of it turns the trace on and is taken off, the
// answer reaches the caller. A vector without a conversation id fails the
// accept with the CPI-C text and leaves no conversation behind.
TEST_F(RfcCpix, StartedServer)
{
    FakeGateway gw({"--partner", "s:" + Hex(Block("CANARY77", true) + "the call") + ",t,x"});
    std::string serv = gw.service();
    char a0[] = "/usr/sap/tarvex", a1[] = "127.0.0.1", a3[] = "20000007", a4[] = "IDX=77";
    std::vector<char> a2(serv.begin(), serv.end());
    a2.push_back(0);
    char *argv[] = {a0, a1, a2.data(), a3, a4, nullptr};
    RFC_CONN_HANDLE h = ab_rfcaccept(RFC_CHANNEL_EXT, argv, 5);
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    EXPECT_EQ(Id8(Area(h)->convid), "20000007");
    EXPECT_EQ(std::string(ab_rfccntl(h)->convid, 8), "20000007");
    EXPECT_EQ(Area(h)->state & (CPIX_ST_FIRST | CPIX_ST_NOCONV | CPIX_ST_REG), CPIX_ST_FIRST);
    EXPECT_NE(gw.waitFor("1 started conv=20000007 connidx=77"), "");
    EXPECT_EQ(ab_rfccntl(h)->optflags & RFC_OPT_TRACE, 0);
    std::string got(8, 0);
    ASSERT_EQ(ab_rfcread(h, got.data(), 8), 0) << ab_rfcmsgget();
    EXPECT_EQ(got, "the call");
    EXPECT_NE(ab_rfccntl(h)->optflags & RFC_OPT_TRACE, 0);
    EXPECT_EQ(Area(h)->state & CPIX_ST_FIRST, 0);
    ab_rfccntl(h)->ioflags |= RFC_IO_IDSENT;
    ASSERT_EQ(ab_rfcwrite(h, "the answer", 10), 0);
    ASSERT_EQ(ab_rfcflush(h), 0);
    ab_rfcclose(h);  // CPI-C sends what it buffered with the deallocation
    EXPECT_TRUE(PartnerGot(gw, "20000007", "the answer"));
    EXPECT_NE(gw.waitFor("20000007 partner dealloc"), "");
    EXPECT_EQ(gw.firstBad(), "");

    char *short_argv[] = {a0, a1, a2.data(), nullptr};
    EXPECT_EQ(ab_rfcaccept(RFC_CHANNEL_EXT, short_argv, 3), 0u);
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_SYSERROR);
    EXPECT_EQ(std::string(ab_rfcmsgget()).rfind("CPIC-CALL: 'CMACCP'\n", 0), 0u) << ab_rfcmsgget();
    EXPECT_NE(std::string(ab_rfcmsgget()).find("no conversation ID in argument list"), std::string::npos)
        << ab_rfcmsgget();
    for (int i = 0; i < cpic_max_conv; i++)
        EXPECT_EQ(conv_proto[i].in_use, 0) << i;
    EXPECT_EQ(gw.linesWith("2 ").size(), 0u);
}

// The SNC queries of a connection: a plain conversation reports SNC off; its
// partner's name and key cannot be had there, and neither can the
// conversions without SNC; each failure names its CPI-C call. A
// conversation that is gone fails the mode query under its call name.
TEST_F(RfcCpix, SncQueries)
{
    FakeGateway gw({"--partner", "x"});
    RFCIO_OPTIONS o = Options(gw, 'R', 'E');
    RFC_CONN_HANDLE h = Open(&o);
    ASSERT_NE(h, 0u);
    int on = 7;
    EXPECT_EQ(ab_rfcsnc_mode(h, &on), 0);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(ab_rfccntl(h)->optflags & RFC_OPT_SNC, 0);
    auto calledAs = [](const char *call) {
        std::string m = ab_rfcmsgget();
        return m.rfind(std::string("CPIC-CALL: '") + call + "'\n", 0) == 0 && m.find("SNC") != std::string::npos;
    };
    char name[64];
    ab_rfcerrclear();
    EXPECT_EQ(ab_rfcsnc_name(h, name, sizeof name), 1);
    EXPECT_TRUE(calledAs("SAP_CMSNCNAME")) << ab_rfcmsgget();
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_SYSERROR);
    int len = 0;
    ab_rfcerrclear();
    EXPECT_EQ(ab_rfcsnc_key(h, name, sizeof name, &len), 1);
    EXPECT_TRUE(calledAs("SAP_CMACLKEY")) << ab_rfcmsgget();
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_SYSERROR);
    RFC_LAST_ERROR_EX rec;
    EXPECT_EQ(ab_rfcsnc_nametokey("/nonexistent/libsnc.so", "p:CN=a", name, sizeof name, &len, &rec), 1);
    EXPECT_TRUE(calledAs("SAP_CMNAMETOACLKEY")) << ab_rfcmsgget();
    EXPECT_EQ(rec.group, RFC_ERROR_COMMUNICATION);
    EXPECT_STREQ(rec.key, "RFC_ERROR_COMMUNICATION");
    EXPECT_NE(std::string(rec.message).find("SNC"), std::string::npos) << rec.message;
    EXPECT_EQ(ab_rfcsnc_keytoname("/nonexistent/libsnc.so", "key", 3, name, sizeof name, &rec), 1);
    EXPECT_TRUE(calledAs("SAP_CMACLKEYTONAME")) << ab_rfcmsgget();
    // the conversation given up after a receive time-out
    CM_RETURN_CODE rc;
    ASSERT_EQ(SAP_CMTIMEOUT2(Area(h)->convid, 300, &rc), 0);
    int r = -1;
    RoundTrip(h, "data", 1, &r);
    ASSERT_EQ(r, RFCIO_ERROR_SYSERROR);
    ASSERT_NE(ab_rfccntl(h), nullptr);
    ab_rfcerrclear();
    on = 7;
    EXPECT_EQ(ab_rfcsnc_mode(h, &on), 1);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(std::string(ab_rfcmsgget()).rfind("CPIC-CALL: 'SAP_CMSNCSTATE'\n", 0), 0u) << ab_rfcmsgget();
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_SYSERROR);
    ab_rfcclose(h);
    EXPECT_EQ(ab_rfcsnc_mode(h, &on), 1);
}

// A gateway named by a route whose hop carries a password: a client open,
// a registration and a registration query all fail at the route's first hop
// (a closed port on this host); no trace and no message shows the
// password, while the developer trace names the masked route.
TEST_F(RfcCpix, RoutePasswordsStayOutOfTheTraces)
{
    int port;
    {
        FakeGateway gone;
        port = gone.port;
    }
    abrfc_putenv("RFC_TRACE", "1");
    std::string hop = "/H/127.0.0.1/S/" + std::to_string(port);
    std::string route = hop + "/P/Canary5pw/H/gw";
    RFCIO_OPTIONS o;
    memset(&o, ' ', sizeof o);
    Put(o.host, sizeof o.host, "PARTNER");
    Put(o.proghost, sizeof o.proghost, "apphost");
    o.kind[0] = 'R';
    o.type[0] = 'E';
    Put(o.gwhost, sizeof o.gwhost, route);
    Put(o.gwserv, sizeof o.gwserv, "3300");
    std::string messages;
    EXPECT_EQ(Open(&o), 0u);
    messages += ab_rfcmsgget();
    RFC_REGISTER_DATA r;
    memset(&r, 0, sizeof r);
    strcpy(r.program_id, "PROG");
    snprintf(r.gateway_host, sizeof r.gateway_host, "%s", route.c_str());
    strcpy(r.gateway_service, "3300");
    EXPECT_EQ(ab_rfcaccept(RFC_CHANNEL_REG, &r, (int)sizeof r), 0u);
    messages += ab_rfcmsgget();
    int n[4];
    RFC_LAST_ERROR_EX rec;
    EXPECT_EQ(ab_rfccheckregserver("PROG", route.c_str(), "3300", &n[0], &n[1], &n[2], &n[3], &rec), 1);
    messages += ab_rfcmsgget();
    messages += rec.message;
    std::string dev = traced(), rfc = RfcTrace();
    EXPECT_NE(dev.find(hop + "/P/***"), std::string::npos) << dev;
    for (const std::string &t : {dev, rfc, messages})
        EXPECT_EQ(t.find("Canary5"), std::string::npos) << t;
}

// An open that cannot reach the gateway stores the connect description and
// leaves no conversation behind; one that asks for SNC fails closed
// before anything is allocated.
TEST_F(RfcCpix, FailedOpens)
{
    FakeGateway gw;
    RFCIO_OPTIONS o = Options(gw, 'R', 'E');
    RFC_SNC_DATA snc;
    memset(&snc, 0, sizeof snc);
    snc.mode = 1;
    strcpy(snc.partnername, "p:CN=partner");
    strcpy(snc.library, "/nonexistent/libsnc.so");
    SncDone();  // SNC starts afresh, with the library given here
    snc_initialized = 0;
    EXPECT_EQ(Open(&o, &snc), 0u);
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_SYSERROR);
    EXPECT_EQ(std::string(ab_rfcmsgget()).rfind("Connect to SAP gateway failed\nConnect_PM  DEST=DEST, GWHOST=127.0.0.1", 0),
              0u)
        << ab_rfcmsgget();
    EXPECT_NE(std::string(ab_rfcmsgget()).find("named \"/nonexistent/libsnc.so\""), std::string::npos) << ab_rfcmsgget();
    // a quality of protection outside 0-3, 8, 9 and a name without room for
    // its terminator are refused before anything is sent
    for (int bad = 0; bad < 3; bad++) {
        RFC_SNC_DATA b = snc;
        if (bad == 0)
            b.qop = 7;
        else if (bad == 1)
            b.qop = 257;  // would be 1 in the block's byte
        else
            memset(b.partnername, 'p', sizeof b.partnername);
        EXPECT_EQ(Open(&o, &b), 0u) << bad;
        EXPECT_NE(std::string(ab_rfcmsgget()).find(bad < 2 ? "SNC quality of protection must be 0-3, 8 or 9"
                                                            : "SNC name or library longer than 256 characters"),
                  std::string::npos)
            << ab_rfcmsgget();
    }
    SncDone();
    snc_initialized = 0;
    EXPECT_EQ(gw.linesWith("1 rq ALLOCATE").size(), 0u);
    EXPECT_EQ(gw.linesWith("1 rq INITIALIZE_CONVERSATION").size(), 0u);

    // the allocation refused by the gateway: the record is released
    FakeGateway refuse({"--alloc-rc", "1"});
    RFCIO_OPTIONS r = Options(refuse, 'R', 'E');
    EXPECT_EQ(Open(&r), 0u);
    EXPECT_EQ(std::string(ab_rfcmsgget()).rfind("Connect from SAP gateway to RFC server failed\n", 0), 0u)
        << ab_rfcmsgget();
    for (int i = 0; i < cpic_max_conv; i++)
        EXPECT_EQ(conv_proto[i].in_use, 0) << i;
}

// A receive that runs out of the configured time-out gives its
// conversation up instead of leaving the record behind.
TEST_F(RfcCpix, ReceiveTimeoutGivesUpTheConversation)
{
    FakeGateway gw({"--partner", "x"});
    CM_RETURN_CODE rc;
    ASSERT_EQ(SAP_CMTIMEOUT(300, &rc), 0);
    RFCIO_OPTIONS o = Options(gw, 'R', 'E');
    RFC_CONN_HANDLE h = Open(&o);
    ASSERT_NE(h, 0u);
    unsigned char id[8];
    memcpy(id, Area(h)->convid, 8);
    ASSERT_NE(Conv(id), nullptr);
    int r = -1;
    RoundTrip(h, "data", 1, &r);
    EXPECT_EQ(r, RFCIO_ERROR_SYSERROR);
    EXPECT_EQ(Conv(id), nullptr);
    EXPECT_NE(gw.waitFor("10000001 partner dealloc"), "");
    EXPECT_NE(std::string(ab_rfcmsgget()).find("CPIC-CALL: 'CMRCV'"), std::string::npos);
}

// A listen on row 0 polls with time-out 0 and then puts back the time-out
// the conversation had: a configured one, or none of its own.
TEST_F(RfcCpix, ListenRestoresTheTimeout)
{
    for (long configured : {1234L, -2L}) {
        FakeGateway gw({"--partner", "x"});
        RFCIO_OPTIONS o = Options(gw, 'R', 'E');
        RFC_CONN_HANDLE h = Open(&o);
        ASSERT_NE(h, 0u);
        unsigned char id[8];
        memcpy(id, Area(h)->convid, 8);
        CM_RETURN_CODE rc;
        if (configured > 0) {
            ASSERT_EQ(SAP_CMTIMEOUT2(id, configured, &rc), 0);
        }
        ab_rfccntl(h)->ioflags |= RFC_IO_IDSENT;
        ASSERT_EQ(ab_rfcwrite(h, "data", 4), 0);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(ab_rfclisten(h), RFCIO_LISTEN_NONE);
        ASSERT_NE(Conv(id), nullptr);
        EXPECT_EQ(Conv(id)->own_timeout_set, configured > 0 ? 1 : 0);
        if (configured > 0) {
            EXPECT_EQ(Conv(id)->own_timeout, configured);
        }
        ab_rfcclose(h);
    }
}

// A logon group whose message server cannot be reached (the route's first
// hop is a closed port on this host) gives the load-balancing description
// with the route's password masked as message, code 22, and no gateway is
// contacted.
TEST_F(RfcCpix, LogonGroupSelectionFails)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    ASSERT_EQ(bind(s, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(getsockname(s, (sockaddr *)&sa, &sl), 0);
    close(s);  // nothing listens there now
    std::string route = "/H/127.0.0.1/S/" + std::to_string(ntohs(sa.sin_port));
    FakeGateway gw;
    RFCIO_OPTIONS o = Options(gw, 'R', 'I');
    Put(o.host, sizeof o.host, route + "/P/secret9/H/mshost");
    Put(o.group, sizeof o.group, "PUBLIC");
    Put(o.sysname, sizeof o.sysname, "TST");
    EXPECT_EQ(Open(&o), 0u);
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_MESSAGE);
    std::string msg = ab_rfcmsgget();
    std::string head = "Connect to message server failed\nConnect_PM  MSHOST=" + route +
                       "/P/*/H/mshost, R3NAME=TST, GROUP=PUBLIC\n";
    EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
    EXPECT_NE(msg.find("NI (network interface)"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("secret9"), std::string::npos);
    EXPECT_EQ(gw.linesWith("1 ").size(), 0u);
    RFC_LAST_ERROR_EX rec;
    ab_rfceinfo2(&rec, 1);
    EXPECT_EQ(rec.group, RFC_ERROR_COMMUNICATION);
}

// A cancel first looks for data (nothing there), then cancels the
// conversation at the gateway; the I/O layer ends the connection.
TEST_F(RfcCpix, Cancel)
{
    FakeGateway gw({"--partner", "x"});
    RFCIO_OPTIONS o = Options(gw, 'R', 'E');
    RFC_CONN_HANDLE h = Open(&o);
    ASSERT_NE(h, 0u);
    ab_rfccntl(h)->ioflags |= RFC_IO_IDSENT;
    ASSERT_EQ(ab_rfcwrite(h, "call", 4), 0);
    ASSERT_EQ(ab_rfcflush(h), 0);
    EXPECT_EQ(ab_rfccancel(h, 0), RFCIO_ERROR_DEALLOCATED);
    EXPECT_NE(gw.waitFor("1 cancel "), "");
    EXPECT_EQ(ab_rfccntl(h), nullptr);
}

// The own host name is always terminated within its buffer, and the own
// address is the one the network interface resolves.
TEST_F(RfcCpix, OwnHostAndAddress)
{
    char full[256], cut[4];
    memset(cut, 'x', sizeof cut);
    EXPECT_EQ(ab_rfcmyhost(full, sizeof full), 0);
    EXPECT_EQ(ab_rfcmyhost(cut, sizeof cut), 0);
    EXPECT_GT(strlen(full), 0u);
    EXPECT_EQ(std::string(cut), std::string(full).substr(0, 3));
    unsigned char a[4] = {0, 0, 0, 0};
    ab_rfcmyip(a);
    NI_HOSTADR want;
    if (NiHostToAddr(full, &want) == NI_OK)
        EXPECT_EQ(memcmp(a, want.addr, 4), 0);
    else
        EXPECT_EQ(a[0], 127);
    RFC_CNTL cntl;
    memset(&cntl, 0, sizeof cntl);
    memcpy(cpix_area(cntl.area)->lbaddr, "\x0a\x01\xfe\x07", 4);
    char text[16];
    ab_rfcGetIpAddrFromIOCNTL(&cntl, text, sizeof text);
    EXPECT_STREQ(text, "10.1.254.7");
}
