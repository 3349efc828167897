// Internal-table kernel: slot memory (first block, double block, pages),
// index choice, every table operation, iterators and the delta log.
#include "abtsv.h"

#include "abrabax.h"
#include "abtsvbtr.h"
#include "abtsvhsh.h"
#include "abtsvlin.h"
#include "rstg.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

// Keeps table lines in slots of equal length and maps line numbers to slots. Lines lie in slot
// order until an insert or delete in the middle calls for a linear or B-tree index; hashed tables
// have their own index. tsvAppendBody adds memory in stages without moving existing lines, so
// their addresses survive growth. tsv_insert gets memory, updates the index and clears the new
// lines, in that order. Reads go through the index, a window kept in the header or an iterator,
// and tsv_log reports changes to one hook shared by the tables.
static const uint32_t TSV_PAGE_BYTES = 8192;
static const uint32_t TSV_SMALL_BYTES = 8191;
// A new page directory plans ahead for 512 lines but reserves at most ten pages for that, so long
// lines do not lead to a large reserve.
static const uint32_t TSV_RESERVE_LINES = 512;
static const uint32_t TSV_RESERVE_PAGES = 10;

static TsvDeltaHookFn tsv_delta_hook;

const ItHeader tsv_none = {};

// slot1 counts from 1, and callers pass 0 when the record names no slot.
static inline void tsv_log(ItHeader *h, int op, uint32_t line, uint32_t slot1)
{
    if (tsv_delta_hook != nullptr && (h->flags & TSV_F_DELTA))
        tsv_delta_hook(h, op, line, slot1);
}

const char *ab_tIdToStr(const ItHeader *h)
{
    // The text is shared between calls, so it must be used before the next call overwrites it. A
    // null header gives IT_0.
    static char text[32];
    snprintf(text, sizeof(text), "IT_%lu", (unsigned long)(h ? h->tabNo : 0));
    return text;
}

[[noreturn]] static void tsv_raise(const char *function, const char *name, int line)
{
    ab_rabax(function, name, line, AB_RX_MODULE);
}

[[noreturn]] static void tsv_illegal_switch(const char *function, unsigned value, int line)
{
    ab_rx_var_fmt(1, "%d", (int)value);
    tsv_raise(function, "RUNT_ILLEGAL_SWITCH", line);
}

[[noreturn]] static void tsv_no_line(const char *function, uint64_t line, int srcline)
{
    ab_rx_var_fmt(1, "%llu", (unsigned long long)line);
    tsv_raise(function, "TABLE_LINE_NOT_EXISTING", srcline);
}

static void tsv_check_not_hashed(const ItHeader *h, const char *function)
{
    if (tsv_kind(h) == TSV_KIND_HASHED)
        tsv_raise(function, "TABLE_INVALID_OPERATION", __LINE__);
}

// Memory shortage while the table grows: the table is given up first.
[[noreturn]] static void tsv_nomem(ItHeader *h, const char *function, const char *name, size_t size, bool with_fill)
{
    ab_rx_var_fmt(1, "%.30s", ab_tIdToStr(h));
    ab_rx_var_fmt(2, "%zu", size);
    if (with_fill)
        ab_rx_var_fmt(3, "%u", h->fill);
    // ab_tfre refuses a table that is being looped over; clearing the mark lets it free the memory
    // here. The error variables are filled before this, because ab_tfre sets fill to 0.
    h->loopMark = -1;
    ab_tfre(h);
    tsv_raise(function, name, __LINE__);
}

static uint32_t tsvPageAdminShift(const ItHeader *h)
{
    // Once a directory exists its shift is fixed, since the slots in its pages are already laid
    // out by it.
    if (h->pages != nullptr)
        return h->pages->shift;
    uint32_t L = h->leng;
    if (L >= TSV_PAGE_BYTES)
        return 0;
    // Finds the smallest power of two of lines that fills at least 8192 bytes. For length 100, 64
    // lines give 6400 bytes and 128 give 12800, so the shift is 7.
    uint32_t s = 1;
    while ((L << s) < TSV_PAGE_BYTES)
        s++;
    return s;
}

static uint32_t ComputeTabhOccu(ItHeader *h)
{
    uint32_t L = h->leng;
    if (L > TSV_PAGE_BYTES)
        return 1;
    uint32_t n = h->initLines;
    // Without a wish from the caller, about 100 bytes' worth of lines is taken, but at least 16:
    // length 4 gives 25, length 100 gives 16. The length must not be 0 here, which the callers
    // check.
    if (n == 0) {
        n = 100 / L;
        if (n <= 16)
            n = 16;
    }
    if ((uint64_t)L * n <= TSV_SMALL_BYTES)
        return n;
    // A first block that would be too big gets the size of a page instead: 200 lines of length 100
    // need 20000 bytes, so occu becomes 128.
    return 1u << tsvPageAdminShift(h);
}

uint32_t ab_tinit(ItHeader *h, const char *, uint16_t leng, uint16_t keyLeng, uint32_t initLines)
{
    if (leng == 0)
        tsv_raise("ab_tinit", "TSV_TNEW_ENTRY_ZERO_LENGTH", __LINE__);
    // Everything in the header is overwritten, including block pointers, so a table that still
    // owns memory must be freed first. No line memory is fetched here; with cap at 0, the first
    // append does that.
    memset(h, 0, sizeof(*h));
    h->leng = leng;
    h->keyLeng = keyLeng;
    h->initLines = initLines;
    h->loopMark = -1;
    tsv_set_kind(h, TSV_KIND_STANDARD);
    h->attr = 0x01 | (1 << 1);
    h->occu = ComputeTabhOccu(h);
    return h->occu;
}

uint32_t ab_tAdaptTabh(ItHeader *h, uint16_t leng, uint16_t keyLeng, uint32_t initLines)
{
    if (leng == 0)
        tsv_raise("ab_tAdaptTabh", "TSV_TNEW_ENTRY_ZERO_LENGTH", __LINE__);
    // The new length changes how slots map to addresses, but blocks, cap and fill are left alone.
    // The header should therefore own no line memory yet.
    h->leng = leng;
    h->keyLeng = keyLeng;
    h->initLines = initLines;
    h->occu = ComputeTabhOccu(h);
    h->apFill = 0;
    h->apNext = h->apEnd = nullptr;
    tsv_changed(h);
    return h->occu;
}

void ab_tAdaptTabhOccu(ItHeader *h, uint32_t lines)
{
    // The first block's size can change only before that block exists. A wish for zero lines or
    // for more than 8191 bytes is ignored without an error.
    if (h->cap == 0 && lines > 0 && (uint64_t)lines * h->leng <= TSV_SMALL_BYTES)
        h->occu = lines;
}

