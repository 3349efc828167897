// An in-process GSS-API function table for the SNC fuzz targets: a toy
// Kerberos-like mechanism whose answers follow the bytes it is given, so the
// fuzzer reaches the failure paths too. Every object it hands out is heap
// memory that its release calls free, so leaks in SNC show up.
#ifndef TESTS_FUZZ_SNCFAKEGSS_H
#define TESTS_FUZZ_SNCFAKEGSS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "sncxxint.h"

namespace sncfake {

// Implements names, credentials and contexts as small heap blocks, with a table of functions
// through which the SNC layer reaches them. Start registers the table and has to run first; Pair
// then drives two sessions through a whole handshake, and Done gives each back. Nearly every
// answer is chosen by leading bytes of a name or token, so an input picks its own branch without
// real cryptography. The two lifetimes are shared state that a target sets before its calls. Names
// and tokens are built through new_name and buf, which settle size and termination in one place.
struct gss_name_struct_t {
    char text[256];
};
struct Cred {
    int usage;
};
// The calls below tell a missing context from a live one by the handle being null, not by these
// flags.
struct Ctx {
    int established;
    int initiator;
};

static unsigned char krb5_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
static unsigned char nt_princ[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02, 0x01};
static unsigned char nt_user[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01};
static unsigned char nt_odd[] = {0x2b, 0x06, 0x01};
static gss_OID_desc nt_princ_desc = {sizeof nt_princ, nt_princ};
static gss_OID_desc nt_user_desc = {sizeof nt_user, nt_user};
static gss_OID_desc nt_odd_desc = {sizeof nt_odd, nt_odd};

// Answers steered by the current input.
static OM_uint32 ctx_time = GSS_C_INDEFINITE;
// Reported by both acquire_cred and inquire_cred, so the two agree within one input. It keeps its
// value between inputs unless the target sets it again.
static OM_uint32 cred_time = GSS_C_INDEFINITE;

// Copies n bytes into a block of n + 1 and puts a zero behind them that length does not count:
// "MI" with n = 2 takes three bytes and reports 2. An empty result still has a non-null value. The
// caller owns the block and frees it through release_buffer.
static OM_uint32 buf(gss_buffer_t out, const void *p, size_t n)
{
    out->value = malloc(n + 1);
    if (out->value == nullptr) {
        out->length = 0;
        return GSS_S_FAILURE;
    }
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0)
        memcpy(out->value, p, n);
    ((unsigned char *)out->value)[n] = 0;
    out->length = n;
    return GSS_S_COMPLETE;
}

// Builds a name from counted bytes. On failure *out is left as it was, so callers that need a null
// there set it beforehand.
static OM_uint32 new_name(const void *p, size_t n, gss_name_t *out)
{
    // 255 bytes is the most that leaves room for the terminator in text, which calloc has already
    // zeroed. A zero inside the bytes is refused because the other calls measure names with strlen
    // and would see a shorter one.
    if (n > 255 || (n > 0 && memchr(p, 0, n) != nullptr))
        return GSS_S_BAD_NAME;
    gss_name_struct_t *nm = (gss_name_struct_t *)calloc(1, sizeof *nm);
    if (nm == nullptr)
        return GSS_S_FAILURE;
    if (n > 0)
        memcpy(nm->text, p, n);
    *out = (gss_name_t)nm;
    return GSS_S_COMPLETE;
}

// Reads through the handle without a null test, so callers need a live name; acquire_cred, where
// the name is optional, tests it first.
static const char *text(gss_name_t n) { return ((gss_name_struct_t *)n)->text; }

