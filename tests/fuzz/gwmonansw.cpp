// Fuzz target: the gateway monitor's handling of a gateway's answers. A
// listener on 127.0.0.1 in this process stands in for the gateway: for each
// input it takes the monitor's connection and puts the answer packets on it
// before the command runs, so the answers pass the network interface's
// framing as a gateway's would. Or it drops the connection unanswered, which
// sends the monitor through its reconnect and a read that times out.
//
// Input: byte 0 the operation (bit 0x80: drop), byte 1 the caller's number
// of entries (or buffer size), byte 2 where the rest splits into the answer
// and the second answer (the one the monitor-off probe reads). With
// GWMONANSW_TRACE set the trace goes to standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dptrace.h"
#include "gwconn.h"
#include "gwmon.h"
#include "nixxi.h"

#define CHECK(cond)                                                                                         \
    do {                                                                                                    \
        if (!(cond)) {                                                                                      \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                            \
            abort();                                                                                        \
        }                                                                                                   \
    } while (0)

static int listener = -1;
static char service[16];

static bool start(void)
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return false;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, (sockaddr *)&a, sizeof a) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, (sockaddr *)&a, &len) != 0)
        return false;
    snprintf(service, sizeof service, "%d", ntohs(a.sin_port));
    // Reads that wait for an answer that never comes end soon.
    setenv("gw_timeout", "2", 1);
    GwMonSetGwhost("127.0.0.1", service);
    return true;
}

// Connections that the monitor left in the listener's queue.
static void drain_queue(void)
{
    int c;
    while ((c = accept(listener, nullptr, nullptr)) >= 0)
        close(c);
}

