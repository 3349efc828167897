// Document typing rules: the file format, matching over crafted bytes and
// the command escapes.
#include "pagesize.h"
#include "typerules.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads rules from text; returns them with whatever went to stderr.
TypeRules* parse(const std::string& text, std::string* err = nullptr)
{
    FILE* fp = fmemopen((void*) text.data(), text.size(), "r");
    testing::internal::CaptureStderr();
    TypeRules* tr = TypeRules::read(fp, "rules");
    std::string e = testing::internal::GetCapturedStderr();
    fclose(fp);
    if (err)
        *err = e;
    return tr;
}

// What the rules say about `data`: the chosen command, "<none>" when no rule
// matches.
std::string typeOf(const TypeRules& tr, const std::string& data)
{
    const TypeRule* r = tr.match(data.data(), (u_int) data.size());
    return r ? std::string((const char*) r->getCmd()) : "<none>";
}

TEST(TypeRules, ParseMessagesAndDroppedLines)
{
    std::string err;
    TypeRules* tr = parse("# comment\n"
                          "\n"
                          "string\t%!\tps\tno offset\n"
                          "0\tfloat\t1\ttiff\tbad type\n"
                          "0\tstring\tno tab after the value\n"
                          "0\tshort\t=\ttiff\tno value\n"
                          "0\tbyte\t1\tgif\tbad result\n"
                          "0\tbyte\t65\tps\tkept\n",
                          &err);
    EXPECT_EQ(err, "rules: line 3: Missing file offset\n"
                   "rules: line 4: Unknown datatype \"float\"\n"
                   "rules: line 6: Missing match value\n"
                   "rules: line 7: Unknown result \"gif\"\n");
    ASSERT_EQ(tr->length(), 1u);
    EXPECT_EQ(typeOf(*tr, "A"), "kept");
    EXPECT_EQ((*tr)[0].getResult(), TypeRule::POSTSCRIPT);
    delete tr;
}

