// SNC public interface: sessions (SNC_HDL) and their start as initiator or
// acceptor, names and ACL keys, quality of protection, the data calls that
// turn application data into SNC frames and back, the transfer of a session
// to another process, and the one-byte character forms of the calls.
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "errinfo.h"
#include "sncxxint.h"

// Leads a session from allocation through start, handshake and data exchange to its release or its
// move to another process. Most calls take the same path: test that SNC is available, resolve and
// validate the handle, check arguments, let the SncP functions work, then trace the result. The
// session's state decides which calls are allowed, and a failed start parks it in ERROR. Names,
// keys, frames and exported images are mostly handed out as pointers into the session or into the
// records declared here, so a later call can overwrite them. Nothing in this code locks these
// shared records.
unsigned char *snc_export_buf;
// Size of the last exported image. It is kept beside the pointer because the next successful
// SncExportContext wipes the old image before freeing it.
size_t snc_export_buf_len;
// Hold the latest results of SncNameToAclKey and SncAclKeyToName, whose callers get pointers into
// them. With a separate record per direction, converting one way does not disturb a result of the
// other.
SNC_XP_NAME snc_name_to_key_rec, snc_key_to_name_rec;

// The mark is read through the pointer, so the argument must be null or point to readable memory.
bool SncPValidHdl(SNC_HDL s) { return s != nullptr && s->magic == SNC_HDL_MAGIC; }

// SncGetAdapterName hands this text out when SNC is off. The newline at its end is part of what
// the caller receives.
static const char snc_dummy_adapter[] = "Internal Dummy SNC-Adapter -- no GSS-API library installed.\n";

// Returns an empty string, not null, when the slot has no adapter, so the result can be printed
// directly. The handle is used unchecked and must be valid.
const char *SncPOwnAdapterName(SNC_HDL s)
{
    SNC_ADAPTER *ad = SncPAdapter(s->idx);
    return ad != nullptr ? ad->name : "";
}

// Initialised and available: 0, else the code every session call returns.
static int snc_avail(void)
{
    // Tested first, so that a process that skipped initialisation is told so, and not that
    // security is missing.
    if (!sncxx_initialized)
        return SNCERR_INIT_FIRST;
    if (!snc_sec_avail)
        return SNCERR_NO_SEC;
    return 0;
}

static void snc_clear_call(SNC_HDL s)
{
    // Resets the figures of the previous call but leaves the error record s->err alone.
    // SncErrorInformation can therefore still report a failure after other calls have begun.
    s->last_major = 0;
    s->last_minor = 0;
    s->err_count = 0;
}

// The session a call works on: a null handle means the default session where
// the call allows it.
static SNC_HDL snc_session(SNC_HDL h, bool null_default, int *rc)
{
    *rc = 0;
    SNC_HDL s = h;
    // Where the call does not allow a default, a null handle falls through to the check below and
    // ends as SNCERR_BAD_SNC_HDL.
    if (s == nullptr && null_default) {
        SNC_ADAPTER *ad = SncPAdapter(0);
        s = ad != nullptr ? ad->default_hdl : nullptr;
    }
    // Covers the default handle too, which is null when slot 0 has no adapter.
    if (!SncPValidHdl(s)) {
        *rc = SNCERR_BAD_SNC_HDL;
        return nullptr;
    }
    // Resolving a handle has this side effect, so functions that report on an earlier error must
    // not come through here.
    snc_clear_call(s);
    return s;
}

// ---- sessions ----

int SncPSessionInit(SNC_HDL *out, unsigned transport)
{
    *out = nullptr;
    // The memory belongs to the session from here on and goes back through snc_session_free, or
    // through the plain free below if setup fails.
    SNC_HDL s = (SNC_HDL)SncPXAlloc(sizeof(SNC_HDL_DESC), true);
    if (s == nullptr)
        return SNCERR_NO_RESOURCE;
    SNC_ADAPTER *ad = SncPAdapter(0);
    // Without a usable default session there is nothing to inherit, and the new session takes the
    // branch that just marks it transferable.
    if (snc_sec_avail && ad != nullptr && ad->default_hdl != nullptr) {
        // The whole struct is copied to inherit settings such as the protection levels. That copy
        // also duplicates pointers and GSS-API handles the default session owns, so the lines
        // after it must reset them before anything else happens.
        const SNC_HDL_DESC *def = ad->default_hdl;
        *s = *def;
        // If this pointer stayed, closing the new session would free the default session's key.
        s->myname.exp = nullptr;
        s->err = nullptr;
        s->obuf = SNC_BUFFER{};
        // Two sessions must not share a context: deleting one would break the other, and its
        // message sequence belongs to a single connection.
        s->ctx = GSS_C_NO_CONTEXT;
        s->old_ctx = GSS_C_NO_CONTEXT;
        s->gss_name = GSS_C_NO_NAME;
        s->cred = GSS_C_NO_CREDENTIAL;
        s->unwrap_buf = gss_buffer_desc{0, nullptr};
        // An inherited peer name would look like an expectation the caller never stated.
        s->peername = SNC_XP_NAME{};
        // Done after the resets, so that the own name is copied into a record without foreign
        // memory in it.
        if (SncPCopyID(&s->myname, &def->myname) != 0) {
            free(s);
            return SNCERR_NO_RESOURCE;
        }
        // Whether a session can move to another process starts out as a property of the adapter.
        // SncPSessionStart changes it for initiators.
        s->transferable = ad->hdr.ctx_transfer != 0;
    } else {
        s->transferable = true;
    }
    // These fields are set after both branches, so a session begins unstarted and unestablished
    // whatever the default session held.
    s->magic = SNC_HDL_MAGIC;
    s->idx = 0;
    s->state = SNC_STATE_NONE;
    s->transport = transport;
    s->qop_last_in = 0;
    s->was_established = false;
    *out = s;
    return 0;
}

int SncSessionInit(SNC_HDL *snc_hdl)
{
    // Unlike most calls, this one does not require security to be available: a process running
    // without SNC still gets a handle, and the data calls then pass its data through unchanged.
    SncPDevTrace(3, "->> %s(&snc_hdl=%p)\n", "SncSessionInit", (void *)snc_hdl);
    int rc;
    if (!sncxx_initialized)
        rc = SNCERR_INIT_FIRST;
    else if (snc_hdl == nullptr)
        rc = SNCERR_FUNC_ARGS;
    else if (snc_fail_closed)
        rc = SNCERR_INIT;  // SNC was asked for and could not be started
    else
        rc = SncPSessionInit(snc_hdl, SNC_TRANSPORT_BUFFER);
    // The caller's variable is read here even after a refusal. Refusals before SncPSessionInit
    // leave its old value in place.
    SncPApiTrace(nullptr, "SncSessionInit", rc, SNC_PK_PTR | SNC_PK_OUT, "snc_hdl",
                 snc_hdl != nullptr ? (const void *)*snc_hdl : nullptr, 0);
    return rc;
}

// Prepares a session for the handshake but does not set its state; the caller does that from the
// result. Both roles get a buffer and fresh counters, while an initiator also imports the peer's
// name and acquires its credential here.
int SncPSessionStart(SNC_HDL s, unsigned buf_size_hint, unsigned role, int usage)
{
    if (!SncPValidHdl(s))
        return SNCERR_BAD_SNC_HDL;
    snc_clear_call(s);
    // Starting a session in any other state would throw away a context that is in use.
    if (s->state != SNC_STATE_NONE && s->state != SNC_STATE_UNDECIDED)
        return SNCERR_SESSION_ACTIVE;
    // A hint of 0 selects SNC_DEFAULT_BUFSIZE.
    int rc = SncPAllocBuffer(&s->obuf, buf_size_hint != 0 ? buf_size_hint : SNC_DEFAULT_BUFSIZE, true);
    if (rc != 0)
        return rc;
    SNC_ADAPTER *ad = SncPAdapter(s->idx);
    s->role = role;
    // An earlier attempt may have left a context, name or credential behind. They are released
    // before the calls below store new handles in the same fields, since the old ones would
    // otherwise be lost.
    SncPDeleteContext(ad, "SncPSessionStart", __LINE__, &s->ctx);
    SncPReleaseName(ad, "SncPSessionStart", __LINE__, &s->gss_name);
    SncPReleaseCred(ad, "SncPSessionStart", __LINE__, &s->cred);
    s->frames_in = s->frames_out = 0;
    s->request_pending = false;
    // The global setting is copied, so this session keeps its value if the global one changes
    // after the start.
    s->refresh_watermark = (int32_t)snc_refresh_watermark;
    // An acceptor needs no target name, and its credential is not acquired at this point. Its
    // transferable mark stays as SncPSessionInit set it.
    if (role == SNC_ACCEPT)
        return 0;
    unsigned slot = 0;
    // The name comes before the credential because importing it also determines the adapter slot.
    rc = SncPGSSImportName(s, &s->peername, &s->gss_name, &slot);
    if (rc == 0) {
        // Must be stored before SncPAcquireCred, which receives the session and not the slot.
        s->idx = slot;
        rc = SncPAcquireCred(s, &s->myname, usage, false, &s->cred, nullptr);
    }
    if (rc != 0) {
        SncPReleaseName(ad, "SncPSessionStart", __LINE__, &s->gss_name);
        // The failed start leaves no imported name, so nothing acquired here ties the session to
        // this process.
        s->transferable = true;
        return rc;
    }
    // The imported name and the credential are handles of this process, so an initiator that has
    // started is not transferable for now.
    s->transferable = false;
    return 0;
}

// Releases parts of a session without ending it; contexts and the two names stay. The two flags
// are separate because SncExportContext drops the buffers in any case, but the GSS-API handles
// only when the handshake no longer needs them.
void SncPSessionCleanup(SNC_HDL s, bool release_gss, bool release_buffers)
{
    SNC_ADAPTER *ad = SncPAdapter(s->idx);
    snc_clear_call(s);
    if (release_gss) {
        SncPReleaseCred(ad, "SncPSessionCleanup", __LINE__, &s->cred);
        SncPReleaseName(ad, "SncPSessionCleanup", __LINE__, &s->gss_name);
    }
    if (release_buffers) {
        SncPFreeBuffer(&s->obuf);
        // The library's release need not overwrite the memory, so unwrapped data is erased first.
        // The length must still be intact at this point.
        if (s->unwrap_buf.value != nullptr && s->unwrap_buf.length != 0)
            explicit_bzero(s->unwrap_buf.value, s->unwrap_buf.length);
        SncPReleaseBuffer(ad, "SncPSessionCleanup", __LINE__, &s->unwrap_buf);
        SncPFreeErrRec(&s->err);
    }
}

// Gives the session out only when it may start. On a refusal the caller's pointer stays null, so
// snc_initiator and snc_acceptor do not push a running session into ERROR because of a mistaken
// second start.
static int snc_start_checks(SNC_HDL h, SNC_HDL *out)
{
    int rc = snc_avail();
    if (rc != 0)
        return rc;
    // A null handle is refused, since the default session holds settings for others and must not
    // be started itself.
    SNC_HDL s = snc_session(h, false, &rc);
    if (s == nullptr)
        return rc;
    // A session that already runs keeps its peer: the name is set only on a
    // session that can still start.
    if (s->state != SNC_STATE_NONE && s->state != SNC_STATE_UNDECIDED)
        return SNCERR_SESSION_ACTIVE;
    *out = s;
    return 0;
}

