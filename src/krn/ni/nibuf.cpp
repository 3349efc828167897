// Buffered network interface: a handle that exchanges whole packets as
// network buffers, keeps an out-queue for packets that cannot be written at
// once (a ready part being written and a user part not yet started), reads
// incoming packets into buffers from a caller-supplied allocation function,
// keeps the first failure until the caller has seen it, and carries the
// handshakes that need whole control packets (route set-up, handle passing).
#include <cstdlib>
#include <cstring>

#include "errinfo.h"
#include "nixxi.h"

#define MOD NI_MOD_BUF

#define NIBUF_RAW_CHUNK 1360
// A progress probe for the out-queue: NIH_OUT_MARK sets this bit while packets are queued, and
// ready_out clears it as soon as bytes go out, so a bit still set means that nothing has moved
// since.
#define NIBUF_MARK 0x01
// Bits 1 to 3 of flags keep the talk mode the caller wants while a handshake forces framed
// packets. Mode 1 is stored as 0x02, and (0x02 >> 1) & 0x07 gives 1 again; bit 0 belongs to
// NIBUF_MARK and must survive each update.
#define NIBUF_SAVED_MODE(f) (((f) >> 1) & 0x07)

// Stored in a handle's complete slot when there is an event but no data, such as a ping or an
// accepted connection. It is shared by all handles and told apart by its address, so a slot that
// may hold it has to be emptied through release, not NiBufFree.
NIBUF niping;  // the pending marker: never allocated, never freed
// Head of the doubly linked list of buffered handles whose state is not NIBUF_OFF. NiBufSetStat
// alone links and unlinks them, and NiBufSelect and NiBufClose walk it.
static NIBUF_HDL *buflist = nullptr;

static NI_RC bufWriteOK(NIBUF_HDL *h, int timeout);
static NI_RC bufProc(NIBUF_HDL *h, int timeout, int mode);
static NI_RC bufOut(NIBUF_HDL *h, int timeout);

// The entries are matched by position, so their order has to follow the members of NIBUF_HOPS.
// NiBufHdlInit hangs this table on the row, which makes the handle a buffered one.
const NIBUF_HOPS nibuf_hops = {NiBufClose, NiBufRead, NiBufWrite, NiBufGetParamEx, NiBufSetParamEx, NiBufCheck};

const char *NiBufTxt(int bufstat)
{
    switch (bufstat) {
    case NIBUF_OFF: return "OFF";
    case NIBUF_CONN_WAIT: return "CONN_WAIT";
    case NIBUF_OK: return "OK";
    case NIBUF_ERR: return "ERR";
    case NIBUF_ACCEPTING: return "ACCEPTING";
    case NIBUF_SENDING: return "SENDING";
    default: return "???";
    }
}

static NI_HDL hdl_of(const NIBUF_HDL *h) { return NiHdl(h->entry); }

// A control packet by its bytes alone, without touching the error record.
static bool is_ctrl(const void *data, int length)
{
    if (data == nullptr)
        return false;
    // Ping, pong and router error packets overtake the user part of the out-queue in NiBufWrite
    // and NiBufSend, so this test also decides whether a packet can be refused by a full queue.
    if (NiIsPing(data, length) || NiIsPong(data, length))
        return true;
    return length >= NI_CTRL_MIN && memcmp(data, NI_RTERR_TXT, sizeof NI_RTERR_TXT) == 0;
}

// Empties a slot that may hold the shared marker. The marker is only detached, while a real buffer
// loses this reference.
static void release(NIBUF **slot)
{
    if (*slot == &niping)
        *slot = nullptr;
    else
        NiBufFree(slot);
}

// ---- buffers from the allocation function ----

static NI_RC call_alloc(NIBUF_HDL *h, NIBUF **out, unsigned size, const char *text)
{
    // Every buffer this layer allocates comes through here, so the rest of the code can rely on a
    // non-null buffer of at least size bytes, whatever allocation function the caller has set on
    // the handle.
    NIBUF *b = nullptr;
    NiBufAllocFn fn = h->allocfn != nullptr ? h->allocfn : NiBufAlloc;
    NI_RC rc = fn(&b, size, text);
    if (rc != 0)
        return rc;
    if (b == nullptr) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiBufCallAlloc: allocfunc returned no buffer");
        return NIEINTERN;
    }
    // The sign is tested first because a negative buflen cast to unsigned would look like a huge
    // buffer and pass the size test.
    if (b->buflen < 0 || (unsigned)b->buflen < size) {
        NI_TRC(2, "NiBufCallAlloc: allocfunc returned small buffer (%d-%d)\n", b->buflen, (int)size);
        NiBufFree(&b);
        NiRecord(MOD, __LINE__, NIETOO_BIG, "");
        return NIETOO_BIG;
    }
    // An allocation function may hand out a recycled buffer, so the data window and the queue
    // links are reset; stale links would corrupt the out-queue once the buffer is pushed.
    b->data = b->buf;
    b->len = 0;
    b->next = b->prev = nullptr;
    *out = b;
    return 0;
}

// Keeps data in a slot: only the data window moves when the data already
// lies in the slot's buffer; otherwise it is copied to the start of a buffer
// large enough.
static NI_RC save_data(NIBUF_HDL *h, NIBUF **slot, const unsigned char *data, int len)
{
    NIBUF *b = *slot;
    // Typical case: a packet of 250 bytes of which 100 were written. Its data pointer moves on by
    // 100 and its len becomes 150, without a copy or a second buffer.
    if (b != nullptr && b != &niping && data >= b->buf && data + len <= b->buf + b->buflen) {
        b->data = const_cast<unsigned char *>(data);
        b->len = len;
        NI_TRC(3, "Adjusting data in NIBUF len=%d\n", len);
        return 0;
    }
    // The marker has no data area to copy into and a short buffer cannot hold the data, so both
    // make way for a new one. A buffer that is large enough is reused.
    if (b != nullptr && (b == &niping || b->buflen < len))
        release(slot);
    if (*slot == nullptr) {
        NI_RC rc = call_alloc(h, slot, (unsigned)len, "NIBUF");
        if (rc != 0)
            return rc;
    }
    b = *slot;
    // memmove rather than memcpy, since the source may partly overlap the buffer that is being
    // reused.
    if (len > 0)
        memmove(b->buf, data, (size_t)len);
    b->data = b->buf;
    b->len = len;
    NI_TRC(3, "save data in NIBUF len=%d\n", len);
    return 0;
}

// ---- the out-queue ----

static void q_unlink(NIBUF_HDL *h, NIBUF *b)
{
    // Links run from newest (no prev) through next to the oldest packet. This repairs only the
    // links and newest; a caller that removes the packet at out or outprc has to move those
    // pointers itself.
    if (b->prev != nullptr)
        b->prev->next = b->next;
    else
        h->newest = b->next;
    if (b->next != nullptr)
        b->next->prev = b->prev;
    b->next = b->prev = nullptr;
}

// Traces the queue from newest to oldest, with '_' before the oldest user packet and '>' before
// the packet being written. The walk stops at the first wrong back link, so a damaged list cannot
// keep it going for ever.
static void dump_queue(NIBUF_HDL *h)
{
    if (ct_level < 3 || h->newest == nullptr || h->outprc == nullptr)
        return;
    NiTrc(3, "\nNiBufDumpQueue: outque for hdl %d\n", hdl_of(h));
    bool metOut = false, metPrc = false;
    NIBUF *prev = nullptr;
    for (NIBUF *b = h->newest; b != nullptr; b = b->next) {
        if (b->prev != prev) {
            NiTrc(3, ", prev %p, break loop\n", (void *)b->prev);
            break;
        }
        metOut = metOut || b == h->out;
        metPrc = metPrc || b == h->outprc;
        NiTrc(3, "%c%p (%d)\n", b == h->outprc ? '_' : b == h->out ? '>' : ' ', (void *)b, b->len);
        prev = b;
    }
    if (!metOut && h->out != nullptr)
        NiTrc(3, "out %p: prev %p, next %p\n", (void *)h->out, (void *)h->out->prev, (void *)h->out->next);
    if (!metPrc)
        NiTrc(3, "outprc %p: prev %p, next %p\n", (void *)h->outprc, (void *)h->outprc->prev,
              (void *)h->outprc->next);
}

