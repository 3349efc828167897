// Packet framing on a handle's row: one packet written or read per call with
// a time-out, the progress of an unfinished packet (also in the middle of its
// 4-byte length prefix) kept in the row for the next call, and the waits on
// sockets that every blocking NI call uses.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nixxi.h"

// Each transfer counts down two numbers in the row, the prefix bytes and the data bytes still to
// move, so NIETIMEOUT means "call again", not "start over". NiIWrite and NiIRead first finish a
// pending connect; NiIWrite then sends the rest of a pong before its own packet, and NiIRead reads
// the prefix before the data. Byte counts handed back cover the current call alone, so a caller
// that resumes passes the remaining data or the remaining room. The waits turn handles or masks
// into socket sets and report readiness, with NI_WAIT sharing one deadline among several of them.
#define MOD NI_MOD_INT

const char *const modstr[3] = {"MESG_IO", "RAW_IO", "ROUT_IO"};

static const char *mode_name(int mode) { return mode >= 0 && mode <= 2 ? modstr[mode] : "???"; }

static bool blocking(const NITAB_ENTRY *row) { return (row->flags & NI_FL_BLOCK) != 0; }

// Writes the length-prefix bytes still to write and the data not yet sent,
// which start at d + *sent; *sent grows by the data bytes written.
static NI_RC write_rest(NITAB_ENTRY *row, const unsigned char *d, int timeout, int *sent, unsigned *packs)
{
    // The counters change only after a successful write, so an error return leaves them describing
    // what is still due. The full time-out is given to each NiPWrite, so the loop as a whole can
    // last longer than timeout.
    while (row->hdr_to_write > 0 || row->bytes_to_write > 0) {
        const void *p1;
        int l1;
        const void *p2;
        int l2;
        if (row->hdr_to_write > 0) {
            // The rest of the prefix sits at its end: with 1 byte left the write starts at offset
            // 3. Prefix and data go out in one call where possible, so a small packet needs one
            // write.
            p1 = row->hdr_out + (4 - row->hdr_to_write);
            l1 = row->hdr_to_write;
            p2 = row->bytes_to_write > 0 ? d + *sent : nullptr;
            l2 = row->bytes_to_write;
        } else {
            p1 = d + *sent;
            l1 = row->bytes_to_write;
            p2 = nullptr;
            l2 = 0;
        }
        int n = 0;
        NI_RC rc = NiPWrite(row->socket, p1, l1, p2, l2, timeout, blocking(row), &n);
        if (rc != 0)
            return rc;
        (*packs)++;
        // Written bytes count for the prefix first. With 4 prefix and 100 data bytes due, n = 50
        // clears the prefix and leaves 54 data bytes; n = 3 leaves 1 prefix byte and moves no
        // data.
        int h = n < row->hdr_to_write ? n : row->hdr_to_write;
        row->hdr_to_write = (unsigned char)(row->hdr_to_write - h);
        n -= h;
        row->bytes_to_write -= n;
        *sent += n;
    }
    return 0;
}

