// Fuzz target: the UTF-7, UTF-8, UTF-16 and UCS-4 converters, each on the
// input bytes (as bytes, as 16-bit units and as 32-bit values).
//   [room and flags] [data...]
// The low six bits of the first byte are a small output room, bit 6 writes
// the optional UTF-7 characters directly, bit 7 ends every UTF-7 run with
// "-". Each converter runs with ample room, with exactly the room its whole
// output takes, with one unit less, and with the small room; every output
// area is a heap block of exactly that size, so a write past it is caught.
// What an encoder wrote, its decoder must give back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rscpu.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

template <typename T>
struct Heap {  // exactly n elements
    T *p;
    explicit Heap(size_t n) : p(static_cast<T *>(malloc(n * sizeof(T)))) {}
    ~Heap() { free(p); }
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;
};

template <typename O>
struct Out {
    int rc;
    size_t used;  // input elements converted
    std::vector<O> out;
};

template <typename I, typename O, typename F>
Out<O> Run(F f, const std::vector<I> &in, size_t room)
{
    Heap<I> src(in.size());
    if (!in.empty())
        memcpy(src.p, in.data(), in.size() * sizeof(I));
    Heap<O> dst(room);
    const I *ip = src.p;
    O *op = dst.p;
    int rc = f(&ip, src.p + in.size(), &op, dst.p + room);
    Check(ip >= src.p && ip <= src.p + in.size() && op >= dst.p && op <= dst.p + room);
    Check(rc == 0 || rc == RSCPETOOLONG || rc == RSCPEODATA || rc == RSCPEINVAL);
    return {rc, size_t(ip - src.p), std::vector<O>(dst.p, op)};
}

template <typename O>
bool IsPrefix(const std::vector<O> &a, const std::vector<O> &b)
{
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The whole output, checked against exactly its room, one unit less and the
// small room. A stopped converter's output is a prefix of the whole one,
// except for UTF-7 output, which closes its open run (prefix false).
template <typename I, typename O, typename F>
Out<O> Convert(F f, const std::vector<I> &in, size_t small, bool prefix)
{
    Out<O> full = Run<I, O>(f, in, in.size() * 8 + 8);
    Check(full.rc != RSCPETOOLONG && (full.rc != 0 || full.used == in.size()));
    // A UTF-7 encoder stopped by a value it refuses closes its run with what
    // fits, while a run stays open only with room to close it after a stop
    // for a full area: its exact room is more than its output.
    if (prefix || full.rc != RSCPEINVAL) {
        Out<O> exact = Run<I, O>(f, in, full.out.size());
        Check(exact.rc == full.rc && exact.used == full.used && exact.out == full.out);
        if (!full.out.empty()) {
            Out<O> less = Run<I, O>(f, in, full.out.size() - 1);
            Check(less.rc == RSCPETOOLONG && less.used < full.used);
        }
    }
    Out<O> some = Run<I, O>(f, in, small);
    Check(some.used <= full.used);
    if (prefix)
        Check(IsPrefix(some.out, full.out) && (some.rc != 0 || some.out == full.out));
    return full;
}

template <typename T>
std::vector<T> Head(const std::vector<T> &v, size_t n)
{
    return std::vector<T>(v.begin(), v.begin() + long(n));
}

template <typename A, typename B>
bool SameValues(const std::vector<A> &a, const std::vector<B> &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](A x, B y) { return uint32_t(x) == uint32_t(y); });
}

using Bytes = std::vector<SAP_UTF8>;
using U2s = std::vector<SAP_U2>;
using U4s = std::vector<SAP_U4>;

