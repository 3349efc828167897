// Conversation table and CPI-C process state.
#include "cpicconv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpicappc.h"
#include "cpicglob.h"
#include "cpicreg.h"
#include "cpicsnc.h"
#include "cpicsupp.h"
#include "cpictrc.h"
#include "gwconn.h"
#include "gwtools.h"
#include "ni.h"

// Owns the fixed table of conversation records and the process-wide settings around it.
// STInitGlobals reads the environment and then allocates the table; STIGetNewConv takes a free
// slot, STSearchConv finds it again by conversation ID, and ISTDEAL closes or hands back the
// connection and resets the slot with STInitConvProto. R3LocCheckState decides which calls a
// conversation accepts in its present state. The last index used and the default connect time-out
// come from the globals that R3IGetGlob returns, while the table and the names are shared by the
// process.
#define MODULE "cpicconv"

CPIC_CONVERSATION *conv_proto;
// The value -1 means not set up yet. STInitGlobals, SAP_STINIT and SAP_STINFO test for it, so it
// must go back to -1 whenever the table could not be allocated.
int cpic_max_conv = -1;
int gw_compatibility;
int cpic_buffering = 1;
int cpic_buffering_init;
int cpic_with_lu_addr;
int cpic_connect_timeout_init;
char my_hostname[CPIC_GW_HOST_LN + 1];
unsigned char my_hostaddr[4];
char my_TP_name[CPIC_TP_NAME_MAX + 1] = "SAPCPIC";
// Length of the default name above; whoever changes the one must change the other.
int my_TP_name_length = 7;
char gw_hostname[CPIC_GW_HOST_LN + 1];
char gw_service[CPIC_GW_SERV_MAX + 1];
char protocol = ' ';
int hostname_initialized, service_initialized, protocol_initialized;
char **st_arg_ptr;

// Resets a record to its unused state, which also clears in_use and so gives the slot back. The
// two buffers are freed here, but handles are merely overwritten: a connection nobody else holds
// must be closed before. The record must be zeroed or valid on entry, since its pointers go to
// free.
CPIC_CONVERSATION *STInitConvProto(CPIC_CONVERSATION *conv)
{
    free(conv->buffer);
    free(conv->snc_data);
    memset(conv, 0, sizeof *conv);
    memset(conv->conv_id, ' ', sizeof conv->conv_id);
    conv->partner_version = 6;
    conv->conn_idx = -1;
    conv->hdr_len = (uint32_t)GwHdrLen2(6);
    conv->write_hdl = -1;
    conv->read_hdl = -1;
    conv->reg_idx = -1;
    conv->buffering_state = cpic_buffering == 1 ? 1 : 0;
    conv->snc_state = 2;
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    // The time-out is copied at the reset, so a later change of the global value does not by
    // itself reach this record.
    conv->connect_timeout = (uint32_t)(g != nullptr ? g->connect_timeout : CPIC_DEFAULT_CONNECT_TIMEOUT);
    return conv;
}

int STIAllocConvTable(void)
{
    if (cpic_max_conv <= 0)
        return CM_RESOURCE_FAILURE_NO_RETRY;
    size_t bytes = (size_t)cpic_max_conv * sizeof(CPIC_CONVERSATION);
    // The zeroed memory matters: STInitConvProto frees the buffer pointers of each record first,
    // and free accepts null but not leftover bytes.
    conv_proto = (CPIC_CONVERSATION *)calloc((size_t)cpic_max_conv, sizeof(CPIC_CONVERSATION));
    if (conv_proto == nullptr) {
        // Kept at once, as the log and error calls that follow may change errno.
        int err = errno;
        CPIC_SLOG("S71", "STInitGlobals", "malloc failed", "%d", err);
        CPIC_ERR_SYS(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_MEM, "malloc", err, (int)bytes);
        return CM_RESOURCE_FAILURE_NO_RETRY;
    }
    for (int i = 0; i < cpic_max_conv; i++)
        STInitConvProto(&conv_proto[i]);
    return 0;
}

