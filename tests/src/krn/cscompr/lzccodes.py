#!/usr/bin/env python3
"""Reads the code stream of a .Z file (compress format, block mode) from
stdin and prints the number of codes and of CLEAR codes in it, written from
the file format alone: codes least significant bit first, in groups of
n_bits bytes; a width change or CLEAR starts a new group."""
import sys

data = sys.stdin.buffer.read()
assert data[:2] == b"\x1f\x9d", "not a .Z file"
maxbits = data[2] & 0x1F
block = data[2] & 0x80
pos = 3
n_bits, maxcode = 9, 511
maxmaxcode = 1 << maxbits
free_ent = 257 if block else 256
codes = clears = 0
first = True
clear_flg = False
group, off = b"", 0
while True:
    if clear_flg or off + n_bits > len(group) * 8 or free_ent > maxcode:
        if free_ent > maxcode:
            n_bits += 1
            maxcode = maxmaxcode if n_bits == maxbits else (1 << n_bits) - 1
        if clear_flg:
            n_bits, maxcode, clear_flg = 9, 511, False
        group, off = data[pos:pos + n_bits], 0
        pos += n_bits
        if off + n_bits > len(group) * 8:
            break
    v = int.from_bytes(group, "little") >> off & ((1 << n_bits) - 1)
    off += n_bits
    codes += 1
    if block and v == 256 and not first:
        clears += 1
        free_ent, clear_flg, first = 256, True, True
        continue
    if not first and free_ent < maxmaxcode:
        free_ent += 1
    first = False
print(codes, clears)
