#!/usr/bin/env python3
"""Fake SAP gateway for the CPI-C tests (Python 3 standard library only): the
connect exchange, registered programs, conversations of clients and of
registered programs, cancel, fault switches, and a relay that joins a client
conversation to a registered program.

Listens on 127.0.0.1 only, TCP and UDP on the same port (the UDP socket takes
the datagram connect of old gateways). Start it with --port 0; the real port
is the first line on stdout (nothing else is written there). Every TCP
connection has a reader thread and a sender thread of its own.

Usage: fakegw.py --port 0 [--transcript FILE] [switches]
       fakegw.py --golden request TYPE ADDR TP CODEPAGE HOST CONVID CONNIDX
       fakegw.py --golden register HOST PROGRAMID
       fakegw.py --golden error TEXT RC COMPONENT ascii|ebcdic
       fakegw.py --golden appc KEY=VALUE ...
       fakegw.py --golden snc KEY=VALUE ...

The golden forms print the bytes a client must send (or a gateway sends) as
hex and exit; they are built with struct from the byte layouts below,
independent of the client's code:
  request   64 bytes: 0 = 2, 1 = TYPE, 2-5 ADDR (dotted), 6-9 zero, 10-19 the
            program id's first 9 characters and a zero byte (zero-filled),
            20-23 CODEPAGE, 24-29 zero, 30-37 HOST's first 8 characters and
            38-45 the program id's first 8, blank-padded, 46-53 CONVID (8
            characters, "-" for 8 blanks), 54 = 6, 55 = 0x0B, 56-57 CONNIDX
            big-endian, 58-63 zero. Names end at their first blank.
  register  512 blanks: HOST at 0 (at most 127 characters and a zero byte),
            PROGRAMID at 128 (at most 63 and a zero byte).
  appc      one request or answer: the 80-byte APPC header, then the data,
            then the parameter block (behind the data). Header keys: version
            (6), type, prot, errlen, info2, trace, info3, info, vector, cmrc,
            saprc, conv (8 characters; "_" stands for a blank), commidx
            (0xFFFF), connidx (0xFFFF); numbers may be hex (0x..). The
            request area (bytes 48-75) by area=KIND:
              init      a.dest a.lu a.tp (first 8 characters, blank-padded; 8
                        blanks when empty) a.letter; byte 73 = 1
              len       a.len at 48-51 (send, receive, types, bare requests)
              name8     a.name (8 characters, blank-padded) a.len at 56-59
              user      a.name (12 characters, blank-padded) a.len at 60-63
              rcv       answer of a receive: a.dr a.rl a.sr a.rts at 52-67,
                        a.cp (4 characters) at 69-72
              vinit     as init, but zero bytes for an empty LU or TP
            The parameter block by params=KIND:
              init      268 bytes: p.lu (0-127, up to the first blank, zero-
                        terminated), p.user (144-155, blank-padded), p.addr
                        (dotted, 196-199), p.tp (204-267, zero-terminated)
              lu        144 bytes: p.name at 0-127 blank-padded
              tp        64 bytes: p.name blank-padded
              send      8 bytes: p.n, p.req (32-bit each)
              vinit     268 bytes of a combined start: p.lu, p.user, p.tp as
                        init; p.pw (156-163) and p.uid (168-179) blank-
                        padded, p.pwlen (164), p.uidlen (180), p.sectype
                        (184), p.n (188), p.req (192)
            data=HEX follows the header.
  snc       the 776-byte SNC settings block: 0 = 1, partner (2), myname
            (259), lib (516), each zero-terminated; mode (773), qop (774),
            role (775).

Framing: every packet carries a 4-byte big-endian length. "NI_PING\\0" from
the client is answered with "NI_PONG\\0" at any time.

Connect exchange: the gateway reads the 64-byte request and checks it field by
field (transcript "bad <field> ..." for every field that breaks the layout),
answers with 64 bytes (20-23 code page with accept bit 0x10, 54 version, 55
accept info, 58-61 return code, 62 echo flag), takes the echo, and for types
11, 14 and 16 the 512-byte registration block. Types 14 and 16 get the 8-byte
count answer and the connection is closed. Type 1 is only read; type 8 gets
64 bytes with --info at 2-5; type 15 gets --wp-pid at 4-7. Type 11 makes the
connection a registration (state INIT) under its program id; type 3 a client
connection. A type 3 connect that carries a conversation id is a program the
gateway started ("<conn> started conv=ID connidx=N"): its end of that
conversation is called by the --partner script, which acts first.

APPC requests (every packet is logged as "<conn> packet <n> <hex>" and
parsed as "<conn> rq <NAME> ..."; fields that break the layout are logged
"bad"). The header's fixed values are checked: byte 0 the connection's
version, 3 zero, 4-5 FF FF, 6-7 zero, 8-9 zero unless error information
follows, 12-15 and 17-29 zero, 32-39 zero, 76-77 FF FF (except
INITIALIZE_CONVERSATION), 78-79 FF FF or the connection's ConnIdx.
  registration:  SAP_ACCPTP (INIT -> WAITING; a waiting call or relay is
                 delivered with SAP_REGTP carrying a new conversation id),
                 SAP_UNACCPTP (WAITING or RUNNING -> INIT; in INIT it is
                 bad), SAP_UNREGTP (the registration ends).
  client:        INITIALIZE_CONVERSATION (answered with exactly 80 bytes and
                 the new conversation id), SET_* (kept, no answer), ALLOCATE
                 (the partner is reached: a registration of the TP's program
                 id, else the partner of --partner), EXTRACT_TP_NAME,
                 SAP_INIT (a combined start: initialize, allocate, the first
                 data and, with F_V_RECEIVE, the receive, in one request; or
                 under SNC the first token of the context set-up, which
                 carries the parameters; see below).
  both:          SEND_DATA (acknowledged), ASEND_DATA, RECEIVE (asking for
                 more than 32000 bytes, 34048 with GW_SNC_ACTIVE, is bad),
                 SAP_SEND and
                 ASAP_SEND (data, then the 8-byte block at the end of the
                 packet; a SAP_SEND with Info2 SNC_INIT_PHASE is an SNC
                 token, checked field by field and relayed as it is), FLUSH, DEALLOCATE (with Info 0x10: the error report,
                 logged "errinfo <text>"), SAP_SYNC (answered), SAP_CANCEL
                 (answers of the canceled call first, then the confirmation
                 SAP_CANCELED with return code 10002), SAP_CANCELED.
SAP_INIT, checked field by field: the header (Info 0x05; Info2 0x01 exactly
when an LU is given; vector 0x04 with 0x08 or 0x10, not both; 48-55 the
destination, 56-63 and 64-71 the first 8 characters of LU and TP, blank-
padded, or zero when there is none; 72 the protocol letter; 73 = 1; 76-77 the
client's record index; 78-79 FF FF), then n data bytes, then behind the data
the 268-byte parameter block: 0-127 LU and 204-267 TP (zero-terminated), 144-
155 user, 156-163 password (its length, then blanks), 164-167 its length (at
most 8), 168-179 user id (the same), 180-183 its length (at most 12), 184-187
security type (0-2), 188-191 n, 192-195 the requested length (at most 34048
with F_V_RECEIVE, else 0); n at most 34048; 348 + n bytes in all. The
password is never written to the transcript. The answer is a receive answer
for the requested length (F_V_RECEIVE) or a send's acknowledgement.
Under SNC (Info2 0x28) SAP_INIT carries the first token: header 30 = 0x05, 31
= 0x0C, 48-51 the answer length offered (2048), 52-55 the rest of the
destination, 56-73 as above, 76-77 FF FF; then the token of t bytes and the
268-byte block with 188-191 = t and 192-195 = 2048: t + 348 bytes. The token
goes to the partner unchanged, with the turn; the conversation is marked SNC
(a relayed call then carries SNC_INIT_PHASE).
A receive is answered when the other side has something: one data record
(CM_COMPLETE_DATA_RECEIVED, or CM_INCOMPLETE_DATA_RECEIVED while the record
is longer than asked for), with status CM_SEND_RECEIVED when the turn follows
it, return code 18 when a deallocation follows (17 for an abend), 10002 for
the partner's cancel request.

Partners (what sits behind a conversation when the other end is not one of
the client's own connections) are scripts: steps separated by ",":
  s:HEX   send a data record          t  pass the turn and wait for it back
  d       deallocate (18)             a  deallocate abnormally (17)
  c       cancel request (10002)      x  wait for the other side's deallocation
  echo    (the whole script) answer every turn with the data of that turn
  sap,... (the whole script) the scripted SAP system of fakesap.py: the
          caller of SX_OBJECT_RECEIVE behind "call", the called system of
          SX_OBJECT_STATUS_RECEIVE behind --partner; options in fakesap.py
The partner of a client conversation runs its script when the client first
passes the turn; the partner of a call (it starts the conversation) at once.
The partner logs "<conv> partner got <n> <hex>", "<conv> partner turn",
"<conv> partner dealloc rc=N". A scripted partner of another kind is plugged
in by giving a class with the Partner interface (on_data, on_turn,
on_dealloc, on_cancel; reply, pass_turn, deallocate, cancel) to
make_partner.

Monitor commands (SEND_CMD connections) and parameter changes (CONT blocks)
are answered by the monitor half, with switches of its own (--mon-*): see the
block "monitor half" below.

Switches:
  --short-answer        connect answer of 63 bytes
  --long-answer N       connect answer of N bytes (64 or more), return code 0
  --rc N                connect return code N; with --error-record the answer
                        carries an error-information record behind byte 64
  --error-record KIND   ascii | ebcdic | broken | huge
  --close-before-answer close the connection after reading the request
  --silent              read the connect request and never answer
  --echo                set the echo flag and expect the answer back
  --accept-info X       accept-info byte (default 0x0b)
  --code-page CCCC      partner code page in the connect answer
  --version V           partner header version (default 6); answers carry it
  --counts A,B,C,D      counters of the count answer (default 3,1,0,0)
  --count-length N      send N bytes of count answer instead of 8
  --datagram            close every TCP connection before answering; take the
                        100-byte datagram and connect to its two ports
  --intruder            with --datagram: connect from 127.0.0.2 first
  --info N              bytes 2-5 of the information answer
  --info-length N       the information answer carries only its first N bytes
  --wp-pid N            process id of the work-process answer
  --ping                send NI_PING to the client before the connect answer
                        and before the count answer
  --partner SCRIPT      partner of client conversations (default echo)
  --relay-wait S        seconds an ALLOCATE waits for a registration of its
                        program id to wait for calls (default 10)
  --regtp-trace N       trace byte of SAP_REGTP
  --regtp-snc KEYS      SAP_REGTP with Info2 SNC_INIT_PHASE and the SNC
                        block as data; KEYS as the golden snc keys, ";"-separated
                        (without it, a call relayed from a client whose
                        INITIALIZE_CONVERSATION had SNC_INIT_PHASE carries
                        Info2 SNC_INIT_PHASE and a block with mode 1)
  --answer-version V    every APPC answer carries version V
  --conv-code-page CCCC receive and ALLOCATE answers carry Info3 0x01 and CCCC
  --rts                 acknowledgements of sends carry request_to_send 1
  --rcv-rts             receive answers carry request_to_send_received 1
                        (bytes 64-67)
  --ack-data N          acknowledgements of sends carry N bytes behind them
  --cancel-no-confirm N a cancel gets N answers of the canceled call and no
                        confirmation
  --answer-delay MS     every answer waits MS milliseconds
  --sync-req            the first acknowledgement of a send asks for SAP_SYNC
  --alloc-rc N          ALLOCATE is answered with return code N
  --init-rc N           INITIALIZE_CONVERSATION is answered with code N
  --error-answer T      answers to requests of type T carry Info 0x10, the
                        codes --error-cmrc (20) and --error-saprc (236) and an
                        error record in network form
  --hold T              answers to requests of type T wait for "go" on stdin
  --split T:K           answers to requests of type T go out in two writes:
                        the length and K bytes, then (after "go") the rest
  --ping-before N       N SAP_PING headers before every answer
  --ping-data N         such pings carry N bytes behind their header
  --split-ping T:K      the first of them before an answer to a request of
                        type T goes out in two writes (K bytes, then after
                        "go" the rest)
  --ni-ping-before      an NI_PING before every answer
  --overlong N          receive answers carry N bytes beyond what was asked
  --lie-length N        receive answers claim N more bytes than they carry
  --drop-on T           close the connection when a request of type T comes
  --reset-on T          the same with a reset
  --flood-after-dealloc after a DEALLOCATE keep sending SAP_PING headers
  --send-pings N:MS     while a receive waits, N SAP_PING headers MS apart
                        come first (the answer after them)
  --late-answer         a receive still pending when DEALLOCATE or
                        SAP_UNACCPTP comes is answered after it ("late
                        answer", return code 0), as a gateway may whose
                        partner answered just then
  --snc-flood HEX       every SNC token request is answered with the SNC
                        frame HEX instead of being relayed, round after round,
                        as a peer that never ends the set-up (or a hostile
                        one) does
  --snc-token-data HEX  with --snc-flood: the answer to an SNC token request
                        carries the SNC frame HEX behind the flood frame
                        (data beside a token)
  --stray-answer T      every answer to a request of type T is preceded by
                        an answer of that type for conversation 99999999
                        ("stray answer"), as a late answer of a conversation
                        released earlier on the same connection would come

Control on stdin, one command a line (logged "ctl <line>"); EOF ends the peer.
A line is taken byte for byte (as Latin-1: one character a byte), so text in
any code page, a receiver "M\\xfcller" in Latin-1 say, reaches a partner script
as it was written; the transcript is written in Latin-1 as well (a character
beyond it, which no control line carries, as a backslash escape):
  call PROGRAM [SCRIPT]  a call for the program: delivered to a WAITING
                         registration (now or when one waits), its partner
                         the script (default "s:<hex of 'request N'>,t,d")
  canctp PROGRAM         SAP_CANCTP to every registration of the program
  dropreg PROGRAM        the connection of every registration of the program
                         is closed at once, without a word, as by a gateway
                         that restarts ("<conn> dropped")
  niping PROGRAM         an NI_PING on every registration of the program
  go                     release one held or split answer

Transcript (--transcript FILE), one line per event, flushed at once:
  connect half   "<conn> request <hex>", "<conn> connect ...", "<conn> bad
                 <field> <got> <want>", "<conn> echo ok", "<conn> register
                 <hex>", "<conn> registered host=H program=P", "<conn> pong",
                 "<conn> closed", "dg ..."
  requests       "<conn> packet <n> <hex>" (as received), "<conn> rq <NAME>
                 conv=.. prot=.. info=.. info2=.. info3=.. vector=.. trace=..
                 connidx=.. len=..", then by kind: "init conv=.. dest=.. lu=..
                 tp=.. letter=.. user=.. addr=.. trace=.. commidx=..", "set
                 ...", "data <n> <hex>", "receive req=N", "sapsend n=.. req=..
                 vector=.. data <hex>", "flush", "dealloc rc=N", "errinfo
                 <text> | rc=<code> | location=<location>", "cancel hard|soft",
                 "waiting program=P", "unaccptp state=S", "unregtp program=P",
                 "relay to program P", "relay gave up",
                 "snctoken <NAME> t=<token bytes> offered=<answer length>",
                 "vinit conv=.. dest=.. lu=.. tp=.. letter=.. user=.. pwlen=..
                 uid=.. uidlen=.. sectype=.. n=.. req=.. vector=.. trace=..
                 commidx=.. data <hex>", "snc-init conv=.. dest4=.. lu=..
                 tp=.. letter=.. user=.. pwlen=.. uid=.. uidlen=.. sectype=..
                 t=.. req=..", "snc flood <NAME>"
  answers        "<conn> answer <NAME> rc=.. dr=.. rl=.. sr=.. data <n> <hex>",
                 "<conn> regtp conv=ID", "<conn> hold <NAME>", "<conn> split
                 sent K of N", "<conn> split rest sent", "<conn> cancel
                 confirmed", "<conn> niping sent", "<conn> drop on <NAME>",
                 "<conn> late answer <NAME>", "<conn> stray answer <NAME>"
  partners       "<conv> partner got <n> <hex>", "<conv> partner turn",
                 "<conv> partner dealloc rc=N", "<conv> partner cancel"
  control        "ctl <line>"
"""

