// Blocking reads and writes that keep the event loop running.
#include "ioblocker.h"

#include <cerrno>
#include <unistd.h>

#include "dispatcher.h"

IOBlocker::IOBlocker(int fd_, char* buf_, u_int count_)
    : fd(fd_), buf(buf_), count(count_), done(false), result(0), error(0)
{
}

int IOBlocker::inputReady(int f)
{
    if (f == fd) {
        result = int(::read(fd, buf, count));
        if (result < 0)
            error = errno;
        done = true;
    }
    return 0;
}

int IOBlocker::outputReady(int f)
{
    if (f == fd) {
        ssize_t n = ::write(fd, buf, count);
        if (n < 0) {
            if (errno != EAGAIN) {
                error = errno;
                result = -1;
                done = true;
            }
        } else if (u_int(n) < count) {
            buf += n;
            count -= u_int(n);
            result += int(n);
        } else {
            result += int(n);
            done = true;
        }
    }
    return 0;
}

int IOBlocker::run(IOBlocker& b, int mask)
{
    Dispatcher& d = Dispatcher::instance();
    auto m = Dispatcher::DispatcherMask(mask);
    d.link(b.fd, m, &b);
    if (d.handler(b.fd, m) != &b) {
        // A negative descriptor is never linked: waiting for it would block
        // until some unrelated event, or for ever.
        errno = EBADF;
        return -1;
    }
    for (;;) {
        d.dispatch();
        if (b.done)
            break;
        if (d.handler(b.fd, m) != &b) {
            // Dropped by the connection check (or taken over): whatever is
            // linked to the descriptor now is not ours to unlink.
            errno = EBADF;
            return -1;
        }
    }
    d.unlink(b.fd);
    // Other callbacks of the last pass may have changed errno since.
    if (b.result < 0)
        errno = b.error;
    return b.result;
}

int IOBlocker::read(int fd, char* buf, u_int count)
{
    IOBlocker b(fd, buf, count);
    return run(b, Dispatcher::ReadMask);
}

int IOBlocker::write(int fd, char const* buf, u_int count)
{
    IOBlocker b(fd, const_cast<char*>(buf), count);
    return run(b, Dispatcher::WriteMask);
}