char *tsvLineAddr(const ItHeader *h, uint32_t i) { return tsv_addr(h, i); }

void tsvNoSlot(uint32_t slot)
{
    // Widened before adding one, so that slot 0xFFFFFFFF is reported as 4294967296 and not as 0.
    tsv_no_line("tsvLineAddr", (uint64_t)slot + 1, __LINE__);
}

// The block or page that slot i (below the allocated lines) lies in: slots
// lo .. hi - 1 lie one behind the other in memory.
static void tsv_segment(const ItHeader *h, uint32_t i, uint32_t *lo, uint32_t *hi)
{
    // Slots lie first in a block of occu lines, then in an optional block of twice that size, then
    // in pages of 1 << shift lines. With occu 16, the double block and shift 7, slot 20 lies in
    // slots 16 to 47 and slot 60 in 48 to 175.
    uint32_t F = h->occu;
    const TsvPageAdmin *d = h->pages;
    if (i < F || d == nullptr) {
        *lo = 0;
        *hi = F;
    } else {
        uint32_t j = i - F, base = F;
        if (d->dbl) {
            if (j < 2 * F) {
                *lo = F;
                *hi = 3 * F;
                goto clip;
            }
            j -= 2 * F;
            base += 2 * F;
        }
        *lo = base + ((j >> d->shift) << d->shift);
        *hi = *lo + (1u << d->shift);
    }
// Readers step through this range by pointer alone, so it must end with the allocated slots.
clip:
    if (*hi > h->alloc)
        *hi = h->alloc;
}

// Besides returning the address, this leaves a window in the header: winCnt lines from winLine on
// that lie one behind the other from winBase. An address in the window follows from the line
// number without the index. A line outside the table gives null, a hashed table raises an error.
char *ab_tgetRead(ItHeader *h, uint32_t line)
{
    if (h == nullptr)
        return nullptr;
    tsv_check_not_hashed(h, "ab_tget");
    if (line == 0 || line > h->fill)
        return nullptr;
    uint32_t k = line - 1, slot, lo, hi;
    // Reading on behind the window (or in front of it) looks for the run of
    // the lines ahead; any other read makes the window this one line, so
    // that random reads do not pay for looking around.
    bool ahead = h->winCnt != 0 && line == h->winLine + h->winCnt;
    bool behind = h->winCnt != 0 && line + 1 == h->winLine;
    // Lines first .. last (0-based) lie in the slots from slot - (k - first) on.
    uint32_t first = k, last = k;
    switch (tsv_idx(h)) {
    case TSV_IDX_NONE:
        slot = k;
        tsv_segment(h, slot, &lo, &hi);
        // Without an index, line order is slot order, so the window can take in the whole block at
        // once.
        first = lo;
        last = hi - 1;
        break;
    case TSV_IDX_LINEAR: {
        const uint32_t *e = h->lin->ent;
        slot = e[k];
        tsv_segment(h, slot, &lo, &hi);
        // A bounded look: a scattered index costs no long scans.
        if (behind) {
            // Goes back at most 256 lines; k is tested first so that the subtraction cannot wrap.
            // Slots must fall by exactly one and stay in the same block.
            uint32_t lim = k >= 256 ? k - 256 : 0;
            while (first > lim && e[first - 1] == e[first] - 1 && e[first - 1] >= lo)
                first--;
        }
        if (ahead) {
            uint32_t lim = k + 256;
            while (last < lim && last + 1 < h->fill && e[last + 1] == e[last] + 1 && e[last + 1] < hi)
                last++;
        }
        break;
    }
    case TSV_IDX_BTREE: {
        AbBtree *t = h->btree;
        slot = ab_BtreeGetValue(t, line);
        if (ahead || behind) {
            // The leaf of this line is now the tree's last-leaf cache.
            const BtrLeaf *l = t->lastLeaf;
            // lastFirst is the 0-based number of the leaf's first line, so the difference is the
            // place within the leaf.
            uint32_t pos = k - t->lastFirst;
            tsv_segment(h, slot, &lo, &hi);
            if (ahead) {
                // Reading on: the run may cover the following leaves up to
                // the page's end, and the leaf it ends in becomes the cache,
                // so that the read behind it steps on without a descent.
                const BtrLeaf *endLeaf;
                uint32_t endPos;
                uint32_t n = btr_run_ahead_leaves(l, pos, hi, h->fill - 1 - k, &endLeaf, &endPos);
                last = k + n;
                t->lastLeaf = const_cast<BtrLeaf *>(endLeaf);
                // Keeps the cache consistent: if the run ends at line index 70, at place 6 of its
                // leaf, that leaf starts at 64.
                t->lastFirst = last - endPos;
            } else {
                first = k - btr_run_behind(l, pos, lo);
            }
        }
        break;
    }
    default:
        tsv_illegal_switch("ab_tget", tsv_idx(h), __LINE__);
    }
    if (last >= h->fill)
        last = h->fill - 1;
    char *p = tsv_addr(h, slot);
    h->winLine = first + 1;
    h->winCnt = last - first + 1;
    // Steps back from the line just read to the first line of the window.
    h->winBase = p - (size_t)(k - first) * h->leng;
    h->winLeng = h->leng;
    return p;
}

static size_t dir_bytes(uint32_t slots) { return offsetof(TsvPageAdmin, page) + (size_t)slots * sizeof(char *); }

