// JobBook: the job records of Status and what becomes of them.
#include "jobbook.h"

#include "keptlines.h"

JobBook::JobBook() = default;

JobBook::~JobBook()
{
    // The table of kept lines is static and outlives the book, so each slot must be given back
    // here; otherwise writeKeptLines would still write lines of a book that is gone.
    for (auto& j : jobs)
        dropLine(j.second.kept);
}

void JobBook::log(std::string const& s) const
{
    if (note)
        note(s);
}

JobBook::Record* JobBook::find(std::string const& job)
{
    auto i = jobs.find(job);
    return i == jobs.end() ? nullptr : &i->second;
}

// An unknown job also yields Followed; known() tells the two apart.
JobBook::State JobBook::state(std::string const& job) const
{
    auto i = jobs.find(job);
    return i == jobs.end() ? State::Followed : i->second.state;
}

// The index keys are read from the record itself, so this must run before state, askSeq, inSweep,
// retryAt or age changes. It leaves the state as it was: the caller must then file the record
// under a new state or erase it.
void JobBook::leave(std::string const& job, Record& r)
{
    switch (r.state) {
    case State::Followed:
        followedAges.erase(r.age);
        break;
    case State::Ask:
        (r.inSweep ? sweep : ends).erase(r.askSeq);
        otherAges.erase(r.age);
        break;
    case State::Retry:
        retry.erase({ r.retryAt, job });
        otherAges.erase(r.age);
        break;
    }
}

// Expects a record already taken out by leave(). The age stays, so the job keeps its seniority in
// otherAges while askSeq puts it last in its queue.
void JobBook::toAsk(std::string const& job, Record& r, bool inSweep)
{
    r.state = State::Ask;
    r.askSeq = ++seq;
    r.inSweep = inSweep;
    (inSweep ? sweep : ends)[r.askSeq] = job;
    otherAges[r.age] = job;
    setLine(r, job);
}

void JobBook::retryNow()
{
    while (!retry.empty()) {
        // A copy, because leave() destroys the set element that holds the string. That erasure is
        // also what ends the loop.
        std::string job = retry.begin()->second;
        Record& r = jobs[job];
        leave(job, r);
        toAsk(job, r, false);
    }
}

std::vector<std::string> JobBook::list() const
{
    // Ages all come from the one counter seq, so the two maps share no key and the merge loses no
    // job.
    std::map<uint64_t, std::string> all(followedAges);
    all.insert(otherAges.begin(), otherAges.end());
    std::vector<std::string> out;
    for (auto const& a : all)
        out.push_back(a.second);
    return out;
}

std::string JobBook::lineOf(Record const& r, std::string const& job)
{
    // Only a job whose end was read, or whose state could not be read (also
    // while it waits to be asked again), is named at the end of the run: a
    // followed job that no event named may well be running still.
    if (r.state == State::Ask && r.endRead)
        return "Unreported job end: job " + job + " (read from the event stream, not yet asked about)";
    if (r.state == State::Retry && r.endRead)
        return "Unreported job end: job " + job + " (its state could not be read)";
    // A pause above 0 means an earlier question was answered Busy; a job merely waiting in its
    // first sweep gets no line.
    if (r.state == State::Retry || (r.state == State::Ask && r.pause > 0))
        return "Unreported job end: job " + job +
               " (it may have ended while the event stream was down; its state could not be read)";
    return "";
}

void JobBook::setLine(Record& r, std::string const& job)
{
    // The old slot goes back first, so a full table still has room for the replacement; kept stays
    // -1 when the new state has no line.
    dropLine(r.kept);
    std::string line = lineOf(r, job);
    if (!line.empty())
        r.kept = keepLine(line);
}

void JobBook::erase(std::string const& job)
{
    auto i = jobs.find(job);
    if (i == jobs.end())
        return;
    leave(job, i->second);
    dropLine(i->second.kept);
    jobs.erase(i);
}

void JobBook::makeRoom(bool forFollowed)
{
    // With 10000 followed among 14096 records, a submitted job pushes out the oldest followed one;
    // that leaves 14095, so the second check lets nothing more go.
    if (forFollowed && followedAges.size() >= maxFollowed) {
        std::string job = followedAges.begin()->second;
        log("ERROR: too many jobs followed; JOB " + job + " is no longer followed");
        erase(job);
    }
    // At most maxFollowed records are merely followed, so a full book holds
    // others to let go: ends read of jobs this run did not follow, most
    // likely.
    if (jobs.size() >= maxRecords && !otherAges.empty()) {
        std::string job = otherAges.begin()->second;
        log("ERROR: too many job ends read and not asked about; JOB " + job + " is not reported");
        erase(job);
    }
}

void JobBook::submitted(std::string const& job)
{
    if (job.empty() || done.count(job) > 0)
        return;
    // The end event can be read before the submission is noted. The record then keeps its state
    // and its place, and wasFollowed only changes how a Gone answer is logged.
    if (Record* r = find(job)) {
        r->wasFollowed = true;
        return;
    }
    makeRoom(true);
    Record& r = jobs[job];
    r.wasFollowed = true;
    r.age = ++seq;
    followedAges[r.age] = job;
    r.state = State::Followed;
}

