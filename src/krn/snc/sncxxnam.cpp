// SNC names: the name record with its printable form ("p:" and the
// mechanism's own syntax) and its exported form (the ACL key), the parsers of
// both, their conversions through the GSS-API library, the comparison of
// names, and credentials for a name. Part of the sncxxall unit.
#include <cstdlib>
#include <cstring>

#include "sncxxint.h"

// Turns user text or stored keys into normalised name records and obtains credentials for them.
// SncPSetNewName is the main path: it parses the input into a rough record, imports that into the
// GSS library, then exports and displays the result, so both forms come from the library. Every
// form is written into a record through SncPSetName and read back for import through SncPGetName.
// A record with neither form stands for the default identity. The adapter slot in a record or
// handle selects the library, so a GSS name or credential must be released through the adapter
// that produced it. Most routines build into a temporary record and replace the caller's record
// only on success.
static bool snc_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Narrows a window over the text without changing it, returning the new length and, through start,
// its offset. Blanks go from both ends, then one matching pair of quotes, then blanks inside the
// quotes. For the 9 characters "p:CN=a" with its quotes and one trailing blank, the result is
// start 1 and length 6.
size_t SncPStripQuotesTrBlanks(const char *text, size_t length, size_t *start)
{
    size_t b = 0, n = length;
    bool quotes = false;
    // Stops below two characters because a quote pair needs two; a lone blank or quote is
    // therefore left in place.
    while (n >= 2) {
        if (snc_white(text[b])) {
            b++;
            n--;
        } else if (snc_white(text[b + n - 1])) {
            // The last character is tested only once the first is no longer blank, so a quote pair
            // is seen only after both ends are trimmed.
            n--;
        } else if (!quotes && (text[b] == '"' || text[b] == '\'') && text[b + n - 1] == text[b]) {
            b++;
            n -= 2;
            quotes = true;
        } else {
            break;
        }
    }
    *start = b;
    return n;
}

// Empties the record for reuse but does not free the record itself. The slot in idx is left as it
// was, and cutting pr_name at its first byte is enough because it is read as a zero-terminated
// string.
void SncPFreeXPName(SNC_XP_NAME *rec)
{
    if (rec == nullptr)
        return;
    free(rec->exp);
    rec->exp = nullptr;
    rec->exp_kind = 0;
    rec->pr_type = 0;
    rec->name_offs = 0;
    rec->exp_len = 0;
    rec->pr_offs = 0;
    rec->pr_name[0] = 0;
}

// Tests for the default identity: SncPGSSImportName turns such a record into GSS_C_NO_NAME, which
// gss_acquire_cred takes as a request for the default credential.
static bool snc_name_empty(const SNC_XP_NAME *rec) { return rec->exp == nullptr && rec->pr_type == 0; }

// Deep copy: the target gets its own exp buffer, so both records can be freed independently.
int SncPCopyID(SNC_XP_NAME *target, const SNC_XP_NAME *source)
{
    // The buffer is duplicated before the target is touched, so running out of memory leaves the
    // target intact.
    unsigned char *exp = nullptr;
    if (source->exp != nullptr) {
        exp = (unsigned char *)SncPXAlloc((size_t)source->exp_len + 1, false);
        if (exp == nullptr)
            return SNCERR_NO_RESOURCE;
        memcpy(exp, source->exp, source->exp_len);
        exp[source->exp_len] = 0;
    }
    SncPFreeXPName(target);
    *target = *source;
    // The structure copy has just brought over the source's pointer; it must be replaced or both
    // records would free the same block.
    target->exp = exp;
    return 0;
}

