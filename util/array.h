// fxArray: a growable array of fixed-size elements in one malloc'd block.
// The base class only moves bytes; every creation, destruction, copy and
// comparison of elements goes through four virtual hooks, which a typed
// array overrides so that objects are constructed and destroyed in place.
//
// Typed arrays are made from fxTypedArray:
//
//     class FileInfoArray : public fxTypedArray<FileInfoArray, FileInfo> {
//     public:
//         using fxTypedArray::fxTypedArray;
//         char const* className() const override { return "FileInfoArray"; }
//     };
//
// The element kind picks the hooks: Objects (default construction,
// destruction, copy construction, and fxObj::compare for fxObj elements or a
// byte comparison otherwise), Bytes (bytes as they stand: the base hooks) or
// Zeroed (new elements zero-filled, otherwise the base hooks). A typed array
// whose elements compare in their own way overrides compareElements.
#ifndef TARVEX_ARRAY_H
#define TARVEX_ARRAY_H

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "fxassert.h"
#include "obj.h"

// What find() answers when no element matches.
constexpr u_int fx_invalidArrayIndex = ~0u;

class fxArray : public fxObj {
public:
    fxArray(u_short esize, u_int initlength = 0);
    fxArray(u_short esize, u_int bytes, void* data);   // adopts a malloc'd block
    fxArray(fxArray const&);                             // byte copy of the elements
    fxArray& operator=(fxArray const&) = delete;
    ~fxArray() override;

    char const* className() const override = 0;

    void destroy();                     // destroyElements over all elements in use
    u_int length() const { return num / elementsize; }
    u_short getElementSize() const { return elementsize; }

    void append(void const* e);
    void append(fxArray const& a);
    void insert(void const* e, u_int posn);
    void insert(fxArray const& a, u_int posn);
    void remove(u_int start, u_int length = 1);
    void resize(u_int length);
    void setMaxLength(u_int length);
    void swap(u_int i, u_int j);
    u_int find(void const* e, u_int start = 0) const;
    void qsort(u_int posn, u_int len);
    void qsort();

    // New malloc'd blocks (null for no elements); raw_cut moves the bytes
    // out without destroying the objects, the others hold copies.
    void* raw_extract(u_int start, u_int len) const;
    void* raw_cut(u_int start, u_int len);
    void* raw_copy() const;
    void* raw_head(u_int len) const;
    void* raw_tail(u_int len) const;

    // Checked address of element i ("Invalid Array[] index").
    void* elementAt(u_int i) const;

protected:
    virtual void getmem();
    virtual void expand();
    virtual void createElements(void* start, u_int bytes);
    virtual void destroyElements(void* start, u_int bytes);
    virtual void copyElements(void const* src, void* dst, u_int bytes) const;
    virtual int compareElements(void const* a, void const* b) const;

    void qsortInternal(u_int l, u_int r, void* tmp);
    char* bytes() const { return static_cast<char*>(data); }

    void* data;          // the element block, null when no room is allocated
    u_int maxi;          // bytes allocated
    u_int num;           // bytes in use
    u_short elementsize; // bytes per element
};

enum class fxElements { Objects, Bytes, Zeroed };

template <class Self, class T, fxElements Kind = fxElements::Objects>
class fxTypedArray : public fxArray {
public:
    fxTypedArray() : fxArray(sizeof(T), 0) {}
    explicit fxTypedArray(u_int n) : fxArray(sizeof(T), n) { createElements(data, num); }
    fxTypedArray(fxTypedArray const& other)
        : fxArray(sizeof(T), other.num, other.raw_copy()) {}
    fxTypedArray(u_short esize, u_int bytes, void* block) : fxArray(esize, bytes, block) {}
    ~fxTypedArray() override { destroy(); }
    // Destroys the elements and takes copies of other's; maxi equals num.
    fxTypedArray& operator=(fxTypedArray const& other)
    {
        if (this != &other) {
            void* block = other.raw_copy();
            destroy();
            free(data);
            data = block;
            maxi = num = other.num;
        }
        return *this;
    }

