// The cookie's text coders against Python: base64.b64encode with altchars
// b'!/' and base64.b32encode translated to this alphabet.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mysapb64.h"
#include "ssopy.h"

using ssotest::hex;

namespace {

typedef int (*Encode)(unsigned char *, unsigned, unsigned, unsigned *);
typedef int (*Decode)(unsigned char *, unsigned, unsigned *);
typedef int (*EncLen)(unsigned, unsigned *);
typedef int (*DecLen)(const unsigned char *, unsigned, unsigned *);

struct Coder {
    const char *model;
    Encode encode;
    Decode decode;
    EncLen encLen;
    DecLen decLen;
};
const Coder B64 = {"b64", mysapeb64_encode_base64, mysapdb64_decode_base64, mysapeb64l_encbase64_length,
                   mysapdb64l_decbase64_length};
const Coder B32 = {"b32", mySAPB32Encode, mySAPB32Decode, mySAPB32EncodedLength, mySAPB32DecodedLength};

std::string encode(const Coder &c, const std::string &data)
{
    unsigned need = 0;
    EXPECT_EQ(c.encLen((unsigned)data.size(), &need), 0);
    // Exactly the encoded length: in place with no room to spare.
    std::string buf = data + std::string(need - data.size(), '\xee');
    unsigned out = 0;
    EXPECT_EQ(c.encode((unsigned char *)buf.data(), (unsigned)data.size(), need, &out), 0);
    EXPECT_EQ(out, need);
    return buf.substr(0, out);
}

std::string decode(const Coder &c, const std::string &text, int *rc = nullptr)
{
    std::string buf = text;
    unsigned out = 0;
    int r = c.decode((unsigned char *)buf.data(), (unsigned)buf.size(), &out);
    if (rc != nullptr)
        *rc = r;
    else
        EXPECT_EQ(r, 0) << text;
    return buf.substr(0, out);
}

void againstPython(const Coder &c)
{
    std::mt19937 rng(64);
    std::vector<std::string> inputs = {std::string("\xfb\xff\xbf"), "f", "fo", "foo", "foob", "fooba", "foobar"};
    for (size_t n = 1; n <= 120; n++) {
        std::string s(n, 0);
        for (char &ch : s)
            ch = (char)rng();
        inputs.push_back(s);
    }
    std::string commands;
    for (const std::string &s : inputs)
        commands += std::string(c.model) + " " + hex(s) + "\n";
    std::vector<std::string> want = ssotest::model(commands);
    ASSERT_EQ(want.size(), inputs.size()) << "the Python model did not run";
    for (size_t i = 0; i < inputs.size(); i++) {
        SCOPED_TRACE(testing::Message() << hex(inputs[i]));
        EXPECT_EQ(encode(c, inputs[i]), want[i]);
        EXPECT_EQ(decode(c, want[i]), inputs[i]);
        unsigned n = 0;
        EXPECT_EQ(c.decLen((const unsigned char *)want[i].data(), (unsigned)want[i].size(), &n), 0);
        EXPECT_EQ(n, inputs[i].size());
    }
}

} // namespace

TEST(MySapBase64, AgainstPython)
{
    againstPython(B64);
    // Standard Base64 has plus signs where this alphabet has "!".
    EXPECT_EQ(encode(B64, "\xfb\xff\xbf"), "!/!/");
}

TEST(MySapBase32, AgainstPython)
{
    againstPython(B32);
}

TEST(MySapBase64, DecodingStopsAtPaddingAndRefusesStrangers)
{
    struct Case {
        const char *text;
        int rc;
        const char *bytes;  // hex when rc is 0
    } cases[] = {
        {"QUJD", 0, "414243"},
        {"QQ==QUJD", 0, "41"},        // stops at the first "="
        {"QUJDRA", 0, "41424344"},    // a last group of two characters
        {"QUJDREU", 0, "4142434445"}, // and of three
        {"QUJDR", 3, ""},             // a single character gives no byte
        {"QU+D", 3, ""},              // standard Base64's plus sign is foreign here
        {"QUJ\xc4", 3, ""},
        {"QUJ", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int rc = -1;
        std::string out = decode(B64, c.text, &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(hex(out), c.bytes);
        }
    }
    // A zero byte inside the text is a stranger too.
    int rc = -1;
    decode(B64, std::string("QU\0D", 4), &rc);
    EXPECT_EQ(rc, 3);
}

TEST(MySapBase32, DecodingStopsAtPaddingAndRefusesStrangers)
{
    struct Case {
        const char *text;
        int rc;
        const char *bytes;
    } cases[] = {
        {"mzxw4ytb", 0, "666f6f6261"},
        {"mzxw4ZZZmzxw4ytb", 0, "666f6f"},     // stops at the first "Z"
        {"mzxw4ytbmy", 0, "666f6f626166"},     // a last group of two characters
        {"mzxw4ytbm", 3, ""},                  // 1, 3 or 6 characters end no byte cleanly
        {"mzxw4ytbmzx", 3, ""},
        {"mzxw4ytbmzxw4y", 3, ""},
        {"MZXW4YTB", 3, ""},                   // upper case is not in the alphabet
        {"mzxw4yt7", 3, ""},
        {"mzxw4yt", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int rc = -1;
        std::string out = decode(B32, c.text, &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(hex(out), c.bytes);
        }
    }
}

TEST(MySapBase64, ResultCodes)
{
    unsigned char buf[16] = "abcdefgh";
    unsigned n = 0;
    for (const Coder *c : {&B64, &B32}) {
        SCOPED_TRACE(c->model);
        unsigned least = c == &B64 ? 4 : 8;
        EXPECT_EQ(c->encLen(0, &n), 1);
        EXPECT_EQ(c->encLen(5, nullptr), 2);
        EXPECT_EQ(c->encLen(0xffffffffu, &n), 4);  // the text would not fit an unsigned
        EXPECT_EQ(c->decLen(buf, least - 1, &n), 1);
        EXPECT_EQ(c->decLen(nullptr, least, &n), 2);
        EXPECT_EQ(c->decLen(buf, least, nullptr), 3);
        EXPECT_EQ(c->encode(nullptr, 3, 16, &n), 1);
        EXPECT_EQ(c->encode(buf, 3, least - 1, &n), 1);
        EXPECT_EQ(c->encode(buf, 0, 16, &n), 2);
        EXPECT_EQ(c->encode(buf, 17, 16, &n), 2);
        EXPECT_EQ(c->encode(buf, 13, 16, &n), 3);  // 13 bytes need 20 (or 24) characters
        EXPECT_EQ(c->encode(buf, 3, 16, nullptr), 4);
        EXPECT_EQ(c->decode(nullptr, 8, &n), 1);
        EXPECT_EQ(c->decode(buf, least - 1, &n), 1);
        EXPECT_EQ(c->decode(buf, 8, nullptr), 2);
    }
    // Decoded lengths follow the padding.
    struct Case {
        const Coder *c;
        const char *text;
        unsigned n;
    } cases[] = {{&B64, "QUJD", 3},     {&B64, "QUI=", 2},     {&B64, "QQ==", 1},         {&B64, "QUJDRA==", 4},
                 {&B32, "mzxw4ytb", 5}, {&B32, "myZZZZZZ", 1}, {&B32, "mzxw4ZZZ", 3}, {&B32, "mzxw4ytbmztaZZZZ", 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.c->decLen((const unsigned char *)c.text, (unsigned)strlen(c.text), &n), 0);
        EXPECT_EQ(n, c.n);
    }
}
