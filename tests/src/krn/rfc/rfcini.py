#!/usr/bin/env python3
"""Random saprfc.ini, sapmsg.ini and saproute.ini files with the records a
reader must make of them.

    rfcini.py SEED DIR

writes the three files into DIR and prints one line per case: a destination
read outside register mode and in register mode, with the expected result.
Every value is "name=value"; texts are hex ("-" when empty), numbers decimal:

    dest= reg= rc= msg= gui= route=  host= sysnr= proghost= kind= type= trace=
    group= gwhost= gwserv= sysname=  snc.mode= snc.qop= snc.myname=
    snc.partnername= snc.library=  (register mode: reg.snc_mode= reg.snc_qop=
    reg.snc_myname= reg.snc_lib=)

The record starts all blank, the SNC and registration records zeroed, the
SAPGUI use at -1 and the route buffer empty; a failed read changes none of
them. The model below is written from the file rules alone; it shares no code
with the reader it checks.
"""
import random
import sys

LINE = 255

# Field widths of the option record.
WIDTH = {
    "host": 100, "sysnr": 2, "proghost": 32, "kind": 1, "type": 1, "trace": 1,
    "group": 64, "gwhost": 100, "gwserv": 32, "sysname": 8,
}

# Longest value of each text key; single-character keys are not listed.
TEXT_MAX = {
    "PROGID": 63, "GWHOST": 100, "GWSERV": 32, "ASHOST": 100, "SYSNR": 2,
    "R3NAME": 100, "MSHOST": 100, "GROUP": 22, "TPHOST": 32, "TPNAME": 100,
    "SNC_MYNAME": 256, "SNC_PARTNERNAME": 256, "SNC_LIB": 256, "GRT_DATA": 100,
}
CHAR_KEYS = {"TYPE", "RFC_TRACE", "ABAP_DEBUG", "USE_SAPGUI", "SNC_MODE", "SNC_QOP"}


class Refused(Exception):
    pass


def too_long(key, dest, n):
    return Refused("Value of '%s=' for destination '%s' longer than %d characters" % (key, dest, n))


def is_on(c):
    return c is not None and c not in (" ", "0")


# ---- the files as a reader sees them ----

def file_lines(text):
    parts = text.split("\n")
    if parts and parts[-1] == "":
        parts.pop()
    return parts


def skipped(line):
    return line == "" or line[0] in " */"


def logon_value(files, name, key):
    if name not in files:
        raise Refused("Open file '%s' failed" % name)
    for line in file_lines(files[name]):
        if skipped(line):
            continue
        if len(line) > LINE:
            raise Refused("Line longer than 255 characters in '%s'" % name)
        if line.startswith(key + "="):
            return line[len(key) + 1:]
    raise Refused("No entry for '%s' found in '%s'" % (key, name))


def unquote(name):
    if name.startswith('"'):
        return name[1:-1] if len(name) >= 2 else ""
    return name


def route_and_system(name):
    name = unquote(name)
    if name.startswith("/"):
        cut = name.rfind("/") + 1
        return name[:cut], name[cut:]
    return "", name


def mshost(files, system):
    if system == "" or unquote(system) == "":
        raise Refused("Missing R/3 system name")
    route, name = route_and_system(system)
    if name == "" or 0 < len(route) <= 2:
        raise Refused("'%s': Invalid R/3 system name" % system)
    host = ""
    if route.startswith("/H/"):
        host = route if route.endswith("/H/") else route + "H/"
    elif route:
        host = logon_value(files, "saproute.ini", route[1:-1])
    host += logon_value(files, "sapmsg.ini", name)
    if len(host) > 100:
        raise Refused("Message server of '%s' longer than 100 characters" % system)
    return host


def entry_of(text, dest):
    """The keys of the destination's entry, as a dict of stripped values."""
    keys = {}
    inside = seen = False
    for raw in file_lines(text):
        if skipped(raw):
            continue
        if len(raw) > LINE:
            raise Refused("Line longer than 255 characters in 'saprfc.ini'")
        eq = raw.find("=")
        line = raw.upper() if eq < 0 else raw[:eq].upper() + raw[eq:]
        if line.startswith("DEST="):
            if inside:
                return keys
            name = line[5:].rstrip(" ")
            inside = name != "" and name == dest
            continue
        if not inside:
            continue
        seen = True
        if eq < 0:
            continue
        key, value = line[:eq], line[eq + 1:].rstrip(" ")
        if key in CHAR_KEYS:
            keys[key] = value[0] if value else None
        elif key in TEXT_MAX:
            if key == "GROUP":
                inner = value[1:] if value.startswith('"') else value
                if value.startswith('"') and inner.endswith('"'):
                    inner = inner[:-1]
                if len(inner) > 20:
                    raise too_long(key, dest, 20)
            if len(value) > TEXT_MAX[key]:
                raise too_long(key, dest, TEXT_MAX[key])
            keys[key] = value
    if not inside:
        raise Refused("Destination '%s' not found in 'saprfc.ini'" % dest)
    if not seen:
        raise Refused("Read RFC_INI-file 'saprfc.ini' failed")
    return keys


