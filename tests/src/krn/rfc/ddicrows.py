"""Dictionary rows of the nine SAPconnect structures as an SAP system reports
them through RFC_GET_STRUCTURE_DEFINITION, and the answers that carry them
(Python standard library and the item codec rfcitems.py).

The rows are the published field tables of the structures, written down
here as data: field name, type letter (C text, D date, T time, X bytes,
N digits), length, decimals and offset, and the size of each structure.
They are never computed from the library's tables.

A row travels as a line of the table FIELDS: for partners of release 4 and
later "TABNAME" CHAR 30, "FIELDNAME" CHAR 30, "POSITION", "OFFSET",
"INTLENGTH", "DECIMALS" INT 4 each, "EXID" CHAR 1 (80 bytes with the
alignment of the integers); for older ones the same with names of 10
characters (40 bytes). Integers in the partner's byte order, texts in its
code page (0100, EBCDIC, for a big-endian partner).

Command line:
  ddicrows.py rows NAME          one line per field: "FIELD LETTER LENGTH
                                 DECIMALS OFFSET", then "size SIZE"
  ddicrows.py answer [OPTIONS] NAME...
                                 one line per NAME: the hex of the answer a
                                 partner sends to the call for it, the first
                                 one with the partner's identification
OPTIONS:
  be            big-endian integers, code page 0100
  old           release 31I and 40-byte rows
  nodelta       0x0337 at the start of the answer (the partner keeps no delta
                objects), as an SAP system without delta management answers
  exception=E   raise E instead of answering
  rows=N        only the first N rows (0: an empty table)
"""

import struct
import sys

import rfcitems as ri

C, D, T, X, N = "C", "D", "T", "X", "N"

# name: (size, [(field, letter, length, decimals, offset)])
STRUCTURES = {
    "SXRECINFI1": (3205, [
        ("Comm_id", C, 964, 0, 0), ("Sender", C, 1215, 0, 964), ("Adr_type", C, 4, 0, 2179),
        ("Reply_to", C, 964, 0, 2183), ("Send_date", D, 8, 0, 3147), ("Send_time", T, 6, 0, 3155),
        ("Creat_date", D, 8, 0, 3161), ("Creat_time", T, 6, 0, 3169), ("Snd_viname", C, 30, 0, 3175)]),
    "SXDOCCHGI1": (180, [
        ("Obj_name", C, 12, 0, 0), ("Obj_descr", C, 50, 0, 12), ("Obj_langu", C, 1, 0, 62),
        ("Obj_sort", C, 10, 0, 63), ("Obj_expdat", D, 8, 0, 73), ("Sensitivty", C, 1, 0, 81),
        ("Obj_prio", C, 1, 0, 82), ("No_change", C, 1, 0, 83), ("Priority", C, 1, 0, 84),
        ("Expiry_dat", D, 8, 0, 85), ("Proc_type", C, 1, 0, 93), ("Proc_name", C, 30, 0, 94),
        ("Proc_syst", C, 10, 0, 124), ("Proc_clint", C, 3, 0, 134), ("Skip_scren", C, 1, 0, 137),
        ("To_do_out", C, 1, 0, 138), ("Free_del", C, 1, 0, 139), ("Doc_size", C, 12, 0, 140),
        ("Sta_time", T, 6, 0, 152), ("Sta_date", D, 8, 0, 158), ("End_time", T, 6, 0, 166),
        ("End_date", D, 8, 0, 172)]),
    "SXSYSDATI1": (10, [("Node", C, 6, 0, 0), ("Version", C, 4, 0, 6)]),
    "SXEXTRECI1": (1541, [
        ("Receiver", C, 1215, 0, 0), ("Adr_typ", C, 4, 0, 1215), ("Copy_list", C, 1, 0, 1219),
        ("Express", C, 1, 0, 1220), ("Copy", C, 1, 0, 1221), ("Blind_copy", C, 1, 0, 1222),
        ("No_forward", C, 1, 0, 1223), ("No_print", C, 1, 0, 1224), ("To_answer", C, 1, 0, 1225),
        ("To_do_expl", C, 1, 0, 1226), ("To_do_grp", C, 1, 0, 1227), ("Com_type", C, 6, 0, 1228),
        ("Lfdnr", C, 3, 0, 1234), ("Fax", C, 30, 0, 1237), ("Country", C, 3, 0, 1267),
        ("Spool_id", C, 5, 0, 1270), ("Notif_del", C, 1, 0, 1275), ("Notif_read", C, 1, 0, 1276),
        ("Notif_ndel", C, 1, 0, 1277), ("Sap_body", C, 1, 0, 1278), ("Rec_date", D, 8, 0, 1279),
        ("Retrn_code", C, 4, 0, 1287), ("Visname", C, 30, 0, 1291), ("Proctime", T, 6, 0, 1321),
        ("Procdate", D, 8, 0, 1327), ("Tnef", C, 1, 0, 1335), ("Mime", C, 1, 0, 1336),
        ("Uuencode", C, 1, 0, 1337), ("Code", C, 3, 0, 1338), ("Msgv1", C, 50, 0, 1341),
        ("Msgv2", C, 50, 0, 1391), ("Msgv3", C, 50, 0, 1441), ("Msgv4", C, 50, 0, 1491)]),
    "SXPCKLSTI1": (145, [
        ("Transf_bin", C, 1, 0, 0), ("Head_start", N, 15, 0, 1), ("Head_num", N, 15, 0, 16),
        ("Body_start", N, 15, 0, 31), ("Body_num", N, 15, 0, 46), ("Doc_type", C, 3, 0, 61),
        ("Obj_name", C, 12, 0, 64), ("Obj_descr", C, 50, 0, 76), ("Obj_langu", C, 1, 0, 126),
        ("Doc_size", C, 12, 0, 127), ("Mess_type", C, 4, 0, 139), ("Iso_langu", C, 2, 0, 143)]),
    "SXLISTI1": (255, [("Line", X, 255, 0, 0)]),
    "SOLISTI1": (255, [("Line", C, 255, 0, 0)]),
    "SOPARAI1": (92, [("Name", C, 8, 0, 0), ("Option", C, 4, 0, 8), ("Low", C, 40, 0, 12), ("High", C, 40, 0, 52)]),
    "SOPARBI1": (285, [("Name", C, 30, 0, 0), ("Value", C, 255, 0, 30)]),
}


