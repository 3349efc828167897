// Header forms of the message-server protocol: the conversions between the
// 110-byte header and the 70- and 228-byte headers of older servers, checked
// both ways against the fake's struct encoders; the refusal of packets that
// are too short for their header, too large for the buffer, or carry a
// destroyed eye-catcher; and the character conversion of text fields
// against Python's cp500 codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mstest.h"

using mstest::build;
using mstest::build1;
using mstest::hex;

namespace {

struct HdrCase {
    const char *errno_;
    const char *msgtype;
    const char *flag;
    const char *iflag;
    const char *service;
    const char *key;
    std::string receiver;  // hex, up to 40 bytes
    std::string sender;
    std::string data;  // hex or "-"
};

std::string hexOf(const std::string &s) { return hex(s); }

const std::vector<HdrCase> &cases()
{
    static const std::vector<HdrCase> c = {
        {"0", "1", "2", "1", "0", "-", hexOf("MSG_SERVER"), hexOf("client1"), "05006501"},
        {"-12", "63", "3", "8", "3200", "0102030405060708", hexOf("-"), hexOf("MSG_SERVER"), "-"},
        // names that fill their 40-byte fields: only 20 characters survive
        {"-9", "4", "1", "2", "65535", "ffffffffffffffff", hexOf(std::string(40, 'r')),
         hexOf("abcdefghijklmnopqrstuvwxyz0123456789ABCD"), hexOf(std::string(300, 'd'))},
        {"0", "0", "4", "5", "1", "-", hexOf("-"), hexOf(std::string(20, 's')), hexOf(std::string(1, '\0'))},
    };
    return c;
}

std::string hdrCmd(const char *version, const HdrCase &c, const std::string &recv, const std::string &send)
{
    return std::string("hdr ") + version + " " + c.errno_ + " " + c.msgtype + " " + c.flag + " " + c.iflag + " " +
           c.service + " " + c.key + " " + recv + " " + send + " " + c.data;
}

// The first 20 bytes of a name field, then blanks to 40.
std::string blankTo40(const std::string &nameHex)
{
    std::string n = mstest::unhex(nameHex);
    n.resize(20, '\0');
    return hex(n + std::string(20, ' '));
}

std::string convertOut(const std::string &v4, int target)
{
    std::vector<unsigned char> out(MS_BUF_LN);
    unsigned n = 0;
    EXPECT_EQ(MsIIConvertHeaderOut(v4.data(), out.data(), (unsigned)v4.size(), &n, MS_VERSION, target), 0);
    return std::string((const char *)out.data(), n);
}

std::string convertIn(const std::string &packet, int *rc = nullptr)
{
    std::vector<unsigned char> buf(MS_BUF_LN);
    memcpy(buf.data(), packet.data(), packet.size());
    unsigned n = 0;
    int r = MsIConvertHeaderIn(buf.data(), (unsigned)packet.size(), &n, MS_VERSION, (unsigned char)packet[12]);
    if (rc != nullptr)
        *rc = r;
    else
        EXPECT_EQ(r, 0);
    return std::string((const char *)buf.data(), n);
}

}  // namespace

TEST(MsHeader, OutToVersion3And2MatchTheTables)
{
    std::vector<std::string> cmds;
    for (const auto &c : cases()) {
        cmds.push_back(hdrCmd("4", c, c.receiver, c.sender));
        cmds.push_back(hdrCmd("3", c, c.receiver, c.sender));
        cmds.push_back(hdrCmd("2", c, c.receiver, c.sender));
    }
    auto out = build(cmds);
    for (size_t i = 0; i < cases().size(); i++) {
        std::string v4 = mstest::unhex(out[3 * i]);
        ASSERT_GE(v4.size(), (size_t)MS_HDR_LN);
        EXPECT_EQ(hex(convertOut(v4, 3)), out[3 * i + 1]) << "case " << i;
        EXPECT_EQ(hex(convertOut(v4, 2)), out[3 * i + 2]) << "case " << i;
        // A target of version 4 or above is no conversion at all.
        void *target = nullptr;
        unsigned n = 0;
        EXPECT_EQ(MsIConvertHeaderOut(&v4[0], &target, (unsigned)v4.size(), &n, MS_VERSION, 4), 0);
        EXPECT_EQ(target, (void *)&v4[0]);
        EXPECT_EQ(n, v4.size());
    }
}

TEST(MsHeader, InFromVersion3And2MatchTheTables)
{
    std::vector<std::string> cmds;
    for (const auto &c : cases()) {
        cmds.push_back(hdrCmd("3", c, c.receiver, c.sender));
        cmds.push_back(hdrCmd("2", c, c.receiver, c.sender));
        // What the reader must see: the version-4 layout, the packet's own
        // version byte kept, names of 20 characters filled up with blanks.
        cmds.push_back(hdrCmd("4/3", c, blankTo40(c.receiver), blankTo40(c.sender)));
        cmds.push_back(hdrCmd("4/2", c, blankTo40(c.receiver), blankTo40(c.sender)));
    }
    auto out = build(cmds);
    for (size_t i = 0; i < cases().size(); i++) {
        EXPECT_EQ(hex(convertIn(mstest::unhex(out[4 * i]))), out[4 * i + 2]) << "case " << i;
        EXPECT_EQ(hex(convertIn(mstest::unhex(out[4 * i + 1]))), out[4 * i + 3]) << "case " << i;
    }
}

