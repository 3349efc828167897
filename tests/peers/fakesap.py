#!/usr/bin/env python3
"""Scripted SAP system behind the fake gateway (Python 3 standard library and
the item codec tests/src/krn/rfc/rfcitems.py, which was written from the item
layout, never from the engine's code).

It speaks the two SAPconnect roads as the SAP side:

  caller   SAP calls SX_OBJECT_RECEIVE on a registered program: the partner
           of a "call PROGRAM sap,..." control command of fakegw.py. One
           message: identification items (protocol flags 0x020B, so with
           0x0200: "end the conversation after the answer"), logon items,
           the call with RECEIVE_INFO, DOCUMENT_DATA, SYSTEM_DATA and the
           seven tables (tables of 8000 bytes and more LZ-compressed when that
           saves room), the end item; then it passes the turn and reads the
           answer: the RECEIVERS rows (or an exception, a system failure), the
           0x0331 confirmations of its delta objects or 0x0337. With 0x0200 it
           expects the program to deallocate; the next call is a new
           conversation (a new "call" command). Without 0x0200 ("no200") it
           sends the following calls ("calls=N") on the same conversation and
           confirms the answer's delta objects at the start of the next call.
  called   SAP as the system that Tarvex calls: the partner of a client
           conversation (fakegw.py --partner sap,...). It strips the 12-byte
           EBCDIC R/3 header of the first message, reads identification,
           logon and call items, and serves the call by its function name:
             SX_OBJECT_STATUS_RECEIVE  its own identification, 0x0500, the
                 0x0331 confirmations of the client's delta objects (or
                 0x0337 and every table back whole), the end item; or an
                 exception, a system failure, or a deallocation whose data
                 is a "FREE" text in EBCDIC (options below);
             RFCPING, RFC_PING, RFC_SYSTEM_INFO,
             SUSR_USER_CHANGE_PASSWORD_RFC  the checks of a client's logon
                 (below);
             RFC_GET_STRUCTURE_DEFINITION  TABNAME one of the nine SAPconnect
                 structures: TABLENGTH (its length) and FIELDS, one 80-byte
                 row per field (TABNAME and FIELDNAME 30 characters each,
                 POSITION, OFFSET, INTLENGTH and DECIMALS as 4-byte integers
                 in its own byte order, EXID the type letter, 3 filler
                 bytes); any other name: the exception NOT_FOUND;
             any other function  a system failure 'Function module "F" not
                 found'.
           Before its answer it may call RFC_PING back and send internal
           steps (callbacks=N, steps=N).

Options, after "sap", separated by ",":
  rows=N        receivers in the call (default 2)
  doc=N         bytes of the document in CONTENTS_BIN (default 600)
  txt=N         lines of CONTENTS_TXT (default 3)
  seed=N        seed of the generated contents (default 1)
  nolz          never LZ-compress a table
  nodelta       caller: 0x0337 in the call and no delta objects;
                called: 0x0337 in the answer and the tables back whole
  no200         protocol flags 0x000B (the program keeps the conversation)
  calls=N       caller without 0x0200: N calls on one conversation
  bye[=MS]      caller without 0x0200: once the answer of its last call is
                in, it ends the conversation normally (18), as such a
                partner does when it has no more calls ("sap bye"); with MS,
                that many milliseconds after the answer came (a caller that
                thinks a while, then hangs up), unless the conversation has
                ended by then
  be            big-endian integers and code page 0100 (EBCDIC character data)
  split         the call goes out as two records, the function name not in
                the first
  silent        never send anything (the other side waits into its time-out)
  drop          caller: half the call, then an abnormal deallocation;
                called: half the answer, then an abnormal deallocation
  exception=E   called: raise E
  sysfail=T     called: a system failure with the text T ("_" for blanks)
  free=T        called: deallocate with "FREE" + 8 blanks + T in EBCDIC
  user=U client=C lang=L   caller's logon items (default TARVEXRFC 000 E)
  nologon       caller: its first call carries no logon items (user,
                client, language, session)
  noident       caller: its first call carries no identification items
                (header, protocol flags, address, type, releases, host,
                destination): the program learns nothing of its byte order
                or code page
  reccp=NNNN    its identification also recommends the code page NNNN
                (item 0x0015, the four digits as values 0 to 9)
  function=F    caller: the function to call (default SX_OBJECT_RECEIVE)
  bare          caller: the call carries no SAPconnect document
  nodocs        caller: a SAPconnect call whose PACKING_LIST, CONTENTS_BIN,
                CONTENTS_TXT, OBJECT_HEADER and OBJECT_PARB are empty (the
                receivers and records as ever): a call with nothing to send
  arg=NAME:V    caller: a character parameter NAME with the value V (may be
                given more than once; implies bare)
  xarg=NAME:HEX caller: a character parameter NAME whose value is given in
                hex (any characters, blanks and commas too; implies bare)
  iarg=NAME:N   caller: a 4-byte integer parameter NAME in its own byte
                order (implies bare)
  hexarg=NAME:H caller: a character parameter NAME whose bytes are given in
                hex and sent as they are, not converted to SAP's code page
                (implies bare)
  table=NAME:L  caller: an empty table NAME of L-byte lines (implies bare)
  pingin=N      caller: the tables of RFC_PING2: PINGIN with N lines of the
                load test ("%03d12345678901234", 1 in the first line and n-1
                modulo 1000 in line n) and an empty PINGOUT; the answer's
                PINGOUT is compared with what was sent (implies bare)
  pingbad=K     caller: line K of PINGIN breaks the pattern in its last
                character
  host=H        caller: the host item of its identification (default
                sapsrv_FAK_00: host, system id and number)
  callbacks=N   called: before its answer SAP calls RFC_PING back N times,
                each on its own turn, and reads each answer (also before
                the answers of the checks of a client's logon)
  steps=N       called: before its answer, N messages of the internal step
                0x0506 alone
  commid=HEX    caller: the Comm_id of RECEIVE_INFO, given in hex (any
                bytes, blank-padded), in place of the generated one
  doctype=HEX   caller: the Doc_type of the last packing-list row, given in
                hex (any bytes, blank-padded)
  dropafter=MS  caller: as drop, but the deallocation comes MS milliseconds
                after the half call (the program has begun to read it)
  hangup[=MS]   caller: the whole call, then an abnormal deallocation MS
                milliseconds later (default at once), whatever the answer is
                doing by then (a caller that gives up)
  failreports=N called: the first N calls of SX_OBJECT_STATUS_RECEIVE of this
                gateway run (counted across conversations) are refused with
                the system failure "Report refused"
  dropreports=N called: the first N calls of SX_OBJECT_STATUS_RECEIVE of this
                gateway run get half an answer and an abnormal deallocation
                (the connection breaks under the report), as drop
  onlyto=R      called: silent, drop, free, exception and sysfail hold only
                for the status reports whose first RECEIVERS row names the
                receiver R ("_" for blanks); every other report is taken.
                Given more than once, they hold for each receiver named
  slowreports=MS called: the answer to each SX_OBJECT_STATUS_RECEIVE goes out
                MS milliseconds after the call came ("sap slow MS"), as a
                busy system's does; the gateway serves everything else
                meanwhile
  holdreports   called: the answer to each SX_OBJECT_STATUS_RECEIVE waits
                for a "go" control line of the gateway ("sap held"; one
                answer a "go")
  callat=N:P    called: when the N-th SX_OBJECT_STATUS_RECEIVE of this gateway
                run (counted across conversations) comes, SAP also calls the
                registered program P, as the control line "call P sap,rows=1"
                does ("sap calls P"): a call that arrives while reports flow
  xml=N         caller: the call also carries an XML parameter document of
                N bytes after its three parameters: 0x3C02, the text in
                plain chunks (0x3C05) of 16000 bytes, 0x3C02; the text is
                "<XMLDOC>", the letters a to z over and over, "</XMLDOC>"
  txtfile=PATH  caller: a document given as a file, sent as text: its bytes
                as they are, cut into the 255-character lines of
                CONTENTS_TXT (the last one blank-padded), with a packing-list
                row (Transf_bin blank, Doc_size its length in bytes, Doc_type
                its name's extension in capitals, "TXT" without one). SAP
                sends text in its own code page: give a file in Latin-1 (or
                any bytes; with "be" they are sent as EBCDIC)
  binfile=PATH  caller: a document given as a file, sent as bytes in the
                255-byte lines of CONTENTS_BIN (the last one zero-filled),
                with a packing-list row (Transf_bin "X", Doc_type as above,
                "BIN" without an extension). txtfile and binfile may be given
                more than once, and together: the call then carries exactly
                these documents, in the order given, in place of the
                generated one. PATH holds no "," and no blank
  to=R          caller: a receiver R (Receiver and Fax; "_" stands for a
                blank), in place of the generated ones; may be given more
                than once (rows then plays no part)
  summary       a printable line of what SAP got, beside the transcript
                lines: the caller one "sap summary receiver <i> Receiver=".."
                Code=".." Msgv1=".." Msgv4=".."" per answered RECEIVERS row;
                the called system one "sap summary report Reply_to=".."
                Receiver=".." Code=".." Msgv1=".." Msgv2=".." Msgv3=".."
                Msgv4=".." answer=accepted|refused" per row of each
                SX_OBJECT_STATUS_RECEIVE it received. Values without their
                blank padding, in double quotes; '"', a backslash and every
                byte outside printable ASCII as \\xHH

SAPGUI set-up of a client (called side): SYSTEM_RFC_VERSION_3_INIT and
SYSTEM_INVISIBLE_GUI are answered empty (their parameters are logged as
"sap param" lines).
  startgui=HEX  before it answers SYSTEM_RFC_VERSION_3_INIT, SAP asks the
                client for a SAPGUI: it calls RFC_START_GUI back with STGUICMD
                (the value in hex), SYSID and SYSNR (4-byte integer), and
                reads the answer
  sysid=S sysnr=N   SYSID and SYSNR of that call (default T01 and 3)
  guicall=F     the function of that call back (default RFC_START_GUI)
  v3fail=T      SYSTEM_RFC_VERSION_3_INIT is answered with a system failure T
                ("_" for blanks)

Checks of a client's logon (called side; see serve_logon_checks): RFCPING
and RFC_PING are answered empty, RFC_SYSTEM_INFO with its RFCSI_EXPORT
record, SUSR_USER_CHANGE_PASSWORD_RFC by changing the password.
  refuse=T      the first message's logon is refused: a system failure with
                the text T ("_" for blanks; "refuse" alone: "Name or password
                is incorrect (repeat logon)"), then the conversation ends
  refusekey=K   the refusal also carries K as its error key (0x0403)
  pwexpired     the answer to the first message says the password expired
  norelease     the first answer carries no release and no kernel release
  kernel=K      the kernel release sent (default 46D)
  release=R     the release sent (default 46D); below 4 (31I) the rows of
                RFC_GET_STRUCTURE_DEFINITION are those of an old system:
                names of 10 characters, 40-byte lines
  chpwfail=E    SUSR_USER_CHANGE_PASSWORD_RFC raises E

Transcript lines (each prefixed with the conversation id, all starting
"sap "): "sap send call <function> bytes=<n> records=<k>", "sap send xml
bytes=<n> chunks=<k>", "sap sent record
<n> <hex>", "sap r3header <hex>" (or "sap bad r3header <hex>"), "sap ident
type=.. release=.. kernel=.. flags=0x.. int=.. float=.. cp=.. host=..
dest=..", "sap logon user=.. client=.. lang=.. password=none|clear|scrambled"
(never the password), "sap call <function>", "sap logon refused", "sap
checks answered <function>", "sap changepass user=.. old=.. new=.. form=..
" (each password as the first 16 hex digits of its SHA-256, never itself),
"sap logon ticket <digest>", "sap logon ticket requested", "sap param <NAME> <n> <hex>",
"sap table <NAME> count=.. linelen=.. form=plain|short|lz obj=..", "sap row
<NAME> <i> <hex>", "sap receiver <i> fax=.. retrn_code=.. receiver=..",
"sap answer", "sap got param <NAME> <n> <hex>" and "sap export <NAME> <n>
<hex>" (a parameter of the answer), "sap ping2 pingout=<n> same=yes|no",
"sap confirm <obj>", "sap withdrawn <obj>", "sap deltas off",
"sap exception <E>", "sap sysfailure <text>", "sap aborted key=<K>
text=<T>" (an answer that is the program's abort), "sap message <class>
<type> <number> <text>", "sap structure <NAME> fields=N length=L", "sap
structure <NAME> not found", "sap callback <i> sent", "sap callback <i>
answered", "sap callback <i> param <NAME> <n> <hex>", "sap callback <i>
aborted key=<K> text=<T>", "sap callback <i> exception <E>", "sap gui
set-up answered <function>", "sap step sent", "sap hangup", "sap bye", "sap end", "sap unconfirmed
<obj>", "sap dealloc rc=N after answer|before answer", "sap turn", "sap bad
<what>".

Offline forms for tests without a gateway:
  fakesap.py call [OPTIONS]      prints "param NAME HEX" and "row TABLE HEX"
                                 lines of what the call carries, then
                                 "record HEX" for each record sent
  fakesap.py answer [OPTIONS]    decodes an SX_OBJECT_RECEIVE answer (hex on
                                 standard input), prints the transcript lines
  fakesap.py serve [OPTIONS]     decodes a call (hex on standard input),
                                 prints the transcript lines, then "callback
                                 HEX" for each callback and "step HEX" for
                                 each internal step, then "answer HEX" (or
                                 "free HEX" for a deallocation text, "refused
                                 HEX" for a refused logon)
OPTIONS as above, without the leading "sap".
"""

