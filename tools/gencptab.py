#!/usr/bin/env python3
"""Generate the one-byte code-page tables of the runtime (src/krn/rscp/rscptab.cpp).

Every table is computed with the C library's iconv (glibc), byte by byte:
  - the EBCDIC unit tables rscpuc2_E2U / rscpuc2_U2E (IBM 500 <-> ISO 8859-1)
    with the one-byte build's blanking rules,
  - the dump display tables ct_ascii_to_ebcdic / ct_ebcdic_to_ascii
    (IBM 273 <-> ISO 8859-1) with the display rules,
  - the 256-byte tables t_XXXX_to_YYYY between SAP code pages, each SAP code
    page standing for the published code page named in CODEPAGES.

A source byte that its code page leaves undefined keeps its value (stored as 0,
which the runtime completes to identity); a character that the destination
lacks becomes the destination's "#".

Run from the repository root:  python3 tools/gencptab.py > src/krn/rscp/rscptab.cpp
"""
import ctypes
import ctypes.util
import sys

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                       ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
libc.iconv_close.argtypes = [ctypes.c_void_p]

ICONV_FAIL = ctypes.c_size_t(-1).value


def conv(src, dst, data):
    """Convert bytes with glibc iconv; None when iconv refuses them."""
    cd = libc.iconv_open(dst.encode(), src.encode())
    if cd == ICONV_FAIL or cd is None:
        raise SystemExit("iconv does not know %s -> %s" % (src, dst))
    inbuf = ctypes.create_string_buffer(data, len(data))
    outbuf = ctypes.create_string_buffer(64)
    inp = ctypes.c_char_p(ctypes.addressof(inbuf))
    outp = ctypes.c_char_p(ctypes.addressof(outbuf))
    inleft = ctypes.c_size_t(len(data))
    outleft = ctypes.c_size_t(64)
    r = libc.iconv(cd, ctypes.byref(inp), ctypes.byref(inleft), ctypes.byref(outp), ctypes.byref(outleft))
    if r != ICONV_FAIL:
        # Flush the converter: some hold a character back (glibc's CP1255
        # keeps a base letter while it waits for combining marks) and give
        # it out only here.
        r = libc.iconv(cd, None, None, ctypes.byref(outp), ctypes.byref(outleft))
    libc.iconv_close(cd)
    if r == ICONV_FAIL or inleft.value != 0:
        return None
    return outbuf.raw[:64 - outleft.value]


def byte_map(src, dst):
    """256 entries: destination byte, or None (undefined in src), or -1 (missing in dst)."""
    out = []
    for b in range(256):
        u = conv(src, "UCS-4BE", bytes([b]))
        if u is None:
            out.append(None)
            continue
        d = conv(src, dst, bytes([b]))
        out.append(d[0] if d is not None and len(d) == 1 else -1)
    return out


# SAP code page -> published code page (family, region) used as its source.
CODEPAGES = {
    "1100": "ISO-8859-1",   # ISO 8859-1, Western Europe and America
    "0100": "IBM500",       # IBM EBCDIC 500, international (mainframe)
    "0120": "IBM273",       # IBM EBCDIC 273, Germany/Austria (AS/400)
    "1127": "MACINTOSH",    # Apple Roman, Western Europe
    "1103": "IBM850",       # IBM PC 850, Western Europe
    "1151": "IBM850",       # IBM PC 850, Western Europe
    "1401": "ISO-8859-2",   # ISO 8859-2, Eastern Europe
    "1404": "CP1250",       # Microsoft Windows-1250, Eastern Europe
    "0410": "IBM870",       # IBM EBCDIC 870, Latin-2 multilingual (AS/400)
    "1610": "ISO-8859-9",   # ISO 8859-9, Turkish
    "0610": "IBM1026",      # IBM EBCDIC 1026, Turkish (AS/400)
    "1800": "ISO-8859-8",   # ISO 8859-8, Hebrew
    "1804": "CP1255",       # Microsoft Windows-1255, Hebrew
    "0800": "IBM424",       # IBM EBCDIC 424, Hebrew (AS/400)
    "1700": "ISO-8859-7",   # ISO 8859-7, Greek
    "1704": "CP1253",       # Microsoft Windows-1253, Greek
    "1703": "IBM869",       # IBM PC 869, Greek
    "0700": "IBM875",       # IBM EBCDIC 875, Greek (AS/400)
    "1500": "ISO-8859-5",   # ISO 8859-5, Cyrillic
    "1504": "CP1251",       # Microsoft Windows-1251, Cyrillic
    "1503": "CP866",        # IBM PC 866, Cyrillic
    "0500": "IBM1025",      # IBM EBCDIC 1025, Cyrillic (AS/400)
    "8600": "TIS-620",      # TIS 620, Thai
    "0860": "IBM1160",      # IBM EBCDIC 1160, Thai (AS/400)
    "1900": "ISO-8859-4",   # ISO 8859-4, Northern Europe
    "1904": "CP1257",       # Microsoft Windows-1257, Baltic/Northern Europe
    "8700": "ISO-8859-6",   # ISO 8859-6, Arabic
    "8704": "CP1256",       # Microsoft Windows-1256, Arabic
}

