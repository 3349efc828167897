// Error codes, name tables and trace output of the XML layer.
//
// Trace lines go to the RFC trace, each with the prefix "XMLRFC> ". The
// formats are always literals of this library: text from a document is only
// ever an argument ("%s" with a length), so nothing a partner sends is read
// as a format.
#ifndef XMLTRACE_H
#define XMLTRACE_H

#include <cstddef>

#include "dptrace.h"

// Error codes of the scanner and the parser (xml_error_codes). The layer
// itself uses 0 to 23 and 27; the others belong to the users of the layer.
enum {
    XML_OK = 0,
    XML_OUT_OF_MEMORY = 1,
    XML_DOCUMENT_PARSED = 2,
    XML_PROLOG_ERROR = 3,
    XML_TAG_EXPECTED = 4,
    XML_STACK_OVERFLOW = 5,
    XML_INVALID_DOCUMENT = 6,
    XML_PARSER_OK = 7,
    XML_UNSUPPORTED_ENCODING = 8,
    XML_UNCLOSED_ROOT = 9,
    XML_MORE_CLOSE_THAN_OPEN = 10,
    XML_CLOSE_TAG_MISMATCH = 11,
    XML_RFC_SYNTAX_ERROR = 12,
    XML_PARAMETER_PARSED = 13,
    XML_READ_ERROR = 14,
    XML_NO_SCANNER = 15,
    XML_NO_TAG = 16,
    XML_ILLEGAL_ENCODING = 17,
    XML_ILLEGAL_CHARACTER = 18,
    XML_UNEXPECTED_CHARACTER = 19,
    XML_UNALLOWED_TAG = 20,
    XML_END_OF_DOCUMENT = 21,
    XML_WRONG_ATTRIBUTE = 22,
    XML_WRONG_DECLARATION = 23,
    XML_UNSUPPORTED_STATE = 27,
    XML_ERROR_CODES = 55,
};

extern const char *const xml_error_codes[XML_ERROR_CODES];
// The text of a code; "Unknown error code!!!" for any other.
const char *xml_error_text(int code);
// ABAP type names for XML (codes 0 to 22), "unknown" otherwise.
const char *xml_abap_type_name(int code);
// Character-data kinds: 0 "XML_PCDATA_INIT", 1 "XML_SPACES",
// 2 "XML_NORMAL_PCDATA", "PCData type unknown" otherwise.
const char *xml_pcdata_type_name(int code);

// Writes "XMLRFC> " and the formatted text to the RFC trace. Levels 0 and 1
// are written always (the caller has decided to trace); a higher level only
// while the developer trace runs at that level or above. A text longer than
// XML_TRACE_LINE bytes is cut.
enum { XML_TRACE_LINE = 2048 };
void xml_trace(int level, const char *format, ...) DP_PRINTF(2, 3);

// One hex dump line of up to 16 bytes at `offset`:
//   "| 00010 | abc.....          | 61626300 ...                         |"
// (69 characters, the offset's low 20 bits, the printable bytes with "."
// for others, the bytes in groups of four); `out` holds at least
// XML_DUMP_LINE bytes. Result: the line's length.
enum { XML_DUMP_WIDTH = 69, XML_DUMP_LINE = XML_DUMP_WIDTH + 1 };
int xmlprintline(char *out, size_t offset, const void *data, size_t n);
// Dumps n bytes through xml_trace at `level`: a rule of 69 dashes, the
// lines, the rule again.
void xmlprintbuf(int level, const void *data, size_t n);

// Formats into a field of `width` characters (cut to it) aligned left,
// right (align "R" or "r") or centred ("C" or "c"; the odd blank goes
// right), zero-terminated within `size` bytes. Result: the length written.
int xmlsprintf(char *out, size_t size, int width, const char *align, const char *format, ...)
    DP_PRINTF(5, 6);

#endif
