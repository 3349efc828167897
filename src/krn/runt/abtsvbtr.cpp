// Counted B+ tree index: locate by cumulative weights, split at 128 entries,
// repair below 64 by merging or sharing with a neighbour, recycle nodes and
// freed slots through stacks.
#include "abtsvbtr.h"

#include "abrabax.h"
#include "abtsvlin.h"
#include "rstg.h"

#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static_assert(offsetof(BtrLeaf, nochild) == offsetof(BtrInode, child),
              "a leaf's zero word must overlay an inner node's first child");

static const uint32_t BTR_NONE = 0xFFFFFFFFu;
static const size_t BTR_BLOCK_BYTES = 8192;
enum { BTR_MAX_DEPTH = 32 };

struct BtrPath {
    BtrInode *node;
    uint32_t idx;
};

static inline BtrLeaf *as_leaf(BtrNode *n) { return (BtrLeaf *)n; }
static inline BtrInode *as_inode(BtrNode *n) { return (BtrInode *)n; }

static inline uint32_t node_weight(BtrNode *n)
{
    if (ab_BtreeIsLeaf(n))
        return as_leaf(n)->cnt;
    BtrInode *in = as_inode(n);
    return in->w[in->cnt - 1];
}

static void recompute(BtrInode *in, uint32_t from)
{
    uint32_t w = from == 0 ? 0 : in->w[from - 1];
    for (uint32_t i = from; i < in->cnt; i++) {
        w += node_weight(in->child[i]);
        in->w[i] = w;
    }
}

[[noreturn]] static void btr_nomem(AbBtree *t, const char *function, size_t size)
{
    ab_rx_var_fmt(1, "%zu", size);
    if (t != nullptr)
        ab_BtreeRefresh(t);
    ab_rabax(function, "TSV_BTR_PAGE_ALLOC_FAILED", __LINE__, AB_RX_MODULE);
}

static size_t block_bytes(size_t node_size, uint32_t n) { return offsetof(BtrBlock, nodes) + node_size * n; }

static uint32_t next_per_block(uint32_t cur, size_t node_size)
{
    if (cur == 0)
        return 2;
    return block_bytes(node_size, cur) < BTR_BLOCK_BYTES ? cur * 2 : cur;
}

static BtrLeaf *take_leaf(AbBtree *t)
{
    BtrLeaf *l;
    if (t->freeLeaf != nullptr) {
        l = t->freeLeaf;
        t->freeLeaf = l->prev;
        t->freeLeafCnt--;
    } else {
        if (t->leafBlocks == nullptr || t->leafTaken >= t->leafPerBlock) {
            uint32_t per = next_per_block(t->leafPerBlock, sizeof(BtrLeaf));
            size_t size = block_bytes(sizeof(BtrLeaf), per);
            BtrBlock *b = (BtrBlock *)ab_resize(nullptr, 0, 0, "abtsvbtr", size, RSTG_NOFILL);
            if (b == nullptr)
                btr_nomem(t, "NewLeaf", size);
            b->prev = t->leafBlocks;
            b->n = per;
            t->leafBlocks = b;
            t->leafPerBlock = per;
            t->leafTaken = 0;
        }
        l = (BtrLeaf *)(t->leafBlocks->nodes + sizeof(BtrLeaf) * t->leafTaken++);
    }
    l->cnt = 0;
    l->nochild = nullptr;
    l->prev = l->next = nullptr;
    return l;
}

static void give_leaf(AbBtree *t, BtrLeaf *l)
{
    l->cnt = 0;
    l->prev = t->freeLeaf;
    t->freeLeaf = l;
    t->freeLeafCnt++;
}

static BtrInode *take_inode(AbBtree *t)
{
    BtrInode *in;
    if (t->freeInode != nullptr) {
        in = t->freeInode;
        t->freeInode = as_inode(in->child[0]);
        t->freeInodeCnt--;
    } else {
        if (t->inodeBlocks == nullptr || t->inodeTaken >= t->inodePerBlock) {
            uint32_t per = next_per_block(t->inodePerBlock, sizeof(BtrInode));
            if (per > 8)
                per = 8;
            size_t size = block_bytes(sizeof(BtrInode), per);
            BtrBlock *b = (BtrBlock *)ab_resize(nullptr, 0, 0, "abtsvbtr", size, RSTG_NOFILL);
            if (b == nullptr)
                btr_nomem(t, "NewInode", size);
            b->prev = t->inodeBlocks;
            b->n = per;
            t->inodeBlocks = b;
            t->inodePerBlock = per;
            t->inodeTaken = 0;
        }
        in = (BtrInode *)(t->inodeBlocks->nodes + sizeof(BtrInode) * t->inodeTaken++);
    }
    in->cnt = 0;
    t->inodeCnt++;
    return in;
}

static void give_inode(AbBtree *t, BtrInode *in)
{
    in->cnt = 0;
    in->child[0] = (BtrNode *)t->freeInode;
    t->freeInode = in;
    t->freeInodeCnt++;
    t->inodeCnt--;
}

static BtrLeaf *new_tree_leaf(AbBtree *t)
{
    BtrLeaf *l = take_leaf(t);
    t->leafCnt++;
    return l;
}

static void release_tree_leaf(AbBtree *t, BtrLeaf *l)
{
    if (l->prev)
        l->prev->next = l->next;
    if (l->next)
        l->next->prev = l->prev;
    t->leafCnt--;
    give_leaf(t, l);
}

static void push_free_value(AbBtree *t, uint32_t slot)
{
    BtrLeaf *top = t->freeVal;
    if (top == nullptr || top->cnt >= BTR_N) {
        BtrLeaf *l = take_leaf(t);
        l->prev = top;
        t->freeVal = top = l;
    }
    top->v[top->cnt++] = slot;
    t->freeValCnt++;
}

