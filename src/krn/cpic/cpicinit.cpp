// Starting conversations.
#include "cpicinit.h"

#include <cstdlib>
#include <cstring>

#include "cpicappc.h"
#include "cpiccanc.h"
#include "cpicdata.h"
#include "cpicglob.h"
#include "cpicreg.h"
#include "cpicsnc.h"
#include "cpicsupp.h"
#include "cpictrc.h"
#include "gwconn.h"
#include "gwsideinf.h"
#include "gwtools.h"
#include "ni.h"

// Starts conversations from either side. The client side collects its parameters from the caller,
// the process-wide settings and the side information, connects to a gateway and exchanges an
// initialize request with it; STALLC then allocates the conversation made this way. The accepting
// side, STACCP, works from the stored argument vector and either registers the program and waits
// for a call or connects back for a conversation that already has an id. Both sides take a record
// from the conversation table, may set up SNC on it, and give the record back when a later step of
// the start fails.
#define MODULE "cpicinit"

// A host or route for a trace line: the passwords of a route's hops
// ("/P/", "/W/") never go out in the clear.
static const char *trc_host(const char *host, char *out, size_t size)
{
    // The text is copied into the caller's buffer so that one trace call can show two hosts, as
    // StAnalyzeRoute does with the LU and the gateway host.
    const char *t = NiSecStr(host != nullptr ? host : "");
    snprintf(out, size, "%s", t != nullptr ? t : "");
    return out;
}

// rc must not be null here; the public calls point it at a local variable when their caller passes
// none.
static CM_RETURN_CODE set_rc(CM_RETURN_CODE code, CM_RETURN_CODE *rc)
{
    *rc = code;
    return code;
}

// ---- route split ----

// Copies [from, from + n) into out when it fits a room of max characters.
static bool put_part(char *out, size_t max, const char *from, size_t n)
{
    // max does not count the terminator, so out needs max + 1 bytes. A part of exactly max
    // characters still fits.
    if (n > max)
        return false;
    memmove(out, from, n);
    out[n] = 0;
    return true;
}

// Splits a route into LU, TP, gateway host and service; gives 1, or 0 with the outputs untouched.
// The outputs may be the same buffers as the inputs, as in SAP_STINIT3: the work is done on copies
// and the results are written only after every part has been found to fit. A route that ends in
// another element, such as "/W/" with a password, gives 0.
int StAnalyzeRoute(const char *route, const char *tp, char *lu, char *tpOut, char *gwHost, char *gwServ)
{
    static const char fn[] = "StAnalyzeRoute";
    char r[CPIC_GW_HOST_LN + 1], t[CPIC_TP_NAME_MAX + 1];
    if (route == nullptr || strlen(route) > CPIC_GW_HOST_LN) {
        CPIC_TRC(2, "%s: no host in route\n", fn);
        return 0;
    }
    snprintf(r, sizeof r, "%s", route);
    snprintf(t, sizeof t, "%s", tp != nullptr ? tp : "");
    char *slash = strrchr(r, '/');
    // A slash at the very start has no letter before it, and slash[-1] would lie outside the
    // buffer.
    if (slash == nullptr || slash == r) {
        CPIC_TRC(2, "%s: no host in route\n", fn);
        return 0;
    }
    char newLu[CPIC_LU_MAX + 1], newTp[CPIC_TP_NAME_MAX + 1], newHost[CPIC_GW_HOST_LN + 1],
        newServ[CPIC_GW_SERV_MAX + 1];
    // With "/H/gw1/H/app/S/sapdp00" the last slash follows the S, and the walk back from "/S/"
    // stops at the slash before "app". That gives LU "app", TP "sapdp00", host "/H/gw1/H/app" and
    // service "sapgw00".
    if (slash[-1] == 'S') {
        // ... "/H/" host "/S/" service
        const char *service = slash + 1;
        char *sPart = slash - 2;
        if (sPart <= r || *sPart != '/') {
            CPIC_TRC(2, "%s: no host in route\n", fn);
            return 0;
        }
        char *p = sPart - 1;
        while (p >= r && *p != '/')
            p--;
        // p <= r is tested first, so that p[-1] is not read in front of the buffer when the walk
        // finds no slash.
        if (p <= r || p[-1] != 'H') {
            CPIC_TRC(2, "%s: no host in route\n", fn);
            return 0;
        }
        size_t serviceLength = strlen(service);
        bool ok = put_part(newLu, CPIC_LU_MAX, p + 1, (size_t)(sPart - p - 1)) &&
                  put_part(newTp, CPIC_TP_NAME_MAX, service, serviceLength) &&
                  put_part(newHost, CPIC_GW_HOST_LN, r, (size_t)(sPart - r)) &&
                  put_part(newServ, CPIC_GW_SERV_MAX, service, serviceLength);
        if (!ok) {
            CPIC_TRC(2, "%s: part of route too long\n", fn);
            return 0;
        }
        // Only the service is renamed; the TP name keeps "sapdp". Both prefixes have five
        // characters, so the number after them stays in place.
        if (strncmp(newServ, "sapdp", 5) == 0)
            memcpy(newServ, "sapgw", 5);
    } else if (slash[-1] == 'H') {
        // ... "/H/" host, and the service from the TP
        if (strlen(t) <= 6) {
            // The service number starts at the sixth character of the TP name, and at least two
            // characters must be there.
            CPIC_TRC(2, "%s: no service found\n", fn);
            return 0;
        }
        char service[CPIC_TP_NAME_MAX + 8];
        // The TP "sapdp00" gives the service "sapgw00". The first five characters are replaced
        // whatever they are; the whole route becomes the gateway host and the TP name is kept.
        snprintf(service, sizeof service, "sapgw%s", t + 5);
        bool ok = put_part(newLu, CPIC_LU_MAX, slash + 1, strlen(slash + 1)) &&
                  put_part(newTp, CPIC_TP_NAME_MAX, t, strlen(t)) &&
                  put_part(newHost, CPIC_GW_HOST_LN, r, strlen(r)) &&
                  put_part(newServ, CPIC_GW_SERV_MAX, service, strlen(service));
        if (!ok) {
            CPIC_TRC(2, "%s: part of route too long\n", fn);
            return 0;
        }
    } else {
        CPIC_TRC(2, "%s: no host in route\n", fn);
        return 0;
    }
    // The lengths were checked by put_part, so the copies fit as long as the caller's buffers have
    // the rooms of the CPIC_ limits plus a terminator.
    strcpy(lu, newLu);
    strcpy(tpOut, newTp);
    strcpy(gwHost, newHost);
    strcpy(gwServ, newServ);
    char luText[256], hostText[256];
    CPIC_TRC(2, "%s: parameters of route:\n%s: lu: %s\n%s: tp: %s\n%s: gw_hostname: %s\n%s: gw_service: %s\n", fn,
             fn, trc_host(lu, luText, sizeof luText), fn, tpOut, fn, trc_host(gwHost, hostText, sizeof hostText), fn,
             gwServ);
    return 1;
}

