// Table streams and table compression over the internal-table interface.
#include "itstream.h"

#include <cstring>

#include "cscompr.h"

namespace {

enum { IT_READ_CHUNK = 512, IT_OUT_WINDOW = 256, IT_DECOMP_IN = 256, IT_DECOMP_OUT = 512 };

// Bytes the stream covers from its start (header included), in 64 bits so
// that long tables cannot wrap.
uint64_t Consumed(const ItsStream *s)
{
    if (s->line == 0)
        return 0;
    return uint64_t(s->line - 1) * s->leng + s->offset;
}

uint64_t Written(const ItsStream *s)
{
    return s->offset != 0 ? uint64_t(s->line - 1) * s->leng + s->offset : uint64_t(s->line) * s->leng;
}

// Reads lines without the header's length check.
int RawRead(ItsStream *s, unsigned char *buf, uint32_t n, uint32_t *nread)
{
    uint32_t got = 0;
    int rc = ITS_OK;
    while (got < n) {
        // The end shows only when a further line is asked for: a read that takes exactly the last
        // bytes returns ITS_OK, and the next one returns ITS_EOD with 0 bytes. A read cut short by
        // the end still reports what it got.
        const unsigned char *p = static_cast<const unsigned char *>(ItGetLine(s->table, s->line));
        if (p == nullptr) {
            s->eod = 1;
            rc = ITS_EOD;
            break;
        }
        uint32_t k = s->leng - s->offset;
        if (k > n - got)
            k = n - got;
        memcpy(buf + got, p + s->offset, k);
        got += k;
        s->offset += k;
        if (s->offset == s->leng) {
            s->line++;
            s->offset = 0;
        }
    }
    *nread = got;
    return rc;
}

}  // namespace

int ItsOpen(ItHandle table, int mode, ItsStream *s, unsigned char *header)
{
    memset(s, 0, sizeof(*s));
    s->table = table;
    s->mode = mode;
    s->leng = ItLeng(table);
    // The header must lie in line 1.
    if ((mode & ITS_HEADER) && s->leng < ITS_HEAD_SIZE) {
        // With mode 0 later reads and writes on this stream are refused.
        s->mode = 0;
        return ITS_ERROR;
    }
    if (mode & ITS_WRITE) {
        // Writing starts from an empty table, so earlier lines are lost even if a later step
        // fails.
        ItFree(table);
        if (mode & ITS_HEADER) {
            unsigned char local[ITS_HEAD_SIZE] = {};
            unsigned char *h = header != nullptr ? header : local;
            // Byte 1, the method, stays as the caller set it, or 0 for the local header. Bytes 4
            // to 7 hold no valid length until ItsClose fills them.
            h[0] = ITS_MAGIC0;
            h[2] = 0;
            h[3] = ITS_MAGIC3;
            int rc = ItsWrite(s, h, ITS_HEAD_SIZE);
            if (rc != ITS_OK)
                return rc;
        }
    }
    if (mode & ITS_READ) {
        s->line = 1;
        if (mode & ITS_HEADER) {
            if (header == nullptr)
                return ITS_ERROR;
            uint32_t n;
            // Goes past ItsRead because sumlen is still 0 here, and its length check would cut off
            // the header itself.
            int rc = RawRead(s, header, ITS_HEAD_SIZE, &n);
            if (rc != ITS_OK)
                return rc;
            if (header[0] != ITS_MAGIC0 || header[3] != ITS_MAGIC3)
                return ITS_ERROR;
            // Most significant byte first: 00 00 01 2C gives 300, a length that includes these 8
            // header bytes.
            s->sumlen = uint32_t(header[4]) << 24 | uint32_t(header[5]) << 16 |
                        uint32_t(header[6]) << 8 | header[7];
        }
    }
    return ITS_OK;
}

int ItsWrite(ItsStream *s, const void *data, uint32_t n)
{
    if (!(s->mode & ITS_WRITE))
        return ITS_ERROR;
    const unsigned char *src = static_cast<const unsigned char *>(data);
    while (n > 0) {
        unsigned char *p;
        if (s->offset == 0) {
            p = static_cast<unsigned char *>(ItAppLine(s->table));
            if (p == nullptr)
                return ITS_ERROR;
            if (n < s->leng)
                memset(p + n, 0, s->leng - n);
            s->line++;
        } else {
            // Looks the line up by number again, since the stream keeps no line address between
            // calls.
            p = static_cast<unsigned char *>(ItGupLine(s->table, s->line));
            if (p == nullptr)
                return ITS_ERROR;
        }
        uint32_t k = s->leng - s->offset;
        if (k > n)
            k = n;
        memcpy(p + s->offset, src, k);
        src += k;
        n -= k;
        s->offset += k;
        // Offset 0 makes the next byte start a new line; none is appended until there is data for
        // it.
        if (s->offset == s->leng)
            s->offset = 0;
    }
    return ITS_OK;
}

