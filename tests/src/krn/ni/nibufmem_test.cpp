// Network buffers: sizes, reference counts, duplicates, wrappers and free
// functions, and the heap counter.
#include "nitest.h"

using namespace nitest;

namespace {

TEST(NiBufMem, TheLargestBufferAndOneByteMore)
{
    // The heap counter is global and other code may have raised it already, so the checks compare
    // against this snapshot, not against zero.
    long heap = nibuf_heapsize;
    NIBUF *b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, NIBUF_MAXALLOC, "test"), 0);
    EXPECT_EQ(b->buflen, NIBUF_MAXALLOC);
    EXPECT_EQ(b->len, 0);
    EXPECT_EQ(b->data, b->buf);
    EXPECT_EQ(b->refcount, 1);
    EXPECT_EQ(nibuf_heapsize, heap + NIBUF_MAXALLOC);
    b->buf[NIBUF_MAXALLOC - 1] = 1;  // the whole area is usable
    NiBufFree(&b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(nibuf_heapsize, heap);
    // A marker that is neither null nor a real buffer shows that a refused allocation leaves the
    // caller's pointer unwritten.
    NIBUF *untouched = (NIBUF *)0x1;
    EXPECT_EQ(NiBufAlloc(&untouched, NIBUF_MAXALLOC + 1, "test"), NIETOO_BIG);
    EXPECT_EQ(untouched, (NIBUF *)0x1);
}

static NIBUF *takenBack = nullptr;
static int takenLen = -1;
// Releases nothing: it only notes the buffer and the length it has on arrival, so the buffer
// outlives NiBufFree.
static void keep(NIBUF **b)
{
    takenBack = *b;
    takenLen = (*b)->len;
}

TEST(NiBufMem, AFreeFunctionTakesTheBufferBackAndFree2ReleasesIt)
{
    long heap = nibuf_heapsize;
    NIBUF *b = nullptr;
    ASSERT_EQ(NiBufAlloc2(&b, 100, "pool", keep), 0);
    memcpy(b->data, "abc", 3);
    // Move data and len off their initial values, so that the checks after the free can tell a
    // reset buffer from an untouched one.
    b->data += 1;
    b->len = 2;
    // NiBufFree sets b to null; this copy is needed to inspect the buffer and release it later.
    NIBUF *saved = b;
    NiBufFree(&b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(takenBack, saved);
    EXPECT_EQ(takenLen, 0);
    EXPECT_EQ(saved->data, saved->buf);
    EXPECT_EQ(saved->refcount, 1);
    EXPECT_EQ(nibuf_heapsize, heap + 100);
    NiBufFree2(&saved);
    EXPECT_EQ(saved, nullptr);
    EXPECT_EQ(nibuf_heapsize, heap);
}

TEST(NiBufMem, DuplicatesShareTheBaseAndCountIt)
{
    NIBUF *b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, 16, "base"), 0);
    memcpy(b->data, "shared", 6);
    b->len = 6;
    NIBUF *d1 = nullptr, *d2 = nullptr;
    ASSERT_EQ(NiBufDup(&d1, b), 0);
    // Duplicating a duplicate links to the original buffer, not to d1: b itself, d1 and d2 make a
    // count of 3.
    ASSERT_EQ(NiBufDup(&d2, d1), 0);
    EXPECT_EQ(d2->base, b);
    EXPECT_EQ(b->refcount, 3);
    EXPECT_EQ(std::string((char *)d2->data, (size_t)d2->len), "shared");
    // Two frees bring the count from 3 to 1, and the bytes must stay readable through d2.
    NiBufFree(&b);
    NiBufFree(&d1);
    EXPECT_EQ(d2->base->refcount, 1);
    EXPECT_EQ(std::string((char *)d2->data, (size_t)d2->len), "shared");
    NiBufFree(&d2);
}