// Frees both parts of the queue. Walking from the newest packet, those up to and including outprc
// form the user part, and their number has to equal queued; a difference is logged as a sign that
// the counter and the list have drifted apart.
static void free_queue(NIBUF_HDL *h)
{
    int users = 0;
    bool inUser = h->outprc != nullptr;
    while (h->newest != nullptr) {
        NIBUF *b = h->newest;
        if (inUser)
            users++;
        // Tested after counting, because outprc itself is still a user packet; the packets behind
        // it belong to the ready part, which queued does not cover.
        if (b == h->outprc)
            inUser = false;
        q_unlink(h, b);
        NiBufFree(&b);
    }
    if (users != h->queued)
        NiErrLine(MOD, __LINE__, "Queln = %d after freeing queue", h->queued - users);
    h->queued = 0;
    h->out = h->outprc = nullptr;
}

// ---- state ----

NI_RC NiBufSetStat(NIBUF_HDL *h, int bufstat)
{
    if (h->bufstat == bufstat)
        return 0;
    NI_TRC(3, "NiBufSetStat: bufstat of hdl %d changed from %s to %s\n", hdl_of(h), NiBufTxt(h->bufstat),
           NiBufTxt(bufstat));
    // Being in buflist is tied to the state: leaving NIBUF_OFF links the handle in, returning to
    // it unlinks the handle and drops all it holds. Setting bufstat directly would break that
    // pairing.
    if (h->bufstat == NIBUF_OFF) {
        h->listNext = buflist;
        h->listPrev = nullptr;
        if (buflist != nullptr)
            buflist->listPrev = h;
        buflist = h;
    }
    if (bufstat == NIBUF_OFF) {
        if (h->listPrev != nullptr)
            h->listPrev->listNext = h->listNext;
        else if (buflist == h)
            buflist = h->listNext;
        if (h->listNext != nullptr)
            h->listNext->listPrev = h->listPrev;
        h->listNext = h->listPrev = nullptr;
        // The queue, the half-read packet and the stored result are freed here, so unsent output
        // is lost when a handle goes to NIBUF_OFF. A caller that needs it delivered has to wait
        // with NiBufWriteOK first.
        free_queue(h);
        NI_TRC(2, "NiBufSetStat: Freed out-queue (hdl %d, heap %u)\n", hdl_of(h), (unsigned)nibuf_heapsize);
        release(&h->in);
        release(&h->complete);
    }
    h->bufstat = bufstat;
    return 0;
}

// Turns a plain table row into a buffered handle. The zeroed block starts with empty slots and a
// queueLimit of 0, so bufPut takes no packet until NIH_QUEUE_LIMIT has been set; output that
// cannot be written at once can still go to the ready part.
NI_RC NiBufHdlInit(NITAB_ENTRY *row)
{
    NI_TRC(2, "NiBufHdlInit: BufInit for handle %d\n", NiHdl(row));
    if (ni_is_initialised == 0)
        NI_TRC(2, "*** WARNING => NiBuf used without NiInit\n");
    if (row->bufhdl != nullptr) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiBufHdlInit called with filled extension");
        return NIEINTERN;
    }
    NIBUF_HDL *h = (NIBUF_HDL *)calloc(1, sizeof(NIBUF_HDL));
    if (h == nullptr) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiBufHdlInit: malloc failed");
        return NIEINTERN;
    }
    h->entry = row;
    h->talkmode = NI_MESG_IO;
    h->allocfn = NiBufAlloc;
    row->bufhdl = h;
    row->initfn = NiBufHdlInit;
    row->hops = &nibuf_hops;
    // Goes through NiBufSetStat so that the handle enters buflist, which needs the zeroed bufstat
    // to read as NIBUF_OFF.
    return NiBufSetStat(h, NIBUF_OK);
}

// Undoes NiBufHdlInit and frees the handle block, so no pointer to it, including one from
// NiBufExtGet, may be used afterwards. The socket is not touched here.
void NiBufClose(NIBUF_HDL *h)
{
    if (h == nullptr) {
        NI_TRC(2, "NiBufClose: got bhdl NULL");
        return;
    }
    // The extension closes first, while the handle, its queue and its row are still complete.
    if (h->extOps != nullptr && h->extOps->close != nullptr)
        h->extOps->close(h);
    NI_TRC(3, "NiBufClose: clear extensions for handle %d\n", hdl_of(h));
    if (h->in != nullptr || h->out != nullptr)
        NI_TRC(2, "NiBufClose: called while buffer filled %c%c\n", h->in != nullptr ? 'r' : '-',
               h->out != nullptr ? 'w' : '-');
    // Also takes the handle out of buflist, so the loop below does not meet it.
    NiBufSetStat(h, NIBUF_OFF);
    // Another handle whose passing names this one forgets it.
    for (NIBUF_HDL *o = buflist; o != nullptr; o = o->listNext)
        if (o->passing == h->entry)
            o->passing = nullptr;
    NITAB_ENTRY *row = h->entry;
    row->bufhdl = nullptr;
    row->initfn = nullptr;
    row->hops = nullptr;
    free(h);
}

// Counts nested handshakes. While the count is above 0, user packets stay queued and the
// connection talks in framed packets. For a raw handle, the first start saves mode 1 and sets mode
// 0, a second only raises the count to 2, and the end that brings it back to 0 restores mode 1.
void NiBufSetHS(NIBUF_HDL *h, bool on)
{
    int before = h->handshake;
    h->handshake += on ? 1 : -1;
    if (h->handshake < 0)
        h->handshake = 0;
    NI_TRC(2, "handshake for hdl %d = %d\n", hdl_of(h), h->handshake);
    if (h->handshake != 0) {
        // Only the first start saves the mode; a nested one would save the forced NI_MESG_IO and
        // lose the caller's choice.
        if (before == 0) {
            h->flags = (unsigned char)((h->flags & ~0x0E) | ((h->talkmode & 0x07) << 1));
            h->talkmode = NI_MESG_IO;
        }
        return;
    }
    if (before != 0)
        h->talkmode = NIBUF_SAVED_MODE(h->flags);
    // Output held back by the handshake is started here, without waiting. No result is needed, as
    // a write error is kept by NiBufErr and a time-out leaves the packets queued.
    if (h->newest != nullptr)
        bufOut(h, 0);
}

// ---- stored results ----

NI_RC NiBufErr(NIBUF_HDL *h, NI_RC code)
{
    // Stores a result for the next operation that calls chk_err, and hands the same code back so
    // that callers can return it directly. A half-read packet is dropped in every case. A ping
    // leaves only the marker and the handle usable, while any other code turns the handle to
    // NIBUF_ERR.
    release(&h->in);
    // In the error state complete holds the record of the first failure, which must outlive later
    // ones.
    if (h->bufstat != NIBUF_ERR)
        release(&h->complete);
    if (code == NIEPING) {
        if (h->complete == nullptr)
            h->complete = &niping;
        return code;
    }
    if (h->bufstat == NIBUF_ERR) {
        NI_TRC(2, "NiBufErr: discarding error %d due to older error\n", code);
        return code;
    }
    // The code is entered in the error record first, because it is that record which is copied
    // below.
    NiErrSet(code);
    NI_TRC(3, "NiBufErr: save ni-returncode %d in buffer\n", code);
    const char *rec = nullptr;
    int len = 0;
    int erc = ErrGetAttr(&rec, &len);
    if (erc != 0) {
        NiErrLine(MOD, __LINE__, "NiBufErr: ErrInfo len %d", len);
        NiBufSetStat(h, NIBUF_ERR);
        return NIEINTERN;
    }
    NiBufSetStat(h, NIBUF_ERR);
    // The code is kept beside the record: the record may be a partner's,
    // whose own return-code field says whatever the partner put there.
    h->errcode = code;
    // When no buffer can be had for the record, complete stays empty and chk_err answers NIEINTERN
    // instead of the code.
    if (save_data(h, &h->complete, (const unsigned char *)rec, len) != 0)
        release(&h->complete);
    return code;
}