// Shared body of the name and key forms. For a key, target is binary with a length; for a name, it
// must end in a zero byte and the length passed on is 0.
static int snc_initiator(const char *call, SNC_HDL h, int auth_type, unsigned hint, const void *target,
                         unsigned target_len, bool is_key)
{
    SNC_HDL s = nullptr;
    int rc = snc_start_checks(h, &s);
    // The auth_type may be 0 or 1, and the target must not be empty. A wrong argument also ends in
    // ERROR: after auth_type 2 on a new session, a second start returns SNCERR_SESSION_ACTIVE,
    // because ERROR is not a state that can start.
    if (rc == 0 && ((auth_type != 0 && auth_type != 1) || target == nullptr ||
                    (is_key ? target_len == 0 : ((const char *)target)[0] == 0)))
        rc = SNCERR_FUNC_ARGS;
    // The name has to be in s->peername before the start, because SncPSessionStart imports it from
    // there.
    if (rc == 0)
        rc = SncPSetNewName(s, &s->peername, target, is_key ? target_len : 0, is_key);
    if (rc == 0)
        rc = SncPSessionStart(s, hint, SNC_INITIATE, GSS_C_INITIATE);
    if (rc == 0) {
        // Stored after the start has succeeded, together with the state that lets the handshake
        // begin.
        s->auth_type = (uint32_t)auth_type;
        s->state = SNC_STATE_DO_INITIATE;
    } else if (s != nullptr) {
        // A session that was asked to start and could not ends in ERROR: a
        // caller that goes on sending is refused, never served in the clear.
        s->state = SNC_STATE_ERROR;
    }
    // The session may be null here when the checks refused the handle, so the parsed name is read
    // only if there is one.
    if (is_key)
        SncPApiTrace(s, call, rc, SNC_PK_IN | SNC_PK(1, SNC_PK_TEXT | SNC_PK_OUT), "target_acl_key", target,
                     target_len, "parses to     ", s != nullptr ? s->peername.pr_name : nullptr, 0);
    else
        SncPApiTrace(s, call, rc, SNC_PK_TEXT | SNC_PK_IN | SNC_PK(1, SNC_PK_TEXT | SNC_PK_OUT), "target   ", target,
                     0, "parses to", s != nullptr ? s->peername.pr_name : nullptr, 0);
    return rc;
}

int SncSessionInitiator(SNC_HDL snc_hdl, int auth_type, unsigned buf_size_hint, const char *target)
{
    // At most 260 characters of the target are traced, and a null pointer is printed as text
    // instead of being handed to the format.
    SncPDevTrace(3, "->> %s(snc_hdl=%p, auth_type=%d, buf_size_hint=%u, target=%.260s)\n", "SncSessionInitiator",
                 (void *)snc_hdl, auth_type, buf_size_hint, target != nullptr ? target : "(NULL)");
    return snc_initiator("SncSessionInitiator", snc_hdl, auth_type, buf_size_hint, target, 0, false);
}

int SncSessionInitiatorAK(SNC_HDL snc_hdl, int auth_type, unsigned buf_size_hint, const void *target,
                          unsigned target_len)
{
    // The key is binary, so its length is traced and not its content.
    SncPDevTrace(3, "->> %s(snc_hdl=%p, auth_type=%d, buf_size_hint=%u, target_len=%u)\n", "SncSessionInitiatorAK",
                 (void *)snc_hdl, auth_type, buf_size_hint, target_len);
    return snc_initiator("SncSessionInitiatorAK", snc_hdl, auth_type, buf_size_hint, target, target_len, true);
}

// Shared body of the three acceptor calls. An expected peer is stored as the peer name; with kind
// 0 the field is left as it is.
static int snc_acceptor(const char *call, SNC_HDL h, unsigned hint, const void *from, unsigned from_len,
                        int kind /* 0 any, 1 name, 2 key */)
{
    SNC_HDL s = nullptr;
    int rc = snc_start_checks(h, &s);
    // Kind 0 has no expected peer and skips this test. A key is empty when its length is 0, a name
    // when its first character is the terminator.
    if (rc == 0 && kind != 0 &&
        (from == nullptr || (kind == 2 ? from_len == 0 : ((const char *)from)[0] == 0)))
        rc = SNCERR_FUNC_ARGS;
    if (rc == 0 && kind != 0)
        rc = SncPSetNewName(s, &s->peername, from, kind == 2 ? from_len : 0, kind == 2);
    // The usage has no effect here, as SncPSessionStart returns for an acceptor before it would
    // acquire a credential.
    if (rc == 0)
        rc = SncPSessionStart(s, hint, SNC_ACCEPT, GSS_C_ACCEPT);
    if (rc == 0)
        s->state = SNC_STATE_DO_ACCEPT;
    else if (s != nullptr)
        s->state = SNC_STATE_ERROR;  // as for a failed initiator
    if (kind == 0)
        SncPApiTrace(s, call, rc, 0);
    else
        SncPApiTrace(s, call, rc, SNC_PK_TEXT | SNC_PK_OUT, "name parses to", s != nullptr ? s->peername.pr_name : nullptr,
                     0);
    return rc;
}

int SncSessionAcceptor(SNC_HDL snc_hdl, unsigned buf_size_hint)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, buf_size_hint=%u)\n", "SncSessionAcceptor", (void *)snc_hdl, buf_size_hint);
    return snc_acceptor("SncSessionAcceptor", snc_hdl, buf_size_hint, nullptr, 0, 0);
}

int SncSessionAcceptFrom(SNC_HDL snc_hdl, unsigned buf_size_hint, const char *from_name)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, buf_size_hint=%u, from_name=%.260s)\n", "SncSessionAcceptFrom",
                 (void *)snc_hdl, buf_size_hint, from_name != nullptr ? from_name : "(NULL)");
    return snc_acceptor("SncSessionAcceptFrom", snc_hdl, buf_size_hint, from_name, 0, 1);
}

int SncSessionAcceptFromAK(SNC_HDL snc_hdl, unsigned buf_size_hint, const void *from_aclkey,
                           unsigned from_aclkey_len)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, buf_size_hint=%u, from_aclkey_len=%u)\n", "SncSessionAcceptFromAK",
                 (void *)snc_hdl, buf_size_hint, from_aclkey_len);
    // A null key is dumped with length 0, because this happens before the arguments are checked.
    if (ct_level >= 3)
        SncPHexDump("from_aclkey", from_aclkey, from_aclkey != nullptr ? from_aclkey_len : 0, 1024);
    return snc_acceptor("SncSessionAcceptFromAK", snc_hdl, buf_size_hint, from_aclkey, from_aclkey_len, 2);
}

// Frees a session and what it owns. With gss false, contexts, credential and imported name are
// left untouched, so the caller must make sure that none is still held.
static void snc_session_free(SNC_HDL s, bool gss)
{
    SNC_ADAPTER *ad = gss ? SncPAdapter(s->idx) : nullptr;
    if (gss) {
        SncPDeleteContext(ad, "SncSessionDone", __LINE__, &s->ctx);
        // After a refresh two contexts can exist, the current one and the replaced one, and both
        // must go.
        SncPDeleteContext(ad, "SncSessionDone", __LINE__, &s->old_ctx);
    }
    SncPFreeXPName(&s->myname);
    SncPFreeXPName(&s->peername);
    if (gss) {
        SncPReleaseCred(ad, "SncSessionDone", __LINE__, &s->cred);
        SncPReleaseName(ad, "SncSessionDone", __LINE__, &s->gss_name);
    }
    SncPFreeBuffer(&s->obuf);
    // Erased while pointer and length are still known, since the release below gives the memory
    // back.
    if (s->unwrap_buf.value != nullptr && s->unwrap_buf.length != 0)
        explicit_bzero(s->unwrap_buf.value, s->unwrap_buf.length);
    SncPReleaseBuffer(ad, "SncSessionDone", __LINE__, &s->unwrap_buf);
    SncPFreeErrRec(&s->err);
    // Cleared so that the returned memory no longer carries the mark of a valid session.
    s->magic = 0;
    free(s);
}

int SncSessionDone(SNC_HDL *snc_hdl)
{
    // Takes the address of the handle and sets it to null, so a second call with the same variable
    // gets SNCERR_BAD_SNC_HDL. It works without security available, because such sessions have to
    // be closed too.
    SncPDevTrace(3, "->> %s(&snc_hdl=%p)\n", "SncSessionDone", (void *)snc_hdl);
    int rc = 0;
    if (!sncxx_initialized)
        rc = SNCERR_INIT_FIRST;
    else if (snc_hdl == nullptr)
        rc = SNCERR_FUNC_ARGS;
    else if (!SncPValidHdl(*snc_hdl))
        rc = SNCERR_BAD_SNC_HDL;
    if (rc == 0) {
        // GSS-API objects are released only if there is an adapter to release them with.
        snc_session_free(*snc_hdl, snc_sec_avail && SncPAdapter(0) != nullptr);
        *snc_hdl = nullptr;
    }
    SncPApiTrace(nullptr, "SncSessionDone", rc, 0);
    return rc;
}

// ---- names ----

static int snc_set_my(const char *call, SNC_HDL h, const void *name, unsigned len, bool is_key)
{
    // Shared body for setting the own name from text or from a key. A null handle changes the
    // default session, from which later sessions copy their own name.
    int rc = snc_avail();
    SNC_HDL s = nullptr;
    if (rc == 0)
        s = snc_session(h, true, &rc);
    // The own name selects the credential, so it is fixed once a session has started.
    // SncSessionInit copies the name, so sessions that exist already do not follow a change to the
    // default.
    if (rc == 0 && s->state != SNC_STATE_NONE)
        rc = SNCERR_NOT_AVAIL;
    // A null or empty name is not refused here, in contrast to the peer names; what it means is
    // left to SncPSetNewName.
    if (rc == 0)
        rc = SncPSetNewName(s, &s->myname, name, is_key ? len : 0, is_key);
    if (is_key)
        SncPApiTrace(s, call, rc, SNC_PK_IN, "aclkey", name, len);
    else
        SncPApiTrace(s, call, rc, SNC_PK_TEXT | SNC_PK_IN, "myname", name, 0);
    return rc;
}

int SncSetMyName(SNC_HDL snc_hdl, const char *myname)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, myname=%.260s)\n", "SncSetMyName", (void *)snc_hdl,
                 myname != nullptr ? myname : "(NULL)");
    return snc_set_my("SncSetMyName", snc_hdl, myname, 0, false);
}

int SncSetMyAclKey(SNC_HDL snc_hdl, const void *aclkey, unsigned aclkey_len)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, aclkey_len=%u)\n", "SncSetMyAclKey", (void *)snc_hdl, aclkey_len);
    if (ct_level >= 3)
        SncPHexDump("aclkey", aclkey, aclkey != nullptr ? aclkey_len : 0, 1024);
    // A key of length 0 is turned into a null pointer, so that absent and empty keys reach the
    // shared code in the same form.
    if (aclkey_len == 0)
        aclkey = nullptr;
    return snc_set_my("SncSetMyAclKey", snc_hdl, aclkey, aclkey_len, true);
}

