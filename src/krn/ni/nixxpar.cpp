// Global parameters, binding with the free-port search and the local twin,
// creation of handle rows, blocking and single-read flags, handle masks,
// handles and sockets, the datagram sockets of a thread, texts for addresses
// and ports, and the start and end of the interface.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errinfo.h"
#include "nixxi.h"

// Keeps the process-wide settings of the interface and manages the rows of nitab, whose index is
// the handle callers use. NiCreateHandle puts a socket into a free row, NiBind gives that row an
// address and, on request, a local twin, and NiTransMask converts between masks of handles and
// masks of sockets. Datagram sockets, the last port tried and the cached mask belong to the
// calling thread and come from NiIGetThrGlob. NiIInit has to run before the rest and NiIExit
// undoes it. Ports passed between functions are in network byte order, while the configured port
// limits are in host order.
#define MOD NI_MOD_INT

// Set by NiIInit and cleared by NiIExit. NiSetParamEx also reads it to decide whether a new
// NIP_HSBUF_MAX needs a rebuild or a first start.
bool ni_init_done = false;
int nip_queue_len = 20;
int nip_connlocal = 1;
int nip_portrange = 0;
// Host byte order, unlike the port arguments of the bind functions. NiBind uses this pair as its
// search range only while nip_portrange is on; otherwise it searches 10000 to 65000.
unsigned short nip_minport = 0;
unsigned short nip_maxport = 1023;
int nip_hsbufmax = 100;
// Seconds; 0 means the retry is switched off.
int nip_hsbufretry = 600;
int nip_hsbufrevret = 1;
// A printf pattern whose %d receives the port. The array is exactly as large as sun_path, so a
// pattern that passes NiUdsPathOk also fits the socket address once expanded.
char nip_uds_path[sizeof(((struct sockaddr_un *)nullptr)->sun_path)] = "/tmp/.sapstream%d";
const NI_HOSTADR NI_ADDR_ANY = {{0, 0, 0, 0}};
const NI_HOSTADR NI_ADDR_LOCAL = {{127, 0, 0, 1}};

// ---- parameters ----

// A parameter value read in the width the parameter has.
static int32_t param_int(const NI_PARAM_EX *p)
{
    // The type tag says which member of value the caller filled. A pointer is read through as an
    // int32_t, and a null pointer counts as 0 instead of failing.
    switch (p->type) {
    case NI_PT_USHORT: return p->value.us;
    case NI_PT_BYTE: return p->value.b;
    case NI_PT_PTR: return p->value.ptr != nullptr ? *(const int32_t *)p->value.ptr : 0;
    default: return p->value.i;
    }
}
static unsigned char param_byte(const NI_PARAM_EX *p)
{
    switch (p->type) {
    case NI_PT_BYTE: return p->value.b;
    case NI_PT_USHORT: return (unsigned char)p->value.us;
    case NI_PT_PTR: return p->value.ptr != nullptr ? *(const unsigned char *)p->value.ptr : 0;
    // Only the low byte of an int survives, so 256 reads as 0 and 257 as 1.
    default: return (unsigned char)p->value.i;
    }
}
static unsigned short param_ushort(const NI_PARAM_EX *p)
{
    switch (p->type) {
    case NI_PT_USHORT: return p->value.us;
    case NI_PT_BYTE: return p->value.b;
    case NI_PT_PTR: return p->value.ptr != nullptr ? *(const unsigned short *)p->value.ptr : 0;
    default: return (unsigned short)p->value.i;
    }
}

// Decides whether a pattern can be handed to a printf call with a single int argument and still
// fit sun_path. Null, a pattern without %d and one with two of them are all refused.
bool NiUdsPathOk(const char *pattern)
{
    if (pattern == nullptr)
        return false;
    // Exactly one conversion, and it is %d: the pattern is used as a format.
    int conversions = 0;
    for (const char *p = pattern; *p != 0; p++) {
        if (*p != '%')
            continue;
        // This also refuses "%%" and a % at the very end, where p[1] is the closing NUL.
        if (p[1] != 'd')
            return false;
        conversions++;
        p++;
    }
    if (conversions != 1)
        return false;
    // The path for the longest port ("65535") must fit sun_path with its NUL.
    size_t longest = strlen(pattern) - 2 + 5;
    // The two characters of %d give way to at most five digits. The default pattern has 17
    // characters, so its longest path has 17 - 2 + 5 = 20. The strict comparison leaves room for
    // the NUL.
    return longest < sizeof nip_uds_path;
}

