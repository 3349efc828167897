// Fuzz target: a connection attempt run by the event loop (FaxAttempt)
// against a server on loopback that answers with arbitrary bytes (greeting,
// login replies, telnet requests, lines without codes, end of input). The
// attempt ends with a verdict, and a client it connected serves a command.
#include <stddef.h>
#include <stdint.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "dispatcher.h"
#include "faxattempt.h"
#include "faxclient.h"

namespace {
class Quiet : public FaxClient {
public:
    void vprintError(char const*, va_list) override {}
    void vprintWarning(char const*, va_list) override {}
    void vtraceServer(char const*, va_list) override {}
    char const* getPasswd(char const*) override { return ""; }
};

class Attempt : public FaxAttempt {
public:
    explicit Attempt(FaxClient& c)
        : FaxAttempt(c)
    {
    }
    int verdicts = 0;

protected:
    void finished(bool, fxStr const&, bool) override { verdicts++; }
};

int listener(int& port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (s < 0 || bind(s, (struct sockaddr*) &sin, sizeof(sin)) != 0 || listen(s, 16) != 0
        || getsockname(s, (struct sockaddr*) &sin, &len) != 0)
        __builtin_trap();
    port = ntohs(sin.sin_port);
    return s;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 32768)
        return 0;
    static int port = 0;
    static int l = listener(port);
    // The server writes the input and then reads whatever the client sends
    // (commands, telnet answers) until the client goes.
    std::thread server([data, size] {
        int c = accept(l, nullptr, nullptr);
        if (c < 0)
            return;
        size_t off = 0;
        while (off < size) {
            ssize_t n = send(c, data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += (size_t) n;
        }
        shutdown(c, SHUT_WR);
        char sink[4096];
        while (read(c, sink, sizeof(sink)) > 0) {
        }
        close(c);
    });
    {
        Quiet client;
        client.setHost("127.0.0.1");
        client.setPort(port);
        client.setDataTimeout(2);
        client.setTimeZone(FaxClient::TZ_LOCAL);
        Attempt a(client);
        fxStr emsg;
        if (a.start("sap", emsg)) {
            while (a.running()) {
                long sec = 0, usec = 100000;
                Dispatcher::instance().dispatch(sec, usec);
            }
            if (a.verdicts != 1)
                __builtin_trap();
        }
        if (client.isConnected() != client.isLoggedIn())
            __builtin_trap();
        if (client.isConnected())
            client.command("NOOP");
        client.hangupServer();
    }
    server.join();
    return 0;
}
