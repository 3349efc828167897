// UTF-8 scanner of the XML layer.
#include "xmlscanner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xmltrace.h"

static const char *const ENTITIES[] = {"amp", "lt", "gt", nullptr};
static const char ENTITY_CHARS[] = "&<>";

static XMLScannerFunctions scanner_functions;
static bool scanner_ready;

// ---- errors ----

static int fail(XMLScanner *s, int code, const char *message)
{
    s->error = code;
    snprintf(s->work, sizeof s->work, "%s", message);
    return code;
}

// A limit of the layer passed: what and the limit in the message.
static int too_long(XMLScanner *s, const char *what, size_t cap)
{
    s->error = XML_INVALID_DOCUMENT;
    snprintf(s->work, sizeof s->work, "%s over %lu bytes", what, (unsigned long)cap);
    return s->error;
}

// The end of input where more was due: the reader's failure when it failed,
// else `code` with `message`.
static int end_error(XMLScanner *s, int code, const char *message)
{
    XMLRead *r = s->reader;
    if (r != nullptr && r->result == XML_READ_TOO_LARGE)
        return too_long(s, "XML document", XML_MAX_DOCUMENT);
    if (r != nullptr && r->result < 0)
        return fail(s, XML_READ_ERROR, "XML read function failed");
    return fail(s, code, message);
}

// ---- input ----

// The byte k places ahead (k < XML_LOOKAHEAD), -1 at the end of input. The
// stream is la[0..lan) followed by the reader's current chunk.
static int peek(XMLScanner *s, size_t k)
{
    XMLRead *r = s->reader;
    if (k >= XML_LOOKAHEAD)
        return -1;
    for (;;) {
        if (k < s->lan)
            return s->la[k];
        size_t in = r != nullptr ? (size_t)(r->chunkend - r->chunk) : 0;
        if (k - s->lan < in)
            return (unsigned char)r->chunk[k - s->lan];
        // Too few bytes left in the chunk: keep them and read the next one.
        while (r != nullptr && r->chunk < r->chunkend)
            s->la[s->lan++] = (unsigned char)*r->chunk++;
        if (s->eof || r == nullptr || XMLReadNextChunk(r) <= 0) {
            s->eof = 1;
            return -1;
        }
    }
}

static inline int peek0(XMLScanner *s)
{
    if (s->lan > 0)
        return s->la[0];
    XMLRead *r = s->reader;
    if (r != nullptr && r->chunk < r->chunkend)
        return (unsigned char)*r->chunk;
    return peek(s, 0);
}

// Steps over n bytes that peek has shown.
static void advance(XMLScanner *s, size_t n)
{
    s->pos += n;
    if (s->lan > 0) {
        size_t k = n < s->lan ? n : s->lan;
        memmove(s->la, s->la + k, s->lan - k);
        s->lan -= k;
        n -= k;
    }
    if (n > 0)
        s->reader->chunk += n;
}

// A run of bytes that can be taken as they are straight from the chunk:
// its length (0 when the lookahead holds bytes).
template <typename Ok>
static size_t run(XMLScanner *s, Ok ok)
{
    XMLRead *r = s->reader;
    if (s->lan > 0 || r == nullptr)
        return 0;
    const char *p = r->chunk;
    while (p < r->chunkend && ok((unsigned char)*p))
        p++;
    return (size_t)(p - r->chunk);
}

static inline bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
static inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
static inline bool name_start(int c) { return c > 0x40 || c == ':' || c == '_'; }
static inline bool name_char(int c) { return name_start(c) || is_digit(c) || c == '.' || c == '-'; }
static inline bool value_char(int c)
{
    return is_ws(c) || c > 0x40 || is_digit(c) || c == ':' || c == '.' || c == '-' || c == '_';
}

static size_t text_len(const XMLTag *t)
{
    return (size_t)(XMLBufferGetWritePtr(t->text) - XMLBufferGetBase(t->text));
}

