// Transactional calls and transaction ids (see rfctrfc.h).
#include "rfctrfc.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "abrfcerr.h"
#include "abrfcio.h"
#include "abrfclog.h"
#include "abrfcpla.h"
#include "abrfcput.h"
#include "abrfctrc.h"
#include "absysinfo.h"
#include "rfc0.h"
#include "rfctrace.h"

// A character's position in this string is its digit value, so '0' is 0, 'A' is 10 and '-' is 40.
// RfcGuidToTid and RfcTidToGuid depend on this order, and rfc_tid_valid takes the same string as
// its alphabet. Lower-case letters and blanks are not in it.
static const char TID_DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ#@&$-";
// Six digits are the fewest that hold a 32-bit word: 41^5 is 115856201, too small, while 41^6 is
// 4750104241. Four such groups fill the 24 characters of a TID.
enum { TID_BASE = 41, TID_GROUP = 6 };

// Callbacks of the application, shared by the whole process and set together by
// RfcInstallTransactionControl. Each may be null, so each is tested before it is called.
static RFC_ON_CHECK_TID on_check;
static RFC_ON_COMMIT on_commit;
static RFC_ON_ROLLBACK on_rollback;
static RFC_ON_CONFIRM_TID on_confirm;

// ---- transaction ids ----

static time_t tid_time(void)
{
    return time(nullptr);
}

// Not null at any time: rfc_tid_set_clock turns a null argument into tid_time, so make_tid calls
// it untested.
static RFC_TID_CLOCK tid_clock = tid_time;

// Returns the clock in use before, so that a caller can put it back later; null restores the
// system time.
RFC_TID_CLOCK rfc_tid_set_clock(RFC_TID_CLOCK clock)
{
    RFC_TID_CLOCK before = tid_clock;
    tid_clock = clock != nullptr ? clock : tid_time;
    return before;
}

// The own IPv4 address as the library stored it at initialisation;
// 127.0.0.1 when it holds none.
static void own_address(unsigned char a[4])
{
    // One byte more than the field, because the stored address may fill it without a terminator
    // and sscanf needs one.
    char text[sizeof ab_sysinfo.ip_addr + 1];
    memcpy(text, ab_sysinfo.ip_addr, sizeof ab_sysinfo.ip_addr);
    text[sizeof ab_sysinfo.ip_addr] = 0;
    unsigned v[4];
    char rest;
    if (sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &rest) == 4 && v[0] < 256 && v[1] < 256 &&
        v[2] < 256 && v[3] < 256) {
        for (int i = 0; i < 4; i++)
            a[i] = (unsigned char)v[i];
        return;
    }
    a[0] = 127;
    a[1] = a[2] = 0;
    a[3] = 1;
}

// A new TID (24 characters and a terminator) from one of the two makers'
// counters: API_CREATE_TID and RfcCreateLocalTransID count apart.
static void make_tid(char out[RFC_TID_LENGTH + 1], uint16_t *counter)
{
    unsigned char a[4];
    own_address(a);
    (*counter)++;
    snprintf(out, RFC_TID_LENGTH + 1, "%02X%02X%02X%02X%04X%08X%04X", a[0], a[1], a[2], a[3],
             (unsigned)(getpid() % 65536), (unsigned)(uint32_t)tid_clock(), (unsigned)*counter);
}

static uint16_t remote_counter, local_counter;

// Looks at exactly 24 characters and needs no terminator after them, so it serves raw fields as
// well as texts. A shorter text fails at its terminator, which is tested separately because strchr
// would find a zero byte at the end of the alphabet.
bool rfc_tid_valid(const char *tid)
{
    if (tid == nullptr)
        return false;
    for (int i = 0; i < RFC_TID_LENGTH; i++)
        if (tid[i] == 0 || strchr(TID_DIGITS, tid[i]) == nullptr)
            return false;
    return true;
}

// A TID given by the application as a field of 24 characters: up to a
// terminator, the rest blank.
static void tid_field(const char *tid, char out[RFC_TID_LENGTH])
{
    // strnlen stops after 24 characters, so an unterminated field is a valid argument. Null gives
    // length 0 and therefore an all-blank field.
    size_t n = tid != nullptr ? strnlen(tid, RFC_TID_LENGTH) : 0;
    if (n > 0)
        memcpy(out, tid, n);
    memset(out + n, ' ', RFC_TID_LENGTH - n);
}

// `out` needs room for 25 characters; the field itself has no terminator.
static void tid_text(const char field[RFC_TID_LENGTH], RFC_TID out)
{
    memcpy(out, field, RFC_TID_LENGTH);
    out[RFC_TID_LENGTH] = 0;
}

// An all-blank field stands for "no value" here: RfcIndirectCall then fetches a TID, and
// rfcsys_arfc_dest_confirm falls back from CALLID to TID.
static bool blank(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != ' ')
            return false;
    return true;
}

