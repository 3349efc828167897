// Object identifiers and the running-object table: the generator under a
// clock that stands still, the text form both ways, the three hashes against
// a Python model written from their rules (rotmodel.py), and the table's
// operations against a map model over random sequences, with conflicts of
// identifiers, addresses and names. Stubs come from the runtime storage, so
// a stub released twice or never shows up under ASan and LSan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rfcengine.h"
#include "rfcrot.h"
#include "rstg.h"

namespace {

std::string Bytes(const unsigned char *p, size_t n = 16)
{
    return std::string((const char *)p, n);
}

uint32_t Word0(const unsigned char id[16])
{
    uint32_t w;
    memcpy(&w, id, 4);
    return w;
}

uint16_t Half(const unsigned char id[16], int at)
{
    uint16_t v;
    memcpy(&v, id + at, 2);
    return v;
}

bool LittleEndian()
{
    const uint32_t one = 1;
    return *(const unsigned char *)&one == 1;
}

// ---- seams ----

uint32_t frozen_now;
uint32_t FrozenClock(void)
{
    return frozen_now;
}

int HostTenOneTwoThree(unsigned char addr[4])
{
    static const unsigned char a[4] = {10, 1, 2, 3};
    memcpy(addr, a, 4);
    return 0;
}

int HostLoopback(unsigned char addr[4])
{
    static const unsigned char a[4] = {127, 0, 0, 1};
    memcpy(addr, a, 4);
    return 0;
}

int HostNone(unsigned char *)
{
    return 1;
}

class RotIdentifiers : public ::testing::Test {
protected:
    void SetUp() override { SapUUIDReset(); }
    void TearDown() override
    {
        SapUUIDSetSeams(nullptr, nullptr);
        SapUUIDReset();
    }
};

} // namespace

// A second that sees 65536 identifiers: each of the first 65535 counts up
// the low half of the start time (wrapping within 16 bits, the high half
// kept); the 65536th brings the counter back to its start, so it starts
// again from the clock with the clock counter (byte 9) one higher; the
// 65537th counts on from there. When the clock has moved on at the next
// wrap the clock counter stays, and a clock that went back raises it again.
// No identifier repeats.
TEST_F(RotIdentifiers, SixtyFiveThousandFiveHundredThirtySixInOneSecond)
{
    const uint32_t T = 0x5F5EFFF0u;  // the low half wraps 15 identifiers in
    frozen_now = T;
    SapUUIDSetSeams(FrozenClock, HostTenOneTwoThree);
    std::set<std::string> seen;
    unsigned char id[16];
    const unsigned char node[6] = {0, 0, 10, 1, 2, 3};
    for (uint32_t k = 1; k <= 65535; k++) {
        SapUUIDCreate(id);
        ASSERT_TRUE(seen.insert(Bytes(id)).second) << k;
        ASSERT_EQ(Word0(id), (T & 0xFFFF0000u) | ((T + k) & 0xFFFFu)) << k;
        ASSERT_EQ(Half(id, 4), (uint16_t)T) << k;
        ASSERT_EQ(id[9], 0) << k;
    }
    EXPECT_EQ(Half(id, 6), (uint16_t)getpid());
    EXPECT_EQ(id[8], 0xE1);
    EXPECT_EQ(Bytes(id + 10, 6), Bytes(node, 6));

    SapUUIDCreate(id);  // the 65536th
    EXPECT_TRUE(seen.insert(Bytes(id)).second);
    EXPECT_EQ(Word0(id), T);
    EXPECT_EQ(Half(id, 4), (uint16_t)T);
    EXPECT_EQ(id[9], 1);
    RotIdCreate(id);  // the 65537th
    EXPECT_TRUE(seen.insert(Bytes(id)).second);
    EXPECT_EQ(Word0(id), (T & 0xFFFF0000u) | ((T + 1) & 0xFFFFu));
    EXPECT_EQ(id[9], 1);

    // The clock moves on before the next wrap: the wrap takes the new time,
    // byte 9 stays.
    frozen_now = T + 1;
    for (uint32_t k = 2; k <= 65536; k++) {
        SapUUIDCreate(id);
        ASSERT_TRUE(seen.insert(Bytes(id)).second) << k;
    }
    EXPECT_EQ(Word0(id), T + 1);
    EXPECT_EQ(Half(id, 4), (uint16_t)(T + 1));
    EXPECT_EQ(id[9], 1);

    // The clock goes back: the wrap takes that time and raises byte 9.
    frozen_now = T - 5;
    for (uint32_t k = 1; k <= 65536; k++) {
        SapUUIDCreate(id);
        ASSERT_TRUE(seen.insert(Bytes(id)).second) << k;
    }
    EXPECT_EQ(Word0(id), T - 5);
    EXPECT_EQ(id[9], 2);
    EXPECT_EQ(id[8], 0xE1);
    EXPECT_EQ(seen.size(), 3u * 65536);
}

