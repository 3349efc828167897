// Record and playback channel: the driver of row 10 and the two public
// functions that record a call into an internal table and replay it.
#include "abrfcpla.h"

#include <cstdio>
#include <cstring>

#include "abrfcerr.h"
#include "abrfcerr.h"

static const char MODULE[] = "abrfcpla";

enum {
    P_OPEN_NOMEM = 1801,
    P_ACCEPT_SOURCE,
    P_ACCEPT_LINE,
    P_ACCEPT_NOMEM,
    P_WRITE_LINE,
    P_WRITE_NOMEM,
    P_READ_LINE,
    P_READ_END,
    P_READ_SIZE,
    P_RECORD_NOHANDLE,
    P_RECORD_LINE,
    P_PLAYBACK_LINE,
};

static PLA_AREA *pla(void *area)
{
    return (PLA_AREA *)area;
}

static int fail(void *area, int code, int place)
{
    ab_rfcseterr(ab_rfchandle(area), code, MODULE, place);
    return 1;
}

// Whether lines of `table` hold `offset` header bytes and a whole buffer
// behind them. Says why not in the message store.
static bool line_fits(ItHandle table, unsigned offset)
{
    if (table == nullptr) {
        ab_rfcmsgset("record/playback: no table");
        return false;
    }
    unsigned leng = ItLeng(table);
    if (offset > PLA_OFFSET_MAX || offset > leng || leng - offset < PLA_DATA_LENGTH) {
        ab_rfcmsgset("record/playback: lines of %u bytes cannot hold %u header and %u data bytes", leng, offset,
                     (unsigned)PLA_DATA_LENGTH);
        return false;
    }
    return true;
}

int ab_PlayOpen(const char *dest, RFCIO_OPTIONS *options, void *area, void *snc)
{
    (void)dest;
    (void)options;
    (void)snc;
    PLA_AREA *a = pla(area);
    a->mode = PLA_RECORD;
    a->datalen = PLA_DATA_LENGTH;
    if (ab_drvalbuf(area, PLA_DATA_LENGTH) != 0)
        return fail(area, RFCIO_ERROR_NOMEM, P_OPEN_NOMEM);
    return 0;
}

int ab_PlayAccept(void *area, void *source, int length)
{
    PLA_AREA *a = pla(area);
    if (source == nullptr || length != (int)sizeof(PLA_SOURCE))
        return fail(area, RFCIO_ERROR_SYSERROR, P_ACCEPT_SOURCE);
    PLA_SOURCE src;
    memcpy(&src, source, sizeof src);
    if (!line_fits(src.table, src.offset))
        return fail(area, RFCIO_ERROR_SYSERROR, P_ACCEPT_LINE);
    a->mode = PLA_PLAYBACK;
    a->table = src.table;
    a->hdrlen = src.offset;
    a->line = 0;
    a->used_up = PLA_NOT_USED_UP;
    a->between = 1;
    a->datalen = PLA_DATA_LENGTH;
    if (ab_drvalbuf(area, PLA_DATA_LENGTH) != 0)
        return fail(area, RFCIO_ERROR_NOMEM, P_ACCEPT_NOMEM);
    if (abrfc_getenv("CPIC_TRACE") != nullptr)
        ab_drvstate(area, 0);
    return 0;
}

int ab_PlayWrite(void *area, void *data, unsigned n, int last)
{
    (void)last;
    PLA_AREA *a = pla(area);
    if (a->mode != PLA_RECORD)
        return 0;
    if (n > a->datalen || a->hdrlen > PLA_HEADER_MAX || !line_fits(a->table, a->hdrlen))
        return fail(area, RFCIO_ERROR_SYSERROR, P_WRITE_LINE);
    auto *line = (unsigned char *)ItAppLine(a->table);
    if (line == nullptr)
        return fail(area, RFCIO_ERROR_NOMEM, P_WRITE_NOMEM);
    // A new line may come from storage that held other data: nothing of it
    // may stay behind the stream, where a replay would read it.
    unsigned leng = ItLeng(a->table);
    memcpy(line, a->header, a->hdrlen);
    memcpy(line + a->hdrlen, data, n);
    memset(line + a->hdrlen + n, 0, leng - a->hdrlen - n);
    unsigned char *k = a->header + PLA_COUNTER;
    uint32_t count = (uint32_t)k[0] << 24 | (uint32_t)k[1] << 16 | (uint32_t)k[2] << 8 | k[3];
    count++;
    k[0] = (unsigned char)(count >> 24);
    k[1] = (unsigned char)(count >> 16);
    k[2] = (unsigned char)(count >> 8);
    k[3] = (unsigned char)count;
    return 0;
}

