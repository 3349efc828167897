// Fuzz target: the UTF-7, UTF-8 and UTF-16 decoders with small outputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "rscpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t room = data[0] % 64;
    const SAP_UTF8 *begin = data + 1, *end = data + size;
    std::vector<SAP_U2> u2(room + 1);
    std::vector<SAP_U4> u4(room + 1);
    std::vector<SAP_UTF8> u8(room * 6 + 1);

    const SAP_UTF8 *in = begin;
    SAP_U2 *o2 = u2.data();
    Utf7nToU2n(&in, end, &o2, u2.data() + room);
    in = begin;
    SAP_U4 *o4 = u4.data();
    Utf7aToU4a(&in, end, &o4, u4.data() + room);
    in = begin;
    o4 = u4.data();
    Utf8nToU4n(&in, end, &o4, u4.data() + room);
    in = begin;
    o2 = u2.data();
    Utf8nToUtf16n(&in, end, &o2, u2.data() + room);
    in = begin;
    o2 = u2.data();
    Utf8nToU2n(&in, end, &o2, u2.data() + room);

    std::vector<SAP_U2> units((size - 1) / 2);
    for (size_t i = 0; i < units.size(); i++)
        units[i] = (SAP_U2)(begin[2 * i] | begin[2 * i + 1] << 8);
    const SAP_U2 *i2 = units.data();
    o4 = u4.data();
    Utf16nToU4n(&i2, units.data() + units.size(), &o4, u4.data() + room);
    i2 = units.data();
    SAP_UTF8 *o8 = u8.data();
    Utf16nToUtf8n(&i2, units.data() + units.size(), &o8, u8.data() + u8.size() - 1);
    i2 = units.data();
    o8 = u8.data();
    U2nToUtf7n(&i2, units.data() + units.size(), &o8, u8.data() + u8.size() - 1, data[0] & 1, data[0] & 2);
    return 0;
}
