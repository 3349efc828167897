#!/usr/bin/env python3
"""Model of the three hashes of the running-object table and of the slot a
key gets in a fresh 256-slot index, written from their rules:

  identifier: words w0..w3 (host order); ((w2 + rotl(w2, 7)) ^ w3) + w1,
              XOR (rotl(w0, 2) + w0)
  address:    h = 0, a = the address; once for each byte of a pointer:
              h = (h << 5) ^ (h >> 1) ^ (a * 15); fold; a >>= 8
  name:       h = 0; for i = 1..n: h = (h << 5) ^ (h >> 1) ^ (b_i * 15 + i); fold
  fold:       if any of the top seven bits is set, h ^= h >> 25
  slot:       ((h >> 8) ^ h) & 255
All arithmetic is 32-bit unsigned.

Reads lines "I <32 hex digits>", "A <hex address>" or "N <hex bytes or ->"
on standard input and writes "<hash> <slot>" in decimal for each.

With the argument "host" it prints instead the IPv4 address that the host's
own name resolves to, or "-" when it resolves to none.
"""
import socket
import struct
import sys

M = 0xFFFFFFFF


def rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & M


def fold(h):
    if h & 0xFE000000:
        h ^= h >> 25
    return h


def hash_id(b):
    w0, w1, w2, w3 = struct.unpack('=4I', b)
    left = ((((w2 + rotl(w2, 7)) & M) ^ w3) + w1) & M
    right = (rotl(w0, 2) + w0) & M
    return left ^ right


def hash_addr(a):
    h = 0
    for _ in range(struct.calcsize('P')):
        h = ((h << 5) ^ (h >> 1) ^ (a * 15)) & M
        h = fold(h)
        a >>= 8
    return h


def hash_name(b):
    h = 0
    for i, c in enumerate(b, 1):
        h = ((h << 5) ^ (h >> 1) ^ (c * 15 + i)) & M
        h = fold(h)
    return h


def main():
    if sys.argv[1:] == ['host']:
        try:
            print(socket.gethostbyname(socket.gethostname()))
        except OSError:
            print('-')
        return
    for line in sys.stdin:
        kind, _, arg = line.strip().partition(' ')
        if kind == 'I':
            h = hash_id(bytes.fromhex(arg))
        elif kind == 'A':
            h = hash_addr(int(arg, 16))
        elif kind == 'N':
            h = hash_name(b'' if arg == '-' else bytes.fromhex(arg))
        else:
            sys.exit('bad line: ' + line)
        print(h, ((h >> 8) ^ h) & 255)


if __name__ == '__main__':
    main()
