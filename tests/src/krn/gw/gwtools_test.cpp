// Gateway helpers: header lengths and conversion, routes, field copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gwtools.h"
#include "src/krn/cpic/cpictest.h"

TEST(GwHeaders, LengthByVersion)
{
    int want[] = {0, 76, 100, 100, 140, 80, 80, 0, 0};
    for (int v = 0; v <= 8; v++)
        EXPECT_EQ(GwHdrLen2((unsigned char)v), want[v]) << v;
    EXPECT_EQ(GwHdrLen2(255), 0);
    unsigned char h = 4;
    EXPECT_EQ(GwHdrLen(&h), 140);
    EXPECT_EQ(GwHdrLen(nullptr), 0);
}

using GwHeaderConversion = CpicTest;

// The header keeps its end in front of the data; its start moves.
TEST_F(GwHeaderConversion, LongerAndShorterHeaders)
{
    std::vector<unsigned char> area(400, 0xEE);
    unsigned char *header = area.data() + 100;
    header[0] = 6;
    for (int i = 1; i < 80; i++)
        header[i] = (unsigned char)i;
    for (int i = 0; i < 20; i++)
        header[80 + i] = (unsigned char)(0xD0 + i);  // data
    int total = 100;
    unsigned char *start = GwOutCheck(header, 2, &total);
    EXPECT_EQ(start, header - 20);
    EXPECT_EQ(total, 120);
    EXPECT_EQ(start[0], 2);
    for (int i = 1; i < 80; i++)
        EXPECT_EQ(start[i], i);
    for (int i = 80; i < 100; i++)
        EXPECT_EQ(start[i], 0) << i;
    EXPECT_EQ(start[100], 0xD0);  // the data did not move
    EXPECT_NE(traced().find("GwOutCheck: corrected input/output\n"), std::string::npos);

    // and back: version 2 (100) to version 5 (80) keeps the first 80 bytes
    unsigned char *again = GwOutCheck(start, 5, &total);
    EXPECT_EQ(again, header);
    EXPECT_EQ(total, 100);
    EXPECT_EQ(again[0], 5);
    for (int i = 1; i < 80; i++)
        EXPECT_EQ(again[i], i);
    EXPECT_EQ(again[80], 0xD0);

    // same length (5 to 6) sets only the version; same version changes nothing
    EXPECT_EQ(GwOutCheck(again, 6, &total), again);
    EXPECT_EQ(again[0], 6);
    EXPECT_EQ(total, 100);
    EXPECT_EQ(GwOutCheck(again, 6, &total), again);
    // an unknown version leaves the header alone
    EXPECT_EQ(GwOutCheck(again, 9, &total), again);
    EXPECT_EQ(again[0], 6);
    EXPECT_EQ(total, 100);
}

TEST(GwRoutes, HopsAndLastHost)
{
    struct Case {
        const char *route;
        int hops;
        const char *last;
    } cases[] = {
        {"/H/a/H/b", 2, "b"},
        {"/H/r1/S/3299/H/gw", 2, "gw"},
        {"/H/gw", 1, "gw"},
        {"/H//H/", 2, ""},
        {"gwhost", 0, nullptr},
        {"", 0, nullptr},
        {"H/x", 0, "x"},
        {"/H/", 1, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GwHostsInRoute(c.route), c.hops) << c.route;
        const char *last = GwLastHostInRoute(c.route);
        if (c.last == nullptr)
            EXPECT_EQ(last, nullptr) << c.route;
        else
            EXPECT_STREQ(last, c.last) << c.route;
    }
    EXPECT_EQ(GwHostsInRoute(nullptr), 0);
    EXPECT_EQ(GwLastHostInRoute(nullptr), nullptr);
}

