#!/usr/bin/env python3
"""Fake message server for the message-server, logon-group and load-balancing
tests (Python 3 standard library only).

Listens on 127.0.0.1 only. Start it with --port 0; the real port is the first
line on stdout. Every connection is served by its own thread; packets travel
behind a 4-byte big-endian length (NI framing), and an 8-byte "NI_PING\\0" is
answered with "NI_PONG\\0".

Usage:
  fakemsg.py --port 0 [--transcript FILE] [switches]   serve
  fakemsg.py --build                                    encoder mode (below)

Wire forms (numbers big-endian). Header of protocol version 4, 110 bytes:
   0 eye-catcher "**MESSAGE**\\0" (12)   12 version   13 errno (signed)
  14 receiver (40)   54 msgtype   55 reserved (3)   58 key (8)   66 flag
  67 iflag   68 sender (40)   108 service (2)        data from 110
Version 3, 70 bytes: 0-13 as above, 14 receiver (20), 34 msgtype, 38 key,
  46 flag, 47 iflag, 48 sender (20), 68 service (2), data from 70.
Version 2, 228 bytes: 0-67 as version 3, 88 service as text (20, "-" for
  none), data from 228.
flag: 1 one-way, 2 request, 3 reply, 4 admin. iflag: 1 send by name, 2 by
  type, 3 login, 4 logout, 5 admin opcodes, 6 change types, 7 send to one of a
  type, 8 login (version 2 of the login).
Requests to "MSG_SERVER" start with opcode, retcode, version, charset.
Client entry (67): name (20), host (20), service (20), types, IPv4 (4), port (2).
Administration block: "AD-EYECATCH\\0", version, type (1 request, 2 reply),
  record size and record count as right-aligned decimal text (11 each), then
  104-byte records: opcode, sequence, executed, return code, data (100).
Storage record data (opcode 21): code, name length, index, value length,
  name (20), value (76). A logon-group favourite is a text entry whose 40-byte
  value is "LG_EYECAT", version, IPv4 (4), 4 unused bytes, port (2), text (4),
  16 unused bytes.
Logon entry: protocol (2), port (2), IPv4 (4), then name, protocol name, host
  and misc as length (2) and characters, and FF FF.

Login and connection switches:
  --version N        protocol version of the server (default 4). A login is
                     answered with it; afterwards each side writes the form of
                     the lower of the two versions (versions above 4 write the
                     110-byte form).
  --login MODE       ok (default); wrongversion: errno -12 to a login whose
                     version is above 3, version 3 is accepted; wrongversion-
                     always: errno -12 to every login; close: the connection is
                     closed when a login of version 2 (iflag 8) arrives, an
                     old-style login (iflag 3) is accepted without an answer;
                     errno:N: errno N to every login; foreign: the answer's
                     sender is "NOT_MSGSERV"; short: a 60-byte answer; silent:
                     no answer to a login.
Lists and tables:
  --client NAME,HOST,SERV,TYPES,ADDR,PORT   one client of the client list
                     (repeatable; default: appsrv1 and appsrv2 of type 1 and a
                     client "gui" of type 0). TYPES is the decimal mask.
  --favorite GROUP,ADDR,PORT[,TEXT[,VERSION]]  one logon-group favourite, a
                     text entry of the storage area (repeatable; default PUBLIC
                     on 127.0.0.2:3200 text "P", SPACE on 127.0.0.3:3201).
  --text NAME,VALUE  a plain text entry of the storage area (repeatable).
  --snc KEY=SNCNAME  the SNC name of an application server, KEY a client name
                     (opcode 8) or ADDR:PORT (opcode 9); SNCNAME "-" answers
                     3 (no SNC name set). Unknown keys answer 4.
  --snc-offset24     answers to opcode 8 carry version 0 and charset 11, so
                     the name stands at offset 24 instead of 44.
  --logon PROT,HOST,ADDR,PORT,MISC  a logon entry for MS_GET_LOGON (repeatable).
  --type-once-reply NAME  a request sent to one client of a type is answered
                     by a client of that name.
  --no-requests      an old server: every request to MSG_SERVER is answered
                     with errno -9 and no data; the list goes to a one-way
                     message to "clientinfo", its entries from the first byte.
Timing and packet faults (they apply to answers after the login):
  --wakeups N        N short packets (wake-ups) before each answer.
  --ping             an NI_PING before each answer.
  --silent           no answer to requests and administration blocks.
  --silent-on OP     no answer to requests of opcode OP, or "adm" for
                     administration blocks (repeatable).
  --babble-on OP     a request of opcode OP gets 100000 replies to opcode
                     OP+1 back to back before its own reply (repeatable).
  --bad-eyecatcher   answers carry "**MESSAGX**".
  --long-names       client names and favourite names fill their fields (no
                     padding; favourite names become 20 characters).
  --fav-version N    version byte of the favourites (default 1).
  --fav-eyecatcher T eye-catcher of the favourites (default LG_EYECAT).
  --ad-count TEXT    record-count text of administration answers (a lie).
  --list-version N   version byte of the client-list answer (default 101).
  --list-extra N     N stray bytes after the last client entry.
  --list-fill N      the client list repeated N times.
  --short-answer     answers to requests carry only 2 data bytes.
  --dump-size N      text bytes of an MS_DUMP_INFO answer (default 100).

Commands on stdin act on the newest connection and are acknowledged with
"ok WORD" on stdout:
  msg RECEIVER IFLAG FLAG TYPE ERRNO HEX   write a message in the connection's
                     form ("~" for an empty receiver; HEX "-" for no data)
  wakeup [N]         write a 4-byte packet (N of them)
  ping               write an NI_PING
  packet HEX         write HEX as one framed packet
  close              close the connection
  clients            result: the names of the logged-in clients

Transcript: one line per event, prefixed with the connection number; V is
the version byte of the client's packet:
  login v=V iflag=I name=NAME types=T service=S len=L
  logout name=NAME v=V      request op=OP len=L v=V     admin recs=N len=L v=V
  oneway to=clientinfo len=L v=V                        modtypes types=T
  message to=NAME iflag=1 flag=F len=L errno=E          typeonce types=T len=L
  message to=- iflag=2 type=T len=L                     closed
  ping (an NI_PING from the client)   pong (the answer to the server's)
The browser answers one system "SYS" (host mshost, 10.0.0.5, sapmsSYS, 3600)
and one domain "DOM1" (routes /H/gw1/S/3299 out, /H/gw2/S/3299 in, host
dhost, 10.0.0.6, sapmsDOM, 3601). Counters, client texts and logon entries
(MS_SET_LOGON / MS_GET_LOGON, keyed by protocol) are kept for the run; other
opcodes are answered with result 1 (unknown opcode).

Encoder mode (--build): one command a line on stdin, one line of hex on
stdout. Texts are written as they stand; "~" is the empty text.
  hdr V ERRNO MSGTYPE FLAG IFLAG SERVICE KEYHEX RECVHEX SENDHEX DATAHEX
      a packet in the form of version V (F/B: the form of F with version byte
      B); names are cut to the field of V and NUL-padded, "-" for no data
  client NAME HOST SERV TYPES ADDR PORT           one 67-byte client entry
  adhdr EYE VERSION TYPE RECSIZE COUNT            36-byte block header (EYE
                                                  "-" for the real one)
  adblk TYPE COUNT RECHEX...                      a whole block
  adrec OPCODE SEQ EXEC RC DATAHEX                one record (data blank-padded)
  strg CODE NLEN IDX VLEN NAME VALUEHEX           100 record data bytes
  fav ADDR PORT TEXT VERSION                      a favourite's 40-byte value
  logon PROT PORT ADDR NAME PROTNAME HOST MISC    a logon entry
  req OPCODE VERSION CHARSET LENGTH [FIELD...]    a request: FIELD is
      OFFSET:text:TEXT:WIDTH, OFFSET:int:N, OFFSET:short:N, OFFSET:byte:N,
      OFFSET:addr:A.B.C.D or OFFSET:hex:HEX
"""
import argparse
import socket
import struct
import sys
import threading

