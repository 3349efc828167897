// Parser of the XML layer: returns a document element after element with
// its nesting state, and classifies each against the RFC tag names or, in
// the parameter states, as parameter or value.
//
// An element comes back in one of three states:
//   XML_SIMPLE_ELEMENT  an empty-element tag, or a start tag whose end tag
//                       follows with nothing but character data between
//                       (the data is its value);
//   XML_OPEN_ELEMENT    a start tag whose content holds elements (only white
//                       space may stand before the first child start tag);
//   XML_CLOSE_ELEMENT   the end tag of an opened element.
// Comments and processing instructions are skipped. The returned tag and
// every pointer into it stay valid until the next call on the parser.
//
// The parser reads one token ahead at most and never calls itself more than
// one level deep, whatever the document; its stack has the depth it was made
// with (a deeper document fails with XML_STACK_OVERFLOW). After an error it
// returns null and keeps its state, code and message until it is reset.
//
// Beyond the scanner's codes (xmlscanner.h) it gives:
//   2  the document ended after its root element (null is returned);
//   4  character data before the root element, or no root element at all;
//   5  a document deeper than the stack;
//   6  a second root element, unless XMLParserMultiCalls allowed it;
//   7  an element was returned; 13 one that completed a parameter;
//   9, 10, 11  unclosed root, end tag at the top, end tag of another name;
//   12 character data where no value can stand, or a token out of place;
//   27 an unknown parser state.
#ifndef XMLPARSER_H
#define XMLPARSER_H

#include <cstddef>

#include "xmlread.h"
#include "xmlscanner.h"
#include "xmltag.h"
#include "xmltrace.h"

// Parser states.
enum {
    XML_STATE_DOCUMENT = 6,
    XML_STATE_PARAMETER_ONLY = 13,
    XML_STATE_IN_PARAMETER = 15,
    XML_STATE_AFTER_PARAMETER = 19,
};

enum { XML_PARSER_MESSAGE = 160 };

struct XMLParser {
    XMLTag **stack;          // one tag per level
    size_t sp;               // the level the next token is scanned into;
                             // levels below it hold the open elements
    size_t end;              // levels in the stack
    int prolog;              // the prolog has been read
    int state;               // XML_STATE_*
    int error;
    char message[XML_PARSER_MESSAGE];
    size_t depth;
    int nested;              // inside the look-ahead call
    int pending;             // the tag at sp was scanned ahead and not yet returned
    XMLScanner *scanner;
    XMLRead *reader;
    XMLTag *last;            // the element returned last
    size_t parmlevel;        // level of the open parameter (state 15)
    int multi;               // further root elements are allowed
    int ended;               // a root element has ended
    unsigned long elements;  // elements returned
};

// depth: 1 to XML_MAX_DEPTH levels; withBuffer: the reader gets its buffer.
// Null for another depth or when storage is short.
XMLParser *XMLParserCreate(size_t depth, int withBuffer, XMLReadFunction read, void *ctx);
void XMLParserDestroy(XMLParser *p);
// A new document from the reader's context `ctx`: state 6, no error, the
// message "no extended error message", empty stack. The setting of
// XMLParserMultiCalls is kept.
void XMLParserReset(XMLParser *p, void *ctx);

int XMLParserGetState(const XMLParser *p);
void XMLParserSetState(XMLParser *p, int state);
void XMLParserSetStateParameterOnly(XMLParser *p);
// on != 0: the stream may hold several root elements one after another.
void XMLParserMultiCalls(XMLParser *p, int on);

int XMLParserGetError(const XMLParser *p);
const char *XMLParserGetMessage(const XMLParser *p);

// The next element, or null at the end of the document (error 2) or on an
// error.
XMLTag *XMLParserGetNextElement(XMLParser *p);
XMLTag *XMLParserGetLastElement(const XMLParser *p);
// After an opened element: reads up to its end tag and returns it. After
// any other element there is nothing to skip and that element is returned.
XMLTag *XMLParserSkipElement(XMLParser *p);
// Skips elements of classes 1, 2 and 1024 and whole headers (class 64) and
// returns the first element of class 2048; null for any other class.
XMLTag *XMLParserFindUnknownTag(XMLParser *p);
// The name space bound to a prefix (empty: the default one), searched from
// the innermost open element outwards; null when none is.
const char *XMLParserFindXMLNS(const XMLParser *p, const char *prefix, size_t prefixlen, size_t *length);
// Reads to the end: 1 when the document ended cleanly (error 2), else 0.
int XMLParserEndCheck(XMLParser *p);

// A snapshot of the parser: its fields, at most XML_SAVE_LEVELS stack levels
// (the open elements and a tag read ahead) with at most XML_SAVE_TEXT bytes
// of raw tag text and read-ahead data in all, and the input position. A
// restore rebuilds each level by scanning its raw text again, so names,
// attributes and name-space definitions come back whole.
//
// A restore while the reader is still on the chunk it was on at the save
// steps back within that chunk. Once the reader has taken another chunk, the
// reader's restore function (XMLReadSetSaveRestoreFunction) is called with
// the reader's `total` set to the document offset the next read must start
// from; without one the restore fails. Save calls the reader's save function
// when one is set.
enum { XML_SAVE_LEVELS = 5, XML_SAVE_TEXT = 128 };
struct XMLParserSnapshot {
    size_t sp, parmlevel;
    int prolog, state, error, pending, multi, ended;
    unsigned long elements;
    char message[XML_PARSER_MESSAGE];
    size_t levels;
    struct Level {
        int state, type, rfctype, dataflags;
        size_t at, textlen, datalen;  // raw tag text, then data, in text[]
    } level[XML_SAVE_LEVELS];
    char text[XML_SAVE_TEXT];
    // Input.
    unsigned long chunks;
    const char *chunk;       // scanner position within that chunk
    size_t offset;           // document offset of the next chunk byte
    unsigned char la[XML_LOOKAHEAD];
    size_t lan;
    size_t pos;
    int eof;
};
// 0 done, 1 when the parser holds more than the snapshot takes.
int XMLParserSave(XMLParser *p, XMLParserSnapshot *snap);
// 0 done, 1 when the input can't be put back (the parser must then be reset).
int XMLParserRestore(XMLParser *p, const XMLParserSnapshot *snap);

// Trace of state, error code, message and the stack (xml_trace at `level`).
void XMLParserDump(const XMLParser *p, int level);

#endif
