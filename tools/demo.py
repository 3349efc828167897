#!/usr/bin/env python3
"""The demo of "./setup.sh run": one SAPconnect document through the real
tarvex program to the fax server and the job reports back to SAP, on
loopback peers (Python 3 standard library only).

  1. a private directory with copies of the sample configuration of etc/
     and an empty data/, RFC_INI pointing at its saprfc.ini;
  2. the fake SAP gateway (the scripted SAP system as its partner) and the
     fake fax server (events at once; one number refused, one failing) on
     127.0.0.1, ports picked by the OS and written into saprfc.ini and
     kest.conf;
  3. tarvex TARVEX 000 TARVEX <demo password> in a private mount namespace in
     which the private directory is /etc/tarvex (the host's /etc is never
     changed);
  4. SAP calls SX_OBJECT_RECEIVE with a Latin-1 letter with umlauts
     (CONTENTS_TXT, turned into PostScript by the sample type rules) and a
     one-page TIFF made here (CONTENTS_BIN) for three receivers;
  5. each answered RECEIVERS row, then each SX_OBJECT_STATUS_RECEIVE report
     as it comes: 711 then 701, 752, 711 then 812;
  6. SIGTERM to tarvex and its exit status (0), the peers stopped, the path
     of the private directory (spool files, dev_rfc, transcripts).

A step that fails says why, stops everything and ends the demo with status
1; where the mount namespace is not allowed the demo says so and ends with
status 77 (a skip for ctest). Every wait is bounded.

Usage: demo.py [--tarvex PATH] [--remove]
  --tarvex PATH   the program (default: build/release/tarvex)
  --remove        remove the private directory after a run that worked (the
                  test suite's run); a failed run always keeps it
"""

import argparse
import os
import struct
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import tarvexrun  # noqa: E402

SKIP = 77
PASSWORD = "demopw"      # logon passwords of the RFC interface hold at most 8 characters

# Receivers, as SAP sends them: the fake fax server completes the first,
# refuses the second's number, accepts the third and then fails it.
DONE, REFUSED, FAILED = "+49 89 5550101", "+49 89 5550102", "+49 89 5550103"
EXPECTED_ROWS = {DONE: "711", REFUSED: "752", FAILED: "711"}
EXPECTED_REPORTS = {DONE: "701", FAILED: "812"}

LETTER = ("Sehr geehrte Damen und Herren,\n"
          "\n"
          "anbei erhalten Sie die Bestätigung Ihrer Änderungen.\n"
          "Die Prüfung ergab keine Beanstandungen; die Gebühr beträgt 12,50 EUR.\n"
          "\n"
          "Mit freundlichen Grüßen aus München\n"
          "Ihr SAP-System\n")


class Failed(Exception):
    pass


def say(text=""):
    print(text, flush=True)


# ---- a one-page fax TIFF ----

# 5x7 letters for the page's caption.
FONT = {
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    " ": ["00000"] * 7,
}


def packbits(row):
    """One row in PackBits (TIFF compression 32773)."""
    out, i, n = bytearray(), 0, len(row)
    while i < n:
        j = i + 1
        while j < n and j - i < 128 and row[j] == row[i]:
            j += 1
        if j - i >= 3:
            out += bytes([257 - (j - i), row[i]])
            i = j
            continue
        j = i
        while j < n and j - i < 128 and not (j + 2 < n and row[j] == row[j + 1] == row[j + 2]):
            j += 1
        out += bytes([j - i - 1]) + row[i:j]
        i = j
    return bytes(out)


