// SNC error codes and texts, the session error record with its copy in the
// process-wide error information, the SNC trace lines (entry, result, error
// lines and hex dumps) and the layer's memory helpers.
//
// Application data, security-context tokens and GSS-API buffers never reach
// a trace: such parameters are kept by their length only and their dumps
// show the header line alone.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "errinfo.h"
#include "sncxxint.h"

// Turns SNC codes into text and carries a failure to the places where it is read later: the
// session's error record, the process-wide error information and the trace. SncPErrFunc is the
// centre. It builds one record, optionally traces it, optionally publishes it through ErrSetSys,
// and then hands it to the session or frees it. SncPApiTrace runs at the end of an API call and
// goes through SncPErrFunc only when the error information does not hold that code yet. Trace
// output depends on ct_level and is written under DpLock, because the entry level EntLev is shared
// state. The name lookups and memory helpers at either end have no session state.
const char snc_error_tag[] = "*** ERROR => ";

// One row per code. The strings are literals, so the lookups hand out pointers that callers
// neither free nor change.
struct SncErrRow {
    int code;
    const char *name;
    const char *text;
};

// In table order; -41 stands twice and the lookups take the first row.
static const SncErrRow sncerr_list[] = {
    {-1, "SNCERR_INIT", "Resource problem or gssapi library invalid/missing"},
    {-2, "SNCERR_NO_SEC", "BUG: SNC not active -- the app mustn't call this routine"},
    {-3, "SNCERR_NO_RESOURCE", "Resource shortage -- memory allocation failed"},
    {-4, "SNCERR_GSSAPI", "An operation failed at the GSS-API level"},
    {-5, "SNCERR_QOP_UNAVAIL", "Installed product lacks requested protection level"},
    {-6, "SNCERR_AUTH_FAILED", "Authentication failure, no peer name available"},
    {-41, "SNCERR_AUTH_MISMATCH", "Authenticated user differs from expected peer (ACLentry)"},
    {-7, "SNCERR_FUNC_ARGS", "(bug) Invalid arguments supplied for SNC-API call"},
    {-8, "SNCERR_NI", "NI layer returned an error"},
    {-9, "SNCERR_INTERNAL", "(bug) SNC-layer is confused."},
    {-11, "SNCERR_DEAD", "The referenced session has already been shut down"},
    {-12, "SNCERR_INVALID_FRAME", "A received frame is invalid/truncated or is no SNC-frame"},
    {-13, "SNCERR_CONTEXT_EXPIRED", "The security context of the current session has expired"},
    {-14, "SNCERR_TRY_LATER", "(bug) information not yet available -- must be handled gracefully"},
    {-15, "SNCERR_NOT_AVAIL", "(bug) The requested service/info is not available"},
    {-16, "SNCERR_WRONG_FRAME", "(bug) Received frame(-type) unexpected for current state"},
    {-17, "SNCERR_NAME_TOO_LONG", "Name exceeds the size of the internal static buffer"},
    {-18, "SNCERR_INVALID_NAME", "The supplied name looks invalid (syntax error?)"},
    {-19, "SNCERR_INVALID_NAMETYPE", "Nametype prefix is not recognized or missing"},
    {-20, "SNCERR_SESSION_ACTIVE", "(bug) Invalid operation for an active session was requested"},
    {-21, "SNCERR_MISSING_FEATURE", "Established context lacks requested data protection services"},
    {-22, "SNCERR_BUFFER_TOO_SMALL", "(bug) The requested information exceeds the buffer size"},
    {-23, "SNCERR_INIT_FIRST", "(bug) SncInit() has to be called first!"},
    {-24, "SNCERR_WRONG_TRANSPORT", "(bug) A session handle is used with inappropriate API calls"},
    {-25, "SNCERR_BAD_SNC_HDL", "(bug) Bad/invalid session handle passed to SNC-call"},
    {-26, "SNCERR_SHLIBS_UNSUP", "Runtime loading of shared libs not avail on this platform"},
    {-27, "SNCERR_INSECURE", "A message with insufficient data protection was received"},
    {-28, "SNCERR_OVERSECURE", "A message with excessive data protection was received"},
    {-29, "SNCERR_SHUTDOWN_MSG", "Peer has terminated the session and sent a notification"},
    {-30, "SNCERR_SHUTDOWN", "Peer has terminated the session"},
    {-31, "SNCERR_REFRESH_WRONG_CRED", "The new security context authenticated a different user"},
    {-32, "SNCERR_UNKNOWN_PARAM", "(bug) The specified parameter type is unknown/undefined"},
    {-33, "SNCERR_PARAM_DENIED", "(bug) A parameter can't be set/changed in current state"},
    {-34, "SNCERR_BAD_QOP_VALUE", "(bug) An invalid QOP value was requested"},
    {-35, "SNCERR_BAD_NT_PREFIX", "The nametype prefix is garbled or missing in name"},
    {-36, "SNCERR_BAD_MECH_PREFIX", "The mechanism prefix is garbled or missing in name"},
    {-37, "SNCERR_PLAUSI", "Releasing a gssapi object failed.  (bug in SNC or GSSAPI)"},
    {-38, "SNCERR_UNKNOWN_MECH", "The mechanism within the name is not known/available"},
    {-39, "SNCERR_STRANGE_GSSAPI", "(bug) The GSS-API mechanism exercises unexpected behaviour"},
    {-40, "SNCERR_WRONG_TARGET", "The target's name differs from the name that you provided"},
    {-41, "SNCERR_AUTH_MISMATCH", "The authenticated user doesn't match the given AclEntry"},
    {-42, "SNCERR_EXPNAME_UNSUPP", "The loaded gssapi library doesn't support exported names"},
    {-43, "SNCERR_UNICODE_MISSING", "This function is not implementted for the SAP UNICODE environment"},
    {-44, "SNCERR_UNICODE_CONVERSION", "A printable string could not be converted from UNICODE to 8-bit chars"},
    {0, "SAP_O_K", ""},
    {1, "Unknown error", ""},
};

