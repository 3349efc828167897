// ReportQueue: the order and the pauses of the status reports.
#include "reportqueue.h"

#include "keptlines.h"

static unsigned backOff(unsigned seconds)
{
    return seconds == 0 ? 1 : (seconds * 2 > ReportQueue::maxPause ? ReportQueue::maxPause : seconds * 2);
}

static std::string about(ReportQueue::Report const& r)
{
    return "job " + r.job + " receiver " + r.receiver + " code " + r.code + " reply_to " + r.commId;
}

std::string ReportQueue::unsentLine(Report const& r)
{
    return "Unsent report: " + about(r);
}

ReportQueue::~ReportQueue()
{
    for (Entry& e : pending)
        dropLine(e.kept);
}

void ReportQueue::log(std::string const& s) const
{
    if (note)
        note(s);
}

void ReportQueue::erase(size_t i)
{
    if (pending[i].tried)
        tried--;
    dropLine(pending[i].kept);
    pending.erase(pending.begin() + (long) i);
}

size_t ReportQueue::indexOf(uint64_t id) const
{
    for (size_t i = 0; i < pending.size(); i++)
        if (pending[i].id == id)
            return i;
    return pending.size();
}

void ReportQueue::add(Report const& r)
{
    if (pending.size() >= maxPending) {
        log("ERROR: too many reports pending; dropped: " + about(pending.front().r));
        erase(0);
    }
    Entry e;
    e.r = r;
    e.id = ++nextId;
    e.kept = keepLine(unsentLine(r));
    pending.push_back(std::move(e));
}

void ReportQueue::pause(long long now, unsigned renew)
{
    lostDelay = backOff(lostDelay);
    unsigned s = renew > lostDelay ? renew : lostDelay;
    holdUntil = now + 1000LL * s;
}

void ReportQueue::holdAgainst(long long now)
{
    // A backlog that goes through costs no walk over it per report.
    if (tried == 0)
        return;
    size_t i = 0;
    while (i < pending.size()) {
        Entry& e = pending[i];
        if (!e.tried) {
            i++;
            continue;
        }
        e.tried = false;
        tried--;
        std::string why = e.fail == Fail::Broke ? "the connection broke under it while SAP took other reports; " + e.why
                                                : e.why;
        if (++e.refusals >= maxRefusals) {
            log("ERROR: report refused " + std::to_string(e.refusals) + " times, given up: " + about(e.r));
            erase(i);
            continue;
        }
        unsigned delay = 1u << (e.refusals - 1);
        if (delay > maxPause)
            delay = maxPause;
        log("ERROR: report refused (" + why + "), " + std::to_string(e.refusals) + " of " +
            std::to_string(maxRefusals) + " times; asked again in " + std::to_string(delay) + " seconds: " +
            about(e.r));
        e.notBefore = now + 1000LL * delay;
        i++;
    }
}

ReportQueue::Entry const* ReportQueue::next(long long now, long long& wake)
{
    wake = 0;
    if (pending.empty())
        return nullptr;
    if (holdUntil > now) {
        wake = holdUntil;
        return nullptr;
    }
    for (;;) {
        bool anyTried = false;
        bool sameWay = true;
        Fail kind = Fail::Broke;
        long long soonest = 0;
        for (Entry& e : pending) {
            if (e.tried) {
                if (!anyTried)
                    kind = e.fail;
                else if (e.fail != kind)
                    sameWay = false;
                anyTried = true;
                continue;
            }
            if (e.notBefore > now) {
                if (soonest == 0 || e.notBefore < soonest)
                    soonest = e.notBefore;
                continue;
            }
            // Not yet tried since SAP last took one: it goes, in order.
            return &e;
        }
        if (!anyTried) {
            wake = soonest;
            return nullptr;
        }
        // Every report due has been tried since SAP last took one, and none
        // was taken.
        if (sameWay) {
            for (Entry& e : pending)
                e.tried = false;
            tried = 0;
            if (kind == Fail::Broke) {
                // The last break's pause has just run out: a second pause
                // here would double the time between two logons.
                log("No report taken since the last one SAP took: every one tried broke the connection (SAP "
                    "looks down); all go again");
                continue;
            }
            pause(now, 0);
            log("No report taken since the last one SAP took: every one tried was refused (SAP looks down); all "
                "go again in " + std::to_string((holdUntil - now) / 1000) + " seconds");
            wake = holdUntil;
            return nullptr;
        }
        // They failed in different ways: SAP is there, and each of them is
        // what it cannot take.
        holdAgainst(now);
    }
}

void ReportQueue::taken(uint64_t id, long long now)
{
    size_t i = indexOf(id);
    if (i < pending.size())
        erase(i);
    lostDelay = 0;
    holdAgainst(now);
}

void ReportQueue::failed(uint64_t id, Fail f, std::string const& why, long long now, unsigned renew)
{
    size_t i = indexOf(id);
    if (i >= pending.size())
        return;
    Entry& e = pending[i];
    if (!e.tried)
        tried++;
    e.tried = true;
    e.fail = f;
    e.why = why;
    if (f == Fail::Broke) {
        // Every report waits for a new logon after a pause that a logon
        // does not reset: a report that breaks every connection must not be
        // sent every second.
        log("Report not taken (" + why + "): job " + e.r.job +
            "; the reports not yet tried go first, on a new connection");
        pause(now, renew);
    } else {
        log("Report refused (" + why + "): " + about(e.r) + "; the reports not yet tried go first");
    }
}

std::vector<std::string> ReportQueue::endLines()
{
    std::vector<std::string> out;
    for (Entry& e : pending) {
        out.push_back(unsentLine(e.r));
        dropLine(e.kept);
    }
    return out;
}
