// Transactional calls. Transaction ids and the base-41 form of identifiers
// against the Python model (trfcmodel.py); the server side (ARFC_DEST_SHIP,
// ARFC_DEST_CONFIRM, API_CLEAR_TID, API_CREATE_TID, RfcPlayback) over the
// in-memory driver, with shipments whose DATA lines the library's recorder
// wrote and STATE lines laid out by hand; and the whole road: our client's
// RfcIndirectCall to our own registered server (a child process) through
// the fake gateway's relay, with the STATE and DATA lines that arrived read
// by the model with struct.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "abrfcpla.h"
#include "cpixtest.h"
#include "placut.h"
#include "rfc.h"
#include "rfcengine.h"
#include "rfclib.h"
#include "rfctrfc.h"

using rfctest::It;

namespace {

std::string Model(const std::string &args, const std::string &input = "")
{
    std::string out = rfcpy::run("trfcmodel.py", args, input);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The fields the model reads from a STATE line, by name.
std::map<std::string, std::string> StateFields(const std::string &line)
{
    std::map<std::string, std::string> m;
    for (const std::string &l : rfcpy::lines(Model("state", rfcpy::hex(line) + "\n"))) {
        std::vector<std::string> w = rfcpy::words(l);
        if (w.size() == 2)
            m[w[0]] = rfcpy::unhex(w[1]);
        else if (w.size() == 1)
            m[w[0]] = "";
    }
    return m;
}

time_t FixedClock()
{
    return (time_t)0x6553F1A7;
}

std::string OwnIp()
{
    char text[sizeof ab_sysinfo.ip_addr + 1] = {};
    memcpy(text, ab_sysinfo.ip_addr, sizeof ab_sysinfo.ip_addr);
    return text;
}

} // namespace

// ---- transaction ids ----

// A local TID is the model's text of this host's address, the process id,
// the second and the counter, in exactly 24 bytes (a 25th byte written
// would land outside the heap block, where the address sanitizer stops
// the test); the next one in the same second differs in its counter only.
// Without an own address the TID carries 127.0.0.1.
TEST(TrfcIds, LocalTidsFollowTheModel)
{
    RfcLibraryInit();
    RFC_TID_CLOCK before = rfc_tid_set_clock(FixedClock);
    char saved[sizeof ab_sysinfo.ip_addr];
    memcpy(saved, ab_sysinfo.ip_addr, sizeof saved);
    const struct {
        const char *stored;  // the address as initialisation stored it
        const char *model;
    } cases[] = {{"10.20.30.40", "10.20.30.40"}, {"192.168.1.254", "192.168.1.254"}, {"", "127.0.0.1"},
                 {"not an address", "127.0.0.1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        memset(ab_sysinfo.ip_addr, 0, sizeof ab_sysinfo.ip_addr);
        memcpy(ab_sysinfo.ip_addr, c.stored, strnlen(c.stored, sizeof ab_sysinfo.ip_addr));
        std::unique_ptr<char[]> a(new char[24]), b(new char[24]);
        EXPECT_EQ(RfcCreateLocalTransID(a.get()), 0);
        EXPECT_EQ(RfcCreateLocalTransID(b.get()), 0);
        std::string ta(a.get(), 24), tb(b.get(), 24);
        unsigned n = (unsigned)std::stoul(ta.substr(20), nullptr, 16);
        std::string common = std::string(c.model) + " " + std::to_string(getpid()) + " " +
                             std::to_string((long)FixedClock()) + " ";
        EXPECT_EQ(ta, Model("tid " + common + std::to_string(n)));
        EXPECT_EQ(tb, Model("tid " + common + std::to_string((n + 1) % 65536)));
        EXPECT_EQ(ta.substr(0, 20), tb.substr(0, 20));
        EXPECT_NE(ta.substr(20), tb.substr(20));
        EXPECT_TRUE(rfc_tid_valid(a.get()));
    }
    memcpy(ab_sysinfo.ip_addr, saved, sizeof saved);
    rfc_tid_set_clock(before);
}

// Base 41 both ways against the model: fixed words and random ones, six
// '0's for a word 0; a group of six digits worth more than 32 bits is
// refused (the model says "overflow"), never wrapped onto another word;
// characters outside the digits count as 0; the text is terminated after
// 24 characters.
TEST(TrfcIds, Base41AgainstThePythonModel)
{
    std::vector<std::vector<uint32_t>> guids = {{0, 0, 0, 0},
                                                {1, 41, 41 * 41, 115856201},
                                                {0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u, 0x7FFFFFFFu},
                                                {4750104240u % 0xFFFFFFFFu, 12345, 678910, 2u}};
    std::mt19937 rng(41);
    for (int i = 0; i < 40; i++)
        guids.push_back({(uint32_t)rng(), (uint32_t)rng(), (uint32_t)rng(), (uint32_t)rng()});
    for (const auto &g : guids) {
        std::string words = std::to_string(g[0]) + " " + std::to_string(g[1]) + " " + std::to_string(g[2]) + " " +
                            std::to_string(g[3]);
        SCOPED_TRACE(words);
        std::unique_ptr<char[]> tid(new char[25]);
        EXPECT_EQ(RfcGuidToTid(g.data(), tid.get()), 0);
        EXPECT_EQ(tid[24], 0);
        EXPECT_EQ(std::string(tid.get()), Model("guid2tid " + words));
        uint32_t back[4] = {9, 9, 9, 9};
        EXPECT_EQ(RfcTidToGuid(tid.get(), back), 0);
        EXPECT_EQ(std::vector<uint32_t>(back, back + 4), g);
    }
    char zero[25];
    uint32_t z[4] = {0, 7, 0, 0};
    RfcGuidToTid(z, zero);
    EXPECT_EQ(std::string(zero, 6), "000000");

    const char *texts[] = {
        "------------------------",   // 41^6 - 1 in every group
        "1@2&AC1@2&AD000000000000",   // 0xFFFFFFFF, then one more
        "1@2&AC1@2&AC1@2&AC1@2&AC",   // the largest word four times
        "XXXXXXZZZZZZ000001------",
        "a b.c!0000AZ$$$$$$&&&&&&",   // outside the digits: 0
        "#@&$-9876543210ABCDEFGHI",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        char tid[25];
        memcpy(tid, t, 24);
        tid[24] = 'Q';
        uint32_t g[4] = {5, 5, 5, 5};
        int rc = RfcTidToGuid(tid, g);
        EXPECT_EQ(tid[24], 0);
        std::string want = Model(std::string("tid2guid '") + t + "'");
        if (want == "overflow") {
            EXPECT_EQ(rc, RFC_INVALID_PARAMETER);
            EXPECT_EQ(std::vector<uint32_t>(g, g + 4), std::vector<uint32_t>(4, 0));
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::to_string(g[0]) + " " + std::to_string(g[1]) + " " + std::to_string(g[2]) + " " +
                          std::to_string(g[3]),
                      want);
        }
    }
}

// ---- the server side over the in-memory driver ----

namespace {

std::vector<std::string> events;
int check_result;

void Noted(RFC_TID tid)
{
    events.push_back(std::string("noted ") + tid);
}

int OnCheck(RFC_TID tid)
{
    events.push_back(std::string("check ") + tid);
    tid[0] = '!';  // the library's copy: changes nothing
    return check_result;
}
void OnCommit(RFC_TID tid)
{
    events.push_back(std::string("commit ") + tid);
}
void OnRollback(RFC_TID tid)
{
    events.push_back(std::string("rollback ") + tid);
}
void OnConfirm(RFC_TID tid)
{
    events.push_back(std::string("confirm ") + tid);
}

// The application's function inside a shipment: it reads P, notes a
// confirm function and reports the TID, the value and the sender.
int ZTrfc(RFC_CONN_HANDLE h)
{
    char v[8];
    RFC_PARAMETER p[2] = {{"P", 1, RFCTYPE_CHAR, 8, v}, {}};
    if (RfcGetData(h, p, nullptr) != RFC_OK)
        return RFC_FAILURE;
    RFC_TID tid;
    memset(tid, 'x', sizeof tid);  // the TID comes terminated, or not at all
    tid[0] = 0;
    int rc = RfcGetTransID(Noted, tid);
    char user[12], dest[32];
    RfcGetTrfcInfo(user, dest);
    events.push_back("run " + std::string(tid) + " " + std::string(v, 8) + " rc=" + std::to_string(rc) +
                     " user=" + std::string(user, 12) + " dest=" + std::string(dest, 32));
    return RfcSendData(h, nullptr, nullptr);
}

const std::string kTid1 = "0A01020311706553F1000001";
const std::string kTid2 = "C0A8FE01FFFF0000000AFFFF";

// A call id as the sender lays it out.
std::string CallId(const std::string &tid)
{
    std::string id = tid + "EXTERNAL" + std::string(24, ' ') + "0000" + "0001";
    return id + std::string("\0\0\0\1", 4);
}

std::string StateLine(const std::string &tid, const std::string &user = "SENDERUSER")
{
    std::string s(466, ' ');
    s.replace(0, tid.size() < 24 ? tid.size() : 24, tid.substr(0, 24));
    s.replace(24, 32, std::string("SENDERDEST") + std::string(22, ' '));
    s.replace(56, 8, "00000001");
    s.replace(72, 6, "Z_TRFC");
    s.replace(117, user.size(), user);
    return s;
}

ItHandle Table(const std::string &name, unsigned leng, const std::vector<std::string> &lines)
{
    ItHandle t = ItCreate(name.c_str(), (uint16_t)leng, 0);
    for (const std::string &l : lines)
        memcpy(ItAppLine(t), l.data(), leng);
    return t;
}

// The DATA lines of `calls` calls of Z_TRFC (values in order) recorded
// behind the call id.
ItHandle Recorded(const std::string &tid, const std::vector<std::string> &values)
{
    ItHandle data = ItCreate("DATA", 1853, 0);
    std::string id = CallId(tid);
    for (const std::string &v : values) {
        RFC_PARAMETER p[2] = {{"P", 1, RFCTYPE_CHAR, 8, (void *)v.data()}, {}};
        EXPECT_EQ(RfcRecord("Z_TRFC", p, nullptr, data, id.data(), 68, 0), RFC_OK);
    }
    return data;
}

} // namespace

class TrfcServer : public RfcEngine {
protected:
    void SetUp() override
    {
        RfcEngine::SetUp();
        ab_PlayChannel();  // an earlier test may have emptied the row
        events.clear();
        check_result = 0;
        abrfc_putenv("RFC_NO_ARFCMODE", nullptr);
        ASSERT_EQ(RfcInstallFunction("Z_TRFC", ZTrfc, nullptr), RFC_OK);
        RfcInstallTransactionControl(OnCheck, OnCommit, OnRollback, OnConfirm);
        RFC_TID t;
        RfcGetTransID(nullptr, t);  // no function noted from an earlier test
    }
    void TearDown() override
    {
        RfcUninstallFunction("Z_TRFC");
        RfcInstallTransactionControl(nullptr, nullptr, nullptr, nullptr);
        RfcEngine::TearDown();
    }

