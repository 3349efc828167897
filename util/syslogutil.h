// System-log utility: opens the system log under an application name and a
// facility chosen by name, and writes printf-style messages at five
// priorities.
#ifndef TARVEX_SYSLOGUTIL_H
#define TARVEX_SYSLOGUTIL_H

#include <stdarg.h>

#include "str.h"

class Syslog {
public:
    static fxStr appName;       // identity handed to the system log
    static int facility;        // added to the priority of every message

    static void setupLogging(char const* appName);
    static void setupLogging();
    static void closeLogging();
    static void setLogFacility(char const* name);
};

bool cvtFacility(char const* name, int& facility);

void logError(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
void vlogError(char const* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void logWarning(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
void vlogWarning(char const* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void logNotice(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
void vlogNotice(char const* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void logInfo(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
void vlogInfo(char const* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void logDebug(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
void vlogDebug(char const* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

#endif