// Linear scan that returns the first match. A null result means the code is not in the table,
// which differs from a row with an empty text, such as the one for 0.
static const SncErrRow *snc_err_row(int code)
{
    for (const SncErrRow &r : sncerr_list)
        if (r.code == code)
            return &r;
    return nullptr;
}

// Never returns null. A listed code yields a constant string, but an unlisted one yields a static
// buffer that the next unlisted code overwrites, so copy the result if it must last. For example,
// -10 has no row and gives "Unknown errorcode -10".
const char *SncErrorName(int code)
{
    static char unknown[48];
    const SncErrRow *r = snc_err_row(code);
    if (r != nullptr)
        return r->name;
    snprintf(unknown, sizeof unknown, "Unknown errorcode %d", code);
    return unknown;
}

// Never returns null, so callers can test the first character. An empty string stands for an
// unlisted code as well as for a row without text.
const char *SncErrorDescription(int code)
{
    const SncErrRow *r = snc_err_row(code);
    return r != nullptr ? r->text : "";
}

// ---- names of the trace tables ----

const char *SncIFrameName(unsigned type)
{
    // The position in the array is the frame type, so the order must follow the numeric values: 0
    // gives REVERSE_REQ, 13 gives ERROR, and 14 or more gives the question marks. A negative value
    // passed in becomes a large unsigned one and ends there too.
    static const char *const names[] = {"REVERSE_REQ", "INIT_REQ", "INIT", "INIT_ACK", "ACCEPT",
                                        "ACCEPT_ACK", "ACCEPT_FAILED", "DATA_OPEN", "DATA_MIC", "DATA_WRAP",
                                        "SHUTDOWN", "SHUTDOWN_MSG", "REJECTED", "ERROR"};
    return type < sizeof names / sizeof names[0] ? names[type] : "????";
}

