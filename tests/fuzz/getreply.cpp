// Fuzz target: reading replies of the control connection from arbitrary
// server bytes (multi-line replies, telnet sequences, backslash joins, end
// of input).
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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
    if (size > 32768)       // stays within one socket buffer, so no writer thread is needed
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    if (write(sv[1], data, size) != (ssize_t) size) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);
    // The server's side reads whatever the client answers (telnet replies),
    // as a server would: the target tests the parser, not a full pipe.
    std::thread drain([fd = sv[1]] {
        char sink[4096];
        while (read(fd, sink, sizeof(sink)) > 0) {
        }
    });
    {
        Quiet c;
        c.setVerbose(true);
        c.setCtrlFds(sv[0], dup(sv[0]));
        // Read replies until the input is used up (end of input hangs up).
        for (int i = 0; i < 10000 && c.isConnected(); i++)
            c.getReply(i % 2 == 0);
        fxStr jobid, groupid, emsg;
        c.newJob(jobid, groupid, emsg);     // no connection left: refused at once
    }                                       // both client descriptors closed: the drain ends
    drain.join();
    close(sv[1]);
    return 0;
}
