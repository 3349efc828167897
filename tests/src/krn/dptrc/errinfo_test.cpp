// Error-information record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../rscp/iconv_oracle.h"
#include "errinfo.h"
#include "trcfile.h"

// The error record and its counter outlive a single test, so each one starts from a cleared state;
// otherwise the counter values checked below would depend on the order in which tests run.
class ErrInfo : public TraceTest {
protected:
    void SetUp() override
    {
        // The base goes first so that the ct_level of 0 set below is the value the test starts
        // with.
        TraceTest::SetUp();
        ErrFree(nullptr);  // fresh state: counter 0, no record
        ErrSetGetTxt(nullptr);
        ct_level = 0;
    }
    void TearDown() override
    {
        ErrFree(nullptr);
        // Tests point tf at a local TrcFile, which is already destroyed when TearDown runs, so the
        // pointer is dropped before the base cleans up.
        tf = nullptr;
        TraceTest::TearDown();
    }
    static std::string Record()
    {
        const char *rec = nullptr;
        int len = 0;
        if (ErrGetAttr(&rec, &len) != 0)
            return "";
        // The record is a row of NUL-terminated fields, so the string is built by length; without
        // one it would end after the first field.
        return std::string(rec, (size_t)len);
    }
};

TEST_F(ErrInfo, MessageNumbersShareOneArgumentList)
{
    // Both formats draw on the same arguments in turn: the error text takes "alpha" and the detail
    // takes "beta". The number in brackets is removed from the text and stored in field 16.
    ASSERT_EQ(ErrSet("NI (network interface)", 34, "nixxi.c", 77, "(12345)host %s unknown", -1, "lookup of %s",
                     "alpha", "beta"),
              0);
    EXPECT_STREQ(ErrGetFld(16), "12345");
    EXPECT_STREQ(ErrGetFld(2), "host alpha unknown");
    EXPECT_STREQ(ErrGetFld(17), "alpha");
    EXPECT_STREQ(ErrGetFld(9), "lookup of beta");
    EXPECT_STREQ(ErrGetFld(18), "");
    EXPECT_STREQ(ErrGetFld(19), "");
    // Fields 0 and 20 are the eye-catchers around the record. A negative number also gives the
    // eye-catcher, while a number past the end gives an empty string.
    EXPECT_STREQ(ErrGetFld(0), "*ERR*");
    EXPECT_STREQ(ErrGetFld(-3), "*ERR*");
    EXPECT_STREQ(ErrGetFld(20), "*ERR*");
    EXPECT_STREQ(ErrGetFld(21), "");
    EXPECT_STREQ(ErrGetFld(14), "1");  // first record of the thread
    EXPECT_STREQ(ErrGetFld(5), "46D");
    EXPECT_STREQ(ErrGetFld(10), "Thu Dec 17 02:00:00 2026");

    char args[64];
    // The filter keeps just the conversions, joined by four semicolons. The doubled percent sign
    // and the lone one at the end take no argument and are dropped.
    ErrFmtFilter("x %-8.8s y %% z %5d and %lu%", args, sizeof args);
    EXPECT_STREQ(args, "%-8.8s;;;;%5d;;;;%lu");
}

TEST_F(ErrInfo, ZerosAreEmptyAndReplaceRules)
{
    EXPECT_STREQ(ErrGetFld(2), "");  // nothing recorded
    EXPECT_EQ(ErrReplace(2, "x"), ERR_NO_INFO);
    // A zero passed for a number is stored as empty text, so a reader cannot tell it from a value
    // that was not given.
    ASSERT_EQ(ErrSetSys("COMP", 0, nullptr, 0, 0, "text", 0, "", "connect", 0), 0);
    for (int f : {3, 6, 7, 8, 12, 13})
        EXPECT_STREQ(ErrGetFld(f), "") << f;
    EXPECT_STREQ(ErrGetFld(11), "connect");
    // Replacing is different: here a 0 is stored as "0". Field 13 follows field 12, as the next
    // replacement shows by giving the matching system text.
    EXPECT_EQ(ErrReplace(12, 0), 0);
    EXPECT_STREQ(ErrGetFld(12), "0");
    EXPECT_EQ(ErrReplace(12, ECONNREFUSED), 0);
    EXPECT_STREQ(ErrGetFld(13), strerror(ECONNREFUSED));
    EXPECT_EQ(ErrReplace(10, "x"), ERR_NOT_REPLACEABLE);
    EXPECT_EQ(ErrReplace(1, "x"), ERR_NOT_REPLACEABLE);
    EXPECT_EQ(ErrReplace(20, "x"), ERR_NOT_REPLACEABLE);
    // The new text is taken apart as in ErrSet, with the number going to 16 and the argument to
    // 17. The plain text that follows therefore also empties 16.
    EXPECT_EQ(ErrReplace(2, "(00042)now %d", 7), 0);
    EXPECT_STREQ(ErrGetFld(2), "now 7");
    EXPECT_STREQ(ErrGetFld(16), "00042");
    EXPECT_STREQ(ErrGetFld(17), "7");
    EXPECT_EQ(ErrReplace(2, "plain"), 0);
    EXPECT_STREQ(ErrGetFld(16), "");
    // The size is checked before anything is stored, so a refused replacement leaves the record
    // whole.
    EXPECT_EQ(ErrReplace(4, std::string(600, 'c').c_str()), ERR_TOO_LARGE);
    EXPECT_STREQ(ErrGetFld(2), "plain");  // unchanged
}

