#!/usr/bin/env python3
"""struct model of the RFCSI record as ab_svers leaves it on this host.

Prints the 200 bytes as hex. Fields that initialisation or the RFC I/O layer
fill later (own host name, system id, IP address) stay blank.
"""
import os
import struct

u = os.uname()


def field(text, n):
    return text.encode()[:n].ljust(n, b' ')


LAYOUT = '>3s4s3s3s32s8s8s50s4s5s10s7s15s4s32s12s'
assert struct.calcsize(LAYOUT) == 200
record = struct.pack(
    LAYOUT,
    field('%02X%1X' % (1, 1), 3),  # 0 protocol version
    field('1100', 4),              # 3 code page
    field('LIT', 3),               # 7 integer format
    field('IE3', 3),               # 10 float format
    field('', 32),                 # 13 own host name
    field(u.nodename, 8),          # 45 host name cut to 8
    field('', 8),                  # 53 system id
    field('', 50),
    field('%-4.4s' % '46D', 4),    # 111 release
    field('%5d' % 387, 5),         # 115 machine number
    field(u.sysname, 10),          # 120 operating system
    field('', 7),
    field('', 15),                 # 137 IP address
    field('%-4.4s' % '46D', 4),    # 152 kernel release
    field(u.nodename, 32),         # 156 host name
    field('', 12),
)
print(record.hex())
