"""Crafted partner streams for the reader tests, built with rfcitems.

Each stream is a complete request as a partner would send it to a server:
identification items in the partner's formats, the call with its function
name, parameter and table items, and the end item; some are broken on
purpose. "rfcstreams.py" prints one line per stream: "NAME HEX".

The receiving side in the tests knows these parameters (name: type, length):
    P_INT INT 4, P_INT2 INT2 2, P_FLOAT FLOAT 8, P_CHAR CHAR 10,
    P_WIDE WIDE_4 16, P_BYTE BYTE 4, P_STRUCT structure (CHAR 3, INT 4),
    P_STRING STRING, P_XSTR XSTRING, P_RAW plain structure of 8 bytes
and these tables (all received into tables the library creates):
    T_CHAR lines of CHAR 40, T_STRUCT lines of the structure above.
"""

import struct
import sys

import rfcitems as ri


def ident(intfmt=1, floatfmt=1, codepage='1100', flags=0x020B, version=1, form=1, raw_cp=None):
    hdr = ri.header(version, intfmt, floatfmt, codepage, form)
    if raw_cp is not None:
        hdr = hdr[:4] + raw_cp
    return (ri.item(ri.HEADER, hdr) + ri.item(ri.PROTOCOL, ri.be32(flags)) + ri.item(ri.TYPE, b'3') +
            ri.item(ri.RELEASE, b'46D ') + ri.item(ri.KERNREL, b'46D ') +
            ri.item(ri.DEST, b'PARTNER'.ljust(128, b' ')))


def call(name=b'Z_TEST'):
    return ri.item(ri.CALL) + ri.item(ri.RELTEXT, b'46D') + ri.item(ri.FUNCTION, name)


def param(name, value, id=ri.PARVALUE):
    return ri.item(ri.PARNAME, name) + ri.item(id, value)


def end():
    return ri.item(ri.END)


def request(body, **kw):
    return ident(**kw) + call() + body + end()


def ebcdic_request(body, **kw):
    """A request of a partner whose code page is 0100: its names and texts
    are EBCDIC too."""
    return ident(codepage='0100', **kw) + call('Z_TEST'.encode('cp500')) + body + end()


def ibm(d):
    """An IBM System/360 long float: sign, excess-64 base-16 exponent and a
    56-bit fraction, normalised."""
    if d == 0:
        return b'\0' * 8
    sign = 0x80 if d < 0 else 0
    d = abs(d)
    exp = 64
    while d >= 1:
        d /= 16
        exp += 1
    while d < 1 / 16:
        d *= 16
        exp -= 1
    frac = int(round(d * (1 << 56)))
    return bytes([sign | exp]) + frac.to_bytes(7, 'big')


def table(name, linelen, lines, short=False):
    out = ri.item(ri.TABNAME, name) + ri.item(ri.TABINFO, ri.tabinfo(linelen, len(lines)))
    for l in lines:
        out += ri.item(ri.TABSHORT, ri.shorten(l)) if short else ri.item(ri.TABLINE, l)
    return out


def lz_table(name, linelen, lines, chunks=None, count=None):
    raw = b''.join(lines)
    chunks = chunks if chunks is not None else ri.lz_chunks(raw)
    out = ri.item(ri.TABNAME, name) + ri.item(ri.TABINFO, ri.tabinfo(linelen, len(lines) if count is None else count))
    for c in chunks:
        out += ri.item(ri.TABLZ, c)
    return out + ri.item(ri.TABLZEND)


def char_lines(n, linelen=40):
    return [('L%05d' % i).encode().ljust(linelen, b' ') for i in range(n)]


