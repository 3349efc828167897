#!/usr/bin/env python3
"""Fake router for the network-interface tests (Python 3 standard library only).

Listens on 127.0.0.1 only. Start it with --port 0; the real port is the first
line on stdout. Every connection is handled by its own thread.

Wire formats (all numbers big-endian, every packet behind a 4-byte length):
  NI_PING / NI_PONG   8 bytes, "NI_PING\\0" / "NI_PONG\\0"
  NI_RTERR            "NI_RTERR\\0", version byte, opcode byte, zero byte,
                      code (int32), L (uint32), L bytes error record, data, 4 zero bytes
  NI_ROUTE            "NI_ROUTE\\0", route version 2, NI version, hop count,
                      talk mode, 2 zero bytes, hops left, area length (uint32),
                      next-hop offset (uint32), area: host\\0 service\\0 password\\0 ...

Usage: fakerouter.py --port 0 [--transcript FILE] [--mode MODE] [switches]

Modes:
  relay   (default) read and check the NI_ROUTE record field by field; connect
          to the next hop (127.0.0.1 only); when that hop is another router,
          forward the record with the next-hop offset advanced, else answer
          NI_PONG; then relay bytes both ways until one side closes.
  error   read the record, then answer an error packet with --code (an error
          record in network form rides along) and close.
  silent  read the record and never answer; the connection stays open.
  probe   read the record, answer NI_PONG and then serve commands on stdin
          for this connection (see below).
Switches:
  --direct        no route record is expected: the connection is probed at once
  --code N        the code of the error packet (mode error)
  --dribble       answers (pong, error packet, "send") go out one byte at a time
  --refuse-host   relay: answer every route with NIEROUT_HOST_UNKNOWN (-90)
  --answer-part N modes probe and error: of the answer (the framed pong or
                  error packet) only the first N bytes go out; the connection
                  then serves commands, and "rest" sends the remaining bytes,
                  as a router answering late would

Commands on stdin (probe mode, they act on the newest probed connection); each
is acknowledged on stdout with "ok <command word> [result]":
  send HEX        write these bytes as they stand (no length is added)
  packet HEX      write the bytes as one framed packet
  ping            write one NI_PING packet
  rterr CODE [OPCODE [VERSION [EXTRA [BARE]]]]
                  write an NI_RTERR packet carrying CODE and an error record;
                  OPCODE (default 0), VERSION (default 40); EXTRA is added to
                  the error-information length the packet claims (a lie);
                  BARE 1 leaves out the four zero bytes at the end
  op OPCODE HEX   write an operation packet (NI version 40, code 0) with data HEX
  read            read one framed packet; result: its decoded form (below)
  readraw N       read exactly N bytes; result: their hex
  drain           read the rest of a packet whose first bytes were taken with
                  readraw; result: "complete N" with the packet's length
  rest            write the held-back rest of the answer (--answer-part)
  close           close the connection
Decoded forms: "ping", "pong", "rterr v=V op=O code=C L=L D=D err=<error text>
comp=<component>", "route ...", "data N HEX" (at most 64 bytes shown).

Transcript: one line per event, prefixed with the connection number.
"""
import argparse
import socket
import struct
import sys
import threading
import time

PING = b"NI_PING\0"
PONG = b"NI_PONG\0"
RTERR = b"NI_RTERR\0"
ROUTE = b"NI_ROUTE\0"
ROUTE_HDR = 24
AREA_MAX = 10000

lock = threading.Lock()
transcript_file = None
conn_counter = [0]
probe_conns = []
probe_cond = threading.Condition()


def log(conn_no, text):
    with lock:
        if transcript_file is not None:
            transcript_file.write("%d %s\n" % (conn_no, text))
            transcript_file.flush()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_packet(sock):
    (n,) = struct.unpack(">i", recv_exact(sock, 4))
    if n < 0 or n > 16 * 1024 * 1024:
        raise ValueError("bad packet length %d" % n)
    return recv_exact(sock, n)


