// CPI-C support services: the code tables against iconv and Python's cp273,
// the CONVERT file and its errors, the argument vector, the logon record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cpicconv.h"
#include "cpicglob.h"
#include "cpicrows.h"
#include "cpicsupp.h"
#include "cpictrc.h"
#include "cpictest.h"
#include "src/krn/rscp/python_oracle.h"

// The iconv program over all 256 bytes: one output byte per input byte.
static std::string IconvAll(const char *from, const char *to)
{
    // mkstemp replaces the six X's in place, so the template must be a writable array and not a
    // string literal.
    char name[] = "/tmp/tarvex_iconv_XXXXXX";
    int fd = mkstemp(name);
    std::string all;
    for (int b = 0; b < 256; b++)
        all += (char)b;
    // An ASSERT would need a void function, so a failure here is recorded and the helper goes on;
    // the caller asserts the 256-byte size before it indexes the result.
    EXPECT_EQ(write(fd, all.data(), all.size()), 256);
    close(fd);
    std::string cmd = std::string("iconv -f ") + from + " -t " + to + " " + name;
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    // An int keeps the output byte 0xFF apart from EOF; with a char, one of the 256 output bytes
    // could end the loop early.
    int c;
    while (p != nullptr && (c = fgetc(p)) != EOF)
        out += (char)c;
    if (p != nullptr)
        pclose(p);
    unlink(name);
    return out;
}

// Python's cp273 codec per byte: its value, or -1 where it has none.
static std::vector<int> PythonCp273(bool encode)
{
    // Latin-1 maps the bytes 0 to 255 to the same code points, so it serves as the neutral side of
    // either direction. A byte that raises still prints a line, which keeps line number and byte
    // value equal. The -1 can match no unsigned char, so such a byte passes only if it is among
    // the listed exceptions.
    auto lines = RunPython(std::string("import sys\nfor b in range(256):\n    try:\n        print(") +
                               (encode ? "bytes([b]).decode('latin-1').encode('cp273')[0]"
                                       : "bytes([b]).decode('cp273').encode('latin-1')[0]") +
                               ")\n    except Exception:\n        print(-1)\n",
                           {});
    std::vector<int> out;
    for (auto &l : lines)
        out.push_back(std::stoi(l));
    return out;
}

// The conversion tables belong to the process, not to a test, so the fixture copies them before a
// test and writes the copy back afterwards. The temporary files and the CONVERT variable are also
// removed here, before the base fixture puts the trace file back.
class CpicSupport : public CpicTest {
protected:
    unsigned char saved[CPIC_CONV_TAB_LN];
    // Paths made by file(), unlinked in TearDown, so a test that stops at a failed ASSERT leaves
    // none behind.
    std::vector<std::string> files;
    void SetUp() override
    {
        CpicTest::SetUp();
        memcpy(saved, CpicConvTabs(), sizeof saved);
    }
    void TearDown() override
    {
        memcpy(CpicConvTabs(), saved, sizeof saved);
        for (auto &f : files)
            unlink(f.c_str());
        unsetenv("CONVERT");
        CpicTest::TearDown();
    }
    // Writes the content unchanged to a new temporary file and returns its path; nothing is
    // appended, so a case that needs a newline supplies it.
    std::string file(const std::string &content)
    {
        char name[] = "/tmp/tarvex_conv_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
        files.push_back(name);
        return name;
    }
    // Gives two upper-case digits per value, for example 10 becomes "0A" and 255 becomes "FF".
    // Values must lie in 0 to 255, since v >> 4 indexes a table of 16 digits.
    static std::string hex(const std::vector<int> &values)
    {
        static const char d[] = "0123456789ABCDEF";
        std::string s;
        for (int v : values)
            s += std::string(1, d[v >> 4]) + d[v & 15];
        return s;
    }
};