int SncGetIdentity(SNC_HDL snc_hdl, char *name_buf, unsigned name_len_max, int role, int check, unsigned *lifetime)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, name_buf=%p, name_len_max=%u, role=%d, check=%d)\n", "SncGetIdentity",
                 (void *)snc_hdl, (void *)name_buf, name_len_max, role, check);
    int rc = snc_avail();
    SNC_HDL s = nullptr;
    if (rc == 0)
        s = snc_session(snc_hdl, true, &rc);
    // Role 1 asks for the initiator's identity and role 2 for the acceptor's.
    if (rc == 0 && (name_buf == nullptr || name_len_max == 0 || (role != 1 && role != 2)))
        rc = SNCERR_FUNC_ARGS;
    OM_uint32 lt = 0;
    SNC_XP_NAME id = {};
    if (rc == 0) {
        // Results are emptied before the work starts, so a failure from here on leaves an empty
        // name and lifetime 0.
        name_buf[0] = 0;
        if (lifetime != nullptr)
            *lifetime = 0;
        // Works on a copy, because the credential lookup below may fill in the name and a query
        // must not change the session.
        rc = SncPCopyID(&id, &s->myname);
        // Without check the stored name is returned as it is. If none was set, the call succeeds
        // with an empty name_buf.
        if (rc == 0 && check)
            rc = SncPNameFromCred(s, &id, role == 1 ? GSS_C_INITIATE : GSS_C_ACCEPT, &lt);
        if (rc == 0 && check && lifetime != nullptr)
            *lifetime = lt;
        if (rc == 0 && id.pr_type != 0) {
            // The terminator needs room too: a name of 20 characters requires name_len_max of at
            // least 21. A longer name is refused and not cut, since a shortened name could denote
            // someone else.
            size_t n = strlen(id.pr_name);
            if (n >= name_len_max)
                rc = SNCERR_NAME_TOO_LONG;
            else
                memcpy(name_buf, id.pr_name, n + 1);
        }
    }
    // Reached on success and failure alike, so the copy's memory is returned on every path.
    SncPFreeXPName(&id);
    SncPApiTrace(s, "SncGetIdentity", rc, SNC_PK_TEXT | SNC_PK_OUT | SNC_PK(1, SNC_PK_TEXT | SNC_PK_OUT), "myname",
                 rc == 0 ? name_buf : nullptr, 0, check ? "lifetime" : nullptr, SncPCredLifetime(lt), 0);
    return rc;
}

static int snc_my_id(SNC_HDL s)
{
    // Both the printable and the exported form must be present to skip the credential lookup.
    // Having just one of them sends the call on.
    if (s->myname.pr_type != 0 && s->myname.exp != nullptr)
        return 0;
    // The result is stored in the session, so later queries find it there. It is looked up as an
    // initiator's identity, whatever role the session has.
    return SncPNameFromCred(s, &s->myname, GSS_C_INITIATE, nullptr);
}

int SncGetMyName(SNC_HDL snc_hdl, char **myname)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, &myname=%p)\n", "SncGetMyName", (void *)snc_hdl, (void *)myname);
    int rc = snc_avail();
    SNC_HDL s = nullptr;
    if (rc == 0)
        s = snc_session(snc_hdl, true, &rc);
    if (rc == 0 && myname == nullptr)
        rc = SNCERR_FUNC_ARGS;
    // The name is fetched on first request. A session whose name is known does not touch the
    // credential.
    if (rc == 0 && s->myname.pr_type == 0)
        rc = snc_my_id(s);
    // The caller gets a pointer into the session and must not free it or use it after
    // SncSessionDone.
    if (rc == 0)
        *myname = s->myname.pr_name;
    SncPApiTrace(s, "SncGetMyName", rc, SNC_PK_TEXT | SNC_PK_OUT, "myname", rc == 0 ? s->myname.pr_name : nullptr, 0);
    return rc;
}

int SncGetMyAclKey(SNC_HDL snc_hdl, void **aclkey, unsigned *aclkey_len)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, &aclkey=%p, &aclkey_len=%p)\n", "SncGetMyAclKey", (void *)snc_hdl,
                 (void *)aclkey, (void *)aclkey_len);
    int rc = snc_avail();
    SNC_HDL s = nullptr;
    if (rc == 0)
        s = snc_session(snc_hdl, true, &rc);
    if (rc == 0 && (aclkey == nullptr || aclkey_len == nullptr))
        rc = SNCERR_FUNC_ARGS;
    // Tests the key and not the printable name, because a name can be known before its exported
    // form is.
    if (rc == 0 && s->myname.exp == nullptr)
        rc = snc_my_id(s);
    if (rc == 0) {
        *aclkey = s->myname.exp;
        *aclkey_len = s->myname.exp_len;
    }
    SncPApiTrace(s, "SncGetMyAclKey", rc, SNC_PK_OUT | SNC_PK(1, SNC_PK_TEXT | SNC_PK_OUT), "myaclkey",
                 rc == 0 ? s->myname.exp : nullptr, rc == 0 ? s->myname.exp_len : 0, "created from",
                 rc == 0 ? s->myname.pr_name : nullptr, 0);
    return rc;
}

// Names the four states in which an established session renews its context. The peer stays
// authenticated during them, which snc_peer_check and snc_image_sane rely on.
static bool snc_refresh_state(unsigned state)
{
    return state == SNC_STATE_DO_INI_REFR || state == SNC_STATE_DO_ACC_REFR || state == SNC_STATE_INI_REFR ||
           state == SNC_STATE_ACC_REFR;
}

// The peer's name is reported only once a context authenticated it: before
// that it is what the caller expects, not who the peer is.
static int snc_peer_check(const char *call, SNC_HDL s, bool want_key)
{
    // An unstarted session may still get a peer, so the caller is told to come back later.
    if (s->state == SNC_STATE_NONE)
        return SNCERR_TRY_LATER;
    // The mark alone is not enough, as it can outlast the context: an established session that
    // later fails no longer reports its peer. During a refresh the earlier authentication still
    // counts.
    bool confirmed = s->was_established && (s->state == SNC_STATE_ESTABLISHED || snc_refresh_state(s->state));
    if (confirmed) {
        bool have = want_key ? s->peername.exp != nullptr : s->peername.pr_type != 0;
        if (have)
            return 0;
        // An established session without a peer name contradicts itself and is an internal error.
        // During a refresh the same gap is reported as not available.
        if (s->state == SNC_STATE_ESTABLISHED) {
            SncPDevTraceErr(SNC_MOD_API, __LINE__, "%s(): Huh? state=ESTABLISHED, but no %s?\n", call,
                            want_key ? "peer_aclkey" : "peer_name");
            return SNCERR_INTERNAL;
        }
        return SNCERR_NOT_AVAIL;
    }
    // Relies on the numeric order of the states. The range holds the states before establishment,
    // where a later call may succeed; beyond it there is nothing to wait for.
    if (s->state >= SNC_STATE_UNDECIDED && s->state <= SNC_STATE_ACC_REFR)
        return SNCERR_TRY_LATER;
    return SNCERR_NOT_AVAIL;
}

int SncGetPeerName(SNC_HDL snc_hdl, char **peer_name)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, &peer_name=%p)\n", "SncGetPeerName", (void *)snc_hdl, (void *)peer_name);
    int rc = snc_avail();
    SNC_HDL s = nullptr;
    // No default session is allowed, since it has no peer.
    if (rc == 0)
        s = snc_session(snc_hdl, false, &rc);
    if (rc == 0 && peer_name == nullptr)
        rc = SNCERR_FUNC_ARGS;
    // Runs before the pointer is handed out, so an unconfirmed name does not leave the session.
    if (rc == 0)
        rc = snc_peer_check("SncGetPeerName", s, false);
    if (rc == 0)
        *peer_name = s->peername.pr_name;
    SncPApiTrace(s, "SncGetPeerName", rc, SNC_PK_TEXT | SNC_PK_OUT, "peer_name", rc == 0 ? s->peername.pr_name : nullptr,
                 0);
    return rc;
}

int SncGetPeerAclKey(SNC_HDL snc_hdl, void **peer_aclkey, unsigned *peer_aclkey_len)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, &peer_aclkey=%p)\n", "SncGetPeerAclKey", (void *)snc_hdl,
                 (void *)peer_aclkey);
    int rc = snc_avail();
    SNC_HDL s = nullptr;
    if (rc == 0)
        s = snc_session(snc_hdl, false, &rc);
    if (rc == 0 && (peer_aclkey == nullptr || peer_aclkey_len == nullptr))
        rc = SNCERR_FUNC_ARGS;
    // Asks for the key form. A peer whose printable name is known can still fail here if the
    // exported form is missing.
    if (rc == 0)
        rc = snc_peer_check("SncGetPeerAclKey", s, true);
    if (rc == 0) {
        *peer_aclkey = s->peername.exp;
        *peer_aclkey_len = s->peername.exp_len;
    }
    SncPApiTrace(s, "SncGetPeerAclKey", rc, SNC_PK_OUT, "peer_aclkey", rc == 0 ? s->peername.exp : nullptr,
                 rc == 0 ? s->peername.exp_len : 0);
    return rc;
}

// Converts by storing the name in a shared record and handing out the exported form found there.
// The pointer holds until the next call of this function; a caller that needs the key longer must
// copy it.
int SncNameToAclKey(const char *name, void **aclkey, unsigned *aclkey_len)
{
    SncPDevTrace(3, "->> %s(name=%.260s)\n", "SncNameToAclKey", name != nullptr ? name : "(NULL)");
    int rc = snc_avail();
    SNC_HDL def = nullptr;
    if (rc == 0)
        def = snc_session(nullptr, true, &rc);
    // The default session is resolved first, so a missing one is reported ahead of wrong
    // arguments.
    if (rc == 0 && (name == nullptr || name[0] == 0 || aclkey == nullptr || aclkey_len == nullptr))
        rc = SNCERR_FUNC_ARGS;
    // The default session supplies the context for the parse and the place for its error details;
    // its own name is not changed.
    if (rc == 0)
        rc = SncPSetNewName(def, &snc_name_to_key_rec, name, 0, false);
    // A parse that succeeds without producing a key is treated as a failure, so that the caller
    // does not receive a null pointer with code 0.
    if (rc == 0 && snc_name_to_key_rec.exp == nullptr)
        rc = SNCERR_INTERNAL;
    if (rc == 0) {
        *aclkey = snc_name_to_key_rec.exp;
        *aclkey_len = snc_name_to_key_rec.exp_len;
    }
    SncPApiTrace(def, "SncNameToAclKey", rc, SNC_PK_TEXT | SNC_PK_IN | SNC_PK(1, SNC_PK_OUT), "name", name, 0,
                 "aclkey", rc == 0 ? snc_name_to_key_rec.exp : nullptr, rc == 0 ? snc_name_to_key_rec.exp_len : 0);
    return rc;
}

