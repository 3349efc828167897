// Internals of the network interface shared by its units: the handle table
// and its rows, the per-thread state, the error rule, framing and waiting,
// control packets, the connection lifecycle, name resolution, parameters,
// the buffered layer and routes. Not for callers outside the NI.
#ifndef NIXXI_H
#define NIXXI_H

#include <sys/select.h>

#include <cstdarg>

#include "dptrace.h"
#include "ni.h"
#include "niuxi.h"

// ---- handle table ----

// Row states.
#define NI_FREE 1
#define NI_INITIAL 2
#define NI_CONN_WAIT 3
#define NI_CONNECTED 4
#define NI_LISTEN 5

// Row flags.
#define NI_FL_SINGLE_READ 0x01
#define NI_FL_BLOCK 0x02
#define NI_FL_LOCAL 0x04

struct NITAB_ENTRY;
struct NIBUF_HDL;
struct NIBUF_HOPS;
typedef NI_RC (*NI_HDL_INIT_FN)(NITAB_ENTRY *row);

struct NITAB_ENTRY {
    int socket;                // -1 when none
    int state;                 // NI_FREE ... NI_LISTEN
    int bytes_to_read;         // data bytes of the current packet not yet delivered
    unsigned char hdr_to_read; // length-prefix bytes still to read (0 to 4)
    unsigned char hdr_in[4];
    int bytes_to_write;        // data bytes of the current packet not yet sent
    unsigned char hdr_to_write;
    unsigned char hdr_out[4];
    int check_state;           // 0 none, 1 NiCheck/route set-up waits, 2 NiCheck2 runs
    int wait_count;            // NI_PONGs since the last NiCheck2
    unsigned char flags;       // NI_FL_*
    int version;               // partner's NI version, 0 until known
    NIBUF_HDL *bufhdl;         // buffered state, null for a plain handle
    NI_HDL_INIT_FN initfn;     // listener: applied to every accepted row
    const NIBUF_HOPS *hops;    // buffered operations, null for a plain handle
    NITAB_ENTRY *accepted;     // listener: accepted row not yet taken
    NI_HOSTADR addr;           // partner address (127.0.0.1 for a local connection)
    unsigned short serv;       // partner port, network order
    int local_socket;          // listener: the accompanying Unix-domain socket, -1 none
    bool pong_rest;            // the write in progress is the rest of an answering NI_PONG
};

extern NITAB_ENTRY nitab[NI_MAX_HDLS];
extern int ni_max_sock;
extern int ni_is_initialised;
extern bool ni_init_done;
extern bool ni_tab_initialized;

