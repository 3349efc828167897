// In-memory channel driver for the tests of the RFC engine.
#include "memdrv.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace memdrv {

// While this is true, bind marks each new connection RFC_IO_IDSENT, so the engine writes without
// its identification items in front. It is read only at open or accept, so change it before then;
// reset leaves it as it is.
bool introduced = true;

namespace {

// Holding the endpoints by unique_ptr keeps their addresses stable while the vector grows;
// connection areas, peer links and tests all keep raw pointers into it until reset.
std::vector<std::unique_ptr<Endpoint>> endpoints;
Endpoint *pending;   // the endpoint the next open or accept takes
int row = RFC_CHANNEL_TST;
int counter;

// The area holds just the pointer bytes that bind stored, so the blen given to install must be at
// least the size of a pointer.
Endpoint *area_ep(void *area)
{
    Endpoint *e;
    memcpy(&e, area, sizeof e);
    return e;
}

void bind(void *area, Endpoint *e)
{
    memcpy(area, &e, sizeof e);
    e->handle = ab_rfchandle(area);
    RFC_CNTL *c = ab_rfccntl(e->handle);
    if (introduced && c != nullptr)
        c->ioflags |= RFC_IO_IDSENT;
}

Endpoint *make()
{
    endpoints.push_back(std::make_unique<Endpoint>());
    Endpoint *e = endpoints.back().get();
    // Numbering starts at 1 after each reset, so the first endpoint's convid is the eight
    // characters 00000001, copied without a terminating zero.
    e->id = ++counter;
    char id[9];
    snprintf(id, sizeof id, "%08d", e->id);
    memcpy(e->convid, id, 8);
    return e;
}

// A fault planned for this slot, taken (once) or kept (always).
bool fault(Endpoint *e, Slot s, Fault *f)
{
    // A one-time fault goes before a standing one: with both planned for a slot, the next call
    // gets the first and later calls the second.
    auto it = e->once.find(s);
    if (it != e->once.end()) {
        *f = it->second;
        e->once.erase(it);
        return true;
    }
    auto al = e->always.find(s);
    if (al != e->always.end()) {
        *f = al->second;
        return true;
    }
    return false;
}

// The result is returned whatever else the fault sets, so a fault with no message and code 0
// changes the return value alone. The slot is added to 9000 to tell these errors from the 9100
// range of fail_plain.
int apply(Endpoint *e, Slot s, const Fault &f)
{
    if (!f.message.empty())
        ab_rfcmsgset_notrc("%s", f.message.c_str());
    if (f.code != 0)
        ab_rfcseterr(e->handle, f.code, "memdrv", 9000 + (int)s);
    return f.result;
}

// The number fields change meaning by slot: length is the buffer size asked for in reads and the
// flags in PROTO; last is the operation in PROTO and IOCTL and the mode in CANCEL.
int record(Endpoint *e, Slot s, std::string data, unsigned length, int last, int result)
{
    e->calls.push_back({s, std::move(data), length, last, result});
    return result;
}

int fail_plain(Endpoint *e, Slot s, unsigned length, int code, const char *text)
{
    // The text is kept on the endpoint because the engine gets it through d_error, in a separate
    // call.
    e->errorText = text;
    ab_rfcseterr(e->handle, code, "memdrv", 9100 + (int)s);
    return record(e, s, "", length, 0, 1);
}

int d_open(const char *, RFCIO_OPTIONS *, void *area, void *)
{
    Endpoint *e = pending != nullptr ? pending : make();
    pending = nullptr;
    // Binding comes before the fault check because apply reports the error on e->handle, which
    // bind sets.
    bind(area, e);
    Fault f;
    if (fault(e, OPEN, &f))
        return record(e, OPEN, "", 0, 0, apply(e, OPEN, f));
    return record(e, OPEN, "", 0, 0, 0);
}

int d_accept(void *area, void *data, int length)
{
    Endpoint *e = pending != nullptr ? pending : make();
    pending = nullptr;
    bind(area, e);
    Fault f;
    std::string d = data != nullptr && length > 0 ? std::string((const char *)data, (size_t)length) : "";
    if (fault(e, ACCEPT, &f))
        return record(e, ACCEPT, d, (unsigned)length, 0, apply(e, ACCEPT, f));
    return record(e, ACCEPT, d, (unsigned)length, 0, 0);
}

int d_write(void *area, void *buffer, unsigned length, int last)
{
    Endpoint *e = area_ep(area);
    std::string bytes((const char *)buffer, length);
    Fault f;
    // A write that meets a planned fault shows its bytes in the call record, but they reach
    // neither sent nor the peer's inbox.
    if (fault(e, WRITE, &f))
        return record(e, WRITE, bytes, length, last, apply(e, WRITE, f));
    if (e->peer != nullptr && e->peer->gone()) {
        e->errorText = "partner closed";
        ab_rfcseterr(e->handle, RFCIO_ERROR_DEALLOCATED, "memdrv", 9102);
        return record(e, WRITE, bytes, length, last, 1);
    }
    e->sent += bytes;
    if (e->peer != nullptr)
        e->peer->inbox.push_back({bytes, last});
    // A scripted reply answers a whole message: chunks written with last at 0 release none, and
    // each closing chunk releases one, in order.
    if (last && !e->replies.empty()) {
        e->push(e->replies.front());
        e->replies.pop_front();
    }
    return record(e, WRITE, bytes, length, last, 0);
}

// The next bytes of the inbox, at most `size`.
std::string take(Endpoint *e, unsigned size)
{
    // The inbox must not be empty here; d_read and d_listen check that first. One call never joins
    // two chunks: 10 bytes read with size 4 come as 4, 4 and 2.
    Chunk &ch = e->inbox.front();
    std::string out = ch.bytes.substr(0, size);
    e->turn = false;
    if (out.size() == ch.bytes.size()) {
        // The turn comes only with the final byte of a chunk marked last. It must be read before
        // pop_front, which destroys the chunk that ch refers to.
        e->turn = ch.last != 0;
        e->inbox.pop_front();
    } else {
        ch.bytes.erase(0, out.size());
    }
    return out;
}

int deliver(Endpoint *e, Slot s, void *buffer, unsigned size, unsigned *length)
{
    std::string out = take(e, size);
    memcpy(buffer, out.data(), out.size());
    *length = (unsigned)out.size();
    return record(e, s, out, size, 0, 0);
}

int d_read(void *area, void *buffer, unsigned size, unsigned *length)
{
    Endpoint *e = area_ep(area);
    *length = 0;
    Fault f;
    if (fault(e, READ, &f)) {
        // An empty success returns 0 with length 0 and skips apply, so the fault's message, code
        // and result are not used.
        if (f.emptySuccess)
            return record(e, READ, "", size, 0, 0);
        return record(e, READ, "", size, 0, apply(e, READ, f));
    }
    // The peer's state matters only once the inbox is empty, so data sent before it went away can
    // still be read. Nothing blocks: an empty inbox fails at once.
    if (e->inbox.empty()) {
        if (e->peer != nullptr && e->peer->gone())
            return fail_plain(e, READ, size, RFCIO_ERROR_DEALLOCATED, "partner closed");
        return fail_plain(e, READ, size, RFCIO_ERROR_SYSERROR, "nothing to read");
    }
    return deliver(e, READ, buffer, size, length);
}

int d_listen(void *area, void *buffer, unsigned size, unsigned *length)
{
    Endpoint *e = area_ep(area);
    *length = 0;
    Fault f;
    if (fault(e, LISTEN, &f)) {
        if (f.emptySuccess)
            return record(e, LISTEN, "", size, 0, 0);
        return record(e, LISTEN, "", size, 0, apply(e, LISTEN, f));
    }
    if (e->inbox.empty()) {
        if (e->peer != nullptr && e->peer->gone())
            return fail_plain(e, LISTEN, size, RFCIO_ERROR_DEALLOCATED, "partner closed");
        // Unlike d_read, having no data yet is no error here: -1 is returned and no error is set.
        return record(e, LISTEN, "", size, 0, -1);
    }
    return deliver(e, LISTEN, buffer, size, length);
}

int d_wflush(void *area)
{
    Endpoint *e = area_ep(area);
    Fault f;
    if (fault(e, WFLUSH, &f))
        return record(e, WFLUSH, "", 0, 0, apply(e, WFLUSH, f));
    return record(e, WFLUSH, "", 0, 0, 0);
}

int d_rflush(void *area)
{
    Endpoint *e = area_ep(area);
    Fault f;
    if (fault(e, RFLUSH, &f))
        return record(e, RFLUSH, "", 0, 0, apply(e, RFLUSH, f));
    std::string dropped;
    // A message whose last chunk was read has been read to its end: the
    // turn is here already, and the next message is the partner's next.
    bool turn = e->turn;
    e->turn = false;
    // Drops up to and including the first chunk marked last: from ab, cd (last), ef (last) it
    // drops abcd and keeps ef. The dropped bytes go into the call record.
    while (!turn && !e->inbox.empty()) {
        Chunk ch = e->inbox.front();
        e->inbox.pop_front();
        dropped += ch.bytes;
        if (ch.last)
            break;
    }
    return record(e, RFLUSH, dropped, 0, 0, 0);
}

void d_close(void *area)
{
    Endpoint *e = area_ep(area);
    // Closing only sets a flag; the endpoint and its records stay for the test to inspect until
    // reset.
    e->closed = true;
    record(e, CLOSE, "", 0, 0, 0);
}

void d_abort(void *area)
{
    Endpoint *e = area_ep(area);
    e->aborted = true;
    record(e, ABORT, "", 0, 0, 0);
}

// Returns at once without waiting and never delivers data: length stays 0 even when the inbox has
// chunks.
int wait_slot(void *area, Slot s, unsigned size, unsigned *length)
{
    Endpoint *e = area_ep(area);
    *length = 0;
    Fault f;
    if (fault(e, s, &f))
        return record(e, s, "", size, 0, apply(e, s, f));
    return record(e, s, "", size, 0, 0);
}

int d_wait(void *area, void *, unsigned size, unsigned *length)
{
    return wait_slot(area, WAIT, size, length);
}

int d_await(void *area, void *, unsigned size, unsigned *length)
{
    return wait_slot(area, AWAIT, size, length);
}

void d_error(void *area, RFC_LAST_ERROR *rec)
{
    Endpoint *e = area_ep(area);
    snprintf(rec->status, sizeof rec->status, "MEM DRV ENDPOINT=%d", e->id);
    snprintf(rec->message, sizeof rec->message, "%s", e->errorText.c_str());
    record(e, ERROR, "", 0, 0, 0);
}

void d_info(void *area, void *out)
{
    Endpoint *e = area_ep(area);
    // The caller's buffer must hold 12 bytes: the convid fills the first 8 and the last 4 stay
    // zero.
    memset(out, 0, 12);
    memcpy(out, e->convid, 8);
    record(e, INFO, "", 0, 0, 0);
}

unsigned d_proto(void *area, int operation, unsigned flags)
{
    Endpoint *e = area_ep(area);
    record(e, PROTO, "", flags, operation, 0);
    // Grants only the offered flags that the mask allows: 7 offered against a mask of 5 gives 5.
    return flags & e->protoMask;
}

int d_ioctl(void *area, int operation, long, long, unsigned length, void *)
{
    Endpoint *e = area_ep(area);
    return record(e, IOCTL, "", length, operation, e->ioctlResult);
}

int d_cancel(void *area, void *, unsigned size, unsigned *length, int mode)
{
    Endpoint *e = area_ep(area);
    *length = 0;
    Fault f;
    if (fault(e, CANCEL, &f))
        return record(e, CANCEL, "", size, mode, apply(e, CANCEL, f));
    return record(e, CANCEL, "", size, mode, e->cancelResult);
}

} // namespace

