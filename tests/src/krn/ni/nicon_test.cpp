// Connection lifecycle and the public interface: listen, connect (directly
// and over the local socket), pending connects, accept, close, shutdown.
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <functional>

#include "nitest.h"

using namespace nitest;

namespace {

class NiCon : public NiTest {};

TEST_F(NiCon, AConnectionCarriesPacketsBothWays)
{
    unsigned short port = 0;
    NI_HDL l = listenLocal(&port);
    ASSERT_NE(port, 0);
    NI_HDL c = NI_INVALID_HDL, s = NI_INVALID_HDL;
    ASSERT_EQ(NiSetParam(NIP_CONNLOCAL, 0), 0);
    ASSERT_EQ(NiConnect("127.0.0.1", std::to_string(port).c_str(), 5000, &c), 0);
    NI_HOSTADR peer = {{0, 0, 0, 0}};
    ASSERT_EQ(NiAccept(l, 5000, &s, &peer), 0);
    EXPECT_STREQ(NiAdrToStr(&peer), "127.0.0.1");
    EXPECT_EQ(nitab[c].state, NI_CONNECTED);
    EXPECT_EQ(nitab[s].state, NI_CONNECTED);
    int n = 0;
    EXPECT_EQ(NiWrite(c, "question", 8, 5000, &n), 0);
    char buf[64];
    EXPECT_EQ(NiRead(s, buf, sizeof buf, 5000, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "question");
    EXPECT_EQ(NiWrite(s, "answer", 6, 5000, &n), 0);
    EXPECT_EQ(NiRead(c, buf, sizeof buf, 5000, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "answer");
    // Accepting again with nothing waiting is a time-out, not a wrong handle.
    NI_HDL none = 99;
    EXPECT_EQ(NiAccept(l, 10, &none, nullptr), NIETIMEOUT);
    EXPECT_EQ(none, NI_INVALID_HDL);
    int sock = -1;
    EXPECT_EQ(NiHdlToSock(c, &sock), 0);
    NI_HDL back = NI_INVALID_HDL;
    EXPECT_EQ(NiSockToHdl(sock, &back), 0);
    EXPECT_EQ(back, c);
    EXPECT_EQ(NiCloseHandle(c), 0);
    EXPECT_EQ(NiRead(s, buf, sizeof buf, 5000, &n), NIECONN_BROKEN);
}

TEST_F(NiCon, ClosingTwiceAndShuttingDown)
{
    TraceFile trc(1);
    int partner = -1;
    NI_HDL h = acceptedFromRaw(&partner);
    EXPECT_EQ(NiShutdownHandle(h, 3), NIEINVAL);
    EXPECT_TRUE(trc.has("NiShutdownHandle: Illegal direction: 3"));
    EXPECT_EQ(NiShutdownHandle(h, 1), 0);
    char c;
    EXPECT_EQ(recv(partner, &c, 1, 0), 0);  // end of stream after the write side went down
    EXPECT_EQ(NiCloseHandle(h), 0);
    ErrClear();
    EXPECT_EQ(NiCloseHandle(h), NIEINVAL);
    EXPECT_EQ(ErrIsAInfo(), 0);
    close(partner);
}

TEST_F(NiCon, ConnectingARowThatIsConnectedOrListening)
{
    int partner = -1;
    NI_HDL h = acceptedFromRaw(&partner);
    NITAB_ENTRY *row = &nitab[h];
    EXPECT_EQ(NiIConnect(nullptr, 0, 0, false, &row), 0);
    unsigned short port = 0;
    NI_HDL l = listenLocal(&port);
    NITAB_ENTRY *lrow = &nitab[l];
    EXPECT_EQ(NiIConnect(nullptr, 0, 0, false, &lrow), NIEINTERN);
    close(partner);
}

TEST_F(NiCon, ARefusedConnectNamesThePartner)
{
    int port = 0;
    int s = rawListen(&port);
    close(s);  // nobody listens there any more
    ASSERT_EQ(NiSetParam(NIP_CONNLOCAL, 0), 0);
    NI_HDL h = 77;
    EXPECT_EQ(NiConnect("127.0.0.1", std::to_string(port).c_str(), 2000, &h), NIECONN_REFUSED);
    EXPECT_EQ(h, NI_INVALID_HDL);
    std::string want = "partner not reached (host 127.0.0.1, service " + std::to_string(port) + ")";
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), want.c_str());
}

// A listener whose queue is full leaves further connects pending.
class NiPending : public NiCon {
protected:
    int full = -1;
    int port = 0;
    std::vector<int> fillers;
    void SetUp() override
    {
        NiCon::SetUp();
        ASSERT_EQ(NiSetParam(NIP_CONNLOCAL, 0), 0);
        full = rawListen(&port, 0);
        // Connect until one stays in progress.
        for (int i = 0; i < 16; i++) {
            int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            struct sockaddr_in a;
            memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons((unsigned short)port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(f, (struct sockaddr *)&a, sizeof a);
            fillers.push_back(f);
            struct pollfd p = {f, POLLOUT, 0};
            if (poll(&p, 1, 100) == 0)
                return;
        }
        GTEST_SKIP() << "the listen queue on 127.0.0.1 never filled";
    }
    void TearDown() override
    {
        for (int f : fillers)
            close(f);
        close(full);
        NiCon::TearDown();
    }
};

TEST_F(NiPending, ABufferedConnectStaysPendingAndAPlainOneTimesOut)
{
    NI_HDL h = NI_INVALID_HDL;
    EXPECT_EQ(NiBufConnect("127.0.0.1", std::to_string(port).c_str(), 100, &h), NIECONN_PENDING);
    ASSERT_GE(h, 1);
    EXPECT_EQ(nitab[h].state, NI_CONN_WAIT);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-12");
    std::string want = "connection to host 127.0.0.1, service " + std::to_string(port) + " timed out";
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), want.c_str());
    // A write on the pending row first completes the connect, which still
    // cannot finish.
    int n = 0;
    EXPECT_EQ(NiRawWrite(h, "x", 1, 50, &n), NIETIMEOUT);
    EXPECT_EQ(NiCloseHandle(h), 0);

