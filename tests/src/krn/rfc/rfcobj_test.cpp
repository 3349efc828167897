// Remote objects and object drivers. Partner requests are laid out by hand
// from the item format (wide text as 2-byte units in the partner's little-
// endian order, integers likewise); what this side writes is decoded by the
// Python item codec. The partner's creation and invocation are served as
// the built-in modules serve them: the function name read, then the object
// layer's own entry (RemObjCreateInstance behind a copy of the module's
// parameter handling, RemObjInvoke).
//
// A test-only driver (TestDriver below) stands for an application's: it
// counts what the library asks of it, so that every stub is seen to be
// made and ended exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "abrfc.h"
#include "rfc0.h"
#include "rfcengine.h"
#include "rfcobj.h"
#include "rfcrot.h"
#include "rstg.h"

using rfctest::It;

namespace {

// ---- the partner's bytes ----

std::string Head()
{
    return It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8));
}

// Wide text as the partner sends it: 2-byte units, little-endian.
std::string W(const std::wstring &s)
{
    std::string out;
    for (wchar_t c : s) {
        out += (char)(c & 0xFF);
        out += (char)((c >> 8) & 0xFF);
    }
    return out;
}

std::string I32(int32_t v)
{
    std::string s(4, 0);
    for (int i = 0; i < 4; i++)
        s[i] = (char)((uint32_t)v >> (8 * i));
    return s;
}

std::string Bytes(const unsigned char *p, size_t n)
{
    return std::string((const char *)p, n);
}

std::string Par(const std::string &name, const std::string &value)
{
    return It(0x0201, name) + It(0x0203, value);
}

std::string Request(const std::string &function, const std::string &body)
{
    return Head() + It(0x0502) + It(0x0102, function) + body + It(0xFFFF);
}

std::string Context(const std::vector<std::string> &ids)
{
    std::string s;
    for (const std::string &id : ids)
        s += id;
    return It(0x050E, s);
}

std::string CreateRequest(const std::wstring &cls, const std::string &rotid = std::string(16, '\0'),
                          const std::string &context = "")
{
    return Head() + It(0x0502) + context + It(0x0102, "SYSTEM_CREATE_INSTANCE") + Par("CLASS", W(cls)) +
           Par("INTERFACE", W(L"{IF}")) + Par("ROTID", rotid) + It(0xFFFF);
}

// SYSTEM_INVOKE of a method (kind 1) of `self` with integer arguments.
std::string InvokeRequest(const std::string &self, const std::wstring &method,
                          const std::vector<std::pair<std::string, int32_t>> &args, int32_t flags = 1,
                          int32_t invdata = 7)
{
    std::string body = It(0x0341, self) + It(0x0193, I32(invdata)) + It(0x0194, I32(flags)) + It(0x0190, W(method));
    for (const auto &a : args)
        body += Par(a.first, I32(a.second));
    return Request("SYSTEM_INVOKE", body);
}

std::string IdOf(unsigned n, unsigned char tag = 0x5A)
{
    std::string id(16, '\0');
    memcpy(&id[0], &n, sizeof n);
    id[8] = (char)0xE2;
    id[15] = (char)tag;
    return id;
}

// ---- what this side sent ----

std::vector<rfcpy::Item> Items(const std::string &bytes)
{
    return rfcpy::items(bytes);
}

// Name (0x0201) to value (the next 0x0203) of a decoded message.
std::map<std::string, std::string> Values(const std::vector<rfcpy::Item> &items)
{
    std::map<std::string, std::string> v;
    for (size_t i = 0; i + 1 < items.size(); i++)
        if (items[i].id == 0x0201 && items[i + 1].id == 0x0203)
            v[items[i].data] = items[i + 1].data;
    return v;
}

std::string DataOf(const std::vector<rfcpy::Item> &items, unsigned id)
{
    for (const rfcpy::Item &i : items)
        if (i.id == id)
            return i.data;
    return "<none>";
}

bool HasId(const std::vector<rfcpy::Item> &items, unsigned id)
{
    for (const rfcpy::Item &i : items)
        if (i.id == id)
            return true;
    return false;
}

// The built-in SYSTEM_CREATE_INSTANCE as the module serves it: CLASS,
// INTERFACE and ROTID read, the object made by the object layer, SUBRC 4
// and MESSAGE on failure, SUBRC 0 and OBJECT on success.
int ServeCreateInstance(RFC_CONN_HANDLE h)
{
    std::vector<wchar_t> cls(4096), iface(512);
    unsigned char rotid[16] = {};
    RFC_PARAMETER imp[] = {{"CLASS", 5, RFCTYPE_WSTRING, (unsigned)(cls.size() * sizeof(wchar_t)), cls.data()},
                           {"INTERFACE", 9, RFCTYPE_WSTRING, (unsigned)(iface.size() * sizeof(wchar_t)), iface.data()},
                           {"ROTID", 5, RFCTYPE_BYTE, 16, rotid},
                           {}};
    RFC_TABLE tables[] = {{}};
    int rc = RfcGetData(h, imp, tables);
    if (rc != RFC_OK)
        return rc;
    char message[REMOBJ_MESSAGE_SIZE];
    void *object = nullptr;
    unsigned type = 0;
    rc = RemObjCreateInstance(h, cls.data(), iface[0] != 0 ? iface.data() : nullptr,
                              RotIdIsInitial(rotid) ? nullptr : rotid, message, &object, &type);
    int32_t subrc = rc == 0 ? 0 : 4;
    RFC_PARAMETER exp[3] = {{"SUBRC", 5, RFCTYPE_INT, 4, &subrc}, {}, {}};
    if (rc != 0)
        exp[1] = {"MESSAGE", 7, RFCTYPE_CHAR, (unsigned)strlen(message), message};
    else
        exp[1] = {"OBJECT", 6, type, (unsigned)sizeof object, &object};
    return RfcSendData(h, exp, tables);
}