static uint32_t take_slot(AbBtree *t)
{
    BtrLeaf *top = t->freeVal;
    if (top == nullptr)
        return t->valueCnt;
    uint32_t slot = top->v[--top->cnt];
    t->freeValCnt--;
    if (top->cnt == 0) {
        t->freeVal = top->prev;
        give_leaf(t, top);
    }
    return slot;
}

static void btr_reset(AbBtree *t)
{
    memset(t, 0, sizeof(*t));
    t->freeLeaf = &t->embedded;
    t->freeLeafCnt = 1;
}

AbBtree *ab_BtreeNew()
{
    AbBtree *t = (AbBtree *)ab_resize(nullptr, 0, 0, "abtsvbtr", sizeof(AbBtree), 0);
    if (t == nullptr)
        btr_nomem(nullptr, "ab_BtreeNew", sizeof(AbBtree));
    btr_reset(t);
    return t;
}

// Child of `in` that holds 0-based line k of its subtree.
__attribute__((always_inline)) static inline uint32_t locate_in_inode(const BtrInode *in, uint32_t k)
{
    uint32_t cnt = in->cnt;
    // k divided by the average child weight, with a single division.
    uint32_t total = in->w[cnt - 1];
    uint32_t i = total == 0 ? 0 : (uint32_t)((uint64_t)k * cnt / total);
    if (i >= cnt)
        i = cnt - 1;
    while (i > 0 && in->w[i - 1] >= k + 1)
        i--;
    while (i < cnt - 1 && in->w[i] < k + 1)
        i++;
    return i;
}

// Path from the root to the leaf of 0-based line k (k = valueCnt: behind the
// last line). Returns the depth; *leaf and *pos give the position.
static int locate(const AbBtree *t, uint32_t k, BtrPath *path, BtrLeaf **leaf, uint32_t *pos)
{
    int depth = 0;
    BtrNode *n = t->root;
    while (!ab_BtreeIsLeaf(n)) {
        BtrInode *in = as_inode(n);
        uint32_t i = k >= in->w[in->cnt - 1] ? in->cnt - 1 : locate_in_inode(in, k);
        if (i > 0)
            k -= in->w[i - 1];
        path[depth].node = in;
        path[depth].idx = i;
        depth++;
        n = in->child[i];
    }
    *leaf = as_leaf(n);
    *pos = k;
    return depth;
}

// Inserts `nn` behind child i of `in`; returns the new sibling when `in` split.
static BtrInode *inode_insert(AbBtree *t, BtrInode *in, uint32_t i, BtrNode *nn)
{
    uint32_t at = i + 1;
    if (in->cnt < BTR_N) {
        memmove(in->child + at + 1, in->child + at, (in->cnt - at) * sizeof(BtrNode *));
        in->child[at] = nn;
        in->cnt++;
        recompute(in, i);
        return nullptr;
    }
    BtrNode *all[BTR_N + 1];
    memcpy(all, in->child, at * sizeof(BtrNode *));
    all[at] = nn;
    memcpy(all + at + 1, in->child + at, (BTR_N - at) * sizeof(BtrNode *));
    uint32_t keep = at >= BTR_HALF ? BTR_HALF : BTR_HALF + 1;
    BtrInode *right = take_inode(t);
    memcpy(in->child, all, keep * sizeof(BtrNode *));
    in->cnt = keep;
    right->cnt = BTR_N + 1 - keep;
    memcpy(right->child, all + keep, right->cnt * sizeof(BtrNode *));
    recompute(in, 0);
    recompute(right, 0);
    return right;
}

static void grow_root(AbBtree *t, BtrNode *right)
{
    BtrInode *root = take_inode(t);
    root->cnt = 2;
    root->child[0] = t->root;
    root->child[1] = right;
    recompute(root, 0);
    t->root = (BtrNode *)root;
}

// Inserts r (1 to 128) new lines before `line`: the slots go into the target
// leaf, which splits in two when it overflows, and a split travels up the
// path as for a single line. Returns the slot of the first new line.
static uint32_t insert_run(AbBtree *t, uint32_t line, uint32_t r)
{
    t->lastLeaf = nullptr;
    uint32_t slots[BTR_N];
    for (uint32_t i = 0; i < r; i++) {
        slots[i] = take_slot(t);
        t->valueCnt++;
    }
    if (t->root == nullptr) {
        BtrLeaf *l = new_tree_leaf(t);
        memcpy(l->v, slots, r * sizeof(uint32_t));
        l->cnt = r;
        t->root = (BtrNode *)l;
        return slots[0];
    }
    BtrPath path[BTR_MAX_DEPTH];
    BtrLeaf *leaf;
    uint32_t pos;
    int depth = locate(t, line - 1, path, &leaf, &pos);
    BtrNode *pending = nullptr;
    if (leaf->cnt + r <= BTR_N) {
        memmove(leaf->v + pos + r, leaf->v + pos, (leaf->cnt - pos) * sizeof(uint32_t));
        memcpy(leaf->v + pos, slots, r * sizeof(uint32_t));
        leaf->cnt += r;
    } else {
        uint32_t all[2 * BTR_N];
        uint32_t total = leaf->cnt + r;
        memcpy(all, leaf->v, pos * sizeof(uint32_t));
        memcpy(all + pos, slots, r * sizeof(uint32_t));
        memcpy(all + pos + r, leaf->v + pos, (leaf->cnt - pos) * sizeof(uint32_t));
        BtrLeaf *right = new_tree_leaf(t);
        leaf->cnt = (total + 1) / 2;          // 129 entries: 65 stay, 64 go
        right->cnt = total - leaf->cnt;
        memcpy(leaf->v, all, leaf->cnt * sizeof(uint32_t));
        memcpy(right->v, all + leaf->cnt, right->cnt * sizeof(uint32_t));
        right->next = leaf->next;
        right->prev = leaf;
        if (leaf->next)
            leaf->next->prev = right;
        leaf->next = right;
        pending = (BtrNode *)right;
    }
    for (int d = depth - 1; d >= 0; d--) {
        BtrInode *in = path[d].node;
        uint32_t i = path[d].idx;
        if (pending == nullptr) {
            for (uint32_t j = i; j < in->cnt; j++)
                in->w[j] += r;
        } else {
            pending = (BtrNode *)inode_insert(t, in, i, pending);
        }
    }
    if (pending != nullptr)
        grow_root(t, pending);
    return slots[0];
}

