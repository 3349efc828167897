// Sending, receiving and ending conversations.
#include "cpicdata.h"

#include <cstring>

#include "cpicappc.h"
#include "cpiccanc.h"
#include "cpicglob.h"
#include "cpicreg.h"
#include "cpicsnc.h"
#include "cpicvsend.h"
#include "gwtools.h"

#define MODULE "cpicdata"

// The codes after which the conversation no longer exists for the partner or the gateway. Callers
// then release the record with ISTDEAL and send no deallocation of their own.
// CM_PRODUCT_SPECIFIC_ERROR is not among them: the paths that return it after a failed transfer
// release the record themselves.
bool STIEndsConversation(CM_RETURN_CODE code)
{
    return code == CM_DEALLOCATED_ABEND || code == CM_DEALLOCATED_NORMAL || code == CM_RESOURCE_FAILURE_NO_RETRY ||
           code == CM_RESOURCE_FAILURE_RETRY;
}

// Keeps the function result and *rc equal, so that an error exit can be written as one return
// statement.
static CM_RETURN_CODE set_rc(CM_RETURN_CODE code, CM_RETURN_CODE *rc)
{
    *rc = code;
    return code;
}

// Refuses a call with CM_PROGRAM_STATE_CHECK and writes the state text to the error record. The
// conversation itself is left as it was.
static CM_RETURN_CODE state_error(const unsigned char *convId, const char *function, const char *state,
                                  CM_RETURN_CODE *rc)
{
    // Eight bytes of id and a terminator, since the id in the record has none.
    char id[9];
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_STATE_CHECK, SAP_CMPRCONVID(convId, id), function, state);
    return set_rc(CM_PROGRAM_STATE_CHECK, rc);
}

// The first steps of every data call: 0 with the record, or the code.
static CPIC_CONVERSATION *enter(const char *function, const unsigned char *convId, int funcNo, bool needThread,
                                CM_RETURN_CODE *rc)
{
    // Traced before the lookup, so that a call with an unknown id appears in the trace as well.
    STITraceHeader(function, convId);
    return STIEnter(convId, funcNo, needThread, rc);
}

// The ConnIdx the gateway gave, taken from the first answer that has it.
static void take_conn_idx(CPIC_CONVERSATION *conv, const char *function)
{
    // The first index stays: -1 means unknown, and later answers do not overwrite a known value.
    if (conv->conn_idx != -1)
        return;
    // Read from the header position of the record's buffer, so this must run while an answer still
    // lies there, before the next request is built.
    conv->conn_idx = AppcGet16(STIHdr(conv) + APPC_CONNIDX);
    CPIC_TRC(2, "%s: set conn_idx (%d)\n", function, conv->conn_idx);
}

// ---- synchronisation ----

CM_RETURN_CODE STISync(CPIC_CONVERSATION *conv, const char *function, CM_RETURN_CODE *rc)
{
    // A time-out count other than 0 means that the request is already with the gateway. Sending it
    // again would ask for a second answer, so a repeated call goes straight to the wait.
    if (conv->timeout_count == 0) {
        if (STIAllocBuffer(conv, function) != 0)
            return set_rc(CM_RESOURCE_FAILURE_NO_RETRY, rc);
        unsigned char *hdr = STIHdr(conv);
        STIPrepHeader(hdr, SAP_SYNC, conv, conv->conv_id);
        // Marks the request as one whose answer is awaited; the asynchronous send below leaves
        // this flag out.
        hdr[APPC_INFO] = SYNC_CPIC_FUNCTION;
        if (AsSendToGw(conv, hdr, conv->partner_version, (int)conv->hdr_len, APPC_HDR_LN) != 0) {
            CPIC_SLOG("S92", function, "AsSendToGw", "%d", CM_PRODUCT_SPECIFIC_ERROR);
            // The record is reset here, so a caller that goes on after this function has to look
            // at in_use first.
            ISTDEAL(conv);
            return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
        }
    } else {
        CPIC_TRC(2, "%s after timeout\n", function);
    }
    // Two results come back: w tells whether an answer arrived at all, and *rc then holds the code
    // which that answer carried. Only with w equal to CM_OK is *rc the partner's or gateway's
    // word.
    CM_RETURN_CODE w = STIWaitAnswer(conv, function, CM_SAP_SYNC, nullptr, 0, nullptr, rc);
    if (w != CM_OK)
        return set_rc(w, rc);
    // The earlier asynchronous sends are now confirmed, so the count towards the next synchronous
    // send starts again.
    conv->send_count = 0;
    if (STIEndsConversation(*rc)) {
        ISTDEAL(conv);
        return *rc;
    }
    if (*rc == CM_OK)
        CPIC_TRC(2, "%s: ok\n", function);
    return *rc;
}