// Reads the function name of the request waiting on h.
std::string Name(RFC_CONN_HANDLE h)
{
    char name[31] = {};
    if (ab_rfcxfname(h, name, 30) != 0)
        return "<failed>";
    std::string s(name, 30);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

// Live blocks of the runtime storage (stubs, tables and lists come from it).
size_t LiveBlocks()
{
    size_t blocks = 0;
    rstg_get_stats(&blocks, nullptr, nullptr, nullptr);
    return blocks;
}

// ---- the test-only driver ----

struct TObj {
    std::wstring cls;
    bool proxy;
};

struct TStub {
    RemObjStub base;
    long serial;
    bool owns;  // the object is the driver's
};

// What the library asked of the driver.
struct Counts {
    long alloc = 0, freed = 0, addref = 0, release = 0, create = 0, proxies = 0, init = 0, calls = 0;
    std::map<const RemObjStub *, int> releases;  // Release per stub (while counting is on)
    std::vector<long> order;                     // serials in the order of Release
    bool perStub = true;
};
Counts counts;

// The receiver of a method's arguments: integers by name.
struct TReceiver : RemObjReceiver {
    std::map<std::wstring, int32_t> ints;
    std::vector<int> kinds;
    std::vector<std::wstring> exceptions;
    int32_t slots[32] = {};
    int used = 0;
};
TReceiver receiver;

int ReceiveValue(RemObjReceiver *self, int how, const wchar_t *name, int position, int parkind, RemObjValue *out)
{
    auto *r = (TReceiver *)self;
    (void)position;
    if (how == REMOBJ_EXCEPTION) {
        r->exceptions.push_back(name);
        return 0;
    }
    if (r->used == 32)
        return 1;
    r->kinds.push_back(parkind);
    int32_t *slot = &r->slots[r->used++];
    r->ints[name] = 0;
    out->addr = slot;
    out->type = RFCTYPE_INT;
    out->length = 4;
    out->decimals = 0;
    return 0;
}

// The method last prepared.
struct {
    int kind = 0, index = 0;
    std::wstring name;
    RemObjStub *stub = nullptr;
} prepared;

std::wstring lastName, lastHost, lastIface;

RemObjStub *TAlloc()
{
    counts.alloc++;
    auto *t = new TStub();
    t->serial = counts.alloc;
    return &t->base;
}

void TFree(RemObjStub *s)
{
    counts.freed++;
    auto *t = (TStub *)s;
    if (t->owns)
        delete (TObj *)s->object;
    delete t;
}

int TAddRef(RemObjStub *)
{
    counts.addref++;
    return 0;
}

int TRelease(RemObjStub *s)
{
    counts.release++;
    if (counts.perStub) {
        counts.releases[s]++;
        counts.order.push_back(((TStub *)s)->serial);
    }
    return 0;
}

int TCreateProxy(int, RFC_CONN_HANDLE, RemObjStub **stub)
{
    counts.proxies++;
    *stub = TAlloc();
    (*stub)->object = new TObj{L"", true};
    ((TStub *)*stub)->owns = true;
    return 0;
}

int TCreateInstance(const wchar_t *name, const wchar_t *host, const wchar_t *iface, char *message, RemObjStub *stub)
{
    counts.create++;
    lastName = name != nullptr ? name : L"<null>";
    lastHost = host != nullptr ? host : L"<null>";
    lastIface = iface != nullptr ? iface : L"<null>";
    if (lastName == L"Broken") {
        snprintf(message, REMOBJ_MESSAGE_SIZE, "class Broken cannot be made");
        return 1;
    }
    stub->object = new TObj{name, false};
    ((TStub *)stub)->owns = true;
    return 0;
}

int TMethodInit(RemObjInvokeCtx *, RemObjStub *stub, int kind, const wchar_t *method, int index,
                RemObjReceiver **out)
{
    counts.init++;
    prepared.kind = kind;
    prepared.index = index;
    prepared.name = method;
    prepared.stub = stub;
    if (prepared.name == L"NOINIT")
        return 1;
    receiver = TReceiver();
    receiver.value = ReceiveValue;
    *out = &receiver;
    return 0;
}

int TMethodCall(void *object, RemObjInvokeCtx *ictx, RemObjReturnFn ret, void **, void **)
{
    counts.calls++;
    if (object == nullptr || prepared.name == L"FAIL")
        return 1;
    if (prepared.name == L"NEST") {
        // A callback of the partner that is another invocation, as the
        // dispatcher would serve it.
        if (Name(ictx->handle) != "SYSTEM_INVOKE")
            return 1;
        return RemObjInvoke(ictx->handle);
    }
    int32_t sum = 0;
    for (int i = 0; i < receiver.used; i++)
        sum += receiver.slots[i];
    RFC_TYPE_INFO t = {};
    t.kind = RFC_TI_ELEM;
    t.rfctype = RFCTYPE_INT;
    t.length = 4;
    return ret(ictx, 2, L"SUM", -1, &t, &sum);
}

RemObjDriver TestDriver()
{
    RemObjDriver d = {};
    d.version = REMOBJ_DRIVER_VERSION;
    d.size = sizeof d;
    d.AllocStub = TAlloc;
    d.FreeStub = TFree;
    d.Release = TRelease;
    d.AddRef = TAddRef;
    d.CreateProxyStub = TCreateProxy;
    d.CreateInstance = TCreateInstance;
    d.MethodInit = TMethodInit;
    d.MethodCall = TMethodCall;
    return d;
}

RemObjDriver testDriver = TestDriver();

} // namespace

class RemObj : public RfcEngine {
protected:
    void SetUp() override
    {
        RfcEngine::SetUp();
        for (unsigned t = 0; t < REMOBJ_TYPES; t++)
            RemObjInstallDriver(t, nullptr);
        RemObjSetForeignBound(0);
        counts = Counts();
        receiver = TReceiver();
    }
    void TearDown() override
    {
        ab_rfcio_free();  // every table goes, with the driver still there to end its stubs
        for (unsigned t = 0; t < REMOBJ_TYPES; t++)
            RemObjInstallDriver(t, nullptr);
        RemObjSetForeignBound(0);
        abrfc_putenv("RFC_TRACE", nullptr);
        RfcEngine::TearDown();
    }
    void WithDriver()
    {
        ASSERT_EQ(RemObjInstallDriver(RFCTYPE_IUNKNOWN, &testDriver), 0);
        ASSERT_EQ(RemObjInstallDriver(RFCTYPE_CORBA_OBJECT, &testDriver), 0);
    }
    RFC_CONN_HANDLE Server(memdrv::Endpoint **ep = nullptr)
    {
        RFC_CONN_HANDLE h = memdrv::acceptServer(ep);
        EXPECT_NE(h, 0u);
        return h;
    }
    // An object of the driver's class Calc made on `h`, and its identifier.
    void NewCalc(RFC_CONN_HANDLE h, void **obj, unsigned char id[16])
    {
        unsigned type;
        ASSERT_EQ(RemObjCreateInstance(h, L"Calc", nullptr, nullptr, nullptr, obj, &type), 0);
        ASSERT_EQ(RemObjGetIdFromAnyObject(h, *obj, type, 0, id), 0);
    }
};

// ---- without a driver (this program) ----

// SYSTEM_CREATE_INSTANCE without any driver: SUBRC 4 and an empty message;
// a refused name space says so. Nothing stays behind in the connection's
// table or the storage.
TEST_F(RemObj, CreateInstanceWithoutDriverAnswersSubrc4)
{
    const struct {
        std::wstring cls;
        std::string message;
    } cases[] = {
        {L"r3com://host/Obj", ""},
        {L"Obj", ""},
        {L"r3corba:/Obj", ""},
        {L"other://x/y", ""},
        {L"r3abap://host/Obj", "namespace not supported"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cls.begin(), c.cls.end()));
        memdrv::Endpoint *ep;
        RFC_CONN_HANDLE h = Server(&ep);
        ROT *rot = ab_rfcrot(h);
        // The second request finds the connection as the first left it.
        size_t before = 0;
        for (int round = 0; round < 2; round++) {
            before = LiveBlocks();
            size_t sent = ep->sent.size();
            Feed(h, CreateRequest(c.cls, IdOf(1)));
            ASSERT_EQ(Name(h), "SYSTEM_CREATE_INSTANCE");
            EXPECT_EQ(ServeCreateInstance(h), RFC_OK);
            auto v = Values(Items(ep->sent.substr(sent)));
            EXPECT_EQ(rfcpy::hex(v["SUBRC"]), rfcpy::hex(I32(4)));
            EXPECT_EQ(v["MESSAGE"], c.message);
            EXPECT_EQ(v.count("OBJECT"), 0u);
            EXPECT_EQ(rot->count, 0u);
        }
        EXPECT_EQ(LiveBlocks(), before);
        ab_rfcclose(h);
        ab_rfcfree(h);
    }
}