static void check_insert_line(const AbBtree *t, uint32_t line)
{
    if (line == 0 || line > t->valueCnt + 1) {
        ab_rx_var_fmt(1, "%u", line);
        ab_rabax("ab_BtreeInsert", "TABLE_LINE_NOT_EXISTING", __LINE__, AB_RX_MODULE);
    }
}

uint32_t ab_BtreeInsert(AbBtree *t, uint32_t line)
{
    check_insert_line(t, line);
    return insert_run(t, line, 1);
}

// Hangs leaf `nl` into the tree right behind the leaf that holds 0-based
// line `before`; splits travel up the path as for a single line.
static void hang_leaf(AbBtree *t, uint32_t before, BtrLeaf *nl)
{
    BtrPath path[BTR_MAX_DEPTH];
    BtrLeaf *leaf;
    uint32_t pos;
    int depth = locate(t, before, path, &leaf, &pos);
    BtrNode *pending = (BtrNode *)nl;
    for (int d = depth - 1; d >= 0; d--) {
        BtrInode *in = path[d].node;
        uint32_t i = path[d].idx;
        if (pending == nullptr) {
            for (uint32_t j = i; j < in->cnt; j++)
                in->w[j] += nl->cnt;
        } else {
            pending = (BtrNode *)inode_insert(t, in, i, pending);
        }
    }
    if (pending != nullptr)
        grow_root(t, pending);
}

// Inserts k lines before `line`. Lines that fit the target leaf go in place;
// otherwise the leaf is filled up to 128 and whole new leaves of 128 follow,
// the entries behind the position closing the last one.
uint32_t ab_BtreeBlockInsert(AbBtree *t, uint32_t line, uint32_t k)
{
    if (k == 0)
        return BTR_NONE;
    check_insert_line(t, line);
    if (k == 1)
        return ab_BtreeInsert(t, line);
    if (t->root == nullptr && k <= (uint32_t)BTR_N)
        return insert_run(t, line, k);
    uint32_t first = BTR_NONE;
    if (t->root == nullptr) {
        // One line makes the root leaf; the rest goes behind it.
        first = insert_run(t, line, 1);
        line++;
        k--;
    }
    t->lastLeaf = nullptr;
    BtrPath path[BTR_MAX_DEPTH];
    BtrLeaf *leaf;
    uint32_t pos;
    int depth = locate(t, line - 1, path, &leaf, &pos);
    if (leaf->cnt + k <= BTR_N) {
        memmove(leaf->v + pos + k, leaf->v + pos, (leaf->cnt - pos) * sizeof(uint32_t));
        for (uint32_t i = 0; i < k; i++) {
            leaf->v[pos + i] = take_slot(t);
            t->valueCnt++;
        }
        leaf->cnt += k;
        for (int d = depth - 1; d >= 0; d--)
            for (uint32_t j = path[d].idx; j < path[d].node->cnt; j++)
                path[d].node->w[j] += k;
        return first != BTR_NONE ? first : leaf->v[pos];
    }
    uint32_t rest[BTR_N];
    uint32_t nrest = leaf->cnt - pos;
    memcpy(rest, leaf->v + pos, nrest * sizeof(uint32_t));
    uint32_t oldcnt = leaf->cnt;
    uint32_t leafFirst = line - 1 - pos;        // 0-based line of leaf->v[0]
    // The k new slots, then the set-aside entries, fill the leaf up to 128
    // and then whole new leaves of 128. New slots are taken in line order.
    uint32_t left = k, restAt = 0;
    auto next_entry = [&]() -> uint32_t {
        if (left > 0) {
            left--;
            uint32_t s = take_slot(t);
            t->valueCnt++;
            if (first == BTR_NONE)
                first = s;
            return s;
        }
        return rest[restAt++];
    };
    for (uint32_t i = pos; i < (uint32_t)BTR_N; i++)
        leaf->v[i] = next_entry();
    leaf->cnt = BTR_N;
    uint32_t nleaves = (k + oldcnt - 1) / BTR_N;
    BtrLeaf *prev = leaf, *after = leaf->next;
    for (uint32_t n = 0; n < nleaves; n++) {
        BtrLeaf *nl = new_tree_leaf(t);
        while (nl->cnt < (uint32_t)BTR_N && (left > 0 || restAt < nrest))
            nl->v[nl->cnt++] = next_entry();
        nl->prev = prev;
        prev->next = nl;
        prev = nl;
    }
    prev->next = after;
    if (after != nullptr)
        after->prev = prev;
    // A short last leaf shares out evenly with the full one before it.
    if (prev != leaf && prev->cnt < (uint32_t)BTR_HALF) {
        BtrLeaf *a = prev->prev, *b = prev;
        uint32_t all[2 * BTR_N];
        uint32_t total = a->cnt + b->cnt;
        memcpy(all, a->v, a->cnt * sizeof(uint32_t));
        memcpy(all + a->cnt, b->v, b->cnt * sizeof(uint32_t));
        a->cnt = total / 2;
        b->cnt = total - a->cnt;
        memcpy(a->v, all, a->cnt * sizeof(uint32_t));
        memcpy(b->v, all + a->cnt, b->cnt * sizeof(uint32_t));
    }
    // The target leaf's own weight change, then each new leaf in turn.
    for (int d = depth - 1; d >= 0; d--)
        for (uint32_t j = path[d].idx; j < path[d].node->cnt; j++)
            path[d].node->w[j] += leaf->cnt - oldcnt;   // modulo 2^32 when it shrank
    uint32_t lastLine = leafFirst + leaf->cnt - 1;
    for (BtrLeaf *nl = leaf->next; nl != after; nl = nl->next) {
        hang_leaf(t, lastLine, nl);
        lastLine += nl->cnt;
    }
    return first;
}