int ItsRead(ItsStream *s, void *buf, uint32_t n, uint32_t *nread)
{
    uint32_t dummy;
    if (nread == nullptr)
        nread = &dummy;
    *nread = 0;
    if (!(s->mode & ITS_READ))
        return ITS_ERROR;
    if (s->eod)
        return ITS_EOD;
    int rc = RawRead(s, static_cast<unsigned char *>(buf), n, nread);
    if (s->mode & ITS_HEADER) {
        // The last line is padded, so the bytes read may pass the stream's end. With lines of 100
        // bytes and sumlen 250, a large read after the header gets 292 bytes and stands at 300;
        // the excess of 50 leaves 242, which is 250 less the header. The padding is in buf but not
        // counted.
        uint64_t consumed = Consumed(s);
        if (consumed > s->sumlen) {
            uint64_t excess = consumed - s->sumlen;
            *nread -= excess < *nread ? uint32_t(excess) : *nread;
            s->eod = 1;
            return ITS_EOD;
        }
    }
    return rc;
}

int ItsClose(ItsStream *s)
{
    if ((s->mode & (ITS_WRITE | ITS_HEADER)) == (ITS_WRITE | ITS_HEADER)) {
        uint64_t total = Written(s);
        // The header holds 32 bits; a longer stream cannot be described.
        if (total > 0xFFFFFFFFu) {
            s->mode = 0;
            return ITS_ERROR;
        }
        unsigned char *p = static_cast<unsigned char *>(ItGupLine(s->table, 1));
        if (p == nullptr) {
            s->mode = 0;
            return ITS_ERROR;
        }
        p[4] = (unsigned char)(total >> 24);
        p[5] = (unsigned char)(total >> 16);
        p[6] = (unsigned char)(total >> 8);
        p[7] = (unsigned char)total;
    }
    s->mode = 0;
    return ITS_OK;
}

uint32_t ItsTell(const ItsStream *s)
{
    uint64_t n;
    if (s->mode & ITS_WRITE)
        n = Written(s);
    else if (s->mode & ITS_READ) {
        n = Consumed(s);
        if ((s->mode & ITS_HEADER) && n > s->sumlen)
            n = s->sumlen;
    } else
        return 0;
    // Positions count payload only: a stream of 250 bytes with header tells 242.
    if (s->mode & ITS_HEADER)
        n = n > ITS_HEAD_SIZE ? n - ITS_HEAD_SIZE : 0;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(n);
}

void ItsLock()
{
    if (!ItIsInit())
        ItInit();
}

void ItsUnlock()
{
    if (!ItIsInit())
        ItInit();
}

int ItCompress(ItHandle dest, ItHandle src)
{
    if (!ItIsInit())
        ItInit();
    ItsStream in, out;
    int rc = ItsOpen(src, ITS_READ, &in, nullptr);
    if (rc != ITS_OK)
        return rc;
    ItsHeader head{};
    head.method = ITS_COMPRESSED;
    // Opening empties dest before anything is read from src, so the two must be different tables.
    rc = ItsOpen(dest, ITS_WRITE | ITS_HEADER, &out, reinterpret_cast<unsigned char *>(&head));
    if (rc != ITS_OK)
        return rc;

    // Fill times line length may pass 32 bits; the stream header holds
    // less than 2^31, so the compressor cannot start on such a table.
    uint64_t total = uint64_t(ItFill(src)) * ItLeng(src);
    if (total > 0x7FFFFFFFu) {
        ItsClose(&in);
        ItsClose(&out);
        return ITS_ERROR;
    }
    unsigned char cshead[CS_HEAD_SIZE];
    if (CsInitCompr(cshead, int(total), CS_LZH) != 0)
        return ITS_ERROR;
    rc = ItsWrite(&out, cshead, CS_HEAD_SIZE);
    if (rc != ITS_OK)
        return rc;

    unsigned char inbuf[IT_READ_CHUNK];
    unsigned char window[IT_OUT_WINDOW];
    uint32_t inlen = 0;
    int opos = 0;
    bool src_end = false;
    for (;;) {
        // Tops the buffer up behind the bytes left over from the last round.
        if (!src_end && inlen < sizeof inbuf) {
            uint32_t n;
            int r = ItsRead(&in, inbuf + inlen, uint32_t(sizeof inbuf) - inlen, &n);
            inlen += n;
            if (r == ITS_EOD)
                src_end = true;
            else if (r != ITS_OK)
                return r;
        }
        int rd, wr;
        int crc = CsCompr(int(total), inbuf, int(inlen), window + opos, int(sizeof window) - opos, 0, &rd, &wr);
        opos += wr;
        // Maps compressor errors above 1000, clear of the stream codes: -5 becomes 1005.
        if (crc < 0)
            return 1000 - crc;
        // Unread input moves to the front: with 512 bytes held and 500 used, 12 remain and the
        // next read asks for 500.
        memmove(inbuf, inbuf + rd, inlen - uint32_t(rd));
        inlen -= uint32_t(rd);
        if (crc == CS_END_OF_STREAM)
            break;
        // Output gathers in the window over several rounds and is written only when it is full or
        // the compressor asks for room.
        if (crc == CS_END_OUTBUFFER || opos == int(sizeof window)) {
            rc = ItsWrite(&out, window, uint32_t(opos));
            if (rc != ITS_OK)
                return rc;
            opos = 0;
        } else if (crc == CS_END_INBUFFER && src_end && inlen == 0) {
            return ITS_EOD;      // the table held less than it claimed
        }
    }
    // Writes what is left in the window; with 0 bytes ItsWrite appends no line.
    rc = ItsWrite(&out, window, uint32_t(opos));
    if (rc != ITS_OK)
        return rc;
    ItsClose(&in);
    return ItsClose(&out);
}

