// Call statistics: per-connection measurements, the record file "rfcstx"
// and the statistics trace.
#include "abrfcstx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "abrfcio.h"
#include "abrfctrc.h"
#include "dptrace.h"
#include "abrfccon.h"
#include "abrfcerr.h"

// Times the reads and writes of an RFC connection, sums them in its statistics block and turns
// each finished call into a fixed-size record. A client's call runs startwrite, endwrite,
// startread, endread and is closed by the end of the read; a server's call begins with the read
// and is closed by the end of the write. Closing adds the call's values to the totals, queues a
// record in a buffer shared by the connections, calls the end hook and zeroes the time stamps,
// which is how the next call is recognised. The switches, buffer, counter and hooks belong to the
// process, not to a connection.
static int stx_file_off = 1;     // the file switch: 1 no file
static int stx_trace;            // statistics lines into the RFC trace
// Number of queued records that triggers a write: 25 normally, 1 while RFCSTX is on, so that a
// record then reaches the file as soon as its call ends.
static int stx_per_write = RFC_STAT_BUFFERED;
static unsigned char stx_buf[RFC_STAT_BUFFERED][RFC_STAT_RECORD];
// Next free row of stx_buf. It stays in range because stx_per_write is at most the number of rows
// and ab_rfcprstat sets it back to 0 on each path.
static int stx_filled;
static double stx_counter;       // connections opened and calls recorded
static int stx_init;
static RFC_STAT_START_HOOK stx_start_hook;
static RFC_STAT_END_HOOK stx_end_hook;

double GetTimeofDay_Clock(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The microseconds survive as a fraction: 2 s and 1500 us give 2001.5 ms.
    return ((double)tv.tv_sec * 1000000.0 + (double)tv.tv_usec) / 1000.0;
}

double DifPfClock(double a, double b)
{
    // Each stamp is cut to whole milliseconds before the subtraction, so a = 10.9 and b = 12.1
    // give 2, not 1.2. The result is positive when b is the later one.
    return std::trunc(b) - std::trunc(a);
}

static bool server(const RFC_CNTL *c)
{
    return (c->stflags & RFC_ST_SERVER) != 0;
}

static const char *who(const RFC_CNTL *c)
{
    return server(c) ? "*SERVER > " : "*CLIENT > ";
}

static void start_text(char out[48])
{
    time_t now = time(nullptr);
    struct tm tmv;
    char when[40];
    localtime_r(&now, &tmv);
    strftime(when, sizeof when, "%Y%m%d %H%M%S %Z", &tmv);
    // fill_record reads this text by position: the date at 0, the time at 9 and, after a
    // three-letter zone at 16, the release at 20.
    snprintf(out, 48, "%s %s", when, "46D");
}

void ab_rfcopenstat(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    // This also clears RFC_STAT_OFF and the address and name texts, so whatever sets those has to
    // run after the open.
    memset(&c->stat, 0, sizeof c->stat);
    start_text(c->stat.start);
    c->stat.seqno = ++stx_counter;
    if (stx_trace)
        ab_rfctrc("* OPEN START: %.48s\n", c->stat.start);
}

double ab_rfcstartwrite(RFC_CONN_HANDLE handle, const char *text)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return 0;
    RFC_STAT &s = c->stat;
    s.wstart = GetTimeofDay_Clock();
    s.calls += 1;
    s.mon_calls += 1;
    double exe = 0;
    // rend is 0 until a read has ended within the current call. A server has read the call first:
    // a read ended at 1000.0 and a write started at 1012.5 give 12.5 ms of own work. A client
    // normally gets 0, since the close at the end of its last read cleared the stamp.
    if (s.rend > 0) {
        exe = s.wstart - s.rend;
        s.exe_call += exe;
        if (stx_trace) {
            ab_rfctrc("%s%s\n", who(c), text != nullptr ? text : "");
            ab_rfctrc("%sSWRITE [EndRead...StartWrite] Time %lf\n", who(c), exe);
        }
    }
    return exe;
}

