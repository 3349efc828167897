// Platform layer of the network interface for Unix sockets.
#include "niuxi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nixxi.h"

// Wraps the Unix calls below the network interface: sockets, connects, reads and writes,
// datagrams, name lookup, the interface list, descriptor passing and program start. Socket and
// resolver calls go through the replaceable table nip_sys, while some others, such as fcntl,
// getsockname and fork, are made directly. System errors become NI_RC codes, where NIETIMEOUT also
// covers conditions that are worth another try. Stream reads and writes end after one successful
// transfer, so the caller loops for the rest. Variables kept between calls remember the last
// unreachable partner, the last datagram partner and sockets with repeated EAGAIN.
#define MOD NI_MOD_PLAT

// ---- the system-call table ----

static int sys_accept(int fd, struct sockaddr *addr, socklen_t *len) { return accept4(fd, addr, len, SOCK_CLOEXEC); }
// ioctl takes a variable argument list and does not fit a table entry with fixed parameters; this
// gives it a fixed form.
static int sys_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

// Filled by position, so the order has to match the fields of NIP_SYSCALLS.
static const NIP_SYSCALLS nip_sys_defaults = {
    socket, connect, sys_accept, bind, listen, close, shutdown, select, recv, writev, send, sendmsg, recvmsg,
    getsockopt, setsockopt, sys_ioctl, gethostname, gethostbyname, gethostbyaddr, getservbyname, getservbyport,
};
// Calls go through this changeable copy, so entries can be replaced one by one; NiPSysDefaults
// puts the system's functions back.
NIP_SYSCALLS nip_sys = nip_sys_defaults;
void NiPSysDefaults(void) { nip_sys = nip_sys_defaults; }

// NiPConnect2 is in the table as well, so a holder of the table can go on with a connect that
// ended in NIETIMEOUT.
const NIOSOPS niosops = {NiPConnect2, NiPRecvSock, NiPSendSock, NiPGetPid};

// 0 turns the fragment test off. A positive value is the most bytes that a read or write with a
// time-out may move.
int nip_fragtest = 0;
// The last socket whose recv gave EAGAIN right after a wait had reported it readable, or -1. A
// second such case in a row on the same socket is logged as an error.
int nip_eagain_read = -1;
int nip_eagain_write = -1;

static bool nip_started = false;
// The first 16 bytes of the last address that could not be connected, valid while nip_failed_known
// is set.
static unsigned char nip_failed_addr[16];
static bool nip_failed_known = false;
static int nip_dg_last_sock = -1;
static unsigned char nip_dg_last_addr[16];

// ---- start ----

int NiPInit(void)
{
    if (nip_started)
        return 0;
    nip_started = true;
    struct sigaction sa;
    if (sigaction(SIGPIPE, nullptr, &sa) != 0) {
        NiSysErrLine(MOD, __LINE__, "NiRPrvInit: sigaction sig %d", SIGPIPE);
        return -1;
    }
    // sa still holds the settings just read, so mask and flags stay as they were. With SIGPIPE
    // ignored, a write to a closed connection returns EPIPE, which NiPWrite and NiPSendSock report
    // as NIECONN_BROKEN; otherwise the signal would end the process by default.
    sa.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
        NiSysErrLine(MOD, __LINE__, "NiRPrvInit: sigaction sig %d", SIGPIPE);
        return -1;
    }
    return 0;
}

NI_RC NiPExit(void) { return 0; }

// ---- sockets ----

NI_RC NiPSocket(unsigned char type, int *sock)
{
    int domain, kind;
    // Bit 0x80 selects a Unix domain stream whatever the other bits say; without it the lower
    // seven bits tell TCP from datagram.
    if ((type & 0x80) != 0) {
        domain = AF_UNIX;
        kind = SOCK_STREAM;
    } else if ((type & 0x7f) == NIP_SOCK_STREAM) {
        domain = AF_INET;
        kind = SOCK_STREAM;
    } else if ((type & 0x7f) == NIP_SOCK_DGRAM) {
        domain = AF_INET;
        kind = SOCK_DGRAM;
    } else {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiPSocket: invalid socktype (%d)", type);
        return NIEINVAL;
    }
    // Close-on-exec from the start: no child ever inherits a connection.
    int s = nip_sys.socket(domain, kind | SOCK_CLOEXEC, 0);
    if (s < 0) {
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPSocket", "socket", errno);
        return NIEINTERN;
    }
    // An fd_set has room for descriptors below FD_SETSIZE. Adding a higher one for select would
    // write outside the set, so such a socket is closed again.
    if (s >= FD_SETSIZE) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiPSocket: socket invalid (%d)", s);
        nip_sys.close(s);
        return NIEINVAL;
    }
    NI_TRC(2, "NiPSocket: set close-on-exec flag for sock %d\n", s);
    // The defaults are a convenience: their results are ignored, and a socket on which an option
    // could not be set is still returned.
    if (domain == AF_INET && kind == SOCK_STREAM)
        NiStreamDflt(s);
    else if (domain == AF_INET)
        NiDgramDflt(s);
    *sock = s;
    return 0;
}

