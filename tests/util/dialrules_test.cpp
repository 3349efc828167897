// Dial-string rules and regular expressions: the rules file, substitutions
// (GNU sed -E as the oracle for plain global rules) and their edge cases.
#include "dialrules.h"
#include "regexarray.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct RulesFile {
    explicit RulesFile(const std::string& text)
    {
        char p[] = "/tmp/dialrules-test-XXXXXX";
        int fd = mkstemp(p);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t) text.size());
        close(fd);
        path = p;
        rules = new DialStringRules(path.c_str());
        testing::internal::CaptureStderr();
        ok = rules->parse();
        err = testing::internal::GetCapturedStderr();
    }
    ~RulesFile()
    {
        delete rules;
        unlink(path.c_str());
    }
    std::string apply(const char* set, const char* number)
    {
        return (const char*) rules->applyRules(set, number);
    }
    std::string path;
    DialStringRules* rules;
    bool ok;
    std::string err;
};

TEST(DialRules, ParseErrors)
{
    struct { const char* text; const char* msg; } cases[] = {
        {"1abc = x\n", "line 1: Syntax error, expecting identifier"},
        {"A = x\nB x\n", "line 2: Missing '=' or ':=' after \"B\""},
        {"S := \n", "line 1: Missing '[' while parsing rule set"},
        {"S := [\n  a = b\n", "line 2: Missing ']' while parsing rule set"},
        {"S := [\n  a b\n]\n", "line 2: Rule pattern without '='"},
        {"A = \"open\n", "line 1: String with unmatched '\"'"},
        {"A = abc\\\n", "line 1: Bad '\\' escape sequence"},
        {"A = ${B\n", "line 1: Missing '}' for variable reference"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        RulesFile f(c.text);
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.err, f.path + ": " + c.msg + "\n");
    }
    DialStringRules missing("/nonexistent/dialrules");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.parse(false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.parse(true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "/nonexistent/dialrules: line 0: Cannot open file \"/nonexistent/dialrules\" for reading\n");
}

// What was read before the first error stays in force.
TEST(DialRules, ErrorKeepsEarlierDefinitions)
{
    RulesFile f("S := [\n a = b\n]\nbad line\nT := [\n c = d\n]\n");
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.apply("S", "aaa"), "bbb");
    EXPECT_EQ(f.apply("T", "ccc"), "ccc");
}

TEST(DialRules, Substitutions)
{
    RulesFile f("! comment line\n"
                "Digits=[0-9]      ! trailing comment\n"
                "Early := [\n"
                "  x = ${Late}\n"          // used before it is defined: empty
                "]\n"
                "Late=LATE\n"
                "Amp := [\n"
                "  \"(${Digits})(${Digits})\" = <\\2\\1>\n"
                "  b = [&]\n"
                "  c = \\&\n"
                "]\n"
                "Bang := [\n"
                "  a\\! = bang\n"
                "]\n"
                "Quoted := [\n"
                "  \"a b\" = \"c d\"\n"
                "]\n"
                "Empty := [\n"
                "  x* = Y\n"
                "]\n"
                "Lead := [\n"
                "  ^0 =\n"
                "  ^1 = 9\n"
                "]\n"
                "Chain := [\n"
                "  a = aa\n"
                "  aa = b\n"
                "]\n");
    ASSERT_TRUE(f.ok) << f.err;
    struct { const char* set; const char* in; const char* out; } cases[] = {
        {"Early", "xax", "a"},
        {"Amp", "1234", "<21><43>"},
        {"Amp", "abc", "a[b]&"},
        {"Bang", "a!a!", "bangbang"},
        {"Quoted", "xa by", "xc dy"},
        {"Empty", "abc", "abc"},        // the first match is empty: stop at once
        {"Empty", "xxab", "Yab"},       // stops at the empty match after "Y"
        {"Lead", "000123", "923"},      // deleting a leading character repeats
        {"Lead", "1123", "9123"},       // a non-empty substitution is not retried
        {"Chain", "a", "b"},            // the next rule sees the previous result
        {"Chain", "aaa", "bbb"},        // inserted text is not searched again
        {"NoSuchSet", "123", "123"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.set) + " " + c.in);
        EXPECT_EQ(f.apply(c.set, c.in), c.out);
    }
    // A later definition does not change rules already read.
    f.rules->def("Late", "NEW");
    EXPECT_EQ(f.apply("Early", "xax"), "a");
}