def send_bytes(sock, data, dribble):
    if not dribble:
        sock.sendall(data)
        return
    for i in range(len(data)):
        sock.sendall(data[i:i + 1])
        time.sleep(0.005)


def send_packet(sock, data, dribble=False):
    send_bytes(sock, struct.pack(">i", len(data)) + data, dribble)


def error_record(code, text, component="SAProuter"):
    """An error-information record in network form: 21 NUL-terminated texts
    framed by "*ERR*"."""
    fields = ["*ERR*", "1", text, str(code), component, "46D", "40", "nirout", "1205",
              "route refused by test router", "Thu Jan  1 00:00:00 2026", "", "", "", "1",
              "127.0.0.1", "", "", "", "", "*ERR*"]
    return b"".join(f.encode("utf-8") + b"\0" for f in fields)


def rterr_packet(code, record, opcode=0, data=b"", version=40):
    return (RTERR + bytes([version, opcode, 0]) + struct.pack(">iI", code, len(record)) + record + data
            + b"\0\0\0\0")


def decode(pkt):
    if pkt == PING:
        return "ping"
    if pkt == PONG:
        return "pong"
    if len(pkt) >= 24 and pkt[:9] == RTERR:
        version, opcode = pkt[9], pkt[10]
        code, length = struct.unpack(">iI", pkt[12:20])
        if length > len(pkt) - 24:
            return "rterr malformed L=%d len=%d" % (length, len(pkt))
        rec = pkt[20:20 + length]
        data_len = len(pkt) - 24 - length
        fields = rec.split(b"\0")
        err = fields[2].decode("utf-8", "replace") if len(fields) > 2 else ""
        comp = fields[4].decode("utf-8", "replace") if len(fields) > 4 else ""
        tail = pkt[20 + length + data_len:]
        return "rterr v=%d op=%d code=%d L=%d D=%d err=%s comp=%s tail=%s" % (
            version, opcode, code, length, data_len, err.replace("\n", "\\n"), comp, tail.hex())
    return "data %d %s" % (len(pkt), pkt[:64].hex())


class RouteError(Exception):
    pass


def parse_route(pkt):
    """Checks the NI_ROUTE record field by field; returns (fields, hops)."""
    if len(pkt) < ROUTE_HDR:
        raise RouteError("record shorter than its header (%d)" % len(pkt))
    if pkt[:9] != ROUTE:
        raise RouteError("eye-catcher %r" % pkt[:9])
    rversion, niversion, hops, talkmode = pkt[9], pkt[10], pkt[11], pkt[12]
    zero = pkt[13:15]
    left = pkt[15]
    space, nxt = struct.unpack(">II", pkt[16:24])
    area = pkt[24:]
    if rversion != 2:
        raise RouteError("route version %d" % rversion)
    if zero != b"\0\0":
        raise RouteError("bytes 13-14 not zero")
    if talkmode not in (0, 1):
        raise RouteError("talk mode %d" % talkmode)
    if space != len(area) or space > AREA_MAX:
        raise RouteError("area length %d, packet holds %d" % (space, len(area)))
    parts = area.split(b"\0")
    if parts[-1] != b"" or (len(parts) - 1) % 3 != 0:
        raise RouteError("hop area does not end with a whole hop")
    texts = [p.decode("ascii") for p in parts[:-1]]
    hop_list = [tuple(texts[i:i + 3]) for i in range(0, len(texts), 3)]
    if len(hop_list) != hops:
        raise RouteError("hop count %d, area holds %d" % (hops, len(hop_list)))
    if left > hops or left == 0:
        raise RouteError("hops left %d of %d" % (left, hops))
    passed = hops - left
    offset = sum(len(h) + len(s) + len(p) + 3 for h, s, p in hop_list[:passed])
    if nxt != offset:
        raise RouteError("next-hop offset %d, hop %d starts at %d" % (nxt, passed, offset))
    fields = {"rversion": rversion, "niversion": niversion, "hops": hops, "talkmode": talkmode,
              "left": left, "space": space, "next": nxt}
    return fields, hop_list


