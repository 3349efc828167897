// Connection attributes and connection settings.
#include "rfcattr.h"

#include <cstdint>
#include <cstring>

#include "abdelta.h"
#include "abrfccon.h"
#include "abrfcio.h"
#include "abrfclog.h"
#include "abrfcpla.h"
#include "abrfctrc.h"
#include "absysinfo.h"
#include "rfc0.h"
#include "rfccpix.h"
#include "rfcvers.h"
#include "rstg.h"

// Reports what is known about an RFC connection and changes a few of its settings.
// RfcGetAttributes flattens the control block behind a handle into a record of terminated strings
// and single characters, while RfcSetCodePage writes to that same block and so changes what a
// later query returns. The SNC queries, language conversions and packed-decimal conversions are
// thin fronts that check or adapt arguments and translate return codes. RfcIoCtl dispatches on a
// numeric code, and its mode request stores the word below, which belongs to no connection, starts
// at zero and is read back through rfc_iomode.
static int rfc_iomode_word;

int rfc_iomode(void)
{
    return rfc_iomode_word;
}

// ---- attributes ----

// Copies a control-block field of at most `n` bytes into a record field of
// `size` bytes, up to its first blank or zero, terminated. Whatever the
// partner put into the control block, the record field cannot overflow.
static void take(char *out, size_t size, const char *in, size_t n)
{
    // Keeps one byte for the terminator, so size must be at least 1. With size 4 and n 8, at most
    // three characters are copied.
    if (n > size - 1)
        n = size - 1;
    size_t i = 0;
    while (i < n && in[i] != 0 && in[i] != ' ') {
        out[i] = in[i];
        i++;
    }
    out[i] = 0;
}

// Writes n + 1 bytes, so the field needs room for the terminator. Unlike an empty string from
// take, the result keeps its full width in blanks.
static void blanks(char *out, size_t n)
{
    memset(out, ' ', n);
    out[n] = 0;
}

static bool empty_or_blank(const char *p, size_t n)
{
    // A zero ends the text early, so a field that starts with zero counts as empty whatever bytes
    // follow it.
    for (size_t i = 0; i < n && p[i] != 0; i++)
        if (p[i] != ' ')
            return false;
    return true;
}

// Client and user of a logon. A server shows the caller that the logon
// named as its alternative client and user, when the partner sent them.
static void logon_fields(const RFC_CNTL *c, RFC_CONN_ATTRIBUTES *a)
{
    bool server = c->role != 'C';
    const char *client = c->client, *user = c->user;
    // The two alternatives are tested separately: a partner that sent just an alternative user
    // gets that user together with the ordinary client.
    if (server && !empty_or_blank(c->stat.altclient, sizeof c->stat.altclient))
        client = c->stat.altclient;
    if (server && !empty_or_blank(c->stat.altuser, sizeof c->stat.altuser))
        user = c->stat.altuser;
    take(a->client, sizeof a->client, client, 3);
    take(a->user, sizeof a->user, user, 12);

    unsigned char key = (unsigned char)c->lang;
    // Without a logon language both fields become blanks, and the conversion is not called with an
    // empty key.
    if (key == 0 || key == ' ') {
        blanks(a->language, 1);
        blanks(a->iso_language, 2);
        return;
    }
    // Only the character is set here; its terminator comes from the memset in RfcGetAttributes.
    a->language[0] = (char)key;
    char sap[2] = {(char)key, 0};
    char iso[3];
    rfcconv_lang_sap_iso(sap, iso);
    take(a->iso_language, sizeof a->iso_language, iso, 2);
}

// Type '3' reports the system id as it stands, even if empty. Type '2' falls back to the partner
// host when the id is blank, and other types get a fixed text.
static void system_name(const RFC_CNTL *c, RFC_CONN_ATTRIBUTES *a)
{
    switch (c->ptype) {
    case '3':
        take(a->system_name, sizeof a->system_name, c->psysid, sizeof c->psysid);
        break;
    case '2':
        if (empty_or_blank(c->psysid, sizeof c->psysid))
            take(a->system_name, sizeof a->system_name, c->phost, sizeof c->phost);
        else
            take(a->system_name, sizeof a->system_name, c->psysid, sizeof c->psysid);
        break;
    default:
        take(a->system_name, sizeof a->system_name, "(extern)", 8);
        break;
    }
}

