// Library versions, option lists and packed decimals. Packed decimals are
// checked against a model built on Python's decimal module (bcdmodel.py),
// option lists against a dict model (optmodel.py); the hand-written rows of
// each table are checked against both.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rfcpy.h"
#include "rfctest.h"
#include "rfcvers.h"
#include "rstg.h"

// ---- versions ----

using RfcVersions = RfcTest;

TEST_F(RfcVersions, TheLayersOfThisBuildFit)
{
    EXPECT_EQ(RfcGetVersion(), 3);
    EXPECT_EQ(RfcCheckVersionsOfUsedLibs(), 0);
    EXPECT_EQ(ab_rfcerrcode(), 0);
    EXPECT_EQ(trace().find("VERSION_MISMATCH"), std::string::npos);
}

TEST_F(RfcVersions, AnyLayerOfAnotherVersionIsRecordedAndTraced)
{
    abrfc_putenv("RFC_TRACE", "1");
    RFC_CONN_HANDLE h = memdrv::openClient();
    ASSERT_NE(h, 0u);
    struct Case {
        int ni, err, cpic, rfc;
    } cases[] = {{33, 2, 3, 3}, {34, 3, 3, 3}, {34, 2, 2, 3}, {34, 2, 3, 4}, {0, 0, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ni << " " << c.err << " " << c.cpic << " " << c.rfc);
        ab_rfcerrclear();
        ab_rfcsetcurrent(h);
        clearTrace();
        EXPECT_EQ(rfc_CheckVersions(c.ni, c.err, c.cpic, c.rfc), 12);
        EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_VERSION_MISMATCH);
        std::string t = trace();
        size_t at = t.find("Error RFCIO_ERROR_VERSION_MISMATCH in rfcvers.c\n");
        ASSERT_NE(at, std::string::npos) << t;
        // The error entry of the traced connection follows the line.
        EXPECT_NE(t.find("---> RFC MESSAGE/ERROR", at), std::string::npos) << t;
        RFC_LAST_ERROR_EX rec;
        ASSERT_EQ(ab_rfceinfo2(&rec, 0), 0);  // only a look: consuming it would release the connection
        EXPECT_EQ(rec.group, RFC_ERROR_SYSTEM_FAILURE);
        EXPECT_STREQ(rec.key, "RFC_ERROR_SYSTEM_FAILURE");
    }
    EXPECT_EQ(rfc_CheckVersions(34, 2, 3, 3), 0);
}

static bool fail_alloc;
static void *FailingAllocator(void *old, size_t size)
{
    if (size == 0) {
        free(old);
        return nullptr;
    }
    return fail_alloc ? nullptr : realloc(old, size);
}

TEST_F(RfcVersions, AllLibVersionsAsText)
{
    const std::string text = "\nThis RFC library belongs to the SAP R/3 Release *** 46D ***\n\n"
                             "Versions of SAP internal libraries:\n"
                             "  dptr:    2\n  ni  :   34\n  cpic:    3\n  rfc :    3\n\n";
    char buf[300];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(RfcGetAllLibVersions(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), text);
    for (size_t i = text.size(); i < sizeof buf; i++)
        ASSERT_EQ(buf[i], 0) << i;

    // A short buffer gets what fits, without a terminator; nothing beyond it.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(RfcGetAllLibVersions(buf, 20), 0);
    EXPECT_EQ(std::string(buf, 20), text.substr(0, 20));
    EXPECT_EQ(buf[20], 'x');
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(RfcGetAllLibVersions(buf, (unsigned)text.size() + 1), 0);
    EXPECT_EQ(std::string(buf), text);
    EXPECT_EQ(buf[text.size() + 1], 'x');

    rstg_set_alloc_f(FailingAllocator);
    fail_alloc = true;
    memset(buf, 'x', sizeof buf);
    int rc = RfcGetAllLibVersions(buf, sizeof buf);
    fail_alloc = false;
    rstg_set_alloc_f(nullptr);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(buf[0], 'x');
}

// ---- packed decimals ----

