// XML parameter documents over RFC: how a parameter of type RFCTYPE_XMLDATA
// travels in the item stream, and its sending and receiving.
//
// A document is the item 0x3C02 (empty), any number of chunks in text order
// (0x3C05 the plain UTF-8 bytes, 0x3C06 one compressed stream whose
// expansion is the next part of the text), and 0x3C02 again; 0x3C01 and
// 0x3C03 between the markers are read over. This library writes plain
// chunks of at most 16000 bytes.
//
// An XML parameter (RFC_PARAMETER of type RFCTYPE_XMLDATA) has in `addr`
// the address of a char pointer that holds the text. On sending, `leng` is
// the text's length and the caller keeps its text. On receiving, the first
// element of the document names the parameter: its tag text (everything
// between '<' and '>', so with a tag's attributes) is looked up among the
// parameters of the running receive, and when none has that name the
// receive's unnamed parameter (name "", nlen 0) takes it. The whole
// document text is stored, followed by 8 zero bytes, in one of three ways:
//   - leng 0: the library hands over its own storage. *addr receives it
//     (whatever *addr held before is not freed: a leng of 0 says the caller
//     holds nothing there) and leng receives the storage's size. The caller
//     frees it with free() (RfcFreeString).
//   - leng not 0, found by its name: *addr is the caller's storage of leng
//     bytes; at most leng - 8 bytes of text are copied. A longer text fails
//     the receive after copying what fits. Nothing is allocated or freed.
//   - leng not 0, found as the unnamed parameter: the text is appended to
//     the zero-terminated string at *addr, which must be null or storage of
//     leng bytes from malloc (RfcAllocString). When the string, the text and
//     the 8 zero bytes do not fit in leng bytes, the library reallocates
//     *addr (the old pointer is then no longer valid) to exactly their size
//     and sets leng to it. The caller frees *addr with free() (RfcFreeString)
//     in any case, also after a failed receive; when the reallocation fails
//     *addr and leng stay as they were.
// A parameter that gets storage from the library this way keeps it when a
// later part of the same receive fails.
//
// Nothing a partner sends ends the process: a document of more than
// XML_MAX_DOCUMENT bytes (plain or expanded), a compressed chunk that does
// not expand, a document the parser refuses (a character reference of 0 or
// above 255 among them), one that names no parameter, and any break of the
// item framing fail the receive with a message; the connection is then
// closed by the receive.
#ifndef XMLRFC_H
#define XMLRFC_H

#include <cstddef>
#include <cstdint>

#include "abrfcget.h"
#include "rfccall.h"
#include "xmlcharconv.h"
#include "xmlparser.h"
#include "xmlwrite.h"

// The zero bytes behind a received text.
enum { XML_DOC_ZEROS = 8 };
// Converter defaults: work buffer and parser depth.
enum { XML_CONVERTER_WORK = 256, XML_CONVERTER_DEPTH = 30 };

// One converter per received document.
struct XMLExtConverter {
    char *work;                      // work buffer
    size_t worksize;
    const XMLCharConverter *conv;    // Utf8CharConverter
    XMLWrite *writer;                // writes through xmlwrite_to_cpic
    XMLParser *parser;               // reads through xmlread_onebuf
};

// A size of 0 or less means XML_CONVERTER_WORK. Null when storage is short.
XMLExtConverter *XMLExtConverterCreate(int size);
void XMLExtConverterDestroy(XMLExtConverter *c);

// Reader context of a received document (the reader's `ctx`).
struct XMLRfcReadCtx {
    RFC_CONN_HANDLE handle;
    unsigned endid;        // the id that ends the document (0x3C02)
    uint32_t length;       // length of the opening item
    int newstream;         // the opening item's trailer is still to be read
    int done;              // the document has been read (or failed)
    size_t textlen;        // bytes of text read
    int failed;            // the read failed and left its reason as the message
};

// Write function of the XML writer: the buffered bytes as one 0x3C05 item,
// or, with the writer's compress flag, as one 0x3C06 item holding one
// compressed stream. The bytes sent, or -1.
long xmlwrite_to_cpic(XMLWrite *w);

// Read functions of the XML reader.
// xmlread_onebuf (ctx: XMLRfcReadCtx): on its first call reads the whole
// document from the connection into the reader's buffer, the closing
// item's head included (its trailer is left to the item reader), and
// returns the text's length, 8 zero bytes behind it; -1 on any failure; 0
// on every later call.
long xmlread_onebuf(XMLRead *r);
// xmlread_from_string (ctx: XMLStringSource): the whole text once, then 0.
struct XMLStringSource {
    const char *start;
    const char *end;
    int done;
};
long xmlread_from_string(XMLRead *r);
// xmlread_fake: always -1.
long xmlread_fake(XMLRead *r);

// Writes the document of an XML parameter: nothing for a null text or a
// length of 0, otherwise 0x3C02, the text in plain chunks, 0x3C02. 0 done,
// 1 failed (the item stream is broken where it stopped).
int sendXMLParameterDoc(RFC_CALL_CONTEXT *ctx, RFC_PARAMETER *doc);

// The item reader's XML hook: for 0x3C02 receives one document into its
// parameter (see above); any other id is refused. 0 stored, 1 failure, 11
// memory short.
int receiveXMLParameterDoc(int mode, RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, unsigned id,
                           uint32_t length);
enum { XML_RCV_OK = 0, XML_RCV_FAILED = 1, XML_RCV_NOMEM = 11 };

// Steps of the reception. xmlSetNameFromXMLTag makes the element's tag
// text, converted to the native code page and cut to RFC_NAME_MAX bytes,
// the read context's current name. xmlFillParameterInfo asks the read
// context's search callback for the parameter of the current name (0
// found).
void xmlSetNameFromXMLTag(XMLExtConverter *c, RFC_READ_CONTEXT *ctx, const XMLTag *tag);
int xmlFillParameterInfo(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *value);

// Parses the text (depth 5) and copies the data of its first element of the
// function class (128) into out, cut to size - 1 bytes and terminated: 1,
// or 0 when there is none (no element gets that class in this library).
int findXMLFunctionName(const char *text, size_t length, char *out, size_t size);

#endif
