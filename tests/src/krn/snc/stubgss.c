/* A small GSS-API library for the SNC tests: a toy mechanism that claims the
 * Kerberos 5 object identifier (or another one on request) and produces on
 * demand what a real mechanism cannot: wrap failures, a confidentiality
 * state of false, expired contexts and credentials, replayed and
 * out-of-sequence tokens, missing names. It protects nothing: "wrapping"
 * XORs the bytes. Each pair of contexts has a key of its own, as a real
 * mechanism's session keys are: a message token carries it, and a context
 * holding another key refuses the token as a bad signature. Built in
 * variants that leave entry points out:
 *   STUB_V1       only the GSS-API v1 message calls (seal, unseal, sign, verify)
 *   STUB_NOREQ    no gss_context_time (a required call)
 *   STUB_NOEXP    no gss_export_sec_context / gss_import_sec_context
 *   STUB_NONAME   no gss_canonicalize_name / gss_export_name
 *   STUB_ADAPTER  an external adapter library: sapsnc_* entries, "sapgss_" names
 *   STUB_TWO      exports only two of the three sapsnc_* entries
 * Tests steer it with stubgss_set(key, value) and read counters with
 * stubgss_get(key). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sncgss.h"

#ifdef STUB_ADAPTER
/* Pastes the prefix at compile time, so FN(wrap) defines sapgss_wrap in the adapter build and
   gss_wrap otherwise. One set of function bodies serves both name sets. */
#define FN(n) sapgss_##n
#else
#define FN(n) gss_##n
#endif
/* Keeps an entry point visible to dlsym even when the library is built with hidden visibility as
   the default. The helpers are static instead. */
#define EXPORT __attribute__((visibility("default")))

/* ---- settings ---- */

static long s_mech;            /* 0 Kerberos 5 OID, 1 an unknown OID, 2 the pre-RFC1964 Kerberos OID */
static long s_wrap_fail;       /* gss_wrap / gss_get_mic fail */
static long s_conf_off;        /* gss_wrap reports conf_state false */
static long s_unwrap_conf_off; /* gss_unwrap reports conf_state false */
static long s_unwrap_grow;     /* gss_unwrap hands out more bytes than it got */
static long s_ctx_time = -1;   /* context lifetime: -1 indefinite, 0 expired */
static long s_cred_time = -1;  /* credential lifetime: -1 indefinite */
static long s_no_cred;         /* gss_acquire_cred: GSS_S_NO_CRED */
static long s_cred_expired;    /* gss_acquire_cred: GSS_S_CREDENTIALS_EXPIRED (tickets past their end) */
static long s_ret_flags = -1;  /* flags handed out by init/accept; -1 all requested */
static long s_adapter_mech = 2;
static long s_no_replay_check; /* unwrap and verify ignore sequence numbers */
static long s_calls_display_status;
/* Raised by obj_alloc and lowered by obj_free. One OID set counts as two, the set and its element
   array, and an exported context token counts as a buffer. */
static long s_live_objects;    /* names, credentials, contexts and buffers not yet released */
/* Kept only to recognise the buffer by address in release_buffer; the caller owns the memory. */
static void *s_export_token;   /* the last exported context token, until released */
/* Stays -1 until an exported token is released, so a test can tell "not released yet" from 0,
   released with bytes still in it. */
static long s_export_wiped = -1; /* 1 when that token was all zeros at its release */
/* Incremented before use, so the first pair gets key 1 and the next one 2. The acceptor takes its
   key from the token and does not touch this counter. */
static uint32_t s_last_key;    /* key of the last context pair an initiator started */

/* Matches the key by name and ignores one it does not know. For "reset" the value is not looked
   at. */
EXPORT void stubgss_set(const char *key, long value)
{
    /* The calls read these variables when they run, so a change also reaches contexts that exist
       already: setting ctx_time to 0 expires an established context at its next message. The
       exception is ret_flags, which is stored in a context when it is created. */
    if (strcmp(key, "mech") == 0) s_mech = value;
    else if (strcmp(key, "wrap_fail") == 0) s_wrap_fail = value;
    else if (strcmp(key, "conf_off") == 0) s_conf_off = value;
    else if (strcmp(key, "unwrap_conf_off") == 0) s_unwrap_conf_off = value;
    else if (strcmp(key, "unwrap_grow") == 0) s_unwrap_grow = value;
    else if (strcmp(key, "ctx_time") == 0) s_ctx_time = value;
    else if (strcmp(key, "cred_time") == 0) s_cred_time = value;
    else if (strcmp(key, "no_cred") == 0) s_no_cred = value;
    else if (strcmp(key, "cred_expired") == 0) s_cred_expired = value;
    else if (strcmp(key, "ret_flags") == 0) s_ret_flags = value;
    else if (strcmp(key, "adapter_mech") == 0) s_adapter_mech = value;
    else if (strcmp(key, "no_replay_check") == 0) s_no_replay_check = value;
    else if (strcmp(key, "reset") == 0) {
        /* Reset covers settings and result counters only. The live count, the export token pointer
           and the last key stay, because objects made earlier may still be in use: zeroing the
           live count would make it negative once they are released. */
        s_mech = s_wrap_fail = s_conf_off = s_unwrap_conf_off = s_unwrap_grow = s_no_cred = s_cred_expired = 0;
        s_no_replay_check = 0;
        /* These three use -1 for "no override". Zero would mean expired lifetimes and no flags
           granted. */
        s_ctx_time = s_cred_time = s_ret_flags = -1;
        s_adapter_mech = 2;
        s_calls_display_status = 0;
        s_export_wiped = -1;
    }
}

/* Reads the three observations only; settings cannot be read back. An unknown key gives -1, which
   is also what export_wiped gives before any exported token has been released. */
EXPORT long stubgss_get(const char *key)
{
    if (strcmp(key, "live") == 0) return s_live_objects;
    if (strcmp(key, "display_status") == 0) return s_calls_display_status;
    if (strcmp(key, "export_wiped") == 0) return s_export_wiped;
    return -1;
}

/* ---- object identifiers ---- */

