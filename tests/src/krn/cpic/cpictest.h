// Shared fixture of the CPI-C tests: the developer trace goes to a temporary
// file at a chosen level, and the thread's error information starts empty.
#ifndef TESTS_CPICTEST_H
#define TESTS_CPICTEST_H

#include <gtest/gtest.h>

#include <string>

#include "dptrace.h"
#include "errinfo.h"
#include "src/krn/dptrc/trcfile.h"

class CpicTest : public ::testing::Test {
protected:
    TrcFile trace;
    FILE *savedTf = nullptr;
    void SetUp() override
    {
        savedTf = tf;
        tf = trace.f;
        ct_level = 2;
        EntLev = 2;
        ErrClear();
    }
    void TearDown() override
    {
        tf = savedTf;
        ct_level = 0;
        ErrClear();
    }
    std::string traced() { return trace.text(); }
    static std::string errField(int field) { return ErrGetFld(field); }
};

#endif
