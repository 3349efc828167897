// Growable arrays of fixed-size elements with virtual element hooks.
#include "array.h"

#include <cassert>
#include <cstdlib>

// Keeps elements in one heap block and edits it by shifting bytes, calling the virtual hooks where
// elements are created, copied, destroyed or compared. Callers pass element counts and indexes,
// which most methods first turn into bytes, because num and maxi are byte counts with num <= maxi.
// To change the allocation, a method sets maxi, calls getmem() and only then adjusts num. Elements
// already in the block are relocated as plain bytes, without constructors or destructors. This
// constructor counts its initial elements as in use but leaves them uninitialised.
fxArray::fxArray(u_short esize, u_int initlength)
    : data(nullptr), maxi(esize * initlength), num(esize * initlength), elementsize(esize)
{
    if (maxi)
        data = malloc(maxi);
}

fxArray::fxArray(u_short esize, u_int nbytes, void* block)
    : data(block), maxi(nbytes), num(nbytes), elementsize(esize)
{
}

// Allocates only the bytes in use, so spare room in other is not carried over. The qualified hook
// call always copies plain bytes.
fxArray::fxArray(fxArray const& other)
    : fxObj(other), data(nullptr), maxi(other.num), num(other.num), elementsize(other.elementsize)
{
    if (maxi) {
        data = malloc(maxi);
        fxArray::copyElements(other.data, data, num);
    }
}

fxArray::~fxArray()
{
    // Only the block is released here. Overridden hooks are out of reach in a base destructor, so
    // a typed array calls destroy() in its own.
    free(data);
}

void fxArray::destroy()
{
    // num stays as it was, so the caller must release or replace the block afterwards and not use
    // the elements again.
    if (num)
        destroyElements(data, num);
}

void* fxArray::elementAt(u_int i) const
{
    fxAssert(i < length(), "Invalid Array[] index");
    return bytes() + i * elementsize;
}

// ---- element hooks of the base: plain bytes -----------------------------

void fxArray::getmem()
{
    if (maxi == 0) {
        free(data);
        data = nullptr;
    } else {
        // realloc may move the block, which makes every earlier pointer into it stale.
        data = data ? realloc(data, maxi) : malloc(maxi);
    }
}

void fxArray::expand()
{
    // Adds room for four elements at a time, so that a run of appends does not reallocate on each
    // call.
    maxi += 4 * elementsize;
    getmem();
}

void fxArray::createElements(void*, u_int) {}
void fxArray::destroyElements(void*, u_int) {}

void fxArray::copyElements(void const* src, void* dst, u_int nbytes) const
{
    memmove(dst, src, nbytes);
}