// Makes the directory big enough for N lines and sets cap to what it can then describe. The pages
// themselves come from tsvAllocPages, so cap may run well ahead of alloc.
static void tsvPageAdminResize(ItHeader *h, uint64_t N)
{
    uint32_t F = h->occu;
    uint32_t s = tsvPageAdminShift(h);
    TsvPageAdmin *d = h->pages;
    uint64_t cap;
    uint64_t add;
    if (d == nullptr) {
        // A block of twice the first one's lines is planned if it stays within 8191 bytes. With
        // length 100 and occu 16 it takes 3200 bytes, so cap starts at 48.
        bool dbl = 2ull * h->leng * F <= TSV_SMALL_BYTES;
        cap = dbl ? 3ull * F : F;
        add = 0;
        if (cap < TSV_RESERVE_LINES) {
            // Rounds up to whole pages. In the same example the shift is 7 and 463 >> 7 is 3, so 4
            // pages are planned and cap becomes 560.
            uint64_t p = ((TSV_RESERVE_LINES - 1 - cap) >> s) + 1;
            if (p > TSV_RESERVE_PAGES)
                p = TSV_RESERVE_PAGES;
            add += p;
            cap += p << s;
        }
        if (cap < N) {
            // The reserve may still be too small for a large request; the rest is added, again in
            // whole pages.
            uint64_t q = ((N - cap - 1) >> s) + 1;
            add += q;
            cap += q << s;
        }
        uint64_t slots = add + (dbl ? 1 : 0);
        // Tested in 64 bits before the header is touched, so a refused request leaves the table as
        // it was.
        if (cap > TSV_MAX_LINES || slots > UINT32_MAX) {
            ab_rx_var_fmt(1, "%.30s", ab_tIdToStr(h));
            ab_rx_var_fmt(2, "%llu", (unsigned long long)N);
            tsv_raise("tsvPageAdminResize", "TSV_TNEW_BLOCKS_NO_ROLL_MEMORY", __LINE__);
        }
        size_t size = dir_bytes((uint32_t)slots);
        d = (TsvPageAdmin *)ab_resize(nullptr, 0, 0, "abtsv", size, 0);
        if (d == nullptr)
            tsv_nomem(h, "tsvPageAdminResize", "TSV_TNEW_BLOCKS_NO_ROLL_MEMORY", size, false);
        d->slots = (uint32_t)slots;
        d->used = 0;
        d->dbl = dbl ? 1 : 0;
        d->shift = (uint16_t)s;
        d->mask = (uint16_t)((1u << s) - 1);
        h->pages = d;
        h->cap = (uint32_t)cap;
        return;
    }
    uint64_t C = h->cap;
    // Roughly doubles the capacity up to 16383 lines, then adds 16384 lines at a time. With 560
    // lines and shift 7, 559 >> 7 is 4, so 5 pages bring cap to 1200. The shift is at most 13,
    // reached with length 1, so the large step is at least two pages.
    add = C <= 16383 ? ((C - 1) >> s) + 1 : (16384u >> s);
    cap = C + (add << s);
    if (cap < N) {
        uint64_t q = ((N - cap - 1) >> s) + 1;
        add += q;
        cap += q << s;
    }
    uint64_t slots = d->slots + add;
    if (cap > TSV_MAX_LINES || slots > UINT32_MAX) {
        ab_rx_var_fmt(1, "%.30s", ab_tIdToStr(h));
        ab_rx_var_fmt(2, "%llu", (unsigned long long)N);
        tsv_raise("tsvPageAdminResize", "TSV_TNEW_BLOCKS_NO_ROLL_MEMORY", __LINE__);
    }
    size_t size = dir_bytes((uint32_t)slots);
    TsvPageAdmin *n = (TsvPageAdmin *)ab_resize(d, 0, 0, "abtsv", size, 0);
    if (n == nullptr)
        tsv_nomem(h, "tsvPageAdminResize", "TSV_TNEW_BLOCKS_NO_ROLL_MEMORY", size, false);
    // Pointer, slot count and capacity are stored only after the resize has succeeded.
    n->slots = (uint32_t)slots;
    h->pages = n;
    h->cap = (uint32_t)cap;
}

static void tsvAllocPages(ItHeader *h, uint64_t N)
{
    TsvPageAdmin *d = h->pages;
    uint32_t F = h->occu;
    size_t L = h->leng;
    // The double block takes the first directory entry and must come before the pages, because
    // slot numbers assume this order.
    if (d->used == 0 && d->dbl) {
        size_t size = 2 * (size_t)F * L;
        char *p = (char *)ab_resize(nullptr, 0, 0, "abtsv", size, RSTG_NOFILL);
        if (p == nullptr) {
            ab_rx_var_fmt(1, "%.30s", ab_tIdToStr(h));
            ab_rx_var_fmt(2, "%zu", size);
            ab_rx_var_fmt(3, "%u", h->fill);
            tsv_raise("tsvAllocPages", "TSV_TNEW_PAGE_ALLOC_FAILED", __LINE__);
        }
        d->page[0] = p;
        d->used = 1;
        h->alloc += 2 * F;
    }
    if (N <= h->alloc)
        return;
    uint32_t s = d->shift;
    // Rounds up to whole pages: with 48 slots allocated and shift 7, a need for 49 lines gives one
    // page. The directory has room, since the caller has already raised cap to at least N.
    uint64_t np = ((N - h->alloc - 1) >> s) + 1;
    size_t size = ((size_t)1 << s) * L;
    for (uint64_t i = 0; i < np; i++) {
        char *p = (char *)ab_resize(nullptr, 0, 0, "abtsv", size, RSTG_NOFILL);
        if (p == nullptr)
            tsv_nomem(h, "tsvAllocPages", "TSV_TNEW_PAGE_ALLOC_FAILED", size, true);
        // used and alloc rise page by page, so when a later page fails, ab_tfre still finds those
        // obtained so far.
        d->page[d->used++] = p;
        h->alloc += 1u << s;
    }
}

// Makes room for k more lines but leaves fill to the caller. It keeps fill <= alloc <= cap: alloc
// counts slots with memory, cap those the directory can describe.
void tsvAppendBody(ItHeader *h, uint32_t k)
{
    // Added in 64 bits, so that a huge k is caught by the limit and does not wrap.
    uint64_t N = (uint64_t)h->fill + k;
    if (N > TSV_MAX_LINES) {
        ab_rx_var_fmt(1, "%.30s", ab_tIdToStr(h));
        ab_rx_var_fmt(2, "%llu", (unsigned long long)N);
        tsv_raise("tsvAppendBody", "TSV_TNEW_BLOCKS_NO_ROLL_MEMORY", __LINE__);
    }
    if (h->cap == 0) {
        size_t size = (size_t)h->occu * h->leng;
        char *p = (char *)ab_resize(nullptr, 0, 0, "abtsv", size, RSTG_NOFILL);
        if (p == nullptr)
            tsv_nomem(h, "tsvAllocOccursArea", "TSV_TNEW_OCCURS_NO_ROLL_MEMORY", size, false);
        h->first = p;
        h->cap = h->alloc = h->occu;
    }
    // Directory first, then memory. With occu 16, length 100 and 16 lines, one more line raises
    // cap from 16 to 560 and alloc only from 16 to 48.
    if (N > h->cap)
        tsvPageAdminResize(h, N);
    if (N > h->alloc)
        tsvAllocPages(h, N);
}

// Leaves cap and alloc alone; the callers must set them to match the memory that remains.
static void tsvPageAdminFree(ItHeader *h)
{
    TsvPageAdmin *d = h->pages;
    if (d == nullptr)
        return;
    for (uint32_t i = 0; i < d->used; i++)
        ab_storfree(d->page[i], RSTG_FREE_ONE);
    ab_storfree(d, RSTG_FREE_ONE);
    h->pages = nullptr;
}

// Physical slot of line n (1..fill).
static uint32_t tsv_slot(const ItHeader *h, uint32_t n)
{
    switch (tsv_idx(h)) {
    case TSV_IDX_NONE:
        // No index means that line n has stayed in slot n - 1.
        return n - 1;
    case TSV_IDX_LINEAR:
        return h->lin->ent[n - 1];
    case TSV_IDX_BTREE:
        return ab_BtreeGetValue(h->btree, n);
    default:
        return ab_hsLogToPhysNr(h, n - 1);
    }
}

