#!/usr/bin/env python3
"""Whole-process tests of the gateway: the real tarvex program, started with
its four arguments inside a private mount namespace where a private copy of
the configuration is /etc/tarvex, against the loopback peers: the fake SAP
gateway with the scripted SAP system behind it (the caller of
SX_OBJECT_RECEIVE and the system that takes the status reports) and the fake
fax server. Everything is checked where it arrives: the rows and reports at
the SAP side (decoded here with struct from the record layouts below), the
uploads and commands at the fax server, the spool files against a model of
their format; the program's own log only where the log is the point.

Run one class:  process_test.py CLASS   (exit status 77: skipped, with the
reason on standard output, where no private mount namespace is allowed).
The program is $TARVEX_BIN, else build/test/tarvex of the source tree. With
TARVEX_KEEP set, each run's private directory (transcripts, tarvex.stdout and
tarvex.stderr, dev_rfc, the spool) is kept and named on standard error.
"""

import hashlib
import os
import random
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.normpath(os.path.join(HERE, "..", "peers"))
sys.path.insert(0, PEERS)
import tarvexrun  # noqa: E402
from tarvexrun import Rig  # noqa: E402

TARVEX = os.environ.get("TARVEX_BIN") or os.path.normpath(os.path.join(HERE, "..", "..", "build", "test", "tarvex"))
SKIPPED = 77
PASSWORD = "Sx7kq2Wm"               # at most 8 characters, as the logon takes them
ARGS = ("TARVEX", "000", "TARVEX", PASSWORD)
# A partner that stays silent holds a call no longer than this.
ENV = {"RFC_RECEIVE_TIMEOUT": "10"}
# Every document goes to the fax server as it is: what arrives there can be
# compared byte for byte with what SAP sent.
AS_IS = "0\tbyte\tx\tps\n"

# The records as they travel: (field, length) in order. Only what the tests
# read is named; the struct formats below are built from these lengths.
SXRECINFI1 = [("Comm_id", 964), ("Sender", 1215), ("Adr_type", 4), ("Reply_to", 964), ("Send_date", 8),
              ("Send_time", 6), ("Creat_date", 8), ("Creat_time", 6), ("Snd_viname", 30)]
SXSYSDATI1 = [("Node", 6), ("Version", 4)]
SXEXTRECI1 = [("Receiver", 1215), ("Adr_typ", 4), ("Copy_list", 1), ("Express", 1), ("Copy", 1),
              ("Blind_copy", 1), ("No_forward", 1), ("No_print", 1), ("To_answer", 1), ("To_do_expl", 1),
              ("To_do_grp", 1), ("Com_type", 6), ("Lfdnr", 3), ("Fax", 30), ("Country", 3), ("Spool_id", 5),
              ("Notif_del", 1), ("Notif_read", 1), ("Notif_ndel", 1), ("Sap_body", 1), ("Rec_date", 8),
              ("Retrn_code", 4), ("Visname", 30), ("Proctime", 6), ("Procdate", 8), ("Tnef", 1), ("Mime", 1),
              ("Uuencode", 1), ("Code", 3), ("Msgv1", 50), ("Msgv2", 50), ("Msgv3", 50), ("Msgv4", 50)]


def layout(fields):
    return struct.Struct("".join("%ds" % n for _, n in fields))


REC = {"RECEIVE_INFO": (SXRECINFI1, layout(SXRECINFI1)), "SYSTEM_DATA": (SXSYSDATI1, layout(SXSYSDATI1)),
       "RECEIVERS": (SXEXTRECI1, layout(SXEXTRECI1))}


def unpack(kind, raw):
    """A record as a dict of raw field bytes, blank padding kept."""
    fields, st = REC[kind]
    if len(raw) != st.size:
        raise AssertionError("%s of %d bytes, not %d" % (kind, len(raw), st.size))
    return dict(zip([f for f, _ in fields], st.unpack(raw)))


def pad(text, n):
    b = text.encode("latin-1") if isinstance(text, str) else text
    return b.ljust(n, b" ")


def raw_rows(lines):
    """The RECEIVERS rows of a conversation's transcript lines, as bytes."""
    return [bytes.fromhex(l.split()[-1]) for l in lines if l.startswith("sap row RECEIVERS ")]


def raw_param(lines, name):
    for l in lines:
        w = l.split()
        if l.startswith("sap param %s " % name) and len(w) == 5:
            return bytes.fromhex(w[4])
    return None


