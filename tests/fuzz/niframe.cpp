// Fuzz target: the framing state machine fed a byte stream in random pieces
// (the partner's recv answers with pieces the input chooses), read through
// the public NiRead with buffers of random sizes. Every data packet that
// comes out whole must equal the same packet cut from the stream directly.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dptrace.h"
#include "errinfo.h"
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
        return 0;  // the partner closed
    if (next_rand() % 5 == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = 1 + next_rand() % 9;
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
    ct_level = 1;
    if (size < 4)
        return 0;
    if (sv[0] < 0) {
        NiInit();
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    }
    rngState = (uint32_t)data[0] | ((uint32_t)data[1] << 8) | ((uint32_t)data[2] << 16) | ((uint32_t)data[3] << 24);
    stream = data + 4;
    streamLen = size - 4;
    streamPos = 0;

    // The packets as a direct cut of the stream gives them, by the stream
    // offset at which each one ends.
    std::vector<std::pair<size_t, std::string>> want;
    size_t off = 0;
    while (off + 4 <= streamLen) {
        int32_t n = (int32_t)ni_get32(stream + off);
        if (n < 0 || (size_t)n > streamLen - off - 4)
            break;
        want.emplace_back(off + 4 + (size_t)n, std::string((const char *)stream + off + 4, (size_t)n));
        off += 4 + (size_t)n;
    }

    NITAB_ENTRY *row = nullptr;
    if (NiCreateHandle(dup(sv[0]), &row) != 0)
        return 0;
    NiSetStat(row, NI_CONNECTED);
    NiIBlockMode(row, false);
    nip_sys.recv = fake_recv;
    nip_sys.select = fake_select;
    NI_HDL h = NiHdl(row);

    std::string current;
    for (int calls = 0; calls < 100000; calls++) {
        char buf[64];
        int bsize = (int)(next_rand() % sizeof buf);
        int n = 0;
        NI_RC rc = NiRead(h, buf, bsize, next_rand() % 2 == 0 ? 0 : 100, &n);
        if (n < 0 || n > bsize)
            abort();
        current.append(buf, (size_t)n);
        if (rc == 0) {
            // A whole data packet: the one that ends where reading stopped,
            // since nothing is read beyond the current packet.
            bool found = false;
            for (const auto &w : want)
                if (w.first == streamPos) {
                    if (w.second != current)
                        abort();
                    found = true;
                }
            if (!found)
                abort();
            current.clear();
            continue;
        }
        if (rc == NIECONN_BROKEN || row->bytes_to_read < 0)
            break;
        if (row->bytes_to_read == 0 && row->hdr_to_read == 0)
            current.clear();  // a control packet was consumed
    }
    char drain[4096];
    while (recv(sv[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    nip_sys.recv = recv;
    nip_sys.select = select;
    NiCloseHandle(h);
    ErrClear();
    return 0;
}