// SYSTEM_INVOKE in this program: whatever names 'this', the call is aborted
// with "Invoke failed: 'this' not found", the connection goes, the process
// and other connections go on.
TEST_F(RemObj, InvokeWithoutDriverAbortsTheCall)
{
    const std::string known = IdOf(77);
    const struct {
        const char *what;
        std::string body;
        const char *key;
    } cases[] = {
        {"unknown 'this'", It(0x0341, IdOf(1)) + It(0x0190, W(L"M")) + Par("A", I32(1)), "REMOBJ_OBJECT_NOT_FOUND"},
        {"initial 'this'", It(0x0341, std::string(16, '\0')) + It(0x0190, W(L"M")), "REMOBJ_OBJECT_NOT_FOUND"},
        {"a proxy without driver", It(0x0341, known) + It(0x0190, W(L"M")), "REMOBJ_METHOD_WITHOUT_DRIVER"},
        {"no 'this'", It(0x0190, W(L"M")) + Par("A", I32(1)), "REMOBJ_NO_THIS"},
        {"a parameter first", Par("A", I32(1)) + It(0x0341, known), "REMOBJ_NO_THIS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clearTrace();
        memdrv::Endpoint *ep;
        RFC_CONN_HANDLE h = Server(&ep);
        // The partner named `known` in an earlier call: a plain proxy.
        void *object = nullptr;
        unsigned type;
        ASSERT_EQ(RemObjGetAnyObjectFromId(h, (const unsigned char *)known.data(), RFCTYPE_IUNKNOWN, &object, &type),
                  0);
        ASSERT_EQ(ab_rfcrot(h)->count, 1u);
        Feed(h, Request("SYSTEM_INVOKE", c.body));
        ASSERT_EQ(Name(h), "SYSTEM_INVOKE");
        EXPECT_EQ(RemObjInvoke(h), 1);
        auto items = Items(ep->sent);
        EXPECT_EQ(DataOf(items, 0x0403), "RFC_EXTERNAL_ABORT");
        EXPECT_EQ(DataOf(items, 0x0402), "Invoke failed: 'this' not found");
        EXPECT_FALSE(HasId(items, 0x0500));
        EXPECT_TRUE(ep->aborted);
        EXPECT_EQ(ab_rfccntl(h), nullptr);
        EXPECT_NE(trace().find(std::string("[") + c.key + "]"), std::string::npos) << trace();
    }
    // The next connection is served as ever.
    memdrv::Endpoint *ep;
    RFC_CONN_HANDLE h = Server(&ep);
    Feed(h, CreateRequest(L"Obj"));
    ASSERT_EQ(Name(h), "SYSTEM_CREATE_INSTANCE");
    EXPECT_EQ(ServeCreateInstance(h), RFC_OK);
    EXPECT_EQ(rfcpy::hex(Values(Items(ep->sent))["SUBRC"]), rfcpy::hex(I32(4)));
}

// Objects in parameters without a driver: the initial identifier gives a
// null object; an identifier not known yet enters a plain proxy (null
// object) that a second call with the same identifier finds again; the
// same identifier declared as a stub gives the stub itself.
TEST_F(RemObj, ObjectParametersWithoutDriver)
{
    RFC_CONN_HANDLE h = Server();
    ROT *rot = ab_rfcrot(h);
    void *const untouched = (void *)(uintptr_t)0x7F00DEADBEEFull;
    const std::string id = IdOf(5);
    for (int round = 0; round < 2; round++) {
        void *none = untouched, *obj = untouched;
        RemObjStub *stub = nullptr;
        Feed(h, Request("Z_OBJ", Par("NONE", std::string(16, '\0')) + Par("OBJ", id) + Par("STUB", id)));
        ASSERT_EQ(Name(h), "Z_OBJ");
        RFC_PARAMETER p[] = {{"NONE", 4, RFCTYPE_IUNKNOWN, sizeof none, &none},
                             {"OBJ", 3, RFCTYPE_IUNKNOWN, sizeof obj, &obj},
                             {"STUB", 4, RFCTYPE_STUB, sizeof stub, &stub},
                             {}};
        RFC_TABLE t[] = {{}};
        ASSERT_EQ(ab_rfcxgdata(h, p, t), 0) << ab_rfcthrglob()->msg;
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(obj, nullptr);
        EXPECT_EQ(rot->count, 1u) << round;
        ASSERT_NE(stub, nullptr);
        EXPECT_TRUE(RemObjIsStub(stub));
        EXPECT_EQ(Bytes(stub->id, 16), id);
        EXPECT_EQ(stub->type, (unsigned)RFCTYPE_IUNKNOWN);
        EXPECT_EQ(stub->object, nullptr);
    }
}

// ---- bounds ----

// Identifiers the partner chooses can all fall on one slot of the
// identifier hash. Stubs under such identifiers are bounded per connection
// (REMOBJ_FOREIGN_MAX): the next is refused with a clear report, a released
// one makes room, and the connection's own objects are not counted.
TEST_F(RemObj, ProxiesOfPartnerIdentifiersAreBounded)
{
    RFC_CONN_HANDLE h = Server();
    ROT *rot = ab_rfcrot(h);
    // w0 = 1, w2 = 0, w1 = -k, w3 = k: every identifier hashes alike.
    auto colliding = [](uint32_t k) {
        uint32_t w[4] = {1, 0u - k, 0, k};
        std::string id(16, 0);
        memcpy(&id[0], w, 16);
        return id;
    };
    const uint32_t h0 = RotHashId(colliding(1).data());
    ASSERT_EQ(RotHashId(colliding(4096).data()), h0);
    for (uint32_t k = 1; k <= REMOBJ_FOREIGN_MAX; k++) {
        void *o;
        unsigned t;
        ASSERT_EQ(RemObjGetAnyObjectFromId(h, (const unsigned char *)colliding(k).data(), RFCTYPE_IUNKNOWN, &o, &t), 0)
            << k;
    }
    EXPECT_EQ(rot->foreign, (uint32_t)REMOBJ_FOREIGN_MAX);
    clearTrace();
    void *o;
    unsigned t;
    EXPECT_EQ(RemObjGetAnyObjectFromId(h, (const unsigned char *)colliding(5000).data(), RFCTYPE_IUNKNOWN, &o, &t),
              ROT_NOMEM);
    EXPECT_NE(trace().find("Cannot register object, 4096 objects named by the partner already "
                           "[REMOBJ_TOO_MANY_OBJECTS]"),
              std::string::npos)
        << trace();
    RemObjStub *s;
    EXPECT_EQ(RotGetById(rot, (const unsigned char *)colliding(5000).data(), &s), ROT_NOT_FOUND);
    // The connection's own objects still go out.
    int local;
    unsigned char id[16];
    EXPECT_EQ(RemObjGetIdFromAnyObject(h, &local, RFCTYPE_IUNKNOWN, 1, id), 0);
    EXPECT_FALSE(RotIdIsInitial(id));
    // A release makes room for one more.
    EXPECT_EQ(RotRelease(rot, (const unsigned char *)colliding(7).data()), ROT_OK);
    EXPECT_EQ(RemObjGetAnyObjectFromId(h, (const unsigned char *)colliding(5000).data(), RFCTYPE_IUNKNOWN, &o, &t), 0);
    EXPECT_EQ(rot->foreign, (uint32_t)REMOBJ_FOREIGN_MAX);
    EXPECT_EQ(rot->count, (uint32_t)REMOBJ_FOREIGN_MAX + 1);
}

// Beyond the bound a received call fails with the reason for the
// application.
TEST_F(RemObj, ACallBeyondTheBoundFails)
{
    RemObjSetForeignBound(2);
    RFC_CONN_HANDLE h = Server();
    void *a = nullptr, *b = nullptr, *c = nullptr;
    Feed(h, Request("Z_OBJ", Par("A", IdOf(1)) + Par("B", IdOf(2)) + Par("C", IdOf(3))));
    ASSERT_EQ(Name(h), "Z_OBJ");
    RFC_PARAMETER p[] = {{"A", 1, RFCTYPE_IUNKNOWN, sizeof a, &a},
                         {"B", 1, RFCTYPE_IUNKNOWN, sizeof b, &b},
                         {"C", 1, RFCTYPE_IUNKNOWN, sizeof c, &c},
                         {}};
    RFC_TABLE t[] = {{}};
    clearTrace();
    EXPECT_NE(ab_rfcxgdata(h, p, t), 0);
    EXPECT_NE(std::string(ab_rfcthrglob()->msg).find("CALL_FUNCTION_ROT_REGISTER"), std::string::npos)
        << ab_rfcthrglob()->msg;
    EXPECT_NE(trace().find("objects named by the partner already [REMOBJ_TOO_MANY_OBJECTS]"), std::string::npos);
}

// The context item of a call: a list of up to REMOBJ_CTX_MAX identifiers,
// two of them in the list's own room, three or more in an array sized from
// the count; a longer list, a length that is no multiple of 16 and a
// length that no stream holds are refused without sizing anything from
// them. Each request brings its own list.
TEST_F(RemObj, ContextItemIsBounded)
{
    const struct {
        std::string item;
        int count;  // -1: refused as bad data, -2: refused, the stream being short
    } cases[] = {
        {It(0x050E), 0},
        {Context({IdOf(1), IdOf(2)}), 2},
        {Context({IdOf(1), IdOf(2), IdOf(3)}), 3},
        {It(0x050E, std::string(16 * REMOBJ_CTX_MAX, 'c')), REMOBJ_CTX_MAX},
        {It(0x050E, std::string(16 * (REMOBJ_CTX_MAX + 1), 'c')), -1},
        {It(0x050E, std::string(17, 'c')), -1},
        // A long item announcing 0xFFFFFFF0 bytes: 2^28 - 1 identifiers.
        {std::string("\x05\x0E\xFF\xFF\xFF\xFF\xFF\xF0", 8) + std::string(32, 'c'), -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        RFC_CONN_HANDLE h = Server();
        Feed(h, Head() + It(0x0502) + c.item + It(0x0102, "Z_CTX") + It(0xFFFF));
        ab_rfcmsgclear();
        if (c.count < 0) {
            EXPECT_EQ(Name(h), "<failed>");
            if (c.count == -1) {
                EXPECT_NE(std::string(ab_rfcthrglob()->msg).find("CALL_FUNCTION_OBJECT_CONTEXT"), std::string::npos)
                    << ab_rfcthrglob()->msg;
            }
            continue;
        }
        ASSERT_EQ(Name(h), "Z_CTX");
        RemObjCTX *list = cntl(h)->objctx;
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, (uint32_t)c.count);
        EXPECT_EQ(list->ids == list->room, c.count < 3);
        if (c.count == 3) {
            EXPECT_EQ(Bytes(list->ids[2], 16), IdOf(3));
        }
        // The next request without a context has none.
        Feed(h, Request("Z_NEXT", ""));
        ab_rfcxgdata(h, nullptr, nullptr);
        ASSERT_EQ(Name(h), "Z_NEXT");
        EXPECT_EQ(list->count, 0u);
    }
}

// Call-context lists: the room for fewer than three, an array from either
// allocator for more, the bound, copies (also of the list itself) and
// children with the parent's identifiers behind a new one.
TEST_F(RemObj, ContextLists)
{
    RemObjCTX a = {}, b = {};
    for (int alloc : {REMOBJ_ALLOC_RSTG, REMOBJ_ALLOC_C}) {
        SCOPED_TRACE(alloc);
        EXPECT_EQ(RemObjCTXResize(&a, 2, alloc), 0);
        EXPECT_EQ(a.ids, a.room);
        EXPECT_EQ(RemObjCTXResize(&a, 3, alloc), 0);
        EXPECT_NE(a.ids, a.room);
        EXPECT_EQ(a.count, 3u);
        for (uint32_t i = 0; i < 3; i++)
            memcpy(a.ids[i], IdOf(i + 1).data(), 16);
        RemObjCTXCopy(&b, &a, alloc);
        ASSERT_EQ(b.count, 3u);
        EXPECT_EQ(Bytes(b.ids[2], 16), IdOf(3));
        RemObjCTXCopy(&b, &b, alloc);
        EXPECT_EQ(Bytes(b.ids[0], 16), IdOf(1));
        RemObjCTXNewChild(&b, &b, alloc);
        ASSERT_EQ(b.count, 4u);
        EXPECT_EQ(Bytes(b.ids[1], 16), IdOf(1));
        EXPECT_EQ(Bytes(b.ids[3], 16), IdOf(3));
        EXPECT_FALSE(RotIdIsInitial(b.ids[0]));
        EXPECT_NE(Bytes(b.ids[0], 16), IdOf(1));
        RemObjCTXNewChild(&a, nullptr, alloc);
        EXPECT_EQ(a.count, 1u);
        EXPECT_EQ(a.ids, a.room);
        RemObjCTXRecycle(&b, &a, alloc);
        EXPECT_EQ(b.count, 1u);
        RemObjCTX empty = {};
        RemObjCTXRecycle(&b, &empty, alloc);
        EXPECT_EQ(b.count, 1u);
        EXPECT_EQ(RemObjCTXResize(&a, REMOBJ_CTX_MAX + 1, alloc), -1);
        EXPECT_EQ(a.count, 0u);
        // A full list has no room for a child: a new one alone.
        ASSERT_EQ(RemObjCTXResize(&a, REMOBJ_CTX_MAX, alloc), 0);
        RemObjCTXNewChild(&b, &a, alloc);
        EXPECT_EQ(b.count, 1u);
        RemObjCTXReset(&a, alloc);
        RemObjCTXReset(&b, alloc);
    }
    EXPECT_EQ(RemObjCTXResize(&a, 3, 3), -1);
    EXPECT_EQ(a.count, 0u);
}

// ---- names and texts ----

TEST_F(RemObj, ClassNames)
{
    const struct {
        std::wstring cls;
        const wchar_t *ns, *host, *name;
        unsigned type;
        int whole;
    } cases[] = {
        {L"r3com://host/Obj", L"r3com", L"host", L"Obj", RFCTYPE_IUNKNOWN, 0},
        {L"r3corba://h/a/b", L"r3corba", L"h", L"a/b", RFCTYPE_CORBA_OBJECT, 0},
        {L"r3com:/Obj", L"r3com", nullptr, L"Obj", RFCTYPE_IUNKNOWN, 0},
        {L"r3com://host", L"r3com", L"host", L"", RFCTYPE_IUNKNOWN, 0},
        {L"Obj", nullptr, nullptr, L"Obj", RFCTYPE_IUNKNOWN, 0},
        {L"a:b/c", nullptr, nullptr, L"a:b/c", RFCTYPE_IUNKNOWN, 0},
        {L":/x", L"", nullptr, L"x", RFCTYPE_IUNKNOWN, 0},
        {L"r3abap://h/P", L"r3abap", L"h", L"P", 0, 0},
        {L"http://h/P", L"http", L"h", L"P", RFCTYPE_IUNKNOWN, 1},
        {L"", nullptr, nullptr, L"", RFCTYPE_IUNKNOWN, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cls.begin(), c.cls.end()));
        RemObjName n;
        RemObjScanName(c.cls.c_str(), &n);
        auto str = [](const wchar_t *p) { return p != nullptr ? std::wstring(p) : std::wstring(L"<null>"); };
        EXPECT_EQ(str(n.nameSpace), str(c.ns));
        EXPECT_EQ(str(n.host), str(c.host));
        EXPECT_EQ(str(n.name), str(c.name));
        int whole = -1;
        EXPECT_EQ(RemObjTypeFromNameSpace(n.nameSpace, &whole), c.type);
        EXPECT_EQ(whole, c.whole);
    }
    // Only the first 1023 characters are looked at.
    std::wstring longName = L"r3com://" + std::wstring(2000, L'h');
    RemObjName n;
    RemObjScanName(longName.c_str(), &n);
    EXPECT_EQ(wcslen(n.host), (size_t)REMOBJ_NAME_MAX - 8);
}

