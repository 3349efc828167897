// Runtime storage allocator: checked headers, guard bytes, a list of all live
// blocks for freeing by class and the defect check, and statistics.
#include "rstg.h"

#include "abrabax.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Hands out blocks with a header in front and a guard byte behind, chained from newest to oldest
// through their headers. Allocation, resizing and freeing all go through rstg_mem, so one
// replaceable function supplies the memory. The header and guard are checked before a block is
// resized or freed, and the chain serves freeing by class and the defect check. The ab_ functions
// use the same blocks with a fixed area and class, except for the plain buffers. The chain and the
// counters are process-wide statics changed without a lock.
static bool rstg_initialised;
static RstgAllocFn rstg_alloc_fn;
static RstgHead *rstg_newest;
static size_t rstg_blocks, rstg_bytes, rstg_peak_blocks, rstg_peak_bytes;

void rstg_init()
{
    rstg_initialised = true;
    if (!rstg_initialised)
        ab_rabax("rstg_init", "RSTG_INIT", __LINE__, AB_RX_MODULE);
}

static inline void rstg_check_init()
{
    if (!rstg_initialised)
        rstg_init();
}

void rstg_exit_process() {}

void rstg_set_alloc_f(RstgAllocFn fn)
{
    rstg_check_init();
    // Blocks obtained earlier will be resized and freed through the new function too, so it must
    // be able to handle them or be set while none are live.
    rstg_alloc_fn = fn;
}

RstgAllocFn rstg_get_alloc_f() { return rstg_alloc_fn; }
void rstg_release() { rstg_set_alloc_f(nullptr); }

// One function covers three cases: a null old allocates, size 0 frees and returns null, anything
// else resizes. An installed function has to keep to the same contract.
static void *rstg_mem(void *old, size_t size)
{
    if (rstg_alloc_fn != nullptr)
        return rstg_alloc_fn(old, size);
    if (size == 0) {
        free(old);
        return nullptr;
    }
    return old == nullptr ? malloc(size) : realloc(old, size);
}

static inline unsigned char *rstg_data(RstgHead *h) { return (unsigned char *)h + sizeof(RstgHead); }
static inline RstgHead *rstg_head(void *data) { return (RstgHead *)((unsigned char *)data - sizeof(RstgHead)); }

static bool rstg_intact(const RstgHead *h)
{
    // The magic is tested first because the guard pointer means nothing in a header that is not
    // live.
    return h->magic == RSTG_MAGIC_LIVE && *h->guard == RSTG_GUARD;
}

[[noreturn]] static void rstg_raise(const char *function, const char *name, int line, const RstgHead *h)
{
    ab_rx_var_fmt(1, "%p", (const void *)h);
    ab_rx_var_fmt(2, "%ul", h->magic);
    // The guard is read only through a live header; 65535, which no byte can hold, stands for one
    // not read.
    ab_rx_var_fmt(3, "%u", h->magic == RSTG_MAGIC_LIVE ? (unsigned)*h->guard : 65535u);
    ab_rabax(function, name, line, AB_RX_MODULE);
}

static void rstg_count(size_t blocks_add, size_t bytes_add, size_t blocks_sub, size_t bytes_sub)
{
    // Adding before subtracting keeps the unsigned sums from passing below zero: resizing 100 to
    // 40 bytes with 100 in use gives 100 + 40 - 100 = 40.
    rstg_blocks = rstg_blocks + blocks_add - blocks_sub;
    rstg_bytes = rstg_bytes + bytes_add - bytes_sub;
    if (rstg_blocks > rstg_peak_blocks)
        rstg_peak_blocks = rstg_blocks;
    if (rstg_bytes > rstg_peak_bytes)
        rstg_peak_bytes = rstg_bytes;
}

void *rstg_get(uint32_t area, uint32_t cls, const char *, size_t size, int fill)
{
    rstg_check_init();
    // The second test keeps the sum with the overhead from wrapping to a small allocation.
    if (size == 0 || size > SIZE_MAX - RSTG_OVERHEAD)
        return nullptr;
    RstgHead *h = (RstgHead *)rstg_mem(nullptr, size + RSTG_OVERHEAD);
    if (h == nullptr)
        return nullptr;
    h->magic = RSTG_MAGIC_LIVE;
    h->area = area;
    h->cls = cls;
    // The guard sits right behind the requested bytes, without padding, so writing even one byte
    // too many changes it. Its address also records the block size, which is not stored elsewhere.
    h->guard = rstg_data(h) + size;
    *h->guard = RSTG_GUARD;
    h->older = rstg_newest;
    h->newer = nullptr;
    if (rstg_newest != nullptr)
        rstg_newest->newer = h;
    rstg_newest = h;
    rstg_count(1, size, 0, 0);
    if (fill != RSTG_NOFILL)
        memset(rstg_data(h), fill, size);
    return rstg_data(h);
}

