// RFC trace of the engine: switches, operation lines, masked hex dumps,
// error entries and the trace directory.
#include "abrfclog.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "abrfcio.h"
#include "abrfctrc.h"
#include "dptrace.h"
#include "rstg.h"

// ---- following a stream for masking ----

enum { RFC_MS_HEAD = 0, RFC_MS_DATA, RFC_MS_TRAIL, RFC_MS_REGION, RFC_MS_LOST };

// The 12-byte communication header to an R/3 partner begins "RFC" in
// EBCDIC; the 75-byte logon block to an R/2 partner begins "CONNCPIC" and
// holds the password at bytes 27 to 34.
static const unsigned char EBC_RFC[3] = {0xD9, 0xC6, 0xC3};
static const unsigned char EBC_CONNCPIC[8] = {0xC3, 0xD6, 0xD5, 0xD5, 0xC3, 0xD7, 0xC9, 0xC3};
enum {
    R3_HEADER = 12,
    R2_BLOCK = 75,
    R2_PASSWORD = 27,
    R2_PASSWORD_END = 35,
    ITEM_UP = 0x0001,
};

int rfcmask_secret(unsigned id)
{
    switch (id) {
    case 0x0111:  // logon user
    case 0x0112:  // logon password in the clear
    case 0x0117:  // logon password, scrambled
    case 0x0204:  // parameter value, scrambled (a new password)
    case 0x0670:  // logon ticket
    case 0x0671:  // logon ticket, or its request
        return 1;
    default:
        return 0;
    }
}

void rfcmask_reset(RFC_MASKSCAN *s)
{
    memset(s, 0, sizeof *s);
}

void rfcmask_lost(RFC_MASKSCAN *s)
{
    s->state = RFC_MS_LOST;
}

static void region(RFC_MASKSCAN *s, uint32_t left, uint32_t pos, uint32_t from, uint32_t to)
{
    s->state = RFC_MS_REGION;
    s->hn = 0;
    s->left = left;
    s->rpos = pos;
    s->mfrom = from;
    s->mto = to;
}

static void start_item(RFC_MASKSCAN *s, unsigned id, uint32_t len)
{
    s->hn = 0;
    // Not an RFC item stream at all: nothing after it can be trusted.
    if (id == 0x0000 || id == 0x2020 || id == 0x4040 || id == 0xC6D9) {
        s->state = RFC_MS_LOST;
        return;
    }
    s->id = (uint16_t)id;
    s->secret = (uint8_t)rfcmask_secret(id);
    s->left = len;
    s->tn = 0;
    s->state = len > 0 ? RFC_MS_DATA : RFC_MS_TRAIL;
}

// One more header byte has been collected.
static void head_step(RFC_MASKSCAN *s)
{
    const unsigned char *h = s->hdr;
    if (s->hn == 3 && memcmp(h, EBC_RFC, 3) == 0) {
        region(s, R3_HEADER - 3, 3, 0, 0);
        return;
    }
    if (s->hn == 4) {
        unsigned id = (unsigned)h[0] << 8 | h[1];
        if (id == ITEM_UP) {
            // An up marker: id, node id, four zero bytes, no trailer.
            region(s, 4, 4, 0, 0);
            return;
        }
        if (memcmp(h, EBC_CONNCPIC, 4) == 0 || (h[2] == 0xFF && h[3] == 0xFF))
            return;  // eight bytes are needed to tell
        start_item(s, id, (uint32_t)h[2] << 8 | h[3]);
        return;
    }
    if (s->hn == 8) {
        unsigned id = (unsigned)h[0] << 8 | h[1];
        if (memcmp(h, EBC_CONNCPIC, 4) == 0) {
            if (memcmp(h, EBC_CONNCPIC, 8) == 0) {
                region(s, R2_BLOCK - 8, 8, R2_PASSWORD, R2_PASSWORD_END);
                return;
            }
            // An item after all; four of its data bytes have gone by.
            start_item(s, id, ((uint32_t)h[2] << 8 | h[3]) - 4);
            return;
        }
        uint32_t len = (uint32_t)h[4] << 24 | (uint32_t)h[5] << 16 | (uint32_t)h[6] << 8 | h[7];
        // Every long form is an item, however short, with its trailer: the
        // reader knows no node markers and takes one as an empty item. A
        // node marker sent as such has no trailer, so what follows it is
        // masked whole, since the reader cannot follow it either.
        start_item(s, id, len);
    }
}

