// IOHandler: callback base of the event loop. Subclasses override what they
// register for with the Dispatcher.
//
// Descriptor callbacks answer with a negative value to detach the descriptor
// (all three of its handlers), a positive value to be called again in the
// next pass without select(), or 0 to wait until select() reports the
// descriptor again. The destructor neither unlinks descriptors nor stops
// timers: the owner does that before the handler goes away.
#ifndef TARVEX_IOHANDLER_H
#define TARVEX_IOHANDLER_H

class IOHandler {
public:
    IOHandler() = default;
    virtual ~IOHandler();

    virtual int inputReady(int fd);          // default -1
    virtual int outputReady(int fd);         // default -1
    virtual int exceptionRaised(int fd);     // default -1
    // Gets the time of the dispatch pass that found the timer due.
    virtual void timerExpired(long sec, long usec);
    // status is the waitpid() status word.
    virtual void childStatus(int pid, int status);
};

#endif