// A failure is logged but not returned; the result is 0 in both cases.
int NiPKeepAlive(int sock, bool on)
{
    int v = on ? 1 : 0;
    if (nip_sys.setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0)
        NiSysErrLine(MOD, __LINE__, "setsockopt SO_KEEPALIVE");
    return 0;
}

// Asks the socket itself for its address family and leaves the TCP options out for a Unix domain
// socket. Option failures are logged, and just a failing getsockname returns -1.
int NiStreamDflt(int sock)
{
    NI_SOCKADDR a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    if (getsockname(sock, &a.sa, &len) != 0) {
        NiRecordSys(MOD, __LINE__, true, true, NIEINTERN, "NiStreamDflt", "getsockname", errno);
        return -1;
    }
    if (a.sa.sa_family != AF_UNIX) {
        int one = 1;
        // TCP_NODELAY sends small messages at once instead of holding them back while earlier data
        // is unacknowledged.
        if (nip_sys.setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
            NiSysErrLine(MOD, __LINE__, "setsockopt TCP_NODELAY");
        if (nip_sys.setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            NiSysErrLine(MOD, __LINE__, "setsockopt SO_REUSEADDR");
        NiPKeepAlive(sock, false);
    }
    return 0;
}

int NiDgramDflt(int sock)
{
    int one = 1;
    if (nip_sys.setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        NiSysErrLine(MOD, __LINE__, "setsockopt SO_REUSEADDR");
    return 0;
}

NI_RC NiPBlockMode(int sock, bool block)
{
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and just
    // O_NONBLOCK is changed.
    int fl = fcntl(sock, F_GETFL);
    if (fl < 0) {
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPBlockMode", "fcntl F_GETFL", errno);
        return NIEINTERN;
    }
    NI_TRC(3, "NiPBlockMode: sock %d was in %s mode\n", sock, (fl & O_NONBLOCK) != 0 ? "NONBLOCK" : "BLOCK");
    NI_TRC(3, "NiPBlockMode: set sock %d to %s mode\n", sock, block ? "BLOCK" : "NONBLOCK");
    fl = block ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    if (fcntl(sock, F_SETFL, fl) < 0) {
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPBlockMode", "fcntl F_SETFL", errno);
        return NIEINTERN;
    }
    return 0;
}

// Whatever is not AF_INET is taken for a Unix domain address, so other families must not be passed
// in.
static socklen_t sa_len(const NI_SOCKADDR *a)
{
    return a->sa.sa_family == AF_INET ? (socklen_t)sizeof(struct sockaddr_in) : (socklen_t)sizeof(struct sockaddr_un);
}

// The 16 bytes cover a whole sockaddr_in including its padding, so addresses match only if the
// padding is the same, for example zeroed. Of a Unix domain address they cover the family and the
// first 14 characters of the path. The answer decides about logging and not about the connect
// itself.
static bool same_failed(const NI_SOCKADDR *a)
{
    return nip_failed_known && memcmp(nip_failed_addr, a, sizeof nip_failed_addr) == 0;
}

static void remember_failed(const NI_SOCKADDR *a)
{
    memcpy(nip_failed_addr, a, sizeof nip_failed_addr);
    nip_failed_known = true;
}

NI_RC NiPConnect(int sock, const NI_SOCKADDR *addr, int timeout)
{
    if (nip_sys.connect(sock, &addr->sa, sa_len(addr)) == 0) {
        // Forgetting the failure here lets the next one, even for the same partner, be logged
        // again.
        nip_failed_known = false;
        return 0;
    }
    int e = errno;
    if (e == EINPROGRESS) {
        NI_TRC(2, "NiPConnect: connect in progress\n");
        return NiPConnect2(sock, addr, timeout);
    }
    // After EINTR the system goes on connecting, and a second connect would answer EALREADY. The
    // call therefore waits for the end just as with EINPROGRESS.
    if (e == EINTR) {
        NI_TRC(2, "NiPConnect: connect was interrupted. continue asynchronously\n");
        return NiPConnect2(sock, addr, timeout);
    }
    // One log line per unreachable TCP partner until something changes.
    if (addr->sa.sa_family == AF_INET && !same_failed(addr)) {
        remember_failed(addr);
        NiRecordSys(MOD, __LINE__, true, true, NIECONN_REFUSED, "NiPConnect", "connect", e);
    } else {
        NI_TRC(2, "NiPConnect: connect to partner failed (errno %d)\n", e);
        NiRecordSys(MOD, __LINE__, false, true, NIECONN_REFUSED, "NiPConnect", "connect", e);
    }
    return NIECONN_REFUSED;
}

// Waits until the socket is writable, which is how a pending connect shows that it has ended, well
// or badly; SO_ERROR then tells which. After NIETIMEOUT the connect is still running, and this can
// be called again for the same socket.
NI_RC NiPConnect2(int sock, const NI_SOCKADDR *addr, int timeout)
{
    NI_RC rc = NiIPeek(NI_INVALID_HDL, sock, timeout, 2);
    if (rc == NIETIMEOUT)
        return rc;
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiPConnect2: NiIPeek rc=%d", rc);
        return rc;
    }
    int err = 0;
    socklen_t len = sizeof err;
    const char *name = "SO_ERROR";
    if (nip_sys.getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        // getsockopt itself failed: its errno becomes the reason, and the record names the call
        // instead of SO_ERROR.
        err = errno;
        name = "getsockopt";
    }
    if (err == 0) {
        nip_failed_known = false;
        return 0;
    }
    // For the partner that failed last the record is made without a log line. Otherwise a new
    // record is written, unless one for NIECONN_REFUSED is there already, which then stays.
    if (same_failed(addr)) {
        NI_TRC(2, "NiPConnect2: connect to partner failed (errno %d)\n", err);
        NiRecordSys(MOD, __LINE__, false, true, NIECONN_REFUSED, "NiPConnect2", name, err);
    } else if (!NiRecordIs(NIECONN_REFUSED)) {
        NiRecordSys(MOD, __LINE__, true, true, NIECONN_REFUSED, "NiPConnect2", name, err);
    }
    remember_failed(addr);
    return NIECONN_REFUSED;
}

NI_RC NiPListen(int sock, int backlog)
{
    if (nip_sys.listen(sock, backlog) != 0) {
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPListen", "listen", errno);
        return NIEINTERN;
    }
    return 0;
}

NI_RC NiPAccept(int sock, struct sockaddr_in *peer, int *newSock)
{
    NI_SOCKADDR a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    int s = nip_sys.accept(sock, &a.sa, &len);
    *newSock = s;
    // The address was zeroed before, so after a failed accept the caller gets zeros and not
    // leftovers from the stack.
    if (peer != nullptr)
        memcpy(peer, &a.in, sizeof *peer);
    if (s >= 0)
        return 0;
    int e = errno;
    // These errors concern one connection or the moment, not the listening socket, so the caller
    // can simply accept again. Others, such as EMFILE, come back as NIEINTERN.
    if (e == EPROTO || e == EINTR || e == EAGAIN || e == ECONNABORTED || e == ECONNRESET || e == ECONNREFUSED) {
        if (ct_level >= 2)
            NiSysErrLine(MOD, __LINE__, "NiPAccept: accept failed, returning NIETIMEOUT");
        return NIETIMEOUT;
    }
    NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPAccept", "accept", e);
    return NIEINTERN;
}

NI_RC NiPBind(int sock, const NI_SOCKADDR *addr, bool reuse)
{
    if (reuse) {
        int one = 1;
        if (nip_sys.setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            NiSysErrLine(MOD, __LINE__, "setsockopt SO_REUSEADDR");
    }
    if (addr->sa.sa_family == AF_UNIX) {
        // Only a stale socket file is taken over; any other file at the path
        // stays untouched and the bind fails.
        struct stat st;
        // lstat looks at the path itself, so a symbolic link does not count as a socket and is not
        // removed. ENOENT from unlink means that the file has gone in the meantime, which serves
        // as well.
        if (lstat(addr->un.sun_path, &st) == 0 && S_ISSOCK(st.st_mode) && unlink(addr->un.sun_path) != 0 &&
            errno != ENOENT) {
            NiRecordSys(MOD, __LINE__, true, false, NIESERV_USED, "NiPBind", "unlink", errno);
            return NIESERV_USED;
        }
    }
    if (nip_sys.bind(sock, &addr->sa, sa_len(addr)) == 0)
        return 0;
    int e = errno;
    // EADDRNOTAVAIL means that the address does not belong to this host; other errors are reported
    // as a service in use. Without reuse the code is returned but no record is made.
    NI_RC code = e == EADDRNOTAVAIL ? NIEMYHOST_VERIFY : NIESERV_USED;
    if (reuse)
        NiRecordSys(MOD, __LINE__, true, false, code, "NiPBind", "bind", e);
    return code;
}

// Reads the socket's own address. After a bind to port 0 this is the way to learn which port the
// system picked.
NI_RC NiPGetPort(int sock, NI_SOCKADDR *addr)
{
    socklen_t len = sizeof *addr;
    if (getsockname(sock, &addr->sa, &len) != 0) {
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPGetPort", "getsockname", errno);
        return NIEINTERN;
    }
    return 0;
}

NI_RC NiPCloseSock(int sock)
{
    if (sock < 0) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiPCloseSock: socket invalid (%d)", sock);
        return NIEINVAL;
    }
    // On Linux the descriptor is released even when close returns EINTR. Closing again could hit a
    // descriptor that another thread has just opened under the same number, so EINTR counts as
    // done.
    if (nip_sys.close(sock) != 0 && errno != EINTR) {
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPCloseSock", "close", errno);
        return NIEINTERN;
    }
    return 0;
}

NI_RC NiPShutdownSock(int sock, int direction)
{
    if (sock < 0) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiPShutdownSock: socket invalid (%d)", sock);
        return NIEINVAL;
    }
    // 0 ends receiving, 1 ends sending, and other values end both. The descriptor itself stays
    // open and still needs NiPCloseSock.
    int how = direction == 0 ? SHUT_RD : direction == 1 ? SHUT_WR : SHUT_RDWR;
    if (nip_sys.shutdown(sock, how) != 0) {
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPShutdownSock", "shutdown", errno);
        return NIEINTERN;
    }
    return 0;
}

// Returns the number of ready descriptors, or 0 when the time is up. The sets are overwritten with
// the result and Linux also counts tv down, so the caller has to set both anew before the next
// call. A null tv waits without limit.
int NiPSelect(int count, fd_set *readSet, fd_set *writeSet, struct timeval *tv)
{
    fd_set r0, w0;
    if (readSet != nullptr)
        r0 = *readSet;
    if (writeSet != nullptr)
        w0 = *writeSet;
    for (;;) {
        errno = 0;
        int n = nip_sys.select(count, readSet, writeSet, nullptr, tv);
        if (n >= 0)
            return n;
        if (errno == EINTR) {
            // The sets are undefined after an interrupted select; the time
            // value already holds what is left of the wait.
            if (readSet != nullptr)
                *readSet = r0;
            if (writeSet != nullptr)
                *writeSet = w0;
            continue;
        }
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPSelect", "select", errno);
        return NIEINTERN;
    }
}

// ---- one read, one gathered write ----

// The fragment test: at most this many bytes move in one platform call.
static int frag_draw(void)
{
    // rand gives at most 2147483647 with glibc, so the quotient stays below nip_fragtest + 1 and
    // cutting the fraction leaves 0 to nip_fragtest. With nip_fragtest 3, r = 1073741824 gives
    // 1073741824 * 4 / 2147483648 = 2. Adding 1.0 in double keeps even INT_MAX from overflowing.
    long r = rand();
    return (int)((double)r * ((double)nip_fragtest + 1.0) / 2147483648.0);
}

// Offers up to two parts to one writev and returns after the first write that succeeds. *sent may
// be less than len1 + len2, and the caller has to send the rest. With waitFirst the socket must
// become writable before the first try; without it the write is tried at once and the wait follows
// a failed try.
NI_RC NiPWrite(int sock, const void *part1, int len1, const void *part2, int len2, int timeout, bool waitFirst,
               int *sent)
{
    *sent = 0;
    // The draw is shared out, the first part first: n = 5 turns lengths 3 and 10 into 3 and 2, and
    // n = 2 turns them into 2 and 0. NI_BLOCK is exempt, because a draw of 0 would end a call
    // without limit with NIETIMEOUT.
    if (nip_fragtest != 0 && timeout != NI_BLOCK) {
        int n = frag_draw();
        if (len1 > n)
            len1 = n;
        if (len2 > n - len1)
            len2 = n - len1;
        if (n == 0)
            return NIETIMEOUT;
    }
    if (part1 == nullptr) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiPWrite: buf1 == 0");
        return NIEINTERN;
    }
    struct iovec iov[2];
    iov[0].iov_base = const_cast<void *>(part1);
    iov[0].iov_len = (size_t)len1;
    int cnt = 1;
    if (part2 != nullptr && len2 > 0) {
        iov[1].iov_base = const_cast<void *>(part2);
        iov[1].iov_len = (size_t)len2;
        cnt = 2;
    }
    int againAfterWait = 0;
    // Every wait of this call takes only what is left of its time-out: a
    // socket that says writable while the write keeps failing must not hold
    // the caller past it.
    NI_WAIT wait;
    NiWaitStart(&wait, timeout);
    for (;;) {
        bool waited = false;
        if (waitFirst) {
            NI_RC rc = NiIPeek(NI_INVALID_HDL, sock, NiWaitLeft(&wait), 2);
            if (rc == NIETIMEOUT)
                return rc;
            if (rc != 0) {
                NiErrLine(MOD, __LINE__, "NiPWrite: NiIPeek");
                return rc;
            }
            waited = true;
        }
        ssize_t n;
        do
            n = nip_sys.writev(sock, iov, cnt);
        while (n < 0 && errno == EINTR);
        if (n >= 0) {
            nip_eagain_write = -1;
            *sent = (int)n;
            return 0;
        }
        int e = errno;
        if (e == ENOBUFS) {
            for (int i = 0; i < cnt; i++)
                if (iov[i].iov_len > 4096)
                    iov[i].iov_len = 4096;
            NI_TRC(2, "NiPWrite: ENOBUFS: buffers reduced to %d/%d\n", (int)iov[0].iov_len,
                   cnt > 1 ? (int)iov[1].iov_len : 0);
            // The socket stays writable while the system is short of
            // buffers, so trying again at once would only spin: pause a
            // little first, and end when the time-out has passed.
            if (NiWaitSpent(&wait))
                return NIETIMEOUT;
            // Pauses for 10, or for the rest if that is shorter: with 4 left it is 4, with 200
            // left it is 10. A negative rest also gives 10.
            int left = NiWaitLeft(&wait);
            NiISelect(nullptr, nullptr, nullptr, left >= 0 && left < 10 ? left : 10);
            waitFirst = true;
            continue;
        }
        if (e == EAGAIN) {
            if (waited) {
                // nip_eagain_write outlives the call, so the row may have begun in an earlier one.
                // The first case on a socket is just traced; a successful write or a different
                // final error starts the count anew.
                if (nip_eagain_write == sock)
                    NiErrLine(MOD, __LINE__,
                              "NiPWrite: writev got EAGAIN after select multiple times, call operating "
                              "system-supplier");
                else
                    NI_TRC(2, "NiPWrite: writev errno EAGAIN\n");
                nip_eagain_write = sock;
                // The socket says writable and the write says it would
                // block: waiting again at once would spin. A limited wait
                // ends here; one without a limit pauses before it tries again.
                if (++againAfterWait >= 2) {
                    if (timeout != NI_BLOCK)
                        return NIETIMEOUT;
                    NiISelect(nullptr, nullptr, nullptr, 10);
                }
            }
            // With time-out 0 the caller wants a single try. Otherwise the next round begins with
            // a wait for the socket to become writable.
            if (timeout == 0)
                return NIETIMEOUT;
            waitFirst = true;
            continue;
        }
        nip_eagain_write = -1;
        NI_RC code = (e == EPIPE || e == EINVAL) ? NIECONN_BROKEN : NIEINTERN;
        NiRecordSys(MOD, __LINE__, true, false, code, "NiPWrite", "writev", e);
        return code;
    }
}

