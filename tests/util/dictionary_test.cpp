// Dictionaries: a randomised model test against std::unordered_map, removals
// under live iterators, bucket order and the balance of the value hooks.
#include "dictionary.h"
#include "str.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

class StrIntDict : public fxTypedDictionary<StrIntDict, fxStr, int> {
public:
    using fxTypedDictionary::fxTypedDictionary;
    char const* className() const override { return "StrIntDict"; }
};
using StrIntIter = fxTypedDictIter<fxStr, int>;

// Passing the length keeps bytes after an embedded NUL, which a conversion from the bare pointer
// would drop.
std::string S(fxStr const& s)
{
    return std::string(static_cast<char const*>(s), s.length());
}

// Walks the dictionary with an iterator into a sorted map, so two dictionaries compare equal
// whatever their bucket order. emplace reports false for a key it already holds, which turns a
// repeated visit into a test failure.
std::map<std::string, int> contents(StrIntDict& d)
{
    std::map<std::string, int> m;
    for (StrIntIter it(d); it.notDone(); it++) {
        EXPECT_TRUE(m.emplace(S(it.key()), it.value()).second) << "seen twice: " << S(it.key());
    }
    return m;
}

TEST(Dictionary, RandomisedModelWithIteratorsUnderRemoval)
{
    // The fixed seed makes each run perform the same operations, so a failing round can be
    // reproduced.
    std::mt19937 rng(20240601);
    for (u_int buckets : {1u, 7u, 0u}) {
        StrIntDict d(buckets);
        std::unordered_map<std::string, int> model;
        // Only 300 keys for 3000 rounds, so adds often meet a present key and removals often hit.
        auto randomKey = [&] { return "k" + std::to_string(rng() % 300); };
        for (int round = 0; round < 3000; round++) {
            std::string k = randomKey();
            fxStr key(k.c_str());
            switch (rng() % 6) {
            case 0:
            case 1: {
                int v = int(rng() % 1000);
                d.add(key, v);
                model[k] = v;
                break;
            }
            case 2: {
                int& v = d[key];                      // created as 0 when absent
                v += 1;
                // The model also creates a missing value as 0, so an absent key ends up as 1 on
                // both sides.
                model[k] += 1;
                break;
            }
            case 3:
                d.remove(key);
                model.erase(k);
                break;
            case 4: {
                // Stored values start at 0 to 999 and only grow, so -1 still in out after a
                // successful cut means that nothing was written.
                int out = -1;
                bool had = d.cut(key, out);
                EXPECT_EQ(had, model.count(k) == 1);
                if (had) {
                    EXPECT_EQ(out, model[k]);
                }
                model.erase(k);
                break;
            }
            case 5: {
                int* v = d.find(key);
                ASSERT_EQ(v != nullptr, model.count(k) == 1);
                if (v) {
                    EXPECT_EQ(*v, model[k]);
                }
                break;
            }
            }
            ASSERT_EQ(d.getSize(), model.size());

            if (round % 100 == 99) {
                // Walk with two iterators while removing entries: the current
                // one, entries ahead and entries already seen. Every entry that
                // is never removed is seen exactly once by each iterator.
                std::map<std::string, int> expected(model.begin(), model.end());
                StrIntIter a(d), b(d);
                std::multiset<std::string> seenA, seenB;
                std::set<std::string> removed;
                while (a.notDone() || b.notDone()) {
                    for (StrIntIter* it : {&a, &b}) {
                        // The entry may have been removed, by the other iterator's turn or an
                        // earlier step. The key is then null until the next increment, so this
                        // turn is skipped.
                        if (!it->notDone() || !it->getKey())
                            continue;
                        // Copied before any removal, because cur is still needed once the entry is
                        // gone.
                        std::string cur = S(it->key());
                        (it == &a ? seenA : seenB).insert(cur);
                        // The walk removes entries but changes no values, so the snapshot taken
                        // before it stays valid for whatever is still present.
                        EXPECT_EQ(it->value(), expected[cur]);
                        u_int r = rng() % 8;
                        if (r == 0) {
                            d.remove(it->key());
                            removed.insert(cur);
                        } else if (r == 1) {
                            std::string other = randomKey();
                            d.remove(fxStr(other.c_str()));
                            // The key may be absent or already removed. Recording it anyway does
                            // no harm: the check below goes through expected only, and erasing a
                            // missing key from the model does nothing.
                            removed.insert(other);
                        }
                    }
                    // Both iterators advance even when one has finished or waits on a removed
                    // entry, so incrementing a finished iterator must leave it finished.
                    a++;
                    b++;
                }
                for (auto const& [k, v] : expected) {
                    if (removed.count(k) == 0) {
                        EXPECT_EQ(seenA.count(k), 1u) << k;
                        EXPECT_EQ(seenB.count(k), 1u) << k;
                    } else {
                        // A removed entry may have been visited before its removal or not at all,
                        // but never twice.
                        EXPECT_LE(seenA.count(k), 1u) << k;
                        EXPECT_LE(seenB.count(k), 1u) << k;
                    }
                }
                // The model was left alone during the walk and catches up here, before the sizes
                // and contents are compared again.
                for (auto const& k : removed)
                    model.erase(k);
                ASSERT_EQ(d.getSize(), model.size());
                EXPECT_EQ(contents(d), (std::map<std::string, int>(model.begin(), model.end())));
            }
        }
    }
}

