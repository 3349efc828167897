// Table deltas between two engine instances: the items of a table's life
// on a connection (object numbers, confirmation, changes with and without
// line data, the rebuild after 500 entries, deltas switched off), the
// withdrawal of the partner's objects with the answer, the checks of
// the partner's object and line numbers, detaching, compact numbering, the
// "==== Delta" trace, a property test that the receiver's table equals
// the sender's after every message, the storage of objects whose tables
// are gone, and a switch of one side while the partner still refers to its
// objects.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "rfc.h"
#include "rfcengine.h"
#include "rstg.h"

using rfctest::It;
using rfctest::Lines;

namespace {

void Put(void *line, const std::string &s, size_t n = 16)
{
    std::string r = s;
    r.resize(n, ' ');
    memcpy(line, r.data(), n);
}

std::string Be32(uint32_t v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

} // namespace

class RfcDelta : public RfcEngine {
protected:
    void SetUp() override
    {
        RfcEngine::SetUp();
        p = memdrv::pair();
        t = ItCreate("T", 16, 0);
        for (int i = 0; i < 3; i++)
            Put(ItAppLine(t), "line " + std::to_string(i));
    }
    void TearDown() override
    {
        ItDelete(t);
        if (server_table != nullptr)
            ItDelete(server_table);
        RfcEngine::TearDown();
    }

    // One call with the table; the server receives it into a keep-alive
    // entry. Returns the ids the call carried after its start (the codec
    // reads them when `ids` is set).
    std::vector<unsigned> Call(bool ids = true)
    {
        size_t from = Sent(p.client).size();
        RFC_TABLE tab[] = {{"T", 1, RFCTYPE_CHAR, 16, t, 0, 0}, {}};
        EXPECT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, tab, 0), 0);
        char f[4];
        EXPECT_EQ(ab_rfcxfname(p.server, f, 4), 0);
        RFC_TABLE st[] = {{"T", 1, RFCTYPE_CHAR, 16, nullptr, RFC_ITMODE_KEEPALIVE, 0}, {}};
        EXPECT_EQ(ab_rfcxgdata(p.server, nullptr, st), 0) << ab_rfcthrglob()->msg;
        if (st[0].ithandle != nullptr)
            server_table = st[0].ithandle;
        return ids ? Ids(Sent(p.client).substr(from)) : std::vector<unsigned>();
    }
    // The answer, carrying the server's table (its changes go as deltas).
    std::vector<unsigned> Answer(bool ids = true)
    {
        size_t from = Sent(p.server).size();
        RFC_TABLE st[] = {{"T", 1, RFCTYPE_CHAR, 16, server_table, RFC_ITMODE_KEEPALIVE, RFC_NEWITAB_KEEPALIVE}, {}};
        EXPECT_EQ(ab_rfcbxt(p.server, nullptr, st), 0);
        RFC_TABLE tab[] = {{"T", 1, RFCTYPE_CHAR, 16, t, 0, 0}, {}};
        char *exc;
        EXPECT_EQ(ab_rfcxrcv(p.client, nullptr, tab, &exc), 0) << ab_rfcthrglob()->msg;
        return ids ? Ids(Sent(p.server).substr(from)) : std::vector<unsigned>();
    }
    static std::vector<unsigned> Ids(const std::string &bytes)
    {
        std::vector<unsigned> out;
        for (unsigned id : rfcpy::ids(rfcpy::items(bytes)))
            if (id >= 0x0300 && id <= 0x0337)
                out.push_back(id);
        return out;
    }

    memdrv::Pair p;
    ItHandle t = nullptr;
    ItHandle server_table = nullptr;
};

TEST_F(RfcDelta, SentConfirmedReferencedChangedRebuiltSwitchedOff)
{
    // First send: the content, registered as object 1.
    EXPECT_EQ(Call(), (std::vector<unsigned>{0x0301, 0x0330, 0x0302, 0x0303, 0x0303, 0x0303}));
    EXPECT_EQ(Lines(server_table), Lines(t));
    // The answer confirms it.
    EXPECT_EQ(Answer(), (std::vector<unsigned>{0x0331}));

    // Unchanged: only a reference to the partner's copy.
    EXPECT_EQ(Call(), (std::vector<unsigned>{0x0301, 0x0300}));
    EXPECT_EQ(Lines(server_table), Lines(t));
    Answer();

    // One appended line: one change with its line data.
    Put(ItAppLine(t), "appended");
    EXPECT_EQ(Call(), (std::vector<unsigned>{0x0301, 0x0300, 0x0333, 0x0334}));
    EXPECT_EQ(Lines(server_table), Lines(t));

    // The server changes its copy; the answer carries the changes back.
    ItDelLine(server_table, 1);
    Put(ItGupLine(server_table, 2), "updated");
    Put(ItInsLine(server_table, 1), "inserted");
    EXPECT_EQ(Answer(), (std::vector<unsigned>{0x0332, 0x0333, 0x0334, 0x0333, 0x0334}));
    EXPECT_EQ(Lines(t), Lines(server_table));

    // More than 500 changes: a rebuild, its single changes not sent.
    for (int i = 0; i < 600; i++)
        Put(ItAppLine(t), "bulk " + std::to_string(i));
    std::vector<unsigned> ids = Call();
    size_t entries = 0, rebuilds = 0;
    for (unsigned id : ids) {
        entries += id == 0x0333;
        rebuilds += id == 0x0335;
    }
    EXPECT_EQ(rebuilds, 1u);
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(Lines(server_table), Lines(t));
    EXPECT_EQ(ItFill(server_table), 604u);
    Answer();

    // The partner switches deltas off: tables go whole again.
    Feed(p.client, It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8)) + It(0x0500) + It(0x0337) +
                       It(0xFFFF));
    // (the answer to a call that is not sent: read it as one)
    char *exc;
    ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, nullptr, &exc), 0);
    EXPECT_EQ(ab_deltaisoff(p.client), 1);
    std::vector<unsigned> whole = Call();
    ASSERT_GE(whole.size(), 2u);
    EXPECT_EQ(whole[0], 0x0301u);
    EXPECT_EQ(whole[1], 0x0302u) << "no object number";
}

