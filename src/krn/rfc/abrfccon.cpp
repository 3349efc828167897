// Identification and logon items: writing them, and what the receiving side
// does with each.
#include "abrfccon.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "abdelta.h"
#include "abrfcget.h"
#include "abrfcimp.h"
#include "abrfcput.h"
#include "abrfctrc.h"
#include "absysinfo.h"
#include "rfcobj.h"
#include "rfcreg.h"
#include "rscpf1.h"

// Writes the items that introduce a connection to its partner and log it on, and takes in the
// partner's items in turn. ab_rfcid describes this side and ab_rfccon sends the ticket or user
// data, while the reading functions each consume one item and keep what they learn in the RFC_CNTL
// found through the handle. The header and a recommended code page settle the conversion flags
// kept there, and ab_rfcstart divides further items into identification and logon. Surplus bytes
// of an item are read over so that the next item starts where it should. The CHK_ values tell
// rfcget_baddata and its relatives which check failed.
enum {
    CHK_HEAD_LENGTH = 2201,
    CHK_HEAD_VERSION,
    CHK_HEAD_FORMAT,
    CHK_PROTO_LENGTH,
    CHK_PWSTATE,
    CHK_TICKET_LENGTH,
    CHK_TICKET_NOMEM,
    CHK_RECCP,
};

// ---- writing ----

static bool blank_field(const char *p, size_t n)
{
    // Zero bytes count as blanks, so a field that was cleared and one that was blank-padded are
    // both taken as empty.
    for (size_t i = 0; i < n; i++)
        if (p[i] != ' ' && p[i] != 0)
            return false;
    return true;
}

// Sends the header first, then the protocol flags and the descriptive items, and stops at the
// first write that fails. ab_RfcSetHeader is the counterpart that takes the eight header bytes
// apart.
int ab_rfcid(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCIO_ERROR_NOHANDLE;
    // The flags are settled before the header is built because its version byte depends on them,
    // and the same value goes out again as the protocol item.
    unsigned flags = ab_rfcproto(handle, 0, RFC_PROTO_OFFER);
    unsigned char head[8];
    head[0] = (flags & RFC_PROTO_V3) != 0 ? 3 : 1;
    head[1] = ab_sysinfo.byte_order;
    head[2] = ab_sysinfo.float_format;
    // The receiving side accepts no header format but 1.
    head[3] = 1;
    // A connection that takes its code page from the partner ("*") has none
    // of its own yet and introduces itself with the system's.
    const char *cp = c->codepage;
    // One character that is not a digit is enough to reject the connection's own code page, since
    // the header has room for four digit values only.
    bool digits = true;
    for (int i = 0; i < 4; i++)
        digits = digits && isdigit((unsigned char)cp[i]);
    if (!digits)
        cp = ab_sysinfo.codepage;
    // Each digit travels as its value, not as a character: code page "1100" becomes the bytes 1,
    // 1, 0, 0.
    for (int i = 0; i < 4; i++)
        head[4 + i] = (unsigned char)((cp[i] - '0') & 0xFF);
    int rc = ab_rfcput(handle, RFCID_HEADER, head, sizeof head);
    if (rc == 0)
        rc = ab_rfcput32(handle, RFCID_PROTOCOL, flags);
    if (rc != 0)
        return rc;
    RFCSI *si = ab_rfcsi();
    // The address is optional. It is noted for the connection's own statistics before it is sent,
    // and a blank one is neither noted nor sent.
    if (!blank_field(si->ipaddr, sizeof si->ipaddr)) {
        ab_rfcinitlip(handle, si->ipaddr, sizeof si->ipaddr);
        rc = ab_rfcput(handle, RFCID_IPADDR, si->ipaddr, sizeof si->ipaddr);
        if (rc != 0)
            return rc;
    }
    // An unset type becomes '3' in the control block itself, so later readers of owntype see the
    // value the partner was told.
    if (c->owntype == 0 || c->owntype == ' ')
        c->owntype = '3';
    rc = ab_rfcput(handle, RFCID_TYPE, &c->owntype, 1);
    if (rc != 0)
        return rc;
    // The release is copied into the connection first, and the copy is what goes out, so both
    // sides hold the same text.
    memcpy(c->ownrel, si->release, sizeof c->ownrel);
    rc = ab_rfcput(handle, RFCID_RELEASE, c->ownrel, sizeof c->ownrel);
    if (rc == 0)
        rc = ab_rfcput(handle, RFCID_KERNREL, si->kernrel, sizeof si->kernrel);
    if (rc != 0)
        return rc;
    // Only a name that starts with a printable, non-blank ASCII character (0x21 to 0x7E) is sent;
    // a zero, a blank or a high byte in front leaves the host item out.
    unsigned char first = (unsigned char)si->dest[0];
    if (first > ' ' && first < 0x7F) {
        ab_rfcinitldest(handle, si->dest, sizeof si->dest);
        rc = ab_rfcput(handle, RFCID_HOST, si->dest, sizeof si->dest);
        if (rc != 0)
            return rc;
    }
    return ab_rfcput(handle, RFCID_DEST, c->dest, sizeof c->dest);
}

