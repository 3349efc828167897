// The partner of the NI-level fuzz targets: a connected handle whose recv
// hands out the fuzzer's input in pieces of a pseudo-random size (some reads
// answer EAGAIN, the end of the input is the partner closing), over one end
// of a socket pair, with select always ready. The pieces follow a seed the
// input gives, so a finding replays.
#ifndef TESTS_FUZZ_NIFEED_H
#define TESTS_FUZZ_NIFEED_H

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dptrace.h"
#include "ni.h"
#include "niuxi.h"
#include "nixxi.h"

namespace nifeed {

static const uint8_t *stream;
static size_t streamLen, streamPos;
static uint32_t rngState;
static uint32_t stallOneIn = 5;  // one read in this many answers EAGAIN
static uint32_t pieceMax = 1;    // a piece is 1 to this many bytes
static int sv[2] = {-1, -1};

static uint32_t next_rand()
{
    rngState = rngState * 1103515245u + 12345u;
    return rngState >> 8;
}

static ssize_t fake_recv(int, void *buf, size_t len, int)
{
    if (streamPos >= streamLen)
        return 0;  // the partner closed
    if (next_rand() % stallOneIn == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = 1 + next_rand() % pieceMax;
    if (n > len)
        n = len;
    if (n > streamLen - streamPos)
        n = streamLen - streamPos;
    memcpy(buf, stream + streamPos, n);
    streamPos += n;
    return (ssize_t)n;
}

static int fake_select(int, fd_set *, fd_set *, fd_set *, struct timeval *) { return 1; }

// The trace goes nowhere, at the level given.
static void Quiet(int level)
{
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    ct_level = level;
}

// True the first time only, once NI is up and the socket pair made: the
// caller then sets up what else it needs once.
static bool Once()
{
    if (sv[0] >= 0)
        return false;
    NiInit();
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    return true;
}

// This run's stream, seed and piece sizes.
static void Feed(const uint8_t *data, size_t size, uint32_t seed, uint32_t stall, uint32_t piece)
{
    stream = data;
    streamLen = size;
    streamPos = 0;
    rngState = seed;
    stallOneIn = stall;
    pieceMax = piece;
}

// A connected, non-blocking handle on a copy of the pair's end whose reads
// come from the stream; null where no handle is had.
static NITAB_ENTRY *Connect()
{
    NITAB_ENTRY *row = nullptr;
    if (NiCreateHandle(dup(sv[0]), &row) != 0)
        return nullptr;
    NiSetStat(row, NI_CONNECTED);
    NiIBlockMode(row, false);
    nip_sys.recv = fake_recv;
    nip_sys.select = fake_select;
    return row;
}

// What the handle wrote is dropped and the real calls are back.
static void Finish()
{
    char drain[4096];
    while (recv(sv[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    nip_sys.recv = recv;
    nip_sys.select = select;
}

} // namespace nifeed

#endif
