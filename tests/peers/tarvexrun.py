#!/usr/bin/env python3
"""Runs the real tarvex program as a whole process against the loopback peers
(Python 3 standard library only): for the demo, the whole-process tests and
the benchmark.

A Rig is one run:

  rig = Rig(tarvex_bin, gw_args=(), fax_args=(), partner="sap", keep=False)
      Makes a private directory (rig.dir, mode 0700) holding copies of the
      sample configuration of etc/ (saprfc.ini, kest.conf, tarvex.conf,
      typerules, dialrules, pagesizes) and an empty data/ (0700). gw_args and
      fax_args are further switches of fakegw.py and fakefax.py; partner is
      the --partner script of the fake gateway ("sap" or "sap,OPTIONS": the
      scripted SAP system of fakesap.py as the system Tarvex logs on to).
  rig.start_peers()
      Starts fakegw.py and fakefax.py on 127.0.0.1 on ports the OS picks,
      transcripts in rig.dir (gw.transcript, fax.transcript), the fax
      server's stored uploads in rig.dir/fax/; writes the ports into the
      private saprfc.ini (GWHOST, GWSERV, ASHOST) and kest.conf (host, port).
  rig.start_tarvex(args=("TARVEX", "000", "TARVEX", "demopass"), env=None)
      Starts tarvex with these four arguments inside a private mount
      namespace ("unshare -m" as root, "unshare -rm" otherwise) in which
      rig.dir appears as /etc/tarvex; the host's /etc is never changed. When
      the host has no /etc/tarvex, /etc inside the namespace is a tmpfs that
      shows the host's entries through bind mounts, beside the new tarvex.
      RFC_INI names the private saprfc.ini, the working directory is rig.dir
      (so data/, dev_rfc and CPICTRC* land there), standard output and error
      go to rig.dir/tarvex.stdout and tarvex.stderr; env adds to (or, with a
      value None, removes from) the environment. Returns the subprocess.Popen
      (rig.tarvex). Raises NamespaceRefused(reason) where the namespace is
      not allowed (probe_namespace() says so beforehand, without a Rig).
  rig.wait_ready(timeout=30)
      Waits until tarvex has registered at the gateway and its job-event
      stream is open at the fax server (jobs submitted before that report
      nothing, as their events reach no stream).
  rig.call(options="", timeout=60) -> Answer
      Sends "call TARVEX sap,OPTIONS" to the fake gateway's control input
      (OPTIONS those of fakesap.py) and waits until the scripted SAP system
      has the answer of that conversation. An Answer has .rows (the answered
      RECEIVERS rows, each a dict field -> value), .exception and .aborted
      (None or the text), .conv (the conversation id) and .lines (the
      conversation's transcript lines, without the id).
  rig.command(line)   one control line for the fake gateway, as it is.
  rig.fax_control(line, timeout=30) -> the fake fax server's acknowledgement
      One control line for the fake fax server (write, end, say, close,
      streams N), returning once the server has carried it out.
  rig.answers(n=0, timeout=60) -> [Answer]
      The answers of every call so far, in the order the calls started,
      after waiting until n of them are complete.
  rig.reports(n=0, timeout=60) -> [Report]
      The SX_OBJECT_STATUS_RECEIVE calls the scripted SAP system received,
      in order, after waiting until at least n of them were answered. A
      Report is a dict: the fields of RECEIVE_INFO, SYSTEM_DATA and the first
      RECEIVERS row (Comm_id, Sender, Adr_type, Reply_to, Version, Receiver,
      Code, Msgv1 ... Msgv4 ...); .accepted is false for a report the SAP
      side refused; .rows holds every RECEIVERS row; .lines as for Answer.
  rig.stop(timeout=10) -> exit status of tarvex (None when never started)
      SIGTERM to tarvex, a bounded wait (SIGKILL and -9 after it), then the
      peers are stopped (end of their standard input, SIGKILL after a
      bound); the private directory is removed unless keep is true. A Rig
      is also a context manager that stops itself.

Paths of a Rig: dir, ini (saprfc.ini), gw_transcript, fax_transcript,
fax_dir (the stored uploads), stdout_path and stderr_path (of tarvex); the
peers' ports are rig.gw.port and rig.fax.port.

Field values are text with the blank padding removed (byte fields as hex).
Every wait is bounded and raises RigError (or NamespaceRefused) with the
reason. Nothing of the
host outside the private directory and the temporary mount point is
written.

Run as a script (python3 tarvexrun.py TARVEX_BIN) it checks itself once:
peers, tarvex, one call with two receivers and the two reports.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
SAMPLES = ("saprfc.ini", "kest.conf", "tarvex.conf", "typerules", "dialrules", "pagesizes")
PROGRAM = "TARVEX"          # the program id of the sample saprfc.ini
NS_FAILED = 126             # exit status of a namespace that could not be set up

sys.path.insert(0, HERE)
import fakesap  # noqa: E402  (the record layouts of the scripted SAP system)


class RigError(Exception):
    pass


class NamespaceRefused(RigError):
    """The private mount namespace is not allowed here; str() is the reason."""


def python():
    # The system's interpreter when there is one: wrappers found first on
    # PATH (version managers) can cost more than a short run.
    return "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def unshare_command():
    exe = shutil.which("unshare")
    if exe is None:
        raise NamespaceRefused("unshare (util-linux) is not installed")
    user = [] if os.geteuid() == 0 else ["-r"]
    return [exe] + user + ["-m", "--propagation", "private", "--"]


def ns_command(conf, hostetc, argv):
    """The command that runs argv with conf as /etc/tarvex."""
    return unshare_command() + [python(), "-I", "-S", os.path.abspath(__file__), "--ns-exec", conf, hostetc] + argv


def probe_namespace():
    """None where the private mount namespace works here, else the reason."""
    base = tempfile.mkdtemp(prefix="tarvex-probe-")
    try:
        conf = os.path.join(base, "conf")
        hostetc = os.path.join(base, "etc")
        os.mkdir(conf)
        os.mkdir(hostetc)
        open(os.path.join(conf, "kest.conf"), "w").close()
        cmd = ns_command(conf, hostetc, ["/bin/sh", "-c", "test -f /etc/tarvex/kest.conf && test -d /etc/tarvex"])
        try:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=30)
        except subprocess.TimeoutExpired:
            return "the namespace probe did not end within 30 s"
        if p.returncode != 0:
            text = p.stdout.decode("utf-8", "replace").strip() or "exit status %d" % p.returncode
            return "a private mount namespace is not allowed here (%s): %s" % (" ".join(cmd[:cmd.index("--")]), text)
        return None
    except NamespaceRefused as e:
        return str(e)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def ns_exec(conf, hostetc, argv):
    """Inside the new mount namespace: make conf appear as /etc/tarvex, then
    exec argv (same process, so signals reach the program itself)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    MS_RDONLY, MS_BIND, MS_REC, MS_PRIVATE = 1, 4096, 16384, 1 << 18

    def mount(src, dst, fstype, flags, data=None):
        enc = lambda s: None if s is None else s.encode()  # noqa: E731
        if libc.mount(enc(src), enc(dst), enc(fstype), ctypes.c_ulong(flags), enc(data)) != 0:
            e = ctypes.get_errno()
            raise OSError(e, "mount %s on %s: %s" % (src or fstype, dst, os.strerror(e)))

    try:
        mount(None, "/", None, MS_REC | MS_PRIVATE)
        if not os.path.isdir("/etc/tarvex"):
            # No mount point on the host and none may be made there: /etc
            # becomes a tmpfs that shows each host entry through a bind mount
            # (links are copied, so relative ones still resolve from /etc),
            # with tarvex beside them.
            mount("/etc", hostetc, None, MS_BIND | MS_REC)
            mount("tarvex-etc", "/etc", "tmpfs", 0, "mode=0755")
            for name in sorted(os.listdir(hostetc)):
                src, dst = os.path.join(hostetc, name), os.path.join("/etc", name)
                if os.path.islink(src):
                    os.symlink(os.readlink(src), dst)
                elif os.path.isdir(src):
                    os.mkdir(dst)
                    mount(src, dst, None, MS_BIND | MS_REC)
                else:
                    open(dst, "w").close()
                    mount(src, dst, None, MS_BIND)
            os.mkdir("/etc/tarvex", 0o755)
        mount(conf, "/etc/tarvex", None, MS_BIND)
    except OSError as e:
        sys.stderr.write("tarvexrun: namespace: %s\n" % e)
        sys.stderr.flush()
        os._exit(NS_FAILED)
    try:
        os.execv(argv[0], argv)
    except OSError as e:
        sys.stderr.write("tarvexrun: exec %s: %s\n" % (argv[0], e))
        sys.stderr.flush()
        os._exit(NS_FAILED + 1)


