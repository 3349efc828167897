#!/usr/bin/env python3
"""Model of packed decimals and their text form, built on Python's decimal
module: the value of a field or a text is a Decimal, rounding is
ROUND_HALF_UP on the magnitude, and the layout rules of the text form are
applied to the decimal's digits as strings.

One case a line on standard input, one answer a line on standard output:
  T <field hex> <output length> <decimals>   packed to text
      -> "<rc> <output hex>"  (output "-" when nothing is written)
  C <text hex or -> <field length> <decimals, unsigned 32 bits>   text to packed
      -> "<rc> <field hex or -> <decimals out>"
"""
import re
import sys
from decimal import Decimal, ROUND_HALF_UP, getcontext

getcontext().prec = 5000
ALL_BITS = 0xFFFFFFFF


def bcd_to_text(field, outlen, dec):
    n = len(field)
    if n < 1 or n > 16 or outlen < 1:
        return 4, None
    nibbles = field.hex()
    digits = nibbles[:-1]
    if any(c not in "0123456789" for c in digits):
        return 3, None  # no number: refused, nothing written
    mag = int(digits)
    sign = "-" if int(nibbles[-1], 16) in (0xB, 0xD) and mag != 0 else " "
    d = abs(dec)
    value = Decimal(mag).scaleb(-d)
    L = outlen
    out = [" "] * L
    out[L - 1] = sign

    def split(v, k):
        """Integer digits (at least "0") and k decimals of |v| rounded to k."""
        q = v.quantize(Decimal(1).scaleb(-k), rounding=ROUND_HALF_UP)
        t = format(q, "f")
        if "." in t:
            i, f = t.split(".")
        else:
            i, f = t, ""
        return i, f.ljust(k, "0")[:k] if k else ""

    ipart, fpart = split(value, d)
    width = len(ipart) + d + (1 if d > 0 else 0)
    w = L - 1
    took = False
    if sign == " " and width > w:
        w = L
        took = True
    if dec < 0:
        k = min(d, max(0, w - len(ipart) - 1))
        i2, f2 = split(value, k)
        if len(i2) > len(ipart) and k > 0:
            k -= 1
            i2, f2 = split(value, k)
        f2 = f2.rstrip("0")
        ipart, fpart = i2, f2
        if took and len(ipart) + (len(fpart) + 1 if fpart else 0) <= L - 1:
            w = L - 1
    k = len(fpart)
    if k > 0:
        if k >= w:
            tail = (ipart + fpart)[len(ipart) + k - w:]
            out[0:w] = list(tail)
            out[0] = "*"
            return 0, "".join(out)
        out[w - k:w] = list(fpart)
        out[w - k - 1] = "."
        room = w - k - 1
    else:
        room = w
    if len(ipart) <= room:
        out[room - len(ipart):room] = list(ipart)
    elif ipart != "0":
        out[0:room] = list(ipart[len(ipart) - room:])
        out[0] = "*"
    return 0, "".join(out)


# Blanks, a sign before or after, digits with at most one point; only one sign.
TEXT = re.compile(rb" *([+-]?) *([0-9]*(?:\.[0-9]*)?) *([+-]?) *")


def text_to_bcd(text, flen, dec):
    if flen < 1:
        return 4, None, dec
    zero = bytes(flen - 1) + b"\x0c"
    m = TEXT.fullmatch(text)
    if not m or (m.group(1) and m.group(3)):
        return 3, zero, dec
    num = m.group(2)
    neg = b"-" in (m.group(1) + m.group(3))
    digits = num.replace(b".", b"")
    if not digits:
        if m.group(1) or m.group(3) or num:
            return 3, zero, dec
        return 0, zero, dec
    tdec = len(num.split(b".")[1]) if b"." in num else 0
    if dec == ALL_BITS:
        dec = tdec
    if dec > tdec and (dec - tdec) // 2 > flen:
        return 2, bytes(flen), dec
    value = Decimal(int(digits)).scaleb(-tdec)
    mag = int(value.quantize(Decimal(1).scaleb(-dec), rounding=ROUND_HALF_UP).scaleb(dec))
    if mag >= 10 ** (2 * flen - 1):
        return 2, bytes(flen), dec
    nib = str(mag).rjust(2 * flen - 1, "0") + ("d" if neg and mag else "c")
    return 0, bytes.fromhex(nib), dec


def main():
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        if w[0] == "T":
            rc, out = bcd_to_text(bytes.fromhex(w[1]), int(w[2]), int(w[3]))
            print(rc, out.encode("latin-1").hex() if out is not None else "-")
        elif w[0] == "C":
            text = b"" if w[1] == "-" else bytes.fromhex(w[1])
            rc, field, dec = text_to_bcd(text, int(w[2]), int(w[3]))
            print(rc, field.hex() if field is not None else "-", dec)
        else:
            print("?")


if __name__ == "__main__":
    main()
