// Buffered input and output over the channel-driver table: writing, reading,
// flushing, rewinding, listening and waiting, the output queue and the
// turns between sending and receiving.
#include <cstring>

#include "abrfccon.h"
#include "abrfcint.h"
#include "abrfcio.h"
#include "abrfctrc.h"
#include "abrfcerr.h"

// Each connection has one buffer that serves both directions, and a call in the other direction
// turns it round. ab_rfcwrite collects bytes and hands full buffers to the channel's write slot
// or, while queueing, to an in-memory table; ab_rfcread, ab_rfcreadptr and the listen and wait
// calls fill the buffer from the driver and move through it. A turn goes through ab_rfcflush,
// which sends pending output or drops unread input, so the direction flags must still show the old
// direction when it runs. Queued output is replayed through ab_rfcwrite. Failures are recorded
// with a place code from the list below.
RFCIO_DRIVER rfcio_func[RFC_CHANNELS];

static const char MODULE[] = "abrfcio";

// The places count up from 1201, so P_CHECK_HANDLE is 1202. Inserting an entry in the middle
// renumbers those after it; add new ones at the end to keep reported numbers comparable.
enum {
    P_CHECK_NOMEM = 1201,
    P_CHECK_HANDLE,
    P_WRITE_CHECK,
    P_WRITE_TURN,
    P_WRITE_CLOSED,
    P_WRITE_ID,
    P_WRITE_NOBUF,
    P_WRITE_SLOT,
    P_WRITE_QUEUE,
    P_FLUSH_CHECK,
    P_FLUSH_QUEUE,
    P_FLUSH_WRITE,
    P_FLUSH_SLOT,
    P_READ_CHECK,
    P_READ_TURN,
    P_READ_CLOSED,
    P_READ_SLOT,
    P_READ_EMPTY,
    P_READ_NOBUF,
    P_LISTEN_CHECK,
    P_LISTEN_SLOT,
    P_WAIT_CHECK,
    P_WAIT_ALREADY,
    P_WAIT_BROKEN,
    P_WAIT_TURN,
    P_WAIT_DEALLOC,
    P_QUEUE_NOMEM,
    P_QUEUE_REOPEN,
    P_QUEUE_READ,
    P_QUEUE_SEND,
    P_QUEUE_START,
    P_READPTR_CHECK,
};

// ---- driver table ----

int ab_rfcchannel(int channel, RFCIO_OPEN_FN open, RFCIO_ACCEPT_FN accept, RFCIO_WRITE_FN write,
                  RFCIO_READ_FN read, RFCIO_FLUSH_FN rflush, RFCIO_FLUSH_FN wflush, RFCIO_CLOSE_FN close,
                  RFCIO_READ_FN wait, RFCIO_READ_FN slot8, RFCIO_CLOSE_FN abort, RFCIO_ERROR_FN error,
                  unsigned blen, RFCIO_READ_FN listen, RFCIO_INFO_FN info, RFCIO_PROTO_FN proto,
                  RFCIO_IOCTL_FN slot14, RFCIO_CANCEL_FN cancel)
{
    if (channel < 0 || channel >= RFC_CHANNELS)
        return -1;
    // Registering a channel again replaces its whole row. A slot may be null, but what that means
    // depends on the slot: a missing write or read fails the call, a missing flush counts as
    // success, a missing listen gives RFCIO_NO_SLOT, and a missing wait is passed over.
    RFCIO_DRIVER &d = rfcio_func[channel];
    d.open = open;
    d.accept = accept;
    d.write = write;
    d.read = read;
    d.wflush = wflush;
    d.rflush = rflush;
    d.close = close;
    d.wait = wait;
    d.await = slot8;
    d.abort = abort;
    d.error = error;
    d.listen = listen;
    d.info = info;
    d.proto = proto;
    d.ioctl = slot14;
    d.cancel = cancel;
    d.blen = blen;
    return 0;
}

unsigned ab_coxblen(void)
{
    return 16000;
}

