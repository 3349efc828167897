#!/usr/bin/env python3
"""Model of the logon cookie for the tests, built on independent parts:
hashlib for MD5, base64 for the text coders and the openssl command (legacy
provider) for DES and two-key triple DES. Python has no DES of its own, so
whole blocks go through `openssl enc ... -cbc -nopad` with a zero vector,
and a final partial block is XORed with `openssl enc` (ECB) of the last full
ciphertext block.

One command a line on standard input, one answer a line on standard output
(all bytes as hex, "-" for none):
  des MODE KEY DATA      MODE te, td (outer chaining), ti, tdi (inner
                         chaining), e1, d1 (single DES)
  key MATERIAL [INPUT]   the 24-byte cipher key
  b64 DATA               text of the Base64 variant
  b32 DATA               text of the Base32 variant
  md5 DATA               digest
  unwrap MATERIAL COOKIE fields (COOKIE as text) of a cookie: filler time user password hours
                         [its3 its2 value] and "ok" or "bad-digest"
  wrap MATERIAL FILLER TIME USER PASSWORD HOURS [ITS3 ITS2 VALUE]
                         a cookie text ("MYSAPSSO=" and the record only)
  seal MATERIAL RECORD   the cookie of any record: its digest appended,
                         encrypted and encoded
"""
import base64
import hashlib
import struct
import subprocess
import sys

OSSL = ['-provider', 'legacy', '-provider', 'default']
ZERO = bytes(8)


def openssl(cipher, key, data, decrypt=False, iv=True):
    args = ['openssl', 'enc', '-' + cipher, '-nopad', '-K', key.hex()] + OSSL
    if iv:
        args += ['-iv', ZERO.hex()]
    if decrypt:
        args.append('-d')
    if not data:
        return b''
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def chain(cbc, ecb, key, data, decrypt):
    """One chained pass with the partial-block rule."""
    full = len(data) // 8 * 8
    head = openssl(cbc, key, data[:full], decrypt)
    tail = data[full:]
    if tail:
        last = (data if decrypt else head)[full - 8:full] if full else ZERO
        pad = openssl(ecb, key, last, iv=False)
        tail = bytes(a ^ b for a, b in zip(tail, pad))
    return head + tail


def des(mode, key, data):
    k1, k2 = key[:8], key[8:16]
    if mode == 'te':
        return chain('des-ede-cbc', 'des-ede', key[:16], data, False)
    if mode == 'td':
        return chain('des-ede-cbc', 'des-ede', key[:16], data, True)
    if mode == 'ti':
        x = chain('des-cbc', 'des-ecb', k1, data, False)
        x = chain('des-cbc', 'des-ecb', k2, x, True)
        return chain('des-cbc', 'des-ecb', k1, x, False)
    if mode == 'tdi':
        x = chain('des-cbc', 'des-ecb', k1, data, True)
        x = chain('des-cbc', 'des-ecb', k2, x, False)
        return chain('des-cbc', 'des-ecb', k1, x, True)
    if mode == 'e1':
        return chain('des-cbc', 'des-ecb', key[:8], data, False)
    if mode == 'd1':
        return chain('des-cbc', 'des-ecb', key[:8], data, True)
    raise ValueError(mode)


def key_of(material, extra=b''):
    t1, t2, mask = material[:11], material[11:19], material[19:35]
    d1 = hashlib.md5(t1 + extra).digest()
    k = bytearray(a ^ b for a, b in zip(d1, mask))
    d2 = hashlib.md5(t2 + bytes(k)).digest()
    k += bytes(a ^ b for a, b in zip(d2[:8], d2[8:]))
    for i in range(16):
        k[8 + i] ^= mask[i]
    return bytes(k)


def b64(data):
    return base64.b64encode(data, altchars=b'!/')


def b32(data):
    table = bytes.maketrans(b'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=', b'abcdefghijklmnopqrstuvwxyz012345Z')
    return base64.b32encode(data).translate(table)


def unwrap(material, cookie):
    assert cookie.startswith(b'MYSAPSSO=')
    rec = des('td', key_of(material), base64.b64decode(cookie[9:], altchars=b'!/'))
    body, digest = rec[:-16], rec[-16:]
    ok = hashlib.md5(body).digest() == digest
    fields = body[1:].split(b'\0')
    out = [bytes([body[0]]), fields[0], fields[1], fields[2], fields[3]]
    if len(fields) > 5:  # ITS: two texts, then the 4-byte value
        value = b'\0'.join(fields[6:])
        out += [fields[4], fields[5], value]
    return [x.hex() or '-' for x in out] + ['ok' if ok else 'bad-digest']


def seal(material, rec):
    rec += hashlib.md5(rec).digest()
    return b'MYSAPSSO=' + b64(des('te', key_of(material), rec))


def wrap(material, filler, time, user, password, hours, its=None):
    rec = filler + time + b'\0' + user + b'\0' + password + b'\0' + hours + b'\0'
    if its:
        rec += its[0] + b'\0' + its[1] + b'\0' + its[2]
    return seal(material, rec)


def answer(words):
    cmd = words[0]
    if cmd == 'des':
        return des(words[1], bytes.fromhex(words[2]), bytes.fromhex(words[3]) if len(words) > 3 else b'').hex()
    if cmd == 'unwrap':
        return ' '.join(unwrap(bytes.fromhex(words[1]), words[2].encode()))
    args = [bytes.fromhex(w) if w != '-' else b'' for w in words[1:]]
    if cmd == 'key':
        return key_of(*args).hex()
    if cmd == 'b64':
        return b64(args[0]).decode()
    if cmd == 'b32':
        return b32(args[0]).decode()
    if cmd == 'md5':
        return hashlib.md5(args[0]).hexdigest()
    if cmd == 'seal':
        return seal(args[0], args[1]).decode()
    if cmd == 'wrap':
        its = args[6:9] if len(args) > 6 else None
        return wrap(args[0], args[1], args[2], args[3], args[4], args[5], its).decode()
    raise ValueError(cmd)


def main():
    for line in sys.stdin:
        words = line.split()
        if words:
            print(answer(words), flush=True)


if __name__ == '__main__':
    main()
