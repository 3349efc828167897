// The function registry, dispatch and the data calls of the public
// interface over the in-memory driver (64-byte buffers, so every request
// spans several of them): what the partner receives is read by the Python
// item codec, what the partner sends is built by it or by the scripted SAP
// system (tests/peers/fakesap.py) in its offline form.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "abrfc.h"
#include "fakesap.h"
#include "rfc.h"
#include "rfcengine.h"

using rfctest::It;

namespace {

const std::string kHeader = It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8));
const std::string kR3Header("\xD9\xC6\xC3\xF0\xF0\xF0\xF0\xF0\xF0\xF0\xF0\xF0", 12);

// The items a connection sent, by the codec.
std::vector<rfcpy::Item> Items(const std::string &bytes)
{
    return rfcpy::items(bytes);
}

int Count(const std::vector<rfcpy::Item> &items, unsigned id)
{
    int n = 0;
    for (const rfcpy::Item &i : items)
        n += i.id == id;
    return n;
}

std::string First(const std::vector<rfcpy::Item> &items, unsigned id)
{
    for (const rfcpy::Item &i : items)
        if (i.id == id)
            return i.data;
    return "<none>";
}

// What the scripted SAP system sends when it serves a call (its offline
// form): the lines "callback HEX", "step HEX", "answer HEX"... as pairs.
std::vector<std::pair<std::string, std::string>> Served(const std::string &options, const std::string &call)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &l : fakesap::FakeSap("serve", options, kR3Header + call)) {
        std::vector<std::string> w = rfcpy::words(l);
        if (w.size() == 2 && (w[0] == "callback" || w[0] == "step" || w[0] == "answer" || w[0] == "refused"))
            out.emplace_back(w[0], rfcpy::unhex(w[1]));
    }
    return out;
}

int served_calls;
int Count1(RFC_CONN_HANDLE h)
{
    served_calls++;
    if (RfcGetData(h, nullptr, nullptr) != RFC_OK)
        return RFC_FAILURE;
    return RfcSendData(h, nullptr, nullptr);
}

// The catch-all: asks for the name and reads the one parameter.
std::string caught_name, caught_value;
int CatchAll(RFC_CONN_HANDLE h)
{
    char name[31] = "";
    if (RfcGetName(h, name) != RFC_OK)
        return RFC_FAILURE;
    caught_name = name;
    char v[8] = {};
    RFC_PARAMETER p[2] = {{"P", 1, RFCTYPE_CHAR, 8, v}, {}};
    if (RfcGetData(h, p, nullptr) != RFC_OK)
        return RFC_FAILURE;
    caught_value.assign(v, 8);
    return RfcSendData(h, nullptr, nullptr);
}

// The trace file as the served function finds it when it starts, and
// after its own RfcGetData.
std::string trace_at_start, trace_after_get;
int SeesTrace(RFC_CONN_HANDLE h)
{
    trace_at_start = ReadFile(RfcTraceDir() + "/dev_rfc");
    int rc = RfcGetData(h, nullptr, nullptr);
    trace_after_get = ReadFile(RfcTraceDir() + "/dev_rfc");
    if (rc != RFC_OK)
        return RFC_FAILURE;
    return RfcSendData(h, nullptr, nullptr);
}

} // namespace

class RfcData : public RfcEngine {
protected:
    void SetUp() override
    {
        RfcEngine::SetUp();
        served_calls = 0;
        caught_name.clear();
        caught_value.clear();
    }
    void TearDown() override
    {
        for (const std::string &n : installed)
            RfcUninstallFunction(n.c_str());
        RfcEngine::TearDown();
    }
    void Install(const std::string &name, RFC_SERVER_FUNCTION f)
    {
        ASSERT_EQ(RfcInstallFunction(name.c_str(), f, nullptr), RFC_OK);
        installed.push_back(name);
    }
    // A call of `function` with one character parameter P, as the client
    // side writes it (the engine's writer, whatever the name).
    static void Call(RFC_CONN_HANDLE client, const std::string &function, const char *value = "VALUE123")
    {
        RFC_PARAMETER p[2] = {{"P", 1, RFCTYPE_CHAR, 8, (void *)value}, {}};
        ASSERT_EQ(ab_rfccxt2(client, function.data(), (unsigned)function.size(), p, nullptr, 0), 0);
    }
    std::vector<std::string> installed;
};

