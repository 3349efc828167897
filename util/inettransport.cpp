// TCP/IP transport: control connection with every resolved address tried in
// turn within the client's connection attempt, active-mode data connections
// (listen, PORT, accept) and the urgent telnet abort of a running transfer.
#include "transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "faxclient.h"

static char const FAX_SERVICE[] = "kestrum";
static int const FAX_DEFPORT = 4559;

bool InetTransport::isA(char const*)
{
    return true;
}

InetTransport::~InetTransport()
{
    if (addrs != nullptr)
        freeaddrinfo(addrs);
}

bool InetTransport::beginConnect(fxStr& emsg)
{
    if (addrs != nullptr) {
        freeaddrinfo(addrs);
        addrs = nextAddr = nullptr;
    }
    port = client.getPort();
    fxStr proto(client.getProtoName());
    char const* cp = getenv("FAXSERVICE");
    if (cp != nullptr && *cp != '\0') {
        fxStr s(cp);
        u_int l = s.next(0, '/');
        // Only leading digits count (no sign, no blanks): anything else is
        // port 0, which no server listens on, rather than a number that
        // happens to parse.
        port = 0;
        for (u_int i = 0; i < l && s[i] >= '0' && s[i] <= '9' && port <= 65535; i++)
            port = port * 10 + (s[i] - '0');
        if (l < s.length())
            proto = s.tail(s.length() - (l + 1));
    }
    protocol = 0;
    struct protoent* pp = getprotobyname(proto);
    if (pp == nullptr)
        client.printWarning("%s: No protocol definition, using default.", (char const*) proto);
    else
        protocol = pp->p_proto;

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Data connections announce themselves with PORT, which only speaks IPv4.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    host = client.getHost();
    if (getaddrinfo(host, nullptr, &hints, &addrs) != 0 || addrs == nullptr) {
        addrs = nullptr;
        emsg = host | ": Unknown host";
        return false;
    }
    nextAddr = addrs;
    if (port == -1) {
        struct servent* sp = getservbyname(FAX_SERVICE, proto);
        if (sp != nullptr)
            port = ntohs((u_short) sp->s_port);
        else if (proto.length() > 0 && proto[0] >= '0' && proto[0] <= '9')
            port = atoi(proto);
        else {
            client.printWarning("No \"%s\" service definition, using default %u/%s.",
                FAX_SERVICE, FAX_DEFPORT, (char const*) proto);
            port = FAX_DEFPORT;
        }
    }
    official = addrs->ai_canonname != nullptr ? addrs->ai_canonname : (char const*) host;
    return true;
}

// A connect that blocked would wait for as long as the system retries (a
// host that drops our SYNs, a listener whose queue is full): the socket is
// non-blocking and the caller waits for its outcome within its own bound.
int InetTransport::startConnect(bool& now)
{
    now = false;
    while (nextAddr != nullptr) {
        struct addrinfo* ai = nextAddr;
        nextAddr = ai->ai_next;
        // A fresh socket for every address: a failed connect leaves a socket
        // in an unspecified state.
        int s = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
        if (s < 0)
            continue;
        flags = fcntl(s, F_GETFL);
        if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
            close(s);
            continue;
        }
        struct sockaddr_in sin;
        memcpy(&sin, ai->ai_addr, sizeof(sin));
        sin.sin_port = htons((u_short) port);
        if (client.getVerbose()) {
            char addr[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &sin.sin_addr, addr, sizeof(addr));
            client.traceServer("Trying %s (%s) at port %u...", (char const*) host, addr, (unsigned) port);
        }
        if (connect(s, (struct sockaddr const*) &sin, sizeof(sin)) == 0) {
            now = true;
            return s;
        }
        if (errno == EINPROGRESS || errno == EINTR)
            return s;
        close(s);
    }
    return -1;
}

int InetTransport::finishConnect(int s, fxStr& emsg)
{
    if (fcntl(s, F_SETFL, flags) < 0) {
        emsg = fxStr::format("fcntl: %s", strerror(errno));
        close(s);
        return -1;
    }
    if (client.getVerbose())
        client.traceServer("Connected to %s.", (char const*) official);
    int tos = IPTOS_LOWDELAY;
    if (setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0)
        client.printWarning("setsockopt(TOS): %s (ignored)", strerror(errno));
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &on, sizeof(on)) < 0)
        client.printWarning("setsockopt(OOBLINE): %s (ignored)", strerror(errno));
    int out = fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (out < 0) {
        emsg = fxStr::format("dup: %s", strerror(errno));
        close(s);
        return -1;
    }
    return out;
}

fxStr InetTransport::unreachable(bool ranOut) const
{
    if (ranOut)
        return fxStr::format("Can not reach server at host \"%s\", port %u: not connected within %d seconds.",
            (char const*) host, (unsigned) port, client.connectTimeoutMs() / 1000);
    return fxStr::format("Can not reach server at host \"%s\", port %u.", (char const*) host, (unsigned) port);
}

bool InetTransport::callServer(fxStr& emsg)
{
    if (!beginConnect(emsg))
        return false;
    int s = -1;
    int rc = 0;
    bool ranOut = false;
    bool now;
    // The attempt's time is for all addresses together: once it has run out
    // (or the program is stopping), no further address is tried.
    while (!ranOut && rc != EINTR && (s = startConnect(now)) >= 0) {
        if (now)
            break;
        // The outcome comes with writability: SO_ERROR holds it.
        if (!FaxClient::waitReady(s, POLLOUT, client.waitMs())) {
            rc = errno;
            ranOut = rc == ETIMEDOUT;
        } else
            rc = connectResult(s);
        if (rc == 0)
            break;
        close(s);
        s = -1;
    }
    if (s < 0) {
        if (ranOut)
            client.noteAttemptRanOut();
        emsg = unreachable(ranOut);
        return false;
    }
    int out = finishConnect(s, emsg);
    if (out < 0)
        return false;
    client.setCtrlFds(s, out);
    return true;
}