PING = b"NI_PING\0"
PONG = b"NI_PONG\0"
EYE = b"**MESSAGE**\0"
AD_EYE = b"AD-EYECATCH\0"
MAX_PACKET = 1 << 20

# ---- encoders, written from the byte tables ----


def field(data, width):
    data = data[:width]
    return data + b"\0" * (width - len(data))


def text(s):
    return b"" if s == "~" else s.encode("latin-1")


def addr_bytes(a):
    return bytes(int(x) for x in a.split("."))


def header(version, errno, msgtype, flag, iflag, service, key, receiver, sender, data=b"", eye=EYE):
    """A packet in the form of protocol version `version`."""
    key = field(key, 8)
    if version >= 4:
        h = struct.pack(">12sBb40sB3s8sBB40sH", eye, version, errno, field(receiver, 40), msgtype,
                        b"\0\0\0", key, flag, iflag, field(sender, 40), service)
        assert len(h) == 110
    else:
        h = struct.pack(">12sBb20sB3s8sBB20s", eye, version, errno, field(receiver, 20), msgtype,
                        b"\0\0\0", key, flag, iflag, field(sender, 20))
        if version == 3:
            h += struct.pack(">H", service)
            assert len(h) == 70
        else:
            serv = b"-" if service == 0 else str(service).encode()
            h += b"\0" * 20 + field(serv, 20) + b"\0" * 120
            assert len(h) == 228
    return h + data