    // Ships STATE (null: none) and DATA (null: none) to the server, which
    // takes the call; its result, and the client's receive in *received
    // when the server answered.
    static int Ship(memdrv::Pair &p, ItHandle state, ItHandle data, int *received = nullptr,
                    std::string *comment = nullptr)
    {
        RFC_TABLE t[3] = {};
        int n = 0;
        if (state != nullptr)
            t[n++] = {"STATE", 5, RFCTYPE_CHAR, 466, state, RFC_ITMODE_BYREFERENCE, 0};
        if (data != nullptr)
            t[n++] = {"DATA", 4, RFCTYPE_CHAR, 1853, data, RFC_ITMODE_BYREFERENCE, 0};
        EXPECT_EQ(RfcCall(p.client, "ARFC_DEST_SHIP", nullptr, t), RFC_OK);
        char name[31] = "";
        int rc = RfcGetNameEx(p.server, name);
        if (received != nullptr && cntl(p.server) != nullptr) {
            char c[72];
            RFC_PARAMETER imp[2] = {{"COMMENT", 7, RFCTYPE_CHAR, 72, c}, {}};
            char *exc = nullptr;
            *received = RfcReceive(p.client, imp, t, &exc);
            if (comment != nullptr)
                comment->assign(c, 72);
        }
        return rc;
    }
    // The text of the abort the server sent, "" without one.
    static std::string AbortText(const memdrv::Pair &p)
    {
        for (const rfcpy::Item &i : rfcpy::items(p.s->sent))
            if (i.id == 0x0402)
                return i.data;
        return "";
    }
};

// A shipment runs its recorded calls once, as the check callback decides:
// 0 runs them (the function sees the TID, the sender's user and
// destination from the STATE line; commit follows), a positive result
// answers without running them, a negative one refuses the shipment with
// the system's abort text. The TID is gone once the shipment is over.
TEST_F(TrfcServer, CheckCallbackDecides)
{
    const std::string run = "run " + kTid1 + " VALUE001 rc=0 user=SENDERUSER   dest=SENDERDEST" +
                            std::string(22, ' ');
    const struct {
        int check;
        int served;                       // RfcGetNameEx on the server
        std::vector<std::string> events;
        const char *abort;
    } cases[] = {
        {0, RFC_SYSTEM_CALLED, {"check " + kTid1, run, "commit " + kTid1}, ""},
        {1, RFC_SYSTEM_CALLED, {"check " + kTid1}, ""},
        {7, RFC_SYSTEM_CALLED, {"check " + kTid1}, ""},
        {-1, RFC_CLOSED, {"check " + kTid1}, "COMMUNICATION_FAILURE Cannot lock transaction"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.check);
        events.clear();
        check_result = c.check;
        memdrv::Pair p = memdrv::pair();
        ItHandle state = Table("STATE", 466, {StateLine(kTid1)});
        ItHandle data = Recorded(kTid1, {"VALUE001"});
        int received = -1;
        std::string comment;
        EXPECT_EQ(Ship(p, state, data, &received, &comment), c.served) << ab_rfcmsgget();
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(AbortText(p), c.abort);
        if (c.served == RFC_SYSTEM_CALLED) {
            EXPECT_EQ(received, RFC_OK);
            EXPECT_EQ(comment, std::string(72, ' '));
            ASSERT_NE(cntl(p.server), nullptr);
            EXPECT_EQ(cntl(p.server)->nesting, 1u) << "the conversation stays for the confirmation";
        } else {
            EXPECT_EQ(cntl(p.server), nullptr);
        }
        RFC_TID t = "";
        EXPECT_EQ(RfcGetTransID(nullptr, t), RFC_NO_TID);
        ItDelete(state);
        ItDelete(data);
    }
    // Without a check callback the shipment runs.
    RfcInstallTransactionControl(nullptr, OnCommit, nullptr, nullptr);
    events.clear();
    memdrv::Pair p = memdrv::pair();
    ItHandle state = Table("STATE", 466, {StateLine(kTid1)});
    ItHandle data = Recorded(kTid1, {"VALUE001", "VALUE002"});
    EXPECT_EQ(Ship(p, state, data), RFC_SYSTEM_CALLED);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], run);
    EXPECT_EQ(events[1].substr(0, 37), "run " + kTid1 + " VALUE002");
    EXPECT_EQ(events[2], "commit " + kTid1);
    ItDelete(state);
    ItDelete(data);
}