// Tells the partner whether to convert character data, as one byte: 1 for no conversion, 0 for
// conversion. ab_rfcsetconvflag reads it at the other end.
int ab_rfcturnconversion(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCIO_ERROR_NOHANDLE;
    // Without RFC_CONV_LOCAL the setting was not made on this side, so there is nothing to
    // announce and the call succeeds.
    if ((c->convflags & RFC_CONV_LOCAL) == 0)
        return 0;
    unsigned char b = (c->convflags & RFC_CONV_NOCONV) != 0 ? 1 : 0;
    int rc = ab_rfcput(handle, RFCID_CONVFLAG, &b, 1);
    // The partner reads the flag before it writes again.
    if (rc == 0)
        ab_deltaheard(handle);
    return rc;
}

// Fills in the local address and host name where they are still empty, for a connection that has
// not passed through ab_rfcid; values already present stay as they are.
void ab_rfccpydestid(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    RFCSI *si = ab_rfcsi();
    if (c->stat.lip[0] == 0 || c->stat.lip[0] == ' ')
        ab_rfcinitlip(handle, si->ipaddr, sizeof si->ipaddr);
    if (c->stat.ldest[0] == 0 || c->stat.ldest[0] == ' ')
        ab_rfcinitldest(handle, si->dest, sizeof si->dest);
}

