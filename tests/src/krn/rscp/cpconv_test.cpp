// Code-page catalogue, enquiry, built-in tables and table files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../dptrc/rfctrcdir.h"
#include "../../../../src/krn/rfc/abcnvchr.h"
#include "absysinfo.h"
#include "dptrace.h"
#include "iconv_oracle.h"
#include "rscpf1.h"

namespace {

// Asks for the pair with unify on and compares only the low four bits of the status, so 17, 49 and
// 81, which differ in the bits above, would count alike. The pointer stays null if the enquiry
// hands out no table, which callers must check before indexing.
unsigned char *TableOf(const char *from, const char *to)
{
    unsigned char *table = nullptr;
    int status = rscpfacc2_ask_codeconv(from, to, &table, nullptr, 1);
    EXPECT_EQ(status & 0x0F, RSCPF_TABLE & 0x0F) << from << "->" << to << " " << status;
    return table;
}

}  // namespace

TEST(CodePageTables, PinnedPairsAgreeWithIconvWhereBothDefineTheCharacter)
{
    struct Pair {
        const char *from, *to, *iconvFrom, *iconvTo;
        int common;  // characters both define, at least
    } pairs[] = {
        {"1401", "1404", "ISO-8859-2", "CP1250", 200}, {"1404", "1401", "CP1250", "ISO-8859-2", 200},
        {"1500", "1504", "ISO-8859-5", "CP1251", 200}, {"1504", "1500", "CP1251", "ISO-8859-5", 200},
        {"0100", "0120", "IBM500", "IBM273", 200},     {"0120", "0100", "IBM273", "IBM500", 200},
        // Among them the Hebrew letters 0xE0 to 0xFA, the same values in both.
        {"1804", "1800", "CP1255", "ISO-8859-8", 180},
    };
    for (const Pair &p : pairs) {
        unsigned char *table = TableOf(p.from, p.to);
        ASSERT_NE(table, nullptr);
        int compared = 0;
        for (int b = 0; b < 256; b++) {
            int want = IconvByte(p.iconvFrom, p.iconvTo, (unsigned char)b);
            // The table's value for such a byte is deliberately left unchecked, because iconv has
            // nothing to compare it with.
            if (want < 0)
                continue;  // one of the two lacks the character
            EXPECT_EQ(table[b], want) << p.from << "->" << p.to << " byte " << b;
            compared++;
        }
        // Without this count the loop would also pass if iconv rejected each byte. The bound is
        // strict: with 200, at least 201 bytes must have been compared.
        EXPECT_GT(compared, p.common) << p.from << "->" << p.to;
    }
}