// Returns after one successful recv, which on a stream may bring fewer bytes than asked for.
// length must be above 0: recv with a length of 0 returns 0, which is taken below for a close by
// the partner.
NI_RC NiPRead(int sock, void *buffer, int length, int timeout, bool waitFirst, int *received)
{
    if (nip_fragtest != 0 && timeout != NI_BLOCK) {
        int n = frag_draw();
        if (length > n)
            length = n;
        // A draw of 0 must not reach recv, where a result of 0 would look like a closed
        // connection.
        if (n == 0)
            return NIETIMEOUT;
    }
    *received = 0;
    for (;;) {
        bool waited = false;
        if (waitFirst) {
            // The full time-out can be passed on, because a call waits at most once: EAGAIN after
            // a wait ends it below. NiPWrite can wait several times and therefore counts its time
            // down.
            NI_RC rc = NiIPeek(NI_INVALID_HDL, sock, timeout, 1);
            if (rc == NIETIMEOUT)
                return rc;
            if (rc != 0) {
                NiErrLine(MOD, __LINE__, "NiPRead: NiIPeek");
                return rc;
            }
            waited = true;
        }
        ssize_t n;
        do
            n = nip_sys.recv(sock, buffer, (size_t)length, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) {
            // The wait said readable and recv found nothing. Waiting again could spin, so the call
            // ends here with NIETIMEOUT, even one with NI_BLOCK.
            if (waited) {
                if (nip_eagain_read == sock)
                    NiErrLine(MOD, __LINE__,
                              "NiPRead: recv got EAGAIN after select multiple times, call operating system "
                              "supplier");
                else
                    NI_TRC(2, "NiPRead: recv errno EAGAIN\n");
                nip_eagain_read = sock;
                return NIETIMEOUT;
            }
            if (timeout == 0)
                return NIETIMEOUT;
            waitFirst = true;
            continue;
        }
        nip_eagain_read = -1;
        // 0 means that the partner has ended its sending side in good order. There is no errno for
        // this, hence the 0 in the record, which is made without a log line.
        if (n == 0) {
            NiRecordSys(MOD, __LINE__, false, true, NIECONN_BROKEN, "NiPRead", "recv", 0);
            return NIECONN_BROKEN;
        }
        if (n > 0) {
            *received = (int)n;
            return 0;
        }
        int e = errno;
        NI_RC code = (e == ECONNRESET || e == EPIPE) ? NIECONN_BROKEN : NIEINTERN;
        NiRecordSys(MOD, __LINE__, true, false, code, "NiPRead", "recv", e);
        return code;
    }
}

