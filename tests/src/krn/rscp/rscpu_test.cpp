// UTF-7, UTF-8, UTF-16 and UCS-4 against Python's codecs and glibc iconv.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "iconv_oracle.h"
#include "python_oracle.h"
#include "rscpe.h"
#include "rscpu.h"

namespace {

std::string HexCps(const std::vector<uint32_t> &cps)
{
    std::string s;
    for (uint32_t c : cps) {
        char b[16];
        snprintf(b, sizeof b, "%s%x", s.empty() ? "" : ",", c);
        s += b;
    }
    return s.empty() ? "-" : s;
}

// Random BMP texts that stress UTF-7: the optional set, '+', '-', white space,
// Latin-1 and other BMP characters, no surrogates.
std::vector<std::vector<uint32_t>> Utf7Samples()
{
    std::mt19937 rng(7);
    std::vector<std::vector<uint32_t>> all;
    const std::string ascii = "AZaz09+-/!\"#$%&*;<=>@[]^_`{|} \t\r\n'(),.:?\\~";
    for (int n = 0; n < 400; n++) {
        std::vector<uint32_t> cps;
        int len = (int)(rng() % 12);
        for (int k = 0; k < len; k++) {
            switch (rng() % 4) {
            case 0:
            case 1: cps.push_back((unsigned char)ascii[rng() % ascii.size()]); break;
            case 2: cps.push_back(0xA0 + rng() % 0x60); break;
            default: {
                uint32_t c = 0x100 + rng() % (0xFFFD - 0x100);
                if (c >= 0xD800 && c <= 0xDFFF)
                    c -= 0x800;
                cps.push_back(c);
            }
            }
        }
        all.push_back(cps);
    }
    return all;
}

std::string EncodeUtf7(const std::vector<uint32_t> &cps, int optionalDirect, int verbose)
{
    std::vector<SAP_U2> u(cps.begin(), cps.end());
    std::vector<SAP_UTF8> out(u.size() * 8 + 8);
    const SAP_U2 *i = u.data();
    SAP_UTF8 *o = out.data();
    int rc = U2nToUtf7n(&i, u.data() + u.size(), &o, out.data() + out.size(), optionalDirect, verbose);
    EXPECT_EQ(rc, 0);
    return std::string((const char *)out.data(), (size_t)(o - out.data()));
}

// The oracles always close a run that reaches the end of the input with '-';
// the encoder here does so only when verbose. A '-' after the text shows
// whether the run was still open.
std::string CloseFinalRun(std::string s, const std::vector<uint32_t> &cps, int optionalDirect)
{
    std::vector<uint32_t> more = cps;
    more.push_back('-');
    if (EncodeUtf7(more, optionalDirect, 0) == s + "--")
        s += "-";
    return s;
}

std::vector<uint32_t> DecodeUtf7(const std::string &s, int *rc)
{
    std::vector<SAP_U2> out(s.size() + 1);
    const SAP_UTF8 *i = (const SAP_UTF8 *)s.data();
    SAP_U2 *o = out.data();
    *rc = Utf7nToU2n(&i, i + s.size(), &o, out.data() + out.size());
    return std::vector<uint32_t>(out.data(), o);
}

}  // namespace

TEST(Utf7, OptionalDirectMatchesPythonCodec)
{
    auto samples = Utf7Samples();
    std::vector<std::string> lines;
    for (auto &s : samples)
        lines.push_back(HexCps(s));
    auto py = RunPython(
        "import sys\n"
        "for l in sys.stdin:\n"
        "    l = l.strip()\n"
        "    s = '' if l == '-' else ''.join(chr(int(x, 16)) for x in l.split(','))\n"
        "    print(s.encode('utf-7').hex())\n",
        lines);
    ASSERT_EQ(py.size(), samples.size());
    for (size_t n = 0; n < samples.size(); n++) {
        std::string ours = EncodeUtf7(samples[n], 1, 0);
        std::string closed = CloseFinalRun(ours, samples[n], 1);
        EXPECT_EQ(ToHex(closed.data(), closed.size()), py[n]) << lines[n];
        int rc = -1;
        EXPECT_EQ(DecodeUtf7(ours, &rc), samples[n]) << lines[n];
        EXPECT_EQ(rc, 0);
    }
}