// Fills one form of the record and leaves the fields of the other form alone, so a complete record
// needs two calls. All checks and the allocation come before the first write, so a failure leaves
// the record unchanged. The record must be initialised, since its old exp is freed.
int SncPSetName(unsigned type, unsigned slot, const void *name, size_t length, SNC_XP_NAME *rec)
{
    if (type < 1 || type > 9)
        return SNCERR_INVALID_NAMETYPE;
    SNC_ADAPTER *ad = SncPAdapter(slot);
    if (type != SNC_EXP_GSS && type != SNC_EXP_CNAME) {
        // Two characters go to the type letter and colon and one to the closing zero, so the
        // longest name that fits is SNC_PRNAME_SIZE - 3.
        if (length + 2 > SNC_PRNAME_SIZE - 1)
            return SNCERR_NAME_TOO_LONG;
        rec->pr_name[0] = snc_nametype_prefix[type];
        rec->pr_name[1] = ':';
        if (length > 0)
            memcpy(rec->pr_name + 2, name, length);
        rec->pr_name[length + 2] = 0;
        rec->pr_type = type;
        rec->pr_offs = 2;
        rec->idx = (uint16_t)slot;
        return 0;
    }
    // Only the exported forms need the adapter, because their prefix is built from its mechanism
    // data.
    if (ad == nullptr)
        return SNCERR_INTERNAL;
    // A name of no bytes, or of zero bytes only, is traced but still stored.
    bool empty = true;
    for (size_t i = 0; i < length; i++)
        if (((const unsigned char *)name)[i] != 0)
            empty = false;
    if (empty)
        SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "%s(): setting an empty name? expect trouble!\n", "SncPSetName");
    size_t head;
    char prefix[72];
    if (type == SNC_EXP_GSS) {
        if (!ad->have_export_name) {
            SncPDevTrace(2,
                         "%s(): Uh-oh! I received an EXPORTED name for a mechanism\n"
                         "\tthat has pads->have_export_name==FALSE\n",
                         "SncPSetName");
            return SNCERR_EXPNAME_UNSUPP;
        }
        // The mechanism number goes in high byte first, which is the order SncPImportAclKey reads:
        // 0x0103 becomes the bytes 01 03.
        prefix[0] = (char)(ad->hdr.mech >> 8);
        prefix[1] = (char)ad->hdr.mech;
        head = 2;
    } else {
        // The mechanism text is cut at 60 characters, so the prefix is at most 63 long and the
        // snprintf result is its real length. With mechanism "krb5" and name "alice", head is 7
        // for "c/krb5:" and exp_len becomes 12.
        head = (size_t)snprintf(prefix, sizeof prefix, "c/%.60s:", ad->hdr.mech_prefix != nullptr ? ad->hdr.mech_prefix : "");
    }
    if (head + length > SNC_EXPNAME_MAX)
        return SNCERR_NAME_TOO_LONG;
    unsigned char *exp = (unsigned char *)SncPXAlloc(head + length + 1, false);
    if (exp == nullptr)
        return SNCERR_NO_RESOURCE;
    memcpy(exp, prefix, head);
    if (length > 0)
        memcpy(exp + head, name, length);
    exp[head + length] = 0;
    // The old buffer goes only after the new one is filled, so the name passed in may itself lie
    // in the old buffer.
    free(rec->exp);
    rec->exp = exp;
    rec->exp_kind = type;
    rec->exp_len = (uint16_t)(head + length);
    rec->name_offs = (uint16_t)head;
    rec->idx = (uint16_t)slot;
    return 0;
}

// Returns a pointer into the record, not a copy, so it holds only until the record is changed or
// freed. The prefix is skipped: "p:CN=a" with pr_offs 2 yields "CN=a" and length 4.
int SncPGetName(const SNC_XP_NAME *rec, const unsigned char **name, size_t *length, gss_OID *oid, unsigned *type,
                unsigned *slot)
{
    SNC_ADAPTER *ad = SncPAdapter(rec->idx);
    // The exported form wins when both are present; the printable one is used only without it.
    if (rec->exp != nullptr && (rec->exp_kind == SNC_EXP_GSS || rec->exp_kind == SNC_EXP_CNAME)) {
        *name = rec->exp + rec->name_offs;
        *length = rec->exp_len - rec->name_offs;
        *type = rec->exp_kind;
    } else if (rec->pr_type != 0) {
        *name = (const unsigned char *)rec->pr_name + rec->pr_offs;
        *length = strlen(rec->pr_name + rec->pr_offs);
        *type = rec->pr_type;
    } else {
        // An empty record has nothing to return, so SncPGSSImportName handles that case before
        // calling here.
        return SNCERR_INTERNAL;
    }
    *oid = ad != nullptr && *type <= 9 ? ad->nt[*type] : GSS_C_NO_OID;
    *slot = rec->idx;
    return 0;
}

static int snc_letter_type(char c)
{
    // Types without a letter hold 0 in the table; skipping them keeps a zero character from
    // matching one. The result 0 means no such type.
    for (int t = 1; t <= 9; t++)
        if (snc_nametype_prefix[t] != 0 && snc_nametype_prefix[t] == c)
            return t;
    return 0;
}