// Returns 0 once the whole packet is out. After NIETIMEOUT in a framed mode the caller comes back
// with data advanced by *sent and length reduced by it: of 100 bytes with 60 sent, the next call
// passes data + 60 and 40. A length of 0 still sends a prefix in the framed modes. *sent is not
// set when the handle or the length is rejected.
NI_RC NiIWrite(NITAB_ENTRY *row, const void *data, int length, int timeout, int mode, int *sent)
{
    if (!NiRowOk(row) || row->socket == -1) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIWrite: handle or socket invalid (%d-%d)", NiHdl(row),
              NiRowOk(row) ? row->socket : -1);
        return NIEINVAL;
    }
    if (length < 0) {
        NiErrLine(MOD, __LINE__, "NiIWrite: buflen < 0 for hdl %d", NiHdl(row));
        NiRecord(MOD, __LINE__, NIEINVAL, "NiIWrite: buflen < 0");
        return NIEINVAL;
    }
    *sent = 0;
    // A connect begun earlier must be finished before the socket can carry data. The null address
    // and zero port ask NiIConnect to go on with this row.
    if (row->state == NI_CONN_WAIT) {
        NITAB_ENTRY *r = row;
        NI_RC rc = NiIConnect(nullptr, 0, timeout, false, &r);
        if (rc != 0)
            return rc;
    }
    if (row->pong_rest) {
        // An answering pong went out in part: its rest comes first, or the
        // partner would read our packet as the end of the pong.
        int pongSent = 0;
        unsigned pongPacks = 0;
        // The pong has 8 bytes, so with 3 still due the write resumes at offset 5. Its bytes are
        // counted in pongSent, because *sent must report the caller's data alone. Success brings
        // both counters to zero, which lets the switch below start a new packet.
        NI_RC rc = write_rest(row, ni_pong_pkt + (8 - row->bytes_to_write), timeout, &pongSent, &pongPacks);
        if (rc != 0) {
            NiRecordPassed(MOD, __LINE__, rc, "");
            return rc;
        }
        row->pong_rest = false;
        NI_TRC(2, "NiIWrite: rest of NI_PONG written, handle %d\n", NiHdl(row));
    }
    bool started = false;
    switch (mode) {
    case NI_RAW_IO:
        // Raw data has no prefix and needs no resume check: the counters are simply set from this
        // call's length, whatever they held before.
        row->hdr_to_write = 0;
        row->bytes_to_write = length;
        break;
    case NI_MESG_IO:
    case NI_ROUT_IO:
        // Both counters at zero mean that no packet is under way. Testing the data count alone
        // would not do, since a packet of length 0 can still owe prefix bytes.
        if (row->bytes_to_write == 0 && row->hdr_to_write == 0) {
            row->hdr_to_write = 4;
            ni_put32(row->hdr_out, (uint32_t)length);
            row->bytes_to_write = length;
            started = true;
        } else if (length != row->bytes_to_write) {
            NiErrLine(MOD, __LINE__, "NiIWrite: buflen (%u) <> bytes_to_write (%u)", (unsigned)length,
                      (unsigned)row->bytes_to_write);
            NiRecord(MOD, __LINE__, NIEINVAL, "NiIWrite: buflen<>bytes_to_write");
            return NIEINVAL;
        }
        break;
    default:
        NiErrLine(MOD, __LINE__, "NiIWrite: invalid mode (%d)", mode);
        NiRecord(MOD, __LINE__, NIEINTERN, "NiIWrite: invalid mode");
        return NIEINTERN;
    }
    // Kept for the trace: 4 means a new prefix, 1 to 3 the rest of a broken one, and 0 that only
    // data was due.
    int hdrStart = row->hdr_to_write;
    unsigned packs = 0;
    NI_RC rc = write_rest(row, (const unsigned char *)data, timeout, sent, &packs);
    if (rc == 0) {
        NI_TRC(2, "NiIWrite: write %u, %u packs, %s, handle %d, data complete\n", (unsigned)*sent, packs,
               mode_name(mode), NiHdl(row));
        return 0;
    }
    if (rc == NIETIMEOUT) {
        if (ct_level >= 2) {
            if (row->hdr_to_write > 0) {
                NiTrc(2, "NiIWrite: fragmented hdr written (%d bytes, rest %d) hdl %d\n",
                      hdrStart - row->hdr_to_write, row->hdr_to_write, NiHdl(row));
            } else {
                if (hdrStart > 0 && hdrStart < 4)
                    NiTrc(2, "NiIWrite: fragmented hdr completed hdl %d\n", NiHdl(row));
                char line[256];
                int pos = snprintf(line, sizeof line, "NiIWrite: write %u, rest %u, %u packs, %s, handle %d",
                                   (unsigned)*sent, (unsigned)row->bytes_to_write, packs, mode_name(mode),
                                   NiHdl(row));
                // The total is known only in the call that started the packet; a resumed call has
                // just the rest as its length.
                if (started)
                    pos += snprintf(line + pos, sizeof line - (size_t)pos, ", total %u", (unsigned)length);
                snprintf(line + pos, sizeof line - (size_t)pos, ", +wait %u ms\n", (unsigned)timeout);
                NiTrc(2, "%s", line);
            }
        }
    }
    NiRecordPassed(MOD, __LINE__, rc, "");
    return rc;
}