void ab_rfcendwrite(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    RFC_STAT &s = c->stat;
    s.wend = GetTimeofDay_Clock();
    // snd_cur counts the current write. It is added to the call here but cleared only after the
    // trace line has printed it.
    s.snd_call += s.snd_cur;
    double t = s.wend - s.wstart;
    s.send_call += t;
    // A server's calling time runs from the start of reading the call to the end of writing the
    // answer; a client's is taken in ab_rfcendread. Without a read in this call there is no start
    // to measure from.
    if (server(c) && s.rstart > 0) {
        s.calling_call = s.wend - s.rstart;
        if (stx_trace)
            ab_rfctrc("*SERVER > EWRITE [StartRead...EndWrite] Calling Time %lf\n", s.calling_call);
    }
    if (stx_trace)
        ab_rfctrc("%sEWRITE [StartWrite...EndWrite] %lf * Time %lf\n", who(c), s.snd_cur, t);
    s.snd_cur = 0;
    // The answer ends a server's call. This has to come last, because closing zeroes the stamps
    // and sums used above.
    if (server(c))
        ab_rfcclosestat(handle, "ab_rfcendwrite");
}

void ab_rfcstartread(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    RFC_STAT &s = c->stat;
    s.rstart = GetTimeofDay_Clock();
    // After a close wend is 0 again, so a server that starts reading its next call prints no gap
    // here.
    if (stx_trace && s.wend > 0)
        ab_rfctrc("%sSREAD [EndWrite...StartRead] Time %lf\n", who(c), s.rstart - s.wend);
}

void ab_rfcendread(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    RFC_STAT &s = c->stat;
    s.rend = GetTimeofDay_Clock();
    if (!server(c)) {
        // A client's calling time covers the whole exchange: a write started at 100.0 and a read
        // ended at 160.0 give 60.0, the partner's work included.
        s.calling_call = s.rend - s.wstart;
        if (stx_trace)
            ab_rfctrc("*CLIENT > EREAD [StartWrite...EndRead] Calling Time %lf\n", s.calling_call);
    }
    s.rcv_call += s.rcv_cur;
    double t = s.rend - s.rstart;
    s.recv_call += t;
    if (stx_trace)
        ab_rfctrc("%sEREAD [StartRead...EndRead] %lf * Time %lf\n", who(c), s.rcv_cur, t);
    s.rcv_cur = 0;
    if (!server(c))
        ab_rfcclosestat(handle, "ab_rfcendread");
}

void ab_rfcxexe(RFC_CONN_HANDLE handle, double milliseconds)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    // Added, not assigned: several reports within one call sum up until the close clears them.
    c->stat.rexe_call += milliseconds;
    if (stx_trace)
        ab_rfctrc("%sGETINFO REXE %lf\n", who(c), milliseconds);
}

// A text field: cleared, then at most its size, up to the first blank.
static void set_field(char *field, size_t size, const char *text, unsigned len)
{
    // "ABC DEF" leaves "ABC" followed by zeros. A text that fills the field leaves no terminator,
    // so readers must bound their access by the field size.
    memset(field, 0, size);
    if (text == nullptr)
        return;
    for (size_t i = 0; i < size && i < len && text[i] != ' ' && text[i] != 0; i++)
        field[i] = text[i];
}

void ab_rfcxfuncname(RFC_CONN_HANDLE handle, const char *func, unsigned flen, const char *prog, unsigned plen)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    set_field(c->stat.func, sizeof c->stat.func, func, flen);
    set_field(c->stat.prog, sizeof c->stat.prog, prog, plen);
    if (stx_trace) {
        ab_rfctrc("%sGETINFO PROG %.8s\n", who(c), c->stat.prog);
        ab_rfctrc("%sGETINFO FUNC %.32s\n", who(c), c->stat.func);
    }
    if (stx_start_hook != nullptr) {
        char id[9];
        ab_rfccpyconvid(handle, id);
        id[8] = 0;
        // func and rip may fill their arrays without a terminator, so the hook gets copies in
        // buffers one byte longer.
        char func0[sizeof c->stat.func + 1], ip[sizeof c->stat.rip + 1];
        snprintf(func0, sizeof func0, "%.*s", (int)sizeof c->stat.func, c->stat.func);
        snprintf(ip, sizeof ip, "%.*s", (int)sizeof c->stat.rip, c->stat.rip);
        stx_start_hook(func0, server(c) ? 'S' : 'C', ip, c->dest, id);
    }
}

