// Microsecond clocks: selection, wrap-safe differences and the counter clock
// over gaps longer than the counter's 32-bit range.
#include "pfclock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <unistd.h>

TEST(PfClock, SelectionByEnvironment)
{
    EXPECT_EXIT({
        setenv("PFCLOCK", "gettimeofday", 1);
        uint32_t a = pfclock();
        usleep(2000);
        uint32_t b = pfclock();
        // gettimeofday is the reference here: the 2 ms pause must show.
        exit((uint32_t)(b - a) >= 2000 && PfGetRuntimeClock() == 1 ? 0 : 1);
    }, testing::ExitedWithCode(0), "");
    EXPECT_EXIT({
        setenv("PFSTATCLOCK", "bogus", 1);
        PfStatisticClock();
        exit(PfGetStatisticClock() == 2 ? 0 : 1);
    }, testing::ExitedWithCode(0), "\\*\\*\\* ERROR => bad PFSTATCLOCK variable >bogus<\n");
}

TEST(PfClock, SetAndGetSelection)
{
    EXPECT_EQ(PfSetRuntimeClock(2), 0);
    EXPECT_EQ(PfGetRuntimeClock(), 2);
    EXPECT_EQ(PfSetRuntimeClock(7), 0);       // ignored
    EXPECT_EQ(PfGetRuntimeClock(), 2);
    EXPECT_EQ(PfSetRuntimeClock(1), 0);
    EXPECT_EQ(PfGetRuntimeClock(), 1);
    EXPECT_EQ(PfIntervalSize(1), 4294u);
    EXPECT_EQ(PfIntervalSize(3), 0u);
    EXPECT_EQ(PfRuntimeClock(9), 0u);
}

TEST(PfClock, TimeDifferenceStartsAtZero)
{
    uint32_t last = 0, diff = 99;
    EXPECT_EQ(PfTime2(1, &last, &diff), 0);
    EXPECT_EQ(diff, 0u);
    EXPECT_NE(last, 0u);
    usleep(1000);
    PfTime2(1, &last, &diff);
    EXPECT_GE(diff, 1000u);
    // A wrap of the 32-bit reading still gives the distance forwards.
    last = 0xFFFFFFF0u;
    uint32_t now = pfclock2();
    PfTime2(1, &last, &diff);
    EXPECT_GE(diff, (uint32_t)(now - 0xFFFFFFF0u));
}

// The counter ticks faster than 2^32 per two seconds on any current machine:
// a gap of two seconds must not lose whole counter wraps.
TEST(PfClock, CounterClockKeepsLongGaps)
{
    uint32_t tenths = pfget2_clks_per_mu10();
    ASSERT_GT(tenths, 10u);
    EXPECT_EQ(pfget1_clks_per_mu(), (tenths + 5) / 10);
    pfclock1();                 // the very first reading is 0
    usleep(1000);
    // The monotonic clock brackets the two readings: the counter clock may
    // count neither less than a good part of the gap nor more than all of
    // it (with room for the calibration's error), so a clock that runs too
    // fast fails as well as one that loses wraps.
    struct timespec t0, t1;
    uint32_t last = 0, diff = 0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    PfTime2(2, &last, &diff);
    ASSERT_NE(last, 0u);
    sleep(2);
    PfTime2(2, &last, &diff);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double bracket = (t1.tv_sec - t0.tv_sec) * 1e6 + (t1.tv_nsec - t0.tv_nsec) / 1e3;
    EXPECT_GT(diff, 1500000u);
    EXPECT_LE(diff, bracket * 1.02) << "bracket " << bracket << " us";
    EXPECT_GT(PfClock1Interval(), 0u);
}
