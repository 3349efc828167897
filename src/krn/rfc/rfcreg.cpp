// Registered-server channel driver (see rfcreg.h). Every slot not named
// here is the CPI-C driver's (rfccpix).
#include "rfcreg.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "abdelta.h"
#include "abrfccon.h"
#include "abrfctrc.h"
#include "cpic.h"
#include "rfccpix.h"

#define MODULE "rfcreg"

enum {
    P_REGISTER = 1,
    P_ACCEPT,
    P_ACCEPT_CANCELLED,
    P_NOT_REGISTERED,
    P_NO_DATA,
};

static int fail(void *area, int code, int place)
{
    ab_rfcseterr(ab_rfchandle(area), code, MODULE, place);
    return 1;
}

int ab_cosopen(const char *dest, RFCIO_OPTIONS *options, void *area, void *snc)
{
    (void)dest;
    (void)options;
    (void)area;
    (void)snc;
    return 0;
}

void get_rg_info(const char *text, const RFC_REGISTER_DATA *r)
{
    ab_rfcmsgclear();
    char buf[1024];
    char host[sizeof r->gateway_host];
    rfc_maskroute(r->gateway_host, host, sizeof host);
    snprintf(buf, sizeof buf, "%s\nConnect_PM  TPNAME=%.100s, GWHOST=%s, GWSERV=%.32s\n%s", text, r->program_id,
             host, r->gateway_service,
             ErrIsAInfo() ? SAP_CMPERR() : "No specific info available");
    ab_rfcmsgset("%s", buf);
}

int ab_cosaccept(void *area, void *data, int length)
{
    (void)length;
    RFC_CPIX_AREA *a = cpix_area(area);
    a->state = (uint8_t)((a->state & ~CPIX_ST_FIRST) | CPIX_ST_REG | CPIX_ST_NOCONV);
    a->accepted = 0;
    auto *r = (RFC_REGISTER_DATA *)data;
    if (r == nullptr) {
        a->state &= (uint8_t)~CPIX_ST_REG;
        ab_rfcmsgset("%s", "Connect to SAP gateway failed\nno registration data");
        return fail(area, RFCIO_ERROR_SYSERROR, P_REGISTER);
    }
    unsigned char snc[CPIC_SNC_DATA_LN];
    memset(snc, 0, sizeof snc);
    if (r->snc_mode == 1) {
        const char *refused = cox_snc_refused(r->snc_myname, nullptr, r->snc_lib, r->snc_qop);
        if (refused != nullptr) {
            a->state &= (uint8_t)~CPIX_ST_REG;
            ab_rfcmsgset("Connect to SAP gateway failed\n%s", refused);
            return fail(area, RFCIO_ERROR_SYSERROR, P_REGISTER);
        }
        RFC_CNTL *c = ab_rfccntl(ab_rfchandle(area));
        if (c != nullptr)
            c->optflags |= RFC_OPT_SNC;
        snc[0] = 1;
        snc[SNC_DATA_MODE] = 1;
        snc[SNC_DATA_ROLE] = 2;
        snprintf((char *)snc + SNC_DATA_LIB, SNC_DATA_NAME_LN, "%s", r->snc_lib);
        if (r->snc_myname[0] != 0)
            snprintf((char *)snc + SNC_DATA_MYNAME, SNC_DATA_NAME_LN, "%s", r->snc_myname);
        snc[SNC_DATA_QOP] = (unsigned char)(r->snc_qop != 0 ? r->snc_qop : 8);
    }
    // Terminated copies: the record comes from outside the driver.
    char prog[sizeof r->program_id], host[sizeof r->gateway_host], serv[sizeof r->gateway_service];
    snprintf(prog, sizeof prog, "%.*s", (int)sizeof prog - 1, r->program_id);
    snprintf(host, sizeof host, "%.*s", (int)sizeof host - 1, r->gateway_host);
    snprintf(serv, sizeof serv, "%.*s", (int)sizeof serv - 1, r->gateway_service);
    CM_RETURN_CODE rc = CM_OK;
    int sock = -1;
    SAP_CMREGTP2(prog, host, serv, &sock, snc, &rc);
    memset(snc, 0, sizeof snc);
    if (rc != CM_OK) {
        a->rc = rc;
        a->state &= (uint8_t)~CPIX_ST_REG;
        get_rg_info("Connect to SAP gateway failed", r);
        return fail(area, RFCIO_ERROR_SYSERROR, P_REGISTER);
    }
    a->regsock = sock;
    return 0;
}

