// Message-server texts: names of codes, opcodes, flags and parameters, the
// recorded texts of the error codes, the error record of the layer, the key
// as text, small string helpers and the trace dumps of list entries.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errinfo.h"
#include "msxxi.h"

// A code without a name, printed into the caller's static buffer.
static const char *number(char *buf, size_t size, int code)
{
    // Sixteen bytes hold the longest int, "-2147483648" with its terminator, so the buffers of
    // this size in the callers never cut a number.
    snprintf(buf, size, "%d", code);
    return buf;
}

// Names the negative codes of the layer. The text is either a constant or sits in a static buffer
// that the next unnamed code overwrites, so a caller that needs two such texts at once copies the
// first.
const char *MsIMSErrorText(int code)
{
    // Position i holds the name of code -(i + 1), so the order is part of the meaning: code -5
    // reads names[4], "MSEWAKEUP". A new name goes at the end, together with the lower bound in
    // the test below.
    static const char *const names[] = {
        "MSEINTERN",          "MSENOMSG",          "MSEINVAL",        "MSENOTFOUND",       "MSEWAKEUP",
        "MSEWRONGNAME",       "MSEWRONGTYPE",      "MSEPARTNERDIED",  "MSEPARTNERUNKNOWN", "MSENOTUNIQUE",
        "MSEMSGDESTROYED",    "MSEWRONGVERSION",   "MSEREPLYTOOLARGE", "MSESHUTDOWN",      "MSENOSLOTFREE",
        "MSESOCKTOOLARGE",    "MSEADMIN",          "MSEREADINCOMPLETE", "MSEWRITEINCOMPLETE", "MSEACCESSDENIED",
        "MSETYPESNOTALLOWED"};
    static char buf[16];
    if (code <= -1 && code >= -21)
        return names[-code - 1];
    // These two codes only say that the cause lies in the NI layer, so the text comes from the
    // code MsILastNiRc reports at this moment. Ask for it before another call can change that
    // code.
    if (code == MSENISUBSYSTEM || code == MSENIQUEUED)
        return NiErrStr(MsILastNiRc());
    return number(buf, sizeof buf, code);
}

// Covers both code families: zero and above are looked up here by index, negative codes go to
// MsIMSErrorText. A caller can pass whichever kind it holds.
const char *MsIErrorText(int code)
{
    // Indexed directly by code. The nullptr at index 8 marks a code without a name, and it must
    // stay so that the later names keep their places; code 8 comes out as "8".
    static const char *const names[] = {"MSOP_OK",
                                        "MSOP_UNKNOWN_OPCODE",
                                        "MSOP_NOMEM",
                                        "MSOP_SECURITY_KEY_NOTSET",
                                        "MSOP_UNKNOWN_CLIENT",
                                        "MSOP_ACCESS_DENIED",
                                        "MSOP_REQUEST_REQUIRED",
                                        "MSOP_NAME_REQUIRED",
                                        nullptr,
                                        "MSOP_SEND_FAILED",
                                        "MSOP_UNKNOWN_DOMAIN",
                                        "MSOP_UNKNOWN_SERVER",
                                        "MSOP_NO_DOMAIN_SERVER",
                                        "MSOP_INVALID_URL",
                                        "MSOP_UNKNOWN_DUMP_REQ",
                                        "MSOP_FILENOTFOUND",
                                        "MSOP_UNKNOWN_RELOAD_REQ",
                                        "MSOP_FILENOTDEFINED",
                                        "MSOP_CONVERT_FAILED",
                                        "MSOP_NOTSET",
                                        "MSOP_COUNTER_EXCEEDED",
                                        "MSOP_COUNTER_NOTFOUND",
                                        "MSOP_COUNTER_DELETED",
                                        "MSOP_COUNTER_EXISTS",
                                        "MSOP_EINVAL"};
    static char buf[16];
    if (code < 0)
        return MsIMSErrorText(code);
    // Negative codes have already returned, so only the upper bound is tested. MSOP_EINVAL must
    // remain the index of the last table entry, or this reads past the table or hides names.
    if (code <= MSOP_EINVAL && names[code] != nullptr)
        return names[code];
    return number(buf, sizeof buf, code);
}

