// CPI-C return codes, the library's own reason codes with their description
// and detail texts, reading the thread's last error, and the name tables that
// traces print states, functions and codes with.
//
// Every CPI-C failure is reported twice: as a CM_RETURN_CODE (the X/Open
// result of the call) and as a SAP_RETURN_CODE recorded in the thread's error
// information together with the description and detail for that code.
#ifndef CPICERR_H
#define CPICERR_H

#include "dptrace.h"
#include "errinfo.h"

typedef int CM_RETURN_CODE;
typedef int SAP_RETURN_CODE;

enum {
    CM_OK = 0,
    CM_ALLOCATE_FAILURE_NO_RETRY = 1,
    CM_ALLOCATE_FAILURE_RETRY = 2,
    CM_CONVERSATION_TYPE_MISMATCH = 3,
    CM_SECURITY_NOT_VALID = 6,
    CM_SYNC_LVL_NOT_SUPPORTED_PGM = 8,
    CM_TPN_NOT_RECOGNIZED = 9,
    CM_TP_NOT_AVAILABLE_NO_RETRY = 10,
    CM_TP_NOT_AVAILABLE_RETRY = 11,
    CM_DEALLOCATED_ABEND = 17,
    CM_DEALLOCATED_NORMAL = 18,
    CM_PARAMETER_ERROR = 19,
    CM_PRODUCT_SPECIFIC_ERROR = 20,
    CM_PROGRAM_ERROR_NO_TRUNC = 21,
    CM_PROGRAM_ERROR_PURGING = 22,
    CM_PROGRAM_ERROR_TRUNC = 23,
    CM_PROGRAM_PARAMETER_CHECK = 24,
    CM_PROGRAM_STATE_CHECK = 25,
    CM_RESOURCE_FAILURE_NO_RETRY = 26,
    CM_RESOURCE_FAILURE_RETRY = 27,
    CM_UNSUCCESSFUL = 28,
    CM_OPERATION_INCOMPLETE = 35,
    CM_SYSTEM_EVENT = 36,
    CM_SAP_TIMEOUT_RETRY = 10001,
    CM_CANCEL_REQUEST = 10002,
};

