// System information: the RFCSI record byte for byte against a Python struct
// model, copy_c, and the code page from the environment.
#include "absysinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pymodel.h"

namespace {

class AbSvers : public testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("SAP_CODEPAGE");
        ab_setcodp("1100");
    }
    void TearDown() override
    {
        unsetenv("SAP_CODEPAGE");
        ab_setcodp("1100");
    }
};

} // namespace

TEST_F(AbSvers, RfcsiAgainstStructModel)
{
    ab_svers();
    auto expect = pymodel::unhex(pymodel::lines(pymodel::run("rfcsi_model.py")).at(0));
    ASSERT_EQ(expect.size(), 200u);
    const RFCSI* si = ab_rfcsi();
    std::string got(reinterpret_cast<const char*>(si), sizeof *si);
    EXPECT_EQ(got, std::string(expect.begin(), expect.end()));
    EXPECT_EQ(got.substr(0, 13), "0111100LITIE3");
    EXPECT_EQ(got.substr(111, 9), "46D   387");
    EXPECT_STREQ(ab_sysinfo.codepage, "1100");
    EXPECT_STRNE(ab_sysinfo.host, "?");
    // Later calls write the release field again and keep the rest.
    memcpy(const_cast<RFCSI*>(si)->release, "XXXX", 4);
    EXPECT_EQ(std::string(ab_rfcsi()->release, 4), "46D ");
}

TEST_F(AbSvers, CodePageFromTheEnvironment)
{
    setenv("SAP_CODEPAGE", "0100", 1);
    ab_svers();
    EXPECT_STREQ(ab_sysinfo.codepage, "0100");
    EXPECT_EQ(std::string(ab_rfcsi()->codepage, 4), "1100") << "the record keeps the value written before";

    // A longer value is cut to the field: the IP address behind it survives.
    strcpy(ab_sysinfo.ip_addr, "10.1.2.3");
    setenv("SAP_CODEPAGE", "123456789", 1);
    ab_svers();
    EXPECT_STREQ(ab_sysinfo.codepage, "1234");
    EXPECT_STREQ(ab_sysinfo.ip_addr, "10.1.2.3");
    ab_sysinfo.ip_addr[0] = '\0';

    ab_setcodp(nullptr);
    EXPECT_STREQ(ab_sysinfo.codepage, "1234");
    ab_setcodp("4103");
    EXPECT_STREQ(ab_sysinfo.codepage, "4103");
}

TEST(AbSversCopy, CopyC)
{
    char buf[8];
    struct {
        const char* src;
        size_t len;
        const char* out;
    } cases[] = {{"abc", 6, "abc   "}, {"abcdefgh", 4, "abcd"}, {"", 3, "   "}, {"ab", 2, "ab"}};
    for (auto& c : cases) {
        memset(buf, '#', sizeof buf);
        copy_c(buf, c.src, c.len);
        EXPECT_EQ(std::string(buf, c.len), c.out);
        EXPECT_EQ(buf[c.len], '#') << "no terminator";
    }
}