// Offers the parameter to the buffer layer first and handles it here only if that layer answers
// NIEINVAL. Values out of range are partly corrected and partly refused, depending on the
// parameter.
NI_RC NiSetParamEx(NI_PARAM_EX *p)
{
    if (p == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiSetParam: param %d", -1);
        return NIEINVAL;
    }
    NI_RC rc = NiBufSetParamEx(nullptr, p);
    // Any result other than NIEINVAL, success included, is final. NIEINVAL is taken to mean that
    // the id is not one of the buffer layer's, so the switch below gets its turn.
    if (rc != NIEINVAL)
        return rc;
    switch (p->id) {
    case NIP_PORTRANGE:
        nip_portrange = param_byte(p) != 0;
        NI_TRC(2, "NiSetParam: switch NIP_PORTRANGE %s\n", nip_portrange ? "on" : "off");
        return 0;
    case NIP_MAXPORT:
        nip_maxport = param_ushort(p);
        NI_TRC(2, "NiSetParam: set NIP_MAXPORT %d\n", nip_maxport);
        return 0;
    case NIP_MINPORT:
        nip_minport = param_ushort(p);
        // Binding to port 0 lets the system choose a port, which could lie outside the range, so a
        // requested 0 becomes 1.
        if (nip_minport == 0)
            nip_minport = 1;
        NI_TRC(2, "NiSetParam: set NIP_MINPORT %d\n", nip_minport);
        return 0;
    case NIP_BUF_OPCOD: {
        int v = param_int(p);
        if (v == 0)
            return NiHSBuf(2);
        if (v == 1)
            return NiHSBuf(3);
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiSetParam: NIP_BUF_OPCOD %d", v);
        return NIEINVAL;
    }
    case NIP_HSBUF_MAX: {
        int v = param_int(p);
        if (v < 0) {
            NiErr(MOD, __LINE__, NIEINVAL, "", "NiSetParam: NIP_HSBUF_MAX %d", v);
            return NIEINVAL;
        }
        // Before the start there is no running buffer to replace: the size is stored first, so
        // that the start already finds it.
        if (!ni_init_done) {
            nip_hsbufmax = v;
            return NiInit();
        }
        NI_TRC(2, "NiSetParam: set NIP_HSBUF_MAX %d\n", v);
        // Operation 4 is the one NiIExit uses at the end and operation 1 the one NiIInit uses at
        // the start. The size changes between the two, so the old buffer is handled under its old
        // size and the new one under the new size.
        NiHSBuf(4);
        nip_hsbufmax = v;
        return NiHSBuf(1);
    }
    case NIP_HSBUF_RETRY:
        nip_hsbufretry = param_int(p);
        if (nip_hsbufretry <= 0) {
            nip_hsbufretry = 0;
            NI_TRC(2, "NiSetParam: Switch NIP_HSBUF_RETRY off\n");
        } else {
            NI_TRC(2, "NiSetParam: Set NIP_HSBUF_RETRY to %d seconds.\n", nip_hsbufretry);
        }
        return 0;
    case NIP_HSBUF_REVRET:
        nip_hsbufrevret = param_int(p) != 0;
        NI_TRC(2, "NiSetParam: Switch NIP_HSBUF_RETRY for reverse lookups %s\n", nip_hsbufrevret ? "on" : "off");
        return 0;
    case NIP_FRAGTEST:
        nip_fragtest = param_int(p);
        if (nip_fragtest < 0)
            nip_fragtest = 0;
        if (nip_fragtest != 0)
            NI_TRC(1, "NiSetParam: switch NIP_FRAGTEST to %d\n", nip_fragtest);
        else
            NI_TRC(1, "NiSetParam: switch NIP_FRAGTEST off\n");
        return 0;
    case NIP_CONNLOCAL:
        nip_connlocal = param_byte(p) != 0;
        NI_TRC(2, "NiSetParam: switch NIP_CONNLOCAL %s\n", nip_connlocal ? "on" : "off");
        return 0;
    case NIP_UDS_PATH: {
        if (p->type != NI_PT_TEXT || p->value.ptr == nullptr) {
            NiErr(MOD, __LINE__, NIEINVAL, "", "NiSetParam: NULL argument for param NIP_UDS_PATH");
            return NIEINVAL;
        }
        const char *text = (const char *)p->value.ptr;
        // The bounded strnlen comes first, so text without a NUL within the array size is refused
        // before NiUdsPathOk scans it with unbounded string functions.
        if (strnlen(text, sizeof nip_uds_path) >= sizeof nip_uds_path - 1 || !NiUdsPathOk(text)) {
            NiErr(MOD, __LINE__, NIEINVAL, "", "NiSetParam: Path too long for param NIP_UDS_PATH");
            return NIEINVAL;
        }
        // The pattern is passed as an argument to "%s", not as the format, so its own %d is stored
        // unexpanded.
        snprintf(nip_uds_path, sizeof nip_uds_path, "%s", text);
        NI_TRC(2, "NiSetParam: Set UDS path to %s\n", nip_uds_path);
        return 0;
    }
    case NIP_QUEUE_LEN:
        nip_queue_len = param_int(p);
        // The queue length has a floor of 5: values of 4 or less, negative ones included, are
        // raised to it.
        if (nip_queue_len <= 4)
            nip_queue_len = 5;
        NI_TRC(2, "NiSetParam: set NIP_QUEUE_LEN to %d\n", nip_queue_len);
        return 0;
    default:
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiSetParam: param %d", p->id);
        return NIEINVAL;
    }
}