const char *SncIStateName(unsigned state)
{
    // Indexed by the numeric state, 0 to 14. A new state has to be inserted at its own number, or
    // all later names shift.
    static const char *const names[] = {"NONE", "UNDECIDED", "DO_INITIATE", "DO_ACCEPT", "DO_INI_REFR",
                                        "DO_ACC_REFR", "INITIATING", "ACCEPTING", "INI_REFR", "ACC_REFR",
                                        "ESTABLISHED", "SHUTDOWN", "SHUTDOWN_MSG", "DEAD", "ERROR"};
    return state < sizeof names / sizeof names[0] ? names[state] : "????";
}

const char *SncIRoleName(unsigned role)
{
    static const char *const names[] = {"NO_ROLE", "INITIATE", "ACCEPT", "HIDDEN_INITIATE"};
    return role < sizeof names / sizeof names[0] ? names[role] : "????";
}

const char *SncIQOPName(unsigned qop)
{
    // A switch rather than an array because the values have a gap: 4 to 6 have no name and fall to
    // the default.
    switch (qop) {
    case 0: return "None";
    case 1: return "Open";
    case 2: return "Integrity";
    case 3: return "Privacy";
    case 7: return "min default";
    case 8: return "default";
    case 9: return "max default";
    default: return "????";
    }
}

const char *SncINTName(unsigned type)
{
    // Slot 0 is only a filler that keeps the names aligned with types starting at 1, so type 1
    // gives "native (NULL)" and type 9 gives "PRIVATE 4".
    static const char *const names[] = {"????",
                                        "native (NULL)",
                                        "USERNAME",
                                        "EXPORTED NAME",
                                        "HOSTBASED SERVICE NAME",
                                        "CNAME (=PRIVATE1)",
                                        "PRIVATE 1",
                                        "PRIVATE 2",
                                        "PRIVATE 3",
                                        "PRIVATE 4"};
    return type >= 1 && type < sizeof names / sizeof names[0] ? names[type] : "????";
}

// ---- trace lines ----

#define SNC_TRC_MSG 512

// Writes one message if ct_level is at least the given level. The text is cut to 511 characters,
// and a final newline beyond that limit is lost with the rest.
void SncPDevTrace(int level, const char *fmt, ...)
{
    if (ct_level < level)
        return;
    char msg[SNC_TRC_MSG];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // Formatting is finished before the lock is taken, so the lock covers just the output. EntLev
    // is global: it must be set and put back to 2 inside the same lock, or another thread's line
    // would be written with this level.
    DpLock();
    EntLev = level;
    DpTrc(ntf, "%s", msg);
    EntLev = 2;
    DpUnlock();
}

// Error lines are written at every trace level, 0 included.
void SncPDevTraceErr(const char *module, int line, const char *fmt, ...)
{
    // Formatting and trace output may change errno. It is restored at the end so that a caller can
    // report an error first and still examine errno afterwards.
    int saved = errno;
    char msg[SNC_TRC_MSG];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    size_t n = strlen(msg);
    // Trailing newlines are removed because the module and line are appended to the same output
    // line. Callers may therefore end their format with a newline or not.
    while (n > 0 && msg[n - 1] == '\n')
        msg[--n] = 0;
    DpLock();
    EntLev = 0;
    DpTrc(ntf, "%s%s [%-8.8s%.4d]\n", snc_error_tag, msg, module != nullptr ? module : "", line);
    EntLev = 2;
    DpUnlock();
    errno = saved;
}

