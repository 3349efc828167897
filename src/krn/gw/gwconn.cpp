// Gateway connect protocol.
#include "gwconn.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cpicsupp.h"
#include "dptrace.h"
#include "gwtools.h"
#include "nlsui2.h"
#include "pfclock.h"
#include "sapparam.h"

// Opens connections to a gateway and runs the exchange that starts them: a fixed-size request
// block goes out, an answer block comes back, and the code inside the answer decides whether the
// connection is usable. GwIConnect is the full path; it prepares a registration block where the
// type needs one, connects, sends, reads, checks, echoes the answer on demand and sends the
// registration block last. If no answer arrives, it can fall back to an older form in which a
// datagram asks the gateway to connect back to two local ports. GwIAsyncConnSend does just the
// sending half, and its request area is static and shared between calls. The remaining entry
// points probe a gateway, query it, or connect a dispatcher or work process.
#define MODULE "gwconn"

// Shifting writes the high byte first whatever the byte order of the host: 0x1234 becomes 12 34.
static void put_be16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

static void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Each shifted byte is widened to unsigned first, so a top byte of 0x80 or more does not overflow
// a signed int. The final cast lets negative codes through: FF FF FF FE reads as -2.
static int32_t get_be32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]);
}

// A name in a blank-padded field: up to its first blank, cut to the width.
static void put_name(unsigned char *field, int width, const char *text)
{
    // A null text counts as empty and leaves a field of blanks alone.
    const char *t = text != nullptr ? text : "";
    size_t n = strcspn(t, " ");
    // The field gets no terminating zero. With width 8, "AB CD" becomes "AB" and six blanks, and
    // "ABCDEFGHIJ" becomes "ABCDEFGH".
    memset(field, ' ', (size_t)width);
    memcpy(field, t, n < (size_t)width ? n : (size_t)width);
}

static bool addr_is_zero(const NI_HOSTADR *a) { return a == nullptr || memcmp(a->addr, "\0\0\0\0", 4) == 0; }

// A gateway host for a trace line or the system log: it may be a route
// whose hops carry passwords ("/P/"), which never go out in the clear.
static const char *host_txt(const char *host)
{
    // The result goes straight into %s formats, so a null from NiSecStr is turned into an empty
    // text.
    const char *t = NiSecStr(host != nullptr ? host : "");
    return t != nullptr ? t : "";
}

// Closes a handle that a failed step leaves behind.
static void close_hdl(NI_HDL *hdl)
{
    // Resetting the handle makes a second call do nothing. The cleanup in GwIOldConnect depends on
    // this, because it runs over listeners that may already be closed.
    if (*hdl != NI_INVALID_HDL)
        NiCloseHandle(*hdl);
    *hdl = NI_INVALID_HDL;
}

// The code of a failed connect, as the gateway layer reports it.
static SAP_RETURN_CODE connect_error(NI_RC rc, bool refusedIsConnectFailure)
{
    switch (rc) {
    case NIESERV_UNKNOWN:
        return GW_SERVICE_UNKNOWN;
    case NIEHOST_UNKNOWN:
        return GW_HOST_UNKNOWN;
    // The same refusal has two codes: open_connection passes true and reports GW_CONNECT_FAILED,
    // while the probes pass false and report GW_NI_ERROR.
    case NIECONN_REFUSED:
        return refusedIsConnectFailure ? GW_CONNECT_FAILED : GW_NI_ERROR;
    default:
        return GW_NI_ERROR;
    }
}

// NiConnect with the system-log entries of a failure and the handle check.
static SAP_RETURN_CODE open_connection(const char *function, const char *host, const char *serv, int timeout,
                                       NI_HDL *hdl)
{
    // A local handle is used so that the caller's *hdl stays untouched until the connection has
    // passed its checks.
    NI_HDL h = NI_INVALID_HDL;
    NI_RC rc = NiConnect(host, serv, timeout, &h);
    if (rc != 0) {
        NiErrSet(rc);
        // The code, the host and the service go out as three separate entries, and the host passes
        // through host_txt first because it may be a route with passwords.
        CPIC_SLOG("S0T", function, "NiConnect", "% 4.4d", rc);
        CPIC_SLOG("S0R", function, "NiConnect", "%s", host_txt(host));
        CPIC_SLOG("S0S", function, "NiConnect", "%s", serv);
        return connect_error(rc, true);
    }
    // Even after a successful NiConnect the handle must lie between 0 and NI_MAX_HDLS - 1; one
    // outside that range is closed and reported as BAD_NI_HANDLE.
    if (h < 0 || h >= NI_MAX_HDLS) {
        CPIC_TRC_ERR(MODULE, "%s: bad handle %d", function, h);
        NiCloseHandle(h);
        return BAD_NI_HANDLE;
    }
    *hdl = h;
    return 0;
}

SAP_RETURN_CODE GwIConnectToGw(const char *gwHost, const NI_HOSTADR *gwAddr, const char *gwServ, NI_HDL *hdl,
                               int timeout)
{
    char host[GW_HOST_MAX + 1], serv[GW_SERV_MAX + 1];
    const char *from = gwHost;
    // The name takes precedence. The address matters only when the name is null or empty, and then
    // a zero address ends the call before a connection is tried.
    if (gwHost == nullptr || gwHost[0] == 0) {
        if (addr_is_zero(gwAddr))
            return GW_HOST_UNKNOWN;
        // open_connection accepts a name only, so the address is turned back into one here.
        from = NiAddrToHost(gwAddr);
        if (from == nullptr) {
            CPIC_TRC_ERR(MODULE, "GwIConnectToGw: NiAddrToHost failed");
            return C_NIADDRTOHOST;
        }
    }
    StrCopy(host, from, GW_HOST_MAX);
    StrCopy(serv, gwServ, GW_SERV_MAX);
    CPIC_TRC(2, "GwIConnectToGw: connect to gateway >%s< >%s<\n", host_txt(host), serv);
    return open_connection("GwIConnectToGw", host, serv, timeout, hdl);
}