int RfcCreateLocalTransID(char tid[24])
{
    // make_tid writes 25 characters, but the caller's buffer has room for only 24, so the TID is
    // built here and copied without its terminator.
    char t[RFC_TID_LENGTH + 1];
    make_tid(t, &local_counter);
    memcpy(tid, t, RFC_TID_LENGTH);
    return 0;
}

// ---- the client side ----

int rfc_put_arfcmode(RFC_CONN_HANDLE handle, unsigned id)
{
    // A value starting with '0' counts like an unset variable and the item is still sent. When it
    // is suppressed the result is 0, the same as success.
    const char *off = abrfc_getenv("RFC_NO_ARFCMODE");
    if (off != nullptr && off[0] != '0')
        return 0;
    return ab_rfcput(handle, id, nullptr, 0);
}

// The partner's new TID into the 24 characters of `field`.
static int partner_tid(RFC_CONN_HANDLE handle, char field[RFC_TID_LENGTH])
{
    // Blank beforehand, so an answer that leaves the field untouched fails the check below instead
    // of passing on leftover bytes.
    memset(field, ' ', RFC_TID_LENGTH);
    RFC_PARAMETER imp[2] = {{"TID", 3, RFCTYPE_CHAR, RFC_TID_LENGTH, field}, {}};
    int rc = RfcCallReceive(handle, "API_CREATE_TID", nullptr, imp, nullptr, nullptr);
    if (rc != RFC_OK)
        return rc;
    // The answer is held to what a receiver accepts as a TID: a blank one
    // reads as "none", so a resend would get a new TID and the call could
    // run twice, and other characters would reach the application.
    if (!rfc_tid_valid(field)) {
        // The rejected characters are wiped, so the caller's field holds nothing of them.
        memset(field, ' ', RFC_TID_LENGTH);
        ab_rfcmsgset("%s", "Invalid transaction ID from API_CREATE_TID");
        return RFC_FAILURE;
    }
    return RFC_OK;
}

RFC_RC RfcCreateTransID(RFC_CONN_HANDLE handle, char tid[25])
{
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("\n>>> RfcCreateTransID ...\n");
    if (tid == nullptr)
        return RFC_INVALID_PARAMETER;
    // Cleared before the call, so after a failure the caller finds an empty string rather than an
    // old TID.
    memset(tid, 0, RFC_TID_LENGTH + 1);
    char field[RFC_TID_LENGTH];
    int rc = partner_tid(handle, field);
    if (rc == RFC_OK)
        tid_text(field, tid);
    return (RFC_RC)rc;
}

// Lays out the call id: the TID in bytes 0 to 23, "EXTERNAL" to 31, blanks to 55, "0000" to 59,
// "0001" to 63 and the number 1 from 64. The first RFC_CALLID_SENT bytes also go into the STATE
// line and the confirmation, while the recording gets the full length.
static void make_callid(unsigned char id[RFC_CALLID_LENGTH], const char tid[RFC_TID_LENGTH])
{
    memcpy(id, tid, RFC_TID_LENGTH);
    memcpy(id + 24, "EXTERNAL", 8);
    memset(id + 32, ' ', 24);
    memcpy(id + 56, "0000", 4);
    memcpy(id + 60, "0001", 4);
    rfc_be32(id + 64, 1);
}