void rfcmask_run(RFC_MASKSCAN *s, const unsigned char *data, size_t n, unsigned char *out)
{
    size_t i = 0;
    while (i < n) {
        switch (s->state) {
        case RFC_MS_LOST:
            if (out != nullptr)
                memset(out + i, RFC_MASK_CHAR, n - i);
            i = n;
            break;
        case RFC_MS_DATA: {
            size_t k = n - i < s->left ? n - i : s->left;
            if (out != nullptr) {
                if (s->secret)
                    memset(out + i, RFC_MASK_CHAR, k);
                else
                    memcpy(out + i, data + i, k);
            }
            i += k;
            s->left -= (uint32_t)k;
            if (s->left == 0) {
                s->state = RFC_MS_TRAIL;
                s->tn = 0;
            }
            break;
        }
        case RFC_MS_REGION: {
            size_t k = n - i < s->left ? n - i : s->left;
            for (size_t j = 0; j < k; j++, s->rpos++)
                if (out != nullptr)
                    out[i + j] = s->rpos >= s->mfrom && s->rpos < s->mto ? (unsigned char)RFC_MASK_CHAR : data[i + j];
            i += k;
            s->left -= (uint32_t)k;
            if (s->left == 0) {
                s->state = RFC_MS_HEAD;
                s->hn = 0;
            }
            break;
        }
        case RFC_MS_TRAIL:
            if (out != nullptr)
                out[i] = data[i];
            s->trl[s->tn++] = data[i++];
            if (s->tn == 2) {
                unsigned id = (unsigned)s->trl[0] << 8 | s->trl[1];
                s->state = id == s->id ? RFC_MS_HEAD : RFC_MS_LOST;
                s->hn = 0;
            }
            break;
        default:
            if (out != nullptr)
                out[i] = data[i];
            s->hdr[s->hn++] = data[i++];
            head_step(s);
            break;
        }
    }
}

// A marker where the route reader takes one: "/H/", "/S/", "/P/" or "/W/",
// upper case only, wholly before end.
static bool route_marker(const char *p, const char *end)
{
    if (end - p < 3 || p[0] != '/' || p[2] != '/')
        return false;
    char c = p[1];
    return c == 'H' || c == 'S' || c == 'P' || c == 'W';
}

// A password part of a route at p, wholly before end: "/P/" or "/W/", and
// with anyCase also "/p/" or "/w/", unless the last '/' of such a
// lower-case part begins a marker of the reader ("/p/P/x" holds the
// password x, not P/x).
static bool password_marker(const char *p, const char *end, bool anyCase)
{
    if (end - p < 3 || p[0] != '/' || p[2] != '/')
        return false;
    char c = p[1];
    if (c == 'P' || c == 'W')
        return true;
    return anyCase && (c == 'p' || c == 'w') && !route_marker(p + 2, end);
}

// Copies [p, end) to out at *k with each password part shown as "*": the
// marker stays, the password goes. The route reader takes a password up to
// its next marker, so a '/' (or a lower-case marker) inside a password
// does not end it. Never more than size - 1 characters in out.
static void mask_span(const char *p, const char *end, char *out, size_t *k, size_t size, bool anyCase = true)
{
    while (p < end && *k + 1 < size) {
        if (password_marker(p, end, anyCase)) {
            for (int i = 0; i < 3 && *k + 1 < size; i++)
                out[(*k)++] = p[i];
            p += 3;
            while (p < end && !route_marker(p, end))
                p++;
            if (*k + 1 < size)
                out[(*k)++] = '*';
            continue;
        }
        out[(*k)++] = *p++;
    }
}

void rfc_maskroute(const char *in, char *out, size_t size)
{
    if (size == 0)
        return;
    size_t k = 0;
    const char *p = in != nullptr ? in : "";
    mask_span(p, p + strlen(p), out, &k, size);
    out[k] = 0;
}

// Words of a command line are what its arguments are split into: a tab,
// carriage return or line feed stays inside its word, and so inside a
// password, as the route reader takes it.
static bool word_end(char c)
{
    return c == 0 || c == ' ';
}

// One word [w, end): in a word where a route stands every password part,
// either case; elsewhere only the upper-case parts: a connect string takes
// its first "/P/" part for a route password wherever it stands, while a
// directory named p or w is no password.
static void mask_word(const char *w, const char *end, char *out, size_t *k, size_t size)
{
    bool route = false;
    for (const char *p = w; p + 2 < end && !route; p++)
        route = p[0] == '/' && p[1] == 'H' && p[2] == '/';
    route = route || password_marker(w, end, true);
    mask_span(w, end, out, k, size, route);
}

void rfc_masktext(const char *in, char *out, size_t size)
{
    if (size == 0)
        return;
    size_t k = 0;
    const char *p = in != nullptr ? in : "";
    while (*p != 0 && k + 1 < size) {
        if (word_end(*p)) {
            out[k++] = *p++;
            continue;
        }
        const char *w = p;
        while (!word_end(*p))
            p++;
        // Only now is the word's end known: a word of one '/' ends with the
        // text, and nothing behind its terminator may be read.
        mask_word(w, p, out, &k, size);
    }
    out[k] = 0;
}

