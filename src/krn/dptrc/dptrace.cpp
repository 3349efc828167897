// Developer trace: globals, line layout, time stamps, error and log lines,
// and the component-trace facility.
#include "dptrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "nlsui2.h"

// Turns trace calls into lines on a stream and manages the component rows that decide which of
// those lines appear. CTrcTransHdl resolves a handle to a stream, a letter and a level; the
// writers then filter, stamp the time when the second has changed, format into shared buffers and
// flush. Component handles are addresses of rows in ctrcadm and share the stream ctrc_fp, so
// CTrcInit must come before CTrcNewComp. Error and log lines end with the location kept in savloc,
// which DpSetLoc has to set beforehand. System-log records leave through installed hooks instead
// of a stream.
FILE *tf;
FILE *ab_tf;
int ct_level;
// The level a component needs for its plain entries to appear. Plain streams are not held to it,
// and callers that must get through set it to 0 for a while.
int EntLev = 2;
// Holds the module in 8 fixed columns followed by the line number; the splitting in savloc_parts
// depends on this layout.
char savloc[32];
// Shared work area for the line being built. The next entry overwrites it, so nothing may keep a
// pointer into it.
char scratch[SCRATCH_SIZE];
char scratch_A7[SCRATCH_SIZE];
// Second of the last stamp, common to all streams: a stamp on one stream suppresses that of
// another within the same second.
time_t last_worldtime;
// Tells whether the last component entry ended its line. It starts as 1 so that the first entry
// gets its letter.
unsigned char newline_written = 1;
unsigned char last_compid;
const char *dptrc_error_tag = "*** ERROR => ";
FILE *ctrc_fp;
int ct_no_new_comps;
int init_done;
// Counting starts at 1, so row 0 is not handed out and an index below 1 marks a wrong handle.
int next_free_comp = 1;
CTRC_ADM ctrcadm[CTRC_MAX_COMPS];

CTRC_RSLG_PARAM ct_rslgw1param;
CTRC_RSLG_WRITE ct_rslgwri2;
CTRC_STRFCPY ct_strfcpy;

static DP_CLOCK dp_clock;

#define DPTRC_MODULE "dptrace"

void DpTrcSetClock(DP_CLOCK clock) { dp_clock = clock; }

static time_t dp_now(void) { return dp_clock != nullptr ? dp_clock() : time(nullptr); }

time_t DpTrcNow(void) { return dp_now(); }

void DpSetLoc(const char *module, int line)
{
    // Pads or cuts the module to 8 characters and gives the line at least 4 digits: dptrace and 42
    // become "dptrace 0042".
    snprintf(savloc, sizeof savloc, "%-8.8s%.4d", module != nullptr ? module : "", line);
}