// Child i of `in` fell below half: merge it with a neighbour or share out.
static void repair(AbBtree *t, BtrInode *in, uint32_t i)
{
    uint32_t j;
    if (i == 0)
        j = 1;
    else if (i == in->cnt - 1)
        j = i - 1;
    else
        j = as_leaf(in->child[i - 1])->cnt < as_leaf(in->child[i + 1])->cnt ? i - 1 : i + 1;
    uint32_t l = i < j ? i : j, r = l + 1;
    BtrNode *L = in->child[l], *R = in->child[r];
    uint32_t lc = as_leaf(L)->cnt, rc = as_leaf(R)->cnt, total = lc + rc;
    if (ab_BtreeIsLeaf(L)) {
        BtrLeaf *a = as_leaf(L), *b = as_leaf(R);
        if (total <= BTR_N) {
            memcpy(a->v + lc, b->v, rc * sizeof(uint32_t));
            a->cnt = total;
            release_tree_leaf(t, b);
            memmove(in->child + r, in->child + r + 1, (in->cnt - r - 1) * sizeof(BtrNode *));
            in->cnt--;
        } else {
            uint32_t all[2 * BTR_N];
            memcpy(all, a->v, lc * sizeof(uint32_t));
            memcpy(all + lc, b->v, rc * sizeof(uint32_t));
            a->cnt = total / 2;
            b->cnt = total - a->cnt;
            memcpy(a->v, all, a->cnt * sizeof(uint32_t));
            memcpy(b->v, all + a->cnt, b->cnt * sizeof(uint32_t));
        }
    } else {
        BtrInode *a = as_inode(L), *b = as_inode(R);
        if (total <= BTR_N) {
            memcpy(a->child + lc, b->child, rc * sizeof(BtrNode *));
            a->cnt = total;
            recompute(a, lc);
            give_inode(t, b);
            memmove(in->child + r, in->child + r + 1, (in->cnt - r - 1) * sizeof(BtrNode *));
            in->cnt--;
        } else {
            BtrNode *all[2 * BTR_N];
            memcpy(all, a->child, lc * sizeof(BtrNode *));
            memcpy(all + lc, b->child, rc * sizeof(BtrNode *));
            a->cnt = total / 2;
            b->cnt = total - a->cnt;
            memcpy(a->child, all, a->cnt * sizeof(BtrNode *));
            memcpy(b->child, all + a->cnt, b->cnt * sizeof(BtrNode *));
            recompute(a, 0);
            recompute(b, 0);
        }
    }
    recompute(in, l);
}

// Deletes up to k lines from `line` on, as many as lie in its leaf; their
// slots go on the free-value stack. A leaf or node left below half is
// repaired against a neighbour, up the path. Returns the lines deleted.
static uint32_t delete_run(AbBtree *t, uint32_t line, uint32_t k)
{
    t->lastLeaf = nullptr;
    BtrPath path[BTR_MAX_DEPTH];
    BtrLeaf *leaf;
    uint32_t pos;
    int depth = locate(t, line - 1, path, &leaf, &pos);
    uint32_t r = leaf->cnt - pos < k ? leaf->cnt - pos : k;
    for (uint32_t i = 0; i < r; i++)
        push_free_value(t, leaf->v[pos + i]);
    memmove(leaf->v + pos, leaf->v + pos + r, (leaf->cnt - pos - r) * sizeof(uint32_t));
    leaf->cnt -= r;
    t->valueCnt -= r;
    if (depth == 0) {
        if (leaf->cnt == 0) {
            release_tree_leaf(t, leaf);
            t->root = nullptr;
        }
        return r;
    }
    BtrNode *child = (BtrNode *)leaf;
    for (int d = depth - 1; d >= 0; d--) {
        BtrInode *in = path[d].node;
        uint32_t i = path[d].idx;
        if (as_leaf(child)->cnt < BTR_HALF && in->cnt > 1) {
            repair(t, in, i);
        } else {
            for (uint32_t j = i; j < in->cnt; j++)
                in->w[j] -= r;
        }
        child = (BtrNode *)in;
    }
    BtrNode *root = t->root;
    if (!ab_BtreeIsLeaf(root) && as_inode(root)->cnt == 1) {
        t->root = as_inode(root)->child[0];
        give_inode(t, as_inode(root));
    }
    return r;
}

void ab_BtreeDelete(AbBtree *t, uint32_t line)
{
    if (t->root == nullptr || line == 0 || line > t->valueCnt)
        return;
    delete_run(t, line, 1);
}

// Moves `n` entries of `leaf` from `pos` on to the free-value stack, in line
// order, and closes the gap.
static void drop_entries(AbBtree *t, BtrLeaf *leaf, uint32_t pos, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        push_free_value(t, leaf->v[pos + i]);
    memmove(leaf->v + pos, leaf->v + pos + n, (leaf->cnt - pos - n) * sizeof(uint32_t));
    leaf->cnt -= n;
}

static void collapse_root(AbBtree *t)
{
    while (t->root != nullptr && !ab_BtreeIsLeaf(t->root) && as_inode(t->root)->cnt <= 1) {
        BtrInode *root = as_inode(t->root);
        t->root = root->cnt == 1 ? root->child[0] : nullptr;
        give_inode(t, root);
    }
}

