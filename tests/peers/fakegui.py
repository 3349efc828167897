#!/usr/bin/env python3
"""Stand-in SAPGUI front end for the SAPGUI starter tests (Python 3 standard library only).

The starter runs it directly with the words of its parameter text as arguments,
followed by name=<system> and nr=<number>. The first word picks what it does; a
real front end writes progress text of its own on standard output, then one
report line ("RFC_OK", "RFC_OK.<hex>" or "RFC_ERROR=<text>"), and goes on
running after a success.

Usage: fakegui.py [ADDRESS ...] MODE [ARG ...] name=SID nr=N

Words in front of the mode that begin with '/' are the address part of a
SAPGUI connect string ("/H/host/S/3200"), which comes first when the library
starts the front end for its RFC partner; they are skipped (dump shows them).

Modes:
  ok                two progress lines (with '%' in them), then "RFC_OK.0A1B"; exits
  bare              "RFC_OK" without data; exits
  error WORD ...    a progress line, then "RFC_ERROR=" with the words joined by
                    blanks; exits with 2
  errorstay WORD    "RFC_ERROR=WORD", then stays running without a word more
  exit CODE         a progress line, then ends with CODE without a report
  closestay         closes standard output without a report and stays running
  silent            writes nothing and stays running
  trickle           a progress line every 20 ms and never a report
  dump FILE ARG ... writes its arguments (each ending with a NUL byte) to FILE and
                    the links of its open descriptors above 2 (one "fd link" a
                    line) to FILE.fds, then "RFC_OK"; exits
  longerror N       "RFC_ERROR=" followed by N characters: "E"s, the last one "Z"; exits
  longok N          "RFC_OK." followed by N hexadecimal digits (0-9, A-F over and
                    over); exits
  release GO PID    creates the file GO, waits until process PID has ended
                    (is a zombie or gone), then "RFC_OK.<its own process id in
                    hexadecimal>" and stays running
"Stays running" is bounded: after 600 seconds it ends by itself.
"""
import os
import sys
import time

LINGER = 600


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def linger():
    time.sleep(LINGER)
    sys.exit(0)


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] in "ZX"


def main():
    args = sys.argv[1:]
    while args and args[0].startswith("/"):
        args = args[1:]
    mode = args[0] if args else ""
    rest = args[1:]
    if mode == "ok":
        out("starting front end %s%n%x")
        out("connecting %d%%")
        out("RFC_OK.0A1B")
        return 0
    if mode == "bare":
        out("RFC_OK")
        return 0
    if mode == "error":
        out("starting front end")
        words = [w for w in rest if not w.startswith(("name=", "nr="))]
        out("RFC_ERROR=" + " ".join(words))
        return 2
    if mode == "errorstay":
        out("RFC_ERROR=" + rest[0])
        linger()
    if mode == "exit":
        out("starting front end")
        return int(rest[0])
    if mode == "closestay":
        sys.stdout.close()
        os.close(1)
        linger()
    if mode == "silent":
        linger()
    if mode == "trickle":
        deadline = time.monotonic() + LINGER
        while time.monotonic() < deadline:
            out("still starting")
            time.sleep(0.02)
        return 0
    if mode == "dump":
        with open(rest[0], "wb") as f:
            for a in sys.argv:
                f.write(os.fsencode(a) + b"\0")
        listing = os.listdir("/proc/self/fd")
        lines = []
        for name in listing:
            fd = int(name)
            if fd <= 2:
                continue
            try:
                link = os.readlink("/proc/self/fd/" + name)
            except OSError:
                continue  # the listing's own descriptor, closed by now
            lines.append("%d %s\n" % (fd, link))
        with open(rest[0] + ".fds", "w") as f:
            f.writelines(lines)
        out("RFC_OK")
        return 0
    if mode == "longerror":
        n = int(rest[0])
        out("RFC_ERROR=" + "E" * (n - 1) + "Z")
        return 0
    if mode == "longok":
        n = int(rest[0])
        out("RFC_OK." + ("0123456789ABCDEF" * (n // 16 + 1))[:n])
        return 0
    if mode == "release":
        open(rest[0], "w").close()
        pid = int(rest[1])
        deadline = time.monotonic() + LINGER
        while not ended(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        out("RFC_OK.%X" % os.getpid())
        linger()
    out("RFC_ERROR=fakegui: unknown mode " + mode)
    return 2


if __name__ == "__main__":
    sys.exit(main())
