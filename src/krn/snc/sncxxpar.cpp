// SNC start and end for the process: the settings from the environment and
// the snc/... profile parameters, the name of the GSS-API library and where it
// came from, and the default session every later session is copied from.
//
// Once SNC has been asked for and could not be made to work, it fails
// closed: every session call fails instead of passing data unprotected.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "sapparam.h"
#include "sncxxint.h"

// Starts and stops the process-wide use of a GSS-API library and holds the settings that sessions
// take over. SncInit resets the state, reads the environment and the profile, loads the library,
// builds a default session in adapter slot 0 and checks the credentials; type 0 skips the profile
// levels and the credentials. SncPInitInProcess does the same as type 0 for an adapter handed over
// as a function table. The outcome lies in the shared flags sncxx_initialized, snc_sec_avail and
// snc_fail_closed. A library name must be set before the start, and SncDone must run before
// another start can take effect.
bool sncxx_initialized;
bool snc_sec_avail;
bool snc_fail_closed;
int snc_prg;
// Protection levels from 1 to 3, set by a start so that min <= use <= max. SncIInit copies them
// into the default session and bounds them there by the adapter's limit.
unsigned sncqop_min, sncqop_max, sncqop_use;
unsigned snc_refresh_watermark = SNC_REFRESH_WATERMARK_DEFAULT;
// -1 asks for an indefinite lifetime, 0 for the mechanism's default; a positive value is in
// seconds and is kept at least 10 above snc_refresh_watermark.
int snc_req_lifetime = -1;
unsigned snc_max_wrap_overhead;
// Heap copy owned here, or null. SncPGetLibname and SncGetParam hand out this very pointer, so it
// is valid until SncSetParam replaces it or SncDone frees it.
char *snc_libname;
// Index into snc_libsrc_names, 0 to 4; 0 goes with no name chosen.
int snc_libsrc;
char snc_nametype_prefix[10];
FILE *ntf;

const char *const snc_qop_level_names[5] = {"None", "Authentication Level", "Integrity Level", "Privacy Level",
                                            "Default Level"};
static const char *const snc_libsrc_names[5] = {"pure inspiration?!?", "builtin default",
                                                "environment variable SNC_LIB",
                                                "profile parameter \"snc/gssapi_lib\"", "user/application supplied"};

#define SNC_DEFAULT_LIBNAME "sncgss.so"

struct SncPrgType {
    const char *identity;  // below "snc/", or null
    // initiating and accepting choose the credential checks in snc_identity, strict is passed to
    // SncPDLInit, enable lets snc/enable switch SNC off, and profile has missing parameters
    // reported in the trace.
    bool initiating, accepting, strict, enable, profile;
};

// Indexed by the program type, which SncInit checks to be 0 to 8 first. Type 3, for example, takes
// its name from snc/identity/as, checks initiating credentials but no accepting ones, and runs
// with SNC off unless snc/enable is set.
static const SncPrgType snc_prg_types[9] = {
    {nullptr, false, false, false, false, false},       {"identity/as", true, true, true, false, true},
    {"identity/as", true, true, true, false, true},     {"identity/as", true, false, false, true, true},
    {"identity/ms", false, true, false, false, true},   {nullptr, true, false, false, false, false},
    {"identity/lpd", false, true, false, true, false},  {"identity/gw", true, true, false, false, true},
    {"identity/gw", true, true, false, false, true},
};

static const char *snc_level_name(unsigned q) { return q <= 4 ? snc_qop_level_names[q] : "????"; }

const char *SncPsapgparam(const char *name) { return sapgparam(name); }

// The answer does not depend on the name. SncIProfileParam takes null or an empty text as "no
// value" and goes on to its own default.
const char *SncPsapgdefparam(const char *name)
{
    (void)name;  // this build has no default profile
    return sapgdefparam();
}