void rfc_maskword(const char *in, char *out, size_t size)
{
    if (size == 0)
        return;
    size_t k = 0;
    const char *p = in != nullptr ? in : "";
    mask_word(p, p + strlen(p), out, &k, size);
    out[k] = 0;
}

// ---- switches ----

static long env_number(const char *name)
{
    const char *v = abrfc_getenv(name);
    return v != nullptr ? strtol(v, nullptr, 10) : 0;
}

int ab_RfcIsTrace(RFC_CONN_HANDLE handle)
{
    if (env_number("RFC_TRACE") != 0 || env_number("CPIC_TRACE") != 0)
        return 1;
    if (handle == 0)
        return 0;
    RFC_CNTL *c = ab_rfccntl(handle);
    return c != nullptr && (c->optflags & RFC_OPT_TRACE) != 0 ? 1 : 0;
}

static int set_trace_flag(RFC_CONN_HANDLE, RFC_CNTL *c, void *on, void *)
{
    if (*(int *)on != 0)
        c->optflags |= RFC_OPT_TRACE;
    else
        c->optflags &= (uint8_t)~RFC_OPT_TRACE;
    c->owntrace = c->optflags & RFC_OPT_TRACE;
    return 0;
}

void ab_RfcSetTrace(RFC_CONN_HANDLE handle, int on)
{
    if (handle != 0) {
        RFC_CNTL *c = ab_rfccntl(handle);
        if (c != nullptr) {
            int bit = on & 1;
            set_trace_flag(handle, c, &bit, nullptr);
        }
        return;
    }
    if (on != 0) {
        char v[16];
        snprintf(v, sizeof v, "%01d", on);
        abrfc_putenv("RFC_TRACE", v);
    } else {
        abrfc_putenv("RFC_TRACE", "0");
        abrfc_putenv("CPIC_TRACE", "0");
    }
    ab_rfcEnumHandles(nullptr, RFC_ST_INUSE, 0, set_trace_flag, &on, nullptr);
}

// ---- lines ----

void ab_rfcxtrc(const char *text, int place)
{
    ab_rfctrc("%s : %d\n", text, place);
}

void ab_rfcytrc(const char *text, int place)
{
    ab_rfctrc("%s : %d\n%s\n", text, place, ab_rfcmsgget());
}

static bool devtrace_rfc(void)
{
    if (ct_level < 2)
        return false;
    int level = 0;
    return CTrcGetParam(ab_tf, CTP_LEVEL, &level) == 0 && level >= 2;
}

static void to_devtrace(const char *prefix, const char *text)
{
    if (ct_level > 1) {
        DpLock();
        EntLev = 1;
        DpTrc(ab_tf, "%s%s", prefix, text);
        EntLev = 2;
        DpUnlock();
    }
}

enum { HEX_LINE = 128, HEX_INDENT_MAX = 32 };

static int hexline(char *out, int indent, unsigned offset, const unsigned char *p, unsigned n)
{
    unsigned char b[16] = {};
    memcpy(b, p, n);
    int k = snprintf(out, HEX_LINE, "%*s%06x | ", indent, "", offset);
    for (int g = 0; g < 4; g++)
        k += snprintf(out + k, HEX_LINE - k, "%02X%02X%02X%02X ", b[4 * g], b[4 * g + 1], b[4 * g + 2], b[4 * g + 3]);
    out[k++] = '|';
    for (int i = 0; i < 16; i++)
        out[k++] = b[i] >= 0x20 && b[i] < 0x7F ? (char)b[i] : '.';
    out[k++] = '|';
    out[k++] = '\n';
    out[k] = 0;
    return k;
}

static int clamp_indent(int indent)
{
    return indent < 0 ? 0 : indent > HEX_INDENT_MAX ? HEX_INDENT_MAX : indent;
}

void rfc_hexdump(FILE *stream, int indent, const void *data, unsigned length)
{
    if (stream == nullptr || data == nullptr || length == 0)
        return;
    const auto *p = (const unsigned char *)data;
    char line[HEX_LINE];
    for (unsigned off = 0; off < length; off += 16) {
        unsigned n = length - off < 16 ? length - off : 16;
        hexline(line, clamp_indent(indent), off, p + off, n);
        fputs(line, stream);
    }
}

static void dump_to_trace(const unsigned char *p, unsigned length)
{
    char line[HEX_LINE];
    for (unsigned off = 0; off < length; off += 16) {
        unsigned n = length - off < 16 ? length - off : 16;
        int k = hexline(line, 0, off, p + off, n);
        ab_rfctrcN(line, (size_t)k, 0);
    }
}