def read_line(f, timeout, what):
    """One line from a pipe, within timeout seconds."""
    fd = f.fileno()
    buf = b""
    end = time.monotonic() + timeout
    while not buf.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RigError("%s: no answer within %d s" % (what, timeout))
        b = os.read(fd, 1)
        if not b:
            raise RigError("%s: ended before it answered" % what)
        buf += b
    return buf.decode("latin-1").rstrip("\n")


def fields(layout, rec):
    """A record of the scripted SAP system's layouts as a dict of texts."""
    out, off = {}, 0
    for name, kind, n in layout:
        part = rec[off:off + n]
        out[name] = part.hex() if kind == "X" else part.decode("latin-1").rstrip(" ")
        off += n
    return out


class Answer:
    def __init__(self, conv, lines):
        self.conv, self.lines = conv, lines
        self.rows, self.exception, self.aborted = [], None, None
        for l in lines:
            if l.startswith("sap row RECEIVERS "):
                self.rows.append(fields(fakesap.SXEXTRECI1, bytes.fromhex(l.split()[-1])))
            elif l.startswith("sap exception "):
                self.exception = l[len("sap exception "):]
            elif l.startswith("sap aborted "):
                self.aborted = l[len("sap aborted "):]

    def __repr__(self):
        return "Answer(conv=%s rows=%d exception=%s aborted=%s)" % (self.conv, len(self.rows), self.exception,
                                                                   self.aborted)