static const char *text_at(const XMLTag *t, size_t off) { return XMLBufferGetBase(t->text) + off; }

// Appends to a tag's text, held to XML_MAX_TAG_TEXT.
static int put_text(XMLScanner *s, XMLTag *t, const void *p, size_t n)
{
    if (text_len(t) + n > XML_MAX_TAG_TEXT)
        return too_long(s, "tag", XML_MAX_TAG_TEXT);
    if (XMLBufferAppend(t->text, p, n) != 0)
        return fail(s, XML_OUT_OF_MEMORY, "no storage for the tag text");
    return 0;
}

// Appends to a tag's character data, held to XML_MAX_TEXT.
static int put_data(XMLScanner *s, XMLTag *t, const void *p, size_t n)
{
    if ((size_t)(XMLBufferGetWritePtr(t->data) - XMLBufferGetBase(t->data)) + n > XML_MAX_TEXT)
        return too_long(s, "character data", XML_MAX_TEXT);
    if (XMLBufferAppend(t->data, p, n) != 0)
        return fail(s, XML_OUT_OF_MEMORY, "no storage for character data");
    return 0;
}

// Takes one multi-byte character whose lead byte is next, after checking
// that it is well-formed UTF-8, into `t`'s text (to == 1), data (to == 2)
// or nowhere (to == 0).
static int take_utf8(XMLScanner *s, XMLTag *t, int to)
{
    int lead = peek0(s);
    size_t n;
    int lo = 0x80, hi = 0xBF;
    const char *bad = nullptr;  // what a second byte outside [lo, hi] means
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead == 0xE0) {
        n = 3, lo = 0xA0, bad = "overlong UTF-8 form";
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        n = 3;
    } else if (lead == 0xED) {
        n = 3, hi = 0x9F, bad = "UTF-8 form of a surrogate";
    } else if (lead == 0xF0) {
        n = 4, lo = 0x90, bad = "overlong UTF-8 form";
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        n = 4;
    } else if (lead == 0xF4) {
        n = 4, hi = 0x8F, bad = "UTF-8 form beyond U+10FFFF";
    } else if (lead == 0xC0 || lead == 0xC1) {
        return fail(s, XML_ILLEGAL_CHARACTER, "overlong UTF-8 form");
    } else if (lead >= 0xF5 && lead <= 0xF7) {
        return fail(s, XML_ILLEGAL_CHARACTER, "UTF-8 form beyond U+10FFFF");
    } else if (lead >= 0xF8 && lead <= 0xFD) {
        return fail(s, XML_ILLEGAL_CHARACTER, "5- and 6-byte UTF-8 forms are not allowed");
    } else {
        return fail(s, XML_ILLEGAL_CHARACTER, "not a UTF-8 lead byte");
    }
    unsigned char bytes[4];
    bytes[0] = (unsigned char)lead;
    for (size_t i = 1; i < n; i++) {
        int c = peek(s, i);
        if (c < 0)
            return end_error(s, XML_ILLEGAL_CHARACTER, "truncated UTF-8 sequence");
        if (c < 0x80 || c > 0xBF)
            return fail(s, XML_ILLEGAL_CHARACTER, "not a UTF-8 continuation byte");
        if (i == 1 && (c < lo || c > hi))
            return fail(s, XML_ILLEGAL_CHARACTER, bad);
        bytes[i] = (unsigned char)c;
    }
    int rc = 0;
    if (to == 1)
        rc = put_text(s, t, bytes, n);
    else if (to == 2)
        rc = put_data(s, t, bytes, n);
    if (rc == 0)
        advance(s, n);
    return rc;
}

static int skip_ws(XMLScanner *s, XMLTag *t, bool *seen)
{
    *seen = false;
    for (;;) {
        int c = peek0(s);
        if (!is_ws(c))
            return 0;
        char ch = (char)c;
        if (t != nullptr && put_text(s, t, &ch, 1) != 0)
            return s->error;
        advance(s, 1);
        *seen = true;
    }
}