// ---- datagrams ----

NI_RC NiPRecvFrom(int sock, void *buffer, int length, struct sockaddr_in *, int *received)
{
    *received = 0;
    // Takes one datagram; what does not fit into length is lost, and the sender's address is not
    // filled in. There is no wait here and EAGAIN counts as a failure, so on a non-blocking socket
    // the caller should first know that a datagram has arrived.
    ssize_t n;
    do
        n = nip_sys.recv(sock, buffer, (size_t)length, 0);
    while (n < 0 && errno == EINTR);
    // On a datagram socket 0 bytes are an empty datagram, which anyone
    // reaching the port can send; it is no failure of the socket, and the
    // caller takes it for a wake-up.
    if (n < 0) {
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPRecvFrom", "recv", errno);
        return NIEINTERN;
    }
    *received = (int)n;
    return 0;
}

NI_RC NiPSendTo(int sock, const void *data, int length, const NI_SOCKADDR *to, int *sent)
{
    *sent = 0;
    if (sock != nip_dg_last_sock || memcmp(nip_dg_last_addr, to, sizeof nip_dg_last_addr) != 0) {
        // Connecting a datagram socket sends nothing and just fixes the partner, so time-out 0 is
        // enough and a plain send can follow. From then on the socket also receives from this
        // partner alone.
        NI_RC rc = NiPConnect(sock, to, 0);
        if (rc != 0)
            return rc;
        nip_dg_last_sock = sock;
        memcpy(nip_dg_last_addr, to, sizeof nip_dg_last_addr);
    }
    ssize_t n = nip_sys.send(sock, data, (size_t)length, 0);
    if (n < 0) {
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPSendTo", "send", errno);
        return NIEINTERN;
    }
    *sent = (int)n;
    return 0;
}