class Partner:
    def __init__(self, be=False, old=False):
        self.be, self.old = be, old
        self.cp = "cp500" if be else "latin-1"
        self.order = ">" if be else "<"
        self.namelen = 10 if old else 30
        self.first = True

    def text(self, s, n=None):
        b = s.encode(self.cp)
        return b if n is None else b[:n].ljust(n, " ".encode(self.cp))

    def ident(self):
        return (ri.item(ri.HEADER, ri.header(1, 2 if self.be else 1, 1, "0100" if self.be else "1100")) +
                ri.item(ri.PROTOCOL, ri.be32(0x000B)) + ri.item(ri.IPADDR, self.text("127.0.0.1", 15)) +
                ri.item(ri.TYPE, self.text("3")) + ri.item(ri.RELEASE, self.text("31I " if self.old else "46D ")) +
                ri.item(ri.KERNREL, self.text("46D ")) + ri.item(ri.HOST, self.text("sapsrv", 32)) +
                ri.item(ri.DEST, self.text("DDIC", 128)))

    def row(self, tabname, position, field):
        name, letter, length, decimals, offset = field
        line = (self.text(tabname, self.namelen) + self.text(name, self.namelen) +
                struct.pack(self.order + "iiii", position, offset, length, decimals) + self.text(letter))
        return line + b"\0" * (-len(line) % 4)

    def answer(self, tabname, fields, nodelta=False, exception=None):
        out = self.ident() if self.first else b""
        self.first = False
        out += ri.item(ri.ANSWER)
        if exception is not None:
            return out + ri.item(ri.EXCEPTION, self.text(exception)) + ri.item(ri.END)
        if nodelta:
            out += ri.item(ri.DELTA_OFF)
        size = STRUCTURES[tabname][0] if tabname in STRUCTURES else 0
        out += ri.item(ri.PARNAME, self.text("TABLENGTH")) + ri.item(ri.PARVALUE, struct.pack(self.order + "i", size))
        lines = [self.row(tabname, i + 1, f) for i, f in enumerate(fields)]
        linelen = 40 if self.old else 80
        out += ri.item(ri.TABNAME, self.text("FIELDS")) + ri.item(ri.TABINFO, ri.tabinfo(linelen, len(lines)))
        for l in lines:
            out += ri.item(ri.TABLINE, l)
        return out + ri.item(ri.END)


def main(argv):
    if len(argv) >= 3 and argv[1] == "rows":
        size, fields = STRUCTURES[argv[2]]
        for name, letter, length, decimals, offset in fields:
            print(name, letter, length, decimals, offset)
        print("size", size)
        return
    if len(argv) < 2 or argv[1] != "answer":
        raise SystemExit("usage: ddicrows.py rows NAME | answer [OPTIONS] NAME...")
    opts = {"be": False, "old": False, "nodelta": False, "exception": None, "rows": None}
    names = []
    for w in argv[2:]:
        k, eq, v = w.partition("=")
        if k in ("be", "old", "nodelta") and not eq:
            opts[k] = True
        elif k == "exception":
            opts[k] = v
        elif k == "rows":
            opts[k] = int(v)
        else:
            names.append(w)
    p = Partner(opts["be"], opts["old"])
    for name in names:
        fields = STRUCTURES[name][1] if name in STRUCTURES else []
        if opts["rows"] is not None:
            fields = fields[:opts["rows"]]
        print(p.answer(name, fields, opts["nodelta"], opts["exception"]).hex())


if __name__ == "__main__":
    main(sys.argv)