TEST_F(RfcDelta, ByValueTablesAreRejectedAndSentWholeAgain)
{
    RFC_TABLE tab[] = {{"T", 1, RFCTYPE_CHAR, 16, t, 0, 0}, {}};
    for (int round = 0; round < 2; round++) {
        size_t from = Sent(p.client).size();
        ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, tab, 0), 0);
        auto ids = Ids(Sent(p.client).substr(from));
        auto name = std::find(ids.begin(), ids.end(), 0x0301u);
        ASSERT_NE(name, ids.end());
        ASSERT_NE(name + 1, ids.end());
        EXPECT_EQ(name[1], 0x0330u) << "round " << round << ": the content again";
        char f[4];
        ASSERT_EQ(ab_rfcxfname(p.server, f, 4), 0);
        RFC_TABLE st[] = {{"T", 1, RFCTYPE_CHAR, 16, nullptr, RFC_ITMODE_BYVALUE, 0}, {}};
        ASSERT_EQ(ab_rfcxgdata(p.server, nullptr, st), 0);
        EXPECT_EQ(st[0].newitab, (unsigned)RFC_NEWITAB_BYVALUE);
        size_t afrom = Sent(p.server).size();
        ASSERT_EQ(ab_rfcbxt(p.server, nullptr, st), 0);
        EXPECT_EQ(st[0].ithandle, nullptr) << "deleted after the answer";
        // The rejection of the call's object, the table sent back as a new
        // object of the server, and its withdrawal in the same answer.
        auto answer = Ids(Sent(p.server).substr(afrom));
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer.front(), 0x0336u) << "rejected";
        EXPECT_EQ(answer.back(), 0x0336u) << "withdrawn";
        ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, tab, nullptr), 0);
    }
}

TEST_F(RfcDelta, PartnerObjectAndLineNumbersAreCheckedBeforePlayback)
{
    Call(false);
    Answer(false);
    ASSERT_EQ(ItFill(t), 3u);
    struct Case {
        std::string items;
        int result;
        unsigned check;
    } cases[] = {
        {It(0x0332, Be32(5) + Be32(2) + Be32(1)), 2, 2302},      // object 2: not ours
        {It(0x0332, Be32(5) + Be32(1) + Be32(4)), 2, 2304},      // delete line 4 of 3
        {It(0x0332, Be32(5) + Be32(1) + Be32(0)), 2, 2304},      // line 0
        {It(0x0333, Be32(6) + Be32(1) + Be32(5)) + It(0x0334, "x"), 2, 2304},  // insert at 5 of 3 lines
        {It(0x0333, Be32(7) + Be32(1) + Be32(9)) + It(0x0334, "x"), 2, 2304},  // update line 9
        {It(0x0332, Be32(77) + Be32(1) + Be32(1)), 2, 2303},     // no such operation
        {It(0x0331, Be32(9)), 2, 2302},                          // confirmation of an unknown object
        {It(0x0335, Be32(4) + Be32(1) + Be32(3)), 2, 2303},      // rebuild item with another operation
    };
    for (const Case &c : cases) {
        memdrv::Pair q = memdrv::pair();
        // The same object on a fresh pair: send the table once and confirm.
        RFC_TABLE tab[] = {{"T", 1, RFCTYPE_CHAR, 16, t, 0, 0}, {}};
        ItHandle own = ItCreate("OWN", 16, 0);
        for (int i = 0; i < 3; i++)
            Put(ItAppLine(own), "x");
        tab[0].ithandle = own;
        ASSERT_EQ(ab_rfccxt2(q.client, "Z", 1, nullptr, tab, 0), 0);
        Feed(q.client, It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8)) + It(0x0500) +
                           It(0x0331, Be32(1)) + c.items + It(0xFFFF));
        ab_rfcerrclear();
        EXPECT_EQ(ab_rfcxrcv(q.client, nullptr, tab, nullptr), c.result) << rfcpy::hex(c.items);
        EXPECT_EQ(ab_rfcthrglob()->err.getcode, 13u) << rfcpy::hex(c.items);
        EXPECT_EQ(ab_rfcthrglob()->err.getplace, c.check) << rfcpy::hex(c.items);
        EXPECT_EQ(ItFill(own), 3u) << "nothing played back";
        ab_rfcfree(q.client);
        ab_rfcfree(q.server);
        EXPECT_EQ(own->dmHandle, 0u) << "freeing the connection detached the table";
        ItDelete(own);
    }
}