static unsigned char krb5_bytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
/* Reported when mech is 2 and accepted by canonicalize_name, but import_name and export_name work
   with krb5_bytes alone. */
static unsigned char krb5_old_bytes[] = {0x2b, 0x05, 0x01, 0x05, 0x02};
static unsigned char other_bytes[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x99, 0x99, 0x01};
static unsigned char nt_princ_bytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02, 0x01};
/* The name type that makes import_name parse its input as an exported name token instead of plain
   text. */
static unsigned char nt_export_bytes[] = {0x2b, 0x06, 0x01, 0x05, 0x06, 0x04};
/* Handed out by address from display_name and the adapter header. It is static, so callers must
   not release it. */
static gss_OID_desc nt_princ = {sizeof nt_princ_bytes, nt_princ_bytes};

/* Compares contents, not pointers, since a caller may hold its own copy of an OID. The length is
   tested first so that memcmp stays inside both arrays. A null OID matches nothing, which makes
   import_name treat a missing name type as plain text. */
static int oid_is(const gss_OID o, const unsigned char *bytes, size_t len)
{
    return o != GSS_C_NO_OID && o->length == len && memcmp(o->elements, bytes, len) == 0;
}

/* ---- objects ---- */

#define NAME_MAX_LEN 255
struct gss_name_struct {
    /* Set at creation and cleared just before the memory is freed; most calls that take a name
       test it before using the text. */
    uint32_t magic;
    /* Always NUL-terminated: new_name caps the length at 255, and the extra byte holds the
       terminator. */
    char text[NAME_MAX_LEN + 1];
};
struct gss_cred_id_struct {
    uint32_t magic;
    int usage;
    char name[NAME_MAX_LEN + 1]; /* empty: any name */
};
struct ctx_state {
    /* The state holds no pointers, so export_sec_context can copy it out byte for byte and
       import_sec_context can copy it back. A pointer added here would not survive that trip into
       another process, and a changed layout makes older tokens unusable. */
    uint32_t magic;
    uint32_t initiator;
    /* Message calls and export refuse the context until this is 1. An initiator that asked for
       mutual authentication reaches it only on its second call. */
    uint32_t established;
    uint32_t flags;
    /* Number given to the next outgoing token. Wrap and MIC tokens draw from the same counter,
       starting at 0. */
    uint32_t send_seq;
    /* Number expected in the next incoming token, again shared by wrap and MIC tokens. */
    uint32_t recv_seq;
    uint32_t key; /* shared by the initiator's context and the acceptor's */
    char src[NAME_MAX_LEN + 1];
    char target[NAME_MAX_LEN + 1];
};
struct gss_ctx_id_struct {
    struct ctx_state st;
};
/* The three values differ, so a handle of the wrong kind fails the magic test in the calls that
   make one. */
#define NAME_MAGIC 0x4e414d45u
#define CRED_MAGIC 0x43524544u
#define CTX_MAGIC 0x43545821u

/* Memory comes back zeroed and several callers rely on it: new contexts start with both sequence
   numbers at 0, a credential without a name has an empty string, and the extra bytes of
   unwrap_grow are zeros. Only a successful allocation is counted. */
static void *obj_alloc(size_t n)
{
    void *p = calloc(1, n);
    if (p != NULL)
        s_live_objects++;
    return p;
}
/* Accepts null without changing the count, so error paths can free whatever they have. Pass only
   memory from obj_alloc, or the live count goes wrong. */
static void obj_free(void *p)
{
    if (p != NULL) {
        s_live_objects--;
        free(p);
    }
}

/* Gives the caller a copy that release_buffer must free. The one extra byte means that empty data
   still gets a non-null value and that text is followed by a NUL, which length does not include: 8
   bytes of data take 9 bytes and report length 8. */
static OM_uint32 buf_set(gss_buffer_t out, const void *data, size_t len)
{
    out->value = obj_alloc(len + 1);
    if (out->value == NULL) {
        out->length = 0;
        return GSS_S_FAILURE;
    }
    if (len > 0)
        memcpy(out->value, data, len);
    out->length = len;
    return GSS_S_COMPLETE;
}

/* The common constructor for names. It copies the text, which need not be NUL-terminated, so the
   source can be released afterwards. 255 bytes are accepted and 256 refused, and *out is written
   only on success. */
static OM_uint32 new_name(const char *text, size_t len, gss_name_t *out)
{
    if (len > NAME_MAX_LEN)
        return GSS_S_BAD_NAME;
    gss_name_t n = obj_alloc(sizeof *n);
    if (n == NULL)
        return GSS_S_FAILURE;
    n->magic = NAME_MAGIC;
    memcpy(n->text, text, len);
    n->text[len] = 0;
    *out = n;
    return GSS_S_COMPLETE;
}

/* ---- the calls ---- */

EXPORT OM_uint32 FN(indicate_mechs)(OM_uint32 *minor, gss_OID_set *set)
{
    *minor = 0;
    /* Both allocations are made before either is checked; the shared error path can free both
       because obj_free takes null. */
    gss_OID_set s = obj_alloc(sizeof *s);
    gss_OID o = obj_alloc(sizeof *o);
    if (s == NULL || o == NULL) {
        obj_free(s);
        obj_free(o);
        return GSS_S_FAILURE;
    }
    /* Any value of mech other than 1 and 2 ends in the last branch, the Kerberos 5 OID. */
    if (s_mech == 1) {
        o->length = sizeof other_bytes;
        o->elements = other_bytes;
    } else if (s_mech == 2) {
        o->length = sizeof krb5_old_bytes;
        o->elements = krb5_old_bytes;
    } else {
        o->length = sizeof krb5_bytes;
        o->elements = krb5_bytes;
    }
    s->count = 1;
    /* The descriptor is allocated, but its elements point to a static array. That is why
       release_oid_set frees the set and the descriptor and leaves the OID bytes alone. */
    s->elements = o;
    *set = s;
    return GSS_S_COMPLETE;
}