// Synchronises on the caller's request. A call of another kind that is still pending is refused
// before STISync can mistake its time-out count for its own.
CM_RETURN_CODE STSYNC(const unsigned char *convId, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STSYNC";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    CPIC_CONVERSATION *conv = enter(fn, convId, CM_SAP_SYNC, true, rc);
    if (conv == nullptr || STIOtherPending(conv, convId, CM_SAP_SYNC, fn, rc) != 0)
        return *rc;
    return STISync(conv, fn, rc);
}

// ---- send ----

// Waits for the acknowledgement of a synchronous send, or counts an
// asynchronous one.
static CM_RETURN_CODE complete_send(CPIC_CONVERSATION *conv, int *rts, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STSEND";
    // This test must match the one in send_data, or the code would wait for an answer nobody asked
    // for. Starting at 0, five sends return at once and raise the count to 5; the sixth is
    // synchronous and waits. A time-out leaves the count above 4, so the repeated call gets past
    // this test to the wait again.
    if (conv->send_count <= 4) {
        *rts = 0;
        conv->send_count++;
        CPIC_TRC(2, "%s: ok\n", fn);
        return set_rc(CM_OK, rc);
    }
    if (conv->interrupted_func == CM_SAP_SYNC) {
        // The synchronisation this send asked for timed out: only it is completed.
        CM_RETURN_CODE s = STISync(conv, fn, rc);
        *rts = 0;
        return s;
    }
    // On a time-out the function leaves here with send_count unchanged; the next STSEND comes back
    // to this wait through send_call and sends nothing new.
    CM_RETURN_CODE w = STIWaitAnswer(conv, fn, CMSEND, nullptr, 0, nullptr, rc);
    if (w != CM_OK)
        return set_rc(w, rc);
    unsigned char *hdr = STIHdr(conv);
    // An acknowledgement carries the partner's request to send where a
    // receive answer carries data_received.
    *rts = AppcGet32(hdr + APPC_SEND_RTS) == CM_REQ_TO_SEND_RECEIVED ? CM_REQ_TO_SEND_RECEIVED : 0;
    // The acknowledgement can ask for a synchronisation, which is done within the same send. The
    // request-to-send value had to be read before, because STISync builds its own request over
    // this header.
    if ((hdr[APPC_INFO] & CPIC_SYNC_REQ) && *rc == CM_OK) {
        CM_RETURN_CODE s = STISync(conv, fn, rc);
        // After a time-out the count must stay above 4 for the repeated call, and a released
        // record must not be written to, so both leave before the lines below.
        if (s == CM_SAP_TIMEOUT_RETRY || s == CM_CANCEL_REQUEST || conv->in_use == 0)
            return s;
    }
    conv->send_count = 0;
    take_conn_idx(conv, fn);
    if (STIEndsConversation(*rc))
        ISTDEAL(conv);
    return *rc;
}

