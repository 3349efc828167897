#!/usr/bin/env python3
"""Gateway request blocks for the request trace tests, built with struct.

Reads one JSON object a line on standard input and writes each block, as
the gateway keeps it in memory, to the file named by its "out":

  envelope (native byte order): kind i32, system index i16, 2 pad bytes,
  request id i32, total length i32, header length i32, data length i32,
  work-process number i32; then the request area of AREA bytes: the APPC
  header, and behind it the data and the parameter block, zero-filled.

Keys (all optional but "out"):
  kind, sysidx, reqid, wpno     envelope values (default 1, 0, 0, 0)
  total, hdrlen, datalen        default: the request's length, the header's
                                length by version, the data's length
  hdr      named header fields: version, type, protocol, mode, uid, errlen,
           info2, trace, info3, info, vector, cmrc, saprc, convid, commidx,
           connidx (big-endian; uid, commidx and connidx default to -1)
  area     list of [offset, struct format, value] written into the header
  data     bytes behind the header (see blob below)
  params   {"block": "init"|"lu"|"tp"|"send", field: value ...}; behind the
           header for versions up to 4 (before the data), at the end of the
           request for later ones
  patch    list of [offset, blob] written over the area last

A blob is "hex:..." (bytes), "cp273:..." (text in EBCDIC), "fill:N:C" (N
times the character C) or plain text (Latin-1); a list of blobs is joined.
"""
import json
import struct
import sys

AREA = 140 + 34048 + 268
ENVELOPE = struct.Struct("=ih2xiiiii")
HDR_LEN = {1: 76, 2: 100, 3: 100, 4: 140, 5: 80, 6: 80}

# APPC header fields: offset and format (numbers big-endian).
HDR_FIELDS = {
    "version": (0, "B"), "type": (1, "B"), "protocol": (2, "B"), "mode": (3, "B"),
    "uid": (4, ">h"), "errlen": (8, ">H"), "info2": (10, "B"), "trace": (11, "B"),
    "info3": (16, "B"), "info": (30, "B"), "vector": (31, "B"), "cmrc": (32, ">i"),
    "saprc": (36, ">i"), "convid": (40, "8s"), "commidx": (76, ">h"), "connidx": (78, ">h"),
}

# Parameter blocks: size and fields (offset, format). Texts marked "z" end
# with a zero byte, the others are blank-padded.
PARAMS = {
    "init": (268, {"lu": (0, "128s", "z"), "user": (144, "12s", " "), "password": (156, "8s", " "),
                   "pwlen": (164, ">i", None), "userid": (168, "12s", " "), "uidlen": (180, ">i", None),
                   "sectype": (184, ">i", None), "sendlen": (188, ">i", None), "reqlen": (192, ">i", None),
                   "hostaddr": (196, "4B", None), "tp": (204, "64s", "z")}),
    "lu": (144, {"lu": (0, "128s", " ")}),
    "tp": (64, {"tp": (0, "64s", " ")}),
    "send": (8, {"n": (0, ">i", None), "req": (4, ">i", None)}),
}


def blob(v):
    if isinstance(v, list):
        return b"".join(blob(x) for x in v)
    if v.startswith("hex:"):
        return bytes.fromhex(v[4:])
    if v.startswith("cp273:"):
        return v[6:].encode("cp273")
    if v.startswith("fill:"):
        _, n, c = v.split(":", 2)
        return c.encode("latin-1") * int(n)
    return v.encode("latin-1")


def put(buf, off, fmt, value, pad=None):
    if fmt.endswith("s"):
        raw = blob(value)
        width = int(fmt[:-1])
        if pad == "z":
            raw = raw[:width - 1] + b"\0"
        elif pad == " ":
            raw = raw[:width].ljust(width, b" ")
        struct.pack_into(fmt, buf, off, raw)
    elif fmt == "4B":
        struct.pack_into(fmt, buf, off, *value)
    else:
        struct.pack_into(fmt, buf, off, value)


def build(recipe):
    hdr = recipe.get("hdr", {})
    version = hdr.get("version", 6)
    hlen = HDR_LEN.get(version, 80)
    header = bytearray(hlen)
    fields = {"uid": -1, "commidx": -1, "connidx": -1, "version": version}
    fields.update(hdr)
    for name, value in fields.items():
        off, fmt = HDR_FIELDS[name]
        if off + struct.calcsize(fmt) <= hlen:  # a version-1 header has no indexes
            put(header, off, fmt, value)
    for off, fmt, value in recipe.get("area", []):
        put(header, off, fmt, value)

    data = blob(recipe.get("data", []))
    params = b""
    if "params" in recipe:
        p = dict(recipe["params"])
        size, layout = PARAMS[p.pop("block")]
        block = bytearray(size)
        for name, value in p.items():
            off, fmt, pad = layout[name]
            put(block, off, fmt, value, pad)
        params = bytes(block)
    if version <= 4:
        request = bytes(header) + params + data
    else:
        request = bytes(header) + data + params

    area = bytearray(AREA)
    area[:len(request)] = request
    for off, value in recipe.get("patch", []):
        raw = blob(value)
        area[off:off + len(raw)] = raw
    envelope = ENVELOPE.pack(recipe.get("kind", 1), recipe.get("sysidx", 0), recipe.get("reqid", 0),
                             recipe.get("total", len(request)), recipe.get("hdrlen", hlen),
                             recipe.get("datalen", len(data)), recipe.get("wpno", 0))
    return envelope + bytes(area)


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        recipe = json.loads(line)
        with open(recipe["out"], "wb") as f:
            f.write(build(recipe))


if __name__ == "__main__":
    main()
