// Error report to the gateway and conversation cancel.
#include "cpiccanc.h"

#include <cstring>

#include "cpicappc.h"
#include "cpicglob.h"
#include "gwtools.h"
#include "ni.h"

#define MODULE "cpiccanc"

// The confirmation of a cancel is awaited this long at most for each
// answer, and no more answers of the canceled call than this are dropped
// before it: a gateway that never confirms cannot hold the caller.
#define CPIC_CANCEL_ANSWERS 16

int STISendErrInfo(CPIC_CONVERSATION *conv, const unsigned char *convId, unsigned char version,
                   unsigned char requestType)
{
    static const char fn[] = "STISendErrInfo";
    char location[256];
    snprintf(location, sizeof location, "CPIC (TCP/IP) on host %s", my_hostname);
    if (!ErrIsAInfo())
        return 0;
    const char *record = nullptr;
    int length = 0;
    int e = ErrGetAttr(&record, &length);
    if (e != 0 || length <= 0 || length > ERR_INFO_MAX) {
        CPIC_TRC(2, "%s: ErrGetAttr failed (%d)\n", fn, e);
        return 0;
    }
    char copy[ERR_INFO_MAX];
    memcpy(copy, record, (size_t)length);
    int result = 0;
    unsigned char net[CPIC_ERR_REPORT_MAX];
    int netLength = 0;
    if (ErrReplace(ERR_FLD_LOCATION, "%s", location) == 0 &&
        ErrCpIntToNet(net, &netLength, sizeof net) == 0 && netLength > 0) {
        if (STIAllocBuffer(conv, fn) != 0) {
            result = CM_RESOURCE_FAILURE_NO_RETRY;
        } else {
            unsigned char *hdr = STIHdr(conv);
            STIPrepHeader(hdr, requestType, conv, convId);
            hdr[APPC_PROTOCOL] = 3;
            hdr[APPC_CONNIDX] = hdr[APPC_CONNIDX + 1] = 0xFF;
            AppcPut16(hdr + APPC_ERRLEN, (unsigned)netLength);
            hdr[APPC_INFO] = SYNC_CPIC_FUNCTION | WITH_ERR_INFO;
            memcpy(hdr + APPC_HDR_LN, net, (size_t)netLength);
            AsSendToGw(conv, hdr, version, GwHdrLen2(version), APPC_HDR_LN + netLength);
        }
    }
    ErrClear();
    ErrCpTo(copy, length);
    return result;
}

int STICancelCall(CPIC_CONVERSATION *conv, int type, const char *function, CM_RETURN_CODE *gateway)
{
    *gateway = CM_OK;
    if (STIAllocBuffer(conv, function) != 0)
        return CM_RESOURCE_FAILURE_NO_RETRY;
    // Built apart: the header position may hold the start of the canceled
    // call's answer, which the wait below completes.
    unsigned char area[2 * APPC_HDR_LN];
    unsigned char *req = area + APPC_HDR_LN;
    STIPrepHeader(req, SAP_CANCEL, conv, conv->conv_id);
    req[APPC_INFO] = SYNC_CPIC_FUNCTION;
    req[APPC_INFO3] = type == SAP_CM_CANCEL_HARD ? GW_CANCEL_HARD : GW_CANCEL_SOFT;
    if (AsSendToGw(conv, req, conv->partner_version, (int)conv->hdr_len, APPC_HDR_LN) != 0)
        return CM_PRODUCT_SPECIFIC_ERROR;
    // The answers of the canceled call come first and are dropped; the
    // gateway confirms with CM_CANCEL_REQUEST.
    long wait = conv->connect_timeout == (uint32_t)-1 ? CPIC_DEFAULT_CONNECT_TIMEOUT : (long)conv->connect_timeout;
    int answers = 0;
    CM_RETURN_CODE ended = CM_OK;
    for (;;) {
        CM_RETURN_CODE g = CM_OK;
        int received = 0;
        int a = AsRcvFromGw(conv, STIHdr(conv), nullptr, CPIC_SNC_READ_LN, &received, wait, &g);
        bool answer = g == CM_OK || g == CM_DEALLOCATED_NORMAL || g == CM_DEALLOCATED_ABEND;
        if (a != 0 || (answer && ++answers > CPIC_CANCEL_ANSWERS)) {
            CPIC_SLOG("S92", function, "AsRcvFromGw", "%d", a);
            if (a == -3)
                CPIC_TRC_ERR(MODULE, "%s: no cancel confirmation from gateway", function);
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
        if (g == CM_CANCEL_REQUEST)
            break;
        if (g == CM_DEALLOCATED_NORMAL || g == CM_DEALLOCATED_ABEND) {
            // The partner ended the conversation before the cancel reached
            // the gateway: its end is the canceled call's answer, and the
            // confirmation still follows on the connection. Left unread, it
            // would meet the next request there (a registration's next
            // accept, for one).
            CPIC_TRC(2, "%s: partner ended the conversation (%d) before the cancel\n", function, (int)g);
            if (ended == CM_OK)
                ended = g;
            continue;
        }
        if (g != CM_OK) {
            *gateway = g;
            return g;
        }
    }
    CPIC_TRC(2, "%s: received cancel confirm request\n", function);
    // The canceled call is over: no call is left to be repeated, and the
    // state check must not hold the next one to it.
    conv->timeout_count = 0;
    conv->interrupted_func = 0;
    conv->cancel_request = 0;
    *gateway = ended;
    return ended;
}

static CM_RETURN_CODE state_check(const unsigned char *convId, const char *function, const char *state,
                                  CM_RETURN_CODE *rc)
{
    char id[9];
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_STATE_CHECK, SAP_CMPRCONVID(convId, id), function, state);
    *rc = CM_PROGRAM_STATE_CHECK;
    return *rc;
}