// The registry holds the thirteen built-ins in their order; a name of more
// than 30 characters is refused (no call could reach it), one of 30 taken;
// a name installed for one connection stands beside the same name
// installed for all, and installing it there again replaces the
// connection's entry; uninstalling takes the connection's entry first, then
// the one for all; uninstalling a name nobody installed is no error.
TEST_F(RfcData, RegistryInstallRules)
{
    ASSERT_EQ(rfc_registry_setup(), RFC_OK);
    const char *builtins[] = {"RFC_SYSTEM_INFO", "SYSTEM_CREATE_INSTANCE", "SYSTEM_INVOKE", "RFC_PING",
                              "RFC_PING2", "RFC_DOCU", "ARFC_DEST_SHIP", "ARFC_DEST_CONFIRM", "API_CLEAR_TID",
                              "RFC_START_GUI", "API_CREATE_TID", "RFC_SET_REG_SERVER_PROPERTY", "RFC_START_PROGRAM"};
    ItHandle t = rfc_function_list();
    ASSERT_GE(ItFill(t), 13u);
    for (unsigned i = 0; i < 13; i++) {
        auto *e = (const RFC_FUNCTION_ENTRY *)ItGetLine(t, i + 1);
        EXPECT_STREQ(e->name, builtins[i]);
        EXPECT_EQ(e->handle, 0u);
        EXPECT_NE(e->function, nullptr);
        EXPECT_NE(e->docu, nullptr);
    }
    EXPECT_STREQ(((const RFC_FUNCTION_ENTRY *)ItGetLine(t, 4))->docu, "connection test.\n");

    uint32_t before = ItFill(t);
    const std::string n30(30, 'N'), n31(31, 'N');
    EXPECT_EQ(RfcInstallFunction(n31.c_str(), Count1, nullptr), RFC_FAILURE);
    EXPECT_EQ(std::string(ab_rfcmsgget()),
              "RfcInstallFunction: function name '" + n30 + "...' longer than 30 characters");
    EXPECT_EQ(RfcInstallFunction("", Count1, nullptr), RFC_FAILURE);
    EXPECT_EQ(RfcInstallFunction(nullptr, Count1, nullptr), RFC_FAILURE);
    EXPECT_EQ(ItFill(t), before);
    Install(n30, Count1);
    EXPECT_EQ(ItFill(t), before + 1);

    Install("F", Count1);
    ASSERT_EQ(RfcInstallFunctionExt(5, "F", SeesTrace, "five"), RFC_OK);
    ASSERT_EQ(RfcInstallFunctionExt(5, "F", CatchAll, "five again"), RFC_OK);
    // (name, handle) -> function of every entry of F.
    auto entries = [&] {
        std::vector<std::pair<RFC_CONN_HANDLE, RFC_SERVER_FUNCTION>> v;
        for (uint32_t i = 1; i <= ItFill(t); i++) {
            auto *e = (const RFC_FUNCTION_ENTRY *)ItGetLine(t, i);
            if (strcmp(e->name, "F") == 0)
                v.emplace_back(e->handle, e->function);
        }
        return v;
    };
    using Entries = std::vector<std::pair<RFC_CONN_HANDLE, RFC_SERVER_FUNCTION>>;
    // The function that serves F on a connection.
    auto serving = [](RFC_CONN_HANDLE h) {
        const RFC_FUNCTION_ENTRY *e = rfc_lookup("F", h);
        return e != nullptr ? e->function : nullptr;
    };
    EXPECT_EQ(entries(), (Entries{{0, Count1}, {5, CatchAll}}));
    EXPECT_EQ(serving(5), CatchAll);
    ASSERT_NE(rfc_lookup("F", 5), nullptr);
    EXPECT_STREQ(rfc_lookup("F", 5)->docu, "five again");
    EXPECT_EQ(serving(6), Count1);
    EXPECT_EQ(serving(0), Count1);
    EXPECT_EQ(RfcUninstallFunction("NOBODY_INSTALLED_THIS"), RFC_OK);
    EXPECT_EQ(RfcUninstallFunction("F"), RFC_OK);
    EXPECT_EQ(entries(), (Entries{{0, Count1}}));
    EXPECT_EQ(serving(5), Count1);
    EXPECT_EQ(RfcUninstallFunction("F"), RFC_OK);
    EXPECT_EQ(entries(), Entries{});
    EXPECT_EQ(serving(5), nullptr);
}

namespace {

int own_calls, own_again_calls;
int Own(RFC_CONN_HANDLE h)
{
    own_calls++;
    if (RfcGetData(h, nullptr, nullptr) != RFC_OK)
        return RFC_FAILURE;
    return RfcSendData(h, nullptr, nullptr);
}
int OwnAgain(RFC_CONN_HANDLE h)
{
    own_again_calls++;
    if (RfcGetData(h, nullptr, nullptr) != RFC_OK)
        return RFC_FAILURE;
    return RfcSendData(h, nullptr, nullptr);
}

} // namespace