// SAP_RETURN_CODE values, the library's and the gateway's together.
enum {
    SAP_O_K = 0,
    CPIC_ERROR = 221,
    CANT_GET_MEMORY = 222,
    NI_READ_FAILED = 223,
    NI_WRITE_FAILED = 224,
    INVALID_REQUEST = 225,
    NOT_YET_CONNECTED = 226,
    GW_WP_DIED = 227,
    SHM_READ_FAILED = 228,
    SHM_WRITE_FAILED = 229,
    CONN_EXCEEDED = 230,
    NO_MORE_WP = 231,
    CANT_START_WORKPROCESS = 232,
    WRONG_COMM_TYPE = 233,
    CONNECT_FAILED = 234,
    COMM_TABLE_ERROR = 235,
    GW_CONNECT_FAILED = 236,
    GW_DISCONNECTED = 237,
    WRITE_TO_GW_FAILED = 238,
    READ_FROM_GW_FAILED = 239,
    INVALID_LEN = 240,
    INVALID_ENVIRONMENT = 241,
    GW_TIMEOUT = 242,
    GW_CONNECT_TO_R3 = 243,
    SYSTEM_DISCONNECTED = 244,
    MEM_OVERFLOW = 245,
    WRONG_APPCHDR_VERSION = 246,
    GW_APPC_SERVER_DOWN = 247,
    TXCOM_TABLE_FAILED = 248,
    COMM_TABLE_OVERFLOW = 249,
    C_NO_MEM = 450,
    C_NO_SIDE_INFO = 451,
    C_TP_START = 452,
    C_NO_INIT = 453,
    C_GETLU = 454,
    C_SIGNAL = 455,
    C_TIMEOUT = 456,
    C_ALLC = 457,
    C_SEND = 458,
    C_PREPARE = 459,
    C_FLUSH = 460,
    C_RECEIVE = 461,
    C_NO_ARGUMENT = 462,
    C_GET_ALLOCATE = 463,
    C_DEAL = 464,
    C_TP_END = 465,
    C_MAX_CONV = 466,
    C_SNAOPEN = 467,
    C_SNACTL = 468,
    C_NO_FLUSH = 469,
    C_SNACLSE = 470,
    C_STATE_CHECK = 471,
    C_NO_SIDE_INFO_ENTRY = 472,
    C_NO_CONV = 473,
    C_MANUAL_CANCELD = 474,
    C_NO_PARTNER = 476,
    C_CONFIRM = 477,
    C_CONFIRMED = 478,
    C_NO_HOST_IN_SIDE_INFO = 479,
    C_NO_SERV_IN_SIDE_INFO = 480,
    C_NO_PROT_IN_SIDE_INFO = 481,
    C_NO_LU_IN_SIDE_INFO = 482,
    C_NO_TP_IN_SIDE_INFO = 483,
    C_NO_GATEWAY_CONNECTION = 484,
    C_GETHOSTNAME = 485,
    C_NO_SAP_CMACCP = 486,
    C_NO_PROGRAM_NAME_ARG = 487,
    C_NO_HOST_ARG = 488,
    C_NO_SERV_ARG = 489,
    C_NO_CONVID_ARG = 490,
    C_ILLEGAL_PARAMETER = 491,
    C_LU62CVCT = 492,
    C_LU62ATTACH = 493,
    C_NO_CONV_TABLE = 494,
    C_ILL_CONV_TABLE = 495,
    C_ILL_MOD_VALUES = 496,
    C_NIHOSTTOADDR = 497,
    C_NIADDRTOHOST = 498,
    C_THOST_FAILED = 499,
    INVALID_MODE = 630,
    MAX_NO_OF_GATEWAYS = 631,
    MISSING_LU_SPEC = 632,
    MAX_CPIC_CLIENTS = 633,
    BAD_TPNAME = 634,
    FORK_FAILED = 635,
    BAD_NI_HANDLE = 636,
    REXEC_FAILED = 637,
    TP_START_FAILED = 638,
    NI_DG_SEND_FAILED = 639,
    INTERNAL_ERROR = 640,
    GW_HOST_UNKNOWN = 664,
    GW_SERVICE_UNKNOWN = 665,
    GW_NI_ERROR = 666,
    GW_EXEC_FAILED = 667,
    R2_RESTARTED = 668,
    SYM_DEST_TOO_LONG = 669,
    NO_MORE_SIDE_INFO_ENTRY = 670,
    R3_LOGIN_FAILED = 672,
    IMS_ERROR_PURGING = 673,
    PENDING_TERM_OUTPUT = 674,
    GW_SECURITY_ERROR = 676,
    GW_TIMEOUT_REG_PRGM = 677,
    TP_REGISTERED = 678,
    TP_NOTREGISTERED = 679,
    TP_REG_SECU_ERROR = 720,
    GW_SNC_DISABLED = 721,
    GW_SNC_REQUIRED = 722,
    GW_SNC_NAME_NOT_SET = 723,
    GW_SNC_NAME_NO_DEFAULT = 724,
    GW_SNC_PROT_NOT_SUPP = 725,
    GW_R3_NOT_CONNECTED = 726,
    GW_SNC_REQUIRED_FOR_LU_TP = 727,
    CONV_ID_NOT_FOUND = 728,
    GW_SNC_SECURE_PORT = 729,
    GW_SNC_START_EXT_DIS = 730,
    GW_SHUTDOWN = 731,
    GW_REM_PRGM_DISABLED = 732,
    GW_STOLEN_CONVID = 733,
    GW_NET_CONV_ERROR = 734,
    GW_MONITOR_DISABLED = 735,
    C_NO_SIDE_INFO_GW = 760,
    C_RECEIVE_WITH_PAR = 761,
    C_NO_SNC_LIB_ARG = 762,
    C_NO_SNC_NAME_ARG = 763,
    C_SNC_INV_HANDLE = 764,
    C_SNC_DISABLED = 765,
    C_SNC_ERROR = 766,
    C_SNC_MODE_ON = 767,
    C_SNC_NOT_AVAILABLE = 768,
    C_ILLEGAL_PARAMETER2 = 769,
    C_AREA_TOO_SMALL = 770,
    C_SNC_INV_STATE = 771,
    C_RETURN_CODES = 772,
    C_REG_STATE_CHECK = 773,
    C_CPICTERR = 774,
    C_FUNCTION_NOT_SUPPORTED = 776,
};
// Codes that have a description but no name of their own.
enum {
    CPIC_RC_NO_SYMDEST = 775,  // no symbolic destination specified
    CPIC_RC_NET_CONV = 777,    // converting to/from net format failed
};