import argparse
import collections
import socket
import struct
import sys
import threading
import time

ARGS = None
LOCK = threading.RLock()
TLOCK = threading.Lock()
TRANSCRIPT = None
NEXT_CONN = [0]
STOP = threading.Event()
PING = b"NI_PING\0"
PONG = b"NI_PONG\0"
HDR = 80

RQNAMES = {1: "INITIALIZE_CONVERSATION", 5: "ALLOCATE", 7: "SEND_DATA", 8: "ASEND_DATA", 9: "RECEIVE",
           11: "DEALLOCATE", 13: "SET_TP_NAME", 15: "SET_PARTNER_LU_NAME", 17: "SET_SECURITY_PASSWORD",
           19: "SET_SECURITY_USER_ID", 21: "SET_SECURITY_TYPE", 23: "SET_CONVERSATION_TYPE",
           25: "EXTRACT_TP_NAME", 27: "FLUSH", 202: "SAP_INIT", 203: "SAP_SEND", 204: "ASAP_SEND",
           205: "SAP_SYNC", 206: "SAP_PING", 207: "SAP_REGTP", 208: "SAP_UNREGTP", 209: "SAP_ACCPTP",
           210: "SAP_UNACCPTP", 211: "SAP_CANCTP", 213: "SAP_CANCEL", 214: "SAP_CANCELED"}


def log(conn, text):
    if TRANSCRIPT is None:
        return
    with TLOCK:
        TRANSCRIPT.write("%s %s\n" % (conn, text))
        TRANSCRIPT.flush()


# ---- byte layouts ----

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


def error_fields(record):
    """The 21 fields of an error record in network form, or None."""
    parts = record.split(b"\0")
    if len(parts) < 22 or parts[0] != b"*ERR*" or parts[20] != b"*ERR*":
        return None
    return [p.decode("utf-8", "replace") for p in parts[:21]]


# APPCHDR, version 6: 0 version, 1 type, 2 protocol, 3 zero, 4-5 FF FF, 6-7 zero,
# 8-9 error length, 10 Info2, 11 trace, 12-15 zero, 16 Info3, 17-29 zero,
# 30 Info, 31 vector, 32-35 CM return code, 36-39 SAP return code, 40-47
# conversation id, 48-75 request area, 76-77 CommIdx, 78-79 ConnIdx.
HDR_FMT = ">BBBBHHHBB4sB13sBBii8s28sHH"
assert struct.calcsize(HDR_FMT) == HDR


def appc_header(rqtype, prot=0, errlen=0, info2=0, trace=0, info3=0, info=0, vector=0, cmrc=0, saprc=0,
                conv=b" " * 8, area=b"", commidx=0xFFFF, connidx=0xFFFF, version=6):
    return struct.pack(HDR_FMT, version, rqtype, prot, 0, 0xFFFF, 0, errlen, info2, trace, b"\0" * 4, info3,
                       b"\0" * 13, info, vector, cmrc, saprc, conv, area.ljust(28, b"\0"), commidx & 0xFFFF,
                       connidx & 0xFFFF)


def parse_header(h):
    f = struct.unpack(HDR_FMT, h[:HDR])
    keys = ("version", "type", "prot", "b3", "b45", "b67", "errlen", "info2", "trace", "z12", "info3", "z17",
            "info", "vector", "cmrc", "saprc", "conv", "area", "commidx", "connidx")
    return dict(zip(keys, f))


def blank8(text, width=8):
    return text.encode("latin-1")[:width].ljust(width, b" ")


def area_init(dest, lu, tp, letter):
    return struct.pack(">8s8s8scB2x", blank8(dest), blank8(lu), blank8(tp), letter.encode("latin-1")[:1] or b" ", 1)


def area_len(n):
    return struct.pack(">I24x", n & 0xFFFFFFFF)


def area_name8(name, n):
    return struct.pack(">8sI16x", blank8(name), n)


def area_user(name, n):
    return struct.pack(">12sI12x", blank8(name, 12), n)


def area_rcv(dr, rl, sr, rts, cp=b""):
    return struct.pack(">4xiiiix4s3x", dr, rl, sr, rts, cp[:4].ljust(4, b"\0") if cp else b"\0" * 4)


def zterm(text, width):
    raw = text.split(" ")[0].encode("latin-1")[:width - 1]
    return raw.ljust(width, b"\0")


# The 268-byte block of INITIALIZE_CONVERSATION as a combined start fills it:
# 0 LU, 128 zero, 144 user, 156 password, 164 its length, 168 user id, 180 its
# length, 184 security type, 188 send length, 192 requested length, 196 host
# address, 200 zero, 204 TP.
VINIT_FMT = ">128s16s12s8sI12sIIII4s4s64s"
assert struct.calcsize(VINIT_FMT) == 268


def params_init(lu, user, addr, tp):
    return struct.pack(">128s16s12s40s4s4s64s", zterm(lu, 128), b"\0" * 16, blank8(user, 12), b"\0" * 40,
                       socket.inet_aton(addr) if addr else b"\0" * 4, b"\0" * 4, zterm(tp, 64))