// Every "passwd=" of a driver's text, in any case, loses its value up to
// the next blank, in the trace and in error reports.
TEST_F(RemObj, DriverTextsNeverCarryAPassword)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"user=u passwd=secret lang=E", "user=u  PASSWD=****  lang=E"},
        {"passwd=secret", " PASSWD=**** "},
        {"PASSWD=secret x", " PASSWD=****  x"},
        {"a Passwd=one b pAsSwD=two c", "a  PASSWD=****  b  PASSWD=****  c"},
        {"passwd=", " PASSWD=**** "},
        {"passwd", "passwd"},
        {"no secret here", "no secret here"},
        {"xpasswd=1", "x PASSWD=**** "},
    };
    for (const auto &c : cases) {
        char out[256];
        remobj_mask_passwords(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    // Through the callback table, with tracing on and off.
    const RFC_DRIVER_CALLBACKS *cb = RfcGetDriverCallBack(1, sizeof(RFC_DRIVER_CALLBACKS));
    ASSERT_NE(cb, nullptr);
    ASSERT_EQ(cb, rfc_driver_callbacks());
    clearTrace();
    cb->cbSetTrace(1);
    cb->cbTrace("$Id: //tp/src/krn/rfc/mydriver.cpp#4 $", 12, "logon %s PassWd=%s lang=%c", "USER", "CANARY7", 'E');
    cb->cbOnError("DRV_KEY", "src/drivers/objdrv.cpp", 345, "retry with passwd=%s", "CANARY7");
    cb->cbSetTrace(0);
    cb->cbTrace("x.cpp", 1, "%s", "not written");
    std::string tr = trace();
    EXPECT_EQ(tr.find("CANARY7"), std::string::npos) << tr;
    EXPECT_NE(tr.find(">>>> mydriver:12   logon USER  PASSWD=****  lang=E\n"), std::string::npos) << tr;
    EXPECT_NE(tr.find("**** objdrv.c:345  retry with  PASSWD=****  [DRV_KEY]\n"), std::string::npos) << tr;
    EXPECT_EQ(tr.find("not written"), std::string::npos);
}

// ---- with a driver ----

// The partner creates an object under its own identifier within a call
// context of two identifiers, invokes a method of it, and releases the
// context: the context's proxies, the object and its chain end once each.
TEST_F(RemObj, CreateInvokeRelease)
{
    WithDriver();
    memdrv::Endpoint *ep;
    RFC_CONN_HANDLE h = Server(&ep);
    ROT *rot = ab_rfcrot(h);
    const std::string rotid = IdOf(100), c0 = IdOf(200), c1 = IdOf(201);
    Feed(h, CreateRequest(L"r3com://calc-host/Calc", rotid, Context({c0, c1})));
    ASSERT_EQ(Name(h), "SYSTEM_CREATE_INSTANCE");
    ASSERT_EQ(ServeCreateInstance(h), RFC_OK);
    auto v = Values(Items(ep->sent));
    EXPECT_EQ(rfcpy::hex(v["SUBRC"]), rfcpy::hex(I32(0)));
    EXPECT_EQ(rfcpy::hex(v["OBJECT"]), rfcpy::hex(rotid));
    EXPECT_EQ(lastName, L"Calc");
    EXPECT_EQ(lastHost, L"calc-host");
    EXPECT_EQ(lastIface, L"{IF}");
    EXPECT_EQ(counts.create, 1);
    EXPECT_EQ(counts.addref, 2);  // made, and sent in OBJECT
    EXPECT_EQ(counts.proxies, 2);
    ASSERT_EQ(rot->count, 3u);
    EXPECT_EQ(rot->foreign, 3u);
    RemObjStub *obj, *p0, *p1;
    ASSERT_EQ(RotGetById(rot, (const unsigned char *)rotid.data(), &obj), 0);
    ASSERT_EQ(RotGetById(rot, (const unsigned char *)c0.data(), &p0), 0);
    ASSERT_EQ(RotGetById(rot, (const unsigned char *)c1.data(), &p1), 0);
    EXPECT_EQ(p1->child, p0);
    EXPECT_EQ(p0->child, obj);
    EXPECT_EQ(obj->type, (unsigned)RFCTYPE_IUNKNOWN);

    // SYSTEM_INVOKE of ADD(A, B).
    size_t sent = ep->sent.size();
    Feed(h, InvokeRequest(rotid, L"ADD", {{"A", 2}, {"B", 3}}));
    ASSERT_EQ(Name(h), "SYSTEM_INVOKE");
    ASSERT_EQ(RemObjInvoke(h), 0) << trace();
    EXPECT_EQ(prepared.name, L"ADD");
    EXPECT_EQ(prepared.kind, 1);
    EXPECT_EQ(prepared.index, 7);
    EXPECT_EQ(prepared.stub, obj);
    EXPECT_EQ(receiver.used, 2);
    EXPECT_EQ(receiver.ints.count(L"A") + receiver.ints.count(L"B"), 2u);
    auto items = Items(ep->sent.substr(sent));
    std::vector<unsigned> want = {0x0500, 0x0210, 0x0200, 0x0201, 0x0203};
    std::vector<unsigned> got;
    for (const auto &i : items)
        if ((i.id == 0x0500 || !got.empty()) && i.id != 0x0667)  // from the answer's start; no execution time
            got.push_back(i.id);
    ASSERT_GE(got.size(), want.size() + 1);
    EXPECT_EQ(std::vector<unsigned>(got.begin(), got.begin() + 5), want);
    EXPECT_EQ(got.back(), 0xFFFFu);
    EXPECT_EQ(rfcpy::hex(DataOf(items, 0x0210)), "000800000004");  // INT, 4 bytes
    EXPECT_EQ(rfcpy::hex(DataOf(items, 0x0200)), rfcpy::hex(I32(2)));
    EXPECT_EQ(rfcpy::hex(Values(items)["SUM"]), rfcpy::hex(I32(5)));

    // The partner releases the outer context: everything under it goes.
    Feed(h, Request("Z_REL", It(0x0340, c1)));
    ASSERT_EQ(Name(h), "Z_REL");
    ASSERT_EQ(ab_rfcxgdata(h, nullptr, nullptr), 0);
    EXPECT_EQ(rot->count, 0u);
    EXPECT_EQ(rot->foreign, 0u);
    EXPECT_EQ(counts.release, 3);
    EXPECT_EQ(counts.releases.size(), 3u);
    EXPECT_EQ(counts.freed, counts.alloc);
}

// A one-way call gets no answer; a failing method or method preparation
// aborts the call with its text, and the driver's failure to create an
// object reaches the partner as the message.
TEST_F(RemObj, InvocationFailures)
{
    WithDriver();
    const struct {
        std::wstring method;
        int flags;
        int rc;
        const char *abort;  // null: no abort
        bool answer;
    } cases[] = {
        {L"ADD", 1 | REMOBJ_ONEWAY, 0, nullptr, false},
        {L"FAIL", 1, 1, "Invoke failed: 'pDriver->MethodCall()' Failed", true},
        {L"NOINIT", 1, 1, "Invoke failed: 'this' not found", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method.begin(), c.method.end()));
        memdrv::Endpoint *ep;
        RFC_CONN_HANDLE h = Server(&ep);
        void *obj;
        unsigned type;
        char message[REMOBJ_MESSAGE_SIZE];
        ASSERT_EQ(RemObjCreateInstance(h, L"Calc", nullptr, nullptr, message, &obj, &type), 0);
        unsigned char id[16];
        ASSERT_EQ(RemObjGetIdFromAnyObject(h, obj, type, 0, id), 0);
        Feed(h, InvokeRequest(Bytes(id, 16), c.method, {{"A", 1}}, c.flags));
        ASSERT_EQ(Name(h), "SYSTEM_INVOKE");
        EXPECT_EQ(RemObjInvoke(h), c.rc);
        auto items = Items(ep->sent);
        EXPECT_EQ(HasId(items, 0x0500), c.answer);
        EXPECT_EQ(HasId(items, 0x0402), c.abort != nullptr);
        if (c.abort != nullptr) {
            EXPECT_EQ(DataOf(items, 0x0402), c.abort);
        }
        EXPECT_FALSE(HasId(items, 0x0201));
        if (c.abort == nullptr) {
            EXPECT_TRUE(ep->sent.empty());
            ab_rfcclose(h);
            ab_rfcfree(h);
        }
    }
    // 'this' without a method: nothing to run.
    {
        memdrv::Endpoint *ep;
        RFC_CONN_HANDLE h = Server(&ep);
        void *obj;
        unsigned char id[16];
        ASSERT_NO_FATAL_FAILURE(NewCalc(h, &obj, id));
        Feed(h, Request("SYSTEM_INVOKE", It(0x0341, Bytes(id, 16))));
        ASSERT_EQ(Name(h), "SYSTEM_INVOKE");
        long calls = counts.calls;
        EXPECT_EQ(RemObjInvoke(h), 1);
        EXPECT_EQ(counts.calls, calls);
        EXPECT_EQ(DataOf(Items(ep->sent), 0x0402), "Invoke failed: 'this' not found");
    }
    RFC_CONN_HANDLE h = Server();
    char message[REMOBJ_MESSAGE_SIZE];
    void *obj = &obj;
    unsigned type;
    EXPECT_EQ(RemObjCreateInstance(h, L"r3com:/Broken", nullptr, nullptr, message, &obj, &type), 1);
    EXPECT_STREQ(message, "class Broken cannot be made");
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(ab_rfcrot(h)->count, 0u);
    // An identifier taken already: not entered, and the stub ends.
    RemObjStub *s;
    unsigned char id[16];
    RotIdCreate(id);
    ASSERT_EQ(RemObjRegisterObject(h, &s, RFCTYPE_IUNKNOWN, id, 0), 0);
    long freed = counts.freed;
    EXPECT_EQ(RemObjCreateInstance(h, L"Calc", nullptr, id, message, &obj, &type), 1);
    EXPECT_STREQ(message, "cannot register object");
    EXPECT_EQ(counts.freed, freed + 1);
    EXPECT_EQ(ab_rfcrot(h)->count, 1u);
}