// Wraps a plain int in a NI_PARAM_EX and passes it on. NIP_UDS_PATH cannot be set this way,
// because it demands the type NI_PT_TEXT.
NI_RC NiSetParam(int id, int32_t value)
{
    NI_PARAM_EX p;
    memset(&p, 0, sizeof p);
    p.id = (unsigned char)id;
    p.type = NI_PT_INT;
    p.value.i = value;
    // The id field is a byte. An id of 300 would be cut to 44 and could change a different
    // parameter, so an id that does not survive the cast is refused.
    if (id != p.id) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiSetParam: param %d", id);
        return NIEINVAL;
    }
    return NiSetParamEx(&p);
}

// Asks the buffer layer first, as NiSetParamEx does. For numeric parameters the function sets
// p->type itself, and the caller must read the member of value which that type names.
NI_RC NiGetParamEx(NI_PARAM_EX *p)
{
    if (p == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiGetParam: param %d", -1);
        return NIEINVAL;
    }
    NI_RC rc = NiBufGetParamEx(nullptr, p);
    if (rc != NIEINVAL) {
        if (rc != 0)
            NiErrLine(MOD, __LINE__, "NiGetParam: NiBufGetParam rc=%d", rc);
        return rc;
    }
    switch (p->id) {
    case NIP_PORTRANGE:
        p->type = NI_PT_BYTE;
        // The whole int is cleared before the narrower member is stored, so nothing of the
        // caller's earlier value stays beside it.
        p->value.i = 0;
        p->value.b = (unsigned char)nip_portrange;
        return 0;
    case NIP_MAXPORT:
    case NIP_MINPORT:
        p->type = NI_PT_USHORT;
        p->value.i = 0;
        p->value.us = p->id == NIP_MAXPORT ? nip_maxport : nip_minport;
        return 0;
    case NIP_HSBUF_MAX:
    case NIP_VERSION:
    case NIP_HSBUF_RETRY:
    case NIP_FRAGTEST:
    case NIP_QUEUE_LEN:
        p->type = NI_PT_INT;
        p->value.i = p->id == NIP_HSBUF_MAX     ? nip_hsbufmax
                     : p->id == NIP_VERSION     ? NI_VERSION
                     : p->id == NIP_HSBUF_RETRY ? nip_hsbufretry
                     : p->id == NIP_FRAGTEST    ? nip_fragtest
                                                : nip_queue_len;
        return 0;
    case NIP_CONNLOCAL:
        p->type = NI_PT_BYTE;
        p->value.i = 0;
        p->value.b = (unsigned char)nip_connlocal;
        return 0;
    case NIP_UDS_PATH:
        // The path is the one parameter for which the caller prepares type and pointer beforehand,
        // since the text is copied into the caller's own memory.
        if (p->type != NI_PT_TEXT || p->value.ptr == nullptr) {
            NiErr(MOD, __LINE__, NIEINVAL, "", "NiGetParamEx: NULL argument for param NIP_UDS_PATH");
            return NIEINVAL;
        }
        // Copies the full array and not just the text, so the caller's buffer must hold at least
        // sizeof nip_uds_path bytes, however short the path is.
        memcpy(p->value.ptr, nip_uds_path, sizeof nip_uds_path);
        return 0;
    default:
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiGetParam: param %d", p->id);
        return NIEINVAL;
    }
}

// The return value carries either the parameter or an error code. NIP_UDS_PATH is refused at once,
// because a text has no int form and there is no buffer to copy it to.
int NiGetParam(int id)
{
    NI_PARAM_EX p;
    memset(&p, 0, sizeof p);
    p.id = (unsigned char)id;
    if (id != p.id || id == NIP_UDS_PATH) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiGetParam: param %d", id);
        return NIEINVAL;
    }
    NI_RC rc = NiGetParamEx(&p);
    if (rc != 0)
        return rc;
    switch (p.type) {
    case NI_PT_BYTE: return p.value.b;
    case NI_PT_USHORT: return p.value.us;
    default: return p.value.i;
    }
}

