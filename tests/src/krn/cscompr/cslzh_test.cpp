// LZH streams against zlib: our streams inflate with zlib's raw inflate
// (16 KB window), and zlib's raw deflate streams, wrapped in our header and
// bit preamble, decode with ours.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "cstesthelp.h"

using namespace cstest;

namespace {

const Chunking kChunkings[] = {{0, 0, "one call"}, {1, 1, "1-byte"}, {-1, -1, "random"}};

// Bit writer, least significant bit first as in Deflate.
struct BitWriter {
    Bytes out;
    uint32_t buf = 0;
    int n = 0;
    void put(uint32_t v, int bits)
    {
        for (int i = 0; i < bits; i++) {
            buf |= ((v >> i) & 1u) << n;
            if (++n == 8) {
                out.push_back((unsigned char)buf);
                buf = 0;
                n = 0;
            }
        }
    }
    // Huffman codes go most significant bit first.
    void putCode(uint32_t code, int bits)
    {
        for (int i = bits - 1; i >= 0; i--) put((code >> i) & 1u, 1);
    }
    Bytes finish()
    {
        if (n > 0)
            out.push_back((unsigned char)buf);
        n = 0;
        buf = 0;
        return out;
    }
};

// Wraps a raw Deflate stream: header, preamble of n filler bits, the
// stream's bits, padding and the trailing zero byte.
Bytes Wrap(const Bytes &deflate, int len, int n, uint32_t filler, int level = 2)
{
    Bytes s = Header(len, 0x12, (unsigned char)level);
    BitWriter w;
    w.put(uint32_t(n), 2);
    w.put(filler, n);
    for (unsigned char b : deflate) w.put(b, 8);
    Bytes bits = w.finish();
    s.insert(s.end(), bits.begin(), bits.end());
    s.push_back(0);
    return s;
}

Bytes ZlibDeflate(const Bytes &data, int level, int strategy)
{
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, level, Z_DEFLATED, -14, 8, strategy));
    Bytes out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<Bytef *>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Inflated {
    int rc;
    Bytes data;
    Bytes rest;            // input left after the final block
    std::vector<int> block_types;
};

// Reads one of our streams with zlib: the preamble bits of the first byte
// are skipped by priming zlib with the rest of that byte. Block types are
// read at each block boundary zlib reports.
Inflated ZlibInflate(const Bytes &stream)
{
    Inflated r{};
    const unsigned char *p = stream.data() + 8;
    size_t left = stream.size() - 8;
    if (left == 0) {
        r.rc = -1;
        return r;
    }
    int skip = 2 + (p[0] & 3);
    z_stream z{};
    inflateInit2(&z, -14);
    Bytes out(size_t(CsGetLen(stream.data())) + 1024);
    size_t bitpos = size_t(skip);   // bit position in the payload
    auto bitAt = [&](size_t pos) { return (p[pos / 8] >> (pos % 8)) & 1; };
    auto typeAt = [&](size_t pos) {
        if ((pos + 3) / 8 >= left + 1)
            return -1;
        return bitAt(pos + 1) | bitAt(pos + 2) << 1;
    };
    if (skip < 8) {
        inflatePrime(&z, 8 - skip, p[0] >> skip);
    } else {
        inflatePrime(&z, 0, 0);
    }
    z.next_in = const_cast<Bytef *>(p + 1);
    z.avail_in = uInt(left - 1);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    r.block_types.push_back(typeAt(bitpos));
    int rc;
    for (;;) {
        rc = inflate(&z, Z_BLOCK);
        if (rc != Z_OK)
            break;
        if ((z.data_type & 128) && !(z.data_type & 64)) {
            // just after a block: the next block header starts here
            size_t consumed = size_t(z.next_in - p);
            size_t pos = consumed * 8 - size_t(z.data_type & 7);
            r.block_types.push_back(typeAt(pos));
        }
        if (z.avail_in == 0 && z.avail_out != 0 && rc == Z_OK && z.data_type == 0)
            break;
    }
    r.rc = rc;
    out.resize(z.total_out);
    r.data = out;
    r.rest.assign(z.next_in, z.next_in + z.avail_in);
    inflateEnd(&z);
    return r;
}

void ExpectZlibReads(const Bytes &stream, const Bytes &data, const std::string &what)
{
    Inflated r = ZlibInflate(stream);
    EXPECT_EQ(Z_STREAM_END, r.rc) << what;
    EXPECT_EQ(data, r.data) << what;
    EXPECT_EQ(Bytes(1, 0), r.rest) << what << ": exactly one trailing zero byte";
    for (int t : r.block_types) EXPECT_TRUE(t == 1 || t == 2) << what << ": block type " << t;
}

