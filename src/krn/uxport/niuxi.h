// Platform layer of the network interface: the only code that calls the
// operating system's socket interface. Sockets with the NI's default options,
// blocking mode, connect with completion, listen, accept, bind, select, one
// read and one gathered write, datagrams, resolver calls, the interface list,
// descriptor passing over local connections, starting programs, and the
// mapping of every failure to an NI_RC with an error record (module "niuxi").
//
// The system calls go through the table nip_sys so that failures real sockets
// cannot produce on demand (ENOBUFS, EAGAIN after select, a truncated control
// message) can be produced by replacing an entry; NiPSysDefaults() restores it.
#ifndef NIUXI_H
#define NIUXI_H

#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <netinet/in.h>

#include "ni.h"

// Socket types of NiPSocket.
#define NIP_SOCK_LOCAL 129  // any value with bit 7 set: Unix-domain stream
#define NIP_SOCK_STREAM 1
#define NIP_SOCK_DGRAM 2

// The address area of either family; large enough for both.
union NI_SOCKADDR {
    struct sockaddr sa;
    struct sockaddr_in in;
    struct sockaddr_un un;
};

struct NIP_SYSCALLS {
    int (*socket)(int domain, int type, int protocol);
    int (*connect)(int fd, const struct sockaddr *addr, socklen_t len);
    int (*accept)(int fd, struct sockaddr *addr, socklen_t *len);
    int (*bind)(int fd, const struct sockaddr *addr, socklen_t len);
    int (*listen)(int fd, int backlog);
    int (*close)(int fd);
    int (*shutdown)(int fd, int how);
    int (*select)(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv);
    ssize_t (*recv)(int fd, void *buf, size_t len, int flags);
    ssize_t (*writev)(int fd, const struct iovec *iov, int cnt);
    ssize_t (*send)(int fd, const void *buf, size_t len, int flags);
    ssize_t (*sendmsg)(int fd, const struct msghdr *msg, int flags);
    ssize_t (*recvmsg)(int fd, struct msghdr *msg, int flags);
    int (*getsockopt)(int fd, int level, int name, void *val, socklen_t *len);
    int (*setsockopt)(int fd, int level, int name, const void *val, socklen_t len);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*gethostname)(char *name, size_t len);
    struct hostent *(*gethostbyname)(const char *name);
    struct hostent *(*gethostbyaddr)(const void *addr, socklen_t len, int type);
    struct servent *(*getservbyname)(const char *name, const char *proto);
    struct servent *(*getservbyport)(int port, const char *proto);
};
extern NIP_SYSCALLS nip_sys;
void NiPSysDefaults(void);

// Platform operation table: completion of a pending connect, receiving and
// sending a descriptor, the own process id.
struct NIOSOPS {
    NI_RC (*connect2)(int sock, const NI_SOCKADDR *addr, int timeout);
    NI_RC (*recvSock)(int conn, struct sockaddr_in *peer, int *fd);
    NI_RC (*sendSock)(int conn, int fd);
    int (*getPid)(void);
};
extern const NIOSOPS niosops;

// The process-wide fragment test value and the two remembered EAGAIN sockets.
extern int nip_fragtest;
extern int nip_eagain_read;
extern int nip_eagain_write;

int NiPInit(void);
NI_RC NiPExit(void);
NI_RC NiPSocket(unsigned char type, int *sock);
int NiStreamDflt(int sock);
int NiDgramDflt(int sock);
int NiPKeepAlive(int sock, bool on);
NI_RC NiPBlockMode(int sock, bool block);
NI_RC NiPConnect(int sock, const NI_SOCKADDR *addr, int timeout);
NI_RC NiPConnect2(int sock, const NI_SOCKADDR *addr, int timeout);
NI_RC NiPListen(int sock, int backlog);
NI_RC NiPAccept(int sock, struct sockaddr_in *peer, int *newSock);
NI_RC NiPBind(int sock, const NI_SOCKADDR *addr, bool reuse);
NI_RC NiPGetPort(int sock, NI_SOCKADDR *addr);
NI_RC NiPCloseSock(int sock);
NI_RC NiPShutdownSock(int sock, int direction);
int NiPSelect(int count, fd_set *readSet, fd_set *writeSet, struct timeval *tv);
NI_RC NiPWrite(int sock, const void *part1, int len1, const void *part2, int len2, int timeout, bool waitFirst,
               int *sent);
NI_RC NiPRead(int sock, void *buffer, int length, int timeout, bool waitFirst, int *received);
NI_RC NiPRecvFrom(int sock, void *buffer, int length, struct sockaddr_in *from, int *received);
NI_RC NiPSendTo(int sock, const void *data, int length, const NI_SOCKADDR *to, int *sent);
NI_RC NiPHostToAddr(const char *name, NI_HOSTADR *addr);
const char *NiPAddrToHost(const NI_HOSTADR *addr, bool fullyQualified);
NI_RC NiPServToNo(const char *name, unsigned short *port);
const char *NiPNoToServ(unsigned short port);
NI_RC NiPMyHostName(char *buffer, int size);
NI_RC NiPGetHostAddrList(NI_HOSTADR *addrs, int capacity, int *count);
NI_RC NiPSendSock(int conn, int fd);
NI_RC NiPRecvSock(int conn, struct sockaddr_in *peer, int *fd);
int NiPGetPid(void);
int NiPStartProc(const char *program, char *const argv[], bool poll, void *extra, void *ignored);
const char *NiSunPathToStr(const char *path);
// The peer of a local connection runs under our own user id.
bool NiPPeerIsOwn(int sock);
// The socket file of a local listener is ours: a socket owned by our user id.
bool NiPLocalPathIsOwn(const char *path);

#endif
