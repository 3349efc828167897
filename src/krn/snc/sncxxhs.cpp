// SNC handshake and data protection: the frame writer that decides what a
// session sends next, the frame reader that acts on one received frame, the
// security-context handshake, its refresh before the context expires, and
// the protection of data at the session's quality of protection. Part of the
// sncxxall unit.
#include <cstring>

#include "dptrace.h"
#include "sncxxint.h"

// Runs a session as a state machine with one entry for sending and one for receiving. SncPFrameOut
// picks the next frame from the state and, once established, protects the caller's data;
// SncPFrameIn parses one frame, checks it against role and state, and delivers data or advances
// the handshake, possibly with an answer in out. Both reach SncPEstablishContext, which performs
// one token step and settles peer identity and available protection. SncPReplaceContext prepares a
// refresh, during which the initiator holds both ctx and old_ctx. The refresh flag and
// request_pending tie requests, answers and acknowledgements together.
#define HS_MOD SNC_MOD_ALL

// Supplementary bits that mark a token as replayed, old, out of sequence or
// behind a gap: the message must not be taken as genuine.
#define SNC_SUPP_REPLAY (GSS_S_DUPLICATE_TOKEN | GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN | GSS_S_GAP_TOKEN)

// Leaves the descriptor empty in every case, so it can be released again or reused. Without an
// adapter the library is not called and the descriptor is merely cleared.
void SncPReleaseBuffer(SNC_ADAPTER *ad, const char *caller, int line, gss_buffer_t buf)
{
    if (buf == nullptr)
        return;
    if ((buf->value != nullptr || buf->length != 0) && ad != nullptr) {
        OM_uint32 minor = 0;
        // Taken before the call because the library resets the length when it releases the buffer,
        // and the error record still reports it.
        size_t len = buf->length;
        OM_uint32 major = SNC_GSS(ad, release_buffer)(&minor, buf);
        // A failed cleanup is traced without a session, so it does not alter the result of the
        // operation that is being cleaned up.
        if (major != GSS_S_COMPLETE)
            SncPErrFunc(nullptr, ad, SNCERR_PLAUSI, caller, "gss_release_buffer", major, minor,
                        "Cleanup: trying to release buffer failed", "gss_buffer_desc", nullptr, len, SNC_MOD_ALL, line,
                        SNC_EO_TRACE);
    }
    buf->value = nullptr;
    buf->length = 0;
}

// Overwrites a buffer of the GSS-API library before releasing it: it held
// plaintext or context material.
static void snc_wipe_release(SNC_ADAPTER *ad, const char *caller, int line, gss_buffer_t buf)
{
    // explicit_bzero is used because a plain memset just before the release could be optimised
    // away.
    if (buf->value != nullptr && buf->length != 0)
        explicit_bzero(buf->value, buf->length);
    SncPReleaseBuffer(ad, caller, line, buf);
}

void SncPDeleteContext(SNC_ADAPTER *ad, const char *caller, int line, gss_ctx_id_t *ctx)
{
    // Callers need not know whether a context exists: a null pointer or an empty handle is a
    // no-op.
    if (ctx == nullptr || *ctx == GSS_C_NO_CONTEXT)
        return;
    if (ad != nullptr) {
        OM_uint32 minor = 0;
        // The call may change the handle, so its old value is kept for the trace. Afterwards the
        // handle is cleared even if the deletion failed, and it is never passed to the library
        // twice.
        gss_ctx_id_t old = *ctx;
        OM_uint32 major = SNC_GSS(ad, delete_sec_context)(&minor, ctx, GSS_C_NO_BUFFER);
        if (major != GSS_S_COMPLETE)
            SncPReleaseFailed(ad, caller, line, "gss_delete_sec_context", major, minor,
                              "Cleanup: trying to delete security context failed", "gss_ctx_id_t", (void *)old);
    }
    *ctx = GSS_C_NO_CONTEXT;
}

// An expired context is no error here: the result is 0 with *seconds = 0. Callers therefore have
// to look at the lifetime as well as at the return code.
int SncPContextTime(SNC_HDL s, SNC_ADAPTER *ad, OM_uint32 *seconds)
{
    *seconds = 0;
    // The state must already be ESTABLISHED, which is why SncPEstablishContext sets it before it
    // asks for the lifetime.
    if (s->state != SNC_STATE_ESTABLISHED || ad == nullptr)
        return SNCERR_INTERNAL;
    OM_uint32 minor = 0, t = 0;
    OM_uint32 major = SNC_GSS(ad, context_time)(&minor, s->ctx, &t);
    int rc = 0;
    const char *note = "";
    if (major == GSS_S_COMPLETE) {
        *seconds = t;
        if (t == 0)
            note = "(expired)";
    } else if (GSS_ROUTINE_ERROR(major) == GSS_S_CONTEXT_EXPIRED ||
               GSS_ROUTINE_ERROR(major) == GSS_S_CREDENTIALS_EXPIRED) {
        note = "(expired)";
    } else {
        char ptr[40];
        snprintf(ptr, sizeof ptr, "ptr: %p", (void *)s->ctx);
        SncPErrFunc(s, ad, SNCERR_GSSAPI, "SncPContextTime", "gss_context_time", major, minor,
                    "Inquiring for remaining lifetime of security context", "gss_ctx_id_t", ptr, 0, HS_MOD, __LINE__,
                    SNC_EO_TRACE | SNC_EO_TEXT | SNC_EO_ERRINFO);
        rc = SNCERR_GSSAPI;
        note = "?!";
    }
    SncPDevTrace(4, "      %s: remaining context lifetime %s %s\n", "SncPContextTime", SncPCredLifetime(*seconds),
                 note);
    return rc;
}

// What a failed handshake leaves: no context, state ERROR for good.
static void snc_hs_cleanup(SNC_HDL s, SNC_ADAPTER *ad, gss_buffer_t output)
{
    SncPDeleteContext(ad, "SncPEstablishContext", __LINE__, &s->ctx);
    SncPDeleteContext(ad, "SncPEstablishContext", __LINE__, &s->old_ctx);
    if (output != nullptr)
        SncPReleaseBuffer(ad, "SncPEstablishContext", __LINE__, output);
    s->transferable = true;
    s->state = SNC_STATE_ERROR;
}

// Used for failures that the checks here find and not the library, hence the empty function name
// and zero status values. It returns rc so that a caller can report, clean up and leave in one
// statement.
static int snc_hs_fail(SNC_HDL s, SNC_ADAPTER *ad, gss_buffer_t output, int rc, const char *text)
{
    SncPErrFunc(s, ad, rc, "SncPEstablishContext", "", 0, 0, text, "peer", s->peername.pr_name, 0, HS_MOD, __LINE__,
                SNC_EO_TRACE | SNC_EO_TEXT | SNC_EO_ERRINFO);
    snc_hs_cleanup(s, ad, output);
    return rc;
}

