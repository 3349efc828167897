// CPI-C channel driver (row 0 of the driver table): RFC over a CPI-C
// conversation through an SAP gateway, for clients and for programs the
// gateway started. Most slots also serve the registered server (row 12,
// rfcreg.h). The driver keeps its conversation in the connection's driver
// area and turns CPI-C failures into RFCIO_ERROR codes and message texts.
//
// Secrets: the R/2 logon block carries a password only towards an R/2
// system (connection type 'C'); every copy of a block is zeroed once it is
// written or read. A partner that asks for a trace gets the connection's
// trace only, whose dumps mask logon data.
#ifndef RFCCPIX_H
#define RFCCPIX_H

#include <cstddef>
#include <cstdint>

#include "abrfcio.h"
#include "cpicconv.h"
#include "rfcapi.h"

// Conversation state flags of the driver area.
enum {
    CPIX_ST_TURN = 0x02,      // the partner passed the turn (CM_SEND_RECEIVED)
    CPIX_ST_NEXTCALL = 0x04,  // the next receive waits for a registered server's next call (rfcreg)
    CPIX_ST_NODATA = 0x08,    // nothing was received, or the logon block was missing
    CPIX_ST_NOCONV = 0x10,    // no conversation (not yet allocated, ended or broken)
    CPIX_ST_FIRST = 0x20,     // first receive pending (logon block or trace marker)
    CPIX_ST_ENDAFTER = 0x40,  // end the conversation after the answer (registered server)
    CPIX_ST_REG = 0x80,       // registered at a gateway
};

// What a registered server (rfcreg) holds of its own while a caller's
// items replace it for that caller's conversation.
enum {
    CPIX_OWN_DEST = 0x01,  // owndest: the destination when the caller was accepted
    CPIX_OWN_CP = 0x02,    // owncp: the code page before the caller recommended reccp
};

// The driver's fields in the 200-byte driver area.
struct RFC_CPIX_AREA {
    char owndest[RFC_NAME_SIZE];
    char owncp[4];
    char reccp[4];
    CONVERSATION_ID convid;
    int32_t rc;               // CM_RETURN_CODE of the last CPI-C call
    int32_t datarcv;          // data_received of the last receive + 1 (0: none yet)
    int32_t statrcv;          // status_received of the last receive + 1
    int32_t unused2;
    const char *errtext;      // why the conversation ended: a fixed text or the message store
    uint8_t state;            // CPIX_ST_*
    uint8_t accepted;         // 0x01 while a registered call is accepted
    uint8_t own;              // CPIX_OWN_*
    uint8_t unused3;
    int32_t regsock;          // registration socket of SAP_CMREGTP2
    unsigned char lbaddr[4];  // application server chosen by load balancing
    // When the caller of a kept conversation has been silent too long
    // (monotonic milliseconds; 0: nobody is waited for yet, rfcreg).
    int64_t idleend;
};
static_assert(sizeof(RFC_CPIX_AREA) <= RFC_DRIVER_AREA, "the CPI-C driver's fields fit the driver area");

inline RFC_CPIX_AREA *cpix_area(void *area)
{
    return (RFC_CPIX_AREA *)area;
}

// R/3 communication header and R/2 logon block (wire layouts, EBCDIC).
#define CPIX_R3HDR_LN 12
#define CPIX_R2LOGON_LN 75

// Row 0 slots (and row 12 where the registered server shares them).
int ab_coxopen(const char *dest, RFCIO_OPTIONS *options, void *area, void *snc);
int ab_coxaccept(void *area, void *argv, int length);
int ab_coxwrite(void *area, void *buffer, unsigned length, int last);
int ab_coxread(void *area, void *buffer, unsigned size, unsigned *length);
int ab_coxlisten(void *area, void *buffer, unsigned size, unsigned *length);
int ab_coxwflush(void *area);
int ab_coxrflush(void *area);
void ab_coxclose(void *area);
void ab_coxabort(void *area);
int ab_coxwait(void *area, void *buffer, unsigned size, unsigned *length);
void ab_coxerror(void *area, RFC_LAST_ERROR *record);
void ab_coxinfo(void *area, void *out);
unsigned ab_coxproto(void *area, int operation, unsigned flags);
int ab_coxcancel(void *area, void *buffer, unsigned size, unsigned *length, int mode);

// Receiving: mode 0 blocks (up to the conversation's receive time-out),
// mode 1 polls. -1 nothing waiting (mode 1), 0 data delivered, 1 failure.
int coxread(void *area, void *buffer, unsigned size, unsigned *length, int mode);
// A polling receive on a conversation the partner kept after its last call
// (a registered server between calls): looks for `milliseconds` (0: only
// looks) and puts the conversation's own receive time-out back afterwards.
// As coxread, and CPIX_RCV_ENDED when the partner ended the conversation
// normally without a further call: the conversation is over (state 0x10),
// nothing is recorded as an error and the connection is not marked broken.
enum { CPIX_RCV_ENDED = -2 };
int cox_poll(void *area, void *buffer, unsigned size, unsigned *length, long milliseconds);
// The same receive, blocking as coxread mode 0 does (up to the
// conversation's own receive time-out): -1 when that ran out with nothing
// received, which leaves the conversation to the caller as cox_poll does.
int cox_kept_read(void *area, void *buffer, unsigned size, unsigned *length);
// The partner ended the conversation: 1 with a closing message (or none),
// 0 when the data end with an RFC end item and are normal data.
int deallocated_normal_ext(void *area, const unsigned char *data, unsigned length);