EXPORT OM_uint32 FN(release_oid_set)(OM_uint32 *minor, gss_OID_set *set)
{
    *minor = 0;
    if (set != NULL && *set != GSS_C_NO_OID_SET) {
        /* The descriptor is reached through the set, so it has to go first. Clearing the caller's
           pointer afterwards makes a second release do nothing. */
        obj_free((*set)->elements);
        obj_free(*set);
        *set = GSS_C_NO_OID_SET;
    }
    return GSS_S_COMPLETE;
}

EXPORT OM_uint32 FN(release_buffer)(OM_uint32 *minor, gss_buffer_t buf)
{
    *minor = 0;
    if (buf != NULL) {
        /* The check has to run before the memory is freed. It counts leading zero bytes, and only
           if the count reaches the full length was the token wiped by the caller; a single byte
           left over gives 0. */
        if (buf->value != NULL && buf->value == s_export_token) {
            size_t i = 0;
            while (i < buf->length && ((unsigned char *)buf->value)[i] == 0)
                i++;
            s_export_wiped = i == buf->length;
            /* Forgotten here because a later allocation may get the same address and would
               otherwise be taken for the exported token. */
            s_export_token = NULL;
        }
        obj_free(buf->value);
        buf->value = NULL;
        buf->length = 0;
    }
    return GSS_S_COMPLETE;
}

EXPORT OM_uint32 FN(display_status)(OM_uint32 *minor, OM_uint32 status, int type, gss_OID mech, OM_uint32 *ctx,
                                    gss_buffer_t out)
{
    (void)mech;
    *minor = 0;
    *ctx = 0;
    /* Lets a test see whether the code under test asked for a status text at all. */
    s_calls_display_status++;
    char text[64];
    int n = snprintf(text, sizeof text, "stub %s status 0x%08x", type == GSS_C_GSS_CODE ? "major" : "minor",
                     (unsigned)status);
    /* The longest text, with "major" and eight hex digits, has 28 characters, so it fits in
       text[64] and n is its real length. The message context was set to 0, which tells the caller
       there is no further message to fetch. */
    return buf_set(out, text, (size_t)n);
}

EXPORT OM_uint32 FN(import_name)(OM_uint32 *minor, gss_buffer_t in, gss_OID type, gss_name_t *out)
{
    *minor = 0;
    *out = GSS_C_NO_NAME;
    if (in == NULL || in->value == NULL)
        return GSS_S_BAD_NAME;
    const unsigned char *p = in->value;
    size_t len = in->length;
    if (oid_is(type, nt_export_bytes, sizeof nt_export_bytes)) {
        /* 04 01, OID length, the mechanism OID in DER, name length, name */
        if (len < 4 || p[0] != 4 || p[1] != 1)
            return GSS_S_DEFECTIVE_TOKEN;
        /* Two bytes, high byte first. The length covers the OID with its own tag and length byte,
           2 + 9 = 11 for the mechanism accepted here, which puts the name length at offset 15 and
           the name at offset 19. */
        size_t olen = (size_t)p[2] << 8 | p[3];
        /* The size test must come before the reads of p[4] onwards: it guarantees that the OID and
           the four length bytes at q lie inside the token. */
        if (olen != 2 + sizeof krb5_bytes || len < 4 + olen + 4 || p[4] != 6 || p[5] != sizeof krb5_bytes ||
            memcmp(p + 6, krb5_bytes, sizeof krb5_bytes) != 0)
            return GSS_S_BAD_MECH;
        const unsigned char *q = p + 4 + olen;
        size_t nlen = (size_t)q[0] << 24 | (size_t)q[1] << 16 | (size_t)q[2] << 8 | q[3];
        /* The name must fill the rest of the token exactly. A 24-byte token leaves 24 - 4 - 11 - 4
           = 5, so any stated length but 5 is refused, whether bytes are missing or left over. */
        if (nlen != len - 4 - olen - 4)
            return GSS_S_DEFECTIVE_TOKEN;
        return new_name((const char *)q + 4, nlen, out);
    }
    /* Names are handled as C strings from here on, so an embedded NUL would cut one short; it is
       refused, as is an empty name. */
    if (memchr(p, 0, len) != NULL || len == 0)
        return GSS_S_BAD_NAME;
    return new_name((const char *)p, len, out);
}

EXPORT OM_uint32 FN(release_name)(OM_uint32 *minor, gss_name_t *name)
{
    *minor = 0;
    if (name != NULL && *name != GSS_C_NO_NAME) {
        /* A handle that fails the magic test is neither freed nor cleared. A null handle counts as
           success. */
        if ((*name)->magic != NAME_MAGIC)
            return GSS_S_BAD_NAME;
        (*name)->magic = 0;
        obj_free(*name);
        *name = GSS_C_NO_NAME;
    }
    return GSS_S_COMPLETE;
}

EXPORT OM_uint32 FN(display_name)(OM_uint32 *minor, gss_name_t name, gss_buffer_t out, gss_OID *type)
{
    *minor = 0;
    if (name == GSS_C_NO_NAME || name->magic != NAME_MAGIC)
        return GSS_S_BAD_NAME;
    if (type != NULL)
        *type = &nt_princ;
    /* The caller gets its own copy to release; the type returned above is static and needs no
       release. */
    return buf_set(out, name->text, strlen(name->text));
}

/* Exact, case-sensitive comparison of the text. A null name equals nothing, not even another null,
   and the call itself still reports success. */
EXPORT OM_uint32 FN(compare_name)(OM_uint32 *minor, gss_name_t a, gss_name_t b, int *equal)
{
    *minor = 0;
    *equal = a != NULL && b != NULL && strcmp(a->text, b->text) == 0;
    return GSS_S_COMPLETE;
}

#ifndef STUB_NONAME
EXPORT OM_uint32 FN(canonicalize_name)(OM_uint32 *minor, gss_name_t in, gss_OID mech, gss_name_t *out)
{
    *minor = 0;
    /* Takes either Kerberos OID whatever the mech setting says, and refuses any other. The result
       is a plain copy of the text, without a realm added or the case changed, and needs a release
       of its own. */
    if (!oid_is(mech, krb5_bytes, sizeof krb5_bytes) && !oid_is(mech, krb5_old_bytes, sizeof krb5_old_bytes))
        return GSS_S_BAD_MECH;
    if (in == GSS_C_NO_NAME || in->magic != NAME_MAGIC)
        return GSS_S_BAD_NAME;
    return new_name(in->text, strlen(in->text), out);
}

