// Receiving into parameter arrays: how the reader's outcome becomes a
// result and an exception key, the last-error store, the search by name
// (static and through the caller's lookup), the tables the library creates
// (also when a receive is refused), and the extension record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rfcengine.h"
#include "rstg.h"

using rfctest::It;
using rfctest::Lines;
#include "src/krn/runt/rxhook.h"

namespace {

const std::string kHeader = It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8));

} // namespace

using RfcEngineReceive = RfcEngine;

TEST_F(RfcEngineReceive, OutcomesBecomeResultsAndKeys)
{
    struct Case {
        const char *what;
        std::string answer;        // what the partner sends
        bool closeFirst;           // the partner ends the conversation instead
        int result;
        const char *key;
    } cases[] = {
        {"plain answer", kHeader + It(0x0500) + It(0xFFFF), false, 0, ""},
        {"exception", kHeader + It(0x0500) + It(0x0401, "NOT_FOUND") + It(0xFFFF), false, 1, "NOT_FOUND"},
        {"system failure", kHeader + It(0x0500) + It(0x0402, "short dump") + It(0xFFFF), false, 2, "SYSTEM_FAILURE"},
        {"a call instead of an answer", kHeader + It(0x0500) + It(0x0502) + It(0xFFFF), false, 3, ""},
        {"item 0x0506", kHeader + It(0x0506) + It(0xFFFF), false, 5, ""},
        {"partner closes", kHeader + It(0x7777), false, 4, "COMMUNICATION_FAILURE"},
        {"conversation ends", "", true, 4, "COMMUNICATION_FAILURE"},
        {"bad data", kHeader + It(0x0500) + It(0x0331, "\x01\x02"), false, 2, "SYSTEM_FAILURE"},
    };
    for (const Case &c : cases) {
        memdrv::Pair p = memdrv::pair();
        ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, nullptr, 0), 0);
        if (c.closeFirst)
            ab_rfcabort2(p.server);
        else
            Feed(p.client, c.answer);
        ab_rfcerrclear();
        ab_rfcmsgclear();
        memset(&ab_rfcthrglob()->rcv, 0, sizeof ab_rfcthrglob()->rcv);
        char *exc = nullptr;
        int rc = ab_rfcxrcv(p.client, nullptr, nullptr, &exc);
        EXPECT_EQ(rc, c.result) << c.what;
        if (rc == 1 || rc == 2 || rc == 4) {
            ASSERT_NE(exc, nullptr) << c.what;
            EXPECT_STREQ(exc, c.key) << c.what;
        }
        bool closed = cntl(p.client) == nullptr || (cntl(p.client)->ioflags & RFC_IO_CLOSED) != 0;
        EXPECT_EQ(closed, rc == 2 || rc == 4) << c.what << ": closed after 2 and 4 only";
    }
}

TEST_F(RfcEngineReceive, CpicTextsAreCommunicationFailures)
{
    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, nullptr, 0), 0);
    p.c->failNext(memdrv::READ, memdrv::Fault{1, RFCIO_ERROR_SYSERROR, "connection to partner broken / CPI-C error"});
    char *exc = nullptr;
    EXPECT_EQ(ab_rfcxrcv(p.client, nullptr, nullptr, &exc), 2);
    EXPECT_STREQ(exc, "COMMUNICATION_FAILURE");
    RFC_LAST_ERROR rec;
    ASSERT_EQ(ab_rfcxmess(&rec), 0);
    EXPECT_STREQ(rec.message, "connection to partner broken / CPI-C error");
    EXPECT_STREQ(rec.status, "EXCEPTION COMMUNICATION_FAILURE RAISED");

    memset(&ab_rfcthrglob()->rcv, 0, sizeof ab_rfcthrglob()->rcv);
    EXPECT_EQ(ab_rfcxmess(&rec), 1) << "nothing stored";
}

