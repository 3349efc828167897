// Error codes, name tables and trace output of the XML layer.
#include "xmltrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "abrfctrc.h"

// The texts are the ones partners and operators know, spelling included.
const char *const xml_error_codes[XML_ERROR_CODES] = {
    "OK",
    "out of memory",
    "Document parsed",
    "Prolog parse error",
    "Tag expected",
    "Stack overflow",
    "Invalid XML document",
    "Parser ok",
    "unsuppored character encoding",
    "Unclosed root tag",
    "More close than open tags found",
    "Close tag doesn't match last open tag",
    "XMLRfc Syntax error",
    "paramter parsed",
    "XML Read error",
    "XML Scanner not initiated",
    "XMLTag not initiated",
    "Illegal character encoding",
    "Illegal character for this encoding",
    "Unexpexted XML Character",
    "Unallowed RFC-XML Tag",
    "End of XML Document",
    "wrong attribute",
    "wrong xml declaration",
    "can't add abtype to cache",
    "function name found",
    "Can't find xtyp name",
    "unsupported parser state",
    "can't find parameter",
    "can't map parameter",
    "no table",
    "can't insert table line",
    "invalid RFC Call systax",
    "invalid RFC table",
    "unsupported type",
    "can't decrement type cache level",
    "import error",
    "import TYPX error",
    "import TYPXSTRING error",
    "import TYPP error",
    "import string too small",
    "string convertion error",
    "impoting  BCD failed",
    "unsupported import type",
    "can't flush output buffer",
    "converting to network encoding failed",
    "converting X to network encoding failed",
    "unsupported export type",
    "converting C to network encoding failed",
    "converting CSTR to network encoding failed",
    "converting XSTR to network encoding failed",
    "converting a number to network encoding failed",
    "converting an integer to network encoding failed",
    "escaping of ABAP variable name failed",
    "can't send tag name",
};

// The code is the index into the table, so the order of the texts must follow the error codes: 6
// gives "Invalid XML document". Negative and too large codes get the fallback text.
const char *xml_error_text(int code)
{
    return code >= 0 && code < XML_ERROR_CODES ? xml_error_codes[code] : "Unknown error code!!!";
}

// The position in the list is the type code, from 0 for "XMLCHAR" to 22 for "XMLIREF". The bound
// follows the list's size, so names can be appended but not reordered.
const char *xml_abap_type_name(int code)
{
    static const char *const names[] = {
        "XMLCHAR",  "XMLDATE",   "XMLBCD",      "XMLTIME",        "XMLBYTE",
        "XMLTABLE", "XMLDIGITS", "XMLFLOAT",    "XMLINT",         "XMLINT2",
        "XMLINT1",  "XMLWIDECHAR", "XMLDATE1",  "XMLDATE2",       "XMLFLAT_STRUCTURE",
        "XMLNESTED_STRUCTURE", "XMLREFERENCE", "XMLOBJECT1", "XMLOBJECT2", "XMLCSTRING",
        "XMLXSTRING", "XMLFREF", "XMLIREF",
    };
    return code >= 0 && code < (int)(sizeof names / sizeof names[0]) ? names[code] : "unknown";
}

const char *xml_pcdata_type_name(int code)
{
    switch (code) {
    case 0: return "XML_PCDATA_INIT";
    case 1: return "XML_SPACES";
    case 2: return "XML_NORMAL_PCDATA";
    default: return "PCData type unknown";
    }
}

// Levels up to 1 are written whatever ct_level is; higher ones need ct_level to be at least as
// high. Text beyond XML_TRACE_LINE - 1 bytes is cut off.
void xml_trace(int level, const char *format, ...)
{
    if (level > 1 && ct_level < level)
        return;
    char text[XML_TRACE_LINE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The finished text goes in as an argument, so percent signs in document data are not read as
    // formats again.
    ab_rfctrc("%s%s", "XMLRFC> ", text);
}

// Builds one line of fixed width: 10 characters of offset, 16 of text, 4 of separator, 36 of hex
// and 3 at the end, 69 in all. The return value leaves out the terminator, and out must hold
// XML_DUMP_LINE bytes.
int xmlprintline(char *out, size_t offset, const void *data, size_t n)
{
    const auto *p = (const unsigned char *)data;
    if (n > 16)
        n = 16;
    // The mask keeps the offset to five hex digits, so the columns hold; offset 0x100000 shows as
    // 00000 again.
    int k = snprintf(out, XML_DUMP_LINE, "| %05lx | ", (unsigned long)(offset & 0xFFFFF));
    for (size_t i = 0; i < 16; i++)
        out[k++] = i >= n ? ' ' : (p[i] >= 0x20 && p[i] < 0x7F ? (char)p[i] : '.');
    memcpy(out + k, "  | ", 4);
    k += 4;
    int hex = k;
    for (size_t i = 0; i < n; i++) {
        // Size 3 is two digits and a terminator, which the next write covers. A space follows each
        // fourth byte and the last one, so 5 bytes take 8 + 1 + 2 + 1 = 12 characters and the loop
        // below pads to 36.
        k += snprintf(out + k, 3, "%02X", p[i]);
        if (i % 4 == 3 || i + 1 == n)
            out[k++] = ' ';
    }
    while (k < hex + 36)
        out[k++] = ' ';
    // Copies four bytes to include the terminator.
    memcpy(out + k, "  |", 4);
    return k + 3;
}

void xmlprintbuf(int level, const void *data, size_t n)
{
    // The same test as in xml_trace, made early so that no lines are formatted for nothing.
    if (level > 1 && ct_level < level)
        return;
    static const char rule[] = "---------------------------------------------------------------------";
    static_assert(sizeof rule == XML_DUMP_WIDTH + 1, "the rule spans a dump line");
    const auto *p = (const unsigned char *)data;
    xml_trace(level, "%s\n", rule);
    for (size_t off = 0; off < n; off += 16) {
        char line[XML_DUMP_LINE];
        // Passes all that remains; xmlprintline takes 16 bytes at most. With n = 20 the second
        // line holds 4 bytes.
        xmlprintline(line, off, p + off, n - off);
        xml_trace(level, "%s\n", line);
    }
    xml_trace(level, "%s\n", rule);
}

// Writes exactly width characters and a terminator, cutting or padding the text with spaces. An
// align of null, or one not starting with R or C in either case, puts the text on the left.
int xmlsprintf(char *out, size_t size, int width, const char *align, const char *format, ...)
{
    if (out == nullptr || size == 0)
        return 0;
    if (width < 0)
        width = 0;
    // Leaves room for the terminator: size 8 and width 10 give a width of 7.
    if ((size_t)width >= size)
        width = (int)(size - 1);
    char text[XML_TRACE_LINE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    // vsnprintf returns the length the whole text would have had, which can exceed what is in the
    // buffer.
    if (n > (int)sizeof text - 1)
        n = (int)sizeof text - 1;
    if (n > width)
        n = width;
    // With width 10 and "abc" the pad is 7: R puts 7 spaces in front, C puts 3 in front and 4
    // behind.
    int pad = width - n, left = 0;
    char a = align != nullptr ? align[0] : 'L';
    if (a == 'R' || a == 'r')
        left = pad;
    else if (a == 'C' || a == 'c')
        left = pad / 2;
    memset(out, ' ', (size_t)width);
    memcpy(out + left, text, (size_t)n);
    out[width] = 0;
    return width;
}