def parse_header(pkt):
    """The fields of a packet read by its version byte, or None."""
    if len(pkt) < 13 or pkt[:12] != EYE:
        return None
    v = pkt[12]
    if v >= 4:
        if len(pkt) < 110:
            return None
        (eye, v, errno, recv, msgtype, _r, key, flag, iflag, send,
         service) = struct.unpack(">12sBb40sB3s8sBB40sH", pkt[:110])
        data = pkt[110:]
    else:
        hl = 70 if v == 3 else 228
        if len(pkt) < hl:
            return None
        (eye, v, errno, recv, msgtype, _r, key, flag, iflag,
         send) = struct.unpack(">12sBb20sB3s8sBB20s", pkt[:68])
        if v == 3:
            service = struct.unpack(">H", pkt[68:70])[0]
        else:
            st = pkt[88:108].replace(b" ", b"\0").split(b"\0")[0]
            service = 0 if st in (b"", b"-") else int(st) if st.isdigit() else -1
        data = pkt[hl:]
    return {"version": v, "errno": errno, "receiver": recv, "msgtype": msgtype, "key": key,
            "flag": flag, "iflag": iflag, "sender": send, "service": service, "data": data}


def name_of(f):
    return f.split(b"\0")[0].split(b" ")[0].decode("latin-1")


def client_entry(name, host, serv, types, addr, port, pad=b" "):
    def f(s):
        s = s.encode("latin-1")[:20]
        return s + pad * (20 - len(s))
    return f(name) + f(host) + f(serv) + struct.pack(">B4sH", types, addr_bytes(addr), port)


def ad_header(typ, count, eye=AD_EYE, version=1, recsize="104", counttext=None):
    ct = str(count) if counttext is None else counttext
    return struct.pack(">12sBB11s11s", eye, version, typ, recsize.rjust(11).encode(), ct.rjust(11).encode())


def ad_record(opcode, seq, executed, rc, data):
    data = data[:100]
    return struct.pack(">BBBB", opcode, seq, executed, rc) + data + b" " * (100 - len(data))


def strg_data(code, nlen, idx, vlen, name, value):
    d = struct.pack(">BBBB", code, nlen, idx, vlen) + field(name, 20) + value
    return d[:100] + b"\0" * (100 - len(d[:100]))


def fav_value(addr, port, txt, version, eye=b"LG_EYECAT"):
    t = txt[:4]
    t = t + b" " * (4 - len(t))
    v = struct.pack(">9sB4s4sH4s16s", eye, version, addr_bytes(addr), b"\0" * 4, port, t, b"\0" * 16)
    assert len(v) == 40
    return v


def logon_entry(prot, port, addr, name, protname, host, misc):
    e = struct.pack(">HH4s", prot, port, addr_bytes(addr))
    for t in (name, protname, host, misc):
        e += struct.pack(">H", len(t)) + t
    return e + b"\xff\xff"


def request(opcode, version, charset, length, fields):
    b = bytearray(length)
    b[0:4] = bytes([opcode, 0, version, charset])
    for f in fields:
        off, kind, rest = f.split(":", 2)
        off = int(off)
        if kind == "text":
            t, width = rest.rsplit(":", 1)
            v = field(text(t), int(width))
        elif kind == "int":
            v = struct.pack(">i", int(rest))
        elif kind == "short":
            v = struct.pack(">H", int(rest))
        elif kind == "byte":
            v = bytes([int(rest)])
        elif kind == "addr":
            v = addr_bytes(rest)
        else:
            v = bytes.fromhex(rest)
        b[off:off + len(v)] = v
    return bytes(b)


def hx(s):
    return b"" if s in ("-", "~") else bytes.fromhex(s)