// A function installed for one connection serves that connection only: the
// entry of that name installed for all (a built-in module or the
// application's) goes on serving every other connection, comes back into
// view on the connection when its own entry is uninstalled, and stays when
// the connection goes, however it goes: a call of the name is still served
// on the others and on a new connection, and RfcDispatch of it keeps that
// connection.
TEST_F(RfcData, FunctionsOfOneConnectionLeaveThoseOfAllToTheOthers)
{
    enum Road { CLOSED, ABORTED, REFUSED, HUNG_UP };
    const struct {
        const char *name;
        Road road;
    } cases[] = {
        {"RFC_PING", CLOSED},  {"RFC_PING", ABORTED},  {"RFC_PING", REFUSED},  {"RFC_PING", HUNG_UP},
        {"Z_SHARED", CLOSED},  {"Z_SHARED", ABORTED},  {"Z_SHARED", REFUSED},  {"Z_SHARED", HUNG_UP},
    };
    for (const auto &c : cases) {
        static const char *const roads[] = {"closed", "aborted", "refused by RfcDispatch", "hung up on"};
        SCOPED_TRACE(std::string(c.name) + ", the connection " + roads[c.road]);
        const bool builtin = std::string(c.name) == "RFC_PING";
        if (!builtin)
            Install(c.name, Count1);
        const RFC_FUNCTION_ENTRY *all = rfc_lookup(c.name, 0);
        ASSERT_NE(all, nullptr);
        const RFC_SERVER_FUNCTION forAll = all->function;
        served_calls = own_calls = own_again_calls = 0;
        // The caller reads the answer to its call.
        auto answered = [](const memdrv::Pair &p) {
            char *exception = nullptr;
            EXPECT_EQ(ab_rfcxrcv(p.client, nullptr, nullptr, &exception), RFC_RCV_OK) << ab_rfcmsgget();
        };
        // Served on `p` by the entry for all (the application's counts), the
        // caller answered, and the connection stays.
        int byAll = 0;
        auto servedForAll = [&](const memdrv::Pair &p) {
            int own = own_calls + own_again_calls;
            Call(p.client, c.name);
            EXPECT_EQ(RfcDispatch(p.server), RFC_OK) << ab_rfcmsgget();
            EXPECT_NE(cntl(p.server), nullptr) << "the connection stays";
            answered(p);
            EXPECT_EQ(own_calls + own_again_calls, own);
            if (!builtin) {
                EXPECT_EQ(served_calls, ++byAll);
            }
        };

        memdrv::Pair one = memdrv::pair(), two = memdrv::pair();
        ASSERT_EQ(RfcInstallFunctionExt(one.server, c.name, Own, "one's own"), RFC_OK);
        ASSERT_NE(rfc_lookup(c.name, 0), nullptr);
        EXPECT_EQ(rfc_lookup(c.name, 0)->function, forAll) << "the entry for all is as it was";
        char name[31] = "";
        Call(one.client, c.name);
        EXPECT_EQ(RfcGetNameEx(one.server, name), RFC_SYSTEM_CALLED);
        answered(one);
        EXPECT_EQ(own_calls, 1);
        servedForAll(two);

        // Installed again for the connection: its entry is replaced.
        ASSERT_EQ(RfcInstallFunctionExt(one.server, c.name, OwnAgain, "one's own again"), RFC_OK);
        Call(one.client, c.name);
        EXPECT_EQ(RfcDispatch(one.server), RFC_OK);
        answered(one);
        EXPECT_EQ(own_calls, 1);
        EXPECT_EQ(own_again_calls, 1);
        servedForAll(two);
        // Uninstalled: the entry for all serves the connection again.
        EXPECT_EQ(RfcUninstallFunction(c.name), RFC_OK);
        servedForAll(one);
        ASSERT_EQ(RfcInstallFunctionExt(one.server, c.name, Own, "one's own"), RFC_OK);
        Call(one.client, c.name);
        EXPECT_EQ(RfcDispatch(one.server), RFC_OK);
        answered(one);
        EXPECT_EQ(own_calls, 2);

        const RFC_CONN_HANDLE gone = one.server;
        switch (c.road) {
        case CLOSED: RfcClose(one.server); break;
        case ABORTED: RfcAbort(one.server, "gone"); break;
        case REFUSED:
            Call(one.client, "Z_NOBODY");
            EXPECT_EQ(RfcDispatch(one.server), RFC_FAILURE);
            break;
        case HUNG_UP:
            RfcClose(one.client);
            EXPECT_EQ(RfcDispatch(one.server), RFC_CLOSED);
            RfcClose(one.server);
            break;
        }
        RfcClose(one.client);
        EXPECT_EQ(cntl(gone), nullptr);
        memdrv::Pair three = memdrv::pair();
        servedForAll(two);
        servedForAll(three);
        ASSERT_NE(rfc_lookup(c.name, 0), nullptr);
        EXPECT_EQ(rfc_lookup(c.name, 0)->function, forAll);
        for (uint32_t i = 1; i <= ItFill(rfc_function_list()); i++) {
            auto *e = (const RFC_FUNCTION_ENTRY *)ItGetLine(rfc_function_list(), i);
            EXPECT_NE(e->function, Own) << e->name << " of " << e->handle << " outlived its connection";
        }
        RfcClose(two.server);
        RfcClose(two.client);
        RfcClose(three.server);
        RfcClose(three.client);
        if (!builtin) {
            RfcUninstallFunction(c.name);
            installed.pop_back();
        }
    }
    // The built-in module is the one it always was.
    ASSERT_NE(rfc_lookup("RFC_PING", 0), nullptr);
    EXPECT_STREQ(rfc_lookup("RFC_PING", 0)->docu, "connection test.\n");
}