const char *rfctype(unsigned channel)
{
    static const char *const names[] = {"EXT", "TST", "SNA", "INT", "R/3", "TCP",
                                        "QUE", "XAB", "GUI", "DIA", "PBK", "ASY"};
    return channel < sizeof names / sizeof names[0] ? names[channel] : "???";
}

// ---- shared steps ----

int rfcio_check(RFC_CONN_HANDLE handle, RFC_CNTL **cntl, int place)
{
    // The common entry check: thread globals first, since the error calls further on use them,
    // then the recorded error state, then the handle. An error state found here is returned
    // unchanged and stops the call before any input or output. *cntl is set only when the result
    // is 0.
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr) {
        ab_RfcSetErrorState(handle, RFCIO_ERROR_NOMEM, P_CHECK_NOMEM);
        return RFCIO_ERROR_NOMEM;
    }
    int st = ab_RfcCheckErrorState(handle, place);
    if (st != 0)
        return st;
    RFC_CNTL *c = ab_rfcio_isinit() ? ab_rfccntl(handle) : nullptr;
    if (c == nullptr)
        return ab_rfcseterr(handle, RFCIO_ERROR_NOHANDLE, MODULE, P_CHECK_HANDLE);
    g->err.handle = handle;
    *cntl = c;
    return 0;
}

// Records the error both as the thread's error and as the connection's error state, and returns
// the code so that a caller can report and leave in one statement.
int rfcio_fail(RFC_CNTL *c, int code, int place)
{
    ab_rfcseterr(c->handle, code, MODULE, place);
    ab_RfcSetErrorState(c->handle, code, place);
    return code;
}

// Take this number right before calling a driver slot and pass it to rfcio_driver_code afterwards;
// it shows whether the slot reported an error of its own.
uint32_t rfcio_errseq(void)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    return g != nullptr ? g->err.seq : 0;
}

// Picks the code for a failed driver slot. If the sequence was 7 before the call and differs now,
// with a code set, the driver's own code wins. With the sequence still at 7, the stored code is an
// older one and must not be taken for this failure, so a general system error is recorded instead.
int rfcio_driver_code(RFC_CNTL *c, uint32_t seq, int place)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g != nullptr && g->err.seq != seq && g->err.code != 0)
        return (int)g->err.code;
    return ab_rfcseterr(c->handle, RFCIO_ERROR_SYSERROR, MODULE, place);
}

// Ends the connection after the partner has gone: the server side aborts, the client side closes.
void rfcio_dealloc(RFC_CNTL *c)
{
    if ((c->stflags & RFC_ST_SERVER) != 0)
        ab_rfcabort2(c->handle);
    else
        ab_rfcclose(c->handle);
}

// Makes the buffer empty for writing. Setting unread to 0 also drops input that was not yet
// consumed, which is how the turn from reading to writing discards the rest of a message.
void rfcio_rewind_write(RFC_CNTL *c)
{
    c->pos = c->buf;
    c->free = c->bufsize;
    c->unread = 0;
}

// Makes the buffer hold len bytes of input. lastlen keeps the full length while unread shrinks, so
// that ab_rfcreset can go back to the start; free is 0 because there is no room for output until
// the buffer is rewound for writing.
static void rewind_read(RFC_CNTL *c, unsigned len)
{
    if (len > c->bufsize)
        len = c->bufsize;  // a driver never hands out more than the buffer holds
    c->pos = c->buf;
    c->unread = c->lastlen = len;
    c->free = 0;
}

// Drops the table, the stream and the queue flag together, and may be called when no queue exists.
// A zeroed stream has mode 0, which marks it as not open, so a second call does not close it
// again.
void rfcio_discard_queue(RFC_CNTL *c)
{
    if (c->queue != nullptr) {
        if (c->qstream.mode != 0)
            ItsClose(&c->qstream);
        ItDelete(c->queue);
    }
    c->queue = nullptr;
    memset(&c->qstream, 0, sizeof c->qstream);
    c->ioflags &= (uint8_t)~RFC_IO_QUEUE;
}

