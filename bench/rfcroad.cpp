// RFC road benchmark: small RFC calls from a client connection (CPI-C
// driver, row 0) to a registered server (row 12) through the fake gateway's
// relay on 127.0.0.1, against a raw CPI-C ping-pong of the same bytes
// through the same relay and a plain loopback TCP ping-pong of them.
// Prints a Markdown section; bench/run_rfcroad.sh writes it into RESULTS.md.
//
// The public interface road: the same small call made with RfcCall and
// RfcReceive on a kept conversation, served by a registered server that
// takes it with RfcWaitForRequest (RfcListen with a wait), RfcGetNameEx and
// RfcGetData and answers with RfcSendData, against the engine's road of the
// same run (the engine functions those calls wrap, on both sides).
//
// Two pairs of roads. Kept: one conversation carries every call, as for a
// client that does not offer protocol flag 0x0200 (the benchmark takes that
// flag out of its client's offer). A conversation a call: the client offers
// 0x0200, as the library's clients do, so the registered server ends the
// conversation behind every answer and each call opens a connection of its
// own (open, call, close); its raw twin starts a conversation, sends, takes
// the answer and the server's deallocation.
//
// Each server runs in a process of its own, forked before the client side
// touches the library: the library keeps its state per process and takes no
// locks, so a server thread beside the client would share the client's
// conversation table, handle table and error record. The roads run in
// turn in alternating blocks, so a change of the machine's load falls on
// all of them alike.
//
// RFCROAD_ONLY=rfc|api|raw|tcp|rfcnew|rawnew measures that road alone, or
// the roads of a list separated by commas (for a profiler), RFCROAD_ROUNDS=N sets the kept rounds of a block (a tenth of
// them for the other pair), RFCROAD_TRANSCRIPT=FILE makes the gateway keep
// its transcript there. At the end the numbers of calls of the engine and
// the public road go to standard error ("calls rfc=N api=N"), for an
// instruction count per call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "abrfccon.h"
#include "abrfcerr.h"
#include "abrfcio.h"
#include "abrfcrcv.h"
#include "cpicdata.h"
#include "cpicglob.h"
#include "cpicinit.h"
#include "cpicreg.h"
#include "fakegwpeer.h"
#include "rfcapi.h"
#include "rfccall.h"
#include "rfccpix.h"
#include "sockio.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kRfcProgram[] = "BENCHRFC";     // RFC server, kept conversation
const char kApiProgram[] = "BENCHAPI";     // RFC server of the public interface, kept conversation
const char kNewProgram[] = "BENCHNEW";     // RFC server, a conversation a call
const char kRawProgram[] = "BENCHRAW";     // raw server, kept conversation
const char kRawNewProgram[] = "BENCHRWN";  // raw server, a conversation a round
const int kWaitSeconds = 10;  // every wait on a partner ends after this

