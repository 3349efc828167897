// Two 32-bit CRCs over the same bytes in one pass (ab_crc64). The type
// descriptors take their fingerprints from it.
#include "abcrc.h"

#include <array>

namespace {

// Byte-wise table, most significant bit first, with a trailing zero entry.
constexpr std::array<uint32_t, 257> crc_table(uint32_t poly)
{
    std::array<uint32_t, 257> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++)
            c = (c & 0x80000000u) ? (c << 1) ^ poly : c << 1;
        t[i] = c;
    }
    t[256] = 0;
    return t;
}

constexpr auto tab1 = crc_table(0x04C11DB7u);
constexpr auto tab2 = crc_table(0xDEBB20E3u);

} // namespace

int ab_crc64(const void* data, int32_t len, uint32_t* w1, uint32_t* w2)
{
    if (len <= 0)
        return 0;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Inverting on entry undoes the inversion on exit, so pieces chain.
    uint32_t a = ~*w1, b = ~*w2;
    for (int32_t i = 0; i < len; i++) {
        a = (a << 8) ^ tab1[(a >> 24) ^ p[i]];
        b = (b << 8) ^ tab2[(b >> 24) ^ p[i]];
    }
    *w1 = ~a;
    *w2 = ~b;
    return 0;
}