CM_RETURN_CODE SAP_CMCANCEL(const unsigned char *convId, int *type, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMCANCEL";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    int t = type != nullptr ? *type : SAP_CM_CANCEL_HARD;
    char typeName[CPIC_NAME_LN];
    CPIC_TRC(2, "\n*************** %s ***************\n%s: type %s, conversation_ID: %.8s\n", fn, fn,
             SAP_CMGETCANCELTYPESTR(t, typeName), (const char *)convId);
    CPIC_CONVERSATION *conv = STIEnter(convId, CM_CANCEL, false, rc);
    if (conv == nullptr)
        return *rc;
    if (t < 0 || t > 1) {
        char value[16];
        snprintf(value, sizeof value, "%d", t);
        CPIC_SLOG("S9F", fn, "wrong type", "% 9.9d", t);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, fn, "cancel_type", value);
        *rc = CM_PARAMETER_ERROR;
        return *rc;
    }
    char state[64];
    if (conv->timeout_count == 0) {
        snprintf(state, sizeof state, "without timeouts=%d", (int)conv->timeout_count);
        return state_check(convId, fn, state, rc);
    }
    if (conv->interrupted_func != CMRCV && conv->interrupted_func != CMSEND) {
        char name[CPIC_NAME_LN];
        snprintf(state, sizeof state, "interrupted=%s", CpicFuncName(conv->interrupted_func, name));
        return state_check(convId, fn, state, rc);
    }
    if (conv->buffering_state == 5) {
        conv->buffering_state = 1;
        conv->held_length = 0;
    }
    CM_RETURN_CODE gateway = CM_OK;
    int r = STICancelCall(conv, t, fn, &gateway);
    // Also after the partner's end: the conversation is over, but with the
    // confirmation read the connection is in order (a registration keeps it).
    if (r != 0 && !(r == CM_RESOURCE_FAILURE_NO_RETRY && gateway == CM_OK))
        ISTDEAL(conv);
    *rc = r;
    return *rc;
}

CM_RETURN_CODE SAP_CMCANCELED(const unsigned char *convId, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMCANCELED";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    STITraceHeader(fn, convId);
    CPIC_CONVERSATION *conv = STIEnter(convId, CM_CANCELED, false, rc);
    if (conv == nullptr)
        return *rc;
    if (!conv->cancel_request)
        return state_check(convId, fn, "no cancel request received", rc);
    conv->cancel_request = 0;
    conv->buffering_state = 1;
    conv->held_length = 0;
    unsigned char area[2 * APPC_HDR_LN];
    unsigned char *hdr = area + APPC_HDR_LN;
    STIPrepHeader(hdr, SAP_CANCELED, conv, conv->conv_id);
    if (AsSendToGw(conv, hdr, conv->partner_version, (int)conv->hdr_len, APPC_HDR_LN) != 0) {
        ISTDEAL(conv);
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
        return *rc;
    }
    CPIC_TRC(2, "%s: ok\n", fn);
    return *rc;
}
