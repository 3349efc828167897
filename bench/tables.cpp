// Internal tables against the standard containers on the same work: appends,
// reads before and after the table gains a B-tree, inserts and deletes at
// the front, in the middle and at random positions, and hashed tables.
// Every run checks that both sides hold the same contents.
#include "abtsv.h"
#include "abtsvhsh.h"
#include "itab.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// A line of L bytes in a std::vector: value-initialised like a new table line.
template <size_t L> struct Line {
    char b[L];
};

// The first 8 bytes of a line are its id. They go through memcpy because a char array need not be
// aligned for a uint64_t, and L must be at least 8 for the copy to stay inside the line.
template <size_t L> uint64_t id_of(const Line<L> &l)
{
    uint64_t v;
    memcpy(&v, l.b, 8);
    return v;
}

uint64_t id_at(const void *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Table lines count from 1 and vector elements from 0, hence i against i - 1. The sizes are
// compared first so that no line past the fill is asked for. All L bytes are compared, so the
// bytes after the id must agree too, not just the id.
template <size_t L> bool same(ItHandle h, const std::vector<Line<L>> &v)
{
    if (ItFill(h) != v.size())
        return false;
    for (uint32_t i = 1; i <= v.size(); i++)
        if (memcmp(ItGetLine(h, i), v[i - 1].b, L) != 0)
            return false;
    return true;
}

// ---- appends ----

template <size_t L> void append_table(benchmark::State &st, size_t n)
{
    // Holds the newest table so that it outlives the loop and can be checked. Its predecessor is
    // deleted inside the timed loop, so from the second iteration on each one also pays for
    // freeing a table, just as append_vector does.
    ItHandle keep = nullptr;
    for (auto _ : st) {
        ItHandle h = ItCreate("B", L, 0);
        for (uint64_t i = 0; i < n; i++)
            memcpy(ItAppLine(h), &i, 8);
        benchmark::DoNotOptimize(h);
        if (keep)
            ItDelete(keep);
        keep = h;
    }
    // vector(n) value-initialises its elements, so the bytes after each id are zero here. The
    // comparison thus also demands that the table hands out zeroed lines.
    std::vector<Line<L>> ref(n);
    for (uint64_t i = 0; i < n; i++)
        memcpy(ref[i].b, &i, 8);
    if (!same(keep, ref))
        st.SkipWithError("contents differ");
    ItDelete(keep);
}

template <size_t L> void append_vector(benchmark::State &st, size_t n, bool reserve)
{
    std::vector<Line<L>> keep;
    for (auto _ : st) {
        std::vector<Line<L>> v;
        if (reserve)
            v.reserve(n);
        // emplace_back() without arguments value-initialises the line, so the vector clears all L
        // bytes before the id is written.
        for (uint64_t i = 0; i < n; i++)
            memcpy(v.emplace_back().b, &i, 8);
        benchmark::DoNotOptimize(v.data());
        // After the swap v owns the previous iteration's lines and frees them at the closing
        // brace, with the clock running: the counterpart of ItDelete(keep) in append_table.
        keep.swap(v);
    }
    // The last byte stands for the zeroed rest of the line. With L = 8 it belongs to the id
    // itself, and on a little-endian machine it is the top byte, zero for every id below 1000000.
    for (uint64_t i = 0; i < n; i++)
        if (id_of(keep[i]) != i || keep[i].b[L - 1] != 0) {
            st.SkipWithError("contents differ");
            break;
        }
}

template <size_t L> void register_appends()
{
    for (size_t n : {1000u, 10000u, 100000u, 1000000u}) {
        std::string base = "append/L:" + std::to_string(L) + "/N:" + std::to_string(n) + "/";
        // The lambdas capture n by value because they run from RunSpecifiedBenchmarks, long after
        // this loop variable is gone.
        benchmark::RegisterBenchmark((base + "table").c_str(), [n](benchmark::State &s) { append_table<L>(s, n); });
        benchmark::RegisterBenchmark((base + "vector").c_str(), [n](benchmark::State &s) { append_vector<L>(s, n, false); });
        benchmark::RegisterBenchmark((base + "vector_reserve").c_str(), [n](benchmark::State &s) { append_vector<L>(s, n, true); });
    }
}

// ---- reads ----

std::vector<uint32_t> random_lines(size_t n, size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> r(count);
    for (auto &x : r)
        x = (uint32_t)(rng() % n) + 1;
    return r;
}

// Table of n 8-byte lines holding 0..n-1; with `btree` the first line is
// deleted and one more appended, so every read goes through the B-tree.
ItHandle read_table(size_t n, bool btree, std::vector<Line<8>> &ref)
{
    ItHandle h = ItCreate("B", 8, 0);
    ref.clear();
    // The extra line goes in before the delete, so both variants end with n lines. For n = 3 the
    // B-tree variant appends 0, 1, 2, 3 and is left with 1, 2, 3; the plain one holds 0, 1, 2.
    for (uint64_t i = 0; i < n + (btree ? 1 : 0); i++) {
        memcpy(ItAppLine(h), &i, 8);
        memcpy(ref.emplace_back().b, &i, 8);
    }
    if (btree) {
        ItDelLine(h, 1);
        ref.erase(ref.begin());
    }
    return h;
}

// The values index kinds[] in register_reads, so a new kind must take the same place in both.
enum ReadKind { SEQ, SEQ_ITER, RANDOM };

// Each read loop is a function of its own, as a caller's loop would be: in
// the middle of the benchmark's body, with its many live values, the
// compiler kept the sum in memory across the table's out-of-line calls and
// timed that store instead of the read.
__attribute__((noinline)) uint64_t sum_lines(ItHandle h, uint32_t n)
{
    uint64_t s = 0;
    for (uint32_t i = 1; i <= n; i++)
        s += id_at(ItGetLine(h, i));
    return s;
}

__attribute__((noinline)) uint64_t sum_iter(ItHandle h, uint32_t n)
{
    uint64_t s = 0;
    AbTIter it;
    for (ab_titerInit(&it, h, 1, n, 1); ab_titerValid(&it); ab_titerNext(&it, h))
        s += id_at(it.addr);
    return s;
}

// idx holds line numbers from 1, as random_lines makes them. The table takes them as they are; the
// vector overload below subtracts 1.
__attribute__((noinline)) uint64_t sum_at(ItHandle h, const std::vector<uint32_t> &idx)
{
    uint64_t s = 0;
    for (uint32_t i : idx)
        s += id_at(ItGetLine(h, i));
    return s;
}

__attribute__((noinline)) uint64_t sum_all(const std::vector<Line<8>> &v)
{
    uint64_t s = 0;
    for (auto &l : v)
        s += id_of(l);
    return s;
}

__attribute__((noinline)) uint64_t sum_at(const std::vector<Line<8>> &v, const std::vector<uint32_t> &idx)
{
    uint64_t s = 0;
    for (uint32_t i : idx)
        s += id_of(v[i - 1]);
    return s;
}

// Both containers are built whichever side is timed, since ref supplies the expected sum and the
// contents for the final check. Only the loop over st is measured.
void read_bench(benchmark::State &st, size_t n, bool btree, ReadKind kind, bool table)
{
    std::vector<Line<8>> ref;
    ItHandle h = read_table(n, btree, ref);
    // Whether a table has a B-tree is the table's own decision, brought about by the delete in
    // read_table. If it decided otherwise, the timing would be reported under the wrong name, so
    // the case is given up instead.
    if (btree != (tsv_idx(h) == TSV_IDX_BTREE)) {
        st.SkipWithError("index kind not as intended");
        ItDelete(h);
        return;
    }
    // LoopCase draws its lines with the same count and seed, so --count and --paired read the same
    // lines as this benchmark.
    std::vector<uint32_t> idx = random_lines(n, n, 7);
    uint64_t want = 0;
    if (kind == RANDOM)
        for (uint32_t i : idx)
            want += id_of(ref[i - 1]);
    else
        for (auto &l : ref)
            want += id_of(l);
    uint64_t sum = 0;
    for (auto _ : st) {
        // A vector has no separate iterator form to compare, so SEQ and SEQ_ITER both time sum_all
        // on that side.
        if (table)
            sum = kind == SEQ ? sum_lines(h, (uint32_t)n) : kind == SEQ_ITER ? sum_iter(h, (uint32_t)n) : sum_at(h, idx);
        else
            sum = kind == RANDOM ? sum_at(ref, idx) : sum_all(ref);
        benchmark::DoNotOptimize(sum);
    }
    if (sum != want || !same(h, ref))
        st.SkipWithError("contents differ");
    ItDelete(h);
}

void register_reads()
{
    const char *kinds[] = {"sequential", "sequential_iterator", "random"};
    for (size_t n : {100000u, 1000000u})
        for (bool btree : {false, true})
            for (ReadKind k : {SEQ, SEQ_ITER, RANDOM}) {
                std::string base = std::string("read/") + kinds[k] + "/" + (btree ? "btree" : "no_index") +
                                   "/N:" + std::to_string(n) + "/";
                benchmark::RegisterBenchmark((base + "table").c_str(),
                                             [=](benchmark::State &s) { read_bench(s, n, btree, k, true); });
                benchmark::RegisterBenchmark((base + "vector").c_str(),
                                             [=](benchmark::State &s) { read_bench(s, n, btree, k, false); });
            }
}

// ---- inserts and deletes ----

enum Where { FRONT, MIDDLE, RANDOMPOS };
// Inserts start at kBase and deletes at kBase + kOps, so both work between 10000 and 11000 lines,
// only in opposite directions.
const size_t kBase = 10000, kOps = 1000;

// Returns a line number from 1. An insert has one more place than there are lines, the one behind
// the last: with 10000 lines a random insert may get 10001, a random delete at most 10000. A
// delete needs fill above 0, or the modulo would divide by zero; the runs here never fall below
// kBase. Only RANDOMPOS draws from rng.
uint32_t position(Where w, uint32_t fill, std::mt19937 &rng, bool insert)
{
    uint32_t room = insert ? fill + 1 : fill;
    switch (w) {
    case FRONT: return 1;
    case MIDDLE: return room / 2 + 1;
    default: return (uint32_t)(rng() % room) + 1;
    }
}

template <size_t L> void insdel_table(benchmark::State &st, Where w, bool insert)
{
    std::vector<Line<L>> ref;
    ItHandle h = nullptr;
    for (auto _ : st) {
        st.PauseTiming();
        // The table of the previous iteration is deleted while the clock stands, and the last one
        // is left for the comparison after the loop.
        if (h)
            ItDelete(h);
        h = ItCreate("B", L, 0);
        size_t start = insert ? kBase : kBase + kOps;
        for (uint64_t i = 0; i < start; i++)
            memcpy(ItAppLine(h), &i, 8);
        // Seeding anew in each iteration makes all of them work at the same positions. The replay
        // on ref below relies on this: it must repeat what the last iteration did.
        std::mt19937 rng(11);
        st.ResumeTiming();
        for (uint64_t k = 0; k < kOps; k++) {
            // The position follows the current fill, so the middle moves as the table grows or
            // shrinks.
            uint32_t p = position(w, ItFill(h), rng, insert);
            if (insert) {
                // New ids go on from the last one filled in, 10000 to 10999, so an inserted line
                // can't be taken for an old one when the contents are compared.
                uint64_t id = start + k;
                memcpy(ItInsLine(h, p), &id, 8);
            } else {
                ItDelLine(h, p);
            }
        }
    }
    // The same work on a vector must give the same lines.
    size_t start = insert ? kBase : kBase + kOps;
    for (uint64_t i = 0; i < start; i++)
        memcpy(ref.emplace_back().b, &i, 8);
    std::mt19937 rng(11);
    for (uint64_t k = 0; k < kOps; k++) {
        uint32_t p = position(w, (uint32_t)ref.size(), rng, insert);
        if (insert) {
            // The braces zero the whole line; without them the bytes after the id would be
            // indeterminate and the comparison over L bytes could fail.
            Line<L> l{};
            uint64_t id = start + k;
            memcpy(l.b, &id, 8);
            ref.insert(ref.begin() + (p - 1), l);
        } else {
            ref.erase(ref.begin() + (p - 1));
        }
    }
    if (!same(h, ref))
        st.SkipWithError("contents differ");
    ItDelete(h);
}

template <size_t L> void insdel_vector(benchmark::State &st, Where w, bool insert)
{
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<Line<L>> v;
        size_t start = insert ? kBase : kBase + kOps;
        for (uint64_t i = 0; i < start; i++)
            memcpy(v.emplace_back().b, &i, 8);
        std::mt19937 rng(11);
        st.ResumeTiming();
        for (uint64_t k = 0; k < kOps; k++) {
            uint32_t p = position(w, (uint32_t)v.size(), rng, insert);
            if (insert) {
                uint64_t id = start + k;
                memcpy(v.emplace(v.begin() + (p - 1))->b, &id, 8);
            } else {
                v.erase(v.begin() + (p - 1));
            }
        }
        benchmark::DoNotOptimize(v.data());
        st.PauseTiming();
        // v is destroyed at the closing brace with the clock running again, so its lines are
        // released here first. clear() alone would keep the capacity.
        v.clear();
        v.shrink_to_fit();
        st.ResumeTiming();
    }
}

