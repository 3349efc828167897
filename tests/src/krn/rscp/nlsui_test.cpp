// Character units of the one-byte build.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "iconv_oracle.h"
#include "python_oracle.h"
#include "nlsui2.h"
#include "nlsui3.h"
#include "nlsui4.h"

// Python's codecs, not the generator's iconv, are the reference here.
TEST(NlsuiEbcdic, TablesFollowIbm500ExceptBlankedCodes)
{
    std::vector<int> e2u = PythonByteMap("cp500", "latin_1"), u2e = PythonByteMap("latin_1", "cp500");
    // PythonByteMap returns fewer than 256 values when the interpreter cannot be run, so both
    // sizes are asserted before the loops index the maps.
    ASSERT_EQ(e2u.size(), 256u);
    ASSERT_EQ(u2e.size(), 256u);
    for (int e = 0; e < 256; e++) {
        int u = e2u[e];
        ASSERT_GE(u, 0) << e;
        // These EBCDIC codes are expected to give the native blank 0x20 instead of Python's value:
        // the ones that land on the controls 0x80 to 0x9F, and four single codes. 0xCA is among
        // them because cp500 maps it to the soft hyphen 0xAD, which the reverse loop blanks as
        // well.
        bool blank = (u >= 0x80 && u <= 0x9F) || e == 0x1D || e == 0x1E || e == 0x1F || e == 0xCA;
        EXPECT_EQ(rscpuc2_E2U[e], blank ? 0x20 : u) << "EBCDIC " << e;
    }
    for (int u = 0; u < 256; u++) {
        int e = u2e[u];
        ASSERT_GE(e, 0) << u;
        bool blank = (u >= 0x1D && u <= 0x1F) || (u >= 0x80 && u <= 0x9F) || u == 0xAD;
        EXPECT_EQ(rscpuc2_U2E[u], blank ? 0x40 : e) << "native " << u;
    }
}

TEST(NlsuiEbcdic, UnitConversions)
{
    EXPECT_EQ(E8ToUc(0xC1), 'A');
    EXPECT_EQ(UcToE8('A'), 0xC1);
    EXPECT_EQ(E8ToUc(0x25), 0x0A);
    // 0x85 lies in the blanked control range and so becomes the EBCDIC blank 0x40. The next two
    // values have no counterpart at all and become 0x7B, the EBCDIC '#'.
    EXPECT_EQ(UcToE8((SAP_UC)0x85), 0x40);
    EXPECT_EQ(U2ToE8(0x100), 0x7B);
    EXPECT_EQ(A7ToE8((SAP_A7)0xE9), 0x7B);
    EXPECT_EQ(E8ToA7(0x51), '#');  // e acute is not 7-bit
    std::string hello;
    ASSERT_TRUE(IconvConvert("ISO-8859-1", "IBM500", "Hello, World!", &hello));
    EXPECT_STREQ(E8sToUcsVola((const SAP_E8 *)hello.c_str()), "Hello, World!");
    EXPECT_EQ(std::string((const char *)UcsToE8sVola("Hello, World!")), hello);
    unsigned char buf[] = "abc";
    A7nToE8nInPlace(buf, 3);
    EXPECT_EQ(0, memcmp(buf, "\x81\x82\x83", 3));
    EXPECT_EQ(E8nToA7nInPlace(buf, 3), buf + 3);
    EXPECT_EQ(0, memcmp(buf, "abc", 3));
}

TEST(NlsuiAscii, SubstitutionAndCounters)
{
    // The error count carries over from call to call, so it starts from zero here. The 0xE9 and
    // 0x80 below then account for the expected 2.
    UcsToA7s_ErrReset();
    EXPECT_EQ(UcToA7('a'), 'a');
    EXPECT_EQ(UcToA7((SAP_UC)0xE9), '#');
    EXPECT_EQ(B8ToA7(0x80), '#');
    EXPECT_EQ(UcsToA7s_ErrCnt(), 2u);
    char out[16];
    UcnToA7n(out, "a\xE9z", 3);  // not counted
    EXPECT_EQ(std::string(out, 3), "a#z");
    EXPECT_EQ(UcsToA7s_ErrCnt(), 2u);
    EXPECT_STREQ(UcsToA7sVola("\xFFok"), "#ok");  // counted in a group of its own
    EXPECT_EQ(std::string(UcnToA7nVola("\xFFok", 3), 3), "#ok");
    EXPECT_EQ(UcsToA7s_ErrCnt(), 2u);
    // The substitute must itself be 7-bit: 0xA4 is not, so '#' is used in its place, while '?'
    // further down is taken as given.
    UcsToA7sSubst(out, "x\xC4y", (SAP_UC)0xA4);
    EXPECT_STREQ(out, "x#y");
    UcsToA7sSubst(out, "x\xC4y", '?');
    EXPECT_STREQ(out, "x?y");
    // The checking form substitutes nothing. It returns 1 at the first character that is not 7-bit
    // and leaves the terminated text before it.
    EXPECT_EQ(UcsToA7sCheck(out, "ab\xE9z"), 1);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(UcsToA7sCheck(out, "abz"), 0);
    EXPECT_EQ(U2ToA7(0x41), 'A');
    // The low byte of 0x141 is 0x41, so a plain cut to eight bits would give 'A' instead of '#'.
    EXPECT_EQ(U2ToA7(0x141), '#');
}