// Sends the logon items: a ticket if there is one, otherwise user and password, then client,
// language and session data. Mode 2 adds the item for a logon without a call. The return value is
// 0, the exit's own result, a write error, or 5 if the closing system query fails.
int ab_rfccon(RFC_CONN_HANDLE handle, int mode)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCIO_ERROR_NOHANDLE;
    ab_rfcsi();
    // The logon exit runs before anything is written, so it can still change the fields sent
    // below, and a nonzero answer ends the logon with no item sent.
    if (c->logonexit != nullptr && c->logonexit->on != 0 && c->logonexit->logon != nullptr) {
        int r = c->logonexit->logon(handle);
        if (r != 0)
            return r;
    }
    int rc;
    // A ticket stands in for user and password; with one present neither of them is sent.
    if (c->sso2 != nullptr) {
        rc = ab_rfcput(handle, RFCID_TICKET, c->sso2, (unsigned)strlen(c->sso2));
        // The ticket went; the connection keeps no copy of it.
        ab_rfcresize(c->sso2, 0);
        // The pointer is cleared before the result is looked at, so a failed write leaves no
        // pointer to released storage.
        c->sso2 = nullptr;
        if (rc != 0)
            return rc;
    } else {
        if (c->user[0] != 0) {
            // The length is bounded by the field less one, so a field without a terminator is not
            // read past its end.
            rc = ab_rfcput(handle, RFCID_USER, c->user, (unsigned)strnlen(c->user, sizeof c->user - 1));
            if (rc != 0)
                return rc;
        }
        unsigned pwlen = (unsigned)strnlen(c->passwd, sizeof c->passwd - 1);
        // A password goes out only under RFC_OPT_R3 and only if it is not empty; RFC_OPT_SCRAMBLE
        // chooses both the scrambling writer and a different item id, by which the reader can tell
        // the two forms apart.
        if ((c->optflags & RFC_OPT_R3) != 0 && pwlen > 0) {
            if ((c->optflags & RFC_OPT_SCRAMBLE) != 0)
                rc = ab_rfcscrput(handle, RFCID_SCRPASSWD, c->passwd, pwlen);
            else
                rc = ab_rfcput(handle, RFCID_PASSWD, c->passwd, pwlen);
            if (rc != 0)
                return rc;
        }
    }
    if ((c->hdrflags & RFC_HDR_TICKETREQ) != 0) {
        rc = ab_rfcput(handle, RFCID_TICKETREQ, nullptr, 0);
        // The request is dropped even if its write failed, so it is made at most once for each
        // time the flag is set.
        c->hdrflags &= (uint8_t)~RFC_HDR_TICKETREQ;
        if (rc != 0)
            return rc;
    }
    // Client and language are written even when empty, as items of length 0, unlike the user item,
    // which is left out.
    rc = ab_rfcput(handle, RFCID_CLIENT, c->client, (unsigned)strnlen(c->client, sizeof c->client - 1));
    if (rc == 0) {
        char lang = (char)c->lang;
        // An unset or blank language gives length 0; otherwise its single character is sent.
        rc = ab_rfcput(handle, RFCID_LANG, &lang, lang != 0 && lang != ' ' ? 1 : 0);
    }
    if (rc == 0 && mode == 2)
        rc = ab_rfcput(handle, RFCID_LOGONONLY, nullptr, 0);
    if (rc == 0) {
        // The session byte is 0 under RFC_OPT_C and 1 without it; ab_rfcsession stores it on the
        // other side.
        unsigned char session = (c->optflags & RFC_OPT_C) != 0 ? 0 : 1;
        rc = ab_rfcput(handle, RFCID_SESSION, &session, 1);
    }
    if (rc == 0 && c->xmlflags != 0)
        rc = ab_rfcput(handle, RFCID_XMLFLAG, &c->xmlflags, 1);
    if (rc != 0)
        return rc;
    // For a partner of type '2' on an external channel, the system id and release are fetched by a
    // call to RFC_SYSTEM_INFO once the logon items are written.
    if (c->channel == RFC_CHANNEL_EXT && c->ptype == '2') {
        char si[sizeof(RFCSI)];
        // Blanks first, so that whatever part of the structure the partner does not fill reads as
        // blank, not as leftover stack content.
        memset(si, ' ', sizeof si);
        // The empty second entry ends the parameter list.
        RFC_PARAMETER imp[2] = {{"RFCSI_EXPORT", 12, RFCTYPE_CHAR, sizeof si, si}, {}};
        if (RfcCallReceive(handle, "RFC_SYSTEM_INFO", nullptr, imp, nullptr, nullptr) != RFC_OK)
            return 5;
        memcpy(c->psysid, si + 53, sizeof c->psysid);
        memcpy(c->prel, si + 111, sizeof c->prel);
    }
    return 0;
}

// ---- languages ----

static const char lang_table[36][4] = {
    "0SR", "1ZH", "2TH", "3KO", "4RO", "5SL", "6HR", "7MS", "8UK", "9ET", "AAR", "BHE",
    "CCS", "DDE", "EEN", "FFR", "GEL", "HHU", "IIT", "JJA", "KDA", "LPL", "MZF", "NNL",
    "ONO", "PPT", "QSK", "RRU", "SES", "TTR", "UFI", "VSV", "WBG", "XLT", "YLV", "ZZ1",
};

// Turns a two-letter language into its one-character key; 1 means no result, and sap is then
// untouched. In a table row the first character is the key and the next two are the ISO letters,
// so "en" is raised to "EN", meets row "EEN" and gives "E". The input is raised to upper case in
// place, so it must be writable.
int rfcconv_lang_iso_sap(char *iso, char sap[2])
{
    if (iso == nullptr || iso[0] == 0)
        return 1;
    // A single character is taken to be a key already and passes through unchecked and without a
    // change of case.
    if (iso[1] == 0 || iso[1] == ' ') {
        sap[0] = iso[0];
        sap[1] = 0;
        return 0;
    }
    iso[0] = (char)toupper((unsigned char)iso[0]);
    iso[1] = (char)toupper((unsigned char)iso[1]);
    for (const auto &row : lang_table)
        if (row[1] == iso[0] && row[2] == iso[1]) {
            sap[0] = row[0];
            sap[1] = 0;
            return 0;
        }
    return 1;
}

// The reverse lookup: "D" finds row "DDE" and gives "DE". It does not fail, since a key without a
// row is returned as it is, one character long.
int rfcconv_lang_sap_iso(const char *sap, char iso[3])
{
    for (const auto &row : lang_table)
        if (row[0] == sap[0]) {
            iso[0] = row[1];
            iso[1] = row[2];
            iso[2] = 0;
            return 0;
        }
    iso[0] = sap[0];
    iso[1] = 0;
    return 0;
}