// Takes the first free slot and gives it the SNC area. The ID stays blank here, so STSearchConv
// cannot find the record by its real ID until the caller has set one.
int STIGetNewConv(const char *function, int *index)
{
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    if (g == nullptr)
        return CM_RESOURCE_FAILURE_RETRY;
    int i = 0;
    while (conv_proto != nullptr && i < cpic_max_conv && conv_proto[i].in_use)
        i++;
    // Covers a missing table as well as a full one. With 100 slots all in use the search stops at
    // index 100, which is no slot.
    if (conv_proto == nullptr || i >= cpic_max_conv) {
        CPIC_SLOG("S8D", function, "max conv", "%d", cpic_max_conv);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_MAX_CONV, cpic_max_conv);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    CPIC_CONVERSATION *conv = &conv_proto[i];
    conv->in_use = 1;
    // Remembered so that the next STSearchConv on this conversation hits without a scan.
    g->last_conv_idx = i;
    conv->snc_data = (unsigned char *)calloc(1, CPIC_SNC_DATA_LN);
    if (conv->snc_data == nullptr) {
        int err = errno;
        CPIC_SLOG("S71", function, "malloc failed", "%d", err);
        CPIC_ERR_SYS(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_MEM, "malloc", err, CPIC_SNC_DATA_LN);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    conv->snc_data[0] = 1;
    conv->snc_data[773] = 2;  // SNC mode not set
    conv->snc_data[775] = 0;  // role not set
    if (index != nullptr)
        *index = i;
    return 0;
}

// Returns null for an unknown ID, and writes an error only when report is set, for callers to whom
// a miss is normal. With a null ID or no globals it returns null without any report.
CPIC_CONVERSATION *STSearchConv(const unsigned char *convId, unsigned char report)
{
    static const char fn[] = "STSearchConv";
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    if (g == nullptr || convId == nullptr)
        return nullptr;
    if (conv_proto != nullptr) {
        int last = g->last_conv_idx;
        // The remembered index is only a hint: the slot may have been released or taken by another
        // conversation since, so the use flag and the ID are both compared before it is believed.
        if (last >= 0 && last < cpic_max_conv && conv_proto[last].in_use &&
            memcmp(conv_proto[last].conv_id, convId, sizeof(CONVERSATION_ID)) == 0) {
            CPIC_TRC(2, "%s: found conv without search\n", fn);
            return &conv_proto[last];
        }
        for (int i = 0; i < cpic_max_conv; i++) {
            if (conv_proto[i].in_use && memcmp(conv_proto[i].conv_id, convId, sizeof(CONVERSATION_ID)) == 0) {
                g->last_conv_idx = i;
                return &conv_proto[i];
            }
        }
    }
    if (report) {
        char id[9];
        SAP_CMPRCONVID(convId, id);
        CPIC_SLOG("S98", fn, "no conv", "%s", id);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_CONV, id);
    }
    return nullptr;
}

// ---- process state ----

// The own TP name from the kept argument vector's program name.
static void tp_name_from_args(void)
{
    if (st_arg_ptr == nullptr)
        return;
    const char *name = CMGetDest(st_arg_ptr);
    if (name == nullptr)
        return;
    // A longer program name is cut to the array, and the length is measured afterwards so that it
    // matches the stored text.
    snprintf(my_TP_name, sizeof my_TP_name, "%s", name);
    my_TP_name_length = (int)strlen(my_TP_name);
}

// A decimal environment value within [lo, hi]: true with it in *out; a
// value outside the range is traced and counts as not set.
static bool env_number(const char *name, long lo, long hi, long *out)
{
    const char *v = getenv(name);
    if (v == nullptr)
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    long n = strtol(v, &end, 10);
    // An end equal to the start means that no digits were found. For CPIC_MAX_CONV the values
    // "abc", "0" and one above the limit are all refused, and the default applies.
    if (end == v || errno != 0 || n < lo || n > hi) {
        CPIC_TRC(1, "STInitGlobals: %s=%s ignored\n", name, v);
        return false;
    }
    *out = n;
    return true;
}

