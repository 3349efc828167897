#!/usr/bin/env python3
"""Fake SAP gateway for the CPI-C tests (Python 3 standard library only): the
connect half, that is the exchange that opens every gateway connection.

Listens on 127.0.0.1 only, TCP and UDP on the same port (the UDP socket takes
the datagram connect of old gateways). Start it with --port 0; the real port
is the first line on stdout. Every TCP connection has its own thread.

Usage: fakegw.py --port 0 [--transcript FILE] [switches]
       fakegw.py --golden request TYPE ADDR TP CODEPAGE HOST CONVID CONNIDX
       fakegw.py --golden register HOST PROGRAMID
       fakegw.py --golden error TEXT RC COMPONENT ascii|ebcdic

The golden forms print the block a client must send (or the error record a
gateway sends) as hex and exit; they are built with struct from the byte
tables of the connect exchange, independent of the client's code:
  request   64 bytes: 0 = 2, 1 = TYPE, 2-5 ADDR (dotted), 6-9 zero, 10-19 the
            program id's first 9 characters and a zero byte (zero-filled),
            20-23 CODEPAGE, 24-29 zero, 30-37 HOST's first 8 characters and
            38-45 the program id's first 8, blank-padded, 46-53 CONVID (8
            characters, "-" for 8 blanks), 54 = 6, 55 = 0x0B, 56-57 CONNIDX
            big-endian, 58-63 zero. Names end at their first blank.
  register  512 blanks: HOST at 0 (at most 127 characters and a zero byte),
            PROGRAMID at 128 (at most 63 and a zero byte).

Framing: every packet carries a 4-byte big-endian length. A packet "NI_PING\\0"
from the client is answered with "NI_PONG\\0" at any time.

Exchange: the gateway reads the 64-byte request and checks it field by field
(transcript "bad <field> ..." for every field that breaks the table), then
answers with 64 bytes: 20-23 code page (with accept bit 0x10), 54 version 6,
55 accept info, 58-61 return code big-endian, 62 echo flag. With the echo
flag the client sends the answer back unchanged. Types 11, 14 and 16 then
send the 512-byte registration block; types 14 and 16 get the 8-byte count
answer (four 16-bit big-endian counters) and the connection is closed. Type 1
(check) is only read; type 8 (information) gets 64 bytes with --info at
2-5; type 15 gets --wp-pid at 4-7.

Switches:
  --short-answer        answer with 63 bytes
  --long-answer N       answer with N bytes (64 or more), return code 0
  --rc N                return code N; with --error-record the answer carries
                        an error-information record behind byte 64
  --error-record KIND   ascii: the record in network form ("*ERR*" framed, the
                        21 fields of the record, UTF-8); ebcdic: the same in
                        EBCDIC (cp500); broken: the record without its closing
                        eye-catcher; huge: 600 bytes of a record
  --close-before-answer close the connection after reading the request
  --silent              read the request and never answer (until stdin ends)
  --echo                set the echo flag and expect the answer back
  --accept-info X       accept-info byte (default 0x0b)
  --code-page CCCC      partner code page; sets accept bit 0x10
  --version V           partner header version (default 6)
  --counts A,B,C,D      counters of the count answer (default 3,1,0,0)
  --count-length N      send N bytes of count answer instead of 8
  --datagram            close every TCP connection before answering; take the
                        100-byte datagram and connect to its two ports
  --intruder            with --datagram: first connect to the first port from
                        127.0.0.2 and write "INTRUDER"
  --info N              bytes 2-5 of the information answer (default 0x01020304)
  --wp-pid N            process id of the work-process answer (default 4711)
  --ping                send NI_PING to the client before the answer

Transcript (--transcript FILE), one line per event, flushed at once:
  "<conn> request <hex>"      the 64-byte request as received
  "<conn> connect type=T addr=A tp9=X cp=C host8=H tp8=Y convid=Z version=V
   accept=0xNN connidx=N"     its fields
  "<conn> bad <field> <got> <want>"  a field that breaks the table
  "<conn> echo ok" / "<conn> echo bad <hex>"
  "<conn> register <hex>"     the registration block as received
  "<conn> registered host=H program=P"
  "<conn> pong"               an NI_PING answered
  "<conn> packet <n> <hex>"   any later packet
  "<conn> closed"             the client closed the connection ("closed by
                              reset" when it left bytes of an answer unread)
  "dg <hex>"                  the datagram as received
  "dg connect type=T ports=P1,P2 lu=L tp=T version=V convid=Z hostaddr=A"
  "dg connected <n>"          connection n made to the client's port
Control on stdin: EOF ends the peer.
"""