TEST_F(ErrInfo, FiveHundredBytesFitAndOneMoreDoesNot)
{
    // fixed and empty fields take 60 bytes with a one-digit counter
    std::string t440(440, 'e');
    // The sum is 60 + 440 = 500. The counter must still have one digit, as a second digit would
    // push the record over the limit.
    ASSERT_EQ(ErrSet("", 0, nullptr, 0, t440.c_str(), 0, nullptr), 0);
    EXPECT_EQ(Record().size(), 500u);
    std::string t441(441, 'e');
    EXPECT_EQ(ErrSet("", 0, nullptr, 0, t441.c_str(), 0, nullptr), ERR_TOO_LARGE);
    // The refused record also displaces the one before it: nothing is current afterwards.
    EXPECT_EQ(ErrIsAInfo(), 0);
    ASSERT_EQ(ErrSet("", 0, nullptr, 0, "ok", 0, nullptr), 0);
    EXPECT_STREQ(ErrGetFld(14), "3");  // the refused record was counted too
}

TEST_F(ErrInfo, NetworkFormRoundTripAndLimits)
{
    ASSERT_EQ(ErrSet("CPIC", 3, "cpicxx.c", 12, "caf\xE9 %d", 20, "detail", 5), 0);
    std::string rec = Record();
    char net[ERR_INFO_MAX];
    int len = 0;
    // A target one byte too small is refused outright, and no shortened record is delivered.
    EXPECT_EQ(ErrCpIntToNet(net, &len, (int)rec.size() - 1), ERR_TOO_LARGE);
    ASSERT_EQ(ErrCpIntToNet(net, &len, sizeof net), 0);
    ASSERT_EQ(len, (int)rec.size());
    // Clearing first makes sure that the fields read below come from the network copy and not from
    // the record set above.
    ErrClear();
    ASSERT_EQ(ErrCpNetToInt(net, len), 0);
    // The replacement is one character for one, which is why the length checked above equals that
    // of the internal record.
    EXPECT_STREQ(ErrGetFld(2), "caf# 5");  // not 7-bit: '#' on the wire
    EXPECT_STREQ(ErrGetFld(4), "CPIC");

    // a record of exactly 500 bytes goes over the wire and back unchanged
    ASSERT_EQ(ErrSet("", 0, nullptr, 0, std::string(440, 'e').c_str(), 0, nullptr), 0);
    rec = Record();
    ASSERT_EQ(rec.size(), 500u);
    ASSERT_EQ(ErrCpIntToNet(net, &len, sizeof net), 0);
    ASSERT_EQ(ErrCpNetToInt(net, len), 0);
    EXPECT_EQ(Record(), rec);

    std::string big(ERR_INFO_MAX + 1, 'x');
    // This data has no eye-catcher either, so the result shows that the length is checked before
    // the content.
    EXPECT_EQ(ErrCpNetToInt(big.data(), (int)big.size()), ERR_TOO_LARGE);
}

