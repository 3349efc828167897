// Least forms of functions of units not built yet (see rfcstubs.h).
#include "rfcstubs.h"

#include <cstdlib>
#include <cstring>

#include "abrfcio.h"
#include "abrfcput.h"
#include "abrfctrc.h"
#include "absysinfo.h"
#include "rfc.h"
#include "rfccall.h"
#include "rfctrace.h"
#include "rstg.h"

int RfcCallReceive(RFC_CONN_HANDLE handle, const char *function, void *exporting, void *importing, void *tables,
                   char **exception)
{
    (void)exporting;
    (void)importing;
    (void)tables;
    if (exception != nullptr)
        *exception = nullptr;
    ab_rfcmsgset("%s: calls are not available in this build of the connection layer",
                 function != nullptr ? function : "RfcCallReceive");
    return ab_rfccntl(handle) != nullptr ? RFC_FAILURE : RFC_INVALID_HANDLE;
}

void RfcClose(RFC_CONN_HANDLE handle)
{
    if (!ab_rfcio_isinit())
        return;
    ab_rfcclose(handle);
    ab_rfcfree(handle);
}

int RemObjGetIdFromAnyObject(RFC_CONN_HANDLE handle, void *object, unsigned type, int addref, unsigned char id[16])
{
    (void)handle;
    (void)object;
    (void)type;
    (void)addref;
    memset(id, 0, 16);
    return 0;
}

int RemObjGetAnyObjectFromId(RFC_CONN_HANDLE handle, const unsigned char id[16], unsigned type, void **object,
                             unsigned *typeout)
{
    (void)handle;
    (void)id;
    *object = nullptr;
    *typeout = type;
    return 0;
}

int RemObjDrv_CopyPointer(unsigned type, void *target, unsigned size, void *object)
{
    (void)type;
    if (target != nullptr && size == sizeof object)
        memcpy(target, &object, sizeof object);
    return 0;
}

void RemObjStubRelease(RemObjStub *stub)
{
    if (stub != nullptr)
        ab_storfree(stub, RSTG_FREE_ONE);
}

void rfc_cb_error(const char *key, const char *text)
{
    ab_rfctrc("%s: %s\n", key, text);
}

void RemObjInit(void) {}

const RFC_DRIVER_CALLBACKS *RfcGetDriverCallBack(int version, size_t size)
{
    static const RFC_DRIVER_CALLBACKS table = {};
    return version == 1 && size <= sizeof table ? &table : nullptr;
}

RFC_XMLCONVERT_FN ab_f_xmlconvert;

int sendXMLParameterDoc(RFC_CALL_CONTEXT *ctx, RFC_PARAMETER *doc)
{
    const char *text = (const char *)doc->addr;
    if (text == nullptr || doc->leng == 0)
        return 0;
    RFC_CONN_HANDLE h = ctx->handle;
    if (ab_rfcput(h, RFCID_XMLPARAM, nullptr, 0) != 0)
        return 1;
    const unsigned chunk = 16000;
    for (unsigned pos = 0; pos < doc->leng; pos += chunk) {
        unsigned n = doc->leng - pos < chunk ? doc->leng - pos : chunk;
        if (ab_rfcput(h, 0x3C05, text + pos, n) != 0)
            return 1;
    }
    return ab_rfcput(h, RFCID_XMLPARAM, nullptr, 0) != 0 ? 1 : 0;
}

// ---- calls and dispatch for the record and playback channel ----

#include "abrfcrcv.h"

int RfcCall(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting, RFC_TABLE *tables)
{
    int trace;
    RFC_CNTL *c;
    int rc = rfc_ApiEntry(handle, "RfcCall", nullptr, RFC_API_CHECK_BROKEN, &trace, &c);
    if (rc != 0)
        return rc;
    c->nesting++;
    if (function == nullptr)
        function = "";
    if (ab_rfccxt2(handle, function, (unsigned)strlen(function), exporting, tables, RFC_MODE_SYNC) != 0) {
        ab_rfcclose(handle);
        return TRfcApiReturnCode(handle, "RfcCall", RFC_FAILURE, nullptr, trace);
    }
    return TRfcApiReturnCode(handle, "RfcCall", RFC_OK, nullptr, trace);
}

namespace {
struct StubFunction {
    char name[32];
    RFC_SERVER_FUNCTION function;
};
StubFunction stub_functions[RFC_STUB_FUNCTIONS];

StubFunction *stub_find(const char *name)
{
    for (StubFunction &f : stub_functions)
        if (f.name[0] != 0 && strcmp(f.name, name) == 0)
            return &f;
    return nullptr;
}
} // namespace

int RfcInstallFunction(const char *name, RFC_SERVER_FUNCTION function, const char *docu)
{
    (void)docu;
    if (name == nullptr || name[0] == 0 || strlen(name) >= sizeof stub_functions[0].name)
        return RFC_FAILURE;
    StubFunction *f = stub_find(name);
    for (StubFunction &e : stub_functions)
        if (f == nullptr && e.name[0] == 0)
            f = &e;
    if (f == nullptr)
        return RFC_FAILURE;
    strcpy(f->name, name);
    f->function = function;
    return RFC_OK;
}

int RfcUninstallFunction(const char *name)
{
    StubFunction *f = name != nullptr ? stub_find(name) : nullptr;
    if (f != nullptr)
        memset(f, 0, sizeof *f);
    return RFC_OK;
}

int RfcDispatch(RFC_CONN_HANDLE handle)
{
    const int *silent = rfc_silent_dispatch;
    int trace;
    RFC_CNTL *c;
    int rc = rfc_ApiEntry(handle, "RfcDispatch", nullptr, 0, &trace, &c);
    if (rc != 0)
        return rc;
    char name[31];
    if (ab_rfcxfname(handle, name, 30) != 0) {
        int code = ab_rfcerrcode();
        rc = code == RFCIO_ERROR_DEALLOCATED || code == RFCIO_ERROR_CANCELLED ? RFC_CLOSED : RFC_FAILURE;
        return TRfcApiReturnCode(handle, "RfcDispatch", rc, silent, trace);
    }
    name[30] = 0;
    for (int i = 29; i >= 0 && name[i] == ' '; i--)
        name[i] = 0;
    StubFunction *f = stub_find(name);
    if (f != nullptr && f->function != nullptr)
        return TRfcApiReturnCode(handle, "RfcDispatch", f->function(handle), silent, -1);
    f = stub_find("%%USER_GLOBAL_SERVER");
    if (f != nullptr && f->function != nullptr) {
        ab_rfcreset(handle);
        return TRfcApiReturnCode(handle, "RfcDispatch", f->function(handle), silent, -1);
    }
    // Until the partner can be told why (the abort items), it only sees the
    // connection end.
    ab_rfcmsgset("Function %s is not available", name);
    ab_rfcabort2(handle);
    return TRfcApiReturnCode(handle, "RfcDispatch", RFC_FAILURE, silent, trace);
}
