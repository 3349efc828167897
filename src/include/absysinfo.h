// System information of the runtime: the process-wide record ab_sysinfo and
// the 200-byte RFCSI record that describes this host to RFC partners.
#pragma once

#include <cstddef>

struct AbSysInfo {
    const char* release;    // "46D"
    const char* platform;   // "Intel x86 with Linux"
    const char* os_name;    // uname sysname, "?" until ab_svers
    const char* os_release; // uname release
    const char* machine;    // uname machine
    const char* host;       // uname nodename
    const char* spare1;     // "?"
    const char* spare2;     // "?"
    int number;             // 63
    int machine_no;         // 387
    unsigned char float_format; // 1 IEEE, 2 IBM
    unsigned char byte_order;   // 1 little-endian, anything else big-endian
    char codepage[5];       // four digits and a NUL
    char ip_addr[16];       // dotted IPv4 text, written by the RFC I/O layer
    const char* kernel_release; // "46D"
    const char* empty;      // ""
    const char* build_date;
    const char* build_time;
};

enum { AB_FLOAT_IEEE = 1, AB_FLOAT_IBM = 2, AB_LITTLE_ENDIAN = 1 };

extern AbSysInfo ab_sysinfo;

// The RFCSI record: 200 blank-padded characters without terminators. The
// named fields are the ones this library fills; the gaps stay blank.
struct RFCSI {
    char proto[3];      //   0 protocol version "011"
    char codepage[4];   //   3
    char inttype[3];    //   7 "LIT" or "BIG"
    char flotype[3];    //  10 "IE3" or "IBM"
    char dest[32];      //  13 own host name, set at initialisation
    char host8[8];      //  45 host name cut to 8
    char sysid[8];      //  53 "(extern)", set at initialisation
    char gap1[50];      //  61
    char release[4];    // 111
    char machine[5];    // 115 "%5d" of the machine number
    char opsys[10];     // 120
    char gap2[7];       // 130
    char ipaddr[15];    // 137 set by the RFC I/O layer
    char kernrel[4];    // 152
    char host32[32];    // 156
    char gap3[12];      // 188
};
static_assert(sizeof(RFCSI) == 200, "RFCSI is a 200-byte wire record");

void ab_svers();
RFCSI* ab_rfcsi();
void ab_setcodp(const char* cp);
// Copies at most len characters, stopping at src's NUL, blank-fills the rest.
void copy_c(char* dst, const char* src, size_t len);
void float_test();