void ab_tinitIndex(ItHeader *h)
{
    if (tsv_idx(h) != TSV_IDX_NONE)
        return;
    // The index is built from the current fill, so this must run before lines are added or
    // removed. B-tree tables get a tree at any size, others only above the bound.
    if (h->fill > LN_INSDEL_BOUND || tsv_kind(h) == TSV_KIND_BTREE) {
        h->btree = ab_BtreeFromPhysIndex(h->fill);
        tsv_set_idx(h, TSV_IDX_BTREE);
    } else {
        h->lin = ab_LinearFromPhysIndex(h->fill, h->cap, 1);
        tsv_set_idx(h, TSV_IDX_LINEAR);
    }
}

static uint32_t btree_insert(AbBtree *t, uint32_t p, uint32_t k)
{
    return k == 1 ? ab_BtreeInsert(t, p) : ab_BtreeBlockInsert(t, p, k);
}

// Enters k new lines before line p into the index; returns the first slot.
static uint32_t tsvInsertIndex(ItHeader *h, uint32_t p, uint32_t k, uint32_t oldcap)
{
    // fill is still the old count while the index is changed; the index calls rely on that, so it
    // is raised only at the end.
    uint32_t c = h->fill;
    uint32_t first;
    switch (tsv_idx(h)) {
    case TSV_IDX_NONE:
        first = c;
        // Appending keeps line order equal to slot order, so no index is needed. An insert further
        // in puts the new lines into other slots and lets the index give the order.
        if (p == c + 1)
            break;
        if (tsv_kind(h) != TSV_KIND_BTREE && (uint64_t)c + k <= LN_INSDEL_BOUND) {
            h->lin = ab_LinearFromPhysIndex(c, h->cap, 1);
            tsv_set_idx(h, TSV_IDX_LINEAR);
            first = ab_LinearBlockInsert(h->lin, p, k);
        } else {
            h->btree = ab_BtreeFromPhysIndex(c);
            tsv_set_idx(h, TSV_IDX_BTREE);
            first = btree_insert(h->btree, p, k);
        }
        break;
    case TSV_IDX_LINEAR: {
        // Appends have a bound of their own, as they shift no entries in the array.
        uint32_t bound = p == c + 1 ? LN_APPEND_BOUND : LN_INSDEL_BOUND;
        // The array has to follow the slot capacity before new entries go in.
        if (h->cap != oldcap || h->lin->cap < h->cap)
            h->lin = ab_LinearResize(h->lin, h->cap);
        if ((uint64_t)c + k <= bound) {
            first = ab_LinearBlockInsert(h->lin, p, k);
        } else {
            // Beyond the bound the linear index is turned into a tree, and the table uses the tree
            // from then on. alloc - c is the number of allocated slots that hold no line.
            ab_BtreeFromLinearIndex(&h->btree, h->lin, c, h->alloc - c);
            ab_LinearFree(h->lin);
            h->lin = nullptr;
            tsv_set_idx(h, TSV_IDX_BTREE);
            first = btree_insert(h->btree, p, k);
        }
        break;
    }
    case TSV_IDX_BTREE:
        first = btree_insert(h->btree, p, k);
        break;
    default:
        tsv_illegal_switch("tsvInsertIndex", tsv_idx(h), __LINE__);
    }
    h->fill = c + k;
    return first;
}

// New lines reach the caller zero-filled: a reused slot still holds the
// bytes of a deleted line, which must never travel on.
static void tsv_clear_new(ItHeader *h, uint32_t p, uint32_t k, uint32_t first)
{
    size_t L = h->leng;
    // The first slot is known from the insert. The others may be scattered when free slots are
    // reused, so with an index they are looked up one by one.
    memset(tsv_addr(h, first), 0, L);
    if (k == 1)
        return;
    switch (tsv_idx(h)) {
    case TSV_IDX_NONE:
        for (uint32_t i = 1; i < k; i++)
            memset(tsv_addr(h, first + i), 0, L);
        break;
    case TSV_IDX_LINEAR:
        for (uint32_t i = 1; i < k; i++)
            memset(tsv_addr(h, h->lin->ent[p - 1 + i]), 0, L);
        break;
    case TSV_IDX_BTREE: {
        BtrLeaf *leaf;
        uint32_t pos;
        // This positions on line p, which is already cleared; the loop steps on from there to the
        // other k - 1 lines.
        ab_BtreeIterInit(h->btree, p, &leaf, &pos);
        for (uint32_t i = 1; i < k; i++)
            memset(tsv_addr(h, ab_BtreeIterNext(&leaf, &pos)), 0, L);
        break;
    }
    default:
        break;
    }
}

// Inserts k zero-filled lines before p (1 <= p <= fill + 1, k >= 1).
static uint32_t tsv_insert(ItHeader *h, uint32_t p, uint32_t k)
{
    tsv_changed(h);
    // Must be read before tsvAppendBody, which may raise cap; tsvInsertIndex compares the two to
    // see whether the linear index has to grow.
    uint32_t oldcap = h->cap;
    tsvAppendBody(h, k);
    uint32_t first = tsvInsertIndex(h, p, k, oldcap);
    tsv_clear_new(h, p, k, first);
    return first;
}

// Sets the append cursor behind slot `slot`, the last line of a table
// without index: up to the end of the block or page that slot lies in.
static void tsv_set_cursor(ItHeader *h, uint32_t slot)
{
    uint32_t next = slot + 1;
    // No cursor is offered if the next slot has no memory yet, or if a flag says the table is not
    // plain; the append then goes through ab_tnew.
    if ((h->flags & TSV_PLAIN_MASK) != 0 || next >= h->alloc) {
        h->apNext = h->apEnd = nullptr;
        return;
    }
    uint32_t F = h->occu, end;
    const TsvPageAdmin *d = h->pages;
    if (next < F) {
        end = F;
    } else {
        uint32_t j = next - F;
        uint32_t base = F;
        if (d->dbl) {
            if (j < 2 * F) {
                end = 3 * F;
                goto done;
            }
            j -= 2 * F;
            base += 2 * F;
        }
        // The end of the page that holds the next slot: with occu 16, the double block and shift
        // 7, slot 60 gives 48 + 128 = 176, before the cut to alloc.
        end = base + ((j >> d->shift) + 1) * (1u << d->shift);
    }
done:
    if (end > h->alloc)
        end = h->alloc;
    h->apFill = next;
    h->apNext = tsv_addr(h, next);
    // apEnd is exclusive. After a 17th line with 48 slots in the double-block case, next is 17 and
    // 31 more lines fit.
    h->apEnd = h->apNext + (size_t)(end - next) * h->leng;
}

