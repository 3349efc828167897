// Bucket hash tables with virtual key and value hooks, and their iterators.
#include "dictionary.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

fxDictBucket::~fxDictBucket()
{
    free(kv);
}

static u_int alignedOffset(u_int keysize)
{
    u_int const a = alignof(std::max_align_t);
    return (keysize + a - 1) / a * a;
}

fxDictionary::fxDictionary(u_int ksize, u_int vsize, u_int initsize)
    : numItems(0), keysize(ksize), valuesize(vsize), valueOffset(alignedOffset(ksize)),
      buckets(initsize ? initsize : 31)
{
}

fxDictionary::fxDictionary(fxDictionary const& other)
    : fxObj(other), numItems(0), keysize(other.keysize), valuesize(other.valuesize),
      valueOffset(other.valueOffset), buckets(other.buckets.length())
{
}

fxDictionary::~fxDictionary()
{
    // Typed dictionaries have run cleanup() already; an iterator left attached
    // by misuse must not point at a dictionary that is gone.
    for (fxDictIter* it : iters) {
        it->dict = nullptr;
        it->node = nullptr;
        it->invalid = 1;
    }
}

fxDictionary& fxDictionary::operator=(fxDictionary const& a)
{
    assert(keysize == a.getKeySize());
    assert(valuesize == a.getValueSize());
    if (this == &a)
        return *this;
    cleanup();
    copyFrom(a);
    return *this;
}

// Copies every entry of a, keeping the order within each bucket.
void fxDictionary::copyFrom(fxDictionary const& a)
{
    for (fxDictBucket const* head : a.buckets) {
        for (fxDictBucket const* b = head; b; b = b->next) {
            fxDictBucket* n = newEntry(a.keyOf(b), a.valueOf(b));
            u_int i = bucketOf(n->kv);
            fxDictBucket** tail = &buckets[i];
            while (*tail)
                tail = &(*tail)->next;
            *tail = n;
            numItems++;
        }
    }
}

u_int fxDictionary::hashKey(void const* key) const
{
    u_int h = 0;
    char const* p = static_cast<char const*>(key);
    for (u_int i = 0; i < keysize / 4; i++) {
        uint32_t w;
        memcpy(&w, p + 4 * i, 4);
        h ^= w;
    }
    return h;
}

void fxDictionary::destroyKey(void*) const {}
void fxDictionary::destroyValue(void*) const {}

u_int fxDictionary::bucketOf(void const* key) const
{
    return hashKey(key) % buckets.length();
}

// A new node with a copy of key and a copy of value (a created value when
// value is null); not yet in any chain.
fxDictBucket* fxDictionary::newEntry(void const* key, void const* value)
{
    void* kv = malloc(valueOffset + valuesize);
    copyKey(key, kv);
    void* v = static_cast<char*>(kv) + valueOffset;
    if (value)
        copyValue(value, v);
    else
        createValue(v);
    return new fxDictBucket(kv, nullptr);
}

void* fxDictionary::find(void const* key, void const** node) const
{
    for (fxDictBucket* b = buckets[bucketOf(key)]; b; b = b->next) {
        if (compareKeys(key, b->kv) == 0) {
            if (node)
                *node = b;
            return valueOf(b);
        }
    }
    if (node)
        *node = nullptr;
    return nullptr;
}

void* fxDictionary::findCreate(void const* key)
{
    if (void* v = find(key))
        return v;
    fxDictBucket* n = newEntry(key, nullptr);
    fxDictBucket*& head = buckets[bucketOf(key)];
    n->next = head;
    head = n;
    numItems++;
    return valueOf(n);
}

void fxDictionary::addInternal(void const* key, void const* value)
{
    if (void* v = find(key)) {
        if (v != value) {     // re-adding a value to itself changes nothing
            destroyValue(v);
            copyValue(value, v);
        }
        return;
    }
    fxDictBucket* n = newEntry(key, value);
    fxDictBucket*& head = buckets[bucketOf(key)];
    n->next = head;
    head = n;
    numItems++;
}