// ---- client start ----

// The first steps of a start: the error location, a thread block, the
// process set-up when it has not run (flag 1: the own host is needed), the
// trace. CM_OK or the code in *rc.
static CM_RETURN_CODE enter_start(unsigned char flag, CM_RETURN_CODE *rc)
{
    *rc = CM_OK;
    ErrSetMyLocation("CPIC (TCP/IP) on local host");
    if (R3IGetGlob() == nullptr)
        return set_rc(CM_RESOURCE_FAILURE_RETRY, rc);
    // -1 stands for a set-up that has not run yet or was undone by CpicProExit.
    if (cpic_max_conv == -1 && STInitGlobals(rc, flag) != 0)
        return *rc;
    CpicTrcInit(1, 0, 0, 0);
    return CM_OK;
}

// The default SNC settings of a start: mode not set, initiator.
static const unsigned char *default_snc(unsigned char *snc)
{
    memset(snc, 0, CPIC_SNC_DATA_LN);
    snc[0] = 1;
    // 2 is neither off (0) nor on (1). SAP_STINIT3 takes it as "not given" and leaves the mode to
    // the side information; if nothing sets it there, the start runs without SNC.
    snc[SNC_DATA_MODE] = 2;
    snc[SNC_DATA_ROLE] = 1;
    return snc;
}

// The parameters of a start with the flags that say which are given.
struct StartParams {
    char gwHost[CPIC_GW_HOST_LN + 1];
    char gwServ[CPIC_GW_SERV_MAX + 1];
    char lu[CPIC_LU_MAX + 1];
    char tp[CPIC_TP_NAME_MAX + 1];
    // A single letter; 'R' and 'I' change how the LU is treated.
    char protocol;
    int trace;
    // Starts at -1 and counts only when the side information assigns it; then anything but 0
    // switches buffering on.
    int buffering;
    // Starts at -2, which differs from -1 (no limit), and reaches the conversation only when the
    // side information assigns it.
    int connectTimeout;
    unsigned char snc[CPIC_SNC_DATA_LN];
};

// Null and empty both mean "not given" and leave out as it is, so a second source can be tried
// after the first. A longer value would be cut, which is why the caller's values pass too_long
// before.
static bool take(char *out, size_t room, const char *value)
{
    if (value == nullptr || value[0] == 0)
        return false;
    snprintf(out, room, "%s", value);
    return true;
}

// A value longer than its room is refused: cut, a host or a name would be
// another one.
static bool too_long(const char *value, size_t max) { return value != nullptr && strlen(value) > max; }

// The code is passed by value, so *rc itself can be handed in as the code to return.
static CM_RETURN_CODE release(CPIC_CONVERSATION *conv, CM_RETURN_CODE code, CM_RETURN_CODE *rc)
{
    ISTDEAL(conv);
    return set_rc(code, rc);
}

