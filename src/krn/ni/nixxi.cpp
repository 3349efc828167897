// Handle table, return codes with their names and texts, the NI error rule,
// the trace helpers, control packets (ping, pong, error and operation
// packets), connection checks, handle parameters and the start and end of
// the network interface.
#include "nixxi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errinfo.h"
#include "sapthr.h"

// Keeps the handle table that the network interface runs on and turns return codes into names,
// texts and error records. A handle from a caller is checked and mapped to its row, and the calls
// here then work on that row's state, socket or buffered operations. NiErr writes a trace line
// when tracing is on and then a record, which is left alone if it already holds the same code.
// Control packets take the current error record to the partner. NiInit and NiExit count their
// callers, so set-up runs on the first start and shutdown on the last end.
#define MOD NI_MOD_INT

NITAB_ENTRY nitab[NI_MAX_HDLS];
int ni_max_sock = 0;
int ni_is_initialised = 0;
// Constant initialisation sets this before any constructor runs, so the first NiTabPrepare call
// sees false whichever unit makes it.
bool ni_tab_initialized = false;

// Rows start closed even before the first handle is created, so that no
// unused handle ever names descriptor 0.
static struct NiTabStaticInit {
    NiTabStaticInit() { NiTabPrepare(); }
} ni_tab_static_init;

void NiTabPrepare(void)
{
    if (ni_tab_initialized)
        return;
    for (int i = 0; i < NI_MAX_HDLS; i++) {
        memset(&nitab[i], 0, sizeof nitab[i]);
        nitab[i].socket = -1;
        nitab[i].local_socket = -1;
        // NI_FREE is 1, so the zero left by the memset would be no known state.
        nitab[i].state = NI_FREE;
    }
    ni_tab_initialized = true;
}

// Accepts a pointer only if it lies inside nitab and on a row boundary. A pointer into the middle
// of a row leaves a remainder when the byte distance is divided by the row size, and is refused.
bool NiRowOk(const NITAB_ENTRY *row)
{
    if (row == nullptr || row < &nitab[0] || row >= &nitab[NI_MAX_HDLS])
        return false;
    return ((const char *)row - (const char *)&nitab[0]) % sizeof(NITAB_ENTRY) == 0;
}

NITAB_ENTRY *NiPtr(NI_HDL hdl)
{
    // The cast folds both range checks into one: -1 becomes the largest unsigned value and fails.
    // Handle 0 passes here, unlike in NiCheckHdl.
    if ((unsigned)hdl >= NI_MAX_HDLS)
        return nullptr;
    return &nitab[hdl];
}

// The handle is the row's index in nitab. A null or foreign pointer gives NI_INVALID_HDL, so a
// trace can name a row that has not been checked.
NI_HDL NiHdl(const NITAB_ENTRY *row)
{
    if (!NiRowOk(row))
        return NI_INVALID_HDL;
    return (NI_HDL)(row - &nitab[0]);
}

const char *NiStatTxt(int state)
{
    switch (state) {
    case NI_FREE: return "NI_FREE";
    case NI_INITIAL: return "NI_INITIAL";
    case NI_CONN_WAIT: return "NI_CONN_WAIT";
    case NI_CONNECTED: return "NI_CONNECTED";
    case NI_LISTEN: return "NI_LISTEN";
    default: return "???";
    }
}

void NiSetStat(NITAB_ENTRY *row, int state)
{
    // The row is written before NiHdl checks it for the trace, so callers must pass a real row.
    row->state = state;
    NI_TRC(2, "NiSetStat: state hdl %d %s\n", NiHdl(row), NiStatTxt(state));
}

NITAB_ENTRY *NiCheckHdl(NI_HDL hdl, const char *function)
{
    // Handle 0 is never handed out, so it is refused like any handle outside
    // the table.
    if ((unsigned)hdl >= NI_MAX_HDLS || hdl == 0) {
        NiErr(NI_MOD_PUB, __LINE__, NIEINVAL, "", "%s: invalid handle (%d)", function, hdl);
        return nullptr;
    }
    return &nitab[hdl];
}

// ---- return codes ----

struct NiCodeRow {
    int code;
    const char *name;
    const char *text;
};