// The partner releases 'this' further on in the invoking request: the
// method does not run on an object that has gone.
TEST_F(RemObj, ThisReleasedWithinTheRequest)
{
    WithDriver();
    memdrv::Endpoint *ep;
    RFC_CONN_HANDLE h = Server(&ep);
    void *obj;
    unsigned char id[16];
    ASSERT_NO_FATAL_FAILURE(NewCalc(h, &obj, id));
    const std::string self = Bytes(id, 16);
    Feed(h, Request("SYSTEM_INVOKE", It(0x0341, self) + It(0x0190, W(L"ADD")) + It(0x0340, self) + Par("A", I32(1))));
    ASSERT_EQ(Name(h), "SYSTEM_INVOKE");
    EXPECT_EQ(RemObjInvoke(h), 1);
    EXPECT_EQ(counts.calls, 0);
    EXPECT_EQ(DataOf(Items(ep->sent), 0x0402), "Invoke failed: 'this' not found");
}

// The three-step invocation for a caller that holds the context: the
// context comes from the runtime storage with the compiler's size, the
// header is read first, then the parameters, then the answer goes.
TEST_F(RemObj, InvocationInThreeSteps)
{
    WithDriver();
    memdrv::Endpoint *ep;
    RFC_CONN_HANDLE h = Server(&ep);
    void *obj;
    unsigned char id[16];
    ASSERT_NO_FATAL_FAILURE(NewCalc(h, &obj, id));
    Feed(h, InvokeRequest(Bytes(id, 16), L"ADD", {{"A", 20}, {"B", 22}}));
    ASSERT_EQ(Name(h), "SYSTEM_INVOKE");
    RemObjInvokeCtx *ictx = nullptr;
    ASSERT_EQ(RemObjInvoke1(h, &ictx), 0);
    ASSERT_NE(ictx, nullptr);
    EXPECT_EQ(ictx->magic1, REMOBJ_MAGIC1);
    EXPECT_EQ(ictx->magic2, REMOBJ_MAGIC2);
    EXPECT_EQ(ictx->object, obj);
    EXPECT_EQ(prepared.name, L"ADD");
    EXPECT_EQ(receiver.used, 0);
    ASSERT_EQ(RemObjInvoke2(ictx), 0);
    EXPECT_EQ(receiver.used, 2);
    EXPECT_EQ(RemObjInvoke3(ictx), 0);
    EXPECT_EQ(rfcpy::hex(Values(Items(ep->sent))["SUM"]), rfcpy::hex(I32(42)));
}