def build(line):
    w = line.split()
    c = w[0]
    if c == "hdr":
        form, _, byte = w[1].partition("/")
        errno, mt, fl, ifl, serv = (int(x) for x in w[2:7])
        p = header(int(form), errno, mt, fl, ifl, serv, hx(w[7]), hx(w[8]), hx(w[9]), hx(w[10]))
        return p[:12] + bytes([int(byte)]) + p[13:] if byte else p
    if c == "client":
        return client_entry(w[1], w[2], w[3], int(w[4]), w[5], int(w[6]))
    if c == "adhdr":
        eye = AD_EYE if w[1] == "-" else field(w[1].encode(), 12)
        return ad_header(int(w[3]), 0, eye, int(w[2]), w[4], w[5])
    if c == "adblk":
        recs = [hx(r) for r in w[3:]]
        return ad_header(int(w[1]), int(w[2])) + b"".join(recs)
    if c == "adrec":
        return ad_record(int(w[1]), int(w[2]), int(w[3]), int(w[4]), hx(w[5]))
    if c == "strg":
        return strg_data(int(w[1]), int(w[2]), int(w[3]), int(w[4]), text(w[5]), hx(w[6]))
    if c == "fav":
        return fav_value(w[1], int(w[2]), text(w[3]), int(w[4]))
    if c == "logon":
        return logon_entry(int(w[1]), int(w[2]), w[3], text(w[4]), text(w[5]), text(w[6]), text(w[7]))
    if c == "req":
        return request(int(w[1]), int(w[2]), int(w[3]), int(w[4]), w[5:])
    raise ValueError("unknown build command " + c)


def build_mode():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            sys.stdout.write(build(line).hex() + "\n")
        except Exception as e:  # one bad line must not end the oracle
            sys.stdout.write("error %s\n" % e)
        sys.stdout.flush()


# ---- the server ----

lock = threading.Lock()
transcript = None
conns = []
conn_counter = [0]
opts = None
counters = {}
client_texts = {}
logons = {}


def log(no, line):
    with lock:
        if transcript is not None:
            transcript.write("%d %s\n" % (no, line))
            transcript.flush()


class Conn:
    def __init__(self, sock):
        self.sock = sock
        with lock:
            conn_counter[0] += 1
            self.no = conn_counter[0]
        self.name = None
        self.types = 0
        self.version = opts.version
        self.wlock = threading.Lock()
        self.closed = False

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def read_packet(self):
        h = self.recv_exact(4)
        if h is None:
            return None
        n = struct.unpack(">I", h)[0]
        if n > MAX_PACKET:
            return None
        return self.recv_exact(n)

    def send_raw(self, data):
        with self.wlock:
            try:
                self.sock.sendall(struct.pack(">I", len(data)) + data)
            except OSError:
                pass

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def send_msg(self, errno, flag, iflag, data=b"", receiver=None, sender=b"MSG_SERVER", msgtype=0,
                 key=b"", version=None, eye=None, before=True):
        if before:
            for _ in range(opts.wakeups):
                self.send_raw(b"WAKE")
            if opts.ping:
                self.send_raw(PING)
        if receiver is None:
            receiver = (self.name or "-").encode("latin-1")
        if eye is None:
            eye = b"**MESSAGX**\0" if opts.bad_eyecatcher else EYE
        v = self.version if version is None else version
        self.send_raw(header(v, errno, msgtype, flag, iflag, 0, key, receiver, sender, data, eye))


def form_version(login_version):
    """The version a packet to this client is written in: the server's own
    when both speak version 4 or more, else the lower of the two."""
    if opts.version >= 4 and login_version >= 4:
        return opts.version
    return min(opts.version, login_version)


def handle_login(c, h, pkt_len):
    name = name_of(h["sender"])
    log(c.no, "login v=%d iflag=%d name=%s types=%d service=%d len=%d" %
        (h["version"], h["iflag"], name, h["msgtype"], h["service"], pkt_len))
    mode = opts.login
    if h["iflag"] == 3:  # old-style login: no answer
        c.name, c.types = name, h["msgtype"]
        c.version = form_version(h["version"])
        return True
    if mode == "close":
        log(c.no, "closed")
        c.close()
        return False
    if mode == "silent":
        return True
    errno = 0
    if mode == "wrongversion" and h["version"] > 3:
        errno = -12
    elif mode == "wrongversion-always":
        errno = -12
    elif mode.startswith("errno:"):
        errno = int(mode.split(":")[1])
    v = form_version(h["version"])
    sender = b"NOT_MSGSERV" if mode == "foreign" else b"MSG_SERVER"
    pkt = header(v, errno, 0, 3, 8, 0, b"", name.encode("latin-1"), sender)
    if mode == "short":
        pkt = pkt[:60]
    c.send_raw(pkt)
    if errno == 0:
        c.name, c.types = name, h["msgtype"]
        c.version = v
    return True