#define NI_TXT_CALLER "internal error \n(this retcode should be handled by caller of NI-layer)"
// Found by a linear search on the code, so the order of the rows does not matter. The number of
// "%s" places in a text decides how many arguments it takes, for example four for
// NIEROUT_PERM_DENIED.
static const NiCodeRow ni_codes[] = {
    {NIEINTERN, "NIEINTERN", "internal error"},
    {NIEHOST_UNKNOWN, "NIEHOST_UNKNOWN", "hostname '%s' unknown"},
    {NIESERV_UNKNOWN, "NIESERV_UNKNOWN", "service '%s' unknown"},
    {NIESERV_USED, "NIESERV_USED", "service '%s' in use"},
    {NIETIMEOUT, "NIETIMEOUT", "timeout occured"},
    {NIECONN_BROKEN, "NIECONN_BROKEN", "connection to partner broken"},
    {NIETOO_SMALL, "NIETOO_SMALL", NI_TXT_CALLER},
    {NIEINVAL, "NIEINVAL", NI_TXT_CALLER},
    {NIEWAKEUP, "NIEWAKEUP", NI_TXT_CALLER},
    {NIECONN_REFUSED, "NIECONN_REFUSED", "partner not reached (host %s, service %s)"},
    {NIEPING, "NIEPING", NI_TXT_CALLER},
    {NIECONN_PENDING, "NIECONN_PENDING", "timeout while pending for route completion"},
    {NIEVERSION, "NIEVERSION", "invalid client version"},
    {NIEMYHOSTNAME, "NIEMYHOSTNAME", "cannot read own hostname"},
    {NIENOFREEPORT, "NIENOFREEPORT", "no free connect port found within range"},
    {NIEMYHOST_VERIFY, "NIEMYHOST_VERIFY", "verify own hostname (%s) failed"},
    {NIESNC_FAILURE, "NIESNC_FAILURE", "SNC processing failed:\n%s"},
    {NIEOPCODE, "NIEOPCODE", "Opcode received"},
    {NIEQUE_FULL, "NIEQUE_FULL", "Queue overflow"},
    {NIETOO_BIG, "NIETOO_BIG", "Network packet too big"},
    {NIEACCEPT, "NIEACCEPT", "Accepted handle pending"},
    {NIEPASSED, "NIEPASSED", "Handle passed to other process"},
    {NIEROUT_HOST_UNKNOWN, "NIEROUT_HOST_UNKNOWN", "hostname '%s' unknown"},
    {NIEROUT_SERV_UNKNOWN, "NIEROUT_SERV_UNKNOWN", "service '%s' unknown"},
    {NIEROUT_CONN_REFUSED, "NIEROUT_CONN_REFUSED", "partner not reached (host %s, service %s)"},
    {NIEROUT_INTERN, "NIEROUT_INTERN", "internal error"},
    {NIEROUT_PERM_DENIED, "NIEROUT_PERM_DENIED", "%s: route permission denied (%s to %s, %s)"},
    {NIEROUT_CONN_BROKEN, "NIEROUT_CONN_BROKEN", "connection to %s, %s broken"},
    {NIEROUT_VERSION, "NIEROUT_VERSION", "invalid client version"},
    {NIEROUT_CANCELED, "NIEROUT_CANCELED", "route canceled by administator"},
    {NIEROUT_SHUTDOWN, "NIEROUT_SHUTDOWN", "router shutdown"},
    {NIEROUT_INFO_DENIED, "NIEROUT_INFO_DENIED", "info access denied (%s to %s, %s)"},
    {NIEROUT_OVERFLOW, "NIEROUT_OVERFLOW", "maximum number of clients reached"},
    {-101, nullptr, "talkmode Native2 not allowed"},
    {NIEROUT_NOCLIENT, "NIEROUT_NOCLIENT", "invalid client requested"},
    {NIEROUT_SNC_FAILURE, "NIEROUT_SNC_FAILURE", "SNC processing failed:\n%s"},
};

static const NiCodeRow *ni_code_row(int code)
{
    for (const NiCodeRow &r : ni_codes)
        if (r.code == code)
            return &r;
    return nullptr;
}

static const char *ni_unknown(int code)
{
    // The text lives in a rotating per-thread buffer, so a caller that wants to keep it must copy
    // it. The fixed string serves when no thread state can be had.
    char *t = NiNextTxt();
    if (t == nullptr)
        return "*** UNKNOWN ERROR ***";
    snprintf(t, NI_TXT_LEN, "*** Unknown error: %d", code);
    return t;
}

const char *NiTxt2(NI_RC code)
{
    const NiCodeRow *r = ni_code_row(code);
    // A row can have a text but no name: code -101 gives its text in NiTxt and the unknown-error
    // text here.
    return r != nullptr && r->name != nullptr ? r->name : ni_unknown(code);
}