// std::map keyed by position-like keys: the ordered container doing the
// same inserts and deletes at the front, in the middle or at random.
template <size_t L> void insdel_map(benchmark::State &st, Where w, bool insert)
{
    for (auto _ : st) {
        st.PauseTiming();
        std::map<int64_t, Line<L>> m;
        size_t start = insert ? kBase : kBase + kOps;
        // Keys lie 1 << 20 apart, which leaves 1048575 unused keys between neighbours for inserts.
        for (int64_t i = 0; i < (int64_t)start; i++)
            memcpy(m[i << 20].b, &i, 8);
        std::mt19937 rng(11);
        int64_t front = 0, mid = (int64_t)(start / 2) << 20;
        st.ResumeTiming();
        for (uint64_t k = 0; k < kOps; k++) {
            if (insert) {
                int64_t key = w == FRONT ? --front : w == MIDDLE ? ++mid : (int64_t)(rng() % ((uint64_t)start << 20));
                uint64_t id = start + k;
                memcpy(m[key].b, &id, 8);
            } else {
                auto it = w == FRONT ? m.begin()
                        : m.lower_bound(w == MIDDLE ? mid : (int64_t)(rng() % ((uint64_t)start << 20)));
                // erase needs an element, so a search that ends behind the last key takes the
                // first one instead.
                if (it == m.end())
                    it = m.begin();
                m.erase(it);
            }
        }
        benchmark::DoNotOptimize(m.size());
        // An insert that met an existing key would overwrite its line and leave the map one short,
        // which shows here.
        if (m.size() != (insert ? kBase + kOps : kBase))
            st.SkipWithError("wrong size");
        st.PauseTiming();
        m.clear();
        st.ResumeTiming();
    }
}

