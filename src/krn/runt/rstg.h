// Runtime storage allocator: checked blocks for internal tables, their
// indexes and the RFC layers. Every block carries a header and a guard byte
// 0xFF behind its data; a damaged or foreign block is caught when it is
// resized or freed and raises a runtime error.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    RSTG_MAGIC_LIVE = 0x41424150u,
    RSTG_MAGIC_FREED = 0x41424F50u,
};

enum {
    RSTG_GUARD = 0xFF,
    RSTG_NOFILL = 222,          // fill byte that leaves new bytes as they are
    RSTG_FREE_ONE = 254,        // rstg_free mode: this one block
    RSTG_ANY_CLASS = 255,       // rstg_free mode: every class
    AB_TABLE_AREA = 4,
    AB_TABLE_CLASS = 248,
    AB_VAR_PREFIX = 8,          // bytes in front of an ab_varresize variable
};

// Header in front of every block's data. Pointer fields make it wider than
// six 32-bit words on 64-bit hosts; its size is taken from sizeof, and the
// alignment keeps the data behind it aligned for any scalar type.
struct alignas(16) RstgHead {
    uint32_t magic;
    uint32_t area;              // bit mask
    uint32_t cls;               // 0 to 254
    unsigned char *guard;       // address of the guard byte
    RstgHead *older;            // next older live block
    RstgHead *newer;            // next newer live block
};

// Application allocator: (0, n) allocates, (old, n) resizes, (old, 0) frees.
// It always sees the header address and the full size (data + overhead).
typedef void *(*RstgAllocFn)(void *old, size_t size);

// Bytes an application allocator is asked for beyond the data size.
const size_t RSTG_OVERHEAD = sizeof(RstgHead) + 1;

void rstg_init();
void rstg_exit_process();
void rstg_set_alloc_f(RstgAllocFn fn);
RstgAllocFn rstg_get_alloc_f();
void rstg_release();

void *rstg_get(uint32_t area, uint32_t cls, const char *source, size_t size, int fill);
void *rstg_realloc(void *data, size_t size, int fill);
int rstg_free(uint32_t area, void *data, int mode);

// Allocator of the internal tables (area 4, class 248).
void *ab_resize(void *old, int unused1, int unused2, const char *source, size_t size, int fill);
int ab_storfree(void *data, int mode);
void *ab_varresize(void *var, const char *source, size_t size);
void ab_varfree(void *var);
// Plain malloc and free for short-lived scratch buffers.
void *ab_GetBuffer(size_t size);
void ab_FreeBuffer(void *buf);
int ab_stsubd();
void ab_statget();

// 0 when every live block is intact, -1 at the first damaged one.
int rstg_defect(int mode = -1);
int rstg_get_stats(size_t *blocks, size_t *bytes, size_t *peak_blocks, size_t *peak_bytes);