// Process-wide parameters.
extern int nip_queue_len;
extern int nip_connlocal;
extern int nip_portrange;
extern unsigned short nip_minport;
extern unsigned short nip_maxport;
extern int nip_hsbufmax;
extern int nip_hsbufretry;
extern int nip_hsbufrevret;
extern char nip_uds_path[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
extern const NI_HOSTADR NI_ADDR_ANY;
extern const NI_HOSTADR NI_ADDR_LOCAL;

NITAB_ENTRY *NiPtr(NI_HDL hdl);  // null for -1 and for handles outside the table
NI_HDL NiHdl(const NITAB_ENTRY *row);
bool NiRowOk(const NITAB_ENTRY *row);  // a row of nitab
void NiTabPrepare(void);
void NiSetStat(NITAB_ENTRY *row, int state);
const char *NiStatTxt(int state);
// Public handle check: a handle outside 1..2047 gives "%s: invalid handle (%d)"
// and NIEINVAL recorded; the row otherwise.
NITAB_ENTRY *NiCheckHdl(NI_HDL hdl, const char *function);

// ---- per-thread state ----
#define NI_TXT_BUFS 128
#define NI_TXT_LEN 64
#define NI_SECSTR_LEN 256
#define NI_DGRAM_LEN 1024
struct NI_THR_GLOB {
    NI_MASK maskCopy;          // the last handle mask translated
    fd_set sockMaskCopy;       // and its socket set
    bool maskValid;
    NITAB_ENTRY *dgRecv;
    NITAB_ENTRY *dgSend;
    unsigned char dgBuf[NI_DGRAM_LEN];
    unsigned short lastPort;   // host order
    int txtIdx;
    char txt[NI_TXT_BUFS][NI_TXT_LEN];
    char secStr[NI_SECSTR_LEN];
};
NI_THR_GLOB *NiIGetThrGlob(void);
int NiIThrInit(void);
void NiIThrExit(NI_THR_GLOB *state);
void NiIThrKeyDel(void);
char *NiNextTxt(void);  // next rotating text buffer, or null
void NiClearMaskCopy(void);

// ---- traces and the error rule ----
#define NI_MOD_PUB "nixx"
#define NI_MOD_INT "nixxi_r"
#define NI_MOD_PLAT "niuxi"
#define NI_MOD_BUF "nibuf_r"

void NiErrLine(const char *module, int line, const char *fmt, ...) DP_PRINTF(3, 4);
void NiSysErrLine(const char *module, int line, const char *fmt, ...) DP_PRINTF(3, 4);
void NiTrc(int level, const char *fmt, ...) DP_PRINTF(2, 3);
#define NI_TRC(lvl, ...)                 \
    do {                                 \
        if (ct_level >= (lvl))           \
            NiTrc((lvl), __VA_ARGS__);   \
    } while (0)

// Records code under the NI error rule (kept when a current record holds the
// same code under the NI component). detail is plain text, never a format.
void NiRecord(const char *module, int line, NI_RC code, const char *detail);
// The same for a code passed on from a lower call: an SNC failure keeps any
// current record.
void NiRecordPassed(const char *module, int line, NI_RC code, const char *detail);
// Records a failed system call; always=true writes the record even when one
// with the same code is current.
void NiRecordSys(const char *module, int line, bool logFlag, bool always, NI_RC code, const char *detail,
                 const char *sysCall, int err, const char *arg = nullptr);
// Error line and record in one.
void NiErr(const char *module, int line, NI_RC code, const char *detail, const char *fmt, ...) DP_PRINTF(5, 6);
// Replaces the current record's error text by the code's text with its "%s"
// places filled from a..d (missing ones "?").
void NiReplaceText(NI_RC code, const char *a, const char *b, const char *c, const char *d);
bool NiRecordIs(NI_RC code);  // current record holds code under the NI component

// ---- framing and waiting ----
extern const char *const modstr[3];
NI_RC NiIWrite(NITAB_ENTRY *row, const void *data, int length, int timeout, int mode, int *sent);
NI_RC NiIRead(NITAB_ENTRY *row, void *buffer, int size, int timeout, int mode, int *received);
NI_RC NiISelect(int *count, fd_set *readSet, fd_set *writeSet, int timeout);
NI_RC NiIPeek(NI_HDL hdl, int sock, int timeout, int mode);
// A call's time-out across the several waits it may make: each further wait
// gets only what is left, so that a partner that keeps a call busy (pings to
// answer, accepts that fail) cannot hold it past its time-out. NI_BLOCK
// stays NI_BLOCK and any other negative value is passed on for the wait to
// refuse.
struct NI_WAIT {
    int timeout;
    long long end;  // monotonic milliseconds, when timeout > 0
};
void NiWaitStart(NI_WAIT *wait, int timeout);
int NiWaitLeft(const NI_WAIT *wait);
bool NiWaitSpent(const NI_WAIT *wait);  // a limited time-out with nothing left

// ---- control packets ----
#define NI_PING_TXT "NI_PING"
#define NI_PONG_TXT "NI_PONG"
#define NI_RTERR_TXT "NI_RTERR"
#define NI_CTRL_HDR 20  // header of an NI_RTERR packet before the error information
#define NI_CTRL_MIN 24
#define NI_OPC_ERROR 0
#define NI_OPC_REQUEST 1
#define NI_OPC_ANSWER 2
#define NI_OPC_PING 3
#define NI_OPC_PASS_ASK 4
#define NI_OPC_PASS_PID 5
#define NI_OPC_PASS_DONE 6
// A packet that begins like an error packet but whose fields do not fit it.
#define NI_GETMSG_MALFORMED NIEINTERN

extern const unsigned char ni_pong_pkt[8];
bool NiIsPing(const void *data, int length);
bool NiIsPong(const void *data, int length);
NI_RC NiGetMsg(const void *data, int length, unsigned char *version, int *code, unsigned char *opcode,
               void **opData, int *opLength);
NI_RC NiICheck(NITAB_ENTRY *row, int timeout, bool pong);
NI_RC NiICheck2(NITAB_ENTRY *row, int timeout, int *pending);
NI_RC NiICheck2Cancel(NITAB_ENTRY *row);
NI_RC NiSendErr(NITAB_ENTRY *row, int timeout, NI_RC code);
NI_RC NiSendMsg(NITAB_ENTRY *row, int timeout, unsigned char opcode, const void *data, int length);
NI_RC NiISendMsg(NITAB_ENTRY *row, int timeout, NI_RC code, unsigned char opcode, const void *data, int length);
NI_RC NiIGetXhdl(NI_HDL hdl, NIBUF_HDL **state);
NI_RC NiIGetRawSocket(NITAB_ENTRY *row, int *sock);
int NiIStartProc(const char *program, char *const argv[], bool poll, void *extra);
NI_RC NiProcMsg(NITAB_ENTRY *row, void *packet, int *length);

// ---- connection lifecycle ----
NI_RC NiIListen(unsigned short *service, const NI_HOSTADR *local, NI_HDL *hdl, NI_HDL_INIT_FN initfn);
NI_RC NiIConnect(const NI_HOSTADR *addr, unsigned short service, int timeout, bool pendingAllowed,
                 NITAB_ENTRY **row);
NI_RC NiLowLevCon(NITAB_ENTRY *row, const NI_HOSTADR *addr, unsigned short service, int timeout);
NI_RC NiIAccept(NITAB_ENTRY *listener, int timeout);
NI_RC NiICloseHandle(NITAB_ENTRY **row);
NI_RC NiIShutdownHandle(NITAB_ENTRY *row, int direction);
NI_RC NiCloseAll(void);
NI_RC NiISocket(NITAB_ENTRY *row, unsigned char type, bool local);
int NiMakeSa(NI_SOCKADDR *tcp, NI_SOCKADDR *uds, const NI_HOSTADR *addr, unsigned short service);
bool NiILocalCheck(const NI_HOSTADR *addr);

// ---- parameters, binding, rows ----
NI_RC NiBind(NITAB_ENTRY *row, unsigned short *port, const NI_HOSTADR *addr, bool twin);
NI_RC NiIBind(NITAB_ENTRY *row, unsigned short *port, const NI_HOSTADR *addr, NI_SOCKADDR *sa, bool report);
NI_RC NiCreateHandle(int sock, NITAB_ENTRY **row);
NI_RC NiIBlockMode(NITAB_ENTRY *row, bool on);
int NiIPending(NITAB_ENTRY *row, int direction, bool raw);
NI_RC NiTransMask(NI_MASK *hdlMask, fd_set *sockMask, int count, int direction);
NI_RC NiIDgBind(unsigned short *port);
NI_RC NiIDgReceive(void **data, int *length, int timeout);
NI_RC NiIDgSend(const void *data, int length, const NI_HOSTADR *addr, unsigned short port);
NI_RC NiIInit(void);
NI_RC NiIExit(void);
bool NiUdsPathOk(const char *pattern);

// ---- name resolution ----
NI_RC NiIHostToAddr(const char *name, NI_HOSTADR *addr);
const char *NiIAddrToHost(const NI_HOSTADR *addr, int *local, int mode);
NI_RC NiIServToNo(const char *name, unsigned short *port);
const char *NiINoToServ(unsigned short port, bool cacheOnly);
NI_RC NiIMyHostName(char *buffer, int size);
NI_RC NiIMyAdrVerify(const char *name, NI_HOSTADR *addr, bool full);
NI_RC NiHSBuf(int op);
void NiTrcSin(const NI_SOCKADDR *addr, const char *text);
void NiTrcByteOrder(void);
// Host and service texts for error records: cached name or dotted address /
// cached service name or decimal port; never a new lookup.
const char *NiHostTxtCached(const NI_HOSTADR *addr);
const char *NiServTxtCached(unsigned short port);

// ---- buffered layer ----
#define NIBUF_OFF 0
#define NIBUF_CONN_WAIT 1
#define NIBUF_OK 2
#define NIBUF_ERR 3
#define NIBUF_ACCEPTING 4
#define NIBUF_SENDING 5

struct NIBUF_EXT_OPS;
struct NIBUF_HDL {
    int bufstat;
    unsigned char flags;   // bit 0 output mark; bits 1-3 talk mode saved during a handshake
    int talkmode;
    int handshake;
    NITAB_ENTRY *entry;
    NIBUF_HDL *listNext, *listPrev;
    NIBUF_HDL *selNext, *selPrev;
    int readWanted, writeWanted;
    NIBUF *out;            // oldest packet of the ready part
    NIBUF *outprc;         // oldest packet of the user part
    NIBUF *newest;         // head of the out-queue
    NIBUF *in;             // packet being received
    NIBUF *complete;       // received packet, pending marker, or saved error record
    NI_RC errcode;         // state ERR: the code saved with the record
    int queueLimit;
    int warnLevel;
    int queued;
    NiBufAllocFn allocfn;
    void *extContext;
    const NIBUF_EXT_OPS *extOps;
    NITAB_ENTRY *passing;
};

struct NIBUF_HOPS {
    void (*close)(NIBUF_HDL *state);
    NI_RC (*read)(NIBUF_HDL *state, void *buffer, int size, int timeout, int *copied);
    NI_RC (*write)(NIBUF_HDL *state, const void *data, int length, int timeout, int *accepted);
    NI_RC (*getParam)(NIBUF_HDL *state, NI_PARAM_EX *param);
    NI_RC (*setParam)(NIBUF_HDL *state, NI_PARAM_EX *param);
    NI_RC (*check)(NIBUF_HDL *state, int timeout, int *length, int mode);
};
extern const NIBUF_HOPS nibuf_hops;

struct NIBUF_EXT_OPS {
    void (*close)(NIBUF_HDL *state);
    NI_RC (*getParam)(NIBUF_HDL *state, NI_PARAM_EX *param);
    NI_RC (*setParam)(NIBUF_HDL *state, NI_PARAM_EX *param);
};

extern NIBUF niping;  // the pending marker
NI_RC NiBufHdlInit(NITAB_ENTRY *row);
void NiBufClose(NIBUF_HDL *state);
NI_RC NiBufRead(NIBUF_HDL *state, void *buffer, int size, int timeout, int *copied);
NI_RC NiBufWrite(NIBUF_HDL *state, const void *data, int length, int timeout, int *accepted);
NI_RC NiBufGetParamEx(NIBUF_HDL *state, NI_PARAM_EX *param);
NI_RC NiBufSetParamEx(NIBUF_HDL *state, NI_PARAM_EX *param);
NI_RC NiBufCheck(NIBUF_HDL *state, int timeout, int *length, int mode);
NI_RC NiBufWriteOK(NIBUF_HDL *state, int timeout);
NI_RC NiBufSetStat(NIBUF_HDL *state, int bufstat);
NI_RC NiBufErr(NIBUF_HDL *state, NI_RC code);
void NiBufSetHS(NIBUF_HDL *state, bool on);
NI_RC NiBufIWrite(NIBUF_HDL *state, NIBUF **packet, const void *data, int length, int timeout);
const char *NiBufTxt(int bufstat);
NI_RC NiBufSelect(int *count, fd_set *readSet, fd_set *writeSet, fd_set *savedRead, fd_set *savedWrite,
                  int timeout);
NI_RC NiBufIAccept(NI_HDL listener, int timeout, NI_HDL *hdl, NI_HOSTADR *peer);
// The control opcodes of handle passing on a buffered local connection.
NI_RC NiBufPassAsk(NITAB_ENTRY *row);
NI_RC NiBufPassPid(NITAB_ENTRY *row, int pid);
NI_RC NiBufPassDone(NITAB_ENTRY *row);

// ---- routes ----
#define NI_IROUTE_AREA 10000
#define NI_IROUTE_HDR 24
#define NI_ROUTE_MAXHOPS 255
#define NI_ROUTE_TXT "NI_ROUTE"
#define NI_ROUTE_VERSION 2
#define NI_ROUTER_SERVICE "3299"
// Longest host, service and password a reader of the route record takes.
#define NI_ROUTE_HOST_MAX (NI_ROUTE_HOST_LN - 1)
#define NI_ROUTE_SERV_MAX (NI_ROUTE_SERV_LN - 1)
#define NI_ROUTE_PASS_MAX (NI_ROUTE_PASS_LN - 1)

// The route record as it travels in the "NI_ROUTE" packet (big-endian numbers).
struct NI_IROUTE {
    char eye[9];
    unsigned char rversion;
    unsigned char niversion;
    unsigned char hops;
    unsigned char talkmode;
    unsigned char zero[2];
    unsigned char left;
    unsigned char space[4];
    unsigned char next[4];
    char area[NI_IROUTE_AREA];
};
static_assert(sizeof(NI_IROUTE) == NI_IROUTE_HDR + NI_IROUTE_AREA, "route record layout");

NI_RC NiIHostToRoute(const char *text, const char *service, unsigned char talkmode, NI_IROUTE *route);
NI_IROUTE *NiIInitRoute(NI_IROUTE *route, unsigned char talkmode);
NI_RC NiIRouteAdd(const char *host, const char *service, const char *password, NI_IROUTE *route);
NI_RC NiIRouteGetNxt(NI_IROUTE *route, unsigned char *next, char *host, char *service, char *password, NI_HOSTADR *addr,
                     unsigned short *port, unsigned char *index);
NI_RC NiIRouteToTable(int *count, const char *text, NI_ROUTE_ROW *table, int rows);
NI_RC NiIIrouteToTable(int *count, NI_IROUTE *route, NI_ROUTE_ROW *table, int rows);
NI_RC NiBufIConnect(const char *host, const char *service, const NI_HOSTADR *addr, unsigned short port,
                    int timeout, bool raw, NI_HDL *hdl, bool buffered);

// Route-string tokens: the text between markers. A marker is "/H/", "/S/",
// "/P/" or "/W/"; the value of a marker runs up to the next marker.
enum NiRouteTok { NI_TOK_TEXT, NI_TOK_H, NI_TOK_S, NI_TOK_P, NI_TOK_W };
// Calls fn for the leading text (kind NI_TOK_TEXT, may be empty) and then for
// every marker with its value; stops early when fn returns false.
typedef bool (*NiRouteTokFn)(void *ctx, NiRouteTok kind, const char *value, int length);
void NiRouteScan(const char *text, NiRouteTokFn fn, void *ctx);

static inline void ni_put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
static inline uint32_t ni_get32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

#endif
