#!/usr/bin/env python3
"""Fake Kestrum fax server for the fax-client tests (Python 3 standard library only).

Listens on 127.0.0.1 only. Start it with --port 0; the real port is the first
line on stdout. Every connection is one protocol session with its own thread.

Usage: fakefax.py --port 0 [--transcript FILE] [--data-dir DIR] [switches]

Switches (all optional):
  --greeting plain|multi|banner|iac|421
        plain  "220 Fake fax server ready."
        multi  "220-..." lines, a "250 ..." line inside, then "220 ..."
        banner a line without a code first, then "220 ..."
        iac    IAC DO 1 (255 253 1) before the greeting; the client's answer
               is recorded as "IAC fc01" (WONT 1) in the transcript
        421    "421 ..." and the connection is closed
  --login 230|331|332|530
        230  USER -> 230
        331  USER -> 331, PASS -> 230 (default)
        332  USER -> 331, PASS -> 332, ACCT -> 230
        530  USER -> 331, PASS -> 530
  --store-code 125      answer STOT/STOU/STOR with 125 instead of 150
  --no-file-name        leave "FILE:" out of the 150 reply of STOT/STOU
  --store-final TEXT    final reply of an upload that arrived whole; {n} is
                        replaced by the number of bytes stored
                        (default "226 Transfer complete ({n} bytes stored).")
  --refuse-dial STR     "JPARM DIALSTRING" with this value gets 550
  --refuse-submit STR   "JSUBM" of a job whose DIALSTRING is STR gets 550 (the
                        job stays, made and not submitted)
  --no-connect-back     transfers answer 150 and then 425 at once, without
                        ever connecting to the client's data port
  --late-connect-back   uploads answer 150 first and connect to the client's
                        data port only after a control line "release", as a
                        server does that is slow to open the data connection
  --intruder [ADDR]     before connecting back, connect to the client's data
                        port from ADDR (default 127.0.0.2; 127.0.0.1 is the
                        server's own address) and write "INTRUDER\\r\\n"
  --close-after N       close the control connection abruptly (no reply) when
                        the N-th command line of a session arrives
  --421-after N         answer the N-th command line with 421 and close
  --race-226            when a stream ends, hold its 226 until the next command
                        line arrives and write it just before that reply
  --hold-retr           a RETR stays open after its content until "end"
  --noop-451-in-stream  NOOP gets "451 Local error." while a stream of the
                        session is open (a transfer code that is not the
                        transfer's final reply)
  --jnew-format FMT     reply of JNEW; {id} and {gid} are replaced
                        (default "200 New job created: jobid: {id} groupid: {gid}.")
  --auto-events         JSUBM sets STATE to DONE and writes "JOB <id> DONE\\n"
                        to every open trigger stream
  --fail-dial STR       with --auto-events, a job with this DIALSTRING ends
                        with STATE FAILED and a two-line STATUS
  --hold WORD           the reply to every command WORD waits for a control
                        line "release" (one a reply), as a server busy with
                        the command would keep its client waiting; the
                        command is in the transcript before the wait
  --fail-jparm NAME[:N] the first N queries ("JPARM NAME" without a value) of
                        NAME get "503 Job is being changed." (default N 1),
                        as a server does while a job is rewritten
  --busy-job N          the first N JOB commands that name a job (not
                        "default") get "503 Job is being changed.", a cause
                        that passes, as a server does while a job is
                        rewritten; an unknown job still gets "500 Unknown job"
  --slow-job MS         the reply to a JOB command that names a job (not
                        "default") goes out MS milliseconds after the command,
                        as a busy server's does

The words of a command line may be separated by any run of blanks and tabs,
as the real server reads them; command words and JPARM names are read without
regard to case.

Commands understood on the control connection: USER PASS ACCT ADMIN NOOP QUIT
TZONE FORM TYPE MODE STRU PORT REST STOT STOU STOR RETR ABOR JOB JNEW JPARM
JSUBM JSUSP JKILL JDELE JWAIT JGSUBM JGSUSP JGKILL JGWAIT JOBFMT RCVFMT MDMFMT
FILEFMT SITE (SITE TRIGGER opens an event stream). Others get 500.
  - JPARM NAME VALUE sets (VALUE may be double-quoted) and echoes the value,
    whatever NAME is ("213 NAME set to VALUE."); JPARM NAME queries:
    "213 VALUE" (a line feed in VALUE is sent as backslash + line feed).
  - JNEW makes a new job (ids count up from 12, group id = job id) that
    copies the current job's parameters; JOB default returns to the default job.
  - Uploads are read to EOF; with MODE Z they are inflated with zlib. Stored
    bytes go to DATA_DIR/<name with "/" replaced by "_">.
  - ABOR (plain or after the telnet urgent sequence) gets 426 then 226.

Control on stdin, one command a line; each is acknowledged with a stdout
line "ok <command word>":
  write TEXT    write TEXT (escapes \\n \\r \\t \\\\ \\xHH decoded) to every open
                stream in one send
  end           close every open stream and send "226 Transfer complete."
  say TEXT      write TEXT (escapes decoded) on every control connection
  close         close every control connection abruptly
  streams N     wait until at least N streams are open (acknowledged then)
  busy N        the next N JOB commands that name a job get "503 Job is being
                changed." (as --busy-job does from the start)
  trail TEXT    TEXT (escapes decoded) goes out right behind the next reply,
                on whichever control connection that is, in the same send: a
                line nobody asked for that the client reads together with a
                reply
  release       let one reply held by --hold go (or one connect back held
                by --late-connect-back)
  down          the server goes away: every control connection is closed
                abruptly and the port refuses connections until "up"
  up            the server is back: it listens on the same port again
  hang          the server stops, as a process stopped by a signal does,
                while its port still accepts: command lines are recorded but
                not answered, and every connection accepted meanwhile is
                recorded ("<conn> HUNG") and not greeted, until "wake"
  wake          the server goes on: what it held is answered now (a greeting
                that "drip" slows goes out whole from here)
  drip MS       the server greets slowly: each greeting goes out one byte every
                MS milliseconds (one held by "hang" too, which this ends), as a
                server does that is overloaded, until "wake"
  EOF on stdin  the server exits

Transcript (--transcript FILE), one line per event, flushed at once:
  "<conn> <command line>"     a command as received, CR LF removed, bytes
                              outside printable ASCII as \\xHH
  "<conn> IAC <hex>"          a telnet sequence received from the client
                              (IP shows as "IAC f4", a data mark as "IAC f2")
  "<conn> RAW <hex>"          a command line holding bytes >= 0x80, as received
                              (up to the line feed), besides its cleaned form
  "<conn> URG <hex>"          urgent (out-of-band) data received
  "<conn> STORED <name> <n>"  an upload of n bytes (after inflating) stored
  "<conn> INFLATE-ERROR <name>" an upload in MODE Z that did not inflate
  "<conn> CLOSED"             the control connection ended
  "<conn> HUNG"               a connection accepted while the server hangs
"""