// ---- receiving ----

int ab_RfcSetHeader(RFC_CONN_HANDLE handle, const unsigned char h[8])
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCGET_NOGLOB;
    // A header this library cannot read ends the connection before any of
    // its values is taken.
    if (h[0] > 3)
        return rfcget_baddata(CHK_HEAD_VERSION, "CALL_FUNCTION_WRONG_VERSION", "protocol version %d", h[0]);
    if (h[3] != 1)
        return rfcget_baddata(CHK_HEAD_FORMAT, "CALL_FUNCTION_FORMAT_NOT_SUP", "header format %d", h[3]);
    memcpy(c->header, h, 8);
    // propagate_diag_cp relies on this mark to know that pcodepage holds a received value.
    c->hdrflags |= RFC_HDR_RECEIVED;
    bool ownlittle = ab_sysinfo.byte_order == AB_LITTLE_ENDIAN;
    bool plittle = h[1] == 1;
    // The three difference flags are rebuilt from nothing, so a second header on the same
    // connection does not inherit those of the first; the other conversion flags are kept.
    c->convflags &= (uint8_t) ~(RFC_CONV_INT | RFC_CONV_FLOAT | RFC_CONV_CPDIFF);
    // A different byte order affects floats as well as integers, so it sets both flags; a
    // different float format with equal byte order sets the float flag alone.
    if (ownlittle != plittle)
        c->convflags |= RFC_CONV_INT | RFC_CONV_FLOAT;
    if (h[2] != ab_sysinfo.float_format)
        c->convflags |= RFC_CONV_FLOAT;
    // Only the low four bits count, so digit values and ASCII digits give the same result: 4 and
    // '4' (0x34) both become '4'.
    for (int i = 0; i < 4; i++)
        c->pcodepage[i] = (char)(h[4 + i] % 16 + '0');
    // A connection set to "*" adopts the partner's code page here. The mark makes
    // propagate_diag_cp ignore later recommendations, and the comparison below then finds no
    // difference.
    if (c->codepage[0] == '*') {
        memcpy(c->codepage, c->pcodepage, 4);
        c->hdrflags |= RFC_HDR_CPPARTNER;
    }
    char own[4];
    // The top bit is masked off for the comparison only; the stored code page keeps it.
    for (int i = 0; i < 4; i++)
        own[i] = (char)(c->codepage[i] & 0x7F);
    if (memcmp(own, c->pcodepage, 4) != 0)
        c->convflags |= RFC_CONV_CPDIFF;
    c->convflags |= RFC_CONV_WIDE | RFC_CONV_VALID;
    return 0;
}

// Accepts exactly eight bytes. An item of another length is read over before it is reported, and
// failing even at that counts as short data.
int ab_rfchead(RFC_CONN_HANDLE handle, uint32_t length)
{
    if (length != 8) {
        if (rfcget_over(handle, length) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_HEAD_LENGTH, "CALL_FUNCTION_FORMAT_NOT_SUP", "header item of %u bytes",
                              (unsigned)length);
    }
    unsigned char h[8];
    if (rfcget_data(handle, h, 8) != 0)
        return RFCGET_SHORT;
    return ab_RfcSetHeader(handle, h);
}

// Reads four bytes of flags and lets ab_rfcproto combine them with this side's own; an item of 6
// bytes gives 4 to the flags and has 2 read over.
int rfcget_protocol(RFC_CONN_HANDLE handle, uint32_t length)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCGET_NOGLOB;
    if (length < 4) {
        if (rfcget_over(handle, length) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_PROTO_LENGTH, "CALL_FUNCTION_READ_ERROR", "protocol flags of %u bytes",
                              (unsigned)length);
    }
    unsigned char b[4];
    if (rfcget_data(handle, b, 4) != 0 || rfcget_over(handle, length - 4) != 0)
        return RFCGET_SHORT;
    c->pflags = ab_rfcproto(handle, 1, rfc_get32(b));
    return 0;
}

int ab_rfcsession(RFC_CONN_HANDLE handle, uint32_t length)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCGET_NOGLOB;
    // An empty item leaves the session value as it was.
    if (length == 0)
        return 0;
    if (rfcget_data(handle, &c->session, 1) != 0 || rfcget_over(handle, length - 1) != 0)
        return RFCGET_SHORT;
    return 0;
}