// Performs one token step. A result of 0 means either that the state is now ESTABLISHED or that it
// is unchanged and another peer token is needed, so the caller must test the state. A token in
// output belongs to the caller, who releases it; after a failed step it is already released.
int SncPEstablishContext(SNC_HDL s, const gss_buffer_t input, gss_buffer_t output)
{
    SNC_ADAPTER *ad = SncPAdapter(s->idx);
    output->length = 0;
    output->value = nullptr;
    if (ad == nullptr)
        return SNCERR_INTERNAL;
    OM_uint32 req = GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
    // Mutual authentication is requested if the adapter offers it and the session asks for it. The
    // same bit is compared with the granted flags once the context is complete.
    if (ad->hdr.mutual_auth && s->auth_type == 1)
        req |= GSS_C_MUTUAL_FLAG;
    if (ad->hdr.replay_detect)
        req |= GSS_C_REPLAY_FLAG;
    // Remembered now because the flag is cleared as soon as the context completes, while the peer
    // check further down still needs it to choose its error code.
    bool refreshing = (s->flags & SNC_FLAG_REFRESH) != 0;
    // An empty token counts as none. This marks the initiator's first step, and the end of the
    // function uses it to decide whether the old context may go.
    gss_buffer_t in = input != nullptr && input->length != 0 ? input : GSS_C_NO_BUFFER;
    OM_uint32 minor = 0, major, ret = 0, lt = 0;
    const char *fn;
    if (s->role == SNC_INITIATE) {
        fn = "gss_init_sec_context";
        // A negative setting asks for an unlimited lifetime.
        OM_uint32 want = snc_req_lifetime < 0 ? GSS_C_INDEFINITE : (OM_uint32)snc_req_lifetime;
        major = SNC_GSS(ad, init_sec_context)(&minor, s->cred, &s->ctx, s->gss_name, GSS_C_NO_OID, req, want,
                                               GSS_C_NO_CHANNEL_BINDINGS, in, nullptr, output, &ret, &lt);
    } else if (s->role == SNC_ACCEPT) {
        fn = "gss_accept_sec_context";
        gss_name_t src = GSS_C_NO_NAME;
        major = SNC_GSS(ad, accept_sec_context)(&minor, &s->ctx, s->cred, in, GSS_C_NO_CHANNEL_BINDINGS, &src, nullptr,
                                                 output, &ret, &lt, nullptr);
        // A source name from an earlier step is replaced only if the library delivers a new one.
        // The session owns the name until the handshake ends.
        if (src != GSS_C_NO_NAME) {
            SncPReleaseName(ad, "SncPEstablishContext", __LINE__, &s->gss_name);
            s->gss_name = src;
        }
    } else {
        return SNCERR_INTERNAL;
    }
    // Compared as a whole: "continue" together with any other bit does not match and ends in the
    // failure branch. On this path credential and name are kept, because the next step needs them.
    if (major == GSS_S_CONTINUE_NEEDED) {
        s->transferable = false;
        return 0;
    }
    int rc = 0;
    if (major != GSS_S_COMPLETE) {
        // Any supplementary bit besides "continue" (a replayed or old token)
        // fails the handshake as an error would.
        rc = SNCERR_GSSAPI;
        // Filled on the acceptor's side at most. Since peer may point into it, it is freed only
        // after the error has been reported.
        SNC_XP_NAME shown = {};
        const char *pname = s->role == SNC_INITIATE ? "target" : "source";
        const char *peer = s->peername.pr_name;
        if (s->role == SNC_INITIATE) {
            SncPDevTraceErr(HS_MOD, __LINE__, "%s() failed for target='%.260s'\n", fn, s->peername.pr_name);
        } else if (s->gss_name != GSS_C_NO_NAME) {
            // The claimed source is only reported; it never becomes the peer name.
            if (SncPDisplayGSSName(s, s->idx, s->gss_name, &shown) == 0)
                peer = shown.pr_name;
        }
        SncPErrFunc(s, ad, rc, "SncPEstablishContext", fn, major, minor, "Unable to establish the security context",
                    pname, peer, 0, HS_MOD, __LINE__, SNC_EO_TRACE | SNC_EO_TEXT | SNC_EO_ERRINFO);
        SncPFreeXPName(&shown);
        snc_hs_cleanup(s, ad, output);
    } else {
        s->state = SNC_STATE_ESTABLISHED;
        s->flags &= (uint16_t)~SNC_FLAG_REFRESH;
        OM_uint32 life = 0;
        rc = SncPContextTime(s, ad, &life);
        if (rc != 0) {
            snc_hs_cleanup(s, ad, output);
        } else if (life == 0) {
            // An expired context would be useless for the first message, so the handshake fails
            // here and not at the first data frame.
            rc = snc_hs_fail(s, ad, output, SNCERR_CONTEXT_EXPIRED, "Security context expired at establishment");
        } else {
            // A lifetime that does not exceed the watermark halves it: at the
            // watermark itself the next send would refresh again at once, and
            // a refreshed context of the same lifetime would loop for ever.
            if (life != GSS_C_INDEFINITE && s->refresh_watermark >= 0 && life <= (OM_uint32)s->refresh_watermark)
                s->refresh_watermark = (int32_t)(life / 2);
            // A negative watermark switches the refresh check in snc_data_step off.
            if (s->peer_version <= 1)
                s->refresh_watermark = -1;
            // The acceptor learns its peer from the context, whereas the initiator named its
            // target itself. The lambda lets several checks leave early while the common code
            // below still runs with their result.
            if (s->role == SNC_ACCEPT)
                rc = [&]() {
                    if (s->gss_name == GSS_C_NO_NAME)
                        return snc_hs_fail(s, ad, output, SNCERR_AUTH_FAILED, "No source name after authentication");
                    SNC_XP_NAME peer = {};
                    int r = SncPExportGSSName(s, s->idx, &s->gss_name, &peer, true, true);
                    if (r != 0) {
                        snc_hs_cleanup(s, ad, output);
                        return r;
                    }
                    // A known peer, for instance from the handshake that a refresh replaces, must
                    // be the one that authenticated now. The stored name stays and the new copy is
                    // freed, on a match as on a mismatch.
                    if (s->peername.exp != nullptr) {
                        bool equal = false;
                        r = SncPCompareXPName(&s->peername, &peer, &equal);
                        if (r == 0 && !equal) {
                            r = refreshing ? SNCERR_REFRESH_WRONG_CRED : SNCERR_AUTH_MISMATCH;
                            SncPDevTrace(1,
                                         "%s%s(): %s -- wrong peer!\n   expecting   = \"%.260s\"\n"
                                         "   but peer is = \"%.260s\"\n",
                                         snc_error_tag, "SncPEstablishContext", SncErrorName(r), s->peername.pr_name,
                                         peer.pr_name);
                            SncPErrFunc(s, ad, r, "SncPEstablishContext", "", 0, 0,
                                        "Authenticated peer differs from the expected peer", "peer", peer.pr_name, 0,
                                        HS_MOD, __LINE__, SNC_EO_TEXT | SNC_EO_ERRINFO);
                        } else if (r == 0) {
                            SncPDevTrace(2, "  %s(): %s authentication succeeded for\n    peer = \"%.260s\"\n",
                                         "SncPEstablishContext", refreshing ? "refresh" : "requested",
                                         peer.pr_name);
                        }
                        SncPFreeXPName(&peer);
                        // Covers a failed comparison as well as a mismatch: a peer that could not
                        // be compared is not accepted.
                        if (r != 0)
                            snc_hs_cleanup(s, ad, output);
                        return r;
                    }
                    // Without an expectation the authenticated name becomes the peer name.
                    // Ownership moves to the session, so peer is not freed here, and later
                    // refreshes are measured against it.
                    SncPFreeXPName(&s->peername);
                    s->peername = peer;
                    return 0;
                }();
        }
        if (rc == 0) {
            SncPDevTrace(3, "%s(): Security context established, lifetime %s\n      peer=\"%.260s\"\n",
                         "SncPEstablishContext", SncPCredLifetime(life), s->peername.pr_name);
            s->integ_avail = (ret & GSS_C_INTEG_FLAG) != 0;
            s->conf_avail = (ret & GSS_C_CONF_FLAG) != 0;
            // The levels are those of snc_data_step: 3 encrypts, 2 adds an integrity token, 1
            // sends plain data. The best one the granted services allow becomes the limit.
            s->qop_limit = s->conf_avail ? 3 : s->integ_avail ? 2 : 1;
            s->transferable = ad->hdr.ctx_transfer != 0;
            // The library may grant less than was requested. A session that uses level 3 without
            // confidentiality, or level 2 or 3 without integrity, ends here before any data is
            // sent under the new context.
            if (((req & GSS_C_MUTUAL_FLAG) && !(ret & GSS_C_MUTUAL_FLAG)) || (s->qop_use >= 3 && !s->conf_avail) ||
                (s->qop_use >= 2 && !s->integ_avail))
                rc = snc_hs_fail(s, ad, output, SNCERR_MISSING_FEATURE,
                                 "Established context lacks requested protection services");
            else
                s->was_established = true;
        }
        // The new context stands. When it stands on the acceptor's answer,
        // that answer came behind everything the acceptor protected with the
        // old context, and the old one has served. One that stands on the
        // initiator's own first token (no mutual authentication) has not
        // reached the acceptor yet: the old one stays until the acceptor
        // shows it took the new one.
        if (rc == 0 && in != GSS_C_NO_BUFFER)
            SncPDeleteContext(ad, "SncPEstablishContext", __LINE__, &s->old_ctx);
    }
    // Reached after success and after failure, but not while another token is awaited. The next
    // handshake therefore finds no credential left over from this one.
    SncPReleaseName(ad, "SncPEstablishContext", __LINE__, &s->gss_name);
    SncPReleaseCred(ad, "SncPEstablishContext", __LINE__, &s->cred);
    return rc;
}