static char password_state(const RFC_CNTL *c)
{
    // The stored state counts only for partner type '3' and only while the flag is set; otherwise
    // the answer is a blank, the same as for an unlisted value.
    if (c->ptype != '3' || (c->exflags & RFC_EX_PWSTATE) == 0)
        return ' ';
    switch (c->pwstate) {
    case 0: return 'O';
    case 1: return 'M';
    case -1: return 'N';
    default: return ' ';
    }
}

RFC_RC RfcGetAttributes(RFC_CONN_HANDLE handle, RFC_CONN_ATTRIBUTES *attributes)
{
    RfcTraceGather gather;
    if (attributes == nullptr)
        return RFC_FAILURE;
    // Clearing comes before the remaining checks, so a call that fails after this point leaves a
    // zeroed record, not stale data. Later single-character stores also rely on these zeros as
    // terminators.
    memset(attributes, 0, sizeof *attributes);
    if (ab_rfcthrglob() == nullptr)
        return RFC_FAILURE;
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("\n>>> RfcGetAttributes ...\n");
    RFC_CNTL *c = ab_rfccntl(handle);
    if (!rfcisinit() || c == nullptr)
        return RFC_FAILURE;

    RFC_CONN_ATTRIBUTES *a = attributes;
    // The stored length is capped at the size of dest, so a length that is too large cannot make
    // take read beyond the field.
    take(a->destination, sizeof a->destination, c->dest, c->destlen < sizeof c->dest ? c->destlen : sizeof c->dest);
    const char *own = rfc_myhost();
    take(a->own_host, sizeof a->own_host, own, strlen(own));
    take(a->partner_host, sizeof a->partner_host, c->phost, sizeof c->phost);

    bool sap = c->ptype == '2' || c->ptype == '3';
    if (c->ptype == '3') {
        // Gives two digits with a leading zero: 7 becomes "07". Only the last two decimal digits
        // count, so 123 would give "23".
        a->system_number[0] = (char)('0' + c->sysnr / 10 % 10);
        a->system_number[1] = (char)('0' + c->sysnr % 10);
    } else {
        blanks(a->system_number, 2);
    }
    system_name(c, a);
    // Only partner types '2' and '3' carry logon data into the record; for others these fields are
    // filled with blanks rather than left empty.
    if (sap) {
        logon_fields(c, a);
    } else {
        blanks(a->client, 3);
        blanks(a->user, 12);
        blanks(a->language, 1);
        blanks(a->iso_language, 2);
    }
    a->trace = (c->optflags & RFC_OPT_TRACE) != 0 ? 'X' : ' ';
    take(a->own_codepage, sizeof a->own_codepage, c->codepage, sizeof c->codepage);
    take(a->partner_codepage, sizeof a->partner_codepage, c->pcodepage, sizeof c->pcodepage);
    a->role = c->role;
    a->own_type = c->owntype;
    take(a->own_release, sizeof a->own_release, c->ownrel, sizeof c->ownrel);
    a->partner_type = c->ptype;
    take(a->partner_release, sizeof a->partner_release, c->prel, sizeof c->prel);
    take(a->kernel_release, sizeof a->kernel_release, c->kernrel, sizeof c->kernrel);
    // The id is handled as eight characters without relying on a terminator; take bounds the read
    // and adds one in the record.
    char id[8];
    ab_rfccpyconvid(handle, id);
    take(a->convid, sizeof a->convid, id, sizeof id);
    a->password_state = password_state(c);
    // A route may carry passwords: they never leave in the record.
    rfc_maskroute(c->gwhost, a->gateway_host, sizeof a->gateway_host);
    take(a->gateway_service, sizeof a->gateway_service, c->gwserv, sizeof c->gwserv);
    return RFC_OK;
}

// ---- SNC ----

// The common start of the SNC queries of a connection.
static bool snc_enter(RFC_CONN_HANDLE handle, const char *line)
{
    // The trace line is written before the initialization check, so a call that is then refused
    // still shows up in the trace.
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("%s", line);
    return rfcisinit() != 0;
}

RFC_RC RfcSncMode(RFC_CONN_HANDLE handle, int *on)
{
    if (!snc_enter(handle, "\n>>> RfcSncMode ...\n"))
        return RFC_NOT_INITIALIZED;
    // The caller may pass null for the result; the local then receives it, and the return code
    // still tells whether the query worked.
    int local;
    return ab_rfcsnc_mode(handle, on != nullptr ? on : &local) == 0 ? RFC_OK : RFC_FAILURE;
}

RFC_RC RfcSncPartnerName(RFC_CONN_HANDLE handle, char *name, int size)
{
    if (!snc_enter(handle, "\n>>> RfcSncPartnerName ...\n"))
        return RFC_NOT_INITIALIZED;
    return ab_rfcsnc_name(handle, name, size) == 0 ? RFC_OK : RFC_FAILURE;
}

