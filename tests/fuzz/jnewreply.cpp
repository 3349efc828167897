// Fuzz target: the JNEW reply of a new job, taken apart into job and group
// ids, from arbitrary server text.
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "faxclient.h"

namespace {
class Quiet : public FaxClient {
public:
    void vprintError(char const*, va_list) override {}
    void vprintWarning(char const*, va_list) override {}
    void vtraceServer(char const*, va_list) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 16384)
        return 0;
    std::string reply = "200 " + std::string(reinterpret_cast<char const*>(data), size);
    for (char& ch : reply)
        if (ch == '\n' || ch == '\r' || ch == '\\' || (unsigned char) ch == 255)
            ch = ' ';
    reply += "\r\n";
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    if (write(sv[1], reply.data(), reply.size()) != (ssize_t) reply.size()) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    Quiet c;
    c.setCtrlFds(sv[0], dup(sv[0]));
    fxStr jobid, groupid, emsg;
    if (c.newJob(jobid, groupid, emsg) && (jobid.length() == 0 || groupid.length() == 0))
        __builtin_trap();       // a new job always has ids
    c.hangupServer();
    close(sv[1]);
    return 0;
}
