// DES and the cookie's chaining modes against openssl (legacy provider)
// through the Python model: whole blocks from `openssl enc -des-ede-cbc
// -nopad` with a zero vector, a final partial block from `openssl enc
// -des-ede` of the last full ciphertext block.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mysapdes.h"
#include "ssopy.h"

using ssotest::hex;
using ssotest::unhex;

namespace {

std::string bytes(std::mt19937 &rng, size_t n)
{
    std::string s(n, 0);
    for (char &c : s)
        c = (char)rng();
    return s;
}

typedef int (*Chain)(const unsigned char *key, unsigned keyLength, unsigned char *data, unsigned length);

int e1(const unsigned char *key, unsigned, unsigned char *data, unsigned length)
{
    return mysapebv1__encode_block_v1(key, data, length);
}
int d1(const unsigned char *key, unsigned, unsigned char *data, unsigned length)
{
    return mysapdbv1__decode_block_v1(key, data, length);
}

struct Mode {
    const char *name;  // the model's name
    Chain fn;
    unsigned keyLength;
};

const Mode MODES[] = {
    {"te", mysapte__t_encryptoC, 24}, {"td", mysaptd__t_decryptoC, 24}, {"ti", mysapte__t_encryptiC, 24},
    {"tdi", mysaptd__t_decryptiC, 24}, {"e1", e1, 8},                    {"d1", d1, 8},
};

std::string run(const Mode &m, const std::string &key, const std::string &data)
{
    std::string out = data;
    EXPECT_EQ(m.fn((const unsigned char *)key.data(), (unsigned)key.size(), (unsigned char *)out.data(),
                   (unsigned)out.size()),
              0);
    return out;
}

} // namespace

TEST(MySapDes, BlockKnownAnswers)
{
    // Published single-block examples of DES.
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
        {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        MYSAPDES_SCHEDULE ks;
        mysapdes_set_key(&ks, (const unsigned char *)unhex(c.key).data());
        unsigned char block[8];
        memcpy(block, unhex(c.plain).data(), 8);
        mysapdes_encrypt(&ks, block, block);
        EXPECT_EQ(hex(std::string((char *)block, 8)), c.cipher);
        mysapdes_decrypt(&ks, block, block);
        EXPECT_EQ(hex(std::string((char *)block, 8)), c.plain);
    }
}

// Every mode against the model, for whole blocks and for every partial
// block length, with and without a full block before it.
TEST(MySapDes, ChainingAgainstOpenssl)
{
    SSO_NEED_OPENSSL();
    std::mt19937 rng(137);
    const size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 40, 41, 47, 64};
    struct Case {
        const Mode *mode;
        std::string key, data;
    };
    std::vector<Case> cases;
    for (const Mode &m : MODES)
        for (size_t n : lengths)
            cases.push_back({&m, bytes(rng, m.keyLength), bytes(rng, n)});
    std::string commands;
    for (const Case &c : cases)
        commands += std::string("des ") + c.mode->name + " " + hex(c.key) + " " + hex(c.data) + "\n";
    std::vector<std::string> want = ssotest::model(commands);
    ASSERT_EQ(want.size(), cases.size()) << "the model did not run";
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(testing::Message() << c.mode->name << " over " << c.data.size() << " bytes");
        EXPECT_EQ(hex(run(*c.mode, c.key, c.data)), want[i]);
    }
}

// Each decryption undoes its encryption, partial block included.
TEST(MySapDes, DecryptionUndoesEncryption)
{
    std::mt19937 rng(8);
    const Mode *pairs[][2] = {{&MODES[0], &MODES[1]}, {&MODES[2], &MODES[3]}, {&MODES[4], &MODES[5]}};
    for (auto &p : pairs)
        for (size_t n = 1; n <= 50; n++) {
            SCOPED_TRACE(testing::Message() << p[0]->name << " " << n);
            std::string key = bytes(rng, 24), data = bytes(rng, n);
            std::string enc = run(*p[0], key, data);
            EXPECT_NE(enc, data);
            EXPECT_EQ(run(*p[1], key, enc), data);
        }
}

// The cipher uses K1 and K2 only; the third 8 bytes of the cookie key do not
// change it. (A three-key reading would.)
TEST(MySapDes, TheKeysThirdPartIsUnused)
{
    std::string key(24, 'k'), other = key;
    for (int i = 16; i < 24; i++)
        other[i] = (char)i;
    std::string data = "forty-one bytes of record, digest and all";
    EXPECT_EQ(run(MODES[0], key, data), run(MODES[0], other, data));
    EXPECT_EQ(run(MODES[2], key, data), run(MODES[2], other, data));
}

TEST(MySapDes, BadArguments)
{
    unsigned char key[24] = {1}, data[16] = {2};
    EXPECT_EQ(mysapte__t_encryptoC(nullptr, 24, data, 16), MYSAPDES_BADARG);
    EXPECT_EQ(mysapte__t_encryptoC(key, 15, data, 16), MYSAPDES_BADARG);
    EXPECT_EQ(mysaptd__t_decryptoC(key, 24, nullptr, 16), MYSAPDES_BADARG);
    EXPECT_EQ(mysapte__t_encryptiC(key, 8, data, 16), MYSAPDES_BADARG);
    EXPECT_EQ(mysaptd__t_decryptiC(nullptr, 16, data, 16), MYSAPDES_BADARG);
    EXPECT_EQ(mysapebv1__encode_block_v1(nullptr, data, 16), MYSAPDES_BADARG);
    EXPECT_EQ(mysapdbv1__decode_block_v1(key, nullptr, 16), MYSAPDES_BADARG);
    // No data is no work.
    EXPECT_EQ(mysapte__t_encryptoC(key, 16, nullptr, 0), 0);
    EXPECT_EQ(data[0], 2);
}