TEST(Dictionary, RemovingConsecutiveEntriesUnderAnIterator)
{
    StrIntDict d(1);                      // one chain: newest first
    for (char const* k : {"a", "b", "c", "d", "e"})
        d.add(k, 1);
    StrIntIter it(d);
    ASSERT_TRUE(it.key() == "e");
    d.remove("e");                        // the iterator moves to d and waits
    EXPECT_EQ(it.getKey(), nullptr);
    d.remove("d");                        // its new entry goes too
    d.remove("c");
    // The increment settles on the entry the iterator was waiting for instead of stepping past it.
    // With e, d and c gone that is b, so b is not skipped.
    it++;
    ASSERT_TRUE(it.notDone());
    EXPECT_TRUE(it.key() == "b");
    d.remove("b");
    d.remove("a");                        // runs off the end: detached
    EXPECT_FALSE(it.notDone());
    it++;
    EXPECT_FALSE(it.notDone());
    EXPECT_EQ(d.getSize(), 0u);
}

TEST(Dictionary, OrderAndLookupRules)
{
    StrIntDict d(1);
    d.add("old", 1);
    d.add("mid", 2);
    d.add("new", 3);
    std::vector<std::string> order;
    for (StrIntIter it(d); it.notDone(); it++)
        order.push_back(S(it.key()));
    EXPECT_EQ(order, (std::vector<std::string>{"new", "mid", "old"}));

    int& v = d["mid"];                    // present: the same value, nothing added
    EXPECT_EQ(v, 2);
    // Equal addresses show that operator[] refers to the stored value and not to a copy.
    EXPECT_EQ(&v, d.find("mid"));
    EXPECT_EQ(d.getSize(), 3u);
    // The source is the very value being replaced, so it must still read 2 afterwards.
    d.add("mid", *d.find("mid"));         // re-adding a value to itself
    EXPECT_EQ(*d.find("mid"), 2);
    d.remove("absent");
    EXPECT_EQ(d.getSize(), 3u);
    // The cast reaches the untyped cut of the base class, which the typed one hides. It returns a
    // pointer, null for a key that is not there.
    EXPECT_EQ(static_cast<fxDictionary&>(d).cut(&fxStr::null), nullptr);

    StrIntDict empty;
    EXPECT_EQ(empty.getNumBuckets(), 31u);
    StrIntIter e(empty);
    EXPECT_FALSE(e.notDone());
    EXPECT_EQ(e.getKey(), nullptr);
    EXPECT_EQ(e.getValue(), nullptr);
}

TEST(Dictionary, CopiesAndCleanup)
{
    StrIntDict d(5);
    // Twenty keys in five buckets put at least four in some bucket, so the copies below must
    // follow whole chains and not just their first entries.
    for (int i = 0; i < 20; i++)
        d.add(fxStr::format("key%d", i), i);
    StrIntDict copy(d);
    EXPECT_EQ(copy.getNumBuckets(), 5u);
    EXPECT_EQ(contents(copy), contents(d));
    StrIntDict other(13);
    other.add("gone", 1);
    StrIntIter attached(other);
    other = d;
    EXPECT_FALSE(attached.notDone());     // the assignment cleaned up first
    EXPECT_EQ(contents(other), contents(d));
    StrIntDict& same = other;
    other = same;                         // assigning to itself changes nothing
    EXPECT_EQ(contents(other), contents(d));

    // An iterator that is attached during cleanup must end up finished, not pointing at a freed
    // entry.
    StrIntIter it(d);
    d.cleanup();
    EXPECT_FALSE(it.notDone());
    EXPECT_EQ(d.getSize(), 0u);
    EXPECT_TRUE(contents(d).empty());
}

// Values that count their lives prove that every hook is balanced.
struct Life {
    // Constructors add one and the destructor takes one away. Assignment creates no object and
    // leaves the count alone, so a value constructed twice in place or never destroyed shows up as
    // a difference.
    static int live;
    fxStr text;
    Life() { live++; }
    Life(Life const& o) : text(o.text) { live++; }
    Life& operator=(Life const&) = default;
    ~Life() { live--; }
};
int Life::live;