static void read_environment(void)
{
    static const char fn[] = "STInitGlobals";
    long n;
    // Sets the size that STIAllocConvTable uses, so it has to run before it. The buffering mode
    // and the connect time-out read below also go into each record when the table is initialised.
    cpic_max_conv = env_number("CPIC_MAX_CONV", 1, CPIC_MAX_CONV_LIMIT, &n) ? (int)n : CPIC_MAX_CONV_DEFAULT;
    CPIC_TRC(2, "%s: cpic_max_conv: %d\n", fn, cpic_max_conv);
    const char *v = getenv("CPIC_COMPATIBILITY");
    gw_compatibility = v != nullptr && v[0] == '1';
    CPIC_TRC(2, "%s: gw_compatibility: %d\n", fn, gw_compatibility);
    v = getenv("CPIC_BUFFERING");
    if (v != nullptr) {
        // Only a leading 0 switches buffering off; other values switch it on. The second flag
        // records that the environment made the choice.
        cpic_buffering = v[0] == '0' ? 0 : 1;
        cpic_buffering_init = 1;
    }
    CPIC_TRC(2, "%s: cpic_buffering: %d\n", fn, cpic_buffering);
    v = getenv("CPIC_WITH_LU_ADDR");
    if (v != nullptr && strtol(v, nullptr, 10) == 1) {
        cpic_with_lu_addr = 1;
        CPIC_TRC(2, "%s: with lu addr\n", fn);
    }
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    // Here -1 is allowed, unlike in the table size. The value goes into the globals of the calling
    // thread, not into a process-wide variable.
    if (g != nullptr && env_number("CPIC_CONNECT_TIMEOUT", -1, INT32_MAX, &n)) {
        g->connect_timeout = (int32_t)n;
        CPIC_TRC(2, "%s: connect_timeout: %d\n", fn, g->connect_timeout);
    }
}

// May be called repeatedly: the environment and the table are handled once, while the host name,
// address and TP name are determined anew each time. The flag decides whether a missing host name
// is an error (1) or tolerated.
int STInitGlobals(CM_RETURN_CODE *rc, unsigned char flag)
{
    static const char fn[] = "STInitGlobals";
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    ErrSetMyLocation("CPIC (TCP/IP) on local host");
    *rc = CM_OK;
    CpicTrcInit(1, 0, 0, 0);
    if (cpic_max_conv == -1) {
        NiInit();
        read_environment();
        if (STIAllocConvTable() != 0) {
            cpic_max_conv = -1;  // a later call tries again; nothing uses the missing table
            *rc = CM_RESOURCE_FAILURE_NO_RETRY;
            return *rc;
        }
    }
    char host[CPIC_GW_HOST_LN + 1];
    if (NiMyHostName(host, sizeof host) == 0) {
        snprintf(my_hostname, sizeof my_hostname, "%s", host);
        NI_HOSTADR addr;
        // A host name that exists but has no address fails the call whatever the flag says.
        NI_RC nrc = NiHostToAddr(my_hostname, &addr);
        if (nrc != 0) {
            NiErrSet(nrc);
            CPIC_TRC_ERR(MODULE, "%s: NiHostToAddr failed", fn);
            *rc = CM_PRODUCT_SPECIFIC_ERROR;
            return *rc;
        }
        memcpy(my_hostaddr, addr.addr, 4);
    } else if (flag == 1) {
        int err = errno;
        CPIC_SLOG("S8F", fn, "NiMyHostName", "%d", err);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_GETHOSTNAME);
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
        return *rc;
    } else {
        // Without a host name the address is set to zeros, so none from an earlier call remains.
        memset(my_hostaddr, 0, sizeof my_hostaddr);
    }
    tp_name_from_args();
    CM_RETURN_CODE ignored;
    // The result is dropped on purpose: the call succeeds whether or not the table could be
    // loaded.
    SAP_CMLOADCONVTAB(nullptr, &ignored);
    return 0;
}

int STCheckProtocol(char letter)
{
    // The test for 0 is needed because strchr also finds the terminating zero of its string and
    // would accept it as a letter.
    if (letter != 0 && strchr("CEFIR", letter) != nullptr)
        return 1;
    CPIC_SLOG("S97", "STCheckProtocol", "wrong protocol", "%c", letter);
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, WRONG_COMM_TYPE, letter);
    return 0;
}

static int param_error(const char *key, const char *parameter, const char *value)
{
    CPIC_SLOG("S96", "SAP_STINIT", "param error", "%s", key);
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, "SAP_STINIT", parameter, value);
    return CM_PARAMETER_ERROR;
}