TEST(DialRules, SharedPatternsAndVerboseTrace)
{
    RulesFile f("A := [\n [0-9] = d\n x = y\n]\nB := [\n [0-9] = e\n]\n");
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.rules->numberOfPatterns(), 2u);
    f.rules->setVerbose(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.apply("B", "1a2"), "eae");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Apply B rules to \"1a2\"\n"
              "--> match rule \"[0-9]\", result now \"ea2\"\n"
              "--> match rule \"[0-9]\", result now \"eae\"\n"
              "--> return result \"eae\"\n");
}

// Markers beyond the pattern's subexpressions, and bytes of 0x80 and above
// written into a replacement, insert nothing and read nothing out of range.
TEST(DialRules, ReplacementMarkersAreBoundsChecked)
{
    RulesFile f("S := [\n \"(a)\" = [\\1\\9\\0]\n]\nU := [\n a = \"x\xc3\xa9y\"\n]\n"
                "Bad := [\n \"(\" = z\n]\n");
    EXPECT_TRUE(f.ok) << f.err;
    EXPECT_EQ(f.apply("S", "bab"), "b[aa]b");
    EXPECT_EQ(f.apply("U", "a"), "xy");
    // A pattern that does not compile is reported and never matches.
    EXPECT_NE(f.err.find(": (: "), std::string::npos);
    EXPECT_EQ(f.apply("Bad", "(("), "((");
}

// Patterns that would make regcomp build millions of copies of their
// elements, or follow nested empty loops for minutes, are refused with a
// clear message and never match; their harmless neighbours compile and work.
TEST(DialRules, RunawayRepetitionsAreRefused)
{
    const std::string stacked = "Repetition operator right after another one (such as \"+*\"); write one";
    const std::string large = "Pattern too complex: its repetitions and nesting would compile too large";
    const std::string empty = "Repetition of a part that can match the empty string (such as \"(a*)+\"); "
                              "repeat only what must match";
    std::string nested;
    for (int i = 0; i < 20; i++)
        nested += "(";
    nested += "_";
    for (int i = 0; i < 20; i++)
        nested += "+)";
    struct { std::string pattern; std::string refusal; const char* in; const char* out; } const cases[] = {
        {"_" + std::string(40, '+'), stacked, "a_b", "a_b"},
        {"a*{2}", stacked, "aa", "aa"},
        {"a?+", stacked, "aa", "aa"},
        {"a{1}{2}", stacked, "aa", "aa"},
        {nested, large, "a_b", "a_b"},
        {"(a{100}){101}", large, "aaa", "aaa"},
        {"a{32767}", large, "aaa", "aaa"},
        {"a{99999999999999999999}", large, "aaa", "aaa"},
        {"(((((^)+)+)+)+)+", empty, "a", "a"},
        {"((^|$)*(^|$)*)*", empty, "a", "a"},
        {"(a|){3}", empty, "aaa", "aaa"},
        {"(\\<){300}", empty, "a", "a"},
        {"(a)(\\1*)+", empty, "aa", "aa"},
        {"4(5$)?", "", "1245", "12X"},         // an anchor in an optional group
        {"(x^|a){3}", "", "baaa", "bX"},       // and in a group that must match something
        {"\\++", "", "1+++2", "1X2"},         // an escaped "+" repeated once
        {"[+*]+", "", "1+*2", "1X2"},         // operators inside brackets are members
        {"[]+]{2}", "", "1]+2", "1X2"},
        {"(a+)+", "", "baab", "bXb"},
        {"[0-9]{1,15}", "", "ab123", "abX"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pattern);
        RulesFile f("S := [\n \"" + c.pattern + "\" = X\n]\n");
        EXPECT_TRUE(f.ok);
        if (c.refusal.empty())
            EXPECT_EQ(f.err, "");
        else
            EXPECT_EQ(f.err, f.path + ": line 2: " + c.pattern + ": " + c.refusal + "\n");
        EXPECT_EQ(f.apply("S", c.in), c.out);
    }
}

