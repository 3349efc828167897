// Per-thread state, message store, error records and environment cache.
#include "abrfcerr.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfcio.h"
#include "abrfctrc.h"
#include "dptrace.h"
#include "rstg.h"
#include "sapparam.h"
#include "sapthr.h"

// Keeps the last RFC error and message of each thread and turns them into error records for the
// caller. Setters note code, place and connection in a block that ab_rfcthrglob creates on first
// use; ab_rfceinfo and ab_rfceinfo2 copy it, choose the best available text and, in mode 1, clear
// the error and release the connection behind it. A serial number kept with the handle shows
// whether it still names the same connection. Message functions use a common buffer if a thread
// has no block. A process-wide cache of environment variables stands beside this, filled at the
// first question about a name.
static ThrKey rfc_thr_key = THR_INVALID_KEY;
// The message store of a thread that has no block of its own.
static char rfc_msg_fallback[RFC_MSG_SIZE];
// "rfc/check_io_error_state": -2 until read.
static int rfc_check_state = -2;

static void thr_release(void *block)
{
    // Runs when a thread ends, with the value stored under the key.
    ab_rfcthr_exit((RFC_THREAD_GLOBALS *)block);
}

// Returns the calling thread's block, making it if need be, or nullptr if the key or the storage
// cannot be had; callers have to check.
RFC_THREAD_GLOBALS *ab_rfcthrglob(void)
{
    void *p = ThrKeyVarGet(&rfc_thr_key);
    if (p != nullptr)
        return (RFC_THREAD_GLOBALS *)p;
    int rc = ThrKeyGet(&rfc_thr_key, thr_release);
    // THR_ERR_EXISTS is as good as success: the key was already made, perhaps by another thread,
    // and only this thread's block is lacking.
    if (rc != THR_ERR_OK && rc != THR_ERR_EXISTS)
        return nullptr;
    auto *g = (RFC_THREAD_GLOBALS *)ab_resize(nullptr, 0, 0, "abrfcerr", sizeof(RFC_THREAD_GLOBALS), 0);
    if (g == nullptr)
        return nullptr;
    if (ThrKeyVarSet(&rfc_thr_key, g) != 0) {
        // A block that cannot be attached to the thread would be found by nobody later, so it is
        // freed at once.
        ab_storfree(g, RSTG_FREE_ONE);
        return nullptr;
    }
    return g;
}

// Releases a thread's block; nullptr means that of the calling thread. The thread's trace is ended
// in every case, even if there is no block.
void ab_rfcthr_exit(RFC_THREAD_GLOBALS *block)
{
    RFC_THREAD_GLOBALS *own =
        rfc_thr_key == THR_INVALID_KEY ? nullptr : (RFC_THREAD_GLOBALS *)ThrKeyVarGet(&rfc_thr_key);
    if (block == nullptr)
        block = own;
    ab_RfcTraceThreadExit();
    if (block == nullptr)
        return;
    // The thread's pointer is cleared before the storage goes, so that a later ab_rfcthrglob makes
    // a new block and does not return the freed one.
    if (block == own)
        ThrKeyVarSet(&rfc_thr_key, nullptr);
    ab_storfree(block, RSTG_FREE_ONE);
}

void ab_rfcpro_exit(void)
{
    if (rfc_thr_key != THR_INVALID_KEY)
        ThrKeyDel(&rfc_thr_key);
}

// ---- error block ----

const char *ab_rfcerrname(unsigned code)
{
    switch (code) {
    case RFCIO_ERROR_TOOLONG: return "TOOLONG";
    case RFCIO_ERROR_NOMEM: return "NOMEM";
    case RFCIO_ERROR_INTERNAL: return "INTERNAL";
    case RFCIO_ERROR_NOHANDLE: return "NOHANDLE";
    case RFCIO_ERROR_SYSERROR: return "SYSERROR";
    case RFCIO_ERROR_ALREADY_WAITING: return "ALREADY_WAITING";
    case RFCIO_ERROR_NO_DATA: return "NO_DATA";
    case RFCIO_ERROR_ILL_TYPE: return "ILL_TYPE";
    case RFCIO_ERROR_DEALLOCATED: return "DEALLOCATED";
    case RFCIO_ERROR_NO_BUFFER: return "NO_BUFFER";
    case RFCIO_ERROR_VERSION_MISMATCH: return "VERSION_MISMATCH";
    case RFCIO_ERROR_MESSAGE: return "MESSAGE";
    case RFCIO_ERROR_CANCELLED: return "CANCELLED";
    case RFCIO_ERROR_BUSY: return "BUSY";
    }
    // A code without a name is written as its number into one static buffer, so the text holds
    // only until the next such code.
    static char other[16];
    snprintf(other, sizeof other, "%u", code);
    return other;
}