const char *MsErrorText(int code) { return MsIErrorText(code); }

// The wording that goes into an error record, as opposed to the symbolic name from MsErrorText.
// Some texts contain %d, so the result is a template: MsIRecordCode passes it through
// MsIFillUnknown first, and it must not be handed to a printf function as a format without its
// arguments.
const char *MsTxt(int code)
{
    static const char *const handled = "internal error (this retcode should be handled by caller of MS-layer)";
    switch (code) {
    case MSEINTERN:
    case MSEREPLYTOOLARGE:
    case MSETYPESNOTALLOWED:
    case MSENIQUEUED:
        return "internal error";
    case MSEWRONGVERSION:
        return "invalid client version";
    case MSESHUTDOWN:
        return "message server shutdown";
    case MSEREADINCOMPLETE:
        return "timeout (%d msecs) while waiting for complete message (%d bytes read)";
    case MSEWRITEINCOMPLETE:
        return "timeout (%d msecs), incomplete write (%d of %d bytes)";
    case MSEACCESSDENIED:
        return "access denied (this retcode must be handled by caller of MS-layer)";
    default:
        // Codes from -1 to -21 without a case of their own get the text that tells the caller to
        // deal with them. Anything else, such as 5 or -22, is an unexpected value and reads
        // "internal error".
        return code < 0 && code >= -21 ? handled : "internal error";
    }
}

const char *MsIOpcodeText(int opcode)
{
    // Indexed by opcode, with nullptr at 0 and 10, which are therefore printed as numbers. The
    // table must reach up to MS_OPCODE_MAX, because that is the bound the lookup relies on.
    static const char *const names[] = {nullptr,
                                        "MS_SERVER_CHG",
                                        "MS_SERVER_ADD",
                                        "MS_SERVER_SUB",
                                        "MS_SERVER_MOD",
                                        "MS_SERVER_LST",
                                        "MS_CHANGE_IP",
                                        "MS_SET_SECURITY_KEY",
                                        "MS_GET_SECURITY_KEY",
                                        "MS_GET_SECURITY_KEY2",
                                        nullptr,
                                        "MS_INCRE_TRACE",
                                        "MS_DECRE_TRACE",
                                        "MS_RESET_TRACE",
                                        "MS_ACT_STATISTIC",
                                        "MS_DEACT_STATISTIC",
                                        "MS_RESET_STATISTIC",
                                        "MS_GET_STATISTIC",
                                        "MS_DUMP_NIBUFFER",
                                        "MS_RESET_NIBUFFER",
                                        "MS_OPEN_REQ_LST",
                                        "MS_SERVER_INFO",
                                        "MS_SERVER_LIST",
                                        "MS_SERVER_ENTRY",
                                        "MS_DOMAIN_INFO",
                                        "MS_DOMAIN_LIST",
                                        "MS_DOMAIN_ENTRY",
                                        "MS_MAP_URL_TO_ADDR",
                                        "MS_GET_CODEPAGE",
                                        "MS_SOFT_SHUTDOWN",
                                        "MS_DUMP_INFO",
                                        "MS_FILE_RELOAD",
                                        "MS_RESET_DOMAIN_CONN",
                                        "MS_NOOP",
                                        "MS_SET_TXT",
                                        "MS_GET_TXT",
                                        "MS_COUNTER_CREATE",
                                        "MS_COUNTER_DELETE",
                                        "MS_COUNTER_INCREMENT",
                                        "MS_COUNTER_DECREMENT",
                                        "MS_COUNTER_REGISTER",
                                        "MS_COUNTER_GET",
                                        "MS_COUNTER_LST",
                                        "MS_SET_LOGON",
                                        "MS_GET_LOGON"};
    static char buf[16];
    if (opcode >= 0 && opcode <= MS_OPCODE_MAX && names[opcode] != nullptr)
        return names[opcode];
    return number(buf, sizeof buf, opcode);
}

const char *MsOpcodeText(int opcode) { return MsIOpcodeText(opcode); }