int fxArray::compareElements(void const* a, void const* b) const
{
    // Bytes compare as unsigned, so 0x80 sorts after 0x7f, and the first difference decides.
    u_char const* x = static_cast<u_char const*>(a);
    u_char const* y = static_cast<u_char const*>(b);
    for (u_int i = 0; i < elementsize; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

// ---- growth and editing -------------------------------------------------

void fxArray::append(void const* e)
{
    // The element may live in our own block, which expand() can move.
    char const* src = static_cast<char const*>(e);
    bool inside = data && src >= bytes() && src < bytes() + num;
    u_int offset = inside ? u_int(src - bytes()) : 0;
    if (num == maxi)
        expand();
    assert(num<=maxi);
    if (inside)
        src = bytes() + offset;
    copyElements(src, bytes() + num, elementsize);
    num += elementsize;
}

void fxArray::append(fxArray const& a)
{
    assert(elementsize == a.elementsize);
    if (a.num == 0)
        return;
    u_int add = a.num;
    if (num + add > maxi) {
        maxi = num + add;
        getmem();
    }
    copyElements(a.data, bytes() + num, add);   // a.data is current even when a is this array
    num += add;
}

void fxArray::insert(void const* e, u_int posn)
{
    posn *= elementsize;
    assert(posn <= num);
    char const* src = static_cast<char const*>(e);
    bool inside = data && src >= bytes() && src < bytes() + num;
    u_int offset = inside ? u_int(src - bytes()) : 0;
    if (num == maxi) {
        maxi += elementsize;
        getmem();
    }
    // Opens a gap of one element; with posn equal to num nothing moves and the insert is an
    // append.
    memmove(bytes() + posn + elementsize, bytes() + posn, num - posn);
    if (inside) {
        // The element moved with the block and perhaps with the gap.
        if (offset >= posn)
            offset += elementsize;
        src = bytes() + offset;
    }
    copyElements(src, bytes() + posn, elementsize);
    num += elementsize;
}

void fxArray::insert(fxArray const& a, u_int posn)
{
    assert(elementsize == a.elementsize);
    posn *= elementsize;
    assert(posn <= num);
    if (a.num == 0)
        return;
    // Inserting an array into itself: take the source bytes first.
    void* own = nullptr;
    void const* src = a.data;
    if (&a == this) {
        own = malloc(a.num);
        // Shifting the tail could split the source around the gap. These are borrowed bytes: the
        // originals stay alive in the array, so own is later freed without destroying elements.
        memcpy(own, a.data, a.num);
        src = own;
    }
    u_int add = a.num;
    if (num + add > maxi) {
        maxi = num + add;
        getmem();
    }
    memmove(bytes() + posn + add, bytes() + posn, num - posn);
    copyElements(src, bytes() + posn, add);
    num += add;
    free(own);
}

void fxArray::remove(u_int start, u_int length)
{
    if (length == 0)
        return;
    start *= elementsize;
    length *= elementsize;
    assert(start+length <= num);
    // Elements must be destroyed before the tail slides over them; the tail then moves as bytes
    // and needs no destruction.
    destroyElements(bytes() + start, length);
    memmove(bytes() + start, bytes() + start + length, num - (start + length));
    num -= length;
}

void fxArray::resize(u_int length)
{
    u_int want = length * elementsize;
    if (want > num) {
        maxi = want;
        getmem();
        // num still holds the old size here, so only the new part is created: growing from 3 to 5
        // elements of 4 bytes creates 8 bytes at offset 12.
        createElements(bytes() + num, want - num);
    } else if (want < num) {
        // The surplus is destroyed while its memory still exists, before getmem() shrinks the
        // block.
        destroyElements(bytes() + want, num - want);
        maxi = want;
        getmem();
    } else if (maxi != want) {
        maxi = want;
        getmem();
    }
    num = maxi;
}

void fxArray::setMaxLength(u_int length)
{
    u_int want = length * elementsize;
    // A request below the current length is raised to it, so this call changes spare room and
    // never drops elements.
    if (want < num)
        want = num;
    if (want != maxi) {
        maxi = want;
        getmem();
    }
}

void fxArray::swap(u_int i, u_int j)
{
    char* a = static_cast<char*>(elementAt(i));
    char* b = static_cast<char*>(elementAt(j));
    char stackBuf[1024];
    char* tmp = elementsize <= sizeof(stackBuf) ? stackBuf : static_cast<char*>(malloc(elementsize));
    memcpy(tmp, a, elementsize);
    memcpy(a, b, elementsize);
    memcpy(b, tmp, elementsize);
    if (tmp != stackBuf)
        free(tmp);
}

u_int fxArray::find(void const* e, u_int start) const
{
    // A start equal to the length is allowed and finds nothing.
    assert(start*elementsize <= num);
    for (u_int i = start; i < length(); i++)
        if (compareElements(e, bytes() + i * elementsize) == 0)
            return i;
    return fx_invalidArrayIndex;
}

// ---- sorting ------------------------------------------------------------

void fxArray::qsort(u_int posn, u_int len)
{
    // Returning early matters: an empty range at 0 would make the inclusive end below wrap around.
    if (len == 0)
        return;
    posn *= elementsize;
    len *= elementsize;
    assert(posn+len <= num);
    char stackBuf[32];
    // One scratch element serves the whole sort, recursion included; elements over 32 bytes get it
    // from the heap.
    char* tmp = elementsize <= sizeof(stackBuf) ? stackBuf : static_cast<char*>(malloc(elementsize));
    {
        u_int const k = (posn + len) / elementsize;   // one past the range end
        assert(k<=length());
    }
    qsortInternal(posn / elementsize, (posn + len) / elementsize - 1, tmp);
    if (tmp != stackBuf)
        free(tmp);
}

void fxArray::qsort()
{
    qsort(0, length());
}

// Quicksort over elements l..r (inclusive) with the first element of each
// range as pivot. The smaller part is sorted by recursion and the larger one
// by the loop, so the stack stays logarithmic even on sorted input.
void fxArray::qsortInternal(u_int l, u_int r, void* tmp)
{
    u_short const es = elementsize;
    auto at = [this, es](u_int i) { return bytes() + i * es; };
    auto exchange = [&](u_int i, u_int j) {
        memcpy(tmp, at(i), es);
        memcpy(at(i), at(j), es);
        memcpy(at(j), tmp, es);
    };
    while (l < r) {
        u_int i = l;
        u_int j = r + 1;
        for (;;) {
            // The pivot sits at l until the final exchange.
            do
                i++;
            while (i <= r && compareElements(at(i), at(l)) < 0);
            do
                j--;
            while (compareElements(at(j), at(l)) > 0);
            if (i >= j)
                break;
            exchange(i, j);
        }
        // Puts the pivot in its final place j. For 2 1 3 the scans end with i = 2 and j = 1, and
        // the exchange gives 1 2 3.
        exchange(l, j);
        if (j - l < r - j) {
            // With j equal to l the left part is empty, and j - 1 would wrap when l is 0.
            if (j > l)
                qsortInternal(l, j - 1, tmp);
            l = j + 1;
        } else {
            if (j < r)
                qsortInternal(j + 1, r, tmp);
            if (j == 0)
                break;
            r = j - 1;
        }
    }
}

// ---- raw blocks ---------------------------------------------------------

void* fxArray::raw_extract(u_int start, u_int len) const
{
    if (len == 0)
        return nullptr;
    start *= elementsize;
    len *= elementsize;
    assert(start+len<=num);
    // The caller owns the block and must free it, after destroying any objects copied into it.
    void* block = malloc(len);
    copyElements(bytes() + start, block, len);
    return block;
}

void* fxArray::raw_cut(u_int start, u_int len)
{
    if (len == 0)
        return nullptr;
    start *= elementsize;
    len *= elementsize;
    assert(start+len<=num);
    void* block = malloc(len);
    // memcpy instead of the copy hook: the objects move to the new block, so the array must not
    // destroy them.
    memcpy(block, bytes() + start, len);
    memmove(bytes() + start, bytes() + start + len, num - (start + len));
    num -= len;
    return block;
}

void* fxArray::raw_copy() const
{
    if (num == 0)
        return nullptr;
    void* block = malloc(num);
    copyElements(data, block, num);
    return block;
}

void* fxArray::raw_head(u_int len) const
{
    if (len == 0)
        return nullptr;
    len *= elementsize;
    assert(len <= num);
    void* block = malloc(len);
    copyElements(data, block, len);
    return block;
}

void* fxArray::raw_tail(u_int len) const
{
    if (len == 0)
        return nullptr;
    len *= elementsize;
    assert(len <= num);
    void* block = malloc(len);
    // With 20 bytes in use and two 4-byte elements wanted, copying starts at byte 12.
    copyElements(bytes() + num - len, block, len);
    return block;
}