const char *slotName(Slot s)
{
    static const char *const names[] = {"open",  "accept", "write", "read",   "wflush", "rflush",
                                        "close", "wait",   "await", "abort",  "error",  "listen",
                                        "info",  "proto",  "ioctl", "cancel"};
    // The table is indexed by the enum value, so its order must follow that of Slot.
    return s < SLOTS ? names[s] : "?";
}

std::vector<Call> Endpoint::of(Slot s) const
{
    std::vector<Call> v;
    for (const Call &c : calls)
        if (c.slot == s)
            v.push_back(c);
    return v;
}

void install(unsigned blen, int channel)
{
    row = channel;
    ab_rfcchannel(channel, d_open, d_accept, d_write, d_read, d_rflush, d_wflush, d_close, d_wait, d_await, d_abort,
                  d_error, blen, d_listen, d_info, d_proto, d_ioctl, d_cancel);
}

void reset()
{
    ab_rfcchannel(row, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    // This frees the endpoints, so pointers a test got from openClient, acceptServer, pair or of
    // are dead afterwards.
    endpoints.clear();
    pending = nullptr;
    counter = 0;
}

int channel()
{
    return row;
}

RFC_CONN_HANDLE openClient(Endpoint **ep, RFCIO_OPTIONS *options, const char *name, void (*prepare)(Endpoint &))
{
    Endpoint *e = make();
    // Runs before the open, so that a test can plan a fault for the OPEN slot itself.
    if (prepare != nullptr)
        prepare(*e);
    pending = e;
    RFC_CONN_HANDLE h = ab_rfcopen(name, (unsigned)strlen(name), 0, nullptr, 0, row, options, nullptr);
    // Cleared again in case the open ended before d_open took the endpoint; otherwise a later open
    // or accept would pick it up.
    pending = nullptr;
    if (ep != nullptr)
        *ep = e;
    return h;
}

RFC_CONN_HANDLE acceptServer(Endpoint **ep, void (*prepare)(Endpoint &))
{
    Endpoint *e = make();
    if (prepare != nullptr)
        prepare(*e);
    pending = e;
    RFC_CONN_HANDLE h = ab_rfcaccept(row, nullptr, 0);
    pending = nullptr;
    if (ep != nullptr)
        *ep = e;
    return h;
}

Pair pair(RFCIO_OPTIONS *options)
{
    Pair p;
    p.client = openClient(&p.c, options);
    p.server = acceptServer(&p.s);
    // The two are linked only after both are open, so anything written during open or accept does
    // not reach the other side's inbox.
    p.c->peer = p.s;
    p.s->peer = p.c;
    return p;
}

Endpoint *of(RFC_CONN_HANDLE handle)
{
    // A handle can be handed out again: the newest endpoint owns it.
    for (auto it = endpoints.rbegin(); it != endpoints.rend(); ++it)
        if ((*it)->handle == handle)
            return it->get();
    return nullptr;
}

RFCIO_OPTIONS options(const char *user, const char *passwd)
{
    RFCIO_OPTIONS o;
    // Fields are padded with blanks and carry no terminating zero; a longer user or password is
    // cut to its field.
    memset(&o, ' ', sizeof o);
    memcpy(o.user, user, strnlen(user, sizeof o.user));
    memcpy(o.passwd, passwd, strnlen(passwd, sizeof o.passwd));
    o.type[0] = 'I';
    o.kind[0] = 'R';
    return o;
}

} // namespace memdrv
