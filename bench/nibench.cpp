// Network-interface benchmark: framed ping-pong round trips and bulk
// transfer over loopback through the public Ni* calls, against the same
// bytes over plain blocking sockets. The partner is the same plain echo and
// sink process for both clients. Runs alternate and the median is taken.
// Prints a Markdown section; bench/nirun.sh writes it into RESULTS.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ni.h"
#include "sockio.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads a packet's length prefix, most significant byte first: 00 00 01 00 gives 256. The first
// byte is widened before its shift, as a value of 128 or more would not fit a signed int there.
uint32_t Get32(const unsigned char *h) { return ((uint32_t)h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3]; }
// The reverse of Get32: 0x00010203 is stored as the bytes 00 01 02 03 on any host.
void Put32(unsigned char *h, uint32_t v)
{
    h[0] = (unsigned char)(v >> 24);
    h[1] = (unsigned char)(v >> 16);
    h[2] = (unsigned char)(v >> 8);
    h[3] = (unsigned char)v;
}

// The partner: the first packet of a connection says "E" (echo every packet)
// or "B" (take packets until an empty one, then answer with the byte count).
void Serve(int conn)
{
    // One megabyte is the largest packet the report's cases send, so the buffer does not have to
    // grow while those are timed.
    std::vector<char> buf(1 << 20);
    unsigned char h[4];
    // A failed read of a prefix is taken as the client having closed the connection, hence status
    // 0. The function leaves through _exit alone, which also keeps the child from flushing output
    // buffers copied from its parent.
    if (!ReadAll(conn, h, 4))
        _exit(0);
    uint32_t n = Get32(h);
    char mode = 0;
    if (n != 1 || !ReadAll(conn, &mode, 1))
        _exit(1);
    uint64_t total = 0;
    for (;;) {
        if (!ReadAll(conn, h, 4))
            _exit(0);
        n = Get32(h);
        if (n > buf.size())
            buf.resize(n);
        if (!ReadAll(conn, buf.data(), n))
            _exit(0);
        if (mode == 'E') {
            // h still holds the prefix just received, so the echo sends it back unchanged,
            // together with the data in one call.
            struct iovec iov[2] = {{h, 4}, {buf.data(), n}};
            if (writev(conn, iov, 2) != (ssize_t)(4 + n))
                _exit(2);
        } else if (n == 0) {
            // The answer is a packet of its own: a prefix saying 8, then the 8 bytes of the count,
            // 12 in all. The count is in host byte order, which suits a client on the same
            // machine.
            unsigned char a[12];
            Put32(a, 8);
            memcpy(a + 4, &total, 8);
            WriteAll(conn, a, sizeof a);
        } else {
            total += n;
        }
    }
}

// Starts the process that accepts connections and returns its port in host byte order. The caller
// has to end that process through *pid, since its accept loop has no exit.
int StartPartner(pid_t *pid)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one; getsockname below reads it back into
    // the same structure.
    bind(l, (struct sockaddr *)&a, sizeof a);
    listen(l, 16);
    socklen_t len = sizeof a;
    getsockname(l, (struct sockaddr *)&a, &len);
    // Empties the stdio buffers before the fork, so that text waiting in them is not held, and
    // possibly printed, by both processes.
    fflush(nullptr);
    *pid = fork();
    if (*pid == 0) {
        // With SIGCHLD ignored the kernel clears away ended connection processes, and no zombies
        // gather without a wait.
        signal(SIGCHLD, SIG_IGN);
        for (;;) {
            int c = accept(l, nullptr, nullptr);
            if (c < 0)
                continue;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // One process per connection. Serve does not return, so the child cannot fall through
            // into the accept loop.
            if (fork() == 0) {
                close(l);
                Serve(c);
            }
            // The parent's copy must be closed too; otherwise the connection would stay open after
            // the child has ended, and descriptors would pile up.
            close(c);
        }
    }
    // The listening socket lives on in the partner. Connections made before its first accept wait
    // in the queue, so the clients need no delay at the start.
    close(l);
    return ntohs(a.sin_port);
}

// ---- the two clients ----