namespace {

const unsigned ALL_BITS = 0xFFFFFFFFu;

// One conversion. Text to packed: `in` is the text, `arg` the field length,
// `dec` the decimals asked for (unsigned). Packed to text: `in` the field's
// hex, `arg` the output length, `dec` the signed decimals. Rows with
// `expect` set carry the result worked out by hand.
struct BcdCase {
    char kind;          // 'C' text to packed, 'T' packed to text
    std::string in;
    int arg;
    long long dec;
    bool hand;
    int rc;             // hand rows: expected result
    std::string out;    // hand rows: field hex, or the output text
    long long decout;   // hand rows, 'C': decimals after the call
};

BcdCase C(const std::string &text, int len, long long dec, int rc, const std::string &field, long long decout)
{
    return {'C', text, len, dec, true, rc, field, decout};
}
BcdCase T(const std::string &field, int len, long long dec, const std::string &out)
{
    return {'T', field, len, dec, true, 0, out, 0};
}
// A field refused with `rc`: nothing is written.
BcdCase Refused(const std::string &field, int len, long long dec, int rc)
{
    return {'T', field, len, dec, true, rc, "", 0};
}

// The implementation's answer, in the model's line format.
std::string RunBcd(const BcdCase &c)
{
    char line[1024];
    if (c.kind == 'C') {
        std::vector<unsigned char> field(c.arg > 0 ? (size_t)c.arg : 1, 0xEE);
        unsigned dec = (unsigned)c.dec;
        int rc = rfc_ctobcd(field.data(), c.in.data(), c.arg, (int)c.in.size(), &dec);
        std::string f = c.arg > 0 ? rfcpy::hex(std::string(field.begin(), field.end())) : "-";
        if (rc == 4) {
            EXPECT_EQ(field[0], 0xEE);  // a refused field is not touched
            f = "-";
        }
        snprintf(line, sizeof line, "%d %s %u", rc, f.c_str(), dec);
    } else {
        std::string field = rfcpy::unhex(c.in);
        std::string out((size_t)std::max(c.arg, 0), '#');
        int rc = rfc_bcdtoc(out.data(), c.arg, (const unsigned char *)field.data(), (int)field.size(), (int)c.dec);
        if (rc == 3 || rc == 4) {
            EXPECT_EQ(out, std::string(out.size(), '#'));  // a refused field writes nothing
        }
        snprintf(line, sizeof line, "%d %s", rc, rc == 0 ? rfcpy::hex(out).c_str() : "-");
    }
    return line;
}

std::string ModelLine(const BcdCase &c)
{
    if (c.kind == 'C')
        return "C " + (c.in.empty() ? std::string("-") : rfcpy::hex(c.in)) + " " + std::to_string(c.arg) + " " +
               std::to_string((unsigned)c.dec);
    return "T " + c.in + " " + std::to_string(c.arg) + " " + std::to_string(c.dec);
}

std::string HandLine(const BcdCase &c)
{
    if (c.kind == 'C')
        return std::to_string(c.rc) + " " + c.out + " " + std::to_string((unsigned)c.decout);
    if (c.rc != 0)
        return std::to_string(c.rc) + " -";
    return "0 " + rfcpy::hex(c.out);
}

std::vector<BcdCase> HandRows()
{
    return {
        // Texts.
        C("  -12.5", 3, ALL_BITS, 0, "00125d", 1),
        C("  -12.5", 3, 0, 0, "00013d", 0),      // rounded up on the magnitude
        C("1 2", 3, 0, 3, "00000c", 0),
        C("-0", 2, 0, 0, "000c", 0),             // minus zero is plain zero
        C("+", 2, 0, 3, "000c", 0),
        C("", 2, 0, 0, "000c", 0),
        C("   ", 2, ALL_BITS, 0, "000c", ALL_BITS),
        C(".", 2, 0, 3, "000c", 0),
        C("- .", 2, 0, 3, "000c", 0),
        C("12-", 2, 0, 0, "012d", 0),            // the sign may follow the digits
        C("- 5 ", 1, 0, 0, "5d", 0),
        C("5 -", 1, 0, 0, "5d", 0),
        C("-5-", 1, 0, 3, "0c", 0),              // two signs
        C("--5", 1, 0, 3, "0c", 0),
        C("1.2.3", 2, 0, 3, "000c", 0),
        C("1a", 2, 0, 3, "000c", 0),
        C("5 .", 2, 0, 3, "000c", 0),
        C("999.5", 2, 0, 2, "0000", 0),          // the carry finds no nibble
        C("999.4", 2, 0, 0, "999c", 0),
        C("000000999", 2, 0, 0, "999c", 0),      // leading zeros beyond the field
        C("1000", 2, 0, 2, "0000", 0),
        C("5", 1, 2, 2, "00", 2),                // zeros asked for push the digit out
        C("0", 1, 3, 0, "0c", 3),
        C("0", 1, 4, 2, "00", 4),                // half the zeros asked for exceed the field
        C("7", 16, ALL_BITS - 1, 2, std::string(32, '0'), ALL_BITS - 1),
        C("0.05", 1, 1, 0, "1c", 1),
        C("-0.04", 1, 1, 0, "0c", 1),
        C("-0.05", 1, 1, 0, "1d", 1),
        C("9.95", 2, 1, 0, "100c", 1),
        C(".5", 1, 0, 0, "1c", 0),
        C("5.", 1, ALL_BITS, 0, "5c", 0),
        C("1", 0, 0, 4, "-", 0),
        C("1", -3, 0, 4, "-", 0),
        C("1234567890123456789012345678901", 16, 0, 0, "1234567890123456789012345678901c", 0),
        C("12345678901234567890123456789012", 16, 0, 2, std::string(32, '0'), 0),
        // Fields.
        T("99999c", 5, 0, "99999"),               // the blank sign position is used
        T("99999c", 4, 0, "*999"),
        T("01005c", 4, -3, "1.01"),                // shortened and rounded
        T("005c", 2, 1, ".5"),                     // the integer zero has no room
        T("00125d", 6, 1, " 12.5-"),
        T("00125b", 6, 1, " 12.5-"),
        T("00125a", 6, 1, " 12.5 "),
        T("00000d", 4, 0, "  0 "),                 // zero shows no sign
        T("12345c", 3, 0, "*45"),
        T("12345d", 3, 0, "*5-"),
        T("00001c", 6, 3, "0.001 "),
        T("01500c", 8, -3, "    1.5 "),            // trailing zeros go in the shortened form
        T("09996c", 3, -3, "10 "),                 // rounded into a new integer digit
        T("9999999c", 6, -2, "100000"),
        T("5c", 4, 3, ".005"),
        T("5d", 4, 3, "*05-"),
        T("123c", 4, 5, "*123"),
        T("1c", 1, 0, "1"),
        T("1d", 1, 0, "*"),                       // no room for the digit beside the sign
        T("1d", 1, 1, "*"),
        T("1239", 4, 0, "123 "),                  // a sign nibble other than b or d reads positive
        T("123f", 5, 1, "12.3 "),
        // Digit nibbles above 9 are no number, whatever the sign.
        Refused("abcdef1c", 10, 0, 3),            // would read "  :;<=>?1 "
        Refused("0a0c", 4, 0, 3),
        Refused("00ad", 4, 1, 3),                 // the digit beside the sign
        Refused("f00c", 4, -2, 3),                // the first digit
        Refused("fc", 3, 0, 3),
        Refused("99999999999999999999999999999f9c", 40, 0, 3),
    };
}

// Random cases of both directions; the seed is fixed so that a failure can
// be replayed.
std::vector<BcdCase> RandomRows(unsigned seed, int count)
{
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<BcdCase> v;
    for (int i = 0; i < count; i++) {
        // Packed to text.
        int flen = pick(1, 16);
        int nd = 2 * flen - 1;
        std::string digits;
        int shape = pick(0, 5);
        for (int j = 0; j < nd; j++) {
            char ch;
            if (shape == 0)
                ch = '9';
            else if (shape == 1)
                ch = j >= nd - pick(0, 3) ? (char)('0' + pick(0, 9)) : '0';
            else if (shape == 2)
                ch = j < pick(0, nd) ? '0' : (char)('0' + pick(0, 9));
            else if (shape == 3)
                ch = pick(0, 2) == 0 ? '9' : (char)('0' + pick(0, 9));
            else
                ch = (char)('0' + pick(0, 9));
            digits += ch;
        }
        static const char signs[] = "cdcdcdbaef";
        digits += signs[pick(0, 9)];
        int outlen = pick(1, 40);
        long long dec = pick(-35, 35);
        if (pick(0, 40) == 0) {
            outlen = pick(100, 300);
            dec = pick(-290, 290);
        }
        v.push_back({'T', digits, outlen, dec, false, 0, "", 0});

        // Text to packed.
        std::string text;
        auto blanks = [&] { text.append((size_t)(pick(0, 3) == 0 ? pick(1, 3) : 0), ' '); };
        auto sign = [&] {
            int s = pick(0, 5);
            if (s == 0)
                text += '-';
            else if (s == 1)
                text += '+';
        };
        blanks();
        sign();
        blanks();
        int ndig = pick(0, 3) == 0 ? pick(0, 40) : pick(0, 12);
        int pointAt = pick(0, 2) == 0 ? -1 : pick(0, ndig);
        for (int j = 0; j <= ndig; j++) {
            if (j == pointAt)
                text += '.';
            if (j < ndig)
                text += (char)('0' + (pick(0, 3) == 0 ? pick(0, 1) * 9 : pick(0, 9)));
        }
        blanks();
        sign();
        blanks();
        if (pick(0, 7) == 0) {
            static const char odd[] = "x.+- 1\t";
            text.insert((size_t)pick(0, (int)text.size()), 1, odd[pick(0, 6)]);
        }
        int len = pick(0, 30) == 0 ? pick(-1, 0) : pick(1, 16);
        long long want;
        int d = pick(0, 9);
        if (d < 3)
            want = ALL_BITS;
        else if (d < 8)
            want = pick(0, 12);
        else if (d == 8)
            want = ndig + 2 * len + pick(-2, 3);  // around the limit of zeros that can be asked for
        else
            want = ALL_BITS - (unsigned)pick(1, 3);
        v.push_back({'C', text, len, want, false, 0, "", 0});
    }
    return v;
}

} // namespace

