// ReportQueue: the reports waiting for SAP, and which goes next, kept apart
// from the RFC calls: Status tells it what became of each report it sent
// (taken, refused, or the connection broke under it) and asks it which
// report to send now; it never calls SAP or reads a clock.
//
// Whether a failure is the report's or SAP's is decided from what happened
// since the last report SAP took (a round): after a failure the next report
// not yet tried in the round goes, so a report SAP cannot take holds no
// other back. Once SAP takes one, every report that failed in the round
// counts that against itself: it waits its own growing pause (1, 2, 4 ...
// 60 seconds) and is given up (logged) at the maxRefusals-th time. When
// every report due has been tried in the round and all failed the same way,
// SAP counts as down: nothing is held against them, and all go again, in
// order, after a pause that grows while this goes on. A break is followed
// by such a pause too (a new logon). A round whose reports failed in
// different ways counts against each of them.
#ifndef TARVEX_REPORTQUEUE_H
#define TARVEX_REPORTQUEUE_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

class ReportQueue {
public:
    // Reports kept while SAP does not take them; the oldest is dropped
    // (logged) beyond that.
    static constexpr size_t maxPending = 10000;
    // Times a report may fail while SAP takes others before it is given up.
    static constexpr int maxRefusals = 5;
    // Longest pause, seconds.
    static constexpr unsigned maxPause = 60;

    struct Report {
        std::string job;        // the fax server's job id
        std::string commId;     // Reply_to: the call's Comm_id
        std::string sender;     // the job's TOLOCATION
        std::string receiver;   // the job's TOUSER
        std::string code;       // 701 or 812
        std::string msgv[4];
        std::string stamp;      // Comm_id of the report: "JOB-" date "-" time
    };
    enum class Fail { Broke, Refused };
    struct Entry {
        Report r;
        uint64_t id = 0;
        int refusals = 0;               // failures held against it
        long long notBefore = 0;        // millisecond of its next attempt
        bool tried = false;             // it failed in the running round
        Fail fail = Fail::Broke;
        std::string why;                // of its last failure
        int kept = -1;                  // its line for writeKeptLines
    };

    ReportQueue() = default;
    ~ReportQueue();
    ReportQueue(ReportQueue const&) = delete;
    ReportQueue& operator=(ReportQueue const&) = delete;

    std::function<void(std::string const&)> note;

    void add(Report const& r);
    // The report to send at millisecond now, or null; wake is then the
    // millisecond to come back (0: nothing waits).
    Entry const* next(long long now, long long& wake);
    void taken(uint64_t id, long long now);
    // renew: seconds the connection itself needs before a new logon.
    void failed(uint64_t id, Fail f, std::string const& why, long long now, unsigned renew = 0);

    std::deque<Entry> const& entries() const { return pending; }
    bool empty() const { return pending.empty(); }
    size_t size() const { return pending.size(); }
    // The lines of the reports not sent, for the end of the run; each line
    // is then no longer kept for writeKeptLines.
    std::vector<std::string> endLines();
    static std::string unsentLine(Report const& r);

private:
    std::deque<Entry> pending;  // in the order of their jobs' ends
    uint64_t nextId = 0;
    unsigned lostDelay = 0;     // seconds; grows while rounds fail
    long long holdUntil = 0;    // no report before this millisecond
    size_t tried = 0;           // reports that failed in the running round

    void log(std::string const& s) const;
    void erase(size_t i);
    size_t indexOf(uint64_t id) const;
    // The round is over: what failed in it counts against itself.
    void holdAgainst(long long now);
    void pause(long long now, unsigned renew);
};

#endif
