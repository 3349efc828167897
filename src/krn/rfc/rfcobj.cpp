// Remote objects and object drivers.
#include "rfcobj.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "abrabax.h"
#include "abrfc.h"
#include "abrfcget.h"
#include "abrfcio.h"
#include "abrfclog.h"
#include "abrfcput.h"
#include "abrfcrcv.h"
#include "abrfctrc.h"
#include "rfc0.h"
#include "rstg.h"

// Gives the objects of a connection 16-byte identifiers and passes method calls on them both ways,
// a driver per type doing the object-specific work. A stub in the connection's table ties object
// to identifier; identifiers the partner sends get proxy stubs. An incoming request binds 'this',
// then the method, then its values, before the driver runs it and sends the answer. An outgoing
// call goes through xdrvCallInit, xdrvSendParameter, xdrvCallDo and xdrvCallReceiveValues in that
// order, on one call context per connection. Drivers, hooks, serial counter, bound and nesting
// depth are shared by all connections.
static const char SOURCE[] = "rfcobj";

// Check numbers of the context reader.
enum {
    // Each number names one failure of RemObjGetCTX: a bad length, no storage for the list, or
    // data that ended early.
    CHK_CTX_LENGTH = 2701,
    CHK_CTX_NOMEM,
    CHK_CTX_SHORT,
};

// The address whose value marks a record as a stub.
static const char stub_tag = 0;

// Indexed by object type; a null entry means the type has no driver. The pointer is kept, not a
// copy, so an installed driver record must stay in place.
static const RemObjDriver *drivers[REMOBJ_TYPES];
// Raised for each stub initialised, so the first one gets 1. It tells apart two stubs that lived
// at the same address one after the other.
static uint64_t stub_serial;
// How many stubs under partner-chosen identifiers one connection's table may hold; compared with
// the table's `foreign` counter in enter.
static uint32_t foreign_bound = REMOBJ_FOREIGN_MAX;
// Number of method runs now active in invoke_run. It is above 1 when a method being served leads
// to another invocation before it returns.
static int invoke_depth;

// Called with 0 after a reference is taken and with 1 after one is given back, also for stubs
// without a driver.
void (*RemObj_f_RefCntHook)(int release, void *object);
// Told the exception name by xdrvSendParameter just before the name is sent to the partner.
void (*RemObj_f_ExceptionHook)(RFC_CONN_HANDLE handle, const char *name);

// Sets the bound for later registrations and returns the one before, so that a caller can restore
// it; 0 means the default. Lowering it removes no stub already entered, it just refuses new ones
// until the table's count has dropped below it.
uint32_t RemObjSetForeignBound(uint32_t n)
{
    uint32_t before = foreign_bound;
    foreign_bound = n == 0 ? (uint32_t)REMOBJ_FOREIGN_MAX : n;
    return before;
}

// ---- drivers ----

int RemObjInstallDriver(unsigned type, const RemObjDriver *driver)
{
    if (type >= REMOBJ_TYPES)
        return 1;
    // The version must match exactly, but a larger record is accepted because the part known here
    // comes first. A null driver passes and takes the type's driver away.
    if (driver != nullptr && (driver->version != REMOBJ_DRIVER_VERSION || driver->size < sizeof(RemObjDriver)))
        return 1;
    // Stubs carry their own driver pointer, so a change here affects new stubs while existing ones
    // keep calling the driver they were made with.
    drivers[type] = driver;
    return 0;
}

const RemObjDriver *RemObjGetDriver(unsigned type)
{
    return type < REMOBJ_TYPES ? drivers[type] : nullptr;
}

// Counterpart of the Release and hook calls in finish_stub. Whoever takes a reference on a new
// stub must undo a later failure with discard, not forget, or the reference stays behind.
static void add_ref(RemObjStub *s)
{
    if (s->driver != nullptr && s->driver->AddRef != nullptr)
        s->driver->AddRef(s);
    if (RemObj_f_RefCntHook != nullptr)
        RemObj_f_RefCntHook(0, s->object);
}

// ---- error hook and trace of drivers ----

// The file name of a source identification: behind the last '/' before the
// '#' of a "$Id:" text, else behind the last '/'.
static void source_name(const char *source, const char **name, int *length)
{
    if (source == nullptr)
        source = "";
    // Example: "$Id: //a/b/rfcobj.c#7 $" gives "rfcobj.c" with length 8. The result points into
    // the source text and is not terminated at its end, so callers print it with a precision.
    const char *id = strstr(source, "$Id:");
    const char *hash = id != nullptr ? strchr(id, '#') : nullptr;
    const char *start = source;
    const char *end = source + strlen(source);
    if (hash != nullptr) {
        start = id + 4;
        end = hash;
    }
    for (const char *p = start; p < end; p++)
        if (*p == '/')
            start = p + 1;
    *name = start;
    *length = (int)(end - start);
}

// Finds the next "passwd=" in any mix of upper and lower case. Setting bit 0x20 turns 'P' (0x50)
// into 'p' (0x70), and the test for 0 keeps the comparison from running past the end of the text.
static const char *find_passwd(const char *s)
{
    static const char key[] = "passwd=";
    for (; *s != 0; s++) {
        size_t i = 0;
        while (key[i] != 0 && s[i] != 0 && (s[i] | 0x20) == key[i])
            i++;
        // '=' | 0x20 is '=': the comparison above holds for it too.
        if (key[i] == 0)
            return s;
    }
    return nullptr;
}

// Copies the text with every password value replaced by asterisks. The value is what stands
// between "passwd=" and the next blank or the end of the text. Output that does not fit is cut,
// and it is terminated unless size is 0.
void remobj_mask_passwords(const char *in, char *out, size_t size)
{
    if (size == 0)
        return;
    size_t used = 0;
    auto append = [&](const char *p, size_t n) {
        // One byte stays reserved for the terminator; with size 10, at most 9 characters are
        // stored.
        if (used + 1 >= size)
            return;
        if (n > size - 1 - used)
            n = size - 1 - used;
        memcpy(out + used, p, n);
        used += n;
    };
    const char *s = in;
    for (const char *m; (m = find_passwd(s)) != nullptr;) {
        append(s, (size_t)(m - s));
        // The replacement has 13 characters and brings its own blanks: "U=a PASSWD=x C=1" becomes
        // "U=a  PASSWD=****  C=1", with doubled blanks on both sides.
        append(" PASSWD=**** ", 13);
        // The 7 skips "passwd=" itself. Copying resumes at the blank, or at the terminator when
        // there is none, so the loop moves forward and ends.
        const char *blank = strchr(m + 7, ' ');
        s = blank != nullptr ? blank : m + strlen(m);
    }
    append(s, strlen(s));
    out[used] = 0;
}

// Masking can lengthen a text. The worst case is "passwd= " repeated: 8 characters become 14. In
// 1023 characters that is 127 times 14 and a last 13, or 1791, which fits the 2110 bytes of
// MASKED_MAX.
enum { TEXT_MAX = 1023, MASKED_MAX = 2 * TEXT_MAX + 64 };

static void on_error(const char *key, const char *source, int line, const char *format, va_list ap)
{
    char text[TEXT_MAX + 1];
    vsnprintf(text, sizeof text, format, ap);
    char masked[MASKED_MAX];
    // Masked after formatting, so that a password is found even when it came in through an
    // argument and not through the format.
    remobj_mask_passwords(text, masked, sizeof masked);
    const char *name;
    int n;
    source_name(source, &name, &n);
    // At most 8 characters of the file name are printed, padded by nothing when it is shorter; the
    // key comes last in brackets, empty when none was given.
    ab_rfctrc("**** %.*s:%-4d %s [%s]\n", n < 8 ? n : 8, name, line, masked, key != nullptr ? key : "");
    ab_RfcTraceFile(nullptr);
}

void cbOnError(const char *key, const char *source, int line, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    on_error(key, source, line, format, ap);
    va_end(ap);
}