// Records the call and ships it with its STATE line; the two tables are
// deleted whatever happens.
static int ship(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting, RFC_TABLE *tables,
                const unsigned char callid[RFC_CALLID_LENGTH], const char *queue, int counter)
{
    ItHandle state = ItCreate("STATE", RFC_STATE_LINE, 0);
    ItHandle data = ItCreate("DATA", RFC_DATA_LINE, 0);
    // The line is appended only to a table that was created, so a single test below covers
    // failures of either table and of the line.
    auto *line = state != nullptr ? (char *)ItAppLine(state) : nullptr;
    if (line == nullptr || data == nullptr) {
        ItDelete(state);
        ItDelete(data);
        ab_rfcmsgset("%s", "Cannot create the tables of a transactional call");
        return RFC_MEMORY_INSUFFICIENT;
    }
    // Fields not set below must reach the partner as blanks, so the whole line is blanked first.
    memset(line, ' ', RFC_STATE_LINE);
    memcpy(line, callid, RFC_CALLID_SENT);
    // Bounded by the end of the line: a longer name is cut instead of running past the table row.
    if (function != nullptr)
        memcpy(line + RFC_STATE_FUNCTION, function, strnlen(function, RFC_STATE_LINE - RFC_STATE_FUNCTION));
    if (queue != nullptr && queue[0] != 0) {
        line[RFC_STATE_QMARK] = 'I';
        // Copies without a bound of its own; RfcQueueInsert, the only caller that passes a queue,
        // has already refused names longer than RFC_QUEUE_MAX. The cast to unsigned char is needed
        // because toupper is undefined for negative values.
        for (size_t i = 0; queue[i] != 0; i++)
            line[RFC_STATE_QNAME + i] = (char)toupper((unsigned char)queue[i]);
        char count[RFC_QUEUE_MAX + 1];
        // The counter becomes 24 characters padded with zeros, so 7 is written as 23 zeros and a
        // 7. Only the digits are copied, not the terminator.
        snprintf(count, sizeof count, "%024d", counter);
        memcpy(line + RFC_STATE_QCOUNT, count, RFC_QUEUE_MAX);
    }
    // The call is recorded into DATA first; if that fails, nothing is shipped and the code goes
    // straight to the caller.
    int rc = RfcRecord(function, exporting, tables, data, callid, RFC_CALLID_LENGTH, handle);
    if (rc == RFC_OK) {
        // Has to come before the ship call it belongs to. Its result is ignored, so a failure here
        // does not stop the shipment.
        rfc_put_arfcmode(handle, RFCID_LOGONONLY);
        RFC_TABLE t[3] = {{"STATE", 5, RFCTYPE_CHAR, RFC_STATE_LINE, state, RFC_ITMODE_BYREFERENCE, 0},
                          {"DATA", 4, RFCTYPE_CHAR, RFC_DATA_LINE, data, RFC_ITMODE_BYREFERENCE, 0},
                          {}};
        rc = RfcCallReceive(handle, "ARFC_DEST_SHIP", nullptr, nullptr, t, nullptr);
    }
    ItDelete(state);
    ItDelete(data);
    return rc;
}

// `tid` goes in and out and needs room for 25 characters. Empty or blank, it gets a new TID from
// the partner; filled, it is used as given, so a caller repeats a failed call by passing the same
// buffer again.
RFC_RC RfcIndirectCall(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting, RFC_TABLE *tables,
                       char tid[25])
{
    int trace = ab_RfcIsTrace(handle);
    if (trace)
        ab_rfctrc("\n>>> RfcIndirectCall ...\n");
    if (!rfcisinit())
        return RFC_NOT_INITIALIZED;
    if (tid == nullptr)
        return RFC_INVALID_PARAMETER;
    char field[RFC_TID_LENGTH];
    tid_field(tid, field);
    // Traced before a TID is fetched, so a call that asks for a new one shows blanks here.
    if (trace) {
        RFC_TID text;
        tid_text(field, text);
        TRfcIndirectCall(handle, function, exporting, tables, text);
    }
    // The new TID reaches the caller's buffer before anything is shipped. If the shipment then
    // fails, the caller still holds the TID and can repeat the call under it.
    if (blank(field, RFC_TID_LENGTH)) {
        int rc = partner_tid(handle, field);
        if (rc != RFC_OK)
            return (RFC_RC)rc;
        tid_text(field, tid);
    }
    unsigned char callid[RFC_CALLID_LENGTH];
    make_callid(callid, field);
    int rc = ship(handle, function, exporting, tables, callid, nullptr, 0);
    // No confirmation after a failure: the partner has to keep the TID so that a repetition can be
    // recognised.
    if (rc != RFC_OK)
        return (RFC_RC)rc;
    // The sender keeps nothing of the call: a confirmation that fails only
    // leaves the TID with the partner a while longer.
    RFC_PARAMETER exp[2] = {{"CALLID", 6, RFCTYPE_CHAR, RFC_CALLID_SENT, callid}, {}};
    RfcCallReceive(handle, "ARFC_DEST_CONFIRM", exp, nullptr, nullptr, nullptr);
    return RFC_OK;
}

// Ships under the caller's TID and, unlike RfcIndirectCall, neither fetches one nor confirms it;
// RfcConfirmTransID is the separate step for that. An empty queue name counts as none, which is
// how RfcIndirectCallEx uses this function.
RFC_RC RfcQueueInsert(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting, RFC_TABLE *tables,
                      const char *queue, int counter, const char tid[24])
{
    int trace = ab_RfcIsTrace(handle);
    bool queued = queue != nullptr && queue[0] != 0;
    if (trace && queued)
        ab_rfctrc("\n>>> RfcQueueInsert ...\n");
    if (!rfcisinit())
        return RFC_NOT_INITIALIZED;
    char field[RFC_TID_LENGTH];
    tid_field(tid, field);
    // Runs before the arguments are checked, so a refused call is traced too. A null TID is
    // harmless at this point because tid_field has turned it into blanks.
    if (trace) {
        RFC_TID text;
        tid_text(field, text);
        TRfcIndirectCall(handle, function, exporting, tables, text);
    }
    // A call without TID could never be told from its repetition; a queue
    // name cut to its field would put the call into another queue.
    if (tid == nullptr) {
        ab_rfcmsgset("%s", "RfcQueueInsert: no transaction ID");
        return RFC_INVALID_PARAMETER;
    }
    // Counting up to one above the maximum is enough to tell a name that just fits from one that
    // is too long, without reading the rest of it. The copy loop in ship relies on this test.
    if (queued && strnlen(queue, RFC_QUEUE_MAX + 1) > RFC_QUEUE_MAX) {
        ab_rfcmsgset("RfcQueueInsert: queue name longer than %d characters", RFC_QUEUE_MAX);
        return RFC_INVALID_PARAMETER;
    }
    unsigned char callid[RFC_CALLID_LENGTH];
    make_callid(callid, field);
    return (RFC_RC)ship(handle, function, exporting, tables, callid, queued ? queue : nullptr, counter);
}

