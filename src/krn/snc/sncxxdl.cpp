// Loading the GSS-API library: resolving its functions by name into the
// function table (v1 message functions standing in for missing v2 ones),
// telling an external adapter library from a plain GSS-API library, and the
// internal adapters chosen by the mechanism the library offers.
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "sncxxint.h"

// Builds and holds the GSS-API descriptor that SNC works through, either from a shared library
// (SncPDLInit) or from a table of in-process functions (SncPInstallAdapter). Both routes fill
// ftab, put the descriptor into slot 0 of snc_ads, ask for the offered mechanisms and end in
// snc_adapter_finish. A library with all three sapsnc_ functions describes itself through its own
// init function; otherwise snc_pick_internal supplies the header and the three functions. Adapter
// functions receive only a slot number, so the slot has to be filled before they run.
// SncPDLRelease takes everything down again, descriptor first and library last.
SNC_ADAPTER *snc_ads[SNC_MAX_ADAPTERS];
// One handle for the whole module, not one per slot; -1 means that no library is loaded.
DL_HANDLE snc_dl_hdl = -1;

// Stands in table entries that have no function, so that a call through them yields GSS_S_FAILURE
// instead of jumping through a null pointer. SncPInstallAdapter also compares against its address
// to see that an entry is unresolved.
OM_uint32 SncIDummy_no_func(void) { return GSS_S_FAILURE; }

// Returns null for an empty slot as well as for one out of range. The unsigned parameter covers
// negative slots too: a caller's -1 is cast to a huge number and fails the comparison.
SNC_ADAPTER *SncPAdapter(unsigned slot) { return slot < SNC_MAX_ADAPTERS ? snc_ads[slot] : nullptr; }

int SncPDlLoadLib(const char *library, DL_HANDLE *hdl) { return DlLoadLib(library, hdl); }

int SncPDlLoadFunc(DL_HANDLE hdl, const char *name, void **fn) { return DlLoadFunc(hdl, name, nullptr, fn); }

const char *SncIDLErrName(int code)
{
    // Codes without a name share this buffer, so the returned text holds only until the next such
    // code is formatted.
    static char text[16];
    switch (code) {
    case DLENOACCESS: return "DLENOACCESS";
    case DLEINVAL: return "DLEINVAL";
    case DLEOVERFLOW: return "DLEOVERFLOW";
    default:
        snprintf(text, sizeof text, "%d", code);
        return text;
    }
}

bool SncPCompareOID(const gss_OID a, const gss_OID b)
{
    // Two null OIDs are equal; a null and a non-null one are not.
    if (a == nullptr || b == nullptr)
        return a == b;
    if (a->length != b->length)
        return false;
    // Two empty OIDs match whatever their elements pointers are, which is why this test comes
    // before the null check on elements.
    if (a->length == 0)
        return true;
    if (a->elements == nullptr || b->elements == nullptr)
        return false;
    return memcmp(a->elements, b->elements, a->length) == 0;
}

// Linear search by value, so oid need not point into the set. A null set, or one without elements,
// contains nothing.
bool SncPOIDinOIDset(const gss_OID oid, const gss_OID_set set)
{
    if (set == nullptr || set->elements == nullptr)
        return false;
    for (size_t i = 0; i < set->count; i++)
        if (SncPCompareOID(oid, &set->elements[i]))
            return true;
    return false;
}

// ---- object identifiers ----

