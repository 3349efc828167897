// Public types, entry check and error records of the RFC interface.
#include "rfc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfcerr.h"
#include "abrfclog.h"
#include "abrfcrcv.h"
#include "abrfctrc.h"
#include "rfc0.h"
#include "rfctrace.h"
#include "rfctypes.h"
#include "rstg.h"

static const char MODULE[] = "rfc";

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
    bool open = c != nullptr && (c->stflags & RFC_ST_INUSE) != 0;
    *cntl = open ? c : nullptr;
    *trace = ab_RfcIsTrace(handle);
    if (*trace)
        ab_rfctrc("\n>>> %s...\n", api);
    if (!rfcisinit())
        return TRfcApiReturnCode(handle, api, RFC_NOT_INITIALIZED, nullptr, *trace);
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
    for (int i = 0; list != nullptr && list[i].name != nullptr; i++) {
        const RFC_PARAMETER &p = list[i];
        unsigned want = fixed_length(p.type, p.leng);
        if (p.leng != want) {
            invalid_parameter(function, i, p.name, "leng", p.leng, want);
            return RFC_INVALID_PARAMETER;
        }
        unsigned real = (unsigned)strlen(p.name);
        if (p.nlen != real) {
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
    rec->group = strncmp(exception, "EXCEPTION SYSTEM", 16) == 0 ? RFC_ERROR_SYSTEM_FAILURE
                                                                  : RFC_ERROR_APPLICATION_EXCEPTION;
    size_t keylen = strlen(p.key), msglen = strlen(p.message);
    if (keylen == 5 && msglen == 11) {
        // A message of the partner's message table: class and number.
        snprintf(rec->message, sizeof rec->message, "See SAP table T100, message class %c%c, entry %c%c%c for details",
                 p.key[0], p.key[1], p.key[2], p.key[3], p.key[4]);
        snprintf(rec->key, sizeof rec->key, "ERROR %.5s", p.key);
        return;
    }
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
    if (strncmp(rec->key, "SYSTEM_FAILURE", 14) == 0)
        copy_field(rec->key, sizeof rec->key, "RFC_ERROR_SYSTEM_FAILURE");
    copy_field(rec->message, sizeof rec->message, p.message);
}

int RfcLastErrorEx(RFC_LAST_ERROR_EX *record)
{
    RFC_LAST_ERROR_EX local;
    RFC_LAST_ERROR_EX *rec = record != nullptr ? record : &local;
    int none = 0;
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
    if (rec->message[0] == 0)
        copy_field(rec->message, sizeof rec->message, rec->key);
    return none;
}

int RfcLastError(RFC_LAST_ERROR *record)
{
    RFC_LAST_ERROR local;
    RFC_LAST_ERROR *rec = record != nullptr ? record : &local;
    int none = 0;
    if (ab_rfceinfo(rec, 1) != 0 && ab_rfcxmess(rec) != 0) {
        memset(rec, 0, sizeof *rec);
        copy_field(rec->key, sizeof rec->key, "rfc system error raised");
        copy_field(rec->message, sizeof rec->message, "for more information: see tracefile dev_rfc");
        none = 1;
    }
    char *fields[] = {rec->key, rec->status, rec->message, rec->intstat};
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
    if (length < 0) {
        s->length = 0;
        return RFC_MEMORY_INSUFFICIENT;
    }
    if (length == 0) {
        free(s->content);
        s->content = nullptr;
        s->length = 0;
        return RFC_OK;
    }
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
    s->export_count = exports;
    s->import_count = imports;
    s->table_count = tables;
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
        space_free(space->exports[i].addr);
    }
    for (unsigned i = 0; space->imports != nullptr && i < space->import_count; i++) {
        space_free(space->imports[i].name);
        if (space->import_owned != nullptr && space->import_owned[i] != 0)
            space_free(space->imports[i].addr);
    }
    for (unsigned i = 0; space->tables != nullptr && i < space->table_count; i++)
        space_free(space->tables[i].name);
    space_free(space->exports);
    space_free(space->imports);
    space_free(space->tables);
    space_free(space->import_owned);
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
    p = {copy, nlen, type, leng, data};
    return RFC_OK;
}

static RFC_RC set_import(RFC_PARAM_SPACE *space, unsigned index, const char *name, unsigned nlen, unsigned type,
                         unsigned leng, void *buffer, bool owned)
{
    char *copy;
    if (copy_name(name, nlen, &copy) != 0) {
        if (owned)
            space_free(buffer);
        return RFC_MEMORY_INSUFFICIENT;
    }
    RFC_PARAMETER &p = space->imports[index];
    space_free(p.name);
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
    return set_import(space, index, name, nlen, type, leng, buffer, true);
}

RFC_RC RfcGetImportParam(RFC_PARAM_SPACE *space, unsigned index, void *destination)
{
    if (space == nullptr || index >= space->import_count || destination == nullptr)
        return RFC_FAILURE;
    RFC_PARAMETER &p = space->imports[index];
    if (p.addr == nullptr)
        return RFC_FAILURE;
    memcpy(destination, p.addr, p.leng);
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
    t = {copy, nlen, type, leng, table, RFC_ITMODE_BYREFERENCE, RFC_NEWITAB_NONE};
    return RFC_OK;
}

ItHandle RfcGetTableHandle(RFC_PARAM_SPACE *space, unsigned index)
{
    if (space == nullptr || index >= space->table_count)
        return nullptr;
    return space->tables[index].ithandle;
}
