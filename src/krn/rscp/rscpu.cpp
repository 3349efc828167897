// Unicode transformation formats UTF-7, UTF-8, UTF-16 and UCS-4.
#include "rscpu.h"

#include <cstdio>
#include <cstring>

// Converts text between UTF-7, UTF-8, UTF-16, single 16-bit units and UCS-4. Callers pass the
// addresses of their input and output pointers, which are moved to where the conversion stopped.
// UTF-7 has its own encoder and decoder, which build their lookup tables on first use and record
// errors through rscpe__error under the name held here. The other conversions run through convert,
// which joins a reader for the source form to a writer for the target form and just returns a
// code.
static const char rscpu_what[] = "@(#) $Id: //tarvex/src/krn/rscp/rscpu.cpp#1 $";

// ---------------------------------------------------------------- UTF-7 ----

static const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char direct_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'(),-./:?";
static const char optional_chars[] = "!\"#$%&*;<=>@[]^_`{|}";
static const char white_chars[] = " \t\r\n";

static bool utf7_ready;
static unsigned char must_shift_optional[128];  // optional characters direct
static unsigned char must_shift_safe[128];      // optional characters shifted too
static signed char b64_value[256];              // -1: not an alphabet character

static void utf7_init(void)
{
    if (utf7_ready)
        return;
    // Marks every character for shifting and then clears the listed ones, so characters in no
    // list, such as '+', backslash and '~', stay marked in both tables.
    for (int c = 0; c < 128; c++)
        must_shift_optional[c] = must_shift_safe[c] = 1;
    for (const char *p = direct_chars; *p; p++)
        must_shift_optional[(unsigned char)*p] = must_shift_safe[(unsigned char)*p] = 0;
    for (const char *p = white_chars; *p; p++)
        must_shift_optional[(unsigned char)*p] = must_shift_safe[(unsigned char)*p] = 0;
    for (const char *p = optional_chars; *p; p++)
        must_shift_optional[(unsigned char)*p] = 0;
    memset(b64_value, -1, sizeof b64_value);
    for (int i = 0; i < 64; i++)
        b64_value[(unsigned char)b64_alphabet[i]] = (signed char)i;
    utf7_ready = true;
}

// The range test comes first because c may be a 32-bit value far outside b64_value.
static bool is_b64(uint32_t c) { return c < 128 && b64_value[c] >= 0; }

// Every error is accepted (all bits), so it is recorded and returned, never fatal.
static int utf7_error(int code, int number, int line, const char *text, const void *rest, size_t restLength)
{
    int len = restLength > 64 ? 64 : (int)restLength;
    return rscpe__error(code, RSCPE_ALL_BITS, rscpu_what, number, line, text, nullptr,
                        (const char *)rest, rest != nullptr ? len : 0, nullptr, 0);
}