template <size_t L> void register_insdel()
{
    const char *where[] = {"front", "middle", "random"};
    for (bool insert : {true, false})
        for (Where w : {FRONT, MIDDLE, RANDOMPOS}) {
            std::string base = std::string(insert ? "insert" : "delete") + "/" + where[w] + "/L:" + std::to_string(L) + "/";
            benchmark::RegisterBenchmark((base + "table").c_str(), [=](benchmark::State &s) { insdel_table<L>(s, w, insert); });
            benchmark::RegisterBenchmark((base + "vector").c_str(), [=](benchmark::State &s) { insdel_vector<L>(s, w, insert); });
            benchmark::RegisterBenchmark((base + "map").c_str(), [=](benchmark::State &s) { insdel_map<L>(s, w, insert); });
        }
}

// ---- hashed tables ----

const AbHashKey kKey[1] = {{0, 0, 0, 0, 8, {0, 0}}};

// The finds and deletes pass the address of a bare 8-byte key, while inserts pass a whole line, so
// key must stay the first member.
struct HashLine {
    uint64_t key;
    uint64_t payload;
};

// The multiplier is odd, so modulo 2^64 different i give different keys. Hence n inserts make n
// lines, and the key of an index that was never inserted can't be found.
uint64_t hkey(uint64_t i) { return i * 0x9E3779B97F4A7C15ull; }