def params_lu(name):
    return struct.pack(">128s16s", name.encode("latin-1")[:128].ljust(128, b" "), b"\0" * 16)


def params_tp(name):
    return struct.pack(">64s", name.encode("latin-1")[:64].ljust(64, b" "))


def params_send(n, req):
    return struct.pack(">II", n & 0xFFFFFFFF, req & 0xFFFFFFFF)


def snc_block(partner="", myname="", lib="", mode=0, qop=0, role=0):
    def field(t):
        return t.encode("latin-1")[:256].ljust(257, b"\0")
    return struct.pack(">BB257s257s257sBBB", 1, 0, field(partner), field(myname), field(lib), mode, qop, role)


def num(v):
    return int(v, 0)


def golden_appc(kv):
    conv = kv.get("conv", "________").replace("_", " ").encode("latin-1")[:8].ljust(8, b" ")
    area = b""
    kind = kv.get("area")
    if kind == "init":
        area = area_init(kv.get("a.dest", ""), kv.get("a.lu", ""), kv.get("a.tp", ""), kv.get("a.letter", " "))
    elif kind == "len":
        area = area_len(num(kv["a.len"]))
    elif kind == "name8":
        area = area_name8(kv.get("a.name", ""), num(kv["a.len"]))
    elif kind == "user":
        area = area_user(kv.get("a.name", ""), num(kv["a.len"]))
    elif kind == "vinit":
        def field(t):
            return blank8(t) if t else b"\0" * 8
        area = struct.pack(">8s8s8scB2x", blank8(kv.get("a.dest", "")), field(kv.get("a.lu", "")),
                           field(kv.get("a.tp", "")), kv.get("a.letter", " ").encode("latin-1")[:1], 1)
    elif kind == "rcv":
        area = area_rcv(num(kv.get("a.dr", "0")), num(kv.get("a.rl", "0")), num(kv.get("a.sr", "0")),
                        num(kv.get("a.rts", "0")), kv.get("a.cp", "").encode("latin-1"))
    params = b""
    kind = kv.get("params")
    if kind == "init":
        params = params_init(kv.get("p.lu", ""), kv.get("p.user", ""), kv.get("p.addr", ""), kv.get("p.tp", ""))
    elif kind == "lu":
        params = params_lu(kv.get("p.name", ""))
    elif kind == "tp":
        params = params_tp(kv.get("p.name", ""))
    elif kind == "send":
        params = params_send(num(kv["p.n"]), num(kv.get("p.req", "0")))
    elif kind == "vinit":
        params = struct.pack(VINIT_FMT, zterm(kv.get("p.lu", ""), 128), b"\0" * 16, blank8(kv.get("p.user", ""), 12),
                             blank8(kv.get("p.pw", ""), 8), num(kv.get("p.pwlen", "0")),
                             blank8(kv.get("p.uid", ""), 12), num(kv.get("p.uidlen", "0")),
                             num(kv.get("p.sectype", "0")), num(kv.get("p.n", "0")), num(kv.get("p.req", "0")),
                             b"\0" * 4, b"\0" * 4, zterm(kv.get("p.tp", ""), 64))
    h = appc_header(num(kv["type"]), num(kv.get("prot", "0")), num(kv.get("errlen", "0")),
                    num(kv.get("info2", "0")), num(kv.get("trace", "0")), num(kv.get("info3", "0")),
                    num(kv.get("info", "0")), num(kv.get("vector", "0")), num(kv.get("cmrc", "0")),
                    num(kv.get("saprc", "0")), conv, area, num(kv.get("commidx", "0xFFFF")),
                    num(kv.get("connidx", "0xFFFF")), num(kv.get("version", "6")))
    return h + bytes.fromhex(kv.get("data", "")) + params


def golden_snc(kv):
    return snc_block(kv.get("partner", ""), kv.get("myname", ""), kv.get("lib", ""), num(kv.get("mode", "0")),
                     num(kv.get("qop", "0")), num(kv.get("role", "0")))


def keyvalues(words):
    kv = {}
    for w in words:
        k, _, v = w.partition("=")
        kv[k] = v
    return kv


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
            conn_obj = CONNS.get(conn)
            if conn_obj is not None:
                conn_obj.emit(PONG, raw=True)
            else:
                send_packet(sock, PONG)
            log(conn, "pong")
            continue
        if data == PONG:
            log(conn, "pong received")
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
    if ctype == 8 and ARGS.info_length is not None:
        ans = ans[:ARGS.info_length]
    return bytes(ans)


def check_register(conn, block, host8, tp9, announce):
    """The program id of a registration block (None when it cannot be read)
    and the host it names. A registration announces itself only once it is
    in REGISTRATIONS: a test that saw the line may cancel it or call it."""
    log(conn, "register %s" % block.hex())
    if len(block) != 512:
        log(conn, "bad register-length %d 512" % len(block))
        return None, ""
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
    if announce:
        log(conn, "registered host=%s program=%s" % (host.decode("latin-1"), prog.decode("latin-1")))
    return prog.decode("latin-1"), host.decode("latin-1")


def drain(sock, conn):
    while True:
        pkt = recv_packet(sock, conn)
        if pkt is None:
            log(conn, "closed")
            return
        log(conn, "packet %d %s" % (len(pkt), pkt.hex()))


# ---- releasing held answers ----

GO = threading.Condition()
GO_TOKENS = [0]


def wait_go(conn):
    with GO:
        while GO_TOKENS[0] == 0 and not conn.release and not conn.dead and not STOP.is_set():
            GO.wait(0.05)
        if GO_TOKENS[0] > 0 and not conn.release:
            GO_TOKENS[0] -= 1


# ---- conversations ----

class End:
    """One side of a conversation as the gateway keeps it: what waits to be
    received there, whether a receive is pending, whose turn it is."""

    def __init__(self, conv, conn=None, partner=None, has_turn=False, convid=b""):
        self.conv = conv
        self.conn = conn
        self.partner = partner
        self.has_turn = has_turn
        self.convid = convid
        self.queue = collections.deque()
        self.pending = None  # (requested length, request type)
        self.closed = False
        self.peer = None


class Conversation:
    def __init__(self, convid):
        self.convid = convid
        self.ends = []
        self.snc = False  # started with SNC_INIT_PHASE


CONV_NO = [10000000]


def new_convid():
    with LOCK:
        CONV_NO[0] += 1
        return ("%08d" % CONV_NO[0]).encode("latin-1")


def push(end, item):
    """Something for an end to receive: a partner takes it at once, a
    connection's end when it receives."""
    if end.partner is not None:
        kind = item[0]
        if kind == "data":
            end.partner.on_data(item[1])
        elif kind == "turn":
            end.has_turn = True
            end.partner.on_turn()
        elif kind == "dealloc":
            end.closed = True
            end.partner.on_dealloc(item[1])
        elif kind == "cancel":
            end.partner.on_cancel()
        return
    end.queue.append(item)
    try_answer(end)


def end_send(end, data, turn=False):
    """Data for the other side; with turn, the turn goes with them in one
    step (a send combined with a receive)."""
    if end.peer is None or end.peer.closed:
        log(end.conn.n if end.conn else "p", "send after the partner's deallocation")
        return
    peer = end.peer
    if not turn or not end.has_turn or peer.partner is not None:
        push(peer, ("data", data))
        if turn:
            end_pass_turn(end)
        return
    end.has_turn = False
    peer.queue.append(("data", data))
    peer.queue.append(("turn",))
    try_answer(peer)


def end_pass_turn(end):
    if end.has_turn and end.peer is not None and not end.peer.closed:
        end.has_turn = False
        push(end.peer, ("turn",))


def end_receive(end, reqlen, rqtype):
    end_pass_turn(end)
    end.pending = (reqlen, rqtype)
    try_answer(end)


def end_dealloc(end, rc):
    if end.closed:
        return
    end.closed = True
    if end.peer is not None and not end.peer.closed:
        push(end.peer, ("dealloc", rc))


def try_answer(end):
    if end.pending is None or not end.queue or end.conn is None:
        return
    reqlen, rqtype = end.pending
    end.pending = None
    data, dr, sr, rc = b"", 0, 0, 0
    item = end.queue[0]
    if item[0] == "data":
        rec = item[1]
        data, rest = rec[:reqlen], rec[reqlen:]
        if rest:
            end.queue[0] = ("data", rest)
            dr = 3
        else:
            end.queue.popleft()
            dr = 2
            if end.queue and end.queue[0][0] == "turn":
                end.queue.popleft()
                sr = 1
                end.has_turn = True
            elif end.queue and end.queue[0][0] == "dealloc":
                rc = end.queue.popleft()[1]
    elif item[0] == "turn":
        end.queue.popleft()
        sr = 1
        end.has_turn = True
    elif item[0] == "dealloc":
        rc = end.queue.popleft()[1]
    elif item[0] == "cancel":
        end.queue.popleft()
        rc = 10002
    end.conn.answer_receive(end, rqtype, data, dr, sr, rc)
    if rc in (17, 18):
        end.closed = True


class Partner:
    """What sits behind a conversation at the gateway when the other end is
    not a connection of the client: it is told what the client's side does
    and acts through reply, pass_turn, deallocate and cancel."""

    def __init__(self, name):
        self.name = name
        self.end = None  # the partner's own end; its peer faces the client

    def attach(self, end):
        self.end = end

    def start(self):
        pass

    def reply(self, data):
        end_send(self.end, data)

    def pass_turn(self):
        end_pass_turn(self.end)

    def deallocate(self, rc=18):
        end_dealloc(self.end, rc)

    def cancel(self):
        if self.end.peer is not None:
            push(self.end.peer, ("cancel",))

    def on_data(self, data):
        log(self.name, "partner got %d %s" % (len(data), data.hex()))

    def on_turn(self):
        log(self.name, "partner turn")

    def on_dealloc(self, rc):
        log(self.name, "partner dealloc rc=%d" % rc)

    def on_cancel(self):
        log(self.name, "partner cancel")


class EchoPartner(Partner):
    """Answers every turn with the data of that turn."""

    def __init__(self, name):
        super().__init__(name)
        self.got = b""

    def on_data(self, data):
        super().on_data(data)
        self.got += data

    def on_turn(self):
        super().on_turn()
        data, self.got = self.got, b""
        self.reply(data)
        self.pass_turn()