// Writes a header line and then rows of 16 bytes, covering at most limit bytes. The header gives
// the full length even when fewer bytes follow. With length 2000 and limit 1024 it says
// "head-only" and 64 rows follow.
void SncPHexDump(const char *label, const void *address, size_t length, size_t limit)
{
    if (ct_level < 1)
        return;
    size_t n = length < limit ? length : limit;
    // A null address still gets its header with the stated length, but no byte is read.
    if (address == nullptr)
        n = 0;
    // Zero is tested first. Otherwise an empty buffer, where n equals length, would be reported as
    // "full".
    const char *extent = n == 0 ? "no" : n == length ? "full" : "head-only";
    SncPDevTrace(1, "  '%.50s' (addr=%p, len=%lu) %s hexdump\n", label != nullptr ? label : "", address,
                 (unsigned long)length, extent);
    const unsigned char *p = (const unsigned char *)address;
    for (size_t off = 0; off < n; off += 16) {
        char line[128];
        size_t pos = (size_t)snprintf(line, sizeof line, "  0x%05lx  ", (unsigned long)off);
        // The loop runs over all 16 columns even in a short last row and fills missing bytes with
        // two blanks, so the character column stays aligned. For 20 bytes, the second row shows 4
        // bytes and 12 blanks.
        for (size_t i = 0; i < 16; i++) {
            if (off + i < n)
                pos += (size_t)snprintf(line + pos, sizeof line - pos, "%02x", p[off + i]);
            else
                pos += (size_t)snprintf(line + pos, sizeof line - pos, "  ");
            // One blank after each group of four bytes. For offsets of up to five hex digits a row
            // takes 11 + 32 + 4 + 18 = 65 characters, which fits in line.
            if (i % 4 == 3)
                line[pos++] = ' ';
        }
        for (size_t i = 0; i < 16; i++) {
            if (i == 0 || i == 8)
                line[pos++] = ' ';
            unsigned char c = off + i < n ? p[off + i] : ' ';
            // Only printable ASCII is shown as itself and other bytes become a dot, so control
            // characters in the data cannot disturb the trace file.
            line[pos++] = off + i < n ? (c >= 0x20 && c < 0x7f ? (char)c : '.') : ' ';
        }
        line[pos] = 0;
        // The row is passed as an argument and not as the format, because the character column may
        // contain a percent sign.
        SncPDevTrace(1, "%.100s\n", line);
    }
}

// ---- process-wide error information ----

int SncPErrSet(const char *module, int line, const char *text, int rc, const char *detail)
{
    // The two "%s" formats take their values from the end of the argument list, text first and
    // detail second. Null strings are replaced by empty ones before they reach the formatting.
    return ErrSet(SNC_COMPONENT, SNC_COMPONENT_VERSION, module, line, "%s", rc, "%s", text != nullptr ? text : "",
                  detail != nullptr ? detail : "");
}

int SncPErrSetSys(const char *module, int line, const char *text, int rc, const char *detail, const char *syscall,
                  int err)
{
    // The 0 after line is the argument that SncPErrFunc sets to 1 for SNC_EO_LOG.
    return ErrSetSys(SNC_COMPONENT, SNC_COMPONENT_VERSION, module, line, 0, "%s", rc, "%s", syscall, err,
                     text != nullptr ? text : "", detail != nullptr ? detail : "");
}

int SncPErrIsAInfo(void) { return ErrIsAInfo(); }

// Copies one field of the current error information. Returns -1 only for an unusable buffer.
// Without error information the result is an empty string and 0, and a value that is too long is
// cut and still returns 0.
int SncPErrGetFld(int field, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return -1;
    snprintf(buffer, size, "%s", ErrIsAInfo() ? ErrGetFld(field) : "");
    return 0;
}

// Whether the current error information already holds this SNC code.
static bool snc_errinfo_holds(int code)
{
    if (!ErrIsAInfo())
        return false;
    // Both fields must match, since another component may use the same number for a different
    // error. The return code is read as text and converted for the comparison.
    return strcmp(ErrGetFld(ERR_FLD_COMPONENT), SNC_COMPONENT) == 0 && atoi(ErrGetFld(ERR_FLD_RC)) == code;
}

// Sets the plain name and description of a code. If the information already holds this code it is
// left alone, because SncPErrFunc may have stored a fuller text with GSS-API messages that this
// call would overwrite.
void SncErrSet(int code)
{
    if (snc_errinfo_holds(code))
        return;
    ErrSet(SNC_COMPONENT, SNC_COMPONENT_VERSION, nullptr, 0, "%s", code, "%s", SncErrorName(code),
           SncErrorDescription(code));
}

// ---- session error record ----

void SncPFreeErrRec(SNC_ERR_REC **rec)
{
    // Takes the address of the owner's pointer and clears it, so a second call does nothing. The
    // raw parameter is a separate allocation and must go before the record that points to it.
    if (rec == nullptr || *rec == nullptr)
        return;
    free((*rec)->param_raw);
    free(*rec);
    *rec = nullptr;
}