// Sets one text of the statistics block; with statistics tracing, a labelled
// line shows it.
template <size_t N>
static void set_text(RFC_CONN_HANDLE handle, char (RFC_STAT::*field)[N], const char *text, unsigned len,
                     const char *label)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    // N is deduced from the member, so the limit follows the declaration: 16 for lip, 33 for
    // ldest.
    set_field(c->stat.*field, N, text, len);
    if (stx_trace && label != nullptr)
        ab_rfctrc("%sGETINFO %s%.*s\n", who(c), label, (int)N, c->stat.*field);
}

void ab_rfcinitlip(RFC_CONN_HANDLE handle, const char *text, unsigned len)
{
    set_text(handle, &RFC_STAT::lip, text, len, nullptr);
}

void ab_rfcinitldest(RFC_CONN_HANDLE handle, const char *text, unsigned len)
{
    set_text(handle, &RFC_STAT::ldest, text, len, nullptr);
}

void ab_rfcinitip(RFC_CONN_HANDLE handle, const char *text, unsigned len)
{
    set_text(handle, &RFC_STAT::rip, text, len, "RIP   ");
}

void ab_rfcinitrdest(RFC_CONN_HANDLE handle, const char *text, unsigned len)
{
    set_text(handle, &RFC_STAT::rdest, text, len, "CDEST ");
}

void ab_rfcinitcaller(RFC_CONN_HANDLE handle, const char *text, unsigned len)
{
    set_text(handle, &RFC_STAT::caller, text, len, "RFC CALLER  ");
}

void ab_rfcinitdest(RFC_CONN_HANDLE handle, const char *text, unsigned len)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || text == nullptr)
        return;
    if (len >= 4 && memcmp(text, "a_rfc", 4) == 0)
        return;
    // The last byte of dest stays outside the copy, and the strlen below relies on it being zero.
    set_field(c->dest, sizeof c->dest - 1, text, len);
    c->destlen = (uint32_t)strlen(c->dest);
    if (stx_trace)
        ab_rfctrc("%sGETINFO DEST  %s\n", who(c), c->dest);
}

void ab_RfcStatisticSwitch(RFC_CONN_HANDLE handle, int off)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    // Affects the record alone: sums, statistics trace and end hook go on for the connection.
    if (off)
        c->stat.sw |= RFC_STAT_OFF;
    else
        c->stat.sw &= (unsigned char)~RFC_STAT_OFF;
}

void ab_RfcProfileFlag(int sw)
{
    stx_file_off = sw;
    // Switching the file off returns early and leaves the trace and the write threshold as they
    // were. Any other value reads RFCSTX again, but records are queued for 0 only.
    if (sw == 1)
        return;
    const char *v = getenv("RFCSTX");
    // "1" switches tracing on; "0", an empty value or a word without a leading number counts as
    // off.
    bool on = v != nullptr && strtol(v, nullptr, 10) != 0;
    stx_trace = on ? 1 : 0;
    stx_per_write = on ? 1 : RFC_STAT_BUFFERED;
}

// ---- the record ----

static void put_text(unsigned char *rec, size_t at, size_t width, const char *text, size_t max)
{
    // Stops at the field width, the source size or a terminator, whichever comes first. The rest
    // keeps the blanks that fill_record put there.
    for (size_t i = 0; i < width && i < max && text[i] != 0; i++)
        rec[at + i] = (unsigned char)text[i];
}

static void put_double(unsigned char *rec, size_t at, double v)
{
    static_assert(sizeof(double) == 8, "the record holds 8-byte doubles");
    // The bytes go in as the machine holds them, so a reader of the file needs the same byte
    // order.
    memcpy(rec + at, &v, sizeof v);
}

static bool blank_text(const char *t)
{
    return t[0] == 0 || t[0] == ' ';
}