class ScriptPartner(Partner):
    """Runs steps: s:HEX send, t pass the turn and wait for it, d and a
    deallocate, c cancel, x wait for the other side's deallocation."""

    def __init__(self, name, script, initiator):
        super().__init__(name)
        self.steps = [s for s in script.split(",") if s]
        self.initiator = initiator

    def start(self):
        # The side that started the conversation acts first; the other one
        # when the turn comes to it.
        if self.initiator:
            self.run()

    def run(self):
        while self.steps:
            step = self.steps.pop(0)
            if step.startswith("s:"):
                self.reply(bytes.fromhex(step[2:]))
            elif step == "t":
                self.pass_turn()
                return  # the rest runs when the turn comes back
            elif step == "d":
                self.deallocate(18)
            elif step == "a":
                self.deallocate(17)
            elif step == "c":
                self.cancel()
            elif step == "x":
                return

    def on_turn(self):
        super().on_turn()
        self.run()


def make_partner(name, script, initiator=False):
    """The plug-in point for what stands behind a conversation: initiator
    is true for a partner that calls a registered program."""
    if script == "echo":
        return EchoPartner(name)
    if script == "sap" or script.startswith("sap,"):
        import os
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import fakesap  # the scripted SAP system beside this file (also under python3 -I)
        return fakesap.make_partner(sys.modules[__name__], name, script, initiator)
    return ScriptPartner(name, script, initiator)


# ---- registrations ----

REGISTRATIONS = collections.defaultdict(list)  # program id -> connections
PENDING = collections.defaultdict(list)        # program id -> starters waiting for a WAITING registration
CONNS = {}


def waiting_registration(program):
    for c in REGISTRATIONS.get(program, []):
        if c.reg_state == "WAITING" and not c.dead:
            return c
    return None


def start_on_registration(program, starter):
    """Runs starter(reg) on a WAITING registration of the program, now or as
    soon as one waits."""
    with LOCK:
        reg = waiting_registration(program)
        if reg is not None:
            starter(reg)
        else:
            PENDING[program].append(starter)


def deliver_call(reg, conv, client_end):
    """SAP_REGTP on the registration: the server end of the conversation."""
    server_id = new_convid()
    server = End(conv, conn=reg, has_turn=False, convid=server_id)
    server.peer, client_end.peer = client_end, server
    conv.ends.append(server)
    reg.end = server
    reg.reg_state = "RUNNING"
    info2, data = 0, b""
    if ARGS.regtp_snc is not None:
        info2 = 0x20
        data = golden_snc(keyvalues([w for w in ARGS.regtp_snc.split(";") if w]))
    elif conv.snc:
        # The caller started the conversation with SNC: the call says so,
        # with the caller's SNC block (mode on; the names are the called
        # program's business).
        info2 = 0x20
        data = snc_block(mode=1)
    hdr = appc_header(207, 7, trace=ARGS.regtp_trace, info2=info2, conv=server_id, connidx=reg.connidx,
                      version=reg.answer_version())
    log(reg.n, "regtp conv=%s" % server_id.decode("latin-1"))
    reg.emit(hdr + data, rqtype=207)


def start_started(conn, convid, connidx):
    """A program the gateway started connects with the conversation id and
    the connection index of its argument vector: it is the called side, and
    the caller behind --partner acts first."""
    with LOCK:
        conv = Conversation(convid)
        own = End(conv, conn=conn, has_turn=False, convid=convid)
        partner = make_partner(convid.decode("latin-1"), ARGS.partner, True)
        caller = End(conv, partner=partner, has_turn=True, convid=convid)
        own.peer, caller.peer = caller, own
        partner.attach(caller)
        conv.ends += [caller, own]
        conn.end = own
        conn.connidx = connidx
        log(conn.n, "started conv=%s connidx=%d" % (convid.decode("latin-1"), connidx))
        partner.start()


def call_command(program, script):
    conv = Conversation(new_convid())
    partner = make_partner(conv.convid.decode("latin-1"), script, True)
    caller = End(conv, partner=partner, has_turn=True, convid=conv.convid)
    partner.attach(caller)
    conv.ends.append(caller)

    def starter(reg):
        deliver_call(reg, conv, caller)
        partner.start()

    start_on_registration(program, starter)


# ---- connections ----