// A function installed for one connection serves that connection only,
// and goes when it is closed: a later connection that gets the same handle
// number is somebody else's, whose partner's call of that name reaches the
// application. Functions installed for every connection stay.
TEST_F(RfcData, FunctionsOfAClosedConnectionGoWithIt)
{
    Install("Z_EVERYONE", Count1);
    installed.push_back("Z_MINE");  // the clean-up, should the entry outlive its connection
    memdrv::Pair p = memdrv::pair();
    const RFC_CONN_HANDLE mine = p.server;
    ASSERT_EQ(RfcInstallFunctionExt(mine, "Z_MINE", Count1, "mine"), RFC_OK);
    Call(p.client, "Z_MINE");
    char name[31] = "";
    EXPECT_EQ(RfcGetNameEx(p.server, name), RFC_SYSTEM_CALLED);
    EXPECT_EQ(served_calls, 1);
    RfcClose(p.server);
    RfcClose(p.client);

    // Connections until one gets the closed one's number (the handle table
    // hands freed numbers out again once it has gone round its block).
    memdrv::Pair q{};
    std::vector<RFC_CONN_HANDLE> others;
    for (int i = 0; i < 100 && q.server != mine; i++) {
        q = memdrv::pair();
        if (q.server != mine) {
            others.push_back(q.server);
            others.push_back(q.client);
        }
    }
    for (RFC_CONN_HANDLE h : others)
        RfcClose(h);
    ASSERT_EQ(q.server, mine);
    Call(q.client, "Z_MINE");
    EXPECT_EQ(RfcGetNameEx(q.server, name), RFC_OK);
    EXPECT_STREQ(name, "Z_MINE");
    EXPECT_EQ(served_calls, 1) << "not served for the new connection";
    EXPECT_EQ(RfcGetData(q.server, nullptr, nullptr), RFC_OK);
    EXPECT_EQ(RfcSendData(q.server, nullptr, nullptr), RFC_OK);
    for (uint32_t i = 1; i <= ItFill(rfc_function_list()); i++)
        EXPECT_STRNE(((const RFC_FUNCTION_ENTRY *)ItGetLine(rfc_function_list(), i))->name, "Z_MINE");

    Call(q.client, "Z_EVERYONE");
    EXPECT_EQ(RfcGetNameEx(q.server, name), RFC_SYSTEM_CALLED);
    EXPECT_EQ(served_calls, 2);
    ASSERT_EQ(RfcInstallFunctionExt(q.server, "Z_MINE", Count1, "mine"), RFC_OK);
    Call(q.client, "Z_MINE");
    EXPECT_EQ(RfcGetNameEx(q.server, name), RFC_SYSTEM_CALLED);
    EXPECT_EQ(served_calls, 3);
}

// RfcGetNameEx serves a ping inside (RFC_SYSTEM_CALLED, the name buffer
// untouched) and hands over the name of any other call, whose parameters
// RfcGetData then reads; RfcGetName serves pings until such a call comes.
// A partner's name of 31 characters is nobody's, even when an installed
// name is its first 30; long names come whole through the long variants.
TEST_F(RfcData, GetNameServesInstalledCallsOnly)
{
    memdrv::Pair p = memdrv::pair();
    Call(p.client, "RFC_PING");
    char name[31] = "untouched";
    EXPECT_EQ(RfcGetNameEx(p.server, name), RFC_SYSTEM_CALLED);
    EXPECT_STREQ(name, "untouched");

    Call(p.client, "RFC_PING");
    Call(p.client, "RFC_PING");
    Call(p.client, "Z_APPLICATION", "ABCDEFGH");
    EXPECT_EQ(RfcGetName(p.server, name), RFC_OK);
    EXPECT_STREQ(name, "Z_APPLICATION");
    char v[8] = {};
    RFC_PARAMETER imp[2] = {{"P", 1, RFCTYPE_CHAR, 8, v}, {}};
    EXPECT_EQ(RfcGetData(p.server, imp, nullptr), RFC_OK);
    EXPECT_EQ(std::string(v, 8), "ABCDEFGH");
    EXPECT_EQ(RfcSendData(p.server, nullptr, nullptr), RFC_OK);
    std::vector<rfcpy::Item> answers = Items(p.s->sent);
    EXPECT_EQ(Count(answers, 0x0500), 4) << "three pings and the call answered";
    EXPECT_EQ(Count(answers, 0xFFFF), 4);

    const std::string n30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234";
    Install(n30, Count1);
    Call(p.client, n30 + "5");
    EXPECT_EQ(RfcGetNameEx(p.server, name), RFC_OK);
    EXPECT_EQ(served_calls, 0);
    EXPECT_EQ(std::string(name), n30);
    EXPECT_EQ(RfcGetData(p.server, imp, nullptr), RFC_OK);
    EXPECT_EQ(RfcSendData(p.server, nullptr, nullptr), RFC_OK);
    Call(p.client, n30);
    EXPECT_EQ(RfcGetNameEx(p.server, name), RFC_SYSTEM_CALLED);
    EXPECT_EQ(served_calls, 1);

    const std::string long40 = "Z_A_FUNCTION_NAME_OF_FORTY_CHARACTERS_40";
    Call(p.client, long40);
    char big[64] = "", small[10] = "";
    EXPECT_EQ(RfcGetLongNameEx(p.server, big, sizeof big), RFC_OK);
    EXPECT_EQ(std::string(big), long40);
    EXPECT_EQ(RfcGetData(p.server, imp, nullptr), RFC_OK);
    EXPECT_EQ(RfcSendData(p.server, nullptr, nullptr), RFC_OK);
    Call(p.client, long40);
    EXPECT_EQ(RfcGetLongName(p.server, small, sizeof small), RFC_OK);
    EXPECT_EQ(std::string(small), long40.substr(0, 9));
}

// An API call writes its trace lines together when it is done, but the
// function it serves does not wait for that: what the dispatch traced
// before is in the file when the function starts, and each API call the
// function makes is in the file when it returns.
TEST_F(RfcData, ServedFunctionFindsTheDispatchTraceWritten)
{
    memdrv::Pair p = memdrv::pair();
    ab_RfcSetTrace(p.server, 1);
    Install("Z_SEES_TRACE", SeesTrace);
    Call(p.client, "Z_SEES_TRACE");
    trace_at_start.clear();
    trace_after_get.clear();
    EXPECT_EQ(RfcDispatch(p.server), RFC_OK);
    EXPECT_NE(trace_at_start.find(">>> RfcDispatch"), std::string::npos) << trace_at_start;
    EXPECT_EQ(trace_at_start.find(">>> RfcGetData"), std::string::npos) << trace_at_start;
    EXPECT_NE(trace_after_get.find(">>> RfcGetData"), std::string::npos) << trace_after_get;
    EXPECT_EQ(trace_after_get.find(">>> RfcSendData"), std::string::npos) << trace_after_get;
    EXPECT_NE(trace().find(">>> RfcSendData"), std::string::npos) << trace();
    ab_RfcSetTrace(p.server, 0);
}