// Counts the bytes between the buffer start and the position. That is pending output only while
// writing; while reading it is the part already consumed, so check the direction first.
static unsigned used(const RFC_CNTL *c)
{
    return (unsigned)(c->pos - c->buf);
}

// ---- output queue ----

static int q_write(RFC_CNTL *c, const void *data, unsigned n)
{
    // The table is created with the first spooled piece, so a queue that was switched on but never
    // overflowed the buffer has none yet.
    if (c->queue == nullptr) {
        c->queue = ItCreate("Q", RFC_QUEUE_LINE, 0);
        if (c->queue == nullptr)
            return rfcio_fail(c, RFCIO_ERROR_NOMEM, P_QUEUE_NOMEM);
        if (ItsOpen(c->queue, ITS_WRITE, &c->qstream, nullptr) != ITS_OK) {
            rfcio_discard_queue(c);
            // Discarding has just cleared the queue flag. Setting it again keeps the connection in
            // queue mode, so that the failed piece is not followed by output going straight to the
            // driver.
            c->ioflags |= RFC_IO_QUEUE;
            return rfcio_fail(c, RFCIO_ERROR_NOMEM, P_QUEUE_NOMEM);
        }
    }
    if (ItsWrite(&c->qstream, data, n) != ITS_OK)
        return rfcio_fail(c, RFCIO_ERROR_NOMEM, P_QUEUE_NOMEM);
    return 0;
}

// Sends what was spooled: the bytes still in the buffer join the queue,
// then the queue goes through the buffer and the driver in its order.
static int q_flush(RFC_CNTL *c)
{
    // The buffer holds the newest bytes, so they have to be appended before the replay starts, or
    // they would overtake the spooled ones.
    if ((c->ioflags & RFC_IO_QUEUE) != 0 && used(c) > 0) {
        rfctrace_stream(c, "FLUSH BUFFER TO OUTPUT QUEUE ..", c->buf, used(c), &c->scan_q);
        int rc = q_write(c, c->buf, used(c));
        if (rc != 0)
            return rc;
        rfcio_rewind_write(c);
    }
    // The flag must be off before the replay, because ab_rfcwrite would otherwise spool the pieces
    // back into the table they are being read from.
    c->ioflags &= (uint8_t)~RFC_IO_QUEUE;
    if (c->queue == nullptr) {
        rfcio_discard_queue(c);
        return 0;
    }
    // The exact byte count has to be taken while the write stream is still open; the read stream
    // delivers whole lines and can't tell where the data ends.
    uint32_t size = ItsTell(&c->qstream);
    rfctrace(c, "SENDING QUEUE ..", nullptr, 0);
    ItsClose(&c->qstream);
    if (ItsOpen(c->queue, ITS_READ, &c->qstream, nullptr) != ITS_OK) {
        rfcio_discard_queue(c);
        return rfcio_fail(c, RFCIO_ERROR_SYSERROR, P_QUEUE_REOPEN);
    }
    uint32_t total = 0;
    unsigned char piece[RFC_QUEUE_LINE];
    for (;;) {
        uint32_t got = 0;
        int r = ItsRead(&c->qstream, piece, sizeof piece, &got);
        if (r == ITS_ERROR) {
            rfcio_discard_queue(c);
            return rfcio_fail(c, RFCIO_ERROR_SYSERROR, P_QUEUE_READ);
        }
        bool last = r == ITS_EOD;
        // With lines of 100 bytes and 250 bytes spooled, the third read brings total + got to 300,
        // so got is cut to 50 and the loop ends. Without the cut, 50 filler bytes would be sent to
        // the partner.
        if (total + got >= size) {
            got = size - total;  // the last line is filled up beyond the stream
            last = true;
        }
        total += got;
        if (got > 0) {
            // The pieces pass through the connection's buffer again, so the tail of the queue may
            // still be there when this function returns. It leaves with the next full buffer or
            // flush.
            int rc = ab_rfcwrite(c->handle, piece, got);
            if (rc != 0) {
                rfcio_discard_queue(c);
                return rc;
            }
        }
        if (last)
            break;
    }
    rfctrace(c, "QUEUE FLUSHED", nullptr, 0);
    rfcio_discard_queue(c);
    return 0;
}

