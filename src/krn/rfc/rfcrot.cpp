// Object identifiers and the running-object table.
#include "rfcrot.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "abrabax.h"
#include "abrfcio.h"
#include "ni.h"
#include "rfcobj.h"
#include "rstg.h"

static const char SOURCE[] = "rfcrot";

// ---- identifiers ----

static uint32_t system_clock(void)
{
    return (uint32_t)time(nullptr);
}

// The own host's IPv4 address as the network interface resolves its name.
static int own_address(unsigned char addr[4])
{
    char host[256];
    NI_HOSTADR a;
    if (NiMyHostName(host, (int)sizeof host) != NI_OK || NiHostToAddr(host, &a) != NI_OK)
        return 1;
    memcpy(addr, a.addr, 4);
    return 0;
}

static struct {
    bool ready;
    unsigned char id[16];
    uint32_t lastwrap;       // clock at start or at the last wrap
    uint16_t start;          // counter value at which the counter comes round
    SapUUIDClockFn clock = system_clock;
    SapUUIDHostFn host = own_address;
} gen;

// Node bytes from the system's random source. A random node only has to
// keep apart identifiers of processes whose host has no usable address, so
// even the last fallback (when neither getrandom nor /dev/urandom gives
// bytes) is made from values that differ between processes and runs, never
// from the C library's shared generator.
static void random_node(unsigned char node[6])
{
    size_t got = 0;
    while (got < 6) {
        ssize_t n = getrandom(node + got, 6 - got, 0);
        if (n > 0)
            got += (size_t)n;
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (got < 6) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            while (got < 6) {
                ssize_t n = read(fd, node + got, 6 - got);
                if (n > 0)
                    got += (size_t)n;
                else if (n == 0 || errno != EINTR)
                    break;
            }
            close(fd);
        }
    }
    if (got < 6) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t v = (uint64_t)ts.tv_nsec ^ ((uint64_t)ts.tv_sec << 30) ^ ((uint64_t)getpid() << 17) ^
                     (uint64_t)(uintptr_t)&ts;
        for (size_t i = got; i < 6; i++) {
            v ^= v >> 29;
            v *= 0xBF58476D1CE4E5B9ull;
            node[i] = (unsigned char)(v >> 56);
        }
    }
}

static void generator_init(void)
{
    uint32_t t = gen.clock();
    uint16_t low = (uint16_t)t;
    uint16_t pid = (uint16_t)getpid();
    unsigned char addr[4];
    unsigned char kind;
    // Loopback names no host: identifiers made on two hosts would meet.
    static const unsigned char loopback[4] = {127, 0, 0, 1};
    if (gen.host(addr) == 0 && memcmp(addr, loopback, 4) != 0) {
        kind = 1;
        memset(gen.id + 10, 0, 2);
        memcpy(gen.id + 12, addr, 4);
    } else {
        kind = 2;
        random_node(gen.id + 10);
    }
    memcpy(gen.id, &t, 4);
    memcpy(gen.id + 4, &low, 2);
    memcpy(gen.id + 6, &pid, 2);
    gen.id[8] = (unsigned char)(kind | 0xE0);
    gen.id[9] = 0;
    gen.lastwrap = t;
    gen.start = low;
    gen.ready = true;
}

void SapUUIDCreate(unsigned char id[16])
{
    if (!gen.ready)
        generator_init();
    uint32_t word;
    memcpy(&word, gen.id, 4);
    uint16_t counter = (uint16_t)(word + 1);
    word = (word & 0xFFFF0000u) | counter;
    if (counter == gen.start) {
        // The counter came round: start again from the clock, and when the
        // clock has not moved on, tell this round apart by the clock counter.
        uint32_t t = gen.clock();
        if (t > gen.lastwrap)
            gen.lastwrap = t;
        else
            gen.id[9]++;
        word = t;
        uint16_t low = (uint16_t)t;
        memcpy(gen.id + 4, &low, 2);
        gen.start = low;
    }
    memcpy(gen.id, &word, 4);
    memcpy(id, gen.id, 16);
}

void RotIdCreate(unsigned char id[16])
{
    SapUUIDCreate(id);
}

void SapUUIDSetSeams(SapUUIDClockFn clock, SapUUIDHostFn host)
{
    gen.clock = clock != nullptr ? clock : system_clock;
    gen.host = host != nullptr ? host : own_address;
}

void SapUUIDReset(void)
{
    gen.ready = false;
    memset(gen.id, 0, sizeof gen.id);
    gen.lastwrap = 0;
    gen.start = 0;
}

char *SapUUIDPrint(const unsigned char id[16], char *text)
{
    uint32_t w;
    uint16_t a, b;
    memcpy(&w, id, 4);
    memcpy(&a, id + 4, 2);
    memcpy(&b, id + 6, 2);
    snprintf(text, ROT_ID_TEXT, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)w, (unsigned)a,
             (unsigned)b, id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    return text;
}

