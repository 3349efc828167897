// Error-information record: setting, reading, trace and print forms, message
// texts and the network form.
#include "errinfo.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dpdump.h"
#include "nlsui3.h"
#include "nlsui4.h"
#include "sapthr.h"

// Passed to DpSetLoc by err_line, so error lines written from here end with this module name and
// the source line.
#define ERR_MODULE "err_r.c"
// First and last field of every record ErrISetSys builds; eyes_ok looks for it at both ends before
// a record is believed.
#define ERR_EYE "*ERR*"
#define ERR_EYE_LEN 6  // with its NUL
// ErrFmtFilter writes this between arguments and nth_arg splits on it. Both also use the literal
// length 4, so a separator of another length means changing them too.
#define ERR_ARG_SEP ";;;;"
// Joins error text and detail for one formatting pass in format_pair, which also relies on the
// length 4.
#define ERR_FMT_SEP "::::"
// Bounds a message text looked up for merging to 255 characters; ErrGetTxt sizes its line buffer
// from it as well.
#define ERR_TXT_AREA 256

// Shared empty string handed out wherever a value is missing, so callers can print or measure a
// result without testing for null. It is static and must not be freed.
static const char dummy_err_info[] = "";
// Key of the per-thread state: each thread has its own last error, counter, location and message
// file.
static ThrKey sap_err_glob_key = THR_INVALID_KEY;

// State of one thread. err_state creates it zeroed, err_buffers adds the two fixed buffers on
// demand, and ErrFree releases everything it points to.
struct ErrThrGlob {
    char *record;     // ERR_INFO_MAX bytes
    char *prbuf;      // ERR_PRINT_MAX bytes
    // Goes up with each ErrISetSys attempt, even one refused as too large, and with each record
    // taken over by ErrCpTo. ErrClear leaves it alone.
    int counter;
    // Owned copy of the text set by ErrSetMyLocation; ErrISetSys puts it into each new record.
    char *location;
    char *msgFile;
    int msgKeyLen;
    int length;       // 0: no error recorded
    // Opened by the first ErrGetTxt that needs it, then kept open and rewound for each further
    // search until ErrFree.
    FILE *msgFp;
    char *errMerged;  // error text and detail merged with their message texts
    size_t errMergedSize;
    char *detMerged;
    size_t detMergedSize;
};

// Process-wide, unlike the rest of the state: a function set by ErrSetGetTxt serves all threads.
static ERR_GETTXT_FN err_gettxt = ErrGetTxt;

// Indexed by field number, so the order must match the record layout. The eye catchers and field 1
// have no label because they are not printed.
static const char *const labels[ERR_FIELDS] = {
    "", "", "ERROR", "RC", "COMPONENT", "RELEASE", "VERSION", "MODULE", "LINE", "DETAIL", "TIME",
    "SYSTEM CALL", "ERRNO", "ERRNO TEXT", "COUNTER", "LOCATION", "DESCR MSG NO", "DESCR VARGS",
    "DETAIL MSG NO", "DETAIL VARGS", ""};

// Gives the calling thread's state, creating it on first use. Null means no memory or a failed key
// store, and the callers turn that into ERR_NO_MEMORY or an empty result.
static ErrThrGlob *err_state(void)
{
    ErrThrGlob *g = (ErrThrGlob *)ThrKeyVarGet(&sap_err_glob_key);
    if (g != nullptr)
        return g;
    g = (ErrThrGlob *)calloc(1, sizeof(ErrThrGlob));
    if (g == nullptr)
        return nullptr;
    g->msgKeyLen = ERR_MSGNO_DEFAULT;
    // Without a stored pointer the next call could not find this block again, so it is given back
    // at once.
    if (ThrKeyVarSet(&sap_err_glob_key, g) != 0) {
        free(g);
        return nullptr;
    }
    return g;
}

// Allocates whichever buffer is still absent. If one allocation fails the other is kept, and a
// later call tries again for the missing one.
static bool err_buffers(ErrThrGlob *g)
{
    if (g->record == nullptr)
        g->record = (char *)calloc(1, ERR_INFO_MAX);
    if (g->prbuf == nullptr)
        g->prbuf = (char *)calloc(1, ERR_PRINT_MAX);
    return g->record != nullptr && g->prbuf != nullptr;
}

static void err_line(int line, const char *fmt, ...) DP_PRINTF(2, 3);
// Formats into a local buffer before taking the lock, then sets savloc and writes inside one lock,
// so that another thread using the same lock cannot change the location in between. Text beyond
// 4095 characters is cut.
static void err_line(int line, const char *fmt, ...)
{
    if (ct_level == 0)
        return;
    char text[SCRATCH_SIZE / 2];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    DpLock();
    DpSetLoc(ERR_MODULE, line);
    // The text is already formatted and may contain percent signs, so it goes through "%s" and not
    // as a format.
    DpTrcErr(tf, "%s", text);
    DpUnlock();
}

static void err_trc2(const char *fmt, ...) DP_PRINTF(1, 2);
// Writes notes that matter only at level 2 or higher, such as "no info available", which are
// normal outcomes and not errors.
static void err_trc2(const char *fmt, ...)
{
    if (ct_level < 2)
        return;
    va_list ap;
    va_start(ap, fmt);
    DpLock();
    EntLev = 1;
    DpTrcV(tf, 1, fmt, ap);
    EntLev = 2;
    DpUnlock();
    va_end(ap);
}

// Zero and numbers above 9999 give an empty text, which the print forms then leave out. The result
// of strerror may be overwritten by a later call, so it is copied into a record and not kept.
const char *ErrPrErrno(int err)
{
    if (err == 0 || err > 9999)
        return dummy_err_info;
    return strerror(err);
}

// ---- record layout ----

// Splits a record into its fields, never reading past `length`; returns the
// number of complete fields found (at most ERR_FIELDS).
static int split_fields(const char *rec, int length, const char *fields[ERR_FIELDS])
{
    int n = 0;
    int start = 0;
    // A field counts only once its NUL is seen. For the five bytes "a", NUL, "b", NUL, "c" the
    // result is 2 and the unfinished "c" is ignored.
    for (int i = 0; i < length && n < ERR_FIELDS; i++) {
        if (rec[i] == 0) {
            fields[n++] = rec + start;
            start = i + 1;
        }
    }
    // Fields that were not found read as empty, so callers may index the whole array without
    // looking at the count.
    for (int k = n; k < ERR_FIELDS; k++)
        fields[k] = dummy_err_info;
    return n;
}