def streams():
    s = {}
    # Values in the partner's formats.
    s['be_int'] = request(param(b'P_INT', b'\0\0\x01\x02') + param(b'P_INT2', b'\x01\x02'), intfmt=2)
    s['le_int'] = request(param(b'P_INT', struct.pack('<i', -5)), intfmt=1)
    s['be_ieee'] = request(param(b'P_FLOAT', struct.pack('>d', 1.5)), intfmt=2, floatfmt=1)
    s['be_ibm'] = request(param(b'P_FLOAT', ibm(-1.5)), intfmt=2, floatfmt=2)
    s['le_ibm'] = request(param(b'P_FLOAT', ibm(100.25)[::-1]), intfmt=1, floatfmt=2)
    s['le_ieee'] = request(param(b'P_FLOAT', struct.pack('<d', 2.25)))
    s['ebcdic'] = ebcdic_request(param('P_CHAR'.encode('cp500'), 'Hello!'.encode('cp500')))
    s['ebcdic_digits'] = request(param(b'P_CHAR', b'AB'), raw_cp=b'\x31\x31\x30\x30')
    s['wide_le'] = request(param(b'P_WIDE', 'AB'.encode('utf-16-le')))
    s['wide_be'] = request(param(b'P_WIDE', 'AB'.encode('utf-16-be')), intfmt=2)
    s['char_short'] = request(param(b'P_CHAR', b'abc'))
    s['char_long'] = request(param(b'P_CHAR', b'abcdefghijkl'))
    s['byte_short'] = request(param(b'P_BYTE', b'\x01\x02'))
    s['int_short'] = request(param(b'P_INT', b'\x01\x02'))
    s['struct_be'] = request(param(b'P_STRUCT', b'XYZ\0' + struct.pack('>i', 7)), intfmt=2)
    s['struct_short'] = request(param(b'P_STRUCT', b'Q'), intfmt=2)
    s['scrambled'] = request(ri.item(ri.PARNAME, b'P_CHAR') + ri.scrambled_item(ri.PARSCRVALUE, b'secret', 0x12345678))
    s['scrambled_be'] = request(ri.item(ri.PARNAME, b'P_CHAR') +
                                ri.scrambled_item(ri.PARSCRVALUE, b'secret', 0x12345678, order='>'), intfmt=2)
    s['scrambled_3'] = request(ri.item(ri.PARNAME, b'P_CHAR') + ri.item(ri.PARSCRVALUE, b'abc'))
    s['string'] = request(param(b'P_STRING', b'text\0'))
    s['string_empty'] = request(param(b'P_STRING', b''))
    s['xstring'] = request(param(b'P_XSTR', b'\x00\xff\x10'))
    s['unknown_param'] = request(param(b'P_NONE', b'ignored') + param(b'P_INT', struct.pack('<i', 9)))
    s['skipped_items'] = request(ri.item(0x0104, b'x') + ri.item(0x0127) + ri.item(0x4711, b'zz') +
                                 param(b'P_INT', struct.pack('<i', 11)))
    # Tables.
    lines = char_lines(3)
    s['table_plain'] = request(table(b'T_CHAR', 40, lines))
    s['table_short'] = request(table(b'T_CHAR', 40, [b'X'.ljust(40, b' '), b'\0' * 40, b'AB'.ljust(40, b' ')],
                                     short=True))
    s['table_empty'] = request(table(b'T_CHAR', 40, []) + param(b'P_INT', struct.pack('<i', 3)))
    many = char_lines(300)
    s['table_lz'] = request(lz_table(b'T_CHAR', 40, many))
    s['table_lz_ebcdic'] = ebcdic_request(lz_table('T_CHAR'.encode('cp500'), 40,
                                                   [l.decode().encode('cp500') for l in many]))
    s['table_struct_be'] = request(table(b'T_STRUCT', 8, [b'AAA\0' + struct.pack('>i', 1),
                                                          b'BBB\0' + struct.pack('>i', -2)]), intfmt=2)
    s['table_other'] = request(table(b'T_NONE', 10, [b'0123456789'] * 2) + param(b'P_INT', struct.pack('<i', 5)))
    # Lines of another length than the receiver declared: 2-byte lines for
    # the 8-byte structure, and shortened lines of 65535 bytes (the letter X
    # and blanks) for the 40-byte text table.
    s['table_struct_linelen2'] = request(table(b'T_STRUCT', 2, [b'AB', b'CD']))
    s['table_char_linelen_max'] = request(ri.item(ri.TABNAME, b'T_CHAR') + ri.item(ri.TABINFO, ri.tabinfo(65535, 2000)) +
                                          ri.item(ri.TABSHORT, b'X ') * 2000)
    # Tables that end early: the end item among the lines.
    s['table_lines_missing'] = request(ri.item(ri.TABNAME, b'T_CHAR') + ri.item(ri.TABINFO, ri.tabinfo(40, 3)) +
                                       b''.join(ri.item(ri.TABLINE, l) for l in char_lines(2)))
    s['lz_no_end'] = request(lz_table(b'T_CHAR', 40, char_lines(300))[:-6])
    s['lz_no_chunk'] = request(ri.item(ri.TABNAME, b'T_CHAR') + ri.item(ri.TABINFO, ri.tabinfo(40, 300)))
    # The same table, the same string parameter twice in one call.
    s['table_twice'] = request(table(b'T_CHAR', 40, char_lines(2)) + table(b'T_CHAR', 40, char_lines(3)))
    s['table_many_times'] = request(table(b'T_CHAR', 40, char_lines(50)) * 200)
    s['string_twice'] = request(param(b'P_STRING', b'one\0') + param(b'P_STRING', b'two\0'))
    # 280 MB of lines announced for one table: within the bound of a table,
    # beyond that of a call.
    s['table_over_call_bound'] = request(ri.item(ri.TABNAME, b'T_CHAR') + ri.item(ri.TABINFO, ri.tabinfo(40, 7000000)) +
                                         ri.item(ri.TABLINE, b'x' * 40))
    # Two tables of 120 and 40 bytes.
    s['two_tables'] = request(table(b'T_CHAR', 40, char_lines(3)) +
                              table(b'T_STRUCT', 8, [b'AAA\0' + struct.pack('<i', i) for i in range(5)]))
    # Broken on purpose.
    s['blanks'] = b'    ' + request(b'')
    s['ebcdic_blanks'] = b'\x40\x40\x40\x40'
    s['bad_trailer'] = request(ri.item(ri.PARNAME, b'P_INT')[:-2] + b'\x02\x02' + ri.item(ri.PARVALUE, b'1234'))
    good = ri.item(ri.TABLINE, b'a' * 40)
    s['line_trailer'] = request(ri.item(ri.TABNAME, b'T_CHAR') + ri.item(ri.TABINFO, ri.tabinfo(40, 3)) + good +
                                good[:-2] + b'\x03\x04' + good)
    s['value_in_body'] = request(ri.item(ri.PARVALUE, b'1234'))
    s['version4'] = request(b'', version=4)
    s['form2'] = request(b'', form=2)
    s['tabinfo7'] = request(ri.item(ri.TABNAME, b'T_CHAR') + ri.item(ri.TABINFO, b'\0' * 7))
    s['tabused3'] = request(ri.item(ri.TABNAME, b'T_CHAR') + ri.item(ri.TABINFO, ri.tabinfo(40, 1)) +
                            ri.item(ri.TABUSED, b'\0\0\0'))
    s['linelen_big'] = request(table(b'T_CHAR', 70000, [b'x']))
    s['too_many_lines'] = request(ri.item(ri.TABNAME, b'T_CHAR') + ri.item(ri.TABINFO, ri.tabinfo(40, 1)) +
                                  ri.item(ri.TABLINE, b'x' * 80))
    # A line item in the long form claiming almost 4 GB, right behind its
    # header its trailer, then the three lines the table announced: counted
    # in 32 bits the claim is no line at all, and the table looks complete.
    s['line_length_wraps'] = request(ri.item(ri.TABNAME, b'T_CHAR') + ri.item(ri.TABINFO, ri.tabinfo(40, 3)) +
                                     ri.be16(ri.TABLINE) + b'\xff\xff' + ri.be32(0xFFFFFFE0) + ri.be16(ri.TABLINE) +
                                     b''.join(ri.item(ri.TABLINE, l) for l in char_lines(3)))
    # One line more than 2 GB of 40-byte lines allow, announced; a line
    # follows, so a table would be made and filled at once.
    s['table_over_bound'] = request(ri.item(ri.TABNAME, b'T_CHAR') +
                                    ri.item(ri.TABINFO, ri.tabinfo(40, 0x7FFFFFFF // 40 + 1)) +
                                    ri.item(ri.TABLINE, b'x' * 40))
    raw = b''.join(char_lines(300))
    chunks = ri.lz_chunks(raw)
    s['lz_header_asks_more'] = request(lz_table(b'T_CHAR', 40, [b' ' * 40], chunks=ri.lz_chunks(b' ' * 12000)))
    s['lz_wrong_chunk'] = request(lz_table(b'T_CHAR', 40, char_lines(300), chunks=chunks[:1] + [chunks[1][:100]]))
    s['lz_too_many_chunks'] = request(lz_table(b'T_CHAR', 40, char_lines(300), count=2,
                                               chunks=chunks + chunks))
    s['lz_garbage'] = request(lz_table(b'T_CHAR', 40, char_lines(300), chunks=[b'\x7b\x02\x00\xea' + b'\x00\x00\x00\xff'
                                                                                + b'\xff' * 242] * 3))
    s['long_length_claim'] = request(ri.item(ri.PARNAME, b'P_STRING') + ri.be16(ri.PARVALUE) + b'\xff\xff' +
                                     b'\xff\xff\xff\xf0' + b'only a few bytes')
    s['struct_desc_huge'] = request(ri.item(ri.PARSTRUCT, b'\x01' * 20000))
    s['struct_desc_beyond'] = request(ri.item(ri.PARSTRUCT, ri.varint(2) + ri.varint(0) + ri.varint(3) +
                                              ri.varint(8) + ri.varint(1000)) + param(b'P_RAW', b'ABC\0\0\0\0\x07'),
                                      intfmt=2)
    s['cp_unknown'] = request(param(b'P_CHAR', b'abc'), codepage='8888')
    s['object_release'] = request(ri.item(0x0340, b'x' * 15) + ri.item(0x0340, b'y' * 16) +
                                  param(b'P_INT', struct.pack('<i', 4)))
    s['delta_unknown'] = request(ri.item(ri.DELTA_ENTRY, ri.delta_entry(4, 9, 1)))
    s['delta_length'] = request(ri.item(ri.DELTA_CONFIRM, b'\0\0\x01'))
    s['sysfailure'] = request(ri.item(0x0403, b'RFC_EXTERNAL_ABORT') + ri.item(ri.SYSFAILURE, b'disk full') +
                              ri.item(ri.PARNAME, b'never read'))
    s['closed'] = ident() + call() + ri.item(ri.CLOSE)
    s['truncated'] = request(b'')[:-3]
    return s


if __name__ == '__main__':
    for name, data in streams().items():
        print(name, data.hex())
