// Conversation characteristics.
#include "cpicchar.h"

#include <cstring>

#include "cpicappc.h"
#include "cpicdata.h"
#include "gwtools.h"

// Turns a caller's value into a gateway request, once STIEnter has found the conversation and the
// value has passed its limits. STIPrepHeader builds the header, the value goes into the header's
// request area or the block behind it, and send_set sends the result. A value out of range is
// refused before anything is sent, while a failed send releases the conversation through ISTDEAL.
// STETPN also waits for an answer and can be called again after a time-out. STSLTP works on
// process-wide state and needs no conversation.
#define MODULE "cpicchar"

// Stores and returns the same code, so the outcome reaches a caller that passed a null rc as well.
static CM_RETURN_CODE set_rc(CM_RETURN_CODE code, CM_RETURN_CODE *rc)
{
    if (rc != nullptr)
        *rc = code;
    return code;
}

// A negative max keeps the limit out of the text: a LU name length of 129 is reported as "129
// (max: 128)", a security type of 3 just as "3". The conversation is not released here, so the
// caller can repeat the call with a better value.
static CM_RETURN_CODE out_of_limit(const char *function, const char *slogId, const char *slogText,
                                   const char *parameter, int value, int max, CM_RETURN_CODE *rc)
{
    // The longest possible text, two ints of 11 and 10 characters with the words between them,
    // takes 29 characters, so nothing is cut.
    char text[40];
    if (max >= 0)
        snprintf(text, sizeof text, "%d (max: %d)", value, max);
    else
        snprintf(text, sizeof text, "%d", value);
    CPIC_SLOG(slogId, function, slogText, "%d", value);
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, function, parameter, text);
    return set_rc(CM_PARAMETER_ERROR, rc);
}