// Not capped at ERR_FIELDS as split_fields is; a result below ERR_FIELDS tells that a record is
// incomplete.
static int count_nuls(const char *rec, int length)
{
    int n = 0;
    for (int i = 0; i < length; i++)
        if (rec[i] == 0)
            n++;
    return n;
}

// Writes the fields into out when they fit in outSize; returns the length needed.
static int join_fields(const char *const fields[ERR_FIELDS], char *out, int outSize)
{
    // The length is measured first and returned even when nothing is written. Callers pass a null
    // buffer to learn the size, and a record that does not fit is never written in part.
    int len = 0;
    for (int i = 0; i < ERR_FIELDS; i++)
        len += (int)strlen(fields[i]) + 1;
    if (out != nullptr && len <= outSize) {
        int pos = 0;
        for (int i = 0; i < ERR_FIELDS; i++) {
            size_t n = strlen(fields[i]) + 1;
            memmove(out + pos, fields[i], n);
            pos += (int)n;
        }
    }
    return len;
}

// Needs at least 12 bytes so that the two eye catchers cannot overlap. The comparison includes the
// NUL, so the last one must also be terminated. The fields in between are not looked at.
static bool eyes_ok(const char *rec, int length)
{
    if (rec == nullptr || length < 2 * ERR_EYE_LEN)
        return false;
    return memcmp(rec, ERR_EYE, ERR_EYE_LEN) == 0 && memcmp(rec + length - ERR_EYE_LEN, ERR_EYE, ERR_EYE_LEN) == 0;
}

// ---- message numbers and argument texts ----

// A format "(NNNNN)rest" carries the message number NNNNN (key length digits).
static const char *msg_number(const char *fmt, int keyLen, char *msgNo)
{
    // With key length 5, "(12345)disk full" stores "12345" and returns the address of "disk full".
    // A format without this shape comes back unchanged with an empty number. msgNo must hold
    // keyLen + 1 bytes, which the limit in ErrSetMsgKey ensures for ErrTexts.
    msgNo[0] = 0;
    if (fmt == nullptr)
        return "";
    // strnlen proves that the closing bracket's position lies inside the string before it is read.
    // A key length of 0 turns the recognition off.
    if (fmt[0] == '(' && keyLen > 0 && strnlen(fmt, (size_t)keyLen + 2) >= (size_t)keyLen + 2 &&
        fmt[keyLen + 1] == ')') {
        memcpy(msgNo, fmt + 1, (size_t)keyLen);
        msgNo[keyLen] = 0;
        return fmt + keyLen + 2;
    }
    return fmt;
}

// Reduces a format to its conversions: "open %s failed (%d)" becomes "%s;;;;%d". Formatting this
// with the same arguments then gives the argument list that ErrMergeTxt reads.
void ErrFmtFilter(const char *fmt, char *out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return;
    size_t pos = 0;
    out[0] = 0;
    if (fmt == nullptr)
        return;
    bool first = true;
    for (const char *p = fmt; *p != 0; p++) {
        if (*p != '%')
            continue;
        // "%%" takes no argument, so keeping it would add an entry to the list and shift the
        // numbering of those after it.
        if (p[1] == '%') {
            p++;
            continue;
        }
        const char *q = p + 1;
        while (*q != 0 && strchr("diouxXeEfgns", *q) == nullptr)
            q++;
        if (*q == 0)
            break;  // an unfinished conversion is not kept
        // Covers the percent sign through the conversion letter, so "%5d" gives 3.
        size_t n = (size_t)(q - p) + 1;
        size_t need = n + (first ? 0 : 4);
        // When the next conversion does not fit, the output ends after the last whole one; half a
        // conversion would be unusable as a format.
        if (pos + need >= outSize)
            break;
        if (!first) {
            memcpy(out + pos, ERR_ARG_SEP, 4);
            pos += 4;
        }
        memcpy(out + pos, p, n);
        pos += n;
        out[pos] = 0;
        first = false;
        // Continues after the conversion letter, since the loop itself adds one.
        p = q;
    }
}

// Formats "a::::b" with one argument list and splits it at the first "::::".
static void format_pair(const char *fa, const char *fb, va_list ap, char *a, char *b, size_t size)
{
    // Both formats must go through a single vsnprintf, because the arguments for b follow those
    // for a in one list and the number a consumes is not known here. The 5 extra bytes hold the
    // separator and the NUL.
    size_t la = strlen(fa), lb = strlen(fb);
    char *fmt = (char *)malloc(la + lb + 5);
    // Set before any allocation, so a failure leaves two empty strings and not undefined buffers.
    a[0] = b[0] = 0;
    if (fmt == nullptr)
        return;
    memcpy(fmt, fa, la);
    memcpy(fmt + la, ERR_FMT_SEP, 4);
    memcpy(fmt + la + 4, fb, lb + 1);
    char *both = (char *)malloc(2 * size + 8);
    if (both != nullptr) {
        vsnprintf(both, 2 * size + 8, fmt, ap);
        char *sep = strstr(both, ERR_FMT_SEP);
        // If the output was cut before the separator, b stays empty and a receives the beginning
        // of the text.
        if (sep != nullptr) {
            *sep = 0;
            snprintf(b, size, "%s", sep + 4);
        }
        snprintf(a, size, "%s", both);
        free(both);
    }
    free(fmt);
}

// The texts and argument texts of an error-text and a detail format.
struct ErrTexts {
    // One byte more than a whole record may have. A text that fills it can no longer fit a record,
    // so ErrISetSys reports it as too large and does not store a shortened text.
    char text[ERR_INFO_MAX + 1];
    char detail[ERR_INFO_MAX + 1];
    char textNo[ERR_MSGNO_MAX + 1];
    char detailNo[ERR_MSGNO_MAX + 1];
    char textArgs[ERR_INFO_MAX + 1];
    char detailArgs[ERR_INFO_MAX + 1];
};

// Formats the arguments twice: once with the full formats for the readable texts, once with the
// filtered formats for the argument lists. For "(12345)open %s" and "x", with key length 5, this
// gives text "open x", number "12345" and arguments "x".
static void build_texts(const char *errFmt, const char *detailFmt, int keyLen, va_list ap, ErrTexts *t)
{
    const char *fa = msg_number(errFmt != nullptr ? errFmt : "", keyLen, t->textNo);
    const char *fb = msg_number(detailFmt != nullptr ? detailFmt : "", keyLen, t->detailNo);
    va_list ap2;
    // The first format_pair uses up ap, so the second needs its own copy. Callers must not read
    // further arguments from ap afterwards.
    va_copy(ap2, ap);
    format_pair(fa, fb, ap, t->text, t->detail, sizeof t->text);
    char filterA[ERR_INFO_MAX + 1], filterB[ERR_INFO_MAX + 1];
    ErrFmtFilter(fa, filterA, sizeof filterA);
    ErrFmtFilter(fb, filterB, sizeof filterB);
    format_pair(filterA, filterB, ap2, t->textArgs, t->detailArgs, sizeof t->textArgs);
    va_end(ap2);
    // Arguments are useful only for filling a message text found by number; without a number they
    // would just take up room in the record.
    if (t->textNo[0] == 0)
        t->textArgs[0] = 0;
    if (t->detailNo[0] == 0)
        t->detailArgs[0] = 0;
}