static void fill_record(RFC_CNTL *c, unsigned char *rec)
{
    const RFC_STAT &s = c->stat;
    // The fields adjoin at fixed offsets, so one width cannot change alone: ldest at 72 takes 32
    // bytes, lip follows at 104, rdest at 120, and so on to tid at 330, which ends at 354. The
    // release fills 354 to 356, two blanks follow, and byte 359 closes the record.
    memset(rec, ' ', RFC_STAT_RECORD);
    rec[0] = '&';
    rec[1] = server(c) ? ' ' : 'X';
    size_t slen = strnlen(s.start, sizeof s.start);
    // The copies below read up to index 22, so a shorter start text leaves date, time and release
    // blank.
    if (slen > 22) {
        memcpy(rec + 2, s.start, 8);        // YYYYMMDD
        memcpy(rec + 10, s.start + 9, 6);   // HHMMSS
        memcpy(rec + 354, s.start + 20, 3); // release
    }
    char id[9];
    memcpy(id, c->convid, 8);
    id[8] = 0;
    // Unprintable bytes become blanks. Byte 16, the first of the id, later decides in ab_rfcprstat
    // whether the record is written.
    for (int i = 0; i < 8; i++)
        rec[16 + i] = (unsigned char)(id[i] >= 0x20 && id[i] < 0x7F ? id[i] : ' ');
    put_double(rec, 24, s.calls);
    put_double(rec, 32, s.calling_call);
    put_double(rec, 40, s.snd_call);
    put_double(rec, 48, s.rcv_call);
    put_double(rec, 56, s.exe_call);
    put_double(rec, 64, s.rexe_call);
    put_text(rec, 72, 32, s.ldest, sizeof s.ldest);
    put_text(rec, 104, 16, s.lip, sizeof s.lip);
    put_text(rec, 120, 32, s.rdest, sizeof s.rdest);
    put_text(rec, 152, 16, s.rip, sizeof s.rip);
    put_text(rec, 168, 13, blank_text(s.altuser) ? c->user : s.altuser, 13);
    put_text(rec, 181, 13, s.caller, sizeof s.caller);
    put_text(rec, 194, 64, c->dest, sizeof c->dest);
    put_text(rec, 258, 40, s.prog, sizeof s.prog);
    put_text(rec, 298, 32, s.func, sizeof s.func);
    put_text(rec, 330, 24, s.tid, sizeof s.tid);
    rec[359] = '&';
}

void ab_rfcclosestat(RFC_CONN_HANDLE handle, const char *tag)
{
    // These two tags leave the block untouched: no sums, no record and no new call.
    if (tag != nullptr && (strcmp(tag, ">CLOSE<") == 0 || strcmp(tag, ">ROLL<") == 0))
        return;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || (c->ioflags & RFC_IO_CLOSED) != 0)
        return;
    RFC_STAT &s = c->stat;
    // The call's values are zeroed at the end of this function, so each call enters the totals
    // once.
    s.rcv_conn += s.rcv_call;
    s.snd_conn += s.snd_call;
    s.exe_conn += s.exe_call;
    s.rexe_conn += s.rexe_call;
    s.calling_conn += s.calling_call;
    s.send_conn += s.send_call;
    s.recv_conn += s.recv_call;
    s.mon_rcv += s.rcv_call;
    s.mon_snd += s.snd_call;
    s.mon_exe += s.exe_call;
    s.mon_rexe += s.rexe_call;
    s.mon_calling += s.calling_call;
    if ((s.sw & RFC_STAT_OFF) == 0) {
        // A destination that is empty, blank or begins with '<' is replaced by the own one, for
        // the record and for later calls too.
        if (c->dest[0] == 0 || c->dest[0] == ' ' || c->dest[0] == '<') {
            snprintf(c->dest, sizeof c->dest, "%.*s", (int)sizeof s.ldest, s.ldest);
            c->destlen = (uint32_t)strlen(c->dest);
        }
        // An id of zeros alone counts as not yet known. It is fetched before the record is built,
        // since a record whose id does not begin with a digit is not written.
        bool noid = true;
        for (char ch : c->convid)
            if (ch != 0)
                noid = false;
        if (noid)
            ab_rfccpyconvid(handle, c->convid);
        if (blank_text(s.lip) || blank_text(s.ldest))
            ab_rfccpydestid(handle);
        if (stx_file_off == 0) {
            fill_record(c, stx_buf[stx_filled++]);
            if (stx_filled >= stx_per_write)
                ab_rfcprstat();
        }
    }
    // The trace and the end hook read the per-call values, so both must run before these are
    // cleared below.
    if (stx_trace) {
        ab_rfctrc("%sSTATISTIC [ON]\n", who(c));
        print_cntlinfo(handle, tag);
    }
    if (stx_end_hook != nullptr)
        stx_end_hook(s.snd_call, s.rcv_call, s.calling_call);
    // The next call starts; the connection's totals stay.
    s.seqno = ++stx_counter;
    memset(s.tid, 0, sizeof s.tid);
    s.rcv_cur = s.rcv_call = s.snd_cur = s.snd_call = 0;
    // Zero means "not yet in this call"; the tests on rend, wend and rstart depend on it.
    s.wstart = s.wend = s.rstart = s.rend = 0;
    s.rexe_call = s.exe_call = s.calling_call = s.send_call = s.recv_call = 0;
}

