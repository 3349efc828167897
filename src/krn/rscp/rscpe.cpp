// RSCP error record: levels of an error and the layers that passed it on, and
// the framed box printed for errors the caller did not accept.
#include "rscpe.h"
#include "rstr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Keeps the last error in one shared record of levels and prints it as a framed box. A reporter
// gets its level from next_level, which normally wipes the record and starts again, but adds a
// level if rscpeas__append_source was called just before. rscpe__error fills its level and then
// returns the code if the caller's mask accepts it, or else aborts the process. Printing runs from
// the newest level to the oldest and passes each finished line to a writer callback, so the layout
// does not depend on the destination.
int rscpe_rstr_to_stderr = 0;

static RSCPE_RECORD rscpverr;
// A request for one report only: next_level resets it whichever way it goes.
static int rscpe_appending;
static bool rscpe_ready;
static unsigned long rscpe_calls;
static unsigned long rscpe_aborts;

// Ties an error code to its box text and message number. printNow makes rscpe__error print the box
// even when the caller accepts the code.
struct CodeRow {
    int code;
    const char *text;
    const char *msgNo;
    bool printNow;
};

static const CodeRow code_rows[] = {
    {RSCPEINTERN, "RSCPEINTERN  Some other internal error             ", "001", true},
    {RSCPEIO, "RSCPEIO      Some I/O error.                       ", "004", true},
    {RSCPEINVAL, "RSCPEINVAL   Invalid arguments                     ", "005", true},
    {RSCPETOOLONG, "RSCPETOOLONG The data was longer than the buffer.  ", "006", false},
    {RSCPECALL, "RSCPECALL    Illegal mixture of procedure calls.   ", "007", true},
    {RSCPENOOBJ, "RSCPENOOBJ   No such object                        ", "008", false},
    {RSCPEBUSY, "RSCPEBUSY    Object is busy or locked              ", "009", false},
    {RSCPEUNIQ, "RSCPEUNIQ    Selects more than one object          ", "010", true},
    {RSCPENOCONV, "RSCPENOCONV  Wanted conversion not available.      ", "012", false},
    {RSCPEBADO, "RSCPEBADO    A handle is invalid or corrupted.     ", "013", true},
    {RSCPEODATA, "RSCPEODATA   There is no more data.                ", "014", false},
    {RSCPEROLLBACK, "RSCPEROLLBACK  There happened a data base roll back", "015", true},
};
// Stands in for codes not in the table, so that callers of code_row always get a usable row and
// the box keeps its width.
static const CodeRow blank_row = {0, "                                                   ", "   ", false};

static const CodeRow &code_row(int code)
{
    for (const CodeRow &r : code_rows)
        if (r.code == code)
            return r;
    return blank_row;
}

// A cleared level has source ' ' and so shows up as "stranger".
static const char *source_name(char source)
{
    switch (source) {
    case 'C': return "Codepage handling (RSCP)";
    case 'E': return "TemSe management (RSTS)";
    case 'P': return "Spooler (RSPO)";
    case 'T': return "Primary key table access (RTAB)";
    case 'N': return "DD name-table access (NTAB)";
    case 'S': return "General table access (RSQL)";
    case 'Q': return "Database management (SQL)";
    case 'F': return "Filesystem (FS or NFS) usage";
    default: return "stranger";
    }
}

// Copies text into a blank-padded field of n characters (length -1: up to the terminator).
static int pad_copy(char *field, int n, const char *text, int length)
{
    // A null text counts as empty and gives an all-blank field. A length that is given must not
    // exceed the readable bytes of text, as the terminator is not looked for in that case.
    if (text == nullptr)
        length = 0;
    else if (length < 0)
        length = (int)strlen(text);
    if (length > n)
        length = n;
    if (length > 0)
        memcpy(field, text, (size_t)length);
    // Blanks fill the rest, so no terminator is stored and readers need the field width. "TS" in a
    // field of 5 becomes "TS" and three blanks, and 2 is returned.
    memset(field + length, ' ', (size_t)(n - length));
    return length;
}

// Resets one level only; the record's count stays as it is. Levels out of range are ignored.
void rscpcse__clear_sub_error(RSCPE_RECORD *record, int level)
{
    if (record == nullptr || level < 0 || level >= RSCPE_LEVELS)
        return;
    RSCPE_LEVEL &l = record->level[level];
    l.source = ' ';
    l.code = l.number = l.line = 0;
    memset(l.module, ' ', sizeof l.module);
    memset(l.msgArea, ' ', sizeof l.msgArea);
    memset(l.msgNo, ' ', sizeof l.msgNo);
    memset(l.tsl01, ' ', sizeof l.tsl01);
    memset(l.p3, ' ', sizeof l.p3);
    memset(l.p4, ' ', sizeof l.p4);
    memset(l.text, ' ', sizeof l.text);
    l.p3Length = l.p4Length = 0;
    l.end = 0;
}