// The leaf that holds 0-based line `at` is below half although the tree has
// inner nodes: repair it against a neighbour under its parent and carry any
// underflow up the path. Subtree totals do not change here.
static void repair_leaf_of(AbBtree *t, uint32_t at)
{
    BtrPath path[BTR_MAX_DEPTH];
    BtrLeaf *leaf;
    uint32_t pos;
    int depth = locate(t, at, path, &leaf, &pos);
    BtrNode *child = (BtrNode *)leaf;
    for (int d = depth - 1; d >= 0; d--) {
        BtrInode *in = path[d].node;
        if (as_leaf(child)->cnt < BTR_HALF && in->cnt > 1)
            repair(t, in, path[d].idx);
        child = (BtrNode *)in;
    }
    collapse_root(t);
}

// One pass over the leaves of one parent: deletes up to k lines from 0-based
// line `at` on. The tail of the first leaf goes, whole following leaves of
// the same parent are released, and the leaf where the range ends is
// trimmed. Two short survivors merge; one short survivor is repaired against
// a neighbour; then weights and underflow are repaired up the path once.
// Returns the lines deleted.
static uint32_t delete_span(AbBtree *t, uint32_t at, uint32_t k)
{
    t->lastLeaf = nullptr;
    BtrPath path[BTR_MAX_DEPTH];
    BtrLeaf *first;
    uint32_t pos;
    int depth = locate(t, at, path, &first, &pos);
    uint32_t r = first->cnt - pos < k ? first->cnt - pos : k;
    drop_entries(t, first, pos, r);
    if (depth == 0) {
        if (first->cnt == 0) {
            release_tree_leaf(t, first);
            t->root = nullptr;
        }
        t->valueCnt -= r;
        return r;
    }
    BtrInode *par = path[depth - 1].node;
    uint32_t fi = path[depth - 1].idx;
    uint32_t j = fi + 1;                // first child of `par` not looked at
    BtrLeaf *last = nullptr;            // the trimmed leaf where the range ends
    while (r < k && j < par->cnt) {
        BtrLeaf *l = as_leaf(par->child[j++]);
        if (l->cnt <= k - r) {
            r += l->cnt;
            drop_entries(t, l, 0, l->cnt);
            release_tree_leaf(t, l);
        } else {
            drop_entries(t, l, 0, k - r);
            r = k;
            last = l;
        }
    }
    t->valueCnt -= r;
    // Survivors of the stretch fi..j-1, in line order.
    BtrLeaf *keep[2];
    uint32_t nkeep = 0;
    if (first->cnt > 0)
        keep[nkeep++] = first;
    else
        release_tree_leaf(t, first);
    if (last != nullptr) {
        if (nkeep == 1 && first->cnt < BTR_HALF && last->cnt < BTR_HALF) {
            memcpy(first->v + first->cnt, last->v, last->cnt * sizeof(uint32_t));
            first->cnt += last->cnt;
            release_tree_leaf(t, last);
        } else {
            keep[nkeep++] = last;
        }
    }
    memmove(par->child + fi + nkeep, par->child + j, (par->cnt - j) * sizeof(BtrNode *));
    for (uint32_t i = 0; i < nkeep; i++)
        par->child[fi + i] = (BtrNode *)keep[i];
    par->cnt = par->cnt - (j - fi) + nkeep;
    recompute(par, fi < par->cnt ? fi : par->cnt);
    // A parent left with one short leaf has no sibling to repair it against;
    // it gets one once the parent itself has been repaired, below.
    bool lonely = depth > 1 && par->cnt == 1 && as_leaf(par->child[0])->cnt < BTR_HALF;
    uint32_t lonelyAt = nkeep > 0 && keep[0] == first ? at - pos : at;
    if (par->cnt > 1) {
        for (uint32_t i = 0; i < nkeep; i++)
            if (keep[i]->cnt < BTR_HALF) {
                repair(t, par, fi + i);
                break;
            }
    }
    BtrNode *child = (BtrNode *)par;
    for (int d = depth - 2; d >= 0; d--) {
        BtrInode *in = path[d].node;
        uint32_t i = path[d].idx;
        if (as_inode(child)->cnt < BTR_HALF && in->cnt > 1) {
            repair(t, in, i);
        } else {
            for (uint32_t x = i; x < in->cnt; x++)
                in->w[x] -= r;
        }
        child = (BtrNode *)in;
    }
    collapse_root(t);
    if (lonely && !ab_BtreeIsLeaf(t->root))
        repair_leaf_of(t, lonelyAt);
    return r;
}

// Parent by parent until k lines are gone (k cut at the end of the tree).
void ab_BtreeBlockDelete(AbBtree *t, uint32_t first, uint32_t k)
{
    if (t->root == nullptr || first == 0 || first > t->valueCnt || k == 0)
        return;
    if (k == 1) {
        ab_BtreeDelete(t, first);
        return;
    }
    if (k > t->valueCnt - first + 1)
        k = t->valueCnt - first + 1;
    while (k > 0)
        k -= delete_span(t, first - 1, k);
}

uint32_t ab_BtreeGetValue(const AbBtree *t, uint32_t line)
{
    BtrNode *n = t->root;
    if (n == nullptr || line == 0 || line > t->valueCnt)
        return BTR_NONE;
    uint32_t k = line - 1;
    AbBtree *mt = const_cast<AbBtree *>(t);    // a lookup cache, not tree state
    const BtrLeaf *last = t->lastLeaf;
    if (last != nullptr) {
        uint32_t d = k - t->lastFirst;
        if (d < last->cnt)
            return last->v[d];
        if (d == last->cnt && last->next != nullptr) {     // reading on: no descent
            mt->lastFirst += last->cnt;
            mt->lastLeaf = last->next;
            return last->next->v[0];
        }
    }
    uint32_t first = 0;
    while (!ab_BtreeIsLeaf(n)) {
        BtrInode *in = as_inode(n);
        uint32_t i = locate_in_inode(in, k);
        if (i > 0) {
            k -= in->w[i - 1];
            first += in->w[i - 1];
        }
        n = in->child[i];
    }
    mt->lastLeaf = as_leaf(n);
    mt->lastFirst = first;
    return as_leaf(n)->v[k];
}

