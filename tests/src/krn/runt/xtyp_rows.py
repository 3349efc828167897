#!/usr/bin/env python3
"""Generates the 579 elementary type descriptor rows from the type table's key
values and the row rules, with fingerprints from a bit-by-bit CRC model.

Prints one line per row:
  row type align decs leng flag olen markers fp1 fp2 minus1
"""

# code: (factor, extra, alignment, flag byte)
TYPES = {
    0: (1, 0, 1, 15), 1: (1, 0, 1, 11), 2: (2, 0, 1, 0), 3: (1, 0, 1, 11),
    4: (2, 0, 1, 15), 5: (0, 0, 8, 0), 6: (1, 0, 1, 11), 7: (0, 24, 8, 0),
    8: (0, 11, 4, 0), 9: (0, 6, 2, 0), 10: (0, 4, 1, 0), 11: (0.5, 0, 4, 15),
    12: (1, 0, 1, 0), 13: (1, 0, 1, 0), 14: (1, 0, -1, 13), 15: (0, 0, 8, 0),
    16: (0, 0, 4, 2), 17: (0, 0, -1, 4), 18: (0, 0, 8, 0), 19: (0, 0, 4, 9),
    20: (0, 0, 4, 9), 21: (0, 0, 4, 0), 22: (0, 0, 4, 2), 23: (0, 0, 1, 0),
}
OWN_LEN = {0: 1, 2: 1, 4: 1, 6: 1, 23: 1, 1: 8, 7: 8, 19: 8, 20: 8, 21: 8, 3: 6, 8: 4, 9: 2, 10: 1}
M16, M32, M64 = 0x10, 0x20, 0x40


def crc(data, poly):
    reg = 0xFFFFFFFF
    for byte in data:
        for bit in range(7, -1, -1):
            top = (reg >> 31) ^ ((byte >> bit) & 1)
            reg = (reg << 1) & 0xFFFFFFFF
            if top:
                reg ^= poly
    return reg ^ 0xFFFFFFFF


def fingerprint(code, decs):
    b = bytes([code, decs])
    return crc(b, 0x04C11DB7), crc(b, 0xDEBB20E3)


def empty():
    return dict(type=0, align=0, decs=0, leng=0, flag=0, olen=0, markers=0, fp=(0, 0), minus1=0)


def full(code, leng, decs):
    factor, extra, align, flags = TYPES[code]
    olen = int(leng * factor) + extra + (1 if code == 2 and decs > 0 else 0)
    return dict(type=code, align=align, decs=decs, leng=leng, flag=(flags >> 1) & 1,
                olen=min(olen, 255) if olen <= 254 else 255, markers=0,
                fp=fingerprint(code, decs), minus1=-1)


rows = [empty() for _ in range(579)]
for code in range(24):
    if code in (5, 14, 15, 16):
        r = empty()
        r['markers'] = {5: M32, 16: M16}.get(code, 0)
    elif code in (11, 12, 13, 17, 18, 22):
        r = empty()
        r.update(type=code, align=TYPES[code][2], flag=(TYPES[code][3] >> 1) & 1, fp=fingerprint(code, 0))
    else:
        r = full(code, OWN_LEN[code], 0)
        r['markers'] = {21: M16, 19: M64, 20: M64}.get(code, 0)
        if code == 23:
            r['fp'] = fingerprint(0, 0)
    rows[code] = r
for leng in range(17):
    for decs in range(15):
        rows[24 + 15 * leng + decs] = full(2, leng, decs)
for leng in range(1, 101):
    rows[278 + leng] = full(0, leng, 0)
    rows[378 + leng] = full(6, leng, 0)
    rows[478 + leng] = full(4, leng, 0)

for i, r in enumerate(rows):
    print(i, r['type'], r['align'], r['decs'], r['leng'], r['flag'], r['olen'], r['markers'],
          '%08X' % r['fp'][0], '%08X' % r['fp'][1], r['minus1'])
