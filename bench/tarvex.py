#!/usr/bin/env python3
"""Gateway benchmark: the real tarvex of the release build as a whole process,
served SX_OBJECT_RECEIVE calls by the scripted SAP system through the fake
gateway, its fax jobs taken by the fake fax server (tests/peers, started by
the harness tests/peers/tarvexrun.py, tarvex inside its private mount
namespace). Python 3 standard library only; prints a Markdown section for
bench/RESULTS.md on standard output, progress on standard error.

Usage: tarvex.py BUILD_DIR [--calls N] [--warmup N] [--rounds N]
                 [--depths 1,4] [--text-calls N] [--big-mib N] [--nolz]

BUILD_DIR is the release build (BUILD_DIR/tarvex, the trivial server
BUILD_DIR/bench/bench_sxserver).

Every call carries one document given as a file and one receiver, as the
fake fax server completes it (--auto-events: DONE at once, so every call
also makes Tarvex report its job with SX_OBJECT_STATUS_RECEIVE):
  tiff    a one-page fax TIFF (1728 x 2292 pixels, 204 x 196 dpi, bilevel,
          CCITT G3 by tiffcp, made here: lines of black boxes like typed
          text), in CONTENTS_BIN; the sample type rules send it as it is.
  text    a one-page text in Latin-1 with umlauts (60 lines), in
          CONTENTS_TXT; the sample type rules convert it (iconv, enscript).
  big     one TIFF of --big-mib MiB (an uncompressed grey page), for the
          peak memory.
A run starts the peers and the program, makes --warmup calls, then --calls
calls; "depth" is how many of them are under way at once (1: in turn, the
next call when the last one is answered; more: that many callers queued at
the gateway). The figures of a run count from the first measured call to
the last report of a measured call. The same calls answered by the trivial
registered server (bench/sxserver.cpp, no spooling, no fax, no reports)
measure what the peers themselves cost.

CPU times are those the kernel keeps for each process (/proc/PID/stat:
utime + stime, and cutime + cstime of the children it waited for, i.e.
the converters), read before the measured calls and after the last report;
the peak resident memory is VmHWM of /proc/PID/status.
"""

import argparse
import collections
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
import fakesap  # noqa: E402
import tarvexrun  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
RECEIVER = "0622112345"
TERMINAL = tuple(t.encode() for t in tarvexrun.Rig.TERMINAL)


def say(text):
    sys.stderr.write("bench: %s\n" % text)
    sys.stderr.flush()


# ---- documents ----

def tiff(path, width, height, bits, compression, data, resolution=(204, 196)):
    """A one-strip, one-page little-endian TIFF."""
    entries = [(256, 4, width), (257, 4, height), (258, 3, bits), (259, 3, compression),
               (262, 3, 0), (273, 4, None), (277, 3, 1), (278, 4, height), (279, 4, len(data)),
               (282, 5, None), (283, 5, None), (296, 3, 2)]
    ifd = 8
    rat = ifd + 2 + 12 * len(entries) + 4
    strip = rat + 16
    out = bytearray(b"II*\0" + struct.pack("<I", ifd) + struct.pack("<H", len(entries)))
    for tag, typ, val in entries:
        val = {273: strip, 282: rat, 283: rat + 8}.get(tag, val)
        out += struct.pack("<HHIHH", tag, typ, 1, val, 0) if typ == 3 else struct.pack("<HHII", tag, typ, 1, val)
    out += struct.pack("<I", 0) + struct.pack("<IIII", resolution[0], 1, resolution[1], 1)
    with open(path, "wb") as f:
        f.write(bytes(out) + data)


