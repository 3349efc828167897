#!/usr/bin/env python3
"""Extract the CPI-C and gateway tables from the design text into the rows
that the CPI-C tests compare the code against (tests/src/krn/cpic/cpicrows.tsv).

The rows are read from the design's own tables and lists, never typed by
hand: return-code names, the description and detail texts, the name
operations, the gateway connection types, the code-table exceptions, the
COMMON_PART keys and the logon-record layout. The tests read only the
committed output; run this again when the design text changes:

    python3 tools/gencpicrows.py DESIGN_TEXT.md > tests/src/krn/cpic/cpicrows.tsv

Output: one row a line, fields separated by a tab; texts keep their blanks.
  cm_rc      value name
  sap_rc     value name                 (the CPI-C library's list)
  gw_rc      value name                 (the gateway's list)
  descr      order value text           (searched in order; first wins)
  detail     order value text
  name       operation value name       (a value operation)
  flag       operation bit name         (a flag operation)
  conn_type  value name
  a2e, e2a   source target              (the code-table exceptions)
  common     key capacity type
  logon      first last kind max        (kind: text, char, blank)
"""
import re
import sys


def fail(msg):
    raise SystemExit("gencpicrows: " + msg)


def section(text, title):
    """The text of one titled part, up to the next top-level heading."""
    start = text.find("\n# " + title)
    if start < 0:
        fail("no part titled %r" % title)
    end = text.find("\n# ", start + 3)
    return text[start:end if end >= 0 else len(text)]


def after(text, marker, stop="\n\n"):
    i = text.find(marker)
    if i < 0:
        fail("marker not found: %r" % marker)
    i += len(marker)
    j = text.find(stop, i)
    return text[i:j if j >= 0 else len(text)]