// ---- the request ----

SAP_RETURN_CODE GwIGenConnBuffer(unsigned char *area, int size, int *length, GW_CONN_TYPE type, const char *myHost,
                                 const NI_HOSTADR *myAddr, const char *tpName, const unsigned char *convId,
                                 short connIdx, const char *codePage)
{
    // Checked before the first write, because the block is filled at fixed offsets up to
    // GW_CONN_BUFFER_LN.
    if (area == nullptr || size < GW_CONN_BUFFER_LN)
        return INTERNAL_ERROR;
    NI_HOSTADR own;
    // A given address is used unchanged; otherwise myHost is resolved, and failure there ends the
    // call with the area still untouched.
    if (myAddr != nullptr) {
        own = *myAddr;
    } else {
        NI_RC rc = NiHostToAddr(myHost, &own);
        if (rc != 0) {
            NiErrSet(rc);
            CPIC_TRC_ERR(MODULE, "GwIGenConnBuffer: NiHostToAddr (rc=%d)", rc);
            return C_NIHOSTTOADDR;
        }
    }
    // Bytes not set below go out as zero. Among them are 58 to 62, where an answer carries its
    // error code and echo flag.
    memset(area, 0, GW_CONN_BUFFER_LN);
    area[0] = 2;
    area[1] = type;
    memcpy(area + 2, own.addr, 4);
    const char *tp = tpName != nullptr ? tpName : "";
    // The program name is stored twice with different limits: "ABCDEFGHIJ" gives "ABCDEFGHI" with
    // a zero byte at offset 10, and "ABCDEFGH" without one at offset 38.
    int tpLen = (int)strcspn(tp, " ");
    // 10-19: at most 9 characters, then a zero byte; the rest stays 0
    memcpy(area + 10, tp, (size_t)(tpLen < 9 ? tpLen : 9));
    // Exactly four characters are sent, without a terminator. A null or shorter code page is
    // replaced by "1100", so memcpy never reads past a short string.
    memcpy(area + 20, codePage != nullptr && strlen(codePage) >= 4 ? codePage : "1100", 4);
    put_name(area + 30, 8, myHost);
    put_name(area + 38, 8, tp);
    if (convId != nullptr)
        memcpy(area + 46, convId, 8);
    else
        memset(area + 46, ' ', 8);
    area[54] = GW_APPC_VERSION;
    area[55] = GW_ACCEPT_OFFERED;
    // A negative index keeps its 16-bit pattern: the -1 that GwIAsyncConnSend passes goes out as
    // FF FF.
    put_be16(area + 56, (unsigned)(unsigned short)connIdx);
    if (length != nullptr)
        *length = GW_CONN_BUFFER_LN;
    return 0;
}

// A field of the registration block: the text, a zero byte, blanks. A text
// that does not fit whole (or would be read as ending at a blank) fails
// with 777, whose record names the field.
static SAP_RETURN_CODE reg_field(unsigned char *field, int width, const char *text, const char *name, bool whole)
{
    const char *t = text != nullptr ? text : "";
    int len = (int)strlen(t);
    // The two modes treat a blank differently: "AB CD" is stored as "AB" when whole is false and
    // refused when whole is true.
    int used = whole ? len : (int)strcspn(t, " ");
    // One byte of the width is reserved for the zero, so a field of width 9 would take 8
    // characters and refuse 9.
    if (used > width - 1 || (whole && strchr(t, ' ') != nullptr)) {
        CPIC_ERR(GW_COMP, CPIC_COMP_VERSION, MODULE, CPIC_RC_NET_CONV, name, NLSUI_TOOLONG);
        return CPIC_RC_NET_CONV;
    }
    // Writes just the text and its zero byte. The blanks behind them come from the memset in
    // GwIGenRegBlock, which therefore has to run first.
    memcpy(field, t, (size_t)used);
    field[used] = 0;
    return 0;
}

// Lays out host and program id for the block that GwIConnect sends once the gateway has accepted
// the request. On a non-zero result the block may be half filled and must not be sent.
SAP_RETURN_CODE GwIGenRegBlock(unsigned char *block, const char *myHost, const char *programId)
{
    memset(block, ' ', GW_REG_BLOCK_LN);
    // The host may be cut at its first blank, but the program id at offset 128 must fit whole,
    // since a shortened id would register a different name.
    SAP_RETURN_CODE rc = reg_field(block, GW_REG_HOST_MAX + 1, myHost, "my_hostname", false);
    if (rc == 0)
        rc = reg_field(block + 128, GW_REG_PROGRAM_MAX + 1, programId, "my_service", true);
    return rc;
}

// ---- the answer ----

