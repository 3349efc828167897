// Tag records of the XML layer.
#include "xmltag.h"

#include <cstdlib>
#include <cstring>

#include "xmltrace.h"

// Holds what is known of one token: buffers for raw text and character data, two arrays of
// entries, and positions into the text. A record is created once, emptied by XMLTagReset between
// tokens, and then filled through the add and set calls, while name, type and flags have no setter
// here and are written straight into the struct. Names and values are kept as offsets from the
// start of the text buffer, and the getters turn them into pointer and length on each call. The
// comparisons, name tables and dump only read the record.
enum { ATTR_GROWTH = 2 };

XMLTag *XMLTagCreate(size_t textSize, size_t textStep, size_t dataSize, size_t dataStep)
{
    // Zeroed storage leaves both arrays null with capacity 0, which realloc in add_entry and free
    // in XMLTagDestroy can take as they are.
    auto *t = (XMLTag *)calloc(1, sizeof(XMLTag));
    if (t == nullptr)
        return nullptr;
    t->text = XMLBufferCreate(textSize, textStep);
    t->data = XMLBufferCreate(dataSize, dataStep);
    // Both buffers are requested before this one check, so XMLTagDestroy can meet a record in
    // which either of them is null.
    if (t->text == nullptr || t->data == nullptr) {
        XMLTagDestroy(t);
        return nullptr;
    }
    XMLTagReset(t);
    return t;
}

void XMLTagDestroy(XMLTag *t)
{
    if (t == nullptr)
        return;
    XMLBufferDestroy(t->text);
    XMLBufferDestroy(t->data);
    free(t->attrs);
    free(t->nsdefs);
    free(t);
}

// Only the counts of the two arrays go back to 0; the arrays and their capacities stay, so the
// next token reuses the storage. Old entries remain in memory, which is why readers must go by
// nattrs and nnsdefs.
void XMLTagReset(XMLTag *t)
{
    if (t == nullptr)
        return;
    XMLBufferReset(t->text);
    XMLBufferReset(t->data);
    t->state = XML_ELEMENT_INIT;
    t->prefix = t->prefixlen = t->name = t->namelen = 0;
    t->nameres[0] = t->nameres[1] = 0;
    t->nattrs = t->nnsdefs = 0;
    memset(&t->defns, 0, sizeof t->defns);
    memset(&t->returns, 0, sizeof t->returns);
    t->hasdefns = t->hasreturns = 0;
    // 0 is a valid attribute index, so "none" has to be -1.
    t->sendbitsindex = -1;
    t->sendbits = 0;
    t->reserved = 0;
    t->type = XML_TAG_NONE;
    t->rfctype = 0;
    t->dataflags = 0;
}

// Shared by both arrays: the caller passes the addresses of the array, capacity and count to work
// on, and the entry is copied in. The limit covers attributes and prefixed definitions together;
// the default definition is stored apart and does not count.
static int add_entry(XMLTag *t, XMLAttr **array, size_t *cap, size_t *count, const XMLAttr *a)
{
    if (t->nattrs + t->nnsdefs >= XML_MAX_ATTRIBUTES)
        return XML_INVALID_DOCUMENT;
    // Grows by two entries when full: the first entry takes the capacity from 0 to 2, the third
    // from 2 to 4. The result goes to a local pointer first, because a failed realloc leaves the
    // old block valid and the record must keep owning it.
    if (*count == *cap) {
        auto *p = (XMLAttr *)realloc(*array, (*cap + ATTR_GROWTH) * sizeof(XMLAttr));
        if (p == nullptr)
            return XML_OUT_OF_MEMORY;
        *array = p;
        *cap += ATTR_GROWTH;
    }
    (*array)[(*count)++] = *a;
    return 0;
}

int XMLTagAddAttribute(XMLTag *t, const XMLAttr *a)
{
    return t == nullptr ? XML_NO_TAG : add_entry(t, &t->attrs, &t->attrcap, &t->nattrs, a);
}

int XMLTagAddXMLNSDef(XMLTag *t, const XMLAttr *a)
{
    return t == nullptr ? XML_NO_TAG : add_entry(t, &t->nsdefs, &t->nsdefcap, &t->nnsdefs, a);
}

// There is one slot, so a second call replaces the first definition.
void XMLTagSetXMLNS(XMLTag *t, const XMLAttr *a)
{
    t->defns = *a;
    t->hasdefns = 1;
}

// The length is passed back separately because the bytes at the pointer are a slice of the tag
// text with no terminator of their own.
static const char *at(const XMLTag *t, size_t off, size_t len, size_t *length)
{
    if (length != nullptr)
        *length = len;
    return XMLBufferGetBase(t->text) + off;
}

