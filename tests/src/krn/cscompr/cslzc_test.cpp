// LZC streams against the Unix compress program and gzip.
#include <gtest/gtest.h>

#include "cstesthelp.h"

using namespace cstest;

namespace {

const Chunking kChunkings[] = {{0, 0, "one call"}, {1, 1, "1-byte"}, {-1, -1, "random"}};

struct Sample {
    const char *name;
    Bytes data;
    bool fits_table;   // never fills the 13-bit code table
};

Bytes ZeroKeyOnProbeChain()
{
    static const char text[] = " \x01X\0\0Y4\x8dZ\x14\x8cW\0\0\0V\0\0\0\0U\0\0";
    return Bytes(text, text + sizeof text - 1);
}

std::vector<Sample> Samples()
{
    return {
        {"a x 100", Bytes(100, 'a'), true},
        {"one byte", Bytes(1, 'q'), true},
        {"text 9k", TextData(9000, 1), true},
        {"random 4k", RandomData(4000, 2), true},
        {"mixed 300k", MixedData(300000, 3), false},
        {"random 200k", RandomData(200000, 4), false},   // ratio checks clear the table
        {"zeros 1M", Bytes(1 << 20, 0), false},
        // The string of two zero bytes has the hash key 0 and lands away from
        // its home slot; a later probe must pass it, not stop on it and
        // overwrite it, or the codes leave those of compress.
        {"zero key on a probe chain", ZeroKeyOnProbeChain(), true},
    };
}

// From byte 5 our stream is a .Z file: gzip and compress read it, and while
// the code table never fills it equals compress -b13 byte for byte.
TEST(CsLzcTest, PayloadIsCompressFile)
{
    for (const Sample &s : Samples()) {
        int rc, st;
        Bytes stream = Compress(s.data, CS_LZC, {0, 0, "one"}, &rc);
        ASSERT_EQ(CS_END_OF_STREAM, rc) << s.name;
        Bytes z = Payload(stream, 5);
        EXPECT_EQ(s.data, RunFilter("gzip -dc", z, &st)) << s.name;
        EXPECT_EQ(0, st);
        EXPECT_EQ(s.data, RunFilter("compress -dc", z, &st)) << s.name;
        EXPECT_EQ(0, st);
        if (s.fits_table) {
            EXPECT_EQ(RunFilter("compress -c -b13", s.data, &st), z) << s.name;
        }
    }
}

// The stream does not depend on how input and output were cut, and every
// cutting decodes it.
TEST(CsLzcTest, ChunkingDoesNotMatter)
{
    for (const Sample &s : Samples()) {
        if (s.data.size() > 300000)
            continue;
        int rc;
        Bytes ref = Compress(s.data, CS_LZC, {0, 0, "one"}, &rc);
        for (const Chunking &ch : kChunkings) {
            Bytes stream = Compress(s.data, CS_LZC, ch, &rc, 17);
            ASSERT_EQ(CS_END_OF_STREAM, rc) << s.name << ch.name;
            EXPECT_EQ(ref, stream) << s.name << " " << ch.name;
            Bytes back = Decompress(ref, ch, &rc, 29);
            EXPECT_EQ(CS_END_OF_STREAM, rc) << s.name << ch.name;
            EXPECT_EQ(s.data, back) << s.name << " " << ch.name;
        }
    }
}

// Files of compress behind an 8-byte header: widths 10 to 14 decode, 15
// and 16 are refused.
TEST(CsLzcTest, ReadsCompressFiles)
{
    Bytes data = MixedData(400000, 77);
    for (int bits = 10; bits <= 16; bits++) {
        int st;
        Bytes z = RunFilter("compress -c -b" + std::to_string(bits), data, &st);
        ASSERT_EQ(0, st);
        ASSERT_EQ(0x80 | bits, z[2]);
        Bytes stream = Header(int(data.size()), 0x11, 0);
        stream.insert(stream.end(), z.begin() + 3, z.end());
        stream[7] = z[2];
        for (const Chunking &ch : kChunkings) {
            if (ch.in == 1 && bits != 14 && bits != 12)
                continue;  // byte-wise feeding once per width family is enough
            int rc;
            Bytes back = Decompress(stream, ch, &rc, uint32_t(bits));
            if (bits <= 14) {
                EXPECT_EQ(CS_END_OF_STREAM, rc) << bits << ch.name;
                EXPECT_EQ(data, back) << bits << " " << ch.name;
            } else {
                EXPECT_EQ(CS_E_MAXBITS_TOO_BIG_HDR, rc) << bits;
                EXPECT_TRUE(back.empty());
            }
        }
    }
}

TEST(CsLzcTest, BoundaryLengths)
{
    const int lengths[] = {1, 2, 3, 16383, 16384, 16385, 32766, 32767, 32768, 32769, 32770,
                           49150, 49151, 49152, 49153, 49154};
    for (int len : lengths) {
        Bytes data = MixedData(size_t(len), uint32_t(len));
        int rc, st;
        Bytes ref = Compress(data, CS_LZC, {0, 0, "one"}, &rc);
        ASSERT_EQ(CS_END_OF_STREAM, rc);
        EXPECT_EQ(data, RunFilter("gzip -dc", Payload(ref, 5), &st)) << len;
        for (const Chunking &ch : kChunkings) {
            EXPECT_EQ(ref, Compress(data, CS_LZC, ch, &rc, uint32_t(len))) << len << ch.name;
            EXPECT_EQ(data, Decompress(ref, ch, &rc, uint32_t(len))) << len << ch.name;
            EXPECT_EQ(CS_END_OF_STREAM, rc);
        }
    }
}

TEST(CsLzcTest, OutputAreaSmallerThanPendingGroup)
{
    // Whole code groups (up to 13 bytes) are pending at width changes; an
    // output area of one byte takes them a byte at a time.
    Bytes data = RandomData(20000, 8);
    int rc;
    Bytes ref = Compress(data, CS_LZC, {0, 0, "one"}, &rc);
    EXPECT_EQ(ref, Compress(data, CS_LZC, {0, 1, "out 1"}, &rc));
    EXPECT_EQ(CS_END_OF_STREAM, rc);
}

// Damaged or hostile streams end in an error, never in a loop of result 3.
TEST(CsLzcTest, BadStreams)
{
    Bytes data = TextData(5000, 4);
    int rc;
    Bytes good = Compress(data, CS_LZC, {0, 0, "one"}, &rc);

    // header widths that cannot be read
    for (unsigned char flag : {0x88, 0x80, 0x8F, 0x90, 0x9F}) {
        Bytes s = good;
        s[7] = flag;
        Decompress(s, {0, 0, "one"}, &rc);
        EXPECT_EQ(CS_E_MAXBITS_TOO_BIG_HDR, rc) << int(flag);
    }

    // cut short: the header promises more than the data hold
    for (size_t cut : {size_t(9), size_t(20), good.size() / 2, good.size() - 1}) {
        Bytes s(good.begin(), good.begin() + long(cut));
        for (const Chunking &ch : kChunkings) {
            Bytes back = Decompress(s, ch, &rc);
            EXPECT_EQ(CS_E_TRUNCATED, rc) << cut << ch.name;
            EXPECT_LT(back.size(), data.size());
        }
    }

    // a code beyond the next free code (the first code may only be a byte)
    Bytes s = Header(100, 0x11, 0x8D);
    unsigned char codes[] = {0x61, 0xFE, 0x07, 0, 0, 0, 0, 0, 0};  // 'a', then code 511
    s.insert(s.end(), codes, codes + sizeof codes);
    Decompress(s, {0, 0, "one"}, &rc);
    EXPECT_EQ(CS_E_LZC_BAD_CODE, rc);
    s = Header(100, 0x11, 0x8D);
    unsigned char first[] = {0x01, 0x03, 0, 0, 0, 0, 0, 0, 0};  // first code 257
    s.insert(s.end(), first, first + sizeof first);
    Decompress(s, {0, 0, "one"}, &rc);
    EXPECT_EQ(CS_E_LZC_BAD_CODE, rc);

    // a header that claims less than the data hold: decoding stops there,
    // also inside the string of a code
    for (int claim : {100, 101, 102, 103, 2500, 2501, 4999}) {
        s = good;
        s[0] = (unsigned char)(claim & 0xFF);
        s[1] = (unsigned char)(claim >> 8);
        s[2] = s[3] = 0;
        for (const Chunking &ch : kChunkings) {
            Bytes back = Decompress(s, ch, &rc);
            EXPECT_EQ(CS_END_OF_STREAM, rc) << claim << ch.name;
            EXPECT_EQ(Bytes(data.begin(), data.begin() + claim), back) << claim << ch.name;
        }
    }
}

// Once the code table is full, a ratio that stops improving clears it:
// counted by a separate reader of the .Z code stream, cross-checked on the
// output of compress itself.
TEST(CsLzcTest, FullTableIsClearedWhenTheRatioDrops)
{
    std::string reader = std::string(access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3 " : "python3 ") +
                         TARVEX_SOURCE_DIR + "/tests/src/krn/cscompr/lzccodes.py";
    int rc, st;
    Bytes random = RandomData(200000, 4);
    Bytes ours = Compress(random, CS_LZC, {0, 0, "one"}, &rc);
    Bytes counts = RunFilter(reader, Payload(ours, 5), &st);
    ASSERT_EQ(0, st);
    unsigned codes = 0, clears = 0;
    ASSERT_EQ(2, sscanf(std::string(counts.begin(), counts.end()).c_str(), "%u %u", &codes, &clears));
    EXPECT_GT(clears, 5u);
    EXPECT_GT(codes, 100000u);
    // the reader agrees with compress about its own stream
    counts = RunFilter(reader, RunFilter("compress -c -b13", random, &st), &st);
    ASSERT_EQ(0, st);
    ASSERT_EQ(2, sscanf(std::string(counts.begin(), counts.end()).c_str(), "%u %u", &codes, &clears));
    EXPECT_GT(clears, 0u);
}

TEST(CsLzcTest, LaterCallWithoutOutputRoom)
{
    Bytes data(5000, 'z');
    int rc, rd, wr;
    Bytes s = Compress(data, CS_LZC, {0, 0, "one"}, &rc);
    unsigned char out[16];
    EXPECT_EQ(CS_END_OUTBUFFER, CsDecompr(s.data(), int(s.size()), out, 0, 1, &rd, &wr));
    EXPECT_EQ(CS_E_OUT_BUFFER_LEN, CsDecompr(s.data() + rd, int(s.size()) - rd, out, 0, 0, &rd, &wr));
}

}  // namespace