RFC_RC RfcIndirectCallEx(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting,
                         RFC_TABLE *tables, const char tid[24])
{
    return RfcQueueInsert(handle, function, exporting, tables, nullptr, 0, tid);
}

// A null `space` means a call without parameters and tables. The TID is handled as in
// RfcIndirectCall, including the write-back of a new one.
RFC_RC RfcIndirectCallExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space, const char *function, char tid[25])
{
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("\n>>> RfcIndirectCallExt ...\n");
    return RfcIndirectCall(handle, function, space != nullptr ? space->exports : nullptr,
                           space != nullptr ? space->tables : nullptr, tid);
}

RFC_RC RfcIndirectCallExExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space, const char *function,
                            const char tid[24])
{
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("\n>>> RfcIndirectCallExExt ...\n");
    return RfcIndirectCallEx(handle, function, space != nullptr ? space->exports : nullptr,
                             space != nullptr ? space->tables : nullptr, tid);
}

RFC_RC RfcCheckTransID(RFC_CONN_HANDLE handle, const char tid[24])
{
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("\n>>> RfcCheckTransID ...\n");
    char field[RFC_TID_LENGTH];
    tid_field(tid, field);
    // Starts blank, so an answer without ENQUEUED reads as "not executed" and gives RFC_OK; only
    // 'X' gives RFC_EXECUTED.
    char enqueued = ' ';
    RFC_PARAMETER exp[2] = {{"TID", 3, RFCTYPE_CHAR, RFC_TID_LENGTH, field}, {}};
    RFC_PARAMETER imp[2] = {{"ENQUEUED", 8, RFCTYPE_CHAR, 1, &enqueued}, {}};
    int rc = RfcCallReceive(handle, "API_CHECK_TID", exp, imp, nullptr, nullptr);
    if (rc != RFC_OK)
        return (RFC_RC)rc;
    return enqueued == 'X' ? RFC_EXECUTED : RFC_OK;
}

RFC_RC RfcConfirmTransID(RFC_CONN_HANDLE handle, const char tid[24])
{
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("\n>>> RfcConfirmTransID ...\n");
    char field[RFC_TID_LENGTH];
    tid_field(tid, field);
    // Put before the call it accompanies, as in ship but with another id; here too the result is
    // ignored.
    rfc_put_arfcmode(handle, RFCID_LOGONMARK);
    RFC_PARAMETER exp[2] = {{"TID", 3, RFCTYPE_CHAR, RFC_TID_LENGTH, field}, {}};
    return RfcCallReceive(handle, "API_CLEAR_TID", exp, nullptr, nullptr, nullptr);
}

// ---- the server side ----

RFC_RC RfcInstallTransactionControl(RFC_ON_CHECK_TID check, RFC_ON_COMMIT commit, RFC_ON_ROLLBACK rollback,
                                    RFC_ON_CONFIRM_TID confirm)
{
    // All four are replaced at once, so a null argument removes the callback installed before.
    on_check = check;
    on_commit = commit;
    on_rollback = rollback;
    on_confirm = confirm;
    return RFC_OK;
}

RFC_RC RfcGetTransID(RFC_ON_CONFIRM_TID confirm, char tid[25])
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return RFC_MEMORY_INSUFFICIENT;
    // Noted even when no transaction is active and RFC_NO_TID follows; a null `confirm` clears an
    // earlier one. The callback is kept per thread and runs when the next confirmation arrives.
    g->trans.confirm = confirm;
    if (g->trans.has_tid == 0)
        return RFC_NO_TID;
    if (tid != nullptr)
        tid_text(g->trans.tid, tid);
    return RFC_OK;
}

RFC_RC RfcGetTrfcInfo(char user[12], char destination[32])
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return RFC_MEMORY_INSUFFICIENT;
    // Both outputs are optional fixed-width fields without terminators. Outside a transaction they
    // are filled with blanks and the result is still RFC_OK.
    if (user != nullptr) {
        if (g->trans.has_tid != 0)
            memcpy(user, g->trans.user, RFC_TRFC_USER);
        else
            memset(user, ' ', RFC_TRFC_USER);
    }
    if (destination != nullptr) {
        if (g->trans.has_tid != 0)
            memcpy(destination, g->trans.dest, RFC_TRFC_DEST);
        else
            memset(destination, ' ', RFC_TRFC_DEST);
    }
    return RFC_OK;
}