// ---- binding ----

NI_RC NiIBind(NITAB_ENTRY *row, unsigned short *port, const NI_HOSTADR *addr, NI_SOCKADDR *sa, bool report)
{
    // The port is written into sa on each call, so NiBind can reuse one address for its whole
    // search.
    sa->in.sin_port = *port;
    NiTrcSin(sa, "NiIBind: bind service:");
    NI_RC rc = NiPBind(row->socket, sa, report);
    if (rc != 0) {
        if (!report)
            return rc;
        NiRecord(MOD, __LINE__, rc, "");
        if (rc == NIESERV_USED) {
            const char *name = NiServTxtCached(*port);
            NiErrLine(MOD, __LINE__, "NiIBind: service %s in use", name);
            NiReplaceText(rc, name, nullptr, nullptr, nullptr);
        } else if (rc == NIEMYHOST_VERIFY) {
            NiReplaceText(rc, NiAdrToStr(addr != nullptr ? addr : &NI_ADDR_ANY), nullptr, nullptr, nullptr);
        }
        return rc;
    }
    // Port 0 asked the system to choose. The port it took is read back from the socket and handed
    // to the caller, still in network order.
    if (*port == 0) {
        NI_SOCKADDR own;
        rc = NiPGetPort(row->socket, &own);
        if (rc != 0) {
            NiRecordPassed(MOD, __LINE__, rc, "");
            return rc;
        }
        *port = own.in.sin_port;
        NI_TRC(2, "NiIBind: took service %s\n", NiSrvToStr(*port));
    }
    return 0;
}

// Binds a row to a fixed port, to one the system picks (0) or to one found by a search (0xFFFF),
// and leaves the resulting port in *port. With twin set and no particular address given, it also
// tries to bind a local domain socket for the same port.
NI_RC NiBind(NITAB_ENTRY *row, unsigned short *port, const NI_HOSTADR *addr, bool twin)
{
    if (!NiRowOk(row) || row->socket == -1) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiBind: handle or socket invalid (%d-%d)", NiHdl(row),
              NiRowOk(row) ? row->socket : -1);
        return NIEINVAL;
    }
    NI_SOCKADDR sa;
    NiMakeSa(&sa, nullptr, addr != nullptr ? addr : &NI_ADDR_ANY, *port);
    // 0xFFFF reads the same in both byte orders, so the test needs no conversion.
    if (*port != 0xFFFF) {
        NI_RC rc = NiIBind(row, port, addr, &sa, true);
        if (rc != 0)
            return rc;
    } else {
        NI_THR_GLOB *g = NiIGetThrGlob();
        if (g == nullptr)
            return NIEINTERN;
        int lo = nip_portrange ? nip_minport : 10000;
        int hi = nip_portrange ? nip_maxport : 65000;
        // A thread's first search, or one after the range was changed, finds lastPort outside the
        // limits and starts at the top.
        if (g->lastPort < lo || g->lastPort > hi)
            g->lastPort = (unsigned short)hi;
        bool found = false;
        // Tries each port of the range at most once, hi - lo + 1 in all, which is 55001 for 10000
        // to 65000. If the minimum lies above the maximum, the body does not run and the result is
        // NIENOFREEPORT.
        for (int i = 0; i <= hi - lo; i++) {
            int take = g->lastPort;
            // Steps down before the bind is tried, so the thread's next search starts below this
            // port even when it succeeds. After 65000 comes 64999, and after 10000 the search
            // wraps to 65000.
            g->lastPort = (unsigned short)(take - 1 < lo ? hi : take - 1);
            unsigned short np = htons((unsigned short)take);
            NI_RC rc = NiIBind(row, &np, addr, &sa, false);
            if (rc == 0) {
                *port = np;
                NI_TRC(2, "NiBind: took service %s\n", NiSrvToStr(np));
                found = true;
                break;
            }
            // Only a port in use justifies trying the next one. Other errors end the search and
            // are recorded here, because NiIBind was told to keep quiet.
            if (rc != NIESERV_USED) {
                NiRecordPassed(MOD, __LINE__, rc, "");
                return rc;
            }
            NI_TRC(2, "NiBind: port %d used...\n", take);
        }
        if (!found) {
            NiErr(MOD, __LINE__, NIENOFREEPORT, "", "NiBind: no free port within min %d max %d", lo, hi);
            return NIENOFREEPORT;
        }
    }
    if (twin && addr == nullptr) {
        NI_SOCKADDR uds;
        NiMakeSa(nullptr, &uds, nullptr, *port);
        // The family shows whether NiMakeSa produced a local address for this port; without one
        // there is no twin to bind.
        if (uds.sa.sa_family == AF_UNIX) {
            NI_RC rc = NiISocket(row, NIP_SOCK_LOCAL, true);
            if (rc != 0)
                return rc;
            rc = NiPBind(row->local_socket, &uds, true);
            if (rc == 0) {
                NiTrcSin(&uds, "NiBind: bind service:");
            } else {
                // A twin that cannot be bound does not fail the call, as the internet socket is
                // already bound. Its socket is closed and the field returns to -1, so that masks
                // and lookups no longer use a closed descriptor.
                nip_sys.close(row->local_socket);
                row->local_socket = -1;
                if (rc == NIESERV_USED)
                    NiReplaceText(rc, NiServTxtCached(*port), nullptr, nullptr, nullptr);
                NI_TRC(1, "WARNING: Could not bind local domain socket, only listening on internet socket\n");
            }
        }
    }
    return 0;
}

