// Fuzz target: gateway answers as AsRcvFromGw reads them, the stream handed
// over in pieces the input chooses (the reads time out in between and are
// resumed in place), for partners of every header version and data lengths
// asked for. Nothing may be read or copied beyond what was asked for, and a
// time-out keeps no more than one answer can hold.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpicappc.h"
#include "cpicconv.h"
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
    if (next_rand() % 4 == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = 1 + next_rand() % 97;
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
    static CPIC_CONVERSATION conv;
    tf = sink;
    ct_level = 2;
    if (size < 6)
        return 0;
    if (sv[0] < 0) {
        NiInit();
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        STInitConvProto(&conv);
        conv.buffer = (unsigned char *)calloc(1, CPIC_CONV_BUFFER_LN);
    }
    static const unsigned char versions[] = {6, 5, 1, 2, 4};
    unsigned char version = versions[data[0] % sizeof versions];
    int wanted = (int)((data[1] | data[2] << 8) % (CPIC_SNC_READ_LN + 100)) - 50;
    rngState = data[3] | (uint32_t)data[4] << 8;
    bool withDest = data[5] & 1;
    stream = data + 6;
    streamLen = size - 6;
    streamPos = 0;

    NITAB_ENTRY *row = nullptr;
    if (NiCreateHandle(dup(sv[0]), &row) != 0)
        return 0;
    NiSetStat(row, NI_CONNECTED);
    NiIBlockMode(row, false);
    nip_sys.recv = fake_recv;
    nip_sys.select = fake_select;
    conv.read_hdl = conv.write_hdl = NiHdl(row);
    conv.partner_version = version;
    conv.hdr_len = (uint32_t)GwHdrLen2(version);
    conv.kept_bytes = 0;
    conv.cancel_request = 0;

    // The caller's data area has exactly the room asked for, and the answer
    // is read into an area of exactly the header and that room: heap blocks
    // of these sizes, so a byte read or copied past them is caught.
    int room = wanted < 0 ? 0 : wanted > CPIC_SNC_READ_LN ? CPIC_SNC_READ_LN : wanted;
    unsigned char *dest = (unsigned char *)malloc((size_t)room);
    unsigned char *hdr = (unsigned char *)malloc(conv.hdr_len + (size_t)room);
    for (int calls = 0; calls < 10000; calls++) {
        ErrClear();
        size_t posBefore = streamPos;
        int received = -1;
        CM_RETURN_CODE rc = 0;
        int r = AsRcvFromGw(&conv, hdr, withDest ? dest : nullptr, wanted, &received, next_rand() % 2 ? 0 : 5,
                            &rc);
        if (received < 0 || received > (int)conv.hdr_len + room)
            abort();
        if (r == -3) {
            // a time-out keeps what was read of the answer (a ping completed
            // meanwhile was dropped), never more than one answer can hold
            if (conv.kept_bytes > conv.hdr_len + (uint32_t)room)
                abort();
            if (streamPos == posBefore && streamPos >= streamLen)
                break;
            continue;
        }
        if (conv.kept_bytes != 0)
            abort();
        if (r != 0)
            break;  // the connection is given up
    }
    free(dest);
    free(hdr);
    char drain[4096];
    while (recv(sv[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    nip_sys.recv = recv;
    nip_sys.select = select;
    NiCloseHandle(conv.read_hdl);
    conv.read_hdl = conv.write_hdl = NI_INVALID_HDL;
    ErrClear();
    return 0;
}