// A blank-padded field from a terminated text of at most `size` bytes.
static void text_field(char *field, size_t width, const char *text, size_t size)
{
    // The smaller of both limits counts: the source is not read past `size`, nor the field written
    // past `width`. "ABC" in a field of 12 becomes the three letters and nine blanks, and a longer
    // text is cut.
    size_t n = text != nullptr ? strnlen(text, size < width ? size : width) : 0;
    if (n > 0)
        memcpy(field, text, n);
    memset(field + n, ' ', width - n);
}

// A replay refused before anything ran: the reason in the message store.
static int refused(const char *text)
{
    ab_rfcmsgset("%s", text);
    return RFC_FAILURE;
}

// Bit 1 of `mode` takes TID, destination and user from the first STATE line instead of the
// connection; bit 2 runs the check, commit and rollback callbacks around the replay. `t` is the
// thread's own state, so functions dispatched by the replay can query the transaction. RFC_FAILURE
// comes with a reason in the message store; RFC_CLOSED means the connection was aborted.
static int playback(RFC_TRANS_STATE &t, ItHandle data, int callid_length, RFC_CONN_HANDLE handle, int mode,
                    ItHandle state, const char *tid, const char *comment, int comment_length)
{
    if ((mode & 1) != 0) {
        if (state == nullptr)
            return refused("With/Without state");
        const auto *line = ItFill(state) > 0 ? (const char *)ItGetLine(state, 1) : nullptr;
        if (line == nullptr)
            return refused("With empty state");
        // Guards the copies below, which reach to the end of the user field.
        if (ItLeng(state) < RFC_STATE_USER + RFC_TRFC_USER)
            return refused("STATE lines too short for the sender's user");
        // The TID reaches the application's callbacks and may name its
        // records: only the TID alphabet gets through.
        if (!rfc_tid_valid(line)) {
            RfcAbort(handle, "Invalid transaction ID in the STATE line");
            return RFC_CLOSED;
        }
        memcpy(t.tid, line, RFC_TID_LENGTH);
        memcpy(t.dest, line + RFC_STATE_DEST, RFC_TRFC_DEST);
        memcpy(t.user, line + RFC_STATE_USER, RFC_TRFC_USER);
    } else {
        RFC_CNTL *c = ab_rfccntl(handle);
        // sizeof does not evaluate its operand, so it is valid even with a null `c`; the fields
        // then become blank.
        text_field(t.dest, RFC_TRFC_DEST, c != nullptr ? c->dest : nullptr, sizeof c->dest);
        text_field(t.user, RFC_TRFC_USER, c != nullptr ? c->user : nullptr, sizeof c->user);
        // A check without a TID would have nothing to ask the application about, so this
        // combination is refused.
        if ((mode & 2) != 0 && tid == nullptr)
            return refused(c != nullptr ? "No State+NoTID+CheckTID" : "NoHandle+No State+NoTID+CheckTID");
        if (tid != nullptr)
            tid_field(tid, t.tid);
        else
            memset(t.tid, '0', RFC_TID_LENGTH);
    }
    t.has_tid = 1;
    memset(t.comment, ' ', sizeof t.comment);
    if (comment != nullptr && comment_length > 0)
        text_field(t.comment, sizeof t.comment, comment, (size_t)comment_length);
    if (data == nullptr)
        return RFC_OK;
    if (ItFill(data) == 0) {
        RfcAbort(handle, "Empty LUW");
        return RFC_CLOSED;
    }
    RFC_TID text;
    // A positive answer means the transaction has already run: the replay is skipped and success
    // reported, so a repeated shipment is not executed twice. Zero lets it run; a negative answer
    // aborts the connection.
    if ((mode & 2) != 0 && on_check != nullptr) {
        tid_text(t.tid, text);
        int r = on_check(text);
        if (r > 0)
            return RFC_OK;
        if (r < 0) {
            RfcAbort(handle, "COMMUNICATION_FAILURE Cannot lock transaction");
            return RFC_CLOSED;
        }
    }
    if (callid_length < 0)
        return refused("RfcPlayback: negative call-id length");
    // Raised only while the recording runs. Shipments dispatched from it enter RfcPlayback again
    // and find the higher value there.
    t.depth++;
    int rc = ab_RfcPlayback(data, (unsigned)callid_length, handle);
    t.depth--;
    if ((mode & 2) != 0 && rc != RFC_CLOSED) {
        // Filled again from the state: without a check callback the text has not been set yet, and
        // with one the application has had the buffer in its hands. After RFC_CLOSED neither
        // commit nor rollback is called.
        tid_text(t.tid, text);
        if (rc == RFC_OK && on_commit != nullptr)
            on_commit(text);
        else if (rc != RFC_OK && on_rollback != nullptr)
            on_rollback(text);
    }
    return rc;
}