// Ties an error to the current connection, the one set by ab_rfcsetcurrent.
void ab_rfcerr_mark(RFC_THREAD_GLOBALS *g)
{
    if (g == nullptr)
        return;
    g->err.errhandle = g->err.handle;
    // The serial is taken now because the handle number may belong to another connection by the
    // time the error is read.
    g->err.errserial = ab_rfcserial(g->err.handle);
    g->err.seq++;
}

// Records an error for the current connection without tracing. Success returns 0, not the code,
// unlike ab_rfcseterr.
int ab_set_error_no_trace(int code, int place)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return RFCIO_ERROR_NOMEM;
    g->err.code = (uint32_t)code;
    g->err.place = (uint32_t)place;
    ab_rfcerr_mark(g);
    return 0;
}

// Records an error for the given connection, which need not be the current one, and traces it. The
// code comes back, so a caller can record and return in one statement; without a block the answer
// is RFCIO_ERROR_NOMEM.
int ab_rfcseterr(RFC_CONN_HANDLE handle, int code, const char *module, int place)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return RFCIO_ERROR_NOMEM;
    g->err.code = (uint32_t)code;
    g->err.place = (uint32_t)place;
    g->err.errhandle = handle;
    g->err.errserial = ab_rfcserial(handle);
    g->err.seq++;
    char text[96];
    snprintf(text, sizeof text, "Error RFCIO_ERROR_%s in %s", ab_rfcerrname((unsigned)code), module);
    ab_rfcxtrc(text, place);
    rfcerrtrc();
    return code;
}

int ab_rfcerrcode(void)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    // 0 means no error, but also that the thread could not get a block.
    return g == nullptr ? 0 : (int)g->err.code;
}

void ab_rfcerrclear(void)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    // The whole block is zeroed, so the current handle and the sequence number are lost along with
    // the error. The message store is separate and stays.
    if (g != nullptr)
        memset(&g->err, 0, sizeof g->err);
}

void ab_rfcsetcurrent(RFC_CONN_HANDLE handle)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g != nullptr)
        g->err.handle = handle;
}

// ---- connection error state ----

void ab_RfcSetErrorState(RFC_CONN_HANDLE handle, int code, int place)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    c->errstate = (uint32_t)code;
    if (ct_level >= 2) {
        DpLock();
        DpTrc(ab_tf, "RFC> SetErrorState %d (line: %d)\n", code, place);
        DpUnlock();
    }
}

void ab_rfcerr_reset_profile(void)
{
    rfc_check_state = -2;
}

// Returns the error state stored by ab_RfcSetErrorState, or 0 if there is none, the handle is
// unknown or the profile has switched the check off.
int ab_RfcCheckErrorState(RFC_CONN_HANDLE handle, int place)
{
    if (rfc_check_state == -2) {
        const char *v = sapgparam("rfc/check_io_error_state");
        if (v == nullptr) {
            // Without the parameter the check is on; values below 1 turn it off.
            rfc_check_state = 1;
        } else {
            rfc_check_state = (int)strtol(v, nullptr, 10);
            if (rfc_check_state == -1)
                rfc_check_state = 0;
        }
        if (ct_level > 2) {
            DpLock();
            DpTrc(ab_tf, "RFC> CheckIoErrorState profile %d (line: %d)\n", rfc_check_state, place);
            DpUnlock();
        }
    }
    if (rfc_check_state < 1)
        return 0;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || c->errstate == 0)
        return 0;
    if (ct_level >= 2) {
        DpLock();
        DpTrc(ab_tf, "RFC> CheckErrorState %d (line: %d)\n", (int)c->errstate, place);
        DpUnlock();
    }
    return (int)c->errstate;
}

// ---- message store ----

