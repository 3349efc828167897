// ab_crc64, ab_sha and ab_scramble against bit-by-bit Python models.
#include "abcrc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "pymodel.h"

// The checksum is held in two 32-bit words that the caller sets to zero and the function updates
// in place. Empty input must leave both at zero.
TEST(AbCrc64, DesignVectors)
{
    struct {
        const char* text;
        uint32_t w1, w2;
    } cases[] = {
        {"123456789", 0xFC891918u, 0x57AD41C4u},
        {"abc", 0x648CBB73u, 0x1E288C99u},
        {"", 0, 0},
    };
    for (auto& c : cases) {
        uint32_t a = 0, b = 0;
        EXPECT_EQ(ab_crc64(c.text, int32_t(strlen(c.text)), &a, &b), 0);
        EXPECT_EQ(a, c.w1) << c.text;
        EXPECT_EQ(b, c.w2) << c.text;
    }
    // Feeding "123" and then "456789" with the same two words must give the result of the whole
    // text, so a and b carry the complete state between calls.
    uint32_t a = 0, b = 0;
    ab_crc64("123", 3, &a, &b);
    ab_crc64("456789", 6, &a, &b);
    EXPECT_EQ(a, 0xFC891918u);
    EXPECT_EQ(b, 0x57AD41C4u);
    // Negative lengths change nothing.
    ab_crc64("x", -5, &a, &b);
    EXPECT_EQ(a, 0xFC891918u);
}

TEST(AbCrc64, RandomPiecesAgainstBitModel)
{
    auto out = pymodel::run("crc_model.py", "crc 6");
    auto rows = pymodel::lines(out);
    // Guards against a model that printed little or nothing, in which case the loop would prove
    // nothing.
    ASSERT_GE(rows.size(), 60u);
    std::mt19937 rng(6);
    for (auto& row : rows) {
        auto w = pymodel::words(row);
        ASSERT_EQ(w.size(), 3u);
        auto data = pymodel::unhex(w[0]);
        uint32_t e1 = uint32_t(std::stoul(w[1], nullptr, 16)), e2 = uint32_t(std::stoul(w[2], nullptr, 16));
        uint32_t a = 0, b = 0;
        size_t pos = 0;
        while (pos < data.size()) {
            // Both ends of the range are included: with five bytes left, the piece is 0 to 5 long.
            // Empty pieces are therefore tested too, and they leave pos and the checksum where
            // they were.
            size_t piece = std::uniform_int_distribution<size_t>(0, data.size() - pos)(rng);
            ab_crc64(data.data() + pos, int32_t(piece), &a, &b);
            pos += piece;
        }
        EXPECT_EQ(a, e1) << "length " << data.size();
        EXPECT_EQ(b, e2) << "length " << data.size();
    }
}

TEST(AbSha, AgainstModelAcrossBlockBoundaries)
{
    auto rows = pymodel::lines(pymodel::run("crc_model.py", "sha 7"));
    ASSERT_GE(rows.size(), 40u);
    for (auto& row : rows) {
        auto w = pymodel::words(row);
        // A row holds the data, the extra argument passed to ab_sha and the five expected hash
        // words, hence w[2 + i] below.
        ASSERT_EQ(w.size(), 7u);
        auto data = pymodel::unhex(w[0]);
        uint32_t h[5];
        ASSERT_EQ(ab_sha(data.data(), uint32_t(data.size()), h, std::stoi(w[1])), 0);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(h[i], uint32_t(std::stoul(w[2 + i], nullptr, 16)))
                << "length " << data.size() << " r " << w[1] << " word " << i;
    }
}

// Scrambling twice with the same seed must restore the input, since one function serves both
// directions.
TEST(AbScramble, SelfInverseAndKeyed)
{
    std::mt19937 rng(1);
    for (int round = 0; round < 200; round++) {
        // Lengths run from 0 to 299, so empty and very short buffers are covered as well.
        int len = int(rng() % 300);
        uint32_t seed = rng();
        std::vector<unsigned char> orig(len);
        for (auto& c : orig)
            c = static_cast<unsigned char>(rng());
        auto buf = orig;
        ab_scramble(buf.data(), len, seed);
        // Short buffers are left out of the inequality checks: an empty one cannot change, and a
        // single byte could come out equal by chance.
        if (len >= 8) {
            EXPECT_NE(buf, orig);
        }
        auto other = orig;
        // Flips one bit in the lowest and one in the highest byte of the seed.
        ab_scramble(other.data(), len, seed ^ 0x01000001u);
        if (len >= 8) {
            EXPECT_NE(buf, other) << "seed must change the key";
        }
        ab_scramble(buf.data(), len, seed);
        EXPECT_EQ(buf, orig);
    }
    // A repeated byte must not show through as a repeated byte.
    std::string pw(64, 'A');
    ab_scramble(pw.data(), int32_t(pw.size()), 0x12345678u);
    // Looks for a byte that differs from the first one; npos would mean that all 64 came out
    // equal.
    EXPECT_NE(pw.find_first_not_of(pw[0]), std::string::npos);
}
