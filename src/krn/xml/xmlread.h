// Pull reader of the XML layer: hands the scanner one chunk of a document
// after the other, each got from the caller's read function.
//
// The read function makes the next chunk available in one of two ways and
// returns its length (0: the document has ended; negative: failure):
//   - it writes the bytes into the reader's buffer (XMLReadGetBuffer; the
//     reader empties it before each call) behind its write pointer;
//   - or it names bytes it keeps itself with XMLReadSetChunk, which must
//     stay valid until the next call.
// A returned length that does not match the chunk is taken as a failure.
// After a failure or the end every further call gives 0. A reader takes at
// most XML_MAX_DOCUMENT bytes in all; the chunk that would carry it beyond
// is refused (XML_READ_TOO_LARGE) and not made available.
#ifndef XMLREAD_H
#define XMLREAD_H

#include <cstddef>

#include "xmlbuffer.h"

struct XMLRead;
typedef long (*XMLReadFunction)(XMLRead *reader);
// Save and restore of the caller's position (for a parser snapshot): 0 done.
typedef int (*XMLReadSaveRestoreFunction)(XMLRead *reader, void *ctx);

enum { XML_READ_BUFFER_SIZE = 8192 };
// Results kept in `result` besides a read function's own negative value.
enum : long { XML_READ_FAILED = -1, XML_READ_TOO_LARGE = -2 };

struct XMLRead {
    XMLReadFunction read;
    XMLReadSaveRestoreFunction save;
    XMLReadSaveRestoreFunction restore;
    void *ctx;                // the caller's context
    XMLBuffer *buffer;        // optional, XML_READ_BUFFER_SIZE with that step
    XMLBuffer *cbuffer;       // compressed input, made by the read function
    const char *chunk;        // the current chunk: bytes not yet scanned
    const char *chunkend;
    long result;              // last result; negative: failed or ended
    size_t total;             // bytes read in all
    unsigned long chunks;     // chunks made available so far
    int chunkset;             // the read function named its chunk
    int done;                 // ended or failed: further calls give 0
};

// Null when storage is short.
XMLRead *XMLReadCreate(void *ctx, int withBuffer, XMLReadFunction read);
void XMLReadDestroy(XMLRead *r);

// Calls the read function for the next chunk: its length, 0 at the end,
// the negative result once after a failure (0 after that).
long XMLReadNextChunk(XMLRead *r);
// For the read function: the chunk is `n` bytes at `data`, kept by the caller.
void XMLReadSetChunk(XMLRead *r, const char *data, size_t n);
XMLBuffer *XMLReadGetBuffer(XMLRead *r);
void *XMLReadGetCtx(const XMLRead *r);

// Both clear the buffer and the state.
void XMLReadSetCtx(XMLRead *r, void *ctx);
void XMLReadSetReadFunction(XMLRead *r, XMLReadFunction read);
void XMLReadSetSaveRestoreFunction(XMLRead *r, XMLReadSaveRestoreFunction save,
                                   XMLReadSaveRestoreFunction restore);
// The save and restore functions with the caller's context: 0 done, 1
// without a function or when it fails.
int XMLReadSaveCtx(XMLRead *r);
int XMLReadRestoreCtx(XMLRead *r);
// Back to a fresh document with the same function and context.
void XMLReadReset(XMLRead *r);

#endif