TEST(CodePageEnquiry, StatusesAndTexts)
{
    // Must come before the enquiries and the iteration below: the "disallowed" statuses and the
    // row count both depend on 1150 being refused.
    rscpfsc_stop_codepage("1150");
    // Up to 10 the statuses add up from 1 (source unknown), 2 (source disallowed), 4 (destination
    // unknown) and 8 (destination disallowed): 1150 to 9999 gives 2 + 4 = 6. Status 11 is a case
    // of its own, not a sum. Further up, 49 is 17 + 32 and 81 is 17 + 64. The unify flag matters
    // for 1100 to 1401: 16 without it, 32 with it.
    struct Case {
        const char *from, *to;
        int unify, status;
        const char *text;
    } cases[] = {
        {"1100", "1100", 1, 0, "no codepage translation needed"},
        {"1100", "1160", 1, 0, "no codepage translation needed"},
        {"9999", "1100", 1, 1, "source codepage unknown"},
        {"1150", "1100", 1, 2, "source codepage disallowed"},
        {"1100", "9999", 1, 4, "destination codepage unknown"},
        {"9999", "9998", 1, 5, "both codepages unknown"},
        {"1150", "9999", 1, 6, "source codepage disallowed and destination unknown"},
        {"1100", "1150", 1, 8, "destination codepage disallowed"},
        {"9999", "1150", 1, 9, "source codepage unknown and destination disallowed"},
        {"1150", "1150", 1, 10, "both codepages disallowed"},
        {"1804", "0800", 1, 11, "rscpf1 is not sure"},
        {"1100", "1401", 0, 16, "codepages are not compatible"},
        {"1100", "0100", 1, 17, "codepages need table translation"},
        {"1100", "1401", 1, 32, "somewhat simmilar; do nothing"},
        {"0410", "0100", 1, 49, "table translation will be half-hearted"},
        {"6100", "1100", 1, 64, "simmilar by unification; do nothing"},
        {"6100", "0100", 1, 81, "table translation and than simmilar by unification"},
        {"\xF1\xF1\xF0\xF0", "0100", 1, 17, "codepages need table translation"},  // EBCDIC digits
    };
    for (const Case &c : cases) {
        int status = rscpfacc2_ask_codeconv(c.from, c.to, nullptr, nullptr, c.unify);
        EXPECT_EQ(status, c.status) << c.from << "->" << c.to;
        EXPECT_STREQ(rscpf1et(status), c.text);
    }
    EXPECT_STREQ(rscpf1et(19), "codepages need multibyte translation");
    EXPECT_STREQ(rscpf1et(3), "rscpf1: error code 3");
    // The variant without a unify argument reports plain 17 for this pair, where the call with
    // unify 1 gives 81.
    EXPECT_EQ(rscpfacc_ask_codeconv("6100", "0100", nullptr, nullptr), 17);
    EXPECT_STREQ(rscpf1cst(6), "Japnese");
    EXPECT_STREQ(rscpf1cst(99), "rscpf1: character set 99");
    EXPECT_STREQ(rscpf1mft(10), "UTF-7");
    EXPECT_STREQ(rscpf1mft(11), "rscpf1: manufacturer 11");
    const char *desc = nullptr;
    rscpfacc2_ask_codeconv("1100", "0100", nullptr, &desc, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the description open.
    EXPECT_EQ(std::string(desc).rfind("t_1100_to_0100 BIN ", 0), 0u);

    // iteration skips the refused row
    int rows = 0;
    for (RSCP_CPINFO *r = rscpfg1_get_codepage(); r != nullptr; r = rscpfg2_get_codepage()) {
        EXPECT_NE(std::string(r->codePage, 4), "1150");
        rows++;
    }
    // The count excludes 1150, so it has to follow any change to the catalogue's rows or to the
    // code pages stopped above.
    EXPECT_EQ(rows, 52);

    // A pair with an unknown code page is turned down with 1. Stopping a known pair returns 0 and
    // turns its enquiry into status 11.
    EXPECT_EQ(rscpfsp_stop_codepage_pair("9999", "1100"), 1);
    EXPECT_EQ(rscpfsp_stop_codepage_pair("1610", "0610"), 0);
    EXPECT_EQ(rscpfacc2_ask_codeconv("1610", "0610", nullptr, &desc, 1), 11);
    // The text is still that of the 1100 to 0100 enquiry, which shows that the call for the
    // stopped pair left desc untouched.
    EXPECT_STREQ(desc, "t_1100_to_0100 BIN 20261217 000000");  // a sorry cell hands no table back
}

TEST(CodePageConversion, BuiltInTablesAndRefusedCodePages)
{
    char buf[] = "Hello, World!";
    int in = (int)strlen(buf), out = 0;
    ASSERT_EQ(ab_cnvstr(buf, &in, "1100", buf, &out, "0100"), AB_CNV_OK);  // in place
    EXPECT_EQ(out, in);
    std::string want;
    ASSERT_TRUE(IconvConvert("ISO-8859-1", "IBM500", "Hello, World!", &want));
    EXPECT_EQ(std::string(buf, (size_t)out), want);

    in = 5;
    EXPECT_EQ(ab_cnvstr(buf, &in, "1100", buf, &out, nullptr), AB_CNV_OK);  // own code page: nothing to do
    // Success with both counts at 0 means nothing was converted, so out is not the length of the
    // text in this case.
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 0);
    in = 5;
    EXPECT_EQ(ab_cnvstr(buf, &in, "1100", buf, &out, "1401"), AB_CNV_OK);  // similar: nothing to do
    EXPECT_EQ(out, 0);

    // Too short, a letter, a blank, and EBCDIC digits with an EBCDIC letter in third place. EBCDIC
    // digits alone are a valid name, as the enquiry test shows.
    for (const char *bad : {"11", "11a0", "1 00", "\xF1\xF1\xC1\xF0"}) {
        in = 5;
        EXPECT_EQ(ab_cnvstr(buf, &in, bad, buf, &out, "0100"), AB_CNV_BAD_CODEPAGE) << bad;
        EXPECT_EQ(ab_rfccnvc(buf, 5, "1100", bad), AB_CNV_BAD_CODEPAGE) << bad;
    }
    // an own code page that is not four digits is refused too
    char saved[5];
    // The code page belongs to the whole process, so it is saved with its terminator and put back.
    // The check in between is an EXPECT, so a failure still reaches the restore.
    memcpy(saved, ab_sysinfo.codepage, sizeof saved);
    strcpy(ab_sysinfo.codepage, "12");
    in = 5;
    EXPECT_EQ(ab_cnvstr(buf, &in, nullptr, buf, &out, "0100"), AB_CNV_BAD_CODEPAGE);
    memcpy(ab_sysinfo.codepage, saved, sizeof saved);

    char e[] = "abc";
    ab_toebcdic(e, 3);
    EXPECT_EQ(std::string(e, 3), "\x81\x82\x83");
}