// ---- resolver ----

NI_RC NiPHostToAddr(const char *name, NI_HOSTADR *addr)
{
    // The answer lies in storage of the resolver that the next lookup may overwrite, so the four
    // bytes are copied at once. Of several addresses the first is taken.
    struct hostent *h = nip_sys.gethostbyname(name);
    if (h != nullptr && h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list != nullptr &&
        h->h_addr_list[0] != nullptr) {
        memcpy(addr->addr, h->h_addr_list[0], 4);
        NI_TRC(2, "NiPHostToAddr: read hostaddr %s from operating system\n", NiAdrToStr(addr));
        return 0;
    }
    const char *detail;
    // h_errno is meaningful only when the lookup returned null. An answer without a usable IPv4
    // address is reported like NO_DATA.
    switch (h == nullptr ? h_errno : NO_DATA) {
    case HOST_NOT_FOUND: detail = "NiPHostToAddr: Hostname not found"; break;
    case TRY_AGAIN: detail = "NiPHostToAddr: Temporary Name Server Error"; break;
    case NO_RECOVERY: detail = "NiPHostToAddr: Name Server Error"; break;
    case NO_DATA: detail = "NiPHostToAddr: Host has no IP-Address"; break;
    default: detail = "NiPHostToAddr: Unknown error"; break;
    }
    NiRecordSys(MOD, __LINE__, true, true, NIEHOST_UNKNOWN, detail, "gethostbyname", 0, name);
    return NIEHOST_UNKNOWN;
}