// A name into the tag's text: offsets of its prefix and local name.
static int scan_name(XMLScanner *s, XMLTag *t, size_t *prefix, size_t *prefixlen, size_t *name, size_t *namelen)
{
    size_t start = text_len(t);
    long colon = -1;
    int c = peek0(s);
    if (c < 0)
        return end_error(s, XML_END_OF_DOCUMENT, "XML document ends inside a tag");
    if (c == 0)
        return fail(s, XML_ILLEGAL_CHARACTER, "NUL character");
    if (!name_start(c))
        return fail(s, XML_UNEXPECTED_CHARACTER, "not a name start character");
    for (;;) {
        c = peek0(s);
        if (c >= 0x80) {
            if (take_utf8(s, t, 1) != 0)
                return s->error;
        } else if (c == ':') {
            if (colon >= 0)
                return fail(s, XML_UNEXPECTED_CHARACTER, "second colon in a name");
            colon = (long)text_len(t);
            char ch = ':';
            if (put_text(s, t, &ch, 1) != 0)
                return s->error;
            advance(s, 1);
        } else if (c > 0 && name_char(c)) {
            char ch = (char)c;
            if (put_text(s, t, &ch, 1) != 0)
                return s->error;
            advance(s, 1);
        } else {
            break;
        }
        if (text_len(t) - start > XML_MAX_NAME)
            return too_long(s, "name", XML_MAX_NAME);
    }
    size_t end = text_len(t);
    if (colon >= 0) {
        if ((size_t)colon + 1 == end)
            return fail(s, XML_UNEXPECTED_CHARACTER, "empty local name after a colon");
        *prefix = start;
        *prefixlen = (size_t)colon - start;
        *name = (size_t)colon + 1;
    } else {
        *prefix = start;
        *prefixlen = 0;
        *name = start;
    }
    *namelen = end - *name;
    return 0;
}

static bool text_is(const XMLTag *t, size_t off, size_t len, const char *word)
{
    size_t n = strlen(word);
    return len == n && memcmp(text_at(t, off), word, n) == 0;
}