import argparse
import os
import select
import socket
import sys
import threading
import time
import zlib

ARGS = None
LOCK = threading.Lock()
TRANSCRIPT = None
STREAMS = []          # open server-to-client streams (Session, data socket, deflater or None)
SESSIONS = []
STREAM_COND = threading.Condition(LOCK)
JOBS = {"default": {}}
NEXT_JOB = [1]
NEXT_DOC = [1]
FAIL_JPARM = {}       # job parameter name -> queries still to refuse
BUSY_JOB = [0]        # JOB commands still to refuse for a passing cause
HOLD = threading.Semaphore(0)   # replies held by --hold that may go
TRAIL = []            # bytes for behind the next reply (control "trail")
LISTENER = [None]     # the listening socket; None while the server is "down"
UP = threading.Event()          # set while the server listens
AWAKE = threading.Event()       # cleared while the server hangs
AWAKE.set()
DRIP = [0]            # milliseconds between the bytes of a greeting (0: all at once)

IAC, DONT, DO, WONT, WILL, IP, DM = 255, 254, 253, 252, 251, 244, 242


def log(conn, text):
    if TRANSCRIPT is None:
        return
    with LOCK:
        TRANSCRIPT.write("%d %s\n" % (conn, text))
        TRANSCRIPT.flush()