// A byte listed in the rows must convert to the value of its row; any other byte must agree with
// iconv and with Python, so a difference between the two oracles fails as well.
TEST_F(CpicSupport, BuiltInTablesAgainstIconvAndPythonApartFromTheListedExceptions)
{
    std::map<int, int> a2e, e2a;
    for (const CpicRow &r : CpicRows("a2e"))
        a2e[std::stoi(r[0])] = std::stoi(r[1]);
    for (const CpicRow &r : CpicRows("e2a"))
        e2a[std::stoi(r[0])] = std::stoi(r[1]);
    // The maps hold one entry per distinct byte, so a duplicate row would lower the count, and
    // rows that fail to load cannot turn the exceptions off unnoticed.
    ASSERT_EQ(a2e.size(), 70u);
    ASSERT_EQ(e2a.size(), 70u);
    std::string iconvOut = IconvAll("ISO-8859-1", "IBM273"), iconvIn = IconvAll("IBM273", "ISO-8859-1");
    ASSERT_EQ(iconvOut.size(), 256u);
    ASSERT_EQ(iconvIn.size(), 256u);
    std::vector<int> pyOut = PythonCp273(true), pyIn = PythonCp273(false);
    ASSERT_EQ(pyOut.size(), 256u);
    ASSERT_EQ(pyIn.size(), 256u);
    for (int b = 0; b < 256; b++) {
        if (a2e.count(b)) {
            EXPECT_EQ(ToEbcdic((unsigned char)b), a2e[b]) << "ascii_to_ebcdic " << b;
        } else {
            // The cast is needed where char is signed: the output byte 0xC1 would otherwise
            // compare as -63.
            EXPECT_EQ(ToEbcdic((unsigned char)b), (unsigned char)iconvOut[b]) << "ascii_to_ebcdic " << b;
            EXPECT_EQ(ToEbcdic((unsigned char)b), pyOut[b]) << "ascii_to_ebcdic " << b;
        }
        if (e2a.count(b)) {
            EXPECT_EQ(ToASCII((unsigned char)b), e2a[b]) << "ebcdic_to_ascii " << b;
        } else {
            EXPECT_EQ(ToASCII((unsigned char)b), (unsigned char)iconvIn[b]) << "ebcdic_to_ascii " << b;
            EXPECT_EQ(ToASCII((unsigned char)b), pyIn[b]) << "ebcdic_to_ascii " << b;
        }
        EXPECT_EQ(Echo((unsigned char)b), b);
    }
}

// 512 values: the first table reversed, the second counting up.
static std::vector<int> SampleValues()
{
    std::vector<int> v;
    for (int i = 0; i < 256; i++)
        v.push_back(255 - i);
    for (int i = 0; i < 256; i++)
        v.push_back(i);
    return v;
}

// The two halves of the sample differ, 255 - b against b, so tables loaded in the wrong order
// would show. The remark after each line ends in "00FF", which are valid hex digits, so the load
// succeeds only if everything after the first blank is ignored.
TEST_F(CpicSupport, ConvertFileWithCommentsLoadsBothTables)
{
    std::string digits = hex(SampleValues()), content;
    for (int line = 0; line < 16; line++)
        content += digits.substr((size_t)line * 64, 64) + "   * line " + std::to_string(line) + " 00FF\n";
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(SAP_CMLOADCONVTAB(file(content).c_str(), &rc), 0);
    for (int b = 0; b < 256; b++) {
        EXPECT_EQ(ToEbcdic((unsigned char)b), 255 - b);
        EXPECT_EQ(ToASCII((unsigned char)b), b);
    }
    EXPECT_NE(traced().find("SAP_CMLOADCONVTAB: conv table "), std::string::npos);
    // A load on request clears the flag, so the first conversion will not try the CONVERT file
    // over it.
    EXPECT_EQ(cpic_load_convtab, 0);

    // one long line is read in pieces of 100 characters
    memcpy(CpicConvTabs(), saved, sizeof saved);
    // The saved tables were put back first, so the 255 for byte 0 must come from this load and not
    // from the one above.
    ASSERT_EQ(SAP_CMLOADCONVTAB(file(digits + "\n").c_str(), &rc), 0);
    EXPECT_EQ(ToEbcdic(0), 255);
}

