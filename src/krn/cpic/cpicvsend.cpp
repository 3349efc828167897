// Combined send and receive (vector send).
#include "cpicvsend.h"

#include <cstring>

#include "cpicappc.h"
#include "cpiccanc.h"
#include "cpicdata.h"
#include "cpicglob.h"
#include "cpicsnc.h"
#include "gwtools.h"

// Sends data on an existing conversation and, if asked to, reads the partner's answer in the same
// call. SAP_ICMVSEND does the work in two halves, and the conversation record decides where it
// enters: a new request is built and sent, while a call that finds a time-out pending or opened
// SNC data still waiting skips to the receive half. A few sends in a row go out without waiting
// for an acknowledgement, counted in send_count. SAP_CMVSEND is the same call with one buffer for
// both directions.
#define MODULE "cpicvsend"

static CM_RETURN_CODE set_rc(CM_RETURN_CODE code, CM_RETURN_CODE *rc)
{
    *rc = code;
    return code;
}

// Records the refused parameter and its value. The conversation stays usable, so the caller can
// correct the value and call again.
static CM_RETURN_CODE illegal(const char *function, const char *parameter, const char *value, CM_RETURN_CODE *rc)
{
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, function, parameter, value);
    return set_rc(CM_PARAMETER_ERROR, rc);
}

