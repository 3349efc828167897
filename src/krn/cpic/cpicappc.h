// Gateway requests and answers: the 80-byte APPC header that starts every
// request and answer after the connect exchange, the request types and flag
// bytes, and the three ways a conversation talks to the gateway: writing one
// request, reading one answer, sending a bare header.
//
// Numbers in the header are big-endian. A request is built at the header
// position of the conversation buffer (80 bytes of room in front of it for
// an older partner's longer header); data follow the header directly, and a
// parameter block (GW_SAP_PARAMS_HDR) ends the request: behind the header of
// a request without data, behind the data of one with data.
//
// An answer is read in place at the header position, so that the bytes of an
// answer interrupted by a time-out are completed where they lie when the same
// call waits again.
#ifndef CPICAPPC_H
#define CPICAPPC_H

#include <cstddef>
#include <cstdint>

#include "cpicconv.h"

#define APPC_HDR_LN 80
#define CPIC_HDR_POS 80       // the header's place in the conversation buffer
#define CPIC_DATA_POS 160     // the data behind it
#define CPIC_DATA_MAX 32000   // the most a send carries or a receive asks for
#define CPIC_SNC_READ_LN 34048  // the most an answer's data may hold (an SNC read)
#define CPIC_HDR_VERSION 6

// APPC_REQUEST_TYPE: the request types this library sends or reads.
enum {
    INITIALIZE_CONVERSATION = 1,
    ALLOCATE = 5,
    SEND_DATA = 7,
    ASEND_DATA = 8,
    RECEIVE = 9,
    DEALLOCATE = 11,
    SET_TP_NAME = 13,
    SET_PARTNER_LU_NAME = 15,
    SET_SECURITY_PASSWORD = 17,
    SET_SECURITY_USER_ID = 19,
    SET_SECURITY_TYPE = 21,
    SET_CONVERSATION_TYPE = 23,
    EXTRACT_TP_NAME = 25,
    FLUSH = 27,
    SAP_INIT = 202,
    SAP_SEND = 203,
    ASAP_SEND = 204,
    SAP_SYNC = 205,
    SAP_PING = 206,
    SAP_REGTP = 207,
    SAP_UNREGTP = 208,
    SAP_ACCPTP = 209,
    SAP_UNACCPTP = 210,
    SAP_CANCTP = 211,
    SAP_CANCEL = 213,
    SAP_CANCELED = 214,
};

// Header fields.
#define APPC_VERSION 0
#define APPC_RQTYPE 1
#define APPC_PROTOCOL 2
#define APPC_ERRLEN 8
#define APPC_INFO2 10
#define APPC_TRACE 11
#define APPC_INFO3 16
#define APPC_INFO 30
#define APPC_VECTOR 31
#define APPC_CMRC 32
#define APPC_SAPRC 36
#define APPC_CONVID 40
#define APPC_NPARAMS 48
#define APPC_COMMIDX 76
#define APPC_CONNIDX 78

// Info (byte 30).
#define SYNC_CPIC_FUNCTION 0x01
#define WITH_HOSTADDR 0x02
#define WITH_GW_SAP_PARAMS_HDR 0x04
#define CPIC_SYNC_REQ 0x08
#define WITH_ERR_INFO 0x10
// Info2 (byte 10).
#define WITH_LONG_LU_NAME 0x01
#define WITH_LONG_HOSTADDR 0x02
#define GW_SNC_ACTIVE 0x08
#define SNC_INIT_PHASE 0x20
// Info3 (byte 16).
#define GW_WITH_CODE_PAGE 0x01
#define GW_CANCEL_HARD 0x04
#define GW_CANCEL_SOFT 0x08
// Vector (byte 31).
#define F_V_INITIALIZE_CONVERSATION 0x01
#define F_V_ALLOCATE 0x02
#define F_V_SEND_DATA 0x04
#define F_V_RECEIVE 0x08
#define F_V_FLUSH 0x10

// Sizes of the parameter blocks.
#define GW_SAP_PARAMS_INIT_LN 268
#define GW_SAP_PARAMS_LU_LN 144
#define GW_SAP_PARAMS_TP_LN 64
#define GW_SAP_PARAMS_SEND_LN 8

// Answer of a receive (request area).
#define APPC_DATA_RECEIVED 52
#define APPC_RECEIVED_LENGTH 56
#define APPC_STATUS_RECEIVED 60
#define APPC_RTS_RECEIVED 64
#define APPC_PARTNER_CP 69
// Answer of a send: request_to_send_received sits where a receive answer
// has data_received.
#define APPC_SEND_RTS 52

// A whole request or answer can be in the buffer without reaching its end.
static_assert(CPIC_HDR_POS + 140 + CPIC_SNC_READ_LN <= CPIC_CONV_BUFFER_LN, "answer room");
static_assert(CPIC_DATA_POS + CPIC_SNC_READ_LN + GW_SAP_PARAMS_INIT_LN <= CPIC_CONV_BUFFER_LN, "request room");

void AppcPut16(unsigned char *p, unsigned v);
void AppcPut32(unsigned char *p, uint32_t v);
int32_t AppcGet32(const unsigned char *p);
int16_t AppcGet16(const unsigned char *p);