// Each bad file must be refused as a whole: return code 20, the reason in the error fields, and
// not one byte of either table changed.
TEST_F(CpicSupport, ConvertFileErrorsLeaveTheTables)
{
    std::string digits = hex(SampleValues());
    // Both tables need exactly 1024 digits. In the third case a blank after 60 digits hides the 4
    // behind it, so 60 + 960 = 1020 count. In the fourth, G (hex 47) follows 100 good digits and a
    // newline; it is reported at offset 100, so the newline is not counted. A tab does not end a
    // line as a blank does: it is an illegal character, its code padded to two places.
    struct Case {
        std::string content;
        int code;
        std::string detail;
    } cases[] = {
        {digits.substr(1), 495, "wrong size: 1023"},
        {digits + "AB", 495, "wrong size: 1026"},
        // a blank ends what counts of its line
        {digits.substr(0, 60) + " " + digits.substr(60, 4) + "\n" + digits.substr(64), 495, "wrong size: 1020"},
        {digits.substr(0, 100) + "\n" + "G" + digits.substr(101), 495, "illegal char with code 47 at offset 100"},
        {digits.substr(0, 10) + "\t" + digits.substr(11), 495, "illegal char with code  9 at offset 10"},
    };
    for (const Case &c : cases) {
        std::string name = file(c.content);
        CM_RETURN_CODE rc = 0;
        // Without this, fields left by the case before could satisfy the checks below.
        ErrClear();
        EXPECT_EQ(SAP_CMLOADCONVTAB(name.c_str(), &rc), 20) << c.detail;
        EXPECT_EQ(rc, 20);
        EXPECT_EQ(errField(ERR_FLD_RC), std::to_string(c.code));
        EXPECT_EQ(errField(ERR_FLD_COMPONENT), "CPIC");
        EXPECT_EQ(errField(ERR_FLD_DETAIL), c.detail);
        EXPECT_EQ(errField(ERR_FLD_ERROR), "file " + name + ", illegal convert table, " + c.detail);
        EXPECT_EQ(memcmp(CpicConvTabs(), saved, sizeof saved), 0) << c.detail;
    }
    CM_RETURN_CODE rc;
    EXPECT_EQ(SAP_CMLOADCONVTAB("/nonexistent/conv", &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_RC), "494");
    EXPECT_EQ(errField(ERR_FLD_ERROR), "file /nonexistent/conv, with convert table not found");
    // With no name given and CONVERT unset, the call still returns 20 but records no error, only a
    // trace line; the old error must be cleared first for ErrIsAInfo to show that.
    ErrClear();
    unsetenv("CONVERT");
    EXPECT_EQ(SAP_CMLOADCONVTAB(nullptr, &rc), 20);
    EXPECT_EQ(ErrIsAInfo(), 0);
    EXPECT_NE(traced().find("SAP_CMLOADCONVTAB: no standard conv table found\n"), std::string::npos);
}

// The first argument picks the table, 1 for ToEbcdic and 2 for ToASCII; the hex pairs are stored
// from the index upward.
TEST_F(CpicSupport, PatchingOneTable)
{
    CM_RETURN_CODE rc;
    // Kept to show that a patch of table 1 leaves the same index of table 2 alone.
    unsigned char before42 = ToASCII(0x42);
    EXPECT_EQ(SAP_CMMODCONVTAB(1, 0x41, "C1C2", &rc), 0);
    EXPECT_EQ(ToEbcdic(0x41), 0xC1);
    EXPECT_EQ(ToEbcdic(0x42), 0xC2);
    EXPECT_EQ(ToASCII(0x42), before42);
    // Two bytes from index 254 end exactly on the last entry, 255; lower-case digits are accepted
    // too.
    EXPECT_EQ(SAP_CMMODCONVTAB(2, 254, "0a0B", &rc), 0);
    EXPECT_EQ(ToASCII(254), 0x0A);
    EXPECT_EQ(ToASCII(255), 0x0B);
    EXPECT_EQ(SAP_CMMODCONVTAB(1, 7, "", &rc), 0);

    // The patches above changed the tables, so the failing cases below need a new state to compare
    // with.
    memcpy(saved, CpicConvTabs(), sizeof saved);
    // Two bytes at 255 would run past the table, and three digits are not whole bytes; both are
    // reported as a wrong length. A bad index is shown in hex, so 256 appears as 100 and -1 as
    // FFFFFFFF. In the last case C1 is valid but must not be stored, because Z follows it.
    struct Case {
        int index;
        const char *hex;
        int code;
        const char *detail;
    } cases[] = {
        {255, "C1C2", 496, "wrong length 4"},
        {0, "C1C", 496, "wrong length 3"},
        {256, "C1", 496, "wrong index: 100"},
        {-1, "C1", 496, "wrong index: FFFFFFFF"},
        {3, "C1Z2", 495, "illegal char with code 5A at offset 2"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SAP_CMMODCONVTAB(1, c.index, c.hex, &rc), 20) << c.detail;
        EXPECT_EQ(rc, 20);
        EXPECT_EQ(errField(ERR_FLD_RC), std::to_string(c.code));
        EXPECT_EQ(errField(ERR_FLD_DETAIL), c.detail);
        EXPECT_EQ(memcmp(CpicConvTabs(), saved, sizeof saved), 0) << c.detail;
    }
    // This reads the error of the last case, so that case must stay last; the patch text takes the
    // place of the file name in the message.
    EXPECT_EQ(errField(ERR_FLD_ERROR),
              "file C1Z2, illegal convert table, illegal char with code 5A at offset 2");
}