class Report(dict):
    def __init__(self, conv, lines):
        super().__init__()
        self.conv, self.lines, self.rows, self.accepted = conv, lines, [], True
        for l in lines:
            w = l.split()
            if l.startswith("sap param ") and len(w) == 5 and w[2] in ("RECEIVE_INFO", "SYSTEM_DATA"):
                layout = fakesap.SXRECINFI1 if w[2] == "RECEIVE_INFO" else fakesap.SXSYSDATI1
                self.update(fields(layout, bytes.fromhex(w[4])))
            elif l.startswith("sap row RECEIVERS "):
                self.rows.append(fields(fakesap.SXEXTRECI1, bytes.fromhex(w[-1])))
            elif l.startswith(("sap sysfailure sent", "sap exception sent", "sap free", "sap drop", "sap silent")):
                self.accepted = False
        if self.rows:
            self.update(self.rows[0])


class Peer:
    """A peer of tests/peers: its port is the first line on stdout; the end
    of its standard input ends it."""

    def __init__(self, script, args, name):
        self.name = name
        self.proc = subprocess.Popen([python(), "-I", "-S", os.path.join(HERE, script), "--port", "0"] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None)
        try:
            self.port = int(read_line(self.proc.stdout, 20, name))
        except (RigError, ValueError) as e:
            self.stop()
            raise RigError("%s gave no port: %s" % (name, e))

    def send(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode("latin-1"))
            self.proc.stdin.flush()
        except (OSError, ValueError) as e:
            raise RigError("%s: control line not written: %s" % (self.name, e))

    def stop(self, timeout=5):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self.proc.stdout.close()
        return self.proc.returncode