// Component names under which this layer records its errors, with their versions.
#define CPIC_COMP "CPIC"
#define CPIC_COMP_TCP "CPIC (TCP/IP)"
#define GW_COMP "GWLIB (TCP/IP)"
#define SI_COMP "SAP-GW-LIB (ReadSideInfo)"
#define CPIC_COMP_VERSION 3
#define SI_COMP_VERSION 1

// The description ("" for an unknown code) and the detail format ("" when the
// code has none) of a SAP_RETURN_CODE. Both are printf formats that the
// recording caller fills, the description's arguments first.
const char *CpicErrDescr(SAP_RETURN_CODE code);
const char *CpicErrTxt(SAP_RETURN_CODE code);

// Writes the current error information into the trace; returns r.
int CpicTraceErr(int r);

// Records code rc under a component with the tables' description and detail,
// filled from the arguments in turn, and traces it.
#define CPIC_ERR(comp, ver, module, rc, ...)                                                                  \
    CpicTraceErr(ErrSet((comp), (ver), (module), __LINE__, CpicErrDescr(rc), (rc), CpicErrTxt(rc)           \
                            __VA_OPT__(, ) __VA_ARGS__))
// The same with the caller's own detail format.
#define CPIC_ERR_D(comp, ver, module, rc, detail, ...)                                                        \
    CpicTraceErr(ErrSet((comp), (ver), (module), __LINE__, CpicErrDescr(rc), (rc), (detail)                 \
                            __VA_OPT__(, ) __VA_ARGS__))
// The same for a failed system call.
#define CPIC_ERR_SYS(comp, ver, module, rc, sysCall, err, ...)                                                \
    CpicTraceErr(ErrSetSys((comp), (ver), (module), __LINE__, 0, CpicErrDescr(rc), (rc), CpicErrTxt(rc),     \
                               (sysCall), (err)__VA_OPT__(, ) __VA_ARGS__))

// A system-log entry (id, function, text, format of the value), also written
// into the trace when tracing is on.
#define CPIC_SLOG(id, function, text, ...)                                                                    \
    do {                                                                                                    \
        DpSLogFun((id), (function), (text), __VA_ARGS__);                                                   \
        if (ct_level >= 1)                                                                                  \
            DpELogFun((id), (function), (text), __VA_ARGS__);                                               \
    } while (0)

// A trace line at a level, under the trace lock.
#define CPIC_TRC(level, ...)                                                                                \
    do {                                                                                                    \
        if (ct_level >= (level)) {                                                                          \
            DpLock();                                                                                       \
            DpTrc(tf, __VA_ARGS__);                                                                         \
            DpUnlock();                                                                                     \
        }                                                                                                   \
    } while (0)
// An error line (level 1) that carries the module and source line.
#define CPIC_TRC_ERR(module, ...)                                                                           \
    do {                                                                                                    \
        if (ct_level >= 1) {                                                                                \
            DpLock();                                                                                       \
            DpSetLoc((module), __LINE__);                                                                   \
            DpTrcErr(tf, __VA_ARGS__);                                                                      \
            DpUnlock();                                                                                     \
        }                                                                                                   \
    } while (0)

// Reading the thread's last error.
const char *SAP_CMPERR(void);
const char *SAP_CMPERRL(char language);
int SAP_ICMGERRL(char language, const char **component, const char **version, const char **module,
                 const char **line, const char **errText, int *rc, const char **detail, const char **sysCall,
                 const char **err, const char **location, const char **time, const char **release,
                 const char **errnoText, const char **counter);
