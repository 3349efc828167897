#!/usr/bin/env python3
"""Model of the stored table-stream layout, written from the format alone.

  itsmodel.py parse        table bytes on stdin -> payload on stdout
  itsmodel.py build LENG M payload on stdin -> table bytes (lines of LENG) on stdout

Layout: '{', method, 0, 0xEA, total length (header included) big-endian,
then the payload; lines are filled with zero bytes to their end.
"""
import struct
import sys


def parse(data):
    if len(data) < 8:
        sys.exit("short")
    magic, method, _reserved, magic3, total = struct.unpack(">BBBBI", data[:8])
    if magic != 0x7B or magic3 != 0xEA:
        sys.exit("bad magic")
    if method != 0:
        sys.exit("not stored")
    if total < 8 or total > len(data):
        sys.exit("bad length")
    return data[8:total]


def build(payload, leng, method):
    body = struct.pack(">BBBBI", 0x7B, method, 0, 0xEA, 8 + len(payload)) + payload
    if len(body) % leng:
        body += b"\0" * (leng - len(body) % leng)
    return body


if __name__ == "__main__":
    raw = sys.stdin.buffer.read()
    if sys.argv[1] == "parse":
        sys.stdout.buffer.write(parse(raw))
    else:
        sys.stdout.buffer.write(build(raw, int(sys.argv[2]), int(sys.argv[3])))
