#!/usr/bin/env python3
"""Instructions per call of the RFC road's engine and public-interface
roads, from callgrind's files of one run of bench_rfcroad with
RFCROAD_ONLY=rfc,api (one file per process).

Usage: rfcroad_cg.py CALLS FILE...   (CALLS: the bench's "calls rfc=N api=N" line)

For every public function the instructions it adds are its inclusive count
less what the engine function it wraps cost when called from it; the
engine's own work per call is what the same engine functions cost when the
engine road calls them. Both come from callgrind_annotate's caller trees.
Prints one Markdown paragraph."""

import re
import subprocess
import sys

PAIRS = [("client", "RfcCall", "ab_rfccxt2"), ("client", "RfcReceive", "ab_rfcxrcv"),
         ("server", "RfcWaitForRequest", "ab_rfcwaitreq"), ("server", "RfcGetNameEx", "ab_rfcxfname"),
         ("server", "RfcGetData", "ab_rfcxgdata"), ("server", "RfcSendData", "ab_rfcbxt")]
ENGINE_CALLERS = {"client": "RfcRound", "server": "RfcServer"}

LINE = re.compile(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+([<>*])\s+\S*?:(?:\(anonymous namespace\)::)?(\w+)\(")
COUNT = re.compile(r"\((\d+)x\)")


def tree(path):
    """Inclusive counts of functions and the costs of their callers' arcs:
    (incl[name], arcs[(caller, callee)] = (cost, calls))."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--tree=caller", "--threshold=100", path],
                         capture_output=True, text=True, check=True).stdout
    incl, arcs, pending = {}, {}, []
    for l in out.splitlines():
        m = LINE.match(l)
        if not m:
            pending = [] if not l.strip() else pending
            continue
        cost, kind, name = int(m.group(1).replace(",", "")), m.group(2), m.group(3)
        if kind == "<":
            n = COUNT.search(l)
            pending.append((name, cost, int(n.group(1)) if n else 0))
        elif kind == "*":
            incl[name] = incl.get(name, 0) + cost
            for caller, c, n in pending:
                old = arcs.get((caller, name), (0, 0))
                arcs[(caller, name)] = (old[0] + c, old[1] + n)
            pending = []
    return incl, arcs


def main():
    calls = dict(kv.split("=") for kv in sys.argv[1].split()[1:])
    files = [tree(path) for path in sys.argv[2:]]

    def most(caller, callee):
        """The process that made the most calls from caller to callee."""
        best = max(files, key=lambda f: f[1].get((caller, callee), (0, 0))[1])
        if best[1].get((caller, callee), (0, 0))[1] == 0:
            sys.exit("rfcroad_cg.py: no calls of %s from %s" % (callee, caller))
        return best

    client = most("ApiRound", "RfcCall")
    api = most("ApiServer", "RfcGetNameEx")
    added = {"client": 0.0, "server": 0.0}
    engine = {"client": 0.0, "server": 0.0}
    parts = []
    for side, pub, eng in PAIRS:
        if side == "client":
            incl, arcs = client
            n = arcs[("ApiRound", pub)][1]
            # the client makes engine calls of its own too: only those from pub
            extra = (incl[pub] - arcs.get((pub, eng), (0, 0))[0]) / n
        else:
            # the public server calls the engine only through the public layer
            incl, arcs = api
            n = arcs[("ApiServer", pub)][1]
            extra = (incl[pub] - incl.get(eng, 0)) / n
        ecost, en = most(ENGINE_CALLERS[side], eng)[1][(ENGINE_CALLERS[side], eng)]
        added[side] += extra
        engine[side] += ecost / en
        parts.append("`%s` %.0f" % (pub, extra))
    total_added = added["client"] + added["server"]
    total_engine = engine["client"] + engine["server"]
    print("Instructions per call (callgrind, one run with `RFCROAD_ONLY=rfc,api`, %s engine and %s public calls): "
          "the engine's own work is %.0f on the client and %.0f on the server; the public interface adds %.0f on "
          "the client and %.0f on the server (%s), %.1f %% of the engine's %.0f."
          % (calls.get("rfc", "?"), calls.get("api", "?"), engine["client"], engine["server"], added["client"],
             added["server"], ", ".join(parts), 100.0 * total_added / total_engine, total_engine))


if __name__ == "__main__":
    main()
