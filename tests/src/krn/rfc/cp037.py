#!/usr/bin/env python3
"""Code page 037 (EBCDIC) from Python's own codec, for the channel-driver
tests: "enc" reads hex of Latin-1 text on each input line and prints the hex
of its cp037 encoding; "dec" the other way round."""
import sys

mode = sys.argv[1]
for line in sys.stdin.read().split():
    data = bytes.fromhex(line)
    if mode == "enc":
        out = data.decode("latin-1").encode("cp037")
    else:
        out = data.decode("cp037").encode("latin-1")
    print(out.hex())
