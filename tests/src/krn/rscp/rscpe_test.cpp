// The RSCP error record and its box.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "rscpe.h"
#include "rstr.h"

// Raises errors through the calls that fill the RSCP error record and compares the box printed
// from it, either captured from stderr or gathered line by line through a callback. The record
// outlives each call and each test: rscple_last_error reads it, a new error normally replaces it,
// and after rscpeas__append_source the next one is added as a further level. This what string
// supplies the module name shown in the boxes. errno is set to 0 before most of the calls, and the
// boxes expected from those have no errno line.
static const char what[] = "@(#) $Id: //tarvex/src/krn/rscp/cpconv.c#12 $";

TEST(Rscpe, ModuleNameFromWhatString)
{
    // The name runs from the last slash to the dot and is filled with blanks to eight characters.
    EXPECT_STREQ(ModulnameFromWhatstring(what), "cpconv  ");
    EXPECT_STREQ(ModulnameFromWhatstring("plain.c"), "plain   ");
    // Thirteen characters before the dot do not fit the eight columns, and the rest of the string
    // comes back uncut, suffix included.
    EXPECT_STREQ(ModulnameFromWhatstring("@(#) $Id: averylongname.c#1 $"), "averylongname.c#1 $");
}

TEST(Rscpe, AcceptedCodesReturnAndPrintOnlyWhenFlagged)
{
    testing::internal::CaptureStderr();
    errno = 0;
    // The second argument is the set of accepted codes. This code is in it, so the call returns
    // it, and nothing is printed.
    EXPECT_EQ(rscpe__error(RSCPETOOLONG, RSCPE_ALL_BITS, what, 1, 10, "too long", nullptr, nullptr, 0, nullptr, 0),
              RSCPETOOLONG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    errno = 0;
    // Length -1 takes the parameter up to its terminator, while "p4" is passed with its length 2.
    EXPECT_EQ(rscpe__error(RSCPEINVAL, RSCPEINVAL, what, 7, 321, "bad input", "ABC", "p-three", -1, "p4", 2),
              RSCPEINVAL);
    std::string box = testing::internal::GetCapturedStderr();
    // On stderr the box follows a nearly empty line and its lines end in CR LF; the callback used
    // further down gets the bare lines.
    EXPECT_EQ(box,
              " \r\n"
              ".------------------------------============----------------------------.\r\n"
              "|                              RSCP - Error                            |\r\n"
              "| Error from:             Codepage handling (RSCP)                     |\r\n"
              "| code:   16  RSCPEINVAL   Invalid arguments                           |\r\n"
              "| bad input                                                            |\r\n"
              "| module: cpconv   no:    7 line:   321                    T100: TS005 |\r\n"
              "| TSL01: ABC  p3: p-three  p4: p4                                      |\r\n"
              "`----------------------------------------------------------------------'\r\n");

    // 46 characters and no second parameter still fit one line
    rscpe__error(RSCPETOOLONG, RSCPE_ALL_BITS, what, 8, 1, "t", nullptr,
                 "0123456789012345678901234567890123456789012345", -1, nullptr, 0);
    std::string lines;
    // The lambda is passed as a plain function and cannot capture, so it reaches the local string
    // through this static pointer.
    static std::string *sink;
    sink = &lines;
    rscpep2_err_print2(rscple_last_error(), [](const char *l, int n) { sink->append(l, (size_t)n).append("\n"); });
    // The bottom border directly after the parameter line proves that no second line was printed.
    EXPECT_NE(lines.find("| TSL01:      p3: 0123456789012345678901234567890123456789012345       |\n"
                         "`---"),
              std::string::npos)
        << lines;
}

TEST(Rscpe, AppendedLevelsPrintLatestFirstWithOsInformation)
{
    std::string lines;
    static std::string *sink;
    sink = &lines;
    // Starts from an empty record, so that the count of 2 below comes from this test's two errors
    // alone.
    rscpce_clear_error();
    errno = 0;
    rscpeff__err_from_filesystem(ENOENT, "open of table file failed", -1);
    // Without this call the next error would start a new record and the filesystem level would be
    // lost.
    rscpeas__append_source();
    errno = 0;
    rscpe__error(RSCPENOCONV, RSCPE_ALL_BITS, what, 2, 99, "no table", nullptr,
                 "a parameter long enough to need the second line of the box", -1, nullptr, 0);
    EXPECT_EQ(rscple_last_error()->count, 2);
    rscpep2_err_print2(rscple_last_error(), [](const char *l, int n) { sink->append(l, (size_t)n).append("\n"); });
    // The later error opens the box, and the filesystem level follows under its own separator.
    // That level has no module line but shows errno 2, the ENOENT passed in above.
    EXPECT_EQ(lines,
              ".------------------------------============----------------------------.\n"
              "|                              RSCP - Error                            |\n"
              "| Error from:             Codepage handling (RSCP)                     |\n"
              "| code: 2048  RSCPENOCONV  Wanted conversion not available.            |\n"
              "| no table                                                             |\n"
              "| module: cpconv   no:    2 line:    99                    T100: TS012 |\n"
              "| TSL01:      p3: a parameter long enough to need the second line of th|\n"
              "|                                                                      |\n"
              "|----------------------------------------------------------------------|\n"
              "| Error propagation from: Filesystem (FS or NFS) usage                 |\n"
              "| open of table file failed                                            |\n"
              "| errno     2  No such file or directory                               |\n"
              "`----------------------------------------------------------------------'\n");
    // Walks from newline to newline; q - p is the line length without the newline that the
    // callback added.
    for (size_t p = 0, q; (q = lines.find('\n', p)) != std::string::npos; p = q + 1)
        EXPECT_EQ(q - p, 72u) << lines.substr(p, q - p);
}

TEST(RscpeDeathTest, UnacceptedCodeAbortsWithTheBox)
{
    // RSCPENOOBJ is not in the accepted set, so the call does not return. EXPECT_DEATH runs it in
    // a child process and searches that process's stderr for the text.
    EXPECT_DEATH(rscpe__error(RSCPENOOBJ, RSCPEINVAL, what, 3, 5, "gone", nullptr, nullptr, 0, nullptr, 0),
                 "RSCPENOOBJ   No such object");
}
