// UTF-8 scanner of the XML layer: turns the reader's chunks into one token
// at a time (start tag, empty-element tag, end tag, comment, processing
// instruction, character data) and fills a tag record with it.
//
// What it accepts is a small subset of XML 1.0 in UTF-8:
//   - names start with a byte above 0x40 (letters and every non-ASCII
//     character), ':' or '_'; later bytes may also be digits, '.' and '-';
//     one ':' parts a prefix from a local name, which may not be empty;
//   - attribute values hold only white space, bytes above 0x40, digits,
//     ':', '.', '-' and '_' (no references, no '/');
//   - character data knows the entities amp, lt and gt and character
//     references from 1 to 255, each adding that one byte; a reference of 0
//     or above 255 is refused however many digits it has;
//   - document type, element, attribute-list, entity and notation
//     declarations, CDATA and conditional sections are refused (error 20);
//   - every multi-byte character must be well-formed UTF-8: no 5- or 6-byte
//     forms, no overlong forms, no surrogates, nothing above U+10FFFF; a NUL
//     byte is refused anywhere.
// Every error sets a code (xmltrace.h) and an extended message; a limit of
// xmlbuffer.h that is passed gives XML_INVALID_DOCUMENT, the end of input
// inside a token XML_END_OF_DOCUMENT, a failing reader XML_READ_ERROR.
#ifndef XMLSCANNER_H
#define XMLSCANNER_H

#include <cstddef>

#include "xmlread.h"
#include "xmltag.h"

struct XMLScanner;
typedef int (*XMLScanFunction)(XMLScanner *s, XMLTag *t);

// One table per process, filled by UTF8_initScanner and copied into each
// scanner as its current and saved table.
struct XMLScannerFunctions {
    const char *const *entities;  // the entity names known
    size_t entitylimit;           // longest entity name
    int (*isResTag)(const char *name, size_t length);
    XMLScanFunction scanner;
    XMLScanFunction parsePI;
    XMLScanFunction parseCDATA;
    XMLScanFunction parseCondition;
    XMLScanFunction parseAttlist;
    XMLScanFunction parseDoctype;
    XMLScanFunction parseEntity;
    XMLScanFunction parseElement;
    XMLScanFunction parseNotation;
    XMLScanFunction parseComment;
    XMLScanFunction parseEndTag;
    XMLScanFunction parseTag;
    XMLScanFunction parsePCData;
};

enum { XML_SCANNER_WORK = 128, XML_LOOKAHEAD = 16 };

struct XMLScanner {
    XMLScannerFunctions current;
    XMLScannerFunctions saved;
    XMLRead *reader;
    int error;
    char work[XML_SCANNER_WORK];      // the extended message of the last error
    unsigned char la[XML_LOOKAHEAD];  // bytes taken from the reader, not yet scanned
    size_t lan;
    int eof;                          // the reader has nothing more
    size_t pos;                       // bytes scanned so far
};

void UTF8_initScanner(void);
const XMLScannerFunctions *UTF8_scannerFunctions(void);
// The RFC tag class of a local name (case-sensitive): "SAP-RFC" and
// "Envelope" 1, "call" and "Body" 2, "return" 4, "header" and "Header" 64,
// "response", "request", "exception" and "keys" 1024, any other 2048.
int UTF8_isResTag(const char *name, size_t length);
int UTF8_scanner(XMLScanner *s, XMLTag *t);
int UTF8_parsePCData(XMLScanner *s, XMLTag *t);

// Null when storage is short.
XMLScanner *XMLScannerCreate(XMLRead *reader);
void XMLScannerDestroy(XMLScanner *s);
// A new document from the same or another reader: no error, nothing held.
void XMLScannerReset(XMLScanner *s, XMLRead *reader);

// Once per document, before the first token: the byte-order mark and the
// XML declaration (type XML_TAG_DECLARATION in the tag when there is one).
// 0 or the error code.
int XMLScannerGetProlog(XMLScanner *s, XMLTag *t);
// The next token into the tag (after XMLTagReset by the caller). At the end
// of input the type stays XML_TAG_NONE. 0 or the error code.
int XMLScannerScan(XMLScanner *s, XMLTag *t);
// Character data up to the next less-than sign, added to the tag's data
// (the token type is kept). 0 or the error code.
int XMLScannerScanData(XMLScanner *s, XMLTag *t);

int XMLScannerGetError(const XMLScanner *s);
const char *XMLScannerGetMessage(const XMLScanner *s);

#endif