const char *NiErrStr(NI_RC code) { return NiTxt2(code); }

// The "%s" places are still unfilled in the result, so it is a template for ni_fill_text and not a
// finished message.
const char *NiTxt(NI_RC code)
{
    const NiCodeRow *r = ni_code_row(code);
    return r != nullptr ? r->text : ni_unknown(code);
}

// The code's text with its "%s" places filled in order (missing ones "?");
// no other conversion is interpreted.
static void ni_fill_text(NI_RC code, const char *const args[4], char *out, size_t size)
{
    const char *t = NiTxt(code);
    size_t pos = 0;
    int next = 0;
    // One byte is kept back for the closing zero, so size must be at least 1.
    for (const char *p = t; *p != 0 && pos + 1 < size; p++) {
        if (p[0] == '%' && p[1] == 's') {
            // With the arguments "a" and null, "partner not reached (host %s, service %s)" becomes
            // "partner not reached (host a, service ?)".
            const char *a = next < 4 && args[next] != nullptr ? args[next] : "?";
            next++;
            size_t n = strlen(a);
            // A long argument is cut to the room left: with size 64 and pos 60 at most 3 bytes are
            // copied, pos becomes 63 and the loop ends.
            if (n > size - 1 - pos)
                n = size - 1 - pos;
            memcpy(out + pos, a, n);
            pos += n;
            p++;
        } else {
            out[pos++] = *p;
        }
    }
    out[pos] = 0;
}

// ---- traces ----

void NiErrLine(const char *module, int line, const char *fmt, ...)
{
    if (ct_level == 0)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // One closing newline is taken off here; NiSysErrLine passes its text on unchanged.
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = 0;
    // The lock spans both calls, so that the location set by the first belongs to the message
    // written by the second.
    DpLock();
    DpSetLoc(module, line);
    // The text is already formatted. Passing it through "%s" keeps a percent sign in it from being
    // read as a conversion.
    DpTrcErr(tf, "%s", text);
    DpUnlock();
}

void NiSysErrLine(const char *module, int line, const char *fmt, ...)
{
    if (ct_level == 0)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    DpLock();
    DpSetLoc(module, line);
    DpSysErr(tf, "%s", text);
    DpUnlock();
}

void NiTrc(int level, const char *fmt, ...)
{
    if (ct_level < level)
        return;
    va_list ap;
    va_start(ap, fmt);
    DpLock();
    // EntLev is shared, so it is changed under the lock and set to 2 again before the lock is
    // released. Levels from 3 up use 3, lower ones use 1.
    EntLev = level >= 3 ? 3 : 1;
    DpTrcV(tf, 1, fmt, ap);
    EntLev = 2;
    DpUnlock();
    va_end(ap);
}

// ---- the error rule ----

bool NiRecordIs(NI_RC code)
{
    if (!ErrIsAInfo())
        return false;
    // Both fields must match, because another component may use the same number for something
    // else.
    return atoi(ErrGetFld(ERR_FLD_RC)) == code && strcmp(ErrGetFld(ERR_FLD_COMPONENT), NI_COMPNAME) == 0;
}

void NiRecord(const char *module, int line, NI_RC code, const char *detail)
{
    // Keeping the older record preserves the module, line and detail of the place that first
    // recorded the code while it passes up through the callers.
    if (NiRecordIs(code))
        return;
    // No values are known here, so each place becomes "?"; NiReplaceText can put the real ones in
    // afterwards.
    const char *args[4] = {"?", "?", "?", "?"};
    char text[ERR_INFO_MAX];
    ni_fill_text(code, args, text, sizeof text);
    ErrSet(NI_COMPNAME, NI_VERSION, module, line, "%s", code, "%s", text, detail != nullptr ? detail : "");
}

void NiRecordPassed(const char *module, int line, NI_RC code, const char *detail)
{
    // For these two codes any current record is enough, whatever code or component it holds.
    if ((code == NIESNC_FAILURE || code == NIEROUT_SNC_FAILURE) && ErrIsAInfo())
        return;
    NiRecord(module, line, code, detail);
}