// Stores what the caller gives and leaves the rest alone: a null or empty host or service and a
// blank protocol letter keep their earlier values. Each stored value sets its own flag, so later
// code can tell a given value from a default.
int SAP_STINIT(char **argv, const char *gwHost, const char *gwServ, char protocolLetter)
{
    static const char fn[] = "SAP_STINIT";
    CpicTrcInit(1, 0, 0, 0);
    CPIC_TRC(2, "\n*************** %s ***************\n", fn);
    ErrClear();
    // The vector is kept by pointer and read again by later calls of tp_name_from_args, so it must
    // outlive this call.
    if (argv != nullptr)
        st_arg_ptr = argv;
    tp_name_from_args();
    if (gwServ != nullptr && gwServ[0] != 0) {
        // The length is checked before the copy, because snprintf would silently cut a longer name
        // and lead to a different service. A name of exactly the maximum fits, the array being one
        // byte larger.
        if (strlen(gwServ) > CPIC_GW_SERV_MAX)
            return param_error("GWSERV", "gw_serv", gwServ);
        snprintf(gw_service, sizeof gw_service, "%s", gwServ);
        service_initialized = 1;
    }
    if (gwHost != nullptr && gwHost[0] != 0) {
        if (strlen(gwHost) > CPIC_GW_HOST_LN)
            return param_error("GWHOST", "gw_host", STISecHost(gwHost));
        snprintf(gw_hostname, sizeof gw_hostname, "%s", gwHost);
        hostname_initialized = 1;
    }
    if (protocolLetter != ' ') {
        if (!STCheckProtocol(protocolLetter))
            return CM_PARAMETER_ERROR;
        protocol = protocolLetter;
        protocol_initialized = 1;
    }
    // Only the first successful set-up goes this way. The flag of 1 makes a missing host name an
    // error here, while SAP_STINFO passes 0.
    if (cpic_max_conv == -1) {
        CM_RETURN_CODE rc;
        int r = STInitGlobals(&rc, 1);
        if (r != 0)
            return r;
    }
    CPIC_TRC(2, "%s: ok\n", fn);
    return CM_OK;
}

// A pointer difference, so conv must be a record of the table and not a copy.
int STIConvIndex(const CPIC_CONVERSATION *conv) { return (int)(conv - conv_proto); }

const char *STISecHost(const char *host)
{
    const char *t = NiSecStr(host != nullptr ? host : "");
    // Yields an empty string instead of null, so the result can go straight to a %s format.
    return t != nullptr ? t : "";
}

void STISetGwHost(CPIC_CONVERSATION *conv, const char *host)
{
    snprintf(conv->gw_host, sizeof conv->gw_host, "%s", STISecHost(host));
}

// ---- release ----

// Bytes a release reads from a connection before closing it: what is still
// on its way is taken off so the close is orderly, but a gateway that keeps
// sending cannot hold the release.
#define CPIC_DRAIN_LN 80
#define CPIC_DRAIN_TIMEOUT 5
#define CPIC_DRAIN_READS 64

// Empties and closes the connection, keeping the error information the caller had when it came in.
// Both handles are invalid afterwards.
static void drain_and_close(CPIC_CONVERSATION *conv)
{
    static const char fn[] = "ISTDEAL";
    const char *saved = nullptr;
    int savedLength = 0;
    char copy[ERR_INFO_MAX];
    // The record is copied out because reading and closing may set errors of their own, which
    // would hide the reason for the release.
    bool hadInfo = ErrIsAInfo() && ErrGetAttr(&saved, &savedLength) == 0 && savedLength > 0 &&
                   savedLength <= ERR_INFO_MAX;
    if (hadInfo)
        memcpy(copy, saved, (size_t)savedLength);
    unsigned char scratch[CPIC_DRAIN_LN];
    // Takes at most 64 reads of 80 bytes, 5120 bytes in all, then closes even if more is arriving.
    for (int i = 0; i < CPIC_DRAIN_READS; i++) {
        int got = 0;
        NI_RC nrc = NiRead(conv->read_hdl, scratch, sizeof scratch, CPIC_DRAIN_TIMEOUT, &got);
        // A short read and a ping are no reason to stop; other errors end the draining.
        if (nrc != 0 && nrc != NIETOO_SMALL && nrc != NIEPING)
            break;
        if (got == CPIC_DRAIN_LN && scratch[1] == 206)
            CPIC_TRC(2, "%s: ping received\n", fn);
        else if (got > 0)
            CPIC_TRC_ERR(MODULE, "%s: read pending data, %d bytes", fn, got);
    }
    NiCloseHandle(conv->write_hdl);
    // Both directions may share one handle, which must not be closed twice: by the second close
    // its number could belong to another connection.
    if (conv->read_hdl != conv->write_hdl && conv->read_hdl != NI_INVALID_HDL)
        NiCloseHandle(conv->read_hdl);
    conv->write_hdl = conv->read_hdl = NI_INVALID_HDL;
    // Errors from the draining are dropped even when there was nothing to restore.
    ErrClear();
    if (hadInfo)
        ErrCpTo(copy, savedLength);
}

