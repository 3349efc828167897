// Least forms of functions of units not built yet (see rfcstubs.h).
#include "rfcstubs.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "abrfcio.h"
#include "abrfcput.h"
#include "abrfctrc.h"
#include "absysinfo.h"
#include "rfc.h"
#include "rfccall.h"
#include "rfctrace.h"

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
    // Copies the pointer itself, not what it points to; with any other size the target stays
    // untouched and the result is still 0.
    if (target != nullptr && size == sizeof object)
        memcpy(target, &object, sizeof object);
    return 0;
}

void *ab_rfcrot(RFC_CONN_HANDLE handle)
{
    (void)handle;
    return nullptr;
}

int RotRelease(void *table, const unsigned char id[16])
{
    (void)table;
    (void)id;
    return 2;
}

void rfc_cb_error(const char *key, const char *text)
{
    ab_rfctrc("%s: %s\n", key, text);
}

void RemObjInit(void) {}

void SapUUIDCreate(unsigned char id[16])
{
    static unsigned char state[16];
    static uint16_t start;
    static bool ready;
    if (!ready) {
        uint32_t t = (uint32_t)time(nullptr);
        uint16_t pid = (uint16_t)getpid();
        memcpy(state, &t, 4);
        uint16_t low = (uint16_t)t;
        memcpy(state + 4, &low, 2);
        memcpy(state + 6, &pid, 2);
        state[8] = 0xE0 | 2;
        state[9] = 0;
        memcpy(state + 10, &t, 4);
        memcpy(state + 14, &pid, 2);
        start = low;
        ready = true;
    }
    uint32_t word;
    memcpy(&word, state, 4);
    uint16_t counter = (uint16_t)(word + 1);
    // The mask keeps a carry out of the upper half: after 0x1234FFFF comes 0x12340000.
    word = (word & 0xFFFF0000u) | counter;
    memcpy(state, &word, 4);
    // The first id carries start + 1, so the counter equals start again on call 65536, just before
    // values would repeat.
    if (counter == start)
        state[9]++;
    memcpy(id, state, 16);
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
    // An empty document sends nothing, not even the enclosing markers.
    if (text == nullptr || doc->leng == 0)
        return 0;
    RFC_CONN_HANDLE h = ctx->handle;
    if (ab_rfcput(h, RFCID_XMLPARAM, nullptr, 0) != 0)
        return 1;
    const unsigned chunk = 16000;
    for (unsigned pos = 0; pos < doc->leng; pos += chunk) {
        // The last chunk takes the remainder: 40000 bytes go out as 16000, 16000 and 8000.
        unsigned n = doc->leng - pos < chunk ? doc->leng - pos : chunk;
        if (ab_rfcput(h, 0x3C05, text + pos, n) != 0)
            return 1;
    }
    return ab_rfcput(h, RFCID_XMLPARAM, nullptr, 0) != 0 ? 1 : 0;
}