def table_rows(text, header):
    """Cells of the markdown table that follows a header line."""
    i = text.find(header)
    if i < 0:
        fail("table not found: %r" % header)
    rows = []
    for line in text[i:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        rows.append([c.strip() for c in line.strip().strip("|").split("|")])
    return rows


def numbered_names(listing):
    """'0 A, 1 B C, ...' into [(0, 'A'), (1, 'B C')]."""
    out = []
    for item in listing.split(", "):
        m = re.fullmatch(r"\s*(\d+) (.+?)\s*", item)
        if m:
            out.append((int(m.group(1)), m.group(2)))
    return out


def emit(*fields):
    for f in fields:
        if "\t" in str(f) or "\n" in str(f):
            fail("field with a tab or newline: %r" % (f,))
    print("\t".join(str(f) for f in fields))


def return_codes(part):
    rows = table_rows(part, "| code | name |")
    for code, name in rows:
        emit("cm_rc", int(code), name)
    listing = after(part, "Every name: ", ".\n")
    sap = numbered_names(listing)
    for v, n in sap:
        emit("sap_rc", v, n)
    gw = after(part, "The gateway's own name table", "\n")
    ranges = [(int(a), int(b)) for a, b in re.findall(r"(\d+)-(\d+)", gw.split("adds")[0])]
    added = re.findall(r"(\d+) ([A-Z_0-9]+)", gw.split("adds")[1].split(".")[0])
    rows = [(v, n) for v, n in sap if not any(a <= v <= b for a, b in ranges)]
    rows += [(int(v), n) for v, n in added]
    for v, n in sorted(rows):
        emit("gw_rc", v, n)
    return sap, rows


def descriptions(part):
    listing = after(part, "All pairs: ", "\n")
    order = 0
    for m in re.finditer(r'(\d+) (?:"([^"]*)"|with an empty text( \(twice\))?)', listing):
        times = 2 if m.group(3) else 1
        for _ in range(times):
            emit("descr", order, int(m.group(1)), m.group(2) or "")
            order += 1
    rows = table_rows(part, "| code | detail format |")
    for order, (code, fmt) in enumerate(rows):
        m = re.match(r'"([^"]*)"', fmt)
        if not m:
            fail("detail without a quoted format: %r" % fmt)
        emit("detail", order, int(code), m.group(1))


def conn_types(part):
    listing = after(part, "Values: ", ". The names")
    out = []
    for v, n in numbered_names(listing):
        if not n.startswith("("):
            out.append((v, n))
            emit("conn_type", v, n)
    return out


def name_operations(part, sap, gw, conn):
    cm = [(int(c), n) for c, n in table_rows(part, "| code | name |")]
    for ops, _what, names in table_rows(part, "| operation | value | names |"):
        flags = "(flags)" in ops
        ops = re.findall(r"`([A-Za-z0-9_]+)`", ops)
        if names == "table above":
            rows = cm
        elif names.startswith("list above"):
            rows = sap
        elif names == "gateway's list":
            rows = gw
        elif names.endswith("6.140"):
            rows = conn
        elif names.startswith("Part "):
            continue  # a table of a later part
        elif flags:
            rows = [(int(b, 16), n) for b, n in re.findall(r'(0x[0-9A-F]{2}) "([^"]*)"', names)]
        elif re.match(r'\d+ "', names):  # values or letters, then the quoted name
            rows = []
            for alt, name in re.findall(r'((?:\d+|"[A-Z]")(?: or "[A-Z]")?) "([^"]+)"', names):
                for v in re.findall(r'\d+|"[A-Z]"', alt):
                    rows.append((int(v) if v.isdigit() else ord(v[1]), name))
        else:
            rows = numbered_names(names.split(";")[0])
        for op in ops:
            for v, n in rows:
                emit("flag" if flags else "name", op, v, n)


def code_table_rules(part, label):
    """The exceptions of one built-in code table, applied in the order given."""
    i = part.find("- `%s`:" % label)
    text = part[i:part.find("\n", i)]
    text = text[text.find("exceptions:"):]
    mapping = {}
    pending = []
    expect = False
    for tok in re.findall(r"0x[0-9A-F]{2}(?:-0x[0-9A-F]{2})?|maps? to|\bto\b|except", text):
        if tok.startswith("0x"):
            if expect:
                for s in pending:
                    mapping[s] = int(tok, 16)
                pending, expect = [], False
            else:
                a, _, b = tok.partition("-")
                pending += list(range(int(a, 16), int(b or a, 16) + 1))
        elif tok == "except":
            pending, expect = [], False
        else:
            expect = True
    if pending or not mapping:
        fail("could not read the exceptions of " + label)
    return mapping


def common_part(part):
    listing = after(part, "COMMON_PART table, fixed and process-wide (key, capacity, type): ", ". A key")
    kinds = {"text": 1, "character": 2, "digit": 3, "16-bit integer": 4, "32-bit integer": 5}
    for item in listing.split("; "):
        m = re.fullmatch(r"([A-Z_]+) (\d+) (.+)", item.strip())
        if not m or m.group(3) not in kinds:
            fail("COMMON_PART entry %r" % item)
        emit("common", m.group(1), int(m.group(2)), kinds[m.group(3)])


def logon_layout(part):
    i = part.find("Logon record: ")
    rows = table_rows(part[i:], "| bytes | content |")
    for span, content in rows:
        a, _, b = span.partition("-")
        first, last = int(a), int(b or a)
        m = re.search(r"at most (\d+) characters", content)
        if m:
            emit("logon", first, last, "text", int(m.group(1)))
        elif "single character" in content:
            emit("logon", first, last, "char", 1)
        elif content.startswith("blank"):
            emit("logon", first, last, "blank", 0)
        else:
            fail("logon row %r" % content)


def main():
    if len(sys.argv) != 2:
        fail("usage: gencpicrows.py DESIGN_TEXT.md")
    text = open(sys.argv[1], encoding="utf-8").read()
    names = section(text, "Part 6.141:")
    connect = section(text, "Part 6.140:")
    support = section(text, "Part 6.144:")
    side = section(text, "Part 6.143:")
    sap, gw = return_codes(names)
    descriptions(names)
    conn = conn_types(connect)
    name_operations(names, sap, gw, conn)
    for label, kind in (("ascii_to_ebcdic", "a2e"), ("ebcdic_to_ascii", "e2a")):
        for s, t in sorted(code_table_rules(support, label).items()):
            emit(kind, s, t)
    common_part(side)
    logon_layout(support)


if __name__ == "__main__":
    main()
