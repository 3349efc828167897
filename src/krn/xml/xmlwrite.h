// Writer of the XML layer: collects document text in a buffer and hands it
// to the caller's write function.
//
// The write function sends the buffered bytes (XMLWriteGetData,
// XMLWriteGetLength) and returns how many it sent, or a negative value on
// failure; the writer empties the buffer after each successful call.
// XMLWriteBuffer calls it after every copy, so each call sees at most one
// buffer's worth; the tag writers (xmlcharconv) append with XMLWriteAppend,
// which calls it only when the buffer is full.
#ifndef XMLWRITE_H
#define XMLWRITE_H

#include <cstddef>

#include "rfcapi.h"
#include "xmlbuffer.h"

struct XMLWrite;
typedef long (*XMLWriteFunction)(XMLWrite *writer);

enum { xml_write_default_buffer_size = 16000 };
enum { XML_WRITE_COMPRESS = 1 };

struct XMLWrite {
    unsigned flags;           // XML_WRITE_COMPRESS
    void *ctx;                // the RFC call context
    RFC_CONN_HANDLE handle;   // connection of XMLWriteSendRfcID, 0 for none
    char *buffer;             // null when made without one
    char *start;              // first byte not yet handed to the write function
    char *wp;                 // write pointer
    char *end;
    size_t writable;          // free bytes behind the write pointer
    XMLBuffer *cbuffer;       // compression buffer, made by the write function
    XMLWriteFunction write;
};

// A negative size makes a writer without a buffer (which writes nothing
// until XMLWriteResizeBuffer gives it one); any other size a buffer of
// xml_write_default_buffer_size bytes. Null when storage is short.
XMLWrite *XMLWriteCreate(void *ctx, int size, XMLWriteFunction write);
void XMLWriteDestroy(XMLWrite *w);

// Copies n bytes into the buffer, calling the write function after every
// copy: 1 done, 0 failed (no buffer, no write function, or a negative result).
int XMLWriteBuffer(XMLWrite *w, const void *data, size_t n);
// Appends n bytes, calling the write function only when the buffer is full:
// 1 or 0 as above.
int XMLWriteAppend(XMLWrite *w, const void *data, size_t n);
// Hands the buffered bytes to the write function (none buffered: nothing to
// do): 1 or 0.
int XMLWriteFlush(XMLWrite *w);

const char *XMLWriteGetData(const XMLWrite *w);
size_t XMLWriteGetLength(const XMLWrite *w);

// Takes the connection; the compress flag follows whether the partner takes
// compressed data (protocol flag 0x02).
void XMLWriteSetRfcHandle(XMLWrite *w, RFC_CONN_HANDLE handle);
void XMLWriteSetCtx(XMLWrite *w, void *ctx);
void XMLWriteSetWriteFlag(XMLWrite *w, unsigned flags);
void XMLWriteSetWriteFunction(XMLWrite *w, XMLWriteFunction write);
// An empty RFC item of that id on the writer's connection: 1 or 0.
int XMLWriteSendRfcID(XMLWrite *w, unsigned id);
// A buffer of n bytes (1 to XML_MAX_DOCUMENT) keeping what is buffered,
// which must fit: 1 or 0.
int XMLWriteResizeBuffer(XMLWrite *w, size_t n);

#endif
