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

// A file that lives only as long as the process: its name is the open
// descriptor's, the directory entry is gone at once.
static char path[32];
static int scratch_file(void)
{
    char name[] = "/tmp/tarvex_fuzz_conv_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
        unlink(name);
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    return fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    static int fd = scratch_file();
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
