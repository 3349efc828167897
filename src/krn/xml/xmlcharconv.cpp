// Character conversion of the XML layer.
#include "xmlcharconv.h"

#include <cstring>

#include "nlsui4.h"

// The code page named to the UTF-8 converters of the base layer.
static const char UTF8_CP[] = "4110";

// ---- text ----

static const char *escape_of(char c)
{
    switch (c) {
    case '&': return "&#38;";
    case '<': return "&#60;";
    case '>': return "&#62;";
    default: return nullptr;
    }
}

typedef int (*CharFn)(const char *codePage, SAP_UTF8 **out, const SAP_UTF8 *outEnd, const SAP_UC **in,
                      const SAP_UC *inEnd);

// One native character at a time, so that a character is never split
// between two calls.
static int to_xml(CharFn conv, char **out, const char *outEnd, const char **in, const char *inEnd)
{
    char *o = *out;
    const char *i = *in;
    int rc = XML_CONV_DONE;
    while (i < inEnd) {
        const char *e = escape_of(*i);
        if (e != nullptr) {
            size_t n = strlen(e);
            // A reference goes out whole or not at all: with 3 bytes left, '<' needs 5 and stays
            // unread for the next call.
            if ((size_t)(outEnd - o) < n) {
                rc = XML_CONV_FULL;
                break;
            }
            memcpy(o, e, n);
            o += n;
            i++;
            continue;
        }
        auto *uo = (SAP_UTF8 *)o;
        const SAP_UC *ui = i;
        // The input end is i + 1, so the converter sees a single character. Its result is not
        // looked at: an input pointer that has not moved is taken as a full output.
        conv(UTF8_CP, &uo, (const SAP_UTF8 *)outEnd, &ui, i + 1);
        if (ui == i) {
            rc = XML_CONV_FULL;
            break;
        }
        o = (char *)uo;
        i = ui;
    }
    *out = o;
    *in = i;
    return rc;
}

int UcnToXMLUtf8(char **out, const char *outEnd, const char **in, const char *inEnd)
{
    return to_xml(UcnToUtf8nCP, out, outEnd, in, inEnd);
}

int UcnToUtf8nCP_FromAscii(const char *, SAP_UTF8 **out, const SAP_UTF8 *outEnd, const SAP_UC **in,
                           const SAP_UC *inEnd)
{
    // The code page is ignored. One byte in gives one byte out, so 0xE4 becomes '#' and the output
    // is as long as the input used.
    SAP_UTF8 *o = *out;
    const SAP_UC *i = *in;
    while (i < inEnd && o < outEnd) {
        auto b = (unsigned char)*i++;
        *o++ = b < 0x80 ? b : '#';
    }
    *out = o;
    *in = i;
    return i == inEnd ? NLSUI_OK : NLSUI_TOOLONG;
}

int Utf8XMLToUcn(char **out, const char *outEnd, const char **in, const char *inEnd)
{
    SAP_UC *o = *out;
    auto *i = (const SAP_UTF8 *)*in;
    // Both pointers are handed back whatever the result, and a result other than NLSUI_OK comes
    // out as XML_CONV_FULL, so the advance of *in shows how far the conversion got.
    int rc = Utf8nToUcnCP(UTF8_CP, &o, outEnd, &i, (const SAP_UTF8 *)inEnd);
    *out = o;
    *in = (const char *)i;
    return rc == NLSUI_OK ? XML_CONV_DONE : XML_CONV_FULL;
}

int Utf8XMLToUcn_Ascii(char **out, const char *outEnd, const char **in, const char *inEnd)
{
    char *o = *out;
    const char *i = *in;
    while (i < inEnd && o < outEnd) {
        auto b = (unsigned char)*i++;
        *o++ = b < 0x80 ? (char)b : '#';
    }
    *out = o;
    *in = i;
    return i == inEnd ? XML_CONV_DONE : XML_CONV_FULL;
}

static int write_text(CharFn conv, XMLWrite *w, const char *text, size_t n)
{
    if (w == nullptr || (text == nullptr && n > 0))
        return 0;
    const char *i = text, *end = text + n;
    while (i < end) {
        char buf[256];
        char *o = buf;
        // Each round starts with 256 empty bytes and i carries the position over, so a long text
        // passes through in pieces.
        to_xml(conv, &o, buf + sizeof buf, &i, end);
        if (!XMLWriteAppend(w, buf, (size_t)(o - buf)))
            return 0;
    }
    return 1;
}

int stringToUtf8(XMLWrite *w, const char *text, size_t n) { return write_text(UcnToUtf8nCP, w, text, n); }

int stringToUtf8_FromAscii(XMLWrite *w, const char *text, size_t n)
{
    return write_text(UcnToUtf8nCP_FromAscii, w, text, n);
}

// A native name in UTF-8, unescaped (names hold no markup characters).
static int write_name(XMLWrite *w, const char *name, size_t n)
{
    const char *i = name, *end = name + n;
    while (i < end) {
        SAP_UTF8 buf[256];
        SAP_UTF8 *o = buf;
        UcnToUtf8nCP(UTF8_CP, &o, buf + sizeof buf, &i, end);
        // A round that produced nothing counts as failure, since the loop could otherwise go on
        // without end.
        if (o == buf || !XMLWriteAppend(w, buf, (size_t)(o - buf)))
            return 0;
    }
    return 1;
}

int startTagUtf8(XMLWrite *w, const char *name, size_t n, int mode)
{
    if (w == nullptr)
        return 0;
    // Mode 2 comes before the name check because it only closes a tag that a call with mode 1 left
    // open; the name may be null here.
    if (mode == 2)
        return XMLWriteAppend(w, ">", 1);
    if (name == nullptr || n == 0 || !XMLWriteAppend(w, "<", 1) || !write_name(w, name, n))
        return 0;
    return mode == 1 ? 1 : XMLWriteAppend(w, ">", 1);
}

