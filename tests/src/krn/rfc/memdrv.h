// In-memory channel driver for the tests of the RFC engine.
//
// The driver fills an unused row of the driver table (channel 1, "TST")
// through ab_rfcchannel. Each connection opened or accepted on that row gets
// an Endpoint; two endpoints can be paired so that what one writes the other
// reads, as two ends of a conversation:
//
//     memdrv::install();                  // the row, with a 64-byte I/O buffer
//     memdrv::Pair p = memdrv::pair();    // client by ab_rfcopen, server by ab_rfcaccept
//     ab_rfcwrite(p.client, "abc", 3);
//     ab_rfcflush(p.client);              // the server's inbox now holds "abc", last = 1
//     ab_rfcread(p.server, buf, 3);
//
// Every slot call is recorded on its endpoint (slot, bytes, length, last
// flag, result). Any slot can be told to fail, once or always, with a
// result, an RFCIO_ERROR code recorded for the thread and a message.
//
// Semantics, as a channel towards a live partner would behave without
// blocking the test: a write appends a chunk to the peer's inbox (with its
// last flag); a read delivers the next chunk, at most the buffer size at a
// time, and fails when nothing is there (RFCIO_ERROR_DEALLOCATED when the
// peer has closed or aborted, otherwise RFCIO_ERROR_SYSERROR "nothing to
// read"); a listen answers -1 while the inbox is empty; the read-side flush
// discards the rest of the partner's current message up to its last chunk
// (nothing when its last chunk was read already); wait and asynchronous wait
// deliver nothing. A partner that answers what it is asked is played with
// replies: the bytes of the next reply arrive once this side has written
// the last chunk of a message.
#ifndef TESTS_RFC_MEMDRV_H
#define TESTS_RFC_MEMDRV_H

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "abrfcio.h"

namespace memdrv {

enum Slot {
    OPEN,
    ACCEPT,
    WRITE,
    READ,
    WFLUSH,
    RFLUSH,
    CLOSE,
    WAIT,
    AWAIT,
    ABORT,
    ERROR,
    LISTEN,
    INFO,
    PROTO,
    IOCTL,
    CANCEL,
    SLOTS
};
const char *slotName(Slot s);

struct Call {
    Slot slot;
    std::string data;   // bytes written (write) or delivered (read, listen)
    unsigned length;    // length written, or the buffer size offered
    int last;           // write: the last flag
    int result;
};

// What a slot does instead of its work.
struct Fault {
    int result = 1;            // the slot's answer
    int code = 0;              // RFCIO_ERROR recorded for the thread; 0 none
    std::string message;       // stored as the thread's message; empty none
    bool emptySuccess = false; // read, listen: succeed with 0 bytes
};

struct Chunk {
    std::string bytes;
    int last;
};

struct Endpoint {
    int id = 0;
    Endpoint *peer = nullptr;
    RFC_CONN_HANDLE handle = 0;
    char convid[8] = {};
    std::vector<Call> calls;       // every slot call, in order
    std::deque<Chunk> inbox;       // what the peer wrote and this side has not read
    std::string sent;              // every byte this side wrote
    bool closed = false;
    bool aborted = false;
    bool turn = false;             // the last read ended a message (a chunk with its last flag)
    unsigned protoMask = ~0u;      // proto answers flags & protoMask
    int cancelResult = 0;
    int ioctlResult = 0;
    std::string errorText;         // message of the error slot's record (its status
                                   // reads "MEM DRV ENDPOINT=<id>")
    std::deque<std::string> replies;  // the partner's answers: each message this side
                                   // finishes (a write with the last flag) brings the
                                   // next one into the inbox
    std::map<Slot, Fault> once;    // next call of a slot
    std::map<Slot, Fault> always;

    void failNext(Slot s, Fault f) { once[s] = f; }
    void failAlways(Slot s, Fault f) { always[s] = f; }
    // Bytes as if the peer had written them.
    void push(const std::string &bytes, int last = 1) { inbox.push_back({bytes, last}); }
    // Bytes the peer will answer with once this side has sent its next
    // message: a partner that answers only what it was asked.
    void reply(const std::string &bytes) { replies.push_back(bytes); }
    // The calls of one slot.
    std::vector<Call> of(Slot s) const;
    int count(Slot s) const { return (int)of(s).size(); }
    bool gone() const { return closed || aborted; }
};

struct Pair {
    RFC_CONN_HANDLE client = 0;
    RFC_CONN_HANDLE server = 0;
    Endpoint *c = nullptr;
    Endpoint *s = nullptr;
};

// Fills the row (channel 1 unless another is given) with the driver; a
// buffer length of 0 leaves the I/O buffer to the driver, which then makes
// none.
void install(unsigned blen = 64, int channel = RFC_CHANNEL_TST);
// Empties the row and forgets every endpoint; endpoint ids (and the
// conversation ids "00000001"...) start again from 1.
void reset();
// A client connection (ab_rfcopen); 0 when the open failed. The endpoint
// is created first and can be given faults through `prepare`.
RFC_CONN_HANDLE openClient(Endpoint **ep = nullptr, RFCIO_OPTIONS *options = nullptr, const char *name = "MEMPAIR",
                           void (*prepare)(Endpoint &) = nullptr);
// A server connection (ab_rfcaccept).
RFC_CONN_HANDLE acceptServer(Endpoint **ep = nullptr, void (*prepare)(Endpoint &) = nullptr);
// A client and a server connection that feed each other.
Pair pair(RFCIO_OPTIONS *options = nullptr);
// The endpoint of a connection, null for none.
Endpoint *of(RFC_CONN_HANDLE handle);
// The channel the driver is installed in.
int channel();

// Whether new connections count as already introduced (their
// identification-sent flag set by the driver), so that tests of the byte
// layer see only the bytes they write. The fixture sets it; tests of the
// item stream clear it to get the identification items.
extern bool introduced;

// A blank option record of type 'I' (application server) with the given
// user and password.
RFCIO_OPTIONS options(const char *user = "", const char *passwd = "");

} // namespace memdrv

#endif
