// RFC call benchmark: calls through an in-memory driver pair, measured in
// one run. A call with one 100 MB table (100-byte lines) from the client's
// table into a table the server's library creates, against memcpy of the
// same bytes; the same call with the table compressed; and small calls
// (two parameters there, one back) per second. Prints a Markdown section;
// bench/run_rfccall.sh writes it into RESULTS.md.
//
// The driver is as cheap as a driver can be: a write keeps a copy of the
// sent buffer, a read hands it to the reader's buffer. So the table's bytes
// are copied by the writer (line into the output buffer), twice in the
// driver (the copy kept, the copy handed out) and by the reader (into the
// new line).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "abrfccon.h"
#include "abrfcio.h"
#include "abrfcrcv.h"
#include "abrfctrc.h"
#include "rfccall.h"

namespace {

using Clock = std::chrono::steady_clock;

struct End {
    std::deque<std::vector<unsigned char>> inbox;
    size_t front = 0;   // bytes of inbox.front() already read
    End *peer = nullptr;
};
End ends[2];
int next_end;
// Buffers the driver has handed out and got back, kept for the next writes.
std::vector<std::vector<unsigned char>> spare;

End *area_end(void *area)
{
    End *e;
    memcpy(&e, area, sizeof e);
    return e;
}

int d_open(const char *, RFCIO_OPTIONS *, void *area, void *)
{
    End *e = &ends[next_end++ % 2];
    memcpy(area, &e, sizeof e);
    return 0;
}
int d_accept(void *area, void *, int)
{
    return d_open(nullptr, nullptr, area, nullptr);
}
int d_write(void *area, void *buffer, unsigned length, int)
{
    End *e = area_end(area);
    auto *p = (const unsigned char *)buffer;
    std::vector<unsigned char> v;
    if (!spare.empty()) {
        v.swap(spare.back());
        spare.pop_back();
    }
    v.assign(p, p + length);
    e->peer->inbox.push_back(std::move(v));
    return 0;
}
int d_read(void *area, void *buffer, unsigned size, unsigned *length)
{
    End *e = area_end(area);
    *length = 0;
    if (e->inbox.empty())
        return ab_rfcseterr(ab_rfchandle(area), RFCIO_ERROR_SYSERROR, "bench", 1) != 0;
    std::vector<unsigned char> &c = e->inbox.front();
    size_t n = std::min<size_t>(size, c.size() - e->front);
    memcpy(buffer, c.data() + e->front, n);
    e->front += n;
    if (e->front == c.size()) {
        spare.push_back(std::move(c));
        e->inbox.pop_front();
        e->front = 0;
    }
    *length = (unsigned)n;
    return 0;
}
int d_flush(void *) { return 0; }
void d_close(void *) {}
unsigned d_proto(void *, int, unsigned flags) { return flags; }

const unsigned kBuffer = 1u << 20;
const uint32_t kLine = 100;
const uint32_t kLines = 1000000;   // 100 MB

struct Pair {
    RFC_CONN_HANDLE client, server;
};

Pair Open()
{
    next_end = 0;
    ends[0] = End();
    ends[1] = End();
    ends[0].peer = &ends[1];
    ends[1].peer = &ends[0];
    Pair p;
    p.client = ab_rfcopen("BENCH", 5, 0, nullptr, 0, RFC_CHANNEL_TST, nullptr, nullptr);
    p.server = ab_rfcaccept(RFC_CHANNEL_TST, nullptr, 0);
    return p;
}

void Close(Pair p)
{
    ab_rfcfree(p.client);
    ab_rfcfree(p.server);
}

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// One call with the table; the server reads it into a table of its own.
// Returns the seconds of the best of `runs`, and checks the lines arrived.
double TableCall(ItHandle table, bool compressed, int runs, bool *same)
{
    double best = 1e9;
    *same = true;
    for (int r = 0; r < runs; r++) {
        Pair p = Open();
        // A partner whose flags allow compressed tables, or none.
        ab_rfccntl(p.client)->pflags = compressed ? 0x0003 : 0;
        RFC_TABLE tab[] = {{"DATA", 4, RFCTYPE_BYTE, kLine, table, 0, 0}, {}};
        RFC_TABLE st[] = {{"DATA", 4, RFCTYPE_BYTE, kLine, nullptr, RFC_ITMODE_BYVALUE, 0}, {}};
        char name[8];
        Clock::time_point a = Clock::now();
        int rc = ab_rfccxt2(p.client, "Z_BENCH", 7, nullptr, tab, 0);
        if (rc == 0)
            rc = ab_rfcxfname(p.server, name, sizeof name);
        if (rc == 0)
            rc = ab_rfcxgdata(p.server, nullptr, st);
        Clock::time_point b = Clock::now();
        if (rc != 0 || st[0].ithandle == nullptr || ItFill(st[0].ithandle) != kLines) {
            *same = false;
        } else {
            for (uint32_t i = 1; i <= kLines && *same; i += 997)
                *same = memcmp(ItGetLine(table, i), ItGetLine(st[0].ithandle, i), kLine) == 0;
        }
        best = std::min(best, Seconds(a, b));
        ItDelete(st[0].ithandle);
        Close(p);
    }
    return best;
}

double Memcpy(const std::vector<unsigned char> &src, int runs)
{
    std::vector<unsigned char> dst(src.size(), 1);
    double best = 1e9;
    for (int r = 0; r < runs; r++) {
        Clock::time_point a = Clock::now();
        memcpy(dst.data(), src.data(), src.size());
        Clock::time_point b = Clock::now();
        best = std::min(best, Seconds(a, b));
        if (dst[src.size() / 2] != src[src.size() / 2])
            abort();
    }
    return best;
}

// Small calls: INT and CHAR 20 to the server, INT back.
double SmallCalls(int calls, bool *ok)
{
    Pair p = Open();
    int32_t in = 7, out = 0, back = 0;
    char text[20];
    memset(text, 'x', sizeof text);
    char got[20];
    RFC_PARAMETER imp[] = {{"NUMBER", 6, RFCTYPE_INT, 4, &in}, {"TEXT", 4, RFCTYPE_CHAR, 20, text}, {}};
    RFC_PARAMETER sp[] = {{"NUMBER", 6, RFCTYPE_INT, 4, &out}, {"TEXT", 4, RFCTYPE_CHAR, 20, got}, {}};
    RFC_PARAMETER exp[] = {{"RESULT", 6, RFCTYPE_INT, 4, &out}, {}};
    RFC_PARAMETER cexp[] = {{"RESULT", 6, RFCTYPE_INT, 4, &back}, {}};
    char name[16];
    *ok = true;
    Clock::time_point a = Clock::now();
    for (int i = 0; i < calls; i++) {
        in = i;
        char *exc = nullptr;
        if (ab_rfccxt2(p.client, "Z_SMALL", 7, imp, nullptr, 0) != 0 || ab_rfcxfname(p.server, name, 16) != 0 ||
            ab_rfcxgdata(p.server, sp, nullptr) != 0 || ab_rfcbxt(p.server, exp, nullptr) != 0 ||
            ab_rfcxrcv(p.client, cexp, nullptr, &exc) != 0 || back != i) {
            *ok = false;
            break;
        }
    }
    Clock::time_point b = Clock::now();
    Close(p);
    return Seconds(a, b);
}

double Load()
{
    double l[3] = {0, 0, 0};
    return getloadavg(l, 3) > 0 ? l[0] : -1;
}

} // namespace