TEST_F(RfcDelta, DetachingSharedTablesAndDeletingRegisteredOnes)
{
    // One table sent on two connections: a chain of two objects.
    Call(false);
    memdrv::Pair q = memdrv::pair();
    RFC_TABLE tab[] = {{"T", 1, RFCTYPE_CHAR, 16, t, 0, 0}, {}};
    ASSERT_EQ(ab_rfccxt2(q.client, "Z", 1, nullptr, tab, 0), 0);
    EXPECT_EQ(t->dmHandle, p.client);
    // Closing the head's connection makes the other the head.
    ab_rfcfree(p.client);
    EXPECT_EQ(t->dmHandle, q.client);
    EXPECT_NE(t->flags & TSV_F_DELTA, 0);
    ab_rfcfree(q.client);
    EXPECT_EQ(t->dmHandle, 0u);
    EXPECT_EQ(t->flags & TSV_F_DELTA, 0) << "a table without links loses its registration";

    // A registered table deleted while two connections share it leaves
    // both: closing them later touches no freed table.
    memdrv::Pair a = memdrv::pair(), b = memdrv::pair();
    ItHandle shared = ItCreate("S", 16, 0);
    Put(ItAppLine(shared), "x");
    RFC_TABLE st[] = {{"S", 1, RFCTYPE_CHAR, 16, shared, 0, 0}, {}};
    ASSERT_EQ(ab_rfccxt2(a.client, "Z", 1, nullptr, st, 0), 0);
    ASSERT_EQ(ab_rfccxt2(b.client, "Z", 1, nullptr, st, 0), 0);
    ItDelete(shared);
    ab_rfcfree(a.client);
    ab_rfcfree(b.client);
}

TEST_F(RfcDelta, TraceLinesAndCompactNumbering)
{
    cntl(p.client)->optflags |= RFC_OPT_TRACE;
    Call(false);
    Answer(false);
    Put(ItAppLine(t), "traced");
    Call(false);
    std::string tr = trace();
    EXPECT_NE(tr.find("==== Delta   1 REGH "), std::string::npos) << tr;
    EXPECT_NE(tr.find("==== Delta   1 CONFIRMATION REQUESTED\n"), std::string::npos);
    EXPECT_NE(tr.find("==== Delta   1 CONFIRMED\n"), std::string::npos);
    EXPECT_NE(tr.find("==== Delta   1 LOG  APPEND LINE 4 INFO 4\n"), std::string::npos);
    EXPECT_NE(tr.find("==== Delta   1 SEND APPEND LINE 4 INFO 4\n"), std::string::npos);
    EXPECT_NE(tr.find("==== Delta   0 LOG DROPPED\n"), std::string::npos);
    ab_rfcfree(p.client);
    EXPECT_NE(trace().find("==== Delta    1 detaching (head) hRfc"), std::string::npos);

    // Compact mode: deleted objects at the front are dropped, and a number
    // below the base brings placeholders back.
    rfc_delta_compact = 1;
    memdrv::Pair q = memdrv::pair();
    cntl(q.client)->optflags |= RFC_OPT_TRACE;
    std::vector<ItHandle> tabs;
    for (int i = 0; i < 3; i++) {
        tabs.push_back(ItCreate("C", 16, 0));
        RFC_TABLE tab[] = {{"C", 1, RFCTYPE_CHAR, 16, tabs.back(), 0, 0}, {}};
        ASSERT_EQ(ab_rfccxt2(q.client, "Z", 1, nullptr, tab, 0), 0);
    }
    ItDelete(tabs[0]);
    ItDelete(tabs[1]);
    EXPECT_EQ(ab_deltahead(q.client, 3), tabs[2]);
    EXPECT_NE(trace().find("==== Delta compacting 2 entries, new base is 2\n"), std::string::npos);
    EXPECT_EQ(ab_deltahead(q.client, 1), nullptr);
    EXPECT_NE(trace().find("==== Delta restoring 2 entries, new base is 0\n"), std::string::npos);
    EXPECT_EQ(ab_deltahead(q.client, 3), tabs[2]);
    ItDelete(tabs[2]);
    rfc_delta_compact = 0;
}

