// Fuzz target: ItDecompress on a table whose lines hold the input. The
// first byte chooses the source line length (8 and more), the second the
// destination's.
#include <cstdint>
#include <cstring>

#include "itstream.h"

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
    for (size_t pos = 0; pos < size; pos += sleng) {
        auto *p = static_cast<unsigned char *>(ItAppLine(src));
        size_t n = size - pos < sleng ? size - pos : sleng;
        memset(p, 0, sleng);
        memcpy(p, data + pos, n);
    }
    ItDecompress(dest, src);
    ItDelete(src);
    ItDelete(dest);
    return 0;
}