// Accepts a type letter followed by either ":name" or "/mechanism:name". A length of 0 means the
// text is zero-terminated and gets measured here. The record is replaced only if the whole parse
// succeeds.
int SncPImportPrName(SNC_HDL s, const char *caller, const char *name, size_t length, SNC_XP_NAME *rec)
{
    if (length == 0)
        length = name != nullptr ? strlen(name) : 0;
    size_t b = 0;
    size_t n = name != nullptr ? SncPStripQuotesTrBlanks(name, length, &b) : 0;
    const char *p = name != nullptr ? name + b : "";
    int rc = 0;
    const char *proper = nullptr;
    size_t properLen = 0;
    int type = 0;
    SNC_ADAPTER *ad = SncPAdapter(s != nullptr ? s->idx : 0);
    // At least the letter and its separator must remain, otherwise reading p[1] would run past the
    // text.
    if (n <= 1) {
        rc = SNCERR_BAD_NT_PREFIX;
    } else if (p[1] == ':') {
        proper = p + 2;
        properLen = n - 2;
    } else if (p[1] == '/' && n >= 3) {
        // The first colon ends the mechanism part, so later colons belong to the name. In
        // "p/krb5:alice", n is 12 and the colon is at 6, giving a mechanism length of 4 and a name
        // of 5 characters.
        const char *colon = (const char *)memchr(p + 2, ':', n - 2);
        if (colon == nullptr) {
            rc = SNCERR_BAD_MECH_PREFIX;
        } else {
            size_t mlen = (size_t)(colon - (p + 2));
            const char *mech = ad != nullptr && ad->hdr.mech_prefix != nullptr ? ad->hdr.mech_prefix : "";
            // An empty mechanism part skips the comparison. The length test must come first so
            // that memcmp cannot read past the adapter's own prefix.
            if (mlen > 0 && (mlen > strlen(mech) || memcmp(mech, p + 2, mlen) != 0))
                rc = SNCERR_UNKNOWN_MECH;
            else if ((size_t)(colon - p) + 1 >= n)
                rc = SNCERR_INVALID_NAME;
            proper = colon + 1;
            properLen = n - (size_t)(proper - p);
        }
    } else {
        rc = SNCERR_BAD_NT_PREFIX;
    }
    if (rc == 0) {
        type = snc_letter_type(p[0]);
        if (type == 0)
            rc = SNCERR_INVALID_NAMETYPE;
    }
    if (rc == 0) {
        // Must start zeroed, because SncPSetName frees whatever exp holds.
        SNC_XP_NAME tmp = {};
        rc = SncPSetName((unsigned)type, 0, proper, properLen, &tmp);
        if (rc == 0) {
            SncPFreeXPName(rec);
            *rec = tmp;
        }
    }
    // Parse errors from all branches are reported here once, with the caller's text as it was
    // before stripping.
    if (rc != 0)
        SncPErrFunc(s, nullptr, rc, caller != nullptr ? caller : "SncPImportPrName", "", 0, 0,
                    "SncPImportPrName() parsing error", "name", name, length, SNC_MOD_ALL, __LINE__,
                    SNC_EO_TRACE | SNC_EO_TEXT | SNC_EO_ERRINFO);
    return rc;
}

// Reads back the two key layouts that SncPSetName writes: text starting with "c:" or "c/", or two
// mechanism bytes followed by the library's exported name. The record is unchanged on failure.
int SncPImportAclKey(SNC_XP_NAME *rec, SNC_HDL s, const unsigned char *key, size_t length)
{
    if (key == nullptr || length < 2)
        return SNCERR_INVALID_NAME;
    // Text keys share the printable syntax, so that parser does the work and also reports the
    // errors.
    if (key[0] == 'c' && (key[1] == ':' || key[1] == '/'))
        return SncPImportPrName(s, "SncPImportAclKey", (const char *)key, length, rec);
    SNC_ADAPTER *ad = SncPAdapter(s != nullptr ? s->idx : 0);
    // A key made for another mechanism is refused here, before its bytes reach the library.
    if (ad == nullptr || ((unsigned)key[0] << 8 | key[1]) != ad->hdr.mech)
        return SNCERR_UNKNOWN_MECH;
    SNC_XP_NAME tmp = {};
    // The two mechanism bytes are dropped because SncPSetName puts them in front again; a 22-byte
    // key passes on 20 bytes.
    int rc = SncPSetName(SNC_EXP_GSS, 0, key + 2, length - 2, &tmp);
    if (rc == 0) {
        SncPFreeXPName(rec);
        *rec = tmp;
    }
    return rc;
}

