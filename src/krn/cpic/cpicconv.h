// Conversation table and CPI-C process state: the record every CPI-C call
// finds its conversation (or registration) in, the process-wide settings
// read once from the environment, and the record operations the calls
// build on (take, find, reset).
//
// The table is one array of cpic_max_conv records, allocated once and freed
// only at process end; a record's index never changes while it is in use,
// so callers keep pointers into the table.
#ifndef CPICCONV_H
#define CPICCONV_H

#include <cstdint>

#include "cpicerr.h"

// 8 bytes, compared bytewise, never terminated; 8 blanks in a free record.
typedef unsigned char CONVERSATION_ID[8];

#define CPIC_SNC_DATA_LN 776       // the SNC settings block of a conversation
#define CPIC_CONV_BUFFER_LN 34476  // room for an older header, the header, an SNC read
#define CPIC_GW_HOST_LN 128
#define CPIC_DEFAULT_CONNECT_TIMEOUT 60000

// Room a dump filter has for its state of one direction (see STIDumpData).
enum { CPIC_DUMP_STATE_LN = 64 };

// Conversation state.
enum { CPIC_CONV_INITIAL = 0, CPIC_CONV_NORMAL = 1, CPIC_CONV_RECEIVE = 2, CPIC_CONV_REGISTRATION = 3 };

struct CPIC_CONVERSATION {
    CONVERSATION_ID conv_id;
    unsigned char partner_version;   // APPCHDR version of the partner; 6 after a reset
    unsigned char interrupted_func;  // CPI-C function number of a call to be repeated; 0 none
    unsigned char protocol;          // gateway protocol byte
    unsigned char in_use;
    unsigned char own_timeout_set;   // the record's own receive time-out counts
    int16_t conn_idx;                // -1 unknown
    uint32_t hdr_len;                // APPCHDR length for the partner version
    uint32_t send_count;             // asynchronous sends since the last synchronous one
    uint32_t timeout_count;          // consecutive time-outs of the pending call
    uint32_t conv_state;             // CPIC_CONV_*
    char gw_host[CPIC_GW_HOST_LN + 1];  // gateway host or route (passwords masked), for error texts
    int write_hdl;                   // network handle for requests; -1 none
    int read_hdl;                    // for answers (differs only after a datagram connect); -1 none
    unsigned char *buffer;           // CPIC_CONV_BUFFER_LN bytes, allocated on first use
    int32_t own_timeout;             // milliseconds, when own_timeout_set
    uint32_t kept_bytes;             // bytes of an interrupted answer already read
    uint32_t reg_state;              // CPIC_REG_STATE; 0 for ordinary conversations
    int32_t reg_idx;                 // record of the registration that accepted it; -1
    unsigned char accepted_by_own_reg;
    char partner_cp[4];              // code page from a gateway answer
    uint32_t buffering_state;
    uint32_t held_length;            // length of the held first send
    void *snc_hdl;                   // SNC session; null
    uint32_t snc_state;              // 1 enabled, 2 not enabled
    unsigned char *snc_data;         // CPIC_SNC_DATA_LN bytes, owned by the record
    uint32_t snc_offset;             // unwrapped SNC data not yet delivered: offset, count, address
    uint32_t snc_count;
    unsigned char *snc_rest;
    int32_t snc_data_received;       // and the receive results that belong to it
    int32_t snc_status_received;
    int32_t snc_rts_received;
    int32_t snc_rc;
    unsigned char snc_peer_checked;  // the partner of an accepted call passed the partner-name check
    unsigned char cancel_request;    // an answer carried CM_CANCEL_REQUEST
    uint32_t connect_timeout;        // milliseconds for the gateway connect
    // The dump filter's state of the data sent and of the data received.
    alignas(8) unsigned char dump_state[2][CPIC_DUMP_STATE_LN];
};

