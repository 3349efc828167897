// Pull reader of the XML layer.
#include "xmlread.h"

#include <cstdlib>

// Turns a caller's read function into a sequence of chunks bounded by chunk and chunkend. The
// function either names its own bytes through XMLReadSetChunk, which sets chunkset, or fills the
// buffer, and XMLReadNextChunk picks the source by that flag after the call. Each new request
// drops the previous chunk first, so the bytes must be used up by then. done latches at the end or
// on a failure, and XMLReadReset, which both setters run, lifts it.
XMLRead *XMLReadCreate(void *ctx, int withBuffer, XMLReadFunction read)
{
    auto *r = (XMLRead *)calloc(1, sizeof(XMLRead));
    if (r == nullptr)
        return nullptr;
    if (withBuffer && (r->buffer = XMLBufferCreate(XML_READ_BUFFER_SIZE, XML_READ_BUFFER_SIZE)) == nullptr) {
        free(r);
        return nullptr;
    }
    r->ctx = ctx;
    r->read = read;
    return r;
}

void XMLReadDestroy(XMLRead *r)
{
    if (r == nullptr)
        return;
    XMLBufferDestroy(r->buffer);
    XMLBufferDestroy(r->cbuffer);
    free(r);
}

static void clear(XMLRead *r)
{
    XMLBufferReset(r->buffer);
    r->chunk = r->chunkend = nullptr;
    r->chunkset = 0;
}

// The negative code goes out once; done then makes later calls give 0, while result keeps the code
// for whoever asks why.
static long fail(XMLRead *r, long result)
{
    clear(r);
    r->result = result;
    r->done = 1;
    return result;
}

long XMLReadNextChunk(XMLRead *r)
{
    if (r == nullptr || r->done)
        return 0;
    if (r->read == nullptr)
        return fail(r, XML_READ_FAILED);
    clear(r);
    long n = r->read(r);
    if (n < 0)
        return fail(r, n);
    size_t have;
    if (r->chunkset) {
        have = (size_t)(r->chunkend - r->chunk);
    } else if (r->buffer != nullptr) {
        r->chunk = XMLBufferGetReadPtr(r->buffer);
        r->chunkend = XMLBufferGetWritePtr(r->buffer);
        have = (size_t)(r->chunkend - r->chunk);
    } else {
        // Without a buffer and without XMLReadSetChunk there are no bytes, so a positive length
        // fails the comparison below.
        have = 0;
    }
    if ((size_t)n != have)
        return fail(r, XML_READ_FAILED);
    if (n == 0) {
        r->result = 0;
        r->done = 1;
        clear(r);
        return 0;
    }
    // Written as a subtraction because total never exceeds the limit, so nothing can wrap as total
    // + n might.
    if ((size_t)n > XML_MAX_DOCUMENT - r->total)
        return fail(r, XML_READ_TOO_LARGE);
    r->total += (size_t)n;
    r->result = n;
    r->chunks++;
    return n;
}

void XMLReadSetChunk(XMLRead *r, const char *data, size_t n)
{
    r->chunk = data;
    r->chunkend = data + n;
    r->chunkset = 1;
}

XMLBuffer *XMLReadGetBuffer(XMLRead *r) { return r->buffer; }
void *XMLReadGetCtx(const XMLRead *r) { return r->ctx; }

void XMLReadReset(XMLRead *r)
{
    if (r == nullptr)
        return;
    clear(r);
    XMLBufferReset(r->cbuffer);
    r->result = 0;
    r->total = 0;
    r->chunks = 0;
    r->done = 0;
}

void XMLReadSetCtx(XMLRead *r, void *ctx)
{
    XMLReadReset(r);
    r->ctx = ctx;
}

void XMLReadSetReadFunction(XMLRead *r, XMLReadFunction read)
{
    XMLReadReset(r);
    r->read = read;
}

void XMLReadSetSaveRestoreFunction(XMLRead *r, XMLReadSaveRestoreFunction save,
                                   XMLReadSaveRestoreFunction restore)
{
    r->save = save;
    r->restore = restore;
}

int XMLReadSaveCtx(XMLRead *r)
{
    return r != nullptr && r->save != nullptr && r->save(r, r->ctx) == 0 ? 0 : 1;
}

int XMLReadRestoreCtx(XMLRead *r)
{
    return r != nullptr && r->restore != nullptr && r->restore(r, r->ctx) == 0 ? 0 : 1;
}