// ---- setting ----

static void fmt_int(char *buf, size_t size, int v, bool emptyForZero)
{
    if (v == 0 && emptyForZero)
        buf[0] = 0;
    else
        snprintf(buf, size, "%d", v);
}

// Takes the time from DpTrcNow, so a clock set with DpTrcSetClock also governs records.
static void time_text(char *buf, size_t size)
{
    time_t now = DpTrcNow();
    struct tm tmv;
    char t[64];
    localtime_r(&now, &tmv);
    asctime_r(&tmv, t);
    // asctime_r ends its text with a newline, which would break the printed TIME line.
    size_t n = strcspn(t, "\n");
    t[n] = 0;
    snprintf(buf, size, "%s", t);
}

static const char *nz(const char *s) { return s != nullptr ? s : dummy_err_info; }

// Builds a record of this thread from finished texts; ErrSet and ErrSetSys end here. The fields
// are collected as pointers in record order, measured, and only then joined into the record. Null
// texts are stored as empty.
int ErrISetSys(const char *component, int version, const char *module, int line, int logFlag,
               const char *errText, int rc, const char *detail, const char *sysCall, int err,
               const char *descrMsgNo, const char *descrVargs, const char *detailMsgNo, const char *detailVargs)
{
    ErrThrGlob *g = err_state();
    if (g == nullptr || !err_buffers(g))
        return ERR_NO_MEMORY;
    g->counter++;
    char rcT[16], verT[16], lineT[16], errT[16], cntT[16], timeT[64];
    fmt_int(rcT, sizeof rcT, rc, true);
    fmt_int(verT, sizeof verT, version, true);
    fmt_int(lineT, sizeof lineT, line, true);
    fmt_int(errT, sizeof errT, err, true);
    fmt_int(cntT, sizeof cntT, g->counter, true);
    time_text(timeT, sizeof timeT);
    // The order here is the record layout. labels, the index table in ErrIGet, get_fields_l and
    // the field numbers in ErrReplace all depend on it.
    const char *f[ERR_FIELDS] = {ERR_EYE, "1", nz(errText), rcT, nz(component), ERR_RELEASE, verT, nz(module),
                                 lineT, nz(detail), timeT, nz(sysCall), errT, ErrPrErrno(err), cntT,
                                 ErrGetMyLocation(), nz(descrMsgNo), nz(descrVargs), nz(detailMsgNo),
                                 nz(detailVargs), ERR_EYE};
    int len = join_fields(f, nullptr, 0);
    if (len > ERR_INFO_MAX) {
        if (ct_level != 0) {
            // err_line takes the lock itself, so it is called before the DpLock of this block.
            err_line(__LINE__, "ErrISetSys: error info too large");
            // Field numbers in print order: location and error text come first, the counter last.
            // The trace is the one place where the refused error can still be read.
            static const int order[] = {15, 2, 10, 5, 4, 6, 3, 7, 8, 9, 11, 12, 13, 16, 17, 18, 19, 14};
            DpLock();
            EntLev = 1;
            DpTrc(tf, "%s\n", timeT);
            for (int k : order)
                DpTrc(tf, "%-12.12s%s\n", labels[k], f[k]);
            EntLev = 2;
            DpUnlock();
        }
        // The preceding error is dropped too, so readers find no info and do not take an older
        // error for this one.
        g->length = 0;
        return ERR_TOO_LARGE;
    }
    // Reached only for a record that fits; one refused as too large is not logged here.
    if (logFlag) {
        if (ct_level != 0) {
            DpLock();
            EntLev = 1;
            DpTrc(tf, "***LOG Q0I=> %s: %s ", nz(detail), nz(sysCall));
            if (err != 0)
                DpTrc(tf, "(%d: %s) ", err, ErrPrErrno(err));
            DpTrc(tf, "[%s %d]\n", nz(module), line);
            EntLev = 2;
            DpUnlock();
        }
        DpSetLoc(nz(module), line);
        DpSLogFun("Q0I", nz(detail), nz(sysCall), "%14.14s%3d", nz(sysCall), err);
    }
    join_fields(f, g->record, ERR_INFO_MAX);
    g->length = len;
    return ERR_OK;
}

// Common part of ErrSet and ErrSetSys. The texts are several records in size and therefore live on
// the heap; they can be freed right after ErrISetSys because it copies them into the record.
static int err_vset(const char *component, int version, const char *module, int line, int logFlag,
                    const char *errFmt, int rc, const char *detailFmt, const char *sysCall, int err, va_list ap)
{
    ErrThrGlob *g = err_state();
    if (g == nullptr)
        return ERR_NO_MEMORY;
    ErrTexts *t = (ErrTexts *)malloc(sizeof(ErrTexts));
    if (t == nullptr)
        return ERR_NO_MEMORY;
    build_texts(errFmt, detailFmt, g->msgKeyLen, ap, t);
    int rcv = ErrISetSys(component, version, module, line, logFlag, t->text, rc, t->detail, sysCall, err, t->textNo,
                         t->textArgs, t->detailNo, t->detailArgs);
    free(t);
    return rcv;
}

// The variable arguments serve errFmt first and detailFmt after it: "open %s" and "mode %d" with
// "f", 2 give "open f" and "mode 2". System call and errno stay empty, and nothing goes to the
// log.
int ErrSet(const char *component, int version, const char *module, int line, const char *errFmt, int rc,
           const char *detailFmt, ...)
{
    va_list ap;
    va_start(ap, detailFmt);
    int r = err_vset(component, version, module, line, 0, errFmt, rc, detailFmt, nullptr, 0, ap);
    va_end(ap);
    return r;
}

// As ErrSet, but with system call, errno and optional log line; the arguments for both formats
// start after err.
int ErrSetSys(const char *component, int version, const char *module, int line, int logFlag, const char *errFmt,
              int rc, const char *detailFmt, const char *sysCall, int err, ...)
{
    va_list ap;
    va_start(ap, err);
    int r = err_vset(component, version, module, line, logFlag, errFmt, rc, detailFmt, sysCall, err, ap);
    va_end(ap);
    return r;
}

