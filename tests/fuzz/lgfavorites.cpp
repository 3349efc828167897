// Fuzz target: the administration block the message server answers with
// the logon-group favourites, read by the logon-group layer and searched
// for a group.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "errinfo.h"
#include "lg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    ct_level = 3;
    unsigned char *blk = (unsigned char *)malloc(size > 0 ? size : 1);
    memcpy(blk, data, size);
    LG_CLENTRY *list = nullptr;
    int count = 0;
    if (LgIClListParse(blk, (unsigned)size, &list, &count) == 0)
        for (int i = 0; i < count; i++)
            if (strlen(list[i].name) > 20 || strlen(list[i].text) > 3)
                abort();
    unsigned addr = 0;
    unsigned short port = 0;
    char text[4];
    LgGetGroup("PUBLIC", blk, (unsigned)size, &addr, &port, text);
    LgReset();
    ErrClear();
    free(blk);
    return 0;
}