def fax_tiff(caption="TARVEX DEMO"):
    """A one-page bilevel TIFF of fax size (1728 x 1143 at 204 x 98 dpi):
    a frame, the caption in big letters and a few bars, PackBits rows in one
    strip, little-endian."""
    width, height = 1728, 1143
    rows = [bytearray(width // 8) for _ in range(height)]

    def black(x0, y0, x1, y1):
        for y in range(max(y0, 0), min(y1, height)):
            r = rows[y]
            for x in range(max(x0, 0), min(x1, width)):
                r[x >> 3] |= 0x80 >> (x & 7)

    black(40, 40, width - 40, 52)
    black(40, height - 52, width - 40, height - 40)
    black(40, 40, 64, height - 40)
    black(width - 64, 40, width - 40, height - 40)
    sx, sy = 24, 12               # pixels of one font dot (about square at 204 x 98 dpi)
    x = (width - len(caption) * 6 * sx) // 2
    for ch in caption:
        for ry, bits in enumerate(FONT[ch]):
            for rx, b in enumerate(bits):
                if b == "1":
                    black(x + rx * sx, 300 + ry * sy, x + (rx + 1) * sx, 300 + (ry + 1) * sy)
        x += 6 * sx
    for k in range(6):
        black(200, 600 + k * 60, width - 200 - k * 150, 620 + k * 60)
    strip = b"".join(packbits(bytes(r)) for r in rows)
    entries = [  # tag, type (3 SHORT, 4 LONG, 5 RATIONAL), value
        (256, 4, width), (257, 4, height), (258, 3, 1), (259, 3, 32773), (262, 3, 0), (273, 4, None),
        (277, 3, 1), (278, 4, height), (279, 4, len(strip)), (282, 5, None), (283, 5, None), (296, 3, 2)]
    ifd_off = 8
    ifd_len = 2 + 12 * len(entries) + 4
    xres_off = ifd_off + ifd_len
    yres_off = xres_off + 8
    strip_off = yres_off + 8
    ifd = struct.pack("<H", len(entries))
    for tag, typ, value in entries:
        if tag == 273:
            value = strip_off
        if typ == 5:
            ifd += struct.pack("<HHII", tag, typ, 1, xres_off if tag == 282 else yres_off)
        elif typ == 3:
            ifd += struct.pack("<HHIHH", tag, typ, 1, value, 0)
        else:
            ifd += struct.pack("<HHII", tag, typ, 1, value)
    ifd += struct.pack("<I", 0)
    return b"II*\0" + struct.pack("<I", ifd_off) + ifd + struct.pack("<II", 204, 1) + struct.pack("<II", 98, 1) + strip


# ---- the demo ----

def fields_text(record, names):
    """name="value" for the named fields of a row, each value as SAP holds
    it (a '"' in a reply text stays a '"'); only a control character is
    written as \\xHH, so that a row stays one line."""
    def text(v):
        return "".join(c if c >= " " and c != "\x7f" else "\\x%02x" % ord(c) for c in v)
    return " ".join('%s="%s"' % (n, text(record.get(n, ""))) for n in names)


def step(n, text):
    say()
    say("%d. %s" % (n, text))


def run(tarvex_bin, remove):
    if not os.path.isfile(tarvex_bin) or not os.access(tarvex_bin, os.X_OK):
        raise Failed("%s is not there: build it first (./setup.sh run builds it)" % tarvex_bin)
    rig = tarvexrun.Rig(tarvex_bin, fax_args=["--auto-events", "--refuse-dial", REFUSED, "--fail-dial", FAILED],
                        keep=True)
    try:
        step(1, "Private directory %s" % rig.dir)
        say("   copies of etc/: %s" % ", ".join(tarvexrun.SAMPLES))
        say("   data/ (mode %o), RFC_INI=%s" % (os.stat(os.path.join(rig.dir, "data")).st_mode & 0o777, rig.ini))

        step(2, "Peers on 127.0.0.1")
        rig.start_peers()
        say("   fake SAP gateway on port %d, the scripted SAP system behind it (saprfc.ini: GWHOST, GWSERV, ASHOST)"
            % rig.gw.port)
        say("   fake fax server on port %d (kest.conf: host, port): job events at once, refuses %s, fails %s"
            % (rig.fax.port, REFUSED, FAILED))

        step(3, "tarvex TARVEX 000 TARVEX %s in a private mount namespace" % ("*" * len(PASSWORD)))
        try:
            p = rig.start_tarvex(("TARVEX", "000", "TARVEX", PASSWORD))
        except tarvexrun.NamespaceRefused as e:
            say("   %s" % e)
            say("   The demo stops here; nothing was changed in /etc.")
            rig.keep = not remove
            raise
        say("   process %d, %s shown as /etc/tarvex, working directory %s" % (p.pid, rig.dir, rig.dir))
        rig.wait_ready(timeout=60)
        say("   registered at the gateway as program %s, logged on, job-event stream open" % rig.program)

        step(4, "SAP calls SX_OBJECT_RECEIVE")
        letter = os.path.join(rig.dir, "letter.txt")
        page = os.path.join(rig.dir, "page.tif")
        with open(letter, "wb") as f:
            f.write(LETTER.encode("latin-1"))
        with open(page, "wb") as f:
            f.write(fax_tiff())
        say("   CONTENTS_TXT: letter.txt, %d bytes of Latin-1 text with umlauts" % os.path.getsize(letter))
        say("   CONTENTS_BIN: page.tif, a one-page fax TIFF of %d bytes made just now" % os.path.getsize(page))
        say("   RECEIVERS: %s, %s, %s" % (DONE, REFUSED, FAILED))
        opts = ["txtfile=" + letter, "binfile=" + page] + ["to=" + r.replace(" ", "_") for r in (DONE, REFUSED, FAILED)]
        answer = rig.call(",".join(opts), timeout=120)

        step(5, "What SAP got back")
        say("   RECEIVERS rows of the answer:")
        for i, row in enumerate(answer.rows):
            say("     row %d %s" % (i, fields_text(row, ("Receiver", "Code", "Msgv1", "Msgv4"))))
        if answer.exception or answer.aborted:
            raise Failed("the call was answered with %s" % (answer.exception or answer.aborted))
        got = dict((r["Receiver"], r["Code"]) for r in answer.rows)
        if got != EXPECTED_ROWS:
            raise Failed("the rows carry %s, expected %s" % (got, EXPECTED_ROWS))
        say("   SX_OBJECT_STATUS_RECEIVE reports, as they come:")
        shown = 0
        end = time.monotonic() + 120
        while shown < len(EXPECTED_REPORTS):
            reports = rig.reports(shown + 1, timeout=max(end - time.monotonic(), 1))
            for r in reports[shown:]:
                for row in r.rows:
                    say("     %s answer=%s" % (fields_text(dict(row, Reply_to=r.get("Reply_to", "")), (
                        "Reply_to", "Receiver", "Code", "Msgv1", "Msgv2", "Msgv3", "Msgv4")),
                        "accepted" if r.accepted else "refused"))
            shown = len(reports)
        codes = dict((r["Msgv1"], r["Code"]) for r in reports)
        if codes != EXPECTED_REPORTS or len(reports) != len(EXPECTED_REPORTS):
            raise Failed("the reports carry %s, expected %s" % (codes, EXPECTED_REPORTS))
        replies = set(r["Reply_to"] for r in reports)
        comm_id = answer_comm_id(rig)
        if replies != {comm_id}:
            raise Failed("the reports reply to %s, expected %s" % (sorted(replies), comm_id))

        step(6, "SIGTERM to tarvex")
        status = rig.stop()
        say("   exit status %s" % status)
        say("   peers stopped")
        if status != 0:
            raise Failed("tarvex ended with status %s, expected 0" % status)
        say()
        if remove:
            rig.keep = False
            rig.stop()
            say("Private directory %s removed (--remove)" % rig.dir)
            return 0
        say("Private directory: %s" % rig.dir)
        say("   spool %s, dev_rfc, gw.transcript and fax.transcript, tarvex.stdout and tarvex.stderr, "
            "the fax server's uploads in fax/" % os.path.join("data", comm_id))
        return 0
    except (Failed, tarvexrun.RigError, OSError) as e:
        if isinstance(e, tarvexrun.NamespaceRefused):
            raise
        rig.stop()
        say()
        say("demo: FAILED: %s" % e)
        say("Everything is stopped; the private directory is kept: %s" % rig.dir)
        return 1
    finally:
        rig.stop()


def answer_comm_id(rig):
    """The Comm_id of the call, from the spool directory tarvex made."""
    names = os.listdir(os.path.join(rig.dir, "data"))
    if len(names) != 1:
        raise Failed("the spool holds %s, expected one directory" % names)
    return names[0]


def main():
    p = argparse.ArgumentParser(description="the Tarvex demo")
    p.add_argument("--tarvex", default=os.path.join(ROOT, "build", "release", "tarvex"))
    p.add_argument("--remove", action="store_true")
    a = p.parse_args()
    try:
        return run(os.path.abspath(a.tarvex), a.remove)
    except tarvexrun.NamespaceRefused:
        return SKIP
    except Failed as e:
        say("demo: FAILED: %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
