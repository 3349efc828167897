// The scripted SAP side of the gateway tests (tests/peers/fakesap.py) against
// the engine, without a channel driver: the SX_OBJECT_RECEIVE call that the
// fake SAP system sends is received through the in-memory driver into the
// SAPconnect structures and tables, and the engine's answer is decoded by
// the fake SAP system; the other way round, an SX_OBJECT_STATUS_RECEIVE call
// of the engine is served by the fake SAP system and its answer received.
// Both sides were written apart, so a byte the two read differently shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "abrfcerr.h"
#include "rfcengine.h"
#include "fakesap.h"
#include "sxobject.h"

using rfctest::Lines;
using namespace fakesap;

class RfcFakeSap : public RfcSxObject {};

// SAP calls SX_OBJECT_RECEIVE: the records of the fake SAP system arrive at
// a server connection as the gateway would deliver them, one chunk per
// record; the engine reads the function name, then the three structures and
// seven tables; it answers with RECEIVERS alone, and the fake SAP system
// reads back the rows, the confirmations and withdrawals of its delta
// objects (or none when it switched deltas off) and nothing it finds out of
// place.
TEST_F(RfcFakeSap, SxObjectReceiveFromTheSapSide)
{
    const struct {
        const char *options;
        bool deltas;
    } cases[] = {
        {"", true},             // plain lines, delta objects 1 to 7
        {"doc=9000", true},     // CONTENTS_BIN of 36 lines goes LZ-compressed
        {"nodelta", false},     // 0x0337 in the call
        {"be", true},           // big-endian partner with EBCDIC character data
        {"split,rows=5", true}, // the function name only in the second record
        {"no200,txt=40", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        SapCall call = SapCallOf(c.options);
        ASSERT_FALSE(call.records.empty());
        ASSERT_EQ(call.params.size(), 3u);
        memdrv::Endpoint *ep = nullptr;
        RFC_CONN_HANDLE server = memdrv::acceptServer(&ep);
        ASSERT_NE(server, 0u);
        for (const std::string &r : call.records)
            Feed(server, r);

        RFC_TABLE stab[8] = {};
        ASSERT_NO_FATAL_FAILURE(ReceiveSxCall(server, handles, lengths, call, stab));

        // The answer: every receiver done with return code 711.
        std::vector<std::string> answered;
        for (uint32_t i = 1; i <= ItFill(stab[0].ithandle); i++) {
            memcpy((char *)ItGupLine(stab[0].ithandle, i) + 1287, "711 ", 4);
            answered.emplace_back((const char *)ItGetLine(stab[0].ithandle, i), lengths[3]);
        }
        std::string before = Sent(server);
        stab[1].name = nullptr;
        ASSERT_EQ(ab_rfcbxt(server, nullptr, stab), 0);
        for (int i = 1; i < 7; i++)
            ItDelete(stab[i].ithandle);

        std::vector<std::string> log = FakeSap("answer", c.options, Sent(server).substr(before.size()));
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(Count(log, "sap bad"), 0) << Joined(log);
        EXPECT_TRUE(Has(log, "sap answer")) << Joined(log);
        EXPECT_TRUE(Has(log, "sap end")) << Joined(log);
        EXPECT_EQ(Count(log, "sap row RECEIVERS "), (int)answered.size()) << Joined(log);
        for (size_t i = 0; i < answered.size(); i++) {
            EXPECT_TRUE(Has(log, "sap row RECEIVERS " + std::to_string(i) + " " + rfcpy::hex(answered[i]))) << i;
            EXPECT_EQ(Count(log, "sap receiver " + std::to_string(i) + " "), 1);
        }
        EXPECT_EQ(Count(log, "sap row "), (int)answered.size()) << "only RECEIVERS goes back\n" << Joined(log);
        EXPECT_EQ(Count(log, "sap unconfirmed"), 0) << Joined(log);
        EXPECT_EQ(Count(log, "sap confirm "), c.deltas ? 7 : 0) << Joined(log);
        // The library deletes RECEIVERS, the application the other tables:
        // the answer withdraws every object of the call.
        EXPECT_EQ(Count(log, "sap withdrawn "), c.deltas ? 7 : 0) << Joined(log);
        ab_rfcclose(server);
    }
}

// Tarvex calls SX_OBJECT_STATUS_RECEIVE: the engine's call (behind the
// 12-byte R/3 header that the CPI-C driver puts in front of a first message)
// is served by the fake SAP system, which logs the logon and the call, and
// its answer, exception or failure comes back through the engine's reader.
TEST_F(RfcFakeSap, SxObjectStatusReceiveServedBySap)
{
    const struct {
        const char *options;
        int result;
        const char *key;
        bool tablesBack;
    } cases[] = {
        {"", 0, "", false},
        {"nodelta", 0, "", true},
        {"be,nodelta", 0, "", true},
        {"be", 0, "", false},
        {"exception=NOT_DELIVERED", 1, "NOT_DELIVERED", false},
        {"be,exception=NOT_DELIVERED", 1, "NOT_DELIVERED", false},
        {"sysfail=disk_full_on_node", 2, "SYSTEM_FAILURE", false},
    };
    const std::string r3header("\xD9\xC6\xC3\xF0\xF0\xF0\xF0\xF0\xF0\xF0\xF0\xF0", 12);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        SapCall data = SapCallOf("rows=3");
        RFCIO_OPTIONS opts = memdrv::options("TARVEX", "");
        memdrv::Endpoint *ep = nullptr;
        RFC_CONN_HANDLE client = memdrv::openClient(&ep, &opts);
        ASSERT_NE(client, 0u);
        ASSERT_EQ(ab_rfccon(client, 0), 0);
        RFC_PARAMETER imp[4] = {};
        for (int i = 0; i < 3; i++)
            imp[i] = {kParams[i], (unsigned)strlen(kParams[i]), handles[i], lengths[i], data.params[kParams[i]].data()};
        RFC_TABLE tab[8] = {};
        for (int i = 0; i < 7; i++) {
            ItHandle h = ItCreate(kTables[i].name, (uint16_t)lengths[kTables[i].structure], 0);
            for (const std::string &r : data.rows[kTables[i].name])
                memcpy(ItAppLine(h), r.data(), r.size());
            tab[i] = {kTables[i].name, (unsigned)strlen(kTables[i].name), handles[kTables[i].structure],
                      lengths[kTables[i].structure], h, 0, 0};
        }
        ASSERT_EQ(ab_rfccxt2(client, "SX_OBJECT_STATUS_RECEIVE", 24, imp, tab, 0), 0);

        std::vector<std::string> log = FakeSap("serve", c.options, r3header + Sent(client));
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(Count(log, "sap bad"), 0) << Joined(log);
        EXPECT_TRUE(Has(log, "sap r3header " + rfcpy::hex(r3header))) << Joined(log);
        EXPECT_TRUE(Has(log, "sap call SX_OBJECT_STATUS_RECEIVE")) << Joined(log);
        EXPECT_EQ(Count(log, "sap logon user=TARVEX "), 1) << Joined(log);
        EXPECT_EQ(Count(log, "sap param "), 3);
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(Has(log, std::string("sap param ") + kParams[i] + " " + std::to_string(lengths[i]) + " " +
                                     rfcpy::hex(data.params[kParams[i]])));
        EXPECT_EQ(Count(log, "sap row RECEIVERS "), 3);
        EXPECT_EQ(Count(log, "sap row CONTENTS_BIN "), (int)data.rows["CONTENTS_BIN"].size());
        std::vector<std::string> w = rfcpy::words(log.back());
        ASSERT_EQ(w.size(), 2u);
        ASSERT_EQ(w[0], "answer");

        // The answer goes back into the tables that were sent; clear them
        // first where the system sends them back whole.
        if (c.tablesBack)
            for (int i = 0; i < 7; i++)
                ItFree(tab[i].ithandle);
        Feed(client, rfcpy::unhex(w[1]));
        ab_rfcerrclear();
        ab_rfcmsgclear();
        memset(&ab_rfcthrglob()->rcv, 0, sizeof ab_rfcthrglob()->rcv);
        char *exc = nullptr;
        int rc = ab_rfcxrcv(client, nullptr, tab, &exc);
        EXPECT_EQ(rc, c.result) << ab_rfcthrglob()->msg;
        if (c.result != 0) {
            ASSERT_NE(exc, nullptr);
            EXPECT_STREQ(exc, c.key);
        }
        if (c.result == 2) {
            RFC_LAST_ERROR rec;
            ASSERT_EQ(ab_rfcxmess(&rec), 0);
            EXPECT_STREQ(rec.message, "disk full on node");
        }
        for (int i = 0; i < 7; i++) {
            EXPECT_EQ(Lines(tab[i].ithandle), data.rows[kTables[i].name]) << kTables[i].name;
            ItDelete(tab[i].ithandle);
        }
        if (cntl(client) != nullptr)
            ab_rfcclose(client);
    }
}