// Writes the trace line for a read that stops before the end of the packet. The total can be
// computed only when this call read the prefix: 60 bytes received and 40 left give 100. In a
// resumed call, received leaves out what earlier calls took.
static void read_progress_trace(NITAB_ENTRY *row, int received, unsigned packs, int mode, bool hdrRead,
                                const char *tail)
{
    if (ct_level < 2)
        return;
    char line[256];
    int pos = snprintf(line, sizeof line, "NiIRead: read %u, rest %u, %u packs, %s, handle %d", (unsigned)received,
                       (unsigned)row->bytes_to_read, packs, mode_name(mode), NiHdl(row));
    if (hdrRead)
        pos += snprintf(line + pos, sizeof line - (size_t)pos, ", total %u",
                        (unsigned)(row->bytes_to_read + received));
    snprintf(line + pos, sizeof line - (size_t)pos, "%s", tail);
    NiTrc(2, "%s", line);
}

// Returns 0 when the packet is complete. After NIETIMEOUT or NIETOO_SMALL the rest stays counted
// in the row, and the next call continues with the bytes that follow, storing them from the start
// of the buffer it is given. *received begins at 0 in each call.
NI_RC NiIRead(NITAB_ENTRY *row, void *buffer, int size, int timeout, int mode, int *received)
{
    if (!NiRowOk(row) || row->socket == -1) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIRead: handle or socket invalid (%d-%d)", NiHdl(row),
              NiRowOk(row) ? row->socket : -1);
        return NIEINVAL;
    }
    *received = 0;
    // A negative size is treated like 0, which in the framed modes asks for the packet length
    // only.
    if (size < 0)
        size = 0;
    if (row->state == NI_CONN_WAIT) {
        NITAB_ENTRY *r = row;
        NI_RC rc = NiIConnect(nullptr, 0, timeout, false, &r);
        if (rc != 0)
            return rc;
    }
    if (mode == NI_RAW_IO) {
        if (size == 0)
            return NIETOO_SMALL;
        // Raw reading drops the data rest of a framed packet, so a later framed read is back at
        // the prefix stage.
        row->bytes_to_read = 0;
        int n = 0;
        NI_RC rc = NiPRead(row->socket, buffer, size, timeout, blocking(row), &n);
        if (rc == 0) {
            *received = n;
            NI_TRC(2, "NiIRead: read %u RAW_IO, handle %d\n", (unsigned)n, NiHdl(row));
            return 0;
        }
        if (rc == NIETIMEOUT)
            NI_TRC(2, "NiIRead for handle %d got TIMEOUT\n", NiHdl(row));
        NiRecordPassed(MOD, __LINE__, rc, "");
        return rc;
    }

    bool hdrRead = false;
    unsigned packs = 0;
    // A data rest above zero means the prefix was read by an earlier call; reading another one
    // here would take data for a length. With no data due, hdr_to_read tells a new prefix (0) from
    // a broken one (1 to 3).
    if (row->bytes_to_read == 0) {
        if (row->hdr_to_read == 0)
            row->hdr_to_read = 4;
        while (row->hdr_to_read > 0) {
            int n = 0;
            NI_RC rc = NiPRead(row->socket, row->hdr_in + (4 - row->hdr_to_read), row->hdr_to_read, timeout,
                               blocking(row), &n);
            if (rc != 0) {
                NiRecordPassed(MOD, __LINE__, rc, "");
                return rc;
            }
            row->hdr_to_read = (unsigned char)(row->hdr_to_read - n);
            // n is the size of this piece alone, so a prefix completed by 3 bytes or fewer must
            // have come in several pieces.
            if (row->hdr_to_read > 0)
                NI_TRC(2, "NiIRead: fragmented hdr read (%d bytes, rest %d) hdl %d\n", n, row->hdr_to_read,
                       NiHdl(row));
            else if (n <= 3)
                NI_TRC(2, "NiIRead: fragmented hdr completed hdl %d\n", NiHdl(row));
        }
        hdrRead = true;
        row->bytes_to_read = (int32_t)ni_get32(row->hdr_in);
        // A prefix with the top bit set turns negative in the cast. The value stays in the row, so
        // later framed reads fail as well, at the check after the data loop, until the count is
        // reset.
        if (row->bytes_to_read < 0) {
            NiErrLine(MOD, __LINE__, "NiIRead got header with length < 0 for hdl %d", NiHdl(row));
            NiRecord(MOD, __LINE__, NIEINTERN, "NiIRead: header with length < 0");
            return NIEINTERN;
        }
        // Single read mode does one step per call: once the prefix is in, NIETIMEOUT sends the
        // caller back to wait, even if no time has passed. The length is already in the row for
        // the next call.
        if ((row->flags & NI_FL_SINGLE_READ) != 0) {
            NI_TRC(2, "NiIRead: package len %u, single read mode\n", (unsigned)row->bytes_to_read);
            NiRecord(MOD, __LINE__, NIETIMEOUT, "");
            return NIETIMEOUT;
        }
    }
    // With no room the caller learns whether data follows: NIETOO_SMALL leaves the length in
    // row->bytes_to_read, so a buffer can be provided for the next call, while 0 means an empty
    // packet that is now consumed.
    if (size == 0 && row->bytes_to_read >= 0)
        return row->bytes_to_read > 0 ? NIETOO_SMALL : 0;

    unsigned char *b = (unsigned char *)buffer;
    while (row->bytes_to_read > 0) {
        // The buffer is full but the packet is not finished. A 100-byte packet read into 64 bytes
        // ends here with 36 left in the row.
        if (*received == size) {
            read_progress_trace(row, *received, packs, mode, hdrRead, ", maxlen reached\n");
            NiRecord(MOD, __LINE__, NIETOO_SMALL, "");
            return NIETOO_SMALL;
        }
        // The request is limited by the packet as well as by the buffer, or bytes of the next
        // packet's prefix would be read as data.
        int want = row->bytes_to_read < size - *received ? row->bytes_to_read : size - *received;
        int n = 0;
        NI_RC rc = NiPRead(row->socket, b + *received, want, timeout, blocking(row), &n);
        if (rc == 0) {
            row->bytes_to_read -= n;
            *received += n;
            packs++;
            // In this mode a part of the data ends the call as well; only the piece that completes
            // the packet leads to 0.
            if ((row->flags & NI_FL_SINGLE_READ) != 0 && row->bytes_to_read > 0) {
                NI_TRC(2, "NiIRead: read %u, rest %u, %u packs, %s, single read mode\n", (unsigned)*received,
                       (unsigned)row->bytes_to_read, packs, mode_name(mode));
                NiRecord(MOD, __LINE__, NIETIMEOUT, "");
                return NIETIMEOUT;
            }
            continue;
        }
        if (rc == NIETIMEOUT && ct_level >= 2) {
            char tail[64];
            snprintf(tail, sizeof tail, ", +wait %u ms\n", (unsigned)timeout);
            read_progress_trace(row, *received, packs, mode, hdrRead, tail);
        }
        NiRecordPassed(MOD, __LINE__, rc, "");
        return rc;
    }
    NI_TRC(2, "NiIRead: read %u, %u packs, %s, handle %d, data complete\n", (unsigned)*received, packs,
           mode_name(mode), NiHdl(row));
    // Reached with a nonzero count when an earlier call left a negative length in the row, since
    // the loop above does not run for it.
    if (row->bytes_to_read != 0) {
        NiErrLine(MOD, __LINE__, "NiIRead: bytes_to_read != 0 (%u)", (unsigned)row->bytes_to_read);
        NiRecord(MOD, __LINE__, NIEINTERN, "NiIRead: bytes_to_read != 0");
        return NIEINTERN;
    }
    return 0;
}