const char *MsIParamText(int param)
{
    static char buf[16];
    switch (param) {
    case MSP_TIMEOUT_SHORT: return "MSP_TIMEOUT_SHORT";
    case MSP_TIMEOUT_LONG: return "MSP_TIMEOUT_LONG";
    case MSP_BUFFER_LN: return "MSP_BUFFER_LN";
    case MSP_TIMEOUT_RETRY: return "MSP_TIMEOUT_RETRY";
    default: return number(buf, sizeof buf, param);
    }
}

const char *MsParamText(int param) { return MsIParamText(param); }

const char *MsIDumpText(int code)
{
    // Index 0 is a filler that lets codes 1 to 13 index directly. Adding a dump code means
    // extending both this table and the literal 13 in the test.
    static const char *const names[] = {nullptr,
                                        "MS_DUMP_MSADM",
                                        "MS_DUMP_CON",
                                        "MS_DUMP_PARAMS",
                                        "MS_DUMP_ALL_CLIENTS",
                                        "MS_DUMP_ALL_SERVER",
                                        "MS_DUMP_ALL_DOMAIN",
                                        "MS_DUMP_DOMAIN_CONN",
                                        "MS_DUMP_RELEASE",
                                        "MS_DUMP_SIZEOF",
                                        "MS_DUMP_FIADM",
                                        "MS_DUMP_FICON",
                                        "MS_DUMP_COUNTER",
                                        "MS_DUMP_STATISTIC"};
    static char buf[16];
    if (code >= 1 && code <= 13)
        return names[code];
    return number(buf, sizeof buf, code);
}

const char *MsDumpText(int code) { return MsIDumpText(code); }

const char *MsIFlagText(int flag)
{
    static char buf[16];
    switch (flag) {
    case MS_ONE_WAY: return "MS_ONE_WAY";
    case MS_REQUEST: return "MS_REQUEST";
    case MS_REPLY: return "MS_REPLY";
    case MS_ADMIN: return "MS_ADMIN";
    default: return number(buf, sizeof buf, flag);
    }
}

// Unlike the neighbouring lookups, an unknown value is not printed as a number: it gives a dash
// padded with blanks, so the value itself is lost to the reader. The result is always a constant,
// so there is no buffer to overwrite.
const char *MsIGetMsiflag(int iflag)
{
    static const char *const names[] = {nullptr,          "MS_SEND_NAME",    "MS_SEND_TYPE",
                                        "MS_LOGIN",       "MS_LOGOUT",       "MS_ADM_OPCODES",
                                        "MS_MOD_MSGTYPES", "MS_SEND_TYPE_ONCE", "MS_LOGIN_2"};
    if (iflag >= 1 && iflag <= 8)
        return names[iflag];
    return "-        ";
}

const char *MsIPrintCharSet(int charset)
{
    switch (charset) {
    case MS_ASCII_HOST: return "MS_ASCII_HOST";
    case MS_EBCDIC_HOST: return "MS_EBCDIC_HOST";
    case MS_UNICODE_HOST: return "MS_UNICODE_HOST";
    default: return "unknown";
    }
}

// Turns the bit mask into a list, lowest bit first, each name followed by a blank. Mask 5 has bits
// 0 and 2 set and gives "DIA ENQ ". The text lives in a static buffer until the next call with a
// mask other than 0.
const char *MsIGetMsgtypes(unsigned char mask)
{
    static const char *const names[] = {"DIA ", "VB ", "ENQ ", "BTC ", "SPO ", "VB2 "};
    static char buf[32];
    if (mask == 0)
        return "-";
    // The buffer is static and strcat appends, so without this reset the names of the previous
    // call would remain in front. All six names together take 23 characters plus the terminator,
    // which fits in 32; a longer list must be checked against that size.
    buf[0] = 0;
    // Only bits 0 to 5 have names. A mask with nothing but higher bits, such as 64, passes the
    // zero test above and yields an empty string, not "-".
    for (int i = 0; i < 6; i++)
        if (mask & (1 << i))
            strcat(buf, names[i]);
    return buf;
}

