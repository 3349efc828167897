// Gateway monitor client.
#include "gwmon.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cpicerr.h"
#include "dptrace.h"
#include "gwconn.h"
#include "gwtools.h"
#include "sapparam.h"

// Client for a gateway's monitor commands, such as table reads, trace switches, deletions and
// dumps, and for its registration queries and parameter changes. Most operations pass through
// command, which builds a command block and gives it to GwMonRequest; that loads the target if
// none is set, connects on demand, writes the request and reads the answer if one is wanted. These
// commands share the target, time-out and open connection in gw_mon_state, which has no lock, so
// calls must not overlap. Registration queries, parameter changes and the gateway check leave that
// shared connection alone and run on one of their own.
#define MODULE "gwmon"

// An empty GwyName means that no target is known yet and makes GwMonReadProfile load one. An
// invalid socket makes the next GwMonRequest connect.
GW_MON_STATE gw_mon_state = {"", "", 0, NI_INVALID_HDL, 0};

// Names for trace output, looked up by the command code in the first byte of a command block. The
// codes jump from 20 to 25, and the entry with the null name must stay last because it ends the
// table.
static const CPIC_NAME cmd_names[] = {
    {1, "NOOP"},
    {2, "DELETE_CONN"},
    {3, "CANCEL_CONN"},
    {4, "RST_SINGLE_ERR_CNT"},
    {5, "RST_ALL_ERR_CNT"},
    {6, "INCREASE_TRACE"},
    {7, "DECREASE_TRACE"},
    {8, "READ_SEC_INFO"},
    {9, "REFRESH_SEC_INFO"},
    {10, "READ_GWSYS_TBL"},
    {11, "READ_CONN_TBL"},
    {12, "READ_PROC_TBL"},
    {13, "READ_CONN_ATTR"},
    {14, "READ_MEMORY"},
    {15, "READ_REQ_BLK"},
    {16, "ACT_STATISTIC"},
    {17, "DEACT_STATISTIC"},
    {18, "READ_STATISTIC"},
    {19, "RESET_STATISTIC"},
    {20, "READ_PARAMETER"},
    {25, "DUMP_NIBUFFER"},
    {26, "RESET_NIBUFFER"},
    {27, "ACT_EXTPGM_TRACE"},
    {28, "DEACT_EXTPGM_TRACE"},
    {29, "ACT_CONN_TRACE"},
    {30, "DEACT_CONN_TRACE"},
    {31, "RESET_TRACE"},
    {32, "SUICIDE"},
    {33, "READ_SEC_INFO2"},
    {34, "CANCEL_REG_TP"},
    {35, "DUMP"},
    {36, "READ_GWSYS_TBL2"},
    {37, "CHANGE_PARAMETER"},
    {38, "GET_CONN_PARTNER"},
    {39, "DELETE_CLIENT"},
    {40, "DELETE_REMGW"},
    {41, "DISCONNECT"},
    {0, nullptr},
};

// Names of the actions that GwMonDumpInfo sends, ended by a null name like the command table.
static const CPIC_NAME dump_names[] = {
    {1, "DUMP_WPTBL"},   {2, "DUMP_GWTBL"},      {3, "DUMP_CONNTBL"}, {4, "DUMP_SYSTBL"},
    {5, "DUMP_RELINFO"}, {6, "DUMP_REGLOADTBL"}, {0, nullptr},
};

// The caller supplies the buffer, sized CPIC_NAME_LN by the callers here.
const char *GwGetCmdStr(int command, char *buffer) { return CpicNameOp(cmd_names, command, buffer, 0); }
const char *GwMonDumpText(int action, char *buffer) { return CpicNameOp(dump_names, action, buffer, 0); }

// ---- helpers ----

static void put_be16(unsigned char *p, unsigned v)
{
    // High byte first, the order of the 16-bit fields in the blocks: 300 is 0x012C and becomes 01
    // 2C. Bits above the low 16 are lost, so callers check the range first.
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

static int32_t get_be32(const unsigned char *p)
{
    // The bytes are widened to unsigned before the shift, because a first byte of 0x80 or more
    // shifted by 24 would overflow an int. 00 00 02 80 gives 640, FF FF FF FF gives -1.
    return (int32_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]);
}

// A host for a trace line: it may be a route whose hops carry passwords.
static const char *host_txt(const char *host)
{
    // A null host and a null result both become an empty string, so the value can go straight into
    // a %s.
    const char *t = NiSecStr(host != nullptr ? host : "");
    return t != nullptr ? t : "";
}

// Copies as much as fits and terminates the result in every case. The size must be at least 1,
// since size - 1 is unsigned and would wrap at 0.
static void copy_cut(char *dest, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dest, src, n);
    dest[n] = 0;
}

// The monitor may be the first user of the network interface in a process:
// without its start a write to a gateway that went away raises SIGPIPE.
static void ni_start(void)
{
    // The flag has no lock, so the first call must not race with another one.
    static bool started = false;
    if (!started) {
        NiInit();
        started = true;
    }
}