void rscpcei_clear_error_info(RSCPE_RECORD *record)
{
    if (record == nullptr)
        return;
    for (int i = RSCPE_LEVELS - 1; i >= 0; i--)
        rscpcse__clear_sub_error(record, i);
    record->count = 0;
    record->osError = record->rtabError = record->rsqlError = record->ntabError = record->dbCode = 0;
    memset(record->reserved1, ' ', sizeof record->reserved1);
    memset(record->dbText, ' ', sizeof record->dbText);
    memset(record->reserved2, ' ', sizeof record->reserved2);
    memset(record->table, ' ', sizeof record->table);
    memset(record->dbKey, ' ', sizeof record->dbKey);
    memset(record->fsText, ' ', sizeof record->fsText);
}

// The record's texts are blanks, never zero bytes, also before the first error.
static void ensure_ready(void)
{
    if (!rscpe_ready) {
        rscpe_ready = true;
        rscpcei_clear_error_info(&rscpverr);
    }
}

// A pending append request is not withdrawn, but has no effect: with count 0 the next report
// starts a fresh record anyway.
void rscpce_clear_error(void)
{
    rscpe_ready = true;
    rscpcei_clear_error_info(&rscpverr);
}

// Hands out the live record, not a copy. The next report changes it, so a caller who wants to keep
// the contents must copy them first.
RSCPE_RECORD *rscple_last_error(void)
{
    ensure_ready();
    return &rscpverr;
}

void rscpeas__append_source(void) { rscpe_appending = 1; }

// Takes the next level: a further one when appending was asked for, else a
// fresh record. The record holds five levels; a further appended error
// replaces the last one rather than writing past the record.
static RSCPE_LEVEL *next_level(void)
{
    ensure_ready();
    // Appending to an empty record would have nothing to follow, so that case takes the fresh
    // start below.
    if (rscpe_appending && rscpverr.count > 0) {
        rscpe_appending = 0;
        // At the limit count stays at 5, so the line below clears level 4 and the new error takes
        // its place. The older levels 0 to 3 remain.
        if (rscpverr.count < RSCPE_LEVELS)
            rscpverr.count++;
        rscpcse__clear_sub_error(&rscpverr, rscpverr.count - 1);
    } else {
        rscpe_appending = 0;
        rscpcei_clear_error_info(&rscpverr);
        rscpverr.count = 1;
    }
    return &rscpverr.level[rscpverr.count - 1];
}

// Cuts the name at the first dot, blank, '#' or tab, so that "nlsui4.cpp" is stored as "nlsui4"
// padded with blanks.
static void fill_module(RSCPE_LEVEL *l, const char *whatString)
{
    const char *m = whatString != nullptr ? ModulnameFromWhatstring(whatString) : "?modul?";
    size_t n = strcspn(m, ". #\t");
    if (whatString == nullptr)
        n = strlen(m);
    pad_copy(l->module, sizeof l->module, m, (int)(n < sizeof l->module ? n : sizeof l->module));
}

static void print_stderr(void) { rscpep1_err_print1(&rscpverr, stderr); }

