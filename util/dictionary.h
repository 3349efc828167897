// fxDictionary: a bucket hash table of fixed-size keys and values stored by
// value. Like fxArray it knows nothing about its types: hashing, comparing,
// copying, creating and destroying keys and values go through virtual hooks
// that a typed subclass supplies. The bucket count is fixed at construction
// (no rehash). New entries go to the head of their bucket's chain, so they
// are found and iterated first within it.
//
// fxDictIter walks all entries bucket by bucket and stays valid while
// entries, its current one included, are removed under it.
//
// Typed dictionaries are made from fxTypedDictionary:
//
//     class RfcDict : public fxTypedDictionary<RfcDict, fxStr, RFCObject*> {
//     public:
//         using fxTypedDictionary::fxTypedDictionary;
//         char const* className() const override { return "RfcDict"; }
//     };
//
// with fxTypedDictIter<K, V> as its iterator.
#ifndef TARVEX_DICTIONARY_H
#define TARVEX_DICTIONARY_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "array.h"
#include "obj.h"

// One entry: a malloc'd block holding the key and then the value, and the
// next entry of the same bucket.
struct fxDictBucket {
    fxDictBucket(void* kv_, fxDictBucket* next_) : kv(kv_), next(next_) {}
    ~fxDictBucket();
    fxDictBucket(fxDictBucket const&) = delete;
    fxDictBucket& operator=(fxDictBucket const&) = delete;

    void* kv;
    fxDictBucket* next;
};

class fxDictionary : public fxObj {
    friend class fxDictIter;

public:
    fxDictionary(u_int keysize, u_int valuesize, u_int initsize = 0);   // 0: 31 buckets
    // The same key and value sizes and bucket count, no entries yet: the
    // hooks that copy entries are not available while the base is built, so
    // a typed copy constructor copies them with copyFrom().
    fxDictionary(fxDictionary const&);
    fxDictionary& operator=(fxDictionary const& a);
    ~fxDictionary() override;

    char const* className() const override = 0;

    u_int getSize() const { return numItems; }
    u_int getKeySize() const { return keysize; }
    u_int getValueSize() const { return valuesize; }
    u_int getNumBuckets() const { return buckets.length(); }

    void cleanup();
    void* find(void const* key, void const** node = nullptr) const;
    void* findCreate(void const* key);
    virtual void addInternal(void const* key, void const* value);
    void remove(void const* key);
    void* cut(void const* key);

protected:
    virtual u_int hashKey(void const* key) const;
    virtual int compareKeys(void const* a, void const* b) const = 0;
    virtual void copyKey(void const* src, void* dst) const = 0;
    virtual void destroyKey(void* key) const;
    virtual void copyValue(void const* src, void* dst) const = 0;
    virtual void destroyValue(void* value) const;
    virtual void createValue(void* dst) const = 0;

    void copyFrom(fxDictionary const& a);

    u_int bucketOf(void const* key) const;
    void* keyOf(fxDictBucket const* b) const { return b->kv; }
    void* valueOf(fxDictBucket const* b) const { return static_cast<char*>(b->kv) + valueOffset; }
    fxDictBucket* newEntry(void const* key, void const* value);
    fxDictBucket* unlink(void const* key);
    void invalidateIters(fxDictBucket const* node);

    u_int numItems;
    u_int keysize;
    u_int valuesize;
    u_int valueOffset;     // keysize rounded up so that the value is aligned
    fxDictBuckets buckets;
    fxDictIters iters;
};

class fxDictIter {
    friend class fxDictionary;

public:
    fxDictIter() : invalid(1) {}
    fxDictIter(fxDictionary& d);
    ~fxDictIter();
    fxDictIter(fxDictIter const&) = delete;
    fxDictIter& operator=(fxDictIter const&) = delete;
    fxDictIter& operator=(fxDictionary& d);

    void increment();
    void operator++() { increment(); }
    void operator++(int) { increment(); }
    bool notDone() const { return dict != nullptr; }

    void* getKey() const;
    void* getValue() const;

protected:
    void attach(fxDictionary& d);
    void detach();
    void advanceToValid();

    fxDictionary* dict = nullptr;   // null when detached
    u_int bucket = 0;
    u_int invalid : 1;              // current entry removed; standing on its successor
    fxDictBucket* node = nullptr;
};

template <class Self, class K, class V>
class fxTypedDictionary : public fxDictionary {
public:
    explicit fxTypedDictionary(u_int initsize = 0) : fxDictionary(sizeof(K), sizeof(V), initsize) {}
    fxTypedDictionary(fxTypedDictionary const& other) : fxDictionary(other) { copyFrom(other); }
    fxTypedDictionary& operator=(fxTypedDictionary const& other)
    {
        fxDictionary::operator=(other);
        return *this;
    }
    ~fxTypedDictionary() override { cleanup(); }

    V* find(K const& key) const { return static_cast<V*>(fxDictionary::find(&key)); }
    V& operator[](K const& key) { return *static_cast<V*>(findCreate(&key)); }
    void add(K const& key, V const& value) { addInternal(&key, &value); }
    void remove(K const& key) { fxDictionary::remove(&key); }
    // Moves the value out and removes the entry; false when key is absent.
    bool cut(K const& key, V& out)
    {
        V* v = static_cast<V*>(fxDictionary::cut(&key));
        if (!v)
            return false;
        out = std::move(*v);
        v->~V();
        ::free(v);
        return true;
    }

protected:
    u_int hashKey(void const* key) const override
    {
        if constexpr (requires(K const& k) { k.hash(); })
            return static_cast<K const*>(key)->hash();
        else
            return fxDictionary::hashKey(key);
    }
    int compareKeys(void const* a, void const* b) const override
    {
        return *static_cast<K const*>(a) == *static_cast<K const*>(b) ? 0 : 1;
    }
    void copyKey(void const* src, void* dst) const override { new (dst) K(*static_cast<K const*>(src)); }
    void destroyKey(void* key) const override { static_cast<K*>(key)->~K(); }
    void copyValue(void const* src, void* dst) const override { new (dst) V(*static_cast<V const*>(src)); }
    void destroyValue(void* value) const override { static_cast<V*>(value)->~V(); }
    void createValue(void* dst) const override { new (dst) V(); }
};

template <class K, class V>
class fxTypedDictIter : public fxDictIter {
public:
    using fxDictIter::fxDictIter;
    using fxDictIter::operator=;
    K const& key() const { return *static_cast<K const*>(getKey()); }
    V& value() const { return *static_cast<V*>(getValue()); }
};

#endif
