// Character conversion of the XML layer: native text to escaped UTF-8 and
// back, the tag writers, and the conversion of ABAP names to XML tag names
// and back.
//
// ABAP name to tag name: letters (first position), letters and digits
// (later positions) and underscores are copied; '/' becomes "_-"; a digit in
// the first position and the 18 characters " !#$%&()*.<>?@{|}~" become "_--"
// and their code as two upper-case hex digits; any other character fails.
// The reverse turns "_-" not followed by '-' into '/', "_--" and two hex
// digits into the character of that code (one of those 18 or a digit, else
// it fails), and copies everything else. Results are zero-terminated; the
// result is the length written, 0 when the name can't be converted or does
// not fit with its terminator.
#ifndef XMLCHARCONV_H
#define XMLCHARCONV_H

#include <cstddef>

#include "nlsui2.h"
#include "xmlwrite.h"

// Longest name the UTF-8 name conversions take or give.
enum { XML_NAME_MAX = 660 };

// Results of the text conversions.
enum { XML_CONV_DONE = 1, XML_CONV_FULL = 2 };

typedef int (*XMLNativeToUtf8Fn)(const char *codePage, SAP_UTF8 **out, const SAP_UTF8 *outEnd, const SAP_UC **in,
                                 const SAP_UC *inEnd);
typedef int (*XMLUtf8ToNativeFn)(const char *codePage, SAP_UC **out, const SAP_UC *outEnd, const SAP_UTF8 **in,
                                 const SAP_UTF8 *inEnd);
typedef int (*XMLTextFn)(char **out, const char *outEnd, const char **in, const char *inEnd);
typedef int (*XMLStringFn)(XMLWrite *w, const char *text, size_t n);
typedef int (*XMLStartTagFn)(XMLWrite *w, const char *name, size_t n, int mode);
typedef int (*XMLEndTagFn)(XMLWrite *w, const char *name, size_t n);
typedef size_t (*XMLNameFn)(char *out, size_t size, const char *in, size_t n);

enum { XML_CONVERTER_UTF8 = 5 };

struct XMLCharConverter {
    int kind;                         // 5
    XMLNativeToUtf8Fn nativeToUtf8;
    XMLUtf8ToNativeFn utf8ToNative;
    XMLTextFn ucnToXMLUtf8;
    XMLTextFn utf8XMLToUcn;
    XMLStringFn stringToUtf8;
    XMLStartTagFn startTag;
    XMLEndTagFn endTag;
    XMLNameFn abapVarToXMLTag;
    XMLNameFn xmlTagToAbapVar;
};

extern const XMLCharConverter Utf8CharConverter;

// Native text to UTF-8 with '&', '<' and '>' written as "&#38;", "&#60;"
// and "&#62;". Both pointers advance; a character that does not fit whole
// is left for the next call. XML_CONV_DONE when the input is used up,
// XML_CONV_FULL when the output is.
int UcnToXMLUtf8(char **out, const char *outEnd, const char **in, const char *inEnd);
// UTF-8 character data as the parser returns it (references resolved) to
// native text; results as above.
int Utf8XMLToUcn(char **out, const char *outEnd, const char **in, const char *inEnd);
// Native text, escaped as above, into the writer: 1 done, 0 failed.
int stringToUtf8(XMLWrite *w, const char *text, size_t n);

// Tag writers: mode 0 "<name>", 1 "<name" (kept open for attributes), 2
// only ">"; endTagUtf8 "</name>". The name is native text. 1 done, 0 failed.
int startTagUtf8(XMLWrite *w, const char *name, size_t n, int mode);
int endTagUtf8(XMLWrite *w, const char *name, size_t n);

size_t XMLCharConvAbapNameToXMLTag(char *out, size_t size, const char *in, size_t n);
size_t XMLCharConvXMLTagToAbapVar(char *out, size_t size, const char *in, size_t n);
// The same with the tag name in UTF-8 (names up to XML_NAME_MAX bytes).
size_t abapVarToXMLTagUtf8(char *out, size_t size, const char *in, size_t n);
size_t xmlTagToAbapVarUtf8(char *out, size_t size, const char *in, size_t n);

// The same conversions for a host whose native text is plain 7-bit ASCII,
// byte for byte ('#' for a byte that is not ASCII).
int UcnToUtf8nCP_FromAscii(const char *codePage, SAP_UTF8 **out, const SAP_UTF8 *outEnd, const SAP_UC **in,
                           const SAP_UC *inEnd);
int Utf8XMLToUcn_Ascii(char **out, const char *outEnd, const char **in, const char *inEnd);
int stringToUtf8_FromAscii(XMLWrite *w, const char *text, size_t n);

#endif
