// Fuzz target: the data of a SAP_REGTP call, the SNC settings block a
// gateway sends, taken into a conversation whose own settings the input
// chooses. The library field is never taken from the call, and every name
// stays a terminated text within its field.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cpicconv.h"
#include "cpicreg.h"
#include "cpicsnc.h"
#include "dptrace.h"
#include "errinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    static CPIC_CONVERSATION conv;
    static unsigned char block[CPIC_SNC_DATA_LN];
    tf = sink;
    ct_level = 2;
    if (size < 4)
        return 0;
    // The record's own settings: some names set, mode, quality and role.
    memset(block, 0, sizeof block);
    block[0] = 1;
    if (data[0] & 1)
        strcpy((char *)block + SNC_DATA_PARTNER, "p:CN=own-partner");
    if (data[0] & 2)
        strcpy((char *)block + SNC_DATA_MYNAME, "p:CN=me");
    if (data[0] & 4)
        strcpy((char *)block + SNC_DATA_LIB, "/lib/configured.so");
    block[SNC_DATA_MODE] = data[1] % 4;
    block[SNC_DATA_QOP] = data[2] % 10;
    block[SNC_DATA_ROLE] = data[3] % 3;
    conv.snc_data = block;
    char lib[SNC_DATA_NAME_LN];
    memcpy(lib, block + SNC_DATA_LIB, sizeof lib);
    ErrClear();
    STIRegTpSncData(&conv, data + 4, (int)(size - 4));
    if (memcmp(lib, block + SNC_DATA_LIB, sizeof lib) != 0)
        abort();
    for (int offset : {SNC_DATA_PARTNER, SNC_DATA_MYNAME, SNC_DATA_LIB})
        if (memchr(block + offset, 0, SNC_DATA_NAME_LN) == nullptr)
            abort();
    conv.snc_data = nullptr;
    ErrClear();
    return 0;
}