// Sends the length bytes that lie at the data position of the buffer.
static CM_RETURN_CODE send_data(CPIC_CONVERSATION *conv, const unsigned char *convId, int length, int *rts,
                                CM_RETURN_CODE *rc)
{
    static const char fn[] = "STSEND";
    // Plain data and SNC frame both use this place, directly behind the header, so that header and
    // data leave in one transfer.
    unsigned char *data = conv->buffer + CPIC_DATA_POS;
    STIDumpData(conv, CPIC_DUMP_OUT, "data to gateway", data, length);
    unsigned char info2 = 0;
    int wire = length;
    // With SNC enabled the flag goes out even for an empty send, but only a send with data is
    // wrapped; for length 0 the wire length stays 0.
    if (conv->snc_state == 1) {
        info2 = GW_SNC_ACTIVE;
        if (length > 0) {
            CPIC_TRC(2, "---> start snc processing\n");
            void *frame = nullptr;
            int frameLength = 0;
            CM_RETURN_CODE s = CM_OK;
            if (STISncOut(conv->conv_id, conv, STIHdr(conv), data, length, &frame, &frameLength, nullptr, &s) != 0) {
                CPIC_TRC_ERR(MODULE, "%s:STISncOut failed %d\n", fn, s);
                // A failed token exchange may have released the conversation already.
                if (conv->in_use) {
                    // The error information needs the connection, so it is sent before ISTDEAL
                    // resets the record.
                    STISendErrInfo(conv, convId, conv->partner_version, DEALLOCATE);
                    ISTDEAL(conv);
                }
                return set_rc(s != CM_OK ? s : CM_PRODUCT_SPECIFIC_ERROR, rc);
            }
            CPIC_TRC(2, "<--- end snc processing\n");
            // The frame is copied back into the record's buffer, which has a fixed size, so its
            // length is checked before the copy. A wrapped frame need not have the length of the
            // plain data.
            if (frameLength < 0 || frameLength > CPIC_SNC_READ_LN) {
                ISTDEAL(conv);
                return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
            }
            // The copy is right even where the frame overlaps the data position, which memcpy
            // would not allow.
            memmove(data, frame, (size_t)frameLength);
            wire = frameLength;
        }
    }
    // The header is built only after the SNC step, because STISncOut was handed the same header
    // position to work with.
    unsigned char *hdr = STIHdr(conv);
    // From the sixth send on without a synchronisation the gateway has to acknowledge, which
    // bounds the number of unconfirmed sends. complete_send applies the same limit and then waits
    // for the answer.
    if (conv->send_count > 4) {
        STIPrepHeader(hdr, SEND_DATA, conv, conv->conv_id);
        hdr[APPC_INFO] = SYNC_CPIC_FUNCTION;
        CPIC_TRC(2, "%s: send synchronously\n", fn);
    } else {
        STIPrepHeader(hdr, ASEND_DATA, conv, conv->conv_id);
        CPIC_TRC(2, "%s: send asynchronously\n", fn);
    }
    hdr[APPC_INFO2] = info2;
    // The gateway is told the number of bytes that follow on the wire, which with SNC is the frame
    // length and not the caller's length.
    AppcPut32(hdr + APPC_NPARAMS, (uint32_t)wire);
    if (AsSendToGw(conv, hdr, conv->partner_version, (int)conv->hdr_len, APPC_HDR_LN + wire) != 0) {
        CPIC_SLOG("S92", fn, "AsSendToGw", "%d", CM_PRODUCT_SPECIFIC_ERROR);
        ISTDEAL(conv);
        return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    if (conv->snc_state == 1)
        STIDumpData(conv, CPIC_DUMP_FRAME, "data to gateway (after SNC)", data, wire);
    return complete_send(conv, rts, rc);
}

// STSEND after the lookup: also the way a flush or a deallocation sends
// the held data (data then is the data position itself).
static CM_RETURN_CODE send_call(CPIC_CONVERSATION *conv, const unsigned char *convId, const void *data, int *length,
                                int *rts, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STSEND";
    *rts = 0;
    // Once an answer has carried a cancel request, nothing more is sent, not even the rest of a
    // timed-out send.
    if (conv->cancel_request)
        return state_error(convId, fn, "cancel request received", rc);
    if (conv->timeout_count != 0) {
        // Only the answer of a timed-out send (or of its synchronisation)
        // is awaited here; a send while another call is pending would be
        // lost, so it is refused.
        if (conv->interrupted_func != CMSEND && conv->interrupted_func != CM_SAP_SYNC) {
            char name[CPIC_NAME_LN], state[64];
            snprintf(state, sizeof state, "interrupted=%s", CpicFuncName(conv->interrupted_func, name));
            return state_error(convId, fn, state, rc);
        }
        CPIC_TRC(2, "%s after timeout\n", fn);
        // Completes the earlier send without looking at data and length. Unless the state is
        // CPIC_BUF_SENDING, that send already carried the caller's data, and its result is the
        // result of this call.
        CM_RETURN_CODE r = complete_send(conv, rts, rc);
        if (r != CM_OK || conv->in_use == 0 || conv->buffering_state != CPIC_BUF_SENDING)
            return r;
        // The held data were acknowledged: the caller's own data follow.
        conv->buffering_state = CPIC_BUF_OFF_AGAIN;
        return send_call(conv, convId, data, length, rts, rc);
    }
    int len = *length;
    // Checked before anything is copied, as the data position has room for a limited length only.
    // Zero is a valid length.
    if (len < 0 || len > CPIC_DATA_MAX) {
        char value[16];
        snprintf(value, sizeof value, "%d", len);
        CPIC_SLOG("S99", fn, "data too long", "%d", len);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, fn, "send_length", value);
        return set_rc(CM_PARAMETER_ERROR, rc);
    }
    if (STIAllocBuffer(conv, fn) != 0)
        return set_rc(CM_RESOURCE_FAILURE_NO_RETRY, rc);
    unsigned char *slot = conv->buffer + CPIC_DATA_POS;
    // The buffering state decides the way of the data. An armed record keeps the first send back,
    // a second send pushes the held data out ahead of its own, and the remaining accepted states
    // send at once.
    switch (conv->buffering_state) {
    case CPIC_BUF_ARMED:
        // The call reports success though nothing has left the process yet; an error in sending
        // these bytes shows up only in the later call that sends them.
        conv->buffering_state = CPIC_BUF_HELD;
        conv->held_length = (uint32_t)len;
        // A flush passes the data position itself, and then there is nothing to move.
        if (len > 0 && data != slot)
            memmove(slot, data, (size_t)len);
        CPIC_TRC(2, "%s: %d bytes buffered\n", fn, len);
        return set_rc(CM_OK, rc);
    // The held bytes occupy the data position, so the caller's data stay in the caller's buffer
    // until the held ones are out. For example, with 100 bytes held and a send of 40, first 100
    // and then 40 bytes go to the gateway, as two requests.
    case CPIC_BUF_HELD: {
        int held = (int)conv->held_length;
        conv->held_length = (uint32_t)len;
        // Set before the transfer: if the wait for its acknowledgement times out, this state tells
        // the repeated STSEND that the caller's own data are still to be sent.
        conv->buffering_state = CPIC_BUF_SENDING;
        CPIC_TRC(2, "%s: sending %d bytes\n", fn, held);
        CM_RETURN_CODE r = send_data(conv, convId, held, rts, rc);
        if (r != CM_OK || conv->in_use == 0)
            return r;
        // From here on a time-out belongs to the caller's own data, and the repeated call must not
        // send them a second time.
        conv->buffering_state = CPIC_BUF_OFF_AGAIN;
        CPIC_TRC(2, "%s: switch off buffering\n%s: send %d bytes buffered data now\n", fn, fn, len);
        int again = len;
        r = send_call(conv, convId, data, &again, rts, rc);
        *length = len;
        return r;
    }
    // CPIC_BUF_FLUSHING is set by send_held for its own call, so that the held data are sent here
    // and not held once more.
    case CPIC_BUF_OFF:
    case CPIC_BUF_OFF_AGAIN:
    case CPIC_BUF_FLUSHING:
        if (len > 0 && data != slot)
            memmove(slot, data, (size_t)len);
        return send_data(conv, convId, len, rts, rc);
    // A record still marked CPIC_BUF_SENDING with no time-out pending also ends here and is
    // refused.
    default: {
        char state[32];
        snprintf(state, sizeof state, "state=%d", (int)conv->buffering_state);
        return state_error(convId, fn, state, rc);
    }
    }
}