// Trace and record files are the owner's alone. A symbolic link planted at
// the path is not followed, and anything but a regular file is refused (a
// FIFO would block the open, a device would swallow the lines); a file is
// truncated only once it is known to be a regular one.
int DpOpenTrcFd(const char *path, int append)
{
    if (path == nullptr)
        return -1;
    // O_NONBLOCK keeps the open from waiting on a FIFO and is taken off again below. The
    // permission bits apply when the file is created; an existing file keeps its own.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : 0), 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    // The order matters: the type is tested before ftruncate can run, and a failure in any step
    // closes the descriptor.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!append && ftruncate(fd, 0) != 0) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

FILE *DpOpenTrcFile(const char *path, const char *mode)
{
    // The first character of mode decides. Anything but w, a null mode included, appends.
    bool truncate = mode != nullptr && mode[0] == 'w';
    int fd = DpOpenTrcFd(path, !truncate);
    if (fd < 0)
        return nullptr;
    // fdopen does not truncate, so emptying the file is left to DpOpenTrcFd. On success the stream
    // owns the descriptor.
    FILE *f = fdopen(fd, truncate ? "w" : "a");
    if (f == nullptr)
        close(fd);
    return f;
}

// Both functions are empty, so a pair of calls marks a section but does not keep other threads
// out.
void DpLock(void) {}
void DpUnlock(void) {}

// ---- handles ----

static bool is_comp_pointer(TRC_HDL hdl)
{
    // The handle may be a stream unrelated to the array. Ordering such pointers directly is not
    // defined by the language, so their integer values are compared.
    uintptr_t p = (uintptr_t)hdl;
    uintptr_t lo = (uintptr_t)&ctrcadm[0];
    uintptr_t hi = (uintptr_t)&ctrcadm[CTRC_MAX_COMPS];
    return p >= lo && p < hi;
}

static CTRC_ADM *comp_row(TRC_HDL hdl)
{
    if (!is_comp_pointer(hdl))
        return nullptr;
    uintptr_t off = (uintptr_t)hdl - (uintptr_t)&ctrcadm[0];
    // An address inside the array that is not the start of a row gives null. Row 0 and rows not
    // yet handed out do pass, so callers compare the index with next_free_comp.
    if (off % sizeof(CTRC_ADM) != 0)
        return nullptr;
    return &ctrcadm[off / sizeof(CTRC_ADM)];
}

// A null handle means stderr, a handle within ctrcadm means a component, and anything else is
// taken as the stream itself. Letter 0 in the result marks a handle without a component, which the
// writers do not filter by level. Each output pointer may be null.
int CTrcTransHdl(TRC_HDL hdl, FILE **stream, char *letter, int *level)
{
    FILE *s = hdl;
    char l = 0;
    int lv = 0;
    if (hdl == nullptr) {
        s = stderr;
    } else if (is_comp_pointer(hdl)) {
        CTRC_ADM *row = comp_row(hdl);
        int idx = row != nullptr ? (int)(row - ctrcadm) : -1;
        if (row == nullptr || idx < 1 || idx >= next_free_comp) {
            // Not a handed-out row: never used as a stream.
            FILE *err = ctrc_fp != nullptr ? ctrc_fp : stderr;
            fprintf(err,
                    "ERROR => CTRC_IS_HANDLE2 != CTRC_IS_HANDLE\n"
                    "         hdl                      =%p\n"
                    "         ctrcadm                  =%p\n"
                    "         next_free_comp           =%d\n"
                    "         ctrcadm + next_free_comp =%p\n",
                    (void *)hdl, (void *)ctrcadm, next_free_comp, (void *)(ctrcadm + next_free_comp));
            fflush(err);
            // The outputs are cleared on failure too, so a caller that ignores the return value,
            // as CTrcFp does, gets a null stream.
            if (stream != nullptr)
                *stream = nullptr;
            if (letter != nullptr)
                *letter = 0;
            if (level != nullptr)
                *level = 0;
            return -1;
        }
        s = ctrc_fp != nullptr ? ctrc_fp : stderr;
        l = row->letter;
        lv = row->level;
    }
    if (stream != nullptr)
        *stream = s;
    if (letter != nullptr)
        *letter = l;
    if (level != nullptr)
        *level = lv;
    return 0;
}

FILE *CTrcFp(TRC_HDL hdl)
{
    FILE *s = nullptr;
    CTrcTransHdl(hdl, &s, nullptr, nullptr);
    return s;
}

int CTrcCompLev(TRC_HDL hdl)
{
    CTRC_ADM *row = comp_row(hdl);
    if (row != nullptr && row - ctrcadm >= 1 && row - ctrcadm < next_free_comp)
        return row->level;
    // A handle that is no registered component counts as level 3.
    return 3;
}

// ---- time stamp ----

static void time_stamp(FILE *s, char letter, int level)
{
    // A component that is switched off gets no stamp either.
    if (letter != 0 && level <= 0)
        return;
    // The clock and stdio calls may change errno, which callers may still want to report.
    int saved = errno;
    time_t now = dp_now();
    // One stamp covers all entries until the clock value changes. It need not be later, so a clock
    // set back also brings a new stamp.
    if (now != last_worldtime) {
        last_worldtime = now;
        // At global level 1 an empty line goes before the stamp.
        if (ct_level == 1) {
            if (letter != 0)
                fprintf(s, "%c  \n", letter);
            else
                fputs("\n", s);
        }
        struct tm tmv;
        char buf[64];
        localtime_r(&now, &tmv);
        // asctime_r ends its text with a newline, so none is added when it is printed.
        asctime_r(&tmv, buf);
        if (letter != 0)
            fprintf(s, "%c  %s", letter, buf);
        else
            fputs(buf, s);
        fflush(s);
    }
    errno = saved;
}

void DpTrcTime(TRC_HDL hdl)
{
    FILE *s;
    char letter;
    int level;
    if (CTrcTransHdl(hdl, &s, &letter, &level) != 0)
        return;
    time_stamp(s, letter, level);
}

// ---- plain entries ----

// Formats into buf; on a C-library failure writes the replacement line instead.
static int format_text(char *buf, size_t size, const char *fmt, va_list ap, int line)
{
    int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        n = snprintf(buf, size, "*** ERROR => vsprintf(, '%s') returned -1, errno=%d [%-8.8s %.4d]\n", fmt, errno,
                     DPTRC_MODULE, line);
        if (n < 0) {
            buf[0] = 0;
            n = 0;
        }
    }
    // vsnprintf returns the length the full text would have had. For a buffer of 101 and a text of
    // 250 the result is corrected to 100, the number of characters stored.
    if ((size_t)n >= size)
        n = (int)size - 1;
    return n;
}