// The first conversion of a process tries the CONVERT file once; patching
// or loading before it cancels that attempt.
TEST_F(CpicSupport, FirstConversionLoadsConvertOnce)
{
    std::string name = file(hex(SampleValues()));
    setenv("CONVERT", name.c_str(), 1);
    cpic_load_convtab = 1;
    unsigned char data[] = {'A', 'B', 0xE4};
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(STCNVO(data, 3, &rc), 0);
    EXPECT_EQ(rc, 0);
    // 'A' is 65 and comes out as 190; 0xE4 is 228 and comes out as 27.
    EXPECT_EQ(data[0], 255 - 'A');
    EXPECT_EQ(data[2], 255 - 0xE4);
    EXPECT_EQ(STCNVI(data, 3, &rc), 0);
    EXPECT_EQ(data[0], 255 - 'A');  // the loaded second table is the identity
    memcpy(CpicConvTabs(), saved, sizeof saved);
    EXPECT_EQ(STCNVO(data, 1, &rc), 0);  // no second attempt
    EXPECT_EQ(data[0], ToEbcdic(255 - 'A'));

    cpic_load_convtab = 1;
    ASSERT_EQ(SAP_CMMODCONVTAB(1, 0, "", &rc), 0);  // an empty patch changes nothing, cancels nothing
    EXPECT_EQ(cpic_load_convtab, 1);
    ASSERT_EQ(SAP_CMMODCONVTAB(1, 0x20, "40", &rc), 0);
    EXPECT_EQ(cpic_load_convtab, 0);
    unsigned char a = 'A';
    STCNVO(&a, 1, &rc);
    // CONVERT still names the sample file, which would turn 'A' into 190; 0xC1 shows that the
    // patch kept it from being loaded.
    EXPECT_EQ(a, 0xC1);

    // a failing CONVERT file leaves the built-in tables
    cpic_load_convtab = 1;
    setenv("CONVERT", "/nonexistent/conv", 1);
    a = 'A';
    STCNVO(&a, 1, &rc);
    // The failed load is not passed on to the caller of the conversion.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(a, 0xC1);
}

TEST_F(CpicSupport, LocalTextAndEbcdicAndTheReplacementCharacter)
{
    std::string expected;
    std::string text = "Gr\xfc\xdf Gott #1";
    unsigned char out[32];
    int n = 0;
    CM_RETURN_CODE rc = -1;
    EXPECT_EQ(SAP_CMCNVO_UC(text.data(), (int)text.size(), out, &n, &rc), 0);
    EXPECT_EQ(n, (int)text.size());
    // The expected bytes come from code page 500, not 273 as for the tables above. The umlaut and
    // the sharp s tell them apart: 0xfc is 0xDC in 500 but 0xD0 in 273.
    auto py = RunPython("import sys\nprint('Gr\\xfc\\xdf Gott #1'.encode('cp500').hex())\n", {});
    ASSERT_EQ(py.size(), 1u);
    EXPECT_EQ(ToHex(out, text.size()), py[0]);
    char back[32];
    EXPECT_EQ(SAP_CMCNVI_UC(out, n, back, &n, &rc), 0);
    EXPECT_EQ(std::string(back, (size_t)n), text);
    EXPECT_EQ(SAP_CMREPCHAR_UC('?', &rc), 0);
    EXPECT_EQ(cpic_rep_char, '?');
    EXPECT_NE(traced().find("SAP_CMREPCHAR_UC: set default replace character to ?\n"), std::string::npos);
}