def forward_record(fields, hop_list, pkt):
    """The record as the next router sees it: one more hop passed."""
    h, s, p = hop_list[fields["hops"] - fields["left"]]
    nxt = fields["next"] + len(h) + len(s) + len(p) + 3
    out = bytearray(pkt)
    out[15] = fields["left"] - 1
    out[20:24] = struct.pack(">I", nxt)
    return bytes(out)


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()


class Probe:
    def __init__(self, no, sock, dribble):
        self.no = no
        self.sock = sock
        self.dribble = dribble
        self.pending = 0  # bytes of a packet still unread after readraw
        self.packet_len = 0
        self.held = b""  # the rest of the answer (--answer-part)

    def command(self, words):
        cmd = words[0]
        if cmd == "send":
            send_bytes(self.sock, bytes.fromhex(words[1]), self.dribble)
            return ""
        if cmd == "packet":
            send_packet(self.sock, bytes.fromhex(words[1]) if len(words) > 1 else b"", self.dribble)
            return ""
        if cmd == "ping":
            send_packet(self.sock, PING)
            return ""
        if cmd == "rterr":
            code = int(words[1])
            opcode = int(words[2]) if len(words) > 2 else 0
            version = int(words[3]) if len(words) > 3 else 40
            extra = int(words[4]) if len(words) > 4 else 0
            rec = error_record(code, "test router error %d" % code)
            pkt = bytearray(rterr_packet(code, rec, opcode, b"", version))
            pkt[16:20] = struct.pack(">I", len(rec) + extra)
            if len(words) > 5 and words[5] == "1":
                pkt = pkt[:-4]
            send_packet(self.sock, bytes(pkt), self.dribble)
            return ""
        if cmd == "op":
            data = bytes.fromhex(words[2]) if len(words) > 2 else b""
            send_packet(self.sock, rterr_packet(0, b"", int(words[1]), data), self.dribble)
            return ""
        if cmd == "read":
            self.sock.settimeout(10)
            pkt = read_packet(self.sock)
            text = decode(pkt)
            log(self.no, "read " + text)
            return text
        if cmd == "readraw":
            n = int(words[1])
            self.sock.settimeout(10)
            data = recv_exact(self.sock, n)
            if n >= 4 and self.pending == 0:
                (length,) = struct.unpack(">i", data[:4])
                self.pending = length - (n - 4)
                self.packet_len = length
            return data.hex()
        if cmd == "drain":
            self.sock.settimeout(30)
            recv_exact(self.sock, self.pending)
            self.pending = 0
            log(self.no, "drained %d" % self.packet_len)
            return "complete %d" % self.packet_len
        if cmd == "rest":
            send_bytes(self.sock, self.held, self.dribble)
            log(self.no, "sent the rest of the answer (%d bytes)" % len(self.held))
            self.held = b""
            return ""
        if cmd == "close":
            self.sock.close()
            return ""
        raise ValueError("unknown command " + cmd)


def probe_later(no, sock, args):
    with probe_cond:
        probe_conns.append(Probe(no, sock, args.dribble))
        probe_cond.notify_all()


def answer(no, sock, args, data):
    """Sends the answer, framed; with --answer-part only its first bytes, the
    rest waits for the command "rest". False when the answer was held back."""
    framed = struct.pack(">i", len(data)) + data
    if args.answer_part is None:
        send_bytes(sock, framed, args.dribble)
        return True
    cut = max(0, min(args.answer_part, len(framed)))
    send_bytes(sock, framed[:cut], args.dribble)
    log(no, "sent %d of %d answer bytes" % (cut, len(framed)))
    probe = Probe(no, sock, args.dribble)
    probe.held = framed[cut:]
    with probe_cond:
        probe_conns.append(probe)
        probe_cond.notify_all()
    return False