TEST_F(RfcDelta, ReceiverEqualsSenderAfterEveryMessage)
{
    std::mt19937 rng(20240518);
    auto change = [&](ItHandle h, int n) {
        for (int k = 0; k < n; k++) {
            uint32_t fill = ItFill(h);
            std::string text = "v" + std::to_string(rng() % 100000);
            switch (rng() % 6) {
            case 0:
            case 1: Put(ItAppLine(h), text); break;
            case 2:
                if (fill > 0)
                    ItDelLine(h, 1 + rng() % fill);
                break;
            case 3: Put(ItInsLine(h, 1 + rng() % (fill + 1)), text); break;
            case 4:
                if (fill > 0)
                    Put(ItGupLine(h, 1 + rng() % fill), text);
                break;
            case 5:
                if (rng() % 20 == 0)
                    ItFree(h);
                break;
            }
        }
    };
    for (int round = 0; round < 80; round++) {
        SCOPED_TRACE(round);
        change(t, round % 7 == 6 ? 520 : (int)(rng() % 12));
        Call(false);
        ASSERT_NE(server_table, nullptr);
        ASSERT_EQ(Lines(server_table), Lines(t)) << "after the call";
        change(server_table, (int)(rng() % 12));
        Answer(false);
        ASSERT_EQ(Lines(t), Lines(server_table)) << "after the answer";
    }
}

// Tables of mixed lifetimes on one connection: each of six slots holds a
// table of the client that lives a random number of calls (the first one
// long) and changes at random before each; the server keeps its copy of
// each (keep-alive) and lets it go when the slot's table is a new one.
// Objects go in front of, behind and between those that stand: after every
// call each copy equals its table, and neither side keeps lines for more
// objects than the tables that stand.
TEST_F(RfcDelta, TablesOfMixedLifetimesStayInStep)
{
    std::mt19937 rng(7341);
    enum { SLOTS = 6 };
    static const char *const names[SLOTS] = {"S0", "S1", "S2", "S3", "S4", "S5"};
    ItHandle mine[SLOTS] = {}, copy[SLOTS] = {};
    int left[SLOTS] = {};
    auto change = [&](ItHandle h) {
        for (int k = (int)(rng() % 4); k > 0; k--) {
            uint32_t fill = ItFill(h);
            std::string text = "v" + std::to_string(rng() % 100000);
            switch (rng() % 4) {
            case 0: Put(ItAppLine(h), text); break;
            case 1: Put(ItInsLine(h, 1 + rng() % (fill + 1)), text); break;
            case 2:
                if (fill > 0)
                    Put(ItGupLine(h, 1 + rng() % fill), text);
                break;
            case 3:
                if (fill > 1)
                    ItDelLine(h, 1 + rng() % fill);
                break;
            }
        }
    };
    uint32_t made = 0;
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        RFC_TABLE tab[SLOTS + 1] = {}, st[SLOTS + 1] = {};
        for (int i = 0; i < SLOTS; i++) {
            if (left[i] == 0) {
                ItDelete(mine[i]);
                mine[i] = ItCreate(names[i], 16, 0);
                Put(ItAppLine(mine[i]), "new " + std::to_string(round));
                left[i] = 1 + (int)(rng() % (i == 0 ? 150 : 10));
                made++;
            }
            left[i]--;
            change(mine[i]);
            tab[i] = {names[i], 2, RFCTYPE_CHAR, 16, mine[i], 0, 0};
            st[i] = {names[i], 2, RFCTYPE_CHAR, 16, nullptr, RFC_ITMODE_KEEPALIVE, 0};
        }
        ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, tab, 0), 0);
        char f[4];
        ASSERT_EQ(ab_rfcxfname(p.server, f, 4), 0);
        ASSERT_EQ(ab_rfcxgdata(p.server, nullptr, st), 0) << ab_rfcthrglob()->msg;
        for (int i = 0; i < SLOTS; i++) {
            ASSERT_NE(st[i].ithandle, nullptr) << names[i];
            if (st[i].ithandle != copy[i]) {
                ItDelete(copy[i]);
                copy[i] = st[i].ithandle;
            }
            ASSERT_EQ(Lines(copy[i]), Lines(mine[i])) << names[i];
        }
        RFC_TABLE none[1] = {};
        ASSERT_EQ(ab_rfcbxt(p.server, nullptr, none), 0);
        ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, none, nullptr), 0) << ab_rfcthrglob()->msg;
    }
    EXPECT_GT(made, 10u * SLOTS) << "tables came and went";
    for (RFC_CONN_HANDLE h : {p.client, p.server}) {
        RFC_DELTA_CNTL *d = getall_share_cntl(h);
        ASSERT_NE(d, nullptr);
        EXPECT_LE(ItFill(d->objects), 2u * SLOTS) << "lines kept";
    }
    for (int i = 0; i < SLOTS; i++) {
        ItDelete(mine[i]);
        ItDelete(copy[i]);
    }
}