static OM_uint32 indicate_mechs(OM_uint32 *minor, gss_OID_set *set)
{
    *minor = 0;
    gss_OID_set s = (gss_OID_set)calloc(1, sizeof *s);
    gss_OID o = (gss_OID)calloc(1, sizeof *o);
    // Either allocation may have failed alone; free accepts null, so both can be released without
    // asking which one it was.
    if (s == nullptr || o == nullptr) {
        free(s);
        free(o);
        return GSS_S_FAILURE;
    }
    o->length = sizeof krb5_oid;
    o->elements = krb5_oid;
    s->count = 1;
    s->elements = o;
    *set = s;
    return GSS_S_COMPLETE;
}
// Frees the descriptor and the set, but not the OID bytes, which are the static krb5_oid array.
// One free of elements is enough because indicate_mechs allocates them as a single block.
static OM_uint32 release_oid_set(OM_uint32 *minor, gss_OID_set *set)
{
    *minor = 0;
    if (*set != nullptr) {
        free((*set)->elements);
        free(*set);
        *set = nullptr;
    }
    return GSS_S_COMPLETE;
}
static OM_uint32 release_buffer(OM_uint32 *minor, gss_buffer_t b)
{
    *minor = 0;
    free(b->value);
    // Clearing the pointer makes a second release of the same buffer harmless.
    b->value = nullptr;
    b->length = 0;
    return GSS_S_COMPLETE;
}
static OM_uint32 display_status(OM_uint32 *minor, OM_uint32 status, int, gss_OID, OM_uint32 *ctx, gss_buffer_t out)
{
    *minor = 0;
    *ctx = 0;
    char t[40];
    // The prefix takes 12 characters and the status 8 hex digits, so the 20 characters fit and n
    // is the true length. Status 0x90000 gives "fake status 00090000".
    int n = snprintf(t, sizeof t, "fake status %08x", (unsigned)status);
    return buf(out, t, (size_t)n);
}
static OM_uint32 import_name(OM_uint32 *minor, gss_buffer_t in, gss_OID, gss_name_t *out)
{
    *minor = 0;
    *out = nullptr;
    // The length is tested first because an empty name has no first byte to look at.
    if (in->length > 0 && ((const char *)in->value)[0] == '!')
        return GSS_S_BAD_NAME;
    return new_name(in->value, in->length, out);
}
static OM_uint32 release_name(OM_uint32 *minor, gss_name_t *n)
{
    *minor = 0;
    free(*n);
    *n = nullptr;
    return GSS_S_COMPLETE;
}
// Returns a separate copy that needs its own release. A name starting with '#' passes import_name
// and fails only here, which reaches the caller's handling of a failure after a successful import.
static OM_uint32 canonicalize_name(OM_uint32 *minor, gss_name_t in, gss_OID, gss_name_t *out)
{
    *minor = 0;
    if (text(in)[0] == '#')
        return GSS_S_BAD_NAME;
    return new_name(text(in), strlen(text(in)), out);
}
// The exported form is the bare text, so importing it gives an equal name. A peer name from
// accept_sec_context may start with '!', though, and import_name refuses that one.
static OM_uint32 export_name(OM_uint32 *minor, gss_name_t n, gss_buffer_t out)
{
    *minor = 0;
    return buf(out, text(n), strlen(text(n)));
}
static OM_uint32 display_name(OM_uint32 *minor, gss_name_t n, gss_buffer_t out, gss_OID *type)
{
    *minor = 0;
    // The first letter picks the name type reported: 'U', 'Z' and 'N' give the user type, the odd
    // type and no type at all, and others the principal type. The descriptors are static, so the
    // caller must not free them.
    const char *t = text(n);
    *type = t[0] == 'U' ? &nt_user_desc : t[0] == 'Z' ? &nt_odd_desc : t[0] == 'N' ? nullptr : &nt_princ_desc;
    return buf(out, t, strlen(t));
}
static OM_uint32 compare_name(OM_uint32 *minor, gss_name_t a, gss_name_t b, int *eq)
{
    *minor = 0;
    *eq = strcmp(text(a), text(b)) == 0;
    return GSS_S_COMPLETE;
}
static OM_uint32 acquire_cred(OM_uint32 *minor, gss_name_t name, OM_uint32, gss_OID_set, gss_cred_usage_t usage,
                              gss_cred_id_t *cred, gss_OID_set *, OM_uint32 *t)
{
    *minor = 0;
    *cred = nullptr;
    // Only the first six characters count, so "nocred2" fails too. A null name is accepted.
    if (name != nullptr && strncmp(text(name), "nocred", 6) == 0)
        return GSS_S_NO_CRED;
    Cred *c = (Cred *)calloc(1, sizeof *c);
    if (c == nullptr)
        return GSS_S_FAILURE;
    c->usage = usage;
    *cred = (gss_cred_id_t)c;
    if (t != nullptr)
        *t = cred_time;
    return GSS_S_COMPLETE;
}
static OM_uint32 release_cred(OM_uint32 *minor, gss_cred_id_t *c)
{
    *minor = 0;
    free(*c);
    *c = nullptr;
    return GSS_S_COMPLETE;
}
static OM_uint32 inquire_cred(OM_uint32 *minor, gss_cred_id_t, gss_name_t *name, OM_uint32 *t, gss_cred_usage_t *,
                              gss_OID_set *)
{
    *minor = 0;
    if (t != nullptr)
        *t = cred_time;
    return name != nullptr ? new_name("fuzzuser", 8, name) : GSS_S_COMPLETE;
}
// Needs two calls. The first finds a null *ctx, creates the context and asks to continue with the
// token "MI"; the second checks the peer's answer and establishes it. The "FA" that
// accept_sec_context returns for "MI" passes that check.
static OM_uint32 init_sec_context(OM_uint32 *minor, gss_cred_id_t, gss_ctx_id_t *ctx, gss_name_t, gss_OID,
                                  OM_uint32 req, OM_uint32, gss_channel_bindings_t, gss_buffer_t in, gss_OID *,
                                  gss_buffer_t out, OM_uint32 *ret, OM_uint32 *t)
{
    *minor = 0;
    out->length = 0;
    out->value = nullptr;
    if (*ctx == nullptr) {
        Ctx *c = (Ctx *)calloc(1, sizeof *c);
        if (c == nullptr)
            return GSS_S_FAILURE;
        c->initiator = 1;
        *ctx = (gss_ctx_id_t)c;
        if (buf(out, "MI", 2) != GSS_S_COMPLETE)
            return GSS_S_FAILURE;
        return GSS_S_CONTINUE_NEEDED;
    }
    if (in == nullptr || in->length == 0 || ((const char *)in->value)[0] == 'X')
        return GSS_S_DEFECTIVE_TOKEN;
    ((Ctx *)*ctx)->established = 1;
    if (ret != nullptr)
        *ret = req;
    if (t != nullptr)
        *t = ctx_time;
    return GSS_S_COMPLETE;
}
// Finishes in one call. The first token byte steers the result and the rest becomes the peer's
// name, so "MI" gives the peer "I" and the reply "FA".
static OM_uint32 accept_sec_context(OM_uint32 *minor, gss_ctx_id_t *ctx, gss_cred_id_t, gss_buffer_t in,
                                    gss_channel_bindings_t, gss_name_t *src, gss_OID *, gss_buffer_t out,
                                    OM_uint32 *ret, OM_uint32 *t, gss_cred_id_t *)
{
    *minor = 0;
    out->length = 0;
    out->value = nullptr;
    if (src != nullptr)
        *src = nullptr;
    if (in == nullptr || in->length == 0)
        return GSS_S_DEFECTIVE_TOKEN;
    const unsigned char *p = (const unsigned char *)in->value;
    // The low five bits of the second byte are added as supplementary status: "X#" has 0x23 there,
    // which adds 3.
    if (p[0] == 'X')
        return GSS_S_DEFECTIVE_TOKEN | (in->length > 1 ? p[1] & 0x1f : 0);
    Ctx *c = (Ctx *)calloc(1, sizeof *c);
    if (c == nullptr)
        return GSS_S_FAILURE;
    c->established = 1;
    *ctx = (gss_ctx_id_t)c;
    // The length is at least 1 here, so the subtraction cannot wrap. The cap keeps long tokens
    // within what new_name takes: 300 bytes give 255, not 299.
    size_t n = in->length - 1 > 255 ? 255 : in->length - 1;
    // 'S' leaves the peer without a name. Bytes that new_name refuses, such as ones holding a
    // zero, are replaced by a fixed name so that the handshake can still complete.
    if (src != nullptr && p[0] != 'S' && new_name(p + 1, n, src) != GSS_S_COMPLETE)
        new_name("fuzzpeer", 8, src);
    if (p[0] == 'M')
        buf(out, "FA", 2);
    if (ret != nullptr)
        *ret = p[0] == 'W' ? GSS_C_INTEG_FLAG : (GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG | GSS_C_MUTUAL_FLAG);
    if (t != nullptr)
        *t = ctx_time;
    return GSS_S_COMPLETE;
}
static OM_uint32 delete_sec_context(OM_uint32 *minor, gss_ctx_id_t *ctx, gss_buffer_t)
{
    *minor = 0;
    free(*ctx);
    *ctx = nullptr;
    return GSS_S_COMPLETE;
}
static OM_uint32 context_time(OM_uint32 *minor, gss_ctx_id_t ctx, OM_uint32 *t)
{
    *minor = 0;
    *t = 0;
    if (ctx == nullptr)
        return GSS_S_NO_CONTEXT;
    // A lifetime of 0 stands for an expired context, and *t then stays 0.
    if (ctx_time == 0)
        return GSS_S_CONTEXT_EXPIRED;
    *t = ctx_time;
    return GSS_S_COMPLETE;
}
static OM_uint32 get_mic(OM_uint32 *minor, gss_ctx_id_t ctx, gss_qop_t, gss_buffer_t, gss_buffer_t tok)
{
    *minor = 0;
    tok->length = 0;
    tok->value = nullptr;
    return ctx == nullptr ? GSS_S_NO_CONTEXT : buf(tok, "MIC", 3);
}
static OM_uint32 verify_mic(OM_uint32 *minor, gss_ctx_id_t ctx, gss_buffer_t, gss_buffer_t tok, gss_qop_t *)
{
    *minor = 7;
    if (ctx == nullptr)
        return GSS_S_NO_CONTEXT;
    const unsigned char *p = (const unsigned char *)tok->value;
    // A token from get_mic starts with 'M' and passes, as does an empty one. Another first byte
    // turns into supplementary bits: 'A' is 0x41 and gives 1, while 0x60 gives 0, which is plain
    // success.
    return tok->length > 0 && p[0] != 'M' ? (OM_uint32)(p[0] & 0x1f) : GSS_S_COMPLETE;
}
static OM_uint32 wrap(OM_uint32 *minor, gss_ctx_id_t ctx, int, gss_qop_t, gss_buffer_t in, int *conf, gss_buffer_t out)
{
    *minor = 0;
    out->length = 0;
    out->value = nullptr;
    if (ctx == nullptr)
        return GSS_S_NO_CONTEXT;
    *conf = 1;
    // The wrapped token is the plain message itself, so when unwrap reads it back, the message's
    // own first three bytes steer the answer.
    return buf(out, in->value, in->length);
}
static OM_uint32 unwrap(OM_uint32 *minor, gss_ctx_id_t ctx, gss_buffer_t in, gss_buffer_t out, int *conf, gss_qop_t *)
{
    *minor = 0;
    out->length = 0;
    out->value = nullptr;
    if (ctx == nullptr)
        return GSS_S_NO_CONTEXT;
    const unsigned char *p = (const unsigned char *)in->value;
    size_t n = in->length;
    // First byte: 'G' hands out one byte more than it got; bits of the
    // second: confidentiality; of the third: supplementary status.
    OM_uint32 r = buf(out, p, n);
    if (r != GSS_S_COMPLETE)
        return r;
    if (n > 0 && p[0] == 'G')
        out->length = n + 1;  // buf() keeps a byte behind the copy
    *conf = n > 1 ? (p[1] & 1) : 1;
    // The mask leaves out bit 0, which is GSS_S_CONTINUE_NEEDED; a third byte of 0xff gives 0x1e.
    return n > 2 ? (OM_uint32)(p[2] & 0x1e) : GSS_S_COMPLETE;
}
static OM_uint32 export_sec_context(OM_uint32 *minor, gss_ctx_id_t *ctx, gss_buffer_t tok)
{
    *minor = 0;
    if (*ctx == nullptr)
        return GSS_S_NO_CONTEXT;
    OM_uint32 r = buf(tok, "CTX12345", 8);
    // The context is given up only once its token exists; if the allocation fails, the caller
    // still holds it and must delete it.
    if (r == GSS_S_COMPLETE) {
        free(*ctx);
        *ctx = nullptr;
    }
    return r;
}
static OM_uint32 import_sec_context(OM_uint32 *minor, gss_buffer_t tok, gss_ctx_id_t *ctx)
{
    *minor = 0;
    *ctx = nullptr;
    // The lower bound comes before memcmp so that a token shorter than the prefix is not read past
    // its end. The "CTX12345" of export_sec_context meets all three conditions.
    if (tok->length < 3 || tok->length > 64 || memcmp(tok->value, "CTX", 3) != 0)
        return GSS_S_DEFECTIVE_TOKEN;
    Ctx *c = (Ctx *)calloc(1, sizeof *c);
    if (c == nullptr)
        return GSS_S_FAILURE;
    c->established = 1;
    *ctx = (gss_ctx_id_t)c;
    return GSS_S_COMPLETE;
}
static OM_uint32 inquire_context(OM_uint32 *minor) { *minor = 0; return GSS_S_UNAVAILABLE; }