// Checks the arguments and leaves the work to send_call. After a time-out the caller repeats the
// call with the same data, since they may not have been sent yet.
CM_RETURN_CODE STSEND(const unsigned char *convId, const void *data, int *length, int *rtsReceived,
                      CM_RETURN_CODE *rc)
{
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    int rts = 0;
    if (rtsReceived == nullptr)
        rtsReceived = &rts;
    *rtsReceived = 0;
    CPIC_CONVERSATION *conv = enter("STSEND", convId, CMSEND, true, rc);
    if (conv == nullptr)
        return *rc;
    // A null buffer is accepted for an empty send only.
    if (length == nullptr || (data == nullptr && *length > 0)) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, "STSEND", "buffer", "<NULL>");
        return set_rc(CM_PARAMETER_ERROR, rc);
    }
    return send_call(conv, convId, data, length, rtsReceived, rc);
}

// The held data go out, by a flush or a deallocation: 0 or the code.
static CM_RETURN_CODE send_held(CPIC_CONVERSATION *conv, const char *function, CM_RETURN_CODE *rc)
{
    // With nothing held, a record that takes part in buffering is armed again, so its next send is
    // held; one with buffering off stays off.
    if (conv->buffering_state != CPIC_BUF_HELD) {
        if (conv->buffering_state != CPIC_BUF_OFF)
            conv->buffering_state = CPIC_BUF_ARMED;
        return CM_OK;
    }
    int held = (int)conv->held_length;
    CPIC_TRC(2, "%s: send %d buffered bytes before %s\n", function, held,
             strcmp(function, "STDEAL") == 0 ? "deallocate" : "flush");
    // Without this state send_call would find CPIC_BUF_HELD and treat the bytes as a second send.
    conv->buffering_state = CPIC_BUF_FLUSHING;
    int rts = 0;
    CM_RETURN_CODE r = send_call(conv, conv->conv_id, conv->buffer + CPIC_DATA_POS, &held, &rts, rc);
    if (r != CM_OK)
        return r;
    // Armed again only after success, so the next send is the first of a new group.
    conv->buffering_state = CPIC_BUF_ARMED;
    return CM_OK;
}

// ---- flush and deallocation ----

