// Dispatcher: the process-wide, single-threaded select() loop. IOHandlers
// register for readable, writable or exceptional descriptors, one-shot
// timers and ended child processes; one dispatch() waits for the next event
// and delivers everything due in one pass. Callbacks may run dispatch()
// again (nested passes, as IOBlocker does), so a callback can run inside
// another one.
#ifndef TARVEX_DISPATCHER_H
#define TARVEX_DISPATCHER_H

#include <sys/select.h>
#include <sys/time.h>

#include "iohandler.h"

// Time arithmetic on timeval, normalised to 0 <= tv_usec < 1000000.
timeval operator+(timeval a, timeval b);
timeval operator-(timeval a, timeval b);
bool operator>(timeval a, timeval b);
bool operator<(timeval a, timeval b);

// One pending timer.
struct Timer {
    timeval timerValue;
    IOHandler* handler;
    Timer* next;
};

// Pending timers in expiry order. An entry due at the same time as the
// first entry goes after it; an entry due at the same time as any later
// entry goes before that one. Entries are never merged.
class TimerQueue {
public:
    TimerQueue() = default;
    virtual ~TimerQueue();
    TimerQueue(TimerQueue const&) = delete;
    TimerQueue& operator=(TimerQueue const&) = delete;

    bool isEmpty() const { return first == nullptr; }
    timeval earliestTime() const { return first->timerValue; }
    void insert(timeval t, IOHandler* h);
    void remove(IOHandler* h);           // the first (earliest) entry of h
    void expire(timeval now);            // fires every entry strictly before now

    static timeval const _zeroTime;
    static timeval currentTime();

private:
    Timer* first = nullptr;
};

// One watched child process.
struct Child {
    int pid;
    int status;          // -1 until known
    IOHandler* handler;
    Child* next;
};

class ChildQueue {
public:
    ChildQueue() = default;
    virtual ~ChildQueue();
    ChildQueue(ChildQueue const&) = delete;
    ChildQueue& operator=(ChildQueue const&) = delete;

    bool isEmpty() const { return first == nullptr; }
    bool isReady() const { return ready; }
    void insert(int pid, IOHandler* h);  // at the end
    // Forgets the first entry of h; a child still running stays to be
    // reaped, its status then dropped.
    void remove(IOHandler* h);
    // Reaps the watched children that have ended, and no other: a child
    // that some other part of the program waits for keeps its status for
    // that wait. Runs in the SIGCHLD handler too.
    void reap();
    void notify();                       // delivers and drops every known status

private:
    Child* first = nullptr;
    volatile bool ready = false;         // some entry has a known status
};

class Dispatcher {
public:
    enum DispatcherMask { ReadMask = 0, WriteMask = 1, ExceptMask = 2 };

    Dispatcher();
    virtual ~Dispatcher();
    Dispatcher(Dispatcher const&) = delete;
    Dispatcher& operator=(Dispatcher const&) = delete;

    static Dispatcher& instance();
    static void instance(Dispatcher* d);

    virtual void link(int fd, DispatcherMask mask, IOHandler* h);
    virtual IOHandler* handler(int fd, DispatcherMask mask) const;
    virtual void unlink(int fd);
    virtual void startTimer(long sec, long usec, IOHandler* h);
    virtual void stopTimer(IOHandler* h);
    virtual void startChild(int pid, IOHandler* h);
    virtual void stopChild(IOHandler* h);
    virtual bool setReady(int fd, DispatcherMask mask);
    // One pass each. The second waits at most (sec, usec) and leaves there
    // the part of that time it did not use. The results say whether
    // anything was found (ready descriptors, a pending child status, or a
    // wait ended by the connection check).
    virtual bool dispatch();
    virtual bool dispatch(long& sec, long& usec);

protected:
    // Declared here so that the virtual operations keep their slot order.
    virtual void attach(int fd, DispatcherMask mask, IOHandler* h);
    virtual void detach(int fd);

public:
    virtual bool dispatch(timeval* howlong);

    // Reaps ended watched children; the SIGCHLD handler while a pass waits.
    static void sigCLD(int);

    int getMaxFds() const { return maxfds; }
    int getNfds() const { return nfds; }
    // Passes begun so far, nested ones included: a callback that finds the
    // same number as before has not let the loop run in between.
    unsigned long getPasses() const { return passes; }

protected:
    virtual bool anyReady();
    virtual int fillInReady(fd_set& r, fd_set& w, fd_set& e);
    virtual int waitFor(fd_set& r, fd_set& w, fd_set& e, timeval* howlong);
    virtual void notify(int nfound, fd_set& r, fd_set& w, fd_set& e);
    // The time-out of one select(): howlong, or the time to the first timer
    // when that is shorter (kept in storage, which belongs to the caller so
    // that nested passes never share it).
    virtual timeval* calculateTimeout(timeval* howlong, timeval& storage) const;
    virtual bool handleError();
    virtual bool checkConnections();

    static void checkFd(int fd, int maxfds);
    static void checkMask(DispatcherMask mask);

    int nfds = 0;        // one more than the highest descriptor with a handler
    int maxfds;          // size of the handler tables, at most FD_SETSIZE
    fd_set rmask, wmask, emask;
    fd_set rmaskready, wmaskready, emaskready;
    IOHandler** rtable;
    IOHandler** wtable;
    IOHandler** etable;
    TimerQueue* queue;
    ChildQueue* cqueue;
    unsigned long passes = 0;

    static Dispatcher* _instance;
};

#endif