// st_arg_ptr is a global that vec() points into this fixture's members, so it is cleared before
// they are destroyed.
class CpicArgs : public CpicSupport {
protected:
    std::vector<std::string> store;
    std::vector<char *> argv;
    void TearDown() override
    {
        st_arg_ptr = nullptr;
        CpicSupport::TearDown();
    }
    // Builds a null-terminated argument vector and makes it the current one. The entries point
    // into the strings of store, so each call invalidates the pointers obtained from the call
    // before.
    char **vec(std::vector<std::string> v)
    {
        store = std::move(v);
        argv.clear();
        for (auto &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        st_arg_ptr = argv.data();
        return argv.data();
    }
};

// A keyword match wins wherever it stands, and the text after the prefix is returned; otherwise
// the entry at the given position is used. Position 0 means keyword only, and a position past the
// end gives null. The first match counts even when nothing follows its prefix.
TEST_F(CpicArgs, SearchByKeywordOrPosition)
{
    struct Case {
        std::vector<std::string> vector;
        const char *prefix;
        int position;
        const char *want;
    } cases[] = {
        {{"prog", "GWSERV=3300", "GWHOST=hostA"}, "GWHOST=", 1, "hostA"},
        {{"prog", "hostB", "3300"}, "GWHOST=", 1, "hostB"},
        {{"prog", "hostB", "3300"}, "GWSERV=", 2, "3300"},
        {{"prog"}, "GWHOST=", 1, nullptr},
        {{"prog", "hostB"}, "GWSERV=", 2, nullptr},
        {{"prog", "hostB"}, "TP=", 0, nullptr},
        {{"TP=entry0", "x"}, "TP=", 0, nullptr},  // entry 0 is the program, never a keyword
        {{"prog", "TP=", "TP=second"}, "TP=", 0, ""},
    };
    for (const Case &c : cases) {
        vec(c.vector);
        const char *got = StSearchPar(c.prefix, c.position);
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr) << c.prefix;
        else
            EXPECT_STREQ(got, c.want) << c.prefix;
    }
    st_arg_ptr = nullptr;
    EXPECT_EQ(StSearchPar("TP=", 1), nullptr);
}

TEST_F(CpicArgs, ProgramNameFromThePath)
{
    struct Case {
        const char *path;
        const char *name;
    } cases[] = {
        {"/usr/local/bin/prog.old", "prog"}, {"C:\\bin\\prog.exe", "prog"}, {"dir/", ""},
        {"DKA0:[bin]prog;3", "prog"},        {"gw>prog", "prog"},            {"plain", "plain"},
        {"a.b;c", "a"},
    };
    for (const Case &c : cases) {
        char **v = vec({c.path});
        EXPECT_STREQ(CMGetDest(v), c.name) << c.path;
    }
    char *empty[] = {nullptr};
    EXPECT_EQ(CMGetDest(empty), nullptr);
    EXPECT_EQ(CMGetDest(nullptr), nullptr);

    // The limit of 7 does not count the terminator, hence 8 bytes. Copying also stops at the first
    // blank.
    char dest[8];
    StrCopy(dest, "host name", 7);
    EXPECT_STREQ(dest, "host");
    StrCopy(dest, "abcdefghij", 7);
    EXPECT_STREQ(dest, "abcdefg");
}