// The text of one GSS-API status through gss_display_status, first message only.
static void snc_status_text(SNC_ADAPTER *ad, OM_uint32 status, int type, char *out, size_t size, bool *failed)
{
    const char *tag = type == GSS_C_GSS_CODE ? "GSS-API(maj): " : "GSS-API(min): ";
    OM_uint32 code = status;
    if (type == GSS_C_GSS_CODE) {
        // A major status combines calling error, routine error and supplementary bits, and just
        // one part is looked up. The routine error is preferred, except that a plain GSS_S_FAILURE
        // gives way to a calling error: 0x010d0000 is looked up as 0x01000000. Without a routine
        // error the whole status is used.
        code = GSS_ROUTINE_ERROR(status);
        if (code == GSS_S_FAILURE && GSS_CALLING_ERROR(status) != 0)
            code = GSS_CALLING_ERROR(status);
        else if (code == 0)
            code = status;
    }
    gss_buffer_desc text = {0, nullptr};
    bool have = false;
    if (ad != nullptr && SNC_RESOLVED(ad, display_status)) {
        OM_uint32 minor = 0, ctx = 0;
        OM_uint32 major = SNC_GSS(ad, display_status)(&minor, code, type, ad->mech_oid, &ctx, &text);
        // The low 16 bits of a major status are supplementary information, so only a larger value
        // is a failure. It is traced directly, as going through SncPErrFunc, which calls this
        // function, could recurse. The flag is only ever set, so it covers both lookups for one
        // record.
        if (major > 0xffff) {
            *failed = true;
            if (type == GSS_C_GSS_CODE)
                SncPDevTrace(1, "%s%s: gss_display_status(%s,maj_stat=0x%08lx) failed!\n", snc_error_tag,
                             "SncPErrFunc", ad->hdr.mech_prefix != nullptr ? ad->hdr.mech_prefix : "",
                             (unsigned long)code);
            else
                SncPDevTrace(1, "%s%s: gss_display_status(%s,min_stat=0x%08lx) failed\n", snc_error_tag,
                             "SncPErrFunc", ad->hdr.mech_prefix != nullptr ? ad->hdr.mech_prefix : "",
                             (unsigned long)code);
        } else if (text.value != nullptr && text.length > 0) {
            have = true;
        }
    }
    if (have) {
        // A GSS-API buffer is counted and need not end in a NUL, so the length is passed as the
        // precision, capped at 300.
        int n = text.length > 300 ? 300 : (int)text.length;
        snprintf(out, size, "%s%.*s", tag, n, (const char *)text.value);
    } else {
        snprintf(out, size, "%sUnknown Code 0x%08lx", tag, (unsigned long)code);
    }
    // The text was allocated by the GSS-API library and has to go back through the same adapter,
    // not through free.
    if (text.value != nullptr && ad != nullptr) {
        OM_uint32 minor = 0;
        SNC_GSS(ad, release_buffer)(&minor, &text);
    }
}

