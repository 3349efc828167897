// SNC protection of CPI-C conversations: settings, sessions, the token
// exchange through the gateway, wrapping and unwrapping, and the queries.
#include "snc.h"

#include "cpicsnc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cpicappc.h"
#include "cpicsupp.h"
#include "cpicglob.h"
#include "cpicreg.h"
#include "cpictrc.h"
#include "gwtools.h"
#include "ni.h"

// Fills a conversation's SNC settings block, builds an engine session from it, and passes outgoing
// and incoming data through that session. The session handle, its state (1 on, 2 off) and the
// peer-checked mark live in the conversation, while the engine itself is started once for the
// process. The settings have to be in the block before STISncInit runs, and STISncOut and STISncIn
// refuse to work until it has set state 1. Both may first have to trade context tokens with the
// partner through the gateway, reusing the conversation's request header and the room behind it.
// The queries read the peer's identity from the session, and the conversions between names and
// access-control keys need the engine but no conversation.
#define MODULE "cpicsnc"

// Process-wide and set by start_engine once the engine is both initialized and reported available.
// After a failed start it stays 0, so the next caller tries again.
int snc_initialized;

// ---- settings ----

// A setting from the kept argument vector (prefix "NAME=") or the
// environment (NAME), with where it came from.
static const char *lookup(const char *name, unsigned char fromCommandLine, bool environment, const char **source)
{
    // The argument vector is asked first, so a value given there hides the environment's. Each
    // source is consulted when its own flag allows it, and with neither allowed the setting counts
    // as not given.
    if (fromCommandLine) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "%s=", name);
        const char *v = StSearchPar(prefix, 0);
        if (v != nullptr) {
            *source = "from cmdline";
            return v;
        }
    }
    if (environment) {
        const char *v = getenv(name);
        if (v != nullptr) {
            *source = "from env";
            return v;
        }
    }
    return nullptr;
}

// Records which parameter was refused and hands back the code the settings functions return, so
// that a caller can record and fail in one statement.
static int refuse(const char *parameter, const char *value)
{
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, "STISncGetEnv", parameter, value);
    return CM_PARAMETER_ERROR;
}

// A name into its field of the block. A name that does not fit whole is
// refused (19): cut, it would be another identity or another library.
static int take_name(unsigned char *block, int offset, const char *name, unsigned char fromCommandLine,
                     bool environment)
{
    char *field = (char *)block + offset;
    // A name already in the block wins over both the command line and the environment, so calling
    // this again does not replace it.
    if (field[0] != 0)
        return 0;
    const char *source = nullptr;
    const char *v = lookup(name, fromCommandLine, environment, &source);
    if (v == nullptr)
        return 0;
    // The limit counts the terminator: a value of SNC_DATA_NAME_LN - 1 characters still fits, one
    // more is refused. This is what lets the copy below take strlen + 1 bytes.
    if (strlen(v) >= SNC_DATA_NAME_LN) {
        CPIC_TRC_ERR(MODULE, "%s: %s %s too long (%d characters)", "STISncGetEnv", name, source, (int)strlen(v));
        return refuse(name, "too long");
    }
    memcpy(field, v, strlen(v) + 1);
    CPIC_TRC(2, "%s: %s %s: %s\n", "STISncGetEnv", name, source, v);
    return 0;
}

// A byte setting given as a decimal number: 1 found (in *out), 0 not
// given, -1 not a number of 0 to 255 (so that no value turns into another
// one by losing its high bits).
static int take_number(const char *name, unsigned char fromCommandLine, unsigned char *out)
{
    const char *source = nullptr;
    const char *v = lookup(name, fromCommandLine, true, &source);
    if (v == nullptr)
        return 0;
    CPIC_TRC(2, "%s: %s %s: %s\n", "STISncGetEnv", name, source, v);
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    // strtol reports overflow through errno, which is why errno is cleared beforehand. A text
    // without leading digits leaves end at v. "300" gives -1 here; cast to a byte it would have
    // become 44.
    if (errno != 0 || end == v || n < 0 || n > 255)
        return -1;
    *out = (unsigned char)n;
    return 1;
}

// Mode 2 passes as well as 0 and 1: in a settings block it means that the mode is still to be
// looked up, and it remains there when SNC_MODE is not given.
int STSncCheckMode(unsigned char mode)
{
    if (mode <= 2)
        return 0;
    char value[16];
    snprintf(value, sizeof value, "0x%X", mode);
    CPIC_SLOG("S97", "STSncCheckMode", "wrong sncmode", "%s", value);
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, "STSncCheckMode", "snc_mode", value);
    return CM_PARAMETER_ERROR;
}

// 0 is accepted because it stands for a quality not chosen yet; STISncGetSettings and STISncInit
// both test for it. The values 4 to 7 and those above 9 are refused.
int STSncCheckQOP(unsigned char qop) { return qop <= 3 || qop == 8 || qop == 9 ? 0 : CM_PARAMETER_ERROR; }