static CM_RETURN_CODE send_bare(CPIC_CONVERSATION *conv, unsigned char type, const char *function)
{
    // Sends a request that is a header alone and awaits no answer. The two error codes matter to
    // the callers: without a buffer nothing was sent and the record is kept, while a failed
    // transfer leads to its release.
    if (STIAllocBuffer(conv, function) != 0)
        return CM_RESOURCE_FAILURE_NO_RETRY;
    unsigned char *hdr = STIHdr(conv);
    STIPrepHeader(hdr, type, conv, conv->conv_id);
    if (AsSendToGw(conv, hdr, conv->partner_version, (int)conv->hdr_len, APPC_HDR_LN) != 0)
        return CM_PRODUCT_SPECIFIC_ERROR;
    return CM_OK;
}

CM_RETURN_CODE STFLUS(const unsigned char *convId, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STFLUS";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    CPIC_CONVERSATION *conv = enter(fn, convId, CMFLUS, false, rc);
    if (conv == nullptr)
        return *rc;
    // The held data must reach the gateway before the flush request that is meant to cover them.
    if (conv->buffering_state == CPIC_BUF_HELD) {
        CM_RETURN_CODE r = send_held(conv, fn, rc);
        if (r != CM_OK)
            return r;
    }
    CM_RETURN_CODE r = send_bare(conv, FLUSH, fn);
    if (r != CM_OK) {
        // Only a failed transfer ends the conversation; after a lack of memory the caller can
        // repeat the flush.
        if (r == CM_PRODUCT_SPECIFIC_ERROR)
            ISTDEAL(conv);
        return set_rc(r, rc);
    }
    CPIC_TRC(2, "%s: ok\n", fn);
    return set_rc(CM_OK, rc);
}

// Ends a conversation from the local side: held data first, then the deallocation request, then
// the release. It looks the record up itself instead of using enter, so a pending call does not
// block it, and an unknown id counts as already deallocated.
CM_RETURN_CODE STDEAL(const unsigned char *convId, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STDEAL";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    STITraceHeader(fn, convId);
    *rc = CM_OK;
    ErrClear();
    CPIC_CONVERSATION *conv = STSearchConv(convId, 0);
    if (conv == nullptr)
        return CM_OK;
    // A call accepted on a registration shares the registration's
    // connection: an answer still due there (a timed-out call) is canceled
    // first, or the gateway could send it after the release, into the next
    // accept. When the cancel is not confirmed, the release gives the
    // connection up, as it does with part of an answer read.
    if (conv->timeout_count != 0 && conv->kept_bytes == 0 && conv->reg_state != CPIC_REG_NOT_USED &&
        conv->reg_idx >= 0 && !conv->accepted_by_own_reg) {
        CPIC_TRC(2, "%s: cancel the call pending at the gateway\n", fn);
        CM_RETURN_CODE gateway = CM_OK;
        int r = STICancelCall(conv, SAP_CM_CANCEL_HARD, fn, &gateway);
        if (r == CM_DEALLOCATED_NORMAL || r == CM_DEALLOCATED_ABEND) {
            // The partner ended it meanwhile: nothing is left to
            // deallocate, only the release, as after a receive that
            // brought the partner's end.
            ISTDEAL(conv);
            CPIC_TRC(2, "%s: ok\n", fn);
            return *rc;
        }
    }
    // Has to come before the deallocation request, after which the partner would no longer get the
    // data.
    CM_RETURN_CODE r = send_held(conv, fn, rc);
    if (r != CM_OK)
        return r;
    r = send_bare(conv, DEALLOCATE, fn);
    // No request could be built, so the record stays in use and the call can be repeated.
    if (r == CM_RESOURCE_FAILURE_NO_RETRY)
        return set_rc(r, rc);
    // The failed transfer is reported, but the record is released all the same.
    if (r != CM_OK)
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
    ISTDEAL(conv);
    CPIC_TRC(2, "%s: ok\n", fn);
    return *rc;
}

// ---- receive ----

