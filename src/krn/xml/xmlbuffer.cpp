// Growable byte buffers of the XML layer.
#include "xmlbuffer.h"

#include <cstdlib>
#include <cstring>

// Keeps bytes in one block of malloc storage that is filled at a write pointer and drained at a
// read pointer, with base <= rp <= wp <= end. Appending makes room first; growth goes through one
// routine that holds to the size limit and carries both pointers over to the new block. A caller
// may also write behind the write pointer itself and commit the count afterwards. A growth can
// move the storage, so pointers fetched before it are stale.
XMLBuffer *XMLBufferCreate(size_t size, size_t step)
{
    if ((size == 0 && step == 0) || size > XML_MAX_DOCUMENT)
        return nullptr;
    auto *b = (XMLBuffer *)calloc(1, sizeof(XMLBuffer));
    if (b == nullptr)
        return nullptr;
    // A buffer of size 0 gets its storage at the first growth.
    if (size > 0) {
        b->base = (char *)malloc(size);
        if (b->base == nullptr) {
            free(b);
            return nullptr;
        }
    }
    b->size = size;
    b->step = step;
    b->wp = b->rp = b->base;
    b->end = b->base + size;
    return b;
}

void XMLBufferDestroy(XMLBuffer *b)
{
    if (b == nullptr)
        return;
    free(b->base);
    free(b);
}

// n is checked against the limit first, so the subtraction from it can't wrap. realloc may move
// the block, which is why both pointers are taken as offsets before it.
static int grow(XMLBuffer *b, size_t n)
{
    if (n == 0 || n > XML_MAX_DOCUMENT || b->size > XML_MAX_DOCUMENT - n)
        return 1;
    size_t w = (size_t)(b->wp - b->base), r = (size_t)(b->rp - b->base);
    auto *p = (char *)realloc(b->base, b->size + n);
    if (p == nullptr)
        return 1;
    b->base = p;
    b->size += n;
    b->wp = p + w;
    b->rp = p + r;
    b->end = p + b->size;
    return 0;
}

int XMLBufferResize(XMLBuffer *b)
{
    if (b == nullptr || grow(b, b->step) != 0)
        return 1;
    // A step of 100 doubles up to 12800 and then 25600, which is above the limit and stays.
    if (b->step <= XML_BUFFER_STEP_LIMIT)
        b->step *= 2;
    return 0;
}

int XMLBufferResizeCount(XMLBuffer *b, size_t n)
{
    return b == nullptr ? 1 : grow(b, n);
}

int XMLBufferEnsure(XMLBuffer *b, size_t n)
{
    if (b == nullptr)
        return 1;
    while ((size_t)(b->end - b->wp) < n) {
        // With 10 bytes free and n 50, 40 are missing: a step of 64 adds 64 and becomes 128, while
        // a step of 32 is passed over for exactly 40 and stays 32.
        size_t missing = n - (size_t)(b->end - b->wp);
        // Plain growth where the step covers what is missing, so that the
        // step keeps doubling; one counted growth otherwise.
        if (b->step >= missing && b->step > 0) {
            if (XMLBufferResize(b) != 0)
                return 1;
        } else if (grow(b, missing) != 0) {
            return 1;
        }
    }
    return 0;
}

int XMLBufferSetBufferSize(XMLBuffer *b, size_t n)
{
    if (b == nullptr || n > XML_MAX_DOCUMENT)
        return 1;
    char *p = nullptr;
    if (n > 0 && (p = (char *)malloc(n)) == nullptr)
        return 1;
    free(b->base);
    b->base = b->wp = b->rp = p;
    b->size = n;
    b->end = p + n;
    return 0;
}

int XMLBufferAppend(XMLBuffer *b, const void *data, size_t n)
{
    if (n == 0)
        return 0;
    // data must not point into this buffer, since the growth may move the storage before the copy.
    if (XMLBufferEnsure(b, n) != 0)
        return 1;
    memcpy(b->wp, data, n);
    b->wp += n;
    return 0;
}

char *XMLBufferGetBase(const XMLBuffer *b) { return b->base; }
char *XMLBufferGetWritePtr(const XMLBuffer *b) { return b->wp; }
char *XMLBufferGetReadPtr(const XMLBuffer *b) { return b->rp; }
size_t XMLBufferGetFill(const XMLBuffer *b) { return (size_t)(b->wp - b->rp); }
size_t XMLBufferGetAvailable(const XMLBuffer *b) { return (size_t)(b->end - b->wp); }
size_t XMLBufferGetSize(const XMLBuffer *b) { return b->size; }

void XMLBufferCommit(XMLBuffer *b, size_t n)
{
    size_t room = (size_t)(b->end - b->wp);
    b->wp += n < room ? n : room;
}

void XMLBufferConsume(XMLBuffer *b, size_t n)
{
    size_t fill = (size_t)(b->wp - b->rp);
    b->rp += n < fill ? n : fill;
}

void XMLBufferReset(XMLBuffer *b)
{
    if (b != nullptr)
        b->wp = b->rp = b->base;
}

int XMLBufferCmpBuffer(const XMLBuffer *a, const XMLBuffer *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    size_t n = XMLBufferGetFill(a);
    // Two empty buffers are equal without memcmp, which must not get the null base of a buffer of
    // size 0.
    return n == XMLBufferGetFill(b) && (n == 0 || memcmp(a->rp, b->rp, n) == 0) ? 1 : 0;
}

char *XMLBufferUnlinkBuffer(XMLBuffer *b, size_t *size, size_t *length)
{
    if (b == nullptr)
        return nullptr;
    char *fresh = nullptr;
    if (b->size > 0 && (fresh = (char *)malloc(b->size)) == nullptr)
        return nullptr;
    char *old = b->base;
    if (size != nullptr)
        *size = b->size;
    // Counted from the base, so bytes already consumed are included.
    if (length != nullptr)
        *length = (size_t)(b->wp - b->base);
    b->base = b->wp = b->rp = fresh;
    b->end = fresh + b->size;
    return old;
}

void XMLBufferSetBuffer(XMLBuffer *b, char *storage, size_t size, size_t length)
{
    if (b == nullptr)
        return;
    free(b->base);
    b->base = b->rp = storage;
    b->size = storage != nullptr ? size : 0;
    // A length beyond the size is cut to it; null storage leaves a buffer of size 0.
    b->wp = storage + (length < b->size ? length : b->size);
    b->end = storage + b->size;
}
