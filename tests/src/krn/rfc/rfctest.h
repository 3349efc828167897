// Fixture of the RFC engine tests: the library initialised, a fresh
// connection layer with the in-memory driver in its row, no tracing unless
// a test asks, and the RFC trace file in the test process's trace
// directory.
#ifndef TESTS_RFC_RFCTEST_H
#define TESTS_RFC_RFCTEST_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "abrfcio.h"
#include "abrfctrc.h"
#include "dptrace.h"
#include "memdrv.h"
#include "rfclib.h"
#include "src/krn/dptrc/rfctrcdir.h"

class RfcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RfcTraceDir();
        RfcLibraryInit();
        ab_rfcio_free();
        ab_rfcio_init();
        abrfc_putenv("RFC_TRACE", nullptr);
        abrfc_putenv("CPIC_TRACE", nullptr);
        memdrv::reset();
        memdrv::install(64);
        memdrv::introduced = true;
        ab_rfcerrclear();
        ab_rfcmsgclear();
        ab_rfcSetBlockLimit(0);
        ct_level = 0;
        clearTrace();
    }
    void TearDown() override
    {
        ab_rfcio_free();
        memdrv::reset();
        ab_RfcTraceFile(nullptr);
        ct_level = 0;
    }
    static std::string tracePath() { return RfcTraceDir() + "/dev_rfc"; }
    static std::string trace() { return ReadFile(tracePath()); }
    static void clearTrace()
    {
        ab_RfcTraceFile(nullptr);
        unlink(tracePath().c_str());
    }
    static RFC_CNTL *cntl(RFC_CONN_HANDLE h) { return ab_rfccntl(h); }
};

#endif