// The call's conversation has ended (this side deallocated it, or the
// partner that kept it hung up): the registration waits for the next one.
static void conversation_over(RFC_CPIX_AREA *a, RFC_CNTL *c)
{
    a->state |= CPIX_ST_NOCONV;
    a->accepted = 0;
    a->idleend = 0;
    // Nothing sent on the ended conversation waits for an answer any more
    // (a transaction the partner began and left, for one).
    c->nesting = 0;
    c->ioflags &= (uint8_t)~RFC_IO_IDSENT;
    // The caller's destination item and recommended code page held for its
    // conversation; a code page the application set meanwhile stays.
    if ((a->own & CPIX_OWN_DEST) != 0) {
        memcpy(c->dest, a->owndest, sizeof c->dest);
        c->destlen = (uint32_t)strnlen(c->dest, sizeof c->dest);
    }
    if ((a->own & CPIX_OWN_CP) != 0 && memcmp(c->codepage, a->reccp, sizeof c->codepage) == 0)
        memcpy(c->codepage, a->owncp, sizeof c->codepage);
    a->own = 0;
    if ((c->ioflags & RFC_IO_CPRESET) != 0) {
        c->codepage[0] = '*';
        c->codepage[1] = c->codepage[2] = c->codepage[3] = 0;
    }
    if ((c->convflags & RFC_CONV_NOCONV) != 0 && (c->convflags & RFC_CONV_LOCAL) == 0) {
        if ((c->optflags & RFC_OPT_TRACE) != 0)
            ab_rfctrcB("\n>>>* Convert Flag set to 0 (convert char data)<<<*\n\n");
        c->convflags &= (uint8_t)~RFC_CONV_NOCONV;
    }
}

// What the last caller's identification and logon items told the
// connection: the next caller, on a conversation of its own, starts from
// the registration's own state. One that sends no logon items is nobody in
// particular, and one that sends no header has its values taken as they
// come, not in the last caller's byte order or code page.
static void forget_caller(RFC_CNTL *c)
{
    memset(c->user, 0, sizeof c->user);
    memset(c->client, 0, sizeof c->client);
    c->lang = 0;
    c->optchar = 0;
    c->session = 0;
    memset(c->stat.altuser, 0, sizeof c->stat.altuser);
    memset(c->stat.altclient, 0, sizeof c->stat.altclient);
    memset(c->sender20, 0, sizeof c->sender20);
    memset(c->sender14, 0, sizeof c->sender14);
    memset(c->sender64, 0, sizeof c->sender64);
    c->ptype2 = 0;
    c->xmlflags = 0;
    c->pflags = 0;
    c->rawflags = 0;
    memset(c->header, 0, sizeof c->header);
    memset(c->pcodepage, 0, sizeof c->pcodepage);
    if ((c->hdrflags & RFC_HDR_CPPARTNER) != 0) {
        // The own code page was the last caller's because it was open ("*").
        c->codepage[0] = '*';
        c->codepage[1] = c->codepage[2] = c->codepage[3] = 0;
    }
    // Table deltas the last caller switched off (item 0x0337, its conversion
    // flag) are on again; the application's own switch stays.
    if ((c->convflags & RFC_CONV_LOCAL) == 0) {
        c->hdrflags &= (uint8_t)~RFC_HDR_NODELTA;
        if (c->delta != nullptr)
            c->delta->flags &= ~(uint32_t)RFC_DC_OFF;
    }
    c->hdrflags &= (uint8_t) ~(RFC_HDR_RECEIVED | RFC_HDR_CPPARTNER);
    uint8_t keep = RFC_CONV_LOCAL | RFC_CONV_LB;
    if ((c->convflags & RFC_CONV_LOCAL) != 0)
        keep |= RFC_CONV_NOCONV;
    c->convflags &= keep;
}