TEST(Utf7, SafeSetMatchesGlibcIconv)
{
    for (auto &s : Utf7Samples()) {
        std::string u16;
        for (uint32_t c : s) {
            u16 += (char)(c & 0xFF);
            u16 += (char)(c >> 8);
        }
        std::string ref;
        ASSERT_TRUE(IconvConvert("UTF-16LE", "UTF-7", u16, &ref)) << HexCps(s);
        std::string ours = EncodeUtf7(s, 0, 0);
        EXPECT_EQ(CloseFinalRun(ours, s, 0), ref) << HexCps(s);
        int rc = -1;
        EXPECT_EQ(DecodeUtf7(ref, &rc), s) << HexCps(s);
    }
}

TEST(Utf7, EdgeCases)
{
    EXPECT_EQ(EncodeUtf7({'A', '+', 'B'}, 1, 0), "A+-B");
    EXPECT_EQ(EncodeUtf7({0xE9}, 1, 1), "+AOk-");
    EXPECT_EQ(EncodeUtf7({0xE9}, 1, 0), "+AOk");
    EXPECT_EQ(EncodeUtf7({0xE9, 'a'}, 1, 0), "+AOk-a");  // 'a' is a base64 character
    EXPECT_EQ(EncodeUtf7({0xE9, '.'}, 1, 0), "+AOk.");
    int rc = -1;
    EXPECT_EQ(DecodeUtf7("+AOk-x", &rc), (std::vector<uint32_t>{0xE9, 'x'}));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(DecodeUtf7("a+-b", &rc), (std::vector<uint32_t>{'a', '+', 'b'}));
    EXPECT_EQ(rc, 0);

    rscpce_clear_error();
    testing::internal::CaptureStderr();  // code 16 prints the record at once
    EXPECT_EQ(DecodeUtf7("ab+", &rc), (std::vector<uint32_t>{'a', 'b'}));
    EXPECT_EQ(rc, RSCPEINVAL);
    EXPECT_EQ(std::string(rscple_last_error()->level[0].text, 27), "no 16-B character after '+'");
    DecodeUtf7("+AOl-", &rc);  // leftover bits not zero
    EXPECT_EQ(rc, RSCPEINVAL);
    EXPECT_EQ(std::string(rscple_last_error()->level[0].text, 31), "UTF-7 source: non-zero pad bits");
    EXPECT_EQ(DecodeUtf7("a\xE9", &rc), (std::vector<uint32_t>{'a', 0xE9}));
    EXPECT_EQ(rc, RSCPEINVAL);

    // 32-bit input above the BMP is refused, with the value as parameter
    SAP_U4 in[] = {'a', 0x10000, 'b'};
    SAP_UTF8 out[16];
    const SAP_U4 *i = in;
    SAP_UTF8 *o = out;
    EXPECT_EQ(U4nToUtf7n(&i, in + 3, &o, out + 16, 1, 0), RSCPEINVAL);
    EXPECT_EQ(i, in + 1);
    EXPECT_EQ(std::string(rscple_last_error()->level[0].p3, 8), "00010000");
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("| Cannot convert 32 Bit to UTF-7"), std::string::npos);

    // a full output stops with 32
    SAP_U2 u2[] = {0xE9, 0xE9, 0xE9};
    const SAP_U2 *j = u2;
    o = out;
    EXPECT_EQ(U2nToUtf7n(&j, u2 + 3, &o, out + 4, 1, 0), RSCPETOOLONG);
    EXPECT_LT(j, u2 + 3);
    // converting in pieces: the run closed at the stop ends with "-", so the
    // next piece's "a" is not read as base64
    SAP_U2 ea[] = {0xE9, 'a'};
    j = ea;
    o = out;
    EXPECT_EQ(U2nToUtf7n(&j, ea + 2, &o, out + 5, 1, 0), RSCPETOOLONG);
    EXPECT_EQ(U2nToUtf7n(&j, ea + 2, &o, out + 16, 1, 0), 0);
    EXPECT_EQ(DecodeUtf7(std::string((const char *)out, (size_t)(o - out)), &rc), (std::vector<uint32_t>{0xE9, 'a'}));
    SAP_U2 dec[1];
    const SAP_UTF8 *src = (const SAP_UTF8 *)"abc";
    SAP_U2 *d = dec;
    EXPECT_EQ(Utf7nToU2n(&src, src + 3, &d, dec + 1), RSCPETOOLONG);
    EXPECT_EQ(d, dec + 1);
}

