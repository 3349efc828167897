// Table streams over internal tables and whole-table compression.
#include <gtest/gtest.h>

#include "cstesthelp.h"
#include "itstream.h"

using namespace cstest;

namespace {

// Joins the lines of a table from 1 to ItFill, each ItLeng bytes long. The result is therefore a
// whole number of lines and includes any zero fill after the last payload byte, which the tests
// check separately.
Bytes TableBytes(ItHandle h)
{
    Bytes b;
    for (uint32_t i = 1; i <= ItFill(h); i++) {
        auto *p = static_cast<const unsigned char *>(ItGetLine(h, i));
        b.insert(b.end(), p, p + ItLeng(h));
    }
    return b;
}

// Cuts b into lines of leng bytes, so 10 bytes at leng 8 make two lines and an empty b makes none.
// leng must not be 0, or pos would never advance. The caller deletes the handle.
ItHandle TableOf(const Bytes &b, uint16_t leng)
{
    ItHandle h = ItCreate("T", leng, 0);
    for (size_t pos = 0; pos < b.size(); pos += leng) {
        auto *p = static_cast<unsigned char *>(ItAppLine(h));
        size_t n = std::min<size_t>(leng, b.size() - pos);
        // The last piece may be shorter than the line, and zeroing first gives its tail a defined
        // value.
        memset(p, 0, leng);
        memcpy(p, b.data() + pos, n);
    }
    return h;
}

// The system's interpreter where there is one: version-manager shims cost
// a second per start.
std::string Model()
{
    std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3 " : "python3 ";
    // The trailing space lets callers append the subcommand directly.
    return py + TARVEX_SOURCE_DIR + "/tests/src/krn/cscompr/itsmodel.py ";
}

TEST(ItsStreamTest, TenBytesOverLinesOfEight)
{
    ItHandle h = ItCreate("T", 8, 0);
    ItsStream s;
    ASSERT_EQ(0, ItsOpen(h, ITS_WRITE | ITS_HEADER, &s, nullptr));
    ASSERT_EQ(0, ItsWrite(&s, "0123456789", 10));
    // The position counts payload only: 18 bytes are in the stream, 8 of them header.
    EXPECT_EQ(10u, ItsTell(&s));
    ASSERT_EQ(0, ItsClose(&s));
    EXPECT_EQ(0u, ItsTell(&s));
    ASSERT_EQ(3u, ItFill(h));
    const unsigned char want[24] = {0x7B, 0, 0, 0xEA, 0, 0, 0, 18, '0', '1', '2', '3',
                                    '4',  '5', '6', '7', '8', '9', 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(want, want + 24), TableBytes(h));

    unsigned char head[8], buf[100];
    uint32_t n = 0;
    ASSERT_EQ(0, ItsOpen(h, ITS_READ | ITS_HEADER, &s, head));
    // The end comes from the total in the header, not from the end of the table, which would give
    // 16 bytes. ITS_EOD arrives together with the last bytes, so n has to be looked at even then.
    EXPECT_EQ(ITS_EOD, ItsRead(&s, buf, 100, &n));
    EXPECT_EQ(10u, n);
    EXPECT_EQ(0, memcmp(buf, "0123456789", 10));
    EXPECT_EQ(10u, ItsTell(&s));
    EXPECT_EQ(ITS_EOD, ItsRead(&s, buf, 1, &n));
    EXPECT_EQ(0u, n);
    ItDelete(h);
}

TEST(ItsStreamTest, RefusedOpensAndModes)
{
    unsigned char head[8];
    ItsStream s;
    ItHandle h = TableOf(Bytes(16, 'x'), 8);
    EXPECT_EQ(ITS_ERROR, ItsOpen(h, ITS_READ | ITS_HEADER, &s, head));   // no '{'
    EXPECT_EQ(ITS_ERROR, ItsOpen(h, ITS_READ | ITS_HEADER, &s, nullptr));
    ItHandle empty = ItCreate("T", 8, 0);
    // A table without lines counts as end of data, not as a bad header.
    EXPECT_EQ(ITS_EOD, ItsOpen(empty, ITS_READ | ITS_HEADER, &s, head));
    // a header must fit in line 1
    ItHandle narrow = ItCreate("T", 7, 0);
    EXPECT_EQ(ITS_ERROR, ItsOpen(narrow, ITS_WRITE | ITS_HEADER, &s, nullptr));
    EXPECT_EQ(ITS_ERROR, ItsOpen(narrow, ITS_READ | ITS_HEADER, &s, head));
    // After a refused open the stream must not accept writes either.
    EXPECT_EQ(ITS_ERROR, ItsWrite(&s, "a", 1));
    // wrong direction
    ASSERT_EQ(0, ItsOpen(h, ITS_READ, &s, nullptr));
    EXPECT_EQ(ITS_ERROR, ItsWrite(&s, "a", 1));
    ASSERT_EQ(0, ItsOpen(empty, ITS_WRITE, &s, nullptr));
    // Starts nonzero to show that the refused read sets it to 0.
    uint32_t n = 7;
    unsigned char buf[4];
    EXPECT_EQ(ITS_ERROR, ItsRead(&s, buf, 4, &n));
    EXPECT_EQ(0u, n);
    for (ItHandle t : {h, empty, narrow}) ItDelete(t);
}

// A stored stream is what an independent model of the layout reads, and
// what the model builds, ItDecompress reads.
TEST(ItsStreamTest, StoredStreamsAgainstModel)
{
    for (uint16_t leng : {8, 13, 72, 1000}) {
        Bytes data = MixedData(5000 + leng * 3, leng);
        ItHandle h = ItCreate("T", leng, 0);
        ItsStream s;
        unsigned char head[8] = {0, ITS_STORED};
        ASSERT_EQ(0, ItsOpen(h, ITS_WRITE | ITS_HEADER, &s, head));
        // Pieces of 333 bytes make writes start and stop in the middle of lines.
        for (size_t pos = 0; pos < data.size(); pos += 333)
            ASSERT_EQ(0, ItsWrite(&s, data.data() + pos, uint32_t(std::min<size_t>(333, data.size() - pos))));
        ASSERT_EQ(0, ItsClose(&s));
        int st;
        EXPECT_EQ(data, RunFilter(Model() + "parse", TableBytes(h), &st)) << leng;
        EXPECT_EQ(0, st);

        Bytes built = RunFilter(Model() + "build " + std::to_string(leng) + " 0", data, &st);
        ItHandle src = TableOf(built, leng), dest = ItCreate("D", 100, 0);
        ASSERT_EQ(0, ItDecompress(dest, src));
        Bytes got = TableBytes(dest);
        ASSERT_GE(got.size(), data.size());
        EXPECT_EQ(data, Bytes(got.begin(), got.begin() + long(data.size())));
        // With leng 8, 5024 bytes need 51 lines of 100, so 76 zeros must follow the data.
        EXPECT_EQ(Bytes(got.size() - data.size(), 0), Bytes(got.begin() + long(data.size()), got.end()));

        // the same stream with lines missing at the end is an error
        ItDelLine(src, ItFill(src));
        EXPECT_EQ(ITS_EOD, ItDecompress(dest, src)) << leng;
        for (ItHandle t : {h, src, dest}) ItDelete(t);
    }
}

// Random tables and line lengths, destination line length differing from
// the source's: the bytes come back, the last line's tail is zero.
TEST(ItsStreamTest, CompressRoundTrips)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 12; round++) {
        uint16_t sleng = uint16_t(1 + rng() % 600);
        uint16_t dleng = uint16_t(round % 3 == 0 ? sleng : 1 + rng() % 900);
        uint16_t cleng = uint16_t(8 + rng() % 300);
        // Round 0 covers the empty table, which must still yield both headers.
        uint32_t lines = round == 0 ? 0 : rng() % 300;
        Bytes data = round % 2 ? MixedData(size_t(sleng) * lines, rng()) : TextData(size_t(sleng) * lines, rng());
        ItHandle src = TableOf(data, sleng);
        ASSERT_EQ(lines, ItFill(src));
        ItHandle comp = ItCreate("C", cleng, 0), dest = ItCreate("D", dleng, 0);
        ASSERT_EQ(0, ItCompress(comp, src));
        Bytes cb = TableBytes(comp);
        ASSERT_GE(cb.size(), 16u);
        EXPECT_EQ(0x7B, cb[0]);
        EXPECT_EQ(ITS_COMPRESSED, cb[1]);
        EXPECT_EQ(0xEA, cb[3]);
        EXPECT_EQ(0x12, cb[12]);  // LZH in the inner header
        // The inner header starts after the 8 bytes of the stream header and holds the
        // uncompressed length.
        EXPECT_EQ(int(data.size()), CsGetLen(cb.data() + 8));
        ASSERT_EQ(0, ItDecompress(dest, comp));
        Bytes got = TableBytes(dest);
        // Rounds up: 1000 bytes at dleng 300 give 1299 / 300 = 4 lines, and no bytes give no
        // lines.
        EXPECT_EQ((data.size() + dleng - 1) / dleng, ItFill(dest));
        ASSERT_GE(got.size(), data.size());
        EXPECT_EQ(data, Bytes(got.begin(), got.begin() + long(data.size()))) << round;
        EXPECT_EQ(Bytes(got.size() - data.size(), 0), Bytes(got.begin() + long(data.size()), got.end()));
        for (ItHandle t : {src, comp, dest}) ItDelete(t);
    }
}