void *rstg_realloc(void *data, size_t size, int fill)
{
    rstg_check_init();
    RstgHead *h = rstg_head(data);
    if (!rstg_intact(h))
        rstg_raise("rstg_realloc", "RSTG_REALLOC_ILLEGAL_ADDRESS", __LINE__, h);
    if (size > SIZE_MAX - RSTG_OVERHEAD)
        return nullptr;
    // Must be taken before the resize, as the guard pointer refers to the old position of the
    // block.
    size_t old_size = (size_t)(h->guard - rstg_data(h));
    RstgHead *n = (RstgHead *)rstg_mem(h, size + RSTG_OVERHEAD);
    if (n == nullptr)
        return nullptr;
    // Only the added bytes are filled, starting where the old guard byte was.
    if (size > old_size && fill != RSTG_NOFILL)
        memset(rstg_data(n) + old_size, fill, size - old_size);
    // When the block has moved, its neighbours or the list head still point to the old address.
    // The copied header has the right links, so only the pointers towards it are set anew.
    if (n != h) {
        if (n->older != nullptr)
            n->older->newer = n;
        if (n->newer != nullptr)
            n->newer->older = n;
        else
            rstg_newest = n;
    }
    n->guard = rstg_data(n) + size;
    *n->guard = RSTG_GUARD;
    rstg_count(0, size, 0, old_size);
    return rstg_data(n);
}

static void rstg_unlink_free(RstgHead *h)
{
    // Size and links are read while the header still exists; the counters are adjusted from the
    // saved size afterwards.
    size_t size = (size_t)(h->guard - rstg_data(h));
    if (h->newer != nullptr)
        h->newer->older = h->older;
    else
        rstg_newest = h->older;
    if (h->older != nullptr)
        h->older->newer = h->newer;
    h->magic = RSTG_MAGIC_FREED;
    rstg_mem(h, 0);
    rstg_count(0, 0, 1, size);
}

int rstg_free(uint32_t area, void *data, int mode)
{
    rstg_check_init();
    if (mode == RSTG_FREE_ONE) {
        if (data == nullptr)
            return 0;
        RstgHead *h = rstg_head(data);
        if (!rstg_intact(h))
            rstg_raise("rstg_free", "RSTG_FREE_ILLEGAL_ADDRESS", __LINE__, h);
        rstg_unlink_free(h);
        return 0;
    }
    RstgHead *h = rstg_newest;
    while (h != nullptr) {
        // Saved first, because the header is gone once the block is freed.
        RstgHead *older = h->older;
        if (!rstg_intact(h))
            rstg_raise("delst", "RSTG_FREE_DESTROYED", __LINE__, h);
        // Here area is a bit mask: 6 takes in blocks of area 2 or 4. When a single block is freed
        // it is not looked at.
        if ((mode == RSTG_ANY_CLASS || h->cls == (uint32_t)mode) && (h->area & area) != 0)
            rstg_unlink_free(h);
        h = older;
    }
    return 0;
}

void *ab_resize(void *old, int, int, const char *source, size_t size, int fill)
{
    if (old == nullptr)
        return rstg_get(AB_TABLE_AREA, AB_TABLE_CLASS, source, size, fill);
    return rstg_realloc(old, size, fill);
}

int ab_storfree(void *data, int mode)
{
    rstg_free(AB_TABLE_AREA, data, mode);
    return 0;
}

void *ab_varresize(void *var, const char *source, size_t size)
{
    if (size > SIZE_MAX - AB_VAR_PREFIX)
        return nullptr;
    // var points behind a prefix of AB_VAR_PREFIX bytes, but the result is the start of the block,
    // in front of that prefix.
    void *block = var == nullptr ? nullptr : (unsigned char *)var - AB_VAR_PREFIX;
    return ab_resize(block, 0, 0, source, size + AB_VAR_PREFIX, RSTG_NOFILL);
}

void ab_varfree(void *var)
{
    if (var != nullptr)
        rstg_free(AB_TABLE_AREA, (unsigned char *)var - AB_VAR_PREFIX, RSTG_FREE_ONE);
}

// Straight from malloc, without header or guard: such a buffer is missing from the list and the
// statistics and must go back through ab_FreeBuffer, not rstg_free.
void *ab_GetBuffer(size_t size) { return malloc(size); }
void ab_FreeBuffer(void *buf) { free(buf); }
int ab_stsubd() { return AB_TABLE_CLASS; }
void ab_statget() {}

int rstg_defect(int)
{
    rstg_check_init();
    // Stops at the first damaged block without following its links, and reports it by return value
    // where rstg_free would raise an error.
    for (RstgHead *h = rstg_newest; h != nullptr; h = h->older)
        if (!rstg_intact(h))
            return -1;
    return 0;
}

int rstg_get_stats(size_t *blocks, size_t *bytes, size_t *peak_blocks, size_t *peak_bytes)
{
    rstg_check_init();
    if (blocks)
        *blocks = rstg_blocks;
    if (bytes)
        *bytes = rstg_bytes;
    if (peak_blocks)
        *peak_blocks = rstg_peak_blocks;
    if (peak_bytes)
        *peak_bytes = rstg_peak_bytes;
    return 0;
}