double Micros(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// ---- byte counts of the client's driver ----

// What the client's driver slots moved, so that the raw ping-pong can send
// exactly what one RFC call sends and reads.
struct Counts {
    unsigned writes = 0, reads = 0;
    size_t written = 0, read = 0;
} counts;

int count_write(void *area, void *buffer, unsigned length, int last)
{
    counts.writes++;
    counts.written += length;
    return ab_coxwrite(area, buffer, length, last);
}

int count_read(void *area, void *buffer, unsigned size, unsigned *length)
{
    int r = ab_coxread(area, buffer, size, length);
    counts.reads++;
    counts.read += *length;
    return r;
}

// Whether the client offers protocol flag 0x0200. A registered server ends
// the conversation after its answer to a partner with that flag, so such a
// client gets one call per connection; without it the conversation carries
// every call.
bool offer0200 = false;

unsigned client_proto(void *area, int operation, unsigned flags)
{
    unsigned r = ab_coxproto(area, operation, flags);
    return operation == 0 && !offer0200 ? r & ~0x0200u : r;
}

void InitLibrary(bool counting)
{
    CM_RETURN_CODE rc;
    SAP_CMTIMEOUT(kWaitSeconds * 1000L, &rc);
    ab_rfcio_init();
    ab_rfccpix_channels();
    if (counting)
        ab_rfcchannel(RFC_CHANNEL_EXT, ab_coxopen, ab_coxaccept, count_write, count_read, ab_coxrflush,
                      ab_coxwflush, ab_coxclose, ab_coxwait, nullptr, ab_coxabort, ab_coxerror, ab_coxblen(),
                      ab_coxlisten, ab_coxinfo, client_proto, nullptr, ab_coxcancel);
}

// ---- the servers, each in its own process ----

// A server process: the pipe on which it says that its registration went
// out, and the pipe on which it learns the sizes it is to answer. The
// gateway takes a registration on a thread of its own, so a client may still
// come first and find the gateway's default partner (an echo): the clients
// check every answer and try again.
struct Server {
    pid_t pid = -1;
    int ready[2] = {-1, -1};
    int sizes[2] = {-1, -1};
};

void SayReady(const Server &s)
{
    char c = 1;
    if (write(s.ready[1], &c, 1) != 1)
        _exit(3);
}

bool ReadBounded(int fd, void *buf, size_t n)
{
    timeval tv = {kWaitSeconds, 0};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    return select(fd + 1, &set, nullptr, nullptr, &tv) == 1 && read(fd, buf, n) == (ssize_t)n;
}

// The first time waits for the server's word; later tries wait a little.
bool WaitReady(const Server &s, bool first)
{
    if (!first) {
        usleep(100000);
        return true;
    }
    char c;
    return ReadBounded(s.ready[0], &c, 1);
}

// The sizes a raw server is to take and answer: request, answer.
bool GetSizes(const Server &s, int v[2])
{
    return ReadBounded(s.sizes[0], v, 2 * sizeof(int));
}

// The registered RFC server: answers every Z_PING with its number plus one
// until nothing comes for kWaitSeconds or the registration fails.
int RfcServer(const Server &s, const char *program, const std::string &service)
{
    InitLibrary(false);
    RFC_REGISTER_DATA r;
    memset(&r, 0, sizeof r);
    snprintf(r.program_id, sizeof r.program_id, "%s", program);
    snprintf(r.gateway_host, sizeof r.gateway_host, "%s", "127.0.0.1");
    snprintf(r.gateway_service, sizeof r.gateway_service, "%s", service.c_str());
    RFC_CONN_HANDLE h = ab_rfcaccept(RFC_CHANNEL_REG, &r, (int)sizeof r);
    if (h == 0)
        return 1;
    ab_rfclisten(h);  // the registration waits for calls
    SayReady(s);
    int32_t in = 0, out = 0;
    RFC_PARAMETER sp[] = {{"NUMBER", 6, RFCTYPE_INT, 4, &in}, {}};
    RFC_PARAMETER exp[] = {{"RESULT", 6, RFCTYPE_INT, 4, &out}, {}};
    char name[32];
    int served = 0, failed = 0;
    while (failed < 3) {
        // A failed call (a client that gave up) costs the server nothing but
        // that call; three in a row, or a silent gateway, end it.
        if (ab_rfcwaitreq(h, kWaitSeconds) != 0 || ab_rfcxfname(h, name, sizeof name) != 0 ||
            ab_rfcxgdata(h, sp, nullptr) != 0) {
            failed++;
            continue;
        }
        out = in + 1;
        if (ab_rfcbxt(h, exp, nullptr) != 0) {
            failed++;
            continue;
        }
        failed = 0;
        served++;
    }
    ab_rfcclose(h);
    return served > 0 ? 0 : 1;
}

// The same server through the public interface.
int ApiServer(const Server &s, const std::string &service)
{
    RfcInit();
    CM_RETURN_CODE rc;
    SAP_CMTIMEOUT(kWaitSeconds * 1000L, &rc);
    RFC_REGISTER_DATA r;
    memset(&r, 0, sizeof r);
    snprintf(r.program_id, sizeof r.program_id, "%s", kApiProgram);
    snprintf(r.gateway_host, sizeof r.gateway_host, "%s", "127.0.0.1");
    snprintf(r.gateway_service, sizeof r.gateway_service, "%s", service.c_str());
    RFC_CONN_HANDLE h = RfcRegisterProgram(&r);
    if (h == 0)
        return 1;
    RfcListen(h);  // the registration waits for calls
    SayReady(s);
    int32_t in = 0, out = 0;
    RFC_PARAMETER sp[] = {{"NUMBER", 6, RFCTYPE_INT, 4, &in}, {}};
    RFC_PARAMETER exp[] = {{"RESULT", 6, RFCTYPE_INT, 4, &out}, {}};
    char name[31];
    int served = 0, failed = 0;
    while (failed < 3) {
        if (RfcWaitForRequest(h, kWaitSeconds) != RFC_OK || RfcGetNameEx(h, name) != RFC_OK ||
            RfcGetData(h, sp, nullptr) != RFC_OK) {
            failed++;
            continue;
        }
        out = in + 1;
        if (RfcSendData(h, exp, nullptr) != RFC_OK) {
            failed++;
            continue;
        }
        failed = 0;
        served++;
    }
    RfcClose(h);
    return served > 0 ? 0 : 1;
}

// The registered raw CPI-C server: answers every record with the answer's
// size. Kept: one conversation carries every round until the client ends
// it. Otherwise every round is a conversation of its own, which the server
// ends after its answer (as the RFC server does for a partner with 0x0200).
int RawServer(const Server &s, const char *program, const std::string &service, bool kept)
{
    int size[2];
    if (!GetSizes(s, size))
        return 1;
    InitLibrary(false);
    CM_RETURN_CODE rc = CM_OK;
    int sock = -1;
    if (SAP_CMREGTP(program, "127.0.0.1", service.c_str(), &sock, &rc) != 0)
        return 1;
    unsigned char id[8];
    memset(id, ' ', sizeof id);
    if (SAP_CMACCPTP(sock, 0, id, &rc) != CM_SAP_TIMEOUT_RETRY)
        return 1;
    SayReady(s);
    std::vector<char> in((size_t)size[0] + 1024), out((size_t)size[1], 'a');
    while (SAP_CMACCPTP(sock, kWaitSeconds, id, &rc) == 0) {
        for (;;) {
            int dr = 0, rl = 0, sr = 0, rts = 0;
            STRCV(id, in.data(), (int)in.size(), &dr, &rl, &sr, &rts, &rc);
            if (rc != CM_OK)
                break;  // the client's deallocation ends the conversation
            if (sr != CM_SEND_RECEIVED)
                continue;
            int len = size[1];
            STSEND(id, out.data(), &len, &rts, &rc);
            if (rc != CM_OK)
                break;
            if (!kept) {
                STDEAL(id, &rc);
                break;
            }
        }
        if (kept)
            break;
    }
    SAP_CMUNREGTP(sock, &rc);
    return 0;
}

void Bounded(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv = {kWaitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The plain TCP server: one connection, `answer` bytes for every `request`.
int TcpServer(const Server &s, int listener)
{
    int size[2];
    if (!GetSizes(s, size))
        return 1;
    int request = size[0], answer = size[1];
    Bounded(listener);
    int fd = accept(listener, nullptr, nullptr);
    close(listener);
    if (fd < 0)
        return 1;
    Bounded(fd);
    std::vector<char> in((size_t)request), out((size_t)answer, 'a');
    while (ReadAll(fd, in.data(), in.size()) && WriteAll(fd, out.data(), out.size())) {
    }
    close(fd);
    return 0;
}

template <typename F>
pid_t Fork(F body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

// Waits (bounded) for a server process; kills it when it does not end.
void Reap(pid_t pid)
{
    if (pid <= 0)
        return;
    int status;
    for (int i = 0; i < 500; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// ---- the client sides ----

RFC_CONN_HANDLE OpenRfc(const char *program, const std::string &service)
{
    RFCIO_OPTIONS o;
    memset(&o, ' ', sizeof o);
    memcpy(o.user, "BENCH", 5);
    // A registered program is no R/3 system: the call starts with the
    // 75-byte logon block, which the server's first receive takes off (an
    // R/3 communication header would reach its item reader).
    o.kind[0] = ' ';
    o.type[0] = 'R';  // a registered program: host is its program id
    memcpy(o.host, program, strlen(program));
    memcpy(o.client, "000", 3);
    o.lang[0] = 'E';
    memcpy(o.gwhost, "127.0.0.1", 9);
    memcpy(o.gwserv, service.data(), service.size());
    RFC_CONN_HANDLE h = ab_rfcopen("BENCH", 5, 0, "BENCHDEST", 9, RFC_CHANNEL_EXT, &o, nullptr);
    if (h != 0 && ab_rfccon(h, 0) != 0) {
        ab_rfcclose(h);
        return 0;
    }
    return h;
}

// One small call: NUMBER there, RESULT back.
bool RfcRound(RFC_CONN_HANDLE h, int32_t i)
{
    int32_t in = i, back = 0;
    RFC_PARAMETER imp[] = {{"NUMBER", 6, RFCTYPE_INT, 4, &in}, {}};
    RFC_PARAMETER cexp[] = {{"RESULT", 6, RFCTYPE_INT, 4, &back}, {}};
    char *exc = nullptr;
    if (ab_rfccxt2(h, "Z_PING", 6, imp, nullptr, 0) != 0)
        return false;
    return ab_rfcxrcv(h, cexp, nullptr, &exc) == 0 && back == i + 1;
}

// The same call through the public interface.
bool ApiRound(RFC_CONN_HANDLE h, int32_t i)
{
    int32_t in = i, back = 0;
    RFC_PARAMETER exp[] = {{"NUMBER", 6, RFCTYPE_INT, 4, &in}, {}};
    RFC_PARAMETER imp[] = {{"RESULT", 6, RFCTYPE_INT, 4, &back}, {}};
    char *exc = nullptr;
    if (RfcCall(h, "Z_PING", exp, nullptr) != RFC_OK)
        return false;
    return RfcReceive(h, imp, nullptr, &exc) == RFC_OK && back == i + 1;
}

// A call on a connection of its own, as a client offering 0x0200 makes
// them: open, call, close.
bool RfcNewRound(const std::string &service, int32_t i)
{
    RFC_CONN_HANDLE h = OpenRfc(kNewProgram, service);
    if (h == 0)
        return false;
    bool ok = RfcRound(h, i);
    ab_rfcclose(h);
    return ok;
}

bool OpenRaw(const char *program, const std::string &service, unsigned char id[8])
{
    CM_RETURN_CODE rc = CM_OK;
    memset(id, ' ', 8);
    // The same protocol letter and partner as the RFC client's conversation.
    SAP_STINIT3(id, nullptr, nullptr, program, "127.0.0.1", service.c_str(), 'R', 0, nullptr, &rc);
    if (rc != CM_OK)
        return false;
    STALLC(id, &rc);
    return rc == CM_OK;
}

// Sends the request and receives the answer; with `ended` the server ends
// the conversation behind its answer.
bool RawRound(const unsigned char *id, std::vector<char> &out, std::vector<char> &in, int answer, bool ended)
{
    CM_RETURN_CODE rc = CM_OK;
    int len = (int)out.size(), rts = 0;
    STSEND(id, out.data(), &len, &rts, &rc);
    if (rc != CM_OK)
        return false;
    int got = 0;
    for (int n = 0; n < 100; n++) {
        int dr = 0, rl = 0, sr = 0;
        STRCV(id, in.data() + got, (int)in.size() - got, &dr, &rl, &sr, &rts, &rc);
        got += rl > 0 ? rl : 0;
        if (rc == CM_DEALLOCATED_NORMAL && ended)
            return got == answer && in[0] == 'a';
        if (rc != CM_OK)
            return false;
        if (sr == CM_SEND_RECEIVED && (!ended || got != answer)) {
            if (ended)
                STDEAL(id, &rc);  // not the server's answer: a partner that passed the turn
            return got == answer && in[0] == 'a';
        }
        if (ended && got == answer) {
            // the answer came, its deallocation may follow: the client
            // ends its side as the RFC client's close does
            STDEAL(id, &rc);
            return in[0] == 'a';
        }
    }
    return false;
}

bool RawNewRound(const std::string &service, std::vector<char> &out, std::vector<char> &in, int answer)
{
    unsigned char id[8];
    return OpenRaw(kRawNewProgram, service, id) && RawRound(id, out, in, answer, true);
}

bool TcpRound(int fd, std::vector<char> &out, std::vector<char> &in, int answer)
{
    return WriteAll(fd, out.data(), out.size()) && ReadAll(fd, in.data(), (size_t)answer) && in[0] == 'a';
}

// ---- figures ----

struct Road {
    Road(const char *n, const char *w) : name(n), what(w) {}
    const char *name;
    const char *what;
    std::vector<double> us;  // round trips in microseconds
    bool ok = true;
    bool on = true;
};

double Pct(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p / 100.0 * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double Load()
{
    double l[3] = {0, 0, 0};
    return getloadavg(l, 3) > 0 ? l[0] : -1;
}

template <typename F>
void Timed(Road &r, int n, F round)
{
    for (int i = 0; r.on && r.ok && i < n; i++) {
        Clock::time_point t0 = Clock::now();
        r.ok = round(i);
        r.us.push_back(Micros(t0, Clock::now()));
    }
}

Server Start(const std::function<int(const Server &)> &body)
{
    Server s;
    if (pipe2(s.ready, O_CLOEXEC) != 0 || pipe2(s.sizes, O_CLOEXEC) != 0)
        exit(2);
    s.pid = Fork([&] { return body(s); });
    return s;
}

void PutSizes(const Server &s, int request, int answer)
{
    int v[2] = {request, answer};
    if (write(s.sizes[1], v, sizeof v) != (ssize_t)sizeof v)
        fprintf(stderr, "rfcroad: sizes not handed over\n");
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    unsetenv("RFC_TRACE");
    unsetenv("CPIC_TRACE");
    // Trace and log files any layer writes land in a directory of our own.
    char dir[] = "/tmp/bench_rfcroadXXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0)
        return 2;
    setenv("RFC_TRACE_DIR", dir, 1);

    const char *only = getenv("RFCROAD_ONLY");
    int rounds = getenv("RFCROAD_ROUNDS") != nullptr ? atoi(getenv("RFCROAD_ROUNDS")) : 500;
    rounds = std::max(rounds, 10);
    const int blocks = 8, warm = 100, newrounds = std::max(rounds / 10, 5);
    Road rfc("rfc", "RFC call on a kept conversation (client without 0x0200)");
    Road api("api", "the same call through the public interface (RfcCall, RfcReceive; RfcWaitForRequest, "
                    "RfcGetNameEx, RfcGetData, RfcSendData)");
    Road raw("raw", "raw CPI-C ping-pong on a kept conversation");
    Road tcp("tcp", "plain TCP ping-pong");
    Road rfcnew("rfcnew", "RFC call on a connection of its own (client with 0x0200): open, call, close");
    Road rawnew("rawnew", "raw CPI-C ping-pong on a conversation of its own, ended by the server");
    Road *all[] = {&rfc, &api, &raw, &tcp, &rfcnew, &rawnew};
    for (Road *r : all)
        r->on = only == nullptr || (std::string(",") + only + ",").find(std::string(",") + r->name + ",") !=
                                       std::string::npos;

    // Without a transcript the relay does no file writes of its own.
    const char *tfile = getenv("RFCROAD_TRANSCRIPT");
    auto gw = std::make_unique<FakeGateway>(std::vector<std::string>{"--transcript", tfile != nullptr ? tfile : ""});
    std::string service = gw->service();
    double load = Load();

    // Every server is forked before this process touches the library, so
    // that none inherits its conversations.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    if (listener < 0 || bind(listener, (sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (sockaddr *)&addr, &alen) != 0)
        return 2;
    Server srfc = Start([&](const Server &s) { return RfcServer(s, kRfcProgram, service); });
    Server sapi = Start([&](const Server &s) { return ApiServer(s, service); });
    Server snew = Start([&](const Server &s) { return RfcServer(s, kNewProgram, service); });
    Server sraw = Start([&](const Server &s) { return RawServer(s, kRawProgram, service, true); });
    Server srawnew = Start([&](const Server &s) { return RawServer(s, kRawNewProgram, service, false); });
    Server stcp = Start([&](const Server &s) { return TcpServer(s, listener); });
    close(listener);

    // The public calls ask for an initialised library; the engine's road
    // then runs in the same one.
    RfcInit();
    InitLibrary(true);
    RFC_CONN_HANDLE h = 0;
    for (int i = 0; i < 50 && WaitReady(srfc, i == 0) && h == 0; i++) {
        h = OpenRfc(kRfcProgram, service);
        if (h != 0 && !RfcRound(h, 1)) {
            ab_rfcclose(h);
            h = 0;
        }
    }
    for (int i = 0; h != 0 && i < warm && rfc.ok; i++)
        rfc.ok = RfcRound(h, i);
    counts = Counts();
    rfc.ok = h != 0 && rfc.ok && RfcRound(h, 7);
    Counts one = counts;
    RFC_CONN_HANDLE ha = 0;
    for (int i = 0; rfc.ok && i < 50 && WaitReady(sapi, i == 0) && ha == 0; i++) {
        ha = OpenRfc(kApiProgram, service);
        if (ha != 0 && !ApiRound(ha, 1)) {
            ab_rfcclose(ha);
            ha = 0;
        }
    }
    api.ok = ha != 0;
    for (int i = 0; api.ok && i < warm; i++)
        api.ok = ApiRound(ha, i);
    counts = Counts();
    api.ok = api.ok && ApiRound(ha, 7);
    Counts apione = counts;
    // The first call of a connection of its own carries the logon.
    offer0200 = true;
    bool newok = false;
    for (int i = 0; i < 50 && WaitReady(snew, i == 0) && !newok; i++)
        newok = RfcNewRound(service, 1);
    counts = Counts();
    newok = newok && RfcNewRound(service, 2);
    Counts first = counts;
    PutSizes(sraw, (int)one.written, (int)one.read);
    PutSizes(stcp, (int)one.written, (int)one.read);
    PutSizes(srawnew, (int)first.written, (int)first.read);
    if (!rfc.ok || !newok || one.written == 0 || one.read == 0) {
        fprintf(stderr, "rfcroad: the first calls failed: %s\n", ab_rfcthrglob()->msg);
        return 1;
    }
    rfcnew.ok = newok;

    std::vector<char> out(one.written, 'r'), in(one.read + 1024);
    std::vector<char> newout(first.written, 'r'), newin(first.read + 1024);
    unsigned char rid[8];
    raw.ok = false;
    for (int n = 0; n < 50 && WaitReady(sraw, n == 0) && !raw.ok; n++) {
        raw.ok = OpenRaw(kRawProgram, service, rid) && RawRound(rid, out, in, (int)one.read, false);
        if (!raw.ok) {
            CM_RETURN_CODE rc;
            STDEAL(rid, &rc);
        }
    }
    rawnew.ok = false;
    for (int n = 0; n < 50 && WaitReady(srawnew, n == 0) && !rawnew.ok; n++)
        rawnew.ok = RawNewRound(service, newout, newin, (int)first.read);
    int tfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    tcp.ok = tfd >= 0 && connect(tfd, (sockaddr *)&addr, sizeof addr) == 0;
    if (tcp.ok)
        Bounded(tfd);
    for (int i = 0; i < warm; i++) {
        raw.ok = raw.ok && RawRound(rid, out, in, (int)one.read, false);
        tcp.ok = tcp.ok && TcpRound(tfd, out, in, (int)one.read);
    }

    Clock::time_point start = Clock::now();
    for (int b = 0; b < blocks; b++) {
        offer0200 = false;
        Timed(rfc, rounds, [&](int i) { return RfcRound(h, b * rounds + i); });
        Timed(api, rounds, [&](int i) { return ApiRound(ha, b * rounds + i); });
        Timed(raw, rounds, [&](int) { return RawRound(rid, out, in, (int)one.read, false); });
        Timed(tcp, rounds, [&](int) { return TcpRound(tfd, out, in, (int)one.read); });
        offer0200 = true;
        Timed(rfcnew, newrounds, [&](int i) { return RfcNewRound(service, b * newrounds + i); });
        Timed(rawnew, newrounds, [&](int) { return RawNewRound(service, newout, newin, (int)first.read); });
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    double loadEnd = Load();
    // every call made: the timed ones, the warm-up, the first ones
    fprintf(stderr, "calls rfc=%zu api=%zu\n", rfc.us.size() + warm + 2, api.us.size() + warm + 2);

    ab_rfcclose(h);
    if (ha != 0)
        ab_rfcclose(ha);
    CM_RETURN_CODE rc;
    STDEAL(rid, &rc);
    close(tfd);
    // The servers end when their registrations have nothing for a while, or
    // at once when the gateway goes.
    gw.reset();
    for (Server *s : {&srfc, &sapi, &snew, &sraw, &srawnew, &stcp})
        Reap(s->pid);

    printf("## RFC roads\n\n");
    const char *cpu = getenv("RFCROAD_CPU");
    std::string pinned = cpu != nullptr && cpu[0] != 0 ? std::string(", every process pinned to CPU ") + cpu : "";
    printf("Release build (`./setup.sh bench`), `bench/run_rfcroad.sh`; host: %ld CPUs%s, load average %.2f at "
           "start and %.2f at the end. One run of %.1f s: %d blocks, each with %d round trips of every kept road "
           "and %d of every road with a conversation a round, the roads in turn (after %d rounds of warm-up), all "
           "on 127.0.0.1. The fake gateway (`tests/peers/fakegw.py`, no transcript) relays a client's conversation "
           "to the registration of the program id it names; every server runs in a process of its own.\n\n",
           sysconf(_SC_NPROCESSORS_ONLN), pinned.c_str(), load, loadEnd, secs, blocks, rounds, newrounds, warm);
    printf("A small call (`Z_PING`, INT `NUMBER` there, INT `RESULT` back) on a kept conversation writes %zu bytes "
           "in %u driver write%s and reads %zu bytes in %u driver read%s on the client; the first call of a "
           "connection (logon block, identification and logon items in front) writes %zu bytes in %u and reads "
           "%zu in %u. The raw and TCP roads send and answer exactly these sizes.\n\n",
           one.written, one.writes, one.writes == 1 ? "" : "s", one.read, one.reads, one.reads == 1 ? "" : "s",
           first.written, first.writes, first.read, first.reads);
    printf("The same call through the public interface writes %zu bytes and reads %zu.\n\n", apione.written,
           apione.read);
    printf("| road | rounds | median | p10 | p90 | p99 | ratio of medians | aim |\n"
           "|---|---|---|---|---|---|---|---|\n");
    for (Road *r : all) {
        if (!r->on)
            continue;
        Road *base = r == &api ? &rfc : r == &rfcnew || r == &rawnew ? &rawnew : &raw;
        double med = Pct(r->us, 50), bmed = Pct(base->us, 50);
        char ratio[64] = "";
        if (bmed > 0 && base->on)
            snprintf(ratio, sizeof ratio, "%.2f to %s", med / bmed, base->name);
        std::string aim;
        if ((r == &rfc || r == &rfcnew) && bmed > 0 && base->on)
            aim = std::string(med <= 1.5 * bmed ? "met" : "missed") + " (within 1.5x of " + base->name + ")";
        else if (r == &api && bmed > 0 && base->on)
            aim = std::string(med <= 1.1 * bmed ? "met" : "missed") + " (within 1.1x of " + base->name + ")";
        printf("| %s (`%s`)%s | %zu | %.0f µs | %.0f µs | %.0f µs | %.0f µs | %s | %s |\n", r->what, r->name,
               r->ok ? "" : " FAILED", r->us.size(), med, Pct(r->us, 10), Pct(r->us, 90), Pct(r->us, 99), ratio,
               aim.c_str());
    }
    if (chdir("/") != 0)
        return 2;
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "rfcroad: could not remove %s\n", dir);
    bool ok = true;
    for (Road *r : all)
        ok = ok && (!r->on || r->ok);
    return ok ? 0 : 1;
}