// Clears the handle even if the library reports a failure, so a repeated call does nothing. A
// failed release is reported but not returned, which lets cleanup paths continue.
void SncPReleaseName(SNC_ADAPTER *ad, const char *caller, int line, gss_name_t *name)
{
    if (name == nullptr || *name == GSS_C_NO_NAME)
        return;
    if (ad != nullptr) {
        OM_uint32 minor = 0;
        // The library may overwrite the handle during release, so its value is kept for the
        // failure report.
        gss_name_t old = *name;
        OM_uint32 major = SNC_GSS(ad, release_name)(&minor, name);
        if (major != GSS_S_COMPLETE)
            SncPReleaseFailed(ad, caller, line, "gss_release_name", major, minor,
                              "Cleanup: trying to release GSSAPI internal name", "gss_name_t", (void *)old);
    }
    *name = GSS_C_NO_NAME;
}

// Follows the same pattern as SncPReleaseName: an absent credential is ignored, and the handle
// ends as GSS_C_NO_CREDENTIAL whatever the library answers.
void SncPReleaseCred(SNC_ADAPTER *ad, const char *caller, int line, gss_cred_id_t *cred)
{
    if (cred == nullptr || *cred == GSS_C_NO_CREDENTIAL)
        return;
    if (ad != nullptr) {
        OM_uint32 minor = 0;
        gss_cred_id_t old = *cred;
        OM_uint32 major = SNC_GSS(ad, release_cred)(&minor, cred);
        if (major != GSS_S_COMPLETE)
            SncPReleaseFailed(ad, caller, line, "gss_release_cred", major, minor,
                              "Cleanup: trying to release credentials failed", "gss_cred_id_t", (void *)old);
    }
    *cred = GSS_C_NO_CREDENTIAL;
}

// Creates a GSS name that the caller must release through the adapter of the returned slot. On
// failure out is GSS_C_NO_NAME, but slot may not have been written, so callers set it beforehand.
int SncPGSSImportName(SNC_HDL s, SNC_XP_NAME *rec, gss_name_t *out, unsigned *slot)
{
    *out = GSS_C_NO_NAME;
    // Success without a name: the caller gets GSS_C_NO_NAME, and the handle's slot decides which
    // library is used.
    if (snc_name_empty(rec)) {
        rec->idx = (uint16_t)s->idx;
        *slot = s->idx;
        return 0;
    }
    const unsigned char *name;
    size_t len;
    gss_OID oid;
    unsigned type;
    int rc = SncPGetName(rec, &name, &len, &oid, &type, slot);
    if (rc != 0)
        return rc;
    SNC_ADAPTER *ad = SncPAdapter(*slot);
    if (ad == nullptr)
        return SNCERR_INTERNAL;
    gss_buffer_desc buf = {len, (void *)name};
    OM_uint32 minor = 0, major;
    const char *fn;
    // This kind is no standard GSS name type, so it goes through the adapter's own import function
    // instead of gss_import_name.
    if (type == SNC_EXP_CNAME) {
        fn = "sapsnc_import_cname_blob";
        major = ((sapsnc_import_cname_blob_fn)ad->ftab[SNCF_import_cname_blob])(&minor, &buf, out, (int)*slot);
    } else {
        fn = "gss_import_name";
        major = SNC_GSS(ad, import_name)(&minor, &buf, oid, out);
    }
    // An imported name may still be independent of any mechanism, and gss_export_name accepts only
    // mechanism names. One imported from an exported name already is a mechanism name and skips
    // this step.
    if (major == GSS_S_COMPLETE && type != SNC_EXP_GSS && ad->have_export_name) {
        gss_name_t canon = GSS_C_NO_NAME;
        fn = "gss_canonicalize_name";
        major = SNC_GSS(ad, canonicalize_name)(&minor, *out, ad->mech_oid, &canon);
        if (major == GSS_S_COMPLETE) {
            // The imported name is given up only after its canonical version exists; until then
            // out still owns it for the cleanup below.
            SncPReleaseName(ad, "SncPGSSImportName", __LINE__, out);
            *out = canon;
        }
    }
    if (major != GSS_S_COMPLETE) {
        SncPReleaseName(ad, "SncPGSSImportName", __LINE__, out);
        if (type == SNC_EXP_GSS)
            SncPErrFunc(s, ad, SNCERR_GSSAPI, "SncPGSSImportName", fn, major, minor, "Import of a name failed", "name",
                        rec->exp, rec->exp_len, SNC_MOD_ALL, __LINE__, SNC_EO_TRACE | SNC_EO_ERRINFO);
        else
            SncPErrFunc(s, ad, SNCERR_GSSAPI, "SncPGSSImportName", fn, major, minor, "Import of a name failed", "name",
                        rec->pr_name, 0, SNC_MOD_ALL, __LINE__, SNC_EO_TRACE | SNC_EO_TEXT | SNC_EO_ERRINFO);
        return SNCERR_GSSAPI;
    }
    return 0;
}