// Steps of the open.
// Why SNC settings of an open or a registration cannot be taken (a quality
// outside 0-3, 8, 9; a name or library that is not a terminated text of at
// most 256 characters), or null when they can.
const char *cox_snc_refused(const char *myname, const char *partner, const char *library, int32_t qop);
int cox_cpic_init(const char *dest, void *area, RFCIO_OPTIONS *options, RFC_SNC_DATA *snc);
int cox_r2_secu(void *area, const char *user, size_t userlen, const char *password, size_t passwordlen);
// The 75-byte R/2 logon block of an option record, in EBCDIC. The password
// goes in only for connection type 'C'; the caller zeroes the block after use.
void cox_r2_logon(const RFCIO_OPTIONS *options, unsigned char block[CPIX_R2LOGON_LN]);
// The 12-byte R/3 communication header ("RFC" and nine zeros in EBCDIC, the
// last a 'T' when the partner is asked to trace).
void cox_r3_header(const RFCIO_OPTIONS *options, unsigned char header[CPIX_R3HDR_LN]);

// Gateway service as CPI-C takes it: "sapgwNN" becomes "33NN", "sapgwNNs"
// "48NN"; anything else is copied. 0, or 1 when it does not fit `size`.
int cox_gwserv(const char *service, char *out, size_t size);
// The host name after a route's last "/H/", up to the next "/", in place.
void cut_router(char *route);
// After load balancing: the host field becomes the selected server (the
// program-host field); behind a router route the route to the gateway is
// kept in front of it. 0, or 1 when the result does not fit the 100-byte
// field (the record is then unchanged).
int cox_lb_host(RFCIO_OPTIONS *options);

// Texts of a failed open, logon-group selection or CPI-C call, stored as
// the thread's message.
void get_cn_info(const char *text, const char *dest, const RFCIO_OPTIONS *options);
void get_lb_info(const char *text, const RFCIO_OPTIONS *options, int withCpic);
void get_cpic_error(const char *call);
void get_cpic_error_notrc(const char *call);
// RFCIO_ERROR code of the last CPI-C failure: 24 for shortages, else 5.
int cpixRfcErrorCode(void);
void ab_rfccpix_error(const char *call, RFC_LAST_ERROR_EX *record);

// Driver and host services.
void ab_rfccpix_init(void);
void ab_rfccpix_exit(void);
int ab_rfccpix_isinit(void);
int ab_rfcmyhost(char *buffer, size_t size);
void ab_rfcmyip(unsigned char address[4]);
void ab_rfcGetIpAddrFromIOCNTL(RFC_CNTL *cntl, char *text, size_t size);

// SNC queries of a connection and the name/key conversions.
int ab_rfcsnc_mode(RFC_CONN_HANDLE handle, int *on);
int ab_rfcsnc_name(RFC_CONN_HANDLE handle, char *buffer, int size);
int ab_rfcsnc_key(RFC_CONN_HANDLE handle, void *buffer, int size, int *length);
int ab_rfcsnc_nametokey(const char *library, const char *name, void *key, int size, int *length,
                        RFC_LAST_ERROR_EX *record);
int ab_rfcsnc_keytoname(const char *library, const void *key, int keylength, char *name, int size,
                        RFC_LAST_ERROR_EX *record);

// Sends now what the CPI-C layer holds of a connection's output (the first
// send after a receive waits there to go out with the next operation), so
// that it is dumped while the connection says how. 0, also for a connection
// of another driver or with nothing held; 1 when the flush failed (the
// conversation is then given up and the error recorded).
int ab_rfccpix_flush(RFC_CONN_HANDLE handle);

// Fills rows 0 (CPI-C) and 12 (registered server) of the driver table.
void ab_rfccpix_channels(void);

// The receive time-out that every conversation the driver opens or accepts
// gets as its own (SAP_CMTIMEOUT2), in seconds: it bounds each wait for the
// partner's data on it (answers, the rest of a call, the first data after
// a registered accept, the next call of a caller that kept its
// conversation). 0, the default until the library sets one, leaves the
// conversations to CPI-C's thread-wide setting. The wait of a registered
// program for a new caller is not bounded by it: that wait is the
// listen's own.
void ab_rfccpix_set_timeout(int seconds);
int ab_rfccpix_timeout(void);
// Gives a new conversation the receive time-out (nothing when it is 0).
void cox_timeout(void *area);

#endif