RFC_RC RfcPlayback(ItHandle data, int callid_length, RFC_CONN_HANDLE handle, int mode, ItHandle state,
                   const char *tid, const char *comment, int comment_length)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return RFC_MEMORY_INSUFFICIENT;
    // Every shipment the replay dispatches replays in turn: what the
    // partner can nest is held to a few levels.
    if (g->trans.depth >= RFC_PLAYBACK_NESTING_MAX) {
        ab_rfcmsgset("Transactions nested deeper than %d are refused", RFC_PLAYBACK_NESTING_MAX);
        return RFC_FAILURE;
    }
    // A replay inside another leaves the outer one's transaction as it was.
    RFC_TRANS_STATE outer = g->trans;
    int rc = playback(g->trans, data, callid_length, handle, mode, state, tid, comment, comment_length);
    // A confirm callback noted by a replayed function through RfcGetTransID must outlive the
    // replay, because the confirmation comes in a later call. It is therefore the one member not
    // put back to its old value.
    RFC_ON_CONFIRM_TID noted = g->trans.confirm;
    g->trans = outer;
    g->trans.confirm = noted;
    return (RFC_RC)rc;
}

// Stops at the entry without a name. Handles are cleared after deletion, so a second pass does not
// meet a deleted table.
static void delete_tables(RFC_TABLE *t)
{
    for (; t->name != nullptr; t++) {
        ItDelete(t->ithandle);
        t->ithandle = nullptr;
    }
}

// Receives a shipment, replays it and answers only on success. A failure ends in an abort with the
// reason, or inside a replay in RFC_FAILURE for the outer one.
int rfcsys_arfc_dest_ship(RFC_CONN_HANDLE handle)
{
    RFC_TABLE t[3] = {{"DATA", 4, RFCTYPE_BYTE, RFC_DATA_LINE, nullptr, RFC_ITMODE_BYREFERENCE, 0},
                      {"STATE", 5, RFCTYPE_CHAR, RFC_STATE_LINE, nullptr, RFC_ITMODE_BYREFERENCE, 0},
                      {}};
    char comment[RFC_COMMENT_LENGTH];
    memset(comment, ' ', sizeof comment);
    int rc = RfcGetData(handle, nullptr, t);
    if (rc != RFC_OK) {
        delete_tables(t);
        return rc;
    }
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr)
        c->nesting++;
    // Read before the replay, since the connection's control block may be gone afterwards; for the
    // same reason it is fetched again below.
    bool replayed = c != nullptr && c->channel == RFC_CHANNEL_PBK;
    ItHandle data = t[0].ithandle, state = t[1].ithandle;
    // With a STATE table the mode is 3: TID and sender from its line, plus the callbacks. Without
    // one it is 0, which replays with neither check nor commit.
    rc = RfcPlayback(data, RFC_CALLID_LENGTH, handle, state != nullptr ? 3 : 0, state, nullptr, comment,
                     (int)sizeof comment);
    if (rc == RFC_OK) {
        c = ab_rfccntl(handle);
        // ItFree and not ItDelete, because `t` still passes both handles to RfcSendData.
        if (c != nullptr && (c->channel == 8 || c->channel == 13)) {
            ItFree(data);
            ItFree(state);
        } else if (c != nullptr && c->owntype == 'R') {
            ItFree(data);
        }
        RFC_PARAMETER exp[2] = {{"COMMENT", 7, RFCTYPE_CHAR, RFC_COMMENT_LENGTH, comment}, {}};
        rc = RfcSendData(handle, exp, t);
        delete_tables(t);  // the answer has let go of them already, unless it failed early
        return rc;
    }
    delete_tables(t);
    // Inside a replay, 6 would read as the end of the recording and the
    // outer transaction would commit without the rest of its calls.
    if (replayed)
        return RFC_FAILURE;
    // A partner left waiting for an answer that never comes would hold the
    // conversation until its time-out: it learns why instead.
    if (ab_rfccntl(handle) != nullptr) {
        // The "%s" keeps percent signs in the message from being read as a format, and the text is
        // cut to 255 characters.
        char text[256];
        snprintf(text, sizeof text, "%s", ab_rfcmsgget());
        RfcAbort(handle, text);
    }
    return RFC_CLOSED;
}

