// Stand-ins for NI's name-service and connect calls (nip_sys) in the RFC
// tests that reach fake peers: the services a test names map to the
// peers' ports (everything else goes to the system), and connections to
// one fixed port of 127.0.0.1 (the gateway that a message server or a
// system number names) go to the fake gateway instead. A fixture sets the
// ports and clears the services it filled.
#ifndef TESTS_RFC_FAKENET_H
#define TESTS_RFC_FAKENET_H

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace fakenet {

inline std::map<std::string, unsigned short> services;
inline struct servent serviceEntry;
inline char serviceName[64];

inline struct servent *serviceByName(const char *name, const char *proto)
{
    auto it = services.find(name);
    if (it == services.end())
        return getservbyname(name, proto);
    snprintf(serviceName, sizeof serviceName, "%s", name);
    memset(&serviceEntry, 0, sizeof serviceEntry);
    serviceEntry.s_name = serviceName;
    serviceEntry.s_port = htons(it->second);
    return &serviceEntry;
}

inline unsigned short fixedPort = 3300, gatewayPort;

inline int redirect(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (addr != nullptr && addr->sa_family == AF_INET && len >= (socklen_t)sizeof(sockaddr_in)) {
        sockaddr_in in;
        memcpy(&in, addr, sizeof in);
        if (ntohs(in.sin_port) == fixedPort && in.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            in.sin_port = htons(gatewayPort);
            return connect(fd, (const sockaddr *)&in, sizeof in);
        }
    }
    return connect(fd, addr, len);
}

} // namespace fakenet

#endif