TEST_F(RfcEngineReceive, SearchByNameAndTheTablesTheLibraryCreates)
{
    memdrv::Pair p = memdrv::pair();
    char a[4] = "abc";
    ItHandle t = ItCreate("T", 4, 0);
    memcpy(ItAppLine(t), "line", 4);
    ItHandle empty = ItCreate("E", 4, 0);
    RFC_PARAMETER imp[] = {{"SAME", 4, RFCTYPE_CHAR, 3, a}, {}};
    RFC_TABLE tab[] = {{"SAME", 4, RFCTYPE_CHAR, 4, t, 0, 0}, {"EMPTY", 5, RFCTYPE_CHAR, 4, empty, 0, 0}, {}};
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, imp, tab, 0), 0);
    char f[4];
    ASSERT_EQ(ab_rfcxfname(p.server, f, 4), 0);
    // A parameter and a table of one name each get their own; a table entry
    // that still holds an old handle gets a new table, the old one untouched.
    char got[3] = {};
    ItHandle old = ItCreate("OLD", 4, 0);
    RFC_PARAMETER sp[] = {{"SAME", 4, RFCTYPE_CHAR, 3, got}, {}};
    RFC_TABLE st[] = {{"SAME", 4, RFCTYPE_CHAR, 4, old, RFC_ITMODE_BYVALUE, 9},
                      {"EMPTY", 5, RFCTYPE_CHAR, 4, nullptr, RFC_ITMODE_BYVALUE, 0},
                      {}};
    ASSERT_EQ(ab_rfcxgdata(p.server, sp, st), 0);
    EXPECT_EQ(std::string(got, 3), "abc");
    ASSERT_NE(st[0].ithandle, nullptr);
    EXPECT_NE(st[0].ithandle, old);
    EXPECT_EQ(ItFill(st[0].ithandle), 1u);
    ItDelete(st[0].ithandle);
    ASSERT_NE(st[1].ithandle, nullptr) << "an empty table is there";
    EXPECT_EQ(ItFill(st[1].ithandle), 0u);
    EXPECT_EQ(st[1].ithandle->first, nullptr) << "its storage released";
    EXPECT_EQ(ItLeng(old), 4u);
    ItDelete(old);
    ItDelete(st[1].ithandle);
    ItDelete(t);
    ItDelete(empty);
}

namespace {

struct Lookup {
    RFC_PARAMETER *params;
    RFC_TABLE *tables;
    int calls = 0;
};

int LookupByName(void *ctx, const char *name, unsigned nlen, RFC_PARAMETER **param, RFC_TABLE **table)
{
    auto *l = (Lookup *)ctx;
    l->calls++;
    if (nlen == 1 && name[0] == 'P') {
        *param = &l->params[0];
        return 1;
    }
    if (nlen == 1 && name[0] == 'T') {
        *table = &l->tables[0];
        return 2;
    }
    return 0;
}

} // namespace

TEST_F(RfcEngineReceive, DynamicLookupAndTheExtensionRecord)
{
    memdrv::Pair p = memdrv::pair();
    int32_t v = 17;
    ItHandle t = ItCreate("T", 8, 0);
    memcpy(ItAppLine(t), "12345678", 8);
    RFC_PARAMETER imp[] = {{"P", 1, RFCTYPE_INT, 4, &v}, {"Q", 1, RFCTYPE_INT, 4, &v}, {}};
    RFC_TABLE tab[] = {{"T", 1, RFCTYPE_CHAR, 8, t, 0, 0}, {}};
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, imp, tab, RFC_MODE_ASYNC), 0);
    char f[4];
    ASSERT_EQ(ab_rfcxfname(p.server, f, 4), 0);
    int32_t got = 0;
    RFC_PARAMETER sp[] = {{"P", 1, RFCTYPE_INT, 4, &got}, {}};
    RFC_TABLE st[] = {{"T", 1, RFCTYPE_CHAR, 8, nullptr, RFC_ITMODE_BYVALUE, 0}, {}};
    Lookup l{sp, st};
    ASSERT_EQ(ab_rfcxdgdata(p.server, LookupByName, &l), 0);
    EXPECT_EQ(got, 17);
    EXPECT_EQ(l.calls, 3) << "P, Q and T";
    ASSERT_NE(st[0].ithandle, nullptr);
    EXPECT_EQ(ItFill(st[0].ithandle), 1u);
    ItDelete(st[0].ithandle);

    // The extension record: the asynchronous call was seen.
    memdrv::Pair q = memdrv::pair();
    Feed(q.server, kHeader + It(0x0505) + It(0x0512) + It(0xFFFF));
    uint32_t ext[3] = {9, RFCGET_ST_BODY, 9};
    EXPECT_EQ(RfcExtendedReceive(q.server, nullptr, nullptr, nullptr, nullptr, nullptr, ext), 0);
    EXPECT_EQ(ext[0], 1u);
    EXPECT_EQ(ext[1], 0u);
    EXPECT_EQ(ext[2], 1u);
    ItDelete(t);
}

