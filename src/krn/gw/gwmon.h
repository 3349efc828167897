// Gateway monitor client: administration commands for a local SAP gateway
// (show its tables, statistics and parameters, switch traces, delete or
// cancel connections, cancel registered programs, change a parameter).
//
// Commands travel over one kept connection to the monitored gateway, each as
// a 64-byte SEND_CMD request (0 = 2, 1 = 9, 2-12 the 11-byte command block,
// the rest zero). The command block: 0 the command, 1-2 a 16-bit parameter
// big-endian (FF FF when the command has none), 3-10 command data; unused
// bytes are 0. Table commands are answered with one packet of whole entries;
// an empty answer is either an empty table or a gateway whose monitor is
// off, which a READ_STATISTIC probe tells apart (735 GW_MONITOR_DISABLED).
// A parameter change goes as a 138-byte CONT block on a connection of its
// own; registration counts and cancels use the registration connects.
//
// Target and time-out: GwMonSetGwhost, or the profile (SAPLOCALHOSTFULL,
// SAPSYSTEM for the service "sapgwNN", gw/timeout in ms). Every connect,
// write and read waits at most the monitor's time-out.
//
// Results: 0, a network code (negative NI_RC), or 6 (profile parameter
// missing), 107 (parameter change refused), 640 (incomplete answer), 735,
// 777 (conversion failure), a code of the connect exchange or the one a
// gateway sent.
#ifndef GWMON_H
#define GWMON_H

#include <cstdint>

#include "cpicerr.h"
#include "ni.h"

#define GW_MON_HOST_LN 129
#define GW_MON_SERV_LN 20
#define GW_MON_CMD_LN 11
#define GW_MON_REQUEST_LN 64
#define GW_MON_CONT_LN 138
#define GW_MON_CONT_ANSWER_LN 12
#define GW_MON_PARAM_MAX 63  // characters of a parameter name or value that can be changed
#define GW_MON_DEFAULT_TIMEOUT 10000
#define GW_MON_TIMEOUT_MAX 3600000  // the most gw/timeout is taken for (ms)
#define GW_MON_NO_PARAM 0xFFFF

// Codes of the monitor beyond those of the network and the connect exchange.
#define GW_MON_NO_PROFILE 6
#define GW_MON_NOT_CHANGEABLE 107

// Entry and answer sizes of the table commands, in bytes.
#define GW_MON_SEC_INFO_LN 108
#define GW_MON_GWSYS_LN 240
#define GW_MON_GWSYS2_LN 38
#define GW_MON_STATISTIC_LN 291
#define GW_MON_PARAMETER_LN 80
#define GW_MON_CONN_LN 120
#define GW_MON_PROC_LN 48
#define GW_MON_CONN_ATTR_LN 326
#define GW_MON_CONN_PARTNER_LN 405
#define GW_MON_MEMORY_LN 8
#define GW_MON_REQ_BLK_LN 80
#define GW_MON_DELETE_ANSWER_LN 5

// Monitor commands (GwGetCmdStr prints their names without the prefix).
enum {
    GW_MON_NOOP = 1,
    GW_MON_DELETE_CONN = 2,
    GW_MON_CANCEL_CONN = 3,
    GW_MON_RST_SINGLE_ERR_CNT = 4,
    GW_MON_RST_ALL_ERR_CNT = 5,
    GW_MON_INCREASE_TRACE = 6,
    GW_MON_DECREASE_TRACE = 7,
    GW_MON_READ_SEC_INFO = 8,
    GW_MON_REFRESH_SEC_INFO = 9,
    GW_MON_READ_GWSYS_TBL = 10,
    GW_MON_READ_CONN_TBL = 11,
    GW_MON_READ_PROC_TBL = 12,
    GW_MON_READ_CONN_ATTR = 13,
    GW_MON_READ_MEMORY = 14,
    GW_MON_READ_REQ_BLK = 15,
    GW_MON_ACT_STATISTIC = 16,
    GW_MON_DEACT_STATISTIC = 17,
    GW_MON_READ_STATISTIC = 18,
    GW_MON_RESET_STATISTIC = 19,
    GW_MON_READ_PARAMETER = 20,
    GW_MON_DUMP_NIBUFFER = 25,
    GW_MON_RESET_NIBUFFER = 26,
    GW_MON_ACT_EXTPGM_TRACE = 27,
    GW_MON_DEACT_EXTPGM_TRACE = 28,
    GW_MON_ACT_CONN_TRACE = 29,
    GW_MON_DEACT_CONN_TRACE = 30,
    GW_MON_RESET_TRACE = 31,
    GW_MON_SUICIDE = 32,
    GW_MON_READ_SEC_INFO2 = 33,
    GW_MON_CANCEL_REG_TP = 34,
    GW_MON_DUMP = 35,
    GW_MON_READ_GWSYS_TBL2 = 36,
    GW_MON_CHANGE_PARAMETER = 37,
    GW_MON_GET_CONN_PARTNER = 38,
    GW_MON_DELETE_CLIENT = 39,
    GW_MON_DELETE_REMGW = 40,
    GW_MON_DISCONNECT = 41,
};