// Invocations nested through the partner's callbacks end at the bound: the
// innermost is aborted with its reason instead of going deeper.
TEST_F(RemObj, NestedInvocationsAreBounded)
{
    WithDriver();
    memdrv::Endpoint *ep;
    RFC_CONN_HANDLE h = Server(&ep);
    void *obj;
    unsigned char id[16];
    ASSERT_NO_FATAL_FAILURE(NewCalc(h, &obj, id));
    for (int i = 0; i <= REMOBJ_INVOKE_NESTING_MAX; i++)
        Feed(h, InvokeRequest(Bytes(id, 16), L"NEST", {}));
    clearTrace();
    ASSERT_EQ(Name(h), "SYSTEM_INVOKE");
    EXPECT_EQ(RemObjInvoke(h), 1);
    EXPECT_EQ(counts.calls, REMOBJ_INVOKE_NESTING_MAX);
    EXPECT_EQ(DataOf(Items(ep->sent), 0x0402), "Invoke failed: invocations nested too deeply");
    EXPECT_NE(trace().find("[REMOBJ_NESTING]"), std::string::npos);
}

// Chains of 100,000 stubs, one enlisted under the other and all enlisted
// side by side, are released one at a time (no recursion: a recursive
// release of this depth overflows the stack), each stub once, by the
// partner's release item and by the connection's end.
TEST_F(RemObj, LongChainsAreReleasedWithoutRecursion)
{
    WithDriver();
    const int N = 100000;
    counts.perStub = false;
    for (int wide = 0; wide < 2; wide++) {
        SCOPED_TRACE(wide ? "side by side" : "one under the other");
        counts = Counts();
        counts.perStub = false;
        RFC_CONN_HANDLE h = Server();
        ROT *rot = ab_rfcrot(h);
        RemObjStub *root = nullptr, *prev = nullptr;
        for (int i = 0; i < N; i++) {
            void *obj;
            unsigned type;
            ASSERT_EQ(RemObjCreateInstance(h, L"Calc", nullptr, nullptr, nullptr, &obj, &type), 0) << i;
            RemObjStub *s;
            ASSERT_EQ(RotGetByAddr(rot, obj, &s), 0);
            if (root == nullptr)
                root = s;
            else
                RemObjStubEnlist(wide ? root : prev, s);
            prev = s;
        }
        ASSERT_EQ(rot->count, (uint32_t)N);
        if (!wide) {
            Feed(h, Request("Z_REL", It(0x0340, Bytes(root->id, 16))));
            ASSERT_EQ(Name(h), "Z_REL");
            ASSERT_EQ(ab_rfcxgdata(h, nullptr, nullptr), 0);
            EXPECT_EQ(rot->count, 0u);
        } else {
            ab_rfcclose(h);
            ab_rfcfree(h);
        }
        EXPECT_EQ(counts.release, N);
        EXPECT_EQ(counts.freed, N);
        EXPECT_EQ(counts.alloc, N);
    }
}

