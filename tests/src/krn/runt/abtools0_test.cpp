// Memory tools against naive loops at every alignment, and the dumps.
#include "abtools0.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// Reference for ab_MemCmpPos and ab_memccmp: the index of the first difference, or n when the
// blocks are equal.
size_t naive_cmppos(const unsigned char* a, const unsigned char* b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return i;
    return n;
}

// Counts how many bytes at the start equal c; the bound is tested before the byte is read.
size_t naive_spn(const unsigned char* p, size_t n, unsigned char c)
{
    size_t i = 0;
    while (i < n && p[i] == c)
        i++;
    return i;
}

// Length without trailing blanks, which is 0 for an all-blank block. Testing n first keeps p[n -
// 1] inside the block.
size_t naive_csize(const unsigned char* p, size_t n)
{
    while (n > 0 && p[n - 1] == ' ')
        n--;
    return n;
}

// Tries every start position, so overlapping matches count. With last set, the loop runs on and
// hit keeps the final match; otherwise it stops at the first.
const unsigned char* naive_find(const unsigned char* r, size_t n, const unsigned char* p, size_t m, bool last)
{
    if (m > n)
        return nullptr;
    const unsigned char* hit = nullptr;
    for (size_t i = 0; i + m <= n; i++)
        if (std::equal(p, p + m, r + i)) {
            hit = r + i;
            if (!last)
                break;
        }
    return hit;
}

} // namespace

TEST(AbTools0, DifferentialAtEveryAlignment)
{
    std::mt19937 rng(5);
    // With the arrays aligned to 8, oa and ob are the exact misalignments of the two operands, and
    // all 64 combinations are run. The furthest byte used is 7 + 40 = 47.
    alignas(8) unsigned char a[96], b[96];
    for (size_t oa = 0; oa < 8; oa++)
        for (size_t ob = 0; ob < 8; ob++)
            for (size_t n = 0; n <= 40; n++)
                for (int round = 0; round < 3; round++) {
                    // Equal runs with one difference somewhere, or none.
                    for (size_t i = 0; i < n; i++)
                        a[oa + i] = b[ob + i] = static_cast<unsigned char>(rng() % 3 ? 'x' : ' ');
                    // The XOR value lies between 1 and 255 and is never 0, so the chosen byte
                    // really changes. Round 0 leaves the blocks equal, which covers the result n.
                    if (round > 0 && n > 0)
                        b[ob + rng() % n] ^= static_cast<unsigned char>(1 + rng() % 255);
                    ASSERT_EQ(ab_MemCmpPos(a + oa, b + ob, n), naive_cmppos(a + oa, b + ob, n))
                        << oa << "/" << ob << "/" << n;
                    ASSERT_EQ(ab_memccmp(a + oa, b + ob, n), naive_cmppos(a + oa, b + ob, n));
                    ASSERT_EQ(ab_MemSpn(a + oa, n, 'x'), naive_spn(a + oa, n, 'x'));
                    ASSERT_EQ(ab_StrSpn(b + ob, n, ' '), naive_spn(b + ob, n, ' '));
                    ASSERT_EQ(ab_csize(reinterpret_cast<char*>(a + oa), n), naive_csize(a + oa, n));
                }
    // All-same runs exercise the word loops to their end.
    for (size_t o = 0; o < 8; o++)
        for (size_t n = 0; n <= 40; n++) {
            memset(a + o, ' ', n);
            ASSERT_EQ(ab_csize(reinterpret_cast<char*>(a + o), n), 0u);
            ASSERT_EQ(ab_MemSpn(a + o, n, ' '), n);
            if (n) {
                // A single character in front of blanks forces the backward scan through the whole
                // block and must give length 1.
                a[o] = 'A';
                ASSERT_EQ(ab_csize(reinterpret_cast<char*>(a + o), n), 1u);
            }
        }
}