// Both directions in one table: the hand rows, then random values of every
// width. Each row goes through the implementation and the decimal model;
// hand rows are held to their worked-out result as well.
TEST(RfcPacked, ConversionsAgainstTheDecimalModel)
{
    std::vector<BcdCase> cases = HandRows();
    size_t hand = cases.size();
    std::vector<BcdCase> more = RandomRows(20240601u, 3000);
    cases.insert(cases.end(), more.begin(), more.end());

    std::string input;
    for (const BcdCase &c : cases)
        input += ModelLine(c) + "\n";
    std::vector<std::string> model = rfcpy::lines(rfcpy::run("bcdmodel.py", "", input));
    ASSERT_EQ(model.size(), cases.size());
    int failures = 0;
    for (size_t i = 0; i < cases.size() && failures < 20; i++) {
        const BcdCase &c = cases[i];
        std::string got = RunBcd(c);
        bool ok = got == model[i];
        EXPECT_TRUE(ok) << "row " << i << ": " << ModelLine(c) << " [" << c.in << "]\n  implementation: " << got
                        << "\n  model:          " << model[i];
        if (i < hand) {
            EXPECT_EQ(model[i], HandLine(c)) << "hand row " << i << ": " << ModelLine(c);
            ok = ok && model[i] == HandLine(c);
        }
        failures += ok ? 0 : 1;
    }
}

