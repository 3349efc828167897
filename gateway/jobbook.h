// JobBook: one record a job whose end Tarvex is to report, and the
// decisions about it, kept apart from the fax server's protocol: Status
// tells it what happened (a job submitted, an end event read, the stream
// opened, an answer to its questions about a job) and asks it which job to
// ask about next; it never reads a socket or a clock.
//
// A record is in one state at a time:
//   followed  submitted for SAP; its end not yet seen
//   ask       to be asked about now: its end was seen (an event), or it may
//             have ended while no stream was open (the sweep)
//   retry     the server could not tell about it just now: asked again at
//             its time (5 s, growing to 5 minutes), at the next end event
//             read or at the next sweep, whichever comes first
// A job whose end is found leaves the book through reported(), the one road
// to a report: it reports only a job not yet reported, and keeps its id
// among the reported ones (the last maxDone), so that a late event or a
// late answer for it is logged and dropped.
#ifndef TARVEX_JOBBOOK_H
#define TARVEX_JOBBOOK_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class JobBook {
public:
    // Jobs followed at most; the oldest is let go (logged) beyond that.
    static constexpr size_t maxFollowed = 10000;
    // Records in all: the followed ones and the ends read of jobs this run
    // did not follow; the oldest of those is let go (logged) beyond that.
    static constexpr size_t maxRecords = maxFollowed + 4096;
    // Ids of reported jobs kept.
    static constexpr size_t maxDone = 10000;
    // Seconds before a job the server could not tell about is asked again.
    static constexpr unsigned firstPause = 5;
    static constexpr unsigned maxPause = 300;

    enum class State { Followed, Ask, Retry };
    // What a question is: the job's end was seen (it is reported as it
    // stands), or it may have ended (its state is asked first).
    enum class Kind { End, Sweep };
    enum class Answer {
        Ended,          // it has ended: report it (through reported())
        Running,        // a sweep found it still running
        NotOurs,        // not a job Send made
        Gone,           // the server does not know the job
        Busy,           // the server cannot tell just now
        Lost,           // the connection went before the answer
    };
    struct Question {
        std::string job;
        Kind kind = Kind::End;
    };

    JobBook();
    ~JobBook();
    JobBook(JobBook const&) = delete;
    JobBook& operator=(JobBook const&) = delete;

    // Where the book's log lines go (SAP::logger in the program).
    std::function<void(std::string const&)> note;

    void submitted(std::string const& job);
    // An end event read from the stream. The jobs waiting to be asked
    // again are asked before it.
    void endSeen(std::string const& job);
    // A stream stands: the followed jobs, and those waiting to be asked
    // again, are asked about (the sweep).
    void streamOpened();
    // The next job to ask about at millisecond now: ends (and jobs asked
    // again with them) first, in their order, then jobs whose retry is due,
    // then the sweep. False when none.
    bool next(long long now, Question& q) const;
    // The millisecond of the next retry (0: none).
    long long wake() const;
    // The answer to a question. True when the job is to be reported now.
    bool answered(std::string const& job, Answer a, std::string const& why, long long now);
    // The one road to a report: true when the job has not been reported
    // before; it is then reported (no longer in the book, its id kept).
    bool reported(std::string const& job);

    // The lines of the job ends not reported, for the end of the run; each
    // line is then no longer kept for writeKeptLines.
    std::vector<std::string> endLines();
    bool known(std::string const& job) const { return jobs.count(job) > 0; }
    bool isReported(std::string const& job) const { return done.count(job) > 0; }
    State state(std::string const& job) const;
    size_t size() const { return jobs.size(); }
    size_t followedCount() const { return followedAges.size(); }
    size_t toAsk() const { return ends.size() + sweep.size(); }
    size_t retries() const { return retry.size(); }
    // The jobs of the book, oldest first.
    std::vector<std::string> list() const;

private:
    struct Record {
        State state = State::Followed;
        bool endRead = false;       // its end event was read
        bool wasFollowed = false;
        unsigned pause = 0;         // seconds of the last retry pause
        long long retryAt = 0;
        uint64_t askSeq = 0;        // its place in ends or sweep
        bool inSweep = false;       // asked with the sweep, not before it
        uint64_t age = 0;           // its place in followedAges or otherAges
        int kept = -1;              // its line for writeKeptLines
    };
    std::unordered_map<std::string, Record> jobs;
    // The records, oldest first: those in state Followed, and the others.
    std::map<uint64_t, std::string> followedAges;
    std::map<uint64_t, std::string> otherAges;
    std::map<uint64_t, std::string> ends;           // ask: ends read, and jobs asked again
    std::map<uint64_t, std::string> sweep;          // ask: may have ended
    std::set<std::pair<long long, std::string>> retry;
    std::unordered_set<std::string> done;
    std::deque<std::string> doneOrder;
    uint64_t seq = 0;

    void log(std::string const& s) const;
    Record* find(std::string const& job);
    // Takes the record out of its state's index.
    void leave(std::string const& job, Record& r);
    void toAsk(std::string const& job, Record& r, bool inSweep);
    // Every job waiting to be asked again is asked now.
    void retryNow();
    static std::string lineOf(Record const& r, std::string const& job);
    void setLine(Record& r, std::string const& job);
    void erase(std::string const& job);
    // Makes room for a new record.
    void makeRoom(bool forFollowed);
};

#endif