import hashlib
import os
import random
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "krn", "rfc"))
import rfcitems as ri  # noqa: E402

FAILKEY = 0x0403          # the key of a failure or an abort
REPORTS_REFUSED = [0]     # status calls refused so far (failreports)
REPORTS_DROPPED = [0]     # status calls broken off so far (dropreports)
REPORTS_SEEN = [0]        # status calls come so far (callat)
MSGV1, MSGV2, MSGV3, MSGV4 = 0x0411, 0x0412, 0x0413, 0x0414
MSGCLASS, MSGTYPE, MSGNUMBER = 0x0415, 0x0416, 0x0417
R9 = 0x0506                # an internal step in place of the answer

R3HEADER = "RFC000000000".encode("cp500")
R3HEADER_TRACE = "RFC00000000T".encode("cp500")
OFFER = 0x020B

# The SAPconnect structures: (field, RFC type letter, length); C text, D date,
# T time, X bytes, N digits. Only the lengths and the order make the wire
# form; the names serve the transcript.
SXRECINFI1 = [("Comm_id", "C", 964), ("Sender", "C", 1215), ("Adr_type", "C", 4), ("Reply_to", "C", 964),
              ("Send_date", "D", 8), ("Send_time", "T", 6), ("Creat_date", "D", 8), ("Creat_time", "T", 6),
              ("Snd_viname", "C", 30)]
SXDOCCHGI1 = [("Obj_name", "C", 12), ("Obj_descr", "C", 50), ("Obj_langu", "C", 1), ("Obj_sort", "C", 10),
              ("Obj_expdat", "D", 8), ("Sensitivty", "C", 1), ("Obj_prio", "C", 1), ("No_change", "C", 1),
              ("Priority", "C", 1), ("Expiry_dat", "D", 8), ("Proc_type", "C", 1), ("Proc_name", "C", 30),
              ("Proc_syst", "C", 10), ("Proc_clint", "C", 3), ("Skip_scren", "C", 1), ("To_do_out", "C", 1),
              ("Free_del", "C", 1), ("Doc_size", "C", 12), ("Sta_time", "T", 6), ("Sta_date", "D", 8),
              ("End_time", "T", 6), ("End_date", "D", 8)]
SXSYSDATI1 = [("Node", "C", 6), ("Version", "C", 4)]
SXEXTRECI1 = [("Receiver", "C", 1215), ("Adr_typ", "C", 4), ("Copy_list", "C", 1), ("Express", "C", 1),
              ("Copy", "C", 1), ("Blind_copy", "C", 1), ("No_forward", "C", 1), ("No_print", "C", 1),
              ("To_answer", "C", 1), ("To_do_expl", "C", 1), ("To_do_grp", "C", 1), ("Com_type", "C", 6),
              ("Lfdnr", "C", 3), ("Fax", "C", 30), ("Country", "C", 3), ("Spool_id", "C", 5),
              ("Notif_del", "C", 1), ("Notif_read", "C", 1), ("Notif_ndel", "C", 1), ("Sap_body", "C", 1),
              ("Rec_date", "D", 8), ("Retrn_code", "C", 4), ("Visname", "C", 30), ("Proctime", "T", 6),
              ("Procdate", "D", 8), ("Tnef", "C", 1), ("Mime", "C", 1), ("Uuencode", "C", 1), ("Code", "C", 3),
              ("Msgv1", "C", 50), ("Msgv2", "C", 50), ("Msgv3", "C", 50), ("Msgv4", "C", 50)]
SXPCKLSTI1 = [("Transf_bin", "C", 1), ("Head_start", "N", 15), ("Head_num", "N", 15), ("Body_start", "N", 15),
              ("Body_num", "N", 15), ("Doc_type", "C", 3), ("Obj_name", "C", 12), ("Obj_descr", "C", 50),
              ("Obj_langu", "C", 1), ("Doc_size", "C", 12), ("Mess_type", "C", 4), ("Iso_langu", "C", 2)]
SXLISTI1 = [("Line", "X", 255)]
SOLISTI1 = [("Line", "C", 255)]
SOPARAI1 = [("Name", "C", 8), ("Option", "C", 4), ("Low", "C", 40), ("High", "C", 40)]
SOPARBI1 = [("Name", "C", 30), ("Value", "C", 255)]