// ---- waiting ----

static NI_RC ni_select(int nfds, int *count, fd_set *readSet, fd_set *writeSet, int timeout)
{
    struct timeval tv;
    struct timeval *tvp = nullptr;
    if (timeout == NI_BLOCK) {
        NI_TRC(3, "NiISelect: timeout NI_BLOCK\n");
    } else {
        NI_TRC(3, "NiISelect: timeout %d ms\n", timeout);
        // Another negative value makes the platform select fail (EINVAL).
        tv.tv_sec = timeout / 1000;
        // The remainder becomes microseconds: 2500 ms give 2 s and 500000 µs.
        tv.tv_usec = (timeout % 1000) * 1000;
        tvp = &tv;
    }
    int n = NiPSelect(nfds, readSet, writeSet, tvp);
    if (n < 0) {
        NiRecordPassed(MOD, __LINE__, n, "");
        return n;
    }
    // No socket ready counts as NIETIMEOUT even for a pure poll with timeout 0, so callers test
    // for one code in both cases.
    if (n == 0) {
        if (count != nullptr)
            *count = 0;
        if (timeout != 0)
            NI_TRC(3, "NiISelect: TIMEOUT occured(%u msecs)\n", (unsigned)timeout);
        return NIETIMEOUT;
    }
    if (count != nullptr)
        *count = n;
    return 0;
}