def wait_for(pred, timeout, what):
    """Polls pred until it holds; the bound only ends a test that fails."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("not within %d s: %s" % (timeout, what))
        time.sleep(0.05)


def text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


# ---- the fax server's side ----

def fax_lines(rig):
    return text(rig.fax_transcript).split("\n")[:-1]


def fax_commands(rig, word):
    """The transcript lines whose command is word: (connection, line)."""
    out = []
    for l in fax_lines(rig):
        conn, _, rest = l.partition(" ")
        if rest.split(" ")[:1] == [word]:
            out.append((int(conn), rest))
    return out


def stored(rig):
    """The uploads the fax server stored, in order: their bytes."""
    out = []
    for conn, rest in fax_commands(rig, "STORED"):
        name = rest.split()[1]
        with open(os.path.join(rig.fax_dir, name.replace("/", "_")), "rb") as f:
            out.append(f.read())
    return out


class FaxUser:
    """Another client of the fax server, as a person at a terminal or another
    program would be: it makes jobs with the parameters it likes."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.reply()
        self.cmd("USER someone")
        self.cmd("PASS ")

    def reply(self):
        while True:
            while b"\n" not in self.buf:
                data = self.sock.recv(4096)
                if not data:
                    raise AssertionError("the fax server hung up")
                self.buf += data
            line, _, self.buf = self.buf.partition(b"\n")
            line = line.rstrip(b"\r").decode("latin-1")
            if re.match(r"\d{3} ", line):
                return line

    def cmd(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")
        return self.reply()

    def job(self, **params):
        r = self.cmd("JNEW")
        m = re.search(r"jobid: (\d+)", r)
        if m is None:
            raise AssertionError("JNEW: " + r)
        for k, v in params.items():
            r = self.cmd('JPARM %s "%s"' % (k, v))
            if not r.startswith("213"):
                raise AssertionError("JPARM %s: %s" % (k, r))
        return m.group(1)

    def close(self):
        try:
            self.cmd("QUIT")
        finally:
            self.sock.close()


# ---- the spool's dump of a call: a model of its format ----

def real_len(field):
    """Trailing white space off, at least one byte kept."""
    i = len(field) - 1
    while i > 0 and field[i] in b" \t\n\v\f\r":
        i -= 1
    return i + 1


POINTER = rb"(0x[0-9a-f]+|\(nil\))"


def info_dat_model(params, tables):
    """A regular expression (bytes) for the info.dat of a call that carried
    these records (dicts of bytes, from the scripted SAP system's own
    record of what it sends): the three structures, then the RECEIVERS and
    PACKING_LIST tables, each field up to its real length; addresses of
    memory may be anything."""
    import fakesap
    parts = []

    def structure(name, fields, rec, prefix):
        parts.append(b"STRUCTURE " + name.encode() + b": ")
        parts.append(None)
        parts.append(b"\n")
        off = 0
        for fname, _, n in fields:
            f = rec[off:off + n]
            off += n
            parts.append(prefix + fname.encode() + b": " + f[:real_len(f)] + b"\n")

    structure("SXRECINFI1", fakesap.SXRECINFI1, params["RECEIVE_INFO"], b"")
    structure("SXDOCCHGI1", fakesap.SXDOCCHGI1, params["DOCUMENT_DATA"], b"")
    structure("SXSYSDATI1", fakesap.SXSYSDATI1, params["SYSTEM_DATA"], b"")
    for tname, sname, fields in (("RECEIVERS", "SXEXTRECI1", fakesap.SXEXTRECI1),
                                 ("PACKING_LIST", "SXPCKLSTI1", fakesap.SXPCKLSTI1)):
        parts += [b"TABLE " + tname.encode() + b": ", None, b"\n"]
        for i, row in enumerate(tables.get(tname, [])):
            parts.append(b" ROW %d - " % i)
            structure(sname, fields, row, b"   `-> ")
    return b"".join(POINTER if p is None else re.escape(p) for p in parts)


def sent_call(options):
    """What the scripted SAP system puts into a call with these options:
    (params, tables), made again offline from the same options."""
    out = subprocess.run([sys.executable, os.path.join(PEERS, "fakesap.py"), "call"] + options.split(","),
                         stdout=subprocess.PIPE, check=True).stdout.decode("latin-1")
    params, tables = {}, {}
    for l in out.split("\n"):
        w = l.split()
        if len(w) == 3 and w[0] == "param":
            params[w[1]] = bytes.fromhex(w[2])
        elif len(w) == 3 and w[0] == "row":
            tables.setdefault(w[1], []).append(bytes.fromhex(w[2]))
    return params, tables


# ---- the runs ----

NAMESPACE = []      # the reason the namespace is refused ("" where it works), probed once


def namespace_refused():
    if not NAMESPACE:
        NAMESPACE.append(tarvexrun.probe_namespace() or "")
    return NAMESPACE[0]


class ProcessTest(unittest.TestCase):
    """A test that runs tarvex; each run is stopped (and its private
    directory removed) at the test's end."""

    @classmethod
    def setUpClass(cls):
        reason = namespace_refused()
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(TARVEX, os.X_OK):
            raise AssertionError("no tarvex program at %s (TARVEX_BIN)" % TARVEX)

    def rig(self, gw_args=(), fax_args=(), partner="sap", typerules=AS_IS, start=True, args=ARGS, env=None):
        r = Rig(TARVEX, gw_args=gw_args, fax_args=fax_args, partner=partner)
        self.addCleanup(self.finish, r)
        r.start_peers()
        if typerules is not None:
            with open(os.path.join(r.dir, "typerules"), "w") as f:
                f.write(typerules)
        if start:
            self.start(r, args, env)
        return r

    def start(self, r, args=ARGS, env=None, ready=True):
        try:
            r.start_tarvex(args, dict(ENV, **(env or {})))
        except tarvexrun.NamespaceRefused as e:
            self.skipTest(str(e))
        if ready:
            r.wait_ready()

    def finish(self, r):
        if os.environ.get("TARVEX_KEEP"):
            r.keep = True
            sys.stderr.write("kept: %s\n" % r.dir)
        r.stop()

    def term(self, r, timeout=20, signo=signal.SIGTERM):
        """A termination signal (SIGTERM unless said) to tarvex: its exit
        status. The peers and the files stay until the test's end."""
        r.tarvex.send_signal(signo)
        return self.ended(r, timeout)

    def stderr(self, r):
        return text(r.stderr_path)

    def alive(self, r):
        self.assertIsNone(r.tarvex.poll(), "tarvex ended: " + self.stderr(r)[-2000:])

    def ended(self, r, timeout=20):
        """The exit status of a tarvex that ends by itself."""
        try:
            return r.tarvex.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("tarvex still runs after %d s" % timeout)

    def served(self, r, options="to=+49_30_555"):
        """A normal call, answered with a 711 row: the program serves on."""
        a = r.call(options)
        rows = [unpack("RECEIVERS", b) for b in raw_rows(a.lines)]
        self.assertEqual([x["Code"] for x in rows], [b"711"], a.lines[-5:])
        return a

    def write_files(self, r, files):
        """Documents as files in a directory of the run: name -> bytes."""
        d = os.path.join(r.dir, "docs")
        os.makedirs(d, exist_ok=True)
        paths = {}
        for name, data in files.items():
            p = os.path.join(d, name)
            with open(p, "wb") as f:
                f.write(data)
            paths[name] = p
        return paths


def binary(n, seed=1):
    return random.Random(seed).randbytes(n)


LETTER = ("Sehr geehrte Damen und Herren,\n\nanbei die Rechnung f\xfcr M\xe4rz.\n"
          "Mit freundlichen Gr\xfc\xdfen\n\xc4rger, \xd6l und \xdcbel: ein Test\n" * 3).encode("latin-1")


# ---- the send road ----

class SendRoad(ProcessTest):

    def test_two_receivers_one_refused_two_documents_as_sent_and_the_spool_dump(self):
        r = self.rig(fax_args=["--refuse-dial", "+49 30 222"])
        doc = binary(700)
        files = self.write_files(r, {"scan.bin": doc, "letter.txt": LETTER})
        opts = "commid=%s,binfile=%s,txtfile=%s,to=+49_30_111,to=+49_30_222" % (
            b"C-4711".hex(), files["scan.bin"], files["letter.txt"])
        a = r.call(opts)
        self.assertIsNone(a.exception)
        rows = [unpack("RECEIVERS", b) for b in raw_rows(a.lines)]
        self.assertEqual(len(rows), 2)
        self.assertEqual(len(fax_commands(r, "JNEW")), 2, "one job per receiver")
        ok, refused = rows
        self.assertEqual(ok["Receiver"], pad("+49 30 111", 1215))
        self.assertEqual(ok["Code"], b"711")
        self.assertEqual(ok["Msgv1"], pad("Kestrum", 50))
        m = re.fullmatch(rb"Kestrum JOBID: (\d+) *", ok["Msgv4"])
        self.assertIsNotNone(m, ok["Msgv4"])
        self.assertEqual(len(fax_commands(r, "JSUBM")), 1, "the refused job is not submitted")
        self.assertEqual(refused["Receiver"], pad("+49 30 222", 1215))
        self.assertEqual(refused["Code"], b"752")
        self.assertEqual(refused["Msgv1"], pad("Kestrum", 50))
        self.assertEqual(refused["Msgv4"], pad('550 Bad dialstring "+49 30 222".', 50))
        # What SAP sent of the rows comes back as it was, the result fields
        # apart.
        params, tables = sent_call(opts)
        for sent, got in zip(tables["RECEIVERS"], raw_rows(a.lines)):
            self.assertEqual(got[:1338], sent[:1338])
            self.assertEqual(got[1391:1491], sent[1391:1491])
        # Each document once, whatever the number of receivers, byte for byte.
        self.assertEqual(stored(r), [doc, LETTER])
        # The spool: the documents and the dump of the call, owner only.
        spool = os.path.join(r.dir, "data", "C-4711")
        with open(os.path.join(spool, "doc00000.BIN"), "rb") as f:
            self.assertEqual(f.read(), doc)
        with open(os.path.join(spool, "doc00001.TXT"), "rb") as f:
            self.assertEqual(f.read(), LETTER)
        with open(os.path.join(spool, "info.dat"), "rb") as f:
            info = f.read()
        model = info_dat_model(params, tables)
        self.assertIsNotNone(re.fullmatch(model, info), info.decode("latin-1")[:3000])
        self.assertEqual(os.stat(spool).st_mode & 0o7777, 0o700)
        for name in ("info.dat", "doc00000.BIN", "doc00001.TXT"):
            self.assertEqual(os.stat(os.path.join(spool, name)).st_mode & 0o7777, 0o600, name)

    def test_names_that_could_leave_the_spool_are_refused_and_nothing_is_written(self):
        r = self.rig()
        files = self.write_files(r, {"a.bin": b"first document", "b.bin": b"second document"})
        docs = "binfile=%s,binfile=%s,to=+49_30_111" % (files["a.bin"], files["b.bin"])
        cases = [("commid", b""), ("commid", b"   "), ("commid", b"."), ("commid", b".."), ("commid", b"a/b"),
                 ("commid", b"/"), ("commid", b"a\0b"), ("commid", b"a\nb"), ("commid", b"a\tb"),
                 ("commid", b'a"b'), ("doctype", b""), ("doctype", b"."), ("doctype", b".."),
                 ("doctype", b"a/"), ("doctype", b"\t"), ("doctype", b'"')]
        for what, value in cases:
            with self.subTest(what=what, value=value):
                a = r.call("%s=%s,%s" % (what, value.hex(), docs))
                self.assertEqual(a.exception, "ERR_INTERNAL")
                self.assertEqual(raw_rows(a.lines), [])
        self.assertEqual(os.listdir(os.path.join(r.dir, "data")), [])
        self.assertEqual(fax_commands(r, "STOT"), [])
        self.assertEqual(fax_commands(r, "JNEW"), [])
        self.served(r, docs)

    def test_no_receivers_uploads_and_answers_an_empty_table(self):
        r = self.rig()
        files = self.write_files(r, {"a.bin": b"a document for nobody"})
        a = r.call("binfile=%s,rows=0" % files["a.bin"])
        self.assertIsNone(a.exception)
        self.assertIsNone(a.aborted)
        self.assertIn("sap answer", a.lines)
        self.assertEqual(raw_rows(a.lines), [])
        self.assertEqual(stored(r), [b"a document for nobody"])
        self.assertEqual(fax_commands(r, "JNEW"), [])

    def test_a_call_with_no_document_is_refused_before_any_job(self):
        # The fax server would take a job with nothing to send (and report
        # it done): the call is refused before one is made, and the next
        # call is served.
        r = self.rig()
        a = r.call("nodocs,to=+49_30_111")
        self.assertEqual(a.exception, "ERR_INTERNAL")
        self.assertEqual(fax_commands(r, "JNEW"), [])
        self.assertEqual(fax_commands(r, "JSUBM"), [])
        b = r.call("to=+49_30_111")
        self.assertEqual([unpack("RECEIVERS", x)["Code"] for x in raw_rows(b.lines)], [b"711"])
        self.assertEqual(len(fax_commands(r, "JNEW")), 1)

    def test_a_receiver_outside_ascii_comes_back_as_sap_sent_it_and_reaches_the_fax_server(self):
        # SAP sends character fields in its own code page: Latin-1 (1100),
        # or EBCDIC (0100) from a big-endian system. The row comes back to
        # SAP with the name as it was (the SAP side shows it in Latin-1
        # whatever its code page), and the fax server gets it in Latin-1.
        name = "M\xfcller"
        for options in ("", "be,"):
            with self.subTest(options=options or "latin-1"):
                r = self.rig()
                a = r.call("%sto=%s" % (options, name))
                self.assertTrue(any(l.startswith("sap send call") for l in a.lines))
                rows = [unpack("RECEIVERS", b) for b in raw_rows(a.lines)]
                self.assertEqual([(x["Receiver"], x["Fax"], x["Code"]) for x in rows],
                                 [(pad(name, 1215), pad(name, 30), b"711")])
                self.assertEqual([rest for _, rest in fax_commands(r, "JPARM") if "DIALSTRING" in rest.upper()],
                                 ['JPARM DIALSTRING "M\\xfcller"'])
                self.assertIn("RAW " + ('JPARM DIALSTRING "%s"\r' % name).encode("latin-1").hex(),
                              [rest for _, rest in (l.partition(" ")[::2] for l in fax_lines(r))])

    def test_a_document_of_20_mb(self):
        # The scripted SAP system makes a call this size in seconds, but on a
        # loaded machine it may pause longer than the other tests' receive
        # time-out between two of its packets.
        r = self.rig(env={"RFC_RECEIVE_TIMEOUT": "180"})
        doc = binary(20 * 1024 * 1024, seed=20)
        files = self.write_files(r, {"big.bin": doc})
        a = r.call("binfile=%s,nolz,to=+49_30_111" % files["big.bin"], timeout=240)
        rows = [unpack("RECEIVERS", b) for b in raw_rows(a.lines)]
        self.assertEqual([x["Code"] for x in rows], [b"711"])
        got = stored(r)
        self.assertEqual(len(got), 1)
        self.assertEqual(hashlib.sha256(got[0]).hexdigest(), hashlib.sha256(doc).hexdigest())

    def test_each_752_row_is_logged_with_its_receiver_and_the_whole_reason(self):
        # SAP's row holds the reason cut to 50 characters; the log holds it
        # whole, beside the receiver, whether the fax server refused the
        # number or the job's settings could not be sent at all.
        cases = [("a number the fax server refuses", ["--refuse-dial", "+49 30 222"], None,
                  {"+49 30 222": '550 Bad dialstring "+49 30 222".'}),
                 ("a kill time that is no time", [], 'killtime: "now + 3 fortnights"\n',
                  {"+49 30 111": 'now + 3 fortnights: Unknown increment unit "fortnights"',
                   "+49 30 222": 'now + 3 fortnights: Unknown increment unit "fortnights"'})]
        for what, fax_args, conf, refused in cases:
            with self.subTest(what=what):
                r = self.rig(fax_args=fax_args, start=False)
                if conf:
                    with open(os.path.join(r.dir, "tarvex.conf"), "a") as f:
                        f.write(conf)
                self.start(r)
                a = r.call("to=+49_30_111,to=+49_30_222")
                rows = [unpack("RECEIVERS", b) for b in raw_rows(a.lines)]
                self.assertEqual([x["Code"] for x in rows],
                                 [b"752" if n in refused else b"711" for n in ("+49 30 111", "+49 30 222")])
                logged = [l for l in self.stderr(r).split("\n") if l.startswith("ERROR: 752 ")]
                self.assertEqual(logged, ['ERROR: 752 for receiver "%s": %s' % (n, why)
                                          for n, why in sorted(refused.items())])
                for x in rows:
                    name = x["Receiver"].decode("latin-1").rstrip(" ")
                    if name in refused:
                        self.assertEqual(x["Msgv4"], pad(refused[name][:50], 50))

    def test_a_failed_conversion_logs_its_command_once(self):
        r = self.rig(typerules="0\tbyte\tx\tps\techo converter-ran >&2; exit 3\n")
        a = r.call("commid=%s,to=+49_30_111" % b"C-CONV".hex())
        self.assertEqual(a.exception, "ERR_INTERNAL")
        err = self.stderr(r)
        self.assertEqual(err.split("\n").count("converter-ran"), 1, "the command ran once")
        lines = [l for l in err.split("\n") if "echo converter-ran" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^Error Creating job: Preparation failed: Error converting data; command was "
                                   r"\"echo converter-ran >&2; exit 3\"$")
        self.assertEqual(fax_commands(r, "JNEW"), [])

    def test_a_second_call_under_a_comm_id_leaves_only_its_own_files(self):
        r = self.rig()
        files = self.write_files(r, {"a.bin": b"first of three", "b.txt": b"second of three", "c.pdf": b"third",
                                     "d.bin": b"the only one"})
        commid = b"C-TWICE".hex()
        self.served(r, "commid=%s,binfile=%s,txtfile=%s,binfile=%s,to=+49_30_111" % (
            commid, files["a.bin"], files["b.txt"], files["c.pdf"]))
        spool = os.path.join(r.dir, "data", "C-TWICE")
        self.assertEqual(sorted(os.listdir(spool)), ["doc00000.BIN", "doc00001.TXT", "doc00002.PDF", "info.dat"])
        opts = "commid=%s,binfile=%s,to=+49_30_111" % (commid, files["d.bin"])
        self.served(r, opts)
        self.assertEqual(sorted(os.listdir(spool)), ["doc00000.BIN", "info.dat"])
        with open(os.path.join(spool, "doc00000.BIN"), "rb") as f:
            self.assertEqual(f.read(), b"the only one")
        with open(os.path.join(spool, "info.dat"), "rb") as f:
            info = f.read()
        self.assertIsNotNone(re.fullmatch(info_dat_model(*sent_call(opts)), info), info.decode("latin-1")[:3000])

    def test_a_full_spool_keeps_nothing_of_the_refused_call_and_the_next_calls_are_served(self):
        # The spool is a tmpfs of 1 MB, mounted in tarvex's own namespace
        # before it starts (and seen from here through /proc/PID/root).
        r = self.rig(start=False)
        wrapper = os.path.join(r.dir, "small-spool")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nmount -t tmpfs -o size=1m,mode=0700 tarvex-spool data || exit 125\nexec %s \"$@\"\n"
                    % shlex.quote(TARVEX))
        os.chmod(wrapper, 0o755)
        r.tarvex_bin = wrapper
        self.start(r, ready=False)
        try:
            r.wait_ready()
        except tarvexrun.RigError:
            if r.tarvex.poll() == 125:
                self.skipTest("no tmpfs may be mounted here: " + self.stderr(r)[-500:])
            raise
        spool = "/proc/%d/root%s" % (r.tarvex.pid, os.path.join(r.dir, "data"))
        st = os.statvfs(spool)
        self.assertLessEqual(st.f_blocks * st.f_frsize, 1024 * 1024, "the small spool is in place")
        files = self.write_files(r, {"small.bin": b"a small document", "big.bin": binary(2 * 1024 * 1024, seed=2)})
        a = r.call("commid=%s,binfile=%s,binfile=%s,to=+49_30_111" % (b"C-BIG".hex(), files["small.bin"],
                                                                       files["big.bin"]), timeout=120)
        self.assertEqual(a.exception, "ERR_INTERNAL")
        self.assertEqual(os.listdir(os.path.join(spool, "C-BIG")), ["info.dat"])
        self.assertEqual(fax_commands(r, "JNEW"), [])
        for i in range(3):
            self.served(r, "commid=%s,binfile=%s,to=+49_30_111" % (("C-%d" % i).encode().hex(), files["small.bin"]))
        self.assertEqual(stored(r), [b"a small document"] * 3)