void JobBook::endSeen(std::string const& job)
{
    if (done.count(job) > 0) {
        log("JOB " + job + ": reported already; its end event is dropped");
        return;
    }
    // Runs before this job is queued, so the waiting jobs get lower askSeq numbers. If this job
    // was itself waiting, it is in state Ask from here on.
    retryNow();
    Record* r = find(job);
    if (r == nullptr) {
        makeRoom(false);
        r = &jobs[job];
        r->age = ++seq;
        // Filed as followed for a moment, so that the leave() below finds an entry to remove, as
        // it does for a job already in the book.
        followedAges[r->age] = job;
        r->state = State::Followed;
    } else if (r->state == State::Ask && r->endRead) {
        return;
    }
    leave(job, *r);
    // Set before toAsk(), whose setLine() words the kept line by it. A job found in the sweep
    // moves to ends here.
    r->endRead = true;
    toAsk(job, *r, false);
}

void JobBook::streamOpened()
{
    retryNow();
    // The ids are copied first because leave() erases from followedAges, which would break a loop
    // running over it.
    std::vector<std::string> again;
    for (auto const& a : followedAges)
        again.push_back(a.second);
    for (std::string const& job : again) {
        Record& r = jobs[job];
        leave(job, r);
        toAsk(job, r, true);
    }
}

bool JobBook::next(long long now, Question& q) const
{
    if (!ends.empty()) {
        q.job = ends.begin()->second;
        // retryNow() also puts swept jobs into ends, so the kind follows endRead and not the
        // queue. Nothing is removed here: the same job comes up until answered() or another call
        // moves it.
        q.kind = jobs.at(q.job).endRead ? Kind::End : Kind::Sweep;
        return true;
    }
    if (!retry.empty() && retry.begin()->first <= now) {
        q.job = retry.begin()->second;
        q.kind = jobs.at(q.job).endRead ? Kind::End : Kind::Sweep;
        return true;
    }
    if (!sweep.empty()) {
        q.job = sweep.begin()->second;
        q.kind = Kind::Sweep;
        return true;
    }
    return false;
}

long long JobBook::wake() const
{
    return retry.empty() ? 0 : retry.begin()->first;
}

bool JobBook::reported(std::string const& job)
{
    if (done.count(job) > 0) {
        log("JOB " + job + ": reported already; not reported again");
        return false;
    }
    erase(job);
    // done and doneOrder change together: at 10000 ids the oldest leaves both before the new one
    // enters.
    if (doneOrder.size() >= maxDone) {
        done.erase(doneOrder.front());
        doneOrder.pop_front();
    }
    done.insert(job);
    doneOrder.push_back(job);
    return true;
}

bool JobBook::answered(std::string const& job, Answer a, std::string const& why, long long now)
{
    Record* r = find(job);
    if (r == nullptr) {
        // Reported meanwhile, or let go: a late answer changes nothing.
        if (a == Answer::Ended)
            return reported(job);
        log("JOB " + job + ": answer for a job no longer asked about dropped");
        return false;
    }
    switch (a) {
    case Answer::Ended:
        return reported(job);
    case Answer::Running:
        if (r->endRead) {
            // Its end was read: it is reported as it stands, not followed
            // on. (A question about an end never asks for the state.)
            return reported(job);
        }
        leave(job, *r);
        r->state = State::Followed;
        // Only this answer resets the pause; a later Busy then starts at 5 seconds again.
        r->pause = 0;
        followedAges[r->age] = job;
        setLine(*r, job);
        return false;
    case Answer::NotOurs:
        log("Skipping JOB " + job + ": " + why);
        erase(job);
        return false;
    case Answer::Gone:
        if (r->endRead && !r->wasFollowed)
            log("Skipping JOB " + job + ": " + why);
        else
            log("JOB " + job + ": " + why + "; no longer followed");
        erase(job);
        return false;
    case Answer::Busy: {
        leave(job, *r);
        // Successive Busy answers give 5, 10, 20, 40, 80, 160 and then 300 seconds, since 320
        // exceeds maxPause. Being asked early by retryNow() does not reset the pause.
        r->pause = r->pause == 0 ? firstPause : (r->pause * 2 > maxPause ? maxPause : r->pause * 2);
        r->retryAt = now + 1000LL * r->pause;
        r->state = State::Retry;
        retry.insert({ r->retryAt, job });
        otherAges[r->age] = job;
        setLine(*r, job);
        log("JOB " + job + ": " + why + "; asked again in " + std::to_string(r->pause) + " seconds");
        return false;
    }
    case Answer::Lost:
        // Asked again once the connection stands: it keeps its place.
        return false;
    }
    return false;
}

std::vector<std::string> JobBook::endLines()
{
    std::vector<std::string> out;
    // Followed jobs have no line, so otherAges is enough. Dropping each slot keeps a later
    // writeKeptLines from writing the same line twice; the records themselves stay.
    for (auto const& a : otherAges) {
        Record& r = jobs[a.second];
        std::string line = lineOf(r, a.second);
        if (!line.empty())
            out.push_back(line);
        dropLine(r.kept);
    }
    return out;
}