// One attribute (name = "value" or 'value'); `interpret` sorts out the
// reserved names, else every attribute is added as it is.
static int parse_attribute(XMLScanner *s, XMLTag *t, bool interpret)
{
    XMLAttr a = {};
    bool ws;
    if (scan_name(s, t, &a.prefix, &a.prefixlen, &a.name, &a.namelen) != 0)
        return s->error;
    if (skip_ws(s, t, &ws) != 0)
        return s->error;
    int c = peek0(s);
    if (c < 0)
        return end_error(s, XML_END_OF_DOCUMENT, "XML document ends inside a tag");
    if (c != '=')
        return fail(s, XML_UNEXPECTED_CHARACTER, "'=' expected after an attribute name");
    char ch = '=';
    if (put_text(s, t, &ch, 1) != 0)
        return s->error;
    advance(s, 1);
    if (skip_ws(s, t, &ws) != 0)
        return s->error;
    int q = peek0(s);
    if (q < 0)
        return end_error(s, XML_END_OF_DOCUMENT, "XML document ends inside a tag");
    if (q != '"' && q != '\'')
        return fail(s, XML_UNEXPECTED_CHARACTER, "quote expected for an attribute value");
    ch = (char)q;
    if (put_text(s, t, &ch, 1) != 0)
        return s->error;
    advance(s, 1);
    a.value = text_len(t);
    for (;;) {
        c = peek0(s);
        if (c < 0)
            return end_error(s, XML_END_OF_DOCUMENT, "XML document ends inside an attribute value");
        if (c == q)
            break;
        if (c >= 0x80) {
            if (take_utf8(s, t, 1) != 0)
                return s->error;
            continue;
        }
        if (c == 0)
            return fail(s, XML_ILLEGAL_CHARACTER, "NUL character");
        if (!value_char(c))
            return fail(s, XML_UNEXPECTED_CHARACTER, "character not allowed in an attribute value");
        size_t n = run(s, [q](int b) { return b != q && b < 0x80 && value_char(b); });
        if (n == 0) {
            ch = (char)c;
            if (put_text(s, t, &ch, 1) != 0)
                return s->error;
            advance(s, 1);
        } else {
            if (put_text(s, t, s->reader->chunk, n) != 0)
                return s->error;
            advance(s, n);
        }
    }
    a.valuelen = text_len(t) - a.value;
    ch = (char)q;
    if (put_text(s, t, &ch, 1) != 0)
        return s->error;
    advance(s, 1);

    int rc;
    if (!interpret) {
        rc = XMLTagAddAttribute(t, &a);
    } else if (text_is(t, a.prefix, a.prefixlen, "xmlns")) {
        rc = XMLTagAddXMLNSDef(t, &a);
    } else if (text_is(t, a.name, a.namelen, "xmlns")) {
        if (a.prefixlen > 0)
            return fail(s, XML_WRONG_ATTRIBUTE, "xmlns with a prefix other than xmlns");
        XMLTagSetXMLNS(t, &a);
        rc = 0;
    } else if (text_is(t, a.name, a.namelen, "sendbits")) {
        const char *v = text_at(t, a.value);
        const void *colon = memchr(v, ':', a.valuelen);
        int bit = 1;
        if (colon != nullptr) {
            size_t k = (size_t)((const char *)colon - v) + 1;
            if (k >= a.valuelen || (v[k] != '0' && v[k] != '1'))
                return fail(s, XML_UNEXPECTED_CHARACTER, "sendbits value is neither 0 nor 1");
            bit = v[k] - '0';
        }
        t->sendbits = bit;
        t->sendbitsindex = (long)t->nattrs;
        rc = XMLTagAddAttribute(t, &a);
    } else if (text_is(t, a.name, a.namelen, "returns")) {
        t->returns = a;
        t->hasreturns = 1;
        rc = 0;
    } else {
        rc = XMLTagAddAttribute(t, &a);
    }
    if (rc == XML_INVALID_DOCUMENT) {
        snprintf(s->work, sizeof s->work, "more than %lu attributes in a tag", (unsigned long)XML_MAX_ATTRIBUTES);
        return s->error = rc;
    }
    if (rc != 0)
        return fail(s, rc, "no storage for an attribute");
    return 0;
}

// ---- tokens ----

static int refuse(XMLScanner *s, XMLTag *t, int type, const char *message)
{
    t->type = type;
    return fail(s, XML_UNALLOWED_TAG, message);
}

static int parse_cdata(XMLScanner *s, XMLTag *t)
{
    return refuse(s, t, XML_TAG_CDATA, "CDATA sections are not supported");
}
static int parse_condition(XMLScanner *s, XMLTag *t)
{
    return refuse(s, t, XML_TAG_CONDITION, "conditional sections are not supported");
}
static int parse_attlist(XMLScanner *s, XMLTag *t)
{
    return refuse(s, t, XML_TAG_ATTLIST, "ATTLIST declarations are not supported");
}
static int parse_doctype(XMLScanner *s, XMLTag *t)
{
    return refuse(s, t, XML_TAG_DOCTYPE, "DOCTYPE declarations are not supported");
}
static int parse_entity(XMLScanner *s, XMLTag *t)
{
    return refuse(s, t, XML_TAG_ENTITY, "ENTITY declarations are not supported");
}
static int parse_element(XMLScanner *s, XMLTag *t)
{
    return refuse(s, t, XML_TAG_ELEMENT, "ELEMENT declarations are not supported");
}
static int parse_notation(XMLScanner *s, XMLTag *t)
{
    return refuse(s, t, XML_TAG_NOTATION, "NOTATION declarations are not supported");
}