// Converting in pieces, each piece a fresh area of a few bytes: what the
// pieces hold together is the text, read by Python's codec. A stop must not
// count a character as converted while its last bits wait for the run's
// close that no longer fits ({0xE9, 0xE9, 0xE9} into 4 bytes gave "+AO" and
// reported the first character done).
TEST(Utf7, InPiecesGivesBackEveryCharacter)
{
    auto samples = Utf7Samples();
    samples.push_back({0xE9, 0xE9, 0xE9});
    samples.push_back({0, 0x200, 0, 0});
    for (int flags = 0; flags < 4; flags++) {
        int optionalDirect = flags & 1, verbose = flags >> 1;
        for (size_t room = 5; room <= 8; room++) {
            std::vector<std::string> lines, wanted;
            for (auto &cps : samples) {
                std::vector<SAP_U2> u(cps.begin(), cps.end());
                std::string all;
                const SAP_U2 *i = u.data();
                int rc = RSCPETOOLONG;
                while (rc == RSCPETOOLONG) {
                    std::vector<SAP_UTF8> piece(room);
                    const SAP_U2 *before = i;
                    SAP_UTF8 *o = piece.data();
                    rc = U2nToUtf7n(&i, u.data() + u.size(), &o, piece.data() + room, optionalDirect, verbose);
                    all.append((const char *)piece.data(), (size_t)(o - piece.data()));
                    ASSERT_TRUE(rc == 0 || i > before) << HexCps(cps) << " room " << room;
                }
                ASSERT_EQ(rc, 0);
                lines.push_back(all.empty() ? "-" : ToHex(all.data(), all.size()));
                wanted.push_back(HexCps(cps));
            }
            auto py = RunPython("import sys\n"
                                "for l in sys.stdin:\n"
                                "    l = l.strip()\n"
                                "    s = b'' if l == '-' else bytes.fromhex(l)\n"
                                "    t = s.decode('utf-7', 'replace')\n"
                                "    print(','.join('%x' % ord(c) for c in t) or '-')\n",
                                lines);
            ASSERT_EQ(py.size(), samples.size());
            for (size_t n = 0; n < samples.size(); n++)
                EXPECT_EQ(py[n], wanted[n]) << "room " << room << " flags " << flags << " pieces " << lines[n];
        }
    }
}

namespace {

// Code points for the UTF-8/16/32 comparisons: the whole range, lone
// surrogates each followed by an ASCII letter so that none pairs up.
std::vector<std::vector<uint32_t>> UnicodeSamples()
{
    std::mt19937 rng(8);
    std::vector<std::vector<uint32_t>> all;
    for (int n = 0; n < 300; n++) {
        std::vector<uint32_t> cps;
        int len = 1 + (int)(rng() % 10);
        for (int k = 0; k < len; k++) {
            uint32_t c;
            switch (rng() % 5) {
            case 0: c = rng() % 0x80; break;
            case 1: c = 0x80 + rng() % 0x780; break;
            case 2: c = 0x800 + rng() % 0xF800; break;
            case 3: c = 0xD800 + rng() % 0x800; break;
            default: c = 0x10000 + rng() % 0x100000; break;
            }
            cps.push_back(c);
            if (c >= 0xD800 && c <= 0xDFFF)
                cps.push_back('a');
        }
        all.push_back(cps);
    }
    return all;
}

}  // namespace

TEST(Utf8Utf16Ucs4, AgreeWithPythonSurrogatepass)
{
    auto samples = UnicodeSamples();
    std::vector<std::string> lines;
    for (auto &s : samples)
        lines.push_back(HexCps(s));
    auto py = RunPython(
        "import sys\n"
        "for l in sys.stdin:\n"
        "    s = ''.join(chr(int(x, 16)) for x in l.strip().split(','))\n"
        "    print(s.encode('utf-8', 'surrogatepass').hex(), s.encode('utf-16-le', 'surrogatepass').hex())\n",
        lines);
    ASSERT_EQ(py.size(), samples.size());
    for (size_t n = 0; n < samples.size(); n++) {
        const auto &cps = samples[n];
        std::string u8hex = py[n].substr(0, py[n].find(' '));
        std::string u16hex = py[n].substr(py[n].find(' ') + 1);

        SAP_UTF8 u8[128];
        const SAP_U4 *i4 = cps.data();
        SAP_UTF8 *o8 = u8;
        ASSERT_EQ(U4nToUtf8n(&i4, cps.data() + cps.size(), &o8, u8 + sizeof u8), 0);
        EXPECT_EQ(ToHex(u8, (size_t)(o8 - u8)), u8hex) << lines[n];

        SAP_U2 u16[64];
        i4 = cps.data();
        SAP_U2 *o16 = u16;
        ASSERT_EQ(U4nToUtf16n(&i4, cps.data() + cps.size(), &o16, u16 + 64), 0);
        EXPECT_EQ(ToHex(u16, (size_t)(o16 - u16) * 2), u16hex) << lines[n];

        // back: UTF-8 -> UCS-4, UTF-16 -> UCS-4, and across UTF-8 <-> UTF-16
        SAP_U4 u4[64];
        const SAP_UTF8 *i8 = u8;
        SAP_U4 *o4 = u4;
        ASSERT_EQ(Utf8nToU4n(&i8, o8, &o4, u4 + 64), 0);
        EXPECT_EQ(std::vector<uint32_t>(u4, o4), cps);
        const SAP_U2 *i16 = u16;
        o4 = u4;
        ASSERT_EQ(Utf16nToU4n(&i16, o16, &o4, u4 + 64), 0);
        EXPECT_EQ(std::vector<uint32_t>(u4, o4), cps);
        SAP_UTF8 x8[128];
        i16 = u16;
        SAP_UTF8 *ox8 = x8;
        ASSERT_EQ(Utf16nToUtf8n(&i16, o16, &ox8, x8 + sizeof x8), 0);
        EXPECT_EQ(ToHex(x8, (size_t)(ox8 - x8)), u8hex);
        SAP_U2 x16[64];
        i8 = u8;
        SAP_U2 *ox16 = x16;
        ASSERT_EQ(Utf8nToUtf16n(&i8, o8, &ox16, x16 + 64), 0);
        EXPECT_EQ(ToHex(x16, (size_t)(ox16 - x16) * 2), u16hex);
    }
}

