#!/usr/bin/env python3
"""Calendar models for the day-number and Easter tests.

days: random dates "YYYYMMDD daynumber". Day 0 is 1 January of the year 1 in
the Julian calendar; from 15 October 1582 the Gregorian calendar holds, where
the day number is date.toordinal() + 1. Julian dates are counted directly.
easter: "year month day" for 1583-9999 by the Meeus/Jones/Butcher computus.
"""
import datetime
import random
import sys


def julian_dayno(y, m, d):
    leap = y % 4 == 0
    mdays = [31, 29 if leap else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    return 365 * (y - 1) + (y - 1) // 4 + sum(mdays[:m - 1]) + d - 1


def julian_valid(y, m, d):
    leap = y % 4 == 0
    mdays = [31, 29 if leap else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    return 1 <= d <= mdays[m - 1]


def easter(y):
    a = y % 19
    b, c = divmod(y, 100)
    d, e = divmod(b, 4)
    f = (b + 8) // 25
    g = (b - f + 1) // 3
    h = (19 * a + b - d - g + 15) % 30
    i, k = divmod(c, 4)
    l = (32 + 2 * e + 2 * i - h - k) % 7
    m = (a + 11 * h + 22 * l) // 451
    month, day = divmod(h + l - 7 * m + 114, 31)
    return month, day + 1


def main():
    rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 13)
    if sys.argv[1] == 'days':
        fixed = [(1, 1, 1), (1582, 10, 4), (1582, 10, 15), (1600, 2, 29), (2000, 2, 29),
                 (1500, 2, 29), (9999, 12, 31), (1, 12, 31), (4, 2, 29)]
        out = []
        for y, m, d in fixed:
            out.append((y, m, d))
        while len(out) < 3000:
            y, m, d = rnd.randint(1, 9999), rnd.randint(1, 12), rnd.randint(1, 31)
            out.append((y, m, d))
        for y, m, d in out:
            if (y, m, d) >= (1582, 10, 15):
                try:
                    n = datetime.date(y, m, d).toordinal() + 1
                except ValueError:
                    continue
            elif (y, m, d) > (1582, 10, 4):
                continue
            else:
                if not julian_valid(y, m, d):
                    continue
                n = julian_dayno(y, m, d)
            print('%04d%02d%02d %d' % (y, m, d, n))
    elif sys.argv[1] == 'easter':
        for y in range(1583, 10000):
            print(y, *easter(y))


main()
