// Fuzz target: a packet from the message server brought into the version-4
// layout (its version byte decides the form), then written back in the
// forms of older servers and read in again: what those forms carry (the
// first 20 characters of the names, the numbers, the service and the data)
// must come back unchanged, and a packet that came in an older form must
// come back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "ms.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

bool AllBlank(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != ' ')
            return false;
    return true;
}

// A version-4 packet of n bytes written in the form of version target and
// read in again.
void RoundTrip(const unsigned char *packet, unsigned n, int target, bool cameInThatForm)
{
    unsigned char *out = (unsigned char *)malloc(MS_BUF_LN);
    unsigned m = 0;
    if (MsIIConvertHeaderOut(packet, out, n, &m, MS_VERSION, target) == 0) {
        unsigned hdr = target == 3 ? MS_HDR_LN_V3 : MS_HDR_LN_V2;
        Check(m == n - MS_HDR_LN + hdr && m <= MS_BUF_LN);
        unsigned char *back = (unsigned char *)malloc(MS_BUF_LN);
        memcpy(back, out, m);
        unsigned n2 = 0;
        Check(MsIConvertHeaderIn(back, m, &n2, MS_VERSION, target) == 0 && n2 == n);
        const MS_HEADER *h = (const MS_HEADER *)packet, *g = (const MS_HEADER *)back;
        if (cameInThatForm) {
            Check(memcmp(back, packet, n) == 0);
        } else {
            Check(memcmp(g->eyecatcher, h->eyecatcher, MS_EYECATCHER_LN) == 0 && g->version == target);
            Check(g->msgerrno == h->msgerrno && g->msgtype == h->msgtype && g->flag == h->flag &&
                  g->iflag == h->iflag);
            Check(memcmp(g->receiver, h->receiver, 20) == 0 && AllBlank(g->receiver + 20, MS_NAME_LN - 20));
            Check(memcmp(g->sender, h->sender, 20) == 0 && AllBlank(g->sender + 20, MS_NAME_LN - 20));
            Check(memcmp(g->key, h->key, MS_KEY_LN) == 0 && memcmp(g->service, h->service, 2) == 0);
            Check(g->reserved[0] == 0 && g->reserved[1] == 0 && g->reserved[2] == 0);
            Check(memcmp(back + MS_HDR_LN, packet + MS_HDR_LN, n - MS_HDR_LN) == 0);
        }
        free(back);
    }
    free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    ct_level = 3;
    if (size > MS_BUF_LN)
        size = MS_BUF_LN;
    // The packet at the start of an exact packet buffer.
    unsigned char *buf = (unsigned char *)malloc(MS_BUF_LN);
    memcpy(buf, data, size);
    unsigned n = 0;
    int version = size > 12 ? buf[12] : MS_VERSION;
    int rc = MsIConvertHeaderIn(buf, (unsigned)size, &n, MS_VERSION, version);
    if (rc == 0) {
        Check(n <= MS_BUF_LN);
        if (n >= MS_HDR_LN)  // a message, not a wake-up
            for (int target = 2; target <= 3; target++)
                RoundTrip(buf, n, target, version == target);
    }
    free(buf);
    return 0;
}
