// Fuzz target: the whole item reader on partner bytes, LZ tables and table
// deltas included. The first byte picks the side:
//   even: a server reads a request (function name, then the body into
//         parameters of every kind and tables the library creates);
//   odd:  a client that sent a table (its delta object 1) reads the answer
//         into its own tables, so that deltas play back onto a live table.
// The input arrives through a driver of its own in pieces whose size the
// second byte picks. Partner data must never reach the runtime-error exit:
// its hook names the error and ends the run as a crash. Nothing may crash or
// read out of bounds either.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrabax.h"
#include "abrfccon.h"
#include "abrfcio.h"
#include "abrfcrcv.h"
#include "abrfctrc.h"
#include "rfccall.h"
#include "rfctypes.h"

namespace {

struct Feed {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t piece;
};
Feed feed;

// The driver: reads hand out the input in pieces, writes go nowhere.
int d_open(const char *, RFCIO_OPTIONS *, void *, void *) { return 0; }
int d_accept(void *, void *, int) { return 0; }
int d_write(void *, void *, unsigned, int) { return 0; }
int d_read(void *area, void *buffer, unsigned size, unsigned *length)
{
    *length = 0;
    if (feed.pos >= feed.size) {
        ab_rfcseterr(ab_rfchandle(area), RFCIO_ERROR_DEALLOCATED, "fuzz", 1);
        return 1;
    }
    size_t n = feed.size - feed.pos;
    if (n > feed.piece)
        n = feed.piece;
    if (n > size)
        n = size;
    memcpy(buffer, feed.data + feed.pos, n);
    feed.pos += n;
    *length = (unsigned)n;
    return 0;
}
int d_flush(void *) { return 0; }
void d_close(void *) {}
unsigned d_proto(void *, int, unsigned flags) { return flags; }

void exit_hook(const char *function, const char *name, int, const char *, const char *const *, int)
{
    fprintf(stderr, "rfcreader: partner data reached the runtime error %s in %s\n", name, function);
    abort();
}

RFC_TYPE_HANDLE structure;

void init()
{
    static bool done;
    if (done)
        return;
    done = true;
    char dir[] = "/tmp/fuzz_rfcreaderXXXXXX";
    if (mkdtemp(dir) != nullptr)
        setenv("RFC_TRACE_DIR", dir, 1);
    setenv("RFC_MAX_TRACE", "200000", 1);
    ab_rfcio_init();
    ab_rfcchannel(RFC_CHANNEL_TST, d_open, d_accept, d_write, d_read, d_flush, d_flush, d_close, nullptr, nullptr,
                  d_close, nullptr, 512, nullptr, nullptr, d_proto, nullptr, nullptr);
    ab_RabaxExitHook(exit_hook);
    RFC_TYPE_ELEMENT el[] = {{"C", RFCTYPE_CHAR, 3, 0, 0}, {"I", RFCTYPE_INT, 4, 0, 0}, {"F", RFCTYPE_FLOAT, 8, 0, 0},
                             {"W", RFCTYPE_WIDE_4, 8, 0, 0}};
    RudiId id;
    if (ab_TypeInstallStructureForRFC(el, 4, &id, 0) == 0)
        structure = RudiToTypeHandle(id, nullptr);
}

struct Values {
    int32_t i;
    int16_t s;
    double f;
    char c[12];
    wchar_t w[6];
    unsigned char b[5];
    unsigned char st[24];
    unsigned char raw[16];
    char *str;
    RFC_XSTRING x;
    RFC_BLOB blob;
};

void server_side(Values &v)
{
    RFC_CONN_HANDLE h = ab_rfcaccept(RFC_CHANNEL_TST, nullptr, 0);
    if (h == 0)
        return;
    RFC_PARAMETER p[] = {{"P_INT", 5, RFCTYPE_INT, 4, &v.i},
                         {"P_INT2", 6, RFCTYPE_INT2, 2, &v.s},
                         {"P_FLOAT", 7, RFCTYPE_FLOAT, 8, &v.f},
                         {"P_CHAR", 6, RFCTYPE_CHAR, sizeof v.c, v.c},
                         {"P_WIDE", 6, RFCTYPE_WIDE_4, sizeof v.w, v.w},
                         {"P_WSTR", 6, RFCTYPE_WSTRING, sizeof v.w, v.w},
                         {"P_BYTE", 6, RFCTYPE_BYTE, sizeof v.b, v.b},
                         {"P_STRUCT", 8, structure, sizeof v.st, v.st},
                         {"P_RAW", 5, RFCTYPE_STRUCTURE, sizeof v.raw, v.raw},
                         {"P_STRING", 8, RFCTYPE_STRING, sizeof(char *), &v.str},
                         {"P_XSTR", 6, RFCTYPE_XSTRING, sizeof v.x, &v.x},
                         {"P_BLOB", 6, RFCTYPE_BLOB, sizeof v.blob, &v.blob},
                         {}};
    RFC_TABLE t[] = {{"T_CHAR", 6, RFCTYPE_CHAR, 40, nullptr, RFC_ITMODE_BYREFERENCE, 0},
                     {"T_STRUCT", 8, structure, 24, nullptr, RFC_ITMODE_KEEPALIVE, 0},
                     {"T_WIDE", 6, RFCTYPE_WIDE_4, 16, nullptr, RFC_ITMODE_BYVALUE, 0},
                     {}};
    char name[30];
    if (ab_rfcxfname(h, name, sizeof name) == 0) {
        ab_rfcxgdata(h, p, t);
        // The answer goes through the writer too (deltas of kept tables).
        int32_t r = 1;
        RFC_PARAMETER e[] = {{"R", 1, RFCTYPE_INT, 4, &r}, {}};
        if (ab_rfccntl(h) != nullptr)
            ab_rfcbxt(h, e, t);
    }
    for (RFC_TABLE &e : t)
        if (e.name != nullptr)
            ItDelete(e.ithandle);
    ab_rfcfree(h);
}

void client_side(Values &v)
{
    RFC_CONN_HANDLE h = ab_rfcopen("FUZZ", 4, 0, nullptr, 0, RFC_CHANNEL_TST, nullptr, nullptr);
    if (h == 0)
        return;
    ItHandle tab = ItCreate("T_CHAR", 40, 0);
    for (int i = 0; i < 4; i++)
        memset(ItAppLine(tab), 'a' + i, 40);
    ItHandle st = ItCreate("T_STRUCT", 24, 0);
    memset(ItAppLine(st), 0, 24);
    RFC_TABLE t[] = {{"T_CHAR", 6, RFCTYPE_CHAR, 40, tab, 0, 0}, {"T_STRUCT", 8, structure, 24, st, 0, 0}, {}};
    RFC_PARAMETER e[] = {{"P_INT", 5, RFCTYPE_INT, 4, &v.i}, {"P_CHAR", 6, RFCTYPE_CHAR, sizeof v.c, v.c}, {}};
    if (ab_rfccxt2(h, "Z_FUZZ", 6, nullptr, t, 0) == 0) {
        char *exc = nullptr;
        ab_rfcxrcv(h, e, t, &exc);
    }
    ab_rfcfree(h);
    ItDelete(tab);
    ItDelete(st);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init();
    if (size < 2)
        return 0;
    bool client = (data[0] & 1) != 0;
    feed = {data + 2, size - 2, 0, (size_t)1 + data[1] * 4};
    Values v;
    memset(&v, 0, sizeof v);
    v.blob.cls = RFC_BLOB_CLASS;
    if (client)
        client_side(v);
    else
        server_side(v);
    free(v.str);
    free(v.x.content);
    free(v.blob.data);
    return 0;
}
