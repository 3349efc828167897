// Character units of the one-byte build: ASCII, bytes, fields and rotating buffers.
#include "nlsui2.h"

#include <cstdlib>
#include <cstring>

// Implements character handling where a unit is one byte: thin wrappers over the C library,
// blank-padded fields, widening to 2-byte units and conversion to 7-bit ASCII. Names with an "s"
// work on terminated strings, those with an "n" on a counted run that gets no terminator. A unit
// of 0x80 or above is refused, replaced or passed through, depending on the function. The Vola
// functions return storage from one shared ring of buffers, so callers do not free a result and
// must use it before the ring comes round.
static const char nlsui2_what[] = "@(#) $Id: nlsui2.cpp 1 $";

const char *nlsui2_id(void) { return nlsui2_what; }

void *mallocU(size_t n) { return malloc(n); }
void *reallocU(void *p, size_t n) { return realloc(p, n); }
void *callocU(size_t n, size_t size) { return calloc(n, size); }
int memcmpU(const void *a, const void *b, size_t n) { return memcmp(a, b, n); }
void *memcpyU(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
void *memmoveU(void *d, const void *s, size_t n) { return memmove(d, s, n); }
void *memchrU(const void *s, int c, size_t n) { return const_cast<void *>(memchr(s, c, n)); }
void *memsetU(void *s, int c, size_t n) { return memset(s, c, n); }

// Fills exactly n units and writes no terminator: "AB" into a field of 5 gives "AB" and three
// blanks. Longer text is cut at n, and a null text gives an all-blank field.
void rscpuc_strfcpy(SAP_UC *field, const SAP_UC *text, int n)
{
    if (field == nullptr || n <= 0)
        return;
    int i = 0;
    if (text != nullptr)
        for (; i < n && text[i] != 0; i++)
            field[i] = text[i];
    for (; i < n; i++)
        field[i] = ' ';
}

// Unlike rscpuc_strfcpy, the text is bounded by `length` alone, so a zero byte inside it is copied
// like other data.
void rscpuc_strffcpy(SAP_UC *field, int n, const SAP_UC *text, int length)
{
    if (field == nullptr || n <= 0)
        return;
    int i = 0;
    if (text == nullptr) {
        // Null text with length 0 leaves the field as it was; null text with another length falls
        // through and blanks it.
        if (length == 0)
            return;
    } else {
        for (; i < n && i < length; i++)
            field[i] = text[i];
    }
    for (; i < n; i++)
        field[i] = ' ';
}

size_t UcsLen(const SAP_UC *s) { return strlen(s); }

size_t U4sLen(const SAP_U4 *s)
{
    size_t n = 0;
    while (s[n] != 0)
        n++;
    return n;
}

size_t Utf16sLen(const SAP_U2 *s)
{
    size_t n = 0;
    while (s[n] != 0)
        n++;
    return n;
}

SAP_U2 *U2sCpy(SAP_U2 *out, const SAP_U2 *in)
{
    // The + 1 takes the terminator along. memcpy requires that the two strings do not overlap.
    memcpy(out, in, (Utf16sLen(in) + 1) * sizeof(SAP_U2));
    return out;
}

SAP_U4 *U4sCpy(SAP_U4 *out, const SAP_U4 *in)
{
    memcpy(out, in, (U4sLen(in) + 1) * sizeof(SAP_U4));
    return out;
}

// Returns the position of the terminator, so a caller can append there; U2sCpy returns the start
// instead. The cast to unsigned char keeps a byte such as 0xE4 at 0x00E4, where a signed char
// would widen to 0xFFE4.
SAP_U2 *UcsToU2s(SAP_U2 *out, const SAP_UC *in)
{
    while (*in != 0)
        *out++ = (unsigned char)*in++;
    *out = 0;
    return out;
}

void UcnToU2n(SAP_U2 *out, const SAP_UC *in, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out[i] = (unsigned char)in[i];
}

// Each slot keeps its block for the life of the process; a block is only
// replaced when a bigger one is needed, and then only when the slot comes
// round again, i.e. after RSCPUC_VOLA_SLOTS further results.
static struct {
    void *block;
    size_t size;
} vola[RSCPUC_VOLA_SLOTS];
static int vola_next;

// Hands out the slots in turn, without clearing what an earlier result left in the block. Running
// out of memory ends the process, so callers need no null check.
void *rscpuc_next_buff(size_t size)
{
    // Without this, a first request of size 0 would pass the size test below and return the slot's
    // null block.
    if (size == 0)
        size = 1;
    int slot = vola_next;
    vola_next = (vola_next + 1) % RSCPUC_VOLA_SLOTS;
    if (vola[slot].size < size) {
        // The old contents are not carried over, because the result that used this slot has
        // expired by now. On first use the block is null, which free accepts.
        free(vola[slot].block);
        vola[slot].block = malloc(size);
        if (vola[slot].block == nullptr)
            abort();
        vola[slot].size = size;
    }
    return vola[slot].block;
}

static unsigned long a7_errcnt;      // UcToA7, B8ToA7
static unsigned long u2a7_errcnt;    // U2ToA7
static unsigned long u8a7_errcnt;    // Utf8ToA7
static unsigned long vola_a7_errcnt; // UcsToA7sVola, UcnToA7nVola (no reader)

static SAP_A7 vola_a7(SAP_UC c)
{
    if ((unsigned char)c < 0x80)
        return c;
    vola_a7_errcnt++;
    return '#';
}

SAP_A7 UcToA7(SAP_UC c)
{
    if ((unsigned char)c < 0x80)
        return c;
    a7_errcnt++;
    return '#';
}

SAP_A7 B8ToA7(SAP_B8 c)
{
    if (c < 0x80)
        return (SAP_A7)c;
    a7_errcnt++;
    return '#';
}

// Works on single units, so a surrogate pair gives two '#' and counts twice.
SAP_A7 U2ToA7(SAP_U2 u)
{
    if (u < 128)
        return (SAP_A7)(u & 0xFF);
    u2a7_errcnt++;
    return '#';
}

// Works byte by byte: a two-byte UTF-8 character becomes "##" and adds 2 to the counter.
SAP_A7 Utf8ToA7(SAP_UTF8 b)
{
    if (b < 0x80)
        return (SAP_A7)b;
    u8a7_errcnt++;
    return '#';
}

unsigned long UcsToA7s_ErrCnt(void) { return a7_errcnt; }
void UcsToA7s_ErrReset(void) { a7_errcnt = 0; }

SAP_UC *A7sToUcs(SAP_UC *out, const SAP_A7 *in)
{
    return strcpy(out, in);
}

void A7nToUcn(SAP_UC *out, const SAP_A7 *in, size_t n) { memmove(out, in, n); }

// On failure the output is still a terminated string holding the ASCII prefix: "ab", 0xE4, "c"
// leaves "ab" and returns 1.
int UcsToA7sCheck(SAP_A7 *out, const SAP_UC *in)
{
    for (;; in++, out++) {
        if ((unsigned char)*in >= 0x80) {
            *out = 0;
            return 1;
        }
        *out = *in;
        if (*in == 0)
            return 0;
    }
}

// On failure the units before the offending one are already written and the rest of the output is
// untouched.
int UcnToA7nCheck(SAP_A7 *out, const SAP_UC *in, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if ((unsigned char)in[i] >= 0x80)
            return 1;
        out[i] = in[i];
    }
    return 0;
}

