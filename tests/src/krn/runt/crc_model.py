#!/usr/bin/env python3
"""Bit-by-bit models of the two CRCs and of the ticket digest.

crc: prints random inputs (hex) with both CRCs, computed one bit at a time
(polynomials 0x04C11DB7 and 0xDEBB20E3, MSB first, init and final XOR all ones).
sha: prints inputs, round parameters and the five digest words.
"""
import random
import sys

M = 0xFFFFFFFF


def crc_bits(data, poly):
    reg = M
    for byte in data:
        for bit in range(7, -1, -1):
            top = (reg >> 31) ^ ((byte >> bit) & 1)
            reg = (reg << 1) & M
            if top:
                reg ^= poly
    return reg ^ M


def rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & M


def sha(data, r):
    n = len(data)
    dist = (-n) % 64
    total = n + dist + (64 if dist < 8 else 0)
    buf = bytearray(total)
    buf[:n] = data
    buf[n] = 0x80
    buf[total - 4:] = n.to_bytes(4, 'big')
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    rounds = r + 16
    q = rounds // 4
    for off in range(0, total, 64):
        w = [int.from_bytes(buf[off + 4 * t:off + 4 * t + 4], 'big') for t in range(16)]
        for t in range(16, rounds):
            w.append(w[t - 16] ^ w[t - 14] ^ w[t - 8] ^ w[t - 3])
        a, b, c, d, e = h
        for t in range(rounds):
            if t < q:
                f, k = (b & c) | (~b & M & d), 0x5A827999
            elif t < 2 * q:
                f, k = b ^ c ^ d, 0x6ED9EBA1
            elif t < 6 * q:
                f, k = (b & (c | d)) | (c & d), 0x8F1BBCDC
            else:
                f, k = b ^ c ^ d, 0xCA62C1D6
            a, b, c, d, e = (rotl(a, 5) + f + e + w[t] + k) & M, a, rotl(b, 30), c, d
        h = [a, b, c, d, e]
    return h


def main():
    rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 6)
    if sys.argv[1] == 'crc':
        for n in list(range(0, 20)) + [rnd.randrange(20, 3000) for _ in range(60)]:
            data = bytes(rnd.randrange(256) for _ in range(n))
            print(data.hex() or '-', '%08X' % crc_bits(data, 0x04C11DB7), '%08X' % crc_bits(data, 0xDEBB20E3))
    elif sys.argv[1] == 'sha':
        sizes = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 200, 1000]
        for n in sizes:
            for r in (30, 64, 0, 7):
                data = bytes(rnd.randrange(256) for _ in range(n))
                print(data.hex() or '-', r, ' '.join('%08X' % x for x in sha(data, r)))


main()