const char *MsIAdOpcodeText(int opcode)
{
    struct Row {
        int code;
        const char *name;
    };
    // The codes have gaps, for instance between 15 and 20, so each row carries its own code and is
    // found by a linear search. Row order has no effect on the result as long as no code appears
    // twice.
    static const Row rows[] = {{0, "AD_GENERAL"},           {1, "AD_PROFILE"},          {2, "AD_WPSTAT"},
                               {3, "AD_QUEUE"},             {4, "AD_STARTSTOP"},        {5, "AD_WPCONF"},
                               {6, "AD_USRLST"},            {7, "AD_WPKILL"},           {8, "AD_TIMEINFO"},
                               {9, "AD_TM_RECONNECT"},      {10, "AD_ALRT_GET_STATE"},  {11, "AD_ALRT_OPERATION"},
                               {12, "AD_ALRT_SET_PARAM"},   {13, "AD_DB_RECONNECT"},    {14, "AD_ECHO"},
                               {15, "AD_MSGSERVER"},        {20, "AD_RZL"},             {21, "AD_RZL_STRG"},
                               {25, "AD_EM"},               {26, "AD_ES"},              {31, "AD_DISPLACE"},
                               {40, "AD_MSBUF"},            {41, "AD_ARFC_NOREQ"},      {42, "AD_ENQID_INFO"},
                               {43, "AD_DEL_USER"},         {44, "AD_SPO_ADM"},         {45, "AD_NTAB_SYNC"},
                               {46, "AD_SHARED_PARAMETER"}, {47, "AD_RESET_TRACE"},     {48, "AD_RESET_USR02"}};
    static char buf[32];
    for (const Row &r : rows)
        if (r.code == opcode)
            return r.name;
    // The number is kept for a code without a row, so 16 becomes "AD_OPCODE_16".
    snprintf(buf, sizeof buf, "AD_OPCODE_%d", opcode);
    return buf;
}

// Writes the key as upper-case hex, two digits per byte. A null pointer and a key equal to
// ms_zero_key both give "-". The key must supply MS_KEY_LN bytes, and the result stays valid until
// the next call that formats a key.
const char *MsKeyToStr(const unsigned char *key)
{
    static char buf[2 * MS_KEY_LN + 1];
    if (key == nullptr || memcmp(key, ms_zero_key, MS_KEY_LN) == 0)
        return "-";
    // Each step writes two digits and a terminator, hence the size 3. The next step overwrites
    // that terminator and the last one ends the string, which is the extra byte in the buffer
    // size. A byte of 10 becomes "0A".
    for (int i = 0; i < MS_KEY_LN; i++)
        snprintf(buf + 2 * i, 3, "%2.2X", key[i]);
    return buf;
}

// Makes a message template readable when its arguments are not known: %s and %d become "?", and %%
// becomes a single percent sign. "timeout (%d msecs)" turns into "timeout (? msecs)". Other
// conversions, such as %u or %5d, are copied as they stand.
void MsIFillUnknown(const char *text, char *out, size_t size)
{
    size_t o = 0;
    // The bound keeps one byte for the terminator, so a long text is cut at size - 1 characters.
    // The terminator is written even if nothing was copied, so size must be at least 1. Looking at
    // p[1] stays inside the string because p[0] is not the terminator.
    for (const char *p = text; *p != 0 && o + 1 < size; p++) {
        if (p[0] == '%' && p[1] == '%') {
            out[o++] = '%';
            p++;
        } else if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
            out[o++] = '?';
            p++;
        } else {
            out[o++] = *p;
        }
    }
    out[o] = 0;
}

// Returns 1 when a record from another location is left in place, the code itself when the same
// record already exists, and otherwise what ErrSet returns. A record from this location with a
// different component or code does not stop the call: ErrSet is still reached.
int MsIRecordCode(const char *component, int version, const char *text, int code)
{
    // A record made elsewhere is the caller's to see first; one of this
    // component and code is already what would be recorded.
    if (ErrIsAInfo()) {
        if (strcmp(ErrGetFld(ERR_FLD_LOCATION), ErrGetMyLocation()) != 0)
            return 1;
        // The code field is held as text, so it is converted before the comparison. Component and
        // code must both agree, since different components can use the same number.
        if (strcmp(ErrGetFld(ERR_FLD_COMPONENT), component) == 0 && atoi(ErrGetFld(ERR_FLD_RC)) == code)
            return code;
    }
    char filled[ERR_INFO_MAX];
    MsIFillUnknown(text, filled, sizeof filled);
    // The filled text goes in as an argument to "%s", not as a format, because a percent sign can
    // survive MsIFillUnknown and would otherwise be read as a conversion.
    return ErrSet(component, version, nullptr, 0, "%s", code, "%s", filled, "");
}