static void write_entry(FILE *s, char letter, const char *text, int n)
{
    if (letter == 0) {
        fwrite(text, 1, (size_t)n, s);
    } else {
        // Another component left its line open, so that line is ended before this one starts.
        if (letter != (char)last_compid && !newline_written)
            fputc('\n', s);
        if (newline_written || letter != (char)last_compid)
            fprintf(s, "%c  ", letter);
        for (int i = 0; i < n; i++) {
            fputc(text[i], s);
            // A new line within the text gets the letter again, but the last newline does not,
            // since the next entry writes its own. For letter D the text "a\nb\n" becomes "D  a\nD
            // b\n". A carriage return behind the final newline is not treated as a further line.
            if (text[i] == '\n' && i + 1 < n && !(i + 2 == n && text[i + 1] == '\r'))
                fprintf(s, "%c  ", letter);
        }
        // Remembered for the next component entry, which continues the line if this one left it
        // open. Plain streams do not touch this state.
        newline_written = (n > 0 && text[n - 1] == '\n') || (n > 1 && text[n - 2] == '\n' && text[n - 1] == '\r');
        last_compid = (unsigned char)letter;
    }
    fflush(s);
}

static void plain_entry(TRC_HDL hdl, int stamp, int a7, const char *fmt, va_list ap)
{
    FILE *s;
    char letter;
    int level;
    if (CTrcTransHdl(hdl, &s, &letter, &level) != 0)
        return;
    // With EntLev at 2 a component at level 1 writes no plain entries, while error_line still lets
    // it through.
    if (letter != 0 && level < EntLev)
        return;
    if (stamp)
        time_stamp(s, letter, level);
    int n;
    if (a7) {
        // Formatted in its own buffer first, then converted into scratch. The length is measured
        // again on the converted text.
        format_text(scratch_A7, sizeof scratch_A7, fmt, ap, __LINE__);
        A7sToUcs(scratch, scratch_A7);
        n = (int)strlen(scratch);
    } else {
        n = format_text(scratch, sizeof scratch, fmt, ap, __LINE__);
    }
    write_entry(s, letter, scratch, n);
}

// For callers that already hold a va_list; ending it remains their task.
void DpTrcV(TRC_HDL hdl, int stamp, const char *fmt, va_list ap) { plain_entry(hdl, stamp, 0, fmt, ap); }

// Generates the variadic entry points around plain_entry. The first flag asks for a time stamp,
// the second for the path through A7sToUcs.
#define PLAIN(name, stamp, a7)                        \
    void name(TRC_HDL hdl, const char *fmt, ...)      \
    {                                                 \
        va_list ap;                                   \
        va_start(ap, fmt);                            \
        plain_entry(hdl, stamp, a7, fmt, ap);         \
        va_end(ap);                                   \
    }
PLAIN(DpTrc, 1, 0)
PLAIN(DpTrcA7, 1, 1)
PLAIN(DpTrcNoTi, 0, 0)
PLAIN(DpTrcNoTiA7, 0, 1)

// ---- error lines ----

// Cuts a format to at most DPTRC_FMT_MAX characters without leaving half a
// conversion at its end: an unfinished conversion is dropped whole.
static size_t safe_format_cut(const char *fmt, char *out, size_t outSize)
{
    // strnlen looks at no more than the permitted length, however long the format is.
    size_t len = strnlen(fmt, DPTRC_FMT_MAX);
    if (len >= outSize)
        len = outSize - 1;
    memcpy(out, fmt, len);
    out[len] = 0;
    size_t i = 0, convBegin = 0;
    bool inConv = false;
    for (; i < len; i++) {
        if (!inConv) {
            if (out[i] == '%') {
                inConv = true;
                convBegin = i;
            }
        } else if (i == convBegin + 1 && out[i] == '%') {
            inConv = false;  // "%%"
        } else if (strchr("diouxXeEfFgGaAcspnm", out[i]) != nullptr) {
            inConv = false;
        }
    }
    if (inConv)
        out[convBegin] = 0;
    return strlen(out);
}

static void savloc_parts(char *module, char *line)
{
    size_t n = strnlen(savloc, sizeof savloc - 1);
    size_t m = n < 8 ? n : 8;
    // The first 8 characters are the module and the rest is the line number, so "dptrace 0042"
    // gives "dptrace " and "0042". The caller provides 9 bytes for module and at least 24 for
    // line.
    memcpy(module, savloc, m);
    module[m] = 0;
    size_t l = n > 8 ? n - 8 : 0;
    memcpy(line, savloc + m, l);
    line[l] = 0;
}

#define ERR_SUFFIX_ROOM 160

