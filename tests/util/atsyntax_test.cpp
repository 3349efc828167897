// Time expressions: results and messages against a fixed reference time.
#include "atsyntax.h"
#include "str.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <time.h>

namespace {

// A reference time with its derived fields filled in by the C library.
struct tm makeRef(int y, int mon, int d, int h, int mi, int s)
{
    // Zeroing the struct also clears tm_isdst and the derived fields. The C library counts years
    // from 1900 and months from 0, so June 2026 is stored as 126 and 5.
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // timegm() and gmtime_r() work in UTC, so the reference does not depend on the zone the
    // fixture has set. The round trip supplies weekday and day of year: 10 June 2026 becomes a
    // Wednesday, day 160 counted from 0.
    time_t c = timegm(&t);
    struct tm out;
    gmtime_r(&c, &out);
    return out;
}

std::string show(const struct tm& t)
{
    char buf[64];
    // Adds back the offsets of tm_year and tm_mon. Weekday and day of year are not printed, which
    // is why the table test compares them separately.
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// One expression with its reference time and outcome. A row sets either expect or emsg and leaves
// the other null; the test chooses its branch by expect.
struct Case {
    const char* text;
    int ref[6];             // y, m, d, h, min, s
    const char* expect;     // "YYYY-MM-DD HH:MM:SS" or null for a failure
    const char* emsg;       // message of a failure
};

// Results are whole minutes, so "now" at 10:15:42 gives 10:15:00. A clock time already past moves
// to the next day, even with "today", and a weekday or a date without a year moves on by a week or
// a year. Month increments keep the day number and let it run over: 31 January 2027 plus a month
// is 31 February, which becomes 3 March, or 2 March in the leap year 2028.
const Case cases[] = {
    {"now", {2026, 6, 10, 10, 15, 42}, "2026-06-10 10:15:00", nullptr},
    {"next", {2026, 6, 10, 10, 15, 42}, "2026-06-10 10:15:00", nullptr},
    {"now + 3 hours", {2026, 6, 10, 22, 30, 0}, "2026-06-11 01:30:00", nullptr},
    {"now + 3 hours", {2026, 12, 31, 22, 30, 0}, "2027-01-01 01:30:00", nullptr},
    {"9am", {2026, 6, 10, 10, 0, 0}, "2026-06-11 09:00:00", nullptr},
    {"9am today", {2026, 6, 10, 10, 0, 0}, "2026-06-11 09:00:00", nullptr},
    {"9AM", {2026, 6, 10, 8, 0, 0}, "2026-06-10 09:00:00", nullptr},
    {"12am", {2026, 6, 10, 10, 0, 0}, "2026-06-11 00:00:00", nullptr},
    {"12pm", {2026, 6, 10, 10, 0, 0}, "2026-06-10 12:00:00", nullptr},
    {"12:30 pm", {2026, 6, 10, 10, 0, 0}, "2026-06-10 12:30:00", nullptr},
    {"13pm", {2026, 6, 10, 10, 0, 0}, nullptr, "13:00 is not a PM value"},
    {"13am", {2026, 6, 10, 10, 0, 0}, nullptr, "Syntax error, 13:00 is not an AM value"},
    {"1730", {2026, 6, 10, 10, 0, 0}, "2026-06-10 17:30:00", nullptr},
    {"17:30", {2026, 6, 10, 10, 0, 0}, "2026-06-10 17:30:00", nullptr},
    {"  17:30", {2026, 6, 10, 10, 0, 0}, "2026-06-10 17:30:00", nullptr},
    {"17:75", {2026, 6, 10, 10, 0, 0}, nullptr, "Illegal minutes value 75"},
    {"17:3", {2026, 6, 10, 10, 0, 0}, nullptr, "Syntax error, expecting HH:MM"},
    {"2500", {2026, 6, 10, 10, 0, 0}, nullptr, "Illegal time value; out of range"},
    {"noon tomorrow", {2026, 6, 10, 10, 0, 0}, "2026-06-11 12:00:00", nullptr},
    {"noon tomorrow", {2026, 6, 10, 13, 0, 0}, "2026-06-11 12:00:00", nullptr},
    {"midnight", {2026, 6, 10, 0, 1, 0}, "2026-06-11 00:00:00", nullptr},
    // 2026-06-12 is a Friday.
    {"noon friday", {2026, 6, 12, 15, 0, 0}, "2026-06-19 12:00:00", nullptr},
    {"noon friday", {2026, 6, 12, 9, 0, 0}, "2026-06-12 12:00:00", nullptr},
    {"noon fri", {2026, 6, 10, 9, 0, 0}, "2026-06-12 12:00:00", nullptr},
    {"noon monday", {2026, 6, 10, 9, 0, 0}, "2026-06-15 12:00:00", nullptr},
    {"noon Jan 1", {2026, 6, 10, 9, 0, 0}, "2027-01-01 12:00:00", nullptr},
    {"noon June 10", {2026, 6, 10, 9, 0, 0}, "2026-06-10 12:00:00", nullptr},
    {"noon June 10", {2026, 6, 10, 13, 0, 0}, "2027-06-10 12:00:00", nullptr},
    {"noon Jan 1, 2020", {2026, 6, 10, 9, 0, 0}, nullptr, "Invalid date/time; time must be in the future"},
    {"noon Feb 30, 2027", {2026, 6, 10, 9, 0, 0}, nullptr, "Invalid day of month, February has only 28 days"},
    {"noon Feb 29, 2027", {2026, 6, 10, 9, 0, 0}, nullptr, "Invalid day of month, February has only 28 days"},
    {"noon Feb 29, 2028", {2026, 6, 10, 9, 0, 0}, "2028-02-29 12:00:00", nullptr},
    {"noon Feb 29,2028+1 day", {2026, 6, 10, 9, 0, 0}, "2028-03-01 12:00:00", nullptr},
    {"noon Jan", {2026, 6, 10, 9, 0, 0}, nullptr, "Syntax error, missing or invalid day of month"},
    {"noon Jan 1,", {2026, 6, 10, 9, 0, 0}, nullptr, "Syntax error, missing year"},
    {"noon Jan 1, 1899", {2026, 6, 10, 9, 0, 0}, nullptr, "Sorry, cannot handle dates before 1900"},
    {"now + 2 weeks", {2026, 6, 10, 9, 0, 0}, "2026-06-24 09:00:00", nullptr},
    {"now + 1 month", {2027, 1, 31, 9, 0, 0}, "2027-03-03 09:00:00", nullptr},
    {"now + 1 month", {2028, 1, 31, 9, 0, 0}, "2028-03-02 09:00:00", nullptr},
    {"now + 13 months", {2026, 6, 10, 9, 0, 0}, "2027-07-10 09:00:00", nullptr},
    {"now + 90 minutes", {2026, 6, 10, 23, 0, 0}, "2026-06-11 00:30:00", nullptr},
    {"now + 400 days", {2026, 6, 10, 9, 0, 0}, "2027-07-15 09:00:00", nullptr},
    // A year increment keeps the day of year: 1 March 2027 is day 59, which
    // is 29 February in 2028.
    {"now + 1 year", {2027, 3, 1, 9, 0, 0}, "2028-02-29 09:00:00", nullptr},
    {"now + 5", {2026, 6, 10, 9, 0, 0}, nullptr, "Syntax error, \"+5\" without unit"},
    {"now + 5 fortnights", {2026, 6, 10, 9, 0, 0}, nullptr, "Unknown increment unit \"fortnights\""},
    {"now + 5 min", {2026, 6, 10, 9, 0, 0}, nullptr, "Unknown increment unit \"min\""},
    {"now + x", {2026, 6, 10, 9, 0, 0}, nullptr, "Syntax error, expecting number after \"+\""},
    {"now 5", {2026, 6, 10, 9, 0, 0}, nullptr, "Syntax error, expecting \"+\" after time"},
    {"later", {2026, 6, 10, 9, 0, 0}, nullptr, "Syntax error, unrecognized symbolic time \"later\""},
    {"", {2026, 6, 10, 9, 0, 0}, nullptr, "Syntax error, unrecognized symbolic time \"\""},
    // Numbers far beyond any calendar are refused, not wrapped.
    {"now + 99999999999999 years", {2026, 6, 10, 9, 0, 0}, nullptr, "Illegal time value; out of range"},
    {"now + 4000000000 weeks", {2026, 6, 10, 9, 0, 0}, nullptr, "Illegal time value; out of range"},
};

// Runs the table once per zone name, with TZ set for the duration of the test and put back
// afterwards.
class AtSyntax : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        const char* old = getenv("TZ");
        // An unset TZ and an empty one mean different things to the C library, so the flag records
        // which it was.
        hadTZ = old != nullptr;
        // The text is copied before setenv() below, which may invalidate the pointer getenv()
        // returned.
        if (hadTZ)
            oldTZ = old;
        setenv("TZ", GetParam(), 1);
        // Makes the C library take up the new TZ value at once.
        tzset();
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a zone left behind would reach tests
        // that run later.
        if (hadTZ)
            setenv("TZ", oldTZ.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool hadTZ = false;
    std::string oldTZ;
};

// The parser works on broken-down times only, so the results are the same
// under any time zone, daylight-saving or not.
TEST_P(AtSyntax, TableOfExpressions)
{
    for (const Case& c : cases) {
        // Adds the expression to any failure message; without it, a failing row could not be told
        // from the others in the loop.
        SCOPED_TRACE(c.text);
        struct tm ref = makeRef(c.ref[0], c.ref[1], c.ref[2], c.ref[3], c.ref[4], c.ref[5]);
        struct tm result = {};
        result.tm_year = 77;        // marker: must stay untouched on failure
        fxStr emsg;
        bool ok = parseAtSyntax(c.text, ref, result, emsg);
        if (c.expect) {
            // Stops the test at an unexpected failure, since the result would hold nothing worth
            // comparing, and prints the parser's message.
            ASSERT_TRUE(ok) << (const char*) emsg;
            EXPECT_EQ(show(result), c.expect);
            // Day of year and weekday agree with the C library's calendar.
            struct tm copy = result;
            // timegm() may normalise the struct it is given, so it works on a copy and the
            // parser's own fields stay as they were for the comparison.
            time_t t = timegm(&copy);
            struct tm check;
            gmtime_r(&t, &check);
            // timegm() ignores these two fields and derives the date from year, month and day. A
            // parser that moved 31 January 2027 to 3 March without updating them would be caught
            // here: the day of year has to be 61.
            EXPECT_EQ(result.tm_yday, check.tm_yday);
            EXPECT_EQ(result.tm_wday, check.tm_wday);
        } else {
            EXPECT_FALSE(ok);
            // The whole message is compared, so a change of wording in the parser has to be made
            // in the table too.
            EXPECT_STREQ((const char*) emsg, c.emsg);
            EXPECT_EQ(result.tm_year, 77);
        }
    }
}

// Berlin has daylight-saving time and UTC has none, which covers both kinds of zone.
INSTANTIATE_TEST_SUITE_P(Zones, AtSyntax, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             // GoogleTest allows just letters, digits and underscores in these
                             // names, so the slash of "Europe/Berlin" cannot appear. Names must
                             // also be unique, so a further zone needs its own branch here.
                             return std::string(i.param[0] == 'U' ? "UTC" : "Berlin");
                         });

// A day number of 0 after a month name is the day before the first.
TEST(AtSyntaxEdge, DayZeroIsTheDayBefore)
{
    // Day 0 of March is 28 February, which has already passed in June 2026, so the result falls in
    // 2027.
    struct tm ref = makeRef(2026, 6, 10, 9, 0, 0);
    struct tm result;
    fxStr emsg;
    ASSERT_TRUE(parseAtSyntax("noon Mar 0", ref, result, emsg)) << (const char*) emsg;
    EXPECT_EQ(show(result), "2027-02-28 12:00:00");
}

TEST(AtSyntaxEdge, LeapYearsAndOrdering)
{
    // Both years are divisible by 100, but only 2000 is divisible by 400 and therefore a leap
    // year. 2028 below covers the ordinary rule of four.
    struct tm a = makeRef(2000, 1, 1, 0, 0, 0), b = makeRef(1900, 1, 1, 0, 0, 0);
    EXPECT_TRUE(isLeapYear(a));
    EXPECT_FALSE(isLeapYear(b));
    EXPECT_TRUE(isLeapYear(makeRef(2028, 1, 1, 0, 0, 0)));
    // The two times differ by 40 seconds within one minute, so neither is less than the other and
    // they count as equal.
    struct tm x = makeRef(2026, 6, 10, 9, 0, 10), y = makeRef(2026, 6, 10, 9, 0, 50);
    EXPECT_FALSE(x < y);    // seconds do not count
    EXPECT_FALSE(y < x);
    // One minute later, though with fewer seconds than x: the minute has to decide.
    struct tm z = makeRef(2026, 6, 10, 9, 1, 0);
    EXPECT_TRUE(x < z);
}

} // namespace
