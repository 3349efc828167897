// Public types, entry check and error records of the RFC interface.
#include "rfc.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfcerr.h"
#include "abrfclog.h"
#include "abrfcrcv.h"
#include "abrfctrc.h"
#include "abdelta.h"
#include "abrfc.h"
#include "abrfcput.h"
#include "abrfcstx.h"
#include "rfc0.h"
#include "rfccpix.h"
#include "rfccall.h"
#include "rfcini.h"
#include "rfcreg.h"
#include "rfctrace.h"
#include "rfctypes.h"
#include "rfcvers.h"
#include "rstg.h"

// Holds the functions an application calls to accept connections, exchange calls and data, raise
// errors and keep parameter lists. Most of those that take a handle check it with rfc_ApiEntry,
// trace and check the arguments, leave the transfer to an ab_rfc function and translate its result
// to an RFC_RC through TRfcApiReturnCode. RfcAccept sorts an argument vector into three forms, two
// of which end in RfcRegisterProgram. RfcReceive serves the partner's own calls in a loop until
// the answer arrives, and the Ext functions run the same calls over a parameter space.
static const char MODULE[] = "rfc";

// Each of these lists ends with 0, so a new code goes before it. RfcReceive passes this one along
// with its results.
const int rfc_silent_receive[] = {RFC_CALL, RFC_EXCEPTION, RFC_CLOSED, 0};
const int rfc_silent_getname[] = {RFC_SYSTEM_CALLED, RFC_CLOSED, 0};
const int rfc_silent_dispatch[] = {RFC_RETRY, RFC_SYSTEM_CALLED, RFC_CLOSED, 0};
const int rfc_silent_isvalid[] = {RFC_CLOSED, 0};

// ---- entry check ----

int rfc_ApiEntry(RFC_CONN_HANDLE handle, const char *api, const void *unused, unsigned flags, int *trace,
                 RFC_CNTL **cntl)
{
    (void)unused;
    *trace = -1;
    // A slot's block whether in use or not; only one in use is a connection.
    RFC_CNTL *c = rfc_gl_cntl(handle);
    // The caller gets the block only when the slot is in use. After a return of 0 it can therefore
    // use the block without a null test.
    bool open = c != nullptr && (c->stflags & RFC_ST_INUSE) != 0;
    *cntl = open ? c : nullptr;
    *trace = ab_RfcIsTrace(handle);
    if (*trace)
        ab_rfctrc("\n>>> %s...\n", api);
    if (!rfcisinit())
        return TRfcApiReturnCode(handle, api, RFC_NOT_INITIALIZED, nullptr, *trace);
    // A broken connection is refused only on request. Without the flag it passes, and the caller
    // has to look at RFC_IO_BROKEN itself, as RfcIsValidHandle does.
    if ((flags & RFC_API_CHECK_BROKEN) != 0) {
        if (!open)
            return TRfcApiReturnCode(handle, api, RFC_INVALID_HANDLE, nullptr, *trace);
        if ((c->ioflags & RFC_IO_BROKEN) != 0)
            return TRfcApiReturnCode(handle, api, RFC_CLOSED, nullptr, *trace);
    }
    if (open)
        return 0;
    return TRfcApiReturnCode(handle, api, RFC_INVALID_HANDLE, nullptr, *trace);
}

// ---- parameter check ----

static unsigned fixed_length(unsigned type, unsigned leng)
{
    unsigned fixed = rfcTypeFixedLength(type);
    // Types without a fixed length give back the caller's own leng, so the comparison in
    // rfc_CheckParameter cannot fail for them.
    return fixed != 0 ? fixed : leng;
}

static void invalid_parameter(const char *function, int i, const char *name, const char *what, unsigned got,
                              unsigned want)
{
    ab_rfctrc("Invalid Parameter%s%s detected\n parameter[%d].name = %s\n parameter[%d].%s = %d expected %d\n"
              "-> -------------------- <-\n\n",
              function != nullptr ? " in function " : "", function != nullptr ? function : "", i, name, i, what,
              (int)got, (int)want);
}

int rfc_CheckParameter(RFC_PARAMETER *list, RFC_CONN_HANDLE handle, const char *function)
{
    int trace = -1;
    // The list ends at the first entry with a null name, and a null list counts as empty.
    for (int i = 0; list != nullptr && list[i].name != nullptr; i++) {
        const RFC_PARAMETER &p = list[i];
        unsigned want = fixed_length(p.type, p.leng);
        // A wrong length refuses the whole call, since the value's size depends on it. A wrong
        // name length below is merely traced.
        if (p.leng != want) {
            invalid_parameter(function, i, p.name, "leng", p.leng, want);
            return RFC_INVALID_PARAMETER;
        }
        unsigned real = (unsigned)strlen(p.name);
        if (p.nlen != real) {
            // The trace setting is asked for at the first mismatch and then kept, so a correct
            // list costs no lookup.
            if (trace == -1)
                trace = ab_RfcIsTrace(handle);
            if (trace)
                invalid_parameter(function, i, p.name, "nlen", p.nlen, real);
        }
    }
    return 0;
}

// ---- error records ----