def model(files, dest, reg):
    """(record fields, snc fields, sapgui use, route) of a successful read."""
    k = entry_of(files["saprfc.ini"], dest)
    get = lambda key: k.get(key) or ""
    rec = {}
    typ = k.get("TYPE")
    if typ not in ("R", "2", "A", "B", "E"):
        raise Refused("TYPE for destination '%s' not valid" % dest)
    snc_on = is_on(k.get("SNC_MODE"))
    snc = {}
    if snc_on:
        lib = get("SNC_LIB")
        if lib == "":
            raise Refused("SNC library 'SNC_LIB=' not found")
        qop = 0
        q = k.get("SNC_QOP")
        if q is not None:
            if not q.isdigit():
                raise Refused("SNC quality of protection 'SNC_QOP=' for destination '%s' is not a digit" % dest)
            qop = int(q)
        if reg and typ == "R":
            snc = {"reg.snc_mode": 1, "reg.snc_lib": lib, "reg.snc_qop": qop, "reg.snc_myname": get("SNC_MYNAME")}
        else:
            if get("SNC_PARTNERNAME") == "":
                raise Refused("SNC Partner Name 'SNC_PATNERNAME=' not found")
            snc = {"snc.mode": 1, "snc.library": lib, "snc.qop": qop, "snc.myname": get("SNC_MYNAME"),
                   "snc.partnername": get("SNC_PARTNERNAME")}
    if reg and typ != "R":
        raise Refused("Register Mode: destination '%s' must have type 'R'" % dest)

    def need(key, text):
        if get(key) == "":
            raise Refused(text)
        return get(key)

    def gw():
        rec["gwhost"] = need("GWHOST", "SAP gateway host name 'GWHOST=' not found")
        rec["gwserv"] = need("GWSERV", "SAP Gateway service 'GWSERV=' not found")

    route = ""
    if typ == "2":
        rec["type"] = "C"
        gw()
    elif typ == "A":
        rec["type"], rec["kind"] = "I", "R"
        rec["host"] = need("ASHOST", "Host name of an application server 'ASHOST=' not found")
        nr = need("SYSNR", "R/3 system number 'SYSNR=' not found")
        if len(nr) != 2 or not nr.isdigit():
            raise Refused("R/3 system number 'SYSNR=' for destination '%s' is not two digits" % dest)
        rec["sysnr"] = nr
        rec["gwhost"] = get("GWHOST") or rec["host"]
        rec["gwserv"] = get("GWSERV") or "sapgw" + nr + ("s" if snc_on else "")
        route = get("GRT_DATA")
    elif typ == "B":
        rec["type"], rec["kind"] = "I", "R"
        r3 = get("R3NAME")
        if get("MSHOST"):
            rec["host"] = get("MSHOST")
            r3 = r3 or dest
        else:
            rec["host"] = mshost(files, r3)
        system = route_and_system(r3)[1]
        if len(system) > 8:
            raise Refused("R/3 system name 'R3NAME=' for destination '%s' longer than 8 characters" % dest)
        rec["sysname"] = system
        rec["group"] = get("GROUP") or "PUBLIC"
        route = get("GRT_DATA")
    elif typ == "E":
        rec["type"] = "E"
        gw()
        rec["proghost"] = need("TPHOST", "TP host name 'TPHOST=' not found")
        rec["host"] = need("TPNAME", "TP name 'TPNAME=' not found")
    else:
        if not reg:
            rec["type"] = "R"
        prog = get("PROGID") or dest
        if " " in prog:
            raise Refused("Program ID 'PROGID=' for destination '%s' contains a blank" % dest)
        rec["host"] = prog
        gw()
    if is_on(k.get("RFC_TRACE")):
        rec["trace"] = "X"
    gui = -1
    if not reg and (is_on(k.get("ABAP_DEBUG")) or is_on(k.get("USE_SAPGUI"))):
        if typ == "2":
            raise Refused("ABAP_DEBUG or USE_SAPGUI not available with R/2 or 16-bit-RFC-library")
        if is_on(k.get("ABAP_DEBUG")):
            rec["trace"] = "E" if rec.get("trace") == "X" else "D"
        if is_on(k.get("USE_SAPGUI")):
            if not k["USE_SAPGUI"].isdigit():
                raise Refused("SAPGUI use 'USE_SAPGUI=' for destination '%s' is not a digit" % dest)
            gui = int(k["USE_SAPGUI"])
    return rec, snc, gui, route