int endTagUtf8(XMLWrite *w, const char *name, size_t n)
{
    if (w == nullptr || name == nullptr || n == 0)
        return 0;
    return XMLWriteAppend(w, "</", 2) && write_name(w, name, n) && XMLWriteAppend(w, ">", 1) ? 1 : 0;
}

// ---- ABAP names ----

// The characters an ABAP name may hold that a tag name can't.
static bool escaped(unsigned char c)
{
    static const char set[] = " !#$%&()*.<>?@{|}~";
    // strchr also finds the terminator of the set, so a zero byte is ruled out first.
    return c != 0 && strchr(set, c) != nullptr;
}

static bool letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Builds the replacement of each character in piece and copies it once it is known to fit. "1A B"
// gives "_--31A_--20B": '1' is 0x31 and escaped in the first position only, the space is 0x20. A
// '-' in the name is refused, so "_-" in a result can only come from this conversion, which lets
// XMLCharConvXMLTagToAbapVar read it back without doubt.
size_t XMLCharConvAbapNameToXMLTag(char *out, size_t size, const char *in, size_t n)
{
    static const char hex[] = "0123456789ABCDEF";
    if (out == nullptr || in == nullptr || size == 0)
        return 0;
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        auto c = (unsigned char)in[i];
        char piece[5];
        size_t len;
        if (letter(c) || c == '_' || (digit(c) && i > 0)) {
            piece[0] = (char)c, len = 1;
        } else if (c == '/') {
            piece[0] = '_', piece[1] = '-', len = 2;
        } else if (digit(c) || escaped(c)) {
            piece[0] = '_', piece[1] = '-', piece[2] = '-', piece[3] = hex[c >> 4], piece[4] = hex[c & 15];
            len = 5;
        } else {
            return 0;
        }
        // size - k is the free room, and one byte of it must stay for the terminator: a piece of 5
        // needs at least 6, and k stays below size.
        if (len >= size - k)
            return 0;
        memcpy(out + k, piece, len);
        k += len;
    }
    out[k] = 0;
    return k;
}

static int hexval(unsigned char c)
{
    if (digit(c))
        return c - '0';
    // Setting bit 0x20 folds upper case to lower, so escapes with lower-case digits are read too.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (c | 0x20) - 'a' + 10;
    return -1;
}

size_t XMLCharConvXMLTagToAbapVar(char *out, size_t size, const char *in, size_t n)
{
    if (out == nullptr || in == nullptr || size == 0)
        return 0;
    size_t k = 0;
    for (size_t i = 0; i < n;) {
        auto c = (unsigned char)in[i];
        char ch;
        if (c == '_' && i + 1 < n && in[i + 1] == '-') {
            if (i + 2 < n && in[i + 2] == '-') {
                // Both hex digits must lie within n; "_--3" at the end fails instead of being read
                // past.
                if (i + 4 >= n)
                    return 0;
                int hi = hexval((unsigned char)in[i + 3]), lo = hexval((unsigned char)in[i + 4]);
                if (hi < 0 || lo < 0)
                    return 0;
                auto code = (unsigned char)(hi << 4 | lo);
                // Only codes of characters the other direction can escape are accepted: "_--31"
                // gives '1', while "_--41" would be 'A' and fails.
                if (!digit(code) && !escaped(code))
                    return 0;
                ch = (char)code;
                i += 5;
            } else {
                ch = '/';
                i += 2;
            }
        } else {
            ch = (char)c;
            i++;
        }
        if (size - k < 2)
            return 0;
        out[k++] = ch;
    }
    out[k] = 0;
    return k;
}

size_t abapVarToXMLTagUtf8(char *out, size_t size, const char *in, size_t n)
{
    char tag[XML_NAME_MAX + 1];
    size_t len = XMLCharConvAbapNameToXMLTag(tag, sizeof tag, in, n);
    if (len == 0 || out == nullptr || size == 0)
        return 0;
    auto *o = (SAP_UTF8 *)out;
    const SAP_UC *i = tag;
    // The output end is one short of size, which keeps a byte for the terminator.
    if (UcnToUtf8nCP(UTF8_CP, &o, (const SAP_UTF8 *)out + size - 1, &i, tag + len) != NLSUI_OK)
        return 0;
    *o = 0;
    return (size_t)((char *)o - out);
}

size_t xmlTagToAbapVarUtf8(char *out, size_t size, const char *in, size_t n)
{
    if (in == nullptr || n > XML_NAME_MAX)
        return 0;
    char name[XML_NAME_MAX + 1] = {};
    SAP_UC *o = name;
    auto *i = (const SAP_UTF8 *)in;
    // out and size are left for XMLCharConvXMLTagToAbapVar to check.
    if (Utf8nToUcnCP(UTF8_CP, &o, name + XML_NAME_MAX, &i, (const SAP_UTF8 *)in + n) != NLSUI_OK)
        return 0;
    return XMLCharConvXMLTagToAbapVar(out, size, name, (size_t)(o - name));
}

// Entries go by their position in XMLCharConverter. The two text functions share a type, as do the
// two name functions, so a swapped pair would still compile and convert the wrong way.
const XMLCharConverter Utf8CharConverter = {
    XML_CONVERTER_UTF8, UcnToUtf8nCP, Utf8nToUcnCP, UcnToXMLUtf8, Utf8XMLToUcn, stringToUtf8,
    startTagUtf8,       endTagUtf8,   abapVarToXMLTagUtf8, xmlTagToAbapVarUtf8,
};
