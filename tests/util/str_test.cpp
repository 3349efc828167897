// Counted strings: searches, tokens, edits, formatting, hashing and the
// assertion texts of range faults.
#include "str.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <string>

// The platform formatter, taken over in this test program so that a test can
// make it fail the way a broken one would; otherwise it hands every call on.
namespace {
// A shared switch that a test sets just before the call under test and puts back to -1 straight
// after. While it is 0 or more, each call that reaches the replacement fails, including calls from
// code outside the string class.
int formatFailErrno = -1;     // -1: format normally; else fail with this errno
// Counts forced failures alone, since calls that are handed on return before the increment.
int formatCalls = 0;
}

// Defining the C library's name in the program makes calls to vsnprintf resolve here first. The
// signature, with noexcept and C linkage, has to agree with the declaration in the system header
// or the program does not compile.
extern "C" int vsnprintf(char* __restrict buf, size_t size, char const* __restrict fmt, va_list ap) noexcept
{
    using Fn = int (*)(char*, size_t, char const*, va_list);
    // RTLD_NEXT looks past this program for the next definition; a default lookup would find this
    // function again and recurse without end. The static keeps the result, so the lookup runs
    // once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "vsnprintf"));
    if (formatFailErrno < 0)
        return real(buf, size, fmt, ap);
    formatCalls++;
    // Assigned even when the value is 0, so that an errno left over from an earlier call cannot
    // pass for the reason of this failure.
    errno = formatFailErrno;
    return -1;
}