// In a run, entry i holds v[pos] + (i - pos): a constant difference. The
// runs are looked for once per leaf as lines are read one after the other,
// so four entries are compared at a time where the processor can.
uint32_t btr_run_ahead(const BtrLeaf *l, uint32_t pos, uint32_t hi)
{
    uint32_t base = l->v[pos] - pos, end = l->cnt;
    // Slots from hi on lie in another block or page.
    if (hi - l->v[pos] < end - pos)
        end = pos + (hi - l->v[pos]);
    uint32_t i = pos + 1;
#if defined(__SSE2__)
    __m128i want = _mm_add_epi32(_mm_set1_epi32((int)(base + i)), _mm_set_epi32(3, 2, 1, 0));
    const __m128i four = _mm_set1_epi32(4), eight = _mm_set1_epi32(8), twelve = _mm_set1_epi32(12),
                  sixteen = _mm_set1_epi32(16);
    // Sixteen entries a step while they all follow on (one test for four
    // comparisons); the step of four finds where a run ends.
    while (i + 16 <= end) {
        const __m128i *p = (const __m128i *)(l->v + i);
        __m128i e0 = _mm_cmpeq_epi32(_mm_loadu_si128(p), want);
        __m128i e1 = _mm_cmpeq_epi32(_mm_loadu_si128(p + 1), _mm_add_epi32(want, four));
        __m128i e2 = _mm_cmpeq_epi32(_mm_loadu_si128(p + 2), _mm_add_epi32(want, eight));
        __m128i e3 = _mm_cmpeq_epi32(_mm_loadu_si128(p + 3), _mm_add_epi32(want, twelve));
        if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(e0, e1), _mm_and_si128(e2, e3))) != 0xFFFF)
            break;
        want = _mm_add_epi32(want, sixteen);
        i += 16;
    }
    while (i + 4 <= end) {
        __m128i got = _mm_loadu_si128((const __m128i *)(l->v + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(got, want)) != 0xFFFF)
            break;
        want = _mm_add_epi32(want, four);
        i += 4;
    }
#endif
    while (i < end && l->v[i] - i == base)
        i++;
    return i - 1 - pos;
}

uint32_t btr_run_ahead_leaves(const BtrLeaf *l, uint32_t pos, uint32_t hi, uint32_t limit, const BtrLeaf **endLeaf,
                              uint32_t *endPos)
{
    uint32_t n = btr_run_ahead(l, pos, hi), p = pos + n;
    // The run goes on in the next leaf when that leaf starts with the slot
    // after the run's last one, as it does where whole leaves hold slots
    // one after the other.
    while (n < limit && p + 1 == l->cnt && l->next != nullptr && l->next->cnt > 0) {
        uint32_t nextSlot = l->v[p] + 1;
        if (nextSlot >= hi || l->next->v[0] != nextSlot)
            break;
        l = l->next;
        p = btr_run_ahead(l, 0, hi);
        n += 1 + p;
    }
    if (n > limit) {            // the excess lies in the last leaf
        p -= n - limit;
        n = limit;
    }
    *endLeaf = l;
    *endPos = p;
    return n;
}

uint32_t btr_run_behind(const BtrLeaf *l, uint32_t pos, uint32_t lo)
{
    uint32_t base = l->v[pos] - pos, stop = 0;
    if (l->v[pos] - lo < pos)
        stop = pos - (l->v[pos] - lo);
    uint32_t i = pos;
    while (i > stop && l->v[i - 1] - (i - 1) == base)
        i--;
    return pos - i;
}

uint32_t ab_BtreeIterInit(const AbBtree *t, uint32_t line, BtrLeaf **leaf, uint32_t *pos)
{
    if (t->root == nullptr || line == 0 || line > t->valueCnt) {
        *leaf = nullptr;
        *pos = 0;
        return BTR_NONE;
    }
    BtrPath path[BTR_MAX_DEPTH];
    locate(t, line - 1, path, leaf, pos);
    return (*leaf)->v[*pos];
}

uint32_t ab_BtreeIterNext(BtrLeaf **leaf, uint32_t *pos)
{
    BtrLeaf *l = *leaf;
    if (l == nullptr)
        return BTR_NONE;
    if (*pos + 1 < l->cnt) {
        ++*pos;
    } else {
        *leaf = l = l->next;
        *pos = 0;
        if (l == nullptr)
            return BTR_NONE;
    }
    return l->v[*pos];
}

uint32_t ab_BtreeIterPrev(BtrLeaf **leaf, uint32_t *pos)
{
    BtrLeaf *l = *leaf;
    if (l == nullptr)
        return BTR_NONE;
    if (*pos > 0) {
        --*pos;
    } else {
        *leaf = l = l->prev;
        if (l == nullptr) {
            *pos = 0;
            return BTR_NONE;
        }
        *pos = l->cnt - 1;
    }
    return l->v[*pos];
}

// Sizes of the nodes of one level over m nodes (or values) below: groups of
// 128 while more than 256 remain, then one or two nodes of the rest.
static uint32_t level_sizes(uint32_t m, uint32_t *sizes)
{
    uint32_t n = 0;
    while (m > 2 * BTR_N) {
        sizes[n++] = BTR_N;
        m -= BTR_N;
    }
    if (m > BTR_N) {
        sizes[n++] = m / 2;
        sizes[n++] = m - m / 2;
    } else {
        sizes[n++] = m;
    }
    return n;
}