static void error_line(TRC_HDL hdl, int sys, int a7, const char *fmt, va_list ap)
{
    // Taken before any other call can change it; the system variant prints this value.
    int savedErrno = errno;
    FILE *s;
    char letter;
    int level;
    if (CTrcTransHdl(hdl, &s, &letter, &level) != 0)
        return;
    // EntLev plays no part for errors: a component is silent at level 0 or below and nowhere else.
    if (letter != 0 && level <= 0)
        return;
    time_stamp(s, letter, level);

    char cut[DPTRC_FMT_MAX + 1];
    bool longer = strnlen(fmt, DPTRC_FMT_MAX + 1) > DPTRC_FMT_MAX;
    size_t flen = safe_format_cut(fmt, cut, sizeof cut);
    // A newline at the end of the format is removed so that the location follows on the same line.
    // The suffix brings its own.
    if (flen > 0 && cut[flen - 1] == '\n')
        cut[--flen] = 0;
    // The notice goes out as a line of its own before the error. The system variant cuts without
    // it.
    if (longer && !sys) {
        fprintf(s, "%sDptrc fmt string truncated\n", dptrc_error_tag);
    }

    size_t pos = 0;
    if (letter != 0)
        pos += (size_t)snprintf(scratch, sizeof scratch, "%c  ", letter);
    pos += (size_t)snprintf(scratch + pos, sizeof scratch - pos, "%s", dptrc_error_tag);
    // Holds back 160 bytes for the location and the system error text, so a long message cannot
    // push them out.
    size_t room = sizeof scratch - pos - ERR_SUFFIX_ROOM;
    if (a7) {
        int n = format_text(scratch_A7, room, cut, ap, __LINE__);
        scratch_A7[n] = 0;
        A7sToUcs(scratch + pos, scratch_A7);
        pos += (size_t)n;
    } else {
        pos += (size_t)format_text(scratch + pos, room, cut, ap, __LINE__);
    }
    char module[9], line[32];
    savloc_parts(module, line);
    int n;
    if (sys)
        n = snprintf(scratch + pos, sizeof scratch - pos, " (%d: %s) [%-8.8s %4.4s]\n", savedErrno,
                     strerror(savedErrno), module, line);
    else
        n = snprintf(scratch + pos, sizeof scratch - pos, " [%-8.8s %4.5s]\n", module, line);
    if (n > 0)
        pos += (size_t)n;
    // snprintf reports the untruncated length, so pos may lie past the buffer and is brought back
    // before the write.
    if (pos >= sizeof scratch)
        pos = sizeof scratch - 1;
    fwrite(scratch, 1, pos, s);
    fflush(s);
    // A caller can go on to test errno or report it again after tracing.
    errno = savedErrno;
}

// Generates the error entry points around error_line. The first flag adds errno and its text, the
// second selects the path through A7sToUcs.
#define ERRLINE(name, sys, a7)                        \
    void name(TRC_HDL hdl, const char *fmt, ...)      \
    {                                                 \
        va_list ap;                                   \
        va_start(ap, fmt);                            \
        error_line(hdl, sys, a7, fmt, ap);            \
        va_end(ap);                                   \
    }
ERRLINE(DpTrcErr, 0, 0)
ERRLINE(DpTrcErrA7, 0, 1)
ERRLINE(DpSysErr, 1, 0)
ERRLINE(DpSysErrA7, 1, 1)

// ---- system-log style lines ----

void DpCompSpace(char *buffer, int length)
{
    if (buffer == nullptr || length < 1)
        return;
    int w = 0;
    // Works in place, as the write index cannot overtake the read index. It covers exactly length
    // bytes and does not stop at a zero. "a  b" with length 4 becomes "a b" and one zero byte;
    // without a double blank nothing is filled, so the terminator must lie behind the range.
    for (int r = 0; r < length; r++) {
        if (buffer[r] == ' ' && w > 0 && buffer[w - 1] == ' ')
            continue;
        buffer[w++] = buffer[r];
    }
    for (; w < length; w++)
        buffer[w] = 0;
}

#define ELOG_FIELD 100

static bool elog_start(TRC_HDL hdl, FILE **s, char *letter)
{
    int level;
    if (CTrcTransHdl(hdl, s, letter, &level) != 0)
        return false;
    // Log lines follow the rule for errors: level 1 is enough, whatever EntLev is.
    if (*letter != 0 && level < 1)
        return false;
    time_stamp(*s, *letter, level);
    if (*letter != 0)
        fprintf(*s, "%c  ", *letter);
    return true;
}

// Formats one event-log text into its field, squeezes its blanks and splits
// the saved location; the two writers differ only in the line they print.
static void elog_text(char (&text)[ELOG_FIELD + 1], char (&module)[9], char (&line)[32], const char *fmt,
                      va_list ap)
{
    memset(text, 0, sizeof text);  // the whole field is compressed, also behind the text
    // The references to arrays carry their sizes, so sizeof gives 101 here and not the size of a
    // pointer. Longer texts are cut to 100 characters.
    format_text(text, sizeof text, fmt, ap, __LINE__);
    DpCompSpace(text, ELOG_FIELD);
    savloc_parts(module, line);
}

