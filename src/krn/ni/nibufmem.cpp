// Network buffers: one allocation holding the header and the data area, a
// reference count, duplicates sharing another buffer's data, wrappers around
// a caller's memory, and free functions that take a buffer back.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "nixxi.h"

// Hands out NIBUF headers that either own a data area, share another buffer's, or point at a
// caller's memory, and takes them all back through NiBufFree. The type field decides what a
// release does: a duplicate frees its header and then drops its reference on the base, a wrapper
// goes to its callback, and a normal buffer is released with its last reference. A normal buffer
// with a free function is reset and handed to that function instead of the heap. The push and pop
// functions link buffers through their own next and prev fields.
#define MOD NI_MOD_BUF

// Counts data area bytes of normal buffers only. Headers and wrapped memory are left out, so
// duplicates and wrappers add 0.
long nibuf_heapsize = 0;
long nibufp_maxheap = 0;

// The data area follows the header, aligned for any use.
static const size_t NIBUF_HDR_SIZE = (sizeof(NIBUF) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                     alignof(std::max_align_t);

static NI_RC nibuf_ialloc(NIBUF **out, unsigned size, const char *text)
{
    if (size > NIBUF_MAXALLOC) {
        NiErr(MOD, __LINE__, NIETOO_BIG, "", "NiBufIAlloc called with len (%d) > NIBUF_MAXALLOC (%d)", (int)size,
              NIBUF_MAXALLOC);
        return NIETOO_BIG;
    }
    // One malloc covers both parts, so a single free releases them. With an alignment of 16, a
    // 100-byte header would be rounded up to 112 and the data would start there.
    NIBUF *b = (NIBUF *)malloc(NIBUF_HDR_SIZE + size);
    if (b == nullptr) {
        *out = nullptr;
        NiSysErrLine(MOD, __LINE__, "NiBufIAlloc: malloc");
        NiRecord(MOD, __LINE__, NIEINTERN, "");
        return NIEINTERN;
    }
    memset(b, 0, sizeof *b);
    b->type = NIBUF_NORMAL;
    b->refcount = 1;
    b->buf = (unsigned char *)b + NIBUF_HDR_SIZE;
    b->data = b->buf;
    b->buflen = (int)size;
    nibuf_heapsize += (long)size;
    NI_TRC(3, "NiBufIAlloc: malloc %s, to %ld bytes\n", text != nullptr ? text : "", (long)size);
    *out = b;
    return 0;
}

NI_RC NiBufAlloc2(NIBUF **out, unsigned size, const char *text, NiBufFreeFn freefn)
{
    if (out == nullptr)
        return NIEINVAL;
    // The limit is soft: passing it is only traced and the allocation goes on. A limit of 0 turns
    // the check off. With a limit of 1000 and 1200 bytes in use, the trace reports 200.
    if (nibufp_maxheap > 0 && nibuf_heapsize > nibufp_maxheap)
        NI_TRC(2, "NiBufAlloc: Heap-space %u exhausted by %u bytes\n", (unsigned)nibufp_maxheap,
               (unsigned)(nibuf_heapsize - nibufp_maxheap));
    NI_RC rc = nibuf_ialloc(out, size, text);
    if (rc == 0)
        (*out)->freefn = freefn;
    return rc;
}

NI_RC NiBufAlloc(NIBUF **out, unsigned size, const char *text) { return NiBufAlloc2(out, size, text, nullptr); }

void NiBufFree(NIBUF **pp)
{
    if (pp == nullptr || *pp == nullptr)
        return;
    NIBUF *b = *pp;
    // niping is not a heap buffer, so only the caller's pointer is cleared.
    if (b == &niping) {
        *pp = nullptr;
        return;
    }
    switch (b->type) {
    case NIBUF_DUP: {
        NIBUF *base = b->base;
        free(b);
        *pp = nullptr;
        // The header is already gone, so the base was saved first. This call lowers the base's
        // count, or releases it if this was the last reference.
        NiBufFree(&base);
        return;
    }
    case NIBUF_WRAPPED:
        if (b->wrapfn != nullptr) {
            // The callback gets the caller's own pointer and must release the header and clear the
            // pointer, as NiBufUnWrap does.
            b->wrapfn(pp);
        } else {
            free(b);
            *pp = nullptr;
        }
        return;
    case NIBUF_NORMAL:
        break;
    default:
        free(b);
        *pp = nullptr;
        return;
    }
    if (b->refcount > 1) {
        b->refcount--;
        NI_TRC(2, "NiBufFree: ref %d for buf %p\n", b->refcount, (void *)b);
        *pp = nullptr;
        return;
    }
    *pp = nullptr;
    if (b->freefn != nullptr) {
        // The buffer goes back as if newly allocated, though its old bytes remain. It still
        // exists, so nibuf_heapsize keeps counting it.
        b->refcount = 1;
        b->len = 0;
        b->data = b->buf;
        b->next = b->prev = nullptr;
        NIBUF *copy = b;
        b->freefn(&copy);
        return;
    }
    nibuf_heapsize -= b->buflen;
    free(b);
}

void NiBufFree2(NIBUF **pp)
{
    if (pp == nullptr || *pp == nullptr)
        return;
    // Without its free function the buffer really returns to the heap. If other references remain,
    // the last of them frees it that way too.
    if ((*pp)->type == NIBUF_NORMAL)
        (*pp)->freefn = nullptr;
    NiBufFree(pp);
}

NI_RC NiBufDup(NIBUF **out, NIBUF *b)
{
    if (out == nullptr || b == nullptr)
        return NIEINVAL;
    // Going down to the real owner keeps every base a normal buffer, so freeing a duplicate
    // recurses just once.
    while (b->type == NIBUF_DUP && b->base != nullptr)
        b = b->base;
    // A wrapper counts no references and its owner frees it at will: a
    // duplicate of it would be left pointing at freed memory.
    if (b->type != NIBUF_NORMAL) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiBufDup: invalid type %d", b->type);
        return NIEINTERN;
    }
    // The count is 16 bits wide: a further reference would wrap it to 0 and
    // free the buffer under its holders.
    if (b->refcount == 0xFFFF) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiBufDup: too many references for buf %p", (void *)b);
        return NIEINTERN;
    }
    NIBUF *d = nullptr;
    NI_RC rc = nibuf_ialloc(&d, 0, "NiBufadm");
    if (rc != 0)
        return rc;
    // Raised only after the header exists, so a failed allocation leaves the count unchanged.
    b->refcount++;
    NI_TRC(2, "NiBufDup: ref %d for buf %p\n", b->refcount, (void *)b);
    *d = *b;
    // The copy overwrote type and links, so they are set afterwards. Bytes are shared, but data
    // and len belong to each header.
    d->type = NIBUF_DUP;
    d->base = b;
    d->next = d->prev = nullptr;
    *out = d;
    return 0;
}