// Completes a settings block in place. A field that already holds something is kept, and the
// others are looked up in the order mode, names, quality, role. The mode comes first because 0
// ends the work before any other setting is read. The first refusal skips what follows, but fields
// filled before it stay filled, so a block must not be used after a nonzero return.
int STISncGetSettings(unsigned char *d, unsigned char fromCommandLine, unsigned char libraryFromEnvironment)
{
    static const char fn[] = "STISncGetEnv";
    unsigned char n = 0;
    // The lookup happens for mode 2 alone. With SNC_MODE=1 the block gets 1; with SNC_MODE=abc
    // take_number gives -1, 0xFF is stored and the mode check refuses it.
    if (d[SNC_DATA_MODE] == 2) {
        int t = take_number("SNC_MODE", fromCommandLine, &n);
        if (t < 0)
            n = 0xFF;  // not a mode: refused below like any other
        if (t != 0)
            d[SNC_DATA_MODE] = n;
    }
    if (STSncCheckMode(d[SNC_DATA_MODE]) != 0) {
        CPIC_TRC(2, "%s: invalid mode (%d)\n", fn, d[SNC_DATA_MODE]);
        return CM_PARAMETER_ERROR;
    }
    if (d[SNC_DATA_MODE] == 0)
        return 0;
    int r = 0;
    // The chain stops at the first name refused. The library has a flag of its own: the caller can
    // keep the environment from choosing it, while the command line may still do so if it is
    // allowed at all.
    if (take_name(d, SNC_DATA_PARTNER, "SNC_PARTNERNAME", fromCommandLine, true) != 0 ||
        take_name(d, SNC_DATA_MYNAME, "SNC_MYNAME", fromCommandLine, true) != 0 ||
        take_name(d, SNC_DATA_LIB, "SNC_LIB", fromCommandLine, libraryFromEnvironment != 0) != 0)
        r = CM_PARAMETER_ERROR;
    // A quality of 0 in the block counts as not set. An SNC_QOP of 5 is a proper byte but no valid
    // quality, so it is refused here and the block keeps its 0.
    if (r == 0 && d[SNC_DATA_QOP] == 0) {
        int t = take_number("SNC_QOP", fromCommandLine, &n);
        if (t < 0 || (t > 0 && STSncCheckQOP(n) != 0))
            r = refuse("snc_qop", "not 0-3, 8 or 9");
        else if (t > 0)
            d[SNC_DATA_QOP] = n;
    }
    if (r == 0 && d[SNC_DATA_ROLE] == 0) {
        const char *source = nullptr;
        const char *v = lookup("SNC_ROLE", fromCommandLine, true, &source);
        if (v != nullptr) {
            long role = strcmp(v, "INITIATOR") == 0 ? 1 : strtol(v, nullptr, 10);
            CPIC_TRC(2, "%s: SNC_ROLE %s: %s\n", fn, source, v);
            // The range is tested before the value is narrowed to a byte, since 257 would
            // otherwise be stored as role 1.
            if (role < 0 || role > 255)
                r = refuse("snc_role", v);
            else
                d[SNC_DATA_ROLE] = (unsigned char)role;
        }
    }
    return r;
}

// The same completion for a conversation's own block. Without a block there is nothing to fill and
// the call fails with 20, whereas a refused setting gives 19.
int STISncGetEnv(CPIC_CONVERSATION *conv, unsigned char fromCommandLine, unsigned char libraryFromEnvironment)
{
    if (conv->snc_data == nullptr)
        return CM_PRODUCT_SPECIFIC_ERROR;
    return STISncGetSettings(conv->snc_data, fromCommandLine, libraryFromEnvironment);
}

// ---- sessions ----

// A token exchange that has not ended after this many requests is broken:
// a Kerberos context needs one round trip, a refresh one more.
#define CPIC_SNC_MAX_ROUNDS 8
#define CPIC_SNC_SEND_ANSWER_LN 2048  // the answer a token request offers on the send side

// Puts the detailed code into *rc while the function result is the general 20. Callers of the
// exchange functions therefore have to read *rc to learn the reason, for example a return code
// that came with the gateway's answer.
static int snc_fail(int code, CM_RETURN_CODE *rc)
{
    if (rc != nullptr)
        *rc = code;
    return CM_PRODUCT_SPECIFIC_ERROR;
}

// An SNC engine failure: recorded (unless the engine did) and traced.
static void engine_error(const char *function, const char *call, int code)
{
    CPIC_TRC_ERR(MODULE, "%s: %s (%s)", function, call, SncErrorName(code));
    SncErrSet(code);
    CpicTraceErr(0);
}

// A name of the block as the engine takes it: a terminated text of at most
// 256 characters, a name in double quotes without them. False (and error
// 769) for a field that is not terminated inside its room.
static bool block_name(const CPIC_CONVERSATION *conv, int offset, const char *parameter, char out[SNC_DATA_NAME_LN])
{
    const char *field = (const char *)conv->snc_data + offset;
    // The terminator must be found inside the field before strlen may run on it. A block filled by
    // a caller may lack one, and strlen would then read on into the neighbouring fields.
    if (memchr(field, 0, SNC_DATA_NAME_LN) == nullptr) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, "STISncInit", parameter, "too long");
        return false;
    }
    memcpy(out, field, strlen(field) + 1);
    // The library is left out because quotes belong to the notation of names. Traced with "ab" in
    // quotes: the length is 4, the move brings a, b, the closing quote and the terminator forward,
    // n becomes 3, and the quote at index 2 is replaced by a terminator. A missing closing quote
    // is tolerated.
    if (out[0] == '"' && offset != SNC_DATA_LIB) {
        CPIC_TRC(2, "%s: strip off quotes %s\n", "STISncInit", parameter);
        size_t n = strlen(out);
        memmove(out, out + 1, n);  // the terminator comes along
        n--;
        if (n > 0 && out[n - 1] == '"')
            out[n - 1] = 0;
    }
    return true;
}