// A release in the middle of a chain takes the stubs enlisted under and
// after it, and leaves the ones before it linked.
TEST_F(RemObj, ReleaseInTheMiddleOfAChain)
{
    WithDriver();
    RFC_CONN_HANDLE h = Server();
    ROT *rot = ab_rfcrot(h);
    std::vector<RemObjStub *> s;
    for (int i = 0; i < 6; i++) {
        void *obj;
        unsigned type;
        ASSERT_EQ(RemObjCreateInstance(h, L"Calc", nullptr, nullptr, nullptr, &obj, &type), 0);
        RemObjStub *x;
        ASSERT_EQ(RotGetByAddr(rot, obj, &x), 0);
        s.push_back(x);
    }
    // s0 holds s1, s2, s3 (enlisted in that order: s3 first child); s2 holds s4, s4 holds s5.
    RemObjStubEnlist(s[0], s[1]);
    RemObjStubEnlist(s[0], s[2]);
    RemObjStubEnlist(s[0], s[3]);
    RemObjStubEnlist(s[2], s[4]);
    RemObjStubEnlist(s[4], s[5]);
    std::vector<long> serial;
    for (RemObjStub *x : s)
        serial.push_back(((TStub *)x)->serial);
    RemObjStub *s0 = s[0], *s3 = s[3];
    const std::string id2 = Bytes(s[2]->id, 16);
    ASSERT_EQ(RotRelease(rot, (const unsigned char *)id2.data()), ROT_OK);
    // s2 with s4 and s5 under it and s1 after it went; s0 and s3 stay.
    EXPECT_EQ(rot->count, 2u);
    EXPECT_EQ(counts.release, 4);
    EXPECT_EQ(s0->child, s3);
    EXPECT_EQ(s3->next, nullptr);
    // Each ended after the ones under and after it: s2 last, s5 before s4.
    auto at = [&](long x) { return std::find(counts.order.begin(), counts.order.end(), x) - counts.order.begin(); };
    EXPECT_EQ(at(serial[2]), 3);
    EXPECT_LT(at(serial[5]), at(serial[4]));
    ASSERT_EQ(RotRelease(rot, s0->id), ROT_OK);
    EXPECT_EQ(rot->count, 0u);
    EXPECT_EQ(counts.freed, 6);
    EXPECT_EQ(counts.order.back(), serial[0]);
}

// A call context of the most identifiers: its proxies, one under the
// other, and the object under the first are released by the outermost.
TEST_F(RemObj, TheLongestContext)
{
    WithDriver();
    memdrv::Endpoint *ep;
    RFC_CONN_HANDLE h = Server(&ep);
    std::vector<std::string> ids;
    for (unsigned i = 0; i < REMOBJ_CTX_MAX; i++)
        ids.push_back(IdOf(1000 + i));
    Feed(h, CreateRequest(L"Calc", std::string(16, '\0'), Context(ids)));
    ASSERT_EQ(Name(h), "SYSTEM_CREATE_INSTANCE");
    ASSERT_EQ(ServeCreateInstance(h), RFC_OK);
    ROT *rot = ab_rfcrot(h);
    EXPECT_EQ(rot->count, (uint32_t)REMOBJ_CTX_MAX + 1);
    // Own identifier for the object: only the proxies are the partner's.
    EXPECT_EQ(rot->foreign, (uint32_t)REMOBJ_CTX_MAX);
    ASSERT_EQ(RotRelease(rot, (const unsigned char *)ids.back().data()), ROT_OK);
    EXPECT_EQ(rot->count, 0u);
    EXPECT_EQ(counts.freed, counts.alloc);
}

// A local object at an address beyond 32 bits goes out as an identifier
// (its stub found again by the whole address) and comes back as the same
// pointer when the partner sends the identifier back.
TEST_F(RemObj, SixtyFourBitObjectsRoundTrip)
{
    RFC_CONN_HANDLE h = Server();
    void *const far1 = (void *)(uintptr_t)0x00007F1200001000ull;
    void *const far2 = (void *)(uintptr_t)0x00007F3400001000ull;  // same low 32 bits
    unsigned char id1[16], id2[16], again[16];
    ASSERT_EQ(RemObjGetIdFromAnyObject(h, far1, RFCTYPE_IUNKNOWN, 1, id1), 0);
    ASSERT_EQ(RemObjGetIdFromAnyObject(h, far2, RFCTYPE_IUNKNOWN, 1, id2), 0);
    ASSERT_EQ(RemObjGetIdFromAnyObject(h, far1, RFCTYPE_IUNKNOWN, 1, again), 0);
    EXPECT_NE(Bytes(id1, 16), Bytes(id2, 16));
    EXPECT_EQ(Bytes(id1, 16), Bytes(again, 16));
    void *back = nullptr;
    Feed(h, Request("Z_OBJ", Par("OBJ", Bytes(id2, 16))));
    ASSERT_EQ(Name(h), "Z_OBJ");
    RFC_PARAMETER p[] = {{"OBJ", 3, RFCTYPE_IUNKNOWN, sizeof back, &back}, {}};
    ASSERT_EQ(ab_rfcxgdata(h, p, nullptr), 0);
    EXPECT_EQ(back, far2);
    // A driver record sized for 4-byte pointers is refused.
    RemObjDriver d = TestDriver();
    d.size = 52;
    EXPECT_EQ(RemObjInstallDriver(RFCTYPE_IUNKNOWN, &d), 1);
    d.size = sizeof d;
    d.version = 2;
    EXPECT_EQ(RemObjInstallDriver(RFCTYPE_IUNKNOWN, &d), 1);
    EXPECT_EQ(RemObjInstallDriver(REMOBJ_TYPES, &testDriver), 1);
}

// ---- calls on the partner ----

