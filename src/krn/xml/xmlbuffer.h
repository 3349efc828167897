// Growable byte buffers of the XML layer, and the limits every part of the
// layer holds to.
//
// A buffer has a base, a write pointer (end of the bytes put in), a read
// pointer (start of the bytes not yet taken out), an end and a growth step.
// Growing keeps both pointers at their offsets. A plain growth adds the step,
// which doubles after each growth while it is at most 16383; a counted growth
// adds exactly the count asked for.
//
// Storage comes from malloc. A caller that takes it over with
// XMLBufferUnlinkBuffer frees it with free(); storage handed in with
// XMLBufferSetBuffer must come from malloc and belongs to the buffer from
// then on.
#ifndef XMLBUFFER_H
#define XMLBUFFER_H

#include <cstddef>

// Limits of the XML layer. A document comes from a partner, so nothing in it
// may size storage without bound:
//   XML_MAX_DOCUMENT   bytes a reader takes for one document (16 MiB), and
//                      the largest any buffer of the layer grows to;
//   XML_MAX_NAME       bytes of one element or attribute name, prefix and
//                      colon included (660, the longest tag name the ABAP
//                      name conversions produce);
//   XML_MAX_ATTRIBUTES attributes and name-space definitions of one tag;
//   XML_MAX_TAG_TEXT   bytes between the less-than and greater-than signs of
//                      one tag (name, attributes and their values; 64 KiB);
//   XML_MAX_TEXT       bytes of character data of one element (8 MiB: the
//                      parser holds an element's data beside the document,
//                      so a value may take half the document at most);
//   XML_MAX_DEPTH      the deepest stack a parser is made with.
// A document over one of them is refused with a clear message, never cut.
enum : size_t {
    XML_MAX_DOCUMENT = 16u * 1024 * 1024,
    XML_MAX_NAME = 660,
    XML_MAX_ATTRIBUTES = 64,
    XML_MAX_TAG_TEXT = 64u * 1024,
    XML_MAX_TEXT = 8u * 1024 * 1024,
    XML_MAX_DEPTH = 1024,
};

// The growth step stops doubling once it is above this.
enum : size_t { XML_BUFFER_STEP_LIMIT = 16383 };

struct XMLBuffer {
    char *base;
    char *wp;     // write pointer: end of the bytes put in
    char *rp;     // read pointer: start of the bytes not yet read
    char *end;    // base + size
    size_t size;
    size_t step;
};

// Null when both size and step are 0 or storage is short.
XMLBuffer *XMLBufferCreate(size_t size, size_t step);
void XMLBufferDestroy(XMLBuffer *b);

// Growth: 0 done, 1 refused (no storage, a step of 0, or beyond
// XML_MAX_DOCUMENT). The buffer is unchanged when refused.
int XMLBufferResize(XMLBuffer *b);
int XMLBufferResizeCount(XMLBuffer *b, size_t n);
// Grows until at least n bytes are free behind the write pointer.
int XMLBufferEnsure(XMLBuffer *b, size_t n);
// New storage of exactly n bytes; both pointers go back to the base and the
// old contents are gone. 0 or 1 as above.
int XMLBufferSetBufferSize(XMLBuffer *b, size_t n);

// Appends n bytes (growing as needed); 0 or 1.
int XMLBufferAppend(XMLBuffer *b, const void *data, size_t n);

char *XMLBufferGetBase(const XMLBuffer *b);
char *XMLBufferGetWritePtr(const XMLBuffer *b);
char *XMLBufferGetReadPtr(const XMLBuffer *b);
// Bytes put in and not yet read (write pointer - read pointer).
size_t XMLBufferGetFill(const XMLBuffer *b);
// Free bytes behind the write pointer.
size_t XMLBufferGetAvailable(const XMLBuffer *b);
size_t XMLBufferGetSize(const XMLBuffer *b);
// Moves the write pointer by n bytes the caller wrote there itself (at most
// the free room), or the read pointer by n bytes taken (at most the fill).
void XMLBufferCommit(XMLBuffer *b, size_t n);
void XMLBufferConsume(XMLBuffer *b, size_t n);

// Both pointers back to the base.
void XMLBufferReset(XMLBuffer *b);
// 1 when the unread bytes of both are equal, else 0.
int XMLBufferCmpBuffer(const XMLBuffer *a, const XMLBuffer *b);

// Hands the storage to the caller (*size gets its size, *length the bytes
// put in) and takes new empty storage of the same size, all of it free.
// Null when the new storage can't be had; the buffer then keeps its own.
char *XMLBufferUnlinkBuffer(XMLBuffer *b, size_t *size, size_t *length);
// Adopts malloc'ed storage of `size` bytes of which `length` are filled,
// freeing the old; the read pointer goes to the base.
void XMLBufferSetBuffer(XMLBuffer *b, char *storage, size_t size, size_t length);

#endif
