// Profile parameters from the environment and thread keys.
#include "sapparam.h"
#include "sapthr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(SapParam, SlashesBecomeUnderscores)
{
    // The variable is set under the name that the lookup forms from "snc/gssapi_lib", with the
    // slash replaced.
    setenv("snc_gssapi_lib", "/usr/lib/libgss.so", 1);
    const char *v = sapgparam("snc/gssapi_lib");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "/usr/lib/libgss.so");
    unsetenv("snc_gssapi_lib");
    // The value is gone as soon as the variable is, so no earlier result is kept.
    EXPECT_EQ(sapgparam("snc/gssapi_lib"), nullptr);
    EXPECT_EQ(sapgparam(nullptr), nullptr);
    EXPECT_EQ(sapgdefparam(), nullptr);
}

TEST(SapParam, OnlyTheFirst99CharactersOfTheNameCount)
{
    std::string var(99, 'a');
    setenv(var.c_str(), "yes", 1);
    // The slash is the 100th character, so the cut removes it along with the tail and the lookup
    // finds the 99-letter name.
    std::string longer = std::string(99, 'a') + "/tail";
    const char *v = sapgparam(longer.c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "yes");
    unsetenv(var.c_str());
}

TEST(ThrKey, LifeCycleOfAKey)
{
    ThrKey k = THR_INVALID_KEY;
    // A newly created key has no value yet, hence the null.
    EXPECT_EQ(ThrKeyVarGet(&k), nullptr);      // creates it
    EXPECT_NE(k, THR_INVALID_KEY);
    int x = 5;
    EXPECT_EQ(ThrKeyVarSet(&k, &x), 0);
    EXPECT_EQ(ThrKeyVarGet(&k), &x);
    // A key already in use is reported, not replaced, and the value stored under it stays
    // reachable until the deletion.
    EXPECT_EQ(ThrKeyGet(&k), THR_ERR_EXISTS);
    EXPECT_EQ(ThrKeyDel(&k), 0);
    EXPECT_EQ(k, THR_INVALID_KEY);
    EXPECT_EQ(ThrKeyDel(&k), 0);                // left alone
    // Zero is treated as not yet created: deletion succeeds and leaves it at 0, and ThrKeyGet can
    // then create a key in it.
    ThrKey zero = 0;                            // an uninitialised static key
    EXPECT_EQ(ThrKeyDel(&zero), 0);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(ThrKeyGet(&zero), 0);
    EXPECT_EQ(ThrKeyVarGet(&zero), nullptr);
    ThrKeyDel(&zero);
}

TEST(ThrKey, ErrorTexts)
{
    EXPECT_STREQ(ThrErrToStr(0), "Operation completed successfully.");
    EXPECT_STREQ(ThrErrToStr(7), "Error occurred while attempting to allocate memory.");
    EXPECT_STREQ(ThrErrToStr(15), "Operation timed out.");
    // Numbers outside the table, above or below, share one fallback text.
    EXPECT_STREQ(ThrErrToStr(16), "Error code not defined by the thread library.");
    EXPECT_STREQ(ThrErrToStr(-1), "Error code not defined by the thread library.");
}

TEST(ThrKey, TimeWrappersFillTheCallersRecord)
{
    // 365 days after 1 January 1970 is 1 January 1971: year 71, day 0 of the year.
    time_t t = 86400 * 365;
    struct tm out = {};
    EXPECT_EQ(ThrGmtime(&t, &out), &out);
    EXPECT_EQ(out.tm_year, 71);
    EXPECT_EQ(out.tm_yday, 0);
    // Must be a writable array, because splitting overwrites the separator. The null in the second
    // call continues in the same text.
    char text[] = "a,b";
    EXPECT_STREQ(ThrStrtok(text, ","), "a");
    EXPECT_STREQ(ThrStrtok(nullptr, ","), "b");
}