// Settles the parameters first, then connects, sets up SNC if it is on, sends the request and
// waits for the answer. A value from the caller goes before a process-wide one, and the side
// information under symDest is asked only while something is still open. Once a record has been
// taken, each failure has to give it back through ISTDEAL.
CM_RETURN_CODE SAP_STINIT3(unsigned char *convId, const char *symDest, const char *lu, const char *tp,
                           const char *gwHost, const char *gwServ, char protocolLetter, int traceLevel,
                           const unsigned char *sncData, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_STINIT3";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    if (enter_start(1, rc) != CM_OK)
        return *rc;
    if (convId == nullptr) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, fn, "conversation_ID", "<NULL>");
        return set_rc(CM_PARAMETER_ERROR, rc);
    }
    // Names the first value that is too long. This runs before a record is taken, so there is
    // nothing to give back.
    const char *tooLong = too_long(gwHost, CPIC_GW_HOST_LN) ? "gw_host"
                          : too_long(gwServ, CPIC_GW_SERV_MAX) ? "gw_serv"
                          : too_long(lu, CPIC_LU_MAX)         ? "lu"
                          : too_long(tp, CPIC_INIT_TP_MAX)    ? "tp"
                                                              : nullptr;
    if (tooLong != nullptr) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, fn, tooLong, "too long");
        return set_rc(CM_PARAMETER_ERROR, rc);
    }
    StartParams p;
    // Texts that no source fills must be empty, since the lengths of the LU and TP decide below
    // whether they are sent.
    memset(&p, 0, sizeof p);
    unsigned char givenHost = take(p.gwHost, sizeof p.gwHost, gwHost);
    if (!givenHost && hostname_initialized)
        givenHost = take(p.gwHost, sizeof p.gwHost, gw_hostname);
    unsigned char givenServ = take(p.gwServ, sizeof p.gwServ, gwServ);
    if (!givenServ && service_initialized)
        givenServ = take(p.gwServ, sizeof p.gwServ, gw_service);
    unsigned char givenLu = take(p.lu, sizeof p.lu, lu);
    unsigned char givenTp = take(p.tp, sizeof p.tp, tp);
    // A blank or a zero byte means no letter from the caller. The process-wide letter then stands
    // in, but counts as given only if it was really set; otherwise the side information can still
    // supply one.
    unsigned char givenProt = protocolLetter != ' ' && protocolLetter != 0;
    p.protocol = givenProt ? protocolLetter : protocol;
    if (!givenProt && protocol_initialized)
        givenProt = 1;
    if (p.protocol == 'R') {
        // For 'R' the LU is dropped even if the caller gave one, and it is marked as given so that
        // the side information does not have to supply it.
        p.lu[0] = 0;
        givenLu = 1;
    }
    unsigned char givenTrace = traceLevel != -1;
    p.trace = traceLevel == -1 ? 0 : traceLevel;
    // The SNC settings: the template, then what the caller gives.
    default_snc(p.snc);
    // All six settings count as given unless the caller's block opens them. A null block or mode 0
    // therefore switches SNC off and needs no side information for it.
    unsigned char sncGiven[6] = {1, 1, 1, 1, 1, 1};
    if (sncData != nullptr && sncData[SNC_DATA_MODE] != 0) {
        static const int names[3] = {SNC_DATA_PARTNER, SNC_DATA_MYNAME, SNC_DATA_LIB};
        for (int i = 0; i < 3; i++) {
            // The first byte alone decides whether a name counts as given. One that begins with a
            // blank or has no terminator stays empty in p.snc and still goes into the table below
            // as given.
            sncGiven[i] = sncData[names[i]] != 0;
            if (sncGiven[i]) {
                // A terminated text within its field, else nothing is taken.
                const void *end = memchr(sncData + names[i], 0, SNC_DATA_NAME_LN);
                if (end != nullptr && sncData[names[i]] != ' ')
                    memcpy(p.snc + names[i], sncData + names[i], SNC_DATA_NAME_LN);
            }
        }
        // Mode 0 has been sorted out above, so given means 1 here. A 2 leaves the template's value
        // and the question open.
        sncGiven[3] = sncData[SNC_DATA_MODE] <= 1;
        if (sncGiven[3])
            p.snc[SNC_DATA_MODE] = sncData[SNC_DATA_MODE];
        sncGiven[4] = sncData[SNC_DATA_QOP] != 0;
        if (sncGiven[4])
            p.snc[SNC_DATA_QOP] = sncData[SNC_DATA_QOP];
        sncGiven[5] = sncData[SNC_DATA_ROLE] != 0;
        if (sncGiven[5])
            p.snc[SNC_DATA_ROLE] = sncData[SNC_DATA_ROLE];
    } else {
        p.snc[SNC_DATA_MODE] = 0;
    }
    p.buffering = -1;
    p.connectTimeout = -2;

    CPIC_TRC(2, "\n*************** %s ***************\n%s: my TP_name: >%*.*s<\n", fn, fn, my_TP_name_length,
             my_TP_name_length, my_TP_name);
    int index = -1;
    // The record is asked for by index, because the index itself is sent to the gateway further
    // down.
    int r = STIGetNewConv(fn, &index);
    if (r != 0)
        return set_rc(r, rc);
    CPIC_CONVERSATION *conv = &conv_proto[index];
    ErrClear();
    if (STIAllocBuffer(conv, fn) != 0)
        return release(conv, CM_RESOURCE_FAILURE_NO_RETRY, rc);
    // The request is built in the conversation's own buffer, and the answer is received over the
    // same header. Request fields cannot be read back after AsRcvFromGw.
    unsigned char *hdr = STIHdr(conv);
    unsigned char *params = hdr + APPC_HDR_LN;
    STIPrepHeader(hdr, 0, conv, convId);
    // Zeroes the parameter area, so that fields left out below do not send old buffer contents to
    // the gateway.
    memset(params, 0, GW_SAP_PARAMS_INIT_LN);
    hdr[APPC_INFO] = WITH_GW_SAP_PARAMS_HDR;
    // Blanks two neighbouring fields of eight bytes, the short LU at 56 and the short TP at 64.
    memset(hdr + 56, ' ', 16);

    // For 'I' an LU that is a route supplies LU, TP, host and service at once and replaces even
    // those the caller gave. If the split fails, the values stay as they were and the start goes
    // on with them.
    if (p.protocol == 'I' && strlen(p.lu) > 3 && strncmp(p.lu, "/H/", 3) == 0 &&
        StAnalyzeRoute(p.lu, p.tp, p.lu, p.tp, p.gwHost, p.gwServ))
        givenLu = givenTp = givenHost = givenServ = 1;

    // If nothing is open, the side information is not read at all and symDest may be null.
    // Buffering and the connect time-out do not count here, so they alone never cause a look-up.
    bool allGiven = givenHost && givenServ && givenLu && givenTp && givenProt && givenTrace;
    for (unsigned char g : sncGiven)
        allGiven = allGiven && g;
    if (!allGiven) {
        if (symDest == nullptr || symDest[0] == 0) {
            CPIC_SLOG("S0L", fn, "no symdest", "%s", symDest == nullptr ? "<null>" : "<empty>");
            CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, CPIC_RC_NO_SYMDEST, "no sideinfo entry specified");
            return release(conv, CPIC_RC_NO_SYMDEST, rc);
        }
        // The rows point straight into p, so the reader fills the parameters in place. The code
        // below addresses rows by position (0, 1 and 4 as needed, 2, 3, 12 and 13 afterwards): a
        // row inserted in the middle shifts these numbers. Text lengths leave out the terminator.
        SIDE_INFO_ENTRY table[] = {
            {"GWHOST", 6, p.gwHost, CPIC_GW_HOST_LN, GW_SI_TEXT, 0, givenHost, 0},
            {"GWSERV", 6, p.gwServ, CPIC_GW_SERV_MAX, GW_SI_TEXT, 0, givenServ, 0},
            {"LU", 2, p.lu, CPIC_LU_MAX, GW_SI_TEXT, 0, givenLu, 0},
            {"TP", 2, p.tp, CPIC_TP_NAME_MAX, GW_SI_TEXT, 0, givenTp, 0},
            {"PROTOCOL", 8, &p.protocol, 1, GW_SI_CHAR, 0, givenProt, 0},
            {"CPIC_TRACE", 10, &p.trace, 4, GW_SI_INT32, 0, givenTrace, 0},
            {"SNC_PARTNERNAME", 15, p.snc + SNC_DATA_PARTNER, SNC_DATA_NAME_LN - 1, GW_SI_TEXT, 0, sncGiven[0], 0},
            {"SNC_MYNAME", 10, p.snc + SNC_DATA_MYNAME, SNC_DATA_NAME_LN - 1, GW_SI_TEXT, 0, sncGiven[1], 0},
            {"SNC_LIB", 7, p.snc + SNC_DATA_LIB, SNC_DATA_NAME_LN - 1, GW_SI_TEXT, 0, sncGiven[2], 0},
            {"SNC_MODE", 8, p.snc + SNC_DATA_MODE, 1, GW_SI_DIGIT, 0, sncGiven[3], 0},
            {"SNC_QOP", 7, p.snc + SNC_DATA_QOP, 1, GW_SI_DIGIT, 0, sncGiven[4], 0},
            {"SNC_ROLE", 8, p.snc + SNC_DATA_ROLE, 1, GW_SI_DIGIT, 0, sncGiven[5], 0},
            {"BUFFERING", 9, &p.buffering, 4, GW_SI_INT32, 0, (unsigned char)cpic_buffering_init, 0},
            {"CONNECT_TIMEOUT", 15, &p.connectTimeout, 4, GW_SI_INT32, 0, (unsigned char)cpic_connect_timeout_init,
             0},
            {nullptr, 0, nullptr, 0, 0, 0, 0, 0},
        };
        SAP_RETURN_CODE src = 0;
        int read = ReadSideInfo(nullptr, symDest, table, 0, &src);
        if (read == 0) {
            static const struct {
                int row;
                const char *text, *key;
                int code;
            } needed[] = {{0, "no GWHOST", "GWHOST", C_NO_HOST_IN_SIDE_INFO},
                          {1, "no GWSERV", "GWSERV", C_NO_SERV_IN_SIDE_INFO},
                          {4, "no PROTOCOL", "PROTOCOL", C_NO_PROT_IN_SIDE_INFO}};
            // Without a gateway host, a service or a protocol there is nothing to connect to, so
            // the first one missing ends the start with its own reason code.
            for (const auto &n : needed) {
                if (!table[n.row].assigned) {
                    CPIC_SLOG("S0M", fn, n.text, "%s %s", n.key, symDest);
                    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, n.code, symDest);
                    return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
                }
            }
            // A process-wide buffering or connect time-out setting goes before the entry in the
            // side information.
            if (table[12].assigned && !cpic_buffering_init)
                conv->buffering_state = p.buffering != 0 ? 1 : 0;
            if (table[13].assigned && !cpic_connect_timeout_init)
                conv->connect_timeout = (uint32_t)p.connectTimeout;
            if (table[2].assigned)
                givenLu = 1;
            if (table[3].assigned)
                givenTp = 1;
        } else if (!(givenHost && givenServ && givenProt)) {
            // A failed look-up is fatal only while host, service or protocol is open; the others
            // can stay at their starting values.
            return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
        }
    }

    // A TP name from the side information is held to the same limit as the
    // caller's.
    if (strlen(p.tp) > CPIC_INIT_TP_MAX) {
        ISTDEAL(conv);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, fn, "tp", "too long");
        return set_rc(CM_PARAMETER_ERROR, rc);
    }
    int luLength = (int)strlen(p.lu);
    if (luLength > 0) {
        int n = 0;
        // The LU goes out twice: "apphost0001" puts "apphost0" into the header field and the whole
        // name into the parameter area, with a flag announcing the long form.
        GwCpyUcToNet((char *)hdr + 56, &n, 8, p.lu, luLength < 8 ? luLength : 8, 0, 0);
        GwCpyUcToNet((char *)params, &n, 128, p.lu, luLength, 1, 1);
        hdr[APPC_INFO2] |= WITH_LONG_LU_NAME;
    }
    int tpLength = (int)strlen(p.tp);
    if (tpLength > 0) {
        int n = 0;
        // The TP name is split in the same way, with the first eight characters in the header and
        // the long form in the parameters, but without a flag.
        GwCpyUcToNet((char *)hdr + 64, &n, 8, p.tp, tpLength < 8 ? tpLength : 8, 0, 0);
        GwCpyUcToNet((char *)params + 204, &n, 64, p.tp, tpLength, 1, 1);
    }
    if (init_trace)
        CpicTrcInit(0, 1, p.trace, 1);
    // A look-up that failed without ending the start may have left an error behind; it must not
    // pass for the reason of a later failure.
    ErrClear();
    char hostText[256];
    CPIC_TRC(2, "%s(..)\n%s: GWHOST=%s\n%s: GWSERV=%s\n%s: PROTOCOL=%c\n", fn, fn,
             trc_host(p.gwHost, hostText, sizeof hostText), fn, p.gwServ, fn, p.protocol);
    CM_RETURN_CODE pr = CM_OK;
    int protByte = STConvProtocol(p.protocol, &pr, 1);
    if (protByte == 0)
        return release(conv, CM_PARAMETER_ERROR, rc);
    conv->protocol = (unsigned char)protByte;

    NI_HOSTADR addr;
    memcpy(addr.addr, my_hostaddr, 4);
    unsigned char version = 0;
    // This is a new conversation, so there is no id to pass, no SNC wish to fetch from the gateway
    // and no connection index (-1); STACCP passes all three.
    SAP_RETURN_CODE src = GwIConnect(NORMAL_CLIENT, p.gwHost, nullptr, p.gwServ, my_hostname, &addr, my_TP_name,
                                     nullptr, &conv->write_hdl, &conv->read_hdl, &version, nullptr, nullptr,
                                     (int)conv->connect_timeout, (unsigned char)gw_compatibility, nullptr, -1, "1100",
                                     nullptr);
    if (src != 0) {
        CPIC_SLOG("S90", fn, "GwIConnect", "%d", src);
        return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    STISetGwHost(conv, p.gwHost);
    // The header length depends on the version the gateway reported. A length of 0 marks an
    // unknown version, and nothing can be sent in it.
    if (GwHdrLen2(version) == 0) {
        CPIC_TRC_ERR(MODULE, "%s: unknown appc header version %d", fn, version);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, WRONG_APPCHDR_VERSION, CPIC_HDR_VERSION, version);
        return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // The settings are copied into the conversation first, because the SNC calls work on it. A
    // mode of 0 or 2 skips the whole step.
    if (p.snc[SNC_DATA_MODE] == 1) {
        memcpy(conv->snc_data, p.snc, CPIC_SNC_DATA_LN);
        // Settings that cannot be taken whole end the start: SNC with a cut
        // name or another quality than asked for is not what was asked for.
        int s = STISncGetEnv(conv, 0, 1);
        bool acceptor = conv->snc_data[SNC_DATA_ROLE] == 2;
        if (s == 0)
            s = acceptor ? STISncSetUpAccp(conv) : STISncSetUpInit(conv, symDest, 0);
        if (s != 0) {
            // Tells the gateway that the conversation ends before the record is given up. The
            // version is passed explicitly since conv->partner_version is set only further down.
            STISendErrInfo(conv, convId, version, DEALLOCATE);
            CPIC_TRC_ERR(MODULE, acceptor ? "%s:STISncSetUpAccp failed %d\n" : "%s:STISncSetUpInit failed %d\n", fn,
                         s);
            return release(conv, s, rc);
        }
    }
    hdr[APPC_RQTYPE] = INITIALIZE_CONVERSATION;
    // The higher level wins: a start with trace 1 in a process that traces at 2 sends 2.
    hdr[APPC_TRACE] = (unsigned char)(p.trace > ct_level ? p.trace : ct_level);
    // Added to the byte with |=, as it already holds the flag for the parameters behind the
    // header.
    hdr[APPC_INFO] |= SYNC_CPIC_FUNCTION;
    hdr[APPC_PROTOCOL] = conv->protocol;
    int n = 0;
    // The field takes eight characters of the destination; it is blank when the caller supplied
    // everything and named none.
    if (symDest != nullptr)
        GwCpyUcToNet((char *)hdr + APPC_NPARAMS, &n, 8, symDest, (int)strnlen(symDest, 8), 0, 0);
    else
        memset(hdr + APPC_NPARAMS, ' ', 8);
    const char *user = getenv("USER");
    if (user == nullptr)
        user = "?";
    GwCpyUcToNet((char *)params + 144, &n, 12, user, (int)strnlen(user, 12), 0, 0);
    hdr[72] = (unsigned char)p.protocol;
    hdr[73] = 1;
    AppcPut16(hdr + APPC_COMMIDX, (unsigned)index);
    // 0xFFFF is -1 in 16 bits: there is no connection index until the gateway's answer brings one.
    hdr[APPC_CONNIDX] = hdr[APPC_CONNIDX + 1] = 0xFF;
    // The LU's address is a mere addition: it is tried for protocol codes 2 and 3 with a real
    // name, not blank or "*". If the name cannot be resolved, the flag stays off and the request
    // goes out without the address.
    if (cpic_with_lu_addr && (conv->protocol == 2 || conv->protocol == 3) && p.lu[0] != 0 && p.lu[0] != ' ' &&
        strcmp(p.lu, "*") != 0) {
        NI_HOSTADR luAddr;
        if (NiHostToAddr(p.lu, &luAddr) == 0) {
            memcpy(params + 196, luAddr.addr, 4);
            hdr[APPC_INFO] |= WITH_HOSTADDR;
        }
    }
    if (conv->snc_state == 1)
        hdr[APPC_INFO2] |= SNC_INIT_PHASE;
    // Version and header length stay with the record, because STALLC sends its request with them.
    conv->partner_version = version;
    conv->hdr_len = (uint32_t)GwHdrLen2(version);
    if (AsSendToGw(conv, hdr, version, (int)conv->hdr_len, APPC_HDR_LN + GW_SAP_PARAMS_INIT_LN) != 0) {
        CPIC_SLOG("S92", fn, "AsSendToGw", "%d", CM_PRODUCT_SPECIFIC_ERROR);
        return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // A gateway that took the connection and never answers must not hold
    // the caller: the wait has a limit even where the caller set none.
    int received = 0;
    CM_RETURN_CODE answer = CM_OK;
    // Two results come back: a says whether an answer arrived, answer is the gateway's verdict on
    // the request.
    int a = AsRcvFromGw(conv, hdr, nullptr, 0, &received, STIStartWait(conv), &answer);
    if (a != 0) {
        // -3 is the expired wait; it is recorded as an NI time-out so that it can be told from a
        // broken connection.
        if (a == -3)
            NiErrSet(NIETIMEOUT);
        CPIC_SLOG("S92", fn, "AsRcvFromGw", "%d", a);
        return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // The caller gets the id even when the gateway refuses, while the record takes it over only
    // after a good answer.
    memcpy(convId, hdr + APPC_CONVID, sizeof(CONVERSATION_ID));
    if (answer != CM_OK)
        return release(conv, answer, rc);
    memcpy(conv->conv_id, hdr + APPC_CONVID, sizeof(CONVERSATION_ID));
    conv->conn_idx = AppcGet16(hdr + APPC_CONNIDX);
    CPIC_TRC(2, "%s: ok\n", fn);
    return set_rc(CM_OK, rc);
}

// The default block leaves the SNC names open, so some of the side information is always needed:
// without a symDest this call ends with 775.
CM_RETURN_CODE STINIT(unsigned char *convId, const char *symDest, CM_RETURN_CODE *rc)
{
    unsigned char snc[CPIC_SNC_DATA_LN];
    return SAP_STINIT3(convId, symDest, nullptr, nullptr, nullptr, nullptr, ' ', -1, default_snc(snc), rc);
}

// As in STINIT the SNC names stay open, so a symDest is needed even when all the other parameters
// are given.
CM_RETURN_CODE SAP_STINIT2(unsigned char *convId, const char *symDest, const char *lu, const char *tp,
                           const char *gwHost, const char *gwServ, char protocolLetter, int traceLevel,
                           CM_RETURN_CODE *rc)
{
    unsigned char snc[CPIC_SNC_DATA_LN];
    return SAP_STINIT3(convId, symDest, lu, tp, gwHost, gwServ, protocolLetter, traceLevel, default_snc(snc), rc);
}

// ---- allocation ----

CM_RETURN_CODE STALLC(const unsigned char *convId, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STALLC";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    STITraceHeader(fn, convId);
    CPIC_CONVERSATION *conv = STIEnter(convId, CMALLC, true, rc);
    if (conv == nullptr || STIOtherPending(conv, convId, CMALLC, fn, rc) != 0)
        return *rc;
    if (STIAllocBuffer(conv, fn) != 0)
        return set_rc(CM_RESOURCE_FAILURE_NO_RETRY, rc);
    unsigned char *hdr = STIHdr(conv);
    if (conv->timeout_count == 0) {
        STIPrepHeader(hdr, ALLOCATE, conv, conv->conv_id);
        hdr[APPC_INFO] = SYNC_CPIC_FUNCTION;
        if (AsSendToGw(conv, hdr, conv->partner_version, (int)conv->hdr_len, APPC_HDR_LN) != 0)
            return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
    } else {
        CPIC_TRC(2, "%s after timeout\n", fn);
    }
    CM_RETURN_CODE w = STIWaitOwnAnswer(conv, fn, CMALLC, nullptr, 0, nullptr, rc);
    // A failed wait returns without releasing the record here, which is what lets a timed-out call
    // be repeated.
    if (w != CM_OK)
        return set_rc(w, rc);
    // The code page is read before the answer code is judged, as a release may take away the
    // buffer that hdr points into. The four characters have no terminator, hence the explicit
    // length in the trace.
    if (hdr[APPC_INFO3] & GW_WITH_CODE_PAGE) {
        memcpy(conv->partner_cp, hdr + APPC_PARTNER_CP, sizeof conv->partner_cp);
        CPIC_TRC(2, "%s: rem code page = >%.*s<\n", fn, 4, conv->partner_cp);
    }
    if (*rc != CM_OK)
        return release(conv, *rc, rc);
    CPIC_TRC(2, "%s: ok\n", fn);
    return *rc;
}

// ---- accepting ----

CM_RETURN_CODE STACCP(unsigned char *convId, CM_RETURN_CODE *rc)
{
    static const char fn[] = "STACCP";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    if (enter_start(0, rc) != CM_OK)
        return *rc;
    CPIC_TRC(2, "\n*************** %s ***************\n%s: my TP_name: >%*.*s<\n", fn, fn, my_TP_name_length,
             my_TP_name_length, my_TP_name);
    ErrClear();
    if (st_arg_ptr == nullptr) {
        CPIC_SLOG("S93", fn, "no SAP_STACCP", "%s", "");
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_SAP_CMACCP);
        return set_rc(CM_PARAMETER_ERROR, rc);
    }
    if (st_arg_ptr[0] == nullptr) {
        CPIC_SLOG("S7F", fn, "no arg vector", "%s", "TP");
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_PROGRAM_NAME_ARG);
        return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    CpicGetTraceLevel();
    short connIdx = (short)CpicGetConnIdx();
    for (int i = 0; st_arg_ptr[i] != nullptr; i++)
        CPIC_TRC(2, "%s: argv[%d]: >%s<\n", fn, i, st_arg_ptr[i]);
    const char *program = StSearchPar("TP=", 0);
    if (program != nullptr) {
        const char *host = StSearchPar("GWHOST=", 0);
        const char *serv = StSearchPar("GWSERV=", 0);
        if (host == nullptr || serv == nullptr) {
            bool noHost = host == nullptr;
            CPIC_SLOG("S7F", fn, noHost ? "no gw_host" : "no gw_serv", "%s", noHost ? "GWHOST" : "GWSERV");
            CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, noHost ? C_NO_HOST_ARG : C_NO_SERV_ARG);
            return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
        }
        char hostText[256];
        CPIC_TRC(2, "%s: run as registered program\n%s: TP=%s\n%s: GWHOST=%s\n%s: GWSERV=%s\n", fn, fn, program, fn,
                 trc_host(host, hostText, sizeof hostText), fn, serv);
        // The registration's SNC settings from the command line and the
        // environment: a call on it runs protected when they say so.
        unsigned char sncBlock[CPIC_SNC_DATA_LN];
        // Like default_snc, except that the role stays 0 here and is not preset to initiator.
        memset(sncBlock, 0, sizeof sncBlock);
        sncBlock[0] = 1;
        sncBlock[SNC_DATA_MODE] = 2;
        int settings = STISncGetSettings(sncBlock, 1, 1);
        if (settings != 0)
            return set_rc(settings, rc);
        int socket = -1;
        CM_RETURN_CODE r = CM_OK;
        if (SAP_CMREGTP2(program, host, serv, &socket, sncBlock, &r) != 0)
            return set_rc(r, rc);
        const char *t = StSearchPar("TIMEOUT=", 0);
        // Without the argument the time-out is -1, the value of SAP_CMBLOCK; a text without digits
        // gives 0.
        int timeout = t != nullptr ? (int)strtol(t, nullptr, 10) : -1;
        CPIC_TRC(2, "%s: TIMEOUT=%d\n", fn, timeout);
        unsigned char id[sizeof(CONVERSATION_ID)];
        if (SAP_CMACCPTP(socket, timeout, id, &r) != 0) {
            // The registration ends with the failed wait; the reason stays.
            const char *record = nullptr;
            int length = 0;
            char copy[ERR_INFO_MAX];
            // The record is copied because the unregister call and ErrClear below would replace
            // it. An empty record, or one longer than the copy, is not kept.
            bool kept = ErrIsAInfo() && ErrGetAttr(&record, &length) == 0 && length > 0 && length <= ERR_INFO_MAX;
            if (kept)
                memcpy(copy, record, (size_t)length);
            CM_RETURN_CODE u;
            // Its result goes into a variable of its own, so that r still holds the code of the
            // failed wait.
            SAP_CMUNREGTP(socket, &u);
            ErrClear();
            if (kept)
                ErrCpTo(copy, length);
            return set_rc(r, rc);
        }
        ErrClear();
        CPIC_CONVERSATION *conv = STSearchConv(id, 1);
        if (conv == nullptr)
            return set_rc(CM_PARAMETER_ERROR, rc);
        if (R3LocCheckState(id, CM_ACCPTP, conv, rc) != 0)
            return *rc;
        // The registration was made here and its socket is not handed to the caller, so the record
        // has to remember that it belongs to this conversation.
        conv->accepted_by_own_reg = 1;
        memcpy(convId, id, sizeof id);
        return set_rc(CM_OK, rc);
    }
    const char *host = StSearchPar("GWHOST=", 1);
    const char *serv = StSearchPar("GWSERV=", 2);
    const char *conversation = StSearchPar("CONVID=", 3);
    if (host == nullptr || serv == nullptr || conversation == nullptr) {
        // The three choices must keep the same order, host, service, id. With service and id both
        // missing, the log, the key and the code all name the service (489).
        const char *text = host == nullptr ? "no gw_host" : serv == nullptr ? "no gw_serv" : "no conv_ID";
        const char *key = host == nullptr ? "GWHOST" : serv == nullptr ? "GWSERV" : "CONVID";
        int code = host == nullptr ? C_NO_HOST_ARG : serv == nullptr ? C_NO_SERV_ARG : C_NO_CONVID_ARG;
        CPIC_SLOG("S7F", fn, text, "%s", key);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, code);
        return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    int index = -1;
    int r = STIGetNewConv(fn, &index);
    if (r != 0)
        return set_rc(r, rc);
    CPIC_CONVERSATION *conv = &conv_proto[index];
    unsigned char id[sizeof(CONVERSATION_ID)];
    // The id has a fixed width and no terminator: a shorter argument is filled up with blanks, a
    // longer one is cut.
    memset(id, ' ', sizeof id);
    memcpy(id, conversation, strnlen(conversation, sizeof id));
    memcpy(convId, id, sizeof id);
    char hostText[256];
    CPIC_TRC(2, "%s: gw_hostname: >%s<\n%s: my_hostname: >%s<\n%s: conversation_ID: >%8.8s<\n", fn,
             trc_host(host, hostText, sizeof hostText), fn, my_hostname, fn, (const char *)id);
    NI_HOSTADR addr;
    memcpy(addr.addr, my_hostaddr, 4);
    unsigned char version = 0, snc = 0;
    // The id ties this connection to the conversation that already exists, and snc receives the
    // gateway's wish for SNC.
    SAP_RETURN_CODE src = GwIConnect(NORMAL_CLIENT, host, nullptr, serv, my_hostname, &addr, my_TP_name, id,
                                     &conv->write_hdl, &conv->read_hdl, &version, nullptr, nullptr,
                                     (int)conv->connect_timeout, (unsigned char)gw_compatibility, &snc, connIdx,
                                     "1100", nullptr);
    if (src != 0) {
        CPIC_SLOG("S90", fn, "GwIConnect", "%d", src);
        // No connection came about and no buffer was allocated, so the record is simply reset.
        STInitConvProto(conv);
        return set_rc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    STISetGwHost(conv, host);
    if (GwHdrLen2(version) == 0) {
        CPIC_TRC_ERR(MODULE, "%s: unknown appc header version %d", fn, version);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, WRONG_APPCHDR_VERSION, CPIC_HDR_VERSION, version);
        return release(conv, CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    memcpy(conv->conv_id, id, sizeof id);
    conv->partner_version = version;
    conv->hdr_len = (uint32_t)GwHdrLen2(version);
    conv->protocol = 3;
    conv->conn_idx = connIdx;
    // The settings (command line, environment) say whether SNC is wanted,
    // whatever the gateway offers.
    int settings = STISncGetEnv(conv, 1, 1);
    if (settings != 0) {
        // Settings that cannot be taken whole: neither protected as asked
        // nor in the clear.
        STISendErrInfo(conv, id, version, DEALLOCATE);
        CPIC_TRC_ERR(MODULE, "%s: SNC settings refused", fn);
        return release(conv, settings, rc);
    }
    // Gateway and settings must agree. If both want SNC, the session is set up; if neither does,
    // the conversation runs without it; if only one does, it ends with 17. A mode of 2 counts as
    // not wanted.
    if (snc) {
        // Any role but 1 accepts here, while SAP_STINIT3 initiates for any role but 2; a role of 0
        // thus acts differently on the two sides.
        bool initiator = conv->snc_data[SNC_DATA_ROLE] == 1;
        int s;
        if (conv->snc_data[SNC_DATA_MODE] != 1) {
            // The gateway asks for SNC: without it switched on here the
            // conversation is refused, never run unprotected.
            CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_DISABLED, SAP_CMPRCONVID(id, nullptr), my_TP_name);
            s = CM_DEALLOCATED_ABEND;
        } else {
            // There is no symbolic destination on this side, so a fixed text takes its place.
            s = initiator ? STISncSetUpInit(conv, "internal:STACCP", 1) : STISncSetUpAccp(conv);
        }
        if (s != 0) {
            STISendErrInfo(conv, id, version, DEALLOCATE);
            CPIC_TRC_ERR(MODULE, initiator ? "%s:STISncSetUpInit failed %d\n" : "%s:STISncSetUpAccp failed %d\n", fn,
                         s);
            return release(conv, s, rc);
        }
    } else if (conv->snc_data[SNC_DATA_MODE] == 1) {
        // SNC is required here and the gateway offers none: the conversation
        // is refused, never run in the clear.
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_MODE_ON, SAP_CMPRCONVID(id, nullptr), my_TP_name);
        STISendErrInfo(conv, id, version, DEALLOCATE);
        CPIC_TRC_ERR(MODULE, "%s: SNC required, the gateway offers none", fn);
        return release(conv, CM_DEALLOCATED_ABEND, rc);
    }
    // The accepting side begins by receiving, since the partner that started the conversation
    // sends first.
    conv->conv_state = CPIC_CONV_RECEIVE;
    CPIC_TRC(2, "%s: ok\n", fn);
    return set_rc(CM_OK, rc);
}
