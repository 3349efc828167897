// Float hooks on partner bytes: every 8-byte group is read as an IBM long
// float and as a big-endian IEEE double; IEEE must round-trip bit for bit and
// an IBM result must be a finite double or a refusal.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "abflconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (ab_iflconv(), true);
    (void)ready;
    for (size_t off = 0; off + 8 <= size; off += 8) {
        const uint8_t* p = data + off;
        double d;
        if (ab_ibmtofl(&d, p) != nullptr) {
            if (!std::isfinite(d))
                abort();
            // In place must give the same double.
            unsigned char buf[8];
            memcpy(buf, p, 8);
            ibmtoi3efl(buf, buf);
            if (memcmp(buf, &d, 8) != 0)
                abort();
        } else if ((p[1] | p[2] | p[3] | p[4] | p[5] | p[6] | p[7]) == 0 || p[1] >= 0x10) {
            abort(); // only unnormalised values may be refused
        }
        double h;
        unsigned char back[8];
        ab_ieeetofl(&h, p);
        ab_fltoieee(back, &h);
        if (memcmp(back, p, 8) != 0)
            abort();
    }
    return 0;
}