// The monotonic clock keeps a change of the system time from stretching or shortening a running
// time-out.
static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// One answer packet. The network interface answers a gateway's ping and
// reports it; the read then goes on in what is left of the time-out, and a
// gateway that keeps pinging past it gets NIETIMEOUT.
static NI_RC read_packet(const char *fn, NI_HDL hdl, void *buffer, int size, int timeout, int *got)
{
    // The deadline is fixed once, before the first read. With a time-out of 5000 and a ping after
    // 2000 ms, the next read gets 3000 ms and not a fresh 5000.
    int64_t deadline = now_ms() + timeout;
    for (;;) {
        NI_RC rc = NiRead(hdl, buffer, size, timeout, got);
        if (rc != NIEPING)
            return rc;
        CPIC_TRC(2, "%s: ping received\n", fn);
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return NIETIMEOUT;
        // What is left is above 0 here and no larger than the original time-out, so the cast loses
        // nothing.
        timeout = (int)left;
    }
}

// ---- target and time-out ----

// gw/timeout in ms: 1 with the value when the parameter is a number from 1
// to GW_MON_TIMEOUT_MAX, 0 when it is missing, -1 when it is unusable (a
// value of 0 or less would wait without limit).
static int profile_timeout(const char *fn, int *value)
{
    // The value is stored only for the result 1, so a caller can preset its default and ignore the
    // other two results.
    const char *p = sapgparam("gw/timeout");
    if (p == nullptr)
        return 0;
    size_t n = strlen(p);
    // At most seven digits keep strtol far from overflow, and the digit test refuses signs, blanks
    // and units: "-5" and "30s" fail here, while "0" passes and is refused by the range check
    // below.
    bool digits = n > 0 && n <= 7 && strspn(p, "0123456789") == n;
    long v = digits ? strtol(p, nullptr, 10) : 0;
    if (v < 1 || v > GW_MON_TIMEOUT_MAX) {
        CPIC_TRC_ERR(MODULE, "%s: bad profile parameter gw/timeout >%.20s<", fn, p);
        return -1;
    }
    *value = (int)v;
    return 1;
}

// Accepts "00" to "99"; null, one digit or a longer string is refused.
static bool two_digits(const char *s)
{
    return s != nullptr && strlen(s) == 2 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9';
}

// Loads the system's own gateway as the target unless one is set, so a target given to
// GwMonSetGwhost earlier wins. The state is written after the last check has passed; a failure
// leaves it as it was and the next call tries again.
int GwMonReadProfile(void)
{
    static const char fn[] = "GwMonReadProfile";
    GW_MON_STATE &m = gw_mon_state;
    if (m.GwyName[0] != 0)
        return 0;
    const char *host = sapgparam("SAPLOCALHOSTFULL");
    if (host == nullptr || host[0] == 0) {
        CPIC_TRC_ERR(MODULE, "%s: can't read profile parameter SAPLOCALHOSTFULL", fn);
        return GW_MON_NO_PROFILE;
    }
    // A host cut to fit would name another host.
    if (strlen(host) >= sizeof m.GwyName) {
        CPIC_TRC_ERR(MODULE, "%s: profile parameter SAPLOCALHOSTFULL too long", fn);
        return GW_MON_NO_PROFILE;
    }
    // The service names the system's own gateway; without the system number
    // the commands would go to whichever gateway happens to listen.
    const char *sys = sapgparam("SAPSYSTEM");
    if (!two_digits(sys)) {
        CPIC_TRC_ERR(MODULE, "%s: can't read profile parameter SAPSYSTEM", fn);
        return GW_MON_NO_PROFILE;
    }
    // A missing or unusable gw/timeout is no failure: the default stays in place for both.
    int timeout = GW_MON_DEFAULT_TIMEOUT;
    if (profile_timeout(fn, &timeout) == 1)
        CPIC_TRC(2, "Gateway connect timeout: %d\n", timeout);
    else
        CPIC_TRC(2, "set gw/timeout to %d\n", timeout);
    copy_cut(m.GwyName, sizeof m.GwyName, host);
    // System number "00" gives the service sapgw00.
    snprintf(m.GwyService, sizeof m.GwyService, "sapgw%.2s", sys);
    m.GwyTimeout = timeout;
    CPIC_TRC(2, "Gateway name: %s\n", host_txt(m.GwyName));
    CPIC_TRC(2, "Gateway Service: %s\n", m.GwyService);
    return 0;
}