// A decimals count far beyond the output only adds zeros that never show:
// the work area stays in proportion to the output.
TEST(RfcPacked, DecimalsCountsOfAnySize)
{
    struct Case {
        const char *field;
        int outlen;
        int dec;
        const char *out;
    } cases[] = {
        {"123c", 6, INT_MAX, "*00123"},
        {"123c", 6, INT_MIN, "    0 "},
        {"123d", 6, INT_MIN, "    0-"},
        {"123c", 6, -(INT_MAX - 1), "    0 "},
        {"999c", 5, -1000, "   0 "},
        {"999c", 5, 1000, "*0999"},
    };
    for (const Case &c : cases) {
        std::string field = rfcpy::unhex(c.field);
        std::string out((size_t)c.outlen, '#');
        EXPECT_EQ(rfc_bcdtoc(out.data(), c.outlen, (const unsigned char *)field.data(), (int)field.size(), c.dec), 0);
        EXPECT_EQ(out, c.out) << c.field << " " << c.dec;
    }
    // The same numbers with decimals a model can work with.
    std::string input = "T 123c 6 40\nT 123c 6 -40\nT 123d 6 -40\nT 999c 5 -60\nT 999c 5 60\n";
    std::vector<std::string> model = rfcpy::lines(rfcpy::run("bcdmodel.py", "", input));
    ASSERT_EQ(model.size(), 5u);
    EXPECT_EQ(model[0], "0 " + rfcpy::hex("*00123"));
    EXPECT_EQ(model[1], "0 " + rfcpy::hex("    0 "));
    EXPECT_EQ(model[2], "0 " + rfcpy::hex("    0-"));
    EXPECT_EQ(model[3], "0 " + rfcpy::hex("   0 "));
    EXPECT_EQ(model[4], "0 " + rfcpy::hex("*0999"));

    // A long output takes its work area from the runtime storage.
    std::string field = rfcpy::unhex("1234567c");
    std::string out(300, '#');
    rstg_set_alloc_f(FailingAllocator);
    fail_alloc = true;
    int rc = rfc_bcdtoc(out.data(), 300, (const unsigned char *)field.data(), 4, 250);
    fail_alloc = false;
    rstg_set_alloc_f(nullptr);
    EXPECT_EQ(rc, 11);
    EXPECT_EQ(out, std::string(300, ' '));
    EXPECT_EQ(rfc_bcdtoc(out.data(), 300, (const unsigned char *)field.data(), 4, 250), 0);
    EXPECT_EQ(out, std::string(47, ' ') + "0." + std::string(243, '0') + "1234567 ");
}

