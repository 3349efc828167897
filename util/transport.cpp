// Transport base: choosing a transport, the plain abort, closing data
// connections (see transport.h).
#include "transport.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "faxclient.h"
#include "sys.h"

// Chooses how a client reaches its server and supplies the behaviour a concrete transport gets
// when it overrides nothing. The default step methods only report failure, so a transport that
// connects in steps must replace them.
Transport::~Transport() = default;

Transport* Transport::getTransport(FaxClient& client, char const* address)
{
    if (address != nullptr && *address != '\0') {
        if (UnixTransport::isA(address))
            return new UnixTransport(client);
        return new InetTransport(client);
    }
    // setHost is needed only on this path, where the caller named no address and the client must
    // learn the one chosen.
    if (UnixTransport::isA("/tmp/kest.unix")) {
        client.setHost("/tmp/kest.unix");
        return new UnixTransport(client);
    }
    client.setHost("localhost");
    return new InetTransport(client);
}

void Transport::notConfigured(char const* kind, fxStr& emsg)
{
    emsg = fxStr::format("Sorry, no %s communication support was configured.", kind);
}

bool Transport::hangupServer()
{
    return true;
}

bool Transport::abortCmd(fxStr& emsg)
{
    static char const msg[] = "ABOR\r\n";
    // sizeof counts the closing NUL, so one less sends just the six bytes of the command.
    if (!client.sendCtrl(msg, sizeof(msg) - 1, 0)) {
        emsg = fxStr::format("send(ABOR\\r\\n): %s", strerror(errno));
        return false;
    }
    return true;
}

void Transport::closeDataConn(int fd)
{
    close(fd);
}

int Transport::startConnect(bool&)
{
    return -1;
}

int Transport::finishConnect(int s, fxStr& emsg)
{
    // s is closed although the step fails, so the caller must not close it again.
    close(s);
    emsg = "This transport makes no connection in steps.";
    return -1;
}

fxStr Transport::unreachable(bool) const
{
    return "This transport makes no connection in steps.";
}

int Transport::connectResult(int s)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return errno;
    return err;
}