// What a partner sends that cannot run is refused with an abort that
// names it, the connection ends, the callbacks say what happened, and the
// process goes on: an empty DATA table ("Empty LUW"), an empty STATE
// table, TIDs outside the TID alphabet (lower case, blanks, a zero byte, a
// control character, a path), a recorded call nobody serves and DATA that
// end inside a call after a whole one (both rolled back). No DATA table at
// all is answered without running anything.
TEST_F(TrfcServer, RefusedShipments)
{
    const std::string run1 = "run " + kTid1 + " VALUE001 rc=0 user=SENDERUSER   dest=SENDERDEST" +
                             std::string(22, ' ');
    const std::string run2 = "run " + kTid1 + " VALUE002 rc=0 user=SENDERUSER   dest=SENDERDEST" +
                             std::string(22, ' ');
    const struct {
        const char *what;
        std::string tid;          // of the STATE line; empty: an empty STATE table
        bool data;                // a DATA table is sent
        // Recorded calls of Z_TRFC with these values; "NOBODY" records
        // Z_NOBODY; "LONGNAME" a call with VALUE002 whose function-name
        // item runs over its first line, "CUT" that first line alone.
        std::vector<std::string> values;
        const char *abort;
        std::vector<std::string> events;
    } cases[] = {
        {"empty LUW", kTid1, true, {}, "Empty LUW", {}},
        {"empty STATE", "", true, {"VALUE001"}, "With empty state", {}},
        {"lower case", "0a01020311706553f1000001", true, {"VALUE001"}, "Invalid transaction ID in the STATE line", {}},
        {"blanks", std::string(24, ' '), true, {"VALUE001"}, "Invalid transaction ID in the STATE line", {}},
        {"zero byte", std::string("0A0102031170\0" "553F1000001", 24), true, {"VALUE001"},
         "Invalid transaction ID in the STATE line", {}},
        {"control", "0A0102031170\n553F1000001", true, {"VALUE001"}, "Invalid transaction ID in the STATE line", {}},
        {"path", "../../../../etc/passwd000", true, {"VALUE001"}, "Invalid transaction ID in the STATE line", {}},
        {"nobody", kTid1, true, {"NOBODY"}, "Function Z_NOBODY is not available",
         {"check " + kTid1, "rollback " + kTid1}},
        {"no DATA", kTid1, false, {}, "", {}},
        {"name over a line, whole", kTid1, true, {"VALUE001", "LONGNAME"}, "",
         {"check " + kTid1, run1, run2, "commit " + kTid1}},
        {"cut short inside the last call", kTid1, true, {"VALUE001", "CUT"}, "Recorded data end inside a call",
         {"check " + kTid1, run1, "rollback " + kTid1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        memdrv::Pair p = memdrv::pair();
        ItHandle state = Table("STATE", 466, c.tid.empty() ? std::vector<std::string>{} : std::vector<std::string>{
                                                                                               StateLine(c.tid)});
        ItHandle data = nullptr;
        if (c.data) {
            data = ItCreate("DATA", 1853, 0);
            std::string id = CallId(kTid1);
            for (const std::string &v : c.values) {
                if (v == "LONGNAME" || v == "CUT") {
                    RFC_PARAMETER par[2] = {{"P", 1, RFCTYPE_CHAR, 8, (void *)"VALUE002"}, {}};
                    std::vector<std::string> lines = placut::NameOverTheLine("Z_TRFC", par, id);
                    ASSERT_EQ(lines.size(), 2u);
                    for (size_t i = 0; i < (v == "CUT" ? 1u : 2u); i++)
                        memcpy(ItAppLine(data), lines[i].data(), 1853);
                    continue;
                }
                RFC_PARAMETER par[2] = {{"P", 1, RFCTYPE_CHAR, 8, (void *)v.data()}, {}};
                const char *f = v == "NOBODY" ? "Z_NOBODY" : "Z_TRFC";
                EXPECT_EQ(RfcRecord(f, par, nullptr, data, id.data(), 68, 0), RFC_OK);
            }
        }
        int rc = Ship(p, state, data);
        EXPECT_EQ(AbortText(p), c.abort);
        EXPECT_EQ(events, c.events);
        if (c.abort[0] != 0) {
            EXPECT_EQ(rc, RFC_CLOSED);
            EXPECT_EQ(cntl(p.server), nullptr);
        } else {
            EXPECT_EQ(rc, RFC_SYSTEM_CALLED);
        }
        ItDelete(state);
        ItDelete(data);
    }
}

// The confirmation: the TID is the first 24 characters of CALLID, or TID
// when CALLID is blank; the confirm callback runs each time, the function
// noted inside the shipment once only; the call nesting counter is reset
// and the answer carries both parameters. A TID outside the alphabet is
// refused with an abort.
TEST_F(TrfcServer, ConfirmationCallsTheNotedFunctionOnce)
{
    memdrv::Pair p = memdrv::pair();
    ItHandle state = Table("STATE", 466, {StateLine(kTid1)});
    ItHandle data = Recorded(kTid1, {"VALUE001"});
    ASSERT_EQ(Ship(p, state, data), RFC_SYSTEM_CALLED);
    int received = -1;
    char *exc = nullptr;
    EXPECT_EQ(RfcReceive(p.client, nullptr, nullptr, &exc), RFC_OK);
    ItDelete(state);
    ItDelete(data);
    events.clear();

    const struct {
        const char *module;
        std::string callid;   // empty: not sent
        std::string tid;      // empty: not sent
        std::vector<std::string> events;
    } cases[] = {
        {"ARFC_DEST_CONFIRM", CallId(kTid1).substr(0, 64), "", {"confirm " + kTid1, "noted " + kTid1}},
        {"ARFC_DEST_CONFIRM", CallId(kTid1).substr(0, 64), "", {"confirm " + kTid1}},
        {"API_CLEAR_TID", "", kTid2, {"confirm " + kTid2}},
        {"API_CLEAR_TID", std::string(64, ' '), kTid2, {"confirm " + kTid2}},
        {"ARFC_DEST_CONFIRM", CallId(kTid2).substr(0, 64), kTid1, {"confirm " + kTid2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.module + (" " + c.tid));
        events.clear();
        ASSERT_NE(cntl(p.server), nullptr);
        cntl(p.server)->nesting = 3;
        RFC_PARAMETER exp[3] = {};
        int n = 0;
        if (!c.callid.empty())
            exp[n++] = {"CALLID", 6, RFCTYPE_CHAR, 64, (void *)c.callid.data()};
        if (!c.tid.empty())
            exp[n++] = {"TID", 3, RFCTYPE_CHAR, 24, (void *)c.tid.data()};
        ASSERT_EQ(RfcCall(p.client, c.module, exp, nullptr), RFC_OK);
        char name[31];
        EXPECT_EQ(RfcGetNameEx(p.server, name), RFC_SYSTEM_CALLED);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(cntl(p.server)->nesting, 0u);
        char cid[64], tid[24];
        RFC_PARAMETER imp[3] = {{"CALLID", 6, RFCTYPE_CHAR, 64, cid}, {"TID", 3, RFCTYPE_CHAR, 24, tid}, {}};
        EXPECT_EQ(RfcReceive(p.client, imp, nullptr, &exc), RFC_OK);
        EXPECT_EQ(std::string(cid, 64), c.callid.empty() ? std::string(64, ' ') : c.callid);
        EXPECT_EQ(std::string(tid, 24), c.tid.empty() ? std::string(24, ' ') : c.tid);
        RFC_TID t;
        EXPECT_EQ(RfcGetTransID(nullptr, t), RFC_NO_TID);
    }
    (void)received;

    for (const std::string &bad : {std::string(64, ' '), std::string("0a01020311706553f1000001") + std::string(40, ' ')}) {
        memdrv::Pair q = memdrv::pair();
        events.clear();
        RFC_PARAMETER exp[2] = {{"CALLID", 6, RFCTYPE_CHAR, 64, (void *)bad.data()}, {}};
        ASSERT_EQ(RfcCall(q.client, "ARFC_DEST_CONFIRM", exp, nullptr), RFC_OK);
        char name[31];
        EXPECT_EQ(RfcGetNameEx(q.server, name), RFC_CLOSED);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(AbortText(q), "Invalid transaction ID in the confirmation");
    }
}

// API_CREATE_TID answers a TID of the model from its own counter (apart
// from the local one) and keeps the conversation for the shipment.
TEST_F(TrfcServer, CreateTidAnswersANewTid)
{
    RFC_TID_CLOCK before = rfc_tid_set_clock(FixedClock);
    memdrv::Pair p = memdrv::pair();
    std::vector<std::string> tids;
    char local[24];
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(RfcCall(p.client, "API_CREATE_TID", nullptr, nullptr), RFC_OK);
        char name[31];
        EXPECT_EQ(RfcGetNameEx(p.server, name), RFC_SYSTEM_CALLED);
        ASSERT_NE(cntl(p.server), nullptr);
        EXPECT_EQ(cntl(p.server)->nesting, (unsigned)i + 1);
        char tid[24];
        RFC_PARAMETER imp[2] = {{"TID", 3, RFCTYPE_CHAR, 24, tid}, {}};
        char *exc = nullptr;
        EXPECT_EQ(RfcReceive(p.client, imp, nullptr, &exc), RFC_OK);
        tids.emplace_back(tid, 24);
        RfcCreateLocalTransID(local);  // the local maker counts apart
    }
    unsigned n = (unsigned)std::stoul(tids[0].substr(20), nullptr, 16);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(tids[i], Model("tid " + (OwnIp().empty() ? std::string("127.0.0.1") : OwnIp()) + " " +
                                 std::to_string(getpid()) + " " + std::to_string((long)FixedClock()) + " " +
                                 std::to_string((n + i) % 65536)));
    rfc_tid_set_clock(before);
}

namespace {

// A shipment inside a shipment, `levels` deep: the DATA of level k records
// ARFC_DEST_SHIP with the STATE and DATA of level k - 1 and then Z_TRFC
// with "AFTERk"; level 1 records Z_TRFC "INNER".
std::string LevelTid(int k)
{
    char t[25];
    snprintf(t, sizeof t, "NESTEDLEVEL%013d", k);
    return t;
}

ItHandle Nested(int levels)
{
    ItHandle data = ItCreate("DATA", 1853, 0);
    std::string id = CallId(LevelTid(levels));
    if (levels == 1) {
        RFC_PARAMETER p[2] = {{"P", 1, RFCTYPE_CHAR, 8, (void *)"INNER   "}, {}};
        EXPECT_EQ(RfcRecord("Z_TRFC", p, nullptr, data, id.data(), 68, 0), RFC_OK);
        return data;
    }
    ItHandle inner = Nested(levels - 1);
    ItHandle state = Table("STATE", 466, {StateLine(LevelTid(levels - 1))});
    RFC_TABLE t[3] = {{"STATE", 5, RFCTYPE_CHAR, 466, state, RFC_ITMODE_BYREFERENCE, 0},
                      {"DATA", 4, RFCTYPE_CHAR, 1853, inner, RFC_ITMODE_BYREFERENCE, 0},
                      {}};
    EXPECT_EQ(RfcRecord("ARFC_DEST_SHIP", nullptr, t, data, id.data(), 68, 0), RFC_OK);
    char after[9];
    snprintf(after, sizeof after, "AFTER%-3d", levels);
    RFC_PARAMETER p[2] = {{"P", 1, RFCTYPE_CHAR, 8, after}, {}};
    EXPECT_EQ(RfcRecord("Z_TRFC", p, nullptr, data, id.data(), 68, 0), RFC_OK);
    ItDelete(inner);
    ItDelete(state);
    return data;
}

} // namespace

// Shipments nested inside shipments run up to RFC_PLAYBACK_NESTING_MAX
// levels, each with its own TID (the outer one's TID is back for its
// later calls); one level more is refused, and the refusal fails every
// level around it: each is rolled back, none committed, no call after the
// refused shipment runs, and the partner gets the reason. Sixty levels are
// refused the same way at the fifth, without going deeper.
TEST_F(TrfcServer, NestedShipmentsAreBounded)
{
    ASSERT_EQ(RFC_PLAYBACK_NESTING_MAX, 4);
    auto Run = [](const std::string &tid, const std::string &value) {
        return "run " + tid + " " + value + " rc=0 user=SENDERUSER   dest=SENDERDEST" + std::string(22, ' ');
    };
    {
        memdrv::Pair p = memdrv::pair();
        ItHandle state = Table("STATE", 466, {StateLine(LevelTid(4))});
        ItHandle data = Nested(4);
        EXPECT_EQ(Ship(p, state, data), RFC_SYSTEM_CALLED) << ab_rfcmsgget();
        std::vector<std::string> want;
        for (int k = 4; k >= 1; k--)
            want.push_back("check " + LevelTid(k));
        want.push_back(Run(LevelTid(1), "INNER   "));
        want.push_back("commit " + LevelTid(1));
        for (int k = 2; k <= 4; k++) {
            want.push_back(Run(LevelTid(k), "AFTER" + std::to_string(k) + "  "));
            want.push_back("commit " + LevelTid(k));
        }
        EXPECT_EQ(events, want);
        ItDelete(state);
        ItDelete(data);
    }
    for (int levels : {5, 60}) {
        SCOPED_TRACE(levels);
        events.clear();
        memdrv::Pair p = memdrv::pair();
        ItHandle state = Table("STATE", 466, {StateLine(LevelTid(levels))});
        ItHandle data = Nested(levels);
        EXPECT_EQ(Ship(p, state, data), RFC_CLOSED);
        std::vector<std::string> want;
        for (int k = levels; k > levels - 4; k--)
            want.push_back("check " + LevelTid(k));
        for (int k = levels - 3; k <= levels; k++)
            want.push_back("rollback " + LevelTid(k));
        EXPECT_EQ(events, want);
        EXPECT_EQ(AbortText(p), "Transactions nested deeper than 4 are refused");
        EXPECT_EQ(cntl(p.server), nullptr);
        ItDelete(state);
        ItDelete(data);
    }
}

// RfcPlayback called by the application: without STATE the TID is the
// given one or 24 '0's, the sender is the connection's; a check without
// either is refused with the system's texts, as is a missing STATE table
// where one is asked for; the comment is cut to 72 characters.
TEST_F(TrfcServer, PlaybackByTheApplication)
{
    memdrv::Pair p = memdrv::pair();
    ItHandle data = Recorded(kTid1, {"VALUE001"});
    snprintf(cntl(p.server)->dest, sizeof cntl(p.server)->dest, "%s", "A_DESTINATION_OF_MORE_THAN_32_CHARACTERS");
    snprintf(cntl(p.server)->user, sizeof cntl(p.server)->user, "%s", "CALLER");
    std::string comment(100, 'c');
    EXPECT_EQ(RfcPlayback(data, 68, p.server, 2, nullptr, kTid2.c_str(), comment.c_str(), 100), RFC_OK);
    const std::string sender = " user=CALLER       dest=A_DESTINATION_OF_MORE_THAN_32_CH";
    EXPECT_EQ(events, (std::vector<std::string>{"check " + kTid2, "run " + kTid2 + " VALUE001 rc=0" + sender,
                                                "commit " + kTid2}));
    events.clear();
    EXPECT_EQ(RfcPlayback(data, 68, p.server, 0, nullptr, nullptr, nullptr, 0), RFC_OK);
    EXPECT_EQ(events, (std::vector<std::string>{"run " + std::string(24, '0') + " VALUE001 rc=0" + sender}));

    events.clear();
    EXPECT_EQ(RfcPlayback(data, 68, p.server, 2, nullptr, nullptr, nullptr, 0), RFC_FAILURE);
    EXPECT_STREQ(ab_rfcmsgget(), "No State+NoTID+CheckTID");
    EXPECT_EQ(RfcPlayback(data, 68, 0, 2, nullptr, nullptr, nullptr, 0), RFC_FAILURE);
    EXPECT_STREQ(ab_rfcmsgget(), "NoHandle+No State+NoTID+CheckTID");
    EXPECT_EQ(RfcPlayback(data, 68, p.server, 3, nullptr, nullptr, nullptr, 0), RFC_FAILURE);
    EXPECT_STREQ(ab_rfcmsgget(), "With/Without state");
    ItHandle narrow = Table("STATE", 100, {std::string(100, '0')});
    EXPECT_EQ(RfcPlayback(data, 68, p.server, 1, narrow, nullptr, nullptr, 0), RFC_FAILURE);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(RfcPlayback(nullptr, 68, p.server, 1, nullptr, nullptr, nullptr, 0), RFC_FAILURE);
    EXPECT_EQ(RfcPlayback(nullptr, 68, p.server, 0, nullptr, nullptr, nullptr, 0), RFC_OK) << "no DATA: nothing runs";
    EXPECT_EQ(RfcPlayback(data, -5, p.server, 0, nullptr, nullptr, nullptr, 0), RFC_FAILURE);
    EXPECT_TRUE(events.empty());
    ItDelete(narrow);
    ItDelete(data);
}

// The external transactions refuse a connection they cannot use, each with
// its group, key and the system's text (also in the message store), before
// anything is sent: no connection, a partner that is no R/3 system or of a
// release up to 3, an external id over 32 characters.
TEST_F(TrfcServer, ExternalTransactionsCheckThePartner)
{
    memdrv::Pair p = memdrv::pair();
    RFC_CNTL *c = cntl(p.client);
    char trans[128];
    std::string id32(32, 'e');
    const struct {
        RFC_CONN_HANDLE handle;
        char ptype;
        const char *release;
        int length;
        int group;
        const char *key;
        const char *text;
    } cases[] = {
        {0, '3', "46D", 4, RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "Invalid RFC handle or connection already closed"},
        {p.client, 'E', "46D", 4, RFC_ERROR_SYSTEM_FAILURE, "RFC_ERROR_SYSTEM_FAILURE",
         "Your RFC Partner must be R/3 and from 4.0A onwards"},
        {p.client, '2', "50A", 4, RFC_ERROR_SYSTEM_FAILURE, "RFC_ERROR_SYSTEM_FAILURE",
         "Your RFC Partner must be R/3 and from 4.0A onwards"},
        {p.client, '3', "31I", 4, RFC_ERROR_SYSTEM_FAILURE, "RFC_ERROR_SYSTEM_FAILURE",
         "Your RFC Partner must be R/3 and from 4.0A onwards"},
        {p.client, '3', "", 4, RFC_ERROR_SYSTEM_FAILURE, "RFC_ERROR_SYSTEM_FAILURE",
         "Your RFC Partner must be R/3 and from 4.0A onwards"},
        {p.client, '3', "40A", 33, RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM",
         "Length of External Transaction ID too long, Max. 32 B"},
    };
    using TxFn = RFC_RC (*)(RFC_CONN_HANDLE, const char *, int, char *, RFC_LAST_ERROR_EX *);
    for (TxFn f : {RfcTxStart, RfcTxPrepareToCommit, RfcTxCommit, RfcTxAbort})
        for (const auto &k : cases) {
            SCOPED_TRACE(k.text);
            c->ptype = k.ptype;
            memset(c->prel, 0, sizeof c->prel);
            memcpy(c->prel, k.release, strlen(k.release));
            size_t before = p.c->sent.size();
            RFC_LAST_ERROR_EX e;
            memset(&e, 'x', sizeof e);
            std::string id(40, 'i');
            EXPECT_EQ(f(k.handle, id.c_str(), k.length, trans, &e), RFC_FAILURE);
            EXPECT_EQ(e.group, k.group);
            EXPECT_STREQ(e.key, k.key);
            EXPECT_STREQ(e.message, k.text);
            EXPECT_STREQ(ab_rfcmsgget(), k.text);
            EXPECT_EQ(p.c->sent.size(), before);
            EXPECT_EQ(f(k.handle, id.c_str(), k.length, trans, nullptr), RFC_FAILURE);
        }
}

// RfcTxStart towards an R/3 partner of release 4: TH_TX_TRANS_ID with the
// external id and its length as the partner reads them, TRANS_ID from its
// answer; without an id neither field is sent. A failed call fills the
// record from the partner's error.
TEST_F(TrfcServer, ExternalTransactionStart)
{
    memdrv::Pair p = memdrv::pair();
    RFC_CNTL *c = cntl(p.client);
    c->ptype = '3';
    memcpy(c->prel, "46D", 3);
    std::string answer = It(0x0500) + It(0x0201, "TRANS_ID") + It(0x0203, std::string(128, 'T')) + It(0xFFFF);
    const std::string header = It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8));
    p.c->reply(header + answer);
    char trans[128];
    RFC_LAST_ERROR_EX e;
    ASSERT_EQ(RfcTxStart(p.client, "EXTERNAL-7", 10, trans, &e), RFC_OK) << ab_rfcmsgget();
    EXPECT_EQ(std::string(trans, 128), std::string(128, 'T'));
    EXPECT_EQ(e.group, 0);
    std::vector<rfcpy::Item> items = rfcpy::items(p.c->sent);
    std::vector<std::string> names;
    std::string name;
    for (const rfcpy::Item &i : items) {
        if (i.id == 0x0102)
            names.push_back("function " + i.data);
        if (i.id == 0x0201)
            name = i.data;
        if (i.id == 0x0203)
            names.push_back(name + " " + rfcpy::hex(i.data));
    }
    int32_t len = 10;
    EXPECT_EQ(names, (std::vector<std::string>{"function TH_TX_TRANS_ID", "EXT_TRANS_ID " + rfcpy::hex("EXTERNAL-7"),
                                               "EXT_TRANS_ID_LEN " + rfcpy::hex(std::string((char *)&len, 4))}));

    // Without an id only TRANS_ID goes out; a partner that never answers
    // fails the commit with the record filled, and nothing is reset.
    size_t before = p.c->sent.size();
    memset(&e, 0, sizeof e);
    EXPECT_NE(RfcTxCommit(p.client, nullptr, 0, trans, &e), RFC_OK);
    EXPECT_NE(e.group, 0);
    EXPECT_NE(e.message[0], 0);
    names.clear();
    for (const rfcpy::Item &i : rfcpy::items(p.c->sent.substr(before))) {
        if (i.id == 0x0102)
            names.push_back("function " + i.data);
        if (i.id == 0x0201)
            names.push_back("param " + i.data);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"function TH_TX_COMMIT", "param TRANS_ID"}));
}

