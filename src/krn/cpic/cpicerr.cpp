// CPI-C return codes, error texts, error retrieval and name tables.
#include "cpicerr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "nlsui3.h"

// ---- description and detail tables ----

// Searched in order, the first pair with the code wins.
static const CPIC_NAME cpic_err_descr[] = {
    {221, "cpic error"},
    {222, "can't get memory"},
    {223, "connection to client broken (read)"},
    {224, "connection to client broken (write)"},
    {225, "invalid cpic request"},
    {226, "not yet connected"},
    {227, "SAP gateway workprocess died"},
    {228, "shared memory error"},
    {229, "shared memory error"},
    {230, "max no of connections (%d) exceeded"},
    {231, "max no of SAP gateway workprocess exceeded"},
    {232, "can't start SAP gateway workprocess"},
    {233, "wrong protocol value %c"},
    {234, "connect failed"},
    {235, "comm table error"},
    {236, "connect to SAP gateway failed (host %s, service %s)"},
    {237, "disconnected from SAP gateway"},
    {238, "write to SAP gateway failed"},
    {239, "read from SAP gateway failed"},
    {240, "invalid length"},
    {241, "invalid environment"},
    {242, "timeout during allocate"},
    {243, "connect to R/3 failed"},
    {244, "connection to CPIC client closed"},
    {245, "memory overflow"},
    {246, "client with wrong appc header version rejected"},
    {247, "appc server not running"},
    {248, "TXCOM table error"},
    {249, "comm table overflow"},
    {630, "invalid user session"},
    {631, "max no of gateway's"},
    {632, "missing lu specification (no CMSPLN)"},
    {633, "max no of cpic clients"},
    {634, "bad tp name"},
    {635, "fork failed"},
    {636, "bad ni handle"},
    {637, "rexec failed"},
    {638, "start of remote tp failed"},
    {639, "send of datagram failed"},
    {640, "internal error"},
    {664, "host unknown"},
    {665, "service unknown"},
    {666, "error in sap network interface"},
    {667, "Start of %s %s failed"},
    {668, "R/2 restarted, please logon again"},
    {669, "Symbolic destination too long"},
    {670, "no more side info entry found"},
    {672, "log on to R/3 on host %s with service %s failed"},
    {1, ""},
    {1, ""},
    {450, "no memory available (%d bytes)"},
    {451, "open of side info file %s failed"},
    {452, "start of TP >%-.*s< failed"},
    {453, "no CMINIT/CMACCP executed before"},
    {454, "getlu failed"},
    {455, "signal failed"},
    {456, "timeout during allocate to LU %s, TP %s after %d sec"},
    {457, "allocate to LU %s, TP %s failed"},
    {458, "send failed"},
    {459, "prepare failed"},
    {460, "flush failed"},
    {461, "receive failed"},
    {462, "arguments missing"},
    {463, "get_allocate/receive_allocate failed"},
    {464, "deallocate failed"},
    {465, "tp_end failed"},
    {466, "max no of %d conversations exceeded"},
    {467, "snaopen of LU %s failed"},
    {468, "snactl failed"},
    {469, "no flush in IBM environment"},
    {470, "snaclse failed"},
    {471, "program state check for conversation %.8s"},
    {472, "no side info entry for dest %.8s found"},
    {473, "no conversation found with id %.8s"},
    {474, "connection canceled manually"},
    {475, "connection canceled automatically"},
    {476, "no partner found"},
    {477, "confirm failed"},
    {478, "confirmed failed"},
    {479, "missing GWHOST in side info entry %.8s"},
    {480, "missing GWSERV in side info entry %.8s"},
    {481, "missing PROTOCOL in side info entry %.8s"},
    {482, "missing LU in side info entry %.8s"},
    {483, "missing TP in side info entry %.8s"},
    {484, "no connection to SAP gateway"},
    {485, "gethostname failed"},
    {486, "no SAP_CMACCP executed before"},
    {487, "no program name in argument list"},
    {488, "no host name in argument list"},
    {489, "no service name in argument list"},
    {490, "no conversation ID in argument list"},
    {491, "illegal parameter value"},
    {492, "LU62CVCT failed"},
    {493, "LU62ATTCH failed"},
    {494, "file %s, with convert table not found"},
    {495, "file %s, illegal convert table, %s"},
    {496, "file %s, illegal parameter for convert modification, %s"},
    {497, "NiHostToAddr failed"},
    {498, "NiAddrToHost failed"},
    {499, "read of table THOST failed"},
    {761, "receive failed, %s"},
    {678, "LU %s, TP = %s on gateway %s registered"},
    {679, "timeout during accept for handle %d after %d sec"},
    {760, "open side info file %s on %s failed"},
    {762, "no parameter SNC_LIB in argument list or environment"},
    {763, "no parameter SNC in argument list or environment"},
    {764, "invalid SNC handle, conversation id %.8s"},
    {765, "SNC disabled for conversation %.8s, tp = %s"},
    {767, "SNC required (SNC_MODE=ON defined) for conversation %.8s, tp = %s"},
    {769, "illegal parameter value ( function=%s / parameter=%s / value=%s )"},
    {770, "%s too small ( function=%s / (%d/%d) bytes)"},
    {768, "SNC not available (%s)"},
    {771, "illegal SNC mode ( %s / %d )"},
    {772, "Return codes ( function=%s / CPIC-RC=%s / SAP-RC=%s )"},
    {773, "Invalid register state (%s) to perform function %s"},
    {774, "%s / CPIC-RC=%s / SAP-RC=%s "},
    {775, "no symbolic destination specified"},
    {776, "not supported with this version"},
    {777, "converting to/from net format failed"},
    {0, nullptr},
};