import argparse
import socket
import struct
import sys
import threading
import time

ARGS = None
LOCK = threading.Lock()
TRANSCRIPT = None
NEXT_CONN = [0]
STOP = threading.Event()
PING = b"NI_PING\0"
PONG = b"NI_PONG\0"


def log(conn, text):
    if TRANSCRIPT is None:
        return
    with LOCK:
        TRANSCRIPT.write("%s %s\n" % (conn, text))
        TRANSCRIPT.flush()


def name_field(text, width, terminated):
    """A name up to its first blank, cut to width (less one for a zero byte)."""
    raw = text.split(" ")[0].encode("latin-1")
    if terminated:
        return raw[:width - 1] + b"\0" * (width - min(len(raw), width - 1))
    return raw[:width].ljust(width, b" ")


def conn_request(ctype, addr, tp, codepage, host, convid, connidx):
    conv = b" " * 8 if convid in ("-", "") else convid.encode("latin-1")[:8].ljust(8, b" ")
    return struct.pack(">BB4s4s10s4s6s8s8s8sBBH6s", 2, ctype, socket.inet_aton(addr), b"\0" * 4,
                       name_field(tp, 10, True)[:9].ljust(10, b"\0"), codepage.encode("latin-1")[:4],
                       b"\0" * 6, name_field(host, 8, False), name_field(tp, 8, False), conv, 6, 0x0B,
                       connidx & 0xFFFF, b"\0" * 6)


def reg_block(host, program):
    block = bytearray(b" " * 512)
    h = host.encode("latin-1")[:127] + b"\0"
    p = program.encode("latin-1")[:63] + b"\0"
    block[0:len(h)] = h
    block[128:128 + len(p)] = p
    return bytes(block)


def error_record(text, rc, component, kind):
    """An error-information record in network form: 21 texts, each with its
    zero byte, framed by the eye-catcher "*ERR*"."""
    fields = ["*ERR*", "1", text, str(rc) if rc else "", component, "46D", "3", "gwrd", "1234",
              "detail from the gateway", time.asctime(), "", "", "", "1", "SAP-Gateway on host fakegw",
              "", "", "", "", "*ERR*"]
    record = b"".join(f.encode("utf-8") + b"\0" for f in fields)
    if kind == "ebcdic":
        record = record.decode("latin-1").encode("cp500")
    elif kind == "broken":
        record = record[:-6] + b"*ERX*\0"
    elif kind == "huge":
        record = b"*ERR*\0" + b"x" * 588 + b"*ERR*\0"
    return record


# ---- framing ----

def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def send_packet(sock, data):
    sock.sendall(struct.pack(">I", len(data)) + data)


def recv_packet(sock, conn):
    """The next packet that is not a ping (pings are answered); None at EOF."""
    while True:
        head = recv_exact(sock, 4)
        if head is None:
            return None
        n = struct.unpack(">I", head)[0]
        data = recv_exact(sock, n) if n else b""
        if data is None:
            return None
        if data == PING:
            send_packet(sock, PONG)
            log(conn, "pong")
            continue
        return data


# ---- the connect exchange ----

def check_request(conn, req, peer):
    f = struct.unpack(">BB4s4s10s4s6s8s8s8sBBH6s", req)
    (kind, ctype, addr, zero1, tp9, cp, zero2, host8, tp8, convid, version, accept, connidx, zero3) = f
    tp9text = tp9.split(b"\0")[0]
    log(conn, "connect type=%d addr=%s tp9=%s cp=%s host8=%s tp8=%s convid=%s version=%d accept=0x%02x "
              "connidx=%d" % (ctype, socket.inet_ntoa(addr), tp9text.decode("latin-1"), cp.decode("latin-1"),
                              host8.decode("latin-1").rstrip(" "), tp8.decode("latin-1").rstrip(" "),
                              convid.decode("latin-1"), version, accept, connidx))

    def bad(field, got, want):
        log(conn, "bad %s %s %s" % (field, got, want))

    if kind != 2:
        bad("kind", kind, 2)
    if zero1 != b"\0" * 4 or zero2 != b"\0" * 6 or zero3 != b"\0" * 6:
        bad("reserved", (zero1 + zero2 + zero3).hex(), "0" * 32)
    if b"\0" not in tp9 or tp9[len(tp9text):] != b"\0" * (10 - len(tp9text)) or len(tp9text) > 9:
        bad("tp9", tp9.hex(), "name, zero byte, zero fill")
    if b" " in tp9text:
        bad("tp9", tp9text.hex(), "no blank")
    if tp8 != tp9text[:8].ljust(8, b" "):
        bad("tp8", tp8.hex(), tp9text[:8].ljust(8, b" ").hex())
    if not all(48 <= c <= 57 for c in cp):
        bad("cp", cp.hex(), "four digits")
    if b" " in host8.rstrip(b" ") or b"\0" in host8:
        bad("host8", host8.hex(), "blank-padded name")
    if version != 6:
        bad("version", version, 6)
    if accept != 0x0B:
        bad("accept", "0x%02x" % accept, "0x0b")
    if ctype in (3, 11, 14, 16) and socket.inet_ntoa(addr) == "0.0.0.0":
        bad("addr", "0.0.0.0", peer)
    return ctype, host8.decode("latin-1").rstrip(" "), tp9text.decode("latin-1")