static char *msg_store(void)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    return g != nullptr ? g->msg : rfc_msg_fallback;
}

static void msg_vset(const char *fmt, va_list ap)
{
    // The text is cut to RFC_MSG_SIZE, terminator included.
    char *m = msg_store();
    vsnprintf(m, RFC_MSG_SIZE, fmt, ap);
}

void ab_rfcmsgset(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    msg_vset(fmt, ap);
    va_end(ap);
    // The finished message is passed as an argument and not as the format, so a percent sign in it
    // is printed as it stands.
    ab_rfctrc("======> %s\n", msg_store());
}

void ab_rfcmsgset_notrc(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    msg_vset(fmt, ap);
    va_end(ap);
}

void ab_rfcmsgapp(const char *fmt, ...)
{
    char *m = msg_store();
    size_t n = strnlen(m, RFC_MSG_SIZE);
    // There must be room for one more character and the terminator: at length RFC_MSG_SIZE - 2 one
    // character still fits, beyond that the addition is dropped.
    if (n > RFC_MSG_SIZE - 2)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(m + n, RFC_MSG_SIZE - n, fmt, ap);
    va_end(ap);
}

const char *ab_rfcmsgget(void)
{
    return msg_store();
}

void ab_rfcmsgclear(void)
{
    memset(msg_store(), 0, RFC_MSG_SIZE);
}

void ab_rfcpexc(RFC_WRITE_ERROR_CB cb)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g != nullptr)
        g->write_error_cb = cb;
}

// ---- error records ----