class Conn:
    def __init__(self, sock, n):
        self.sock = sock
        self.n = n
        self.connidx = 40 + n
        self.kind = None
        self.program = None
        self.reg_state = None
        self.end = None
        self.prot = None
        self.tp = ""
        self.dead = False
        self.release = False
        self.sync_req_sent = False
        self.outq = collections.deque()
        self.outcv = threading.Condition()
        self.sender = threading.Thread(target=self.send_loop, daemon=True)
        self.sender.start()
        CONNS[n] = self

    def answer_version(self):
        return ARGS.answer_version if ARGS.answer_version is not None else ARGS.version

    # -- sending, in order, with the answer faults --

    def emit(self, packet, rqtype=None, raw=False):
        with self.outcv:
            self.outq.append((packet, rqtype, raw))
            self.outcv.notify()

    def send_loop(self):
        while True:
            with self.outcv:
                while not self.outq and not self.dead and not STOP.is_set():
                    self.outcv.wait(0.05)
                if self.dead or STOP.is_set():
                    return
                packet, rqtype, raw = self.outq.popleft()
            try:
                self.send_one(packet, rqtype, raw)
            except OSError:
                self.dead = True
                return

    def send_one(self, packet, rqtype, raw):
        if raw:
            send_packet(self.sock, packet)
            return
        if ARGS.answer_delay and rqtype is not None:
            time.sleep(ARGS.answer_delay / 1000.0)
        if rqtype is not None and rqtype in ARGS.hold and not self.release:
            log(self.n, "hold %s" % RQNAMES.get(rqtype, rqtype))
            wait_go(self)
        if ARGS.send_pings and rqtype in (9, 203, 207):
            count, gap = ARGS.send_pings
            for _ in range(count):
                send_packet(self.sock, appc_header(206, version=self.answer_version()))
                time.sleep(gap / 1000.0)
        if ARGS.ni_ping_before:
            send_packet(self.sock, PING)
        for k in range(ARGS.ping_before):
            ping = appc_header(206, version=self.answer_version()) + b"\x5a" * ARGS.ping_data
            split = ARGS.split_ping.get(rqtype)
            if k == 0 and split is not None and split < len(ping) and not self.release:
                self.sock.sendall(struct.pack(">I", len(ping)) + ping[:split])
                log(self.n, "split sent %d of %d" % (split, len(ping)))
                wait_go(self)
                self.sock.sendall(ping[split:])
                log(self.n, "split rest sent")
            else:
                send_packet(self.sock, ping)
        split = ARGS.split.get(rqtype)
        if split is not None and split < len(packet) and not self.release:
            self.sock.sendall(struct.pack(">I", len(packet)) + packet[:split])
            log(self.n, "split sent %d of %d" % (split, len(packet)))
            wait_go(self)
            self.sock.sendall(packet[split:])
            log(self.n, "split rest sent")
        else:
            send_packet(self.sock, packet)
        if rqtype == 214:
            self.release = False
            log(self.n, "cancel confirmed")

    def flood(self):
        def loop():
            ping = appc_header(206, version=self.answer_version())
            try:
                while not self.dead and not STOP.is_set():
                    send_packet(self.sock, ping)
                    time.sleep(0.001)
            except OSError:
                pass
        threading.Thread(target=loop, daemon=True).start()

    # -- answers --

    def answer(self, rqtype, cmrc=0, saprc=0, area=b"", data=b"", info=0, info3=0, conv=None):
        if rqtype in ARGS.stray_answer:
            stray = b"stray answer"
            log(self.n, "stray answer %s" % RQNAMES.get(rqtype, rqtype))
            self.emit(appc_header(rqtype, self.prot or 0, conv=b"99999999", area=area_rcv(2, len(stray), 1, 0),
                                  connidx=self.connidx, version=self.answer_version()) + stray, rqtype)
        if rqtype in ARGS.error_answer:
            rec = error_record("gateway says no", ARGS.error_saprc, "SAP-Gateway", "ascii")
            hdr = appc_header(rqtype, self.prot or 0, errlen=len(rec), info=0x10, cmrc=ARGS.error_cmrc,
                              saprc=ARGS.error_saprc, conv=conv or self.convid(), connidx=self.connidx,
                              version=self.answer_version())
            self.emit(hdr + rec, rqtype)
            return
        hdr = appc_header(rqtype, self.prot or 0, info=info, info3=info3, cmrc=cmrc, saprc=saprc,
                          conv=conv or self.convid(), area=area, connidx=self.connidx, version=self.answer_version())
        self.emit(hdr + data, rqtype)

    def convid(self):
        return self.end.convid if self.end is not None else b" " * 8

    def answer_receive(self, end, rqtype, data, dr, sr, rc):
        rl = len(data) + ARGS.lie_length
        extra = b""
        if ARGS.overlong:
            extra = b"\xee" * ARGS.overlong
            rl += ARGS.overlong
        info3, cp = (0x01, ARGS.conv_code_page.encode("latin-1")) if ARGS.conv_code_page else (0, b"")
        log(self.n, "answer %s rc=%d dr=%d rl=%d sr=%d data %d %s" % (RQNAMES.get(rqtype, rqtype), rc, dr, len(data),
                                                                  sr, len(data), data.hex()))
        self.answer(rqtype, cmrc=rc, area=area_rcv(dr, rl, sr, 1 if ARGS.rcv_rts else 0, cp), data=data + extra,
                    info3=info3, conv=end.convid)

    def answer_send(self, rqtype):
        """The acknowledgement of a synchronous send."""
        info = 0
        if ARGS.sync_req and not self.sync_req_sent:
            self.sync_req_sent = True
            info = 0x08
        rc = 0
        if self.end is not None and self.end.peer is not None and self.end.peer.closed:
            rc = 17
        self.answer(rqtype, cmrc=rc, area=struct.pack(">4xi20x", 1 if ARGS.rts else 0), info=info,
                    data=b"\xac" * ARGS.ack_data)

    # -- requests --

    def bad(self, field, got, want):
        log(self.n, "bad %s %s %s" % (field, got, want))

    def check_header(self, h, pkt):
        rqtype = h["type"]
        if h["version"] != ARGS.version:
            self.bad("hdr-version", h["version"], ARGS.version)
        if h["b3"] != 0 or h["b67"] != 0 or h["z12"] != b"\0" * 4 or h["z17"] != b"\0" * 13:
            self.bad("hdr-reserved", pkt[:HDR].hex(), "zero")
        if h["b45"] != 0xFFFF:
            self.bad("hdr-4-5", "%04x" % h["b45"], "ffff")
        if h["cmrc"] != 0 or h["saprc"] != 0:
            self.bad("hdr-rc", "%d/%d" % (h["cmrc"], h["saprc"]), "0/0")
        if h["errlen"] != 0 and not (h["info"] & 0x10):
            self.bad("hdr-errlen", h["errlen"], 0)
        # A start names the client's record; everything else has FF FF there.
        start = rqtype == 1 or (rqtype == 202 and not h["info2"] & 0x20)
        if not start and h["commidx"] != 0xFFFF:
            self.bad("hdr-commidx", h["commidx"], 0xFFFF)
        if rqtype in (1, 202) and h["connidx"] != 0xFFFF:
            self.bad("hdr-connidx", h["connidx"], 0xFFFF)
        elif h["connidx"] not in (0xFFFF, self.connidx):
            self.bad("hdr-connidx", h["connidx"], self.connidx)
        if self.prot is None and rqtype not in (209, 208, 210):
            self.prot = h["prot"]

    def handle(self, pkt):
        log(self.n, "packet %d %s" % (len(pkt), pkt.hex()))
        if len(pkt) < HDR:
            self.bad("request-length", len(pkt), HDR)
            return
        h = parse_header(pkt)
        rqtype = h["type"]
        if rqtype in ARGS.drop_on or rqtype in ARGS.reset_on:
            log(self.n, "drop on %s" % RQNAMES.get(rqtype, rqtype))
            if rqtype in ARGS.reset_on:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.dead = True
            self.sock.close()
            return
        self.check_header(h, pkt)
        conv = h["conv"].decode("latin-1")
        log(self.n, "rq %s conv=%s prot=%d info=0x%02x info2=0x%02x info3=0x%02x vector=0x%02x trace=%d "
                    "connidx=%d len=%d" % (RQNAMES.get(rqtype, rqtype), conv, h["prot"], h["info"], h["info2"],
                                           h["info3"], h["vector"], h["trace"], h["connidx"], len(pkt)))
        with LOCK:
            method = getattr(self, "rq_%d" % rqtype, None)
            if method is None:
                self.bad("rqtype", rqtype, "a request type a gateway reads")
                return
            if self.end is not None and rqtype not in (1, 209, 208, 210) and h["conv"] != self.end.convid:
                self.bad("conv", conv, self.end.convid.decode("latin-1"))
            method(h, pkt)

    def need_end(self, what):
        if self.end is None:
            self.bad("state", what, "a conversation")
            return False
        return True

    # registration
    def rq_209(self, h, pkt):  # SAP_ACCPTP
        if self.kind != "reg":
            self.bad("state", "accptp", "a registration")
            return
        a = struct.unpack(">I", h["area"][:4])[0]
        if a != HDR or len(pkt) != HDR or h["info"] != 1 or h["conv"] != b" " * 8:
            self.bad("accptp", "%d/%d/0x%02x/%s" % (a, len(pkt), h["info"], h["conv"]), "80/80/0x01/blank")
        if self.reg_state != "INIT":
            self.bad("accptp-state", self.reg_state, "INIT")
        self.reg_state = "WAITING"
        log(self.n, "waiting program=%s" % self.program)
        starters = PENDING.get(self.program)
        if starters:
            starters.pop(0)(self)

    def rq_210(self, h, pkt):  # SAP_UNACCPTP
        a = struct.unpack(">I", h["area"][:4])[0]
        if a != HDR or len(pkt) != HDR:
            self.bad("unaccptp", "%d/%d" % (a, len(pkt)), "80/80")
        # Nothing to give back in INIT: no accept is pending, no call runs.
        if self.reg_state not in ("WAITING", "RUNNING"):
            self.bad("unaccptp-state", self.reg_state, "WAITING or RUNNING")
        late = self.late_end()
        if self.end is not None:
            if h["conv"] != self.end.convid:
                self.bad("unaccptp-conv", h["conv"].decode("latin-1"), self.end.convid.decode("latin-1"))
            end_dealloc(self.end, 17)
            self.end = None
        log(self.n, "unaccptp state=%s" % self.reg_state)
        self.reg_state = "INIT"
        self.answer_late(late)

    def rq_208(self, h, pkt):  # SAP_UNREGTP
        log(self.n, "unregtp program=%s" % self.program)
        if self.end is not None:
            end_dealloc(self.end, 17)
            self.end = None
        self.unregister()

    def unregister(self):
        regs = REGISTRATIONS.get(self.program)
        if regs and self in regs:
            regs.remove(self)
        self.reg_state = None

    # client start
    def rq_1(self, h, pkt):  # INITIALIZE_CONVERSATION
        if len(pkt) != HDR + 268:
            self.bad("init-length", len(pkt), HDR + 268)
            return
        dest, lu8, tp8, letter, one = struct.unpack(">8s8s8scB2x", h["area"])
        p = pkt[HDR:]
        lu, _, user, _, addr, _, tp = struct.unpack(">128s16s12s40s4s4s64s", p)
        lu = lu.split(b"\0")[0]
        tp = tp.split(b"\0")[0]
        if one != 1:
            self.bad("init-73", one, 1)
        if not (h["info"] & 0x05 == 0x05):
            self.bad("init-info", "0x%02x" % h["info"], "0x05")
        if lu and lu8 != lu[:8].ljust(8, b" "):
            self.bad("init-lu8", lu8, lu[:8])
        if tp and tp8 != tp[:8].ljust(8, b" "):
            self.bad("init-tp8", tp8, tp[:8])
        if lu and not h["info2"] & 0x01:
            self.bad("init-info2", "0x%02x" % h["info2"], "0x01")
        self.tp = tp.decode("latin-1")
        self.kind = "client"
        conv = Conversation(new_convid())
        conv.snc = bool(h["info2"] & 0x20)
        self.end = End(conv, conn=self, has_turn=True, convid=conv.convid)
        conv.ends.append(self.end)
        log(self.n, "init conv=%s dest=%s lu=%s tp=%s letter=%s user=%s addr=%s trace=%d commidx=%d" % (
            conv.convid.decode("latin-1"), dest.decode("latin-1").rstrip(" "), lu.decode("latin-1"), self.tp,
            letter.decode("latin-1"), user.decode("latin-1").rstrip(" "),
            socket.inet_ntoa(addr) if h["info"] & 0x02 else "-", h["trace"], h["commidx"]))
        self.answer(1, cmrc=ARGS.init_rc)

    def rq_202(self, h, pkt):  # SAP_INIT
        if self.end is not None:
            self.bad("state", "sap_init", "a new conversation")
            return
        if len(pkt) < HDR + 268:
            self.bad("sapinit-length", len(pkt), ">= 348")
            return
        if h["info2"] & 0x20:
            self.snc_init(h, pkt)
        else:
            self.vinit(h, pkt)

    def init_params(self, h, block, n, req, snc):
        """The 268-byte block of a combined start, checked field by field; its
        LU, TP and user (the password stays out of every line)."""
        (lu, z128, user, pw, pwlen, uid, uidlen, sectype, bn, breq, addr, z200,
         tp) = struct.unpack(VINIT_FMT, block)
        lu = lu.split(b"\0")[0]
        tp = tp.split(b"\0")[0]
        _, lu8, tp8, letter, one = struct.unpack(">8s8s8scB2x", h["area"])
        if h["info"] != 0x05:
            self.bad("sapinit-info", "0x%02x" % h["info"], "0x05")
        if one != 1:
            self.bad("sapinit-73", one, 1)
        if letter not in b"CEFIR" or letter == b"":
            self.bad("sapinit-letter", letter, "C, E, F, I or R")
        if lu8 != (lu[:8].ljust(8, b" ") if lu else b"\0" * 8):
            self.bad("sapinit-lu8", lu8.hex(), lu[:8])
        if tp8 != (tp[:8].ljust(8, b" ") if tp else b"\0" * 8):
            self.bad("sapinit-tp8", tp8.hex(), tp[:8])
        if len(tp) > 63:
            self.bad("sapinit-tp", len(tp), "<= 63")
        if z128 != b"\0" * 16 or z200 != b"\0" * 4 or addr != b"\0" * 4:
            self.bad("sapinit-reserved", block.hex(), "zero at 128-143 and 196-203")
        if pwlen > 8 or pw[pwlen:] != b" " * (8 - pwlen):
            self.bad("sapinit-password", "length %d" % pwlen, "<= 8, blank-padded")
        if uidlen > 12 or uid[uidlen:] != b" " * (12 - uidlen):
            self.bad("sapinit-userid", uid.hex() + "/%d" % uidlen, "<= 12, blank-padded")
        if sectype > 2:
            self.bad("sapinit-sectype", sectype, "0-2")
        if bn != n:
            self.bad("sapinit-n", bn, n)
        if breq != req:
            self.bad("sapinit-req", breq, req)
        return (lu.decode("latin-1"), tp.decode("latin-1"), user.decode("latin-1").rstrip(" "), pwlen,
                uid[:uidlen].decode("latin-1"), uidlen, sectype, letter.decode("latin-1"))

    def vinit(self, h, pkt):
        """A combined start: INITIALIZE_CONVERSATION, ALLOCATE, the first data
        and, with F_V_RECEIVE, the receive."""
        block = pkt[-268:]
        data = pkt[HDR:-268]
        vector = h["vector"]
        receive = bool(vector & 0x08)
        req = struct.unpack(">I", block[192:196])[0]
        if not vector & 0x04 or vector & ~0x1C or (vector & 0x18) == 0x18:
            self.bad("sapinit-vector", "0x%02x" % vector, "0x04 with 0x08 or 0x10")
        if len(data) > 34048:
            self.bad("sapinit-data", len(data), "<= 34048")
        if receive and req > 34048:
            self.bad("sapinit-req", req, "<= 34048")
        lu, tp, user, pwlen, uid, uidlen, sectype, letter = self.init_params(
            h, block, len(data), req if receive else 0, False)
        if h["info2"] != (0x01 if lu else 0):
            self.bad("sapinit-info2", "0x%02x" % h["info2"], "0x01" if lu else "0x00")
        dest = h["area"][:8].decode("latin-1").rstrip(" ")
        if not dest or " " in dest or "\0" in dest:
            self.bad("sapinit-dest", h["area"][:8].hex(), "a destination, blank-padded")
        end = self.new_end(tp, False)
        log(self.n, "vinit conv=%s dest=%s lu=%s tp=%s letter=%s user=%s pwlen=%d uid=%s uidlen=%d sectype=%d n=%d "
                    "req=%d vector=0x%02x trace=%d commidx=%d data %s" % (
                        end.convid.decode("latin-1"), dest, lu, tp, letter, user, pwlen, uid, uidlen, sectype,
                        len(data), req, vector, h["trace"], h["commidx"], data.hex()))

        def go():
            if data:
                end_send(end, data, turn=receive)
            if receive:
                end_receive(end, req, 202)
            else:
                self.answer_send(202)

        self.reach_partner(end, 202, go)

    def snc_init(self, h, pkt):
        """The first token of an SNC start, with the start's parameters."""
        block = pkt[-268:]
        token = pkt[HDR:-268]
        offered = struct.unpack(">I", h["area"][:4])[0]
        if h["info2"] != 0x28:
            self.bad("snctoken-info2", "0x%02x" % h["info2"], "0x28")
        if h["vector"] != 0x0C:
            self.bad("snctoken-vector", "0x%02x" % h["vector"], "0x0c")
        if offered != 2048:
            self.bad("snctoken-offered", offered, 2048)
        if not token:
            self.bad("snctoken-token", 0, "a token")
        lu, tp, user, pwlen, uid, uidlen, sectype, letter = self.init_params(h, block, len(token), 2048, True)
        end = self.new_end(tp, True)
        log(self.n, "snctoken SAP_INIT t=%d offered=%d" % (len(token), offered))
        log(self.n, "snc-init conv=%s dest4=%s lu=%s tp=%s letter=%s user=%s pwlen=%d uid=%s uidlen=%d sectype=%d "
                    "t=%d req=%d" % (end.convid.decode("latin-1"), h["area"][4:8].decode("latin-1").rstrip(" "), lu,
                                     tp, letter, user, pwlen, uid, uidlen, sectype, len(token),
                                     struct.unpack(">I", block[192:196])[0]))

        def go():
            end_send(end, token, turn=True)
            end_receive(end, offered, 202)

        self.reach_partner(end, 202, go)

    def new_end(self, tp, snc):
        self.tp = tp
        self.kind = "client"
        conv = Conversation(new_convid())
        conv.snc = snc
        self.end = End(conv, conn=self, has_turn=True, convid=conv.convid)
        conv.ends.append(self.end)
        return self.end

    def reach_partner(self, end, rqtype, go):
        """Joins the conversation to its partner (a registration of the TP's
        program id, else the partner of --partner), then runs go."""
        if self.tp in REGISTRATIONS and REGISTRATIONS[self.tp]:
            log(self.n, "relay to program %s" % self.tp)
            conn = self
            timer = None

            def starter(reg):
                if timer is not None:
                    timer.cancel()
                deliver_call(reg, end.conv, end)
                go()

            def give_up():
                with LOCK:
                    if starter in PENDING[conn.tp]:
                        PENDING[conn.tp].remove(starter)
                        log(conn.n, "relay gave up")
                        conn.answer(rqtype, cmrc=1, saprc=677)

            pending = waiting_registration(self.tp) is None
            start_on_registration(self.tp, starter)
            if pending:
                # Started only once the call is pending: a timer that fired
                # first would find nothing to give up and leave the client
                # unanswered.
                timer = threading.Timer(ARGS.relay_wait, give_up)
                timer.daemon = True
                timer.start()
            return
        partner = make_partner(end.convid.decode("latin-1"), ARGS.partner)
        pend = End(end.conv, partner=partner, convid=end.convid)
        pend.peer, end.peer = end, pend
        partner.attach(pend)
        end.conv.ends.append(pend)
        go()
        partner.start()

    def rq_5(self, h, pkt):  # ALLOCATE
        if not self.need_end("allocate"):
            return
        end = self.end
        info3, area = 0, b""
        if ARGS.conv_code_page:
            info3, area = 0x01, area_rcv(0, 0, 0, 0, ARGS.conv_code_page.encode("latin-1"))
        if ARGS.alloc_rc:
            self.answer(5, cmrc=ARGS.alloc_rc, info3=info3, area=area)
            return
        self.reach_partner(end, 5, lambda: self.answer(5, info3=info3, area=area))

    def rq_13(self, h, pkt):  # SET_TP_NAME
        if len(pkt) != HDR + 64 or h["info"] != 0x04:
            self.bad("settp", "%d/0x%02x" % (len(pkt), h["info"]), "144/0x04")
        name8, n = struct.unpack(">8sI16x", h["area"])
        name = pkt[HDR:HDR + 64].decode("latin-1").rstrip(" ")
        if name8 != name[:8].encode("latin-1").ljust(8, b" "):
            self.bad("settp-name8", name8, name[:8])
        self.tp = name.split(" ")[0]
        log(self.n, "set tp=%s len=%d" % (name, n))

    def rq_15(self, h, pkt):  # SET_PARTNER_LU_NAME
        if len(pkt) != HDR + 144 or h["info"] != 0x04 or h["info2"] != 0x01:
            self.bad("setlu", "%d/0x%02x/0x%02x" % (len(pkt), h["info"], h["info2"]), "224/0x04/0x01")
        name8, n = struct.unpack(">8sI16x", h["area"])
        name = pkt[HDR:HDR + 128].decode("latin-1")
        if pkt[HDR + 128:HDR + 144] != b"\0" * 16:
            self.bad("setlu-rest", pkt[HDR + 128:HDR + 144].hex(), "zero")
        log(self.n, "set lu=%s len=%d" % (name.rstrip(" "), n))

    def rq_17(self, h, pkt):  # SET_SECURITY_PASSWORD
        pw, n = struct.unpack(">8sI16x", h["area"])
        if len(pkt) != HDR:
            self.bad("setpw-length", len(pkt), HDR)
        log(self.n, "set password len=%d" % n)

    def rq_19(self, h, pkt):  # SET_SECURITY_USER_ID
        user, n = struct.unpack(">12sI12x", h["area"])
        log(self.n, "set user=%s len=%d" % (user.decode("latin-1").rstrip(" "), n))

    def rq_21(self, h, pkt):  # SET_SECURITY_TYPE
        log(self.n, "set security type=%d" % struct.unpack(">I", h["area"][:4])[0])

    def rq_23(self, h, pkt):  # SET_CONVERSATION_TYPE
        log(self.n, "set conversation type=%d" % struct.unpack(">I", h["area"][:4])[0])

    def rq_25(self, h, pkt):  # EXTRACT_TP_NAME
        tp = self.tp.encode("latin-1")
        self.answer(25, area=area_len(len(tp)), data=tp)

    # data
    def rq_7(self, h, pkt):  # SEND_DATA
        self.send_request(h, pkt, True)

    def rq_8(self, h, pkt):  # ASEND_DATA
        self.send_request(h, pkt, False)

    def send_request(self, h, pkt, sync):
        n = struct.unpack(">I", h["area"][:4])[0]
        data = pkt[HDR:]
        if n != len(data):
            self.bad("send-length", n, len(data))
        if sync != bool(h["info"] & 0x01):
            self.bad("send-info", "0x%02x" % h["info"], "sync" if sync else "async")
        log(self.n, "data %d %s" % (len(data), data.hex()))
        if not self.need_end("send"):
            return
        end_send(self.end, data)
        if sync:
            self.answer_send(h["type"])

    def rq_9(self, h, pkt):  # RECEIVE
        n = struct.unpack(">I", h["area"][:4])[0]
        if len(pkt) != HDR or h["info"] != 0x01:
            self.bad("receive", "%d/0x%02x" % (len(pkt), h["info"]), "80/0x01")
        # A receive asks for at most 32000 bytes; an SNC frame may take 34048.
        limit = 34048 if h["info2"] & 0x08 else 32000
        if n > limit:
            self.bad("receive-length", n, "<= %d" % limit)
        log(self.n, "receive req=%d" % n)
        if not self.need_end("receive"):
            return
        end_receive(self.end, n, 9)

    def rq_203(self, h, pkt):  # SAP_SEND
        self.sap_send(h, pkt)

    def rq_204(self, h, pkt):  # ASAP_SEND
        self.sap_send(h, pkt)

    def sap_send(self, h, pkt):
        if h["info2"] & 0x20:
            self.snc_token(h, pkt)
            return
        if len(pkt) < HDR + 8:
            self.bad("sapsend-length", len(pkt), ">= 88")
            return
        # The parameter block ends the request, behind the data.
        n, req = struct.unpack(">II", pkt[-8:])
        data = pkt[HDR:-8]
        if n != len(data):
            self.bad("sapsend-n", n, len(data))
        if h["area"] != b"\0" * 28:
            self.bad("sapsend-area", h["area"].hex(), "zero")
        vector = h["vector"]
        sync = h["type"] == 203
        if sync != bool(h["info"] & 0x01) or not h["info"] & 0x04:
            self.bad("sapsend-info", "0x%02x" % h["info"], "0x05" if sync else "0x04")
        if not vector & 0x04 or vector & ~0x1C:
            self.bad("sapsend-vector", "0x%02x" % vector, "0x04 with 0x08 or 0x10")
        if vector & 0x08 and not sync:
            self.bad("sapsend-receive", "async", "sync")
        log(self.n, "sapsend n=%d req=%d vector=0x%02x data %s" % (n, req, vector, data.hex()))
        if not self.need_end("sap_send"):
            return
        end_send(self.end, data, turn=bool(vector & 0x08))
        if vector & 0x08:
            end_receive(self.end, req, h["type"])
        elif sync:
            self.answer_send(h["type"])

    def snc_token(self, h, pkt):
        """An SNC context-establishment token (SAP_SEND): header 10 = 0x28
        (GW_SNC_ACTIVE, SNC_INIT_PHASE), 30 = 0x05, 31 = 0x0C (send and
        receive), 48-51 the answer length offered (2048 by the sending side,
        34048 by the receiving side), 52-75 zero; then the token of t bytes
        and the 8-byte block: t and the answer length offered. t + 88 bytes
        in all. The token goes to the other side with the turn; the answer
        is what comes back, at most the length offered."""
        if len(pkt) < HDR + 8:
            self.bad("snctoken-length", len(pkt), ">= 88")
            return
        offered, rest = struct.unpack(">I24s", h["area"])
        n, req = struct.unpack(">II", pkt[-8:])
        token = pkt[HDR:-8]
        if h["info2"] != 0x28:
            self.bad("snctoken-info2", "0x%02x" % h["info2"], "0x28")
        if h["info"] != 0x05:
            self.bad("snctoken-info", "0x%02x" % h["info"], "0x05")
        if h["vector"] != 0x0C:
            self.bad("snctoken-vector", "0x%02x" % h["vector"], "0x0c")
        if rest != b"\0" * 24:
            self.bad("snctoken-area", h["area"].hex(), "offered length, then zero")
        if offered not in (2048, 34048):
            self.bad("snctoken-offered", offered, "2048 or 34048")
        if n != len(token) or len(pkt) != len(token) + 88:
            self.bad("snctoken-n", "%d/%d" % (n, len(pkt)), "%d/%d" % (len(token), len(token) + 88))
        if req != offered:
            self.bad("snctoken-req", req, offered)
        if not token:
            self.bad("snctoken-token", 0, "a token")
        log(self.n, "snctoken %s t=%d offered=%d" % (RQNAMES.get(h["type"]), len(token), offered))
        if not self.need_end("snctoken"):
            return
        if ARGS.snc_flood is not None:
            log(self.n, "snc flood %s" % RQNAMES.get(h["type"]))
            self.answer_receive(self.end, h["type"], ARGS.snc_flood + ARGS.snc_token_data, 2, 1, 0)
            return
        end_send(self.end, token, turn=True)
        end_receive(self.end, offered, h["type"])

    def rq_27(self, h, pkt):  # FLUSH
        log(self.n, "flush")

    def rq_205(self, h, pkt):  # SAP_SYNC
        if h["info"] != 0x01:
            self.bad("sync-info", "0x%02x" % h["info"], "0x01")
        self.answer(205)

    def rq_11(self, h, pkt):  # DEALLOCATE
        rc = 18
        if h["info"] & 0x10:
            rec = pkt[HDR:]
            if len(rec) != h["errlen"]:
                self.bad("errinfo-length", h["errlen"], len(rec))
            if h["prot"] != 3:
                self.bad("errinfo-prot", h["prot"], 3)
            f = error_fields(rec)
            if f is None:
                self.bad("errinfo-record", rec.hex(), "a record")
            else:
                # one line per report: a text of several lines is joined
                log(self.n, "errinfo %s | rc=%s | location=%s" % (f[2].replace("\n", " / "), f[3], f[15]))
            rc = 17
        elif len(pkt) != HDR:
            self.bad("dealloc-length", len(pkt), HDR)
        log(self.n, "dealloc rc=%d" % rc)
        late = self.late_end()
        if self.end is not None:
            end_dealloc(self.end, rc)
            if self.kind == "client":
                self.end = None
        self.answer_late(late)
        if ARGS.flood_after_dealloc:
            self.flood()

    def late_end(self):
        """The end whose receive is still pending, with --late-answer."""
        if ARGS.late_answer and self.end is not None and self.end.pending is not None:
            return self.end
        return None

    def answer_late(self, end):
        if end is None:
            return
        reqlen, rqtype = end.pending
        end.pending = None
        data = b"late answer"[:reqlen]
        log(self.n, "late answer %s" % RQNAMES.get(rqtype, rqtype))
        self.answer(rqtype, area=area_rcv(2, len(data), 0, 0), data=data, conv=end.convid)

    def rq_213(self, h, pkt):  # SAP_CANCEL
        kind = "hard" if h["info3"] == 0x04 else "soft" if h["info3"] == 0x08 else "?"
        if h["info"] != 0x01 or kind == "?":
            self.bad("cancel", "0x%02x/0x%02x" % (h["info"], h["info3"]), "0x01/0x04 or 0x08")
        log(self.n, "cancel %s" % kind)
        if self.end is not None and self.end.pending is not None:
            reqlen, rqtype = self.end.pending
            self.end.pending = None
            self.answer(rqtype, area=area_rcv(0, 0, 0, 0), conv=self.end.convid)
        # held answers of the canceled call go out now, the confirmation after them
        self.release = True
        with GO:
            GO.notify_all()
        if ARGS.cancel_no_confirm:
            for _ in range(ARGS.cancel_no_confirm):
                self.answer(9, area=area_rcv(0, 0, 0, 0))
            return
        self.answer(214, cmrc=10002)

    def rq_214(self, h, pkt):  # SAP_CANCELED
        log(self.n, "canceled confirmed by client")

    def close(self):
        self.dead = True
        with LOCK:
            if self.kind == "reg":
                self.unregister()
            if self.end is not None:
                end_dealloc(self.end, 17)
                self.end = None
        with self.outcv:
            self.outcv.notify()


