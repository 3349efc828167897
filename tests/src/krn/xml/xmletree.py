#!/usr/bin/env python3
"""Python's view of XML documents, the independent side of the XML parser tests.

  xmletree.py corpus [SEED]  the documents held and generated here, each with
                             xml.etree's view of it
  xmletree.py view           xml.etree's view of each document given as one
                             hex line on standard input
  xmletree.py utf8           1 or 0 for each hex line on standard input: is it
                             well-formed UTF-8 (Python's strict codec)

A view is printed as
  DOC <hex of the document>
  GROUP <good|bad|given>
  OK | ERR
  S <hex tag>                      start of an element
  A <hex name> <hex value>         its attributes, sorted by name
  T <hex text>                     the text of an element without children
  E <hex tag>                      end of an element
  MIXED                            an element with children has text beside them
  END
Tags and attribute names in a name space are written "{uri}local", as etree
gives them. Texts are UTF-8.

The good documents stay inside what the parser under test accepts: names of
letters, digits, '.', '-' and '_' (ASCII or not), attribute values without
references or '/', the entities amp, lt and gt, character references from 1
to 255, text only in elements without children, a default name space only on
empty elements, comments and processing instructions anywhere. The bad ones
are refused by etree for reasons the parser under test also refuses.
"""
import random
import sys
import xml.etree.ElementTree as ET


def hx(b):
    return b.hex() if b else "-"


def view(doc, group):
    out = ["DOC " + hx(doc), "GROUP " + group]
    try:
        root = ET.fromstring(doc)
    except ET.ParseError:
        out += ["ERR", "END"]
        return out
    out.append("OK")

    # Iterative walk: (element, entering)
    stack = [(root, True)]
    while stack:
        el, entering = stack.pop()
        if not entering:
            out.append("E " + hx(el.tag.encode()))
            continue
        out.append("S " + hx(el.tag.encode()))
        for k in sorted(el.attrib):
            out.append("A %s %s" % (hx(k.encode()), hx(el.attrib[k].encode())))
        children = list(el)
        if not children:
            out.append("T " + hx((el.text or "").encode()))
        else:
            if (el.text or "").strip(" \t\r\n") or any((c.tail or "").strip(" \t\r\n") for c in children):
                out.append("MIXED")
        stack.append((el, False))
        for c in reversed(children):
            stack.append((c, True))
    out.append("END")
    return out


# ---- documents ----

NAME_START = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_"
NAME_MORE = NAME_START + "0123456789.-"
WIDE_NAMES = ["é", "ñame", "日本", "Ölfeld", "ß_1"]
VALUE_CHARS = "abcXYZ0129:._- "
WIDE_TEXT = ["é", "€", "日本語", "\U0001d11e", "ü"]
PLAIN_TEXT = "abc XYZ 0123 .,;:!?'\"()=+*%$#@^~{}|`>-_/\\\n\t"


def name(rng):
    if rng.random() < 0.1:
        return rng.choice(WIDE_NAMES)
    n = rng.choice(NAME_START) + "".join(rng.choice(NAME_MORE) for _ in range(rng.randint(0, 8)))
    # Names that start with "xml" are reserved; the parser doesn't care,
    # but keep clear of them.
    return "n" + n if n.lower().startswith("xml") else n


def ws(rng):
    return "".join(rng.choice(" \n\t") for _ in range(rng.randint(0, 3)))


def misc(rng):
    r = rng.random()
    if r < 0.15:
        return "<!--" + rng.choice(["", " note ", "x-y", "a b c", " é "]) + "-->"
    if r < 0.25:
        return "<?" + rng.choice(["pi", "app", "x-y"]) + rng.choice(["", " data", " a=1 b"]) + "?>"
    return ""


def text(rng):
    parts = []
    for _ in range(rng.randint(0, 6)):
        r = rng.random()
        if r < 0.45:
            parts.append("".join(rng.choice(PLAIN_TEXT) for _ in range(rng.randint(1, 6))))
        elif r < 0.6:
            parts.append(rng.choice(["&amp;", "&lt;", "&gt;"]))
        elif r < 0.72:
            code = rng.choice([9, 10, 13] + list(range(32, 127)))
            form = rng.choice(["&#%d;", "&#x%x;", "&#x%X;", "&#000%d;"])
            parts.append(form % code)
        elif r < 0.85:
            parts.append(rng.choice(WIDE_TEXT))
        elif r < 0.92:
            parts.append(misc(rng))
        else:
            parts.append(ws(rng))
    return "".join(parts)


def attrs(rng, prefixes):
    out = []
    used = set()
    for _ in range(rng.choice([0, 0, 1, 2, 3])):
        n = name(rng)
        if rng.random() < 0.2 and prefixes:
            n = rng.choice(prefixes) + ":" + n
        if n in used or n.split(":")[-1] in ("xmlns", "sendbits", "returns"):
            continue
        used.add(n)
        v = "".join(rng.choice(VALUE_CHARS) for _ in range(rng.randint(0, 8)))
        q = rng.choice("\"'")
        out.append(" %s%s=%s%s%s%s" % (n, ws(rng), ws(rng), q, v, q))
    return "".join(out)