NI_RC NiBufWrap(NIBUF **out, void *mem, int len, int size, NiBufWrapFn fn, unsigned user)
{
    if (out == nullptr)
        return NIEINVAL;
    // On an error the memory stays the caller's and *out is untouched. A len equal to size is
    // accepted.
    if (len > size || len < 0) {
        NiErr(MOD, __LINE__, NIETOO_BIG, "", "NiBufWrap: packet(%d) bigger than buffer(%d)", len, size);
        return NIETOO_BIG;
    }
    NIBUF *b = nullptr;
    NI_RC rc = nibuf_ialloc(&b, 0, "NiBufadm");
    if (rc != 0)
        return rc;
    b->data = b->buf = (unsigned char *)mem;
    b->len = len;
    b->buflen = size;
    b->type = NIBUF_WRAPPED;
    b->wrapfn = fn;
    b->user = user;
    *out = b;
    return 0;
}

void *NiBufUnWrap(NIBUF **pp)
{
    if (pp == nullptr || *pp == nullptr || (*pp)->type != NIBUF_WRAPPED)
        return nullptr;
    // Returns the start of the memory even if data has moved on. The callback is not run, so the
    // caller must release the memory.
    void *mem = (*pp)->buf;
    free(*pp);
    *pp = nullptr;
    return mem;
}

unsigned NiBufGetPtr(const NIBUF *b) { return b != nullptr ? b->user : 0; }

NIBUF *NiBufPush(NIBUF **head, NIBUF *b)
{
    NIBUF *old = *head;
    // The old links are overwritten, so the buffer must not be in another list.
    b->next = old;
    b->prev = nullptr;
    if (old != nullptr)
        old->prev = b;
    *head = b;
    return old;
}

NIBUF *NiBufPop(NIBUF **head)
{
    NIBUF *b = *head;
    if (b == nullptr)
        return nullptr;
    if (b->next != nullptr)
        b->next->prev = b->prev;
    if (b->prev != nullptr)
        b->prev->next = b->next;
    else
        *head = b->next;
    b->next = b->prev = nullptr;
    return b;
}