// Changes the target of the following commands. A null or empty host or service leaves the target
// alone and still returns 0, and a time-out already in use is kept.
int GwMonSetGwhost(const char *host, const char *service)
{
    static const char fn[] = "GwMonSetGwhost";
    GW_MON_STATE &m = gw_mon_state;
    if (host == nullptr || host[0] == 0 || service == nullptr || service[0] == 0)
        return 0;
    // The cut copies are compared, not the arguments: the state holds cut names too, so a long
    // host that is set twice still counts as unchanged and keeps its connection.
    char h[GW_MON_HOST_LN], s[GW_MON_SERV_LN];
    copy_cut(h, sizeof h, host);
    copy_cut(s, sizeof s, service);
    if (strcmp(h, m.GwyName) == 0 && strcmp(s, m.GwyService) == 0)
        return 0;
    // The open connection leads to the old gateway. Kept, it would carry the next command there,
    // because GwMonRequest connects only when the socket is invalid.
    if (m.GwySocket != NI_INVALID_HDL)
        GwMonReleaseGwConnection(&m.GwySocket);
    if (ct_level >= 2) {
        // The old name is copied out before host_txt runs again for the new one, so the trace line
        // does not depend on both results staying valid together.
        char old[GW_MON_HOST_LN];
        copy_cut(old, sizeof old, host_txt(m.GwyName));
        CPIC_TRC(2, "%s: %s/%s >> %s/%s\n", fn, old, m.GwyService, host_txt(h), s);
    }
    memcpy(m.GwyName, h, sizeof h);
    memcpy(m.GwyService, s, sizeof s);
    if (m.GwyTimeout <= 0) {
        int t = 0;
        m.GwyTimeout = profile_timeout(fn, &t) == 1 ? t + 1 : GW_MON_DEFAULT_TIMEOUT;
    }
    return 0;
}

// Returns 0 even when no target can be found, and then leaves the buffers untouched, so a caller
// should preset them. Names longer than a buffer are cut, and either buffer may be null.
int GwMonGetGwhost(char *host, int hostSize, char *service, int serviceSize)
{
    GW_MON_STATE &m = gw_mon_state;
    if (m.GwyName[0] == 0)
        GwMonReadProfile();
    if (host != nullptr && hostSize > 0 && m.GwyName[0] != 0)
        copy_cut(host, (size_t)hostSize, m.GwyName);
    if (service != nullptr && serviceSize > 0 && m.GwyService[0] != 0)
        copy_cut(service, (size_t)serviceSize, m.GwyService);
    return 0;
}

// ---- the connection ----

NI_RC GwMonConn(const char *host, const char *service, int timeout, NI_HDL *hdl)
{
    static const char fn[] = "GwMonConn";
    ni_start();
    NI_HDL h = NI_INVALID_HDL;
    NI_RC rc = NiConnect(host != nullptr ? host : "", service != nullptr ? service : "", timeout, &h);
    if (rc != 0) {
        *hdl = NI_INVALID_HDL;
        CPIC_TRC(2, "%s: no connect to gw (%s/%s), %s\n", fn, host_txt(host), service != nullptr ? service : "",
                 NiErrStr(rc));
        return rc;
    }
    *hdl = h;
    return 0;
}

// Can be called again on the same handle: it is set to NI_INVALID_HDL after the close, and an
// invalid handle is not closed. The pointer itself must not be null.
int GwMonReleaseGwConnection(NI_HDL *hdl)
{
    CPIC_TRC(2, "%s: handle=%d\n", "GwMonReleaseGwConnection", *hdl);
    if (*hdl != NI_INVALID_HDL)
        NiCloseHandle(*hdl);
    *hdl = NI_INVALID_HDL;
    return 0;
}

int GwMonDisconnect(void)
{
    GW_MON_STATE &m = gw_mon_state;
    if (m.GwySocket != NI_INVALID_HDL) {
        CPIC_TRC(2, "GwMonDisconnect\n");
        GwMonReleaseGwConnection(&m.GwySocket);
    }
    return 0;
}

// Probes the given gateway, not the one in gw_mon_state, and neither reads nor changes that state.
int GwMonCheckGateway(const char *host, const char *service)
{
    const char *s = service != nullptr ? service : "";
    CPIC_TRC(2, "%s: %s/%s\n", "GwMonCheckGateway", host_txt(host), s);
    ni_start();
    return GwCheck(host != nullptr ? host : "", s);
}

// ---- one command ----

static NI_RC write_request(const unsigned char *request)
{
    int sent = 0;
    return NiWrite(gw_mon_state.GwySocket, request, GW_MON_REQUEST_LN, gw_mon_state.GwyTimeout, &sent);
}

// The gateway may have gone away since the last command (or have been an
// older one that ends a connection after each command): once per command
// the request goes out again on a new connection.
static NI_RC reconnect_and_write(const unsigned char *request)
{
    GW_MON_STATE &m = gw_mon_state;
    // The broken handle is closed first, since GwMonConn overwrites it. If the new connect fails,
    // the socket is left invalid and the connect error is returned.
    GwMonReleaseGwConnection(&m.GwySocket);
    NI_RC rc = GwMonConn(m.GwyName, m.GwyService, m.GwyTimeout, &m.GwySocket);
    return rc != 0 ? rc : write_request(request);
}