// Process-wide settings, read once from the environment or set by SAP_STINIT.
#define CPIC_MAX_CONV_DEFAULT 100
#define CPIC_MAX_CONV_LIMIT 2048  // one gateway connection each: no more than the network handles
#define CPIC_TP_NAME_MAX 64
#define CPIC_GW_SERV_MAX 19
extern CPIC_CONVERSATION *conv_proto;  // the table
extern int cpic_max_conv;              // its size; -1 until the globals are set up
extern int gw_compatibility;           // CPIC_COMPATIBILITY: old gateways may take the datagram connect
extern int cpic_buffering;             // CPIC_BUFFERING: initial buffering state of a record
extern int cpic_buffering_init;        // CPIC_BUFFERING was set
extern int cpic_with_lu_addr;          // CPIC_WITH_LU_ADDR
extern int cpic_connect_timeout_init;  // never set: the side-info key CONNECT_TIMEOUT is not given
extern char my_hostname[CPIC_GW_HOST_LN + 1];
extern unsigned char my_hostaddr[4];   // as the network interface returns it; 0 when unknown
extern char my_TP_name[CPIC_TP_NAME_MAX + 1];
extern int my_TP_name_length;
extern char gw_hostname[CPIC_GW_HOST_LN + 1];
extern char gw_service[CPIC_GW_SERV_MAX + 1];
extern char protocol;                  // protocol letter; blank when none
extern int hostname_initialized, service_initialized, protocol_initialized;
extern char **st_arg_ptr;              // the program's kept argument vector, or null

// Sets up the process state once (network interface, environment, the
// table) and the own host for every call; flag 1 for the calls that start
// client conversations. 0, 20 or 26, also in *rc.
int STInitGlobals(CM_RETURN_CODE *rc, unsigned char flag);
// 1 for a valid protocol letter (C, E, F, I, R), else 0 with error 233.
int STCheckProtocol(char letter);
// Process defaults for conversations started later: 0, 19 or the code of STInitGlobals.
int SAP_STINIT(char **argv, const char *gwHost, const char *gwServ, char protocolLetter);

// Frees the record's buffers and resets every field.
CPIC_CONVERSATION *STInitConvProto(CPIC_CONVERSATION *conv);
// Takes the first free record: 0 with its index, 20 (none free: 466; no
// memory: 450) or 27 (no thread block).
int STIGetNewConv(const char *function, int *index);
// The in-use record with the id, or null (with report set: error 473).
CPIC_CONVERSATION *STSearchConv(const unsigned char *convId, unsigned char report);
// Allocates the table of cpic_max_conv records with every record reset:
// 0, or 26 without memory (error 450).
int STIAllocConvTable(void);
// The index of a record of the table.
int STIConvIndex(const CPIC_CONVERSATION *conv);
// A gateway host as error texts and traces may show it: the passwords of a
// route's hops ("/P/", "/W/") masked. The text lives until the next call.
const char *STISecHost(const char *host);
// Keeps the gateway host of a connection in the record, for error texts:
// masked as above, cut to the field.
void STISetGwHost(CPIC_CONVERSATION *conv, const char *host);

// Releases a record: ends its SNC session, gives an accepted conversation
// back to its registration (SAP_UNACCPTP; the shared connection stays,
// unless an answer is still due or half read there), or else drains and
// closes its connection; then resets the record.
void ISTDEAL(CPIC_CONVERSATION *conv);
// The check each conversation call makes first, with its CPI-C function
// number: 0, or 20 (another call was interrupted) or 25 (wrong state).
int R3LocCheckState(const unsigned char *convId, int function, CPIC_CONVERSATION *conv, CM_RETURN_CODE *rc);
// Protocol letter to gateway byte (direction 1) or back (0); an unknown
// value gives 0 and *rc 19.
int STConvProtocol(int value, CM_RETURN_CODE *rc, unsigned char direction);
// Asks a gateway for its information: two 16-bit values. 0 or 20.
int SAP_STINFO(const char *gwHost, const char *gwServ, int *first, int *second, CM_RETURN_CODE *rc);

#endif