static void *btr_scratch(AbBtree *t, size_t size)
{
    void *p = ab_GetBuffer(size);
    if (p == nullptr)
        btr_nomem(t, "ab_GetBuffer", size);
    return p;
}

// Builds the tree over `count` slots: vals[i] when given, else i.
static void build(AbBtree *t, const uint32_t *vals, uint32_t count)
{
    t->lastLeaf = nullptr;
    if (count == 0)
        return;
    uint32_t nleaves = count <= BTR_N ? 1 : (uint32_t)(((uint64_t)count + BTR_N) / BTR_N);
    uint32_t *sizes = (uint32_t *)btr_scratch(t, (size_t)nleaves * sizeof(uint32_t));
    uint32_t nl;
    if (nleaves == 1) {
        sizes[0] = count;
        nl = 1;
    } else {
        nl = 0;
        uint32_t r = count;
        for (; nl < nleaves - 2; nl++) {
            sizes[nl] = BTR_N;
            r -= BTR_N;
        }
        sizes[nl++] = r / 2;
        sizes[nl++] = r - r / 2;
    }
    BtrNode **nodes = (BtrNode **)btr_scratch(t, (size_t)nl * sizeof(BtrNode *));
    uint32_t v = 0;
    BtrLeaf *prev = nullptr;
    for (uint32_t i = 0; i < nl; i++) {
        BtrLeaf *l = new_tree_leaf(t);
        for (uint32_t j = 0; j < sizes[i]; j++, v++)
            l->v[j] = vals ? vals[v] : v;
        l->cnt = sizes[i];
        l->prev = prev;
        if (prev)
            prev->next = l;
        prev = l;
        nodes[i] = (BtrNode *)l;
    }
    uint32_t m = nl;
    while (m > 1) {
        uint32_t np = level_sizes(m, sizes);
        uint32_t c = 0;
        for (uint32_t i = 0; i < np; i++) {
            BtrInode *in = take_inode(t);
            in->cnt = sizes[i];
            memcpy(in->child, nodes + c, sizes[i] * sizeof(BtrNode *));
            c += sizes[i];
            recompute(in, 0);
            nodes[i] = (BtrNode *)in;
        }
        m = np;
    }
    t->root = nodes[0];
    t->valueCnt = count;
    ab_FreeBuffer(nodes);
    ab_FreeBuffer(sizes);
}

AbBtree *ab_BtreeFromPhysIndex(uint32_t count)
{
    AbBtree *t = ab_BtreeNew();
    build(t, nullptr, count);
    return t;
}

void ab_BtreeFromLinearIndex(AbBtree **out, const AbLinear *lin, uint32_t count, uint32_t freecnt)
{
    AbBtree *t = ab_BtreeNew();
    build(t, lin->ent, count);
    // The linear index hands out entry `count` first: it goes on top.
    for (uint32_t i = freecnt; i > 0; i--)
        push_free_value(t, lin->ent[count + i - 1]);
    *out = t;
}

void ab_BtreeToLinearIndex(const AbBtree *t, AbLinear **lin)
{
    uint32_t need = t->valueCnt + t->freeValCnt;
    AbLinear *l = *lin;
    if (l == nullptr || l->cap < need) {
        ab_LinearFree(l);
        l = ab_LinearNew(need);
    }
    uint32_t n = 0;
    if (t->root != nullptr) {
        BtrNode *x = t->root;
        while (!ab_BtreeIsLeaf(x))
            x = as_inode(x)->child[0];
        for (BtrLeaf *leaf = as_leaf(x); leaf; leaf = leaf->next)
            for (uint32_t i = 0; i < leaf->cnt; i++)
                l->ent[n++] = leaf->v[i];
    }
    for (BtrLeaf *f = t->freeVal; f; f = f->prev)
        for (uint32_t i = f->cnt; i > 0; i--)
            l->ent[n++] = f->v[i - 1];
    l->count = t->valueCnt;
    *lin = l;
}

void ab_BtreeRefresh(AbBtree *t)
{
    if (t == nullptr)
        return;
    for (BtrBlock *b = t->leafBlocks; b;) {
        BtrBlock *p = b->prev;
        ab_storfree(b, RSTG_FREE_ONE);
        b = p;
    }
    for (BtrBlock *b = t->inodeBlocks; b;) {
        BtrBlock *p = b->prev;
        ab_storfree(b, RSTG_FREE_ONE);
        b = p;
    }
    btr_reset(t);
}

static void refresh_node(AbBtree *t, BtrNode *n)
{
    if (ab_BtreeIsLeaf(n)) {
        give_leaf(t, as_leaf(n));
        return;
    }
    BtrInode *in = as_inode(n);
    for (uint32_t i = 0; i < in->cnt; i++)
        refresh_node(t, in->child[i]);
    give_inode(t, in);
}

void ab_BtreeRefreshTree(AbBtree *t)
{
    if (t == nullptr)
        return;
    if (t->root != nullptr)
        refresh_node(t, t->root);
    while (t->freeVal != nullptr) {
        BtrLeaf *l = t->freeVal;
        t->freeVal = l->prev;
        give_leaf(t, l);
    }
    t->root = nullptr;
    t->lastLeaf = nullptr;
    t->valueCnt = 0;
    t->leafCnt = 0;
    t->inodeCnt = 0;
    t->freeValCnt = 0;
}

void ab_BtreeFree(AbBtree *t)
{
    if (t == nullptr)
        return;
    ab_BtreeRefresh(t);
    ab_storfree(t, RSTG_FREE_ONE);
}