// SYSTEM_CREATE_INSTANCE on the partner: the call's parameters as the
// partner reads them, and its three kinds of answer.
TEST_F(RemObj, CreateInstanceOnThePartner)
{
    WithDriver();
    const std::string created = IdOf(9);
    const struct {
        const char *what;
        std::string answer;
        int rc;
        std::string message;
        bool object;
    } cases[] = {
        {"created", Head() + It(0x0500) + Par("SUBRC", I32(0)) + Par("OBJECT", created) + It(0xFFFF), 0, "", true},
        {"refused", Head() + It(0x0500) + Par("SUBRC", I32(4)) + Par("MESSAGE", "no such class   ") + It(0xFFFF), 1,
         "no such class", false},
        {"exception", Head() + It(0x0500) + It(0x0401, "NOT_ALLOWED") + It(0xFFFF), RFC_EXCEPTION,
         "NOT_ALLOWED raised.", false},
        // The partner's whole field: cut to the buffer.
        {"refused at length", Head() + It(0x0500) + Par("SUBRC", I32(4)) + Par("MESSAGE", std::string(256, 'M')) +
                                  It(0xFFFF),
         1, std::string(REMOBJ_MESSAGE_SIZE - 1, 'M'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memdrv::Endpoint *ep;
        RFC_CONN_HANDLE h = memdrv::openClient(&ep);
        ASSERT_NE(h, 0u);
        ep->reply(c.answer);
        unsigned char rotid[16];
        memcpy(rotid, IdOf(3).data(), 16);
        char message[REMOBJ_MESSAGE_SIZE] = "x";
        void *object = &object;
        const RFC_DRIVER_CALLBACKS *cb = rfc_driver_callbacks();
        EXPECT_EQ(cb->RemObjProxyCreateInstance(h, L"r3com://h/Calc", L"{IF}", rotid, sizeof(void *),
                                                RFCTYPE_IUNKNOWN, message, &object),
                  c.rc);
        EXPECT_EQ(message, c.message);
        auto call = Items(ep->sent);
        EXPECT_EQ(DataOf(call, 0x0102), "SYSTEM_CREATE_INSTANCE");
        auto v = Values(call);
        EXPECT_EQ(v["CLASS"], W(L"r3com://h/Calc"));
        EXPECT_EQ(v["INTERFACE"], W(L"{IF}"));
        EXPECT_EQ(v["ROTID"], IdOf(3));
        if (c.object) {
            ASSERT_NE(object, nullptr);
            RemObjStub *s;
            ASSERT_EQ(RotGetById(ab_rfcrot(h), (const unsigned char *)created.data(), &s), 0);
            EXPECT_EQ(s->object, object);
            EXPECT_EQ(counts.proxies, 1);
        } else {
            EXPECT_EQ(object, nullptr);
        }
        if (ab_rfccntl(h) != nullptr) {
            ab_rfcclose(h);
            ab_rfcfree(h);
        }
    }
}

// A driver's method call on a proxy: SYSTEM_INVOKE with the proxy's
// identifier, invocation data, flags and the wide method name, parameters
// with their descriptions; the answer's values go to the receiver, an
// exception too. A named function (flags 0) goes by name, at most 30 bytes.
TEST_F(RemObj, MethodCallsOnThePartner)
{
    WithDriver();
    const std::string proxyId = IdOf(42);
    const struct {
        const char *what;
        std::string answer;
        int rc;
        int32_t value;
        const wchar_t *exception;
    } cases[] = {
        {"values", Head() + It(0x0500) + Par("VALUE", I32(1234)) + It(0xFFFF), 0, 1234, nullptr},
        {"exception", Head() + It(0x0500) + It(0x0401, "NOT_FOUND") + It(0xFFFF), 2, 0, L"NOT_FOUND"},
        {"system failure", Head() + It(0x0500) + It(0x0402, "gone") + It(0xFFFF), 1, 0, L"SYSTEM_FAILURE: gone"},
    };
    const RFC_DRIVER_CALLBACKS *cb = rfc_driver_callbacks();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memdrv::Endpoint *ep;
        RFC_CONN_HANDLE h = memdrv::openClient(&ep);
        ASSERT_NE(h, 0u);
        ep->reply(c.answer);
        void *proxy;
        unsigned type;
        ASSERT_EQ(RemObjGetAnyObjectFromId(h, (const unsigned char *)proxyId.data(), RFCTYPE_IUNKNOWN, &proxy, &type),
                  0);
        ASSERT_NE(proxy, nullptr);
        RFC_CALL_CONTEXT *call = nullptr;
        ASSERT_EQ(cb->xdrvCallInit(h, proxy, RFCTYPE_IUNKNOWN, 5, 1, L"GET", &call), 0);
        ASSERT_NE(call, nullptr);
        RFC_TYPE_INFO t = {};
        t.kind = RFC_TI_ELEM;
        t.rfctype = RFCTYPE_INT;
        t.length = 4;
        int32_t key = 77;
        ASSERT_EQ(cb->xdrvSendParameter(call, 1, L"KEY", 3, &t, &key), 0);
        TReceiver r;
        r.value = ReceiveValue;
        EXPECT_EQ(cb->xdrvCallDo(call, &r, 0), c.rc);
        auto items = Items(ep->sent);
        EXPECT_EQ(DataOf(items, 0x0102), "SYSTEM_INVOKE");
        EXPECT_EQ(DataOf(items, 0x0341), proxyId);
        EXPECT_EQ(DataOf(items, 0x0190), W(L"GET"));
        EXPECT_EQ(DataOf(items, 0x020F), W(L"KEY"));
        EXPECT_EQ(rfcpy::hex(DataOf(items, 0x0200)), rfcpy::hex(I32(1)));
        EXPECT_EQ(rfcpy::hex(DataOf(items, 0x0194)), rfcpy::hex(I32(1)));
        if (c.exception == nullptr) {
            ASSERT_EQ(r.used, 1);
            EXPECT_EQ(r.slots[0], c.value);
            EXPECT_TRUE(r.exceptions.empty());
        } else {
            ASSERT_EQ(r.exceptions.size(), 1u);
            EXPECT_EQ(r.exceptions[0], c.exception);
        }
        if (ab_rfccntl(h) != nullptr) {
            EXPECT_EQ(cntl(h)->nesting, 0u);
            ab_rfcclose(h);
            ab_rfcfree(h);
        }
    }
    // A named function: its name and the parameter's as text.
    memdrv::Endpoint *ep;
    RFC_CONN_HANDLE h = memdrv::openClient(&ep);
    RFC_CALL_CONTEXT *call = nullptr;
    ASSERT_EQ(cb->xdrvCallInit(h, nullptr, 0, 0, 0, L"Z_NAMED_FUNCTION", &call), 0);
    int32_t n = 1;
    RFC_TYPE_INFO t = {};
    t.kind = RFC_TI_ELEM;
    t.rfctype = RFCTYPE_INT;
    t.length = 4;
    ASSERT_EQ(cb->xdrvSendParameter(call, 1, L"N", 0, &t, &n), 0);
    ASSERT_EQ(cb->xdrvCallDo(call, nullptr, 1), 0);
    auto items = Items(ep->sent);
    EXPECT_EQ(DataOf(items, 0x0102), "Z_NAMED_FUNCTION");
    EXPECT_EQ(rfcpy::hex(Values(items)["N"]), rfcpy::hex(I32(1)));
    clearTrace();
    EXPECT_EQ(cb->xdrvCallInit(h, nullptr, 0, 0, 0, L"Z_A_NAME_OF_MORE_THAN_30_BYTES_", &call), 1);
    EXPECT_NE(trace().find("cannot initialize RFC call [REMOBJ_CALL_INIT_ERROR]"), std::string::npos);
}
