// Per-thread CPI-C state: defaults, the time-out setters, the handle query
// without a connection, and the conversation lookup they use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpicconv.h"
#include "cpicglob.h"
#include "cpictest.h"

// Gives every test a conversation table of just two records, small enough to fill up, and fresh
// per-thread defaults. Tests reach into conv_proto directly to compare a record with what the
// calls report.
class CpicGlobals : public CpicTest {
protected:
    void SetUp() override
    {
        CpicTest::SetUp();
        CpicProExit();  // a fresh key, block and table for every test
        // The limit is set before the table is allocated, so that the table is made for two
        // conversations.
        cpic_max_conv = 2;
        ASSERT_EQ(STIAllocConvTable(), 0);
    }
    void TearDown() override
    {
        // The CPI-C state goes first, while the base fixture is still set up.
        CpicProExit();
        CpicTest::TearDown();
    }
    // Takes a free record and gives it an id as a started conversation would have. The id needs
    // eight characters, padded with blanks, and is stored without a terminator. The record stays
    // part of the table, so the pointer ends with it.
    CPIC_CONVERSATION *take(const char *id)
    {
        int index = -1;
        EXPECT_EQ(STIGetNewConv("test", &index), 0);
        CPIC_CONVERSATION *c = &conv_proto[index];
        memcpy(c->conv_id, id, 8);
        return c;
    }
};

TEST_F(CpicGlobals, BlockDefaultsAndRecordReset)
{
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    ASSERT_NE(g, nullptr);
    // A second call in the same thread must find the same block, or settings made through one call
    // would be lost to the next.
    EXPECT_EQ(R3IGetGlob(), g);
    EXPECT_EQ(g->connect_timeout, 60000);
    EXPECT_EQ(g->default_timeout, -1);
    EXPECT_EQ(g->last_conv_idx, -1);
    // No conversation was started, so this record shows the values that allocating the table
    // leaves behind.
    CPIC_CONVERSATION *c = &conv_proto[0];
    EXPECT_EQ(memcmp(c->conv_id, "        ", 8), 0);
    EXPECT_EQ(c->partner_version, 6);
    EXPECT_EQ(c->hdr_len, 80u);
    EXPECT_EQ(c->write_hdl, -1);
    EXPECT_EQ(c->read_hdl, -1);
    EXPECT_EQ(c->conn_idx, -1);
    EXPECT_EQ(c->reg_idx, -1);
    EXPECT_EQ(c->snc_state, 2u);
    EXPECT_EQ(c->connect_timeout, 60000u);
    CpicFreeGlob(nullptr);
    // The block is fetched again, as the old pointer must not be used after the free.
    CPIC_THREAD_GLOBALS *again = R3IGetGlob();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->default_timeout, -1);
}