// Two sessions of this process with an established context between them,
// their handshake carried through the frame codec; false when it failed.
inline bool Pair(SNC_HDL *ini, SNC_HDL *acc, unsigned qop)
{
    *ini = *acc = nullptr;
    // The chain stops at the first failure and may leave one or both handles set, so callers pass
    // both to Done even when the result is false.
    if (SncSessionInit(ini) != 0 || SncSessionInit(acc) != 0 || SncSessionInitiator(*ini, 1, 0, "p:svc") != 0 ||
        SncSetQOP(*ini, 1, 9, qop) != 0 || SncSessionAcceptor(*acc, 0) != 0 || SncSetQOP(*acc, 1, 9, 3) != 0)
        return false;
    unsigned char done = 0;
    void *o = nullptr, *d = nullptr, *b = nullptr, *b2 = nullptr;
    unsigned ol = 0, dl = 0, bl = 0, bl2 = 0;
    // Each step feeds on the one before: the initiator's first frame goes to the acceptor, whose
    // reply in b goes back to the initiator.
    if (SncProcessOutput(*ini, "", 0, &done, &o, &ol) != 0 || SncProcessInput(*acc, o, ol, &d, &dl, &b, &bl) != 0 ||
        SncProcessInput(*ini, b, bl, &d, &dl, &b2, &bl2) != 0)
        return false;
    return (*ini)->state == SNC_STATE_ESTABLISHED && (*acc)->state == SNC_STATE_ESTABLISHED;
}

