// Fuzz target: time expressions against a fixed reference time.
#include "atsyntax.h"
#include "str.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <time.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    time_t now = 1781086542;    // a fixed moment, so runs repeat
    struct tm ref;
    gmtime_r(&now, &ref);
    struct tm result;
    fxStr emsg;
    if (parseAtSyntax(text.c_str(), ref, result, emsg)) {
        // A result is never before the reference and always a real date.
        if (result < ref || result.tm_mon < 0 || result.tm_mon > 11 || result.tm_mday < 1
            || result.tm_mday > 31 || result.tm_hour > 23 || result.tm_min > 59)
            __builtin_trap();
    }
    return 0;
}
