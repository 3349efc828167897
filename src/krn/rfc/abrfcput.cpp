// Writer of RFC items.
#include "abrfcput.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "abcrc.h"

// Builds the items of the RFC stream and hands them part by part to ab_rfcwrite: header, data,
// then the id once more as trailer. The first part that fails ends the item, and its id goes into
// the thread's error block with one of these check numbers, which tells the failing writer and
// part. ab_rfcput is the common path; rfcput_fast formats straight into the output buffer when it
// can, and ab_RfcPutToMemory needs no connection. A message is complete once ab_rfcend has put the
// end item and flushed.
enum {
    CHK_PUTEXT_HANDLE = 34,
    CHK_PUTEXT_SCR = 44,
    CHK_PUTEXT_PLAIN = 51,
    CHK_HEAD = 100,
    CHK_DATA = 106,
    CHK_TRAILER = 113,
    CHK_SCR_HEAD = 170,
    CHK_SCR_SEED = 176,
    CHK_SCR_TOOLONG = 186,
    CHK_SCR_DATA = 193,
    CHK_SCR_TRAILER = 199,
    CHK_NODE = 378,
    CHK_UP = 406,
};

int rfcput_error(unsigned id, int check)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return 2;
    g->err.putid = id;
    g->err.putplace = (uint32_t)check;
    ab_rfcerr_mark(g);
    // Called last, so that the callback finds the id and the check number already stored.
    if (g->write_error_cb != nullptr)
        g->write_error_cb();
    return 0;
}

unsigned rfc_itemhead(unsigned char head[8], unsigned id, uint32_t length)
{
    rfc_be16(head, id);
    // A length of 0xFFFF would read as the FF FF mark of the long form, so the short form stops at
    // 0xFFFE. Id 0x0203 with length 5 gives 02 03 00 05; with length 0xFFFF it gives 02 03 FF FF
    // 00 00 FF FF.
    if (length < RFC_ITEM_SHORTMAX) {
        rfc_be16(head + 2, length);
        return 4;
    }
    head[2] = head[3] = 0xFF;
    rfc_be32(head + 4, length);
    return 8;
}

// One part of an item (header, data or trailer); a failure is recorded
// with the part's check number.
static int put_part(RFC_CONN_HANDLE handle, unsigned id, const void *data, unsigned n, int check)
{
    // An empty part counts as written and never reaches ab_rfcwrite.
    int rc = n > 0 ? ab_rfcwrite(handle, data, n) : 0;
    if (rc != 0)
        rfcput_error(id, check);
    return rc;
}

static int put_trailer(RFC_CONN_HANDLE handle, unsigned id, int check)
{
    unsigned char trl[2];
    rfc_be16(trl, id);
    return put_part(handle, id, trl, 2, check);
}

int ab_rfcput(RFC_CONN_HANDLE handle, unsigned id, const void *data, unsigned length)
{
    unsigned char head[8];
    unsigned hn = rfc_itemhead(head, id, length);
    int rc = put_part(handle, id, head, hn, CHK_HEAD);
    // Null data skip this part, as for the end item, whose header carries length 0.
    if (rc == 0 && data != nullptr)
        rc = put_part(handle, id, data, length, CHK_DATA);
    if (rc == 0)
        rc = put_trailer(handle, id, CHK_TRAILER);
    return rc;
}

int rfcput_fast(RFC_CNTL *c, unsigned id, const void *data, unsigned length)
{
    // The state ab_rfcwrite would find: writing, introduced, open, no
    // recorded error, no spooling; and room for the whole item.
    if ((c->stflags & (RFC_ST_OUTPUT | RFC_ST_INPUT)) == RFC_ST_OUTPUT && c->errstate == 0 &&
        (c->ioflags & (RFC_IO_IDSENT | RFC_IO_CLOSED | RFC_IO_QUEUE)) == RFC_IO_IDSENT && length < RFC_ITEM_SHORTMAX &&
        c->buf != nullptr && c->free >= length + 6) {
        // The 6 bytes beside the data are the short header (4) and the trailer (2), so 10 data
        // bytes take 16. These bytes bypass ab_rfcwrite, so position, free space and send count
        // must be moved here, all by the same amount.
        unsigned char *p = c->pos;
        rfc_be16(p, id);
        rfc_be16(p + 2, length);
        if (length > 0)
            memcpy(p + 4, data, length);
        rfc_be16(p + 4 + length, id);
        c->pos += length + 6;
        c->free -= length + 6;
        c->stat.snd_cur += length + 6;
        return 0;
    }
    return ab_rfcput(c->handle, id, data, length);
}

int ab_rfcput32(RFC_CONN_HANDLE handle, unsigned id, uint32_t value)
{
    unsigned char b[4];
    rfc_be32(b, value);
    return ab_rfcput(handle, id, b, 4);
}

static uint32_t fresh_seed(void)
{
    static bool seeded;
    if (!seeded) {
        // Seeded only once: seeding again within the same second would restart the same sequence.
        // The process id separates processes started in the same second.
        srand((unsigned)time(nullptr) ^ (unsigned)getpid());
        seeded = true;
    }
    return (uint32_t)rand() << 16 ^ (uint32_t)rand();
}