int ab_PlayRead(void *area, void *buffer, unsigned size, unsigned *length)
{
    PLA_AREA *a = pla(area);
    *length = 0;
    if (a->mode == PLA_RECORD)
        return 0;
    if (!line_fits(a->table, a->hdrlen))
        return fail(area, RFCIO_ERROR_SYSERROR, P_READ_LINE);
    // The recording is used up: the partner has, as it were, ended the
    // conversation. That is its end only where a new request would begin;
    // a line of a request before it means the rest of that request is
    // missing.
    if (a->line >= ItFill(a->table)) {
        if (a->used_up != PLA_CUT_SHORT)
            a->used_up = a->between != 0 ? PLA_USED_UP : PLA_CUT_SHORT;
        return fail(area, RFCIO_ERROR_DEALLOCATED, P_READ_END);
    }
    if (size < PLA_DATA_LENGTH)
        return fail(area, RFCIO_ERROR_SYSERROR, P_READ_SIZE);
    const auto *line = (const unsigned char *)ItGetLine(a->table, a->line + 1);
    if (line == nullptr)
        return fail(area, RFCIO_ERROR_DEALLOCATED, P_READ_END);
    a->line++;
    a->between = 0;
    memcpy(buffer, line + a->hdrlen, PLA_DATA_LENGTH);
    *length = PLA_DATA_LENGTH;
    return 0;
}

int ab_PlayWflush(void *area)
{
    (void)area;
    return 0;
}

int ab_PlayRflush(void *area)
{
    (void)area;
    return 0;
}

void ab_PlayClose(void *area)
{
    (void)area;
}

int ab_PlayWait(void *area, void *buffer, unsigned size, unsigned *length)
{
    (void)area;
    (void)buffer;
    (void)size;
    (void)length;
    return 0;
}

void ab_PlayAbort(void *area)
{
    (void)area;
}

void ab_PlayError(void *area, RFC_LAST_ERROR *record)
{
    (void)area;
    (void)record;
}

void ab_PlayInfo(void *area, void *out)
{
    (void)area;
    (void)out;
}

void ab_PlayChannel(void)
{
    ab_rfcchannel(RFC_CHANNEL_PBK, ab_PlayOpen, ab_PlayAccept, ab_PlayWrite, ab_PlayRead, ab_PlayRflush,
                  ab_PlayWflush, ab_PlayClose, ab_PlayWait, nullptr, ab_PlayAbort, ab_PlayError, 0, nullptr,
                  ab_PlayInfo, nullptr, nullptr, nullptr);
}

