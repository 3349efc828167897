// The ticket digest (ab_sha). It looks like SHA-1 but is not: the padding ends
// in the byte count, the schedule has no rotation, the round count and the
// phase boundaries follow the caller's parameter, and blocks are not added
// back. Partners compute the same, so every deviation stays.
#include "abcrc.h"

#include <cstdlib>
#include <cstring>

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

int ab_sha(const void* data, uint32_t len, uint32_t digest[5], int r)
{
    size_t n = len;
    size_t dist = (64 - n % 64) % 64;
    size_t total = n + dist + (dist < 8 ? 64 : 0);
    unsigned char* buf = static_cast<unsigned char*>(calloc(total, 1));
    if (!buf)
        return 1;
    if (n)
        memcpy(buf, data, n);
    buf[n] = 0x80;

    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    long rounds = long(r) + 16;
    if (rounds < 0)
        rounds = 0;
    long q = rounds / 4;
    uint32_t* w = static_cast<uint32_t*>(calloc(rounds > 16 ? rounds : 16, sizeof(uint32_t)));
    if (!w) {
        free(buf);
        return 1;
    }
    for (size_t off = 0; off < total; off += 64) {
        for (int t = 0; t < 16; t++)
            w[t] = be32(buf + off + 4 * t);
        if (off + 64 == total)
            w[15] = len; // the byte count itself, not a bit count
        for (long t = 16; t < rounds; t++)
            w[t] = w[t - 16] ^ w[t - 14] ^ w[t - 8] ^ w[t - 3];
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (long t = 0; t < rounds; t++) {
            uint32_t f, k;
            if (t < q) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (t < 2 * q) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (t < 6 * q) {
                f = (b & (c | d)) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            uint32_t na = rotl(a, 5) + f + e + w[t] + k;
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = na;
        }
        h[0] = a, h[1] = b, h[2] = c, h[3] = d, h[4] = e;
    }
    free(w);
    free(buf);
    memcpy(digest, h, sizeof h);
    return 0;
}
