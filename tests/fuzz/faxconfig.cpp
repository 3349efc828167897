// Fuzz target: the configuration line reader on arbitrary lines.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "faxconfig.h"

namespace {
class Sink : public FaxConfig {
public:
    bool setConfigItem(char const* tag, char const* value) override
    {
        return tag[0] != 'u' || value[0] != '\0';
    }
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
