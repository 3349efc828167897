// Calendar library (zdate_*). Day numbers count 1 January of the year 1 as
// day 0 and follow the Julian calendar up to 4 October 1582 and the Gregorian
// one from 15 October 1582 on, as the Julian Day Number does.
#include "zdate.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Converts between dates held as digit fields, separate day, month and year numbers, and day
// numbers, and writes clock readings into the same kind of fields. A date is checked by zdate_ver,
// split by s_to_w and counted by julday; zdate_kal goes back through caldat and w_to_s.
// Differences and additions are worked out on the day numbers in between. put_digits adds no
// terminating zero, while zdate_seconds2time and zdate_stamp2tm return static storage that their
// next call overwrites.
const int anztage[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

const long JD_OFFSET = 1721424; // Julian Day Number of day number 0
const long IGREG_JD = 2299161;  // 15 October 1582

int digits(const char* p, int n)
{
    int v = 0;
    for (int i = 0; i < n; i++)
        v = v * 10 + (p[i] - '0');
    return v;
}

// Fills from the right, so short values get leading zeros and excess high digits are dropped: 7 in
// two places gives "07". v must not be negative, or the remainders would fall below '0'.
void put_digits(char* p, int n, long v)
{
    for (int i = n - 1; i >= 0; i--) {
        p[i] = char('0' + v % 10);
        v /= 10;
    }
}

int format_len(int format)
{
    switch (format) {
    case ZDATE_DDMMYY:
    case ZDATE_YYMMDD:
        return 6;
    case ZDATE_YYYYMMDD:
        return 8;
    default:
        return 0;
    }
}

// 50 becomes 2050 and 51 becomes 1951, so two-digit years cover 1951 to 2050.
int two_digit_year(int yy) { return yy < 51 ? 2000 + yy : 1900 + yy; }

// julday of Numerical Recipes.
long julday(int mm, int id, int iyyy)
{
    int jy = iyyy, jm;
    if (mm > 2) {
        jm = mm + 1;
    } else {
        --jy;
        jm = mm + 13;
    }
    long jul = long(std::floor(365.25 * jy) + std::floor(30.6001 * jm)) + id + 1720995;
    // For 15 October 1582 the left side is 15 + 31 * (10 + 12 * 1582) = 588829, the first value to
    // get the Gregorian century correction. There ja is 15 and the correction 2 - 15 + 3 = -10,
    // which gives 2299161, one more than 4 October.
    if (id + 31L * (mm + 12L * iyyy) > 588828) {
        int ja = int(0.01 * jy);
        jul += 2 - ja + int(0.25 * ja);
    }
    return jul;
}

// caldat of Numerical Recipes.
void caldat(long julian, int* mm, int* id, int* iyyy)
{
    long ja;
    // Gregorian numbers are first shifted onto the Julian count, so that the steps below serve
    // both calendars: 2299161 has jalpha 11 and becomes 2299171, ten days more.
    if (julian >= IGREG_JD) {
        long jalpha = long((double(julian - 1867216) - 0.25) / 36524.25);
        ja = julian + 1 + jalpha - long(0.25 * jalpha);
    } else {
        ja = julian;
    }
    long jb = ja + 1524;
    long jc = long(6680.0 + (double(jb - 2439870) - 122.1) / 365.25);
    long jd = long(365 * jc + (0.25 * jc));
    long je = long((jb - jd) / 30.6001);
    *id = int(jb - jd - long(30.6001 * je));
    *mm = int(je - 1);
    // The calculation starts its year in March, so January and February arrive here as 13 and 14.
    if (*mm > 12)
        *mm -= 12;
    *iyyy = int(jc - 4715);
    if (*mm > 2)
        --(*iyyy);
    if (*iyyy <= 0)
        --(*iyyy);
}

void tm_to_stamp(char* stamp, const struct tm& t)
{
    put_digits(stamp, 4, t.tm_year + 1900);
    put_digits(stamp + 4, 2, t.tm_mon + 1);
    put_digits(stamp + 6, 2, t.tm_mday);
    put_digits(stamp + 8, 2, t.tm_hour);
    put_digits(stamp + 10, 2, t.tm_min);
    put_digits(stamp + 12, 2, t.tm_sec);
}

} // namespace

int zdate_ziffern(const char* text, int n)
{
    for (int i = 0; i < n; i++)
        if (text[i] < '0' || text[i] > '9')
            return 0;
    return 1;
}

int zdate_schalt(int year)
{
    if (year % 4 != 0)
        return 0;
    // Under the Julian rule 1500 is a leap year; under the Gregorian rule below 1900 is not, but
    // 2000 is.
    if (year < 1582)
        return 1;
    return (year % 100 != 0 || year % 400 == 0) ? 1 : 0;
}

int realdate(int day, int month, int year)
{
    if (month < 1 || month > 12 || year < 1 || year > 9999 || day < 1)
        return 0;
    int len = anztage[month - 1] + (month == 2 ? zdate_schalt(year) : 0);
    return day <= len ? 1 : 0;
}

