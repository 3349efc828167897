// Arrays: growth rules, element hooks in balance, searching, sorting and the
// failure texts of misuse.
#include "array.h"
#include "str.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Counts constructions and destructions of elements.
struct Counted {
    // A copy constructor call counts in copied and not in created, so a test can tell elements
    // built in place from elements duplicated.
    static int created, copied, destroyed;
    int value;
    // The value -1 marks an element built by default, which lets the resize test recognise the
    // ones the array added itself.
    Counted() : value(-1) { created++; }
    explicit Counted(int v) : value(v) { created++; }
    Counted(Counted const& o) : value(o.value) { copied++; }
    // Assignment overwrites an existing object and starts no new lifetime, so it must leave the
    // counters alone or live() would drift.
    Counted& operator=(Counted const&) = default;
    ~Counted() { destroyed++; }
    static int live() { return created + copied - destroyed; }
    static void reset() { created = copied = destroyed = 0; }
};
int Counted::created, Counted::copied, Counted::destroyed;

class CountedArray : public fxTypedArray<CountedArray, Counted> {
public:
    using fxTypedArray::fxTypedArray;
    char const* className() const override { return "CountedArray"; }
    // The base class keeps maxi in bytes, hence the division to get a number of elements.
    u_int capacity() const { return maxi / elementsize; }
    void const* block() const { return data; }
    // find() matches through this hook, so a separate object with an equal value is found. The
    // difference cannot overflow for the small values used here.
    int compareElements(void const* a, void const* b) const override
    {
        return static_cast<Counted const*>(a)->value - static_cast<Counted const*>(b)->value;
    }
};

class IntArray : public fxTypedArray<IntArray, int, fxElements::Bytes> {
public:
    using fxTypedArray::fxTypedArray;
    char const* className() const override { return "IntArray"; }
    u_int capacity() const { return maxi / elementsize; }
    void const* block() const { return data; }
    int compareElements(void const* a, void const* b) const override
    {
        int x = *static_cast<int const*>(a), y = *static_cast<int const*>(b);
        // Comparing instead of subtracting keeps the sign right for far-apart values, where x - y
        // could overflow. Equal values give 0 because x > y is then false.
        return x < y ? -1 : x > y;
    }
};

class StrArray : public fxTypedArray<StrArray, fxStr> {
public:
    using fxTypedArray::fxTypedArray;
    char const* className() const override { return "StrArray"; }
    u_int capacity() const { return maxi / elementsize; }
};

// Iterates by reference and copies out plain ints, so looking at an array changes none of the
// Counted counters.
std::vector<int> values(CountedArray const& a)
{
    std::vector<int> v;
    for (Counted const& c : a)
        v.push_back(c.value);
    return v;
}

TEST(Array, GrowthRules)
{
    IntArray a;
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(a.block(), nullptr);
    // The first append allocates room for four elements, and the fifth, at i = 4, raises the
    // capacity to eight.
    for (int i = 0; i < 5; i++) {
        a.append(i);
        EXPECT_EQ(a.capacity(), i < 4 ? 4u : 8u) << "after " << i + 1;
    }
    // Inserting one element into a full array grows by exactly one.
    IntArray b;
    // Four appends fill the block exactly, so the insertion that follows has to grow it. The
    // result is 0, 1, 99, 2, 3, with the old last element at index 4.
    for (int i = 0; i < 4; i++)
        b.append(i);
    b.insert(99, 2);
    EXPECT_EQ(b.capacity(), 5u);
    EXPECT_EQ(b[2], 99);
    EXPECT_EQ(b[4], 3);
    // Appending or inserting a whole array grows to exactly the size needed.
    b.append(a);
    EXPECT_EQ(b.capacity(), 10u);
    // Five more elements go in front, making 15. Index 0 is then the 0 of the inserted array and
    // index 5 the 0 that used to come first.
    b.insert(a, 0);
    EXPECT_EQ(b.capacity(), 15u);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[5], 0);
    // remove(start, 0) does nothing; removing keeps the block.
    b.remove(3, 0);
    EXPECT_EQ(b.length(), 15u);
    b.remove(0, 15);
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.capacity(), 15u);
    EXPECT_NE(b.block(), nullptr);
    b.setMaxLength(2);       // never below what is in use, here 0
    EXPECT_EQ(b.capacity(), 2u);
    // Unlike remove(), which keeps the block even when nothing is left in it, resize(0) gives the
    // block up.
    b.resize(0);
    EXPECT_EQ(b.block(), nullptr);
}