#define OID(name, ...)                                          \
    static unsigned char name##_bytes[] = {__VA_ARGS__};        \
    static gss_OID_desc name = {sizeof name##_bytes, name##_bytes}

// The bytes are the encoded OID body without tag and length, the form gss_OID_desc expects.
// Descriptors and bytes are static, so pointers to them can stay in an adapter header for the life
// of the process.
OID(oid_krb5_old, 0x2b, 0x05, 0x01, 0x05, 0x02);                               // 1.3.5.1.5.2
OID(oid_krb5, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02);          // 1.2.840.113554.1.2.2
OID(oid_secude, 0x2b, 0x24, 0x03, 0x01, 0x25, 0x01);                           // 1.3.36.3.1.37.1
OID(oid_ntlm, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x85, 0x36, 0x02, 0x01, 0x02);    // 1.3.6.1.4.1.694.2.1.2
OID(oid_nt_krb5, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02, 0x01); // 1.2.840.113554.1.2.2.1
OID(oid_nt_secude, 0x2b, 0x24, 0x03, 0x01, 0x26, 0x01);                        // 1.3.36.3.1.38.1
OID(oid_nt_ntlm, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x85, 0x36, 0x02, 0x01, 0x02, 0x01);  // ...694.2.1.2.1
OID(oid_nt_user, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01);       // 1.2.840.113554.1.2.1.1
OID(oid_nt_export, 0x2b, 0x06, 0x01, 0x05, 0x06, 0x04);                              // 1.3.6.1.5.6.4
OID(oid_nt_service_v1, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04); // 1.2.840.113554.1.2.1.4

// ---- internal adapters ----

struct SncInternalMech {
    const char *description;  // header description
    // Copied to hdr.mech. Zero is kept out of these tables because SncPDLInit takes a zero from an
    // external adapter as the wish to be ignored.
    unsigned mech;
    // Serves as both nt_cname and nt_private1 in the header; snc_internal_import later reads it
    // back as the type of the names it imports.
    gss_OID nt;
    const char *prefix;
    // 1 means available. integ and conf decide qop_limit in snc_adapter_finish: 1 and 1 give 3, as
    // for krb5, while 0 and 0 give 1, as for sapntlm.
    unsigned char integ, conf, reserved18, transfer, mutual, replay;
};

static const SncInternalMech snc_mech_krb5 = {"Internal SNC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2", 2,
                                              &oid_nt_krb5, "krb5", 1, 1, 1, 1, 1, 1};
static const SncInternalMech snc_mech_secude = {"Internal SNC-Adapter (Rev 1.0) to SECUDE 5/GSS-API v2", 3,
                                                &oid_nt_secude, "secude", 1, 1, 0, 1, 1, 1};
static const SncInternalMech snc_mech_ntlm = {
    "Internal SNC-Adapter (Rev 1.0) to SAP's GSS-API v2 over NTLM(SSPI) Adapter", 4, &oid_nt_ntlm, "sapntlm",
    0, 0, 0, 1, 0, 0};

// Builds the header in a local copy and then hands over as much as the caller has room for.
// Returns 0 on success and 1 when hdr is null or the room is below the minimum, in which case
// nothing is written.
static int snc_internal_init(const SncInternalMech &m, SNC_ADAPTER_HDR *hdr, size_t size)
{
    if (hdr == nullptr || size < SNC_ADAPTER_HDR_MIN)
        return 1;
    // Zeroed first, so header fields not set below, such as nt_private2 to nt_private4, reach the
    // caller as zero.
    SNC_ADAPTER_HDR h = {};
    h.revision = 1;
    h.reserved0 = 0;
    h.description = m.description;
    h.mech = m.mech;
    h.integ_avail = m.integ;
    h.conf_avail = m.conf;
    h.reserved18 = m.reserved18;
    h.ctx_transfer = m.transfer;
    h.max_wrap_overhead = 100;
    h.nt_cname = m.nt;
    h.nt_private1 = m.nt;
    h.mech_prefix = m.prefix;
    h.mutual_auth = m.mutual;
    h.replay_detect = m.replay;
    // Copies the smaller of the two sizes: a shorter header gets only its leading fields, and in a
    // longer one the bytes past sizeof h stay untouched.
    memcpy(hdr, &h, size < sizeof h ? size : sizeof h);
    return 0;
}

// Printable form of a name: what gss_display_name gives, its type dropped.
static OM_uint32 snc_internal_export(OM_uint32 *minor, gss_name_t name, gss_buffer_t out, int slot)
{
    // The signature carries no descriptor, only the slot, so this works only after the descriptor
    // has been entered in snc_ads.
    SNC_ADAPTER *ad = SncPAdapter((unsigned)slot);
    if (ad == nullptr)
        return GSS_S_FAILURE;
    gss_OID type = GSS_C_NO_OID;
    // By GSS-API convention the text in out belongs to the library, and the caller gives it back
    // with release_buffer.
    return SNC_GSS(ad, display_name)(minor, name, out, &type);
}

static OM_uint32 snc_internal_import(OM_uint32 *minor, gss_buffer_t in, gss_name_t *out, int slot)
{
    SNC_ADAPTER *ad = SncPAdapter((unsigned)slot);
    if (ad == nullptr)
        return GSS_S_FAILURE;
    // Reads the text as a name of the type in the header, the counterpart of the export above,
    // which drops the type.
    return SNC_GSS(ad, import_name)(minor, in, ad->hdr.nt_cname, out);
}

// The three adapter functions of one internal mechanism.
#define SNC_INTERNAL_ADAPTER(name, mech)                                                                      \
    static int snc_##name##_init_adapter(SNC_ADAPTER_HDR *hdr, size_t size, int)                              \
    {                                                                                                         \
        return snc_internal_init(mech, hdr, size);                                                            \
    }                                                                                                         \
    static OM_uint32 snc_##name##_export_cname_blob(OM_uint32 *minor, gss_name_t n, gss_buffer_t out, int slot) \
    {                                                                                                         \
        return snc_internal_export(minor, n, out, slot);                                                      \
    }                                                                                                         \
    static OM_uint32 snc_##name##_import_cname_blob(OM_uint32 *minor, gss_buffer_t in, gss_name_t *out, int slot) \
    {                                                                                                         \
        return snc_internal_import(minor, in, out, slot);                                                     \
    }

// Each line generates an init, an export and an import function. They differ only in the mechanism
// record passed to init; export and import find what they need through the slot.
SNC_INTERNAL_ADAPTER(krb5, snc_mech_krb5)
SNC_INTERNAL_ADAPTER(secude, snc_mech_secude)
SNC_INTERNAL_ADAPTER(sapntlm, snc_mech_ntlm)

struct SncInternalAdapter {
    // Mechanism to look for in the library's set. Both Kerberos OIDs lead to the same three
    // functions and so to the same header.
    gss_OID oid;
    const char *mechanism;
    sapsnc_init_adapter_fn init;
    sapsnc_export_cname_blob_fn exp;
    sapsnc_import_cname_blob_fn imp;
};

// In the order of the search.
static const SncInternalAdapter snc_internal_adapters[] = {
    {&oid_krb5_old, "Kerberos5 GSS-API v2 (pre-RFC1964)", snc_krb5_init_adapter, snc_krb5_export_cname_blob,
     snc_krb5_import_cname_blob},
    {&oid_krb5, "Kerberos5 GSS-API v2 (RFC1964)", snc_krb5_init_adapter, snc_krb5_export_cname_blob,
     snc_krb5_import_cname_blob},
    {&oid_secude, "Secude 5 GSS-API v2", snc_secude_init_adapter, snc_secude_export_cname_blob,
     snc_secude_import_cname_blob},
    {&oid_ntlm, "SAP's GSS-API v2 over NTLM(SSPI)", snc_sapntlm_init_adapter, snc_sapntlm_export_cname_blob,
     snc_sapntlm_import_cname_blob},
};

// ---- name tables ----

static const SncFuncName snc_adapter_names[] = {
    {"sapsnc_init_adapter", SNCF_init_adapter, 'A'},
    {"sapsnc_export_cname_blob", SNCF_export_cname_blob, 'A'},
    {"sapsnc_import_cname_blob", SNCF_import_cname_blob, 'A'},
};

// The letter says what a missing function means: R fails the load, V lets the v1 names be tried, X
// fails the load only in strict mode, E switches off name export, and O is not recorded at all.
// The names lack their prefix, which is gss_ or sapgss_ depending on the library.
static const SncFuncName snc_gss_names[] = {
    {"acquire_cred", SNCF_acquire_cred, 'R'},
    {"release_cred", SNCF_release_cred, 'R'},
    {"init_sec_context", SNCF_init_sec_context, 'R'},
    {"accept_sec_context", SNCF_accept_sec_context, 'R'},
    {"process_context_token", SNCF_process_context_token, 'O'},
    {"delete_sec_context", SNCF_delete_sec_context, 'R'},
    {"context_time", SNCF_context_time, 'R'},
    {"get_mic", SNCF_get_mic, 'V'},
    {"verify_mic", SNCF_verify_mic, 'V'},
    {"wrap", SNCF_wrap, 'V'},
    {"unwrap", SNCF_unwrap, 'V'},
    {"display_status", SNCF_display_status, 'R'},
    {"indicate_mechs", SNCF_indicate_mechs, 'R'},
    {"compare_name", SNCF_compare_name, 'R'},
    {"display_name", SNCF_display_name, 'R'},
    {"import_name", SNCF_import_name, 'R'},
    {"release_name", SNCF_release_name, 'R'},
    {"release_buffer", SNCF_release_buffer, 'R'},
    {"release_oid_set", SNCF_release_oid_set, 'R'},
    {"inquire_cred", SNCF_inquire_cred, 'R'},
    {"add_cred", SNCF_add_cred, 'O'},
    {"inquire_cred_by_mech", SNCF_inquire_cred_by_mech, 'O'},
    {"inquire_context", SNCF_inquire_context, 'R'},
    {"wrap_size_limit", SNCF_wrap_size_limit, 'O'},
    {"export_sec_context", SNCF_export_sec_context, 'X'},
    {"import_sec_context", SNCF_import_sec_context, 'X'},
    {"create_empty_oid_set", SNCF_create_empty_oid_set, 'O'},
    {"add_oid_set_member", SNCF_add_oid_set_member, 'O'},
    {"test_oid_set_member", SNCF_test_oid_set_member, 'O'},
    {"inquire_names_for_mech", SNCF_inquire_names_for_mech, 'O'},
    {"inquire_mechs_for_name", SNCF_inquire_mechs_for_name, 'O'},
    {"canonicalize_name", SNCF_canonicalize_name, 'E'},
    {"export_name", SNCF_export_name, 'E'},
    {"duplicate_name", SNCF_duplicate_name, 'O'},
};

// The v1 names write into the entries of their v2 successors, so callers use wrap or get_mic
// without knowing the library's version. They are all R, since nothing is left to fall back on.
static const SncFuncName snc_gss_v1_names[] = {
    {"seal", SNCF_wrap, 'R'},
    {"unseal", SNCF_unwrap, 'R'},
    {"sign", SNCF_get_mic, 'R'},
    {"verify", SNCF_verify_mic, 'R'},
};

// Ends in an open parenthesis because the trace formats supply the closing one.
#define SNC_DL_CALLER "SncIResolveFunctions("

// Looks up prefix plus name for each entry and stores the address in ftab. Returning 0 means only
// that the search ran to its end; which kinds were not found is told by missing. Its bits are only
// ever added, so the caller has to clear it beforehand. On an error return the table is filled
// just up to the failing entry.
int SncIResolveFunctions(DL_HANDLE hdl, SNC_FUNC *ftab, const SncFuncName *names, size_t count, const char *prefix,
                         bool strict, unsigned *missing)
{
    char pre[64];
    snprintf(pre, sizeof pre, "%.63s", prefix != nullptr ? prefix : "");
    for (size_t i = 0; i < count; i++) {
        char full[64];
        size_t need = strlen(pre) + strlen(names[i].name);
        // full holds 64 bytes including the terminator, so 62 characters fit with a byte to spare.
        // The longest name in the tables, inquire_names_for_mech with sapgss_, takes 22 + 7 = 29.
        if (need > 62) {
            SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s): function name %.150s exceeds buffer\n", SNC_DL_CALLER,
                            names[i].name);
            return SNCERR_INTERNAL;
        }
        memcpy(full, pre, strlen(pre));
        memcpy(full + strlen(pre), names[i].name, strlen(names[i].name) + 1);
        void *fn = nullptr;
        int rc = SncPDlLoadFunc(hdl, full, &fn);
        if (rc == 0) {
            ftab[names[i].entry] = (SNC_FUNC)fn;
            continue;
        }
        // DLENOACCESS is taken as "no such function" and handled by kind below; other codes end
        // the whole search.
        if (rc != DLENOACCESS) {
            SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s): DlLoadFunc()=%s\n", SNC_DL_CALLER, SncIDLErrName(rc));
            return SNCERR_INIT;
        }
        ftab[names[i].entry] = (SNC_FUNC)SncIDummy_no_func;
        switch (names[i].kind) {
        case 'R':
            *missing |= SNC_MISS_REQUIRED;
            SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s): Unresolved GSS-API call: %s\n", SNC_DL_CALLER, full);
            break;
        case 'X':
            // The pair that moves a context between processes is required only in strict mode;
            // otherwise its absence is merely noted.
            if (strict) {
                *missing |= SNC_MISS_REQUIRED;
                SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s): Unresolved GSS-API call: %s\n", SNC_DL_CALLER, full);
            } else {
                *missing |= SNC_MISS_OPTIONAL;
            }
            break;
        case 'A': *missing |= SNC_MISS_ADAPTER; break;
        case 'E': *missing |= SNC_MISS_EXPNAME; break;
        case 'V': *missing |= SNC_MISS_V2; break;
        default: break;
        }
    }
    return 0;
}

