// LZH compressor: LZ77 with lazy matching over a 16 KB window, blocks coded
// with fixed or dynamic Huffman codes in the Deflate bit format. A stream is
// the 8-byte header, a 2-bit count n with n random filler bits, the blocks
// (never stored ones), zero bits to a byte boundary and one zero byte.
#include <cstdlib>
#include <cstring>

#include "csstate.h"

// Turns input of a known total length into the compressed stream over one or more calls, with all
// progress held in CsLzhComp. CsRComprLZH writes the header on the first call, drains bytes left
// from the call before and runs ComprLZH. That loop fills the window, looks up matches through
// hash chains and records literals and matches with ct_tally. When a block is due, FlushBlock
// builds the trees, picks the cheaper coding and sends the symbols through SendBits. Output that
// does not fit the caller's buffer waits in pending, so the same state must be passed to each call
// of a stream.
struct CsStaticTreeDesc {
    const CsCtData *static_tree;
    const int *extra_bits;
    int extra_base;
    int elems;
    int max_length;
};

namespace {

enum { STORED_BLOCK = 0, STATIC_TREES = 1, DYN_TREES = 2 };
enum { REP_3_6 = 16, REPZ_3_10 = 17, REPZ_11_138 = 18 };

// Extra bits after each length code. Code 28 has none because it stands for the single length 258.
const int extra_lbits[LZH_LENGTH_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const int extra_dbits[LZH_D_CODES] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const int extra_blbits[LZH_BL_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// Order in which the lengths of the code-length code are sent. Rarely used lengths come last, so
// BuildBlTree can cut off a tail of zeros.
const unsigned char bl_order[LZH_BL_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                             11, 4, 12, 3, 13, 2, 14, 1, 15};

// Search effort of one level. good_length is the previous match length from which the chain limit
// is quartered, max_lazy the length from which no better match is looked for, and max_chain the
// number of candidates tried.
struct ConfigEntry {
    unsigned good_length;
    unsigned max_lazy;
    unsigned max_chain;
};
// Indexed by level. CsLzhLevel returns 1 to 9, so row 0 is not selected.
const ConfigEntry ConfigTab[10] = {
    {0, 0, 0},       {4, 4, 16},     {6, 8, 16},      {8, 16, 32},     {8, 32, 64},
    {8, 64, 128},    {8, 128, 256},  {8, 128, 512},   {32, 258, 1024}, {32, 258, 4096},
};

// Fixed code and the code tables, built once per process and never changed.
struct HufTables {
    CsCtData static_ltree[LZH_L_CODES + 2];
    CsCtData static_dtree[LZH_D_CODES];
    // The first half is indexed by distance - 1 below 256, the second by (distance - 1) >> 7.
    unsigned char dist_code[512];
    unsigned char length_code[LZH_MAX_MATCH - LZH_MIN_MATCH + 1];
    // Smallest length - 3 of each code; the extra bits carry the difference from it.
    int base_length[LZH_LENGTH_CODES];
    int base_dist[LZH_D_CODES];
    CsStaticTreeDesc l_desc;
    CsStaticTreeDesc d_desc;
    CsStaticTreeDesc bl_desc;
};

// Huffman codes go out top bit first, while SendBits fills from the low bit, so codes are stored
// mirrored. For example code 6 (110) with len 3 becomes 3 (011). The loop shifts once too often
// and the return undoes it. len must be at least 1.
unsigned ReverseCode(unsigned code, int len)
{
    unsigned res = 0;
    do {
        res |= code & 1;
        code >>= 1;
        res <<= 1;
    } while (--len > 0);
    return res >> 1;
}

// Gives canonical codes: shorter lengths first, and rising symbol order within a length. Lengths
// 1, 2, 2 give the codes 0, 10 and 11 before mirroring. It overwrites the counts in fc, so
// whatever needs the frequencies must run earlier. bl_count[0] must be 0, or each later code would
// be shifted.
void GenCodes(CsCtData *tree, int max_code, const uint16_t *bl_count)
{
    uint16_t next_code[LZH_MAX_BITS + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= LZH_MAX_BITS; bits++) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = uint16_t(code);
    }
    for (int n = 0; n <= max_code; n++) {
        int len = tree[n].dl;
        if (len == 0)
            continue;
        tree[n].fc = uint16_t(ReverseCode(next_code[len]++, len));
    }
}

HufTables *BuildHufTables()
{
    static HufTables t;
    int length = 0;
    int code;
    for (code = 0; code < LZH_LENGTH_CODES - 1; code++) {
        // Each code covers 2^extra consecutive values, so the 28 codes of this loop fill entries 0
        // to 255 exactly.
        t.base_length[code] = length;
        for (int n = 0; n < (1 << extra_lbits[code]); n++)
            t.length_code[length++] = (unsigned char)code;
    }
    // length 258 has its own code; it overwrites the last entry of code 27
    t.length_code[length - 1] = (unsigned char)code;
    t.base_length[code] = LZH_MAX_MATCH - LZH_MIN_MATCH;
    int dist = 0;
    for (code = 0; code < 16; code++) {
        t.base_dist[code] = dist;
        for (int n = 0; n < (1 << extra_dbits[code]); n++)
            t.dist_code[dist++] = (unsigned char)code;
    }
    // Codes 0 to 15 cover distances - 1 up to 255, so dist is 256 here and becomes 2. From now on
    // it counts steps of 128, which works because the remaining codes have at least 7 extra bits.
    dist >>= 7;
    for (; code < LZH_D_CODES; code++) {
        t.base_dist[code] = dist << 7;
        for (int n = 0; n < (1 << (extra_dbits[code] - 7)); n++)
            t.dist_code[256 + dist++] = (unsigned char)code;
    }
    uint16_t bl_count[LZH_MAX_BITS + 1] = {};
    int n = 0;
    while (n <= 143) t.static_ltree[n++].dl = 8, bl_count[8]++;
    while (n <= 255) t.static_ltree[n++].dl = 9, bl_count[9]++;
    while (n <= 279) t.static_ltree[n++].dl = 7, bl_count[7]++;
    while (n <= 287) t.static_ltree[n++].dl = 8, bl_count[8]++;
    // All 288 symbols take part although the last two are not sent: they count among the 152 codes
    // of 8 bits, and the 9-bit codes start at (48 + 152) << 1 = 400. Leaving them out would move
    // that start.
    GenCodes(t.static_ltree, LZH_L_CODES + 1, bl_count);
    for (n = 0; n < LZH_D_CODES; n++) {
        t.static_dtree[n].dl = 5;
        t.static_dtree[n].fc = uint16_t(ReverseCode(unsigned(n), 5));
    }
    t.l_desc = {t.static_ltree, extra_lbits, LZH_LITERALS + 1, LZH_L_CODES, LZH_MAX_BITS};
    t.d_desc = {t.static_dtree, extra_dbits, 0, LZH_D_CODES, LZH_MAX_BITS};
    // The code-length code has no fixed form. The null tree makes BuildTree and GenBitLen leave
    // static_len alone.
    t.bl_desc = {nullptr, extra_blbits, 0, LZH_BL_CODES, LZH_MAX_BL_BITS};
    return &t;
}

// The function-local static makes the first call build the tables and later calls reuse them, so
// the references handed out stay valid.
const HufTables &HufTabInit()
{
    static const HufTables *t = BuildHufTables();
    return *t;
}

// dist is the distance - 1. For example 300 reads entry 256 + 2, which is code 16 with base 256,
// leaving 44 for the 7 extra bits.
inline unsigned DCode(const HufTables &t, unsigned dist)
{
    return dist < 256 ? t.dist_code[dist] : t.dist_code[256 + (dist >> 7)];
}

// ---- bit output ----

inline void PutByte(CsLzhComp *s, unsigned char b)
{
    // Once a byte is pending, later ones must queue behind it even if out has room, or the stream
    // would get out of order.
    if (s->npend == 0 && s->opos < s->outlen)
        s->out[s->opos++] = b;
    else if (s->npend < LZH_PENDING)
        s->pending[s->npend++] = b;
    else
        s->overflow = 1;
}

// Keeps fewer than 32 bits between calls, so up to 32 more fit the 64-bit buffer. With 30 bits
// waiting, a 15-bit code makes 45: four bytes leave and 13 bits stay. value must have no bits set
// above length, because they would be ORed into the next field.
inline void SendBits(CsLzhComp *s, unsigned value, int length)
{
    s->bi_buf |= uint64_t(value) << s->bi_valid;
    s->bi_valid += length;
    if (s->bi_valid >= 32) {
        // The direct write needs room for all four bytes and nothing pending. Otherwise PutByte
        // splits them between out and pending.
        if (s->npend == 0 && s->opos + 4 <= s->outlen) {
            unsigned char *p = s->out + s->opos;
            p[0] = (unsigned char)s->bi_buf;
            p[1] = (unsigned char)(s->bi_buf >> 8);
            p[2] = (unsigned char)(s->bi_buf >> 16);
            p[3] = (unsigned char)(s->bi_buf >> 24);
            s->opos += 4;
        } else {
            for (int i = 0; i < 4; i++)
                PutByte(s, (unsigned char)(s->bi_buf >> (8 * i)));
        }
        s->bi_buf >>= 32;
        s->bi_valid -= 32;
    }
}

inline void SendCode(CsLzhComp *s, int c, const CsCtData *tree)
{
    SendBits(s, tree[c].fc, tree[c].dl);
}

// Ends the stream: the last byte completed with zero bits, then one zero
// byte.
void FlushIncomp(CsLzhComp *s)
{
    // bi_valid may end below zero: 11 waiting bits give two bytes and leave -5, which is why it is
    // reset afterwards.
    while (s->bi_valid > 0) {
        PutByte(s, (unsigned char)s->bi_buf);
        s->bi_buf >>= 8;
        s->bi_valid -= 8;
    }
    s->bi_buf = 0;
    s->bi_valid = 0;
    PutByte(s, 0);
}

// The preamble: 2 bits holding n, then n filler bits.
void BitBufInit(CsLzhComp *s)
{
    s->bi_buf = 0;
    s->bi_valid = 0;
    unsigned n = unsigned(rand()) & 3;
    SendBits(s, n, 2);
    if (n > 0)
        SendBits(s, unsigned(rand()) & ((1u << n) - 1), int(n));
}

// ---- Huffman trees ----

void InitBlock(CsLzhComp *s)
{
    for (int n = 0; n < LZH_L_CODES; n++) s->dyn_ltree[n].fc = 0;
    for (int n = 0; n < LZH_D_CODES; n++) s->dyn_dtree[n].fc = 0;
    for (int n = 0; n < LZH_BL_CODES; n++) s->bl_tree[n].fc = 0;
    // The end code is sent once per block, so it is counted in advance. This also keeps the
    // literal tree's max_code at 256 or more, as the lcodes - 257 field in SendAllTrees requires.
    s->dyn_ltree[LZH_END_BLOCK].fc = 1;
    s->opt_len = s->static_len = 0;
    s->last_lit = s->last_dist = 0;
}

// Equal counts are decided by the smaller depth, which keeps the tree flatter and the longest code
// shorter.
inline bool Smaller(const CsCtData *tree, int n, int m, const unsigned char *depth)
{
    return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && depth[n] <= depth[m]);
}

// Sinks entry k of a 1-based heap, smallest count on top, until neither child is smaller. The
// children of k are 2k and 2k + 1.
void pqdownheap(CsLzhComp *s, const CsCtData *tree, int k)
{
    int v = s->heap[k];
    int j = k << 1;
    while (j <= s->heap_len) {
        if (j < s->heap_len && Smaller(tree, s->heap[j + 1], s->heap[j], s->depth))
            j++;
        if (Smaller(tree, v, s->heap[j], s->depth))
            break;
        s->heap[k] = s->heap[j];
        k = j;
        j <<= 1;
    }
    s->heap[k] = v;
}

// Lengths from the tree, limited to the descriptor's maximum: leaves that
// would be deeper move up and others move down until the code is complete.
void GenBitLen(CsLzhComp *s, CsTreeDesc *desc)
{
    CsCtData *tree = desc->dyn_tree;
    int max_code = desc->max_code;
    const CsCtData *stree = desc->stat_desc->static_tree;
    const int *extra = desc->stat_desc->extra_bits;
    int base = desc->stat_desc->extra_base;
    int max_length = desc->stat_desc->max_length;
    int overflow = 0;
    int h;

    for (int bits = 0; bits <= LZH_MAX_BITS; bits++) s->bl_count[bits] = 0;
    // The root has length 0. The part of heap from heap_max upwards lists parents before their
    // children, so each parent's length is known when its child is reached.
    tree[s->heap[s->heap_max]].dl = 0;
    for (h = s->heap_max + 1; h < LZH_HEAP_SIZE; h++) {
        int n = s->heap[h];
        // Up to here dl of node n holds its parent's index; the line below replaces it with the
        // bit length.
        int bits = tree[tree[n].dl].dl + 1;
        if (bits > max_length) {
            bits = max_length;
            overflow++;
        }
        tree[n].dl = uint16_t(bits);
        // Inner nodes have numbers above max_code. They need a length for their children but are
        // no symbols, so they are not counted.
        if (n > max_code)
            continue;
        s->bl_count[bits]++;
        int xbits = n >= base ? extra[n - base] : 0;
        uint32_t f = tree[n].fc;
        s->opt_len += f * unsigned(bits + xbits);
        if (stree)
            s->static_len += f * unsigned(stree[n].dl + xbits);
    }
    if (overflow == 0)
        return;
    // Each round turns a leaf at the deepest usable level into an inner node with two leaves,
    // itself and one that was too deep. With a limit of 7 and a leaf at 5, count 5 loses one,
    // count 6 gains two and count 7 loses one. This settles two of the overflowed nodes.
    do {
        int bits = max_length - 1;
        while (s->bl_count[bits] == 0) bits--;
        s->bl_count[bits]--;
        s->bl_count[bits + 1] += 2;
        s->bl_count[max_length]--;
        overflow -= 2;
    } while (overflow > 0);
    // Walks back from the end of heap, where the least frequent symbols lie, and hands out the
    // longest lengths first.
    for (int bits = max_length; bits != 0; bits--) {
        int n = s->bl_count[bits];
        while (n != 0) {
            int m = s->heap[--h];
            if (m > max_code)
                continue;
            if (tree[m].dl != bits) {
                // The difference can be negative; unsigned wraparound still makes the sum come out
                // right.
                s->opt_len += (unsigned(bits) - tree[m].dl) * tree[m].fc;
                tree[m].dl = uint16_t(bits);
            }
            n--;
        }
    }
}

// Builds the Huffman tree for the counts in fc and leaves lengths in dl and codes in fc. The low
// end of heap is the priority queue, while the high end collects the removed nodes in order for
// GenBitLen. Costs are added to opt_len and static_len, so both must start from InitBlock's zero.
void BuildTree(CsLzhComp *s, CsTreeDesc *desc)
{
    CsCtData *tree = desc->dyn_tree;
    const CsCtData *stree = desc->stat_desc->static_tree;
    int elems = desc->stat_desc->elems;
    int max_code = -1;

    s->heap_len = 0;
    s->heap_max = LZH_HEAP_SIZE;
    for (int n = 0; n < elems; n++) {
        if (tree[n].fc != 0) {
            s->heap[++s->heap_len] = max_code = n;
            s->depth[n] = 0;
        } else {
            tree[n].dl = 0;
        }
    }
    // Every code gets at least two leaves so that no length is zero bits.
    while (s->heap_len < 2) {
        // A block without matches gets distance codes 0 and 1. If code 5 alone is used, code 0 is
        // added.
        int node = s->heap[++s->heap_len] = (max_code < 2 ? ++max_code : 0);
        tree[node].fc = 1;
        s->depth[node] = 0;
        // The added symbol will not be sent, so its cost is taken off in advance; GenBitLen adds
        // it back. The total may wrap below zero in between.
        s->opt_len--;
        if (stree)
            s->static_len -= stree[node].dl;
    }
    desc->max_code = max_code;
    for (int n = s->heap_len / 2; n >= 1; n--) pqdownheap(s, tree, n);
    int node = elems;
    do {
        int n = s->heap[1];
        s->heap[1] = s->heap[s->heap_len--];
        pqdownheap(s, tree, 1);
        int m = s->heap[1];
        s->heap[--s->heap_max] = n;
        s->heap[--s->heap_max] = m;
        // The sum is kept in 16 bits, so all counts of a block together must stay below 65536.
        // LZH_LIT_BUFSIZE bounds them.
        tree[node].fc = uint16_t(tree[n].fc + tree[m].fc);
        s->depth[node] = (unsigned char)((s->depth[n] >= s->depth[m] ? s->depth[n] : s->depth[m]) + 1);
        // Until GenBitLen runs, dl serves as the link to the parent.
        tree[n].dl = tree[m].dl = uint16_t(node);
        s->heap[1] = node++;
        pqdownheap(s, tree, 1);
    } while (s->heap_len >= 2);
    s->heap[--s->heap_max] = s->heap[1];
    GenBitLen(s, desc);
    GenCodes(tree, max_code, s->bl_count);
}

// Counts the run-length coding of one list of code lengths.
void ScanTree(CsLzhComp *s, CsCtData *tree, int max_code)
{
    int prevlen = -1;
    int nextlen = tree[0].dl;
    int count = 0;
    int max_count = 7, min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;
    // No real length equals this value, so the last run ends at max_code. SendTree relies on it
    // too, and the array needs one entry beyond max_code.
    tree[max_code + 1].dl = 0xFFFF;  // guard
    for (int n = 0; n <= max_code; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < max_count && curlen == nextlen)
            continue;
        if (count < min_count)
            s->bl_tree[curlen].fc = uint16_t(s->bl_tree[curlen].fc + count);
        else if (curlen != 0) {
            if (curlen != prevlen) s->bl_tree[curlen].fc++;
            s->bl_tree[REP_3_6].fc++;
        } else if (count <= 10)
            s->bl_tree[REPZ_3_10].fc++;
        else
            s->bl_tree[REPZ_11_138].fc++;
        count = 0;
        prevlen = curlen;
        // The limits depend on what follows: zeros repeat 3 to 138 times and a continued nonzero
        // run 3 to 6 times. A new nonzero length is sent once itself, hence 4 to 7.
        if (nextlen == 0) max_count = 138, min_count = 3;
        else if (curlen == nextlen) max_count = 6, min_count = 3;
        else max_count = 7, min_count = 4;
    }
}