char *RotIdPrint(const unsigned char id[16], char *text)
{
    return SapUUIDPrint(id, text);
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads exactly n hex digits at *p; false at the first other character
// (the terminator included), so nothing past it is read.
static bool scan_hex(const char **p, int n, uint32_t *v)
{
    uint32_t r = 0;
    for (int i = 0; i < n; i++) {
        int d = hex_digit((*p)[0]);
        if (d < 0)
            return false;
        r = r << 4 | (uint32_t)d;
        (*p)++;
    }
    *v = r;
    return true;
}

static bool scan_char(const char **p, char c)
{
    if (**p != c)
        return false;
    (*p)++;
    return true;
}

int RotIdScan(const char *text, unsigned char id[16])
{
    if (text == nullptr || id == nullptr)
        return 0;
    const char *p = text;
    uint32_t w, a, b, v;
    unsigned char bytes[8];
    if (!scan_char(&p, '{') || !scan_hex(&p, 8, &w) || !scan_char(&p, '-') || !scan_hex(&p, 4, &a) ||
        !scan_char(&p, '-') || !scan_hex(&p, 4, &b) || !scan_char(&p, '-'))
        return 0;
    for (int i = 0; i < 8; i++) {
        if (i == 2 && !scan_char(&p, '-'))
            return 0;
        if (!scan_hex(&p, 2, &v))
            return 0;
        bytes[i] = (unsigned char)v;
    }
    if (!scan_char(&p, '}'))
        return 0;
    uint16_t a16 = (uint16_t)a, b16 = (uint16_t)b;
    memcpy(id, &w, 4);
    memcpy(id + 4, &a16, 2);
    memcpy(id + 6, &b16, 2);
    memcpy(id + 8, bytes, 8);
    return 1;
}

void RotIdInitialize(unsigned char id[16])
{
    memset(id, 0, 16);
}

int RotIdIsInitial(const unsigned char *id)
{
    if (id == nullptr)
        return 1;
    for (int i = 0; i < 16; i++)
        if (id[i] != 0)
            return 0;
    return 1;
}

// ---- hashes and keys of the three indexes ----

static uint32_t rotl(uint32_t v, int n)
{
    return v << n | v >> (32 - n);
}

// Folds the top seven bits back into the low ones.
static uint32_t fold(uint32_t h)
{
    return (h & 0xFE000000u) != 0 ? h ^ h >> 25 : h;
}

uint32_t RotHashId(const void *key)
{
    uint32_t w[4];
    memcpy(w, key, sizeof w);
    return ((((w[2] + rotl(w[2], 7)) ^ w[3]) + w[1]) ^ (rotl(w[0], 2) + w[0]));
}

uint32_t RotHashAddr(const void *key)
{
    // A byte a round, for every byte of the address: on a 64-bit host the
    // upper half counts as much as the lower one.
    uintptr_t a = (uintptr_t)key;
    uint32_t h = 0;
    for (size_t i = 0; i < sizeof a; i++) {
        h = h << 5 ^ h >> 1 ^ (uint32_t)a * 15u;
        h = fold(h);
        a >>= 8;
    }
    return h;
}

uint32_t RotHashName(const void *key)
{
    const unsigned char *s = (const unsigned char *)key;
    uint32_t h = 0;
    for (uint32_t i = 1; s[i - 1] != 0; i++) {
        h = h << 5 ^ h >> 1 ^ (s[i - 1] * 15u + i);
        h = fold(h);
    }
    return h;
}

static int id_equal(const void *k1, const void *k2)
{
    return memcmp(k1, k2, sizeof(RotId)) == 0;
}

static int addr_equal(const void *k1, const void *k2)
{
    return k1 == k2;
}

static int name_equal(const void *k1, const void *k2)
{
    return strcmp((const char *)k1, (const char *)k2) == 0;
}

static const void *id_of(uintptr_t, uintptr_t entry)
{
    return ((const RemObjStub *)entry)->id;
}

static const void *addr_of(uintptr_t, uintptr_t entry)
{
    return ((const RemObjStub *)entry)->object;
}

static const void *name_of(uintptr_t, uintptr_t entry)
{
    return ((const RemObjStub *)entry)->name;
}

// ---- the table ----

static int map_code(int fi)
{
    switch (fi) {
    case FI_OK:
        return ROT_OK;
    case FI_NOT_FOUND:
        return ROT_NOT_FOUND;
    case FI_NOMEM:
        return ROT_NOMEM;
    case FI_DUPLICATE:
        return ROT_ID_KNOWN;
    default:
        return ROT_INDEX_ERROR;
    }
}

static void free_table(ROT *t)
{
    FastIndexDelete(t->byName);
    FastIndexDelete(t->byAddr);
    FastIndexDelete(t->byId);
    ab_storfree(t, RSTG_FREE_ONE);
}

int RotNew(int withNames, ROT **table)
{
    *table = nullptr;
    auto *t = (ROT *)ab_resize(nullptr, 0, 0, SOURCE, sizeof(ROT), 0);
    if (t == nullptr)
        return ROT_NOMEM;
    memset(t, 0, sizeof *t);
    t->withNames = withNames != 0;
    int rc = FastIndexNew(0, id_equal, RotHashId, id_of, &t->byId);
    if (rc == FI_OK)
        rc = FastIndexNew(0, addr_equal, RotHashAddr, addr_of, &t->byAddr);
    if (rc == FI_OK && t->withNames)
        rc = FastIndexNew(0, name_equal, RotHashName, name_of, &t->byName);
    if (rc != FI_OK) {
        free_table(t);
        return map_code(rc);
    }
    *table = t;
    return ROT_OK;
}

void RotDelete(ROT *table)
{
    if (table == nullptr)
        return;
    RotReleaseAll(table);
    free_table(table);
}

int RotRegister(ROT *table, RemObjStub *stub)
{
    if (table == nullptr || stub == nullptr)
        return ROT_INDEX_ERROR;
    if (table->count >= ROT_MAX_OBJECTS) {
        rfc_cb_error("RFC_CANNOT_REGISTER", SOURCE, __LINE__, "Cannot register object, table full");
        return ROT_NOMEM;
    }
    int rc = map_code(FastIndexInsert(table->byId, (uintptr_t)stub));
    if (rc != ROT_OK) {
        rfc_cb_error("RFC_CANNOT_REGISTER", SOURCE, __LINE__, "Cannot register object, id already known");
        return rc;
    }
    table->count++;
    stub->table = table;
    if (stub->object != nullptr) {
        rc = map_code(FastIndexInsert(table->byAddr, (uintptr_t)stub));
        if (rc == ROT_ID_KNOWN) {
            char text[64];
            snprintf(text, sizeof text, "Address %p already registered.", stub->object);
            rfc_cb_error("RFC_OBJECT_ALREADY_THERE", SOURCE, __LINE__, text);
            return ROT_ADDR_KNOWN;
        }
    }
    if (table->byName != nullptr && stub->name != nullptr)
        FastIndexInsert(table->byName, (uintptr_t)stub);
    return rc;
}

static int get_stub(FastIndex *index, const void *key, RemObjStub **stub)
{
    uintptr_t e = 0;
    if (index == nullptr || key == nullptr || FastIndexGet(index, key, &e) != FI_OK) {
        *stub = nullptr;
        return ROT_NOT_FOUND;
    }
    *stub = (RemObjStub *)e;
    return ROT_OK;
}

int RotGetById(ROT *table, const unsigned char id[16], RemObjStub **stub)
{
    return get_stub(table != nullptr ? table->byId : nullptr, id, stub);
}

int RotGetByAddr(ROT *table, const void *addr, RemObjStub **stub)
{
    return get_stub(table != nullptr ? table->byAddr : nullptr, addr, stub);
}

int RotGetByName(ROT *table, const char *name, RemObjStub **stub)
{
    return get_stub(table != nullptr ? table->byName : nullptr, name, stub);
}

// Removes the entry under key only when it is this stub: a stub refused
// under an address or name taken by another one must not take the other
// one's entry with it.
static void release_own(FastIndex *index, const void *key, const RemObjStub *stub)
{
    uintptr_t e = 0;
    if (index != nullptr && key != nullptr && FastIndexGet(index, key, &e) == FI_OK && e == (uintptr_t)stub)
        FastIndexRelease(index, key);
}

int RotRemove(ROT *table, RemObjStub *stub)
{
    RemObjStub *s;
    if (table == nullptr || stub == nullptr || RotGetById(table, stub->id, &s) != ROT_OK || s != stub)
        return ROT_NOT_FOUND;
    FastIndexRelease(table->byId, stub->id);
    table->count--;
    release_own(table->byAddr, stub->object, stub);
    release_own(table->byName, stub->name, stub);
    return ROT_OK;
}

int RotRelease(ROT *table, const unsigned char id[16])
{
    RemObjStub *stub;
    if (table == nullptr || RotGetById(table, id, &stub) != ROT_OK)
        return ROT_NOT_FOUND;
    RotRemove(table, stub);
    RemObjStubRelease(stub);
    return ROT_OK;
}

int RotReleaseAll(ROT *table)
{
    if (table == nullptr)
        return ROT_OK;
    int rc = ROT_OK;
    // Releasing a stub may release others chained to it; those only turn
    // slots into released ones behind the query's position, which the query
    // passes over. Should a release enter new stubs, the next round from
    // the start finds them.
    for (bool any = true; any;) {
        any = false;
        FastIndexQuery q;
        FastIndexQueryOpen(table->byId, &q);
        uintptr_t e;
        unsigned n;
        while (FastIndexQueryNext(&q, 1, &e, &n) == 0) {
            if (n == 0)
                continue;
            any = true;
            RotId id;
            memcpy(id, ((RemObjStub *)e)->id, sizeof id);
            rc = RotRelease(table, id);
        }
    }
    return rc;
}

FastIndex *RotGetMainIndex(ROT *table)
{
    return table->byId;
}

FastIndex *RotGetAddrIndex(ROT *table)
{
    return table->byAddr;
}

ROT *ab_rfcrot(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return nullptr;
    if (c->rot == nullptr && RotNew(1, &c->rot) != ROT_OK)
        ab_rabax("ab_rfcrot", "ROT_NO_MEMORY", __LINE__, AB_RX_MODULE);
    return c->rot;
}
