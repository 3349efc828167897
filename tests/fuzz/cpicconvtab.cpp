// Fuzz target: the CONVERT file of the CPI-C code tables, and the same bytes
// as a patch string.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "cpicsupp.h"
#include "dptrace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    static char path[] = "/tmp/tarvex_fuzz_conv_XXXXXX";
    static int fd = mkstemp(path);
    tf = sink;
    ct_level = 2;
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
        return 0;
    CM_RETURN_CODE rc;
    SAP_CMLOADCONVTAB(path, &rc);
    std::string text((const char *)data, size);
    int index = size > 0 ? data[0] : 0;
    SAP_CMMODCONVTAB(index & 1, index, text.c_str(), &rc);
    unsigned char probe[4] = {0x41, 0xC1, 0x00, 0xFF};
    STCNVO(probe, 4, &rc);
    STCNVI(probe, 4, &rc);
    return 0;
}
