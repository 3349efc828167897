// Registered server programs.
#include "cpicreg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cpicappc.h"
#include "cpiccanc.h"
#include "cpicglob.h"
#include "cpicsnc.h"
#include "cpictrc.h"
#include "gwconn.h"
#include "gwnames.h"
#include "gwtools.h"
#include "ni.h"
#include "nlsui2.h"

// Lets a program register under an id at a gateway, wait there for calls, withdraw, and ask how
// many registrations exist or cancel them. Registering connects and keeps the connection in a
// conversation record whose id is "HDL" plus the socket number; the later calls find the record by
// rebuilding that id from the caller's socket. The record moves from INIT to WAITING when an
// accept is announced, and to RUNNING when a call arrives, which then gets a second record sharing
// the same network handles. Giving back returns WAITING to INIT, and unregistering closes the
// connection. Queries use a short-lived record, read one answer and release it.
#define MODULE "cpicreg"

// Set once a partner's trace request has changed the trace. From then on SAP_CMACCPTP puts the
// program's own level back before it waits again.
int accptp_trcset;
// The program's own level, saved by partner_trace before it raises ct_level for one call.
int accptp_trclevel;

// Stores the code where the caller gave a place for it and returns the same code, so the result
// and *rc cannot differ. A null rc is allowed.
static int done(int code, CM_RETURN_CODE *rc)
{
    if (rc != nullptr)
        *rc = code;
    return code;
}

// Records which parameter of which function was refused and with what value, and then ends the
// call with CM_PARAMETER_ERROR.
static int illegal(const char *function, const char *parameter, const char *value, CM_RETURN_CODE *rc)
{
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, function, parameter, value);
    return done(CM_PARAMETER_ERROR, rc);
}

// The program id and gateway of a registration or a query: 0 or 19.
static int check_args(const char *function, const char *programId, const char *gwHost, const char *gwServ,
                      bool registering, CM_RETURN_CODE *rc)
{
    // Only the parameter name in the error text depends on this. The stricter rule for
    // registrations is the '*' test below: a query may carry a '*' in its id, a registration may
    // not.
    const char *tpParam = registering ? "tpname" : "tp";
    if (programId == nullptr || programId[0] == 0)
        return illegal(function, tpParam, "<NULL>", rc);
    // Measured only after the null and empty test above, since strlen needs a real string. An
    // over-long id is reported by its length, not its text, so the value fits the small buffer.
    int len = (int)strlen(programId);
    if (len > CPIC_PROGRAM_ID_MAX) {
        char value[32];
        snprintf(value, sizeof value, "%d (max: %d)", len, CPIC_PROGRAM_ID_MAX);
        return illegal(function, "tp_name_length", value, rc);
    }
    // The registration block carries the id up to its first blank only.
    if (strchr(programId, ' ') != nullptr || (registering && strchr(programId, '*') != nullptr))
        return illegal(function, tpParam, programId, rc);
    if (gwHost == nullptr || gwHost[0] == 0)
        return illegal(function, "gwhost", "<NULL>", rc);
    if (gwServ == nullptr || gwServ[0] == 0)
        return illegal(function, "gwserv", "<NULL>", rc);
    // A route's hop passwords ("/P/", "/W/") stay out of the trace.
    const char *t = NiSecStr(gwHost);
    CPIC_TRC(2, "%s: tpname: >%s<\n%s: gwhost: >%s<\n%s: gwserv: >%s<\n", function, programId, function,
             t != nullptr ? t : "", function, gwServ);
    return 0;
}

// Gives the name this side states to the gateway. When the network layer cannot supply one,
// "Unknown" stands in, so the connect is still tried with a terminated string.
static void own_host(char *host, size_t size)
{
    if (NiMyHostName(host, (int)size) != 0)
        snprintf(host, size, "%s", "Unknown");
}

// A partner whose header length is not known cannot be read: refused.
static int check_version(const char *function, unsigned char version)
{
    // GwHdrLen2 yields 0 for a version it does not know. The same function later supplies hdr_len,
    // so passing this test guarantees a header length other than 0 in the registration.
    if (GwHdrLen2(version) != 0)
        return 0;
    CPIC_TRC_ERR(MODULE, "%s: unknown appc header version %d", function, version);
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, WRONG_APPCHDR_VERSION, CPIC_HDR_VERSION, version);
    return CM_PRODUCT_SPECIFIC_ERROR;
}