// The registration a conversation was accepted on.
static CPIC_CONVERSATION *registration_of(const CPIC_CONVERSATION *conv)
{
    // The index is checked against the table, and the slot must still hold a registration: it may
    // have been released or reused since the conversation was accepted. Otherwise null is
    // returned.
    if (conv->reg_idx < 0 || conv->reg_idx >= cpic_max_conv || conv_proto == nullptr)
        return nullptr;
    CPIC_CONVERSATION *reg = &conv_proto[conv->reg_idx];
    return reg->in_use && reg->conv_state == CPIC_CONV_REGISTRATION ? reg : nullptr;
}

// Releases a conversation; the pointer must not be used as that conversation afterwards. A
// connection that came from a registration goes back to it if it is in order, all others are
// closed. Error information and errno survive the closing, so callers can release first and still
// report the original failure.
void ISTDEAL(CPIC_CONVERSATION *conv)
{
    static const char fn[] = "ISTDEAL";
    if (conv == nullptr)
        return;
    int savedErrno = errno;
    // Done while the connection is still open and before the reset frees the SNC area.
    if (conv->snc_state == 1)
        STISncDone(conv);
    CPIC_CONVERSATION *reg = nullptr;
    // An accepted conversation names the registration it came on.
    if (conv->reg_state != CPIC_REG_NOT_USED && conv->reg_idx >= 0) {
        reg = registration_of(conv);
        // With part of an answer read, the connection is in the middle of a
        // packet; with an answer still due (a timed-out call), the gateway
        // may send it after the release. Either way the registration cannot
        // wait on the connection any more: a late answer would be read as
        // the next call or as its data.
        if (!conv->accepted_by_own_reg && conv->kept_bytes != 0) {
            CPIC_TRC_ERR(MODULE, "%s: answer half read (%d bytes), connection given up", fn, (int)conv->kept_bytes);
        } else if (!conv->accepted_by_own_reg && conv->timeout_count != 0) {
            CPIC_TRC_ERR(MODULE, "%s: answer due from the gateway, connection given up", fn);
        } else if (!conv->accepted_by_own_reg) {
            // Asks the gateway to take the conversation off the connection but keep the
            // connection. If that works, the registration is ready for its next accept and only
            // this record is reset; if not, control falls through to the close below.
            if (R3ISendToGw(SAP_UNACCPTP, conv->conv_id, conv) == 0) {
                // The connection stays open: it carries the registration.
                if (reg != nullptr)
                    reg->reg_state = CPIC_REG_INIT;
                STInitConvProto(conv);
                errno = savedErrno;
                return;
            }
            CPIC_TRC_ERR(MODULE, "%s: failed to send REG_INIT request", fn);
        } else if (R3ISendToGw(SAP_UNREGTP, conv->conv_id, conv) != 0) {
            CPIC_TRC_ERR(MODULE, "%s: failed to send REG_INIT request", fn);
        }
    }
    // Reached in all cases except the handed-back connection. A record that never had a connection
    // skips the draining.
    if (conv->write_hdl != NI_INVALID_HDL)
        drain_and_close(conv);
    // The registration lost its connection with this one: a record left
    // under its "HDL" id would alias a later registration on the same socket.
    if (reg != nullptr && reg != conv)
        STInitConvProto(reg);
    STInitConvProto(conv);
    errno = savedErrno;
}

// ---- state check ----