// ---- rows ----

NI_RC NiCreateHandle(int sock, NITAB_ENTRY **rowOut)
{
    if (NiIGetThrGlob() == nullptr) {
        if (sock >= 0)
            nip_sys.close(sock);
        return NIEINTERN;
    }
    NiTabPrepare();
    // Row 0 is not handed out, so a new handle is at least 1.
    for (int i = 1; i < NI_MAX_HDLS; i++) {
        NITAB_ENTRY *row = &nitab[i];
        if (row->state != NI_FREE)
            continue;
        memset(row, 0, sizeof *row);
        row->socket = sock;
        row->state = NI_INITIAL;
        row->flags = NI_FL_BLOCK;
        // After the memset this field would be 0, which is a valid descriptor number, so it needs
        // an explicit -1 for "none".
        row->local_socket = -1;
        if (sock > ni_max_sock)
            ni_max_sock = sock;
        NI_TRC(2, "NiCreateHandle: state nihandle-socket %d-%d NI_INITIAL\n", i, sock);
        // NiTransMask caches which sockets belong to a handle mask. A row that now has a different
        // socket makes such a cached translation outdated.
        NiClearMaskCopy();
        *rowOut = row;
        return 0;
    }
    if (sock >= 0)
        nip_sys.close(sock);
    NiErr(MOD, __LINE__, NIEINVAL, "", "NiCreateHandle: no free handle");
    return NIEINVAL;
}

// Switches the socket first and the row's flag afterwards, so a failed system call leaves the flag
// as it was. A row without a socket just records the wish in its flag.
NI_RC NiIBlockMode(NITAB_ENTRY *row, bool on)
{
    if (!NiRowOk(row)) {
        NiErrLine(MOD, __LINE__, "NiIBlockMode: handle invalid (%d)", NiHdl(row));
        return NIEINVAL;
    }
    if (row->socket != -1) {
        NI_RC rc = NiPBlockMode(row->socket, on);
        if (rc != 0) {
            NiRecordPassed(MOD, __LINE__, rc, "");
            return rc;
        }
    }
    if (on)
        row->flags |= NI_FL_BLOCK;
    else
        row->flags &= (unsigned char)~NI_FL_BLOCK;
    NI_TRC(2, "NiIBlockMode: switch %s block-mode for handle %d-%d\n", on ? "on" : "off", NiHdl(row), row->socket);
    return 0;
}

NI_RC NiSetSingleRead(NI_HDL hdl, int on)
{
    // The cast turns a negative handle into a huge number, -1 into 4294967295, so one comparison
    // covers both ends and nitab is not indexed out of bounds.
    if ((unsigned)hdl >= NI_MAX_HDLS || nitab[hdl].socket == -1) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiISetSingleRead: handle or socket invalid (%d-%d)", hdl,
              (unsigned)hdl < NI_MAX_HDLS ? nitab[hdl].socket : -1);
        return NIEINVAL;
    }
    NITAB_ENTRY *row = &nitab[hdl];
    if (on)
        row->flags |= NI_FL_SINGLE_READ;
    else
        row->flags &= (unsigned char)~NI_FL_SINGLE_READ;
    NI_TRC(2, "NiISetSingleRead: switch %s SINGLE READ MODE for handle %d-%d\n", on ? "on" : "off", hdl, row->socket);
    return 0;
}

// An invalid handle yields 0, the same answer as single-read mode switched off.
int NiGetSingleRead(NI_HDL hdl)
{
    if ((unsigned)hdl >= NI_MAX_HDLS || nitab[hdl].socket == -1) {
        NiErrLine(MOD, __LINE__, "NiIGetSingleRead: handle or socket invalid (%d-%d)", hdl,
                  (unsigned)hdl < NI_MAX_HDLS ? nitab[hdl].socket : -1);
        return 0;
    }
    return (nitab[hdl].flags & NI_FL_SINGLE_READ) != 0 ? 1 : 0;
}

