#!/usr/bin/env python3
"""SNC frame layout written from its tables with Python's struct module.

Reads one JSON request a line on standard input and answers one JSON line:
  {"op": "encode", "type": 2, "version": 5, "mech": 2, "flags": 0,
   "ext": {"0": "hex", ...}, "token": "hex", "data": "hex"}  -> the frame in hex
  {"op": "decode", "frame": "hex"} -> "name=value" pairs: the header fields,
   the extension fields, the token and the data (hex), and the QOP values
   carried in the flags.
"""
import json
import struct
import sys

HEADER = struct.Struct(">8sBBHIIHH")  # eye-catcher, type, version, H, T, D, mechanism, flags


def encode(req):
    token = bytes.fromhex(req.get("token", ""))
    data = bytes.fromhex(req.get("data", ""))
    ext = {int(k): bytes.fromhex(v) for k, v in req.get("ext", {}).items()}
    body = b""
    if ext:
        mask = 0
        for i in ext:
            mask |= 1 << i
        body = struct.pack(">I", mask)
        for i in sorted(ext):
            body += struct.pack(">H", len(ext[i])) + ext[i]
    h = HEADER.size + len(body)
    flags = req.get("flags", 0)
    if "qop" in req:  # minimum in bits 1-2, maximum in bits 3-4, value in use in bits 5-6
        qmin, qmax, quse = req["qop"]
        flags |= (qmin & 3) << 1 | (qmax & 3) << 3 | (quse & 3) << 5
    head = HEADER.pack(b"SNCFRAME", req["type"], req.get("version", 5), h, len(token), len(data),
                       req.get("mech", 0), flags)
    return (head + body + token + data).hex()


def decode(req):
    b = bytes.fromhex(req["frame"])
    eye, typ, ver, h, t, d, mech, flags = HEADER.unpack_from(b)
    out = {"type": typ, "version": ver, "hdr_len": h, "token_len": t, "data_len": d, "mech": mech,
           "flags": flags, "frame_len": h + t + d}
    qmin, qmax, quse = (flags >> 1) & 3, (flags >> 3) & 3, (flags >> 5) & 3
    ok = qmin and qmax and quse and qmin <= quse <= qmax
    out["qop"] = "%d,%d,%d" % ((qmin, qmax, quse) if ok else (0, 0, 0))
    if h > HEADER.size:
        (mask,) = struct.unpack_from(">I", b, HEADER.size)
        pos = HEADER.size + 4
        for i in range(8):
            if mask & (1 << i):
                (n,) = struct.unpack_from(">H", b, pos)
                out["ext%d" % i] = b[pos + 2:pos + 2 + n].hex()
                pos += 2 + n
    out["token"] = b[h:h + t].hex()
    out["data"] = b[h + t:h + t + d].hex()
    return " ".join("%s=%s" % (k, out[k]) for k in sorted(out))


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        req = json.loads(line)
        res = encode(req) if req["op"] == "encode" else decode(req)
        print(res, flush=True)


if __name__ == "__main__":
    main()