int R3LocCheckState(const unsigned char *convId, int function, CPIC_CONVERSATION *conv, CM_RETURN_CODE *rc)
{
    static const char fn[] = "R3LocCheckState";
    *rc = CM_OK;
    // These functions pass in every state and leave it unchanged, even while a timed-out call is
    // waiting to be repeated.
    if (function == CMSRT || (function >= CM_SNCNAME && function <= CM_ACLKEYTOSNCNAME) || function == CM_SNCMODE)
        return CM_OK;
    int interrupted = conv->interrupted_func;
    if (interrupted != 0) {
        // After a time-out the same call must be repeated, canceled or ended by CMDEAL. After an
        // interrupted CMSEND, for example, CMRCV is refused, but after an interrupted CMRCV all
        // functions pass this test.
        bool pass = function == CM_CANCEL || interrupted == CMRCV || function == interrupted || function == CMDEAL ||
                    (function == CMSEND && interrupted == CM_SAP_SYNC);
        if (!pass) {
            char a[CPIC_NAME_LN], b[CPIC_NAME_LN];
            CPIC_TRC_ERR(MODULE, "%s: continue with interrupted function %s instead of %s", fn,
                         CpicFuncName(interrupted, a), CpicFuncName(function, b));
            *rc = CM_PRODUCT_SPECIFIC_ERROR;
            return *rc;
        }
    }
    // The check also changes state: CMRCV moves the conversation on to normal, so it must run once
    // for each call. CM_ACCPTP passes without a change, and others, CMDEAL included, get a state
    // check error.
    if (conv->conv_state == CPIC_CONV_RECEIVE) {
        if (function == CMRCV) {
            conv->conv_state = CPIC_CONV_NORMAL;
        } else if (function != CM_ACCPTP) {
            char id[9], name[CPIC_NAME_LN];
            CPIC_SLOG("S7E", fn, "state error", "%2.2d%2.2d", function, 4);
            CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_STATE_CHECK, SAP_CMPRCONVID(convId, id),
                     CpicFuncName(function, name), "RECEIVE");
            *rc = CM_PROGRAM_STATE_CHECK;
            return *rc;
        }
    }
    return *rc;
}

// ---- protocol letters ----

static const struct {
    char letter;
    unsigned char byte;
} protocols[] = {{'C', 4}, {'E', 3}, {'F', 6}, {'I', 2}, {'R', 7}};

int STConvProtocol(int value, CM_RETURN_CODE *rc, unsigned char direction)
{
    // Direction 1 turns a letter into its byte, 0 a byte into its letter: 'F' gives 6 and 6 gives
    // 'F'. Other directions match nothing and end in the error below.
    for (const auto &p : protocols) {
        if (direction == 1 && value == p.letter)
            return p.byte;
        if (direction == 0 && value == p.byte)
            return p.letter;
    }
    char text[16];
    snprintf(text, sizeof text, "0x%X", (unsigned)value);
    CPIC_SLOG("S97", "STConvProtocol", "wrong protocol", "%s", text);
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, "STConvProtocol", "prot", text);
    // rc is written only on failure, so a caller that tests it must preset it; the returned 0 is
    // neither a letter nor a byte of the table.
    if (rc != nullptr)
        *rc = CM_PARAMETER_ERROR;
    return 0;
}

// ---- gateway information ----

int SAP_STINFO(const char *gwHost, const char *gwServ, int *first, int *second, CM_RETURN_CODE *rc)
{
    CM_RETURN_CODE dummy;
    if (rc == nullptr)
        rc = &dummy;
    *rc = CM_OK;
    // Allows the query before SAP_STINIT. The flag of 0 tolerates a machine without a host name.
    if (cpic_max_conv == -1 && STInitGlobals(rc, 0) != 0)
        return *rc;
    int32_t info = 0;
    if (GwInfo(gwHost, gwServ, &info) != 0) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, GW_CONNECT_FAILED, STISecHost(gwHost),
                 gwServ != nullptr ? gwServ : "");
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
        return *rc;
    }
    // The answer is read as four bytes in memory order, two for each number with the high byte
    // first, so the result does not depend on the machine's byte order. The bytes 01 2C give 300,
    // and FF FF gives -1 through the signed 16-bit cast.
    const unsigned char *b = (const unsigned char *)&info;
    if (first != nullptr)
        *first = (int16_t)(uint16_t)(b[0] << 8 | b[1]);
    if (second != nullptr)
        *second = (int16_t)(uint16_t)(b[2] << 8 | b[3]);
    return CM_OK;
}
