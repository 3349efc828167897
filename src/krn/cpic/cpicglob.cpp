// Per-thread CPI-C state, time-outs and handle queries.
#include "cpicglob.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cpicsnc.h"
#include "cpicsupp.h"
#include "gwtools.h"
#include "ni.h"

// Keeps a small block of settings for each thread and answers simple queries about conversations
// and the command line. R3IGetGlob hands out the block and makes the thread key when there is
// none; the time-out setters write into that block or, for a single conversation, into its record
// in the conversation table. The public calls are thin shells over set_timeout, conv_handle and
// arg_element, which do the checks and choose the return code. CpicProExit takes down both the key
// and the table, after which the next start has to run the process set-up again.
#define MODULE "cpicglob"

ThrKey cpic_glob_key = THR_INVALID_KEY;

CPIC_THREAD_GLOBALS *R3IGetGlob(void)
{
    if (cpic_glob_key == THR_INVALID_KEY)
        ThrKeyGet(&cpic_glob_key, CpicFreeGlob);
    // The key itself tells whether ThrKeyGet worked. While it is still invalid there is no slot to
    // keep a block in, and a block made anyway would be lost on return.
    if (cpic_glob_key == THR_INVALID_KEY)
        return nullptr;
    CPIC_THREAD_GLOBALS *g = (CPIC_THREAD_GLOBALS *)ThrKeyVarGet(&cpic_glob_key);
    if (g != nullptr)
        return g;
    g = (CPIC_THREAD_GLOBALS *)malloc(sizeof *g);
    if (g == nullptr) {
        CPIC_ERR_SYS(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_MEM, "R3IGetGlob", errno, (int)sizeof *g);
        return nullptr;
    }
    // malloc leaves the block undefined, so all three fields are set before it goes into the slot.
    // SAP_CMBLOCK makes waits for an answer unlimited until a setter changes it.
    g->connect_timeout = CPIC_DEFAULT_CONNECT_TIMEOUT;
    g->default_timeout = SAP_CMBLOCK;
    g->last_conv_idx = -1;
    if (ThrKeyVarSet(&cpic_glob_key, g) != 0) {
        // Without its slot the block could not be found again, and each further call would leave
        // another one behind.
        free(g);
        return nullptr;
    }
    return g;
}

void CpicFreeGlob(void *block)
{
    // With no valid key there is no slot to read or clear, so the given block is all there is to
    // free; null does no harm to free().
    if (cpic_glob_key == THR_INVALID_KEY) {
        free(block);
        return;
    }
    free(block != nullptr ? block : ThrKeyVarGet(&cpic_glob_key));
    // An uncleared slot would make the next R3IGetGlob of this thread return the freed block.
    ThrKeyVarSet(&cpic_glob_key, nullptr);
}

// The steps depend on each other: SNC sessions end while the table still holds their handles, the
// slot is read before its key is deleted, and the buffers of a record are freed before the table
// that points to them.
void CpicProExit(void)
{
    // A conversation's SNC session lives in the SNC layer's memory, not in
    // the table: ended here, or nothing ends it.
    for (int i = 0; conv_proto != nullptr && i < cpic_max_conv; i++)
        if (conv_proto[i].snc_hdl != nullptr)
            STISncDone(&conv_proto[i]);
    if (cpic_glob_key != THR_INVALID_KEY) {
        free(ThrKeyVarGet(&cpic_glob_key));
        ThrKeyDel(&cpic_glob_key);
    }
    cpic_glob_key = THR_INVALID_KEY;
    if (conv_proto != nullptr) {
        for (int i = 0; i < cpic_max_conv; i++) {
            free(conv_proto[i].buffer);
            free(conv_proto[i].snc_data);
        }
        free(conv_proto);
    }
    conv_proto = nullptr;
    // The start calls compare this count with -1 to see that the process set-up has to run, so it
    // must be reset together with the table.
    cpic_max_conv = -1;
}

// ---- time-outs ----