int cosaccepttp(void *area, int seconds)
{
    RFC_CPIX_AREA *a = cpix_area(area);
    if (a->accepted != 0)
        return 0;
    if ((a->state & CPIX_ST_REG) == 0) {
        // The registration ended (cancelled or failed): its socket number
        // may belong to another registration by now, so it is never used
        // again, and every later accept fails the same way.
        ab_rfcmsgset("CPIC-CALL: 'SAP_CMACCPTP'\n%s", "the program is no longer registered at the gateway");
        return fail(area, a->rc == CM_DEALLOCATED_NORMAL ? RFCIO_ERROR_CANCELLED : RFCIO_ERROR_SYSERROR,
                    P_NOT_REGISTERED);
    }
    RFC_CNTL *c = ab_rfccntl(ab_rfchandle(area));
    if (c != nullptr) {
        c->sysnr = 0;
        memset(c->psysid, 0, sizeof c->psysid);
        memset(c->phost, 0, sizeof c->phost);
        c->ptype = 0;
        memset(c->prel, 0, sizeof c->prel);
        memset(c->kernrel, 0, sizeof c->kernrel);
        // Each call may come from another SAP user: what the last caller
        // asked for (a trace, a logon ticket, its conversation kept as the
        // registration's exclusive one) is not the next one's.
        c->optflags = (uint8_t)((c->optflags & ~RFC_OPT_TRACE) | (c->owntrace & RFC_OPT_TRACE));
        c->exflags &= (uint8_t)~RFC_EX_KEEPCONV;
        ab_rfcssoreset(c->handle);
        forget_caller(c);
    }
    a->state |= CPIX_ST_NOCONV;
    CM_RETURN_CODE rc = CM_OK;
    unsigned char id[8];
    memset(id, ' ', sizeof id);
    SAP_CMACCPTP(a->regsock, seconds, id, &rc);
    if (rc == CM_SAP_TIMEOUT_RETRY)
        return -1;
    if (rc != CM_OK) {
        a->rc = rc;
        a->state &= (uint8_t)~CPIX_ST_REG;
        if (rc == CM_DEALLOCATED_NORMAL) {
            get_cpic_error_notrc("SAP_CMACCPTP");
            return fail(area, RFCIO_ERROR_CANCELLED, P_ACCEPT_CANCELLED);
        }
        get_cpic_error("SAP_CMACCPTP");
        // The driver gives the registration up; it must not stay at the
        // gateway drawing calls that nobody takes.
        CM_RETURN_CODE ignore;
        SAP_CMUNREGTP(a->regsock, &ignore);
        return fail(area, RFCIO_ERROR_SYSERROR, P_ACCEPT);
    }
    memcpy(a->convid, id, sizeof a->convid);
    a->own = 0;
    a->idleend = 0;
    if (c != nullptr) {
        // The destination the caller's identification may replace for its
        // conversation.
        static_assert(sizeof a->owndest == sizeof c->dest, "the destination fits");
        memcpy(a->owndest, c->dest, sizeof a->owndest);
        a->own = CPIX_OWN_DEST;
    }
    // From here on the program waits for a partner that has called it: the
    // receive time-out bounds that wait, as it bounds every other.
    cox_timeout(area);
    a->state = (uint8_t)((a->state | CPIX_ST_FIRST | CPIX_ST_ENDAFTER) & ~CPIX_ST_NOCONV);
    a->accepted = 1;
    // A new conversation is a new session of the caller, which numbers its
    // delta objects from 1 again: the objects of the previous call must not
    // be withdrawn, confirmed or rebuilt in this call's answer.
    ab_deltaclose(ab_rfchandle(area));
    ab_rfcconvid(ab_rfchandle(area), (const char *)id);
    return 0;
}

