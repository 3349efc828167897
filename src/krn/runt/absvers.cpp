// System information: what this host tells its RFC partners about itself.
#include "absysinfo.h"

#include <sys/utsname.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Builds a fixed-layout, blank-padded record describing this host, together with the ab_sysinfo
// structure that feeds it. ab_svers gathers the facts: it tests the float format, asks uname for
// the names, then copies them into the record that ab_rfcsi hands out. Both structures are static
// and shared, so a later call changes what earlier callers see through their pointers.
static_assert(offsetof(RFCSI, codepage) == 3 && offsetof(RFCSI, dest) == 13 && offsetof(RFCSI, host8) == 45 &&
                  offsetof(RFCSI, sysid) == 53 && offsetof(RFCSI, release) == 111 &&
                  offsetof(RFCSI, machine) == 115 && offsetof(RFCSI, opsys) == 120 &&
                  offsetof(RFCSI, ipaddr) == 137 && offsetof(RFCSI, kernrel) == 152 &&
                  offsetof(RFCSI, host32) == 156,
              "RFCSI field offsets are part of the wire record");

AbSysInfo ab_sysinfo = {
    "46D", "Intel x86 with Linux", "?", "?", "?", "?", "?", "?", 63, 387, AB_FLOAT_IEEE, AB_LITTLE_ENDIAN,
    "1100", "", "46D", "", __DATE__, __TIME__,
};

namespace {

RFCSI rfcsi;
bool rfcsi_built = false;
struct utsname uts;

} // namespace

// Cuts src at len or pads it with blanks, and writes no terminating zero: with len 5, "abc"
// becomes "abc" and two blanks.
void copy_c(char* dst, const char* src, size_t len)
{
    size_t i = 0;
    for (; i < len && src[i]; i++)
        dst[i] = src[i];
    for (; i < len; i++)
        dst[i] = ' ';
}

void float_test()
{
    static const unsigned char expect[8] = {0xFA, 0x66, 0xF6, 0xD4, 0x45, 0x65, 0xFE, 0x3E};
    double d = 2.89875e-05;
    // Comparing the bytes in memory tests number format and byte order together; a mismatch ends
    // the process.
    if (memcmp(&d, expect, sizeof expect) != 0) {
        fputs(" *\n * Wrong float format in saptype.h\n *\n", stderr);
        abort();
    }
}

RFCSI* ab_rfcsi()
{
    char buf[16];
    // Done once, so a later change of machine_no or kernel_release does not reach the record,
    // while release is copied afresh on each call. Fields that nobody fills stay blank.
    if (!rfcsi_built) {
        memset(&rfcsi, ' ', sizeof rfcsi);
        snprintf(buf, sizeof buf, "%02X%1X", 1, 1);
        copy_c(rfcsi.proto, buf, sizeof rfcsi.proto);
        snprintf(buf, sizeof buf, "%5d", ab_sysinfo.machine_no);
        copy_c(rfcsi.machine, buf, sizeof rfcsi.machine);
        snprintf(buf, sizeof buf, "%-4.4s", ab_sysinfo.kernel_release);
        copy_c(rfcsi.kernrel, buf, sizeof rfcsi.kernrel);
        rfcsi_built = true;
    }
    snprintf(buf, sizeof buf, "%-4.4s", ab_sysinfo.release);
    copy_c(rfcsi.release, buf, sizeof rfcsi.release);
    return &rfcsi;
}

void ab_setcodp(const char* cp)
{
    if (!cp)
        return;
    // Exactly four bytes are copied, so cp must point to at least four.
    memcpy(ab_sysinfo.codepage, cp, 4);
    ab_sysinfo.codepage[4] = '\0';
}

void ab_svers()
{
    ab_sysinfo.byte_order = AB_LITTLE_ENDIAN;
    ab_sysinfo.float_format = AB_FLOAT_IEEE;
    float_test();
    // The names point into the static uts and therefore stay valid after the return. If uname
    // fails, the earlier values are kept.
    if (uname(&uts) == 0) {
        ab_sysinfo.os_name = uts.sysname;
        ab_sysinfo.os_release = uts.release;
        ab_sysinfo.machine = uts.machine;
        ab_sysinfo.host = uts.nodename;
    }
    RFCSI* si = ab_rfcsi();
    copy_c(si->codepage, ab_sysinfo.codepage, sizeof si->codepage);
    copy_c(si->inttype, ab_sysinfo.byte_order == AB_LITTLE_ENDIAN ? "LIT" : "BIG", sizeof si->inttype);
    copy_c(si->flotype, ab_sysinfo.float_format == AB_FLOAT_IBM ? "IBM" : "IE3", sizeof si->flotype);
    copy_c(si->host8, ab_sysinfo.host, sizeof si->host8);
    copy_c(si->host32, ab_sysinfo.host, sizeof si->host32);
    copy_c(si->opsys, ab_sysinfo.os_name, sizeof si->opsys);

    // The environment names the code page; its field holds four characters,
    // so a longer value is cut rather than written past the field.
    if (const char* cp = getenv("SAP_CODEPAGE")) {
        size_t n = strnlen(cp, 4);
        memcpy(ab_sysinfo.codepage, cp, n);
        ab_sysinfo.codepage[n] = '\0';
    }
}