// The count is 16 bits wide; one more duplicate would wrap it to zero and
// let the buffer be freed under its holders.
TEST(NiBufMem, TheReferenceCountCannotWrap)
{
    NIBUF *b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, 8, "base"), 0);
    b->refcount = 0xFFFE;
    NIBUF *d = nullptr, *more = nullptr;
    ASSERT_EQ(NiBufDup(&d, b), 0);
    EXPECT_EQ(b->refcount, 0xFFFF);
    EXPECT_EQ(NiBufDup(&more, b), NIEINTERN);
    EXPECT_EQ(more, nullptr);
    EXPECT_EQ(b->refcount, 0xFFFF);
    NiBufFree(&d);
    // Only b still holds the buffer, but the forced count is far higher; without this reset the
    // last free would not release it.
    b->refcount = 1;
    NiBufFree(&b);
}

static void *unwrapped = nullptr;
static void owner(NIBUF **b) { unwrapped = NiBufUnWrap(b); }

TEST(NiBufMem, WrappersGiveTheMemoryBackToItsOwner)
{
    char mem[32] = "caller's";
    NIBUF *w = nullptr;
    // A length of 40 does not fit the 32 bytes given, so no wrapper is made.
    EXPECT_EQ(NiBufWrap(&w, mem, 40, 32, owner, 7), NIETOO_BIG);
    ASSERT_EQ(NiBufWrap(&w, mem, 8, 32, owner, 7), 0);
    EXPECT_EQ(NiBufGetPtr(w), 7u);
    EXPECT_EQ(w->type, NIBUF_WRAPPED);
    EXPECT_EQ(w->data, (unsigned char *)mem);
    // A wrapper counts no references: a duplicate would outlive the wrapper
    // its owner frees, so none is made.
    NIBUF *d = nullptr;
    EXPECT_EQ(NiBufDup(&d, w), NIEINTERN);
    EXPECT_EQ(d, nullptr);
    NiBufFree(&w);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(unwrapped, mem);
    NiBufFree(&d);

    NIBUF *n = nullptr;
    ASSERT_EQ(NiBufAlloc(&n, 4, "normal"), 0);
    // Unwrapping an ordinary buffer yields null and leaves it with the caller, who must still free
    // it.
    EXPECT_EQ(NiBufUnWrap(&n), nullptr);
    EXPECT_NE(n, nullptr);
    NiBufFree(&n);
}

TEST(NiBufMem, AHeapLimitOnlyAddsATraceLine)
{
    TraceFile trc(2);
    nibufp_maxheap = 1;
    NIBUF *a = nullptr, *b = nullptr;
    ASSERT_EQ(NiBufAlloc(&a, 64, "a"), 0);
    ASSERT_EQ(NiBufAlloc(&b, 64, "b"), 0);
    EXPECT_TRUE(trc.has("NiBufAlloc: Heap-space 1 exhausted by"));
    // The limit is global too; put it back so that later tests run without it.
    nibufp_maxheap = 0;
    NiBufFree(&a);
    NiBufFree(&b);
}

TEST(NiBufMem, PushAndPopKeepTheLinks)
{
    NIBUF *x = nullptr, *y = nullptr, *head = nullptr;
    ASSERT_EQ(NiBufAlloc(&x, 1, "x"), 0);
    ASSERT_EQ(NiBufAlloc(&y, 1, "y"), 0);
    EXPECT_EQ(NiBufPush(&head, x), nullptr);
    // Push returns the former head, null for an empty list and x here.
    EXPECT_EQ(NiBufPush(&head, y), x);
    EXPECT_EQ(head, y);
    EXPECT_EQ(x->prev, y);
    EXPECT_EQ(NiBufPop(&head), y);
    EXPECT_EQ(head, x);
    EXPECT_EQ(x->prev, nullptr);
    EXPECT_EQ(NiBufPop(&head), x);
    EXPECT_EQ(NiBufPop(&head), nullptr);
    // Both buffers are off the list by now, so each is freed singly.
    NiBufFree(&x);
    NiBufFree(&y);
}

}  // namespace
