"""RFC item stream codec for tests and test peers (Python standard library).

Written from the wire layout of RFC items, independently of the C++ reader:

    item   = id (2 bytes, big-endian)
             length (2 bytes, big-endian; FF FF announces a 4-byte big-endian
                     length behind it, used for every length of 65535 or more)
             data (length bytes)
             id again (2 bytes, big-endian)

Besides items it knows the fixed layouts that travel inside them: the 8-byte
header item, table information, big-endian numbers, scrambled values (4-byte
seed in the sender's byte order, then the value run through the scrambler),
shortened table lines, varints, delta entries and LZ-compressed tables (the
chunks of items 0x0305 joined give an 8-byte stream header, an 8-byte
compression header and the compressed bits, whose Deflate part zlib
decodes).

Use as a module:

    import rfcitems as ri
    data = ri.item(0x0102, b'RFC_PING') + ri.item(0xFFFF)
    for it in ri.decode(data):
        print(hex(it.id), it.data)

or from the command line (hex on standard input):

    rfcitems.py dump        one line per item: "IIII LENGTH S|L HEXDATA"
    rfcitems.py unscramble  every item taken as scrambled: "IIII HEXVALUE"
    rfcitems.py tables      the lines of every table in the stream, LZ
                            tables expanded with zlib: "NAME COUNT LINELEN HEX..."
"""

import struct
import sys
import zlib

# Ids named by the tests; any other id is carried as it is.
HEADER = 0x0101
FUNCTION = 0x0102
PROTOCOL = 0x0103
DEST = 0x0006
IPADDR = 0x0007
HOST = 0x0008
RELTEXT = 0x000B
TYPE = 0x0011
RELEASE = 0x0012
KERNREL = 0x0013
RECCP = 0x0015
USER = 0x0111
PASSWD = 0x0112
CLIENT = 0x0114
LANG = 0x0115
SCRPASSWD = 0x0117
PWSTATE = 0x0126
PARKIND = 0x0200
PARNAME = 0x0201
PARVALUE = 0x0203
PARSCRVALUE = 0x0204
PARTYPE = 0x0210
PARSTRUCT = 0x0213
TABREF = 0x0300
TABNAME = 0x0301
TABINFO = 0x0302
TABLINE = 0x0303
TABSHORT = 0x0304
TABLZ = 0x0305
TABLZEND = 0x0306
TABUSED = 0x0310
DELTA_OBJ = 0x0330
DELTA_CONFIRM = 0x0331
DELTA_ENTRY = 0x0332
DELTA_ENTRYDATA = 0x0333
DELTA_DATA = 0x0334
DELTA_REBUILD = 0x0335
DELTA_WITHDRAW = 0x0336
DELTA_OFF = 0x0337
EXCEPTION = 0x0401
SYSFAILURE = 0x0402
ANSWER = 0x0500
SESSION = 0x0501
CALL = 0x0502
LOGONONLY = 0x0504
CONVFLAG = 0x0510
EXETIMEF = 0x0667
TICKET = 0x0670
TICKETREQ = 0x0671
CLOSE = 0x7777
CONFIRM = 0x7FF7
END = 0xFFFF

LONG = 0xFFFF  # the short length field's value that announces the long form


class Item:
    """One decoded item: id, data, whether it came in the long form, and the
    offset of its header in the stream."""

    def __init__(self, id, data, long, offset):
        self.id = id
        self.data = data
        self.long = long
        self.offset = offset

    def __repr__(self):
        return 'Item(%04X, %d bytes%s)' % (self.id, len(self.data), ', long' if self.long else '')


class StreamError(ValueError):
    pass


def be16(v):
    return struct.pack('>H', v)


def be32(v):
    return struct.pack('>I', v & 0xFFFFFFFF)


def get_be32(b, off=0):
    return struct.unpack_from('>I', b, off)[0]


def item(id, data=b'', force_long=False):
    """Encodes one item; lengths of 65535 and more take the long form."""
    data = bytes(data)
    n = len(data)
    if n >= LONG or force_long:
        head = be16(id) + b'\xff\xff' + be32(n)
    else:
        head = be16(id) + be16(n)
    return head + data + be16(id)


def node(id):
    return be16(id) + b'\xff\xff' + b'\0\0\0\0'


def up(id):
    return b'\x00\x01' + be16(id) + b'\0\0\0\0'


