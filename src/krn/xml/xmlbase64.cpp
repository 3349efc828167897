// Base64 coder of the XML layer.
#include "xmlbase64.h"

// Position in this string is the six-bit value, so its order must match the ranges in value_of, or
// decoding would no longer reverse encoding.
static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of an alphabet character, -1 for any other.
static int value_of(unsigned long c)
{
    if (c >= 'A' && c <= 'Z')
        return (int)(c - 'A');
    if (c >= 'a' && c <= 'z')
        return (int)(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return (int)(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Works in whole groups, and *in and *out advance together, so after XML_B64_FULL the caller can
// go on with a new output area. *groups carries the position in the line from call to call. One or
// two leftover bytes are padded at once, so input passed in pieces needs a multiple of three bytes
// in each piece but the last.
template <typename C>
static int encode(const unsigned char **in, const unsigned char *inEnd, C **out, const C *outEnd, unsigned *groups)
{
    if (in == nullptr || out == nullptr || groups == nullptr || *in == nullptr || *out == nullptr ||
        inEnd < *in || outEnd < *out || *groups >= XML_B64_LINE_GROUPS)
        return XML_B64_BAD;
    const unsigned char *i = *in;
    C *o = *out;
    int rc = XML_B64_DONE;
    while (i < inEnd) {
        size_t n = (size_t)(inEnd - i) < 3 ? (size_t)(inEnd - i) : 3;
        bool lf = *groups + 1 == XML_B64_LINE_GROUPS;
        // A group that completes a line needs a fifth place: it is written together with its line
        // feed or not at all, so that *groups stays correct on resuming.
        if ((size_t)(outEnd - o) < (lf ? 5u : 4u)) {
            rc = XML_B64_FULL;
            break;
        }
        // Missing bytes count as zero bits: 4D 61 gives v = 4D6100, the values 19, 22, 4 and thus
        // "TWE=".
        unsigned long v = (unsigned long)i[0] << 16;
        if (n > 1)
            v |= (unsigned long)i[1] << 8;
        if (n > 2)
            v |= i[2];
        o[0] = (C)ALPHABET[(v >> 18) & 63];
        o[1] = (C)ALPHABET[(v >> 12) & 63];
        o[2] = n > 1 ? (C)ALPHABET[(v >> 6) & 63] : (C)'=';
        o[3] = n > 2 ? (C)ALPHABET[v & 63] : (C)'=';
        o += 4;
        i += n;
        if (lf) {
            *o++ = (C)'\n';
            *groups = 0;
        } else {
            ++*groups;
        }
    }
    *in = i;
    *out = o;
    return rc;
}

// Characters outside the alphabet are skipped, so groups may span line breaks. On XML_B64_BAD the
// groups before the faulty one are already stored and both pointers stand behind them.
template <typename C>
static int decode(const C **in, const C *inEnd, unsigned char **out, const unsigned char *outEnd)
{
    if (in == nullptr || out == nullptr || *in == nullptr || *out == nullptr || inEnd < *in || outEnd < *out)
        return XML_B64_BAD;
    // The padding signs at the end, among the other characters outside the
    // alphabet that may follow the last group.
    int pads = 0;
    // Counted in advance because the main loop skips '=' like any other foreign character.
    for (const C *p = inEnd; p > *in && value_of((unsigned long)p[-1]) < 0; p--)
        pads += p[-1] == (C)'=';
    const C *i = *in;
    unsigned char *o = *out;
    for (;;) {
        const C *group = i;
        unsigned long v = 0;
        int k = 0;
        while (k < 4 && i < inEnd) {
            int d = value_of((unsigned long)*i++);
            if (d >= 0) {
                v = v << 6 | (unsigned long)d;
                k++;
            }
        }
        if (k == 0)
            break;
        size_t bytes = 3;
        if (k < 4) {
            // The last group: two characters stand for one byte and two
            // padding signs, three for two bytes and one.
            if ((k == 2 && pads == 2) || (k == 3 && pads == 1))
                bytes = (size_t)k - 1;
            else
                return XML_B64_BAD;
            // Moves the bits up to where a full group has them: "TQ==" gives 19 * 64 + 16 = 1232,
            // shifted by 12, and the top byte is 77.
            v <<= 6 * (4 - k);
        }
        // Returning to the start of the group lets the next call read its characters again, since
        // v is lost.
        if ((size_t)(outEnd - o) < bytes) {
            *in = group;
            *out = o;
            return XML_B64_FULL;
        }
        o[0] = (unsigned char)(v >> 16);
        if (bytes > 1)
            o[1] = (unsigned char)(v >> 8);
        if (bytes > 2)
            o[2] = (unsigned char)v;
        o += bytes;
        *in = i;
        *out = o;
    }
    *in = i;
    *out = o;
    return XML_B64_DONE;
}

int encodeBase64Ascii(const unsigned char **in, const unsigned char *inEnd, char **out, const char *outEnd,
                      unsigned *groups)
{
    return encode(in, inEnd, out, outEnd, groups);
}

int decodeBase64Ascii(const char **in, const char *inEnd, unsigned char **out, const unsigned char *outEnd)
{
    return decode(in, inEnd, out, outEnd);
}

// Here outEnd - *out counts wchar_t elements, not bytes.
int encodeBase64Uc(const unsigned char **in, const unsigned char *inEnd, wchar_t **out, const wchar_t *outEnd,
                   unsigned *groups)
{
    return encode(in, inEnd, out, outEnd, groups);
}

int decodeBase64Uc(const wchar_t **in, const wchar_t *inEnd, unsigned char **out, const unsigned char *outEnd)
{
    return decode(in, inEnd, out, outEnd);
}

size_t getEncodeSize(const unsigned char *start, const unsigned char *end, size_t minimum)
{
    // A null or reversed range counts as empty, so the result is then the minimum.
    size_t n = start != nullptr && end > start ? (size_t)(end - start) : 0;
    size_t chars = (n + 2) / 3 * 4;
    // One line feed for each full 76 characters, counted from the beginning of a line: 57 bytes
    // give 76 + 1 = 77. No terminator is included.
    size_t total = chars + chars / 76;
    return total < minimum ? minimum : total;
}

size_t getDecodeSize(const char *start, const char *end)
{
    size_t n = start != nullptr && end > start ? (size_t)(end - start) : 0;
    // An upper bound, as padding and skipped characters count too: "TQ==" gives 3 though it
    // decodes to one byte.
    return (n + 3) / 4 * 3;
}
