// Fuzz target: ItDecompress on a table whose lines hold the input. The
// first byte chooses the source line length (8 and more), the second the
// destination's. Whatever the stream holds, the destination may not hold
// more lines than the length its headers announce needs.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cscompr.h"
#include "itstream.h"

namespace {

// Bytes the stream announces: the stored payload (method 0) or the
// compressed data's total length (methods 1 and 2); 0 for anything else.
uint64_t Announced(const uint8_t *s, size_t n)
{
    if (n < 8 || s[0] != 0x7B || s[3] != 0xEA)
        return 0;
    uint32_t total = uint32_t(s[4]) << 24 | uint32_t(s[5]) << 16 | uint32_t(s[6]) << 8 | s[7];
    if (s[1] == 0)
        return total >= 8 ? total - 8 : 0;
    if (s[1] > 2 || n < 16)
        return 0;
    int len = CsGetLen(s + 8);
    return len > 0 ? uint64_t(len) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint16_t sleng = uint16_t(8 + data[0] % 120);
    uint16_t dleng = uint16_t(1 + data[1]);
    data += 2;
    size -= 2;
    ItHandle src = ItCreate("S", sleng, 0);
    ItHandle dest = ItCreate("D", dleng, 0);
    std::vector<uint8_t> stream;        // the bytes as the source's lines hold them
    for (size_t pos = 0; pos < size; pos += sleng) {
        auto *p = static_cast<unsigned char *>(ItAppLine(src));
        size_t n = size - pos < sleng ? size - pos : sleng;
        memset(p, 0, sleng);
        memcpy(p, data + pos, n);
        stream.insert(stream.end(), p, p + sleng);
    }
    ItDecompress(dest, src);
    // The lines are filled one after the other, so the destination holds at
    // most the announced bytes rounded up to whole lines.
    if (ItFill(dest) > (Announced(stream.data(), stream.size()) + dleng - 1) / dleng)
        __builtin_trap();
    ItDelete(src);
    ItDelete(dest);
    return 0;
}