# ---- the status road ----

STAMP = re.compile(rb"JOB-20\d\d[01]\d[0-3]\d-[0-2]\d:[0-5]\d +")


class StatusRoad(ProcessTest):

    def check_report(self, rep, reply_to, receiver, code, msgv, sender):
        info = unpack("RECEIVE_INFO", raw_param(rep.lines, "RECEIVE_INFO"))
        sysdata = raw_param(rep.lines, "SYSTEM_DATA")
        row = unpack("RECEIVERS", raw_rows(rep.lines)[0])
        self.assertIsNotNone(STAMP.fullmatch(info["Comm_id"]), info["Comm_id"][:30])
        self.assertEqual(info["Sender"], pad(sender, 1215))
        self.assertEqual(info["Adr_type"], b"FAX ")
        self.assertEqual(info["Reply_to"], pad(reply_to, 964))
        for f in ("Send_date", "Send_time", "Creat_date", "Creat_time", "Snd_viname"):
            self.assertEqual(info[f].strip(b" "), b"", f)
        self.assertEqual(raw_param(rep.lines, "DOCUMENT_DATA"), b" " * 180)
        self.assertEqual(sysdata, b"      0101")
        self.assertEqual(row["Receiver"], pad(receiver, 1215))
        self.assertEqual(row["Adr_typ"], b"FAX ")
        self.assertEqual(row["Code"], code.encode())
        for i in range(4):
            self.assertEqual(row["Msgv%d" % (i + 1)], pad(msgv[i], 50), "Msgv%d" % (i + 1))
        for f, _ in SXEXTRECI1[2:28]:
            self.assertEqual(row[f].strip(b" "), b"", f)
        for t in ("PACKING_LIST", "CONTENTS_BIN", "CONTENTS_TXT", "OBJECT_HEADER", "OBJECT_PARA", "OBJECT_PARB"):
            self.assertTrue(any(l.startswith("sap table %s count=0 " % t) for l in rep.lines), t)

    def test_done_is_701_and_failed_812_with_the_status_lines_joined(self):
        r = self.rig(fax_args=["--auto-events", "--fail-dial", "+49 30 222"])
        files = self.write_files(r, {"a.bin": b"a document"})
        a = r.call("commid=%s,binfile=%s,to=+49_30_111,to=+49_30_222" % (b"C-0815".hex(), files["a.bin"]))
        rows = [unpack("RECEIVERS", b) for b in raw_rows(a.lines)]
        self.assertEqual([x["Code"] for x in rows], [b"711", b"711"])
        ids = [x["Msgv4"].decode().strip() for x in rows]
        reports = r.reports(2)
        self.assertEqual(len(reports), 2)
        self.check_report(reports[0], "C-0815", "+49 30 111", "701", ["+49 30 111", "", "", ids[0]], "SAPUSER1")
        self.check_report(reports[1], "C-0815", "+49 30 222", "812",
                          ["+49 30 222", "Kestrum", "No carrier detected\\retries exhausted", ids[1]], "SAPUSER1")
        self.assertTrue(all(x.accepted for x in reports))

    def events(self, r, *blocks):
        for b in blocks:
            r.fax_control("write " + b)

    def test_event_lines_are_cut_from_the_stream_whatever_the_blocks(self):
        r = self.rig()
        u = FaxUser(r.fax.port)
        self.addCleanup(u.close)
        ids = {}
        for name in ("A", "B", "C", "D", "OTHER"):
            info = "SAP:C-%s" % name if name != "OTHER" else "OTHER:X"
            ids[name] = u.job(JOBINFO=info, TOUSER="Rec " + name, TOLOCATION="Sender", DIALSTRING="+49 " + name,
                              STATE="DONE")
        # Two lines in one block, behind empty lines.
        self.events(r, "\\r\\n\\nJOB %s DONE\\r\\nJOB %s DONE\\n" % (ids["A"], ids["B"]))
        got = r.reports(2)
        self.assertEqual([x["Receiver"] for x in got], ["Rec A", "Rec B"])
        # A line that is no job's, a job of another program, and a line
        # split across three blocks: only the last is reported, once.
        self.events(r, "MODEM ttyS0 READY\\nJOB %s DONE\\nJO" % ids["OTHER"], "B %s D" % ids["C"], "ONE\\n")
        got = r.reports(3)
        self.assertEqual([x["Receiver"] for x in got], ["Rec A", "Rec B", "Rec C"])
        self.assertEqual([x["Reply_to"] for x in got], ["C-A", "C-B", "C-C"])
        # Nothing more came for the lines before the last; an end event of a
        # job reported already is dropped.
        self.events(r, "JOB %s DONE\\nJOB %s DONE\\n" % (ids["A"], ids["D"]))
        self.assertEqual([x["Receiver"] for x in r.reports(4)], ["Rec A", "Rec B", "Rec C", "Rec D"])
        self.assertIn("JOB %s: reported already; its end event is dropped\n" % ids["A"], self.stderr(r))
        self.alive(r)

    def test_a_vanished_job_and_an_endless_line_leave_the_stream_going(self):
        r = self.rig()
        u = FaxUser(r.fax.port)
        self.addCleanup(u.close)
        a = u.job(JOBINFO="SAP:C-A", TOUSER="Rec A", TOLOCATION="Sender", DIALSTRING="+49 1", STATE="DONE")
        b = u.job(JOBINFO="SAP:C-B", TOUSER="Rec B", TOLOCATION="Sender", DIALSTRING="+49 2", STATE="FAILED")
        c = u.job(JOBINFO="SAP:C-C", TOUSER="Rec C", TOLOCATION="Sender", DIALSTRING="+49 3", STATE="FAILED")
        # The job current before is not reported in place of one that is gone.
        self.events(r, "JOB %s DONE\\n" % a, "JOB 99999 DONE\\nJOB %s FAILED\\n" % b)
        got = r.reports(2)
        self.assertEqual([(x["Receiver"], x["Code"]) for x in got], [("Rec A", "701"), ("Rec B", "812")])
        # A line without end, in many blocks: dropped, and the next line read.
        self.events(r, *(["JOB %s " % a] + ["x" * 1000] * 6 + ["\\nJOB %s FAILED\\n" % c]))
        got = r.reports(3)
        self.assertEqual([x["Receiver"] for x in got], ["Rec A", "Rec B", "Rec C"])
        self.assertIn("Event line longer than", self.stderr(r))
        self.alive(r)

    def a_job_ended_while_the_stream_was_down(self):
        # A call's job (receiver R1, Comm_id C-5) ends while the fax server
        # holds Tarvex's request for a new stream. Returns the rig, a client
        # of the fax server's own and the job id; the stream is still held.
        r = self.rig(fax_args=["--hold", "SITE"], start=False)
        self.start(r, ready=False)
        wait_for(lambda: fax_commands(r, "SITE"), 30, "the first stream asked for")
        r.fax_control("release")
        r.wait_ready()
        a = r.call("commid=%s,to=R1" % b"C-5".hex())
        job = unpack("RECEIVERS", raw_rows(a.lines)[0])["Msgv4"].decode().split()[-1]
        r.fax_control("end")
        wait_for(lambda: len(fax_commands(r, "SITE")) == 2, 30, "a new stream asked for")
        u = FaxUser(r.fax.port)
        self.addCleanup(u.close)
        self.assertTrue(u.cmd("JOB %s" % job).startswith("200"))
        self.assertTrue(u.cmd('JPARM STATE "DONE"').startswith("213"))
        return r, u, job

    def test_a_job_that_ends_while_the_stream_is_down_is_reported_once_it_stands_again(self):
        # Events reach only an open stream. The fax server ends the stream,
        # and while Tarvex's request for a new one waits, the job of a call
        # ends (its event goes nowhere): once the stream stands, the job is
        # reported all the same, and only once.
        r, u, job = self.a_job_ended_while_the_stream_was_down()
        r.fax_control("release")
        got = r.reports(1, timeout=30)
        self.assertEqual([(x["Receiver"], x["Code"], x["Reply_to"], x["Msgv4"]) for x in got],
                         [("R1", "701", "C-5", "Kestrum JOBID: " + job)])
        self.assertTrue(got[0].accepted)
        # Another stream later: the job is not reported again. A job ending
        # on that stream is the next report.
        r.fax_control("end")
        wait_for(lambda: len(fax_commands(r, "SITE")) == 3, 30, "a third stream asked for")
        r.fax_control("release")
        r.fax_control("streams 1")
        other = u.job(JOBINFO="SAP:C-6", TOUSER="R9", TOLOCATION="Sender", DIALSTRING="+49 9", STATE="DONE")
        self.events(r, "JOB %s DONE\\n" % other)
        got = r.reports(2, timeout=30)
        self.assertEqual([x["Receiver"] for x in got], ["R1", "R9"])
        self.alive(r)

    def test_a_job_found_ended_when_the_stream_opens_is_reported_once_for_its_end_event_too(self):
        # The job of a call ends while the stream is down; the new stream's
        # sweep finds it ended and reports it, and its end event comes on
        # that stream as well: one end, one report.
        r, u, job = self.a_job_ended_while_the_stream_was_down()
        other = u.job(JOBINFO="SAP:C-6", TOUSER="R9", TOLOCATION="Sender", DIALSTRING="+49 9", STATE="DONE")
        r.fax_control("release")
        r.fax_control("streams 1")
        # The other job's end comes behind the first one's: once it is
        # reported, the first one's event has been read.
        self.events(r, "JOB %s DONE\\nJOB %s DONE\\n" % (job, other))
        got = r.reports(2, timeout=30)
        self.assertEqual([(x["Receiver"], x["Msgv4"]) for x in got],
                         [("R1", "Kestrum JOBID: " + job), ("R9", "Kestrum JOBID: " + other)])
        self.assertIn("JOB %s: reported already; its end event is dropped\n" % job, self.stderr(r))
        self.alive(r)

    def test_a_stray_reply_line_puts_no_report_one_behind(self):
        # A line nobody asked for on the status connection would be read as
        # the answer to the next command, and every answer after it would be
        # one behind: each job of the calls is reported as it is.
        r = self.rig(fax_args=["--auto-events"])
        r.fax_control("say 200 Stray line.\\r\\n")
        ids = []
        for i, commid in enumerate((b"C-31", b"C-32")):
            a = r.call("commid=%s,to=R%d" % (commid.hex(), i + 1))
            ids.append(unpack("RECEIVERS", raw_rows(a.lines)[0])["Msgv4"].decode().split()[-1])
            got = r.reports(i + 1, timeout=30)
        self.assertEqual([(x["Receiver"], x["Code"], x["Reply_to"], x["Msgv4"], x.accepted) for x in got],
                         [("R1", "701", "C-31", "Kestrum JOBID: " + ids[0], True),
                          ("R2", "701", "C-32", "Kestrum JOBID: " + ids[1], True)])
        self.assertNotIn("Skipping JOB", self.stderr(r))
        self.alive(r)



def free_port():
    """A port on which nothing listens (bound for a moment, then let go)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def sessions(rig):
    """The fax server's sessions in which Tarvex logged in."""
    return sorted({conn for conn, rest in fax_commands(rig, "USER") if rest == "USER sap"})


def registrations(rig):
    return [l for l in rig.gw_lines() if " registered " in l and "program=" + rig.program in l]


def exported(lines, name):
    for l in lines:
        w = l.split()
        if l.startswith("sap export %s " % name) and len(w) == 5:
            return bytes.fromhex(w[4]) if w[4] != "-" else b""
    return None


def backoff_of(err, cls):
    """The seconds the reconnect of Send or Status (cls) waits, as the log
    says last (0 while none was logged). An attempt's failure is followed by
    its "Retrying" line at once; the line before it names the object: the
    blocking attempt's open, or the verdict of one that ran in the loop (its
    own, or the other object's that it waited for)."""
    ptr = re.search(r"^%s\((0x[0-9a-f]+)\)::%s\(" % (cls, cls), err, re.M)
    if ptr is None:
        return 0
    last, who = 0, None
    for l in err.split("\n"):
        m = re.match(r"Tarvex\((0x[0-9a-f]+)\)::(open\(true\)$|attemptEnded\(false\))", l)
        if m:
            who = m.group(1)
        m = re.match(r"Retrying in (\d+) seconds$", l)
        if m and who == ptr.group(1):
            last = int(m.group(1))
    return last


# ---- faults, each followed by a call that must be served ----