TEST_F(ErrInfo, EbcdicNetRecordFromIconv)
{
    // The literals are split after each \0 because a digit directly behind it would join the
    // escape: "\01" is one character, not a NUL and a '1'.
    static const char raw[] = "*ERR*\0" "1\0" "gateway says no\0" "-1\0" "SAP-Gateway\0" "46D\0" "2\0"
                                    "gwxxrd.c\0" "1743\0" "partner not reached\0" "Thu Dec 17 02:00:00 2026\0"
                                    "\0" "\0" "\0" "1\0" "\0" "\0" "\0" "\0" "\0" "*ERR*";
    // sizeof counts the NUL that the compiler adds, and that NUL ends the closing eye-catcher.
    std::string ascii(raw, sizeof raw);  // with the final NUL
    std::string ebcdic;
    ASSERT_TRUE(IconvConvert("ISO-8859-1", "IBM500", ascii, &ebcdic));
    ASSERT_EQ(ebcdic.size(), ascii.size());
    // The call is not told the character set, so it has to recognise EBCDIC from the data and
    // convert it.
    ASSERT_EQ(ErrCpNetToInt(ebcdic.data(), (int)ebcdic.size()), 0);
    EXPECT_EQ(Record(), ascii);
    EXPECT_STREQ(ErrGetFld(9), "partner not reached");
    const char *comp = nullptr, *line = nullptr;
    // Null pointers mark the fields the caller does not want.
    EXPECT_EQ(ErrGet(&comp, nullptr, nullptr, &line, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr),
              0);
    EXPECT_STREQ(comp, "SAP-Gateway");
    EXPECT_STREQ(line, "1743");
}

TEST_F(ErrInfo, DamagedRecordsAreRefusedAndReadWithinBounds)
{
    TrcFile t;
    tf = t.f;
    // Both eye-catchers are in place, so the copy is accepted; the missing fields come to light
    // only when ErrGet asks for them all.
    const char few[] = "*ERR*\0only\0*ERR*";
    EXPECT_EQ(ErrCpNetToInt(few, sizeof few), 0);  // eye-catchers fine, 3 fields
    const char *err = nullptr;
    EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, &err, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr),
              ERR_INCOMPLETE);
    // The null start value was replaced by an empty string, so the pointer can be used even after
    // ERR_INCOMPLETE.
    EXPECT_STREQ(err, "");
    EXPECT_STREQ(ErrGetFld(1), "only");
    EXPECT_STREQ(ErrGetFld(15), "");

    const char bad[] = "*ERR*\0x\0y\0";
    // The length leaves out the NUL added by the compiler, so the data ends with the one written
    // after "y" and has no closing eye-catcher.
    EXPECT_EQ(ErrCpNetToInt(bad, sizeof bad - 1), ERR_EYECATCHER);
    EXPECT_EQ(ErrIsAInfo(), 1);  // stays current, readers refuse it
    EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr),
              ERR_EYECATCHER);
    EXPECT_NE(t.text().find("bad err info"), std::string::npos);  // dumped even with tracing off
    // Four bytes are too few for the five-character eye-catcher, so the check has to respect the
    // length given.
    EXPECT_EQ(ErrCpTo("*ERR", 4), ERR_EYECATCHER);
}

// Stands in for a source of message texts: it returns 1 after filling the area and 0 when it has
// no text for that number and language.
static int FakeTxt(const char *msgNo, char lang, char *area, int size)
{
    if (lang != 'E' || strcmp(msgNo, "00001") != 0)
        return 0;
    snprintf(area, (size_t)size, "&1 & &2 &1");
    return 1;
}

TEST_F(ErrInfo, MessageFileTextsMergedWithArguments)
{
    char path[] = "/tmp/tarvex_errmsg_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // A line in the file is a language letter, five digits and the text. This one is long enough
    // to show whether the rest of an oversized line is skipped.
    std::string longLine = "D00099" + std::string(400, 'z') + "\n";  // its tail is no line of its own
    std::string file = longLine + "E00007Host &1 is not reachable\nE00008No arguments: &1.\n";
    ASSERT_EQ(write(fd, file.data(), file.size()), (ssize_t)file.size());
    close(fd);
    ErrSetMsgFile(path);
    // The one argument belongs to the first text. The second has none, so the &1 of message 00008
    // is replaced by nothing.
    ASSERT_EQ(ErrSet("NI", 1, "m", 1, "(00007)host %s down", 1, "(00008)plain", "gamma"), 0);
    EXPECT_STREQ(ErrGetFldL(2, 'E'), "Host gamma is not reachable");
    EXPECT_STREQ(ErrGetFldL(9, 'E'), "No arguments: .");
    // The file has no German text for 00007, so the text formatted by ErrSet is returned instead.
    EXPECT_STREQ(ErrGetFldL(2, 'D'), "host gamma down");  // no text in that language
    unlink(path);

    // arguments used more than once make the merged text grow
    ErrSetGetTxt(FakeTxt);
    std::string big(200, 'a');
    ASSERT_EQ(ErrSet("NI", 1, "m", 1, "(00001)%s %s", 1, "", big.c_str(), "b"), 0);
    // The bare & also yields the first argument, so the long text appears three times: 3 * 200 + 4
    // = 604 characters, more than the 500 a whole record may hold.
    EXPECT_EQ(std::string(ErrGetFldL(2, 'E')), big + " " + big + " b " + big);
}

