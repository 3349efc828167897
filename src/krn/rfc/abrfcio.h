// RFC connections: the process-wide handle table of control blocks, the
// option record a client connection is opened with, the channel-driver table
// and the buffered input and output over it.
//
// A handle is block index * 32 + slot (slot 1 to 30; 0 means no connection).
// The engine never talks to the network itself: every connection is bound
// to a row of the driver table, whose slots move whole buffers. Functions
// return 0 or an RFCIO_ERROR code (handle functions: a handle, 0 on failure)
// and leave the details in the thread's error block (abrfcerr.h).
#ifndef ABRFCIO_H
#define ABRFCIO_H

#include <cstddef>
#include <cstdint>

#include "abrfcerr.h"
#include "abrfclog.h"
#include "abrfcstx.h"
#include "itstream.h"

#define RFC_NAME_SIZE 128          // name and destination, terminator included
#define RFC_DRIVER_AREA 200        // bytes owned by the channel driver
#define RFC_INFO_SIZE 64           // information block of the info slot
#define RFC_CHANNELS 16            // rows of the driver table
#define RFC_BLOCK_CNTLS 31         // control blocks per block; slot 0 unused
#define RFC_HANDLE_STRIDE 32       // handles per block index
#define RFC_MAX_BLOCKS 2000
#define RFC_QUEUE_LINE 2048        // line length of the output queue "Q"
#define RFC_DATABUF_MIN 1024

// Channel types (rows of the driver table).
enum RFC_CHANNEL_TYPE {
    RFC_CHANNEL_EXT = 0,  // CPI-C client and started server
    RFC_CHANNEL_TST = 1,
    RFC_CHANNEL_SNA = 2,
    RFC_CHANNEL_INT = 3,
    RFC_CHANNEL_R3 = 4,
    RFC_CHANNEL_TCP = 5,
    RFC_CHANNEL_QUE = 6,
    RFC_CHANNEL_XAB = 7,
    RFC_CHANNEL_GUI = 8,
    RFC_CHANNEL_DIA = 9,
    RFC_CHANNEL_PBK = 10, // record and playback
    RFC_CHANNEL_ASY = 11,
    RFC_CHANNEL_REG = 12, // registered server
};

// State flags.
enum {
    RFC_ST_INUSE = 0x01,
    RFC_ST_OPENED = 0x10,   // a client open reached its end with a buffer
    RFC_ST_SERVER = 0x20,   // accepted connection
    RFC_ST_INPUT = 0x40,    // the last operation read or listened
    RFC_ST_OUTPUT = 0x80,   // bytes were written since the last flush
};
// I/O flags.
enum {
    RFC_IO_QUEUE = 0x01,    // output spooled into the output queue
    RFC_IO_CLOSED = 0x02,   // the driver's close or an abort ran
    RFC_IO_BROKEN = 0x04,   // the partner ended the conversation, or cancelled
    RFC_IO_WAITING = 0x08,
    // The identification items went out. Set by the first write; cleared
    // wherever the next message must introduce the connection again: the
    // read-side flush towards a partner without protocol flags, a cancel, a
    // driver starting a new conversation (ab_drvstate 3, the registered
    // server after each answer), the transactional clean-up, and a change
    // of the own code page or of the conversion setting.
    RFC_IO_IDSENT = 0x10,
    RFC_IO_HDR20 = 0x20,    // 0x20 to 0x80: partner header flags
    RFC_IO_HDR40 = 0x40,
    RFC_IO_CPRESET = 0x80,  // also: reset the own code page after each call
};
// Option flags.
enum {
    RFC_OPT_A = 0x01,
    RFC_OPT_B = 0x02,
    RFC_OPT_C = 0x04,
    RFC_OPT_TRACE = 0x08,
    RFC_OPT_R3 = 0x10,        // R/3 partner: the logon writer sends the password
    RFC_OPT_SCRAMBLE = 0x20,  // the password goes scrambled
    RFC_OPT_SCRPARAM = 0x40,  // parameter values go scrambled
    RFC_OPT_SNC = 0x80,
};
// Extra flags.
enum {
    RFC_EX_SECRET = 0x01,     // the running call carries passwords: no dump shows its data
    RFC_EX_KEEPCONV = 0x08,
    RFC_EX_GUI = 0x10,        // a SAPGUI is attached (the partner took the version-3 set-up)
    RFC_EX_KEEPLUW = 0x20,
    RFC_EX_COLINFO = 0x40,
    RFC_EX_PWSTATE = 0x80,
};
// Conversion flags: the first five are decided by the partner's header
// item and read by every value conversion.
enum {
    RFC_CONV_INT = 0x01,      // integers arrive in the other byte order
    RFC_CONV_FLOAT = 0x02,    // floats arrive in another format or byte order
    RFC_CONV_CPDIFF = 0x04,   // the code pages differ
    RFC_CONV_WIDE = 0x08,     // 2-byte wide characters are expanded to the host's
    RFC_CONV_VALID = 0x10,    // the flags above are set
    RFC_CONV_NOCONV = 0x20,   // do not convert character data
    RFC_CONV_LOCAL = 0x40,    // the conversion setting was made on this side
    RFC_CONV_LB = 0x80,       // load-balanced connection
};

