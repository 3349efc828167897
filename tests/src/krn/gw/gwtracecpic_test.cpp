// The request trace over requests as this library's CPI-C layer writes
// them, captured by the fake gateway: the parameter block is found where the
// layer puts it, at the end of the request (behind the header of a request
// without data, behind the data of one with data).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gwtrace.h"
#include "src/krn/cpic/cpicconvtest.h"

namespace {

// A request block holding one captured request (hex) of dataLength data bytes.
std::unique_ptr<GW_REQ_BLK> BlockOf(const std::string &hex, int dataLength)
{
    std::unique_ptr<GW_REQ_BLK> b(new GW_REQ_BLK);
    memset(b.get(), 0, sizeof(GW_REQ_BLK));
    b->kind = GW_REQ_APPC;
    b->tot_len = (int32_t)(hex.size() / 2);
    b->hdr_len = APPC_HDR_LN;
    b->data_len = dataLength;
    for (size_t i = 0; i + 1 < hex.size() && i / 2 < sizeof b->appc.bytes; i += 2)
        b->appc.bytes[i / 2] = (unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return b;
}

std::vector<std::string> TextLines(const GW_REQ_BLK *b)
{
    std::vector<char> table(200 * GW_TRC_TAB_LINE_LN);
    int count = 0;
    GwReqTraceToTab(b, 1, nullptr, table.data(), &count, 200, nullptr);
    std::vector<std::string> out;
    for (int i = 0; i + 1 < count && i < 200; i++) {
        std::string l(table.data() + (size_t)i * GW_TRC_TAB_LINE_LN);
        l = l.substr(0, l.find_last_not_of(' ') + 1);
        if (l.compare(0, 3, "| x") == 0 && l.size() >= 11)
            l.replace(3, 8, "########");  // where the block lies
        out.push_back(l);
    }
    return out;
}

bool Has(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

using GwRequestTraceOfCpic = CpicConvTest;

TEST_F(GwRequestTraceOfCpic, ParameterBlockAtTheEndOfTheRequest)
{
    FakeGateway gw;
    unsigned char id[8];
    ASSERT_EQ(Start(gw, id), 0);
    std::string req(100, 'q');
    int len = 100;
    CM_RETURN_CODE rc = -1;
    ASSERT_EQ(STSEND(id, req.data(), &len, nullptr, &rc), 0);
    char buf[32000];
    int dr, rl, sr, rts;
    ASSERT_EQ(STRCV(id, buf, 32000, &dr, &rl, &sr, &rts, &rc), 0);
    std::vector<std::string> p = Packets(gw, 1);
    ASSERT_EQ(p.size(), 3u);

    // INITIALIZE_CONVERSATION: no data, the 268-byte block right behind the header
    ASSERT_EQ(p[0].size(), 2u * (80 + 268));
    std::vector<std::string> init = TextLines(BlockOf(p[0], 0).get());
    EXPECT_TRUE(Has(init, "LU          : app TP      : PARTNER CType   : I Cli Info: EXTERNAL_CLIENT"));
    EXPECT_TRUE(Has(init, "long TP     : PARTNER"));
    EXPECT_TRUE(Has(init, "long LU     : app"));

    // SAP_SEND: 100 bytes of data, the 8-byte block behind them
    ASSERT_EQ(p[2].size(), 2u * (80 + 100 + 8));
    std::vector<std::string> send = TextLines(BlockOf(p[2], 100).get());
    EXPECT_TRUE(Has(send, "Send Length : 100"));
    EXPECT_TRUE(Has(send, "Req Length  : 32000"));
    int dumped = 0;
    for (const std::string &l : send)
        dumped += l.compare(0, 3, "| x") == 0;
    EXPECT_EQ(dumped, 7);
    // the data alone: the last line holds its last 4 bytes
    EXPECT_TRUE(Has(send, "| x######## | 000096 | 71717171                            |  qqqq"));
}
