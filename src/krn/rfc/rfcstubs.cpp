// Least forms of functions of units not built yet (see rfcstubs.h).
#include "rfcstubs.h"

#include <cstdio>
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

int RemObjCreateInstance(RFC_CONN_HANDLE handle, const wchar_t *cls, const wchar_t *iface, const unsigned char *id,
                         char message[RFC_REMOBJ_MESSAGE_SIZE], void **object, unsigned *type)
{
    (void)handle;
    (void)cls;
    (void)iface;
    (void)id;
    message[0] = 0;
    *object = nullptr;
    *type = RFCTYPE_IUNKNOWN;
    return 1;
}

int RemObjInvoke(RFC_CONN_HANDLE handle)
{
    char text[64];
    snprintf(text, sizeof text, "Invoke failed: %.50s", "'this' not found");
    ab_rfcmsgset("%s", text);
    RfcAbort(handle, text);
    return 1;
}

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