// Our streams, every level: zlib reads them, one zero byte follows, no
// stored block occurs, and the bytes do not depend on the chunking.
TEST(CsLzhTest, StreamsInflateWithZlib)
{
    const std::pair<const char *, Bytes> samples[] = {
        {"empty", Bytes()},
        {"text", TextData(100000, 1)},
        {"random", RandomData(70000, 2)},
        {"mixed", MixedData(200000, 3)},
        {"zeros", Bytes(300000, 0)},
        {"blank records", [] {
             Bytes b;
             for (int i = 0; i < 4000; i++) {
                 std::string rec = "RECEIVER" + std::to_string(i * 7919 % 100000);
                 rec.resize(72, ' ');
                 b.insert(b.end(), rec.begin(), rec.end());
             }
             return b;
         }()},
    };
    for (const auto &[name, data] : samples) {
        for (int level = 1; level <= 9; level++) {
            int rc;
            srand(unsigned(level));
            Bytes s = Compress(data, CS_LZH | (level << 4), {0, 0, "one"}, &rc);
            ASSERT_EQ(CS_END_OF_STREAM, rc);
            EXPECT_EQ(level, s[7]);
            ExpectZlibReads(s, data, std::string(name) + " level " + std::to_string(level));
            if (std::string(name) == "mixed") {  // 16383 symbols at most per block
                EXPECT_GT(ZlibInflate(s).block_types.size(), 2u) << name;
            }
        }
    }
}

TEST(CsLzhTest, EmptyStreamIsOneFixedFinalBlock)
{
    unsigned char out[64];
    int rd, wr;
    srand(3);
    ASSERT_EQ(CS_END_OF_STREAM, CsCompr(0, out, 0, out + 32, 32, CS_LZH | 1, &rd, &wr));
    Bytes s(out + 32, out + 32 + wr);
    Inflated r = ZlibInflate(s);
    EXPECT_EQ(Z_STREAM_END, r.rc);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(std::vector<int>{1}, r.block_types);
    EXPECT_EQ(Bytes(1, 0), r.rest);

    // the same through CsInitCompr and a later call
    unsigned char head[8];
    ASSERT_EQ(0, CsInitCompr(head, 0, CS_LZH));
    Bytes s2(head, head + 8);
    ASSERT_EQ(CS_END_OF_STREAM, CsCompr(0, out, 0, out + 32, 32, CS_LZH, &rd, &wr));
    s2.insert(s2.end(), out + 32, out + 32 + wr);
    int rc;
    EXPECT_TRUE(Decompress(s2, {0, 0, "one"}, &rc).empty());
    EXPECT_EQ(CS_END_OF_STREAM, rc);
    EXPECT_EQ(Z_STREAM_END, ZlibInflate(s2).rc);
}

// Every chunking, every level, the lengths around the window slide and the
// block limit: the stream is the same as with one call and decodes.
TEST(CsLzhTest, BoundaryLengthsAllLevelsAllChunkings)
{
    const int lengths[] = {0, 1, 2, 3, 16383, 16384, 16385, 32766, 32767, 32768, 32769, 32770,
                           49150, 49151, 49152, 49153, 49154};
    for (size_t li = 0; li < sizeof lengths / sizeof *lengths; li++) {
        int len = lengths[li];
        Bytes data = MixedData(size_t(len), uint32_t(len) + 5);
        for (int level = 1; level <= 9; level++) {
            int option = CS_LZH | (level << 4);
            int rc;
            srand(unsigned(len + level));
            Bytes ref = Compress(data, option, {0, 0, "one"}, &rc);
            ASSERT_EQ(CS_END_OF_STREAM, rc);
            if (level == 1 || level == 6 || level == 9)
                ExpectZlibReads(ref, data, "length " + std::to_string(len));
            for (const Chunking &ch : kChunkings) {
                if (ch.in == 1 && (li + size_t(level)) % 3 != 0)
                    continue;   // byte-wise: every level, every length, a third of the pairs
                srand(unsigned(len + level));
                Bytes s = Compress(data, option, ch, &rc, uint32_t(len * 10 + level));
                EXPECT_EQ(CS_END_OF_STREAM, rc);
                EXPECT_EQ(ref, s) << len << " level " << level << " " << ch.name;
                Bytes back = Decompress(ref, ch, &rc, uint32_t(len + level));
                EXPECT_EQ(CS_END_OF_STREAM, rc) << len << " " << ch.name;
                EXPECT_EQ(data, back) << len << " level " << level << " " << ch.name;
            }
        }
    }
}