// A substitute outside ASCII would put back the very kind of byte being replaced, so '#' stands in
// for it.
static SAP_A7 a7subst(SAP_UC subst)
{
    return (unsigned char)subst >= 0x80 ? '#' : subst;
}

void UcsToA7sSubst(SAP_A7 *out, const SAP_UC *in, SAP_UC subst)
{
    SAP_A7 s = a7subst(subst);
    for (; *in != 0; in++, out++)
        *out = (unsigned char)*in >= 0x80 ? s : *in;
    *out = 0;
}

void UcnToA7nSubst(SAP_A7 *out, const SAP_UC *in, size_t n, SAP_UC subst)
{
    SAP_A7 s = a7subst(subst);
    for (size_t i = 0; i < n; i++)
        out[i] = (unsigned char)in[i] >= 0x80 ? s : in[i];
}

// Replacements here and in the Subst functions are not counted, so UcsToA7s_ErrCnt does not reveal
// them.
void UcnToA7n(SAP_A7 *out, const SAP_UC *in, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out[i] = (unsigned char)in[i] >= 0x80 ? '#' : in[i];
}

void UcnToB7n(char *out, const SAP_UC *in, size_t n) { memmove(out, in, n); }

// Copies bytes of 0x80 and above unchanged and returns the position of the terminator, not the
// start. memmove lets the buffers overlap.
char *UcsToB7s(char *out, const SAP_UC *in)
{
    size_t n = strlen(in);
    memmove(out, in, n + 1);
    return out + n;
}

SAP_UC *A7sToUcsVola(const SAP_A7 *in)
{
    size_t n = strlen(in);
    SAP_UC *out = (SAP_UC *)rscpuc_next_buff(n + 1);
    memcpy(out, in, n + 1);
    return out;
}

SAP_UC *A7nToUcnVola(const SAP_A7 *in, size_t n)
{
    SAP_UC *out = (SAP_UC *)rscpuc_next_buff(n);
    memcpy(out, in, n);
    return out;
}

// A7sToUcsVola is a plain byte copy, so sharing it loses no 8-bit characters.
char *UcsToB7sVola(const SAP_UC *in) { return A7sToUcsVola(in); }

SAP_A7 *UcsToA7sVola(const SAP_UC *in)
{
    size_t n = strlen(in);
    SAP_A7 *out = (SAP_A7 *)rscpuc_next_buff(n + 1);
    for (size_t i = 0; i < n; i++)
        out[i] = vola_a7(in[i]);
    out[n] = 0;
    return out;
}

// The result has exactly n units and no terminator, so the caller must keep n. With n of 0 the
// pointer is still valid.
SAP_A7 *UcnToA7nVola(const SAP_UC *in, size_t n)
{
    SAP_A7 *out = (SAP_A7 *)rscpuc_next_buff(n);
    for (size_t i = 0; i < n; i++)
        out[i] = vola_a7(in[i]);
    return out;
}
