#!/usr/bin/env python3
"""Model of the blank-padded field functions, with their table of cases.

Prints one line per case: function, arguments and the expected result. Byte
arguments are hex, "~" for an empty text and "-" for a null pointer.
"""


def hx(b):
    if b is None:
        return '-'
    return b.hex() if b else '~'


def content(f, n):
    if f is None or n < 1:
        return b''
    return f[:n].rstrip(b' ')


def cmp_bytes(a, b):
    for x, y in zip(a, b):
        if x != y:
            return -1 if x < y else 1
    if len(a) == len(b):
        return 0
    return a[len(b)] if len(a) > len(b) else -b[len(a)]


def strfcmp(f, t, n):
    valid = f is not None and n > 0
    if t is None:
        return f[0] if valid else 0
    if not valid:
        return -t[0] if t else 0
    return cmp_bytes(content(f, n), t)


def strffcmp(f1, l1, f2, l2):
    v1, v2 = f1 is not None and l1 > 0, f2 is not None and l2 > 0
    if not v2:
        return f1[0] if v1 else 0
    if not v1:
        return -f2[0]
    return cmp_bytes(content(f1, l1), content(f2, l2))


def strfeql(f, t, n):
    if f is None or t is None:
        return int(f is None and t is None)
    return int(content(f, n) == t)


def strffeql(f1, l1, f2, l2):
    if f1 is None or f2 is None:
        return int(f1 is None and f2 is None)
    a, b = f1[:max(l1, 0)], f2[:max(l2, 0)]
    k = min(len(a), len(b))
    if a[:k] != b[:k]:
        return 0
    rest = a[k:] + b[k:]
    return int(rest.strip(b' ') == b'')


def strfcpy(t, n):
    out = bytearray(b'#' * (max(n, 0) + 2))
    if n >= 1:
        src = (t or b'')[:n]
        out[:n] = src.ljust(n, b' ')
    return bytes(out)


def strffcpy(f2, l2, l1):
    out = bytearray(b'#' * (max(l1, 0) + 2))
    if l1 >= 1:
        if f2 is None:
            if l2 != 0:
                out[:l1] = b' ' * l1
        else:
            src = f2[:max(min(l1, l2), 0)]
            out[:l1] = src.ljust(l1, b' ')
    return bytes(out)


def strz2cpy(f, m):
    out = bytearray()
    for c in (f or b'')[:m]:
        if c in (0x20, 0):
            break
        out.append(c)
    return bytes(out)


def strfchr(f, c, n):
    if f is None or n < 1:
        return -1
    return f[:n].find(bytes([c]))


def strfall(f, c, n):
    if n < 1:
        return 1
    return int(f is not None and all(x == c for x in f[:n]))


B = bytes
FIELDS = [None, b'', b'AB   ', b'AB', b'AB ', b'ABC', b'AB  ', b'     ', b'ab\x80 ', b'A B ', b'Z', b' AB',
          b'DEST ABC', b'\xff\x00 ']
TEXTS = [None, b'', b'AB', b'ABC', b'A', b'AB ', b'\xff', b'ab\x80', b'DEST']

cases = []
for f in FIELDS:
    for n in sorted({0, 1, 2, 3, len(f or b''), -1}):
        if f is not None and n > len(f):
            continue
        cases.append(('strflen', [hx(f), n], len(content(f, n))))
        cases.append(('strfempty', [hx(f), n], int(len(content(f, n)) == 0)))
        for t in TEXTS:
            cases.append(('strfcmp', [hx(f), hx(t), n], strfcmp(f, t, n)))
            cases.append(('strfeql', [hx(f), hx(t), n], strfeql(f, t, n)))
        for f2 in FIELDS:
            for n2 in sorted({0, 2, len(f2 or b'')}):
                if f2 is not None and n2 > len(f2):
                    continue
                cases.append(('strffcmp', [hx(f), n, hx(f2), n2], strffcmp(f, n, f2, n2)))
                cases.append(('strffeql', [hx(f), n, hx(f2), n2], strffeql(f, n, f2, n2)))
                cases.append(('strffcpy', [hx(f2), n2, n], hx(strffcpy(f2, n2, n))))
        for m in (0, 2, 10):
            if f is not None and m > len(f):
                continue  # the caller's field always holds the maximum
            cases.append(('strz2cpy', [hx(f), m], hx(strz2cpy(f, m))))
        for c in (ord('B'), ord(' '), ord('Z')):
            cases.append(('strfchr', [hx(f), c, n], strfchr(f, c, n)))
            cases.append(('strfall', [hx(f), c, n], strfall(f, c, n)))
        if f is not None:
            cases.append(('strzcpy', [hx(f), n], hx(content(f, n))))
for t in TEXTS:
    for n in (0, 1, 2, 5, -1):
        cases.append(('strfcpy', [hx(t), n], hx(strfcpy(t, n))))
for t in [b'a_b__', b'__', b'x', b'', b'_a_', b'abc-Z\xe4']:
    cases.append(('strca_', [hx(t)], hx(t.replace(b'_', b' '))))
    stripped = t.rstrip(b'_')
    cases.append(('strct_', [hx(t)], hx(stripped + b' ' * (len(t) - len(stripped)))))
    cases.append(('strtoupper', [hx(t)], hx(bytes(c - 32 if 97 <= c <= 122 else c for c in t))))

for name, args, result in cases:
    print(name, *args, result)
