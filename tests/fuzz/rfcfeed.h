// The partner of the RFC fuzz targets: a channel driver of their own whose
// reads hand out the fuzzer's input in pieces of 1 + 4 * the second byte,
// whose writes go nowhere, and a runtime-error exit hook that names the
// error and ends the run as a crash (partner data must never reach it).
#ifndef TESTS_FUZZ_RFCFEED_H
#define TESTS_FUZZ_RFCFEED_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrabax.h"
#include "abrfccon.h"
#include "abrfcio.h"

namespace rfcfeed {

struct Feed {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t piece;
};
static Feed feed;
static const char *target = "fuzz";

static int d_open(const char *, RFCIO_OPTIONS *, void *, void *) { return 0; }
static int d_accept(void *, void *, int) { return 0; }
static int d_write(void *, void *, unsigned, int) { return 0; }
static int d_read(void *area, void *buffer, unsigned size, unsigned *length)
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
static int d_flush(void *) { return 0; }
static void d_close(void *) {}
static unsigned d_proto(void *, int, unsigned flags) { return flags; }

static void exit_hook(const char *function, const char *name, int, const char *, const char *const *, int)
{
    fprintf(stderr, "%s: partner data reached the runtime error %s in %s\n", target, name, function);
    abort();
}

// Once per process: the trace goes to a directory of its own (bounded),
// start() brings up the library (ab_rfcio_init or the whole RfcInit), then
// the driver takes the test channel and the exit hook is installed.
static void Setup(const char *name, void (*start)())
{
    target = name;
    char dir[64];
    snprintf(dir, sizeof dir, "/tmp/fuzz_%sXXXXXX", name);
    if (mkdtemp(dir) != nullptr)
        setenv("RFC_TRACE_DIR", dir, 1);
    setenv("RFC_MAX_TRACE", "200000", 1);
    start();
    ab_rfcchannel(RFC_CHANNEL_TST, d_open, d_accept, d_write, d_read, d_flush, d_flush, d_close, nullptr, nullptr,
                  d_close, nullptr, 512, nullptr, nullptr, d_proto, nullptr, nullptr);
    ab_RabaxExitHook(exit_hook);
}

// The input past its two leading bytes, the second one picking the piece size.
static void Start(const uint8_t *data, size_t size)
{
    feed = {data + 2, size - 2, 0, (size_t)1 + data[1] * 4};
}

} // namespace rfcfeed

#endif
