// Clocks of the runtime: a microsecond clock on gettimeofday() (pfclock2) and
// a calibrated clock on the processor's time-stamp counter (pfclock1). Both
// readings are 32-bit microsecond counts that wrap.
#pragma once

#include <cstdint>

enum { PF_CLOCK_GTOD = 1, PF_CLOCK_TSC = 2 };

uint32_t pfclock();            // clock chosen by PFCLOCK on first use
uint32_t PfStatisticClock();   // clock chosen by PFSTATCLOCK on first use
uint32_t PfRuntimeClock(int which); // 0 as pfclock (own choice), 1 pfclock2, 2 pfclock1
int PfSetClock(int which);
int PfSetStatisticClock(int which);
int PfSetRuntimeClock(int which);
int PfGetStatisticClock();
int PfGetRuntimeClock();

uint32_t pfclock2();
uint32_t pfclock1();
uint32_t PfClock2Interval();
uint32_t PfClock1Interval();
uint32_t PfIntervalSize(int which);

// Difference of a PfRuntimeClock(which) reading to *last (0 when *last is 0);
// the reading becomes the new *last. A null `last` means one static word.
int PfTime2(int which, uint32_t *last, uint32_t *diff);
int PfTime(int which, uint32_t *diff);

// Calibration of the time-stamp-counter clock: ticks per microsecond and the
// clock's own call overhead, whole and in tenths.
uint32_t pfget1_clks_per_mu();
uint32_t pfget2_clks_per_mu10();
uint32_t pfget3_clk_null_time();
uint32_t pfget4_clk_null_time10();
uint32_t pfget5_adjust();
uint32_t pfget6_adjust10();
// Sets the ticks per microsecond, in tenths.
void pfset_adjust(uint32_t clks_per_mu10);