void SendTree(CsLzhComp *s, const CsCtData *tree, int max_code)
{
    int prevlen = -1;
    int nextlen = tree[0].dl;
    int count = 0;
    int max_count = 7, min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;
    for (int n = 0; n <= max_code; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < max_count && curlen == nextlen)
            continue;
        if (count < min_count) {
            do SendCode(s, curlen, s->bl_tree);
            while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                SendCode(s, curlen, s->bl_tree);
                // The length just sent stands for one of the run, so 3 to 6 repeats remain for the
                // 2-bit field.
                count--;
            }
            SendCode(s, REP_3_6, s->bl_tree);
            SendBits(s, unsigned(count - 3), 2);
        } else if (count <= 10) {
            SendCode(s, REPZ_3_10, s->bl_tree);
            SendBits(s, unsigned(count - 3), 3);
        } else {
            SendCode(s, REPZ_11_138, s->bl_tree);
            SendBits(s, unsigned(count - 11), 7);
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) max_count = 138, min_count = 3;
        else if (curlen == nextlen) max_count = 6, min_count = 3;
        else max_count = 7, min_count = 4;
    }
}

// Needs the lengths of the other two trees, so it runs after both BuildTree calls. It returns the
// last position in bl_order that must be sent.
int BuildBlTree(CsLzhComp *s)
{
    ScanTree(s, s->dyn_ltree, s->l_desc.max_code);
    ScanTree(s, s->dyn_dtree, s->d_desc.max_code);
    BuildTree(s, &s->bl_desc);
    int max_blindex;
    // Some nonzero length always occurs and its first use is sent as itself, so the search stops
    // at index 4 or higher and blcodes - 4 cannot be negative.
    for (max_blindex = LZH_BL_CODES - 1; max_blindex >= 3; max_blindex--)
        if (s->bl_tree[bl_order[max_blindex]].dl != 0)
            break;
    // Adds the header cost: 3 bits per length sent and 14 bits for the three size fields.
    s->opt_len += 3 * unsigned(max_blindex + 1) + 5 + 5 + 4;
    return max_blindex;
}