def clients_list():
    if opts.client:
        out = []
        for spec in opts.client:
            n, host, serv, types, addr, port = spec.split(",")
            out.append((n, host, serv, int(types), addr, int(port)))
        return out
    return [("appsrv1", "host1", "sapdp00", 1, "127.0.0.2", 3200),
            ("appsrv2", "host2", "sapdp01", 1, "127.0.0.3", 3201),
            ("gui", "host3", "-", 0, "127.0.0.4", 0)]


def list_bytes():
    pad = b"X" if opts.long_names else b" "
    one = b""
    for n, host, serv, types, addr, port in clients_list():
        if opts.long_names:
            n = (n * 20)[:20]
        one += client_entry(n, host, serv, types, addr, port, pad)
    return one * max(opts.list_fill, 1) + b"Z" * opts.list_extra


def favorites():
    favs = opts.favorite or ["PUBLIC,127.0.0.2,3200,P", "SPACE,127.0.0.3,3201"]
    out = []
    for spec in favs:
        p = spec.split(",")
        grp, addr, port = p[0], p[1], int(p[2])
        txt = p[3] if len(p) > 3 else ""
        ver = int(p[4]) if len(p) > 4 else opts.fav_version
        name = grp.encode("latin-1")
        if opts.long_names:
            name = (name * 20)[:20]
        out.append((name, fav_value(addr, port, txt.encode("latin-1"), ver, opts.fav_eyecatcher.encode())))
    for spec in opts.text:
        n, v = spec.split(",", 1)
        out.append((n.encode("latin-1"), v.encode("latin-1")[:40].ljust(40)))
    return out


def exec_admin(block):
    """Runs a request block as a server's executor does; the answer block."""
    if len(block) < 36 or block[:12] != AD_EYE:
        return None
    try:
        count = int(block[25:36].strip())
        recsize = int(block[14:25].strip())
    except ValueError:
        return None
    if recsize != 104 or len(block) != 36 + 104 * count:
        return None
    replies = []
    entries = favorites()
    for i in range(count):
        rec = block[36 + 104 * i: 36 + 104 * (i + 1)]
        opcode, _seq, executed, _rc = rec[:4]
        data = rec[4:]
        if executed:
            continue
        if opcode != 21:
            replies.append(ad_record(opcode, 0, 1, 1, b""))
            continue
        code, idx = data[0], data[2]
        if code == 12:  # every text entry, then one record with result 4
            seq = 0
            for name, value in entries[idx:]:
                replies.append(ad_record(21, seq, 1, 0, strg_data(12, 20, 0, 40, name, value + b" " * 36)))
                seq += 1
            replies.append(ad_record(21, seq, 1, 4, data))
        elif code == 22:
            key = data[4:24]
            hit = [v for n, v in entries if field(n, 20) == key]
            if hit:
                replies.append(ad_record(21, 0, 1, 0, data[:24] + hit[0] + b" " * 36))
            else:
                replies.append(ad_record(21, 0, 1, 4, data))
        else:
            replies.append(ad_record(21, 0, 1, 1, data))
    ans = ad_header(2, len(replies), counttext=opts.ad_count) + b"".join(replies)
    return ans


def snc_answer(op, data):
    table = {}
    for spec in opts.snc:
        k, v = spec.split("=", 1)
        table[k] = v
    if op == 8:
        key = name_of(data[4:44])
        version, charset, off = (0, 11, 24) if opts.snc_offset24 else (1, 1, 44)
    else:
        if len(data) < 10:
            return bytes([op, 24, 1, 1])
        key = "%d.%d.%d.%d:%d" % (data[4], data[5], data[6], data[7], struct.unpack(">H", data[8:10])[0])
        version, charset, off = 1, 1, 10
    if key not in table:
        return bytes([op, 4, version, charset])
    if table[key] == "-":
        return bytes([op, 3, version, charset])
    body = bytearray(off + 256)
    body[0:4] = bytes([op, 0, version, charset])
    body[4:off] = data[4:off]
    snc = table[key].encode("latin-1")[:256]
    body[off:off + len(snc)] = snc
    return bytes(body)