// RfcDispatch runs the installed function, else the catch-all (which asks
// for the name and reads the call), else refuses the call to the partner
// with an abort naming the function and ends the connection.
TEST_F(RfcData, DispatchInstalledCatchAllOrRefused)
{
    memdrv::Pair p = memdrv::pair();
    Install("Z_COUNTED", Count1);
    Call(p.client, "Z_COUNTED");
    EXPECT_EQ(RfcDispatch(p.server), RFC_OK);
    EXPECT_EQ(served_calls, 1);

    Install("%%USER_GLOBAL_SERVER", CatchAll);
    Call(p.client, "Z_ANYTHING", "CAUGHT!!");
    EXPECT_EQ(RfcDispatch(p.server), RFC_OK);
    EXPECT_EQ(caught_name, "Z_ANYTHING");
    EXPECT_EQ(caught_value, "CAUGHT!!");
    RfcUninstallFunction("%%USER_GLOBAL_SERVER");

    size_t before = p.s->sent.size();
    Call(p.client, "Z_NOBODY");
    EXPECT_EQ(RfcDispatch(p.server), RFC_FAILURE);
    EXPECT_STREQ(ab_rfcmsgget(), "Function Z_NOBODY is not available");
    std::vector<rfcpy::Item> abort = Items(p.s->sent.substr(before));
    EXPECT_EQ(First(abort, 0x0403), "RFC_EXTERNAL_ABORT");
    EXPECT_EQ(First(abort, 0x0402), "Function Z_NOBODY is not available");
    EXPECT_EQ(Count(abort, 0x0500), 0);
    EXPECT_EQ(cntl(p.server), nullptr) << "the connection is gone";
    EXPECT_TRUE(p.s->aborted);
}

namespace {

struct ReceiveInThread {
    RFC_CONN_HANDLE handle;
    int rc;
};

void *receive_thread(void *arg)
{
    auto *r = (ReceiveInThread *)arg;
    char *exc = nullptr;
    r->rc = RfcReceive(r->handle, nullptr, nullptr, &exc);
    return nullptr;
}

} // namespace

// A partner that calls RFC_PING back 100,000 times before it answers: every
// callback is served, and RfcReceive returns the answer on a thread whose
// stack holds a few frames, not 100,000 (the callbacks are served one after
// the other, never by receiving again from inside the last one).
TEST_F(RfcData, HundredThousandCallbacksBeforeTheAnswer)
{
    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(RfcCall(p.client, "SX_OBJECT_STATUS_RECEIVE", nullptr, nullptr), RFC_OK);
    auto sap = Served("callbacks=2", p.c->sent);
    ASSERT_EQ(sap.size(), 3u);
    ASSERT_EQ(sap[0].first, "callback");
    ASSERT_EQ(sap[1].first, "callback");
    ASSERT_EQ(sap[2].first, "answer");
    const int n = 100000;
    p.c->push(sap[0].second);
    for (int i = 1; i < n; i++)
        p.c->push(sap[1].second);
    p.c->push(sap[2].second);
    size_t before = p.c->sent.size();

    ReceiveInThread r = {p.client, -1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, receive_thread, &r), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(r.rc, RFC_OK) << ab_rfcmsgget();
    EXPECT_TRUE(p.c->inbox.empty());
    std::vector<rfcpy::Item> answers = Items(p.c->sent.substr(before));
    EXPECT_EQ(Count(answers, 0x0500), n);
    EXPECT_EQ(Count(answers, 0xFFFF), n);
    EXPECT_EQ(cntl(p.client)->nesting, 0u);
}

// A callback of a function nobody installed interrupts the receive
// (RFC_CALL): the application takes it with RfcGetName, reads and answers
// it, and receives the real answer after it.
TEST_F(RfcData, CallbackForTheApplication)
{
    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(RfcCall(p.client, "Z_OUTER", nullptr, nullptr), RFC_OK);
    std::string back = It(0x0502) + It(0x000B, "46D") + It(0x0102, "Z_BACK") + It(0x0201, "P") +
                       It(0x0203, "CALLBACK") + It(0xFFFF);
    p.c->push(kHeader + back);
    p.c->push(It(0x0500) + It(0xFFFF));
    char *exc = nullptr;
    EXPECT_EQ(RfcReceive(p.client, nullptr, nullptr, &exc), RFC_CALL);
    EXPECT_EQ(cntl(p.client)->nesting, 1u) << "the call is still open";
    char name[31] = "";
    EXPECT_EQ(RfcGetName(p.client, name), RFC_OK);
    EXPECT_STREQ(name, "Z_BACK");
    char v[8] = {};
    RFC_PARAMETER imp[2] = {{"P", 1, RFCTYPE_CHAR, 8, v}, {}};
    EXPECT_EQ(RfcGetData(p.client, imp, nullptr), RFC_OK);
    EXPECT_EQ(std::string(v, 8), "CALLBACK");
    EXPECT_EQ(RfcSendData(p.client, nullptr, nullptr), RFC_OK);
    EXPECT_EQ(RfcReceive(p.client, nullptr, nullptr, &exc), RFC_OK);
    EXPECT_EQ(cntl(p.client)->nesting, 0u);
}