// The option record of a client open: a blank-padded text record.
struct RFCIO_OPTIONS {
    char host[100];      // application server, program name or message server
    char sysnr[2];
    char proghost[32];
    char client[3];
    char user[12];
    char lang[1];
    char opta[1], optb[1], optc[1];
    char kind[1];        // 'R' R/3 partner, else R/2
    char type[1];        // 'C', 'E', 'R', else application server
    char unused1[39];
    char passwd[8];
    char trace[1];       // 'X': the partner is asked to trace
    char pwform[1];      // blank: the password goes scrambled
    char group[64];
    char gwhost[100];
    char gwserv[32];
    char sysname[8];
    char unused2[12];
    char optchar[1];
    char unused3[1];
    char snc[1];
    char unused4[250];
};
static_assert(sizeof(RFCIO_OPTIONS) == 673, "RFCIO_OPTIONS is a 673-byte record");

typedef void (*RFC_CLOSE_HOOK)(RFC_CONN_HANDLE handle);

// Header flags: what the partner's items told the connection.
enum {
    RFC_HDR_RECEIVED = 0x01,   // a header item arrived
    RFC_HDR_CPPARTNER = 0x02,  // the own code page ("*") was taken from the partner
    RFC_HDR_TICKETREQ = 0x04,  // the partner asked for a logon ticket
    RFC_HDR_XMLEND = 0x08,     // an XML document ended inside a call
    RFC_HDR_NODELTA = 0x10,    // table deltas are off for good on this connection
};

// Logon exit of an open: when `on` is not zero, the logon writer calls
// `logon` with the handle before the logon items; a non-zero result stops it.
struct RFC_LOGON_EXIT {
    uint32_t on;
    int (*logon)(RFC_CONN_HANDLE handle);
};

struct RFC_DELTA_CNTL;
struct ROT;
struct RemObjCTX;