    NI_HDL p = 5;
    EXPECT_EQ(NiConnect("127.0.0.1", std::to_string(port).c_str(), 100, &p), NIETIMEOUT);
    EXPECT_EQ(p, NI_INVALID_HDL);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), want.c_str());
}

// ---- local connections ----

TEST_F(NiCon, AConnectToThisHostTakesTheLocalSocket)
{
    unsigned short port = 65535;
    NI_HDL l = NI_INVALID_HDL;
    ASSERT_EQ(Ni2Listen(&port, &l), 0);
    ASSERT_NE(nitab[l].local_socket, -1);
    std::string path = udsDir + "/s" + std::to_string(port);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    NI_HDL c = NI_INVALID_HDL, s = NI_INVALID_HDL;
    ASSERT_EQ(NiConnect("127.0.0.1", std::to_string(port).c_str(), 5000, &c), 0);
    EXPECT_NE(nitab[c].flags & NI_FL_LOCAL, 0);
    NI_HOSTADR peer = {{1, 2, 3, 4}};
    ASSERT_EQ(NiAccept(l, 5000, &s, &peer), 0);
    EXPECT_STREQ(NiAdrToStr(&peer), "127.0.0.1");
    EXPECT_NE(nitab[s].flags & NI_FL_LOCAL, 0);
    int n = 0;
    char buf[16];
    EXPECT_EQ(NiWrite(c, "local", 5, 5000, &n), 0);
    EXPECT_EQ(NiRead(s, buf, sizeof buf, 5000, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "local");

    // Closing the listener removes its socket file.
    EXPECT_EQ(NiCloseHandle(l), 0);
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

// A socket file at the local path that belongs to another user is never
// connected to; the connect goes over TCP.
TEST_F(NiCon, AnImpostorLocalSocketNeverGetsTheConnection)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create a socket of another user";
    struct passwd *nobody = getpwnam("nobody");
    uid_t other = nobody != nullptr ? nobody->pw_uid : 65534;
    chmod(udsDir.c_str(), 01777);

    int tcpPort = 0;
    int tcp = rawListen(&tcpPort);
    std::string path = udsDir + "/s" + std::to_string(tcpPort);
    int ready[2], report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(other) != 0 || setuid(other) != 0)
            _exit(2);
        int u = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (bind(u, (struct sockaddr *)&a, sizeof a) != 0 || listen(u, 4) != 0)
            _exit(3);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1)
            _exit(4);
        struct pollfd p = {u, POLLIN, 0};
        c = poll(&p, 1, 500) > 0 ? 'C' : 'n';  // did anybody connect?
        _exit(write(report[1], &c, 1) == 1 ? 0 : 5);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    NI_HDL h = NI_INVALID_HDL;
    ASSERT_EQ(NiConnect("127.0.0.1", std::to_string(tcpPort).c_str(), 5000, &h), 0);
    EXPECT_EQ(nitab[h].flags & NI_FL_LOCAL, 0);
    int srv = accept(tcp, nullptr, nullptr);
    EXPECT_GE(srv, 0);
    ASSERT_EQ(read(report[0], &c, 1), 1);
    EXPECT_EQ(c, 'n');
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(srv);
    close(tcp);
}

