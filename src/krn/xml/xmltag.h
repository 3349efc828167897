// Tag records of the XML layer: one per parser stack level, holding the
// token last scanned there (its type, name, name space, attributes and
// name-space definitions) and the character data that followed it.
//
// The text buffer holds the tag's raw text: every byte between the
// less-than sign and the closing greater-than sign (the slash of an
// empty-element tag left out), so for a tag without attributes and blanks
// it is the element's name. Names and values are offsets and lengths into
// it; getters return a pointer into the text (not terminated) and a length.
#ifndef XMLTAG_H
#define XMLTAG_H

#include <cstddef>

#include "xmlbuffer.h"

// Token types.
enum {
    XML_TAG_INIT = 0,
    XML_TAG_OPEN = 1,
    XML_TAG_SINGLE = 2,
    XML_TAG_COMMENT = 4,
    XML_TAG_CLOSE = 8,
    XML_TAG_CDATA = 16,
    XML_TAG_CONDITION = 32,
    XML_TAG_ENTITY = 64,
    XML_TAG_ELEMENT = 128,
    XML_TAG_ATTLIST = 256,
    XML_TAG_NOTATION = 512,
    XML_TAG_DOCTYPE = 1024,
    XML_TAG_PI = 2048,
    XML_TAG_DECLARATION = 4096,
    XML_TAG_PCDATA = 8192,
    XML_TAG_MIXED = 16383,
    XML_TAG_NONE = 16384,     // nothing scanned yet (or the input ended)
};

// Element states.
enum { XML_SIMPLE_ELEMENT = 0, XML_OPEN_ELEMENT = 1, XML_CLOSE_ELEMENT = 2, XML_ELEMENT_INIT = 3 };

// RFC tag classes.
enum {
    XML_RFC_SAPRFC = 1,
    XML_RFC_CALL = 2,
    XML_RFC_RETURN = 4,
    XML_RFC_HEADER = 64,
    XML_RFC_FUNCTION = 128,
    XML_RFC_PARAMETER = 256,
    XML_RFC_VALUE = 512,
    XML_RFC_KEYWORD = 1024,
    XML_RFC_OTHER = 2048,
    XML_RFC_MIXED = 2047,
};

// Character-data flags.
enum { XML_DATA_SEEN = 1, XML_DATA_NONWHITE = 2 };

// An attribute or name-space definition: prefix, local name and value as
// offsets and lengths into the tag's text. A name-space definition keeps the
// prefix it defines as its local name.
struct XMLAttr {
    size_t prefix, prefixlen;
    size_t name, namelen;
    size_t value, valuelen;
};

struct XMLTag {
    int state;                // XML_*_ELEMENT
    XMLBuffer *text;          // raw tag text
    size_t prefix, prefixlen; // name-space prefix of the name
    size_t name, namelen;     // local name
    size_t nameres[2];
    XMLAttr *attrs;
    size_t attrcap, nattrs;
    XMLAttr *nsdefs;
    size_t nsdefcap, nnsdefs;
    XMLAttr defns;            // default name-space definition (xmlns="...")
    int hasdefns;
    long sendbitsindex;       // attribute index of "sendbits", -1 for none
    int sendbits;             // 0 or 1
    XMLAttr returns;          // the "returns" attribute
    int hasreturns;
    XMLBuffer *data;          // character data after the tag
    long reserved;
    int type;                 // XML_TAG_* token type
    int rfctype;              // XML_RFC_* class
    int dataflags;            // XML_DATA_*
};

// Text and data buffers of the given sizes and steps; null when storage is
// short.
XMLTag *XMLTagCreate(size_t textSize, size_t textStep, size_t dataSize, size_t dataStep);
void XMLTagDestroy(XMLTag *t);
// Empty again: no text, data, attributes or definitions; state 3, type
// XML_TAG_NONE, class 0.
void XMLTagReset(XMLTag *t);

// Add an entry (offsets into the text): 0 done, XML_OUT_OF_MEMORY, or
// XML_INVALID_DOCUMENT beyond XML_MAX_ATTRIBUTES entries in all.
int XMLTagAddAttribute(XMLTag *t, const XMLAttr *a);
int XMLTagAddXMLNSDef(XMLTag *t, const XMLAttr *a);
// Sets the default name-space definition.
void XMLTagSetXMLNS(XMLTag *t, const XMLAttr *a);

const char *XMLTagGetText(const XMLTag *t, size_t *length);
const char *XMLTagGetName(const XMLTag *t, size_t *length);
const char *XMLTagGetNs(const XMLTag *t, size_t *length);
const char *XMLTagGetData(const XMLTag *t, size_t *length);
// The name space this tag defines for a prefix (an empty prefix: the
// default one); null when it defines none.
const char *XMLTagGetNsDef(const XMLTag *t, const char *prefix, size_t prefixlen, size_t *length);
// Attribute i (0 to count - 1); null beyond.
size_t XMLTagGetAttributeCount(const XMLTag *t);
const char *XMLTagGetAttributeName(const XMLTag *t, size_t i, size_t *length);
const char *XMLTagGetAttributeValue(const XMLTag *t, size_t i, size_t *length);

// 0 when both have the same default-name-space flag, prefix and local name;
// -1 otherwise, or when both are the same record.
int XMLTagCmpTags(const XMLTag *a, const XMLTag *b);
// 0 when the local name is `name`, else -1.
int XMLTagCmpName(const XMLTag *t, const char *name);

const char *XMLTagTagType(const XMLTag *t);
const char *XMLTagRfcType(const XMLTag *t);
const char *XMLTagVarType(const XMLTag *t);
// The names of a type, class or state value.
const char *XMLTagTagTypeName(int type);
const char *XMLTagRfcTypeName(int rfctype);
const char *XMLTagVarTypeName(int state);

// Trace lines describing the tag (xml_trace at `level`).
void XMLTagDump(const XMLTag *t, int level);

#endif