int MsErrSet(int code)
{
    // An NI failure is recorded by the NI layer under its own code, so the record names the real
    // cause. MSENIQUEUED does not take this path: it is recorded here with the general text,
    // although MsErrorText shows the NI text for it.
    if (code == MSENISUBSYSTEM)
        return NiErrSet(MsILastNiRc());
    return MsIRecordCode(MS_COMPNAME, MS_COMPVERSION, MsTxt(code), code);
}

// Trims in place and reduces each inner run of blanks and tabs to its first character: "  a   b  "
// becomes "a b", while a run that starts with a tab keeps the tab. The result is never longer than
// the input, so the write position cannot overtake the read position.
void MsITrimString(char *text)
{
    if (text == nullptr)
        return;
    char *w = text;
    bool inRun = false;
    for (const char *r = text; *r != 0; r++) {
        bool blank = *r == ' ' || *r == '\t';
        if (blank) {
            if (w == text || inRun)
                continue;  // leading blanks, and the rest of a run
            inRun = true;
            *w++ = *r;
        } else {
            inRun = false;
            *w++ = *r;
        }
    }
    // A run at the end has left one character behind, which is dropped here. inRun is set only
    // after something else was written, so w cannot move in front of text; a string of blanks
    // alone ends up empty.
    if (inRun)
        w--;  // the run at the end
    *w = 0;
}

// Finds the last occurrence of part, or nullptr if there is none. An empty part matches at the
// start of text, not at its end.
const char *MsIstrrstr(const char *text, const char *part)
{
    if (text == nullptr || part == nullptr)
        return nullptr;
    size_t pl = strlen(part);
    if (pl == 0)
        return text;
    size_t tl = strlen(text);
    if (pl > tl)
        return nullptr;
    // The index is unsigned, so it is tested before it is lowered and the loop ends cleanly after
    // position 0. For "abcabc" and "bc" it starts at 5, tries 4 first and matches there. The
    // earlier length test keeps the subtraction from wrapping.
    for (size_t i = tl - pl + 1; i-- > 0;)
        if (memcmp(text + i, part, pl) == 0)
            return text + i;
    return nullptr;
}

// ---- trace dumps of entries ----

struct DumpOut {
    // Buffer of the caller; it may be null, and then the dump produces no text at all.
    char *text;
    size_t size;
    // Characters written so far, without the terminator. It stays at or below size - 1, so the
    // space left, size - len, is never zero.
    size_t len;
    const char *prefix;
};