static void tsv_clear_cursor(ItHeader *h)
{
    h->apFill = 0;
    h->apNext = h->apEnd = nullptr;
}

char *ab_tnew(ItHeader *h, uint32_t *line)
{
    if (h == nullptr)
        return nullptr;
    tsv_check_not_hashed(h, "ab_tnew");
    uint32_t c = h->fill;
    uint32_t slot;
    char *p;
    // Earlier lines keep their slots and numbers here, so tsv_changed is not called and iterators
    // may go on.
    if (tsv_idx(h) == TSV_IDX_NONE && c < h->alloc) {
        slot = c;                          // fast path: plain append into memory we have
        h->fill = c + 1;
        p = tsv_addr(h, slot);
        memset(p, 0, h->leng);
    } else {
        slot = tsv_insert(h, c + 1, 1);
        p = tsv_addr(h, slot);
    }
    if (line != nullptr)
        *line = c + 1;
    tsv_set_cursor(h, slot);
    tsv_log(h, TSV_APPEND, c + 1, slot + 1);
    return p;
}

// Adds count zero-filled lines at the end and returns the address of the first. The others need
// not follow it in memory, because free slots may be reused.
char *ab_tnewNoIdxUpd(ItHeader *h, uint32_t count)
{
    if (h == nullptr || count == 0)
        return nullptr;
    uint32_t slot;
    switch (tsv_kind(h)) {
    case TSV_KIND_STANDARD:
    case TSV_KIND_BTREE:
        slot = tsv_insert(h, h->fill + 1, count);
        break;
    case TSV_KIND_HASHED: {
        tsvAppendBody(h, count);
        slot = ab_hsAddNoHashUpd(h, count);
        size_t L = h->leng;
        // Follows the hash index's own order from the first new slot, as the new slots need not be
        // neighbours.
        uint32_t s = slot;
        for (uint32_t i = 0; i < count && s != HS_NIL; i++, s = ab_hsNext(h, s))
            memset(tsv_addr(h, s), 0, L);
        break;
    }
    default:
        tsv_illegal_switch("ab_tnewNoIdxUpd", tsv_kind(h), __LINE__);
    }
    // A log record describes one line at most, so the whole table is reported as changed.
    tsv_log(h, TSV_REBUILD, 0, 0);
    return tsv_addr(h, slot);
}

char *ab_tinsnew(ItHeader *h, uint32_t line, uint32_t count)
{
    if (h == nullptr)
        return nullptr;
    // fill + 1 is allowed and means append; a line outside 1 to fill + 1, or a count of 0, gives
    // null and changes nothing.
    if (line == 0 || line > h->fill + 1 || count == 0)
        return nullptr;
    // Lines of a hashed table belong to its hash index; placing one by
    // number would leave it outside the buckets and let two lines share a slot.
    tsv_check_not_hashed(h, "ab_tinsnew");
    uint32_t first = tsv_insert(h, line, count);
    // A single line can be logged exactly; a block insert is reported as a rebuild.
    if (count == 1)
        tsv_log(h, TSV_INSERT, line, first + 1);
    else
        tsv_log(h, TSV_REBUILD, 0, 0);
    return tsv_addr(h, first);
}

uint32_t ab_tins(ItHeader *h, uint32_t line, const void *src)
{
    if (h == nullptr)
        return 0;
    char *p = ab_tinsnew(h, line, 1);
    if (p == nullptr)
        return 0;
    memcpy(p, src, h->leng);
    return line;
}

char *ab_tget(ItHeader *h, uint32_t line)
{
    if (h == nullptr)
        return nullptr;
    tsv_check_not_hashed(h, "ab_tget");
    if (line == 0 || line > h->fill)
        return nullptr;
    return tsv_addr(h, tsv_slot(h, line));
}

// Announces the change before the caller makes it, so the hook sees the line's old content at this
// point. Unlike ab_tget, it also takes hashed tables.
char *ab_tgetupd(ItHeader *h, uint32_t line)
{
    if (h == nullptr)
        return nullptr;
    if (line == 0 || line > h->fill)
        return nullptr;
    uint32_t slot = tsv_slot(h, line);
    tsv_log(h, TSV_UPDATE, line, slot + 1);
    return tsv_addr(h, slot);
}

uint32_t ab_tupd(ItHeader *h, uint32_t line)
{
    if (h == nullptr)
        return 0;
    tsv_check_not_hashed(h, "ab_tupd");
    // Without logging there is nothing to do and the line number comes back unchecked; only a
    // logged table tests the range.
    if (!(h->flags & TSV_F_DELTA) || tsv_delta_hook == nullptr)
        return line;
    if (line == 0 || line > h->fill)
        return 0;
    tsv_log(h, TSV_UPDATE, line, tsv_slot(h, line) + 1);
    return line;
}

uint32_t ab_tmod(ItHeader *h, uint32_t line, const void *src)
{
    if (h == nullptr)
        return 0;
    // Range check and logging both happen in ab_tgetupd, before the bytes are replaced.
    char *p = ab_tgetupd(h, line);
    if (p == nullptr)
        return 0;
    memcpy(p, src, h->leng);
    return line;
}

char *ab_tgetLast(ItHeader *h)
{
    if (h == nullptr)
        return nullptr;
    if (h->fill == 0)
        return nullptr;
    if (tsv_kind(h) == TSV_KIND_HASHED)
        return tsv_addr(h, ab_hsLast(h));
    return tsv_addr(h, tsv_slot(h, h->fill));
}

char *ab_tgetPhysSlow(ItHeader *h, uint32_t slot)
{
    // Only the allocated range is tested, so the slot may also be one that currently holds no
    // line.
    if (slot >= h->alloc)
        tsv_no_line("ab_tgetPhys", (uint64_t)slot + 1, __LINE__);
    return tsv_addr(h, slot);
}

// Removes up to count lines and returns the first number, or 0 if nothing was deleted. Slot memory
// is kept for later inserts.
uint32_t ab_tdel(ItHeader *h, uint32_t first, uint32_t count)
{
    if (h == nullptr)
        return 0;
    tsv_check_not_hashed(h, "ab_tdel");
    uint32_t c = h->fill;
    if (first == 0 || first > c || count == 0)
        return 0;
    if (count > c - first + 1)
        count = c - first + 1;
    // Removing the only line is logged as a rebuild, like a block.
    if (count == 1 && c > 1)
        tsv_log(h, TSV_DELETE, first, 0);
    else
        tsv_log(h, TSV_REBUILD, 0, 0);
    tsv_changed(h);
    if (first - 1 + count < c && tsv_idx(h) == TSV_IDX_NONE)
        ab_tinitIndex(h);
    switch (tsv_idx(h)) {
    case TSV_IDX_NONE:
        break;
    case TSV_IDX_LINEAR:
        ab_LinearBlockDelete(h->lin, first, count);
        break;
    case TSV_IDX_BTREE:
        if (count == 1)
            ab_BtreeDelete(h->btree, first);
        else
            ab_BtreeBlockDelete(h->btree, first, count);
        break;
    default:
        tsv_illegal_switch("ab_tdel", tsv_idx(h), __LINE__);
    }
    h->fill = c - count;
    return first;
}

