// Gateway requests and answers.
#include "cpicappc.h"

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cpicglob.h"
#include "dpdump.h"
#include "gwconn.h"
#include "gwnames.h"
#include "gwtools.h"
#include "ni.h"

#define MODULE "cpicappc"

// A request is written whole or the connection is given up: a gateway that
// stops reading must not hold the caller for ever.
#define CPIC_SEND_TIMEOUT 60000
// The rest of an answer longer than asked for: each piece is awaited this
// long, and no more than this many bytes are dropped before the connection
// is taken as broken.
#define CPIC_DISCARD_TIMEOUT 5000
#define CPIC_DISCARD_MAX NIBUF_MAXALLOC

void AppcPut16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

void AppcPut32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

int32_t AppcGet32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]);
}

int16_t AppcGet16(const unsigned char *p) { return (int16_t)(uint16_t)(p[0] << 8 | p[1]); }

void STIPrepHeader(unsigned char *hdr, unsigned char type, const CPIC_CONVERSATION *conv,
                   const unsigned char *convId)
{
    memset(hdr, 0, APPC_HDR_LN);
    hdr[APPC_VERSION] = CPIC_HDR_VERSION;
    hdr[APPC_RQTYPE] = type;
    hdr[APPC_PROTOCOL] = conv->protocol;
    hdr[4] = hdr[5] = 0xFF;
    hdr[APPC_COMMIDX] = hdr[APPC_COMMIDX + 1] = 0xFF;
    AppcPut16(hdr + APPC_CONNIDX, (unsigned)(uint16_t)conv->conn_idx);
    if (convId != nullptr)
        memcpy(hdr + APPC_CONVID, convId, sizeof(CONVERSATION_ID));
    else
        memset(hdr + APPC_CONVID, ' ', sizeof(CONVERSATION_ID));
}

void *(*cpic_buffer_alloc)(size_t size) = malloc;

int STIAllocBuffer(CPIC_CONVERSATION *conv, const char *function)
{
    if (conv->buffer != nullptr)
        return 0;
    conv->buffer = (unsigned char *)cpic_buffer_alloc(CPIC_CONV_BUFFER_LN);
    if (conv->buffer == nullptr) {
        int err = errno;
        CPIC_SLOG("S71", function, "malloc failed", "%d", err);
        CPIC_ERR_SYS(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_MEM, "malloc", err, CPIC_CONV_BUFFER_LN);
        return CM_RESOURCE_FAILURE_NO_RETRY;
    }
    memset(conv->buffer, 0, CPIC_CONV_BUFFER_LN);
    return 0;
}

unsigned char *STIHdr(CPIC_CONVERSATION *conv) { return conv->buffer + CPIC_HDR_POS; }

// ---- writing ----