TEST_F(RfcDelta, AByValueCopyOfADeltaObjectGoesWithTheAnswer)
{
    Call(false);
    Answer(false);
    // The next call refers to the server's copy; a by-value entry gets a
    // copy of it, which the library deletes with the answer.
    RFC_TABLE tab[] = {{"T", 1, RFCTYPE_CHAR, 16, t, 0, 0}, {}};
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, tab, 0), 0);
    char f[4];
    ASSERT_EQ(ab_rfcxfname(p.server, f, 4), 0);
    RFC_TABLE st[] = {{"T", 1, RFCTYPE_CHAR, 16, nullptr, RFC_ITMODE_BYVALUE, 0}, {}};
    ASSERT_EQ(ab_rfcxgdata(p.server, nullptr, st), 0);
    ASSERT_NE(st[0].ithandle, nullptr);
    EXPECT_NE(st[0].ithandle, server_table) << "a copy, not the object's table";
    EXPECT_EQ(st[0].newitab, (unsigned)RFC_NEWITAB_BYVALUE);
    EXPECT_EQ(Lines(st[0].ithandle), Lines(t));
    ASSERT_EQ(ab_rfcbxt(p.server, nullptr, st), 0);
    EXPECT_EQ(st[0].ithandle, nullptr) << "deleted with the answer, not left behind";
    EXPECT_EQ(Lines(server_table), Lines(t)) << "the object's table stays";
    ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, tab, nullptr), 0);
}

TEST_F(RfcDelta, RelocatedTablesKeepTheirObjects)
{
    cntl(p.client)->optflags |= RFC_OPT_TRACE;
    Call(false);
    // The table's header moves to another place (as a host's allocator
    // might move it): the object follows it.
    ItHeader moved;
    memcpy(&moved, t, sizeof moved);
    ab_deltaresize(t, (const char *)t + sizeof *t, &moved);
    EXPECT_EQ(ab_deltahead(p.client, 1), &moved);
    EXPECT_NE(trace().find("==== Delta   1 RELOCATED TO "), std::string::npos);
    ab_deltaresize(&moved, (const char *)&moved + sizeof moved, t);
    EXPECT_EQ(ab_deltahead(p.client, 1), t);
}

// A partner that keeps its conversation sends two by-reference tables; the
// answer lists only the first (as the SX_OBJECT_RECEIVE answer lists only
// RECEIVERS) and the application deletes the other. The answer (or the
// exception) withdraws both objects, so the partner's next call sends both
// tables whole instead of referring to an object this side no longer has.
TEST_F(RfcDelta, ByReferenceTablesLeaveWithTheAnswerListedOrNot)
{
    ItHandle u = ItCreate("U", 16, 0);
    Put(ItAppLine(u), "other");
    RFC_TABLE tab[] = {{"T", 1, RFCTYPE_CHAR, 16, t, 0, 0}, {"U", 1, RFCTYPE_CHAR, 16, u, 0, 0}, {}};
    for (int round = 0; round < 3; round++) {
        bool raise = round == 1;
        SCOPED_TRACE(round);
        size_t from = Sent(p.client).size();
        ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, tab, 0), 0);
        std::vector<unsigned> ids = Ids(Sent(p.client).substr(from));
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x0300u), 0) << "no reference to a withdrawn object";
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x0330u), 2);
        char f[4];
        ASSERT_EQ(ab_rfcxfname(p.server, f, 4), 0);
        RFC_TABLE st[] = {{"T", 1, RFCTYPE_CHAR, 16, nullptr, RFC_ITMODE_BYREFERENCE, 0},
                          {"U", 1, RFCTYPE_CHAR, 16, nullptr, RFC_ITMODE_BYREFERENCE, 0},
                          {}};
        ASSERT_EQ(ab_rfcxgdata(p.server, nullptr, st), 0) << ab_rfcthrglob()->msg;
        EXPECT_EQ(Lines(st[0].ithandle), Lines(t));
        EXPECT_EQ(Lines(st[1].ithandle), Lines(u));
        ItHandle other = st[1].ithandle;
        st[1].name = nullptr;
        size_t afrom = Sent(p.server).size();
        ASSERT_EQ(raise ? ab_rfcXraise(p.server, "FAILED", st) : ab_rfcbxt(p.server, nullptr, st), 0);
        EXPECT_EQ(st[0].ithandle, nullptr) << "the library deleted the listed table";
        ItDelete(other);
        std::vector<unsigned> answer = Ids(Sent(p.server).substr(afrom));
        EXPECT_EQ(std::count(answer.begin(), answer.end(), 0x0336u), 2) << "both objects withdrawn";
        char *exc = nullptr;
        ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, tab, &exc), raise ? RFC_RCV_EXCEPTION : RFC_RCV_OK);
    }
    ItDelete(u);
}

