#!/usr/bin/env python3
"""Exact model of IBM System/360 long floats converted to IEEE doubles with
truncation: value = 0.fraction * 16**(exponent - 64), taken as an exact
Fraction and cut (towards zero) to 53 significant bits.

Prints "ibm-bytes ieee-bytes" (both hex, IEEE big-endian) or "ibm-bytes null"
for every exponent, both signs and a set of fractions.
"""
from fractions import Fraction
import random
import struct
import sys


def ieee_bits(value):
    """Big-endian bytes of the double nearest below |value| (truncation)."""
    neg = value < 0
    v = -value if neg else value
    if v == 0:
        return struct.pack('>Q', (1 << 63) if neg else 0)
    e = v.numerator.bit_length() - v.denominator.bit_length()
    while Fraction(2) ** e > v:
        e -= 1
    while Fraction(2) ** (e + 1) <= v:
        e += 1
    mant = int(v / Fraction(2) ** (e - 52))  # floor: 53 bits, leading one at bit 52
    assert 1 << 52 <= mant < 1 << 53 and -1022 <= e <= 1023
    bits = ((e + 1023) << 52) | (mant - (1 << 52))
    if neg:
        bits |= 1 << 63
    return struct.pack('>Q', bits)


def main():
    rnd = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 11)
    fixed = [0x10000000000000, 0xFFFFFFFFFFFFFF, 0x80000000000000, 0x1FFFFFFFFFFFFF,
             0x7FFFFFFFFFFFFF, 0x0FFFFFFFFFFFFF, 0x00000000000001, 0]
    for exp in range(128):
        for sign in (0, 1):
            fracs = fixed + [rnd.randrange(1 << 56) for _ in range(6)] + \
                [rnd.randrange(1 << 52, 1 << 56) for _ in range(6)]
            for frac in fracs:
                ibm = bytes([(sign << 7) | exp]) + frac.to_bytes(7, 'big')
                if frac != 0 and (frac >> 48) < 0x10:
                    print(ibm.hex(), 'null')
                    continue
                value = Fraction(frac, 1 << 56) * Fraction(16) ** (exp - 64)
                out = ieee_bits(-value if sign else value)
                if frac == 0 and sign:
                    out = struct.pack('>Q', 1 << 63)
                print(ibm.hex(), out.hex())


main()