void ab_tdelLastNoIdxUpd(ItHeader *h)
{
    if (h == nullptr)
        return;
    switch (tsv_kind(h)) {
    case TSV_KIND_STANDARD:
    case TSV_KIND_BTREE:
        ab_tdel(h, h->fill, 1);
        break;
    case TSV_KIND_HASHED:
        if (h->fill > 0)
            ab_hsDelLastNoHashUpd(h);
        break;
    default:
        tsv_illegal_switch("ab_tdelLastNoIdxUpd", tsv_kind(h), __LINE__);
    }
}

static uint32_t list_value(ItHeader *l, uint32_t i)
{
    char *p = ab_tget(l, i);
    if (p == nullptr)
        tsv_no_line("ab_tdellist", i, __LINE__);
    uint32_t v;
    // Copied, as a line's address need not be aligned for a 32-bit number.
    memcpy(&v, p, sizeof(v));
    return v;
}

[[noreturn]] static void dellist_bad_index(uint32_t pos, uint32_t value)
{
    ab_rx_var_fmt(1, "%u", pos);
    ab_rx_var_fmt(2, "%u", value);
    tsv_raise("ab_tdellist", "ITAB_DELETE_LIST_BAD_INDEX", __LINE__);
}

// Checks every listed number: in range and strictly ascending.
static void dellist_check(ItHeader *h, ItHeader *l)
{
    uint32_t prev = 0;
    for (uint32_t i = 1; i <= l->fill; i++) {
        uint32_t v = list_value(l, i);
        if (v == 0 || v > h->fill)
            dellist_bad_index(i, v);
        // Strictly ascending also rules out duplicates, which would otherwise delete a second,
        // wrong line.
        if (i > 1 && v <= prev) {
            ab_rx_var_fmt(1, "%u", i);
            ab_rx_var_fmt(2, "%u", v);
            ab_rx_var_fmt(3, "%u", prev);
            tsv_raise("ab_tdellist", "ITAB_DELETE_LIST_BAD_ORDER", __LINE__);
        }
        prev = v;
    }
}

// Deletes the lines of h whose numbers are held in l. The list's lines must be exactly one 32-bit
// number long.
void ab_tdellist(ItHeader *h, ItHeader *l, int nocheck)
{
    if (h == nullptr || l == nullptr)
        return;
    tsv_check_not_hashed(h, "ab_tdellist");
    if (l->leng != sizeof(uint32_t)) {
        ab_rx_var_fmt(1, "%u", (unsigned)l->leng);
        ab_rx_var_fmt(2, "%u", (unsigned)sizeof(uint32_t));
        tsv_raise("ab_tdellist", "ITAB_DELETE_LIST_BAD_LIST", __LINE__);
    }
    uint32_t n = l->fill;
    if (h->fill == 0 || n == 0)
        return;
    uint32_t lo = list_value(l, 1), hi = list_value(l, n);
    if (lo == 0 || lo > h->fill)
        dellist_bad_index(1, lo);
    if (hi == 0 || hi > h->fill)
        dellist_bad_index(n, hi);
    // In an ascending list this means consecutive numbers: 3, 4, 5 has 5 - 3 = 2, so one block
    // delete does it. With nocheck set, only the two ends have been tested here.
    if (hi >= lo && hi - lo == n - 1) {
        if (nocheck == 0)
            dellist_check(h, l);
        ab_tdel(h, lo, n);
        return;
    }
    tsv_log(h, TSV_REBUILD, 0, 0);
    // Checked whatever nocheck says, and before any line is removed.
    dellist_check(h, l);
    tsv_changed(h);
    // Leaves an existing index as it is. Afterwards the table has a linear or a B-tree index, the
    // only two the loop handles.
    ab_tinitIndex(h);
    // Remove runs of consecutive numbers from the back, so that the numbers
    // in front stay valid without shifting.
    uint32_t i = n;
    while (i >= 1) {
        uint32_t end = list_value(l, i), start = end, j = i;
        while (j > 1 && list_value(l, j - 1) == start - 1) {
            j--;
            start--;
        }
        uint32_t len = end - start + 1;
        if (tsv_idx(h) == TSV_IDX_LINEAR)
            ab_LinearBlockDelete(h->lin, start, len);
        else
            ab_BtreeBlockDelete(h->btree, start, len);
        // Lowered after each run, so that fill matches the index before the next one is removed.
        h->fill -= len;
        i = j - 1;
    }
}

static void tsv_check_loop(ItHeader *h, const char *function)
{
    // A mark of -1 means that no loop is registered; both fields must point to a running loop for
    // the error.
    if (h->loopMark != -1 && h->loopCount != 0)
        tsv_raise(function, "TABLE_FREE_IN_LOOP", __LINE__);
}

// Empties the table but keeps its first block, so that it can be filled again without fetching
// that memory. A B-tree is emptied and stays in use, while a linear index is dropped.
void ab_trefr(ItHeader *h)
{
    if (h == nullptr)
        return;
    tsv_check_loop(h, "ab_trefr");
    tsv_clear_cursor(h);
    tsv_changed(h);
    tsv_log(h, TSV_REBUILD, 0, 0);
    if (tsv_kind(h) == TSV_KIND_HASHED) {
        if (h->hash != nullptr)
            ab_hsRefresh(h);
        tsv_set_idx(h, TSV_IDX_NONE);
    } else {
        switch (tsv_idx(h)) {
        case TSV_IDX_LINEAR:
            ab_LinearFree(h->lin);
            h->lin = nullptr;
            tsv_set_idx(h, TSV_IDX_NONE);
            break;
        case TSV_IDX_BTREE:
            ab_BtreeRefresh(h->btree);
            break;
        default:
            break;
        }
    }
    TsvPageAdmin *d = h->pages;
    if (d != nullptr) {
        // Tables without a given size, but with the double block, keep that block and one page;
        // other tables go back to the first block alone.
        if (h->initLines == 0 && d->dbl) {
            if (d->used > 1) {
                for (uint32_t i = 2; i < d->used; i++)
                    ab_storfree(d->page[i], RSTG_FREE_ONE);
                d->used = 2;
                // Entry 0 is the double block and entry 1 the first page, so with occu 16 and
                // shift 7 the rest is 48 + 128 = 176 slots. cap stays, because the directory does.
                h->alloc = 3 * h->occu + (1u << d->shift);
            }
        } else {
            tsvPageAdminFree(h);
            h->cap = h->alloc = h->occu;
        }
    }
    h->fill = 0;
}