def conversation_loop(sock, conn):
    while True:
        pkt = recv_packet(sock, conn.n)
        if pkt is None:
            log(conn.n, "closed")
            return
        if conn.dead:
            return
        conn.handle(pkt)
        if conn.dead:
            log(conn.n, "closed")
            return


def serve(sock, peer):
    with LOCK:
        NEXT_CONN[0] += 1
        n = NEXT_CONN[0]
    conn = None
    try:
        req = recv_packet(sock, n)
        if req is None:
            log(n, "closed")
            return
        log(n, "request %s" % req.hex())
        if mon_serve(sock, n, req):
            return
        if len(req) != 64:
            log(n, "bad request-length %d 64" % len(req))
            return
        ctype, host8, tp9 = req[1], "", ""
        if ctype in (3, 4, 11, 14, 16):
            ctype, host8, tp9 = check_request(n, req, peer)
        else:
            log(n, "probe type=%d" % ctype)
        if ARGS.datagram or ARGS.close_before_answer:
            return
        if ctype == 1:  # a check: nothing is answered
            drain(sock, n)
            return
        if ARGS.silent:
            STOP.wait()
            return
        if ARGS.ping:
            send_packet(sock, PING)
        ans = answer_block(ctype)
        send_packet(sock, ans)
        if ARGS.echo and len(ans) >= 64 and ARGS.rc == 0:
            back = recv_packet(sock, n)
            log(n, "echo ok" if back == ans else "echo bad %s" % (back or b"").hex())
        if ARGS.rc or len(ans) < 64:
            drain(sock, n)  # the client is to close the connection
            return
        program = None
        if ctype in (11, 14, 16):
            block = recv_packet(sock, n)
            if block is None:
                log(n, "closed")
                return
            program, reghost = check_register(n, block, host8, tp9, ctype != 11)
        if ctype in (14, 16):
            if ARGS.ping:
                send_packet(sock, PING)
            counts = struct.pack(">hhhh", *ARGS.counts)
            if ARGS.count_length is not None:
                counts = counts.ljust(ARGS.count_length, b"\0")[:ARGS.count_length]
            send_packet(sock, counts)
            drain(sock, n)
            return
        if ctype not in (3, 4, 11):
            drain(sock, n)
            return
        conn = Conn(sock, n)
        if ctype == 11:
            conn.kind = "reg"
            conn.program = program
            conn.reg_state = "INIT"
            conn.prot = 7
            with LOCK:
                REGISTRATIONS[program].append(conn)
            if program is not None:
                log(n, "registered host=%s program=%s" % (reghost, program))
        else:
            conn.kind = "client"
            convid = req[46:54]
            if convid.strip(b" \0"):
                start_started(conn, convid, struct.unpack(">H", req[56:58])[0])
        conversation_loop(sock, conn)
    except ConnectionResetError:
        log(n, "closed by reset")  # the client closed with the rest of an answer unread
    except OSError as e:
        if conn is None or not conn.dead:
            log(n, "error %s" % e)
    finally:
        if conn is not None:
            conn.close()
        try:
            sock.close()
        except OSError:
            pass