void cbTrace(const char *source, int line, const char *format, ...)
{
    // Tested before any formatting, so a trace call costs little while the trace is off. Errors
    // are written without this test.
    if (!ab_RfcIsTrace(0))
        return;
    char text[TEXT_MAX + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    char masked[MASKED_MAX];
    remobj_mask_passwords(text, masked, sizeof masked);
    const char *name;
    int n;
    source_name(source, &name, &n);
    ab_rfctrc(">>>> %.*s:%-4d %s\n", n < 8 ? n : 8, name, line, masked);
}

void cbSetTrace(int on)
{
    ab_RfcSetTrace(0, on);
}

// Reports through the driver callback table in force, not straight to cbOnError. The text goes in
// as an argument of "%s", so a percent sign in it is not taken as a format.
void rfc_cb_error(const char *key, const char *source, int line, const char *text)
{
    const RFC_DRIVER_CALLBACKS *cb = rfc_driver_callbacks();
    if (cb != nullptr && cb->cbOnError != nullptr)
        cb->cbOnError(key, source, line, "%s", text);
}

static const RFC_DRIVER_CALLBACKS driver_callbacks = {
    cbOnError,    cbTrace,           RemObjProxyCreateInstance, cbSetTrace,
    xdrvCallInit, xdrvSendParameter, xdrvCallDo,                xdrvCallReceiveValues,
};

const RFC_DRIVER_CALLBACKS *RfcGetDriverCallBack(int version, size_t size)
{
    // A caller built with a shorter table is served, since it reads just the leading entries; one
    // that expects more entries than exist here gets null.
    return version == 1 && size <= sizeof driver_callbacks ? &driver_callbacks : nullptr;
}

// ---- text conversions ----

// Wide text as multibyte into out (size bytes, terminated): false when it
// does not convert or does not fit.
static bool narrow(const wchar_t *in, char *out, size_t size, unsigned *length)
{
    // Conversion follows the locale in force and starts from a fresh state. On failure *length is
    // not set and `out` may hold an unterminated beginning, so callers must look at the result
    // first.
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t used = 0;
    for (; *in != 0; in++) {
        char b[MB_LEN_MAX];
        size_t n = wcrtomb(b, *in, &st);
        // The comparison is >= because one byte must stay for the terminator: in a buffer of 31
        // bytes, 30 fit.
        if (n == (size_t)-1 || used + n >= size)
            return false;
        memcpy(out + used, b, n);
        used += n;
    }
    out[used] = 0;
    *length = (unsigned)used;
    return true;
}

// Received characters as wide text (at most size - 1 characters): a byte
// that does not start a multibyte character is taken as a character.
static void widen(const char *in, size_t n, wchar_t *out, size_t size)
{
    // Unlike narrow this does not fail: what cannot be decoded is carried over byte by byte, and
    // text beyond size - 1 characters is dropped.
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t used = 0;
    while (n > 0 && used + 1 < size) {
        wchar_t w;
        size_t k = mbrtowc(&w, in, n, &st);
        // Covers an invalid sequence, one cut off at the end of the input, and a zero byte, for
        // which mbrtowc returns 0. Each is taken as one byte, so the loop advances in every case.
        if (k == (size_t)-1 || k == (size_t)-2 || k == 0) {
            // Through unsigned char, or a byte such as 0xFC would become a negative value where
            // char is signed.
            w = (wchar_t)(unsigned char)*in;
            k = 1;
            // After an invalid or incomplete sequence the conversion state cannot be used further;
            // without the reset the following characters would decode wrongly.
            memset(&st, 0, sizeof st);
        }
        out[used++] = w;
        in += k;
        n -= k;
    }
    out[used] = 0;
}

// ---- object names ----

void RemObjScanName(const wchar_t *cls, RemObjName *out)
{
    size_t n = 0;
    if (cls != nullptr)
        while (n < REMOBJ_NAME_MAX && cls[n] != 0)
            n++;
    wmemcpy(out->text, cls != nullptr ? cls : L"", n);
    out->text[n] = 0;
    out->nameSpace = nullptr;
    out->host = nullptr;
    out->name = out->text;
    wchar_t *colon = wcschr(out->text, L':');
    // A colon counts as the end of a name space only when '/' follows. "A:B" therefore stays one
    // undivided name.
    if (colon == nullptr || colon[1] != L'/')
        return;
    *colon = 0;
    out->nameSpace = out->text;
    if (colon[2] != L'/') {
        out->name = colon + 2;
        return;
    }
    wchar_t *host = colon + 3;
    out->host = host;
    wchar_t *slash = wcschr(host, L'/');
    if (slash == nullptr) {
        // A host with no '/' after it leaves the name empty, pointing at the terminator, not null.
        out->name = host + wcslen(host);
        return;
    }
    *slash = 0;
    out->name = slash + 1;
}

// Chooses the driver type. 0 means refused, as for "r3abap". *whole becomes 1 for a name space not
// known here: its text then means something to the driver alone, which must be given the class
// name uncut.
unsigned RemObjTypeFromNameSpace(const wchar_t *nameSpace, int *whole)
{
    *whole = 0;
    if (nameSpace == nullptr || nameSpace[0] == 0 || wcscmp(nameSpace, L"r3com") == 0)
        return RFCTYPE_IUNKNOWN;
    if (wcscmp(nameSpace, L"r3corba") == 0)
        return RFCTYPE_CORBA_OBJECT;
    if (wcscmp(nameSpace, L"r3abap") == 0)
        return 0;
    *whole = 1;
    return RFCTYPE_IUNKNOWN;
}

// ---- stubs ----

int RemObjIsStub(const void *p)
{
    // Reads the record behind the pointer, so p must be null or lead to memory at least as large
    // as a stub. The answer turns false once free_stub has cleared the tag.
    return p != nullptr && ((const RemObjStub *)p)->tag == &stub_tag;
}

// A stub for types whose driver does not allocate its own. It is zeroed because init_stub does not
// set every field, the name for one.
static RemObjStub *plain_stub(void)
{
    auto *s = (RemObjStub *)ab_resize(nullptr, 0, 0, SOURCE, sizeof(RemObjStub), 0);
    if (s != nullptr)
        memset(s, 0, sizeof *s);
    return s;
}

// The fields the library owns, on a stub fresh from a driver or the
// storage.
static void init_stub(RemObjStub *s, const RemObjDriver *driver, void *object, unsigned type,
                      const unsigned char *id)
{
    s->tag = &stub_tag;
    // An identifier given by the caller is taken as it is; without one a new identifier is made.
    if (id != nullptr)
        memcpy(s->id, id, sizeof s->id);
    else
        RotIdCreate(s->id);
    s->table = nullptr;
    s->object = object;
    s->type = type;
    s->flags = 0;
    // Assigned anew even when a driver hands out the same storage again, which is what this_holds
    // relies on.
    s->serial = ++stub_serial;
    s->driver = driver;
    s->parent = s->child = s->prev = s->next = nullptr;
}

RemObjStub *RemObjNewStub(ROT *table, void *object, unsigned type, const unsigned char *id)
{
    (void)table;
    // The driver is recorded in the stub just when it allocated it. A plain stub of a type whose
    // driver has no AllocStub keeps a null driver, so that free_stub returns it to the storage and
    // not to a FreeStub that never issued it. Method calls on such a stub are refused.
    const RemObjDriver *d = RemObjGetDriver(type);
    RemObjStub *s = d != nullptr && d->AllocStub != nullptr ? d->AllocStub() : plain_stub();
    if (s == nullptr)
        return nullptr;
    init_stub(s, d != nullptr && d->AllocStub != nullptr ? d : nullptr, object, type, id);
    return s;
}

RemObjStub *RemObjGetNewGeneralProxyStub(RFC_CONN_HANDLE handle, unsigned type, const unsigned char id[16])
{
    const RemObjDriver *d = RemObjGetDriver(type);
    RemObjStub *s = nullptr;
    if (d != nullptr && d->CreateProxyStub != nullptr) {
        if (d->CreateProxyStub(0, handle, &s) != 0 || s == nullptr)
            return nullptr;
        // The driver has already set the object the proxy stands for; it is handed back in, as
        // init_stub writes the object field along with the others.
        void *object = s->object;
        init_stub(s, d, object, type, id);
        return s;
    }
    // Without a driver for proxies the identifier still gets a stub, but its object is null.
    s = plain_stub();
    if (s != nullptr)
        init_stub(s, nullptr, nullptr, type, id);
    return s;
}

// Puts a stub at the head of the parent's children. The first child alone has `parent` set, the
// others hang on `prev` and `next`. With A under P, enlisting B gives P->child = B, B->next = A,
// A->prev = B and A->parent null. The stub's own children move with it. Null arguments or a stub
// under itself change nothing.
void RemObjStubEnlist(RemObjStub *parent, RemObjStub *stub)
{
    if (parent == nullptr || stub == nullptr || parent == stub)
        return;
    // Out of the list it is in, keeping the others.
    if (stub->parent != nullptr) {
        // A first child hands its place on: the next sibling takes over the parent pointer and
        // loses its `prev`.
        stub->parent->child = stub->next;
        if (stub->next != nullptr) {
            stub->next->parent = stub->parent;
            stub->next->prev = nullptr;
        }
    } else if (stub->prev != nullptr) {
        stub->prev->next = stub->next;
        if (stub->next != nullptr)
            stub->next->prev = stub->prev;
    }
    stub->parent = stub->prev = nullptr;
    stub->next = parent->child;
    if (parent->child != nullptr) {
        parent->child->prev = stub;
        parent->child->parent = nullptr;
    }
    parent->child = stub;
    stub->parent = parent;
}

// Back to the driver or the storage.
static void free_stub(RemObjStub *s)
{
    // Gives back the storage alone; the driver's Release is not called. The tag goes first, while
    // the record is still readable, so that RemObjIsStub no longer accepts it.
    const RemObjDriver *d = s->driver;
    s->tag = nullptr;
    if (d != nullptr && d->FreeStub != nullptr)
        d->FreeStub(s);
    else
        ab_storfree(s, RSTG_FREE_ONE);
}

// The end of one stub that is out of every index.
static void finish_stub(RemObjStub *s)
{
    // Takes back what enter counted. The flag makes sure that a stub never counted lowers nothing,
    // and the test above 0 keeps the unsigned counter from wrapping.
    if ((s->flags & REMOBJ_STUB_FOREIGN) != 0 && s->table != nullptr && s->table->foreign > 0)
        s->table->foreign--;
    // The order matters: Release and the hook still need the stub and its object, so the storage
    // goes back last.
    const RemObjDriver *d = s->driver;
    if (d != nullptr && d->Release != nullptr)
        d->Release(s);
    if (RemObj_f_RefCntHook != nullptr)
        RemObj_f_RefCntHook(1, s->object);
    free_stub(s);
}

void RemObjStubRelease(RemObjStub *stub)
{
    if (stub == nullptr)
        return;
    ROT *t = stub->table;
    // Whatever reaches here directly is taken out of its table first, so
    // that nothing below can reach it twice.
    RotRemove(t, stub);
    // The link to this stub is cut to null, not moved on to the next sibling, because the siblings
    // after it are released as well.
    if (t != nullptr) {
        if (stub->parent != nullptr) {
            if (stub->parent->child == stub)
                stub->parent->child = nullptr;
        } else if (stub->prev != nullptr && stub->prev->next == stub) {
            stub->prev->next = nullptr;
        }
    }
    // Every stub enlisted under this one and after it goes too. They are
    // gathered from a work list linked through their `prev` field (taken
    // out of the table as they are found, so a chain that meets itself
    // ends), then ended in the reverse order of finding them: each after
    // the ones enlisted under and after it. No recursion, however long the
    // chain a partner built.
    RemObjStub *todo = stub;
    // Example: S with child C and next N. S is moved to `done`, C and N are put on the work list,
    // N is taken first, then C. They end in the order C, N, S.
    RemObjStub *done = nullptr;
    stub->prev = nullptr;
    while (todo != nullptr) {
        RemObjStub *s = todo;
        todo = s->prev;
        // Read before the links are cleared below. A linked stub joins the work list only if the
        // table still held it, so each is taken once; with no table, just the stub passed in is
        // ended.
        RemObjStub *linked[2] = {s->child, s->next};
        for (RemObjStub *k : linked)
            if (k != nullptr && t != nullptr && RotRemove(t, k) == ROT_OK) {
                k->prev = todo;
                todo = k;
            }
        s->parent = s->child = s->prev = nullptr;
        s->next = done;
        done = s;
    }
    while (done != nullptr) {
        RemObjStub *s = done;
        // Fetched before finish_stub, which gives the storage of s away.
        done = s->next;
        finish_stub(s);
    }
}

// Enters a stub; one under an identifier the partner chose counts against
// the connection's bound.
static int enter(ROT *rot, RemObjStub *stub, bool foreign)
{
    // Tested before registering, so a stub refused here has not been entered and not counted. With
    // a bound of 100, the 101st is refused.
    if (foreign && rot->foreign >= foreign_bound) {
        char text[128];
        snprintf(text, sizeof text, "Cannot register object, %u objects named by the partner already",
                 (unsigned)rot->foreign);
        rfc_cb_error("REMOBJ_TOO_MANY_OBJECTS", SOURCE, __LINE__, text);
        return ROT_NOMEM;
    }
    int rc = RotRegister(rot, stub);
    RemObjStub *s;
    // Asked even when registering failed, since the identifier may have been entered all the same.
    // Then the stub must be counted, because its release will count it down. The comparison with
    // `stub` leaves out an older stub that holds the same identifier.
    if (foreign && RotGetById(rot, stub->id, &s) == ROT_OK && s == stub) {
        stub->flags |= REMOBJ_STUB_FOREIGN;
        rot->foreign++;
    }
    return rc;
}

// A stub whose entry failed, whether or not its identifier was entered:
// released (it holds a reference), or only freed (it holds none yet).
static void discard(RemObjStub *stub)
{
    RemObjStubRelease(stub);
}

static void forget(RemObjStub *stub)
{
    // Does not lower the `foreign` counter, so it suits just those stubs that were entered as not
    // foreign.
    RotRemove(stub->table, stub);
    free_stub(stub);
}

int RemObjRegisterNewGeneralProxy(RFC_CONN_HANDLE handle, unsigned type, const unsigned char id[16],
                                  RemObjStub **stub, void **object)
{
    *stub = nullptr;
    *object = nullptr;
    // Makes a proxy for an identifier the partner chose and enters it, so it counts against the
    // connection's bound. On failure both results stay null and the proxy is released again.
    ROT *rot = ab_rfcrot(handle);
    if (rot == nullptr)
        return ROT_INDEX_ERROR;
    RemObjStub *s = RemObjGetNewGeneralProxyStub(handle, type, id);
    if (s == nullptr)
        return ROT_NOMEM;
    int rc = enter(rot, s, true);
    if (rc != ROT_OK) {
        discard(s);
        return rc;
    }
    *stub = s;
    *object = s->object;
    return 0;
}

// ---- mapping ----

int RemObjGetIdFromAnyObject(RFC_CONN_HANDLE handle, void *object, unsigned type, int addref, unsigned char id[16])
{
    // A null object travels as the initial identifier; RemObjGetAnyObjectFromId turns it back into
    // null.
    if (object == nullptr) {
        RotIdInitialize(id);
        return 0;
    }
    ROT *rot = ab_rfcrot(handle);
    if (rot == nullptr)
        return ROT_INDEX_ERROR;
    RemObjStub *s;
    // An object already in the table keeps its identifier, so the partner sees the same one each
    // time it is sent. A further reference is taken only when asked for.
    if (RotGetByAddr(rot, object, &s) == ROT_OK) {
        if (addref)
            add_ref(s);
    } else {
        s = RemObjNewStub(rot, object, type, nullptr);
        if (s == nullptr)
            return ROT_NOMEM;
        // The new entry gets a reference whatever `addref` says, and before it is entered, so that
        // discard on failure gives back exactly this one.
        add_ref(s);
        int rc = enter(rot, s, false);
        if (rc != ROT_OK) {
            discard(s);
            return rc;
        }
    }
    memcpy(id, s->id, 16);
    return 0;
}

int RemObjGetAnyObjectFromId(RFC_CONN_HANDLE handle, const unsigned char id[16], unsigned type, void **object,
                             unsigned *typeout)
{
    *object = nullptr;
    *typeout = type;
    // Three outcomes follow for an identifier that is not initial: the stub itself when the type
    // asks for a stub, which must then be known; the object and type of a known stub, whatever
    // type was asked for; else a new proxy under the requested type.
    if (RotIdIsInitial(id))
        return 0;
    ROT *rot = ab_rfcrot(handle);
    if (rot == nullptr)
        return ROT_INDEX_ERROR;
    RemObjStub *s;
    bool known = RotGetById(rot, id, &s) == ROT_OK;
    if (type == RFCTYPE_STUB) {
        if (!known)
            return ROT_NOT_FOUND;
        *object = s;
        return 0;
    }
    if (known) {
        *object = s->object;
        *typeout = s->type;
        return 0;
    }
    return RemObjRegisterNewGeneralProxy(handle, type, id, &s, object);
}

// Stores the object's pointer, not its contents, in the target. Without a driver that copies, a
// target whose size differs from a pointer is left untouched and 0 is returned all the same.
int RemObjDrv_CopyPointer(unsigned type, void *target, unsigned size, void *object)
{
    const RemObjDriver *d = RemObjGetDriver(type);
    if (d != nullptr && d->CopyPointer != nullptr)
        return d->CopyPointer(target, size, object);
    if (target != nullptr && size == sizeof object)
        memcpy(target, &object, sizeof object);
    return 0;
}

// ---- further public operations ----

int RemObjRegisterObject(RFC_CONN_HANDLE handle, void *object, unsigned type, const unsigned char id[16], int mode)
{
    if (mode == 1)
        return 14;
    if (mode != 0)
        return 1;
    ROT *rot = ab_rfcrot(handle);
    if (rot == nullptr)
        return 1;
    RemObjStub *s = RemObjNewStub(rot, object, type, id);
    if (s == nullptr)
        return 1;
    // No reference has been taken on this path, so a failed entry is undone with forget, which
    // does not call the driver's Release.
    if (enter(rot, s, false) != ROT_OK) {
        forget(s);
        return 1;
    }
    return 0;
}

int RemObjGetObject(RFC_CONN_HANDLE handle, const unsigned char id[16], unsigned type, void **object)
{
    *object = nullptr;
    // The initial identifier succeeds with a null object. An unknown identifier, or one known
    // under another type, gives 1, and no proxy is made here.
    if (RotIdIsInitial(id))
        return 0;
    RemObjStub *s;
    if (RotGetById(ab_rfcrot(handle), id, &s) == ROT_OK && s->type == type) {
        *object = s->object;
        return 0;
    }
    return 1;
}

int RemObjReleaseObject(RFC_CONN_HANDLE handle, const unsigned char id[16])
{
    return RotRelease(ab_rfcrot(handle), id);
}

void RemObjGetNewId(unsigned char id[16])
{
    RotIdCreate(id);
}

void *RemObjGetObjectFromStub(const RemObjStub *stub)
{
    return stub != nullptr ? stub->object : nullptr;
}

const char *RemObjGetNameFromStub(const RemObjStub *stub)
{
    return stub != nullptr ? stub->name : nullptr;
}

const unsigned char *RemObjGetIdFromStub(RemObjStub *stub, int addref)
{
    if (stub == nullptr)
        return nullptr;
    if (addref)
        add_ref(stub);
    return stub->id;
}

void RemObjInit(void) {}

void RemObjDiscardHook(void) {}

// ---- call-context lists ----

static void *ctx_alloc(size_t bytes, int allocator)
{
    // The allocator is stored with each array so that the matching release is used later; a value
    // that is neither of the two yields null.
    if (allocator == REMOBJ_ALLOC_RSTG)
        return ab_resize(nullptr, 0, 0, SOURCE, bytes, 0);
    if (allocator == REMOBJ_ALLOC_C)
        return malloc(bytes);
    return nullptr;
}

static void ctx_free(void *p, int allocator)
{
    if (allocator == REMOBJ_ALLOC_RSTG)
        ab_storfree(p, RSTG_FREE_ONE);
    else if (allocator == REMOBJ_ALLOC_C)
        free(p);
}

void RemObjCTXReset(RemObjCTX *list, int allocator)
{
    (void)allocator;
    if (list == nullptr)
        return;
    // The array goes back to whoever made it, whatever the caller says.
    if (list->ids != nullptr && list->ids != list->room)
        ctx_free(list->ids, list->allocator);
    // Back to the room inside the record, so the list has a usable array even when empty. A zeroed
    // list is also a valid input, its null array being skipped above.
    list->ids = list->room;
    list->allocator = 0;
    list->count = 0;
}

// An array for n identifiers: the room, or one of the allocator's.
static RotId *ctx_array(RemObjCTX *list, uint32_t n, int allocator)
{
    // The bound is tested before the size is multiplied out. Up to 2 identifiers fit the room in
    // the record; 3 need an allocated array of 48 bytes.
    if (n > REMOBJ_CTX_MAX || (allocator != REMOBJ_ALLOC_RSTG && allocator != REMOBJ_ALLOC_C))
        return nullptr;
    if (n < 3)
        return list->room;
    return (RotId *)ctx_alloc((size_t)n * sizeof(RotId), allocator);
}

// Takes `ids` (from ctx_array) as the list's array of n.
static void ctx_take(RemObjCTX *list, RotId *ids, uint32_t n, int allocator)
{
    list->count = n;
    list->ids = ids;
    // The room is marked with allocator 0, as there is nothing to give back for it.
    list->allocator = ids != list->room ? allocator : 0;
}

int RemObjCTXResize(RemObjCTX *list, uint32_t n, int allocator)
{
    // The old identifiers are dropped, not carried over, and the new places are not filled. On
    // failure the list is left empty.
    RemObjCTXReset(list, allocator);
    RotId *ids = ctx_array(list, n, allocator);
    if (ids == nullptr)
        return -1;
    ctx_take(list, ids, n, allocator);
    return 0;
}

void RemObjCTXNew(RemObjCTX *list, int allocator)
{
    RemObjCTXReset(list, allocator);
    // A context of one fresh identifier; being in the room it needs no storage, which makes it the
    // fallback when a copy cannot be built.
    list->count = 1;
    RotIdCreate(list->room[0]);
}

// The list becomes `lead` (when given) followed by the n identifiers of
// `src`; built aside first, so that `src` may be the list itself.
static bool ctx_build(RemObjCTX *list, const unsigned char *lead, const RotId *src, uint32_t n, int allocator)
{
    uint32_t total = n + (lead != nullptr ? 1 : 0);
    // n is tested by itself first because n + 1 wraps to 0 for the largest uint32_t and would pass
    // the second test. Every failure leaves the list as it was.
    if (n > REMOBJ_CTX_MAX || total > REMOBJ_CTX_MAX)
        return false;
    RotId tmp[2];
    RotId *ids;
    // Up to two identifiers are gathered on the stack and go into the room after the reset. From
    // three on the new array is filled while the old one still exists, since the reset may free
    // the array `src` leads into.
    if (total < 3) {
        ids = tmp;
    } else {
        ids = (RotId *)ctx_alloc((size_t)total * sizeof(RotId), allocator);
        if (ids == nullptr)
            return false;
    }
    uint32_t k = 0;
    if (lead != nullptr)
        memcpy(ids[k++], lead, sizeof(RotId));
    if (n > 0)
        memcpy(ids + k, src, (size_t)n * sizeof(RotId));
    if (total < 3) {
        RemObjCTXReset(list, allocator);
        memcpy(list->room, tmp, (size_t)total * sizeof(RotId));
        ctx_take(list, list->room, total, allocator);
    } else {
        RemObjCTXReset(list, allocator);
        ctx_take(list, ids, total, allocator);
    }
    return true;
}

void RemObjCTXCopy(RemObjCTX *list, const RemObjCTX *from, int allocator)
{
    // Copying a list to itself is a no-op. An unusable allocator or a failed build gives a fresh
    // context instead of an error, while a null or empty source gives an empty list.
    if (list == from)
        return;
    if (allocator != REMOBJ_ALLOC_RSTG && allocator != REMOBJ_ALLOC_C)
        return RemObjCTXNew(list, allocator);
    uint32_t n = from != nullptr ? from->count : 0;
    if (!ctx_build(list, nullptr, n > 0 ? from->ids : nullptr, n, allocator))
        RemObjCTXNew(list, allocator);
}

void RemObjCTXRecycle(RemObjCTX *list, const RemObjCTX *from, int allocator)
{
    RemObjCTXCopy(list, from, allocator);
    // An empty source would leave no context at all; here one new identifier takes its place, so
    // the list ends up with at least one.
    if (list->count == 0)
        RemObjCTXNew(list, allocator);
}

void RemObjCTXNewChild(RemObjCTX *list, const RemObjCTX *parent, int allocator)
{
    // The new identifier goes in front of the parent's: A, B becomes new, A, B. If that would
    // exceed REMOBJ_CTX_MAX, or storage is lacking, the child starts a context of its own and the
    // parent's identifiers are lost.
    RotId id;
    RotIdCreate(id);
    uint32_t n = parent != nullptr ? parent->count : 0;
    if ((allocator != REMOBJ_ALLOC_RSTG && allocator != REMOBJ_ALLOC_C) ||
        !ctx_build(list, id, n > 0 ? parent->ids : nullptr, n, allocator))
        RemObjCTXNew(list, allocator);
}

void RemObjCTXRelease(RemObjCTX *list)
{
    (void)list;
}

void RemObjCTXDelete(RemObjCTX *list)
{
    if (list == nullptr)
        return;
    // The array goes back to its own allocator, but the record goes to the ab_storfree storage, so
    // it must have come from there.
    RemObjCTXReset(list, list->allocator);
    ab_storfree(list, RSTG_FREE_ONE);
}

int RemObjGetCTX(RFC_CONN_HANDLE handle, uint32_t length)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    // A length of 40 is 2 identifiers and 8 bytes over, and is refused. A length of 0 is accepted
    // and empties the list.
    uint32_t n = length / sizeof(RotId);
    if (c == nullptr || length % sizeof(RotId) != 0 || n > REMOBJ_CTX_MAX) {
        // The item's bytes are skipped before anything is reported, so that reading can go on
        // behind them. With no connection record they are skipped and ignored.
        if (rfcget_over(handle, length) != 0)
            return RFCGET_SHORT;
        if (c == nullptr)
            return 0;
        return rfcget_baddata(CHK_CTX_LENGTH, "CALL_FUNCTION_OBJECT_CONTEXT",
                              "object context of %u bytes (at most %d identifiers of 16 bytes)", (unsigned)length,
                              (int)REMOBJ_CTX_MAX);
    }
    if (c->objctx == nullptr) {
        c->objctx = (RemObjCTX *)ab_resize(nullptr, 0, 0, SOURCE, sizeof(RemObjCTX), 0);
        if (c->objctx == nullptr) {
            rfcget_over(handle, length);
            return rfcget_error(RFCGET_NOGLOB, CHK_CTX_NOMEM);
        }
        // Zeroed so that the reset inside RemObjCTXResize finds no array to free.
        memset(c->objctx, 0, sizeof *c->objctx);
    }
    if (RemObjCTXResize(c->objctx, n, REMOBJ_ALLOC_RSTG) != 0) {
        rfcget_over(handle, length);
        return rfcget_error(RFCGET_NOGLOB, CHK_CTX_NOMEM);
    }
    if (rfcget_data(handle, c->objctx->ids, length) != 0) {
        // A list filled in part would hold meaningless identifiers, so it is emptied before the
        // error is reported.
        RemObjCTXReset(c->objctx, REMOBJ_ALLOC_RSTG);
        return rfcget_error(RFCGET_SHORT, CHK_CTX_SHORT);
    }
    return 0;
}