// Direction 1 asks for bytes waiting to be read, other values for bytes waiting to be written.
// Unless raw is set, a check function in the row's hops gives the answer in place of the row's own
// counters; its return code is ignored and len stays 0 if it stores nothing.
int NiIPending(NITAB_ENTRY *row, int direction, bool raw)
{
    if (!raw && row->hops != nullptr && row->hops->check != nullptr) {
        int len = 0;
        row->hops->check(row->bufhdl, 0, &len, direction == 1 ? 1 : 2);
        return len;
    }
    return direction == 1 ? row->bytes_to_read : row->bytes_to_write;
}

// ---- masks, handles and sockets ----

NI_RC NiTransMask(NI_MASK *hdlMask, fd_set *sockMask, int count, int direction)
{
    if (direction == 0) {
        if (hdlMask == nullptr) {
            NiErr(MOD, __LINE__, NIEINVAL, "", "NiTransMask: mask = 0");
            return NIEINVAL;
        }
        NI_THR_GLOB *g = NiIGetThrGlob();
        // The same thread often asks for the same mask again, so the last translation is kept. It
        // is reused only if the handle mask matches byte for byte.
        if (g != nullptr && g->maskValid && memcmp(&g->maskCopy, hdlMask, sizeof *hdlMask) == 0) {
            NI_TRC(3, "NiTransMask: translate mask (fast)\n");
            *sockMask = g->sockMaskCopy;
            return 0;
        }
        FD_ZERO(sockMask);
        int taken = 0;
        for (int h = 0; h < NI_MAX_HDLS && taken < count; h++) {
            if (!NiMaskIsSet(hdlMask, h))
                continue;
            taken++;
            // An fd_set has room only for descriptors below FD_SETSIZE, and FD_SET with a larger
            // or negative one would write outside it. Such sockets are left out of the mask.
            if (nitab[h].socket >= 0 && nitab[h].socket < FD_SETSIZE)
                FD_SET(nitab[h].socket, sockMask);
            if (nitab[h].local_socket >= 0 && nitab[h].local_socket < FD_SETSIZE)
                FD_SET(nitab[h].local_socket, sockMask);
        }
        if (g != nullptr) {
            g->maskCopy = *hdlMask;
            g->sockMaskCopy = *sockMask;
            g->maskValid = true;
        }
        NI_TRC(3, "NiTransMask: translate mask (slow)\n");
        return 0;
    }
    if (direction == 1) {
        if (sockMask == nullptr) {
            NiErr(MOD, __LINE__, NIEINVAL, "", "NiTransMask: imask = 0");
            return NIEINVAL;
        }
        NiMaskClear(hdlMask);
        int found = 0;
        // The count limits how many handles are marked, so the scan can stop before the end of the
        // table.
        for (int h = 0; h < NI_MAX_HDLS && found < count; h++) {
            int s = nitab[h].socket, l = nitab[h].local_socket;
            if ((s >= 0 && s < FD_SETSIZE && FD_ISSET(s, sockMask)) ||
                (l >= 0 && l < FD_SETSIZE && FD_ISSET(l, sockMask))) {
                NiMaskSet(hdlMask, h);
                found++;
            }
        }
        return 0;
    }
    NiErr(MOD, __LINE__, NIEINTERN, "", "NiTransMask: orig_mask (%d)", direction);
    return NIEINTERN;
}

NI_RC NiHdlToSock(NI_HDL hdl, int *sock)
{
    // The output is set to -1 before the checks, so a caller that overlooks the error does not go
    // on with an old descriptor.
    if (sock != nullptr)
        *sock = -1;
    if ((unsigned)hdl >= NI_MAX_HDLS || nitab[hdl].socket == -1 || sock == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiHdlToSock: handle or socket invalid (%d-%d)", hdl,
              (unsigned)hdl < NI_MAX_HDLS ? nitab[hdl].socket : -1);
        return NIEINVAL;
    }
    *sock = nitab[hdl].socket;
    return 0;
}

// Searches the table from row 1 and compares only the main socket. The descriptor of a local twin
// is therefore not found.
NI_RC NiSockToHdl(int sock, NI_HDL *hdl)
{
    if (hdl != nullptr)
        *hdl = NI_INVALID_HDL;
    if (sock >= 0 && hdl != nullptr) {
        for (int h = 1; h < NI_MAX_HDLS; h++) {
            if (nitab[h].socket == sock) {
                *hdl = h;
                return 0;
            }
        }
    }
    NiRecord(MOD, __LINE__, NIEINVAL, "");
    return NIEINVAL;
}