// The reverse of SncNameToAclKey, with its own shared record and the same limit on how long the
// returned pointer holds.
int SncAclKeyToName(const void *aclkey, unsigned aclkey_len, char **p_name)
{
    SncPDevTrace(3, "->> %s(aclkey_len=%u)\n", "SncAclKeyToName", aclkey_len);
    int rc = snc_avail();
    SNC_HDL def = nullptr;
    if (rc == 0)
        def = snc_session(nullptr, true, &rc);
    if (rc == 0 && (aclkey == nullptr || aclkey_len == 0 || p_name == nullptr))
        rc = SNCERR_FUNC_ARGS;
    if (rc == 0)
        rc = SncPSetNewName(def, &snc_key_to_name_rec, aclkey, aclkey_len, true);
    // A key that yields no printable name counts as a failure, for the same reason as a missing
    // key in the other direction.
    if (rc == 0 && snc_key_to_name_rec.pr_type == 0)
        rc = SNCERR_INTERNAL;
    if (rc == 0)
        *p_name = snc_key_to_name_rec.pr_name;
    SncPApiTrace(def, "SncAclKeyToName", rc, SNC_PK_IN | SNC_PK(1, SNC_PK_TEXT | SNC_PK_OUT), "aclkey", aclkey,
                 aclkey != nullptr ? aclkey_len : 0, "name", rc == 0 ? snc_key_to_name_rec.pr_name : nullptr, 0);
    return rc;
}

// ---- quality of protection ----

int SncSetQOP(SNC_HDL snc_hdl, unsigned min, unsigned max, unsigned qop)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, min=%u, max=%u, qop=%u)\n", "SncSetQOP", (void *)snc_hdl, min, max, qop);
    char request[160];
    // The request is put into text before the checks, so that refused values appear in the trace
    // as well.
    snprintf(request, sizeof request, "min=%u (%s), max=%u (%s), use=%u (%s)", min, SncIQOPName(min), max,
             SncIQOPName(max), qop, SncIQOPName(qop));
    int rc = snc_avail();
    SNC_HDL s = nullptr;
    if (rc == 0)
        s = snc_session(snc_hdl, true, &rc);
    unsigned nmin = 0, nmax = 0, nuse = 0;
    if (rc == 0) {
        // The highest level this session can use. Levels 1 to 3 are real; 7, 8 and 9 are codes
        // that are resolved against the values in force.
        unsigned L = s->qop_limit;
        unsigned omin = s->qop_min, omax = s->qop_max, ouse = s->qop_use;
        // Codes 8 and 9 keep the old maximum, 7 takes the requested minimum, and a level is cut to
        // the limit: max=3 with a limit of 2 gives 2. If min is itself a code, max=7 copies that
        // code, and the range test further down refuses it.
        if (max == 8 || max == 9)
            nmax = omax;
        else if (max == 7)
            nmax = min;
        else if (max >= 1 && max <= 3)
            nmax = max < L ? max : L;
        else
            rc = SNCERR_BAD_QOP_VALUE;
        // The level in use follows a lowered maximum: use 3 with a new maximum of 2 becomes 2.
        nuse = ouse < nmax ? ouse : nmax;
        if (rc == 0) {
            // Codes 7 and 8 keep the old minimum and 9 takes the old maximum. A level above the
            // new maximum is cut to it, so min=3 with max=2 gives 2 for both.
            if (min == 7 || min == 8)
                nmin = omin;
            else if (min == 9)
                nmin = omax;
            else if (min >= 1 && min <= 3)
                nmin = min < nmax ? min : nmax;
            else
                rc = SNCERR_BAD_QOP_VALUE;
        }
        if (rc == 0) {
            // Brings the level in use back into the range when the minimum has risen above it.
            if (nuse < nmin)
                nuse = nmin;
            // An inherited minimum can exceed a new maximum. With an old minimum of 3, the request
            // min=8, max=1 gives 3 above 1 and is refused.
            if (nmax < nmin || nmax < 1 || nmax > 3)
                rc = SNCERR_FUNC_ARGS;
        }
        if (rc == 0) {
            // Code 8 keeps the level worked out so far, which is the old one moved into the new
            // range.
            if (qop == 8) {
            } else if (qop == 7) {
                nuse = nmin;
            } else if (qop == 9) {
                nuse = nmax;
            } else if (qop >= 1 && qop <= 3) {
                // A level above the limit is refused, one above the maximum raises the maximum
                // with it, and one below the minimum is lifted. With limit 3 and range 1 to 2,
                // qop=3 gives maximum 3 and use 3; with range 2 to 3, qop=1 gives use 2.
                if (qop > L)
                    rc = SNCERR_QOP_UNAVAIL;
                else if (qop > nmax)
                    nmax = nuse = qop;
                else if (qop < nmin)
                    nuse = nmin;
                else
                    nuse = qop;
            } else {
                rc = SNCERR_BAD_QOP_VALUE;
            }
        }
        // Once a context authenticated the peer, the protection it demands
        // of the peer's data never goes down.
        if (rc == 0 && s->was_established && nmin < omin)
            rc = SNCERR_PARAM_DENIED;
        // The three values are stored together and only after all tests, so a refused request
        // leaves the session as it was.
        if (rc == 0) {
            char result[160];
            snprintf(result, sizeof result, "min=%u (old:%u), max=%u (old:%u), use=%u (old:%u)", nmin, omin, nmax, omax,
                     nuse, ouse);
            s->qop_min = nmin;
            s->qop_max = nmax;
            s->qop_use = nuse;
            SncPApiTrace(s, "SncSetQOP", rc, SNC_PK_TEXT | SNC_PK_IN | SNC_PK(1, SNC_PK_TEXT | SNC_PK_OUT),
                         "qop values", request, 0, " resulting", ct_level >= 2 ? result : nullptr, 0);
            return 0;
        }
    }
    SncPApiTrace(s, "SncSetQOP", rc, SNC_PK_TEXT | SNC_PK_IN, "qop values", request, 0);
    return rc;
}

int SncGetQOP(SNC_HDL snc_hdl, unsigned *min, unsigned *max, unsigned *qop, unsigned *last_in)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p)\n", "SncGetQOP", (void *)snc_hdl);
    int rc = snc_avail();
    SNC_HDL s = nullptr;
    if (rc == 0)
        s = snc_session(snc_hdl, true, &rc);
    char text[160] = "";
    if (rc == 0) {
        // Each result is optional, and a null pointer skips it.
        if (min != nullptr)
            *min = s->qop_min;
        if (max != nullptr)
            *max = s->qop_max;
        if (qop != nullptr)
            *qop = s->qop_use;
        if (last_in != nullptr)
            *last_in = s->qop_last_in;
        snprintf(text, sizeof text, "min=%s, max=%s, use=%s, last_in=%s", SncIQOPName(s->qop_min),
                 SncIQOPName(s->qop_max), SncIQOPName(s->qop_use), SncIQOPName(s->qop_last_in));
    }
    SncPApiTrace(s, "SncGetQOP", rc, SNC_PK_TEXT | SNC_PK_OUT, "qop values", text, 0);
    return rc;
}

unsigned char SncQueryProtection(SNC_HDL snc_hdl, unsigned qop)
{
    // The answer is a plain yes or no, so an uninitialised process or missing security reads as
    // no.
    if (snc_avail() != 0)
        return 0;
    if (snc_hdl != nullptr && !SncPValidHdl(snc_hdl)) {
        SncPApiTrace(nullptr, "SncQueryProtection", SNCERR_BAD_SNC_HDL, 0);
        return 0;
    }
    bool integ, conf;
    // Without a handle the question is what the adapter offers at all; with one it is what the
    // session's context negotiated.
    if (snc_hdl == nullptr) {
        SNC_ADAPTER *ad = SncPAdapter(0);
        if (ad == nullptr)
            return 0;
        integ = ad->hdr.integ_avail != 0;
        conf = ad->hdr.conf_avail != 0;
    } else {
        // Before establishment the context has not settled what it can do, so the answer is no
        // even for level 1.
        if (snc_hdl->state != SNC_STATE_ESTABLISHED)
            return 0;
        integ = snc_hdl->integ_avail != 0;
        conf = snc_hdl->conf_avail != 0;
    }
    // Level 1 needs neither service, 2 needs integrity and 3 confidentiality. Other values, the
    // codes 7 to 9 among them, yield 0.
    return qop == 1 ? 1 : qop == 2 ? (integ ? 1 : 0) : qop == 3 ? (conf ? 1 : 0) : 0;
}

// Copies as much as fits and terminates it. With max_len 4 the text "abcdef" becomes "abc" and the
// result is SNCERR_BUFFER_TOO_SMALL.
static int snc_copy_name(const char *text, char *name, unsigned max_len)
{
    size_t n = strlen(text);
    // The caller must rule out max_len 0, because the subtraction would wrap and remove the bound.
    size_t m = n < max_len - 1 ? n : max_len - 1;
    memcpy(name, text, m);
    name[m] = 0;
    return n > m ? SNCERR_BUFFER_TOO_SMALL : 0;
}

int SncGetAdapterName(SNC_HDL snc_hdl, unsigned slot, char *name, unsigned max_len)
{
    if (name == nullptr || max_len == 0)
        return SNCERR_FUNC_ARGS;
    // Emptied first, so the later error returns leave a valid string and the trace at the end can
    // print it.
    name[0] = 0;
    if (!sncxx_initialized)
        return SNCERR_INIT_FIRST;
    SncPDevTrace(3, "->> %s(snc_hdl=%p, slot=%u, max_len=%u)\n", "SncGetAdapterName", (void *)snc_hdl, slot, max_len);
    int rc = 0;
    // Answers even without security, which is why snc_avail is not used here.
    if (!snc_sec_avail) {
        rc = snc_copy_name(snc_dummy_adapter, name, max_len);
    } else if (snc_hdl == nullptr) {
        SNC_ADAPTER *ad = SncPAdapter(slot);
        // Slot 0 is the only one served. When a handle is given, the slot argument is ignored and
        // the session's own slot counts.
        if (slot != 0 || ad == nullptr)
            rc = SNCERR_NOT_AVAIL;
        else
            rc = snc_copy_name(ad->name, name, max_len);
    } else {
        SNC_HDL s = snc_session(snc_hdl, false, &rc);
        if (s != nullptr) {
            SNC_ADAPTER *ad = SncPAdapter(s->idx);
            // An acceptor's adapter is reported only after the peer's adapter name has arrived.
            // Until the session is established the caller is asked to try later.
            if (s->role == SNC_ACCEPT && s->peer_adapter[0] == 0)
                rc = s->state < SNC_STATE_ESTABLISHED ? SNCERR_TRY_LATER : SNCERR_NOT_AVAIL;
            else if (ad == nullptr)
                rc = SNCERR_NOT_AVAIL;
            else
                rc = snc_copy_name(ad->name, name, max_len);
        }
    }
    SncPApiTrace(nullptr, "SncGetAdapterName", rc, SNC_PK_TEXT | SNC_PK_OUT, "name", name, 0);
    return rc;
}