// ---- creation ----

static void set_message(char *message, const char *text)
{
    if (message != nullptr)
        snprintf(message, REMOBJ_MESSAGE_SIZE, "%s", text);
}

// The proxies of the connection's call context, from its last identifier
// to its first, each enlisted under the one after it: the first one's, or
// null when an identifier is taken (or initial), which ends the building.
static RemObjStub *context_proxies(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    const RemObjCTX *list = c != nullptr ? c->objctx : nullptr;
    if (list == nullptr || list->count == 0)
        return nullptr;
    // For identifiers A, B, C, C is made first and stays unlisted as nothing is above it; B goes
    // under C, A under B, and A is returned. RemObjCTXNewChild puts the newest identifier in
    // front, so A is the innermost context.
    RemObjStub *above = nullptr;
    // Decrementing inside the condition lets the unsigned index reach 0 and then stop. Proxies
    // made before a failure stay in the table.
    for (uint32_t i = list->count; i-- > 0;) {
        RemObjStub *p;
        void *o;
        if (RotIdIsInitial(list->ids[i]) ||
            RemObjRegisterNewGeneralProxy(handle, RFCTYPE_IUNKNOWN, list->ids[i], &p, &o) != 0)
            return nullptr;
        RemObjStubEnlist(above, p);
        above = p;
    }
    return above;
}