// The node is the host's IPv4 address behind two zero bytes (kind 1), or
// six random bytes (kind 2) when the host has no address or only loopback.
// Random nodes come from the system's source: two starts of the generator
// in the same second of the same process, with the C library's generator
// seeded alike both times, still get different nodes.
TEST_F(RotIdentifiers, NodeIsTheHostAddressOrRandom)
{
    frozen_now = 1700000000u;
    const unsigned char addr[6] = {0, 0, 10, 1, 2, 3};
    SapUUIDSetSeams(FrozenClock, HostTenOneTwoThree);
    unsigned char id[16];
    SapUUIDCreate(id);
    EXPECT_EQ(id[8], 0xE1);
    EXPECT_EQ(Bytes(id + 10, 6), Bytes(addr, 6));

    struct {
        const char *name;
        SapUUIDHostFn host;
    } cases[] = {{"no address", HostNone}, {"loopback", HostLoopback}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SapUUIDSetSeams(FrozenClock, c.host);
        std::set<std::string> nodes;
        for (int round = 0; round < 4; round++) {
            srand(1);
            SapUUIDReset();
            SapUUIDCreate(id);
            EXPECT_EQ(id[8], 0xE2);
            EXPECT_EQ(id[9], 0);
            EXPECT_EQ(Word0(id), frozen_now + 1);
            EXPECT_EQ(Half(id, 6), (uint16_t)getpid());
            nodes.insert(Bytes(id + 10, 6));
        }
        EXPECT_EQ(nodes.size(), 4u);
    }
}

// Without seams the node is what the host's own name resolves to, as
// Python's resolver sees it; loopback or no answer gives a random node.
TEST_F(RotIdentifiers, DefaultNodeFollowsTheHostName)
{
    std::string out = rfcpy::run("rotmodel.py", "host");
    std::vector<std::string> l = rfcpy::lines(out);
    ASSERT_EQ(l.size(), 1u) << out;
    unsigned char id[16];
    SapUUIDCreate(id);
    unsigned a[4];
    if (l[0] == "-" || l[0] == "127.0.0.1" || sscanf(l[0].c_str(), "%u.%u.%u.%u", a, a + 1, a + 2, a + 3) != 4) {
        EXPECT_EQ(id[8], 0xE2) << l[0];
    } else {
        EXPECT_EQ(id[8], 0xE1) << l[0];
        const unsigned char node[6] = {0, 0, (unsigned char)a[0], (unsigned char)a[1], (unsigned char)a[2],
                                       (unsigned char)a[3]};
        EXPECT_EQ(Bytes(id + 10, 6), Bytes(node, 6));
    }
}

