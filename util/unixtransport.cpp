// Unix-domain transport, built without support: it recognises a socket file
// as its address and refuses every connection with a clear text.
#include "transport.h"

#include "sys.h"

UnixTransport::~UnixTransport() = default;

bool UnixTransport::isA(char const* address)
{
    return Sys::isSocketFile(address);
}

bool UnixTransport::callServer(fxStr& emsg)
{
    notConfigured("Unix domain", emsg);
    return false;
}

bool UnixTransport::initDataConn(fxStr& emsg)
{
    notConfigured("Unix domain", emsg);
    return false;
}

bool UnixTransport::openDataConn(fxStr& emsg)
{
    notConfigured("Unix domain", emsg);
    return false;
}

bool UnixTransport::beginConnect(fxStr& emsg)
{
    notConfigured("Unix domain", emsg);
    return false;
}