/* Writes the layout that import_name parses for the exported-name type, so a name exported here
   can be imported again unchanged. */
EXPORT OM_uint32 FN(export_name)(OM_uint32 *minor, gss_name_t name, gss_buffer_t out)
{
    *minor = 0;
    if (name == GSS_C_NO_NAME || name->magic != NAME_MAGIC)
        return GSS_S_BAD_NAME;
    size_t nlen = strlen(name->text);
    /* Sized for the longest name: 4 + 11 + 4 + 255 = 274 bytes. */
    unsigned char tok[4 + 2 + sizeof krb5_bytes + 4 + NAME_MAX_LEN];
    size_t olen = 2 + sizeof krb5_bytes;
    tok[0] = 4;
    tok[1] = 1;
    tok[2] = 0;
    tok[3] = (unsigned char)olen;
    tok[4] = 6;
    tok[5] = sizeof krb5_bytes;
    memcpy(tok + 6, krb5_bytes, sizeof krb5_bytes);
    unsigned char *q = tok + 4 + olen;
    /* The name length is four bytes, high byte first. Names have at most 255 characters, so the
       two upper bytes are fixed at zero. */
    q[0] = 0;
    q[1] = 0;
    q[2] = (unsigned char)(nlen >> 8);
    q[3] = (unsigned char)nlen;
    memcpy(q + 4, name->text, nlen);
    return buf_set(out, tok, 4 + olen + 4 + nlen);
}
#endif

EXPORT OM_uint32 FN(duplicate_name)(OM_uint32 *minor, gss_name_t in, gss_name_t *out)
{
    *minor = 0;
    /* The input must be a live name, since it is read directly. Original and copy are released
       separately. */
    return new_name(in->text, strlen(in->text), out);
}

EXPORT OM_uint32 FN(acquire_cred)(OM_uint32 *minor, gss_name_t name, OM_uint32 time_req, gss_OID_set mechs,
                                  gss_cred_usage_t usage, gss_cred_id_t *cred, gss_OID_set *actual,
                                  OM_uint32 *time_rec)
{
    (void)time_req;
    (void)mechs;
    *minor = 0;
    *cred = GSS_C_NO_CREDENTIAL;
    if (actual != NULL)
        *actual = GSS_C_NO_OID_SET;
    /* Both refusals come before the allocation, so a refused call leaves no live object behind.
       With both settings on, no_cred wins. */
    if (s_no_cred)
        return GSS_S_NO_CRED;
    if (s_cred_expired)
        return GSS_S_CREDENTIALS_EXPIRED;
    gss_cred_id_t c = obj_alloc(sizeof *c);
    if (c == NULL)
        return GSS_S_FAILURE;
    c->magic = CRED_MAGIC;
    c->usage = usage;
    /* The copy fits because both arrays have the same size. An accepting credential without a name
       keeps the empty string, and accept_sec_context then takes tokens for any target. */
    if (name != GSS_C_NO_NAME)
        strcpy(c->name, name->text);
    else if (usage == GSS_C_INITIATE)
        strcpy(c->name, "stubuser@STUB.TEST");
    *cred = c;
    /* Only the reported lifetime changes: -1 gives GSS_C_INDEFINITE, 3600 gives 3600. With 0 the
       credential is still handed out, with a lifetime of 0. */
    if (time_rec != NULL)
        *time_rec = s_cred_time < 0 ? GSS_C_INDEFINITE : (OM_uint32)s_cred_time;
    return GSS_S_COMPLETE;
}

EXPORT OM_uint32 FN(release_cred)(OM_uint32 *minor, gss_cred_id_t *cred)
{
    *minor = 0;
    if (cred != NULL && *cred != GSS_C_NO_CREDENTIAL) {
        (*cred)->magic = 0;
        obj_free(*cred);
        *cred = GSS_C_NO_CREDENTIAL;
    }
    return GSS_S_COMPLETE;
}

EXPORT OM_uint32 FN(inquire_cred)(OM_uint32 *minor, gss_cred_id_t cred, gss_name_t *name, OM_uint32 *lifetime,
                                  gss_cred_usage_t *usage, gss_OID_set *mechs)
{
    *minor = 0;
    if (cred == GSS_C_NO_CREDENTIAL || cred->magic != CRED_MAGIC)
        return GSS_S_NO_CRED;
    if (name != NULL) {
        /* A credential for any name has no text to show, so a fixed service name stands in for it.
           The caller receives a new name object and must release it. */
        const char *n = cred->name[0] != 0 ? cred->name : "stubservice@STUB.TEST";
        OM_uint32 r = new_name(n, strlen(n), name);
        if (r != GSS_S_COMPLETE)
            return r;
    }
    if (lifetime != NULL)
        *lifetime = s_cred_time < 0 ? GSS_C_INDEFINITE : (OM_uint32)s_cred_time;
    if (usage != NULL)
        *usage = cred->usage;
    if (mechs != NULL)
        *mechs = GSS_C_NO_OID_SET;
    return GSS_S_COMPLETE;
}

/* Answers GSS_S_UNAVAILABLE for every context and reads no argument besides minor. */
EXPORT OM_uint32 FN(inquire_context)(OM_uint32 *minor)
{
    *minor = 0;
    return GSS_S_UNAVAILABLE;
}

/* High byte first, written byte by byte, so it works at any alignment; the key at offset 1 of a
   message token needs that. 0x01020304 becomes 01 02 03 04. */
static void put_u32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

/* The reverse of put_u32. The casts come before the shifts because a byte of 0x80 or more shifted
   by 24 would overflow a signed int. */
static uint32_t get_u32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Exactly eight characters with no terminating NUL, as for acc_tag, so use memcpy and memcmp with
   length 8, not string functions. */
static const char init_tag[8] = {'S', 'T', 'U', 'B', 'I', 'N', 'I', 'T'};
static const char acc_tag[8] = {'S', 'T', 'U', 'B', 'A', 'C', 'C', '!'};