int GwIValidErrRecord(const unsigned char *record, int length)
{
    // Both patterns include the closing zero byte, so comparing six bytes also proves that the
    // text ends there.
    static const unsigned char ascii[6] = {'*', 'E', 'R', 'R', '*', 0};
    static const unsigned char ebcdic[6] = {0x5C, 0xC5, 0xD9, 0xD9, 0x5C, 0};
    // Twelve bytes is the least that holds two six-byte frames without overlap; the upper limit is
    // the largest record ErrInfo keeps.
    if (record == nullptr || length < 12 || length > ERR_INFO_MAX)
        return 0;
    // The opening frame selects the character set, and the closing frame must match the same one.
    // A record that begins in ASCII and ends in EBCDIC is refused.
    const unsigned char *eye = memcmp(record, ascii, 6) == 0 ? ascii : memcmp(record, ebcdic, 6) == 0 ? ebcdic : nullptr;
    if (eye == nullptr || memcmp(record + length - 6, eye, 6) != 0)
        return 0;
    int zeros = 0;
    // Each field ends in a zero byte, even an empty one, and zero is the same in both character
    // sets. A 12-byte input with two correct frames has just 2 zeros and fails here, so a reader
    // stepping through 21 texts stays inside the record.
    for (int i = 0; i < length; i++)
        zeros += record[i] == 0;
    return zeros >= ERR_FIELDS;
}

SAP_RETURN_CODE GwIConnCheckAnsw(const unsigned char *answer, int length, unsigned char *partnerVersion,
                                 unsigned char *acceptInfo, unsigned char *echo, unsigned char *snc,
                                 char *partnerCodePage)
{
    // This length check covers the fixed offsets read below, up to byte 62. It must stay ahead of
    // them, because a short read leaves the rest of the caller's buffer unset.
    if (answer == nullptr || length < GW_CONN_BUFFER_LN) {
        CPIC_TRC_ERR(MODULE, "GwIConnCheckAnsw: incomplete answer from gateway");
        return INTERNAL_ERROR;
    }
    // The code is examined before the other fields. When it is not zero the output parameters are
    // left as they were, so callers should preset them.
    int32_t code = get_be32(answer + 58);
    if (code != 0) {
        CPIC_TRC_ERR(MODULE, "GwIConnCheckAnsw: received error code %d from gateway", code);
        // The gateway's error information is taken only as a whole record;
        // anything else is traced and dropped.
        int tail = length - GW_CONN_BUFFER_LN;
        // Bytes beyond the fixed block are the optional error record: an answer of 200 bytes with
        // a 64-byte block leaves a tail of 136.
        if (tail > 0) {
            if (GwIValidErrRecord(answer + GW_CONN_BUFFER_LN, tail))
                ErrCpNetToInt(answer + GW_CONN_BUFFER_LN, tail);
            else
                CPIC_TRC_ERR(MODULE, "GwIConnCheckAnsw: no valid error info from gateway (%d bytes)", tail);
        }
        // The gateway's own number becomes the return code unchanged, so a caller can receive
        // values that are not set in this code.
        return code;
    }
    unsigned char info = answer[55];
    if (partnerVersion != nullptr)
        *partnerVersion = answer[54];
    CPIC_TRC(2, "GwIConnCheckAnsw: rem appchdr version: %d\n", answer[54]);
    if (acceptInfo != nullptr)
        *acceptInfo = info;
    CPIC_TRC(2, "GwIConnCheckAnsw: rem accept info: 0x%x\n", info);
    // The code page bytes mean something only when the accept flag is set; otherwise the caller
    // gets four zero bytes. The field has no terminator in either case.
    if (partnerCodePage != nullptr) {
        if (info & GW_ACCEPT_CODE_PAGE)
            memcpy(partnerCodePage, answer + 20, 4);
        else
            memset(partnerCodePage, 0, 4);
    }
    // The precision of 4 stops the output at the end of the field, which is not a terminated
    // string.
    if (info & GW_ACCEPT_CODE_PAGE)
        CPIC_TRC(2, "GwIConnCheckAnsw: rem code page: >%.*s<\n", 4, (const char *)answer + 20);
    if (echo != nullptr)
        *echo = answer[62];
    CPIC_TRC(2, "GwIConnCheckAnsw: rem echo data: %d\n", answer[62]);
    // The flag is set to 1 here but not cleared in the other case, so the caller has to start it
    // at 0, as GwIConnect does with sncFlag.
    if (info & GW_ACCEPT_SNC) {
        if (snc != nullptr)
            *snc = 1;
        CPIC_TRC(2, "GwIConnCheckAnsw: found GW_ACCEPT_SNC\n");
    }
    return 0;
}

SAP_RETURN_CODE GwIAsyncCheckAnsw(const unsigned char *answer, int length, unsigned char *partnerVersion,
                                  unsigned char *acceptInfo, unsigned char *echo, unsigned char *snc,
                                  char *partnerCodePage)
{
    // The request of GwIAsyncConnSend is built by the same function as that of GwIConnect, so the
    // same check serves its answer.
    return GwIConnCheckAnsw(answer, length, partnerVersion, acceptInfo, echo, snc, partnerCodePage);
}

// ---- the exchange ----

static SAP_RETURN_CODE write_all(const char *function, NI_HDL *hdl, const unsigned char *data, int length,
                                 int timeout)
{
    int written = 0;
    NI_RC rc = NiWrite(*hdl, data, length, timeout, &written);
    if (rc == 0)
        return 0;
    NiErrSet(rc);
    CPIC_TRC_ERR(MODULE, "%s: NiWrite failed, rc: %d", function, rc);
    // The handle is closed here and the caller's variable reset, which is why callers return at
    // once on an error without closing it themselves.
    close_hdl(hdl);
    return NI_WRITE_FAILED;
}

