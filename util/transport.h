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
struct addrinfo;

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

    // The control connection made in steps, for an attempt that must not
    // block (the event loop waits for the connect instead): beginConnect
    // prepares the addresses of the server; startConnect starts a connect
    // to the next of them on a non-blocking socket and returns it (writable
    // once the outcome is known; `now` true when it connected at once), or
    // -1 when none is left; finishConnect makes a connected socket the
    // control connection's and returns the descriptor of its writing side
    // (-1 with emsg when it cannot). unreachable says why no address took
    // the connection. callServer is these steps with a blocking wait.
    virtual bool beginConnect(fxStr& emsg) = 0;
    virtual int startConnect(bool& now);
    virtual int finishConnect(int s, fxStr& emsg);
    virtual fxStr unreachable(bool ranOut) const;
    // The outcome of a connect started on s, once s is writable: 0 when it
    // connected, else the reason as an errno value.
    static int connectResult(int s);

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
    bool beginConnect(fxStr& emsg) override;
    int startConnect(bool& now) override;
    int finishConnect(int s, fxStr& emsg) override;
    fxStr unreachable(bool ranOut) const override;

private:
    // The addresses of the server (from beginConnect) and the next to try.
    struct addrinfo* addrs = nullptr;
    struct addrinfo* nextAddr = nullptr;
    int port = 0;
    int protocol = 0;
    fxStr host;
    fxStr official;
    int flags = 0;              // the socket's file status flags before the connect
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
    bool beginConnect(fxStr& emsg) override;
};

#endif