void ab_tfre(ItHeader *h)
{
    if (h == nullptr)
        return;
    // The hook is told while the lines still exist.
    tsv_log(h, TSV_FREE, 0, 0);
    tsv_log(h, TSV_REBUILD, 0, 0);
    tsv_check_loop(h, "ab_tfre");
    tsv_clear_cursor(h);
    tsv_changed(h);
    if (h->hash != nullptr)
        ab_hsFree(h);
    if (h->lin != nullptr) {
        ab_LinearFree(h->lin);
        h->lin = nullptr;
    }
    if (h->btree != nullptr) {
        ab_BtreeFree(h->btree);
        h->btree = nullptr;
    }
    tsv_set_idx(h, TSV_IDX_NONE);
    tsvPageAdminFree(h);
    if (h->first != nullptr) {
        ab_storfree(h->first, RSTG_FREE_ONE);
        h->first = nullptr;
    }
    // Line length, occu and kind survive, and cap at 0 makes the next append fetch a new first
    // block, so the header can be used again.
    h->fill = h->cap = h->alloc = 0;
}

void ab_tdiscard(ItHeader *h)
{
    if (h == nullptr)
        return;
    // Identity and log flag are saved before the table is freed; the last record is sent with this
    // copy instead of the header.
    TsvDeltaId id = {h->dmHandle, h->dmObject};
    bool logged = (h->flags & TSV_F_DELTA) != 0;
    ab_tfre(h);
    if (logged && tsv_delta_hook != nullptr)
        tsv_delta_hook(&id, TSV_DISCARD, 0, 0);
}

void ab_tlock(ItHeader *h)
{
    if (h != nullptr)
        h->flags |= TSV_F_LOCKED;
}

void ab_tunlock(ItHeader *h)
{
    if (h != nullptr)
        h->flags &= (uint8_t)~TSV_F_LOCKED;
}

// Returns the previous hook so that the caller can put it back; null turns logging off.
TsvDeltaHookFn ab_TsvDeltaHook(TsvDeltaHookFn hook)
{
    TsvDeltaHookFn old = tsv_delta_hook;
    tsv_delta_hook = hook;
    return old;
}

// Turns the slot of a log record into an address. Returns 0 when done, -1 if a needed slot is
// missing and 1 if an updated slot is no longer allocated; in the last two cases addr is not
// written. With a table given, addr must not be null.
int ab_tlogline(ItHeader *h, int op, uint32_t slot1, char **addr)
{
    if (h == nullptr) {
        if (addr != nullptr)
            *addr = nullptr;
        return 0;
    }
    switch (op) {
    case TSV_APPEND:
    case TSV_INSERT:
        if (slot1 == 0)
            return -1;
        *addr = slot1 > h->alloc ? nullptr : tsv_addr(h, slot1 - 1);
        return 0;
    case TSV_UPDATE:
        if (slot1 == 0)
            return -1;
        if (slot1 > h->alloc)
            return 1;
        *addr = tsv_addr(h, slot1 - 1);
        return 0;
    default:
        *addr = nullptr;
        return 0;
    }
}

// Repeats a logged change through the ordinary operations and hands back the line's address, so
// that the caller can fill in the bytes. A line that does not exist gives -1. If h is itself
// logged, these calls are reported again.
int ab_tplayback(ItHeader *h, int op, uint32_t line, char **addr)
{
    char *p = nullptr;
    int rc = 0;
    switch (op) {
    case TSV_APPEND:
        p = ab_tnew(h, nullptr);
        break;
    case TSV_DELETE:
        if (ab_tdel(h, line, 1) == 0)
            rc = -1;
        break;
    case TSV_INSERT:
        p = ab_tinsnew(h, line, 1);
        if (p == nullptr)
            rc = -1;
        break;
    case TSV_UPDATE:
    case TSV_CORRECTION:
        p = ab_tgetupd(h, line);
        if (p == nullptr)
            rc = -1;
        break;
    case TSV_FREE:
        ab_tfre(h);
        break;
    // Other records change nothing and return 0 with a null address.
    default:
        break;
    }
    if (addr != nullptr)
        *addr = p;
    return rc;
}

void ab_tStorInfo(const ItHeader *h, size_t *allocated, size_t *used)
{
    size_t al = 0, us = 0;
    if (h != nullptr) {
        // Allocated counts slots with memory, used counts lines: length 100 with 48 slots and 17
        // lines gives 4800 and 1700, plus the header. Directory bytes go into both sums.
        al = (size_t)h->leng * h->alloc + sizeof(ItHeader);
        us = (size_t)h->leng * h->fill + sizeof(ItHeader);
        if (h->pages != nullptr) {
            al += dir_bytes(h->pages->slots);
            us += dir_bytes(h->pages->slots);
        }
        // The index reports its own sizes; at most one of the three is asked.
        size_t a = 0, u = 0, b = 0;
        if (h->lin != nullptr)
            ab_LinearStorInfo(h->lin, &a, &u);
        else if (h->btree != nullptr)
            ab_BtreeStorInfo(h->btree, &b, &a, &u);
        else if (h->hash != nullptr)
            ab_hsStorInfo(h, &b, &a, &u);
        al += a;
        us += u;
    }
    if (allocated)
        *allocated = al;
    if (used)
        *used = us;
}

int ab_tinf() { return 0; }

void ab_titerReset(AbTIter *it, int direction)
{
    if (direction > 0) {
        it->cur = 0xFFFFFFFFu;
        it->end = 0xFFFFFFFEu;
        it->step = 1;
    } else {
        it->cur = 0;
        it->end = 1;
        it->step = -1;
    }
    it->mark = AB_TITER_MARK;
    it->slot = 0xFFFFFFFFu;
    it->addr = nullptr;
    it->leaf = nullptr;
    it->pos = 0;
    it->gen = 0;
    it->runLast = nullptr;
    it->stride = 0;
}

