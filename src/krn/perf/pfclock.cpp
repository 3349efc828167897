// Microsecond clocks for statistics and runtime measurement.
#include "pfclock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <ctime>
#endif

// Three selectors, filled from the environment on first use or by the setters, route a reading to
// gettimeofday() or to the counter. pfclock1 turns counter differences into microseconds with a
// measured rate and adds them to a running total. Its first call, or the first question for a
// calibration value, runs the measurement, which sleeps for 600 ms or more; a rate given to
// pfset_adjust beforehand avoids that. Calibration works through pfclock1 itself, so it borrows
// the running state and restores it afterwards.
static int pf_clock_sel;      // pfclock
static int pf_stat_sel;       // PfStatisticClock
static int pf_runtime_sel;    // PfRuntimeClock(0)

static bool pf_calibrated;
static uint32_t pf_clks_per_mu10;   // counter ticks per microsecond, tenths
static uint32_t pf_null_time10;     // call overhead of pfclock1, tenths

// Running state of pfclock1. The counter runs at GHz rates, so a 32-bit
// difference would wrap after about a second; readings are kept in 64 bits.
static bool pf_tsc_started;
// Wraps after 2^32 µs, about 71 minutes; differences of two readings stay right across one wrap.
static uint32_t pf_tsc_total;
static uint64_t pf_tsc_last;
static uint64_t pf_tsc_rest;        // ticks × 10 not yet worth a microsecond
static bool pf_tsc_raw;             // calibration in progress: return ticks

// Without a time-stamp counter the ticks are nanoseconds, and calibration then finds about 1000
// per microsecond.
static uint64_t pf_read_counter()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
#endif
}

static uint64_t pf_gtod_us()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

uint32_t pfclock2()
{
    return (uint32_t)pf_gtod_us();
}

static void init_globals();

// The first call sets the starting point and returns 0; later calls return the microseconds
// counted since then.
uint32_t pfclock1()
{
    if (!pf_tsc_started) {
        pf_tsc_total = 0;
        pf_tsc_rest = 0;
        if (!pf_calibrated && !pf_tsc_raw)
            init_globals();
        // Read after the calibration, so that its long sleeps do not count as elapsed time.
        pf_tsc_last = pf_read_counter();
        pf_tsc_started = true;
        return 0;
    }
    uint64_t now = pf_read_counter();
    uint64_t ticks = now - pf_tsc_last;
    pf_tsc_last = now;
    // During calibration, or with no usable rate, plain ticks are counted; this also keeps the
    // division below away from zero.
    if (pf_tsc_raw || pf_clks_per_mu10 == 0) {
        pf_tsc_total += (uint32_t)ticks;
        return pf_tsc_total;
    }
    // Divide in tenths and carry the remainder: dropping it on every call
    // would stop a clock that is read more often than once a microsecond.
    pf_tsc_rest += ticks * 10;
    // At 30000 tenths (3000 ticks per µs), 4000 ticks put 40000 into the rest: 1 µs is counted and
    // 10000, a third of a microsecond, carries over.
    uint64_t us = pf_tsc_rest / pf_clks_per_mu10;
    pf_tsc_rest -= us * pf_clks_per_mu10;
    pf_tsc_total += (uint32_t)us;
    return pf_tsc_total;
}

// Counter ticks against gettimeofday() over 150 ms, in tenths per µs.
static uint32_t adjust_measure()
{
    uint64_t t0 = pf_read_counter(), g0 = pf_gtod_us();
    usleep(150000);
    uint64_t t1 = pf_read_counter(), g1 = pf_gtod_us();
    uint64_t us = g1 - g0;
    if (us == 0)
        return 0;
    // Half the divisor is added to round: 450000000 ticks in 150000 µs give 30000.
    return (uint32_t)((10 * (t1 - t0) + us / 2) / us);
}

// Each round takes the smallest of three measurements as the rate and checks it against
// gettimeofday() over another 150 ms. A difference under 500 µs is accepted at once; after 20
// rounds the best rate so far is used with a warning, or 0 when no measurement was usable.
static void adjust_clock()
{
    uint32_t best_cal = 0;
    uint64_t best_delta = UINT64_MAX;
    for (int round = 0; round < 20; round++) {
        uint32_t cal = 0;
        for (int i = 0; i < 3; i++) {
            uint32_t m = adjust_measure();
            if (m > 10 && (cal == 0 || m < cal))
                cal = m;
        }
        if (cal == 0)
            continue;
        // The candidate is installed and raw mode ended, so that the check runs through the same
        // conversion as normal readings.
        pf_clks_per_mu10 = cal;
        pf_tsc_raw = false;
        pf_tsc_started = true;
        pf_tsc_last = pf_read_counter();
        pf_tsc_rest = 0;
        uint32_t c0 = pfclock1();
        uint64_t g0 = pf_gtod_us();
        usleep(150000);
        uint32_t c1 = pfclock1();
        uint64_t g1 = pf_gtod_us();
        int64_t delta = (int64_t)(uint32_t)(c1 - c0) - (int64_t)(g1 - g0);
        uint64_t adelta = delta < 0 ? (uint64_t)-delta : (uint64_t)delta;
        if (adelta < 500)
            return;
        if (adelta < best_delta) {
            best_delta = adelta;
            best_cal = cal;
            fprintf(stderr, "adjust_clock: delta %ld\n", (long)adelta);
        }
    }
    fprintf(stderr, "*** WARNING => pfclock may be badly adjusted (%u)\n", (unsigned)best_delta);
    pf_clks_per_mu10 = best_cal;
}

