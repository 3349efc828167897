// Every 256-byte table between SAP code pages, against a second source that
// the generator (glibc iconv) does not use: Python's codecs, and ICU's
// converters (uconv) for the three EBCDIC code pages Python lacks.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "python_oracle.h"
#include "rscptab.h"

namespace {

struct Table {
    const char *from, *to;
    const unsigned char *bytes;
};

#define T(s, d) {#s, #d, t_##s##_to_##d}
const Table kTables[] = {
    T(1100, 0100), T(1100, 0120), T(1100, 1127), T(1100, 1151), T(0100, 1100), T(0100, 0120), T(0100, 1103),
    T(0120, 1100), T(0120, 0100), T(0120, 1127), T(0120, 1151), T(1127, 1100), T(1127, 0120), T(1151, 1100),
    T(1103, 0100), T(1151, 0120), T(1401, 0410), T(1401, 1404), T(0410, 1401), T(0410, 1404), T(1404, 1401),
    T(1404, 0410), T(1610, 0610), T(0610, 1610), T(1800, 0800), T(1800, 1804), T(0800, 1800), T(1804, 1800),
    T(1700, 0700), T(1700, 1704), T(1700, 1703), T(0700, 1700), T(0700, 1704), T(0700, 1703), T(1704, 1700),
    T(1704, 0700), T(1703, 1700), T(1703, 0700), T(1500, 0500), T(1500, 1504), T(1500, 1503), T(0500, 1500),
    T(0500, 1504), T(0500, 1503), T(1504, 1500), T(1504, 0500), T(1503, 1500), T(1503, 0500), T(8600, 0860),
    T(0860, 8600), T(1900, 1904), T(1904, 1900), T(8700, 8704), T(8704, 8700),
};
#undef T

// The published code page each SAP code page stands for, named as the
// second source knows it ("icu:" = an ICU converter).
const char *const kCodePages[][2] = {
    {"1100", "latin_1"},   {"0100", "cp500"},     {"0120", "cp273"},     {"1127", "mac_roman"},
    {"1103", "cp850"},     {"1151", "cp850"},     {"1401", "iso8859_2"}, {"1404", "cp1250"},
    {"0410", "icu:ibm-870_P100-1995"},            {"1610", "iso8859_9"}, {"0610", "cp1026"},
    {"1800", "iso8859_8"}, {"1804", "cp1255"},    {"0800", "cp424"},     {"1700", "iso8859_7"},
    {"1704", "cp1253"},    {"1703", "cp869"},     {"0700", "cp875"},     {"1500", "iso8859_5"},
    {"1504", "cp1251"},    {"1503", "cp866"},     {"0500", "icu:ibm-1025_P100-1995"},
    {"8600", "tis_620"},   {"0860", "icu:ibm-1160_P100-1999"},           {"1900", "iso8859_4"},
    {"1904", "cp1257"},    {"8700", "iso8859_6"}, {"8704", "cp1256"},
};

// Known differences between the two sources: code page, byte, the character
// glibc gives it (the tables follow glibc), the one the second source gives
// ("-": undefined). Each must still be a difference, or the test says so.
const char *const kKnownDifferences[][4] = {
    {"cp273", "BC", "00AF", "203E"},       // macron / overline
    {"mac_roman", "C6", "0394", "2206"},   // Greek delta / increment (in no other table)
    {"mac_roman", "F0", "E01E", "F8FF"},   // Apple logo: private-use points differ
    {"icu:ibm-870_P100-1995", "B0", "00B7", "02D9"},   // middle dot / dot above
    {"cp1026", "9D", "02DB", "00B8"},      // ogonek / cedilla
    {"cp1026", "BC", "2014", "00AF"},      // em dash / macron
    {"cp424", "78", "21D4", "2017"},       // double arrow / double low line
    {"cp424", "8F", "-", "00B1"},          // plus-minus only in Python's table
    {"cp875", "6A", "-", "007C"},
    {"cp875", "74", "2207", "00A0"},       // nabla / no-break space
    {"cp875", "DC", "-", "001A"},          // Python maps six bytes to SUB
    {"cp875", "DD", "00B7", "0387"},       // middle dot / Greek ano teleia
    {"cp875", "E1", "-", "001A"},
    {"cp875", "EC", "-", "001A"},
    {"cp875", "ED", "-", "001A"},
    {"cp875", "FC", "-", "001A"},
    {"cp875", "FD", "-", "001A"},
};
// And a range: glibc's TIS-620 leaves 0x80 to 0x9F undefined, Python's gives
// them the C1 controls U+0080 to U+009F.

const char *kScript = R"PY(
import re, subprocess, sys

cps, diffs, pairs = {}, {}, []
for line in sys.stdin:
    w = line.split()
    if w[0] == 'CP':
        cps[w[1]] = w[2]
    elif w[0] == 'DIFF':
        ch = lambda x: None if x == '-' else chr(int(x, 16))
        diffs[(w[1], int(w[2], 16))] = (ch(w[3]), ch(w[4]))
    elif w[0] == 'PAIR':
        pairs.append((w[1], w[2]))
    elif w[0] == 'GENERATED':
        for name in re.findall(r'unsigned char (t_\d{4}_to_\d{4})\[256\]', open(w[1]).read()):
            print('GEN', name)

def icu_decode(name):
    def run(data):
        r = subprocess.run(['uconv', '-f', name, '-t', 'UTF-32BE', '--to-callback', 'stop'],
                           input=data, capture_output=True)
        if r.returncode != 0:
            return None
        return [chr(int.from_bytes(r.stdout[i:i + 4], 'big')) for i in range(0, len(r.stdout), 4)]
    whole = run(bytes(range(256)))
    if whole is not None and len(whole) == 256:
        return whole
    out = []
    for b in range(256):
        one = run(bytes([b]))
        out.append(one[0] if one is not None and len(one) == 1 else None)
    return out

sources = {}
def source(name):
    if name in sources:
        return sources[name]
    if name.startswith('icu:'):
        dec = icu_decode(name[4:])
        inverse = {}
        for b, c in enumerate(dec):
            if c is not None:
                inverse.setdefault(c, []).append(b)
        def encode(c):
            bs = inverse.get(c)
            if bs is None or len(bs) == 1:
                return bs and bs[0]
            # A character with two codes: ask ICU which one it writes.
            r = subprocess.run(['uconv', '-f', 'UTF-8', '-t', name[4:], '--from-callback', 'stop'],
                               input=c.encode(), capture_output=True)
            return r.stdout[0] if r.returncode == 0 and len(r.stdout) == 1 else None
    else:
        dec = []
        for b in range(256):
            try:
                dec.append(bytes([b]).decode(name))
            except UnicodeDecodeError:
                dec.append(None)
        def encode(c):
            try:
                e = c.encode(name)
            except UnicodeEncodeError:
                return None
            return e[0] if len(e) == 1 else None
    mine = {b: d for (n, b), d in diffs.items() if n == name}
    for b, (first, second) in mine.items():
        if dec[b] != second:
            print('STALE', name, '%02X' % b)
        dec[b] = first
    def enc(c):
        for b, (first, second) in mine.items():
            if c == first:
                return b
        b = encode(c)
        if b is None or b not in mine:
            return b
        # The second source writes c as a byte that glibc reads otherwise:
        # take another byte that both read as c.
        return next((x for x in range(256) if dec[x] == c), None)
    sources[name] = (dec, enc)
    return sources[name]

for s, d in pairs:
    dec, _ = source(cps[s])
    _, enc = source(cps[d])
    hash_d = enc('#')
    t = []
    for b in range(256):
        c = dec[b]
        if b == 0 or c is None:
            t.append(b)                 # undefined in the source: keeps its value
        else:
            e = enc(c)
            t.append(hash_d if e is None else e)
    print('TABLE', s, d, bytes(t).hex())
)PY";

}  // namespace