// Each failure has its own error number: 486 for no vector, 487 for a vector with no entries, 488
// for no host at position 1 and 489 for no service at position 2. Only the first returns 19, the
// others 20.
TEST_F(CpicArgs, GatewayHostServiceAndConnectionIndex)
{
    CM_RETURN_CODE rc;
    char *out = nullptr;
    st_arg_ptr = nullptr;
    EXPECT_EQ(SAP_CMGWHOST(&out, &rc), 19);
    EXPECT_EQ(rc, 19);
    EXPECT_EQ(errField(ERR_FLD_RC), "486");
    EXPECT_EQ(errField(ERR_FLD_COMPONENT), "CPIC (TCP/IP)");
    char *none[] = {nullptr};
    st_arg_ptr = none;
    EXPECT_EQ(SAP_CMGWHOST(&out, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_RC), "487");
    vec({"prog"});
    EXPECT_EQ(SAP_CMGWHOST(&out, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_RC), "488");
    char **v = vec({"prog", "gwhost"});
    EXPECT_EQ(SAP_CMGWSERV(&out, &rc), 20);
    EXPECT_EQ(errField(ERR_FLD_RC), "489");
    EXPECT_EQ(errField(ERR_FLD_ERROR), "no service name in argument list");
    EXPECT_EQ(SAP_CMGWHOST(&out, &rc), 0);
    EXPECT_EQ(out, v[1]);  // the stored pointer itself
    v = vec({"prog", "gwhost", "sapgw07", "IDX=70000"});
    EXPECT_EQ(SAP_CMGWSERV(&out, &rc), 0);
    EXPECT_EQ(out, v[2]);
    // Only the low 16 bits of the number survive: 70000 - 65536 = 4464.
    EXPECT_EQ(CpicGetConnIdx(), 4464);
    vec({"prog", "IDX=-1"});
    EXPECT_EQ(CpicGetConnIdx(), -1);
    vec({"prog", "IDX=12"});
    EXPECT_EQ(CpicGetConnIdx(), 12);
    vec({"prog", "12"});
    // The index has no positional form: a bare "12" is not taken, and -1 stands for no index.
    EXPECT_EQ(CpicGetConnIdx(), -1);
    st_arg_ptr = nullptr;
    EXPECT_EQ(CpicGetConnIdx(), -1);
}

// The level from "CPIC_TRACE=" of the vector is taken once per process.
static int TraceLevelTwice()
{
    // Static, because st_arg_ptr still refers to these vectors after SAP_CMACCP returns.
    static char a0[] = "prog", a1[] = "CPIC_TRACE=2", b1[] = "CPIC_TRACE=3";
    static char *first[] = {a0, a1, nullptr};
    static char *second[] = {a0, b1, nullptr};
    setenv("CPIC_TRACE_DIR", "/dev/null", 1);  // no file can be made there
    unsetenv("CPIC_TRACE");
    ct_level = 0;
    SAP_CMACCP(first);
    int l1 = ct_level;
    SAP_CMACCP(second);
    // Packs three results into one exit status: 2 * 10 + 2 + 100 = 122. Had the second vector
    // changed the level it would be 123, and without the 100 the second vector was not stored.
    return l1 * 10 + ct_level + (st_arg_ptr == second ? 100 : 0);
}

TEST(CpicArgsDeathTest, TraceLevelFromTheVectorOnce)
{
    // The threadsafe style starts the test program anew for this test, so no earlier test can have
    // used up the one-time setting.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(TraceLevelTwice()), testing::ExitedWithCode(122), "");
}

