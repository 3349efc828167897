// Time expressions in the style of at(1): time of day, optional date,
// optional increment, relative to a reference time.
#include "atsyntax.h"
#include "str.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

// Turns text such as "9am" or "now + 90 minutes" into a broken-down time that is not before a
// reference time. parseAtSyntax() reads from left to right with one cursor, which the matching
// helpers advance only when they match, and gathers the time in an AtTime whose wide fields may go
// out of range on the way. normalise() then carries the excess and derives month, day and weekday
// from the day of year. The result is written only after the last check has passed.
static const char* months[12] = {
    "January", "February", "March", "April", "May", "June",
    "July", "August", "September", "October", "November", "December",
};
static const int daysInMonth[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Numbers in expressions saturate here, so that the arithmetic below works
// on 64-bit values without overflow whatever the text holds.
static const unsigned long long NUMBER_CAP = 4000000000ULL;
// Years past this are refused as out of range (tm_year is an int).
static const long long MAX_YEAR = 1000000;

static bool leapYear(long long year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool isLeapYear(const struct tm& at)
{
    return leapYear((long long) at.tm_year + 1900);
}

// Month and day of month are not compared, so both operands need a correct tm_yday; after changing
// tm_mon or tm_mday, call adjustYDay() first.
bool operator<(const struct tm& a, const struct tm& b)
{
    if (a.tm_year != b.tm_year) return a.tm_year < b.tm_year;
    if (a.tm_yday != b.tm_yday) return a.tm_yday < b.tm_yday;
    if (a.tm_hour != b.tm_hour) return a.tm_hour < b.tm_hour;
    return a.tm_min < b.tm_min;
}

// Adds the lengths of the months before mon to the zero-based day: 5 March 2027 has mon 2 and
// mday0 4, giving 31 + 28 + 4 = 63. The day is not checked, so day 0 of January gives -1.
static long long ydayOf(long long year, int mon, long long mday0)
{
    const int* mdays = daysInMonth[leapYear(year)];
    long long yday = mday0;
    for (int i = 0; i < mon; i++)
        yday += mdays[i];
    return yday;
}

void adjustYDay(struct tm& t)
{
    // A month outside 0 to 11 counts as January, which keeps the table index in ydayOf() within
    // its row.
    int mon = t.tm_mon < 0 || t.tm_mon > 11 ? 0 : t.tm_mon;
    t.tm_yday = (int) ydayOf((long long) t.tm_year + 1900, mon, t.tm_mday);
}

const char* whitespace(const char* cp)
{
    while (*cp && isspace((unsigned char) *cp))
        cp++;
    return cp;
}

static void _atSyntax(fxStr& emsg, const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    emsg = fxStr::format("Syntax error, %s", buf);
}

static void _atError(fxStr& emsg, const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    emsg = buf;
}

// Case-insensitive: does `cp` begin with `word`? Advances `cp` past it.
static bool prefix(const char*& cp, const char* word)
{
    size_t n = strlen(word);
    if (strncasecmp(cp, word, n) != 0)
        return false;
    cp += n;
    return true;
}

// A name matches by its whole text or by its first three letters.
static bool nameMatch(const char*& cp, const char* name)
{
    // The whole name goes first; otherwise "March" would match as "Mar" and leave "ch" before the
    // day. Other shortenings are cut after three letters: "Sept 5" leaves "t 5", which the month
    // branch refuses.
    if (prefix(cp, name))
        return true;
    if (strncasecmp(cp, name, 3) == 0) {
        cp += 3;
        return true;
    }
    return false;
}

static bool checkMonth(const char*& cp, int& mon)
{
    for (int i = 0; i < 12; i++)
        if (nameMatch(cp, months[i])) {
            mon = i;
            return true;
        }
    return false;
}

static bool checkDay(const char*& cp, int& day)
{
    static const char* days[7] = {
        "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
    };
    for (int i = 0; i < 7; i++)
        if (nameMatch(cp, days[i])) {
            day = i;
            return true;
        }
    return false;
}

// Reads a run of digits (at least one) into `v`, saturating at NUMBER_CAP.
static bool number(const char*& cp, unsigned long long& v, unsigned* ndigits = nullptr)
{
    if (!isdigit((unsigned char) *cp))
        return false;
    unsigned n = 0;
    v = 0;
    // The whole run is consumed even once the value saturates, and leading zeros count as digits:
    // "0930" gives 930 with four digits, which is how the caller tells it from a plain hour.
    for (; isdigit((unsigned char) *cp); cp++, n++) {
        v = v * 10 + (unsigned) (*cp - '0');
        if (v > NUMBER_CAP)
            v = NUMBER_CAP;
    }
    if (ndigits)
        *ndigits = n;
    return true;
}

// Working copy of the time with wide fields, so that increments cannot
// overflow before normalisation.
struct AtTime {
    long long year;         // full year
    long long yday;
    long long hour;
    long long min;
    int mon;
    long long mday0;        // day of month counted from 0
    int wday;
};

// An equal minute does not count as before, which is why "now" is accepted.
static bool before(const AtTime& a, const struct tm& ref)
{
    long long ry = (long long) ref.tm_year + 1900;
    if (a.year != ry) return a.year < ry;
    if (a.yday != ref.tm_yday) return a.yday < ref.tm_yday;
    if (a.hour != ref.tm_hour) return a.hour < ref.tm_hour;
    return a.min < ref.tm_min;
}

// Days from 1 January 1970 to 1 January of `year` (negative before 1970).
static long long daysBeforeYear(long long year)
{
    // Only leap days of completed years count, hence year - 1. For 2000: 30 * 365 + (484 - 477) =
    // 10957 days.
    long long y = year - 1;
    long long leaps = y / 4 - y / 100 + y / 400;
    const long long leaps1969 = 1969 / 4 - 1969 / 100 + 1969 / 400;
    return (year - 1970) * 365 + (leaps - leaps1969);
}

// Carries minutes into hours, hours into days and days into years; then
// derives month, day of month and weekday. False when out of range.
static bool normalise(AtTime& at)
{
    // The order matters, since each step feeds the next: 23:50 plus 20 minutes has min 70, which
    // makes hour 24 and min 10, then hour 0 on the following day.
    at.hour += at.min / 60;
    at.min %= 60;
    at.yday += at.hour / 24;
    at.hour %= 24;
    // Whole 400-year cycles first, so that huge day counts stay cheap.
    if (at.yday >= 146097) {
        // 146097 is 400 * 365 + 97 leap days. The leap-year pattern repeats after that many days,
        // so month and day are unaffected and the loop below stays within about 400 turns.
        long long cycles = at.yday / 146097;
        at.yday -= cycles * 146097;
        at.year += cycles * 400;
    }
    while (at.yday < 0) {           // "Jan 0" is the day before 1 January
        at.year--;
        at.yday += leapYear(at.year) ? 366 : 365;
    }
    for (;;) {
        long long len = leapYear(at.year) ? 366 : 365;
        if (at.yday < len)
            break;
        at.yday -= len;
        at.year++;
    }
    if (at.year > MAX_YEAR)
        return false;
    const int* mdays = daysInMonth[leapYear(at.year)];
    long long d = at.yday;
    int mon = 0;
    while (mon < 11 && d >= mdays[mon])
        d -= mdays[mon++];
    at.mon = mon;
    at.mday0 = d;
    long long days = daysBeforeYear(at.year) + at.yday;
    // 1 January 1970 was a Thursday, day 4. The second % 7 brings the negative remainders of
    // earlier dates into 0 to 6.
    at.wday = (int) (((days + 4) % 7 + 7) % 7);
    return true;
}

bool parseAtSyntax(const char* text, const struct tm& ref, struct tm& result, fxStr& emsg)
{
    AtTime at;
    at.year = (long long) ref.tm_year + 1900;
    at.yday = ref.tm_yday;
    at.hour = ref.tm_hour;
    at.min = ref.tm_min;
    at.mon = ref.tm_mon;
    at.mday0 = (long long) ref.tm_mday - 1;
    at.wday = ref.tm_wday;

    const char* cp = whitespace(text);
    unsigned long long v = 0;
    unsigned ndigits = 0;
    long long minutes;
    if (number(cp, v, &ndigits)) {
        // One or two digits are hours, three or more are hours and minutes run together: "9" gives
        // 540 minutes and "930" gives 30 + 60 * 9 = 570.
        if (ndigits <= 2)
            minutes = (long long) v * 60;
        else
            minutes = (long long) (v % 100) + 60 * (long long) (v / 100);
        if (*cp == ':') {
            // cp[2] is looked at only when cp[1] is a digit, so the test never reads beyond the
            // terminator.
            if (!isdigit((unsigned char) cp[1]) || !isdigit((unsigned char) cp[2])) {
                _atSyntax(emsg, "expecting HH:MM");
                return false;
            }
            unsigned mm = (unsigned) (cp[1] - '0') * 10 + (unsigned) (cp[2] - '0');
            if (mm > 59) {
                _atError(emsg, "Illegal minutes value %u", mm);
                return false;
            }
            minutes += mm;
            cp += 3;
        }
        cp = whitespace(cp);
        if (prefix(cp, "am")) {
            // 779 is 12:59, the last value a 12-hour clock can show. 12:30 am is 750 and drops to
            // 30, half past midnight.
            if (minutes > 779) {
                _atSyntax(emsg, "%u:%02u is not an AM value",
                          (unsigned) (minutes / 60), (unsigned) (minutes % 60));
                return false;
            }
            if (minutes >= 720)
                minutes -= 720;
        } else if (prefix(cp, "pm")) {
            if (minutes > 779) {
                _atError(emsg, "%u:%02u is not a PM value",
                         (unsigned) (minutes / 60), (unsigned) (minutes % 60));
                return false;
            }
            // Hours from 12:00 are already right: 12:30 pm stays 750, while 1:15 pm goes from 75
            // to 795.
            if (minutes < 720)
                minutes += 720;
        }
        // 1439 is 23:59, so "24:00" is refused.
        if (minutes < 0 || minutes > 1439) {
            _atError(emsg, "Illegal time value; out of range");
            return false;
        }
    } else if (prefix(cp, "noon")) {
        minutes = 720;
    } else if (prefix(cp, "midnight")) {
        minutes = 0;
    } else if (prefix(cp, "now") || prefix(cp, "next")) {
        minutes = (long long) ref.tm_hour * 60 + ref.tm_min;
    } else {
        _atSyntax(emsg, "unrecognized symbolic time \"%s\"", cp);
        return false;
    }
    at.hour = minutes / 60;
    at.min = minutes % 60;
    cp = whitespace(cp);

    int mon, day;
    if (checkMonth(cp, mon)) {
        at.mon = mon;
        cp = whitespace(cp);
        unsigned long long dnum;
        if (!number(cp, dnum)) {
            _atSyntax(emsg, "missing or invalid day of month");
            return false;
        }
        at.mday0 = (long long) dnum - 1;
        cp = whitespace(cp);
        if (*cp == ',') {
            cp = whitespace(cp + 1);
            unsigned long long year;
            if (!number(cp, year)) {
                _atSyntax(emsg, "missing year");
                return false;
            }
            if (year < 1900) {
                _atError(emsg, "Sorry, cannot handle dates before %u", 1900u);
                return false;
            }
            if ((long long) year > MAX_YEAR) {
                _atError(emsg, "Illegal time value; out of range");
                return false;
            }
            at.year = (long long) year;
            at.yday = ydayOf(at.year, at.mon, at.mday0);
        } else {
            // Without a year the date falls in the reference year, or in the next if already past.
            // The day of year is then worked out again, as a leap year can shift it: from 10 June
            // 2027, "Mar 5" has day 63 against 160, moves to 2028 and becomes day 64.
            at.yday = ydayOf(at.year, at.mon, at.mday0);
            if (at.yday < ref.tm_yday || (at.yday == ref.tm_yday && at.hour < ref.tm_hour)) {
                at.year++;
                at.yday = ydayOf(at.year, at.mon, at.mday0);
            }
        }
        // The length check waits until the year is settled, so that 29 February is judged by the
        // year it would fall in.
        int len = daysInMonth[leapYear(at.year)][at.mon];
        if ((long long) dnum > len) {
            _atError(emsg, "Invalid day of month, %s has only %u days", months[at.mon], (unsigned) len);
            return false;
        }
    } else if (checkDay(cp, day)) {
        // at.wday is still the reference weekday. From Wednesday (3), Friday (5) is 2 days ahead
        // and Monday (1) is 1 - 3 + 7 = 5; the same weekday means today unless the time has gone
        // by.
        if (at.wday < day)
            at.yday += day - at.wday;
        else if (at.wday > day)
            at.yday += day - at.wday + 7;
        else if (before(at, ref))
            at.yday += 7;
    } else if (prefix(cp, "today")) {
        if (before(at, ref))
            at.yday++;
    } else if (prefix(cp, "tomorrow")) {
        at.yday++;
        if (before(at, ref))
            at.yday++;
    } else {
        if (*cp != '+' && *cp != '\0') {
            _atSyntax(emsg, "expecting \"+\" after time");
            return false;
        }
        // With no date given, a time already gone by means tomorrow: at 10:00, "9am" adds one day.
        // On 31 December this runs past the end of the year, which normalise() carries over.
        if (before(at, ref))
            at.yday++;
    }

    if (*cp == '+') {
        cp = whitespace(cp + 1);
        unsigned long long n;
        if (!number(cp, n)) {
            _atSyntax(emsg, "expecting number after \"+\"");
            return false;
        }
        cp = whitespace(cp);
        if (*cp == '\0') {
            _atSyntax(emsg, "\"+%u\" without unit", (unsigned) n);
            return false;
        }
        long long inc = (long long) n;
        // Only the start of the unit is matched, so the singular covers "minutes" too. Even 7
        // times the capped count fits in 64 bits.
        if (prefix(cp, "minute")) {
            at.min += inc;
        } else if (prefix(cp, "hour")) {
            at.hour += inc;
        } else if (prefix(cp, "day")) {
            at.yday += inc;
        } else if (prefix(cp, "week")) {
            at.yday += 7 * inc;
        } else if (prefix(cp, "month")) {
            // Months count from 0, so the quotient is the years to carry: November (10) plus 3 is
            // 13, one year on and month 1, February.
            long long m = at.mon + inc;
            at.year += m / 12;
            at.mon = (int) (m % 12);
            if (at.year > MAX_YEAR) {
                _atError(emsg, "Illegal time value; out of range");
                return false;
            }
            at.yday = ydayOf(at.year, at.mon, at.mday0);
        } else if (prefix(cp, "year")) {
            at.year += inc;
        } else {
            _atError(emsg, "Unknown increment unit \"%s\"", cp);
            return false;
        }
    }

    if (at.year > MAX_YEAR || !normalise(at)) {
        _atError(emsg, "Illegal time value; out of range");
        return false;
    }
    if (before(at, ref)) {
        _atError(emsg, "Invalid date/time; time must be in the future");
        return false;
    }
    // Copying ref first carries over the fields not set below, such as tm_isdst. Seconds become 0,
    // so "now" at 10:00:42 gives 10:00:00.
    result = ref;
    result.tm_sec = 0;
    result.tm_min = (int) at.min;
    result.tm_hour = (int) at.hour;
    result.tm_yday = (int) at.yday;
    // The cast fits because normalise() has refused years past MAX_YEAR.
    result.tm_year = (int) (at.year - 1900);
    result.tm_mon = at.mon;
    result.tm_mday = (int) at.mday0 + 1;
    result.tm_wday = at.wday;
    return true;
}
