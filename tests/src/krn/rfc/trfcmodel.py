"""Models of what transactional calls put on the wire, for the tests
(Python standard library and the item codec rfcitems.py).

Written from the layouts, not from the library's code:

  TID        24 characters "%02X%02X%02X%02X%04X%08X%04X": the four bytes of
             the IPv4 address, the process id modulo 65536, the time in
             seconds, a counter.
  base 41    a 16-byte identifier as four 32-bit words, each written as six
             digits of "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ#@&$-", most
             significant first; read back six characters a word, a
             character outside the digits counting as 0.
  call id    68 bytes: TID (24), "EXTERNAL" and 24 blanks (32), "0000",
             "0001", a 32-bit big-endian counter.
  STATE      466 bytes: the call id's first 64, the function name from 72,
             for a queued call 'I' at 255, the queue at 256 (24) and the
             counter at 280 (24 digits).
  DATA       lines of 1853 bytes: the call id, then 1785 bytes of the item
             stream; the streams of the lines joined are the recorded call.

Command line (arguments or hex lines on standard input):
  trfcmodel.py tid IP PID TIME COUNTER     the TID text
  trfcmodel.py guid2tid W0 W1 W2 W3         the TID of four words (decimal)
  trfcmodel.py tid2guid TID                 "W0 W1 W2 W3", or "overflow"
                                            when a group exceeds 32 bits
  trfcmodel.py state < HEX                  one line per field of the STATE line:
                                            tid dest f56 f60 count function
                                            qmark queue qcount user
  trfcmodel.py data < HEX lines             per DATA line "line N tid=.. count=N";
                                            then the items of the joined stream:
                                            "function NAME", "param NAME HEX"
"""

import struct
import sys

import rfcitems as ri

DIGITS = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ#@&$-'


def tid(ip, pid, secs, counter):
    a = [int(x) for x in ip.split('.')]
    return '%02X%02X%02X%02X%04X%08X%04X' % (a[0], a[1], a[2], a[3], pid % 65536, secs & 0xFFFFFFFF,
                                               counter % 65536)


def guid2tid(words):
    out = ''
    for w in words:
        group = ''
        for _ in range(6):
            group = DIGITS[w % 41] + group
            w //= 41
        out += group
    return out


def tid2guid(text):
    words = []
    for g in range(4):
        v = 0
        for ch in text[6 * g:6 * g + 6]:
            v = v * 41 + (DIGITS.index(ch) if ch in DIGITS else 0)
        words.append(v)
    if any(w > 0xFFFFFFFF for w in words):
        return None
    return words


def state(line):
    (tid_, dest, f56, f60) = struct.unpack_from('24s32s4s4s', line, 0)
    (function,) = struct.unpack_from('183s', line, 72)
    (qmark, queue, qcount) = struct.unpack_from('c24s24s', line, 255)
    (user,) = struct.unpack_from('12s', line, 117)
    return [('tid', tid_), ('dest', dest), ('f56', f56), ('f60', f60), ('count', line[64:68]),
            ('function', function.rstrip(b' ')), ('qmark', qmark), ('queue', queue), ('qcount', qcount),
            ('user', user), ('length', str(len(line)).encode())]


def items_to_end(stream):
    """The items of a recorded stream up to its end item; what the last
    line holds behind it is never read."""
    pos = 0
    while pos + 4 <= len(stream):
        (id_, n) = struct.unpack_from('>HH', stream, pos)
        pos += 4
        if n == 0xFFFF:
            (n,) = struct.unpack_from('>I', stream, pos)
            pos += 4
        if pos + n + 2 > len(stream):
            raise ValueError('truncated item %04X' % id_)
        item = ri.Item(id_, stream[pos:pos + n], False, pos)
        (trailer,) = struct.unpack_from('>H', stream, pos + n)
        if trailer != id_:
            raise ValueError('trailer %04X of item %04X' % (trailer, id_))
        pos += n + 2
        yield item
        if id_ == 0xFFFF:
            return
    raise ValueError('no end item')


def data(lines):
    out = []
    stream = b''
    for i, line in enumerate(lines):
        (tid_, dest, f56, f60, count) = struct.unpack_from('>24s32s4s4sI', line, 0)
        out.append('line %d length=%d tid=%s dest=%s f56=%s f60=%s count=%d' %
                   (i + 1, len(line), tid_.decode(), dest.decode(), f56.decode(), f60.decode(), count))
        stream += line[68:]
    name = None
    for it in items_to_end(stream):
        if it.id == ri.FUNCTION:
            out.append('function ' + it.data.decode())
        elif it.id == ri.PARNAME:
            name = it.data.decode()
        elif it.id == ri.PARVALUE and name is not None:
            out.append('param %s %s' % (name, it.data.hex()))
            name = None
        elif it.id == 0xFFFF:
            out.append('end')
            break
    return out


def main(argv):
    cmd = argv[1]
    if cmd == 'tid':
        print(tid(argv[2], int(argv[3]), int(argv[4]), int(argv[5])))
    elif cmd == 'guid2tid':
        print(guid2tid([int(x) for x in argv[2:6]]))
    elif cmd == 'tid2guid':
        w = tid2guid(argv[2])
        print('overflow' if w is None else ' '.join(str(x) for x in w))
    elif cmd == 'state':
        line = bytes.fromhex(sys.stdin.read().strip())
        for k, v in state(line):
            print('%s %s' % (k, v.hex()))
    elif cmd == 'data':
        lines = [bytes.fromhex(l.strip()) for l in sys.stdin if l.strip()]
        for l in data(lines):
            print(l)
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main(sys.argv)