class FaxFaults(ProcessTest):

    def test_a_fax_server_down_at_start_ends_with_status_1_and_the_reason(self):
        # Down: the port refuses. Stopped: the port still accepts, no
        # greeting ever comes; each side tries once, within its bound.
        cases = [("down", 'Can not reach server at host "127.0.0.1", port %(port)d.', []),
                 ("stopped", "No reply from server within 2 seconds of connecting; connection closed",
                  ["1 HUNG", "2 HUNG"])]
        for what, reason, at_fax in cases:
            with self.subTest(what=what):
                r = self.rig(start=False)
                port = free_port() if what == "down" else r.fax.port
                r.configure(os.path.join(r.dir, "kest.conf"), {"port": str(port), "datatimeout": "2"}, ":")
                if what == "stopped":
                    r.fax_control("hang")
                self.start(r, ready=False)
                self.assertEqual(self.ended(r), 1)
                self.assertIn("\nERROR: the fax server cannot be reached: %s\n" % (reason % {"port": port}),
                              self.stderr(r))
                # The server logs a connection once it has taken it.
                wait_for(lambda: len(fax_lines(r)) >= len(at_fax), 30, "the connections at the fax server")
                self.assertEqual(fax_lines(r), at_fax)

    def test_a_fax_server_that_drops_the_idle_connection_still_gets_the_next_job(self):
        r = self.rig()
        before = sessions(r)
        self.assertEqual(len(before), 2)
        r.fax_control("close")
        self.served(r)
        self.assertGreater(len(sessions(r)), 2, "logged in again")
        self.assertEqual(len(fax_commands(r, "JSUBM")), 1)
        self.alive(r)

    def test_a_fax_server_lost_while_a_job_is_submitted_says_so_in_the_row(self):
        # The server drops its connections while the reply to the job's
        # submission is still owed: the row tells SAP why the job failed,
        # and the next call is served on a new connection.
        r = self.rig(fax_args=["--hold", "JSUBM"])
        r.command("call TARVEX sap,to=+49_30_111")
        wait_for(lambda: fax_commands(r, "JSUBM"), 30, "the job submitted")
        r.fax_control("close")
        rows = [unpack("RECEIVERS", b) for b in raw_rows(r.answers(1)[0].lines)]
        self.assertEqual([(x["Code"], x["Msgv1"], x["Msgv4"]) for x in rows],
                         [(b"752", pad("Kestrum", 50), pad("Server lost: connection closed without a reply", 50))])
        self.assertIn("Service not available, remote server closed connection", self.stderr(r))
        r.fax_control("release")        # the held submission
        r.fax_control("release")        # the next one
        self.served(r)
        self.alive(r)


    def test_a_job_whose_set_up_the_server_refuses_is_deleted_there(self):
        r = self.rig(fax_args=["--refuse-dial", "+49 30 222"])
        a = r.call("to=+49_30_111,to=+49_30_222,to=+49_30_333")
        rows = [unpack("RECEIVERS", b) for b in raw_rows(a.lines)]
        self.assertEqual([x["Code"] for x in rows], [b"711", b"752", b"711"])
        ids = [int(x["Msgv4"].decode().split()[-1]) for x in (rows[0], rows[2])]
        # Each job made right after the other: the refused one between them.
        self.assertEqual(ids[1], ids[0] + 2)
        conn = fax_commands(r, "JNEW")[0][0]
        words = [l.split(" ")[1] for l in fax_lines(r) if l.startswith("%d " % conn)]
        self.assertEqual([w for w in words if w in ("JNEW", "JDELE", "JSUBM")],
                         ["JNEW", "JSUBM", "JNEW", "JDELE", "JNEW", "JSUBM"])
        u = FaxUser(r.fax.port)
        self.addCleanup(u.close)
        self.assertTrue(u.cmd("JOB %d" % ids[0]).startswith("200 "))
        self.assertTrue(u.cmd("JOB %d" % ids[1]).startswith("200 "))
        self.assertTrue(u.cmd("JOB %d" % (ids[0] + 1)).startswith("500 "), "the half-made job is gone")

    def test_a_job_whose_submission_the_server_refuses_is_deleted_there(self):
        r = self.rig(fax_args=["--refuse-submit", "+49 30 222"])
        a = r.call("to=+49_30_111,to=+49_30_222,to=+49_30_333")
        rows = [unpack("RECEIVERS", b) for b in raw_rows(a.lines)]
        self.assertEqual([x["Code"] for x in rows], [b"711", b"752", b"711"])
        ids = [int(x["Msgv4"].decode().split()[-1]) for x in (rows[0], rows[2])]
        self.assertEqual(ids[1], ids[0] + 2)
        refused = ids[0] + 1
        self.assertEqual(rows[1]["Msgv4"], pad(("550 Job %d not submitted: no modem for this number." % refused)[:50], 50))
        conn = fax_commands(r, "JNEW")[0][0]
        words = [l.split(" ")[1] for l in fax_lines(r) if l.startswith("%d " % conn)]
        self.assertEqual([w for w in words if w in ("JNEW", "JDELE", "JSUBM")],
                         ["JNEW", "JSUBM", "JNEW", "JSUBM", "JDELE", "JNEW", "JSUBM"])
        u = FaxUser(r.fax.port)
        self.addCleanup(u.close)
        self.assertTrue(u.cmd("JOB %d" % ids[0]).startswith("200 "))
        self.assertTrue(u.cmd("JOB %d" % ids[1]).startswith("200 "))
        self.assertTrue(u.cmd("JOB %d" % refused).startswith("500 "), "the refused job is gone")

    def test_a_stopped_fax_server_costs_calls_no_connection_attempt_of_their_own(self):
        # The fax server stops while its port still accepts. The first call
        # loses the connection (its command gets no reply within the data
        # time-out), the next one tries to connect and no greeting comes.
        # From then on calls are answered without the fax server and make no
        # attempt of their own: every connection the server accepts meanwhile
        # is an attempt of a reconnect. Once the server goes on, calls are
        # served again.
        r = self.rig(start=False)
        r.configure(os.path.join(r.dir, "kest.conf"), {"datatimeout": "2"}, ":")
        self.start(r)
        before = max(int(l.split(" ")[0]) for l in fax_lines(r))
        r.fax_control("hang")
        for i in range(6):
            a = r.call("to=+49_30_111")
            self.assertEqual(a.exception, "ERR_INTERNAL", i)
        r.fax_control("wake")
        wait_for(lambda: len(sessions(r)) > 2, 60, "the send side logged in again")
        self.assertTrue(any(l.endswith(" HUNG") for l in fax_lines(r)), "an attempt met the stopped server")
        # Each attempt makes one connection, and none is made once the
        # reconnect's attempt has succeeded: the connections since the
        # server stopped are the reconnects' attempts, one each.
        made = {int(l.split(" ")[0]) for l in fax_lines(r)} - set(range(1, before + 1))
        reconnects = re.findall(r"^Tarvex\(0x[0-9a-f]+\)::open\(true\)$", self.stderr(r), re.M)
        self.assertEqual(len(made), len(reconnects), "every connection is a reconnect's")
        self.assertNotIn("::connectNow()\n", self.stderr(r))
        self.served(r)
        self.alive(r)

    def send_backoff(self, r):
        """The seconds Send's reconnect waits, as its log says last (0 while
        none was logged)."""
        return backoff_of(self.stderr(r), "Send")

    def test_a_call_after_the_fax_server_is_back_is_served_while_the_reconnect_still_waits(self):
        r = self.rig()
        r.fax_control("down")
        a = r.call("to=+49_30_111")
        self.assertEqual(a.exception, "ERR_INTERNAL")
        # The reconnect of the send side waits longer each time; once it
        # waits 8 seconds, the server comes back and a call arrives at once.
        wait_for(lambda: self.send_backoff(r) >= 8, 60, "the send side's reconnect waits 8 seconds")
        r.fax_control("up")
        self.served(r)
        self.assertEqual(len(fax_commands(r, "JSUBM")), 1)
        self.alive(r)


class GatewayFaults(ProcessTest):

    def test_a_registration_the_gateway_ends_is_renewed_and_served(self):
        for how in ("canctp", "dropreg"):
            with self.subTest(how=how):
                r = self.rig()
                self.assertEqual(len(registrations(r)), 1)
                r.command("%s TARVEX" % how)
                wait_for(lambda: len(registrations(r)) == 2, 30, "registered again")
                self.served(r)
                self.alive(r)

    def test_a_caller_that_hangs_up_before_its_call_is_taken_leaves_the_next_served(self):
        r = self.rig()
        a = r.call("to=+49_30_111,hangup")
        self.assertIn("sap hangup", a.lines)
        self.served(r)
        self.alive(r)

    def test_a_call_whose_caller_or_gateway_goes_mid_call_leaves_the_next_call_served(self):
        # The fax server keeps the job's submission waiting until the caller
        # has given up, or the gateway has dropped the registration: the
        # answer then has nobody to go to.
        cases = [("the caller hangs up", "no200,hangup=300", None, " sap hangup"),
                 ("the gateway drops the registration", "", "dropreg TARVEX", " dropped")]
        for what, options, command, gone in cases:
            with self.subTest(what=what):
                r = self.rig(fax_args=["--hold", "JSUBM"])
                r.command("call TARVEX sap,to=+49_30_111" + ("," + options if options else ""))
                wait_for(lambda: fax_commands(r, "JSUBM"), 30, "the job submitted")
                if command:
                    r.command(command)
                wait_for(lambda: any(l.endswith(gone) for l in r.gw_lines()), 30, what)
                r.fax_control("release")
                wait_for(lambda: len(registrations(r)) == 2 or r.tarvex.poll() is not None, 30,
                         "registered again")
                self.alive(r)
                self.assertEqual(raw_rows(r.answers()[0].lines), [], "no answer reached the caller")
                r.fax_control("release")
                self.served(r)
                self.alive(r)

    def test_a_caller_that_keeps_its_conversation_and_goes_silent_leaves_the_next_served(self):
        # Without protocol flag 0x0200 the caller keeps its conversation
        # after the answer, and then neither calls again nor hangs up: once
        # the receive time-out has run out, Tarvex ends that conversation and
        # serves the next caller on the same registration.
        r = self.rig(start=False)
        self.start(r, env={"RFC_RECEIVE_TIMEOUT": "1"})
        a = r.call("no200,to=+49_30_111")
        self.assertEqual([x["Code"] for x in a.rows], ["711"])
        self.served(r)
        wait_for(lambda: "sap dealloc rc=18 after answer" in r.conversations()[a.conv], 30,
                 "the silent caller's conversation ended")
        self.assertNotIn("sap bye", r.conversations()[a.conv])
        self.assertEqual(len(registrations(r)), 1, "never registered again")
        self.alive(r)

    def test_a_function_nobody_serves_is_refused_and_the_next_call_served(self):
        r = self.rig()
        a = r.call("bare,function=Z_NOBODY")
        self.assertEqual(a.exception, "FUNCTION_NOT_AVAILABLE")
        self.served(r)

    def test_rfc_ping_is_answered_and_no_program_is_started(self):
        r = self.rig()
        a = r.call("bare,function=RFC_PING")
        self.assertIn("sap answer", a.lines)
        self.assertIsNone(a.exception)
        self.assertIsNone(a.aborted)
        marker = os.path.join(r.dir, "started")
        a = r.call("function=RFC_START_PROGRAM,xarg=COMMAND:%s" % ("/bin/touch " + marker).encode().hex())
        self.assertEqual(exported(a.lines, "ERROR"), b"RFC partner does not allow to start any program")
        self.served(r)
        self.assertFalse(os.path.exists(marker))

    def test_a_refused_rfc_open_ends_with_status_1_and_the_error_record(self):
        quoted = 'Q"z7'
        cases = [("the registration", ["--rc", "679", "--error-record", "ascii"], "sap", ARGS, "RfcOpen",
                  "gateway says no"),
                 ("the logon", [], "sap,refuse", ARGS, "RfcOpen", "Name or password is incorrect (repeat logon)"),
                 ("a password with a quote", [], "sap", ARGS[:3] + (quoted,), "RfcOpen",
                  "Message     Connect string refused: PASSWD holds a '\"'\n")]
        for what, gw_args, partner, args, call, message in cases:
            with self.subTest(what=what):
                r = self.rig(gw_args=gw_args, partner=partner, start=False)
                self.start(r, args=args, ready=False)
                self.assertEqual(self.ended(r), 1)
                err = self.stderr(r)
                self.assertIn("\nRFC Call/Exception: %s\nGroup       Error group " % call, err)
                self.assertRegex(err, r"\nKey         \S+")
                self.assertIn(message, err)
                self.assertEqual(fax_lines(r), [], "no fax connection")
                self.assertNotIn(quoted, err + text(r.stdout_path))


