// Gateway connect protocol: the exchange of fixed-size blocks that opens
// every CPI-C connection to the SAP gateway, and the probes and connects
// built from it.
//
// On a fresh network connection the client sends the 64-byte connect
// request, the gateway answers with at least 64 bytes (return code at 58-61,
// its error information in network form behind byte 64), the client echoes
// the answer when byte 62 asks for it, and clients that register a program
// (or ask about registrations) send the 512-byte registration block with
// their host name and program id. Old gateways that do not answer are
// reached by the datagram connect: two listening sockets whose ports go to
// the gateway in one datagram, and the gateway connects to both.
//
// Results are SAP_RETURN_CODE values (0 success); network failures also set
// the network interface's error information.
#ifndef GWCONN_H
#define GWCONN_H

#include "cpicerr.h"
#include "ni.h"

typedef unsigned char GW_CONN_TYPE;
enum {
    UNDEF_TYPE = 0,
    CHECK_GATEWAY = 1,
    CONNECT_GWWP = 2,
    NORMAL_CLIENT = 3,
    REMOTE_GATEWAY = 4,
    STOP_GATEWAY = 5,
    LOCAL_R3 = 6,
    SEND_INTERNAL_ERROR = 7,
    SEND_INFO = 8,
    SEND_CMD = 9,
    WORKPROCESS_DIED = 10,
    REGISTER_TP = 11,
    UNREGISTER_TP = 12,
    CONNECT_DISP = 13,
    GET_NO_REGISTER_TP = 14,
    CONNECT_SAP_WP = 15,  // the work-process connect: no name of its own (GwGetConnStr prints 15)
    CANCEL_REGISTER_TP = 16,
    FROM_REMOTE_GATEWAY = 17,
};

#define GW_CONN_BUFFER_LN 64     // connect request and the fixed part of the answer
#define GW_CONN_ANSWER_MAX 564   // answer with at most 500 bytes of error information
#define GW_REG_BLOCK_LN 512      // registration block
#define GW_REG_HOST_MAX 127      // own host name in the registration block
#define GW_REG_PROGRAM_MAX 63    // program id in the registration block
#define GW_OLD_CONNECT_LN 100    // datagram of the old connect
#define GW_NO_REGISTRATION_LN 8  // answer of the registration queries
#define GW_APPC_VERSION 6        // own APPC header version
#define GW_HOST_MAX 128
#define GW_SERV_MAX 20

// Accept-info bits of request and answer.
#define GW_ACCEPT_EINFO 0x01
#define GW_ACCEPT_PING 0x02
#define GW_ACCEPT_SNC 0x04
#define GW_ACCEPT_CONN_EINFO 0x08
#define GW_ACCEPT_CODE_PAGE 0x10
#define GW_ACCEPT_OFFERED (GW_ACCEPT_EINFO | GW_ACCEPT_PING | GW_ACCEPT_CONN_EINFO)

// Opens a gateway connection and runs the exchange. The host (or route
// string) names the gateway; without one the address does. On success both
// handle outs hold the connection (after a datagram connect: the two
// accepted connections). Outs that may be null: partner version, ping-pong
// time (microseconds), accept info, SNC flag, partner code page (4 bytes).
// For REGISTER_TP, GET_NO_REGISTER_TP and CANCEL_REGISTER_TP the program id
// must fit the registration block whole (at most 63 characters, no blank):
// another id is refused with 777 before any connection is opened. A ping
// of the gateway before its answer is answered and the answer awaited in
// what is left of the time-out.
SAP_RETURN_CODE GwIConnect(GW_CONN_TYPE type, const char *gwHost, const NI_HOSTADR *gwAddr, const char *gwServ,
                           const char *myHost, const NI_HOSTADR *myAddr, const char *tpName,
                           const unsigned char *convId, NI_HDL *hdl, NI_HDL *hdl2, unsigned char *partnerVersion,
                           int *pingPong, unsigned char *acceptInfo, int timeout, unsigned char compatibility,
                           unsigned char *snc, short connIdx, const char *codePage, char *partnerCodePage);
SAP_RETURN_CODE GwIConnectToGw(const char *gwHost, const NI_HOSTADR *gwAddr, const char *gwServ, NI_HDL *hdl,
                               int timeout);
// The 64-byte request (*length is 64). Names end at their first blank: the
// fixed fields are blank-padded, so no blank can be carried inside them.
SAP_RETURN_CODE GwIGenConnBuffer(unsigned char *area, int size, int *length, GW_CONN_TYPE type, const char *myHost,
                                 const NI_HOSTADR *myAddr, const char *tpName, const unsigned char *convId,
                                 short connIdx, const char *codePage);
// Checks an answer of length bytes; error information behind byte 64 is
// taken only when it is a whole, well-formed record.
SAP_RETURN_CODE GwIConnCheckAnsw(const unsigned char *answer, int length, unsigned char *partnerVersion,
                                 unsigned char *acceptInfo, unsigned char *echo, unsigned char *snc,
                                 char *partnerCodePage);
SAP_RETURN_CODE GwIAsyncCheckAnsw(const unsigned char *answer, int length, unsigned char *partnerVersion,
                                  unsigned char *acceptInfo, unsigned char *echo, unsigned char *snc,
                                  char *partnerCodePage);
// The 512-byte registration block: 0 or 777 (host or program id does not fit).
SAP_RETURN_CODE GwIGenRegBlock(unsigned char *block, const char *myHost, const char *programId);
// The first half of the exchange for callers that read the answer
// themselves: connect and send the request (kept in a process-wide area).
SAP_RETURN_CODE GwIAsyncConnSend(GW_CONN_TYPE type, const char *gwHost, const NI_HOSTADR *gwAddr,
                                 const char *gwServ, const char *myHost, const NI_HOSTADR *myAddr,
                                 const char *tpName, NI_HDL *hdl, NI_HDL *hdl2, void *reserved,
                                 unsigned char **request, int *requestLength, int *written, int connectTimeout,
                                 int writeTimeout, const char *codePage);
SAP_RETURN_CODE GwIOldConnect(const char *gwHost, const NI_HOSTADR *gwAddr, const char *gwServ, const char *myHost,
                              const NI_HOSTADR *myAddr, const char *tpName, const unsigned char *convId,
                              NI_HDL *hdl, NI_HDL *hdl2, int timeout);
// The answer of a registration query: exactly 8 bytes, four counters (a
// ping before it is answered). 0, 223 (not readable) or 640 (another length).
SAP_RETURN_CODE GwIReadNoRegAnsw(NI_HDL hdl, int timeout, short counters[4]);

// Probes and the connects of gateway-side processes.
SAP_RETURN_CODE GwCheck(const char *gwHost, const char *gwServ);
SAP_RETURN_CODE GwCheck2(const char *gwHost, const char *gwServ, int timeout);
SAP_RETURN_CODE GwInfo(const char *gwHost, const char *gwServ, int32_t *info);
NI_RC GwDpNiConnect(NI_HDL *hdl);
SAP_RETURN_CODE GwConnectSapWp(short index, const char *gwHost, const char *gwServ, NI_HDL *hdl, int32_t pid,
                               int32_t *partnerPid);

// Whether bytes hold a whole error-information record in network form
// (ASCII or EBCDIC eye-catchers at both ends, 21 fields, at most 500 bytes).
int GwIValidErrRecord(const unsigned char *record, int length);

#endif