// Asks the library for the printable text and its name type, finds the local type number for that
// OID, and stores the text through SncPSetName.
int SncPDisplayGSSName(SNC_HDL s, unsigned slot, gss_name_t name, SNC_XP_NAME *rec)
{
    SNC_ADAPTER *ad = SncPAdapter(slot);
    if (ad == nullptr)
        return SNCERR_INTERNAL;
    gss_buffer_desc buf = {0, nullptr};
    gss_OID type = GSS_C_NO_OID;
    OM_uint32 minor = 0;
    OM_uint32 major = SNC_GSS(ad, display_name)(&minor, name, &buf, &type);
    int rc = 0;
    if (major != GSS_S_COMPLETE) {
        SncPErrFunc(s, ad, SNCERR_GSSAPI, "SncPDisplayGSSName", "gss_display_name", major, minor,
                    "Conversion to printable name failed", nullptr, nullptr, 0, SNC_MOD_ALL, __LINE__,
                    SNC_EO_TRACE | SNC_EO_ERRINFO);
        return SNCERR_GSSAPI;
    }
    // The text is traced with a precision because a GSS buffer need not be zero-terminated; the
    // cap also keeps the value within an int.
    int shown = buf.length > 260 ? 260 : (int)buf.length;
    if (buf.value == nullptr || buf.length == 0) {
        SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "%s(): Huh? no printable name!\n", "SncPDisplayGSSName");
        rc = SNCERR_STRANGE_GSSAPI;
    } else if (type == GSS_C_NO_OID) {
        SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "%s(): Huh? no nametype OID for '%.*s'!\n", "SncPDisplayGSSName", shown,
                        (const char *)buf.value);
        rc = SNCERR_STRANGE_GSSAPI;
    } else {
        // The order matters if an adapter uses one OID for several types: the first match wins, so
        // type 2 is taken before type 4.
        static const unsigned order[] = {2, 4, 6, 7, 8, 9};
        unsigned found = 0;
        for (unsigned t : order) {
            if (ad->nt[t] != GSS_C_NO_OID && SncPCompareOID(ad->nt[t], type)) {
                found = t;
                break;
            }
        }
        if (found == 0) {
            SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "%s(): Huh? Unregcognized nametype OID for '%.*s'!\n",
                            "SncPDisplayGSSName", shown, (const char *)buf.value);
            rc = SNCERR_STRANGE_GSSAPI;
        } else {
            rc = SncPSetName(found, slot, buf.value, buf.length, rec);
        }
    }
    // The buffer belongs to the library and may go only now, after SncPSetName has copied the
    // text.
    SncPReleaseBuffer(ad, "SncPDisplayGSSName", __LINE__, &buf);
    return rc;
}

