// RFC trace writer.
#include "abrfctrc.h"
#include "dptrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

static char rfc_trace_path[RFC_TRACE_PATH_MAX + 1] = "dev_rfc";
static FILE *rfc_tf;
static bool rfc_tf_own;          // the stream is our own file, so its size is ours to hold
static long long rfc_tf_size;    // bytes in the file as far as this stream knows
static long rfc_max_trace = -1;
static time_t rfc_last_stamp;
static int rfc_written;
static RFC_TRC_GETENV rfc_getenv_fn;
static int rfc_gather;           // open gathers: texts wait in the buffer
// The buffer of our own trace file: large enough for the lines of most API
// calls, so that each call's lines go out in one write.
static char rfc_tf_buf[65536];

static const char *trc_env(const char *name)
{
    return rfc_getenv_fn != nullptr ? rfc_getenv_fn(name) : getenv(name);
}

void ab_RfcTraceGetenv(RFC_TRC_GETENV fn)
{
    rfc_getenv_fn = fn;
}

static long max_trace(void)
{
    if (rfc_max_trace < 0) {
        rfc_max_trace = RFC_TRACE_MAX_DEFAULT;
        const char *v = trc_env("RFC_MAX_TRACE");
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

// Opens the trace file for appending (owner-only, never through a link, only
// a regular file). `size` gets the file's size after any truncation.
static FILE *open_trace_file(const char *path, long limit, long long *size)
{
    int fd = DpOpenTrcFd(path, 1);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    *size = st.st_size;
    if (st.st_size > limit) {
        if (ftruncate(fd, 0) != 0) {
            close(fd);
            return nullptr;
        }
        *size = 0;
    }
    FILE *f = fdopen(fd, "a");
    if (f == nullptr)
        close(fd);
    else
        setvbuf(f, rfc_tf_buf, _IOFBF, sizeof rfc_tf_buf);
    return f;
}

static void put_raw(const char *text, size_t n)
{
    fwrite(text, 1, n, rfc_tf);
    rfc_tf_size += (long long)n;
}

static void write_opened_line(void)
{
    time_t now = DpTrcNow();
    struct tm tmv;
    char when[64];
    char line[160];
    localtime_r(&now, &tmv);
    strftime(when, sizeof when, "%Y%m%d %H%M%S %Z", &tmv);
    int n = snprintf(line, sizeof line, "\n**** Trace file opened at %s, REL %s, VER %d\n", when, "46D", 3);
    if (n > 0)
        put_raw(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

// Writes one text, first starting the file anew when the text would carry it
// past the maximum size. Another process may append to the same file, so
// the size is asked of the file before it is trusted.
static void put(const char *text, size_t n)
{
    if (rfc_tf_own) {
        long limit = max_trace();
        if (rfc_tf_size + (long long)n > limit) {
            fflush(rfc_tf);
            struct stat st;
            if (fstat(fileno(rfc_tf), &st) == 0)
                rfc_tf_size = st.st_size;
            if (rfc_tf_size > 0 && rfc_tf_size + (long long)n > limit && ftruncate(fileno(rfc_tf), 0) == 0) {
                rfc_tf_size = 0;
                write_opened_line();
            }
        }
    }
    put_raw(text, n);
}

static void flush_unless_gathering(void)
{
    if (rfc_gather == 0 && rfc_tf != nullptr)
        fflush(rfc_tf);
}

void ab_RfcTraceGatherBegin(void)
{
    rfc_gather++;
}

void ab_RfcTraceGatherEnd(void)
{
    if (rfc_gather > 0)
        rfc_gather--;
    flush_unless_gathering();
}

int ab_RfcTraceGatherPause(void)
{
    int depth = rfc_gather;
    rfc_gather = 0;
    flush_unless_gathering();
    return depth;
}

void ab_RfcTraceGatherResume(int depth)
{
    rfc_gather = depth;
}

// Opens the trace file when it is not open; false when it cannot be had.
static bool opentrace(void)
{
    if (rfc_tf != nullptr)
        return true;
    const char *dir = trc_env("RFC_TRACE_DIR");
    if (strcmp(rfc_trace_path, "dev_rfc") == 0 && dir != nullptr && *dir != 0) {
        size_t n = strlen(dir);
        bool slash = dir[n - 1] == '/' || dir[n - 1] == '\\';
        int w = snprintf(rfc_trace_path, sizeof rfc_trace_path, "%s%sdev_rfc", dir, slash ? "" : "/");
        if (w < 0 || w >= (int)sizeof rfc_trace_path) {
            strcpy(rfc_trace_path, "dev_rfc");  // a directory too long for the path is not used
            return false;
        }
    }
    long long size = 0;
    rfc_tf = open_trace_file(rfc_trace_path, max_trace(), &size);
    if (rfc_tf == nullptr)
        return false;
    rfc_tf_own = true;
    rfc_tf_size = size;
    rfc_written = 1;
    write_opened_line();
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
    char line[80];
    localtime_r(&now, &tmv);
    asctime_r(&tmv, buf);
    int n = snprintf(line, sizeof line, ">TS> %s", buf);
    if (n > 0)
        put(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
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
    char text[RFC_TRACE_DEVCOPY];  // the developer trace gets the text cut to fit
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n >= (int)sizeof text) {
        char *whole = (char *)malloc((size_t)n + 1);
        if (whole != nullptr) {
            vsnprintf(whole, (size_t)n + 1, fmt, copy);
            put(whole, (size_t)n);
            free(whole);
        } else {
            put(text, sizeof text - 1);
        }
    } else if (n > 0) {
        put(text, (size_t)n);
    }
    va_end(copy);
    copy_to_devtrace(text);
    flush_unless_gathering();
    return 0;
}

int ab_rfctrcB(const char *text)
{
    if (text == nullptr || !opentrace())
        return 0;
    stamp();
    put(text, strlen(text));
    copy_to_devtrace(text);
    flush_unless_gathering();
    return 0;
}

int ab_rfctrcN(const char *text, size_t n, int withStamp)
{
    if (text == nullptr || !opentrace())
        return 0;
    if (withStamp)
        stamp();
    put(text, n);
    flush_unless_gathering();
    return 0;
}

int ab_RfcTraceFile(FILE *stream)
{
    if (rfc_tf != nullptr && rfc_tf != stream && rfc_tf != stderr)
        fclose(rfc_tf);
    rfc_tf = stream;
    rfc_tf_own = false;
    rfc_tf_size = 0;
    rfc_last_stamp = 0;
    return 0;
}

void ab_RfcTraceThreadExit(void)
{
    ab_RfcTraceFile(nullptr);
    rfc_max_trace = -1;
}

void ab_RfcTraceResetPath(void)
{
    strcpy(rfc_trace_path, "dev_rfc");
    rfc_written = 0;
}

int ab_RfcTraceWritten(void)
{
    return rfc_written;
}

const char *ab_RfcTracePath(void)
{
    return rfc_trace_path;
}