// ---- the client side over the in-memory driver ----

namespace {

const std::string kAnswerHeader = It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8));

// An answer of the partner with character parameters.
std::string Answer(const std::vector<std::pair<std::string, std::string>> &params = {})
{
    std::string a = kAnswerHeader + It(0x0500);
    for (const auto &[name, value] : params)
        a += It(0x0201, name) + It(0x0203, value);
    return a + It(0xFFFF);
}

// The functions a connection called, in order, and where each call's
// function item lies among the items.
std::vector<std::pair<std::string, size_t>> Called(const std::vector<rfcpy::Item> &items)
{
    std::vector<std::pair<std::string, size_t>> v;
    for (size_t i = 0; i < items.size(); i++)
        if (items[i].id == 0x0102)
            v.emplace_back(items[i].data, i);
    return v;
}

std::string Param(const std::vector<rfcpy::Item> &items, const std::string &name, size_t from = 0)
{
    for (size_t i = from; i + 1 < items.size(); i++)
        if (items[i].id == 0x0201 && items[i].data == name && items[i + 1].id == 0x0203)
            return items[i + 1].data;
    return "<none>";
}

} // namespace

using TrfcClient = TrfcServer;

// RfcIndirectCall without a TID: the partner's API_CREATE_TID gives it
// (handed back terminated in 25 bytes), the asynchronous-mode item 0x0504
// goes right before the shipment's call, and the confirmation carries the
// first 64 bytes of the call id as CALLID.
TEST_F(TrfcClient, IndirectCallAsThePartnerReadsIt)
{
    memdrv::Pair p = memdrv::pair();
    p.c->reply(Answer({{"TID", kTid2}}));
    p.c->reply(Answer({{"COMMENT", std::string(72, ' ')}}));
    p.c->reply(Answer());
    std::unique_ptr<char[]> tid(new char[25]);
    memset(tid.get(), 'x', 25);
    tid[0] = 0;
    RFC_PARAMETER par[2] = {{"P", 1, RFCTYPE_CHAR, 8, (void *)"VALUE001"}, {}};
    ASSERT_EQ(RfcIndirectCall(p.client, "Z_TRFC", par, nullptr, tid.get()), RFC_OK) << ab_rfcmsgget();
    EXPECT_EQ(std::string(tid.get(), 25), kTid2 + std::string(1, '\0'));
    std::vector<rfcpy::Item> items = rfcpy::items(p.c->sent);
    auto called = Called(items);
    ASSERT_EQ(called.size(), 3u);
    EXPECT_EQ(called[0].first, "API_CREATE_TID");
    EXPECT_EQ(called[1].first, "ARFC_DEST_SHIP");
    EXPECT_EQ(called[2].first, "ARFC_DEST_CONFIRM");
    std::vector<size_t> marks;
    for (size_t i = 0; i < items.size(); i++)
        if (items[i].id == 0x0504 || items[i].id == 0x0513)
            marks.push_back(i);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(items[marks[0]].id, 0x0504u);
    EXPECT_GT(marks[0], called[0].second);
    EXPECT_LT(marks[0], called[1].second);
    for (size_t i = marks[0]; i < called[1].second; i++)
        EXPECT_NE(items[i].id, 0xFFFFu) << "the item belongs to the shipment's message";
    EXPECT_EQ(Param(items, "CALLID", called[2].second), CallId(kTid2).substr(0, 64));
}