int ab_rfcscrput(RFC_CONN_HANDLE handle, unsigned id, const void *data, unsigned length)
{
    // Refused before the header: a half-written item would break the stream.
    if (length > RFC_SCRAMBLE_MAX) {
        rfcput_error(id, CHK_SCR_TOOLONG);
        return 2;
    }
    unsigned char head[8];
    // The announced length includes the seed: a value of 10 bytes goes out as an item of length
    // 14.
    unsigned hn = rfc_itemhead(head, id, length + RFC_SCRAMBLE_SEED);
    int rc = put_part(handle, id, head, hn, CHK_SCR_HEAD);
    uint32_t seed = fresh_seed();
    if (rc == 0)
        rc = put_part(handle, id, &seed, sizeof seed, CHK_SCR_SEED);  // the sender's own byte order
    if (rc == 0 && length > 0) {
        unsigned char work[RFC_SCRAMBLE_MAX];
        // ab_scramble works in place, so it gets a copy and the caller's data stay unchanged. The
        // length check above also keeps the copy inside this buffer.
        memcpy(work, data, length);
        ab_scramble(work, (int32_t)length, seed);
        rc = put_part(handle, id, work, length, CHK_SCR_DATA);
        memset(work, 0, length);
    }
    if (rc == 0)
        rc = put_trailer(handle, id, CHK_SCR_TRAILER);
    return rc;
}

int ab_RfcPutExt(RFC_CONN_HANDLE handle, unsigned id, const void *data, unsigned length)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr) {
        rfcput_error(id, CHK_PUTEXT_HANDLE);
        return RFCIO_ERROR_NOHANDLE;
    }
    // Only parameter values are scrambled; items with other ids go plain even while the option is
    // set.
    if ((c->optflags & RFC_OPT_SCRPARAM) != 0 && id == RFCID_PARVALUE) {
        int rc = ab_rfcscrput(handle, RFCID_PARSCRVALUE, data, length);
        // Replaces the check number stored by ab_rfcscrput: a failed data part ends up as 44, not
        // 193. The write-error callback runs a second time.
        if (rc != 0)
            rfcput_error(RFCID_PARSCRVALUE, CHK_PUTEXT_SCR);
        return rc;
    }
    int rc = ab_rfcput(handle, id, data, length);
    if (rc != 0)
        rfcput_error(id, CHK_PUTEXT_PLAIN);
    return rc;
}

unsigned ab_RfcPutToMemory(unsigned id, const void *data, unsigned length, void *buffer)
{
    auto *p = (unsigned char *)buffer;
    unsigned hn = rfc_itemhead(p, id, length);
    if (data != nullptr && length > 0)
        memcpy(p + hn, data, length);
    else
        length = 0;
    rfc_be16(p + hn + length, id);
    // Five data bytes give 4 + 5 + 2 = 11; the long header makes the overhead 10.
    return hn + length + 2;
}

int ab_rfcnode(RFC_CONN_HANDLE handle, unsigned id)
{
    // Has the shape of a long header with length 0, but no trailer follows. Id 0x3C02 gives 3C 02
    // FF FF 00 00 00 00.
    unsigned char m[8] = {0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    rfc_be16(m, id);
    int rc = ab_rfcwrite(handle, m, sizeof m);
    if (rc != 0)
        rfcput_error(id, CHK_NODE);
    return rc;
}

int ab_rfcup(RFC_CONN_HANDLE handle, unsigned id)
{
    // The up marker's id comes first and the group's id takes the place of the length: closing
    // 0x3C02 gives 00 01 3C 02 and four zero bytes.
    unsigned char m[8] = {0x00, 0x01, 0, 0, 0, 0, 0, 0};
    rfc_be16(m + 2, id);
    int rc = ab_rfcwrite(handle, m, sizeof m);
    if (rc != 0)
        rfcput_error(id, CHK_UP);
    return rc;
}

int ab_rfcend(RFC_CONN_HANDLE handle)
{
    int rc = ab_rfcput(handle, RFCID_END, nullptr, 0);
    // Flushes even if the end item failed; the error of the end item then takes precedence over
    // that of the flush.
    int rc2 = ab_rfcflush(handle);
    return rc != 0 ? rc : rc2;
}

int ab_RfcConfirm(RFC_CONN_HANDLE handle)
{
    return ab_rfcend(handle);
}

int RemObjPutRIP(RFC_CONN_HANDLE handle, const unsigned char id[16], int mode)
{
    // Switched before the put, so that it is in force when the release item is written; it is not
    // switched back here.
    if (mode == 2)
        ab_rfcqueue(handle, 1);
    return ab_rfcput(handle, RFCID_OBJRELEASE, id, 16);
}

unsigned csize(const char *text, unsigned length)
{
    if (text == nullptr)
        return 0;
    while (length > 0 && text[length - 1] == ' ')
        length--;
    return length;
}

int ab_RfcPutSyMsg(RFC_CONN_HANDLE handle, const char *cls, unsigned clen, const char *type, unsigned tlen,
                   const char *number, unsigned nlen, const char *v1, unsigned l1, const char *v2, unsigned l2,
                   const char *v3, unsigned l3, const char *v4, unsigned l4)
{
    struct {
        unsigned id;
        const char *text;
        unsigned len;
    } fields[] = {
        {RFCID_MSGCLASS, cls, clen}, {RFCID_MSGTYPE, type, tlen}, {RFCID_MSGNUMBER, number, nlen},
        {RFCID_MSGV1, v1, l1},       {RFCID_MSGV2, v2, l2},       {RFCID_MSGV3, v3, l3},
        {RFCID_MSGV4, v4, l4},
    };
    for (const auto &f : fields) {
        // Null or blank fields send no item, and trailing blanks are dropped: "ABC  " with length
        // 5 goes out as 3 bytes. A failure ends the group, leaving the earlier fields already
        // written.
        unsigned n = csize(f.text, f.len);
        if (n == 0)
            continue;
        int rc = ab_rfcput(handle, f.id, f.text, n);
        if (rc != 0)
            return rc;
    }
    return 0;
}