const char *XMLTagGetText(const XMLTag *t, size_t *length)
{
    return at(t, 0, (size_t)(XMLBufferGetWritePtr(t->text) - XMLBufferGetBase(t->text)), length);
}

const char *XMLTagGetName(const XMLTag *t, size_t *length) { return at(t, t->name, t->namelen, length); }
const char *XMLTagGetNs(const XMLTag *t, size_t *length) { return at(t, t->prefix, t->prefixlen, length); }

const char *XMLTagGetData(const XMLTag *t, size_t *length)
{
    if (length != nullptr)
        *length = (size_t)(XMLBufferGetWritePtr(t->data) - XMLBufferGetBase(t->data));
    return XMLBufferGetBase(t->data);
}

// Lengths are compared first, so "ab" never matches "abc" and memcmp stays within both strings.
// Two empty strings match without memcmp being called.
static bool same(const XMLTag *t, size_t off, size_t len, const char *s, size_t n)
{
    return len == n && (n == 0 || memcmp(XMLBufferGetBase(t->text) + off, s, n) == 0);
}

// Looks in this one tag only; definitions of enclosing elements are the caller's concern. When
// null is returned, *length is left unchanged.
const char *XMLTagGetNsDef(const XMLTag *t, const char *prefix, size_t prefixlen, size_t *length)
{
    if (t == nullptr)
        return nullptr;
    // The flag decides, not the length of the value, so an empty default definition is still found
    // and reported with length 0.
    if (prefixlen == 0)
        return t->hasdefns ? at(t, t->defns.value, t->defns.valuelen, length) : nullptr;
    // The first match in order of adding wins if a prefix was added twice.
    for (size_t i = 0; i < t->nnsdefs; i++)
        if (same(t, t->nsdefs[i].name, t->nsdefs[i].namelen, prefix, prefixlen))
            return at(t, t->nsdefs[i].value, t->nsdefs[i].valuelen, length);
    return nullptr;
}

size_t XMLTagGetAttributeCount(const XMLTag *t) { return t->nattrs; }

const char *XMLTagGetAttributeName(const XMLTag *t, size_t i, size_t *length)
{
    if (t == nullptr || i >= t->nattrs)
        return nullptr;
    // The name with its prefix, as written.
    const XMLAttr &a = t->attrs[i];
    // Relies on the prefix standing before the local name in the text with just the colon between.
    // For "a:id" at offset 5, prefix is 5 and name is 7, so the length is 7 + 2 - 5 = 4.
    size_t from = a.prefixlen > 0 ? a.prefix : a.name;
    return at(t, from, a.name + a.namelen - from, length);
}

const char *XMLTagGetAttributeValue(const XMLTag *t, size_t i, size_t *length)
{
    if (t == nullptr || i >= t->nattrs)
        return nullptr;
    return at(t, t->attrs[i].value, t->attrs[i].valuelen, length);
}

// Compares prefixes as written, not the name spaces they stand for, and of the default definitions
// only whether they are present, not their values.
int XMLTagCmpTags(const XMLTag *a, const XMLTag *b)
{
    if (a == nullptr || b == nullptr || a == b || a->hasdefns != b->hasdefns)
        return -1;
    const char *bp = XMLBufferGetBase(b->text);
    return same(a, a->prefix, a->prefixlen, bp + b->prefix, b->prefixlen) &&
                   same(a, a->name, a->namelen, bp + b->name, b->namelen)
               ? 0
               : -1;
}

// The prefix is ignored, so "x:call" matches "call".
int XMLTagCmpName(const XMLTag *t, const char *name)
{
    return t != nullptr && name != nullptr && same(t, t->name, t->namelen, name, strlen(name)) ? 0 : -1;
}

// Matches whole values, not single bits: XML_TAG_MIXED is all the bits from 1 to 8192 together,
// while a sum of two types such as 3, or XML_TAG_NONE, gives the fallback text.
const char *XMLTagTagTypeName(int type)
{
    switch (type) {
    case XML_TAG_INIT: return "init";
    case XML_TAG_OPEN: return "OPEN";
    case XML_TAG_SINGLE: return "SINGLE";
    case XML_TAG_COMMENT: return "COMMENT";
    case XML_TAG_CLOSE: return "CLOSE";
    case XML_TAG_CDATA: return "CDATA";
    case XML_TAG_CONDITION: return "CONDITION";
    case XML_TAG_ENTITY: return "ENTITY";
    case XML_TAG_ELEMENT: return "ELEMENT";
    case XML_TAG_ATTLIST: return "ATTRIBUTE LIST";
    case XML_TAG_NOTATION: return "NOTATION";
    case XML_TAG_DOCTYPE: return "DOCTYPE";
    case XML_TAG_PI: return "PI";
    case XML_TAG_DECLARATION: return "DECLARATION";
    case XML_TAG_PCDATA: return "PCDATA";
    case XML_TAG_MIXED: return "MIXED TAG !!";
    default: return "UNKNOWN";
    }
}