void DpELog(const char *id, const char *fmt, ...)
{
    DpSLogFilter(id, 0);
    FILE *s;
    char letter;
    // Takes no handle and writes to tf. While tf is null, CTrcTransHdl turns it into stderr.
    if (!elog_start(tf, &s, &letter))
        return;
    char text[ELOG_FIELD + 1], module[9], line[32];
    va_list ap;
    va_start(ap, fmt);
    elog_text(text, module, line, fmt, ap);
    va_end(ap);
    // The id is printed with exactly three characters, padded on the left or cut.
    fprintf(s, "***LOG %3.3s=> %s [%-.8s %4.4s]\n", id, text, module, line);
    fflush(s);
}

void DpELogFun(const char *id, const char *text1, const char *text2, const char *fmt, ...)
{
    DpSLogFilter(id, 0);
    FILE *s;
    char letter;
    if (!elog_start(tf, &s, &letter))
        return;
    char text[ELOG_FIELD + 1], module[9], line[32];
    va_list ap;
    va_start(ap, fmt);
    elog_text(text, module, line, fmt, ap);
    va_end(ap);
    fprintf(s, "***LOG %3.3s=> %s, %s (%s) [%-.8s %4.4s]\n", id, text1 != nullptr ? text1 : "",
            text2 != nullptr ? text2 : "", text, module, line);
    fflush(s);
}

void DpELogErr(TRC_HDL hdl, const char *id, const char *fmt, ...)
{
    DpSLogFilter(id, 0);
    FILE *s;
    char letter;
    if (!elog_start(hdl, &s, &letter))
        return;
    va_list ap;
    va_start(ap, fmt);
    // Uses the large scratch buffer and leaves blanks as they are, unlike the two writers above
    // with their field of 100 characters.
    int n = format_text(scratch, sizeof scratch, fmt, ap, __LINE__);
    va_end(ap);
    char module[9], line[32];
    savloc_parts(module, line);
    fprintf(s, "***LOG %3.3s=> ", id);
    fwrite(scratch, 1, (size_t)n, s);
    fprintf(s, " [%-8.8s %4.4s]\n", module, line);
    fflush(s);
}

// ---- system-log hooks (dormant unless installed) ----

int DpSLogFilter(const char *, int) { return 0; }

void CTrcRslgw1param(int a, int b)
{
    if (ct_rslgw1param != nullptr)
        ct_rslgw1param(a, b);
}

// Replaces all three hooks at once, and null removes one. DpSLog and DpSLogFun need both write and
// copy, DpSLogErr needs write alone.
void CTrcHookRslg(CTRC_RSLG_PARAM hook1, CTRC_RSLG_WRITE write, CTRC_STRFCPY copy)
{
    ct_rslgw1param = hook1;
    ct_rslgwri2 = write;
    ct_strfcpy = copy;
}

// Builds a record of 64 bytes. Up to 52 characters leave room for the 12 bytes of location, 8 of
// module and 4 of line number; a longer text takes all 64 and the location is dropped. The callers
// have filled text with blanks to 100 characters, so a copy of 64 stays within filled data.
static void slog_text(const char *text, size_t len)
{
    char rec[128];
    if (len < 53) {
        ct_strfcpy(rec, text, 52);
        memcpy(rec + 52, savloc, 12);
        ct_rslgwri2('l', rec, 64);
    } else {
        ct_strfcpy(rec, text, 64);
        ct_rslgwri2(32, rec, 64);
    }
}

void DpSLog(const char *, const char *fmt, ...)
{
    if (ct_rslgwri2 == nullptr || ct_strfcpy == nullptr)
        return;
    char text[ELOG_FIELD + 1];
    va_list ap;
    va_start(ap, fmt);
    format_text(text, sizeof text, fmt, ap, __LINE__);
    va_end(ap);
    size_t len = strlen(text);
    // Overwrites the terminator with blanks, so the length had to be taken before and a new
    // terminator is set behind the field.
    memset(text + len, ' ', ELOG_FIELD - len);
    text[ELOG_FIELD] = 0;
    slog_text(text, len);
}