TEST(TypeRules, MissingFile)
{
    testing::internal::CaptureStderr();
    TypeRules* tr = TypeRules::read(fxStr("/nonexistent/typerules"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/nonexistent/typerules: Can not open type rules file.\n");
    EXPECT_EQ(tr, nullptr);
}

// Type words are matched by prefix, in a fixed order.
TEST(TypeRules, TypeWordsAndOperators)
{
    struct { const char* line; const char* data; bool match; } cases[] = {
        {"0\ts\t0x4142\tps\tx", "ABC", true},       // "s" is short, not string
        {"0\tstr\tAB\tps\tx", "ABC", true},
        {"1\tb\t66\tps\tx", "ABC", true},
        {"0\tlong\t0x41424344\tps\tx", "ABCDE", true},
        {"0\tlong\t0x41424344\tps\tx", "ABCD", false},     // needs offset + 4 < length
        {"0\tshort\t0x4142\tps\tx", "AB", false},           // needs offset + 2 < length
        {"1\tshort\t0x4243\tps\tx", "ABC", false},          // offset two less than the length
        {"0\tlong\t<0\tps\tx", "\xff\xff\xff\xff!", true},   // signed comparison
        {"0\tbyte\t>=0x80\tps\tx", "\x80", true},
        {"0\tbyte\t<=0x41\tps\tx", "B", false},
        {"0\tbyte\t!=0x41\tps\tx", "B", true},
        {"0\tbyte\t^0x41\tps\tx", "A", false},
        {"0\tbyte\t&0x03\tps\tx", "\x07", true},
        {"0\tbyte\t&0x03\tps\tx", "\x05", false},
        {"0\tbyte\t!0x03\tps\tx", "\x05", true},
        {"0\tbyte\tx\tps\tx", "\x05", true},
        {"5\taddr\t5\tps\tx", "ABCDEF", true},
        {"7\taddr\tx\tps\tx", "ABCDEF", false},     // offset past data
        {"6\tbyte\tx\tps\tx", "ABCDEF", false},     // offset equal to the length: no byte
        {"6\tstring\tZZZ\tps\tx", "ABCDEF", true},  // nothing left to compare
        {"4\tstring\tEFGH\tps\tx", "ABCDEF", true}, // text longer than the data left
        {"4\tstring\tEX\tps\tx", "ABCDEF", false},
        {"0\tascii\tx\tps\tx", "plain text\r\n\t", true},
        {"0\tascii\tx\tps\tx", "text\x1b[1m", false},
        {"0\tasciiesc\tx\tps\tx", "text\x1b[1m", true},
        {"0\tASCIIE\tx\tps\tx", "text\x01", false},
        {"0x10\tbyte\t1\tps\tx", "aaaaaaaaaaaaaaaa\x01", true},
        {"010\tbyte\t1\tps\tx", "aaaaaaaa\x01", true},    // octal offset 8
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        TypeRules* tr = parse(std::string(c.line) + "\n");
        ASSERT_EQ(tr->length(), 1u);
        EXPECT_EQ(tr->match(c.data, (u_int) strlen(c.data)) != nullptr, c.match);
        delete tr;
    }
}

TEST(TypeRules, ContinuationRules)
{
    TypeRules* tr = parse("0\tstring\tMM\ttiff\tbase MM\n"
                          ">2\tbyte\t1\tps\tfirst refinement\n"
                          ">2\tbyte\t2\tps\tsecond refinement\n"
                          "0\tstring\tM\tps\tsingle M\n"
                          ">1\tbyte\tx\terror\tnever chosen alone\n");
    struct { const char* data; const char* cmd; } cases[] = {
        {"MM\x01x", "first refinement"},
        {"MM\x02x", "second refinement"},
        {"MM\x03x", "base MM"},
        {"MA", "never chosen alone"},   // base "single M", then its continuation
        {"XA", "<none>"},               // continuation rules never match alone
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(typeOf(*tr, c.data), c.cmd);
    }
    delete tr;
}

TEST(TypeRules, CommandTextCommentsAndContinuations)
{
    TypeRules* tr = parse("0\tbyte\t1\tps\tcmd one   # comment\n"
                          "0\tbyte\t2\tps\techo \\# kept\n"
                          "0\tbyte\t3\tps\tfirst \\\n"
                          "  \t second \\\n"
                          "third # comment\n"
                          "0\tbyte\t4\terror\tSorry, no\n"
                          "0\tbyte\t5\tps\n");
    EXPECT_EQ(typeOf(*tr, "\x01"), "cmd one   ");
    EXPECT_EQ(typeOf(*tr, "\x02"), "echo \\# kept");
    EXPECT_EQ(typeOf(*tr, "\x03"), "first  second third ");
    EXPECT_EQ(typeOf(*tr, "\x04"), "Sorry, no");
    EXPECT_EQ(tr->match("\x04", 1)->getResult(), TypeRule::ERROR);
    EXPECT_EQ(typeOf(*tr, "\x05"), "");
    delete tr;
}

TEST(TypeRules, VerboseTrace)
{
    TypeRules* tr = parse("0\tshort\t0x4d4d\ttiff\n>2\tshort\tx\tps\tconv\n");
    tr->setVerbose(true);
    testing::internal::CaptureStdout();
    tr->match("MM\x00*\x00", 5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "match against (..., 5)\n"
                   "rule: offset 0 short = 0x4d4d -- success (result tiff, rule \"\")\n"
                   "rule: >offset 0x2 short <any> <any value> -- success (result postscript, rule \"conv\")\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(tr->match("ZZ", 2), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "match against (..., 2)\n"
              "rule: offset 0 short = 0x4d4d -- failed (insufficient data)\n"
              "no match\n");
    delete tr;
}

class FmtdCmd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string path = std::string(TARVEX_SOURCE_DIR) + "/etc/pagesizes";
        PageSizeInfo::useDatabaseFile(path.c_str());
    }
    std::string fmt(const char* cmd, const char* in, const char* out, float hres, float vres,
                    const char* df, const char* page)
    {
        TypeRules* tr = parse(std::string("0\tbyte\tx\tps\t") + cmd + "\n");
        fxStr r = (*tr)[0].getFmtdCmd(in, out, hres, vres, df, page);
        delete tr;
        return (const char*) r;
    }
};