# ---- random files ----

ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
VALUE_CHARS = ALNUM + "._-:+#"


def word(rnd, n, chars=VALUE_CHARS):
    return "".join(rnd.choice(chars) for _ in range(n))


def length_near(rnd, limit):
    """Mostly short, often right at the limit, now and then one over."""
    r = rnd.random()
    if r < 0.55:
        return rnd.randint(1, min(limit, 12))
    if r < 0.8:
        return limit
    if r < 0.82:
        return limit + 1
    return rnd.randint(1, limit)


def fill_line(rnd, key):
    """Values longer than a line can carry (the SNC names): mostly short,
    else as long as the line allows (a longer line ends every read that
    reaches it; the end of the file has one)."""
    return rnd.randint(1, 20) if rnd.random() < 0.6 else LINE - len(key) - 1


def spell(rnd, key):
    """The key as a person might write it: case does not matter."""
    r = rnd.random()
    if r < 0.7:
        return key
    if r < 0.85:
        return key.lower()
    return "".join(c.lower() if rnd.random() < 0.5 else c for c in key)


def gen(rnd, seed):
    systems = {}
    msg = ["* message servers", ""]
    for i in range(12):
        name = word(rnd, rnd.choice([2, 3, 3, 8, 9]), ALNUM)
        host = word(rnd, rnd.choice([5, 20, 60, 99]), ALNUM + ".-")
        # A longer name that begins with this one comes first: only the
        # whole key may find the line.
        if rnd.random() < 0.4:
            msg.append("%sX=wrong-%s" % (name, host[:10]))
            msg.append("%s wrong" % name)
        msg.append("%s=%s" % (name, host))
        systems.setdefault(name, host)
    routes = {}
    rt = ["/ router names"]
    for i in range(4):
        name = word(rnd, rnd.randint(1, 6), ALNUM)
        value = "/H/%s/S/3299/H/" % word(rnd, rnd.choice([4, 30, 90]), ALNUM + ".")
        rt.append("%s=%s" % (name, value))
        routes.setdefault(name, value)
    sysnames = list(systems) + ["NOSYS"]
    routenames = list(routes) + ["NOROUTE"]

    lines = ["* saprfc.ini", "", " DEST=INDENTED", "/ comment"]
    dests = []
    for i in range(70):
        dest = "D%02d" % i + word(rnd, rnd.choice([0, 1, 4, 29]), ALNUM + "_")
        dests.append(dest)
        pad = " " * rnd.choice([0, 0, 2])
        lines.append("%s=%s%s" % (spell(rnd, "DEST"), dest, pad))
        typ = rnd.choice(["R", "R", "R", "R", "2", "A", "A", "A", "B", "B", "B", "E", "E", "E", "X", None, "r"])
        body = []

        def put(key, value):
            body.append("%s=%s%s" % (spell(rnd, key), value, " " * rnd.choice([0, 0, 0, 3])))

        def maybe(key, limit, p=0.85, chars=VALUE_CHARS):
            if rnd.random() < p:
                n = length_near(rnd, limit) if len(key) + 1 + limit <= LINE else fill_line(rnd, key)
                # No trailing blank here: it would make the line longer.
                body.append("%s=%s" % (spell(rnd, key), word(rnd, n, chars)))

        if typ is not None:
            put("TYPE", typ + ("" if rnd.random() < 0.8 else "xyz"))
        maybe("PROGID", 63, 0.6, ALNUM + "_. " if rnd.random() < 0.1 else ALNUM + "_.")
        maybe("GWHOST", 100, 0.85)
        maybe("GWSERV", 32, 0.85)
        maybe("ASHOST", 100, 0.7)
        if rnd.random() < 0.8:
            put("SYSNR", rnd.choice(["00", "17", "99", "00", "42", "05", "7", "123", "ab"]))
        if rnd.random() < 0.8:
            s = rnd.choice(sysnames)
            form = rnd.random()
            if form < 0.2:
                s = "/H/%s/%s" % (word(rnd, rnd.randint(1, 20), ALNUM), s)
            elif form < 0.3:
                s = "/H/%s/H/%s" % (word(rnd, rnd.randint(1, 20), ALNUM), s)
            elif form < 0.45:
                s = "/%s/%s" % (rnd.choice(routenames), s)
            elif form < 0.5:
                s = '"%s"' % s
            elif form < 0.53:
                s = rnd.choice(["/", "/x/", "//"]) + rnd.choice(["", s])
            put("R3NAME", s)
        maybe("MSHOST", 100, 0.4)
        if rnd.random() < 0.6:
            g = word(rnd, length_near(rnd, 20), ALNUM)
            put("GROUP", '"%s"' % g if rnd.random() < 0.2 else g)
        for key in ("RFC_TRACE", "ABAP_DEBUG", "USE_SAPGUI"):
            if rnd.random() < 0.3:
                put(key, rnd.choice(["1", "0", "X", "2", " "]))
        maybe("TPHOST", 32, 0.6)
        maybe("TPNAME", 100, 0.6)
        if rnd.random() < 0.4:
            put("SNC_MODE", rnd.choice(["1", "1", "0", "X"]))
            if rnd.random() < 0.6:
                put("SNC_QOP", rnd.choice(["1", "8", "9", "0", "Q"]))
            maybe("SNC_LIB", 256, 0.8, VALUE_CHARS + "/")
            maybe("SNC_MYNAME", 256, 0.6, VALUE_CHARS + " =,")
            maybe("SNC_PARTNERNAME", 256, 0.7, VALUE_CHARS + " =,")
        maybe("GRT_DATA", 100, 0.3)
        if rnd.random() < 0.2:
            body.append(rnd.choice(["FOO=bar", "PROGID =spaced", "PROGIDX=x", "GWHOST", "=x"]))
        if rnd.random() < 0.2:
            body.append("*" + word(rnd, 300))  # a comment far over the line length
        rnd.shuffle(body)
        if rnd.random() < 0.1:  # repeated key: the later one counts
            body.append("%s=%s" % (spell(rnd, "GWSERV"), word(rnd, rnd.randint(1, 32))))
        lines += body
        if rnd.random() < 0.05:  # a second entry of the same name is never read
            lines += ["DEST=" + dest, "TYPE=R", "GWHOST=second", "GWSERV=second", "PROGID=second"]
    # A comment over the line length whose tail would start an entry, then an
    # entry written after it; then either a line over the length that is no
    # comment (every later read meets it) or an entry at the very end of the
    # file without lines.
    lines.append("*" + "c" * (LINE - 1) + "DEST=TAIL")
    lines += ["DEST=LAST", "TYPE=R", "GWHOST=lasthost", "GWSERV=sapgw00"]
    if seed % 2:
        lines += ["DEST=LONG", "GWHOST=" + "h" * 300]
    else:
        lines.append("DEST=EMPTY")
    dests += ["TAIL", "LAST", "INDENTED", "NOTTHERE", "LONG", "EMPTY", dests[0].lower()]
    files = {
        "saprfc.ini": "\n".join(lines) + "\n",
        "sapmsg.ini": "\n".join(msg) + "\n",
        "saproute.ini": "\n".join(rt) + "\n",
    }
    return files, dests


