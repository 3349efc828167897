// The RFC library initialised for a test process, as an application has it
// before its first connection. Initialisation writes this host's name and
// address into the system information, which every connection then sends
// in its identification; the engine's tests compare whole streams written
// without them, so the record is put back as it was.
#ifndef TESTS_RFC_RFCLIB_H
#define TESTS_RFC_RFCLIB_H

#include <cstring>

#include "absysinfo.h"
#include "rfcapi.h"

inline void RfcLibraryInit()
{
    RFCSI saved = *ab_rfcsi();
    char ip[sizeof ab_sysinfo.ip_addr];
    memcpy(ip, ab_sysinfo.ip_addr, sizeof ip);
    RfcInit();
    *ab_rfcsi() = saved;
    memcpy(ab_sysinfo.ip_addr, ip, sizeof ip);
}

#endif
