#!/usr/bin/env python3
"""XML parameter documents as RFC items, for the tests of their sending and
receiving (Python standard library and the item codec rfcitems.py, written
from the item layout).

A document is the empty item 0x3C02, its chunks, and 0x3C02 again; a plain
chunk (0x3C05) carries bytes of the text as they are, a compressed one
(0x3C06) one LZH stream whose expansion is the next part of the text.

  xmldoc.py doc [WORD...] prints the hex of one document, one item per word
                          (the words on the command line, else those on
                          standard input):
                            t:HEX      a plain chunk of these bytes
                            z:HEX      the bytes as one compressed chunk (an
                                       LZH stream made with zlib's raw
                                       Deflate, 16 KB window)
                            zt:N:HEX   the same with the length N in its
                                       header instead of the real one
                            s          an empty 0x3C01
                            c          an empty 0x3C03
                            i:IIII:HEX any item
                          a HEX of "-" stands for no bytes; "Nx:HEX" for the
                          bytes repeated N times (t:40000x:41)
  xmldoc.py chunks        reads a stream (hex on standard input) and prints
                          one line per item of a document: "IIII LENGTH HEX",
                          where HEX is the expansion (by zlib) of a
                          compressed chunk, "-" for none
  xmldoc.py b64           hex on standard input: its Base64 text (standard
                          alphabet, "=" padding) with a line feed after every
                          76 characters, as hex
"""

import base64
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rfc"))
import rfcitems as ri  # noqa: E402

MARK, SKIP, CALL, TEXT, COMPRESSED = 0x3C02, 0x3C01, 0x3C03, 0x3C05, 0x3C06


def data(h):
    if h == "-":
        return b""
    if "x:" in h:
        n, _, h = h.partition("x:")
        return bytes.fromhex(h) * int(n)
    return bytes.fromhex(h)


def doc(words):
    out = ri.item(MARK)
    for w in words:
        kind, _, rest = w.partition(":")
        if kind == "t":
            out += ri.item(TEXT, data(rest))
        elif kind == "z":
            out += ri.item(COMPRESSED, ri.lzh(data(rest)))
        elif kind == "zt":
            n, _, h = rest.partition(":")
            out += ri.item(COMPRESSED, ri.lzh(data(h), total=int(n)))
        elif kind == "s":
            out += ri.item(SKIP)
        elif kind == "c":
            out += ri.item(CALL)
        elif kind == "i":
            id, _, h = rest.partition(":")
            out += ri.item(int(id, 16), data(h))
        else:
            raise SystemExit("unknown word " + w)
    return out + ri.item(MARK)


def chunks(stream):
    for it in ri.decode(stream):
        if it.id in (MARK, SKIP, CALL, TEXT):
            print("%04X %d %s" % (it.id, len(it.data), it.data.hex() or "-"))
        elif it.id == COMPRESSED:
            print("%04X %d %s" % (it.id, len(it.data), ri.lzh_expand(it.data).hex() or "-"))


def b64(raw):
    text = base64.b64encode(raw)
    lines = [text[i:i + 76] for i in range(0, len(text), 76)]
    out = b"".join(l + b"\n" if len(l) == 76 else l for l in lines)
    return out


def main(argv):
    if len(argv) >= 2 and argv[1] == "doc":
        print(doc(argv[2:] or sys.stdin.read().split()).hex())
    elif len(argv) == 2 and argv[1] == "chunks":
        chunks(bytes.fromhex(sys.stdin.read().strip()))
    elif len(argv) == 2 and argv[1] == "b64":
        print(b64(bytes.fromhex(sys.stdin.read().strip())).hex() or "-")
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