// Copies with truncation and always terminates. A null source gives an empty string.
static void snc_copy(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// Raw parameters are kept up to this many bytes; hidden ones by length only.
#define SNC_RAW_PARAM_MAX 4096

// Records one failure. The session may be null or invalid, in which case only the trace and the
// error information are served. The options choose those outputs, and SNC_EO_TEXT says that pvalue
// is a string. The first error of a session is the one kept, since later ones are usually its
// consequences.
void SncPErrFunc(SNC_HDL s, SNC_ADAPTER *ad, int code, const char *failing, const char *gssfn, OM_uint32 major,
                 OM_uint32 minor, const char *errtext, const char *pname, const void *pvalue, size_t plen,
                 const char *module, int line, unsigned options)
{
    bool valid = SncPValidHdl(s);
    bool first = true;
    if (valid) {
        // The count stops at 255, so a long series of errors cannot wrap round to 1 and be taken
        // for a first error.
        if (s->err_count < 255)
            s->err_count++;
        first = s->err_count == 1;
        // A first error replaces the record left from before and sets the saved statuses. Later
        // errors leave all of these as they are.
        if (first) {
            SncPFreeErrRec(&s->err);
            s->last_major = major;
            s->last_minor = minor;
        }
    }
    // Without a given adapter, the one belonging to the session's index is used, or index 0 if
    // there is no valid session.
    if (ad == nullptr)
        ad = SncPAdapter(valid ? s->idx : 0);

    // The zeroed memory matters: major_text, minor_text and param_text stay empty unless filled,
    // and the steps below use their first character to decide what is present.
    SNC_ERR_REC *rec = (SNC_ERR_REC *)calloc(1, sizeof(SNC_ERR_REC));
    if (rec == nullptr) {
        SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "%s: unable to save error information\n", "SncPErrFunc");
        return;
    }
    rec->code = code;
    rec->major = major;
    rec->minor = minor;
    // Only the pointer is kept, unlike the names copied below, so the module string must live as
    // long as the record. A string constant does.
    rec->module = module != nullptr ? module : "";
    rec->line = line;
    snc_copy(rec->snc_function, sizeof rec->snc_function, failing != nullptr ? failing : "?");
    snc_copy(rec->gss_function, sizeof rec->gss_function, gssfn);
    snc_copy(rec->adapter_descr, sizeof rec->adapter_descr, ad != nullptr ? ad->hdr.description : "");
    snc_copy(rec->err_text, sizeof rec->err_text, errtext);
    if (major != 0)
        snc_status_text(ad, major, GSS_C_GSS_CODE, rec->major_text, sizeof rec->major_text, &rec->display_failed);
    if (minor != 0)
        snc_status_text(ad, minor, GSS_C_MECH_CODE, rec->minor_text, sizeof rec->minor_text,
                        &rec->display_failed);
    if (options & SNC_EO_TEXT) {
        rec->param_is_text = true;
        if (pvalue != nullptr) {
            // A length of 0 means the string ends at its NUL. Otherwise plen is an upper limit and
            // the string may end earlier.
            size_t n = plen != 0 ? strnlen((const char *)pvalue, plen) : strlen((const char *)pvalue);
            if (n > 260)
                n = 260;
            snprintf(rec->param_text, sizeof rec->param_text, "%.100s=\"%.*s\"", pname != nullptr ? pname : "arg",
                     (int)n, (const char *)pvalue);
        }
    } else {
        rec->param_len = plen;
        if (pvalue != nullptr && plen > 0) {
            size_t n = plen > SNC_RAW_PARAM_MAX ? SNC_RAW_PARAM_MAX : plen;
            rec->param_raw = (unsigned char *)malloc(n);
            if (rec->param_raw != nullptr)
                memcpy(rec->param_raw, pvalue, n);
        }
    }

    // Depends on the option and trace level alone, so later errors of a session are traced too,
    // although the error information below skips them.
    if ((options & SNC_EO_TRACE) && ct_level >= 1) {
        SncPDevTrace(1, "%s%s()==%s  [%.15s %u]\n", snc_error_tag, rec->snc_function, SncErrorName(code),
                     rec->module, (unsigned)line);
        if (rec->major_text[0] != 0)
            SncPDevTrace(1, "      %s\n", rec->major_text);
        if (rec->minor_text[0] != 0)
            SncPDevTrace(1, "      %s\n", rec->minor_text);
        if (!rec->param_is_text) {
            size_t limit = ct_level == 1 ? 256 : ct_level == 2 ? 1024 : (size_t)-1;
            size_t have = rec->param_raw != nullptr ? (plen > SNC_RAW_PARAM_MAX ? SNC_RAW_PARAM_MAX : plen) : 0;
            if (have < limit)
                limit = have;
            SncPHexDump(rec->err_text, rec->param_raw, plen, limit);
        } else {
            if (rec->err_text[0] != 0)
                SncPDevTrace(1, "    %s\n", rec->err_text);
            if (rec->param_text[0] != 0)
                SncPDevTrace(1, "    %s\n", rec->param_text);
        }
    }

    // For a valid session only the first error is published, so a follow-up error does not hide
    // the cause. Without a session, each call with SNC_EO_ERRINFO publishes.
    if ((options & SNC_EO_ERRINFO) && (!valid || first)) {
        const char *t1, *t2, *t3;
        // Picks up to three lines, the GSS-API texts first. With major and minor texts and a text
        // parameter, those three are used and err_text is left out. Without a minor text, err_text
        // moves to the second line. Without a major text, the code's name leads, followed by
        // err_text or the table description.
        if (rec->major_text[0] != 0) {
            t1 = rec->major_text;
            t2 = rec->minor_text[0] != 0 ? rec->minor_text : rec->err_text;
            t3 = rec->param_is_text ? rec->param_text : (rec->minor_text[0] != 0 ? rec->err_text : "");
        } else {
            t1 = SncErrorName(code);
            t2 = rec->err_text[0] != 0 ? rec->err_text : SncErrorDescription(code);
            t3 = rec->param_is_text ? rec->param_text : "";
        }
        // A newline is placed only between two neighbouring parts that are both filled, so no
        // empty lines arise.
        const char *sep1 = t1[0] != 0 && t2[0] != 0 ? "\n" : "";
        const char *sep2 = t2[0] != 0 && t3[0] != 0 ? "\n" : "";
        // The precisions limit the text to 60 + 1 + 70 + 1 + 120 = 252 characters. Five values
        // feed the first format, and the sixth, snc_function, feeds the "%s" after the code.
        ErrSetSys(SNC_COMPONENT, SNC_COMPONENT_VERSION, rec->module, line, (options & SNC_EO_LOG) ? 1 : 0,
                  "%.60s%s%.70s%s%.120s", code, "%s", rec->gss_function, 0, t1, sep1, t2, sep2, t3,
                  rec->snc_function);
    }

    // Ownership ends here: the session keeps the record if it has none, otherwise it is freed. A
    // first error always finds the place empty because the old record was released above.
    if (valid && s->err == nullptr)
        s->err = rec;
    else
        SncPFreeErrRec(&rec);
}