// Mode 1 starts queueing and mode 0 sends what was queued. There is no return value: a failure
// while sending is put into the connection's error state, where the next checked call meets it.
void ab_rfcqueue(RFC_CONN_HANDLE handle, int mode)
{
    if (handle == 0)
        return;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || (c->ioflags & RFC_IO_CLOSED) != 0)
        return;
    switch (mode) {
    case 1:
        if ((c->ioflags & RFC_IO_QUEUE) == 0) {
            // Only a connection not yet sending is flushed, which drops leftover input. Output
            // already waiting in the buffer stays there and becomes the head of the queue, so the
            // order of the bytes is kept.
            if ((c->stflags & RFC_ST_OUTPUT) == 0)
                ab_rfcflush(handle);
            c->stflags |= RFC_ST_OUTPUT;
            c->stflags &= (uint8_t)~RFC_ST_INPUT;
            c->ioflags |= RFC_IO_QUEUE;
            // The queue starts where the sent stream stands.
            c->scan_q = c->scan_out;
        }
        break;
    case 0:
        if ((c->ioflags & RFC_IO_QUEUE) != 0) {
            int rc = q_flush(c);
            if (rc != 0)
                ab_RfcSetErrorState(handle, rc, P_QUEUE_START);
        }
        break;
    case 2:
        if ((c->ioflags & RFC_IO_QUEUE) == 0) {
            ab_rfcflush(handle);
            rfcio_discard_queue(c);
        }
        break;
    default:
        break;
    }
}

// ---- writing ----

// Sends the full buffer (or spools it) and rewinds it.
static int send_full(RFC_CNTL *c)
{
    // The buffer is rewound only after success, for both targets; on failure its content stays in
    // place.
    if ((c->ioflags & RFC_IO_QUEUE) != 0) {
        rfctrace_stream(c, "SPOOLING TO OUTPUT QUEUE", c->buf, used(c), &c->scan_q);
        int rc = q_write(c, c->buf, used(c));
        if (rc != 0)
            return rc;
    } else {
        rfctrace_stream(c, "WRITE", c->buf, used(c), &c->scan_out);
        uint32_t seq = rfcio_errseq();
        // The last argument is 0 here and 1 in ab_rfcflush, which tells the driver whether the
        // piece is the final one of the message.
        if (rfcio_func[c->row].write == nullptr || rfcio_func[c->row].write(c->area, c->buf, used(c), 0) != 0) {
            int code = rfcio_driver_code(c, seq, P_WRITE_SLOT);
            ab_RfcSetErrorState(c->handle, code, P_WRITE_SLOT);
            return code;
        }
    }
    rfcio_rewind_write(c);
    return 0;
}