// Starts SNC in the process once: 0, or 20 with the reason recorded.
static int start_engine(const char *function, int programType, const char *library)
{
    // The engine serves the whole process, so the library named by the first successful start is
    // the one that stays; a library passed later is not looked at.
    if (snc_initialized)
        return 0;
    if (library != nullptr && library[0] != 0)
        SncSetParam(SNC_PARAM_GSSAPI_LIB, library);  // refused once the engine runs: nothing to check
    unsigned char avail = 0;
    int r = SncInit(programType, nullptr, &avail);
    if (r != SNC_O_K) {
        engine_error(function, "SncInit", r);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // SncInit can succeed and still report that SNC is not available. That is a failure for the
    // caller too, and the process-wide mark stays 0.
    if (!avail) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_NOT_AVAILABLE, function);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    snc_initialized = 1;
    return 0;
}

// Prepares the initiating side. State 2 is set before anything else, for two reasons: a
// conversation without settings or with mode 0 is thereby left as off, with success returned, and
// STISncInit would return at once if it still found state 1.
int STISncSetUpInit(CPIC_CONVERSATION *conv, const char *, int)
{
    conv->snc_state = 2;
    conv->snc_hdl = nullptr;
    if (conv->snc_data == nullptr || conv->snc_data[SNC_DATA_MODE] == 0)
        return 0;
    if (tf != nullptr)
        SncSetTraceFile(tf);
    return STISncInit(conv, 1);
}

// Prepares the accepting side. Unlike the initiating one it neither resets the state nor looks at
// the mode, so a conversation whose session already stands keeps it.
int STISncSetUpAccp(CPIC_CONVERSATION *conv)
{
    if (tf != nullptr)
        SncSetTraceFile(tf);
    return STISncInit(conv, 2);
}