static void line(DumpOut *o, const char *fmt, ...) DP_PRINTF(2, 3);
// Appends one formatted line with the prefix in front. The line is built in a local buffer first,
// so its content beyond 511 characters is lost, including the newline at its end.
static void line(DumpOut *o, const char *fmt, ...)
{
    if (o->text == nullptr || o->size == 0)
        return;
    char one[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(one, sizeof one, fmt, ap);
    va_end(ap);
    int n = snprintf(o->text + o->len, o->size - o->len, "%s%s", o->prefix != nullptr ? o->prefix : "", one);
    if (n > 0)
        o->len += (size_t)n;
    // snprintf returns the length it wanted, not what it wrote. With size 100, len 90 and a line
    // of 20, nine characters fit but len becomes 110; it is set back to 99. Later lines then have
    // room for the terminator only and add nothing.
    if (o->len >= o->size)
        o->len = o->size - 1;
}

static void finish(DumpOut *o, unsigned *length, int flags)
{
    if (o->text != nullptr && o->size > 0)
        o->text[o->len] = 0;
    // The length is reported only if the flag asks for it and a place is given. It counts what is
    // in the buffer after any cut, so it does not tell how much room a full dump would need.
    if ((flags & MS_DUMP_LENGTH) && length != nullptr)
        *length = (unsigned)o->len;
    // The trace prints the caller's buffer, so a dump without a buffer writes nothing here even
    // with the flag set. The lock is held around the write to the trace file.
    if ((flags & MS_DUMP_TRACE) && o->text != nullptr && ct_level >= 2) {
        DpLock();
        DpTrc(tf, "%s", o->text);
        DpUnlock();
    }
}

static const char *addr_text(const unsigned char *a)
{
    NI_HOSTADR h;
    memcpy(h.addr, a, 4);
    return NiAdrToStr(&h);
}

// Reads the port with memcpy because the two bytes in an entry need not be aligned. The flag tells
// the byte order: client entries hold network order, long server and domain entries host order.
// Bytes 0E 10 in network order are 3600; read unconverted on a little-endian host they would be
// 4110.
static int port_of(const unsigned char *p, bool net)
{
    unsigned short v;
    memcpy(&v, p, 2);
    return net ? ntohs(v) : v;
}

void MsDoIDumpClientEntry(const MSXXLIST *e, char *text, size_t size, unsigned *length, int flags,
                          const char *prefix)
{
    DumpOut o = {text, size, 0, prefix};
    if (text != nullptr && size > 0)
        text[0] = 0;
    // The precision of 20 limits how much is read as well as printed, so longer names are cut in
    // the dump.
    line(&o, "client name       : %-20.20s\n", e->client);
    line(&o, "client host       : %-20.20s\n", e->host);
    line(&o, "client address    : %s\n", addr_text(e->hostaddr));
    line(&o, "client services   : %-20.20s\n", e->serv);
    line(&o, "client port       : %d\n", port_of(e->servno, true));
    line(&o, "message types     : %d\n", e->msgtypes);
    finish(&o, length, flags);
}

static void server_short(DumpOut *o, const MS_SERVER_SHORT *e)
{
    // These fields can be filled to the last byte without a terminator. strnlen stops at the array
    // size, and its result limits what %.*s reads.
    line(o, "System Id         : %.*s\n", (int)strnlen(e->sysid, sizeof e->sysid), e->sysid);
    line(o, "Short description : %.*s\n", (int)strnlen(e->descr, sizeof e->descr), e->descr);
    line(o, "version           : %d\n", e->version);
    line(o, "connected         : %d\n", e->connected);
    line(o, "Character set     : %s\n", MsIPrintCharSet(e->charset));
    line(o, "static entry      : %s\n", e->staticEntry == 1 ? "TRUE" : "FALSE");
}

static void domain_short(DumpOut *o, const MS_DOMAIN_SHORT *e)
{
    line(o, "Domain name       : %.*s\n", (int)strnlen(e->domain, sizeof e->domain), e->domain);
    line(o, "Short description : %.*s\n", (int)strnlen(e->descr, sizeof e->descr), e->descr);
    line(o, "version           : %d\n", e->version);
    line(o, "connected         : %d\n", e->connected);
    line(o, "Character set     : %s\n", MsIPrintCharSet(e->charset));
    line(o, "static entry      : %s\n", e->staticEntry == 1 ? "TRUE" : "FALSE");
}

// Expands to two arguments, the length and the text, for one "%.*s". It works only on a real
// array: with a pointer, sizeof would give the pointer's size and cut the text.
#define FIELD(f) (int)strnlen((f), sizeof(f)), (f)

void MsDoIDumpServerShortEntry(const MS_SERVER_SHORT *e, char *text, size_t size, unsigned *length, int flags,
                               const char *prefix)
{
    DumpOut o = {text, size, 0, prefix};
    if (text != nullptr && size > 0)
        text[0] = 0;
    server_short(&o, e);
    finish(&o, length, flags);
}

// Where a listed server or domain is reached: the lines both long forms share.
static void long_address(DumpOut *o, const char *host, size_t hostSize, const unsigned char *addr, const char *serv,
                         size_t servSize, const unsigned char *port)
{
    line(o, "Host name         : %.*s\n", (int)strnlen(host, hostSize), host);
    line(o, "Host address      : %s\n", addr_text(addr));
    line(o, "Service           : %.*s\n", (int)strnlen(serv, servSize), serv);
    line(o, "Port number       : %d\n", port_of(port, false));
}

void MsDoIDumpServerLongEntry(const MS_SERVER_LONG *e, char *text, size_t size, unsigned *length, int flags,
                              const char *prefix)
{
    DumpOut o = {text, size, 0, prefix};
    if (text != nullptr && size > 0)
        text[0] = 0;
    server_short(&o, &e->s);
    long_address(&o, e->host, sizeof e->host, e->hostaddr, e->serv, sizeof e->serv, e->servno);
    line(&o, "Release           : %.*s\n", FIELD(e->release));
    line(&o, "Last request      : %.*s\n", FIELD(e->lastRequest));
    line(&o, "Expiration        : %.*s\n", FIELD(e->expiration));
    finish(&o, length, flags);
}

void MsDoIDumpDomainShortEntry(const MS_DOMAIN_SHORT *e, char *text, size_t size, unsigned *length, int flags,
                               const char *prefix)
{
    DumpOut o = {text, size, 0, prefix};
    if (text != nullptr && size > 0)
        text[0] = 0;
    domain_short(&o, e);
    finish(&o, length, flags);
}

// A route of a domain entry as the server sent it: its hops may carry
// passwords ("/P/", "/W/"), which no dump or trace shows.
static void route_line(DumpOut *o, const char *label, const char *field, size_t fieldSize)
{
    // One byte more than the field, so a route that fills it completely can still be terminated
    // for NiSecStr. The sizeof expression is not evaluated, so the null pointer is never followed.
    // The size follows routeOut and also serves routeIn; the clamp below cuts a longer field.
    char route[sizeof(((MS_DOMAIN_LONG *)nullptr)->routeOut) + 1];
    size_t n = strnlen(field, fieldSize);
    if (n >= sizeof route)
        n = sizeof route - 1;
    memcpy(route, field, n);
    route[n] = 0;
    const char *masked = NiSecStr(route);
    line(o, "%s: %s\n", label, masked != nullptr ? masked : "");
}

void MsDoIDumpDomainLongEntry(const MS_DOMAIN_LONG *e, char *text, size_t size, unsigned *length, int flags,
                              const char *prefix)
{
    DumpOut o = {text, size, 0, prefix};
    if (text != nullptr && size > 0)
        text[0] = 0;
    domain_short(&o, &e->s);
    long_address(&o, e->host, sizeof e->host, e->hostaddr, e->serv, sizeof e->serv, e->servno);
    route_line(&o, "Route out         ", e->routeOut, sizeof e->routeOut);
    route_line(&o, "Route in          ", e->routeIn, sizeof e->routeIn);
    line(&o, "Last request      : %.*s\n", FIELD(e->lastRequest));
    line(&o, "Expiration        : %.*s\n", FIELD(e->expiration));
    finish(&o, length, flags);
}

// The dump of an entry into the trace, through a local buffer.
template <typename E>
static void trace_entry(const E *e, void (*dump)(const E *, char *, size_t, unsigned *, int, const char *))
{
    // Tested before formatting to save the work when nothing would be written; it must match the
    // level that finish checks.
    if (ct_level < 2)
        return;
    char text[2048];
    // E is taken from both the entry and the dump function, so a mismatched pair does not compile.
    // No length is wanted, and the text is cut at 2047 characters.
    dump(e, text, sizeof text, nullptr, MS_DUMP_TRACE, nullptr);
}

void MsDoITraceClientInfo(const MSXXLIST *e) { trace_entry(e, MsDoIDumpClientEntry); }
void MsDoITraceServerShortEntry(const MS_SERVER_SHORT *e) { trace_entry(e, MsDoIDumpServerShortEntry); }
void MsDoITraceServerLongEntry(const MS_SERVER_LONG *e) { trace_entry(e, MsDoIDumpServerLongEntry); }
void MsDoITraceDomainShortEntry(const MS_DOMAIN_SHORT *e) { trace_entry(e, MsDoIDumpDomainShortEntry); }
void MsDoITraceDomainLongEntry(const MS_DOMAIN_LONG *e) { trace_entry(e, MsDoIDumpDomainLongEntry); }