// Drops what the finished handshake left and restarts the session for a new one. On success the
// state is new_state, which SncPFrameOut or snc_init turns into the running state; on failure it
// is ERROR.
int SncPReplaceContext(SNC_HDL s, unsigned new_state)
{
    SNC_ADAPTER *ad = SncPAdapter(s->idx);
    // In SncPEstablishContext a missing peer name means that whoever authenticates is adopted. A
    // refresh must not change the peer, so it is refused without a name to compare with.
    if (s->role == SNC_ACCEPT && s->peername.exp == nullptr && new_state == SNC_STATE_DO_ACC_REFR) {
        SncPDevTraceErr(HS_MOD, __LINE__, "%s(): BUG! peer aclkey requiredto validate refresh!\n",
                        "SncPReplaceContext");
        s->state = SNC_STATE_ERROR;
        return SNCERR_INTERNAL;
    }
    unsigned role;
    int usage;
    switch (new_state) {
    case SNC_STATE_DO_INITIATE:
    case SNC_STATE_DO_INI_REFR:
        role = SNC_INITIATE;
        usage = GSS_C_INITIATE;
        break;
    case SNC_STATE_DO_ACCEPT:
    case SNC_STATE_DO_ACC_REFR:
        role = SNC_ACCEPT;
        usage = GSS_C_ACCEPT;
        break;
    default:
        s->state = SNC_STATE_ERROR;
        return SNCERR_INTERNAL;
    }
    // An initiator's refresh keeps the context it replaces: what the acceptor
    // sent before it sees the new token is protected with the old one.
    SncPDeleteContext(ad, "SncPReplaceContext", __LINE__, &s->old_ctx);
    if (new_state == SNC_STATE_DO_INI_REFR) {
        s->old_ctx = s->ctx;
        s->ctx = GSS_C_NO_CONTEXT;
    }
    // After the move above ctx is empty for an initiator's refresh and this does nothing. In the
    // other cases it deletes the context in use.
    SncPDeleteContext(ad, "SncPReplaceContext", __LINE__, &s->ctx);
    SncPReleaseCred(ad, "SncPReplaceContext", __LINE__, &s->cred);
    SncPReleaseName(ad, "SncPReplaceContext", __LINE__, &s->gss_name);
    s->state = SNC_STATE_NONE;
    bool refresh = new_state == SNC_STATE_DO_INI_REFR || new_state == SNC_STATE_DO_ACC_REFR;
    // The mark goes out with the frames of the new handshake and tells SncPEstablishContext that a
    // changed peer is a refresh error.
    if (refresh)
        s->flags |= SNC_FLAG_REFRESH;
    else
        s->flags &= (uint16_t)~SNC_FLAG_REFRESH;
    // A new handshake that is no refresh may authenticate another peer.
    if (!refresh)
        s->was_established = false;
    // Carried across the session start, because the request outlives the replaced context and
    // decides at the end of the handshake whether an acknowledgement is sent.
    bool pending = s->request_pending;
    // An existing output buffer passes its usable size on; otherwise the default applies.
    int rc = SncPSessionStart(s, s->obuf.usable != 0 ? (unsigned)s->obuf.usable : SNC_DEFAULT_BUFSIZE, role, usage);
    s->request_pending = pending;
    if (rc != 0) {
        s->state = SNC_STATE_ERROR;
        return rc;
    }
    s->state = new_state;
    return 0;
}

// ---- writer ----

// Writes a frame without token or data; a session that cannot say it is over.
static int snc_control_frame(SNC_HDL s, SNC_BUFFER *out, unsigned type, unsigned flags, unsigned *status)
{
    // Token and data are null, so the presence rules accept only types that may go without both.
    // The status bit is added and not assigned, so bits set before survive.
    int rc = SncPMakeFrame(s, nullptr, 0, nullptr, 0, type, flags, nullptr, out);
    if (rc != 0) {
        s->state = SNC_STATE_ERROR;
        return rc;
    }
    *status |= SNC_ST_FRAME;
    return 0;
}

// A handshake frame: the token, and the own adapter name as data.
static int snc_write_token(SNC_HDL s, SNC_BUFFER *out, const gss_buffer_desc *token, unsigned type,
                           unsigned flags, const SNC_EXT_FIELD *ext)
{
    char net[SNC_ADAPTER_NAME_SIZE];
    // An empty name is allowed: the data part is optional in INIT and ACCEPT. The peer stores the
    // name through snc_peer_adapter.
    size_t n = SncPStringToNet(SncPOwnAdapterName(s), 0, net, sizeof net);
    return SncPMakeFrame(s, token->value, token->length, net, n, type, flags, ext, out);
}

// The first INIT of a handshake names the acceptor the initiator expects.
static int snc_write_init(SNC_HDL s, SNC_BUFFER *out, const gss_buffer_desc *token, unsigned flags)
{
    SNC_EXT_FIELD ext[SNC_FRAME_EXT_FIELDS] = {};
    // The handshake goes on without the name; the acceptor then finds no field 0 and skips its
    // target comparison.
    if (s->peername.exp == nullptr) {
        SncPDevTraceErr(HS_MOD, __LINE__, "OOPS!: Where is my canonical peer name?\n");
        return snc_write_token(s, out, token, FR_INIT, flags, nullptr);
    }
    ext[0].ptr = s->peername.exp;
    ext[0].len = s->peername.exp_len;
    return snc_write_token(s, out, token, FR_INIT, flags, ext);
}