TEST_F(FmtdCmd, Escapes)
{
    EXPECT_EQ(fmt("conv -i %i -o %o -f %f -s %s -d %F", "in.txt", "/tmp/out", 204, 98, "1", "A4"),
              "conv -i 'in.txt' -o '/tmp/out' -f '1' -s 'A4' -d '/usr/sbin'");
    EXPECT_EQ(fmt("r=%R v=%V %% %x %", "a", "b", 204, 98, "1", "A4"), "r=204.00 v=98.00 % x %");
    // Page dimensions in plain decimals, never with an exponent.
    EXPECT_EQ(fmt("%W %L %r %v %w %l", "a", "b", 204, 98, "1", "NA-LET"),
              "215.9 279.4 8 3.9 1734 1078");
    // Resolutions in lines per millimetre have two significant digits, and
    // no exponent either when they grow past 99.
    EXPECT_EQ(fmt("%r %v", "a", "b", 400, 3048, "1", "A4"), "16 120");
    EXPECT_EQ(fmt("%Wx%L", "a", "b", 204, 98, "1", "A4"), "209.99x296.99");
    // An unknown page size falls back to the default entry (A4 here).
    EXPECT_EQ(fmt("%Wx%L", "a", "b", 204, 98, "1", "no such size"), "209.99x296.99");
}

TEST_F(FmtdCmd, QuotingKeepsEveryByte)
{
    const char* evil = "it's \"q\" $(touch /tmp/pwned) ; rm -rf x\nline2 `id` \\";
    std::string cmd = fmt("printf '%%s' %i", evil, "o", 204, 98, "1", "A4");
    // The shell prints exactly the name back, as one argument.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        got.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
    EXPECT_EQ(got, evil);
}

TEST(TypeRules, SampleRules)
{
    std::string err;
    std::string path = std::string(TARVEX_SOURCE_DIR) + "/etc/typerules";
    testing::internal::CaptureStderr();
    TypeRules* tr = TypeRules::read(fxStr(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(tr, nullptr);
    struct { std::string data; TypeRule::Result result; const char* cmdStart; } cases[] = {
        {std::string("MM\0*\0\0\0\x08", 8), TypeRule::TIFF, ""},
        {std::string("II*\0\x08\0\0\0", 8), TypeRule::TIFF, ""},
        {std::string("II+\0\x08\0\0\0", 8), TypeRule::ERROR, "Damaged TIFF"},
        {"%!PS-Adobe-3.0\n", TypeRule::POSTSCRIPT, ""},
        {"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", TypeRule::POSTSCRIPT, "gs -q -dSAFER"},
        {"GIF89a....", TypeRule::ERROR, "GIF images"},
        {"\xff\xd8\xff\xe0", TypeRule::ERROR, "JPEG images"},
        {"\x89PNG\r\n\x1a\n", TypeRule::ERROR, "PNG images"},
        {"Dear customer,\n\nplease find ...\n", TypeRule::POSTSCRIPT, "bom=$(head -c 2"},
        {"text with \x1b(s3B escapes\n", TypeRule::ERROR, "Text with escape"},
        // Plain text in the first block has the last rule's command, which
        // checks and converts the whole document; 8-bit text (Latin-1,
        // UTF-8, Windows-1252, UTF-16 in either byte order) goes to the last
        // rule itself, and so does anything else.
        {"Gr\xfc\xdf" "e\n", TypeRule::POSTSCRIPT, "bom=$(head -c 2"},
        {"Gr\xc3\xbc\xc3\x9f" "e\n", TypeRule::POSTSCRIPT, "bom=$(head -c 2"},
        {"it\x92s\n", TypeRule::POSTSCRIPT, "bom=$(head -c 2"},
        {std::string("\xff\xfei\0t\0", 6), TypeRule::POSTSCRIPT, "bom=$(head -c 2"},
        {std::string("\xfe\xff\0i\0t", 6), TypeRule::POSTSCRIPT, "bom=$(head -c 2"},
        {"\x01\x02\x03\x04", TypeRule::POSTSCRIPT, "bom=$(head -c 2"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.data);
        const TypeRule* r = tr->match(c.data.data(), (u_int) c.data.size());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->getResult(), c.result);
        EXPECT_EQ(std::string((const char*) r->getCmd()).substr(0, strlen(c.cmdStart)), c.cmdStart);
    }
    // The continued PDF command is one line with one blank between its parts.
    const TypeRule* pdf = tr->match("%PDF-1.4\n", 9);
    EXPECT_STREQ((const char*) pdf->getCmd(),
                 "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ps2write -sOutputFile=%o %i");
    delete tr;
}

} // namespace