// Internal steps (item 0x0506) in place of the answer: RfcReceive reports
// each, RfcCallReceive receives again; after RFC_INTERNAL_STEPS_MAX of them
// it gives the partner up instead of reading on for ever.
TEST_F(RfcData, CallReceiveBoundsInternalSteps)
{
    memdrv::Pair call = memdrv::pair();
    ASSERT_EQ(RfcCall(call.client, "SX_OBJECT_STATUS_RECEIVE", nullptr, nullptr), RFC_OK);
    auto sap = Served("steps=2", call.c->sent);
    ASSERT_EQ(sap.size(), 3u);
    ASSERT_EQ(sap[0].first, "step");
    ASSERT_EQ(sap[2].first, "answer");
    const std::string &first = sap[0].second, &step = sap[1].second, &answer = sap[2].second;

    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(RfcCall(p.client, "SX_OBJECT_STATUS_RECEIVE", nullptr, nullptr), RFC_OK);
    p.c->push(first);
    p.c->push(step);
    p.c->push(answer);
    char *exc = nullptr;
    EXPECT_EQ(RfcReceive(p.client, nullptr, nullptr, &exc), RFC_INTERNAL_COM);
    EXPECT_EQ(RfcReceive(p.client, nullptr, nullptr, &exc), RFC_INTERNAL_COM);
    EXPECT_EQ(RfcReceive(p.client, nullptr, nullptr, &exc), RFC_OK);

    memdrv::Pair q = memdrv::pair();
    q.c->push(first);
    q.c->push(step);
    q.c->push(answer);
    EXPECT_EQ(RfcCallReceive(q.client, "SX_OBJECT_STATUS_RECEIVE", nullptr, nullptr, nullptr, &exc), RFC_OK);
    EXPECT_TRUE(q.c->inbox.empty());

    memdrv::Pair r = memdrv::pair();
    r.c->push(first);
    for (int i = 0; i < RFC_INTERNAL_STEPS_MAX; i++)
        r.c->push(step);
    r.c->push(answer);
    EXPECT_EQ(RfcCallReceive(r.client, "SX_OBJECT_STATUS_RECEIVE", nullptr, nullptr, nullptr, &exc), RFC_FAILURE);
    EXPECT_EQ(std::string(ab_rfcmsgget()), "RfcCallReceive: 1000 internal steps of the partner and no answer");
    EXPECT_EQ(r.c->inbox.size(), 1u) << "the answer was never read";
    EXPECT_TRUE(r.c->closed);
}

// The exception's name that RfcReceive hands out lies in the thread's
// buffer: it stays through other calls and is overwritten by the next
// receive.
TEST_F(RfcData, ExceptionTextUntilTheNextReceive)
{
    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(RfcCall(p.client, "Z_ONE", nullptr, nullptr), RFC_OK);
    p.c->push(kHeader + It(0x0500) + It(0x0401, "NOT_DELIVERED") + It(0xFFFF));
    char *exc = nullptr;
    ASSERT_EQ(RfcReceive(p.client, nullptr, nullptr, &exc), RFC_EXCEPTION);
    ASSERT_NE(exc, nullptr);
    char *kept = exc;
    EXPECT_STREQ(kept, "NOT_DELIVERED");
    memdrv::Pair q = memdrv::pair();
    ASSERT_EQ(RfcCall(q.client, "Z_TWO", nullptr, nullptr), RFC_OK);
    Call(p.client, "RFC_PING");
    EXPECT_STREQ(kept, "NOT_DELIVERED");
    q.c->push(kHeader + It(0x0500) + It(0x0401, "OTHER") + It(0xFFFF));
    char *exc2 = nullptr;
    ASSERT_EQ(RfcReceive(q.client, nullptr, nullptr, &exc2), RFC_EXCEPTION);
    EXPECT_EQ(exc2, kept);
    EXPECT_STREQ(kept, "OTHER");
}