// Resets a registration whose connection is gone: its "HDL" id must not
// stay behind for a later registration on a socket of the same number.
static void drop_registration(CPIC_CONVERSATION *reg, NI_HDL hdl)
{
    // The handle is closed before the reset wipes the record. Callers pass the handle they got
    // from the socket and must not use the registration afterwards.
    if (hdl != NI_INVALID_HDL)
        NiCloseHandle(hdl);
    STInitConvProto(reg);
}

// ---- registering ----

// The common start of a registration and of a registration query: the
// checks, a record, and the gateway connect of the type. The record, or
// null with *rc set (the record then released).
static CPIC_CONVERSATION *connect_record(const char *function, GW_CONN_TYPE type, const char *programId,
                                         const char *gwHost, const char *gwServ, const unsigned char *sncData,
                                         unsigned char *version, CM_RETURN_CODE *rc)
{
    // *rc starts as CM_OK, and each failing path below overwrites it before returning null.
    // Callers therefore read the reason from *rc and never from the null pointer.
    done(CM_OK, rc);
    CpicTrcInit(1, 0, 0, 0);
    CPIC_TRC(2, "\n*************** %s ***************\n", function);
    ErrClear();
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    if (g == nullptr) {
        done(CM_RESOURCE_FAILURE_RETRY, rc);
        return nullptr;
    }
    CM_RETURN_CODE r = CM_OK;
    // A cpic_max_conv of -1 means the conversation table is not set up yet, so the first call in
    // the process does it here. This must come before STIGetNewConv and the access to conv_proto.
    if (cpic_max_conv == -1 && STInitGlobals(&r, 0) != 0) {
        done(r, rc);
        return nullptr;
    }
    // The arguments are checked before a record is taken, so a refusal here leaves nothing to
    // release.
    if (check_args(function, programId, gwHost, gwServ, type == REGISTER_TP, rc) != 0)
        return nullptr;
    int index = -1;
    if ((r = STIGetNewConv(function, &index)) != 0) {
        done(r, rc);
        return nullptr;
    }
    CPIC_CONVERSATION *conv = &conv_proto[index];
    // SNC settings are stored before the connect and stay with the registration. Accepted calls
    // get a copy of them. The caller's block must be at least CPIC_SNC_DATA_LN bytes long, because
    // that many are read.
    if (sncData != nullptr) {
        memcpy(conv->snc_data, sncData, CPIC_SNC_DATA_LN);
        CPIC_TRC(2, "%s: SNC data stored\n", function);
    }
    char host[CPIC_GW_HOST_LN + 1];
    own_host(host, sizeof host);
    NI_HOSTADR addr;
    memcpy(addr.addr, my_hostaddr, 4);
    // Both handles are written straight into the record. The version is wanted only by a
    // registration; a query passes null for it.
    SAP_RETURN_CODE src = GwIConnect(type, gwHost, nullptr, gwServ, host, &addr, programId, nullptr,
                                     &conv->write_hdl, &conv->read_hdl, version, nullptr, nullptr,
                                     g->connect_timeout, (unsigned char)gw_compatibility, nullptr, -1, "1100",
                                     nullptr);
    // From here on a record is held, so a failed connect must give it back with ISTDEAL before
    // returning null.
    if (src != 0) {
        CPIC_SLOG("S90", function, "GwIConnect", "%d", src);
        ISTDEAL(conv);
        done(CM_PRODUCT_SPECIFIC_ERROR, rc);
        return nullptr;
    }
    // The host is kept in the record so that SAP_CMACCPTP can copy it into each conversation it
    // accepts.
    STISetGwHost(conv, gwHost);
    return conv;
}