int ab_rfcwrite(RFC_CONN_HANDLE handle, const void *data, unsigned n)
{
    RFC_CNTL *c;
    int rc = rfcio_check(handle, &c, P_WRITE_CHECK);
    if (rc != 0)
        return rc;
    // The direction has to change before anything is stored. With RFC_ST_OUTPUT not set, the flush
    // takes its reading branch, drops unread input and rewinds the buffer for writing.
    if ((c->stflags & RFC_ST_INPUT) != 0) {
        rc = ab_rfcflush(handle);
        c->stflags &= (uint8_t)~RFC_ST_INPUT;
        if (rc != 0) {
            ab_RfcSetErrorState(handle, rc, P_WRITE_TURN);
            return rc;
        }
    }
    if ((c->ioflags & RFC_IO_CLOSED) != 0)
        return rfcio_fail(c, RFCIO_ERROR_DEALLOCATED, P_WRITE_CLOSED);
    c->stflags |= RFC_ST_OUTPUT;
    c->ioflags &= (uint8_t)~RFC_IO_WAITING;
    // The identification goes out ahead of the caller's data, which is why this step comes before
    // the first copy. A local conversation also gets its conversion turned at this point.
    if ((c->ioflags & RFC_IO_IDSENT) == 0) {
        // Set first: the identification items come back through this function.
        c->ioflags |= RFC_IO_IDSENT;
        rc = ab_rfcid(handle);
        if (rc == 0 && (c->convflags & RFC_CONV_LOCAL) != 0)
            rc = ab_rfcturnconversion(handle);
        if (rc != 0) {
            ab_RfcSetErrorState(handle, rc, P_WRITE_ID);
            return rc;
        }
    }
    if (c->buf == nullptr || c->bufsize == 0)
        return rfcio_fail(c, RFCIO_ERROR_NO_BUFFER, P_WRITE_NOBUF);
    bool queued = (c->ioflags & RFC_IO_QUEUE) != 0;
    const auto *p = (const unsigned char *)data;
    // A buffer that is exactly full is not sent yet. With a buffer of 100 bytes, writing 100 only
    // fills it; one more byte makes n > free, sends the 100 and stores the new byte. So the last
    // bytes of a message are still here for ab_rfcflush, which marks them as final. Writing 250
    // into the empty buffer sends twice and leaves 50.
    while (n > c->free) {
        unsigned m = c->free;
        memcpy(c->pos, p, m);
        c->pos += m;
        c->free = 0;
        // Spooled bytes are not counted as sent here; they are counted when the queue is replayed
        // through this function.
        if (!queued)
            c->stat.snd_cur += m;
        p += m;
        n -= m;
        rc = send_full(c);
        if (rc != 0)
            return rc;
    }
    if (n > 0)
        memcpy(c->pos, p, n);
    c->pos += n;
    c->free -= n;
    if (!queued)
        c->stat.snd_cur += n;
    return 0;
}

// Ends the current direction. While sending, it sends the queue, then the rest of the buffer, then
// calls the driver's write flush; otherwise it calls the read flush and forgets unread input. It
// does not change the direction flags on success; callers that turn the connection clear them
// afterwards.
int ab_rfcflush(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c;
    int rc = rfcio_check(handle, &c, P_FLUSH_CHECK);
    if (rc != 0)
        return rc;
    // The replay may leave its tail in the buffer, so the queue has to go before the buffer is
    // written below.
    if ((c->ioflags & RFC_IO_QUEUE) != 0) {
        rc = q_flush(c);
        if (rc != 0) {
            ab_RfcSetErrorState(handle, rc, P_FLUSH_QUEUE);
            return rc;
        }
    }
    bool output = (c->stflags & RFC_ST_OUTPUT) != 0;
    if (output && used(c) > 0) {
        rfctrace_stream(c, "WRITE", c->buf, used(c), &c->scan_out);
        uint32_t seq = rfcio_errseq();
        if (rfcio_func[c->row].write == nullptr || rfcio_func[c->row].write(c->area, c->buf, used(c), 1) != 0) {
            int code = rfcio_driver_code(c, seq, P_FLUSH_WRITE);
            ab_RfcSetErrorState(handle, code, P_FLUSH_WRITE);
            return code;
        }
    }
    // Done for both directions: pending output has been sent by now, and unread input is given up.
    rfcio_rewind_write(c);
    uint32_t seq = rfcio_errseq();
    int r;
    if (output) {
        rfctrace(c, "FLUSH(WRITE)", nullptr, 0);
        r = rfcio_func[c->row].wflush != nullptr ? rfcio_func[c->row].wflush(c->area) : 0;
        // The message is complete, and the partner's answer is a new one.
        rfcmask_reset(&c->scan_out);
        rfcmask_reset(&c->scan_in);
    } else {
        rfctrace(c, "FLUSH(READ)", nullptr, 0);
        r = rfcio_func[c->row].rflush != nullptr ? rfcio_func[c->row].rflush(c->area) : 0;
        // An old partner expects the identification items with every message.
        if ((c->ioflags & RFC_IO_IDSENT) != 0 && c->pflags == 0)
            c->ioflags &= (uint8_t)~RFC_IO_IDSENT;
        // Whatever the partner still sent was discarded unseen.
        rfcmask_reset(&c->scan_in);
    }
    if (r != 0) {
        int code = rfcio_driver_code(c, seq, P_FLUSH_SLOT);
        ab_RfcSetErrorState(handle, code, P_FLUSH_SLOT);
        if (code == RFCIO_ERROR_DEALLOCATED) {
            // Nothing can be sent any more; the abort must not try again.
            c->stflags &= (uint8_t)~RFC_ST_OUTPUT;
            rfcio_dealloc(c);
        }
        return code;
    }
    return 0;
}