// The caller sets INITIATING or INI_REFR first. SncPEstablishContext leaves that state if an
// answer is needed or moves on to ESTABLISHED, and the returned status follows from it.
static int snc_handshake_step(SNC_HDL s, SNC_BUFFER *out, unsigned *status)
{
    SNC_ADAPTER *ad = SncPAdapter(s->idx);
    // Without mutual authentication the context completes with this first
    // token, which clears the refresh mark; the INIT must carry it all the
    // same, or the acceptor cannot tell a refresh from a stray handshake.
    unsigned refresh = s->flags & SNC_FLAG_REFRESH;
    gss_buffer_desc token = {0, nullptr};
    int rc = SncPEstablishContext(s, GSS_C_NO_BUFFER, &token);
    if (rc != 0) {
        s->state = SNC_STATE_ERROR;
        return rc;
    }
    rc = snc_write_init(s, out, &token, refresh);
    // The frame holds a copy of the token by now, so the library's buffer is released before the
    // result is looked at.
    SncPReleaseBuffer(ad, "SncPFrameOut", __LINE__, &token);
    if (rc != 0) {
        s->state = SNC_STATE_ERROR;
        return rc;
    }
    *status = SNC_ST_FRAME | (s->state != SNC_STATE_ESTABLISHED ? SNC_ST_HANDSHAKE : 0u);
    return 0;
}

// c is the credential lifetime, r what is left of the context. A refresh pays only if the
// credentials clearly outlast the context. With a watermark of 900 and r = 800, c = 1500 qualifies
// (above 1400) and c = 1300 does not; with r = 200, c = 600 passes by the last test (above 500).
static bool snc_refresh_wanted(OM_uint32 c, OM_uint32 r)
{
    // The sums are formed in 64 bits because a lifetime near the 32-bit maximum plus 600 would
    // wrap around.
    uint64_t W = snc_refresh_watermark;
    return c == GSS_C_INDEFINITE || ((uint64_t)r < W + 600 && (uint64_t)c > (uint64_t)r + 600) ||
           (r <= 300 && (uint64_t)c > (uint64_t)r + 300);
}

// Tells SncPFrameOut to run its switch again with the changed state instead of returning to the
// caller.
enum { SNC_LOOP = 1 };

// Protects one block at the session's quality of protection.
static int snc_data_step(SNC_HDL s, SNC_ADAPTER *ad, const void *input, size_t length, SNC_BUFFER *out,
                         size_t *consumed, unsigned *status)
{
    // Without data there is also no lifetime check, so an empty call on an established session
    // does not start a refresh.
    if (length == 0)
        return 0;
    // Until the first data arrives, the initiator demands from such a peer at least the level it
    // uses itself. With minimum 1 and use 3 the minimum becomes 3, and an answer with DATA_MIC is
    // then refused by snc_data_frame.
    if (s->role == SNC_INITIATE && s->qop_last_in == 0 && s->peer_version > 3 && s->qop_min < s->qop_use)
        s->qop_min = s->qop_use;
    OM_uint32 r = 0;
    int rc = SncPContextTime(s, ad, &r);
    if (rc != 0)
        return rc;
    int32_t w = s->refresh_watermark;
    if (w >= 0 && r <= (OM_uint32)w) {
        // An expired context is not refreshed from here. The watermark is switched off and the
        // data goes to the library, whose own status decides the outcome.
        if (r == 0 || w == 0) {
            s->refresh_watermark = -1;
            SncPDevTrace(3, "%s(): Security context expired\n", "SncPFrameOut");
        } else {
            // The watermark is lowered before the attempt, so a refused or impossible refresh is
            // not retried with the next block. From 600 an acceptor goes to 360 and an initiator
            // to 480, or to 595 when snc_prg is 5; the value stops at 0.
            int32_t step = s->role == SNC_ACCEPT ? 240 : snc_prg == 5 ? 5 : 120;
            s->refresh_watermark = w > step ? w - step : 0;
            SncPDevTrace(3, "%s(): *** security context expires in %s\n", "SncPFrameOut", SncPCredLifetime(r));
            // An acceptor cannot start a handshake; the changed state makes the next round send an
            // INIT_REQ. The data is not consumed and the caller has to offer it again.
            if (s->role == SNC_ACCEPT) {
                s->state = SNC_STATE_DO_ACC_REFR;
                SncPDevTrace(3, "%s(): REQUESTING security context refresh\n", "SncPFrameOut");
                return SNC_LOOP;
            }
            OM_uint32 c = 0;
            rc = SncPCheckCred(s, GSS_C_INITIATE, &c);
            if (rc != 0)
                return rc;
            if (snc_refresh_wanted(c, r)) {
                // This refresh is the initiator's own idea, so no INIT_ACK is owed when it
                // completes.
                s->request_pending = false;
                s->state = SNC_STATE_DO_INI_REFR;
                SncPDevTrace(3, "%s(): INITIATING security context refresh\n", "SncPFrameOut");
                return SNC_LOOP;
            }
            // The block is still protected with the present context; the next attempt comes at the
            // lowered watermark.
            SncPDevTrace(3, "%s(): Credentials too old! (lifetime = %s)\n", "SncPFrameOut", SncPCredLifetime(c));
        }
    }
    gss_buffer_desc msg = {length, (void *)input};
    gss_buffer_desc prot = {0, nullptr};
    OM_uint32 minor = 0, major = GSS_S_COMPLETE;
    const char *fn = "";
    const char *text = "";
    int conf = 0;
    switch (s->qop_use) {
    case 1:
        // Input and frame data are the same bytes here. Level 2 adds the token next to the
        // readable data, while level 3 sends the token alone because it contains the data.
        rc = SncPMakeFrame(s, nullptr, 0, input, length, FR_DATA_OPEN, 0, nullptr, out);
        break;
    case 2:
        fn = "gss_get_mic";
        text = "Integrity protection of data failed";
        major = SNC_GSS(ad, get_mic)(&minor, s->ctx, 0, &msg, &prot);
        if (major == GSS_S_COMPLETE)
            rc = SncPMakeFrame(s, prot.value, prot.length, input, length, FR_DATA_MIC, 0, nullptr, out);
        break;
    case 3:
        fn = "gss_wrap";
        text = "Privacy protection of data failed";
        major = SNC_GSS(ad, wrap)(&minor, s->ctx, 1, 0, &msg, &conf, &prot);
        // The library may succeed without having encrypted. Such a result is dropped, so the data
        // does not leave in readable form.
        if (major == GSS_S_COMPLETE && !conf) {
            text = "Privacy protection refused? (*conf_state==FALSE)!";
            rc = SNCERR_GSSAPI;
        } else if (major == GSS_S_COMPLETE) {
            rc = SncPMakeFrame(s, prot.value, prot.length, nullptr, 0, FR_DATA_WRAP, 0, nullptr, out);
        }
        break;
    default:
        return SNCERR_INTERNAL;
    }
    // A failure of the library is reported and leaves the state as it is, whereas a frame that
    // cannot be built ends the session in the next branch.
    if (major != GSS_S_COMPLETE || rc == SNCERR_GSSAPI) {
        if (major != GSS_S_COMPLETE)
            rc = GSS_ROUTINE_ERROR(major) == GSS_S_CONTEXT_EXPIRED ? SNCERR_CONTEXT_EXPIRED : SNCERR_GSSAPI;
        SncPErrFunc(s, ad, rc, "SncPFrameOut", fn, major, minor, text, "input data", nullptr, length, HS_MOD, __LINE__,
                    SNC_EO_TRACE | SNC_EO_ERRINFO);
    } else if (rc != 0) {
        s->state = SNC_STATE_ERROR;
    } else {
        *status = SNC_ST_FRAME;
        *consumed = length;
    }
    // The frame has its own copy, and on the failure paths that lead here the token is of no
    // further use.
    SncPReleaseBuffer(ad, "SncPFrameOut", __LINE__, &prot);
    return rc;
}