class LifeDict : public fxTypedDictionary<LifeDict, fxStr, Life> {
public:
    using fxTypedDictionary::fxTypedDictionary;
    char const* className() const override { return "LifeDict"; }
};

TEST(Dictionary, ValueHooksBalance)
{
    Life::live = 0;
    {
        LifeDict d;
        Life l;
        l.text = "value";
        for (int i = 0; i < 50; i++)
            d.add(fxStr::format("%d", i), l);
        d.add("7", l);                     // replaces: destroy, then copy
        d["new"].text = "made";
        d.remove("3");
        Life out;
        // The value moves out to the caller's object, and the stored one must be destroyed along
        // with its entry.
        EXPECT_TRUE(d.cut("4", out));
        EXPECT_TRUE(out.text == "value");
        LifeDict copy(d);
        // Fifty keys, plus "new", minus "3" and "4", leave 49 entries; replacing "7" changes
        // nothing. Two dictionaries hold 98 values, and the locals l and out bring the total to
        // 100.
        EXPECT_EQ(Life::live, 2 + 2 * 49);
    }
    EXPECT_EQ(Life::live, 0);
}

// A dictionary over 6-byte keys with the default hash.
struct Key6 {
    char b[6];
};
class Key6Dict : public fxDictionary {
public:
    Key6Dict() : fxDictionary(sizeof(Key6), sizeof(int), 101) {}
    // Cleanup has to run here: once this destructor is done, virtual calls no longer reach the
    // overrides of this class.
    ~Key6Dict() override { cleanup(); }
    char const* className() const override { return "Key6Dict"; }
    u_int bucketOfKey(Key6 const& k) const { return bucketOf(&k); }
    u_int hashOf(Key6 const& k) const { return hashKey(&k); }

protected:
    // The key is a plain char array without padding, so comparing all six bytes is exact.
    int compareKeys(void const* a, void const* b) const override { return memcmp(a, b, sizeof(Key6)); }
    void copyKey(void const* src, void* dst) const override { memcpy(dst, src, sizeof(Key6)); }
    void copyValue(void const* src, void* dst) const override { memcpy(dst, src, sizeof(int)); }
    void createValue(void* dst) const override { memset(dst, 0, sizeof(int)); }
};

TEST(Dictionary, DefaultHashUsesWholeWordsOnly)
{
    Key6Dict d;
    Key6 a{{'a', 'b', 'c', 'd', 'x', 'y'}};
    Key6 b{{'a', 'b', 'c', 'd', 'p', 'q'}};
    Key6 c{{'a', 'b', 'c', 'e', 'x', 'y'}};
    // The bytes 61 62 63 64 (hex) read as one little-endian word give 0x64636261. The last two, x
    // and y, do not fill a word and are left out.
    EXPECT_EQ(d.hashOf(a), 0x64636261u);   // one little-endian word
    // a and b differ only in those last two bytes and share a bucket, while c differs in the
    // fourth byte, inside the word.
    EXPECT_EQ(d.bucketOfKey(a), d.bucketOfKey(b));
    EXPECT_NE(d.bucketOfKey(a), d.bucketOfKey(c));
    int one = 1, two = 2;
    d.addInternal(&a, &one);
    d.addInternal(&b, &two);
    EXPECT_EQ(d.getSize(), 2u);
    // Both entries sit in the same bucket, so only compareKeys, which sees all six bytes, can tell
    // them apart.
    EXPECT_EQ(*static_cast<int*>(d.find(&a)), 1);
    EXPECT_EQ(*static_cast<int*>(d.find(&b)), 2);
    // Starts out non-null so that the last check proves a failed find resets it.
    void const* node = &one;
    EXPECT_EQ(d.find(&c, &node), nullptr);
    EXPECT_EQ(node, nullptr);
}

TEST(DictionaryDeathTest, AssigningDifferentShapes)
{
    class StrStrDict : public fxTypedDictionary<StrStrDict, fxStr, fxStr> {
    public:
        using fxTypedDictionary::fxTypedDictionary;
        char const* className() const override { return "StrStrDict"; }
    };
    class IntIntDict : public fxTypedDictionary<IntIntDict, int, int> {
    public:
        using fxTypedDictionary::fxTypedDictionary;
        char const* className() const override { return "IntIntDict"; }
    };
    StrStrDict s;
    IntIntDict i;
    // The cast selects the base class assignment, since the typed classes are unrelated.
    // EXPECT_EXIT runs it in a child process, so the abort does not end the suite. The pattern
    // follows the message of glibc's assert, so assertions must be compiled in.
    EXPECT_EXIT(static_cast<fxDictionary&>(s) = i, testing::KilledBySignal(SIGABRT),
                "Assertion `keysize == a.getKeySize\\(\\)' failed");
}

} // namespace