// Creates the engine session for a conversation, with role 1 for the initiator and any other value
// for the acceptor. All names and the quality are checked before the engine is touched, and the
// conversation is changed only after every engine step has succeeded. On failure its handle and
// state are therefore as they were. Calling it again with state 1 does nothing and returns 0.
int STISncInit(CPIC_CONVERSATION *conv, unsigned char role)
{
    static const char fn[] = "STISncInit";
    if (conv->snc_state == 1)
        return 0;
    if (conv->snc_data == nullptr)
        return CM_PRODUCT_SPECIFIC_ERROR;
    const unsigned char *d = conv->snc_data;
    char partner[SNC_DATA_NAME_LN], myname[SNC_DATA_NAME_LN], library[SNC_DATA_NAME_LN];
    if (!block_name(conv, SNC_DATA_PARTNER, "SNC_PARTNERNAME", partner) ||
        !block_name(conv, SNC_DATA_MYNAME, "SNC_MYNAME", myname) || !block_name(conv, SNC_DATA_LIB, "SNC_LIB", library))
        return CM_PRODUCT_SPECIFIC_ERROR;
    // The quality is checked where it is read; a block filled by a caller
    // is checked here, before the engine would clamp it into another one.
    unsigned char qop = d[SNC_DATA_QOP];
    if (STSncCheckQOP(qop) != 0) {
        char value[16];
        snprintf(value, sizeof value, "%d", qop);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, fn, "snc_qop", value);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (start_engine(fn, role == 1 ? 5 : 0, library) != 0)
        return CM_PRODUCT_SPECIFIC_ERROR;
    SNC_HDL h = nullptr;
    int r = SncSessionInit(&h);
    if (r != SNC_O_K) {
        engine_error(fn, "SncSessionInit", r);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Each step runs only if the one before it succeeded, and failed names the step that broke the
    // chain. An empty own name skips the identity step, which leaves the choice to the engine.
    const char *failed = nullptr;
    if (role == 1) {
        if (myname[0] != 0 && (r = SncSetMyNameU(h, myname)) != SNC_O_K)
            failed = "SncSetIdentity";
        else if ((r = SncSessionInitiatorU(h, 1, 0, partner)) != SNC_O_K)
            failed = "SncSessionInitiator";
        else if (qop != 0 && (r = SncSetQOP(h, qop, 9, qop)) != SNC_O_K)
            failed = "SncSetQOP";
    } else {
        if (myname[0] != 0 && (r = SncSetMyNameU(h, myname)) != SNC_O_K)
            failed = "SncSetIdentity";
        else if ((r = SncSetQOP(h, qop != 0 ? qop : 8, 9, qop != 0 ? qop : 9)) != SNC_O_K)
            failed = "SncSetQOP";
        else if ((r = SncSessionAcceptor(h, 0)) != SNC_O_K)
            failed = "SncSessionAcceptor";
    }
    if (failed != nullptr) {
        engine_error(fn, failed, r);
        // The session made for this conversation goes with the failure.
        SncSessionDone(&h);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // From here on the conversation owns the session, and STISncDone gives it back. The peer mark
    // is cleared with it, since a check made on an earlier session says nothing about this one.
    conv->snc_hdl = h;
    conv->snc_state = 1;
    conv->snc_peer_checked = 0;
    CPIC_TRC(2, "%s: set snc state to SNC_ENABLED\n", fn);
    return 0;
}

// The partner of a call accepted on a registration must be the one the
// registration names (in its settings or the environment; never a name the
// gateway sends): 0 when it is, or not yet known (the context is still
// being set up); else 20 with the reason recorded. Other conversations
// chose their partner themselves.
static int check_peer(CPIC_CONVERSATION *conv)
{
    static const char fn[] = "STISncCheckPeer";
    // One successful check is enough for a session. Conversations that do not come from a
    // registration pass without a look at the partner.
    if (conv->snc_peer_checked || conv->reg_state == CPIC_REG_NOT_USED || conv->reg_idx < 0)
        return 0;
    SNC_HDL h = (SNC_HDL)conv->snc_hdl;
    char *peer = nullptr;
    int r = SncGetPeerNameU(h, &peer);
    // The engine cannot name the peer until the context is far enough along. Success is returned
    // without setting the mark, so the next call checks again.
    if (r == SNCERR_TRY_LATER || r == SNCERR_NOT_AVAIL)
        return 0;
    char id[9];
    if (r != SNC_O_K || peer == nullptr) {
        engine_error(fn, "SncGetPeerName", r);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // The name is copied out before further engine calls are made, so the comparison and the
    // messages below do not depend on how long the engine keeps its own text.
    char peerName[SNC_DATA_NAME_LN];
    snprintf(peerName, sizeof peerName, "%s", peer);
    char wanted[SNC_DATA_NAME_LN];
    if (!block_name(conv, SNC_DATA_PARTNER, "SNC_PARTNERNAME", wanted))
        return CM_PRODUCT_SPECIFIC_ERROR;
    bool ok = false;
    // With no partner name configured ok stays false, so a registration without SNC_PARTNERNAME
    // accepts no caller at all under SNC.
    if (wanted[0] != 0) {
        // Access-control keys are the names' canonical form: two spellings
        // of one name have one key.
        void *key = nullptr;
        unsigned keyLength = 0;
        unsigned char peerKey[1024];
        unsigned peerKeyLength = 0;
        void *pk = nullptr;
        // The peer's key is copied into a local buffer before the key of the wanted name is asked
        // for, so that the two can be compared whatever the engine does with its result area. If
        // either key cannot be had, the names are compared as plain text, where a different
        // spelling counts as a different partner.
        if (SncGetPeerAclKey(h, &pk, &peerKeyLength) == SNC_O_K && pk != nullptr && peerKeyLength <= sizeof peerKey) {
            memcpy(peerKey, pk, peerKeyLength);
            if (SncNameToAclKeyU(wanted, &key, &keyLength) == SNC_O_K && key != nullptr)
                ok = keyLength == peerKeyLength && memcmp(key, peerKey, keyLength) == 0;
            else
                ok = strcmp(wanted, peerName) == 0;
        } else {
            ok = strcmp(wanted, peerName) == 0;
        }
    }
    if (!ok) {
        CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_ERROR, "partner %s not accepted for %s (%.8s)",
                   peerName, wanted[0] != 0 ? wanted : "<no SNC_PARTNERNAME>", SAP_CMPRCONVID(conv->conv_id, id));
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    CPIC_TRC(2, "%s: partner %s accepted\n", fn, peerName);
    conv->snc_peer_checked = 1;
    return 0;
}

// How long the token exchange waits for each answer: the conversation's
// time-out, or where it has none (or asks not to wait, which an exchange
// cannot do) the connect time-out: never without limit.
static long token_wait(const CPIC_CONVERSATION *conv)
{
    // STIWaitTime may give zero or a negative value, and neither is usable here. The connect
    // time-out replaces it if it is positive, otherwise the built-in default does.
    long w = STIWaitTime(conv);
    if (w > 0)
        return w;
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    return g != nullptr && g->connect_timeout > 0 ? g->connect_timeout : CPIC_DEFAULT_CONNECT_TIMEOUT;
}

// One round of the token exchange: the token request and its answer, read
// to the data position behind the header. 0 with the answer's data length,
// else 20 (the conversation released) with the code in *rc.
static int token_round(unsigned char *convId, CPIC_CONVERSATION *conv, unsigned char *hdr, const void *token,
                       int tokenLength, unsigned char *params, bool initRequest, int answerLength, const char *function,
                       int *dataLength, CM_RETURN_CODE *rc)
{
    // The same memory serves both directions: the request is built at hdr, and the answer is
    // received over it. After a return of 0 the answer's data start at hdr + APPC_HDR_LN. After a
    // return of 20 the conversation has been released, and callers must not go on with it.
    unsigned char type = initRequest ? SAP_INIT : SAP_SEND;
    if (params == nullptr) {
        STIPrepHeader(hdr, type, conv, convId);
    } else {
        // The caller's start request stays; its fixed fields are the exchange's.
        hdr[APPC_VERSION] = CPIC_HDR_VERSION;
        hdr[APPC_RQTYPE] = type;
        hdr[APPC_PROTOCOL] = conv->protocol;
        hdr[3] = 0;
        hdr[4] = hdr[5] = 0xFF;
        memset(hdr + APPC_CMRC, 0, 8);
        memcpy(hdr + APPC_CONVID, convId, sizeof(CONVERSATION_ID));
        hdr[APPC_COMMIDX] = hdr[APPC_COMMIDX + 1] = 0xFF;
        // The cast to 16 bits keeps the bit pattern of a negative index, so that -1 goes out as
        // 0xFFFF.
        AppcPut16(hdr + APPC_CONNIDX, (unsigned)(uint16_t)conv->conn_idx);
    }
    hdr[APPC_INFO2] = GW_SNC_ACTIVE | SNC_INIT_PHASE;
    hdr[APPC_INFO] = SYNC_CPIC_FUNCTION | WITH_GW_SAP_PARAMS_HDR;
    hdr[APPC_VECTOR] = F_V_SEND_DATA | F_V_RECEIVE;
    AppcPut32(hdr + APPC_NPARAMS, (uint32_t)answerLength);
    unsigned char *body = hdr + APPC_HDR_LN;
    if (body != token)
        memmove(body, token, (size_t)tokenLength);
    // The request is laid out as header, token, parameter block, so the block's position moves
    // with the token: behind a token of 100 bytes it starts at APPC_HDR_LN + 100. The token's
    // length is also written into the block, at a place that differs between the two request
    // types.
    unsigned char *block = body + tokenLength;
    int total;
    if (initRequest) {
        hdr[73] = 1;
        if (block != params)
            memmove(block, params, GW_SAP_PARAMS_INIT_LN);
        AppcPut32(block + 188, (uint32_t)tokenLength);
        AppcPut32(block + 192, CPIC_SNC_SEND_ANSWER_LN);
        total = tokenLength + APPC_HDR_LN + GW_SAP_PARAMS_INIT_LN;
    } else {
        memset(block, 0, GW_SAP_PARAMS_INIT_LN);
        AppcPut32(block, (uint32_t)tokenLength);
        AppcPut32(block + 4, (uint32_t)answerLength);
        total = tokenLength + APPC_HDR_LN + GW_SAP_PARAMS_SEND_LN;
    }
    CPIC_TRC(2, "%s: send SNC token (%d bytes) with %s\n", function, tokenLength, initRequest ? "SAP_INIT" : "SAP_SEND");
    if (AsSendToGw(conv, hdr, conv->partner_version, (int)conv->hdr_len, total) != 0) {
        CPIC_SLOG("S92", function, "AsSendToGw", "%d", CM_PRODUCT_SPECIFIC_ERROR);
        ISTDEAL(conv);
        return snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    int received = 0;
    CM_RETURN_CODE answer = CM_OK;
    int a = AsRcvFromGw(conv, hdr, hdr + APPC_HDR_LN, answerLength, &received, token_wait(conv), &answer);
    if (a != 0) {
        // A result of -3 is recorded as a network time-out, so that the error seen later tells a
        // silent partner from a broken connection.
        if (a == -3)
            NiErrSet(NIETIMEOUT);
        CPIC_SLOG("S92", function, "AsRcvFromGw", "%d", a);
        ISTDEAL(conv);
        return snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // The transport worked but the answer carries a return code of its own. That code reaches the
    // caller through *rc, while the function result is still 20.
    if (answer != CM_OK) {
        ISTDEAL(conv);
        return snc_fail(answer, rc);
    }
    // A conversation that is just starting has no id yet. It is taken from the first answer, and
    // the following rounds put it into their headers.
    if (convId[0] == 0)
        memcpy(convId, hdr + APPC_CONVID, sizeof(CONVERSATION_ID));
    // The received count includes the header: hdr_len + 300 bytes mean 300 bytes of data. An
    // answer with nothing behind the header gives 0, which the callers treat in different ways.
    int n = received - (int)conv->hdr_len;
    *dataLength = n > 0 ? n : 0;
    return 0;
}

// The exchange ran out of rounds: the partner keeps answering with tokens.
static int too_many_rounds(CPIC_CONVERSATION *conv, const char *function, CM_RETURN_CODE *rc)
{
    char id[9];
    CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_ERROR, "SNC token exchange not ended after %d rounds (%.8s)",
               CPIC_SNC_MAX_ROUNDS, SAP_CMPRCONVID(conv->conv_id, id));
    CPIC_TRC_ERR(MODULE, "%s: SNC token exchange not ended after %d rounds", function, CPIC_SNC_MAX_ROUNDS);
    // The partner still waits for a token: the conversation cannot go on.
    ISTDEAL(conv);
    return snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
}

// The precondition shared by sending and receiving: state 1, a session and a conversation buffer.
// If one of them is missing, the failure is recorded with the conversation id and null is
// returned.
static SNC_HDL session_of(CPIC_CONVERSATION *conv, const char *function)
{
    if (conv->snc_state == 1 && conv->snc_hdl != nullptr && conv->buffer != nullptr)
        return (SNC_HDL)conv->snc_hdl;
    char id[9];
    CPIC_TRC_ERR(MODULE, "%s: no SNC session", function);
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_INV_HANDLE, SAP_CMPRCONVID(conv->conv_id, id));
    return nullptr;
}

// Wraps data for sending. The engine is offered the data; as long as it answers with a token
// instead of a finished frame, tokens are exchanged and the same data are offered again. On
// success *out points to the engine's buffer, which is not the caller's to free. A params block
// marks a conversation that is starting, so its first token travels in the start request. On
// failure *rc has the reason, and the conversation may already be released.
int STISncOut(unsigned char *convId, CPIC_CONVERSATION *conv, unsigned char *hdr, void *data, int length,
              void **out, int *outLength, unsigned char *params, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STISncOut";
    *out = nullptr;
    *outLength = 0;
    *rc = CM_OK;
    SNC_HDL h = session_of(conv, fn);
    if (h == nullptr || length < 0 || (data == nullptr && length > 0))
        return snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
    unsigned char *saved = nullptr;
    // Counted over the whole call and not per exchange, so repeated exchanges before one frame
    // share the limit of eight requests.
    int rounds = 0;
    bool first = true;
    int result = 0;
    for (;;) {
        unsigned char done = 0;
        void *obuf = nullptr;
        unsigned olen = 0;
        int r = SncProcessOutput(h, data, (unsigned)length, &done, &obuf, &olen);
        if (r != SNC_O_K) {
            engine_error(fn, "SncProcessOutput", r);
            result = snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
            break;
        }
        CPIC_TRC(2, "%s: snc_done=%d,snc_outbuflen=%d\n", fn, done, (int)olen);
        if (done) {
            // A finished frame has to fit the size the receiving side reads; a longer one is
            // refused before anything is sent.
            if (olen > CPIC_SNC_READ_LN) {
                CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_ERROR, "SNC frame of %u bytes too long", olen);
                result = snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
                break;
            }
            // The context stands at this point, so the partner's identity can be judged before the
            // frame is handed out for sending.
            if (check_peer(conv) != 0) {
                result = snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
                break;
            }
            CPIC_TRC(2, "%s: recalculate send_length (%d/%d)\n", fn, length, (int)olen);
            *out = obuf;
            *outLength = (int)olen;
            break;
        }
        // Not done: a context-establishment token goes first.
        if (olen == 0 || obuf == nullptr || olen > CPIC_SNC_READ_LN) {
            CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_ERROR, "no SNC token to send (%u bytes)", olen);
            result = snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
            break;
        }
        // The exchange builds its requests in the conversation buffer: data
        // lying there are kept aside until it is over.
        const unsigned char *p = (const unsigned char *)data;
        // True when the two ranges overlap at all: the data end after the buffer begins and begin
        // before the buffer ends. Data lying elsewhere are not touched by the exchange and need no
        // copy.
        if (saved == nullptr && length > 0 && conv->buffer != nullptr && p + length > conv->buffer &&
            p < conv->buffer + CPIC_CONV_BUFFER_LN) {
            saved = (unsigned char *)malloc((size_t)length);
            if (saved == nullptr) {
                CPIC_ERR_SYS(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_MEM, "malloc", errno, length);
                result = snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
                break;
            }
            memcpy(saved, data, (size_t)length);
            CPIC_TRC(2, "%s: save data %d\n", fn, length);
        }
        const void *token = obuf;
        int tokenLength = (int)olen;
        bool failed = false;
        // Passes tokens back and forth: each answer goes into the engine, and a token it returns
        // is sent in the next round. The loop ends normally when the engine has nothing more to
        // send.
        for (;;) {
            if (++rounds > CPIC_SNC_MAX_ROUNDS) {
                result = too_many_rounds(conv, fn, rc);
                failed = true;
                break;
            }
            int got = 0;
            // The start request may go out just once. Every later token, including those of a
            // second exchange in this call, uses the ordinary send request.
            bool init = params != nullptr && first;
            first = false;
            if (token_round(convId, conv, hdr, token, tokenLength, params, init, CPIC_SNC_SEND_ANSWER_LN, fn, &got,
                            rc) != 0) {
                result = CM_PRODUCT_SPECIFIC_ERROR;
                failed = true;
                break;
            }
            void *plain = nullptr, *back = nullptr;
            unsigned plainLength = 0, backLength = 0;
            r = SncProcessInput(h, hdr + APPC_HDR_LN, (unsigned)got, &plain, &plainLength, &back, &backLength);
            if (r != SNC_O_K) {
                engine_error(fn, "SncProcessInput", r);
                result = snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
                failed = true;
                break;
            }
            CPIC_TRC(2, "%s:SncProcessInput: snc_rbuflen=%d,snc_backbuflen=%d\n", fn, (int)plainLength,
                     (int)backLength);
            if (plainLength > 0) {
                // The partner may send no data before the context stands.
                CPIC_TRC_ERR(MODULE, "%s: SncProcessInput(snc_rbuflen>0)", fn);
                CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_ERROR,
                           "data (%u bytes) during the SNC token exchange", plainLength);
                result = snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
                failed = true;
                break;
            }
            // No token is left for the partner, so this side is finished with the exchange. The
            // outer loop now offers the data again.
            if (backLength == 0)
                break;
            if (backLength > CPIC_SNC_READ_LN || back == nullptr) {
                CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_ERROR, "no SNC token to send (%u bytes)",
                           backLength);
                result = snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
                failed = true;
                break;
            }
            token = back;
            tokenLength = (int)backLength;
        }
        if (failed)
            break;
        // The data must be back in place before the next pass, because SncProcessOutput reads them
        // from the original position. Clearing saved allows a further exchange to save them anew
        // and keeps the cleanup below from freeing the copy twice.
        if (saved != nullptr) {
            memcpy(data, saved, (size_t)length);
            CPIC_TRC(2, "%s: restore data %d\n", fn, length);
            free(saved);
            saved = nullptr;
        }
    }
    // Reached with a copy still held only when the exchange failed.
    if (saved != nullptr) {
        // A conversation still in use keeps the caller's data where they were.
        if (conv->in_use)
            memcpy(data, saved, (size_t)length);
        free(saved);
    }
    return result;
}