bool InetTransport::initDataConn(fxStr& emsg)
{
    struct sockaddr_storage ss;
    socklen_t sslen = sizeof(ss);
    if (getsockname(client.getCtrlFd(), (struct sockaddr*) &ss, &sslen) < 0) {
        emsg = fxStr::format("getsockname(ctrl): %s", strerror(errno));
        return false;
    }
    if (ss.ss_family != AF_INET) {
        emsg = "PORT needs an IPv4 control connection; this one is not IPv4.";
        return false;
    }
    // Listen on the control connection's own local address, not on every
    // interface: the server connects back to the address we announce.
    struct sockaddr_in data;
    memcpy(&data, &ss, sizeof(data));
    data.sin_port = 0;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        emsg = fxStr::format("socket: %s", strerror(errno));
        return false;
    }
    socklen_t dlen = sizeof(data);
    if (bind(s, (struct sockaddr*) &data, sizeof(data)) < 0) {
        emsg = fxStr::format("bind: %s", strerror(errno));
        close(s);
        return false;
    }
    if (getsockname(s, (struct sockaddr*) &data, &dlen) < 0) {
        emsg = fxStr::format("getsockname: %s", strerror(errno));
        close(s);
        return false;
    }
    if (listen(s, 1) < 0) {
        emsg = fxStr::format("listen: %s", strerror(errno));
        close(s);
        return false;
    }
    unsigned char const* a = (unsigned char const*) &data.sin_addr;
    unsigned char const* p = (unsigned char const*) &data.sin_port;
    if (client.command("PORT %u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3], p[0], p[1]) != 2) {
        close(s);
        return false;
    }
    client.setDataFd(s);
    return true;
}

// Both addresses IPv4 and the same host (ports differ by nature).
static bool sameHost(struct sockaddr_storage const& a, struct sockaddr_storage const& b)
{
    if (a.ss_family != AF_INET || b.ss_family != AF_INET)
        return false;
    struct sockaddr_in x, y;
    memcpy(&x, &a, sizeof(x));
    memcpy(&y, &b, sizeof(y));
    return x.sin_addr.s_addr == y.sin_addr.s_addr;
}

bool InetTransport::openDataConn(fxStr& emsg)
{
    struct sockaddr_storage server;
    socklen_t slen = sizeof(server);
    if (getpeername(client.getCtrlFd(), (struct sockaddr*) &server, &slen) < 0) {
        emsg = fxStr::format("getpeername(ctrl): %s", strerror(errno));
        return false;
    }
    // The wait is bounded: a server that never connects back must not
    // freeze the process.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long limitMs = client.dataTimeoutMs();
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long used = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        long left = limitMs - used;
        if (left <= 0) {
            emsg = fxStr::format("accept: %s", strerror(ETIMEDOUT));
            return false;
        }
        // A server that never connects back must not hold up a shut-down
        // either: the wait ends with the program's stop.
        if (!FaxClient::waitReady(client.getDataFd(), POLLIN, (int) (left > 1000000L ? 1000000L : left))) {
            if (errno == ETIMEDOUT)
                continue;
            emsg = fxStr::format("accept: %s", strerror(errno));
            return false;
        }
        struct sockaddr_storage peer;
        socklen_t plen = sizeof(peer);
        int s = accept4(client.getDataFd(), (struct sockaddr*) &peer, &plen, SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            emsg = fxStr::format("accept: %s", strerror(errno));
            return false;
        }
        if (!sameHost(peer, server)) {
            // Only the server may feed a transfer: anyone else who finds the
            // port is turned away and the wait goes on. A process on the
            // server's own host has the server's address and passes; the
            // byte count of the server's final reply shows an upload that
            // went astray that way (uploadConfirmed).
            char addr[INET6_ADDRSTRLEN] = "?";
            if (peer.ss_family == AF_INET) {
                struct sockaddr_in pin;
                memcpy(&pin, &peer, sizeof(pin));
                inet_ntop(AF_INET, &pin.sin_addr, addr, sizeof(addr));
            }
            client.printWarning("Data connection from %s refused: not the server's address", addr);
            close(s);
            continue;
        }
        client.setDataFd(s);
        int tos = IPTOS_THROUGHPUT;
        if (setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0)
            client.printWarning("setsockopt(IP_TOS): %s", strerror(errno));
        return true;
    }
}

bool InetTransport::abortCmd(fxStr& emsg)
{
    // Telnet interrupt-process as urgent data, then the data mark and ABOR in
    // the normal stream, so the server sees the abort even while it is busy
    // with the transfer.
    static unsigned char const urgent[] = { 255, 244, 255 };     // IAC IP IAC
    static unsigned char const abor[] = { 242, 'A', 'B', 'O', 'R', '\r', '\n' };  // DM ABOR
    if (!client.sendCtrl(urgent, sizeof(urgent), MSG_OOB)) {
        emsg = fxStr::format("send(MSG_OOB): %s", strerror(errno));
        return false;
    }
    if (!client.sendCtrl(abor, sizeof(abor), 0)) {
        emsg = fxStr::format("send(<DM>ABOR\\r\\n): %s", strerror(errno));
        return false;
    }
    return true;
}