static void copy_text(char *dst, size_t size, const char *src, size_t max)
{
    // Copies at most max characters, never more than size - 1, and then terminates: size 16 with
    // max 255 takes 15. The size must be at least 1, and the source needs no terminator within the
    // limit.
    size_t n = strnlen(src, max < size - 1 ? max : size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The connection the recorded error belongs to, while it is still that
// connection.
static RFC_CNTL *error_cntl(const RFC_ERROR_BLOCK &e)
{
    // Handle 0 means that the error was recorded without a connection.
    if (e.errhandle == 0)
        return nullptr;
    RFC_CNTL *c = ab_rfccntl(e.errhandle);
    // A differing serial means that the number was given to a new connection, which must not be
    // blamed or released for the old one's error.
    return c != nullptr && c->serial == e.errserial ? c : nullptr;
}

// Consuming an error releases the connection it belongs to; looking at it
// releases nothing, so tracing an error never changes what happens next.
static void free_error_handle(const RFC_ERROR_BLOCK &e, int mode)
{
    if (mode == 1 && error_cntl(e) != nullptr)
        ab_rfcfree(e.errhandle);
}

// Without an error code only a connection that is already dead is released.
static void free_dead_current(const RFC_ERROR_BLOCK &e, int mode)
{
    // No error was recorded, so this goes by the current handle and not by errhandle.
    if (mode != 1)
        return;
    RFC_CNTL *c = ab_rfccntl(e.handle);
    if (c != nullptr && (c->ioflags & (RFC_IO_CLOSED | RFC_IO_BROKEN)) != 0)
        ab_rfcfree(e.handle);
}

static void driver_texts(RFC_CNTL *c, const char **drv, const char **dir)
{
    *drv = c != nullptr ? rfctype(c->channel) : "???";
    *dir = c == nullptr ? "???" : (c->stflags & RFC_ST_OUTPUT) != 0 ? "OUTPUT" : "INPUT";
}

static void part_texts(const RFC_ERROR_BLOCK &e, char *get, size_t gsize, char *put, size_t psize)
{
    // Either text stays empty if no item id was noted, so callers can append both without asking.
    get[0] = put[0] = 0;
    if (e.getid != 0)
        snprintf(get, gsize, ": GET ID=%04x LINE=%d CODE=%d ", e.getid, (int)e.getplace, (int)e.getcode);
    if (e.putid != 0)
        snprintf(put, psize, ": PUT ID=%04x LINE=%d ", e.putid, (int)e.putplace);
}

static int thread_check(char *key, size_t ksize, char *msg, size_t msize, int ex)
{
    // Fills in an error record if the library is not initialised or the thread has no block, and
    // returns nonzero; a return of 0 lets callers use ab_rfcthrglob without checking. With ex set,
    // keys and result follow the extended record's error groups.
    if (!ab_rfcio_isinit()) {
        copy_text(key, ksize, ex ? "RFC_ERROR_PROGRAM" : "RFC_NOT_INIT", ksize);
        copy_text(msg, msize, ex ? "RFC subsystem not yet initialized" : "RFC subsystem not yet initialized.", msize);
        return ex ? RFC_ERROR_PROGRAM : 1;
    }
    if (ab_rfcthrglob() == nullptr) {
        copy_text(key, ksize, ex ? "RFC_ERROR_RESOURCE" : "RFC_MEMORY_INSUFFICIENT", ksize);
        copy_text(msg, msize, ex ? "Unable to allocate needed memory" : "unable to allocate needed memory.", msize);
        return ex ? RFC_ERROR_RESOURCE : 1;
    }
    return 0;
}

// Fills the plain error record and returns 0, or 1 if there is nothing to report. Mode 1 consumes
// the error; mode 0 only looks.
int ab_rfceinfo(RFC_LAST_ERROR *rec, int mode)
{
    memset(rec, 0, sizeof *rec);
    if (thread_check(rec->key, sizeof rec->key, rec->message, sizeof rec->message, 0) != 0)
        return 0;
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    // Everything below works on this copy, since mode 1 clears the block before the record is
    // built. The message is not part of it and is cleared separately once used.
    RFC_ERROR_BLOCK e = g->err;
    if (mode == 1)
        memset(&g->err, 0, sizeof g->err);
    if (e.code != 0) {
        snprintf(rec->key, sizeof rec->key, "RFC_IO%d", (int)e.code);
        char get[64], put[64];
        part_texts(e, get, sizeof get, put, sizeof put);
        RFC_CNTL *c = error_cntl(e);
        const char *drv, *dir;
        driver_texts(c, &drv, &dir);
        // The connection is gone or has changed, so its driver cannot be asked; the stored message
        // serves, or else a fixed text.
        if (c == nullptr) {
            if (g->msg[0] != 0) {
                copy_text(rec->message, sizeof rec->message, g->msg, 255);
                if (mode == 1)
                    ab_rfcmsgclear();
            } else {
                copy_text(rec->message, sizeof rec->message, ">>> invalid RFC handle <<<", 255);
            }
        }
        char intstat[256];  // cut to the record's field
        snprintf(intstat, sizeof intstat, "IO HANDLE=%d DRV=%s LINE=%d CODE=%d %s%s", (int)e.errhandle, drv,
                 (int)e.place, (int)e.code, get, put);
        copy_text(rec->intstat, sizeof rec->intstat, intstat, sizeof intstat);
        snprintf(rec->status, sizeof rec->status, "RFC DRV=%s %s", drv, dir);
        // The driver may replace the general texts with its own. For RFCIO_ERROR_MESSAGE it is not
        // asked, because there the stored message is the error.
        if (c != nullptr && e.code != RFCIO_ERROR_MESSAGE && rfcio_func[c->row].error != nullptr) {
            rfcio_func[c->row].error(c->area, rec);
            // The driver writes straight into the record, so all four fields are terminated again
            // afterwards.
            rec->key[sizeof rec->key - 1] = rec->status[sizeof rec->status - 1] = 0;
            rec->message[sizeof rec->message - 1] = rec->intstat[sizeof rec->intstat - 1] = 0;
        }
        size_t lead = 0;
        while (rec->message[lead] == ' ')
            lead++;
        // The ranges overlap, hence memmove; the added 1 brings the terminator along.
        if (lead > 0)
            memmove(rec->message, rec->message + lead, strlen(rec->message + lead) + 1);
        // The stored message comes in only if neither the driver nor the steps above gave a text.
        if (g->msg[0] != 0 && (rec->message[0] == 0 || rec->message[0] == ' ')) {
            copy_text(rec->message, sizeof rec->message, g->msg, 255);
            if (mode == 0)
                return 0;
            ab_rfcmsgclear();
        }
    } else if (e.getcode == 0) {
        free_dead_current(e, mode);
        if (g->msg[0] == 0)
            return 1;
        copy_text(rec->message, sizeof rec->message, g->msg, 255);
        if (mode == 1)
            ab_rfcmsgclear();
    } else {
        snprintf(rec->key, sizeof rec->key, "RFC_GET%d", (int)e.getcode);
        snprintf(rec->intstat, sizeof rec->intstat, "GET ID=%04x LINE=%d", e.getid, (int)e.getplace);
        if (g->msg[0] != 0) {
            copy_text(rec->message, sizeof rec->message, g->msg, 255);
            if (mode == 1)
                ab_rfcmsgclear();
        }
    }
    free_error_handle(e, mode);
    return 0;
}

// The stored message without leading and trailing blanks.
static void trimmed_message(const char *m, char *out, size_t size)
{
    // A text of white space only ends as an empty string, which ab_rfceinfo2 treats as no message.
    while (*m != 0 && isspace((unsigned char)*m))
        m++;
    size_t n = strnlen(m, size - 1);
    while (n > 0 && isspace((unsigned char)m[n - 1]))
        n--;
    memcpy(out, m, n);
    out[n] = 0;
}

static void set_ex(RFC_LAST_ERROR_EX *rec, int group, const char *key, const char *msg)
{
    rec->group = group;
    copy_text(rec->key, sizeof rec->key, key, sizeof rec->key);
    copy_text(rec->message, sizeof rec->message, msg, sizeof rec->message);
}

// The extended form of ab_rfceinfo, with the same modes and return values, but each error is also
// assigned to a group.
int ab_rfceinfo2(RFC_LAST_ERROR_EX *rec, int mode)
{
    memset(rec, 0, sizeof *rec);
    int grp = thread_check(rec->key, sizeof rec->key, rec->message, sizeof rec->message, 1);
    if (grp != 0) {
        rec->group = grp;
        return 0;
    }
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    RFC_ERROR_BLOCK e = g->err;
    if (mode == 1)
        memset(&g->err, 0, sizeof g->err);
    char stored[RFC_MSG_SIZE];
    trimmed_message(g->msg, stored, sizeof stored);
    if (e.code != 0) {
        // The cases that break leave the message empty for the steps below; those that return have
        // their final text already.
        switch (e.code) {
        case RFCIO_ERROR_NOMEM: set_ex(rec, RFC_ERROR_RESOURCE, "RFC_ERROR_RESOURCE", ""); break;
        case RFCIO_ERROR_SYSERROR: set_ex(rec, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", ""); break;
        case RFCIO_ERROR_NO_DATA:
            // The stored message is neither used nor cleared here, so it remains for a later
            // query.
            set_ex(rec, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", "No data received");
            free_error_handle(e, mode);
            return 0;
        case RFCIO_ERROR_MESSAGE:
            set_ex(rec, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", stored);
            if (mode == 1)
                ab_rfcmsgclear();
            free_error_handle(e, mode);
            return 0;
        case RFCIO_ERROR_CANCELLED: set_ex(rec, RFC_ERROR_CANCELLED, "RFC_ERROR_CANCELLED", ""); break;
        case RFCIO_ERROR_BUSY: set_ex(rec, RFC_ERROR_BUSY, "RFC_ERROR_BUSY", ""); break;
        default: set_ex(rec, RFC_ERROR_SYSTEM_FAILURE, "RFC_ERROR_SYSTEM_FAILURE", ""); break;
        }
        RFC_CNTL *c = error_cntl(e);
        // Order of preference for the text: stored message, note about a closed connection, the
        // driver's own words, and last a line of handle, place and code.
        if (stored[0] != 0) {
            copy_text(rec->message, sizeof rec->message, stored, sizeof rec->message);
            if (mode == 1)
                ab_rfcmsgclear();
        } else if (c == nullptr && e.errhandle != 0) {
            // This changes group and key as well, so a code first taken for a system failure
            // becomes a program error once its connection is gone.
            set_ex(rec, RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "Invalid RFC handle or connection already closed");
        } else if (c != nullptr && e.code == RFCIO_ERROR_SYSERROR && rfcio_func[c->row].error != nullptr) {
            // Drivers fill the plain record type, so a scratch one takes their answer and only its
            // message is carried over.
            RFC_LAST_ERROR scratch;
            memset(&scratch, 0, sizeof scratch);
            rfcio_func[c->row].error(c->area, &scratch);
            scratch.message[sizeof scratch.message - 1] = 0;
            copy_text(rec->message, sizeof rec->message, scratch.message, sizeof rec->message);
        } else {
            char get[64], put[64];
            part_texts(e, get, sizeof get, put, sizeof put);
            const char *drv, *dir;
            driver_texts(c, &drv, &dir);
            snprintf(rec->message, sizeof rec->message, "IO HANDLE=%d DRV=%s LINE=%d CODE=%d %s%s\nRFC DRV=%s %s",
                     (int)e.errhandle, drv, (int)e.place, (int)e.code, get, put, drv, dir);
        }
    } else if (e.getcode == 0) {
        free_dead_current(e, mode);
        if (stored[0] == 0)
            return 1;
        set_ex(rec, RFC_ERROR_SYSTEM_FAILURE, "RFC_ERROR_SYSTEM_FAILURE", stored);
        if (mode == 1)
            ab_rfcmsgclear();
    } else if (stored[0] == 0) {
        rec->group = RFC_ERROR_PROTOCOL;
        copy_text(rec->key, sizeof rec->key, "RFC_ERROR_PROTOCOL", sizeof rec->key);
        snprintf(rec->message, sizeof rec->message, "RFC_GET%d, GET ID=%04x LINE=%d", (int)e.getcode, e.getid,
                 (int)e.getplace);
    } else {
        set_ex(rec, RFC_ERROR_SYSTEM_FAILURE, "RFC_ERROR_SYSTEM_FAILURE", stored);
        if (mode == 1)
            ab_rfcmsgclear();
    }
    free_error_handle(e, mode);
    return 0;
}

// ---- environment cache ----

struct RfcEnvEntry {
    char name[RFC_ENV_NAME + 1];
    int state;  // 0 not looked up yet, 1 not set, 2 set
    char value[RFC_ENV_VALUE + 1];
};
// Entries are added and not removed, so pointers to their values stay valid, though abrfc_putenv
// may change the text behind them.
static RfcEnvEntry rfc_env[RFC_ENV_ENTRIES];
static int rfc_env_used;

static RfcEnvEntry *env_entry(const char *name)
{
    if (name == nullptr)
        return nullptr;
    // Longer names are cut to RFC_ENV_NAME characters, so two names alike up to that point share
    // an entry.
    size_t n = strnlen(name, RFC_ENV_NAME);
    for (int i = 0; i < rfc_env_used; i++)
        if (strncmp(rfc_env[i].name, name, n) == 0 && rfc_env[i].name[n] == 0)
            return &rfc_env[i];
    // With the table full a new name gets no entry; abrfc_getenv then answers as if it were not
    // set, and abrfc_putenv has no effect.
    if (rfc_env_used >= RFC_ENV_ENTRIES)
        return nullptr;
    RfcEnvEntry *e = &rfc_env[rfc_env_used++];
    memcpy(e->name, name, n);
    e->name[n] = 0;
    e->state = 0;
    e->value[0] = 0;
    return e;
}

// Asks the real environment once for each name and remembers the answer, even that it is not set,
// so later changes made outside abrfc_putenv go unseen.
const char *abrfc_getenv(const char *name)
{
    RfcEnvEntry *e = env_entry(name);
    if (e == nullptr)
        return nullptr;
    if (e->state == 0) {
        const char *v = getenv(e->name);
        if (v == nullptr) {
            e->state = 1;
        } else {
            e->state = 2;
            copy_text(e->value, sizeof e->value, v, RFC_ENV_VALUE);
        }
    }
    return e->state == 2 ? e->value : nullptr;
}

// Changes the cached value only and leaves the process environment alone. A null value records the
// name as not set, which also stops a later lookup.
void abrfc_putenv(const char *name, const char *value)
{
    RfcEnvEntry *e = env_entry(name);
    if (e == nullptr)
        return;
    if (value == nullptr) {
        e->state = 1;
        e->value[0] = 0;
    } else {
        e->state = 2;
        copy_text(e->value, sizeof e->value, value, RFC_ENV_VALUE);
    }
}

void rfcenvInit(void)
{
    // Asking is enough: the answers are dropped here, but both values are now fixed in the cache.
    abrfc_getenv("RFC_TRACE");
    abrfc_getenv("CPIC_TRACE");
}