static void trace_header(const char *function, const unsigned char *convId)
{
    if (ct_level < 2)
        return;
    char id[9];
    DpLock();
    if (convId != nullptr)
        DpTrc(tf, "\n*************** %s %s ***************\n", function, SAP_CMPRCONVID(convId, id));
    else
        DpTrc(tf, "\n*************** %s ***************\n", function);
    DpUnlock();
}

// Lets a caller store and return a code in one statement; rc may be null.
static CM_RETURN_CODE done(CM_RETURN_CODE code, CM_RETURN_CODE *rc)
{
    if (rc != nullptr)
        *rc = code;
    return code;
}

// The error record gets the source line of this helper whoever calls it, so the function name in
// the detail is what tells the callers apart.
static void illegal_parameter(const char *function, const char *parameter, const char *value)
{
    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_ILLEGAL_PARAMETER2, function, parameter, value);
}

enum TimeoutField { RECEIVE_TIMEOUT, CONNECT_TIMEOUT, CONV_TIMEOUT };

// The shared procedure of the three setters. A time-out is kept in 32 bits:
// a value beyond that range is as illegal as one below -1.
static CM_RETURN_CODE set_timeout(const char *function, TimeoutField field, const unsigned char *convId,
                                  long milliseconds, CM_RETURN_CODE *rc)
{
    trace_header(function, convId);
    CPIC_THREAD_GLOBALS *g = nullptr;
    CPIC_CONVERSATION *conv = nullptr;
    // From here on exactly one of g and conv is set, the one that the switch below writes to. The
    // look-up comes before the range check: an unknown conversation with a time-out of -5 gives
    // 19, not 20.
    if (field == CONV_TIMEOUT) {
        conv = STSearchConv(convId, 1);
        if (conv == nullptr) {
            char id[9];
            illegal_parameter(function, "conversation_ID", convId != nullptr ? SAP_CMPRCONVID(convId, id) : "");
            return done(CM_PARAMETER_ERROR, rc);
        }
    } else {
        g = R3IGetGlob();
        if (g == nullptr)
            return done(CM_RESOURCE_FAILURE_RETRY, rc);
    }
    const char *what = field == CONNECT_TIMEOUT ? "connect timeout" : "timeout";
    // Legal values are -1 and 0 to 2147483647. Where long has 64 bits, 4294967296 would become 0
    // in the casts below if the upper bound were not tested.
    if (milliseconds == SAP_CMBLOCK) {
        CPIC_TRC(2, "%s: set %s to SAP_CMBLOCK\n", function, what);
    } else if (milliseconds < SAP_CMBLOCK || milliseconds > INT32_MAX) {
        // The longest 64-bit value has 20 characters with its sign, so 24 bytes hold it and the
        // terminator.
        char value[24];
        snprintf(value, sizeof value, "%ld", milliseconds);
        illegal_parameter(function, "timeout", value);
        return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
    } else {
        CPIC_TRC(2, "%s: set %s to %ld msec\n", function, what, milliseconds);
    }
    switch (field) {
    case RECEIVE_TIMEOUT:
        g->default_timeout = (int32_t)milliseconds;
        break;
    case CONNECT_TIMEOUT:
        g->connect_timeout = (int32_t)milliseconds;
        break;
    case CONV_TIMEOUT:
        conv->own_timeout = (int32_t)milliseconds;
        // -1 is a legal time-out, so the value alone cannot show whether the conversation has one
        // of its own.
        conv->own_timeout_set = 1;
        break;
    }
    CPIC_TRC(2, "%s: ok\n", function);
    return done(CM_OK, rc);
}

CM_RETURN_CODE SAP_CMTIMEOUT(long milliseconds, CM_RETURN_CODE *rc)
{
    return set_timeout("SAP_CMTIMEOUT", RECEIVE_TIMEOUT, nullptr, milliseconds, rc);
}

CM_RETURN_CODE SAP_CMCONNECTTIMEOUT(long milliseconds, CM_RETURN_CODE *rc)
{
    return set_timeout("SAP_CMCONNECTTIMEOUT", CONNECT_TIMEOUT, nullptr, milliseconds, rc);
}