def until_given_up(test, r, poisoned, job, why):
    """SAP cannot take the report of receiver `poisoned` (job `job`): while
    the reports of further calls go through, it counts each failure that
    comes before one of them against itself, waits its own growing pause,
    and is given up at the fifth. Returns the receivers SAP took."""
    given_up = "ERROR: report refused 5 times, given up: job %s receiver %s code 701 reply_to " % (job, poisoned)

    def accepted():
        return [x["Receiver"] for x in r.reports() if x.accepted]

    def tries():
        return len([x for x in r.reports() if x["Receiver"] == poisoned])
    taken = len(accepted())
    calls = 0
    while given_up not in test.stderr(r):
        test.assertLess(calls, 20, "%s not given up: %s" % (poisoned, test.stderr(r)[-3000:]))
        calls += 1
        before = tries()
        r.call("commid=%s,to=N%d" % (("C-%d" % (calls + 100)).encode().hex(), calls))
        wait_for(lambda: len(accepted()) == taken + calls, 150, "the report of call %d taken" % calls)
        wait_for(lambda: tries() > before or given_up in test.stderr(r), 150, "%s tried again" % poisoned)
    pauses = re.findall(r"report refused \((%s).*\), (\d) of 5 times; asked again in (\d+) seconds: job %s "
                        % (why, job), test.stderr(r))
    test.assertEqual([p[1:] for p in pauses], [("1", "1"), ("2", "2"), ("3", "4"), ("4", "8")])
    test.assertEqual(accepted()[taken:], ["N%d" % (k + 1) for k in range(calls)])
    return accepted()


class ReportFaults(ProcessTest):

    def test_reports_whose_connection_breaks_for_a_while_all_arrive_once(self):
        # The connection breaks under the first two reports; the third is
        # taken, and the two wait their own pause (SAP took another while
        # they failed) and arrive after it.
        r = self.rig(fax_args=["--auto-events"], partner="sap,dropreports=2")
        r.call("commid=%s,to=R1,to=R2,to=R3" % b"C-1".hex())

        def accepted():
            return [x["Receiver"] for x in r.reports() if x.accepted]
        wait_for(lambda: len(accepted()) >= 3, 60, "three reports taken")
        # One more job: once its report is in, whatever came before it is in.
        r.call("commid=%s,to=R4" % b"C-2".hex())
        wait_for(lambda: len(accepted()) >= 4, 60, "the fourth report taken")
        self.assertEqual(sorted(accepted()[:3]), ["R1", "R2", "R3"])
        self.assertEqual(accepted()[3], "R4")
        self.assertEqual(len([x for x in r.reports() if not x.accepted]), 2)
        self.assertEqual([x["Reply_to"] for x in r.reports() if x.accepted], ["C-1", "C-1", "C-1", "C-2"])

    def test_a_report_sap_fails_or_never_answers_waits_apart_and_is_given_up_after_five_refusals(self):
        # SAP fails the report of one receiver (a system failure), or never
        # answers it (the call ends at the receive time-out): each time that
        # comes before a report SAP takes, it counts against the report,
        # which is asked again after growing pauses, five times in all, and
        # then given up; the reports of the other receivers go on meanwhile,
        # and nothing is left unsent.
        cases = [("a system failure", "sap,sysfail=Dump,onlyto=R2", {}),
                 ("no answer", "sap,silent,onlyto=R2", {"RFC_RECEIVE_TIMEOUT": "1"})]
        for what, partner, env in cases:
            with self.subTest(what=what):
                r = self.rig(fax_args=["--auto-events"], partner=partner, start=False)
                self.start(r, env=env)
                a = r.call("commid=%s,to=R1,to=R2,to=R3" % b"C-7".hex())
                ids = [unpack("RECEIVERS", b)["Msgv4"].decode().split()[-1] for b in raw_rows(a.lines)]
                wait_for(lambda: sorted(x["Receiver"] for x in r.reports() if x.accepted) == ["R1", "R3"], 60,
                         "the other reports taken")
                taken = until_given_up(self, r, "R2", ids[1], "RFC_ERROR|no answer")
                self.assertEqual(sorted(taken[:2]), ["R1", "R3"])
                self.assertNotIn("R2", taken)
                self.assertEqual(self.term(r), 0)
                self.assertNotIn("Unsent report", self.stderr(r))

    def test_reports_still_pending_at_sigterm_or_sighup_are_logged_one_a_line(self):
        # A daemon that loses its terminal, or that an operator sends SIGHUP,
        # ends as after SIGTERM: the reports it could not send are logged.
        for signo in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signo.name):
                r = self.rig(fax_args=["--auto-events", "--fail-dial", "R2"], partner="sap,dropreports=1000")
                a = r.call("commid=%s,to=R1,to=R2" % b"C-9".hex())
                ids = [unpack("RECEIVERS", b)["Msgv4"].decode().split()[-1] for b in raw_rows(a.lines)]
                self.assertEqual(len(ids), 2)
                # Both jobs have ended and their reports wait (the connection
                # breaks under every report, and a report that is lost with its
                # connection is never given up).
                wait_for(lambda: "JOB %s: C-9" % ids[1] in self.stderr(r), 60, "the second job's end seen")
                self.assertTrue(r.reports(1))
                self.assertEqual(self.term(r, signo=signo), 0)
                err = self.stderr(r)
                self.assertIn("CAUGHT SIGNAL %d\n" % signo, err)
                self.assertIn("Unsent report: job %s receiver R1 code 701 reply_to C-9\n" % ids[0], err)
                self.assertIn("Unsent report: job %s receiver R2 code 812 reply_to C-9\n" % ids[1], err)
                self.assertFalse(any(x.accepted for x in r.reports()))

    def test_pending_reports_are_logged_before_a_quit_that_hangs(self):
        # The fax server never answers QUIT: the kill timer ends the process,
        # and the reports still waiting must be in the log by then.
        r = self.rig(fax_args=["--auto-events", "--hold", "QUIT"], partner="sap,dropreports=1000")
        a = r.call("commid=%s,to=R1" % b"C-8".hex())
        ids = [unpack("RECEIVERS", b)["Msgv4"].decode().split()[-1] for b in raw_rows(a.lines)]
        self.assertEqual(len(ids), 1)
        self.assertTrue(r.reports(1))
        self.assertEqual(self.term(r), 255)
        self.assertEqual(self.stderr(r).count("Unsent report: job %s receiver R1 code 701 reply_to C-8\n" % ids[0]), 1)
        self.assertIn("ERROR: the shut-down after the signal did not finish in time; ending with status 255\n",
                      self.stderr(r))


class ReportFlow(ProcessTest):
    """Reports that must not hold each other up: one SAP cannot take, a
    backlog while calls come."""

    def test_a_report_under_which_the_connection_always_breaks_holds_no_other_back_and_is_given_up(self):
        # SAP breaks the connection under the report of one receiver, every
        # time (the report itself is what it cannot take): the reports of
        # the other receivers and of later calls go through, each once, and
        # that one, each time it broke the connection before SAP took
        # another, counts that against itself and is given up after the
        # refusals' limit.
        r = self.rig(fax_args=["--auto-events"], partner="sap,drop,onlyto=R2")
        a = r.call("commid=%s,to=R1,to=R2,to=R3" % b"C-1".hex())
        ids = [unpack("RECEIVERS", b)["Msgv4"].decode().split()[-1] for b in raw_rows(a.lines)]
        wait_for(lambda: sorted(x["Receiver"] for x in r.reports() if x.accepted) == ["R1", "R3"], 60,
                 "the reports beside the broken one taken")
        taken = until_given_up(self, r, "R2", ids[1], "the connection broke under it while SAP took other reports; ")
        self.assertNotIn("R2", taken)
        self.assertEqual(self.term(r), 0)
        self.assertNotIn("Unsent report", self.stderr(r))

    def test_a_backlog_goes_out_in_slices_and_a_call_that_comes_meanwhile_is_answered_between_them(self):
        # Eighty jobs of a call end while the job-event stream is down; the
        # new stream's sweep finds them ended, and SAP takes each report in
        # 100 ms. While the first is on its way SAP calls the program: the
        # call is answered before the last report goes out, not after the
        # whole backlog.
        n = 80
        r = self.rig(fax_args=["--hold", "SITE"], partner="sap,slowreports=100,callat=1:" + tarvexrun.PROGRAM,
                     start=False)
        self.start(r, ready=False)
        wait_for(lambda: fax_commands(r, "SITE"), 30, "the first stream asked for")
        r.fax_control("release")
        r.wait_ready()
        a = r.call("commid=%s,%s" % (b"C-80".hex(), ",".join("to=R%d" % (i + 1) for i in range(n))), timeout=120)
        ids = [unpack("RECEIVERS", b)["Msgv4"].decode().split()[-1] for b in raw_rows(a.lines)]
        self.assertEqual(len(ids), n)
        r.fax_control("end")
        wait_for(lambda: len(fax_commands(r, "SITE")) == 2, 30, "a new stream asked for")
        u = FaxUser(r.fax.port)
        self.addCleanup(u.close)
        for job in ids:
            self.assertTrue(u.cmd("JOB %s" % job).startswith("200"))
            self.assertTrue(u.cmd('JPARM STATE "DONE"').startswith("213"))
        r.fax_control("release")
        got = r.reports(n, timeout=120)
        self.assertEqual(sorted(x["Receiver"] for x in got), sorted("R%d" % (i + 1) for i in range(n)))
        self.assertTrue(all(x.accepted for x in got))
        answers = r.answers(2)
        self.assertEqual([x["Code"] for x in answers[1].rows], ["711"])
        lines = r.gw_lines()
        answered = lines.index("%s sap answer" % answers[1].conv)
        last = max(i for i, l in enumerate(lines) if l == "%s sap call SX_OBJECT_STATUS_RECEIVE" % got[-1].conv)
        self.assertLess(answered, last, "the call was answered before the last report went out")
        self.alive(r)


# ---- the end of a run ----

NS_SYSLOG = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
def mount(src, dst, fstype, flags, data=None):
    enc = lambda s: None if s is None else s.encode()
    if libc.mount(enc(src), enc(dst), enc(fstype), ctypes.c_ulong(flags), enc(data)) != 0:
        e = ctypes.get_errno()
        sys.stderr.write("mount %s on %s: %s\n" % (src or fstype, dst, os.strerror(e)))
        os._exit(126)
MS_BIND, MS_REC, MS_PRIVATE = 4096, 16384, 1 << 18
sock, hostdev, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
mount(None, "/", None, MS_REC | MS_PRIVATE)
mount("/dev", hostdev, None, MS_BIND | MS_REC)
mount("tarvex-dev", "/dev", "tmpfs", 0, "mode=0755")
for name in sorted(os.listdir(hostdev)):
    src, dst = os.path.join(hostdev, name), os.path.join("/dev", name)
    if name == "log":
        continue
    if os.path.islink(src):
        os.symlink(os.readlink(src), dst)
    elif os.path.isdir(src):
        os.mkdir(dst)
        mount(src, dst, None, MS_BIND | MS_REC)
    else:
        open(dst, "w").close()
        mount(src, dst, None, MS_BIND)