int ab_rfcsetconvflag(RFC_CONN_HANDLE handle, uint32_t length)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCGET_NOGLOB;
    // An empty item counts as 0, which means that character data is to be converted.
    unsigned char b = 0;
    if (length > 0 && (rfcget_data(handle, &b, 1) != 0 || rfcget_over(handle, length - 1) != 0))
        return RFCGET_SHORT;
    // A setting made on this side outranks the partner's, but the item had to be read first to
    // keep the stream in step.
    if ((c->convflags & RFC_CONV_LOCAL) != 0)
        return 0;
    bool trace = (c->optflags & RFC_OPT_TRACE) != 0;
    if (b != 0) {
        c->convflags |= RFC_CONV_NOCONV;
        if (trace)
            ab_rfctrc("\n>>>* Convert Flag set to 1 (Do not convert char data)<<<*\n\n");
    } else {
        c->convflags &= (uint8_t)~RFC_CONV_NOCONV;
        if (trace)
            ab_rfctrc("\n>>>* Convert Flag set to 0 (convert char data)<<<*\n\n");
    }
    // Delta handling is closed and switched off after either value, even if the flag did not
    // change.
    ab_deltaclose(handle);
    ab_deltaoff(handle);
    return 0;
}

// -1 until the environment has been asked, then 0 or 1 for the whole process.
static int fix_cp = -1;

void rfccon_reset_env(void)
{
    // The next reader asks abrfc_getenv again, which answers from its own cache, so a new value
    // has to be set with abrfc_putenv to be seen.
    fix_cp = -1;
}

// Adopts the code page the partner recommends, unless the environment pins the present one or it
// came from the partner's header. An all-zero, equal or unknown recommendation changes nothing and
// still returns 0.
int propagate_diag_cp(RFC_CNTL *c, uint32_t length)
{
    RFC_CONN_HANDLE handle = c->handle;
    if (fix_cp < 0) {
        const char *v = abrfc_getenv("RFC_GUI_FIX_CP");
        // Any nonzero number turns the pinning on; a missing variable, "0" or text without a
        // leading number leaves it off.
        fix_cp = v != nullptr && strtol(v, nullptr, 10) != 0 ? 1 : 0;
    }
    bool trace = (c->optflags & RFC_OPT_TRACE) != 0;
    if (fix_cp == 1)
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    if ((c->hdrflags & RFC_HDR_CPPARTNER) != 0) {
        if (trace)
            ab_rfctrc("codepage '*' ist set, ignores backend recomendation\n");
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    }
    if (length < 4) {
        if (rfcget_over(handle, length) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_RECCP, "CALL_FUNCTION_READ_ERROR", "recommended code page of %u bytes",
                              (unsigned)length);
    }
    unsigned char b[4];
    if (rfcget_data(handle, b, 4) != 0 || rfcget_over(handle, length - 4) != 0)
        return RFCGET_SHORT;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)
        return 0;
    char cp[4];
    for (int i = 0; i < 4; i++)
        cp[i] = (char)(b[i] % 16 + '0');
    // This check precedes the catalogue lookup, so repeating the present code page costs nothing
    // and writes no trace.
    if (memcmp(cp, c->codepage, 4) == 0)
        return 0;
    // Only a code page of the catalogue may become the connection's own.
    if (rscpfac_ask_codepage(cp, nullptr) != 0) {
        if (trace)
            ab_rfctrc("Recommended codepage %.4s is not known, keeps %.4s\n", cp, c->codepage);
        return 0;
    }
    if (trace) {
        ab_rfctrc("Switching to recomended DIAG codepage: %c%c%c%c\n", cp[0], cp[1], cp[2], cp[3]);
        ab_rfctrc("Previous codepage was : %c%c%c%c\n", c->codepage[0], c->codepage[1], c->codepage[2],
                  c->codepage[3]);
    }
    char before[4];
    // ab_coscallercp needs the old code page as well as the new, so it is saved before being
    // overwritten.
    memcpy(before, c->codepage, 4);
    memcpy(c->codepage, cp, 4);
    ab_coscallercp(handle, before);
    // The header written by ab_rfcid carries the code page, so after a change the earlier
    // identification no longer counts as sent.
    c->ioflags &= (uint8_t)~RFC_IO_IDSENT;
    // The partner's values now convert into the new code page.
    char own[4];
    for (int i = 0; i < 4; i++)
        own[i] = (char)(c->codepage[i] & 0x7F);
    // Without a received header there is no partner code page to compare with; ab_RfcSetHeader
    // makes the comparison when one arrives.
    if ((c->hdrflags & RFC_HDR_RECEIVED) != 0) {
        if (memcmp(own, c->pcodepage, 4) != 0)
            c->convflags |= RFC_CONV_CPDIFF;
        else
            c->convflags &= (uint8_t)~RFC_CONV_CPDIFF;
    }
    return 0;
}