TEST_F(RfcEngineReceive, AnExceptionNobodyTakesIsARuntimeError)
{
    memdrv::Pair p = memdrv::pair();
    Feed(p.client, kHeader + It(0x0500) + It(0x0401, "NOBODY") + It(0xFFFF));
    // A child of its own (its exit removes only its own trace directory).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ab_RabaxExitHook(rx_line_hook);
    EXPECT_EXIT(RfcExtendedReceive(p.client, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                ::testing::ExitedWithCode(255), "RABAX RAISE_EXCEPTION RfcExtendedReceive \\[NOBODY\\]");
}

namespace {

// The runtime storage in use, bytes: internal tables and their lines come
// from it, and its blocks stay reachable through the storage's own list, so
// a table nobody frees shows here and not to the leak checker.
size_t StorageHeld()
{
    size_t bytes = 0;
    rstg_get_stats(nullptr, &bytes, nullptr, nullptr);
    return bytes;
}

} // namespace

// A table sent twice in one call to a built-in: the receive refuses the
// second, and the first, which the library made, stays marked as the
// library's, so the built-in frees it with the rest of its tables. A
// hundred such calls leave the storage at its level.
TEST_F(RfcEngineReceive, ATableSentTwiceToABuiltInLeavesNothingHeld)
{
    const struct {
        const char *function;
        const char *table;
        unsigned leng;
    } cases[] = {{"RFC_PING2", "PINGIN", 17}, {"RFC_DOCU", "DOCU", 80}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        ItHandle lines = ItCreate(c.table, (uint16_t)c.leng, 0);
        for (int i = 0; i < 50; i++)
            memset(ItAppLine(lines), 'a' + i % 26, c.leng);
        const unsigned nlen = (unsigned)strlen(c.table);
        RFC_TABLE twice[3] = {{c.table, nlen, RFCTYPE_CHAR, c.leng, lines, RFC_ITMODE_BYREFERENCE, 0},
                              {c.table, nlen, RFCTYPE_CHAR, c.leng, lines, RFC_ITMODE_BYREFERENCE, 0},
                              {}};
        auto call = [&]() {
            memdrv::Pair p = memdrv::pair();
            int rc = ab_rfccxt2(p.client, c.function, (unsigned)strlen(c.function), nullptr, twice, 0);
            char name[31] = "";
            if (rc == 0)
                rc = RfcGetNameEx(p.server, name);
            ab_rfcfree(p.server);
            ab_rfcfree(p.client);
            return rc;
        };
        // The first call sets up what stays (the registry, the thread's
        // buffers).
        EXPECT_EQ(call(), RFC_FAILURE);
        EXPECT_NE(std::string(ab_rfcthrglob()->rcv.message).find(std::string("table ") + c.table + " twice"),
                  std::string::npos)
            << ab_rfcthrglob()->rcv.message;
        size_t before = StorageHeld();
        for (int i = 0; i < 100; i++)
            EXPECT_EQ(call(), RFC_FAILURE) << i;
        EXPECT_EQ(StorageHeld(), before);
        ItDelete(lines);
    }
}