void DpSLogFun(const char *, const char *text1, const char *text2, const char *fmt, ...)
{
    if (ct_rslgwri2 == nullptr || ct_strfcpy == nullptr)
        return;
    char text[ELOG_FIELD + 1];
    va_list ap;
    va_start(ap, fmt);
    format_text(text, sizeof text, fmt, ap, __LINE__);
    va_end(ap);
    size_t len = strlen(text);
    // Text, the two names and the location fill the record exactly: 38 + 7 + 7 + 12 = 64. From 39
    // characters on the names are left out and slog_text decides the layout.
    if (len < 39) {
        char rec[128];
        ct_strfcpy(rec, text, 38);
        ct_strfcpy(rec + 38, text1 != nullptr ? text1 : "", 7);
        ct_strfcpy(rec + 45, text2 != nullptr ? text2 : "", 7);
        memcpy(rec + 52, savloc, 12);
        ct_rslgwri2('m', rec, 64);
        return;
    }
    memset(text + len, ' ', ELOG_FIELD - len);
    text[ELOG_FIELD] = 0;
    slog_text(text, len);
}

void DpSLogErr(TRC_HDL, const char *, const char *fmt, ...)
{
    if (ct_rslgwri2 == nullptr)
        return;
    char text[SCRATCH_SIZE];
    va_list ap;
    va_start(ap, fmt);
    // The limit is reduced by the size of savloc, because the whole of savloc is copied behind the
    // text afterwards.
    int n = format_text(text, sizeof text - sizeof savloc, fmt, ap, __LINE__);
    va_end(ap);
    memcpy(text + n, savloc, sizeof savloc);
    // This record has no fixed length: it is the text plus the used part of savloc.
    ct_rslgwri2(32, text, n + (int)strnlen(savloc, sizeof savloc));
}

int RstrTrc(TRC_HDL, const char *, ...) { return 0; }
int RstrTrcA7(TRC_HDL, const char *, ...) { return 0; }

void perrno(TRC_HDL hdl)
{
    int saved = errno;
    FILE *s;
    char letter;
    int level;
    if (CTrcTransHdl(hdl, &s, &letter, &level) != 0)
        return;
    if (letter != 0 && level < 1)
        return;
    // Written without a newline or a component letter, so it can follow text already on the line.
    fprintf(s, " (%d: %s)", saved, strerror(saved));
    errno = saved;
}

// ---- component facility ----

FILE *CTrcOpen(const char *path, int mode)
{
    // Forces a stamp with the next entry, even within the same second.
    last_worldtime = 0;
    if (path == nullptr)
        return stderr;
    FILE *f = DpOpenTrcFile(path, mode == 1 ? "w" : "a");
    if (f == nullptr) {
        fprintf(stderr, "*** ERROR => CTrcOpen: fopen %s\n", path);
        // The caller gets stderr and not null when the file cannot be opened, so the result can be
        // written to without a test.
        return stderr;
    }
    fputs("\n---------------------------------------------------\n", f);
    fprintf(f, "trc file: \"%s\", trc level: %d, release: \"%s\"\n", path, ct_level, "46D");
    fputs("---------------------------------------------------\n", f);
    fflush(f);
    return f;
}

FILE *CTrcInit(const char *path, int mode, int level)
{
    CTrcInitMutex();
    // After the first call this just opens a further stream for the caller. The component stream
    // and the level stay as they are.
    if (ctrc_fp != nullptr)
        return CTrcOpen(path, mode);
    // Set before the open, since CTrcOpen prints the level in the file's heading.
    ct_level = level;
    ctrc_fp = CTrcOpen(path, mode);
    return ctrc_fp;
}

void CTrcCallHook(CTRC_ADM *row)
{
    for (int i = 1; i < next_free_comp; i++) {
        CTRC_ADM *r = &ctrcadm[i];
        // A null row means all registered components. Rows without a hook are passed over.
        if ((row != nullptr && r != row) || r->hook == nullptr)
            continue;
        if (ct_level > 1)
            DpTrc(tf, "Calling hook function for component '%c'\n", r->letter);
        // The hook learns the effective level, the lower of the two: global 1 and component 3 give
        // 1.
        r->hook(ct_level < r->level ? ct_level : r->level);
    }
}

static void ctrc_error(int line, const char *text)
{
    if (ct_level == 0)
        return;
    // Replaces the location the caller had set, so that the error line names the place in this
    // module.
    DpSetLoc(DPTRC_MODULE, line);
    DpTrcErr(tf, "%s", text);
}

