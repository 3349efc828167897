// Calendar library against Python's proleptic calendar, a Julian day count
// and an independent Easter computus.
#include "zdate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pymodel.h"

TEST(Zdate, DayNumbersAgainstPython)
{
    auto rows = pymodel::lines(pymodel::run("date_model.py", "days 13"));
    ASSERT_GT(rows.size(), 2000u);
    for (auto& row : rows) {
        auto w = pymodel::words(row);
        ASSERT_EQ(w.size(), 2u);
        long expect = std::stol(w[1]);
        // Starts at a value that no row of day 0 or later can match, so a call that stores nothing
        // is noticed.
        long n = -1;
        ASSERT_EQ(zdate_abs(w[0].c_str(), ZDATE_YYYYMMDD, &n), 1) << w[0];
        EXPECT_EQ(n, expect) << w[0];
        if (n == 0)
            continue; // day 0 is written as zero digits by design
        char back[9] = {};
        ASSERT_EQ(zdate_kal(back, ZDATE_YYYYMMDD, n), 1) << w[0];
        EXPECT_EQ(std::string(back, 8), w[0]);
    }
}

TEST(Zdate, EasterAgainstIndependentComputus)
{
    auto rows = pymodel::lines(pymodel::run("date_model.py", "easter"));
    // One row for each year from 1583 to 9999, both included, which makes 8417.
    ASSERT_EQ(rows.size(), 9999u - 1583u + 1u);
    for (auto& row : rows) {
        auto w = pymodel::words(row);
        int y = std::stoi(w[0]), m = 0, d = 0;
        ASSERT_EQ(zdate_easter(y, &m, &d), 1);
        ASSERT_EQ(m, std::stoi(w[1])) << y;
        ASSERT_EQ(d, std::stoi(w[2])) << y;
        int yd = 0;
        zdate_ost(y, &yd);
        // Day of the year counted from 1: 59 days come before March and 90 before April in a
        // common year, and a leap year adds one. Easter on 31 March 2024 gives 59 + 1 + 31 = 91.
        EXPECT_EQ(yd, (m == 3 ? 59 : 90) + zdate_schalt(y) + d);
    }
    // Preset to a nonzero value to show that a refused year sets the result to 0.
    int yd = 7;
    EXPECT_EQ(zdate_ost(1582, &yd), 0);
    EXPECT_EQ(yd, 0);
}