TEST(Array, ElementSizesComeFromTheElementType)
{
    EXPECT_EQ(fxDictBuckets().getElementSize(), sizeof(void*));
    EXPECT_EQ(fxDictIters().getElementSize(), sizeof(void*));
    EXPECT_EQ(StrArray().getElementSize(), sizeof(fxStr));
    fxDictBuckets buckets(31);
    // The length is asserted first because the loop below would pass without checking anything on
    // an empty array.
    ASSERT_EQ(buckets.length(), 31u);
    for (fxDictBucket* b : buckets)
        EXPECT_EQ(b, nullptr);
}

TEST(Array, CreateCopyDestroyBalance)
{
    // The counters are static and shared with other tests in the process, so the balance has to
    // start from zero. The inner block makes every array and temporary die before the final check.
    Counted::reset();
    {
        CountedArray a(3);                  // three created in place
        EXPECT_EQ(Counted::created, 3);
        // The array goes from 3 to 13 elements here and to 14 with the 100 in front. Removing
        // three at index 1 leaves 100, 0, 1, up to 9, which is 11 elements.
        for (int i = 0; i < 10; i++)
            a.append(Counted(i));
        a.insert(Counted(100), 0);
        a.remove(1, 3);                     // destroys the three created ones
        EXPECT_EQ(values(a).front(), 100);
        EXPECT_EQ(a.length(), 11u);

        CountedArray copy(a);
        EXPECT_EQ(values(copy), values(a));
        CountedArray assigned(2);
        assigned = a;                       // destroys its two, copies eleven
        EXPECT_EQ(values(assigned), values(a));
        // Self-assignment must not destroy the elements before they have been copied. The
        // reference stands for the same array under another name.
        CountedArray& same = assigned;
        assigned = same;
        EXPECT_EQ(values(assigned), values(a));
        CountedArray h = a.head(2), t = a.tail(2), x = a.extract(3, 4);
        EXPECT_EQ(values(h), (std::vector<int>{100, 0}));
        EXPECT_EQ(values(t), (std::vector<int>{8, 9}));
        // Extraction takes a start and a length: index 3 holds 2, because 100 sits in front, and
        // four elements from there are 2 to 5. The source keeps them.
        EXPECT_EQ(values(x), (std::vector<int>{2, 3, 4, 5}));
        int beforeCut = Counted::destroyed;
        CountedArray c = a.cut(1, 2);       // moves objects, destroys nothing
        EXPECT_EQ(Counted::destroyed, beforeCut);
        EXPECT_EQ(values(c), (std::vector<int>{0, 1}));
        EXPECT_EQ(a.length(), 9u);

        // Nine elements remain after the cut, so the new ones are at 9, 10 and 11, the last of
        // which is checked.
        a.resize(12);                       // three new elements created
        EXPECT_EQ(a[11].value, -1);
        a.resize(5);                        // the cut tail destroyed
        EXPECT_EQ(a.length(), 5u);

        // raw_cut hands the objects over without destroying them.
        int before = Counted::destroyed;
        // The caller now owns the two objects, 100 and 2, and their block. free() runs no
        // destructors, so they are called by hand first; without them live() would end at 2.
        Counted* raw = static_cast<Counted*>(a.raw_cut(0, 2));
        EXPECT_EQ(Counted::destroyed, before);
        EXPECT_EQ(raw[0].value, 100);
        raw[0].~Counted();
        raw[1].~Counted();
        free(raw);

        CountedArray e;
        a.append(e);
        a.insert(e, 0);
        EXPECT_EQ(a.length(), 3u);
        // The array holds 3, 4, 5 and doubles to six elements. Inserting those six at index 1
        // splits the original after its first 3, so the source is both moved and read during the
        // operation.
        a.append(a);                        // an array appended to itself
        a.insert(a, 1);                     // and inserted into itself
        EXPECT_EQ(values(a), (std::vector<int>{3, 3, 4, 5, 3, 4, 5, 4, 5, 3, 4, 5}));
    }
    EXPECT_EQ(Counted::live(), 0);
}