def fax_page(path, work):
    """The one-page fax TIFF: typed-text-like lines, G3 when tiffcp is there."""
    width, height = 1728, 2292
    rng = random.Random(7)
    rowbytes = width // 8
    blank = bytes(rowbytes)
    rows, line = [], blank
    for y in range(height):
        if 150 <= y < height - 150 and (y - 150) % 48 < 24:
            if (y - 150) % 48 == 0:
                bits = bytearray(rowbytes)
                x = 120
                while x < width - 120:
                    w = rng.randrange(20, 90)
                    for xx in range(x, min(x + w, width - 120)):
                        bits[xx >> 3] |= 0x80 >> (xx & 7)
                    x += w + rng.randrange(12, 20)
                line = bytes(bits)
            rows.append(line)
        else:
            rows.append(blank)
    raw = os.path.join(work, "raw.tif")
    tiff(raw, width, height, 1, 1, b"".join(rows))
    if shutil.which("tiffcp") and subprocess.run(["tiffcp", "-c", "g3", raw, path]).returncode == 0:
        os.unlink(raw)
        return "CCITT G3"
    os.rename(raw, path)
    return "uncompressed"


def big_tiff(path, mib):
    """One grey page of mib MiB, uncompressed, its bytes not all alike."""
    width = 4096
    height = mib * 1024 * 1024 // width
    rng = random.Random(11)
    row = bytes(rng.randrange(256) for _ in range(width))
    data = b"".join(row[y % 97:] + row[:y % 97] for y in range(height))
    tiff(path, width, height, 8, 1, data, (200, 200))


def text_page(path):
    rng = random.Random(5)
    words = ["Grüße", "Übergabe", "Straße", "Lieferung", "Bestellung", "Rechnung", "für", "die", "und", "Menge",
             "Größe", "Änderung", "Preis", "Kunde", "Auftrag", "vom", "bis", "mit", "öffentlich", "Zahlung"]
    lines = []
    for i in range(60):
        line = ""
        while len(line) < 64:
            line += rng.choice(words) + " "
        lines.append(line.rstrip())
    with open(path, "w", encoding="latin-1") as f:
        f.write("\n".join(lines) + "\n")


# ---- the processes ----