// Records an error of source 'C' as a new level. It returns only if code and acceptMask share a
// bit; a code of 0 matches no mask and ends in abort. Negative parameter lengths mean that the
// text runs up to its terminator.
int rscpe__error(int code, int acceptMask, const char *whatString, int number, int line,
                 const char *text, const char *tsl, const char *p3, int p3Length,
                 const char *p4, int p4Length)
{
    // Saved before anything else, since the library calls below may change errno.
    int savedErrno = errno;
    rscpe_calls++;
    RSCPE_LEVEL *l = next_level();
    l->source = 'C';
    // An appended report keeps the number already recorded. If the filesystem layer stored 2, that
    // stays even though errno may have changed since.
    if (rscpverr.osError == 0)
        rscpverr.osError = savedErrno;
    fill_module(l, whatString);
    l->number = number;
    l->line = line;
    l->code = code;
    pad_copy(l->msgArea, sizeof l->msgArea, "TS", 2);
    const CodeRow &row = code_row(code);
    // Copies the full field width without padding, so each msgNo literal in the table must be at
    // least as long as the field.
    memcpy(l->msgNo, row.msgNo, sizeof l->msgNo);
    pad_copy(l->tsl01, sizeof l->tsl01, tsl, -1);
    l->p3Length = (unsigned char)pad_copy(l->p3, sizeof l->p3, p3, p3 != nullptr ? p3Length : 0);
    l->p4Length = (unsigned char)pad_copy(l->p4, sizeof l->p4, p4, p4 != nullptr ? p4Length : 0);
    pad_copy(l->text, sizeof l->text, text != nullptr ? text : "?text?", -1);
    l->end = 0;

    // Database details are kept only while some level comes from the database. This matters when
    // appending, because a fresh record has none.
    bool db = false;
    for (int i = 0; i < rscpverr.count; i++)
        if (rscpverr.level[i].source == 'Q')
            db = true;
    if (!db) {
        memset(rscpverr.dbText, ' ', sizeof rscpverr.dbText);
        rscpverr.dbCode = 0;
    }

    if (rscpe_rstr_to_stderr) {
        fputs("rscpe__error tracing:\n", stderr);
        print_stderr();
    }
    if (row.printNow)
        print_stderr();

    // Tested after the record is filled, so a caller who accepts the code can still read the
    // details through rscple_last_error.
    if ((code & acceptMask) != 0)
        return code;
    rscpe_aborts++;
    // abort need not flush stdio buffers, so pending normal output is written out first.
    fflush(stdout);
    // Limits the boxes in case the process outlives abort, for instance when a SIGABRT handler
    // leaves by a jump.
    if (rscpe_aborts <= 19)
        print_stderr();
    abort();
}

// Stores only the source, the error number and the text; the level's code stays 0. To show it
// together with a later rscpe__error, call rscpeas__append_source in between: level 0 is then the
// 'F' entry and level 1 the 'C' entry. A length below 1 means up to the terminator.
void rscpeff__err_from_filesystem(int osError, const char *text, int length)
{
    RSCPE_LEVEL *l = next_level();
    l->source = 'F';
    rscpverr.osError = osError;
    pad_copy(rscpverr.fsText, sizeof rscpverr.fsText, text, length < 1 ? -1 : length);
}

// The text lies in a static buffer that the next call overwrites. The number is right-aligned to
// at least five characters: 42 gives three blanks and "42" with length 5, while 1234567 gives
// length 7.
int rscpr2s__returncode_to_string(long code, const char **text, int *length)
{
    static char buf[32];
    int n = snprintf(buf, sizeof buf, "%5ld", code);
    if (text != nullptr)
        *text = buf;
    if (length != nullptr)
        *length = n;
    return 0;
}

// ---- the box ----

#define BOX_WIDTH 72