def show(data):
    out = []
    for b in data:
        if 32 <= b < 127 and b != 92:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "n":
                out += b"\n"; i += 2; continue
            if n == "r":
                out += b"\r"; i += 2; continue
            if n == "t":
                out += b"\t"; i += 2; continue
            if n == "\\":
                out += b"\\"; i += 2; continue
            if n == "x" and i + 3 < len(text) + 1:
                out.append(int(text[i + 2:i + 4], 16)); i += 4; continue
        out += c.encode("latin-1")
        i += 1
    return bytes(out)


def shut(d):
    """Close a data socket so that a thread blocked reading it wakes up."""
    try:
        d.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    d.close()


def split_word(text):
    """The first word of text and the rest after the blanks that follow it."""
    word = text.replace("\t", " ").partition(" ")[0]
    return word, text[len(word):].lstrip(" \t")


def unquote(value):
    value = value.strip()
    if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        return value[1:-1]
    return value


class Session:
    def __init__(self, sock, num):
        self.sock = sock
        self.num = num
        self.buf = b""
        self.logged_in = False
        self.user_state = None
        self.port_addr = None
        self.mode = "S"
        self.rest = 0
        self.curjob = "default"
        self.count = 0
        self.held_226 = []
        self.fmts = {"JOBFMT": "%-4j %5s", "RCVFMT": "%-7f %5p", "MDMFMT": "%m %s", "FILEFMT": "%f %s"}
        self.wlock = threading.Lock()
        self.closed = False

    # -- output
    def send(self, data):
        with self.wlock:
            if self.closed:
                return
            try:
                self.sock.sendall(data)
            except OSError:
                pass

    def reply(self, text):
        held = b""
        with LOCK:
            if self.held_226:
                held = b"".join(self.held_226)
                self.held_226 = []
            trail = b"".join(TRAIL)
            TRAIL.clear()
        self.send(held + text.encode("latin-1") + b"\r\n" + trail)

    def final_226(self):
        msg = b"226 Transfer complete.\r\n"
        if ARGS.race_226:
            with LOCK:
                self.held_226.append(msg)
        else:
            self.send(msg)

    # -- input: one command line, telnet sequences and urgent data taken out
    def read_line(self):
        while True:
            nl = self.buf.find(b"\n")
            if nl >= 0:
                line = self.buf[:nl]
                self.buf = self.buf[nl + 1:]
                return self.clean(line)
            try:
                r, _, x = select.select([self.sock], [], [self.sock])
            except (OSError, ValueError):
                return None
            if x:
                try:
                    urg = self.sock.recv(16, socket.MSG_OOB)
                    if urg:
                        log(self.num, "URG " + urg.hex())
                except OSError:
                    pass
            if r:
                try:
                    data = self.sock.recv(65536)
                except OSError:
                    return None
                if not data:
                    if self.buf:
                        line, self.buf = self.buf, b""
                        return self.clean(line)
                    return None
                self.buf += data

    def clean(self, line):
        out = bytearray()
        raw = bytes(line)
        i = 0
        while i < len(line):
            b = line[i]
            if b == IAC and i + 1 < len(line):
                op = line[i + 1]
                if op in (WILL, WONT, DO, DONT) and i + 2 < len(line):
                    log(self.num, "IAC " + bytes(line[i + 1:i + 3]).hex())
                    i += 3
                    continue
                log(self.num, "IAC " + bytes([op]).hex())
                i += 2
                continue
            if b == DM:
                log(self.num, "IAC f2")
                i += 1
                continue
            out.append(b)
            i += 1
        if out.endswith(b"\r"):
            out = out[:-1]
        if any(c >= 128 for c in raw):
            log(self.num, "RAW " + raw.hex())
        return bytes(out)

    # -- data connections
    def connect_back(self):
        if self.port_addr is None:
            return None
        if ARGS.intruder:
            try:
                evil = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                evil.bind((ARGS.intruder, 0))
                evil.connect(self.port_addr)
                evil.sendall(b"INTRUDER\r\n")
                self.intruder = evil  # kept open until the real transfer ends
            except OSError as e:
                log(self.num, "INTRUDER-FAILED %s" % e)
        try:
            d = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            d.bind((self.sock.getsockname()[0], 0))
            d.connect(self.port_addr)
            return d
        except OSError:
            return None

    def transfer_start(self, text, late=False):
        """Reply 1xx and connect back; returns the data socket or None (final reply sent)."""
        if ARGS.no_connect_back:
            self.reply(text)
            self.reply("425 Can not build data connection.")
            return None
        if late:
            self.reply(text)
            HOLD.acquire()
            d = self.connect_back()
            if d is None:
                self.reply("425 Can not build data connection.")
            return d
        d = self.connect_back()
        if d is None:
            self.reply("425 Can not build data connection.")
            return None
        self.reply(text)
        return d

    def upload(self, name, unique):
        if ARGS.store_code == 125:
            text = "125 Data connection already open; transfer starting."
        elif unique and not ARGS.no_file_name:
            text = "150 FILE: %s (Opening new data connection)." % name
        else:
            text = "150 Opening new data connection for %s." % name
        d = self.transfer_start(text, ARGS.late_connect_back)
        if d is None:
            return
        chunks = []
        try:
            while True:
                b = d.recv(65536)
                if not b:
                    break
                chunks.append(b)
        except OSError:
            pass
        d.close()
        self.close_intruder()
        data = b"".join(chunks)
        if self.mode == "Z":
            try:
                z = zlib.decompressobj()
                data = z.decompress(data) + z.flush()
                if not z.eof:
                    raise zlib.error("stream not finished")
            except zlib.error:
                log(self.num, "INFLATE-ERROR " + name)
                self.reply("426 Data decompression error.")
                return
        if ARGS.data_dir:
            with open(os.path.join(ARGS.data_dir, name.replace("/", "_")), "wb") as f:
                f.write(data)
        log(self.num, "STORED %s %d" % (name, len(data)))
        self.reply(ARGS.store_final.replace("{n}", str(len(data))))

    def close_intruder(self):
        evil = getattr(self, "intruder", None)
        if evil is not None:
            evil.close()
            self.intruder = None

    def open_stream(self, text, content, hold):
        d = self.transfer_start(text)
        if d is None:
            return
        d.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        z = zlib.compressobj() if self.mode == "Z" else None
        try:
            if content:
                d.sendall(z.compress(content) + z.flush(zlib.Z_SYNC_FLUSH) if z else content)
        except OSError:
            pass
        if not hold:
            self.finish_stream(d, z)
            return
        with LOCK:
            STREAMS.append((self, d, z))
            STREAM_COND.notify_all()
        threading.Thread(target=self.watch_stream, args=(d,), daemon=True).start()

    def watch_stream(self, d):
        """A client that closes a held stream gets 426 for it."""
        try:
            while d.recv(4096):
                pass
        except OSError:
            pass
        with LOCK:
            mine = [s for s in STREAMS if s[1] is d]
            for s in mine:
                STREAMS.remove(s)
        if mine:
            d.close()
            self.close_intruder()
            self.reply("426 Data connection closed by client; transfer aborted.")

    def finish_stream(self, d, z):
        try:
            if z:
                d.sendall(z.flush())
        except OSError:
            pass
        shut(d)
        self.close_intruder()
        self.final_226()

    def abort_streams(self):
        with LOCK:
            mine = [s for s in STREAMS if s[0] is self]
            for s in mine:
                STREAMS.remove(s)
        for _, d, _ in mine:
            shut(d)
        return mine

    def run(self):
        try:
            AWAKE.wait()
            self.greet()
            while True:
                line = self.read_line()
                if line is None:
                    break
                text = line.decode("latin-1")
                log(self.num, show(line))
                AWAKE.wait()
                self.count += 1
                if ARGS.close_after and self.count >= ARGS.close_after:
                    break
                if ARGS.hold and split_word(text)[0].upper() == ARGS.hold.upper():
                    HOLD.acquire()
                if ARGS.reply_421_after and self.count >= ARGS.reply_421_after:
                    self.reply("421 Service not available, closing control connection.")
                    break
                if not self.command(text):
                    break
        finally:
            self.abort_streams()
            with self.wlock:
                self.closed = True
                try:
                    self.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.sock.close()
            log(self.num, "CLOSED")

    def greet(self):
        g = ARGS.greeting
        if g == "iac":
            self.send_greeting(bytes([IAC, DO, 1]))
        if g == "multi":
            self.send_greeting(b"220-Fake fax server\r\n220-second line\r\n250 not the end\r\n220 Ready.\r\n")
        elif g == "banner":
            self.send_greeting(b"Welcome to the fake fax server\r\n220 Ready.\r\n")
        elif g == "421":
            self.send_greeting(b"421 Too busy, try later.\r\n")
            raise SystemExit
        else:
            self.send_greeting(b"220 Fake fax server ready.\r\n")

    def send_greeting(self, data):
        """The greeting, byte by byte while "drip" is on."""
        i = 0
        while i < len(data):
            ms = DRIP[0]
            if ms <= 0:
                self.send(data[i:])
                return
            self.send(data[i:i + 1])
            i += 1
            time.sleep(ms / 1000.0)

    def command(self, text):
        word, arg = split_word(text)
        w = word.upper()
        login = ARGS.login
        if w == "USER":
            self.logged_in = False
            if login == "230":
                self.logged_in = True
                self.reply("230 User %s logged in." % arg)
            else:
                self.user_state = "pass"
                self.reply("331 Password required for %s." % arg)
        elif w == "PASS":
            if self.user_state != "pass":
                self.reply("503 Login with USER first.")
            elif login == "530":
                self.user_state = None
                self.reply("530 Login incorrect.")
            elif login == "332":
                self.user_state = "acct"
                self.reply("332 Account required.")
            else:
                self.user_state = None
                self.logged_in = True
                self.reply("230 User logged in.")
        elif w == "ACCT":
            if self.user_state != "acct":
                self.reply("503 Account not wanted.")
            else:
                self.user_state = None
                self.logged_in = True
                self.reply("230 User logged in.")
        elif w == "QUIT":
            self.reply("221 Goodbye.")
            return False
        elif w == "NOOP":
            with LOCK:
                streaming = any(st[0] is self for st in STREAMS)
            if ARGS.noop_451_in_stream and streaming:
                self.reply("451 Local error.")
            else:
                self.reply("200 NOOP command successful.")
        elif w == "ABOR":
            self.abort_streams()
            with LOCK:
                self.held_226 = []
            self.reply("426 Transfer aborted.")
            self.reply("226 Abort successful.")
        elif not self.logged_in:
            self.reply("530 Please login with USER and PASS.")
        else:
            return self.logged_command(w, arg)
        return True

    def logged_command(self, w, arg):
        params = {"TZONE": ("GMT", "LOCAL"), "FORM": ("PS", "PS2", "TIFF", "PCL"),
                  "TYPE": ("A", "E", "I", "L"), "MODE": ("S", "B", "C", "Z"), "STRU": ("F", "R", "P", "T")}
        if w in params:
            if arg.upper() not in params[w]:
                self.reply("501 Bad %s parameter %s." % (w, arg))
            else:
                if w == "MODE":
                    self.mode = arg.upper()
                self.reply("200 %s set to %s." % (w, arg))
        elif w == "ADMIN":
            self.reply("230 Administrative privileges established.")
        elif w == "PORT":
            try:
                n = [int(x) for x in arg.split(",")]
                if len(n) != 6 or any(x < 0 or x > 255 for x in n):
                    raise ValueError
                self.port_addr = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
                self.reply("200 PORT command successful.")
            except ValueError:
                self.reply("501 Bad PORT argument.")
        elif w == "REST":
            try:
                self.rest = int(arg)
                self.reply("350 Restarting at %d." % self.rest)
            except ValueError:
                self.reply("501 Bad restart offset.")
        elif w in ("STOT", "STOU"):
            with LOCK:
                n = NEXT_DOC[0]
                NEXT_DOC[0] += 1
            self.upload("docq/doc%d.%s" % (n, "tmp" if w == "STOT" else "u"), True)
        elif w == "STOR":
            if not arg:
                self.reply("501 STOR needs a name.")
            else:
                self.upload(arg, False)
        elif w == "RETR":
            path = os.path.join(ARGS.data_dir or ".", arg.replace("/", "_"))
            try:
                with open(path, "rb") as f:
                    content = f.read()
            except OSError:
                self.reply("550 %s: No such file." % arg)
                self.rest = 0
                return True
            content = content[self.rest:]
            self.rest = 0
            self.open_stream("150 Opening data connection for %s (%d bytes)." % (arg, len(content)),
                             content, ARGS.hold_retr)
        elif w == "SITE":
            sub, _, rest = arg.partition(" ")
            if sub.upper() == "TRIGGER":
                self.open_stream("150 Trigger %s armed." % rest, b"", True)
            else:
                self.reply("200 SITE %s ignored." % sub)
        elif w == "JOB":
            key = "default" if arg.lower() == "default" else arg
            with LOCK:
                busy = key != "default" and key in JOBS and BUSY_JOB[0] > 0
                if busy:
                    BUSY_JOB[0] -= 1
            if key != "default" and ARGS.slow_job:
                time.sleep(ARGS.slow_job / 1000.0)
            if busy:
                self.reply("503 Job is being changed.")
            elif key in JOBS:
                self.curjob = key
                self.reply("200 Current job: %s." % arg)
            else:
                self.reply("500 Unknown job %s." % arg)
        elif w == "JNEW":
            with LOCK:
                jid = str(NEXT_JOB[0] + 11)
                NEXT_JOB[0] += 1
                JOBS[jid] = dict(JOBS[self.curjob])
                JOBS[jid]["STATE"] = "PENDING"
            self.curjob = jid
            self.reply(ARGS.jnew_format.replace("{id}", jid).replace("{gid}", jid))
        elif w == "JPARM":
            name, value = split_word(arg)
            name = name.upper()
            job = JOBS[self.curjob]
            if not name:
                self.reply("500 JPARM needs a name.")
            elif not value and FAIL_JPARM.get(name, 0) > 0:
                with LOCK:
                    FAIL_JPARM[name] -= 1
                self.reply("503 Job is being changed.")
            elif not value:
                v = job.get(name, "")
                self.reply("213 " + v.replace("\n", "\\\n"))
            else:
                v = unquote(value)
                if name == "DIALSTRING" and ARGS.refuse_dial is not None and v == ARGS.refuse_dial:
                    self.reply('550 Bad dialstring "%s".' % v)
                else:
                    job[name] = v
                    # Every value is echoed as it came, secrets included, as
                    # a server may well do: the client must not trace it.
                    self.reply("213 %s set to %s." % (name, v))
        elif w in ("JSUBM", "JSUSP", "JKILL", "JDELE", "JWAIT"):
            jid = arg or self.curjob
            if jid not in JOBS or jid == "default":
                self.reply("500 Unknown job %s." % jid)
                return True
            verb = {"JSUBM": "submitted", "JSUSP": "suspended", "JKILL": "killed",
                    "JDELE": "deleted", "JWAIT": "done"}[w]
            if w == "JSUBM" and ARGS.refuse_submit is not None and JOBS[jid].get("DIALSTRING") == ARGS.refuse_submit:
                self.reply("550 Job %s not submitted: no modem for this number." % jid)
                return True
            if w == "JSUBM" and ARGS.auto_events:
                job = JOBS[jid]
                if ARGS.fail_dial is not None and job.get("DIALSTRING") == ARGS.fail_dial:
                    job["STATE"] = "FAILED"
                    job["STATUS"] = "No carrier detected\nretries exhausted"
                else:
                    job["STATE"] = "DONE"
                    job["STATUS"] = ""
            self.reply("200 Job %s %s." % (jid, verb))
            if w == "JSUBM" and ARGS.auto_events:
                write_streams(("JOB %s %s\n" % (jid, JOBS[jid]["STATE"])).encode())
            if w == "JDELE":
                with LOCK:
                    JOBS.pop(jid, None)
                if self.curjob == jid:
                    self.curjob = "default"
        elif w in ("JGSUBM", "JGSUSP", "JGKILL", "JGWAIT"):
            if not arg:
                self.reply("500 %s needs a group id." % w)
            else:
                self.reply("200 Job group %s done." % arg)
        elif w in self.fmts:
            if arg:
                self.fmts[w] = unquote(arg)
                self.reply("200 %s set." % w)
            else:
                self.reply("200 " + self.fmts[w])
        else:
            self.reply("500 %s: command not understood." % w)
        return True