void NiRecordSys(const char *module, int line, bool logFlag, bool always, NI_RC code, const char *detail,
                 const char *sysCall, int err, const char *arg)
{
    if (!always && NiRecordIs(code))
        return;
    // Only the first place can be filled: for NIEHOST_UNKNOWN the argument "abc" gives "hostname
    // 'abc' unknown", and further places show "?".
    const char *args[4] = {arg != nullptr ? arg : "?", "?", "?", "?"};
    char text[ERR_INFO_MAX];
    ni_fill_text(code, args, text, sizeof text);
    ErrSetSys(NI_COMPNAME, NI_VERSION, module, line, logFlag ? 1 : 0, "%s", code, "%s", sysCall, err, text,
              detail != nullptr ? detail : "");
}

void NiErr(const char *module, int line, NI_RC code, const char *detail, const char *fmt, ...)
{
    // With tracing off only the trace line is skipped; the record below is still handled.
    if (ct_level != 0) {
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        NiErrLine(module, line, "%s", text);
    }
    NiRecord(module, line, code, detail);
}

void NiReplaceText(NI_RC code, const char *a, const char *b, const char *c, const char *d)
{
    const char *args[4] = {a, b, c, d};
    char text[ERR_INFO_MAX];
    ni_fill_text(code, args, text, sizeof text);
    ErrReplace(ERR_FLD_ERROR, "%s", text);
}

// Returns 1 when a record from another location is kept, the code itself when it is already
// recorded, and otherwise the result of the call that changes or writes the record.
int NiErrSet(NI_RC code)
{
    // An SNC failure changes just the code and component of the record, so its other fields, such
    // as the error text, stay as they were.
    if (code == NIEROUT_SNC_FAILURE || code == NIESNC_FAILURE) {
        ErrReplace(ERR_FLD_RC, code);
        return ErrReplace(ERR_FLD_COMPONENT, NI_COMPNAME);
    }
    if (ErrIsAInfo()) {
        if (strcmp(ErrGetFld(ERR_FLD_LOCATION), ErrGetMyLocation()) != 0)
            return 1;
        if (NiRecordIs(code))
            return code;
    }
    const char *args[4] = {"?", "?", "?", "?"};
    char text[ERR_INFO_MAX];
    ni_fill_text(code, args, text, sizeof text);
    return ErrSet(NI_COMPNAME, NI_VERSION, nullptr, 0, "%s", code, "%s", text, "");
}

// ---- per-thread state ----

static ThrKey nithr_key = THR_INVALID_KEY;

NI_THR_GLOB *NiIGetThrGlob(void)
{
    // A start made on demand goes through NiInit and so adds to the count that NiExit takes down.
    if (!ni_init_done && NiInit() != 0)
        return nullptr;
    NI_THR_GLOB *g = (NI_THR_GLOB *)ThrKeyVarGet(&nithr_key);
    if (g != nullptr)
        return g;
    // The zeroed block marks the mask copy as not valid and starts the text buffers at index 0.
    g = (NI_THR_GLOB *)calloc(1, sizeof(NI_THR_GLOB));
    if (g == nullptr) {
        NiRecordSys(MOD, __LINE__, true, true, NIEINTERN, "NiIGetThrGlob", "malloc", errno);
        return nullptr;
    }
    g->lastPort = 65000;
    // If the block cannot be stored under the key, no later call could find it, so it is freed at
    // once.
    if (ThrKeyVarSet(&nithr_key, g) != 0) {
        free(g);
        return nullptr;
    }
    return g;
}

int NiIThrInit(void) { return NiIGetThrGlob() != nullptr ? 0 : -1; }

void NiIThrExit(NI_THR_GLOB *state)
{
    if (nithr_key == THR_INVALID_KEY)
        return;
    NI_THR_GLOB *own = (NI_THR_GLOB *)ThrKeyVarGet(&nithr_key);
    // Null stands for the calling thread's own block.
    if (state == nullptr)
        state = own;
    // The key is cleared before the block is freed, so that a later NiIGetThrGlob makes a new
    // block and does not return the freed one. A block that is not this thread's own leaves the
    // key alone.
    if (state == own)
        ThrKeyVarSet(&nithr_key, nullptr);
    free(state);
}

void NiIThrKeyDel(void)
{
    if (nithr_key != THR_INVALID_KEY)
        ThrKeyDel(&nithr_key);
}

char *NiNextTxt(void)
{
    NI_THR_GLOB *g = NiIGetThrGlob();
    if (g == nullptr)
        return nullptr;
    char *t = g->txt[g->txtIdx];
    // Index 127 is followed by 0, so a returned buffer is handed out again by the 128th later call
    // on the same thread.
    g->txtIdx = (g->txtIdx + 1) % NI_TXT_BUFS;
    return t;
}

