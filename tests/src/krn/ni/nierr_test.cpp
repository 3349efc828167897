// Handle table, return codes and the NI error rule.
#include "nitest.h"

using namespace nitest;

namespace {

// One expected row: the code, the symbolic name NiErrStr gives for it, and the unfilled format
// text NiTxt gives, with its %s still in place.
struct CodeCase {
    int code;
    const char *name;
    const char *text;
};

TEST(NiCodes, NamesAndTextsOfEveryCode)
{
    // Codes -7, -8, -9 and -11 share this one text, so the table points to it four times.
    const char *caller = "internal error \n(this retcode should be handled by caller of NI-layer)";
    const CodeCase cases[] = {
        {-1, "NIEINTERN", "internal error"},
        {-2, "NIEHOST_UNKNOWN", "hostname '%s' unknown"},
        {-3, "NIESERV_UNKNOWN", "service '%s' unknown"},
        {-4, "NIESERV_USED", "service '%s' in use"},
        {-5, "NIETIMEOUT", "timeout occured"},
        {-6, "NIECONN_BROKEN", "connection to partner broken"},
        {-7, "NIETOO_SMALL", caller},
        {-8, "NIEINVAL", caller},
        {-9, "NIEWAKEUP", caller},
        {-10, "NIECONN_REFUSED", "partner not reached (host %s, service %s)"},
        {-11, "NIEPING", caller},
        {-12, "NIECONN_PENDING", "timeout while pending for route completion"},
        {-13, "NIEVERSION", "invalid client version"},
        {-14, "NIEMYHOSTNAME", "cannot read own hostname"},
        {-15, "NIENOFREEPORT", "no free connect port found within range"},
        {-16, "NIEMYHOST_VERIFY", "verify own hostname (%s) failed"},
        {-17, "NIESNC_FAILURE", "SNC processing failed:\n%s"},
        {-18, "NIEOPCODE", "Opcode received"},
        {-19, "NIEQUE_FULL", "Queue overflow"},
        {-20, "NIETOO_BIG", "Network packet too big"},
        {-21, "NIEACCEPT", "Accepted handle pending"},
        {-22, "NIEPASSED", "Handle passed to other process"},
        {-90, "NIEROUT_HOST_UNKNOWN", "hostname '%s' unknown"},
        {-91, "NIEROUT_SERV_UNKNOWN", "service '%s' unknown"},
        {-92, "NIEROUT_CONN_REFUSED", "partner not reached (host %s, service %s)"},
        {-93, "NIEROUT_INTERN", "internal error"},
        {-94, "NIEROUT_PERM_DENIED", "%s: route permission denied (%s to %s, %s)"},
        {-95, "NIEROUT_CONN_BROKEN", "connection to %s, %s broken"},
        {-96, "NIEROUT_VERSION", "invalid client version"},
        {-97, "NIEROUT_CANCELED", "route canceled by administator"},
        {-98, "NIEROUT_SHUTDOWN", "router shutdown"},
        {-99, "NIEROUT_INFO_DENIED", "info access denied (%s to %s, %s)"},
        {-100, "NIEROUT_OVERFLOW", "maximum number of clients reached"},
        {-102, "NIEROUT_NOCLIENT", "invalid client requested"},
        {-104, "NIEROUT_SNC_FAILURE", "SNC processing failed:\n%s"},
    };
    for (const CodeCase &c : cases) {
        // Streaming the code into the message tells which row failed, since all rows share these
        // two lines.
        EXPECT_STREQ(NiErrStr(c.code), c.name) << c.code;
        EXPECT_STREQ(NiTxt(c.code), c.text) << c.code;
    }
    // Name and text are looked up independently. -101 has a text but no name, while -103 has
    // neither, so both functions fall back to the text with the number in it.
    EXPECT_STREQ(NiErrStr(-101), "*** Unknown error: -101");
    EXPECT_STREQ(NiTxt(-101), "talkmode Native2 not allowed");
    EXPECT_STREQ(NiErrStr(-103), "*** Unknown error: -103");
    EXPECT_STREQ(NiTxt(-103), "*** Unknown error: -103");
    EXPECT_STREQ(NiErrStr(NI_CHECK2_NO_ANSWER), "*** Unknown error: -23");
}

// NiAdrToStr hands out buffers from a ring. The first call and the 127 in the loop use up 128 of
// them, so the next call gets the first one again. A caller must therefore copy a text it wants to
// keep for longer.
TEST(NiCodes, TheRotatingTextBuffersWrapAfter128Texts)
{
    NI_HOSTADR a = {{10, 1, 2, 3}};
    const char *first = NiAdrToStr(&a);
    for (int i = 0; i < 127; i++)
        NiAdrToStr(&a);
    const char *wrapped = NiAdrToStr(&a);
    // This compares the pointers themselves, which is what proves the wrap; the contents are
    // compared afterwards.
    EXPECT_EQ(first, wrapped);
    EXPECT_STREQ(wrapped, "10.1.2.3");
}

class NiErrRule : public NiTest {};

// The detail text serves as a marker here, showing which of the three records survived.
TEST_F(NiErrRule, ARecordWithTheSameCodeIsKeptAndAnotherCodeReplacesIt)
{
    NiRecord(NI_MOD_INT, 11, NIEHOST_UNKNOWN, "first");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "first");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "NI (network interface)");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_VERSION), "34");
    // No host name was handed over with the record, so the %s of the text is filled with a
    // question mark.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "hostname '?' unknown");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_MODULE), "nixxi_r");
    NiRecord(NI_MOD_INT, 12, NIEHOST_UNKNOWN, "second");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "first");
    NiRecord(NI_MOD_INT, 13, NIETIMEOUT, "third");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "third");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-5");
}