int AsSendToGw(CPIC_CONVERSATION *conv, unsigned char *hdr, unsigned char partnerVersion, int partnerHdrLen,
               int total)
{
    static const char fn[] = "AsSendToGw";
    if (conv->write_hdl == NI_INVALID_HDL) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, GW_DISCONNECTED);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    if (old == SIG_ERR) {
        CPIC_ERR_SYS(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SIGNAL, "signal", errno);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    unsigned char *start = hdr;
    if (partnerVersion != CPIC_HDR_VERSION) {
        if (partnerHdrLen != APPC_HDR_LN)
            start = GwOutCheck(hdr, partnerVersion, &total);
        else
            hdr[APPC_VERSION] = partnerVersion;
    }
    int sent = 0;
    NI_RC nrc = NiWrite(conv->write_hdl, start, total, CPIC_SEND_TIMEOUT, &sent);
    if (signal(SIGPIPE, old) == SIG_ERR) {
        CPIC_ERR_SYS(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SIGNAL, "signal", errno);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (nrc != 0) {
        // A request cut off by the time-out leaves the connection unusable.
        NiErrSet(nrc);
        CPIC_TRC_ERR(MODULE, "%s: NiWrite failed", fn);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    CPIC_TRC(2, "%s: Send to Gateway o.k.\n", fn);
    return 0;
}

int R3ISendToGw(unsigned char type, const unsigned char *convId, CPIC_CONVERSATION *conv)
{
    static const char fn[] = "R3ISendToGw";
    // Room in front of the header for an older partner's longer one.
    unsigned char area[2 * APPC_HDR_LN];
    unsigned char *hdr = area + APPC_HDR_LN;
    STIPrepHeader(hdr, type, conv, convId);
    hdr[APPC_INFO] = SYNC_CPIC_FUNCTION;
    AppcPut32(hdr + APPC_NPARAMS, APPC_HDR_LN);
    int r = AsSendToGw(conv, hdr, conv->partner_version, (int)conv->hdr_len, APPC_HDR_LN);
    if (r != 0) {
        CPIC_TRC_ERR(MODULE, "%s, AsSendToGw failed , rc = %d", fn, r);
        return r;
    }
    char name[CPIC_NAME_LN];
    CPIC_TRC(2, "%s: send request %s to gateway\n", fn, GwFuncName(type, name));
    return 0;
}

// ---- reading ----

static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Reads and drops the rest of the packet whose start was read: 0, or -1
// when the rest does not come (the connection is then out of step).
static int discard_rest(CPIC_CONVERSATION *conv, const char *function)
{
    unsigned char scratch[4096];
    long dropped = 0;
    for (;;) {
        int got = 0;
        NI_RC nrc = NiRead(conv->read_hdl, scratch, sizeof scratch, CPIC_DISCARD_TIMEOUT, &got);
        dropped += got;
        if (nrc == 0) {
            CPIC_TRC(2, "%s: %ld bytes beyond the length asked for dropped\n", function, dropped);
            return 0;
        }
        if (nrc != NIETOO_SMALL || dropped > CPIC_DISCARD_MAX) {
            if (nrc != NIETOO_SMALL)
                NiErrSet(nrc);
            CPIC_TRC_ERR(MODULE, "%s: rest of an answer not read (%ld bytes dropped)", function, dropped);
            return -1;
        }
    }
}

// The error information behind an answer's header: taken when it is a
// whole record in network form, else traced and dropped.
static int take_error_info(CPIC_CONVERSATION *conv, const unsigned char *hdr, int total, bool tooSmall,
                           const char *function)
{
    unsigned char area[ERR_INFO_MAX];
    int hlen = (int)conv->hdr_len;
    int n = total - hlen;
    if (n < 0)
        n = 0;
    if (n > ERR_INFO_MAX)
        n = ERR_INFO_MAX;
    memcpy(area, hdr + hlen, (size_t)n);
    if (tooSmall) {
        while (n < ERR_INFO_MAX) {
            int got = 0;
            NI_RC nrc = NiRead(conv->read_hdl, area + n, ERR_INFO_MAX - n, CPIC_DISCARD_TIMEOUT, &got);
            n += got;
            if (nrc == 0) {
                tooSmall = false;
                break;
            }
            if (nrc != NIETOO_SMALL) {
                NiErrSet(nrc);
                CPIC_TRC_ERR(MODULE, "%s: NiRead failed", function);
                return -1;
            }
        }
        // More than one record can hold: the rest is dropped.
        if (tooSmall && discard_rest(conv, function) != 0)
            return -1;
    }
    if (n > 0 && GwIValidErrRecord(area, n)) {
        ErrCpNetToInt(area, n);
        CpicTraceErr(0);
    } else if (n > 0) {
        CPIC_TRC_ERR(MODULE, "%s: no valid error info from gateway (%d bytes)", function, n);
    }
    return 0;
}

int AsRcvFromGw(CPIC_CONVERSATION *conv, unsigned char *hdr, void *dest, int wanted, int *received,
                long timeout, CM_RETURN_CODE *rc)
{
    static const char fn[] = "AsRcvFromGw";
    *received = 0;
    if (conv->read_hdl == NI_INVALID_HDL) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, GW_DISCONNECTED);
        return -1;
    }
    CPIC_TRC(2, "%s: timeout value: %ld\n", fn, timeout);
    int hlen = (int)conv->hdr_len;
    if (wanted < 0)
        wanted = 0;
    if (wanted > CPIC_SNC_READ_LN)
        wanted = CPIC_SNC_READ_LN;
    // Answers name their conversation. A registration waits for calls that
    // bring ids of their own, and a start learns its id from the answer:
    // only a conversation whose id is known has answers of others to drop.
    static const unsigned char blank[sizeof(CONVERSATION_ID)] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    bool checkId = conv->conv_state != CPIC_CONV_REGISTRATION &&
                   memcmp(conv->conv_id, blank, sizeof(CONVERSATION_ID)) != 0;
    // Pings and dropped answers cost the time they take: the wait ends where
    // it would have ended.
    int64_t deadline = timeout < 0 ? -1 : now_ms() + timeout;
    int total = 0;
    bool tooSmall = false;
    for (;;) {
        int got = 0;
        // A call resumed after a time-out may ask for less than was read
        // already: it reads nothing more into the area, and what lies beyond
        // its length is not delivered.
        int room = hlen + wanted - (int)conv->kept_bytes;
        if (room < 0)
            room = 0;
        NI_RC nrc = NiRead(conv->read_hdl, hdr + conv->kept_bytes, room, (int)timeout, &got);
        if (nrc == NIETIMEOUT) {
            conv->kept_bytes += (uint32_t)got;
            CPIC_TRC(2, "%s: timeout during NiRead (%d bytes received)\n", fn, (int)conv->kept_bytes);
            return -3;
        }
        // Read again after a ping (the network interface answered it already)
        // and after an answer that is not ours.
        bool again = nrc == NIEPING;
        if (!again) {
            total = got + (int)conv->kept_bytes;
            conv->kept_bytes = 0;
            tooSmall = nrc == NIETOO_SMALL;
            if (nrc != 0 && !tooSmall) {
                NiErrSet(nrc);
                CPIC_TRC_ERR(MODULE, "%s: NiRead failed", fn);
                return -1;
            }
            // A gateway ping is a header of type SAP_PING, whatever follows it.
            if (total >= hlen && hdr[APPC_RQTYPE] == SAP_PING) {
                CPIC_TRC(2, "%s: ping received\n", fn);
                if (tooSmall && discard_rest(conv, fn) != 0)
                    return -1;
                again = true;
            } else if (total >= hlen && checkId && hdr[APPC_VERSION] == conv->partner_version &&
                       memcmp(hdr + APPC_CONVID, conv->conv_id, sizeof(CONVERSATION_ID)) != 0 &&
                       memcmp(hdr + APPC_CONVID, blank, sizeof(CONVERSATION_ID)) != 0) {
                // The late answer of a conversation released earlier on this
                // connection: it is no answer to what this one asked. (An
                // answer without an id names no other conversation: kept.)
                char id[9];
                CPIC_TRC_ERR(MODULE, "%s: answer for conversation %s dropped", fn,
                             SAP_CMPRCONVID(hdr + APPC_CONVID, id));
                if (tooSmall && discard_rest(conv, fn) != 0)
                    return -1;
                again = true;
            }
        }
        if (!again)
            break;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            timeout = left > 0 ? (long)left : 0;
            CPIC_TRC(2, "%s: timeout value adjusted: %ld msecs\n", fn, timeout);
        }
    }
    *received = total;
    if (total < hlen) {
        CPIC_SLOG("S95", fn, "NiRead", "%d", errno);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, READ_FROM_GW_FAILED, total);
        return -1;
    }
    if (hdr[APPC_VERSION] != conv->partner_version) {
        CPIC_SLOG("S1C", fn, "wr version", "%d %d", conv->partner_version, hdr[APPC_VERSION]);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, WRONG_APPCHDR_VERSION, conv->partner_version,
                 hdr[APPC_VERSION]);
        return -2;
    }
    hdr[APPC_VERSION] = CPIC_HDR_VERSION;
    *rc = AppcGet32(hdr + APPC_CMRC);
    if (hdr[APPC_INFO] & WITH_ERR_INFO) {
        // The error information is no data: nothing of it reaches the caller.
        *received = hlen;
        if (take_error_info(conv, hdr, total, tooSmall, fn) != 0)
            return -1;
        CPIC_TRC(2, "%s: Receive from Gateway o.k.\n", fn);
        return 0;
    }
    // The part asked for is delivered; the rest of that packet goes.
    if (tooSmall && discard_rest(conv, fn) != 0)
        return -1;
    if (total > hlen + wanted) {
        CPIC_TRC(2, "%s: %d bytes beyond the length asked for dropped\n", fn, total - hlen - wanted);
        total = hlen + wanted;
        *received = total;
    }
    CPIC_TRC(2, "%s: Receive from Gateway o.k.\n", fn);
    if (total > hlen && dest != nullptr && dest != hdr + hlen)
        memmove(dest, hdr + hlen, (size_t)(total - hlen));
    if (*rc == CM_OK)
        return 0;
    char cm[CPIC_NAME_LN], sap[CPIC_NAME_LN];
    SAP_CMGETCPICERRSTR(*rc, cm);
    SAP_CMGETSAPERRSTR(AppcGet32(hdr + APPC_SAPRC), sap);
    if (*rc == CM_CANCEL_REQUEST) {
        conv->cancel_request = 1;
        CPIC_TRC(2, "%s: cancel request received\n", fn);
        return 0;
    }
    if (*rc != CM_DEALLOCATED_NORMAL) {
        ErrSetMyLocation("SAP-Gateway on host %s", conv->gw_host);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_RETURN_CODES, fn, cm, sap);
        ErrSetMyLocation("CPIC (TCP/IP) on local host");
    }
    CPIC_TRC(2, "%s: appc rc = %s , sap rc = %s\n", fn, cm, sap);
    return 0;
}

