// Network interface (NI): numbered connection handles over TCP and local
// (Unix-domain) stream sockets, framed packets with a 4-byte big-endian
// length, ping/pong and error control packets, router routes, name lookups,
// datagrams, and the buffered layer that exchanges whole packets as
// reference-counted network buffers (NIBUF) with an out-queue.
//
// Every function returns 0 or a negative NI_RC unless stated; a failure is
// also written to the developer trace and recorded in the error-information
// record under the component "NI (network interface)". Time-outs are
// milliseconds: NI_BLOCK (-1) waits without limit, 0 does not wait.
#ifndef NI_H
#define NI_H

#include <cstdint>

typedef int NI_HDL;
typedef int NI_RC;

#define NI_INVALID_HDL (-1)
#define NI_BLOCK (-1)
#define NI_MAX_HDLS 2048
#define NI_VERSION 34
#define NI_COMPNAME "NI (network interface)"

// Return codes.
#define NI_OK 0
#define NIEINTERN (-1)
#define NIEHOST_UNKNOWN (-2)
#define NIESERV_UNKNOWN (-3)
#define NIESERV_USED (-4)
#define NIETIMEOUT (-5)
#define NIECONN_BROKEN (-6)
#define NIETOO_SMALL (-7)
#define NIEINVAL (-8)
#define NIEWAKEUP (-9)
#define NIECONN_REFUSED (-10)
#define NIEPING (-11)
#define NIECONN_PENDING (-12)
#define NIEVERSION (-13)
#define NIEMYHOSTNAME (-14)
#define NIENOFREEPORT (-15)
#define NIEMYHOST_VERIFY (-16)
#define NIESNC_FAILURE (-17)
#define NIEOPCODE (-18)
#define NIEQUE_FULL (-19)
#define NIETOO_BIG (-20)
#define NIEACCEPT (-21)
#define NIEPASSED (-22)
// Router codes, sent by a router in its error packets.
#define NIEROUT_HOST_UNKNOWN (-90)
#define NIEROUT_SERV_UNKNOWN (-91)
#define NIEROUT_CONN_REFUSED (-92)
#define NIEROUT_INTERN (-93)
#define NIEROUT_PERM_DENIED (-94)
#define NIEROUT_CONN_BROKEN (-95)
#define NIEROUT_VERSION (-96)
#define NIEROUT_CANCELED (-97)
#define NIEROUT_SHUTDOWN (-98)
#define NIEROUT_INFO_DENIED (-99)
#define NIEROUT_OVERFLOW (-100)
#define NIEROUT_NOCLIENT (-102)
#define NIEROUT_SNC_FAILURE (-104)
// NiCheck2: no answer since the last call (no name, no text).
#define NI_CHECK2_NO_ANSWER (-23)

// Talk modes of a connection.
#define NI_MESG_IO 0  // framed packets
#define NI_RAW_IO 1   // plain byte stream
#define NI_ROUT_IO 2

// An IPv4 address, 4 bytes in network order.
struct NI_HOSTADR {
    unsigned char addr[4];
};

// Parameter record of the global and handle parameters.
#define NI_PT_INT 2     // 32-bit integer in value.i
#define NI_PT_USHORT 5  // unsigned 16-bit value in value.us
#define NI_PT_BYTE 7    // byte flag in value.b
#define NI_PT_TEXT 10   // pointer to a text in value.ptr
#define NI_PT_PTR 11    // pointer to the caller's value in value.ptr
struct NI_PARAM_EX {
    unsigned char id;
    unsigned char type;
    union {
        int32_t i;
        unsigned short us;
        unsigned char b;
        void *ptr;
    } value;
};

// Global parameters (NiSetParam / NiGetParam).
#define NIP_PORTRANGE 1
#define NIP_MAXPORT 2
#define NIP_MINPORT 3
#define NIP_BUF_OPCOD 4
#define NIP_HSBUF_MAX 5
#define NIP_VERSION 6
#define NIP_HSBUF_RETRY 7
#define NIP_HSBUF_REVRET 8
#define NIP_FRAGTEST 9
#define NIP_CONNLOCAL 10
#define NIP_UDS_PATH 11
#define NIP_QUEUE_LEN 12
#define NIP_BUF_MAXHEAP 100

// Handle parameters (NiSetHdlParam / NiGetHdlParam).
#define NIH_TALKMODE 0
#define NIH_SINGLE_READ 1
#define NIH_CHECK_STATE 2
#define NIH_OUT_MARK 3
#define NIH_ALLOC_FN 4
#define NIH_QUEUE_LIMIT 5
#define NIH_WARN_LEVEL 6
#define NIH_BUFSTAT 7