// ---- reading ----

static bool message_stored(void)
{
    // A driver can leave a text in the message store; an empty first byte means there is none.
    return ab_rfcmsgget()[0] != 0;
}

// One call of the read slot into the buffer.
static int read_buffer(RFC_CNTL *c, const char *tag)
{
    if (c->buf == nullptr || c->bufsize == 0)
        return rfcio_fail(c, RFCIO_ERROR_NO_BUFFER, P_READ_NOBUF);
    // Stays 0 when the slot is missing or fails without setting it, so the buffer is then rewound
    // to empty and no old bytes are read again.
    unsigned len = 0;
    uint32_t seq = rfcio_errseq();
    int r = rfcio_func[c->row].read != nullptr ? rfcio_func[c->row].read(c->area, c->buf, c->bufsize, &len) : 1;
    rewind_read(c, len);
    len = c->unread;
    rfctrace_stream(c, tag, c->buf, len, &c->scan_in);
    if (r != 0) {
        // A failed read without data may still carry a text from the partner's side, which is put
        // in the trace before the error is handled.
        if (len == 0 && message_stored()) {
            const char *m = ab_rfcmsgget();
            rfctrace(c, "FREE-Message", m, (unsigned)strnlen(m, RFC_MSG_SIZE));
        }
        RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
        int code;
        if (g != nullptr && g->err.seq != seq && g->err.code != 0)
            code = (int)g->err.code;
        else
            return rfcio_fail(c, RFCIO_ERROR_SYSERROR, P_READ_SLOT);
        // Only a conversation that was ended or cancelled closes the connection. Any other driver
        // code is returned and the connection stays.
        if (code != RFCIO_ERROR_DEALLOCATED && code != RFCIO_ERROR_CANCELLED)
            return code;
        ab_RfcSetErrorState(c->handle, code, P_READ_SLOT);
        rfcio_dealloc(c);
        return code;
    }
    // Success without data is turned into an error, so a result of 0 guarantees at least one
    // unread byte. The loop in ab_rfcread relies on this to make progress.
    if (len == 0) {
        if (message_stored())
            return rfcio_fail(c, RFCIO_ERROR_SYSERROR, P_READ_EMPTY);
        return rfcio_fail(c, RFCIO_ERROR_NO_DATA, P_READ_EMPTY);
    }
    c->ioflags &= (uint8_t)~RFC_IO_WAITING;
    return 0;
}

// The steps in front of every read and listen: the common checks, the turn
// to reading (pending output is sent first), a closed connection refused.
static int begin_input(RFC_CONN_HANDLE handle, RFC_CNTL **cntl, int place)
{
    int rc = rfcio_check(handle, cntl, place);
    if (rc != 0)
        return rc;
    RFC_CNTL *c = *cntl;
    // The flag is cleared after the flush, not before, since the flush decides by it whether to
    // send the buffer or throw it away.
    if ((c->stflags & RFC_ST_OUTPUT) != 0) {
        rc = ab_rfcflush(handle);
        c->stflags &= (uint8_t)~RFC_ST_OUTPUT;
        if (rc != 0) {
            ab_RfcSetErrorState(handle, rc, P_READ_TURN);
            return rc;
        }
    }
    if ((c->ioflags & RFC_IO_CLOSED) != 0)
        return rfcio_fail(c, RFCIO_ERROR_DEALLOCATED, P_READ_CLOSED);
    c->stflags |= RFC_ST_INPUT;
    return 0;
}

