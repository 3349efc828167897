// Name tables of the gateway client.
#include "gwnames.h"

#include <cstdio>

// Turns the numeric codes, states and flag bytes of the gateway client into text. Each table pairs
// values with names and ends at the entry whose name is null; the value 0 can't mark the end,
// because several tables give it a name of its own. Most functions hand one table to the shared
// CPI-C lookup, and the flag functions hand theirs to the flag variant. Two choose for themselves:
// the return code lookup picks between two tables, and the protocol lookup supplies its own text
// for unknown values. The tables are constant, so calls share no state and need no order.
static const CPIC_NAME gw_extra_rc_names[] = {
    {237, "GW_DISCONNECTED"},
    {734, "GW_NET_CONV_ERROR"},
    {735, "GW_MONITOR_DISABLED"},
    {0, nullptr},
};

static const CPIC_NAME gw_state_names[] = {
    {0, "RESET"},
    {1, "INIT"},
    {2, "WAIT_FOR_ACCEPT"},
    {3, "SEND"},
    {4, "RECEIVE"},
    {5, "RECEIVE_WAIT_FOR_DATA"},
    {6, "WAIT_FOR_SYNC"},
    {7, "DO_ACCEPT"},
    {8, "SEND_DO_ACCEPT"},
    {9, "RECEIVE_DO_ACCEPT"},
    {10, "WAIT_FOR_CANCEL"},
    {0, nullptr},
};

static const CPIC_NAME reg_state_names[] = {
    {0, "NOT_USED"}, {1, "INIT"}, {2, "WAITING"}, {3, "RUNNING"}, {4, "SECU_ERROR"}, {0, nullptr},
};

// The numbering has gaps, so a request type can't serve as an index into this table; it has to be
// searched for by value.
static const CPIC_NAME func_names[] = {
    {0, "NO_REQUEST"},
    {1, "INITIALIZE_CONVERSATION"},
    {3, "ACCEPT_CONVERSATION"},
    {5, "ALLOCATE"},
    {7, "SEND_DATA"},
    {8, "ASEND_DATA"},
    {9, "RECEIVE"},
    {10, "ARECEIVE"},
    {11, "DEALLOCATE"},
    {13, "SET_TP_NAME"},
    {15, "SET_PARTNER_LU_NAME"},
    {17, "SET_SECURITY_PASSWORD"},
    {19, "SET_SECURITY_USER_ID"},
    {21, "SET_SECURITY_TYPE"},
    {23, "SET_CONVERSATION_TYPE"},
    {25, "EXTRACT_TP_NAME"},
    {27, "FLUSH"},
    {201, "SAP_ALLOCATE"},
    {202, "SAP_INIT"},
    {203, "SAP_SEND"},
    {204, "ASAP_SEND"},
    {205, "SAP_SYNC"},
    {206, "SAP_PING"},
    {207, "SAP_REGTP"},
    {208, "SAP_UNREGTP"},
    {209, "SAP_ACCPTP"},
    {210, "SAP_UNACCPTP"},
    {211, "SAP_CANCTP"},
    {212, "SAP_SET_UID"},
    {213, "SAP_CANCEL"},
    {214, "SAP_CANCELED"},
    {0, nullptr},
};

// These are the request kinds of the connect exchange: 9, SEND_CMD, is the value the monitor
// client puts in byte 1 of its 64-byte request.
static const CPIC_NAME conn_type_names[] = {
    {0, "UNDEF_TYPE"},
    {1, "CHECK_GATEWAY"},
    {2, "CONNECT_GWWP"},
    {3, "NORMAL_CLIENT"},
    {4, "REMOTE_GATEWAY"},
    {5, "STOP_GATEWAY"},
    {6, "LOCAL_R3"},
    {7, "SEND_INTERNAL_ERROR"},
    {8, "SEND_INFO"},
    {9, "SEND_CMD"},
    {10, "WORKPROCESS_DIED"},
    {11, "REGISTER_TP"},
    {12, "UNREGISTER_TP"},
    {13, "CONNECT_DISP"},
    {14, "GET_NO_REGISTER_TP"},
    {16, "CANCEL_REGISTER_TP"},
    {17, "FROM_REMOTE_GATEWAY"},
    {0, nullptr},
};

