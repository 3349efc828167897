// Whole reads and writes on a plain socket, for the benchmarks' raw TCP
// counterparts: false when the peer ends the connection or an error comes.
#ifndef BENCH_SOCKIO_H
#define BENCH_SOCKIO_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

inline bool ReadAll(int fd, void *buf, size_t n)
{
    char *p = (char *)buf;
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

inline bool WriteAll(int fd, const void *buf, size_t n)
{
    const char *p = (const char *)buf;
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

#endif