// zlib's raw deflate with a 16 KB window, every level and strategy, behind
// our header and every preamble, decodes with our decompressor.
TEST(CsLzhTest, DecodesZlibStreams)
{
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    Bytes data = MixedData(120000, 44);
    int k = 0;
    for (int strategy : strategies) {
        for (int level = 1; level <= 9; level++, k++) {
            Bytes z = ZlibDeflate(data, level, strategy);
            int n = k % 4;
            Bytes s = Wrap(z, int(data.size()), n, uint32_t(k * 5), level);
            const Chunking &ch = kChunkings[k % 3];
            int rc;
            Bytes back = Decompress(s, ch, &rc, uint32_t(k));
            EXPECT_EQ(CS_END_OF_STREAM, rc) << "strategy " << strategy << " level " << level;
            EXPECT_EQ(data, back) << "strategy " << strategy << " level " << level << " " << ch.name;
        }
    }
}

TEST(CsLzhTest, PreambleOfThreeFillerBitsIsSkipped)
{
    Bytes data = TextData(5000, 6);
    Bytes z = ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY);
    int rc;
    for (uint32_t filler : {0u, 5u, 7u}) {
        EXPECT_EQ(data, Decompress(Wrap(z, int(data.size()), 3, filler), {0, 0, "one"}, &rc));
        EXPECT_EQ(CS_END_OF_STREAM, rc);
    }
    EXPECT_EQ(data, Decompress(Wrap(z, int(data.size()), 0, 0), {1, 1, "1"}, &rc));
}

// Fixed-code writer for hand-made blocks (RFC 1951 3.2.6).
void PutFixedLit(BitWriter &w, int sym)
{
    if (sym <= 143) w.putCode(uint32_t(0x30 + sym), 8);
    else if (sym <= 255) w.putCode(uint32_t(0x190 + sym - 144), 9);
    else if (sym <= 279) w.putCode(uint32_t(sym - 256), 7);
    else w.putCode(uint32_t(0xC0 + sym - 280), 8);
}