def handle(sock, args):
    conn_counter[0] += 1
    no = conn_counter[0]
    log(no, "connect")
    try:
        if args.direct:
            probe_later(no, sock, args)
            return
        sock.settimeout(10)
        pkt = read_packet(sock)
        try:
            fields, hops = parse_route(pkt)
        except RouteError as e:
            log(no, "check fail: %s" % e)
            send_packet(sock, rterr_packet(-96, error_record(-96, "invalid client version")))
            sock.close()
            return
        log(no, "check ok")
        for k in ("rversion", "niversion", "hops", "talkmode", "left", "space", "next"):
            log(no, "%s %d" % (k, fields[k]))
        for i, (h, s, p) in enumerate(hops):
            log(no, "hop %d host=%s serv=%s pass=%s" % (i, h, s, p))
        if args.mode == "silent":
            sock.settimeout(None)
            while sock.recv(4096):
                pass
            return
        if args.mode == "error":
            rec = error_record(args.code, "route refused by test router (code %d)" % args.code)
            if not answer(no, sock, args, rterr_packet(args.code, rec)):
                return
            log(no, "sent error %d" % args.code)
            time.sleep(0.2)
            sock.close()
            return
        if args.mode == "probe":
            if answer(no, sock, args, PONG):
                log(no, "sent pong")
                probe_later(no, sock, args)
            return
        # relay
        idx = fields["hops"] - fields["left"]
        host, serv, _ = hops[idx]
        if args.refuse_host or host not in ("127.0.0.1", "localhost"):
            rec = error_record(-90, "hostname '%s' unknown" % host)
            send_packet(sock, rterr_packet(-90, rec), args.dribble)
            log(no, "refused host %s" % host)
            sock.close()
            return
        if not serv.isdigit():
            rec = error_record(-91, "service '%s' unknown" % serv)
            send_packet(sock, rterr_packet(-91, rec), args.dribble)
            log(no, "refused service %s" % serv)
            sock.close()
            return
        try:
            nxt = socket.create_connection(("127.0.0.1", int(serv)), timeout=5)
        except OSError:
            rec = error_record(-92, "partner not reached (host %s, service %s)" % (host, serv))
            send_packet(sock, rterr_packet(-92, rec), args.dribble)
            log(no, "partner not reached %s" % serv)
            sock.close()
            return
        nxt.settimeout(None)
        sock.settimeout(None)
        if fields["left"] > 1:
            send_packet(nxt, forward_record(fields, hops, pkt))
            log(no, "forwarded to %s" % serv)
        else:
            send_packet(sock, PONG, args.dribble)
            log(no, "sent pong, relaying to %s" % serv)
        relay(sock, nxt)
        log(no, "relay end")
    except (OSError, EOFError, ValueError) as e:
        log(no, "error %s" % e)


def serve(listener, args):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(sock, args), daemon=True).start()


def main():
    global transcript_file
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--transcript")
    ap.add_argument("--mode", default="relay", choices=["relay", "error", "silent", "probe"])
    ap.add_argument("--code", type=int, default=-94)
    ap.add_argument("--direct", action="store_true")
    ap.add_argument("--dribble", action="store_true")
    ap.add_argument("--refuse-host", action="store_true")
    ap.add_argument("--answer-part", type=int)
    args = ap.parse_args()
    if args.transcript:
        transcript_file = open(args.transcript, "a")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    threading.Thread(target=serve, args=(listener, args), daemon=True).start()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            with probe_cond:
                probe_cond.wait_for(lambda: probe_conns, timeout=10)
                probe = probe_conns[-1] if probe_conns else None
            if probe is None:
                raise ValueError("no probed connection")
            result = probe.command(words)
            print(("ok %s %s" % (words[0], result)).rstrip(), flush=True)
        except Exception as e:  # the test reads the failure as text
            print("fail %s %s" % (words[0], e), flush=True)
    listener.close()


if __name__ == "__main__":
    main()
