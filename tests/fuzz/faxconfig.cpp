// Fuzz target: the configuration line reader on arbitrary lines, and the
// readers of number settings (and a job's keys) on every value it yields.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "faxconfig.h"
#include "sendfaxjob.h"

namespace {
class Sink : public FaxConfig {
public:
    bool setConfigItem(char const* tag, char const* value) override
    {
        long n;
        float f;
        (void) getWholeNumber(value, 0, INT_MAX, n);
        (void) getDecimal(value, -1, f);
        // A mailbox without a domain would ask the resolver for this host.
        if (strcmp(tag, "mailaddr") != 0) {
            fxStr wanted;
            (void) job.setConfigItem(tag, value, wanted);
        }
        return tag[0] != 'u' || value[0] != '\0';
    }
    SendFaxJob job;
    void configError(char const*, ...) override {}
    void configTrace(char const*, ...) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    Sink s;
    std::string text(reinterpret_cast<char const*>(data), size);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        s.readConfigItem(line.c_str());
        pos = nl + 1;
    }
    return 0;
}
