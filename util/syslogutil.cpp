// System-log utility (see syslogutil.h).
#include "syslogutil.h"

#include <strings.h>
#include <syslog.h>

// Sends printf-style messages to the system log, joining the shared facility to the priority of
// the function called. setLogFacility changes that facility, and the setupLogging calls hand it to
// openlog together with appName. Since each message carries the facility itself, a later change
// takes effect without opening the log again.
fxStr Syslog::appName("DurIdi");
int Syslog::facility = LOG_DAEMON;

static struct {
    char const* name;
    int value;
} const facilitynames[] = {
    { "auth", LOG_AUTH },
    { "cron", LOG_CRON },
    { "daemon", LOG_DAEMON },
    { "mail", LOG_MAIL },
    { "news", LOG_NEWS },
    { "syslog", LOG_SYSLOG },
    { "user", LOG_USER },
    { "uucp", LOG_UUCP },
    { "local0", LOG_LOCAL0 },
    { "local1", LOG_LOCAL1 },
    { "local2", LOG_LOCAL2 },
    { "local3", LOG_LOCAL3 },
    { "local4", LOG_LOCAL4 },
    { "local5", LOG_LOCAL5 },
    { "local6", LOG_LOCAL6 },
    { "local7", LOG_LOCAL7 },
};

bool cvtFacility(char const* name, int& facility)
{
    // Case is ignored but the whole name must match; on a miss, facility keeps the value it had.
    for (auto const& f : facilitynames)
        if (strcasecmp(f.name, name) == 0) {
            facility = f.value;
            return true;
        }
    return false;
}

void Syslog::setupLogging(char const* name)
{
    // openlog keeps the pointer: the text lives in appName until the next
    // call replaces it, and that call opens the log again.
    appName = name;
    openlog(appName, LOG_PID | LOG_CONS, facility);
}

void Syslog::setupLogging()
{
    // LOG_NDELAY connects to the log at once instead of waiting for the first message.
    openlog(appName, LOG_PID | LOG_NDELAY, facility);
}

void Syslog::closeLogging()
{
    closelog();
}

void Syslog::setLogFacility(char const* name)
{
    // An unknown name leaves the facility alone, so the error goes out under the previous one.
    if (!cvtFacility(name, facility))
        logError("Unknown syslog facility name \"%s\"", name);
}

static void vlog(int priority, char const* fmt, va_list ap)
{
    vsyslog(Syslog::facility | priority, fmt, ap);
}

#define LOGFN(NAME, VNAME, PRI)                 \
    void VNAME(char const* fmt, va_list ap)     \
    {                                           \
        vlog(PRI, fmt, ap);                     \
    }                                           \
    void NAME(char const* fmt, ...)             \
    {                                           \
        va_list ap;                             \
        va_start(ap, fmt);                      \
        vlog(PRI, fmt, ap);                     \
        va_end(ap);                             \
    }

LOGFN(logError, vlogError, LOG_ERR)
LOGFN(logWarning, vlogWarning, LOG_WARNING)
LOGFN(logNotice, vlogNotice, LOG_NOTICE)
LOGFN(logInfo, vlogInfo, LOG_INFO)
LOGFN(logDebug, vlogDebug, LOG_DEBUG)