// Sends one command block of GW_MON_CMD_LN bytes and, if wait is set, reads one answer packet. The
// result is 0, GW_MONITOR_DISABLED or the error of the step that failed. A failed write or read
// closes the connection, so the next command starts on a new one.
int GwMonRequest(const unsigned char *command, void *answer, int size, int *received, int wait)
{
    static const char fn[] = "GwMonRequest";
    GW_MON_STATE &m = gw_mon_state;
    // Cleared before the first check, so the caller finds 0 after any early return.
    if (received != nullptr)
        *received = 0;
    if (command == nullptr || size < 0 || (answer == nullptr && size > 0))
        return NIEINVAL;
    int rc = GwMonReadProfile();
    if (rc != 0) {
        CPIC_TRC_ERR(MODULE, "%s: GwMonReadProfile failed", fn);
        return rc;
    }
    char name[CPIC_NAME_LN];
    GwGetCmdStr(command[0], name);
    CPIC_TRC(2, "%s: command=%s\n", fn, name);
    if (m.GwySocket == NI_INVALID_HDL && (rc = GwMonConn(m.GwyName, m.GwyService, m.GwyTimeout, &m.GwySocket)) != 0)
        return rc;

    // Byte 0 holds 2, byte 1 the connect type SEND_CMD (9), and the command block starts at byte
    // 2; the rest stays zero.
    unsigned char request[GW_MON_REQUEST_LN];
    memset(request, 0, sizeof request);
    request[0] = 2;
    request[1] = SEND_CMD;
    memcpy(request + 2, command, GW_MON_CMD_LN);
    // Remembers that the one reconnect was used for the write, so a broken read afterwards is
    // reported instead of starting another round.
    bool reconnected = false;
    rc = write_request(request);
    if (rc == NIECONN_BROKEN) {
        CPIC_TRC(2, "%s: try old monitor\n", fn);
        reconnected = true;
        rc = reconnect_and_write(request);
    }
    if (rc != 0) {
        CPIC_TRC_ERR(MODULE, "%s: NiWrite failed, rc: %s", fn, NiErrStr(rc));
        CPIC_TRC_ERR(MODULE, "%s: command=%s", fn, name);
        GwMonReleaseGwConnection(&m.GwySocket);
        return rc;
    }
    // Without wait, 0 means that the request was written, not that the gateway carried it out. The
    // connection stays open for the next command.
    if (!wait)
        return 0;

    int got = 0;
    rc = read_packet(fn, m.GwySocket, answer, size, m.GwyTimeout, &got);
    // A write can succeed on a connection the gateway has already closed, and the break then shows
    // up at the read. The request must be sent again before the second read, or there would be
    // nothing to answer.
    if (rc == NIECONN_BROKEN && !reconnected) {
        CPIC_TRC(2, "%s: try old monitor\n", fn);
        rc = reconnect_and_write(request);
        if (rc == 0)
            rc = read_packet(fn, m.GwySocket, answer, size, m.GwyTimeout, &got);
    }
    bool cut = false;
    if (rc == NIETOO_SMALL) {
        // The caller gets what fits; the rest of the packet is dropped with
        // the connection, or the next command would read it as its answer.
        CPIC_TRC(2, "%s: answer longer than %d bytes, cut\n", fn, size);
        GwMonReleaseGwConnection(&m.GwySocket);
        cut = true;
        rc = 0;
    } else if (rc != 0) {
        CPIC_TRC_ERR(MODULE, "%s: NiRead failed, rc: %s", fn, NiErrStr(rc));
        CPIC_TRC_ERR(MODULE, "%s: command=%s", fn, name);
        // An answer that comes after all would be taken for the next one.
        GwMonReleaseGwConnection(&m.GwySocket);
        return rc;
    }
    // After a cut the buffer counts as full, so table reports exactly max entries. In the other
    // case a length outside 0 to size counts as an empty answer.
    if (cut)
        got = size;
    else if (got < 0 || got > size)
        got = 0;
    if (received != nullptr)
        *received = got;

    // An empty answer is an empty table, or a gateway whose monitor is off:
    // the statistics always hold something while it is on.
    if (got == 0 && !cut && !m.statisticCheck) {
        // The probe is a read of the statistics with 0xFF in both parameter bytes, sent through
        // this same method.
        unsigned char block[GW_MON_CMD_LN] = {GW_MON_READ_STATISTIC, 0xFF, 0xFF};
        unsigned char statistic[GW_MON_STATISTIC_LN];
        int statGot = 0;
        // Keeps the nested call from probing in turn: with the monitor off its answer is empty as
        // well, and the calls would never end. The flag must be cleared again before any return,
        // or later empty answers would go unchecked.
        m.statisticCheck = 1;
        rc = GwMonRequest(block, statistic, sizeof statistic, &statGot, 1);
        m.statisticCheck = 0;
        // The caller's own command succeeded, but an error of the probe is returned in its place.
        if (rc != 0)
            return rc;
        if (statGot == 0) {
            CPIC_TRC(2, "%s: monitor disabled\n", fn);
            return GW_MONITOR_DISABLED;
        }
    }
    return 0;
}

// ---- the command operations ----