TEST(CodePageTables, EveryGeneratedTableAgreesWithASecondSource)
{
    std::vector<std::string> in;
    for (auto &cp : kCodePages)
        in.push_back(std::string("CP ") + cp[0] + " " + cp[1]);
    for (auto &d : kKnownDifferences)
        in.push_back(std::string("DIFF ") + d[0] + " " + d[1] + " " + d[2] + " " + d[3]);
    for (int b = 0x80; b <= 0x9F; b++) {
        char line[64];
        snprintf(line, sizeof line, "DIFF tis_620 %02X - %04X", b, b);
        in.push_back(line);
    }
    for (const Table &t : kTables)
        in.push_back(std::string("PAIR ") + t.from + " " + t.to);
    in.push_back("GENERATED " TARVEX_SOURCE_DIR "/src/krn/rscp/rscptab.cpp");

    std::vector<std::string> out = RunPython(kScript, in);
    std::set<std::string> listed;
    for (const Table &t : kTables)
        listed.insert(std::string("t_") + t.from + "_to_" + t.to);
    std::map<std::string, std::string> want;
    size_t generated = 0;
    for (const std::string &l : out) {
        std::istringstream w(l);
        std::string kind, a, b, hex;
        w >> kind >> a >> b >> hex;
        if (kind == "GEN") {
            generated++;
            EXPECT_TRUE(listed.count(a)) << a << " is generated but not checked here";
        } else if (kind == "STALE") {
            ADD_FAILURE() << "known difference " << a << " byte " << b << " no longer differs";
        } else if (kind == "TABLE") {
            want[a + b] = hex;
        }
    }
    EXPECT_EQ(generated, sizeof kTables / sizeof kTables[0]);
    ASSERT_EQ(want.size(), sizeof kTables / sizeof kTables[0]) << "the second source gave no answer";

    for (const Table &t : kTables) {
        // 0 at positions 1 to 255 stands for the byte itself.
        unsigned char full[256];
        for (int b = 0; b < 256; b++)
            full[b] = t.bytes[b] != 0 || b == 0 ? t.bytes[b] : (unsigned char)b;
        std::string got = ToHex(full, 256), exp = want[std::string(t.from) + t.to];
        for (int b = 0; b < 256; b++)
            EXPECT_EQ(got.substr(2 * b, 2), exp.substr(2 * b, 2))
                << "t_" << t.from << "_to_" << t.to << " byte " << std::hex << b;
    }
}