// The control block of a connection.
struct RFC_CNTL {
    char name[RFC_NAME_SIZE];
    uint32_t namelen;
    uint32_t key;                   // search key of ab_rfcopen
    uint32_t channel;               // RFC_CHANNEL_TYPE
    char dest[RFC_NAME_SIZE];
    uint32_t destlen;
    char server[33];
    uint32_t serverlen;
    uint32_t row;                   // driver row
    uint32_t owner;                 // 1: close-all closes it
    char codepage[4];               // own code page
    char role;
    char owntype;
    char ownrel[4];
    char ptype;                     // partner type
    char prel[4];                   // partner release
    char kernrel[4];                // partner kernel release
    unsigned char *buf;             // I/O buffer
    unsigned char *pos;             // current position
    uint32_t bufsize;
    uint32_t unread;                // bytes of the last received buffer not yet consumed
    uint32_t free;                  // room left while writing
    uint32_t lastlen;               // length of the last buffer received
    uint32_t hookflag;
    RFC_CLOSE_HOOK closehook;       // called once by close
    alignas(16) unsigned char area[RFC_DRIVER_AREA];
    char convid[8];
    unsigned char header[8];        // partner's header item
    char pcodepage[4];
    char psysid[8];
    uint32_t pflags;                // partner protocol flags (after the driver's filter); until the
                                    // partner's own arrive: 3 for a client of a registered program
                                    // or "%%RFCSERVER%%", else 0 (an accepted connection reads the
                                    // partner's flags before it writes)
    uint32_t ownflags;              // own offer
    uint32_t rawflags;              // partner's flags as received
    char phost[101];                // partner host
    char gwhost[101];               // the gateway given at open or registration (empty: none)
    char gwserv[33];                // its service, as given
    char client[4];
    char passwd[9];
    uint16_t lang;
    char user[13];
    uint8_t sysnr;
    char optchar;
    int32_t pwstate;
    int32_t guiprop;                // SAPGUI property: 0 none, 1 SAPGUI (or debugging), 2 invisible
    ROT *rot;                       // running-object table
    void *callctx;                  // call context of the object drivers' calls (an RFC_CALL_CONTEXT)
    RemObjCTX *objctx;              // object context of the last received call (item 0x050E), null
                                    // until one arrived
    ItHandle queue;                 // output queue "Q"
    ItsStream qstream;
    void *databuf;
    uint32_t databufsize;
    uint32_t errstate;              // RFCIO_ERROR that stopped the connection
    uint8_t optflags, stflags, ioflags, convflags, exflags;
    // The trace setting of the application (RFC_OPT_TRACE or 0: at open or
    // accept, and from ab_RfcSetTrace). A partner's request to trace lasts
    // for its own call: a registered server takes its next caller with this.
    uint8_t owntrace;
    uint32_t nesting;               // calls sent and not yet answered
    int32_t waittime;               // seconds for the next listen
    RFC_CONN_HANDLE handle;         // own handle
    uint32_t listencount;           // listens without a request since the last one
    RFC_STAT stat;
    char *sso2;                     // logon ticket
    uint32_t serial;                // differs for every connection a slot has held
    RFC_MASKSCAN scan_out, scan_in, scan_q;  // the dumped streams, for masking
    uint8_t hdrflags;               // RFC_HDR_*
    uint8_t xmlflags;               // bit 0: the connection carries an XML call
    uint8_t session;                // session byte of the partner (item 0x0501)
    char ptype2;                    // second character of the partner type, 0 for none
    char sender20[21], sender14[15], sender64[65];  // sender texts of the logon
    RFC_LOGON_EXIT *logonexit;
    RFC_DELTA_CNTL *delta;          // table deltas, created on first use
    // The function name of the request that the dispatcher read and left to
    // the application, terminated; it holds while the read position stays
    // right behind the name (reqpos, requnread), and reqnamed says it is set.
    char reqname[133];
    uint8_t reqnamed;
    const unsigned char *reqpos;
    uint32_t requnread;
};

// Driver slots.
typedef int (*RFCIO_OPEN_FN)(const char *dest, RFCIO_OPTIONS *options, void *area, void *snc);
typedef int (*RFCIO_ACCEPT_FN)(void *area, void *data, int length);
typedef int (*RFCIO_WRITE_FN)(void *area, void *buffer, unsigned length, int last);
typedef int (*RFCIO_READ_FN)(void *area, void *buffer, unsigned size, unsigned *length);
typedef int (*RFCIO_FLUSH_FN)(void *area);
typedef void (*RFCIO_CLOSE_FN)(void *area);
typedef void (*RFCIO_ERROR_FN)(void *area, RFC_LAST_ERROR *record);
typedef void (*RFCIO_INFO_FN)(void *area, void *out);
typedef unsigned (*RFCIO_PROTO_FN)(void *area, int operation, unsigned flags);
typedef int (*RFCIO_IOCTL_FN)(void *area, int operation, long a, long b, unsigned length, void *buffer);
typedef int (*RFCIO_CANCEL_FN)(void *area, void *buffer, unsigned size, unsigned *length, int mode);

