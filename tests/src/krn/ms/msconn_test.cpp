// The message-server connection against the fake message server: login in
// its three header versions and its fall-backs (retry with version 3 on
// -12, old-style login when the connection breaks), the refused logins,
// logout and the other ways to end a connection, the parameters, the packet
// buffers and their cache, wake-ups, and the refusal of packets the buffer
// cannot hold or whose eye-catcher is destroyed.
#include <gtest/gtest.h>

#include "mstest.h"

using mstest::FakeMsg;
using mstest::MsTest;

// Drives the client side of a message-server connection from attach to detach against a fake
// server whose switches choose its version and its faults. A test starts the fake, attaches
// through the client's global state (`ms_hdl`, `ms_server_version`, `ms_my_name`), exercises some
// calls and then compares return codes, that state, the trace and the fake's transcript.
// Transcript lines begin with the number of the connection, so a second login appears as "2
// login". Since the client state is global, a test that attaches repeatedly has to end one
// connection before the next.
class MsConn : public MsTest {};

TEST_F(MsConn, LoginVersion4AndLogout)
{
    FakeMsg fake;
    nitest::TraceFile trc(2);
    ASSERT_EQ(attach(fake, "client1", MS_DIA | MS_ENQ), 0);
    EXPECT_EQ(MsIsAttached(), 1);
    // The types field is the bit sum of the client's types, here 1 for `MS_DIA` plus 4 for
    // `MS_ENQ`. A login carries no data, so its length is just that of the version-4 header.
    EXPECT_TRUE(fake.waitFor("1 login v=4 iflag=8 name=client1 types=5 service=0 len=110"));
    EXPECT_EQ(ms_server_version, 4);
    // The name is kept at its full field width of 40 bytes: 7 characters and 33 blanks. Comparing
    // it with the bare name would fail.
    EXPECT_EQ(std::string(ms_my_name), std::string("client1") + std::string(33, ' '));
    EXPECT_TRUE(trc.has("login to msg_server (version=4) 127.0.0.1 " + fake.service + " o.k."));
    EXPECT_EQ(MsDetach(), 0);
    EXPECT_EQ(MsIsAttached(), 0);
    EXPECT_TRUE(fake.waitFor("1 logout name=client1 v=4"));
    EXPECT_EQ(ms_hdl, NI_INVALID_HDL);
}

TEST_F(MsConn, NamesAndOwnService)
{
    FakeMsg fake;
    // The name has 26 letters, but the login carries its first 20. The own service given as a
    // number goes out as that port.
    ASSERT_EQ(MsAttach("abcdefghijklmnopqrstuvwxyz", "3300", 0, "127.0.0.1", fake.service.c_str()), 0);
    EXPECT_TRUE(fake.waitFor("login v=4 iflag=8 name=abcdefghijklmnopqrst types=0 service=3300"));
    MsDetach();
    // A "-" for the own service stands for none and is sent as 0.
    ASSERT_EQ(MsAttach("-", "-", 0, "127.0.0.1", fake.service.c_str()), 0);
    EXPECT_TRUE(fake.waitFor("2 login v=4 iflag=8 name=- types=0 service=0"));
    // An own service that cannot be resolved ends the attach.
    EXPECT_EQ(MsAttach("c", "no-such-service-xyz", 0, "127.0.0.1", fake.service.c_str()), MSENISUBSYSTEM);
    EXPECT_EQ(MsIsAttached(), 0);
    EXPECT_EQ(MsILastNiRc(), NIESERV_UNKNOWN);
}

// The server's version decides the form of every later packet.
TEST_F(MsConn, LaterPacketsTakeTheServersForm)
{
    // A server that reports 5 is treated as version 4, the highest form this client speaks. Lower
    // versions are taken as reported, and the expected request shows the form actually sent.
    struct {
        const char *version;
        int serverVersion;
        const char *request;
    } rows[] = {{"5", 4, "request op=5 len=4 v=4"}, {"3", 3, "request op=5 len=4 v=3"},
                {"2", 2, "request op=5 len=4 v=2"}};
    for (auto &r : rows) {
        FakeMsg fake({"--version", r.version});
        ASSERT_EQ(MsAttach("client1", "3300", MS_DIA, "127.0.0.1", fake.service.c_str()), 0) << r.version;
        EXPECT_EQ(ms_server_version, r.serverVersion);
        MSXXLIST *list = nullptr;
        int count = 0;
        EXPECT_EQ(MsClientList(&list, &count, 2000, 0), 0) << r.version;
        EXPECT_EQ(count, 3);
        EXPECT_TRUE(fake.waitFor(r.request)) << fake.transcript();
        MsDetach();
        // The logout follows the server's version too, not just the requests.
        EXPECT_TRUE(fake.waitFor("logout name=client1 v=" + std::to_string(r.serverVersion)));
    }
}

