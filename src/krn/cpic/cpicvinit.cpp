// Combined conversation start (vector initialize).
#include "cpicvinit.h"

#include <cstdlib>
#include <cstring>

#include "cpicappc.h"
#include "cpiccanc.h"
#include "cpicdata.h"
#include "cpicglob.h"
#include "cpicinit.h"
#include "cpicsnc.h"
#include "cpictrc.h"
#include "gwconn.h"
#include "gwsideinf.h"
#include "gwtools.h"
#include "ni.h"

// Starts a client conversation in one call. SAP_CMVINIT merges the process defaults with the side
// information, takes a record from conv_proto, connects to the gateway and sends a request built
// from the caller's values; STIVinitAnswer then reads the reply and stores the results. Both
// halves share the record and its buffer, which holds the header with the outgoing data behind it.
// The steps build on each other: the gateway's version gives the header length, and the SNC set-up
// decides how the data are framed and how long an answer is asked for. A failed start gives its
// record back, so the caller has no conversation to clean up.
#define MODULE "cpicvinit"

// Offsets in the INITIALIZE_CONVERSATION parameter block.
#define VINIT_P_USER 144
// The fields join without overlap: user 144 to 155, password 156 to 163, its length at 164, user
// id 168 to 179, its length at 180. The TP name starts at 204 and its 64 bytes end at 268, the end
// of the block, so no field can grow without moving the ones behind it.
#define VINIT_P_PASSWORD 156
#define VINIT_P_PASSWORD_LN 164
#define VINIT_P_USERID 168
#define VINIT_P_USERID_LN 180
#define VINIT_P_SECTYPE 184
#define VINIT_P_SEND_LN 188
#define VINIT_P_REQUESTED 192
#define VINIT_P_TP 204

// The largest plain start puts 34048 data bytes and the 268-byte block behind the header, 34316
// bytes in all. Raising CPIC_VINIT_DATA_MAX without enlarging the conversation buffer stops the
// build here instead of overrunning the buffer.
static_assert(CPIC_DATA_POS + CPIC_VINIT_DATA_MAX + GW_SAP_PARAMS_INIT_LN <= CPIC_CONV_BUFFER_LN, "start room");

static CM_RETURN_CODE set_rc(CM_RETURN_CODE code, CM_RETURN_CODE *rc)
{
    *rc = code;
    return code;
}

// Gives the record back and passes the code through, so that a failing step can end with one
// return statement. The record must not be used after this.
static CM_RETURN_CODE release(CPIC_CONVERSATION *conv, CM_RETURN_CODE code, CM_RETURN_CODE *rc)
{
    ISTDEAL(conv);
    return set_rc(code, rc);
}

// A parameter the call refuses: the record goes first, so that the reason
// is what remains in the error information.
static CM_RETURN_CODE refuse(CPIC_CONVERSATION *conv, const char *parameter, const char *value, CM_RETURN_CODE *rc)
{
    ISTDEAL(conv);
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, "SAP_CMVINIT", parameter, value);
    return set_rc(CM_PARAMETER_ERROR, rc);
}

// Copies the text that NiSecStr returns for the host into the caller's buffer, with a null from
// either side becoming an empty text. It returns that buffer, so it can stand directly in a trace
// argument list.
static const char *trc_host(const char *host, char *out, size_t size)
{
    const char *t = NiSecStr(host != nullptr ? host : "");
    snprintf(out, size, "%s", t != nullptr ? t : "");
    return out;
}

// False means the value is null or empty and out is untouched, so a default set beforehand
// survives. The result doubles as the "given" mark of a side information row. A longer value is
// cut to room - 1 characters.
static bool take(char *out, size_t room, const char *value)
{
    if (value == nullptr || value[0] == 0)
        return false;
    snprintf(out, room, "%s", value);
    return true;
}