static bool broken(void *area)
{
    RFC_CNTL *c = ab_rfccntl(ab_rfchandle(area));
    return c == nullptr || (c->ioflags & RFC_IO_BROKEN) != 0;
}

// Whether a caller's conversation stands between calls: the partner kept
// it after its last call, and its next call comes on it.
static bool conversation_kept(const RFC_CPIX_AREA *a)
{
    return a->accepted != 0 && (a->state & (CPIX_ST_NOCONV | CPIX_ST_FIRST)) == 0;
}

static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// How much longer the caller of a kept conversation may stay silent, in
// milliseconds: the receive time-out, counted from the first look for its
// next call. -1 without a receive time-out of the library's own (the
// conversation's CPI-C setting bounds each blocking wait then).
static long idle_left(RFC_CPIX_AREA *a)
{
    int seconds = ab_rfccpix_timeout();
    if (seconds <= 0)
        return -1;
    int64_t now = now_ms();
    if (a->idleend == 0)
        a->idleend = now + (int64_t)seconds * 1000;
    int64_t left = a->idleend - now;
    return left > 0 ? (long)left : 0;
}

// The next call on a conversation the partner kept after its last call:
// looked for `*wait` seconds, or waited for without limit (*wait < 0) but
// never longer than the caller may stay silent; *wait keeps what is left of
// it. A partner that hangs up has no more calls, and one that stays silent
// past the receive time-out (it kept its conversation and went away) holds
// the registration no longer: either way that conversation is over
// (CPIX_RCV_ENDED), and the registration takes the next caller.
static int kept_receive(void *area, RFC_CNTL *c, void *buffer, unsigned size, unsigned *length, int *wait)
{
    RFC_CPIX_AREA *a = cpix_area(area);
    long left = idle_left(a);
    long ms = *wait >= 0 ? (long)*wait * 1000 : -1;
    bool last = left >= 0 && (ms < 0 || ms >= left);
    if (last)
        ms = left;
    int r = ms >= 0 ? cox_poll(area, buffer, size, length, ms) : cox_kept_read(area, buffer, size, length);
    if (*wait > 0) {
        int spent = (int)((ms + 999) / 1000);
        *wait = spent < *wait ? *wait - spent : 0;
    }
    if (r == -1 && (last || *wait < 0)) {
        // The wait ran out: the conversation is ended as this side ends a
        // served call's (the gateway hears of it, the partner sees it
        // deallocated), without a word about the registration.
        ab_rfctrc("\n>>>> conversation %.8s: its caller kept it and sent no call within the receive time-out; "
                  "ended\n",
                  (const char *)a->convid);
        CM_RETURN_CODE rc;
        STDEAL(a->convid, &rc);
        r = CPIX_RCV_ENDED;
    }
    if (r == CPIX_RCV_ENDED)
        conversation_over(a, c);
    else if (r != -1)
        a->idleend = 0;
    return r;
}

int ab_coslisten(void *area, void *buffer, unsigned size, unsigned *length)
{
    RFC_CPIX_AREA *a = cpix_area(area);
    *length = 0;
    if (broken(area))
        return 1;  // the error that broke it is recorded already
    RFC_CNTL *c = ab_rfccntl(ab_rfchandle(area));
    int wait = c->waittime;
    if (conversation_kept(a)) {
        // The partner kept the conversation after its last call: its next
        // call comes on it. A listen only looks for it (for the wait time)
        // and never blocks on a partner that sends nothing; a wait without
        // limit blocks as a read does. Neither waits for it past the receive
        // time-out: then the conversation ends, and what is left of the
        // wait goes to the next caller.
        int r = kept_receive(area, c, buffer, size, length, &wait);
        if (r != CPIX_RCV_ENDED)
            return r;
    }
    int r = cosaccepttp(area, wait);
    if (r != 0)
        return r;
    return coxread(area, buffer, size, length, 0);
}