// Changes one field of the current record. The type of the argument depends on the field: a format
// with its arguments for error, detail, location and message numbers, an int for return code,
// counter and errno, a plain string for the others. A wrong type is undefined behaviour.
int ErrReplace(int field, ...)
{
    ErrThrGlob *g = err_state();
    if (g == nullptr)
        return ERR_NO_MEMORY;
    if (g->length <= 0 || g->record == nullptr) {
        err_trc2("ErrReplace: no error info available\n");
        return ERR_NO_INFO;
    }
    // The eye catchers, field 1 and the time stay as they were when the record was set.
    if (field < 2 || field > 19 || field == ERR_FLD_TIME)
        return ERR_NOT_REPLACEABLE;

    char *copy = (char *)malloc(ERR_INFO_MAX);
    ErrTexts *t = (ErrTexts *)malloc(sizeof(ErrTexts));
    if (copy == nullptr || t == nullptr) {
        free(copy);
        free(t);
        return ERR_NO_MEMORY;
    }
    int clen = g->length > ERR_INFO_MAX ? ERR_INFO_MAX : g->length;
    // The fields must point into a copy, because a replacement of another length moves those
    // behind it.
    memcpy(copy, g->record, (size_t)clen);
    const char *f[ERR_FIELDS];
    split_fields(copy, clen, f);

    char num[16], num2[16];
    va_list ap;
    va_start(ap, field);
    switch (field) {
    case ERR_FLD_ERROR:
    case ERR_FLD_DETAIL: {
        const char *fmt = va_arg(ap, const char *);
        // The empty second format leaves all arguments to this one, so the result is in text even
        // for the detail field.
        build_texts(fmt, "", g->msgKeyLen, ap, t);
        f[field] = t->text;
        // Number and arguments change with the text. A new text without a number clears them;
        // otherwise a read with a language would bring back the old message.
        f[field == ERR_FLD_ERROR ? 16 : 18] = t->textNo;
        f[field == ERR_FLD_ERROR ? 17 : 19] = t->textArgs;
        break;
    }
    case ERR_FLD_RC:
    case ERR_FLD_COUNTER:
        fmt_int(num, sizeof num, va_arg(ap, int), true);
        f[field] = num;
        break;
    case ERR_FLD_ERRNO: {
        int e = va_arg(ap, int);
        // Here 0 is stored as "0" and not as empty, so an errno replaced by 0 is still printed.
        // Its text is derived anew to match.
        fmt_int(num2, sizeof num2, e, false);
        f[field] = num2;
        f[ERR_FLD_ERRNO_TEXT] = ErrPrErrno(e);
        break;
    }
    case ERR_FLD_LOCATION:
    case ERR_FLD_DESCR_MSGNO:
    case ERR_FLD_DETAIL_MSGNO: {
        const char *fmt = va_arg(ap, const char *);
        if (fmt != nullptr)
            vsnprintf(t->text, sizeof t->text, fmt, ap);
        else
            t->text[0] = 0;
        f[field] = t->text;
        break;
    }
    default:
        f[field] = nz(va_arg(ap, const char *));
        break;
    }
    va_end(ap);

    int rc = ERR_OK;
    int len = join_fields(f, nullptr, 0);
    // Unlike ErrISetSys, a result that is too large leaves the old record in force.
    if (len > ERR_INFO_MAX) {
        err_line(__LINE__, "ErrReplace: error info too large");
        rc = ERR_TOO_LARGE;
    } else {
        // A plain string given by the caller may itself point into the record, for instance a
        // result of ErrGetFld, so the new record is completed elsewhere before the old one is
        // overwritten.
        char *out = (char *)malloc(ERR_INFO_MAX);
        if (out == nullptr) {
            rc = ERR_NO_MEMORY;
        } else {
            join_fields(f, out, ERR_INFO_MAX);
            memcpy(g->record, out, (size_t)len);
            g->length = len;
            free(out);
        }
    }
    // The field pointers refer to both blocks, so these are freed only after the join.
    free(copy);
    free(t);
    return rc;
}

