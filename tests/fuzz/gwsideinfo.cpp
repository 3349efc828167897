// Fuzz target: side-information lines and files. The input is one line for
// the line reader and the destination match, and a whole file for the reader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "dptrace.h"
#include "gwsideinf.h"

// A file that lives only as long as the process: its name is the open
// descriptor's, the directory entry is gone at once.
static char path[32];
static int scratch_file(void)
{
    char name[] = "/tmp/tarvex_fuzz_si_XXXXXX";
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
    ct_level = 3;

    char line[SI_LINE_MAX + 1];
    size_t n = size < SI_LINE_MAX ? size : SI_LINE_MAX;
    memcpy(line, data, n);
    line[n] = 0;
    char *key = nullptr, *value = nullptr;
    if (GwIReadSideInfoLine(&key, &value, line)) {
        GwIDestFound(key, value);
        GwIDestFound(value, key);
    }

    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
        return 0;
    char host[130], serv[21], tp[65], prot = 0, mode = 0;
    int trace = 0;
    short buffering = 0;
    SIDE_INFO_ENTRY table[] = {
        {"GWHOST", 6, host, 129, GW_SI_TEXT, 0, 0, 0},      {"GWSERV", 6, serv, 20, GW_SI_TEXT, 0, 0, 0},
        {"TP", 2, tp, 64, GW_SI_TEXT, 0, 0, 0},             {"PROTOCOL", 8, &prot, 3, GW_SI_CHAR, 0, 0, 0},
        {"SNC_MODE", 8, &mode, 3, GW_SI_DIGIT, 0, 0, 0},    {"CPIC_TRACE", 10, &trace, 3, GW_SI_INT32, 0, 0, 0},
        {"BUFFERING", 9, &buffering, 3, GW_SI_INT16, 0, 0, 0}, {nullptr, 0, nullptr, 0, 0, 0, 0, 0},
    };
    SAP_RETURN_CODE rc;
    ReadSideInfo(path, "DEST_7", table, 0, &rc);
    return 0;
}