static void op_line(RFC_CNTL *c, const char *tag)
{
    char line[320];
    char host[sizeof c->phost];
    rfc_maskroute(c->phost, host, sizeof host);
    int namelen = (int)(c->namelen < 12 ? c->namelen : 12);
    int k = snprintf(line, sizeof line, ">>>> [%u] %-12.*s : %-4s %s >>> %s.\n", (unsigned)c->handle, namelen, c->name,
                     rfctype(c->channel), host, tag != nullptr ? tag : "");
    if (k < 0)
        return;
    if (k >= (int)sizeof line)
        k = (int)sizeof line - 1;
    ab_rfctrcN(line, (size_t)k, 0);
    to_devtrace("RFC ", line);
}

void rfctrace_stream(RFC_CNTL *c, const char *tag, const void *data, unsigned length, RFC_MASKSCAN *s)
{
    if (c == nullptr)
        return;
    const auto *p = (const unsigned char *)data;
    bool on = (c->optflags & RFC_OPT_TRACE) != 0 || devtrace_rfc();
    if (!on) {
        // Untraced bytes are not followed (that would cost every transfer);
        // should tracing start within this message, the rest of it is
        // masked whole, and the next message is followed from its start.
        if (s != nullptr && p != nullptr && length > 0)
            s->state = RFC_MS_LOST;
        return;
    }
    op_line(c, tag);
    if (p == nullptr || length == 0)
        return;
    RFC_MASKSCAN fresh;
    if (s == nullptr) {
        rfcmask_reset(&fresh);
        s = &fresh;
    }
    auto *masked = (unsigned char *)ab_GetBuffer(length);
    rfcmask_run(s, p, length, masked);
    if (masked != nullptr) {
        if ((c->exflags & RFC_EX_SECRET) != 0)
            memset(masked, RFC_MASK_CHAR, length);
        dump_to_trace(masked, length);
        ab_FreeBuffer(masked);
    }
}

void rfctrace(RFC_CNTL *c, const char *tag, const void *data, unsigned length)
{
    rfctrace_stream(c, tag, data, length, nullptr);
}

void rfcerrtrc(void)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return;
    RFC_CNTL *c = ab_rfccntl(g->err.handle);
    if (c == nullptr || (c->optflags & RFC_OPT_TRACE) == 0)
        return;
    RFC_LAST_ERROR_EX rec;
    int none = ab_rfceinfo2(&rec, 0);
    size_t n = strnlen(rec.message, sizeof rec.message - 1);
    while (n > 0 && !(rec.message[n - 1] > ' ' && rec.message[n - 1] < 0x7F))
        n--;
    rec.message[n] = 0;
    char text[700];
    int k;
    if (none != 0)
        k = snprintf(text, sizeof text, "---> RFC MESSAGE/ERROR : no detailed info available.\n");
    else
        k = snprintf(text, sizeof text, "---> RFC MESSAGE/ERROR : %d\n*  %s\n*  %s\n", (int)rec.group, rec.key,
                     rec.message);
    if (k < 0)
        return;
    if (k >= (int)sizeof text)
        k = (int)sizeof text - 1;
    ab_rfctrcN(text, (size_t)k, 1);
    to_devtrace("RFC * ", text);
}

// ---- trace directory ----

static bool separator(char ch)
{
    return ch == '/' || ch == '\\';
}

int rfctraceResetTraceDir(const char *directory)
{
    if (directory == nullptr || directory[0] == 0 || (separator(directory[0]) && directory[1] == 0))
        return 0;
    char current[RFC_ENV_VALUE + 1] = {};
    const char *set = abrfc_getenv("RFC_TRACE_DIR");
    if (set != nullptr) {
        snprintf(current, sizeof current, "%s", set);
        size_t n = strlen(current);
        while (n > 1 && separator(current[n - 1]))
            current[--n] = 0;
        size_t m = strlen(directory);
        if (strncmp(current, directory, n > m ? n : m) == 0)
            return 0;
    } else if (getcwd(current, sizeof current) == nullptr) {
        current[0] = 0;
    }
    bool written = ab_RfcTraceWritten() != 0;
    if (written)
        ab_rfctrc("Closing trace file.\nNew trace written in directory\n\t>%.128s<\n", directory);
    abrfc_putenv("RFC_TRACE_DIR", directory);
    ab_RfcTraceFile(nullptr);
    ab_RfcTraceResetPath();
    if (written)
        ab_rfctrc("Old traces/error files might be found in directory\n\t>%.128s<\n", current);
    return 0;
}

void rfctraceInit(void) {}
void rfctraceClose(void) {}
void rfctraceTerminate(void) {}