// The command block; a parameter that its 16-bit field cannot carry would
// name another connection or table entry, so it is refused.
static bool make_block(const char *fn, unsigned char *block, int command, int param, const unsigned char *data,
                       int dataLength)
{
    // -1 stands for no parameter; 0 to 65535 fit the field. Without the check 65537 would be sent
    // as 1.
    if (param < -1 || param > 0xFFFF) {
        CPIC_TRC_ERR(MODULE, "%s: parameter %d out of range", fn, param);
        return false;
    }
    // Layout: byte 0 the command, bytes 1-2 the parameter with its high byte first, data from byte
    // 3. Connection 300 is sent as 01 2C. The length of the data is not checked here, so it must
    // fit behind byte 3.
    memset(block, 0, GW_MON_CMD_LN);
    block[0] = (unsigned char)command;
    put_be16(block + 1, param == -1 ? GW_MON_NO_PARAM : (unsigned)param);
    if (data != nullptr)
        memcpy(block + 3, data, (size_t)dataLength);
    return true;
}

// Common path of the monitor commands: builds the block, sends it and traces a failure under the
// caller's name. A parameter out of range ends here with NIEINVAL, before any connection is
// opened.
static int command(const char *fn, int cmd, int param, const unsigned char *data, int dataLength, void *answer,
                   int size, int *received, int wait)
{
    unsigned char block[GW_MON_CMD_LN];
    if (!make_block(fn, block, cmd, param, data, dataLength))
        return NIEINVAL;
    int rc = GwMonRequest(block, answer, size, received, wait);
    if (rc != 0)
        CPIC_TRC_ERR(MODULE, "%s: GwMonRequest failed", fn);
    return rc;
}

// For commands whose answer is not awaited: the result covers the sending alone.
static int plain(const char *fn, int cmd, int param = -1)
{
    return command(fn, cmd, param, nullptr, 0, nullptr, 0, nullptr, 0);
}

// A table: at most max entries; the count is of whole entries received, so
// it never exceeds max and every counted entry lies in what was received.
static int table(const char *fn, int cmd, int param, void *buffer, int max, int *count, int entry)
{
    if (count != nullptr)
        *count = 0;
    CPIC_TRC(2, "%s: max_entries=%d\n", fn, max);
    // The division keeps max * entry below from overflowing an int: with entries of 100 bytes, max
    // may be at most 21474836. A null buffer is accepted only together with max 0.
    if (max < 0 || max > INT_MAX / entry || (buffer == nullptr && max > 0)) {
        CPIC_TRC_ERR(MODULE, "%s: no room for %d entries", fn, max);
        return NIEINVAL;
    }
    int got = 0;
    int rc = command(fn, cmd, param, nullptr, 0, buffer, max * entry, &got, 1);
    if (rc != 0)
        return rc;
    // Integer division drops a partial entry at the end: 250 bytes received with entries of 100
    // count as 2.
    int n = got / entry;
    if (count != nullptr)
        *count = n;
    CPIC_TRC(2, "%s: count=%d\n", fn, n);
    return 0;
}

int GwMonDeleteConnection(int conn)
{
    CPIC_TRC(2, "%s: connection=%d\n", "GwMonDeleteConnection", conn);
    return plain("GwMonDeleteConnection", GW_MON_DELETE_CONN, conn);
}

int GwMonCancelConnection(int conn)
{
    CPIC_TRC(2, "%s: connection=%d\n", "GwMonCancelConnection", conn);
    return plain("GwMonCancelConnection", GW_MON_CANCEL_CONN, conn);
}

int GwMonResetErrorCount(int conn)
{
    CPIC_TRC(2, "%s: connection=%d\n", "GwMonResetErrorCount", conn);
    // A connection of -1 selects the command that resets the counters of all connections, and the
    // same -1 then goes out as no parameter.
    return plain("GwMonResetErrorCount", conn == -1 ? GW_MON_RST_ALL_ERR_CNT : GW_MON_RST_SINGLE_ERR_CNT, conn);
}

int GwMonIncreaseTrace(void) { return plain("GwMonIncreaseTrace", GW_MON_INCREASE_TRACE); }
int GwMonDecreaseTrace(void) { return plain("GwMonDecreaseTrace", GW_MON_DECREASE_TRACE); }
int GwMonResetTrace(void) { return plain("GwMonResetTrace", GW_MON_RESET_TRACE); }
int GwMonSuicide(void) { return plain("GwMonSuicide", GW_MON_SUICIDE); }
int GwMonRefreshSecurity(void) { return plain("GwMonRefreshSecurity", GW_MON_REFRESH_SEC_INFO); }

// Entries are sized and counted in the same unit: counted in a smaller one,
// a full buffer would give more entries than it has room for.
int GwMonDispSecInfo(void *buffer, int max, int *count)
{
    return table("GwMonDispSecInfo", GW_MON_READ_SEC_INFO, -1, buffer, max, count, GW_MON_SEC_INFO_LN);
}

int GwMonDispGwSysTbl(void *buffer, int max, int *count, int index)
{
    // The index travels in the parameter field of the block, so -1 sends none.
    return table("GwMonDispGwSysTbl", GW_MON_READ_GWSYS_TBL, index, buffer, max, count, GW_MON_GWSYS_LN);
}

int GwMonDispGwSysTbl2(void *buffer, int max, int *count, int index)
{
    return table("GwMonDispGwSysTbl2", GW_MON_READ_GWSYS_TBL2, index, buffer, max, count, GW_MON_GWSYS2_LN);
}