def hx(s):
    return s.encode("latin-1").hex() if s else "-"


def main():
    seed, out = int(sys.argv[1]), sys.argv[2]
    rnd = random.Random(seed)
    files, dests = gen(rnd, seed)
    for name, text in files.items():
        with open("%s/%s" % (out, name), "w", encoding="latin-1", newline="") as f:
            f.write(text)
    for dest in dests:
        for reg in (0, 1):
            try:
                rec, snc, gui, route = model(files, dest, reg)
                rc, msg = 0, ""
            except Refused as e:
                rec, snc, gui, route, rc, msg = {}, {}, -1, "", 1, str(e)
            tokens = ["dest=" + hx(dest), "reg=%d" % reg, "rc=%d" % rc, "msg=" + hx(msg), "gui=%d" % gui,
                      "route=" + hx(route)]
            for field, width in WIDTH.items():
                tokens.append("%s=%s" % (field, hx(rec.get(field, "").ljust(width))))
            if reg:
                names = ["reg.snc_mode", "reg.snc_qop", "reg.snc_myname", "reg.snc_lib"]
            else:
                names = ["snc.mode", "snc.qop", "snc.myname", "snc.partnername", "snc.library"]
            for n in names:
                v = snc.get(n, 0 if n.endswith(("mode", "qop")) else "")
                tokens.append("%s=%s" % (n, v if isinstance(v, int) else hx(v)))
            print(" ".join(tokens))


if __name__ == "__main__":
    main()