// What a UTF-7 encoder wrote decodes to exactly the input it consumed.
template <typename U>
void Utf7GivesBack(const Out<SAP_UTF8> &enc, const std::vector<U> &in)
{
    Out<SAP_U4> back = Run<SAP_UTF8, SAP_U4>(Utf7aToU4a, enc.out, enc.out.size());
    Check(back.rc == 0 && back.used == enc.out.size() && SameValues(back.out, Head(in, enc.used)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t small = data[0] % 64;
    int optionalDirect = (data[0] & 64) != 0, verbose = (data[0] & 128) != 0;
    Bytes bytes(data + 1, data + size);
    U2s units(bytes.size() / 2);
    for (size_t i = 0; i < units.size(); i++)
        units[i] = SAP_U2(bytes[2 * i] | bytes[2 * i + 1] << 8);
    U4s values(bytes.size() / 4);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = SAP_U4(bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | uint32_t(bytes[4 * i + 3]) << 24);
    auto toUtf7 = [&](const SAP_U2 **in, const SAP_U2 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd) {
        return U2nToUtf7n(in, inEnd, out, outEnd, optionalDirect, verbose);
    };
    auto u4ToUtf7 = [&](const SAP_U4 **in, const SAP_U4 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd) {
        return U4nToUtf7n(in, inEnd, out, outEnd, optionalDirect, verbose);
    };

    // UTF-8 decoded three ways, encoded back and decoded again.
    Out<SAP_U4> v = Convert<SAP_UTF8, SAP_U4>(Utf8nToU4n, bytes, small, true);
    Check(v.rc == 0 || v.rc == RSCPEODATA);
    Out<SAP_UTF8> y = Convert<SAP_U4, SAP_UTF8>(U4nToUtf8n, v.out, small, true);
    Check(y.rc == 0 && Run<SAP_UTF8, SAP_U4>(Utf8nToU4n, y.out, y.out.size()).out == v.out);

    Out<SAP_U2> u16 = Convert<SAP_UTF8, SAP_U2>(Utf8nToUtf16n, bytes, small, true);
    Check(u16.used == v.used);
    y = Convert<SAP_U2, SAP_UTF8>(Utf16nToUtf8n, u16.out, small, true);
    Check(y.rc == 0 && Run<SAP_UTF8, SAP_U2>(Utf8nToUtf16n, y.out, y.out.size()).out == u16.out);

    Out<SAP_U2> u2 = Convert<SAP_UTF8, SAP_U2>(Utf8nToU2n, bytes, small, true);
    Check(u2.used == v.used);
    y = Convert<SAP_U2, SAP_UTF8>(U2nToUtf8n, u2.out, small, true);
    Check(y.rc == 0 && Run<SAP_UTF8, SAP_U2>(Utf8nToU2n, y.out, y.out.size()).out == u2.out);

    // 16-bit units: UTF-16 to UCS-4 and UTF-8 and back give the same units,
    // unpaired surrogates included; single units through UTF-8 as well.
    v = Convert<SAP_U2, SAP_U4>(Utf16nToU4n, units, small, true);
    Check(v.rc == 0 && Run<SAP_U4, SAP_U2>(U4nToUtf16n, v.out, units.size()).out == units);
    Convert<SAP_U4, SAP_U2>(U4nToUtf16n, v.out, small, true);
    y = Convert<SAP_U2, SAP_UTF8>(Utf16nToUtf8n, units, small, true);
    Check(Run<SAP_UTF8, SAP_U2>(Utf8nToUtf16n, y.out, units.size()).out == units);
    y = Convert<SAP_U2, SAP_UTF8>(U2nToUtf8n, units, small, true);
    Check(Run<SAP_UTF8, SAP_U2>(Utf8nToU2n, y.out, units.size()).out == units);

    // UTF-7: the units encoded and decoded, the bytes decoded, encoded and
    // decoded again; what a stopped encoder wrote decodes as well.
    y = Convert<SAP_U2, SAP_UTF8>(toUtf7, units, small, false);
    Check(y.rc == 0);
    Utf7GivesBack(y, units);
    Check(Run<SAP_UTF8, SAP_U2>(Utf7nToU2n, y.out, units.size()).out == units);
    Utf7GivesBack(Run<SAP_U2, SAP_UTF8>(toUtf7, units, small), units);

    Out<SAP_U2> w = Convert<SAP_UTF8, SAP_U2>(Utf7nToU2n, bytes, small, true);
    Check(w.used == bytes.size() && SameValues(Convert<SAP_UTF8, SAP_U4>(Utf7aToU4a, bytes, small, true).out, w.out));
    y = Convert<SAP_U2, SAP_UTF8>(toUtf7, w.out, small, false);
    Utf7GivesBack(y, w.out);

    // 32-bit values: UTF-7 up to the first value it refuses, UTF-8 with the
    // values beyond 31 bits as U+FFFD.
    y = Convert<SAP_U4, SAP_UTF8>(u4ToUtf7, values, small, false);
    Check(y.rc == 0 || (y.rc == RSCPEINVAL && values[y.used] >= 0xFFFD));
    Utf7GivesBack(y, values);
    Utf7GivesBack(Run<SAP_U4, SAP_UTF8>(u4ToUtf7, values, small), values);
    y = Convert<SAP_U4, SAP_UTF8>(U4nToUtf8n, values, small, true);
    U4s expect(values);
    for (SAP_U4 &e : expect)
        if (e > 0x7FFFFFFFu)
            e = 0xFFFD;
    Check(y.rc == 0 && Run<SAP_UTF8, SAP_U4>(Utf8nToU4n, y.out, values.size()).out == expect);
    return 0;
}