// Skips bytes (checked as UTF-8) up to and over `close`.
static int skip_to(XMLScanner *s, const char *close, const char *what)
{
    size_t n = strlen(close);
    for (;;) {
        int c = peek0(s);
        if (c < 0)
            return end_error(s, XML_END_OF_DOCUMENT, what);
        if (c == (unsigned char)close[0]) {
            size_t i = 1;
            while (i < n && peek(s, i) == (unsigned char)close[i])
                i++;
            if (i == n) {
                advance(s, n);
                return 0;
            }
            advance(s, 1);
        } else if (c >= 0x80) {
            if (take_utf8(s, nullptr, 0) != 0)
                return s->error;
        } else if (c == 0) {
            return fail(s, XML_ILLEGAL_CHARACTER, "NUL character");
        } else {
            size_t k = run(s, [close](int b) { return b != 0 && b < 0x80 && b != (unsigned char)close[0]; });
            advance(s, k > 0 ? k : 1);
        }
    }
}

static int parse_comment(XMLScanner *s, XMLTag *t)
{
    advance(s, 4);
    t->type = XML_TAG_COMMENT;
    return skip_to(s, "-->", "XML document ends inside a comment");
}

static int parse_pi(XMLScanner *s, XMLTag *t)
{
    advance(s, 2);
    t->type = XML_TAG_PI;
    int x = peek(s, 0), m = peek(s, 1), l = peek(s, 2);
    if ((x | 0x20) == 'x' && (m | 0x20) == 'm' && (l | 0x20) == 'l' && is_ws(peek(s, 3)))
        return fail(s, XML_UNALLOWED_TAG, "XML prefix not allowed for PI tags");
    return skip_to(s, "?>", "XML document ends inside a processing instruction");
}

static int parse_endtag(XMLScanner *s, XMLTag *t)
{
    advance(s, 2);
    t->type = XML_TAG_CLOSE;
    bool ws;
    if (scan_name(s, t, &t->prefix, &t->prefixlen, &t->name, &t->namelen) != 0 || skip_ws(s, t, &ws) != 0)
        return s->error;
    int c = peek0(s);
    if (c < 0)
        return end_error(s, XML_END_OF_DOCUMENT, "XML document ends inside a tag");
    if (c != '>')
        return fail(s, XML_UNEXPECTED_CHARACTER, "'>' expected to end a close tag");
    advance(s, 1);
    return 0;
}

static int parse_tag(XMLScanner *s, XMLTag *t)
{
    advance(s, 1);
    t->type = XML_TAG_OPEN;
    if (scan_name(s, t, &t->prefix, &t->prefixlen, &t->name, &t->namelen) != 0)
        return s->error;
    for (;;) {
        bool ws;
        if (skip_ws(s, t, &ws) != 0)
            return s->error;
        int c = peek0(s);
        if (c < 0)
            return end_error(s, XML_END_OF_DOCUMENT, "XML document ends inside a tag");
        if (c == '>') {
            advance(s, 1);
            return 0;
        }
        if (c == '/') {
            advance(s, 1);
            c = peek0(s);
            if (c < 0)
                return end_error(s, XML_END_OF_DOCUMENT, "XML document ends inside a tag");
            if (c != '>')
                return fail(s, XML_UNEXPECTED_CHARACTER, "'/' not followed by '>'");
            advance(s, 1);
            t->type = XML_TAG_SINGLE;
            return 0;
        }
        if (!ws)
            return fail(s, XML_UNEXPECTED_CHARACTER, "white space expected before an attribute");
        if (parse_attribute(s, t, true) != 0)
            return s->error;
    }
}