TEST(NlsuiFields, BlankPaddedCopies)
{
    char f[6];
    rscpuc_strfcpy(f, "ab", 5);
    EXPECT_EQ(std::string(f, 5), "ab   ");
    rscpuc_strfcpy(f, "abcdefgh", 5);
    EXPECT_EQ(std::string(f, 5), "abcde");
    rscpuc_strfcpy(f, nullptr, 5);
    EXPECT_EQ(std::string(f, 5), "     ");
    // With length 0 the field must stay untouched, which the 'z' fill makes visible.
    memset(f, 'z', sizeof f);
    rscpuc_strfcpy(f, "ab", 0);
    EXPECT_EQ(f[0], 'z');
    rscpuc_strffcpy(f, 5, "abcdefgh", 3);
    EXPECT_EQ(std::string(f, 5), "abc  ");
}

TEST(NlsuiVola, ResultStaysValidForFortyResults)
{
    const char *first = A7sToUcsVola("first");
    std::string firstCopy = first;
    // Together with the first result these calls use each slot once, so the first text must
    // survive all of them. The copy is needed because the pointer itself leads into the slot.
    for (int i = 0; i < RSCPUC_VOLA_SLOTS - 1; i++) {
        A7sToUcsVola("a much longer text that forces the slot to grow beyond its size");
        EXPECT_EQ(std::string(first), firstCopy) << i;
    }
    const char *again = A7sToUcsVola("41st");  // reuses the first slot
    EXPECT_EQ(again, first);
    EXPECT_STREQ(first, "41st");
}

TEST(NlsuiUtf8, BridgeStopsWhenOutputIsFull)
{
    const SAP_UTF8 in[] = {'a', 'b', 'c', 0xE9};
    SAP_UC out[8];
    SAP_UC *o = out;
    const SAP_UTF8 *i = in;
    EXPECT_EQ(Utf8nToUcnCPFast(nullptr, &o, out + 8, &i, in + 4), 0);
    // The lone lead byte 0xE9 at the end of the input becomes one '#', and the call still returns
    // 0.
    EXPECT_EQ(std::string(out, o), "abc#");
    o = out;
    i = in;
    EXPECT_EQ(Utf8nToUcnCPFast(nullptr, &o, out + 2, &i, in + 4), 32);
    // Both pointers stop after two characters, which shows the caller how much was read and
    // written.
    EXPECT_EQ(o - out, 2);
    EXPECT_EQ(i - in, 2);

    SAP_UTF8 small[4];
    size_t len = 99;
    EXPECT_EQ(UcsToUtf8sFast(small, 4, &len, "abcdefghij"), 32);
    // The size 4 includes the terminator, leaving room for three characters.
    EXPECT_EQ(len, 3u);
    EXPECT_STREQ((char *)small, "abc");
}

TEST(NlsuiUtf8, OverlapFormsDifferInTheTerminator)
{
    SAP_UC out[8];
    // The 'Z' fill shows whether a terminator is written: here the fourth unit stays 'Z', in the
    // opposite direction below it becomes a zero byte.
    memset(out, 'Z', sizeof out);
    size_t len = 0;
    EXPECT_EQ(Utf8sToUcsFastOverlap(out, 8, &len, (const SAP_UTF8 *)"abc"), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(std::string(out, 4), "abcZ");
    SAP_UTF8 u8[8];
    memset(u8, 'Z', sizeof u8);
    EXPECT_EQ(UcsToUtf8sFastOverlap(u8, 8, &len, "abc"), 0);
    EXPECT_EQ(std::string((char *)u8, 4), std::string("abc\0", 4));
    // counted form in place, output behind the input
    char buf[8] = "ab\xE9";
    EXPECT_EQ(UcnToUtf8nFastOverlap_2((SAP_UTF8 *)buf + 1, 7, &len, buf, 3), 0);
    // The output starts one byte after the input, so buf[0] keeps its 'a' and "ab#" follows.
    // Writing front to back without care would overwrite the 'b' before it is read.
    EXPECT_EQ(std::string(buf, 4), "aab#");
}