TEST(Array, AppendingAnOwnElementSurvivesGrowth)
{
    StrArray a;
    for (int i = 0; i < 4; i++)
        a.append(fxStr::format("element %d", i));
    // The array must be exactly full here; otherwise the next append would not reallocate and the
    // case would go untested.
    ASSERT_EQ(a.capacity(), 4u);
    a.append(a[1]);                         // the block moves while copying
    // Inserting at 0 shifts the whole array up, including the element being inserted. The last
    // insertion, at index 6, is at the end.
    a.insert(a[4], 0);
    a.insert(a[0], 6);
    ASSERT_EQ(a.length(), 7u);
    EXPECT_TRUE(a[0] == "element 1");
    EXPECT_TRUE(a[5] == "element 1");
    EXPECT_TRUE(a[6] == "element 1");
}

TEST(Array, FindAndSwap)
{
    CountedArray a;
    for (int v : {5, 7, 5, 9})
        a.append(Counted(v));
    Counted five(5), absent(42);
    EXPECT_EQ(a.find(five), 0u);
    EXPECT_EQ(a.find(five, 1), 2u);
    EXPECT_EQ(a.find(absent), fx_invalidArrayIndex);
    // A start equal to the length is allowed and finds nothing; a start beyond it ends the
    // process, as the death test shows.
    EXPECT_EQ(a.find(five, a.length()), fx_invalidArrayIndex);
    a.swap(0, 3);
    EXPECT_EQ(values(a), (std::vector<int>{9, 7, 5, 5}));

    // Elements larger than the swap buffer on the stack.
    struct Big {
        char bytes[3000];
    };
    class BigArray : public fxTypedArray<BigArray, Big, fxElements::Zeroed> {
    public:
        using fxTypedArray::fxTypedArray;
        char const* className() const override { return "BigArray"; }
    };
    BigArray big(2);
    // The marks sit in the last byte of one element and the first byte of the other, so a swap
    // that moves just part of the 3000 bytes is noticed.
    big[0].bytes[2999] = 'a';
    big[1].bytes[0] = 'b';
    big.swap(0, 1);
    EXPECT_EQ(big[0].bytes[0], 'b');
    EXPECT_EQ(big[1].bytes[2999], 'a');
    // This byte came from the other element, which the Zeroed array had filled with zeros.
    EXPECT_EQ(big[0].bytes[2999], 0);
}

TEST(Array, QsortAgreesWithStdSort)
{
    // A fixed seed makes every run sort the same numbers, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (u_int n : {0u, 1u, 2u, 3u, 17u, 200u, 1000u}) {
        // A range of 3 gives long runs of equal values, the large range mostly distinct ones;
        // partitioning has to cope with both.
        for (int dup : {3, 1000000}) {
            IntArray a;
            std::vector<int> ref;
            for (u_int i = 0; i < n; i++) {
                int v = int(rng() % dup);
                a.append(v);
                ref.push_back(v);
            }
            a.qsort();
            std::sort(ref.begin(), ref.end());
            EXPECT_EQ(std::vector<int>(a.begin(), a.end()), ref) << n;
        }
    }
    // Already sorted input and a sub-range.
    IntArray s;
    // Sorted input is the classic bad case for a quicksort that takes an end element as its pivot.
    for (int i = 0; i < 5000; i++)
        s.append(i);
    s.qsort();
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    IntArray r;
    for (int v : {9, 8, 7, 6, 5, 4})
        r.append(v);
    // The arguments are a start and a length: 8, 7, 6 at indexes 1 to 3 are sorted, while 9, 5 and
    // 4 stay where they are.
    r.qsort(1, 3);
    EXPECT_EQ(std::vector<int>(r.begin(), r.end()), (std::vector<int>{9, 6, 7, 8, 5, 4}));
}