// Affects records set from now on, not the current one. A null format sets an empty location.
int ErrSetMyLocation(const char *fmt, ...)
{
    ErrThrGlob *g = err_state();
    if (g == nullptr)
        return ERR_NO_MEMORY;
    char buf[ERR_INFO_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    if (fmt != nullptr)
        vsnprintf(buf, sizeof buf, fmt, ap);
    else
        buf[0] = 0;
    va_end(ap);
    // The new text is complete before the old one is freed, so the old location may be among the
    // arguments, and a failure keeps it.
    char *copy = strdup(buf);
    if (copy == nullptr)
        return ERR_NO_MEMORY;
    free(g->location);
    g->location = copy;
    return ERR_OK;
}

// The pointer belongs to the thread's state and ends with the next ErrSetMyLocation or ErrFree.
const char *ErrGetMyLocation(void)
{
    ErrThrGlob *g = err_state();
    return g != nullptr && g->location != nullptr ? g->location : dummy_err_info;
}

// Raises ct_level for the dump and restores it at the end. A return added in between would leave
// the process at level 2 with the lock held.
int ErrPrBadInfo(const void *record, int length, const char *title)
{
    int saved = ct_level;
    ct_level = 2;
    DpLock();
    EntLev = 1;
    DpTrc(tf, "\n");
    if (CTrcCompLev(tf) > 1 && record != nullptr && length > 0)
        PrBinAll(tf, title, record, (size_t)length, PR_ECHO);
    DpTrc(tf, "\n");
    EntLev = 2;
    DpUnlock();
    ct_level = saved;
    return 0;
}

// Takes over a record built elsewhere. The length must be exact, since the closing eye catcher is
// looked for in its last 6 bytes.
int ErrCpTo(const char *record, int length)
{
    if (!eyes_ok(record, length)) {
        err_line(__LINE__, "ErrCpTo: bad err info (eye catcher destroyed)");
        // The length is limited for the dump because this check comes before the one for size.
        ErrPrBadInfo(record, length < 0 ? 0 : (length > ERR_INFO_MAX ? ERR_INFO_MAX : length), "bad err info");
        return ERR_EYECATCHER;
    }
    ErrThrGlob *g = err_state();
    if (g == nullptr || !err_buffers(g))
        return ERR_NO_MEMORY;
    if (length > ERR_INFO_MAX) {
        err_line(__LINE__, "ErrCpTo: error info too large (%d bytes)", length);
        return ERR_TOO_LARGE;
    }
    memcpy(g->record, record, (size_t)length);
    g->length = length;
    g->counter++;
    // The record gets this thread's count in place of the one it came with: after 4 errors here it
    // becomes "5". An incomplete record is left as it is, and the result of ErrReplace is ignored
    // because the copy itself succeeded.
    if (count_nuls(g->record, length) >= ERR_FIELDS)
        ErrReplace(ERR_FLD_COUNTER, g->counter);
    return ERR_OK;
}

// Reads a record in network form into this thread's record. The counter is not touched, unlike in
// ErrCpTo.
int ErrCpNetToInt(const void *net, int length)
{
    if (length > ERR_INFO_MAX) {
        err_line(__LINE__, "ErrCpNetToInt2: internal area too small (%d<%d)", ERR_INFO_MAX, length);
        return ERR_TOO_LARGE;
    }
    if (net == nullptr || length < 0)
        return ERR_TOO_LARGE;
    ErrThrGlob *g = err_state();
    if (g == nullptr || !err_buffers(g))
        return ERR_NO_MEMORY;
    static const unsigned char ebcdicEye[5] = {0x5C, 0xC5, 0xD9, 0xD9, 0x5C};
    const unsigned char *in = (const unsigned char *)net;
    size_t outLen = 0;
    // The first five bytes decide the encoding: an EBCDIC eye catcher selects the EBCDIC
    // conversion, anything else is read as UTF-8.
    if (length >= 5 && memcmp(in, ebcdicEye, 5) == 0) {
        E8nToUcn(g->record, in, (size_t)length);
        outLen = (size_t)length;
    } else if (Utf8nToUcnFastOverlap_2(g->record, ERR_INFO_MAX, &outLen, in, (size_t)length) != 0 ||
               outLen != (size_t)length) {
        // The conversion wrote straight into the record and may have spoilt the previous error, so
        // that one is given up. A result of another length than the input counts as a failure too.
        g->length = 0;
        return ERR_CONVERSION;
    }
    g->length = (int)outLen;
    if (!eyes_ok(g->record, g->length)) {
        err_line(__LINE__, "ErrCpNetToInt: bad err info (eye catcher destroyed)");
        ErrPrBadInfo(g->record, g->length, "bad err info");
        return ERR_EYECATCHER;
    }
    return ERR_OK;
}

// Removes the error only; counter, location, message file and key length remain.
int ErrClear(void)
{
    ErrThrGlob *g = err_state();
    if (g == nullptr || !err_buffers(g))
        return ERR_NO_MEMORY;
    memset(g->record, 0, ERR_INFO_MAX);
    g->length = 0;
    return ERR_OK;
}

// Sets the length without looking at the contents; ErrIGet checks the eye catchers and the field
// count when it reads. A length of 0 means no error.
int ErrSetLength(unsigned length)
{
    if (length > ERR_INFO_MAX) {
        err_line(__LINE__, "ErrSetLength: bad parameter len (%u)", length);
        return ERR_BAD_LENGTH;
    }
    ErrThrGlob *g = err_state();
    if (g == nullptr || !err_buffers(g))
        return ERR_NO_MEMORY;
    g->length = (int)length;
    return ERR_OK;
}

// Tells only that a record is present, not that its eye catchers or fields are in order.
int ErrIsAInfo(void)
{
    ErrThrGlob *g = err_state();
    return g != nullptr && g->length > 0 && g->record != nullptr ? 1 : 0;
}

// ---- reading ----

// Bounded by the record: a field the record does not hold reads as empty.
const char *ErrGetFld(int field)
{
    // Reads the stored text directly, without the eye catcher check and message texts of ErrIGet.
    // The pointer leads into the record, so the next set, replace or clear changes what it shows.
    ErrThrGlob *g = err_state();
    if (g == nullptr || g->length <= 0 || g->record == nullptr) {
        err_trc2("ErrGetFld: no error info available\n");
        return dummy_err_info;
    }
    // A negative number reads as field 0, the leading eye catcher.
    if (field < 0)
        field = 0;
    if (field >= ERR_FIELDS)
        return dummy_err_info;
    const char *f[ERR_FIELDS];
    int len = g->length > ERR_INFO_MAX ? ERR_INFO_MAX : g->length;
    split_fields(g->record, len, f);
    return f[field];
}

// Looks up the message and fills in its arguments. Error and detail have separate buffers, so both
// results of one ErrIGet call can be used together; the next merge of the same kind overwrites
// them. Null tells the caller to keep the text from the record.
static const char *merged_text(ErrThrGlob *g, const char *msgNo, const char *args, char language, bool detail)
{
    char area[ERR_TXT_AREA];
    if (!err_gettxt(msgNo, language, area, (int)sizeof area)) {
        err_trc2("ErrIGet: no text found (msg %s lang %c)\n", msgNo, language);
        return nullptr;
    }
    char **out = detail ? &g->detMerged : &g->errMerged;
    size_t *size = detail ? &g->detMergedSize : &g->errMergedSize;
    if (ErrMergeTxt(out, size, area, args) != 0)
        return nullptr;
    // Read after the merge, because growing the buffer may have moved it.
    return *out;
}

// Common reader behind ErrGet, ErrGetL, ErrGetAll and the print forms. Null outputs are skipped.
// The results point into the thread's record or merge buffers and must not be freed.
int ErrIGet(char language, const char **component, const char **version, const char **module, const char **line,
            const char **errText, const char **rc, const char **detail, const char **sysCall, const char **err,
            const char **location, const char **time, const char **release, const char **errnoText,
            const char **counter, const char **descrMsgNo, const char **descrVargs, const char **detailMsgNo,
            const char **detailVargs)
{
    const char **out[] = {component, version, module, line, errText, rc, detail, sysCall, err, location,
                          time, release, errnoText, counter, descrMsgNo, descrVargs, detailMsgNo, detailVargs};
    // Done before any check, so after an error return the outputs are empty strings and not
    // leftover values.
    for (const char **p : out)
        if (p != nullptr)
            *p = dummy_err_info;
    ErrThrGlob *g = err_state();
    if (g == nullptr)
        return ERR_NO_MEMORY;
    if (g->length == 0 || g->record == nullptr) {
        err_trc2("ErrIGet: no SAP error info available\n");
        return ERR_NO_INFO;
    }
    if (g->length < 0 || g->length > ERR_INFO_MAX) {
        err_line(__LINE__, "ErrIGet: bad length (%d)\n", g->length);
        return ERR_BAD_LENGTH;
    }
    if (!eyes_ok(g->record, g->length)) {
        err_line(__LINE__, "ErrIGet: eyecatcher destroyed");
        ErrPrBadInfo(g->record, g->length, "bad err info");
        return ERR_EYECATCHER;
    }
    int n = count_nuls(g->record, g->length);
    if (n < ERR_FIELDS) {
        err_line(__LINE__, "ErrIGet: error info incomplete (%d fields only)", n);
        return ERR_INCOMPLETE;
    }
    const char *f[ERR_FIELDS];
    split_fields(g->record, g->length, f);
    // Pairs entry by entry with out: errText is out[4] and takes index[4], which is field 2. A
    // change to one list needs the same change in the other.
    static const int index[] = {4, 6, 7, 8, 2, 3, 9, 11, 12, 15, 10, 5, 13, 14, 16, 17, 18, 19};
    for (size_t k = 0; k < sizeof index / sizeof index[0]; k++)
        if (out[k] != nullptr)
            *out[k] = f[index[k]];
    // A blank language asks for the stored texts. Otherwise a text with a message number is
    // replaced by its message, and if none is found the stored text stays.
    if (language != ' ') {
        if (errText != nullptr && f[16][0] != 0) {
            const char *m = merged_text(g, f[16], f[17], language, false);
            if (m != nullptr)
                *errText = m;
        }
        if (detail != nullptr && f[18][0] != 0) {
            const char *m = merged_text(g, f[18], f[19], language, true);
            if (m != nullptr)
                *detail = m;
        }
    }
    return ERR_OK;
}

int ErrGet(const char **component, const char **version, const char **module, const char **line,
           const char **errText, const char **rc, const char **detail, const char **sysCall, const char **err,
           const char **location, const char **time, const char **release, const char **errnoText,
           const char **counter)
{
    return ErrIGet(' ', component, version, module, line, errText, rc, detail, sysCall, err, location, time, release,
                   errnoText, counter, nullptr, nullptr, nullptr, nullptr);
}

int ErrGetL(char language, const char **component, const char **version, const char **module, const char **line,
            const char **errText, const char **rc, const char **detail, const char **sysCall, const char **err,
            const char **location, const char **time, const char **release, const char **errnoText,
            const char **counter)
{
    return ErrIGet(language, component, version, module, line, errText, rc, detail, sysCall, err, location, time,
                   release, errnoText, counter, nullptr, nullptr, nullptr, nullptr);
}

int ErrGetAll(const char **component, const char **version, const char **module, const char **line,
              const char **errText, const char **rc, const char **detail, const char **sysCall, const char **err,
              const char **location, const char **time, const char **release, const char **errnoText,
              const char **counter, const char **descrMsgNo, const char **descrVargs, const char **detailMsgNo,
              const char **detailVargs)
{
    return ErrIGet(' ', component, version, module, line, errText, rc, detail, sysCall, err, location, time, release,
                   errnoText, counter, descrMsgNo, descrVargs, detailMsgNo, detailVargs);
}

// All 21 fields in record order as ErrGetL gives them (message texts merged).
static int get_fields_l(char language, const char *f[ERR_FIELDS])
{
    // ErrIGet has no outputs for fields 0, 1 and 20, so these remain empty.
    for (int i = 0; i < ERR_FIELDS; i++)
        f[i] = dummy_err_info;
    int rc = ErrIGet(language, &f[4], &f[6], &f[7], &f[8], &f[2], &f[3], &f[9], &f[11], &f[12], &f[15], &f[10],
                     &f[5], &f[13], &f[14], &f[16], &f[17], &f[18], &f[19]);
    return rc;
}

// Offers fields 2 to 15 only; message numbers and arguments are available through ErrGetFld. A
// record that fails the checks of ErrIGet gives an empty text.
const char *ErrGetFldL(int field, char language)
{
    if (field < 2 || field > 15)
        return dummy_err_info;
    const char *f[ERR_FIELDS];
    if (get_fields_l(language, f) != ERR_OK)
        return dummy_err_info;
    return f[field];
}

// Hands out the live record, not a copy, so later calls in this thread that set or clear an error
// change it.
int ErrGetAttr(const char **record, int *length)
{
    ErrThrGlob *g = err_state();
    if (g == nullptr)
        return ERR_NO_MEMORY;
    if (g->length <= 0 || g->record == nullptr)
        return ERR_NO_INFO;
    if (record != nullptr)
        *record = g->record;
    if (length != nullptr)
        *length = g->length;
    return ERR_OK;
}

int ErrCpFrom(void *area, int size)
{
    ErrThrGlob *g = err_state();
    if (g == nullptr)
        return ERR_NO_MEMORY;
    // Having no error counts as success and leaves the area untouched, so the return code alone
    // does not tell whether anything was copied.
    if (g->length <= 0 || g->record == nullptr)
        return ERR_OK;
    if (area == nullptr || size < g->length) {
        err_line(__LINE__, "ErrCpFrom: user error area too small (%d bytes)", size);
        return ERR_TOO_LARGE;
    }
    memcpy(area, g->record, (size_t)g->length);
    return ERR_OK;
}

// Converts a given record to UTF-8 for the network. An empty record succeeds with length 0. The
// length is stored only on success.
int ErrCpIntToNet2(void *net, int *length, int size, const char *record, int recordLength)
{
    if (recordLength < 0)
        recordLength = 0;
    if (net == nullptr || size < recordLength) {
        err_line(__LINE__, "ErrCpIntToNet: net area too small (%d<%d)", size, recordLength);
        return ERR_TOO_LARGE;
    }
    size_t outLen = 0;
    if (recordLength > 0 &&
        (record == nullptr || UcnToUtf8nFastOverlap_2((SAP_UTF8 *)net, (size_t)size, &outLen, record,
                                                      (size_t)recordLength) != 0))
        return ERR_CONVERSION;
    if (length != nullptr)
        *length = (int)outLen;
    return ERR_OK;
}

int ErrCpIntToNet(void *net, int *length, int size)
{
    ErrThrGlob *g = err_state();
    if (g == nullptr)
        return ERR_NO_MEMORY;
    return ErrCpIntToNet2(net, length, size, g->record, g->record != nullptr ? g->length : 0);
}

// ---- output ----

// Where folded lines go: a trace handle or the print buffer.
struct ErrOut {
    // A non-null buf selects the buffer, and hdl is then unused. pos stays at or below size - 1,
    // the place of the NUL.
    TRC_HDL hdl;
    char *buf;
    size_t size;
    size_t pos;
};

static void out_text(ErrOut *o, const char *fmt, ...) DP_PRINTF(2, 3);
static void out_text(ErrOut *o, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (o->buf != nullptr) {
        if (o->pos + 1 < o->size) {
            int n = vsnprintf(o->buf + o->pos, o->size - o->pos, fmt, ap);
            // vsnprintf returns the length it wanted, not what it wrote. With size 10, pos 6 and n
            // 8 only 3 characters fit, so pos becomes 9 and later calls add nothing.
            if (n > 0)
                o->pos += (size_t)n < o->size - o->pos ? (size_t)n : o->size - o->pos - 1;
        }
    } else {
        DpTrcV(o->hdl, 1, fmt, ap);
    }
    va_end(ap);
}

// With the three-character prefix of ErrTrace and the 12-character label, a full line is 77
// characters wide.
#define ERR_FOLD 62

// Prints a value over as many lines as it needs, broken at its own newlines and at the fold width.
// The label appears on the first line only; the others have blanks there.
static void ErrITrace(const char *prefix, const char *label, const char *value, ErrOut *o)
{
    // ErrPrL passes a newline as prefix to set entries apart; it is dropped for continuation
    // lines, which would otherwise be separated as well.
    const char *restPrefix = prefix[0] == '\n' ? prefix + 1 : prefix;
    bool first = true;
    const char *p = value;
    // Runs at least once, so an empty value still prints its label.
    do {
        size_t plen = strcspn(p, "\n");
        const char *piece = p;
        while (true) {
            size_t n = plen;
            size_t skip = 0;
            if (n > ERR_FOLD) {
                size_t k = ERR_FOLD;
                // Looks back for a blank from position 62, which exists because the piece is
                // longer. A blank exactly there still allows a full line of 62.
                while (k > 0 && piece[k] != ' ')
                    k--;
                // A blank at position 0 is no use, as it would give an empty line; the text is
                // then cut at 62. The blank used for a break is skipped and not printed.
                if (piece[k] == ' ' && k > 0) {
                    n = k;
                    skip = 1;
                } else {
                    n = ERR_FOLD;
                }
            }
            out_text(o, "%s%-12.12s%.*s\n", first ? prefix : restPrefix, first ? label : "", (int)n, piece);
            first = false;
            piece += n + skip;
            plen -= n + skip;
            if (plen == 0)
                break;
        }
        p += strcspn(p, "\n");
        if (*p == '\n')
            p++;
    } while (*p != 0);
}

static const char stars[] = "*****************************************************************************\n";

// Writes the current record as a framed block, at any trace level above 0. Empty fields are left
// out, except the time.
int ErrTrace(TRC_HDL hdl)
{
    if (ct_level == 0)
        return ERR_OK;
    const char *f[ERR_FIELDS];
    // Fetched before the lock is taken, because ErrIGet may write trace lines and locks for them
    // itself.
    int rc = get_fields_l(' ', f);
    if (rc == ERR_NO_INFO) {
        err_line(__LINE__, "ErrTrace: no error info available\n");
        return rc;
    }
    if (rc != ERR_OK)
        return rc;
    ErrOut o = {hdl, nullptr, 0, 0};
    DpLock();
    EntLev = 1;
    out_text(&o, "\n%s*\n", stars);
    if (f[15][0] != 0)
        ErrITrace("*  ", "LOCATION", f[15], &o);
    if (f[2][0] != 0)
        ErrITrace("*  ", "ERROR", f[2], &o);
    out_text(&o, "*\n%s%-12.12s%s\n", "*  ", "TIME", f[10]);
    static const int plain1[] = {5, 4, 6, 3, 7, 8};
    for (int k : plain1)
        if (f[k][0] != 0)
            out_text(&o, "%s%-12.12s%s\n", "*  ", labels[k], f[k]);
    if (f[9][0] != 0)
        ErrITrace("*  ", "DETAIL", f[9], &o);
    if (f[11][0] != 0)
        out_text(&o, "%s%-12.12s%s\n", "*  ", "SYSTEM CALL", f[11]);
    if (f[12][0] != 0)
        out_text(&o, "%s%-12.12s%s\n", "*  ", "ERRNO", f[12]);
    if (f[13][0] != 0)
        ErrITrace("*  ", "ERRNO TEXT", f[13], &o);
    if (f[14][0] != 0)
        out_text(&o, "%s%-12.12s%s\n", "*  ", "COUNTER", f[14]);
    out_text(&o, "*\n%s\n", stars);
    EntLev = 2;
    DpUnlock();
    return ERR_OK;
}

// Builds the same information as text in the thread's print buffer. The next call overwrites it,
// and a failed read gives an empty string. Output beyond the buffer is cut.
const char *ErrPrL(char language)
{
    ErrThrGlob *g = err_state();
    if (g == nullptr || !err_buffers(g))
        return dummy_err_info;
    const char *f[ERR_FIELDS];
    if (get_fields_l(language, f) != ERR_OK)
        return dummy_err_info;
    ErrOut o = {nullptr, g->prbuf, ERR_PRINT_MAX, 0};
    g->prbuf[0] = 0;
    if (f[15][0] != 0)
        ErrITrace("\n", "LOCATION", f[15], &o);
    if (f[2][0] != 0)
        ErrITrace("\n", "ERROR", f[2], &o);
    out_text(&o, "\n");
    // Has no newline at its end, since the entry that follows starts with one.
    out_text(&o, "\n%-12.12s%s", "TIME", f[10]);
    static const int folded[] = {5, 4, 6, 3, 7, 8, 9, 11, 12, 13};
    for (int k : folded)
        if (f[k][0] != 0)
            ErrITrace("\n", labels[k], f[k], &o);
    if (f[14][0] != 0)
        out_text(&o, "\n%-12.12s%s", "COUNTER", f[14]);
    out_text(&o, "\n");
    return g->prbuf;
}

const char *ErrPr(void) { return ErrPrL(' '); }

// ---- message texts ----

int ErrSetMsgFile(const char *name)
{
    ErrThrGlob *g = err_state();
    if (g == nullptr)
        return ERR_NO_MEMORY;
    // The first name given in a thread stays; later calls return success without effect, as does a
    // null name.
    if (g->msgFile != nullptr || name == nullptr)
        return ERR_OK;
    g->msgFile = strdup(name);
    return g->msgFile != nullptr ? ERR_OK : ERR_NO_MEMORY;
}

int ErrSetMsgKey(int length)
{
    // The upper limit keeps a message number within the arrays of ErrTexts. Length 0 switches the
    // recognition of numbers in formats off.
    if (length < 0 || length > ERR_MSGNO_MAX)
        return ERR_BAD_LENGTH;
    ErrThrGlob *g = err_state();
    if (g == nullptr)
        return ERR_NO_MEMORY;
    g->msgKeyLen = length;
    return ERR_OK;
}

int ErrSetGetTxt(ERR_GETTXT_FN fn)
{
    // Null brings back the search in the message file, so err_gettxt can be called without a test.
    err_gettxt = fn != nullptr ? fn : ErrGetTxt;
    return ERR_OK;
}

// Searches the message file from its beginning. A line holds the language, the number and the text
// without gaps: for language E and number "12345", the line "E12345No space on &1" gives "No space
// on &1". Returns 1 if found, else 0 with an empty area.
int ErrGetTxt(const char *msgNo, char language, char *area, int size)
{
    ErrThrGlob *g = err_state();
    if (g == nullptr || msgNo == nullptr || area == nullptr || size < 1)
        return 0;
    area[0] = 0;
    if (g->msgFp == nullptr) {
        const char *name = g->msgFile;
        // A name from ErrSetMsgFile comes first, then the environment variable, then "errmsg" in
        // the current directory.
        if (name == nullptr)
            name = getenv("ERR_MSG_FILE");
        if (name == nullptr)
            name = "errmsg";
        g->msgFp = fopen(name, "re");
        if (g->msgFp == nullptr) {
            // Saved at once, because the calls made for the trace line may change errno.
            int e = errno;
            err_trc2("ErrGetTxt: can't open file %s (%d %s)\n", name, e, strerror(e));
            return 0;
        }
    } else {
        rewind(g->msgFp);
    }
    size_t nlen = strlen(msgNo);
    char line[ERR_TXT_AREA + 2];
    bool atStart = true;
    while (fgets(line, sizeof line, g->msgFp) != nullptr) {
        size_t len = strlen(line);
        bool whole = len > 0 && line[len - 1] == '\n';
        bool start = atStart;
        atStart = whole;  // the rest of an over-long line is not a line of its own
        if (!start)
            continue;
        // A last line without a newline is accepted as it stands.
        if (whole)
            line[--len] = 0;
        if (len >= 1 + nlen && line[0] == language && memcmp(line + 1, msgNo, nlen) == 0) {
            snprintf(area, (size_t)size, "%s", line + 1 + nlen);
            return 1;
        }
    }
    return 0;
}

// Appends n bytes to the growing output.
static bool grow_append(char **out, size_t *size, size_t *pos, const char *s, size_t n)
{
    // The extra byte is for the NUL. Sizes start at 256 and double: at position 250 with 300 more
    // bytes, 551 are needed and the buffer grows to 1024. On failure the old buffer stays valid
    // and belongs to the caller as before.
    if (*pos + n + 1 > *size) {
        size_t want = *size == 0 ? 256 : *size;
        while (want < *pos + n + 1)
            want *= 2;
        char *p = (char *)realloc(*out, want);
        if (p == nullptr)
            return false;
        *out = p;
        *size = want;
    }
    memcpy(*out + *pos, s, n);
    *pos += n;
    (*out)[*pos] = 0;
    return true;
}

// Argument n (from 1) of a ";;;;"-separated list; false when there is none.
static bool nth_arg(const char *args, int n, const char **s, size_t *len)
{
    // For "a;;;;b", argument 2 is "b" with length 1. An empty entry between two separators counts
    // as an argument of length 0, but an empty list has none. The result is not terminated at its
    // length.
    if (args == nullptr || args[0] == 0)
        return false;
    const char *p = args;
    for (int i = 1; i < n; i++) {
        const char *sep = strstr(p, ERR_ARG_SEP);
        if (sep == nullptr)
            return false;
        p = sep + 4;
    }
    const char *sep = strstr(p, ERR_ARG_SEP);
    *s = p;
    *len = sep != nullptr ? (size_t)(sep - p) : strlen(p);
    return true;
}

// Replaces placeholders in a message text, writing into a buffer that is reused and grown across
// calls. It starts as null with size 0, and the caller frees it.
int ErrMergeTxt(char **out, size_t *outSize, const char *msgText, const char *args)
{
    if (out == nullptr || outSize == nullptr)
        return ERR_NO_MEMORY;
    size_t pos = 0;
    // Makes sure there is a terminated buffer even when the message text is empty.
    if (!grow_append(out, outSize, &pos, "", 0))
        return ERR_NO_MEMORY;
    int next = 1;
    for (const char *p = msgText != nullptr ? msgText : ""; *p != 0; p++) {
        if (*p != '&') {
            if (!grow_append(out, outSize, &pos, p, 1))
                return ERR_NO_MEMORY;
            continue;
        }
        char c = p[1];
        int n;
        bool digit = c >= '0' && c <= '9';
        if (digit) {
            // One digit is read, so "&12" is argument 1 followed by "2". "&0" means the same as
            // "&1".
            n = c == '0' ? 1 : c - '0';
            p++;
        } else {
            // A bare "&" counts on its own, whatever numbered placeholders came before: "&1: & &"
            // with "a;;;;b" gives "a: a b".
            n = next++;
        }
        const char *s;
        size_t len;
        if (nth_arg(args, n, &s, &len)) {
            if (!grow_append(out, outSize, &pos, s, len))
                return ERR_NO_MEMORY;
        } else if (args == nullptr || args[0] == 0) {
            // A missing argument is not an error; the placeholder disappears and the rest of the
            // text is still built.
            err_trc2("ErrMergeTxt: no vargs\n");
        } else {
            err_trc2("ErrMergeTxt: no vargs for &%c\n", c != 0 ? c : ' ');
        }
    }
    return ERR_OK;
}

// ---- other ----

int ErrVersion(void) { return 2; }

void ErrSapDllRelease(char *area, int size)
{
    if (area == nullptr || size < 1)
        return;
    snprintf(area, (size_t)size, "%s", ERR_RELEASE);
}

// Null means the calling thread's state. Every pointer this state gave out, such as fields, the
// location and printed text, is invalid afterwards.
void ErrFree(ErrThrGlob *state)
{
    ErrThrGlob *g = state != nullptr ? state : (ErrThrGlob *)ThrKeyVarGet(&sap_err_glob_key);
    if (g == nullptr)
        return;
    if (g->msgFp != nullptr)
        fclose(g->msgFp);
    free(g->record);
    free(g->prbuf);
    free(g->location);
    free(g->msgFile);
    free(g->errMerged);
    free(g->detMerged);
    // Clears the key only if it refers to this state, so that the next err_state creates a new one
    // and does not return freed memory. It must come before the free.
    if (g == (ErrThrGlob *)ThrKeyVarGet(&sap_err_glob_key))
        ThrKeyVarSet(&sap_err_glob_key, nullptr);
    free(g);
}

// Only removes the key; the memory of a thread's state is released by ErrFree.
void ErrProExit(void) { ThrKeyDel(&sap_err_glob_key); }