// Registers the program id and returns the socket number that the caller must hand to the accept,
// give-back and unregister calls. Nothing is announced as waiting yet; the first SAP_CMACCPTP does
// that.
int SAP_CMREGTP2(const char *programId, const char *gwHost, const char *gwServ, int *socket,
                 const unsigned char *sncData, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMREGTP2";
    // A local place for the code when the caller gave none, because the early return below reads
    // *rc.
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    unsigned char version = 0;
    CPIC_CONVERSATION *reg = connect_record(fn, REGISTER_TP, programId, gwHost, gwServ, sncData, &version, rc);
    if (reg == nullptr)
        return *rc;
    if (check_version(fn, version) != 0) {
        ISTDEAL(reg);
        return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // Version and header length are fixed once per connection. Every conversation accepted on it
    // inherits them, and they decide where the data behind a received header starts.
    reg->partner_version = version;
    reg->hdr_len = (uint32_t)GwHdrLen2(version);
    reg->protocol = 7;
    // find_registration insists on this state, which tells a registration's record from that of an
    // ordinary conversation.
    reg->conv_state = CPIC_CONV_REGISTRATION;
    reg->reg_state = CPIC_REG_INIT;
    // The program's name is kept process-wide; accept_snc puts it into its error texts. The length
    // is taken from the stored copy, so it matches even if the name was cut to the buffer.
    snprintf(my_TP_name, sizeof my_TP_name, "%s", programId);
    my_TP_name_length = (int)strlen(my_TP_name);
    int sock = -1;
    NI_RC nrc = NiHdlToSock(reg->read_hdl, &sock);
    if (nrc != 0) {
        CPIC_TRC_ERR(MODULE, "%s: NiHdlToSock failed (%d/%d)\n", fn, nrc, reg->read_hdl);
        ISTDEAL(reg);
        return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // The id holds "HDL" and five digits: a longer number would be cut
    // into another registration's name.
    if (sock > 99999) {
        CPIC_TRC_ERR(MODULE, "%s: socket number %d too large", fn, sock);
        ISTDEAL(reg);
        return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    if (socket != nullptr)
        *socket = sock;
    char id[16];
    // The number is left-aligned and padded with blanks to five places: socket 42 gives "HDL42
    // ". find_registration must build the id with exactly this format or its search will not
    // match.
    snprintf(id, sizeof id, "HDL%-5d", sock);
    memcpy(reg->conv_id, id, sizeof(CONVERSATION_ID));
    CPIC_TRC(2, "%s: handle: >%d<\n%s: ok\n", fn, sock, fn);
    return done(CM_OK, rc);
}

int SAP_CMREGTP(const char *programId, const char *gwHost, const char *gwServ, int *socket, CM_RETURN_CODE *rc)
{
    // The short form registers without SNC settings; an accept may still add some from the
    // environment.
    return SAP_CMREGTP2(programId, gwHost, gwServ, socket, nullptr, rc);
}

// The start of the calls on a registration: the record of the socket after
// the state check, and its network handle; null with *rc set when there is
// none.
static CPIC_CONVERSATION *find_registration(const char *function, int socket, int funcNo, NI_HDL *hdl,
                                            CM_RETURN_CODE *rc)
{
    CPIC_TRC(2, "\n*************** %s ***************\n", function);
    done(CM_OK, rc);
    if (R3IGetGlob() == nullptr) {
        done(CM_RESOURCE_FAILURE_RETRY, rc);
        return nullptr;
    }
    char value[16];
    snprintf(value, sizeof value, "%d", socket);
    // The socket must first be known to the network layer. The handle found is returned to the
    // caller, which needs it to close the connection if something fails.
    if (NiSockToHdl(socket, hdl) != 0) {
        illegal(function, "handle", value, rc);
        return nullptr;
    }
    char id[16];
    snprintf(id, sizeof id, "HDL%-5d", socket);
    // The id is rebuilt as SAP_CMREGTP2 wrote it. A record that was reset no longer carries it, so
    // a withdrawn registration is refused here with CM_PARAMETER_ERROR.
    CPIC_CONVERSATION *reg = STSearchConv((const unsigned char *)id, 1);
    if (reg == nullptr || reg->conv_state != CPIC_CONV_REGISTRATION) {
        done(CM_PARAMETER_ERROR, rc);
        return nullptr;
    }
    // Whether funcNo is allowed in the present state is decided by R3LocCheckState, which also
    // receives rc. The callers add their own test of reg_state afterwards.
    if (R3LocCheckState(reg->conv_id, funcNo, reg, rc) != 0)
        return nullptr;
    return reg;
}

// Reports a call made in the wrong registration state, such as an accept while a call is RUNNING.
// The state is named in the error text and the record is left untouched.
static int reg_state_error(const char *function, const CPIC_CONVERSATION *reg, CM_RETURN_CODE *rc)
{
    char name[CPIC_NAME_LN];
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_REG_STATE_CHECK, GwRegStateName((int)reg->reg_state, name),
             function);
    return done(CM_PROGRAM_STATE_CHECK, rc);
}

// ---- waiting and accepting ----

// A partner may ask for a trace of its call, at most up to normal lines.
static void partner_trace(const char *function, int partnerLevel)
{
    if (partnerLevel <= 1)
        return;
    if (partnerLevel > CPIC_PARTNER_TRACE_MAX)
        partnerLevel = CPIC_PARTNER_TRACE_MAX;
    // The level is saved before any change, so that the next accept can go back to it and one
    // partner's wish does not last for later calls.
    int saved = ct_level;
    accptp_trclevel = saved;
    // With the program's own trace at 0, the first request has to initialise the trace. The next
    // accept sets the level back to 0, and a second request then takes the branch below, which
    // only sets the level.
    if (ct_level == 0 && !accptp_trcset) {
        init_trace = 1;
        CpicTrcInit(0, 1, partnerLevel, 1);
        accptp_trcset = 1;
    } else if (ct_level == 0) {
        // The partner's wish only ever raises the level: with an own level of 3 and a partner
        // level of 2, neither this branch nor the next applies and 3 stays.
        ct_level = partnerLevel;
    } else if (ct_level < partnerLevel) {
        accptp_trcset = 1;
        ct_level = partnerLevel;
    }
    // The heading that find_registration writes at level 2 was suppressed while the level was 0 or
    // 1. It is written now, so the lines that follow have one.
    if (saved <= 1 && ct_level > 1)
        CPIC_TRC(2, "\n*************** %s ***************\n", function);
    CPIC_TRC(2, "%s: partner send trace level %d\n", function, partnerLevel);
}

// Completes the conversation's SNC settings from the block sent with a call. What the registration
// or the environment has already set wins; the block fills only the gaps. Returns 0, or
// CM_PRODUCT_SPECIFIC_ERROR if a field cannot be taken.
int STIRegTpSncData(CPIC_CONVERSATION *conv, const unsigned char *data, int length)
{
    static const char fn[] = "SAP_CMACCPTP";
    unsigned char block[CPIC_SNC_DATA_LN];
    // Clearing first makes a short or absent block read as "not given" in the fields it does not
    // reach. A longer one is cut to CPIC_SNC_DATA_LN, and a length of 0 or less copies nothing.
    memset(block, 0, sizeof block);
    if (data != nullptr && length > 0)
        memcpy(block, data, (size_t)(length < CPIC_SNC_DATA_LN ? length : CPIC_SNC_DATA_LN));
    unsigned char *d = conv->snc_data;
    // The partner name stays the registration's own: the partner a call
    // comes from is checked against it, so the caller cannot name it. The
    // library never comes from the network either.
    if (block[SNC_DATA_PARTNER] != 0 && memchr(block + SNC_DATA_PARTNER, 0, SNC_DATA_NAME_LN) != nullptr)
        CPIC_TRC(2, "%s: partner name of the call (not taken): %s\n", fn, (const char *)block + SNC_DATA_PARTNER);
    static const struct {
        int offset;
        const char *field;
    } names[] = {{SNC_DATA_MYNAME, "conv->snc_data->myname"}};
    for (const auto &n : names) {
        // An own name already present is kept and the one in the block is not even looked at.
        if (d[n.offset] != 0)
            continue;
        const char *from = (const char *)block + n.offset;
        // The name comes from the network, so its terminator must lie within the field. Without
        // one it is refused before a conversion could run past the field.
        if (memchr(from, 0, SNC_DATA_NAME_LN) == nullptr) {
            CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, CPIC_RC_NET_CONV, "field = %s, rc=%d", n.field,
                       NLSUI_TOOLONG);
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
        int copied = 0;
        int r = GwCpyNetToUc((char *)d + n.offset, &copied, SNC_DATA_NAME_LN, from, SNC_DATA_NAME_LN, 1, 0);
        if (r != 0) {
            CPIC_ERR_D(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, CPIC_RC_NET_CONV, "field = %s, rc=%d", n.field, r);
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
    }
    // The block's own layout: the mode at 773, the quality at 774.
    if (d[SNC_DATA_MODE] == 2)
        d[SNC_DATA_MODE] = block[SNC_DATA_MODE];
    if (d[SNC_DATA_QOP] == 0) {
        // The value from the call is tested before it is stored, so an unusable quality never
        // reaches the conversation's settings.
        if (STSncCheckQOP(block[SNC_DATA_QOP]) != 0) {
            char value[16];
            snprintf(value, sizeof value, "%d", block[SNC_DATA_QOP]);
            CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, fn, "snc_qop", value);
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
        d[SNC_DATA_QOP] = block[SNC_DATA_QOP];
    }
    if (d[SNC_DATA_ROLE] == 0)
        d[SNC_DATA_ROLE] = block[SNC_DATA_ROLE];
    CPIC_TRC(2, "%s: SNC settings of the call: mode %d, qop %d, role %d\n", fn, d[SNC_DATA_MODE], d[SNC_DATA_QOP],
             d[SNC_DATA_ROLE]);
    return 0;
}

// The SNC requirements of an accepted call: 0, or the code that ends it
// (its error information already sent to the gateway, the conversation
// released).
static int accept_snc(CPIC_CONVERSATION *conv, const unsigned char *hdr, const unsigned char *data, int length)
{
    static const char fn[] = "SAP_CMACCPTP";
    char id[9];
    // This bit in the header says whether the gateway wants SNC for the call. It is compared with
    // our own mode: wanted with mode 0 is refused, not wanted with mode 1 is refused, and not
    // wanted with another mode goes on without SNC.
    bool init = (hdr[APPC_INFO2] & SNC_INIT_PHASE) != 0;
    // The environment completes the registration's settings whatever the
    // gateway asks for: on a registration made without SNC settings,
    // SNC_MODE=1 still refuses a call in the clear.
    int code = STISncGetEnv(conv, 0, 1);
    unsigned char mode = conv->snc_data[SNC_DATA_MODE];
    if (code != 0) {
        // settings that cannot be taken whole: the call is refused
    } else if (init && mode == 0) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_DISABLED, SAP_CMPRCONVID(conv->conv_id, id),
                 my_TP_name);
        code = CM_DEALLOCATED_ABEND;
    } else if (init) {
        CPIC_TRC(2, "%s: SNC required\n", fn);
        if (STIRegTpSncData(conv, data, length) != 0) {
            ISTDEAL(conv);
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
        // SNC asked for and not switched on: the call is refused, never run
        // unprotected.
        unsigned char m = conv->snc_data[SNC_DATA_MODE];
        if (STSncCheckMode(m) != 0) {
            code = CM_PRODUCT_SPECIFIC_ERROR;
        } else if (m != 1) {
            CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_DISABLED, SAP_CMPRCONVID(conv->conv_id, id),
                     my_TP_name);
            code = CM_DEALLOCATED_ABEND;
        } else {
            // Role 1 makes this side start the SNC exchange although it is the accepting program;
            // with another role it answers.
            code = conv->snc_data[SNC_DATA_ROLE] == 1 ? STISncSetUpInit(conv, fn, 0) : STISncSetUpAccp(conv);
        }
    } else if (mode == 1) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_SNC_MODE_ON, SAP_CMPRCONVID(conv->conv_id, id),
                 my_TP_name);
        code = CM_DEALLOCATED_ABEND;
    }
    if (code != 0) {
        // The error information is sent while the record still holds the id and version it needs;
        // only then is the conversation released.
        STISendErrInfo(conv, conv->conv_id, conv->partner_version, DEALLOCATE);
        ISTDEAL(conv);
    }
    return code;
}