def decode(stream, strict=True):
    """Splits a stream into items. With strict, a truncated item or a
    trailer that does not repeat the id raises StreamError."""
    out = []
    pos = 0
    b = bytes(stream)
    while pos < len(b):
        if len(b) - pos < 4:
            raise StreamError('truncated header at %d' % pos)
        id, n = struct.unpack_from('>HH', b, pos)
        start = pos
        pos += 4
        long = n == LONG
        if long:
            if len(b) - pos < 4:
                raise StreamError('truncated long length at %d' % start)
            n = get_be32(b, pos)
            pos += 4
        if len(b) - pos < n + 2:
            if strict:
                raise StreamError('truncated item %04X at %d' % (id, start))
            break
        data = b[pos:pos + n]
        pos += n
        trl = struct.unpack_from('>H', b, pos)[0]
        pos += 2
        if trl != id and strict:
            raise StreamError('trailer %04X of item %04X at %d' % (trl, id, start))
        out.append(Item(id, data, long, start))
    return out


# ---- fixed layouts ----

def header(version=1, intfmt=1, floatfmt=1, codepage='1100', form=1):
    """The 8-byte header item: version, integer format (1 little-endian),
    float format (1 IEEE, 2 IBM), header format, code page digits."""
    return bytes([version, intfmt, floatfmt, form]) + bytes(ord(c) - ord('0') for c in codepage)


def parse_header(data):
    return {'version': data[0], 'int': data[1], 'float': data[2], 'form': data[3],
            'codepage': ''.join(chr(x % 16 + ord('0')) for x in data[4:8])}


def tabinfo(linelen, count):
    return be32(linelen) + be32(count)


def parse_tabinfo(data):
    if len(data) != 8:
        raise StreamError('table information of %d bytes' % len(data))
    return struct.unpack('>II', data)


def delta_entry(op, obj, line):
    return be32(op) + be32(obj) + be32(line)


def int4(v, order='<'):
    return struct.pack(order + 'i', v)


# The scrambler of scrambled items: each byte XORed with a key byte from a
# 64-entry table (starting at the seed's top six bits), the seed byte of
# the position modulo 4 and the position divided by 64. Its own inverse.
SCRAMBLE_TABLE = bytes.fromhex(
    '4201628f9c97d93f0ada972a2e6df7f9'
    '872450114e5090e09050306e7d0bdaf3'
    '311471cda84946646cd7dc0fdc3000f4'
    '75cb6b88ce59a768836d77bfb6b66b82')


def scramble(data, seed):
    seed &= 0xFFFFFFFF
    start = seed >> 26
    out = bytearray(data)
    for i in range(len(out)):
        k = SCRAMBLE_TABLE[(i + start) & 63]
        k ^= (seed >> (8 * (i & 3))) & 0xFF
        k ^= (i >> 6) & 0xFF
        out[i] ^= k
    return bytes(out)


def scrambled_item(id, value, seed, order='<'):
    return item(id, struct.pack(order + 'I', seed) + scramble(value, seed))


def unscramble(data, order='<'):
    """The seed and the plain value of a scrambled item's data."""
    if len(data) < 4:
        raise StreamError('scrambled item of %d bytes' % len(data))
    seed = struct.unpack_from(order + 'I', data, 0)[0]
    return seed, scramble(data[4:], seed)


def shorten(line):
    """A table line with its trailing run cut to one byte."""
    if not line:
        return line
    last = line[-1]
    j = len(line) - 1
    while j > 0 and line[j - 1] == last:
        j -= 1
    return line[:j + 1]


def restore(short, linelen):
    """A shortened line padded back with its last byte."""
    if not short:
        return short
    return short + short[-1:] * (linelen - len(short))


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


# ---- LZ tables ----

STREAM_MAGIC0, STREAM_MAGIC3 = 0x7B, 0xEA


def lz_expand(chunks):
    """The bytes of an LZ table from the data of its 0x0305 chunks: the
    stream header (7B, method, 00, EA, big-endian stream length), then the
    compressed stream (see lzh_expand)."""
    s = b''.join(chunks)
    if len(s) < 16 or s[0] != STREAM_MAGIC0 or s[3] != STREAM_MAGIC3:
        raise StreamError('no stream header')
    method = s[1]
    sumlen = get_be32(s, 4)
    s = s[:sumlen]
    if method == 0:
        return s[8:]
    return lzh_expand(s[8:], exact=False)