ItHandle hash_table(size_t n)
{
    ItHandle h = ItCreate("H", sizeof(HashLine), 0);
    tsv_set_kind(h, TSV_KIND_HASHED);
    for (uint64_t i = 0; i < n; i++) {
        HashLine l{hkey(i), i};
        // The key is looked up from l, then the whole line, key included, is copied to the place
        // returned.
        memcpy(ab_tnewHash(h, kKey, 1, &l), &l, sizeof(l));
    }
    return h;
}

std::unordered_map<uint64_t, uint64_t> hash_map(size_t n)
{
    std::unordered_map<uint64_t, uint64_t> m;
    for (uint64_t i = 0; i < n; i++)
        m.emplace(hkey(i), i);
    return m;
}

enum HashOp { H_INSERT, H_HIT, H_MISS, H_DELETE };

// The finds, each side in a function of its own like the read loops: the
// payloads of the keys hkey(p + shift) that are there, added up.
__attribute__((noinline)) uint64_t sum_found(ItHandle h, const std::vector<uint64_t> &probes, uint64_t shift)
{
    uint64_t sum = 0;
    for (uint64_t p : probes) {
        uint64_t k = hkey(p + shift);
        uint32_t slot;
        int found;
        ab_hsFind(h, kKey, 1, &k, &slot, &found);
        // slot is used only if the key was found; a miss adds nothing to the sum.
        if (found)
            sum += ((HashLine *)ab_tgetPhys(h, slot))->payload;
    }
    return sum;
}