int GwMonActivateStatistic(void) { return plain("GwMonActivateStatistic", GW_MON_ACT_STATISTIC); }
int GwMonDeactivateStatistic(void) { return plain("GwMonDeactivateStatistic", GW_MON_DEACT_STATISTIC); }
int GwMonResetStatistic(void) { return plain("GwMonResetStatistic", GW_MON_RESET_STATISTIC); }

// The buffer must have room for GW_MON_STATISTIC_LN bytes. The gateway may send fewer, and the
// length out tells how many are valid; it is 0 after a failure.
int GwMonIDispStatistic(void *buffer, int *length)
{
    if (length != nullptr)
        *length = 0;
    int got = 0;
    int rc = command("GwMonIDispStatistic", GW_MON_READ_STATISTIC, -1, nullptr, 0, buffer, GW_MON_STATISTIC_LN,
                     &got, 1);
    if (rc == 0 && length != nullptr)
        *length = got;
    return rc;
}

int GwMonDispStatistic(void *buffer) { return GwMonIDispStatistic(buffer, nullptr); }

int GwMonDispParameter(void *buffer, int max, int *count)
{
    return table("GwMonDispParameter", GW_MON_READ_PARAMETER, -1, buffer, max, count, GW_MON_PARAMETER_LN);
}

int GwMonDispConnTbl(void *buffer, int max, int *count)
{
    return table("GwMonDispConnTbl", GW_MON_READ_CONN_TBL, -1, buffer, max, count, GW_MON_CONN_LN);
}

int GwMonDispProcTbl(void *buffer, int max, int *count)
{
    return table("GwMonDispProcTbl", GW_MON_READ_PROC_TBL, -1, buffer, max, count, GW_MON_PROC_LN);
}

// The buffer must hold GW_MON_CONN_ATTR_LN bytes. The received length is not passed on, so a short
// answer cannot be told from a full one.
int GwMonConnAttributes(void *buffer, int conn)
{
    CPIC_TRC(2, "%s: conn=%d\n", "GwMonConnAttributes", conn);
    return command("GwMonConnAttributes", GW_MON_READ_CONN_ATTR, conn, nullptr, 0, buffer, GW_MON_CONN_ATTR_LN,
                   nullptr, 1);
}

int GwMonConnPartner(void *buffer, const unsigned char *convId)
{
    static const char fn[] = "GwMonConnPartner";
    if (convId == nullptr)
        return NIEINVAL;
    // Eight characters of the conversation id and a terminator.
    char id[9];
    CPIC_TRC(2, "%s: convid %s\n", fn, SAP_CMPRCONVID(convId, id));
    // The connection is named by its conversation id, not by an index: the parameter field stays
    // unset and the 8 id bytes go into block bytes 3-10.
    return command(fn, GW_MON_GET_CONN_PARTNER, -1, convId, 8, buffer, GW_MON_CONN_PARTNER_LN, nullptr, 1);
}

int GwMonMemoryUsage(void *buffer, int max, int *count)
{
    return table("GwMonMemoryUsage", GW_MON_READ_MEMORY, -1, buffer, max, count, GW_MON_MEMORY_LN);
}

int GwMonRequestBlock(void *buffer, int max, int *count, int block)
{
    CPIC_TRC(2, "%s: block=%d\n", "GwMonRequestBlock", block);
    return table("GwMonRequestBlock", GW_MON_READ_REQ_BLK, block, buffer, max, count, GW_MON_REQ_BLK_LN);
}

int GwMonDumpNiBuffer(void) { return plain("GwMonDumpNiBuffer", GW_MON_DUMP_NIBUFFER); }
int GwMonResetNiBuffer(void) { return plain("GwMonResetNiBuffer", GW_MON_RESET_NIBUFFER); }
int GwMonActivateExtPgmTrace(void) { return plain("GwMonActivateExtPgmTrace", GW_MON_ACT_EXTPGM_TRACE); }
int GwMonDeactivateExtPgmTrace(void) { return plain("GwMonDeactivateExtPgmTrace", GW_MON_DEACT_EXTPGM_TRACE); }

int GwMonActivateConnTrace(int conn)
{
    CPIC_TRC(2, "%s: conn=%d\n", "GwMonActivateConnTrace", conn);
    return plain("GwMonActivateConnTrace", GW_MON_ACT_CONN_TRACE, conn);
}

int GwMonDeactivateConnTrace(int conn)
{
    CPIC_TRC(2, "%s: conn=%d\n", "GwMonDeactivateConnTrace", conn);
    return plain("GwMonDeactivateConnTrace", GW_MON_DEACT_CONN_TRACE, conn);
}

