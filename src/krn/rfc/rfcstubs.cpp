// Least forms of functions of units not built yet (see rfcstubs.h).
#include "rfcstubs.h"

#include <cstdlib>
#include <cstring>

#include "abrfcio.h"
#include "abrfctrc.h"
#include "absysinfo.h"
#include "rfc.h"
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

const RFC_DRIVER_CALLBACKS *RfcGetDriverCallBack(int version, size_t size)
{
    static const RFC_DRIVER_CALLBACKS table = {};
    return version == 1 && size <= sizeof table ? &table : nullptr;
}