// Reads a ticket into storage of its own. The connection owns the result and releases it in
// ab_rfccon, in ab_rfcssoreset or when another ticket replaces it.
int ab_rfcReceiveSso2String(RFC_CONN_HANDLE handle, uint32_t length)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCGET_NOGLOB;
    if (length > RFC_TICKET_MAX) {
        if (rfcget_over(handle, length) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_TICKET_LENGTH, "CALL_FUNCTION_READ_ERROR", "logon ticket of %u bytes",
                              (unsigned)length);
    }
    // One byte more than the item, set to zero below, so that ab_rfccon can take the ticket's
    // length with strlen.
    auto *t = (char *)ab_rfcresize(nullptr, length + 1);
    if (t == nullptr) {
        rfcget_over(handle, length);
        return rfcget_error(RFCGET_NOT_RFC, CHK_TICKET_NOMEM);
    }
    memset(t, 0, length + 1);
    int rc = rfcvalueSingleField(handle, t, length, RFCTYPE_CHAR, length);
    if (rc != 0) {
        ab_rfcresize(t, 0);
        return rc;
    }
    // The old ticket goes only after the new one has been read whole; a failed read leaves the
    // connection with the ticket it had.
    if (c->sso2 != nullptr)
        ab_rfcresize(c->sso2, 0);
    c->sso2 = t;
    return 0;
}

int rfcget_Sso2(RFC_CONN_HANDLE handle, uint32_t length)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCGET_NOGLOB;
    // An empty ticket item is a request for a ticket. It only sets the flag, which ab_rfccon
    // answers to on its next run.
    if (length == 0) {
        c->hdrflags |= RFC_HDR_TICKETREQ;
        return 0;
    }
    // A ticket is what a client is given by the system it logged on to. A
    // server has no use for a caller's ticket, and one it kept would go to
    // the next caller that asks for a ticket.
    if ((c->stflags & RFC_ST_SERVER) != 0 && length <= RFC_TICKET_MAX)
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    // A server gets here only with an oversized item, which is read over and reported as bad data.
    return ab_rfcReceiveSso2String(handle, length);
}

void ab_rfcssoreset(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    // A client keeps its ticket, because ab_rfccon still has to send it.
    if (c == nullptr || (c->stflags & RFC_ST_SERVER) == 0)
        return;
    if (c->sso2 != nullptr)
        ab_rfcresize(c->sso2, 0);
    c->sso2 = nullptr;
    c->hdrflags &= (uint8_t)~RFC_HDR_TICKETREQ;
}

// A text item into a field of `size` characters (converted, blank-padded),
// kept terminated and without trailing blanks in `out` (size + 1 bytes).
static int text_field(RFC_CONN_HANDLE handle, uint32_t length, char *out, uint32_t size)
{
    char buf[130];
    if (size > sizeof buf)
        size = sizeof buf;
    int rc = rfcvalueSingleField(handle, buf, size, RFCTYPE_CHAR, length);
    if (rc != 0)
        return rc;
    // Shortening from the end keeps inner blanks: "A B " in a field of 4 gives n = 3 and "A B". A
    // field of blanks gives an empty string.
    uint32_t n = size;
    while (n > 0 && (buf[n - 1] == ' ' || buf[n - 1] == 0))
        n--;
    memcpy(out, buf, n);
    out[n] = 0;
    return 0;
}