TEST(Utf8Utf16Ucs4, LongOverlongAndTruncatedForms)
{
    struct Case {
        std::vector<SAP_UTF8> in;
        uint32_t value;
    } cases[] = {
        {{0xC0, 0x80}, 0x0},                                // overlong NUL, accepted
        {{0xE0, 0x80, 0xAF}, 0x2F},                         // overlong '/'
        {{0xF4, 0x90, 0x80, 0x80}, 0x110000},               // beyond Unicode, kept in UCS-4
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, 0x200000},         // five bytes
        {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0x4000000},  // six bytes
        {{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, 0x7FFFFFFF},
    };
    for (const auto &c : cases) {
        SAP_U4 out[2];
        const SAP_UTF8 *i = c.in.data();
        SAP_U4 *o = out;
        EXPECT_EQ(Utf8nToU4n(&i, c.in.data() + c.in.size(), &o, out + 2), 0);
        ASSERT_EQ(o, out + 1);
        EXPECT_EQ(out[0], c.value);
    }
    // the long forms are written back the same way
    SAP_U4 big[] = {0x200000, 0x7FFFFFFF, 0x80000000};
    SAP_UTF8 u8[32];
    const SAP_U4 *i4 = big;
    SAP_UTF8 *o8 = u8;
    EXPECT_EQ(U4nToUtf8n(&i4, big + 3, &o8, u8 + 32), 0);
    EXPECT_EQ(ToHex(u8, (size_t)(o8 - u8)), "f888808080fdbfbfbfbfbfefbfbd");

    // a value beyond 16 bits becomes U+FFFD as a single unit
    const SAP_UTF8 sup[] = {0xF0, 0x90, 0x80, 0x80};
    SAP_U2 u2[2];
    const SAP_UTF8 *i8 = sup;
    SAP_U2 *o2 = u2;
    EXPECT_EQ(Utf8nToU2n(&i8, sup + 4, &o2, u2 + 2), 0);
    EXPECT_EQ(o2 - u2, 1);
    EXPECT_EQ(u2[0], 0xFFFD);

    // input that ends inside a sequence stops at its lead byte
    const SAP_UTF8 cut[] = {'a', 0xE2, 0x82};
    SAP_U4 u4[4];
    i8 = cut;
    SAP_U4 *o4 = u4;
    EXPECT_EQ(Utf8nToU4n(&i8, cut + 3, &o4, u4 + 4), RSCPEODATA);
    EXPECT_EQ(i8, cut + 1);
    EXPECT_EQ(o4, u4 + 1);

    // a surrogate pair needs room for two units
    SAP_U4 one[] = {0x10000};
    SAP_U2 pair[2];
    i4 = one;
    o2 = pair;
    EXPECT_EQ(U4nToUtf16n(&i4, one + 1, &o2, pair + 1), RSCPETOOLONG);
    EXPECT_EQ(i4, one);
    i4 = one;
    o2 = pair;
    EXPECT_EQ(U4nToUtf16n(&i4, one + 1, &o2, pair + 2), 0);
    EXPECT_EQ(pair[0], 0xD800);
    EXPECT_EQ(pair[1], 0xDC00);
}