TEST_F(MsConn, WrongVersionIsRetriedInTheVersion3Form)
{
    FakeMsg fake({"--version", "3", "--login", "wrongversion"});
    ASSERT_EQ(attach(fake), 0);
    EXPECT_TRUE(fake.waitFor("1 login v=4 iflag=8 name=client1 types=1 service=0 len=110"));
    // The repeated login is a real version-3 packet: 70 bytes, its fields
    // where a version-3 server reads them.
    EXPECT_TRUE(fake.waitFor("2 login v=3 iflag=8 name=client1 types=1 service=0 len=70"));
    // The client has lowered its own version as well, so the request below goes out in the
    // version-3 form on the second connection.
    EXPECT_EQ(ms_my_version, 3);
    MSXXLIST *list = nullptr;
    int count = 0;
    EXPECT_EQ(MsClientList(&list, &count, 2000, 1), 0);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(fake.waitFor("2 request op=5 len=4 v=3"));
}

TEST_F(MsConn, WrongVersionTwiceGivesUp)
{
    FakeMsg fake({"--version", "3", "--login", "wrongversion-always"});
    EXPECT_EQ(attach(fake), MSEWRONGVERSION);
    EXPECT_EQ(MsIsAttached(), 0);
    // Exactly two logins: the version-4 one and a single retry. A second refusal is handed to the
    // caller instead of starting another round.
    EXPECT_EQ(fake.count("login v="), 2);
}

TEST_F(MsConn, BrokenLoginFallsBackToTheOldStyleLogin)
{
    FakeMsg fake({"--login", "close"});
    ASSERT_EQ(attach(fake), 0);
    // The old-style login differs from the version-3 retry in its iflag, 3 instead of 8. It runs
    // on a new connection because the first one was closed.
    EXPECT_TRUE(fake.waitFor("2 login v=3 iflag=3 name=client1 types=1 service=0 len=70"));
    EXPECT_EQ(ms_server_version, 3);
    EXPECT_EQ(ms_server_textlen, MS_TEXT_LN_OLD);
    // Old servers take at most 10000 data bytes.
    std::string data(MS_TEXT_LN_OLD + 1, 'x');
    // One byte over the limit is refused before anything is sent, and the connection stays usable
    // for the next call, which sends exactly 10000 bytes.
    EXPECT_EQ(MsSndName(data.data(), (int)data.size(), "client1", nullptr, MS_ONE_WAY), MSEINVAL);
    EXPECT_EQ(MsSndName(data.data(), MS_TEXT_LN_OLD, "client1", nullptr, MS_ONE_WAY), 0);
    EXPECT_TRUE(fake.waitFor("2 message to=client1 iflag=1 flag=1 len=10000"));
}

TEST_F(MsConn, RefusedLogins)
{
    // The cases are an answer from another sender, an answer cut to 60 of the 110 header bytes, an
    // error code sent by the server, and no answer at all. The server's own code -20 reaches the
    // caller unchanged, while the others end as `MSENISUBSYSTEM`.
    struct {
        std::vector<std::string> switches;
        int rc;
        const char *trace;
    } rows[] = {
        {{"--login", "foreign"}, MSENISUBSYSTEM, "answer not from MSG_SERVER"},
        {{"--login", "short"}, MSENISUBSYSTEM, "incomplete header received (110/60)"},
        {{"--login", "errno:-20"}, MSEACCESSDENIED, "errno received (MSEACCESSDENIED)"},
        {{"--login", "silent"}, MSENISUBSYSTEM, "MsIAttach:MsINiRead (rc=-5)"},
    };
    // The silent server is given up after the long time-out, so it is cut to 300 milliseconds to
    // keep the test short.
    MsSetParam(MSP_TIMEOUT_LONG, 300);
    for (auto &r : rows) {
        FakeMsg fake(r.switches);
        nitest::TraceFile trc(1);
        EXPECT_EQ(attach(fake), r.rc) << r.switches[1];
        EXPECT_EQ(MsIsAttached(), 0);
        // A refused login must not leave a half-open connection behind: the handle is invalid
        // again.
        EXPECT_EQ(ms_hdl, NI_INVALID_HDL);
        EXPECT_TRUE(trc.has(r.trace)) << trc.text();
    }
}

