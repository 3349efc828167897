// Writer of the XML layer.
#include "xmlwrite.h"

#include <cstdlib>
#include <cstring>

#include "abrfcio.h"
#include "abrfcput.h"

// Collects bytes in one buffer and passes them to a function supplied by the caller.
// XMLWriteBuffer and XMLWriteAppend both fill it through copy_in and empty it through
// XMLWriteFlush; they differ in when they flush. During a flush the write function finds the
// pending bytes between start and wp, and success rewinds both pointers to the front. Code that
// moves wp or end must keep writable equal to end minus wp, because copy_in takes it as its only
// bound.
XMLWrite *XMLWriteCreate(void *ctx, int size, XMLWriteFunction write)
{
    auto *w = (XMLWrite *)calloc(1, sizeof(XMLWrite));
    if (w == nullptr)
        return nullptr;
    w->ctx = ctx;
    w->write = write;
    if (size >= 0) {
        w->buffer = (char *)malloc(xml_write_default_buffer_size);
        if (w->buffer == nullptr) {
            free(w);
            return nullptr;
        }
        w->start = w->wp = w->buffer;
        w->end = w->buffer + xml_write_default_buffer_size;
        w->writable = xml_write_default_buffer_size;
    }
    return w;
}

void XMLWriteDestroy(XMLWrite *w)
{
    if (w == nullptr)
        return;
    free(w->buffer);
    XMLBufferDestroy(w->cbuffer);
    free(w);
}

int XMLWriteFlush(XMLWrite *w)
{
    if (w == nullptr || w->buffer == nullptr)
        return 0;
    if (w->wp == w->start)
        return 1;
    // On failure the pointers are not rewound here, so the bytes stay pending and a later flush
    // offers them again.
    if (w->write == nullptr || w->write(w) < 0)
        return 0;
    w->start = w->wp = w->buffer;
    w->writable = (size_t)(w->end - w->wp);
    return 1;
}

static size_t copy_in(XMLWrite *w, const unsigned char *p, size_t n)
{
    // Takes only what fits, so callers must loop: 250 bytes offered with 100 free gives 100.
    size_t k = n < w->writable ? n : w->writable;
    memcpy(w->wp, p, k);
    w->wp += k;
    w->writable -= k;
    return k;
}

int XMLWriteBuffer(XMLWrite *w, const void *data, size_t n)
{
    if (w == nullptr || w->buffer == nullptr || w->write == nullptr)
        return 0;
    const auto *p = (const unsigned char *)data;
    // Copying comes first, so a full buffer takes nothing on the first pass and is only emptied.
    // With n = 0 the single pass still flushes bytes left by earlier appends.
    do {
        size_t k = copy_in(w, p, n);
        p += k;
        n -= k;
        if (!XMLWriteFlush(w))
            return 0;
    } while (n > 0);
    return 1;
}

int XMLWriteAppend(XMLWrite *w, const void *data, size_t n)
{
    if (w == nullptr || w->buffer == nullptr)
        return 0;
    const auto *p = (const unsigned char *)data;
    while (n > 0) {
        if (w->writable == 0 && !XMLWriteFlush(w))
            return 0;
        size_t k = copy_in(w, p, n);
        p += k;
        n -= k;
    }
    return 1;
}

const char *XMLWriteGetData(const XMLWrite *w) { return w->start; }
size_t XMLWriteGetLength(const XMLWrite *w) { return (size_t)(w->wp - w->start); }

void XMLWriteSetRfcHandle(XMLWrite *w, RFC_CONN_HANDLE handle)
{
    w->handle = handle;
    RFC_CNTL *c = handle != 0 ? ab_rfccntl(handle) : nullptr;
    if (c != nullptr && (c->pflags & 0x02) != 0)
        w->flags |= XML_WRITE_COMPRESS;
    else
        w->flags &= ~(unsigned)XML_WRITE_COMPRESS;
}

void XMLWriteSetCtx(XMLWrite *w, void *ctx) { w->ctx = ctx; }
// Replaces the whole flag word, including the compress bit that XMLWriteSetRfcHandle chose if that
// ran earlier.
void XMLWriteSetWriteFlag(XMLWrite *w, unsigned flags) { w->flags = flags; }
void XMLWriteSetWriteFunction(XMLWrite *w, XMLWriteFunction write) { w->write = write; }

int XMLWriteSendRfcID(XMLWrite *w, unsigned id)
{
    return w != nullptr && w->handle != 0 && ab_rfcput(w->handle, id, nullptr, 0) == 0 ? 1 : 0;
}

int XMLWriteResizeBuffer(XMLWrite *w, size_t n)
{
    if (w == nullptr || n == 0 || n > XML_MAX_DOCUMENT)
        return 0;
    size_t held = w->buffer != nullptr ? (size_t)(w->wp - w->start) : 0;
    if (held > n)
        return 0;
    // The old buffer is freed only after the copy, so a failed allocation leaves the writer
    // unchanged.
    auto *p = (char *)malloc(n);
    if (p == nullptr)
        return 0;
    if (held > 0)
        memcpy(p, w->start, held);
    free(w->buffer);
    w->buffer = w->start = p;
    w->wp = p + held;
    w->end = p + n;
    w->writable = n - held;
    return 1;
}
