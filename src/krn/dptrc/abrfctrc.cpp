// RFC trace writer.
#include "abrfctrc.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

static char rfc_trace_path[RFC_TRACE_PATH_MAX + 1] = "dev_rfc";
static FILE *rfc_tf;
static long rfc_max_trace = -1;
static time_t rfc_last_stamp;

static long max_trace(void)
{
    if (rfc_max_trace < 0) {
        rfc_max_trace = RFC_TRACE_MAX_DEFAULT;
        const char *v = getenv("RFC_MAX_TRACE");
        if (v != nullptr && *v != 0) {
            char *end = nullptr;
            errno = 0;
            long n = strtol(v, &end, 10);
            if (errno == 0 && *end == 0 && n >= 0)
                rfc_max_trace = n;
        }
    }
    return rfc_max_trace;
}

// Opens the trace file when it is not open; false when it cannot be had.
static bool opentrace(void)
{
    if (rfc_tf != nullptr)
        return true;
    const char *dir = getenv("RFC_TRACE_DIR");
    if (strcmp(rfc_trace_path, "dev_rfc") == 0 && dir != nullptr && *dir != 0) {
        size_t n = strlen(dir);
        bool slash = dir[n - 1] == '/' || dir[n - 1] == '\\';
        int w = snprintf(rfc_trace_path, sizeof rfc_trace_path, "%s%sdev_rfc", dir, slash ? "" : "/");
        if (w < 0 || w >= (int)sizeof rfc_trace_path) {
            strcpy(rfc_trace_path, "dev_rfc");  // a directory too long for the path is not used
            return false;
        }
    }
    long limit = max_trace();
    struct stat st;
    bool truncate = stat(rfc_trace_path, &st) == 0 && st.st_size > limit;
    rfc_tf = DpOpenTrcFile(rfc_trace_path, truncate ? "w" : "a");
    if (rfc_tf == nullptr)
        return false;
    time_t now = DpTrcNow();
    struct tm tmv;
    char when[64];
    localtime_r(&now, &tmv);
    strftime(when, sizeof when, "%Y%m%d %H%M%S %Z", &tmv);
    fprintf(rfc_tf, "\n**** Trace file opened at %s, REL %s, VER %d\n", when, "46D", 3);
    return true;
}

static void stamp(void)
{
    time_t now = DpTrcNow();
    if (now == rfc_last_stamp)
        return;
    rfc_last_stamp = now;
    struct tm tmv;
    char buf[64];
    localtime_r(&now, &tmv);
    asctime_r(&tmv, buf);
    fprintf(rfc_tf, ">TS> %s", buf);
}

static void copy_to_devtrace(const char *text)
{
    if (ct_level > 1) {
        DpLock();
        EntLev = 1;
        DpTrc(ab_tf, "RFC %s", text);
        EntLev = 2;
        DpUnlock();
    }
}

int ab_rfctrc(const char *fmt, ...)
{
    if (!opentrace())
        return 0;
    stamp();
    va_list ap, copy;
    va_start(ap, fmt);
    va_copy(copy, ap);
    vfprintf(rfc_tf, fmt, ap);
    char text[RFC_TRACE_DEVCOPY];  // the developer trace gets the text cut to fit
    vsnprintf(text, sizeof text, fmt, copy);
    va_end(copy);
    va_end(ap);
    copy_to_devtrace(text);
    fflush(rfc_tf);
    return 0;
}

int ab_rfctrcB(const char *text)
{
    if (text == nullptr || !opentrace())
        return 0;
    stamp();
    fputs(text, rfc_tf);
    copy_to_devtrace(text);
    fflush(rfc_tf);
    return 0;
}

int ab_RfcTraceFile(FILE *stream)
{
    if (rfc_tf != nullptr && rfc_tf != stream && rfc_tf != stderr)
        fclose(rfc_tf);
    rfc_tf = stream;
    rfc_last_stamp = 0;
    return 0;
}