// The host item of an application server names host, system id and
// system number as host_SID_NN.
static void take_host(RFC_CNTL *c, char *text)
{
    // Cuts the text at its first blank, then looks for the three parts. "host1_ABC_07" has length
    // 12 and an underscore at 9, giving number 7, id "ABC" and host "host1". The text is changed
    // in place.
    char *sp = strchr(text, ' ');
    if (sp != nullptr)
        *sp = 0;
    size_t len = strlen(text);
    size_t unders = 0;
    for (size_t i = 0; i < len; i++)
        unders += text[i] == '_';
    // Two underscores are needed, one of them exactly three from the end; any other name is kept
    // whole as the host.
    if (unders >= 2 && len >= 3 && text[len - 3] == '_') {
        if (c->ptype == 0 || c->ptype == ' ')
            c->ptype = '3';
        // Only an unset number is filled, and 0 stands for unset, so "_00" leaves the field as it
        // is.
        if (c->sysnr == 0 && isdigit((unsigned char)text[len - 2]) && isdigit((unsigned char)text[len - 1]))
            c->sysnr = (uint8_t)((text[len - 2] - '0') * 10 + (text[len - 1] - '0'));
        char *last = text + len - 3;
        char *prev = last - 1;
        while (prev >= text && *prev != '_')
            prev--;
        // The second underscore may lie behind the first one looked at, as in "ab_c_"; then there
        // is no id to take and the name stays uncut.
        if (prev >= text) {
            // A system id that is already known, for instance from its own item, is not replaced.
            if (blank_field(c->psysid, sizeof c->psysid)) {
                // The system id field holds 8 characters; a longer one is cut.
                size_t n = (size_t)(last - prev - 1);
                if (n > sizeof c->psysid)
                    n = sizeof c->psysid;
                memset(c->psysid, ' ', sizeof c->psysid);
                memcpy(c->psysid, prev + 1, n);
            }
            *prev = 0;
        }
    }
    // The first host name wins; later items do not change it.
    if (c->phost[0] == 0) {
        size_t n = strnlen(text, sizeof c->phost - 1);
        memcpy(c->phost, text, n);
        c->phost[n] = 0;
    }
}

static int ident_item(RFC_CONN_HANDLE handle, RFC_CNTL *c, unsigned id, uint32_t length)
{
    char buf[130];
    int rc;
    switch (id) {
    case RFCID_DEST:
        if ((rc = rfcvalueSingleField(handle, buf, 128, RFCTYPE_CHAR, length)) != 0)
            return rc;
        ab_rfcinitdest(handle, buf, 128);
        return 0;
    case RFCID_IPADDR:
        if ((rc = rfcvalueSingleField(handle, buf, 64, RFCTYPE_CHAR, length)) != 0)
            return rc;
        ab_rfcinitip(handle, buf, 64);
        return 0;
    case RFCID_HOST: {
        // Zeroing all 130 bytes while reading at most 64 guarantees a terminator for the strlen
        // below.
        memset(buf, 0, sizeof buf);
        uint32_t n = length < 64 ? length : 64;
        if ((rc = rfcvalueSingleField(handle, buf, n, RFCTYPE_CHAR, length)) != 0)
            return rc;
        // This comes before take_host because take_host shortens the text, and the full name is
        // wanted here.
        ab_rfcinitrdest(handle, buf, (unsigned)strlen(buf));
        take_host(c, buf);
        return 0;
    }
    case RFCID_ALTUSER:
        return text_field(handle, length, c->stat.altuser, 12);
    case RFCID_ALTCLIENT:
        return text_field(handle, length, c->stat.altclient, 3);
    case RFCID_TYPE:
        memset(buf, ' ', 2);
        if ((rc = rfcvalueSingleField(handle, buf, 2, RFCTYPE_CHAR, length)) != 0)
            return rc;
        c->ptype = buf[0];
        // A blank second character is stored as 0, so a type of one character leaves ptype2 unset.
        c->ptype2 = buf[1] != ' ' ? buf[1] : 0;
        return 0;
    case RFCID_RELEASE:
        if ((rc = rfcvalueSingleField(handle, c->prel, 4, RFCTYPE_CHAR, length)) != 0)
            return rc;
        memcpy(c->ownrel, "46D ", 4);
        return 0;
    case RFCID_KERNREL:
        return rfcvalueSingleField(handle, c->kernrel, 4, RFCTYPE_CHAR, length);
    case RFCID_RECCP:
        return propagate_diag_cp(c, length);
    case RFCID_ENQKEY:
        // The value is read into a local buffer and dropped, but a failed read is still returned.
        return rfcvalueSingleField(handle, buf, 33, RFCTYPE_CHAR, length);
    case RFCID_CLIENTID: {
        char big[129];
        return rfcvalueSingleField(handle, big, 129, RFCTYPE_CHAR, length);
    }
    case RFCID_PWSTATE: {
        // The state is taken once, and only in role 'C'; an empty item, a repeated one or one in
        // another role is read over.
        if (length == 0 || (c->exflags & RFC_EX_PWSTATE) != 0 || c->role != 'C')
            return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
        int32_t v;
        if ((rc = rfcget_int(handle, length, &v, CHK_PWSTATE)) != 0)
            return rc;
        c->pwstate = v;
        c->exflags |= RFC_EX_PWSTATE;
        return 0;
    }
    case RFCID_DELTA_OFF:
        ab_deltaclose(handle);
        ab_deltaoff(handle);
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    case RFCID_EXETIME: {
        unsigned char b[4];
        if ((rc = rfcget_fixed(handle, length, b, 4, CHK_PWSTATE, "CALL_FUNCTION_READ_ERROR")) != 0)
            return rc;
        ab_rfcxexe(handle, (double)rfc_get32(b));
        return 0;
    }
    case RFCID_EXETIMEF: {
        double d = 0;
        // Any length other than that of a double is ignored without an error.
        if (length != 8)
            return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
        if ((rc = rfcvalueSingleField(handle, &d, 8, RFCTYPE_FLOAT, 8)) != 0)
            return rc;
        ab_rfcxexe(handle, d);
        return 0;
    }
    case RFCID_XMLFLAG: {
        if (length == 0)
            return 0;
        unsigned char b;
        if (rfcget_data(handle, &b, 1) != 0 || rfcget_over(handle, length - 1) != 0)
            return RFCGET_SHORT;
        c->xmlflags = b;
        return 0;
    }
    case RFCID_OBJCTX:
        return RemObjGetCTX(handle, length);
    default:
        // 0x0002.
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    }
}