// The caller repeats the call after a time-out, and the repeated call sends nothing: it reads the
// answer to the request already out. Early failures leave the data and length results as they
// were; just *rc and the request to send are preset.
CM_RETURN_CODE SAP_ICMVSEND(const unsigned char *convId, const void *sendData, void *receiveBuffer, int *sendLength,
                            int *requestedLength, int *dataReceived, int *receivedLength, int *statusReceived,
                            int *rtsReceived, CM_RETURN_CODE *rc, unsigned char funcNo, int vector)
{
    static const char fn[] = "SAP_ICMVSEND";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    int d0, d1, d2, d3, zero = 0;
    int *dr = dataReceived != nullptr ? dataReceived : &d0;
    int *rl = receivedLength != nullptr ? receivedLength : &d1;
    int *sr = statusReceived != nullptr ? statusReceived : &d2;
    int *ts = rtsReceived != nullptr ? rtsReceived : &d3;
    int n = sendLength != nullptr ? *sendLength : 0;
    int requested = requestedLength != nullptr ? *requestedLength : zero;
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    CPIC_TRC(2, "\n*************** %s ***************\n%s: conversation_ID: %.8s\n%s: sending %d bytes\n", fn, fn,
             (const char *)convId, fn, n);
    *rc = CM_OK;
    *ts = 0;
    if (g == nullptr)
        return set_rc(CM_RESOURCE_FAILURE_RETRY, rc);
    CPIC_CONVERSATION *conv = STIEnter(convId, CMSEND, false, rc);
    // STIEnter leaves its reason in *rc when it finds no usable conversation. STIOtherPending then
    // refuses the call if a different function is still unfinished on it.
    if (conv == nullptr || STIOtherPending(conv, convId, funcNo, fn, rc) != 0)
        return *rc;
    bool snc = conv->snc_state == 1;
    bool receive = (vector & F_V_RECEIVE) != 0;
    unsigned char info2 = snc ? GW_SNC_ACTIVE : 0;
    bool leftover = false;
    int wanted = requested;
    // SNC data opened by an earlier read have not been fully handed out. A call with receive and
    // no send data may fetch them without network traffic: of 3000 opened bytes, a reader asking
    // for 1000 at a time needs further calls for the rest. A call that would send is refused with
    // a state error, and the waiting data stay.
    if (conv->snc_offset != 0 || (snc && conv->snc_count > 0)) {
        CPIC_TRC(2, "%s after SNC (offset=%d,bytes_to_read=%d)\n", fn, (int)conv->snc_offset, (int)conv->snc_count);
        if (!(receive && n == 0)) {
            char id[9];
            CPIC_TRC(2, "%s: read all data before send\n", fn);
            CPIC_SLOG("S7E", fn, "state error", "%2.2d%2.2d", 203, 4);
            CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_STATE_CHECK, SAP_CMPRCONVID(convId, id), "203",
                     "RECEIVE");
            *dr = CM_INCOMPLETE_DATA_RECEIVED;
            *sr = 0;
            return set_rc(CM_PROGRAM_STATE_CHECK, rc);
        }
        leftover = true;
    } else if (conv->timeout_count > 0) {
        CPIC_TRC(2, "%s after timeout\n", fn);
        if (snc)
            wanted = CPIC_SNC_READ_LN;
    } else {
        if (STIAllocBuffer(conv, fn) != 0)
            return set_rc(CM_RESOURCE_FAILURE_NO_RETRY, rc);
        unsigned char *hdr = STIHdr(conv);
        if ((vector & ~(F_V_ALLOCATE | F_V_SEND_DATA | F_V_RECEIVE)) != 0) {
            char value[16];
            snprintf(value, sizeof value, "%X", (unsigned)vector);
            return illegal(fn, "opcode", value, rc);
        }
        if (n < 0 || n > CPIC_DATA_MAX || (sendData == nullptr && n > 0)) {
            char value[16];
            snprintf(value, sizeof value, "%d", n);
            CPIC_SLOG("S99", fn, "data too long", "%d", n);
            return illegal(fn, "send_length", value, rc);
        }
        if (receive && (requested < 0 || requested > CPIC_DATA_MAX || (receiveBuffer == nullptr && requested > 0))) {
            char value[16];
            snprintf(value, sizeof value, "%d", requested);
            CPIC_SLOG("S9A", fn, "illigal req length", "%d", requested);
            return illegal(fn, "requested_length", value, rc);
        }
        // With send_count at 4 a send without receive still goes out unacknowledged and raises the
        // count to 5; the next one is synchronous and waits for the gateway. A receive needs an
        // answer and is therefore synchronous at once.
        bool sync = conv->send_count > 4 || receive;
        STIPrepHeader(hdr, sync ? SAP_SEND : ASAP_SEND, conv, conv->conv_id);
        hdr[APPC_INFO] = WITH_GW_SAP_PARAMS_HDR | (sync ? SYNC_CPIC_FUNCTION : 0);
        CPIC_TRC(2, "%s: send %s\n", fn, sync ? "synchronously" : "asynchronously");
        unsigned char *slot = conv->buffer + CPIC_DATA_POS;
        if (n > 0 && sendData != slot) {
            CPIC_TRC(2, "%s: memcpy needed for %d bytes\n", fn, n);
            memmove(slot, sendData, (size_t)n);
        }
        // Dumped before wrapping, while the data are still readable; the frame gets its own dump
        // after the send.
        STIDumpData(conv, CPIC_DUMP_OUT, "data to gateway", slot, n);
        int wire = n;
        if (snc) {
            hdr[APPC_INFO2] = info2;
            // An empty send is not wrapped, so the request then carries a parameter block and no
            // frame.
            if (n > 0) {
                CPIC_TRC(2, "---> start snc processing\n");
                void *frame = nullptr;
                int frameLength = 0;
                CM_RETURN_CODE s = CM_OK;
                if (STISncOut(conv->conv_id, conv, hdr, slot, n, &frame, &frameLength, nullptr, &s) != 0 ||
                    frameLength < 0 || frameLength > CPIC_SNC_READ_LN) {
                    CPIC_TRC_ERR(MODULE, "%s:STISncOut failed %d\n", fn, s);
                    // A failed token exchange may have released the conversation already.
                    if (conv->in_use) {
                        STISendErrInfo(conv, convId, conv->partner_version, DEALLOCATE);
                        ISTDEAL(conv);
                    }
                    return set_rc(s != CM_OK ? s : CM_PRODUCT_SPECIFIC_ERROR, rc);
                }
                CPIC_TRC(2, "<--- end snc processing\n");
                // The frame takes the place of the plain data behind the header, and from here on
                // the lengths in the request are those of the frame.
                memmove(slot, frame, (size_t)frameLength);
                wire = frameLength;
                // A token exchange used the header for its own requests and
                // answers: the request is built anew.
                STIPrepHeader(hdr, sync ? SAP_SEND : ASAP_SEND, conv, conv->conv_id);
                hdr[APPC_INFO] = WITH_GW_SAP_PARAMS_HDR | (sync ? SYNC_CPIC_FUNCTION : 0);
                hdr[APPC_INFO2] = info2;
            }
        }
        // The parameter block ends the request, behind the data.
        unsigned char *params = slot + wire;
        memset(params, 0, GW_SAP_PARAMS_INIT_LN);
        AppcPut32(params, (uint32_t)wire);
        unsigned char v = F_V_SEND_DATA;
        // Flush is meant for a send that expects no data back; with receive the receive bit is
        // sent in its place.
        if ((vector & F_V_ALLOCATE) && !receive)
            v |= F_V_FLUSH;
        if (receive) {
            if (snc) {
                wanted = CPIC_SNC_READ_LN;
                hdr[APPC_INFO2] |= GW_SNC_ACTIVE;
            }
            AppcPut32(params + 4, (uint32_t)wanted);
            v |= F_V_RECEIVE;
            hdr[APPC_INFO] |= SYNC_CPIC_FUNCTION;
        }
        hdr[APPC_VECTOR] = v;
        CPIC_TRC(2, "%s GW_TOTAL_SAPSEND_HDR_LEN: %d\n", fn, APPC_HDR_LN + GW_SAP_PARAMS_SEND_LN);
        // The block was cleared over its longer form, but the length sent counts only the send
        // form. A failed send ends the conversation, since the record is released.
        if (AsSendToGw(conv, hdr, conv->partner_version, (int)conv->hdr_len,
                       APPC_HDR_LN + wire + GW_SAP_PARAMS_SEND_LN) != 0) {
            ISTDEAL(conv);
            return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
        }
        if (snc)
            STIDumpData(conv, CPIC_DUMP_FRAME, "data to gateway (after SNC)", slot, wire);
    }

    // Receive half.
    if (!leftover && conv->timeout_count == 0 && conv->send_count <= 4 && !receive) {
        *dr = *rl = *sr = 0;
        conv->send_count++;
        CPIC_TRC(2, "%s: ok\n", fn);
        return set_rc(CM_OK, rc);
    }
    // An earlier call stopped inside STISync, so that step is finished first and no further answer
    // is read. If it times out again or is cancelled, the caller's results are left untouched.
    if (!leftover && conv->interrupted_func == CM_SAP_SYNC) {
        CM_RETURN_CODE s = STISync(conv, fn, rc);
        if (s != CM_SAP_TIMEOUT_RETRY && s != CM_CANCEL_REQUEST)
            *dr = *rl = *sr = 0;
        return s;
    }
    // The acknowledgement of a send without receive carries no data: the
    // length asked for does not count, and whatever follows its header is
    // dropped, never copied to the caller's buffer.
    if (!receive && !snc)
        wanted = 0;
    int received = 0;
    unsigned char *hdr = conv->buffer != nullptr ? STIHdr(conv) : nullptr;
    if (!leftover) {
        if (hdr == nullptr)
            return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
        // A wrapped frame goes into the conversation buffer to be opened there, while plain data
        // go straight to the caller. For a mere acknowledgement there is no destination, which
        // fits the wanted length of 0.
        void *dest = snc ? conv->buffer + CPIC_DATA_POS : receive ? receiveBuffer : nullptr;
        // A failed read returns without releasing the record here, which is what lets a timed-out
        // call be repeated.
        CM_RETURN_CODE w = STIReadReceiveAnswer(conv, fn, funcNo, dest, wanted, &received, false, rc);
        if (w != CM_OK)
            return set_rc(w, rc);
    }
    if (snc) {
        // Leftover data were opened by the call that read them, so they go directly to the
        // hand-out, limited by the requested length.
        if (!leftover && STISncTakeAnswer(conv, convId, received, fn, rc) != CM_OK)
            return *rc;
        STISncHandOut(conv, receiveBuffer, requested, dr, rl, sr, ts, rc);
    } else {
        *rl = STIReceivedLength(hdr, received, (int)conv->hdr_len, receive ? requested : 0);
        *dr = AppcGet32(hdr + APPC_DATA_RECEIVED);
        *sr = AppcGet32(hdr + APPC_STATUS_RECEIVED);
        *ts = AppcGet32(hdr + APPC_RTS_RECEIVED);
        if (!receive) {
            // An acknowledgement without receive: only the request to send counts.
            *ts = AppcGet32(hdr + APPC_SEND_RTS) == CM_REQ_TO_SEND_RECEIVED ? CM_REQ_TO_SEND_RECEIVED : 0;
            *dr = *rl = *sr = 0;
        }
    }
    if (ct_level >= 2) {
        char a[CPIC_NAME_LN], b[CPIC_NAME_LN], c[CPIC_NAME_LN];
        CPIC_TRC(2, "%s: data_received: %s\n%s: received_length: %d\n%s: status_received: %s\n"
                    "%s: request_to_send_received: %s\n",
                 fn, SAP_CMGETDATARCVSTR(*dr, a), fn, *rl, fn, SAP_CMGETSTATUSSTR(*sr, b), fn, SAP_CMGETRTSSTR(*ts, c));
    }
    if (*rc == CM_OK || *rc == CM_DEALLOCATED_NORMAL)
        STIDumpData(conv, CPIC_DUMP_IN, "data from gateway", receiveBuffer, *rl);
    // Unlike at the start of a conversation, a code other than 0 does not by itself release the
    // record; STIEndsConversation picks the ones that do. The results are already stored by then.
    if (STIEndsConversation(*rc)) {
        if (*rc == CM_DEALLOCATED_NORMAL)
            CPIC_TRC(2, "%s : %s (ok)\n", fn, "CM_DEALLOCATED_NORMAL");
        ISTDEAL(conv);
        return *rc;
    }
    // The partner asked for synchronisation with this answer, which is done after the data are in
    // the caller's hands. Leftover data are excluded because no new header was read for them. An
    // interrupted exchange is returned as such, to be finished by the next call.
    if (*rc == CM_OK && hdr != nullptr && !leftover && (hdr[APPC_INFO] & CPIC_SYNC_REQ)) {
        CM_RETURN_CODE s = STISync(conv, fn, rc);
        if (s == CM_SAP_TIMEOUT_RETRY || s == CM_CANCEL_REQUEST)
            return s;
    }
    CPIC_TRC(2, "%s: ok\n", fn);
    return *rc;
}

CM_RETURN_CODE SAP_CMVSEND(const unsigned char *convId, void *buffer, int *sendLength, int *requestedLength,
                           int *dataReceived, int *receivedLength, int *statusReceived, int *rtsReceived,
                           CM_RETURN_CODE *rc, int vector)
{
    // The answer overwrites the data just sent, so the buffer must have room for the larger of the
    // two lengths, and a caller that still needs what it sent has to keep a copy.
    return SAP_ICMVSEND(convId, buffer, buffer, sendLength, requestedLength, dataReceived, receivedLength,
                        statusReceived, rtsReceived, rc, CMSEND, vector);
}
