// Fuzz target: the text of a code-page table file (.CDP).
#include <cstddef>
#include <cstdint>

#include "../../src/krn/rfc/abcnvchr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned char table[CNV_TABLE_SIZE];
    int count = 0;
    ld_cnvtext((const char *)data, size, table, &count);
    return 0;
}