int SncGetPeerAdapterName(SNC_HDL snc_hdl, char *name, unsigned max_len)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p, max_len=%u)\n", "SncGetPeerAdapterName", (void *)snc_hdl, max_len);
    if (name == nullptr || max_len == 0)
        return SNCERR_FUNC_ARGS;
    // Set ahead of the session checks, so their failures leave an empty string behind.
    name[0] = 0;
    int rc = snc_avail();
    SNC_HDL s = nullptr;
    if (rc == 0)
        s = snc_session(snc_hdl, false, &rc);
    if (rc == 0) {
        // The name comes from the peer. If it is missing, the state decides the code: try later
        // before establishment, internal error once established, not available otherwise.
        if (s->peer_adapter[0] != 0)
            rc = snc_copy_name(s->peer_adapter, name, max_len);
        else if (s->state >= SNC_STATE_UNDECIDED && s->state <= SNC_STATE_ACC_REFR)
            rc = SNCERR_TRY_LATER;
        else if (s->state == SNC_STATE_ESTABLISHED)
            rc = SNCERR_INTERNAL;
        else
            rc = SNCERR_NOT_AVAIL;
    }
    SncPApiTrace(s, "SncGetPeerAdapterName", rc, SNC_PK_TEXT | SNC_PK_OUT, "name", name, 0);
    return rc;
}

// ---- data ----

// Frames are dumped by their fixed header only: behind it lie tokens and
// application data, which no trace shows.
static void snc_dump_frame(const char *label, const void *p, size_t len)
{
    if (ct_level < 4)
        return;
    // The length is tested before the comparison, so a short buffer is not read past its end.
    // Eight bytes are compared, without the literal's terminator.
    bool frame = p != nullptr && len >= SNC_FRAME_HDR_LEN && memcmp(p, "SNCFRAME", 8) == 0;
    SncPHexDump(label, p, len, frame ? SNC_FRAME_HDR_LEN : 0);
}

int SncProcessOutput(SNC_HDL snc_hdl, const void *ibuf, unsigned ilen, unsigned char *idone, void **obuf,
                     unsigned *oused)
{
    // Takes application data and returns a frame to send. The frame lies in the session's buffer,
    // so it must be sent or copied before the next data call on this session.
    SncPDevTrace(3, "->> %s(snc_hdl=%p, ibuf=%p, ilen=%u)\n", "SncProcessOutput", (void *)snc_hdl, ibuf, ilen);
    if (ct_level >= 4)
        SncPHexDump("ibuf", ibuf, ilen, 0);
    if (!sncxx_initialized)
        return SNCERR_INIT_FIRST;
    int rc = 0;
    SNC_HDL s = snc_session(snc_hdl, false, &rc);
    if (s == nullptr) {
        SncPApiTrace(nullptr, "SncProcessOutput", rc, 0);
        return rc;
    }
    // A null ibuf is fine with length 0, which lets a caller ask for a pending frame without
    // having data to send.
    if (idone == nullptr || obuf == nullptr || oused == nullptr || (ilen > 0 && ibuf == nullptr)) {
        SncPApiTrace(s, "SncProcessOutput", SNCERR_FUNC_ARGS, 0);
        return SNCERR_FUNC_ARGS;
    }
    // Must come before the test of snc_sec_avail. A process whose SNC was required but did not
    // start would otherwise reach the branch that passes data on unprotected.
    if (snc_fail_closed) {
        *idone = 0;
        *obuf = nullptr;
        *oused = 0;
        SncPApiTrace(s, "SncProcessOutput", SNCERR_INIT, 0);
        return SNCERR_INIT;
    }
    // Data passes unprotected only where SNC is off for the whole process;
    // a session that was never started, or failed to start, refuses it.
    if (!snc_sec_avail) {
        *obuf = (void *)ibuf;
        *oused = ilen;
        *idone = 1;
        SncPApiTrace(s, "SncProcessOutput", 0, 0);
        return 0;
    }
    char values[160];
    *idone = 0;
    *obuf = nullptr;
    *oused = 0;
    if (s->transport != SNC_TRANSPORT_BUFFER) {
        rc = SNCERR_WRONG_TRANSPORT;
    } else {
        // Output starts at the beginning of the buffer, which ends the life of the frame returned
        // last time.
        s->obuf.used = 0;
        size_t consumed = 0;
        unsigned status = 0;
        rc = SncPFrameOut(s, ibuf, ilen, &s->obuf, &consumed, &status);
        // When nothing was consumed from a nonempty input, idone stays 0: the frame returned, if
        // there is one, carries no application data and the same input must be offered again. An
        // empty call counts as done once the session is established and has no frame to send.
        if (ilen >= 1 && consumed == ilen)
            *idone = 1;
        else if (ilen == 0 && !(status & SNC_ST_FRAME) && s->state == SNC_STATE_ESTABLISHED)
            *idone = 1;
        else if (consumed > 0) {
            // Partial use is not expected. It is logged and still reported as done, because
            // offering the whole input again would send the consumed part twice.
            SncPDevTraceErr(SNC_MOD_API, __LINE__, "%s(): Huh? used only %u of %u bytes?\n", "SncProcessOutput",
                            (unsigned)consumed, ilen);
            *idone = 1;
        }
        // Does not depend on rc, so a frame built by a call that failed is handed out too.
        if (status & SNC_ST_FRAME) {
            *obuf = s->obuf.data;
            *oused = (unsigned)s->obuf.used;
        }
        snprintf(values, sizeof values, "(%s) in=%lu of %lu, out=%lu", *idone ? SncIQOPName(s->qop_use) : "no data",
                 (unsigned long)consumed, (unsigned long)ilen, (unsigned long)*oused);
    }
    SncPApiTrace(s, "SncProcessOutput", rc, SNC_PK_TEXT, "return values", rc == 0 ? values : nullptr, 0);
    if (rc == 0)
        snc_dump_frame("obuf", *obuf, *oused);
    return rc;
}

int SncProcessInput(SNC_HDL snc_hdl, const void *ibuf, unsigned ilen, void **obuf, unsigned *olen, void **backbuf,
                    unsigned *backlen)
{
    // Takes what arrived from the peer and returns two things: application data in obuf, and in
    // backbuf a frame that the caller must send to the peer.
    SncPDevTrace(3, "->> %s(snc_hdl=%p, ibuf=%p, ilen=%u)\n", "SncProcessInput", (void *)snc_hdl, ibuf, ilen);
    snc_dump_frame("ibuf", ibuf, ilen);
    if (!sncxx_initialized)
        return SNCERR_INIT_FIRST;
    int rc = 0;
    SNC_HDL s = snc_session(snc_hdl, false, &rc);
    if (s == nullptr) {
        SncPApiTrace(nullptr, "SncProcessInput", rc, 0);
        return rc;
    }
    // Tested before the branch for a process without SNC, so the wrong transport is refused there
    // as well.
    if (s->transport != SNC_TRANSPORT_BUFFER) {
        SncPApiTrace(s, "SncProcessInput", SNCERR_WRONG_TRANSPORT, 0);
        return SNCERR_WRONG_TRANSPORT;
    }
    if (obuf == nullptr || olen == nullptr || backbuf == nullptr || backlen == nullptr || (ilen > 0 && ibuf == nullptr)) {
        SncPApiTrace(s, "SncProcessInput", SNCERR_FUNC_ARGS, 0);
        return SNCERR_FUNC_ARGS;
    }
    *obuf = nullptr;
    *olen = 0;
    *backbuf = nullptr;
    *backlen = 0;
    // As in SncProcessOutput, this has to precede the branch that passes input through.
    if (snc_fail_closed) {
        SncPApiTrace(s, "SncProcessInput", SNCERR_INIT, 0);
        return SNCERR_INIT;
    }
    if (!snc_sec_avail) {
        *obuf = (void *)ibuf;
        *olen = ilen;
        SncPApiTrace(s, "SncProcessInput", 0, 0);
        return 0;
    }
    const unsigned char *data = nullptr;
    size_t dlen = 0;
    const unsigned char *in = (const unsigned char *)ibuf;
    size_t left = ilen;
    // An empty input is no error: no frame is read and both results stay empty.
    if (ilen > 0) {
        s->obuf.used = 0;
        size_t consumed = 0;
        unsigned status = 0;
        // Handles one frame. It may yield data, a reply in the session's buffer, or neither, and
        // reports how much input it used.
        rc = SncPFrameIn(s, in, left, &s->obuf, &data, &dlen, &consumed, &status);
        // Bounded so that the remainder cannot wrap below 0: with 100 bytes left and 120 reported
        // as consumed, 0 remain.
        left -= consumed < left ? consumed : left;
        in += consumed;
        // A reply means the handshake moved on, and the peer may have sent a second frame along
        // with it. For 300 bytes with a first frame of 200, the remaining 100 go through a second
        // pass.
        if (status & SNC_ST_FRAME) {
            // A reply was announced but the buffer is empty, so the two statements contradict each
            // other.
            if (s->obuf.used == 0) {
                rc = SNCERR_INTERNAL;
            } else {
                *backbuf = s->obuf.data;
                *backlen = (unsigned)s->obuf.used;
                // Lets the second pass be judged by what it adds. The backbuf pointer still refers
                // to the same memory, which is why a second reply cannot be accepted.
                s->obuf.used = 0;
                if (rc == 0 && left > 0) {
                    const unsigned char *d2 = nullptr;
                    size_t dl2 = 0;
                    consumed = 0;
                    status = 0;
                    rc = SncPFrameIn(s, in, left, &s->obuf, &d2, &dl2, &consumed, &status);
                    left -= consumed < left ? consumed : left;
                    // Data of the second frame takes the place of the first frame's. If the second
                    // carries none, the first result stays.
                    if (d2 != nullptr && dl2 != 0) {
                        data = d2;
                        dlen = dl2;
                    }
                    if (status & SNC_ST_FRAME) {
                        // The second reply overwrote the first one in the
                        // session's buffer: nothing trustworthy can go back.
                        SncPDevTraceErr(SNC_MOD_API, __LINE__, "%s(): Ooops! I've messed up my buffer\n",
                                        "SncProcessInput");
                        rc = SNCERR_INTERNAL;
                    }
                }
            }
        }
        // At most two frames are read, and the second one only after a reply. A first frame
        // without a reply must therefore use up the input.
        if (rc == 0 && left > 0) {
            // Frames behind the first ones would be dropped unread.
            SncPDevTraceErr(SNC_MOD_API, __LINE__, "%s(): Ooops, remaining input data= %u ??\n", "SncProcessInput",
                            (unsigned)left);
            rc = SNCERR_INVALID_FRAME;
        }
        if (rc != 0) {
            // A failed call hands out nothing but the parting message of a
            // peer that ended the session.
            if (rc != SNCERR_SHUTDOWN_MSG) {
                // On any other failure the data pointer is dropped as well, so a caller that
                // ignores the code finds nothing to process.
                data = nullptr;
                dlen = 0;
            }
            *backbuf = nullptr;
            *backlen = 0;
        }
    }
    if (data != nullptr && dlen != 0) {
        *obuf = (void *)data;
        *olen = (unsigned)dlen;
    }
    char values[160];
    // The level of the last input is printed only when data came out, since otherwise it would
    // describe an earlier message.
    snprintf(values, sizeof values, "(%s) in=%lu, back=%lu, out=%lu",
             *olen != 0 ? SncIQOPName(s->qop_last_in) : "no data", (unsigned long)ilen, (unsigned long)*backlen,
             (unsigned long)*olen);
    SncPApiTrace(s, "SncProcessInput", rc, SNC_PK_TEXT, "return values", rc == 0 ? values : nullptr, 0);
    if (ct_level >= 4) {
        snc_dump_frame("backbuf", *backbuf, *backlen);
        SncPHexDump("outbuf", *obuf, *olen, 0);
    }
    return rc;
}