struct PlainClient {
    // The comparison client: blocking sockets with the partner's framing, a 4-byte length and then
    // the data. The constructor sends the mode packet the partner expects first. Any failure
    // aborts the benchmark, so no figure comes from a broken run.
    int fd = -1;
    explicit PlainClient(int port, char mode)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((unsigned short)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
            abort();
        int one = 1;
        // Switches off Nagle's algorithm, which could hold back small packets and distort the
        // round-trip times.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Send(&mode, 1);
    }
    ~PlainClient() { close(fd); }
    // With n = 0 just the prefix goes out, which the partner takes in bulk mode as the end of the
    // data.
    void Send(const void *data, int n)
    {
        unsigned char h[4];
        Put32(h, (uint32_t)n);
        struct iovec iov[2] = {{h, 4}, {(void *)data, (size_t)n}};
        ssize_t w = writev(fd, iov, 2);
        if (w != 4 + n) {
            // A partial gathered write: the rest goes out as plain sends.
            if (w < 0)
                abort();
            // With n = 16 and w = 2, the prefix's last 2 bytes go first, then all the data. With w
            // = 10 the prefix is out along with 6 data bytes, and the remaining 10 follow.
            size_t done = (size_t)w;
            if (done < 4) {
                WriteAll(fd, h + done, 4 - done);
                done = 4;
            }
            WriteAll(fd, (const char *)data + (done - 4), (size_t)n - (done - 4));
        }
    }
    int Receive(void *buf, int size)
    {
        unsigned char h[4];
        if (!ReadAll(fd, h, 4))
            abort();
        uint32_t n = Get32(h);
        // A packet longer than the caller's buffer aborts before any of its data is read.
        if ((int)n > size || !ReadAll(fd, buf, n))
            abort();
        return (int)n;
    }
};

// Offers the same constructor, Send and Receive as PlainClient, so that the templates below run
// the same steps over either one. The framing is left to the NI calls.
struct NiClient {
    NI_HDL h = NI_INVALID_HDL;
    explicit NiClient(int port, char mode)
    {
        if (NiConnect("127.0.0.1", std::to_string(port).c_str(), NI_BLOCK, &h) != 0)
            abort();
        Send(&mode, 1);
    }
    ~NiClient() { NiCloseHandle(h); }
    void Send(const void *data, int n)
    {
        int sent = 0;
        if (NiWrite(h, data, n, NI_BLOCK, &sent) != 0)
            abort();
    }
    int Receive(void *buf, int size)
    {
        int n = 0;
        if (NiRead(h, buf, size, NI_BLOCK, &n) != 0)
            abort();
        return n;
    }
};

// Opens a connection of its own and returns the mean nanoseconds of one round trip: 20,000 rounds
// in 0.5 s give 25,000.
template <class C>
double RoundTripNs(int port, int size, int rounds)
{
    C c(port, 'E');
    std::vector<char> out((size_t)size, 'p'), in((size_t)size + 16);
    // 200 untimed rounds first, so that connection setup and cold caches stay out of the figure.
    for (int i = 0; i < 200; i++) {
        c.Send(out.data(), size);
        c.Receive(in.data(), (int)in.size());
    }
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; i++) {
        c.Send(out.data(), size);
        if (c.Receive(in.data(), (int)in.size()) != size)
            abort();
    }
    auto t1 = Clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

// Sends about total bytes in packets of the given size and returns decimal megabytes per second.
// The size must be above 0, as it is a divisor.
template <class C>
double BulkMBs(int port, int size, long long total)
{
    C c(port, 'B');
    std::vector<char> out((size_t)size, 'b'), in(64);
    // Whole packets only: 256 MB in packets of 65,536 bytes make 4096, and a remainder would be
    // left out of both the transfer and the rate.
    long long packets = total / size;
    auto t0 = Clock::now();
    for (long long i = 0; i < packets; i++)
        c.Send(out.data(), size);
    // The empty packet asks for the count. The partner answers after reading everything before it,
    // so the clock covers the delivery and not just the filling of socket buffers.
    c.Send(out.data(), 0);
    int n = c.Receive(in.data(), (int)in.size());
    auto t1 = Clock::now();
    uint64_t got = 0;
    memcpy(&got, in.data(), 8);
    if (n != 8 || got != (uint64_t)(packets * size))
        abort();
    double s = std::chrono::duration<double>(t1 - t0).count();
    return (double)packets * size / s / 1e6;
}