// Delivers exactly n bytes or an error, over as many buffers as needed: with 4 bytes unread and 10
// wanted, it copies 4, reads the next buffer and copies 6 from it. A null dest skips the bytes,
// and n = 0 only turns the connection to reading. After a failure, the bytes copied so far are
// consumed.
int ab_rfcread(RFC_CONN_HANDLE handle, void *dest, unsigned n)
{
    RFC_CNTL *c;
    int rc = begin_input(handle, &c, P_READ_CHECK);
    if (rc != 0)
        return rc;
    auto *d = (unsigned char *)dest;
    while (n > c->unread) {
        unsigned m = c->unread;
        if (m > 0) {
            if (d != nullptr) {
                memcpy(d, c->pos, m);
                d += m;
            }
            c->pos += m;
            c->unread = 0;
            c->stat.rcv_cur += m;
            n -= m;
        }
        rc = read_buffer(c, "READ");
        if (rc != 0)
            return rc;
    }
    if (n > 0 && d != nullptr)
        memcpy(d, c->pos, n);
    c->pos += n;
    c->unread -= n;
    c->stat.rcv_cur += n;
    return 0;
}

// Hands out a pointer into the connection's buffer instead of copying. The bytes stay valid only
// until the buffer is refilled or turned to writing. At most what is left in the buffer is given:
// for n = 100 with 40 unread, *length is 40 and the caller has to ask again for the rest.
int ab_rfcreadptr(RFC_CONN_HANDLE handle, unsigned char **pointer, unsigned n, unsigned *length)
{
    RFC_CNTL *c;
    *pointer = nullptr;
    *length = 0;
    int rc = begin_input(handle, &c, P_READPTR_CHECK);
    if (rc != 0)
        return rc;
    // The driver is asked only when the buffer is empty; a refill earlier would overwrite bytes
    // not yet consumed.
    if (n != 0 && c->unread == 0) {
        rc = read_buffer(c, "READ_PTR");
        if (rc != 0)
            return rc;
    }
    unsigned m = n < c->unread ? n : c->unread;
    *pointer = c->pos;
    *length = m;
    c->pos += m;
    c->unread -= m;
    c->stat.rcv_cur += n;
    return 0;
}

// Goes back to the start of the last buffer received, so that it can be read again. Earlier
// buffers are gone, so a message that spans several can't be replayed from its beginning. While
// not reading, it changes nothing and still returns 0.
int ab_rfcreset(RFC_CONN_HANDLE handle)
{
    if (ab_rfcthrglob() == nullptr)
        return RFCIO_ERROR_NOMEM;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCIO_ERROR_NOHANDLE;
    if ((c->stflags & RFC_ST_INPUT) != 0) {
        c->pos = c->buf;
        c->unread = c->lastlen;
        c->free = 0;
    }
    return 0;
}

// ---- listening ----

static int listen_org(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c;
    int rc = begin_input(handle, &c, P_LISTEN_CHECK);
    if (rc != 0)
        return rc;
    // A channel without a listen slot is not recorded as an error; the caller learns it from the
    // result alone.
    if (rfcio_func[c->row].listen == nullptr)
        return RFCIO_NO_SLOT;
    // Counts the attempts since the last one that ended with a request or an error. Empty attempts
    // leave below before the reset, so the counter goes on over repeated calls.
    c->listencount++;
    unsigned len = 0;
    uint32_t seq = rfcio_errseq();
    int r = rfcio_func[c->row].listen(c->area, c->buf, c->bufsize, &len);
    // Three outcomes: below 0 nothing came in, 0 a request is in the buffer, above 0 the driver
    // failed. The buffer is replaced in each case, so input still unread before the call is lost.
    rewind_read(c, r < 0 ? 0 : len);
    if (r < 0)
        return RFCIO_LISTEN_NONE;
    if ((c->optflags & RFC_OPT_TRACE) != 0) {
        char line[64];
        snprintf(line, sizeof line, "\n>>>> Listen/WaitForRequest (counter = %d)\n", (int)c->listencount);
        ab_rfctrcB(line);
    }
    if (c->unread > 0)
        rfctrace_stream(c, "LISTEN", c->buf, c->unread, &c->scan_in);
    c->listencount = 0;
    if (r == 0)
        return 0;
    int code = rfcio_driver_code(c, seq, P_LISTEN_SLOT);
    if (code != RFCIO_ERROR_DEALLOCATED)
        return code;
    ab_RfcSetErrorState(handle, code, P_LISTEN_SLOT);
    rfcio_dealloc(c);
    return code;
}

