// Fuzz target: the remote-object layer on partner requests. A server
// connection reads up to eight requests in a row from the input; each is
// served by the kind its function name says: SYSTEM_CREATE_INSTANCE (its
// parameters read, the object made by RemObjCreateInstance, the answer
// written), SYSTEM_INVOKE (RemObjInvoke), or any other name (object values
// of every object type received, then answered). So identifiers the
// partner named in one request meet the next one's 'this', releases
// (0x0340) and context items (0x050E). The first byte's bit 0 installs a
// driver for types 19 and 25 (objects are made, invoked, enlisted and
// released), bit 1 lowers the bound of the partner's identifiers to 8; the
// second picks the size of the pieces the input arrives in. Partner data
// must never reach the runtime-error exit, nothing may crash, read out of
// bounds or leak.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfccon.h"
#include "abrfcio.h"
#include "abrfcrcv.h"
#include "rfccall.h"
#include "rfcfeed.h"
#include "rfcobj.h"

namespace {

using rfcfeed::feed;

// ---- a driver ----

struct FStub {
    RemObjStub base;
    int *object;
};

RemObjStub *f_alloc()
{
    auto *s = (FStub *)calloc(1, sizeof(FStub));
    return s != nullptr ? &s->base : nullptr;
}

void f_free(RemObjStub *s)
{
    free(((FStub *)s)->object);
    free(s);
}

int f_proxy(int, RFC_CONN_HANDLE, RemObjStub **stub)
{
    *stub = f_alloc();
    if (*stub == nullptr)
        return 1;
    ((FStub *)*stub)->object = (int *)calloc(1, sizeof(int));
    (*stub)->object = ((FStub *)*stub)->object;
    return 0;
}

int f_create(const wchar_t *name, const wchar_t *, const wchar_t *, char *message, RemObjStub *stub)
{
    if (name == nullptr || name[0] == L'X') {
        snprintf(message, REMOBJ_MESSAGE_SIZE, "refused");
        return 1;
    }
    ((FStub *)stub)->object = (int *)calloc(1, sizeof(int));
    stub->object = ((FStub *)stub)->object;
    return 0;
}

struct FReceiver : RemObjReceiver {
    int32_t slots[8];
    void *objects[4];
    int used;
};
FReceiver receiver;

int f_value(RemObjReceiver *self, int how, const wchar_t *, int, int parkind, RemObjValue *out)
{
    auto *r = (FReceiver *)self;
    if (how == REMOBJ_EXCEPTION || parkind == 5 || r->used >= 8)
        return 1;
    int k = r->used++;
    // Every other value is taken as an object reference.
    if (k % 2 == 1) {
        out->addr = &r->objects[k / 2];
        out->type = RFCTYPE_IUNKNOWN;
        out->length = sizeof(void *);
    } else {
        out->addr = &r->slots[k];
        out->type = RFCTYPE_INT;
        out->length = 4;
    }
    return 0;
}

int f_init(RemObjInvokeCtx *, RemObjStub *, int, const wchar_t *method, int, RemObjReceiver **out)
{
    if (method[0] == L'X')
        return 1;
    memset(&receiver, 0, sizeof receiver);
    receiver.value = f_value;
    *out = &receiver;
    return 0;
}

int f_call(void *, RemObjInvokeCtx *ictx, RemObjReturnFn ret, void **, void **)
{
    RFC_TYPE_INFO t = {};
    t.kind = RFC_TI_ELEM;
    t.rfctype = RFCTYPE_INT;
    t.length = 4;
    int32_t sum = 0;
    for (int i = 0; i < receiver.used; i += 2)
        sum += receiver.slots[i];
    return ret(ictx, 2, L"SUM", -1, &t, &sum);
}

RemObjDriver driver;

void init()
{
    static bool done;
    if (done)
        return;
    done = true;
    rfcfeed::Setup("remobj", RfcInit);
    driver.version = REMOBJ_DRIVER_VERSION;
    driver.size = sizeof driver;
    driver.AllocStub = f_alloc;
    driver.FreeStub = f_free;
    driver.CreateProxyStub = f_proxy;
    driver.CreateInstance = f_create;
    driver.MethodInit = f_init;
    driver.MethodCall = f_call;
}

int create_instance(RFC_CONN_HANDLE h)
{
    static wchar_t cls[4096], iface[512];
    unsigned char rotid[16] = {};
    memset(cls, 0, sizeof cls);
    memset(iface, 0, sizeof iface);
    RFC_PARAMETER p[] = {{"CLASS", 5, RFCTYPE_WSTRING, sizeof cls, cls},
                         {"INTERFACE", 9, RFCTYPE_WSTRING, sizeof iface, iface},
                         {"ROTID", 5, RFCTYPE_BYTE, 16, rotid},
                         {}};
    if (ab_rfcxgdata(h, p, nullptr) != 0)
        return 1;
    cls[4095] = 0;
    iface[511] = 0;
    char message[REMOBJ_MESSAGE_SIZE];
    void *object = nullptr;
    unsigned type = 0;
    int rc = RemObjCreateInstance(h, cls, iface[0] != 0 ? iface : nullptr, RotIdIsInitial(rotid) ? nullptr : rotid,
                                  message, &object, &type);
    int32_t subrc = rc == 0 ? 0 : 4;
    RFC_PARAMETER e[3] = {{"SUBRC", 5, RFCTYPE_INT, 4, &subrc}, {}, {}};
    if (rc != 0)
        e[1] = {"MESSAGE", 7, RFCTYPE_CHAR, (unsigned)strlen(message), message};
    else
        e[1] = {"OBJECT", 6, type, (unsigned)sizeof object, &object};
    return ab_rfcbxt(h, e, nullptr);
}

int object_values(RFC_CONN_HANDLE h)
{
    void *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    RFC_PARAMETER p[] = {{"A", 1, RFCTYPE_IUNKNOWN, sizeof a, &a},
                         {"B", 1, RFCTYPE_CORBA_OBJECT, sizeof b, &b},
                         {"C", 1, RFCTYPE_STUB, sizeof c, &c},
                         {"D", 1, RFCTYPE_ABAP4OBJECT, sizeof d, &d},
                         {}};
    if (ab_rfcxgdata(h, p, nullptr) != 0)
        return 1;
    // Objects go back out: those of this side's stubs by their identifiers.
    RFC_PARAMETER e[] = {{"A", 1, RFCTYPE_IUNKNOWN, sizeof a, &a}, {}};
    return ab_rfcbxt(h, e, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init();
    if (size < 2)
        return 0;
    RemObjInstallDriver(RFCTYPE_IUNKNOWN, (data[0] & 1) != 0 ? &driver : nullptr);
    RemObjInstallDriver(RFCTYPE_CORBA_OBJECT, (data[0] & 1) != 0 ? &driver : nullptr);
    RemObjSetForeignBound((data[0] & 2) != 0 ? 8 : 0);
    rfcfeed::Start(data, size);
    RFC_CONN_HANDLE h = ab_rfcaccept(RFC_CHANNEL_TST, nullptr, 0);
    if (h == 0)
        return 0;
    for (int n = 0; n < 8 && ab_rfccntl(h) != nullptr && feed.pos < feed.size; n++) {
        char name[30];
        if (ab_rfcxfname(h, name, sizeof name) != 0)
            break;
        if (memcmp(name, "SYSTEM_CREATE_INSTANCE", 22) == 0) {
            if (create_instance(h) != 0)
                break;
        } else if (memcmp(name, "SYSTEM_INVOKE ", 14) == 0) {
            if (RemObjInvoke(h) != 0)
                break;
        } else if (object_values(h) != 0) {
            break;
        }
    }
    if (ab_rfccntl(h) != nullptr)
        ab_rfcfree(h);
    return 0;
}