TEST_F(ErrInfo, TraceAndPrintBlocks)
{
    TrcFile t;
    tf = t.f;
    ct_level = 2;
    ErrSetMyLocation("%s", "CPIC (TCP/IP) on local host");
    // The first part of the detail up to "folded" has 61 characters. The blank after it is
    // dropped, and the rest continues under the start of the value.
    ASSERT_EQ(ErrSet("NI (network interface)", 34, "nixxi.c", 1234, "connection refused", -10,
                     "NiPConnect2: 127.0.0.1:3300 a detail long enough to be folded at the last blank before sixty-two"),
              0);
    ASSERT_EQ(ErrTrace(tf), 0);
    std::string stars(77, '*');
    // Empty fields, such as the system call that ErrSet does not supply, get no line in the block.
    EXPECT_EQ(t.text(), "Thu Dec 17 02:00:00 2026\n"
                        "\n" + stars + "\n*\n"
                        "*  LOCATION    CPIC (TCP/IP) on local host\n"
                        "*  ERROR       connection refused\n"
                        "*\n*  TIME        Thu Dec 17 02:00:00 2026\n"
                        "*  RELEASE     46D\n"
                        "*  COMPONENT   NI (network interface)\n"
                        "*  VERSION     34\n"
                        "*  RC          -10\n"
                        "*  MODULE      nixxi.c\n"
                        "*  LINE        1234\n"
                        "*  DETAIL      NiPConnect2: 127.0.0.1:3300 a detail long enough to be folded\n"
                        "*              at the last blank before sixty-two\n"
                        "*  COUNTER     1\n"
                        "*\n" + stars + "\n\n");
    // The printed form has the same fields in the same order but no frame, and its lines begin
    // with the newline instead of only ending with it.
    EXPECT_EQ(std::string(ErrPr()),
              "\nLOCATION    CPIC (TCP/IP) on local host\n"
              "\nERROR       connection refused\n"
              "\n"
              "\nTIME        Thu Dec 17 02:00:00 2026"
              "\nRELEASE     46D\n"
              "\nCOMPONENT   NI (network interface)\n"
              "\nVERSION     34\n"
              "\nRC          -10\n"
              "\nMODULE      nixxi.c\n"
              "\nLINE        1234\n"
              "\nDETAIL      NiPConnect2: 127.0.0.1:3300 a detail long enough to be folded\n"
              "            at the last blank before sixty-two\n"
              "\nCOUNTER     1\n");
    ErrClear();
    EXPECT_STREQ(ErrPr(), "");
    EXPECT_EQ(ErrTrace(tf), ERR_NO_INFO);
}

TEST_F(ErrInfo, SystemCallWithLogFlagWritesLogLine)
{
    TrcFile t;
    tf = t.f;
    ct_level = 1;
    // The 1 after the line number asks for the log line; the earlier ErrSetSys test passes 0
    // there. The system text is looked up from the errno value.
    ASSERT_EQ(ErrSetSys("NI", 34, "nixxi.c", 88, 1, "connect failed", -10, "NiPConnect", "connect", ECONNREFUSED), 0);
    EXPECT_EQ(t.text(), "\nThu Dec 17 02:00:00 2026\n***LOG Q0I=> NiPConnect: connect (111: Connection refused) "
                        "[nixxi.c 88]\n");
    EXPECT_STREQ(ErrGetFld(12), "111");
    EXPECT_STREQ(ErrGetFld(13), "Connection refused");
    // The location is kept with four digits (0088), while the log line above shows the number as
    // it was passed (88).
    EXPECT_STREQ(savloc, "nixxi.c 0088");
}

TEST_F(ErrInfo, PrintTextStaysInItsBuffer)
{
    std::string words;
    for (int i = 0; i < 60; i++)
        words += "word ";
    ErrSetMyLocation("%s", words.c_str());
    ErrSet("C", 1, "m", 1, "%s", 1, "%s", words.c_str(), words.c_str());
    // Strictly less, so that the closing NUL also fits within ERR_PRINT_MAX bytes.
    EXPECT_LT(strlen(ErrPr()), (size_t)ERR_PRINT_MAX);
}