# ---- the datagram connect of old gateways ----

INTRUDERS = []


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
        for k, port in ((1, port1), (2, port2)):
            try:
                c = socket.create_connection(("127.0.0.1", port))
                log("dg", "connected %d" % k)
                threading.Thread(target=old_conn, args=(c, k), daemon=True).start()
            except OSError as e:
                log("dg", "connect %d failed %s" % (k, e))


def old_conn(sock, k):
    try:
        drain(sock, "dg%d" % k)
    except OSError:
        log("dg%d" % k, "closed by reset")


# ---- monitor half ----
#
# What a gateway does with monitor commands. A connection whose first packet
# is a SEND_CMD request (64 bytes, 0 = 2, 1 = 9) carries one command per such
# request: 2-12 the command block (0 the command, 1-2 a parameter big-endian,
# FF FF for none, 3-10 command data), 13-63 zero. The block is checked
# against what each command uses of it (transcript "bad mon-<field> ...").
# The commands that read something (MON_ANSWERED) get one answer packet, the
# others none. A connection whose first packet starts with "CONT" carries a
# parameter change: the 138-byte block (0-4 "CONT" and a zero byte, 5 = 2,
# 6-7 = 138 big-endian, 8-72 the name and 73-137 the value, each
# zero-terminated) is answered with 12 bytes ("CONT", 1 big-endian, two zero
# bytes, the result code big-endian).
#
# Switches:
#   --mon-answer CMD=BYTES  the answer to command CMD: hex:HEX, or fill:N (N
#                           bytes, byte i = i % 251). Without one:
#                           READ_STATISTIC fill:291, DELETE_CLIENT and
#                           DELETE_REMGW 5 zero bytes, the tables empty
#   --mon-disabled          the gateway's monitor is off: every answer empty
#   --mon-drop CMD:K        the first K requests of command CMD end their
#                           connection unanswered (a drop after the write)
#   --mon-hold CMD,...      answers to these commands wait for "go" on stdin
#   --mon-ping              an NI_PING before every answer
#   --mon-cont-rc N         result code of the CONT answer (default 0)
#   --mon-cont-answer KIND  short (8 bytes), eye (not "CONT"), kind (4-5 = 2),
#                           long (16 bytes), none (the connection closed
#                           unanswered)
# Transcript: "<conn> mon <NAME> param=<N|none> data=<hex> block=<hex>",
# "<conn> mon answer <NAME> <n>", "<conn> mon drop <NAME>", "<conn> mon hold
# <NAME>", "<conn> mon late <NAME>", "<conn> cont name=<..> value=<..>",
# "<conn> cont answer ok|<KIND>".

MON_CMDS = {1: "NOOP", 2: "DELETE_CONN", 3: "CANCEL_CONN", 4: "RST_SINGLE_ERR_CNT", 5: "RST_ALL_ERR_CNT",
            6: "INCREASE_TRACE", 7: "DECREASE_TRACE", 8: "READ_SEC_INFO", 9: "REFRESH_SEC_INFO",
            10: "READ_GWSYS_TBL", 11: "READ_CONN_TBL", 12: "READ_PROC_TBL", 13: "READ_CONN_ATTR",
            14: "READ_MEMORY", 15: "READ_REQ_BLK", 16: "ACT_STATISTIC", 17: "DEACT_STATISTIC",
            18: "READ_STATISTIC", 19: "RESET_STATISTIC", 20: "READ_PARAMETER", 25: "DUMP_NIBUFFER",
            26: "RESET_NIBUFFER", 27: "ACT_EXTPGM_TRACE", 28: "DEACT_EXTPGM_TRACE", 29: "ACT_CONN_TRACE",
            30: "DEACT_CONN_TRACE", 31: "RESET_TRACE", 32: "SUICIDE", 33: "READ_SEC_INFO2", 34: "CANCEL_REG_TP",
            35: "DUMP", 36: "READ_GWSYS_TBL2", 37: "CHANGE_PARAMETER", 38: "GET_CONN_PARTNER",
            39: "DELETE_CLIENT", 40: "DELETE_REMGW", 41: "DISCONNECT"}