static void clock_null_time()
{
    // The smallest of 200 runs counts, because interruptions can only lengthen a run. Runs of 160
    // µs or more are ignored, and if none is left the overhead is taken as 0.
    uint32_t best = UINT32_MAX;
    for (int i = 0; i < 200; i++) {
        uint32_t a = pfclock1();
        for (int j = 0; j < 19; j++)
            pfclock1();
        uint32_t b = pfclock1();
        uint32_t d = b - a;
        if (d < 160 && d < best)
            best = d;
    }
    pf_null_time10 = best == UINT32_MAX ? 0 : best * 10 / 2;
}

static void init_globals()
{
    bool started = pf_tsc_started;
    uint32_t total = pf_tsc_total;
    pf_tsc_raw = true;
    adjust_clock();
    pf_tsc_raw = false;
    // Set before clock_null_time, whose calls of pfclock1 could otherwise start the calibration
    // again.
    pf_calibrated = true;
    clock_null_time();
    // Calibration used the running state; give it back.
    pf_tsc_started = started;
    pf_tsc_total = total;
    pf_tsc_rest = 0;
    // A fresh reading keeps the time spent calibrating out of a clock that was already running.
    pf_tsc_last = pf_read_counter();
}

// An unset or unknown value selects the counter clock, the latter with a message. The result is
// never 0, so each selector is filled only once.
static int pf_choose(const char *var, const char *errfmt)
{
    const char *v = getenv(var);
    if (v == nullptr || strcmp(v, "sap_clock") == 0)
        return PF_CLOCK_TSC;
    if (strcmp(v, "gettimeofday") == 0)
        return PF_CLOCK_GTOD;
    fprintf(stderr, errfmt, v);
    return PF_CLOCK_TSC;
}

static uint32_t pf_read(int sel)
{
    return sel == PF_CLOCK_GTOD ? pfclock2() : pfclock1();
}

uint32_t pfclock()
{
    if (pf_clock_sel == 0)
        pf_clock_sel = pf_choose("PFCLOCK", "*** ERROR => bad PFCLOCK variable >%s<\n");
    return pf_read(pf_clock_sel);
}

uint32_t PfStatisticClock()
{
    if (pf_stat_sel == 0)
        pf_stat_sel = pf_choose("PFSTATCLOCK", "*** ERROR => bad PFSTATCLOCK variable >%s<\n");
    return pf_read(pf_stat_sel);
}

uint32_t PfRuntimeClock(int which)
{
    switch (which) {
    case 0:
        if (pf_runtime_sel == 0)
            pf_runtime_sel = pf_choose("PFCLOCK", "*** ERROR => bad PFCLOCK variable >%s<\n");
        return pf_read(pf_runtime_sel);
    case 1:
        return pfclock2();
    case 2:
        return pfclock1();
    default:
        return 0;
    }
}

// Unknown values are ignored and still return 0. A clock set here before the first reading keeps
// the environment variable from being consulted.
static int pf_set(int *sel, int which)
{
    if (which == PF_CLOCK_GTOD || which == PF_CLOCK_TSC)
        *sel = which;
    return 0;
}

int PfSetClock(int which) { return pf_set(&pf_clock_sel, which); }
int PfSetStatisticClock(int which) { return pf_set(&pf_stat_sel, which); }
int PfSetRuntimeClock(int which) { return pf_set(&pf_runtime_sel, which); }
// Also reports 1 while no clock has been chosen.
int PfGetStatisticClock() { return pf_stat_sel == PF_CLOCK_TSC ? 2 : 1; }
int PfGetRuntimeClock() { return pf_runtime_sel == PF_CLOCK_TSC ? 2 : 1; }

// The wrap period in whole seconds: 2^32 µs are about 4294.97 s.
uint32_t PfClock2Interval() { return 4294; }

uint32_t PfClock1Interval()
{
    // Called for its side effect: the first reading makes sure that a rate exists.
    pfclock1();
    uint32_t whole = (pf_clks_per_mu10 + 5) / 10;
    return whole == 0 ? 0 : 4294 / whole;
}

uint32_t PfIntervalSize(int which)
{
    if (which == 1)
        return PfClock2Interval();
    if (which == 2)
        return PfClock1Interval();
    return 0;
}

int PfTime2(int which, uint32_t *last, uint32_t *diff)
{
    static uint32_t static_last;
    if (last == nullptr)
        last = &static_last;
    uint32_t now = PfRuntimeClock(which);
    // A stored 0 stands for "no earlier reading". Across a wrap, 10 after 4294967290 gives 16.
    if (diff != nullptr)
        *diff = *last == 0 ? 0 : now - *last;   // modulo 2^32 across a wrap
    *last = now;
    return 0;
}

int PfTime(int which, uint32_t *diff) { return PfTime2(which, nullptr, diff); }

static void pf_need_calibration()
{
    if (!pf_calibrated)
        init_globals();
}

uint32_t pfget1_clks_per_mu() { pf_need_calibration(); return (pf_clks_per_mu10 + 5) / 10; }
uint32_t pfget2_clks_per_mu10() { pf_need_calibration(); return pf_clks_per_mu10; }
uint32_t pfget3_clk_null_time() { pf_need_calibration(); return (pf_null_time10 + 5) / 10; }
uint32_t pfget4_clk_null_time10() { pf_need_calibration(); return pf_null_time10; }
uint32_t pfget5_adjust() { pf_need_calibration(); return (pf_clks_per_mu10 + 5) / 10; }
uint32_t pfget6_adjust10() { pf_need_calibration(); return pf_clks_per_mu10; }

// Marks the clock as calibrated, so no measurement follows and the overhead keeps its present
// value. A rate of 0 makes pfclock1 return ticks.
void pfset_adjust(uint32_t clks_per_mu10)
{
    pf_clks_per_mu10 = clks_per_mu10;
    pf_calibrated = true;
}
