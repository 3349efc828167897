// Time expressions in the style of at(1) ("now + 3 hours", "noon tomorrow",
// "9am Jan 5, 2027 + 2 days") for send and kill times of fax jobs.
#ifndef TARVEX_ATSYNTAX_H
#define TARVEX_ATSYNTAX_H

#include <time.h>

class fxStr;

// Reads `text` relative to the broken-down time `ref` (which must have a
// valid tm_yday and tm_wday, as localtime() gives). On success `result`
// holds the moment to the whole minute; every field not computed here is
// copied from `ref`. On failure `emsg` says why and `result` is untouched.
// Times before `ref` (to the minute) are refused.
bool parseAtSyntax(const char* text, const struct tm& ref, struct tm& result, fxStr& emsg);

bool isLeapYear(const struct tm& at);
// Orders by year, day of year, hour and minute; seconds are ignored.
bool operator<(const struct tm& a, const struct tm& b);
// Sets tm_yday from tm_mon and tm_mday, where tm_mday counts from 0.
void adjustYDay(struct tm& t);
// First character of `cp` that is not white space.
const char* whitespace(const char* cp);

#endif