// Fills rec with the exported form and, if display is set, the printable one. With canonicalize
// set, the caller's name may be swapped for its canonical version; the caller still owns whatever
// name holds afterwards.
int SncPExportGSSName(SNC_HDL s, unsigned slot, gss_name_t *name, SNC_XP_NAME *rec, bool canonicalize, bool display)
{
    SNC_ADAPTER *ad = SncPAdapter(slot);
    if (ad == nullptr)
        return SNCERR_INTERNAL;
    if (name == nullptr || *name == GSS_C_NO_NAME) {
        SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "%s(): Huh? Got a NULL name!\n", "SncPExportGSSName");
        return SNCERR_INTERNAL;
    }
    // Cleared before the library is called, so any later failure leaves an empty record. Callers
    // that must keep the old value pass a temporary one.
    SncPFreeXPName(rec);
    OM_uint32 minor = 0, major;
    gss_buffer_desc buf = {0, nullptr};
    int rc;
    if (ad->have_export_name) {
        // Without canonicalize the caller must already hold a mechanism name, since
        // gss_export_name rejects any other.
        if (canonicalize) {
            gss_name_t canon = GSS_C_NO_NAME;
            major = SNC_GSS(ad, canonicalize_name)(&minor, *name, ad->mech_oid, &canon);
            if (major != GSS_S_COMPLETE) {
                SncPErrFunc(s, ad, SNCERR_GSSAPI, "SncPExportGSSName", "gss_canonicalize_name", major, minor,
                            "Canonicalization of a name failed", nullptr, nullptr, 0, SNC_MOD_ALL, __LINE__,
                            SNC_EO_TRACE | SNC_EO_ERRINFO);
                return SNCERR_GSSAPI;
            }
            SncPReleaseName(ad, "SncPExportGSSName", __LINE__, name);
            *name = canon;
        }
        major = SNC_GSS(ad, export_name)(&minor, *name, &buf);
        if (major != GSS_S_COMPLETE) {
            SncPErrFunc(s, ad, SNCERR_GSSAPI, "SncPExportGSSName", "gss_export_name", major, minor,
                        "Export of a name failed", nullptr, nullptr, 0, SNC_MOD_ALL, __LINE__,
                        SNC_EO_TRACE | SNC_EO_ERRINFO);
            SncPReleaseBuffer(ad, "SncPExportGSSName", __LINE__, &buf);
            return SNCERR_GSSAPI;
        }
        rc = SncPSetName(SNC_EXP_GSS, slot, buf.value, buf.length, rec);
    } else {
        // Without gss_export_name the adapter's function supplies the bytes, and they are stored
        // as the text kind of key.
        major = ((sapsnc_export_cname_blob_fn)ad->ftab[SNCF_export_cname_blob])(&minor, *name, &buf, (int)slot);
        if (major != GSS_S_COMPLETE) {
            SncPErrFunc(s, ad, SNCERR_GSSAPI, "SncPExportGSSName",
                        ad->adapter_lib ? "sapsnc_export_cname_blob" : "gss_display_name", major, minor,
                        "Export of a name failed", nullptr, nullptr, 0, SNC_MOD_ALL, __LINE__,
                        SNC_EO_TRACE | SNC_EO_ERRINFO);
            SncPReleaseBuffer(ad, "SncPExportGSSName", __LINE__, &buf);
            return SNCERR_GSSAPI;
        }
        rc = SncPSetName(SNC_EXP_CNAME, slot, buf.value, buf.length, rec);
    }
    SncPReleaseBuffer(ad, "SncPExportGSSName", __LINE__, &buf);
    if (rc == 0 && display)
        rc = SncPDisplayGSSName(s, slot, *name, rec);
    if (rc != 0)
        SncPFreeXPName(rec);  // half a name is no name
    return rc;
}

// Normalises a name by a round trip through the library, so different spellings of one identity
// can end in the same exported bytes, which SncPCompareXPName relies on. The record keeps its old
// value on failure.
int SncPSetNewName(SNC_HDL s, SNC_XP_NAME *rec, const void *name, size_t length, bool is_key)
{
    const char *text = (const char *)name;
    // A null pointer, or an empty text, deliberately clears the record and counts as success. A
    // key given with a pointer but length 0 is refused further down.
    if (length == 0 && (text == nullptr || (!is_key && text[0] == 0))) {
        SncPFreeXPName(rec);
        return 0;
    }
    if (length == 0 && !is_key)
        length = strlen(text);
    if (length == 0)
        return SNCERR_INVALID_NAME;
    SNC_XP_NAME fresh = {};
    int rc;
    const unsigned char *u = (const unsigned char *)name;
    // Input starting with these two bytes goes to the key parser even without is_key. No printable
    // name is lost, because those need ':' or '/' as second character.
    if (is_key || (length >= 3 && u[0] == 0x04 && u[1] == 0x01))
        rc = SncPImportAclKey(&fresh, s, u, length);
    else
        rc = SncPImportPrName(s, "SncPSetNewName", text, length, &fresh);
    if (rc != 0)
        return rc;
    gss_name_t gname = GSS_C_NO_NAME;
    unsigned slot = 0;
    rc = SncPGSSImportName(s, &fresh, &gname, &slot);
    if (rc == 0) {
        SNC_XP_NAME done = {};
        rc = SncPExportGSSName(s, slot, &gname, &done, true, true);
        if (rc == 0) {
            SncPFreeXPName(rec);
            *rec = done;
        } else {
            SncPFreeXPName(&done);
        }
    }
    // If the import failed, slot may still be 0, but gname is then GSS_C_NO_NAME and the release
    // does nothing.
    SncPReleaseName(SncPAdapter(slot), "SncPSetNewName", __LINE__, &gname);
    SncPFreeXPName(&fresh);
    return rc;
}