open("/dev/log", "w").close()
mount(sock, "/dev/log", None, MS_BIND)
os.execv(argv[0], argv)
"""


class Ending(ProcessTest):

    def quit_on_every_session(self, r):
        s = sessions(r)
        self.assertEqual(len(s), 2, "Status and Send each logged in once")
        self.assertEqual(sorted(conn for conn, _ in fax_commands(r, "QUIT")), s)

    def test_sigterm_or_sighup_when_idle_ends_with_status_0_and_quit(self):
        for signo in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signo.name):
                r = self.rig()
                self.assertEqual(self.term(r, signo=signo), 0)
                self.assertIn("CAUGHT SIGNAL %d\n" % signo, self.stderr(r))
                self.quit_on_every_session(r)

    def test_a_signal_while_a_fax_command_waits_for_its_reply_ends_the_run_at_once(self):
        # The fax server keeps the reply to the job's submission waiting, as
        # long as it likes: the signal ends that wait, and the run ends in
        # order instead of after the server's time-out.
        r = self.rig(fax_args=["--hold", "JSUBM"])
        r.command("call TARVEX sap,commid=%s,to=+49_30_111" % b"C-7".hex())
        wait_for(lambda: fax_commands(r, "JSUBM"), 30, "the job submitted")
        status, sender = sessions(r)
        self.assertEqual([conn for conn, _ in fax_commands(r, "JSUBM")], [sender])
        self.assertEqual(self.term(r, timeout=30), 0)
        self.assertIn("CAUGHT SIGNAL 15\n", self.stderr(r))
        # The caller has its answer: the job's submission is not known to
        # have been taken.
        rows = [unpack("RECEIVERS", b) for b in raw_rows(r.answers(1)[0].lines)]
        self.assertEqual([(x["Code"], x["Msgv1"], x["Msgv4"]) for x in rows],
                         [(b"752", pad("Kestrum", 50), pad("Stopped waiting for server; connection closed", 50))])
        # Status said QUIT; the connection whose reply never came was hung up
        # (a QUIT there would be taken as that reply).
        self.assertEqual([conn for conn, _ in fax_commands(r, "QUIT")], [status])

    def test_a_signal_while_the_server_is_slow_to_connect_back_ends_the_run(self):
        # The server has said 150 and keeps the upload's data connection
        # waiting: the signal ends that wait too, the call is refused and
        # the run ends instead of waiting out the data time-out.
        r = self.rig(fax_args=["--late-connect-back"])
        r.command("call TARVEX sap,commid=%s,to=+49_30_111" % b"C-8".hex())
        wait_for(lambda: fax_commands(r, "STOT") or fax_commands(r, "STOR"), 30, "the upload begun")
        time.sleep(0.5)
        self.assertEqual(self.term(r, timeout=30), 0)
        self.assertIn("CAUGHT SIGNAL 15\n", self.stderr(r))
        self.assertEqual(r.answers(1)[0].exception, "ERR_INTERNAL")
        self.assertEqual(fax_commands(r, "JNEW"), [])

    def test_a_shut_down_held_by_a_wait_no_stop_reaches_ends_with_255(self):
        # A conversion command that takes its time keeps the process in the
        # C library's wait for it: the bound set when the signal comes ends
        # the run with 255 while the command still runs.
        r = self.rig(start=False, typerules="0\tbyte\tx\tps\techo conversion-begun >&2; cat hold >/dev/null; cat %i >%o\n")
        fifo = os.path.join(r.dir, "hold")
        os.mkfifo(fifo, 0o600)
        self.addCleanup(self.let_go, fifo)
        self.start(r)
        r.command("call TARVEX sap,commid=%s,to=+49_30_111" % b"C-9".hex())
        wait_for(lambda: "conversion-begun" in self.stderr(r), 30, "the conversion command running")
        self.assertEqual(self.term(r, timeout=60), 255)

    @staticmethod
    def let_go(fifo):
        """Ends a command left waiting for the FIFO (it reads end of input)."""
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass

    def test_sigterm_in_the_middle_of_an_event_line_ends_with_status_0_and_quit(self):
        r = self.rig()
        seen = self.stderr(r).count("::processData(")
        r.fax_control("write JOB 12 DO")
        wait_for(lambda: self.stderr(r).count("::processData(") > seen, 20, "the block read")
        self.assertEqual(self.term(r), 0)
        self.quit_on_every_session(r)
        self.assertEqual(len(fax_commands(r, "ABOR")), 1, "the stream's transfer aborted")

    def accounted(self, r, ids):
        """Each job end Tarvex read (its line is in the log) is reported, or
        logged as a report not sent or a job end not reported."""
        err = self.stderr(r)
        taken = [x["Msgv4"].split()[-1] for x in r.reports() if x.accepted]
        for job in ids:
            if "\nJOB %s DONE\n" % job not in err:
                continue
            self.assertTrue(job in taken or "\nUnsent report: job %s receiver " % job in err or
                            "\nUnreported job end: job %s (" % job in err, "job %s: neither reported nor logged" % job)

    def test_sigterm_while_reports_wait_for_sap_stops_them_and_ends_in_order(self):
        # Six jobs end; SAP keeps the answer to the first report until told.
        # SIGTERM comes while it waits: once SAP has answered, no further
        # report goes out and no further job is asked about; the run ends
        # in order, and what was read and not reported is logged.
        r = self.rig(partner="sap,holdreports")
        a = r.call("commid=%s,%s" % (b"C-T".hex(), ",".join("to=R%d" % (i + 1) for i in range(6))))
        ids = [unpack("RECEIVERS", b)["Msgv4"].decode().split()[-1] for b in raw_rows(a.lines)]
        self.assertEqual(len(ids), 6)
        u = FaxUser(r.fax.port)
        self.addCleanup(u.close)
        for job in ids:
            self.assertTrue(u.cmd("JOB %s" % job).startswith("200"))
            self.assertTrue(u.cmd('JPARM STATE "DONE"').startswith("213"))
        r.fax_control("write " + "".join("JOB %s DONE\\n" % job for job in ids))
        wait_for(lambda: any(l.endswith(" sap held") for l in r.gw_lines()), 30, "the first report held")
        r.tarvex.send_signal(signal.SIGTERM)
        r.command("go")
        self.assertEqual(self.ended(r), 0)
        err = self.stderr(r)
        self.assertIn("CAUGHT SIGNAL 15\n", err)
        self.quit_on_every_session(r)
        got = r.reports()
        self.assertEqual([(x["Receiver"], x.accepted) for x in got], [("R1", True)], "no report after the signal")
        self.accounted(r, ids)

    def test_a_shut_down_that_does_not_finish_logs_what_never_reached_sap_and_leaves_no_conversion(self):
        # SAP never answers the first report, and Tarvex waits for it (a
        # receive time-out longer than the shut-down may take): the alarm
        # ends the process with 255. The log still names the report and
        # says why the process ends so, and the converted document of the
        # call is not left in /tmp.
        r = self.rig(fax_args=["--auto-events"], partner="sap,silent,onlyto=R1", start=False,
                     typerules="0\tbyte\tx\tps\techo converted-into %o >&2; cat %i >%o\n")
        self.start(r, env={"RFC_RECEIVE_TIMEOUT": "60"})
        a = r.call("commid=%s,to=R1,to=R2" % b"C-H".hex())
        ids = [unpack("RECEIVERS", b)["Msgv4"].decode().split()[-1] for b in raw_rows(a.lines)]
        self.assertEqual(len(ids), 2)
        wait_for(lambda: any(x["Receiver"] == "R1" for x in r.reports()), 30, "the first report at SAP")
        converted = re.findall(r"converted-into (\S+)", self.stderr(r))
        self.assertEqual(len(converted), 1)
        self.assertTrue(os.path.exists(converted[0]), converted[0])
        self.assertEqual(self.term(r, timeout=30), 255)
        err = self.stderr(r)
        self.assertIn("\nUnsent report: job %s receiver R1 code 701 reply_to C-H\n" % ids[0], err)
        self.assertTrue(err.endswith(
            "\nERROR: the shut-down after the signal did not finish in time; ending with status 255\n"), err[-2000:])
        self.assertFalse(os.path.exists(converted[0]), "the converted document is left")
        self.accounted(r, ids)

    def test_a_wrong_argument_count_ends_with_255_and_says_so_to_syslog(self):
        if shutil.which("unshare") is None:
            self.skipTest("unshare (util-linux) is not installed")
        d = tempfile.mkdtemp(prefix="tarvex-usage-")
        self.addCleanup(shutil.rmtree, d, True)
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(log.close)
        log.bind(os.path.join(d, "log"))
        os.mkdir(os.path.join(d, "dev"))
        for n in (3, 5):
            with self.subTest(arguments=n):
                err = os.path.join(d, "stderr%d" % n)
                argv = [TARVEX] + ["a%d" % i for i in range(1, n + 1)]
                with open(err, "wb") as f:
                    p = subprocess.run(tarvexrun.unshare_command() +
                                       [sys.executable, "-I", "-S", "-c", NS_SYSLOG, os.path.join(d, "log"),
                                        os.path.join(d, "dev")] + argv,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=f, timeout=30)
                if p.returncode == 126:
                    self.skipTest("no private /dev/log here: " + text(err).strip())
                self.assertEqual(p.returncode, 255)
                self.assertEqual(text(err), "", "nothing on the redirected standard error")
                self.assertEqual(p.stdout, b"")
                log.settimeout(10)
                msg = log.recv(4096)
                self.assertTrue(msg.startswith(b"<11>"), msg)
                self.assertIn(b"usage: %s name client user passswd" % TARVEX.encode(), msg)


# ---- the start ----

class Starting(ProcessTest):

    def test_a_missing_spool_is_made_owner_only(self):
        r = self.rig(start=False)
        data = os.path.join(os.path.realpath(r.dir), "data")
        os.rmdir(data)
        self.start(r)
        self.assertEqual(os.lstat(data).st_mode & 0o170777, 0o040700)
        self.assertIn("Made the spool directory %s (mode 0700)\n" % data, self.stderr(r))
        self.served(r)

    def test_a_spool_that_cannot_serve_ends_the_start_with_1_before_the_registration(self):
        def spool_file(d):
            with open(d, "w") as f:
                f.write("not a directory\n")

        def another_users(d):
            os.mkdir(d, 0o700)
            os.chown(d, 65534, 65534)

        def read_only(r):
            wrapper = os.path.join(r.dir, "ro-spool")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nmount -t tmpfs -o ro,mode=0700 tarvex-spool data || exit 125\nexec %s \"$@\"\n"
                        % shlex.quote(os.path.abspath(TARVEX)))
            os.chmod(wrapper, 0o755)
            r.tarvex_bin = wrapper
        cases = [("a file", spool_file, None, "not a directory"),
                 ("a link to nothing", lambda d: os.symlink("nowhere", d), None, "No such file or directory"),
                 ("another user's", another_users, None, "owned by user 65534, not by this process's user %d"
                  % os.geteuid()),
                 ("read-only", None, read_only, "not writable: Read-only file system")]
        for what, make, prepare, reason in cases:
            with self.subTest(what=what):
                r = self.rig(start=False)
                data = os.path.join(os.path.realpath(r.dir), "data")
                os.rmdir(data)
                try:
                    if make:
                        make(data)
                    else:
                        os.mkdir(data, 0o700)
                        prepare(r)
                except PermissionError as e:
                    self.skipTest("%s: %s" % (what, e))
                self.start(r, ready=False)
                status = self.ended(r)
                if status == 125:
                    self.skipTest("no tmpfs may be mounted here: " + self.stderr(r)[-500:])
                self.assertEqual(status, 1)
                self.assertIn("ERROR: the spool directory cannot be used: %s: %s\n" % (data, reason), self.stderr(r))
                self.assertEqual(registrations(r), [], "no registration at the gateway")
                self.assertEqual(fax_lines(r), [], "no fax connection")


    def test_one_line_says_it_is_ready_and_where_it_registered(self):
        # With PROGID the program registers under it; without, under the
        # destination's name, which the line then points out.
        cases = [("PROGID=TARVEX", "TARVEX", ""),
                 ("no PROGID", "TARVEXS", ": its saprfc.ini entry names no other PROGID")]
        for what, program, note in cases:
            with self.subTest(what=what):
                r = self.rig(start=False)
                if program != "TARVEX":
                    with open(r.ini) as f:
                        ini = f.read()
                    with open(r.ini, "w") as f:
                        f.write(ini.replace("PROGID=TARVEX\n", ""))
                    r.program = program
                self.start(r)
                ready = [l for l in self.stderr(r).split("\n") if l.startswith("Ready")]
                self.assertEqual(ready, ["Ready: registered as program %s at gateway 127.0.0.1 service %d (destination "
                                         "TARVEXS%s); job states go to SAP through destination TARVEXC; fax server "
                                         "127.0.0.1:%d" % (program, r.gw.port, note, r.fax.port)])
                self.assertEqual([l.split("program=")[1].split()[0] for l in registrations(r)], [program])
                self.assertNotIn(PASSWORD, self.stderr(r))
                self.served(r)

    @staticmethod
    def line_of(path, prefix):
        """The number (from 1) of the file's first line that starts with prefix."""
        with open(path, encoding="latin-1") as f:
            for n, l in enumerate(f.read().split("\n"), 1):
                if l.startswith(prefix):
                    return n
        raise AssertionError("no line %r in %s" % (prefix, path))

    def test_configuration_faults_are_logged_once_with_their_file_and_line(self):
        # A file that cannot be read, a line without a colon, a misspelt key:
        # each is logged once (both fax connections read the files), named
        # by its file and its line there, and the run goes on.
        r = self.rig(start=False)
        kest = os.path.join(r.dir, "kest.conf")
        with open(kest, "a") as f:
            f.write("broken line\nmaildomian: example.org\n")
        os.remove(os.path.join(r.dir, "tarvex.conf"))
        self.start(r)
        broken = self.line_of(kest, "broken line")
        err = self.stderr(r)
        for line in ("ERROR: Can not read configuration file /etc/tarvex/tarvex.conf: No such file or directory\n",
                     "ERROR: Syntax error in /etc/tarvex/kest.conf at line %d, missing ':' in \"broken line\"\n"
                     % broken,
                     "ERROR: Unknown configuration parameter \"maildomian\" ignored in /etc/tarvex/kest.conf at line "
                     "%d\n" % (broken + 1)):
            self.assertEqual(err.count(line), 1, line)
        self.served(r)

    def test_a_setting_that_cannot_be_used_ends_the_start_with_1_and_says_why(self):
        # Each of these made every call fail (or go nowhere) after "Ready":
        # now the reason is logged once (both fax connections read the
        # files), the start ends with 1 and no fax connection is made.
        kest_path = "/etc/tarvex/kest.conf"

        def bad_value(key, value, wanted):
            def change(r):
                kest = os.path.join(r.dir, "kest.conf")
                r.configure(kest, {key: value}, ":")
                return ["ERROR: Bad value in %s at line %d, %s \"%s\" is not %s"
                        % (kest_path, self.line_of(kest, key + ":"), key, value, wanted)]
            return change

        def remove(name, lines):
            def change(r):
                os.remove(os.path.join(r.dir, name))
                return lines
            return change

        def write(name, text, lines):
            def change(r):
                with open(os.path.join(r.dir, name), "w") as f:
                    f.write(text)
                return lines
            return change

        def setting(key, value, lines):
            def change(r):
                r.configure(os.path.join(r.dir, "kest.conf"), {key: value}, ":")
                return lines
            return change

        cases = [
            ("port: abc", bad_value("port", "abc", "a whole number from 1 to 65535")),
            ("port: -5", bad_value("port", "-5", "a whole number from 1 to 65535")),
            ("maxtries: lots", bad_value("maxtries", "lots", "a whole number of at least 0")),
            ("maxdials: abc", bad_value("maxdials", "abc", "a whole number of at least 0")),
            ("pagesize: Z9", setting("pagesize", "Z9",
                                     ["ERROR: Unknown page size \"Z9\" (pagesize): it is not in the page-size database"])),
            ("no pagesizes file", remove("pagesizes", [
                "Warning, no page size database file \"/etc/tarvex/pagesizes\" (No such file or directory): the "
                "built-in table holds one page size only, \"default\" (NA-LET, 215.9 x 279.4 mm).",
                "ERROR: Unknown page size \"A4\" (pagesize): it is not in the page-size database"])),
            ("typerules without a rule", write("typerules", "# nothing here\n", [
                "ERROR: Unable to setup file typing and conversion rules: /etc/tarvex/typerules holds no rule"])),
            ("no typerules file", remove("typerules", [
                "ERROR: Unable to setup file typing and conversion rules: /etc/tarvex/typerules: No such file or "
                "directory"])),
        ]
        for what, change in cases:
            with self.subTest(what=what):
                r = self.rig(start=False)
                lines = change(r)
                self.start(r, ready=False)
                self.assertEqual(self.ended(r), 1)
                err = self.stderr(r).split("\n")
                for line in lines:
                    self.assertEqual(err.count(line), 1, "%r in:\n%s" % (line, "\n".join(err[-30:])))
                self.assertEqual(err.count("ERROR: Tarvex does not start: a setting above cannot be used"), 1)
                self.assertEqual([l for l in err if l.startswith("Ready")], [])
                self.assertEqual(fax_lines(r), [], "no fax connection")