def lzh_expand(s, exact=True):
    """The bytes of one LZH stream: the compression header (little-endian
    length, algorithm, 1F 9D, option), then the compressed bits: a 2-bit
    count n, n filler bits, a raw Deflate stream (least significant bit
    first), padding and one zero byte. zlib inflates the Deflate part once
    the leading bits are shifted out. With exact, bytes after the Deflate
    stream beyond the closing zero byte are refused."""
    if len(s) < 8:
        raise StreamError('no compression header')
    total = struct.unpack_from('<I', s, 0)[0]
    alg = s[4] & 0x0F
    if s[5:7] != b'\x1f\x9d' or alg != 2:
        raise StreamError('compression header %s' % s[:8].hex())
    bits = s[8:]
    if not bits:
        raise StreamError('no compressed data')
    skip = 2 + (bits[0] & 3)
    shifted = (int.from_bytes(bits, 'little') >> skip).to_bytes(len(bits), 'little')
    d = zlib.decompressobj(-15)
    raw = d.decompress(shifted) + d.flush()
    if not d.eof:
        raise StreamError('compressed data end early')
    if exact and len(d.unused_data) > 2:
        raise StreamError('%d bytes after the compressed data' % len(d.unused_data))
    if len(raw) != total:
        raise StreamError('expanded %d bytes, header says %d' % (len(raw), total))
    return raw


def lzh(raw, level=6, total=None):
    """One LZH stream as a partner would send it: the compression header,
    a count of zero filler bits, zlib's raw Deflate output (16 KB window)
    and the closing zero byte. total: the length the header announces
    (default: the real one)."""
    d = zlib.compressobj(level, zlib.DEFLATED, -14)
    deflate = d.compress(raw) + d.flush()
    bits = (int.from_bytes(deflate, 'little') << 2).to_bytes(len(deflate) + 1, 'little')
    if bits[-1] == 0:
        bits = bits[:-1]
    n = len(raw) if total is None else total
    return struct.pack('<I', n) + bytes([0x12]) + b'\x1f\x9d' + bytes([level]) + bits + b'\0'


def lz_chunks(raw, chunk=250, level=6):
    """An LZ table as a partner would send it: the stream header and one
    LZH stream (see lzh), cut into chunks (the last one zero-filled)."""
    body = lzh(raw, level)
    s = bytes([STREAM_MAGIC0, 2, 0, STREAM_MAGIC3]) + be32(8 + len(body)) + body
    s += b'\0' * (-len(s) % chunk)
    return [s[i:i + chunk] for i in range(0, len(s), chunk)]


def tables(items):
    """The tables of a decoded message: (name, line length, count, lines),
    with shortened lines restored and LZ tables expanded."""
    out = []
    name = None
    i = 0
    while i < len(items):
        it = items[i]
        i += 1
        if it.id == TABNAME:
            name = it.data
            continue
        if it.id != TABINFO or name is None:
            continue
        linelen, count = parse_tabinfo(it.data)
        lines, chunks = [], []
        while i < len(items) and len(lines) < count:
            x = items[i]
            if x.id == TABLINE:
                lines.append(x.data)
            elif x.id == TABSHORT:
                lines.append(restore(x.data, linelen))
            elif x.id == TABLZ:
                chunks.append(x.data)
            elif x.id == TABLZEND:
                raw = lz_expand(chunks)
                lines = [raw[k:k + linelen] for k in range(0, len(raw), linelen)]
            elif x.id != TABUSED:
                break
            i += 1
        out.append((name, linelen, count, lines))
        name = None
    return out


def main(argv):
    data = bytes.fromhex(sys.stdin.read().strip())
    if argv[1] == 'dump':
        for it in decode(data):
            print('%04X %d %s %s' % (it.id, len(it.data), 'L' if it.long else 'S', it.data.hex() or '-'))
    elif argv[1] == 'unscramble':
        for it in decode(data):
            plain = unscramble(it.data)[1].hex() if len(it.data) >= 4 else ''
            print('%04X %s' % (it.id, plain or '-'))
    elif argv[1] == 'tables':
        for name, linelen, count, lines in tables(decode(data)):
            print(name.decode('latin-1'), count, linelen, ' '.join(l.hex() for l in lines) or '-')
    else:
        raise SystemExit('usage: rfcitems.py dump|unscramble|tables < hex')


if __name__ == '__main__':
    main(sys.argv)
