// Trace dumps, display tables and the C-stack trace.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../rscp/iconv_oracle.h"
#include "../rscp/python_oracle.h"
#include "ctrcstack.h"
#include "dpdump.h"
#include "rscptab.h"
#include "trcfile.h"

using DpDump = TraceTest;

// A buffer's address differs from run to run, so the expected dump text has to be built with it at
// run time.
static std::string Addr(const void *p)
{
    char b[32];
    snprintf(b, sizeof b, "%p", p);
    return b;
}

TEST_F(DpDump, TwentyBytesMakeTwoLines)
{
    TrcFile t;
    unsigned char buf[20];
    for (int i = 0; i < 20; i++)
        buf[i] = (unsigned char)('A' + i);
    // The percent sign keeps its single byte 25 in the hex part but is doubled in the text part,
    // which makes that text one character wider. The 0x01 byte shows as a dot.
    buf[2] = '%';
    buf[3] = 0x01;
    // Twenty bytes fill one line of 16 and leave 4 for the second, whose hex and text parts are
    // padded with blanks to keep the columns in place.
    PrBinAll(t.f, "title", buf, sizeof buf, PR_ECHO);
    std::string ruler(72, '-');
    EXPECT_EQ(t.text(), "Adresse   Offset  title\n" + ruler + "\n" + Addr(buf) +
                            "  000000  41422501 45464748 494a4b4c 4d4e4f50 |AB%%.EFGHIJKLMNOP|\n" + Addr(buf + 16) +
                            "  000016  51525354                            |QRST            |\n" + ruler + "\n");
}

TEST_F(DpDump, ModeOutOfRangeOrNoPrintWritesNothing)
{
    TrcFile t;
    char buf[4] = "abc";
    // Each call differs from a printing one in a single point: a mode of 3, a 0 in the place where
    // the others pass 1, and a length of 0.
    DpPrintBin(t.f, "x", buf, 3, 3, 1, 0);
    DpPrintBin(t.f, "x", buf, 3, 0, 0, 0);
    DpPrintBin(t.f, "x", buf, 0, 0, 1, 0);
    EXPECT_EQ(t.text(), "");
}

static std::string HexColumns(const std::string &dump, int line)
{
    // the hex part of the given data line (0-based), groups joined
    size_t p = 0;
    for (int i = 0; i < line + 2; i++)
        p = dump.find('\n', p) + 1;
    std::string l = dump.substr(p, dump.find('\n', p) - p);
    // The address has no fixed width, so the first double blank marks its end. Adding 10 skips
    // that gap, the six offset digits and the next gap. The 36 characters then cover four groups
    // of eight digits, three blanks between them and one after.
    std::string hex = l.substr(l.find("  ") + 10, 36);
    std::string out;
    for (char c : hex)
        if (c != ' ')
            out += c;
    return out;
}

TEST_F(DpDump, GatewayHeaderFieldsHiddenInTheDumpOnly)
{
    TrcFile t;
    std::vector<unsigned char> req(96, 0x11);
    req[0] = 3;
    req[1] = 17;
    // This copy proves that hiding the bytes changes the printed text and leaves the caller's
    // request as it was.
    std::vector<unsigned char> before = req;
    PrAppcAll(t.f, "req", req.data(), req.size(), PR_ECHO);
    EXPECT_EQ(req, before);
    std::string dump = t.text();
    EXPECT_EQ(HexColumns(dump, 3), "58585858585858581111111111111111");  // bytes 48..55
    EXPECT_EQ(HexColumns(dump, 2), "11111111111111111111111111111111");

    // type 202 with a newer header: the record fills the end of the buffer
    TrcFile t2;
    std::vector<unsigned char> r2(400, 0x22);
    r2[0] = 5;
    r2[1] = 202;
    r2[30] = 0x04;
    PrAppcAll(t2.f, "req", r2.data(), r2.size(), PR_ECHO);
    std::string d2 = t2.text();
    // The record of 268 bytes starts at 400 - 268 = 132, and the hidden bytes lie 156 further on,
    // at 288.
    size_t hidden = 400 - 268 + 156;  // 288 = line 18
    // The hidden bytes must open a line, because HexColumns returns one whole line and the
    // expected text begins with the X codes.
    EXPECT_EQ(hidden % 16, 0u);
    EXPECT_EQ(HexColumns(d2, (int)(hidden / 16)), "58585858585858582222222222222222");

    // a header too short for its fields is read and written within its length
    TrcFile t3;
    unsigned char tiny[50] = {3, 17};
    PrAppcAll(t3.f, "tiny", tiny, sizeof tiny, PR_ECHO);
    EXPECT_EQ(HexColumns(t3.text(), 3), "5858");
}

TEST_F(DpDump, ConnDataMaskedInItsCharacterSet)
{
    TrcFile t;
    std::string data;
    // The secret is in EBCDIC here, so a search for its ASCII bytes would not find it in the
    // buffer.
    ASSERT_TRUE(IconvConvert("ISO-8859-1", "IBM273", "CONNECT to partner with secret=abcdefgh more", &data));
    std::string before = data;
    PrAppc2All(t.f, "conn", data.data(), data.size(), PR_TO_ASCII);
    EXPECT_EQ(data, before);
    std::string dump = t.text();
    // bytes 27 to 34 ("ret=abcd") hidden, shown through the EBCDIC display table
    EXPECT_NE(dump.find("|CONNECT to partn|"), std::string::npos) << dump;
    // The eight hidden bytes cross a line boundary: 27 to 31 give five X at the end of this line,
    // and 32 to 34 give three at the start of the next.
    EXPECT_NE(dump.find("|er with secXXXXX|"), std::string::npos) << dump;
    EXPECT_NE(dump.find("|XXXefgh more    |"), std::string::npos) << dump;
}