namespace {

// The directory is made on the first call and shared by later ones. The process id keeps parallel
// runs apart, and the trailing slash lets file names be appended directly.
std::string Dir()
{
    static std::string d = [] {
        std::string p = "/tmp/tarvex_cdp_" + std::to_string(getpid()) + "/";
        mkdir(p.c_str(), 0700);
        RemoveTreeAtExit(p);
        return p;
    }();
    return d;
}

// Opening with "w" replaces an older file of the same name, which the cache checks use to tell a
// cached table from one read again.
void WriteCdp(const std::string &name, const std::string &text)
{
    FILE *f = fopen((Dir() + name).c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Entry 0 is 0 and entry i is 256 - i, so 0x01 gives 0xFF and 0x10 gives 0xF0. The plain form has
// no blanks between values, only a line break after each 16, so the reader must split it by digit
// pairs.
std::string Reverse256(bool prefixed)
{
    std::string s;
    for (int i = 0; i < 256; i++) {
        char b[16];
        snprintf(b, sizeof b, prefixed ? "0x%02X " : "%02X", i == 0 ? 0 : 255 - i + 1 > 255 ? 255 : 256 - i);
        s += b;
        if (!prefixed && i % 16 == 15)
            s += "\n";
    }
    return s;
}

// Converts a single byte into a separate result, with fresh counts on each call.
int Convert(const char *from, const char *to, unsigned char byte, unsigned char *result)
{
    int in = 1, out = 0;
    return ab_cnvstr(&byte, &in, from, result, &out, to);
}

}  // namespace

// One test for the whole file-table path: the missing-path warning is given
// once per process and the file converter, once installed, stays.
TEST(CodePageConversion, TableFilesWithoutPathNoneAndCache)
{
    RfcTraceDir();
    // A path inherited from the environment would hide the missing-path case.
    unsetenv("PATH_TO_CODEPAGE");
    FILE *savedAbTf = ab_tf;
    ab_tf = nullptr;
    unsigned char r = 0;
    EXPECT_EQ(Convert("1804", "0800", 'A', &r), AB_CNV_IMPOSSIBLE);  // sorry cell, no table files
    EXPECT_EQ(Convert("1804", "0800", 'A', &r), AB_CNV_IMPOSSIBLE);
    std::string trc = ReadFile(RfcTraceDir() + "/dev_rfc");
    size_t first = trc.find("CRITICAL WARNING--  File 18040800.CDP not found");
    EXPECT_NE(first, std::string::npos) << trc;
    // The search resumes just behind the first hit, so a warning from the second call would be
    // found.
    EXPECT_EQ(trc.find("CRITICAL WARNING--  File", first + 1), std::string::npos);  // once only
    EXPECT_NE(trc.find("------------------  character conversion impossible -----------\n"), std::string::npos);

    setenv("PATH_TO_CODEPAGE", "NONE", 1);
    EXPECT_EQ(Convert("1804", "0800", 'A', &r), AB_CNV_IMPOSSIBLE);

    setenv("PATH_TO_CODEPAGE", Dir().c_str(), 1);
    WriteCdp("18040800.CDP", Reverse256(false));
    // The same pair failed three times above, so this also shows that a failure is not remembered
    // once the file exists.
    ASSERT_EQ(Convert("1804", "0800", 0x01, &r), AB_CNV_OK);
    EXPECT_EQ(r, 0xFF);
    ASSERT_EQ(Convert("1804", "0800", 0xFF, &r), AB_CNV_OK);
    EXPECT_EQ(r, 0x01);

    WriteCdp("90011100.CDP", Reverse256(true));  // 0x notation
    ASSERT_EQ(Convert("9001", "1100", 0x10, &r), AB_CNV_OK);
    EXPECT_EQ(r, 0xF0);

    WriteCdp("90021100.CDP", "41 42\n43");  // short table: the rest keeps its value
    // The file fills entries 0 to 2 across a line break, so 0x02 gives 0x43, while 0x7A lies
    // beyond them and maps to itself.
    ASSERT_EQ(Convert("9002", "1100", 0x02, &r), AB_CNV_OK);
    EXPECT_EQ(r, 0x43);
    ASSERT_EQ(Convert("9002", "1100", 0x7A, &r), AB_CNV_OK);
    EXPECT_EQ(r, 0x7A);

    std::string long258;
    for (int i = 0; i < 258; i++)
        long258 += "00 ";
    WriteCdp("90031100.CDP", long258);
    EXPECT_EQ(Convert("9003", "1100", 0x02, &r), AB_CNV_TABLE_TOO_LONG);  // an error, not the end of the process
    // Dropping one three-character entry leaves 257 values, which are still accepted; 258 are not.
    // The rejected table was not cached, or the new file would go unseen.
    WriteCdp("90031100.CDP", long258.substr(3));
    EXPECT_EQ(Convert("9003", "1100", 0x02, &r), AB_CNV_OK);
    WriteCdp("90041100.CDP", "41 zz 43");
    // The bad value is entry 1 but the byte asked for is 2, so one unreadable entry spoils the
    // whole file.
    EXPECT_EQ(Convert("9004", "1100", 0x02, &r), AB_CNV_BAD_TABLE);

    testing::internal::CaptureStderr();
    EXPECT_EQ(Convert("9005", "1100", 0x02, &r), AB_CNV_NO_FILE);  // a partner's unknown code page
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nIt was not possible to open " + Dir() + "90051100.CDP \n");

    // ten cache entries: the eleventh pair reuses the first entry
    for (int i = 0; i < 11; i++) {
        char name[32], cp[5];
        snprintf(cp, sizeof cp, "%04d", 9100 + i);
        snprintf(name, sizeof name, "%s1100.CDP", cp);
        WriteCdp(name, std::string(i == 0 ? "05" : "06"));
        ASSERT_EQ(Convert(cp, "1100", 0x00, &r), AB_CNV_OK) << cp;
    }
    // Both files change after being read. 9110 must still give the old 06, while 9100 gives 07
    // only if its file is opened again; a surviving entry would give 05.
    WriteCdp("91001100.CDP", "07");
    WriteCdp("91101100.CDP", "07");
    ASSERT_EQ(Convert("9110", "1100", 0x00, &r), AB_CNV_OK);
    EXPECT_EQ(r, 0x06);  // still cached
    ASSERT_EQ(Convert("9100", "1100", 0x00, &r), AB_CNV_OK);
    EXPECT_EQ(r, 0x07);  // was evicted, read again

    // The path has 5 + 90 + 1 = 96 characters before the file name. A pair not used before is
    // needed, since a cached one would not need the path.
    setenv("PATH_TO_CODEPAGE", ("/tmp/" + std::string(90, 'p') + "/").c_str(), 1);
    EXPECT_EQ(Convert("9200", "1100", 0x00, &r), AB_CNV_PATH_TOO_LONG);
    unsetenv("PATH_TO_CODEPAGE");
    ab_tf = savedAbTf;
}
