// Fuzz target: the stream follower that masks secrets in the RFC trace's
// dumps, fed with partner bytes. However the bytes are cut into buffers,
// the masked copy is the same, and it has exactly the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "abrfclog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the piece length of the cut run.
    size_t piece = 1 + data[0] % 97;
    data++;
    size--;
    RFC_MASKSCAN a, b;
    rfcmask_reset(&a);
    rfcmask_reset(&b);
    std::vector<unsigned char> whole(size), cut(size);
    rfcmask_run(&a, data, size, whole.data());
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        rfcmask_run(&b, data + at, n, cut.data() + at);
    }
    if (whole != cut || memcmp(&a, &b, sizeof a) != 0)
        abort();
    // Masking only ever replaces bytes by the mask character.
    for (size_t i = 0; i < size; i++)
        if (whole[i] != data[i] && whole[i] != RFC_MASK_CHAR)
            abort();
    return 0;
}
