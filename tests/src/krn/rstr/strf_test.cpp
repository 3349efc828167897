// Blank-padded field functions as one table against a Python model. Fields
// live in exact-size heap blocks, so a read past a field's length shows up
// under AddressSanitizer.
#include "strf.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns everything the model script prints. Neither a popen failure nor the script's exit status
// is reported here; missing output is noticed only through the row count at the end of the table
// test.
std::string run_model()
{
    std::string out;
    FILE* f = popen("python3 " TARVEX_SOURCE_DIR "/tests/src/krn/rstr/strf_model.py", "r");
    if (!f)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// Decodes two hex digits per byte, so "4142" becomes "AB". "~" stands for the empty string,
// because an empty column would vanish when the row is split at white space.
std::string unhex(const std::string& h)
{
    std::string v;
    if (h == "~")
        return v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(char(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

// Inverse of unhex, used to compare results in the model's notation. The loop variable is unsigned
// because a negative char such as 0xC3 would be widened to ffffffc3 and no longer print as two
// digits.
std::string hex(const std::string& s)
{
    if (s.empty())
        return "~";
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

// A field argument: null for "-", else an exact-size copy of the bytes.
struct Field {
    // Owns the bytes, while p is the plain pointer passed to the function under test. p stays null
    // for "-".
    std::unique_ptr<char[]> mem;
    char* p = nullptr;
    explicit Field(const std::string& tok)
    {
        if (tok == "-")
            return;
        std::string b = unhex(tok);
        // For "~" this allocates zero bytes, which still yields a non-null pointer. An empty field
        // and a missing field therefore remain different inputs.
        mem.reset(new char[b.size()]);
        memcpy(mem.get(), b.data(), b.size());
        p = mem.get();
    }
};

// A text argument: null for "-", else a terminated copy.
struct Text {
    std::string s;
    // Kept apart from s because a null argument and an empty text both leave s empty; c() uses the
    // flag to tell them apart.
    bool null = false;
    explicit Text(const std::string& tok) : s(tok == "-" ? "" : unhex(tok)), null(tok == "-") {}
    const char* c() const { return null ? nullptr : s.c_str(); }
};

} // namespace

// Each model row holds a function name, its arguments and, as the last word, the expected result.
// The chain of branches parses the arguments, calls the function and turns its answer into text,
// so that one comparison at the end serves all functions.
TEST(Strf, TableAgainstModel)
{
    std::istringstream in(run_model());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string t; ws >> t;)
            w.push_back(t);
        ASSERT_GE(w.size(), 3u) << line;
        const std::string& fn = w[0];
        const std::string& expect = w.back();
        std::string got;
        if (fn == "strflen") {
            Field f(w[1]);
            got = std::to_string(strflen(f.p, std::stoi(w[2])));
        } else if (fn == "strfempty") {
            Field f(w[1]);
            got = std::to_string(strfempty(f.p, std::stoi(w[2])));
        } else if (fn == "strfcmp" || fn == "strfeql") {
            Field f(w[1]);
            Text t(w[2]);
            int n = std::stoi(w[3]);
            got = std::to_string(fn == "strfcmp" ? strfcmp(f.p, t.c(), n) : strfeql(f.p, t.c(), n));
        } else if (fn == "strffcmp" || fn == "strffeql") {
            // Arguments come as field, length, field, length, because each of the two fields
            // carries its own size.
            Field a(w[1]), b(w[3]);
            int n1 = std::stoi(w[2]), n2 = std::stoi(w[4]);
            got = std::to_string(fn == "strffcmp" ? strffcmp(a.p, n1, b.p, n2) : strffeql(a.p, n1, b.p, n2));
        } else if (fn == "strffcpy") {
            Field src(w[1]);
            // The row gives the source length before the target length, while the call takes the
            // target length first.
            int l2 = std::stoi(w[2]), l1 = std::stoi(w[3]);
            // Two '#' bytes behind the target act as guards. The whole buffer goes into the
            // comparison, so for l1 = 3 the expected hex covers five bytes and a write past the
            // third one shows up. A negative length still leaves a buffer of two guards.
            std::string out(size_t(std::max(l1, 0) + 2), '#');
            strffcpy(out.data(), l1, src.p, l2);
            got = hex(out);
        } else if (fn == "strfcpy") {
            Text t(w[1]);
            int n = std::stoi(w[2]);
            // Same guard scheme as for strffcpy: the two trailing '#' bytes are part of the
            // compared result.
            std::string out(size_t(std::max(n, 0) + 2), '#');
            strfcpy(out.data(), t.c(), n);
            got = hex(out);
        } else if (fn == "strz2cpy") {
            Field f(w[1]);
            char out[16];
            // Filling with '#' ensures that a missing terminator is not hidden by a stray zero in
            // the buffer. The returned count must equal the length of the terminated copy.
            memset(out, '#', sizeof out);
            int n = strz2cpy(out, f.p, std::stoi(w[2]));
            EXPECT_EQ(size_t(n), strlen(out)) << line;
            got = hex(out);
        } else if (fn == "strzcpy") {
            Field f(w[1]);
            char out[16];
            int n = std::stoi(w[2]);
            EXPECT_EQ(strzcpy(out, f.p, n), out);
            // strzcpy returns the target instead of a length, so the place of the terminator is
            // worked out with strflen: the copy has to end where the trailing blanks begin.
            size_t len = size_t(strflen(f.p, n));
            EXPECT_EQ(out[len], '\0') << line;
            got = hex(std::string(out, len));
        } else if (fn == "strfchr") {
            Field f(w[1]);
            char* r = strfchr(f.p, std::stoi(w[2]), std::stoi(w[3]));
            // Turns the pointer into an offset that the model can print, with -1 for "not found".
            got = std::to_string(r ? r - f.p : -1);
        } else if (fn == "strfall") {
            Field f(w[1]);
            got = std::to_string(strfall(f.p, std::stoi(w[2]), std::stoi(w[3])));
        } else if (fn == "strca_" || fn == "strct_" || fn == "strtoupper") {
            std::string s = unhex(w[1]);
            // These three work in place and return a pointer to text, so s has to stay alive until
            // hex has read the result.
            char* r = fn == "strca_" ? strca_(s.data()) : fn == "strct_" ? strct_(s.data()) : strtoupper(s.data());
            got = hex(r);
        } else {
            // FAIL leaves the test at once, so a function added to the model without a branch here
            // cannot be skipped unnoticed.
            FAIL() << "unknown function in model: " << fn;
        }
        EXPECT_EQ(got, expect) << line;
        count++;
    }
    // Without this lower limit, a script that failed to start would yield no rows and the test
    // would pass without comparing anything.
    EXPECT_GT(count, 5000);
}

TEST(Strf, DesignExamples)
{
    EXPECT_EQ(strflen("AB   ", 5), 2);
    EXPECT_EQ(strfempty("     ", 5), 1);
    EXPECT_EQ(strfcmp("AB ", "AB", 3), 0);
    EXPECT_LT(strfcmp("AB ", "ABC", 3), 0);
    EXPECT_EQ(strffeql("AB", 2, "AB  ", 4), 1);
    // Exactly five bytes and no room for a terminator: strfcpy pads "XYZ" with two blanks, and the
    // check must pass the length explicitly.
    char f[5];
    strfcpy(f, "XYZ", 5);
    EXPECT_EQ(std::string(f, 5), "XYZ  ");
    char out[11];
    // The copy stops at the first blank, not at the trailing ones, so "DEST ABC" gives four
    // characters. The target has room for ten plus the terminator.
    EXPECT_EQ(strz2cpy(out, "DEST ABC", 10), 4);
    EXPECT_STREQ(out, "DEST");
}

TEST(Strf, TranslationAndSearches)
{
    // Translation table that maps 'a' to 'z' onto capitals (97 - 32 = 65, 'A') and every other
    // byte onto itself.
    unsigned char up[256];
    for (int i = 0; i < 256; i++)
        up[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 32 : i);
    char f[] = "ab\xc3\xa4z";
    strftr(f, 5, up); // C locale: every byte translated
    EXPECT_STREQ(f, "AB\xc3\xa4Z");
    // In a multibyte locale two-byte characters are left alone.
    up[0xC3] = '?';
    up[0xA4] = '!';
    // With C3 and A4 now mapped to '?' and '!', the output reveals whether the pair was
    // translated. The final C3 has no second byte, which matters for the multibyte run below.
    char g[] = "a\xc3\xa4z\xc3";
    strftr(g, 5, up);
    EXPECT_STREQ(g, "A?!Z?") << "single-byte locale: every byte";
    // Runs only where this locale is installed. The pair C3 A4 is one character and stays, while
    // the lone C3 at the end is incomplete and is translated to '?'. The C locale is restored
    // afterwards because the setting is process-wide.
    if (setlocale(LC_CTYPE, "C.UTF-8")) {
        char h[] = "a\xc3\xa4z\xc3";
        strftr(h, 5, up);
        EXPECT_STREQ(h, "A\xc3\xa4Z?");
        setlocale(LC_CTYPE, "C");
    }
    char d[4];
    strfctr(d, "xyz", 3, up);
    EXPECT_EQ(std::string(d, 3), "XYZ");

    // "bc" occurs at offsets 1 and 4, so forward and reverse searches must give different answers.
    const char* t = "abcabc";
    EXPECT_EQ(MemFindMem(t, 6, "bc", 2), t + 1);
    EXPECT_EQ(UcaFindUca(t, 6, "bc", 2), t + 1);
    EXPECT_EQ(MemFindRevMem(t, 6, "bc", 2), t + 4);
    EXPECT_EQ(UcsFindRevUcs(t, "ab"), t + 3);
    EXPECT_EQ(MemFindMem(t, 6, "x", 1), nullptr);
}