# ---- pace ----

class Pace(ProcessTest):

    def test_ten_callers_queued_at_once_are_all_served(self):
        # Ten callers queue at the gateway at once: each is served in turn,
        # on the one registration. That no caller waits for an idle poll is
        # shown without a clock by SendTest.QueuedCallersAreServedWithout-
        # WaitingForTheIdlePoll; a bound in seconds here would fail on a
        # slow machine as well as on a slow program.
        r = self.rig()
        for i in range(10):
            r.command("call TARVEX sap,rows=1,seed=%d" % (i + 1))

        def done():
            a = r.answers()
            return len(a) == 10 and all(any(l == "sap end" for l in x.lines) for x in a)
        wait_for(done, 120, "ten calls ended")
        codes = [[unpack("RECEIVERS", b)["Code"] for b in raw_rows(x.lines)] for x in r.answers()]
        self.assertEqual(codes, [[b"711"]] * 10)
        self.assertNotIn("Registration renewed", self.stderr(r))


# ---- secrets ----

class Secrets(ProcessTest):

    def test_the_password_shows_nowhere(self):
        canary = "Cn4ry9Zq"
        r = self.rig(fax_args=["--auto-events"], args=("TARVEX", "000", "TARVEX", canary),
                     env={"CPIC_TRACE": "3", "RFC_TRACE": "1"})
        with open("/proc/%d/cmdline" % r.tarvex.pid, "rb") as f:
            cmdline = f.read()
        self.assertTrue(cmdline.startswith(b"\x00".join([TARVEX.encode(), b"TARVEX", b"000", b"TARVEX", b""])),
                        cmdline)
        r.call("to=+49_30_111")
        r.reports(1)
        self.assertEqual(self.term(r), 0)
        logons = [l for l in r.gw_lines() if " sap logon user=TARVEX " in l]
        self.assertTrue(logons and "password=none" not in logons[0], logons)
        files = ["tarvex.stdout", "tarvex.stderr", "dev_rfc"] + sorted(
            f for f in os.listdir(r.dir) if f.startswith("CPICTRC"))
        self.assertGreater(len(files), 3, "the CPI-C trace was written")
        forms = [canary.encode(), canary.encode().hex().encode(), canary.encode().hex().upper().encode()]
        for name in files:
            with open(os.path.join(r.dir, name), "rb") as f:
                data = f.read()
            self.assertTrue(data, name)
            for form in forms:
                self.assertNotIn(form, data, name)
        for form in forms:
            self.assertNotIn(form, cmdline)

# ---- what the README says the program does ----

class Documented(ProcessTest):

    def test_jobs_go_with_page_width_and_length_0_whatever_the_page_size(self):
        # The page size is that of the conversion commands: the fax server
        # gets 0 and 0 and uses its own default size, unless the size is
        # set in millimetres.
        for what, settings, width, length in [("pagesize: A4", {}, "0", "0"),
                                              ("pagesize: NA-LEGAL", {"pagesize": "NA-LEGAL"}, "0", "0"),
                                              ("pagewidth and pagelength", {"pagewidth": "210", "pagelength": "297"},
                                               "210", "297")]:
            with self.subTest(what=what):
                r = self.rig(start=False)
                if settings:
                    r.configure(os.path.join(r.dir, "kest.conf"), settings, ":")
                self.start(r)
                self.served(r)
                self.assertEqual([c for _, c in fax_commands(r, "JPARM") if c.split()[1] in ("PAGEWIDTH", "PAGELENGTH")],
                                 ["JPARM PAGEWIDTH " + width, "JPARM PAGELENGTH " + length])

    def test_cpic_trace_alone_puts_every_document_into_dev_rfc_and_at_level_3_into_cpictrc(self):
        # RFC_TRACE is not set: CPIC_TRACE (any value but 0) alone traces
        # the registered server's data into "dev_rfc", and the CPI-C trace
        # shows the data whole at level 3 (at level 2 only the start of
        # each buffer). The document's table lines are looked for in the
        # bytes of each file's dumps.
        doc = binary(20000, 7)
        lines = [doc[k:k + 255] for k in range(0, len(doc) - 255, 255)]

        def dumped(path, pattern):
            out = bytearray()
            with open(path, encoding="latin-1") as f:
                for l in f:
                    m = re.match(pattern, l)
                    if m:
                        out += bytes.fromhex(m.group(1).replace(" ", ""))
            return bytes(out)

        def found(data):
            return sum(1 for l in lines if l in data)
        rfc_dump = r"^[0-9a-f]{6} \| ((?:[0-9A-F]{8} ){4})\|"
        cpic_dump = r"^0x[0-9a-f]+\s+\d{6}\s+((?:[0-9a-f]{8} ){4})\|"
        for level, in_cpictrc in [(None, None), ("1", 0), ("2", 0), ("3", len(lines))]:
            with self.subTest(CPIC_TRACE=level):
                r = self.rig(start=False)
                self.start(r, env={"CPIC_TRACE": level, "RFC_TRACE": None, "RFC_TRACE_DIR": None,
                                   "CPIC_TRACE_DIR": None})
                files = self.write_files(r, {"doc.bin": doc})
                self.served(r, "nolz,to=R1,binfile=%s" % files["doc.bin"])
                self.assertEqual(found(dumped(os.path.join(r.dir, "dev_rfc"), rfc_dump)),
                                 0 if level is None else len(lines))
                traces = [f for f in os.listdir(r.dir) if f.startswith("CPICTRC")]
                if level is None:
                    self.assertEqual(traces, [])
                else:
                    self.assertEqual(len(traces), 1)
                    self.assertEqual(found(dumped(os.path.join(r.dir, traces[0]), cpic_dump)), in_cpictrc)

    def test_a_second_tarvex_on_the_same_fax_server_reports_the_first_ones_jobs(self):
        # Each Tarvex reports the end of every "SAP:" job its event stream
        # shows: a second one on the same fax server (another SAP system)
        # reports the first one's job to its own SAP system.
        first = self.rig(fax_args=["--auto-events"])
        second = self.rig(start=False)
        second.configure(os.path.join(second.dir, "kest.conf"), {"port": str(first.fax.port)}, ":")
        self.start(second, ready=False)
        first.fax_control("streams 2")
        a = self.served(first, "commid=%s,to=R1" % b"FIRST-1".hex())
        job = unpack("RECEIVERS", raw_rows(a.lines)[0])["Msgv4"].decode().split()[-1]
        mine = first.reports(1)
        theirs = second.reports(1)
        for got in (mine, theirs):
            self.assertEqual([(x["Reply_to"], x["Code"], x["Msgv4"].split()[-1]) for x in got],
                             [("FIRST-1", "701", job)])

    def test_the_converted_copies_wait_in_tmp_until_the_next_call_or_the_end(self):
        # Owner-only files in /tmp: the next call's preparation removes the
        # last call's, the end of the run removes what is left; SIGKILL
        # leaves them.
        rules = "0\tbyte\tx\tps\techo converted-into %o >&2; cat %i >%o\n"
        r = self.rig(start=False, typerules=rules)
        self.start(r)

        def converted():
            return re.findall(r"converted-into (\S+)", self.stderr(r))
        files = self.write_files(r, {"a.bin": binary(300, 1), "b.bin": binary(300, 2)})
        self.served(r, "to=R1,binfile=%s,binfile=%s" % (files["a.bin"], files["b.bin"]))
        first = converted()
        self.assertEqual(len(first), 2)
        for path in first:
            self.assertTrue(path.startswith("/tmp/"), path)
            st = os.lstat(path)
            self.assertEqual(st.st_mode & 0o170777, 0o100600, path)
            self.assertEqual(st.st_uid, os.geteuid(), path)
        self.served(r, "to=R1,binfile=%s" % files["a.bin"])
        second = converted()[2:]
        self.assertEqual(len(second), 1)
        self.assertEqual([p for p in first if os.path.exists(p)], [], "the last call's copies are gone")
        self.assertTrue(os.path.exists(second[0]))
        self.assertEqual(self.term(r), 0)
        self.assertFalse(os.path.exists(second[0]), "the end of the run removes it")

        r = self.rig(start=False, typerules=rules)
        self.start(r)
        self.served(r, "to=R1,binfile=%s" % files["a.bin"])
        left = converted()
        self.assertEqual(len(left), 1)
        self.addCleanup(lambda: os.path.exists(left[0]) and os.remove(left[0]))
        r.tarvex.kill()
        self.ended(r)
        self.assertTrue(os.path.exists(left[0]), "SIGKILL leaves the copy in /tmp")