int RemObjCreateInstance(RFC_CONN_HANDLE handle, const wchar_t *cls, const wchar_t *iface, const unsigned char *id,
                         char *message, void **object, unsigned *type)
{
    // Results get their defaults first, so that every early return leaves an empty message, a null
    // object and a valid type.
    set_message(message, "");
    if (object != nullptr)
        *object = nullptr;
    if (type != nullptr)
        *type = RFCTYPE_IUNKNOWN;
    ROT *rot = ab_rfcrot(handle);
    if (rot == nullptr)
        return 1;
    RemObjName *n = (RemObjName *)ab_resize(nullptr, 0, 0, SOURCE, sizeof(RemObjName), 0);
    if (n == nullptr) {
        set_message(message, "no memory");
        return 11;
    }
    RemObjScanName(cls, n);
    int whole;
    // From here on each branch sets rc and falls through to the release of `n` at the end; a
    // return in between would lose that storage.
    unsigned otype = RemObjTypeFromNameSpace(n->nameSpace, &whole);
    int rc = 0;
    RemObjStub *s = nullptr;
    if (otype == 0) {
        set_message(message, "namespace not supported");
        rc = 1;
    } else if ((s = RemObjNewStub(rot, nullptr, otype, RotIdIsInitial(id) ? nullptr : id)) == nullptr) {
        set_message(message, "no memory");
        rc = 11;
    } else {
        const RemObjDriver *d = RemObjGetDriver(otype);
        char text[REMOBJ_MESSAGE_SIZE] = {};
        const wchar_t *host = n->host;
        // Set just for a name space that was found in the text, so cls is not null here. The host
        // is cleared, as it is contained in the full name.
        if (whole) {
            // The driver of an unknown name space gets the class name as it
            // came: the scan cut it into pieces.
            size_t k = wcsnlen(cls, REMOBJ_NAME_MAX);
            wmemcpy(n->text, cls, k);
            n->text[k] = 0;
            n->name = n->text;
            host = nullptr;
        }
        const wchar_t *name = n->name;
        if (d == nullptr || d->CreateInstance == nullptr || d->CreateInstance(name, host, iface, text, s) != 0) {
            // The driver fills this buffer and may have used it to its last byte, so a terminator
            // is forced before it is read as text.
            text[REMOBJ_MESSAGE_SIZE - 1] = 0;
            set_message(message, text);
            // No reference has been taken yet, so the stub is freed without Release.
            free_stub(s);
            rc = 1;
        } else {
            // Taken before the entry, because discard gives one back if the entry fails.
            add_ref(s);
            RemObjStub *parent = context_proxies(handle);
            // An identifier passed in counts as chosen by the partner; one made here does not.
            if (enter(rot, s, !RotIdIsInitial(id)) != ROT_OK) {
                discard(s);
                set_message(message, "cannot register object");
                rc = 1;
            } else {
                // Below its context's proxy the object is released together with it. With a null
                // parent it stays in the table unlisted.
                RemObjStubEnlist(parent, s);
                if (object != nullptr)
                    *object = s->object;
                if (type != nullptr)
                    *type = otype;
            }
        }
    }
    ab_storfree(n, RSTG_FREE_ONE);
    return rc;
}