void NiClearMaskCopy(void)
{
    // The key is read directly and not through NiIGetThrGlob, so clearing neither starts the
    // interface nor allocates state.
    NI_THR_GLOB *g = (NI_THR_GLOB *)ThrKeyVarGet(&nithr_key);
    if (g != nullptr)
        g->maskValid = false;
}

// ---- control packets ----

static const unsigned char ni_ping_pkt[8] = {'N', 'I', '_', 'P', 'I', 'N', 'G', 0};
const unsigned char ni_pong_pkt[8] = {'N', 'I', '_', 'P', 'O', 'N', 'G', 0};
static const unsigned char ni_rterr_eye[9] = {'N', 'I', '_', 'R', 'T', 'E', 'R', 'R', 0};

// The length must be exactly 8, and the comparison includes the closing zero, so longer data that
// begins with the same text is no ping.
bool NiIsPing(const void *data, int length) { return length == 8 && memcmp(data, ni_ping_pkt, 8) == 0; }
bool NiIsPong(const void *data, int length) { return length == 8 && memcmp(data, ni_pong_pkt, 8) == 0; }

// Data that an operation must carry, in bytes: the process id of opcode 5.
static int ni_opcode_min_data(unsigned char opcode) { return opcode == NI_OPC_PASS_PID ? 4 : 0; }

// Returns 0 for a control packet, NIEINVAL for anything that is not one, and NI_GETMSG_MALFORMED
// when its fields do not fit. Each output pointer may be null. A ping or pong leaves version,
// opData and opLength untouched, so callers must not read them then.
NI_RC NiGetMsg(const void *data, int length, unsigned char *version, int *code, unsigned char *opcode,
               void **opData, int *opLength)
{
    const unsigned char *p = (const unsigned char *)data;
    if (p == nullptr || length < 8)
        return NIEINVAL;
    if (NiIsPing(p, length)) {
        if (opcode != nullptr)
            *opcode = NI_OPC_PING;
        if (code != nullptr)
            *code = NIEOPCODE;
        return 0;
    }
    // A pong reports opcode 0, the same as an error packet; the code NIEPING tells the two apart.
    if (NiIsPong(p, length)) {
        if (opcode != nullptr)
            *opcode = 0;
        if (code != nullptr)
            *code = NIEPING;
        return 0;
    }
    if (length < NI_CTRL_MIN || memcmp(p, ni_rterr_eye, sizeof ni_rterr_eye) != 0)
        return NIEINVAL;
    NI_TRC(3, "NiGetMsg: Message detected\n");
    // Every length the peer gives is checked against the packet before it is
    // used: the error information and the operation data must lie inside it.
    uint32_t l = ni_get32(p + 16);
    // The length is at least 24 here, so the subtraction stays positive. A packet of 40 bytes
    // allows l up to 20, and the unsigned comparison also refuses huge values.
    if (l > (uint32_t)(length - NI_CTRL_HDR))
        return NI_GETMSG_MALFORMED;
    unsigned char ver = p[9];
    // Below version 29 byte 10 is not read as an opcode, and the packet counts as an error packet,
    // since NI_OPC_ERROR is 0.
    unsigned char opc = ver >= 29 ? p[10] : 0;
    // The four zero bytes at the end are left out by some senders: they are
    // taken off only when they are there, so no data byte is lost.
    int dataLen = length - (int)l - NI_CTRL_HDR;
    // With 40 bytes and l of 10, 40 - 10 - 20 leaves 10; if the last four are zero, 6 remain as
    // operation data.
    if (dataLen >= 4 && memcmp(p + length - 4, "\0\0\0\0", 4) == 0)
        dataLen -= 4;
    if (dataLen < ni_opcode_min_data(opc))
        return NI_GETMSG_MALFORMED;
    if (version != nullptr)
        *version = ver;
    if (opcode != nullptr)
        *opcode = opc;
    if (opc == NI_OPC_ERROR) {
        ErrCpNetToInt(p + NI_CTRL_HDR, (int)l);
        if (code != nullptr)
            *code = (int)ni_get32(p + 12);
    } else if (code != nullptr) {
        *code = 0;
    }
    // The pointer leads into the caller's packet and is no copy, so it is good only as long as
    // that buffer is.
    if (opData != nullptr)
        *opData = (void *)(p + NI_CTRL_HDR + l);
    if (opLength != nullptr)
        *opLength = dataLen;
    return 0;
}