// Opens received data. If the engine answers with a token, that token is sent and the partner's
// next answer is opened instead, until data come without a token. On success *out points to the
// engine's buffer. An empty input returns 0 with *out null and *outLength 0, so callers have to
// allow for success without data.
int STISncIn(unsigned char *convId, CPIC_CONVERSATION *conv, unsigned char *hdr, void *data, int length,
             void **out, int *outLength, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STISncIn";
    *out = nullptr;
    *outLength = 0;
    *rc = CM_OK;
    SNC_HDL h = session_of(conv, fn);
    if (h == nullptr || length < 0 || (data == nullptr && length > 0))
        return snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
    const void *in = data;
    int inLength = length;
    int rounds = 0;
    for (;;) {
        // An answer without data (the turn, the end) has nothing to open.
        if (inLength == 0)
            return 0;
        void *plain = nullptr, *back = nullptr;
        unsigned plainLength = 0, backLength = 0;
        int r = SncProcessInput(h, in, (unsigned)inLength, &plain, &plainLength, &back, &backLength);
        if (r != SNC_O_K) {
            engine_error(fn, "SncProcessInput", r);
            return snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
        }
        CPIC_TRC(2, "%s: SncProcessInput: snc_rbuflen=%d,snc_backbuflen=%d\n", fn, (int)plainLength, (int)backLength);
        // Checked after every engine step and before any data are handed out. While the engine
        // cannot name the peer yet, the check lets the exchange go on.
        if (check_peer(conv) != 0)
            return snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
        if (backLength == 0) {
            if (plainLength > CPIC_SNC_READ_LN) {
                CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_ERROR, "SNC data of %u bytes too long",
                           plainLength);
                return snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
            }
            *out = plain;
            *outLength = (int)plainLength;
            return 0;
        }
        if (plainLength > 0 || backLength > CPIC_SNC_READ_LN || back == nullptr) {
            // Data would be lost beside a token, or the token does not fit.
            CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_ERROR,
                       "SNC token (%u bytes) with data (%u bytes)", backLength, plainLength);
            return snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
        }
        // The test comes before the request, so at most eight tokens are sent and a ninth ends the
        // conversation.
        if (++rounds > CPIC_SNC_MAX_ROUNDS)
            return too_many_rounds(conv, fn, rc);
        int got = 0;
        if (token_round(convId, conv, hdr, back, (int)backLength, nullptr, false, CPIC_SNC_READ_LN, fn, &got, rc) !=
            0)
            return CM_PRODUCT_SPECIFIC_ERROR;
        // An empty answer is normal for the first input but an error here, because a token has
        // just been sent and a reply is due. Without this test the loop's start would report
        // success with no data.
        if (got == 0) {
            CPIC_TRC_ERR(MODULE, "%s: no SNC data received\n", fn);
            CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_ERROR, "no SNC data received");
            return snc_fail(CM_PRODUCT_SPECIFIC_ERROR, rc);
        }
        in = hdr + APPC_HDR_LN;
        inLength = got;
    }
}

