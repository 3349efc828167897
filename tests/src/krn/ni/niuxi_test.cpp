// The platform layer: socket types, connect failures and their log lines,
// binds, accept, the interface list, descriptor passing and its control
// messages, and the replaceable system calls.
#include <dirent.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>

#include "nitest.h"

using namespace nitest;

namespace {

class NiPlat : public NiTest {};

static int openFds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

TEST_F(NiPlat, SocketTypes)
{
    TraceFile trc(1);
    int s = -1;
    EXPECT_EQ(NiPSocket(0, &s), NIEINVAL);
    EXPECT_TRUE(trc.has("NiPSocket: invalid socktype (0)"));
    EXPECT_EQ(NiPSocket(3, &s), NIEINVAL);
    EXPECT_TRUE(trc.has("NiPSocket: invalid socktype (3)"));
    ASSERT_EQ(NiPSocket(NIP_SOCK_LOCAL, &s), 0);
    int type = 0;
    socklen_t len = sizeof type;
    struct sockaddr_storage a;
    socklen_t alen = sizeof a;
    getsockname(s, (struct sockaddr *)&a, &alen);
    EXPECT_EQ(a.ss_family, AF_UNIX);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    close(s);
    ASSERT_EQ(NiPSocket(NIP_SOCK_STREAM, &s), 0);
    int nodelay = 0;
    len = sizeof nodelay;
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);
    len = sizeof type;
    getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &type, &len);
    EXPECT_EQ(type, 0);
    close(s);
}

static int highSocket(int domain, int type, int protocol)
{
    int s = socket(domain, type, protocol);
    int high = dup2(s, 1100);
    close(s);
    return high;
}

TEST_F(NiPlat, ADescriptorBeyondTheSocketSetsIsRefusedAndClosed)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur <= 1100)
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " below 1101";
    TraceFile trc(1);
    nip_sys.socket = highSocket;
    int s = -1;
    EXPECT_EQ(NiPSocket(NIP_SOCK_STREAM, &s), NIEINVAL);
    EXPECT_TRUE(trc.has("NiPSocket: socket invalid (1100)"));
    EXPECT_EQ(fcntl(1100, F_GETFD), -1);
}

// Two failed connects to the same closed port write one log line; a
// successful connect in between makes the next failure log again.
TEST_F(NiPlat, ConnectFailuresLogOncePerPartner)
{
    TraceFile trc(1);
    int port = 0;
    int l = rawListen(&port);
    close(l);
    NI_SOCKADDR sa;
    NI_HOSTADR lo = {{127, 0, 0, 1}};
    NiMakeSa(&sa, nullptr, &lo, htons((unsigned short)port));
    for (int i = 0; i < 2; i++) {
        int s = -1;
        ASSERT_EQ(NiPSocket(NIP_SOCK_STREAM, &s), 0);
        EXPECT_EQ(NiPConnect(s, &sa, 2000), NIECONN_REFUSED);
        close(s);
    }
    EXPECT_EQ(trc.count("***LOG Q0I=> NiPConnect"), 1);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_SYSCALL), "connect");

    int port2 = 0;
    int l2 = rawListen(&port2);
    NI_SOCKADDR ok;
    NiMakeSa(&ok, nullptr, &lo, htons((unsigned short)port2));
    int s = -1;
    ASSERT_EQ(NiPSocket(NIP_SOCK_STREAM, &s), 0);
    EXPECT_EQ(NiPConnect(s, &ok, 2000), 0);
    close(s);
    close(l2);
    ASSERT_EQ(NiPSocket(NIP_SOCK_STREAM, &s), 0);
    EXPECT_EQ(NiPConnect(s, &sa, 2000), NIECONN_REFUSED);
    close(s);
    EXPECT_EQ(trc.count("***LOG Q0I=> NiPConnect"), 2);

    // A local path where nobody listens: refused without a log line.
    NI_SOCKADDR u;
    memset(&u, 0, sizeof u);
    u.un.sun_family = AF_UNIX;
    snprintf(u.un.sun_path, sizeof u.un.sun_path, "%s/nobody", udsDir.c_str());
    ASSERT_EQ(NiPSocket(NIP_SOCK_LOCAL, &s), 0);
    EXPECT_EQ(NiPConnect(s, &u, 2000), NIECONN_REFUSED);
    close(s);
    EXPECT_EQ(trc.count("***LOG Q0I=> NiPConnect"), 2);
}