TEST_F(CpicGlobals, ThreadTimeouts)
{
    CM_RETURN_CODE rc = -1;
    // -1 is the one negative value allowed: it stands for SAP_CMBLOCK, as the trace shows below.
    EXPECT_EQ(SAP_CMTIMEOUT(-1, &rc), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(R3IGetGlob()->default_timeout, -1);
    EXPECT_EQ(SAP_CMTIMEOUT(1500, &rc), 0);
    EXPECT_EQ(R3IGetGlob()->default_timeout, 1500);
    EXPECT_EQ(SAP_CMTIMEOUT(-2, &rc), 20);
    EXPECT_EQ(rc, 20);
    // A refused call leaves the earlier setting in force.
    EXPECT_EQ(R3IGetGlob()->default_timeout, 1500);
    EXPECT_EQ(errField(ERR_FLD_RC), "769");
    EXPECT_EQ(errField(ERR_FLD_ERROR),
              "illegal parameter value ( function=SAP_CMTIMEOUT / parameter=timeout / value=-2 )");
    // a time-out is kept in 32 bits: larger values are as illegal as negative ones
    EXPECT_EQ(SAP_CMTIMEOUT(1L << 40, &rc), 20);
    // The low 32 bits of 1L << 40 are all zero, so a value that was cut would show up here as 0
    // instead of 1500.
    EXPECT_EQ(R3IGetGlob()->default_timeout, 1500);
    std::string t = traced();
    EXPECT_NE(t.find("SAP_CMTIMEOUT: set timeout to SAP_CMBLOCK\n"), std::string::npos);
    EXPECT_NE(t.find("SAP_CMTIMEOUT: set timeout to 1500 msec\n"), std::string::npos);

    // the connect time-out reaches records reset afterwards only
    CPIC_CONVERSATION *c = &conv_proto[1];
    EXPECT_EQ(SAP_CMCONNECTTIMEOUT(5000, &rc), 0);
    EXPECT_EQ(c->connect_timeout, 60000u);
    STInitConvProto(c);
    EXPECT_EQ(c->connect_timeout, 5000u);
    EXPECT_NE(traced().find("SAP_CMCONNECTTIMEOUT: set connect timeout to 5000 msec\n"), std::string::npos);
}

TEST_F(CpicGlobals, ConversationTimeoutAndLookup)
{
    CM_RETURN_CODE rc = -1;
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', ' ', ' '};
    EXPECT_EQ(SAP_CMTIMEOUT2(unknown, 100, &rc), 19);
    EXPECT_EQ(rc, 19);
    EXPECT_EQ(errField(ERR_FLD_RC), "769");
    // The id is printed with all eight bytes, so its two trailing blanks stand before the one that
    // belongs to the message.
    EXPECT_EQ(errField(ERR_FLD_ERROR),
              "illegal parameter value ( function=SAP_CMTIMEOUT2 / parameter=conversation_ID / value=NOSUCH   )");
    EXPECT_NE(traced().find("no conversation found with id NOSUCH"), std::string::npos);  // the lookup's own error

    CPIC_CONVERSATION *a = take("CONV0001");
    CPIC_CONVERSATION *b = take("CONV0002");
    // Taking a record makes it the cached one; the lookup of CONV0001 below moves the index back
    // to 0.
    EXPECT_EQ(R3IGetGlob()->last_conv_idx, 1);
    EXPECT_EQ(SAP_CMTIMEOUT2((const unsigned char *)"CONV0001", 0, &rc), 0);
    // 0 and -1 are both valid time-outs, so a separate flag has to say that the conversation has
    // one of its own.
    EXPECT_EQ(a->own_timeout_set, 1);
    EXPECT_EQ(a->own_timeout, 0);
    EXPECT_EQ(R3IGetGlob()->last_conv_idx, 0);
    EXPECT_EQ(SAP_CMTIMEOUT2((const unsigned char *)"CONV0001", -1, &rc), 0);
    EXPECT_EQ(a->own_timeout, -1);
    EXPECT_EQ(a->own_timeout_set, 1);
    EXPECT_EQ(b->own_timeout_set, 0);

    // a third start finds no free record
    int index;
    EXPECT_EQ(STIGetNewConv("test", &index), 20);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "max no of 2 conversations exceeded");

    // the cached record is skipped once it is freed
    STInitConvProto(a);
    // Earlier failures left a record; clearing it shows that the failed search, called with 0,
    // adds none.
    ErrClear();
    EXPECT_EQ(STSearchConv((const unsigned char *)"CONV0001", 0), nullptr);
    EXPECT_EQ(ErrIsAInfo(), 0);
    EXPECT_EQ(STSearchConv((const unsigned char *)"CONV0002", 0), b);
    EXPECT_EQ(STIGetNewConv("test", &index), 0);
    EXPECT_EQ(index, 0);  // the lowest free record
    EXPECT_EQ(conv_proto[0].snc_data[773], 2);
}

TEST_F(CpicGlobals, NetworkHandleOfAConversation)
{
    CM_RETURN_CODE rc = -1;
    // -7 is neither a handle nor the -1 of an unset one, so a failed call that wrote to it would
    // be noticed.
    int handle = -7;
    CPIC_CONVERSATION *c = take("CONV0003");
    ErrClear();
    EXPECT_EQ(SAP_CMNIHANDLE(c->conv_id, &handle, &rc), 20);
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(handle, -7);
    EXPECT_EQ(ErrIsAInfo(), 0);  // no error record, only a trace line
    EXPECT_NE(traced().find("SAP_CMNIHANDLE: no connection to gateway"), std::string::npos);
    // A plain number is enough here, since the query only reports the field.
    c->read_hdl = 5;
    EXPECT_EQ(SAP_CMNIHANDLE(c->conv_id, &handle, &rc), 0);
    EXPECT_EQ(handle, 5);
    // An unknown id gives 19 and an error record, unlike the known conversation without a
    // connection above, which gives 20 and none.
    EXPECT_EQ(SAP_CMNIHANDLE((const unsigned char *)"UNKNOWN ", &handle, &rc), 19);
    EXPECT_EQ(errField(ERR_FLD_RC), "769");
}