// Ends the session. The handle and state are cleared before the engine is called, so even a failed
// release leaves no stale handle behind and a second call returns 0. The result is an SNC code,
// not a CPI-C one.
int STISncDone(CPIC_CONVERSATION *conv)
{
    SNC_HDL h = (SNC_HDL)conv->snc_hdl;
    conv->snc_hdl = nullptr;
    conv->snc_state = 2;
    if (h == nullptr)
        return 0;
    int r = SncSessionDone(&h);
    if (r != SNC_O_K) {
        CPIC_TRC_ERR(MODULE, "%s: SncSessionDone (%s)", "STISncDone", SncErrorName(r));
        SncErrSet(r);
    }
    return r;
}

// ---- queries ----

static CPIC_CONVERSATION *query_conv(const char *function, const unsigned char *convId, int funcNo,
                                     CM_RETURN_CODE *rc)
{
    STITraceHeader(function, convId);
    return STIEnter(convId, funcNo, false, rc);
}

// Reports the state through *mode as 1 for on, 0 for off and 2 for a state that is neither, the
// last together with CM_PARAMETER_ERROR. Either pointer may be null: the code is also the return
// value.
CM_RETURN_CODE SAP_CMSNCMODE(const unsigned char *convId, unsigned char *mode, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMSNCMODE";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    CPIC_CONVERSATION *conv = query_conv(fn, convId, CM_SNCMODE, rc);
    if (conv == nullptr)
        return *rc;
    if (mode != nullptr)
        *mode = 2;
    if (conv->snc_state == 1) {
        if (mode != nullptr)
            *mode = 1;
        CPIC_TRC(2, "%s: snc mode : ON\n", fn);
    } else if (conv->snc_state == 2) {
        if (mode != nullptr)
            *mode = 0;
        CPIC_TRC(2, "%s: snc mode : OFF\n", fn);
    } else {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_INV_STATE, fn, (int)conv->snc_state);
        *rc = CM_PARAMETER_ERROR;
    }
    return *rc;
}