void SendAllTrees(CsLzhComp *s, int lcodes, int dcodes, int blcodes)
{
    SendBits(s, unsigned(lcodes - 257), 5);
    SendBits(s, unsigned(dcodes - 1), 5);
    SendBits(s, unsigned(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++)
        SendBits(s, s->bl_tree[bl_order[rank]].dl, 3);
    SendTree(s, s->dyn_ltree, lcodes - 1);
    SendTree(s, s->dyn_dtree, dcodes - 1);
}

// Replays the recorded symbols with the given pair of trees, then sends the end code. Length 20 is
// stored as 17: code 12 with base 16, so symbol 269 and the extra value 1 in 2 bits.
void CompressBlock(CsLzhComp *s, const CsCtData *ltree, const CsCtData *dtree)
{
    const HufTables &t = HufTabInit();
    for (unsigned i = 0; i < s->last_lit; i++) {
        unsigned lc = s->l_buf[i];
        unsigned dist = s->d_buf[i];
        if (dist == 0) {
            SendCode(s, int(lc), ltree);
            continue;
        }
        unsigned code = t.length_code[lc];
        SendCode(s, int(code + LZH_LITERALS + 1), ltree);
        int extra = extra_lbits[code];
        if (extra != 0)
            SendBits(s, lc - unsigned(t.base_length[code]), extra);
        // The codes work on the distance - 1; the stored value is one higher because 0 marks a
        // literal.
        dist--;
        code = DCode(t, dist);
        SendCode(s, int(code), dtree);
        extra = extra_dbits[code];
        if (extra != 0)
            SendBits(s, dist - unsigned(t.base_dist[code]), extra);
    }
    SendCode(s, LZH_END_BLOCK, ltree);
}

void FlushBlock(CsLzhComp *s, int eof)
{
    const HufTables &t = HufTabInit();
    // Order matters: the first two trees give the lengths that BuildBlTree codes, and all three
    // add to opt_len before the sizes are compared.
    BuildTree(s, &s->l_desc);
    BuildTree(s, &s->d_desc);
    int max_blindex = BuildBlTree(s);
    // 3 bits for the block header and 7 to round up to bytes. On a tie the fixed code wins: 800
    // and 803 bits both give 101 bytes.
    uint32_t opt_lenb = (s->opt_len + 3 + 7) >> 3;
    uint32_t static_lenb = (s->static_len + 3 + 7) >> 3;
    if (static_lenb <= opt_lenb) {
        // The lowest bit marks the last block and the two above give the type, so eof must be 0 or
        // 1.
        SendBits(s, (STATIC_TREES << 1) + unsigned(eof), 3);
        CompressBlock(s, t.static_ltree, t.static_dtree);
    } else {
        SendBits(s, (DYN_TREES << 1) + unsigned(eof), 3);
        SendAllTrees(s, s->l_desc.max_code + 1, s->d_desc.max_code + 1, max_blindex + 1);
        CompressBlock(s, s->dyn_ltree, s->dyn_dtree);
    }
    InitBlock(s);
    if (eof)
        FlushIncomp(s);
}

// Records a literal (dist 0) or a match; true when the block should end.
bool ct_tally(CsLzhComp *s, unsigned dist, unsigned lc)
{
    const HufTables &t = HufTabInit();
    s->l_buf[s->last_lit] = (unsigned char)lc;
    s->d_buf[s->last_lit] = uint16_t(dist);
    s->last_lit++;
    if (dist == 0) {
        s->dyn_ltree[lc].fc++;
    } else {
        s->last_dist++;
        dist--;
        s->dyn_ltree[t.length_code[lc] + LZH_LITERALS + 1].fc++;
        s->dyn_dtree[DCode(t, dist)].fc++;
    }
    // Looked at once per 4096 symbols, and not at levels 1 and 2. Each symbol is estimated at 8
    // bits plus the distance cost. With 1000 matches at 12 bits that is 44768 bits or 5596 bytes,
    // so a block covering 12000 input bytes would end.
    if (s->level > 2 && (s->last_lit & 0xFFF) == 0) {
        // End a block early when it is mostly literals and already short.
        uint32_t out_length = s->last_lit * 8u;
        long in_length = long(s->strstart) - s->block_start;
        for (int dcode = 0; dcode < LZH_D_CODES; dcode++)
            out_length += s->dyn_dtree[dcode].fc * (5u + unsigned(extra_dbits[dcode]));
        out_length >>= 3;
        if (s->last_dist < s->last_lit / 2 && long(out_length) < in_length / 2)
            return true;
    }
    // Stopping one short of the literal buffer's size, or at a full count of matches, makes the
    // caller flush before the arrays can run over.
    return s->last_lit == LZH_LIT_BUFSIZE - 1 || s->last_dist == LZH_DIST_BUFSIZE;
}

// ---- matching ----

inline void UpdateHash(unsigned &h, unsigned char c)
{
    h = ((h << LZH_H_SHIFT) ^ c) & LZH_HASH_MASK;
}

// Adds position str to its hash chain and returns the previous head, 0 meaning none. The hash
// rolls on from the position before, so positions must be inserted one after another without gaps.
inline unsigned InsertString(CsLzhComp *s, unsigned str)
{
    UpdateHash(s->ins_h, s->window[str + LZH_MIN_MATCH - 1]);
    unsigned match_head = s->head[s->ins_h];
    // prev is a ring indexed by the low bits of the position; a new entry replaces the one a
    // window size older.
    s->prev[str & LZH_WMASK] = uint16_t(match_head);
    s->head[s->ins_h] = uint16_t(str);
    return match_head;
}

// Longest match at strstart along the hash chain. Compares never go past
// the bytes present (lookahead), so no byte outside the data is read.
unsigned LongestMatch(CsLzhComp *s, unsigned cur_match)
{
    unsigned chain_length = s->max_chain;
    const unsigned char *window = s->window;
    const uint16_t *prev = s->prev;
    const unsigned char *scan = window + s->strstart;
    // The search has to beat the previous match. If nothing is longer, prev_length comes back
    // unchanged and the caller keeps the earlier match.
    unsigned best_len = s->prev_length;
    unsigned best_start = s->match_start;
    // The chain ends at positions not above limit. As limit is at least 0, position 0 doubles as
    // the end mark and is not used as a match.
    unsigned limit = s->strstart > unsigned(LZH_MAX_DIST) ? s->strstart - LZH_MAX_DIST : 0;
    unsigned maxlen = s->lookahead < unsigned(LZH_MAX_MATCH) ? s->lookahead : unsigned(LZH_MAX_MATCH);
    if (s->prev_length >= s->good_length)
        chain_length >>= 2;
    if (best_len >= maxlen)
        return best_len;
    // the two bytes that end the best match so far, and the two that start
    // every match, each compared as one 16-bit word
    uint16_t scan_start, scan_end;
    memcpy(&scan_start, scan, 2);
    memcpy(&scan_end, scan + best_len - 1, 2);
    do {
        const unsigned char *match = window + cur_match;
        uint16_t w;
        memcpy(&w, match + best_len - 1, 2);
        // A longer match must agree at the byte just past the current best, so testing the end
        // first rejects most candidates cheaply.
        if (w != scan_end)
            continue;
        memcpy(&w, match, 2);
        if (w != scan_start)
            continue;
        unsigned len = 2;
        // eight bytes at a time while they lie inside the data
        while (len + 8 <= maxlen) {
            uint64_t a, b;
            memcpy(&a, match + len, 8);
            memcpy(&b, scan + len, 8);
            if (a != b) {
                // The lowest set bit of the XOR lies in the first differing byte on a
                // little-endian machine. A difference in byte 5 gives a bit number from 40 to 47,
                // and >> 3 makes it 5. The builtin needs a nonzero argument, which a != b ensures.
                len += unsigned(__builtin_ctzll(a ^ b)) >> 3;
                goto counted;
            }
            len += 8;
        }
        while (len < maxlen && match[len] == scan[len]) len++;
    counted:
        if (len > best_len) {
            best_start = cur_match;
            best_len = len;
            if (len >= maxlen)
                break;
            // The end word moves with the new best length, so the next candidate has to beat that
            // one.
            memcpy(&scan_end, scan + best_len - 1, 2);
        }
    } while ((cur_match = prev[cur_match & LZH_WMASK]) > limit && --chain_length != 0);
    s->match_start = best_start;
    return best_len;
}

// Copies up to n bytes of input to the window behind the lookahead.
unsigned MemRead(CsLzhComp *s, const unsigned char *in, unsigned n)
{
    memcpy(s->window + s->strstart + s->lookahead, in, n);
    s->bytes_read += n;
    s->lookahead += n;
    if (s->bytes_read == s->sumlen)
        s->eoData = 1;
    return n;
}

// Reads input into the window, sliding the upper half down when full.
void FillWindow(CsLzhComp *s, const unsigned char *in, int inlen, int *ip)
{
    while (s->lookahead < unsigned(LZH_MIN_LOOKAHEAD) && !s->eoData) {
        // Input beyond the announced total is left unread.
        int64_t want = s->sumlen - s->bytes_read;
        int avail = inlen - *ip;
        if (want < avail)
            avail = int(want);
        if (avail <= 0)
            return;
        unsigned more = 2 * LZH_WSIZE - s->lookahead - s->strstart;
        // The window is full up to its end, so the upper half moves down and each stored position
        // shrinks by the same amount. Positions that fell out become 0, the empty mark, which cuts
        // the chains there.
        if (more == 0) {
            memcpy(s->window, s->window + LZH_WSIZE, LZH_WSIZE);
            s->match_start -= LZH_WSIZE;
            s->strstart -= LZH_WSIZE;
            s->block_start -= LZH_WSIZE;
            for (unsigned n = 0; n < LZH_HASH_SIZE; n++) {
                unsigned m = s->head[n];
                s->head[n] = uint16_t(m >= unsigned(LZH_WSIZE) ? m - LZH_WSIZE : 0);
            }
            for (unsigned n = 0; n < LZH_WSIZE; n++) {
                unsigned m = s->prev[n];
                s->prev[n] = uint16_t(m >= unsigned(LZH_WSIZE) ? m - LZH_WSIZE : 0);
            }
            more = LZH_WSIZE;
        }
        *ip += int(MemRead(s, in + *ip, unsigned(avail) < more ? unsigned(avail) : more));
    }
}

// The rolling hash starts from the first two bytes of the window.
void HashInit(CsLzhComp *s)
{
    s->ins_h = 0;
    UpdateHash(s->ins_h, s->window[0]);
    UpdateHash(s->ins_h, s->window[1]);
    s->hash_inited = 1;
}

// Matching state of a new stream: no hash entries, no match.
void LongestMatchInit(CsLzhComp *s)
{
    // Zeroing gives HashInit defined bytes even when the stream is shorter than two bytes.
    memset(s->window, 0, sizeof(s->window));
    memset(s->head, 0, sizeof(s->head));
    memset(s->prev, 0, sizeof(s->prev));
    s->strstart = s->lookahead = s->match_start = 0;
    // A length of 2 means no match, as it is one below the minimum. LongestMatch also needs it to
    // be at least 1 because it reads at best_len - 1.
    s->match_length = s->prev_length = LZH_MIN_MATCH - 1;
    s->match_available = 0;
    s->ins_h = 0;
    s->hash_inited = 0;
    s->block_start = 0;
}

enum { LOOP_NEED_INPUT, LOOP_OUTPUT_FULL, LOOP_DONE };

// The lazy matching loop. It stops when the input area runs out before the
// end of the data, or after a block that left bytes pending.
int ComprLZH(CsLzhComp *s, const unsigned char *in, int inlen, int *ip)
{
    for (;;) {
        // More input is asked for before the lookahead gets short, so a match is not cut off
        // merely because a call's input ended.
        if (s->lookahead < unsigned(LZH_MIN_LOOKAHEAD) && !s->eoData) {
            FillWindow(s, in, inlen, ip);
            if (s->lookahead < unsigned(LZH_MIN_LOOKAHEAD) && !s->eoData)
                return LOOP_NEED_INPUT;
        }
        if (!s->hash_inited)
            HashInit(s);
        if (s->lookahead == 0)
            break;

        unsigned hash_head = InsertString(s, s->strstart);
        // The match found one position earlier is held back until this position has been searched,
        // as a longer one may start here.
        s->prev_length = s->match_length;
        unsigned prev_match = s->match_start;
        s->match_length = LZH_MIN_MATCH - 1;
        // When the held match already reaches max_lazy the search is skipped; match_length stays 2
        // and the held match is sent.
        if (hash_head != 0 && s->prev_length < s->max_lazy &&
            s->strstart - hash_head <= unsigned(LZH_MAX_DIST)) {
            s->match_length = LongestMatch(s, hash_head);
            if (s->match_length > s->lookahead)
                s->match_length = s->lookahead;
            // A match of 3 bytes from so far back is dropped by making it 2, which counts as no
            // match.
            if (s->match_length == LZH_MIN_MATCH && s->strstart - s->match_start > unsigned(LZH_TOO_FAR))
                s->match_length--;
        }
        bool flush = false;
        if (s->prev_length >= unsigned(LZH_MIN_MATCH) && s->match_length <= s->prev_length) {
            flush = ct_tally(s, s->strstart - 1 - prev_match, s->prev_length - LZH_MIN_MATCH);
            // The held match began at strstart - 1, and that byte has already left the lookahead.
            // With strstart 101 and length 5 it covers 100 to 104: lookahead drops by 4, positions
            // 102 to 104 are inserted, and strstart ends at 105.
            s->lookahead -= s->prev_length - 1;
            s->prev_length -= 2;
            do {
                s->strstart++;
                InsertString(s, s->strstart);
            } while (--s->prev_length != 0);
            s->match_available = 0;
            s->match_length = LZH_MIN_MATCH - 1;
            s->strstart++;
        } else if (s->match_available) {
            flush = ct_tally(s, 0, s->window[s->strstart - 1]);
            s->strstart++;
            s->lookahead--;
        } else {
            // There is no earlier byte to decide on yet, so this step just moves ahead and sends
            // nothing.
            s->match_available = 1;
            s->strstart++;
            s->lookahead--;
        }
        if (flush) {
            FlushBlock(s, 0);
            // the next block starts at the position the step began on
            s->block_start = long(s->strstart) - 1;
            // Stops with the block complete, so pending has to take just the rest of this block.
            // The next call drains it and goes on from the saved state.
            if (s->npend > 0)
                return LOOP_OUTPUT_FULL;
        }
    }
    // The last byte may still be held back. There is room to record it, since a full buffer would
    // have been flushed in the loop.
    if (s->match_available) {
        ct_tally(s, 0, s->window[s->strstart - 1]);
        s->match_available = 0;
    }
    FlushBlock(s, 1);
    s->final_done = 1;
    return LOOP_DONE;
}

// The three tree descriptors of a stream: literal/length, distance and
// code-length codes with their extra bits and length limits.
void InitDesc(CsLzhComp *s)
{
    const HufTables &t = HufTabInit();
    // The descriptors point into s itself, so a state copied to another address would still refer
    // to the old trees.
    s->l_desc = {s->dyn_ltree, 0, &t.l_desc};
    s->d_desc = {s->dyn_dtree, 0, &t.d_desc};
    s->bl_desc = {s->bl_tree, 0, &t.bl_desc};
}

}  // namespace