static const CPIC_NAME client_info_names[] = {{1, "EXTERNAL_CLIENT"}, {2, "R3_CLIENT"}, {0, nullptr}};

static const CPIC_NAME conn_state_names[] = {
    {0, "FREE"}, {1, "INIT"}, {2, "INITIALIZED"}, {3, "CONNECT"}, {4, "CONNECTED"}, {5, "DISCONNECT"},
    {6, "DISCONNECTED"}, {0, nullptr},
};

static const CPIC_NAME wp_state_names[] = {
    {0, "FREE"}, {1, "READY"}, {2, "BUSY"}, {3, "PENDING"}, {4, "DEAD"}, {0, nullptr},
};

// Numbered differently from sys_state_names: 1 is FREE here but CONN_PENDING there, while 2 is
// CONNECTED in both. A state must go to the function for its own table, or the trace shows a
// plausible but wrong name.
static const CPIC_NAME gw_gw_state_names[] = {{1, "FREE"}, {2, "CONNECTED"}, {3, "CONN_PENDING"}, {0, nullptr}};

static const CPIC_NAME sys_state_names[] = {{0, "FREE"}, {1, "CONN_PENDING"}, {2, "CONNECTED"}, {0, nullptr}};

static const CPIC_NAME request_names[] = {{1, "APPC_REQ"}, {2, "APPC_RESPONSE"}, {0, nullptr}};

// Protocol bytes and the letters that stand for them.
static const CPIC_NAME prot_names[] = {
    {1, "R2PR"}, {2, "INT"}, {'I', "INT"},   {3, "EXT"}, {'E', "EXT"}, {4, "CPIC"}, {'C', "CPIC"},
    {6, "NE"},   {'F', "NE"}, {7, "REG"}, {'R', "REG"}, {0, nullptr},
};

// Flag tables hold one bit per entry, and the blank after a name is part of its text, keeping
// names apart when several bits are set: 0x05 covers EINFO and SNC.
static const CPIC_NAME accept_info_names[] = {
    {0x01, "EINFO "}, {0x02, "PING "}, {0x04, "SNC "}, {0x08, "CONN_EINFO "}, {0, nullptr},
};

// With all eight bits set these names come to 150 characters, well within GW_FLAGS_LN (256).
// Recheck that sum when adding or lengthening names.
static const CPIC_NAME info_names[] = {
    {0x01, "SYNC_CPIC_FUNCTION "}, {0x02, "WITH_HOSTADDR "},         {0x04, "WITH_GW_SAP_PARAMS_HDR "},
    {0x08, "CPIC_SYNC_REQ "},      {0x10, "WITH_ERR_INFO "},         {0x20, "DATA_WITH_TERM_OUTPUT "},
    {0x40, "DATA_WITH_TERM_INPUT "}, {0x80, "R3_CPIC_LOGIN_WITH_TERM"}, {0, nullptr},
};

static const CPIC_NAME info2_names[] = {
    {0x01, "WITH_LONG_LU_NAME "}, {0x02, "WITH_LONG_HOSTADDR "}, {0x04, "GW_IMMEDIATE "},
    {0x08, "GW_SNC_ACTIVE "},     {0x10, "GW_WAIT_LOOK_UP "},    {0x20, "SNC_INIT_PHASE "},
    {0x40, "GW_STATELESS "},      {0x80, "GW_NO_STATE_CHECK "},  {0, nullptr},
};

static const CPIC_NAME info3_names[] = {
    {0x01, "GW_WITH_CODE_PAGE "}, {0x02, "GW_ASYNC_RFC "}, {0x04, "GW_CANCEL_HARD "}, {0x08, "GW_CANCEL_SOFT "},
    {0, nullptr},
};