NI_RC NiICheck(NITAB_ENTRY *row, int timeout, bool pong)
{
    // State 1 makes NiICheck2 and NiICheck2Cancel refuse the row as mixed usage. A pong answers
    // the partner's check and leaves the row's own state alone.
    if (!pong)
        row->check_state = 1;
    int sent = 0;
    NI_RC rc = NiWrite(NiHdl(row), pong ? ni_pong_pkt : ni_ping_pkt, 8, timeout, &sent);
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiICheck: NiWrite (rc=%d)", rc);
        return rc;
    }
    NI_TRC(2, "NiICheck: send %s to partner\n", pong ? NI_PONG_TXT : NI_PING_TXT);
    return 0;
}

// The first call sends a ping and moves the row from state 0 to 2. Each later call uses up one
// counted answer, or returns NI_CHECK2_NO_ANSWER if there is none.
NI_RC NiICheck2(NITAB_ENTRY *row, int timeout, int *pending)
{
    if (pending != nullptr)
        *pending = 0;
    switch (row->check_state) {
    case 0: {
        row->check_state = 2;
        row->wait_count = 0;
        int sent = 0;
        NI_RC rc = NiWrite(NiHdl(row), ni_ping_pkt, 8, timeout, &sent);
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "NiICheck2: NiWrite (rc=%d)", rc);
            return rc;
        }
        NI_TRC(2, "NiICheck2: sent NI_PING to partner\n");
        return 0;
    }
    case 1:
        NiErrLine(MOD, __LINE__, "NiICheck2: mixed usage with NiCheck()");
        return NIEINVAL;
    case 2:
        if (row->wait_count == 0) {
            NI_TRC(2, "NiICheck2: no answer since last NiCheck2 call\n");
            return NI_CHECK2_NO_ANSWER;
        }
        // With wait_count 2, this call reports 1 pending and stays in state 2; the next reports 0
        // and returns the row to state 0, so the call after that sends a new ping.
        row->wait_count--;
        NI_TRC(2, "NiICheck2: number of pending messages: %d\n", row->wait_count);
        if (pending != nullptr)
            *pending = row->wait_count;
        if (row->wait_count == 0)
            row->check_state = 0;
        return 0;
    default:
        NI_TRC(2, "NiICheck2: handle in illegal status %d\n", row->check_state);
        return NIEINVAL;
    }
}

NI_RC NiICheck2Cancel(NITAB_ENTRY *row)
{
    NI_TRC(2, "NiICheck2Cancel: reset from status %d\n", row->check_state);
    switch (row->check_state) {
    case 0:
        return 0;
    case 2:
        // Answers counted so far are dropped together with the state, so the next NiICheck2 begins
        // with a fresh ping.
        row->check_state = 0;
        row->wait_count = 0;
        return 0;
    case 1:
        NiErrLine(MOD, __LINE__, "NiICheck2Cancel: mixed usage with NiCheck()");
        return NIEINVAL;
    default:
        NI_TRC(2, "NiICheck2: handle in illegal status %d\n", row->check_state);
        return NIEINVAL;
    }
}

NI_RC NiSendErr(NITAB_ENTRY *row, int timeout, NI_RC code)
{
    // A current record is sent as it is, whatever its code; one is made only when there is none.
    // The packet's own code field carries the code argument in either case.
    if (!ErrIsAInfo())
        NiRecord(MOD, __LINE__, code, "");
    NI_TRC(2, "NiSendErr: send ni-error rc %d to handle %d\n", code, NiHdl(row));
    return NiISendMsg(row, timeout, code, NI_OPC_ERROR, nullptr, 0);
}

NI_RC NiSendMsg(NITAB_ENTRY *row, int timeout, unsigned char opcode, const void *data, int length)
{
    // The packet is built around an error record even for an operation. NiGetMsg reports the code
    // as 0 for opcodes other than NI_OPC_ERROR, so this code does not reach its caller as an
    // error.
    NiRecord(MOD, __LINE__, NIEVERSION, "");
    NI_TRC(2, "NiSendMsg: send ni-opcode %d to handle %d (buflen %d)\n", opcode, NiHdl(row), length);
    return NiISendMsg(row, timeout, NIEVERSION, opcode, data, length);
}