void ab_BtreeStorInfo(const AbBtree *t, size_t *blocks, size_t *allocated, size_t *used)
{
    size_t nb = 0, al = 0, us = 0;
    if (t != nullptr) {
        nb = 1;
        al = us = sizeof(AbBtree);
        for (BtrBlock *b = t->leafBlocks; b; b = b->prev) {
            nb++;
            al += block_bytes(sizeof(BtrLeaf), b->n);
            us += offsetof(BtrBlock, nodes);
        }
        for (BtrBlock *b = t->inodeBlocks; b; b = b->prev) {
            nb++;
            al += block_bytes(sizeof(BtrInode), b->n);
            us += offsetof(BtrBlock, nodes);
        }
        us += (size_t)t->leafCnt * sizeof(BtrLeaf) + (size_t)t->inodeCnt * sizeof(BtrInode);
    }
    if (blocks)
        *blocks = nb;
    if (allocated)
        *allocated = al;
    if (used)
        *used = us;
}

static int check_node(FILE *f, BtrNode *n, int level)
{
    if (ab_BtreeIsLeaf(n))
        return 0;
    BtrInode *in = as_inode(n);
    uint32_t w = 0;
    for (uint32_t i = 0; i < in->cnt; i++) {
        w += node_weight(in->child[i]);
        if (in->w[i] != w) {
            fprintf(f, "\nERROR: Wrong weight: %d, level: %d, component: %d\n", (int)in->w[i], level, (int)i);
            return 1;
        }
        if (check_node(f, in->child[i], level + 1))
            return 1;
    }
    return 0;
}

int ab_BtreeCheck(FILE *f, const AbBtree *t, int verbose)
{
    if (f == nullptr)
        f = stdout;
    if (t == nullptr || t->root == nullptr)
        return 0;
    if (check_node(f, t->root, 1))
        return 1;
    if (verbose)
        fprintf(f, "\nAll weights are correct!\n");
    return 0;
}

static void count_nodes(BtrNode *n, uint32_t *inodes, uint32_t *leaves, uint64_t *iused, uint64_t *lused)
{
    if (ab_BtreeIsLeaf(n)) {
        ++*leaves;
        *lused += as_leaf(n)->cnt;
        return;
    }
    BtrInode *in = as_inode(n);
    ++*inodes;
    *iused += in->cnt;
    for (uint32_t i = 0; i < in->cnt; i++)
        count_nodes(in->child[i], inodes, leaves, iused, lused);
}

void ab_BtreeFillRatio(FILE *f, const AbBtree *t)
{
    if (f == nullptr)
        f = stdout;
    if (t == nullptr)
        return;
    uint32_t inodes = 0, leaves = 0;
    uint64_t iused = 0, lused = 0;
    if (t->root)
        count_nodes(t->root, &inodes, &leaves, &iused, &lused);
    if (leaves != t->leafCnt)
        fprintf(f, "\nERROR: Wrong value for leafCnt: %d, Actually %d leaves are in use\n", (int)t->leafCnt, (int)leaves);
    if (inodes != t->inodeCnt)
        fprintf(f, "\nERROR: Wrong value for inodeCnt: %d, Actually %d inner nodes are in use\n", (int)t->inodeCnt, (int)inodes);
    auto pct = [](uint64_t used, uint64_t n) { return n == 0 ? 0.0 : 100.0 * (double)used / (double)(n * BTR_N); };
    fprintf(f, "Current index fill count: %d\n\n", (int)t->valueCnt);
    fprintf(f, "Inner Nodes: %d, Leaves: %d, Total: %d\n\n", (int)inodes, (int)leaves, (int)(inodes + leaves));
    fprintf(f, "Fill ratio: %4d inner nodes: %8d of %8d (%5.2f %%)\n", (int)inodes, (int)iused, (int)(inodes * BTR_N), pct(iused, inodes));
    fprintf(f, "            %4d leaves:      %8d of %8d (%5.2f %%)\n", (int)leaves, (int)lused, (int)(leaves * BTR_N), pct(lused, leaves));
    fprintf(f, "            %4d nodes total: %8d of %8d (%5.2f %%)\n\n", (int)(inodes + leaves), (int)(iused + lused),
            (int)((inodes + leaves) * BTR_N), pct(iused + lused, inodes + leaves));
    uint32_t fleaves = 0;
    for (BtrLeaf *l = t->freeVal; l; l = l->prev)
        fleaves++;
    fprintf(f, "Free list:  Inner nodes: %8d\n", (int)t->freeInodeCnt);
    fprintf(f, "            Leaves:      %8d\n", (int)t->freeLeafCnt);
    fprintf(f, "            Values:      %8d", (int)t->freeValCnt);
    fprintf(f, " in %d leaf/leaves\n", (int)fleaves);
}

static void print_node(FILE *f, BtrNode *n, int indent)
{
    fprintf(f, "%*s", indent, "");
    if (ab_BtreeIsLeaf(n)) {
        BtrLeaf *l = as_leaf(n);
        for (uint32_t i = 0; i < l->cnt; i++)
            fprintf(f, "%3d,%d ", (int)l->v[i], (int)(i + 1));
        fprintf(f, "\n");
        return;
    }
    BtrInode *in = as_inode(n);
    for (uint32_t i = 0; i < in->cnt; i++)
        fprintf(f, "%3d ", (int)in->w[i]);
    fprintf(f, "\n");
    for (uint32_t i = 0; i < in->cnt; i++)
        print_node(f, in->child[i], indent + 3);
}

void ab_BtreePrint(FILE *f, const AbBtree *t)
{
    if (f == nullptr)
        f = stdout;
    if (t == nullptr) {
        fprintf(f, "Index not initialized!\n");
        return;
    }
    if (t->root == nullptr) {
        fprintf(f, "Index is empty!\n");
        return;
    }
    print_node(f, t->root, 0);
}