// The session of a conversation a peer query asks about, or null with *rc.
static SNC_HDL peer_session(const char *function, int funcNo, const unsigned char *convId, CM_RETURN_CODE *rc)
{
    CPIC_CONVERSATION *conv = query_conv(function, convId, funcNo, rc);
    if (conv == nullptr)
        return nullptr;
    char id[9];
    // SNC switched off and a missing session are told apart by the error recorded, though the
    // return code is 20 for both.
    if (conv->snc_state == 2) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_DISABLED, SAP_CMPRCONVID(convId, id), my_TP_name);
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
        return nullptr;
    }
    if (conv->snc_hdl == nullptr) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_INV_HANDLE, SAP_CMPRCONVID(convId, id));
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
        return nullptr;
    }
    return (SNC_HDL)conv->snc_hdl;
}

// Copies a name out with its terminator, or records 770 and leaves the
// buffer as it was.
static CM_RETURN_CODE name_out(const char *function, const char *name, char *buffer, int size, CM_RETURN_CODE *rc)
{
    int n = (int)strlen(name);
    // The room needed includes the terminator: a name of 20 characters needs a size of 21. A zero
    // or negative size fails the same test. The error records the length without the terminator.
    if (buffer == nullptr || size < n + 1) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_AREA_TOO_SMALL, "sncname", function, size, n);
        return *rc = CM_PRODUCT_SPECIFIC_ERROR;
    }
    memcpy(buffer, name, (size_t)n + 1);
    return *rc = CM_OK;
}