static int64_t now_ms(void)
{
    struct timespec ts;
    // The monotonic clock is unaffected by changes to the system time, which would otherwise
    // stretch or shorten the deadline in read_answer.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// One answer of the exchange. The request offers PING, so the gateway may
// ping first: the network interface answers it, and the read goes on within
// what is left of the time-out (-1: no limit).
static NI_RC read_answer(const char *function, NI_HDL hdl, void *buffer, int size, int timeout, int *got)
{
    // The end time is fixed once, before the first read. Restarting the full time-out after each
    // ping would let a gateway that keeps pinging hold the caller forever.
    int64_t deadline = timeout < 0 ? -1 : now_ms() + timeout;
    for (;;) {
        NI_RC rc = NiRead(hdl, buffer, size, timeout, got);
        if (rc != NIEPING)
            return rc;
        CPIC_TRC(2, "%s: ping received\n", function);
        if (deadline >= 0) {
            // With a time-out of 10000 and a ping after 3000 ms, the next read gets 7000. Once the
            // deadline has passed the value is held at 0, because a negative one would mean no
            // limit.
            int64_t left = deadline - now_ms();
            timeout = left > 0 ? (int)left : 0;
        }
    }
}

// Types for which GwIConnect builds the registration block before connecting and sends it after
// the answer; the two places must agree, or an unset block would go out.
static bool is_registration(GW_CONN_TYPE type)
{
    return type == REGISTER_TP || type == GET_NO_REGISTER_TP || type == CANCEL_REGISTER_TP;
}

// On success of the normal path hdl and hdl2 receive the same handle, so it must be closed once.
// After the fallback to GwIOldConnect they are two separate connections, and each needs closing.
SAP_RETURN_CODE GwIConnect(GW_CONN_TYPE type, const char *gwHost, const NI_HOSTADR *gwAddr, const char *gwServ,
                           const char *myHost, const NI_HOSTADR *myAddr, const char *tpName,
                           const unsigned char *convId, NI_HDL *hdl, NI_HDL *hdl2, unsigned char *partnerVersion,
                           int *pingPong, unsigned char *acceptInfo, int timeout, unsigned char compatibility,
                           unsigned char *snc, short connIdx, const char *codePage, char *partnerCodePage)
{
    static const char fn[] = "GwIConnect";
    unsigned char block[GW_REG_BLOCK_LN];
    // A program id the registration block cannot carry whole is refused
    // before anything goes to the gateway.
    if (is_registration(type)) {
        SAP_RETURN_CODE rc = GwIGenRegBlock(block, myHost, tpName);
        if (rc != 0)
            return rc;
    }
    NI_HDL h = NI_INVALID_HDL;
    SAP_RETURN_CODE rc = GwIConnectToGw(gwHost, gwAddr, gwServ, &h, timeout);
    if (rc != 0)
        return rc;
    // Cleared early so that later failures and the fallback, which does not report SNC, leave a
    // definite 0.
    if (snc != nullptr)
        *snc = 0;
    unsigned char request[GW_CONN_BUFFER_LN];
    int requestLength = 0;
    rc = GwIGenConnBuffer(request, sizeof request, &requestLength, type, myHost, myAddr, tpName, convId, connIdx,
                          codePage);
    if (rc != 0) {
        close_hdl(&h);
        return rc;
    }
    // The clock is read only when the caller wants the time. The interval covers writing the
    // request, waiting for the answer and checking it, but not the echo.
    uint32_t t0 = pingPong != nullptr ? PfStatisticClock() : 0;
    if ((rc = write_all(fn, &h, request, requestLength, timeout)) != 0)
        return rc;
    // Larger than the request, because an error answer can carry an error record behind the fixed
    // block.
    unsigned char answer[GW_CONN_ANSWER_MAX];
    int got = 0;
    NI_RC nrc = read_answer(fn, h, answer, sizeof answer, timeout, &got);
    if (nrc != 0) {
        // No answer: an old gateway may still take the datagram connect.
        close_hdl(&h);
        // The fallback needs both a client or remote-gateway type and the compatibility flag.
        // Registrations and other types end here with NI_READ_FAILED.
        if (!((type == NORMAL_CLIENT || type == REMOTE_GATEWAY) && compatibility))
            return NI_READ_FAILED;
        const char *host = gwHost;
        char routeHost[GW_HOST_MAX + 1];
        // The old connect sends a datagram directly to one host and cannot pass through routers,
        // so a route is accepted only if it names a single host.
        if (host != nullptr && strlen(host) > 3 && strncmp(host, "/H/", 3) == 0) {
            if (GwHostsInRoute(host) != 1) {
                CPIC_TRC_ERR(MODULE, "GwIConnect: no old connect with route");
                return INTERNAL_ERROR;
            }
            host = GwLastHostInRoute(host);
            if (host == nullptr) {
                CPIC_TRC_ERR(MODULE, "GwIConnect: no host in route");
                return INTERNAL_ERROR;
            }
            // The host of the hop ends where its next part ("/S/...") begins.
            size_t n = strcspn(host, "/");
            if (n > GW_HOST_MAX)
                n = GW_HOST_MAX;
            memcpy(routeHost, host, n);
            routeHost[n] = 0;
            host = routeHost;
        }
        CPIC_TRC(2, "GwIConnect: new connect failed, try old one\n");
        // The old form returns none of these values, so the outputs are given fixed ones: no ping
        // time, the own protocol version, no accept flags and an empty code page.
        if (pingPong != nullptr)
            *pingPong = 0;
        if (partnerVersion != nullptr)
            *partnerVersion = GW_APPC_VERSION;
        if (acceptInfo != nullptr)
            *acceptInfo = 0;
        if (partnerCodePage != nullptr)
            memset(partnerCodePage, 0, 4);
        return GwIOldConnect(host, gwAddr, gwServ, myHost, myAddr, tpName, convId, hdl, hdl2, timeout);
    }
    // Preset because GwIConnCheckAnsw leaves some outputs alone, such as the SNC flag when the
    // gateway does not offer it.
    unsigned char version = 0, info = 0, echo = 0, sncFlag = 0;
    char cp[4];
    rc = GwIConnCheckAnsw(answer, got, &version, &info, &echo, &sncFlag, cp);
    if (rc != 0) {
        close_hdl(&h);
        return rc;
    }
    uint32_t t1 = pingPong != nullptr ? PfStatisticClock() : 0;
    // The echo returns exactly the bytes received, got of them, rather than the fixed block
    // length. A failed write has already closed h.
    if (echo && (rc = write_all(fn, &h, answer, got, timeout)) != 0)
        return rc;
    // The registration block must follow the echo on the wire, and it is sent only after the
    // gateway has accepted the request.
    if (is_registration(type) && (rc = write_all(fn, &h, block, GW_REG_BLOCK_LN, timeout)) != 0)
        return rc;
    CPIC_TRC(2, "GwIConnect: connect to gateway o.k.\n");
    if (partnerVersion != nullptr)
        *partnerVersion = version;
    if (acceptInfo != nullptr)
        *acceptInfo = info;
    if (snc != nullptr)
        *snc = sncFlag;
    if (partnerCodePage != nullptr)
        memcpy(partnerCodePage, cp, 4);
    // The handle is passed on only after the last write has succeeded, so the caller does not see
    // one that was closed along the way.
    if (hdl != nullptr)
        *hdl = h;
    if (hdl2 != nullptr)
        *hdl2 = h;
    if (pingPong != nullptr) {
        *pingPong = (int)(t1 - t0);
        CPIC_TRC(2, "GwIConnect: %d usec for ping pong\n", *pingPong);
    }
    return 0;
}

// Reads the answer on an existing connection. The handle stays open in each outcome, so closing it
// remains the caller's task.
SAP_RETURN_CODE GwIReadNoRegAnsw(NI_HDL hdl, int timeout, short counters[4])
{
    // The extra byte exposes a longer answer: got then exceeds GW_NO_REGISTRATION_LN and the
    // answer is refused instead of passing as a complete one.
    unsigned char answer[GW_NO_REGISTRATION_LN + 1];
    int got = 0;
    // Cleared before the read so that a failure leaves zeros and not old values.
    for (int i = 0; i < 4; i++)
        counters[i] = 0;
    NI_RC rc = read_answer("GwIReadNoRegAnsw", hdl, answer, sizeof answer, timeout, &got);
    if (rc != 0) {
        NiErrSet(rc);
        CPIC_TRC_ERR(MODULE, "GwIReadNoRegAnsw: NiRead failed, rc: %d", rc);
        return NI_READ_FAILED;
    }
    // Four counters and nothing else: any other length is no answer at all.
    if (got != GW_NO_REGISTRATION_LN) {
        CPIC_TRC_ERR(MODULE, "GwIReadNoRegAnsw: readlen(%d) <> GW_NO_REGISTRATION_LN(%d)", got,
                     GW_NO_REGISTRATION_LN);
        return INTERNAL_ERROR;
    }
    // High byte first: 01 02 gives 258. The cast to short makes FF FF come out as -1.
    for (int i = 0; i < 4; i++)
        counters[i] = (short)(answer[2 * i] << 8 | answer[2 * i + 1]);
    return 0;
}

// ---- the first half alone ----

static unsigned char async_request[GW_CONN_ANSWER_MAX];

// Sends the request without waiting for the answer. The request pointer handed out refers to the
// static area, so the caller must not free it, and a further call overwrites it.
SAP_RETURN_CODE GwIAsyncConnSend(GW_CONN_TYPE type, const char *gwHost, const NI_HOSTADR *gwAddr,
                                 const char *gwServ, const char *myHost, const NI_HOSTADR *myAddr,
                                 const char *tpName, NI_HDL *hdl, NI_HDL *hdl2, void *reserved,
                                 unsigned char **request, int *requestLength, int *written, int connectTimeout,
                                 int writeTimeout, const char *codePage)
{
    (void)reserved;
    NI_HDL h = NI_INVALID_HDL;
    SAP_RETURN_CODE rc = GwIConnectToGw(gwHost, gwAddr, gwServ, &h, connectTimeout);
    if (rc != 0)
        return rc;
    int length = 0;
    // Without a conversation id the field is filled with blanks, and the index -1 goes out as FF
    // FF.
    rc = GwIGenConnBuffer(async_request, sizeof async_request, &length, type, myHost, myAddr, tpName, nullptr, -1,
                          codePage);
    if (rc != 0) {
        close_hdl(&h);
        return rc;
    }
    int sent = 0;
    NI_RC nrc = NiWrite(h, async_request, length, writeTimeout, &sent);
    // The outputs are filled before the result is examined, because after a time-out the caller
    // needs the handle, the request and the count to continue.
    if (hdl != nullptr)
        *hdl = h;
    if (hdl2 != nullptr)
        *hdl2 = h;
    if (request != nullptr)
        *request = async_request;
    if (requestLength != nullptr)
        *requestLength = length;
    if (written != nullptr)
        *written = sent;
    // With 20 of 64 bytes written, the caller still has to send 44 bytes starting at request + 20.
    // The static area must not be reused until that is done.
    if (nrc == NIETIMEOUT)
        return GW_TIMEOUT;  // the connection stays open for the rest
    if (nrc != 0) {
        NiErrSet(nrc);
        CPIC_TRC_ERR(MODULE, "GwIAsyncConnSend: NiWrite failed, rc: %d", nrc);
        // The handles were already handed out above, so they are taken back here; otherwise the
        // caller would be left with the number of a closed connection.
        close_hdl(&h);
        if (hdl != nullptr)
            *hdl = NI_INVALID_HDL;
        if (hdl2 != nullptr)
            *hdl2 = NI_INVALID_HDL;
        return NI_WRITE_FAILED;
    }
    return 0;
}

// ---- the datagram connect of old gateways ----

SAP_RETURN_CODE GwIOldConnect(const char *gwHost, const NI_HOSTADR *gwAddr, const char *gwServ, const char *myHost,
                              const NI_HOSTADR *myAddr, const char *tpName, const unsigned char *convId,
                              NI_HDL *hdl, NI_HDL *hdl2, int timeout)
{
    // Index 0 stands for the connection to the gateway's reader and index 1 for the one to its
    // writer, in the listeners, ports and connections alike.
    NI_HDL listen[2] = {NI_INVALID_HDL, NI_INVALID_HDL}, conn[2] = {NI_INVALID_HDL, NI_INVALID_HDL};
    unsigned short port[2];
    // Closes what has been opened so far and returns its argument, so an error exit is one
    // statement. Unused slots hold NI_INVALID_HDL and are skipped by close_hdl.
    auto fail = [&](SAP_RETURN_CODE code) {
        for (int i = 0; i < 2; i++) {
            close_hdl(&listen[i]);
            close_hdl(&conn[i]);
        }
        return code;
    };
    // Both ports must be listening before the datagram leaves, since it tells the gateway where to
    // connect.
    for (int i = 0; i < 2; i++) {
        unsigned short p = 0xFFFF;
        NI_RC rc = Ni2Listen(&p, &listen[i]);
        if (rc != 0) {
            NiErrSet(rc);
            CPIC_TRC_ERR(MODULE, "GwIOldConnect: Ni2Listen (rc=%d)", rc);
            return fail(GW_NI_ERROR);
        }
        // Keeps the port in the form that is later copied byte for byte into the message, without
        // another conversion.
        port[i] = NiNetServno(p);
    }
    NI_HOSTADR own;
    NI_RC rc = NiHostToAddr(myHost, &own);
    if (rc != 0) {
        NiErrSet(rc);
        CPIC_TRC_ERR(MODULE, "GwIOldConnect: NiHostToAddr (rc=%d)", rc);
        return fail(C_NIHOSTTOADDR);
    }
    // The gateway that the datagram goes to is the only peer taken on the ports.
    NI_HOSTADR gateway;
    // The same preference as in the send below, a given address before the name, so the peer check
    // refers to the gateway the datagram is addressed to.
    if (!addr_is_zero(gwAddr)) {
        gateway = *gwAddr;
    } else if ((rc = NiHostToAddr(gwHost, &gateway)) != 0) {
        NiErrSet(rc);
        CPIC_TRC_ERR(MODULE, "GwIOldConnect: NiHostToAddr (rc=%d)", rc);
        return fail(C_NIHOSTTOADDR);
    }
    unsigned char msg[GW_OLD_CONNECT_LN];
    memset(msg, 0, sizeof msg);
    msg[0] = 4;  // datagram version
    msg[1] = 1;  // CONNECT
    // The own address is written twice, each time followed by a port: bytes 2 to 7 announce the
    // reader's connection and bytes 27 to 32 the writer's.
    memcpy(msg + 2, own.addr, 4);
    memcpy(msg + 6, &port[0], 2);
    memcpy(msg + 27, own.addr, 4);
    memcpy(msg + 31, &port[1], 2);
    // The names fill bytes 52 to 59 and 61 to 68. Bytes 60 and 69 keep the zero from the memset
    // and so terminate them.
    put_name(msg + 52, 8, myHost);
    put_name(msg + 61, 8, tpName);
    msg[70] = GW_APPC_VERSION;
    if (convId != nullptr)
        memcpy(msg + 71, convId, 8);
    else
        memset(msg + 71, ' ', 8);
    // Only this field takes the address passed by the caller. The two port announcements use the
    // address resolved from myHost, so the gateway must be able to reach that one.
    memcpy(msg + 79, (myAddr != nullptr ? myAddr : &own)->addr, 4);
    CPIC_TRC(2, "GwIOldConnect: prepare message with sin infos\n");
    rc = !addr_is_zero(gwAddr) ? NiDg2Send(msg, sizeof msg, gwAddr, gwServ, 0)
                               : NiDgSend(msg, sizeof msg, gwHost, gwServ, 0);
    if (rc != 0) {
        NiErrSet(rc);
        CPIC_TRC_ERR(MODULE, "GwIOldConnect: NiDgSend (rc=%d)", rc);
        return fail(NI_DG_SEND_FAILED);
    }
    CPIC_TRC(2, "GwIOldConnect: send message to gw_read\n");
    static const char *const names[2] = {"gwrd", "gwwr"};
    for (int i = 0; i < 2; i++) {
        NI_HOSTADR peer;
        // The reader's connection is accepted first, then the writer's. The time-out applies to
        // each accept, so a value of 30000 can add up to 60000 for both.
        rc = NiAccept(listen[i], timeout, &conn[i], &peer);
        // One connection per port is enough, so the listener is closed whether or not the accept
        // succeeded.
        close_hdl(&listen[i]);
        if (rc != 0) {
            NiErrSet(rc);
            CPIC_TRC_ERR(MODULE, "GwIOldConnect: NiAccept for %s socket failed", names[i]);
            return fail(GW_NI_ERROR);
        }
        // The port is open to whoever finds it, so the sender's address is compared with the
        // gateway's. A gateway that connects from a different address of its own is refused too.
        if (memcmp(peer.addr, gateway.addr, 4) != 0) {
            CPIC_TRC_ERR(MODULE, "GwIOldConnect: %s socket: connection from %s is not the gateway", names[i],
                         NiAdrToStr(&peer));
            return fail(GW_NI_ERROR);
        }
        CPIC_TRC(2, "GwIOldConnect: connect to %s o.k.\n", i == 0 ? "gw_read" : "gw_write");
    }
    if (hdl != nullptr)
        *hdl = conn[0];
    if (hdl2 != nullptr)
        *hdl2 = conn[1];
    return 0;
}

// ---- probes ----

// A zero-filled 64-byte block on a connection of its own.
static SAP_RETURN_CODE probe_connect(const char *function, const char *gwHost, const char *gwServ, int timeout,
                                     NI_HDL *hdl)
{
    // In contrast to open_connection, a failure here writes no system-log entries, just a trace
    // line at level 2.
    NI_RC rc = NiConnect(gwHost, gwServ, timeout, hdl);
    if (rc == 0)
        return 0;
    NiErrSet(rc);
    CPIC_TRC(2, "%s: no connect to gw\n", function);
    return connect_error(rc, false);
}

// A result of 0 means that the gateway took the connection and the block. No answer is read, so it
// says nothing about how the gateway handled the request.
SAP_RETURN_CODE GwCheck2(const char *gwHost, const char *gwServ, int timeout)
{
    CPIC_TRC(2, "GwCheck2: check gateway >%s< >%s<\n", host_txt(gwHost), gwServ != nullptr ? gwServ : "");
    NI_HDL h = NI_INVALID_HDL;
    SAP_RETURN_CODE rc = probe_connect("GwCheck2", gwHost, gwServ, timeout, &h);
    if (rc != 0)
        return rc;
    // The initializer sets two bytes, and the language fills the rest of the array with zeros.
    unsigned char block[GW_CONN_BUFFER_LN] = {2, CHECK_GATEWAY};
    if ((rc = write_all("GwCheck2", &h, block, sizeof block, timeout)) != 0)
        return rc;
    close_hdl(&h);
    CPIC_TRC(2, "GwCheck2: connect to gw o.k.\n");
    return 0;
}

// The 10000 applies to the connect and to the write separately.
SAP_RETURN_CODE GwCheck(const char *gwHost, const char *gwServ) { return GwCheck2(gwHost, gwServ, 10000); }

// The information answer is awaited as long as the request may take to
// write, never without limit.
#define GW_INFO_TIMEOUT 10000

// Asks on a connection of its own and closes it before looking at the result of the read, so the
// later error exits have nothing to release.
SAP_RETURN_CODE GwInfo(const char *gwHost, const char *gwServ, int32_t *info)
{
    CPIC_TRC(2, "GwInfo: get information about gateway >%s< >%s<\n", host_txt(gwHost),
             gwServ != nullptr ? gwServ : "");
    NI_HDL h = NI_INVALID_HDL;
    SAP_RETURN_CODE rc = probe_connect("GwInfo", gwHost, gwServ, 10, &h);
    if (rc != 0)
        return rc;
    unsigned char block[GW_CONN_BUFFER_LN] = {0, SEND_INFO};
    if ((rc = write_all("GwInfo", &h, block, sizeof block, GW_INFO_TIMEOUT)) != 0)
        return rc;
    int got = 0;
    NI_RC nrc = NiRead(h, block, sizeof block, GW_INFO_TIMEOUT, &got);
    close_hdl(&h);
    if (nrc != 0) {
        NiErrSet(nrc);
        CPIC_TRC_ERR(MODULE, "GwInfo: NiRead failed, rc: %d", nrc);
        return NI_READ_FAILED;
    }
    // The information sits at bytes 2-5: a shorter answer has none, and the
    // block would still hold our own request.
    if (got < 6) {
        CPIC_TRC_ERR(MODULE, "GwInfo: incomplete answer from gateway (%d bytes)", got);
        return INTERNAL_ERROR;
    }
    // The four bytes are copied as they arrived, with no change of byte order, unlike the fields
    // read through get_be32. memcpy also avoids a misaligned read at offset 2.
    if (info != nullptr)
        memcpy(info, block + 2, 4);
    return 0;
}

// The gateway of the own system: service "sapgw" and the two-digit system
// number from the profile parameter SAPSYSTEM ("00" without a valid one).
#define GW_DP_TIMEOUT 60000

NI_RC GwDpNiConnect(NI_HDL *hdl)
{
    const char *sys = sapgparam("SAPSYSTEM");
    char serv[8] = "sapgw00";
    // Replaces the two digits at offset 5: SAPSYSTEM "07" gives "sapgw07", while "7" or "A1"
    // leaves "sapgw00". The eight bytes hold seven characters and the zero.
    if (sys != nullptr && strlen(sys) == 2 && sys[0] >= '0' && sys[0] <= '9' && sys[1] >= '0' && sys[1] <= '9')
        memcpy(serv + 5, sys, 2);
    NI_HDL h = NI_INVALID_HDL;
    NI_RC rc = NiBufConnect("localhost", serv, GW_DP_TIMEOUT, &h);
    if (rc != 0) {
        CPIC_TRC_ERR(MODULE, "GwDpNiConnect: NiConnect (rc=%d)", rc);
        return rc;
    }
    NIBUF *buf = nullptr;
    rc = NiBufAlloc(&buf, GW_CONN_BUFFER_LN, "GwDpNiConnect");
    if (rc == 0) {
        memset(buf->data, 0, GW_CONN_BUFFER_LN);
        buf->data[1] = CONNECT_DISP;
        buf->len = GW_CONN_BUFFER_LN;
        rc = NiBufSend(h, &buf, GW_DP_TIMEOUT);
        // NiBufSend gets the address of the pointer and may change it, so the buffer is freed here
        // only if the pointer is still set.
        if (buf != nullptr)
            NiBufFree(&buf);
    }
    if (rc != 0)
        CPIC_TRC_ERR(MODULE, "GwDpNiConnect: NiWrite (rc=%d)", rc);
    if (hdl != nullptr)
        *hdl = h;
    return 0;
}

// The work-process connect waits for its answer as long as for the connect.
#define GW_WP_TIMEOUT 30000

SAP_RETURN_CODE GwConnectSapWp(short index, const char *gwHost, const char *gwServ, NI_HDL *hdl, int32_t pid,
                               int32_t *partnerPid)
{
    static const char fn[] = "GwConnectSapWp";
    // Both names are checked up front because they go into a %s format and on to the connect
    // without a further test.
    if (gwHost == nullptr) {
        CPIC_TRC_ERR(MODULE, "GwConnectSapWp: bad parameter gw_hostname");
        return GW_HOST_UNKNOWN;
    }
    if (gwServ == nullptr) {
        CPIC_TRC_ERR(MODULE, "GwConnectSapWp: bad parameter gw_service");
        return GW_SERVICE_UNKNOWN;
    }
    CPIC_TRC(2, "GwConnectSapWp: connect to gateway >%s< >%s<\n", host_txt(gwHost), gwServ);
    NI_HDL h = NI_INVALID_HDL;
    SAP_RETURN_CODE rc = open_connection(fn, gwHost, gwServ, GW_WP_TIMEOUT, &h);
    if (rc != 0)
        return rc;
    // Sized for an answer with an error record behind it, but just the first GW_CONN_BUFFER_LN
    // bytes are cleared and sent.
    unsigned char block[GW_CONN_ANSWER_MAX];
    memset(block, 0, GW_CONN_BUFFER_LN);
    block[0] = 2;
    block[1] = CONNECT_SAP_WP;
    // Index and process id go out high byte first: a pid of 4660 fills bytes 4 to 7 with 00 00 12
    // 34.
    put_be16(block + 2, (unsigned)(unsigned short)index);
    put_be32(block + 4, (uint32_t)pid);
    if ((rc = write_all(fn, &h, block, GW_CONN_BUFFER_LN, GW_WP_TIMEOUT)) != 0)
        return rc;
    int got = 0;
    // Byte 55 of this request stays zero, so no ping is offered. An NIEPING result would count as
    // a failed read, unlike in read_answer.
    NI_RC nrc = NiRead(h, block, sizeof block, GW_WP_TIMEOUT, &got);
    if (nrc != 0) {
        NiErrSet(nrc);
        CPIC_TRC_ERR(MODULE, "GwConnectSapWp: NiRead failed, rc: %d", nrc);
        close_hdl(&h);
        return NI_READ_FAILED;
    }
    // The answer overwrites the request in the same buffer. After a short read the fields below
    // could still hold the values sent, so such an answer is refused.
    if (got < GW_CONN_BUFFER_LN) {
        CPIC_TRC_ERR(MODULE, "GwConnectSapWp: incomplete answer from gateway");
        close_hdl(&h);
        return INTERNAL_ERROR;
    }
    int32_t code = get_be32(block + 58);
    if (code != 0) {
        CPIC_TRC_ERR(MODULE, "GwConnectSapWp: received error code %d from gateway", code);
        int tail = got - GW_CONN_BUFFER_LN;
        // An unusable tail is dropped without a trace line, and the gateway's code is returned
        // either way.
        if (tail > 0 && GwIValidErrRecord(block + GW_CONN_BUFFER_LN, tail))
            ErrCpTo((const char *)block + GW_CONN_BUFFER_LN, tail);
        close_hdl(&h);
        return code;
    }
    // In the answer, bytes 4 to 7 carry the partner's process id, in the place where the request
    // held the own one.
    int32_t partner = get_be32(block + 4);
    if (partnerPid != nullptr)
        *partnerPid = partner;
    CPIC_TRC(2, "GwConnectSapWp: connect to gateway (pid = %d) o.k.\n", partner);
    if (hdl != nullptr)
        *hdl = h;
    return 0;
}