// The answers and calls as the partner reads them: an exception name goes
// upper-cased, and one over 1023 characters is refused with nothing sent; a
// message travels as class SR, type E, number 000 and at most four pieces
// of 50 characters; a function name of 31 characters or a list that breaks
// its types is refused before anything is written (the nesting counter
// counts the attempt); an empty answer, and an abort with and without text.
TEST_F(RfcData, AnswersCallsAndAbortsAsThePartnerReadsThem)
{
    memdrv::Pair p = memdrv::pair();
    Call(p.client, "Z_ONE");
    char name[31];
    ASSERT_EQ(RfcGetNameEx(p.server, name), RFC_OK);
    ASSERT_EQ(RfcGetData(p.server, nullptr, nullptr), RFC_OK);
    size_t at = p.s->sent.size();
    EXPECT_EQ(RfcRaise(p.server, std::string(1024, 'x').c_str()), RFC_INVALID_PARAMETER);
    EXPECT_EQ(p.s->sent.size(), at);
    EXPECT_EQ(RfcRaiseErrorMessage(p.server, std::string(1024, 'x').c_str(), nullptr, "text"), RFC_INVALID_PARAMETER);
    EXPECT_EQ(p.s->sent.size(), at);
    EXPECT_EQ(RfcRaise(p.server, "err_internal"), RFC_OK);
    std::vector<rfcpy::Item> a = Items(p.s->sent.substr(at));
    EXPECT_EQ(First(a, 0x0401), "ERR_INTERNAL");

    Call(p.client, "Z_TWO");
    ASSERT_EQ(RfcGetNameEx(p.server, name), RFC_OK);
    ASSERT_EQ(RfcGetData(p.server, nullptr, nullptr), RFC_OK);
    at = p.s->sent.size();
    std::string text = std::string(50, 'a') + std::string(50, 'b') + std::string(20, 'c');
    EXPECT_EQ(RfcRaiseErrorMessage(p.server, std::string(1023, 'y').c_str(), nullptr, text.c_str()), RFC_OK);
    a = Items(p.s->sent.substr(at));
    EXPECT_EQ(First(a, 0x0415), "SR");
    EXPECT_EQ(First(a, 0x0416), "E");
    EXPECT_EQ(First(a, 0x0417), "000");
    EXPECT_EQ(First(a, 0x0411), std::string(50, 'a'));
    EXPECT_EQ(First(a, 0x0412), std::string(50, 'b'));
    EXPECT_EQ(First(a, 0x0413), std::string(20, 'c'));
    EXPECT_EQ(First(a, 0x0401), std::string(1023, 'Y'));

    Call(p.client, "Z_THREE");
    ASSERT_EQ(RfcGetNameEx(p.server, name), RFC_OK);
    ASSERT_EQ(RfcGetData(p.server, nullptr, nullptr), RFC_OK);
    at = p.s->sent.size();
    EXPECT_EQ(RfcSendData(p.server, nullptr, nullptr), RFC_OK);
    a = Items(p.s->sent.substr(at));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(Count(a, 0x0500), 1);
    EXPECT_EQ(Count(a, 0x0201) + Count(a, 0x0301), 0) << "no parameter, no table";
    EXPECT_EQ(a.back().id, 0xFFFFu);

    memdrv::Pair q = memdrv::pair();
    at = q.c->sent.size();
    unsigned nesting = cntl(q.client)->nesting;
    EXPECT_EQ(RfcCall(q.client, std::string(31, 'Z').c_str(), nullptr, nullptr), RFC_INVALID_PARAMETER);
    EXPECT_EQ(RfcCall(q.client, "", nullptr, nullptr), RFC_INVALID_PARAMETER);
    int32_t i4 = 0;
    RFC_PARAMETER bad[2] = {{"I", 1, RFCTYPE_INT, 2, &i4}, {}};
    EXPECT_EQ(RfcCall(q.client, "Z_INT", bad, nullptr), RFC_INVALID_PARAMETER);
    EXPECT_EQ(q.c->sent.size(), at) << "nothing written";
    EXPECT_EQ(cntl(q.client)->nesting, nesting + 3);
    EXPECT_EQ(RfcCall(q.client, std::string(30, 'Z').c_str(), nullptr, nullptr), RFC_OK);
    EXPECT_EQ(First(Items(q.c->sent), 0x0102), std::string(30, 'Z'));

    RfcAbort(0, "nothing");
    memdrv::Pair r = memdrv::pair();
    Call(r.client, "Z_FOUR");
    RfcAbort(r.server, "");
    a = Items(r.s->sent);
    EXPECT_EQ(First(a, 0x0403), "RFC_EXTERNAL_ABORT");
    EXPECT_EQ(First(a, 0x0402), "External server aborted without message");
    EXPECT_EQ(cntl(r.server), nullptr);
    memdrv::Pair s = memdrv::pair();
    RfcAbort(s.server, std::string(300, 't').c_str());
    EXPECT_EQ(First(Items(s.s->sent), 0x0402), std::string(255, 't'));
}

// An R/2 partner is asked for its system information while the logon is
// written (RfcCallReceive of RFC_SYSTEM_INFO): the scripted SAP system's
// record gives the partner's system id and release.
TEST_F(RfcData, R2PartnerSystemInfo)
{
    memdrv::install(64, RFC_CHANNEL_EXT);
    memdrv::Pair call = memdrv::pair();
    ASSERT_EQ(RfcCall(call.client, "RFC_SYSTEM_INFO", nullptr, nullptr), RFC_OK);
    auto sap = Served("", call.c->sent);
    ASSERT_EQ(sap.size(), 1u);
    memdrv::Pair p = memdrv::pair();
    RFC_CNTL *c = cntl(p.client);
    c->ptype = '2';
    p.c->push(sap[0].second);
    ASSERT_EQ(ab_rfccon(p.client, 0), 0) << ab_rfcmsgget();
    EXPECT_EQ(std::string(c->prel, 4), "46D ");
    EXPECT_EQ(std::string(c->psysid, 8), "FAK     ");
    EXPECT_EQ(First(Items(p.c->sent), 0x0102), "RFC_SYSTEM_INFO");
}

