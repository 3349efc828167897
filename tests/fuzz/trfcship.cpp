// Fuzz target: the built-in ARFC_DEST_SHIP on partner lines. The input is
// a flag byte, then (flag 0x01) a STATE line of 466 bytes, then the DATA
// lines of 1853 bytes each (the last one padded with zeros), at most 64 of
// them. A client connection of ours writes the shipment (with the
// asynchronous-mode item in front) as a partner would; a server connection
// reads it through a driver of the target's own and serves it, replaying
// whatever the DATA lines hold: calls of the built-ins, of the installed
// Z_TRFC, of nobody, shipments inside shipments. Flag bits 0x06 pick the
// check callback's answer (0, 1, -1, none); flag 0x08 sends a confirmation
// whose CALLID is the STATE line's first 64 bytes instead.
//
// Nothing may crash, read out of bounds, leak or reach the runtime-error
// exit; a TID handed to a callback is always 24 characters of the TID
// alphabet, and once the call is served no transaction runs any more.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abrabax.h"
#include "abrfcerr.h"
#include "abrfcio.h"
#include "abrfcpla.h"
#include "abrfcput.h"
#include "rfcapi.h"
#include "rfctrfc.h"

namespace {

std::string wire;           // what the client wrote, for the server to read
size_t wire_pos;
RFC_CONN_HANDLE server;
int check_answer;

bool is_server(void *area)
{
    return server != 0 && ab_rfchandle(area) == server;
}

int d_open(const char *, RFCIO_OPTIONS *, void *, void *) { return 0; }
int d_accept(void *, void *, int) { return 0; }
int d_write(void *area, void *data, unsigned n, int)
{
    if (!is_server(area))
        wire.append((const char *)data, n);
    return 0;
}
int d_read(void *area, void *buffer, unsigned size, unsigned *length)
{
    *length = 0;
    if (!is_server(area) || wire_pos >= wire.size()) {
        ab_rfcseterr(ab_rfchandle(area), RFCIO_ERROR_DEALLOCATED, "fuzz", 1);
        return 1;
    }
    size_t n = wire.size() - wire_pos;
    if (n > 700)
        n = 700;
    if (n > size)
        n = size;
    memcpy(buffer, wire.data() + wire_pos, n);
    wire_pos += n;
    *length = (unsigned)n;
    return 0;
}
int d_flush(void *) { return 0; }
void d_close(void *) {}
unsigned d_proto(void *, int, unsigned flags) { return flags; }

void exit_hook(const char *function, const char *name, int, const char *, const char *const *, int)
{
    fprintf(stderr, "trfcship: partner data reached the runtime error %s in %s\n", name, function);
    abort();
}

void must_be_tid(const char *tid)
{
    if (strlen(tid) != RFC_TID_LENGTH || !rfc_tid_valid(tid)) {
        fprintf(stderr, "trfcship: a callback got the TID '%.30s'\n", tid);
        abort();
    }
}

int on_check(RFC_TID tid)
{
    must_be_tid(tid);
    return check_answer;
}
void on_tid(RFC_TID tid)
{
    must_be_tid(tid);
}

// The application's function inside a shipment.
int z_trfc(RFC_CONN_HANDLE h)
{
    char v[8];
    int32_t i = 0;
    RFC_PARAMETER p[3] = {{"P", 1, RFCTYPE_CHAR, 8, v}, {"I", 1, RFCTYPE_INT, 4, &i}, {}};
    RFC_TABLE t[2] = {{"T", 1, RFCTYPE_CHAR, 40, nullptr, RFC_ITMODE_BYREFERENCE, 0}, {}};
    int rc = RfcGetData(h, p, t);
    RFC_TID tid;
    if (RfcGetTransID(on_tid, tid) == RFC_OK)
        must_be_tid(tid);
    char user[12], dest[32];
    RfcGetTrfcInfo(user, dest);
    if (rc == RFC_OK)
        rc = RfcSendData(h, nullptr, t);
    ItDelete(t[0].ithandle);
    return rc;
}

void init()
{
    static bool done;
    if (done)
        return;
    done = true;
    char dir[] = "/tmp/fuzz_trfcshipXXXXXX";
    if (mkdtemp(dir) != nullptr) {
        setenv("RFC_TRACE_DIR", dir, 1);
        setenv("CPIC_TRACE_DIR", dir, 1);
    }
    setenv("RFC_MAX_TRACE", "200000", 1);
    RfcInit();
    ab_PlayChannel();
    ab_rfcchannel(RFC_CHANNEL_TST, d_open, d_accept, d_write, d_read, d_flush, d_flush, d_close, nullptr, nullptr,
                  d_close, nullptr, 512, nullptr, nullptr, d_proto, nullptr, nullptr);
    ab_RabaxExitHook(exit_hook);
    if (RfcInstallFunction("Z_TRFC", z_trfc, nullptr) != RFC_OK)
        abort();
}

ItHandle lines(const uint8_t *data, size_t size, unsigned leng, unsigned max)
{
    ItHandle t = ItCreate("T", (uint16_t)leng, 0);
    for (size_t at = 0; at < size && ItFill(t) < max; at += leng) {
        auto *l = (unsigned char *)ItAppLine(t);
        if (l == nullptr)
            abort();
        size_t n = size - at < leng ? size - at : leng;
        memset(l, 0, leng);
        memcpy(l, data + at, n);
    }
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init();
    if (size < 1)
        return 0;
    unsigned flags = data[0];
    data++;
    size--;
    static const int answers[] = {0, 1, -1, 0};
    check_answer = answers[(flags >> 1) & 3];
    if (((flags >> 1) & 3) == 3)
        RfcInstallTransactionControl(nullptr, on_tid, on_tid, on_tid);
    else
        RfcInstallTransactionControl(on_check, on_tid, on_tid, on_tid);

    ItHandle state = nullptr;
    if ((flags & 0x01) != 0) {
        size_t n = size < RFC_STATE_LINE ? size : RFC_STATE_LINE;
        state = lines(data, n, RFC_STATE_LINE, 1);
        data += n;
        size -= n;
    }
    ItHandle lines_ = lines(data, size, RFC_DATA_LINE, 64);

    wire.clear();
    wire_pos = 0;
    server = 0;
    RFC_CONN_HANDLE client = ab_rfcopen("FUZZ", 4, 0, nullptr, 0, RFC_CHANNEL_TST, nullptr, nullptr);
    if (client == 0)
        abort();
    if ((flags & 0x08) != 0) {
        char callid[64];
        memset(callid, ' ', sizeof callid);
        if (ItFill(state) > 0)
            memcpy(callid, ItGetLine(state, 1), sizeof callid);
        RFC_PARAMETER e[2] = {{"CALLID", 6, RFCTYPE_CHAR, 64, callid}, {}};
        rfc_put_arfcmode(client, RFCID_LOGONMARK);
        RfcCall(client, "ARFC_DEST_CONFIRM", e, nullptr);
    } else {
        RFC_TABLE t[3] = {};
        int n = 0;
        if (state != nullptr)
            t[n++] = {"STATE", 5, RFCTYPE_CHAR, RFC_STATE_LINE, state, RFC_ITMODE_BYREFERENCE, 0};
        t[n++] = {"DATA", 4, RFCTYPE_CHAR, RFC_DATA_LINE, lines_, RFC_ITMODE_BYREFERENCE, 0};
        rfc_put_arfcmode(client, RFCID_LOGONONLY);
        RfcCall(client, "ARFC_DEST_SHIP", nullptr, t);
    }
    RfcClose(client);
    ItDelete(state);
    ItDelete(lines_);

    server = ab_rfcaccept(RFC_CHANNEL_TST, nullptr, 0);
    if (server == 0)
        abort();
    char name[31];
    RfcGetNameEx(server, name);
    RFC_TID tid;
    if (RfcGetTransID(nullptr, tid) != RFC_NO_TID) {
        fprintf(stderr, "trfcship: a transaction still runs after the call\n");
        abort();
    }
    if (ab_rfccntl(server) != nullptr)
        RfcClose(server);
    server = 0;
    RFC_LAST_ERROR_EX e;
    RfcLastErrorEx(&e);
    return 0;
}