def element(rng, depth, prefixes, counter):
    prefixes = list(prefixes)
    decl = ""
    if rng.random() < 0.15:
        p = "p%d" % counter[0]
        counter[0] += 1
        decl = ' xmlns:%s="urn:tarvex:ns%d"' % (p, counter[0])
        prefixes.append(p)
    tag = name(rng)
    if prefixes and rng.random() < 0.3:
        tag = rng.choice(prefixes) + ":" + tag
    head = "<" + tag + decl + attrs(rng, prefixes)
    leaf = depth >= 5 or rng.random() < 0.45
    if leaf:
        r = rng.random()
        if r < 0.3:
            dflt = ' xmlns="urn:tarvex:default"' if rng.random() < 0.2 and ":" not in tag else ""
            return head + dflt + ws(rng) + "/>"
        return head + ws(rng) + ">" + text(rng) + "</" + tag + ws(rng) + ">"
    body = ws(rng)
    for _ in range(rng.randint(1, 4)):
        body += element(rng, depth + 1, prefixes, counter) + ws(rng) + misc(rng) + ws(rng)
    return head + ws(rng) + ">" + body + "</" + tag + ">"


def document(rng):
    s = ""
    if rng.random() < 0.3:
        s += rng.choice(['<?xml version="1.0"?>', '<?xml version="1.0" encoding="UTF-8"?>',
                         "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>"])
    s += ws(rng) + misc(rng) + ws(rng)
    s += element(rng, 0, [], [0])
    s += ws(rng) + misc(rng) + ws(rng)
    return s.encode()


GOOD = [
    b"<a/>",
    b"<A>5</A>",
    b"<a></a>",
    b"<a>  </a>",
    b"<a><b>1</b><c/><d>x &amp; y &lt; z &gt;</d></a>",
    "<a>é</a>".encode(),
    b"<a>&#65;&#x42;&#x63;&#0000068;</a>",
    b'<?xml version="1.0" encoding="UTF-8"?>\n<SAP-RFC><call><P1>1</P1></call></SAP-RFC>\n',
    b'<p:a xmlns:p="urn:x"><p:b>1</p:b><c p:k="v"/></p:a>',
    b'<a><b xmlns="urn:d"/></a>',
    b"<a x='1' y=\"2\" returns='r' sendbits='s:1'/>",
    b"<!-- c --><?pi x?><a><!--c--><b><?p?>t<!--c-->u</b></a><!--end-->",
    "<日本><é>ü</é></日本>".encode(),
    b"\xef\xbb\xbf<a>bom</a>",
    b"<a>\n\t<b\n>x</b\n>\n</a>",
]

BAD = [
    b"<a>",
    b"<a></b>",
    b"</a>",
    b"<a><b></a></b>",
    b'<a x="1"y="2"/>',
    b"<a x=1/>",
    b'<a x="1/>',
    b"<1a/>",
    b"<a>&foo;</a>",
    b"<a>&#0;</a>",
    b"<a>&#x110000;</a>",
    b"<a>&#99999999999999999999999999999999;</a>",
    b"<a>&amp</a>",
    b"<a>\xc0\xaf</a>",
    b"<a>\xe0\x80\xaf</a>",
    b"<a>\xed\xa0\x80</a>",
    b"<a>\xf8\x88\x80\x80\x80</a>",
    b"<a>\xfc\x84\x80\x80\x80\x80</a>",
    b"<a>\xf4\x90\x80\x80</a>",
    b"<a>\x80</a>",
    b"<a>\xe2\x82</a>",
    b"<a>1</a><b/>",
    b"<a/>junk",
    b"junk<a/>",
    b"",
    b"   ",
    b'<?xml version="1.0"?><?xml version="1.0"?><a/>',
    b"<a:b:c/>",
    b'<a xmlns:p="urn:x"><p:b></b></a>',
    b"<a>\x00</a>",
    b"<a><!-- x --</a>",
    b"<a><?xml x?></a>",
    b"<a/ >",
    b"<a><b/>",
    b"<a x='1' <b/></a>",
]


def corpus(seed):
    rng = random.Random(seed)
    docs = [(d, "good") for d in GOOD] + [(d, "bad") for d in BAD]
    docs += [(document(rng), "good") for _ in range(400)]
    for d, g in docs:
        print("\n".join(view(d, g)))


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "corpus"
    if mode == "corpus":
        corpus(int(sys.argv[2]) if len(sys.argv) > 2 else 27)
    elif mode == "view":
        for line in sys.stdin.read().split():
            d = bytes.fromhex(line) if line != "-" else b""
            print("\n".join(view(d, "given")))
    elif mode == "utf8":
        for line in sys.stdin.read().split():
            try:
                bytes.fromhex(line).decode("utf-8", "strict")
                print(1)
            except UnicodeDecodeError:
                print(0)
    else:
        sys.exit("usage: xmletree.py corpus [SEED] | view | utf8")


if __name__ == "__main__":
    main()