TEST(Array, QsortOfLargeElementsUsesTheByteComparison)
{
    struct Wide {
        unsigned char key[40];
    };
    // No compareElements() here, so sorting relies on the comparison inherited from the base
    // class.
    class WideArray : public fxTypedArray<WideArray, Wide, fxElements::Bytes> {
    public:
        using fxTypedArray::fxTypedArray;
        char const* className() const override { return "WideArray"; }
    };
    WideArray w;
    for (unsigned char first : {0x80, 0x01, 0xff, 0x7f}) {
        // The other 39 bytes are zero, so the first byte alone decides the order.
        Wide e{};
        e.key[0] = first;
        w.append(e);
    }
    w.qsort();
    EXPECT_EQ(w[0].key[0], 0x01);    // unsigned bytes: 0x80 sorts after 0x7f
    EXPECT_EQ(w[1].key[0], 0x7f);
    EXPECT_EQ(w[2].key[0], 0x80);
    EXPECT_EQ(w[3].key[0], 0xff);
}

TEST(Obj, ReferenceCountAndName)
{
    fxObj o;
    EXPECT_STREQ(o.className(), "fxObj");
    EXPECT_EQ(o.getReferenceCount(), 0u);
    o.inc();
    o.inc();
    // The copy takes over the count of its source, here 2, instead of starting at 0.
    fxObj copy(o);
    EXPECT_EQ(copy.getReferenceCount(), 2u);
    o.dec();
    // One reference is left after two inc() and one dec(), and that is what lastReference()
    // reports.
    EXPECT_TRUE(o.lastReference());
}

TEST(ArrayDeathTest, MisuseEndsTheProcess)
{
    // EXPECT_EXIT runs its statement in a child process, so the array keeps its two elements for
    // every check below. The expected texts are regular expressions, hence the escaped brackets
    // and plus signs.
    IntArray a;
    a.append(1);
    a.append(2);
    EXPECT_EXIT(a[2], testing::KilledBySignal(SIGABRT), "Assertion failed \"Invalid Array\\[\\] index\"");
    EXPECT_EXIT(a.remove(1, 2), testing::KilledBySignal(SIGABRT), "Assertion `start\\+length <= num' failed");
    EXPECT_EXIT(a.insert(3, 3), testing::KilledBySignal(SIGABRT), "Assertion `posn <= num' failed");
    EXPECT_EXIT(a.find(1, 3), testing::KilledBySignal(SIGABRT), "Assertion `start\\*elementsize <= num' failed");
    EXPECT_EXIT(a.raw_extract(1, 2), testing::KilledBySignal(SIGABRT), "Assertion `start\\+len<=num' failed");
    EXPECT_EXIT(a.raw_head(3), testing::KilledBySignal(SIGABRT), "Assertion `len <= num' failed");
    EXPECT_EXIT(a.qsort(1, 2), testing::KilledBySignal(SIGABRT), "Assertion `posn\\+len <= num' failed");
    StrArray s;
    // The string array is empty and still refused, because the check is on the element size and
    // not on the content.
    EXPECT_EXIT(a.append(s), testing::KilledBySignal(SIGABRT), "Assertion `elementsize == a.elementsize' failed");
}

TEST(ObjDeathTest, MissingMethodsAndBogusCounts)
{
    // Job names itself but defines no compare, so the inherited one ends the process and takes the
    // name in its message from className().
    struct Job : fxObj {
        char const* className() const override { return "SendFaxJob"; }
    };
    class JobArray : public fxTypedArray<JobArray, Job> {
    public:
        using fxTypedArray::fxTypedArray;
        char const* className() const override { return "JobArray"; }
    };
    // The array needs elements, or find() would have nothing to compare.
    JobArray jobs(2);
    Job j;
    EXPECT_EXIT(jobs.find(j), testing::KilledBySignal(SIGABRT),
                "SendFaxJob: Sub class must define method \"compare\"\\.");
    fxObj o;
    EXPECT_EXIT(o.dec(), testing::KilledBySignal(SIGABRT),
                "Assertion failed \"Bogus object reference count\", file \".*obj\\.h\" line [0-9]+\\.");
}

} // namespace