CM_RETURN_CODE SAP_CMTIMEOUT2(const unsigned char *convId, long milliseconds, CM_RETURN_CODE *rc)
{
    return set_timeout("SAP_CMTIMEOUT2", CONV_TIMEOUT, convId, milliseconds, rc);
}

// ---- handle queries ----

// The conversation's read handle, or an error: 19 (unknown id) or 20 (no
// connection, traced without an error record).
static CM_RETURN_CODE conv_handle(const char *function, const unsigned char *convId, int *handle)
{
    trace_header(function, convId);
    CPIC_CONVERSATION *conv = STSearchConv(convId, 1);
    if (conv == nullptr) {
        char id[9];
        illegal_parameter(function, "conversation_ID", convId != nullptr ? SAP_CMPRCONVID(convId, id) : "");
        return CM_PARAMETER_ERROR;
    }
    if (conv->read_hdl == -1) {
        CPIC_TRC_ERR(MODULE, "%s: no connection to gateway", function);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    *handle = conv->read_hdl;
    return CM_OK;
}

CM_RETURN_CODE SAP_CMNIHANDLE(const unsigned char *convId, int *handle, CM_RETURN_CODE *rc)
{
    // The handle goes into a local first: on an error the caller's variable keeps its old value.
    int h = -1;
    CM_RETURN_CODE r = conv_handle("SAP_CMNIHANDLE", convId, &h);
    if (r != CM_OK)
        return done(r, rc);
    if (handle != nullptr)
        *handle = h;
    CPIC_TRC(2, "%s: ok\n", "SAP_CMNIHANDLE");
    return done(CM_OK, rc);
}

CM_RETURN_CODE SAP_CMHANDLE(const unsigned char *convId, int *socket, CM_RETURN_CODE *rc)
{
    int h = -1;
    CM_RETURN_CODE r = conv_handle("SAP_CMHANDLE", convId, &h);
    if (r != CM_OK)
        return done(r, rc);
    // The socket is found by translating the NI handle; a failed translation gives 20 and leaves
    // the caller's variable alone.
    int sock = -1;
    if (NiHdlToSock(h, &sock) != 0)
        return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
    if (socket != nullptr)
        *socket = sock;
    CPIC_TRC(2, "%s: ok\n", "SAP_CMHANDLE");
    return done(CM_OK, rc);
}

// ---- argument-vector queries ----

static CM_RETURN_CODE arg_element(int element, char **out, CM_RETURN_CODE *rc)
{
    if (st_arg_ptr == nullptr) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_SAP_CMACCP);
        return done(CM_PARAMETER_ERROR, rc);
    }
    // A vector that was never stored gives 19, one that is stored but empty gives 20.
    if (st_arg_ptr[0] == nullptr) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_PROGRAM_NAME_ARG);
        return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    // The vector ends at its first null entry: nothing is read beyond it.
    char *value = st_arg_ptr[1];
    // For the vector {"prog", null} element 2 stops at the null entry 1 and is reported as a
    // missing service, without reading entry 2.
    if (element == 2 && value != nullptr)
        value = st_arg_ptr[2];
    if (value == nullptr) {
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, element == 1 ? C_NO_HOST_ARG : C_NO_SERV_ARG);
        return done(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    if (out != nullptr)
        *out = value;
    return done(CM_OK, rc);
}

CM_RETURN_CODE SAP_CMGWHOST(char **host, CM_RETURN_CODE *rc) { return arg_element(1, host, rc); }
CM_RETURN_CODE SAP_CMGWSERV(char **service, CM_RETURN_CODE *rc) { return arg_element(2, service, rc); }

int CpicGetConnIdx(void)
{
    const char *v = StSearchPar("IDX=", 0);
    if (v == nullptr)
        return -1;
    long n = strtol(v, nullptr, 10);
    // Only the low 16 bits count, read as signed: 40000 becomes -25536, and 65535 becomes -1, the
    // same as no argument. A value without digits gives 0.
    return (int)(int16_t)(uint16_t)(unsigned long)n;
}