// Adding up the hashes makes each result count, so the compiler can't drop the calls.
__attribute__((noinline)) uint64_t sum_hashes(const std::vector<uint64_t> &probes)
{
    uint64_t sum = 0;
    for (uint64_t p : probes) {
        uint64_t k = hkey(p);
        sum += ab_HashJenkin(&k, 8, 0);
    }
    return sum;
}

__attribute__((noinline)) uint64_t sum_found(const std::unordered_map<uint64_t, uint64_t> &m,
                                             const std::vector<uint64_t> &probes, uint64_t shift)
{
    uint64_t sum = 0;
    for (uint64_t p : probes) {
        auto it = m.find(hkey(p + shift));
        if (it != m.end())
            sum += it->second;
    }
    return sum;
}

void hash_bench(benchmark::State &st, HashOp op, bool table, size_t kHashN)
{
    std::vector<uint64_t> probes(kHashN);
    std::mt19937 rng(3);
    for (auto &p : probes)
        p = rng() % kHashN;
    uint64_t sum = 0, want = 0;
    // Line i carries payload i, so a hit on probe p adds p, and a probe drawn twice counts twice.
    // For misses want stays 0.
    if (op == H_HIT)
        for (uint64_t p : probes)
            want += p;
    for (auto _ : st) {
        sum = 0;
        if (op == H_INSERT) {
            if (table) {
                ItHandle h = hash_table(kHashN);
                sum = ItFill(h);
                st.PauseTiming();
                ItDelete(h);
                st.ResumeTiming();
            } else {
                auto m = hash_map(kHashN);
                sum = m.size();
                st.PauseTiming();
                m.clear();
                st.ResumeTiming();
            }
            want = kHashN;
        } else if (op == H_DELETE) {
            st.PauseTiming();
            ItHandle h = table ? hash_table(kHashN) : nullptr;
            auto m = table ? std::unordered_map<uint64_t, uint64_t>() : hash_map(kHashN);
            st.ResumeTiming();
            for (uint64_t i = 0; i < kHashN; i++) {
                uint64_t k = hkey(i);
                // Each delete should report one line removed, so the sum reaches kHashN only if
                // every key was there exactly once.
                sum += table ? (uint64_t)ab_tdelHash(h, kKey, 1, &k) : m.erase(k);
            }
            want = kHashN;
            st.PauseTiming();
            if (table) {
                if (ItFill(h) != 0)
                    st.SkipWithError("table not empty");
                ItDelete(h);
            }
            st.ResumeTiming();
        } else {
            static std::map<size_t, ItHandle> tables;
            static std::map<size_t, std::unordered_map<uint64_t, uint64_t>> maps;
            ItHandle h = nullptr;
            std::unordered_map<uint64_t, uint64_t> *mp = nullptr;
            if (table) {
                if (tables[kHashN] == nullptr)
                    tables[kHashN] = hash_table(kHashN);
                h = tables[kHashN];
            } else {
                if (maps[kHashN].empty())
                    maps[kHashN] = hash_map(kHashN);
                mp = &maps[kHashN];
            }
            // Probes lie in 0..kHashN-1, so shifted ones lie in kHashN..2*kHashN-1, indices never
            // inserted. With 1000 lines probe 42 looks for hkey(1042) and misses.
            uint64_t shift = op == H_HIT ? 0 : kHashN;
            sum = table ? sum_found(h, probes, shift) : sum_found(*mp, probes, shift);
        }
        benchmark::DoNotOptimize(sum);
    }
    if (sum != want)
        st.SkipWithError("contents differ");
}

