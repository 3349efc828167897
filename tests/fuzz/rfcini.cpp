// Fuzz target: the destination files. The input holds saprfc.ini, sapmsg.ini
// and saproute.ini one after the other, parted by lines "%%". Every
// destination of a small set is read outside and inside register mode, the
// first line of sapmsg.ini is asked for as a system name, and the line
// reader runs over saprfc.ini with a short buffer. Nothing may crash or read
// out of bounds, and a failed read must leave the caller's records as they
// were.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abrfcerr.h"
#include "rfcapi.h"
#include "rfcini.h"

namespace {

std::string dir;

void init()
{
    if (!dir.empty())
        return;
    char d[] = "/tmp/fuzz_rfciniXXXXXX";
    if (mkdtemp(d) == nullptr)
        abort();
    dir = d;
    setenv("RFC_TRACE_DIR", d, 1);
    setenv("RFC_MAX_TRACE", "200000", 1);
    setenv("RFC_LOGON_INI_PATH", d, 1);
    unsetenv("SNC_LIB");
    abrfc_putenv("RFC_INI", (dir + "/saprfc.ini").c_str());
}

void put(const char *name, const uint8_t *data, size_t n)
{
    FILE *f = fopen((dir + "/" + name).c_str(), "w");
    if (f == nullptr)
        abort();
    if (n > 0)
        fwrite(data, 1, n, f);
    fclose(f);
}

// The next part of the input, up to a line "%%" or the end.
size_t part(const uint8_t *data, size_t size, size_t *next)
{
    for (size_t i = 0; i + 3 <= size; i++)
        if ((i == 0 || data[i - 1] == '\n') && data[i] == '%' && data[i + 1] == '%' &&
            (i + 2 == size || data[i + 2] == '\n')) {
            *next = i + 3 < size ? i + 3 : size;
            return i;
        }
    *next = size;
    return size;
}

void read_one(const char *dest, int reg)
{
    RFCIO_OPTIONS rec, blank;
    memset(&rec, ' ', sizeof rec);
    blank = rec;
    RFC_SNC_DATA snc, sncZero;
    memset(&snc, 0, sizeof snc);
    sncZero = snc;
    RFC_REGISTER_DATA regData, regZero;
    memset(&regData, 0, sizeof regData);
    regZero = regData;
    int gui = -1;
    void *other = reg != 0 ? (void *)&regData : (void *)&snc;
    if (get_parameter_from_file(dest, &rec, &gui, reg, other) != 0) {
        if (memcmp(&rec, &blank, sizeof rec) != 0 || memcmp(&snc, &sncZero, sizeof snc) != 0 ||
            memcmp(&regData, &regZero, sizeof regData) != 0 || gui != -1)
            abort();
        if (strnlen(ab_rfcmsgget(), RFC_MSG_SIZE) >= RFC_MSG_SIZE || ab_rfcmsgget()[0] == 0)
            abort();
        return;
    }
    // What was read fits its fields: the texts are terminated.
    if (strnlen(snc.library, sizeof snc.library) >= sizeof snc.library ||
        strnlen(regData.snc_lib, sizeof regData.snc_lib) >= sizeof regData.snc_lib)
        abort();
    if (gui < -1 || gui > 9)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init();
    size_t next = 0;
    size_t n1 = part(data, size, &next);
    const uint8_t *msg = data + next;
    size_t rest = size - next;
    size_t n2 = part(msg, rest, &next);
    const uint8_t *route = msg + next;
    size_t n3 = rest - next;
    put("saprfc.ini", data, n1);
    put("sapmsg.ini", msg, n2);
    put("saproute.ini", route, n3);

    for (const char *dest : {"D", "TARVEXS", "TARVEXC", "LB", "E"})
        for (int reg = 0; reg <= 1; reg++)
            read_one(dest, reg);

    char system[RFC_INI_LINE + 1];
    size_t sl = 0;
    while (sl < n2 && sl < RFC_INI_LINE && msg[sl] != '\n' && msg[sl] != 0)
        sl++;
    memcpy(system, msg, sl);
    system[sl] = 0;
    char host[RFC_MSHOST_SIZE];
    if (get_mshost(system, host) == 0 && strnlen(host, sizeof host) >= sizeof host)
        abort();

    FILE *f = fopen((dir + "/saprfc.ini").c_str(), "r");
    if (f != nullptr) {
        char line[7];
        int r;
        while ((r = get_parameter_line(f, line, sizeof line)) != RFC_INI_LINE_END)
            if (strnlen(line, sizeof line) >= sizeof line)
                abort();
        fclose(f);
    }
    return 0;
}
