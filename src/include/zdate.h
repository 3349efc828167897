// Calendar library over fixed-width digit texts (zdate_*): checks, day
// numbers, date arithmetic, Easter, time stamps and time-zone information.
// Texts carry no terminator; truth values are 1 and 0.
#pragma once

#include <ctime>

// Date layouts chosen by a format number.
enum {
    ZDATE_DDMMYY = 1,    // 6 digits, YY below 51 is 20YY, else 19YY
    ZDATE_YYMMDD = 2,    // 6 digits, year as above
    ZDATE_YYYYMMDD = 68, // 8 digits
};

// Information record of zdate_info.
struct ZDATE_INFO {
    char stamp[14]; // YYYYMMDDHHMMSS
    long tzone;     // seconds east of UTC
    int wday;       // 0 = Sunday
    int yday;       // day of the year, from 0
    int isdst;      // 1 when daylight saving time is in effect
};

extern const int anztage[12];

int zdate_ziffern(const char* text, int n);
int zdate_schalt(int year);
int realdate(int day, int month, int year);
int zdate_ver(const char* date, int format);
int zdate_datetime_check(const char* yyyymmdd, const char* hhmmss);
int zdate_tpm(int year, int month, int* days);
int zdate_abs(const char* date, int format, long* dayno);
int zdate_kal(char* date, int format, long dayno);
int zdate_dif(const char* date1, int format1, const char* date2, int format2, long* diff);
int zdate_add(const char* date, int format, char* out, int outformat, long days);
int zdate_sub(const char* date, int format, char* out, int outformat, long days);
int zdate_easter(int year, int* month, int* day);
int zdate_ost(int year, int* yday);
int zdate_date(char* date, int format);
int zdate_time(char* hhmmss);
long zdate_time2seconds(const char* hhmmss);
const char* zdate_seconds2time(long seconds);
int zdate_ctime(char* stamp, time_t t, int utc);
int zdate_stamp(char* stamp);
int zdate_stamp_no_rabax(char* stamp);
struct tm* zdate_stamp2tm(const char* stamp);
int zdate_info(const char* stamp, ZDATE_INFO* info);
long zdate_tzone(void);
time_t zdate_gettime(void);

// Text <-> number conversions of dates (by format) and HHMMSS times.
int s_to_w(const char* date, int format, int* day, int* month, int* year);
int w_to_s(char* date, int format, int day, int month, int year);
int s_to_t(const char* hhmmss, int* hour, int* minute, int* second);
int t_to_s(char* hhmmss, int hour, int minute, int second);