void register_hashed()
{
    const char *names[] = {"insert", "find_hit", "find_miss", "delete"};
    for (size_t n : {1000u, 100000u})
        for (HashOp op : {H_INSERT, H_HIT, H_MISS, H_DELETE}) {
            std::string base = std::string("hashed/") + names[op] + "/N:" + std::to_string(n) + "/";
            benchmark::RegisterBenchmark((base + "table").c_str(), [=](benchmark::State &s) { hash_bench(s, op, true, n); });
            benchmark::RegisterBenchmark((base + "unordered_map").c_str(),
                                         [=](benchmark::State &s) { hash_bench(s, op, false, n); });
        }
}

// ---- instruction counts and paired timings ----

// The measured loops of one read or find case (a benchmark name without its
// last part, such as read/sequential/no_index/N:100000), both sides ready.
struct LoopCase {
    bool read = false, ok = false;
    // hashed/hash_only: the table's side only computes the lookup2 hash of
    // each key (what every find must do first), against the map's finds.
    bool hashOnly = false;
    ReadKind kind = SEQ;
    size_t n = 0;
    ItHandle h = nullptr;
    std::vector<Line<8>> ref;
    std::vector<uint32_t> idx;
    std::vector<uint64_t> probes;
    uint64_t shift = 0;
    std::unordered_map<uint64_t, uint64_t> m;

    explicit LoopCase(const std::string &base)
    {
        std::vector<std::string> part;
        // Splits at the slashes: hashed/find_hit/N:1000 gives three parts. Letting a reach size()
        // keeps an empty last part, so an empty name gives one empty part, matches no case and
        // leaves ok false.
        for (size_t a = 0, b; a <= base.size(); a = b + 1) {
            b = base.find('/', a);
            if (b == std::string::npos)
                b = base.size();
            part.push_back(base.substr(a, b - a));
        }
        // Takes the number after the colon, 1000 from N:1000. Without a colon npos + 1 wraps to 0
        // and the whole part is read as the number.
        auto size_of = [](const std::string &p) { return (size_t)std::stoul(p.substr(p.find(':') + 1)); };
        if (part.size() == 4 && part[0] == "read") {
            read = ok = true;
            kind = part[1] == "sequential" ? SEQ : part[1] == "sequential_iterator" ? SEQ_ITER : RANDOM;
            n = size_of(part[3]);
            h = read_table(n, part[2] == "btree", ref);
            idx = random_lines(n, n, 7);
        } else if (part.size() == 3 && part[0] == "hashed" &&
                   (part[1] == "find_hit" || part[1] == "find_miss" || part[1] == "hash_only")) {
            ok = true;
            hashOnly = part[1] == "hash_only";
            n = size_of(part[2]);
            shift = part[1] == "find_miss" ? n : 0;
            probes.resize(n);
            // Same seed and range as in hash_bench, so the probes are the same.
            std::mt19937 rng(3);
            for (auto &p : probes)
                p = rng() % n;
            h = hash_table(n);
            m = hash_map(n);
        }
    }
    ~LoopCase() { ItDelete(h); }
    // The destructor deletes h, so a copy would delete the same table a second time.
    LoopCase(const LoopCase &) = delete;
    LoopCase &operator=(const LoopCase &) = delete;