// Streams of the partner: LZC inside a table stream, cut streams, and
// method bytes this side does not know.
TEST(ItsStreamTest, DecompressOddStreams)
{
    Bytes data = TextData(30011, 5);
    int rc;
    Bytes lzc = Compress(data, CS_LZC, {0, 0, "one"}, &rc);
    ASSERT_EQ(CS_END_OF_STREAM, rc);
    Bytes st(8);
    st[0] = 0x7B;
    st[1] = 1;
    st[3] = 0xEA;
    // The total includes the 8 header bytes and keeps the zero fill added by TableOf out of the
    // stream.
    uint32_t total = uint32_t(8 + lzc.size());
    st[4] = (unsigned char)(total >> 24);
    st[5] = (unsigned char)(total >> 16);
    st[6] = (unsigned char)(total >> 8);
    st[7] = (unsigned char)total;
    st.insert(st.end(), lzc.begin(), lzc.end());
    ItHandle src = TableOf(st, 64), dest = ItCreate("D", 50, 0);
    ASSERT_EQ(0, ItDecompress(dest, src));
    Bytes got = TableBytes(dest);
    EXPECT_EQ(data, Bytes(got.begin(), got.begin() + long(data.size())));
    ItDelete(src);

    // cut compressed streams of both algorithms end in an error (the
    // stream header still claims the full length)
    for (int alg : {int(CS_LZC), int(CS_LZH)}) {
        Bytes s = Compress(data, alg, {0, 0, "one"}, &rc);
        Bytes t = st;
        t.resize(8);
        t[1] = 2;
        t.insert(t.end(), s.begin(), s.begin() + long(s.size() / 2));
        // The outer total matches the cut stream, so only the length in the inner header is too
        // large and the error has to come from the decompressor.
        total = uint32_t(t.size());
        t[4] = (unsigned char)(total >> 24);
        t[5] = (unsigned char)(total >> 16);
        t[6] = (unsigned char)(total >> 8);
        t[7] = (unsigned char)total;
        src = TableOf(t, 40);
        // Decompressor errors are negative and come back as 1000 minus the code; -20, for example,
        // would become 1020.
        EXPECT_EQ(1000 - CS_E_TRUNCATED, ItDecompress(dest, src)) << alg;
        ItDelete(src);
    }

    // Everything but the method byte stays valid, so the refusal can only come from that byte.
    Bytes m3 = st;
    m3[1] = 3;
    src = TableOf(m3, 64);
    EXPECT_EQ(ITS_ERROR, ItDecompress(dest, src));
    ItDelete(src);
    ItDelete(dest);
}

}  // namespace