/* Affects only the flags a context stores and reports. The handshake decides about the mutual
   reply from the requested flags. A setting of 0 grants nothing. */
static OM_uint32 given_flags(OM_uint32 requested)
{
    return s_ret_flags < 0 ? requested : (OM_uint32)s_ret_flags;
}

/* Initiator: first call sends STUBINIT + flags + key + source + NUL + target;
 * with mutual authentication it waits for STUBACC. */
EXPORT OM_uint32 FN(init_sec_context)(OM_uint32 *minor, gss_cred_id_t cred, gss_ctx_id_t *ctx, gss_name_t target,
                                      gss_OID mech, OM_uint32 req, OM_uint32 time_req, gss_channel_bindings_t cb,
                                      gss_buffer_t in, gss_OID *actual, gss_buffer_t out, OM_uint32 *ret,
                                      OM_uint32 *time_rec)
{
    (void)mech;
    (void)time_req;
    (void)cb;
    *minor = 0;
    /* Emptied before anything can fail, so the caller may release the buffer after any outcome. */
    out->length = 0;
    out->value = NULL;
    if (actual != NULL)
        *actual = GSS_C_NO_OID;
    /* A null context marks the first call; the second call passes back the context made here. */
    if (*ctx == GSS_C_NO_CONTEXT) {
        if (target == GSS_C_NO_NAME)
            return GSS_S_BAD_NAME;
        gss_ctx_id_t c = obj_alloc(sizeof *c);
        if (c == NULL)
            return GSS_S_FAILURE;
        c->st.magic = CTX_MAGIC;
        c->st.initiator = 1;
        c->st.flags = given_flags(req);
        c->st.key = ++s_last_key;
        /* Falls back to the default user when there is no credential, or when it has no name. */
        snprintf(c->st.src, sizeof c->st.src, "%s",
                 cred != GSS_C_NO_CREDENTIAL && cred->name[0] != 0 ? cred->name : "stubuser@STUB.TEST");
        snprintf(c->st.target, sizeof c->st.target, "%s", target->text);
        unsigned char tok[8 + 4 + 4 + 2 * (NAME_MAX_LEN + 1)];
        size_t n = 0;
        memcpy(tok, init_tag, 8);
        n = 8;
        /* The token carries the requested flags, not the granted ones. Both sides therefore agree
           on whether a reply follows, even when ret_flags overrides what is reported. */
        put_u32(tok + n, req);
        n += 4;
        put_u32(tok + n, c->st.key);
        n += 4;
        /* The lengths include each NUL, which the acceptor uses to find where a name ends. Source
           "a" and target "bc" make a token of 16 + 2 + 3 = 21 bytes. */
        size_t sl = strlen(c->st.src) + 1, tl = strlen(c->st.target) + 1;
        memcpy(tok + n, c->st.src, sl);
        n += sl;
        memcpy(tok + n, c->st.target, tl);
        n += tl;
        if (buf_set(out, tok, n) != GSS_S_COMPLETE) {
            obj_free(c);
            return GSS_S_FAILURE;
        }
        *ctx = c;
        /* Returns before the context is established and before ret and time_rec are written. The
           caller has to send the token, then call again with the same context and the acceptor's
           reply. */
        if (req & GSS_C_MUTUAL_FLAG)
            return GSS_S_CONTINUE_NEEDED;
        c->st.established = 1;
    } else {
        gss_ctx_id_t c = *ctx;
        /* The second call is valid only while the reply is outstanding; an established context is
           refused. */
        if (c->st.magic != CTX_MAGIC || c->st.established)
            return GSS_S_NO_CONTEXT;
        /* A bad reply leaves the context allocated and not established, so the caller still has to
           delete it. */
        if (in == GSS_C_NO_BUFFER || in->length != 8 || memcmp(in->value, acc_tag, 8) != 0)
            return GSS_S_DEFECTIVE_TOKEN;
        c->st.established = 1;
    }
    if (ret != NULL)
        *ret = (*ctx)->st.flags;
    /* A ctx_time of 0 does not fail the handshake. It reports lifetime 0 here, and the message
       calls then answer that the context has expired. */
    if (time_rec != NULL)
        *time_rec = s_ctx_time < 0 ? GSS_C_INDEFINITE : (OM_uint32)s_ctx_time;
    return GSS_S_COMPLETE;
}