// Lengths a partner or caller may get wrong are refused with a code: the
// process goes on and nothing outside the given buffers is touched.
TEST(RfcPacked, LengthsOutOfRangeAreRefused)
{
    unsigned char big[17];
    memset(big, 0x11, sizeof big);
    big[16] = 0x1C;
    char out[8];
    memset(out, '#', sizeof out);
    EXPECT_EQ(rfc_bcdtoc(out, 8, big, 17, 0), 4);
    EXPECT_EQ(rfc_bcdtoc(out, 8, big, 0, 0), 4);
    EXPECT_EQ(rfc_bcdtoc(out, 8, big, -1, 0), 4);
    EXPECT_EQ(rfc_bcdtoc(out, 0, big + 14, 3, 0), 4);
    EXPECT_EQ(std::string(out, 8), "########");
    EXPECT_EQ(rfc_bcdtoc(out, 8, big + 1, 16, 0), 0);  // sixteen bytes are a field
    EXPECT_EQ(std::string(out, 8), "*1111111");

    unsigned char field[2] = {0xAB, 0xCD};
    unsigned dec = 0;
    EXPECT_EQ(rfc_ctobcd(field, "1", 2, -5, &dec), 0);  // no text
    EXPECT_EQ(field[0], 0x00);
    EXPECT_EQ(field[1], 0x0C);
    EXPECT_EQ(rfc_ctobcd(field, "12", 2, 1, &dec), 0);  // only the given length is read
    EXPECT_EQ(field[1], 0x1C);
    EXPECT_EQ(rfc_ctobcd(field, nullptr, 2, 4, &dec), 0);
    EXPECT_EQ(field[1], 0x0C);

    // Nibbles that are no digits are refused, and nothing is written.
    unsigned char junk[3] = {0xFF, 0xAF, 0xFE};
    memset(out, '#', sizeof out);
    EXPECT_EQ(rfc_bcdtoc(out, 8, junk, 3, -2), 3);
    EXPECT_EQ(std::string(out, 8), "########");
}

TEST(RfcPacked, UnpackAndZeroTest)
{
    const unsigned char f[3] = {0x01, 0x23, 0x4D};
    char t[8];
    rfc_unpack(t, 8, f, 3);
    EXPECT_EQ(std::string(t, 8), "00001234");
    rfc_unpack(t, 3, f, 3);
    EXPECT_EQ(std::string(t, 3), "234");
    rfc_unpack(t, 5, f, 3);
    EXPECT_EQ(std::string(t, 5), "01234");

    struct Case {
        const char *field;
        int zero;
    } cases[] = {{"0c", 1}, {"0d", 1}, {"000f", 1}, {"001c", 0}, {"100c", 0}, {"010c", 0}, {"1c", 0}};
    for (const Case &c : cases) {
        std::string b = rfcpy::unhex(c.field);
        EXPECT_EQ(rfc_bcdnull((const unsigned char *)b.data(), (int)b.size()), c.zero) << c.field;
    }
}

// ---- option lists ----

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
const char *const NONE = "\x01";  // a pair without a value, in expected lists

Pairs Enum(const RFC_OPTION_LIST &list)
{
    Pairs p;
    const char *n, *v;
    for (unsigned i = 0; RfcEnumOption(&list, i, &n, &v) == 0; i++)
        p.emplace_back(n, v != nullptr ? v : NONE);
    return p;
}

bool SortedByName(const RFC_OPTION_LIST &list)
{
    for (unsigned i = 1; i < list.count; i++)
        if (strcmp(list.pairs[i - 1].name, list.pairs[i].name) > 0)
            return false;
    return true;
}

std::string Many(int n, const char *tail = "")
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "k" + std::to_string(1000 + i) + "=" + std::to_string(i) + ",";
    return s + tail;
}

Pairs ManyPairs(int n)
{
    Pairs p;
    for (int i = 0; i < n; i++)
        p.emplace_back("k" + std::to_string(1000 + i), std::to_string(i));
    return p;
}

} // namespace

