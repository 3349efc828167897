// The SNC queries of a client connection against the fake gateway and the
// scripted SAP system: a query that fails (the conversation carries no SNC)
// is the query's failure, not the connection's. RfcLastErrorEx tells why,
// and reading that leaves the connection to serve the next call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "abrfccon.h"
#include "abrfcrcv.h"
#include "cpixtest.h"
#include "memdrv.h"
#include "rfcattr.h"
#include "rfccall.h"
#include "rfclib.h"

namespace {

class RfcSncQuery : public CpixTest {
protected:
    void SetUp() override
    {
        RfcLibraryInit();
        CpixTest::SetUp();
    }

    // One call of SX_OBJECT_STATUS_RECEIVE without parameters and its answer.
    static int Call(RFC_CONN_HANDLE h)
    {
        if (ab_rfccxt2(h, "SX_OBJECT_STATUS_RECEIVE", 24, nullptr, nullptr, 0) != 0)
            return -1;
        char *exc = nullptr;
        return ab_rfcxrcv(h, nullptr, nullptr, &exc);
    }

    // The calls the SAP system received on a conversation.
    static size_t CallsOn(const FakeGateway &gw, const std::string &conv)
    {
        return gw.linesWith(conv + " sap call SX_OBJECT_STATUS_RECEIVE").size();
    }
};

TEST_F(RfcSncQuery, FailedQueryLeavesTheConnectionUsable)
{
    FakeGateway gw({"--partner", "sap"});
    char buf[300];
    int length = -1;
    const struct {
        const char *what;
        std::function<RFC_RC(RFC_CONN_HANDLE)> query;
    } cases[] = {
        {"partner name", [&](RFC_CONN_HANDLE h) { return RfcSncPartnerName(h, buf, sizeof buf); }},
        {"partner key", [&](RFC_CONN_HANDLE h) { return RfcSncPartnerAclKey(h, buf, sizeof buf, &length); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RFC_CONN_HANDLE h = OpenSap(gw);
        ASSERT_NE(h, 0u) << ab_rfcthrglob()->msg;
        ASSERT_EQ(Call(h), 0) << ab_rfcthrglob()->msg;
        std::string conv((const char *)Area(h)->convid, 8);
        ASSERT_NE(gw.waitFor(conv + " sap call SX_OBJECT_STATUS_RECEIVE"), "");

        EXPECT_EQ(c.query(h), RFC_FAILURE);
        RFC_LAST_ERROR_EX e;
        ASSERT_EQ(RfcLastErrorEx(&e), 0) << "the failure was recorded";
        EXPECT_EQ(e.group, RFC_ERROR_COMMUNICATION);
        EXPECT_STREQ(e.key, "RFC_ERROR_COMMUNICATION");
        EXPECT_NE(strstr(e.message, "SNC disabled for conversation "), nullptr) << e.message;

        ASSERT_NE(ab_rfccntl(h), nullptr) << "reading the query's failure released the connection";
        EXPECT_EQ(Call(h), 0) << ab_rfcthrglob()->msg;
        EXPECT_TRUE(gw.waitCount(conv + " sap call SX_OBJECT_STATUS_RECEIVE", 2));
        EXPECT_EQ(CallsOn(gw, conv), 2u);
        ab_rfcclose(h);
    }
    EXPECT_EQ(gw.firstBad(), "");
}

}  // namespace
