// Internal-table interface over the table kernel.
#include "itab.h"

#include "rstg.h"

#include <cstring>

// Wraps the table kernel in calls on a handle and turns its null pointers and counts into return
// codes. Lines are copied in and out by the length stored in the header, so caller buffers must
// hold at least that many bytes. The initialised flag is only recorded here; the table calls do
// not test it.
static bool it_initialised;

ItHandle ItCreate(const char *name, uint16_t leng, uint32_t initLines)
{
    ItHeader *h = (ItHeader *)ab_resize(nullptr, 0, 0, "abtsv", sizeof(ItHeader), 0);
    if (h == nullptr)
        return nullptr;
    ab_tinit(h, name, leng, 0, initLines);
    return h;
}

int ItDelete(ItHandle h)
{
    if (h == nullptr)
        return 0;
    // The order matters: ab_tdiscard still needs the header's fields, which are then overwritten,
    // and the header's own storage goes last.
    ab_tdiscard(h);
    memset(h, 0xFF, sizeof(*h));
    ab_storfree(h, RSTG_FREE_ONE);
    return 0;
}

void *ItGetLineSlow(ItHandle h, uint32_t line) { return ab_tgetRead(h, line); }

int ItCpyLine(ItHandle h, uint32_t line, void *dest)
{
    const char *p = ab_tget(h, line);
    if (p == nullptr)
        return -1;
    memcpy(dest, p, h->leng);
    return 0;
}

int ItPutLine(ItHandle h, uint32_t line, const void *src)
{
    char *p = ab_tgetupd(h, line);
    if (p == nullptr)
        return -1;
    memcpy(p, src, h->leng);
    return 0;
}

void *ItGupLine(ItHandle h, uint32_t line) { return ab_tgetupd(h, line); }
void *ItAppLineSlow(ItHandle h) { return ab_tnew(h, nullptr); }
void *ItInsLine(ItHandle h, uint32_t line) { return ab_tinsnew(h, line, 1); }

int ItDelLine(ItHandle h, uint32_t line)
{
    // Turns the kernel's result round: 0 from ab_tdel becomes 1, anything else becomes 0.
    return ab_tdel(h, line, 1) == 0 ? 1 : 0;
}

int ItFree(ItHandle h)
{
    ab_tfre(h);
    return 0;
}

uint32_t ItLeng(ItHandle h) { return h == nullptr ? 0 : h->leng; }

int ItRegTable(ItHandle h, uintptr_t regWord, uintptr_t userData)
{
    if (h == nullptr)
        return 0;
    h->regWord = regWord;
    h->userData = userData;
    return 0;
}

int ItUserData(ItHandle h, uintptr_t *userData)
{
    if (userData != nullptr)
        *userData = h != nullptr ? h->userData : 0;
    return 0;
}

void ItInit() { it_initialised = true; }
void ItExit() { it_initialised = false; }
bool ItIsInit() { return it_initialised; }