# The nine structures by their dictionary names.
STRUCTURES = {"SXRECINFI1": SXRECINFI1, "SXDOCCHGI1": SXDOCCHGI1, "SXSYSDATI1": SXSYSDATI1,
              "SXEXTRECI1": SXEXTRECI1, "SXPCKLSTI1": SXPCKLSTI1, "SXLISTI1": SXLISTI1, "SOLISTI1": SOLISTI1,
              "SOPARAI1": SOPARAI1, "SOPARBI1": SOPARBI1}

PARAMS = [("RECEIVE_INFO", SXRECINFI1), ("DOCUMENT_DATA", SXDOCCHGI1), ("SYSTEM_DATA", SXSYSDATI1)]
TABLES = [("RECEIVERS", SXEXTRECI1), ("PACKING_LIST", SXPCKLSTI1), ("CONTENTS_BIN", SXLISTI1),
          ("CONTENTS_TXT", SOLISTI1), ("OBJECT_HEADER", SOLISTI1), ("OBJECT_PARA", SOPARAI1),
          ("OBJECT_PARB", SOPARBI1)]
STRUCTS = dict(PARAMS + TABLES)


def size(fields):
    return sum(f[2] for f in fields)


def offset(fields, name):
    off = 0
    for f in fields:
        if f[0] == name:
            return off, f[2]
        off += f[2]
    raise KeyError(name)


def record(fields, **values):
    """A record with the given fields (text, blank-padded; digits
    zero-filled on the left), blanks elsewhere (zeros in byte fields)."""
    out = b""
    for name, kind, n in fields:
        v = values.get(name)
        if v is None:
            out += (b"\0" if kind == "X" else b" ") * n
        elif kind == "N":
            out += str(v).encode("latin-1").rjust(n, b"0")[-n:]
        elif isinstance(v, bytes):
            out += v[:n].ljust(n, b"\0" if kind == "X" else b" ")
        else:
            out += str(v).encode("latin-1")[:n].ljust(n, b" ")
    return out


def field(fields, rec, name):
    off, n = offset(fields, name)
    return rec[off:off + n]


def summarize(fields, rec, names):
    """name="value" for the named fields of a record (see "summary")."""
    out = []
    for name in names:
        v = field(fields, rec, name).rstrip(b" ")
        text = "".join(chr(b) if 32 <= b < 127 and b not in (34, 92) else "\\x%02x" % b for b in v)
        out.append('%s="%s"' % (name, text))
    return " ".join(out)


def has_bytes(fields):
    return any(f[1] == "X" for f in fields)


class Options:
    def __init__(self, words):
        self.rows, self.doc, self.txt, self.seed = 2, 600, 3, 1
        self.nolz = self.nodelta = self.no200 = self.be = self.split = False
        self.silent = self.drop = False
        self.calls = 1
        self.exception = self.sysfail = self.free = None
        self.user, self.client, self.lang = "TARVEXRFC", "000", "E"
        self.function = "SX_OBJECT_RECEIVE"
        self.refuse = self.chpwfail = None
        self.pwexpired = self.norelease = False
        self.kernel = "46D"
        self.bare = False
        self.args = []
        self.tables = []            # (name, line length, lines) of a bare call
        self.pingin = None
        self.pingbad = 0
        self.release = "46D"
        self.host = "sapsrv_FAK_00"
        self.refusekey = None
        self.callbacks = self.steps = 0
        self.hangup = self.dropafter = None
        self.commid = self.doctype = None
        self.failreports = self.dropreports = 0
        self.onlyto = []
        self.slowreports = 0
        self.holdreports = False
        self.callat = None
        self.xml = 0
        self.startgui = self.v3fail = None
        self.sysid, self.sysnr, self.guicall = "T01", 3, "RFC_START_GUI"
        self.files = []             # ("txt" or "bin", path) of the documents given as files
        self.to = []                # receivers given by name
        self.summary = False
        self.bye = self.nologon = self.noident = self.nodocs = False
        self.byeafter = 0
        self.reccp = None
        for w in words:
            if not w or w == "sap":
                continue
            k, _, v = w.partition("=")
            if k in ("rows", "doc", "txt", "seed", "calls", "callbacks", "steps", "xml", "failreports",
                     "dropreports", "dropafter", "slowreports"):
                setattr(self, k, int(v))
            elif k == "hangup":
                self.hangup = int(v) if v else 0
            elif k == "bye" and v:
                self.bye = True
                self.byeafter = int(v)
            elif k in ("nolz", "nodelta", "no200", "be", "split", "silent", "drop", "bare", "summary", "bye",
                       "nologon", "noident", "nodocs", "holdreports"):
                setattr(self, k, True)
            elif k in ("arg", "xarg", "iarg", "hexarg"):
                name, _, value = v.partition(":")
                if k == "xarg":
                    value = bytes.fromhex(value).decode("latin-1")
                elif k == "hexarg":
                    value = bytes.fromhex(value)
                elif k == "iarg":
                    value = int(value)
                self.args.append((name, value))
                self.bare = True
            elif k == "startgui":
                self.startgui = bytes.fromhex(v).decode("latin-1")
            elif k == "sysnr":
                self.sysnr = int(v)
            elif k in ("sysid", "guicall"):
                setattr(self, k, v)
            elif k == "v3fail":
                self.v3fail = v.replace("_", " ")
            elif k == "table":
                name, _, length = v.partition(":")
                self.tables.append((name, int(length), []))
                self.bare = True
            elif k == "pingin":
                self.pingin = int(v)
                self.bare = True
            elif k == "pingbad":
                self.pingbad = int(v)
            elif k in ("commid", "doctype"):
                setattr(self, k, bytes.fromhex(v))
            elif k == "host":
                self.host = v
            elif k in ("txtfile", "binfile"):
                if not v:
                    raise ValueError("option %s names no file" % k)
                self.files.append((k[:3], v))
            elif k == "to":
                self.to.append(v.replace("_", " "))
            elif k == "onlyto":
                self.onlyto.append(v.replace("_", " "))
            elif k == "callat":
                n, _, program = v.partition(":")
                if not program:
                    raise ValueError("callat takes N:PROGRAM")
                self.callat = (int(n), program)
            elif k == "refusekey":
                self.refusekey = v
            elif k == "reccp":
                if len(v) != 4 or not v.isdigit():
                    raise ValueError("reccp takes four digits")
                self.reccp = v
            elif k in ("exception", "sysfail", "free", "user", "client", "lang", "function"):
                setattr(self, k, v.replace("_", " ") if k in ("sysfail", "free") else v)
            elif k in ("refuse", "kernel", "chpwfail", "pwexpired", "norelease", "release"):
                set_check_option(self, k, v)
            else:
                raise ValueError("unknown option " + w)
        if self.pingin is not None:
            self.tables += [("PINGIN", 17, ping_lines(self.pingin, self.pingbad)), ("PINGOUT", 17, [])]

    @property
    def flags(self):
        return OFFER & ~0x0200 if self.no200 else OFFER