unsigned char SncDetectFrame(const void *ptr, unsigned len)
{
    // Needs one byte more than the mark itself: the eight characters alone give 0. Just the mark
    // is examined, so 1 does not mean that the frame is complete or valid.
    bool frame = ptr != nullptr && len >= 9 && memcmp(ptr, "SNCFRAME", 8) == 0;
    if (ct_level >= 3) {
        SncPDevTrace(3, "->> %s(ptr=%p, len=%u)\n", "SncDetectFrame", ptr, len);
        // Only a frame's fixed header is shown; anything else is application data.
        SncPHexDump("ptr", ptr, len, frame && len >= SNC_FRAME_HDR_LEN ? SNC_FRAME_HDR_LEN : 0);
    }
    // No handle is involved and initialisation is not required, so this can be asked of the first
    // bytes on a connection before a session exists.
    if (ct_level >= 2)
        SncPApiTrace(nullptr, "SncDetectFrame", 0, SNC_PK_TEXT, "result", frame ? "true" : "false", 0);
    return frame ? 1 : 0;
}

// ---- context transfer ----

// The exported session: fixed-size fields only, no pointers. Its first four
// words are the image length, the token length, the validity mark and the
// adapter slot.
struct SNC_EXPORT_IMAGE {
    // The struct is followed by the token, the exported own name and the exported peer name,
    // without gaps. It is written as it lies in memory, so exporter and importer need the same
    // byte order and layout; image_len catches a differing size.
    uint32_t image_len, token_len, magic, idx;
    // Lengths of the two exported names behind the token; 0 means the session has none.
    uint32_t own_len, peer_len;
    uint32_t transport, state, role, auth_type, mech, flags, conf_avail, integ_avail;
    uint32_t qop_use, qop_min, qop_max, qop_limit, qop_last_in, peer_qop_min, peer_qop_max, peer_qop_use;
    uint32_t frames_in, frames_out;
    // Signed, because -1 is an accepted value.
    int32_t refresh_watermark;
    uint32_t peer_mech, peer_version, transferable, request_pending, was_established;
    // Kind and name offset describe the exported bytes, type and own_pr_offs the printable text.
    // Either form can be absent.
    uint32_t own_kind, own_pr_type, own_name_offs, own_pr_offs;
    uint32_t peer_kind, peer_pr_type, peer_name_offs, peer_pr_offs;
    // Stored at full size and terminated, so the importer can check for the terminator inside the
    // field.
    char own_pr[SNC_PRNAME_SIZE];
    char peer_pr[SNC_PRNAME_SIZE];
    char peer_adapter[SNC_ADAPTER_NAME_SIZE];
};

int SncQueryFixProcess(SNC_HDL snc_hdl, unsigned char *fix_process)
{
    SncPDevTrace(3, "->> %s(snc_hdl=%p)\n", "SncQueryFixProcess", (void *)snc_hdl);
    int rc = snc_avail();
    SNC_HDL s = nullptr;
    if (rc == 0)
        s = snc_session(snc_hdl, false, &rc);
    if (rc == 0 && fix_process == nullptr)
        rc = SNCERR_FUNC_ARGS;
    // Stays false for a session without a context, or one that is dead or in error, as no context
    // then ties it to this process.
    bool fix = false;
    if (rc == 0) {
        // A context a refresh replaced, still kept for frames in flight,
        // cannot be exported either.
        fix = s->ctx != GSS_C_NO_CONTEXT && s->state != SNC_STATE_NONE && s->state != SNC_STATE_DEAD &&
              s->state != SNC_STATE_ERROR && (!s->transferable || s->old_ctx != GSS_C_NO_CONTEXT);
        *fix_process = fix ? 1 : 0;
    }
    SncPApiTrace(s, "SncQueryFixProcess", rc, SNC_PK_TEXT | SNC_PK_OUT, "fix", fix ? "TRUE" : "FALSE", 0);
    return rc;
}

static void snc_image_name(const SNC_XP_NAME &n, uint32_t &kind, uint32_t &prt, uint32_t &offs, uint32_t &proffs,
                           char *pr)
{
    // Kind and offset become 0 when there is no exported form. snc_import_name demands exactly
    // this pairing with length 0 and rejects an image that breaks it.
    kind = n.exp != nullptr ? n.exp_kind : 0;
    prt = n.pr_type;
    offs = n.exp != nullptr ? n.name_offs : 0;
    proffs = n.pr_offs;
    memcpy(pr, n.pr_name, SNC_PRNAME_SIZE);
    // A terminator is forced, because the importer refuses a text without one.
    pr[SNC_PRNAME_SIZE - 1] = 0;
}

int SncExportContext(SNC_HDL *snc_hdl, void **ctx, unsigned *ctx_len, unsigned char *fix_proc)
{
    SncPDevTrace(3, "->> %s(&snc_hdl=%p)\n", "SncExportContext", (void *)snc_hdl);
    int rc = snc_avail();
    SNC_HDL s = nullptr;
    // Refusals up to this group's return leave the caller's results untouched. Later failures find
    // fix_proc already set to 1, which says that the session remains here.
    if (rc == 0 && (snc_hdl == nullptr || ctx == nullptr || ctx_len == nullptr || fix_proc == nullptr))
        rc = SNCERR_FUNC_ARGS;
    if (rc == 0)
        s = snc_session(*snc_hdl, false, &rc);
    if (rc == 0 && s->transport != SNC_TRANSPORT_BUFFER)
        rc = SNCERR_WRONG_TRANSPORT;
    if (rc != 0) {
        SncPApiTrace(s, "SncExportContext", rc, 0);
        return rc;
    }
    *fix_proc = 1;
    *ctx = nullptr;
    *ctx_len = 0;
    SNC_ADAPTER *ad = SncPAdapter(s->idx);
    // True when the handshake has not begun or is over, so the imported name and credential can be
    // given up. The comparison relies on the numeric order of the states.
    bool late = s->state == SNC_STATE_NONE || s->state >= SNC_STATE_ESTABLISHED;
    // In the middle of a handshake these handles are still needed, and they cannot travel.
    bool creds_stay = !late && (s->cred != GSS_C_NO_CREDENTIAL || s->gss_name != GSS_C_NO_NAME);
    // The image carries no handle of this process: what cannot be exported
    // stays with the session here, and the caller keeps its handle.
    if (creds_stay || s->old_ctx != GSS_C_NO_CONTEXT || (s->ctx != GSS_C_NO_CONTEXT && !s->transferable) ||
        (s->ctx != GSS_C_NO_CONTEXT && !SNC_RESOLVED(ad, export_sec_context))) {
        // Nothing has been released yet, so the caller can go on with the session.
        SncPErrFunc(s, ad, SNCERR_NOT_AVAIL, "SncExportContext", "", 0, 0,
                    "Security context cannot be transferred in its current state", "state",
                    SncIStateName(s->state), 0, SNC_MOD_API, __LINE__, SNC_EO_TRACE | SNC_EO_TEXT | SNC_EO_ERRINFO);
        SncPApiTrace(s, "SncExportContext", SNCERR_NOT_AVAIL, 0);
        return SNCERR_NOT_AVAIL;
    }
    // Placed after the refusals because it releases things. It also leaves no credential or
    // imported name behind when the session has passed its handshake.
    SncPSessionCleanup(s, late, true);
    gss_buffer_desc token = {0, nullptr};
    // The token holds the context's keys: it is overwritten before release.
    auto dropToken = [&]() {
        if (token.value != nullptr)
            explicit_bzero(token.value, token.length);
        SncPReleaseBuffer(ad, "SncExportContext", __LINE__, &token);
    };
    if (s->ctx != GSS_C_NO_CONTEXT) {
        OM_uint32 minor = 0;
        // On success the context lives on in the token alone, and the library clears the handle it
        // was given.
        OM_uint32 major = SNC_GSS(ad, export_sec_context)(&minor, &s->ctx, &token);
        if (major != GSS_S_COMPLETE) {
            SncPErrFunc(s, ad, SNCERR_GSSAPI, "SncExportContext", "gss_export_sec_context", major, minor,
                        "Export of security context failed", "context", nullptr, 0, SNC_MOD_API, __LINE__,
                        SNC_EO_TRACE | SNC_EO_ERRINFO);
            // Called on failure too, in case the library had already filled in the token.
            dropToken();
            SncPApiTrace(s, "SncExportContext", SNCERR_GSSAPI, 0);
            return SNCERR_GSSAPI;
        }
        // A handle that survives a successful export is logged, but the export goes on.
        if (s->ctx != GSS_C_NO_CONTEXT)
            SncPDevTraceErr(SNC_MOD_API, __LINE__, "Huh? %s() fails -- persistent GSS-API object(s): %s %s",
                            "SncExportContext", "context", "");
    }
    *fix_proc = 0;
    size_t L = sizeof(SNC_EXPORT_IMAGE);
    size_t G = token.length, M = s->myname.exp != nullptr ? s->myname.exp_len : 0,
           P = s->peername.exp != nullptr ? s->peername.exp_len : 0;
    // Added in 64 bits because the parts could exceed what the 32-bit ctx_len can express. Such a
    // total is treated like a lack of memory.
    uint64_t total = (uint64_t)L + G + M + P;
    unsigned char *buf = total <= 0xffffffffu ? (unsigned char *)SncPXAlloc((size_t)total, true) : nullptr;
    // The context has already left the session, so simply returning would lose it. The token is
    // imported back into the same session, and the caller keeps a working handle with
    // SNCERR_NO_RESOURCE.
    if (buf == nullptr) {
        int fail = SNCERR_NO_RESOURCE;
        if (G > 0) {
            OM_uint32 minor = 0;
            OM_uint32 major = SNC_GSS(ad, import_sec_context)(&minor, &token, &s->ctx);
            if (major != GSS_S_COMPLETE) {
                SncPDevTraceErr(SNC_MOD_API, __LINE__,
                                "%s(): Memory shortage, malloc(%u) failed\n\tSecurity context lost!\n",
                                "SncExportContext", (unsigned)total);
                SncPErrFunc(s, ad, SNCERR_GSSAPI, "SncExportContext", "gss_import_sec_context", major, minor,
                            "Emergency re-import of security context failed", "context", nullptr, 0, SNC_MOD_API,
                            __LINE__, SNC_EO_TRACE | SNC_EO_ERRINFO);
                // Tells the caller that the context is gone, in contrast to a plain lack of memory
                // where the session survives.
                fail = SNCERR_GSSAPI;
            }
        }
        // The token may be erased only after the re-import has read it.
        dropToken();
        *fix_proc = 1;
        SncPApiTrace(s, "SncExportContext", fail, 0);
        return fail;
    }
    SNC_EXPORT_IMAGE img;
    // Clears padding and unused bytes too, so no leftover stack content gets into the image.
    memset(&img, 0, sizeof img);
    img.image_len = (uint32_t)L;
    img.token_len = (uint32_t)G;
    // Lets the importer recognise an image before it relies on other fields.
    img.magic = SNC_HDL_MAGIC;
    img.idx = s->idx;
    img.own_len = (uint32_t)M;
    img.peer_len = (uint32_t)P;
    img.transport = s->transport;
    img.state = s->state;
    img.role = s->role;
    img.auth_type = s->auth_type;
    img.mech = s->mech;
    img.flags = s->flags;
    img.conf_avail = s->conf_avail;
    img.integ_avail = s->integ_avail;
    img.qop_use = s->qop_use;
    img.qop_min = s->qop_min;
    img.qop_max = s->qop_max;
    img.qop_limit = s->qop_limit;
    img.qop_last_in = s->qop_last_in;
    img.peer_qop_min = s->peer_qop_min;
    img.peer_qop_max = s->peer_qop_max;
    img.peer_qop_use = s->peer_qop_use;
    img.frames_in = s->frames_in;
    img.frames_out = s->frames_out;
    img.refresh_watermark = s->refresh_watermark;
    img.peer_mech = s->peer_mech;
    img.peer_version = s->peer_version;
    img.transferable = s->transferable;
    img.request_pending = s->request_pending;
    img.was_established = s->was_established;
    snc_image_name(s->myname, img.own_kind, img.own_pr_type, img.own_name_offs, img.own_pr_offs, img.own_pr);
    snc_image_name(s->peername, img.peer_kind, img.peer_pr_type, img.peer_name_offs, img.peer_pr_offs, img.peer_pr);
    // Copies the full field and then ends it with a terminator, which snc_image_sane looks for.
    memcpy(img.peer_adapter, s->peer_adapter, sizeof img.peer_adapter);
    img.peer_adapter[sizeof img.peer_adapter - 1] = 0;
    // The order of the copies is the format. With a token of 500 bytes, an own name of 40 and a
    // peer name of 60, the names begin at L + 500 and L + 540 and the image ends at L + 600.
    memcpy(buf, &img, L);
    if (G > 0)
        memcpy(buf + L, token.value, G);
    if (M > 0)
        memcpy(buf + L + G, s->myname.exp, M);
    if (P > 0)
        memcpy(buf + L + G + M, s->peername.exp, P);
    // The separate token is erased, but the image still holds a copy of it and must be handled as
    // secret by the caller.
    dropToken();
    // The previous image goes only now that a new one is complete, so a failed export leaves it
    // intact. A pointer from an earlier export becomes invalid here.
    if (snc_export_buf != nullptr)
        SncPWipeFree(snc_export_buf, snc_export_buf_len);
    snc_export_buf = buf;
    snc_export_buf_len = (size_t)total;
    // An empty token in a state that should have a context is merely logged; SncImportContext
    // refuses such an image for an established session.
    if (s->state >= SNC_STATE_INITIATING && s->state <= SNC_STATE_ESTABLISHED && G == 0)
        SncPDevTraceErr(SNC_MOD_API, __LINE__, "%s(): Huh? Exported gssapi sec_context has 0 bytes?\n",
                        "SncExportContext");
    // No GSS-API release is needed: the context went into the token, and name and credential were
    // either released by the cleanup or ruled out by creds_stay.
    snc_session_free(s, false);
    *snc_hdl = nullptr;
    *ctx = snc_export_buf;
    *ctx_len = (unsigned)total;
    char result[128];
    snprintf(result, sizeof result, "%u bytes (snc=%u/me=%u/peer=%u  gssapi=%u)", (unsigned)total, (unsigned)L,
             (unsigned)M, (unsigned)P, (unsigned)G);
    SncPApiTrace(nullptr, "SncExportContext", 0, SNC_PK_TEXT | SNC_PK_OUT, "result", result, 0);
    if (ct_level >= 4)
        SncPHexDump("context", *ctx, *ctx_len, 0);
    return 0;
}