// ---- the adapter descriptor ----

static void snc_adapter_free(SNC_ADAPTER *ad)
{
    if (ad == nullptr)
        return;
    // The set came from the library and has to go back through the library's own function, so this
    // must happen while the library is still loaded. mech_oid points into the set and is invalid
    // afterwards.
    if (ad->mechs != GSS_C_NO_OID_SET && SNC_RESOLVED(ad, release_oid_set)) {
        OM_uint32 minor = 0;
        SNC_GSS(ad, release_oid_set)(&minor, &ad->mechs);
    }
    free(ad);
}

// Can be called for an empty slot. An adapter from SncPInstallAdapter has no library behind it,
// and the handle is then -1 and nothing is unloaded.
void SncPDLRelease(int slot)
{
    if (slot < 0 || slot >= SNC_MAX_ADAPTERS)
        return;
    // Must precede the unload, because freeing the descriptor may call release_oid_set inside the
    // library.
    snc_adapter_free(snc_ads[slot]);
    snc_ads[slot] = nullptr;
    if (snc_dl_hdl >= 0)
        DlUnloadLib(&snc_dl_hdl);
    snc_dl_hdl = -1;
}

// Fills SNC's own part of a descriptor once the mechanism is known.
static void snc_adapter_finish(SNC_ADAPTER *ad, unsigned missing)
{
    // The header must be complete by now, since the limit, the name types and the printable name
    // are all derived from it. Confidentiality gives 3, integrity alone 2, neither 1.
    ad->qop_limit = ad->hdr.conf_avail ? 3 : ad->hdr.integ_avail ? 2 : 1;
    // Both canonicalize_name and export_name are of kind E, so lacking either one turns name
    // export off.
    ad->have_export_name = !(missing & SNC_MISS_EXPNAME);
    ad->nt[1] = GSS_C_NO_OID;
    ad->nt[2] = &oid_nt_user;
    ad->nt[3] = &oid_nt_export;
    ad->nt[4] = &oid_nt_service_v1;
    ad->nt[5] = ad->hdr.nt_cname;
    ad->nt[6] = ad->hdr.nt_private1;
    ad->nt[7] = ad->hdr.nt_private2;
    ad->nt[8] = ad->hdr.nt_private3;
    ad->nt[9] = ad->hdr.nt_private4;
    // The global only grows: it keeps the largest overhead seen and is not lowered when an adapter
    // is released.
    if (ad->hdr.max_wrap_overhead > snc_max_wrap_overhead)
        snc_max_wrap_overhead = ad->hdr.max_wrap_overhead;
    const char *descr = ad->hdr.description != nullptr ? ad->hdr.description : "";
    static const char platform[] = "  Platform: Intel x86 with Linux\n";
    // Two blanks, the description, a newline and the platform line. The 55 characters of the
    // Kerberos description need 2 + 55 + 1 + 33 = 91. If the sum does not fit, the platform line
    // is dropped and the description cut to 159 characters.
    size_t need = 2 + strlen(descr) + 1 + strlen(platform);
    if (need <= SNC_ADAPTER_NAME_SIZE - 1)
        snprintf(ad->name, sizeof ad->name, "  %s\n%s", descr, platform);
    else
        snprintf(ad->name, sizeof ad->name, "%.159s", descr);
}