// The asynchronous-mode items (0x0504 before a shipment, 0x0513 before
// API_CLEAR_TID) unless RFC_NO_ARFCMODE is a text that does not begin with
// '0'.
TEST_F(TrfcClient, AsynchronousModeItems)
{
    const struct {
        const char *setting;  // null: unset
        bool items;
    } cases[] = {{nullptr, true}, {"0", true}, {"0ff", true}, {"1", false}, {"", false}, {"no", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
        abrfc_putenv("RFC_NO_ARFCMODE", c.setting);
        memdrv::Pair p = memdrv::pair();
        p.c->reply(Answer());
        p.c->reply(Answer());
        EXPECT_EQ(RfcQueueInsert(p.client, "Z_TRFC", nullptr, nullptr, nullptr, 0, kTid1.c_str()), RFC_OK);
        EXPECT_EQ(RfcConfirmTransID(p.client, kTid1.c_str()), RFC_OK);
        std::vector<rfcpy::Item> items = rfcpy::items(p.c->sent);
        auto called = Called(items);
        ASSERT_EQ(called.size(), 2u);
        EXPECT_EQ(called[0].first, "ARFC_DEST_SHIP");
        EXPECT_EQ(called[1].first, "API_CLEAR_TID");
        EXPECT_EQ(Param(items, "TID", called[1].second), kTid1);
        std::vector<unsigned> marks;
        for (const rfcpy::Item &i : items)
            if (i.id == 0x0504 || i.id == 0x0513)
                marks.push_back(i.id);
        const std::vector<unsigned> both = {0x0504, 0x0513};
        EXPECT_EQ(marks, c.items ? both : std::vector<unsigned>());
    }
    abrfc_putenv("RFC_NO_ARFCMODE", nullptr);
}

// RfcCheckTransID: "X" is RFC_EXECUTED, anything else RFC_OK, a call that
// fails its own code (not 0). RfcCreateTransID hands the partner's TID
// back terminated in 25 bytes.
TEST_F(TrfcClient, CheckAndCreateTransID)
{
    const struct {
        const char *enqueued;  // null: the partner never answers
        int rc;
    } cases[] = {{"X", RFC_EXECUTED}, {" ", RFC_OK}, {"Y", RFC_OK}, {nullptr, -1}};
    for (const auto &c : cases) {
        memdrv::Pair p = memdrv::pair();
        if (c.enqueued != nullptr)
            p.c->reply(Answer({{"ENQUEUED", c.enqueued}}));
        int rc = RfcCheckTransID(p.client, kTid1.c_str());
        if (c.rc >= 0)
            EXPECT_EQ(rc, c.rc);
        else
            EXPECT_TRUE(rc != RFC_OK && rc != RFC_EXECUTED) << rc;
        auto items = rfcpy::items(p.c->sent);
        ASSERT_EQ(Called(items).size(), 1u);
        EXPECT_EQ(Called(items)[0].first, "API_CHECK_TID");
        EXPECT_EQ(Param(items, "TID"), kTid1);
    }
    memdrv::Pair p = memdrv::pair();
    p.c->reply(Answer({{"TID", kTid1}}));
    std::unique_ptr<char[]> tid(new char[25]);
    memset(tid.get(), 'x', 25);
    EXPECT_EQ(RfcCreateTransID(p.client, tid.get()), RFC_OK);
    EXPECT_EQ(std::string(tid.get(), 25), kTid1 + std::string(1, '\0'));
}

// A partner whose API_CREATE_TID answers something that is no TID fails
// RfcIndirectCall (with an empty TID) and RfcCreateTransID with a message:
// blanks, which every receiver reads as "no TID" (a resend would then get
// a new one and the call could run twice), and texts outside the TID
// alphabet. Nothing is shipped and no TID reaches the application.
TEST_F(TrfcClient, PartnerTidThatIsNoTidIsRefused)
{
    const struct {
        const char *what;
        std::string tid;  // the partner's answer
    } cases[] = {
        {"blanks", std::string(24, ' ')},
        {"control characters", "0A0102031170\n553F10\t0001"},
        {"escape sequence", "\x1b[2J0A01020311706553F100"},
        {"zero byte", std::string("0A0102031170\0" "553F1000001", 24)},
        {"lower case", "0a01020311706553f1000001"},
        {"short, padded with blanks", "0A01020311"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.tid.size() == 24 || c.what[0] == 's');
        memdrv::Pair p = memdrv::pair();
        p.c->reply(Answer({{"TID", c.tid}}));
        p.c->reply(Answer({{"COMMENT", std::string(72, ' ')}}));
        p.c->reply(Answer());
        std::unique_ptr<char[]> tid(new char[25]);
        memset(tid.get(), 0, 25);
        ab_rfcmsgclear();
        RFC_PARAMETER par[2] = {{"P", 1, RFCTYPE_CHAR, 8, (void *)"VALUE001"}, {}};
        EXPECT_EQ(RfcIndirectCall(p.client, "Z_TRFC", par, nullptr, tid.get()), RFC_FAILURE);
        EXPECT_STREQ(ab_rfcmsgget(), "Invalid transaction ID from API_CREATE_TID");
        EXPECT_EQ(std::string(tid.get(), 25), std::string(25, '\0')) << "the TID argument stays empty";
        auto called = Called(rfcpy::items(p.c->sent));
        ASSERT_EQ(called.size(), 1u) << "nothing but the request for a TID went out";
        EXPECT_EQ(called[0].first, "API_CREATE_TID");

        memdrv::Pair q = memdrv::pair();
        q.c->reply(Answer({{"TID", c.tid}}));
        memset(tid.get(), 'x', 25);
        ab_rfcmsgclear();
        EXPECT_EQ(RfcCreateTransID(q.client, tid.get()), RFC_FAILURE);
        EXPECT_STREQ(ab_rfcmsgget(), "Invalid transaction ID from API_CREATE_TID");
        EXPECT_EQ(std::string(tid.get(), 25), std::string(25, '\0'));
        called = Called(rfcpy::items(q.c->sent));
        ASSERT_EQ(called.size(), 1u);
        EXPECT_EQ(called[0].first, "API_CREATE_TID");
    }
}

// The entry lines of the client functions on a traced connection, with the
// transactional-call block and its TID; RfcIndirectCallEx, a queued call
// without queue, writes no RfcQueueInsert line.
TEST_F(TrfcClient, TraceLines)
{
    memdrv::Pair p = memdrv::pair();
    RfcSetTrace(p.client, 1);
    RFC_PARAM_SPACE *space = RfcAllocParamSpace(0, 0, 0);
    RFC_TID t;
    memcpy(t, kTid1.c_str(), 25);
    RfcIndirectCall(p.client, "Z_TRFC", nullptr, nullptr, t);
    RfcIndirectCallExt(p.client, space, "Z_TRFC", t);
    RfcIndirectCallExExt(p.client, space, "Z_TRFC", kTid1.c_str());
    RfcQueueInsert(p.client, "Z_TRFC", nullptr, nullptr, "Q1", 1, kTid1.c_str());
    RfcCheckTransID(p.client, kTid1.c_str());
    RfcConfirmTransID(p.client, kTid1.c_str());
    RfcCreateTransID(p.client, t);
    RfcFreeParamSpace(space);
    std::string tr = trace();
    for (const char *line : {"\n>>> RfcIndirectCall ...\n", "\n>>> RfcIndirectCallExt ...\n",
                             "\n>>> RfcIndirectCallExExt ...\n", "\n>>> RfcQueueInsert ...\n",
                             "\n>>> RfcCheckTransID ...\n", "\n>>> RfcConfirmTransID ...\n",
                             "\n>>> RfcCreateTransID ...\n"})
        EXPECT_NE(tr.find(line), std::string::npos) << line;
    size_t queued = 0;
    for (size_t at = 0; (at = tr.find(">>> RfcQueueInsert", at)) != std::string::npos; at++)
        queued++;
    EXPECT_EQ(queued, 1u);
    EXPECT_NE(tr.find("*> RfcIndirectCall\n  FUNCTION Z_TRFC\n"), std::string::npos);
    EXPECT_NE(tr.find("        Transaction ID = " + kTid1 + "\n"), std::string::npos);
}

// The four external-transaction calls towards an R/3 partner of release 4
// as the partner reads them: the module, TRANS_ID sent by all but the
// start, the external id and its length only when there is one; commit and
// abort then reset the partner's server context.
TEST_F(TrfcClient, ExternalTransactionCalls)
{
    using TxFn = RFC_RC (*)(RFC_CONN_HANDLE, const char *, int, char *, RFC_LAST_ERROR_EX *);
    const struct {
        TxFn f;
        const char *module;
        bool sends_trans_id;
        bool reset;
    } cases[] = {{RfcTxStart, "TH_TX_TRANS_ID", false, false},
                 {RfcTxPrepareToCommit, "TH_TX_PREPARE", true, false},
                 {RfcTxCommit, "TH_TX_COMMIT", true, true},
                 {RfcTxAbort, "TH_TX_ABORT", true, true}};
    for (const auto &c : cases)
        for (int length : {0, 32}) {
            SCOPED_TRACE(std::string(c.module) + " " + std::to_string(length));
            memdrv::Pair p = memdrv::pair();
            cntl(p.client)->ptype = '3';
            memcpy(cntl(p.client)->prel, "40A", 3);
            p.c->reply(Answer({{"TRANS_ID", std::string(128, 'N')}}));
            p.c->reply(Answer());
            std::string trans(128, 'O');
            std::string id(32, 'e');
            RFC_LAST_ERROR_EX e;
            EXPECT_EQ(c.f(p.client, id.c_str(), length, trans.data(), &e), RFC_OK) << ab_rfcmsgget();
            auto items = rfcpy::items(p.c->sent);
            auto called = Called(items);
            std::vector<std::string> names;
            for (const auto &f : called)
                names.push_back(f.first);
            std::vector<std::string> want = {c.module};
            if (c.reset)
                want.push_back("SYSTEM_RESET_RFC_SERVER");
            EXPECT_EQ(names, want);
            EXPECT_EQ(Param(items, "TRANS_ID"), c.sends_trans_id ? std::string(128, 'O') : "<none>");
            EXPECT_EQ(trans, c.sends_trans_id ? std::string(128, 'O') : std::string(128, 'N'));
            int32_t len = length;
            EXPECT_EQ(Param(items, "EXT_TRANS_ID"), length != 0 ? id : "<none>");
            EXPECT_EQ(Param(items, "EXT_TRANS_ID_LEN"), length != 0 ? std::string((char *)&len, 4) : "<none>");
        }
}

// ---- the road: our client, the fake gateway's relay, our registered server ----

namespace {

// The registered server in the child process writes what happened, one
// line a time, into this file; the test reads it once the child is done.
std::string report_path;
std::set<std::string> committed;

void Report(const std::string &line)
{
    FILE *f = fopen(report_path.c_str(), "a");
    if (f == nullptr)
        return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

void SrvNoted(RFC_TID tid)
{
    Report(std::string("noted ") + tid);
}
int SrvCheck(RFC_TID tid)
{
    Report(std::string("check ") + tid);
    if (strncmp(tid, "LOCK", 4) == 0)
        return -1;
    return committed.count(tid) != 0 ? 1 : 0;
}
void SrvCommit(RFC_TID tid)
{
    Report(std::string("commit ") + tid);
    committed.insert(tid);
}
void SrvRollback(RFC_TID tid)
{
    Report(std::string("rollback ") + tid);
}
void SrvConfirm(RFC_TID tid)
{
    Report(std::string("confirm ") + tid);
}

int SrvTrfc(RFC_CONN_HANDLE h)
{
    char v[8];
    RFC_PARAMETER p[2] = {{"P", 1, RFCTYPE_CHAR, 8, v}, {}};
    if (RfcGetData(h, p, nullptr) != RFC_OK)
        return RFC_FAILURE;
    RFC_TID tid;
    memset(tid, 'x', sizeof tid);
    tid[0] = 0;
    int rc = RfcGetTransID(SrvNoted, tid);
    char user[12], dest[32];
    RfcGetTrfcInfo(user, dest);
    Report("run " + std::string(tid) + " " + std::string(v, 8) + " rc=" + std::to_string(rc) + " dest=" +
           std::string(dest, 32) + "|");
    return RfcSendData(h, nullptr, nullptr);
}

// ARFC_DEST_SHIP while the test asks for the shipment itself: the STATE and
// DATA lines as they arrived, in hex.
int SrvDump(RFC_CONN_HANDLE h)
{
    RFC_TABLE t[3] = {{"DATA", 4, RFCTYPE_BYTE, 1853, nullptr, RFC_ITMODE_BYREFERENCE, 0},
                      {"STATE", 5, RFCTYPE_CHAR, 466, nullptr, RFC_ITMODE_BYREFERENCE, 0},
                      {}};
    if (RfcGetData(h, nullptr, t) != RFC_OK)
        return RFC_FAILURE;
    ab_rfccntl(h)->nesting++;  // as the real one: the confirmation follows
    for (const std::string &l : rfctest::Lines(t[1].ithandle))
        Report("state " + rfcpy::hex(l));
    for (const std::string &l : rfctest::Lines(t[0].ithandle))
        Report("data " + rfcpy::hex(l));
    char comment[72];
    memset(comment, ' ', sizeof comment);
    RFC_PARAMETER e[2] = {{"COMMENT", 7, RFCTYPE_CHAR, 72, comment}, {}};
    int rc = RfcSendData(h, e, nullptr);
    ItDelete(t[0].ithandle);
    ItDelete(t[1].ithandle);
    return rc;
}

// The server: registers, takes calls until Z_STOP (registering again after
// a call that ended its registration), serves the built-ins inside the
// library and the test's functions by name.
int Server(const std::string &service)
{
    alarm(90);
    RfcInstallTransactionControl(SrvCheck, SrvCommit, SrvRollback, SrvConfirm);
    if (RfcInstallFunction("Z_TRFC", SrvTrfc, nullptr) != RFC_OK)
        return 12;
    RFC_REGISTER_DATA r;
    memset(&r, 0, sizeof r);
    snprintf(r.program_id, sizeof r.program_id, "%s", "TRFCSRV");
    snprintf(r.gateway_host, sizeof r.gateway_host, "%s", "127.0.0.1");
    snprintf(r.gateway_service, sizeof r.gateway_service, "%s", service.c_str());
    RFC_CONN_HANDLE h = 0;
    for (int calls = 0; calls < 200; calls++) {
        if (h == 0 || ab_rfccntl(h) == nullptr) {
            h = RfcRegisterProgram(&r);
            if (h == 0)
                return 10;
        }
        int rc = RFC_RETRY;
        for (int i = 0; i < 3000 && rc == RFC_RETRY; i++)
            if ((rc = RfcListen(h)) == RFC_RETRY)
                usleep(10000);
        if (rc == RFC_CLOSED)
            continue;
        if (rc != RFC_OK) {
            RfcClose(h);
            h = 0;
            continue;
        }
        char name[31] = "";
        rc = RfcGetNameEx(h, name);
        if (rc == RFC_SYSTEM_CALLED)
            continue;
        if (rc != RFC_OK) {
            Report("served " + std::to_string(rc));
            continue;
        }
        std::string n = name;
        if (n == "API_CHECK_TID") {
            char tid[24];
            RFC_PARAMETER p[2] = {{"TID", 3, RFCTYPE_CHAR, 24, tid}, {}};
            RfcGetData(h, p, nullptr);
            char enq = committed.count(std::string(tid, 24)) != 0 ? 'X' : ' ';
            RFC_PARAMETER e[2] = {{"ENQUEUED", 8, RFCTYPE_CHAR, 1, &enq}, {}};
            RfcSendData(h, e, nullptr);
        } else if (n == "Z_MODE") {
            char mode[4];
            RFC_PARAMETER p[2] = {{"MODE", 4, RFCTYPE_CHAR, 4, mode}, {}};
            RfcGetData(h, p, nullptr);
            if (std::string(mode, 4) == "DUMP")
                RfcInstallFunction("ARFC_DEST_SHIP", SrvDump, nullptr);
            else
                RfcInstallFunction("ARFC_DEST_SHIP", rfcsys_arfc_dest_ship, nullptr);
            RfcSendData(h, nullptr, nullptr);
        } else {
            RfcGetData(h, nullptr, nullptr);
            RfcSendData(h, nullptr, nullptr);
            if (n == "Z_STOP")
                return 0;
        }
    }
    return 11;
}

} // namespace

class TrfcRoad : public CpixTest {
protected:
    void SetUp() override
    {
        CpixTest::SetUp();
        RfcLibraryInit();
        ab_PlayChannel();
        abrfc_putenv("RFC_NO_ARFCMODE", nullptr);
        char dir[] = "/tmp/rfctrfcXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
        report_path = tmp + "/report";
    }
    void TearDown() override
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        unlink(report_path.c_str());
        rmdir(tmp.c_str());
        CpixTest::TearDown();
    }
    void Start(const FakeGateway &gw)
    {
        std::string service = gw.service();
        fflush(nullptr);
        child = fork();
        if (child == 0)
            _exit(Server(service));
    }
    int Finish()
    {
        int status = -1;
        waitpid(child, &status, 0);
        child = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // A client of the program, opened once the server waits for it: the
    // gateway hands a call only to a registration that waits, and one
    // that a refusal ended registers anew.
    RFC_CONN_HANDLE Open(const FakeGateway &gw)
    {
        opened++;
        for (int i = 0; i < 1000 && Waiting(gw) < opened; i++)
            usleep(10000);
        EXPECT_GE(Waiting(gw), opened);
        std::string cs = "TYPE=E GWHOST=127.0.0.1 GWSERV=" + gw.service() + " TPNAME=TRFCSRV";
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx(cs.c_str(), &e);
        EXPECT_NE(h, 0u) << e.message;
        return h;
    }
    static size_t Waiting(const FakeGateway &gw)
    {
        size_t n = 0;
        for (const std::string &l : gw.lines())
            n += l.find(" waiting program=TRFCSRV") != std::string::npos;
        return n;
    }
    int Simple(const FakeGateway &gw, const char *function, RFC_PARAMETER *exp = nullptr)
    {
        RFC_CONN_HANDLE h = Open(gw);
        int rc = RfcCallReceive(h, function, exp, nullptr, nullptr, nullptr);
        RfcClose(h);
        return rc;
    }
    int Mode(const FakeGateway &gw, const char *mode)
    {
        RFC_PARAMETER p[2] = {{"MODE", 4, RFCTYPE_CHAR, 4, (void *)mode}, {}};
        return Simple(gw, "Z_MODE", p);
    }
    std::vector<std::string> ReportLines() const
    {
        std::vector<std::string> v;
        std::ifstream f(report_path);
        std::string l;
        while (std::getline(f, l))
            v.push_back(l);
        return v;
    }

    std::string tmp;
    pid_t child = 0;
    size_t opened = 0;
};

// RfcIndirectCall from our client to our registered server through the
// relay. Without a TID the partner's API_CREATE_TID makes one, handed
// back terminated in 25 bytes; the STATE and DATA lines that arrive are
// what the model reads with struct (call id, counters, function, the
// recorded call's parameter), as are those of a queued call. With a TID
// the call runs once, commits, and the confirmation calls the noted
// function once; shipped again, the check callback's positive answer keeps
// it from running again, and the confirmation no longer calls the noted
// function; a TID the check cannot lock fails the call with the system's
// text; an empty DATA table is refused as "Empty LUW". RfcCheckTransID
// reads the partner's API_CHECK_TID, RfcConfirmTransID reaches
// API_CLEAR_TID. The server serves on after every refusal.
TEST_F(TrfcRoad, IndirectCallsThroughTheRelay)
{
    FakeGateway gw;
    Start(gw);

    ASSERT_EQ(Mode(gw, "DUMP"), RFC_OK) << ab_rfcmsgget();
    RFC_CONN_HANDLE h = Open(gw);
    std::unique_ptr<char[]> made(new char[25]);
    memset(made.get(), 'x', 25);  // empty: nothing before the terminator
    made[0] = 0;
    RFC_PARAMETER p1[2] = {{"P", 1, RFCTYPE_CHAR, 8, (void *)"VALUE001"}, {}};
    ItHandle rows = ItCreate("ROWS", 100, 0);
    for (int i = 0; i < 40; i++)
        memset(ItAppLine(rows), 'a' + i % 26, 100);
    RFC_TABLE t1[2] = {{"ROWS", 4, RFCTYPE_CHAR, 100, rows, RFC_ITMODE_BYREFERENCE, 0}, {}};
    abrfc_putenv("RFC_NO_COMPRESS", "1");  // 4000 bytes of rows: three lines of DATA
    ASSERT_EQ(RfcIndirectCall(h, "Z_TRFC", p1, t1, made.get()), RFC_OK) << ab_rfcmsgget();
    abrfc_putenv("RFC_NO_COMPRESS", nullptr);
    ItDelete(rows);
    EXPECT_EQ(made[24], 0);
    const std::string tid0(made.get());
    EXPECT_EQ(tid0.size(), 24u);
    EXPECT_TRUE(rfc_tid_valid(tid0.c_str())) << tid0;
    RfcClose(h);
    h = Open(gw);
    RFC_PARAMETER pq[2] = {{"P", 1, RFCTYPE_CHAR, 8, (void *)"QUEUED01"}, {}};
    const std::string qtid = "0123456789ABCDEFQUEUE001";
    ASSERT_EQ(RfcQueueInsert(h, "Z_TRFC", pq, nullptr, "outbound_q", -42, qtid.c_str()), RFC_OK) << ab_rfcmsgget();
    RfcClose(h);
    h = Open(gw);
    EXPECT_EQ(RfcQueueInsert(h, "Z_TRFC", pq, nullptr, "Q23456789012345678901234X", 1, qtid.c_str()),
              RFC_INVALID_PARAMETER);
    RfcClose(h);
    ASSERT_EQ(Mode(gw, "REAL"), RFC_OK);

    char local[24];
    RfcCreateLocalTransID(local);
    const std::string tid1(local, 24);
    RFC_PARAMETER p2[2] = {{"P", 1, RFCTYPE_CHAR, 8, (void *)"VALUE002"}, {}};
    for (int round = 0; round < 2; round++) {
        h = Open(gw);
        RFC_TID t;
        memcpy(t, tid1.data(), 24);
        t[24] = 0;
        EXPECT_EQ(RfcIndirectCall(h, "Z_TRFC", p2, nullptr, t), RFC_OK) << ab_rfcmsgget();
        EXPECT_EQ(std::string(t), tid1);
        RfcClose(h);
    }
    h = Open(gw);
    RFC_TID locked = "LOCKLOCKLOCKLOCKLOCK0001";
    EXPECT_EQ(RfcIndirectCall(h, "Z_TRFC", p2, nullptr, locked), RFC_SYS_EXCEPTION);
    RFC_LAST_ERROR_EX e;
    RfcLastErrorEx(&e);
    EXPECT_STREQ(e.message, "COMMUNICATION_FAILURE Cannot lock transaction");
    RfcClose(h);

    h = Open(gw);
    ItHandle state = ItCreate("STATE", 466, 0);
    std::string sl = std::string(24, '7') + std::string(442, ' ');
    memcpy(ItAppLine(state), sl.data(), 466);
    ItHandle data = ItCreate("DATA", 1853, 0);
    RFC_TABLE t[3] = {{"STATE", 5, RFCTYPE_CHAR, 466, state, 0, 0}, {"DATA", 4, RFCTYPE_CHAR, 1853, data, 0, 0}, {}};
    EXPECT_EQ(RfcCallReceive(h, "ARFC_DEST_SHIP", nullptr, nullptr, t, nullptr), RFC_SYS_EXCEPTION);
    RfcLastErrorEx(&e);
    EXPECT_STREQ(e.message, "Empty LUW");
    RfcClose(h);
    ItDelete(state);
    ItDelete(data);

    h = Open(gw);
    EXPECT_EQ(RfcCheckTransID(h, tid1.c_str()), RFC_EXECUTED);
    RfcClose(h);
    h = Open(gw);
    EXPECT_EQ(RfcCheckTransID(h, "NEVERSEENNEVERSEEN000000"), RFC_OK);
    RfcClose(h);
    h = Open(gw);
    EXPECT_EQ(RfcConfirmTransID(h, tid1.c_str()), RFC_OK);
    RfcClose(h);
    ASSERT_EQ(Simple(gw, "Z_STOP"), RFC_OK);
    EXPECT_EQ(Finish(), 0);
    size_t relayed = 0;
    for (int i = 0; i < 500 && relayed < 13; i++, usleep(10000)) {
        relayed = 0;
        for (const std::string &l : gw.lines())
            relayed += l.find(" relay to program TRFCSRV") != std::string::npos;
    }
    EXPECT_EQ(relayed, 13u);

    std::vector<std::string> report = ReportLines();
    std::vector<std::string> state_lines, data_lines, rest;
    for (const std::string &l : report) {
        if (l.rfind("state ", 0) == 0)
            state_lines.push_back(rfcpy::unhex(l.substr(6)));
        else if (l.rfind("data ", 0) == 0)
            data_lines.push_back(l.substr(5));
        else
            rest.push_back(l);
    }
    // The shipments as they arrived: the transactional one, then the
    // queued one.
    ASSERT_EQ(state_lines.size(), 2u);
    std::map<std::string, std::string> s = StateFields(state_lines[0]);
    EXPECT_EQ(s["length"], "466");
    EXPECT_EQ(s["tid"], tid0);
    EXPECT_EQ(s["dest"], "EXTERNAL" + std::string(24, ' '));
    EXPECT_EQ(s["f56"], "0000");
    EXPECT_EQ(s["f60"], "0001");
    EXPECT_EQ(s["count"], "    ") << "the call id's counter stays out of the STATE line";
    EXPECT_EQ(s["function"], "Z_TRFC");
    EXPECT_EQ(s["qmark"], " ");
    EXPECT_EQ(s["queue"], std::string(24, ' '));
    EXPECT_EQ(s["user"], std::string(12, ' '));
    s = StateFields(state_lines[1]);
    EXPECT_EQ(s["tid"], qtid);
    EXPECT_EQ(s["qmark"], "I");
    EXPECT_EQ(s["queue"], "OUTBOUND_Q" + std::string(14, ' '));
    EXPECT_EQ(s["qcount"], "-00000000000000000000042");
    // Each shipment's DATA lines: the call id with a counter from 1, the
    // recorded stream joined ending in its end item.
    std::map<std::string, std::string> hex;
    for (const std::string &d : data_lines)
        hex[rfcpy::unhex(d.substr(0, 48))] += d + "\n";
    ASSERT_EQ(hex.size(), 2u);
    const std::string ext = "EXTERNAL" + std::string(24, ' ');
    for (const auto &[tid, lines] : hex) {
        SCOPED_TRACE(tid);
        std::vector<std::string> decoded = rfcpy::lines(Model("data", lines));
        std::vector<std::string> items;
        int line = 0;
        for (const std::string &l : decoded) {
            if (l.rfind("line ", 0) != 0) {
                items.push_back(l);
                continue;
            }
            line++;
            EXPECT_EQ(l, "line " + std::to_string(line) + " length=1853 tid=" + tid + " dest=" + ext +
                             " f56=0000 f60=0001 count=" + std::to_string(line));
        }
        EXPECT_GE(line, tid == qtid ? 1 : 3);
        EXPECT_EQ(items, (std::vector<std::string>{"function Z_TRFC",
                                                   "param P " + rfcpy::hex(tid == qtid ? "QUEUED01" : "VALUE001"),
                                                   "end"}));
    }

    const std::string run = "run " + tid1 + " VALUE002 rc=0 dest=" + ext + "|";
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "confirm " + tid0,                   // the dumped shipment's confirmation
                        "check " + tid1, run, "commit " + tid1,
                        "confirm " + tid1, "noted " + tid1,  // once
                        "check " + tid1,                     // ran already: not again
                        "confirm " + tid1,                   // nothing noted any more
                        "check LOCKLOCKLOCKLOCKLOCK0001",
                        "served 6",                          // the refusal ended the connection
                        "served 6",                          // Empty LUW
                        "confirm " + tid1,                   // API_CLEAR_TID
                    }));
}
