// Float-format hooks: byte order, IEEE in both directions, and IBM long
// floats against an exact Python fractions model over every exponent.
#include "abflconv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "pymodel.h"

namespace {

// Calls ab_iflconv before each test, because the tests go through the conversion hooks. A failed
// ASSERT in SetUp keeps the test body from running.
class AbFlconv : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ab_iflconv(), 1); }
};

} // namespace

TEST_F(AbFlconv, ByteOrderAndIeeeHooks)
{
    EXPECT_EQ(byteorder(), 7);
    // These are ASSERTs because the rest of the test calls through the pointers and its
    // expectations hold only for these three functions.
    ASSERT_EQ(ab_fltoieee, to_netorder);
    ASSERT_EQ(ab_ieeetofl, to_hostorder);
    ASSERT_EQ(ab_ibmtofl, ibmtoi3efl);
    double one = 1.0;
    unsigned char net[8];
    EXPECT_EQ(ab_fltoieee(net, &one), net);
    // 1.0 has sign 0, biased exponent 1023 (0x3FF) and a zero fraction, so in network order it
    // starts with 3F F0.
    const unsigned char expect[8] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(net, expect, 8), 0);

    std::mt19937_64 rng(3);
    for (int i = 0; i < 1000; i++) {
        // Random bit patterns include NaNs, which never compare equal to themselves. The round
        // trip is therefore checked with memcmp and not with ==.
        uint64_t bits = rng();
        double d, back;
        memcpy(&d, &bits, 8);
        unsigned char be[8];
        ab_fltoieee(be, &d);
        // The most significant byte comes first: k = 0 shifts by 56, k = 7 by 0.
        for (int k = 0; k < 8; k++)
            ASSERT_EQ(be[k], static_cast<unsigned char>(bits >> (56 - 8 * k)));
        ab_ieeetofl(&back, be);
        ASSERT_EQ(memcmp(&back, &d, 8), 0);
    }
    // In place works too.
    unsigned char buf[8];
    memcpy(buf, expect, 8);
    ab_ieeetofl(buf, buf);
    memcpy(&one, buf, 8);
    EXPECT_EQ(one, 1.0);
}

TEST_F(AbFlconv, IbmAgainstExactFractionModel)
{
    auto rows = pymodel::lines(pymodel::run("ibm_model.py", "11"));
    ASSERT_GT(rows.size(), 128u * 2u * 10u);
    for (auto& row : rows) {
        auto w = pymodel::words(row);
        ASSERT_EQ(w.size(), 2u);
        auto ibm = pymodel::unhex(w[0]);
        double d = 12345.0;
        void* r = ab_ibmtofl(&d, ibm.data());
        if (w[1] == "null") {
            EXPECT_EQ(r, nullptr) << w[0];
            continue;
        }
        ASSERT_EQ(r, &d) << w[0];
        // The model prints big-endian bytes, so the result is brought into that order and compared
        // bit by bit, which also tells -0.0 from 0.0.
        unsigned char be[8];
        to_netorder(be, &d);
        auto expect = pymodel::unhex(w[1]);
        ASSERT_EQ(memcmp(be, expect.data(), 8), 0) << w[0] << " -> " << w[1];
    }
}

TEST_F(AbFlconv, IbmDesignValues)
{
    // The first byte holds the sign and a base-16 exponent with bias 64, the rest a fraction. 42
    // 64 is 16^2 * 100/256 = 100, and 41 10 is 16 * 1/16 = 1. In 41 01 the leading hex digit of
    // the fraction is zero, and such an unnormalised number is refused with a null result.
    struct {
        unsigned char ibm[8];
        double value;
        bool ok;
    } cases[] = {
        {{0x41, 0x10, 0, 0, 0, 0, 0, 0}, 1.0, true},
        {{0xC1, 0x10, 0, 0, 0, 0, 0, 0}, -1.0, true},
        {{0x42, 0x64, 0, 0, 0, 0, 0, 0}, 100.0, true},
        {{0x41, 0x01, 0, 0, 0, 0, 0, 0}, 0, false},
    };
    for (auto& c : cases) {
        double d = 0;
        EXPECT_EQ(ibmtoi3efl(&d, c.ibm) != nullptr, c.ok);
        if (c.ok) {
            EXPECT_EQ(d, c.value);
        }
    }
    const unsigned char negzero[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};
    double d = 1;
    ASSERT_NE(ibmtoi3efl(&d, negzero), nullptr);
    EXPECT_EQ(d, 0.0);
    // 0.0 == -0.0 is true, so only signbit shows that the sign survived.
    EXPECT_TRUE(std::signbit(d));
}