// *consumed is nonzero only if the data went into a frame. When a handshake comes first, the
// caller sends what is in out, feeds in the answers and then offers the same data again.
int SncPFrameOut(SNC_HDL s, const void *input, size_t length, SNC_BUFFER *out, size_t *consumed, unsigned *status)
{
    *consumed = 0;
    *status = 0;
    SncPDevTrace(3, "  ->> %s(): state=%s, role=%s, p_in->len=%d\n", "SncPFrameOut", SncIStateName(s->state),
                 SncIRoleName(s->role), (int)length);
    SNC_ADAPTER *ad = SncPAdapter(s->idx);
    if (ad == nullptr)
        return SNCERR_INTERNAL;
    // snc_data_step asks for a repeat only after it moved to a state whose case returns at once,
    // so the second round is the last. The bound rules out an endless loop should that change.
    for (int round = 0; round < 4; round++) {
        int rc;
        switch (s->state) {
        case SNC_STATE_DO_INITIATE:
            // Set before the step, because SncPEstablishContext may already move on to ESTABLISHED
            // and that must not be overwritten.
            s->state = SNC_STATE_INITIATING;
            return snc_handshake_step(s, out, status);
        case SNC_STATE_DO_INI_REFR:
            rc = SncPReplaceContext(s, SNC_STATE_DO_INI_REFR);
            if (rc != 0)
                return rc;
            // SncPReplaceContext leaves the session in DO_INI_REFR, so this line has to follow it.
            s->state = SNC_STATE_INI_REFR;
            return snc_handshake_step(s, out, status);
        case SNC_STATE_DO_ACC_REFR:
            // SncPMakeFrame adds the session flags to the INIT_REQ, and by this mark the initiator
            // tells a refresh from a first handshake.
            s->flags |= SNC_FLAG_REFRESH;
            [[fallthrough]];
        case SNC_STATE_DO_ACCEPT:
            rc = snc_control_frame(s, out, FR_INIT_REQ, 0, status);
            if (rc != 0)
                return rc;
            *status |= SNC_ST_HANDSHAKE;
            // The state does not change here: the INIT that answers the request moves it on in
            // snc_init.
            s->request_pending = true;
            return 0;
        case SNC_STATE_INITIATING:
        case SNC_STATE_ACCEPTING:
        case SNC_STATE_INI_REFR:
        case SNC_STATE_ACC_REFR:
            *status = SNC_ST_HANDSHAKE;
            // An answer of the peer is awaited: no frame is written and no data consumed, and the
            // status tells the caller to read first.
            return 0;
        case SNC_STATE_ESTABLISHED:
            rc = snc_data_step(s, ad, input, length, out, consumed, status);
            if (rc == SNC_LOOP)
                continue;
            return rc;
        case SNC_STATE_DEAD:
        case SNC_STATE_ERROR:
            return SNCERR_DEAD;
        default:
            return SNCERR_INTERNAL;
        }
    }
    return SNCERR_INTERNAL;
}

// ---- reader ----

static int snc_unexpected(SNC_HDL s, const SNC_FRAME *f)
{
    // The state stays as it was; a caller that wants the session ended sets ERROR itself.
    SncPDevTraceErr(HS_MOD, __LINE__,
                    "SncPFrameIn(): Unexpected situation -- I'm confused\n"
                    "   I received frame FR_%s(len=%d/token=%d/data=%d)\n"
                    "   during state=SNC_STATE_%s, role=SNC_%s\n",
                    SncIFrameName(f->type), (int)f->frame_len, (int)f->token_len, (int)f->data_len,
                    SncIStateName(s->state), SncIRoleName(s->role));
    return SNCERR_WRONG_FRAME;
}

static void snc_peer_adapter(SNC_HDL s, const SNC_FRAME *f)
{
    // A frame without data keeps the name received earlier. The decisions about acknowledgements
    // at the end of a handshake read it.
    if (f->data_len > 0)
        SncPNetToString(f->data, f->data_len, s->peer_adapter, sizeof s->peer_adapter);
}

// QOP values announced by the peer; our use is raised to its minimum.
static void snc_take_peer_qop(SNC_HDL s, const SNC_FRAME *f)
{
    if (f->qop_use == 0)
        return;
    s->peer_qop_min = f->qop_min;
    s->peer_qop_max = f->qop_max;
    s->peer_qop_use = f->qop_use;
    // The maximum follows, so use never exceeds it: use 1 and maximum 2 with a peer minimum of 3
    // become 3 and 3.
    if (s->qop_use < s->peer_qop_min) {
        s->qop_use = s->peer_qop_min;
        if (s->qop_max < s->qop_use)
            s->qop_max = s->qop_use;
        SncPDevTrace(2, "  %s(): data_protection RAISED to acceptor's qop_min = %d (%s)\n", "SncPFrameIn",
                     (int)s->qop_use, SncIQOPName(s->qop_use));
    }
}

// The caller chooses ctx, because during a refresh it may be the old one. The returned data points
// into the input for levels 1 and 2 and into unwrap_buf for level 3, where it lasts until the next
// data frame.
static int snc_data_frame(SNC_HDL s, SNC_ADAPTER *ad, gss_ctx_id_t ctx, const SNC_FRAME *f,
                          const unsigned char **data, size_t *data_len, unsigned *status)
{
    snc_wipe_release(ad, "SncPFrameIn", __LINE__, &s->unwrap_buf);
    unsigned q;
    OM_uint32 minor = 0, major = GSS_S_COMPLETE;
    const char *fn = "";
    const char *text = "";
    int rc = 0;
    const unsigned char *d = nullptr;
    size_t dl = 0;
    if (f->type == FR_DATA_OPEN) {
        q = 1;
        d = f->data;
        dl = f->data_len;
    } else if (f->type == FR_DATA_MIC) {
        q = 2;
        fn = "gss_verify_mic";
        text = "Integrity check on data failed";
        gss_buffer_desc msg = {f->data_len, (void *)f->data};
        gss_buffer_desc tok = {f->token_len, (void *)f->token};
        gss_qop_t qs = 0;
        major = SNC_GSS(ad, verify_mic)(&minor, ctx, &msg, &tok, &qs);
        d = f->data;
        dl = f->data_len;
    } else {
        q = 3;
        fn = "gss_unwrap";
        text = "Recovery of privacy protected data failed";
        gss_buffer_desc tok = {f->token_len, (void *)f->token};
        int conf = 0;
        gss_qop_t qs = 0;
        major = SNC_GSS(ad, unwrap)(&minor, ctx, &tok, &s->unwrap_buf, &conf, &qs);
        // Unwrapped data cannot be longer than the token that carried it; a larger length from the
        // library is treated as a failure.
        if (major == GSS_S_COMPLETE && s->unwrap_buf.length > f->token_len) {
            text = "unexpected data growth when unwrapping";
            rc = SNCERR_GSSAPI;
        } else if (major == GSS_S_COMPLETE && !conf) {
            text = "Privacy violation?? (*conf_state==FALSE)!";
            rc = SNCERR_GSSAPI;
        }
        // Set even if the call failed, but handed to the caller only at the end, when the checks
        // have passed.
        d = (const unsigned char *)s->unwrap_buf.value;
        dl = s->unwrap_buf.length;
    }
    // A replayed, old, out-of-sequence or gap token carries only
    // supplementary bits: it is refused like any other failure.
    if (major != GSS_S_COMPLETE || rc != 0) {
        if (major != GSS_S_COMPLETE)
            rc = GSS_ROUTINE_ERROR(major) == GSS_S_CONTEXT_EXPIRED ? SNCERR_CONTEXT_EXPIRED : SNCERR_GSSAPI;
        SncPErrFunc(s, ad, rc, "SncPFrameIn", fn, major, minor, text, "input data", nullptr, f->frame_len, HS_MOD,
                    __LINE__, SNC_EO_TRACE | SNC_EO_ERRINFO);
        snc_wipe_release(ad, "SncPFrameIn", __LINE__, &s->unwrap_buf);
        return rc;
    }
    // The first data frame settles the acceptor's level. With minimum 1 and use 3, a first
    // DATA_MIC sets both to 2, and later frames may not fall below that. With minimum 3 nothing
    // changes and the check below refuses the frame.
    if (s->role == SNC_ACCEPT && s->qop_last_in == 0) {
        if (s->qop_min < q)
            s->qop_min = q;
        if (s->qop_use != q && q >= s->qop_min) {
            s->qop_use = q;
            if (s->qop_max < q)
                s->qop_max = q;
            SncPDevTrace(2, "  %s(): adjusting QOP to %u (%s)\n", "SncPFrameIn", q, SncIQOPName(q));
        }
    }
    // A nonzero value ends the adjustment phase here as well as in snc_data_step and snc_init.
    s->qop_last_in = q;
    if (q < s->qop_min) {
        // Less protection than the session demands: the data is withheld
        // and the session ends, so the transport cannot take it as genuine.
        SncPErrFunc(s, ad, SNCERR_INSECURE, "SncPFrameIn", "", 0, 0, "Received data below the minimum protection",
                    "qop", SncIQOPName(q), 0, HS_MOD, __LINE__, SNC_EO_TRACE | SNC_EO_TEXT | SNC_EO_ERRINFO);
        snc_wipe_release(ad, "SncPFrameIn", __LINE__, &s->unwrap_buf);
        s->state = SNC_STATE_ERROR;
        return SNCERR_INSECURE;
    }
    *data = d;
    *data_len = dl;
    *status |= SNC_ST_DATA;
    return 0;
}