// A text into a field of the network form: the first size characters,
// blank-padded.
static void put_blank(unsigned char *field, int size, const char *text, int length)
{
    // The count of copied bytes is not needed, because the field has a fixed size. A null text is
    // passed as empty; callers must then give a length of 0.
    int n = 0;
    GwCpyUcToNet((char *)field, &n, size, text != nullptr ? text : "", length < size ? length : size, 0, 0);
}

// The reply header overwrites the request header in the conversation buffer, and the results are
// read from there or, under SNC, from the opened frame. They are stored before the answer's code
// is examined, so a partner that replies and ends at once still delivers its data.
CM_RETURN_CODE STIVinitAnswer(CPIC_CONVERSATION *conv, unsigned char *convId, void *buffer, bool receive,
                              int requested, int *dr, int *rl, int *sr, int *ts, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMVINIT";
    *dr = *rl = *sr = *ts = 0;
    // Keeps the length within what a start can ask for: -5 becomes 0 and 40000 becomes 34048.
    if (requested < 0)
        requested = 0;
    if (requested > CPIC_VINIT_DATA_MAX)
        requested = CPIC_VINIT_DATA_MAX;
    bool underSnc = conv->snc_state == 1;
    unsigned char *hdr = STIHdr(conv);
    unsigned char *body = hdr + APPC_HDR_LN;
    // The answer: never more than was asked for, into the caller's buffer
    // (under SNC the frame into the conversation buffer, to be opened).
    int received = 0;
    CM_RETURN_CODE answer = CM_OK;
    void *dest = underSnc ? (void *)body : buffer;
    // For a request of 100 bytes this is 100 on a plain connection, but the full frame size under
    // SNC, because a wrapped frame has to be complete before it can be opened. Without receive it
    // is 0.
    int wanted = !receive ? 0 : underSnc ? CPIC_SNC_READ_LN : requested;
    int a = AsRcvFromGw(conv, hdr, dest, wanted, &received, STIStartWait(conv), &answer);
    // A failed read, a time-out included, ends the start for good: the record is released, so the
    // caller has to start again and cannot repeat the read.
    if (a != 0) {
        if (a == -3)
            NiErrSet(NIETIMEOUT);
        CPIC_SLOG("S92", fn, "AsRcvFromGw", "%d", a);
        return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // The id is handed out before the answer's code is checked, so the caller's field has changed
    // even if the start then fails. The SNC step below needs it too.
    memcpy(convId, hdr + APPC_CONVID, sizeof(CONVERSATION_ID));
    if (receive && underSnc) {
        if (STISncTakeAnswer(conv, convId, received, fn, &answer) != CM_OK)
            return set_rc(answer, rc);
    }
    // The code page field counts only when the gateway sets this flag; otherwise the record keeps
    // the value it had.
    if (hdr[APPC_INFO3] & GW_WITH_CODE_PAGE) {
        memcpy(conv->partner_cp, hdr + APPC_PARTNER_CP, sizeof conv->partner_cp);
        CPIC_TRC(2, "%s: rem code page = >%.*s<\n", fn, 4, conv->partner_cp);
    }
    if (receive && underSnc) {
        STISncHandOut(conv, buffer, requested, dr, rl, sr, ts, &answer);
    } else if (receive) {
        *rl = STIReceivedLength(hdr, received, (int)conv->hdr_len, requested);
        *dr = AppcGet32(hdr + APPC_DATA_RECEIVED);
        *sr = AppcGet32(hdr + APPC_STATUS_RECEIVED);
        *ts = AppcGet32(hdr + APPC_RTS_RECEIVED);
    } else {
        // An acknowledgement of the send: only the request to send counts,
        // where a send's answer carries it.
        *ts = AppcGet32(hdr + APPC_SEND_RTS) == CM_REQ_TO_SEND_RECEIVED ? CM_REQ_TO_SEND_RECEIVED : 0;
    }
    // The names are looked up only when they will be traced. Three buffers are needed because all
    // three texts are used in the same call.
    if (ct_level >= 2) {
        char t1[CPIC_NAME_LN], t2[CPIC_NAME_LN], t3[CPIC_NAME_LN];
        CPIC_TRC(2, "%s: data_received: %s\n%s: received_length: %d\n%s: status_received: %s\n"
                    "%s: request_to_send_received: %s\n",
                 fn, SAP_CMGETDATARCVSTR(*dr, t1), fn, *rl, fn, SAP_CMGETSTATUSSTR(*sr, t2), fn,
                 SAP_CMGETRTSSTR(*ts, t3));
    }
    // The dump comes before the release below because it still needs the record. A normal end is
    // included since it can arrive together with data.
    if (answer == CM_OK || answer == CM_DEALLOCATED_NORMAL)
        STIDumpData(conv, CPIC_DUMP_IN, "data from gateway", buffer, *rl);
    // Even CM_DEALLOCATED_NORMAL releases the record: the caller keeps the data and lengths
    // already stored but has no conversation to go on with.
    if (answer != CM_OK) {
        if (answer == CM_DEALLOCATED_NORMAL)
            CPIC_TRC(2, "%s : %s (ok)\n", fn, "CM_DEALLOCATED_NORMAL");
        return release(conv, answer, rc);
    }
    // Later requests address the conversation by the gateway's id and not by the one sent in the
    // request, so both the id and the connection index are taken over here, after success is
    // certain.
    memcpy(conv->conv_id, convId, sizeof(CONVERSATION_ID));
    conv->conn_idx = AppcGet16(hdr + APPC_CONNIDX);
    CPIC_TRC(2, "%s: ok\n", fn);
    return set_rc(CM_OK, rc);
}

// The order of the checks decides what must be undone: up to STIGetNewConv a plain return is
// enough, after it the record has to be given back. Security values and lengths are examined after
// the connect, so a refusal there ends a start that has already reached the gateway.
CM_RETURN_CODE SAP_CMVINIT(unsigned char *convId, const char *symDest, const char *password, int *passwordLength,
                           const char *userId, int *userIdLength, int *securityType, void *buffer, int *sendLength,
                           int *requestedLength, int *dataReceived, int *receivedLength, int *statusReceived,
                           int *rtsReceived, CM_RETURN_CODE *rc, int vector)
{
    static const char fn[] = "SAP_CMVINIT";
    // Null output pointers are redirected to locals here and below, so the rest of the code can
    // store results without testing for null.
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    int d0, d1, d2, d3;
    int *dr = dataReceived != nullptr ? dataReceived : &d0;
    int *rl = receivedLength != nullptr ? receivedLength : &d1;
    int *sr = statusReceived != nullptr ? statusReceived : &d2;
    int *ts = rtsReceived != nullptr ? rtsReceived : &d3;
    *dr = *rl = *sr = *ts = 0;
    *rc = CM_OK;
    ErrSetMyLocation("CPIC (TCP/IP) on local host");
    if (R3IGetGlob() == nullptr)
        return set_rc(CM_RESOURCE_FAILURE_RETRY, rc);
    // A value of -1 marks globals that are not set up yet, so the first start in a process does
    // it. STInitGlobals leaves its reason in *rc.
    if (cpic_max_conv == -1 && STInitGlobals(rc, 1) != 0)
        return *rc;
    CpicTrcInit(1, 0, 0, 0);

    // Without a destination there is nothing to start: no record is taken.
    if (symDest == nullptr || symDest[0] == 0) {
        CPIC_SLOG("S0L", fn, "no symdest", "%s", "<null>");
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, CPIC_RC_NO_SYMDEST);
        return set_rc(CM_PROGRAM_PARAMETER_CHECK, rc);
    }
    if (convId == nullptr) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, fn, "conversation_ID", "<NULL>");
        return set_rc(CM_PARAMETER_ERROR, rc);
    }

    // The process defaults, then the side information for the rest.
    char gwHost[CPIC_GW_HOST_LN + 1] = "", gwServ[CPIC_GW_SERV_MAX + 1] = "", lu[CPIC_LU_MAX + 1] = "",
         tp[CPIC_TP_NAME_MAX + 1] = "";
    // A default counts as given only if it was initialised and is not empty. An initialised but
    // empty host gives 0, and the side information then has to supply GWHOST.
    unsigned char givenHost = hostname_initialized && take(gwHost, sizeof gwHost, gw_hostname);
    unsigned char givenServ = service_initialized && take(gwServ, sizeof gwServ, gw_service);
    unsigned char givenProt = protocol_initialized ? 1 : 0;
    char prot = protocol;
    int traceLevel = 0, buffering = -1, connectTimeout = -2;
    // The SNC settings start as "not set, initiator"; this call takes none
    // from its caller, so each of them may come from the side information.
    unsigned char snc[CPIC_SNC_DATA_LN];
    memset(snc, 0, sizeof snc);
    snc[0] = 1;
    snc[SNC_DATA_MODE] = 2;
    snc[SNC_DATA_ROLE] = 1;

    CPIC_TRC(2, "\n*************** %s ***************\n%s: my TP_name: >%*.*s<\n", fn, fn, my_TP_name_length,
             my_TP_name_length, my_TP_name);
    int index = -1;
    // From here on a record is held. Each later failure has to release it, except where a called
    // step has already done so.
    int r = STIGetNewConv(fn, &index);
    if (r != 0)
        return set_rc(r, rc);
    CPIC_CONVERSATION *conv = &conv_proto[index];
    ErrClear();
    // Bits outside the three known ones are refused before anything is read or sent. The offending
    // vector is reported in hexadecimal.
    if ((vector & ~(F_V_ALLOCATE | F_V_SEND_DATA | F_V_RECEIVE)) != 0) {
        char value[16];
        snprintf(value, sizeof value, "%X", (unsigned)vector);
        return refuse(conv, "illegal opode", value, rc);
    }
    // A record without its buffer is of no use to anyone: it goes back.
    if (STIAllocBuffer(conv, fn) != 0)
        return release(conv, CM_RESOURCE_FAILURE_NO_RETRY, rc);

    // The numbers are positions in the table below and must move with it. Rows 6 to 11 are the six
    // SNC settings, which are not addressed by name, so BUFFERING is row 12 and CONNECT_TIMEOUT
    // row 13.
    enum { ROW_HOST, ROW_SERV, ROW_LU, ROW_TP, ROW_PROT, ROW_TRACE, ROW_BUFFERING = 12, ROW_TIMEOUT = 13 };
    // Each row ties a keyword to the variable that receives it and the room there. The SNC rows
    // write straight into the settings block; their names get one byte less than the field, which
    // keeps the zero from memset as terminator. The row without a keyword ends the table.
    SIDE_INFO_ENTRY table[] = {
        {"GWHOST", 6, gwHost, CPIC_GW_HOST_LN, GW_SI_TEXT, 0, givenHost, 0},
        {"GWSERV", 6, gwServ, CPIC_GW_SERV_MAX, GW_SI_TEXT, 0, givenServ, 0},
        {"LU", 2, lu, CPIC_LU_MAX, GW_SI_TEXT, 0, 0, 0},
        {"TP", 2, tp, CPIC_TP_NAME_MAX, GW_SI_TEXT, 0, 0, 0},
        {"PROTOCOL", 8, &prot, 1, GW_SI_CHAR, 0, givenProt, 0},
        {"CPIC_TRACE", 10, &traceLevel, 4, GW_SI_INT32, 0, 0, 0},
        {"SNC_PARTNERNAME", 15, snc + SNC_DATA_PARTNER, SNC_DATA_NAME_LN - 1, GW_SI_TEXT, 0, 0, 0},
        {"SNC_MYNAME", 10, snc + SNC_DATA_MYNAME, SNC_DATA_NAME_LN - 1, GW_SI_TEXT, 0, 0, 0},
        {"SNC_LIB", 7, snc + SNC_DATA_LIB, SNC_DATA_NAME_LN - 1, GW_SI_TEXT, 0, 0, 0},
        {"SNC_MODE", 8, snc + SNC_DATA_MODE, 1, GW_SI_DIGIT, 0, 0, 0},
        {"SNC_QOP", 7, snc + SNC_DATA_QOP, 1, GW_SI_DIGIT, 0, 0, 0},
        {"SNC_ROLE", 8, snc + SNC_DATA_ROLE, 1, GW_SI_DIGIT, 0, 0, 0},
        {"BUFFERING", 9, &buffering, 4, GW_SI_INT32, 0, (unsigned char)cpic_buffering_init, 0},
        {"CONNECT_TIMEOUT", 15, &connectTimeout, 4, GW_SI_INT32, 0, (unsigned char)cpic_connect_timeout_init, 0},
        {nullptr, 0, nullptr, 0, 0, 0, 0, 0},
    };
    SAP_RETURN_CODE src = 0;
    // A failed lookup is tolerated if host, service and protocol all came from the process
    // defaults; LU, TP and the SNC settings then keep their initial values. After a successful
    // lookup, the first of the three that is still missing ends the start with its own error code.
    if (ReadSideInfo(nullptr, symDest, table, 0, &src) == 0) {
        static const struct {
            int row;
            const char *text, *key;
            int code;
        } needed[] = {{ROW_HOST, "no GWHOST", "GWHOST", C_NO_HOST_IN_SIDE_INFO},
                      {ROW_SERV, "no GWSERV", "GWSERV", C_NO_SERV_IN_SIDE_INFO},
                      {ROW_PROT, "no PROTOCOL", "PROTOCOL", C_NO_PROT_IN_SIDE_INFO}};
        for (const auto &n : needed) {
            if (!table[n.row].assigned) {
                CPIC_SLOG("S0M", fn, n.text, "%s %s", n.key, symDest);
                CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, n.code, symDest);
                return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
            }
        }
        // A process-wide setting wins over the destination's entry, for buffering as for the
        // connect time-out. The assigned mark alone does not tell where a value came from, hence
        // the second test.
        if (table[ROW_BUFFERING].assigned && !cpic_buffering_init)
            conv->buffering_state = buffering != 0 ? 1 : 0;
        if (table[ROW_TIMEOUT].assigned && !cpic_connect_timeout_init)
            conv->connect_timeout = (uint32_t)connectTimeout;
    } else if (!(givenHost && givenServ && givenProt)) {
        return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // The TP name is the partner's program id: cut, it would name another one.
    if (table[ROW_TP].assigned && table[ROW_TP].rawLength > CPIC_VINIT_TP_MAX)
        return refuse(conv, "tp", "too long", rc);

    if (init_trace)
        CpicTrcInit(0, 1, traceLevel, 1);
    // Whatever a tolerated lookup left in the error information is dropped, since the start goes
    // on.
    ErrClear();
    char hostText[256];
    CPIC_TRC(2, "%s(..)\n%s: GWHOST: >%s<\n%s: GWSERV: >%s<\n%s: PROTOCOL: >%c<\n", fn, fn,
             trc_host(gwHost, hostText, sizeof hostText), fn, gwServ, fn, prot);
    CM_RETURN_CODE pr = CM_OK;
    // A result of 0 means the character is no usable protocol. If STConvProtocol gave no code of
    // its own, a parameter error is returned, so a failed start cannot report CM_OK.
    int protByte = STConvProtocol(prot, &pr, 1);
    if (protByte == 0)
        return release(conv, pr != CM_OK ? pr : CM_PARAMETER_ERROR, rc);
    conv->protocol = (unsigned char)protByte;

    NI_HOSTADR addr;
    memcpy(addr.addr, my_hostaddr, 4);
    unsigned char version = 0;
    // The connect fills in the record's two handles and the version, which decides the header
    // layout for the rest of the conversation. The version starts as 0.
    src = GwIConnect(NORMAL_CLIENT, gwHost, nullptr, gwServ, my_hostname, &addr, my_TP_name, nullptr,
                     &conv->write_hdl, &conv->read_hdl, &version, nullptr, nullptr, (int)conv->connect_timeout,
                     (unsigned char)gw_compatibility, nullptr, -1, "1100", nullptr);
    if (src != 0) {
        CPIC_SLOG("S90", fn, "GwIConnect", "%d", src);
        return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    STISetGwHost(conv, gwHost);
    // An unknown version has no header length. It must be caught before the length is stored in
    // the record, where sending and reading rely on it.
    if (GwHdrLen2(version) == 0) {
        CPIC_TRC_ERR(MODULE, "%s: unknown appc header version %d", fn, version);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, WRONG_APPCHDR_VERSION, CPIC_HDR_VERSION, version);
        return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    bool underSnc = false;
    // The mode was preset to 2, so SNC is used only if the side information sets it to 1. The role
    // is read after STISncGetEnv, which works on the record's copy of the settings.
    if (snc[SNC_DATA_MODE] == 1) {
        memcpy(conv->snc_data, snc, CPIC_SNC_DATA_LN);
        // Settings that cannot be taken whole end the start, as everywhere.
        int s = STISncGetEnv(conv, 0, 1);
        bool acceptor = conv->snc_data[SNC_DATA_ROLE] == 2;
        if (s == 0)
            s = acceptor ? STISncSetUpAccp(conv) : STISncSetUpInit(conv, symDest, 0);
        if (s != 0) {
            // The gateway is already connected, so it is told about the end first; this needs the
            // record and has to precede the release.
            STISendErrInfo(conv, convId, version, DEALLOCATE);
            CPIC_TRC_ERR(MODULE, acceptor ? "%s:STISncSetUpAccp failed %d\n" : "%s:STISncSetUpInit failed %d\n", fn,
                         s);
            return release(conv, s, rc);
        }
        // The state reached by the set-up decides, not the mode that was asked for.
        underSnc = conv->snc_state == 1;
    }

    // The security values and lengths.
    int pwLength = passwordLength != nullptr ? *passwordLength : 0;
    int uidLength = userIdLength != nullptr ? *userIdLength : 0;
    int secType = securityType != nullptr ? *securityType : 0;
    char value[48];
    // A null password is accepted with length 0 only. A length of 9 is refused with the text "9
    // (max: 8)".
    if (pwLength < 0 || pwLength > CPIC_VINIT_PASSWORD_MAX || (password == nullptr && pwLength > 0)) {
        CPIC_SLOG("S9D", fn, "wrong length", "%d", pwLength);
        snprintf(value, sizeof value, "%d (max: %d)", pwLength, CPIC_VINIT_PASSWORD_MAX);
        return refuse(conv, "security_password_length", value, rc);
    }
    if (uidLength < 0 || uidLength > CPIC_VINIT_USERID_MAX || (userId == nullptr && uidLength > 0)) {
        CPIC_SLOG("S9E", fn, "wrong length", "%d", uidLength);
        snprintf(value, sizeof value, "%d (max: %d)", uidLength, CPIC_VINIT_USERID_MAX);
        return refuse(conv, "security_user_ID_length", value, rc);
    }
    if (secType < 0 || secType > 2) {
        CPIC_SLOG("S9F", fn, "wrong type", "%d", secType);
        snprintf(value, sizeof value, "%d", secType);
        return refuse(conv, "security_type", value, rc);
    }
    int n = sendLength != nullptr ? *sendLength : 0;
    // Without the send flag the caller's length is not used at all: 500 becomes 0, also in the
    // caller's variable. This precedes the range check, so a meaningless length does no harm here.
    if (!(vector & F_V_SEND_DATA)) {
        CPIC_TRC(2, "%s: add V_SEND_DATA with 0 bytes\n", fn);
        vector |= F_V_SEND_DATA;
        n = 0;
        if (sendLength != nullptr)
            *sendLength = 0;
    }
    if (n < 0 || n > CPIC_VINIT_DATA_MAX || (buffer == nullptr && n > 0)) {
        CPIC_SLOG("S99", fn, "data too long", "%d", n);
        snprintf(value, sizeof value, "%d", n);
        return refuse(conv, "send_length", value, rc);
    }
    bool receive = (vector & F_V_RECEIVE) != 0;
    int requested = requestedLength != nullptr ? *requestedLength : 0;
    // The requested length matters only with receive. Otherwise it is not checked, and the block
    // below carries 0 in its place.
    if (receive && (requested < 0 || requested > CPIC_VINIT_DATA_MAX || (buffer == nullptr && requested > 0))) {
        CPIC_SLOG("S9A", fn, "illigal req length", "%d", requested);
        snprintf(value, sizeof value, "%d", requested);
        return refuse(conv, "requested_length", value, rc);
    }

    // The parameter block, kept aside: under SNC it travels with the first
    // token, which is built where the block would otherwise lie.
    unsigned char params[GW_SAP_PARAMS_INIT_LN];
    // Parts of the block that no step below fills, such as absent names and the gaps between
    // fields, go out as zeros.
    memset(params, 0, sizeof params);
    int k = 0;
    int luLength = (int)strlen(lu), tpLength = (int)strlen(tp);
    if (luLength > 0)
        GwCpyUcToNet((char *)params, &k, 128, lu, luLength, 1, 1);
    const char *user = getenv("USER");
    if (user == nullptr)
        user = "?";
    put_blank(params + VINIT_P_USER, 12, user, (int)strnlen(user, 12));
    // Padding hides the real length, so it travels separately: a password of 5 characters is sent
    // as those 5, three blanks and the number 5.
    put_blank(params + VINIT_P_PASSWORD, CPIC_VINIT_PASSWORD_MAX, password, pwLength);
    AppcPut32(params + VINIT_P_PASSWORD_LN, (uint32_t)pwLength);
    put_blank(params + VINIT_P_USERID, CPIC_VINIT_USERID_MAX, userId, uidLength);
    AppcPut32(params + VINIT_P_USERID_LN, (uint32_t)uidLength);
    AppcPut32(params + VINIT_P_SECTYPE, (uint32_t)secType);
    AppcPut32(params + VINIT_P_SEND_LN, (uint32_t)n);
    // Under SNC the gateway is asked for a full frame, as the wrapped answer does not have the
    // length of its data; the caller's own limit is applied when the opened data are handed out.
    AppcPut32(params + VINIT_P_REQUESTED, (uint32_t)(receive ? (underSnc ? CPIC_SNC_READ_LN : requested) : 0));
    if (tpLength > 0)
        GwCpyUcToNet((char *)params + VINIT_P_TP, &k, 64, tp, tpLength, 1, 1);

    // The allocate bit itself is not sent. It turns into a flush if no answer data are wanted;
    // with receive, the vector is send and receive without flush.
    unsigned char v = F_V_SEND_DATA;
    if ((vector & F_V_ALLOCATE) && !receive)
        v |= F_V_FLUSH;
    if (receive)
        v |= F_V_RECEIVE;
    unsigned char *hdr = STIHdr(conv);
    STIPrepHeader(hdr, SAP_INIT, conv, convId);
    hdr[APPC_INFO2] = luLength > 0 ? WITH_LONG_LU_NAME : 0;
    if (underSnc)
        hdr[APPC_INFO2] |= GW_SNC_ACTIVE | SNC_INIT_PHASE;
    // The higher of the two levels is sent: 1 here and 3 from the side information give 3.
    hdr[APPC_TRACE] = (unsigned char)(traceLevel > ct_level ? traceLevel : ct_level);
    hdr[APPC_INFO] = SYNC_CPIC_FUNCTION | WITH_GW_SAP_PARAMS_HDR;
    hdr[APPC_VECTOR] = v;
    // The header has room for 8 characters of each name, at 48, 56 and 64. Longer LU and TP names
    // are cut here and stand in fuller form in the parameter block.
    put_blank(hdr + 48, 8, symDest, (int)strnlen(symDest, 8));
    if (luLength > 0)
        put_blank(hdr + 56, 8, lu, luLength);
    if (tpLength > 0)
        put_blank(hdr + 64, 8, tp, tpLength);
    hdr[72] = (unsigned char)prot;
    hdr[73] = 1;
    AppcPut16(hdr + APPC_COMMIDX, (unsigned)index);
    // The gateway assigns the connection index, which is not known until the answer arrives;
    // 0xFFFF holds its place.
    hdr[APPC_CONNIDX] = hdr[APPC_CONNIDX + 1] = 0xFF;
    conv->partner_version = version;
    conv->hdr_len = (uint32_t)GwHdrLen2(version);
    unsigned char *body = hdr + APPC_HDR_LN;
    int total;
    if (!underSnc) {
        // The caller's data may overlap the conversation buffer or already lie in place, hence
        // memmove and the test. With 100 data bytes the request is 80 + 100 + 268 = 448 bytes
        // long.
        if (n > 0 && buffer != body)
            memmove(body, buffer, (size_t)n);
        STIDumpData(conv, CPIC_DUMP_OUT, "data to gateway", body, n);
        memcpy(body + n, params, GW_SAP_PARAMS_INIT_LN);
        total = APPC_HDR_LN + n + GW_SAP_PARAMS_INIT_LN;
    } else {
        // The parameters go with the first token (SAP_INIT); the exchange
        // then returns the data wrapped.
        STIDumpData(conv, CPIC_DUMP_OUT, "data to gateway", buffer, n);
        void *frame = nullptr;
        int frameLength = 0;
        CM_RETURN_CODE s = CM_OK;
        if (STISncOut(convId, conv, hdr, buffer, n, &frame, &frameLength, params, &s) != 0 || frameLength < 0 ||
            frameLength > CPIC_SNC_READ_LN) {
            CPIC_TRC_ERR(MODULE, "%s:STISncOut failed %d\n", fn, s);
            // A failed token exchange may have released the conversation already.
            if (conv->in_use) {
                STISendErrInfo(conv, convId, version, DEALLOCATE);
                ISTDEAL(conv);
            }
            return set_rc(s != CM_OK ? s : CM_PRODUCT_SPECIFIC_ERROR, rc);
        }
        // The exchange read the gateway's answers into the header: the last
        // one names the conversation the data belong to.
        unsigned char gwId[sizeof(CONVERSATION_ID)];
        // The id is saved first because the next STIPrepHeader rebuilds the very header it lies
        // in.
        memcpy(gwId, hdr + APPC_CONVID, sizeof gwId);
        memcpy(conv->conv_id, gwId, sizeof gwId);
        STIPrepHeader(hdr, SAP_SEND, conv, gwId);
        hdr[APPC_INFO] = SYNC_CPIC_FUNCTION | WITH_GW_SAP_PARAMS_HDR;
        hdr[APPC_INFO2] = GW_SNC_ACTIVE;
        hdr[APPC_VECTOR] = v;
        // No data to send (a start that only receives) wraps into no frame.
        if (frameLength > 0)
            memmove(body, frame, (size_t)frameLength);
        unsigned char *block = body + frameLength;
        memset(block, 0, GW_SAP_PARAMS_INIT_LN);
        // The send block starts with the frame length and the length asked for. More bytes are
        // cleared than are sent: the total counts just GW_SAP_PARAMS_SEND_LN of them.
        AppcPut32(block, (uint32_t)frameLength);
        AppcPut32(block + 4, receive ? CPIC_SNC_READ_LN : 0);
        total = APPC_HDR_LN + frameLength + GW_SAP_PARAMS_SEND_LN;
        STIDumpData(conv, CPIC_DUMP_FRAME, "data to gateway (after SNC)", body, frameLength);
    }
    if (AsSendToGw(conv, hdr, version, (int)conv->hdr_len, total) != 0) {
        CPIC_SLOG("S92", fn, "AsSendToGw", "%d", CM_PRODUCT_SPECIFIC_ERROR);
        return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
    }

    // The request is out and the record now belongs to the answer half, which releases it if the
    // start fails.
    return STIVinitAnswer(conv, convId, buffer, receive, requested, dr, rl, sr, ts, rc);
}