// The iterator's run from its line on: as far as the lines ahead lie one
// behind the other in memory. A backward walk has none and steps the slow way.
static void titer_run(AbTIter *it, const ItHeader *h)
{
    it->stride = h->leng;
    // Until a longer run is found, the current line is also the run's last.
    it->runLast = it->addr;
    if (it->step < 0)
        return;
    uint32_t lo, hi;
    tsv_segment(h, it->slot, &lo, &hi);
    // Lines left in the range, and slots left in the block or page.
    uint32_t n = it->end - it->cur, room = hi - 1 - it->slot, k = 0;
    if (n > room)
        n = room;
    // With a hash index no run is looked for, as its order need not follow the slots; k stays 0.
    if (tsv_kind(h) == TSV_KIND_HASHED) {
        if (tsv_idx(h) != TSV_IDX_HASH)
            k = n;                          // line n lives in slot n - 1
    } else {
        switch (tsv_idx(h)) {
        case TSV_IDX_NONE:
            k = n;
            break;
        case TSV_IDX_LINEAR: {
            // A bounded look ahead: a scattered index costs no long scans.
            const uint32_t *e = h->lin->ent + it->cur;
            if (n > 256)
                n = 256;
            // Entries count from 0 and lines from 1, so e[0] belongs to the line after the cursor.
            // With slot 7 and entries 8, 9, 12 the run grows by 2.
            while (k < n && e[k] == it->slot + k + 1)
                k++;
            break;
        }
        case TSV_IDX_BTREE: {
            // The run may go on into the following leaves; the cursor then
            // stands in the leaf of the run's last line, where the step
            // behind the run takes it on.
            const BtrLeaf *endLeaf;
            uint32_t endPos;
            k = btr_run_ahead_leaves(it->leaf, it->pos + it->cur, hi, n, &endLeaf, &endPos);
            it->leaf = const_cast<BtrLeaf *>(endLeaf);
            // Set for the run's last line: once cur gets there, pos + cur is again the place in
            // the leaf.
            it->pos = endPos - (it->cur + k);
            break;
        }
        default:
            break;
        }
    }
    it->runLast = it->addr + (size_t)k * h->leng;
}

// Puts the cursor on line n (1..fill) through the table's current index.
static void titer_seek(AbTIter *it, ItHeader *h, uint32_t n)
{
    it->cur = n;
    it->leaf = nullptr;
    it->pos = 0;
    // Remembers the table's state, so that titer_next can tell whether the index position is still
    // usable.
    it->gen = h->gen;
    if (tsv_kind(h) == TSV_KIND_HASHED) {
        it->slot = tsv_idx(h) == TSV_IDX_HASH ? ab_hsLogToPhysNr(h, n - 1) : n - 1;
    } else {
        switch (tsv_idx(h)) {
        case TSV_IDX_NONE:
            it->slot = n - 1;
            break;
        case TSV_IDX_LINEAR:
            it->slot = h->lin->ent[n - 1];
            break;
        case TSV_IDX_BTREE:
            it->slot = ab_BtreeIterInit(h->btree, n, &it->leaf, &it->pos);
            it->pos -= n;
            break;
        default:
            tsv_illegal_switch("ab_titerInit", tsv_idx(h), __LINE__);
        }
    }
    it->addr = tsv_addr(h, it->slot);
    titer_run(it, h);
}

static void titer_start(AbTIter *it, ItHeader *h, uint32_t first, uint32_t last, int direction)
{
    bool fwd = direction > 0;
    // An empty range ends the iterator at once and is no error, even if its numbers lie outside
    // the table. Backward walks start at the higher number.
    if (h == nullptr || (fwd ? first > last : last > first)) {
        ab_titerReset(it, direction);
        return;
    }
    // Line numbers come from the caller: a line outside the table is an error,
    // never a read beyond it.
    if (first == 0 || first > h->fill)
        tsv_no_line("ab_titerInit", first, __LINE__);
    if (last == 0 || last > h->fill)
        tsv_no_line("ab_titerInit", last, __LINE__);
    it->end = last;
    it->step = fwd ? 1 : -1;
    it->mark = AB_TITER_MARK;
    titer_seek(it, h, first);
}

AbTIter ab_titerStart(ItHeader *h, uint32_t first, uint32_t last, int direction)
{
    AbTIter it;
    titer_start(&it, h, first, last, direction);
    return it;
}

// The step at the end of a run, or after the table changed.
static void titer_next(AbTIter *it, ItHeader *h)
{
    // Without the mark the iterator was not set up here and is left untouched.
    if (it->mark != AB_TITER_MARK)
        return;
    if (h == nullptr || it->cur == it->end) {
        ab_titerReset(it, it->step);
        return;
    }
    bool fwd = it->step > 0;
    // A step of -1 is added as 0xFFFFFFFF and wraps, so 5 becomes 4.
    uint32_t next = it->cur + (uint32_t)(int32_t)it->step;
    if (next == 0 || next > h->fill) {      // the table shrank under the loop
        ab_titerReset(it, it->step);
        return;
    }
    // The walk goes on by line number, looked up afresh. After an insert or delete in front of the
    // cursor, that number may stand for another line than before.
    if (it->gen != h->gen) {                // the cursor may stand in freed nodes
        titer_seek(it, h, next);
        return;
    }
    if (tsv_kind(h) == TSV_KIND_HASHED) {
        if (tsv_idx(h) == TSV_IDX_HASH)
            it->slot = fwd ? ab_hsNext(h, it->slot) : ab_hsPrev(h, it->slot);
        else
            it->slot = next - 1;
    } else {
        switch (tsv_idx(h)) {
        case TSV_IDX_NONE:
            it->slot = next - 1;
            break;
        case TSV_IDX_LINEAR:
            it->slot = h->lin->ent[next - 1];
            break;
        case TSV_IDX_BTREE: {
            // Turns the stored value into a place in the leaf for the step, then stores it
            // relative to the new line.
            uint32_t pos = it->pos + it->cur;
            it->slot = fwd ? ab_BtreeIterNext(&it->leaf, &pos) : ab_BtreeIterPrev(&it->leaf, &pos);
            it->pos = pos - next;
            break;
        }
        default:
            tsv_illegal_switch("ab_titerNext", tsv_idx(h), __LINE__);
        }
    }
    it->cur = next;
    it->addr = tsv_addr(h, it->slot);
    titer_run(it, h);
}

AbTIter ab_titerStep(AbTIter it, ItHeader *h)
{
    titer_next(&it, h);
    return it;
}

// Logs the line as updated when the iterator reaches it, before the caller writes to it.
// ab_titerNextUpdate does the same for the lines that follow.
void ab_titerInitUpdate(AbTIter *it, ItHeader *h, uint32_t first, uint32_t last, int direction)
{
    titer_start(it, h, first, last, direction);
    if (ab_titerValid(it))
        tsv_log(h, TSV_UPDATE, it->cur, it->slot + 1);
}

void ab_titerNextUpdate(AbTIter *it, ItHeader *h)
{
    ab_titerNext(it, h);
    if (ab_titerValid(it))
        tsv_log(h, TSV_UPDATE, it->cur, it->slot + 1);
}

void regLinesUnregister(...) {}
void UnregIntvList(...) {}
void AdjustLoopStackByIntvList(...) {}
void TabhFreePcb(...) {}