int rfcsys_arfc_dest_confirm(RFC_CONN_HANDLE handle)
{
    char callid[RFC_CALLID_SENT], tid[RFC_TID_LENGTH];
    memset(callid, ' ', sizeof callid);
    memset(tid, ' ', sizeof tid);
    RFC_PARAMETER imp[3] = {{"CALLID", 6, RFCTYPE_CHAR, RFC_CALLID_SENT, callid},
                            {"TID", 3, RFCTYPE_CHAR, RFC_TID_LENGTH, tid},
                            {}};
    int rc = RfcGetData(handle, imp, nullptr);
    if (rc != RFC_OK)
        return rc;
    // A call id begins with its TID, so either field can be read as 24 characters from its start.
    // CALLID wins when both are filled; when both are blank the validity test below rejects the
    // blanks.
    const char *which = !blank(callid, sizeof callid) ? callid : tid;
    if (!rfc_tid_valid(which)) {
        // Determined before the abort, after which the channel could no longer be relied on.
        // RFC_FAILURE inside a replay has the same reason as in rfcsys_arfc_dest_ship.
        bool replayed = ab_rfccntl(handle) != nullptr && ab_rfccntl(handle)->channel == RFC_CHANNEL_PBK;
        RfcAbort(handle, "Invalid transaction ID in the confirmation");
        return replayed ? RFC_FAILURE : RFC_CLOSED;
    }
    RFC_TID text;
    tid_text(which, text);
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g != nullptr) {
        // Makes the TID current while the callbacks run, so that RfcGetTransID answers inside
        // them; it is taken back below.
        memcpy(g->trans.tid, which, RFC_TID_LENGTH);
        g->trans.has_tid = 1;
    }
    if (on_confirm != nullptr)
        on_confirm(text);
    if (g != nullptr && g->trans.confirm != nullptr) {
        // Cleared before the call, so it runs once and a callback that notes a new one through
        // RfcGetTransID does not lose it.
        RFC_ON_CONFIRM_TID noted = g->trans.confirm;
        g->trans.confirm = nullptr;
        tid_text(which, text);
        noted(text);
    }
    if (g != nullptr) {
        memset(g->trans.tid, ' ', RFC_TID_LENGTH);
        g->trans.has_tid = 0;
    }
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr)
        c->nesting = 0;
    // The received CALLID and TID go back as the answer, in the same parameter list.
    return RfcSendData(handle, imp, nullptr);
}

int rfcsys_api_create_tid(RFC_CONN_HANDLE handle)
{
    int rc = RfcGetData(handle, nullptr, nullptr);
    if (rc != RFC_OK)
        return rc;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr)
        c->nesting++;
    char tid[RFC_TID_LENGTH + 1];
    make_tid(tid, &remote_counter);
    // Only the 24 characters are sent; the terminator stays behind.
    RFC_PARAMETER exp[2] = {{"TID", 3, RFCTYPE_CHAR, RFC_TID_LENGTH, tid}, {}};
    return RfcSendData(handle, exp, nullptr);
}

// ---- external transactions ----

enum TxStep { TX_START, TX_PREPARE, TX_COMMIT, TX_ABORT };

// Fills the error structure and the message store alike, so a local refusal can be read the same
// way as an error of the call.
static RFC_RC tx_refused(RFC_LAST_ERROR_EX *e, int group, const char *key, const char *message)
{
    memset(e, 0, sizeof *e);
    e->group = group;
    snprintf(e->key, sizeof e->key, "%s", key);
    snprintf(e->message, sizeof e->message, "%s", message);
    ab_rfcmsgset("%s", message);
    return RFC_FAILURE;
}