// Returns null or a pointer into the resolver's own storage, so copy the name before the next
// lookup. If a fully qualified name is wanted and h_name has no dot, the first alias with a dot is
// returned. Without such an alias the short name comes back, so the caller cannot count on a dot.
const char *NiPAddrToHost(const NI_HOSTADR *addr, bool fullyQualified)
{
    struct hostent *h = nip_sys.gethostbyaddr(addr->addr, 4, AF_INET);
    if (h == nullptr || h->h_name == nullptr)
        return nullptr;
    if (fullyQualified && strchr(h->h_name, '.') == nullptr && h->h_aliases != nullptr) {
        for (char **a = h->h_aliases; *a != nullptr; a++) {
            if (strchr(*a, '.') != nullptr) {
                NI_TRC(2, "NiPAddrToHost: read fq hostname %s from operating system\n", *a);
                return *a;
            }
        }
    }
    NI_TRC(2, "NiPAddrToHost: read hostname %s from operating system\n", h->h_name);
    return h->h_name;
}

NI_RC NiPServToNo(const char *name, unsigned short *port)
{
    NI_TRC(2, "NiPServToNo( %s,..)\n", name);
    // s_port is in network byte order and *port keeps it that way. NiPNoToServ passes its port on
    // unchanged to getservbyport, which expects the same order.
    struct servent *s = nip_sys.getservbyname(name, "tcp");
    if (s != nullptr) {
        *port = (unsigned short)s->s_port;
        NI_TRC(2, "NiPServToNo: read servno %s from operating system\n", NiSrvToStrL(*port));
        return 0;
    }
    // Saved first, because making the record may change errno before the trace line below prints
    // it.
    int e = errno;
    NiRecordSys(MOD, __LINE__, true, true, NIESERV_UNKNOWN, "NiPServToNo", "getservbyname", 0, name);
    NI_TRC(2, "NiPServToNo: getservbyname, errno=%d,%s\n", e, strerror(e));
    return NIESERV_UNKNOWN;
}

// Returns null for an unknown port, otherwise a name in storage that the next service lookup may
// overwrite.
const char *NiPNoToServ(unsigned short port)
{
    struct servent *s = nip_sys.getservbyport(port, "tcp");
    if (s == nullptr)
        return nullptr;
    NI_TRC(2, "NiPNoToServ: read servname %s from operating system\n", s->s_name);
    return s->s_name;
}

NI_RC NiPMyHostName(char *buffer, int size)
{
    if (buffer == nullptr || size < 1 || nip_sys.gethostname(buffer, (size_t)size) != 0) {
        NiRecordSys(MOD, __LINE__, true, true, NIEMYHOSTNAME, "NiPMyHostName", "gethostname", errno);
        return NIEMYHOSTNAME;
    }
    // A host name that was cut to fit may come without a terminator, so the last byte is set to
    // zero.
    buffer[size - 1] = 0;
    return 0;
}

// ---- interface list ----

