"""Model of the option record a connect string opens with (Python standard
library), written from the record's byte table and the connect-string
rules, independently of the library's code: the tests compare the record
the library builds with the bytes made here.

Input: one connect string a line, as hex. Output, a line each:
    ok <673-byte option record, hex> <SNC record, hex>
    error
for strings the model refuses (it knows only the forms without DEST).

The option record (blank-filled text, no terminators):
    0 host 100, 100 sysnr 2, 102 program host 32, 134 client 3, 137 user 12,
    149 language 1, 150-152 option characters, 153 partner kind, 154 type,
    155 39 unused, 194 password 8, 202 trace, 203 password form, 204 group 64,
    268 gateway host 100, 368 gateway service 32, 400 system name 8,
    408 12 unused, 420 option character, 421 unused, 422 SNC, 423 250 unused.
The SNC record: mode and quality of protection (32-bit, host order), own
name, partner name and library (257 bytes each, zero-filled), padding to
a multiple of four.
"""

import struct
import sys

LAYOUT = [("host", 0, 100), ("sysnr", 100, 2), ("proghost", 102, 32), ("client", 134, 3), ("user", 137, 12),
          ("lang", 149, 1), ("kind", 153, 1), ("type", 154, 1), ("passwd", 194, 8), ("trace", 202, 1),
          ("group", 204, 64), ("gwhost", 268, 100), ("gwserv", 368, 32), ("sysname", 400, 8)]
SIZE = 673

# ISO code -> one-character key, in the order the logon language table has.
LANGS = ["0SR", "1ZH", "2TH", "3KO", "4RO", "5SL", "6HR", "7MS", "8UK", "9ET", "AAR", "BHE", "CCS", "DDE", "EEN",
         "FFR", "GEL", "HHU", "IIT", "JJA", "KDA", "LPL", "MZF", "NNL", "ONO", "PPT", "QSK", "RRU", "SES", "TTR",
         "UFI", "VSV", "WBG", "XLT", "YLV", "ZZ1"]


class Refused(Exception):
    pass


def pairs(text):
    """KEY=value pairs: separators blank, comma, semicolon; quoted values."""
    out = {}
    i, n = 0, len(text)
    while True:
        while i < n and text[i] in " ,;":
            i += 1
        if i >= n:
            return out
        j = i
        while j < n and text[j] not in "=: ":
            j += 1
        key = text[i:j].upper()
        i = j
        if i < n and text[i] == " ":
            while i < n and text[i] == " ":
                i += 1
            if i < n and text[i] in "=:":
                i += 1
        elif i < n:
            i += 1
        while i < n and text[i] == " ":
            i += 1
        if i < n and text[i] == '"':
            j = text.find('"', i + 1)
            if j < 0:
                raise Refused("quote")
            value = text[i + 1:j]
            i = j + 1
        else:
            j = i
            while j < n and text[j] not in " ,;":
                j += 1
            value = text[i:j]
            i = j
        if value == "" or '"' in value:
            raise Refused("value")
        out[key] = value


def record(cs):
    kv = pairs(cs)
    if "DEST" in kv:
        raise Refused("the model knows no destination files")
    rec = bytearray(b" " * SIZE)

    def put(name, value):
        for f, off, width in LAYOUT:
            if f == name:
                data = value.encode("latin-1")
                if len(data) > width:
                    raise Refused(name)
                rec[off:off + len(data)] = data
                return
        raise KeyError(name)

    snc_mode, snc_qop, myname, partner, lib = 0, 0, b"", b"", b""
    stype = kv.get("TYPE", "3")[:1]
    if stype == "E":
        put("client", "000")
        put("user", "EXTERN")
        put("passwd", "NOPASS")
        put("lang", "E")
    else:
        client = kv.get("CLIENT", "")
        put("client", {0: "XXX", 1: "00" + client, 2: "0" + client}.get(len(client), client))
        put("user", kv["USER"])
        put("passwd", kv["PASSWD"])
        lang = kv.get("LANG", "")
        if len(lang) == 2:
            lang = [l[0] for l in LANGS if l[1:] == lang.upper()][0]
        put("lang", lang or " ")
    trace = 0 if kv.get("TRACE", "0")[:1] == "0" else 1
    if kv.get("ABAP_DEBUG", "0")[:1] not in "0 ":
        trace += 68
    if trace not in (0, 68):
        put("trace", "X")
    if kv.get("SNC_MODE", "")[:1] == "1":
        snc_mode = 1
        snc_qop = int(kv["SNC_QOP"][:1]) if "SNC_QOP" in kv else 8
        myname = kv.get("SNC_MYNAME", "").encode()
        partner = kv["SNC_PARTNERNAME"].encode()
        lib = kv["SNC_LIB"].encode()
    if stype == "E":
        put("gwhost", kv["GWHOST"])
        put("gwserv", kv["GWSERV"])
        put("host", kv["TPNAME"])
        if "TPHOST" in kv:
            put("proghost", kv["TPHOST"])
            put("type", "E")
        else:
            put("type", "R")
    else:
        put("kind", "R")
        put("type", "I")
        if "R3NAME" in kv:
            put("sysname", kv["R3NAME"].split("/")[-1])
            put("host", kv["MSHOST"])
            put("group", kv.get("GROUP", "PUBLIC"))
        else:
            nr = "%02d" % int(kv["SYSNR"])
            put("host", kv["ASHOST"])
            put("sysnr", nr)
            put("gwhost", kv["ASHOST"])
            put("gwserv", "sapgw" + nr + ("s" if snc_mode else ""))
    snc = struct.pack("=ii257s257s257s", snc_mode, snc_qop, myname, partner, lib)
    snc += b"\0" * (-len(snc) % 4)
    return bytes(rec), snc


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            rec, snc = record(bytes.fromhex(line).decode("latin-1"))
            print("ok %s %s" % (rec.hex(), snc.hex()))
        except (Refused, KeyError, IndexError, ValueError):
            print("error")


if __name__ == "__main__":
    main()