static int take_connection(void)
{
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

static void put_packet(int fd, const uint8_t *data, size_t n)
{
    unsigned char head[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                             (unsigned char)n};
    if (write(fd, head, 4) != 4 || (n > 0 && write(fd, data, n) != (ssize_t)n))
        abort();  // the socket buffer holds every input of the fuzzer's size
}

struct Table {
    int (*call)(void *, int, int *);
    int entry;
};

static int sysTbl(void *b, int max, int *count) { return GwMonDispGwSysTbl(b, max, count, 1); }
static int sysTbl2(void *b, int max, int *count) { return GwMonDispGwSysTbl2(b, max, count, 2); }
static int reqBlock(void *b, int max, int *count) { return GwMonRequestBlock(b, max, count, 3); }

static const Table tables[] = {
    {GwMonDispSecInfo, GW_MON_SEC_INFO_LN}, {sysTbl, GW_MON_GWSYS_LN},          {sysTbl2, GW_MON_GWSYS2_LN},
    {GwMonDispParameter, GW_MON_PARAMETER_LN}, {GwMonDispConnTbl, GW_MON_CONN_LN}, {GwMonDispProcTbl, GW_MON_PROC_LN},
    {GwMonMemoryUsage, GW_MON_MEMORY_LN},   {reqBlock, GW_MON_REQ_BLK_LN},
};
#define TABLES (int)(sizeof tables / sizeof tables[0])

// How many bytes the first read of an operation asks for.
static size_t read_size(int op, int max)
{
    if (op < TABLES)
        return (size_t)max * (size_t)tables[op].entry;
    static const size_t fixed[] = {GW_MON_STATISTIC_LN, GW_MON_CONN_ATTR_LN, GW_MON_CONN_PARTNER_LN, 0,
                                   GW_MON_DELETE_ANSWER_LN, GW_NO_REGISTRATION_LN + 1};
    return op == TABLES + 3 ? (size_t)max : fixed[op - TABLES];
}

// A packet that the network interface takes for its own (ping, pong, a
// control or error report) when it fits the read, and never hands up: the
// monitor then reads the packet after it as its answer.
static bool control_packet(const uint8_t *p, size_t n, size_t room)
{
    return n <= room && ((n == 8 && (memcmp(p, "NI_PING", 8) == 0 || memcmp(p, "NI_PONG", 8) == 0)) ||
                         (n >= NI_CTRL_MIN && memcmp(p, NI_RTERR_TXT, sizeof NI_RTERR_TXT) == 0));
}

// The bytes the caller's buffer must hold after a successful read: the
// answer as far as it fits.
static void check_copy(const std::vector<unsigned char> &b, const uint8_t *answer, size_t n)
{
    size_t k = n < b.size() ? n : b.size();
    CHECK(k == 0 || memcmp(b.data(), answer, k) == 0);
}

// a1 is the packet the monitor reads as its answer.
static void run(int op, int max, const uint8_t *a1, size_t n1, bool dropped)
{
    if (op < TABLES) {
        const Table &t = tables[op];
        std::vector<unsigned char> b((size_t)max * (size_t)t.entry);
        int count = -1;
        int rc = t.call(b.empty() ? nullptr : b.data(), max, &count);
        CHECK(count >= 0 && count <= max);
        if (rc == 0) {
            CHECK((size_t)count * (size_t)t.entry <= n1);
            if (!dropped)
                check_copy(b, a1, n1);
        } else {
            CHECK(count == 0);
        }
        return;
    }
    switch (op - TABLES) {
    case 0: {
        std::vector<unsigned char> b(GW_MON_STATISTIC_LN);
        int length = -1;
        int rc = GwMonIDispStatistic(b.data(), &length);
        CHECK(length >= 0 && length <= GW_MON_STATISTIC_LN);
        if (rc == 0 && !dropped && n1 > 0) {
            CHECK((size_t)length == (n1 < b.size() ? n1 : b.size()));
            check_copy(b, a1, n1);
        }
        break;
    }
    case 1: {
        std::vector<unsigned char> b(GW_MON_CONN_ATTR_LN);
        if (GwMonConnAttributes(b.data(), 5) == 0 && !dropped)
            check_copy(b, a1, n1);
        break;
    }
    case 2: {
        std::vector<unsigned char> b(GW_MON_CONN_PARTNER_LN);
        const unsigned char conv[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
        if (GwMonConnPartner(b.data(), conv) == 0 && !dropped)
            check_copy(b, a1, n1);
        break;
    }
    case 3: {
        std::vector<unsigned char> b((size_t)max);
        if (GwMonDumpInfo(b.empty() ? nullptr : b.data(), max, 0, DUMP_CONNTBL, 1) == 0 && !dropped)
            check_copy(b, a1, n1);
        break;
    }
    case 4: {
        int r = GwMonDeleteClient(7);
        if (!dropped && n1 >= GW_MON_DELETE_ANSWER_LN)
            CHECK(r == (int16_t)(a1[3] << 8 | a1[4]));
        else if (!dropped && n1 > 0)
            CHECK(r == INTERNAL_ERROR);
        break;
    }
    default: {
        // The registration answer, read as the monitor's counts and cancels
        // read it, on the same kind of connection.
        short counters[4] = {9, 9, 9, 9};
        SAP_RETURN_CODE rc = GwIReadNoRegAnsw(gw_mon_state.GwySocket, gw_mon_state.GwyTimeout, counters);
        if (rc == 0)
            CHECK(!dropped && n1 == 8 && counters[1] == (int16_t)(a1[2] << 8 | a1[3]));
        else
            CHECK(counters[0] == 0 && counters[1] == 0 && counters[2] == 0 && counters[3] == 0);
        break;
    }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = getenv("GWMONANSW_TRACE") != nullptr ? stderr : fopen("/dev/null", "w");
    tf = sink;
    ct_level = 2;
    static bool ready = start();
    if (!ready || size < 3)
        return 0;
    int op = (data[0] & 0x7F) % (TABLES + 6);
    bool drop = (data[0] & 0x80) != 0;
    int max = data[1];
    const uint8_t *rest = data + 3;
    size_t n = size - 3;
    size_t n1 = n * data[2] / 255;

    // The CONT answer needs no connection.
    int32_t result = 0;
    if (GwMonICheckContAnsw(rest, (int)n, &result) == 0)
        CHECK(n >= GW_MON_CONT_ANSWER_LN && memcmp(rest, "CONT", 4) == 0);

    GwMonDisconnect();
    drain_queue();
    // A connection that cannot be made any more means handles were lost.
    CHECK(GwMonConn("127.0.0.1", service, 1000, &gw_mon_state.GwySocket) == 0);
    int gw = take_connection();
    CHECK(gw >= 0);
    if (drop) {
        close(gw);
        gw = -1;
    } else {
        put_packet(gw, rest, n1);
        put_packet(gw, rest + n1, n - n1);
    }
    if (control_packet(rest, n1, read_size(op, max)))
        run(op, max, rest + n1, n - n1, drop);
    else
        run(op, max, rest, n1, drop);
    GwMonDisconnect();
    if (gw >= 0)
        close(gw);
    drain_queue();
    return 0;
}