// Takes the level from the bits above CS_LEVEL_SHIFT; values outside 1 to 9 fall back to 2.
int CsLzhLevel(int option)
{
    int level = option >> CS_LEVEL_SHIFT;
    return level < 1 || level > 9 ? 2 : level;
}

// Compresses as much as input and room allow and reports both counts. CS_END_INBUFFER asks for
// more input, and CS_END_OUTBUFFER for another call with fresh room. The caller must move on by
// bytes_read, because those bytes are already in the window. sumlen is used just with
// CS_INIT_COMPRESS, which restarts the stream and so belongs on the first call alone.
int CsRComprLZH(CsLzhComp *s, int sumlen, const unsigned char *in, int inlen,
                unsigned char *out, int outlen, int option, int *bytes_read, int *bytes_written)
{
    *bytes_read = *bytes_written = 0;
    if (inlen < 0)
        inlen = 0;
    if (outlen < 0)
        return CS_E_OUT_BUFFER_LEN;
    if ((in == nullptr && inlen > 0) || (out == nullptr && outlen > 0))
        return CS_E_INVALID_ADDR;
    s->out = out;
    s->outlen = outlen;
    s->opos = 0;
    if (option & CS_INIT_COMPRESS) {
        if (outlen < CS_HEAD_SIZE)
            return CS_E_OUT_BUFFER_LEN;
        s->level = CsLzhLevel(option);
        if (CsSetHead(out, sumlen, (CS_VERSION << 4) | CS_ALGORITHM_LZH,
                      (unsigned char)s->level) < 0)
            return CS_E_INVALID_SUMLEN;
        s->opos = CS_HEAD_SIZE;
        s->good_length = ConfigTab[s->level].good_length;
        s->max_lazy = ConfigTab[s->level].max_lazy;
        s->max_chain = ConfigTab[s->level].max_chain;
        s->npend = s->pend_pos = 0;
        s->overflow = 0;
        // Comes after npend and opos are set, because SendBits may write through them.
        BitBufInit(s);
        HufTabInit();
        InitDesc(s);
        InitBlock(s);
        LongestMatchInit(s);
        s->sumlen = sumlen;
        s->bytes_read = 0;
        s->eoData = sumlen == 0;
        s->final_done = 0;
        // With room for the header alone, the call ends here and the next one, without the init
        // flag, starts on the data.
        if (outlen == CS_HEAD_SIZE) {
            *bytes_written = CS_HEAD_SIZE;
            return CS_END_OUTBUFFER;
        }
    }

    // Older bytes go out before new ones are made. If they do not all fit, the call returns
    // without reading input.
    while (s->pend_pos < s->npend && s->opos < s->outlen)
        s->out[s->opos++] = s->pending[s->pend_pos++];
    if (s->pend_pos < s->npend) {
        *bytes_written = s->opos;
        return CS_END_OUTBUFFER;
    }
    // Emptying the queue lets PutByte write directly to out again.
    s->npend = s->pend_pos = 0;
    // Reached when the last block was finished in an earlier call and its remaining bytes have now
    // been delivered.
    if (s->final_done) {
        *bytes_written = s->opos;
        return CS_END_OF_STREAM;
    }

    int ip = 0;
    // The outcome is read from overflow, npend and final_done below.
    ComprLZH(s, in, inlen, &ip);
    *bytes_read = ip;
    *bytes_written = s->opos;
    if (s->overflow)
        return CS_E_FATAL;
    // Tested before final_done: a finished stream with bytes still pending needs another call to
    // deliver them.
    if (s->npend > 0)
        return CS_END_OUTBUFFER;
    return s->final_done ? CS_END_OF_STREAM : CS_END_INBUFFER;
}