// The upper three bits have no symbolic name, so their hex value serves as the name and a set bit
// still shows in the trace.
static const CPIC_NAME vector_names[] = {
    {0x01, "F_V_INITIALIZE_CONVERSATION "},
    {0x02, "F_V_ALLOCATE "},
    {0x04, "F_V_SEND_DATA "},
    {0x08, "F_V_RECEIVE "},
    {0x10, "F_V_FLUSH "},
    {0x20, "0x20 "},
    {0x40, "0x40 "},
    {0x80, "0x80 "},
    {0, nullptr},
};

// The gateway knows the library's codes apart from the CPI-C library's own
// (450-499 and 760-776), and three more.
const char *GwGetSapRc(SAP_RETURN_CODE code, char *buffer)
{
    // Codes in these ranges skip the CPI-C table even if it has a name for them: 450 goes straight
    // to the lookup in gw_extra_rc_names, while 449 is tried in the CPI-C table first.
    bool cpicOwn = (code >= 450 && code <= 499) || (code >= 760 && code <= 776);
    // Probing with CpicNameOf first settles which table applies before the buffer is touched. A
    // code named in both tables gets the CPI-C name.
    if (!cpicOwn && CpicNameOf(cpic_sap_rc_names, code) != nullptr)
        return CpicNameOp(cpic_sap_rc_names, code, buffer, 0);
    // Also reached by codes that neither table names, so the result for an unknown code is
    // whatever CpicNameOp gives for a missing entry.
    return CpicNameOp(gw_extra_rc_names, code, buffer, 0);
}

const char *GwGetAppcRc(CM_RETURN_CODE code, char *buffer) { return SAP_CMGETCPICERRSTR(code, buffer); }
const char *GwStateName(int state, char *buffer) { return CpicNameOp(gw_state_names, state, buffer, 0); }
const char *GwRegStateName(int state, char *buffer) { return CpicNameOp(reg_state_names, state, buffer, 0); }
const char *GwFuncName(int requestType, char *buffer) { return CpicNameOp(func_names, requestType, buffer, 0); }
const char *GwGetConnStr(int connType, char *buffer) { return CpicNameOp(conn_type_names, connType, buffer, 0); }
const char *GwGetClientInfo(int kind, char *buffer) { return CpicNameOp(client_info_names, kind, buffer, 0); }
const char *GwConnState(int state, char *buffer) { return CpicNameOp(conn_state_names, state, buffer, 0); }
const char *GwWpState(int state, char *buffer) { return CpicNameOp(wp_state_names, state, buffer, 0); }
const char *GwGwState(int state, char *buffer) { return CpicNameOp(gw_gw_state_names, state, buffer, 0); }
const char *GwSysState(int state, char *buffer) { return CpicNameOp(sys_state_names, state, buffer, 0); }
const char *GwRequestStr(int kind, char *buffer) { return CpicNameOp(request_names, kind, buffer, 0); }

const char *GwConnProt(int protocol, char *buffer)
{
    // Searches directly instead of through CpicNameOp so that a miss can be replaced here. 'F' and
    // 6 both give "NE"; 5 has no entry and gives "?". So does 0, whose only entry is the end
    // marker with its null name.
    const char *name = CpicNameOf(prot_names, protocol);
    if (name == nullptr)
        name = "?";
    // The buffer is optional, but if given it must hold CPIC_NAME_LN bytes; snprintf cuts a longer
    // name and still terminates it.
    if (buffer != nullptr)
        snprintf(buffer, CPIC_NAME_LN, "%s", name);
    // Points to constant text rather than to the caller's buffer, so it stays valid after the
    // buffer is reused and also when none was passed.
    return name;
}

const char *GwGetAcceptInfo(unsigned flags, char *buffer) { return CpicFlagOp(accept_info_names, flags, buffer); }
const char *GwGetInfo(unsigned flags, char *buffer) { return CpicFlagOp(info_names, flags, buffer); }
const char *GwGetInfo2(unsigned flags, char *buffer) { return CpicFlagOp(info2_names, flags, buffer); }
const char *GwGetInfo3(unsigned flags, char *buffer) { return CpicFlagOp(info3_names, flags, buffer); }
const char *GwGetVector(unsigned flags, char *buffer) { return CpicFlagOp(vector_names, flags, buffer); }