// Compares exported forms only; the printable text plays no part. The return code tells whether a
// comparison was possible, and equal holds its outcome, so callers must check both.
int SncPCompareXPName(const SNC_XP_NAME *a, const SNC_XP_NAME *b, bool *equal)
{
    *equal = false;
    if (a->exp == nullptr || b->exp == nullptr) {
        SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "%s(): Bug?! defect xp_name\n", "SncPCompareXPName");
        return SNCERR_INTERNAL;
    }
    // Different kinds of key are an error rather than merely unequal, since their bytes are built
    // differently even for the same identity.
    if (a->exp_kind != b->exp_kind || (a->exp_kind != SNC_EXP_GSS && a->exp_kind != SNC_EXP_CNAME)) {
        SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "%s(): Bug?! incomparable names!\n", "SncPCompareXPName");
        return SNCERR_INTERNAL;
    }
    *equal = a->exp_len == b->exp_len && memcmp(a->exp, b->exp, a->exp_len) == 0;
    return 0;
}

// ---- credentials ----

int SncPAcquireCred(SNC_HDL s, SNC_XP_NAME *rec, int usage, bool quiet, gss_cred_id_t *cred, OM_uint32 *lifetime)
{
    *cred = GSS_C_NO_CREDENTIAL;
    if (lifetime != nullptr)
        *lifetime = 0;
    // Acquires a credential for the record's name, or the default one if it is empty. The caller
    // owns the credential and must release it through the adapter of s->idx, which may change
    // here.
    gss_name_t gname = GSS_C_NO_NAME;
    unsigned slot = 0;
    int rc = SncPGSSImportName(s, rec, &gname, &slot);
    if (rc != 0)
        return rc;
    SNC_ADAPTER *ad = SncPAdapter(slot);
    // A name is tied to its adapter. An existing context belongs to the handle's current library,
    // so switching would break it and the call fails; without a context the handle moves to the
    // name's slot.
    if (!snc_name_empty(rec) && slot != s->idx) {
        SncPDevTraceErr(SNC_MOD_ALL, __LINE__,
                        "%s(): WAAA! (bug?) p_id->idx != p_snc_hdl->idx\n\tsecurity context establishment may fail\n",
                        "SncPAcquireCred");
        if (s->ctx != GSS_C_NO_CONTEXT) {
            SncPReleaseName(ad, "SncPAcquireCred", __LINE__, &gname);
            return SNCERR_INTERNAL;
        }
        s->idx = slot;
    }
    if (ad == nullptr)
        return SNCERR_INTERNAL;
    s->mech = ad->hdr.mech;
    // Limits the request to this adapter's mechanism, so a library with several does not choose
    // another.
    gss_OID_set_desc mechs = {1, ad->mech_oid};
    OM_uint32 minor = 0, lt = 0;
    OM_uint32 major = SNC_GSS(ad, acquire_cred)(&minor, gname, GSS_C_INDEFINITE, &mechs, usage, cred, nullptr, &lt);
    if (major != GSS_S_COMPLETE) {
        OM_uint32 routine = GSS_ROUTINE_ERROR(major);
        SncPReleaseCred(ad, "SncPAcquireCred", __LINE__, cred);
        // In quiet mode a missing or expired credential is a normal answer: the result is 0 with
        // no credential and a lifetime of 0. Callers must therefore test cred, not just the return
        // code.
        if (quiet && lifetime != nullptr && (routine == GSS_S_CREDENTIALS_EXPIRED || routine == GSS_S_NO_CRED)) {
            rc = 0;
        } else {
            char text[128];
            snprintf(text, sizeof text, "Could't acquire %s%scredentials%s\n", snc_name_empty(rec) ? "DEFAULT " : "",
                     usage == GSS_C_INITIATE ? "INITIATING " : usage == GSS_C_ACCEPT ? "ACCEPTING " : "",
                     rec->pr_type != 0 ? " for" : "");
            // Quiet mode still traces other failures but leaves out the SNC_EO_ERRINFO option.
            SncPErrFunc(s, ad, SNCERR_GSSAPI, "SncPAcquireCred", "gss_acquire_cred", major, minor, text, "name",
                        rec->pr_type != 0 ? rec->pr_name : nullptr, 0, SNC_MOD_ALL, __LINE__,
                        quiet ? SNC_EO_TRACE | SNC_EO_TEXT : SNC_EO_TRACE | SNC_EO_TEXT | SNC_EO_ERRINFO);
            rc = SNCERR_GSSAPI;
        }
        lt = 0;
    }
    if (lifetime != nullptr)
        *lifetime = lt;
    SncPReleaseName(ad, "SncPAcquireCred", __LINE__, &gname);
    return rc;
}