// Takes the entry of key out of its chain; its next pointer is kept so that
// iterators standing on it can still move on.
fxDictBucket* fxDictionary::unlink(void const* key)
{
    fxDictBucket** link = &buckets[bucketOf(key)];
    for (fxDictBucket* b = *link; b; link = &b->next, b = b->next) {
        if (compareKeys(key, b->kv) == 0) {
            *link = b->next;
            return b;
        }
    }
    return nullptr;
}

void fxDictionary::remove(void const* key)
{
    fxDictBucket* b = unlink(key);
    if (!b)
        return;
    destroyKey(keyOf(b));
    destroyValue(valueOf(b));
    invalidateIters(b);
    delete b;
    numItems--;
}

void* fxDictionary::cut(void const* key)
{
    fxDictBucket* b = unlink(key);
    if (!b)
        return nullptr;
    void* value = malloc(valuesize ? valuesize : 1);
    memcpy(value, valueOf(b), valuesize);
    destroyKey(keyOf(b));
    invalidateIters(b);
    delete b;
    numItems--;
    return value;
}

// Moves every iterator standing on node to its successor and marks it, so
// that the user's next increment() stays there. The mark of an iterator that
// already stood on node after an earlier removal is cleared first: otherwise
// increment() would only clear it and leave the iterator on the freed node.
void fxDictionary::invalidateIters(fxDictBucket const* node)
{
    for (u_int i = 0; i < iters.length();) {
        fxDictIter* it = iters[i];
        if (it->node != node) {
            i++;
            continue;
        }
        it->invalid = 0;
        it->increment();
        if (it->dict) {
            it->invalid = 1;
            i++;
        }
        // else the iterator ran off the end and left the list at index i
    }
}

void fxDictionary::cleanup()
{
    for (u_int i = 0; i < buckets.length(); i++) {
        fxDictBucket* b = buckets[i];
        while (b) {
            fxDictBucket* next = b->next;
            destroyKey(keyOf(b));
            destroyValue(valueOf(b));
            delete b;
            b = next;
        }
        buckets[i] = nullptr;
    }
    numItems = 0;
    for (fxDictIter* it : iters) {
        it->dict = nullptr;
        it->node = nullptr;
        it->invalid = 1;
    }
    iters.remove(0, iters.length());
}

// ---- iterators ----------------------------------------------------------

fxDictIter::fxDictIter(fxDictionary& d) : invalid(1)
{
    attach(d);
}

fxDictIter::~fxDictIter()
{
    detach();
}

fxDictIter& fxDictIter::operator=(fxDictionary& d)
{
    attach(d);
    return *this;
}

void fxDictIter::attach(fxDictionary& d)
{
    detach();
    dict = &d;
    d.iters.append(this);
    bucket = 0;
    invalid = 0;
    node = d.buckets[0];
    if (!node)
        advanceToValid();
}

void fxDictIter::detach()
{
    if (dict) {
        u_int i = dict->iters.find(this);
        if (i != fx_invalidArrayIndex)
            dict->iters.remove(i);
    }
    dict = nullptr;
    node = nullptr;
    invalid = 1;
}

// Moves from the current bucket to the first non-empty one at or after it;
// past the last bucket the iterator detaches.
void fxDictIter::advanceToValid()
{
    u_int len = dict->buckets.length();
    assert(bucket<=len);
    for (; bucket < len; bucket++) {
        node = dict->buckets[bucket];
        if (node)
            return;
    }
    detach();
}

void fxDictIter::increment()
{
    if (!dict)
        return;
    if (invalid) {
        invalid = 0;
        return;
    }
    node = node->next;
    if (!node) {
        bucket++;
        advanceToValid();
    }
}

void* fxDictIter::getKey() const
{
    return dict && !invalid ? dict->keyOf(node) : nullptr;
}

void* fxDictIter::getValue() const
{
    return dict && !invalid ? dict->valueOf(node) : nullptr;
}