// The expected record is built from the layout rows, put into EBCDIC by Python and compared byte
// by byte with what SAP_CMLOGON writes.
TEST_F(CpicArgs, LogonRecordLayout)
{
    const char *texts[7] = {"abcdefg", "hijklmn", "opqrs", "tuvwxyz0123456789", "ab\xe4\xf6\xfc\xdf.-+*", "user",
                            "a long seventh text that does not fit in thirty"};
    const char chars[2] = {'x', 'y'};
    std::string expectedLocal(CPIC_LOGON_LN, ' ');
    // Texts and single characters are counted apart, as the rows take the next one of their own
    // kind. A row of neither kind leaves its place blank.
    int t = 0, c = 0;
    auto rows = CpicRows("logon");
    ASSERT_EQ(rows.size(), 11u);
    for (const CpicRow &r : rows) {
        int first = std::stoi(r[0]), last = std::stoi(r[1]), max = std::stoi(r[3]);
        if (r[2] == "text") {
            std::string s = std::string(texts[t++]).substr(0, (size_t)max);
            // Ensures that the cut text fits between the row's first and last offset, so the loop
            // cannot run into the next field.
            ASSERT_LE((int)s.size(), last - first + 1);
            for (size_t i = 0; i < s.size(); i++)
                expectedLocal[(size_t)first + i] = (char)toupper((unsigned char)s[i]);
        } else if (r[2] == "char") {
            expectedLocal[(size_t)first] = (char)toupper(chars[c++]);
        }
    }
    // the whole record in EBCDIC (code page 273), by Python
    std::string hexLocal = ToHex(expectedLocal.data(), expectedLocal.size());
    // The record travels as hex, so bytes above 127 reach Python unchanged whatever its input
    // encoding.
    auto py = RunPython("import sys\nprint(bytes.fromhex(sys.stdin.readline().strip()).decode('latin-1')"
                        ".encode('cp273').hex())\n",
                        {hexLocal});
    ASSERT_EQ(py.size(), 1u);

    unsigned char buf[80];
    // Carries the buffer size in and the record length out.
    int len = (int)sizeof buf;
    CM_RETURN_CODE rc = -1;
    unsigned char *rec = SAP_CMLOGON(buf, &len, texts[0], texts[1], chars[0], texts[2], texts[3], texts[4], chars[1],
                                     texts[5], texts[6], &rc);
    ASSERT_EQ(rec, buf);
    EXPECT_EQ(len, CPIC_LOGON_LN);
    EXPECT_EQ(rc, -1);  // written only on failure
    EXPECT_EQ(ToHex(rec, CPIC_LOGON_LN), py[0]);

    // the thread's own buffer, reused
    unsigned char *own = SAP_CMLOGON(nullptr, nullptr, "a", "b", 'c', "d", "e", "f", 'g', "h", "i", &rc);
    ASSERT_NE(own, nullptr);
    // Null texts and zero characters must overwrite the record of the call before with EBCDIC
    // blanks, 0x40.
    EXPECT_EQ(SAP_CMLOGON(nullptr, &len, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &rc),
              own);
    EXPECT_EQ(own[0], 0x40);
    EXPECT_EQ(own[8], 0x40);

    // the record may carry a password: no level traces any of its texts
    ct_level = 3;
    SAP_CMLOGON(nullptr, &len, "a", "b", 'c', "d", "Kanarienvogel", "f", 'g', "h", "i", &rc);
    // The record holds its texts in upper case, so both spellings are looked for.
    EXPECT_EQ(traced().find("KANARIEN"), std::string::npos);
    EXPECT_EQ(traced().find("Kanarien"), std::string::npos);
    ct_level = 2;

    // One byte too few is already refused: null is returned, and this time rc is written.
    len = CPIC_LOGON_LN - 1;
    EXPECT_EQ(SAP_CMLOGON(buf, &len, "a", "b", 'c', "d", "e", "f", 'g', "h", "i", &rc), nullptr);
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(errField(ERR_FLD_RC), "450");
    EXPECT_EQ(errField(ERR_FLD_ERROR), "no memory available (75 bytes)");
    CpicTrcFree(nullptr);
}

TEST(CpicVersion, VersionAndRelease)
{
    EXPECT_EQ(SAP_CMGETVERSION(), 3);
    EXPECT_EQ(SAP_CMINIT(), 0);
    // Filled with x so that a missing terminator would show: "46" would then read on into the
    // filler.
    char buf[8] = "xxxxxxx";
    // The size includes the terminator, so 3 bytes leave room for two characters of "46D". A size
    // of 0 or a null buffer gives 24.
    EXPECT_EQ(SAP_CMGETRELEASE(buf, 3), 0);
    EXPECT_STREQ(buf, "46");
    EXPECT_EQ(SAP_CMGETRELEASE(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "46D");
    EXPECT_EQ(SAP_CMGETRELEASE(buf, 0), 24);
    EXPECT_EQ(SAP_CMGETRELEASE(nullptr, 8), 24);
}