TEST(MsHeader, InLeavesCurrentVersionsAndWakeUpsAlone)
{
    std::string v4 = build1("hdr 4 0 1 2 1 0 - 2d 41 6869");
    std::string v5 = build1("hdr 5 0 1 2 1 0 - 2d 41 6869");
    EXPECT_EQ(convertIn(v4), v4);
    EXPECT_EQ(convertIn(v5), v5);
    // Packets shorter than any header of their version are wake-ups.
    for (std::string wake : {std::string("WAKE"), v4.substr(0, 100), build1("hdr 3 0 1 2 1 0 - 2d 41 -").substr(0, 60),
                             std::string(12, '\0')}) {
        int rc = 1;
        EXPECT_EQ(convertIn(wake, &rc), wake);
        EXPECT_EQ(rc, 0);
    }
}

TEST(MsHeader, InRefusesWhatIsNoMessage)
{
    std::string v4 = build1("hdr 4 0 1 2 1 0 - 2d 41 6869");
    std::string v2 = build1("hdr 2 0 1 2 1 0 - 2d 41 6869");
    struct {
        const char *what;
        std::string packet;
    } bad[] = {
        {"destroyed eye-catcher", std::string("**MESSAGX**") + v4.substr(11)},
        {"version-2 packet shorter than its header", v2.substr(0, 200)},
        {"version-2 packet of exactly 110 bytes", v2.substr(0, 110)},
        // 70 + 32001 data bytes would need 32111 bytes after conversion.
        {"version-3 packet too large for the buffer",
         build1("hdr 3 0 1 2 1 0 - 2d 41 " + hex(std::string(32001, 'x')))},
    };
    for (auto &b : bad) {
        int rc = 0;
        convertIn(b.packet, &rc);
        EXPECT_EQ(rc, MSEINTERN) << b.what;
    }
    // The largest version-3 packet that fits.
    std::string fits = build1("hdr 3 0 1 2 1 0 - 2d 41 " + hex(std::string(32000, 'x')));
    int rc = 1;
    std::string in = convertIn(fits, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(in.size(), (size_t)MS_BUF_LN);
}

TEST(MsHeader, OutRefusesWhatDoesNotFit)
{
    std::string big = build1("hdr 4 0 1 2 1 0 - 2d 41 " + hex(std::string(MS_TEXT_LN_V2 + 1, 'x')));
    std::vector<unsigned char> out(MS_BUF_LN);
    unsigned n = 0;
    EXPECT_EQ(MsIIConvertHeaderOut(big.data(), out.data(), (unsigned)big.size(), &n, MS_VERSION, 2), MSEINTERN);
    EXPECT_EQ(MsIIConvertHeaderOut(big.data(), out.data(), 100, &n, MS_VERSION, 3), MSEINTERN);
    std::string most = big.substr(0, big.size() - 1);
    EXPECT_EQ(MsIIConvertHeaderOut(most.data(), out.data(), (unsigned)most.size(), &n, MS_VERSION, 2), 0);
    EXPECT_EQ(n, (unsigned)MS_BUF_LN);
}

TEST(MsHeader, TextFieldsAreSevenBitOrEbcdic)
{
    char out[16];
    memset(out, 0, sizeof out);
    unsigned len = 0;
    EXPECT_EQ(MsCpToNet(out, sizeof out, &len, "ab\xe9" "cd", 5), 1);
    EXPECT_EQ(std::string(out), "ab");  // the bytes before the first one above 0x7F
    EXPECT_EQ(len, 5u);
    // The count is bounded by the target.
    EXPECT_EQ(MsCpToNet(out, 4, &len, "abcdefgh", 8), 0);
    EXPECT_EQ(len, 4u);

    std::string py = mstest::cp500("Hello, MSG_SERVER 42!");
    msBufForeignCodePage = 1;
    char net[64];
    EXPECT_EQ(MsCpToNet(net, sizeof net, &len, "Hello, MSG_SERVER 42!", 21), 0);
    EXPECT_EQ(hex(net, 21), py);
    char back[64];
    EXPECT_EQ(MsCpFromNet(back, sizeof back, &len, net, 21), 0);
    EXPECT_EQ(std::string(back, 21), "Hello, MSG_SERVER 42!");

    // A whole header in EBCDIC form is recognised by its eye-catcher.
    std::string v4 = build1("hdr 4 0 1 2 1 0 - " + hex("MSG_SERVER") + " " + hex("client1") + " -");
    std::string copy = v4;
    MsBufConvertToNet(&copy[0]);
    EXPECT_EQ(hex(copy.substr(0, 12)), "5c5cd4c5e2e2c1c7c55c5c00");
    EXPECT_EQ(MsBufConvertFromNet(&copy[0]), 1);
    EXPECT_EQ(copy, v4);
    EXPECT_EQ(MsBufConvertFromNet(&copy[0]), 0);  // an ASCII header stays
    msBufForeignCodePage = 0;
}
