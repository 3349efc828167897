// MD5 against Python's hashlib: the RFC's own examples, every length around
// the 56- and 64-byte block edges, and the same bytes fed in pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hamd5.h"
#include "src/sec/mysapsso/ssopy.h"

namespace {

// Inputs are hashed in pieces of several sizes and compared with the digests the Python model
// returns, so the buffering between updates is tested along with the hash. The helper runs init,
// updates and final on a fresh context and gives the digest in hex, the form the model answers in.
// A second test looks at the raw bytes of the context after final.
std::string md5(const std::string &data, size_t piece)
{
    HA_MD5_CTX ctx;
    haMD5Init(&ctx);
    // An empty input skips the loop, so final follows init directly. 65 bytes in pieces of 64 go
    // in as 64 and then 1.
    for (size_t at = 0; at < data.size(); at += piece)
        haMD5Update(&ctx, data.data() + at, std::min(piece, data.size() - at));
    unsigned char d[HA_MD5_DIGEST];
    haMD5Final(d, &ctx);
    return ssotest::hex(std::string((const char *)d, sizeof d));
}

} // namespace

TEST(HaMD5, AgainstHashlib)
{
    std::vector<std::string> inputs = {"", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                       std::string(80, '1') + "234567890"};
    // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
    std::mt19937 rng(27);
    for (size_t n = 1; n <= 200; n++) {
        std::string s(n, 0);
        for (char &c : s)
            c = (char)rng();
        inputs.push_back(s);
    }
    inputs.push_back(std::string(100000, '\xa5'));
    std::string commands;
    for (const std::string &s : inputs)
        commands += "md5 " + ssotest::hex(s) + "\n";
    std::vector<std::string> want = ssotest::model(commands);
    // Answers are matched to inputs by index, so a wrong count has to stop the test before want[0]
    // is read.
    ASSERT_EQ(want.size(), inputs.size()) << "the Python model did not run";
    // The RFC's examples, as published.
    EXPECT_EQ(want[0], "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(want[2], "900150983cd24fb0d6963f7d28e17f72");
    for (size_t i = 0; i < inputs.size(); i++) {
        SCOPED_TRACE(testing::Message() << "input " << i << " of " << inputs[i].size() << " bytes");
        // The last size is larger than the input, which therefore goes in with one update.
        for (size_t piece : {(size_t)1, (size_t)3, (size_t)55, (size_t)63, (size_t)64, (size_t)65, inputs[i].size() + 1})
            EXPECT_EQ(md5(inputs[i], piece), want[i]) << "in pieces of " << piece;
    }
}

TEST(HaMD5, FinalClearsTheContext)
{
    HA_MD5_CTX ctx;
    haMD5Init(&ctx);
    haMD5Update(&ctx, "secret", 6);
    unsigned char d[HA_MD5_DIGEST];
    haMD5Final(d, &ctx);
    const unsigned char *b = (const unsigned char *)&ctx;
    for (size_t i = 0; i < sizeof ctx; i++)
        ASSERT_EQ(b[i], 0) << "byte " << i;
}