// One row of NiRouteToTable: host name and service, NUL-padded.
#define NI_ROUTE_HOST_LN 60
#define NI_ROUTE_SERV_LN 30
#define NI_ROUTE_PASS_LN 20
struct NI_ROUTE_ROW {
    char host[NI_ROUTE_HOST_LN];
    char serv[NI_ROUTE_SERV_LN];
};

// Handle mask of Ni2Select: the number of handles marked, then one bit a handle.
struct NI_MASK {
    int count;
    unsigned char bits[NI_MAX_HDLS / 8];
};
void NiMaskClear(NI_MASK *mask);
void NiMaskSet(NI_MASK *mask, NI_HDL hdl);
int NiMaskIsSet(const NI_MASK *mask, NI_HDL hdl);

// ---- start and end ----
NI_RC NiInit(void);
int NiThrInit(void);
NI_RC NiExit(void);
struct NI_THR_GLOB;
void NiThrExit(NI_THR_GLOB *state);

// ---- errors ----
int NiErrSet(NI_RC code);
const char *NiErrStr(NI_RC code);  // the code's name, e.g. "NIETIMEOUT"
const char *NiTxt(NI_RC code);     // the code's text
const char *NiTxt2(NI_RC code);    // the code's name

// ---- connections ----
NI_RC NiListen(const char *service, NI_HDL *hdl);
NI_RC Ni2Listen(unsigned short *service, NI_HDL *hdl);
NI_RC Ni3Listen(unsigned short *service, const NI_HOSTADR *local, NI_HDL *hdl);
NI_RC NiConnect(const char *host, const char *service, int timeout, NI_HDL *hdl);
NI_RC Ni2Connect(const NI_HOSTADR *addr, unsigned short service, int timeout, NI_HDL *hdl);
NI_RC NiRawConnect(const char *host, const char *service, int timeout, NI_HDL *hdl);
NI_RC NiAccept(NI_HDL listener, int timeout, NI_HDL *hdl, NI_HOSTADR *peer);
NI_RC NiPeek(NI_HDL hdl, int timeout);
NI_RC NiWriteOK(NI_HDL hdl, int timeout);
NI_RC NiWrite(NI_HDL hdl, const void *data, int length, int timeout, int *sent);
NI_RC NiRead(NI_HDL hdl, void *buffer, int size, int timeout, int *received);
NI_RC NiRawWrite(NI_HDL hdl, const void *data, int length, int timeout, int *sent);
NI_RC NiRawRead(NI_HDL hdl, void *buffer, int size, int timeout, int *received);
NI_RC NiRawPeek(NI_HDL hdl, int timeout);
NI_RC NiRawWriteOK(NI_HDL hdl, int timeout);
NI_RC NiCheck(NI_HDL hdl, int timeout);
NI_RC NiCheck1(NI_HDL hdl, int timeout);
NI_RC NiCheck2(NI_HDL hdl, int timeout, int *pending);
NI_RC NiCheck2Cancel(NI_HDL hdl);
NI_RC NiGetRawSocket(NI_HDL hdl, int *sock);
NI_RC NiCloseHandle(NI_HDL hdl);
NI_RC NiShutdownHandle(NI_HDL hdl, int direction);
int NiReadPending(NI_HDL hdl);
int NiWritePending(NI_HDL hdl);
NI_RC Ni2Select(NI_MASK *readMask, NI_MASK *writeMask, int timeout);
void NiWait(int milliseconds);

// ---- handle parameters, handles and sockets ----
NI_RC NiSetHdlParam(NI_HDL hdl, int param, void *value);
NI_RC NiGetHdlParam(NI_HDL hdl, int param, void *value);
NI_RC NiHdlToSock(NI_HDL hdl, int *sock);
NI_RC NiSockToHdl(int sock, NI_HDL *hdl);
NI_RC NiSetSingleRead(NI_HDL hdl, int on);
int NiGetSingleRead(NI_HDL hdl);

// ---- global parameters ----
NI_RC NiSetParamEx(NI_PARAM_EX *param);
NI_RC NiSetParam(int id, int32_t value);
NI_RC NiGetParamEx(NI_PARAM_EX *param);
int NiGetParam(int id);