void SncPReleaseFailed(SNC_ADAPTER *ad, const char *caller, int line, const char *gssfn, OM_uint32 major,
                       OM_uint32 minor, const char *text, const char *pname, const void *handle)
{
    char ptr[40];
    snprintf(ptr, sizeof ptr, "ptr: %p", handle);
    // Reports a failed release through the trace alone. With no session and no SNC_EO_ERRINFO,
    // neither a session's record nor the process-wide information changes, so a cleanup problem
    // cannot replace the error that led to the cleanup. Length 0 makes ptr a NUL-terminated text.
    SncPErrFunc(nullptr, ad, SNCERR_PLAUSI, caller, gssfn, major, minor, text, pname, ptr, 0, SNC_MOD_ALL, line,
                SNC_EO_TRACE | SNC_EO_TEXT);
}

// ---- API trace ----

struct SncApiParam {
    const char *name;
    const void *value;
    size_t length;
    // Holds the SNC_PK_ bits of this parameter. A null name marks the entry as absent.
    unsigned kind;
};

void SncPApiTrace(SNC_HDL s, const char *call, int code, unsigned kinds, const char *n1, const void *v1, size_t l1,
                  const char *n2, const void *v2, size_t l2, const char *n3, const void *v3, size_t l3)
{
    // Successful calls are traced from level 2 on. A failed call goes on at any level, because its
    // error information has to be set even when nothing is traced.
    if (ct_level < 2 && code == 0)
        return;
    // Each parameter has five bits in kinds, the first in the lowest. For example, 1057 = 1 + 32 +
    // 1024 gives kind 1 to all three.
    SncApiParam p[3] = {{n1, v1, l1, kinds & 31u}, {n2, v2, l2, (kinds >> 5) & 31u}, {n3, v3, l3, (kinds >> 10) & 31u}};
    // A failed call need not have filled its output parameters, so they are dropped here and
    // appear neither in the error record nor in the trace.
    if (code != 0)
        for (SncApiParam &q : p)
            if (q.kind & SNC_PK_OUT)
                q.name = nullptr;

    // The first parameter in printable form, for the error record.
    char ptext[64];
    const char *first = nullptr;
    // Stays 0 when ptext is used, which makes SncPErrFunc read it up to its NUL.
    size_t firstLen = 0;
    if (p[0].name != nullptr) {
        if (p[0].kind & SNC_PK_PTR) {
            snprintf(ptext, sizeof ptext, "address = %p", p[0].value);
            first = ptext;
        } else if (p[0].kind & SNC_PK_FMT) {
            snprintf(ptext, sizeof ptext, p[0].value != nullptr ? (const char *)p[0].value : "%lu",
                     (unsigned long)p[0].length);
            first = ptext;
        } else {
            first = (const char *)p[0].value;
            firstLen = p[0].length;
        }
    }

    const char *prefix = "<<- ";
    // If the information already holds this code, a deeper call has recorded the failure with more
    // detail. It is then kept, and the line below has the plain prefix without "ERROR".
    // SNC_EO_TRACE is not passed because this function traces the call itself.
    if (code != 0 && !snc_errinfo_holds(code)) {
        prefix = "<<- ERROR: ";
        bool text = p[0].name != nullptr && (p[0].kind & (SNC_PK_TEXT | SNC_PK_FMT | SNC_PK_PTR));
        SncPErrFunc(s, nullptr, code, call, "", 0, 0, "", p[0].name, first, firstLen, SNC_MOD_API, __LINE__,
                    SNC_EO_ERRINFO | (text ? SNC_EO_TEXT : 0u));
    }
    // Comes after the error was recorded, so level 0 suppresses only the lines below.
    if (ct_level < 1)
        return;
    SncPDevTrace(1, "%s%s()==%s\n", prefix, call, SncErrorName(code));
    for (const SncApiParam &q : p) {
        if (q.name == nullptr)
            continue;
        // The three labels have the same width, which keeps the names aligned. A parameter marked
        // both in and out is shown as in.
        const char *label = (q.kind & SNC_PK_IN) ? " in:" : (q.kind & SNC_PK_OUT) ? "out:" : "    ";
        if (q.kind & SNC_PK_PTR) {
            SncPDevTrace(1, "    %s &%s = %p\n", label, q.name, q.value);
        } else if (q.kind & SNC_PK_FMT) {
            char buf[128];
            snprintf(buf, sizeof buf, q.value != nullptr ? (const char *)q.value : "%lu", (unsigned long)q.length);
            SncPDevTrace(1, "    %s %s = %s\n", label, q.name, buf);
        } else if (q.kind & SNC_PK_TEXT) {
            if (q.value == nullptr)
                continue;
            int n = q.length != 0 ? (int)strnlen((const char *)q.value, q.length) : (int)strlen((const char *)q.value);
            SncPDevTrace(1, "    %s %s = \"%.*s\"\n", label, q.name, n, (const char *)q.value);
        } else {
            SncPHexDump(q.name, q.value, q.length, ct_level > 3 ? (size_t)-1 : 1024);
        }
    }
}

// ---- memory ----

void *SncPXAlloc(size_t size, bool zeroed)
{
    // A size of 0 is raised to 1, since malloc(0) may return null. A null result therefore always
    // means that memory ran out, and that is traced.
    void *p = zeroed ? calloc(1, size != 0 ? size : 1) : malloc(size != 0 ? size : 1);
    if (p == nullptr)
        SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "SncPXAlloc(size=%lu) failed!\n", (unsigned long)size);
    return p;
}

// Clears the caller's pointer after freeing, so repeated calls and null pointers do nothing.
void SncPXFree(void **p)
{
    if (p != nullptr && *p != nullptr) {
        free(*p);
        *p = nullptr;
    }
}

void SncPWipeFree(void *p, size_t len)
{
    if (p == nullptr)
        return;
    // A memset just before free may be removed by the optimizer, but explicit_bzero is not. The
    // length must not exceed the allocation, and the caller's own pointer is not cleared, unlike
    // in SncPXFree.
    explicit_bzero(p, len);
    free(p);
}