// An entity or character reference after '&': the byte it stands for.
static int reference(XMLScanner *s, unsigned char *out)
{
    advance(s, 1);
    int c = peek0(s);
    if (c == '#') {
        advance(s, 1);
        unsigned base = 10;
        const char *notdigit = "not a digit for base 10 character reference";
        if (peek0(s) == 'x') {
            advance(s, 1);
            base = 16;
            notdigit = "not a digit for base 16 character reference";
        }
        // The value stops growing past 255, so no run of digits can
        // overflow it; such a reference is refused at its end.
        unsigned value = 0;
        size_t digits = 0;
        for (;;) {
            c = peek0(s);
            int d;
            if (is_digit(c))
                d = c - '0';
            else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
                d = (c | 0x20) - 'a' + 10;
            else
                break;
            value = value > 255 ? 256 : value * base + (unsigned)d;
            digits++;
            advance(s, 1);
        }
        if (c != ';' || digits == 0)
            return c < 0 ? end_error(s, XML_ILLEGAL_ENCODING, notdigit) : fail(s, XML_ILLEGAL_ENCODING, notdigit);
        advance(s, 1);
        if (value == 0 || value > 255)
            return fail(s, XML_ILLEGAL_ENCODING, "character reference out of range (1 to 255)");
        *out = (unsigned char)value;
        return 0;
    }
    const XMLScannerFunctions &f = s->current;
    char name[8];
    size_t n = 0;
    for (;;) {
        c = peek0(s);
        if (c == ';')
            break;
        if (c < 0)
            return end_error(s, XML_ILLEGAL_ENCODING, "not a name character for character entities");
        if (c == 0 || !name_char(c))
            return fail(s, XML_ILLEGAL_ENCODING, "not a name character for character entities");
        if (n >= f.entitylimit || n >= sizeof name - 1)
            return fail(s, XML_ILLEGAL_ENCODING, "not a supported character entity");
        name[n++] = (char)c;
        advance(s, 1);
    }
    advance(s, 1);
    name[n] = 0;
    for (size_t i = 0; f.entities != nullptr && f.entities[i] != nullptr; i++)
        if (strcmp(name, f.entities[i]) == 0 && i < sizeof ENTITY_CHARS - 1) {
            *out = (unsigned char)ENTITY_CHARS[i];
            return 0;
        }
    return fail(s, XML_ILLEGAL_ENCODING, "not a supported character entity");
}

int UTF8_parsePCData(XMLScanner *s, XMLTag *t)
{
    for (;;) {
        int c = peek0(s);
        if (c < 0)
            return s->reader != nullptr && s->reader->result < 0 ? end_error(s, 0, "") : 0;
        if (c == '<')
            return 0;
        unsigned char b;
        if (c == '&') {
            if (reference(s, &b) != 0)
                return s->error;
            if (put_data(s, t, &b, 1) != 0)
                return s->error;
            t->dataflags |= XML_DATA_SEEN | (is_ws(b) ? 0 : XML_DATA_NONWHITE);
        } else if (c >= 0x80) {
            if (take_utf8(s, t, 2) != 0)
                return s->error;
            t->dataflags |= XML_DATA_SEEN | XML_DATA_NONWHITE;
        } else if (c == 0) {
            return fail(s, XML_ILLEGAL_CHARACTER, "NUL character");
        } else {
            bool white = true;
            size_t n = run(s, [&white](int x) {
                if (x == 0 || x == '<' || x == '&' || x >= 0x80)
                    return false;
                white = white && is_ws(x);
                return true;
            });
            if (n == 0) {
                b = (unsigned char)c;
                white = is_ws(c);
                if (put_data(s, t, &b, 1) != 0)
                    return s->error;
                advance(s, 1);
            } else {
                if (put_data(s, t, s->reader->chunk, n) != 0)
                    return s->error;
                advance(s, n);
            }
            t->dataflags |= XML_DATA_SEEN | (white ? 0 : XML_DATA_NONWHITE);
        }
    }
}