// Dump actions of GwMonDumpInfo.
enum {
    DUMP_WPTBL = 1,
    DUMP_GWTBL = 2,
    DUMP_CONNTBL = 3,
    DUMP_SYSTBL = 4,
    DUMP_RELINFO = 5,
    DUMP_REGLOADTBL = 6,
};

// The process-wide monitor state. An empty host means "not set yet" (the
// profile is read on the next command); the time-out is set together with
// the host and is never 0 or negative once set.
struct GW_MON_STATE {
    char GwyName[GW_MON_HOST_LN];
    char GwyService[GW_MON_SERV_LN];
    int GwyTimeout;
    NI_HDL GwySocket;
    int statisticCheck;  // set while the monitor-enabled probe runs
};
extern GW_MON_STATE gw_mon_state;

// Names, with the (value, buffer) convention of the CPI-C name operations
// (a buffer of CPIC_NAME_LN bytes).
const char *GwGetCmdStr(int command, char *buffer);
const char *GwMonDumpText(int action, char *buffer);

// One command: the 11-byte block goes out in a SEND_CMD request on the kept
// connection (one reconnect when the connection proves broken); with wait the
// answer is read into answer (at most size bytes, *received its length). An
// answer longer than size is cut to size and its connection released, so
// that its rest is never taken for the next answer. Any failed read releases
// the connection for the same reason.
int GwMonRequest(const unsigned char *command, void *answer, int size, int *received, int wait);

NI_RC GwMonConn(const char *host, const char *service, int timeout, NI_HDL *hdl);
int GwMonReleaseGwConnection(NI_HDL *hdl);
int GwMonDisconnect(void);
int GwMonReadProfile(void);
int GwMonSetGwhost(const char *host, const char *service);
int GwMonGetGwhost(char *host, int hostSize, char *service, int serviceSize);
int GwMonCheckGateway(const char *host, const char *service);

// Registrations of a program id at the monitored gateway. The gateway's
// answer is the registration queries' (exactly 8 bytes, four 16-bit
// big-endian counters); the result takes the first two: for a cancel the
// number of registrations and the number canceled. Both 0 on any failure.
struct GW_MON_REG_RESULT {
    int32_t counter[2];
};
int GwMonCancelRegPrgm(const char *programId, GW_MON_REG_RESULT *result);
int GwMonGetNoRegPrgm(const char *programId, GW_MON_REG_RESULT *result);

// Parameter changes: names and values of at most 63 characters.
int GwMonChangeParameter(const char *name, const char *value);
int GwSendCont(const unsigned char *block, int length);
const char *GwMonGetChangeParamError(int code);
// A CONT answer: its result code (0 when well-formed), or -1.
int GwMonICheckContAnsw(const unsigned char *answer, int length, int32_t *result);

// The command operations. Table commands fill at most max entries and give
// the number of whole entries received; a parameter that does not fit its
// 16-bit field (only -1 stands for "none") and a negative max are refused
// with NIEINVAL before anything is sent.
int GwMonDeleteConnection(int conn);
int GwMonCancelConnection(int conn);
int GwMonResetErrorCount(int conn);
int GwMonIncreaseTrace(void);
int GwMonDecreaseTrace(void);
int GwMonResetTrace(void);
int GwMonSuicide(void);
int GwMonRefreshSecurity(void);
int GwMonDispSecInfo(void *buffer, int max, int *count);
int GwMonDispGwSysTbl(void *buffer, int max, int *count, int index);
int GwMonDispGwSysTbl2(void *buffer, int max, int *count, int index);
int GwMonActivateStatistic(void);
int GwMonDeactivateStatistic(void);
int GwMonResetStatistic(void);
int GwMonDispStatistic(void *buffer);
int GwMonIDispStatistic(void *buffer, int *length);
int GwMonDispParameter(void *buffer, int max, int *count);
int GwMonDispConnTbl(void *buffer, int max, int *count);
int GwMonDispProcTbl(void *buffer, int max, int *count);
int GwMonConnAttributes(void *buffer, int conn);
int GwMonConnPartner(void *buffer, const unsigned char *convId);
int GwMonMemoryUsage(void *buffer, int max, int *count);
int GwMonRequestBlock(void *buffer, int max, int *count, int block);
int GwMonDumpNiBuffer(void);
int GwMonResetNiBuffer(void);
int GwMonActivateExtPgmTrace(void);
int GwMonDeactivateExtPgmTrace(void);
int GwMonActivateConnTrace(int conn);
int GwMonDeactivateConnTrace(int conn);
int GwMonDumpInfo(void *buffer, int size, int index, int action, int destination);
// The gateway's result (answer bytes 3-4, signed), or a failure code; 640
// when the answer is shorter than 5 bytes.
int GwMonDeleteClient(int client);
int GwMonDeleteRemGw(int gateway);

#endif
