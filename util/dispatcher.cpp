// The select() event loop with timers and child watching.
#include "dispatcher.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include "fxassert.h"
#include "sys.h"

// ---- time values --------------------------------------------------------

static long const ONE_SECOND = 1000000;

timeval operator+(timeval a, timeval b)
{
    timeval r;
    r.tv_sec = a.tv_sec + b.tv_sec;
    r.tv_usec = a.tv_usec + b.tv_usec;
    if (r.tv_usec >= ONE_SECOND) {
        r.tv_usec -= ONE_SECOND;
        r.tv_sec++;
    } else if (r.tv_sec >= 1 && r.tv_usec < 0) {
        r.tv_usec += ONE_SECOND;
        r.tv_sec--;
    }
    return r;
}

timeval operator-(timeval a, timeval b)
{
    timeval r;
    r.tv_sec = a.tv_sec - b.tv_sec;
    r.tv_usec = a.tv_usec - b.tv_usec;
    if (r.tv_usec < 0) {
        r.tv_usec += ONE_SECOND;
        r.tv_sec--;
    } else if (r.tv_usec >= ONE_SECOND) {
        r.tv_usec -= ONE_SECOND;
        r.tv_sec++;
    }
    return r;
}

bool operator>(timeval a, timeval b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

bool operator<(timeval a, timeval b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// ---- timers -------------------------------------------------------------

timeval const TimerQueue::_zeroTime = {0, 0};

timeval TimerQueue::currentTime()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

TimerQueue::~TimerQueue()
{
    while (first) {
        Timer* t = first;
        first = t->next;
        delete t;
    }
}

void TimerQueue::insert(timeval t, IOHandler* h)
{
    if (!first || t < first->timerValue) {
        first = new Timer{t, h, first};
        return;
    }
    Timer* at = first;
    while (at->next && t > at->next->timerValue)
        at = at->next;
    at->next = new Timer{t, h, at->next};
}

void TimerQueue::remove(IOHandler* h)
{
    for (Timer** link = &first; *link; link = &(*link)->next) {
        if ((*link)->handler == h) {
            Timer* t = *link;
            *link = t->next;
            delete t;
            return;
        }
    }
}

// Entries are unlinked before their callback runs, so a callback may start
// and stop timers or run nested passes freely.
void TimerQueue::expire(timeval now)
{
    while (first && first->timerValue < now) {
        Timer* t = first;
        first = t->next;
        t->handler->timerExpired(now.tv_sec, now.tv_usec);
        delete t;
    }
}

// ---- children -----------------------------------------------------------

ChildQueue::~ChildQueue()
{
    while (first) {
        Child* c = first;
        first = c->next;
        delete c;
    }
}

void ChildQueue::insert(int pid, IOHandler* h)
{
    Child** link = &first;
    while (*link)
        link = &(*link)->next;
    *link = new Child{pid, -1, h, nullptr};
}

void ChildQueue::remove(IOHandler* h)
{
    for (Child** link = &first; *link; link = &(*link)->next) {
        if ((*link)->handler == h) {
            Child* c = *link;
            if (c->status == -1) {
                // Nobody else waits for it: it is still reaped, or it
                // would stay a zombie.
                c->handler = nullptr;
                return;
            }
            *link = c->next;
            delete c;
            return;
        }
    }
}

void ChildQueue::reap()
{
    for (Child* c = first; c; c = c->next) {
        if (c->status != -1)
            continue;
        int status;
        pid_t pid = waitpid(c->pid, &status, WNOHANG);
        if (pid == c->pid) {
            c->status = status;
            ready = true;
        } else if (pid < 0 && errno == ECHILD && c->handler == nullptr) {
            c->status = 0;      // a forgotten entry of no child of ours
            ready = true;
        }
    }
}

// A callback may start or stop children, so the walk starts over after each.
void ChildQueue::notify()
{
    bool again = true;
    while (again) {
        again = false;
        for (Child** link = &first; *link; link = &(*link)->next) {
            Child* c = *link;
            if (c->status != -1) {
                *link = c->next;
                if (c->handler)
                    c->handler->childStatus(c->pid, c->status);
                delete c;
                again = true;
                break;
            }
        }
    }
    ready = false;
}

// ---- the dispatcher -----------------------------------------------------

Dispatcher* Dispatcher::_instance = nullptr;

Dispatcher& Dispatcher::instance()
{
    if (!_instance)
        _instance = new Dispatcher;
    return *_instance;
}

void Dispatcher::instance(Dispatcher* d)
{
    _instance = d;
}

Dispatcher::Dispatcher()
{
    // select() cannot watch descriptors beyond FD_SETSIZE, however many the
    // process may open.
    long open = Sys::getOpenMax();
    maxfds = (open <= 0 || open > FD_SETSIZE) ? FD_SETSIZE : int(open);
    FD_ZERO(&rmask);
    FD_ZERO(&wmask);
    FD_ZERO(&emask);
    FD_ZERO(&rmaskready);
    FD_ZERO(&wmaskready);
    FD_ZERO(&emaskready);
    rtable = new IOHandler*[maxfds]();
    wtable = new IOHandler*[maxfds]();
    etable = new IOHandler*[maxfds]();
    queue = new TimerQueue;
    cqueue = new ChildQueue;
}

Dispatcher::~Dispatcher()
{
    delete[] rtable;
    delete[] wtable;
    delete[] etable;
    delete queue;
    delete cqueue;
    if (_instance == this)
        _instance = nullptr;
}

void Dispatcher::checkFd(int fd, int maxfds)
{
    if (fd >= maxfds)
        abort();
}

void Dispatcher::checkMask(DispatcherMask mask)
{
    if (mask != ReadMask && mask != WriteMask && mask != ExceptMask)
        abort();
}

void Dispatcher::link(int fd, DispatcherMask mask, IOHandler* h)
{
    checkFd(fd, maxfds);
    checkMask(mask);
    attach(fd, mask, h);
}

IOHandler* Dispatcher::handler(int fd, DispatcherMask mask) const
{
    checkFd(fd, maxfds);
    checkMask(mask);
    if (fd < 0)
        return nullptr;
    switch (mask) {
    case ReadMask: return rtable[fd];
    case WriteMask: return wtable[fd];
    case ExceptMask: return etable[fd];
    }
    return nullptr;
}

void Dispatcher::unlink(int fd)
{
    checkFd(fd, maxfds);
    detach(fd);
}

void Dispatcher::attach(int fd, DispatcherMask mask, IOHandler* h)
{
    if (fd < 0)
        return;
    checkMask(mask);
    switch (mask) {
    case ReadMask:
        FD_SET(fd, &rmask);
        rtable[fd] = h;
        break;
    case WriteMask:
        FD_SET(fd, &wmask);
        wtable[fd] = h;
        break;
    case ExceptMask:
        FD_SET(fd, &emask);
        etable[fd] = h;
        break;
    }
    if (nfds < fd + 1)
        nfds = fd + 1;
}

void Dispatcher::detach(int fd)
{
    if (fd < 0 || fd >= maxfds)
        return;
    FD_CLR(fd, &rmask);
    FD_CLR(fd, &wmask);
    FD_CLR(fd, &emask);
    // A ready-again mark must not outlive the handler: a handler linked
    // later to the same descriptor would be called without data.
    FD_CLR(fd, &rmaskready);
    FD_CLR(fd, &wmaskready);
    FD_CLR(fd, &emaskready);
    rtable[fd] = nullptr;
    wtable[fd] = nullptr;
    etable[fd] = nullptr;
    if (nfds == fd + 1) {
        while (nfds > 0 && !rtable[nfds - 1] && !wtable[nfds - 1] && !etable[nfds - 1])
            nfds--;
    }
}

void Dispatcher::startTimer(long sec, long usec, IOHandler* h)
{
    timeval delta = {sec, usec};
    queue->insert(TimerQueue::currentTime() + delta, h);
}

void Dispatcher::stopTimer(IOHandler* h)
{
    queue->remove(h);
}

void Dispatcher::startChild(int pid, IOHandler* h)
{
    cqueue->insert(pid, h);
}

void Dispatcher::stopChild(IOHandler* h)
{
    cqueue->remove(h);
}

bool Dispatcher::setReady(int fd, DispatcherMask mask)
{
    if (!handler(fd, mask))
        return false;
    switch (mask) {
    case ReadMask: FD_SET(fd, &rmaskready); break;
    case WriteMask: FD_SET(fd, &wmaskready); break;
    case ExceptMask: FD_SET(fd, &emaskready); break;
    }
    return true;
}

bool Dispatcher::dispatch()
{
    return dispatch(nullptr);
}

bool Dispatcher::dispatch(long& sec, long& usec)
{
    timeval howlong = {sec, usec};
    timeval start = TimerQueue::currentTime();
    bool found = dispatch(&howlong);
    timeval used = TimerQueue::currentTime() - start;
    timeval left = howlong > used ? howlong - used : TimerQueue::_zeroTime;
    sec = left.tv_sec;
    usec = left.tv_usec;
    return found;
}

bool Dispatcher::dispatch(timeval* howlong)
{
    passes++;
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    int nfound;
    if (anyReady())
        nfound = fillInReady(r, w, e);
    else
        nfound = waitFor(r, w, e, howlong);
    notify(nfound, r, w, e);
    return nfound != 0;
}

bool Dispatcher::anyReady()
{
    if (!cqueue->isEmpty()) {
        sigCLD(0);
        return cqueue->isReady();
    }
    for (int fd = 0; fd < nfds; fd++)
        if (FD_ISSET(fd, &rmaskready) || FD_ISSET(fd, &wmaskready) || FD_ISSET(fd, &emaskready))
            return true;
    return false;
}

int Dispatcher::fillInReady(fd_set& r, fd_set& w, fd_set& e)
{
    r = rmaskready;
    w = wmaskready;
    e = emaskready;
    FD_ZERO(&rmaskready);
    FD_ZERO(&wmaskready);
    FD_ZERO(&emaskready);
    int n = 0;
    for (int fd = 0; fd < nfds; fd++)
        n += FD_ISSET(fd, &r) + FD_ISSET(fd, &w) + FD_ISSET(fd, &e);
    return n;
}

int Dispatcher::waitFor(fd_set& r, fd_set& w, fd_set& e, timeval* howlong)
{
    bool watching = !cqueue->isEmpty();
    struct sigaction previous;
    sigset_t waitMask;      // the signal mask to wait under
    if (watching) {
        // SIGCHLD stays blocked except inside the wait itself: a child that
        // ended after the last reaping, or ends between the check below and
        // the wait, must cut the wait short rather than go unnoticed until
        // some other event.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, &waitMask);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = &Dispatcher::sigCLD;
        sigemptyset(&sa.sa_mask);
#ifdef SA_INTERRUPT
        sa.sa_flags = SA_INTERRUPT;     // the wait must not be restarted
#endif
        sigaction(SIGCHLD, &sa, &previous);
        sigCLD(0);
    }
    int nfound = 0;
    if (!cqueue->isReady()) {
        // The caller's limit is kept per pass; after an interruption the
        // wait goes on for what is left of it.
        timeval limit;
        timeval* limitp = nullptr;
        timeval deadline;
        if (howlong) {
            limit = *howlong;
            limitp = &limit;
            deadline = TimerQueue::currentTime() + limit;
        }
        for (;;) {
            r = rmask;
            w = wmask;
            e = emask;
            timeval storage;
            timeval* timeout = calculateTimeout(limitp, storage);
            if (watching) {
                timespec ts;
                timespec* tsp = nullptr;
                if (timeout) {
                    ts.tv_sec = timeout->tv_sec;
                    ts.tv_nsec = timeout->tv_usec * 1000;
                    tsp = &ts;
                }
                nfound = pselect(nfds, &r, &w, &e, tsp, &waitMask);
            } else {
                nfound = select(nfds, &r, &w, &e, timeout);
            }
            if (nfound >= 0)
                break;
            if (handleError())
                break;
            if (limitp) {
                timeval now = TimerQueue::currentTime();
                limit = deadline > now ? deadline - now : TimerQueue::_zeroTime;
            }
        }
    }
    if (watching) {
        int saved = errno;
        sigaction(SIGCHLD, &previous, nullptr);
        sigprocmask(SIG_SETMASK, &waitMask, nullptr);
        errno = saved;
    }
    return nfound;
}

timeval* Dispatcher::calculateTimeout(timeval* howlong, timeval& storage) const
{
    if (queue->isEmpty())
        return howlong;
    timeval now = TimerQueue::currentTime();
    timeval first = queue->earliestTime();
    if (first > now) {
        storage = first - now;
        if (howlong && !(*howlong > storage))
            return howlong;
        return &storage;
    }
    storage = TimerQueue::_zeroTime;
    return &storage;
}

// Decides after a failed select() whether the pass ends (true) or the wait
// is repeated (false).
bool Dispatcher::handleError()
{
    if (errno == EINTR)
        return cqueue->isReady();
    if (errno == EBADF)
        // A waiter on a dropped descriptor (IOBlocker) has to learn of it
        // now, not whenever some other event ends the pass.
        return checkConnections();
    fxFatal("Dispatcher: select: %s", strerror(errno));
}

// Probes every descriptor that has a handler on its own and detaches those
// select() rejects as bad; says whether it detached any.
bool Dispatcher::checkConnections()
{
    bool detached = false;
    for (int fd = 0; fd < nfds; fd++) {
        if (!rtable[fd] && !wtable[fd] && !etable[fd])
            continue;
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        if (rtable[fd])
            FD_SET(fd, &r);
        if (wtable[fd])
            FD_SET(fd, &w);
        if (etable[fd])
            FD_SET(fd, &e);
        timeval zero = TimerQueue::_zeroTime;
        if (select(fd + 1, &r, &w, &e, &zero) < 0 && errno == EBADF) {
            detach(fd);
            detached = true;
        }
    }
    return detached;
}

void Dispatcher::notify(int nfound, fd_set& r, fd_set& w, fd_set& e)
{
    for (int fd = 0; nfound > 0 && fd < nfds; fd++) {
        if (FD_ISSET(fd, &r)) {
            if (IOHandler* h = rtable[fd]) {
                int status = h->inputReady(fd);
                if (status < 0)
                    detach(fd);
                else if (status > 0 && rtable[fd])   // still linked after the callback
                    FD_SET(fd, &rmaskready);
            }
            nfound--;
        }
        if (FD_ISSET(fd, &w)) {
            if (IOHandler* h = wtable[fd]) {
                int status = h->outputReady(fd);
                if (status < 0)
                    detach(fd);
                else if (status > 0 && wtable[fd])   // still linked after the callback
                    FD_SET(fd, &wmaskready);
            }
            nfound--;
        }
        if (FD_ISSET(fd, &e)) {
            if (IOHandler* h = etable[fd]) {
                int status = h->exceptionRaised(fd);
                if (status < 0)
                    detach(fd);
                else if (status > 0 && etable[fd])   // still linked after the callback
                    FD_SET(fd, &emaskready);
            }
            nfound--;
        }
    }
    if (!queue->isEmpty())
        queue->expire(TimerQueue::currentTime());
    if (cqueue->isReady())
        cqueue->notify();
}

void Dispatcher::sigCLD(int)
{
    int saved = errno;    // the interrupted select()'s errno must survive
    // Only the children asked for: waiting for any child would take the
    // exit status of one that another part of the program waits for (a
    // conversion command, a program the RFC library started).
    if (_instance)
        _instance->cqueue->reap();
    errno = saved;
}