// ---- invocation ----

static int send_nothing(RFC_CALL_CONTEXT *)
{
    return 0;
}

// Nothing to do at either point: the parameters are sent one at a time through xdrvSendParameter
// while the call is open.
static const RFC_CALL_CALLBACKS remobj_callbacks = {send_nothing, send_nothing};

static void invoke_fail(RemObjInvokeCtx *ictx, const char *key, int line, const char *text)
{
    // The first failure alone is reported; what follows from it in the same request stays quiet.
    // The mark also makes invoke_run abort the call.
    if (!ictx->failed)
        rfc_cb_error(key, SOURCE, line, text);
    ictx->failed = 1;
}

// A received value: where the receiver wants it. Names of another kind
// (the partner sent a value after an object or method item) are refused.
static int receive_value(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *v, RemObjReceiver *receiver, int *failed)
{
    // 512 characters and the terminator; longer names are cut.
    wchar_t name[513];
    int how = REMOBJ_BY_NAME;
    int position = 0;
    name[0] = 0;
    switch (ctx->namekind) {
    case RFC_NAME_TEXT:
        widen(ctx->name, ctx->namelen, name, 513);
        break;
    case RFC_NAME_WIDE: {
        uint32_t k = ctx->wnamelen < 512 ? ctx->wnamelen : 512;
        memcpy(name, ctx->wname, (size_t)k * sizeof(wchar_t));
        name[k] = 0;
        break;
    }
    case RFC_NAME_NUMBER:
        how = REMOBJ_BY_POSITION;
        position = ctx->number;
        break;
    default:
        if (!*failed)
            rfc_cb_error("REMOBJ_PARAMETER_STATE", SOURCE, __LINE__, "value without a parameter name");
        *failed = 1;
        return 1;
    }
    // Zeroed, so that a receiver which accepts but sets no address counts as a refusal. Refusing a
    // value does not set the failure mark, unlike a value that has no name.
    RemObjValue out = {};
    if (receiver == nullptr || receiver->value == nullptr ||
        receiver->value(receiver, how, name, position, (int)ctx->parkind, &out) != 0 || out.addr == nullptr)
        return 1;
    rfcSetValInfo(ctx, v, out.addr, out.length, out.type, out.decimals);
    return 0;
}