int UTF8_scanner(XMLScanner *s, XMLTag *t)
{
    const XMLScannerFunctions &f = s->current;
    int c = peek0(s);
    if (c < 0) {
        if (s->reader != nullptr && s->reader->result < 0)
            return end_error(s, 0, "");
        t->type = XML_TAG_NONE;
        return 0;
    }
    if (c != '<') {
        t->type = XML_TAG_PCDATA;
        return f.parsePCData(s, t);
    }
    int c1 = peek(s, 1);
    switch (c1) {
    case -1:
        return end_error(s, XML_END_OF_DOCUMENT, "XML document ends after '<'");
    case '!': {
        int c2 = peek(s, 2);
        switch (c2) {
        case -1:
            return end_error(s, XML_END_OF_DOCUMENT, "XML document ends after '<!'");
        case '-':
            if (peek(s, 3) == '-')
                return f.parseComment(s, t);
            break;
        case 'A':
            return f.parseAttlist(s, t);
        case 'D':
            return f.parseDoctype(s, t);
        case 'E': {
            int c3 = peek(s, 3);
            if (c3 == 'L')
                return f.parseElement(s, t);
            if (c3 == 'N')
                return f.parseEntity(s, t);
            break;
        }
        case 'N':
            return f.parseNotation(s, t);
        case '[': {
            static const char cdata[] = "[CDATA[";
            size_t i = 0;
            while (i < sizeof cdata - 1 && peek(s, 2 + i) == cdata[i])
                i++;
            return i == sizeof cdata - 1 ? f.parseCDATA(s, t) : f.parseCondition(s, t);
        }
        default:
            break;
        }
        return fail(s, XML_UNALLOWED_TAG, "unknown markup declaration after '<!'");
    }
    case '/':
        return f.parseEndTag(s, t);
    case '?':
        return f.parsePI(s, t);
    case '-':
    case '>':
    case '[':
        return fail(s, XML_UNALLOWED_TAG, "not a tag after '<'");
    default:
        return f.parseTag(s, t);
    }
}

int UTF8_isResTag(const char *name, size_t length)
{
    static const struct {
        const char *name;
        int rfctype;
    } table[] = {
        {"SAP-RFC", XML_RFC_SAPRFC},    {"Envelope", XML_RFC_SAPRFC}, {"call", XML_RFC_CALL},
        {"Body", XML_RFC_CALL},         {"return", XML_RFC_RETURN},   {"header", XML_RFC_HEADER},
        {"Header", XML_RFC_HEADER},     {"response", XML_RFC_KEYWORD}, {"request", XML_RFC_KEYWORD},
        {"exception", XML_RFC_KEYWORD}, {"keys", XML_RFC_KEYWORD},
    };
    for (const auto &e : table)
        if (strlen(e.name) == length && memcmp(e.name, name, length) == 0)
            return e.rfctype;
    return XML_RFC_OTHER;
}

void UTF8_initScanner(void)
{
    if (scanner_ready)
        return;
    XMLScannerFunctions &f = scanner_functions;
    f.entities = ENTITIES;
    f.entitylimit = 3;
    f.isResTag = UTF8_isResTag;
    f.scanner = UTF8_scanner;
    f.parsePI = parse_pi;
    f.parseCDATA = parse_cdata;
    f.parseCondition = parse_condition;
    f.parseAttlist = parse_attlist;
    f.parseDoctype = parse_doctype;
    f.parseEntity = parse_entity;
    f.parseElement = parse_element;
    f.parseNotation = parse_notation;
    f.parseComment = parse_comment;
    f.parseEndTag = parse_endtag;
    f.parseTag = parse_tag;
    f.parsePCData = UTF8_parsePCData;
    scanner_ready = true;
}

const XMLScannerFunctions *UTF8_scannerFunctions(void)
{
    UTF8_initScanner();
    return &scanner_functions;
}

// ---- scanner ----

XMLScanner *XMLScannerCreate(XMLRead *reader)
{
    UTF8_initScanner();
    auto *s = (XMLScanner *)calloc(1, sizeof(XMLScanner));
    if (s == nullptr)
        return nullptr;
    s->current = s->saved = scanner_functions;
    XMLScannerReset(s, reader);
    return s;
}

