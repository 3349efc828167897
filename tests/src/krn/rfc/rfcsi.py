"""Reads an RFCSI record (hex on standard input) with struct from its
published layout and prints its fields, one "field <name> <value>" line each
(the value with its trailing blanks removed, "-" when empty), then what this
host says of itself: "host <node name>", "byteorder LIT|BIG", "opsys
<system name>". Python standard library only."""

import platform
import struct
import sys

# (field, length) in record order: 200 characters.
LAYOUT = [("proto", 3), ("codepage", 4), ("inttype", 3), ("flotype", 3), ("dest", 32), ("host8", 8),
          ("sysid", 8), ("database", 8), ("dbhost", 32), ("dbsys", 10), ("release", 4), ("machine", 5),
          ("opsys", 10), ("tzone", 6), ("dayst", 1), ("ipaddr", 15), ("kernrel", 4), ("host32", 32),
          ("reserved", 12)]


def main():
    data = bytes.fromhex(sys.stdin.read().strip())
    fmt = "".join("%ds" % n for _, n in LAYOUT)
    assert struct.calcsize(fmt) == 200
    if len(data) != 200:
        raise SystemExit("record of %d bytes" % len(data))
    for (name, _), value in zip(LAYOUT, struct.unpack(fmt, data)):
        print("field %s %s" % (name, value.decode("latin-1").rstrip(" ").replace(" ", "_") or "-"))
    print("host %s" % platform.node())
    print("byteorder %s" % ("LIT" if sys.byteorder == "little" else "BIG"))
    print("opsys %s" % platform.system())


if __name__ == "__main__":
    main()