// The second 457 is never found: the first one wins.
static const CPIC_NAME cpic_err_txt[] = {
    {452, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {457, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {239, "received incomplete data (%d bytes)"},
    {246, "client version %d, gateway version %d"},
    {458, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {461, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {457, "mc_allocate failed, rc: %8.8X"},
    {493, "rc: %d, mode: %s"},
    {471, "called function %s in state %s"},
    {761, "failed with cpic rc: %d, primary rc: 0x%x, secondary rc: 0x%lx"},
    {777, "field = %s, rc=%d"},
    {0, nullptr},
};

// Yields an empty string, not null, for a code without an entry, code 0 included, since the search
// ends at the entry with the null name. Many texts are printf formats, so whoever formats one must
// supply arguments matching that entry in number, order and type: 236 takes two strings, 466 an
// int, and 452 an int precision followed by the string it limits. Changing a placeholder in the
// table therefore means changing the callers that fill it.
const char *CpicErrDescr(SAP_RETURN_CODE code)
{
    const char *t = CpicNameOf(cpic_err_descr, code);
    return t != nullptr ? t : "";
}

// Gives the second-level text for a code, looked up like the description but in a much smaller
// table, so many codes that have a description yield an empty string here. The placeholders differ
// in width: for 458 the primary code is read as an unsigned int (%x) and the secondary one as an
// unsigned long (%lx), and the arguments must be passed with those types.
const char *CpicErrTxt(SAP_RETURN_CODE code)
{
    const char *t = CpicNameOf(cpic_err_txt, code);
    return t != nullptr ? t : "";
}

// Hands r back unchanged, so an error path can trace and return in one statement. r has no
// influence on what is written: ErrTrace works on the error information already recorded, which
// must therefore be set before this call.
int CpicTraceErr(int r)
{
    if (ct_level >= 1) {
        // The lock is held across the whole ErrTrace call, so that lines of other writers taking
        // the same lock do not get between those of one error.
        DpLock();
        ErrTrace(tf);
        DpUnlock();
    }
    return r;
}

// ---- error retrieval ----

const char *SAP_CMPERR(void)
{
    // The check comes first, so ErrPr is called only when error information exists. Otherwise the
    // caller gets a constant text that must not be changed or freed.
    return ErrIsAInfo() ? ErrPr() : "no SAP ErrInfo available";
}

// Works like SAP_CMPERR, but the text is requested in the given language. The fallback text stays
// English whatever the language.
const char *SAP_CMPERRL(char language)
{
    return ErrIsAInfo() ? ErrPrL(language) : "no SAP ErrInfo available";
}

// Common worker of SAP_CMGERR and SAP_CMGERRL, and through the former of SAP_CMERRNO. The string
// outputs go straight to ErrGetL; only the return code is handled here, because it arrives as text
// and is wanted as a number. The result tells whether error information was found: CM_OK, or
// CM_PRODUCT_SPECIFIC_ERROR (20) if there was none.
int SAP_ICMGERRL(char language, const char **component, const char **version, const char **module,
                 const char **line, const char **errText, int *rc, const char **detail, const char **sysCall,
                 const char **err, const char **location, const char **time, const char **release,
                 const char **errnoText, const char **counter)
{
    // Starts as null so that the conversion below can tell a field that was not delivered from one
    // holding text.
    const char *rcText = nullptr;
    // The order matters: ErrGetL is not called unless ErrIsAInfo has confirmed that there is
    // something to read. A nonzero result of ErrGetL is treated the same as having no error
    // information.
    if (!ErrIsAInfo() || ErrGetL(language, component, version, module, line, errText, &rcText, detail, sysCall, err,
                                 location, time, release, errnoText, counter) != 0) {
        // A failure sets the number to 0, so a caller never reads a stale value from rc. The other
        // outputs are not reset here, so they may be used only after CM_OK.
        if (rc != nullptr)
            *rc = 0;
        // This needs trace level 2, while CpicTraceErr writes from level 1 on: asking for an error
        // when none is stored leaves no line at level 1.
        if (ct_level >= 2) {
            DpLock();
            DpTrc(tf, "SAP_ICMGERR: no SAP ErrInfo available\n");
            DpUnlock();
        }
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // The text "239" becomes 239. A missing text, or one that does not start with a number,
    // becomes 0, so a 0 together with CM_OK does not prove that the recorded code was 0.
    if (rc != nullptr)
        *rc = rcText != nullptr ? atoi(rcText) : 0;
    return CM_OK;
}

int SAP_CMGERR(const char **component, const char **version, const char **module, const char **line,
               const char **errText, int *rc, const char **detail, const char **sysCall, const char **err,
               const char **location, const char **time, const char **release, const char **errnoText,
               const char **counter)
{
    // Passes a blank as the language; apart from that, the result and the outputs follow the same
    // rules as in SAP_CMGERRL.
    return SAP_ICMGERRL(' ', component, version, module, line, errText, rc, detail, sysCall, err, location, time,
                        release, errnoText, counter);
}

int SAP_CMGERRL(char language, const char **component, const char **version, const char **module,
                const char **line, const char **errText, int *rc, const char **detail, const char **sysCall,
                const char **err, const char **location, const char **time, const char **release,
                const char **errnoText, const char **counter)
{
    // Adds nothing of its own: arguments and result pass through unchanged, so a change of
    // behaviour belongs in SAP_ICMGERRL, where it also reaches SAP_CMGERR.
    return SAP_ICMGERRL(language, component, version, module, line, errText, rc, detail, sysCall, err, location,
                        time, release, errnoText, counter);
}

// Fetches just the number of the recorded error. The number comes back through rc; the function
// result only says whether there was error information, so the two must not be confused.
int SAP_CMERRNO(int *rc)
{
    // The position decides: rc is the sixth of fourteen arguments, with five nulls before it and
    // eight after. Adding a parameter to SAP_CMGERR means recounting here, as a null fits any of
    // these pointers and the compiler may not notice a shift.
    return SAP_CMGERR(nullptr, nullptr, nullptr, nullptr, nullptr, rc, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr);
}

int SAP_CMRSTERRNO(void) { return 0; }

// Extracts the readable text from a message that starts with the four marker bytes and carries its
// text from offset 12. length is both input and output: the message length going in, the text
// length coming out. If the message is not of this kind, null is returned and length keeps its
// value. The result points into a static area, so it holds only until the next call and must be
// copied if kept longer or if several threads can call this.
const char *SAP_CMCERR(const unsigned char *message, int *length)
{
    static const unsigned char ebcdicFree[4] = {0xC6, 0xD9, 0xC5, 0xC5};
    // One more byte than is ever converted, for the terminator.
    static char area[CPIC_CERR_AREA + 1];
    // The order protects the reads: both pointers are tested before length is dereferenced, and
    // the length is known to exceed 12 before four bytes are compared. A message of exactly 12
    // bytes has no text and is refused as well.
    if (message == nullptr || length == nullptr || *length <= 12 || memcmp(message, ebcdicFree, 4) != 0)
        return nullptr;
    // A message of 52 bytes leaves 40 bytes of text. The subtraction cannot go below 1, because
    // lengths up to 12 were refused above, so the cast to an unsigned type is harmless. Text
    // beyond CPIC_CERR_AREA is cut off without notice.
    size_t n = (size_t)(*length - 12);
    if (n > CPIC_CERR_AREA)
        n = CPIC_CERR_AREA;
    // The terminator is set by hand right after the converted bytes. With n at its maximum it
    // lands in the extra byte of the area, so the limit on n and the size of the area must change
    // together.
    E8nToUcn(area, message + 12, n);
    area[n] = 0;
    const char *p = area;
    // Leading blanks are skipped by moving the pointer, not the text, and the length shrinks by
    // the same amount: 40 bytes with 3 leading blanks give 37. The loop needs the terminator,
    // which stops it when the text is all blanks; the result is then an empty string with length
    // 0.
    while (*p == ' ')
        p++;
    *length = (int)(n - (size_t)(p - area));
    return p;
}

// ---- name tables ----

static const CPIC_NAME cm_rc_names[] = {
    {0, "CM_OK"},
    {1, "CM_ALLOCATE_FAILURE_NO_RETRY"},
    {2, "CM_ALLOCATE_FAILURE_RETRY"},
    {3, "CM_CONVERSATION_TYPE_MISMATCH"},
    {6, "CM_SECURITY_NOT_VALID"},
    {8, "CM_SYNC_LVL_NOT_SUPPORTED_PGM"},
    {9, "CM_TPN_NOT_RECOGNIZED"},
    {10, "CM_TP_NOT_AVAILABLE_NO_RETRY"},
    {11, "CM_TP_NOT_AVAILABLE_RETRY"},
    {17, "CM_DEALLOCATED_ABEND"},
    {18, "CM_DEALLOCATED_NORMAL"},
    {19, "CM_PARAMETER_ERROR"},
    {20, "CM_PRODUCT_SPECIFIC_ERROR"},
    {21, "CM_PROGRAM_ERROR_NO_TRUNC"},
    {22, "CM_PROGRAM_ERROR_PURGING"},
    {23, "CM_PROGRAM_ERROR_TRUNC"},
    {24, "CM_PROGRAM_PARAMETER_CHECK"},
    {25, "CM_PROGRAM_STATE_CHECK"},
    {26, "CM_RESOURCE_FAILURE_NO_RETRY"},
    {27, "CM_RESOURCE_FAILURE_RETRY"},
    {28, "CM_UNSUCCESSFUL"},
    {35, "CM_OPERATION_INCOMPLETE"},
    {36, "CM_SYSTEM_EVENT"},
    {10001, "CM_SAP_TIMEOUT_RETRY"},
    {10002, "CM_CANCEL_REQUEST"},
    {0, nullptr},
};

// Does not cover quite the same codes as the description table: 237 and 475 have a description but
// no name, 673 and 766 a name but no description. A code missing here is shown as its digits by
// SAP_CMGETSAPERRSTR. A new code needs an entry in each table separately.
const CPIC_NAME cpic_sap_rc_names[] = {
    {0, "SAP_O_K"}, {221, "CPIC_ERROR"}, {222, "CANT_GET_MEMORY"}, {223, "NI_READ_FAILED"},
    {224, "NI_WRITE_FAILED"}, {225, "INVALID_REQUEST"}, {226, "NOT_YET_CONNECTED"}, {227, "GW_WP_DIED"},
    {228, "SHM_READ_FAILED"}, {229, "SHM_WRITE_FAILED"}, {230, "CONN_EXCEEDED"}, {231, "NO_MORE_WP"},
    {232, "CANT_START_WORKPROCESS"}, {233, "WRONG_COMM_TYPE"}, {234, "CONNECT_FAILED"}, {235, "COMM_TABLE_ERROR"},
    {236, "GW_CONNECT_FAILED"}, {238, "WRITE_TO_GW_FAILED"}, {239, "READ_FROM_GW_FAILED"}, {240, "INVALID_LEN"},
    {241, "INVALID_ENVIRONMENT"}, {242, "GW_TIMEOUT"}, {243, "GW_CONNECT_TO_R3"}, {244, "SYSTEM_DISCONNECTED"},
    {245, "MEM_OVERFLOW"}, {246, "WRONG_APPCHDR_VERSION"}, {247, "GW_APPC_SERVER_DOWN"}, {248, "TXCOM_TABLE_FAILED"},
    {249, "COMM_TABLE_OVERFLOW"}, {450, "C_NO_MEM"}, {451, "C_NO_SIDE_INFO"}, {452, "C_TP_START"},
    {453, "C_NO_INIT"}, {454, "C_GETLU"}, {455, "C_SIGNAL"}, {456, "C_TIMEOUT"},
    {457, "C_ALLC"}, {458, "C_SEND"}, {459, "C_PREPARE"}, {460, "C_FLUSH"},
    {461, "C_RECEIVE"}, {462, "C_NO_ARGUMENT"}, {463, "C_GET_ALLOCATE"}, {464, "C_DEAL"},
    {465, "C_TP_END"}, {466, "C_MAX_CONV"}, {467, "C_SNAOPEN"}, {468, "C_SNACTL"},
    {469, "C_NO_FLUSH"}, {470, "C_SNACLSE"}, {471, "C_STATE_CHECK"}, {472, "C_NO_SIDE_INFO_ENTRY"},
    {473, "C_NO_CONV"}, {474, "C_MANUAL_CANCELD"}, {476, "C_NO_PARTNER"}, {477, "C_CONFIRM"},
    {478, "C_CONFIRMED"}, {479, "C_NO_HOST_IN_SIDE_INFO"}, {480, "C_NO_SERV_IN_SIDE_INFO"}, {481, "C_NO_PROT_IN_SIDE_INFO"},
    {482, "C_NO_LU_IN_SIDE_INFO"}, {483, "C_NO_TP_IN_SIDE_INFO"}, {484, "C_NO_GATEWAY_CONNECTION"}, {485, "C_GETHOSTNAME"},
    {486, "C_NO_SAP_CMACCP"}, {487, "C_NO_PROGRAM_NAME_ARG"}, {488, "C_NO_HOST_ARG"}, {489, "C_NO_SERV_ARG"},
    {490, "C_NO_CONVID_ARG"}, {491, "C_ILLEGAL_PARAMETER"}, {492, "C_LU62CVCT"}, {493, "C_LU62ATTACH"},
    {494, "C_NO_CONV_TABLE"}, {495, "C_ILL_CONV_TABLE"}, {496, "C_ILL_MOD_VALUES"}, {497, "C_NIHOSTTOADDR"},
    {498, "C_NIADDRTOHOST"}, {499, "C_THOST_FAILED"}, {630, "INVALID_MODE"}, {631, "MAX_NO_OF_GATEWAYS"},
    {632, "MISSING_LU_SPEC"}, {633, "MAX_CPIC_CLIENTS"}, {634, "BAD_TPNAME"}, {635, "FORK_FAILED"},
    {636, "BAD_NI_HANDLE"}, {637, "REXEC_FAILED"}, {638, "TP_START_FAILED"}, {639, "NI_DG_SEND_FAILED"},
    {640, "INTERNAL_ERROR"}, {664, "GW_HOST_UNKNOWN"}, {665, "GW_SERVICE_UNKNOWN"}, {666, "GW_NI_ERROR"},
    {667, "GW_EXEC_FAILED"}, {668, "R2_RESTARTED"}, {669, "SYM_DEST_TOO_LONG"}, {670, "NO_MORE_SIDE_INFO_ENTRY"},
    {672, "R3_LOGIN_FAILED"}, {673, "IMS_ERROR_PURGING"}, {674, "PENDING_TERM_OUTPUT"}, {676, "GW_SECURITY_ERROR"},
    {677, "GW_TIMEOUT_REG_PRGM"}, {678, "TP_REGISTERED"}, {679, "TP_NOTREGISTERED"}, {720, "TP_REG_SECU_ERROR"},
    {721, "GW_SNC_DISABLED"}, {722, "GW_SNC_REQUIRED"}, {723, "GW_SNC_NAME_NOT_SET"}, {724, "GW_SNC_NAME_NO_DEFAULT"},
    {725, "GW_SNC_PROT_NOT_SUPP"}, {726, "GW_R3_NOT_CONNECTED"}, {727, "GW_SNC_REQUIRED_FOR_LU_TP"}, {728, "CONV_ID_NOT_FOUND"},
    {729, "GW_SNC_SECURE_PORT"}, {730, "GW_SNC_START_EXT_DIS"}, {731, "GW_SHUTDOWN"}, {732, "GW_REM_PRGM_DISABLED"},
    {733, "GW_STOLEN_CONVID"}, {760, "C_NO_SIDE_INFO_GW"}, {761, "C_RECEIVE_WITH_PAR"}, {762, "C_NO_SNC_LIB_ARG"},
    {763, "C_NO_SNC_NAME_ARG"}, {764, "C_SNC_INV_HANDLE"}, {765, "C_SNC_DISABLED"}, {766, "C_SNC_ERROR"},
    {767, "C_SNC_MODE_ON"}, {768, "C_SNC_NOT_AVAILABLE"}, {769, "C_ILLEGAL_PARAMETER2"}, {770, "C_AREA_TOO_SMALL"},
    {771, "C_SNC_INV_STATE"}, {772, "C_RETURN_CODES"}, {773, "C_REG_STATE_CHECK"}, {774, "C_CPICTERR"},
    {776, "C_FUNCTION_NOT_SUPPORTED"}
,
    {0, nullptr},
};

// The values must stay equal to the status enum in cpicdata.h. The 0 of the first entry is a real
// value; what ends the table is the null name in the last one.
static const CPIC_NAME status_names[] = {
    {0, "CM_NO_STATUS_RECEIVED"},
    {1, "CM_SEND_RECEIVED"},
    {2, "CM_CONFIRM_RECEIVED"},
    {3, "CM_CONFIRM_SEND_RECEIVED"},
    {4, "CM_CONFIRM_DEALLOC_RECEIVED"},
    {0, nullptr},
};

// Mirrors the data-received enum in cpicdata.h, so a value added there needs a line here or it is
// shown as a number.
static const CPIC_NAME data_rcv_names[] = {
    {0, "CM_NO_DATA_RECEIVED"},
    {1, "CM_DATA_RECEIVED"},
    {2, "CM_COMPLETE_DATA_RECEIVED"},
    {3, "CM_INCOMPLETE_DATA_RECEIVED"},
    {0, nullptr},
};

static const CPIC_NAME rts_names[] = {
    {0, "CM_REQ_TO_SEND_NOT_RECEIVED"},
    {1, "CM_REQ_TO_SEND_RECEIVED"},
    {0, nullptr},
};

static const CPIC_NAME cancel_type_names[] = {
    {0, "SAP_CM_CANCEL_HARD"},
    {1, "SAP_CM_CANCEL_SOFT"},
    {0, nullptr},
};

// The numbers have gaps, such as 2, 4 and 13, and CpicFuncName shows those as digits. Entries are
// found by value, not by position, so a line can be added anywhere before the terminator.
static const CPIC_NAME func_names[] = {
    {0, "CM_NO_FUNCTION"},
    {1, "CMINIT"},
    {3, "CMACCP"},
    {5, "CMALLC"},
    {7, "CMSEND"},
    {9, "CMRCV"},
    {11, "CMDEAL"},
    {17, "CMSTPN"},
    {19, "CMSPLN"},
    {21, "CMSCSP"},
    {23, "CMSCSU"},
    {25, "CMSCST"},
    {27, "CMCFM"},
    {29, "CMFLUS"},
    {31, "CMCFMD"},
    {33, "CMPTR"},
    {35, "CMETPN"},
    {37, "CMELUN"},
    {39, "CMEMN"},
    {41, "CMSMN"},
    {43, "CM_GET_SIDE_INFO"},
    {45, "CM_SET_KEEP_SESSION"},
    {46, "CM_SAP_SYNC"},
    {47, "CMSRT"},
    {48, "CMSCT"},
    {49, "CM_ACCPTP"},
    {50, "CM_REGTP"},
    {51, "CM_UNREGTP"},
    {52, "CM_SNCNAME"},
    {53, "CM_ACLKEY"},
    {54, "CM_SNCNAMETOACLKEY"},
    {55, "CM_ACLKEYTOSNCNAME"},
    {56, "CM_SENDERROR"},
    {57, "CM_SNCMODE"},
    {58, "CM_UNACCPTP"},
    {59, "CM_CANCEL"},
    {60, "CM_CANCELED"},
    {0, nullptr},
};

// Used by CpicStateName, which words an unlisted number itself instead of falling back to plain
// digits.
static const CPIC_NAME state_names[] = {
    {0, "RESET"},
    {1, "INIT"},
    {2, "SEND"},
    {3, "SEND PENDING"},
    {4, "RECEIVE"},
    {5, "CONFIRM DEALLOCATE"},
    {0, nullptr},
};

// The search under all the name and text lookups here. It returns the table's own string, which
// stays valid for the whole run, or null if the value is not listed. With duplicate values the
// earlier entry hides the later one, so the order of entries matters.
const char *CpicNameOf(const CPIC_NAME *table, int value)
{
    // The end is recognised by the null name and not by the value, because 0 is a regular value in
    // several tables. A table without that last entry would be read past its end.
    for (const CPIC_NAME *r = table; r->name != nullptr; r++)
        if (r->value == value)
            return r->name;
    return nullptr;
}

// Turns a value into a printable name and falls back to its digits. The buffer must have room for
// CPIC_NAME_LN bytes. Use the returned pointer or the buffer, but do not expect them to be the
// same address: for a listed value the result is the table's constant, for an unlisted one it is
// the buffer.
const char *CpicNameOp(const CPIC_NAME *table, int value, char *buffer, int nullForNoBuffer)
{
    // Without a buffer the table is not searched at all, so even a listed value gives no name.
    // nullForNoBuffer chooses between null and an empty string for this case.
    if (buffer == nullptr)
        return nullForNoBuffer ? nullptr : "";
    const char *name = CpicNameOf(table, value);
    if (name != nullptr) {
        // The copy in the buffer is cut to CPIC_NAME_LN - 1 characters if the name is longer,
        // while the returned table string is always complete.
        snprintf(buffer, CPIC_NAME_LN, "%s", name);
        return name;
    }
    snprintf(buffer, CPIC_NAME_LN, "%d", value);
    return buffer;
}

// Reads value as a set of bits and joins the names of the set bits, lowest first, with no
// separator. If 1 is named "A" and 4 is named "BC", the value 5 gives "ABC". Any separator has to
// be part of the names. No size is passed in, so the caller must provide a buffer for all names of
// the table together plus the terminator.
const char *CpicFlagOp(const CPIC_NAME *table, unsigned value, char *buffer)
{
    if (buffer == nullptr)
        return "";
    // Makes the result a valid empty string when value is 0 or none of its bits has a name.
    buffer[0] = 0;
    size_t used = 0;
    // The test for 0 ends the loop when the highest bit of value is set: the next shift then drops
    // the bit out and leaves 0, which would satisfy bit <= value forever.
    for (unsigned bit = 1; bit != 0 && bit <= value; bit <<= 1) {
        if ((value & bit) == 0)
            continue;
        const char *name = CpicNameOf(table, (int)bit);
        // A set bit without a name is left out silently; unlike in CpicNameOp, no digits stand in
        // for it.
        if (name == nullptr)
            continue;
        size_t n = strlen(name);
        // Copies the terminator too, but used advances only by the name's length, so the next name
        // overwrites it and the buffer is a complete string after every step.
        memcpy(buffer + used, name, n + 1);
        used += n;
    }
    return buffer;
}

// Passes 0 as the last argument, so a null buffer gives an empty string, whereas
// SAP_CMGETSAPERRSTR and the lookups after it return null. Code 18 gives "CM_DEALLOCATED_NORMAL";
// code 4, which has no entry, gives "4".
const char *SAP_CMGETCPICERRSTR(CM_RETURN_CODE code, char *buffer) { return CpicNameOp(cm_rc_names, code, buffer, 0); }

const char *SAP_CMGETSAPERRSTR(SAP_RETURN_CODE code, char *buffer)
{
    // The 1 makes a null buffer return null, so a caller that passes none must test the result
    // before printing it.
    return CpicNameOp(cpic_sap_rc_names, code, buffer, 1);
}

const char *SAP_CMGETSTATUSSTR(int status, char *buffer) { return CpicNameOp(status_names, status, buffer, 1); }

const char *SAP_CMGETDATARCVSTR(int dataReceived, char *buffer)
{
    return CpicNameOp(data_rcv_names, dataReceived, buffer, 1);
}

const char *SAP_CMGETRTSSTR(int rts, char *buffer) { return CpicNameOp(rts_names, rts, buffer, 1); }

const char *SAP_CMGETCANCELTYPESTR(int type, char *buffer) { return CpicNameOp(cancel_type_names, type, buffer, 1); }

// Takes a buffer of CPIC_NAME_LN bytes like the lookups above; 46 gives "CM_SAP_SYNC", while 2
// gives "2".
const char *CpicFuncName(int function, char *buffer) { return CpicNameOp(func_names, function, buffer, 1); }

// Needs no buffer from the caller and never returns null, so the result can go straight into a
// message.
const char *CpicStateName(int state)
{
    // Shared by all calls: the text for an unlisted state lasts only until the next unlisted one
    // is asked for, so two such results cannot be used in one message. Names from the table are
    // not affected. The 40 bytes hold the fixed words plus any 32-bit number with its sign.
    static char unknown[40];
    const char *name = CpicNameOf(state_names, state);
    if (name != nullptr)
        return name;
    snprintf(unknown, sizeof unknown, "unknown state %d", state);
    return unknown;
}