NI_RC NiPGetHostAddrList(NI_HOSTADR *addrs, int capacity, int *count)
{
    *count = 0;
    // The socket carries no data; the interface requests below just need a descriptor. It is
    // closed on each way out.
    int s = nip_sys.socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiPGetHostAddrList: socket() failed");
        return NIEINTERN;
    }
    // The list grows by ten entries until two answers have the same length;
    // the entry size is the system's own.
    const size_t step = 10 * sizeof(struct ifreq);
    const size_t cap = 4096 * sizeof(struct ifreq);
    size_t size = step;
    // -1 equals no real length, so the first answer alone cannot end the loop.
    int lastLen = -1;
    char *buf = nullptr;
    struct ifconf ifc;
    for (;;) {
        // When realloc fails the old block is still valid, so the result goes to nb first and buf
        // can be freed.
        char *nb = (char *)realloc(buf, size);
        if (nb == nullptr) {
            free(buf);
            nip_sys.close(s);
            NiErr(MOD, __LINE__, NIEINTERN, "", "NiPGetHostAddrList: malloc failed");
            return NIEINTERN;
        }
        buf = nb;
        memset(buf, 0, size);
        ifc.ifc_len = (int)size;
        ifc.ifc_buf = buf;
        // The request cuts the list to the buffer without an error, so one answer does not show
        // whether it was complete. With 12 entries, room for 10 yields 10, room for 20 yields 12
        // and room for 30 yields 12 again, which ends the loop.
        if (nip_sys.ioctl(s, SIOCGIFCONF, &ifc) < 0) {
            // EINVAL before a first answer is taken as a buffer that is too small. Once a smaller
            // buffer has worked, it is a real failure.
            if (errno == EINVAL && lastLen < 0 && size < cap) {
                size += step;
                continue;
            }
            free(buf);
            nip_sys.close(s);
            NiErr(MOD, __LINE__, NIEINTERN, "", "NiPGetHostAddrList: ioctl() failed");
            return NIEINTERN;
        }
        if (ifc.ifc_len == lastLen || size >= cap)
            break;
        lastLen = ifc.ifc_len;
        size += step;
    }
    int n = ifc.ifc_len < 0 ? 0 : ifc.ifc_len / (int)sizeof(struct ifreq);
    struct ifreq *req = (struct ifreq *)buf;
    for (int i = 0; i < n; i++) {
        if (req[i].ifr_addr.sa_family != AF_INET)
            continue;
        // The flags come back in the same union that holds the address. Asking through a copy
        // keeps req[i].ifr_addr intact for the code below.
        struct ifreq fl = req[i];
        if (nip_sys.ioctl(s, SIOCGIFFLAGS, &fl) < 0) {
            free(buf);
            nip_sys.close(s);
            NiErr(MOD, __LINE__, NIEINTERN, "", "NiPGetHostAddrList: ioctl() failed");
            return NIEINTERN;
        }
        if ((fl.ifr_flags & IFF_UP) == 0)
            continue;
        // Interfaces beyond capacity, or all of them with a null addrs, are counted but not
        // stored. *count can therefore exceed capacity: 7 with a capacity of 5 means that five
        // entries were written.
        if (*count < capacity && addrs != nullptr) {
            struct sockaddr_in sin;
            memcpy(&sin, &req[i].ifr_addr, sizeof sin);
            memcpy(addrs[*count].addr, &sin.sin_addr, 4);
        }
        (*count)++;
    }
    free(buf);
    nip_sys.close(s);
    NI_TRC(3, "NiPGetHostAddrList: got %d interface(s) from operating system\n", *count);
    if (ct_level >= 3 && addrs != nullptr) {
        for (int i = 0; i < *count && i < capacity; i++)
            NiTrc(1, "\t\t[%d] %d.%d.%d.%d\n", i, addrs[i].addr[0], addrs[i].addr[1], addrs[i].addr[2],
                  addrs[i].addr[3]);
    }
    return 0;
}

// ---- descriptor passing ----

NI_RC NiPSendSock(int conn, int fd)
{
    // The descriptor travels as control data, which on a stream socket needs at least one ordinary
    // byte to go with it. NiPRecvSock insists on exactly four bytes and does not look at their
    // values.
    char data[4] = {0, 0, 0, 0};
    struct iovec iov = {data, sizeof data};
    // The cmsghdr member gives the byte buffer the alignment that the header written into it
    // needs.
    union {
        struct cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } ctl;
    memset(&ctl, 0, sizeof ctl);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl.buf;
    msg.msg_controllen = sizeof ctl.buf;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the padding at the end that CMSG_SPACE includes for the buffer.
    // NiPRecvSock compares with this same value.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // The receiver gets a descriptor of its own for the same open socket; fd stays open in this
    // process and remains the caller's to close.
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n = nip_sys.sendmsg(conn, &msg, 0);
    if (n == (ssize_t)sizeof data)
        return 0;
    // A short send has no errno and ends as NIEINTERN. After EINTR or EAGAIN nothing has gone out,
    // so NIETIMEOUT invites another try.
    int e = n < 0 ? errno : 0;
    NI_RC code = e == EPIPE ? NIECONN_BROKEN : (e == EINTR || e == EAGAIN) ? NIETIMEOUT : NIEINTERN;
    NiRecordSys(MOD, __LINE__, true, false, code, "NiPSendHandle", "sendmsg", e);
    return code;
}

// Closes every descriptor a message carried: nothing that was not taken stays open.
static void close_passed(struct msghdr *msg)
{
    if (msg->msg_controllen < sizeof(struct cmsghdr))
        return;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        // A length below CMSG_LEN(0) would make the subtraction below wrap round to a huge count.
        // With two descriptors of 4 bytes it gives 8 / 4 = 2.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
            continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (fd >= 0)
                close(fd);
        }
    }
}