int SAP_CMGERR(const char **component, const char **version, const char **module, const char **line,
               const char **errText, int *rc, const char **detail, const char **sysCall, const char **err,
               const char **location, const char **time, const char **release, const char **errnoText,
               const char **counter);
int SAP_CMGERRL(char language, const char **component, const char **version, const char **module,
                const char **line, const char **errText, int *rc, const char **detail, const char **sysCall,
                const char **err, const char **location, const char **time, const char **release,
                const char **errnoText, const char **counter);
int SAP_CMERRNO(int *rc);
int SAP_CMRSTERRNO(void);

// The text of an EBCDIC "FREE" message from offset 12 on, in a process-wide
// area; null for any other message.
#define CPIC_CERR_AREA 256
const char *SAP_CMCERR(const unsigned char *message, int *length);

// Name operations: (value, buffer) -> the name of a known value (also copied
// into the buffer), else the value in decimal in the buffer. A buffer of
// CPIC_NAME_LN bytes holds every name and number of these tables.
#define CPIC_NAME_LN 48
const char *SAP_CMGETCPICERRSTR(CM_RETURN_CODE code, char *buffer);
const char *SAP_CMGETSAPERRSTR(SAP_RETURN_CODE code, char *buffer);
const char *SAP_CMGETSTATUSSTR(int status, char *buffer);
const char *SAP_CMGETDATARCVSTR(int dataReceived, char *buffer);
const char *SAP_CMGETRTSSTR(int rts, char *buffer);
const char *SAP_CMGETCANCELTYPESTR(int type, char *buffer);
const char *CpicFuncName(int function, char *buffer);
// The conversation state's name, or "unknown state %d" in a process-wide buffer.
const char *CpicStateName(int state);

// CPI-C function numbers (the names CpicFuncName prints).
enum {
    CM_NO_FUNCTION = 0,
    CMINIT = 1,
    CMACCP = 3,
    CMALLC = 5,
    CMSEND = 7,
    CMRCV = 9,
    CMDEAL = 11,
    CMSTPN = 17,
    CMSPLN = 19,
    CMSCSP = 21,
    CMSCSU = 23,
    CMSCST = 25,
    CMCFM = 27,
    CMFLUS = 29,
    CMCFMD = 31,
    CMPTR = 33,
    CMETPN = 35,
    CMELUN = 37,
    CMEMN = 39,
    CMSMN = 41,
    CM_GET_SIDE_INFO = 43,
    CM_SET_KEEP_SESSION = 45,
    CM_SAP_SYNC = 46,
    CMSRT = 47,
    CMSCT = 48,
    CM_ACCPTP = 49,
    CM_REGTP = 50,
    CM_UNREGTP = 51,
    CM_SNCNAME = 52,
    CM_ACLKEY = 53,
    CM_SNCNAMETOACLKEY = 54,
    CM_ACLKEYTOSNCNAME = 55,
    CM_SENDERROR = 56,
    CM_SNCMODE = 57,
    CM_UNACCPTP = 58,
    CM_CANCEL = 59,
    CM_CANCELED = 60,
};

// One row of a name table; the tables end with a null name.
struct CPIC_NAME {
    int value;
    const char *name;
};
// Looks a value up in a table: its name or null.
const char *CpicNameOf(const CPIC_NAME *table, int value);
// (value, buffer) convention over a table; nullForNoBuffer selects null
// instead of "" for a missing buffer.
const char *CpicNameOp(const CPIC_NAME *table, int value, char *buffer, int nullForNoBuffer);
// The SAP_RETURN_CODE names of the CPI-C library (the gateway's list differs).
extern const CPIC_NAME cpic_sap_rc_names[];
// Flag convention: clears the buffer and appends the name of every set bit
// from the lowest upward; the names carry their own trailing blank.
const char *CpicFlagOp(const CPIC_NAME *table, unsigned value, char *buffer);

#endif