// Turns what is stored on the handle into a return code: mode 1 for callers that read or accept,
// mode 2 for callers that write, which leave pings and accepted connections for the reader. A
// saved failure is reported to both. The caller has to pass here before it treats complete as
// data.
static NI_RC chk_err(NIBUF_HDL *h, int mode)
{
    if (mode == 1) {
        if (h->complete == &niping) {
            // The marker stays in place for an accepted connection: NiBufIAccept takes the new row
            // and then calls again to clear it.
            if (h->entry->accepted != nullptr)
                return NIEACCEPT;
            h->complete = nullptr;
            return NIEPING;
        }
        // A handle waiting for a passed socket has no data to offer, so a reader is told to accept
        // instead.
        if (h->bufstat == NIBUF_ACCEPTING) {
            NiRecord(MOD, __LINE__, NIEACCEPT, "");
            return NIEACCEPT;
        }
    }
    if (h->bufstat == NIBUF_ERR) {
        if (h->complete != nullptr && h->complete != &niping) {
            ErrCpTo((const char *)h->complete->data, h->complete->len);
            NI_RC rc = h->errcode != 0 ? h->errcode : NIEINTERN;
            NI_TRC(3, "NiBufCheckErr: Setting errinfo from buffer %d (rc=%d)\n", hdl_of(h), rc);
            // The record is delivered once. The state stays NIBUF_ERR, so every later check ends
            // in the NIEINTERN below and the handle can only be closed.
            release(&h->complete);
            h->errcode = 0;
            return rc;
        }
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiBufCheckErr: Buffer %d in stat err without errinfo", hdl_of(h));
        return NIEINTERN;
    }
    return 0;
}

// ---- receiving ----

static NI_RC buf_accept(NIBUF_HDL *h, int timeout)
{
    // Serves listeners and handles that wait for a passed socket. Success leaves the marker in
    // complete, so that chk_err reports NIEACCEPT once the row's accepted is set.
    NITAB_ENTRY *row = h->entry;
    NI_RC rc = NiIAccept(row, timeout);
    if (rc == NIETIMEOUT)
        return rc;
    if (rc == 0) {
        if (h->complete == nullptr)
            h->complete = &niping;
        if (h->bufstat == NIBUF_ACCEPTING) {
            // Tells the sender that the socket has arrived; its NiBufPassDone then ends the
            // handshake on that side too.
            NiSendMsg(row, 0, NI_OPC_PASS_DONE, nullptr, 0);
            NiBufSetStat(h, NIBUF_OK);
            NiBufSetHS(h, false);
        }
        return 0;
    }
    if (h->bufstat == NIBUF_ACCEPTING) {
        // The partner is waiting in its own handshake, so it is told of the failure before the
        // error is stored here.
        NiSendErr(row, 0, rc);
        return NiBufErr(h, rc);
    }
    // On a listener the failure (no descriptor free, one beyond what the
    // waits can watch) belongs to this accept alone; saved, it would spend
    // the listener for good.
    if (row->state == NI_LISTEN)
        return rc;
    return NiBufErr(h, rc);
}

// consumed: a control packet was taken and nothing else happened.
static NI_RC bufIn(NIBUF_HDL *h, int timeout, bool *consumed = nullptr)
{
    // Takes at most one packet off the connection and moves it from in to complete. A time-out
    // keeps the bytes read so far in h->in, so the next call carries on in the middle of the
    // packet.
    NITAB_ENTRY *row = h->entry;
    if (h->bufstat == NIBUF_ACCEPTING || row->state == NI_LISTEN)
        return buf_accept(h, timeout);
    // Not a failure of this call: the saved error is left for chk_err to report.
    if (h->bufstat == NIBUF_ERR)
        return 0;
    // One received packet waits for the caller: nothing more is read until
    // it is taken.
    if (h->complete != nullptr)
        return NIETIMEOUT;
    for (;;) {
        void *target = nullptr;
        int size = 0;
        // Free room behind the bytes already read. With 300 bytes in a 1000-byte area and data at
        // its start, the target is buf + 300 and the size 700.
        if (h->in != nullptr) {
            target = h->in->data + h->in->len;
            size = (int)(h->in->buf + h->in->buflen - (h->in->data + h->in->len));
        } else if (h->talkmode == NI_RAW_IO) {
            NI_RC rc = call_alloc(h, &h->in, NIBUF_RAW_CHUNK, "NIBUF-IN");
            if (rc != 0)
                return NiBufErr(h, rc);
            target = h->in->data;
            size = NIBUF_RAW_CHUNK;
        }
        int n = 0;
        // Without a buffer a framed read is started with size 0. NIETOO_SMALL then means that a
        // packet is there, and the loop comes back with a buffer of the pending length, so packets
        // are not limited to a fixed size.
        NI_RC rc = NiIRead(row, target, size, timeout, h->talkmode, &n);
        // A packet without data completes although no buffer was needed. It still gets one of size
        // 0, because an empty complete slot would read as nothing received.
        if (rc == 0 && h->in == nullptr) {
            NI_RC arc = call_alloc(h, &h->in, 0, "NIBUF-IN");
            if (arc != 0)
                return NiBufErr(h, arc);
        }
        if (h->in != nullptr && n > 0) {
            h->in->len += n;
            NI_TRC(3, "NiBufIn: NIBUF len=%d\n", h->in->len);
        }
        if (rc == 0) {
            int len = h->in->len;
            // Until the partner's pong arrives the connection is not usable. A data packet at this
            // point breaks the protocol and fails the handle, and an error packet gives its own
            // code.
            if (h->bufstat == NIBUF_CONN_WAIT) {
                bool pong = NiIsPong(h->in->data, len);
                NI_RC prc = NiProcMsg(row, h->in->data, &len);
                if (prc == NIEPING && pong) {
                    release(&h->in);
                    // The state is set before the handshake ends, since NiBufSetHS may write
                    // queued packets at once and store an error that a later NIBUF_OK would
                    // overwrite.
                    NiBufSetStat(h, NIBUF_OK);
                    NiBufSetHS(h, false);
                    return 0;
                }
                if (prc == 0) {
                    NiErr(MOD, __LINE__, NIEINTERN, "", "NiBufIn: invalid msg. received");
                    rc = NIEINTERN;
                } else {
                    rc = prc;
                }
            } else if (h->talkmode == NI_MESG_IO) {
                // Control packets are recognised in framed mode only; in raw mode the same bytes
                // are plain data.
                NI_RC prc = NiProcMsg(row, h->in->data, &len);
                if (prc != 0)
                    rc = prc;
            }
        }
        if (rc == NIETOO_SMALL) {
            if (h->in == nullptr) {
                int pending = NiIPending(row, 1, true);
                NI_RC arc = call_alloc(h, &h->in, (unsigned)(pending > 0 ? pending : 0), "NIBUF-IN");
                if (arc != 0)
                    return NiBufErr(h, arc);
                continue;
            }
            // The buffer was allocated to the announced length, so a second demand for room means
            // that the lengths disagree. Going round again could loop without end.
            NiErr(MOD, __LINE__, NIEINTERN, "", "NiBufIn: NIETOO_SMALL with allocated buffer");
            return NiBufErr(h, NIEINTERN);
        }
        // The packet was handled inside NiProcMsg. The 0 returned here comes with an empty
        // complete slot, so callers need consumed to tell it from a received packet.
        if (rc == NIEOPCODE) {
            release(&h->in);
            if (consumed != nullptr)
                *consumed = true;
            return 0;
        }
        if (rc == NIETIMEOUT)
            return rc;
        // NIEPING comes this way as well, and NiBufErr then stores the marker without failing the
        // handle.
        if (rc != 0)
            return NiBufErr(h, rc);
        h->complete = h->in;
        h->in = nullptr;
        NI_TRC(3, "NiBufIn: Packet complete for hdl %d\n", hdl_of(h));
        return 0;
    }
}

// ---- sending ----