CM_RETURN_CODE STIReadReceiveAnswer(CPIC_CONVERSATION *conv, const char *function, unsigned char funcNo,
                                    void *dest, int wanted, int *received, bool noCount, CM_RETURN_CODE *rc)
{
    long wait = STIWaitTime(conv);
    // Preset to the time-out result, so that a first call with wait time 0 takes the time-out path
    // without reading. That call returns CM_SAP_TIMEOUT_RETRY and raises the count to 1; the
    // repeated call then does read.
    int a = -3;
    if (wait == 0 && conv->timeout_count == 0)
        CPIC_TRC(2, "%s:  don't return data in first call with timeout == 0\n", function);
    else
        a = AsRcvFromGw(conv, STIHdr(conv), dest, wanted, received, wait, rc);
    if (a == -3) {
        // The caller sent no request, so no call is left pending and the record must not be marked
        // as interrupted.
        if (noCount) {
            CPIC_TRC(2, "%s: return ok after pending data\n", function);
        } else {
            // The count and the function number together hold the conversation to this call: its
            // repetition skips the request and only waits.
            conv->timeout_count++;
            conv->interrupted_func = funcNo;
            CPIC_TRC(2, "%s: return after %d. timeout\n", function, (int)conv->timeout_count);
        }
        return CM_SAP_TIMEOUT_RETRY;
    }
    if (a != 0) {
        CPIC_SLOG("S92", function, "AsRcvFromGw", "%d", a);
        ISTDEAL(conv);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Whatever its code, the answer ends the pending call: the next call
    // sends its own request, and no other call is held to this one.
    conv->timeout_count = 0;
    conv->interrupted_func = 0;
    // CM_DEALLOCATED_NORMAL goes on as a success because the partner's last answer can still bring
    // data. The caller has to test *rc after delivering them and release the record then.
    if (*rc != CM_OK && *rc != CM_DEALLOCATED_NORMAL) {
        if (STIEndsConversation(*rc))
            ISTDEAL(conv);
        return *rc;
    }
    conv->send_count = 0;
    take_conn_idx(conv, function);
    return CM_OK;
}

// Unwraps a received frame and stores the plain data, with the receive results belonging to them,
// in the record. STISncHandOut delivers them from there, possibly over several calls.
CM_RETURN_CODE STISncTakeAnswer(CPIC_CONVERSATION *conv, const unsigned char *convId, int received,
                                const char *function, CM_RETURN_CODE *rc)
{
    unsigned char *hdr = STIHdr(conv);
    unsigned char *frame = conv->buffer + CPIC_DATA_POS;
    // The received count includes the header in the partner's length: with hdr_len 80, for
    // example, 580 bytes received leave a frame of 500.
    int frameLength = received - (int)conv->hdr_len;
    CPIC_TRC(2, "---> start snc processing\n");
    STIDumpData(conv, CPIC_DUMP_FRAME, "data from gateway (before SNC)", frame, frameLength);
    void *plain = nullptr;
    int plainLength = 0;
    CM_RETURN_CODE s = CM_OK;
    // The plain length is bounded because the data are moved back into the record's buffer.
    if (STISncIn(conv->conv_id, conv, hdr, frame, frameLength, &plain, &plainLength, &s) != 0 || plainLength < 0 ||
        plainLength > CPIC_SNC_READ_LN) {
        CPIC_TRC_ERR(MODULE, "%s:STISncIn failed %d\n", function, s);
        // A failed token exchange may have released the conversation already.
        if (conv->in_use) {
            STISendErrInfo(conv, convId, conv->partner_version, DEALLOCATE);
            ISTDEAL(conv);
        }
        return set_rc(s != CM_OK ? s : CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // The plain data take the place of the frame, so that snc_rest points into memory the record
    // owns and stays valid until a later receive.
    if (plainLength > 0)
        memmove(frame, plain, (size_t)plainLength);
    conv->snc_rest = plainLength > 0 ? frame : nullptr;
    conv->snc_offset = 0;
    conv->snc_count = (uint32_t)plainLength;
    // Saved now because the rest can be fetched by later calls, when only the record still knows
    // what the answer said.
    conv->snc_data_received = AppcGet32(hdr + APPC_DATA_RECEIVED);
    conv->snc_status_received = AppcGet32(hdr + APPC_STATUS_RECEIVED);
    conv->snc_rts_received = AppcGet32(hdr + APPC_RTS_RECEIVED);
    // Kept back as well: if the partner ended the conversation with this answer, the caller learns
    // it only with the last bytes.
    conv->snc_rc = *rc;
    CPIC_TRC(2, "<--- end snc processing\n");
    return CM_OK;
}

// Delivers unwrapped data in portions of the requested size. With 1000 bytes stored and requests
// of 600, the first call gives 600 and CM_INCOMPLETE_DATA_RECEIVED and leaves offset 600, count
// 400; the second gives 400 with the results saved from the answer.
void STISncHandOut(CPIC_CONVERSATION *conv, void *buffer, int requested, int *dataReceived, int *receivedLength,
                   int *statusReceived, int *rts, CM_RETURN_CODE *rc)
{
    int count = (int)conv->snc_count;
    if (requested < 0)
        requested = 0;
    if (count <= requested) {
        *receivedLength = count;
        *rc = conv->snc_rc;
        *dataReceived = conv->snc_data_received;
        *statusReceived = conv->snc_status_received;
        *rts = conv->snc_rts_received;
        if (count > 0 && conv->snc_rest != nullptr)
            memcpy(buffer, conv->snc_rest + conv->snc_offset, (size_t)count);
        // With the count at 0 the next receive asks the gateway again.
        conv->snc_offset = 0;
        conv->snc_count = 0;
        conv->snc_rest = nullptr;
    } else {
        *receivedLength = requested;
        *dataReceived = CM_INCOMPLETE_DATA_RECEIVED;
        *statusReceived = 0;
        *rts = 0;
        *rc = CM_OK;
        memcpy(buffer, conv->snc_rest + conv->snc_offset, (size_t)requested);
        conv->snc_offset += (uint32_t)requested;
        conv->snc_count -= (uint32_t)requested;
    }
}

static void trace_outs(const char *function, int dataReceived, int receivedLength, int statusReceived, int rts)
{
    // Leaves early to spare the name lookups when nothing would be traced.
    if (ct_level < 2)
        return;
    // One buffer for each name, since all three are used in the same trace call.
    char a[CPIC_NAME_LN], b[CPIC_NAME_LN], c[CPIC_NAME_LN];
    CPIC_TRC(2, "%s: data_received: %s\n%s: received_length: %d\n%s: status_received: %s\n"
                "%s: request_to_send_received: %s\n",
             function, SAP_CMGETDATARCVSTR(dataReceived, a), function, receivedLength, function,
             SAP_CMGETSTATUSSTR(statusReceived, b), function, SAP_CMGETRTSSTR(rts, c));
}

// The common body of STRCV and STRCV2. Held data are first sent together with the receive;
// otherwise leftover SNC data are delivered, or a request is sent and its answer read. A record
// whose conversation ended is released only after the results are with the caller.
CM_RETURN_CODE STRCVI(const unsigned char *convId, void *buffer, int requestedLength, int *dataReceived,
                      int *receivedLength, int *statusReceived, int *rtsReceived, int noRequest,
                      CM_RETURN_CODE *rc)
{
    static const char fn[] = "STRCVI";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    // Outputs the caller does not want are redirected here, so the code below can write them all.
    int d0, d1, d2, d3;
    int *dr = dataReceived != nullptr ? dataReceived : &d0;
    int *rl = receivedLength != nullptr ? receivedLength : &d1;
    int *sr = statusReceived != nullptr ? statusReceived : &d2;
    int *ts = rtsReceived != nullptr ? rtsReceived : &d3;
    *dr = *rl = *sr = *ts = 0;
    CPIC_CONVERSATION *conv = enter(fn, convId, CMRCV, true, rc);
    if (conv == nullptr)
        return *rc;
    CPIC_TRC(2, "%s: requested_length: %d bytes\n", fn, requestedLength);
    if (requestedLength < 0 || requestedLength > CPIC_DATA_MAX || (buffer == nullptr && requestedLength > 0)) {
        char value[16];
        snprintf(value, sizeof value, "%d", requestedLength);
        CPIC_SLOG("S9A", fn, "illigal req length", "%d", requestedLength);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, fn, "requested_length", value);
        return set_rc(CM_PARAMETER_ERROR, rc);
    }
    // Held data and the receive request go out in one combined call, which is what holding the
    // first send makes possible.
    if (conv->buffering_state == CPIC_BUF_HELD) {
        int held = (int)conv->held_length;
        CPIC_TRC(2, "%s: send %d buffered bytes before receive\n", fn, held);
        conv->buffering_state = CPIC_BUF_SENDING;
        CONVERSATION_ID id;
        // The combined call can release the conversation and reset the record, so the id is copied
        // beforehand. The comparison afterwards makes sure that the state is set only on the same
        // conversation.
        memcpy(id, conv->conv_id, sizeof id);
        int req = requestedLength;
        CM_RETURN_CODE r = SAP_ICMVSEND(id, conv->buffer + CPIC_DATA_POS, buffer, &held, &req, dr, rl, sr, ts, rc,
                                        CMRCV, F_V_SEND_DATA | F_V_RECEIVE);
        if (conv->in_use && memcmp(conv->conv_id, id, sizeof id) == 0)
            conv->buffering_state = CPIC_BUF_ARMED;
        return r;
    }
    // A receive ends a series of sends: the next send may be held again.
    if (conv->buffering_state != CPIC_BUF_OFF)
        conv->buffering_state = CPIC_BUF_ARMED;
    bool snc = conv->snc_state == 1;
    int asked = requestedLength;
    bool fromLeftover = false;
    unsigned char *hdr = nullptr;
    int received = 0;
    // These bytes came with an earlier answer, so the gateway is not asked while some are left.
    if (snc && conv->snc_count > 0) {
        CPIC_TRC(2, "%s after SNC (offset=%d,bytes_to_read=%d)\n", fn, (int)conv->snc_offset, (int)conv->snc_count);
        fromLeftover = true;
    } else {
        // A frame can be unwrapped only as a whole, so the full read length is asked for whatever
        // the caller wants; STISncHandOut then cuts the data to the requested length.
        if (snc)
            asked = CPIC_SNC_READ_LN;
        if (STIAllocBuffer(conv, fn) != 0)
            return set_rc(CM_RESOURCE_FAILURE_NO_RETRY, rc);
        hdr = STIHdr(conv);
        // The request was sent by the call that timed out; only its answer is still to be read.
        if (conv->timeout_count != 0) {
            CPIC_TRC(2, "%s after timeout\n", fn);
        } else if (!noRequest) {
            // (Without a request the header position may hold the start of
            // an answer that an earlier call of this kind began to read.)
            STIPrepHeader(hdr, RECEIVE, conv, conv->conv_id);
            hdr[APPC_INFO] = SYNC_CPIC_FUNCTION;
            // The gateway learns from the request that the answer is an SNC frame.
            if (snc)
                hdr[APPC_INFO2] = GW_SNC_ACTIVE;
            // In a receive request this field carries the number of bytes wanted, as no data
            // follow.
            AppcPut32(hdr + APPC_NPARAMS, (uint32_t)asked);
            if (AsSendToGw(conv, hdr, conv->partner_version, (int)conv->hdr_len, APPC_HDR_LN) != 0) {
                CPIC_SLOG("S92", fn, "AsSendToGw", "%d", CM_PRODUCT_SPECIFIC_ERROR);
                ISTDEAL(conv);
                return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
            }
        }
        // Plain data go directly into the caller's buffer, while a frame must first be unwrapped
        // in the record's.
        void *dest = snc ? conv->buffer + CPIC_DATA_POS : buffer;
        CM_RETURN_CODE w = STIReadReceiveAnswer(conv, fn, CMRCV, dest, asked, &received, noRequest != 0, rc);
        if (w != CM_OK)
            return set_rc(w, rc);
        if (hdr[APPC_INFO3] & GW_WITH_CODE_PAGE) {
            memcpy(conv->partner_cp, hdr + APPC_PARTNER_CP, sizeof conv->partner_cp);
            CPIC_TRC(2, "%s: rem code page = >%.*s<\n", fn, 4, conv->partner_cp);
        }
    }
    if (snc) {
        // Leftover data are unwrapped already and skip this step. On failure *rc is set and the
        // record may be gone.
        if (!fromLeftover && STISncTakeAnswer(conv, convId, received, fn, rc) != CM_OK)
            return *rc;
        STISncHandOut(conv, buffer, requestedLength, dr, rl, sr, ts, rc);
    } else {
        *dr = AppcGet32(hdr + APPC_DATA_RECEIVED);
        *rl = STIReceivedLength(hdr, received, (int)conv->hdr_len, requestedLength);
        *sr = AppcGet32(hdr + APPC_STATUS_RECEIVED);
        *ts = AppcGet32(hdr + APPC_RTS_RECEIVED);
    }
    trace_outs(fn, *dr, *rl, *sr, *ts);
    if (*rc == CM_OK || *rc == CM_DEALLOCATED_NORMAL)
        STIDumpData(conv, CPIC_DUMP_IN, "data from gateway", buffer, *rl);
    if (*rc == CM_DEALLOCATED_NORMAL)
        CPIC_TRC(2, "%s: CM_DEALLOCATED_NORMAL received\n", fn);
    // This comes last because the release resets the record, while the results above are still
    // read from its header. With SNC data left over, *rc is CM_OK here, so the record survives
    // until the last portion is fetched.
    if (STIEndsConversation(*rc)) {
        ISTDEAL(conv);
        return *rc;
    }
    CPIC_TRC(2, "%s: ok\n", fn);
    return *rc;
}

// The ordinary receive: the argument 0 has a request sent to the gateway unless one is already
// pending or leftover data exist.
CM_RETURN_CODE STRCV(const unsigned char *convId, void *buffer, int requestedLength, int *dataReceived,
                     int *receivedLength, int *statusReceived, int *rtsReceived, CM_RETURN_CODE *rc)
{
    return STRCVI(convId, buffer, requestedLength, dataReceived, receivedLength, statusReceived, rtsReceived, 0, rc);
}

// With noRequest set, only an answer that arrives without a request is read, and a time-out leaves
// no call pending.
CM_RETURN_CODE STRCV2(const unsigned char *convId, void *buffer, int requestedLength, int *dataReceived,
                      int *receivedLength, int *statusReceived, int *rtsReceived, int noRequest,
                      CM_RETURN_CODE *rc)
{
    return STRCVI(convId, buffer, requestedLength, dataReceived, receivedLength, statusReceived, rtsReceived,
                  noRequest, rc);
}