// Each character is first encoded into tmp with copies of the run state; output, state and input
// move on together only if all of it fits. So a stop leaves *in at the first character not
// converted. Between characters, 4, 2 or 0 bits wait in bits, because 16-bit units are cut into
// sixes.
template <typename U>
static int to_utf7(const U **in, const U *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd, int optionalDirect,
                   int verbose, bool wide)
{
    utf7_init();
    const unsigned char *shift = optionalDirect ? must_shift_optional : must_shift_safe;
    const U *i = *in;
    SAP_UTF8 *o = *out;
    bool inRun = false;
    uint32_t bits = 0;
    unsigned nbits = 0;
    int rc = 0;
    while (i < inEnd) {
        uint32_t c = (uint32_t)*i;
        // Only 32-bit input is limited, and 0xFFFD is the lowest value refused. 16-bit input goes
        // through unit by unit, surrogates included.
        if (wide && c >= 0xFFFD) {
            char value[16];
            snprintf(value, sizeof value, "%08lx", (unsigned long)c);
            rc = rscpe__error(RSCPEINVAL, RSCPE_ALL_BITS, rscpu_what, 1, __LINE__,
                              "Cannot convert 32 Bit to UTF-7", nullptr, value, -1, nullptr, 0);
            break;
        }
        bool mustShift = c >= 128 || shift[c];
        // Bytes this character produces, including the close of a run.
        SAP_UTF8 tmp[16];
        // No character yields more than five bytes, for instance '+', two digits, a padded digit
        // and '-' when a run opens and closes at once.
        size_t n = 0;
        bool run = inRun;
        uint32_t b = bits;
        unsigned nb = nbits;
        // A '+' outside a run does not open one, since it is written as "+-" below; inside a run
        // it is encoded like any shifted character.
        if (mustShift && (run || c != '+')) {
            if (!run) {
                tmp[n++] = '+';
                run = true;
            }
            // The 16 bits join those left over and go out in sixes from the top. 0x00A3 in a new
            // run gives 000000 = 'A' and 001010 = 'K' and keeps 0011; the close pads this to
            // 001100 = 'M', so the run reads "+AKM".
            b = (b << 16) | (c & 0xFFFF);
            nb += 16;
            while (nb >= 6) {
                nb -= 6;
                tmp[n++] = (SAP_UTF8)b64_alphabet[(b >> nb) & 0x3F];
            }
            b &= (1u << nb) - 1;
        } else {
            if (run) {
                if (nb > 0)
                    tmp[n++] = (SAP_UTF8)b64_alphabet[(b << (6 - nb)) & 0x3F];
                // A byte outside the alphabet ends a run by itself. The '-' is needed before a
                // base64 character, which would be read as part of the run, and before a real '-',
                // which the decoder would swallow.
                if (verbose || is_b64(c) || c == '-')
                    tmp[n++] = '-';
                run = false;
                b = 0;
                nb = 0;
            }
            tmp[n++] = (SAP_UTF8)c;
            if (c == '+')
                tmp[n++] = '-';
        }
        if (run && i + 1 == inEnd) {  // end of input closes the run
            if (nb > 0)
                tmp[n++] = (SAP_UTF8)b64_alphabet[(b << (6 - nb)) & 0x3F];
            if (verbose)
                tmp[n++] = '-';
            run = false;
            b = 0;
            nb = 0;
        }
        // A character that leaves the run open is taken only with room for
        // the run's close behind it (its last bits and "-"), so a stop never
        // leaves bits of a character counted as converted unwritten.
        size_t close = run ? (nb > 0 ? 1u : 0u) + 1u : 0u;
        // If 0x00A3 opens a run and more input follows, n is 3 and 4 bits are left, so close is 2
        // and five bytes must be free.
        if ((size_t)(outEnd - o) < n + close) {
            // The run left open by the stop is closed, always with "-": what
            // the caller writes next may be a base64 character (or the "+"
            // of a new run) that would otherwise be read as part of this run.
            if (inRun && (size_t)(outEnd - o) >= (nbits > 0 ? 1u : 0u) + 1u) {
                // Uses bits and nbits, not b and nb, because the character at i has not been
                // taken.
                if (nbits > 0)
                    *o++ = (SAP_UTF8)b64_alphabet[(bits << (6 - nbits)) & 0x3F];
                *o++ = '-';
            }
            rc = utf7_error(RSCPETOOLONG, 2, __LINE__, "dest buffer overflow", nullptr, 0);
            break;
        }
        memcpy(o, tmp, n);
        o += n;
        inRun = run;
        bits = b;
        nbits = nb;
        i++;
    }
    if (rc == RSCPEINVAL && inRun) {  // stopped inside a run by a refused value
        if (nbits > 0 && o < outEnd)
            *o++ = (SAP_UTF8)b64_alphabet[(bits << (6 - nbits)) & 0x3F];
        if (verbose && o < outEnd)
            *o++ = '-';
    }
    *in = i;
    *out = o;
    return rc;
}

int U2nToUtf7n(const SAP_U2 **in, const SAP_U2 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd,
               int optionalDirect, int verbose)
{
    return to_utf7(in, inEnd, out, outEnd, optionalDirect, verbose, false);
}

int U4nToUtf7n(const SAP_U4 **in, const SAP_U4 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd,
               int optionalDirect, int verbose)
{
    return to_utf7(in, inEnd, out, outEnd, optionalDirect, verbose, true);
}