// Builds the packet as a 20-byte header, the error information, the operation data and four zero
// bytes. In the header, byte 9 holds the version, byte 10 the opcode, bytes 12 to 15 the code and
// bytes 16 to 19 the length of the error information.
NI_RC NiISendMsg(NITAB_ENTRY *row, int timeout, NI_RC code, unsigned char opcode, const void *data, int length)
{
    const char *record = nullptr;
    int recLen = 0;
    int erc = ErrGetAttr(&record, &recLen);
    if (erc != 0) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiISendErr: ErrGetAttr rc = %d", erc);
        return NIEINTERN;
    }
    // A negative length or missing data is taken as no data, and the packet is still sent.
    if (length < 0 || (length > 0 && data == nullptr))
        length = 0;
    // The converted record may take up to twice its internal length; the same limit is passed to
    // ErrCpIntToNet below, so the two must change together.
    size_t size = NI_CTRL_MIN + 2 * (size_t)recLen + (size_t)length;
    unsigned char *pkt = (unsigned char *)calloc(1, size);
    if (pkt == nullptr) {
        NiSysErrLine(MOD, __LINE__, "NiISendErr: malloc %d", (int)size);
        NiRecord(MOD, __LINE__, NIEINTERN, "");
        return NIEINTERN;
    }
    memcpy(pkt, ni_rterr_eye, sizeof ni_rterr_eye);
    int l = 0;
    ErrCpIntToNet(pkt + NI_CTRL_HDR, &l, 2 * recLen);
    pkt[9] = NI_VERSION;
    // A negative code travels as its two's complement, so -101 is sent as 0xFFFFFF9B and cast back
    // to -101 by NiGetMsg.
    ni_put32(pkt + 12, (uint32_t)code);
    pkt[10] = opcode;
    ni_put32(pkt + 16, (uint32_t)l);
    // The data starts right after the l bytes really written, not after the space set aside for
    // them.
    if (length > 0)
        memcpy(pkt + NI_CTRL_HDR + l, data, (size_t)length);
    // The record is cleared only after it has been copied into the packet, and before the write,
    // so that a failing write can leave its own record.
    ErrClear();
    int sent = 0;
    // NI_CTRL_MIN counts the header and the four closing zeros, which calloc has already supplied:
    // with l of 10 and 4 data bytes, 38 bytes are sent.
    NI_RC rc = NiWrite(NiHdl(row), pkt, NI_CTRL_MIN + l + length, timeout, &sent);
    free(pkt);
    return rc;
}

// ---- handle parameters ----

// A handle parameter belongs to a handle in use. A free row is refused like
// a handle outside the table: a buffered state built on it would stay behind
// and take the packets of the next connection given that handle.
static NITAB_ENTRY *param_row(NI_HDL hdl, const char *function)
{
    NITAB_ENTRY *row = NiCheckHdl(hdl, function);
    if (row != nullptr && row->state == NI_FREE) {
        NiErr(NI_MOD_PUB, __LINE__, NIEINVAL, "", "%s: invalid handle (%d)", function, hdl);
        return nullptr;
    }
    return row;
}

NI_RC NiSetHdlParam(NI_HDL hdl, int param, void *value)
{
    NITAB_ENTRY *row = param_row(hdl, "NiSetHdlParam");
    if (row == nullptr)
        return NIEINVAL;
    if (row->hops != nullptr && row->hops->setParam != nullptr) {
        NI_PARAM_EX p;
        p.id = (unsigned char)param;
        p.type = NI_PT_PTR;
        p.value.ptr = value;
        NI_RC rc = row->hops->setParam(row->bufhdl, &p);
        // NIEINVAL from the buffered layer means the parameter may still be one of the general
        // ones below; any other result is final.
        if (rc != NIEINVAL)
            return rc;
    }
    switch (param) {
    case NIH_SINGLE_READ:
        if (value == nullptr)
            break;
        // One unsigned char is read from value, whereas NiGetHdlParam writes a whole int for the
        // same parameter, so one variable for both must be an int.
        return NiSetSingleRead(hdl, *(unsigned char *)value != 0);
    case NIH_CHECK_STATE:
        // The value is carried in the pointer itself and not read through it; a null pointer sets
        // state 1.
        row->check_state = value == nullptr ? 1 : (int)(intptr_t)value;
        return 0;
    case NIH_BUFSTAT:
        // Buffering can only be switched on here, and only for a plain handle. A row that is
        // already buffered falls through to the invalid-parameter error unless its setParam has
        // dealt with the request.
        if (row->bufhdl == nullptr && value != nullptr) {
            int v = *(int *)value;
            if (v == 1) {
                NI_TRC(2, "NiBufSetParam: handle %d, bufstat %d\n", hdl, v);
                return NiBufHdlInit(row);
            }
            if (v == 0) {
                NiErrLine(MOD, __LINE__, "NiSetHdlParam: bufstat already OFF");
                return NIEINVAL;
            }
            NiErrLine(MOD, __LINE__, "NiSetHdlParam: invalid bufstat (%d)", v);
            return NIEINVAL;
        }
        break;
    default:
        break;
    }
    NiErr(MOD, __LINE__, NIEINVAL, "", "NiSetHdlParam: invalid parameter (%d)", param);
    return NIEINVAL;
}