EXPORT OM_uint32 FN(accept_sec_context)(OM_uint32 *minor, gss_ctx_id_t *ctx, gss_cred_id_t cred, gss_buffer_t in,
                                        gss_channel_bindings_t cb, gss_name_t *src, gss_OID *mech,
                                        gss_buffer_t out, OM_uint32 *ret, OM_uint32 *time_rec,
                                        gss_cred_id_t *deleg)
{
    (void)cb;
    *minor = 0;
    out->length = 0;
    out->value = NULL;
    if (mech != NULL)
        *mech = GSS_C_NO_OID;
    if (deleg != NULL)
        *deleg = GSS_C_NO_CREDENTIAL;
    if (src != NULL)
        *src = GSS_C_NO_NAME;
    /* The acceptor finishes in a single call, so a context passed in is an error, not a
       continuation. */
    if (*ctx != GSS_C_NO_CONTEXT)
        return GSS_S_NO_CONTEXT;
    /* 18 bytes is the smallest token: tag, flags, key and the NULs of two empty names. */
    if (in == GSS_C_NO_BUFFER || in->length < 8 + 4 + 4 + 2 || memcmp(in->value, init_tag, 8) != 0)
        return GSS_S_DEFECTIVE_TOKEN;
    const unsigned char *p = in->value;
    const unsigned char *end = p + in->length;
    OM_uint32 req = get_u32(p + 8);
    uint32_t key = get_u32(p + 12);
    const unsigned char *s = p + 16;
    /* The searches are bounded by the end of the token, since nothing guarantees a NUL in it. If
       the first NUL is the last byte, t equals end and the target counts as missing. */
    const unsigned char *z = memchr(s, 0, (size_t)(end - s));
    if (z == NULL || (size_t)(z - s) > NAME_MAX_LEN)
        return GSS_S_DEFECTIVE_TOKEN;
    const unsigned char *t = z + 1;
    const unsigned char *z2 = t < end ? memchr(t, 0, (size_t)(end - t)) : NULL;
    if (z2 == NULL || (size_t)(z2 - t) > NAME_MAX_LEN)
        return GSS_S_DEFECTIVE_TOKEN;
    /* An acceptor with a name of its own takes only tokens for that name. */
    if (cred != GSS_C_NO_CREDENTIAL && cred->name[0] != 0 && strcmp(cred->name, (const char *)t) != 0)
        return GSS_S_NO_CRED;
    gss_ctx_id_t c = obj_alloc(sizeof *c);
    if (c == NULL)
        return GSS_S_FAILURE;
    c->st.magic = CTX_MAGIC;
    /* Established at once, even when a mutual reply goes out, because the acceptor expects nothing
       more from the initiator. */
    c->st.established = 1;
    c->st.flags = given_flags(req);
    c->st.key = key;
    /* The + 1 copies the NUL too. It fits because names longer than NAME_MAX_LEN were refused
       above. */
    memcpy(c->st.src, s, (size_t)(z - s) + 1);
    memcpy(c->st.target, t, (size_t)(z2 - t) + 1);
    if (src != NULL && new_name(c->st.src, strlen(c->st.src), src) != GSS_S_COMPLETE) {
        obj_free(c);
        return GSS_S_FAILURE;
    }
    /* Without the mutual flag out stays empty, and the initiator has already established its side. */
    if ((req & GSS_C_MUTUAL_FLAG) && buf_set(out, acc_tag, 8) != GSS_S_COMPLETE) {
        obj_free(c);
        return GSS_S_FAILURE;
    }
    *ctx = c;
    if (ret != NULL)
        *ret = c->st.flags;
    if (time_rec != NULL)
        *time_rec = s_ctx_time < 0 ? GSS_C_INDEFINITE : (OM_uint32)s_ctx_time;
    return GSS_S_COMPLETE;
}

EXPORT OM_uint32 FN(process_context_token)(OM_uint32 *minor, gss_ctx_id_t ctx, gss_buffer_t token)
{
    (void)ctx;
    (void)token;
    *minor = 0;
    /* Accepts any token and changes nothing. */
    return GSS_S_COMPLETE;
}

EXPORT OM_uint32 FN(delete_sec_context)(OM_uint32 *minor, gss_ctx_id_t *ctx, gss_buffer_t out)
{
    *minor = 0;
    /* No token is produced for the peer; a buffer that was passed in just comes back empty. */
    if (out != GSS_C_NO_BUFFER) {
        out->length = 0;
        out->value = NULL;
    }
    if (ctx != NULL && *ctx != GSS_C_NO_CONTEXT) {
        if ((*ctx)->st.magic != CTX_MAGIC)
            return GSS_S_NO_CONTEXT;
        (*ctx)->st.magic = 0;
        obj_free(*ctx);
        *ctx = GSS_C_NO_CONTEXT;
    }
    return GSS_S_COMPLETE;
}

#ifndef STUB_NOREQ
EXPORT OM_uint32 FN(context_time)(OM_uint32 *minor, gss_ctx_id_t ctx, OM_uint32 *t)
{
    *minor = 0;
    *t = 0;
    if (ctx == GSS_C_NO_CONTEXT || ctx->st.magic != CTX_MAGIC)
        return GSS_S_NO_CONTEXT;
    /* The lifetime does not count down: a setting of 300 is reported as 300 on each call until the
       test changes it. */
    if (s_ctx_time == 0)
        return GSS_S_CONTEXT_EXPIRED;
    *t = s_ctx_time < 0 ? GSS_C_INDEFINITE : (OM_uint32)s_ctx_time;
    return GSS_S_COMPLETE;
}
#endif

/* ---- messages: a tag, the 4-byte key, a 4-byte sequence number, then the
 * payload ---- */

static OM_uint32 expired(gss_ctx_id_t ctx)
{
    /* The gate in front of all four message operations. A context still waiting for its mutual
       reply is treated as no context, and this test comes before the expiry test. */
    if (ctx == GSS_C_NO_CONTEXT || ctx->st.magic != CTX_MAGIC || !ctx->st.established)
        return GSS_S_NO_CONTEXT;
    return s_ctx_time == 0 ? GSS_S_CONTEXT_EXPIRED : GSS_S_COMPLETE;
}

/* The supplementary status of a received sequence number, as a mechanism
 * with replay and sequence detection reports it. */
static OM_uint32 check_seq(gss_ctx_id_t ctx, const unsigned char *p)
{
    uint32_t seq = get_u32(p);
    /* Returns without advancing recv_seq. If checking is switched on again later, the numbers
       passed over meanwhile show up as a gap. */
    if (s_no_replay_check)
        return GSS_S_COMPLETE;
    /* Worked example: after tokens 0 and 1, recv_seq is 2. Token 1 again is a duplicate and token
       0 is old. Token 5 is a gap and moves recv_seq to 6, so tokens 2 to 4 arriving afterwards are
       reported as old. */
    if (seq == ctx->st.recv_seq) {
        ctx->st.recv_seq++;
        return GSS_S_COMPLETE;
    }
    if (seq + 1 == ctx->st.recv_seq)
        return GSS_S_DUPLICATE_TOKEN;
    if (seq < ctx->st.recv_seq)
        return GSS_S_OLD_TOKEN;
    ctx->st.recv_seq = seq + 1;
    return GSS_S_GAP_TOKEN;
}

static OM_uint32 do_wrap(gss_ctx_id_t ctx, int conf_req, gss_buffer_t in, int *conf, gss_buffer_t out)
{
    out->length = 0;
    out->value = NULL;
    OM_uint32 r = expired(ctx);
    if (r != GSS_S_COMPLETE)
        return r;
    if (s_wrap_fail)
        return GSS_S_FAILURE;
    /* The 9 bytes in front are the tag (1), the key (4) and the sequence number (4). */
    unsigned char *b = obj_alloc(9 + in->length);
    if (b == NULL)
        return GSS_S_FAILURE;
    b[0] = 'W';
    put_u32(b + 1, ctx->st.key);
    /* Taken only after every failure exit, so a failed wrap uses up no number and the receiver
       sees no gap. */
    put_u32(b + 5, ctx->st.send_seq++);
    for (size_t i = 0; i < in->length; i++)
        b[9 + i] = ((unsigned char *)in->value)[i] ^ 0x5a;
    out->value = b;
    out->length = 9 + in->length;
    /* Only the report depends on conf_req and conf_off; the payload bytes are the same either way.
       On failure conf is not written. */
    if (conf != NULL)
        *conf = conf_req && !s_conf_off;
    return GSS_S_COMPLETE;
}