int rfc_osearch(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *value)
{
    auto *ictx = (RemObjInvokeCtx *)ctx->searchctx;
    if (ictx->failed)
        return 1;
    // The request must name 'this' and the method before the first value, since the receiver for
    // values comes from the driver's MethodInit.
    if (ictx->stub == nullptr || ictx->method == nullptr) {
        invoke_fail(ictx, "REMOBJ_NO_THIS", __LINE__, "parameter before 'this'");
        return 1;
    }
    return receive_value(ctx, value, ictx->method, &ictx->failed);
}

void rfc_methodSearch(RFC_READ_CONTEXT *ctx)
{
    auto *ictx = (RemObjInvokeCtx *)ctx->searchctx;
    if (ictx->failed)
        return;
    if (ctx->namekind == RFC_NAME_OBJECT) {
        if (ictx->stub != nullptr) {
            invoke_fail(ictx, "REMOBJ_CALL_TWICE", __LINE__, "'this' or method named twice in one call");
            return;
        }
        auto *s = (RemObjStub *)ctx->object;
        if (s == nullptr) {
            invoke_fail(ictx, "REMOBJ_OBJECT_NOT_FOUND", __LINE__, "attempting to call method of unknown 'this'");
            return;
        }
        if (s->driver == nullptr) {
            invoke_fail(ictx, "REMOBJ_METHOD_WITHOUT_DRIVER", __LINE__,
                        "method called on an object whose type has no driver");
            return;
        }
        // Identifier and serial are kept beside the pointer, because the stub may be released
        // before the request has been read to its end; this_holds compares all three.
        ictx->stub = s;
        memcpy(ictx->thisid, s->id, sizeof ictx->thisid);
        ictx->thisserial = s->serial;
        ictx->driver = s->driver;
        ictx->object = s->object;
        return;
    }
    int kind;
    switch (ctx->namekind) {
    case RFC_NAME_METHOD1: kind = 1; break;
    case RFC_NAME_METHOD2: kind = 2; break;
    case RFC_NAME_METHOD4: kind = 4; break;
    default: return;
    }
    if (ictx->stub == nullptr) {
        invoke_fail(ictx, "REMOBJ_NO_THIS", __LINE__, "method before 'this'");
        return;
    }
    // Counted even if the driver refuses the method below: invoke_receive compares the count to
    // learn whether reading stopped at a method.
    if (ictx->methods++ > 0) {
        invoke_fail(ictx, "REMOBJ_CALL_TWICE", __LINE__, "'this' or method named twice in one call");
        return;
    }
    if (ictx->driver->MethodInit == nullptr) {
        invoke_fail(ictx, "REMOBJ_METHOD_WITHOUT_DRIVER", __LINE__,
                    "method called on an object whose type has no driver");
        return;
    }
    // The low three bits override the item's own kind when they are exactly 1, 2 or 4. With
    // flagword 6 they are ambiguous, and the kind of the item stands.
    int named = ctx->flagword & 7;
    if (named == 1 || named == 2 || named == 4)
        kind = named;
    ictx->flags = (uint32_t)ctx->flagword;
    wchar_t method[RFC_WNAME_MAX / 4 + 1];
    uint32_t k = ctx->wnamelen < RFC_WNAME_MAX / 4 ? ctx->wnamelen : RFC_WNAME_MAX / 4;
    memcpy(method, ctx->wname, (size_t)k * sizeof(wchar_t));
    method[k] = 0;
    RemObjReceiver *r = nullptr;
    if (ictx->driver->MethodInit(ictx, ictx->stub, kind, method, ctx->invdata, &r) != 0) {
        invoke_fail(ictx, "REMOBJ_DRIVER_METHODINIT", __LINE__, "driver cannot initialize method call");
        return;
    }
    // Set after the driver has accepted, which is what opens rfc_osearch for values.
    ictx->method = r;
}

static int accept_exception(RFC_READ_CONTEXT *)
{
    return 0;
}

static void invoke_init(RemObjInvokeCtx *ictx, RFC_CONN_HANDLE handle)
{
    // Zeroes the counters, pointers and failure mark, so it must come before any receive. The
    // magic numbers mark a live context for the functions that are handed one back.
    memset(ictx, 0, sizeof *ictx);
    ictx->magic1 = REMOBJ_MAGIC1;
    ictx->magic2 = REMOBJ_MAGIC2;
    ictx->handle = handle;
    ictx->state = REMOBJ_INV_RECEIVING;
}

// Reads the request from `start` on: 0, or 1 when the receive failed.
static int invoke_receive(RemObjInvokeCtx *ictx, int start)
{
    // A request already read to its end must not be read again: the next bytes would not belong to
    // it. This happens when the first phase found no method.
    if (ictx->complete)
        return 0;
    uint32_t ext[3] = {0, (uint32_t)start, 0};
    // Remembered so that a method counted during this receive can be told from one counted before.
    int methods = ictx->methods;
    int r = RfcExtendedReceive(ictx->handle, rfc_methodSearch, rfc_osearch, ictx, accept_exception, nullptr, ext);
    // Reading up to the method stops there; without one the request ended.
    if (start != RFCGET_ST_METHOD || ictx->methods == methods)
        ictx->complete = 1;
    return r == RFC_RCV_OK ? 0 : 1;
}

static void invoke_abort(RemObjInvokeCtx *ictx, const char *reason)
{
    char text[80];
    // The reason is cut at 50 characters; with the 15 of the prefix that makes 65, within the 80
    // bytes.
    snprintf(text, sizeof text, "Invoke failed: %.50s", reason);
    RfcAbort(ictx->handle, text);
}

static int remObjInvokeReturn(RemObjInvokeCtx *ictx, int kind, const wchar_t *name, int invdata,
                              const RFC_TYPE_INFO *type, void *value)
{
    if (ictx == nullptr || ictx->magic1 != REMOBJ_MAGIC1) {
        rfc_cb_error("REMOBJ_ILLEGAL_CONTEXT", SOURCE, __LINE__, "call context illegal on return from method call");
        ab_rabax("remObjInvokeReturn", "REMOBJ_ILLEGAL_CONTEXT", __LINE__, SOURCE);
    }
    // The partner expects no answer to a one-way call, so returned values are dropped and the
    // driver is told that all went well.
    if ((ictx->flags & REMOBJ_ONEWAY) != 0)
        return 0;
    return xdrvSendParameter(&ictx->answer, kind, name, invdata, type, value);
}

// Whether 'this' is still the stub the call named: the partner may have
// released it (item 0x0340) further on in the same request.
static bool this_holds(RemObjInvokeCtx *ictx)
{
    RemObjStub *s;
    // The address alone is not enough: after a release, a new stub may have been given the same
    // storage and even the same identifier. The serial then differs.
    return ictx->stub != nullptr && RotGetById(ab_rfcrot(ictx->handle), ictx->thisid, &s) == ROT_OK &&
           s == ictx->stub && s->serial == ictx->thisserial;
}