// ---- datagrams ----

NI_RC NiIDgBind(unsigned short *port)
{
    NI_THR_GLOB *g = NiIGetThrGlob();
    if (g == nullptr)
        return NIEINTERN;
    if (g->dgRecv != nullptr) {
        NI_TRC(2, "NiIDgBind: nidg_hdl already exists\n");
        NITAB_ENTRY *r = g->dgRecv;
        // The thread's pointer is cleared before the close, so it does not name a closed row if a
        // later step fails.
        g->dgRecv = nullptr;
        NiICloseHandle(&r);
    }
    int s = -1;
    NI_RC rc = NiPSocket(NIP_SOCK_DGRAM, &s);
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiIDgBind: NiPSocket (rc=%d)", rc);
        NiRecordPassed(MOD, __LINE__, rc, "");
        return rc;
    }
    NITAB_ENTRY *row = nullptr;
    rc = NiCreateHandle(s, &row);
    // The socket needs no close here, because NiCreateHandle has already closed it. After a failed
    // NiBind, by contrast, the row exists and has to be closed.
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiIDgBind: NiCreateHandle (rc=%d)", rc);
        return rc;
    }
    rc = NiBind(row, port, nullptr, false);
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiIDgBind: NiBind (rc=%d)", rc);
        NiICloseHandle(&row);
        return rc;
    }
    NiSetStat(row, NI_CONNECTED);
    g->dgRecv = row;
    return 0;
}

// Waits for a datagram and returns a pointer into the thread's own buffer, so the data lasts only
// until the thread's next receive and must not be freed.
NI_RC NiIDgReceive(void **data, int *length, int timeout)
{
    NI_THR_GLOB *g = NiIGetThrGlob();
    if (g == nullptr)
        return NIEINTERN;
    if (g->dgRecv == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIDgReceive: no datagram socket bound");
        return NIEINVAL;
    }
    for (;;) {
        NI_RC rc = NiIPeek(NiHdl(g->dgRecv), -1, timeout, 1);
        if (rc != 0)
            return rc;
        int n = 0;
        rc = NiPRecvFrom(g->dgRecv->socket, g->dgBuf, sizeof g->dgBuf, nullptr, &n);
        if (rc != 0) {
            NiRecordPassed(MOD, __LINE__, rc, "");
            return rc;
        }
        // Datagrams of 0 or 1 bytes count as wakeups and are not delivered as data. What NiIDgSend
        // sends with such a length is seen by this receiver as a wakeup.
        if (n > 1) {
            *data = g->dgBuf;
            *length = n;
            NI_TRC(2, "NiIDgReceive: normal DGRAM received (len %u)\n", (unsigned)n);
            return 0;
        }
        NI_TRC(2, "NiIDgReceive: WAKEUP DGRAM received\n");
        // Looks without waiting for more. Three queued wakeups with nothing behind them give a
        // single NIEWAKEUP; if a real datagram follows them, that one is returned and the wakeups
        // are swallowed.
        rc = NiIPeek(NiHdl(g->dgRecv), -1, 0, 1);
        if (rc == NIETIMEOUT)
            return NIEWAKEUP;
        if (rc != 0)
            return rc;
        timeout = 0;
    }
}

// Creates the thread's sending socket on first use and keeps it for later calls. The port is in
// network byte order.
NI_RC NiIDgSend(const void *data, int length, const NI_HOSTADR *addr, unsigned short port)
{
    NI_THR_GLOB *g = NiIGetThrGlob();
    if (g == nullptr)
        return NIEINTERN;
    if (g->dgSend == nullptr) {
        int s = -1;
        NI_RC rc = NiPSocket(NIP_SOCK_DGRAM, &s);
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "NiIDgSend: NiPSocket (rc=%d)", rc);
            return rc;
        }
        NITAB_ENTRY *row = nullptr;
        rc = NiCreateHandle(s, &row);
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "NiIDgSend: NiCreateHandle (rc=%d)", rc);
            return rc;
        }
        NiSetStat(row, NI_CONNECTED);
        g->dgSend = row;
        NI_TRC(2, "NiIDgSend: init datagram send_handle %d-%d\n", NiHdl(row), s);
    }
    if (data == nullptr || length < 0) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIDgSend: invalid argument");
        return NIEINVAL;
    }
    NI_SOCKADDR sa;
    NiMakeSa(&sa, nullptr, addr, port);
    NiTrcSin(&sa, "NiIDgSend: send dgram to:");
    int sent = 0;
    NI_RC rc = NiPSendTo(g->dgSend->socket, data, length, &sa, &sent);
    if (rc != 0) {
        NITAB_ENTRY *r = g->dgSend;
        // After a failed send the handle is given up, so the next call starts with a fresh socket.
        g->dgSend = nullptr;
        NiICloseHandle(&r);
        NiErrLine(MOD, __LINE__, "NiIDgSend: NiPSendTo rc=%d", rc);
        NiRecordPassed(MOD, __LINE__, rc, "");
        if (rc == NIECONN_REFUSED)
            NiReplaceText(rc, NiHostTxtCached(addr), NiServTxtCached(port), nullptr, nullptr);
        return rc;
    }
    if (sent != length) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiIDgSend: ret: %u, len %u", (unsigned)sent, (unsigned)length);
        return NIEINTERN;
    }
    return 0;
}