int main()
{
    // Memory freed by one run stays with the process for the next, as the
    // copy target of memcpy stays warm: the figures measure the engine, not
    // the kernel's first touch of fresh pages.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    char dir[] = "/tmp/bench_rfccallXXXXXX";
    if (mkdtemp(dir) != nullptr)
        setenv("RFC_TRACE_DIR", dir, 1);
    ab_rfcio_init();
    ab_rfcchannel(RFC_CHANNEL_TST, d_open, d_accept, d_write, d_read, d_flush, d_flush, d_close, nullptr, nullptr,
                  d_close, nullptr, kBuffer, nullptr, nullptr, d_proto, nullptr, nullptr);

    // The table: 1,000,000 lines of 100 bytes, a pattern that differs from
    // line to line (and compresses well).
    std::vector<unsigned char> flat((size_t)kLine * kLines);
    ItHandle table = ItCreate("DATA", kLine, 0);
    for (uint32_t i = 0; i < kLines; i++) {
        auto *line = (unsigned char *)ItAppLine(table);
        snprintf((char *)line, kLine, "%010u line of the benchmark table %u", i, i % 97);
        memcpy(flat.data() + (size_t)i * kLine, line, kLine);
    }
    double load = Load();
    double mc = Memcpy(flat, 5);
    bool same_plain, same_lz, ok_small;
    // RFCCALL_PROFILE=1 repeats only the plain table call, for a profiler.
    bool profile = getenv("RFCCALL_PROFILE") != nullptr;
    double plain = TableCall(table, false, profile ? 20 : 5, &same_plain);
    same_lz = ok_small = true;
    double lz = profile ? 1 : TableCall(table, true, 1, &same_lz);
    const int small = 20000;
    double smallsec = profile ? 1 : SmallCalls(small, &ok_small);
    double mb = (double)kLine * kLines / 1e6;

    printf("## RFC calls\n\n");
    printf("Release build (`./setup.sh bench`), `bench/run_rfccall.sh`; host: %ld CPUs, load average %.2f at "
           "start. One run; each table figure is the best of its repeats, with memory kept warm between them "
           "(as memcpy's target is). The in-memory driver pair keeps a copy of each sent buffer and hands it to "
           "the reader (buffers of %u bytes).\n\n",
           sysconf(_SC_NPROCESSORS_ONLN), load, kBuffer);
    printf("| case | time | rate | ratio to memcpy | aim |\n|---|---|---|---|---|\n");
    printf("| memcpy of the table's %.0f MB | %.1f ms | %.0f MB/s | 1.00 | |\n", mb, mc * 1e3, mb / mc);
    printf("| call with the table, compression off (%u lines of %u bytes)%s | %.1f ms | %.0f MB/s | %.2f | %s "
           "(at least 0.20) |\n",
           kLines, kLine, same_plain ? "" : " FAILED", plain * 1e3, mb / plain, mc / plain,
           mc / plain >= 0.2 ? "met" : "missed");
    printf("| call with the table, LZ-compressed%s | %.1f ms | %.0f MB/s | %.3f | |\n", same_lz ? "" : " FAILED",
           lz * 1e3, mb / lz, mc / lz);
    printf("\n| case | calls | time | calls per second | aim |\n|---|---|---|---|---|\n");
    printf("| small calls (INT and CHAR 20 there, INT back), call and answer%s | %d | %.1f ms | %.0f | %s (at "
           "least 10000) |\n",
           ok_small ? "" : " FAILED", small, smallsec * 1e3, small / smallsec,
           small / smallsec >= 10000 ? "met" : "missed");
    ItDelete(table);
    return same_plain && same_lz && ok_small ? 0 : 1;
}