// Clears the 80 header bytes and sets the fixed values: version 6, the
// type, the conversation's protocol byte, FF FF at 4-5 and 76-77, the
// ConnIdx at 78-79 and the id at 40-47.
void STIPrepHeader(unsigned char *hdr, unsigned char type, const CPIC_CONVERSATION *conv,
                   const unsigned char *convId);

// The allocator of conversation buffers: malloc. A test puts in one that
// fails, to see what a call does without its buffer.
extern void *(*cpic_buffer_alloc)(size_t size);
// The conversation buffer (CPIC_CONV_BUFFER_LN bytes), allocated when the
// record has none: 0, or 26 (error 450).
int STIAllocBuffer(CPIC_CONVERSATION *conv, const char *function);
// The header position of the record's buffer.
unsigned char *STIHdr(CPIC_CONVERSATION *conv);

// Writes the header and what follows it (total bytes) to the record's write
// handle, converted for an older partner: 0 or 20.
int AsSendToGw(CPIC_CONVERSATION *conv, unsigned char *hdr, unsigned char partnerVersion, int partnerHdrLen,
               int total);
// Reads one answer into the header position (at most the header and wanted
// data bytes, never more than CPIC_SNC_READ_LN of data) and copies its data
// to dest. 0 (the gateway's return code in *rc, *received the bytes of the
// answer with its header), -1 read failure, -2 wrong header version, -3
// time-out (bytes read so far are kept in the record). Pings are skipped
// and cost their time, and so are answers that name another conversation
// than the record's (when the record has its id and is no registration);
// the rest of an answer longer than asked for is read and dropped, never
// taken for the next answer.
int AsRcvFromGw(CPIC_CONVERSATION *conv, unsigned char *hdr, void *dest, int wanted, int *received,
                long timeout, CM_RETURN_CODE *rc);
// Sends a bare 80-byte header of a type (Info 0x01, 80 at 48-51) with an id:
// 0 or the code of AsSendToGw.
int R3ISendToGw(unsigned char type, const unsigned char *convId, CPIC_CONVERSATION *conv);

// The time-out of a wait for an answer: the record's own, else the thread's.
long STIWaitTime(const CPIC_CONVERSATION *conv);
// The time-out of the wait for the answer to a start: the record's own or
// the thread's, or where that is no limit (or no wait, which a start cannot
// do) the record's connect time-out. A start never waits without limit.
long STIStartWait(const CPIC_CONVERSATION *conv);
// Waits for the answer to a request already sent (the waiting discipline of
// every call that waits): 0 with the answer read (*rc the gateway's code,
// time-out count and interrupted function cleared); 10001 after a time-out
// (counted, the function recorded as interrupted); 20 after a read failure,
// with the conversation released.
CM_RETURN_CODE STIWaitAnswer(CPIC_CONVERSATION *conv, const char *function, unsigned char funcNo, void *dest,
                             int wanted, int *received, CM_RETURN_CODE *rc);
// The same for an answer the gateway owes without waiting for the partner's
// data (an allocation, a query of the gateway's own): where the record and
// the thread set no limit, the wait ends after the record's connect time-out,
// and that time-out is a failure (20, the conversation released), not a call
// to be repeated.
CM_RETURN_CODE STIWaitOwnAnswer(CPIC_CONVERSATION *conv, const char *function, unsigned char funcNo, void *dest,
                                int wanted, int *received, CM_RETURN_CODE *rc);
// The first steps of a conversation call: *rc 0, the error information
// cleared, the record looked up (19 when there is none) and the state
// checked with the call's function number; with needThread, 27 without a
// thread block. The record, or null with *rc set.
CPIC_CONVERSATION *STIEnter(const unsigned char *convId, int funcNo, bool needThread, CM_RETURN_CODE *rc);
// A call that waits for an answer while the answer of another call is
// pending (its time-out count set) would take that answer for its own: 25
// (error 471 naming the interrupted function), else 0.
CM_RETURN_CODE STIOtherPending(const CPIC_CONVERSATION *conv, const unsigned char *convId, int funcNo,
                               const char *function, CM_RETURN_CODE *rc);
// The received length of a receive answer: the header's value, never more
// than the data bytes read and the length asked for, never below 0.
int STIReceivedLength(const unsigned char *hdr, int received, int hdrLen, int requested);

// The dump mode for a conversation's data: EBCDIC partners are shown in ASCII.
int STIDumpMode(const CPIC_CONVERSATION *conv);
// Dumps data of a request or answer ("data to gateway" ...): the first 80
// bytes at level 2, all at level 3. What the data hold is known only to the
// layer above, which installs a filter for the dumps: it follows each
// direction's stream of a conversation in the state the conversation keeps
// for it (zeroed with the conversation; none for SNC frames) and writes into
// `out` the bytes a dump may show, logon items and passwords masked. It is
// called with a null `out` for data that went by undumped, so that it knows
// it lost the stream. Without a filter the data are dumped as they are.
enum { CPIC_DUMP_OUT = 0, CPIC_DUMP_IN = 1, CPIC_DUMP_FRAME = 2 };
typedef void (*CPIC_DUMP_FILTER)(const unsigned char *convId, int direction, unsigned char *state,
                                 const unsigned char *data, size_t length, unsigned char *out);
void STISetDumpFilter(CPIC_DUMP_FILTER filter);
void STIDumpData(CPIC_CONVERSATION *conv, int direction, const char *title, const void *data, int length);
// The header line every conversation call traces first.
void STITraceHeader(const char *function, const unsigned char *convId);

#endif