// Runs the received call and answers it, or aborts it: 0 or 1.
static int invoke_run(RemObjInvokeCtx *ictx, int received)
{
    ictx->state = REMOBJ_INV_CALLING;
    int rc;
    // The depth is tested before it is raised, so exactly REMOBJ_INVOKE_NESTING_MAX runs can be
    // active at once. This bounds the stack a partner can use up.
    if (invoke_depth >= REMOBJ_INVOKE_NESTING_MAX) {
        rfc_cb_error("REMOBJ_NESTING", SOURCE, __LINE__, "invocations nested too deeply");
        invoke_abort(ictx, "invocations nested too deeply");
        rc = 1;
    } else if (received != 0 || ictx->failed || ictx->methods == 0 || !this_holds(ictx) ||
               ictx->driver == nullptr || ictx->driver->MethodCall == nullptr || ictx->object == nullptr) {
        invoke_abort(ictx, "'this' not found");
        rc = 1;
    } else {
        int mode = (ictx->flags & REMOBJ_ONEWAY) != 0 ? RFC_MODE_QUEUED : RFC_MODE_SYNC;
        // Each way out of this branch passes the decrement at its end, and each failure after
        // RfcBackNew still ends the answer with RfcBackEnd.
        invoke_depth++;
        if (RfcBackNew(&ictx->answer, &remobj_callbacks, ictx->handle, mode, RFC_DESC_TYPED) != 0) {
            invoke_abort(ictx, "'RfcBackNew()' Failed");
            RfcBackEnd(&ictx->answer);
            rc = 1;
        } else if (ictx->driver->MethodCall(ictx->object, ictx, remObjInvokeReturn, &ictx->out[0], &ictx->out[1]) !=
                   0) {
            invoke_abort(ictx, "'pDriver->MethodCall()' Failed");
            RfcBackEnd(&ictx->answer);
            rc = 1;
        } else {
            rc = RfcBackEnd(&ictx->answer) == 0 ? 0 : 1;
        }
        invoke_depth--;
    }
    ictx->state = REMOBJ_INV_DONE;
    return rc;
}

// Receives and runs a call in one go. RemObjInvoke1 to RemObjInvoke3 do the same in steps: up to
// the method, the values, then the run.
int RemObjInvoke(RFC_CONN_HANDLE handle)
{
    RemObjInvokeCtx ictx;
    invoke_init(&ictx, handle);
    int received = invoke_receive(&ictx, RFCGET_ST_BODY);
    int rc = invoke_run(&ictx, received);
    ictx.magic1 = ictx.magic2 = 0;
    return rc;
}

int RemObjInvoke1(RFC_CONN_HANDLE handle, RemObjInvokeCtx **ictx)
{
    // The context is handed out even if receiving fails. The caller must still pass it to
    // RemObjInvoke3, which aborts the call and frees the record; without storage *ictx is null.
    auto *x = (RemObjInvokeCtx *)ab_resize(nullptr, 0, 0, SOURCE, sizeof(RemObjInvokeCtx), 0);
    *ictx = x;
    if (x == nullptr)
        return 1;
    invoke_init(x, handle);
    return invoke_receive(x, RFCGET_ST_METHOD) != 0 || x->failed ? 1 : 0;
}

int RemObjInvoke2(RemObjInvokeCtx *ictx)
{
    if (ictx == nullptr || ictx->magic1 != REMOBJ_MAGIC1)
        return 1;
    // Reads the values. It does nothing when the first step already reached the end of the
    // request.
    int rc = invoke_receive(ictx, RFCGET_ST_BODY);
    return rc != 0 || ictx->failed ? 1 : 0;
}

int RemObjInvoke3(RemObjInvokeCtx *ictx)
{
    if (ictx == nullptr || ictx->magic1 != REMOBJ_MAGIC1)
        return 1;
    // A request that was not read to its end cannot be answered.
    int rc = invoke_run(ictx, ictx->complete ? 0 : 1);
    // Cleared before the record is freed, whatever the outcome; the caller must not use the
    // pointer after this call.
    ictx->magic1 = ictx->magic2 = 0;
    ab_storfree(ictx, RSTG_FREE_ONE);
    return rc;
}

// ---- outbound calls ----

int xdrvCallInit(RFC_CONN_HANDLE handle, void *object, unsigned objtype, int invdata, unsigned flags,
                 const wchar_t *method, RFC_CALL_CONTEXT **call)
{
    if (call != nullptr)
        *call = nullptr;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || call == nullptr) {
        rfc_cb_error("REMOBJ_NO_CALL_CTX", SOURCE, __LINE__, "cannot allocate a call context");
        return 1;
    }
    // Made on first use and then kept with the connection. Starting a call reuses it, so an
    // earlier call on the same connection must be finished with it by then.
    if (c->callctx == nullptr) {
        c->callctx = ab_resize(nullptr, 0, 0, SOURCE, sizeof(RFC_CALL_CONTEXT), 0);
        if (c->callctx == nullptr) {
            rfc_cb_error("REMOBJ_NO_CALL_CTX", SOURCE, __LINE__, "cannot allocate a call context");
            return 11;
        }
        memset(c->callctx, 0, sizeof(RFC_CALL_CONTEXT));
    }
    auto *ctx = (RFC_CALL_CONTEXT *)c->callctx;
    int mode = (flags & REMOBJ_ONEWAY) != 0 ? RFC_MODE_QUEUED : RFC_MODE_SYNC;
    // What remains without the one-way bit selects the form: 0 is a function called by its
    // multibyte name, while 1, 2 and 4 are methods with a wide name. Other values are refused.
    unsigned kind = flags & ~(unsigned)REMOBJ_ONEWAY;
    char function[RFC_FUNCTION_NAME_MAX + 1] = {};
    unsigned flen = 0;
    const wchar_t *wide = nullptr;
    unsigned wlen = 0;
    bool ok;
    if (kind == 0) {
        // The partner reads at most 30 bytes of a function name: a longer
        // one would call another function.
        ok = method != nullptr && narrow(method, function, sizeof function, &flen) && flen > 0;
    } else {
        wide = method != nullptr ? method : L"";
        wlen = (unsigned)wcslen(wide);
        // A method needs an object the partner can address, so just these object types are
        // accepted.
        ok = (kind == 1 || kind == 2 || kind == 4) &&
             (objtype == RFCTYPE_ABAP4OBJECT || objtype == RFCTYPE_IUNKNOWN || objtype == RFCTYPE_CORBA_OBJECT);
    }
    if (!ok || RfcCallNew(ctx, &remobj_callbacks, handle, mode, RFC_DESC_TYPED, flags, function, flen, wide, wlen,
                          invdata, objtype, object, (unsigned)sizeof object) != 0) {
        rfc_cb_error("REMOBJ_CALL_INIT_ERROR", SOURCE, __LINE__, "cannot initialize RFC call");
        return 1;
    }
    *call = ctx;
    return 0;
}

int xdrvSendParameter(RFC_CALL_CONTEXT *call, int kind, const wchar_t *name, int invdata, const RFC_TYPE_INFO *type,
                      void *value)
{
    // An exception is a name with no value, hence the one case where the type may be missing.
    if (call == nullptr || (type == nullptr && kind != REMOBJ_EXCEPTION)) {
        rfc_cb_error("REMOBJ_EXPORT_ERROR", SOURCE, __LINE__, "cannot export parameter");
        return 1;
    }
    if (name == nullptr)
        name = L"";
    char mb[129];
    unsigned mblen = 0;
    // Functions take multibyte names, methods wide ones. Exceptions go out multibyte in either
    // case; a name over 128 bytes, or one that does not convert, fails.
    bool multibyte = (call->flagword & ~(unsigned)REMOBJ_ONEWAY) == 0 || kind == REMOBJ_EXCEPTION;
    int rc;
    if (multibyte && !narrow(name, mb, sizeof mb, &mblen)) {
        rc = 1;
    } else if (kind == REMOBJ_EXCEPTION) {
        if (RemObj_f_ExceptionHook != nullptr)
            RemObj_f_ExceptionHook(call->handle, mb);
        rc = ab_rfcput(call->handle, RFCID_EXCEPTION, mb, mblen);
    } else {
        const char *cname = multibyte ? mb : nullptr;
        const wchar_t *wname = multibyte ? nullptr : name;
        // This length marks a table: `value` is then a table handle and not the address of a
        // field.
        if (type->length == 0xFFFFFFFFu)
            rc = RfcExportTable(call, cname, wname, mblen, invdata, -1, kind, type, (ItHandle)value, nullptr);
        else
            rc = RfcExportField(call, cname, wname, mblen, invdata, -1, kind, type, value);
    }
    if (rc != 0) {
        rfc_cb_error("REMOBJ_EXPORT_ERROR", SOURCE, __LINE__, "cannot export parameter");
        return 1;
    }
    return 0;
}