NI_RC NiDgGetHdl(NI_HDL *hdl)
{
    NI_THR_GLOB *g = NiIGetThrGlob();
    if (g == nullptr || g->dgRecv == nullptr || hdl == nullptr) {
        NiRecord(MOD, __LINE__, NIEINVAL, "");
        return NIEINVAL;
    }
    *hdl = NiHdl(g->dgRecv);
    return 0;
}

// Takes both rows out of the thread's block before closing them. A thread without a block has
// nothing to free, which counts as success.
NI_RC NiDgFreeResrc(void)
{
    NI_THR_GLOB *g = NiIGetThrGlob();
    if (g == nullptr)
        return 0;
    NITAB_ENTRY *r = g->dgRecv, *s = g->dgSend;
    g->dgRecv = g->dgSend = nullptr;
    if (r != nullptr)
        NiICloseHandle(&r);
    if (s != nullptr)
        NiICloseHandle(&s);
    return 0;
}

// ---- texts and byte order ----

const char *NiAdrToStr(const NI_HOSTADR *addr)
{
    if (addr == nullptr)
        return "0.0.0.0";
    char *t = NiNextTxt();
    if (t == nullptr)
        return "*** ERROR ***";
    snprintf(t, NI_TXT_LEN, "%d.%d.%d.%d", addr->addr[0], addr->addr[1], addr->addr[2], addr->addr[3]);
    return t;
}

const char *NiSrvToStr(unsigned short port)
{
    char *t = NiNextTxt();
    if (t == nullptr)
        return "ERROR";
    snprintf(t, NI_TXT_LEN, "%d", (int)ntohs(port));
    return t;
}

// Shows the two bytes as they lie in memory, then the decimal port: 3200 in network order gives
// "0C.80/3200" and 80 gives "00.50/0080". Unlike NiSrvToStr it returns null when there is no
// buffer.
const char *NiSrvToStrL(unsigned short port)
{
    char *t = NiNextTxt();
    if (t == nullptr)
        return nullptr;
    const unsigned char *b = (const unsigned char *)&port;
    snprintf(t, NI_TXT_LEN, "%2.2X.%2.2X/%4.4d", b[0], b[1], (int)ntohs(port));
    return t;
}

// Both directions are the same byte swap, since swapping twice restores the value: 0x01020304
// becomes 0x04030201 and back. The swap is unconditional, so it matches network order on
// little-endian machines.
uint32_t NiHostINT(uint32_t v) { return __builtin_bswap32(v); }
uint32_t NiNetINT(uint32_t v) { return __builtin_bswap32(v); }
// The shift is done in int and the cast drops the surplus upper byte: 0x0C80 (3200) becomes 0x800C
// (32780).
unsigned short NiHostServno(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }
unsigned short NiNetServno(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }

// ---- start and end ----

NI_RC NiIInit(void)
{
    NiPInit();
    if (ni_init_done)
        return 0;
    NiTabPrepare();
    ni_init_done = true;
    if (nip_uds_path[0] == 0)
        snprintf(nip_uds_path, sizeof nip_uds_path, "%s", "/tmp/.sapstream%d");
    if (NiIGetThrGlob() == nullptr) {
        ni_init_done = false;
        return NIEINTERN;
    }
    char name[256];
    NiIMyHostName(name, sizeof name);
    // Builds the host and service buffer with the size then in nip_hsbufmax, which is why that
    // parameter can be set before the start.
    NiHSBuf(1);
    return 0;
}

// Undoes NiIInit: handles first, then the host and service buffer, then this thread's block and
// last the key. A failure in NiCloseAll does not stop the later steps; its code is returned at the
// end. A second call does nothing.
NI_RC NiIExit(void)
{
    if (!ni_init_done)
        return 0;
    NI_RC rc = NiCloseAll();
    NiHSBuf(4);
    NiIThrExit(nullptr);
    NiIThrKeyDel();
    ni_init_done = false;
    return rc;
}