TEST_F(NiPlat, BindsWithoutReuseLeaveTheRecordAndStaleSocketFilesAreTakenOver)
{
    int port = 0;
    int l = rawListen(&port);
    NI_SOCKADDR sa;
    NI_HOSTADR lo = {{127, 0, 0, 1}};
    NiMakeSa(&sa, nullptr, &lo, htons((unsigned short)port));
    ErrClear();
    NiRecord(NI_MOD_INT, 1, NIETIMEOUT, "before");
    int s = -1;
    ASSERT_EQ(NiPSocket(NIP_SOCK_STREAM, &s), 0);
    // SO_REUSEADDR lets a bind share a port only without a listener on it.
    EXPECT_EQ(NiPBind(s, &sa, false), NIESERV_USED);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "before");
    close(s);
    close(l);

    NI_SOCKADDR u;
    memset(&u, 0, sizeof u);
    u.un.sun_family = AF_UNIX;
    snprintf(u.un.sun_path, sizeof u.un.sun_path, "%s/stale", udsDir.c_str());
    int old = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(old, &u.sa, sizeof u.un), 0);
    close(old);  // the file stays behind
    ASSERT_EQ(NiPSocket(NIP_SOCK_LOCAL, &s), 0);
    EXPECT_EQ(NiPBind(s, &u, true), 0);
    close(s);

    // Any other file at the path is left alone and the bind fails.
    snprintf(u.un.sun_path, sizeof u.un.sun_path, "%s/plain", udsDir.c_str());
    FILE *f = fopen(u.un.sun_path, "w");
    fputs("keep me", f);
    fclose(f);
    ASSERT_EQ(NiPSocket(NIP_SOCK_LOCAL, &s), 0);
    EXPECT_EQ(NiPBind(s, &u, true), NIESERV_USED);
    close(s);
    struct stat st;
    ASSERT_EQ(stat(u.un.sun_path, &st), 0);
    EXPECT_EQ(st.st_size, 7);
}

static int acceptCalls = 0;
static int acceptAbortedOnce(int fd, struct sockaddr *a, socklen_t *l)
{
    if (acceptCalls++ == 0) {
        errno = ECONNABORTED;
        return -1;
    }
    return accept4(fd, a, l, SOCK_CLOEXEC);
}

// A connection that went away before it was taken is a time-out of the
// accept; the listener goes on waiting with the full time-out.
TEST_F(NiPlat, AnAbortedAcceptIsRetried)
{
    unsigned short port = 0;
    NI_HDL l = listenLocal(&port);
    int c = rawConnect(port);
    nip_sys.accept = acceptAbortedOnce;
    acceptCalls = 0;
    int s = -1;
    struct sockaddr_in peer;
    EXPECT_EQ(NiPAccept(nitab[l].socket, &peer, &s), NIETIMEOUT);
    NI_HDL h = NI_INVALID_HDL;
    EXPECT_EQ(NiAccept(l, 5000, &h, nullptr), 0);
    EXPECT_GE(h, 1);
    close(c);
}

// Accepts that fail while the listener stays ready end with the caller's
// time-out. Past a large number of calls the accept goes through, so that a
// listener that went on retrying reports a connection instead of hanging.
static const int kAcceptGiveUp = 2000000;
static int acceptFailing(int fd, struct sockaddr *a, socklen_t *l)
{
    if (acceptCalls++ < kAcceptGiveUp) {
        errno = ECONNABORTED;
        return -1;
    }
    return accept4(fd, a, l, SOCK_CLOEXEC);
}

TEST_F(NiPlat, AcceptsThatKeepFailingEndAtTheTimeOut)
{
    unsigned short port = 0;
    NI_HDL l = listenLocal(&port);
    int c = rawConnect(port);
    nip_sys.accept = acceptFailing;
    for (int timeout : {0, 100}) {
        SCOPED_TRACE(timeout);
        acceptCalls = 0;
        NI_HDL h = NI_INVALID_HDL;
        EXPECT_EQ(NiAccept(l, timeout, &h, nullptr), NIETIMEOUT);
        EXPECT_EQ(h, NI_INVALID_HDL);
        EXPECT_GE(acceptCalls, 1);
        EXPECT_LT(acceptCalls, kAcceptGiveUp);
    }
    NiPSysDefaults();
    NI_HDL h = NI_INVALID_HDL;
    EXPECT_EQ(NiAccept(l, 5000, &h, nullptr), 0);
    close(c);
}

// A system short of buffers: writev fails with ENOBUFS while the socket
// says it is writable. Past a large number of calls it goes through, so that
// a write that kept trying reports success instead of hanging.
static const int kWritevGiveUp = 200000;
static int writevCalls = 0;
static ssize_t writevNoBuffers(int fd, const struct iovec *iov, int cnt)
{
    if (writevCalls++ < kWritevGiveUp) {
        errno = ENOBUFS;
        return -1;
    }
    return writev(fd, iov, cnt);
}

// A write that finds no buffers round after round ends with NIETIMEOUT at
// its time-out, and the packet goes on with the next call.
TEST_F(NiPlat, AWriteThatFindsNoBuffersEndsAtItsTimeOut)
{
    int partner = -1;
    NI_HDL h = acceptedFromRaw(&partner);
    nip_sys.writev = writevNoBuffers;
    for (int timeout : {0, 100}) {
        SCOPED_TRACE(timeout);
        writevCalls = 0;
        int n = -1;
        EXPECT_EQ(NiWrite(h, "data", 4, timeout, &n), NIETIMEOUT);
        EXPECT_EQ(n, 0);
        EXPECT_GE(writevCalls, 1);
        EXPECT_LT(writevCalls, kWritevGiveUp);
    }
    NiPSysDefaults();
    int n = 0;
    EXPECT_EQ(NiWrite(h, "data", 4, 5000, &n), 0);
    EXPECT_EQ(rawRecvPacket(partner), "data");
    close(partner);
}

