// Stream header, option word and the plain calls' contract.
#include <gtest/gtest.h>

#include "cstesthelp.h"

using namespace cstest;

namespace {

// The option word packs three things: bit 0 marks the first call of a stream, the rest of the low
// nibble selects the algorithm, and the high nibble carries the LZH level. For example 0x93 is 9
// << 4 | 2 | 1, which must give 0x12 in header byte 4 and 9 in byte 7.
TEST(CsHeaderTest, FirstCallWritesHeaderForOption)
{
    struct Case {
        int option;
        unsigned char b4, b7;
    } cases[] = {
        {3, 0x12, 0x02},     // LZH, no level: level 2
        {1, 0x11, 0x8D},     // LZC: block mode, 13 bits
        {0x93, 0x12, 0x09},  // LZH level 9
        {0xA3, 0x12, 0x02},  // level 10 is out of range: 2
        {0x13, 0x12, 0x01},
    };
    Bytes data(100, 'x');
    for (const Case &c : cases) {
        unsigned char out[64] = {};
        int rd, wr;
        int rc = CsCompr(100, data.data(), 0, out, sizeof out, c.option, &rd, &wr);
        EXPECT_GT(rc, 0) << c.option;
        // The total length is stored low byte first, so 100 becomes 0x64 0 0 0. The fixed pair
        // 0x1F 0x9D sits between the algorithm byte and the level or width byte.
        const unsigned char want[8] = {0x64, 0, 0, 0, c.b4, 0x1F, 0x9D, c.b7};
        EXPECT_EQ(0, memcmp(out, want, 8)) << "option " << c.option;
        EXPECT_EQ(CS_ALGORITHM_LZH - (c.b4 == 0x11), CsGetAlgorithm(out));
        EXPECT_EQ(1, CsGetVersion(out));
        EXPECT_EQ(100, CsGetLen(out));
    }
}

TEST(CsHeaderTest, SmallHelpers)
{
    unsigned char h[8];
    EXPECT_EQ(CS_E_INVALID_SUMLEN, CsSetHead(h, -1, 0x11, 0x8D));
    ASSERT_EQ(0, CsSetHead(h, 0x01020304, 0x12, 5));
    const unsigned char want[8] = {4, 3, 2, 1, 0x12, 0x1F, 0x9D, 5};
    EXPECT_EQ(0, memcmp(h, want, 8));
    EXPECT_EQ(0x01020304, CsGetLen(h));
    h[6] = 0x9E;
    EXPECT_EQ(CS_E_FILENOTCOMPRESSED, CsGetLen(h));
    // The good magic byte has to return first: the length check below expects the same error code
    // and would otherwise pass for the wrong reason.
    h[6] = 0x9D;
    h[3] = 0x80;  // 2^31 and more cannot be a length
    EXPECT_EQ(CS_E_FILENOTCOMPRESSED, CsGetLen(h));
    EXPECT_EQ(8, CsGetStorageSize());
    EXPECT_EQ(0, CsRGetStorageSize());
}

TEST(CsFrontTest, RefusedCalls)
{
    unsigned char in[64] = {}, out[64];
    int rd, wr;
    EXPECT_EQ(CS_E_UNKNOWN_ALG, CsCompr(10, in, 10, out, 64, 5, &rd, &wr));
    EXPECT_EQ(CS_E_UNKNOWN_ALG, CsCompr(10, in, 10, out, 64, 0x0F, &rd, &wr));
    EXPECT_EQ(CS_E_OUT_BUFFER_LEN, CsCompr(10, in, 10, out, 7, 3, &rd, &wr));
    EXPECT_EQ(CS_E_OUT_BUFFER_LEN, CsCompr(10, in, 10, out, 7, 1, &rd, &wr));
    EXPECT_EQ(CS_E_INVALID_SUMLEN, CsCompr(-1, in, 10, out, 64, 3, &rd, &wr));
    // A total of zero is refused for LZC but not for LZH, which can write an empty stream.
    // CsInitCompr keeps to the same split.
    EXPECT_EQ(CS_E_INVALID_SUMLEN, CsCompr(0, in, 10, out, 64, 1, &rd, &wr));
    EXPECT_EQ(CS_E_IN_EQU_OUT, CsCompr(10, in, 10, in, 64, 1, &rd, &wr));
    EXPECT_EQ(CS_E_INVALID_ADDR, CsCompr(10, nullptr, 10, out, 64, 1, &rd, &wr));

    Bytes h = Header(10, 0x12, 2);
    EXPECT_EQ(CS_E_IN_BUFFER_LEN, CsDecompr(h.data(), 7, out, 64, 1, &rd, &wr));
    h[4] = 0x13;
    EXPECT_EQ(CS_E_UNKNOWN_ALG, CsDecompr(h.data(), 8, out, 64, 1, &rd, &wr));
    for (unsigned char alg : {0x11, 0x12}) {
        // The header is rebuilt on each pass because its algorithm and magic bytes get
        // overwritten. Both algorithm values are valid here, so the refusal comes from the magic
        // byte alone.
        h = Header(10, alg, 0x8D);
        h[5] = 0x1E;
        EXPECT_EQ(CS_E_FILENOTCOMPRESSED, CsDecompr(h.data(), 8, out, 64, 1, &rd, &wr)) << int(alg);
    }
    EXPECT_EQ(CS_E_INVALID_SUMLEN, CsInitCompr(out, 0, CS_LZC));
    EXPECT_EQ(CS_E_INVALID_SUMLEN, CsInitCompr(out, -5, CS_LZH));
}

// A negative input length counts as no input; the stream goes on normally.
TEST(CsFrontTest, NegativeInputLengthIsEmpty)
{
    for (int option : {1, 3}) {
        Bytes data = TextData(3000, 5);
        unsigned char out[8192];
        int rd, wr;
        int rc = CsCompr(int(data.size()), data.data(), -7, out, sizeof out, option, &rd, &wr);
        EXPECT_EQ(0, rd);
        EXPECT_EQ(CS_END_INBUFFER, rc) << option;
        size_t n = size_t(wr);
        // Clearing bit 0 continues the stream instead of starting another one with a second
        // header. The output is appended behind whatever the empty call wrote, as counted by wr.
        rc = CsCompr(int(data.size()), data.data(), int(data.size()), out + n, int(sizeof out - n),
                     option & ~1, &rd, &wr);
        ASSERT_EQ(CS_END_OF_STREAM, rc);
        n += size_t(wr);
        Bytes stream(out, out + n);
        Bytes back = Decompress(stream, {0, 0, "one"}, &rc);
        EXPECT_EQ(CS_END_OF_STREAM, rc);
        EXPECT_EQ(data, back);
    }
}

// CsInitCompr writes exactly the header; CsInitDecompr takes it alone and
// the rest of the stream follows without the first-call bit.
TEST(CsFrontTest, InitCallsThenContinue)
{
    Bytes data = MixedData(20000, 9);
    for (int option : {int(CS_LZC), int(CS_LZH), CS_LZH | (9 << 4)}) {
        unsigned char head[8];
        ASSERT_EQ(0, CsInitCompr(head, int(data.size()), option));
        Bytes stream(head, head + 8);
        Bytes buf(70000);
        int rd, wr;
        // The option lacks the first-call bit, so this picks up the state left by CsInitCompr and
        // the output has no header of its own; head followed by buf is the whole stream. With
        // 70000 bytes of room the 20000 bytes of input must finish in one call.
        int rc = CsCompr(int(data.size()), data.data(), int(data.size()), buf.data(),
                         int(buf.size()), option, &rd, &wr);
        ASSERT_EQ(CS_END_OF_STREAM, rc) << option;
        EXPECT_EQ(int(data.size()), rd);
        stream.insert(stream.end(), buf.begin(), buf.begin() + wr);

        ASSERT_EQ(0, CsInitDecompr(stream.data()));
        // Ten spare bytes keep some output room open up to the end, and surplus bytes would show
        // as a size difference.
        Bytes back(data.size() + 10);
        size_t pos = 8, got = 0;
        rc = 0;
        for (int i = 0; i < 100 && rc != CS_END_OF_STREAM; i++) {
            rc = CsDecompr(stream.data() + pos, int(stream.size() - pos), back.data() + got,
                           int(back.size() - got), 0, &rd, &wr);
            ASSERT_GT(rc, 0);
            pos += size_t(rd);
            got += size_t(wr);
        }
        EXPECT_EQ(CS_END_OF_STREAM, rc);
        back.resize(got);
        EXPECT_EQ(data, back) << option;
    }
}

// The two directions keep separate state: a compression and a
// decompression can alternate call by call.
TEST(CsFrontTest, CompressionAndDecompressionInterleave)
{
    for (int option : {int(CS_LZC), int(CS_LZH)}) {
        Bytes a = MixedData(60000, 21), b = MixedData(50000, 22);
        int rc;
        // This has to be finished before the loop, since the plain compressor holds a single
        // state, which stream a occupies from then on.
        Bytes sb = Compress(b, option, {0, 0, "one"}, &rc);
        ASSERT_EQ(CS_END_OF_STREAM, rc);
        Bytes sa, back;
        size_t ia = 0, ib = 0;
        int rca = 0, rcb = 0;
        bool firsta = true, firstb = true;
        unsigned char obuf[300];
        for (int guard = 0; guard < 100000 && (rca != 1 || rcb != 1); guard++) {
            int rd, wr;
            if (rca != 1) {
                int n = std::min<int>(333, int(a.size() - ia));
                rca = CsCompr(int(a.size()), a.data() + ia, n, obuf, sizeof obuf,
                              option | (firsta ? 1 : 0), &rd, &wr);
                ASSERT_GT(rca, 0);
                firsta = false;
                // A call may stop early on a full output area, so the position moves by what was
                // read, not by n.
                ia += size_t(rd);
                sa.insert(sa.end(), obuf, obuf + wr);
            }
            if (rcb != 1) {
                int n = std::min<int>(200, int(sb.size() - ib));
                rcb = CsDecompr(sb.data() + ib, firstb ? std::max(n, 8) : n, obuf, 250,
                                firstb ? 1 : 0, &rd, &wr);
                ASSERT_GT(rcb, 0);
                firstb = false;
                ib += size_t(rd);
                back.insert(back.end(), obuf, obuf + wr);
            }
        }
        EXPECT_EQ(b, back);
        // Stream a is decoded only now, because the plain decompressor was busy with sb during the
        // loop.
        EXPECT_EQ(a, Decompress(sa, {0, 0, "one"}, &rc));
    }
}

}  // namespace