// Checks an exported name of the image and copies it into a record.
static int snc_import_name(SNC_XP_NAME *rec, const unsigned char *exp, uint32_t len, uint32_t kind, uint32_t prt,
                           uint32_t offs, uint32_t proffs, const char *pr)
{
    // The text must be terminated within its field. A type of 0 goes with offset 0, and types 1 to
    // 9 go with offset 2.
    if (memchr(pr, 0, SNC_PRNAME_SIZE) == nullptr || prt > 9 || (prt != 0 && proffs != 2) ||
        (prt == 0 && proffs != 0))
        return SNCERR_INTERNAL;
    // Length and kind must both be zero or both be set, the kind must be one of two, and the
    // offset may not point past the end. This also bounds the length before it is narrowed to 16
    // bits below.
    if (len > SNC_EXPNAME_MAX || (len == 0) != (kind == 0) || (len != 0 && kind != SNC_EXP_GSS && kind != SNC_EXP_CNAME) ||
        offs > len)
        return SNCERR_INTERNAL;
    if (len > 0) {
        // One byte more than the length is allocated for a terminator, which exp_len does not
        // count.
        rec->exp = (unsigned char *)SncPXAlloc(len + 1, false);
        if (rec->exp == nullptr)
            return SNCERR_NO_RESOURCE;
        memcpy(rec->exp, exp, len);
        rec->exp[len] = 0;
    }
    rec->exp_kind = kind;
    rec->exp_len = (uint16_t)len;
    rec->name_offs = (uint16_t)offs;
    rec->pr_type = prt;
    rec->pr_offs = (uint16_t)proffs;
    // Matches snc_image_sane, which accepts slot 0 alone.
    rec->idx = 0;
    memcpy(rec->pr_name, pr, SNC_PRNAME_SIZE);
    return 0;
}

// The fields of an image that no session of ours can hold.
static bool snc_image_sane(const SNC_EXPORT_IMAGE &m)
{
    // A session that is established or refreshing must bring a token, since it could not protect
    // data without a context. The upper bounds below also make sure that the narrowing casts in
    // SncImportContext lose nothing: peer_version, for example, is at most 255.
    bool established = m.state == SNC_STATE_ESTABLISHED || snc_refresh_state(m.state);
    return m.idx == 0 && m.transport == SNC_TRANSPORT_BUFFER && m.state <= SNC_STATE_ERROR &&
           m.role <= SNC_ACCEPT && m.auth_type <= 1 && m.flags <= SNC_FLAG_REFRESH && m.conf_avail <= 1 &&
           m.integ_avail <= 1 && m.qop_use <= 3 && m.qop_min <= 3 && m.qop_max <= 3 && m.qop_limit <= 3 &&
           m.qop_last_in <= 3 && m.qop_min <= m.qop_max && m.qop_use <= m.qop_max && m.peer_qop_min <= 3 &&
           m.peer_qop_max <= 3 && m.peer_qop_use <= 3 && m.refresh_watermark >= -1 && m.peer_version <= 255 &&
           m.transferable <= 1 && m.request_pending <= 1 && m.was_established <= 1 &&
           memchr(m.peer_adapter, 0, sizeof m.peer_adapter) != nullptr && (!established || m.token_len > 0);
}