void ab_cosnextcall(RFC_CONN_HANDLE handle, int on)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || c->channel != RFC_CHANNEL_REG)
        return;
    RFC_CPIX_AREA *a = cpix_area(c->area);
    if (on)
        a->state |= CPIX_ST_NEXTCALL;
    else
        a->state &= (uint8_t)~CPIX_ST_NEXTCALL;
}

void ab_coscallercp(RFC_CONN_HANDLE handle, const char own[4])
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || c->channel != RFC_CHANNEL_REG)
        return;
    RFC_CPIX_AREA *a = cpix_area(c->area);
    if (a->accepted == 0)
        return;
    if ((a->own & CPIX_OWN_CP) == 0) {
        memcpy(a->owncp, own, sizeof a->owncp);
        a->own |= CPIX_OWN_CP;
    }
    memcpy(a->reccp, c->codepage, sizeof a->reccp);
}

int ab_cosread(void *area, void *buffer, unsigned size, unsigned *length)
{
    *length = 0;
    if (broken(area))
        return 1;  // the error that broke it is recorded already
    RFC_CPIX_AREA *a = cpix_area(area);
    bool next = (a->state & CPIX_ST_NEXTCALL) != 0;
    a->state &= (uint8_t)~CPIX_ST_NEXTCALL;
    if (next && conversation_kept(a)) {
        // The partner kept the conversation after its last call: its next
        // call comes on it, or it hangs up or stays silent past the receive
        // time-out, which ends that conversation only. Anywhere else (the
        // rest of a call, the answer to a call of our own) a hang-up or a
        // time-out breaks the connection as before.
        int wait = -1;
        int r = kept_receive(area, ab_rfccntl(ab_rfchandle(area)), buffer, size, length, &wait);
        if (r != CPIX_RCV_ENDED)
            return r;
    }
    int r = cosaccepttp(area, -1);
    if (r != 0)
        return r < 0 ? fail(area, RFCIO_ERROR_NO_DATA, P_NO_DATA) : r;
    return coxread(area, buffer, size, length, 0);
}

int ab_coswflush(void *area)
{
    RFC_CPIX_AREA *a = cpix_area(area);
    RFC_CNTL *c = ab_rfccntl(ab_rfchandle(area));
    if (c == nullptr || (a->state & CPIX_ST_ENDAFTER) == 0 || (a->state & CPIX_ST_NOCONV) != 0 ||
        c->nesting != 0 || (c->exflags & RFC_EX_KEEPCONV) != 0)
        return 0;
    CM_RETURN_CODE rc;
    STDEAL(a->convid, &rc);
    conversation_over(a, c);
    return 0;
}

int ab_rfccheckregserver(const char *program_id, const char *gateway_host, const char *gateway_service, int *count1,
                         int *count2, int *count3, int *count4, RFC_LAST_ERROR_EX *record)
{
    CM_RETURN_CODE rc = CM_OK;
    SAP_CMNOREGTP(program_id, gateway_host, gateway_service, count1, count2, count3, count4, &rc);
    if (rc == CM_OK)
        return 0;
    ab_rfccpix_error("SAP_CMNOREGTP", record);
    return 1;
}

int ab_rfccancelregserver(const char *program_id, const char *gateway_host, const char *gateway_service,
                          int *value1, int *value2, RFC_LAST_ERROR_EX *record)
{
    CM_RETURN_CODE rc = CM_OK;
    SAP_CMCANCREGTP(program_id, gateway_host, gateway_service, value1, value2, &rc);
    if (rc == CM_OK)
        return 0;
    ab_rfccpix_error("SAP_CMCANCREGTP", record);
    return 1;
}