int GwMonDumpInfo(void *buffer, int size, int index, int action, int destination)
{
    static const char fn[] = "GwMonDumpInfo";
    char name[CPIC_NAME_LN];
    CPIC_TRC(2, "%s: action=%s, index=%d, dest=%d\n", fn, GwMonDumpText(action, name), index, destination);
    // The action has two bytes in the block and the destination one; a larger value would lose its
    // high bits and ask for something else.
    if (action < 0 || action > 0xFFFF || destination < 0 || destination > 0xFF) {
        CPIC_TRC_ERR(MODULE, "%s: action or destination out of range", fn);
        return NIEINVAL;
    }
    // Action 2 with destination 1 becomes 00 02 01 in block bytes 3-5; the index goes into the
    // parameter field.
    unsigned char data[3] = {(unsigned char)(action >> 8), (unsigned char)action, (unsigned char)destination};
    int got = 0;
    int rc = command(fn, GW_MON_DUMP, index, data, sizeof data, buffer, size, &got, 1);
    if (rc == 0)
        CPIC_TRC(2, "%s: received %d bytes\n", fn, got);
    return rc;
}

// Answer bytes 3-4 hold the gateway's result; a shorter answer has none.
static int delete_command(const char *fn, int cmd, int param)
{
    unsigned char answer[GW_MON_DELETE_ANSWER_LN];
    int got = 0;
    int rc = command(fn, cmd, param, nullptr, 0, answer, sizeof answer, &got, 1);
    if (rc != 0)
        return rc;
    if (got < GW_MON_DELETE_ANSWER_LN) {
        CPIC_TRC_ERR(MODULE, "%s: incomplete answer from gw (%d bytes)", fn, got);
        return INTERNAL_ERROR;
    }
    // The cast to 16 bits restores the sign: FF FE is 65534 as an int and is returned as -2.
    return (int16_t)(answer[3] << 8 | answer[4]);
}

int GwMonDeleteClient(int client)
{
    CPIC_TRC(2, "%s: client=%d\n", "GwMonDeleteClient", client);
    return delete_command("GwMonDeleteClient", GW_MON_DELETE_CLIENT, client);
}

int GwMonDeleteRemGw(int gateway)
{
    CPIC_TRC(2, "%s: remote gateway=%d\n", "GwMonDeleteRemGw", gateway);
    return delete_command("GwMonDeleteRemGw", GW_MON_DELETE_REMGW, gateway);
}

// ---- registrations ----

static int reg_query(const char *fn, GW_CONN_TYPE type, const char *programId, GW_MON_REG_RESULT *result)
{
    GW_MON_STATE &m = gw_mon_state;
    if (result != nullptr)
        result->counter[0] = result->counter[1] = 0;
    int rc = GwMonReadProfile();
    if (rc != 0) {
        CPIC_TRC_ERR(MODULE, "%s: GwMonReadProfile failed", fn);
        return rc;
    }
    char myHost[255];
    // A failed lookup of the own host name does not stop the query; a fixed text takes its place.
    if (NiMyHostName(myHost, sizeof myHost) != 0)
        snprintf(myHost, sizeof myHost, "Unknown");
    const char *tp = programId != nullptr ? programId : "";
    // At most 64 characters are traced, however long the id is. An id that does not fit the
    // registration block is refused by GwIConnect before it connects.
    CPIC_TRC(2, "%s: tp=>%.*s<\n", fn, (int)strnlen(tp, 64), tp);
    ni_start();
    NI_HDL hdl = NI_INVALID_HDL, hdl2 = NI_INVALID_HDL;
    rc = GwIConnect(type, m.GwyName, nullptr, m.GwyService, myHost, nullptr, tp, nullptr, &hdl, &hdl2, nullptr,
                    nullptr, nullptr, m.GwyTimeout, 0, nullptr, -1, nullptr, nullptr);
    if (rc != 0) {
        CPIC_TRC(2, "%s: no connect to gw (%s/%s)\n", fn, host_txt(m.GwyName), m.GwyService);
        return rc;
    }
    // The same answer as the registration queries of the CPI-C layer: four
    // counters in exactly 8 bytes, anything else is no answer.
    short counters[4];
    rc = GwIReadNoRegAnsw(hdl, m.GwyTimeout, counters);
    NiCloseHandle(hdl);
    // The first two of the four counters are passed on.
    if (rc == 0 && result != nullptr) {
        result->counter[0] = counters[0];
        result->counter[1] = counters[1];
    }
    return rc;
}

int GwMonCancelRegPrgm(const char *programId, GW_MON_REG_RESULT *result)
{
    return reg_query("GwMonCancelRegPrgm", CANCEL_REGISTER_TP, programId, result);
}

int GwMonGetNoRegPrgm(const char *programId, GW_MON_REG_RESULT *result)
{
    return reg_query("GwMonGetNoRegPrgm", GET_NO_REGISTER_TP, programId, result);
}

// ---- parameter changes ----

const char *GwMonGetChangeParamError(int code)
{
    // The text lies in a static buffer that the next call overwrites, so a caller that keeps it
    // must copy it. 16 bytes hold the longest int, the 11 characters of -2147483648.
    static char text[16];
    snprintf(text, sizeof text, "%d", code);
    return text;
}

// A valid answer starts with "CONT", followed by 00 01, and carries its result in bytes 8-11. The
// length is tested first, so a short answer is not read past its end. The result out is set only
// when the answer is valid.
int GwMonICheckContAnsw(const unsigned char *answer, int length, int32_t *result)
{
    if (answer == nullptr || length < GW_MON_CONT_ANSWER_LN || memcmp(answer, "CONT", 4) != 0 || answer[4] != 0 ||
        answer[5] != 1)
        return -1;
    if (result != nullptr)
        *result = get_be32(answer + 8);
    return 0;
}

