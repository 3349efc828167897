// Streams behind handles: independent state per stream, handle lifecycle.
#include <gtest/gtest.h>

#include "cstesthelp.h"

using namespace cstest;

namespace {

class CsHandleTest : public ::testing::Test {
protected:
    // Open handles outlive a test: FiftyHandlesThenNone leaves the table full, and it also expects
    // the first number to be CS_HANDLE_BASE, so each test must leave an empty table behind.
    void TearDown() override { CsRCloseAllHandles(); }
};

// Gives CsRCompress the signature CompressWith takes. The lambda holds its own copy of the handle
// number, so it stays bound to that handle when the caller's variable is reused.
ComprFn OnHandle(int h)
{
    return [h](int sumlen, const unsigned char *in, int inlen, unsigned char *out, int outlen,
               int option, int *rd, int *wr) {
        return CsRCompress(h, sumlen, in, inlen, out, outlen, option, rd, wr);
    };
}

DecomprFn OnHandleD(int h)
{
    return [h](const unsigned char *in, int inlen, unsigned char *out, int outlen, int option,
               int *rd, int *wr) { return CsRDecompress(h, in, inlen, out, outlen, option, rd, wr); };
}

TEST_F(CsHandleTest, FiftyHandlesThenNone)
{
    std::vector<int> hs;
    for (int i = 0; i < CS_MAX_HANDLES; i++) {
        int h = 0;
        ASSERT_EQ(0, CsRGetHandle(&h));
        EXPECT_EQ(CS_HANDLE_BASE + i, h);
        hs.push_back(h);
    }
    int h = 0;
    EXPECT_EQ(CS_E_NO_MORE_HANDLES, CsRGetHandle(&h));
    EXPECT_EQ(-1, h);
    // Closing a handle in the middle frees just that slot, and the next request must return its
    // number, CS_HANDLE_BASE + 7.
    CsRCloseHandle(hs[7]);
    EXPECT_EQ(0, CsRGetHandle(&h));
    EXPECT_EQ(hs[7], h);
}

TEST_F(CsHandleTest, HandleEndsWithItsStream)
{
    Bytes data = TextData(10000, 2);
    for (int option : {int(CS_LZC), int(CS_LZH)}) {
        int h, rc, rd, wr;
        ASSERT_EQ(0, CsRGetHandle(&h));
        Bytes s = CompressWith(OnHandle(h), data, option, {0, 0, "one"}, &rc);
        ASSERT_EQ(CS_END_OF_STREAM, rc);
        unsigned char out[64];
        // The arguments would do for a first call, so the refusal shows that reaching the end of
        // the stream closed the handle. Each further stream needs a new CsRGetHandle.
        EXPECT_EQ(CS_E_INVALID_HANDLE, CsRCompress(h, 10, data.data(), 10, out, 64, option | 1, &rd, &wr));

        ASSERT_EQ(0, CsRGetHandle(&h));
        EXPECT_EQ(data, DecompressWith(OnHandleD(h), s, {-1, -1, "random"}, &rc));
        EXPECT_EQ(CS_END_OF_STREAM, rc);
        EXPECT_EQ(CS_E_INVALID_HANDLE, CsRDecompress(h, s.data(), int(s.size()), out, 64, 1, &rd, &wr));
    }
    // errors release the handle too
    int h, rd, wr;
    unsigned char buf[64] = {};
    ASSERT_EQ(0, CsRGetHandle(&h));
    EXPECT_EQ(CS_E_IN_BUFFER_LEN, CsRDecompress(h, buf, 7, buf + 10, 20, 1, &rd, &wr));
    // The length is now enough, but the zeroed bytes still form no valid header: getting the
    // handle error shows that the handle is checked before the contents.
    EXPECT_EQ(CS_E_INVALID_HANDLE, CsRDecompress(h, buf, 8, buf + 10, 20, 1, &rd, &wr));
    ASSERT_EQ(0, CsRGetHandle(&h));
    EXPECT_EQ(CS_E_UNKNOWN_ALG, CsRCompress(h, 10, buf, 10, buf + 20, 20, 5, &rd, &wr));
    EXPECT_EQ(CS_E_INVALID_HANDLE, CsRCompress(h, 10, buf, 10, buf + 20, 20, 1, &rd, &wr));
    // None of these is an open handle; -1 matters because a failed CsRGetHandle leaves that value
    // behind.
    for (int bad : {0, 299, 350, -1})
        EXPECT_EQ(CS_E_INVALID_HANDLE, CsRCompress(bad, 10, buf, 10, buf + 20, 20, 1, &rd, &wr));
    // a negative input length is no input and keeps the handle
    ASSERT_EQ(0, CsRGetHandle(&h));
    EXPECT_EQ(CS_END_INBUFFER, CsRCompress(h, 10, buf, -3, buf + 20, 40, 1, &rd, &wr));
    EXPECT_EQ(0, rd);
    // The positive result above left the handle open, so the stream continues with bit 0 clear.
    // The output overwrites the earlier bytes, as only the results are checked here.
    EXPECT_EQ(CS_END_OF_STREAM, CsRCompress(h, 10, buf, 10, buf + 20, 40, 0, &rd, &wr));
}

// A stream that announces no bytes is started by its header alone and ends
// on the next call, on the same handle.
TEST_F(CsHandleTest, EmptyLzcStreamStartsFromItsHeader)
{
    // The header is put together by hand because the compressor refuses a total length of 0 for
    // LZC.
    Bytes head = Header(0, 0x11, 0x8D);
    int h, rd, wr;
    unsigned char out[16];
    ASSERT_EQ(0, CsRGetHandle(&h));
    EXPECT_EQ(0, CsRInitDecompress(h, head.data()));
    EXPECT_EQ(CS_END_OF_STREAM, CsRDecompress(h, head.data(), 0, out, 16, 0, &rd, &wr));
    EXPECT_EQ(0, wr);
    EXPECT_EQ(CS_E_INVALID_HANDLE, CsRDecompress(h, head.data(), 0, out, 16, 0, &rd, &wr));
    // the plain calls: no output room first, then no data, then the end
    EXPECT_EQ(CS_END_OUTBUFFER, CsDecompr(head.data(), 8, out, 0, 1, &rd, &wr));
    // Bit 0 starts the plain decoder afresh, so the same 8 bytes are given again in full; the last
    // call then clears the bit and passes no data.
    EXPECT_EQ(CS_END_INBUFFER, CsDecompr(head.data(), 8, out, 16, 1, &rd, &wr));
    EXPECT_EQ(CS_END_OF_STREAM, CsDecompr(head.data(), 0, out, 16, 0, &rd, &wr));
}

// Streams on two handles, fed alternately in small pieces, come out as if
// each had run alone; the plain calls running at the same time are not
// disturbed either.
TEST_F(CsHandleTest, InterleavedStreamsAreIndependent)
{
    for (int option : {int(CS_LZC), int(CS_LZH) | (7 << 4)}) {
        Bytes a = MixedData(70000, 1), b = MixedData(90000, 2);
        int rc;
        int h1, h2;
        ASSERT_EQ(0, CsRGetHandle(&h1));
        // The same seeds are set again right before the first calls of the interleaved run, so
        // that rand() repeats there and the streams can be compared byte for byte. The plain
        // stream has to start after both of those calls, or it could disturb the sequence.
        srand(11);
        Bytes sa = CompressWith(OnHandle(h1), a, option, {0, 0, "one"}, &rc);
        ASSERT_EQ(0, CsRGetHandle(&h1));
        srand(12);
        Bytes sb = CompressWith(OnHandle(h1), b, option, {0, 0, "one"}, &rc);

        ASSERT_EQ(0, CsRGetHandle(&h1));
        ASSERT_EQ(0, CsRGetHandle(&h2));
        Bytes ia, ib;
        size_t pa = 0, pb = 0;
        int ra = 0, rb = 0, rd, wr;
        unsigned char out[500];
        srand(11);
        ra = CsRCompress(h1, int(a.size()), a.data(), 100, out, sizeof out, option | 1, &rd, &wr);
        pa += size_t(rd);
        ia.insert(ia.end(), out, out + wr);
        srand(12);
        rb = CsRCompress(h2, int(b.size()), b.data(), 100, out, sizeof out, option | 1, &rd, &wr);
        pb += size_t(rd);
        ib.insert(ib.end(), out, out + wr);
        // a plain stream in the middle of it all
        Bytes c = TextData(30000, 3);
        Bytes sc = Compress(c, CS_LZH, {0, 0, "one"}, &rc);
        for (int guard = 0; guard < 100000 && (ra != 1 || rb != 1); guard++) {
            if (ra != 1) {
                // The total length stays the same on every call while pointer and piece length
                // move on. Once a is used up the piece is 0 bytes and the calls only drain output.
                ra = CsRCompress(h1, int(a.size()), a.data() + pa, std::min<int>(311, int(a.size() - pa)),
                                 out, 300, option, &rd, &wr);
                ASSERT_GT(ra, 0);
                pa += size_t(rd);
                ia.insert(ia.end(), out, out + wr);
            }
            if (rb != 1) {
                rb = CsRCompress(h2, int(b.size()), b.data() + pb, std::min<int>(97, int(b.size() - pb)),
                                 out, 450, option, &rd, &wr);
                ASSERT_GT(rb, 0);
                pb += size_t(rd);
                ib.insert(ib.end(), out, out + wr);
            }
        }
        EXPECT_EQ(sa, ia);
        EXPECT_EQ(sb, ib);
        EXPECT_EQ(c, Decompress(sc, {0, 0, "one"}, &rc));
    }
}

}  // namespace