RFC_RC RfcSncPartnerAclKey(RFC_CONN_HANDLE handle, void *key, int size, int *length)
{
    if (!snc_enter(handle, "\n>>> RfcSncPartnerAclKey ...\n"))
        return RFC_NOT_INITIALIZED;
    int local;
    return ab_rfcsnc_key(handle, key, size, length != nullptr ? length : &local) == 0 ? RFC_OK : RFC_FAILURE;
}

// Works without a connection, so there is no handle to trace by and no initialization check here.
// The error record is cleared first, so old contents do not survive into this call.
RFC_RC RfcSncNameToAclKey(const char *snc_library, const char *name, void *key, int size, int *length,
                          RFC_LAST_ERROR_EX *error)
{
    if (error != nullptr)
        memset(error, 0, sizeof *error);
    int local;
    return ab_rfcsnc_nametokey(snc_library, name, key, size, length != nullptr ? length : &local, error) == 0
               ? RFC_OK
               : RFC_FAILURE;
}

RFC_RC RfcSncAclKeyToName(const char *snc_library, const void *key, int key_length, char *name, int size,
                          RFC_LAST_ERROR_EX *error)
{
    if (error != nullptr)
        memset(error, 0, sizeof *error);
    return ab_rfcsnc_keytoname(snc_library, key, key_length, name, size, error) == 0 ? RFC_OK : RFC_FAILURE;
}

// ---- code pages and trace ----

// The four characters of a code page the caller names; a shorter text is
// not read past its end (the rest stays zero).
static void codepage_of(const char *in, char out[4])
{
    // The result has no terminator when four characters are given. "11" becomes '1', '1', 0, 0.
    memset(out, 0, 4);
    memcpy(out, in, strnlen(in, 4));
}

RFC_RC RfcSetCodePage(RFC_CONN_HANDLE handle, const char code_page[4])
{
    if (ab_RfcIsTrace(handle) && code_page != nullptr) {
        if (code_page[0] == '*')
            ab_rfctrc("\n>>> RfcSetCodePage identical to RFC-partner \n");
        else
            ab_rfctrc("\n>>> RfcSetCodePage (%.4s)...\n", code_page);
    }
    if (!rfcisinit())
        return RFC_NOT_INITIALIZED;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || code_page == nullptr)
        return RFC_FAILURE;
    // Only the first character is tested, so anything after '*' is ignored. This branch leaves
    // RFC_HDR_CPPARTNER as it was, while an explicit code page clears it.
    if (code_page[0] == '*') {
        c->codepage[0] = '*';
        c->codepage[1] = c->codepage[2] = c->codepage[3] = 0;
    } else {
        codepage_of(code_page, c->codepage);
        c->hdrflags &= (uint8_t)~RFC_HDR_CPPARTNER;
    }
    // A partner already heard from sends in its own code page: whether its
    // character data convert depends on the own code page from now on
    // ("*" takes the partner's, so they no longer differ).
    if ((c->hdrflags & RFC_HDR_RECEIVED) != 0) {
        bool differ = false;
        if (c->codepage[0] != '*')
            for (int i = 0; i < 4; i++)
                differ = differ || (char)(c->codepage[i] & 0x7F) != c->pcodepage[i];
        if (differ)
            c->convflags |= RFC_CONV_CPDIFF;
        else
            c->convflags &= (uint8_t)~RFC_CONV_CPDIFF;
    }
    // Cleared on every successful call, even if the code page set is the one already in use.
    c->ioflags &= (uint8_t)~RFC_IO_IDSENT;
    return RFC_OK;
}

RFC_RC RfcSetSystemCodePage(const char code_page[4])
{
    // A null code page changes nothing and still returns RFC_OK.
    if (code_page != nullptr) {
        char cp[4];
        codepage_of(code_page, cp);
        ab_setcodp(cp);
    }
    return RFC_OK;
}

void RfcSetTrace(RFC_CONN_HANDLE handle, int on)
{
    ab_RfcSetTrace(handle, on);
}

// ---- control requests ----

enum {
    IOCTL_TRACE_A = 1,
    IOCTL_TRACE_B = 2,
    IOCTL_TRACING = 3,
    IOCTL_CARRIER = 4,
    IOCTL_DELTA_COMPACT = 5,
    IOCTL_MODE = 6,
    IOCTL_STORAGE = 7,
};