def write_streams(data):
    with LOCK:
        targets = list(STREAMS)
    for _, d, z in targets:
        try:
            d.sendall(z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH) if z else data)
        except OSError:
            pass


def close_sessions():
    with LOCK:
        sess = list(SESSIONS)
    for s in sess:
        with s.wlock:
            s.closed = True
            try:
                s.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def listen(port):
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", port))
    lsock.listen(16)
    return lsock


def go_down():
    """No listener (so a connect is refused) and no session left."""
    with LOCK:
        lsock, LISTENER[0] = LISTENER[0], None
        UP.clear()
    if lsock is not None:
        # The shutdown wakes the accept of the main thread.
        try:
            lsock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        lsock.close()
    close_sessions()


def go_up():
    with LOCK:
        if LISTENER[0] is not None:
            return
        LISTENER[0] = listen(PORT[0])
        UP.set()


PORT = [0]


def control_loop():
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        word, _, arg = line.partition(" ")
        if word == "write":
            write_streams(unescape(arg))
        elif word == "end":
            with LOCK:
                targets = list(STREAMS)
                STREAMS.clear()
            for s, d, z in targets:
                s.finish_stream(d, z)
        elif word == "say":
            with LOCK:
                sess = list(SESSIONS)
            for s in sess:
                s.send(unescape(arg))
        elif word == "close":
            close_sessions()
        elif word == "trail":
            with LOCK:
                TRAIL.append(unescape(arg))
        elif word == "release":
            HOLD.release()
        elif word == "down":
            go_down()
        elif word == "up":
            go_up()
        elif word == "hang":
            AWAKE.clear()
        elif word == "wake":
            DRIP[0] = 0
            AWAKE.set()
        elif word == "drip":
            DRIP[0] = int(arg)
            AWAKE.set()
        elif word == "busy":
            with LOCK:
                BUSY_JOB[0] = int(arg)
        elif word == "streams":
            with STREAM_COND:
                STREAM_COND.wait_for(lambda: len(STREAMS) >= int(arg))
        elif not word:
            continue
        sys.stdout.write("ok %s\n" % word)
        sys.stdout.flush()
    os._exit(0)