def answer_block(ctype):
    ans = bytearray(64)
    accept = ARGS.accept_info
    if ARGS.code_page:
        accept |= 0x10
        ans[20:24] = ARGS.code_page.encode("latin-1")[:4]
    ans[54] = ARGS.version
    ans[55] = accept
    ans[58:62] = struct.pack(">i", ARGS.rc)
    ans[62] = 1 if ARGS.echo else 0
    if ctype == 8:
        ans[2:6] = struct.pack(">I", ARGS.info)
    if ctype == 15:
        ans[4:8] = struct.pack(">I", ARGS.wp_pid)
    if ARGS.rc and ARGS.error_record:
        ans += error_record("gateway says no", ARGS.rc, "SAP-Gateway", ARGS.error_record)
    if ARGS.long_answer:
        ans = ans.ljust(ARGS.long_answer, b"\xa5")
    if ARGS.short_answer:
        ans = ans[:63]
    return bytes(ans)


def check_register(conn, block, host8, tp9):
    log(conn, "register %s" % block.hex())
    if len(block) != 512:
        log(conn, "bad register-length %d 512" % len(block))
        return
    host = block[:128].split(b"\0")[0]
    prog = block[128:192].split(b"\0")[0]
    if block[:128] != host + b"\0" + b" " * (127 - len(host)) or len(host) > 127:
        log(conn, "bad register-host %s" % block[:128].hex())
    if block[128:192] != prog + b"\0" + b" " * (63 - len(prog)) or len(prog) > 63:
        log(conn, "bad register-program %s" % block[128:192].hex())
    if block[192:] != b" " * 320:
        log(conn, "bad register-rest %s" % block[192:].hex())
    if host[:8].decode("latin-1").split(" ")[0] != host8:
        log(conn, "bad register-host8 %s %s" % (host[:8].decode("latin-1"), host8))
    if not prog.decode("latin-1").startswith(tp9[:9]):
        log(conn, "bad register-tp9 %s %s" % (prog.decode("latin-1"), tp9))
    log(conn, "registered host=%s program=%s" % (host.decode("latin-1"), prog.decode("latin-1")))


def drain(sock, conn):
    while True:
        pkt = recv_packet(sock, conn)
        if pkt is None:
            log(conn, "closed")
            return
        log(conn, "packet %d %s" % (len(pkt), pkt.hex()))


def serve(sock, peer):
    with LOCK:
        NEXT_CONN[0] += 1
        conn = NEXT_CONN[0]
    try:
        req = recv_packet(sock, conn)
        if req is None:
            log(conn, "closed")
            return
        log(conn, "request %s" % req.hex())
        if len(req) != 64:
            log(conn, "bad request-length %d 64" % len(req))
            return
        ctype, host8, tp9 = req[1], "", ""
        if ctype in (3, 4, 11, 14, 16):
            ctype, host8, tp9 = check_request(conn, req, peer)
        else:
            log(conn, "probe type=%d" % ctype)
        if ARGS.datagram or ARGS.close_before_answer:
            return
        if ctype == 1:  # a check: nothing is answered
            drain(sock, conn)
            return
        if ARGS.silent:
            STOP.wait()
            return
        if ARGS.ping:
            send_packet(sock, PING)
        ans = answer_block(ctype)
        send_packet(sock, ans)
        if ARGS.echo and len(ans) >= 64 and ARGS.rc == 0:
            back = recv_packet(sock, conn)
            log(conn, "echo ok" if back == ans else "echo bad %s" % (back or b"").hex())
        if ARGS.rc or len(ans) < 64:
            drain(sock, conn)  # the client is to close the connection
            return
        if ctype in (11, 14, 16):
            block = recv_packet(sock, conn)
            if block is None:
                log(conn, "closed")
                return
            check_register(conn, block, host8, tp9)
        if ctype in (14, 16):
            counts = struct.pack(">hhhh", *ARGS.counts)
            if ARGS.count_length is not None:
                counts = counts.ljust(ARGS.count_length, b"\0")[:ARGS.count_length]
            send_packet(sock, counts)
            return
        drain(sock, conn)
    except ConnectionResetError:
        log(conn, "closed by reset")  # the client closed with the rest of an answer unread
    except OSError as e:
        log(conn, "error %s" % e)
    finally:
        sock.close()