// Writes the ready part, oldest first.
static NI_RC ready_out(NIBUF_HDL *h, int timeout)
{
    // A packet goes back to the queue's end only as a shorter rest, never whole after a partial
    // write, so the stream keeps its order. On an error the packets stay linked and are freed when
    // the handle goes to NIBUF_OFF.
    while (h->out != nullptr) {
        NIBUF *o = h->out;
        int sent = 0;
        NI_RC rc = NiIWrite(h->entry, o->data, o->len, timeout, h->talkmode, &sent);
        if (rc == 0) {
            h->flags &= (unsigned char)~NIBUF_MARK;
            NIBUF *next = o->prev;
            q_unlink(h, o);
            NiBufFree(&o);
            // prev leads to the next newer packet. If that is outprc, the ready part is used up,
            // and the user packet has to wait for bufOut, which adjusts queued and respects a
            // handshake.
            h->out = next != nullptr && next != h->outprc ? next : nullptr;
            dump_queue(h);
            NI_TRC(3, "NiBufReadyOut: removed packet from readyqueue hdl %d (out == outprc o.k.)\n", hdl_of(h));
            continue;
        }
        if (rc == NIETIMEOUT) {
            // With 1000 bytes in the packet and 400 sent, data moves on by 400 and len becomes
            // 600, so the next call does not repeat bytes. Partial progress clears the mark just
            // as a finished packet does.
            if (sent > 0) {
                o->data += sent;
                o->len -= sent;
                h->flags &= (unsigned char)~NIBUF_MARK;
                NI_TRC(3, "NiBufReadyOut: NIBUF-OUT len=%d\n", o->len);
            }
            return NIETIMEOUT;
        }
        return NiBufErr(h, rc);
    }
    return 0;
}

// Empties the ready part, then moves user packets over one at a time. Moving changes no links:
// both parts share one list, and only the border moves from outprc to its newer neighbour while
// queued drops by one.
static NI_RC bufOut(NIBUF_HDL *h, int timeout)
{
    NI_RC rc = ready_out(h, timeout);
    if (rc != 0)
        return rc;
    while (h->outprc != nullptr && h->handshake == 0) {
        NIBUF *b = h->outprc;
        h->outprc = b->prev;
        h->out = b;
        h->queued--;
        NI_TRC(3, "NiBufRemove: Moving packet from user- to readyqueue hdl %d\n", hdl_of(h));
        if (h->outprc == nullptr)
            NI_TRC(2, "NiBufRemove: FREE out-queue (hdl %d, heap now %d)\n", hdl_of(h), (int)nibuf_heapsize);
        else
            NI_TRC(2, "NiBufRemove: Reduced out-queue (hdl %d, %d packets, heap now %d)\n", hdl_of(h), h->queued,
                   (int)nibuf_heapsize);
        rc = ready_out(h, timeout);
        if (rc != 0)
            return rc;
    }
    // The ready part is out, but user packets may not cross while a handshake runs, so the answer
    // is that output is still waiting.
    if (h->handshake > 0 && h->outprc != nullptr)
        return NIETIMEOUT;
    if (h->newest != nullptr && h->outprc == nullptr && h->out == nullptr) {
        dump_queue(h);
        NiErrLine(MOD, __LINE__, "NiBufOut: No packet in user- and readyqueue?");
        return NIETIMEOUT;
    }
    return 0;
}

// Writes past the user queue, behind older ready output. A given packet is used up whatever the
// result: freed after a full write or an error, queued on NIETIMEOUT. That code therefore means
// that the data was taken and must not be sent again.
NI_RC NiBufIWrite(NIBUF_HDL *h, NIBUF **packet, const void *data, int length, int timeout)
{
    NI_RC rc = chk_err(h, 2);
    if (rc != 0) {
        if (packet != nullptr)
            NiBufFree(packet);
        return rc;
    }
    if (packet != nullptr && *packet != nullptr) {
        data = (*packet)->data;
        length = (*packet)->len;
    }
    int sent = 0;
    // Older ready output goes first. If it times out, nothing of the new data is written and sent
    // stays 0, so the whole of it is queued.
    if (h->out != nullptr)
        rc = ready_out(h, timeout);
    if (rc == 0)
        rc = NiIWrite(h->entry, data, length, timeout, h->talkmode, &sent);
    if (rc != NIETIMEOUT) {
        if (packet != nullptr)
            NiBufFree(packet);
        return rc;
    }
    // The unsent rest goes to the ready part, behind older ready output.
    NIBUF *b = packet != nullptr ? *packet : nullptr;
    const unsigned char *rest = (const unsigned char *)data + sent;
    NI_RC src = save_data(h, &b, rest, length - sent);
    if (src != 0) {
        if (packet != nullptr)
            NiBufFree(packet);
        // Part of the data may already be on the connection and the rest cannot be kept, so the
        // handle has to fail; a later packet would follow a broken one.
        return NiBufErr(h, src);
    }
    if (packet != nullptr)
        *packet = nullptr;
    // The rest belongs between the two parts. With user packets U2, U1 (newest first) and ready
    // packet R1, the list becomes U2, U1, rest, R1: sent after R1 but before U1.
    if (h->outprc != nullptr) {
        b->prev = h->outprc;
        b->next = h->outprc->next;
        if (b->next != nullptr)
            b->next->prev = b;
        h->outprc->next = b;
    } else {
        NiBufPush(&h->newest, b);
    }
    if (h->out == nullptr)
        h->out = b;
    dump_queue(h);
    NI_TRC(3, "NiBufIWrite: Put buffer %p in readyqueue for hdl %d\n", (void *)b, hdl_of(h));
    return NIETIMEOUT;
}

// Appends to the user part, taking over the packet or copying plain data. NIETIMEOUT means
// refused, and the caller keeps its packet. NIEQUE_FULL means queued, with a warning that room is
// short.
static NI_RC bufPut(NIBUF_HDL *h, NIBUF **packet, const void *data, int length)
{
    if (h->queued >= h->queueLimit) {
        NI_TRC(2, "NiBufPut: queue for handle %d full (%d packets)\n", hdl_of(h), h->queued);
        return NIETIMEOUT;
    }
    NIBUF *b = nullptr;
    if (packet != nullptr) {
        b = *packet;
        *packet = nullptr;
    } else {
        NI_RC rc = call_alloc(h, &b, (unsigned)length, "NIBUF");
        if (rc != 0)
            return rc;
        if (length > 0)
            memcpy(b->data, data, (size_t)length);
        b->len = length;
    }
    NiBufPush(&h->newest, b);
    // Only the first user packet sets outprc, as it is the oldest; later ones are reached from it
    // through prev.
    if (h->outprc == nullptr)
        h->outprc = b;
    h->queued++;
    NI_TRC(2, "NiBufPut: Added buffer %p to out-queue (hdl %d, %d packets, heap %u)\n", (void *)b, hdl_of(h),
           h->queued, (unsigned)nibuf_heapsize);
    dump_queue(h);
    // A limit of 0 or less switches the heap test off by pretending that there is room.
    long room = nibufp_maxheap > 0 ? nibufp_maxheap - nibuf_heapsize : 1;
    int freePlaces = h->queueLimit - h->queued;
    if (room <= 0) {
        NI_TRC(2, "NiBufPut: Heap-space exhausted %d > limit %d\n", (int)nibuf_heapsize, (int)nibufp_maxheap);
        NiRecord(MOD, __LINE__, NIEQUE_FULL, "");
        return NIEQUE_FULL;
    }
    // With a queueLimit of 10 and a warnLevel of 2, the eighth packet leaves 2 places and already
    // brings the warning; the tenth is still taken and the eleventh refused.
    if (freePlaces <= h->warnLevel) {
        NI_TRC(2, "NiBufPut: Out-queue for hdl %d down to %d packets\n", hdl_of(h), freePlaces);
        NiRecord(MOD, __LINE__, NIEQUE_FULL, "");
        return NIEQUE_FULL;
    }
    return 0;
}

