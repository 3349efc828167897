#!/usr/bin/env python3
"""Model of a keyword option list: a dict from name to value (None for an
option named without a value) beside a count of the bytes its 2048-byte pool
has used, fed one operation a line on standard input, one answer a line on
standard output. Texts are written "x" followed by their hex bytes; "~" is
no value.

  P <text>          parse        -> "<rc> <error text>"
  E                 all pairs    -> "<count> <name>:<value> ..." sorted by name, then value
  I <index>         one pair     -> "<rc> <name>:<value>" or "1"
  U <name> <value>  put          -> "<rc>"
  G <name>          get          -> "<rc> <value>" or "1 -"
  R <size>          print        -> "<rc> <text>"

After a parse that failed, the pairs read before the failure are kept as
they were read (E and I only are answered then); after a parse that gave a
name twice, E only is answered.
"""
import sys

POOL = 2048
PAIRS = 128
PUT_LIMIT = 127


def enc(b):
    return "~" if b is None else "x" + b.hex()


def dec(s):
    return None if s == "~" else bytes.fromhex(s[1:])


class Options:
    def __init__(self):
        self.d = {}
        self.raw = None  # pairs of a failed parse
        self.used = 0

    def pairs(self):
        if self.raw is not None:
            return list(self.raw)
        return sorted(self.d.items())

    def parse(self, text):
        self.d, self.raw, self.used = {}, None, 0
        if len(text) >= POOL:
            return 1, b"option text longer than %d characters" % (POOL - 1)
        self.used = len(text) + 1
        got = []
        i, n = 0, len(text)
        while len(got) < PAIRS:
            while i < n and text[i] in b" ,;":
                i += 1
            if i >= n:
                break
            eq = text.find(b"=", i)
            if eq < 0:
                self.raw = got
                return 1, b"no value for option " + text[i:i + 8]
            name = text[i:eq].rstrip(b" ")
            i = eq + 1
            while i < n and text[i] == 0x20:
                i += 1
            if i < n and text[i] == 0x22:
                close = text.find(b'"', i + 1)
                if close < 0:
                    self.raw = got
                    return 1, b"string not terminated at " + text[i + 1:i + 7] + b"..."
                value = text[i + 1:close]
                i = close + 1
            else:
                j = i
                while j < n and text[j] not in b" ,;":
                    j += 1
                value = text[i:j]
                i = j + 1
            got.append((name, value))
        low = [(name.lower(), value) for name, value in got]
        if len({name for name, _ in low}) < len(low):
            self.raw = low  # a name twice: only E is answered
        else:
            self.d = dict(low)
        return 0, b""

    def _room(self, b):
        if self.used + len(b) < POOL - 1:
            self.used += len(b) + 1
            return True
        return False

    def put(self, name, value):
        if name in self.d:
            if value is None:
                self.d[name] = None
                return 0
            if not self._room(value):
                return 1
            self.d[name] = value
            return 0
        if value is None:
            return 0
        if len(self.d) >= PUT_LIMIT or not self._room(name) or not self._room(value):
            return 1
        self.d[name.lower()] = value
        return 0

    def print(self, size):
        out = b""
        for name, value in sorted(self.d.items()):
            if value is None:
                continue
            if any(c in value for c in b" ,;"):
                out += name + b'="' + value + b'" '
            else:
                out += name + b"=" + value + b" "
        return (0, out) if len(out) + 1 <= size else (1, b"")


def main():
    o = Options()
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        op = w[0]
        if op == "P":
            rc, err = o.parse(dec(w[1]))
            print(rc, enc(err))
        elif op == "E":
            p = sorted(o.pairs(), key=lambda nv: (nv[0], b"" if nv[1] is None else b"\0" + nv[1]))
            print(" ".join([str(len(p))] + [enc(n) + ":" + enc(v) for n, v in p]))
        elif op == "I":
            p = o.pairs()
            k = int(w[1])
            print("1" if k >= len(p) else "0 " + enc(p[k][0]) + ":" + enc(p[k][1]))
        elif op == "U":
            print(o.put(dec(w[1]), dec(w[2])))
        elif op == "G":
            n = dec(w[1])
            print("0 " + enc(o.d[n]) if n in o.d else "1 -")
        elif op == "R":
            rc, text = o.print(int(w[1]))
            print(rc, enc(text))
        else:
            print("?")


if __name__ == "__main__":
    main()