// Puts the internal adapter of the first mechanism of the set that it knows.
static int snc_pick_internal(SNC_ADAPTER *ad, const char *library, int slot)
{
    // The order of the table decides, not the order of the library's set: a library listing NTLM
    // before Kerberos still gets the Kerberos adapter. The caller must already have checked that
    // ad->mechs is filled.
    for (const SncInternalAdapter &ia : snc_internal_adapters) {
        if (!SncPOIDinOIDset(ia.oid, ad->mechs))
            continue;
        // mech_oid is to point at the library's own copy of the OID, not at the static one here,
        // so the position in the set is looked up again.
        for (size_t i = 0; i < ad->mechs->count; i++)
            if (SncPCompareOID(ia.oid, &ad->mechs->elements[i]))
                ad->mech_oid = &ad->mechs->elements[i];
        ad->ftab[SNCF_init_adapter] = (SNC_FUNC)ia.init;
        ad->ftab[SNCF_export_cname_blob] = (SNC_FUNC)ia.exp;
        ad->ftab[SNCF_import_cname_blob] = (SNC_FUNC)ia.imp;
        if (ia.init(&ad->hdr, sizeof ad->hdr, slot) != 0) {
            SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s): snc_init_adapter() failed\n", "SncPDLInit(");
            return SNCERR_INIT;
        }
        SncPDevTrace(1, "  The internal Adapter for the loaded GSS-API mechanism identifies as:\n  %s\n",
                     ad->hdr.description);
        return 0;
    }
    SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s): None of the gss-api mechanisms\n    in %s are recognized\n",
                    "SncPDLInit(", library);
    return SNCERR_INIT;
}