// Texts, the pairs they give in name order, and the error texts.
TEST(RfcOptions, ParseTable)
{
    struct Case {
        std::string text;
        int rc;
        std::string error;
        Pairs pairs;
        bool anyOrder;  // two pairs of one name come in either order
    } cases[] = {
        {"A = x,b=\"y z\";C=", 0, "", {{"a", "x"}, {"b", "y z"}, {"c", ""}}, false},
        {"x", 1, "no value for option x", {}, false},
        {"a=1, longername without equals", 1, "no value for option longerna", {{"a", "1"}}, false},
        {"Zz=1 B=2 a=\"unterminated value", 1, "string not terminated at unterm...", {{"Zz", "1"}, {"B", "2"}}, false},
        {"a=\"", 1, "string not terminated at ...", {}, false},
        {"", 0, "", {}, false},
        {"  ,;; ,", 0, "", {}, false},
        {"a=", 0, "", {{"a", ""}}, false},
        {"a= ,b=  2", 0, "", {{"a", ""}, {"b", "2"}}, false},
        {"a =  b", 0, "", {{"a", "b"}}, false},
        {"Z=1 a=2 M=3", 0, "", {{"a", "2"}, {"m", "3"}, {"z", "1"}}, false},
        {"a b=1", 0, "", {{"a b", "1"}}, false},
        {"=5", 0, "", {{"", "5"}}, false},
        {"a=x=y", 0, "", {{"a", "x=y"}}, false},
        {"a=\"x\"b=2", 0, "", {{"a", "x"}, {"b", "2"}}, false},
        {"a=\" ,;=\"", 0, "", {{"a", " ,;="}}, false},
        {"a=\"\",b", 1, "no value for option b", {{"a", ""}}, false},
        {"a=1 A=2", 0, "", {{"a", "1"}, {"a", "2"}}, true},
        {"B=1\tc=2", 0, "", {{"b", "1\tc=2"}}, false},
        {"a=1;b=2,c=3 d=4", 0, "", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, false},
        {Many(128), 0, "", ManyPairs(128), false},
        {Many(128, "no equals sign here"), 0, "", ManyPairs(128), false},  // the rest is ignored
        {Many(127, "no equals sign here"), 1, "no value for option no equal", ManyPairs(127), false},
        {std::string(2046, 'v').insert(0, "a="), 1, "option text longer than 2047 characters", {}, false},
        {std::string(2045, 'v').insert(0, "a="), 0, "", {{"a", std::string(2045, 'v')}}, false},
    };
    std::string input;
    for (const Case &c : cases)
        input += "P x" + rfcpy::hex(c.text) + "\nE\n";
    std::vector<std::string> model = rfcpy::lines(rfcpy::run("optmodel.py", "", input));
    ASSERT_EQ(model.size(), 2 * (sizeof cases / sizeof cases[0]));

    RFC_OPTION_LIST list;
    size_t row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        memset(&list, 0x5A, sizeof list);
        char err[RFC_OPTION_ERRTEXT];
        memset(err, 'e', sizeof err);
        EXPECT_EQ(RfcParseOptions(&list, c.text.c_str(), err), c.rc);
        EXPECT_EQ(std::string(err), c.error);
        Pairs got = Enum(list);
        if (c.anyOrder)
            std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.pairs);
        if (c.rc == 0) {
            EXPECT_TRUE(SortedByName(list));
        }
        // The model reads the text the same way.
        EXPECT_EQ(model[row], std::to_string(c.rc) + " x" + rfcpy::hex(c.error));
        Pairs sorted = c.pairs;
        std::sort(sorted.begin(), sorted.end());
        std::string e = std::to_string(sorted.size());
        for (auto &p : sorted)
            e += " x" + rfcpy::hex(p.first) + ":x" + rfcpy::hex(p.second);
        EXPECT_EQ(model[row + 1], e);
        row += 2;
    }
    char err[RFC_OPTION_ERRTEXT];
    EXPECT_EQ(RfcParseOptions(&list, nullptr, err), 0);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(RfcParseOptions(&list, "x", nullptr), 1);
}

// A parsed text may hold 128 pairs; a put adds a pair only while fewer than
// 127 are there.
TEST(RfcOptions, ParseTakes128PairsPutAddsUpTo127)
{
    RFC_OPTION_LIST list;
    char err[RFC_OPTION_ERRTEXT];
    ASSERT_EQ(RfcParseOptions(&list, Many(128).c_str(), err), 0);
    EXPECT_EQ(list.count, 128u);
    EXPECT_EQ(RfcPutOption(&list, "new", "1"), 1);
    EXPECT_EQ(RfcPutOption(&list, "k1005", "changed"), 0);  // a known name still takes a value
    const char *v;
    EXPECT_EQ(RfcGetOption(&list, "k1005", &v), 0);
    EXPECT_STREQ(v, "changed");

    ASSERT_EQ(RfcParseOptions(&list, Many(126).c_str(), err), 0);
    EXPECT_EQ(RfcPutOption(&list, "new", "1"), 0);
    EXPECT_EQ(list.count, 127u);
    EXPECT_EQ(RfcPutOption(&list, "newer", "1"), 1);
    EXPECT_EQ(list.count, 127u);
    EXPECT_EQ(RfcGetOption(&list, "newer", &v), 1);
    EXPECT_TRUE(SortedByName(list));
}