namespace {

// The count of calls that did not say what they should.
int before_init()
{
    char name[64];
    int bad = 0;
    bad += RfcListen(1) != RFC_NOT_INITIALIZED;
    bad += RfcWaitForRequest(1, 1) != RFC_NOT_INITIALIZED;
    bad += RfcInstallFunctionExt(1, "F", nullptr, nullptr) != RFC_NOT_INITIALIZED;
    bad += RfcGetLongNameEx(1, name, sizeof name) != RFC_NOT_INITIALIZED;
    bad += RfcGetNameEx(1, name) != RFC_NOT_INITIALIZED;
    bad += RfcGetData(1, nullptr, nullptr) != RFC_NOT_INITIALIZED;
    bad += RfcCall(1, "F", nullptr, nullptr) != RFC_NOT_INITIALIZED;
    bad += RfcDynamicGetData(1, nullptr, nullptr) != RFC_NOT_INITIALIZED;
    // The first RfcAccept attaches the process with its vector, whose
    // program name the CPI-C layer cuts at a '.': on a copy.
    char prog[] = "/opt/tarvex.bin";
    char *argv[] = {prog, nullptr};
    bad += RfcAccept(argv) != 0;
    bad += strcmp(prog, "/opt/tarvex.bin") != 0;
    bad += strcmp(ab_rfcmsgget(), "Missing -a<Program ID>") != 0;
    return bad;
}

} // namespace

// Before RfcInit every public call that checks says so, in a process of
// its own where nothing has initialised the library; RfcAccept then
// initialises it without writing into the caller's vector.
TEST(RfcBeforeInit, CallsSayNotInitialized)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(before_init()), testing::ExitedWithCode(0), "");
}

// RfcCancel maps the engine's outcome: a cancel the partner confirms ends
// the connection (RFC_CLOSED), one the driver cannot carry out is a
// failure. RfcCharConversion switches the conversion of character data off
// and on under the names traces have always shown, marks the setting as the
// application's own (the partner's conversion flag no longer changes it)
// and has the next message introduce the connection again.
TEST_F(RfcData, CancelAndCharConversion)
{
    memdrv::Pair p = memdrv::pair();
    p.c->cancelResult = 0;
    EXPECT_EQ(RfcCancel(p.client, RFC_CANCEL_HARD), RFC_CLOSED);
    EXPECT_EQ(cntl(p.client), nullptr);
    memdrv::Pair q = memdrv::pair();
    q.c->cancelResult = 5;
    EXPECT_EQ(RfcCancel(q.client, RFC_CANCEL_SOFT), RFC_FAILURE);
    EXPECT_EQ(RfcCancel(q.client, RFC_CANCEL_SOFT), RFC_INVALID_HANDLE);

    memdrv::Pair r = memdrv::pair();
    ab_RfcSetTrace(r.client, 1);
    RFC_CNTL *c = cntl(r.client);
    c->ioflags |= RFC_IO_IDSENT;
    EXPECT_EQ(RfcCharConversion(r.client, 1), RFC_OK);
    EXPECT_EQ(c->convflags & (RFC_CONV_NOCONV | RFC_CONV_LOCAL), RFC_CONV_NOCONV | RFC_CONV_LOCAL);
    EXPECT_EQ(c->ioflags & RFC_IO_IDSENT, 0);
    EXPECT_EQ(RfcCharConversion(r.client, 0), RFC_OK);
    EXPECT_EQ(c->convflags & (RFC_CONV_NOCONV | RFC_CONV_LOCAL), RFC_CONV_LOCAL);
    ab_RfcSetTrace(r.client, 0);
    std::string t = trace();
    EXPECT_NE(t.find("\n>>> RfcCharConversnon...\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n>>> RfcCharConvertion Off\n\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n>>> RfcCharConvertion On\n\n"), std::string::npos) << t;

    // The partner asks for no conversion: the application's choice stands.
    ASSERT_EQ(RfcCall(r.client, "Z", nullptr, nullptr), RFC_OK);
    r.c->push(kHeader + It(0x0510, std::string("\x01", 1)) + It(0x0500) + It(0xFFFF));
    char *exc = nullptr;
    EXPECT_EQ(RfcReceive(r.client, nullptr, nullptr, &exc), RFC_OK);
    EXPECT_EQ(c->convflags & RFC_CONV_NOCONV, 0);
}

// The XML calls: the document goes out in its items, the answer is
// received, and an answer without a document leaves *document alone.
TEST_F(RfcData, XmlCallsSendTheirDocument)
{
    memdrv::Pair p = memdrv::pair();
    p.c->push(kHeader + It(0x0500) + It(0xFFFF));
    char *doc = nullptr;
    char *exc = nullptr;
    EXPECT_EQ(XMLRfcCallReceive(p.client, "Z_XML", "<doc>text</doc>", &doc, &exc), RFC_OK);
    EXPECT_EQ(doc, nullptr);
    std::vector<rfcpy::Item> sent = Items(p.c->sent);
    EXPECT_EQ(First(sent, 0x0102), "Z_XML");
    EXPECT_EQ(First(sent, 0x3C05), "<doc>text</doc>");

    memdrv::Pair q = memdrv::pair();
    q.c->push(kHeader + It(0x0500) + It(0xFFFF));
    EXPECT_EQ(XMLRemoteFunctionCall(q.client, "<call/>", &doc, &exc), RFC_OK);
    EXPECT_EQ(doc, nullptr);
    sent = Items(q.c->sent);
    EXPECT_EQ(Count(sent, 0x3C03), 2) << "the document is the call";
    EXPECT_EQ(First(sent, 0x3C05), "<call/>");
}