int SncPDLInit(int slot, const char *library, bool strict)
{
    // Only slot 0 can be loaded, in keeping with the single library handle.
    if (slot != 0)
        return SNCERR_INTERNAL;
    if (snc_ads[slot] != nullptr) {
        SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s): Adapter structure %d non-empty?!!\n", "SncPDLInit(", slot);
        // Has to happen before the new library is loaded, as the release closes whatever
        // snc_dl_hdl refers to.
        SncPDLRelease(slot);
    }
    SNC_ADAPTER *ad = (SNC_ADAPTER *)SncPXAlloc(sizeof(SNC_ADAPTER), true);
    if (ad == nullptr)
        return SNCERR_NO_RESOURCE;
    // Gives every entry a callable function before the first lookup, so entries that a broken-off
    // search never reached are not left null.
    for (SNC_FUNC &f : ad->ftab)
        f = (SNC_FUNC)SncIDummy_no_func;
    if (library == nullptr)
        library = "";
    int dl = SncPDlLoadLib(library, &snc_dl_hdl);
    if (dl != 0) {
        if (ct_level >= 1)
            SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s): DlLoadLib(\"%s\")=%s\n", "SncPDLInit(", library,
                            SncIDLErrName(dl));
        char text[160];
        snprintf(text, sizeof text, "Unable to load the GSS-API Shared Library\n named \"%s\"", library);
        SncPErrSetSys(SNC_MOD_DL, __LINE__, text, -1, "SncPDLInit", "dlopen", 0);
        snc_dl_hdl = -1;
        // The descriptor is not yet in snc_ads and holds no mechanism set, so a plain free is
        // enough here.
        free(ad);
        SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s)==%s, Adapter (#%d) %.250s not loaded\n", "SncPDLInit(",
                        SncErrorName(SNCERR_INIT), slot, library);
        return SNCERR_INIT;
    }
    unsigned missing = 0;
    // Only a library exporting all three sapsnc_ functions counts as an adapter. Its GSS-API
    // functions are then sought as, for example, sapgss_wrap instead of gss_wrap.
    int rc = SncIResolveFunctions(snc_dl_hdl, ad->ftab, snc_adapter_names, 3, "", strict, &missing);
    const char *prefix = "gss_";
    if (rc == 0 && !(missing & SNC_MISS_ADAPTER)) {
        ad->adapter_lib = true;
        prefix = "sapgss_";
    } else {
        // Drops partial finds: a library with just one or two of the functions is treated as plain
        // GSS-API. The loop relies on the three adapter entries being numbers 0 to 2 of ftab.
        for (int i = 0; i < 3; i++)
            ad->ftab[i] = (SNC_FUNC)SncIDummy_no_func;
    }
    // Clears the adapter bit of the first search, so that what reaches snc_adapter_finish
    // describes the GSS-API functions alone.
    missing = 0;
    if (rc == 0)
        rc = SncIResolveFunctions(snc_dl_hdl, ad->ftab, snc_gss_names, sizeof snc_gss_names / sizeof snc_gss_names[0],
                                  prefix, strict, &missing);
    // One missing message function is enough to switch to v1, and the search then rewrites all
    // four entries, including those already found. It is skipped when a required function is
    // missing, since the load fails anyway.
    if (rc == 0 && (missing & SNC_MISS_V2) && !(missing & SNC_MISS_REQUIRED)) {
        ad->v1_lib = true;
        rc = SncIResolveFunctions(snc_dl_hdl, ad->ftab, snc_gss_v1_names, 4, prefix, strict, &missing);
    }
    if (rc == 0 && (missing & SNC_MISS_REQUIRED)) {
        char text[160];
        snprintf(text, sizeof text, "Missing GSS-API Function Pointers\nin Shared Library \"%s\"", library);
        SncPErrSetSys(SNC_MOD_DL, __LINE__, text, -1, "SncPDLInit", "dlsym", 0);
        rc = SNCERR_INIT;
    }
    if (rc == 0)
        SncPDevTrace(1, "  File \"%s\" dynamically loaded as %s.\n", library,
                     ad->adapter_lib ? "SNC-Adapter" : ad->v1_lib ? "GSS-API v1 library" : "GSS-API v2 library");
    // From here on snc_ads owns the descriptor, also when rc already holds an error, so the
    // failure path below can clean up with SncPDLRelease.
    snc_ads[slot] = ad;  // the adapter functions find their descriptor by slot
    if (rc == 0 && ad->adapter_lib) {
        if (((sapsnc_init_adapter_fn)ad->ftab[SNCF_init_adapter])(&ad->hdr, sizeof ad->hdr, slot) != 0) {
            SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s): snc_init_adapter() failed\n", "SncPDLInit(");
            rc = SNCERR_INIT;
        } else {
            SncPDevTrace(1, "  The Adapter identifies as:\n  %s\n",
                         ad->hdr.description != nullptr ? ad->hdr.description : "");
            // An adapter without a mechanism is unloaded again, yet the result is 0. Success
            // therefore does not promise an adapter; SncPAdapter(0) returns null in this case.
            if (ad->hdr.mech == 0) {
                SncPDevTrace(1, "  ... and will be ignored.\n");
                SncPDLRelease(slot);
                return 0;
            }
        }
    }
    if (rc == 0) {
        OM_uint32 minor = 0;
        // The set stays in the descriptor until snc_adapter_free returns it. An empty set counts
        // as a failure, because the steps below take a mechanism from it.
        OM_uint32 major = SNC_GSS(ad, indicate_mechs)(&minor, &ad->mechs);
        if (major != GSS_S_COMPLETE || ad->mechs == GSS_C_NO_OID_SET || ad->mechs->count == 0 ||
            ad->mechs->elements == nullptr) {
            SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s): gss_indicate_mechs() failed\n", "SncPDLInit(");
            rc = SNCERR_INIT;
        }
    }
    if (rc == 0) {
        // An external adapter has filled in its own header, so the first mechanism offered is
        // taken unchecked against the internal table. A plain library must offer one that the
        // table knows.
        if (ad->adapter_lib)
            ad->mech_oid = &ad->mechs->elements[0];
        else
            rc = snc_pick_internal(ad, library, slot);
    }
    if (rc != 0) {
        SncPDevTraceErr(SNC_MOD_DL, __LINE__, "%s)==%s, Adapter (#%d) %.250s not loaded\n", "SncPDLInit(",
                        SncErrorName(rc), slot, library);
        SncPDLRelease(slot);
        return rc;
    }
    snc_adapter_finish(ad, missing);
    SncPDevTrace(3, "  <<- %s)==SAP_O_K\n", "SncPDLInit(");
    return 0;
}