// Tries to empty the queue and answers 0 if a new packet may be written directly. Anything else,
// including a running handshake, sends the callers to bufPut, so that packets cannot overtake each
// other.
static NI_RC bufWriteOK(NIBUF_HDL *h, int timeout)
{
    if (h->newest == nullptr && h->handshake == 0)
        return 0;
    NI_RC rc = bufProc(h, timeout, 2);
    if (rc != 0)
        return rc;
    if (h->handshake > 0)
        return NIETIMEOUT;
    // A failed handle counts as writable, so that the caller's next operation meets the saved
    // error instead of waiting for a queue that no longer moves.
    if (h->newest == nullptr || h->bufstat == NIBUF_ERR)
        return 0;
    return NIETIMEOUT;
}

NI_RC NiBufWriteOK(NIBUF_HDL *h, int timeout) { return bufWriteOK(h, timeout); }

// ---- driving a handle ----

// Receives until something other than a consumed control packet happened:
// a ping from the partner does not end a caller's wait for data, but it does
// not lengthen it either, or a partner pinging often enough would hold the
// caller for good.
static NI_RC bufInWait(NIBUF_HDL *h, const NI_WAIT *wait)
{
    for (;;) {
        bool consumed = false;
        NI_RC rc = bufIn(h, NiWaitLeft(wait), &consumed);
        // A control packet may have begun a handshake, such as the passing of a socket. The wait
        // ends then, since the handshake has to be driven by bufProc.
        if (rc != 0 || !consumed || h->handshake > 0)
            return rc;
        if (NiWaitSpent(wait)) {
            NiRecord(MOD, __LINE__, NIETIMEOUT, "");
            return NIETIMEOUT;
        }
    }
}

// Drives one handle within a single time-out: first any handshake, then output alone for mode 2,
// otherwise input with ready output written alongside. Failures stay on the handle, so callers use
// chk_err rather than rely on the code returned here.
static NI_RC bufProc(NIBUF_HDL *h, int timeout, int mode)
{
    ErrClear();
    NI_WAIT wait;
    NiWaitStart(&wait, timeout);
    while (h->handshake > 0 && h->bufstat != NIBUF_ERR) {
        int left = NiWaitLeft(&wait);
        // Handshake packets that are still unsent go first; the partner cannot answer what it has
        // not received.
        NI_RC rc = h->out != nullptr ? bufOut(h, left) : bufIn(h, left);
        if (rc != 0)
            return rc;
    }
    // Answers 0 so that the caller goes on to chk_err, which has the saved code and record.
    if (h->bufstat == NIBUF_ERR)
        return 0;
    if (mode == 2)
        return h->newest != nullptr ? bufOut(h, NiWaitLeft(&wait)) : 0;
    // Without ready output there is nothing to watch but the input, so the select loop is not
    // needed.
    if (h->out == nullptr)
        return bufInWait(h, &wait);
    int sock = h->entry->socket;
    // Waits for both directions, because a partner that is itself blocked on writing might not
    // read our output until we read. The loop ends once input is there or the ready part is empty.
    for (;;) {
        // FD_SET on a descriptor outside 0 to FD_SETSIZE - 1 would write beyond the set.
        if (sock < 0 || sock >= FD_SETSIZE)
            return NIEINVAL;
        fd_set r, w;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_SET(sock, &r);
        FD_SET(sock, &w);
        NI_RC rc = NiISelect(nullptr, &r, &w, NiWaitLeft(&wait));
        if (rc != 0)
            return rc;
        if (FD_ISSET(sock, &w)) {
            rc = bufOut(h, 0);
            if (rc != 0 && rc != NIETIMEOUT)
                return rc;
        }
        if (FD_ISSET(sock, &r) || h->out == nullptr)
            break;
    }
    return bufInWait(h, &wait);
}

// Data bytes of the out-queue not yet sent.
static int queued_bytes(const NIBUF_HDL *h)
{
    // Counts both parts of the queue; a packet partly written counts with its rest only. The sum
    // is capped at 0x7fffffff to fit the int result.
    long n = 0;
    for (const NIBUF *b = h->newest; b != nullptr; b = b->next)
        n += b->len;
    return n > 0x7fffffff ? 0x7fffffff : (int)n;
}

// ---- the operations ----

NI_RC NiBufRead(NIBUF_HDL *h, void *buffer, int size, int timeout, int *copied)
{
    NI_TRC(3, "\nNiBufRead starting\n");
    if (h->complete == nullptr)
        bufProc(h, timeout, 1);
    *copied = 0;
    NI_RC rc = chk_err(h, 1);
    if (rc != 0)
        return rc;
    NIBUF *c = h->complete;
    if (c == nullptr) {
        NiRecord(MOD, __LINE__, NIETIMEOUT, "");
        return NIETIMEOUT;
    }
    // A buffer smaller than the packet gets it in pieces. From 100 bytes, a call with size 60
    // copies 60 and returns NIETOO_SMALL, and the next copies the other 40 and returns 0. The rest
    // stays in complete, which stops further reading until it is taken.
    int n = size < c->len ? size : c->len;
    if (n < 0)
        n = 0;
    if (n > 0)
        memcpy(buffer, c->data, (size_t)n);
    c->data += n;
    c->len -= n;
    *copied = n;
    if (c->len > 0) {
        NI_TRC(3, "NIBUF len=%d\n", c->len);
        NiRecord(MOD, __LINE__, NIETOO_SMALL, "");
        return NIETOO_SMALL;
    }
    release(&h->complete);
    return 0;
}

// Takes all of the data or none: accepted is either length or 0. Data that could not go out at
// once is copied, so the caller may reuse its memory as soon as the call returns.
NI_RC NiBufWrite(NIBUF_HDL *h, const void *data, int length, int timeout, int *accepted)
{
    NI_TRC(3, "NiBufWrite starting\n");
    *accepted = 0;
    NI_RC rc = chk_err(h, 2);
    if (rc != 0)
        return rc;
    if (length < 0 || (length > 0 && data == nullptr)) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiBufWrite: invalid data (%d bytes)", length);
        return NIEINVAL;
    }
    if (is_ctrl(data, length)) {
        // A control packet goes to the ready part even during a handshake or with user packets
        // queued. Its NIETIMEOUT is handed on with accepted set, so the caller has to look at
        // accepted before sending again.
        rc = NiBufIWrite(h, nullptr, data, length, timeout);
        if (rc == 0 || rc == NIETIMEOUT) {
            *accepted = length;
            return rc;
        }
        return rc;
    }
    // Tried without waiting. If older output remains, the packet queues behind it and timeout
    // plays no part.
    if (bufWriteOK(h, 0) != 0) {
        rc = bufPut(h, nullptr, data, length);
        if (rc == 0 || rc == NIEQUE_FULL)
            *accepted = length;
        return rc;
    }
    rc = NiBufIWrite(h, nullptr, data, length, timeout);
    if (rc == 0 || rc == NIETIMEOUT) {
        *accepted = length;
        // A time-out here only means that the rest is queued, which counts as written for plain
        // data.
        return 0;
    }
    return rc;
}

// Tells whether a read or write would get an answer now, and how many bytes are waiting, without
// taking anything.
NI_RC NiBufCheck(NIBUF_HDL *h, int timeout, int *length, int mode)
{
    if (mode == 1) {
        if (h->in != nullptr || h->complete == nullptr)
            bufProc(h, timeout, 1);
        if (length != nullptr)
            *length = h->complete != nullptr ? h->complete->len : h->in != nullptr ? h->in->len : 0;
        // Any stored result counts as ready, since a read would return at once. The marker gives a
        // length of 0, and on a failed handle the length is that of the saved error record.
        return h->complete != nullptr ? 0 : NIETIMEOUT;
    }
    if (mode == 2) {
        // The bytes still waiting to go out, so that a caller asking how much
        // is pending learns about queued packets too.
        NI_RC rc = bufWriteOK(h, timeout);
        if (length != nullptr)
            *length = queued_bytes(h);
        return rc;
    }
    NiErr(MOD, __LINE__, NIEINVAL, "", "NiBufCheck called with invalid mode %d", mode);
    return NIEINVAL;
}

