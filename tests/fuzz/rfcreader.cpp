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

#include "abrfccon.h"
#include "abrfcio.h"
#include "abrfcrcv.h"
#include "abrfctrc.h"
#include "rfccall.h"
#include "rfcfeed.h"
#include "rfctypes.h"

namespace {

RFC_TYPE_HANDLE structure;

void init()
{
    static bool done;
    if (done)
        return;
    done = true;
    rfcfeed::Setup("rfcreader", ab_rfcio_init);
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
    rfcfeed::Start(data, size);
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