TEST(Zdate, Checks)
{
    // The leap years follow both calendars: 1900 is none by the Gregorian rule, while 1500 is one
    // by the Julian rule. Year 00 in a short date counts as 2000 and so has a 29 February. Year 0
    // and an unknown format are refused.
    struct {
        const char* text;
        int format;
        int ok;
    } cases[] = {
        {"20000229", ZDATE_YYYYMMDD, 1}, {"19000229", ZDATE_YYYYMMDD, 0}, {"290200", ZDATE_DDMMYY, 1},
        {"290251", ZDATE_DDMMYY, 0},     {"000229", ZDATE_YYMMDD, 1},     {"510229", ZDATE_YYMMDD, 0},
        {"20001301", ZDATE_YYYYMMDD, 0}, {"2000010a", ZDATE_YYYYMMDD, 0}, {"00000101", ZDATE_YYYYMMDD, 0},
        {"15000229", ZDATE_YYYYMMDD, 1}, {"20000101", 3, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(zdate_ver(c.text, c.format), c.ok) << c.text << " format " << c.format;

    EXPECT_EQ(zdate_datetime_check("20240229", "235959"), 1);
    // A null date or time is left unchecked, so only the other part decides. Hour 24 and minute 60
    // are both out of range.
    EXPECT_EQ(zdate_datetime_check(nullptr, "240000"), 0);
    EXPECT_EQ(zdate_datetime_check(nullptr, "236000"), 0);
    EXPECT_EQ(zdate_datetime_check("20230229", nullptr), 0);
    EXPECT_EQ(zdate_datetime_check(nullptr, nullptr), 1);

    int days = -1;
    // The change of calendar dropped 5 to 14 October 1582, leaving 31 - 10 = 21 days.
    EXPECT_EQ(zdate_tpm(1582, 10, &days), 21);
    EXPECT_EQ(zdate_tpm(2024, 2, &days), 29);
    EXPECT_EQ(zdate_tpm(2023, 2, &days), 28);
    EXPECT_EQ(zdate_tpm(0, 2, &days), 0);
    EXPECT_EQ(zdate_tpm(2024, 13, &days), 0);
    // Only the given number of characters is looked at, so the letter in third place does not
    // matter here.
    EXPECT_EQ(zdate_ziffern("12a", 2), 1);
    EXPECT_EQ(zdate_ziffern("12a", 3), 0);
    EXPECT_EQ(zdate_ziffern("", 0), 1);
}

TEST(Zdate, Arithmetic)
{
    long a = 0, b = 0;
    ASSERT_EQ(zdate_abs("00010101", ZDATE_YYYYMMDD, &a), 1);
    // The first day of year 1 is day 0, the value that zdate_kal writes as zeros; the round trip
    // above has to leave it out.
    EXPECT_EQ(a, 0);
    zdate_abs("15821004", ZDATE_YYYYMMDD, &a);
    zdate_abs("15821015", ZDATE_YYYYMMDD, &b);
    // 4 October 1582 is followed directly by 15 October.
    EXPECT_EQ(b - a, 1);

    long diff = 0;
    EXPECT_EQ(zdate_dif("010300", ZDATE_DDMMYY, "20000228", ZDATE_YYYYMMDD, &diff), 1);
    // First date minus second: from 28 February to 1 March 2000 is two days, because of the 29th.
    EXPECT_EQ(diff, 2);

    char out[9] = {};
    EXPECT_EQ(zdate_add("991231", ZDATE_YYMMDD, out, ZDATE_YYYYMMDD, 1), 1);
    EXPECT_STREQ(out, "20000101");
    EXPECT_EQ(zdate_sub("20000101", ZDATE_YYYYMMDD, out, ZDATE_DDMMYY, 1), 1);
    EXPECT_EQ(std::string(out, 6), "311299");
    // The next day would need a five-digit year.
    EXPECT_EQ(zdate_add("99991231", ZDATE_YYYYMMDD, out, ZDATE_YYYYMMDD, 1), 0);
}

TEST(Zdate, KalWritesNoMoreThanTheFormatHolds)
{
    // A six-digit field followed by guard bytes: day 0 fills only six digits.
    char buf[10];
    // The filler shows how far each call writes.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(zdate_kal(buf, ZDATE_DDMMYY, 0), 1);
    EXPECT_EQ(std::string(buf, 10), "000000xxxx");
    memset(buf, 'x', sizeof buf);
    // Negative day numbers are treated like day 0.
    EXPECT_EQ(zdate_kal(buf, ZDATE_YYYYMMDD, -5), 1);
    EXPECT_EQ(std::string(buf, 10), "00000000xx");
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(zdate_kal(buf, 7, 100), 0);
    EXPECT_EQ(zdate_kal(buf, ZDATE_YYYYMMDD, 99999999), 0);
    // A refused format or day number must leave the buffer as it was.
    EXPECT_EQ(std::string(buf, 10), "xxxxxxxxxx");
}

TEST(Zdate, TimesAndStamps)
{
    // Seconds wrap around within a day: -1 becomes 86399, and 86400 + 3661 becomes 3661, one hour,
    // one minute and one second.
    EXPECT_STREQ(zdate_seconds2time(-1), "235959");
    EXPECT_STREQ(zdate_seconds2time(86400 + 3661), "010101");
    EXPECT_EQ(zdate_time2seconds("010203"), 3723);
    // Text with a non-digit gives 0, the same value as midnight.
    EXPECT_EQ(zdate_time2seconds("01x203"), 0);

    char stamp[15] = {};
    EXPECT_EQ(zdate_ctime(stamp, 951782400, 1), 1); // 2000-02-29 00:00:00 UTC
    EXPECT_STREQ(stamp, "20000229000000");
    struct tm* t = zdate_stamp2tm("20240331123456");
    // The fields follow struct tm: years since 1900, months from 0, and -1 where daylight saving
    // is unknown.
    EXPECT_EQ(t->tm_year, 124);
    EXPECT_EQ(t->tm_mon, 2);
    EXPECT_EQ(t->tm_mday, 31);
    EXPECT_EQ(t->tm_sec, 56);
    EXPECT_EQ(t->tm_isdst, -1);

    // A given stamp is read in local time: run under UTC to know the values.
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the text that getenv returned; afterwards old only
    // tells whether the variable was set.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    ZDATE_INFO info;
    ASSERT_EQ(zdate_info("20240331123456", &info), 1);
    EXPECT_EQ(std::string(info.stamp, 14), "20240331123456");
    EXPECT_EQ(info.tzone, 0);
    EXPECT_EQ(info.wday, 0);  // a Sunday
    EXPECT_EQ(info.yday, 90); // 31 + 29 + 30
    EXPECT_EQ(info.isdst, 0);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library read the restored zone again, for the tests that follow.
    tzset();
}