static OM_uint32 do_unwrap(gss_ctx_id_t ctx, gss_buffer_t in, gss_buffer_t out, int *conf)
{
    out->length = 0;
    out->value = NULL;
    OM_uint32 r = expired(ctx);
    if (r != GSS_S_COMPLETE)
        return r;
    const unsigned char *p = in->value;
    /* The length test guards the reads of the header. Exactly 9 bytes is valid and yields an empty
       message. */
    if (in->length < 9 || p[0] != 'W')
        return GSS_S_DEFECTIVE_TOKEN;
    /* Rejected before the sequence check, so a token from another pair does not move recv_seq. */
    if (get_u32(p + 1) != ctx->st.key)
        return GSS_S_BAD_SIG;
    /* With unwrap_grow a 19-byte token, which holds 10 bytes of payload, comes out as 26 bytes.
       The allocation covers the 16 extra bytes, which stay zero because the loop below fills only
       the real payload. */
    size_t n = in->length - 9 + (s_unwrap_grow ? 16 : 0);
    unsigned char *b = obj_alloc(n + 1);
    if (b == NULL)
        return GSS_S_FAILURE;
    for (size_t i = 0; i < in->length - 9; i++)
        b[i] = p[9 + i] ^ 0x5a;
    out->value = b;
    out->length = n;
    /* Comes from the setting alone, whatever the sender asked for. */
    if (conf != NULL)
        *conf = !s_unwrap_conf_off;
    /* Comes last, with the output already in place: a duplicate, old or gap status still delivers
       the message, and the caller has to release the buffer then too. */
    return check_seq(ctx, p + 5);
}

/* Each step multiplies before adding, so the order of the bytes counts as well as their values;
   overflow wraps at 32 bits. An empty message gives 0x1234 (4660), and a single byte 1 gives 4660
   * 31 + 1 = 144461. */
static uint32_t checksum(const gss_buffer_t msg)
{
    uint32_t sum = 0x1234;
    for (size_t i = 0; i < msg->length; i++)
        sum = sum * 31 + ((unsigned char *)msg->value)[i];
    return sum;
}

static OM_uint32 do_mic(gss_ctx_id_t ctx, gss_buffer_t msg, gss_buffer_t tok)
{
    tok->length = 0;
    tok->value = NULL;
    OM_uint32 r = expired(ctx);
    if (r != GSS_S_COMPLETE)
        return r;
    if (s_wrap_fail)
        return GSS_S_FAILURE;
    /* Tag 1, key 4, sequence number 4, checksum 4. The message itself is not in the token and has
       to be given to do_verify separately. */
    unsigned char b[13];
    b[0] = 'M';
    put_u32(b + 1, ctx->st.key);
    /* Shares the counter with do_wrap, so the receiver must verify and unwrap tokens in the order
       they were made. */
    put_u32(b + 5, ctx->st.send_seq++);
    put_u32(b + 9, checksum(msg));
    return buf_set(tok, b, sizeof b);
}

static OM_uint32 do_verify(gss_ctx_id_t ctx, gss_buffer_t msg, gss_buffer_t tok)
{
    OM_uint32 r = expired(ctx);
    if (r != GSS_S_COMPLETE)
        return r;
    const unsigned char *p = tok->value;
    if (tok->length != 13 || p[0] != 'M')
        return GSS_S_DEFECTIVE_TOKEN;
    /* A foreign key and an altered message give the same status. Neither reaches check_seq, so the
       genuine token can still be verified afterwards. */
    if (get_u32(p + 1) != ctx->st.key || get_u32(p + 9) != checksum(msg))
        return GSS_S_BAD_SIG;
    return check_seq(ctx, p + 5);
}

#ifdef STUB_V1
/* The v1 calls and the v2 calls in the other branch are thin wrappers around the same do_ helpers;
   they differ in name and in the type of qop. A change in message behaviour belongs in the
   helpers. */
EXPORT OM_uint32 FN(seal)(OM_uint32 *minor, gss_ctx_id_t ctx, int conf_req, int qop, gss_buffer_t in, int *conf,
                          gss_buffer_t out)
{
    (void)qop;
    *minor = 0;
    return do_wrap(ctx, conf_req, in, conf, out);
}
EXPORT OM_uint32 FN(unseal)(OM_uint32 *minor, gss_ctx_id_t ctx, gss_buffer_t in, gss_buffer_t out, int *conf,
                            int *qop)
{
    *minor = 0;
    if (qop != NULL)
        *qop = 0;
    return do_unwrap(ctx, in, out, conf);
}
EXPORT OM_uint32 FN(sign)(OM_uint32 *minor, gss_ctx_id_t ctx, int qop, gss_buffer_t msg, gss_buffer_t tok)
{
    (void)qop;
    *minor = 0;
    return do_mic(ctx, msg, tok);
}
EXPORT OM_uint32 FN(verify)(OM_uint32 *minor, gss_ctx_id_t ctx, gss_buffer_t msg, gss_buffer_t tok, int *qop)
{
    *minor = 0;
    if (qop != NULL)
        *qop = 0;
    return do_verify(ctx, msg, tok);
}
#else
EXPORT OM_uint32 FN(wrap)(OM_uint32 *minor, gss_ctx_id_t ctx, int conf_req, gss_qop_t qop, gss_buffer_t in,
                          int *conf, gss_buffer_t out)
{
    (void)qop;
    *minor = 0;
    return do_wrap(ctx, conf_req, in, conf, out);
}
EXPORT OM_uint32 FN(unwrap)(OM_uint32 *minor, gss_ctx_id_t ctx, gss_buffer_t in, gss_buffer_t out, int *conf,
                            gss_qop_t *qop)
{
    *minor = 0;
    /* The stub has one quality of protection, so 0 is reported; qop is optional. */
    if (qop != NULL)
        *qop = 0;
    return do_unwrap(ctx, in, out, conf);
}
EXPORT OM_uint32 FN(get_mic)(OM_uint32 *minor, gss_ctx_id_t ctx, gss_qop_t qop, gss_buffer_t msg, gss_buffer_t tok)
{
    (void)qop;
    *minor = 0;
    return do_mic(ctx, msg, tok);
}
EXPORT OM_uint32 FN(verify_mic)(OM_uint32 *minor, gss_ctx_id_t ctx, gss_buffer_t msg, gss_buffer_t tok,
                                gss_qop_t *qop)
{
    *minor = 0;
    if (qop != NULL)
        *qop = 0;
    return do_verify(ctx, msg, tok);
}
#endif