int CTrcNewComp(char letter, TRC_HDL *handle, CTRC_HOOK hook)
{
    // After CTrcLastComp the handle is set to null, which later trace calls resolve to stderr.
    if (ct_no_new_comps) {
        ctrc_error(__LINE__, "CTrcNewComp called after CTrcLastComp");
        if (handle != nullptr)
            *handle = nullptr;
        return -1;
    }
    if (ctrc_fp == nullptr || next_free_comp >= CTRC_MAX_COMPS) {
        fputs(ctrc_fp == nullptr ? "*** ERROR => CTrcNewComp: not initialized\n"
                                 : "*** ERROR => CTrcNewComp: too many comps\n",
              stderr);
        // The caller can still trace with this handle; its entries go to stderr without a letter
        // or level check.
        if (handle != nullptr)
            *handle = stderr;
        return -1;
    }
    CTRC_ADM *row = &ctrcadm[next_free_comp++];
    row->letter = (char)toupper((unsigned char)letter);
    // Letters are stored in upper case, because CTrcSwitch uses the case of a letter to express a
    // level. Component M starts at 3, the others at 1.
    row->level = row->letter == 'M' ? 3 : 1;
    row->hook = hook;
    // The hook runs before the handle is stored, so it cannot yet rely on the caller's handle
    // variable.
    CTrcCallHook(row);
    if (handle != nullptr)
        *handle = (TRC_HDL)(void *)row;
    return 0;
}

int CTrcLastComp(char letter, TRC_HDL *handle, CTRC_HOOK hook)
{
    int rc = CTrcNewComp(letter, handle, hook);
    // Closes registration even if this last one failed. CTrcFileClose opens it again.
    ct_no_new_comps = 1;
    return rc;
}

int CTrcGetParam(TRC_HDL hdl, int parameter, void *value)
{
    CTRC_ADM *row = comp_row(hdl);
    switch (parameter) {
    case CTP_LEVEL: {
        if (ctrc_fp == nullptr)
            return -1;
        int lv = ct_level;
        // Reports the level in effect, so a component at 3 under a global level of 1 yields 1.
        // Other handles get the global level.
        if (row != nullptr && row->level < lv)
            lv = row->level;
        if (value != nullptr)
            *(int *)value = lv;
        return 0;
    }
    case CTP_FILEPTR:
        if (ctrc_fp == nullptr)
            return -1;
        if (value != nullptr)
            *(FILE **)value = ctrc_fp;
        return 0;
    case CTP_HOOKFUNC:
        if (row == nullptr || row - ctrcadm < 1 || row - ctrcadm >= next_free_comp) {
            ctrc_error(__LINE__, "CTrcGetParam: Wrong handle for CTP_HOOKFUNC\n");
            return -1;
        }
        if (value != nullptr)
            *(CTRC_HOOK *)value = row->hook;
        return 0;
    default:
        return -1;
    }
}

int CTrcSetParam(TRC_HDL hdl, int parameter, void *value)
{
    CTRC_ADM *row = comp_row(hdl);
    bool isComp = row != nullptr && row - ctrcadm >= 1 && row - ctrcadm < next_free_comp;
    // The component stream itself serves as the handle for the global settings. Other streams and
    // null are refused.
    bool isFile = !isComp && ctrc_fp != nullptr && hdl == ctrc_fp;
    if (!isComp && !isFile)
        return -1;
    switch (parameter) {
    case CTP_LEVEL: {
        // The number is passed in the pointer itself and not behind it, whereas CTrcGetParam
        // writes through its pointer.
        int lv = (int)(intptr_t)value;
        // Tests the global level before the change, so switching on from 0 leaves no notice in the
        // file.
        if (ct_level != 0) {
            FILE *s = ctrc_fp != nullptr ? ctrc_fp : stderr;
            fprintf(s, "*\n* SWITCH TRC-LEVEL to %d\n*\n", lv);
            fflush(s);
        }
        if (isComp) {
            row->level = lv;
            // A component's level concerns its own hook; a change of the global level below is
            // reported to all hooks.
            CTrcCallHook(row);
        } else {
            ct_level = lv;
            CTrcCallHook(nullptr);
        }
        return 0;
    }
    case CTP_FILEPTR:
        fputs("CTrcSetParam: cannot set the filepointer.\n", ctrc_fp != nullptr ? ctrc_fp : stderr);
        return -1;
    case CTP_HOOKFUNC:
        if (!isComp) {
            ctrc_error(__LINE__, "CTrcSetParam: Wrong handle\n");
            return -1;
        }
        row->hook = (CTRC_HOOK)value;
        // A new hook is called at once and so learns the current level without waiting for a
        // change.
        CTrcCallHook(row);
        return 0;
    default:
        return -1;
    }
}