// Malformed input does not stop the decoder: it is recorded, decoding goes on, and the last such
// error is returned at the end. Only a full destination ends the loop early.
template <typename U>
static int from_utf7(const SAP_UTF8 **in, const SAP_UTF8 *inEnd, U **out, const U *outEnd)
{
    utf7_init();
    const SAP_UTF8 *i = *in;
    U *o = *out;
    int rc = 0;
    while (i < inEnd) {
        SAP_UTF8 c = *i;
        if (c != '+') {
            if (o >= outEnd) {
                *in = i;
                *out = o;
                return utf7_error(RSCPETOOLONG, 3, __LINE__, "dest buffer overflow", nullptr, 0);
            }
            if (c >= 128)
                rc = utf7_error(RSCPEINVAL, 4, __LINE__, "UTF-7 source: non-ASCII character", i,
                                (size_t)(inEnd - i));
            *o++ = c;
            i++;
            continue;
        }
        // A run: '+' then base64 characters, ended by any other byte; '-' is consumed.
        const SAP_UTF8 *start = i++;
        uint32_t bits = 0;
        unsigned nbits = 0;
        size_t units = 0;
        while (i < inEnd && is_b64(*i)) {
            // A unit is written as soon as 16 bits are there. "AKM" gives 18 bits,
            // 0000000010100011 and 00, which are the unit 0x00A3 and two zero pad bits.
            bits = (bits << 6) | (uint32_t)b64_value[*i];
            nbits += 6;
            if (nbits >= 16) {
                nbits -= 16;
                if (o >= outEnd) {
                    *in = i;
                    *out = o;
                    return utf7_error(RSCPETOOLONG, 3, __LINE__, "dest buffer overflow", nullptr, 0);
                }
                *o++ = (U)((bits >> nbits) & 0xFFFF);
                units++;
            }
            // Drops the bits already written, so that after the run bits holds only the padding,
            // which is checked for zero below.
            bits &= (1u << nbits) - 1;
            i++;
        }
        bool dash = i < inEnd && *i == '-';
        if (units == 0 && nbits == 0 && dash && i == start + 1) {  // "+-"
            // On overflow the input goes back to the '+', so that the next call sees the whole
            // "+-" again.
            if (o >= outEnd) {
                *in = start;
                *out = o;
                return utf7_error(RSCPETOOLONG, 3, __LINE__, "dest buffer overflow", nullptr, 0);
            }
            *o++ = '+';
        } else {
            if (units == 0)
                rc = utf7_error(RSCPEINVAL, 5, __LINE__, "no 16-B character after '+'", start,
                                (size_t)(inEnd - start));
            if (bits != 0)
                rc = utf7_error(RSCPEINVAL, 6, __LINE__, "UTF-7 source: non-zero pad bits", start,
                                (size_t)(inEnd - start));
        }
        // Only '-' is consumed. Another byte that ended the run is left for the main loop: "+AKM."
        // gives 0x00A3 and then '.'.
        if (dash)
            i++;
    }
    *in = i;
    *out = o;
    return rc;
}

int Utf7nToU2n(const SAP_UTF8 **in, const SAP_UTF8 *inEnd, SAP_U2 **out, const SAP_U2 *outEnd)
{
    return from_utf7(in, inEnd, out, outEnd);
}

// Each 16-bit unit gets an element of its own; a surrogate pair is not joined into one value.
int Utf7aToU4a(const SAP_UTF8 **in, const SAP_UTF8 *inEnd, SAP_U4 **out, const SAP_U4 *outEnd)
{
    return from_utf7(in, inEnd, out, outEnd);
}

// ------------------------------------------------- UTF-8, UTF-16, UCS-4 ----

static const uint32_t utf8_offsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                         0x03C82080u, 0xFA082080u, 0x82082080u};

static unsigned utf8_trailing(SAP_UTF8 b)
{
    if (b < 0xC0) return 0;
    if (b < 0xE0) return 1;
    if (b < 0xF0) return 2;
    if (b < 0xF8) return 3;
    if (b < 0xFC) return 4;
    return 5;
}