// Handles a request for a handshake on the initiator's side. With the refresh flag it ends in a
// new INIT, in a REJECTED frame or, if a refresh of our own already answers it, in nothing to
// send.
static int snc_init_req(SNC_HDL s, SNC_ADAPTER *ad, const SNC_FRAME *f, SNC_BUFFER *out, unsigned *status)
{
    s->request_pending = true;
    int rc;
    if (f->flags & SNC_FLAG_REFRESH) {
        // Our INIT for this refresh is already on its way, so a second one would only confuse the
        // exchange.
        if (s->state == SNC_STATE_INI_REFR)
            return 0;
        // Once it has asked, the acceptor protects nothing with the context
        // in use: whatever it protected with a context our refresh replaced
        // is in. A refresh of ours still unanswered crossed the request and
        // answers it; the acceptor takes it without acknowledging.
        if (s->state == SNC_STATE_ESTABLISHED && s->old_ctx != GSS_C_NO_CONTEXT) {
            SncPDeleteContext(ad, "SncPFrameIn", __LINE__, &s->old_ctx);
            s->request_pending = false;
            return 0;
        }
        OM_uint32 c = 0, r = 0;
        rc = SncPCheckCred(s, GSS_C_INITIATE, &c);
        if (rc != 0)
            return rc;
        // This also refuses a refresh request outside ESTABLISHED, since SncPContextTime returns
        // an error in the other states.
        rc = SncPContextTime(s, ad, &r);
        if (rc != 0)
            return rc;
        // Moves the initiator's own next refresh check 120 seconds closer to expiry, from 600 to
        // 480 for example. Values of 120 or less stay, so the watermark does not reach 0 here.
        if (snc_prg != 5 && r != GSS_C_INDEFINITE && s->refresh_watermark > 120)
            s->refresh_watermark -= 120;
        if (snc_refresh_wanted(c, r)) {
            s->state = SNC_STATE_DO_INI_REFR;
            size_t consumed = 0;
            // No data is passed, so consumed carries nothing back; in this state the call replaces
            // the context and writes the INIT.
            rc = SncPFrameOut(s, nullptr, 0, out, &consumed, status);
            // Asked for, a new context that stands at once needs the old one
            // no more: nothing protected with it follows the request.
            if (rc == 0 && s->state == SNC_STATE_ESTABLISHED)
                SncPDeleteContext(ad, "SncPFrameIn", __LINE__, &s->old_ctx);
            return rc;
        }
        SncPDevTrace(3, "%s(): Refresh Request ignored, Credentials near expiration (%s)\n", "SncPFrameIn",
                     SncPCredLifetime(c));
        // The acceptor waits in DO_ACC_REFR. This frame sends it back to ESTABLISHED with the
        // context it still has.
        rc = snc_control_frame(s, out, FR_REJECTED, SNC_FLAG_REFRESH, status);
        if (rc != 0)
            return rc;
        s->flags &= (uint16_t)~SNC_FLAG_REFRESH;
        s->request_pending = false;
        return 0;
    }
    // Taken before the handshake starts, so the INIT already announces the raised level and the
    // service check in SncPEstablishContext tests against it.
    snc_take_peer_qop(s, f);
    // The INIT already sent serves as the answer.
    if (s->state == SNC_STATE_INITIATING)
        return 0;
    // A new handshake may replace one in progress or an established context;
    // a session that ended in ERROR or DEAD stays ended.
    if (s->state > SNC_STATE_DO_INITIATE && s->state <= SNC_STATE_ESTABLISHED) {
        SncPDevTrace(2, "SncPFrameIn(): FR_INIT_REQ received, %s sec_context.\n",
                     s->ctx != GSS_C_NO_CONTEXT ? "replacing existing" : "initiating new");
        rc = SncPReplaceContext(s, SNC_STATE_DO_INITIATE);
        if (rc != 0)
            return rc;
    }
    // After a replacement the state is DO_INITIATE again, so what arrives here with another state
    // is a session that may not start a handshake.
    if (s->state != SNC_STATE_DO_INITIATE)
        return snc_unexpected(s, f);
    size_t consumed = 0;
    return SncPFrameOut(s, nullptr, 0, out, &consumed, status);
}