// ---- names and texts ----
NI_RC NiHostToAddr(const char *host, NI_HOSTADR *addr);
const char *NiAddrToHost(const NI_HOSTADR *addr);
const char *NiAddrToHostCanon(const NI_HOSTADR *addr);
NI_RC NiServToNo(const char *service, unsigned short *port);  // host order
const char *NiNoToServ(unsigned short port);                  // host order
NI_RC NiMyHostName(char *buffer, int size);
NI_RC NiMyAddrVerify(const char *host, NI_HOSTADR *addr);
NI_RC NiMyAddrCheck(const char *host, NI_HOSTADR *addr);
NI_RC NiGetHostAddrList(NI_HOSTADR *addrs, int capacity, int *count);
const char *NiAdrToStr(const NI_HOSTADR *addr);
const char *NiSrvToStr(unsigned short port);   // network order
const char *NiSrvToStrL(unsigned short port);  // network order
const char *NiSecStr(const char *text);        // route passwords masked
uint32_t NiHostINT(uint32_t v);
uint32_t NiNetINT(uint32_t v);
unsigned short NiHostServno(unsigned short v);
unsigned short NiNetServno(unsigned short v);
void NiGetSapDllRelease(char *buffer, int size);
NI_RC NiRouteToTable(int *count, const char *route, NI_ROUTE_ROW *table, int rows);

// ---- datagrams ----
NI_RC NiDgBind(const char *service, unsigned short *bound);
NI_RC NiDgReceive(void **data, int *length, int timeout);
NI_RC NiDgSend(const void *data, int length, const char *host, const char *service, unsigned short servno);
NI_RC NiDg2Send(const void *data, int length, const NI_HOSTADR *addr, const char *service, unsigned short servno);
NI_RC NiDgGetHdl(NI_HDL *hdl);
NI_RC NiDgFreeResrc(void);

// ---- network buffers ----
#define NIBUF_MAXALLOC 0x800000
#define NIBUF_NORMAL 0
#define NIBUF_DUP 1
#define NIBUF_WRAPPED 2

struct NIBUF;
// Takes a buffer back at its last reference instead of freeing it; receives
// the buffer reset to empty (refcount 1, data = buf, len 0).
typedef void (*NiBufFreeFn)(NIBUF **buf);
// Gives a buffer whose data area holds at least size bytes, or a code.
typedef NI_RC (*NiBufAllocFn)(NIBUF **buf, unsigned size, const char *text);
// Owner of a wrapped buffer: called when it is freed (expected to unwrap it).
typedef void (*NiBufWrapFn)(NIBUF **buf);

struct NIBUF {
    unsigned char *data;  // first valid byte
    int len;              // valid bytes at data
    unsigned char *buf;   // start of the data area
    int buflen;           // size of the data area
    int type;             // NIBUF_NORMAL, NIBUF_DUP, NIBUF_WRAPPED
    unsigned short refcount;
    NiBufFreeFn freefn;   // normal buffer: called at the last reference, or null
    NIBUF *base;          // duplicate: the buffer whose data it shares
    NiBufWrapFn wrapfn;   // wrapped buffer: the owner's function
    unsigned user;        // free word for the owner
    NIBUF *next;
    NIBUF *prev;
};

NI_RC NiBufAlloc(NIBUF **buf, unsigned size, const char *text);
NI_RC NiBufAlloc2(NIBUF **buf, unsigned size, const char *text, NiBufFreeFn freefn);
void NiBufFree(NIBUF **buf);
void NiBufFree2(NIBUF **buf);
NI_RC NiBufDup(NIBUF **out, NIBUF *base);
NI_RC NiBufWrap(NIBUF **out, void *mem, int len, int size, NiBufWrapFn fn, unsigned user);
void *NiBufUnWrap(NIBUF **buf);
unsigned NiBufGetPtr(const NIBUF *buf);
NIBUF *NiBufPush(NIBUF **head, NIBUF *buf);
NIBUF *NiBufPop(NIBUF **head);
extern long nibuf_heapsize;
extern long nibufp_maxheap;

// ---- buffered connections ----
NI_RC NiBufConnect(const char *host, const char *service, int timeout, NI_HDL *hdl);
NI_RC NiBuf2Connect(const NI_HOSTADR *addr, unsigned short service, int timeout, NI_HDL *hdl);
NI_RC NiBufRawConnect(const char *host, const char *service, int timeout, NI_HDL *hdl);
NI_RC NiBufListen(const char *service, NI_HDL *hdl);
NI_RC NiBuf2Listen(unsigned short *service, NI_HDL *hdl);
NI_RC NiBuf3Listen(unsigned short *service, const NI_HOSTADR *local, NI_HDL *hdl);
NI_RC NiBufAccept(NI_HDL listener, int timeout, NI_HDL *hdl, NI_HOSTADR *peer);
NI_RC NiBufSend(NI_HDL hdl, NIBUF **buf, int timeout);
NI_RC NiBufReceive(NI_HDL hdl, NIBUF **buf, int timeout);
NI_RC NiSendHandle(NI_HDL conn, NI_HDL passed, int timeout);
void **NiBufExtGet(NI_HDL hdl);

#endif