// Installs functions already present in the process, replacing the current adapter. ftab must have
// SNCF_COUNT entries, which are copied; null ones become the dummy. Missing functions are not
// reported here, apart from indicate_mechs, without which the call returns SNCERR_INIT. A null
// ftab fails the same way.
int SncPInstallAdapter(const SNC_FUNC *ftab)
{
    if (snc_ads[0] != nullptr)
        SncPDLRelease(0);
    SNC_ADAPTER *ad = (SNC_ADAPTER *)SncPXAlloc(sizeof(SNC_ADAPTER), true);
    if (ad == nullptr)
        return SNCERR_NO_RESOURCE;
    unsigned missing = 0;
    for (int i = 0; i < SNCF_COUNT; i++) {
        ad->ftab[i] = ftab != nullptr && ftab[i] != nullptr ? ftab[i] : (SNC_FUNC)SncIDummy_no_func;
        // Does the work of kind E in SncIResolveFunctions, which this route does not use.
        if ((i == SNCF_canonicalize_name || i == SNCF_export_name) && ad->ftab[i] == (SNC_FUNC)SncIDummy_no_func)
            missing |= SNC_MISS_EXPNAME;
    }
    snc_ads[0] = ad;
    OM_uint32 minor = 0;
    int rc = SNCERR_INIT;
    if (SNC_GSS(ad, indicate_mechs)(&minor, &ad->mechs) == GSS_S_COMPLETE && ad->mechs != GSS_C_NO_OID_SET &&
        ad->mechs->count > 0 && ad->mechs->elements != nullptr)
        rc = snc_pick_internal(ad, "(in-process table)", 0);
    if (rc != 0) {
        // Empties the slot before the descriptor is freed, so that SncPAdapter cannot hand out a
        // stale pointer.
        snc_ads[0] = nullptr;
        snc_adapter_free(ad);
        return rc;
    }
    snc_adapter_finish(ad, missing);
    return 0;
}