def counter_answer(op, data):
    if len(data) < 52:
        return bytes([op, 24, 1, 1])
    cid = data[4:44]
    value = struct.unpack(">i", data[44:48])[0]
    rc = 0
    if op == 36:
        if cid in counters:
            rc = 23
        else:
            counters[cid] = value
    elif op == 37:
        rc = 0 if counters.pop(cid, None) is not None else 21
    elif op in (38, 39, 40, 41):
        if cid not in counters:
            rc = 21
        elif op == 38:
            counters[cid] += value
        elif op == 39:
            counters[cid] -= value
    if op == 42:
        body = struct.pack(">4s40sii", bytes([op, 0, 1, 1]), b"\0" * 40, len(counters), 0)
        for k, v in sorted(counters.items()):
            body += struct.pack(">40sii", k, v, 0)
        return body
    v = counters.get(cid, 0)
    return struct.pack(">4s40sii", bytes([op, rc, 1, 1]), cid, v if rc == 0 else 0, 0)


def request_answer(c, data):
    if len(data) < 4:
        return bytes([0, 24, 0, 1])
    op = data[0]
    if op == 5:
        return bytes([5, 0, opts.list_version, 1]) + list_bytes()
    if op in (8, 9):
        return snc_answer(op, data)
    if op in (36, 37, 38, 39, 40, 41, 42):
        return counter_answer(op, data)
    if op == 34:
        n = name_of(data[4:44])
        ln = struct.unpack(">I", data[44:48])[0] if len(data) >= 48 else 0
        client_texts[n] = data[48:48 + min(ln, 512)]
        return bytes([34, 0, 1, 0])
    if op == 35:
        n = name_of(data[4:44])
        t = client_texts.get(n)
        if t is None:
            return bytes([35, 19, 1, 0])
        return bytes([35, 0, 1, 0]) + field(data[4:44], 40) + struct.pack(">I", len(t)) + field(t, 512)
    if op == 44:
        if len(data) < 12:
            return bytes([44, 24, 1, 1])
        prot = struct.unpack(">H", data[4:6])[0]
        if prot not in logons:
            return bytes([44, 19, 1, 1])
        return bytes([44, 0, 1, 1]) + logons[prot]
    if op == 43:
        prot = struct.unpack(">H", data[4:6])[0]
        logons[prot] = data[4:]
        return bytes([43, 0, 1, 1])
    if op == 30:
        code = struct.unpack(">H", data[10:12])[0] if len(data) >= 12 else 0
        txt = (("dump %d;" % code) * (opts.dump_size // 7 + 1))[:opts.dump_size]
        return bytes([30, 0, 1, 1]) + txt.encode()
    if op == 22:
        return bytes([22, 0, 1, 1]) + b"".join(server_short(x) for x in SERVERS)
    if op == 23:
        if len(data) < 48:
            return bytes([23, 24, 1, 1])
        sid = data[8:16]
        hit = [x for x in SERVERS if field(x[0].encode(), 8) == sid]
        if not hit:
            return bytes([23, 11, 1, 1])
        return bytes([23, 0, 1, 1]) + server_long(hit[0])
    if op == 25:
        return bytes([25, 0, 1, 1]) + b"".join(domain_short(x) for x in DOMAINS)
    if op == 26:
        if len(data) < 72:
            return bytes([26, 24, 1, 1])
        dn = data[8:40]
        hit = [x for x in DOMAINS if field(x[0].encode(), 32) == dn]
        if not hit:
            return bytes([26, 10, 1, 1])
        return bytes([26, 0, 1, 1]) + domain_long(hit[0])
    if op in (1, 6, 7, 20, 31, 33):
        return bytes([op, 0, data[2], data[3]])
    return bytes([op, 1, data[2], data[3]])


# System browser: (system id, description, host, address, service, port,
# release); domains: (name, description, route out, route in, host, address,
# service, port).
SERVERS = [("SYS", "test system", "mshost", "10.0.0.5", "sapmsSYS", 3600, "46D")]
DOMAINS = [("DOM1", "test domain", "/H/gw1/S/3299", "/H/gw2/S/3299", "dhost", "10.0.0.6", "sapmsDOM", 3601)]


def server_short(x):
    return struct.pack(">BBBB8s32s", 1, 1, 1, 0, x[0].encode(), x[1].encode())


def server_long(x):
    return server_short(x) + struct.pack(">32s4s32sH8s30s30s", x[2].encode(), addr_bytes(x[3]), x[4].encode(),
                                         x[5], x[6].encode(), b"last", b"never")


def domain_short(x):
    return struct.pack(">BBBB32s32s", 1, 0, 1, 1, x[0].encode(), x[1].encode())


def domain_long(x):
    return domain_short(x) + struct.pack(">128s128s32s32s4s32sH30s30s", x[2].encode(), x[3].encode(),
                                         x[4].encode(), b"", addr_bytes(x[5]), x[6].encode(), x[7], b"last",
                                         b"never")


def find_clients(pred):
    with lock:
        return [x for x in conns if x.name is not None and not x.closed and pred(x)]


def serve_packet(c, pkt):
    h = parse_header(pkt)
    if h is None:
        log(c.no, "garbage len=%d" % len(pkt))
        return True
    if c.name is None and h["iflag"] in (3, 8):
        return handle_login(c, h, len(pkt))
    iflag, flag = h["iflag"], h["flag"]
    recv = name_of(h["receiver"])
    data = h["data"]
    if iflag == 4:
        log(c.no, "logout name=%s v=%d" % (name_of(h["sender"]), h["version"]))
        c.name = None
        return True
    if iflag == 6:
        c.types = h["msgtype"]
        log(c.no, "modtypes types=%d" % c.types)
        return True
    if iflag == 5:
        recs = (len(data) - 36) // 104 if len(data) >= 36 else -1
        log(c.no, "admin recs=%d len=%d v=%d" % (recs, len(data), h["version"]))
        if opts.silent or "adm" in opts.silent_on:
            return True
        ans = exec_admin(data)
        if ans is None:
            c.send_msg(-17, 4, 5)
        else:
            c.send_msg(0, 4, 5, ans, key=h["key"])
        return True
    if iflag == 7:
        log(c.no, "typeonce types=%d len=%d" % (h["msgtype"], len(data)))
        if flag == 2 and opts.type_once_reply:
            c.send_msg(0, 3, 1, b"taken", sender=opts.type_once_reply.encode(), key=h["key"])
        return True
    if iflag == 1 and recv == "MSG_SERVER":
        op = data[0] if data else -1
        log(c.no, "request op=%d len=%d v=%d" % (op, len(data), h["version"]))
        if opts.no_requests:
            c.send_msg(-9, 3, 1, key=h["key"])
            return True
        if opts.silent or str(op) in opts.silent_on:
            return True
        ans = request_answer(c, data)
        if opts.short_answer:
            ans = ans[:2]
        if str(op) in opts.babble_on:
            threading.Thread(target=babble, args=(c, ans, h["key"]), daemon=True).start()
            return True
        c.send_msg(0, 3, 1, ans, key=h["key"])
        return True
    if iflag == 1 and recv == "clientinfo":
        log(c.no, "oneway to=clientinfo len=%d v=%d" % (len(data), h["version"]))
        if not opts.silent:
            c.send_msg(0, 1, 1, list_bytes())
        return True
    if iflag == 1:
        log(c.no, "message to=%s iflag=1 flag=%d len=%d errno=%d" % (recv, flag, len(data), h["errno"]))
        targets = find_clients(lambda x: x.name == recv)
        if not targets and flag == 2:
            c.send_msg(-9, 3, 1, key=h["key"], before=False)
        for t in targets:
            t.send_msg(h["errno"], flag, 1, data, receiver=recv.encode(), sender=name_of(h["sender"]).encode(),
                       key=h["key"], before=False)
        return True
    if iflag == 2:
        log(c.no, "message to=- iflag=2 type=%d len=%d" % (h["msgtype"], len(data)))
        for t in find_clients(lambda x: x.types & h["msgtype"]):
            t.send_msg(h["errno"], flag, 2, data, receiver=b"-", sender=name_of(h["sender"]).encode(),
                       msgtype=h["msgtype"], before=False)
        return True
    log(c.no, "unknown iflag=%d" % iflag)
    return True


def babble(c, ans, key):
    """--babble-on: replies to another opcode, back to back so that the
    client always finds one waiting, then the answer."""
    other = bytes([(ans[0] + 1) & 0xFF if ans else 0]) + bytes(3)
    receiver = (c.name or "-").encode("latin-1")
    pkt = header(c.version, 0, 0, 3, 1, 0, key, receiver, b"MSG_SERVER", other, EYE)
    blob = (struct.pack(">I", len(pkt)) + pkt) * 100000
    with c.wlock:
        try:
            c.sock.sendall(blob)
        except OSError:
            return
    log(c.no, "babble done")
    c.send_msg(0, 3, 1, ans, key=key)


def serve(sock):
    c = Conn(sock)
    with lock:
        conns.append(c)
    try:
        while not c.closed:
            pkt = c.read_packet()
            if pkt is None:
                break
            if pkt == PING:
                log(c.no, "ping")
                c.send_raw(PONG)
                continue
            if pkt == PONG:
                log(c.no, "pong")
                continue
            if not serve_packet(c, pkt):
                break
    except OSError:
        pass
    finally:
        if not c.closed:
            log(c.no, "closed")
        c.close()


def newest():
    with lock:
        live = [x for x in conns if not x.closed]
    return live[-1] if live else None


def commands():
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        c = newest()
        try:
            if w[0] == "clients":
                names = [x.name for x in find_clients(lambda x: True)]
                sys.stdout.write("ok clients %s\n" % ",".join(names))
            elif c is None:
                sys.stdout.write("error no connection\n")
            elif w[0] == "msg":
                recv = b"" if w[1] == "~" else w[1].encode()
                c.send_msg(int(w[5]), int(w[3]), int(w[2]), hx(w[6]), receiver=recv, sender=b"PEER",
                           msgtype=int(w[4]), before=False)
                sys.stdout.write("ok msg\n")
            elif w[0] == "wakeup":
                for _ in range(int(w[1]) if len(w) > 1 else 1):
                    c.send_raw(b"WAKE")
                sys.stdout.write("ok wakeup\n")
            elif w[0] == "ping":
                c.send_raw(PING)
                sys.stdout.write("ok ping\n")
            elif w[0] == "packet":
                c.send_raw(bytes.fromhex(w[1]))
                sys.stdout.write("ok packet\n")
            elif w[0] == "close":
                c.close()
                sys.stdout.write("ok close\n")
            else:
                sys.stdout.write("error unknown command\n")
        except Exception as e:
            sys.stdout.write("error %s\n" % e)
        sys.stdout.flush()


def main():
    global opts, transcript
    ap = argparse.ArgumentParser(description="fake message server")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--transcript")
    ap.add_argument("--build", action="store_true")
    ap.add_argument("--version", type=int, default=4)
    ap.add_argument("--login", default="ok")
    ap.add_argument("--client", action="append", default=[])
    ap.add_argument("--favorite", action="append", default=[])
    ap.add_argument("--text", action="append", default=[])
    ap.add_argument("--snc", action="append", default=[])
    ap.add_argument("--snc-offset24", action="store_true")
    ap.add_argument("--logon", action="append", default=[])
    ap.add_argument("--type-once-reply")
    ap.add_argument("--no-requests", action="store_true")
    ap.add_argument("--wakeups", type=int, default=0)
    ap.add_argument("--ping", action="store_true")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--silent-on", action="append", default=[])
    ap.add_argument("--babble-on", action="append", default=[])
    ap.add_argument("--bad-eyecatcher", action="store_true")
    ap.add_argument("--long-names", action="store_true")
    ap.add_argument("--fav-version", type=int, default=1)
    ap.add_argument("--fav-eyecatcher", default="LG_EYECAT")
    ap.add_argument("--ad-count")
    ap.add_argument("--list-version", type=int, default=101)
    ap.add_argument("--list-extra", type=int, default=0)
    ap.add_argument("--list-fill", type=int, default=1)
    ap.add_argument("--short-answer", action="store_true")
    ap.add_argument("--dump-size", type=int, default=100)
    opts = ap.parse_args()
    if opts.build:
        build_mode()
        return
    for spec in opts.logon:
        prot, host, addr, port, misc = spec.split(",")
        logons[int(prot)] = logon_entry(int(prot), int(port), addr, b"", b"", host.encode(), misc.encode())
    if opts.transcript:
        transcript = open(opts.transcript, "w")
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", opts.port))
    srv.listen(16)
    sys.stdout.write("%d\n" % srv.getsockname()[1])
    sys.stdout.flush()
    threading.Thread(target=commands, daemon=True).start()
    while True:
        s, _ = srv.accept()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(s,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