def cpu(pid):
    """(own seconds, children's seconds) from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        w = f.read().rsplit(")", 1)[1].split()
    return (int(w[11]) + int(w[12])) / TICK, (int(w[13]) + int(w[14])) / TICK


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            if l.startswith(key + ":"):
                return int(l.split()[1])
    return None


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Tail:
    """Reads the gateway's transcript as it grows: the calls answered (with
    their RECEIVERS codes) and the status reports received (with theirs)."""

    def __init__(self, path):
        self.path, self.f, self.rest = path, None, b""
        self.callers = {}          # conversation -> answered yet
        self.in_report = {}        # conversation -> codes of the report being received
        self.answered = 0
        self.reports = 0
        self.answer_codes = collections.Counter()
        self.report_codes = collections.Counter()

    def poll(self):
        if self.f is None:
            try:
                self.f = open(self.path, "rb")
            except FileNotFoundError:
                return False
        data = self.f.read()
        if not data:
            return False
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        for l in lines:
            conv, _, text = l.partition(b" ")
            if text.startswith(b"sap "):
                self.line(conv, text)
        return True

    @staticmethod
    def code(text):
        row = bytes.fromhex(text.split()[-1].decode())
        return fakesap.field(fakesap.SXEXTRECI1, row, "Code").decode("latin-1").strip() or "-"

    def line(self, conv, text):
        if text.startswith(b"sap send call"):
            self.callers[conv] = False
        elif conv in self.callers and not self.callers[conv]:
            if text.startswith(b"sap row RECEIVERS "):
                self.answer_codes[self.code(text)] += 1
            elif text.startswith(b"sap exception") or text.startswith(b"sap aborted"):
                self.answer_codes[text.decode("latin-1")] += 1
            elif text.startswith(TERMINAL):
                self.callers[conv] = True
                self.answered += 1
        elif text == b"sap call SX_OBJECT_STATUS_RECEIVE":
            self.in_report[conv] = []
        elif conv in self.in_report:
            if text.startswith(b"sap row RECEIVERS "):
                self.in_report[conv].append(self.code(text))
            elif text.startswith(b"sap sent record"):
                for c in self.in_report.pop(conv):
                    self.report_codes[c] += 1
                self.reports += 1

    def wait(self, what, reached, timeout, alive):
        end = time.monotonic() + timeout
        while not reached():
            if not self.poll():
                if time.monotonic() > end:
                    raise tarvexrun.RigError("%s: not within %d s" % (what, timeout))
                alive()
                time.sleep(0.0002)


class Run:
    """One run: the peers and a server (tarvex, or the trivial server)."""

    def __init__(self, args, server, fax_args=()):
        self.args, self.server = args, server
        self.rig = tarvexrun.Rig(os.path.join(args.build, "tarvex"), fax_args=["--auto-events"] + list(fax_args))
        self.proc = None
        self.sent = 0

    def __enter__(self):
        rig = self.rig
        rig.start_peers()
        if self.server == "tarvex":
            self.proc = rig.start_tarvex()
            rig.wait_ready()
            with open("/proc/%d/comm" % self.proc.pid) as f:
                comm = f.read().strip()
            if comm != "tarvex":
                raise tarvexrun.RigError("process %d is %s, not tarvex" % (self.proc.pid, comm))
        else:
            env = dict(os.environ, RFC_INI=rig.ini)
            self.proc = subprocess.Popen([os.path.join(self.args.build, "bench", "bench_sxserver"), "TARVEXS"],
                                         cwd=rig.dir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
            if tarvexrun.read_line(self.proc.stderr, 20, "the trivial server") != "ready":
                raise tarvexrun.RigError("the trivial server did not register")
        self.tail = Tail(rig.gw_transcript)
        return self

    def __exit__(self, *exc):
        if self.server != "tarvex" and self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stderr.close()
        status = self.rig.stop()
        if self.server == "tarvex" and status != 0 and exc[0] is None:
            raise tarvexrun.RigError("tarvex ended with status %s" % status)
        return False

    def alive(self):
        if self.proc.poll() is not None:
            raise tarvexrun.RigError("the server ended with status %s" % self.proc.returncode)

    def call(self, doc):
        self.sent += 1
        kind = "txtfile" if doc.endswith(".txt") else "binfile"
        opts = ["%s=%s" % (kind, doc), "to=" + RECEIVER, "seed=%d" % self.sent]
        if self.args.nolz:
            opts.append("nolz")
        self.rig.command("call %s sap,%s" % (self.rig.program, ",".join(opts)))

    def drive(self, doc, n, depth, timeout):
        """n calls, at most depth of them under way at once; waits for all
        answers (and, from tarvex, their reports)."""
        tail = self.tail
        base, first = tail.answered, self.sent
        while self.sent - first < n:
            while self.sent - first < n and self.sent - first - (tail.answered - base) < depth:
                self.call(doc)
            done = tail.answered
            tail.wait("an answer", lambda: tail.answered > done, timeout, self.alive)
        tail.wait("%d answers" % n, lambda: tail.answered - base >= n, timeout, self.alive)
        if self.server == "tarvex":
            want = tail.answered
            tail.wait("%d reports" % want, lambda: tail.reports >= want, timeout, self.alive)

    def cost(self):
        """Seconds of CPU so far: the server (own, children), the gateway
        (with the scripted SAP system), the fax server, this driver."""
        own, children = cpu(self.proc.pid)
        me = os.times()
        return {"server": own, "children": children, "gw": cpu(self.rig.gw.proc.pid)[0],
                "fax": cpu(self.rig.fax.proc.pid)[0], "driver": me.user + me.system}

    def measure(self, doc, n, depth, warmup, timeout=120):
        self.drive(doc, warmup, depth, timeout)
        before, t0 = self.cost(), time.monotonic()
        answered0 = self.tail.answered
        self.drive(doc, n, depth, timeout)
        t1 = time.monotonic()
        after = self.cost()
        codes = dict(self.tail.answer_codes)
        want = {"711": self.tail.answered}
        if codes != want:
            raise tarvexrun.RigError("answered codes %s, expected %s" % (codes, want))
        if self.server == "tarvex" and dict(self.tail.report_codes) != {"701": self.tail.answered}:
            raise tarvexrun.RigError("report codes %s" % dict(self.tail.report_codes))
        r = {k: (after[k] - before[k]) / n for k in after}
        r["calls"] = self.tail.answered - answered0
        r["seconds"] = t1 - t0
        r["rate"] = n / (t1 - t0)
        r["hwm"] = status_kib(self.proc.pid, "VmHWM")
        return r


# ---- the section ----

def ms(s):
    return "%.2f ms" % (s * 1e3)


def aim(ok, text):
    return ("met" if ok else "missed") + " (" + text + ")"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build")
    p.add_argument("--calls", type=int, default=300)
    p.add_argument("--warmup", type=int, default=20)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--depths", default="1,4")
    p.add_argument("--text-calls", type=int, default=100)
    p.add_argument("--big-mib", type=int, default=20)
    p.add_argument("--nolz", action="store_true")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    depths = [int(d) for d in args.depths.split(",")]
    reason = tarvexrun.probe_namespace()
    if reason is not None:
        say("skipped: %s" % reason)
        print("## Gateway program tarvex\n\nNot measured: %s.\n" % reason)
        return 0

    work = tempfile.mkdtemp(prefix="tarvex-bench-")
    try:
        page = os.path.join(work, "page.tif")
        form = fax_page(page, work)
        text = os.path.join(work, "page.txt")
        text_page(text)
        big = os.path.join(work, "big.tif")
        big_tiff(big, args.big_mib)
        sizes = {name: os.path.getsize(path) for name, path in (("page", page), ("text", text), ("big", big))}
        load0 = loadavg()
        t_start = time.monotonic()

        results = collections.defaultdict(list)     # (server, depth) -> [run]
        for rnd in range(args.rounds):
            for depth in depths:
                for server in ("tarvex", "trivial"):
                    say("round %d, %s, depth %d: %d calls" % (rnd + 1, server, depth, args.calls))
                    with Run(args, server) as run:
                        results[(server, depth)].append(run.measure(page, args.calls, depth, args.warmup))
                    r = results[(server, depth)][-1]
                    say("  %.1f calls/s, server %s a call, peers %s" % (
                        r["rate"], ms(r["server"]), ms(r["gw"] + r["fax"])))

        say("text: %d calls" % args.text_calls)
        with Run(args, "tarvex") as run:
            textrun = run.measure(text, args.text_calls, 1, 5)

        say("big: one call with %d MiB" % args.big_mib)
        with Run(args, "tarvex") as run:
            run.drive(page, 2, 1, 60)
            hwm0 = status_kib(run.proc.pid, "VmHWM")
            t0 = time.monotonic()
            run.drive(big, 1, 1, 900)
            bigsecs = time.monotonic() - t0
            hwm1 = status_kib(run.proc.pid, "VmHWM")
            if run.tail.answer_codes != collections.Counter({"711": 3}):
                raise tarvexrun.RigError("big document answered %s" % dict(run.tail.answer_codes))
            stored = max(os.path.getsize(os.path.join(run.rig.fax_dir, f)) for f in os.listdir(run.rig.fax_dir))
        load1 = loadavg()
        elapsed = time.monotonic() - t_start
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def median(xs):
        xs = sorted(xs)
        return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2

    out = []
    out.append("## Gateway program tarvex\n")
    out.append("Release build (`./setup.sh bench`), `bench/run_tarvex.sh` (driver `bench/tarvex.py`); host: %d CPUs, "
               "no process pinned; load average %s at the start and %s at the end (%.0f s in all). The real `tarvex` "
               "runs as a whole process in its private mount namespace (`tests/peers/tarvexrun.py`), registered at "
               "the fake gateway (`tests/peers/fakegw.py`, with its transcript), whose scripted SAP system "
               "(`tests/peers/fakesap.py`) makes each `SX_OBJECT_RECEIVE` call on a conversation of its own "
               "(`call TARVEX sap,binfile=...,to=...`); the fake fax server (`tests/peers/fakefax.py "
               "--auto-events`) completes each job at once, so that each call also makes Tarvex report its job "
               "(701) with `SX_OBJECT_STATUS_RECEIVE` through the same gateway. Every call carries one document and "
               "one receiver; every answer and report was checked (711, 701).\n"
               % (os.cpu_count(), load0, load1, elapsed))
    out.append("Document: a one-page fax TIFF (1728 x 2292 pixels, %s, %d bytes)%s. %d calls a run after %d of "
               "warm-up, %d rounds, each round every depth with Tarvex and with the trivial server in turn; the "
               "figures are the medians of the rounds (the range in brackets). Depth 1: the calls in turn (the next "
               "call when the last is answered); depth 4: four callers queued at the gateway at any time. A run "
               "counts from its first measured call to the last report of its calls. CPU a call: the process's "
               "utime + stime (`/proc/PID/stat`) over the run, divided by its calls. \"Peers\": the fake gateway "
               "with the scripted SAP system, and the fake fax server. The trivial server "
               "(`bench/sxserver.cpp`) registers as Tarvex does and answers each call through the gateway's own "
               "SAPconnect objects (every receiver 711) without spooling, faxing, logging or reporting; what its "
               "runs cost is the peers' own share.\n"
               % (form, sizes["page"], ", tables LZ-compressed by the SAP side where that saves room" if not args.nolz
                  else ", tables uncompressed", args.calls, args.warmup, args.rounds))
    out.append("| server | depth | calls/s | server CPU a call | peers' CPU a call (gateway + fax) | driver CPU a call "
               "| peak memory (VmHWM) | aim |")
    out.append("|---|---|---|---|---|---|---|---|")
    for depth in depths:
        for server in ("tarvex", "trivial"):
            rs = results[(server, depth)]

            def fig(key, fmt, scale=1.0):
                vs = [r[key] * scale for r in rs]
                return "%s (%s to %s)" % (fmt % median(vs), fmt % min(vs), fmt % max(vs))
            rate = median([r["rate"] for r in rs])
            own = median([r["server"] for r in rs])
            aims = ""
            if server == "tarvex":
                aims = "; ".join([aim(rate >= 100, "at least 100 calls/s"),
                                  aim(own <= 0.002, "at most 2 ms of CPU a call")])
            out.append("| %s | %d | %s | %s | %s (%s + %s) | %s | %s | %s |" % (
                "tarvex" if server == "tarvex" else "trivial server", depth, fig("rate", "%.1f"),
                fig("server", "%.2f ms", 1e3), ms(median([r["gw"] + r["fax"] for r in rs])),
                ms(median([r["gw"] for r in rs])), ms(median([r["fax"] for r in rs])),
                ms(median([r["driver"] for r in rs])), "%d KiB" % max(r["hwm"] for r in rs), aims))
    out.append("")
    out.append("Text: %d calls in turn, each with a one-page text (60 lines, Latin-1 with umlauts, %d bytes) that "
               "the sample type rules convert (a shell with iconv and enscript, a child of Tarvex for each call): "
               "%.1f calls/s; Tarvex's own CPU %s a call, its children's (the conversions) %s a call; peers %s a "
               "call. No aim.\n" % (args.text_calls, sizes["text"], textrun["rate"], ms(textrun["server"]),
                                    ms(textrun["children"]), ms(textrun["gw"] + textrun["fax"])))
    ratio = hwm1 * 1024 / sizes["big"]
    out.append("Large document: one call with a TIFF of %d bytes (%d MiB, one uncompressed grey page), after two "
               "calls with the fax page: Tarvex's peak resident memory (VmHWM) was %d KiB before the call and %d "
               "KiB after it, %.2f times the document (the growth alone %.2f times); the call and its report took "
               "%.1f s; the fax server stored %d bytes. %s.\n"
               % (sizes["big"], args.big_mib, hwm0, hwm1, ratio, (hwm1 - hwm0) * 1024 / sizes["big"], bigsecs,
                  stored, aim(ratio <= 3, "peak memory at most 3 times the document")))
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