// The socket file is ours but the process listening behind it runs under
// another user: the connection is dropped unused and TCP follows.
TEST_F(NiCon, ALocalListenerOfAnotherUserIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    struct passwd *nobody = getpwnam("nobody");
    uid_t other = nobody != nullptr ? nobody->pw_uid : 65534;
    int tcpPort = 0;
    int tcp = rawListen(&tcpPort);
    std::string path = udsDir + "/s" + std::to_string(tcpPort);
    int u = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(u, (struct sockaddr *)&a, sizeof a), 0);
    int ready[2], report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(other) != 0 || setuid(other) != 0 || listen(u, 4) != 0)
            _exit(2);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1)
            _exit(4);
        // Whatever connects must send nothing.
        struct pollfd p = {u, POLLIN, 0};
        c = 'n';
        if (poll(&p, 1, 1500) > 0) {
            int s = accept(u, nullptr, nullptr);
            char b[8];
            struct pollfd q = {s, POLLIN, 0};
            c = poll(&q, 1, 500) > 0 && recv(s, b, sizeof b, 0) > 0 ? 'D' : 'c';
        }
        _exit(write(report[1], &c, 1) == 1 ? 0 : 5);
    }
    close(u);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    NI_HDL h = NI_INVALID_HDL;
    ASSERT_EQ(NiConnect("127.0.0.1", std::to_string(tcpPort).c_str(), 5000, &h), 0);
    EXPECT_EQ(nitab[h].flags & NI_FL_LOCAL, 0);
    int n = 0;
    EXPECT_EQ(NiWrite(h, "secret", 6, 5000, &n), 0);
    int srv = accept(tcp, nullptr, nullptr);
    ASSERT_GE(srv, 0);
    EXPECT_EQ(rawRecvPacket(srv), "secret");
    ASSERT_EQ(read(report[0], &c, 1), 1);
    EXPECT_NE(c, 'D');
    int status = 0;
    waitpid(child, &status, 0);
    close(srv);
    close(tcp);
}

static int noSocket(int, int, int)
{
    errno = EMFILE;
    return -1;
}

// A connect that fails before its row got a socket gives the row back.
TEST_F(NiCon, AConnectWithoutSocketsLeavesNoRowBehind)
{
    auto used = [] {
        int n = 0;
        for (int i = 1; i < NI_MAX_HDLS; i++)
            n += nitab[i].state != NI_FREE;
        return n;
    };
    int before = used();
    nip_sys.socket = noSocket;
    for (int i = 0; i < 3; i++) {
        NI_HDL h = 9;
        EXPECT_EQ(NiConnect("127.0.0.1", "3300", 100, &h), NIEINTERN);
        EXPECT_EQ(h, NI_INVALID_HDL);
    }
    EXPECT_STREQ(ErrGetFld(ERR_FLD_SYSCALL), "socket");
    NiPSysDefaults();
    EXPECT_EQ(used(), before);
}