int SncImportContext(const void *ctx, unsigned ctx_len, SNC_HDL *snc_hdl)
{
    SncPDevTrace(3, "->> %s(ctx=%p, ctx_len=%u)\n", "SncImportContext", ctx, ctx_len);
    if (ct_level >= 4)
        SncPHexDump("context", ctx, ctx_len, 0);
    int rc = snc_avail();
    if (rc == 0 && (ctx == nullptr || ctx_len == 0 || snc_hdl == nullptr))
        rc = SNCERR_FUNC_ARGS;
    if (rc != 0) {
        SncPApiTrace(nullptr, "SncImportContext", rc, 0);
        return rc;
    }
    *snc_hdl = nullptr;
    const size_t L = sizeof(SNC_EXPORT_IMAGE);
    SNC_EXPORT_IMAGE img;
    // The fixed part is copied only when the input is long enough to contain it.
    if (ctx_len < L) {
        SncPDevTraceErr(SNC_MOD_API, __LINE__, "%s(): context_len=%u < sizeof(SNC_HDL)=%u !\n", "SncImportContext",
                        ctx_len, (unsigned)L);
        rc = SNCERR_FUNC_ARGS;
    } else {
        memcpy(&img, ctx, L);
        // The tests build on one another: the mark, then the size of the fixed part, then the sum
        // of the lengths, then the values. The sum is formed in 64 bits so that it cannot wrap,
        // and once it equals ctx_len the token and both names lie inside the input.
        if (img.magic != SNC_HDL_MAGIC) {
            SncPDevTraceErr(SNC_MOD_API, __LINE__,
                            "%s(): invalid magic number? Is this really an\n    exported context? (context=%p,len=%u)\n",
                            "SncImportContext", ctx, ctx_len);
            rc = SNCERR_INTERNAL;
        } else if (img.image_len != L) {
            SncPDevTraceErr(SNC_MOD_API, __LINE__, "%s(): Cannot import context --\nsizeof(SNC_HDL_DESC)=%u, but context says %u\n",
                            "SncImportContext", (unsigned)L, img.image_len);
            rc = SNCERR_INTERNAL;
        } else if ((uint64_t)L + img.token_len + img.own_len + img.peer_len != ctx_len) {
            SncPDevTraceErr(SNC_MOD_API, __LINE__,
                            "%s(): Bit rot?!  context should be %u bytes\n\t(snc=%u, gss=%u + me=%u + peer=%u), but it is %u\n",
                            "SncImportContext",
                            (unsigned)((uint64_t)L + img.token_len + img.own_len + img.peer_len), (unsigned)L,
                            img.token_len, img.own_len, img.peer_len, ctx_len);
            rc = SNCERR_INTERNAL;
        } else if (!snc_image_sane(img) || SncPAdapter(img.idx) == nullptr) {
            SncPDevTraceErr(SNC_MOD_API, __LINE__, "%s(): exported context holds impossible values\n",
                            "SncImportContext");
            rc = SNCERR_INTERNAL;
        }
    }
    SNC_HDL s = nullptr;
    if (rc == 0) {
        // Allocated after the image has passed its tests, so a rejected image costs no cleanup.
        s = (SNC_HDL)SncPXAlloc(sizeof(SNC_HDL_DESC), true);
        if (s == nullptr)
            rc = SNCERR_NO_RESOURCE;
    }
    const unsigned char *p = (const unsigned char *)ctx;
    if (rc == 0) {
        s->magic = SNC_HDL_MAGIC;
        s->idx = img.idx;
        s->transport = img.transport;
        s->state = img.state;
        s->role = img.role;
        s->auth_type = img.auth_type;
        s->mech = img.mech;
        // The wider image fields are narrowed here, within the ranges that snc_image_sane has
        // enforced.
        s->flags = (uint16_t)img.flags;
        s->conf_avail = (unsigned char)img.conf_avail;
        s->integ_avail = (unsigned char)img.integ_avail;
        s->qop_use = img.qop_use;
        s->qop_min = img.qop_min;
        s->qop_max = img.qop_max;
        s->qop_limit = img.qop_limit;
        s->qop_last_in = img.qop_last_in;
        s->peer_qop_min = img.peer_qop_min;
        s->peer_qop_max = img.peer_qop_max;
        s->peer_qop_use = img.peer_qop_use;
        s->frames_in = img.frames_in;
        s->frames_out = img.frames_out;
        s->refresh_watermark = img.refresh_watermark;
        s->peer_mech = img.peer_mech;
        s->peer_version = (unsigned char)img.peer_version;
        s->transferable = img.transferable != 0;
        s->request_pending = img.request_pending != 0;
        s->was_established = img.was_established != 0;
        memcpy(s->peer_adapter, img.peer_adapter, sizeof s->peer_adapter);
        // The own name lies behind the token and the peer name behind the own name, in the order
        // in which SncExportContext wrote them.
        rc = snc_import_name(&s->myname, p + L + img.token_len, img.own_len, img.own_kind, img.own_pr_type,
                             img.own_name_offs, img.own_pr_offs, img.own_pr);
        if (rc == 0)
            rc = snc_import_name(&s->peername, p + L + img.token_len + img.own_len, img.peer_len, img.peer_kind,
                                 img.peer_pr_type, img.peer_name_offs, img.peer_pr_offs, img.peer_pr);
        if (rc == SNCERR_INTERNAL)
            SncPDevTraceErr(SNC_MOD_API, __LINE__, "%s(): exported context holds a defective name\n",
                            "SncImportContext");
    }
    // The context is imported last. If memory or a name fails earlier, no GSS-API object exists
    // yet, and the cleanup below can do without the library.
    if (rc == 0 && img.token_len > 0) {
        SNC_ADAPTER *ad = SncPAdapter(img.idx);
        // The token is not copied but points into the caller's input, which therefore has to stay
        // in place during the call.
        gss_buffer_desc token = {img.token_len, (void *)(p + L)};
        // Preset to failure, so an adapter that lacks the import function ends in the same error
        // path.
        OM_uint32 minor = 0, major = GSS_S_FAILURE;
        if (SNC_RESOLVED(ad, import_sec_context))
            major = SNC_GSS(ad, import_sec_context)(&minor, &token, &s->ctx);
        if (major != GSS_S_COMPLETE) {
            // Whatever a failed import left in the handle must not be taken for a context.
            s->ctx = GSS_C_NO_CONTEXT;
            // Reported without the session, which is about to be freed together with its error
            // record.
            SncPErrFunc(nullptr, ad, SNCERR_GSSAPI, "SncImportContext", "gss_import_sec_context", major, minor,
                        "Import of security context failed", "context", nullptr, img.token_len, SNC_MOD_API, __LINE__,
                        SNC_EO_TRACE | SNC_EO_ERRINFO);
            rc = SNCERR_GSSAPI;
        }
    }
    if (rc != 0 && s != nullptr) {
        // GSS-API release is switched off because no context is held on these paths and the image
        // brought no credential or imported name.
        snc_session_free(s, false);
        s = nullptr;
    }
    if (rc == 0) {
        snc_clear_call(s);
        *snc_hdl = s;
    }
    char in[128];
    // The image lengths may be read only if the input was long enough to fill the struct;
    // otherwise 0 is printed.
    snprintf(in, sizeof in, "%u bytes (snc=%u/me=%u/peer=%u  gssapi=%u)", ctx_len, (unsigned)L,
             rc == 0 || ctx_len >= L ? img.own_len : 0, rc == 0 || ctx_len >= L ? img.peer_len : 0,
             rc == 0 || ctx_len >= L ? img.token_len : 0);
    SncPApiTrace(nullptr, "SncImportContext", rc, SNC_PK_TEXT | SNC_PK_IN | SNC_PK(1, SNC_PK_PTR | SNC_PK_OUT),
                 "input context", in, 0, "snc_hdl", s, 0);
    return rc;
}

// ---- error information ----

int SncErrorInformation(SNC_HDL snc_hdl, int rc, SNC_ERROR_INFO *info)
{
    // The return value tells whether details were found; the failure asked about is described in
    // info. The handle is checked without snc_session, so asking does not reset the figures of the
    // failed call.
    int r = snc_avail();
    if (r == 0 && info == nullptr)
        r = SNCERR_FUNC_ARGS;
    SNC_HDL s = nullptr;
    if (r == 0) {
        // Text fields start out as empty strings, so a caller can print them even when no details
        // turn up.
        static const char empty[] = "";
        info->err_name = info->snc_function = info->gss_function = info->err_description = info->err_text =
            info->gss_major_text = info->gss_minor_text = info->adapter_description = info->param_text = empty;
        info->line = 0;
        info->rc = 0;
        SNC_HDL h = snc_hdl;
        if (h == nullptr) {
            SNC_ADAPTER *ad = SncPAdapter(0);
            h = ad != nullptr ? ad->default_hdl : nullptr;
        }
        if (!SncPValidHdl(h))
            r = SNCERR_BAD_SNC_HDL;
        else
            s = h;
    }
    // The record must belong to the code the caller asks about. Details of a different failure are
    // not passed off as an explanation of this one.
    if (r == 0 && (s->err == nullptr || s->err->code != rc))
        r = SNCERR_NOT_AVAIL;
    if (r == 0) {
        // The texts are not copied. They belong to the session's error record and must be used
        // before that record is replaced or the session closed.
        SNC_ERR_REC *e = s->err;
        info->err_name = SncErrorName(e->code);
        info->snc_function = e->snc_function;
        info->gss_function = e->gss_function;
        info->err_description = SncErrorDescription(e->code);
        info->err_text = e->err_text;
        info->gss_major_text = e->major_text;
        info->gss_minor_text = e->minor_text;
        info->adapter_description = e->adapter_descr;
        // A parameter that is not text is left out, as it could not be printed as a string.
        info->param_text = e->param_is_text ? e->param_text : "";
        info->line = (unsigned)e->line;
        info->rc = e->code;
    }
    return r;
}

unsigned char SncGetErrorText(SNC_HDL snc_hdl, int number, char *buffer, unsigned buffer_len)
{
    int rc = snc_avail();
    if (rc == 0 && (buffer == nullptr || buffer_len == 0))
        rc = SNCERR_FUNC_ARGS;
    SNC_HDL s = nullptr;
    // Here a null handle is an error; the default session does not step in as it does in
    // SncErrorInformation.
    if (rc == 0 && !SncPValidHdl(snc_hdl))
        rc = SNCERR_BAD_SNC_HDL;
    else if (rc == 0)
        s = snc_hdl;
    if (rc != 0) {
        SncPApiTrace(nullptr, "SncGetErrorText", rc, 0);
        return 0;
    }
    const char *text = nullptr;
    if (s->err != nullptr) {
        // Number 0 selects the major text and 1 the minor text if it is not empty. This allows a
        // loop that counts up until the result is 0, without printing a blank line.
        if (number == 0)
            text = s->err->major_text;
        else if (number == 1 && s->err->minor_text[0] != 0)
            text = s->err->minor_text;
    }
    // The buffer is left untouched in this case, so the caller must go by the result.
    if (text == nullptr)
        return 0;
    // A text that does not fit is cut, and the call still reports success.
    snc_copy_name(text, buffer, buffer_len);
    return 1;
}

// ---- one-byte character forms ----

int SncInitU(int prg, const char *ini_fname, unsigned char *sec_avail, unsigned char *second)
{
    (void)second;
    // The fourth argument is accepted but has no influence on the result.
    return SncInit(prg, ini_fname, sec_avail);
}
// These forms take the same char strings as the calls they wrap, so nothing is converted, and
// pointers they return are subject to the same lifetime rules.
int SncSetTraceFileU(FILE *stream) { return SncSetTraceFile(stream); }
const char *SncErrorNameU(int code) { return SncErrorName(code); }
const char *SncErrorDescriptionU(int code) { return SncErrorDescription(code); }
int SncErrorInformationU(SNC_HDL snc_hdl, int rc, SNC_ERROR_INFO *error_info)
{
    // Clears the process's error state before the query, which the plain form does not do.
    ErrClear();
    return SncErrorInformation(snc_hdl, rc, error_info);
}
unsigned char SncGetErrorTextU(SNC_HDL snc_hdl, int number, char *buffer, unsigned buffer_len)
{
    // Reduces the result to exactly 0 or 1.
    return SncGetErrorText(snc_hdl, number, buffer, buffer_len) ? 1 : 0;
}
int SncSetMyNameU(SNC_HDL snc_hdl, const char *myname) { return SncSetMyName(snc_hdl, myname); }
int SncGetIdentityU(SNC_HDL snc_hdl, char *name_buf, unsigned name_len_max, int role, int check, unsigned *lifetime)
{
    return SncGetIdentity(snc_hdl, name_buf, name_len_max, role, check, lifetime);
}
int SncGetMyNameU(SNC_HDL snc_hdl, char **myname) { return SncGetMyName(snc_hdl, myname); }
int SncSessionAcceptFromU(SNC_HDL snc_hdl, unsigned buf_size_hint, const char *from_name)
{
    return SncSessionAcceptFrom(snc_hdl, buf_size_hint, from_name);
}
int SncSessionInitiatorU(SNC_HDL snc_hdl, int auth_type, unsigned buf_size_hint, const char *target)
{
    return SncSessionInitiator(snc_hdl, auth_type, buf_size_hint, target);
}
int SncGetAdapterNameU(SNC_HDL snc_hdl, unsigned slot, char *name, unsigned max_len)
{
    return SncGetAdapterName(snc_hdl, slot, name, max_len);
}
int SncGetPeerAdapterNameU(SNC_HDL snc_hdl, char *name, unsigned max_len)
{
    return SncGetPeerAdapterName(snc_hdl, name, max_len);
}
// The pointer leads into the session, as with SncGetPeerName, and is not a converted copy.
int SncGetPeerNameU(SNC_HDL snc_hdl, char **peer_name) { return SncGetPeerName(snc_hdl, peer_name); }
int SncAclKeyToNameU(const void *aclkey, unsigned aclkey_len, char **p_name)
{
    return SncAclKeyToName(aclkey, aclkey_len, p_name);
}
int SncNameToAclKeyU(const char *name, void **aclkey, unsigned *aclkey_len)
{
    // Uses the same shared record as the plain form, so a call through either one replaces the
    // other's result.
    return SncNameToAclKey(name, aclkey, aclkey_len);
}
int SncSetParamU(int parameter, const char *value) { return SncSetParam(parameter, value); }
int SncGetParamU(int parameter, const char **value, unsigned *length) { return SncGetParam(parameter, value, length); }