// Uses the monotonic clock, so setting the system time neither shortens nor stretches a running
// wait.
static long long mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Fixes the deadline once, so that a caller that waits in several steps does not begin the full
// time-out anew at each step. Zero and negative time-outs need no deadline and get none.
void NiWaitStart(NI_WAIT *wait, int timeout)
{
    wait->timeout = timeout;
    wait->end = timeout > 0 ? mono_ms() + timeout : 0;
}

// Gives the time-out for the next step. Started at 5000 with 1000 ms, it returns 600 at 5400 and 0
// from 6000 on. A negative time-out comes back unchanged, so NI_BLOCK keeps blocking.
int NiWaitLeft(const NI_WAIT *wait)
{
    if (wait->timeout <= 0)
        return wait->timeout;
    long long left = wait->end - mono_ms();
    return left > 0 ? (int)left : 0;
}

// A negative time-out never runs out, while a time-out of 0 is spent from the start.
bool NiWaitSpent(const NI_WAIT *wait) { return wait->timeout >= 0 && NiWaitLeft(wait) == 0; }

// The scan runs to the highest known socket plus one, the count that select() expects. A socket
// above ni_max_sock would go unnoticed.
NI_RC NiISelect(int *count, fd_set *readSet, fd_set *writeSet, int timeout)
{
    return ni_select(ni_max_sock + 1, count, readSet, writeSet, timeout);
}

// Waits for one socket given directly, or, with a negative sock, for those of the handle. Mode 1
// waits until reading is possible, any other mode until writing is. Returns 0 when at least one is
// ready, without telling which.
NI_RC NiIPeek(NI_HDL hdl, int sock, int timeout, int mode)
{
    fd_set set;
    FD_ZERO(&set);
    int top = ni_max_sock;
    if (sock < 0) {
        NITAB_ENTRY *row = NiPtr(hdl);
        // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set, so the range
        // is tested before use.
        if (row == nullptr || row->socket < 0 || row->socket >= FD_SETSIZE) {
            NiErrLine(MOD, __LINE__, "NiIPeek: socket invalid (%d-%d)", hdl, row != nullptr ? row->socket : -1);
            NiRecord(MOD, __LINE__, NIEINVAL, "NiIPeek: socket invalid");
            return NIEINVAL;
        }
        FD_SET(row->socket, &set);
        if (row->socket > top)
            top = row->socket;
        // The row's local socket is optional: when it is out of range it is left out and the wait
        // goes on with the main socket.
        if (row->local_socket >= 0 && row->local_socket < FD_SETSIZE) {
            FD_SET(row->local_socket, &set);
            if (row->local_socket > top)
                top = row->local_socket;
        }
    } else {
        if (sock >= FD_SETSIZE) {
            NiErr(MOD, __LINE__, NIEINVAL, "NiIPeek: socket invalid", "NiIPeek: socket invalid (%d-%d)", hdl, sock);
            return NIEINVAL;
        }
        FD_SET(sock, &set);
        if (sock > top)
            top = sock;
    }
    return ni_select(top + 1, nullptr, mode == 1 ? &set : nullptr, mode == 1 ? nullptr : &set, timeout);
}