static int acceptHigh(int fd, struct sockaddr *a, socklen_t *l)
{
    int s = accept4(fd, a, l, SOCK_CLOEXEC);
    if (s < 0)
        return s;
    int high = dup2(s, 1100);
    close(s);
    return high;
}

// An accept that fails for want of a descriptor (the process at its limit,
// or one beyond what the waits can watch) is the answer of that accept
// alone, as an outsider opening many connections may cause: the listener is
// not spent. A connection the limit holds back stays queued, and a select
// keeps marking the listener ready for the accept to report the failure; a
// descriptor too large is closed. Once descriptors are to be had again, the
// next connections are accepted and carry packets.
TEST_F(NiCon, AFailedAcceptDoesNotSpendTheListener)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        const char *name;
        std::function<bool()> fault;  // false: cannot be set up here
        NI_RC rc;
        bool heldBack;  // the connection stays queued
    };
    const Case cases[] = {
        {"descriptor limit reached",
         [&] {
             // The lowest free descriptor becomes the limit.
             int probe = fcntl(0, F_DUPFD_CLOEXEC, 0);
             if (probe < 0)
                 return false;
             close(probe);
             struct rlimit rl = saved;
             rl.rlim_cur = (rlim_t)probe;
             return setrlimit(RLIMIT_NOFILE, &rl) == 0;
         },
         NIEINTERN, true},
        {"descriptor beyond the socket sets",
         [&] {
             if (saved.rlim_cur <= 1100)
                 return false;
             nip_sys.accept = acceptHigh;
             return true;
         },
         NIEINVAL, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned short port = 0;
        NI_HDL l = listenLocal(&port);
        int first = rawConnect(port);
        ASSERT_GE(first, 0);
        if (!c.fault()) {
            close(first);
            NiCloseHandle(l);
            continue;
        }
        NI_HDL a = 77;
        NI_RC rc = NiAccept(l, 5000, &a, nullptr);
        NI_RC src = 0, again = c.rc;
        NI_MASK rd;
        NiMaskClear(&rd);
        NiMaskSet(&rd, l);
        if (c.heldBack) {
            src = Ni2Select(&rd, nullptr, 5000);
            again = NiAccept(l, 5000, &a, nullptr);
        }
        setrlimit(RLIMIT_NOFILE, &saved);
        NiPSysDefaults();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(again, c.rc);
        EXPECT_EQ(a, NI_INVALID_HDL);
        if (c.heldBack) {
            EXPECT_EQ(src, 0);
            EXPECT_TRUE(NiMaskIsSet(&rd, l));
        } else {
            EXPECT_EQ(fcntl(1100, F_GETFD), -1);
            char ch;
            EXPECT_FALSE(rawQuiet(first, 5000));
            EXPECT_LE(recv(first, &ch, 1, 0), 0);
        }
        EXPECT_EQ(nitab[l].bufhdl->bufstat, NIBUF_OK);

        std::vector<int> partners;
        if (c.heldBack)
            partners.push_back(first);
        partners.push_back(rawConnect(port));
        std::string sent, got;
        for (int p : partners) {
            NI_HDL s = NI_INVALID_HDL;
            ASSERT_EQ(NiAccept(l, 5000, &s, nullptr), 0);
            std::string word = "from " + std::to_string(p);
            rawSend(p, framed(word));
            char buf[32];
            int n = 0;
            EXPECT_EQ(NiRead(s, buf, sizeof buf, 5000, &n), 0);
            EXPECT_EQ(std::string(buf, (size_t)n), word);
            NiCloseHandle(s);
        }
        for (int p : partners)
            close(p);
        if (!c.heldBack)
            close(first);
        NiCloseHandle(l);
    }
}

