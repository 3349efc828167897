// IOBlocker: one blocking read (or write) on a descriptor that lets the event
// loop go on: timers, other descriptors and their callbacks run in nested
// dispatch passes until the descriptor is ready.
//
// Two blocking operations on the same descriptor must not overlap: each
// replaces the other's handler, and the end of either unlinks the descriptor.
#ifndef TARVEX_IOBLOCKER_H
#define TARVEX_IOBLOCKER_H

#include <sys/types.h>

#include "iohandler.h"

class IOBlocker : public IOHandler {
public:
    IOBlocker(int fd, char* buf, u_int count);

    // read(2)'s result: the byte count, 0 at end of file, -1 with errno set;
    // -1 with EBADF when the event loop dropped the descriptor meanwhile.
    static int read(int fd, char* buf, u_int count);
    // All count bytes, or -1 on an error.
    static int write(int fd, char const* buf, u_int count);

    int inputReady(int fd) override;
    int outputReady(int fd) override;

private:
    static int run(IOBlocker& b, int mask);

    int fd;
    char* buf;
    u_int count;         // bytes wanted, or still to write
    bool done;
    int result;          // read's result, or the bytes written so far
    int error;           // errno of a failed read or write
};

#endif