// Class 0, as set by a reset, and classes without a case here share the fallback text.
const char *XMLTagRfcTypeName(int rfctype)
{
    switch (rfctype) {
    case XML_RFC_SAPRFC: return "SAP RFC";
    case XML_RFC_CALL: return "RFC Call";
    case XML_RFC_HEADER: return "RFC Header";
    case XML_RFC_FUNCTION: return "RFC Function";
    case XML_RFC_PARAMETER: return "RFC Parameter";
    case XML_RFC_VALUE: return "RFC Value";
    case XML_RFC_MIXED: return "Mixed!!!";
    default: return "Unknown tag!!!";
    }
}

const char *XMLTagVarTypeName(int state)
{
    switch (state) {
    case XML_SIMPLE_ELEMENT: return "SIMPLE VAR";
    case XML_OPEN_ELEMENT: return "BEGIN STRUCT";
    case XML_CLOSE_ELEMENT: return "BEGIN END";
    default: return "UNKNOWN TYPE";
    }
}

static const char NOT_INITIALIZED[] = "Tag not initialized";

const char *XMLTagTagType(const XMLTag *t) { return t == nullptr ? NOT_INITIALIZED : XMLTagTagTypeName(t->type); }
const char *XMLTagRfcType(const XMLTag *t) { return t == nullptr ? NOT_INITIALIZED : XMLTagRfcTypeName(t->rfctype); }
const char *XMLTagVarType(const XMLTag *t) { return t == nullptr ? NOT_INITIALIZED : XMLTagVarTypeName(t->state); }

// Document text in a trace line: at most this many bytes of each piece.
static const size_t DUMP_PIECE = 256;

// Returns int because the precision in "%.*s" must be one; capping before the cast keeps it in
// range.
static int piece(size_t n) { return (int)(n < DUMP_PIECE ? n : DUMP_PIECE); }

// Pieces are printed with an explicit precision since none of them is terminated in the buffers.
void XMLTagDump(const XMLTag *t, int level)
{
    if (t == nullptr) {
        xml_trace(level, "TAG: %s\n", NOT_INITIALIZED);
        return;
    }
    size_t nl, pl, dl;
    const char *n = XMLTagGetName(t, &nl);
    const char *p = XMLTagGetNs(t, &pl);
    const char *d = XMLTagGetData(t, &dl);
    xml_trace(level, "TAG: %s / %s / %s  NS >%.*s< NAME >%.*s<\n", XMLTagTagType(t), XMLTagVarType(t),
              XMLTagRfcType(t), piece(pl), p, piece(nl), n);
    if (t->hasdefns)
        xml_trace(level, "     XMLNS >%.*s<\n", piece(t->defns.valuelen), XMLBufferGetBase(t->text) + t->defns.value);
    for (size_t i = 0; i < t->nnsdefs; i++) {
        const XMLAttr &a = t->nsdefs[i];
        const char *b = XMLBufferGetBase(t->text);
        xml_trace(level, "     XMLNS:%.*s >%.*s<\n", piece(a.namelen), b + a.name, piece(a.valuelen), b + a.value);
    }
    for (size_t i = 0; i < t->nattrs; i++) {
        size_t al = 0, vl = 0;
        const char *an = XMLTagGetAttributeName(t, i, &al);
        const char *av = XMLTagGetAttributeValue(t, i, &vl);
        xml_trace(level, "     ATTR %.*s >%.*s<\n", piece(al), an, piece(vl), av);
    }
    if (t->hasreturns)
        xml_trace(level, "     RETURNS >%.*s<\n", piece(t->returns.valuelen), XMLBufferGetBase(t->text) + t->returns.value);
    if (t->sendbitsindex >= 0)
        xml_trace(level, "     SENDBITS %d\n", t->sendbits);
    // The number in brackets is the full data length even when the text is cut: 1000 bytes show as
    // (1000) with at most 256 of them. XML_DATA_NONWHITE outranks XML_DATA_SEEN.
    xml_trace(level, "     DATA (%lu) %s >%.*s<\n", (unsigned long)dl,
              xml_pcdata_type_name((t->dataflags & XML_DATA_NONWHITE) != 0 ? 2 : (t->dataflags & XML_DATA_SEEN) != 0 ? 1 : 0),
              piece(dl), d);
}