PAIRS = [
    ("1100", "0100"), ("1100", "0120"), ("1100", "1127"), ("1100", "1151"),
    ("0100", "1100"), ("0100", "0120"), ("0100", "1103"),
    ("0120", "1100"), ("0120", "0100"), ("0120", "1127"), ("0120", "1151"),
    ("1127", "1100"), ("1127", "0120"),
    ("1151", "1100"), ("1103", "0100"), ("1151", "0120"),
    ("1401", "0410"), ("1401", "1404"), ("0410", "1401"), ("0410", "1404"),
    ("1404", "1401"), ("1404", "0410"),
    ("1610", "0610"), ("0610", "1610"),
    ("1800", "0800"), ("1800", "1804"), ("0800", "1800"), ("1804", "1800"),
    ("1700", "0700"), ("1700", "1704"), ("1700", "1703"), ("0700", "1700"),
    ("0700", "1704"), ("0700", "1703"), ("1704", "1700"), ("1704", "0700"),
    ("1703", "1700"), ("1703", "0700"),
    ("1500", "0500"), ("1500", "1504"), ("1500", "1503"), ("0500", "1500"),
    ("0500", "1504"), ("0500", "1503"), ("1504", "1500"), ("1504", "0500"),
    ("1503", "1500"), ("1503", "0500"),
    ("8600", "0860"), ("0860", "8600"),
    ("1900", "1904"), ("1904", "1900"),
    ("8700", "8704"), ("8704", "8700"),
]


def pair_table(src, dst):
    s, d = CODEPAGES[src], CODEPAGES[dst]
    hash_d = conv("ISO-8859-1", d, b"#")[0]
    m = byte_map(s, d)
    t = []
    for b, v in enumerate(m):
        if b == 0:
            t.append(0)
        elif v is None:
            t.append(0)            # undefined in the source: keeps its value
        elif v == -1:
            t.append(hash_d)       # missing in the destination
        else:
            t.append(0 if v == b else v)
    return t


def unit_tables():
    """rscpuc2_E2U and rscpuc2_U2E: IBM 500 <-> ISO 8859-1 with blanking."""
    e2u = byte_map("IBM500", "ISO-8859-1")
    u2e = byte_map("ISO-8859-1", "IBM500")
    for e in range(256):
        if 0x80 <= e2u[e] <= 0x9F or e in (0x1D, 0x1E, 0x1F, 0xCA):
            e2u[e] = 0x20
    for u in list(range(0x1D, 0x20)) + list(range(0x80, 0xA0)) + [0xAD]:
        u2e[u] = 0x40
    return e2u, u2e


def display_tables():
    """ct_ascii_to_ebcdic / ct_ebcdic_to_ascii: IBM 273 <-> ISO 8859-1 for dumps."""
    a2e = byte_map("ISO-8859-1", "IBM273")
    e2a = byte_map("IBM273", "ISO-8859-1")
    for a in list(range(0x00, 0x20)) + list(range(0x7F, 0xA0)):
        a2e[a] = 0x40
    for e in list(range(0x00, 0x40)) + [0xFF]:
        e2a[e] = 0x20
    a2e[0x09], e2a[0x05] = 0x05, 0x09
    e2a[0x25] = 0x0A
    a2e[0xAD], e2a[0xCA] = 0x40, 0x20
    a2e[0xB8], e2a[0x9D] = 0x40, 0x20
    a2e[0xDE], e2a[0x8E] = 0x8E, 0xDE
    a2e[0xFE], e2a[0xAE] = 0xAE, 0xFE
    a2e[0xAF], e2a[0xBC] = 0xBC, 0xAF
    # The table must stay one-to-one where the rules do not blank a byte.
    return a2e, e2a


def emit(name, t, out, const=True):
    out.append("%sunsigned char %s[256] = {" % ("const " if const else "", name))
    for i in range(0, 256, 16):
        out.append("  " + ", ".join("0x%02X" % v for v in t[i:i + 16]) + ",")
    out.append("};")
    out.append("")


def main():
    out = []
    out.append("// One-byte code-page tables of the runtime. GENERATED by tools/gencptab.py")
    out.append("// with glibc iconv; do not edit by hand, run the script again.")
    out.append("//")
    out.append("// Sources (SAP code page: published code page, family and region):")
    out.append("//   EBCDIC units rscpuc2_*: IBM500 (IBM EBCDIC 500, international) <-> ISO-8859-1")
    out.append("//   dump display ct_*:      IBM273 (IBM EBCDIC 273, Germany/Austria) <-> ISO-8859-1")
    for cp in sorted(CODEPAGES):
        out.append("//   %s: %s" % (cp, CODEPAGES[cp]))
    out.append("// In the t_ tables 0 means the byte keeps its value (completed at start-up);")
    out.append("// a character the destination lacks becomes the destination's '#'.")
    out.append("")
    out.append('#include "rscptab.h"')
    out.append("")
    e2u, u2e = unit_tables()
    emit("rscpuc2_E2U", e2u, out)
    emit("rscpuc2_U2E", u2e, out)
    a2e, e2a = display_tables()
    emit("ct_ascii_to_ebcdic", a2e, out)
    emit("ct_ebcdic_to_ascii", e2a, out)
    for s, d in PAIRS:
        emit("t_%s_to_%s" % (s, d), pair_table(s, d), out, const=False)
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