TEST_F(MsConn, RefusedConnection)
{
    unsigned short port = 0;
    // Listening and closing at once yields a port number on which nobody listens, so the connect
    // below is refused.
    NI_HDL l = listenLocal(&port);
    NiCloseHandle(l);
    std::string service = std::to_string(port);
    EXPECT_EQ(MsAttach("c", "-", 0, "127.0.0.1", service.c_str()), MSENISUBSYSTEM);
    EXPECT_EQ(MsILastNiRc(), NIECONN_REFUSED);
    EXPECT_EQ(MsIsAttached(), 0);
    // For `MSENISUBSYSTEM` the text is the name of the last network error, so it depends on the
    // attach that failed just before.
    EXPECT_STREQ(MsErrorText(MSENISUBSYSTEM), "NIECONN_REFUSED");
}

TEST_F(MsConn, RoutePasswordsStayOutOfTheTrace)
{
    nitest::TraceFile trc(2);
    // The attach has to fail here, since the route must be handled and reported in an error case
    // while the trace runs at level 2.
    EXPECT_EQ(MsAttach("c", "-", 0, "/H/127.0.0.1/S/1/P/canary-Secret/H/x", "3600"), MSENISUBSYSTEM);
    EXPECT_FALSE(trc.has("canary-Secret")) << trc.text();
}

TEST_F(MsConn, Parameters)
{
    nitest::TraceFile trc(2);
    unsigned v = 0;
    EXPECT_EQ(MsGetParam(MSP_BUFFER_LN, &v), 0);
    // 32110 is the 110-byte header plus 32000 data bytes. The value can be read but not set.
    EXPECT_EQ(v, 32110u);
    EXPECT_EQ(MsSetParam(MSP_BUFFER_LN, 10), MSEINVAL);
    EXPECT_EQ(MsSetParam(99, 10), MSEINVAL);
    EXPECT_EQ(MsGetParam(0, &v), MSEINVAL);
    struct {
        int param;
        const char *name;
    } rows[] = {{MSP_TIMEOUT_SHORT, "ms_timeS"}, {MSP_TIMEOUT_LONG, "ms_timeL"}, {MSP_TIMEOUT_RETRY, "ms_timeR"}};
    for (auto &r : rows) {
        EXPECT_EQ(MsSetParam(r.param, 1234), 0);
        EXPECT_EQ(MsGetParam(r.param, &v), 0);
        EXPECT_EQ(v, 1234u);
        EXPECT_TRUE(trc.has(std::string("set ") + r.name + " to 1234"));
    }
    EXPECT_EQ(MsVersion(), 4);
}

TEST_F(MsConn, BufferCacheIsLastInFirstOut)
{
    nitest::TraceFile trc(2);
    // The cache may still hold buffers from earlier tests. Taking three out, as many as it can
    // hold, gives the counts below a known start.
    NIBUF *drain[3], *b[3];
    for (auto &d : drain)
        ASSERT_EQ(MsIBufAlloc(&d, 10, "T"), 0);  // the cache is empty now
    for (auto &x : b) {
        ASSERT_EQ(MsIBufAlloc(&x, MS_BUF_LN, "T"), 0);
        EXPECT_EQ(x->buflen, MS_BUF_LN);  // the size asked for does not matter
    }
    // `NiBufFree` is given the address of the pointer, so the addresses are copied first for the
    // comparison after the buffers come back.
    NIBUF *keep[3] = {b[0], b[1], b[2]};
    for (auto &x : b)
        NiBufFree(&x);  // back to the cache through the free callback
    EXPECT_EQ(trc.count("MsIBufFree freeing buffer"), 0);
    for (auto &d : drain)
        NiBufFree(&d);  // the cache is full: freed for good
    EXPECT_EQ(trc.count("MsIBufFree freeing buffer"), 3);
    NIBUF *again[3];
    for (auto &x : again)
        ASSERT_EQ(MsIBufAlloc(&x, 1, "T"), 0);
    // The buffers were freed in the order 0, 1, 2, so the last one is handed out first.
    EXPECT_EQ(again[0], keep[2]);
    EXPECT_EQ(again[1], keep[1]);
    EXPECT_EQ(again[2], keep[0]);
    for (auto &x : again)
        NiBufFree(&x);
    // A packet announced larger than the buffer is refused.
    NIBUF *big = nullptr;
    // 32111 bytes is one more than a buffer holds. The caller's pointer stays null, so there is
    // nothing to free.
    EXPECT_EQ(MsIBufAlloc(&big, MS_BUF_LN + 1, "T"), NIETOO_BIG);
    EXPECT_EQ(big, nullptr);
}