int s_to_w(const char* date, int format, int* day, int* month, int* year)
{
    switch (format) {
    case ZDATE_DDMMYY:
        *day = digits(date, 2), *month = digits(date + 2, 2), *year = two_digit_year(digits(date + 4, 2));
        return 1;
    case ZDATE_YYMMDD:
        *year = two_digit_year(digits(date, 2)), *month = digits(date + 2, 2), *day = digits(date + 4, 2);
        return 1;
    case ZDATE_YYYYMMDD:
        *year = digits(date, 4), *month = digits(date + 4, 2), *day = digits(date + 6, 2);
        return 1;
    default:
        return 0;
    }
}

int w_to_s(char* date, int format, int day, int month, int year)
{
    switch (format) {
    case ZDATE_DDMMYY:
        put_digits(date, 2, day), put_digits(date + 2, 2, month), put_digits(date + 4, 2, year % 100);
        return 1;
    case ZDATE_YYMMDD:
        put_digits(date, 2, year % 100), put_digits(date + 2, 2, month), put_digits(date + 4, 2, day);
        return 1;
    case ZDATE_YYYYMMDD:
        put_digits(date, 4, year), put_digits(date + 4, 2, month), put_digits(date + 6, 2, day);
        return 1;
    default:
        return 0;
    }
}

int s_to_t(const char* hhmmss, int* hour, int* minute, int* second)
{
    *hour = digits(hhmmss, 2), *minute = digits(hhmmss + 2, 2), *second = digits(hhmmss + 4, 2);
    return 1;
}

int t_to_s(char* hhmmss, int hour, int minute, int second)
{
    put_digits(hhmmss, 2, hour), put_digits(hhmmss + 2, 2, minute), put_digits(hhmmss + 4, 2, second);
    return 1;
}

int zdate_ver(const char* date, int format)
{
    int n = format_len(format);
    if (n == 0 || !date || !zdate_ziffern(date, n))
        return 0;
    int d, m, y;
    s_to_w(date, format, &d, &m, &y);
    return realdate(d, m, y);
}

int zdate_datetime_check(const char* yyyymmdd, const char* hhmmss)
{
    // A null date or time is skipped, so either part can be checked alone.
    if (yyyymmdd && !zdate_ver(yyyymmdd, ZDATE_YYYYMMDD))
        return 0;
    if (hhmmss) {
        if (!zdate_ziffern(hhmmss, 6))
            return 0;
        int h, m, s;
        s_to_t(hhmmss, &h, &m, &s);
        if (h > 23 || m > 59 || s > 59)
            return 0;
    }
    return 1;
}

int zdate_tpm(int year, int month, int* days)
{
    int n = 0;
    if (year >= 1 && month >= 1 && month <= 12) {
        n = anztage[month - 1];
        if (month == 2)
            n += zdate_schalt(year);
        // 4 October 1582 was followed by the 15th, which leaves 31 - 10 = 21 days.
        if (year == 1582 && month == 10)
            n = 21;
    }
    if (days)
        *days = n;
    return n;
}

int zdate_abs(const char* date, int format, long* dayno)
{
    // 1 January of the year 1 also gives 0, so only the return value tells it from a rejected
    // date.
    if (!zdate_ver(date, format)) {
        *dayno = 0;
        return 0;
    }
    int d, m, y;
    s_to_w(date, format, &d, &m, &y);
    *dayno = julday(m, d, y) - JD_OFFSET;
    return 1;
}

int zdate_kal(char* date, int format, long dayno)
{
    int n = format_len(format);
    if (n == 0)
        return 0;
    // Day 0 and below give a field of zeros and still report success; the first calendar date
    // written is 2 January of the year 1.
    if (dayno <= 0) {
        // Only as many zero digits as the layout holds: a six-digit field
        // must not receive the eight of the long layout.
        memset(date, '0', size_t(n));
        return 1;
    }
    if (dayno > 3652059 + 1) // beyond 31 December 9999: no real date
        return 0;
    int d, m, y;
    caldat(dayno + JD_OFFSET, &m, &d, &y);
    if (!realdate(d, m, y))
        return 0;
    return w_to_s(date, format, d, m, y);
}

int zdate_dif(const char* date1, int format1, const char* date2, int format2, long* diff)
{
    long a, b;
    // The single & makes both conversions run, so a and b are both set even when the first date is
    // bad.
    int ok = zdate_abs(date1, format1, &a) & zdate_abs(date2, format2, &b);
    *diff = ok ? a - b : 0;
    return ok;
}

int zdate_add(const char* date, int format, char* out, int outformat, long days)
{
    long n;
    // The date is read in full before out is written, so both may be the same buffer if the output
    // layout fits.
    if (!zdate_abs(date, format, &n))
        return 0;
    return zdate_kal(out, outformat, n + days);
}

int zdate_sub(const char* date, int format, char* out, int outformat, long days)
{
    return zdate_add(date, format, out, outformat, -days);
}