// Decodes one sequence; false when it does not end within the input.
static bool utf8_decode(const SAP_UTF8 *i, const SAP_UTF8 *inEnd, uint32_t *value, size_t *length)
{
    unsigned t = utf8_trailing(*i);
    // Checked before the loop reads on, so no byte past inEnd is touched.
    if ((size_t)(inEnd - i) < t + 1u)
        return false;
    uint32_t v = 0;
    // Adds up the bytes with their marker bits still in; the offset for this length then removes
    // all markers at once. C3 A9 gives (0xC3 << 6) + 0xA9 = 0x3169, and less 0x3080 that is 0xE9.
    // Longer forms may wrap at 32 bits, which the unsigned subtraction undoes.
    for (unsigned k = 0; k <= t; k++)
        v = (v << 6) + i[k];
    *value = v - utf8_offsets[t];
    *length = t + 1;
    return true;
}

// buf needs room for six bytes. Values above 0x7FFFFFFF are replaced by U+FFFD.
static size_t utf8_encode(uint32_t v, SAP_UTF8 *buf)
{
    static const SAP_UTF8 marks[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    size_t n;
    if (v <= 0x7Fu) n = 1;
    else if (v <= 0x7FFu) n = 2;
    else if (v <= 0xFFFFu) n = 3;
    else if (v <= 0x1FFFFFu) n = 4;
    else if (v <= 0x3FFFFFFu) n = 5;
    else if (v <= 0x7FFFFFFFu) n = 6;
    else {
        v = 0xFFFDu;
        n = 3;
    }
    // Fills from the back, so that what is left of v belongs to the lead byte. 0xE9 with n = 2
    // gives 0x80 | 0x29 = 0xA9, then 0xC0 | 3 = 0xC3.
    for (size_t k = n - 1; k > 0; k--) {
        buf[k] = (SAP_UTF8)(0x80u | (v & 0x3Fu));
        v >>= 6;
    }
    buf[0] = (SAP_UTF8)(v | marks[n]);
    return n;
}

static size_t utf16_encode(uint32_t v, SAP_U2 *buf)
{
    if (v <= 0xFFFFu) {
        buf[0] = (SAP_U2)v;
        return 1;
    }
    if (v <= 0x10FFFFu) {
        // 0x1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten,
        // 0x200, give 0xDE00. The low half can use v directly because 0x10000 has no bits there.
        buf[0] = (SAP_U2)(0xD800u + ((v - 0x10000u) >> 10));
        buf[1] = (SAP_U2)(0xDC00u + (v & 0x3FFu));
        return 2;
    }
    buf[0] = 0xFFFD;
    return 1;
}

static bool is_high(uint32_t u) { return u >= 0xD800u && u <= 0xDBFFu; }
static bool is_low(uint32_t u) { return u >= 0xDC00u && u <= 0xDFFFu; }

// Reads one value of the source form; the reader returns the units consumed,
// 0 when the input ends inside a sequence.
struct ReadU4 {
    size_t operator()(const SAP_U4 *i, const SAP_U4 *, uint32_t *v) const { *v = *i; return 1; }
};
struct ReadU2 {  // 16-bit units each by themselves
    size_t operator()(const SAP_U2 *i, const SAP_U2 *, uint32_t *v) const { *v = *i; return 1; }
};
struct ReadUtf16 {  // surrogate pairs joined, unpaired ones passed through
    size_t operator()(const SAP_U2 *i, const SAP_U2 *end, uint32_t *v) const
    {
        // The length test comes before i[1] is read. A high surrogate at the very end is passed
        // through alone and not reported as incomplete.
        if (is_high(i[0]) && end - i >= 2 && is_low(i[1])) {
            *v = 0x10000u + (((uint32_t)i[0] - 0xD800u) << 10) + ((uint32_t)i[1] - 0xDC00u);
            return 2;
        }
        *v = i[0];
        return 1;
    }
};
struct ReadUtf8 {
    size_t operator()(const SAP_UTF8 *i, const SAP_UTF8 *end, uint32_t *v) const
    {
        size_t n = 0;
        return utf8_decode(i, end, v, &n) ? n : 0;
    }
};

struct WriteUtf8 {
    size_t operator()(uint32_t v, SAP_UTF8 *buf) const { return utf8_encode(v, buf); }
};
struct WriteUtf16 {
    size_t operator()(uint32_t v, SAP_U2 *buf) const { return utf16_encode(v, buf); }
};
struct WriteU4 {  // UCS-4 from UTF-8: values beyond 31 bits become U+FFFD
    size_t operator()(uint32_t v, SAP_U4 *buf) const { *buf = v > 0x7FFFFFFFu ? 0xFFFDu : v; return 1; }
};
struct WriteU2 {  // single 16-bit units: values beyond 16 bits become U+FFFD
    size_t operator()(uint32_t v, SAP_U2 *buf) const { *buf = (SAP_U2)(v > 0xFFFFu ? 0xFFFDu : v); return 1; }
};

// A value goes to buf first and is copied only if all its units fit, so the destination never ends
// in half a sequence. The input moves on last: after RSCPETOOLONG or RSCPEODATA, *in is at the
// value not converted, and a caller can go on from there with more room or more input.
template <typename I, typename O, typename R, typename W>
static int convert(const I **in, const I *inEnd, O **out, const O *outEnd, R read, W write)
{
    const I *i = *in;
    O *o = *out;
    int rc = 0;
    while (i < inEnd) {
        uint32_t v = 0;
        size_t used = read(i, inEnd, &v);
        if (used == 0) {
            rc = RSCPEODATA;
            break;
        }
        // Eight elements hold the longest form, six UTF-8 bytes.
        O buf[8];
        size_t n = write(v, buf);
        if ((size_t)(outEnd - o) < n) {
            rc = RSCPETOOLONG;
            break;
        }
        for (size_t k = 0; k < n; k++)
            *o++ = buf[k];
        i += used;
    }
    *in = i;
    *out = o;
    return rc;
}

int U4nToUtf16n(const SAP_U4 **in, const SAP_U4 *inEnd, SAP_U2 **out, const SAP_U2 *outEnd)
{
    return convert(in, inEnd, out, outEnd, ReadU4(), WriteUtf16());
}

int Utf16nToU4n(const SAP_U2 **in, const SAP_U2 *inEnd, SAP_U4 **out, const SAP_U4 *outEnd)
{
    return convert(in, inEnd, out, outEnd, ReadUtf16(), WriteU4());
}

int Utf16nToUtf8n(const SAP_U2 **in, const SAP_U2 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd)
{
    return convert(in, inEnd, out, outEnd, ReadUtf16(), WriteUtf8());
}

int Utf8nToUtf16n(const SAP_UTF8 **in, const SAP_UTF8 *inEnd, SAP_U2 **out, const SAP_U2 *outEnd)
{
    return convert(in, inEnd, out, outEnd, ReadUtf8(), WriteUtf16());
}

int U4nToUtf8n(const SAP_U4 **in, const SAP_U4 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd)
{
    return convert(in, inEnd, out, outEnd, ReadU4(), WriteUtf8());
}

int Utf8nToU4n(const SAP_UTF8 **in, const SAP_UTF8 *inEnd, SAP_U4 **out, const SAP_U4 *outEnd)
{
    return convert(in, inEnd, out, outEnd, ReadUtf8(), WriteU4());
}

// Takes each 16-bit unit as a value, so a surrogate pair becomes two 3-byte sequences, where
// Utf16nToUtf8n writes one of 4 bytes.
int U2nToUtf8n(const SAP_U2 **in, const SAP_U2 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd)
{
    return convert(in, inEnd, out, outEnd, ReadU2(), WriteUtf8());
}

// A value above 0xFFFF becomes the single unit 0xFFFD, where Utf8nToUtf16n writes a surrogate pair
// for values up to 0x10FFFF.
int Utf8nToU2n(const SAP_UTF8 **in, const SAP_UTF8 *inEnd, SAP_U2 **out, const SAP_U2 *outEnd)
{
    return convert(in, inEnd, out, outEnd, ReadUtf8(), WriteU2());
}