// Sorts a copy, so the caller's vector keeps its order. The vector must not be empty; with an even
// number of values the upper of the two middle ones is taken, index 2 of 4.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    int repeats = argc > 1 ? atoi(argv[1]) : 7;
    // A write to a closed connection then returns an error, which the clients turn into an abort,
    // instead of ending the process by signal. Set before the fork, so the partner inherits it.
    signal(SIGPIPE, SIG_IGN);
    NiInit();
    NiSetParam(NIP_CONNLOCAL, 0);  // the partner has no local socket
    pid_t partner = 0;
    int port = StartPartner(&partner);
    if (argc > 3) {
        // One client and size alone, for profiling: nibench N ni|plain SIZE
        int size = atoi(argv[3]);
        std::string which = argv[2];
        if (which == "nibulk" || which == "plainbulk") {
            // For the bulk cases the first argument counts megabytes, so 64 means 67,108,864
            // bytes; for the round trips it is the number of rounds.
            long long total = (long long)repeats << 20;
            double mbs = which == "nibulk" ? BulkMBs<NiClient>(port, size, total) : BulkMBs<PlainClient>(port, size, total);
            printf("%s %d B: %.0f MB/s\n", argv[2], size, mbs);
        } else {
            double ns = which == "ni" ? RoundTripNs<NiClient>(port, size, repeats)
                                      : RoundTripNs<PlainClient>(port, size, repeats);
            printf("%s %d B: %.0f ns per round trip\n", argv[2], size, ns);
        }
        kill(partner, SIGTERM);
        waitpid(partner, nullptr, 0);
        return 0;
    }

    printf("## Network interface\n\n");
    printf("Release build, `bench/nirun.sh` (bench/nibench.cpp); %d alternating runs per case; the times are medians, the ratio is the median of the ratios of "
           "runs made back to back; "
           "%ld CPUs. The partner is one plain-socket echo/sink process for both clients; the plain client "
           "writes prefix and data with one writev and reads them with blocking recv calls.\n\n",
           repeats, sysconf(_SC_NPROCESSORS_ONLN));
    printf("### Ping-pong round trips (framed packet there and back)\n\n");
    printf("| size | NI | plain sockets | ratio | aim <= 1.2x |\n|---|---|---|---|---|\n");
    for (int size : {16, 1024, 16384}) {
        // Fewer rounds for the large packets, whose round trips take longer, to limit the running
        // time.
        int rounds = size > 4096 ? 5000 : 20000;
        std::vector<double> ni, plain, ratio;
        for (int r = 0; r < repeats; r++) {
            plain.push_back(RoundTripNs<PlainClient>(port, size, rounds));
            ni.push_back(RoundTripNs<NiClient>(port, size, rounds));
            // The ratio is formed from two neighbouring runs, so a slow change in the machine's
            // load touches both parts of it.
            ratio.push_back(ni.back() / plain.back());
        }
        // The median of the paired ratios need not equal the quotient of the two medians printed
        // beside it.
        double q = Median(ratio);
        printf("| %d B | %.0f ns | %.0f ns | %.2f | %s |\n", size, Median(ni), Median(plain), q,
               q <= 1.2 ? "met" : "missed");
    }
    printf("\n### Bulk transfer (one direction, then one answer)\n\n");
    printf("| packet size | NI | plain sockets | ratio | aim >= 0.8x |\n|---|---|---|---|---|\n");
    for (int size : {4096, 65536, 1 << 20}) {
        // 256 MB per run whatever the packet size: 65,536 packets of 4096 bytes, but 256 of one
        // megabyte.
        long long total = 256LL << 20;
        std::vector<double> ni, plain, ratio;
        for (int r = 0; r < repeats; r++) {
            plain.push_back(BulkMBs<PlainClient>(port, size, total));
            ni.push_back(BulkMBs<NiClient>(port, size, total));
            // These are rates, so here a larger ratio is better: 900 MB/s against 1000 gives 0.90
            // and meets the aim.
            ratio.push_back(ni.back() / plain.back());
        }
        double q = Median(ratio);
        printf("| %d B | %.0f MB/s | %.0f MB/s | %.2f | %s |\n", size, Median(ni), Median(plain), q,
               q >= 0.8 ? "met" : "missed");
    }
    // Fixed text with counts from a separate traced run; nothing in it is taken from the figures
    // above.
    printf("\nWhere the NI spends more: a read first tries the non-blocking socket and waits only when "
           "nothing is there. Counted with `perf trace -s` over 5000 round trips of 16 bytes "
           "(`bench_nibench 5000 ni 16` against `... plain 16`): the NI client made 12767 recvfrom calls, "
           "2367 of them answered EAGAIN and followed by a pselect6 (2368 calls), where the plain client "
           "made 10399 blocking recvfrom calls; the writes were one writev per packet on both sides. In bulk "
           "transfer of 4096-byte packets (`bench_nibench 64 nibulk 4096`) both clients made one writev "
           "per packet (16419 and 16386 calls; 17 of the NI's answered EAGAIN and were followed by one of "
           "19 pselect6 calls). Single runs vary by up to a third on this shared machine (load average "
           "about 10 while this ran), so only the median ratio is compared with the aim.\n");
    // The signal reaches the accepting process. The processes serving connections end by
    // themselves when their client closes.
    kill(partner, SIGTERM);
    waitpid(partner, nullptr, 0);
    NiExit();
    return 0;
}