int ItDecompress(ItHandle dest, ItHandle src)
{
    if (!ItIsInit())
        ItInit();
    ItsStream in, out;
    ItsHeader head;
    int rc = ItsOpen(src, ITS_READ | ITS_HEADER, &in, reinterpret_cast<unsigned char *>(&head));
    if (rc != ITS_OK)
        return rc;
    // The output has no header and follows the line length of dest, which need not be that of the
    // table once compressed.
    rc = ItsOpen(dest, ITS_WRITE, &out, nullptr);
    if (rc != ITS_OK)
        return rc;
    // Signed, so that a header claiming fewer than 8 bytes gives a negative payload and the stored
    // copy ends at once instead of wrapping.
    int64_t payload = int64_t(in.sumlen) - ITS_HEAD_SIZE;
    int method = head.method;

    if (method == ITS_STORED) {
        unsigned char buf[IT_READ_CHUNK];
        while (payload > 0) {
            uint32_t want = payload < int64_t(sizeof buf) ? uint32_t(payload) : uint32_t(sizeof buf);
            uint32_t n;
            int r = ItsRead(&in, buf, want, &n);
            if (n > 0 && (rc = ItsWrite(&out, buf, n)) != ITS_OK)
                return rc;
            payload -= n;
            if (r == ITS_ERROR)
                return r;
            // A stream shorter than its header claims is damaged.
            if (r == ITS_EOD && payload > 0)
                return ITS_EOD;
        }
        ItsClose(&out);
        ItsClose(&in);
        return ITS_OK;
    }
    // Methods 1 and 2 take the same path from here; the compression header read next tells the
    // decompressor the rest.
    if (method > ITS_MAX_METHOD)
        return ITS_ERROR;

    unsigned char cshead[CS_HEAD_SIZE];
    uint32_t n;
    rc = ItsRead(&in, cshead, CS_HEAD_SIZE, &n);
    if (rc != ITS_OK || n != CS_HEAD_SIZE)
        return rc != ITS_OK ? rc : ITS_ERROR;
    if (CsInitDecompr(cshead) != 0)
        return ITS_ERROR;

    unsigned char inbuf[IT_DECOMP_IN];
    unsigned char outbuf[IT_DECOMP_OUT];
    uint32_t inlen = 0;
    bool src_end = false;
    // Starts as if input had run out, so that the first round fills the buffer.
    int crc = CS_END_INBUFFER;
    for (;;) {
        // Input is fetched only when the decompressor has asked for it; if it stopped for lack of
        // output room, it goes on with the bytes still held.
        if (crc == CS_END_INBUFFER && !src_end) {
            int r = ItsRead(&in, inbuf + inlen, uint32_t(sizeof inbuf) - inlen, &n);
            inlen += n;
            if (r == ITS_EOD)
                src_end = true;
            else if (r != ITS_OK)
                return r;
        }
        // Once the source is used up the decompressor gets empty input:
        // LZC decodes its last, short code group then, and a stream that
        // still wants more is reported as cut short.
        int rd, wr;
        crc = CsDecompr(inbuf, int(inlen), outbuf, int(sizeof outbuf), 0, &rd, &wr);
        // Output is stored before the error test, so dest keeps what was decoded up to a failure.
        if (wr > 0 && (rc = ItsWrite(&out, outbuf, uint32_t(wr))) != ITS_OK)
            return rc;
        if (crc < 0)
            return 1000 - crc;
        memmove(inbuf, inbuf + rd, inlen - uint32_t(rd));
        inlen -= uint32_t(rd);
        if (crc == CS_END_OF_STREAM)
            break;
    }
    ItsClose(&out);
    ItsClose(&in);
    return ITS_OK;
}