// Returns a heap copy that the caller frees, or null for a null text or when memory runs out. A
// length of 0 means "up to the terminator", so an empty piece cannot be cut from a longer text
// this way. A nonzero length must lie within the text, as memcpy does not stop at a terminator.
char *SncPNewString(const char *text, size_t length)
{
    if (text == nullptr)
        return nullptr;
    if (length == 0)
        length = strlen(text);
    char *copy = (char *)SncPXAlloc(length + 1, false);
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// The text may sit in one static buffer that the next call overwrites, so use it before calling
// again and do not put two results into one trace line. 7384 seconds give 7384 / 3600 = 2 hours,
// 123 % 60 = 3 minutes and 4 seconds: "02h 03m 04s".
const char *SncPCredLifetime(OM_uint32 seconds)
{
    static char text[40];
    // GSS_C_INDEFINITE is the largest 32-bit number and would otherwise print as more than a
    // million hours.
    if (seconds == GSS_C_INDEFINITE)
        return "Indefinite";
    if (seconds == 0)
        return "Expired";
    snprintf(text, sizeof text, "%02uh %02um %02us", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

// A decimal number at the start of a text (after white space), clamped to int.
static int snc_number(const char *text)
{
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
        text++;
    // Without a leading digit or sign the result is 0, so an empty value and a word such as "yes"
    // both count as 0. Text after the number is ignored: "12abc" gives 12.
    if (!(isdigit((unsigned char)*text) || *text == '+' || *text == '-'))
        return 0;
    errno = 0;
    long v = strtol(text, nullptr, 10);
    // strtol stops at the bounds of long, so a number too big even for that ends at INT_MAX or
    // INT_MIN as well. A bare cast could turn a huge value into a small or negative one.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// Asks the profile, then the default profile, then falls back to p_default; an empty value counts
// as not set in both lookups. *value is borrowed and may be p_default itself, so it must not be
// freed or used after the caller's default text is gone. The result is 0 in every case: a missing
// parameter shows in *is_default.
int SncIProfileParam(const char *section, const char *name, const char *p_default, bool *is_default,
                     const char **value, int *number)
{
    char full[128];
    snprintf(full, sizeof full, "%s/%s", section, name);
    const char *v = SncPsapgparam(full);
    *is_default = false;
    if (v == nullptr || v[0] == 0)
        v = SncPsapgdefparam(full);
    if (v == nullptr || v[0] == 0) {
        *is_default = true;
        if (p_default == nullptr) {
            SncPDevTraceErr(SNC_MOD_PAR, __LINE__, "SncIProfileParam(): p_default = (NULL) ???\n");
            v = "";
        } else {
            v = p_default;
        }
    }
    *value = v;
    *number = snc_number(v);
    SncPDevTrace(4, "  <<- SncIProfileParam(): (%s) %s/%s = \"%s\" value=%d\n", *is_default ? "default" : "custom",
                 section, name, v, *number);
    return 0;
}

int SncPSetLibname(const char *name)
{
    // The copy is made before the old name is freed, because name may be the pointer that
    // SncGetParam handed out. When memory runs out, the old name stays in force.
    char *copy = SncPNewString(name, 0);
    if (copy == nullptr)
        return SNCERR_NO_RESOURCE;
    free(snc_libname);
    snc_libname = copy;
    snc_libsrc = 4;
    return 0;
}

// Chooses the name once and keeps it. Later sources replace earlier ones, so the profile beats
// SNC_LIB, which beats the built-in name; a name from SncSetParam skips the choice because
// snc_libname is set already. With a null caller nothing is traced here. The result is "" instead
// of null when the copy could not be made.
const char *SncPGetLibname(const char *caller)
{
    if (snc_libname == nullptr) {
        const char *name = SNC_DEFAULT_LIBNAME;
        int src = 1;
        // An empty SNC_LIB names no library: dlopen("") would hand back the
        // program itself.
        const char *env = getenv("SNC_LIB");
        if (env != nullptr && env[0] != 0) {
            name = env;
            src = 2;
        }
        const char *prof = SncPsapgparam("snc/gssapi_lib");
        if (prof != nullptr && prof[0] != 0) {
            name = prof;
            src = 3;
        }
        snc_libname = SncPNewString(name, 0);
        snc_libsrc = snc_libname != nullptr ? src : 0;
    }
    if (caller != nullptr && snc_libname != nullptr)
        SncPDevTrace(1, "%s(): Trying %s as a\n      gssapi library name: \"%s\".\n", caller,
                     snc_libsrc_names[snc_libsrc], snc_libname);
    return snc_libname != nullptr ? snc_libname : "";
}

// Builds the default session of an adapter slot, so the adapter must be installed and the global
// levels settled before. With configured max 3, min 2 and use 3 and an adapter limit of 2, the
// session gets qop_max 2, qop_min 2 and qop_use 2.
int SncIInit(int level, SNC_HDL *out, int slot)
{
    SNC_ADAPTER *ad = SncPAdapter((unsigned)slot);
    SNC_HDL s = (SNC_HDL)SncPXAlloc(sizeof(SNC_HDL_DESC), true);
    // Both failures share one exit: s is freed if just the adapter is missing, and free accepts
    // null in the opposite case.
    if (s == nullptr || ad == nullptr) {
        free(s);
        return SNCERR_NO_RESOURCE;
    }
    s->idx = (uint32_t)slot;
    s->magic = SNC_HDL_MAGIC;
    s->transport = SNC_TRANSPORT_BUFFER;
    s->state = SNC_STATE_NONE;
    s->mech = ad->hdr.mech;
    s->qop_limit = ad->qop_limit;
    s->refresh_watermark = (int32_t)snc_refresh_watermark;
    s->transferable = ad->hdr.ctx_transfer != 0;
    const char *mech = ad->hdr.mech_prefix != nullptr ? ad->hdr.mech_prefix : "";
    s->qop_max = sncqop_max < s->qop_limit ? sncqop_max : s->qop_limit;
    if (s->qop_limit < sncqop_max)
        SncPDevTrace(level, "%s(): \"%s\" limits snc/data_protection/max = %d (%s)\n", "SncIInit", mech,
                     (int)s->qop_limit, SncIQOPName(s->qop_limit));
    s->qop_min = sncqop_min;
    // A limit below the configured minimum lowers the global value too, so that process and
    // default session agree: limit 1 with minimum 2 leaves both at 1.
    if (sncqop_min > s->qop_limit) {
        sncqop_min = s->qop_limit;
        s->qop_min = s->qop_limit;
        SncPDevTrace(level, "%s(): \"%s\" limits snc/data_protection/min = %d (%s)\n", "SncIInit", mech,
                     (int)s->qop_limit, SncIQOPName(s->qop_limit));
    }
    // Cut down to the maximum first, then lifted to the minimum. The second step cannot go past
    // qop_max, because qop_min is no greater than qop_max by now.
    s->qop_use = sncqop_use < s->qop_max ? sncqop_use : s->qop_max;
    if (s->qop_use < s->qop_min)
        s->qop_use = s->qop_min;
    // The adapter holds the session from here on and SncDone frees it through default_hdl, so the
    // caller must not free *out.
    ad->default_hdl = s;
    *out = s;
    return 0;
}

// The stream stays the caller's: nothing here closes it, and it has to stay open while it is
// traced to. After a null stream the next SncInit falls back to stderr.
int SncSetTraceFile(FILE *stream)
{
    ntf = stream;
    return 0;
}

int SncSetParam(int parameter, const char *value)
{
    int rc;
    if (parameter != SNC_PARAM_GSSAPI_LIB) {
        rc = SNCERR_UNKNOWN_PARAM;
    } else if (sncxx_initialized) {
        // The start has already used the name, so a change is refused until SncDone has run.
        rc = SNCERR_PARAM_DENIED;
    } else if (value == nullptr || value[0] == 0) {
        // Null or empty withdraws the name; the next SncPGetLibname then chooses afresh from the
        // profile, SNC_LIB and the built-in name.
        free(snc_libname);
        snc_libname = nullptr;
        snc_libsrc = 0;
        rc = 0;
    } else {
        rc = SncPSetLibname(value);
    }
    SncPApiTrace(nullptr, "SncSetParam", rc, SNC_PK_TEXT | SNC_PK_IN, "value", value, 0);
    return rc;
}

// Asking for the name also settles it, since SncPGetLibname stores a choice if there was none.
// *length is set to 0 on success too, so the caller has to measure the terminated text itself.
int SncGetParam(int parameter, const char **value, unsigned *length)
{
    int rc = 0;
    if (parameter != SNC_PARAM_GSSAPI_LIB || value == nullptr)
        rc = parameter != SNC_PARAM_GSSAPI_LIB ? SNCERR_UNKNOWN_PARAM : SNCERR_FUNC_ARGS;
    else
        *value = SncPGetLibname(nullptr);
    if (length != nullptr)
        *length = 0;
    // *value is read only after success: with SNCERR_FUNC_ARGS value is null, and with an unknown
    // parameter *value was not filled.
    SncPApiTrace(nullptr, "SncGetParam", rc, SNC_PK_TEXT | SNC_PK_OUT, "value", rc == 0 ? *value : nullptr, 0);
    return rc;
}

// Steps shared by every first SncInit: the state reset and the environment.
static void snc_init_settings(int prg, unsigned *q, unsigned *min_default)
{
    // Set before a step can fail, so that a start that breaks off halfway still counts as started
    // and later SncInit calls repeat its outcome until SncDone.
    sncxx_initialized = true;
    snc_prg = prg;
    snc_sec_avail = false;
    snc_fail_closed = false;
    SncPInitCharTable();
    // Cleared so that a null entry after a successful SncPDLInit can be read as an adapter that
    // declined.
    snc_ads[0] = nullptr;
    snc_dl_hdl = -1;
    // The table starts with a zero byte and has no terminator, so it is copied by its size; a
    // string copy would stop at once.
    static const char letters[10] = {0, 'n', 'u', 0, 's', 'c', 'p', 'x', 'y', 'z'};
    memcpy(snc_nametype_prefix, letters, sizeof letters);

    snc_refresh_watermark = SNC_REFRESH_WATERMARK_DEFAULT;
    const char *wm = getenv("SNC_REF_WATERMARK");
    if (wm != nullptr && wm[0] != 0) {
        int n = snc_number(wm);
        // A value below the default, which includes text that is no number, leaves the default in
        // place.
        if (n >= SNC_REFRESH_WATERMARK_MAX)
            snc_refresh_watermark = SNC_REFRESH_WATERMARK_MAX;
        else if (n >= SNC_REFRESH_WATERMARK_DEFAULT)
            snc_refresh_watermark = (unsigned)n;
        SncPDevTrace(2, "%s(): security context refresh watermark at %s\n", "SncInit",
                     SncPCredLifetime(snc_refresh_watermark));
    }
    snc_req_lifetime = -1;
    const char *lt = getenv("SNC_CTX_LIFETIME");
    if (lt != nullptr && lt[0] != 0) {
        int n = snc_number(lt);
        if (n < 0)
            snc_req_lifetime = -1;
        else if (n == 0)
            snc_req_lifetime = 0;
        else
            snc_req_lifetime = n > (int)snc_refresh_watermark + 10 ? n : (int)snc_refresh_watermark + 10;
        SncPDevTrace(2, "%s(): will ask for security context lifetime %s\n", "SncInit",
                     snc_req_lifetime < 0   ? "indefinite"
                     : snc_req_lifetime == 0 ? "mechanism default"
                                             : SncPCredLifetime((OM_uint32)snc_req_lifetime));
    }
    *q = 3;
    *min_default = 2;
    const char *qop = getenv("SNC_QOP");
    if (qop != nullptr) {
        int n = snc_number(qop);
        SncPDevTrace(1, "%s(): from environment SNC_QOP=%d (%s)\n", "SncInit", n,
                     n >= 0 && n <= 4 ? snc_level_name((unsigned)n) : "????");
        // Only protection levels are settings: none at all is not one of
        // them, and the rest are bounded by privacy.
        *q = n < 1 ? 1u : n > 3 ? 3u : (unsigned)n;
        // The minimum has to drop together with the wish, or level 1 would be lifted back to 2
        // later.
        if (*q == 1)
            *min_default = 1;
    }
}

// Type 0 after the library is loaded: QOP from the environment only.
static int snc_init_type0(unsigned q, unsigned min_default)
{
    // The three levels must be set before SncIInit, which copies them. q is not below min_default,
    // as snc_init_settings lowers the two together.
    sncqop_max = 3;
    sncqop_min = min_default;
    sncqop_use = q;
    SNC_HDL def = nullptr;
    return SncIInit(2, &def, 0);
}

// A parameter that was found is traced for every type, a missing one just for types with the
// profile flag. used is the level after bounding and may differ from value: 7 in the profile is
// shown as using 3.
static void snc_trace_qop(bool profile, bool isdef, const char *name, const char *value, unsigned used)
{
    if (profile || !isdef)
        SncPDevTrace(1, "%s(): %s %s/%s=%s, using %d (%s)\n", "SncInit", isdef ? "missing" : "  found", "snc", name,
                     isdef ? " " : value, (int)used, snc_level_name(used));
}

// Settles max, min and use in this order, because each is bounded by those before it. With nothing
// configured they become 3, 2 and 3; with data_protection/max=1 the default minimum 2 is cut to 1
// and use ends at 1. The result is 0 in every case, and switching off is reported through
// *disabled.
static int snc_init_profile(const SncPrgType &t, unsigned q, unsigned min_default, bool *disabled)
{
    bool isdef;
    const char *value;
    int n;
    if (t.enable) {
        // The default is 0, so for these types SNC stays off until the profile turns it on. The
        // notice appears just when the parameter was set.
        SncIProfileParam("snc", "enable", "0", &isdef, &value, &n);
        if (n == 0) {
            if (!isdef)
                SncPDevTrace(1, "%s(): %s/%s=%d, external security disabled\n", "SncInit", "snc", "enable", 0);
            *disabled = true;
            return 0;
        }
    }
    SncIProfileParam("snc", "data_protection/max", "3", &isdef, &value, &n);
    unsigned max = n < 1 ? 1u : n > 3 ? 3u : (unsigned)n;
    snc_trace_qop(t.profile, isdef, "data_protection/max", value, max);
    sncqop_max = max;

    // SncIProfileParam may hand this array back through value, so it has to live until the trace
    // below has used it. A min_default of 2 becomes the text "2".
    char dflt[2] = {(char)('0' + min_default), 0};
    SncIProfileParam("snc", "data_protection/min", dflt, &isdef, &value, &n);
    unsigned min = n < 1 ? 1u : (unsigned)n < max ? (unsigned)n : max;
    if (min > max) {
        SncPDevTrace(1, "%s%s(): %s > %s ???\n", snc_error_tag, "SncInit", "data_protection/min",
                     "data_protection/max");
        max = min;
        sncqop_max = max;
    }
    snc_trace_qop(t.profile, isdef, "data_protection/min", value, min);
    sncqop_min = min;

    // The default is the higher of the minimum and the environment's wish: a profile minimum of 2
    // with SNC_QOP=1 gives "2". The maximum still bounds it below.
    unsigned ud = min > q ? min : q;
    char udflt[2] = {(char)('0' + (ud > 9 ? 9 : ud)), 0};
    SncIProfileParam("snc", "data_protection/use", udflt, &isdef, &value, &n);
    // 0 is just a step on the way, as the minimum is at least 1 and lifts it.
    unsigned use = n < 1 ? 0u : (unsigned)n < max ? (unsigned)n : max;
    if (use < min)
        use = min;
    snc_trace_qop(t.profile, isdef, "data_protection/use", value, use);
    sncqop_use = use;
    return 0;
}

static int snc_identity(const SncPrgType &t, SNC_HDL def)
{
    OM_uint32 lt = 0;
    int rc;
    if (t.identity != nullptr) {
        bool isdef;
        const char *value;
        int n;
        SncIProfileParam("snc", t.identity, "void", &isdef, &value, &n);
        // The placeholder "void" is never used as a name, because a missing parameter ends the
        // start here.
        if (isdef) {
            SncPDevTraceErr(SNC_MOD_PAR, __LINE__, "%s(): Missing profile paramter \"%s/%s\"\n", "SncInit", "snc",
                            t.identity);
            return SNCERR_INIT;
        }
        // The name has to be in the default session before the checks below, which pass
        // def->myname on to look for matching credentials.
        rc = SncPSetNewName(def, &def->myname, value, 0, false);
        if (rc != 0)
            return rc;
        SncPDevTrace(1, "%s(): %s %s/%s=%s\n", "SncInit", "  found", "snc", t.identity, value);
        if (t.accepting) {
            rc = SncPNameFromCred(def, &def->myname, GSS_C_ACCEPT, &lt);
            if (rc != 0) {
                SncPDevTraceErr(SNC_MOD_PAR, __LINE__, "%s(): Fatal -- Accepting Credentials not available!\n",
                                "SncInit");
                return rc;
            }
            SncPDevTrace(1, "%s(): Accepting  Credentials available, lifetime=%s\n", "SncInit",
                         SncPCredLifetime(lt));
        }
    }
    // Initiating credentials are checked also for a type without an identity
    // of its own: the default credentials then name the process.
    if (t.initiating) {
        rc = SncPNameFromCred(def, &def->myname, GSS_C_INITIATE, &lt);
        if (rc != 0) {
            SncPDevTraceErr(SNC_MOD_PAR, __LINE__, "%s(): Fatal -- Initiating Credentials not available!\n",
                            "SncInit");
            return rc;
        }
        SncPDevTrace(1, "%s(): Initiating Credentials available, lifetime=%s\n", "SncInit", SncPCredLifetime(lt));
    }
    return 0;
}

// The library loaded and its adapter asked to be ignored (mechanism 0). SNC
// was asked for and cannot serve: that is a failure like a library that does
// not load, never SNC switched off, or the data would go in the clear.
static int snc_declined(const char *library)
{
    SncPDevTraceErr(SNC_MOD_PAR, __LINE__, "%s(): the adapter of \"%.250s\" declined to serve, SNC stays closed\n",
                    "SncInit", library);
    return SNCERR_INIT;
}

// Common end of a start, good or bad. sec_avail may be null, because SncInit also comes here to
// report just that. Success does not clear snc_fail_closed; snc_init_settings and SncDone do.
static int snc_init_finish(int rc, unsigned char *sec_avail)
{
    if (rc != 0) {
        snc_sec_avail = false;
        // SNC was asked for and does not work: no session may fall back to
        // passing data unprotected.
        snc_fail_closed = true;
    }
    if (sec_avail != nullptr)
        *sec_avail = snc_sec_avail ? 1 : 0;
    SncPApiTrace(nullptr, "SncInit", rc, SNC_PK_TEXT, "sec_avail", snc_sec_avail ? "true" : "false", 0);
    return rc;
}

int SncInit(int prg, const char *ini_fname, unsigned char *sec_avail)
{
    if (ntf == nullptr)
        ntf = stderr;
    SncPDevTrace(3, "->> %s(prg=%d, ini_fname=%s, &sec_avail=%p)\n", "SncInit", prg,
                 ini_fname != nullptr ? ini_fname : "(NULL)", (void *)sec_avail);
    if (prg < 0 || prg > 8 || sec_avail == nullptr)
        return snc_init_finish(SNCERR_FUNC_ARGS, sec_avail);
    *sec_avail = snc_sec_avail ? 1 : 0;
    if (sncxx_initialized) {
        SncPDevTrace(3, "%s(): already initialized, ignoring this call\n", "SncInit");
        // A start that failed stays a failure: 0 would read as SNC switched
        // off on purpose, and the caller would go on in the clear.
        return snc_init_finish(snc_fail_closed ? SNCERR_INIT : 0, sec_avail);
    }
    unsigned q, min_default;
    snc_init_settings(prg, &q, &min_default);
    *sec_avail = 0;
    int rc;
    // prg was checked to be 0 to 8 above, which matches the nine entries.
    const SncPrgType &t = snc_prg_types[prg];
    // Type 0 takes its levels from the environment and checks no identity or credentials. Its
    // library name may still come from the profile, through SncPGetLibname.
    if (prg == 0) {
        const char *name = SncPGetLibname("SncInit");
        rc = SncPDLInit(0, name, false);
        if (rc != 0)
            return snc_init_finish(rc, sec_avail);
        if (snc_ads[0] == nullptr)
            return snc_init_finish(snc_declined(name), sec_avail);
        rc = snc_init_type0(q, min_default);
        if (rc != 0)
            return snc_init_finish(rc, sec_avail);
    } else {
        bool disabled = false;
        snc_init_profile(t, q, min_default, &disabled);
        // Switched off on purpose: the caller gets 0 with *sec_avail 0. As sncxx_initialized stays
        // true and snc_fail_closed false, a repeated call gives the same answer.
        if (disabled)
            return 0;
        // Settles the name and its source without a trace line, so that the branch below can test
        // the source first.
        SncPGetLibname(nullptr);
        if (t.profile && snc_libsrc == 3) {
            SncPDevTrace(1, "%s(): found  %s/%s=%s\n", "SncInit", "snc", "gssapi_lib", snc_libname);
        } else {
            SncPGetLibname("SncInit");
            if (t.profile && (snc_libsrc == 1 || snc_libsrc == 2))
                SncPDevTrace(1, "%s(): %s/%s UNDEFINED in profile!\n      YOU DEFINITELY SHOULD SET %s/%s !!\n",
                             "SncInit", "snc", "gssapi_lib", "snc", "gssapi_lib");
        }
        const char *name = snc_libname != nullptr ? snc_libname : "";
        rc = SncPDLInit(0, name, t.strict);
        if (rc != 0)
            return snc_init_finish(rc, sec_avail);
        if (snc_ads[0] == nullptr)
            return snc_init_finish(snc_declined(name), sec_avail);
        SNC_HDL def = nullptr;
        if (SncIInit(1, &def, 0) != 0)
            return snc_init_finish(SNCERR_NO_RESOURCE, sec_avail);
        // Works on the default session made just before. If it fails, the session stays with the
        // adapter until SncDone frees it.
        rc = snc_identity(t, def);
        if (rc != 0)
            return snc_init_finish(rc, sec_avail);
    }
    // Reached only after the load, the default session and the checks for this type have
    // succeeded.
    snc_sec_avail = true;
    return snc_init_finish(0, sec_avail);
}

// Starts with the type 0 settings on a function table, so no library name is chosen. After a
// failure sncxx_initialized stays set, and SncDone is needed before another try.
int SncPInitInProcess(const SNC_FUNC *ftab)
{
    if (sncxx_initialized)
        return SNCERR_PARAM_DENIED;
    if (ntf == nullptr)
        ntf = stderr;
    unsigned q, min_default;
    snc_init_settings(0, &q, &min_default);
    int rc = SncPInstallAdapter(ftab);
    if (rc == 0)
        rc = snc_init_type0(q, min_default);
    snc_sec_avail = rc == 0;
    snc_fail_closed = rc != 0;
    return rc;
}

static void snc_free_session_desc(SNC_HDL s)
{
    if (s == nullptr)
        return;
    SncPFreeXPName(&s->myname);
    SncPFreeXPName(&s->peername);
    SncPFreeBuffer(&s->obuf);
    SncPFreeErrRec(&s->err);
    s->magic = 0;
    free(s);
}

extern SNC_XP_NAME snc_name_to_key_rec, snc_key_to_name_rec;

// Also needed after a start that failed or was switched off, since both leave sncxx_initialized
// set. Without a start it changes nothing and returns SNCERR_INIT_FIRST.
int SncDone(void)
{
    SncPDevTrace(3, "->> %s()\n", "SncDone");
    if (!sncxx_initialized) {
        SncPApiTrace(nullptr, "SncDone", SNCERR_INIT_FIRST, 0);
        return SNCERR_INIT_FIRST;
    }
    SNC_ADAPTER *ad = snc_ads[0];
    if (ad != nullptr) {
        snc_free_session_desc(ad->default_hdl);
        ad->default_hdl = nullptr;
    }
    SncPFreeXPName(&snc_name_to_key_rec);
    SncPFreeXPName(&snc_key_to_name_rec);
    // The default session was freed through ad before this call; ad is not used after it.
    SncPDLRelease(0);
    if (snc_export_buf != nullptr) {
        // Pointer and length are reset together, so that a later start does not find a length
        // without its buffer.
        SncPWipeFree(snc_export_buf, snc_export_buf_len);
        snc_export_buf = nullptr;
        snc_export_buf_len = 0;
    }
    free(snc_libname);
    snc_libname = nullptr;
    snc_libsrc = 0;
    snc_max_wrap_overhead = 0;
    sncxx_initialized = false;
    snc_sec_avail = false;
    snc_fail_closed = false;
    SncPApiTrace(nullptr, "SncDone", 0, 0);
    return 0;
}