NI_RC NiPRecvSock(int conn, struct sockaddr_in *peer, int *fd)
{
    *fd = -1;
    // Receiving side of NiPSendSock. *fd stays -1 on each failure; after success the descriptor
    // belongs to the caller, who has to close it.
    char data[4];
    struct iovec iov = {data, sizeof data};
    union {
        struct cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } ctl;
    memset(&ctl, 0, sizeof ctl);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl.buf;
    msg.msg_controllen = sizeof ctl.buf;
    // With MSG_CMSG_CLOEXEC the flag is set as the descriptor arrives. Setting it afterwards would
    // leave a gap in which another thread could start a program that inherits it.
    ssize_t n = nip_sys.recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
    if (n != (ssize_t)sizeof data) {
        int e = n < 0 ? errno : 0;
        // A message of the wrong length may still have brought descriptors, and those are open in
        // this process already. After a failed recvmsg there is no message to walk through.
        if (n >= 0)
            close_passed(&msg);
        NI_RC code = (e == EINTR || e == EAGAIN) ? NIETIMEOUT : NIEINTERN;
        NiRecordSys(MOD, __LINE__, true, false, code, "NiPRecvHandle", "recvmsg", e);
        return code;
    }
    errno = 0;
    struct cmsghdr *c = msg.msg_controllen >= sizeof(struct cmsghdr) ? CMSG_FIRSTHDR(&msg) : nullptr;
    // MSG_CTRUNC means that more control data was sent than the buffer holds. Descriptors that did
    // fit have been opened here and must be closed before the message is refused.
    if ((msg.msg_flags & MSG_CTRUNC) != 0 || c == nullptr || c->cmsg_len != CMSG_LEN(sizeof(int))) {
        close_passed(&msg);
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPRecvHandle: no valid message received", "recvmsg",
                    0);
        return NIEINTERN;
    }
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiPRecvHandle: no descriptor received", "recvmsg", 0);
        return NIEINTERN;
    }
    memcpy(fd, CMSG_DATA(c), sizeof *fd);
    NI_SOCKADDR a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    // Not knowing the partner's address does not cost the descriptor: the failure is logged, peer
    // is filled with zeros and the call succeeds.
    if (getpeername(conn, &a.sa, &len) != 0)
        NiSysErrLine(MOD, __LINE__, "NiPRecvHandle: getpeername");
    if (peer != nullptr)
        memcpy(peer, &a.in, sizeof *peer);
    return 0;
}

int NiPGetPid(void) { return (int)getpid(); }

bool NiPPeerIsOwn(int sock)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The system itself noted the peer's user when the connection was set up. A failed query or an
    // unexpected length counts as not the own user.
    if (nip_sys.getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == geteuid();
}

bool NiPLocalPathIsOwn(const char *path)
{
    struct stat st;
    // lstat judges the path itself, so a symbolic link gives false, as does a missing file. The
    // answer holds for the moment of the call.
    return lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

// ---- programs ----

int NiPStartProc(const char *program, char *const argv[], bool poll, void *, void *)
{
    // fork copies stdio output that is still buffered, and parent and child could then both write
    // it.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        NI_TRC(2, "fork failed\n");
        return 1;
    }
    if (pid == 0) {
        // execvp returns only when it has failed. The child then leaves through _exit, so that it
        // does not run the exit handlers inherited from the parent; 127 is the shell's usual code
        // for a command that could not be found.
        execvp(program, argv);
        int e = errno;
        if (ct_level != 0)
            NiTrc(1, "NiStartProc: execvpU failed, errno = %d, %s\n", e, strerror(e));
        _exit(127);
    }
    int status = 0;
    // With poll the child is looked at once without waiting, and r is 0 while it still runs.
    // Without poll the call lasts until the child has ended. The exit status goes no further than
    // the trace: the result is 0 once fork has worked, even if execvp failed in the child, and 1
    // if fork failed.
    if (poll) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (ct_level != 0) {
            NiTrc(1, "status = %d  %d\n", (int)r, status);
            if (r == pid && WIFEXITED(status))
                NiTrc(1, "status %d\n", WEXITSTATUS(status));
            else if (r == pid && WIFSIGNALED(status))
                NiTrc(1, "signal %d\n", WTERMSIG(status));
            NiTrc(1, "new process started. pid = %d\n", (int)pid);
        }
    } else {
        // A signal can interrupt waitpid; giving up then would return before the child has ended.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return 0;
}

// The result may be a buffer from NiNextTxt or a constant text, so the caller must neither change
// nor free it. strnlen looks at no more than NI_TXT_LEN bytes, which keeps a path without a
// terminator from being read further. A null path gives the same text as one that is too long.
const char *NiSunPathToStr(const char *path)
{
    char *t = NiNextTxt();
    if (t == nullptr)
        return "*** ERROR ***";
    if (path == nullptr || strnlen(path, NI_TXT_LEN) >= NI_TXT_LEN)
        return "*** SUN_PATH TOO LONG ***";
    snprintf(t, NI_TXT_LEN, "%s", path);
    return t;
}