// The text form: host-order fields, upper-case digits, 38 characters; scan
// gives back the same 16 bytes, for fixed and for random identifiers.
TEST_F(RotIdentifiers, PrintAndScanRoundTrip)
{
    char text[ROT_ID_TEXT];
    unsigned char id[16], back[16];
    for (int i = 0; i < 16; i++)
        id[i] = (unsigned char)(i * 0x11 + 0x0A);
    EXPECT_EQ(SapUUIDPrint(id, text), text);
    EXPECT_EQ(strlen(text), 38u);
    if (LittleEndian()) {
        EXPECT_STREQ(text, "{3D2C1B0A-5F4E-8170-92A3-B4C5D6E7F809}");
    }
    EXPECT_STREQ(RotIdPrint(id, text), text);
    ASSERT_EQ(RotIdScan(text, back), 1);
    EXPECT_EQ(Bytes(back), Bytes(id));

    std::mt19937 rng(27);
    for (int n = 0; n < 2000; n++) {
        if (n % 2 == 0)
            SapUUIDCreate(id);
        else
            for (auto &b : id)
                b = (unsigned char)rng();
        SapUUIDPrint(id, text);
        memset(back, 0x5A, sizeof back);
        ASSERT_EQ(RotIdScan(text, back), 1) << text;
        ASSERT_EQ(Bytes(back), Bytes(id)) << text;
    }

    RotIdInitialize(id);
    EXPECT_EQ(RotIdIsInitial(id), 1);
    EXPECT_EQ(RotIdIsInitial(nullptr), 1);
    id[15] = 1;
    EXPECT_EQ(RotIdIsInitial(id), 0);
    EXPECT_STREQ(SapUUIDPrint(id, text), "{00000000-0000-0000-0000-000000000001}");
}