// Sends one CONT block on a connection of its own and returns the result the gateway reports.
// Local and network errors come back through the same int, and -1 also stands for an answer that
// is not valid.
int GwSendCont(const unsigned char *block, int length)
{
    static const char fn[] = "GwSendCont";
    GW_MON_STATE &m = gw_mon_state;
    // The smallest block is the 8-byte head: "CONT", two bytes of type and two of length. The
    // trace below reads the type from bytes 4-5.
    if (block == nullptr || length < 8)
        return NIEINVAL;
    int rc = GwMonReadProfile();
    if (rc != 0) {
        CPIC_TRC_ERR(MODULE, "%s: GwMonReadProfile failed", fn);
        return rc;
    }
    ni_start();
    NI_HDL hdl = NI_INVALID_HDL;
    NI_RC nrc = NiConnect(m.GwyName, m.GwyService, m.GwyTimeout, &hdl);
    if (nrc != 0) {
        CPIC_TRC(2, "%s: no connect to gw (%s/%s)\n", fn, host_txt(m.GwyName), m.GwyService);
        return nrc;
    }
    CPIC_TRC(2, "%s: send cont %d\n", fn, block[4] << 8 | block[5]);
    int sent = 0;
    nrc = NiWrite(hdl, block, length, m.GwyTimeout, &sent);
    if (nrc != 0) {
        CPIC_TRC_ERR(MODULE, "%s: NiWrite failed, rc: %d", fn, nrc);
        NiCloseHandle(hdl);
        return nrc;
    }
    unsigned char answer[GW_MON_CONT_ANSWER_LN];
    int got = 0;
    nrc = read_packet(fn, hdl, answer, sizeof answer, m.GwyTimeout, &got);
    // Closed before the read result is looked at, so the error returns below have no handle left
    // to release.
    NiCloseHandle(hdl);
    if (nrc != 0) {
        CPIC_TRC_ERR(MODULE, "%s: NiRead failed, rc: %d", fn, nrc);
        return nrc;
    }
    int32_t result = 0;
    if (GwMonICheckContAnsw(answer, got, &result) != 0) {
        CPIC_TRC_ERR(MODULE, "%s: no valid answer from gw (%d bytes)", fn, got);
        return -1;
    }
    CPIC_TRC(2, "%s: received rc %d from gw\n", fn, result);
    return result;
}

// Records the error for the CPI-C layer and returns the same code, so the caller can leave with it
// directly.
static int conversion_failed(const char *field, int code)
{
    CPIC_ERR(GW_COMP, CPIC_COMP_VERSION, MODULE, CPIC_RC_NET_CONV, field, code);
    return CPIC_RC_NET_CONV;
}

// Sends a parameter's new value to the gateway. A null value is sent as an empty one, while a
// missing name is refused. Name and value are checked before the block is built, so a refusal
// opens no connection.
int GwMonChangeParameter(const char *name, const char *value)
{
    static const char fn[] = "GwMonChangeParameter";
    if (name == nullptr || name[0] == 0) {
        CPIC_TRC_ERR(MODULE, "%s: no parameter name", fn);
        return GW_MON_NOT_CHANGEABLE;
    }
    if (value == nullptr)
        value = "";
    // The block has room for 64 characters and a terminator; a gateway that
    // found none would read on into the value.
    if (strlen(name) > GW_MON_PARAM_MAX) {
        CPIC_TRC_ERR(MODULE, "%s: %s not changeable name too long", fn, name);
        return GW_MON_NOT_CHANGEABLE;
    }
    if (strlen(value) > GW_MON_PARAM_MAX) {
        CPIC_TRC_ERR(MODULE, "%s: %s not changeable value %s too long", fn, name, value);
        return GW_MON_NOT_CHANGEABLE;
    }
    unsigned char block[GW_MON_CONT_LN];
    memset(block, 0, sizeof block);
    memcpy(block, "CONT", 4);
    // Together with the zero in byte 4 this makes the type 2; the answer to it carries type 1.
    block[5] = 2;
    put_be16(block + 6, GW_MON_CONT_LN);
    int copied = 0;
    // The name has the 65 bytes from 8 to 72 and the value those from 73 to 137, as 8 + 65 is 73.
    // Changing one width moves whatever follows it.
    int crc = GwCpyUcToNet((char *)block + 8, &copied, 65, name, (int)strlen(name), 1, 0);
    if (crc != 0)
        return conversion_failed("parameter name", crc);
    crc = GwCpyUcToNet((char *)block + 73, &copied, 65, value, (int)strlen(value), 1, 0);
    if (crc != 0)
        return conversion_failed("parameter value", crc);
    int rc = GwSendCont(block, sizeof block);
    if (rc != 0)
        CPIC_TRC_ERR(MODULE, "%s: GwSendCont failed", fn);
    return rc;
}