class Sap:
    """One conversation's SAP side. log(text) writes a transcript line;
    send(data) hands a record to the other side; the caller of the class
    passes the turn or deallocates as the returned actions say."""

    def __init__(self, opts, log):
        self.o = opts
        self.log = log
        self.cp = "cp500" if opts.be else "latin-1"
        self.rng = random.Random(opts.seed)
        self.next_obj = 1
        self.pending_confirm = []   # objects of the program's answer to confirm
        self.awaiting = []          # own objects awaiting confirmation
        self.objects = {}           # object number -> [table name, fields, lines]
        self.received = []          # the partner's objects in the last message
        self.calls_sent = 0
        self.partner_cp = "latin-1"
        self.partner_int = "<"
        self.first = True
        self.answered = False
        self.ident_sent = False
        self.before = []            # called: callbacks and steps to send ahead of the answer
        self.served = None          # called: the function of the call being served

    # ---- encoding ----

    def text(self, s):
        return s.encode(self.cp) if isinstance(s, str) else s

    def chars(self, rec, fields):
        """A record in the own code page: byte fields stay as they are."""
        if not self.o.be:
            return rec
        out, off = b"", 0
        for _, kind, n in fields:
            part = rec[off:off + n]
            out += part if kind == "X" else part.decode("latin-1").encode("cp500")
            off += n
        return out

    def ident(self):
        intfmt = 2 if self.o.be else 1
        cp = "0100" if self.o.be else "1100"
        return (ri.item(ri.HEADER, ri.header(1, intfmt, 1, cp)) + ri.item(ri.PROTOCOL, ri.be32(self.o.flags)) +
                ri.item(ri.IPADDR, self.text("127.0.0.1".ljust(15))) + ri.item(ri.TYPE, self.text("3")) +
                ri.item(ri.RELEASE, self.text(self.o.release.ljust(4))) + ri.item(ri.KERNREL, self.text("46D ")) +
                ri.item(ri.HOST, self.text(self.o.host.ljust(32))) +
                ri.item(ri.DEST, self.text("FAKESAP".ljust(128))) +
                (ri.item(ri.RECCP, bytes(int(d) for d in self.o.reccp)) if self.o.reccp else b""))

    def table_items(self, name, fields, rows, obj):
        n = size(fields)
        out = ri.item(ri.TABNAME, self.text(name))
        if obj:
            out += ri.item(ri.DELTA_OBJ, ri.be32(obj))
        out += ri.item(ri.TABINFO, ri.tabinfo(n, len(rows)))
        raw = b"".join(self.chars(r, fields) for r in rows)
        form = "plain"
        if len(raw) >= 8000 and not self.o.nolz:
            chunks = ri.lz_chunks(raw)
            if len(chunks) * 250 < len(raw):
                form = "lz"
                for c in chunks:
                    out += ri.item(ri.TABLZ, c)
                out += ri.item(ri.TABLZEND)
        if form == "plain":
            # One join: adding line by line copies the table for every line.
            out += b"".join(ri.item(ri.TABLINE, self.chars(r, fields)) for r in rows)
        return out, form

    def document(self):
        """The call's contents: the three records and the seven tables."""
        o, rng = self.o, self.rng
        n = self.calls_sent
        if o.files:
            return self.file_document(n)
        words = [b"Fax ", b"page ", b"from ", b"SAPconnect ", b"%PDF-1.4 ", b"stream ", b"\x00\x01\x02", b"\xff\xfe"]
        doc = b""
        while len(doc) < o.doc:
            doc += rng.choice(words) + bytes([rng.randrange(256)])
        doc = doc[:o.doc]
        blines = [doc[i:i + 255].ljust(255, b"\0") for i in range(0, len(doc), 255)]
        params = {
            "RECEIVE_INFO": record(SXRECINFI1, Comm_id="DOC%08d%04d" % (o.seed, n), Sender="SAPUSER%d" % n,
                                   Adr_type="B", Reply_to="reply@fakesap", Send_date="20240131", Send_time="235959",
                                   Creat_date="20240131", Creat_time="120000", Snd_viname="SAP USER"),
            "DOCUMENT_DATA": record(SXDOCCHGI1, Obj_name="FAXDOC", Obj_descr="Fax document %d" % n, Obj_langu="E",
                                    Priority="5", Doc_size=str(o.doc), Sta_time="120000", Sta_date="20240131"),
            "SYSTEM_DATA": record(SXSYSDATI1, Node="SAPNOD", Version="46D"),
        }
        tables = {
            "RECEIVERS": self.receivers(n),
            "PACKING_LIST": [record(SXPCKLSTI1, Transf_bin="X", Head_start=1, Head_num=1, Body_start=1,
                                    Body_num=len(blines), Doc_type="PDF", Obj_name="FAXDOC",
                                    Obj_descr="Fax document %d" % n, Obj_langu="E", Doc_size=str(o.doc))],
            "CONTENTS_BIN": [record(SXLISTI1, Line=l) for l in blines],
            "CONTENTS_TXT": [record(SOLISTI1, Line="Text line %d of call %d" % (i + 1, n)) for i in range(o.txt)],
            "OBJECT_HEADER": [record(SOLISTI1, Line="&SO_FORMAT=BIN")],
            "OBJECT_PARA": [record(SOPARAI1, Name="FORMAT", Option="EQ", Low="PDF")],
            "OBJECT_PARB": [record(SOPARBI1, Name="FILENAME", Value="fax%d.pdf" % n)],
        }
        return params, tables

    def receivers(self, n):
        """The RECEIVERS rows: the named ones, else o.rows generated."""
        o, rng = self.o, self.rng
        if o.to:
            return [record(SXEXTRECI1, Receiver=r, Adr_typ="FAX", Com_type="FAX", Lfdnr="%03d" % (i + 1), Fax=r,
                           Country="DE", Rec_date="20240131") for i, r in enumerate(o.to)]
        return [record(SXEXTRECI1, Receiver="Receiver %d of call %d" % (i + 1, n), Adr_typ="FAX", Com_type="FAX",
                       Lfdnr="%03d" % (i + 1), Fax="+49 6221 %06d" % (rng.randrange(10**6)), Country="DE",
                       Rec_date="20240131") for i in range(o.rows)]

    def file_document(self, n):
        """The call's contents made of the documents given as files: text
        files in CONTENTS_TXT, the others in CONTENTS_BIN, one packing-list
        row, one OBJECT_HEADER line and one FILENAME of OBJECT_PARB each."""
        o = self.o
        txt, binl, packing, header, parb = [], [], [], [], []
        for kind, path in o.files:
            with open(path, "rb") as f:
                data = f.read()
            base = os.path.basename(path)
            stem, _, ext = base.rpartition(".")
            if not stem:
                stem, ext = base, ""
            doc_type = ext.upper()[:3] or kind.upper()
            lines = [data[i:i + 255] for i in range(0, len(data), 255)]
            table = txt if kind == "txt" else binl
            first = len(table) + 1
            if kind == "txt":
                table += [record(SOLISTI1, Line=l) for l in lines]
            else:
                table += [record(SXLISTI1, Line=l) for l in lines]
            header.append(record(SOLISTI1, Line="&SO_FILENAME=" + base))
            packing.append(record(SXPCKLSTI1, Transf_bin="X" if kind == "bin" else " ", Head_start=len(header),
                                  Head_num=1, Body_start=first if lines else 0, Body_num=len(lines), Doc_type=doc_type,
                                  Obj_name=stem.upper()[:12], Obj_descr=base, Obj_langu="E", Doc_size=str(len(data))))
            parb.append(record(SOPARBI1, Name="FILENAME", Value=base))
            self.log("sap document %s %s bytes=%d lines=%d type=%s" % (kind, base, len(data), len(lines), doc_type))
        size_all = sum(int(field(SXPCKLSTI1, p, "Doc_size")) for p in packing)
        params = {
            "RECEIVE_INFO": record(SXRECINFI1, Comm_id="DOC%08d%04d" % (o.seed, n), Sender="SAPUSER%d" % n,
                                   Adr_type="B", Reply_to="reply@fakesap", Send_date="20240131", Send_time="235959",
                                   Creat_date="20240131", Creat_time="120000", Snd_viname="SAP USER"),
            "DOCUMENT_DATA": record(SXDOCCHGI1, Obj_name="FAXDOC", Obj_descr="Fax document %d" % n, Obj_langu="E",
                                    Priority="5", Doc_size=str(size_all), Sta_time="120000", Sta_date="20240131"),
            "SYSTEM_DATA": record(SXSYSDATI1, Node="SAPNOD", Version="46D"),
        }
        tables = {
            "RECEIVERS": self.receivers(n),
            "PACKING_LIST": packing,
            "CONTENTS_BIN": binl,
            "CONTENTS_TXT": txt,
            "OBJECT_HEADER": header,
            "OBJECT_PARA": [record(SOPARAI1, Name="FORMAT", Option="EQ", Low="FAX")],
            "OBJECT_PARB": parb,
        }
        return params, tables

    def call_message(self):
        """The records of the next call (normally one; two with split)."""
        o = self.o
        self.calls_sent += 1
        params, tables = self.document()
        if o.nodocs:
            for name in ("PACKING_LIST", "CONTENTS_BIN", "CONTENTS_TXT", "OBJECT_HEADER", "OBJECT_PARB"):
                tables[name] = []
        if o.commid is not None and "RECEIVE_INFO" in params:
            off, n = offset(SXRECINFI1, "Comm_id")
            rec = params["RECEIVE_INFO"]
            params["RECEIVE_INFO"] = rec[:off] + o.commid[:n].ljust(n, b" ") + rec[off + n:]
        if o.doctype is not None and tables.get("PACKING_LIST"):
            off, n = offset(SXPCKLSTI1, "Doc_type")
            rec = tables["PACKING_LIST"][-1]
            tables["PACKING_LIST"][-1] = rec[:off] + o.doctype[:n].ljust(n, b" ") + rec[off + n:]
        first = self.calls_sent == 1
        head = b""
        if first and not o.noident:
            head += self.ident()
        if first and not o.nologon:
            head += (ri.item(ri.USER, self.text(o.user)) + ri.item(ri.CLIENT, self.text(o.client)) +
                     ri.item(ri.LANG, self.text(o.lang)) + ri.item(ri.SESSION, b"\x01"))
        head += ri.item(ri.CALL) + ri.item(ri.RELTEXT, self.text("46D"))
        body = ri.item(ri.FUNCTION, self.text(o.function))
        if o.bare:
            for name, value in o.args:
                data = self.int4(value) if isinstance(value, int) else self.text(value)
                body += ri.item(ri.PARNAME, self.text(name)) + ri.item(ri.PARVALUE, data)
            if o.nodelta and o.tables:
                body += ri.item(ri.DELTA_OFF)
            for name, length, lines in o.tables:
                fields = [("Line", "C", length)]
                obj = 0
                if not o.nodelta:
                    obj = self.next_obj
                    self.next_obj += 1
                    self.awaiting.append(obj)
                    self.objects[obj] = [name, fields, list(lines)]
                body += self.table_items(name, fields, lines, obj)[0]
            body += ri.item(ri.END)
            self.log("sap send call %s bytes=%d records=1 flags=0x%04x bare" % (o.function, len(head + body),
                                                                             o.flags))
            return {}, {}, [head + body]
        if o.nodelta:
            body += ri.item(ri.DELTA_OFF)
        for obj in self.pending_confirm:
            body += ri.item(ri.DELTA_CONFIRM, ri.be32(obj))
            self.log("sap send confirm %d" % obj)
        self.pending_confirm = []
        for name, fields in PARAMS:
            body += ri.item(ri.PARNAME, self.text(name)) + ri.item(ri.PARVALUE, self.chars(params[name], fields))
        if o.xml:
            body += self.xml_document(o.xml)
        forms = []
        for name, fields in TABLES:
            obj = 0
            if not o.nodelta:
                obj = self.next_obj
                self.next_obj += 1
                self.awaiting.append(obj)
                self.objects[obj] = [name, fields, list(tables[name])]
            items, form = self.table_items(name, fields, tables[name], obj)
            body += items
            forms.append("%s=%s" % (name, form))
        body += ri.item(ri.END)
        msg = head + body
        records = [msg]
        if o.split:
            cut = len(head) + 3  # inside the function name item's header
            records = [msg[:cut], msg[cut:]]
        self.log("sap send call %s bytes=%d records=%d flags=0x%04x %s" % (o.function, len(msg), len(records),
                                                                           o.flags, " ".join(forms)))
        return params, tables, records

    def xml_document(self, n):
        """An XML parameter document of n bytes, in plain chunks."""
        head, tail = b"<XMLDOC>", b"</XMLDOC>"
        fill = max(n - len(head) - len(tail), 0)
        letters = bytes(range(ord("a"), ord("z") + 1))
        text = head + (letters * (fill // 26 + 1))[:fill] + tail
        chunks = [text[i:i + 16000] for i in range(0, len(text), 16000)]
        self.log("sap send xml bytes=%d chunks=%d" % (len(text), len(chunks)))
        return ri.item(0x3C02) + b"".join(ri.item(0x3C05, c) for c in chunks) + ri.item(0x3C02)

    # ---- decoding ----

    def dec(self, b):
        return b.decode(self.partner_cp, "replace")

    def note_ident(self, it, seen):
        if it.id == ri.HEADER:
            h = ri.parse_header(it.data)
            seen["int"], seen["float"], seen["cp"] = h["int"], h["float"], h["codepage"]
            self.partner_cp = "cp500" if h["codepage"] == "0100" else "latin-1"
            self.partner_int = "<" if h["int"] == 1 else ">"
        elif it.id == ri.PROTOCOL:
            seen["flags"] = "0x%04x" % ri.get_be32(it.data) if len(it.data) == 4 else "bad"
        elif it.id in (ri.TYPE, ri.RELEASE, ri.KERNREL, ri.HOST, ri.DEST, ri.IPADDR):
            key = {ri.TYPE: "type", ri.RELEASE: "release", ri.KERNREL: "kernel", ri.HOST: "host",
                   ri.DEST: "dest", ri.IPADDR: "ip"}[it.id]
            seen[key] = self.dec(it.data).strip(" \0") or "-"

    def log_ident(self, seen):
        if "int" in seen:
            self.log("sap ident type=%s release=%s kernel=%s flags=%s int=%s float=%s cp=%s host=%s dest=%s" % tuple(
                seen.get(k, "-") for k in ("type", "release", "kernel", "flags", "int", "float", "cp", "host",
                                           "dest")))

    OPS = {4: "APPEND", 5: "DELETE", 6: "INSERT", 7: "UPDATE", 8: "FREE", 9: "DISCARD", 10: "REBUILD",
           11: "CORRECTION", 12: "POP"}
    TABLE_IDS = (ri.TABLINE, ri.TABSHORT, ri.TABLZ, ri.TABLZEND, ri.TABUSED)

    def to_own(self, line, fields):
        """A line from the partner, in the canonical form the objects keep."""
        if fields is None:
            return line
        n = size(fields)
        line = line[:n].ljust(n, b"\0" if has_bytes(fields) else b" ")
        out, off = b"", 0
        for _, kind, k in fields:
            part = line[off:off + k]
            out += part if kind == "X" else part.decode(self.partner_cp, "replace").encode("latin-1", "replace")
            off += k
        return out

    def read_table(self, items, i, name):
        """The table whose information item is items[i]: (line length,
        count, lines, form, index behind its lines)."""
        _, linelen, count, lines = ri.tables([ri.Item(ri.TABNAME, name, False, 0)] + items[i:])[0]
        i += 1
        span = []
        while i < len(items) and items[i].id in self.TABLE_IDS:
            span.append(items[i].id)
            i += 1
        form = "lz" if ri.TABLZ in span else "short" if ri.TABSHORT in span else "plain"
        return linelen, count, lines, form, i

    def play(self, items):
        """Walks a message: confirmations, withdrawals, delta entries played
        back on the own objects, and tables sent in full. Returns the tables
        the message leaves behind: name -> (lines, how)."""
        out = {}
        i, name, obj = 0, None, None
        while i < len(items):
            it = items[i]
            i += 1
            if it.id == ri.TABNAME:
                name, obj = self.dec(it.data), None
            elif it.id == ri.DELTA_OBJ and len(it.data) == 4:
                obj = ri.get_be32(it.data)
            elif it.id == ri.TABREF and len(it.data) == 4:
                ref = ri.get_be32(it.data)
                self.log("sap table %s ref obj=%d" % (name, ref))
                if ref in self.objects:
                    out[name] = (self.objects[ref][2], "ref")
                else:
                    self.log("sap bad reference to unknown object %d" % ref)
                name = None
            elif it.id == ri.DELTA_CONFIRM:
                n = ri.get_be32(it.data) if len(it.data) == 4 else -1
                self.log("sap confirm %d" % n)
                if n in self.awaiting:
                    self.awaiting.remove(n)
                else:
                    self.log("sap bad confirm of unknown object %d" % n)
            elif it.id == ri.DELTA_WITHDRAW:
                n = ri.get_be32(it.data) if len(it.data) == 4 else -1
                self.log("sap withdrawn %d" % n)
                if n in self.awaiting:
                    self.awaiting.remove(n)
                # The partner no longer holds the table; a withdrawal carries
                # no rows of it (changes it made came before, as deltas).
                self.objects.pop(n, None)
            elif it.id == ri.DELTA_OFF:
                self.log("sap deltas off")
                self.awaiting = []
            elif it.id in (ri.DELTA_ENTRY, ri.DELTA_ENTRYDATA, ri.DELTA_REBUILD):
                if len(it.data) != 12:
                    self.log("sap bad delta entry %04x of %d bytes" % (it.id, len(it.data)))
                    continue
                op, n, line = struct.unpack(">III", it.data)
                data = None
                if it.id == ri.DELTA_ENTRYDATA:
                    if i >= len(items) or items[i].id != ri.DELTA_DATA:
                        self.log("sap bad delta entry without line data")
                        continue
                    data = items[i].data
                    i += 1
                self.log("sap delta %s obj=%d line=%d%s" % (self.OPS.get(op, op), n, line,
                                                           "" if data is None else " %d bytes" % len(data)))
                o = self.objects.get(n)
                if o is None:
                    self.log("sap bad delta for unknown object %d" % n)
                    continue
                tname, fields, lines = o
                if it.id == ri.DELTA_REBUILD:
                    if i < len(items) and items[i].id == ri.TABINFO:
                        _, _, got, _, i = self.read_table(items, i, b"x")
                        o[2] = [self.to_own(l, fields) for l in got]
                        if len(got) != line:
                            self.log("sap bad rebuild of %d lines announced %d" % (len(got), line))
                    else:
                        self.log("sap bad rebuild without table information")
                elif op == 4 and data is not None:
                    lines.append(self.to_own(data, fields))
                elif op == 6 and data is not None and 1 <= line <= len(lines) + 1:
                    lines.insert(line - 1, self.to_own(data, fields))
                elif op == 7 and data is not None and 1 <= line <= len(lines):
                    lines[line - 1] = self.to_own(data, fields)
                elif op == 5 and 1 <= line <= len(lines):
                    del lines[line - 1]
                elif op == 8:
                    del lines[:]
                else:
                    self.log("sap bad delta %d on line %d of %d" % (op, line, len(lines)))
                out[tname] = (o[2], "delta")
            elif it.id == ri.TABINFO and name is not None:
                linelen, count, lines, form, i = self.read_table(items, i - 1, name.encode("latin-1"))
                self.log("sap table %s count=%d linelen=%d form=%s obj=%s" % (name, count, linelen, form,
                                                                             obj if obj else "-"))
                if len(lines) != count:
                    self.log("sap bad table %s lines=%d count=%d" % (name, len(lines), count))
                fields = STRUCTS.get(name)
                own = [self.to_own(l, fields) for l in lines]
                if obj:
                    self.received.append(obj)
                    self.objects[obj] = [name, fields, own]
                out[name] = (own, "full")
                name = None
        return out

    def log_rows(self, tables):
        for tname, (lines, _) in tables.items():
            fields = STRUCTS.get(tname)
            for i, line in enumerate(lines):
                self.log("sap row %s %d %s" % (tname, i, line.hex()))
                if tname == "RECEIVERS" and fields and len(line) == size(fields):
                    self.log("sap receiver %d fax=%s retrn_code=%s receiver=%s" % (
                        i, field(fields, line, "Fax").decode("latin-1").strip() or "-",
                        field(fields, line, "Retrn_code").decode("latin-1").strip() or "-",
                        field(fields, line, "Receiver").decode("latin-1").strip().replace(" ", "_") or "-"))

    def decode_answer(self, data):
        """An SX_OBJECT_RECEIVE answer from the program; returns the
        RECEIVERS rows it leaves (None when it carried none)."""
        try:
            items = ri.decode(data)
        except ri.StreamError as e:
            self.log("sap bad stream %s" % e)
            return None
        seen = {}
        for it in items:
            self.note_ident(it, seen)
        self.log_ident(seen)
        ids = [x.id for x in items]
        aborted = ri.ANSWER not in ids and FAILKEY in ids
        if aborted:
            # The program refused the call: its abort carries a key and a
            # text and no answer item.
            key = [self.dec(x.data) for x in items if x.id == FAILKEY]
            text = [self.dec(x.data) for x in items if x.id == ri.SYSFAILURE]
            self.log("sap aborted key=%s text=%s" % (key[0], (text[0] if text else "-").replace(" ", "_")))
        elif ri.ANSWER not in ids:
            self.log("sap bad no answer item")
        else:
            self.log("sap answer")
            first = ids.index(ri.ANSWER)
            if any(i in (ri.TABNAME, ri.EXCEPTION, ri.SYSFAILURE, ri.DELTA_CONFIRM) for i in ids[:first]):
                self.log("sap bad items before the answer item")
            for name, value in self.params(items):
                self.log("sap got param %s %d %s" % (name, len(value), value.hex()))
        for it in items:
            if it.id == ri.EXCEPTION:
                self.log("sap exception %s" % self.dec(it.data))
            elif it.id == ri.SYSFAILURE and not aborted:
                self.log("sap sysfailure %s" % self.dec(it.data))
        name = None
        for it in items:
            if it.id == ri.PARNAME:
                name = self.dec(it.data)
            elif it.id == ri.PARVALUE and name is not None:
                self.log("sap export %s %d %s" % (name, len(it.data), it.data.hex() or "-"))
                name = None
        msg = dict((x.id, self.dec(x.data)) for x in items if MSGV1 <= x.id <= MSGNUMBER)
        if msg:
            self.log("sap message %s %s %s %s" % (msg.get(MSGCLASS, "-"), msg.get(MSGTYPE, "-"),
                                                  msg.get(MSGNUMBER, "-"),
                                                  "".join(msg.get(i, "") for i in (MSGV1, MSGV2, MSGV3, MSGV4))
                                                  .replace(" ", "_") or "-"))
        self.received = []
        tables = self.play(items)
        self.log_rows(tables)
        if self.o.summary:
            for i, line in enumerate(tables.get("RECEIVERS", ([], ""))[0]):
                self.log("sap summary receiver %d %s" % (i, summarize(SXEXTRECI1, line, ("Receiver", "Code", "Msgv1",
                                                                                          "Msgv4"))))
        if self.o.pingin is not None and not aborted:
            sent = [t[2] for t in self.o.tables if t[0] == "PINGIN"][0]
            back = tables.get("PINGOUT", ([], ""))[0]
            self.log("sap ping2 pingout=%d same=%s" % (len(back), "yes" if back == sent else "no"))
        if not self.o.nodelta:
            self.pending_confirm.extend(self.received)
        for obj in self.awaiting:
            self.log("sap unconfirmed %d" % obj)
        if ids and ids[-1] == ri.END:
            self.log("sap end")
        else:
            self.log("sap bad no end item")
        return tables.get("RECEIVERS", (None, ""))[0]

    def own_ident(self):
        """The identification items in front of the first message SAP sends
        on the conversation (an answer, a callback or a step)."""
        if self.calls_sent > 0 or self.ident_sent:
            return b""
        self.ident_sent = True
        return self.ident()

    def int4(self, v):
        return struct.pack(">i" if self.o.be else "<i", v)

    def structure(self, items):
        """The answer items of RFC_GET_STRUCTURE_DEFINITION."""
        name, tabname = None, ""
        for it in items:
            if it.id == ri.PARNAME:
                name = self.dec(it.data)
            elif it.id == ri.PARVALUE and name == "TABNAME":
                tabname = self.dec(it.data).strip()
        fields = STRUCTURES.get(tabname)
        if fields is None:
            self.log("sap structure %s not found" % (tabname or "-"))
            return ri.item(ri.EXCEPTION, self.text("NOT_FOUND"))
        # A system before release 4 names tables and fields in 10 characters.
        old = self.o.release[:1].isdigit() and self.o.release[0] < "4"
        width = 10 if old else 30
        rows, off = [], 0
        for pos, (field, kind, n) in enumerate(fields, 1):
            rows.append(self.text(tabname[:width].ljust(width)) + self.text(field.upper()[:width].ljust(width)) +
                        self.int4(pos) + self.int4(off) + self.int4(n) + self.int4(0) + self.text(kind) + b"\0\0\0")
            off += n
        self.log("sap structure %s fields=%d length=%d" % (tabname, len(rows), off))
        out = ri.item(ri.PARNAME, self.text("TABLENGTH")) + ri.item(ri.PARVALUE, self.int4(off))
        out += ri.item(ri.TABNAME, self.text("FIELDS")) + ri.item(ri.TABINFO, ri.tabinfo(40 if old else 80, len(rows)))
        for r in rows:
            out += ri.item(ri.TABLINE, r)
        return out

    def callback(self):
        """A call of RFC_PING back to the caller, in place of the answer."""
        return (self.own_ident() + ri.item(ri.CALL) + ri.item(ri.RELTEXT, self.text("46D")) +
                ri.item(ri.FUNCTION, self.text("RFC_PING")) + ri.item(ri.END))

    def step(self):
        """An internal step: item 0x0506 alone."""
        return self.own_ident() + ri.item(R9)

    def gui_callback(self):
        """SAP asks the client for a SAPGUI: a call of RFC_START_GUI (or of
        guicall) back, in place of the answer."""
        o = self.o
        params = [("STGUICMD", self.text(o.startgui)), ("SYSID", self.text(o.sysid)), ("SYSNR", self.int4(o.sysnr))]
        body = b"".join(ri.item(ri.PARNAME, self.text(n)) + ri.item(ri.PARVALUE, v) for n, v in params)
        return (self.own_ident() + ri.item(ri.CALL) + ri.item(ri.RELTEXT, self.text("46D")) +
                ri.item(ri.FUNCTION, self.text(o.guicall)) + body + ri.item(ri.END))

    def params(self, items):
        """The (name, value) pairs of the parameters among the items."""
        out, name = [], None
        for it in items:
            if it.id == ri.PARNAME:
                name = self.dec(it.data)
            elif it.id == ri.PARVALUE and name is not None:
                out.append((name, it.data))
                name = None
        return out

    def callback_answered(self, data, i):
        """The caller's answer to callback i (or its abort)."""
        try:
            items = ri.decode(data)
        except ri.StreamError as e:
            self.log("sap bad callback answer %s" % e)
            return
        ids = [x.id for x in items]
        if ri.ANSWER not in ids and FAILKEY in ids:
            key = [self.dec(x.data) for x in items if x.id == FAILKEY]
            text = [self.dec(x.data) for x in items if x.id == ri.SYSFAILURE]
            self.log("sap callback %d aborted key=%s text=%s" % (i, key[0],
                                                                (text[0] if text else "-").replace(" ", "_")))
            return
        for it in items:
            if it.id == ri.EXCEPTION:
                self.log("sap callback %d exception %s" % (i, self.dec(it.data)))
        for name, value in self.params(items):
            self.log("sap callback %d param %s %d %s" % (i, name, len(value), value.hex()))
        if ri.ANSWER in ids and ids and ids[-1] == ri.END:
            self.log("sap callback %d answered" % i)
        else:
            self.log("sap bad callback answer %s" % data.hex())

    def serve(self, data):
        """A call from Tarvex (SX_OBJECT_STATUS_RECEIVE); returns ("answer",
        bytes) or ("free", bytes) or ("drop", bytes) or ("silent", b"")."""
        o = self.o
        self.before = []
        if self.first:
            self.first = False
            hdr = data[:12]
            if hdr in (R3HEADER, R3HEADER_TRACE):
                self.log("sap r3header %s" % hdr.hex())
                data = data[12:]
            else:
                self.log("sap bad r3header %s" % hdr.hex())
        try:
            items = ri.decode(data)
        except ri.StreamError as e:
            self.log("sap bad stream %s" % e)
            return "drop", b""
        seen = {}
        for it in items:
            self.note_ident(it, seen)
        self.log_ident(seen)
        user = client = lang = "-"
        password = "none"
        function = None
        for it in items:
            if it.id == ri.USER:
                user = self.dec(it.data) or "-"
            elif it.id == ri.CLIENT:
                client = self.dec(it.data) or "-"
            elif it.id == ri.LANG:
                lang = self.dec(it.data) or "-"
            elif it.id == ri.PASSWD:
                password = "clear"
            elif it.id == ri.SCRPASSWD:
                password = "scrambled"
            elif it.id == ri.FUNCTION:
                function = self.dec(it.data)
        if any(it.id in (ri.USER, ri.CLIENT, ri.LANG) for it in items):
            self.log("sap logon user=%s client=%s lang=%s password=%s" % (user, client, lang, password))
        if function is None:
            self.log("sap bad no function")
            return "drop", b""
        self.log("sap call %s" % function)
        self.served = function
        first = self.calls_sent == 0 and not self.ident_sent
        checked = serve_logon_checks(self, function, items)
        if checked is not None:
            kind, out = checked
            if kind == "answer" and (o.callbacks or o.steps):
                # The first message SAP sends carries its identification: a
                # callback or a step ahead of the first answer takes it over.
                ident = check_ident(self) if first else b""
                if ident and out.startswith(ident):
                    out = out[len(ident):]
                self.before = ([("callback", self.callback()) for _ in range(o.callbacks)] +
                               [("step", self.step()) for _ in range(o.steps)])
                self.before[0] = (self.before[0][0], ident + self.before[0][1])
            return kind, out
        name = None
        for it in items:
            if it.id == ri.PARNAME:
                name = self.dec(it.data)
            elif it.id == ri.PARVALUE and name is not None:
                self.log("sap param %s %d %s" % (name, len(it.data), it.data.hex()))
                name = None
        self.received = []
        played = self.play(items)
        self.log_rows(played)
        tables = [(k, v[0]) for k, v in played.items()]
        objs = list(self.received)
        ids = [x.id for x in items]
        if not ids or ids[-1] != ri.END:
            self.log("sap bad no end item")

        def summary(answer):
            if not o.summary or function != "SX_OBJECT_STATUS_RECEIVE":
                return
            info = dict(self.params(items)).get("RECEIVE_INFO", b"")
            info = self.to_own(info, SXRECINFI1) if info else b" " * size(SXRECINFI1)
            reply_to = summarize(SXRECINFI1, info, ("Reply_to",))
            for line in played.get("RECEIVERS", ([], ""))[0]:
                self.log("sap summary report %s %s answer=%s" % (reply_to, summarize(SXEXTRECI1, line, (
                    "Receiver", "Code", "Msgv1", "Msgv2", "Msgv3", "Msgv4")), answer))

        # The faults of a called system may hold for one receiver's reports
        # alone (onlyto).
        faulty = True
        if o.onlyto and function == "SX_OBJECT_STATUS_RECEIVE":
            rows = played.get("RECEIVERS", ([], ""))[0]
            first = field(SXEXTRECI1, rows[0], "Receiver").rstrip(b" ").decode("latin-1") if rows else None
            faulty = first in o.onlyto
        if o.silent and faulty:
            summary("none")
            return "silent", b""
        if o.free is not None and faulty:
            text = b"FREE".decode("latin-1").encode("cp500") + b"\x40" * 8 + o.free.encode("cp500")
            self.log("sap free %s" % o.free)
            summary("refused")
            return "free", text
        for k in range(o.callbacks):
            self.before.append(("callback", self.callback()))
        if function == "SYSTEM_RFC_VERSION_3_INIT" and o.startgui is not None:
            self.before.append(("callback", self.gui_callback()))
        for k in range(o.steps):
            self.before.append(("step", self.step()))
        ans = self.own_ident()
        self.calls_sent += 1
        ans += ri.item(ri.ANSWER)
        verdict = "accepted"       # of a status report (summary)
        dropped = False            # dropreports: this answer breaks off
        if function == "RFC_GET_STRUCTURE_DEFINITION":
            ans += self.structure(items)
        elif function == "SYSTEM_RFC_VERSION_3_INIT" and o.v3fail is not None:
            ans += ri.item(ri.SYSFAILURE, self.text(o.v3fail))
            self.log("sap sysfailure sent %s" % o.v3fail)
        elif function in ("SYSTEM_RFC_VERSION_3_INIT", "SYSTEM_INVISIBLE_GUI"):
            self.log("sap gui set-up answered %s" % function)
        elif function != "SX_OBJECT_STATUS_RECEIVE":
            ans += ri.item(ri.SYSFAILURE, self.text('Function module "%s" not found' % function))
            self.log("sap sysfailure sent Function module not found")
        elif REPORTS_REFUSED[0] < o.failreports:
            REPORTS_REFUSED[0] += 1
            ans += ri.item(ri.SYSFAILURE, self.text("Report refused"))
            self.log("sap sysfailure sent Report refused")
            verdict = "refused"
        elif REPORTS_DROPPED[0] < o.dropreports:
            REPORTS_DROPPED[0] += 1
            dropped = True
        elif o.exception is not None and faulty:
            ans += ri.item(ri.EXCEPTION, self.text(o.exception))
            self.log("sap exception sent %s" % o.exception)
            verdict = "refused"
        elif o.sysfail is not None and faulty:
            ans += ri.item(ri.SYSFAILURE, self.text(o.sysfail))
            self.log("sap sysfailure sent %s" % o.sysfail)
            verdict = "refused"
        elif o.nodelta:
            ans += ri.item(ri.DELTA_OFF)
            self.log("sap send deltas off")
            for tname, lines in tables:
                fields = STRUCTS.get(tname)
                if fields is None:
                    continue
                back = [self.chars(l, fields) for l in lines]
                ans += ri.item(ri.TABNAME, self.text(tname)) + ri.item(ri.TABINFO, ri.tabinfo(size(fields), len(back)))
                for l in back:
                    ans += ri.item(ri.TABLINE, l)
                self.log("sap send table %s count=%d" % (tname, len(back)))
        else:
            for obj in objs:
                ans += ri.item(ri.DELTA_CONFIRM, ri.be32(obj))
                self.log("sap send confirm %d" % obj)
        ans += ri.item(ri.END)
        broken = (o.drop and faulty) or dropped
        summary("refused" if broken else verdict)
        if broken:
            return "drop", ans[:len(ans) // 2]
        return "answer", ans


def ping_lines(n, bad=0):
    """The lines of RFC_PING2's load test: "%03d12345678901234" with 1 in the
    first line and n-1 modulo 1000 in line n; line `bad` (from 1) breaks the
    pattern in its last character."""
    out = []
    for i in range(1, n + 1):
        line = ("%03d12345678901234" % (1 if i == 1 else (i - 1) % 1000)).encode("latin-1")
        out.append(line[:-1] + b"X" if i == bad else line)
    return out


# ---- checks of a client's logon ----

CHECK_FUNCTIONS = ("RFCPING", "RFC_PING", "RFC_SYSTEM_INFO", "SUSR_USER_CHANGE_PASSWORD_RFC")


def set_check_option(opts, k, v):
    if k in ("pwexpired", "norelease"):
        setattr(opts, k, True)
    else:
        setattr(opts, k, v.replace("_", " ") if k == "refuse" else v)


def check_ident(sap):
    """The identification of the first answer, as the options shape it."""
    o = sap.o
    intfmt = 2 if o.be else 1
    cp = "0100" if o.be else "1100"
    order = ">" if o.be else "<"
    out = (ri.item(ri.HEADER, ri.header(1, intfmt, 1, cp)) + ri.item(ri.PROTOCOL, ri.be32(o.flags)) +
           ri.item(ri.TYPE, sap.text("3")))
    if not o.norelease:
        out += ri.item(ri.RELEASE, sap.text(o.release.ljust(4))) + ri.item(ri.KERNREL, sap.text(o.kernel.ljust(4)))
    out += ri.item(ri.HOST, sap.text("sapsrv_FAK_00".ljust(32)))
    if o.pwexpired:
        out += ri.item(ri.PWSTATE, ri.int4(1, order))
    return out


def pw_digest(value):
    return hashlib.sha256(value.rstrip(b" \0")).hexdigest()[:16]


def serve_logon_checks(sap, function, items):
    """A refused logon, and the functions a client calls to check its logon;
    None for every other call."""
    o = sap.o
    first = sap.calls_sent == 0
    for it in items:
        if it.id == ri.TICKET:
            sap.log("sap logon ticket %s" % pw_digest(it.data))
        elif it.id == ri.TICKETREQ and not it.data:
            sap.log("sap logon ticket requested")
    if o.refuse is not None and first:
        sap.calls_sent += 1
        ans = check_ident(sap) + ri.item(ri.ANSWER)
        if o.refusekey is not None:
            ans += ri.item(FAILKEY, sap.text(o.refusekey))
        ans += ri.item(ri.SYSFAILURE, sap.text(o.refuse or "Name or password is incorrect (repeat logon)"))
        sap.log("sap logon refused")
        return "refused", ans + ri.item(ri.END)
    if function not in CHECK_FUNCTIONS:
        return None
    ans = check_ident(sap) if first else b""
    sap.calls_sent += 1
    ans += ri.item(ri.ANSWER)
    if function == "RFC_SYSTEM_INFO":
        rfcsi = bytearray(b" " * 200)
        rfcsi[0:3] = b"011"
        rfcsi[3:7] = b"0100" if o.be else b"1100"
        rfcsi[13:26] = b"sapsrv_FAK_00"
        rfcsi[53:56] = b"FAK"
        rfcsi[111:115] = b"46D "
        rfcsi[152:156] = o.kernel.ljust(4).encode("latin-1")
        ans += ri.item(ri.PARNAME, sap.text("RFCSI_EXPORT")) + ri.item(ri.PARVALUE, sap.text(bytes(rfcsi).decode(
            "latin-1")))
    elif function == "SUSR_USER_CHANGE_PASSWORD_RFC":
        order = sap.partner_int
        values, forms, name = {}, set(), None
        for it in items:
            if it.id == ri.PARNAME:
                name = sap.dec(it.data)
            elif it.id in (ri.PARVALUE, ri.PARSCRVALUE) and name is not None:
                if it.id == ri.PARSCRVALUE:
                    values[name] = ri.unscramble(it.data, order)[1]
                    forms.add("scrambled")
                else:
                    values[name] = it.data
                    forms.add("clear")
                name = None
        sap.log("sap changepass user=%s old=%s new=%s form=%s" % (
            values.get("BNAME", b"-").decode("latin-1").strip() or "-", pw_digest(values.get("PASSWORD", b"")),
            pw_digest(values.get("NEW_PASSWORD", b"")), "+".join(sorted(forms)) or "-"))
        if o.chpwfail is not None:
            ans += ri.item(ri.EXCEPTION, sap.text(o.chpwfail))
    sap.log("sap checks answered %s" % function)
    return "answer", ans + ri.item(ri.END)


# ---- behind the fake gateway ----

def make_partner(gw, name, script, initiator):
    """A partner of fakegw.py (gw is its module): the caller of
    SX_OBJECT_RECEIVE when it starts the conversation, else the called
    system."""
    opts = Options(script.split(","))

    class SapPartner(gw.Partner):
        def __init__(self):
            super().__init__(name)
            self.sap = Sap(opts, lambda text: gw.log(name, text))
            self.got = b""
            self.done = False      # this conversation is over for us
            self.waiting = False   # a call is out and its answer not complete
            self.queue = []        # called: what is still to be sent for the call being served
            self.callback_no = 0

        def send_records(self, records):
            for r in records:
                self.sap.log("sap sent record %d %s" % (len(r), r.hex()))
                self.reply(r)

        def start(self):
            if not initiator or opts.silent:
                return
            self.next_call()

        def next_call(self):
            _, _, records = self.sap.call_message()
            if opts.drop or opts.dropafter is not None:
                half = b"".join(records)
                self.send_records([half[:len(half) // 2]])
                if opts.dropafter:
                    threading.Timer(opts.dropafter / 1000.0, self.drop_now).start()
                else:
                    self.drop_now()
                return
            self.send_records(records)
            if opts.hangup == 0:
                self.hang_up()
                return
            self.waiting = True
            self.pass_turn()
            if opts.hangup is not None:
                threading.Timer(opts.hangup / 1000.0, self.hang_up).start()

        def drop_now(self):
            self.sap.log("sap drop")
            self.done = True
            self.deallocate(17)

        def hang_up(self):
            if self.done:
                return
            self.sap.log("sap hangup")
            self.done = True
            self.deallocate(17)

        def on_data(self, data):
            self.got += data
            if initiator and self.waiting and self.complete():
                self.answered()

        def complete(self):
            try:
                its = ri.decode(self.got, strict=True)
            except ri.StreamError:
                return False
            return bool(its) and its[-1].id == ri.END

        def answered(self):
            data, self.got = self.got, b""
            self.waiting = False
            self.sap.decode_answer(data)
            self.sap.answered = True

        def on_turn(self):
            self.sap.log("sap turn")
            if self.done:
                return
            if initiator:
                if self.waiting:
                    if self.got:
                        self.sap.log("sap bad answer incomplete at the turn")
                    return
                if opts.flags & 0x0200:
                    self.sap.log("sap bad turn instead of deallocation")
                    return
                if self.sap.calls_sent < opts.calls:
                    self.next_call()
                elif opts.bye and opts.byeafter:
                    t = threading.Timer(opts.byeafter / 1000.0, self.bye_later)
                    t.daemon = True
                    t.start()
                elif opts.bye:
                    self.bye_now()
                return
            data, self.got = self.got, b""
            if self.queue:
                # The turn came back with the answer to a callback.
                self.sap.callback_answered(data, self.callback_no)
                self.go_on()
                return
            self.sap.served = None
            kind, out = self.sap.serve(data)
            self.queue = list(self.sap.before) + [(kind, out)]
            self.callback_no = 0
            if self.sap.served == "SX_OBJECT_STATUS_RECEIVE":
                REPORTS_SEEN[0] += 1
                if opts.callat is not None and REPORTS_SEEN[0] == opts.callat[0]:
                    self.sap.log("sap calls %s" % opts.callat[1])
                    gw.control("call %s sap,rows=1" % opts.callat[1])
                if opts.slowreports:
                    self.sap.log("sap slow %d" % opts.slowreports)
                    t = threading.Timer(opts.slowreports / 1000.0, self.go_on_locked)
                    t.daemon = True
                    t.start()
                    return
                if opts.holdreports:
                    self.sap.log("sap held")
                    threading.Thread(target=self.go_on_after_go, daemon=True).start()
                    return
            self.go_on()

        def bye_now(self):
            self.sap.log("sap bye")
            self.done = True
            self.deallocate(18)

        def bye_later(self):
            with gw.LOCK:
                if not self.done:
                    self.bye_now()

        def go_on_locked(self):
            with gw.LOCK:
                self.go_on()

        def go_on_after_go(self):
            with gw.GO:
                while gw.GO_TOKENS[0] == 0 and not gw.STOP.is_set():
                    gw.GO.wait(0.05)
                if gw.GO_TOKENS[0] == 0:
                    return
                gw.GO_TOKENS[0] -= 1
            self.go_on_locked()

        def go_on(self):
            """Sends what the served call asks for: callbacks (each on its
            own turn), internal steps, then the answer."""
            while self.queue:
                kind, out = self.queue.pop(0)
                if kind == "callback":
                    self.callback_no += 1
                    self.sap.log("sap callback %d sent" % self.callback_no)
                    self.send_records([out])
                    self.pass_turn()
                    return
                if kind == "step":
                    self.sap.log("sap step sent")
                    self.send_records([out])
                    continue
                self.finish(kind, out)

        def finish(self, kind, out):
            if kind == "silent":
                self.sap.log("sap silent")
            elif kind in ("free", "refused"):
                self.send_records([out])
                self.done = True
                self.deallocate(18)
            elif kind == "drop":
                if out:
                    self.send_records([out])
                self.sap.log("sap drop")
                self.done = True
                self.deallocate(17)
            else:
                self.send_records([out])
                self.pass_turn()

        def on_dealloc(self, rc):
            if not initiator and self.queue and self.got:
                # The client ended the conversation in place of answering
                # the call back (an abort carries its reason).
                self.sap.callback_answered(self.got, self.callback_no)
                self.got = b""
            if initiator and self.waiting and self.got:
                self.sap.log("sap bad answer incomplete rc=%d %s" % (rc, self.got.hex()))
            when = "after answer" if self.sap.answered and not self.waiting else "before answer"
            self.sap.log("sap dealloc rc=%d %s" % (rc, when))
            self.done = True

        def on_cancel(self):
            self.sap.log("sap cancel")

    return SapPartner()


# ---- offline ----

def main(argv):
    if len(argv) < 2 or argv[1] not in ("call", "answer", "serve"):
        raise SystemExit("usage: fakesap.py call|answer|serve [OPTIONS]")
    opts = Options(argv[2:])
    sap = Sap(opts, print)
    if argv[1] == "call":
        params, tables, records = sap.call_message()
        for name, fields in PARAMS:
            if name in params:
                print("param %s %s" % (name, params[name].hex()))
        for name, fields in TABLES:
            for r in tables.get(name, []):
                print("row %s %s" % (name, r.hex()))
        for r in records:
            print("record %s" % r.hex())
        return
    data = bytes.fromhex(sys.stdin.read().strip())
    if argv[1] == "answer":
        # the call this answers, made again from the same seed
        sap.log = lambda text: None
        sap.call_message()
        sap.log = print
        sap.decode_answer(data)
    else:
        kind, out = sap.serve(data)
        for before, bytes_ in sap.before:
            print("%s %s" % (before, bytes_.hex()))
        print("%s %s" % (kind, out.hex() or "-"))


if __name__ == "__main__":
    main(sys.argv)