def datagram_loop(udp):
    while True:
        try:
            data, _ = udp.recvfrom(2048)
        except OSError:
            return
        log("dg", data.hex())
        if len(data) != 100:
            log("dg", "bad length %d 100" % len(data))
            continue
        version, dtype, addr1, port1, addr2, port2 = struct.unpack(">BB4sH19x4sH", data[:33])
        lu = data[52:60].decode("latin-1").rstrip(" ")
        tp = data[61:69].decode("latin-1").rstrip(" ")
        log("dg", "connect type=%d ports=%d,%d lu=%s tp=%s version=%d convid=%s hostaddr=%s zero=%s" % (
            dtype, port1, port2, lu, tp, data[70], data[71:79].decode("latin-1"), socket.inet_ntoa(data[79:83]),
            "ok" if data[8:27] == b"\0" * 19 and data[33:52] == b"\0" * 19 and data[60] == 0 and data[69] == 0
            and data[83:] == b"\0" * 17 else "bad"))
        if ARGS.intruder:
            try:
                x = socket.socket()
                x.bind(("127.0.0.2", 0))
                x.connect(("127.0.0.1", port1))
                x.sendall(b"INTRUDER")
                log("dg", "intruder connected")
                INTRUDERS.append(x)
            except OSError as e:
                log("dg", "intruder failed %s" % e)
        for n, port in ((1, port1), (2, port2)):
            try:
                c = socket.create_connection(("127.0.0.1", port))
                log("dg", "connected %d" % n)
                threading.Thread(target=old_conn, args=(c, n), daemon=True).start()
            except OSError as e:
                log("dg", "connect %d failed %s" % (n, e))


INTRUDERS = []


def old_conn(sock, n):
    drain(sock, "dg%d" % n)


def golden(args):
    what = args[0]
    if what == "request":
        ctype, addr, tp, cp, host, convid, connidx = args[1:8]
        print(conn_request(int(ctype), addr, tp, cp, host, convid, int(connidx)).hex())
    elif what == "register":
        print(reg_block(args[1], args[2]).hex())
    elif what == "error":
        print(error_record(args[1], int(args[2]), args[3], args[4]).hex())
    else:
        raise SystemExit("unknown golden block " + what)


def main():
    global ARGS, TRANSCRIPT
    p = argparse.ArgumentParser(description="fake SAP gateway (connect half)")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--transcript")
    p.add_argument("--golden", nargs=argparse.REMAINDER)
    p.add_argument("--short-answer", action="store_true")
    p.add_argument("--long-answer", type=int, default=0)
    p.add_argument("--rc", type=int, default=0)
    p.add_argument("--error-record", choices=["ascii", "ebcdic", "broken", "huge"])
    p.add_argument("--close-before-answer", action="store_true")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--echo", action="store_true")
    p.add_argument("--accept-info", type=lambda s: int(s, 0), default=0x0B)
    p.add_argument("--code-page")
    p.add_argument("--version", type=int, default=6)
    p.add_argument("--counts", type=lambda s: [int(x) for x in s.split(",")], default=[3, 1, 0, 0])
    p.add_argument("--count-length", type=int)
    p.add_argument("--datagram", action="store_true")
    p.add_argument("--intruder", action="store_true")
    p.add_argument("--info", type=lambda s: int(s, 0), default=0x01020304)
    p.add_argument("--wp-pid", type=int, default=4711)
    p.add_argument("--ping", action="store_true")
    ARGS = p.parse_args()
    if ARGS.golden:
        golden(ARGS.golden)
        return
    if ARGS.transcript:
        TRANSCRIPT = open(ARGS.transcript, "a")
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", ARGS.port))
    srv.listen(16)
    port = srv.getsockname()[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))
    threading.Thread(target=datagram_loop, args=(udp,), daemon=True).start()

    def accept_loop():
        while True:
            try:
                s, peer = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(s, peer[0]), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print(port)
    sys.stdout.flush()
    while sys.stdin.read(1):
        pass
    STOP.set()


if __name__ == "__main__":
    main()