namespace {

// Copies by length instead of stopping at a NUL, so comparisons see embedded NUL bytes too.
std::string S(fxStr const& s)
{
    return std::string(static_cast<char const*>(s), s.length());
}

// The invariant every empty string keeps.
void expectSharedEmpty(fxStr const& s)
{
    EXPECT_EQ(s.length(), 0u);
    // Both sides are pointers, so this compares addresses. An empty string that sits in a block of
    // its own fails here, although its text is equal.
    EXPECT_EQ(static_cast<char const*>(s), &fxStr::emptyString);
}

// The names with R search backward from posn. Those with Set take a group of characters through
// arg and argLen, the Find ones take a pattern there, and the rest use the single character c.
enum class Op { Next, NextSet, Skip, SkipSet, Find, NextR, NextRSet, SkipR, SkipRSet, FindR };

struct SearchCase {
    char const* text;
    u_int textLen;      // 0: strlen of text
    Op op;
    u_int posn;
    char c;
    char const* arg;
    // 0 takes arg up to its NUL; another value limits how much of it is used, as in ";:" with 1,
    // where only the semicolon counts.
    u_int argLen;
    // Forward searches give the index of the match, or the length when there is none. Backward
    // searches give the index plus one, or 0 when there is none, so a match at index 0 (result 1)
    // stays distinct from a miss.
    u_int expected;
};

TEST(Str, SearchTable)
{
    // Backward searches begin just below posn. NextR for 'a' in "abcabc" from 6 looks at 5, 4 and
    // 3, matches at 3 and gives 4. FindR limits where the pattern starts, not where it ends: from
    // 5 the "bc" at 4 counts and gives 5, while from 4 it does not, so the "bc" at 1 gives 2.
    SearchCase const cases[] = {
        {"hello world", 0, Op::Next, 0, 'o', nullptr, 0, 4},
        {"hello world", 0, Op::Next, 5, 'o', nullptr, 0, 7},
        {"hello world", 0, Op::Next, 0, 'z', nullptr, 0, 11},         // not found: length
        {"hello", 0, Op::Next, 5, 'h', nullptr, 0, 5},                // posn == length
        {"a:b;c", 0, Op::NextSet, 0, 0, ";:", 0, 1},
        {"a:b;c", 0, Op::NextSet, 0, 0, ";:", 1, 3},                  // count limits the set
        {"abc", 0, Op::NextSet, 0, 0, "xyz", 0, 3},
        {"   x ", 0, Op::Skip, 0, ' ', nullptr, 0, 3},
        {"    ", 0, Op::Skip, 1, ' ', nullptr, 0, 4},
        {" \t x", 0, Op::SkipSet, 0, 0, " \t", 0, 3},
        {"abcabc", 0, Op::Find, 0, 0, "bc", 0, 1},
        {"abcabc", 0, Op::Find, 2, 0, "bc", 0, 4},
        {"abcabc", 0, Op::Find, 0, 0, "bcx", 2, 1},                   // len limits the pattern
        {"abcabc", 0, Op::Find, 5, 0, "bc", 0, 6},                    // would run off the end
        {"abcabc", 0, Op::Find, 6, 0, "a", 0, 6},
        {"ab", 0, Op::Find, 0, 0, "b", 3, 1},                         // strncmp ends at the NULs
        {"abcabc", 0, Op::NextR, 6, 'a', nullptr, 0, 4},              // one past the match
        {"abcabc", 0, Op::NextR, 3, 'a', nullptr, 0, 1},
        {"abcabc", 0, Op::NextR, 0, 'a', nullptr, 0, 0},
        {"abcabc", 0, Op::NextR, 6, 'z', nullptr, 0, 0},              // not found: 0
        {"a/b.c", 0, Op::NextRSet, 5, 0, "./", 0, 4},
        {"a/b.c", 0, Op::NextRSet, 5, 0, "/.", 1, 2},
        {"ab   ", 0, Op::SkipR, 5, ' ', nullptr, 0, 2},
        {"     ", 0, Op::SkipR, 5, ' ', nullptr, 0, 0},
        {"ab", 0, Op::SkipR, 0, ' ', nullptr, 0, 0},
        {"ab \t\t", 0, Op::SkipRSet, 5, 0, "\t ", 0, 2},
        {"abcabc", 0, Op::FindR, 6, 0, "bc", 0, 5},                   // start + 1, not start + len
        {"abcabc", 0, Op::FindR, 4, 0, "bc", 0, 2},
        {"abcabc", 0, Op::FindR, 5, 0, "bc", 0, 5},                   // begins below posn
        {"abcabc", 0, Op::FindR, 6, 0, "xy", 0, 0},
        {"abcab", 0, Op::FindR, 5, 0, "b", 3, 5},
        // Embedded NUL bytes are ordinary characters for the searches.
        {"a\0b\0c", 5, Op::Next, 0, '\0', nullptr, 0, 1},
        {"a\0b\0c", 5, Op::Next, 2, 'c', nullptr, 0, 4},
        {"a\0b\0c", 5, Op::NextR, 5, '\0', nullptr, 0, 4},
        {"\0\0x", 3, Op::Skip, 0, '\0', nullptr, 0, 2},
        {"a\0bc", 4, Op::Find, 0, 0, "bc", 0, 2},
    };
    for (auto const& t : cases) {
        // Rows with embedded NULs must give their length: strlen of "\0\0x" is 0, which would test
        // an empty string instead.
        fxStr s(t.text, t.textLen ? t.textLen : u_int(strlen(t.text)));
        u_int r = 0;
        // The argument types pick the overload: a char selects the single-character search, a
        // pointer with a count the set search.
        switch (t.op) {
        case Op::Next: r = s.next(t.posn, t.c); break;
        case Op::NextSet: r = s.next(t.posn, t.arg, t.argLen); break;
        case Op::Skip: r = s.skip(t.posn, t.c); break;
        case Op::SkipSet: r = s.skip(t.posn, t.arg, t.argLen); break;
        case Op::Find: r = s.find(t.posn, t.arg, t.argLen); break;
        case Op::NextR: r = s.nextR(t.posn, t.c); break;
        case Op::NextRSet: r = s.nextR(t.posn, t.arg, t.argLen); break;
        case Op::SkipR: r = s.skipR(t.posn, t.c); break;
        case Op::SkipRSet: r = s.skipR(t.posn, t.arg, t.argLen); break;
        case Op::FindR: r = s.findR(t.posn, t.arg, t.argLen); break;
        }
        EXPECT_EQ(r, t.expected) << "text \"" << S(s) << "\" op " << int(t.op) << " posn " << t.posn;
    }
}

TEST(Str, TokensForwardAndBackward)
{
    struct Case {
        char const* text;
        char const* delims;   // one character: the char overload
        std::vector<std::string> tokens;
    };
    // A run of delimiters counts as one separator, so "a::b" has no empty token in the middle. A
    // trailing delimiter yields no final empty token, because posn has then reached the length,
    // but a leading one yields an empty first token.
    Case const cases[] = {
        {"a::b", ":", {"a", "b"}},
        {"a::b:", ":", {"a", "b"}},
        {":a", ":", {"", "a"}},
        {"x y\tz", " \t", {"x", "y", "z"}},
        {"one", ",", {"one"}},
    };
    for (auto const& c : cases) {
        fxStr s(c.text);
        std::vector<std::string> got;
        u_int posn = 0;
        // Ends only because token moves posn forward on each call; after the last token posn
        // equals the length.
        while (posn < s.length()) {
            fxStr t = strlen(c.delims) == 1 ? s.token(posn, c.delims[0]) : s.token(posn, c.delims);
            got.push_back(S(t));
        }
        EXPECT_EQ(got, c.tokens) << c.text;
    }

    // The a::b case step by step: posn lands after the run of delimiters.
    fxStr s("a::b");
    u_int posn = 0;
    EXPECT_EQ(S(s.token(posn, ':')), "a");
    // The token ends at index 1, the colons fill 1 and 2, and the next token starts at 3.
    EXPECT_EQ(posn, 3u);

    // Backward: the text after the previous delimiter, posn moved back over
    // the run of delimiters before it.
    fxStr path("usr//local/bin");
    // The length is 14. "bin" starts at 11 behind the slash at 10, so posn becomes 10; "local"
    // fills 5 to 9 behind the slashes at 3 and 4, so posn becomes 3. The middle call uses the set
    // overload to show that both forms move posn alike.
    posn = path.length();
    EXPECT_EQ(S(path.tokenR(posn, '/')), "bin");
    EXPECT_EQ(posn, 10u);
    EXPECT_EQ(S(path.tokenR(posn, "/")), "local");
    EXPECT_EQ(posn, 3u);
    EXPECT_EQ(S(path.tokenR(posn, '/')), "usr");
    EXPECT_EQ(posn, 0u);
}

TEST(Str, EditsKeepTextAndEmptyInvariant)
{
    fxStr s("hello");
    s.append(" world");
    s.append('!');
    EXPECT_EQ(S(s), "hello world!");
    s.insert("big ", 6);
    EXPECT_EQ(S(s), "hello big world!");
    s.insert('>', 0);
    // An index equal to the length is valid and appends.
    s.insert("<", s.length());
    EXPECT_EQ(S(s), ">hello big world!<");
    s.remove(0, 1);
    // The length is read after the first removal: 17 characters are left, so this removes index
    // 16, the '<'.
    s.remove(s.length() - 1);           // default length 1
    EXPECT_EQ(S(s), "hello big world!");
    fxStr piece = s.cut(6, 4);
    EXPECT_EQ(S(piece), "big ");
    EXPECT_EQ(S(s), "hello world!");
    s.raisecase(0, 5);
    EXPECT_EQ(S(s), "HELLO world!");
    s.raisecase(6);                     // len 0: to the end
    // Covers indices 1 to 3, which turns "HELLO" into "HellO" and leaves the final O alone.
    s.lowercase(1, 3);
    EXPECT_EQ(S(s), "HellO WORLD!");
    EXPECT_EQ(S(s.extract(6, 5)), "WORLD");
    EXPECT_EQ(S(s.head(4)), "Hell");
    EXPECT_EQ(S(s.tail(6)), "WORLD!");
    // An empty range at the very end is valid, though no character has that index.
    EXPECT_EQ(S(s.extract(s.length(), 0)), "");

    // Inserting into an empty string: the first block must carry the
    // terminator over from the shared empty text.
    fxStr fresh;
    fresh.insert("abc", 0);
    EXPECT_EQ(S(fresh), "abc");
    // S goes by the stored length and would not notice a missing terminator; strlen does.
    EXPECT_EQ(strlen(fresh), 3u);
    fxStr one;
    one.insert('x', 0);
    EXPECT_EQ(strlen(one), 1u);

    // Appending a part of itself.
    fxStr self("abc");
    // The source lies in the string's own buffer, which may move when it grows, so the text has to
    // survive that move.
    self.append(static_cast<char const*>(self) + 1, 2);
    EXPECT_EQ(S(self), "abcbc");
    // Inserts the first two characters, "ab", at index 1. The source spans the insertion point, so
    // opening the gap shifts its second character; reading it afterwards from the old place would
    // give wrong text.
    self.insert(static_cast<char const*>(self), 1, 2);
    EXPECT_EQ(S(self), "aabbcbc");

    // From here on, each way of arriving at length 0 must end at the shared empty text: edits that
    // add nothing, removal of the whole text, assignment, construction and formatting.
    fxStr e;
    expectSharedEmpty(e);
    e.append("");
    e.insert("", 0);
    expectSharedEmpty(e);
    fxStr r("xyz");
    r.remove(0, 3);
    expectSharedEmpty(r);
    fxStr r2("xyz");
    r2.cut(0, 3);
    expectSharedEmpty(r2);
    fxStr r3("xyz");
    r3.resize(0);
    expectSharedEmpty(r3);
    fxStr r4("xyz");
    r4 = "";
    expectSharedEmpty(r4);
    // The cast selects the length constructor; a bare 0 could also convert to a null pointer.
    expectSharedEmpty(fxStr(static_cast<u_int>(0)));
    expectSharedEmpty(fxStr("abc", 0));
    expectSharedEmpty(fxStr::null);
    expectSharedEmpty(fxStr::format("%s", ""));

    fxStr g("ab");
    g.resize(5);
    EXPECT_EQ(g.length(), 5u);
    // Reads six bytes, the five characters and the terminator, to show that the grown part is
    // zeroed.
    EXPECT_EQ(std::string(static_cast<char const*>(g), 6), std::string("ab\0\0\0\0", 6));
    g.resize(1);
    EXPECT_EQ(S(g), "a");
    // Asking for room must change neither the text nor the length.
    g.setMaxLength(100);
    EXPECT_EQ(S(g), "a");
    fxStr z(3u);
    EXPECT_EQ(std::string(static_cast<char const*>(z), 4), std::string(4, '\0'));
}

TEST(Str, ConstructionFromNumbersAndCopies)
{
    // A null format selects the default one for the number's type.
    EXPECT_EQ(S(fxStr(42, nullptr)), "42");
    EXPECT_EQ(S(fxStr(-7L, nullptr)), "-7");
    EXPECT_EQ(S(fxStr(2.5, nullptr)), "2.5");
    EXPECT_EQ(S(fxStr(0.25f, nullptr)), "0.25");
    EXPECT_EQ(S(fxStr(255, "%04x")), "00ff");
    EXPECT_EQ(S(fxStr(3.14159, "%.2f")), "3.14");

    fxStr a("text");
    fxStr b(a);
    fxStr c = a.copy();
    // Copies have their own storage, so the write through b[0] below must not reach a.
    EXPECT_NE(static_cast<char const*>(a), static_cast<char const*>(b));
    EXPECT_NE(static_cast<char const*>(a), static_cast<char const*>(c));
    b[0] = 'n';
    EXPECT_EQ(S(a), "text");
    EXPECT_EQ(S(b), "next");
    fxStr& same = a;
    // Self-assignment must not give up the old text before it has been copied.
    a = same;
    EXPECT_EQ(S(a), "text");
    a = static_cast<char const*>(a) + 2;    // assigning a part of itself
    EXPECT_EQ(S(a), "xt");
}

TEST(Str, EqualityComparesLengthFirst)
{
    fxStr ab("ab");
    // The explicit length makes the NUL part of the string: three characters against two.
    fxStr abNul("ab\0", 3);
    EXPECT_EQ(abNul.length(), 3u);
    EXPECT_FALSE(ab == abNul);
    EXPECT_TRUE(ab != abNul);
    EXPECT_FALSE(abNul == "ab");
    EXPECT_TRUE(ab == "ab");
    EXPECT_TRUE("ab" == ab);
    EXPECT_TRUE(ab == fxStr("ab"));
    EXPECT_TRUE("abc" != ab);
    // Ordering goes by strcmp and stops at the first NUL.
    EXPECT_EQ(compare(ab, abNul), 0);
    EXPECT_LT(compare(ab, "abc"), 0);
    EXPECT_GT(compare("b", "a"), 0);
    EXPECT_TRUE(ab < "abc");
    EXPECT_TRUE("aa" < ab);
    // Both hold while == is false, so a compare result of 0 does not mean that two strings are
    // equal. Code that mixes the ordering with == has to allow for this.
    EXPECT_TRUE(ab <= abNul && ab >= abNul);
    EXPECT_TRUE(fxStr("b") > ab);
}

TEST(Str, HashMatchesWordLayout)
{
    // Expected values computed with Python's struct module from the layout of
    // little-endian words.
    struct Case {
        char const* text;
        u_int len;
        u_int hash;
    };
    // The values fit 32-bit arithmetic. Up to four characters fill the top bytes of a word that is
    // shifted left by 3: "ab" gives 0x62610000, then 0x13080000. For "abcdefgh" the first word,
    // 0x64636261, is xored with the second shifted the same way, 0x433b3328, giving 0x27585149.
    // For five to seven characters the second word holds the first length minus four characters
    // again: "abcde" uses 'a', so 0x64636261 xor 0x08000000 is 0x6c636261.
    Case const cases[] = {
        {"", 0, 0x0},
        {"a", 1, 0x8000000},
        {"ab", 2, 0x13080000},
        {"abcd", 4, 0x231b1308},
        {"abcde", 5, 0x6c636261},
        {"abcdefg", 7, 0x7f706a61},
        {"abcdefgh", 8, 0x27585149},
        {"abcdefghXYZ", 11, 0x27585149},   // only eight characters count
        {"\xff\xfe\x00\x01\x80", 5, 0xf900feff},
    };
    for (auto const& c : cases)
        EXPECT_EQ(fxStr(c.text, c.len).hash(), c.hash) << c.text;
}

TEST(Str, FormatBeyondFirstBlock)
{
    std::string big(10000, 'x');
    fxStr s = fxStr::format("<%s>", big.c_str());
    EXPECT_EQ(s.length(), 10002u);
    EXPECT_EQ(S(s), "<" + big + ">");
    EXPECT_EQ(S(fxStr::format("%d-%s", 7, "x")), "7-x");

    // With the "!" added, the text has 4095 characters and needs 4096 bytes with its NUL.
    std::string edge(4094, 'y');   // 4095 characters: the largest that vformat takes
    // vformat takes a va_list, which only a variadic function can start, hence this wrapper.
    auto viaV = [](char const* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        fxStr r = fxStr::vformat(fmt, ap);
        va_end(ap);
        return r;
    };
    EXPECT_EQ(S(viaV("%s!", edge.c_str())), edge + "!");
}

// A formatter that fails gives the empty string, whether or not it says why;
// one that fails without errno is retried with a larger block a few times
// only, never for ever.
TEST(Str, FormatFailureEndsWithTheEmptyString)
{
    // With a reason in errno a single call must settle the matter; with errno 0 up to 20 attempts
    // are accepted, so the test does not fix the exact number of retries.
    struct {
        int error;
        int maxCalls;
    } const cases[] = {{EILSEQ, 1}, {0, 20}};
    for (auto const& c : cases) {
        formatFailErrno = c.error;
        formatCalls = 0;
        fxStr s = fxStr::format("%d", 42);
        // Reset before the checks, so that nothing they format meets the forced failure.
        formatFailErrno = -1;
        expectSharedEmpty(s);
        // Shows that the replacement was really reached, and that the empty result came from the
        // failure.
        EXPECT_GE(formatCalls, 1) << "errno " << c.error;
        EXPECT_LE(formatCalls, c.maxCalls) << "errno " << c.error;
    }
    EXPECT_EQ(S(fxStr::format("%d", 42)), "42");
}

TEST(Str, ConcatenationChainsIntoOneTemporary)
{
    fxStr a("alpha"), b("beta");
    // The operator groups from the left, so the first pair makes the temporary and each later
    // piece is added to it.
    fxStr s = a | "-" | b | "-" | a;
    EXPECT_EQ(S(s), "alpha-beta-alpha");
    s = "x" | b;
    EXPECT_EQ(S(s), "xbeta");

    // Crossing the 100-byte inline buffer keeps the text.
    std::string part(40, 'p');
    fxStr p(part.c_str());
    // Two parts need 81 bytes with the NUL and fit the buffer; the third brings that to 121 and
    // forces the move in mid-chain.
    fxStr long3 = p | p | p | "end";
    EXPECT_EQ(S(long3), part + part + part + "end");
    std::string a40(40, 'a'), b59(59, 'b');
    fxTempStr t(a40.c_str(), 40, b59.c_str(), 59);   // exactly 100 bytes with the NUL
    // Tells whether the text lies within the object itself or in a separate block. The addresses
    // are compared as integers because ordering pointers to unrelated objects has no specified
    // result.
    auto inside = [&t] {
        auto p = reinterpret_cast<uintptr_t>(static_cast<char const*>(t));
        auto o = reinterpret_cast<uintptr_t>(&t);
        return p >= o && p < o + sizeof t;
    };
    EXPECT_EQ(t.length(), 99u);
    EXPECT_TRUE(inside());
    // Changes t itself, and the returned value is not needed. One more character makes 101 bytes
    // with the NUL, so the text has to leave the object.
    t | "z";
    EXPECT_FALSE(inside());
    // Appends once more after the move, to cover growth when the text is already outside.
    t | fxStr("ZZ");
    EXPECT_EQ(std::string(static_cast<char const*>(t)), a40 + b59 + "zZZ");
}

// ---- process-ending faults ---------------------------------------------

std::string assertText(char const* msg)
{
    // The message is inserted into a regular expression unescaped, so callers escape its special
    // characters themselves, such as the parentheses in "insert\\(char\\)". The file part accepts
    // any leading directory.
    return std::string("Assertion failed \"") + msg + "\", file \".*str\\.cpp\" line [0-9]+\\.";
}

TEST(StrDeathTest, RangeFaultsNameTheOperation)
{
    fxStr s("abcdef");
    // Each statement runs in a child process that aborts, so s stays usable for the next one. Here
    // 3 + 4 is 7, one past the length of 6.
    EXPECT_EXIT(s.extract(3, 4), testing::KilledBySignal(SIGABRT), assertText("Str::extract: Invalid range"));
    EXPECT_EXIT(s.head(7), testing::KilledBySignal(SIGABRT), assertText("Str::head: Invalid size"));
    EXPECT_EXIT(s.tail(7), testing::KilledBySignal(SIGABRT), assertText("Str::tail: Invalid size"));
    // A start equal to the length leaves room for zero characters, so a count of 1 is already out
    // of range.
    EXPECT_EXIT(s.cut(6, 1), testing::KilledBySignal(SIGABRT), assertText("Str::cut: Invalid range"));
    EXPECT_EXIT(s.remove(5, 2), testing::KilledBySignal(SIGABRT), assertText("Str::remove: Invalid range"));
    EXPECT_EXIT(s.insert("x", 7), testing::KilledBySignal(SIGABRT), assertText("Str::insert: Invalid index"));
    EXPECT_EXIT(s.insert('x', 7), testing::KilledBySignal(SIGABRT), assertText("Str::insert\\(char\\): Invalid index"));
    EXPECT_EXIT(s.lowercase(7), testing::KilledBySignal(SIGABRT), assertText("Str::lowercase: Invalid range"));
    EXPECT_EXIT(s.raisecase(2, 5), testing::KilledBySignal(SIGABRT), assertText("Str::raisecase: Invalid range"));
    EXPECT_EXIT(s.next(7, 'a'), testing::KilledBySignal(SIGABRT), assertText("Str::next: invalid index"));
    EXPECT_EXIT(s.skip(7, "a"), testing::KilledBySignal(SIGABRT), assertText("Str::skip: invalid index"));
    EXPECT_EXIT(s.find(7, "a"), testing::KilledBySignal(SIGABRT), assertText("Str::find: invalid index"));
    EXPECT_EXIT(s.nextR(7, 'a'), testing::KilledBySignal(SIGABRT), assertText("Str::nextR: invalid index"));
    EXPECT_EXIT(s.skipR(7, "a"), testing::KilledBySignal(SIGABRT), assertText("Str::skipR: invalid index"));
    EXPECT_EXIT(s.findR(7, "a"), testing::KilledBySignal(SIGABRT), assertText("Str::findR: invalid index"));
    // The token calls update their position argument, so they need a variable. The child works on
    // its own copy, and bad is still 7 for the second call.
    u_int bad = 7;
    EXPECT_EXIT(s.token(bad, ':'), testing::KilledBySignal(SIGABRT), assertText("Str::token: invalid index"));
    EXPECT_EXIT(s.tokenR(bad, ':'), testing::KilledBySignal(SIGABRT), assertText("Str::tokenR: invalid index"));
    // Index 6 holds the terminator; indexing refuses it, although the searches accept 6 as a
    // position.
    EXPECT_EXIT(s[6], testing::KilledBySignal(SIGABRT), "Assertion failed \"Invalid Str\\[\\] index\"");
    EXPECT_EXIT(s[-1], testing::KilledBySignal(SIGABRT), "Assertion failed \"Invalid Str\\[\\] index\"");
    // One past the last good range of extract.
    EXPECT_EQ(s.extract(2, 4).length(), 4u);
}

TEST(StrDeathTest, VformatRefusesTruncation)
{
    // One character more than the largest text that vformat takes. Unlike format, which grows its
    // block, vformat ends the process rather than return shortened text.
    std::string text(4096, 'v');
    auto viaV = [](char const* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        fxStr r = fxStr::vformat(fmt, ap);
        va_end(ap);
        return r;
    };
    EXPECT_EXIT(viaV("%s", text.c_str()), testing::KilledBySignal(SIGABRT),
                assertText("Str:vformat\\(\\) Have truncated string\\."));
}

} // namespace