void XMLScannerDestroy(XMLScanner *s) { free(s); }

void XMLScannerReset(XMLScanner *s, XMLRead *reader)
{
    if (s == nullptr)
        return;
    s->reader = reader;
    s->error = 0;
    s->work[0] = 0;
    s->lan = 0;
    s->eof = 0;
    s->pos = 0;
}

static int check(XMLScanner *s, XMLTag *t)
{
    if (s == nullptr)
        return XML_NO_SCANNER;
    if (t == nullptr)
        return fail(s, XML_NO_TAG, "no tag");
    s->error = 0;
    s->work[0] = 0;
    return 0;
}

int XMLScannerGetProlog(XMLScanner *s, XMLTag *t)
{
    int rc = check(s, t);
    if (rc != 0)
        return rc;
    if (peek(s, 2) < 0) {
        if (s->reader != nullptr && s->reader->result < 0)
            return end_error(s, 0, "");
        return fail(s, XML_PROLOG_ERROR, "too few charachters in XML data stream");
    }
    int b0 = peek(s, 0), b1 = peek(s, 1);
    if (b0 == 0xFE) {
        if (b1 == 0xFF)
            advance(s, 2);
        return fail(s, XML_UNSUPPORTED_ENCODING, "big endian UTF-16 not supported jet");
    }
    if (b0 == 0xFF) {
        if (b1 == 0xFE)
            advance(s, 2);
        return fail(s, XML_UNSUPPORTED_ENCODING, "little endian UTF-16 not supported jet");
    }
    // A UTF-8 byte-order mark says nothing more than the encoding assumed.
    if (b0 == 0xEF && b1 == 0xBB && peek(s, 2) == 0xBF)
        advance(s, 3);
    static const char opener[] = "<?xml";
    for (size_t i = 0; i < sizeof opener - 1; i++)
        if (peek(s, i) != opener[i]) {
            xml_trace(2, "no XML declaration\n");
            return 0;
        }
    if (!is_ws(peek(s, 5))) {
        xml_trace(2, "no XML declaration\n");
        return 0;
    }
    advance(s, 2);
    t->type = XML_TAG_DECLARATION;
    size_t p0, p1, n0, n1;
    if (scan_name(s, t, &p0, &p1, &n0, &n1) != 0)
        return s->error;
    t->prefix = p0, t->prefixlen = p1, t->name = n0, t->namelen = n1;
    for (;;) {
        bool ws;
        if (skip_ws(s, t, &ws) != 0)
            return s->error;
        int c = peek0(s);
        if (c < 0)
            return end_error(s, XML_END_OF_DOCUMENT, "XML document ends inside the XML declaration");
        if (c == '?') {
            int c1 = peek(s, 1);
            if (c1 < 0)
                return end_error(s, XML_END_OF_DOCUMENT, "XML document ends inside the XML declaration");
            if (c1 != '>')
                return fail(s, XML_WRONG_DECLARATION, "'?' not followed by '>' in the XML declaration");
            advance(s, 2);
            return 0;
        }
        if (!ws || !name_start(c))
            return fail(s, XML_WRONG_DECLARATION, "XML declaration not ended by '?>'");
        if (parse_attribute(s, t, false) != 0)
            return s->error;
    }
}

int XMLScannerScan(XMLScanner *s, XMLTag *t)
{
    int rc = check(s, t);
    return rc != 0 ? rc : s->current.scanner(s, t);
}

int XMLScannerScanData(XMLScanner *s, XMLTag *t)
{
    int rc = check(s, t);
    return rc != 0 ? rc : s->current.parsePCData(s, t);
}

int XMLScannerGetError(const XMLScanner *s) { return s == nullptr ? XML_NO_SCANNER : s->error; }
const char *XMLScannerGetMessage(const XMLScanner *s) { return s == nullptr ? "" : s->work; }
