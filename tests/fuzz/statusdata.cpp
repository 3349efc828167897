// Fuzz target: Status::processData, which cuts the fax server's job-event
// stream into lines, on arbitrary bytes cut into blocks of arbitrary sizes,
// without a fax server (no job can be asked about, so every job is kept to
// be asked about again, across inputs). Checks: the kept partial line never
// exceeds the line cap, the kept jobs never exceed theirs, and no report is
// made of a job whose state was never read.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "status.h"

namespace {

int quiet(char const*, ...)
{
    return 0;
}

class QuietStatus : public Status {
public:
    using Status::Status;
    void vprintError(char const*, va_list) override {}
    void vprintWarning(char const*, va_list) override {}
    void vtraceServer(char const*, va_list) override {}
};

QuietStatus* status;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (status == nullptr) {
        SAP::logger = quiet;
        Tarvex::confDir = "/nonexistent";
        status = new QuietStatus(new SAP());
    }
    // The first byte sets the block size, as the network may cut it.
    size_t block = size > 0 ? data[0] % 64 + 1 : 1;
    for (size_t pos = 1; pos < size; pos += block) {
        size_t n = size - pos < block ? size - pos : block;
        status->processData(reinterpret_cast<char const*>(data) + pos, (int) n);
        if (status->getBuffer().length() > Status::maxLine)
            abort();
        if (status->unknownJobs().size() > Status::maxUnknown)
            abort();
        if (!status->pendingReports().empty())
            abort();
    }
    return 0;
}