// Waits up to timeout seconds for a call. A time-out returns CM_SAP_TIMEOUT_RETRY and keeps the
// registration, so the caller may simply call again. Most failures after the announcement close
// the connection, and the program must then register anew.
int SAP_CMACCPTP(int socket, int timeout, unsigned char *convId, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMACCPTP";
    if (accptp_trcset)
        ct_level = accptp_trclevel;
    NI_HDL hdl = NI_INVALID_HDL;
    // The code is gathered locally, because rc may be null.
    CM_RETURN_CODE r = CM_OK;
    CPIC_CONVERSATION *reg = find_registration(fn, socket, CM_ACCPTP, &hdl, &r);
    if (reg == nullptr)
        return done(r, rc);
    // The index is remembered because the record is looked up again after a new one has been
    // taken.
    int regIndex = STIConvIndex(reg);
    CPIC_TRC(2, "%s: handle  = >%d<\n%s: timeout = >%d<\n", fn, socket, fn, timeout);
    if (reg->reg_state != CPIC_REG_INIT && reg->reg_state != CPIC_REG_WAITING)
        return reg_state_error(fn, reg, rc);
    unsigned char blank[sizeof(CONVERSATION_ID)];
    memset(blank, ' ', sizeof blank);
    // The caller's id is blanked first, so a time-out or a failed receive does not leave an
    // earlier conversation's id in it.
    if (convId != nullptr)
        memcpy(convId, blank, sizeof blank);
    // Only a registration in INIT tells the gateway that it is ready. After a time-out it is still
    // WAITING, the gateway already knows, and the request is not sent twice.
    if (reg->reg_state == CPIC_REG_INIT) {
        reg->write_hdl = reg->read_hdl = hdl;
        if (R3ISendToGw(SAP_ACCPTP, blank, reg) != 0) {
            CPIC_TRC_ERR(MODULE, "%s: failed to send REG_WAITING request", fn);
            drop_registration(reg, hdl);
            return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
        }
    }
    reg->reg_state = CPIC_REG_WAITING;
    // The network layer counts a wait in signed 32-bit milliseconds: a wait
    // of more than about 24 days is cut to the longest it can count, never
    // left to overflow into a negative value it would refuse.
    long wait = timeout < 0 ? -1 : (long)timeout * 1000;
    if (wait > (long)INT32_MAX)
        wait = (long)INT32_MAX;
    if ((r = STIAllocBuffer(reg, fn)) != 0)
        return done(r, rc);
    unsigned char *hdr = STIHdr(reg);
    // The buffer is prepared afresh only if no bytes are kept from before. Otherwise clearing it
    // would destroy what an earlier wait had already received.
    if (reg->kept_bytes == 0) {
        STIPrepHeader(hdr, 0, reg, blank);
        memset(hdr + APPC_HDR_LN, 0, CPIC_REGTP_DATA_MAX);
    }
    int received = 0;
    int a = AsRcvFromGw(reg, hdr, hdr + reg->hdr_len, CPIC_REGTP_DATA_MAX, &received, wait, &r);
    // The record stays in WAITING with its connection open; only the count of time-outs changes.
    if (a == -3) {
        reg->timeout_count++;
        CPIC_TRC(2, "%s: timeout after %d secs\n", fn, timeout);
        return done(CM_SAP_TIMEOUT_RETRY, rc);
    }
    if (a != 0) {
        drop_registration(reg, hdl);
        CPIC_SLOG("S92", fn, "AsRcvFromGw", "%d", a);
        return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    partner_trace(fn, hdr[APPC_TRACE]);
    char name[CPIC_NAME_LN];
    // The gateway may end the wait by cancelling the registration. That is reported as a normal
    // end, but the registration is gone all the same.
    if (hdr[APPC_RQTYPE] == SAP_CANCTP) {
        CPIC_TRC(2, "%s: program manually canceled\n", fn);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_MANUAL_CANCELD);
        drop_registration(reg, hdl);
        return done(CM_DEALLOCATED_NORMAL, rc);
    }
    if (hdr[APPC_RQTYPE] != SAP_REGTP) {
        CPIC_TRC_ERR(MODULE, "%s: wrong rqtype %s", fn, GwFuncName(hdr[APPC_RQTYPE], name));
        drop_registration(reg, hdl);
        return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    int index = -1;
    if ((r = STIGetNewConv(fn, &index)) != 0) {
        // Nobody can serve the call: the gateway learns it from the closed
        // connection, and the registration goes with it.
        drop_registration(reg, hdl);
        return done(r, rc);
    }
    // The pointer is taken afresh from the index, so nothing here relies on the table having
    // stayed in place while STIGetNewConv ran.
    reg = &conv_proto[regIndex];
    reg->reg_state = CPIC_REG_RUNNING;
    reg->timeout_count = 0;
    CPIC_CONVERSATION *conv = &conv_proto[index];
    // The conversation uses the registration's own connection, not a new one. Closing these
    // handles therefore ends the registration as well.
    conv->write_hdl = reg->write_hdl;
    conv->read_hdl = reg->read_hdl;
    conv->partner_version = reg->partner_version;
    conv->hdr_len = reg->hdr_len;
    conv->protocol = reg->protocol;
    conv->conv_state = reg->conv_state;
    conv->accepted_by_own_reg = reg->accepted_by_own_reg;
    conv->reg_state = CPIC_REG_RUNNING;
    // The conversation works on a copy. What accept_snc fills in from this call does not change
    // the registration's settings for the next one.
    memcpy(conv->snc_data, reg->snc_data, CPIC_SNC_DATA_LN);
    memcpy(conv->gw_host, reg->gw_host, sizeof conv->gw_host);
    // The link back from the conversation to the registration it was accepted on.
    conv->reg_idx = regIndex;
    // The real conversation id comes from the gateway's header. The registration keeps its "HDL"
    // id, so both records can be found separately.
    memcpy(conv->conv_id, hdr + APPC_CONVID, sizeof(CONVERSATION_ID));
    if (convId != nullptr)
        memcpy(convId, conv->conv_id, sizeof(CONVERSATION_ID));
    conv->conn_idx = AppcGet16(hdr + APPC_CONNIDX);
    // The count received includes the header, so the SNC block's length is what remains. A result
    // of 0 or less is treated as no block.
    int dataLength = received - (int)reg->hdr_len;
    if ((r = accept_snc(conv, hdr, hdr + reg->hdr_len, dataLength)) != 0)
        return done(r, rc);
    // The state copied from the registration is replaced only once the SNC requirements are met.
    // From now on the program may receive.
    conv->conv_state = CPIC_CONV_RECEIVE;
    char id[9];
    CPIC_TRC(2, "%s: conversation id = >%*.*s<\n%s: ok\n", fn, 8, 8, SAP_CMPRCONVID(conv->conv_id, id), fn);
    return done(CM_OK, rc);
}

// ---- giving back and ending ----

int SAP_CMUNACCPTP(int socket, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMUNACCPTP";
    NI_HDL hdl = NI_INVALID_HDL;
    CM_RETURN_CODE r = CM_OK;
    CPIC_CONVERSATION *reg = find_registration(fn, socket, CM_ACCPTP, &hdl, &r);
    if (reg == nullptr)
        return done(r, rc);
    if (reg->reg_state != CPIC_REG_WAITING)
        return reg_state_error(fn, reg, rc);
    if (R3ISendToGw(SAP_UNACCPTP, reg->conv_id, reg) != 0) {
        CPIC_TRC_ERR(MODULE, "%s: failed to send REG_INIT request", fn);
        drop_registration(reg, hdl);
        return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    CPIC_TRC(2, "%s: send REG_INIT request", fn);
    reg->timeout_count = 0;
    // Back in INIT, the next SAP_CMACCPTP announces itself to the gateway again. The state changes
    // only after the request was sent.
    reg->reg_state = CPIC_REG_INIT;
    CPIC_TRC(2, "%s: ok\n", fn);
    return done(CM_OK, rc);
}

int SAP_CMUNREGTP(int socket, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMUNREGTP";
    NI_HDL hdl = NI_INVALID_HDL;
    CM_RETURN_CODE r = CM_OK;
    CPIC_CONVERSATION *reg = find_registration(fn, socket, CM_UNREGTP, &hdl, &r);
    if (reg == nullptr)
        return done(r, rc);
    // A registration that is RUNNING cannot be withdrawn, since the accepted conversation uses the
    // same connection.
    if (reg->reg_state != CPIC_REG_INIT && reg->reg_state != CPIC_REG_WAITING)
        return reg_state_error(fn, reg, rc);
    reg->write_hdl = reg->read_hdl = hdl;
    // The result is not looked at: the connection is closed next in either case.
    R3ISendToGw(SAP_UNREGTP, reg->conv_id, reg);
    NI_RC nrc = NiCloseHandle(hdl);
    if (nrc != 0) {
        NiErrSet(nrc);
        CPIC_TRC_ERR(MODULE, "%s: NiCloseHandle failed\n", fn);
        return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // The reset comes after the close, so the "HDL" id is free before a new registration can get
    // the same socket number.
    STInitConvProto(reg);
    CPIC_TRC(2, "%s: ok\n", fn);
    return done(CM_OK, rc);
}

// ---- registration queries ----

// A query asks once and waits as the caller's receive time-out says, or,
// without one, as long as a connect may take: never without limit.
static int query_timeout(const CPIC_THREAD_GLOBALS *g)
{
    // A receive time-out of 0 counts as given and is used. With both time-outs at -1 the default
    // connect time-out applies.
    if (g->default_timeout >= 0)
        return g->default_timeout;
    return g->connect_timeout >= 0 ? g->connect_timeout : CPIC_DEFAULT_CONNECT_TIMEOUT;
}

static int query(const char *function, GW_CONN_TYPE type, const char *programId, const char *gwHost,
                 const char *gwServ, short counters[4], CM_RETURN_CODE *rc)
{
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    // The counters are cleared before anything can fail, so the callers can hand them out even
    // when no connection was made.
    for (int i = 0; i < 4; i++)
        counters[i] = 0;
    CPIC_CONVERSATION *conv = connect_record(function, type, programId, gwHost, gwServ, nullptr, nullptr, rc);
    if (conv == nullptr)
        return *rc;
    // An answer that cannot be read or has another length is no count.
    SAP_RETURN_CODE src = GwIReadNoRegAnsw(conv->read_hdl, query_timeout(R3IGetGlob()), counters);
    if (src != 0)
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, src);
    // The record is released whether or not the answer could be read, since a query leaves no
    // registration behind.
    ISTDEAL(conv);
    return done(src != 0 ? CM_PRODUCT_SPECIFIC_ERROR : CM_OK, rc);
}

int SAP_CMNOREGTP(const char *programId, const char *gwHost, const char *gwServ, int *count1, int *count2,
                  int *count3, int *count4, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMNOREGTP";
    short c[4];
    int r = query(fn, GET_NO_REGISTER_TP, programId, gwHost, gwServ, c, rc);
    // Each output is optional. They are filled on failure too, with zeros if the gateway was not
    // reached, so the return code must be checked before a 0 is taken as a count.
    int *outs[4] = {count1, count2, count3, count4};
    for (int i = 0; i < 4; i++)
        if (outs[i] != nullptr)
            *outs[i] = c[i];
    if (r == CM_OK) {
        CPIC_TRC(2, "%s: %s ( %d / %d / %d / %d )\n", fn, programId, c[0], c[1], c[2], c[3]);
        CPIC_TRC(2, "%s: ok\n", fn);
    }
    return r;
}

int SAP_CMCANCREGTP(const char *programId, const char *gwHost, const char *gwServ, int *total, int *canceled,
                    CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMCANCREGTP";
    short c[4];
    // The cancel request gets its answer in the same four counters as the count query. Here the
    // first is the total and the second the number cancelled; the other two are not passed on.
    int r = query(fn, CANCEL_REGISTER_TP, programId, gwHost, gwServ, c, rc);
    if (total != nullptr)
        *total = c[0];
    if (canceled != nullptr)
        *canceled = c[1];
    if (r == CM_OK) {
        CPIC_TRC(2, "%s: %s (total=%d canceled=%d)\n", fn, programId, c[0], c[1]);
        CPIC_TRC(2, "%s: ok\n", fn);
    }
    return r;
}