TEST_F(NiErrRule, AnSncFailurePassedOnKeepsAnyCurrentRecord)
{
    // The record starts under a foreign component with code -3. That differs from -17, so the rule
    // for NiRecord would replace it, yet NiRecordPassed has to leave it alone for the original
    // cause to survive.
    ErrSet("SNC (secure network communication)", 1, "snc", 1, "%s", -3, "%s", "gss failure", "");
    NiRecordPassed(NI_MOD_INT, 1, NIESNC_FAILURE, "");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "gss failure");
    // NiErrSet moves the SNC record under the NI component with the NI code.
    NiErrSet(NIESNC_FAILURE);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-17");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "NI (network interface)");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "gss failure");
}

// The result of NiErrSet tells the cases apart: -2 when there is no record to take over, 0 when a
// record was made for the code, and the code itself when the current record already carries it.
TEST_F(NiErrRule, NiErrSetWithoutRecordForAnSncCodeChangesNothing)
{
    ErrClear();
    EXPECT_EQ(NiErrSet(NIESNC_FAILURE), -2);
    EXPECT_EQ(ErrIsAInfo(), 0);
    EXPECT_EQ(NiErrSet(NIECONN_BROKEN), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-6");
    EXPECT_EQ(NiErrSet(NIECONN_BROKEN), NIECONN_BROKEN);
}

// Handles outside 1..2047 are refused by every public function with the
// function's name; an unused handle never reaches descriptor 0.
TEST_F(NiErrRule, InvalidAndUnusedHandlesAreRefused)
{
    TraceFile trc(1);
    char buf[16];
    int n = 0;
    EXPECT_EQ(NiRead(2048, buf, sizeof buf, 0, &n), NIEINVAL);
    EXPECT_TRUE(trc.has("NiRead: invalid handle (2048)"));
    EXPECT_EQ(NiWrite(-1, buf, 1, 0, &n), NIEINVAL);
    EXPECT_TRUE(trc.has("NiWrite: invalid handle (-1)"));
    EXPECT_EQ(NiCloseHandle(-7), NIEINVAL);
    EXPECT_TRUE(trc.has("NiCloseHandle: invalid handle (-7)"));
    EXPECT_EQ(NiPeek(0, 0), NIEINVAL);
    EXPECT_TRUE(trc.has("NiPeek: invalid handle (0)"));
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-8");

    // Descriptor 0 holds data that an unused handle must never read.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The real standard input is kept aside so that it can be put back after the pipe has taken
    // its place.
    int saved0 = dup(0);
    dup2(p[0], 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    // Handle 0 is out of range, while 1, 5 and 2047 are in range but unused. If one of them were
    // mapped to descriptor 0, the read would succeed and swallow the waiting byte.
    for (NI_HDL h : {0, 1, 5, 2047}) {
        EXPECT_EQ(NiRead(h, buf, sizeof buf, 0, &n), NIEINVAL) << h;
        EXPECT_EQ(NiRawRead(h, buf, sizeof buf, 0, &n), NIEINVAL) << h;
    }
    // The byte must still be there. Had a call above taken it, this read would block, because the
    // write end is still open.
    EXPECT_EQ(read(0, buf, 1), 1);
    EXPECT_EQ(buf[0], 'x');
    dup2(saved0, 0);
    close(saved0);
    close(p[0]);
    close(p[1]);
}

TEST(NiTable, RowsAreClosedBeforeAnyHandleExists)
{
    // Nothing has created a handle in this process yet.
    for (int i = 0; i < NI_MAX_HDLS; i++) {
        // A closed row holds -1 and not 0, since 0 is a valid descriptor. ASSERT ends the test at
        // the first bad row instead of reporting the whole table.
        ASSERT_EQ(nitab[i].socket, -1) << i;
        ASSERT_EQ(nitab[i].state, NI_FREE) << i;
    }
    // The odd start value shows that NiHdlToSock writes -1 to its output even when it refuses the
    // handle.
    int s = -5;
    EXPECT_EQ(NiHdlToSock(0, &s), NIEINVAL);
    EXPECT_EQ(s, -1);
}

}  // namespace