class Rig:
    def __init__(self, tarvex_bin, gw_args=(), fax_args=(), partner="sap", keep=False):
        self.tarvex_bin = os.path.abspath(tarvex_bin)
        self.gw_args, self.fax_args, self.partner, self.keep = list(gw_args), list(fax_args), partner, keep
        self.program = PROGRAM
        self.gw = self.fax = self.tarvex = None
        self.status = None
        self.dir = tempfile.mkdtemp(prefix="tarvex-run-")
        os.chmod(self.dir, 0o700)
        self.hostetc = None
        for name in SAMPLES:
            shutil.copyfile(os.path.join(SOURCE, "etc", name), os.path.join(self.dir, name))
        os.mkdir(os.path.join(self.dir, "data"), 0o700)
        os.chmod(os.path.join(self.dir, "data"), 0o700)
        self.ini = os.path.join(self.dir, "saprfc.ini")
        self.gw_transcript = os.path.join(self.dir, "gw.transcript")
        self.fax_transcript = os.path.join(self.dir, "fax.transcript")
        self.fax_dir = os.path.join(self.dir, "fax")
        self.stdout_path = os.path.join(self.dir, "tarvex.stdout")
        self.stderr_path = os.path.join(self.dir, "tarvex.stderr")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # ---- peers and configuration ----

    def start_peers(self):
        os.mkdir(self.fax_dir, 0o700)
        self.gw = Peer("fakegw.py", ["--transcript", self.gw_transcript, "--partner", self.partner] + self.gw_args,
                       "the fake gateway")
        self.fax = Peer("fakefax.py", ["--transcript", self.fax_transcript, "--data-dir", self.fax_dir] +
                        self.fax_args, "the fake fax server")
        self.configure(self.ini, {"GWHOST": "127.0.0.1", "GWSERV": str(self.gw.port), "ASHOST": "127.0.0.1"}, "=")
        self.configure(os.path.join(self.dir, "kest.conf"), {"host": "127.0.0.1", "port": str(self.fax.port)}, ":")

    @staticmethod
    def configure(path, values, sep):
        """Sets each key of the file (every line that sets it; appended when
        none does)."""
        with open(path, encoding="latin-1") as f:
            lines = f.read().split("\n")
        seen = set()
        for i, l in enumerate(lines):
            key = l.split(sep, 1)[0].strip()
            if sep in l and key in values and not l.lstrip().startswith(("#", "*")):
                lines[i] = key + (sep + " " if sep == ":" else sep) + values[key]
                seen.add(key)
        if lines and lines[-1] == "":
            lines.pop()
        lines += [k + (sep + " " if sep == ":" else sep) + v for k, v in values.items() if k not in seen]
        with open(path, "w", encoding="latin-1") as f:
            f.write("\n".join(lines) + "\n")

    # ---- tarvex ----

    def start_tarvex(self, args=("TARVEX", "000", "TARVEX", "demopass"), env=None):
        if self.tarvex is not None:
            raise RigError("tarvex runs already")
        if not os.access(self.tarvex_bin, os.X_OK):
            raise RigError("%s is not an executable program" % self.tarvex_bin)
        reason = probe_namespace()
        if reason is not None:
            raise NamespaceRefused(reason)
        self.hostetc = tempfile.mkdtemp(prefix="tarvex-etc-")
        e = dict(os.environ)
        e["RFC_INI"] = self.ini
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.tarvex = subprocess.Popen(ns_command(self.dir, self.hostetc, [self.tarvex_bin] + list(args)),
                                           cwd=self.dir, env=e, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        return self.tarvex

    def wait_ready(self, timeout=30):
        end = time.monotonic() + timeout
        while not any(" registered " in l and "program=" + self.program in l for l in self.gw_lines()):
            self.check_running("registering at the gateway")
            if time.monotonic() > end:
                raise RigError("tarvex did not register at the gateway within %d s" % timeout)
            time.sleep(0.05)
        # The fax server acknowledges "streams 1" once an event stream is open.
        try:
            self.fax_control("streams 1", max(end - time.monotonic(), 1))
        except RigError:
            self.check_running("opening its job-event stream")
            raise RigError("tarvex opened no job-event stream within %d s" % timeout)

    def fax_control(self, line, timeout=30):
        if self.fax is None:
            raise RigError("the peers were not started")
        self.fax.send(line)
        ack = read_line(self.fax.proc.stdout, timeout, "the fake fax server")
        if ack != "ok " + line.split(" ")[0]:
            raise RigError("the fake fax server answered %r to %r" % (ack, line))
        return ack

    def check_running(self, doing):
        if self.tarvex is None:
            raise RigError("tarvex was not started")
        rc = self.tarvex.poll()
        if rc is not None:
            raise RigError("tarvex ended with status %d while %s; see %s" % (rc, doing, self.stderr_path))

    # ---- the SAP side ----

    def command(self, line):
        if self.gw is None:
            raise RigError("the peers were not started")
        self.gw.send(line)

    def call(self, options="", timeout=60):
        before = len(self.answers())
        self.command("call %s sap%s" % (self.program, "," + options if options else ""))
        return self.answers(before + 1, timeout)[before]

    def gw_lines(self):
        try:
            with open(self.gw_transcript, encoding="latin-1") as f:
                return f.read().split("\n")[:-1]
        except FileNotFoundError:
            return []

    def conversations(self):
        """conv id -> its lines of the scripted SAP system, in order of the
        conversations' first line."""
        convs = {}
        for l in self.gw_lines():
            conv, _, text = l.partition(" ")
            if text.startswith("sap "):
                convs.setdefault(conv, []).append(text)
        return convs

    TERMINAL = ("sap end", "sap dealloc", "sap drop", "sap hangup", "sap bad stream")

    def answers(self, n=0, timeout=60):
        end = time.monotonic() + timeout
        while True:
            got = [(c, ls) for c, ls in self.conversations().items()
                   if any(l.startswith("sap send call") for l in ls)]
            done = [any(l.startswith(self.TERMINAL) for l in ls) for _, ls in got]
            if sum(done) >= n:
                return [Answer(c, ls) for c, ls in got]
            if time.monotonic() > end:
                raise RigError("%d of %d calls answered within %d s" % (sum(done), n, timeout))
            if self.tarvex is not None and self.tarvex.poll() is not None:
                raise RigError("tarvex ended with status %d before %d calls were answered"
                               % (self.tarvex.returncode, n))
            time.sleep(0.05)

    def reports(self, n=0, timeout=60):
        end = time.monotonic() + timeout
        while True:
            out = []
            for c, ls in self.conversations().items():
                cur = None
                for l in ls:
                    if l.startswith("sap call "):
                        if cur is not None:
                            out.append(Report(c, cur))
                        cur = [l] if l == "sap call SX_OBJECT_STATUS_RECEIVE" else None
                    elif cur is not None:
                        cur.append(l)
                if cur is not None:
                    out.append(Report(c, cur))
            # A report is complete once the SAP side sent its answer: one
            # record more than its callbacks and steps before the answer.
            complete = [r for r in out if "sap silent" in r.lines or
                        sum(l.startswith("sap sent record") for l in r.lines) >
                        sum(l.startswith(("sap callback", "sap step sent")) and l.endswith(" sent")
                            for l in r.lines)]
            if len(complete) >= n:
                return complete
            if time.monotonic() > end:
                raise RigError("%d of %d reports arrived within %d s" % (len(complete), n, timeout))
            time.sleep(0.05)

    # ---- the end ----

    def stop(self, timeout=10):
        try:
            if self.tarvex is not None and self.status is None:
                if self.tarvex.poll() is None:
                    self.tarvex.send_signal(signal.SIGTERM)
                try:
                    self.status = self.tarvex.wait(timeout)
                except subprocess.TimeoutExpired:
                    self.tarvex.kill()
                    self.tarvex.wait(5)
                    self.status = -signal.SIGKILL
        finally:
            for p in (self.gw, self.fax):
                if p is not None:
                    p.stop()
            self.gw = self.fax = None
            if self.hostetc is not None:
                shutil.rmtree(self.hostetc, ignore_errors=True)
                self.hostetc = None
            if not self.keep:
                shutil.rmtree(self.dir, ignore_errors=True)
        return self.status


def self_check(tarvex_bin):
    with Rig(tarvex_bin, fax_args=["--auto-events", "--fail-dial", "Receiver 2 of call 1"]) as rig:
        # The generated documents are bytes no sample rule takes.
        with open(os.path.join(rig.dir, "typerules"), "w") as f:
            f.write("0\tbyte\tx\tps\n")
        rig.start_peers()
        rig.start_tarvex()
        rig.wait_ready()
        a = rig.call("rows=2")
        codes = [r["Code"] for r in a.rows]
        reports = rig.reports(2)
        status = rig.stop()
        ok = codes == ["711", "711"] and sorted(r["Code"] for r in reports) == ["701", "812"] and status == 0
        print("tarvexrun: rows %s, reports %s, status %s: %s" % (codes, [r["Code"] for r in reports], status,
                                                                   "ok" if ok else "FAILED"))
        return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "--ns-exec":
        ns_exec(sys.argv[2], sys.argv[3], sys.argv[4:])
    if len(sys.argv) != 2:
        raise SystemExit("usage: tarvexrun.py TARVEX_BIN")
    reason = probe_namespace()
    if reason is not None:
        print("tarvexrun: skipped: %s" % reason)
        raise SystemExit(0)
    raise SystemExit(self_check(sys.argv[1]))
