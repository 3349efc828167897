// Shared fixture of the CPI-C tests: the developer trace goes to a temporary
// file at a chosen level, and the thread's error information starts empty.
#ifndef TESTS_CPICTEST_H
#define TESTS_CPICTEST_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dptrace.h"
#include "errinfo.h"
#include "src/krn/dptrc/trcfile.h"

// For cases that run in a process of their own (a death test that re-runs
// the one test): a failed check reports its line on standard error and the
// case returns 1; IN_OWN_PROCESS expects the case to return 0.
#define CPIC_CHECK(cond)                                                                                    \
    do {                                                                                                    \
        if (!(cond)) {                                                                                      \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                            \
            return 1;                                                                                       \
        }                                                                                                   \
    } while (0)

#define IN_OWN_PROCESS(call)                                                                                \
    do {                                                                                                    \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                    \
        EXPECT_EXIT(_exit(call), testing::ExitedWithCode(0), "");                                           \
    } while (0)

// The whole contents of a file ("" when it cannot be read).
inline std::string CpicReadFile(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    int c;
    while (f != nullptr && (c = fgetc(f)) != EOF)
        s += (char)c;
    if (f != nullptr)
        fclose(f);
    return s;
}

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