static void copy_field(char *dst, size_t size, const char *src)
{
    // Cuts to size - 1 characters, so the result is terminated; size must be at least 1.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

static void fill_ex(RFC_LAST_ERROR_EX *rec, int group, const char *key, const char *message)
{
    memset(rec, 0, sizeof *rec);
    rec->group = group;
    copy_field(rec->key, sizeof rec->key, key);
    copy_field(rec->message, sizeof rec->message, message);
}

// The record from the partner's error texts of the last answer: its key,
// "EXCEPTION <name> RAISED" and its message, each terminated.
static void from_partner(RFC_LAST_ERROR_EX *rec, const RFC_LAST_ERROR &p)
{
    const char *exception = p.status;
    // "EXCEPTION SYSTEM_FAILURE RAISED" matches in its first 16 characters and counts as a system
    // failure; "EXCEPTION NOT_FOUND RAISED" becomes an application exception.
    rec->group = strncmp(exception, "EXCEPTION SYSTEM", 16) == 0 ? RFC_ERROR_SYSTEM_FAILURE
                                                                  : RFC_ERROR_APPLICATION_EXCEPTION;
    size_t keylen = strlen(p.key), msglen = strlen(p.message);
    if (keylen == 5 && msglen == 11) {
        // A message of the partner's message table: class and number.
        snprintf(rec->message, sizeof rec->message, "See SAP table T100, message class %c%c, entry %c%c%c for details",
                 p.key[0], p.key[1], p.key[2], p.key[3], p.key[4]);
        // With the key "SR000" the message names class SR and entry 000, and the key becomes
        // "ERROR SR000".
        snprintf(rec->key, sizeof rec->key, "ERROR %.5s", p.key);
        return;
    }
    // Without a key the exception text serves instead: "EXCEPTION NOT_FOUND RAISED" gives the key
    // "NOT_FOUND". The word ends at the next blank or at the size of the field.
    const char *key = keylen != 0 ? p.key : exception;
    if (strncmp(key, "EXCEPTION ", 10) == 0) {
        const char *word = key + 10;
        size_t n = strcspn(word, " ");
        if (n > sizeof rec->key - 1)
            n = sizeof rec->key - 1;
        memcpy(rec->key, word, n);
        rec->key[n] = 0;
    } else {
        copy_field(rec->key, sizeof rec->key, key);
    }
    // Applies to both ways of finding the key, so a partner's system failure carries the same key
    // as the general one in RfcLastErrorEx.
    if (strncmp(rec->key, "SYSTEM_FAILURE", 14) == 0)
        copy_field(rec->key, sizeof rec->key, "RFC_ERROR_SYSTEM_FAILURE");
    copy_field(rec->message, sizeof rec->message, p.message);
}

int RfcLastErrorEx(RFC_LAST_ERROR_EX *record)
{
    RFC_LAST_ERROR_EX local;
    RFC_LAST_ERROR_EX *rec = record != nullptr ? record : &local;
    int none = 0;
    // ab_rfceinfo2 is asked first, and a nonzero result moves the search on to the partner's
    // texts. If these are missing too, a general text is filled in and the function returns 1;
    // otherwise it returns 0.
    if (ab_rfceinfo2(rec, 1) != 0) {
        memset(rec, 0, sizeof *rec);
        RFC_LAST_ERROR partner;
        if (ab_rfcxmess(&partner) != 0) {
            fill_ex(rec, RFC_ERROR_SYSTEM_FAILURE, "RFC_ERROR_SYSTEM_FAILURE",
                    "See RFC trace file or SAP system log for more details");
            none = 1;
        } else {
            from_partner(rec, partner);
        }
    }
    // A record that has a key but no text repeats the key, so a program that prints the message
    // alone still shows something.
    if (rec->message[0] == 0)
        copy_field(rec->message, sizeof rec->message, rec->key);
    return none;
}

int RfcLastError(RFC_LAST_ERROR *record)
{
    RFC_LAST_ERROR local;
    RFC_LAST_ERROR *rec = record != nullptr ? record : &local;
    int none = 0;
    // The second source is asked only when the first has nothing, since && stops at the first 0.
    if (ab_rfceinfo(rec, 1) != 0 && ab_rfcxmess(rec) != 0) {
        memset(rec, 0, sizeof *rec);
        copy_field(rec->key, sizeof rec->key, "rfc system error raised");
        copy_field(rec->message, sizeof rec->message, "for more information: see tracefile dev_rfc");
        none = 1;
    }
    char *fields[] = {rec->key, rec->status, rec->message, rec->intstat};
    // A field that begins with a blank is turned into an empty text, so callers can test the first
    // byte for 0.
    for (char *field : fields)
        if (field[0] == ' ')
            field[0] = 0;
    return none;
}

RFC_RC RfcIsValidHandle(RFC_CONN_HANDLE handle, RFC_LAST_ERROR_EX *record)
{
    static const char api[] = "RfcIsValidHandle";
    int trace;
    RFC_CNTL *c;
    // With flags of 0 a broken connection passes the entry check, so that the record below can say
    // RFC_CLOSED instead of RFC_INVALID_HANDLE.
    int rc = rfc_ApiEntry(handle, api, nullptr, 0, &trace, &c);
    if (rc != 0) {
        if (record != nullptr)
            fill_ex(record, RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RFC_INVALID_HANDLE");
        return (RFC_RC)rc;
    }
    if ((c->ioflags & RFC_IO_BROKEN) != 0) {
        if (record != nullptr)
            fill_ex(record, RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RFC_CLOSED");
        return (RFC_RC)TRfcApiReturnCode(handle, api, RFC_CLOSED, rfc_silent_isvalid, trace);
    }
    if (record != nullptr)
        memset(record, 0, sizeof *record);
    return (RFC_RC)TRfcApiReturnCode(handle, api, RFC_OK, rfc_silent_isvalid, trace);
}

int RfcHealthCheck(RFC_LAST_ERROR_EX *record)
{
    RFC_LAST_ERROR_EX local;
    // A local record stands in for a missing one, because the trace line reads the message from
    // it.
    RFC_LAST_ERROR_EX *rec = record != nullptr ? record : &local;
    if (rstg_defect(-1) != 0) {
        fill_ex(rec, RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RSTG_DEFECT");
        ab_rfctrc("%s %s\n", "RfcHealthCheck", rec->message);
        return 1;
    }
    memset(rec, 0, sizeof *rec);
    return 0;
}

// ---- strings ----
// Strings and byte strings belong to the C library's allocator: the reader
// of received values allocates them there, and the application frees them
// with these functions.

char *RfcAllocString(unsigned length)
{
    // The extra byte and the zeroing make the string empty and terminated from the start. The
    // length is widened before 1 is added, so the largest value does not wrap to 0 where size_t is
    // wider.
    return (char *)calloc((size_t)length + 1, 1);
}

void RfcFreeString(char *s)
{
    free(s);
}

RFC_RC RfcResizeXString(RFC_XSTRING *s, int length)
{
    if (s == nullptr)
        return RFC_MEMORY_INSUFFICIENT;
    // A negative length is refused, but content stays allocated and still has to be freed by the
    // caller.
    if (length < 0) {
        s->length = 0;
        return RFC_MEMORY_INSUFFICIENT;
    }
    // Handled apart, because what realloc does with a size of 0 differs between C libraries.
    if (length == 0) {
        free(s->content);
        s->content = nullptr;
        s->length = 0;
        return RFC_OK;
    }
    // The result goes into a separate variable: when realloc fails, the old block is still valid
    // and content must keep pointing to it. Bytes gained by growing are not set.
    auto *p = (unsigned char *)realloc(s->content, (size_t)length);
    if (p == nullptr) {
        s->length = 0;
        return RFC_MEMORY_INSUFFICIENT;
    }
    s->content = p;
    s->length = (uint32_t)length;
    return RFC_OK;
}

// ---- parameter space ----
// Everything the space holds comes from the runtime storage, so that an
// application's allocator (RfcEnvironment) serves it.

static void *space_alloc(size_t size)
{
    // A size of 0 asks for one byte, so that a null result means a shortage of memory and nothing
    // else.
    return ab_resize(nullptr, 0, 0, MODULE, size != 0 ? size : 1, 0);
}

static void space_free(const void *p)
{
    if (p != nullptr)
        ab_storfree(const_cast<void *>(p), RSTG_FREE_ONE);
}

RFC_PARAM_SPACE *RfcAllocParamSpace(unsigned exports, unsigned imports, unsigned tables)
{
    auto *s = (RFC_PARAM_SPACE *)space_alloc(sizeof(RFC_PARAM_SPACE));
    if (s == nullptr)
        return nullptr;
    // The counts are stored before the arrays are requested, since the failure path below hands
    // the space to RfcFreeParamSpace, which walks the arrays by them.
    s->export_count = exports;
    s->import_count = imports;
    s->table_count = tables;
    // The additional entry leaves room for the null name that ends a list for rfc_CheckParameter.
    // It lies beyond export_count, so RfcAddExportParam cannot overwrite it.
    s->exports = (RFC_PARAMETER *)space_alloc(((size_t)exports + 1) * sizeof(RFC_PARAMETER));
    s->imports = (RFC_PARAMETER *)space_alloc(((size_t)imports + 1) * sizeof(RFC_PARAMETER));
    s->tables = (RFC_TABLE *)space_alloc(((size_t)tables + 1) * sizeof(RFC_TABLE));
    s->import_owned = (unsigned char *)space_alloc((size_t)imports + 1);
    if (s->exports == nullptr || s->imports == nullptr || s->tables == nullptr || s->import_owned == nullptr) {
        RfcFreeParamSpace(s);
        return nullptr;
    }
    return s;
}

RFC_RC RfcFreeParamSpace(RFC_PARAM_SPACE *space)
{
    if (space == nullptr)
        return RFC_FAILURE;
    for (unsigned i = 0; space->exports != nullptr && i < space->export_count; i++) {
        space_free(space->exports[i].name);
        // Export values are copies made by RfcAddExportParam, so they are freed without a question
        // of ownership.
        space_free(space->exports[i].addr);
    }
    for (unsigned i = 0; space->imports != nullptr && i < space->import_count; i++) {
        space_free(space->imports[i].name);
        // A buffer given through RfcAddImportParam belongs to the application, and freeing it here
        // would pull it away from its owner.
        if (space->import_owned != nullptr && space->import_owned[i] != 0)
            space_free(space->imports[i].addr);
    }
    // Only the names go. The table handles remain the application's.
    for (unsigned i = 0; space->tables != nullptr && i < space->table_count; i++)
        space_free(space->tables[i].name);
    space_free(space->exports);
    space_free(space->imports);
    space_free(space->tables);
    space_free(space->import_owned);
    // The space itself goes last, since the lines before still read its pointers.
    space_free(space);
    return RFC_OK;
}

// A terminated copy of a name of nlen characters (the name may end
// earlier: the rest is zeros); null stays null, as does an empty name.
// 1 when memory is short.
static int copy_name(const char *name, unsigned nlen, char **out)
{
    *out = nullptr;
    if (name == nullptr || nlen == 0 || name[0] == 0)
        return 0;
    auto *copy = (char *)space_alloc((size_t)nlen + 1);
    if (copy == nullptr)
        return 1;
    memcpy(copy, name, strnlen(name, nlen));
    *out = copy;
    return 0;
}

RFC_RC RfcAddExportParam(RFC_PARAM_SPACE *space, unsigned index, const char *name, unsigned nlen, unsigned type,
                         unsigned leng, const void *value)
{
    if (space == nullptr || index >= space->export_count)
        return RFC_FAILURE;
    char *copy;
    // Name and value are both copied before the old entry is touched. Short memory therefore
    // leaves the slot as it was, and a slot may be filled again without a leak.
    if (copy_name(name, nlen, &copy) != 0)
        return RFC_MEMORY_INSUFFICIENT;
    void *data = space_alloc(leng);
    if (data == nullptr) {
        space_free(copy);
        return RFC_MEMORY_INSUFFICIENT;
    }
    if (value != nullptr)
        memcpy(data, value, leng);
    RFC_PARAMETER &p = space->exports[index];
    space_free(p.name);
    space_free(p.addr);
    // The entry keeps the caller's nlen, not the length copied. A name "AB" given with nlen 5 is
    // later traced as a mismatch by rfc_CheckParameter.
    p = {copy, nlen, type, leng, data};
    return RFC_OK;
}

static RFC_RC set_import(RFC_PARAM_SPACE *space, unsigned index, const char *name, unsigned nlen, unsigned type,
                         unsigned leng, void *buffer, bool owned)
{
    char *copy;
    if (copy_name(name, nlen, &copy) != 0) {
        // An owned buffer passes to this function with the call, so it is released here on failure
        // and the caller must not free it again.
        if (owned)
            space_free(buffer);
        return RFC_MEMORY_INSUFFICIENT;
    }
    RFC_PARAMETER &p = space->imports[index];
    space_free(p.name);
    // The flag still describes the old buffer at this point; it must be read before it is set for
    // the new one.
    if (space->import_owned[index] != 0)
        space_free(p.addr);
    p = {copy, nlen, type, leng, buffer};
    space->import_owned[index] = owned ? 1 : 0;
    return RFC_OK;
}

RFC_RC RfcAddImportParam(RFC_PARAM_SPACE *space, unsigned index, const char *name, unsigned nlen, unsigned type,
                         unsigned leng, void *buffer)
{
    if (space == nullptr || index >= space->import_count)
        return RFC_FAILURE;
    // The application's buffer is used in place, so it has to exist until the values have been
    // received and read.
    return set_import(space, index, name, nlen, type, leng, buffer, false);
}

RFC_RC RfcDefineImportParam(RFC_PARAM_SPACE *space, unsigned index, const char *name, unsigned nlen, unsigned type,
                            unsigned leng)
{
    if (space == nullptr || index >= space->import_count || leng == 0)
        return RFC_FAILURE;
    void *buffer = space_alloc(leng);
    if (buffer == nullptr)
        return RFC_MEMORY_INSUFFICIENT;
    // From here the space owns the buffer: set_import either stores it or frees it.
    return set_import(space, index, name, nlen, type, leng, buffer, true);
}

RFC_RC RfcGetImportParam(RFC_PARAM_SPACE *space, unsigned index, void *destination)
{
    if (space == nullptr || index >= space->import_count || destination == nullptr)
        return RFC_FAILURE;
    RFC_PARAMETER &p = space->imports[index];
    if (p.addr == nullptr)
        return RFC_FAILURE;
    // Copies the full length of the parameter, so the destination must have room for leng bytes.
    memcpy(destination, p.addr, p.leng);
    // A buffer of the space is given up with its first reading. A second call for the same index
    // returns RFC_FAILURE, while a buffer of the application can be read again and again.
    if (space->import_owned[index] != 0) {
        space_free(p.addr);
        p.addr = nullptr;
        space->import_owned[index] = 0;
    }
    return RFC_OK;
}

RFC_RC RfcAddTable(RFC_PARAM_SPACE *space, unsigned index, const char *name, unsigned nlen, unsigned type,
                   unsigned leng, ItHandle table)
{
    if (space == nullptr || index >= space->table_count)
        return RFC_FAILURE;
    char *copy;
    if (copy_name(name, nlen, &copy) != 0)
        return RFC_MEMORY_INSUFFICIENT;
    RFC_TABLE &t = space->tables[index];
    space_free(t.name);
    // The entry refers to the caller's table and copies no rows, so the table must outlive its use
    // through the space.
    t = {copy, nlen, type, leng, table, RFC_ITMODE_BYREFERENCE, RFC_NEWITAB_NONE};
    return RFC_OK;
}

ItHandle RfcGetTableHandle(RFC_PARAM_SPACE *space, unsigned index)
{
    if (space == nullptr || index >= space->table_count)
        return nullptr;
    return space->tables[index].ithandle;
}

// ---- server connections ----

// The CPI-C layer keeps the argument vector it is handed and reads (and
// cuts) its words later; the library hands it copies and keeps them: the
// one of the process attach for the life of the process, the one of the
// last started-form accept until the next replaces it.
static char **rfc_attach_vector;
static char **rfc_started_vector;

// A vector of copies of `count` words in one block, ended by a null
// pointer; null when memory is short.
static char **copy_words(char *const *words, int count)
{
    // One block holds the pointers and then the texts, so a single free releases the vector. With
    // 8-byte pointers, "ab" and "cde" need 24 + 3 + 4 = 31 bytes.
    size_t size = ((size_t)count + 1) * sizeof(char *);
    for (int i = 0; i < count; i++)
        size += strlen(words[i]) + 1;
    auto **v = (char **)calloc(1, size);
    if (v == nullptr)
        return nullptr;
    // The texts begin behind the closing null pointer, which calloc has already set.
    char *p = (char *)(v + count + 1);
    for (int i = 0; i < count; i++) {
        size_t n = strlen(words[i]) + 1;
        memcpy(p, words[i], n);
        v[i] = p;
        p += n;
    }
    return v;
}

static int word_count(char **argv)
{
    int n = 0;
    while (argv != nullptr && argv[n] != nullptr)
        n++;
    return n;
}

// A blank-padded field without its trailing blanks into a terminated text.
static void field_text(char *out, size_t size, const char *field, size_t width)
{
    size_t n = width < size - 1 ? width : size - 1;
    // Zeros at the end are dropped like blanks, and a field with nothing else gives an empty text.
    while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0))
        n--;
    memcpy(out, field, n);
    out[n] = 0;
}

// The gateway service as it is used: "sapgwNN" becomes "33NN" and
// "sapgwNNs" "48NN", in place (the text never grows).
static void rewrite_service(char *service)
{
    if (strncmp(service, "sapgw", 5) != 0)
        return;
    char out[8];
    // When no number can be made of the service, the text stays as it was given.
    if (cox_gwserv(service, out, sizeof out) == 0)
        memcpy(service, out, strlen(out) + 1);
}

static void role(RFC_CONN_HANDLE handle, char owntype)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    // Starts the count of open calls that RfcCall raises and RfcReceive lowers.
    c->nesting = 0;
    c->role = 'S';
    c->owntype = owntype;
    memcpy(c->ownrel, "46D", 4);
}

// A refused vector or record: 0, with the reason for RfcLastErrorEx.
static RFC_CONN_HANDLE accept_fails(const char *text)
{
    // The text goes in as an argument, not as the format, so a percent sign in it would do no
    // harm. The 0 returned lets callers refuse and leave in one statement.
    ab_rfcmsgset("%s", text);
    return 0;
}

RFC_CONN_HANDLE RfcRegisterProgram(RFC_REGISTER_DATA *data)
{
    if (!rfcisinit())
        RfcInit();
    if (RfcCheckVersionsOfUsedLibs() != 0)
        return 0;
    if (data == nullptr)
        return accept_fails("RfcRegisterProgram: no registration data");
    // The caller's record stays as it is; the copy is the one registered.
    RFC_REGISTER_DATA r = *data;
    // A caller may have filled a field to its last byte. The copy is terminated before strlen and
    // "%s" read it, at the cost of that byte.
    r.program_id[sizeof r.program_id - 1] = 0;
    r.gateway_host[sizeof r.gateway_host - 1] = 0;
    r.gateway_service[sizeof r.gateway_service - 1] = 0;
    r.snc_myname[sizeof r.snc_myname - 1] = 0;
    r.snc_lib[sizeof r.snc_lib - 1] = 0;
    char service[sizeof r.gateway_service];
    // Saved before the rewriting: ab_rfcaccept gets "3300", while the connection's attributes keep
    // "sapgw00".
    memcpy(service, r.gateway_service, sizeof service);
    rewrite_service(r.gateway_service);
    RFC_CONN_HANDLE h = ab_rfcaccept(RFC_CHANNEL_REG, &r, (int)sizeof r);
    if (h == 0)
        return 0;
    // The gateway as the caller named it, for the connection's attributes.
    if (RFC_CNTL *c = ab_rfccntl(h)) {
        snprintf(c->gwhost, sizeof c->gwhost, "%s", r.gateway_host);
        snprintf(c->gwserv, sizeof c->gwserv, "%s", service);
    }
    ab_rfcinitdest(h, r.program_id, (unsigned)strlen(r.program_id));
    // The trace belongs to a connection, so it can be switched on only now that there is a handle.
    if (r.trace == 'X')
        ab_RfcSetTrace(h, 1);
    if (ab_RfcIsTrace(h))
        TRfcRegisterProgram(r.program_id, r.gateway_host, r.gateway_service, r.trace, r.snc_qop, r.snc_myname,
                            r.snc_lib);
    // The block is looked up once more, because role would silently do nothing without it and the
    // caller would get a handle that is no server connection.
    if (ab_rfccntl(h) == nullptr) {
        ab_rfctrc("RfcRegisterProgram: hdl OK, but ctl block lost\nthread problem?\n");
        return 0;
    }
    role(h, 'R');
    return h;
}

static RFC_CONN_HANDLE accept_destination(char **argv, int n, int at)
{
    const char *word = argv[at];
    const char *dest, *trace;
    // Tells the two spellings apart: "-DDEST -t" has the destination in the same word and the
    // trace switch next, while "-D DEST -t" moves both one word on.
    if (strlen(word) <= 2) {
        dest = at + 1 < n ? argv[at + 1] : nullptr;
        if (dest == nullptr)
            return accept_fails("Destination in RfcAccept missing");
        trace = at + 2 < n ? argv[at + 2] : nullptr;
    } else {
        dest = word + 2;
        trace = at + 1 < n ? argv[at + 1] : nullptr;
    }
    RFCIO_OPTIONS o;
    // The fields of this block are padded with blanks and not terminated, so unused ones must be
    // blank for field_text to give an empty text.
    memset(&o, ' ', sizeof o);
    RFC_REGISTER_DATA r;
    memset(&r, 0, sizeof r);
    if (get_parameter_from_file(dest, &o, nullptr, 1, &r) != 0)
        return 0;
    // The program ID comes from the host field of the entry. These three lines replace whatever
    // the lookup may have left in the same fields of r.
    field_text(r.program_id, sizeof r.program_id, o.host, sizeof o.host);
    field_text(r.gateway_host, sizeof r.gateway_host, o.gwhost, sizeof o.gwhost);
    field_text(r.gateway_service, sizeof r.gateway_service, o.gwserv, sizeof o.gwserv);
    // The entry's RFC_TRACE does not switch a server's trace: only "-t".
    r.trace = trace != nullptr && strcmp(trace, "-t") == 0 ? 'X' : 0;
    return RfcRegisterProgram(&r);
}

// The registration options of the register form.
struct AcceptOption {
    char letter;
    size_t max;          // longest value (0: no value)
    const char *missing; // text when it has no value
    bool seen;
    const char *value;   // null: given without value
};

static RFC_CONN_HANDLE option_fails(const AcceptOption &o)
{
    // An option that was not given at all has a null value too, so it ends in the same "Missing"
    // text.
    if (o.value == nullptr)
        return accept_fails(o.missing);
    char text[64];
    // Names the option and the limit but not the value, so the fixed buffer is enough however long
    // the value is.
    snprintf(text, sizeof text, "Value of -%c longer than %u characters", o.letter, (unsigned)o.max);
    return accept_fails(text);
}

// The option's value into its field: false when it has none or it does
// not fit.
static bool option_value(const AcceptOption &o, char *field)
{
    if (o.value == nullptr || strlen(o.value) > o.max)
        return false;
    memcpy(field, o.value, strlen(o.value) + 1);
    return true;
}

static RFC_CONN_HANDLE accept_register(AcceptOption *opt, bool trace)
{
    // The positions are those of the table in RfcAccept: a, g, x, L, Q, S. Reordering one without
    // the other would put values into the wrong fields.
    AcceptOption &a = opt[0], &g = opt[1], &x = opt[2], &l = opt[3], &q = opt[4], &s = opt[5];
    RFC_REGISTER_DATA r;
    memset(&r, 0, sizeof r);
    // One SNC option is enough to make the library name compulsory, while own name and quality may
    // be left out. Without any of them snc_mode stays 0.
    if (l.seen || q.seen || s.seen) {
        if (s.seen && !option_value(s, r.snc_myname))
            return option_fails(s);
        if (q.seen) {
            if (q.value == nullptr)
                return option_fails(q);
            if (q.value[0] < '1' || q.value[0] > '9')
                return accept_fails("Invalid -Q<SNC quality of protection>");
            // Turns the digit into its number: '8' becomes 8. '0' has been refused just before, so
            // 0 keeps meaning that none was given.
            r.snc_qop = q.value[0] - '0';
        }
        if (!l.seen || !option_value(l, r.snc_lib))
            return option_fails(l);
        r.snc_mode = 1;
    }
    // Program ID, host and service are all required, and the first one missing or too long gives
    // the error text.
    if (!option_value(a, r.program_id))
        return option_fails(a);
    if (!option_value(g, r.gateway_host))
        return option_fails(g);
    if (!option_value(x, r.gateway_service))
        return option_fails(x);
    r.trace = trace ? 'X' : 0;
    return RfcRegisterProgram(&r);
}

// The started form's words: the program name and at most room - 1 later
// words that do not begin with '-'.
enum { RFC_STARTED_WORDS = 19 };
static int started_words(char **argv, int n, char **out, int room)
{
    int count = 0;
    for (int i = 0; i < n && count < room; i++) {
        const char *w = argv[i];
        // Word 0 is kept even if it begins with '-'. From prog, host, -t, sapgw00 the result is
        // prog, host, sapgw00.
        if (i > 0 && w[0] == '-') {
            // The value of a separate -p is a password: it names nothing
            // here, and the CPI-C trace lists every word it is handed.
            if (strcmp(w, "-p") == 0 && i + 1 < n)
                i++;
            continue;
        }
        out[count++] = argv[i];
    }
    return count;
}

static RFC_CONN_HANDLE accept_started(char **argv, int n)
{
    char *words[RFC_STARTED_WORDS];
    int count = started_words(argv, n, words, RFC_STARTED_WORDS);
    // Two copies: v goes to the CPI-C layer with rewritten services and may be cut there, and old
    // holds the words as given, to restore v afterwards.
    char **v = copy_words(words, count);
    char **old = copy_words(words, count);
    if (v == nullptr || old == nullptr) {
        // free accepts null, so it does not matter which of the two copies failed.
        free(v);
        free(old);
        return accept_fails("RfcAccept: no memory for the argument vector");
    }
    // Starts at 1, since word 0 is the program name and must not be taken for a service.
    for (int i = 1; i < count; i++) {
        if (strncmp(v[i], "sapgw", 5) == 0)
            rewrite_service(v[i]);
        else if (strncmp(v[i], "GWSERV=sapgw", 12) == 0)
            rewrite_service(v[i] + 7);
    }
    RFC_CONN_HANDLE h = ab_rfcaccept(RFC_CHANNEL_EXT, v, count);
    // The words read as they were given again; the CPI-C layer keeps the
    // vector, so the copy stays and the one before it goes.
    for (int i = 0; i < count; i++)
        memcpy(v[i], old[i], strlen(old[i]) + 1);
    free(old);
    // The previous vector may go only after ab_rfcaccept has been handed the new one. The new one
    // is kept even when the accept failed, since the layer may still point to it.
    free(rfc_started_vector);
    rfc_started_vector = v;
    if (h == 0)
        return 0;
    if (ab_RfcIsTrace(h))
        TRfcAccept(argv);
    if (n > 0)
        ab_rfcinitdest(h, argv[0], (unsigned)strlen(argv[0]));
    role(h, 'E');
    return h;
}

RFC_CONN_HANDLE RfcAccept(char **argv)
{
    int n = word_count(argv);
    if (!rfcisinit()) {
        // Copied at the first attach only. If the library has to be attached again later, it gets
        // that first vector and not the current one.
        if (rfc_attach_vector == nullptr && n > 0)
            rfc_attach_vector = copy_words(argv, n);
        RfcProcessAttach(rfc_attach_vector);
    }
    if (RfcCheckVersionsOfUsedLibs() != 0)
        return 0;
    // The destination form is recognised by position: "-D" counts as word 0 or word 1 and nowhere
    // later.
    if (n > 0 && strncmp(argv[0], "-D", 2) == 0)
        return accept_destination(argv, n, 0);
    if (n > 1 && strncmp(argv[1], "-D", 2) == 0)
        return accept_destination(argv, n, 1);

    // accept_register addresses these entries by index, so their order is fixed. Each limit is one
    // less than its field, which leaves room for the terminator.
    AcceptOption opt[] = {
        {'a', sizeof(RFC_REGISTER_DATA::program_id) - 1, "Missing -a<Program ID>", false, nullptr},
        {'g', sizeof(RFC_REGISTER_DATA::gateway_host) - 1, "Missing -g<Gateway host name>", false, nullptr},
        {'x', sizeof(RFC_REGISTER_DATA::gateway_service) - 1, "Missing -x<Gateway service>", false, nullptr},
        {'L', sizeof(RFC_REGISTER_DATA::snc_lib) - 1, "Missing -L<SNC library>", false, nullptr},
        {'Q', 1, "Missing -Q<SNC quality of protection>", false, nullptr},
        {'S', sizeof(RFC_REGISTER_DATA::snc_myname) - 1, "Missing -S<SNC own name>", false, nullptr},
    };
    bool any = false, trace = false;
    for (int i = 0; i < n; i++) {
        const char *w = argv[i];
        // Words without a dash and a lone "-" are passed over here. If no known option turns up,
        // they are judged again by accept_started.
        if (w[0] != '-' || w[1] == 0)
            continue;
        if (w[1] == 't') {
            any = trace = true;
            continue;
        }
        for (AcceptOption &o : opt) {
            if (w[1] != o.letter)
                continue;
            // An option given twice starts afresh, so the last one wins, even if it has no value.
            any = o.seen = true;
            o.value = nullptr;
            // "-aPROG" and "-a PROG" mean the same. In the second spelling the next word is
            // consumed whatever it looks like, even if it begins with '-'.
            if (w[2] != 0)
                o.value = w + 2;
            else if (i + 1 < n)
                o.value = argv[++i];
            // An empty value is treated as none, so the caller reads "Missing" and does not
            // register an empty name.
            if (o.value != nullptr && o.value[0] == 0)
                o.value = nullptr;
            break;
        }
    }
    // Several words without a known option are taken as the started form. A program name alone
    // goes to the register form and fails there with "Missing -a<Program ID>".
    if (!any && n > 1)
        return accept_started(argv, n);
    return accept_register(opt, trace);
}

RFC_CONN_HANDLE RfcAcceptExt(const char *command_line)
{
    if (command_line == nullptr)
        return 0;
    // The words are cut apart by writing zeros into the line, which must not happen to the
    // caller's text.
    char *line = strdup(command_line);
    if (line == nullptr)
        return accept_fails("RfcAcceptExt: no memory for the command line");
    // Takes the place of the program name, so that the first real word is word 1 as in a normal
    // argument vector.
    char dummy[] = "Dummy";
    // Two more places than words allowed: one for the dummy and one for the closing null pointer.
    char *words[RFC_ACCEPTEXT_WORDS + 2] = {dummy};
    int n = 1;
    for (char *p = line;;) {
        // Overwriting the blanks ends the word before them. Quotes have no meaning here, so a
        // value cannot contain a blank or a tab.
        while (*p == ' ' || *p == '\t')
            *p++ = 0;
        if (*p == 0)
            break;
        // n includes the dummy, so this is true once the full number of real words is stored and
        // one more begins.
        if (n > RFC_ACCEPTEXT_WORDS) {
            free(line);
            return accept_fails("RfcAcceptExt: more than 26 words");
        }
        words[n++] = p;
        while (*p != 0 && *p != ' ' && *p != '\t')
            p++;
    }
    words[n] = nullptr;
    RFC_CONN_HANDLE h = RfcAccept(words);
    // The words point into this line, so it can be freed only after RfcAccept has returned. What
    // RfcAccept keeps longer, it has copied.
    free(line);
    return h;
}

static RFC_RC listen(RFC_CONN_HANDLE handle, int seconds, bool wait)
{
    if (!rfcisinit())
        return RFC_NOT_INITIALIZED;
    rfc_forget_name(handle);
    int r = wait ? ab_rfcwaitreq(handle, seconds) : ab_rfclisten(handle);
    switch (r) {
    case 0: return RFC_OK;
    // Nothing waiting is kept apart from a lost connection: the caller may ask again after
    // RFC_RETRY but not after RFC_CLOSED.
    case RFCIO_LISTEN_NONE: return RFC_RETRY;
    case RFCIO_ERROR_DEALLOCATED: return RFC_CLOSED;
    default: return RFC_FAILURE;
    }
}

RFC_RC RfcListen(RFC_CONN_HANDLE handle)
{
    return listen(handle, 0, false);
}

RFC_RC RfcWaitForRequest(RFC_CONN_HANDLE handle, int wait_seconds)
{
    // Waits up to the given time for a request, where RfcListen asks without a time.
    return listen(handle, wait_seconds, true);
}

// The service as the gateway query takes it: rewritten, in 32 characters.
static void query_service(const char *service, char out[33])
{
    // A null service becomes an empty text, which rewrite_service leaves alone; a longer one is
    // cut to 32 characters.
    snprintf(out, 33, "%s", service != nullptr ? service : "");
    rewrite_service(out);
}

// The caller's error record, or `local` where it gave none, cleared.
static RFC_LAST_ERROR_EX *query_error(RFC_LAST_ERROR_EX *error, RFC_LAST_ERROR_EX *local)
{
    RFC_LAST_ERROR_EX *e = error != nullptr ? error : local;
    memset(e, 0, sizeof *e);
    return e;
}

int RfcCheckRegisterServer(const char *program_id, const char *gateway_host, const char *gateway_service,
                           int *counter1, int *counter2, int *counter3, int *counter4, RFC_LAST_ERROR_EX *error)
{
    RFC_LAST_ERROR_EX local;
    RFC_LAST_ERROR_EX *e = query_error(error, &local);
    char serv[33];
    query_service(gateway_service, serv);
    // Any failure becomes 1, so the details have to be read from the error record.
    return ab_rfccheckregserver(program_id, gateway_host, serv, counter1, counter2, counter3, counter4, e) != 0;
}

int RfcCancelRegisterServer(const char *program_id, const char *gateway_host, const char *gateway_service,
                            int *total, int *cancelled, RFC_LAST_ERROR_EX *error)
{
    RFC_LAST_ERROR_EX local;
    RFC_LAST_ERROR_EX *e = query_error(error, &local);
    char serv[33];
    query_service(gateway_service, serv);
    return ab_rfccancelregserver(program_id, gateway_host, serv, total, cancelled, e) != 0;
}

// ---- data calls ----

// The checks of the entry check without its entry line, for the calls that
// write a line of their own: RFC_NOT_INITIALIZED, RFC_INVALID_HANDLE, or 0.
static int quiet_entry(RFC_CONN_HANDLE handle, const char *api, int trace)
{
    if (!rfcisinit())
        return TRfcApiReturnCode(handle, api, RFC_NOT_INITIALIZED, nullptr, trace);
    // Asks for the block directly and does not look at RFC_IO_BROKEN, so a broken connection is
    // noticed only by the call that follows.
    if (ab_rfccntl(handle) == nullptr)
        return TRfcApiReturnCode(handle, api, RFC_INVALID_HANDLE, nullptr, trace);
    return 0;
}

static RFC_RC done(RFC_CONN_HANDLE handle, const char *api, int rc, int trace, const int *silent = nullptr)
{
    return (RFC_RC)TRfcApiReturnCode(handle, api, rc, silent, trace);
}

// The end of a call that wrote to the partner: a failed write leaves the
// connection closed, since the partner has seen only part of what was sent.
static RFC_RC sent(RFC_CONN_HANDLE handle, const char *api, int failed, int trace)
{
    int rc = RFC_OK;
    if (failed != 0) {
        ab_rfcclose(handle);
        rc = RFC_FAILURE;
    }
    return done(handle, api, rc, trace);
}

static RFC_RC get_data(RFC_CONN_HANDLE handle, RFC_PARAMETER *importing, RFC_TABLE *tables, const char *api)
{
    RfcTraceGather gather;
    int trace;
    RFC_CNTL *c;
    int rc = rfc_ApiEntry(handle, api, nullptr, 0, &trace, &c);
    if (rc != 0)
        return (RFC_RC)rc;
    if (trace)
        TRfcGetData(handle, importing, tables);
    // Checked before anything is read, so a wrong list leaves the connection as it was.
    if (rfc_CheckParameter(importing, handle, nullptr) != 0)
        return done(handle, api, RFC_INVALID_PARAMETER, trace);
    rfc_forget_name(handle);
    int r = ab_rfcxgdata(handle, importing, tables);
    if (r == RFC_RCV_OK) {
        if (trace)
            TDumpRfcParameters(handle, "RfcGetData", "Received...", importing, tables);
        rc = RFC_OK;
    } else {
        // A refused parameter is told apart from every other failure. The connection is not closed
        // here, unlike after a failed write.
        rc = r == RFC_RCV_INVALID ? RFC_INVALID_PARAMETER : RFC_FAILURE;
    }
    return done(handle, api, rc, trace);
}

RFC_RC RfcGetData(RFC_CONN_HANDLE handle, RFC_PARAMETER *importing, RFC_TABLE *tables)
{
    return get_data(handle, importing, tables, "RfcGetData");
}

RFC_RC RfcDynamicGetData(RFC_CONN_HANDLE handle, RFC_DYNAMIC_LOOKUP lookup, void *context)
{
    static const char api[] = "RfcDynamicGetData";
    int trace = ab_RfcIsTrace(handle);
    if (trace)
        ab_rfctrc("\n>>> RfcDynamicGetData ... \n");
    int rc = quiet_entry(handle, api, trace);
    if (rc != 0)
        return (RFC_RC)rc;
    rfc_forget_name(handle);
    // The receiving fields come from the lookup function while the data is read, so there is no
    // list to check beforehand.
    int r = ab_rfcxdgdata(handle, lookup, context);
    rc = r == RFC_RCV_OK ? RFC_OK : r == RFC_RCV_INVALID ? RFC_INVALID_PARAMETER : RFC_FAILURE;
    return done(handle, api, rc, trace);
}

RFC_RC RfcSendData(RFC_CONN_HANDLE handle, RFC_PARAMETER *exporting, RFC_TABLE *tables)
{
    RfcTraceGather gather;
    static const char api[] = "RfcSendData";
    int trace;
    RFC_CNTL *c;
    int rc = rfc_ApiEntry(handle, api, nullptr, 0, &trace, &c);
    if (rc != 0)
        return (RFC_RC)rc;
    if (trace)
        TRfcSendData(handle, exporting, tables);
    // Has to precede the sending: a wrong list is refused while the partner has seen nothing, so
    // the connection need not be closed.
    if (rfc_CheckParameter(exporting, handle, nullptr) != 0)
        return done(handle, api, RFC_INVALID_PARAMETER, trace);
    rfc_forget_name(handle);
    return sent(handle, api, ab_rfcbxt(handle, exporting, tables), trace);
}

RFC_RC RfcRaiseTables(RFC_CONN_HANDLE handle, const char *exception, RFC_TABLE *tables)
{
    RfcTraceGather gather;
    static const char api[] = "RfcRaiseTables";
    int trace;
    RFC_CNTL *c;
    int rc = rfc_ApiEntry(handle, api, nullptr, 0, &trace, &c);
    if (rc != 0)
        return (RFC_RC)rc;
    char name[RFC_EXCEPTION_MAX + 1] = {};
    if (exception != nullptr) {
        // Looking one character past the limit is enough to tell a name of full length from a
        // longer one, without reading on through the rest.
        size_t n = strnlen(exception, RFC_EXCEPTION_MAX + 1);
        if (n > RFC_EXCEPTION_MAX) {
            ab_rfcmsgset("RfcRaise: exception name longer than %d characters", RFC_EXCEPTION_MAX);
            return done(handle, api, RFC_INVALID_PARAMETER, trace);
        }
        // name was zeroed at its definition, so it is terminated wherever the loop stops. The cast
        // matters because toupper is undefined for negative values.
        for (size_t i = 0; i < n; i++)
            name[i] = (char)toupper((unsigned char)exception[i]);
    }
    if (trace)
        TRfcRaise(handle, name);
    // On this channel nothing is written to a partner. The exception stays behind as the error
    // text and the call reports success.
    if (c->channel == RFC_CHANNEL_PBK) {
        ab_rfcmsgset("%s raised by external server", name);
        return done(handle, api, RFC_OK, trace);
    }
    rfc_forget_name(handle);
    return sent(handle, api, ab_rfcXraise(handle, name, tables), trace);
}

RFC_RC RfcRaise(RFC_CONN_HANDLE handle, const char *exception)
{
    RfcTraceGather gather;
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("\n>>> RfcRaise ...\n");
    return RfcRaiseTables(handle, exception, nullptr);
}

RFC_RC RfcRaiseErrorMessage(RFC_CONN_HANDLE handle, const char *exception, RFC_TABLE *tables, const char *text)
{
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("\n>>> RfcRaiseErrorMessage ...\n");
    // What RfcRaiseTables refuses gets no message items either: they would
    // go out with whatever this connection sends next.
    if (!rfcisinit() || ab_rfccntl(handle) == nullptr ||
        (exception != nullptr && strnlen(exception, RFC_EXCEPTION_MAX + 1) > RFC_EXCEPTION_MAX))
        return RfcRaiseTables(handle, exception, tables);
    // Unused parts stay empty texts with length 0, so that none of the four is null.
    const char *v[4] = {"", "", "", ""};
    unsigned l[4] = {0, 0, 0, 0};
    size_t left = text != nullptr ? strlen(text) : 0;
    for (int i = 0; i < 4 && text != nullptr; i++) {
        v[i] = text;
        // Splits the text into pieces of 50: 120 characters give 50, 50 and 20, and the fourth
        // stays empty. What goes beyond 200 is dropped. The pieces point into the caller's text
        // and are not terminated, so their lengths must go along.
        l[i] = (unsigned)(left < 50 ? left : 50);
        text += l[i];
        left -= l[i];
        if (l[i] < 50)
            break;
    }
    // Put before the exception is raised, so that these items go out in the same message.
    ab_RfcPutSyMsg(handle, "SR", 2, "E", 1, "000", 3, v[0], l[0], v[1], l[1], v[2], l[2], v[3], l[3]);
    return RfcRaiseTables(handle, exception, tables);
}

RFC_RC RfcCall(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting, RFC_TABLE *tables)
{
    RfcTraceGather gather;
    static const char api[] = "RfcCall";
    int trace;
    RFC_CNTL *c;
    int rc = rfc_ApiEntry(handle, api, nullptr, RFC_API_CHECK_BROKEN, &trace, &c);
    if (rc != 0)
        return (RFC_RC)rc;
    // Counts a call whose answer is outstanding. RfcReceive lowers the count when something other
    // than a call of the partner comes back.
    c->nesting++;
    if (trace)
        TRfcCall(handle, function, exporting, tables);
    // Refused arguments return without closing, because nothing has been sent and both sides still
    // agree.
    if (rfc_CheckParameter(exporting, handle, function) != 0)
        return done(handle, api, RFC_INVALID_PARAMETER, trace);
    // A partner reads at most 30 characters of a name: a longer one would
    // call another function, a missing one none.
    size_t n = function != nullptr ? strnlen(function, RFC_FUNCTION_NAME_MAX + 1) : 0;
    if (n == 0 || n > RFC_FUNCTION_NAME_MAX) {
        ab_rfcmsgset("RfcCall: function name missing or longer than %d characters", RFC_FUNCTION_NAME_MAX);
        return done(handle, api, RFC_INVALID_PARAMETER, trace);
    }
    rfc_forget_name(handle);
    if (ab_rfccxt2(handle, function, (unsigned)n, exporting, tables, RFC_MODE_SYNC) == 0)
        return done(handle, api, RFC_OK, trace);
    // A message sent in part cannot be taken back, so the connection is closed here. The block is
    // looked up again below to tell a partner that had left from other failures.
    ab_rfcclose(handle);
    // The write found the conversation ended by the partner (a registered
    // server ends it after the answer to a caller that offers 0x0200, as
    // this library's client does): the connection stays broken, and this
    // call and every later one on it say so.
    c = ab_rfccntl(handle);
    return done(handle, api, c != nullptr && (c->ioflags & RFC_IO_BROKEN) != 0 ? RFC_CLOSED : RFC_FAILURE, trace);
}

RFC_RC RfcReceive(RFC_CONN_HANDLE handle, RFC_PARAMETER *importing, RFC_TABLE *tables, char **exception)
{
    RfcTraceGather gather;
    static const char api[] = "RfcReceive";
    int trace;
    RFC_CNTL *c;
    int rc = rfc_ApiEntry(handle, api, nullptr, 0, &trace, &c);
    if (rc != 0)
        return (RFC_RC)rc;
    if (rfc_CheckParameter(importing, handle, nullptr) != 0)
        return done(handle, api, RFC_INVALID_PARAMETER, trace);
    // Calls the partner makes before it answers are served here one after
    // the other, never by nesting: a partner may make any number of them.
    for (;;) {
        int r = ab_rfcxrcv(handle, importing, tables, exception);
        trace = ab_RfcIsTrace(handle);
        if (trace)
            TRfcReceive(handle, importing, tables, exception);
        // The block is fetched anew because it may no longer exist after a failed read, which is
        // why it is tested for null.
        c = ab_rfccntl(handle);
        // A call from the partner does not end the own one, so the count stays until an answer or
        // an error arrives.
        if (r != RFC_RCV_CALL && c != nullptr && c->nesting > 0)
            c->nesting--;
        // Every case returns except the default, which is the partner's call and goes on to be
        // served below.
        switch (r) {
        case RFC_RCV_OK:
            if (trace)
                TDumpRfcParameters(handle, "RfcReceive", "Received...", importing, tables);
            return done(handle, api, RFC_OK, trace, rfc_silent_receive);
        case RFC_RCV_EXCEPTION: return done(handle, api, RFC_EXCEPTION, trace, rfc_silent_receive);
        case RFC_RCV_SYSFAIL: return done(handle, api, RFC_SYS_EXCEPTION, trace, rfc_silent_receive);
        case RFC_RCV_COMMFAIL: return done(handle, api, RFC_CLOSED, trace, rfc_silent_receive);
        case RFC_RCV_R9: return done(handle, api, RFC_INTERNAL_COM, trace, rfc_silent_receive);
        case RFC_RCV_INVALID: return done(handle, api, RFC_INVALID_PARAMETER, trace, rfc_silent_receive);
        default: break;
        }
        char name[RFC_NAME_MAX + 1];
        int step = rfc_dispatch_step(handle, name);
        // Served, so the loop reads on. A partner that makes two calls back before its answer
        // takes three rounds: two end here and the third returns RFC_OK.
        if (step == RFC_OK)
            continue;
        // Not served: the call is the application's (its name stays with the
        // connection), or the connection failed while it was read.
        return done(handle, api, step == RFC_NOT_FOUND ? RFC_CALL : step, -1, rfc_silent_receive);
    }
}

RFC_RC RfcCallReceive(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting,
                      RFC_PARAMETER *importing, RFC_TABLE *tables, char **exception)
{
    RfcTraceGather gather;
    static const char api[] = "RfcCallReceive";
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("\n>>> RfcCallReceive ...\n");
    int rc = RfcCall(handle, function, exporting, tables);
    // Without a call that went out there is no answer to wait for.
    if (rc != RFC_OK)
        return done(handle, api, rc, -1);
    // Internal steps say the answer is still to come; a partner that sends
    // nothing else is given up.
    for (int steps = 0; (rc = RfcReceive(handle, importing, tables, exception)) == RFC_INTERNAL_COM; steps++) {
        // The test follows the receive, so RFC_INTERNAL_STEPS_MAX steps are accepted and the next
        // one closes the connection. Without a limit a partner could hold the caller here for
        // good.
        if (steps == RFC_INTERNAL_STEPS_MAX) {
            ab_rfcmsgset("RfcCallReceive: %d internal steps of the partner and no answer", RFC_INTERNAL_STEPS_MAX);
            ab_rfcclose(handle);
            rc = RFC_FAILURE;
            break;
        }
    }
    return done(handle, api, rc, -1, rfc_silent_receive);
}

void RfcClose(RFC_CONN_HANDLE handle)
{
    RfcTraceGather gather;
    if (!rfcisinit())
        return;
    if (ab_RfcIsTrace(handle))
        TRfcClose(handle);
    // Elsewhere in this code ab_rfcclose stands alone: the handle then still has its block and
    // later calls can report the state. The application has to come here to give the handle back
    // as well.
    ab_rfcclose(handle);
    ab_rfcfree(handle);
}

void RfcAbort(RFC_CONN_HANDLE handle, const char *text)
{
    int trace = ab_RfcIsTrace(handle);
    if (trace)
        ab_rfctrc("\n>>> RfcAbort ...\n");
    if (handle == 0 || !rfcisinit())
        return;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    char msg[256];
    if (text == nullptr || text[0] == 0)
        text = "External server aborted without message";
    // Cut to 255 characters. The length is also the one sent, so the partner and the local trace
    // see the same text.
    size_t n = strnlen(text, sizeof msg - 1);
    memcpy(msg, text, n);
    msg[n] = 0;
    // As in RfcRaiseTables, this channel has the text kept as the error message only, and the
    // connection is not ended.
    if (c->channel == RFC_CHANNEL_PBK) {
        ab_rfcmsgset("%s", msg);
        if (trace)
            TRfcAbort(handle, msg);
        return;
    }
    ab_rfcpexc(nullptr);
    static const char key[] = "RFC_EXTERNAL_ABORT";
    // The key goes first, then the text, then the end of the message, each only if the step before
    // succeeded.
    int rc = ab_rfcput(handle, RFCID_FAILTEXT3, key, sizeof key - 1);
    if (rc == 0)
        rc = ab_rfcput(handle, RFCID_SYSFAILURE, msg, (unsigned)n);
    if (rc == 0)
        ab_rfcend(handle);
    if (trace)
        TRfcAbort(handle, msg);
    // Runs even when the items could not be sent, since the connection is to end in either case.
    ab_rfcabort2(handle);
}

RFC_RC RfcCancel(RFC_CONN_HANDLE handle, int type)
{
    static const char api[] = "RfcCancel";
    int trace;
    RFC_CNTL *c;
    int rc = rfc_ApiEntry(handle, api, nullptr, 0, &trace, &c);
    if (rc != 0)
        return (RFC_RC)rc;
    if (trace)
        TRfcCancel(handle, type);
    switch (ab_rfccancel(handle, type)) {
    // Success is reported as RFC_CANCELED and not as RFC_OK, so callers must not test for RFC_OK.
    case 0: rc = RFC_CANCELED; break;
    case RFCIO_ERROR_NOMEM: rc = RFC_MEMORY_INSUFFICIENT; break;
    case RFCIO_ERROR_NOHANDLE: rc = RFC_INVALID_HANDLE; break;
    case RFCIO_ERROR_DEALLOCATED: rc = RFC_CLOSED; break;
    case RFCIO_NO_SLOT: rc = RFC_CALL_NOT_SUPPORTED; break;
    default: rc = RFC_FAILURE; break;
    }
    return done(handle, api, rc, trace);
}

RFC_RC RfcCharConversion(RFC_CONN_HANDLE handle, int off)
{
    // The names are the ones traces have always shown.
    int trace;
    RFC_CNTL *c;
    int rc = rfc_ApiEntry(handle, "RfcCharConversnon", nullptr, 0, &trace, &c);
    if (rc != 0)
        return (RFC_RC)rc;
    if (trace)
        ab_rfctrc("\n>>> RfcCharConvertion %s", off == 1 ? "Off\n\n" : "On\n\n");
    // Only 1 switches the conversion off; any other value, not just 0, switches it on.
    if (off == 1)
        c->convflags |= RFC_CONV_NOCONV;
    else
        c->convflags &= (uint8_t)~RFC_CONV_NOCONV;
    c->convflags |= RFC_CONV_LOCAL;
    // The partner learns the setting with the identification items of the
    // next message, and switches its table deltas off when it reads them;
    // until then it may refer to the objects both sides hold.
    c->ioflags &= (uint8_t)~RFC_IO_IDSENT;
    ab_deltaswitchoff(handle);
    return RFC_OK;
}

// ---- over a parameter space ----

static RFC_PARAMETER *exports_of(RFC_PARAM_SPACE *s) { return s != nullptr ? s->exports : nullptr; }
// A null space gives null lists, which the call functions take as no parameters and no tables.
static RFC_PARAMETER *imports_of(RFC_PARAM_SPACE *s) { return s != nullptr ? s->imports : nullptr; }
static RFC_TABLE *tables_of(RFC_PARAM_SPACE *s) { return s != nullptr ? s->tables : nullptr; }

static void ext_line(RFC_CONN_HANDLE handle, const char *api)
{
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("\n>>> %s ...\n", api);
}

// The exception's name into the caller's buffer of 33 bytes.
static void give_exception(char *buffer, const char *name)
{
    // Without an exception the buffer is left as it was, so a caller who wants to test it has to
    // clear it first.
    if (buffer == nullptr || name == nullptr)
        return;
    size_t n = strnlen(name, 32);
    memcpy(buffer, name, n);
    buffer[n] = 0;
}

RFC_RC RfcCallExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space, const char *function)
{
    ext_line(handle, "RfcCallExt");
    return RfcCall(handle, function, exports_of(space), tables_of(space));
}