    T& operator[](u_int i)
    {
        fxAssert(i < length(), "Invalid Array[] index");
        return static_cast<T*>(data)[i];
    }
    T const& operator[](u_int i) const
    {
        fxAssert(i < length(), "Invalid Array[] index");
        return static_cast<T const*>(data)[i];
    }
    T* begin() { return static_cast<T*>(data); }
    T* end() { return static_cast<T*>(data) + length(); }
    T const* begin() const { return static_cast<T const*>(data); }
    T const* end() const { return static_cast<T const*>(data) + length(); }

    using fxArray::append;
    using fxArray::insert;
    using fxArray::find;
    void append(T const& e) { fxArray::append(&e); }
    void insert(T const& e, u_int posn) { fxArray::insert(&e, posn); }
    u_int find(T const& e, u_int start = 0) const { return fxArray::find(&e, start); }

    Self head(u_int n) const { return Self(sizeof(T), n * sizeof(T), raw_head(n)); }
    Self tail(u_int n) const { return Self(sizeof(T), n * sizeof(T), raw_tail(n)); }
    Self extract(u_int start, u_int len) const
    {
        return Self(sizeof(T), len * sizeof(T), raw_extract(start, len));
    }
    Self cut(u_int start, u_int len) { return Self(sizeof(T), len * sizeof(T), raw_cut(start, len)); }

protected:
    void createElements(void* start, u_int nbytes) override
    {
        if constexpr (Kind == fxElements::Objects) {
            T* p = static_cast<T*>(start);
            for (u_int i = 0; i < nbytes / sizeof(T); i++)
                new (p + i) T();
        } else if constexpr (Kind == fxElements::Zeroed) {
            memset(start, 0, nbytes);
        }
    }
    void destroyElements(void* start, u_int nbytes) override
    {
        if constexpr (Kind == fxElements::Objects) {
            T* p = static_cast<T*>(start);
            for (u_int i = 0; i < nbytes / sizeof(T); i++)
                p[i].~T();
        }
    }
    // Copies into raw memory; front to back when the target lies below the
    // source, back to front otherwise, so that overlapping moves are safe.
    void copyElements(void const* src, void* dst, u_int nbytes) const override
    {
        if constexpr (Kind == fxElements::Objects) {
            T const* s = static_cast<T const*>(src);
            T* d = static_cast<T*>(dst);
            u_int n = nbytes / sizeof(T);
            if (static_cast<void*>(d) < src) {
                for (u_int i = 0; i < n; i++)
                    new (d + i) T(s[i]);
            } else {
                for (u_int i = n; i-- > 0;)
                    new (d + i) T(s[i]);
            }
        } else {
            fxArray::copyElements(src, dst, nbytes);
        }
    }
    int compareElements(void const* a, void const* b) const override
    {
        if constexpr (Kind == fxElements::Objects && std::is_base_of_v<fxObj, T>)
            return static_cast<fxObj const*>(static_cast<T const*>(a))
                ->compare(static_cast<fxObj const*>(static_cast<T const*>(b)));
        else
            return fxArray::compareElements(a, b);
    }
};

// The two typed arrays of fxDictionary: its bucket heads and its live
// iterators, both pointer arrays whose new elements are null.
struct fxDictBucket;
class fxDictIter;

class fxDictBuckets : public fxTypedArray<fxDictBuckets, fxDictBucket*, fxElements::Zeroed> {
public:
    using fxTypedArray::fxTypedArray;
    char const* className() const override { return "fxDictBuckets"; }
};

class fxDictIters : public fxTypedArray<fxDictIters, fxDictIter*, fxElements::Zeroed> {
public:
    using fxTypedArray::fxTypedArray;
    char const* className() const override { return "fxDictIters"; }
};

#endif