// Sends a request built at hdr (total bytes) and ends the call.
static CM_RETURN_CODE send_set(CPIC_CONVERSATION *conv, const char *function, unsigned char *hdr, int total,
                               CM_RETURN_CODE *rc)
{
    // After a failed send ISTDEAL resets the record and frees its buffer, into which hdr may
    // point: neither conv nor hdr may be used from there on.
    if (AsSendToGw(conv, hdr, conv->partner_version, (int)conv->hdr_len, total) != 0) {
        ISTDEAL(conv);
        return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    CPIC_TRC(2, "%s: ok\n", function);
    return set_rc(CM_OK, rc);
}

// A text field of the request area, blank-padded.
static void put_text(unsigned char *field, int width, const char *text, int length)
{
    int n = 0;
    // Text longer than the field is cut to its width, so a LU name of 20 characters leaves its
    // first 8 in an 8-byte field. The count in n is not needed.
    GwCpyUcToNet((char *)field, &n, width, text, length < width ? length : width, 0, 0);
}

CM_RETURN_CODE STSPLN(const unsigned char *convId, const char *luName, int length, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STSPLN";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    STITraceHeader(fn, convId);
    // The trace comes before the real check below and so needs the same guard: a null name or a
    // wrong length would make the format read memory that is not the caller's.
    if (luName != nullptr && length >= 0 && length <= CPIC_LU_NAME_MAX)
        CPIC_TRC(2, "%s: partner luname: %*.*s\n", fn, length, length, luName);
    CPIC_CONVERSATION *conv = STIEnter(convId, CMSPLN, false, rc);
    if (conv == nullptr)
        return *rc;
    // Checked after STIEnter, so a refusal by STIEnter is what the caller sees even when the name
    // is bad too. A length of 0 passes.
    if (luName == nullptr || length < 0 || length > CPIC_LU_NAME_MAX)
        return out_of_limit(fn, "S9B", "wrong LU-Name", "lu_name_length", length, CPIC_LU_NAME_MAX, rc);
    if (STIAllocBuffer(conv, fn) != 0)
        return set_rc(CM_RESOURCE_FAILURE_NO_RETRY, rc);
    unsigned char *hdr = STIHdr(conv);
    STIPrepHeader(hdr, SET_PARTNER_LU_NAME, conv, conv->conv_id);
    hdr[APPC_INFO] = WITH_GW_SAP_PARAMS_HDR;
    hdr[APPC_INFO2] = WITH_LONG_LU_NAME;
    // The name goes out twice: its first 8 characters in the header and up to 128 in the parameter
    // block. The length at 56 is the full one, 20 for a name of 20 characters, although the header
    // field holds only 8.
    put_text(hdr + APPC_NPARAMS, 8, luName, length);
    AppcPut32(hdr + 56, (uint32_t)length);
    unsigned char *params = hdr + APPC_HDR_LN;
    // The block is sent at its full size whatever the name's length, so bytes left from earlier
    // use of the buffer must not remain in it.
    memset(params, 0, GW_SAP_PARAMS_LU_LN);
    put_text(params, CPIC_LU_NAME_MAX, luName, length);
    return send_set(conv, fn, hdr, APPC_HDR_LN + GW_SAP_PARAMS_LU_LN, rc);
}

CM_RETURN_CODE STSTPN(const unsigned char *convId, const char *tpName, int length, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STSTPN";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    STITraceHeader(fn, convId);
    if (tpName != nullptr && length >= 0 && length <= CPIC_TP_NAME_MAX)
        CPIC_TRC(2, "%s: tpname: %*.*s\n", fn, length, length, tpName);
    CPIC_CONVERSATION *conv = STIEnter(convId, CMSTPN, false, rc);
    if (conv == nullptr)
        return *rc;
    if (tpName == nullptr || length < 0 || length > CPIC_TP_NAME_MAX)
        return out_of_limit(fn, "S9C", "wrong TP-Name", "tp_name_length", length, CPIC_TP_NAME_MAX, rc);
    // A working area of its own, with room in front for an older partner's header.
    unsigned char area[2 * APPC_HDR_LN + GW_SAP_PARAMS_TP_LN];
    // The request is built on the stack instead of in the conversation's buffer, so there is no
    // allocation that could fail and the buffer's content stays untouched. The area holds exactly
    // one spare header length, the header and the parameter block.
    unsigned char *hdr = area + APPC_HDR_LN;
    STIPrepHeader(hdr, SET_TP_NAME, conv, conv->conv_id);
    hdr[APPC_INFO] = WITH_GW_SAP_PARAMS_HDR;
    int text = (int)strnlen(tpName, CPIC_TP_NAME_MAX);
    put_text(hdr + APPC_NPARAMS, 8, tpName, text);
    AppcPut32(hdr + 56, (uint32_t)length);
    unsigned char *params = hdr + APPC_HDR_LN;
    memset(params, 0, GW_SAP_PARAMS_TP_LN);
    put_text(params, GW_SAP_PARAMS_TP_LN, tpName, text);
    return send_set(conv, fn, hdr, APPC_HDR_LN + GW_SAP_PARAMS_TP_LN, rc);
}

// A request of the request area only.
static CM_RETURN_CODE send_area(CPIC_CONVERSATION *conv, const char *function, unsigned char type,
                                void (*fill)(unsigned char *hdr, const void *arg), const void *arg,
                                CM_RETURN_CODE *rc)
{
    if (STIAllocBuffer(conv, function) != 0)
        return set_rc(CM_RESOURCE_FAILURE_NO_RETRY, rc);
    unsigned char *hdr = STIHdr(conv);
    STIPrepHeader(hdr, type, conv, conv->conv_id);
    // The fields are filled after STIPrepHeader, so what fill writes is what is sent. The callers
    // pass lambdas without captures, which convert to a plain function pointer; their data has to
    // come through arg and need only live until send_area returns.
    fill(hdr, arg);
    return send_set(conv, function, hdr, APPC_HDR_LN, rc);
}

// Carries a text and its length through the untyped arg of send_area. It borrows the caller's
// pointer and copies nothing.
struct TextArg {
    const char *text;
    int length;
};

CM_RETURN_CODE STSCSP(const unsigned char *convId, const char *password, int length, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STSCSP";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    STITraceHeader(fn, convId);
    CPIC_CONVERSATION *conv = STIEnter(convId, CMSCSP, false, rc);
    if (conv == nullptr)
        return *rc;
    // Only the length goes into the error text, never the password, and unlike the name and user
    // calls there is no trace of the value above.
    if (password == nullptr || length < 0 || length > CPIC_PASSWORD_MAX)
        return out_of_limit(fn, "S9D", "wrong length", "security_password_length", length, CPIC_PASSWORD_MAX, rc);
    TextArg a = {password, length};
    return send_area(
        conv, fn, SET_SECURITY_PASSWORD,
        [](unsigned char *hdr, const void *arg) {
            const TextArg *t = (const TextArg *)arg;
            put_text(hdr + APPC_NPARAMS, CPIC_PASSWORD_MAX, t->text, t->length);
            AppcPut32(hdr + 56, (uint32_t)t->length);
        },
        &a, rc);
}

CM_RETURN_CODE STSCSU(const unsigned char *convId, const char *userId, int length, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STSCSU";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    STITraceHeader(fn, convId);
    if (userId != nullptr && length >= 0 && length <= CPIC_USER_ID_MAX)
        CPIC_TRC(2, "%s: userid: %*.*s\n", fn, length, length, userId);
    CPIC_CONVERSATION *conv = STIEnter(convId, CMSCSU, false, rc);
    if (conv == nullptr)
        return *rc;
    if (userId == nullptr || length < 0 || length > CPIC_USER_ID_MAX)
        return out_of_limit(fn, "S9E", "wrong length", "security_user_ID_length", length, CPIC_USER_ID_MAX, rc);
    TextArg a = {userId, length};
    return send_area(
        conv, fn, SET_SECURITY_USER_ID,
        [](unsigned char *hdr, const void *arg) {
            const TextArg *t = (const TextArg *)arg;
            put_text(hdr + APPC_NPARAMS, CPIC_USER_ID_MAX, t->text, t->length);
            // The user ID field is 12 bytes wide, four more than the 8-byte fields of the other
            // calls, and its length stands four bytes further on, at 60 instead of 56.
            AppcPut32(hdr + 60, (uint32_t)t->length);
        },
        &a, rc);
}

// The calls that set one number.
static CM_RETURN_CODE set_value(const char *function, int funcNo, unsigned char type, const char *parameter,
                                int max, const unsigned char *convId, int value, CM_RETURN_CODE *rc)
{
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    STITraceHeader(function, convId);
    CPIC_CONVERSATION *conv = STIEnter(convId, funcNo, false, rc);
    if (conv == nullptr)
        return *rc;
    // The range runs from 0 to max inclusive. The -1 passed on is no limit but tells out_of_limit
    // to report the value alone.
    if (value < 0 || value > max)
        return out_of_limit(function, "S9F", "wrong type", parameter, value, -1, rc);
    // Type 0 stands for a characteristic without a request: the value is checked and the call
    // succeeds with nothing sent.
    if (type == 0) {
        CPIC_TRC(2, "%s: ok\n", function);
        return set_rc(CM_OK, rc);
    }
    return send_area(
        conv, function, type, [](unsigned char *hdr, const void *arg) { AppcPut32(hdr + APPC_NPARAMS, (uint32_t)*(const int *)arg); },
        &value, rc);
}

CM_RETURN_CODE STSCST(const unsigned char *convId, int securityType, CM_RETURN_CODE *rc)
{
    return set_value("STSCST", CMSCST, SET_SECURITY_TYPE, "security_type", 2, convId, securityType, rc);
}

CM_RETURN_CODE STSRT(const unsigned char *convId, int receiveType, CM_RETURN_CODE *rc)
{
    // Passes type 0, so the receive type is only range-checked (0 or 1) and the gateway hears
    // nothing of it.
    return set_value("STSRT", CMSRT, 0, "receive_type", 1, convId, receiveType, rc);
}

CM_RETURN_CODE STSCT(const unsigned char *convId, int conversationType, CM_RETURN_CODE *rc)
{
    return set_value("STSCT", CMSCT, SET_CONVERSATION_TYPE, "conversation_type", 1, convId, conversationType, rc);
}

CM_RETURN_CODE STETPN(const unsigned char *convId, char *tpName, int *length, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STETPN";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    STITraceHeader(fn, convId);
    CPIC_CONVERSATION *conv = STIEnter(convId, CMETPN, false, rc);
    // STIOtherPending refuses the call while the answer of a different call is still due, since
    // that answer would otherwise be taken for the TP name.
    if (conv == nullptr || STIOtherPending(conv, convId, CMETPN, fn, rc) != 0)
        return *rc;
    if (STIAllocBuffer(conv, fn) != 0)
        return set_rc(CM_RESOURCE_FAILURE_NO_RETRY, rc);
    unsigned char *hdr = STIHdr(conv);
    // A set time-out count means the request went out in an earlier call and only its answer is
    // missing. Sending again would bring a second answer, and building a header here could
    // overwrite the part of the answer that has already arrived.
    if (conv->timeout_count == 0) {
        STIPrepHeader(hdr, EXTRACT_TP_NAME, conv, conv->conv_id);
        hdr[APPC_INFO] = SYNC_CPIC_FUNCTION;
        if (AsSendToGw(conv, hdr, conv->partner_version, (int)conv->hdr_len, APPC_HDR_LN) != 0) {
            ISTDEAL(conv);
            return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
        }
    } else {
        CPIC_TRC(2, "%s after timeout\n", fn);
    }
    int received = 0;
    CM_RETURN_CODE w = STIWaitOwnAnswer(conv, fn, CMETPN, nullptr, CPIC_DATA_MAX, &received, rc);
    if (w != CM_OK)
        return set_rc(w, rc);
    conv->send_count = 0;
    // The connection index is taken from the answer only while none is known (-1); a known one is
    // kept.
    if (conv->conn_idx == -1)
        conv->conn_idx = AppcGet16(hdr + APPC_CONNIDX);
    // What came beyond the header is the name. With nothing there, tpName and length stay as the
    // caller had them.
    int data = received - (int)conv->hdr_len;
    if (data > 0) {
        // The name is taken as far as it arrived and fits the caller's room.
        int n = AppcGet32(hdr + APPC_NPARAMS);
        // The gateway's count is not relied on alone: a count of 40 with 12 bytes received gives
        // 12, and a negative one gives 0.
        if (n > data)
            n = data;
        if (n > CPIC_TP_NAME_MAX)
            n = CPIC_TP_NAME_MAX;
        if (n < 0)
            n = 0;
        int copied = 0;
        // A null tpName is accepted until a name has really arrived; then it counts as a failed
        // conversion and ends the conversation.
        if (tpName == nullptr ||
            GwCpyNetToUc(tpName, &copied, CPIC_TP_NAME_MAX, (const char *)hdr + conv->hdr_len, n, 0, 0) != 0) {
            CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, CPIC_RC_NET_CONV, "field = %s, rc=%d", "TP_name", 0);
            ISTDEAL(conv);
            return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
        }
        if (length != nullptr)
            *length = copied;
        CPIC_TRC(2, "TP_Name: >%*.*s<\n", copied, copied, tpName);
    }
    // The answer may carry a code that ends the conversation. The name has been handed over by
    // now, so the record can be released, and the code still goes back to the caller.
    if (STIEndsConversation(*rc)) {
        ISTDEAL(conv);
        return *rc;
    }
    if (*rc == CM_OK)
        CPIC_TRC(2, "%s: ok\n", fn);
    return *rc;
}

// Needs no substitute for a null rc, because out_of_limit and set_rc both accept one.
CM_RETURN_CODE STSLTP(const char *tpName, int length, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STSLTP";
    CPIC_TRC(2, "\n*************** %s ***************\n", fn);
    if (tpName == nullptr || length < 0 || length > CPIC_TP_NAME_MAX)
        return out_of_limit(fn, "S9C", "wrong TP-Name", "TP_name_length", length, CPIC_TP_NAME_MAX, rc);
    memcpy(my_TP_name, tpName, (size_t)length);
    // The array has one byte more than the longest name, so the terminator fits even at full
    // length. Name and length are kept in step because both are shared by the whole process.
    my_TP_name[length] = 0;
    my_TP_name_length = length;
    CPIC_TRC(2, "%s: ok\n", fn);
    return set_rc(CM_OK, rc);
}