// Sends a packet by reference. Once it is written or queued, *packet no longer belongs to the
// caller. It stays with the caller after the early argument and saved-error returns, and when a
// full queue answers NIETIMEOUT.
NI_RC NiBufSend(NI_HDL hdl, NIBUF **packet, int timeout)
{
    NI_TRC(3, "\nNiBufSend starting\n");
    NIBUF_HDL *h = nullptr;
    if (NiIGetXhdl(hdl, &h) != 0)
        return NIEINVAL;
    if (packet == nullptr || *packet == nullptr || *packet == &niping) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiBufSend: no buffer (hdl %d)", hdl);
        return NIEINVAL;
    }
    NI_RC rc = chk_err(h, 2);
    if (rc != 0)
        return rc;
    if (!is_ctrl((*packet)->data, (*packet)->len) && bufWriteOK(h, 0) != 0)
        return bufPut(h, packet, nullptr, 0);
    rc = NiBufIWrite(h, packet, nullptr, 0, timeout);
    // The rest is in the ready part by now. Handing on NIETIMEOUT would invite the caller to send
    // the packet twice.
    if (rc == NIETIMEOUT)
        return 0;
    // The packet went out ahead of user packets still queued, as a control packet does. They get a
    // chance to move, and an error met on the way is reported at once.
    if (rc == 0 && h->newest != nullptr) {
        bufProc(h, timeout, 2);
        return chk_err(h, 2);
    }
    return rc;
}

// Hands over the received buffer itself without a copy, and the caller then has to free it.
// chk_err runs before the slot is read, so neither the shared marker nor a saved error record can
// leave as a packet.
NI_RC NiBufReceive(NI_HDL hdl, NIBUF **out, int timeout)
{
    NI_TRC(3, "\nNiBufReceive starting\n");
    if (out != nullptr)
        *out = nullptr;
    NIBUF_HDL *h = nullptr;
    if (NiIGetXhdl(hdl, &h) != 0)
        return NIEINVAL;
    if (out == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiBufReceive: no buffer pointer (hdl %d)", hdl);
        return NIEINVAL;
    }
    NI_RC prc = NiPeek(hdl, timeout);
    NI_RC rc = chk_err(h, 1);
    if (rc != 0)
        return rc;
    if (h->complete == nullptr) {
        rc = prc != 0 ? prc : NIETIMEOUT;
        NiRecordPassed(MOD, __LINE__, rc, "");
        return rc;
    }
    *out = h->complete;
    h->complete = nullptr;
    return 0;
}

// ---- parameters ----

static int32_t hparam_int(const NI_PARAM_EX *p)
{
    // A pointer value is read as a 32-bit integer, with null counting as 0; types other than
    // pointer, byte and ushort use value.i.
    if (p->type == NI_PT_PTR)
        return p->value.ptr != nullptr ? *(const int32_t *)p->value.ptr : 0;
    if (p->type == NI_PT_BYTE)
        return p->value.b;
    if (p->type == NI_PT_USHORT)
        return p->value.us;
    return p->value.i;
}

// Without a handle only the heap limit can be set. With one, the extension is asked first, and its
// NIEINVAL means that the parameter is not its own and falls through to the cases below.
NI_RC NiBufSetParamEx(NIBUF_HDL *h, NI_PARAM_EX *p)
{
    if (p == nullptr)
        return NIEINVAL;
    if (h == nullptr) {
        if (p->id != NIP_BUF_MAXHEAP)
            return NIEINVAL;
        nibufp_maxheap = hparam_int(p);
        return 0;
    }
    if (h->extOps != nullptr && h->extOps->setParam != nullptr) {
        NI_RC rc = h->extOps->setParam(h, p);
        if (rc != NIEINVAL)
            return rc;
    }
    switch (p->id) {
    case NIH_TALKMODE: {
        // Behind a pointer the talk mode is a single byte, unlike the other numbers, so hparam_int
        // would read three bytes too many. A null pointer gives -1 and is refused.
        int mode = p->type == NI_PT_PTR ? (p->value.ptr != nullptr ? *(const unsigned char *)p->value.ptr : -1)
                                        : hparam_int(p);
        if (mode < 0 || mode > 2) {
            NiErr(MOD, __LINE__, NIEINVAL, "", "NiBufSetParam: invalid talkmode (%d)", mode);
            return NIEINVAL;
        }
        NI_TRC(2, "NiBufSetParam: handle %d, talkmode %s\n", hdl_of(h), modstr[mode]);
        // During a handshake the connection has to stay framed, so the new mode goes to the saved
        // bits and takes effect when the handshake ends.
        if (h->handshake > 0)
            h->flags = (unsigned char)((h->flags & ~0x0E) | (mode << 1));
        else
            h->talkmode = mode;
        return 0;
    }
    case NIH_OUT_MARK:
        // With an empty queue there is no progress to measure, so the mark is not set.
        if (h->newest != nullptr)
            h->flags |= NIBUF_MARK;
        return 0;
    case NIH_ALLOC_FN:
        h->allocfn = p->value.ptr != nullptr ? (NiBufAllocFn)p->value.ptr : NiBufAlloc;
        NI_TRC(2, "NiBufSetParam: Setting alloc function for hdl %d to %p\n", hdl_of(h), p->value.ptr);
        return 0;
    case NIH_QUEUE_LIMIT:
        h->queueLimit = hparam_int(p);
        return 0;
    case NIH_WARN_LEVEL:
        h->warnLevel = hparam_int(p);
        return 0;
    case NIH_BUFSTAT: {
        int v = hparam_int(p);
        NI_TRC(2, "NiBufSetParam: handle %d, bufstat %d\n", hdl_of(h), v);
        if (v == 0) {
            // Frees h, so nothing after this may use it.
            NiBufClose(h);
            return 0;
        }
        if (v == 1) {
            NiBufHdlInit(h->entry);
            return 0;
        }
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiBufSetParam: invalid bufstat (%d)", v);
        return NIEINVAL;
    }
    default:
        return NIEINVAL;
    }
}

// Mirrors NiBufSetParamEx. Handle values are written through the caller's pointer, which has to be
// non-null and, for the talk mode, needs room for one byte only. The heap limit can also come back
// in the record itself.
NI_RC NiBufGetParamEx(NIBUF_HDL *h, NI_PARAM_EX *p)
{
    if (p == nullptr)
        return NIEINVAL;
    if (h == nullptr) {
        if (p->id != NIP_BUF_MAXHEAP)
            return NIEINVAL;
        if (p->type == NI_PT_PTR && p->value.ptr != nullptr) {
            *(int32_t *)p->value.ptr = (int32_t)nibufp_maxheap;
        } else {
            p->type = NI_PT_INT;
            p->value.i = (int32_t)nibufp_maxheap;
        }
        return 0;
    }
    if (h->extOps != nullptr && h->extOps->getParam != nullptr) {
        NI_RC rc = h->extOps->getParam(h, p);
        if (rc != NIEINVAL)
            return rc;
    }
    if (p->type != NI_PT_PTR || p->value.ptr == nullptr)
        return NIEINVAL;
    switch (p->id) {
    case NIH_TALKMODE:
        *(unsigned char *)p->value.ptr =
            (unsigned char)(h->handshake > 0 ? NIBUF_SAVED_MODE(h->flags) : h->talkmode);
        return 0;
    // Answers 0 for an empty queue, 1 if bytes have gone out since the mark was set or none was
    // set, and 2 if output has been stuck since then.
    case NIH_OUT_MARK:
        *(int32_t *)p->value.ptr = h->newest == nullptr ? 0 : (h->flags & NIBUF_MARK) != 0 ? 2 : 1;
        return 0;
    case NIH_ALLOC_FN:
        *(NiBufAllocFn *)p->value.ptr = h->allocfn;
        return 0;
    case NIH_QUEUE_LIMIT:
        *(int32_t *)p->value.ptr = h->queueLimit;
        return 0;
    case NIH_WARN_LEVEL:
        *(int32_t *)p->value.ptr = h->warnLevel;
        return 0;
    default:
        return NIEINVAL;
    }
}

// ---- listening and accepting ----