// Copies a binary key out. The length is reported before the room is checked, so a caller whose
// buffer was too small learns how much it needs. A negative size is tested on its own because the
// cast to unsigned would turn it into a very large one.
static CM_RETURN_CODE key_out(const char *function, const void *key, unsigned keyLength, void *buffer, int size,
                              int *length, CM_RETURN_CODE *rc)
{
    if (length != nullptr)
        *length = (int)keyLength;
    if (buffer == nullptr || size < 0 || (unsigned)size < keyLength) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_AREA_TOO_SMALL, "aclkey", function, size, (int)keyLength);
        return *rc = CM_PRODUCT_SPECIFIC_ERROR;
    }
    memcpy(buffer, key, keyLength);
    return *rc = CM_OK;
}

// Gives the name the engine established for the partner, not the one from the settings. It
// therefore fails while the context is not far enough along for the engine to know it.
CM_RETURN_CODE SAP_CMSNCNAME(const unsigned char *convId, char *buffer, int size, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMSNCNAME";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    SNC_HDL h = peer_session(fn, CM_SNCNAME, convId, rc);
    if (h == nullptr)
        return *rc;
    char *name = nullptr;
    int r = SncGetPeerNameU(h, &name);
    if (r != SNC_O_K || name == nullptr) {
        engine_error(fn, "SncGetPeerName", r);
        return *rc = CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (name_out(fn, name, buffer, size, rc) != CM_OK)
        return *rc;
    CPIC_TRC(2, "%s: SNC Name = %s\n", fn, name);
    return *rc;
}

// Gives the partner's name in its canonical key form, the same form check_peer compares. On a
// buffer that is too small, *length still tells the size required.
CM_RETURN_CODE SAP_CMACLKEY(const unsigned char *convId, void *buffer, int size, int *length, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMACLKEY";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    SNC_HDL h = peer_session(fn, CM_ACLKEY, convId, rc);
    if (h == nullptr)
        return *rc;
    void *key = nullptr;
    unsigned keyLength = 0;
    int r = SncGetPeerAclKey(h, &key, &keyLength);
    if (r != SNC_O_K || key == nullptr) {
        engine_error(fn, "SncGetPeerAclKey", r);
        return *rc = CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (key_out(fn, key, keyLength, buffer, size, length, rc) != CM_OK)
        return *rc;
    CPIC_TRC(2, "%s: Aclkey len = %d\n", fn, (int)keyLength);
    return *rc;
}

// The common start of the conversions: CPI-C and SNC set up. CM_OK or the code.
static CM_RETURN_CODE conversion_start(const char *function, const char *library, CM_RETURN_CODE *rc)
{
    *rc = CM_OK;
    CPIC_TRC(2, "\n********* %s *********\n", function);
    // The library may be used for a conversion before any conversation exists, so the global data
    // are set up here if that has not happened yet. Its failure code is already in *rc.
    if (cpic_max_conv == -1 && STInitGlobals(rc, 0) != 0)
        return *rc;
    ErrClear();
    if (tf != nullptr)
        SncSetTraceFile(tf);
    // The length is checked even when the engine already runs and would ignore the library, so a
    // bad argument fails the same way on every call.
    if (library != nullptr && strlen(library) >= SNC_DATA_NAME_LN) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, function, "snc_lib", "too long");
        return *rc = CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (start_engine(function, 0, library) != 0)
        return *rc = CM_PRODUCT_SPECIFIC_ERROR;
    return CM_OK;
}

// Needs no conversation, just the engine, which is started with the given library if it is not
// running. A missing or overlong name gives 19; failures of the engine or too little room give 20.
CM_RETURN_CODE SAP_CMNAMETOACLKEY(const char *library, const char *name, void *buffer, int size, int *length,
                                  CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMNAMETOACLKEY";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    if (conversion_start(fn, library, rc) != CM_OK)
        return *rc;
    if (name == nullptr || strlen(name) >= SNC_DATA_NAME_LN) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, fn, "snc_name",
                 name == nullptr ? "<NULL>" : "too long");
        return *rc = CM_PARAMETER_ERROR;
    }
    void *key = nullptr;
    unsigned keyLength = 0;
    int r = SncNameToAclKeyU(name, &key, &keyLength);
    if (r != SNC_O_K || key == nullptr) {
        engine_error(fn, "SncNameToAclKey", r);
        return *rc = CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (key_out(fn, key, keyLength, buffer, size, length, rc) != CM_OK)
        return *rc;
    CPIC_TRC(2, "%s: SNC Name   = %s\n%s: Aclkey len = %d\n", fn, name, fn, (int)keyLength);
    CPIC_TRC(2, "%s: ok\n", fn);
    return *rc;
}

// The reverse conversion, with the same start and the same return codes. The key is binary, so its
// length must be given and be positive; this is tested before the cast to unsigned.
CM_RETURN_CODE SAP_CMACLKEYTONAME(const char *library, const void *key, int keyLength, char *buffer, int size,
                                  CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMACLKEYTONAME";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    if (conversion_start(fn, library, rc) != CM_OK)
        return *rc;
    if (key == nullptr || keyLength <= 0) {
        char value[16];
        snprintf(value, sizeof value, "%d", keyLength);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, fn, "aclkey_len", value);
        return *rc = CM_PARAMETER_ERROR;
    }
    char *name = nullptr;
    int r = SncAclKeyToNameU(key, (unsigned)keyLength, &name);
    if (r != SNC_O_K || name == nullptr) {
        engine_error(fn, "SncAclKeyToName", r);
        return *rc = CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (name_out(fn, name, buffer, size, rc) != CM_OK)
        return *rc;
    CPIC_TRC(2, "%s: SNC Name = %s\n%s: Aclkey len = %d\n", fn, name, fn, keyLength);
    CPIC_TRC(2, "%s: ok\n", fn);
    return *rc;
}