// Texts the scanner takes and refuses. A refused text leaves the
// identifier as it was.
TEST_F(RotIdentifiers, ScanTakesOnlyTheWholeForm)
{
    const std::string good = "{0123ABCD-4567-89EF-0011-223344556677}";
    struct {
        std::string text;
        int result;
    } cases[] = {
        {good, 1},
        {"{0123abcd-4567-89ef-0011-223344556677}", 1},         // lower case
        {good + " and more", 1},                                 // what follows is not looked at
        {good.substr(0, 35) + "}", 0},                           // missing its last byte pair
        {good.substr(0, 37), 0},                                 // no closing brace
        {good.substr(0, 20), 0},
        {"", 0},
        {"{", 0},
        {"0123ABCD-4567-89EF-0011-223344556677}", 0},          // no opening brace
        {"{123ABCD-4567-89EF-0011-223344556677}", 0},           // a digit short
        {"{0x23ABCD-4567-89EF-0011-223344556677}", 0},
        {"{ 123ABCD-4567-89EF-0011-223344556677}", 0},
        {"{0123ABCD-4567-89EF-00112233-44556677}", 0},         // dash in the wrong place
        {"{0123ABCD-4567-89EF-0011-22334455667G}", 0},
        {"{0123ABCD-4567-89EF-0011-223344556677]", 0},
        {"{0123ABCD:4567-89EF-0011-223344556677}", 0},
    };
    for (const auto &c : cases) {
        unsigned char id[16];
        memset(id, 0x5A, sizeof id);
        EXPECT_EQ(RotIdScan(c.text.c_str(), id), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(Bytes(id), std::string(16, 0x5A)) << c.text;
        }
    }
    unsigned char id[16];
    EXPECT_EQ(RotIdScan(nullptr, id), 0);
    ASSERT_EQ(RotIdScan(good.c_str(), id), 1);
    EXPECT_EQ(Word0(id), 0x0123ABCDu);
    EXPECT_EQ(Half(id, 4), 0x4567);
    EXPECT_EQ(Half(id, 6), 0x89EF);
    const unsigned char tail[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    EXPECT_EQ(Bytes(id + 8, 8), Bytes(tail, 8));
}

// ---- the table ----

namespace {

RemObjStub *NewStub(const unsigned char id[16], void *object, const char *name)
{
    auto *s = (RemObjStub *)ab_resize(nullptr, 0, 0, "rfcrot_test", sizeof(RemObjStub), 0);
    memset(s, 0, sizeof *s);
    memcpy(s->id, id, 16);
    s->object = object;
    s->name = (char *)name;
    return s;
}

void IdOf(unsigned n, unsigned char id[16])
{
    memset(id, 0, 16);
    memcpy(id, &n, sizeof n);
    id[15] = 0xA5;
}

// Where an entry lies in an index's directory; -1 when nowhere.
long SlotOf(FastIndex *fi, const RemObjStub *s)
{
    for (uint32_t i = 0; fi->dir != nullptr && i < fi->size; i++)
        if (fi->dir[i] == (uintptr_t)s)
            return (long)i;
    return -1;
}

// Live blocks of the runtime storage. Its blocks stay reachable through
// the storage's own list, so LSan does not see one left behind: counting
// them does.
size_t LiveBlocks()
{
    size_t blocks = 0;
    rstg_get_stats(&blocks, nullptr, nullptr, nullptr);
    return blocks;
}

std::string HexAddr(const void *p)
{
    char b[32];
    snprintf(b, sizeof b, "%llx", (unsigned long long)(uintptr_t)p);
    return b;
}

} // namespace

class RotTable : public RfcEngine {};

// Each index hashes its key by its rule and so puts the first entry of a
// fresh index at the slot the Python model names; the exported hashes give
// the model's values for identifiers, 64-bit addresses (the upper half
// counts: a and a + 2^32 differ) and names with bytes above 127.
TEST_F(RotTable, HashesAgainstThePythonModel)
{
    std::mt19937_64 rng(8133);
    std::vector<std::string> ids;
    std::vector<uintptr_t> addrs = {1, 0x1000, 0x100001000ull, 0x200001000ull, 0x7FFF12345678ull,
                                    0xFFFFFFFFFFFFFFFFull, 0x80000000ull, 0xDEADBEEFull};
    std::vector<std::string> names = {"", "a", "ZPAD", "r3com://host/obj", "\xE4\xF6\xFC\xFF",
                                      std::string(300, 'x')};
    ids.push_back(std::string(16, '\0'));
    ids.push_back(std::string(16, '\xFF'));
    for (int i = 0; i < 40; i++) {
        std::string s(16, 0);
        for (auto &c : s)
            c = (char)rng();
        ids.push_back(s);
        addrs.push_back((uintptr_t)rng());
        addrs.push_back((uintptr_t)(rng() & 0xFFFFFFFFull));
        std::string n(1 + rng() % 40, 0);
        for (auto &c : n)
            c = (char)(1 + rng() % 255);
        names.push_back(n);
    }
    std::string input;
    for (const auto &s : ids)
        input += "I " + rfcpy::hex(s) + "\n";
    for (uintptr_t a : addrs)
        input += "A " + HexAddr((const void *)a) + "\n";
    for (const auto &n : names)
        input += "N " + (n.empty() ? std::string("-") : rfcpy::hex(n)) + "\n";
    std::vector<std::string> model = rfcpy::lines(rfcpy::run("rotmodel.py", "", input));
    ASSERT_EQ(model.size(), ids.size() + addrs.size() + names.size());

    size_t row = 0;
    auto expect = [&](uint32_t hash, long slot, const std::string &what) {
        unsigned long mh = 0, ms = 0;
        ASSERT_EQ(sscanf(model[row].c_str(), "%lu %lu", &mh, &ms), 2) << model[row];
        EXPECT_EQ(hash, mh) << what;
        EXPECT_GE(slot, 0) << what;
        EXPECT_EQ((unsigned long)slot, ms) << what;
        row++;
    };
    for (const auto &s : ids) {
        ROT *t;
        ASSERT_EQ(RotNew(1, &t), 0);
        RemObjStub *st = NewStub((const unsigned char *)s.data(), nullptr, nullptr);
        ASSERT_EQ(RotRegister(t, st), 0);
        expect(RotHashId(s.data()), SlotOf(RotGetMainIndex(t), st), "id " + rfcpy::hex(s));
        RotDelete(t);
    }
    unsigned char id[16];
    IdOf(1, id);
    for (uintptr_t a : addrs) {
        ROT *t;
        ASSERT_EQ(RotNew(1, &t), 0);
        RemObjStub *st = NewStub(id, (void *)a, nullptr);
        ASSERT_EQ(RotRegister(t, st), 0);
        expect(RotHashAddr((const void *)a), SlotOf(RotGetAddrIndex(t), st), "address " + HexAddr((void *)a));
        RotDelete(t);
    }
    for (const auto &n : names) {
        ROT *t;
        ASSERT_EQ(RotNew(1, &t), 0);
        RemObjStub *st = NewStub(id, nullptr, n.c_str());
        ASSERT_EQ(RotRegister(t, st), 0);
        expect(RotHashName(n.c_str()), SlotOf(t->byName, st), "name " + rfcpy::hex(n));
        RotDelete(t);
    }
    if (sizeof(void *) == 8) {
        EXPECT_NE(RotHashAddr((const void *)0x100001000ull), RotHashAddr((const void *)0x200001000ull));
    }
}

// Random sequences of registrations, releases and lookups against a map
// model, on tables with and without names. Keys come from small sets so
// that identifiers, addresses and names collide often; addresses include
// ones that differ only above 32 bits. The model: a known identifier is
// refused (3, the stub stays the caller's); a known address gives 4 and the
// stub stays under its identifier; a known name is passed over. A release
// takes the stub out of each index only where it is the entry.
TEST_F(RotTable, OperationsAgainstAMapModel)
{
    const char *const nameSet[] = {nullptr, "alpha", "beta", "gamma", "delta", "A", "alpha2", ""};
    std::vector<void *> addrSet = {nullptr};
    for (uintptr_t k = 1; k <= 6; k++) {
        addrSet.push_back((void *)(0x1000 * k));
        if (sizeof(void *) == 8)
            addrSet.push_back((void *)((k << 32) | 0x1000));
    }
    for (int withNames = 0; withNames <= 1; withNames++) {
        SCOPED_TRACE(withNames ? "with names" : "without names");
        std::mt19937 rng(42 + withNames);
        size_t blocks = LiveBlocks();
        ROT *t;
        ASSERT_EQ(RotNew(withNames, &t), 0);
        ASSERT_EQ(t->byName != nullptr, withNames == 1);
        std::map<std::string, RemObjStub *> byId;
        std::map<void *, RemObjStub *> byAddr;
        std::map<std::string, RemObjStub *> byName;

        auto check_all = [&](int step) {
            for (unsigned n = 0; n < 24; n++) {
                unsigned char id[16];
                IdOf(n, id);
                RemObjStub *s = (RemObjStub *)1;
                auto it = byId.find(Bytes(id));
                ASSERT_EQ(RotGetById(t, id, &s), it != byId.end() ? 0 : 2) << step << " id " << n;
                ASSERT_EQ(s, it != byId.end() ? it->second : nullptr) << step;
            }
            for (void *a : addrSet) {
                RemObjStub *s = (RemObjStub *)1;
                auto it = byAddr.find(a);
                ASSERT_EQ(RotGetByAddr(t, a, &s), it != byAddr.end() ? 0 : 2) << step << " addr " << a;
                ASSERT_EQ(s, it != byAddr.end() ? it->second : nullptr) << step;
            }
            for (const char *nm : nameSet) {
                if (nm == nullptr)
                    continue;
                RemObjStub *s = (RemObjStub *)1;
                auto it = byName.find(nm);
                ASSERT_EQ(RotGetByName(t, nm, &s), it != byName.end() ? 0 : 2) << step << " name " << nm;
                ASSERT_EQ(s, it != byName.end() ? it->second : nullptr) << step;
            }
        };

        for (int step = 0; step < 6000; step++) {
            unsigned char id[16];
            IdOf(rng() % 24, id);
            int op = (int)(rng() % 10);
            if (op < 5) {
                void *a = addrSet[rng() % addrSet.size()];
                const char *nm = nameSet[rng() % 8];
                RemObjStub *s = NewStub(id, a, nm);
                int expected = 0;
                if (byId.count(Bytes(id))) {
                    expected = 3;
                } else {
                    byId[Bytes(id)] = s;
                    if (a != nullptr && byAddr.count(a))
                        expected = 4;
                    else if (a != nullptr)
                        byAddr[a] = s;
                    if (withNames && nm != nullptr && expected == 0 && !byName.count(nm))
                        byName[nm] = s;
                }
                ASSERT_EQ(RotRegister(t, s), expected) << step;
                if (expected == 3)
                    ab_storfree(s, RSTG_FREE_ONE);
            } else if (op < 8) {
                auto it = byId.find(Bytes(id));
                int expected = it != byId.end() ? 0 : 2;
                if (it != byId.end()) {
                    RemObjStub *s = it->second;
                    byId.erase(it);
                    if (s->object != nullptr && byAddr.count(s->object) && byAddr[s->object] == s)
                        byAddr.erase(s->object);
                    if (s->name != nullptr && byName.count(s->name) && byName[s->name] == s)
                        byName.erase(s->name);
                }
                ASSERT_EQ(RotRelease(t, id), expected) << step;
            } else {
                ASSERT_NO_FATAL_FAILURE(check_all(step));
            }
            ASSERT_EQ(t->count, byId.size()) << step;
        }
        ASSERT_NO_FATAL_FAILURE(check_all(-1));
        // Whatever is left goes with the table, each stub once.
        RotDelete(t);
        EXPECT_EQ(LiveBlocks(), blocks);
    }
}

// A second stub on an address already registered: 4, findable by its
// identifier, and releasing it leaves the first stub's address entry. A
// name matches only exactly; without names lookups by name give 2.
TEST_F(RotTable, AddressAndNameConflicts)
{
    ROT *t;
    ASSERT_EQ(RotNew(1, &t), 0);
    unsigned char id1[16], id2[16], id3[16];
    IdOf(1, id1);
    IdOf(2, id2);
    IdOf(3, id3);
    void *obj = (void *)0x7F0000001000ull;
    RemObjStub *a = NewStub(id1, obj, "Object");
    RemObjStub *b = NewStub(id2, obj, "Object");
    RemObjStub *c = NewStub(id1, nullptr, nullptr);
    clearTrace();
    EXPECT_EQ(RotRegister(t, a), 0);
    EXPECT_EQ(RotRegister(t, b), 4);
    std::string tr = trace();
    EXPECT_NE(tr.find("RFC_OBJECT_ALREADY_THERE"), std::string::npos) << tr;
    EXPECT_NE(tr.find("Address 0x7f0000001000 already registered."), std::string::npos) << tr;
    EXPECT_EQ(RotRegister(t, c), 3);
    tr = trace();
    EXPECT_NE(tr.find("RFC_CANNOT_REGISTER"), std::string::npos) << tr;
    EXPECT_NE(tr.find("Cannot register object, id already known"), std::string::npos) << tr;
    ab_storfree(c, RSTG_FREE_ONE);

    RemObjStub *s;
    EXPECT_EQ(RotGetById(t, id2, &s), 0);
    EXPECT_EQ(s, b);
    EXPECT_EQ(RotGetByAddr(t, obj, &s), 0);
    EXPECT_EQ(s, a);
    EXPECT_EQ(RotGetByName(t, "Object", &s), 0);
    EXPECT_EQ(s, a);
    EXPECT_EQ(RotGetByName(t, "object", &s), 2);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(RotGetByName(t, "Objec", &s), 2);
    EXPECT_EQ(RotGetByName(t, "Object ", &s), 2);

    EXPECT_EQ(RotRelease(t, id2), 0);
    EXPECT_EQ(RotRelease(t, id2), 2);
    EXPECT_EQ(RotGetByAddr(t, obj, &s), 0);
    EXPECT_EQ(s, a);
    EXPECT_EQ(RotGetByName(t, "Object", &s), 0);
    EXPECT_EQ(s, a);
    EXPECT_EQ(RotRelease(t, id1), 0);
    EXPECT_EQ(RotGetByAddr(t, obj, &s), 2);
    EXPECT_EQ(RotGetByName(t, "Object", &s), 2);
    EXPECT_EQ(RotGetById(t, id1, &s), 2);
    EXPECT_EQ(RotReleaseAll(t), 0);
    RotDelete(t);
    RotDelete(nullptr);
    EXPECT_EQ(RotRelease(nullptr, id1), 2);
    EXPECT_EQ(RotGetById(nullptr, id1, &s), 2);
    EXPECT_EQ(RotRegister(nullptr, nullptr), 5);

    ROT *plain;
    ASSERT_EQ(RotNew(0, &plain), 0);
    RemObjStub *d = NewStub(id3, obj, "Object");
    EXPECT_EQ(RotRegister(plain, d), 0);
    EXPECT_EQ(RotGetByName(plain, "Object", &s), 2);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(RotGetByAddr(plain, obj, &s), 0);
    RotDelete(plain);
}

// A table holds at most ROT_MAX_OBJECTS stubs: a partner that keeps naming
// new identifiers gets 1 beyond that, and the table stays usable; after a
// release there is room for one more. RotDelete frees them all.
TEST_F(RotTable, HoldsAtMostTheBoundOfStubs)
{
    ROT *t;
    ASSERT_EQ(RotNew(1, &t), 0);
    unsigned char id[16], first[16];
    std::mt19937 rng(131072);
    for (uint32_t n = 0; n < ROT_MAX_OBJECTS; n++) {
        for (auto &b : id)
            b = (unsigned char)rng();
        if (n == 0)
            memcpy(first, id, 16);
        ASSERT_EQ(RotRegister(t, NewStub(id, nullptr, nullptr)), 0) << n;
    }
    clearTrace();
    for (auto &b : id)
        b = (unsigned char)rng();
    RemObjStub *extra = NewStub(id, nullptr, nullptr);
    EXPECT_EQ(RotRegister(t, extra), 1);
    EXPECT_NE(trace().find("Cannot register object, table full"), std::string::npos);
    RemObjStub *s;
    EXPECT_EQ(RotGetById(t, id, &s), 2);
    EXPECT_EQ(RotGetById(t, first, &s), 0);
    EXPECT_EQ(RotRelease(t, first), 0);
    EXPECT_EQ(RotRegister(t, extra), 0);
    EXPECT_EQ(t->count, (uint32_t)ROT_MAX_OBJECTS);
    RotDelete(t);
}

// Memory short while a table is made: 1 and nothing left behind, whichever
// of the four allocations fails.
namespace {
int allocs_left = -1;
void *CountingAllocator(void *old, size_t size)
{
    if (size == 0) {
        free(old);
        return nullptr;
    }
    if (allocs_left == 0)
        return nullptr;
    if (allocs_left > 0)
        allocs_left--;
    return realloc(old, size);
}
} // namespace

TEST_F(RotTable, MemoryShortWhileMakingATable)
{
    for (int k = 0; k <= 3; k++) {
        ROT *t = (ROT *)1;
        rstg_set_alloc_f(CountingAllocator);
        allocs_left = k;
        int rc = RotNew(1, &t);
        allocs_left = -1;
        rstg_set_alloc_f(nullptr);
        EXPECT_EQ(rc, 1) << k;
        EXPECT_EQ(t, nullptr) << k;
    }
    ROT *t;
    rstg_set_alloc_f(CountingAllocator);
    allocs_left = 4;
    EXPECT_EQ(RotNew(1, &t), 0);
    allocs_left = -1;
    RotDelete(t);
    rstg_set_alloc_f(nullptr);
}

// The connection's table: made with names on first use, the same one after,
// and gone with its stubs and indexes when the connection closes: closing
// a connection with a table frees exactly the blocks the table added more
// than closing one without.
TEST_F(RotTable, EachConnectionHasItsOwnTable)
{
    RFC_CONN_HANDLE h1 = memdrv::acceptServer();
    RFC_CONN_HANDLE h2 = memdrv::acceptServer();
    ASSERT_NE(h1, 0u);
    ASSERT_NE(h2, 0u);
    EXPECT_EQ(cntl(h1)->rot, nullptr);
    size_t before = LiveBlocks();
    ROT *t = ab_rfcrot(h1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->withNames, 1);
    EXPECT_EQ(ab_rfcrot(h1), t);
    EXPECT_NE(ab_rfcrot(h2), t);
    EXPECT_EQ(ab_rfcrot(0), nullptr);
    RotDelete(cntl(h2)->rot);
    cntl(h2)->rot = nullptr;
    unsigned char id[16];
    for (int i = 0; i < 50; i++) {
        SapUUIDCreate(id);
        ASSERT_EQ(RotRegister(t, NewStub(id, (void *)(uintptr_t)(0x1000 + i), "n")), 0);
    }
    size_t added = LiveBlocks() - before;
    EXPECT_GE(added, 54u);  // the table, three indexes, fifty stubs

    size_t b = LiveBlocks();
    ab_rfcclose(h2);
    ab_rfcfree(h2);
    size_t without = b - LiveBlocks();
    b = LiveBlocks();
    ab_rfcclose(h1);
    ab_rfcfree(h1);
    EXPECT_EQ(ab_rfccntl(h1), nullptr);
    EXPECT_EQ(b - LiveBlocks(), without + added);
}

// When a connection's table cannot be made the process ends with the
// runtime error ROT_NO_MEMORY.
TEST_F(RotTable, NoMemoryForTheTableIsARuntimeError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RFC_CONN_HANDLE h = memdrv::acceptServer();
    ASSERT_NE(h, 0u);
    EXPECT_EXIT(
        {
            ab_RabaxExitHook([](const char *function, const char *name, int, const char *, const char *const *,
                                int) { fprintf(stderr, "RABAX %s %s\n", name, function); });
            rstg_set_alloc_f(CountingAllocator);
            allocs_left = 0;
            ab_rfcrot(h);
        },
        ::testing::ExitedWithCode(255), "RABAX ROT_NO_MEMORY ab_rfcrot");
}

// The partner's release item (0x0340) for a registered identifier releases
// its stub through the connection's table; an item of another length and
// an unknown identifier change nothing.
TEST_F(RotTable, ThePartnerReleasesAnObject)
{
    std::string stream;
    for (const std::string &l : rfcpy::lines(rfcpy::run("rfcstreams.py", ""))) {
        auto w = rfcpy::words(l);
        if (w.size() == 2 && w[0] == "object_release")
            stream = rfcpy::unhex(w[1]);
    }
    ASSERT_FALSE(stream.empty());
    RFC_CONN_HANDLE h = memdrv::acceptServer();
    ROT *t = ab_rfcrot(h);
    unsigned char idY[16], idX[16], other[16];
    memset(idY, 'y', 16);
    memset(idX, 'x', 16);
    SapUUIDCreate(other);
    ASSERT_EQ(RotRegister(t, NewStub(idY, (void *)0x4000, "obj")), 0);
    ASSERT_EQ(RotRegister(t, NewStub(idX, nullptr, nullptr)), 0);
    ASSERT_EQ(RotRegister(t, NewStub(other, nullptr, nullptr)), 0);
    Feed(h, stream);
    char fname[30];
    ASSERT_EQ(ab_rfcxfname(h, fname, sizeof fname), 0);
    int32_t value = 0;
    RFC_PARAMETER p[] = {{"P_INT", 5, RFCTYPE_INT, 4, &value}, {}};
    RFC_TABLE tables[] = {{}};
    EXPECT_EQ(ab_rfcxgdata(h, p, tables), 0);
    EXPECT_EQ(value, 4);
    RemObjStub *s;
    EXPECT_EQ(RotGetById(t, idY, &s), 2);
    EXPECT_EQ(RotGetByAddr(t, (void *)0x4000, &s), 2);
    EXPECT_EQ(RotGetByName(t, "obj", &s), 2);
    EXPECT_EQ(RotGetById(t, idX, &s), 0);  // its item had 15 bytes
    EXPECT_EQ(RotGetById(t, other, &s), 0);
}