static NI_RC buf_listen(unsigned short port, const NI_HOSTADR *local, unsigned short *bound, NI_HDL *hdl)
{
    if (hdl == nullptr)
        return NIEINVAL;
    *hdl = NI_INVALID_HDL;
    if (ni_is_initialised == 0) {
        NI_RC rc = NiInit();
        if (rc != 0)
            return rc;
    }
    // NiBufHdlInit is passed along so that the new handle becomes a buffered one.
    NI_RC rc = NiIListen(&port, local, hdl, NiBufHdlInit);
    if (rc == 0 && bound != nullptr)
        *bound = NiHostServno(port);
    return rc;
}

NI_RC NiBufListen(const char *service, NI_HDL *hdl)
{
    unsigned short port = 0;
    NI_RC rc = NiIServToNo(service, &port);
    if (rc != 0)
        return rc;
    return buf_listen(port, nullptr, nullptr, hdl);
}

static unsigned short host_to_listen_port(unsigned short service)
{
    return service == 0xFFFF ? (unsigned short)0xFFFF : NiNetServno(service);
}

NI_RC NiBuf2Listen(unsigned short *service, NI_HDL *hdl)
{
    if (service == nullptr)
        return NIEINVAL;
    return buf_listen(host_to_listen_port(*service), nullptr, service, hdl);
}

NI_RC NiBuf3Listen(unsigned short *service, const NI_HOSTADR *local, NI_HDL *hdl)
{
    if (service == nullptr)
        return NIEINVAL;
    return buf_listen(host_to_listen_port(*service), local, service, hdl);
}

// Takes a new connection from a listener, or a socket passed over a local connection. Both end
// with the new row in accepted and the marker in complete.
NI_RC NiBufIAccept(NI_HDL listener, int timeout, NI_HDL *hdl, NI_HOSTADR *peer)
{
    if (hdl != nullptr)
        *hdl = NI_INVALID_HDL;
    NIBUF_HDL *h = nullptr;
    if (NiIGetXhdl(listener, &h) != 0)
        return NIEINVAL;
    NI_RC prc;
    if (h->entry->state == NI_LISTEN && h->complete == nullptr) {
        // A listener keeps no failed accept: the failure is this call's answer.
        prc = bufProc(h, timeout, 1);
        if (prc != 0 && prc != NIETIMEOUT)
            return prc;
    } else {
        prc = NiPeek(listener, timeout);
    }
    NI_RC rc = chk_err(h, 1);
    if (rc == NIEACCEPT) {
        NITAB_ENTRY *row = h->entry->accepted;
        if (hdl != nullptr)
            *hdl = NiHdl(row);
        if (peer != nullptr)
            *peer = row->addr;
        // The order matters: with accepted cleared, the second chk_err sees a plain marker and
        // removes it. A marker left behind would make the next accept answer NIEPING.
        h->entry->accepted = nullptr;
        chk_err(h, 1);
        return 0;
    }
    if (rc != 0)
        return rc;
    // Nothing arrived in time on a listener: a time-out, not a wrong handle.
    if (prc == NIETIMEOUT && (h->entry->state == NI_LISTEN || h->bufstat == NIBUF_ACCEPTING)) {
        NiRecord(MOD, __LINE__, NIETIMEOUT, "");
        return NIETIMEOUT;
    }
    if (prc != 0 && prc != NIETIMEOUT)
        return prc;
    NI_TRC(2, "NiAccept called on wrong handle\n");
    NiRecord(MOD, __LINE__, NIEINVAL, "");
    return NIEINVAL;
}

NI_RC NiBufAccept(NI_HDL listener, int timeout, NI_HDL *hdl, NI_HOSTADR *peer)
{
    return NiBufIAccept(listener, timeout, hdl, peer);
}

// ---- passing a connection to another process ----

NI_RC NiSendHandle(NI_HDL conn, NI_HDL passed, int timeout)
{
    // The cast turns negative handles into large numbers, so one comparison covers both ends of
    // the range.
    if ((unsigned)conn >= NI_MAX_HDLS || conn == 0) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "%s: invalid handle (%d)", "NiSendHandle", conn);
        return NIEINVAL;
    }
    if ((unsigned)passed >= NI_MAX_HDLS || passed == 0) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "%s: invalid handle (%d)", "NiSendHandle", passed);
        return NIEINVAL;
    }
    NITAB_ENTRY *row = &nitab[conn];
    NITAB_ENTRY *prow = &nitab[passed];
    NIBUF_HDL *h = row->bufhdl;
    // An open socket can be handed to another process only over a local (Unix-domain) connection,
    // so other connections are refused.
    if (h == nullptr || (row->flags & NI_FL_LOCAL) == 0 || row->socket < 0) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiSendHandle got nonlocal handle");
        return NIEINVAL;
    }
    if (prow->socket < 0 || prow == row) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "%s: invalid handle (%d)", "NiSendHandle", passed);
        return NIEINVAL;
    }
    ready_out(h, timeout);
    if (h->newest != nullptr)
        NI_TRC(2, "NiSendHandle: Pending data in output queue\n");
    if (h->in != nullptr)
        NI_TRC(2, "NiSendHandle: Pending data in input buffer\n");
    // One connection passes one handle at a time, because passing has room for a single row. An
    // earlier passing has to finish first.
    if (h->passing != nullptr) {
        NI_RC rc = bufWriteOK(h, timeout);
        if (rc != 0)
            return rc;
    }
    // The passed handle keeps its own state so that it can report NIEPASSED.
    if (prow->bufhdl == nullptr) {
        NI_RC rc = NiBufHdlInit(prow);
        if (rc != 0)
            return rc;
    }
    NiBufSetStat(prow->bufhdl, NIBUF_SENDING);
    h->passing = prow;
    // The handshake starts before the request goes out: user packets are held back, and bufProc
    // reads the answers. The exchange runs as ask, process id from the partner, the socket itself,
    // then done from the partner.
    NiBufSetHS(h, true);
    NI_RC rc = NiSendMsg(row, timeout, NI_OPC_PASS_ASK, nullptr, 0);
    // A time-out is no failure, as the exchange goes on with later calls on the connection.
    // Anything else undoes the three settings made above.
    if (rc != 0 && rc != NIETIMEOUT) {
        h->passing = nullptr;
        NiBufSetHS(h, false);
        NiBufSetStat(prow->bufhdl, NIBUF_OK);
        return rc;
    }
    rc = bufWriteOK(h, timeout);
    if (rc == NIETIMEOUT)
        return rc;
    return chk_err(h, 2);
}

// Called by the control-packet processing for the opcodes of handle passing.
NI_RC NiBufPassAsk(NITAB_ENTRY *row)
{
    // Receiver's side of the request: answers with its process id and then waits for the socket,
    // which buf_accept collects. NIEOPCODE tells bufIn that the packet is used up.
    NIBUF_HDL *h = row->bufhdl;
    int pid = NiPGetPid();
    NI_RC rc = NiSendMsg(row, 0, NI_OPC_PASS_PID, &pid, (int)sizeof pid);
    if (rc != 0 && rc != NIETIMEOUT) {
        NiErrLine(MOD, __LINE__, "NiProcMsg: NiSendMsg (rc=%d)", rc);
        return rc;
    }
    NiBufSetStat(h, NIBUF_ACCEPTING);
    NiBufSetHS(h, true);
    return NIEOPCODE;
}

// Sender's side once the partner has named its process. The row to pass was noted by NiSendHandle,
// and its socket may have been closed since, hence the test.
NI_RC NiBufPassPid(NITAB_ENTRY *row, int pid)
{
    NIBUF_HDL *h = row->bufhdl;
    NITAB_ENTRY *prow = h->passing;
    if (prow->socket < 0) {
        NiErrLine(MOD, __LINE__, "NiProcMsg: Socket we are about to send was closed\n");
        return NIEINTERN;
    }
    NI_TRC(2, "NiProcMsg: sending handle %d over hdl %d to pid %d\n", NiHdl(prow), NiHdl(row), pid);
    NI_RC rc = NiPSendSock(row->socket, prow->socket);
    if (rc != 0) {
        // The socket did not leave, so the passed handle becomes usable here again. The returned
        // code makes bufIn fail the connection it was to travel over.
        if (prow->bufhdl != nullptr)
            NiBufSetStat(prow->bufhdl, NIBUF_OK);
        NiErrLine(MOD, __LINE__, "NiProcMsg: NiSendMsg (rc=%d)", rc);
        return rc;
    }
    return NIEOPCODE;
}