int xdrvCallDo(RFC_CALL_CONTEXT *call, RemObjReceiver *receiver, int nowait)
{
    if (call == nullptr)
        return 1;
    // Handle and mode are copied before the call is sent, so nothing is read from the context
    // afterwards.
    RFC_CONN_HANDLE h = call->handle;
    bool oneway = call->mode == RFC_MODE_QUEUED;
    RFC_CNTL *c = ab_rfccntl(h);
    // An answer is owed: a registered server keeps its conversation.
    if (!oneway && c != nullptr)
        c->nesting++;
    if (RfcCallEnd(call) != 0) {
        // Looked up again, since the connection may be gone after a failed send. No answer will
        // come, so the count raised above is taken back.
        if (!oneway && (c = ab_rfccntl(h)) != nullptr && c->nesting > 0)
            c->nesting--;
        rfc_cb_error("REMOBJ_CALL_DO_ERROR", SOURCE, __LINE__, "error during sending call");
        return 1;
    }
    // With `nowait` the nesting count stays raised until xdrvCallReceiveValues lowers it, so the
    // caller has to fetch the answer later. A one-way call raised nothing.
    if (oneway || nowait)
        return 0;
    return xdrvCallReceiveValues(call, receiver);
}

int xdrvCallReceiveValues(RFC_CALL_CONTEXT *call, RemObjReceiver *receiver)
{
    if (call == nullptr)
        return 1;
    // A callback served below may start calls of its own on the same
    // context: what this receive needs is taken now.
    RFC_CONN_HANDLE h = call->handle;
    if (call->mode == RFC_MODE_QUEUED)
        return 0;
    RemObjRcv rcv = {receiver, 0};
    // The partner may call back before it answers. Each such call is served and reading goes on,
    // until the answer, an exception or an error arrives.
    for (;;) {
        int r = RfcExtendedReceive(h, nullptr, rfc_oreceive, &rcv, rfc_oexception, &rcv, nullptr);
        if (r == RFC_RCV_CALL) {
            int d = ab_RfcDispatch(h);
            if (d == RFC_OK)
                continue;
            // A callback that could not be served ends the wait, and its code is returned as it
            // is. Otherwise the result is 0, 1 for a failure, or 2 for an exception.
            RFC_CNTL *c = ab_rfccntl(h);
            if (c != nullptr && c->nesting > 0)
                c->nesting--;
            return d;
        }
        RFC_CNTL *c = ab_rfccntl(h);
        if (c != nullptr && c->nesting > 0)
            c->nesting--;
        if (r == RFC_RCV_OK)
            return rcv.failed ? 1 : 0;
        return r == RFC_RCV_EXCEPTION ? 2 : 1;
    }
}

int rfc_oreceive(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *value)
{
    auto *rcv = (RemObjRcv *)ctx->searchctx;
    // After the first value without a usable name the rest are refused as well, and the whole
    // receive reports 1.
    if (rcv == nullptr || rcv->failed)
        return 1;
    return receive_value(ctx, value, rcv->receiver, &rcv->failed);
}

int rfc_oexception(RFC_READ_CONTEXT *ctx)
{
    auto *rcv = (RemObjRcv *)ctx->excctx;
    if (rcv == nullptr || rcv->receiver == nullptr || rcv->receiver->value == nullptr)
        return 0;
    // Room for both texts in full, ": " between them, and the terminator.
    char text[sizeof ctx->exception + 2 + sizeof ctx->message + 1];
    int el = (int)(ctx->exclen < sizeof ctx->exception ? ctx->exclen : sizeof ctx->exception);
    int ml = (int)(ctx->msglen < sizeof ctx->message ? ctx->msglen : sizeof ctx->message);
    // "KEY" and "some text" become "KEY: some text"; when both are the same the text appears once,
    // and when one is empty the other stands alone.
    if (el > 0 && ml > 0 && !(el == ml && memcmp(ctx->exception, ctx->message, (size_t)el) == 0))
        snprintf(text, sizeof text, "%.*s: %.*s", el, ctx->exception, ml, ctx->message);
    else if (el > 0)
        snprintf(text, sizeof text, "%.*s", el, ctx->exception);
    else
        snprintf(text, sizeof text, "%.*s", ml, ctx->message);
    wchar_t wide[sizeof text];
    // A multibyte character takes at least one byte, so as many wide characters as `text` has
    // bytes are enough.
    widen(text, strlen(text), wide, sizeof text);
    rcv->receiver->value(rcv->receiver, REMOBJ_EXCEPTION, wide, 0, REMOBJ_EXCEPTION, nullptr);
    return 0;
}

// ---- creation on the partner ----

int RemObjProxyCreateInstance(RFC_CONN_HANDLE handle, const wchar_t *cls, const wchar_t *iface,
                              const unsigned char *id, unsigned objsize, unsigned objtype, char *message,
                              void **object)
{
    if (cls == nullptr)
        cls = L"";
    if (message != nullptr)
        message[0] = 0;
    // At most three of the four entries are filled; the zeroed one behind them ends the list. The
    // importing list works the same way.
    RFC_PARAMETER exporting[4] = {};
    int n = 0;
    // The length counts bytes with the terminator: a class name of 3 characters gives 4 times the
    // size of wchar_t.
    exporting[n++] = {"CLASS", 5, RFCTYPE_WSTRING, (unsigned)((wcslen(cls) + 1) * sizeof(wchar_t)), (void *)cls};
    if (iface != nullptr)
        exporting[n++] = {"INTERFACE", 9, RFCTYPE_WSTRING, (unsigned)((wcslen(iface) + 1) * sizeof(wchar_t)),
                          (void *)iface};
    if (id != nullptr)
        exporting[n++] = {"ROTID", 5, RFCTYPE_BYTE, 16, (void *)id};
    int32_t subrc = 0;
    char text[REMOBJ_MESSAGE_FIELD];
    // Blank like an empty character field, so a message the partner leaves out trims to nothing.
    memset(text, ' ', sizeof text);
    RFC_PARAMETER importing[4] = {};
    n = 0;
    importing[n++] = {"SUBRC", 5, RFCTYPE_INT, 4, &subrc};
    if (message != nullptr)
        importing[n++] = {"MESSAGE", 7, RFCTYPE_CHAR, (unsigned)sizeof text, text};
    if (object != nullptr) {
        *object = nullptr;
        importing[n++] = {"OBJECT", 6, objtype, objsize, object};
    }
    RFC_TABLE tables[1] = {};
    char *exception = nullptr;
    int rc = RfcCallReceive(handle, "SYSTEM_CREATE_INSTANCE", exporting, importing, tables, &exception);
    // The call itself failed, so neither SUBRC nor the message field is looked at. A raised
    // exception is turned into text such as "NOT_FOUND raised.".
    if (rc != RFC_OK) {
        if (message != nullptr && rc == RFC_EXCEPTION && exception != nullptr)
            snprintf(message, REMOBJ_MESSAGE_SIZE, "%s raised.", exception);
        else if (message != nullptr)
            message[0] = 0;
        return rc;
    }
    // The call went through but the partner could not create the object; its message is passed on
    // without the trailing blanks and zero bytes.
    if (subrc != 0) {
        if (message != nullptr) {
            int k = (int)sizeof text;
            while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == 0))
                k--;
            snprintf(message, REMOBJ_MESSAGE_SIZE, "%.*s", k, text);
        }
        // The import may have stored something here, so it is reset to keep a failed creation from
        // handing out an object.
        if (object != nullptr)
            *object = nullptr;
        return 1;
    }
    return 0;
}