    // One pass of the table's loop or of the standard container's.
    uint64_t run(bool table) const
    {
        // hash_only replaces the table's side alone; the map's side falls through to its ordinary
        // finds.
        if (!read && table && hashOnly)
            return sum_hashes(probes);
        if (!read)
            return table ? sum_found(h, probes, shift) : sum_found(m, probes, shift);
        if (table)
            return kind == SEQ ? sum_lines(h, (uint32_t)n) : kind == SEQ_ITER ? sum_iter(h, (uint32_t)n) : sum_at(h, idx);
        return kind == RANDOM ? sum_at(ref, idx) : sum_all(ref);
    }
};

// `bench_tables --count CASE` runs the measured loop of one read or find case
// (a benchmark name such as read/sequential/no_index/N:100000/table) twice,
// as two iterations of the benchmark would, and prints the lines (or finds)
// it made. Under callgrind with --toggle-collect='*::sum_*)' only these loops
// count; bench/run_tables.sh divides their instructions by that number.
int count_case(const std::string &name)
{
    size_t cut = name.rfind('/');
    // A name without a slash gives an empty base, which LoopCase turns down through ok.
    LoopCase c(name.substr(0, cut == std::string::npos ? 0 : cut));
    if (!c.ok || cut == std::string::npos) {
        fprintf(stderr, "bench_tables: no count for case %s\n", name.c_str());
        return 2;
    }
    // Any last part but "table" selects the standard container, so vector and unordered_map both
    // work here.
    bool table = name.substr(cut + 1) == "table";
    uint64_t sum = 0;
    for (int pass = 0; pass < 2; pass++)
        sum += c.run(table);
    benchmark::DoNotOptimize(sum);
    // Each pass handles n lines or n probes, so two passes over N:100000 print 200000.
    printf("%llu\n", (unsigned long long)(2 * c.n));
    return 0;
}

// `bench_tables --paired CASE PAIRS` times one pass of the table's loop and
// one of the standard container's, back to back, PAIRS times (which side
// goes first alternates), and prints the case, the pairs, the median of the
// pairs' ratios, the ratio of the two fastest passes and the median times
// in ns. A change of the machine's load falls on both passes of a pair
// alike, and the median leaves out the pairs that another process broke
// into.
int paired_case(const std::string &base, int pairs)
{
    LoopCase c(base);
    if (!c.ok || pairs < 1) {
        fprintf(stderr, "bench_tables: no pairs for case %s\n", base.c_str());
        return 2;
    }
    auto pass = [&c](bool table) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t sum = c.run(table);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(sum);
        return std::chrono::duration<double, std::nano>(t1 - t0).count();
    };
    // One pass of each side goes unrecorded, so that the cost of first touching the data doesn't
    // fall on the first pair.
    pass(true);
    pass(false);
    std::vector<double> ratio, tt, to;
    for (int i = 0; i < pairs; i++) {
        double a, b;
        if (i % 2 == 0) {
            a = pass(true);
            b = pass(false);
        } else {
            b = pass(false);
            a = pass(true);
        }
        // Table over container: 3 ms against 2 ms gives 1.5, so values above 1 mean the table is
        // slower.
        ratio.push_back(a / b);
        tt.push_back(a);
        to.push_back(b);
    }
    // Takes a copy, so sorting leaves the caller's order alone. An even count averages the two
    // middle values: 1, 2, 3, 10 gives 2.5. The vector must not be empty, which the check on pairs
    // ensures.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    // The two minima may come from different pairs, unlike the ratios above.
    double best = *std::min_element(tt.begin(), tt.end()) / *std::min_element(to.begin(), to.end());
    printf("%s\t%d\t%.4f\t%.4f\t%.0f\t%.0f\n", base.c_str(), pairs, median(ratio), best, median(tt), median(to));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Both modes return before benchmark::Initialize sees the arguments. The argument count must
    // match exactly, or the normal benchmarks run.
    if (argc == 3 && std::string(argv[1]) == "--count")
        return count_case(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--paired")
        return paired_case(argv[2], atoi(argv[3]));
    // Every line size must be at least 8, since each line starts with an 8-byte id.
    register_appends<8>();
    register_appends<250>();
    register_appends<1000>();
    register_reads();
    register_insdel<8>();
    register_insdel<250>();
    register_hashed();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