// Python's codecs, not the generator's iconv, are the reference here (its
// IBM 273 reads 0xBC as an overline, which the rules replace anyway).
TEST(DpDisplayTables, FollowIbm273WithDisplayRules)
{
    std::vector<int> a2e = PythonByteMap("latin_1", "cp273"), e2a = PythonByteMap("cp273", "latin_1");
    // The size checks stop the test before the loops index 256 entries of each map.
    ASSERT_EQ(a2e.size(), 256u);
    ASSERT_EQ(e2a.size(), 256u);
    for (int a = 0; a < 256; a++) {
        int want = a2e[a];
        // Control characters and the two listed codes become 0x40, the EBCDIC blank. The tab is
        // left out of the range and gets its own value below.
        if ((a < 0x20 && a != 0x09) || (a >= 0x7F && a <= 0x9F) || a == 0xAD || a == 0xB8)
            want = 0x40;
        if (a == 0x09)
            want = 0x05;
        // This and the next two replacements have their mirror in the second loop, for example
        // 0xDE to 0x8E here and 0x8E to 0xDE there, so these characters survive a trip through
        // both tables.
        if (a == 0xDE)
            want = 0x8E;
        if (a == 0xFE)
            want = 0xAE;
        if (a == 0xAF)
            want = 0xBC;
        EXPECT_EQ(ct_ascii_to_ebcdic[a], want) << "Latin-1 " << a;
    }
    for (int e = 0; e < 256; e++) {
        int want = e2a[e];
        // The order matters: this rule blanks everything below 0x40, and the later ones bring back
        // tab (0x05) and line feed (0x25). The line feed works one way only, since the first loop
        // turns 0x0A into a blank.
        if (e < 0x40 || e == 0xFF || e == 0xCA || e == 0x9D)
            want = 0x20;
        if (e == 0x05)
            want = 0x09;
        if (e == 0x25)
            want = 0x0A;
        if (e == 0x8E)
            want = 0xDE;
        if (e == 0xAE)
            want = 0xFE;
        if (e == 0xBC)
            want = 0xAF;
        EXPECT_EQ(ct_ebcdic_to_ascii[e], want) << "EBCDIC " << e;
    }
}

// C linkage keeps the symbol name unmangled so that it can be compared as written, and noinline
// keeps calls from being merged into their callers.
extern "C" __attribute__((noinline)) int tarvex_stack_probe(int x) { return x * 3 + 1; }

TEST_F(DpDump, StackTraceAndSymbolLookup)
{
    TrcFile t;
    CTrcStack2(t.f);
    std::string out = t.text();
    // With a start position of 0, rfind can match only at the very beginning, so this tests that
    // the output starts with the heading.
    EXPECT_EQ(out.rfind("------------------ C-STACK ----------------------\n", 0), 0u) << out;
    EXPECT_NE(out.find("[0x"), std::string::npos);
    EXPECT_NE(out.find("-------------------------------------------------\n"), std::string::npos);

    Dl_info info;
    ASSERT_NE(dladdr((void *)&tarvex_stack_probe, &info), 0);
    // Two bytes past the entry point make the lookup find the function that contains an address,
    // as a stack trace needs, and not just an exact match.
    unsigned long addr = (unsigned long)&tarvex_stack_probe + 2;
    unsigned long base = (unsigned long)info.dli_fbase;
    // a position-independent program holds offsets from its load address
    unsigned long best = 0;
    char name[64];
    GetFunctionName(addr - base, &best, name, sizeof name);
    // An empty name means that nothing matched. A program linked at a fixed address holds absolute
    // values, so the full address is tried next, with best back at 0 so that the first try cannot
    // influence it.
    if (name[0] == 0) {
        best = 0;
        GetFunctionName(addr, &best, name, sizeof name);
    }
    EXPECT_STREQ(name, "tarvex_stack_probe");
    // Five bytes hold four characters and the closing NUL, so the name is cut to "tarv".
    char small[5];
    best = 0;
    GetFunctionName(addr - base, &best, small, sizeof small);
    if (small[0] == 0) {
        best = 0;
        GetFunctionName(addr, &best, small, sizeof small);
    }
    EXPECT_STREQ(small, "tarv");
}

TEST(DpStack, DamagedProgramFilesGiveNoName)
{
    char path[] = "/tmp/tarvex_elf_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    Elf64_Ehdr eh;
    memset(&eh, 0, sizeof eh);
    // A good magic number and class let the header pass as a 64-bit ELF file, so that the section
    // table's position and size are what is put to the test.
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_shoff = 0xFFFFFFFFFFFFFF00ull;  // far outside the file
    // The offset lies 256 below 2^64 and the table would take 60000 * 64 = 3840000 bytes. Their
    // sum wraps to 3839744, so a bounds check that merely adds the two sees a small number.
    eh.e_shnum = 60000;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    ASSERT_EQ(write(fd, &eh, sizeof eh), (ssize_t)sizeof eh);
    close(fd);
    unsigned long best = 0;
    // The "x" shows that the call empties the name itself when it finds nothing.
    char name[32] = "x";
    GetFunctionNameFromFile(path, 0x1000, &best, name, sizeof name);
    EXPECT_STREQ(name, "");
    unlink(path);
}