# Commands that carry a parameter at 1-2; all others carry FF FF there.
MON_PARAM = {2, 3, 4, 10, 13, 15, 29, 30, 35, 36, 39, 40}
# Bytes of 3-10 a command uses (the dump: action and destination; the
# partner query: a conversation id); the rest are zero.
MON_DATA = {35: 3, 38: 8}
MON_ANSWERED = {8, 10, 11, 12, 13, 14, 15, 18, 20, 33, 35, 36, 38, 39, 40}
MON_DROPS = [None]


def mon_answer_arg(s):
    cmd, answer = s.split("=", 1)
    kind, value = answer.split(":", 1)
    if kind == "hex":
        return int(cmd, 0), bytes.fromhex(value)
    if kind == "fill":
        return int(cmd, 0), bytes(i % 251 for i in range(int(value)))
    raise argparse.ArgumentTypeError("an answer is hex:HEX or fill:N")


def mon_drop_arg(s):
    cmd, k = s.split(":")
    return int(cmd, 0), int(k)


def monitor_args(p):
    p.add_argument("--mon-answer", type=mon_answer_arg, action="append", default=[])
    p.add_argument("--mon-disabled", action="store_true")
    p.add_argument("--mon-drop", type=mon_drop_arg, action="append", default=[])
    p.add_argument("--mon-hold", type=lambda s: [int(x, 0) for x in s.split(",") if x], default=[])
    p.add_argument("--mon-ping", action="store_true")
    p.add_argument("--mon-cont-rc", type=int, default=0)
    p.add_argument("--mon-cont-answer", choices=["short", "eye", "kind", "long", "none"])


def mon_answer(cmd):
    if ARGS.mon_disabled:
        return b""
    answer = None
    for c, data in ARGS.mon_answer:
        if c == cmd:
            answer = data
    if answer is not None:
        return answer
    if cmd == 18:
        return bytes(i % 251 for i in range(291))
    if cmd in (39, 40):
        return bytes(5)
    return b""


def mon_take_drop(cmd):
    with LOCK:
        if MON_DROPS[0] is None:
            MON_DROPS[0] = collections.Counter()
            for c, k in ARGS.mon_drop:
                MON_DROPS[0][c] += k
        if MON_DROPS[0][cmd] > 0:
            MON_DROPS[0][cmd] -= 1
            return True
        return False


def mon_wait_go():
    with GO:
        while GO_TOKENS[0] == 0 and not STOP.is_set():
            GO.wait(0.1)
        if GO_TOKENS[0] > 0:
            GO_TOKENS[0] -= 1


def mon_command(sock, n, req):
    """One SEND_CMD request; False when the connection is to end."""
    if len(req) != 64 or req[0] != 2 or req[1] != 9:
        log(n, "bad mon-request %s 64 bytes, 02 09" % req.hex())
        return True
    block = req[2:13]
    cmd, param, data = struct.unpack(">BH8s", block)
    name = MON_CMDS.get(cmd, str(cmd))
    log(n, "mon %s param=%s data=%s block=%s" % (name, "none" if param == 0xFFFF else param, data.hex(),
                                                 block.hex()))
    if req[13:] != bytes(51):
        log(n, "bad mon-tail %s zero" % req[13:].hex())
    if cmd not in MON_CMDS:
        log(n, "bad mon-command %d 1-41" % cmd)
    if cmd not in MON_PARAM and param != 0xFFFF:
        log(n, "bad mon-param %d none" % param)
    used = MON_DATA.get(cmd, 0)
    if data[used:] != bytes(8 - used):
        log(n, "bad mon-data %s zero" % data[used:].hex())
    if mon_take_drop(cmd):
        log(n, "mon drop %s" % name)
        return False
    if cmd not in MON_ANSWERED:
        return True
    answer = mon_answer(cmd)
    if cmd in ARGS.mon_hold:
        log(n, "mon hold %s" % name)
        mon_wait_go()
        log(n, "mon late %s" % name)
    if ARGS.mon_ping:
        send_packet(sock, PING)
    send_packet(sock, answer)
    log(n, "mon answer %s %d" % (name, len(answer)))
    return True


def mon_cont(sock, n, blk):
    """A parameter change on a connection of its own."""
    if len(blk) != 138:
        log(n, "bad cont-length %d 138" % len(blk))
    head = blk[:8].ljust(8, b"\0")
    eye, kind, length = struct.unpack(">5sBH", head)
    if eye != b"CONT\0":
        log(n, "bad cont-eye %s 434f4e5400" % eye.hex())
    if kind != 2:
        log(n, "bad cont-kind %d 2" % kind)
    if length != 138:
        log(n, "bad cont-size %d 138" % length)
    texts = []
    for what, field in (("name", blk[8:73]), ("value", blk[73:138])):
        if b"\0" not in field:
            log(n, "bad cont-%s %s zero-terminated" % (what, field.hex()))
        texts.append(field.split(b"\0")[0].decode("latin-1"))
    log(n, "cont name=%s value=%s" % tuple(texts))
    how = ARGS.mon_cont_answer
    if how == "none":
        log(n, "cont answer none")
        log(n, "closed")
        return
    ans = struct.pack(">4sHHi", b"CONT", 1, 0, ARGS.mon_cont_rc)
    if how == "short":
        ans = ans[:8]
    elif how == "eye":
        ans = b"TNOC" + ans[4:]
    elif how == "kind":
        ans = ans[:4] + struct.pack(">H", 2) + ans[6:]
    elif how == "long":
        ans += bytes(4)
    send_packet(sock, ans)
    log(n, "cont answer %s" % (how or "ok"))
    drain(sock, n)


def mon_serve(sock, n, first):
    """Serves a monitor connection whole; False for a connection of another kind."""
    if first[:4] == b"CONT":
        mon_cont(sock, n, first)
        return True
    if len(first) != 64 or first[:2] != b"\x02\x09":
        return False
    req = first
    while req is not None:
        if not mon_command(sock, n, req):
            log(n, "closed")
            return True
        req = recv_packet(sock, n)
    log(n, "closed")
    return True


# ---- control ----

CALL_NO = [0]


def control(line):
    # Blanks and tabs part the words; a no-break space (0xA0) or NEL (0x85)
    # in a name is part of the name.
    words = [w for w in line.replace("\t", " ").split(" ") if w]
    if not words:
        return
    log("ctl", line)
    cmd = words[0]
    if cmd == "go":
        with GO:
            GO_TOKENS[0] += 1
            GO.notify_all()
    elif cmd == "call":
        CALL_NO[0] += 1
        script = words[2] if len(words) > 2 else "s:%s,t,d" % ("request %d" % CALL_NO[0]).encode().hex()
        call_command(words[1], script)
    elif cmd == "canctp":
        with LOCK:
            for reg in list(REGISTRATIONS.get(words[1], [])):
                reg.emit(appc_header(211, 7, version=reg.answer_version(), connidx=reg.connidx), rqtype=211)
                reg.unregister()
    elif cmd == "dropreg":
        with LOCK:
            for reg in list(REGISTRATIONS.get(words[1], [])):
                log(reg.n, "dropped")
                reg.unregister()
                reg.dead = True
                try:
                    reg.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
    elif cmd == "niping":
        with LOCK:
            for reg in REGISTRATIONS.get(words[1], []):
                reg.emit(PING, raw=True)
                log(reg.n, "niping sent")
    else:
        log("ctl", "unknown command %s" % cmd)


def golden(args):
    what = args[0]
    if what == "request":
        ctype, addr, tp, cp, host, convid, connidx = args[1:8]
        print(conn_request(int(ctype), addr, tp, cp, host, convid, int(connidx)).hex())
    elif what == "register":
        print(reg_block(args[1], args[2]).hex())
    elif what == "error":
        print(error_record(args[1], int(args[2]), args[3], args[4]).hex())
    elif what == "appc":
        print(golden_appc(keyvalues(args[1:])).hex())
    elif what == "snc":
        print(golden_snc(keyvalues(args[1:])).hex())
    else:
        raise SystemExit("unknown golden block " + what)


def types(s):
    return [int(x, 0) for x in s.split(",") if x]


def main():
    global ARGS, TRANSCRIPT
    p = argparse.ArgumentParser(description="fake SAP gateway")
    monitor_args(p)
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
    p.add_argument("--info-length", type=int)
    p.add_argument("--wp-pid", type=int, default=4711)
    p.add_argument("--ping", action="store_true")
    p.add_argument("--partner", default="echo")
    p.add_argument("--relay-wait", type=float, default=10.0)
    p.add_argument("--regtp-trace", type=int, default=0)
    p.add_argument("--regtp-snc")
    p.add_argument("--answer-version", type=int)
    p.add_argument("--conv-code-page")
    p.add_argument("--rts", action="store_true")
    p.add_argument("--rcv-rts", action="store_true")
    p.add_argument("--snc-flood", type=bytes.fromhex)
    p.add_argument("--snc-token-data", type=bytes.fromhex, default=b"")
    p.add_argument("--sync-req", action="store_true")
    p.add_argument("--alloc-rc", type=int, default=0)
    p.add_argument("--init-rc", type=int, default=0)
    p.add_argument("--error-answer", type=types, default=[])
    p.add_argument("--error-cmrc", type=int, default=20)
    p.add_argument("--error-saprc", type=int, default=236)
    p.add_argument("--hold", type=types, default=[])
    p.add_argument("--split", action="append", default=[])
    p.add_argument("--ping-before", type=int, default=0)
    p.add_argument("--ping-data", type=int, default=0)
    p.add_argument("--split-ping", action="append", default=[])
    p.add_argument("--ni-ping-before", action="store_true")
    p.add_argument("--overlong", type=int, default=0)
    p.add_argument("--lie-length", type=int, default=0)
    p.add_argument("--drop-on", type=types, default=[])
    p.add_argument("--reset-on", type=types, default=[])
    p.add_argument("--flood-after-dealloc", action="store_true")
    p.add_argument("--ack-data", type=int, default=0)
    p.add_argument("--cancel-no-confirm", type=int, default=0)
    p.add_argument("--answer-delay", type=int, default=0)
    p.add_argument("--send-pings", type=lambda s: [int(x) for x in s.split(":")])
    p.add_argument("--late-answer", action="store_true")
    p.add_argument("--stray-answer", type=types, default=[])
    ARGS = p.parse_args()
    if ARGS.golden:
        golden(ARGS.golden)
        return
    ARGS.split = dict((int(t, 0), int(k)) for t, k in (s.split(":") for s in ARGS.split))
    ARGS.split_ping = dict((int(t, 0), int(k)) for t, k in (s.split(":") for s in ARGS.split_ping))
    if ARGS.transcript:
        TRANSCRIPT = open(ARGS.transcript, "a", encoding="latin-1", errors="backslashreplace")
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
    for line in sys.stdin.buffer:
        control(line.decode("latin-1").strip(" \t\r\n"))
    STOP.set()


if __name__ == "__main__":
    main()