static int snc_init(SNC_HDL s, SNC_ADAPTER *ad, const SNC_FRAME *f, SNC_BUFFER *out, unsigned *status)
{
    int rc;
    // A session without a role becomes the acceptor with the first INIT it receives.
    if (s->state == SNC_STATE_UNDECIDED) {
        rc = SncPSessionStart(s, s->obuf.usable != 0 ? (unsigned)s->obuf.usable : SNC_DEFAULT_BUFSIZE, SNC_ACCEPT,
                              GSS_C_ACCEPT);
        if (rc != 0) {
            s->state = SNC_STATE_ERROR;
            return rc;
        }
        s->state = SNC_STATE_DO_ACCEPT;
    }
    // A refresh may come unasked, in ESTABLISHED, or as the answer to our request, in DO_ACC_REFR.
    // Later tokens of the same refresh find ACC_REFR and must not replace the context that is
    // being built.
    if ((f->flags & SNC_FLAG_REFRESH) &&
        (s->state == SNC_STATE_ESTABLISHED || s->state == SNC_STATE_DO_ACC_REFR)) {
        SncPDevTrace(3, "%s(): ACCEPTING security context refresh cycle\n", "SncPFrameIn");
        rc = SncPReplaceContext(s, SNC_STATE_DO_ACC_REFR);
        if (rc != 0)
            return rc;
    }
    // An INIT without the refresh flag on an established session matches neither branch and is
    // refused with the context left alone.
    if (s->state == SNC_STATE_DO_ACCEPT || s->state == SNC_STATE_ACCEPTING)
        s->state = SNC_STATE_ACCEPTING;
    else if (s->state == SNC_STATE_DO_ACC_REFR || s->state == SNC_STATE_ACC_REFR)
        s->state = SNC_STATE_ACC_REFR;
    else
        return snc_unexpected(s, f);
    snc_peer_adapter(s, f);
    if (f->qop_use != 0) {
        s->peer_qop_min = f->qop_min;
        s->peer_qop_max = f->qop_max;
        s->peer_qop_use = f->qop_use;
        // Here the initiator's actual use counts and not its minimum: own use 1 against 3 becomes
        // 3.
        if (s->qop_use < s->peer_qop_use) {
            s->qop_use = s->peer_qop_use;
            if (s->qop_max < s->qop_use)
                s->qop_max = s->qop_use;
            SncPDevTrace(3, "  %s(): data_protection raised to initiator's qop = %d (%s)\n", "SncPFrameIn",
                         (int)s->qop_use, SncIQOPName(s->qop_use));
        }
        // Lowering is possible only if this side asked for the handshake, no data has arrived yet
        // and the peer speaks version 5 or older. The own minimum still holds: use 3 and minimum 1
        // with a peer use of 2 gives 2.
        if (s->peer_qop_use < s->qop_use && s->peer_qop_use >= s->qop_min && s->request_pending &&
            s->qop_last_in == 0 && f->version <= 5)
            s->qop_use = s->peer_qop_use;
    }
    if (f->ext[0].ptr != nullptr) {
        SNC_XP_NAME target = {};
        rc = SncPSetNewName(s, &target, f->ext[0].ptr, f->ext[0].len, true);
        // A name that cannot be parsed is traced and otherwise treated as not sent; the handshake
        // goes on.
        if (rc != 0) {
            SncPDevTrace(2, "%s(): parsing of supplied\n    canonical name failed (%s)\n", "SncPFrameIn",
                         SncErrorName(rc));
        } else if (s->myname.exp == nullptr) {
            SncPDevTrace(2, "%s(): Trying acceptor name from FR_INIT frame (%s):\n    \"%s\"\n", "SncPFrameIn",
                         ad->hdr.mech_prefix != nullptr ? ad->hdr.mech_prefix : "", target.pr_name);
            SncPFreeXPName(&s->myname);
            // The session takes over the memory of the name. The next line empties target so that
            // the common release below does not free it a second time.
            s->myname = target;
            target = SNC_XP_NAME{};
        } else {
            bool equal = false;
            rc = SncPCompareXPName(&s->myname, &target, &equal);
            if (rc != 0) {
                SncPDevTraceErr(HS_MOD, __LINE__, "%s SncPCompareXPName failed?!\n", "SncPFrameIn");
                SncPFreeXPName(&target);
                s->state = SNC_STATE_ERROR;
                return rc;
            }
            // Two different names still count as a match if both are of kind SNC_EXP_CNAME and the
            // adapter's mech is 3.
            if (!equal && !(s->myname.exp_kind == SNC_EXP_CNAME && target.exp_kind == SNC_EXP_CNAME && ad->hdr.mech == 3)) {
                SncPDevTrace(2, "%s(): rejecting init request since we don't match this\n    target name: \"%s\"\n",
                             "SncPFrameIn", target.pr_name);
                SncPFreeXPName(&target);
                rc = SncPMakeErrorFrame(s, SNCERR_WRONG_TARGET, 0, out);
                if (rc != 0) {
                    s->state = SNC_STATE_ERROR;
                    return rc;
                }
                // The refusal counts as handled: the result is 0 with a frame to send, and the
                // session waits for another INIT.
                s->state = SNC_STATE_DO_ACCEPT;
                *status |= SNC_ST_FRAME;
                return 0;
            }
        }
        SncPFreeXPName(&target);
    }
    // This comes after the name handling, because the own name may just have been taken from the
    // frame. A credential kept from an earlier step of this handshake is used again.
    if (s->cred == GSS_C_NO_CREDENTIAL) {
        rc = SncPAcquireCred(s, &s->myname, GSS_C_ACCEPT, false, &s->cred, nullptr);
        if (rc != 0) {
            s->state = SNC_STATE_ERROR;
            return rc;
        }
    }
    // The refresh mark of the cycle goes out with the ACCEPT frame even when
    // the context completes with it, so that the initiator knows the answer
    // belongs to its refresh.
    unsigned refresh = s->flags & SNC_FLAG_REFRESH;
    gss_buffer_desc in = {f->token_len, (void *)f->token};
    gss_buffer_desc token = {0, nullptr};
    rc = SncPEstablishContext(s, &in, &token);
    if (rc != 0) {
        s->state = SNC_STATE_ERROR;
        return rc;
    }
    // An unfinished context without a token to send would leave both sides waiting for each other.
    if (s->state != SNC_STATE_ESTABLISHED && token.length == 0) {
        SncPDevTraceErr(HS_MOD, __LINE__,
                        "SncPFrameIn(): while processing an FR_INIT\n"
                        "   gss_accept_sec_context() failed to return a token\n");
        s->state = SNC_STATE_ERROR;
        return SNCERR_INTERNAL;
    }
    if (s->state != SNC_STATE_ESTABLISHED)
        *status |= SNC_ST_HANDSHAKE;
    // request_pending is left set on this path: the initiator still has to finish, and its
    // INIT_ACK clears the mark.
    if (token.length != 0) {
        rc = snc_write_token(s, out, &token, FR_ACCEPT, refresh, nullptr);
        SncPReleaseBuffer(ad, "SncPFrameIn", __LINE__, &token);
        if (rc != 0) {
            s->state = SNC_STATE_ERROR;
            return rc;
        }
        *status |= SNC_ST_FRAME;
        return 0;
    }
    // The context stands and nothing is left to send, so the initiator may need to be told. If
    // this side asked for the handshake, the acknowledgement is omitted, except for peers whose
    // adapter name contains the given text.
    if (!s->request_pending || strstr(s->peer_adapter, "sncxxiad.c") != nullptr) {
        rc = snc_control_frame(s, out, FR_ACCEPT_ACK, 0, status);
        if (rc != 0)
            return rc;
    }
    s->request_pending = false;
    return 0;
}

static int snc_accept(SNC_HDL s, SNC_ADAPTER *ad, const SNC_FRAME *f, SNC_BUFFER *out, unsigned *status)
{
    snc_peer_adapter(s, f);
    // Comes before the token step, so that the raised level is what the granted services are
    // checked against.
    snc_take_peer_qop(s, f);
    gss_buffer_desc in = {f->token_len, (void *)f->token};
    gss_buffer_desc token = {0, nullptr};
    int rc = SncPEstablishContext(s, &in, &token);
    if (rc != 0) {
        s->state = SNC_STATE_ERROR;
        return rc;
    }
    if (s->state != SNC_STATE_ESTABLISHED) {
        if (token.length == 0) {
            SncPDevTraceErr(HS_MOD, __LINE__,
                            "SncPFrameIn(): while processing an FR_ACCEPT\n"
                            "   gss_init_sec_context() failed to return a token\n");
            s->state = SNC_STATE_ERROR;
            return SNCERR_INTERNAL;
        }
        *status |= SNC_ST_HANDSHAKE;
    }
    if (token.length != 0) {
        // Flags 0 suffice: the session flag still marks the refresh while it runs. If the context
        // completed with this token the mark is gone, but the acceptor is in ACC_REFR by then and
        // takes the INIT without it.
        rc = snc_write_token(s, out, &token, FR_INIT, 0, nullptr);
        SncPReleaseBuffer(ad, "SncPFrameIn", __LINE__, &token);
        if (rc != 0) {
            s->state = SNC_STATE_ERROR;
            return rc;
        }
        *status |= SNC_ST_FRAME;
        return 0;
    }
    // The acceptor gets this only if it had asked; it clears its own request_pending on receipt.
    if (s->request_pending && strstr(s->peer_adapter, "sncxxiad.c") == nullptr) {
        rc = snc_control_frame(s, out, FR_INIT_ACK, 0, status);
        if (rc != 0)
            return rc;
    }
    s->request_pending = false;
    return 0;
}