// ---- waiting ----

long STIWaitTime(const CPIC_CONVERSATION *conv)
{
    if (conv->own_timeout_set)
        return conv->own_timeout;
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    return g != nullptr ? g->default_timeout : SAP_CMBLOCK;
}

// The connect time-out of a record, where it has one.
static long connect_wait(const CPIC_CONVERSATION *conv)
{
    int32_t c = (int32_t)conv->connect_timeout;
    return c > 0 ? c : CPIC_DEFAULT_CONNECT_TIMEOUT;
}

long STIStartWait(const CPIC_CONVERSATION *conv)
{
    long w = STIWaitTime(conv);
    return w > 0 ? w : connect_wait(conv);
}

// `bounded`: an answer the gateway owes on its own. Without a limit of the
// caller's, waiting for it as long as a connect may take is enough: a
// gateway that has not answered by then holds nobody.
static CM_RETURN_CODE wait_answer(CPIC_CONVERSATION *conv, const char *function, unsigned char funcNo, void *dest,
                                  int wanted, int *received, CM_RETURN_CODE *rc, bool bounded)
{
    long wait = STIWaitTime(conv);
    bool limited = bounded && wait < 0;
    if (limited)
        wait = connect_wait(conv);
    int got = 0;
    int r = AsRcvFromGw(conv, STIHdr(conv), dest, wanted, &got, wait, rc);
    if (received != nullptr)
        *received = got;
    if (r == -3 && limited) {
        NiErrSet(NIETIMEOUT);
        CPIC_TRC_ERR(MODULE, "%s: no answer from gateway within %ld msecs", function, wait);
    } else if (r == -3) {
        conv->timeout_count++;
        conv->interrupted_func = funcNo;
        CPIC_TRC(2, "%s: return after %d. timeout\n", function, (int)conv->timeout_count);
        return CM_SAP_TIMEOUT_RETRY;
    }
    if (r != 0) {
        CPIC_SLOG("S92", function, "AsRcvFromGw", "%d", r);
        ISTDEAL(conv);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    conv->timeout_count = 0;
    conv->interrupted_func = 0;
    return CM_OK;
}

CM_RETURN_CODE STIWaitAnswer(CPIC_CONVERSATION *conv, const char *function, unsigned char funcNo, void *dest,
                             int wanted, int *received, CM_RETURN_CODE *rc)
{
    return wait_answer(conv, function, funcNo, dest, wanted, received, rc, false);
}

CM_RETURN_CODE STIWaitOwnAnswer(CPIC_CONVERSATION *conv, const char *function, unsigned char funcNo, void *dest,
                                int wanted, int *received, CM_RETURN_CODE *rc)
{
    return wait_answer(conv, function, funcNo, dest, wanted, received, rc, true);
}

CPIC_CONVERSATION *STIEnter(const unsigned char *convId, int funcNo, bool needThread, CM_RETURN_CODE *rc)
{
    *rc = CM_OK;
    ErrClear();
    if (needThread && R3IGetGlob() == nullptr) {
        *rc = CM_RESOURCE_FAILURE_RETRY;
        return nullptr;
    }
    CPIC_CONVERSATION *conv = STSearchConv(convId, 1);
    if (conv == nullptr) {
        *rc = CM_PARAMETER_ERROR;
        return nullptr;
    }
    if (R3LocCheckState(convId, funcNo, conv, rc) != 0)
        return nullptr;
    return conv;
}

CM_RETURN_CODE STIOtherPending(const CPIC_CONVERSATION *conv, const unsigned char *convId, int funcNo,
                               const char *function, CM_RETURN_CODE *rc)
{
    if (conv->timeout_count == 0 || conv->interrupted_func == funcNo)
        return CM_OK;
    char id[9], name[CPIC_NAME_LN], state[64];
    snprintf(state, sizeof state, "interrupted=%s", CpicFuncName(conv->interrupted_func, name));
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_STATE_CHECK, SAP_CMPRCONVID(convId, id), function, state);
    *rc = CM_PROGRAM_STATE_CHECK;
    return *rc;
}