class FaxHang(ProcessTest):
    """A fax server that takes connections and keeps them waiting: the
    reconnects' attempts run in the event loop, and calls are answered
    meanwhile as with the connection down."""

    def test_calls_are_answered_at_once_while_the_fax_server_never_greets_or_greets_byte_by_byte(self):
        # The server drops its connections and from then on takes new ones
        # without a greeting for half a minute, then greets one byte every
        # half second (a greeting takes 14 seconds, beyond an attempt's 10)
        # for another. One caller calls every second and times each call.
        # The first call finds Send's connection gone and may try once for
        # itself (its own attempt waits up to 10 seconds); every other call
        # is answered within 2 seconds, whatever the reconnects' attempts
        # are doing. Once the server is back, a call is served within the
        # back-off step the send side is waiting then.
        r = self.rig()
        r.fax_control("hang")
        r.fax_control("close")
        waits = []          # (phase, seconds, the answer's exception)

        def calls(phase, seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                t0 = time.monotonic()
                a = r.call("to=+49_30_111", timeout=60)
                w = time.monotonic() - t0
                waits.append((phase, w, a.exception))
                time.sleep(max(0.0, 1.0 - w))

        calls("never greets", 30)
        r.fax_control("drip 500")
        calls("greets byte by byte", 30)
        shown = ", ".join("%.1f" % w for _, w, _ in waits)
        sys.stderr.write("seconds each call waited: %s\n" % shown)
        self.assertEqual({e for _, _, e in waits}, {"ERR_INTERNAL"}, "every call answered without the fax server")
        slow = [(i, phase, w) for i, (phase, w, _) in enumerate(waits) if w > 2.0]
        self.assertTrue(not slow or (len(slow) == 1 and slow[0][0] == 0 and slow[0][2] < 15),
                        "calls waited over 2 s: %s (every wait: %s)" % (slow, shown))
        err = self.stderr(r)
        # The reconnects tried meanwhile, and the server let their attempts
        # run out: the waits above were not for want of attempts.
        self.assertGreaterEqual(err.count("Couldn't connect: No reply from server within 10 seconds of connecting"), 4,
                                err[-3000:])
        # Calls were answered while an attempt in the loop was under way.
        running, between = set(), 0
        for l in err.split("\n"):
            m = re.match(r"Tarvex\((0x[0-9a-f]+)\)::(reopen\(\): |attemptEnded\()", l)
            if m:
                (running.add if m.group(2).startswith("reopen") else running.discard)(m.group(1))
            elif l.startswith("Send::process(") and running:
                between += 1
        self.assertGreater(between, 10, "calls answered while an attempt ran")

        step = backoff_of(err, "Send")
        self.assertGreater(step, 0)
        woke = time.monotonic()
        r.fax_control("wake")
        served = None
        while served is None:
            a = r.call("to=+49_30_111", timeout=60)
            if a.exception is None:
                served = time.monotonic() - woke
                break
            self.assertLess(time.monotonic() - woke, step + 15, "no call served within the back-off step of %d s" % step)
            time.sleep(1.0)
        rows = [unpack("RECEIVERS", b) for b in raw_rows(a.lines)]
        self.assertEqual([x["Code"] for x in rows], [b"711"])
        self.assertLess(served, step + 15)
        send = re.search(r"^Send\((0x[0-9a-f]+)\)::Send\(", err, re.M).group(1)
        self.assertEqual(len(re.findall(r"^Fax connection renewed: Tarvex\(%s\), fax server 127\.0\.0\.1 port %d$"
                                        % (send, r.fax.port), self.stderr(r), re.M)), 1)
        self.alive(r)

    def test_a_connection_made_again_says_so_once_and_a_sigterm_logs_no_failure(self):
        # The server drops both connections: the event stream is opened
        # again by itself, the send side's by the next call; each says once
        # that its connection stands again. The end by SIGTERM aborts the
        # stream in order and logs no failure of it.
        r = self.rig()
        r.fax_control("close")
        self.served(r)
        r.fax_control("streams 1")
        err = self.stderr(r)
        ptrs = {cls: re.search(r"^%s\((0x[0-9a-f]+)\)::%s\(" % (cls, cls), err, re.M).group(1)
                for cls in ("Send", "Status")}
        def renewals():
            return re.findall(r"^Fax connection renewed: Tarvex\((0x[0-9a-f]+)\), fax server 127\.0\.0\.1 port %d$"
                              % r.fax.port, self.stderr(r), re.M)

        wait_for(lambda: len(renewals()) >= 2, 30, "both connections renewed")
        renewed = renewals()
        self.assertEqual(sorted(renewed), sorted(ptrs.values()))
        failed = self.stderr(r).count("Event stream failed")
        self.assertEqual(self.term(r), 0)
        self.assertIn("CAUGHT SIGNAL 15\n", self.stderr(r))
        self.assertEqual(self.stderr(r).count("Event stream failed"), failed, self.stderr(r)[-2000:])
        self.assertEqual(len(fax_commands(r, "ABOR")), 1, "the stream's transfer aborted")



class JobOnce(ProcessTest):
    """One job end, one report, whatever order the events come in, and no
    report SAP cannot take holds the others back."""

    @staticmethod
    def job_ids(answer):
        return [unpack("RECEIVERS", b)["Msgv4"].decode().split()[-1] for b in raw_rows(answer.lines)]

    def reports_of(self, r, job):
        return [x for x in r.reports() if x["Msgv4"] == "Kestrum JOBID: " + job]

    def end_job(self, u, job):
        self.assertTrue(u.cmd("JOB %s" % job).startswith("200"))
        self.assertTrue(u.cmd('JPARM STATE "DONE"').startswith("213"))

    def marker(self, r, u, name):
        """A job of SAP's that ends on the open stream: once its report is
        taken, whatever Tarvex did with the events before it is done."""
        r.fax_control("streams 1")
        job = u.job(JOBINFO="SAP:C-M", TOUSER=name, TOLOCATION="Sender", DIALSTRING="+49 0", STATE="DONE")
        r.fax_control("write JOB %s DONE\\n" % job)
        wait_for(lambda: any(x.accepted for x in self.reports_of(r, job)), 60, "the marker %s reported" % name)

    def test_reports_sap_cannot_take_hold_no_good_report_back(self):
        # SAP breaks the connection under every report of the poisoned
        # receivers (two of them, or one and a passing break of another
        # report): the good receivers' reports are taken all the same, each
        # once, and the poisoned ones are not sent once a second.
        cases = [("two poisoned", "sap,drop,onlyto=POISON1,onlyto=POISON2", ["POISON1", "POISON2", "R1", "R2"]),
                 ("one poisoned and a passing break", "sap,drop,onlyto=POISON1,dropreports=2",
                  ["POISON1", "R1", "R2"])]
        for what, partner, receivers in cases:
            with self.subTest(what=what):
                r = self.rig(fax_args=["--auto-events"], partner=partner)
                r.call("commid=%s,%s" % (b"C-P".hex(), ",".join("to=" + x for x in receivers)))
                good = [x for x in receivers if not x.startswith("POISON")]

                def accepted():
                    return sorted(x["Receiver"] for x in r.reports() if x.accepted)
                wait_for(lambda: accepted() == sorted(good), 90, "the good reports taken: %s" % accepted())
                self.assertEqual(accepted(), sorted(good))
                self.assertEqual(self.term(r), 0)
                err = self.stderr(r)
                for x in receivers:
                    if x.startswith("POISON"):
                        self.assertTrue(re.search(r"Unsent report: job \d+ receiver %s code 701 " % x, err) or
                                        re.search(r"given up: job \d+ receiver %s code 701 " % x, err), x)

    def busy_sweep(self, r, busy):
        """The stream ends; its successor's sweep gets "503" for the first
        `busy` JOB commands."""
        n = len(fax_commands(r, "SITE"))
        r.fax_control("busy %d" % busy)
        r.fax_control("end")
        wait_for(lambda: len(fax_commands(r, "SITE")) > n, 30, "a new stream asked for")

    def test_a_job_the_sweep_could_not_ask_about_is_reported_once_for_its_end_event(self):
        # The new stream's sweep gets "503" for a job still running; then the
        # job ends and its event comes: one report.
        r = self.rig()
        u = FaxUser(r.fax.port)
        self.addCleanup(u.close)
        job = self.job_ids(r.call("commid=%s,to=R1" % b"C-2".hex()))[0]
        self.busy_sweep(r, 1)
        wait_for(lambda: "JOB %s: 503 Job is being changed.;" % job in self.stderr(r), 30, "the sweep's 503")
        r.fax_control("streams 1")
        self.end_job(u, job)
        r.fax_control("write JOB %s DONE\\n" % job)
        wait_for(lambda: self.reports_of(r, job), 30, "the job reported")
        self.marker(r, u, "M1")
        self.assertEqual(len(self.reports_of(r, job)), 1, "reports of job %s" % job)
        self.alive(r)

    def test_a_job_whose_end_event_and_sweep_both_got_503_is_reported_once(self):
        # The job's own end event gets "503"; at the reopen the sweep gets
        # "503" for it again; then the server tells again, and the next event
        # is another job's: one report.
        r = self.rig()
        u = FaxUser(r.fax.port)
        self.addCleanup(u.close)
        job = self.job_ids(r.call("commid=%s,to=R1" % b"C-3".hex()))[0]
        self.end_job(u, job)

        def refused():
            return self.stderr(r).count("JOB %s: 503 Job is being changed.;" % job)
        r.fax_control("streams 1")
        r.fax_control("busy 1000")
        r.fax_control("write JOB %s DONE\\n" % job)
        wait_for(lambda: refused() >= 1, 30, "the end's 503")
        n = refused()
        self.busy_sweep(r, 1000)
        wait_for(lambda: refused() > n, 30, "the sweep's 503")
        r.fax_control("busy 0")
        self.marker(r, u, "M1")
        wait_for(lambda: self.reports_of(r, job), 60, "the job reported")
        self.marker(r, u, "M2")
        self.assertEqual(len(self.reports_of(r, job)), 1, "reports of job %s" % job)
        self.alive(r)

    def test_jobs_the_sweep_reported_are_not_reported_again_when_the_stream_ends_in_the_middle_of_it(self):
        # Sixty jobs are followed; the new stream's sweep asks about them one
        # by one (the fax server is slow to answer). Ten of them end while it
        # runs, their events come, the sweep finds them ended, and the
        # stream ends before the sweep is through: each is reported once.
        n = 60
        r = self.rig(fax_args=["--hold", "SITE", "--slow-job", "40"], start=False)
        self.start(r, ready=False)
        wait_for(lambda: fax_commands(r, "SITE"), 30, "the first stream asked for")
        r.fax_control("release")
        r.wait_ready()
        ids = self.job_ids(r.call("commid=%s,%s" % (b"C-4".hex(), ",".join("to=R%d" % i for i in range(n))),
                                  timeout=120))
        self.assertEqual(len(ids), n)
        status = sessions(r)[0]

        def asked(job):
            return any(c == status and line == "JOB %s" % job for c, line in fax_commands(r, "JOB"))
        r.fax_control("end")
        wait_for(lambda: len(fax_commands(r, "SITE")) == 2, 30, "a second stream asked for")
        r.fax_control("release")
        wait_for(lambda: asked(ids[5]), 60, "the sweep under way")
        u = FaxUser(r.fax.port)
        self.addCleanup(u.close)
        ending = ids[20:30]
        for job in ending:
            self.end_job(u, job)
        r.fax_control("write " + "".join("JOB %s DONE\\n" % job for job in ending))
        wait_for(lambda: asked(ids[32]), 60, "the sweep past the jobs that ended")
        r.fax_control("end")
        wait_for(lambda: len(fax_commands(r, "SITE")) == 3, 60, "a third stream asked for")
        r.fax_control("release")
        for job in ending:
            wait_for(lambda: self.reports_of(r, job), 60, "job %s reported" % job)
        self.marker(r, u, "M1")
        self.assertEqual({job: len(self.reports_of(r, job)) for job in ending}, {job: 1 for job in ending})
        self.alive(r)

    def test_a_job_the_sweep_could_not_ask_about_is_asked_again_on_its_own_and_named_at_the_end(self):
        # The job ended while the stream was down; the new stream's sweep
        # gets "503" for it, and no other event comes: it is asked again all
        # the same and reported. Should the server never tell, the end of the
        # run names it.
        for what, busy in (("asked again", 1), ("named at the end", 1000)):
            with self.subTest(what=what):
                r = self.rig()
                u = FaxUser(r.fax.port)
                self.addCleanup(u.close)
                job = self.job_ids(r.call("commid=%s,to=R1" % b"C-5".hex()))[0]
                self.end_job(u, job)
                self.busy_sweep(r, busy)
                wait_for(lambda: "JOB %s: 503 Job is being changed.;" % job in self.stderr(r), 30, "the sweep's 503")
                if busy == 1:
                    got = wait_for(lambda: self.reports_of(r, job), 60, "the job reported")
                    self.assertEqual([(x["Receiver"], x["Code"], x.accepted) for x in got], [("R1", "701", True)])
                    self.alive(r)
                else:
                    self.assertEqual(self.term(r), 0)
                    self.assertIn("\nUnreported job end: job %s (" % job, self.stderr(r))

if __name__ == "__main__":
    if len(sys.argv) == 2 and not sys.argv[1].startswith("-"):
        reason = namespace_refused()
        if reason:
            print("skipped: %s" % reason)
            sys.exit(SKIPPED)
    unittest.main(verbosity=2)