// One row of the driver table, in slot order.
struct RFCIO_DRIVER {
    RFCIO_OPEN_FN open;
    RFCIO_ACCEPT_FN accept;
    RFCIO_WRITE_FN write;
    RFCIO_READ_FN read;
    RFCIO_FLUSH_FN wflush;    // after the output was sent
    RFCIO_FLUSH_FN rflush;    // on the turn from reading to writing
    RFCIO_CLOSE_FN close;
    RFCIO_READ_FN wait;
    RFCIO_READ_FN await;
    RFCIO_CLOSE_FN abort;
    RFCIO_ERROR_FN error;
    RFCIO_READ_FN listen;     // <0 nothing waiting, 0 a request arrived, >0 failure
    RFCIO_INFO_FN info;
    RFCIO_PROTO_FN proto;
    RFCIO_IOCTL_FN ioctl;
    RFCIO_CANCEL_FN cancel;
    unsigned blen;            // I/O buffer to allocate (0: the driver makes its own)
};
extern RFCIO_DRIVER rfcio_func[RFC_CHANNELS];

// Fills one row; note the argument order: rflush comes before wflush, and
// blen before listen. -1 for a channel outside the table.
int ab_rfcchannel(int channel, RFCIO_OPEN_FN open, RFCIO_ACCEPT_FN accept, RFCIO_WRITE_FN write,
                  RFCIO_READ_FN read, RFCIO_FLUSH_FN rflush, RFCIO_FLUSH_FN wflush, RFCIO_CLOSE_FN close,
                  RFCIO_READ_FN wait, RFCIO_READ_FN slot8, RFCIO_CLOSE_FN abort, RFCIO_ERROR_FN error,
                  unsigned blen, RFCIO_READ_FN listen, RFCIO_INFO_FN info, RFCIO_PROTO_FN proto,
                  RFCIO_IOCTL_FN slot14, RFCIO_CANCEL_FN cancel);
unsigned ab_coxblen(void);
const char *rfctype(unsigned channel);

// Creating and ending connections.
RFC_CONN_HANDLE ab_rfcopen(const char *name, unsigned namelen, uint32_t key, const char *dest, unsigned destlen,
                           int channel, RFCIO_OPTIONS *options, void *snc);
RFC_CONN_HANDLE ab_rfcaccept(int channel, void *data, int length);
void ab_rfcclose(RFC_CONN_HANDLE handle);
void ab_rfcfree(RFC_CONN_HANDLE handle);
int ab_rfcabort2(RFC_CONN_HANDLE handle);
int ab_rfcabort(RFC_CONN_HANDLE handle);
int ab_rfccancel(RFC_CONN_HANDLE handle, int mode);

// Finding connections.
RFC_CNTL *ab_rfccntl(RFC_CONN_HANDLE handle);
RFC_CNTL *rfc_gl_cntl(RFC_CONN_HANDLE handle);
int check_handle(RFC_CONN_HANDLE handle);
int ab_rfcCheckOwner(RFC_CONN_HANDLE handle);
RFC_CONN_HANDLE ab_rfcfind(int channel, const char convid[8]);
RFC_CONN_HANDLE ab_rfcsearch(const char *name, unsigned length, uint32_t key);
int ab_rfclookup(const char *dest, unsigned length, const uint32_t *key);
typedef int (*RFC_ENUM_FN)(RFC_CONN_HANDLE handle, RFC_CNTL *cntl, void *a, void *b);
int ab_rfcEnumHandles(const uint32_t *key, unsigned include, unsigned exclude, RFC_ENUM_FN fn, void *a, void *b);
// Serial number of a connection, 0 for none (a handle freed and handed out
// again has another one).
uint32_t ab_rfcserial(RFC_CONN_HANDLE handle);