// Tables that are gone leave no objects behind, on either side, wherever
// their objects stand: on the road of the status reports every call sends
// new tables, the answer confirms them, and both sides delete them
// afterwards; a table kept for the connection's life (the client's own,
// the server's keep-alive copy, changed every call) stands in front of all
// of them. Thousands of such calls leave the runtime storage where it was,
// while the object numbers go on counting on both sides, in step; a late
// confirmation of a gone object is taken as one of a deleted object, and
// the partner may send a table as such an object of its own.
TEST_F(RfcDelta, TablesThatAreGoneLeaveNoObjectsBehind)
{
    static const char *const names[] = {"A", "B", "C", "D", "E", "F", "G"};
    const struct {
        const char *what;
        int fresh;  // new tables a call, gone after it on both sides
        bool kept;  // a table in front that lives as long as the connection
    } cases[] = {
        {"seven new tables a call", 7, false},
        {"a table kept for the connection, one new table a call", 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memdrv::Pair q = memdrv::pair();
        ItHandle kept = c.kept ? ItCreate("K", 16, 0) : nullptr;
        ItHandle kept_server = nullptr;
        if (kept != nullptr) {
            Put(ItAppLine(kept), "kept");
            Put(ItAppLine(kept), "changed");
        }
        const uint32_t first = c.kept ? 1 : 0;  // the kept table's object
        uint32_t calls = 0;
        auto call = [&] {
            ItHandle tabs[7];
            RFC_TABLE tab[9] = {};
            RFC_TABLE st[9] = {};
            int n = 0;
            if (kept != nullptr) {
                Put(ItGupLine(kept, 2), "call " + std::to_string(calls));
                tab[n] = {"K", 1, RFCTYPE_CHAR, 16, kept, 0, 0};
                st[n++] = {"K", 1, RFCTYPE_CHAR, 16, nullptr, RFC_ITMODE_KEEPALIVE, 0};
            }
            for (int i = 0; i < c.fresh; i++, n++) {
                tabs[i] = ItCreate(names[i], 16, 0);
                Put(ItAppLine(tabs[i]), "row");
                tab[n] = {names[i], 1, RFCTYPE_CHAR, 16, tabs[i], 0, 0};
                st[n] = {names[i], 1, RFCTYPE_CHAR, 16, nullptr, RFC_ITMODE_BYREFERENCE, 0};
            }
            ASSERT_EQ(ab_rfccxt2(q.client, "Z", 1, nullptr, tab, 0), 0);
            char f[4];
            ASSERT_EQ(ab_rfcxfname(q.server, f, 4), 0);
            ASSERT_EQ(ab_rfcxgdata(q.server, nullptr, st), 0) << ab_rfcthrglob()->msg;
            if (kept != nullptr) {
                kept_server = st[0].ithandle;
                ASSERT_EQ(Lines(kept_server), Lines(kept));
            }
            ASSERT_EQ(Lines(st[first].ithandle), Lines(tabs[0]));
            ASSERT_EQ(ab_rfcbxt(q.server, nullptr, st), 0);
            ASSERT_EQ(ab_rfcxrcv(q.client, nullptr, tab, nullptr), 0) << ab_rfcthrglob()->msg;
            for (int i = 0; i < c.fresh; i++)
                ItDelete(tabs[i]);
            calls++;
        };
        // The first calls set up what every call reuses (pages, buffers).
        for (int k = 0; k < 50 && !HasFatalFailure(); k++)
            call();
        size_t before = 0;
        ASSERT_EQ(rstg_get_stats(nullptr, &before, nullptr, nullptr), 0);
        for (int k = 0; k < 3000 && !HasFatalFailure(); k++)
            call();
        ASSERT_FALSE(HasFatalFailure());
        size_t after = 0;
        ASSERT_EQ(rstg_get_stats(nullptr, &after, nullptr, nullptr), 0);
        EXPECT_LE(after, before) << "storage grew by " << after - before << " bytes over 3000 calls";
        const uint32_t last = first + calls * c.fresh;
        for (RFC_CONN_HANDLE h : {q.client, q.server}) {
            RFC_DELTA_CNTL *d = getall_share_cntl(h);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->last, last) << "numbers go on";
            EXPECT_LE(ItFill(d->objects), 2u * (first + c.fresh)) << "lines kept";
        }
        if (kept != nullptr) {
            EXPECT_EQ(ab_deltahead(q.client, 1), kept);
            EXPECT_EQ(ab_deltahead(q.server, 1), kept_server);
        }
        // The next call's tables are the next numbers, and the partner takes
        // them as such; the kept table goes as a reference and its change.
        size_t from = Sent(q.client).size();
        call();
        std::vector<std::string> objects, references;
        for (const rfcpy::Item &i : rfcpy::items(Sent(q.client).substr(from))) {
            if (i.id == 0x0330)
                objects.push_back(i.data);
            if (i.id == 0x0300)
                references.push_back(i.data);
        }
        std::vector<std::string> want;
        for (uint32_t n = last + 1; n <= last + c.fresh; n++)
            want.push_back(Be32(n));
        EXPECT_EQ(objects, want);
        EXPECT_EQ(references, c.kept ? std::vector<std::string>{Be32(1)} : std::vector<std::string>{});

        // A number whose line was given up still names a deleted object: a
        // late confirmation of it is taken as one of a deleted object, and
        // the partner may send a table as such an object of its own, which
        // takes its place among the objects that stand.
        const uint32_t now = last + c.fresh, gone = now / 2;
        ItHandle a = ItCreate("A", 16, 0);
        Put(ItAppLine(a), "own");
        RFC_TABLE tab[] = {{"A", 1, RFCTYPE_CHAR, 16, a, 0, 0}, {}};
        const std::string head = It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8)) + It(0x0500);
        ASSERT_EQ(ab_rfccxt2(q.client, "Z", 1, nullptr, tab, 0), 0);
        Feed(q.client, head + It(0x0331, Be32(now + 1)) + It(0x0331, Be32(gone)) + It(0xFFFF));
        EXPECT_EQ(ab_rfcxrcv(q.client, nullptr, tab, nullptr), 0) << ab_rfcthrglob()->msg;
        EXPECT_EQ(ab_deltahead(q.client, gone), nullptr);
        ASSERT_EQ(ab_rfccxt2(q.client, "Z", 1, nullptr, tab, 0), 0);
        Feed(q.client, head + It(0x0301, "A") + It(0x0330, Be32(gone + 1)) + It(0x0302, Be32(16) + Be32(1)) +
                           It(0x0303, "partner's line  ") + It(0xFFFF));
        EXPECT_EQ(ab_rfcxrcv(q.client, nullptr, tab, nullptr), 0) << ab_rfcthrglob()->msg;
        EXPECT_EQ(ab_deltahead(q.client, gone + 1), a);
        EXPECT_EQ(Lines(a), std::vector<std::string>{"partner's line  "});
        EXPECT_EQ(ab_deltahead(q.client, gone), nullptr);
        EXPECT_EQ(ab_deltahead(q.client, 1), kept);
        EXPECT_EQ(getall_share_cntl(q.client)->last, now + 1);
        ab_rfcfree(q.client);
        ab_rfcfree(q.server);
        EXPECT_EQ(a->dmHandle, 0u) << "freeing the connection detached the table";
        ItDelete(a);
        if (kept != nullptr) {
            EXPECT_EQ(kept->dmHandle, 0u);
            ItDelete(kept);
            ItDelete(kept_server);
        }
    }
}