// Common body of the four calls. `trans_id` is filled by TX_START and sent by the other steps, so
// the same buffer must be passed through the whole transaction. Argument errors are refused before
// anything is sent.
static RFC_RC tx(TxStep step, RFC_CONN_HANDLE handle, const char *external_id, int length, char *trans_id,
                 RFC_LAST_ERROR_EX *error)
{
    // Indexed by TxStep, so the order must match the enumeration.
    static const char *const modules[] = {"TH_TX_TRANS_ID", "TH_TX_PREPARE", "TH_TX_COMMIT", "TH_TX_ABORT"};
    RFC_LAST_ERROR_EX local;
    // Lets the caller pass a null `error`: the details then land in the local structure and are
    // dropped.
    RFC_LAST_ERROR_EX *e = error != nullptr ? error : &local;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return tx_refused(e, RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "Invalid RFC handle or connection already closed");
    // Only the first character of the release is compared: "40A" passes and "31I" is refused.
    if (c->ptype != '3' || c->prel[0] <= '3')
        return tx_refused(e, RFC_ERROR_SYSTEM_FAILURE, "RFC_ERROR_SYSTEM_FAILURE",
                          "Your RFC Partner must be R/3 and from 4.0A onwards");
    if (length > RFC_TX_ID_MAX)
        return tx_refused(e, RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM",
                          "Length of External Transaction ID too long, Max. 32 B");
    if (length < 0 || (length > 0 && external_id == nullptr) || trans_id == nullptr)
        return tx_refused(e, RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM",
                          "External transaction: no ID, a negative length or no buffer for the transaction ID");
    memset(e, 0, sizeof *e);
    int32_t idlen = length;
    // Room for three parameters and the empty entry that ends the list.
    RFC_PARAMETER exp[4] = {};
    RFC_PARAMETER imp[2] = {};
    int n = 0;
    if (step == TX_START)
        imp[0] = {"TRANS_ID", 8, RFCTYPE_CHAR, RFC_TX_TRANS_ID, trans_id};
    else
        exp[n++] = {"TRANS_ID", 8, RFCTYPE_CHAR, RFC_TX_TRANS_ID, trans_id};
    // Without an external ID both of its parameters are left out. TX_START then exports nothing
    // and passes null instead of an empty list.
    if (length != 0) {
        exp[n++] = {"EXT_TRANS_ID", 12, RFCTYPE_CHAR, (unsigned)length, (void *)external_id};
        exp[n++] = {"EXT_TRANS_ID_LEN", 16, RFCTYPE_INT, 4, &idlen};
    }
    int rc = RfcCallReceive(handle, modules[step], n > 0 ? exp : nullptr, step == TX_START ? imp : nullptr, nullptr,
                            nullptr);
    if (rc != RFC_OK) {
        RfcLastErrorEx(e);
        return (RFC_RC)rc;
    }
    // Reached only after a successful commit or abort; a failed one leaves the connection as it
    // is.
    if (step == TX_COMMIT || step == TX_ABORT)
        RfcCleanUp(handle);
    return RFC_OK;
}

RFC_RC RfcTxStart(RFC_CONN_HANDLE handle, const char *external_id, int length, char trans_id[128],
                  RFC_LAST_ERROR_EX *error)
{
    return tx(TX_START, handle, external_id, length, trans_id, error);
}

RFC_RC RfcTxPrepareToCommit(RFC_CONN_HANDLE handle, const char *external_id, int length, char trans_id[128],
                            RFC_LAST_ERROR_EX *error)
{
    return tx(TX_PREPARE, handle, external_id, length, trans_id, error);
}

RFC_RC RfcTxCommit(RFC_CONN_HANDLE handle, const char *external_id, int length, char trans_id[128],
                   RFC_LAST_ERROR_EX *error)
{
    return tx(TX_COMMIT, handle, external_id, length, trans_id, error);
}

RFC_RC RfcTxAbort(RFC_CONN_HANDLE handle, const char *external_id, int length, char trans_id[128],
                  RFC_LAST_ERROR_EX *error)
{
    return tx(TX_ABORT, handle, external_id, length, trans_id, error);
}

// ---- TIDs and 16-byte identifiers ----

int RfcGuidToTid(const uint32_t guid[4], char tid[25])
{
    // Each word is written from its last digit to its first. 1 becomes "000001", 42 becomes
    // "000011" and 0xFFFFFFFF becomes "@2&AC#". Leading zeros keep every group at six characters,
    // so RfcTidToGuid can split by position.
    for (int w = 0; w < 4; w++) {
        uint32_t v = guid[w];
        for (int i = TID_GROUP - 1; i >= 0; i--) {
            tid[w * TID_GROUP + i] = TID_DIGITS[v % TID_BASE];
            v /= TID_BASE;
        }
    }
    tid[RFC_TID_LENGTH] = 0;
    return 0;
}

int RfcTidToGuid(char tid[25], uint32_t guid[4])
{
    // 64 bits, so that a group beyond 32 bits can be seen: "------" gives 4750104240, above
    // 4294967295.
    uint64_t words[4];
    for (int w = 0; w < 4; w++) {
        uint64_t v = 0;
        for (int i = 0; i < TID_GROUP; i++) {
            char ch = tid[w * TID_GROUP + i];
            // A zero byte is kept from strchr, which would find it at the end of the alphabet and
            // yield the impossible digit 41. Characters outside the alphabet count as 0.
            const char *d = ch != 0 ? strchr(TID_DIGITS, ch) : nullptr;
            v = v * TID_BASE + (d != nullptr ? (uint64_t)(d - TID_DIGITS) : 0);
        }
        words[w] = v;
    }
    // Writes into the caller's buffer, which must have 25 characters even though only 24 are read.
    tid[RFC_TID_LENGTH] = 0;
    // Six digits reach 41^6 - 1, beyond a word: such a TID names no
    // identifier, and wrapping would give it another's.
    for (int w = 0; w < 4; w++)
        if (words[w] > 0xFFFFFFFFu) {
            // All four words are cleared, so a refused TID leaves no partial identifier.
            memset(guid, 0, 4 * sizeof(uint32_t));
            return RFC_INVALID_PARAMETER;
        }
    for (int w = 0; w < 4; w++)
        guid[w] = (uint32_t)words[w];
    return 0;
}
