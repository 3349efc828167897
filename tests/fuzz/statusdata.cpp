// Fuzz target: Status::processData, which cuts the fax server's job-event
// stream into lines, on arbitrary bytes cut into blocks of arbitrary sizes,
// without a fax server (no job can be asked about, so every job is kept to
// be asked about again, across inputs). Checks: the kept partial line never
// exceeds the line cap, the job records never exceed theirs, and
// no report is made of a job whose state was never read.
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

// Every few bytes of input free a block (an event line, a job id kept and
// let go again), blocks of every size up to the line cap: with the
// sanitizer's default quarantine of 256 MB of freed blocks, and new memory
// for every size while they wait there, the target held 870 MB after six
// minutes (72 MB with no quarantine at all) and ran a third as fast. A
// quarantine of 16 MB still catches the use of a block freed in this input
// or the ones just before it.
extern "C" char const* __asan_default_options()
{
    return "quarantine_size_mb=16";
}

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
        if (status->jobBook().size() > JobBook::maxRecords)
            abort();
        if (!status->pendingReports().empty())
            abort();
    }
    return 0;
}