// The golden number g and the century c lead to the epact e, and from it n, the full moon as a day
// of March. For 2024, g = 11, e = 19 and n = 25; d + n = 2542 leaves 1 modulo 7, so n becomes 31
// and Easter is 31 March.
int zdate_easter(int year, int* month, int* day)
{
    int g = year % 19 + 1;
    int c = year / 100 + 1;
    int x = 3 * c / 4 - 12;
    int z = (8 * c + 5) / 25 - 5;
    int d = 5 * year / 4 - x - 10;
    int e = (11 * g + 20 + z - x) % 30;
    if (e < 0)
        e += 30;
    if ((e == 25 && g > 11) || e == 24)
        e++;
    int n = 44 - e;
    if (n < 21)
        n += 30;
    // Moves on by one to seven days, so a full moon on a Sunday gives the Sunday after it.
    n = n + 7 - ((d + n) % 7);
    if (n > 31) {
        *month = 4;
        *day = n - 31;
    } else {
        *month = 3;
        *day = n;
    }
    return 1;
}

int zdate_ost(int year, int* yday)
{
    if (year < 1583) {
        *yday = 0;
        return 0;
    }
    // The result counts 1 January as 1: for Easter 2024 it is 59 + 1 + 31 = 91.
    int m, d;
    zdate_easter(year, &m, &d);
    *yday = (m == 3 ? 59 : 90) + zdate_schalt(year) + d;
    return *yday;
}

int zdate_date(char* date, int format)
{
    time_t now = time(nullptr);
    struct tm t;
    if (format_len(format) == 0 || !localtime_r(&now, &t))
        return 0;
    return w_to_s(date, format, t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
}

int zdate_time(char* hhmmss)
{
    time_t now = time(nullptr);
    struct tm t;
    if (!localtime_r(&now, &t))
        return 0;
    return t_to_s(hhmmss, t.tm_hour, t.tm_min, t.tm_sec);
}

long zdate_time2seconds(const char* hhmmss)
{
    // Malformed text gives 0, just as midnight does. Ranges are not tested, so "240000" gives
    // 86400.
    if (!zdate_ziffern(hhmmss, 6))
        return 0;
    int h, m, s;
    s_to_t(hhmmss, &h, &m, &s);
    return h * 3600L + m * 60L + s;
}

const char* zdate_seconds2time(long seconds)
{
    static char buf[16];
    long r = seconds % 86400;
    // Negative times wrap into the day before: -1 becomes 86399 and prints as "235959".
    if (r < 0)
        r += 86400;
    snprintf(buf, sizeof buf, "%02d%02d%02ld", int(r / 3600), int(r / 60 % 60), r % 60);
    return buf;
}

int zdate_ctime(char* stamp, time_t t, int utc)
{
    struct tm b;
    // The stamp has four digits for the year. Years outside 0 to 9999 and failed conversions leave
    // 14 zeros.
    if (!(utc ? gmtime_r(&t, &b) : localtime_r(&t, &b)) || b.tm_year + 1900 > 9999 || b.tm_year + 1900 < 0) {
        memset(stamp, '0', 14);
        return 0;
    }
    tm_to_stamp(stamp, b);
    return 1;
}

int zdate_stamp(char* stamp) { return zdate_ctime(stamp, time(nullptr), 0); }

int zdate_stamp_no_rabax(char* stamp) { return zdate_stamp(stamp); }

struct tm* zdate_stamp2tm(const char* stamp)
{
    static struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = digits(stamp, 4) - 1900;
    t.tm_mon = digits(stamp + 4, 2) - 1;
    t.tm_mday = digits(stamp + 6, 2);
    t.tm_hour = digits(stamp + 8, 2);
    t.tm_min = digits(stamp + 10, 2);
    t.tm_sec = digits(stamp + 12, 2);
    // A negative value lets mktime work out whether daylight saving time applies.
    t.tm_isdst = -1;
    return &t;
}

int zdate_info(const char* stamp, ZDATE_INFO* info)
{
    struct tm b;
    if (stamp) {
        memcpy(info->stamp, stamp, 14);
        struct tm* s = zdate_stamp2tm(stamp);
        b = *s;
        time_t t = mktime(&b); // normalises and fills weekday, yday and DST
        if (t == time_t(-1) || !localtime_r(&t, &b))
            return 0;
    } else {
        time_t now = time(nullptr);
        if (!localtime_r(&now, &b))
            return 0;
        tm_to_stamp(info->stamp, b);
    }
    info->tzone = zdate_tzone();
    info->wday = b.tm_wday;
    info->yday = b.tm_yday;
    info->isdst = b.tm_isdst > 0 ? 1 : 0;
    return 1;
}

long zdate_tzone(void)
{
    tzset();
    // timezone counts seconds west of UTC, so the sign is turned to make zones to the east
    // positive: one hour east is 3600. Daylight saving time is not included.
    return -timezone;
}

time_t zdate_gettime(void) { return time(nullptr); }
