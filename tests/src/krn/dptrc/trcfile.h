// A temporary trace file for the trace tests, and a fixed clock.
#ifndef TESTS_TRCFILE_H
#define TESTS_TRCFILE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dptrace.h"

struct TrcFile {
    std::string path;
    FILE *f = nullptr;
    TrcFile()
    {
        char name[] = "/tmp/tarvex_trc_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        f = fdopen(fd, "w+");
    }
    ~TrcFile()
    {
        if (f != nullptr)
            fclose(f);
        unlink(path.c_str());
    }
    std::string text()
    {
        fflush(f);
        std::string s;
        FILE *r = fopen(path.c_str(), "r");
        char buf[4096];
        size_t n;
        while (r != nullptr && (n = fread(buf, 1, sizeof buf, r)) > 0)
            s.append(buf, n);
        if (r != nullptr)
            fclose(r);
        return s;
    }
};

// 2026-12-17 02:00:00 UTC and a second later, as the tests choose.
inline time_t &TestNow()
{
    static time_t now = 1797472800;
    return now;
}
inline time_t TestClock(void) { return TestNow(); }

// Fixed time zone and clock, trace level and buffers reset for each test.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        TestNow() = 1797472800;
        DpTrcSetClock(TestClock);
        last_worldtime = 0;
        ct_level = 2;
        EntLev = 2;
        savloc[0] = 0;
    }
    void TearDown() override
    {
        DpTrcSetClock(nullptr);
        ct_level = 0;
    }
};

#endif