// Handle parameters of handles not in use are refused: 0, which is never
// handed out, a closed handle, and handles outside the table. Buffering a
// closed handle would leave a buffered state behind that takes the packets
// of the next connection given that handle.
TEST_F(NiCon, HandleParametersOfHandlesNotInUseAreRefused)
{
    unsigned short port = 0;
    NI_HDL l = listenLocal(&port);
    ASSERT_EQ(NiSetParam(NIP_CONNLOCAL, 0), 0);
    std::string serv = std::to_string(port);
    NI_HDL c = NI_INVALID_HDL, s = NI_INVALID_HDL;
    ASSERT_EQ(NiConnect("127.0.0.1", serv.c_str(), 5000, &c), 0);
    ASSERT_EQ(NiAccept(l, 5000, &s, nullptr), 0);
    NiCloseHandle(s);
    NI_HDL closed = c;
    ASSERT_EQ(NiCloseHandle(closed), 0);

    TraceFile trc(1);
    for (NI_HDL bad : {0, closed, -1, NI_MAX_HDLS}) {
        SCOPED_TRACE(bad);
        int on = 1, value = 7;
        unsigned char single = 1;
        EXPECT_EQ(NiSetHdlParam(bad, NIH_BUFSTAT, &on), NIEINVAL);
        EXPECT_EQ(NiSetHdlParam(bad, NIH_SINGLE_READ, &single), NIEINVAL);
        EXPECT_EQ(NiSetHdlParam(bad, NIH_CHECK_STATE, nullptr), NIEINVAL);
        EXPECT_EQ(NiGetHdlParam(bad, NIH_SINGLE_READ, &value), NIEINVAL);
        EXPECT_EQ(value, 7);
        EXPECT_TRUE(trc.has("NiSetHdlParam: invalid handle (" + std::to_string(bad) + ")"));
        EXPECT_TRUE(trc.has("NiGetHdlParam: invalid handle (" + std::to_string(bad) + ")"));
        EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-8");
        if ((unsigned)bad < NI_MAX_HDLS) {
            EXPECT_EQ(nitab[bad].bufhdl, nullptr);
        }
    }

    // The next connection takes the closed handle's row and keeps its packets.
    ASSERT_EQ(NiConnect("127.0.0.1", serv.c_str(), 5000, &c), 0);
    EXPECT_EQ(c, closed);
    ASSERT_EQ(NiAccept(l, 5000, &s, nullptr), 0);
    int n = 0;
    ASSERT_EQ(NiWrite(s, "kept", 4, 5000, &n), 0);
    NI_MASK rd;
    NiMaskClear(&rd);
    NiMaskSet(&rd, c);
    EXPECT_EQ(Ni2Select(&rd, nullptr, 5000), 0);
    EXPECT_TRUE(NiMaskIsSet(&rd, c));
    char buf[16];
    EXPECT_EQ(NiRead(c, buf, sizeof buf, 5000, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "kept");
}

TEST_F(NiCon, SmallPublicFunctions)
{
    char rel[8];
    NiGetSapDllRelease(rel, 2);
    EXPECT_STREQ(rel, "4");
    NiGetSapDllRelease(rel, sizeof rel);
    EXPECT_STREQ(rel, "46D");
    EXPECT_EQ(NiGetParam(NIP_VERSION), 34);
    unsigned short port = 0;
    EXPECT_EQ(NiServToNo("3299", &port), 0);
    EXPECT_EQ(port, 3299);
    EXPECT_EQ(NiServToNo("3299", nullptr), NIEINVAL);
    EXPECT_EQ(NiNetServno(0x0ce3), 0xe30c);
    EXPECT_STREQ(NiSrvToStrL(htons(3299)), "0C.E3/3299");
    EXPECT_STREQ(NiSrvToStr(htons(3300)), "3300");
    NI_HOSTADR a;
    EXPECT_EQ(NiHostToAddr("127.0.0.1", &a), 0);
    EXPECT_STREQ(NiAdrToStr(&a), "127.0.0.1");
}

}  // namespace