// The partner has the socket. The passed handle gets NIEPASSED as its saved failure, so its next
// user learns that the connection now lives elsewhere, and the end of the handshake releases the
// user packets held back on this one.
NI_RC NiBufPassDone(NITAB_ENTRY *row)
{
    NIBUF_HDL *h = row->bufhdl;
    NITAB_ENTRY *prow = h->passing;
    h->passing = nullptr;
    if (prow->bufhdl != nullptr) {
        NIBUF_HDL *ph = prow->bufhdl;
        if (ph->bufstat == NIBUF_SENDING)
            NiBufSetStat(ph, NIBUF_OK);
        NiBufErr(ph, NIEPASSED);
    }
    NiBufSetHS(h, false);
    NiBufSetStat(h, NIBUF_OK);
    return NIEOPCODE;
}

// Gives the address of the extension's context slot inside the handle block, or null for a handle
// that is out of range or not buffered. The address is good until NiBufClose frees the block.
void **NiBufExtGet(NI_HDL hdl)
{
    if ((unsigned)hdl >= NI_MAX_HDLS || nitab[hdl].bufhdl == nullptr)
        return nullptr;
    return &nitab[hdl].bufhdl->extContext;
}

// ---- select over many handles ----

NI_RC NiBufSelect(int *count, fd_set *readSet, fd_set *writeSet, fd_set *savedRead, fd_set *savedWrite, int timeout)
{
    // Select for handles whose readiness differs from that of their sockets: a packet may already
    // lie in complete, or a readable socket may hold only part of one. Each round adjusts the
    // sets, waits, does the pending input and output, and then rewrites the sets so that they
    // speak of whole packets.
    fd_set rs, ws;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    if (readSet == nullptr)
        readSet = &rs;
    if (writeSet == nullptr)
        writeSet = &ws;
    // Packets consumed after a wait (pings answered) send us round again,
    // with only what is left of the time-out.
    NI_WAIT wait;
    NiWaitStart(&wait, timeout);
    for (;;) {
        NI_TRC(3, "NiBufSelect: Preprocessing...\n");
        bool haveComplete = false;
        for (NIBUF_HDL *h = buflist; h != nullptr; h = h->listNext) {
            int s = h->entry->socket;
            // Notes what the caller asked for, because the sets are widened below for this layer's
            // own needs and have to be narrowed again afterwards.
            h->readWanted = h->writeWanted = 0;
            if (s < 0 || s >= FD_SETSIZE)
                continue;
            h->readWanted = FD_ISSET(s, readSet) ? 1 : 0;
            h->writeWanted = FD_ISSET(s, writeSet) ? 1 : 0;
            if (!h->readWanted && !h->writeWanted)
                continue;
            // Queued output has to keep moving even if the caller watches only for input. User
            // packets held by a handshake do not count, as they could not be written anyway.
            if (h->out != nullptr || (h->outprc != nullptr && h->handshake == 0) || h->bufstat == NIBUF_CONN_WAIT) {
                FD_SET(s, writeSet);
                NI_TRC(3, "NiBufSelect: PRE: hdl %d added to write-mask (%s)\n", hdl_of(h), "output");
            }
            if (h->in != nullptr || h->handshake > 0) {
                FD_SET(s, readSet);
                NI_TRC(3, "NiBufSelect: PRE: hdl %d added to read-mask (%s)\n", hdl_of(h), "input");
            }
            if (h->bufstat == NIBUF_ERR) {
                // A failed handle has nothing to wait for on its socket; the second pass marks it
                // ready so that the caller meets the saved error.
                FD_CLR(s, readSet);
                FD_CLR(s, writeSet);
            } else if (h->complete != nullptr) {
                FD_CLR(s, readSet);
                // A packet is already waiting, so the system is only polled with a time-out of 0
                // to pick up other ready handles as well.
                haveComplete = true;
            }
        }
        int n = 0;
        NI_RC rc = NiISelect(&n, readSet, writeSet, haveComplete ? 0 : NiWaitLeft(&wait));
        if (rc == NIETIMEOUT) {
            // Bits left in the sets after a time-out would be taken for ready sockets by the
            // second pass.
            FD_ZERO(readSet);
            FD_ZERO(writeSet);
            n = 0;
            if (!haveComplete) {
                bool anyErr = false;
                for (NIBUF_HDL *h = buflist; h != nullptr; h = h->listNext)
                    anyErr = anyErr || (h->bufstat == NIBUF_ERR && (h->readWanted || h->writeWanted));
                if (!anyErr) {
                    NI_TRC(3, "NiBufSelect: timeout\n");
                    if (count != nullptr)
                        *count = 0;
                    return NIETIMEOUT;
                }
            }
        } else if (rc != 0) {
            return rc;
        }
        NI_TRC(3, "NiBufSelect: Postprocessing...\n");
        int ready = 0;
        for (NIBUF_HDL *h = buflist; h != nullptr; h = h->listNext) {
            int s = h->entry->socket;
            if (s < 0 || s >= FD_SETSIZE || (!h->readWanted && !h->writeWanted))
                continue;
            if (h->bufstat == NIBUF_ERR) {
                if (h->readWanted)
                    FD_SET(s, readSet);
                if (h->writeWanted)
                    FD_SET(s, writeSet);
                ready++;
                continue;
            }
            if (FD_ISSET(s, writeSet) && h->newest != nullptr) {
                bufOut(h, 0);
                // Writable means that a new packet could go straight out. It is withdrawn while
                // older packets remain, or if only this layer wanted to write.
                if (h->newest != nullptr || !h->writeWanted)
                    FD_CLR(s, writeSet);
            }
            if (FD_ISSET(s, readSet) && h->complete == nullptr) {
                NI_RC irc = bufIn(h, 0);
                // A listener whose accept failed stays ready, so that the
                // caller's accept reports the failure instead of this select
                // going round until its time-out.
                bool acceptFailed = h->entry->state == NI_LISTEN && irc != 0 && irc != NIETIMEOUT;
                // The socket was readable but gave no whole packet, for example the first 100
                // bytes of 500, so the caller is not woken for it yet.
                if (h->complete == nullptr && !acceptFailed)
                    FD_CLR(s, readSet);
            }
            // Also covers handles whose read bit was removed before the wait because their packet
            // was already there.
            if (h->complete != nullptr && h->readWanted)
                FD_SET(s, readSet);
            if (!h->readWanted)
                FD_CLR(s, readSet);
            if (FD_ISSET(s, readSet) || FD_ISSET(s, writeSet))
                ready++;
        }
        // Sockets of plain handles or of no handle count as the system says.
        for (int s = 0; s < FD_SETSIZE && s <= ni_max_sock; s++) {
            // Buffered handles were counted above; counting their sockets again would make the
            // result too high.
            bool buffered = false;
            for (NIBUF_HDL *h = buflist; h != nullptr && !buffered; h = h->listNext)
                buffered = h->entry->socket == s;
            if (!buffered && (FD_ISSET(s, readSet) || FD_ISSET(s, writeSet)))
                ready++;
        }
        NI_TRC(3, "NiBufSelect: returning %d clients\n", ready);
        if (ready > 0) {
            if (count != nullptr)
                *count = ready;
            return 0;
        }
        if (NiWaitSpent(&wait)) {
            NI_TRC(3, "NiBufSelect: timeout\n");
            FD_ZERO(readSet);
            FD_ZERO(writeSet);
            if (count != nullptr)
                *count = 0;
            return NIETIMEOUT;
        }
        // This round has changed both sets, so the next one starts again from the caller's copies.
        if (savedRead != nullptr)
            *readSet = *savedRead;
        if (savedWrite != nullptr)
            *writeSet = *savedWrite;
    }
}