int RfcRecord(const char *function, RFC_PARAMETER *exporting, RFC_TABLE *tables, ItHandle table,
              const void *header, unsigned header_length, RFC_CONN_HANDLE caller_handle)
{
    // A header longer than the area keeps, or lines that cannot take a
    // whole buffer behind it, would write past the line: refused before
    // anything is recorded.
    if (header_length > PLA_HEADER_MAX || (header == nullptr && header_length > 0) ||
        !line_fits(table, header_length)) {
        ab_rfcseterr(0, RFCIO_ERROR_SYSERROR, MODULE, P_RECORD_LINE);
        return RFC_INVALID_PARAMETER;
    }
    RFCIO_OPTIONS options;
    memset(&options, ' ', sizeof options);
    RFC_CONN_HANDLE h = ab_rfcopen("EXTERNAL", 8, 0, "EXTERNAL", 8, RFC_CHANNEL_PBK, &options, nullptr);
    PLA_AREA *a = h != 0 ? (PLA_AREA *)ab_drvhandle(h) : nullptr;
    if (a == nullptr) {
        ab_rfcseterr(h, RFCIO_ERROR_NOHANDLE, MODULE, P_RECORD_NOHANDLE);
        return RFC_FAILURE;
    }
    a->table = table;
    a->hdrlen = header_length;
    memset(a->header, 0, sizeof a->header);
    if (header_length > 0)
        memcpy(a->header, header, header_length);
    RFC_CNTL *caller = ab_rfccntl(caller_handle);
    RFC_CNTL *c = ab_rfccntl(h);
    if (caller != nullptr && caller->codepage[0] != 0 && caller->codepage[0] != '*')
        memcpy(c->codepage, caller->codepage, sizeof c->codepage);
    int rc = RfcCall(h, function, exporting, tables);
    RfcClose(h);
    return rc;
}

int ab_RfcPlayback(ItHandle table, unsigned data_offset, RFC_CONN_HANDLE caller_handle)
{
    RFC_CNTL *caller = ab_rfccntl(caller_handle);
    if (caller == nullptr)
        return RFC_CLOSED;
    if (!line_fits(table, data_offset)) {
        ab_rfcseterr(0, RFCIO_ERROR_SYSERROR, MODULE, P_PLAYBACK_LINE);
        return RFC_INVALID_PARAMETER;
    }
    PLA_SOURCE src = {table, data_offset};
    RFC_CONN_HANDLE h = ab_rfcaccept(RFC_CHANNEL_PBK, &src, (int)sizeof src);
    if (h == 0) {
        fprintf(stderr, " ERROR: ACCEPT-HANDLE = NULL \n");
        return RFC_MEMORY_INSUFFICIENT;
    }
    RFC_CNTL *c = ab_rfccntl(h);
    if (c == nullptr) {
        fprintf(stderr, " ERROR: ACCEPT-ACT_CNTL = NULL \n");
        return RFC_MEMORY_INSUFFICIENT;
    }
    // The replay runs as the caller's connection: same destination, logon
    // and code page.
    memcpy(c->dest, caller->dest, sizeof c->dest);
    c->destlen = caller->destlen;
    memcpy(c->convid, caller->convid, sizeof c->convid);
    const RFC_STAT &s = caller->stat;
    if (s.altclient[0] != 0 && s.altclient[0] != ' ')
        memcpy(c->client, s.altclient, sizeof c->client);
    else
        memcpy(c->client, caller->client, sizeof c->client);
    if (s.altuser[0] != 0 && s.altuser[0] != ' ')
        memcpy(c->user, s.altuser, sizeof c->user);
    else
        memcpy(c->user, caller->user, sizeof c->user);
    c->client[sizeof c->client - 1] = 0;
    c->user[sizeof c->user - 1] = 0;
    c->lang = caller->lang;
    if (caller->codepage[0] != '*')
        memcpy(c->codepage, caller->codepage, sizeof c->codepage);
    auto *a = (PLA_AREA *)c->area;
    a->carrier = caller_handle;
    int rc;
    // After a call, answered or not, the next line read begins a new
    // request.
    while ((rc = RfcDispatch(h)) == RFC_OK)
        a->between = 1;
    // The end of the recording reads as a closed connection; a replayed
    // function that itself returns RFC_CLOSED is a failure of the replay,
    // not its end. Lines that end inside a call are a shipment cut short:
    // the calls before them must not pass for the whole.
    uint32_t end = a->used_up;
    RfcClose(h);
    if (end == PLA_CUT_SHORT) {
        ab_rfcmsgset("%s", "Recorded data end inside a call");
        return RFC_FAILURE;
    }
    return rc == RFC_CLOSED && end == PLA_USED_UP ? RFC_OK : rc;
}

RFC_CONN_HANDLE PlaGetCarrier(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || c->channel != RFC_CHANNEL_PBK)
        return 0;
    return ((const PLA_AREA *)c->area)->carrier;
}