// Per-connection queries and settings.
unsigned ab_rfcproto(RFC_CONN_HANDLE handle, int operation, unsigned flags);
void ab_rfcinfo(RFC_CONN_HANDLE handle, char *text, size_t size, char out[12]);
void ab_rfccpyconvid(RFC_CONN_HANDLE handle, char out[8]);
void ab_rfcconvid(RFC_CONN_HANDLE handle, const char id[8]);
int ab_rfc_ioctl(RFC_CONN_HANDLE handle, int operation, long a, long b, unsigned length, void *buffer);
void *ab_RfcGetDataBuffer(RFC_CONN_HANDLE handle, unsigned size);
void *ab_rfcsysalloc(void *pointer, size_t size);
void *ab_rfcresize(void *pointer, size_t size);

// Services for the channel drivers.
RFC_CONN_HANDLE ab_rfchandle(const void *area);
void *ab_drvhandle(RFC_CONN_HANDLE handle);
int ab_drvstate(void *area, int operation);
int ab_drvalbuf(void *area, unsigned size);
int ab_drvfill(void *area, const void *data, unsigned n);
int ab_drvskip(void *area, unsigned char **pointer, unsigned n);
unsigned char *ab_drvGetHeader(void *area);
int ab_drvKeepLuw(void *area);
int ab_drvtrace(void *area);
int RfcIsColumnInfoOn(RFC_CONN_HANDLE handle, int *on);

// Process level.
void ab_rfcio_init(void);
int ab_rfcio_isinit(void);
void ab_irfcio(void);
void ab_irfc(void);
void ab_rfcio_free(void);
// The four words of the handle table (block pointers, control blocks per
// block, hint, block count), saved and put back whole.
struct RFC_GL {
    RFC_CNTL **blocks;
    uint32_t per;
    uint32_t hint;
    uint32_t count;
};
int ab_srfc(RFC_GL *save);
int ab_rrfc(const RFC_GL *save);
int ab_lrfc(void);
const char *ab_drfc(int index);
// At most `blocks` blocks of control blocks (RFC_MAX_BLOCKS when 0); lets a
// test reach a full table. Returns the limit before.
unsigned ab_rfcSetBlockLimit(unsigned blocks);
// Hands out a fresh control block (the first step of open and accept).
RFC_CONN_HANDLE rfc_open_new(void);

// Buffered input and output.
int ab_rfcwrite(RFC_CONN_HANDLE handle, const void *data, unsigned n);
int ab_rfcread(RFC_CONN_HANDLE handle, void *dest, unsigned n);
int ab_rfcreadptr(RFC_CONN_HANDLE handle, unsigned char **pointer, unsigned n, unsigned *length);
int ab_rfcflush(RFC_CONN_HANDLE handle);
int ab_rfcreset(RFC_CONN_HANDLE handle);
int ab_rfclisten(RFC_CONN_HANDLE handle);
int ab_rfcwaitreq(RFC_CONN_HANDLE handle, int seconds);
int ab_rfcwait(RFC_CONN_HANDLE handle);
int ab_rfcawait(RFC_CONN_HANDLE handle);
void ab_rfcqueue(RFC_CONN_HANDLE handle, int mode);

// Results of listen and wait.
enum { RFCIO_LISTEN_NONE = 17, RFCIO_NO_SLOT = 18, RFCIO_WAITED = 11 };

// The clean-up functions of transactional calls.
int RfcCleanUp(RFC_CONN_HANDLE handle);
int RfcCleanUpInternal(RFC_CONN_HANDLE handle, RFC_CNTL *cntl, void *area);
int RfcCleanupContext(RFC_CONN_HANDLE handle);

#endif