std::string sedOracle(const std::vector<std::pair<std::string, std::string>>& rules, const std::string& in)
{
    std::string cmd = "printf '%s' '" + in + "' | sed -E";
    for (auto& r : rules)
        cmd += " -e 's%" + r.first + "%" + r.second + "%g'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    return out;
}

// Plain global rules (no anchors, no empty matches) behave as sed's "g".
TEST(DialRules, AgreesWithSedForGlobalRules)
{
    std::vector<std::pair<std::string, std::string>> rules = {
        {"[-. ()]+", ""},
        {"([0-9])([0-9])", "\\2\\1"},
        {"9+", "<&>"},
        {"a(b|c)d", "[\\1]"},
        {"([0-9]{3})", "\\1-"},
    };
    std::string text = "S := [\n";
    for (auto& r : rules)
        text += " \"" + r.first + "\" = \"" + r.second + "\"\n";
    text += "]\n";
    RulesFile f(text);
    ASSERT_TRUE(f.ok) << f.err;
    for (const char* number : {"+49 (89) 123-4567", "0049.89.999.0", "abd acd aed", "99999", "", "1",
                               "555 1234 99 a9b"}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(f.apply("S", number), sedOracle(rules, number));
    }
}

TEST(DialRules, SampleRules)
{
    std::string path = std::string(TARVEX_SOURCE_DIR) + "/etc/dialrules";
    DialStringRules r(path.c_str());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(r.parse());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    struct { const char* in; const char* canon; const char* dial; const char* display; } cases[] = {
        {"123 456", "+4989123456", "123456", "123456"},
        {"(089) 123-456", "+4989123456", "089123456", "089123456"},
        {"030/1234567", "+49301234567", "0301234567", "0301234567"},
        {"0044 20 7946 0000", "+442079460000", "00442079460000", "00442079460000"},
        {"+49 (89) 123-456", "+4989123456", "123456", "+4989123456"},
        {"+1 212 555 0100", "+12125550100", "0012125550100", "+12125550100"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(std::string((const char*) r.canonicalNumber(c.in)), c.canon);
        EXPECT_EQ(std::string((const char*) r.dialString(c.in)), c.dial);
        EXPECT_EQ(std::string((const char*) r.displayNumber(c.in)), c.display);
    }
}

TEST(RegEx, FindAndOffsets)
{
    RegEx re("b(c)?");
    EXPECT_EQ(re.StartOfMatch(0), REG_NOMATCH);     // nothing found yet
    ASSERT_TRUE(re.Find("abcab", 5, 0));
    EXPECT_EQ(re.StartOfMatch(0), 1);
    EXPECT_EQ(re.EndOfMatch(0), 3);
    EXPECT_EQ(re.StartOfMatch(1), 2);
    EXPECT_EQ(re.StartOfMatch(2), -1);              // beyond the subexpressions
    ASSERT_TRUE(re.Find("abcab", 5, 3));            // offsets stay relative to the text
    EXPECT_EQ(re.StartOfMatch(0), 4);
    EXPECT_EQ(re.StartOfMatch(1), -1);              // took no part
    EXPECT_FALSE(re.Find("abcab", 5, 5));
    EXPECT_EQ(re.StartOfMatch(0), REG_NOMATCH);
    RegEx anchored("^a");
    EXPECT_TRUE(anchored.Find("aa", 2, 0));
    EXPECT_FALSE(anchored.Find("aa", 2, 1));
    RegEx empty("x*");
    EXPECT_TRUE(empty.Find("", 0, 0));
    RegEx bad("a(");
    EXPECT_NE(bad.getCompileResult(), 0);
    EXPECT_FALSE(bad.Find("a(", 2, 0));
    fxStr emsg;
    bad.getError(emsg);
    EXPECT_GT(emsg.length(), 0u);
    // Shared references: the last one deletes the expression.
    RegExArray arr;
    RegExPtr p(new RegEx("z"));
    arr.append(p);
    arr.append(p);
    EXPECT_EQ(p->getReferenceCount(), 3u);
    EXPECT_EQ(arr.find(p), 0u);
    arr.remove(0, 1);
    EXPECT_EQ(p->getReferenceCount(), 2u);
}

} // namespace