// Accepts exactly four bytes. They are copied with memcpy because the caller's buffer need not be
// aligned for an integer; on failure *value is untouched.
static bool input_word(int in_length, const void *in, int *value)
{
    if (in_length != 4 || in == nullptr)
        return false;
    int32_t v;
    memcpy(&v, in, sizeof v);
    *value = v;
    return true;
}

// Saturates instead of wrapping: a count of 0x100000000 is reported as 0xFFFFFFFF, not as 0.
static uint32_t word32(size_t v)
{
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

RFC_RC RfcIoCtl(RFC_CONN_HANDLE handle, int code, int in_length, const void *in, int out_length, void *out)
{
    // The output is cleared for every code, including refused ones, so a failing request leaves
    // zeros there.
    if (out != nullptr && out_length > 0)
        memset(out, 0, (size_t)out_length);
    bool room = out != nullptr;
    switch (code) {
    case IOCTL_TRACING:
        // One byte is enough. In a longer buffer the zeros written above terminate the character.
        if (!room || out_length < 1)
            return RFC_FAILURE;
        *(char *)out = ab_RfcIsTrace(handle) ? 'X' : ' ';
        return RFC_OK;
    case IOCTL_CARRIER: {
        RFC_CONN_HANDLE carrier = PlaGetCarrier(handle);
        if (carrier == 0 || !room || out_length < (int)sizeof carrier)
            return RFC_FAILURE;
        memcpy(out, &carrier, sizeof carrier);
        return RFC_OK;
    }
    case IOCTL_DELTA_COMPACT: {
        int v;
        if (!input_word(in_length, in, &v))
            return RFC_FAILURE;
        // The handle plays no part here: the value is not stored per connection.
        rfc_delta_compact = v;
        return RFC_OK;
    }
    case IOCTL_MODE: {
        int v;
        // Bad input gives RFC_CALL_NOT_SUPPORTED here, whereas the compaction request answers
        // RFC_FAILURE; callers that tell the two apart depend on this.
        if (!input_word(in_length, in, &v))
            return RFC_CALL_NOT_SUPPORTED;
        rfc_iomode_word = v;
        return RFC_OK;
    }
    case IOCTL_STORAGE: {
        // The length must be exactly 16, the size of the four 32-bit words copied below; a larger
        // buffer is refused too.
        if (!room || out_length != 16)
            return RFC_FAILURE;
        size_t blocks, bytes, peak_blocks, peak_bytes;
        if (rstg_get_stats(&blocks, &bytes, &peak_blocks, &peak_bytes) != 0)
            return RFC_CALL_NOT_SUPPORTED;
        uint32_t words[4] = {word32(blocks), word32(bytes), word32(peak_blocks), word32(peak_bytes)};
        memcpy(out, words, sizeof words);
        return RFC_OK;
    }
    // These two codes are answered just like an unknown one.
    case IOCTL_TRACE_A:
    case IOCTL_TRACE_B:
    default:
        return RFC_CALL_NOT_SUPPORTED;
    }
}

// ---- languages and packed decimals ----

int RfcIsoLangToSap(const char iso[2], char sap[2])
{
    if (iso == nullptr || sap == nullptr)
        return 1;
    // The conversion upper-cases in place; the caller's text stays as given.
    char own[3] = {iso[0], iso[0] != 0 ? iso[1] : (char)0, 0};
    return rfcconv_lang_iso_sap(own, sap);
}

int RfcSapLangToIso(const char *sap, char iso[3])
{
    if (sap == nullptr || iso == nullptr)
        return 1;
    return rfcconv_lang_sap_iso(sap, iso);
}

int RfcConvertCharToBcd(const char *text, int length, int *decimals, void *bcd, int bcd_length)
{
    // The converter works on an unsigned copy of *decimals, which is written back whatever the
    // return code. A null pointer is passed on as null, not as zero decimals.
    unsigned d = decimals != nullptr ? (unsigned)*decimals : 0;
    int rc = rfc_ctobcd((unsigned char *)bcd, text, bcd_length, length, decimals != nullptr ? &d : nullptr);
    if (decimals != nullptr)
        *decimals = (int)d;
    return rc;
}

int RfcConvertBcdToChar(const void *bcd, int bcd_length, int decimals, char *text, int text_length)
{
    // A packed number longer than RFC_BCD_MAX is refused with 4 before the conversion is called;
    // the other arguments go through unchecked here.
    if (bcd_length > RFC_BCD_MAX)
        return 4;
    return rfc_bcdtoc(text, text_length, (const unsigned char *)bcd, bcd_length, decimals);
}
