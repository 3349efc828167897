// Tests of the configuration reader: line syntax, files and line numbers,
// "~" expansion, re-reading, and the masked password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "faxconfig.h"

namespace {

// Checks FaxConfig mostly through Recorder, a subclass that stores items, errors and traces so
// that tests can compare their exact text and order. Input comes as single lines through
// readConfigItem(), or as files written by TempDir and read through readConfig() or
// updateConfig(). Recorder's two message hooks get their text from vfmt(), which formats once to
// measure and once to write. The static helpers for numbers, booleans and table lookups are called
// directly, without a Recorder.
std::string vfmt(char const* fmt, va_list ap)
{
    va_list aq;
    // Formatting uses up a va_list, so the measuring pass works on a copy and ap stays fresh for
    // the second pass.
    va_copy(aq, ap);
    int n = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    // n leaves out the final NUL; a negative n, a formatting error, gives an empty string.
    std::string out(n > 0 ? (size_t) n : 0, '\0');
    // The extra byte is the NUL, which lands on the string's own terminator.
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

class Recorder : public FaxConfig {
public:
    std::vector<std::pair<std::string, std::string>> items;
    std::vector<std::string> errors;
    std::vector<std::string> traces;
    // When false, the tag "unknown" is refused, which lets a test provoke the message for unknown
    // parameters.
    bool takeAll = true;
    int resets = 0;

    bool setConfigItem(char const* tag, char const* value) override
    {
        // Returning false tells the reader that the tag is not known; nothing is recorded for it.
        if (!takeAll && std::string(tag) == "unknown")
            return false;
        items.emplace_back(tag, value);
        return true;
    }
    void configError(char const* fmt, ...) override
    {
        va_list ap;
        va_start(ap, fmt);
        errors.push_back(vfmt(fmt, ap));
        va_end(ap);
    }
    void configTrace(char const* fmt, ...) override
    {
        va_list ap;
        va_start(ap, fmt);
        traces.push_back(vfmt(fmt, ap));
        va_end(ap);
    }
    void resetConfig() override
    {
        // Only the items are dropped. Errors and traces stay, so messages from before a reset can
        // still be checked.
        resets++;
        items.clear();
    }
};

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/faxconfigXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string write(std::string const& name, std::string const& text)
    {
        std::string p = path + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, so the text is in the file
        // before the path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string path;
};

} // namespace

TEST(FaxConfig, LineSyntax)
{
    struct Case {
        char const* line;
        bool result;
        char const* tag;        // null: nothing applied
        std::string value;
        // Compared with the whole message, so the wording, the line number and the quoted input
        // all count.
        char const* error;      // expected configError text, or null
    };
    // A backslash takes up to three digits, each worked in base 8, even 8 and 9: \101 is 65, "A";
    // \9 is 9, a tab; \1234 is \123, 83 or "S", followed by a plain "4"; \777 is 511, of which the
    // low byte 0xff is kept. An unquoted value ends at the first blank, so "two words" gives
    // "two". Tags are put in lower case, but a blank before the colon stays in the tag.
    std::vector<Case> const cases = {
        { "PageWidth: 216", true, "pagewidth", "216", nullptr },
        { "  host:   fax.example", true, "host", "fax.example", nullptr },
        { "from: two words", true, "from", "two", nullptr },
        { "from: \"two words\" # trailing comment", true, "from", "two words", nullptr },
        { "tagline: \"a\\tb\"", true, "tagline", "a\tb", nullptr },
        { "x: \"\\101\\9\"", true, "x", "A\t", nullptr },
        { "x: \"\\n\\r\\b\\f\\v\"", true, "x", "\n\r\b\f\v", nullptr },
        { "x: \"q\\\"q\\\\\"", true, "x", "q\"q\\", nullptr },
        { "x: \"\\777\\08\"", true, "x", std::string("\xff\x08", 2), nullptr },
        { "x: \"\\1234\"", true, "x", "S4", nullptr },
        { "host: \"a#b\"", true, "host", "a#b", nullptr },
        { "host: a#b", true, "host", "a#b", nullptr },
        { "empty:", true, "empty", "", nullptr },
        { "empty: \"\"", true, "empty", "", nullptr },
        { ": value", true, "", "value", nullptr },
        { "tag : v", true, "tag ", "v", nullptr },
        { "", true, nullptr, "", nullptr },
        { "   ", true, nullptr, "", nullptr },
        { "# comment: here", true, nullptr, "", nullptr },
        { "   # indented comment", true, nullptr, "", nullptr },
        { "PageWidth 216", false, nullptr, "", "Syntax error at line 1, missing ':' in \"PageWidth 216\"" },
        { "x: \"open", false, nullptr, "", "Syntax error at line 1, missing quote mark in \"x: \"open\"" },
        { "x: \"ends in backslash\\", false, nullptr, "",
            "Syntax error at line 1, missing quote mark in \"x: \"ends in backslash\\\"" },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        // A new reader for each case, so the line number starts again and is 1 after a single
        // call.
        Recorder r;
        EXPECT_EQ(c.result, r.readConfigItem(c.line));
        // Blank lines, comments and lines with errors are counted too.
        EXPECT_EQ(1u, r.getLineno());
        // A null tag covers both the lines that are skipped with success and those that fail; in
        // neither case may an item arrive.
        if (c.tag != nullptr) {
            ASSERT_EQ(1u, r.items.size());
            EXPECT_EQ(c.tag, r.items[0].first);
            EXPECT_EQ(c.value, r.items[0].second);
        } else
            EXPECT_TRUE(r.items.empty());
        if (c.error != nullptr) {
            ASSERT_EQ(1u, r.errors.size());
            EXPECT_EQ(c.error, r.errors[0]);
        } else
            EXPECT_TRUE(r.errors.empty());
    }
}

TEST(FaxConfig, TracesAppliedAndUnknownItems)
{
    Recorder r;
    r.takeAll = false;
    EXPECT_TRUE(r.readConfigItem("Host: fax"));
    // A refused tag makes the call return false, yet it is reported as a trace and leaves errors
    // empty.
    EXPECT_FALSE(r.readConfigItem("unknown: 1"));
    ASSERT_EQ(2u, r.traces.size());
    // The trace shows the tag as applied, "host", not as written.
    EXPECT_EQ("host = fax (line 1)", r.traces[0]);
    EXPECT_EQ("Unknown configuration parameter \"unknown\" ignored at line 2", r.traces[1]);
    EXPECT_TRUE(r.errors.empty());
}

TEST(FaxConfig, PasswordNeverTraced)
{
    Recorder r;
    EXPECT_TRUE(r.readConfigItem("Password: \"Canary-7f3e\""));
    ASSERT_EQ(1u, r.items.size());
    EXPECT_EQ("Canary-7f3e", r.items[0].second);   // applied in full
    ASSERT_EQ(1u, r.traces.size());
    // The mask has a fixed form and does not give away the value's length.
    EXPECT_EQ("password = XXXX (line 1)", r.traces[0]);
}

// Each file counts its own lines and its messages name it, whatever was
// read before; a key of the later file wins.
TEST(FaxConfig, EachFileCountsItsOwnLinesAndLaterKeyWins)
{
    TempDir d;
    std::string a = d.write("kest.conf", "host: first\n# comment\n\n");
    std::string b = d.write("tarvex.conf", "host: second\nbroken line");   // no final newline
    Recorder r;
    r.readConfig(fxStr(a.c_str()));
    r.readConfig(fxStr(b.c_str()));
    ASSERT_EQ(2u, r.items.size());
    EXPECT_EQ("first", r.items[0].second);
    // Both values reach setConfigItem() in reading order. The later one wins because it is applied
    // last, not because the first is held back.
    EXPECT_EQ("second", r.items[1].second);
    ASSERT_FALSE(r.traces.empty());
    EXPECT_EQ("Read config file " + a, r.traces[0]);
    EXPECT_NE(r.traces.end(), std::find(r.traces.begin(), r.traces.end(), "host = second (line 1)"));
    EXPECT_EQ(std::vector<std::string>{ "Syntax error in " + b + " at line 2, missing ':' in \"broken line\"" },
              r.errors);
    // An item given outside a file names no file.
    EXPECT_FALSE(r.readConfigItem("also broken"));
    EXPECT_EQ("Syntax error at line 3, missing ':' in \"also broken\"", r.errors.back());
}

TEST(FaxConfig, MessagesNameTheFileAndItsOwnLine)
{
    struct Case {
        char const* what;
        // A std::string with an explicit length, since a C string would end at the NUL: 5 bytes
        // for the first line and 7 for the second make the 12 given below.
        std::string text;
        std::string message;    // "F" stands for the file's path
        bool trace;             // a trace, not an error
    } const cases[] = {
        { "missing colon", "a: 1\nbroken\n", "Syntax error in F at line 2, missing ':' in \"broken\"", false },
        { "open quote", "a: 1\n\nx: \"open\n", "Syntax error in F at line 3, missing quote mark in \"x: \"open\"",
          false },
        { "NUL", std::string("a: 1\nb\0c: 2\n", 12), "Syntax error in F at line 2, NUL character in line", false },
        { "unknown tag", "a: 1\nunknown: 2\n", "Unknown configuration parameter \"unknown\" ignored in F at line 2",
          true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        // A file of several lines read first changes nothing in the count.
        std::string first = d.write("first.conf", "one: 1\ntwo: 2\nthree: 3\nfour: 4\n");
        std::string f = d.write("second.conf", c.text);
        Recorder r;
        // Needed for the "unknown tag" case; the other tags are still accepted.
        r.takeAll = false;
        r.readConfig(fxStr(first.c_str()));
        r.readConfig(fxStr(f.c_str()));
        std::string want = c.message;
        // Searched with its blanks so that only the placeholder standing alone is hit; the three
        // characters replaced include both blanks, which are put back around the path.
        want.replace(want.find(" F "), 3, " " + f + " ");
        if (c.trace) {
            EXPECT_TRUE(r.errors.empty());
            // Other traces, such as those of applied items, surround this one, so it is searched
            // for rather than expected at a fixed place.
            EXPECT_NE(r.traces.end(), std::find(r.traces.begin(), r.traces.end(), want));
        } else
            EXPECT_EQ(std::vector<std::string>{ want }, r.errors);
    }
}

// A file that cannot be read is reported and skipped; what was read before
// stays.
TEST(FaxConfig, AFileThatCannotBeReadIsReportedAndSkipped)
{
    TempDir d;
    std::string good = d.write("good.conf", "host: kept\n");
    std::string dir = d.path + "/a-directory";
    // A directory cannot be read as a file even by root, whereas root could still read a file
    // whose permission bits were removed.
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    struct Case {
        std::string path;
        char const* reason;
    } cases[] = {
        { d.path + "/missing", "No such file or directory" },
        { dir, "Is a directory" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        Recorder r;
        r.readConfig(fxStr(good.c_str()));
        r.readConfig(fxStr(c.path.c_str()));
        // The comparison covers the whole list, so it also shows that the good file raised no
        // error.
        EXPECT_EQ(std::vector<std::string>{ "Can not read configuration file " + c.path + ": " + c.reason }, r.errors);
        ASSERT_EQ(1u, r.items.size());
        EXPECT_EQ("kept", r.items[0].second);
    }
}

TEST(FaxConfig, LongLinesAreReadWhole)
{
    TempDir d;
    // The short line that follows in the file shows that the long one was taken as a single line:
    // "next" is the second item and the count ends at 2.
    std::string longValue(5000, 'v');
    std::string p = d.write("long.conf", "key: " + longValue + "\nnext: 1\n");
    Recorder r;
    r.readConfig(fxStr(p.c_str()));
    ASSERT_EQ(2u, r.items.size());
    EXPECT_EQ(longValue, r.items[0].second);
    EXPECT_EQ("next", r.items[1].first);
    EXPECT_EQ(2u, r.getLineno());
    // A long quoted value, escapes and all. Grown a character at a time it
    // would take the sanitized build most of an hour, past the test's limit.
    std::string quoted, want;
    // Each pair of rounds adds 5 and 4 characters of source for 2 and 3 of value, so 900000
    // characters between the quotes must come out as 500000.
    for (int i = 0; i < 200000; i++) {
        quoted += i % 2 ? "ab\\t" : "c\\101";
        want += i % 2 ? "ab\t" : "cA";
    }
    std::string q = d.write("quoted.conf", "key: \"" + quoted + "\" # trailing\n");
    Recorder big;
    big.readConfig(fxStr(q.c_str()));
    ASSERT_EQ(1u, big.items.size());
    // Not EXPECT_EQ, which on a mismatch would print both huge strings.
    EXPECT_TRUE(want == big.items[0].second);
}

TEST(FaxConfig, TildeExpand)
{
    Recorder r;
    char const* oldHome = getenv("HOME");
    // Copied now, because the pointer from getenv() may no longer be valid after setenv().
    std::string saved = oldHome ? oldHome : "";
    setenv("HOME", "/home/tester", 1);
    // Without a slash after it, the tilde is left as it is.
    EXPECT_EQ(std::string("~"), std::string(r.tildeExpand("~")));
    EXPECT_EQ(std::string("/home/tester/x"), std::string(r.tildeExpand("~/x")));
    // No lookup of a user "bob" takes place: the tilde alone is replaced by HOME and the rest is
    // appended unchanged.
    EXPECT_EQ(std::string("/home/testerbob/y"), std::string(r.tildeExpand("~bob/y")));
    EXPECT_EQ(std::string("/abs/~"), std::string(r.tildeExpand("/abs/~")));
    // An empty HOME counts as none, and the directory then comes from the password database.
    setenv("HOME", "", 1);
    struct passwd* pw = getpwuid(getuid());
    // A user id without an entry, as can happen in a container, leaves nothing to compare with.
    if (pw != nullptr) {
        EXPECT_EQ(std::string(pw->pw_dir) + "/z", std::string(r.tildeExpand("~/z")));
    }
    // HOME belongs to the whole process, so later tests would see the changed value. If it was
    // unset before, it has to be unset again, not left empty.
    if (oldHome)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST(FaxConfig, UpdateConfigRereadsOnlyWhenNewer)
{
    TempDir d;
    std::string p = d.write("u.conf", "a: 1\n");
    Recorder r;
    EXPECT_TRUE(r.updateConfig(fxStr(p.c_str())));
    // The first load resets as well, so the count starts at 1.
    EXPECT_EQ(1, r.resets);
    EXPECT_EQ(1u, r.items.size());
    // The file has not changed since, so the call returns false and leaves the items and the reset
    // count alone.
    EXPECT_FALSE(r.updateConfig(fxStr(p.c_str())));
    EXPECT_EQ(1, r.resets);
    struct stat sb;
    ASSERT_EQ(0, stat(p.c_str(), &sb));
    // Moves the modification time 10 seconds ahead, which makes the file newer without waiting for
    // the clock to advance.
    struct timespec times[2] = { { sb.st_mtime + 10, 0 }, { sb.st_mtime + 10, 0 } };
    ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), times, 0));
    EXPECT_TRUE(r.updateConfig(fxStr(p.c_str())));
    EXPECT_EQ(2, r.resets);
    // A missing file gives false, just like one that is not newer.
    EXPECT_FALSE(r.updateConfig(fxStr((d.path + "/none").c_str())));
}

TEST(FaxConfig, Helpers)
{
    EXPECT_TRUE(FaxConfig::getBoolean("YES"));
    EXPECT_TRUE(FaxConfig::getBoolean("On"));
    EXPECT_TRUE(FaxConfig::getBoolean("true"));
    // Only words count as true here; the digit 1 does not.
    EXPECT_FALSE(FaxConfig::getBoolean("1"));
    EXPECT_FALSE(FaxConfig::getBoolean(""));
    // getNumber() goes by C prefixes and stops at the first character that does not fit: 0x10 is
    // 16, 010 is 8, "12abc" is 12, and text without digits is 0.
    EXPECT_EQ(16, FaxConfig::getNumber("0x10"));
    EXPECT_EQ(8, FaxConfig::getNumber("010"));
    EXPECT_EQ(12, FaxConfig::getNumber("12abc"));
    EXPECT_EQ(0, FaxConfig::getNumber("abc"));

    // Numbers of settings: the whole value, in its range, or nothing.
    struct WholeCase {
        char const* s;
        // Both bounds are inclusive: with 1 to 65535 the ends are accepted, while 0 and 65536 are
        // refused.
        long min, max;
        bool ok;
        long v;
    };
    // Unlike getNumber(), this reads decimal only, so "007" is 7 and "0x10" is refused, as are
    // blanks on either side. 2147483648 is one above INT_MAX, and the row of twenty nines does not
    // even fit a 64-bit long.
    static WholeCase const whole[] = {
        { "4559", 1, 65535, true, 4559 }, { "1", 1, 65535, true, 1 }, { "65535", 1, 65535, true, 65535 },
        { "+12", 0, 100, true, 12 }, { "-1", -1, 5, true, -1 }, { "007", 0, 100, true, 7 },
        { "0", 1, 65535, false, 0 }, { "65536", 1, 65535, false, 0 }, { "-5", 1, 65535, false, 0 },
        { "-5", 0, INT_MAX, false, 0 }, { "lots", 0, INT_MAX, false, 0 }, { "abc", 0, INT_MAX, false, 0 },
        { "", 0, INT_MAX, false, 0 }, { "9x", 0, INT_MAX, false, 0 }, { "12 ", 0, INT_MAX, false, 0 },
        { " 12", 0, INT_MAX, false, 0 }, { "+", 0, INT_MAX, false, 0 }, { "-", 0, INT_MAX, false, 0 },
        { "0x10", 0, INT_MAX, false, 0 }, { "1.5", 0, INT_MAX, false, 0 }, { "2147483648", 0, INT_MAX, false, 0 },
        { "99999999999999999999", 0, INT_MAX, false, 0 },
    };
    for (auto const& c : whole) {
        SCOPED_TRACE(std::string("\"") + c.s + "\"");
        // A marker value that no row expects: it must still be there after a refusal, so callers
        // can preset a default.
        long v = 4242;
        EXPECT_EQ(c.ok, FaxConfig::getWholeNumber(c.s, c.min, c.max, v));
        EXPECT_EQ(c.ok ? c.v : 4242, v);
    }
    int iv = 7;
    // The form without bounds takes the full range of int, its lowest value included.
    EXPECT_TRUE(FaxConfig::getWholeNumber("-2147483648", iv));
    EXPECT_EQ(INT_MIN, iv);
    EXPECT_FALSE(FaxConfig::getWholeNumber("abc", iv));
    EXPECT_EQ(INT_MIN, iv);

    struct DecimalCase {
        char const* s;
        // Inclusive: with -1 as the minimum, "-1" passes and "-1.5" does not.
        double min;
        bool ok;
        float v;
    };
    // 1e39 fits a double but exceeds the largest float, about 3.4e38; 1e999 is too large for a
    // double as well. Infinity, NaN and hexadecimal are refused although strtod() would read them.
    static DecimalCase const decimal[] = {
        { "196", 0, true, 196.f }, { "1.5", 0, true, 1.5f }, { ".5", 0, true, .5f }, { "2e2", 0, true, 200.f },
        { "0", 0, true, 0.f }, { "-1", -1, true, -1.f }, { "-1.5", -1, false, 0 }, { "-3", 0, false, 0 },
        { "abc", 0, false, 0 }, { "", 0, false, 0 }, { "1.5mm", 0, false, 0 }, { "inf", 0, false, 0 },
        { "nan", 0, false, 0 }, { "0x10", 0, false, 0 }, { " 1", 0, false, 0 }, { "1e39", 0, false, 0 },
        { "1e999", 0, false, 0 }, { "--1", -1, false, 0 }, { ".", 0, false, 0 },
    };
    for (auto const& c : decimal) {
        SCOPED_TRACE(std::string("\"") + c.s + "\"");
        float v = 42.f;
        EXPECT_EQ(c.ok, FaxConfig::getDecimal(c.s, c.min, v));
        // As with whole numbers, a refused text leaves the caller's 42 in place.
        EXPECT_FLOAT_EQ(c.ok ? c.v : 42.f, v);
    }
    EXPECT_EQ("a whole number from 1 to 65535", std::string(FaxConfig::wholeNumberText(1, 65535)));
    // INT_MAX as the upper bound is worded as no upper bound at all.
    EXPECT_EQ("a whole number of at least 0", std::string(FaxConfig::wholeNumberText(0, INT_MAX)));
    EXPECT_EQ("a number of at least -1", std::string(FaxConfig::decimalText(-1)));

    // The extra fields make a row larger than its name pointer, so a search has to step by the
    // size of a row to find the later names.
    struct Row {
        char const* name;
        long extra;
        double more;
    };
    static Row const rows[] = { { "a", 0, 0 }, { "b", 0, 0 }, { "a", 0, 0 } };
    // Outside both tables, so the first match has to store an index to pass.
    unsigned ix = 99;
    EXPECT_TRUE(FaxConfig::findTag("a", rows, 3, ix));
    EXPECT_EQ(2u, ix);       // searched from the last row
    EXPECT_TRUE(FaxConfig::findTag("b", rows, 3, ix));
    EXPECT_EQ(1u, ix);
    // Names are compared with case, so "B" does not find "b".
    EXPECT_FALSE(FaxConfig::findTag("B", rows, 3, ix));
    // "x" stands at 0 and 2, so the index shows the direction of the search, which is the opposite
    // of findTag()'s.
    char const* names[] = { "x", "y", "x" };
    EXPECT_TRUE(FaxConfig::findValue("x", names, 3, ix));
    EXPECT_EQ(0u, ix);       // searched from the first
    EXPECT_FALSE(FaxConfig::findValue("z", names, 3, ix));
}