int ab_rfclisten(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    // The slot takes no time argument, so the wait time is left in the control block before
    // listening. It is set on each call, or the limit of an earlier ab_rfcwaitreq would still be
    // there.
    if (c != nullptr)
        c->waittime = 0;
    return listen_org(handle);
}

int ab_rfcwaitreq(RFC_CONN_HANDLE handle, int seconds)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr)
        c->waittime = seconds;
    return listen_org(handle);
}

// ---- waiting ----

static int rfcwait(RFC_CONN_HANDLE handle, bool asynchronous)
{
    RFC_CNTL *c;
    int rc = rfcio_check(handle, &c, P_WAIT_CHECK);
    if (rc != 0)
        return rc;
    // The flag is set below and cleared by a successful buffer read or by a write, so two waits in
    // a row without either are refused.
    if ((c->ioflags & RFC_IO_WAITING) != 0)
        return rfcio_fail(c, RFCIO_ERROR_ALREADY_WAITING, P_WAIT_ALREADY);
    if ((c->ioflags & RFC_IO_BROKEN) != 0) {
        ab_RfcSetErrorState(handle, RFCIO_ERROR_SYSERROR, P_WAIT_BROKEN);
        return RFCIO_ERROR_SYSERROR;
    }
    // Reads no bytes; it is called for its turn to reading, which sends pending output first.
    // Otherwise the partner could be waiting for a request that is still in the buffer.
    rc = ab_rfcread(handle, nullptr, 0);
    if (rc != 0) {
        ab_RfcSetErrorState(handle, rc, P_WAIT_TURN);
        return rc;
    }
    c->ioflags |= RFC_IO_WAITING;
    rfctrace(c, asynchronous ? "ASYNC WAIT" : "WAIT", nullptr, 0);
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    // Cleared so that a code found after the slot can only come from it. The slot's return value
    // is not used.
    g->err.code = 0;
    unsigned len = 0;
    RFCIO_READ_FN slot = asynchronous ? rfcio_func[c->row].await : rfcio_func[c->row].wait;
    if (slot != nullptr)
        slot(c->area, c->buf, c->bufsize, &len);
    if (g->err.code == RFCIO_ERROR_DEALLOCATED) {
        ab_RfcSetErrorState(handle, RFCIO_ERROR_DEALLOCATED, P_WAIT_DEALLOC);
        rfcio_dealloc(c);
        return RFCIO_ERROR_DEALLOCATED;
    }
    // Data that came in while waiting is kept as unread input for the next ab_rfcread. Other
    // driver errors are not reported here.
    rewind_read(c, len);
    if (c->unread > 0)
        rfctrace_stream(c, "READ WHILE WAITING", c->buf, c->unread, &c->scan_in);
    else
        rfctrace(c, "WAIT IGNORED", nullptr, 0);
    // A completed wait returns RFCIO_WAITED, with or without data, so callers must not test for 0.
    return RFCIO_WAITED;
}

int ab_rfcwait(RFC_CONN_HANDLE handle)
{
    return rfcwait(handle, false);
}

int ab_rfcawait(RFC_CONN_HANDLE handle)
{
    return rfcwait(handle, true);
}