TEST(RfcOptions, PutGetAndTheirEdges)
{
    RFC_OPTION_LIST list;
    memset(&list, 0, sizeof list);  // a zeroed record is an empty list
    const char *v = "untouched";
    EXPECT_EQ(RfcGetOption(&list, "a", &v), 1);
    EXPECT_STREQ(v, "untouched");
    EXPECT_EQ(RfcPutOption(&list, "b", nullptr), 0);  // a new name without value: nothing
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(RfcPutOption(&list, "b", "2"), 0);
    EXPECT_EQ(RfcPutOption(&list, "b", nullptr), 0);  // the value goes, the name stays
    EXPECT_EQ(list.count, 1u);
    v = "x";
    EXPECT_EQ(RfcGetOption(&list, "b", &v), 0);
    EXPECT_EQ(v, nullptr);
    char out[32];
    EXPECT_EQ(RfcPrintOptions(&list, out, sizeof out), 0);
    EXPECT_STREQ(out, "");

    // A name is looked up as given: in upper case it is another name, which
    // becomes a second pair of the lower-case name.
    EXPECT_EQ(RfcPutOption(&list, "B", "3"), 0);
    EXPECT_EQ(list.count, 2u);
    Pairs p = Enum(list);
    std::sort(p.begin(), p.end());
    EXPECT_EQ(p, (Pairs{{"b", NONE}, {"b", "3"}}));
    EXPECT_EQ(RfcGetOption(&list, "B", &v), 1);

    // The pool keeps one byte back; a name that went in before its value
    // found no room stays there.
    char err[RFC_OPTION_ERRTEXT];
    ASSERT_EQ(RfcParseOptions(&list, ("a=" + std::string(2030, 'v')).c_str(), err), 0);
    EXPECT_EQ(list.used, 2033u);
    EXPECT_EQ(RfcPutOption(&list, "name", "0123456789"), 1);
    EXPECT_EQ(list.used, 2038u);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(RfcPutOption(&list, "a", "12345678"), 0);  // 2038 + 8 < 2047
    EXPECT_EQ(list.used, 2047u);
    EXPECT_EQ(RfcPutOption(&list, "a", ""), 1);
    EXPECT_EQ(RfcGetOption(&list, "a", &v), 0);
    EXPECT_STREQ(v, "12345678");
}

