// Transports of the fax-server client: how a FaxClient reaches the server.
//
// A transport opens the control connection and the data connections of one
// client and hands every descriptor to the client at once; it owns none of
// them. Data connections are active-mode only: the client listens, announces
// its address with PORT, and the server connects back.
#ifndef TARVEX_TRANSPORT_H
#define TARVEX_TRANSPORT_H

#include "str.h"

class FaxClient;

class Transport {
public:
    explicit Transport(FaxClient& c) : client(c) {}
    virtual ~Transport();
    virtual bool callServer(fxStr& emsg) = 0;
    virtual bool hangupServer();
    virtual bool abortCmd(fxStr& emsg);
    virtual bool initDataConn(fxStr& emsg) = 0;
    virtual bool openDataConn(fxStr& emsg) = 0;
    virtual void closeDataConn(int fd);

    // A new transport for address (owned by the caller); an empty address
    // picks the local socket file when there is one, else TCP to localhost.
    static Transport* getTransport(FaxClient& client, char const* address);
    static void notConfigured(char const* kind, fxStr& emsg);

protected:
    FaxClient& client;
};

class InetTransport : public Transport {
public:
    explicit InetTransport(FaxClient& c) : Transport(c) {}
    ~InetTransport() override;
    static bool isA(char const* address);
    bool callServer(fxStr& emsg) override;
    bool abortCmd(fxStr& emsg) override;
    bool initDataConn(fxStr& emsg) override;
    bool openDataConn(fxStr& emsg) override;
};

// Built without Unix-domain support: every connection is refused.
class UnixTransport : public Transport {
public:
    explicit UnixTransport(FaxClient& c) : Transport(c) {}
    ~UnixTransport() override;
    static bool isA(char const* address);
    bool callServer(fxStr& emsg) override;
    bool initDataConn(fxStr& emsg) override;
    bool openDataConn(fxStr& emsg) override;
};

#endif