// Opens the record file for appending, owner-only, never through a
// symbolic link planted at its name.
static int open_stat_file(void)
{
    return DpOpenTrcFd(RFC_STAT_FILE, 1);
}

void ab_rfcprstat(void)
{
    if (stx_filled == 0)
        return;
    // If the file was switched off after records were queued, they are dropped by the reset below.
    if (stx_file_off == 0) {
        int fd = open_stat_file();
        if (fd >= 0) {
            // A record whose id does not begin with a digit is passed over and the loop goes on; a
            // short write ends it. The buffer counts as empty afterwards either way, so a full
            // disk cannot make it overflow.
            for (int i = 0; i < stx_filled; i++)
                if (stx_buf[i][16] >= '0' && stx_buf[i][16] <= '9' &&
                    write(fd, stx_buf[i], RFC_STAT_RECORD) != RFC_STAT_RECORD)
                    break;
            close(fd);
        }
    }
    stx_filled = 0;
}

void ab_rfcstatclose(void)
{
    // Writes out a partly filled buffer. The file is opened and closed at each write, so no
    // descriptor is left to close.
    ab_rfcprstat();
}

void ab_rfcstatremove(void)
{
    unlink(RFC_STAT_FILE);
}

void ab_rfcstat_init(void)
{
    stx_init = 1;
}

void ab_rfcstat_exit(void)
{
    stx_init = 0;
}

void print_cntlinfo(RFC_CONN_HANDLE handle, const char *tag)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    const RFC_STAT &s = c->stat;
    const char *w = who(c);
    ab_rfctrc("*> %s\n", tag != nullptr ? tag : "");
    ab_rfctrc("%sSTATISTIC [%s]\n", w, (s.sw & RFC_STAT_OFF) != 0 ? "OFF" : "ON ");
    // The fields are printed with a precision because a full one has no terminator.
    ab_rfctrc("* start........... %.48s\n", s.start);
    ab_rfctrc("* destination..... %.48s\n", c->dest);
    ab_rfctrc("* user............ %.13s\n", blank_text(s.altuser) ? c->user : s.altuser);
    if (server(c))
        ab_rfctrc("* caller.......... %.13s\n", s.caller);
    ab_rfctrc("* program......... %.8s\n", s.prog);
    ab_rfctrc("* function........ %.32s\n", s.func);
    ab_rfctrc("* ip.............. %.16s\n", s.lip);
    ab_rfctrc("* dest............ %.32s\n", s.ldest);
    ab_rfctrc("* rip............. %.16s\n", s.rip);
    ab_rfctrc("* rdest........... %.32s\n", s.rdest);
    ab_rfctrc("* tid............. %.24s\n", s.tid);
    ab_rfctrc("* call numbers.... %lf\n", s.calls);
    ab_rfctrc("* calling time.... %lf\n", s.calling_call);
    ab_rfctrc("* conversation ID. %.*s\n", 8, c->convid);
    ab_rfctrc("* execution time.. %lf\n", s.exe_call);
    ab_rfctrc("* remote exe. time %lf\n", s.rexe_call);
    ab_rfctrc("* received bytes.. %lf\n", s.rcv_call);
    ab_rfctrc("* receiving time.. %lf\n", s.recv_call);
    ab_rfctrc("* sent bytes...... %lf\n", s.snd_call);
    ab_rfctrc("* sending time.... %lf\n", s.send_call);
}

void ab_set_tracefunct(RFC_STAT_START_HOOK start, RFC_STAT_END_HOOK end)
{
    // Both hooks are replaced together; a null one is not called.
    stx_start_hook = start;
    stx_end_hook = end;
}