TEST(AbTools0, SearchesAgainstNaive)
{
    std::mt19937 rng(9);
    unsigned char r[64], p[6];
    for (int round = 0; round < 3000; round++) {
        // The pattern has 0 to 4 bytes and may be longer than the text, which must give null.
        // Offsets 0 to 7 vary the alignment.
        size_t n = rng() % 40, m = rng() % 5, o = rng() % 8;
        // An alphabet of two letters makes full, partial and overlapping matches frequent.
        for (size_t i = 0; i < n; i++)
            r[o + i] = static_cast<unsigned char>('a' + rng() % 2);
        for (size_t i = 0; i < m; i++)
            p[i] = static_cast<unsigned char>('a' + rng() % 2);
        // An empty pattern is found at the start by the forward search and just past the end by
        // the reverse one.
        const unsigned char* first = m ? naive_find(r + o, n, p, m, false) : r + o;
        const unsigned char* last = m ? naive_find(r + o, n, p, m, true) : r + o + n;
        ASSERT_EQ(ab_memmem(r + o, n, p, m), first);
        ASSERT_EQ(ab_memrmem(r + o, n, p, m), last);
    }
    const char* t = "abcXYabcZ";
    EXPECT_EQ(ab_strrstr(t, "abc"), t + 5);
    // The pattern has ten characters and the text nine, so no match is possible although the first
    // eight agree.
    EXPECT_EQ(ab_strrstr(t, "abcXYabcZZ"), nullptr);
    EXPECT_EQ(ab_strrstr(t, "q"), nullptr);
    EXPECT_EQ(ab_memmem(t, 9, "abc", 3), t);
}

TEST(AbTools0, CsizeXmemcpyAndDumps)
{
    EXPECT_EQ(ab_csize(("AB" + std::string(18, ' ')).c_str(), 20), 2u);
    EXPECT_EQ(ab_csize(std::string(20, ' ').c_str(), 20), 0u);

    // ab_xmemcpy copies the complement of each byte: 5A becomes A5, and 00 and FF change places.
    unsigned char src[3] = {0x00, 0xFF, 0x5A}, dst[3];
    EXPECT_EQ(ab_xmemcpy(dst, src, 3), dst);
    EXPECT_EQ(dst[0], 0xFF);
    EXPECT_EQ(dst[1], 0x00);
    EXPECT_EQ(dst[2], 0xA5);

    const unsigned char data[] = {0x41, 0x00, 0x0A};
    char out[64];
    EXPECT_STREQ(ab_dumpreg(out, sizeof out, data, 3), "|A\\0\\x0A|");
    // The raw form writes the printable 'A' as \x41 too, but a zero byte stays \0 in both forms.
    EXPECT_STREQ(raw_dumpreg(out, sizeof out, data, 3), "|\\x41\\0\\x0A|");
    // Entries that do not fit end the dump without the closing bar.
    struct {
        // The size includes the terminator. The full dump has nine characters and needs 10. At
        // size 8 the four characters of \x0A would no longer fit behind "|A\0", so the entry is
        // left out whole, not cut in the middle.
        size_t size;
        const char* text;
    } cuts[] = {{1, ""}, {2, "|"}, {3, "|A"}, {5, "|A\\0"}, {8, "|A\\0"}, {9, "|A\\0\\x0A"}, {10, "|A\\0\\x0A|"}};
    for (auto& c : cuts) {
        // Refilling with '#' lets the byte at out[c.size] reveal any write past the given size.
        memset(out, '#', sizeof out);
        ab_dumpreg(out, c.size, data, 3);
        EXPECT_STREQ(out, c.text) << c.size;
        EXPECT_EQ(out[c.size], '#') << "wrote beyond the size";
    }
    memset(out, '#', sizeof out);
    // With size 0 there is no room even for the terminator, so the first byte must stay untouched.
    ab_dumpreg(out, 0, data, 3);
    EXPECT_EQ(out[0], '#');
}