// A fixed block: literals, then one copy of length 'len' at distance 'dist'.
Bytes FixedBlockStream(const Bytes &lits, int len, int dist, int total, int n = 0)
{
    static const int lbase[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27,
                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int lext[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const int dbase[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145,
                                8193, 12289, 16385, 24577};
    static const int dext[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    Bytes s = Header(total, 0x12, 2);
    BitWriter w;
    w.put(uint32_t(n), 2);
    w.put(0, n);
    w.put(1, 1);
    w.put(1, 2);
    for (unsigned char c : lits) PutFixedLit(w, c);
    if (len > 0) {
        int lc = 28;
        while (lbase[lc] > len) lc--;
        PutFixedLit(w, 257 + lc);
        w.put(uint32_t(len - lbase[lc]), lext[lc]);
        int dc = 29;
        while (dbase[dc] > dist) dc--;
        w.putCode(uint32_t(dc), 5);
        w.put(uint32_t(dist - dbase[dc]), dext[dc]);
    }
    PutFixedLit(w, 256);
    Bytes bits = w.finish();
    s.insert(s.end(), bits.begin(), bits.end());
    s.push_back(0);
    return s;
}

TEST(CsLzhTest, CopyFromFullWindowBack)
{
    Bytes lits = RandomData(16384, 12);
    Bytes s = FixedBlockStream(lits, 100, 16384, 16484);
    int rc;
    Bytes want = lits;
    want.insert(want.end(), lits.begin(), lits.begin() + 100);
    for (const Chunking &ch : kChunkings) {
        EXPECT_EQ(want, Decompress(s, ch, &rc)) << ch.name;
        EXPECT_EQ(CS_END_OF_STREAM, rc);
    }
}

// A final dynamic block with the given code lengths, then the given
// Huffman codes (value, bit count).
Bytes DynamicHeaderStream(int hlit, int hdist, const std::vector<int> &lens, int total,
                          const std::vector<std::pair<uint32_t, int>> &codes = {})
{
    // code-length code: symbols 0..15 get 4 bits (16 codes, complete);
    // 16, 17, 18 get none.
    Bytes s = Header(total, 0x12, 2);
    BitWriter w;
    w.put(0, 2);
    w.put(1, 1);
    w.put(2, 2);
    w.put(uint32_t(hlit - 257), 5);
    w.put(uint32_t(hdist - 1), 5);
    w.put(19 - 4, 4);
    static const int order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int sym : order) w.put(sym < 16 ? 4 : 0, 3);
    for (int l : lens) w.putCode(uint32_t(l), 4);
    for (auto [code, bits] : codes) w.putCode(code, bits);
    Bytes bits = w.finish();
    s.insert(s.end(), bits.begin(), bits.end());
    for (int i = 0; i < 64; i++) s.push_back(0);
    return s;
}

TEST(CsLzhTest, RefusedStreams)
{
    int rc;
    // stored block (from zlib level 0)
    Bytes data = TextData(1000, 3);
    Decompress(Wrap(ZlibDeflate(data, 0, Z_DEFAULT_STRATEGY), 1000, 1, 1), {0, 0, "one"}, &rc);
    EXPECT_EQ(CS_E_UNKNOWN_TYPE, rc);
    // block type 3
    {
        Bytes s = Header(10, 0x12, 2);
        s.push_back(0x1C);  // n=0, BFINAL 1, BTYPE 3
        s.push_back(0);
        Decompress(s, {0, 0, "one"}, &rc);
        EXPECT_EQ(CS_E_UNKNOWN_TYPE, rc);
    }
    // 287 literal/length codes, 31 distance codes
    Decompress(DynamicHeaderStream(287, 1, {}, 10), {0, 0, "one"}, &rc);
    EXPECT_EQ(CS_E_TOO_MANY_CODES, rc);
    Decompress(DynamicHeaderStream(257, 31, {}, 10), {0, 0, "one"}, &rc);
    EXPECT_EQ(CS_E_TOO_MANY_CODES, rc);
    // incomplete literal/length code: two codes of length 2 and nothing else
    {
        std::vector<int> lens(258, 0);
        lens[65] = 2;
        lens[256] = 2;
        lens[257] = 1;  // one distance code of length 1: allowed
        Decompress(DynamicHeaderStream(257, 1, lens, 10), {0, 0, "one"}, &rc);
        EXPECT_EQ(CS_E_BAD_HUF_TREE, rc);
    }
    // over-subscribed
    {
        std::vector<int> lens(258, 0);
        lens[0] = lens[1] = lens[2] = 1;
        lens[257] = 1;
        Decompress(DynamicHeaderStream(257, 1, lens, 10), {0, 0, "one"}, &rc);
        EXPECT_EQ(CS_E_BAD_HUF_TREE, rc);
    }
    // complete literal code and a single distance code of length 1: decodes
    {
        std::vector<int> lens(258, 0);
        lens[65] = 1;     // 'A' = 0
        lens[256] = 1;    // end = 1
        lens[257] = 1;
        Bytes s = DynamicHeaderStream(257, 1, lens, 3, {{0, 1}, {0, 1}, {0, 1}, {1, 1}});
        Bytes back = Decompress(s, {0, 0, "one"}, &rc);
        EXPECT_EQ(CS_END_OF_STREAM, rc);
        EXPECT_EQ(Bytes(3, 'A'), back);
    }
    // truncated at every place, in every chunking: an error, never an
    // endless "input exhausted"
    {
        Bytes data2 = MixedData(40000, 8);
        srand(1);
        Bytes good = Compress(data2, CS_LZH, {0, 0, "one"}, &rc);
        for (size_t cut : {size_t(8), size_t(9), size_t(12), good.size() / 3, good.size() - 2}) {
            for (const Chunking &ch : kChunkings) {
                Bytes s(good.begin(), good.begin() + long(cut));
                Decompress(s, ch, &rc);
                EXPECT_EQ(CS_E_TRUNCATED, rc) << cut << " " << ch.name;
            }
        }
    }
}

// The mended faults: a copy reaching before the stream's first byte, data
// longer than the header says, and data shorter than it.
TEST(CsLzhTest, LengthsAndDistancesAreChecked)
{
    int rc;
    Bytes ab = {'a', 'b'};
    Decompress(FixedBlockStream(ab, 5, 3, 7), {0, 0, "one"}, &rc);
    EXPECT_EQ(CS_E_BAD_DISTANCE, rc);
    Bytes back = Decompress(FixedBlockStream(ab, 5, 2, 7), {0, 0, "one"}, &rc);
    EXPECT_EQ(CS_END_OF_STREAM, rc);
    EXPECT_EQ((Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a'}), back);

    // a window full of an earlier stream's bytes is not reachable
    Bytes secret = RandomData(16000, 5);
    Decompress(FixedBlockStream(secret, 0, 0, 16000), {0, 0, "one"}, &rc);
    ASSERT_EQ(CS_END_OF_STREAM, rc);
    back = Decompress(FixedBlockStream(Bytes{'x'}, 200, 5000, 201), {0, 0, "one"}, &rc);
    EXPECT_EQ(CS_E_BAD_DISTANCE, rc);
    EXPECT_TRUE(back.empty());

    // The same faults with input to spare and a header length far ahead, as
    // inside a long stream, and symbols no encoder writes: length code 286
    // and distance code 30 (all refused as in a short stream)
    auto padded = [](Bytes s) {
        s.insert(s.end(), 32, 0);
        return s;
    };
    auto bad_symbol = [&padded](int lsym, int dcode) {
        Bytes s = Header(1000, 0x12, 2);
        BitWriter w;
        w.put(0, 2);
        w.put(1, 1);
        w.put(1, 2);
        PutFixedLit(w, 'a');
        PutFixedLit(w, 'b');
        PutFixedLit(w, lsym);
        w.putCode(uint32_t(dcode), 5);
        PutFixedLit(w, 256);
        Bytes bits = w.finish();
        s.insert(s.end(), bits.begin(), bits.end());
        return padded(s);
    };
    const struct {
        const char *what;
        Bytes stream;
        int rc;
    } far[] = {
        {"copy before the first byte", padded(FixedBlockStream(ab, 5, 3, 1000)), CS_E_BAD_DISTANCE},
        {"copy past the header length", padded(FixedBlockStream(ab, 258, 1, 259)), CS_E_TOO_LONG},
        {"length code 286", bad_symbol(286, 0), CS_E_BAD_CODE},
        {"distance code 30", bad_symbol(257, 30), CS_E_BAD_CODE},
    };
    for (const auto &f : far) {
        for (const Chunking &ch : kChunkings) {
            Decompress(f.stream, ch, &rc);
            EXPECT_EQ(f.rc, rc) << f.what << " " << ch.name;
        }
    }

    // header length smaller than the data: stops with an error, the output
    // never exceeds the header's length
    Bytes data = Bytes(1 << 20, 'z');
    Bytes z = ZlibDeflate(data, 9, Z_DEFAULT_STRATEGY);
    ASSERT_LT(z.size(), 5000u);
    for (const Chunking &ch : kChunkings) {
        back = Decompress(Wrap(z, 1000, 2, 1), ch, &rc);
        EXPECT_EQ(CS_E_TOO_LONG, rc) << ch.name;
        EXPECT_LE(back.size(), 1000u);
    }
    // header length larger than the data
    for (const Chunking &ch : kChunkings) {
        Decompress(Wrap(z, (1 << 20) + 1, 2, 1), ch, &rc);
        EXPECT_EQ(CS_E_TRUNCATED, rc) << ch.name;
    }
}

TEST(CsLzhTest, DecompressCallChecks)
{
    Bytes data = TextData(1000, 1);
    int rc, rd, wr;
    Bytes s = Compress(data, CS_LZH, {0, 0, "one"}, &rc);
    unsigned char out[2048];
    EXPECT_EQ(CS_END_INBUFFER, CsDecompr(s.data(), 8, out, sizeof out, 1, &rd, &wr));
    EXPECT_EQ(8, rd);
    EXPECT_EQ(CS_E_BOTH_ZERO, CsDecompr(s.data() + 8, 0, out, 0, 0, &rd, &wr));
}

}  // namespace

namespace {

// Incompressible data drained a byte per call: whole blocks wait in the
// pending area and come out unchanged.
TEST(CsLzhTest, WholeBlocksWaitForSmallOutputAreas)
{
    Bytes data = RandomData(70000, 31);
    for (int level : {1, 9}) {
        int rc;
        srand(5);
        Bytes ref = Compress(data, CS_LZH | (level << 4), {0, 0, "one"}, &rc);
        ASSERT_EQ(CS_END_OF_STREAM, rc);
        srand(5);
        Bytes small = Compress(data, CS_LZH | (level << 4), {0, 1, "out 1"}, &rc);
        EXPECT_EQ(CS_END_OF_STREAM, rc);
        EXPECT_EQ(ref, small);
        ExpectZlibReads(small, data, "random, 1-byte output");
    }
}

}  // namespace