TEST(GwCopies, LocalTextToNetworkForm)
{
    struct Case {
        const char *src;
        int srcLength, size, terminate, stopAtBlank;
        const char *want;  // the whole destination; '.' marks bytes not written
        int copied;
    } cases[] = {
        {"abc def", 7, 10, 0, 0, "abc def   ", 7},
        {"abc def", 7, 10, 1, 0, "abc def\0..", 8},
        {"abc def", 7, 10, 0, 1, "abc.......", 3},
        {"abc def", 7, 10, 1, 1, "abc\0......", 4},
        {"abcdefghijkl", 12, 10, 1, 0, "abcdefghi\0", 10},
        {"abcdefghijkl", 12, 8, 0, 0, "abcdefgh", 8},
        {"ab\0cd", 5, 8, 0, 0, "ab\0cd   ", 5},
        {"ab\0cd", 5, 8, 1, 0, "ab\0.....", 3},
        {"", 0, 4, 1, 0, "\0...", 1},
    };
    for (const Case &c : cases) {
        char dest[16];
        memset(dest, '.', sizeof dest);
        int copied = -1;
        EXPECT_EQ(GwCpyUcToNet(dest, &copied, c.size, c.src, c.srcLength, c.terminate, c.stopAtBlank), 0);
        EXPECT_EQ(std::string(dest, (size_t)c.size), std::string(c.want, (size_t)c.size)) << c.src;
        EXPECT_EQ(copied, c.copied) << c.src;
        EXPECT_EQ(dest[c.size], '.') << "written beyond the size";
    }
    // the CPI-C layer's copy never blank-fills
    char dest[10];
    memset(dest, '.', sizeof dest);
    int copied = 0;
    GwICpyUcToNet(dest, &copied, 10, "abc", 3, 0, 0, 0);
    EXPECT_EQ(std::string(dest, 10), "abc.......");
    EXPECT_EQ(GwCpyUcToNet(dest, &copied, 0, "abc", 3, 1, 0), 0);
    EXPECT_EQ(copied, 0);
}

TEST(GwCopies, NetworkFormToLocalText)
{
    char dest[16];
    int copied = -1;
    memset(dest, '.', sizeof dest);
    EXPECT_EQ(GwCpyNetToUc(dest, &copied, 16, "h\xc3\xa9llo", 6, 1, 0), 0);
    EXPECT_STREQ(dest, "h##llo");  // bytes above 0x7F have no local form here
    EXPECT_EQ(copied, 7);
    memset(dest, '.', sizeof dest);
    EXPECT_EQ(GwCpyNetToUc(dest, &copied, 4, "abcdefgh", 8, 1, 0), 0);
    EXPECT_EQ(std::string(dest, 5), std::string("abc\0.", 5));
    EXPECT_EQ(copied, 4);
    memset(dest, '.', sizeof dest);
    EXPECT_EQ(GwCpyNetToUc(dest, &copied, 8, "ab cd", 5, 0, 1), 0);
    EXPECT_EQ(std::string(dest, 3), "ab.");
    EXPECT_EQ(copied, 2);
    EXPECT_EQ(GwCpyNetToUc(dest, &copied, 8, "abc\0", 4, 0, 0), 0);
    EXPECT_EQ(copied, 3);  // a trailing zero is not counted without terminate
}

// A ring text stays valid for the next nine calls of its ring.
TEST(GwCopies, RingsKeepTenTexts)
{
    const unsigned char id[8] = {'H', 'D', 'L', '1', '2', ' ', ' ', ' '};
    const char *first = SAP_CMPRCONVID(id, nullptr);
    std::vector<std::string> later;
    std::vector<const char *> texts;
    for (int i = 0; i < 9; i++) {
        std::string s = "text" + std::to_string(i);
        texts.push_back(GwConvNetToUc(s.c_str(), (int)s.size(), 0, 0));
    }
    EXPECT_EQ(std::string(first), "HDL12   ");
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(std::string(texts[(size_t)i]), "text" + std::to_string(i));
    char buf[9];
    EXPECT_STREQ(SAP_CMPRCONVID(id, buf), "HDL12   ");
    EXPECT_STREQ(SAP_CMPRCONVID(nullptr, buf), "");
    // a length beyond the bound or below 0 gives the empty text, not an allocation
    std::string big(GW_CONV_MAX + 1, 'x');
    EXPECT_STREQ(GwConvUcToNet(big.c_str(), (int)big.size(), 0, 0), "");
    EXPECT_STREQ(GwConvNetToUc("abc", -1, 0, 0), "");
    EXPECT_STREQ(GwConvUcToNet("ab cd", 5, 0, 1), "ab");
    // a shrinking ring buffer after a large text
    std::string large(5000, 'y');
    for (int i = 0; i < 10; i++)
        GwConvNetToUc(large.c_str(), (int)large.size(), 0, 0);
    for (int i = 0; i < 10; i++)
        EXPECT_STREQ(GwConvNetToUc("z", 1, 1, 0), "z");
}