NI_RC NiGetHdlParam(NI_HDL hdl, int param, void *value)
{
    NITAB_ENTRY *row = param_row(hdl, "NiGetHdlParam");
    if (row == nullptr)
        return NIEINVAL;
    if (row->hops != nullptr && row->hops->getParam != nullptr) {
        NI_PARAM_EX p;
        p.id = (unsigned char)param;
        p.type = NI_PT_PTR;
        p.value.ptr = value;
        NI_RC rc = row->hops->getParam(row->bufhdl, &p);
        if (rc != NIEINVAL)
            return rc;
    }
    if (param == NIH_SINGLE_READ && value != nullptr) {
        *(int *)value = (row->flags & NI_FL_SINGLE_READ) != 0 ? 1 : 0;
        return 0;
    }
    NiErr(MOD, __LINE__, NIEINVAL, "", "NiGetHdlParam: invalid parameter (%d)", param);
    return NIEINVAL;
}

NI_RC NiIGetXhdl(NI_HDL hdl, NIBUF_HDL **state)
{
    if ((unsigned)hdl >= NI_MAX_HDLS) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "%s: invalid handle (%d)", "NiIGetXhdl", hdl);
        return NIEINVAL;
    }
    // The state pointer is set only on success; a plain handle gives NIEINVAL and leaves it
    // untouched.
    if (nitab[hdl].bufhdl == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIGetXhdl: request for normal handle %d", hdl);
        return NIEINVAL;
    }
    *state = nitab[hdl].bufhdl;
    return 0;
}

NI_RC NiIGetRawSocket(NITAB_ENTRY *row, int *sock)
{
    *sock = -1;
    if (!NiRowOk(row) || row->socket == -1) {
        // The row itself may be what failed the check, so its socket is read for the message only
        // after NiRowOk has been asked again.
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIGetRawSocket: handle or socket invalid (%d-%d)", NiHdl(row),
              NiRowOk(row) ? row->socket : -1);
        return NIEINVAL;
    }
    if (row->state == NI_CONN_WAIT) {
        NITAB_ENTRY *r = row;
        // A connection still being set up is finished first, with no time limit, so this call can
        // block. The local copy of the pointer keeps row usable, and the socket is read only after
        // the connect.
        NI_RC rc = NiIConnect(nullptr, 0, NI_BLOCK, false, &r);
        if (rc != 0)
            return rc;
    }
    *sock = row->socket;
    return 0;
}

int NiIStartProc(const char *program, char *const argv[], bool poll, void *extra)
{
    if (extra != nullptr)
        NI_TRC(2, "NiIStartProc: additional parameter aux not yet implemented\n");
    // The extra argument is not passed on; giving one only produces a trace line.
    int rc = NiPStartProc(program, argv, poll, nullptr, nullptr);
    if (rc != 0)
        NI_TRC(2, "NiIStartProc: NiPStartProc returned rc = %d\n", rc);
    return rc;
}

// ---- start and end ----

NI_RC NiInit(void)
{
    // The count goes up on each call, so two NiInit calls need two NiExit calls before the
    // interface ends.
    if (ni_is_initialised++ != 0)
        return 0;
    return NiIInit();
}

int NiThrInit(void)
{
    // Unlike NiIGetThrGlob, this refuses to start the interface on its own.
    if (ni_is_initialised == 0)
        return -1;
    return NiIThrInit();
}

NI_RC NiExit(void)
{
    // Without an outstanding NiInit there is nothing to end.
    if (ni_is_initialised <= 0) {
        ni_is_initialised = 0;
        return 0;
    }
    if (--ni_is_initialised != 0)
        return 0;
    NI_RC prc = NiPExit();
    NI_RC rc = NiIExit();
    // Both parts are ended even if the first one fails, and the first failure is the one returned.
    return prc != 0 ? prc : rc;
}

void NiThrExit(NI_THR_GLOB *state)
{
    // Once the count is zero this does nothing, so a thread must give up its state before the last
    // NiExit.
    if (ni_is_initialised != 0)
        NiIThrExit(state);
}