#ifndef STUB_NOEXP
EXPORT OM_uint32 FN(export_sec_context)(OM_uint32 *minor, gss_ctx_id_t *ctx, gss_buffer_t tok)
{
    *minor = 0;
    tok->length = 0;
    tok->value = NULL;
    if (ctx == NULL || *ctx == GSS_C_NO_CONTEXT || (*ctx)->st.magic != CTX_MAGIC || !(*ctx)->st.established)
        return GSS_S_UNAVAILABLE;
    /* Copies the whole state, key and sequence numbers included, so an imported context carries on
       where this one stopped. It must run while magic is still set, because import_sec_context
       checks the magic inside the token. */
    OM_uint32 r = buf_set(tok, &(*ctx)->st, sizeof(struct ctx_state));
    if (r != GSS_S_COMPLETE)
        return r;
    /* Recorded so that release_buffer can tell whether the caller wiped the token first. */
    s_export_token = tok->value;
    (*ctx)->st.magic = 0;
    /* The context is given up only once the token exists. If the copy fails, the caller keeps a
       working context. */
    obj_free(*ctx);
    *ctx = GSS_C_NO_CONTEXT;
    return GSS_S_COMPLETE;
}

EXPORT OM_uint32 FN(import_sec_context)(OM_uint32 *minor, gss_buffer_t tok, gss_ctx_id_t *ctx)
{
    *minor = 0;
    *ctx = GSS_C_NO_CONTEXT;
    struct ctx_state st;
    if (tok == NULL || tok->length != sizeof st)
        return GSS_S_DEFECTIVE_TOKEN;
    /* Copied into a local first, since the token bytes may not be aligned for the struct, and
       checked there before anything is allocated. */
    memcpy(&st, tok->value, sizeof st);
    /* Both names need a NUL within their arrays because they are later read as C strings. */
    if (st.magic != CTX_MAGIC || memchr(st.src, 0, sizeof st.src) == NULL ||
        memchr(st.target, 0, sizeof st.target) == NULL)
        return GSS_S_DEFECTIVE_TOKEN;
    gss_ctx_id_t c = obj_alloc(sizeof *c);
    if (c == NULL)
        return GSS_S_FAILURE;
    /* The token is not consumed; the caller still has to release it. */
    c->st = st;
    *ctx = c;
    return GSS_S_COMPLETE;
}
#endif

/* ---- adapter entries ---- */

#if defined(STUB_ADAPTER) || defined(STUB_TWO)
/* The header an adapter fills: the fields this stub sets, in their order. */
struct stub_hdr {
    uint32_t revision;
    uint32_t reserved0;
    const char *description;
    uint32_t mech;
    /* Four single bytes fill one 4-byte slot, so wrap_overhead follows without padding. Adding or
       removing one would shift the fields after it. */
    unsigned char integ, conf, reserved18, transfer;
    uint32_t wrap_overhead;
    gss_OID nt[5];
    const char *prefix;
    unsigned char mutual, replay;
};

/* Returns 0 on success and 1 when the caller's header is too small, in which case nothing is
   written. A larger header is accepted, but only the part described by stub_hdr is filled. */
EXPORT int sapsnc_init_adapter(struct stub_hdr *hdr, size_t size, int slot)
{
    (void)slot;
    if (size < sizeof *hdr)
        return 1;
    /* Gives the reserved fields and the last three nt entries their zero values; only the others
       are set below. */
    memset(hdr, 0, sizeof *hdr);
    hdr->revision = 1;
    hdr->description = "Stub SNC-Adapter for the tests";
    /* Read at this moment, so a test must set adapter_mech before the adapter is initialised. */
    hdr->mech = (uint32_t)s_adapter_mech;
    hdr->integ = 1;
    hdr->conf = 1;
    hdr->transfer = 1;
    /* do_wrap adds 9 bytes, which stays below this figure. */
    hdr->wrap_overhead = 64;
    hdr->nt[0] = &nt_princ;
    hdr->nt[1] = &nt_princ;
    hdr->prefix = "stub";
    hdr->mutual = 1;
    hdr->replay = 1;
    return 0;
}

/* The blob is the bare name text, without a terminating NUL and without the header that
   export_name writes, so import_name would take it as plain text. */
EXPORT OM_uint32 sapsnc_export_cname_blob(OM_uint32 *minor, gss_name_t name, gss_buffer_t out, int slot)
{
    (void)slot;
    *minor = 0;
    if (name == GSS_C_NO_NAME || name->magic != NAME_MAGIC)
        return GSS_S_BAD_NAME;
    return buf_set(out, name->text, strlen(name->text));
}
#endif

#ifdef STUB_ADAPTER
EXPORT OM_uint32 sapsnc_import_cname_blob(OM_uint32 *minor, gss_buffer_t in, gss_name_t *out, int slot)
{
    (void)slot;
    *minor = 0;
    /* The null and empty tests come first so that memchr has valid input. An embedded NUL is
       refused for the same reason as in import_name. */
    if (in == NULL || in->value == NULL || in->length == 0 || memchr(in->value, 0, in->length) != NULL)
        return GSS_S_BAD_NAME;
    return new_name(in->value, in->length, out);
}
#endif