// One side switches table deltas off (RfcCharConversion) while the client
// keeps its table for the connection and the server its keep-alive copy.
// The partner learns of it only from the switching side's next message;
// whatever it sent before refers to the objects both sides held, and is
// read as such: the switching side drops its objects only once its notice
// has gone out. The switch comes between two calls, after the server took
// the name, after it read the data, or between the client's call and its
// receive; once, or again and again with the setting changing every call.
// The client's table changes at random before every call, and the
// server's copy equals it line by line after every call; once the notice
// was read both sides have deltas off and the table goes whole. Some 1500
// more such calls leave the runtime storage where it was.
TEST_F(RfcDelta, ASwitchOfOneSideLosesNoCallOnItsWay)
{
    enum When { BETWEEN, AFTER_NAME, AFTER_DATA, BEFORE_RECEIVE };
    const struct {
        const char *what;
        bool server;   // the side that switches
        When when;
        int first;     // the call before (or within) which the first switch comes
        int every;     // later switches every so many calls; 0 none
    } cases[] = {
        {"server, between two calls", true, BETWEEN, 3, 0},
        {"server, after the name", true, AFTER_NAME, 3, 0},
        {"server, after the data", true, AFTER_DATA, 3, 0},
        {"client, between two calls", false, BETWEEN, 3, 0},
        {"client, between its call and its receive", false, BEFORE_RECEIVE, 3, 0},
        {"server, between every two calls", true, BETWEEN, 2, 1},
        {"server, after the name of every third call", true, AFTER_NAME, 4, 3},
        {"client, before every second receive", false, BEFORE_RECEIVE, 2, 2},
    };
    for (const auto &c : cases) {
        for (unsigned seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            memdrv::Pair q = memdrv::pair();
            ItHandle mine = ItCreate("T", 16, 0);
            for (int i = 0; i < 5; i++)
                Put(ItAppLine(mine), "first " + std::to_string(i));
            ItHandle theirs = nullptr;  // the server's keep-alive copy
            int switches = 0, references = 0;  // of the client: tables it left with the server
            bool evenSize = false;  // only updates: the table keeps its size
            // Changes of the client's table: lines appended, deleted,
            // inserted and updated, between 2 and 12 lines.
            auto change = [&](int call) {
                int n = (int)(rng() % 4);
                for (int i = 0; i < n; i++) {
                    uint32_t fill = ItFill(mine);
                    std::string text = "c" + std::to_string(call) + "." + std::to_string(i);
                    switch (evenSize ? 3 : rng() % 4) {
                    case 0:
                        if (fill < 12) {
                            Put(ItAppLine(mine), text);
                            break;
                        }
                        [[fallthrough]];
                    case 1:
                        if (fill > 2) {
                            ItDelLine(mine, 1 + rng() % fill);
                            break;
                        }
                        [[fallthrough]];
                    case 2: Put(ItInsLine(mine, 1 + rng() % fill), text); break;
                    default: Put(ItGupLine(mine, 1 + rng() % fill), text); break;
                    }
                }
            };
            // The partner has read the switching side's notice after the
            // switching side's first message behind the first switch.
            const int heard = !c.server && c.when == BEFORE_RECEIVE ? c.first + 1 : c.first;
            auto due = [&](int call) {
                return call == c.first || (c.every > 0 && call > c.first && (call - c.first) % c.every == 0);
            };
            auto toggle = [&](RFC_CONN_HANDLE h) {
                ASSERT_EQ(RfcCharConversion(h, switches % 2 == 0 ? 2 : 1), RFC_OK);
                switches++;
            };
            auto call = [&](int k) {
                change(k);
                RFC_TABLE tab[] = {{"T", 1, RFCTYPE_CHAR, 16, mine, 0, 0}, {}};
                if (!c.server && c.when == BETWEEN && due(k))
                    toggle(q.client);
                ASSERT_EQ(RfcCall(q.client, "Z", nullptr, tab), RFC_OK);
                if (c.server && c.when == BETWEEN && due(k))
                    toggle(q.server);
                char name[31] = {};
                ASSERT_EQ(RfcGetNameEx(q.server, name), RFC_OK) << ab_rfcthrglob()->msg;
                ASSERT_STREQ(name, "Z");
                if (c.server && c.when == AFTER_NAME && due(k))
                    toggle(q.server);
                RFC_TABLE st[] = {{"T", 1, RFCTYPE_CHAR, 16, nullptr, RFC_ITMODE_KEEPALIVE, 0}, {}};
                ASSERT_EQ(RfcGetData(q.server, nullptr, st), RFC_OK) << ab_rfcthrglob()->msg;
                ASSERT_NE(st[0].ithandle, nullptr);
                // A copy the partner sent whole again takes the place of the
                // one kept; the application lets the old one go.
                if (theirs != nullptr && theirs != st[0].ithandle)
                    ItDelete(theirs);
                theirs = st[0].ithandle;
                ASSERT_EQ(Lines(theirs), Lines(mine)) << "call " << k;
                if (c.server && c.when == AFTER_DATA && due(k))
                    toggle(q.server);
                ASSERT_EQ(RfcSendData(q.server, nullptr, nullptr), RFC_OK);
                if (!c.server && c.when == BEFORE_RECEIVE && due(k))
                    toggle(q.client);
                char *exc = nullptr;
                ASSERT_EQ(RfcReceive(q.client, nullptr, nullptr, &exc), RFC_OK) << ab_rfcthrglob()->msg;
            };
            int k = 1;
            for (; k <= 12 && !HasFatalFailure(); k++) {
                if (k > heard) {
                    EXPECT_EQ(ab_deltaisoff(q.client), 1) << "call " << k;
                    EXPECT_EQ(ab_deltaisoff(q.server), 1) << "call " << k;
                }
                call(k);
            }
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_GT(switches, 0);
            // The calls on the wire (of the first seed: the codec runs as a
            // process of its own), each from its start item on: before the
            // partner heard of the switch the server held the table, after
            // it the table goes whole.
            std::vector<std::vector<unsigned>> calls;
            std::vector<rfcpy::Item> wire;
            if (seed == 1)
                wire = rfcpy::items(Sent(q.client));
            for (const rfcpy::Item &i : wire) {
                if (i.id == 0x0502)
                    calls.emplace_back();
                else if (!calls.empty() && i.id >= 0x0300 && i.id <= 0x0337)
                    calls.back().push_back(i.id);
            }
            ASSERT_EQ(calls.size(), seed == 1 ? 12u : 0u);
            for (int n = 1; n <= (int)calls.size(); n++) {
                const std::vector<unsigned> &ids = calls[n - 1];
                ASSERT_GE(ids.size(), 2u) << "call " << n;
                EXPECT_EQ(ids[0], 0x0301u) << "call " << n;
                if (n > heard) {
                    EXPECT_EQ(ids[1], 0x0302u) << "call " << n << ": no object";
                }
                references += ids[1] == 0x0300;
            }
            if (seed == 1) {
                EXPECT_GT(references, 0) << "the server held the client's table";
            }
            // Storage stays where it was over many more such calls.
            if (seed == 1) {
                evenSize = true;
                size_t before = 0, after = 0;
                for (int i = 0; i < 30 && !HasFatalFailure(); i++, k++)
                    call(k);
                ASSERT_EQ(rstg_get_stats(nullptr, &before, nullptr, nullptr), 0);
                for (int i = 0; i < 1500 && !HasFatalFailure(); i++, k++)
                    call(k);
                ASSERT_FALSE(HasFatalFailure());
                ASSERT_EQ(rstg_get_stats(nullptr, &after, nullptr, nullptr), 0);
                EXPECT_LE(after, before) << "storage grew by " << after - before << " bytes";
                for (RFC_CONN_HANDLE h : {q.client, q.server}) {
                    RFC_DELTA_CNTL *d = getall_share_cntl(h);
                    if (d != nullptr) {
                        EXPECT_EQ(ItFill(d->objects), 0u) << "no objects stand";
                    }
                }
            }
            RfcClose(q.client);
            RfcClose(q.server);
            ItDelete(mine);
            if (theirs != nullptr)
                ItDelete(theirs);
        }
    }
}