static int logon_item(RFC_CONN_HANDLE handle, RFC_CNTL *c, unsigned id, uint32_t length)
{
    char buf[16];
    int rc;
    switch (id) {
    case RFCID_SYSID:
        // Blanked first, so an empty item erases the id, and take_host may then fill it from a
        // host name.
        memset(c->psysid, ' ', sizeof c->psysid);
        if (length == 0)
            return 0;
        return rfcvalueSingleField(handle, c->psysid, sizeof c->psysid, RFCTYPE_CHAR, length);
    case RFCID_SENDER20:
        return text_field(handle, length, c->sender20, 20);
    case RFCID_ALTCLIENT2:
        return text_field(handle, length, c->stat.altclient, 3);
    case RFCID_CLEAR123:
        // Only an empty item clears sender64; one with data is read over and has no effect.
        if (length == 0)
            c->sender64[0] = 0;
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    case RFCID_USER:
        return text_field(handle, length, c->user, 12);
    case RFCID_CLIENT:
        return text_field(handle, length, c->client, 3);
    case RFCID_LANG:
        if ((rc = text_field(handle, length, buf, 1)) != 0)
            return rc;
        // A blank language was trimmed to an empty string, so it is stored as 0. The cast by way
        // of unsigned char keeps high characters from turning negative.
        c->lang = (uint16_t)(unsigned char)buf[0];
        return 0;
    case RFCID_OPTCHAR:
        if ((rc = text_field(handle, length, buf, 1)) != 0)
            return rc;
        c->optchar = buf[0];
        return 0;
    case RFCID_SENDER14:
        return text_field(handle, length, c->sender14, 14);
    case RFCID_SENDER64:
        return text_field(handle, length, c->sender64, 64);
    default:
        // Passwords and tickets are read over: this server checks neither.
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    }
}

// Passes an item to the logon or identification side. Any kind other than RFC_START_LOGON is
// treated as identification.
int ab_rfcstart(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, unsigned id, uint32_t length, int kind)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCGET_NOGLOB;
    if (kind == RFC_START_LOGON) {
        // A caller's own logon handler replaces logon_item altogether. A nonzero answer from it
        // becomes RFCGET_DECLINE, after which the loop reads the item over, so the handler must
        // not have consumed any of it.
        if (ctx != nullptr && ctx->logon != nullptr)
            return ctx->logon(ctx->logonarg, handle, id, length) == 0 ? 0 : RFCGET_DECLINE;
        return logon_item(handle, c, id, length);
    }
    return ident_item(handle, c, id, length);
}