TEST_F(MsConn, DetachAndFreeResource)
{
    nitest::TraceFile trc(2);
    // Detaching without a connection is no error. It returns 0 and leaves just a trace line.
    EXPECT_EQ(MsDetach(), 0);
    EXPECT_TRUE(trc.has("MsIDetach called without being attached"));
    NI_HDL h = 0;
    EXPECT_EQ(MsPrvGetHdl(&h), MSEINVAL);

    FakeMsg fake;
    ASSERT_EQ(attach(fake), 0);
    // A lambda without captures can reach this variable only because it is static. It is set anew
    // below for the same reason: a static keeps its value between runs.
    static NI_HDL seen;
    seen = NI_INVALID_HDL;
    ASSERT_EQ(MsPrvGetHdl2(&h, [](NI_HDL x) { seen = x; }), 0);
    EXPECT_EQ(h, ms_hdl);
    MsDetach();
    EXPECT_EQ(seen, h);
    EXPECT_TRUE(fake.waitFor("1 logout"));
    // The callback is removed so that ending the next connection does not call it again.
    ms_exit_function = nullptr;

    // Without a logout.
    ASSERT_EQ(attach(fake), 0);
    EXPECT_EQ(MsFreeResource(), 0);
    // Waiting for the close first makes the next check meaningful: a logout would have arrived
    // before it and would already be in the transcript.
    EXPECT_TRUE(fake.waitFor("2 closed"));
    EXPECT_FALSE(fake.has("2 logout"));
    EXPECT_EQ(MsIsAttached(), 0);
}

TEST_F(MsConn, WakeUpsEndAnEmptyWait)
{
    FakeMsg fake;
    ASSERT_EQ(attach(fake), 0);
    void *data = nullptr;
    unsigned len = 0;
    EXPECT_EQ(MsReceive(&data, &len, nullptr, nullptr, nullptr, 100), MSENOMSG);
    fake.cmd("wakeup");
    EXPECT_EQ(MsReceive(&data, &len, nullptr, nullptr, nullptr, 2000), MSEWAKEUP);
    // A wake-up before a message is passed over.
    fake.cmd("wakeup");
    fake.cmd("msg client1 1 1 0 0 6869");
    unsigned char key[8], flag = 0;
    char sender[40];
    EXPECT_EQ(MsReceive(&data, &len, key, &flag, sender, 2000), 0);
    EXPECT_EQ(std::string((char *)data, len), "hi");
    EXPECT_EQ(std::string(sender, 40), "PEER" + std::string(36, ' '));
    EXPECT_TRUE(MsIsAttached());
    // A flood of wake-ups ends the call before the message behind it.
    fake.cmd("wakeup 200");
    fake.cmd("msg client1 1 1 0 0 6869");
    // A call passes over a limited number of wake-ups, so a flood cannot hold the caller beyond
    // its time-out.
    EXPECT_EQ(MsReceive(&data, &len, key, &flag, sender, 2000), MSEWAKEUP);
    int calls = 1;
    while (MsReceive(&data, &len, key, &flag, sender, 2000) == MSEWAKEUP)
        calls++;
    // 200 / 64 is 3 in integer division: at about 64 wake-ups a call, three calls use up 192 and a
    // later one gets past the last 8 to the message.
    EXPECT_GE(calls, 200 / 64);
    EXPECT_EQ(std::string((char *)data, len), "hi");
}