int STIReceivedLength(const unsigned char *hdr, int received, int hdrLen, int requested)
{
    int32_t n = AppcGet32(hdr + APPC_RECEIVED_LENGTH);
    int read = received - hdrLen;
    if (n > read)
        n = read;
    if (n > requested)
        n = requested;
    return n < 0 ? 0 : n;
}

// ---- traces ----

int STIDumpMode(const CPIC_CONVERSATION *conv)
{
    return conv->protocol == 1 || conv->protocol == 4 ? PR_TO_ASCII : PR_ECHO;
}

static CPIC_DUMP_FILTER dump_filter;

void STISetDumpFilter(CPIC_DUMP_FILTER filter)
{
    dump_filter = filter;
}

void STIDumpData(CPIC_CONVERSATION *conv, int direction, const char *title, const void *data, int length)
{
    if (data == nullptr || length <= 0)
        return;
    unsigned char *state = direction == CPIC_DUMP_OUT || direction == CPIC_DUMP_IN ? conv->dump_state[direction]
                                                                                    : nullptr;
    const auto *bytes = (const unsigned char *)data;
    if (ct_level < 2) {
        if (dump_filter != nullptr)
            dump_filter(conv->conv_id, direction, state, bytes, (size_t)length, nullptr);
        return;
    }
    size_t shown = (size_t)(ct_level >= 3 || length < APPC_HDR_LN ? length : APPC_HDR_LN);
    if (dump_filter == nullptr) {
        PrAppc2All(tf, title, data, shown, STIDumpMode(conv));
        return;
    }
    auto *copy = (unsigned char *)malloc((size_t)length);
    if (copy == nullptr) {
        dump_filter(conv->conv_id, direction, state, bytes, (size_t)length, nullptr);
        CPIC_TRC(2, "%s: %d bytes not shown\n", title, length);
        return;
    }
    dump_filter(conv->conv_id, direction, state, bytes, (size_t)length, copy);
    PrAppc2All(tf, title, copy, shown, STIDumpMode(conv));
    free(copy);
}

void STITraceHeader(const char *function, const unsigned char *convId)
{
    if (ct_level < 2)
        return;
    if (convId != nullptr)
        CPIC_TRC(2, "\n*************** %s ***************\n%s: conversation_ID: %.8s\n", function, function,
                 (const char *)convId);
    else
        CPIC_TRC(2, "\n*************** %s ***************\n", function);
}