// Handles one frame per call. *consumed gives its length, so the caller can offer the remaining
// input again. It is set as soon as the header is valid, even if the frame is refused later.
int SncPFrameIn(SNC_HDL s, const void *input, size_t length, SNC_BUFFER *out, const unsigned char **data,
                size_t *data_len, size_t *consumed, unsigned *status)
{
    *data = nullptr;
    *data_len = 0;
    *consumed = 0;
    *status = 0;
    // Clears the previous answer; if this stays 0, there is nothing to send back.
    out->used = 0;
    SncPDevTrace(3, "  ->> %s(): state=%s, role=%s, p_in->used=%d\n", "SncPFrameIn", SncIStateName(s->state),
                 SncIRoleName(s->role), (int)length);
    if (length == 0)
        return 0;
    // ERROR is not stopped here: such a session still processes a SHUTDOWN or ERROR frame, while
    // data gets SNCERR_DEAD further down.
    if (s->state == SNC_STATE_DEAD)
        return SNCERR_DEAD;
    SNC_ADAPTER *ad = SncPAdapter(s->idx);
    if (ad == nullptr)
        return SNCERR_INTERNAL;
    SNC_FRAME f;
    if (SncPUnFrame(s, input, length, &f) != 0) {
        SncPDevTraceErr(HS_MOD, __LINE__, "%s(): SNCFRAME header invalid, damaged or missing\n", "SncPFrameIn");
        return SNCERR_INVALID_FRAME;
    }
    *consumed = f.frame_len;
    // Taken from each valid frame, because later decisions about levels and refresh depend on the
    // peer's version.
    s->peer_version = (unsigned char)f.version;
    s->peer_mech = f.mech;
    bool dataFrame = f.type == FR_DATA_OPEN || f.type == FR_DATA_MIC || f.type == FR_DATA_WRAP;
    if (dataFrame) {
        // Data is delivered, or refused with a code: never dropped with 0.
        // An acceptor that asked for a refresh still holds the context the
        // initiator protects with until it answers; an initiator whose
        // refresh the acceptor has not answered yet (in its handshake, or
        // established on its own token) holds the one the acceptor protects
        // with until it takes the new token.
        gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
        // The test for old_ctx must come first: an initiator that is established on its own first
        // token has both contexts, and the acceptor may still be using the old one.
        if (s->state == SNC_STATE_INI_REFR ||
            (s->state == SNC_STATE_ESTABLISHED && s->old_ctx != GSS_C_NO_CONTEXT))
            ctx = s->old_ctx;
        else if (s->state == SNC_STATE_ESTABLISHED || s->state == SNC_STATE_DO_ACC_REFR)
            ctx = s->ctx;
        if (ctx != GSS_C_NO_CONTEXT)
            return snc_data_frame(s, ad, ctx, &f, data, data_len, status);
        if (s->state == SNC_STATE_ERROR)
            return SNCERR_DEAD;
        return snc_unexpected(s, &f);
    }
    switch (f.type) {
    case FR_REVERSE_REQ:
        if (s->state == SNC_STATE_UNDECIDED)
            return SNCERR_INTERNAL;
        break;
    case FR_INIT_REQ:
        if (s->role == SNC_INITIATE)
            return snc_init_req(s, ad, &f, out, status);
        break;
    case FR_INIT:
        if (s->role == SNC_ACCEPT || s->state == SNC_STATE_UNDECIDED)
            return snc_init(s, ad, &f, out, status);
        break;
    case FR_INIT_ACK:
        if (s->role == SNC_ACCEPT && s->state == SNC_STATE_ESTABLISHED) {
            s->request_pending = false;
            return 0;
        }
        break;
    case FR_ACCEPT:
        // The refresh mark has to fit the state. An ACCEPT from a handshake that has since been
        // replaced does not complete the wrong one.
        if (s->role == SNC_INITIATE &&
            ((s->state == SNC_STATE_INI_REFR && (f.flags & SNC_FLAG_REFRESH)) ||
             (s->state == SNC_STATE_INITIATING && !(f.flags & SNC_FLAG_REFRESH))))
            return snc_accept(s, ad, &f, out, status);
        break;
    case FR_ACCEPT_ACK:
        if (s->role == SNC_INITIATE && s->state == SNC_STATE_ESTABLISHED) {
            // The acceptor's first frame under the new context: what it
            // protected with the replaced one is all in.
            SncPDeleteContext(ad, "SncPFrameIn", __LINE__, &s->old_ctx);
            s->request_pending = false;
            return 0;
        }
        break;
    case FR_ACCEPT_FAILED:
        // ESTABLISHED is included because an initiator without mutual authentication considers the
        // context complete before the acceptor has judged the token.
        if (s->role == SNC_INITIATE && (s->state == SNC_STATE_INITIATING || s->state == SNC_STATE_ESTABLISHED)) {
            s->state = SNC_STATE_DEAD;
            SncPDeleteContext(ad, "SncPFrameIn", __LINE__, &s->ctx);
            return SNCERR_AUTH_FAILED;
        }
        break;
    case FR_SHUTDOWN:
        // DEAD is final: both entry points answer later calls that carry a frame or ask for one
        // with SNCERR_DEAD.
        s->state = SNC_STATE_DEAD;
        SncPDeleteContext(ad, "SncPFrameIn", __LINE__, &s->ctx);
        return SNCERR_SHUTDOWN;
    case FR_SHUTDOWN_MSG:
        s->state = SNC_STATE_DEAD;
        SncPDeleteContext(ad, "SncPFrameIn", __LINE__, &s->ctx);
        *data = f.data;
        *data_len = f.data_len;
        *status |= SNC_ST_DATA;
        // Data comes together with a nonzero code here, so callers must look at it in spite of the
        // code. It points into the input.
        return SNCERR_SHUTDOWN_MSG;
    case FR_REJECTED:
        if ((f.flags & SNC_FLAG_REFRESH) && s->state == SNC_STATE_DO_ACC_REFR) {
            SncPDevTrace(3, "%s(): Refresh request rejected\n", "SncPFrameIn");
            // The context was not touched by the request and serves on. The watermark was already
            // lowered when the request was made, so the next one comes later.
            s->state = SNC_STATE_ESTABLISHED;
            s->flags &= (uint16_t)~SNC_FLAG_REFRESH;
            // The refusal answers the request: left pending, it would hold
            // back the ACCEPT_ACK of the next refresh the initiator starts.
            s->request_pending = false;
            return 0;
        }
        // In these states a refusal without a matching refresh request means that the handshake
        // cannot take place, and the session ends. In the remaining states the frame is ignored.
        if (s->state == SNC_STATE_DO_INITIATE || s->state == SNC_STATE_DO_ACCEPT ||
            s->state == SNC_STATE_DO_INI_REFR || s->state == SNC_STATE_DO_ACC_REFR) {
            s->state = SNC_STATE_ERROR;
            return snc_unexpected(s, &f);
        }
        return 0;
    case FR_ERROR:
        return SncPReceiveErrorFrame(s, &f);
    default:
        return 0;  // types this program does not know
    }
    // Reached by the cases that break out, when a known type does not suit the role or state. The
    // state is kept.
    return snc_unexpected(s, &f);
}
