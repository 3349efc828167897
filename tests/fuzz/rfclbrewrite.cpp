// Fuzz target: the rewrite of an option record from a message server's
// answer (address text and dispatcher port) and the route to it, and the
// reading of an address text. A refusal leaves the record as it was; an
// accepted rewrite holds a dotted address and a gateway port of digits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dptrace.h"
#include "errinfo.h"
#include "rfclb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    ct_level = 2;
    // Address, service and route, separated by NUL bytes.
    std::string in((const char *)data, size), parts[3];
    size_t at = 0;
    for (int i = 0; i < 3 && at <= in.size(); i++) {
        size_t end = in.find('\0', at);
        if (end == std::string::npos)
            end = in.size();
        parts[i] = in.substr(at, end - at);
        at = end + 1;
    }
    unsigned char a[4];
    rfcIpFromStringToByte(parts[0].c_str(), a);
    RFCIO_OPTIONS o, before;
    memset(&o, ' ', sizeof o);
    memcpy(o.host, parts[2].data(), parts[2].size() < sizeof o.host ? parts[2].size() : sizeof o.host);
    before = o;
    int rc = pm_to_options(&o, parts[0].c_str(), parts[1].c_str(), parts[2].c_str());
    if (rc != 0 && memcmp(&o, &before, sizeof o) != 0)
        abort();
    if (rc == 0) {
        if (rfcIpFromStringToByte(parts[0].c_str(), a) != 4)
            abort();
        for (int i = 0; i < 4; i++)
            if (o.gwserv[i] < '0' || o.gwserv[i] > '9')
                abort();
    }
    ErrClear();
    return 0;
}