TEST_F(MsConn, PacketsTheBufferCannotHoldAreRefused)
{
    // 478 client entries make an answer of 32140 bytes; the version-3 form
    // of 478 entries fits the wire but not the buffer after conversion.
    struct {
        const char *version;
        const char *fill;
        int rc;
    } rows[] = {{"4", "477", 0}, {"4", "478", MSENISUBSYSTEM}, {"3", "477", 0}, {"3", "478", MSENISUBSYSTEM}};
    for (auto &r : rows) {
        FakeMsg fake({"--version", r.version, "--list-fill", r.fill, "--client", "a,h,s,1,127.0.0.2,1"});
        ASSERT_EQ(attach(fake), 0);
        MSXXLIST *list = nullptr;
        int count = 0;
        // An entry takes 67 bytes after the header and a 4-byte opcode header. With 477 entries
        // that is 110 + 4 + 31959 = 32073 bytes, which fits into 32110. With 478 entries a
        // version-3 answer is 32100 bytes on the wire and grows by 40 when converted.
        EXPECT_EQ(MsClientList(&list, &count, 2000, 0), r.rc) << r.version << "/" << r.fill;
        if (r.rc == 0) {
            EXPECT_EQ(count, atoi(r.fill));
            MsDetach();
        } else {
            // An answer that is refused also ends the connection, so the caller has to attach
            // again.
            EXPECT_EQ(MsIsAttached(), 0);
        }
    }
}

TEST_F(MsConn, DestroyedEyeCatcherIsRefused)
{
    FakeMsg fake({"--bad-eyecatcher"});
    ASSERT_EQ(attach(fake), 0);
    MSXXLIST *list = nullptr;
    int count = 0;
    EXPECT_EQ(MsClientList(&list, &count, 2000, 0), MSENISUBSYSTEM);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(MsIsAttached(), 0);
}

TEST_F(MsConn, AttachSelf)
{
    EXPECT_EQ(MsIAttachSelf(), 0);
    EXPECT_EQ(MsIsAttached(), 1);
    EXPECT_EQ(std::string(ms_my_name, 10), "MSG_SERVER");
    EXPECT_EQ(ms_hdl, NI_INVALID_HDL);
    EXPECT_EQ(MsHdr()->iflag, MS_LOGIN);
    // No connection stands behind this state, so the flag is reset by hand instead of through a
    // logout.
    ms_attached = 0;
}

TEST_F(MsConn, PingsOfTheServerAreAnsweredOnTheWay)
{
    FakeMsg fake({"--ping"});
    ASSERT_EQ(attach(fake), 0);
    MSXXLIST *list = nullptr;
    int count = 0;
    // The ping arrives while the client waits for the list. It is answered inside that wait and
    // not returned to the caller.
    EXPECT_EQ(MsClientList(&list, &count, 2000, 1), 0);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(fake.waitFor("1 pong"));  // the answer to the server's NI_PING
}

TEST_F(MsConn, VersionTwoServersTakeLessData)
{
    FakeMsg fake({"--version", "2"});
    ASSERT_EQ(attach(fake), 0);
    EXPECT_EQ(ms_server_textlen, MS_TEXT_LN_V2);
    // The limit is what the 228-byte header leaves of the buffer: 32110 - 228 = 31882 bytes.
    std::string data(MS_TEXT_LN_V2 + 1, 'x');
    EXPECT_EQ(MsSndName(data.data(), (int)data.size(), "client1", nullptr, MS_ONE_WAY), MSEINVAL);
    EXPECT_EQ(MsSndName(data.data(), MS_TEXT_LN_V2, "client1", nullptr, MS_ONE_WAY), 0);
    EXPECT_TRUE(fake.waitFor("message to=client1 iflag=1 flag=1 len=31882"));
    EXPECT_TRUE(MsIsAttached());
}

TEST_F(MsConn, ShutdownMessageAndTheBrowsersAttach)
{
    FakeMsg fake;
    ASSERT_EQ(attach(fake), 0);
    EXPECT_EQ(MsSndShutdown("client1", 0), 0);
    // The shutdown is a message without data whose errno is -14, which becomes the return code.
    // The output pointers may be null when the caller wants just that code.
    EXPECT_EQ(MsReceive(nullptr, nullptr, nullptr, nullptr, nullptr, 2000), MSESHUTDOWN);
    EXPECT_TRUE(fake.waitFor("message to=client1 iflag=1 flag=1 len=0 errno=-14"));
    // The browser's attach: an open connection is logged out first.
    nitest::TraceFile trc(2);
    // The route is invalid, yet the old connection is already gone when the error comes back. A
    // failed browser attach therefore leaves the client detached.
    EXPECT_EQ(MsDoAttach("bad/H/host"), MSENISUBSYSTEM);
    EXPECT_TRUE(fake.waitFor("1 logout"));
    EXPECT_EQ(MsDoDetach(), 0);
    EXPECT_TRUE(trc.has("MsDoDetach called without being attached"));
}