const char *CTrcActComps(void)
{
    // The result points here and is overwritten by the next call. It holds at most 29 characters;
    // anything beyond is dropped.
    static char buf[30];
    int ones = 0, highs = 0, offs = 0;
    for (int i = 1; i < next_free_comp; i++) {
        if (ctrcadm[i].level <= 0)
            offs++;
        else if (ctrcadm[i].level == 1)
            ones++;
        else
            highs++;
    }
    size_t pos = 0;
    auto add = [&](char c) {
        if (pos < sizeof buf - 1)
            buf[pos++] = c;
    };
    auto addText = [&](const char *t) {
        while (*t)
            add(*t++);
    };
    // Lower case stands for level 1 and upper case for higher levels. With no components
    // registered the counts are 0 and the answer is "all".
    if (highs == 0 && offs == 0) {
        addText("all");
    } else if (ones == 0 && offs == 0) {
        addText("All");
    } else if (offs == 0) {
        // Names the smaller group as the exception. A and B at 1 with M at 3 give "all, M"; A at 1
        // with B and M at 3 give "All, a".
        bool lowerList = ones <= highs;
        addText(lowerList ? "All, " : "all, ");
        for (int i = 1; i < next_free_comp; i++) {
            if (lowerList && ctrcadm[i].level == 1)
                add((char)tolower((unsigned char)ctrcadm[i].letter));
            if (!lowerList && ctrcadm[i].level > 1)
                add(ctrcadm[i].letter);
        }
    } else {
        // Once a component is off there is no common word, so the active ones are listed and the
        // others are missing: A off, B at 1 and C at 3 give "bC".
        for (int i = 1; i < next_free_comp; i++) {
            if (ctrcadm[i].level == 1)
                add((char)tolower((unsigned char)ctrcadm[i].letter));
            else if (ctrcadm[i].level > 1)
                add(ctrcadm[i].letter);
        }
    }
    buf[pos] = 0;
    return buf;
}

int CTrcPrintAct(void)
{
    if (ctrc_fp == nullptr)
        return -1;
    fprintf(ctrc_fp, "*\n*  ACTIVE TRACE LEVEL           %d\n", ct_level);
    fprintf(ctrc_fp, "*  ACTIVE TRACE COMPONENTS      %s\n*\n", CTrcActComps());
    fflush(ctrc_fp);
    return 0;
}

int CTrcSwitch(const char *letters, int mode, int level, const char **activeComps, int *activeLevel)
{
    if (ctrc_fp == nullptr)
        return -1;
    const char *rest = letters;
    // Accepts the form that CTrcActComps produces. It is valid in mode 3 alone, and a refusal
    // comes before anything is changed.
    if (rest != nullptr && (strncmp(rest, "All", 3) == 0 || strncmp(rest, "all", 3) == 0)) {
        if (mode != 3)
            return -1;
        int all = rest[0] == 'A' ? 3 : 1;
        for (int i = 1; i < next_free_comp; i++)
            ctrcadm[i].level = all;
        rest += 3;
        // The letters that follow are exceptions to the level just set. Staying in mode 3 would
        // switch off every component they do not name. "All, m" thus gives 3 for all and then 1
        // for M.
        mode = 1;
    }
    if (rest != nullptr) {
        for (int i = 1; i < next_free_comp; i++) {
            char up = ctrcadm[i].letter;
            char low = (char)tolower((unsigned char)up);
            // The lower-case letter is tested first and wins if both are given. Mode 2 takes
            // levels away: lower case leads to 0, upper case to 1. Otherwise lower case sets 1 and
            // upper case 3.
            if (strchr(rest, low) != nullptr)
                ctrcadm[i].level = mode == 2 ? 0 : 1;
            else if (strchr(rest, up) != nullptr)
                ctrcadm[i].level = mode == 2 ? 1 : 3;
            else if (mode == 3)
                ctrcadm[i].level = 0;
        }
    }
    // A negative level leaves the global one alone. With null letters as well, the call is a query
    // that prints nothing but still runs the hooks.
    if (level >= 0)
        ct_level = level;
    if (letters != nullptr || level >= 0)
        CTrcPrintAct();
    CTrcCallHook(nullptr);
    // Points to the static buffer of CTrcActComps, so the caller must copy the text to keep it
    // past the next call.
    if (activeComps != nullptr)
        *activeComps = CTrcActComps();
    if (activeLevel != nullptr)
        *activeLevel = ct_level;
    return 0;
}

int CTrcFileClose(TRC_HDL hdl)
{
    FILE *s = nullptr;
    // A handle that cannot be resolved is ignored, and the result is 0 all the same.
    if (CTrcTransHdl(hdl, &s, nullptr, nullptr) != 0 || s == nullptr)
        return 0;
    if (ctrc_fp != nullptr && s == ctrc_fp) {
        // Closing the component stream also ends all registrations. Old handles are refused from
        // then on, until new components take the rows again.
        ctrc_fp = nullptr;
        next_free_comp = 1;
        ct_no_new_comps = 0;
    }
    // The fallback stream belongs to the process and stays open.
    if (s != stderr)
        fclose(s);
    return 0;
}

int CTrcInitMutex(void)
{
    // Sets a flag and creates no mutex; the result is 1 on every call.
    init_done = 1;
    return 1;
}

int CTrcSignal(void) { return 0; }