def main():
    global ARGS, TRANSCRIPT
    p = argparse.ArgumentParser(description="fake fax server")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--transcript")
    p.add_argument("--data-dir")
    p.add_argument("--greeting", default="plain", choices=["plain", "multi", "banner", "iac", "421"])
    p.add_argument("--login", default="331", choices=["230", "331", "332", "530"])
    p.add_argument("--store-code", type=int, default=150, choices=[125, 150])
    p.add_argument("--no-file-name", action="store_true")
    p.add_argument("--store-final", default="226 Transfer complete ({n} bytes stored).")
    p.add_argument("--refuse-dial")
    p.add_argument("--refuse-submit")
    p.add_argument("--no-connect-back", action="store_true")
    p.add_argument("--late-connect-back", action="store_true")
    p.add_argument("--intruder", nargs="?", const="127.0.0.2")
    p.add_argument("--close-after", type=int, default=0)
    p.add_argument("--421-after", dest="reply_421_after", type=int, default=0)
    p.add_argument("--race-226", action="store_true")
    p.add_argument("--hold-retr", action="store_true")
    p.add_argument("--noop-451-in-stream", action="store_true")
    p.add_argument("--jnew-format", default="200 New job created: jobid: {id} groupid: {gid}.")
    p.add_argument("--auto-events", action="store_true")
    p.add_argument("--fail-dial")
    p.add_argument("--fail-jparm")
    p.add_argument("--busy-job", type=int, default=0)
    p.add_argument("--slow-job", type=int, default=0)
    p.add_argument("--hold")
    ARGS = p.parse_args()
    BUSY_JOB[0] = ARGS.busy_job
    if ARGS.fail_jparm:
        fname, _, count = ARGS.fail_jparm.partition(":")
        FAIL_JPARM[fname.upper()] = int(count) if count else 1
    if ARGS.transcript:
        TRANSCRIPT = open(ARGS.transcript, "w", encoding="latin-1")
    lsock = listen(ARGS.port)
    PORT[0] = lsock.getsockname()[1]
    LISTENER[0] = lsock
    UP.set()
    sys.stdout.write("%d\n" % PORT[0])
    sys.stdout.flush()
    threading.Thread(target=control_loop, daemon=True).start()
    num = 0
    while True:
        UP.wait()
        with LOCK:
            lsock = LISTENER[0]
        if lsock is None:
            continue
        try:
            c, _ = lsock.accept()
        except OSError:
            continue    # taken down meanwhile
        num += 1
        if not AWAKE.is_set():
            log(num, "HUNG")
        s = Session(c, num)
        with LOCK:
            SESSIONS.append(s)

        def run(s=s):
            try:
                s.run()
            except SystemExit:
                pass
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