inline void Done(SNC_HDL *h)
{
    if (*h != nullptr)
        SncSessionDone(h);
}

// Starts SNC over the table once per process; the trace goes nowhere.
inline void Start()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    // Stays open for the life of the process, since tracing goes on writing to it after this
    // function returns.
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    SncSetTraceFile(sink);
    ct_level = 0;
    // Entries not assigned below stay null.
    SNC_FUNC t[SNCF_COUNT] = {};
    // The casts hide the signatures from the compiler, so a function placed under the wrong index
    // would go unnoticed until it is called.
    t[SNCF_indicate_mechs] = (SNC_FUNC)indicate_mechs;
    t[SNCF_release_oid_set] = (SNC_FUNC)release_oid_set;
    t[SNCF_release_buffer] = (SNC_FUNC)release_buffer;
    t[SNCF_display_status] = (SNC_FUNC)display_status;
    t[SNCF_import_name] = (SNC_FUNC)import_name;
    t[SNCF_release_name] = (SNC_FUNC)release_name;
    t[SNCF_canonicalize_name] = (SNC_FUNC)canonicalize_name;
    t[SNCF_export_name] = (SNC_FUNC)export_name;
    t[SNCF_display_name] = (SNC_FUNC)display_name;
    t[SNCF_compare_name] = (SNC_FUNC)compare_name;
    t[SNCF_acquire_cred] = (SNC_FUNC)acquire_cred;
    t[SNCF_release_cred] = (SNC_FUNC)release_cred;
    t[SNCF_inquire_cred] = (SNC_FUNC)inquire_cred;
    t[SNCF_init_sec_context] = (SNC_FUNC)init_sec_context;
    t[SNCF_accept_sec_context] = (SNC_FUNC)accept_sec_context;
    t[SNCF_delete_sec_context] = (SNC_FUNC)delete_sec_context;
    t[SNCF_context_time] = (SNC_FUNC)context_time;
    t[SNCF_get_mic] = (SNC_FUNC)get_mic;
    t[SNCF_verify_mic] = (SNC_FUNC)verify_mic;
    t[SNCF_wrap] = (SNC_FUNC)wrap;
    t[SNCF_unwrap] = (SNC_FUNC)unwrap;
    t[SNCF_export_sec_context] = (SNC_FUNC)export_sec_context;
    t[SNCF_import_sec_context] = (SNC_FUNC)import_sec_context;
    t[SNCF_inquire_context] = (SNC_FUNC)inquire_context;
    if (SncPInitInProcess(t) != 0)
        abort();
}

}  // namespace sncfake

#endif