// Probes for a credential of the handle's own name and releases it at once. The return value is
// always 0; the answer is in lifetime, where 0 means nothing usable was found.
int SncPCheckCred(SNC_HDL s, int usage, OM_uint32 *lifetime)
{
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 lt = 0;
    if (SncPAcquireCred(s, &s->myname, usage, true, &cred, &lt) != 0)
        lt = 0;
    else if (cred != GSS_C_NO_CREDENTIAL)
        SncPDevTrace(3, "%s(): Credentials available, lifetime = %s\n", "SncPCheckCred", SncPCredLifetime(lt));
    // The slot is read after acquiring, because SncPAcquireCred may have moved the handle to
    // another adapter.
    SncPReleaseCred(SncPAdapter(s->idx), "SncPCheckCred", __LINE__, &cred);
    *lifetime = lt;
    return 0;
}

// The record is input and output: it names the credential to acquire, or the default one if empty,
// and on success receives the name found in that credential.
int SncPNameFromCred(SNC_HDL s, SNC_XP_NAME *rec, int usage, OM_uint32 *lifetime)
{
    if (lifetime != nullptr)
        *lifetime = 0;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 lt = 0;
    int rc = SncPAcquireCred(s, rec, usage, false, &cred, &lt);
    if (rc != 0)
        return rc;
    SNC_ADAPTER *ad = SncPAdapter(s->idx);
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 minor = 0, lt2 = 0;
    OM_uint32 major = SNC_GSS(ad, inquire_cred)(&minor, cred, &name, &lt2, nullptr, nullptr);
    // An expired credential can still tell its name, so that status is let through and the next
    // branch checks whether a name arrived.
    if (major != GSS_S_COMPLETE && GSS_ROUTINE_ERROR(major) != GSS_S_CREDENTIALS_EXPIRED) {
        char text[128];
        snprintf(text, sizeof text, "Could't inquire %s%scredentials%s\n", snc_name_empty(rec) ? "DEFAULT " : "",
                 usage == GSS_C_INITIATE ? "INITIATING " : usage == GSS_C_ACCEPT ? "ACCEPTING " : "",
                 rec->pr_type != 0 ? " for" : "");
        SncPErrFunc(s, ad, SNCERR_GSSAPI, "SncPNameFromCred", "gss_inquire_cred", major, minor, text, "name",
                    rec->pr_type != 0 ? rec->pr_name : nullptr, 0, SNC_MOD_ALL, __LINE__,
                    SNC_EO_TRACE | SNC_EO_TEXT | SNC_EO_ERRINFO);
        rc = SNCERR_GSSAPI;
    } else if (name == GSS_C_NO_NAME) {
        rc = SncPExportGSSName(s, 0, &name, rec, true, true);  // reports the missing name
    } else {
        // SncPExportGSSName clears its record first, so a temporary one keeps the caller's name
        // intact if the export fails.
        SNC_XP_NAME fresh = {};
        rc = SncPExportGSSName(s, 0, &name, &fresh, true, true);
        if (rc == 0) {
            SncPFreeXPName(rec);
            *rec = fresh;
        } else {
            SncPFreeXPName(&fresh);
        }
    }
    // Released last because the export may have replaced this handle with a canonical name, which
    // is then the one to free.
    SncPReleaseName(ad, "SncPNameFromCred", __LINE__, &name);
    SncPReleaseCred(ad, "SncPNameFromCred", __LINE__, &cred);
    if (lifetime != nullptr)
        *lifetime = lt;
    return rc;
}