static void put(RSCPE_WRITER w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats one line and passes it to the writer without a line end. The buffer is local, so a
// writer must use or copy the text before it returns.
static void put(RSCPE_WRITER w, const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the full text would have had, so it is limited to the 255
    // characters really stored.
    if (n >= (int)sizeof line)
        n = (int)sizeof line - 1;
    w(line, n);
}

static const char box_sep[] = "|----------------------------------------------------------------------|";

static void errno_line(RSCPE_WRITER w, int osError)
{
    // strerrordesc_np returns null for an unknown number, and the line then shows the number
    // alone.
    const char *desc = strerrordesc_np(osError);
    if (desc != nullptr)
        put(w, "| errno%6d  %-55.55s |", osError, desc);
    else
        put(w, "| errno  %6d                                                        |", osError);
}

// Prints p3 and p4 on one line if they fit, else on two. The lengths are passed as precision
// because the fields have no terminator.
static void params(RSCPE_WRITER w, const RSCPE_LEVEL &l)
{
    const char *l3 = l.p3Length > 0 ? "p3:" : "   ";
    const char *l4 = l.p4Length > 0 ? "p4:" : "   ";
    const char *t3 = l.p3Length > 0 ? l.p3 : " ";
    const char *t4 = l.p4Length > 0 ? l.p4 : " ";
    int w3 = l.p3Length > 0 ? l.p3Length : 1;
    int w4 = l.p4Length > 0 ? l.p4Length : 1;
    // The stored lengths decide (an absent parameter counts 0 though it shows one blank).
    if (l.p3Length + l.p4Length < 47) {
        // The fixed parts of this line take 25 of the 72 columns, leaving 47. With p3 of 10 and p4
        // of 20 characters, fill is 17. An absent parameter takes one column for its blank.
        int fill = 47 - w3 - w4 > 0 ? 47 - w3 - w4 : 0;
        put(w, "| TSL01: %-3.3s  %-3s %-*.*s  %-3s %-*.*s%-*.*s|", l.tsl01, l3, w3, w3, t3, l4, w4, w4, t4,
            fill, fill, "");
    } else {
        // A parameter longer than the room left in the frame is cut there.
        int room = BOX_WIDTH - 19;
        // The 18 columns before the text and the closing bar leave 53, so a p3 of 60 characters
        // loses its last 7.
        if (w3 > room)
            w3 = room;
        if (w4 > room)
            w4 = room;
        put(w, "| TSL01: %-3.3s  %-3s %-*.*s%-*.*s|", l.tsl01, l3, w3, w3, t3, room - w3, room - w3, "");
        put(w, "|             %-3s %-*.*s%-*.*s|", l4, w4, w4, t4, room - w4, room - w4, "");
    }
}

// Builds the box from the record without changing it. The newest level is headed "Error from", and
// the older ones follow as propagation.
void rscpep2_err_print2(const RSCPE_RECORD *r, RSCPE_WRITER w)
{
    if (r == nullptr || w == nullptr)
        return;
    put(w, "%s", ".------------------------------============----------------------------.");
    put(w, "%s", "|                              RSCP - Error                            |");
    bool sawQ = false, sawF = false;
    // The count is brought into 0..RSCPE_LEVELS so that a damaged or uninitialized record cannot
    // lead the loop outside the level array.
    int count = r->count < 0 ? 0 : (r->count > RSCPE_LEVELS ? RSCPE_LEVELS : r->count);
    for (int i = count - 1; i >= 0; i--) {
        const RSCPE_LEVEL &l = r->level[i];
        char name[36];
        snprintf(name, sizeof name, "%-35.35s", source_name(l.source));
        if (i == count - 1) {
            put(w, "| Error from: %47.47s          |", name);
        } else {
            put(w, "%s", box_sep);
            put(w, "| Error propagation from: %35.35s          |", name);
        }
        switch (l.source) {
        case 'C':
        case 'E':
        case 'P':
            put(w, "| code:%5d  %-51.51s      |", l.code, code_row(l.code).text);
            put(w, "| %-68.68s |", l.text);
            put(w, "| module: %-8.8s no:%5d line:%6d                    T100: %-2.2s%-3.3s |", l.module,
                l.number, l.line, l.msgArea, l.msgNo);
            params(w, l);
            break;
        case 'F':
            sawF = true;
            put(w, "| %-68.68s |", r->fsText);
            errno_line(w, r->osError);
            break;
        case 'N':
            put(w, "| NTAB error  %6d                                                   |", r->ntabError);
            break;
        case 'S':
            put(w, "| RSQL error  %6d                                                   |", r->rsqlError);
            break;
        case 'Q':
            sawQ = true;
            put(w, "| SQL error  %6d                                                    |", r->dbCode);
            put(w, "| %-68.68s |", r->dbText);
            break;
        case 'T':
            put(w, "| RTAB error  %6d                                                   |", r->rtabError);
            put(w, "| table       %-5.5s                                                    |", r->table);
            put(w, "| db key      %-30.30s                           |", r->dbKey);
            break;
        default:
            break;
        }
    }
    // No 'Q' level has shown these values, so they are printed with a heading that leaves their
    // connection open.
    if (r->dbCode != 0 && !sawQ) {
        put(w, "%s", box_sep);
        put(w, "%s", "| Some SQL information, which may or may not belong to this error:     |");
        put(w, "| SQL error code  %6d                                               |", r->dbCode);
        put(w, "| %-68.68s |", r->dbText);
    }
    // rscpe__error stores whatever errno held on entry, which may stem from an earlier, unrelated
    // call; hence the cautious heading.
    if (r->osError != 0 && !sawF) {
        put(w, "%s", box_sep);
        put(w, "%s", "| Some OS information, which may or may not belong to this error:      |");
        errno_line(w, r->osError);
    }
    put(w, "%s", "`----------------------------------------------------------------------'");
}

// Carries the stream to print1_writer, because the writer callback receives only the text and its
// length.
static FILE *print1_stream;

static void print1_writer(const char *line, int length)
{
    fprintf(print1_stream, "%*.*s\r\n", length, length, line);
}

// Writes a blank line and then the box. With a null record only the blank line appears, since
// rscpep2_err_print2 returns at once.
void rscpep1_err_print1(const RSCPE_RECORD *record, FILE *stream)
{
    if (stream == nullptr)
        return;
    // Saved and put back at the end, so that a nested call leaves the outer one with its own
    // stream.
    FILE *saved = print1_stream;
    print1_stream = stream;
    print1_writer(" ", 1);
    rscpep2_err_print2(record, print1_writer);
    fflush(stream);
    print1_stream = saved;
}