// The masks are input and output: they name the handles to wait for and come back holding the
// ready ones. A null or empty mask takes no part. After a time-out or an error in NiBufSelect, the
// masks that took part are left empty.
NI_RC Ni2Select(NI_MASK *readMask, NI_MASK *writeMask, int timeout)
{
    if (readMask == nullptr && writeMask == nullptr) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "Ni2Select: invalid mask");
        return NIEINTERN;
    }
    fd_set rs, ws, rs0, ws0;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    bool rt = false, wt = false;
    int rcount = 0, wcount = 0;
    if (readMask != nullptr && readMask->count != 0) {
        NI_RC rc = NiTransMask(readMask, &rs, readMask->count, 0);
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "Ni2Select: NiTransMask (rc=%d)", rc);
            return rc;
        }
        // Clearing the mask also sets its count to 0, so the count is saved first for the
        // translation back.
        rcount = readMask->count;
        NiMaskClear(readMask);
        rt = true;
    } else {
        NI_TRC(3, "Ni2Select: empty rdmask_ni\n");
    }
    if (writeMask != nullptr && writeMask->count != 0) {
        NI_RC rc = NiTransMask(writeMask, &ws, writeMask->count, 0);
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "Ni2Select: NiTransMask (rc=%d)", rc);
            return rc;
        }
        wcount = writeMask->count;
        NiMaskClear(writeMask);
        wt = true;
    } else {
        NI_TRC(3, "Ni2Select: empty wrmask_ni\n");
    }
    NI_TRC(3, "Ni2Select: use read/write mask (%s/%s)\n", rt ? "translate" : "", wt ? "translate" : "");
    // The copies are taken before the wait, so NiBufSelect gets the requested sockets apart from
    // the sets it works on.
    rs0 = rs;
    ws0 = ws;
    int ready = 0;
    NI_RC rc = NiBufSelect(&ready, &rs, &ws, &rs0, &ws0, timeout);
    if (rc != 0)
        return rc;
    if (rt) {
        rc = NiTransMask(readMask, &rs, rcount, 1);
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "Ni2Select: NiTransMask (rc=%d)", rc);
            return rc;
        }
    }
    if (wt) {
        rc = NiTransMask(writeMask, &ws, wcount, 1);
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "Ni2Select: NiTransMask (rc=%d)", rc);
            return rc;
        }
    }
    return 0;
}

void NiMaskClear(NI_MASK *mask)
{
    if (mask != nullptr)
        memset(mask, 0, sizeof *mask);
}

// The count must equal the number of set bits, so a handle already in the mask is not counted
// twice. The unsigned comparison rejects negative handles together with those that are too large.
void NiMaskSet(NI_MASK *mask, NI_HDL hdl)
{
    if (mask == nullptr || (unsigned)hdl >= NI_MAX_HDLS || NiMaskIsSet(mask, hdl))
        return;
    // Handle 10 is bit 2 of byte 1.
    mask->bits[hdl / 8] = (unsigned char)(mask->bits[hdl / 8] | (1u << (hdl % 8)));
    mask->count++;
}

int NiMaskIsSet(const NI_MASK *mask, NI_HDL hdl)
{
    if (mask == nullptr || (unsigned)hdl >= NI_MAX_HDLS)
        return 0;
    return (mask->bits[hdl / 8] >> (hdl % 8)) & 1;
}