// The interface list reports every address that is up, also beyond the
// capacity given.
static int ioctlTwoUp(int fd, unsigned long request, void *arg)
{
    if (request == SIOCGIFCONF) {
        struct ifconf *ifc = (struct ifconf *)arg;
        struct ifreq req[3];
        memset(req, 0, sizeof req);
        const char *names[3] = {"lo", "eth7", "dummy3"};
        const char *addrs[3] = {"127.0.0.1", "10.7.0.1", "10.8.0.1"};
        for (int i = 0; i < 3; i++) {
            snprintf(req[i].ifr_name, sizeof req[i].ifr_name, "%s", names[i]);
            struct sockaddr_in sin;
            memset(&sin, 0, sizeof sin);
            sin.sin_family = AF_INET;
            inet_pton(AF_INET, addrs[i], &sin.sin_addr);
            memcpy(&req[i].ifr_addr, &sin, sizeof sin);
        }
        size_t want = sizeof req;
        size_t room = (size_t)ifc->ifc_len;
        size_t n = room < want ? room / sizeof(struct ifreq) * sizeof(struct ifreq) : want;
        memcpy(ifc->ifc_buf, req, n);
        ifc->ifc_len = (int)n;
        return 0;
    }
    if (request == SIOCGIFFLAGS) {
        struct ifreq *r = (struct ifreq *)arg;
        r->ifr_flags = strcmp(r->ifr_name, "dummy3") == 0 ? 0 : IFF_UP;
        return 0;
    }
    return ioctl(fd, request, arg);
}

TEST_F(NiPlat, TheInterfaceListCountsBeyondItsCapacity)
{
    nip_sys.ioctl = ioctlTwoUp;
    NI_HOSTADR addrs[1];
    int count = 0;
    EXPECT_EQ(NiGetHostAddrList(addrs, 1, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(NiAdrToStr(&addrs[0]), "127.0.0.1");
    NI_HOSTADR all[4];
    EXPECT_EQ(NiGetHostAddrList(all, 4, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(NiAdrToStr(&all[1]), "10.7.0.1");
    // The real list holds at least the loopback address.
    NiPSysDefaults();
    EXPECT_EQ(NiGetHostAddrList(all, 4, &count), 0);
    EXPECT_GE(count, 1);
}

// ---- descriptor passing ----

static void sendFds(int over, const int *fds, int n, const char *data, size_t dlen)
{
    struct iovec iov = {(void *)data, dlen};
    char ctl[CMSG_SPACE(4 * sizeof(int))];
    memset(ctl, 0, sizeof ctl);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (n > 0) {
        msg.msg_control = ctl;
        msg.msg_controllen = CMSG_SPACE((size_t)n * sizeof(int));
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN((size_t)n * sizeof(int));
        memcpy(CMSG_DATA(c), fds, (size_t)n * sizeof(int));
    }
    ASSERT_EQ(sendmsg(over, &msg, 0), (ssize_t)dlen);
}

TEST_F(NiPlat, PassedDescriptorsAreCheckedAndExtraOnesClosed)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int fd = -1;
    struct sockaddr_in peer;

    // A 4-byte message without a descriptor.
    sendFds(sv[0], nullptr, 0, "\0\0\0\0", 4);
    EXPECT_EQ(NiPRecvSock(sv[1], &peer, &fd), NIEINTERN);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "NiPRecvHandle: no valid message received");

    // Two descriptors where one fits: the message arrives cut short and
    // nothing that arrived stays open.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int before = openFds();
    int two[2] = {p[0], p[1]};
    sendFds(sv[0], two, 2, "\0\0\0\0", 4);
    ErrClear();
    EXPECT_EQ(NiPRecvSock(sv[1], &peer, &fd), NIEINTERN);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(openFds(), before);

    // One descriptor: it is handed out and works.
    int one[1] = {p[1]};
    sendFds(sv[0], one, 1, "\0\0\0\0", 4);
    ASSERT_EQ(NiPRecvSock(sv[1], &peer, &fd), 0);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(fd, "z", 1), 1);
    char c = 0;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    EXPECT_EQ(c, 'z');
    close(fd);

    // NiPSendSock sends what NiPRecvSock takes.
    ASSERT_EQ(NiPSendSock(sv[0], p[1]), 0);
    ASSERT_EQ(NiPRecvSock(sv[1], &peer, &fd), 0);
    close(fd);
    close(p[0]);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(NiPlat, PathTexts)
{
    std::string path = "/tmp/.sapstream3300";
    EXPECT_STREQ(NiSunPathToStr(path.c_str()), path.c_str());
    EXPECT_STREQ(NiSunPathToStr(std::string(70, 'p').c_str()), "*** SUN_PATH TOO LONG ***");
}

}  // namespace