RFC_RC RfcReceiveExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space, char *exception)
{
    ext_line(handle, "RfcReceiveExt");
    // Starts as null, so that give_exception can tell that the receive has set no name.
    char *name = nullptr;
    RFC_RC rc = RfcReceive(handle, imports_of(space), tables_of(space), &name);
    give_exception(exception, name);
    return rc;
}

RFC_RC RfcCallReceiveExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space, const char *function, char *exception)
{
    ext_line(handle, "RfcCallReceiveExt");
    char *name = nullptr;
    RFC_RC rc = RfcCallReceive(handle, function, exports_of(space), imports_of(space), tables_of(space), &name);
    // Done whatever the return code is, since a name may come together with a result other than
    // RFC_OK.
    give_exception(exception, name);
    return rc;
}

RFC_RC RfcGetDataExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space)
{
    ext_line(handle, "RfcGetDataExt");
    return RfcGetData(handle, imports_of(space), tables_of(space));
}

RFC_RC RfcSendDataExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space)
{
    ext_line(handle, "RfcSendDataExt");
    return RfcSendData(handle, exports_of(space), tables_of(space));
}

// ---- XML parameter documents ----

RFC_RC XMLRemoteFunctionCall(RFC_CONN_HANDLE handle, const char *xml, char **document, char **exception)
{
    static const char api[] = "XMLRfcCallReceive";
    int trace;
    RFC_CNTL *c;
    int rc = rfc_ApiEntry(handle, "XMLRemoteFunctionCall", nullptr, RFC_API_CHECK_BROKEN, &trace, &c);
    if (rc != 0)
        return (RFC_RC)rc;
    // Counted as in RfcCall, because the RfcReceive below counts it down again.
    c->nesting++;
    if (ab_xmlcall(handle, xml) != 0) {
        // As after a failed RfcCall, the partner may have seen part of the message, so the
        // connection cannot be used further.
        ab_rfcclose(handle);
        return done(handle, api, RFC_FAILURE, trace);
    }
    // One nameless entry takes the whole document, and its nlen of 0 matches the empty name. The
    // second entry is all zeros and ends the list by its null name. The value's address is the
    // caller's own pointer, which receives the text.
    RFC_PARAMETER imp[2] = {{"", 0, RFCTYPE_XMLDATA, 0, document}, {}};
    return RfcReceive(handle, document != nullptr ? imp : nullptr, nullptr, exception);
}

RFC_RC XMLRfcCallReceive(RFC_CONN_HANDLE handle, const char *function, const char *xml, char **document,
                         char **exception)
{
    // An XML parameter holds the address of its text pointer.
    const char *text = xml != nullptr ? xml : "";
    // The entry holds the address of the local pointer, not the text itself. That variable has to
    // live until the call has returned, as it does here.
    RFC_PARAMETER exp[2] = {{"", 0, RFCTYPE_XMLDATA, (unsigned)strlen(text), &text}, {}};
    RFC_PARAMETER imp[2] = {{"", 0, RFCTYPE_XMLDATA, 0, document}, {}};
    // Without a place for the document no importing list is passed, while the exception can still
    // be returned.
    return RfcCallReceive(handle, function, exp, document != nullptr ? imp : nullptr, nullptr, exception);
}