TEST(RfcOptions, PrintRefusesWhatDoesNotFit)
{
    RFC_OPTION_LIST list;
    char err[RFC_OPTION_ERRTEXT];
    ASSERT_EQ(RfcParseOptions(&list, "b=\"y z\" a=x c=\"1,2\" d=\"p;q\" e=", err), 0);
    RfcPutOption(&list, "c", nullptr);
    const std::string text = "a=x b=\"y z\" d=\"p;q\" e= ";
    std::vector<char> out(text.size() + 8, '#');
    EXPECT_EQ(RfcPrintOptions(&list, out.data(), text.size() + 1), 0);
    EXPECT_EQ(std::string(out.data()), text);
    // One byte short: refused, an empty text, nothing written past the size.
    out.assign(text.size() + 8, '#');
    EXPECT_EQ(RfcPrintOptions(&list, out.data(), text.size()), 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(std::string(out.begin() + (long)text.size(), out.end()), std::string(8, '#'));
    EXPECT_EQ(RfcPrintOptions(&list, out.data(), 0), 1);
    EXPECT_EQ(RfcPrintOptions(&list, nullptr, 10), 1);
}

namespace {

std::string Enc(const char *s)
{
    return s == nullptr ? "~" : "x" + rfcpy::hex(s);
}

// The implementation's answer to one operation line of the model.
struct OptionsRun {
    RFC_OPTION_LIST list;
    bool parsed = false;  // the last parse succeeded: the list must be sorted

    std::string parse(const std::string &text)
    {
        char err[RFC_OPTION_ERRTEXT];
        int rc = RfcParseOptions(&list, text.c_str(), err);
        parsed = rc == 0;
        return std::to_string(rc) + " x" + rfcpy::hex(err);
    }
    std::string all()
    {
        if (parsed) {
            EXPECT_TRUE(SortedByName(list));
        }
        std::vector<std::pair<std::string, std::string>> p;
        const char *n, *v;
        for (unsigned i = 0; RfcEnumOption(&list, i, &n, &v) == 0; i++)
            p.emplace_back(n, v == nullptr ? std::string() : std::string("\0", 1) + v);
        std::sort(p.begin(), p.end());
        std::string s = std::to_string(p.size());
        for (auto &e : p)
            s += " x" + rfcpy::hex(e.first) + ":" + (e.second.empty() ? "~" : "x" + rfcpy::hex(e.second.substr(1)));
        return s;
    }
    std::string one(unsigned i)
    {
        const char *n, *v;
        if (RfcEnumOption(&list, i, &n, &v) != 0)
            return "1";
        return "0 " + Enc(n) + ":" + Enc(v);
    }
    std::string put(const std::string &n, const char *v) { return std::to_string(RfcPutOption(&list, n.c_str(), v)); }
    std::string get(const std::string &n)
    {
        const char *v;
        if (RfcGetOption(&list, n.c_str(), &v) != 0)
            return "1 -";
        return "0 " + Enc(v);
    }
    std::string print(size_t size)
    {
        std::vector<char> out(size + 1, '#');
        int rc = RfcPrintOptions(&list, out.data(), size);
        return std::to_string(rc) + " x" + rfcpy::hex(size > 0 ? out.data() : "");
    }
};

} // namespace

// Random texts, then puts, gets, enumerations and prints, against the dict
// model. A text that names an option twice (loose characters, or a value
// left empty so that the blanks after "=" reach the next name) is only
// enumerated: the dict model holds one value a name.
TEST(RfcOptions, AgainstTheDictModel)
{
    std::mt19937 rng(7u);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto chars = [&](const char *set, int n) {
        std::string s;
        size_t k = strlen(set);
        for (int i = 0; i < n; i++)
            s += set[pick(0, (int)k - 1)];
        return s;
    };
    auto name = [&](int i) { return "o" + std::to_string(i); };
    auto mixcase = [&](std::string s) {
        for (char &c : s)
            if (c >= 'a' && c <= 'z' && pick(0, 2) == 0)
                c = (char)(c - 'a' + 'A');
        return s;
    };

    OptionsRun run;
    std::string input;
    std::vector<std::string> got;
    auto op = [&](const std::string &line, const std::string &answer) {
        input += line + "\n";
        got.push_back(answer);
    };
    for (int seq = 0; seq < 300; seq++) {
        int mode = pick(0, 9);
        std::string text;
        if (mode == 0) {
            text = chars("a=\" ,;AbB", pick(0, 60));
        } else {
            int pairs = mode == 1 ? pick(120, 135) : pick(0, 20);
            int longest = mode == 2 ? 120 : (mode == 1 ? 2 : 12);
            std::vector<int> ids;
            for (int i = 0; i < pairs; i++)
                ids.push_back(i * 3 + pick(0, 2));
            std::shuffle(ids.begin(), ids.end(), rng);
            for (int i = 0; i < pairs; i++) {
                text += mixcase(name(ids[i])) + std::string((size_t)pick(0, 1), ' ') + "=" +
                        std::string((size_t)pick(0, 1), ' ');
                bool quoted = pick(0, 3) == 0;
                if (quoted)
                    text += "\"" + chars("ab ,;=x", pick(0, longest)) + "\"";
                else
                    text += chars("abcXYZ019_.-/=", pick(0, longest));
                static const char *const seps[] = {" ", ",", ";", " , ", ";;", ""};
                text += seps[pick(0, quoted ? 5 : 4)];
            }
            int tail = pick(0, 9);
            if (tail == 0)
                text += " " + mixcase(name(pick(0, 400)));
            else if (tail == 1)
                text += " q=\"" + chars("ab ,", pick(0, 10));
        }
        op("P x" + rfcpy::hex(text), run.parse(text));
        op("E", run.all());
        if (!run.parsed) {
            for (unsigned i = 0; i < 3; i++)
                op("I " + std::to_string(i), run.one(i));
            continue;
        }
        bool twice = false;
        for (unsigned i = 1; i < run.list.count; i++)
            twice |= strcmp(run.list.pairs[i - 1].name, run.list.pairs[i].name) == 0;
        if (twice)
            continue;  // not a dict: an empty value let the blank after it reach the next name
        int ops = pick(20, 300);
        for (int k = 0; k < ops; k++) {
            int o = pick(0, 9);
            std::string n = name(pick(0, mode == 1 ? 600 : 80));
            if (o <= 3) {
                bool none = pick(0, 6) == 0;
                std::string v = chars("ab ,;=\"x1", pick(0, mode == 2 ? 80 : 6));
                op("U x" + rfcpy::hex(n) + " " + (none ? "~" : "x" + rfcpy::hex(v)),
                   run.put(n, none ? nullptr : v.c_str()));
            } else if (o <= 6) {
                if (pick(0, 4) == 0)
                    n = mixcase(n);
                op("G x" + rfcpy::hex(n), run.get(n));
            } else if (o == 7) {
                unsigned i = (unsigned)pick(0, (int)run.list.count + 2);
                op("I " + std::to_string(i), run.one(i));
            } else if (o == 8) {
                op("E", run.all());
            } else {
                size_t size = (size_t)pick(0, (int)run.list.used + 4 * (int)run.list.count + 8);
                op("R " + std::to_string(size), run.print(size));
            }
        }
        op("E", run.all());
    }
    std::vector<std::string> model = rfcpy::lines(rfcpy::run("optmodel.py", "", input));
    std::vector<std::string> lines = rfcpy::lines(input);
    ASSERT_EQ(model.size(), got.size());
    int failures = 0;
    for (size_t i = 0; i < got.size() && failures < 10; i++) {
        if (got[i] != model[i]) {
            failures++;
            ADD_FAILURE() << "operation " << i << ": " << lines[i].substr(0, 200) << "\n  implementation: "
                          << got[i].substr(0, 300) << "\n  model:          " << model[i].substr(0, 300);
        }
    }
}
