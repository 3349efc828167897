// Fuzz target: the answer of a combined conversation start, as
// STIVinitAnswer reads and hands it out, the gateway's bytes handed over in
// pieces the input chooses (some reads time out), for partners of every
// header version, with and without the receive, and lengths asked for up to
// the most a start may ask. Nothing may be written beyond the length asked
// for (nothing at all without the receive), the received length stays
// within it, and whatever the answer, the record is either kept with its id
// or given back.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpicappc.h"
#include "cpicconv.h"
#include "cpicglob.h"
#include "cpicvinit.h"
#include "cpictrc.h"
#include "dptrace.h"
#include "errinfo.h"
#include "gwtools.h"
#include "ni.h"
#include "niuxi.h"
#include "nixxi.h"

static const uint8_t *stream;
static size_t streamLen, streamPos;
static uint32_t rngState;

static uint32_t next_rand()
{
    rngState = rngState * 1103515245u + 12345u;
    return rngState >> 8;
}

static ssize_t fake_recv(int, void *buf, size_t len, int)
{
    if (streamPos >= streamLen)
        return 0;  // the gateway closed
    if (next_rand() % 5 == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = 1 + next_rand() % 211;
    if (n > len)
        n = len;
    if (n > streamLen - streamPos)
        n = streamLen - streamPos;
    memcpy(buf, stream + streamPos, n);
    streamPos += n;
    return (ssize_t)n;
}

static int fake_select(int, fd_set *, fd_set *, fd_set *, struct timeval *) { return 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    static int sv[2] = {-1, -1};
    tf = sink;
    ct_level = 2;
    if (size < 6)
        return 0;
    if (sv[0] < 0) {
        NiInit();
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        init_trace = 0;  // the trace stays in the sink: no trace file of its own
        CM_RETURN_CODE rc;
        if (STInitGlobals(&rc, 0) != 0)
            abort();
    }
    static const unsigned char versions[] = {6, 5, 1, 2, 4};
    unsigned char version = versions[data[0] % sizeof versions];
    int requested = (int)((data[1] | data[2] << 8) % (CPIC_VINIT_DATA_MAX + 1));
    bool receive = data[3] & 1;
    rngState = data[4] | (uint32_t)data[5] << 8;
    stream = data + 6;
    streamLen = size - 6;
    streamPos = 0;

    int index = -1;
    if (STIGetNewConv("fuzz", &index) != 0)
        abort();
    CPIC_CONVERSATION *conv = &conv_proto[index];
    if (STIAllocBuffer(conv, "fuzz") != 0)
        abort();
    NITAB_ENTRY *row = nullptr;
    if (NiCreateHandle(dup(sv[0]), &row) != 0)
        abort();
    NiSetStat(row, NI_CONNECTED);
    NiIBlockMode(row, false);
    nip_sys.recv = fake_recv;
    nip_sys.select = fake_select;
    conv->read_hdl = conv->write_hdl = NiHdl(row);
    conv->partner_version = version;
    conv->hdr_len = (uint32_t)GwHdrLen2(version);
    conv->own_timeout_set = 1;
    conv->own_timeout = 5;

    // The caller's buffer has exactly the room asked for, and a guard behind.
    const size_t guard = 64;
    std::vector<unsigned char> buffer((size_t)requested + guard, 0xA5);
    unsigned char id[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    int dr = -7, rl = -7, sr = -7, rts = -7;
    CM_RETURN_CODE rc = -7;
    ErrClear();
    CM_RETURN_CODE r = STIVinitAnswer(conv, id, buffer.data(), receive, requested, &dr, &rl, &sr, &rts, &rc);
    if (r != rc)
        abort();
    if (rl < 0 || rl > requested || (!receive && rl != 0))
        abort();
    size_t untouched = receive ? (size_t)requested : 0;
    for (size_t i = untouched; i < buffer.size(); i++)
        if (buffer[i] != 0xA5)
            abort();
    if (!receive && (dr != 0 || sr != 0 || (rts != 0 && rts != 1)))
        abort();
    if (r == CM_OK) {
        if (!conv->in_use || memcmp(conv->conv_id, id, sizeof id) != 0)
            abort();
        ISTDEAL(conv);
    } else if (conv->in_use) {
        abort();  // any other code gives the record back
    }
    char drain[4096];
    while (recv(sv[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    nip_sys.recv = recv;
    nip_sys.select = select;
    ErrClear();
    return 0;
}
