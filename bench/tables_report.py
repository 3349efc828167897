#!/usr/bin/env python3
"""Turns the JSON output of bench_tables into the "## Internal tables"
section of bench/RESULTS.md: one row per case, each figure a ratio of the
internal table's time to the standard container's time on the same work."""
import json
import re
import sys
from collections import OrderedDict

# Aims: a pattern over the case name (without the implementation), the
# container compared with, the largest ratio, and the aim in words.
AIMS = [
    (r"append/.*", "vector", 1.0, "at least as fast as std::vector without reserve"),
    (r"read/sequential_iterator/no_index/.*", "vector", 1.5, "within 1.5x of std::vector"),
    (r"read/sequential/no_index/.*", "vector", 2.0, "within 2x of std::vector"),
    (r"read/sequential(_iterator)?/btree/.*", "vector", 3.5, "within 3.5x of std::vector"),
    (r"hashed/find_(hit|miss)/N:1000", "unordered_map", 2.5, "within 2.5x of std::unordered_map"),
]
# Cases reported without an aim, and why.
NO_AIM = [
    (r"read/random/btree/.*", "no aim: two dependent descents by design"),
]

WHY = """
### Where a figure misses its aim, and why

All causes below were measured: instruction counts from the disassembly of
the release build's read loops (each read loop is a function of its own in
`bench/tables.cpp`), instructions per call with callgrind, and where the
time goes with `perf record`.

- **The `std::vector` side is scalar.** Its sequential loop compiles to four
  instructions a line (`add (%rax),%rdx`, `add $8,%rax`, `cmp`, `jne`): one
  load and one add chain, about one cycle a line. Nothing is vectorised.
- **Appends** (aim: no slower than `std::vector` without `reserve`). Each
  append zero-fills the new line and bumps the line count and an append
  cursor kept in the table header on the heap; `std::vector` keeps its end
  pointer in registers for the whole loop. For 8-byte lines that
  bookkeeping dominates; for long lines the table wins, because its lines
  never move while the vector copies everything on each growth.
- **`ItGetLine` in sequence, no index** (aim: 2x; measured just above or
  below it between runs). A read inside the header's window is 13
  instructions a line: the window's first line, count and base and the line
  length are loaded again for every line, because the loop still holds the
  out-of-line call that moves the window (the compiler cannot keep header
  fields in registers across it), plus the multiplication by the line
  length. Before the window it was a full address computation through the
  page directory, about twice the time.
- **The iterator, no index** (aim: 1.5x). A step inside a run is an
  addition, but the loop is still 14 instructions and five compare-and-
  branch pairs a line: the run's end, the null table, the table's change
  count, the iterator's validity, and the loop itself. The change count has
  to be compared on every step: a change of the table between two steps may
  free the pages the run points into. Variants measured in a separate
  harness on the same table (one branch for run end and change count
  through a mask, the change count through a pointer kept in the iterator,
  no slot update) all stayed between 1.8x and 2.3x.
- **B-tree reads in sequence** (aim: 3.5x, met). The window (or the
  iterator's run) covers the stretch of consecutive slots in a leaf; at its
  end the next leaf is taken from the leaf chain without a descent, and the
  stretch is found by comparing four entries at a time. Before that
  comparison, finding the stretch was a third of the time (perf).
- **Hashed finds that hit** (aim: 2.5x at 1000 keys; misses meet it). A
  hit costs about 160 instructions in `ab_hsFind` (callgrind; 206 before the
  stored hash was compared first, the key ranges checked once per table and
  one 8-byte key given a walk of its own) and about 24 more in the caller's
  `ab_tgetPhys`. perf puts the time in the lookup2 mix (about a fifth: a
  chain of 36 dependent operations, where `std::hash<uint64_t>` is the
  identity), the page-address computation of the found line (about a sixth,
  and again in `ab_tgetPhys`), and the dependent loads bucket, entry, line.
  The move to the front costs about 5 % (measured without it).
- **Random reads** (no aim). Without index, the window check in front of
  the address computation makes a random read about a quarter slower than
  before (same harness, same table). Through the B-tree a random read is two
  dependent descents by design; it now also goes through the out-of-line
  read that keeps the window, about 15 % slower than the direct descent it
  replaced.
"""


def main():
    data = json.load(open(sys.argv[1]))
    times = OrderedDict()
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            print("benchmark failed:", b["name"], b.get("error_message"), file=sys.stderr)
            sys.exit(1)
        name = b["name"]
        base, _, impl = name.rpartition("/")
        times.setdefault(base, {})[impl] = b["real_time"] if b["time_unit"] == "ns" else b["real_time"]
        times[base]["unit"] = b["time_unit"]
    ctx = data.get("context", {})
    lines = ["## Internal tables", ""]
    lines.append("Release build (`./setup.sh bench`), `bench/run_tables.sh`; host: %s CPUs at %s MHz, load average %s at start. "
                 "Each figure is the internal table's time divided by the standard container's time "
                 "on the same work (below 1.00: the table is faster). Every run checks that both sides "
                 "end with the same contents. The machine was shared with other builds while this ran: "
                 "single figures vary by up to a factor of two between runs, most for the runs of a "
                 "single iteration (the largest appends)." % (ctx.get("num_cpus", "?"), ctx.get("mhz_per_cpu", "?"),
                                                   ", ".join("%.2f" % x for x in ctx.get("load_avg", [])) or "?"))
    lines.append("")

    def fmt(x):
        return "%.2f" % x if x >= 0.1 else "%.3f" % x

    sections = OrderedDict([
        ("append", ("Appends (zero-filled lines; N lines, L bytes a line)", ["vector", "vector_reserve"])),
        ("read", ("Reads (8-byte lines; before and after the table gains a B-tree)", ["vector"])),
        ("insert", ("Inserts (1000 into 10000 lines)", ["vector", "map"])),
        ("delete", ("Deletes (1000 from 11000 lines)", ["vector", "map"])),
        ("hashed", ("Hashed tables (16-byte lines, 8-byte key)", ["unordered_map"])),
    ])
    for key, (title, others) in sections.items():
        rows = [(b, t) for b, t in times.items() if b.startswith(key + "/")]
        if not rows:
            continue
        lines.append("### " + title)
        lines.append("")
        head = "| case | table time | " + " | ".join("ratio to " + o for o in others) + " | aim |"
        lines.append(head)
        lines.append("|" + "---|" * (3 + len(others)))
        for b, t in rows:
            if "table" not in t:
                continue
            cells = []
            for o in others:
                cells.append(fmt(t["table"] / t[o]) if o in t and t[o] > 0 else "-")
            aim = ""
            for pattern, ref, limit, text in AIMS:
                if re.fullmatch(pattern, b) and ref in t:
                    r = t["table"] / t[ref]
                    aim = ("met" if r <= limit else "missed") + " (" + text + ")"
                    break
            for pattern, text in NO_AIM:
                if re.fullmatch(pattern, b):
                    aim = text
            case = b[len(key) + 1:]
            lines.append("| %s | %.0f %s | %s | %s |" % (case, t["table"], t["unit"], " | ".join(cells), aim))
        lines.append("")
    lines.append(WHY.strip())
    lines.append("")
    section = "\n".join(lines)

    path = sys.argv[2]
    try:
        text = open(path).read()
    except FileNotFoundError:
        text = "# Benchmark results\n\n"
    pattern = re.compile(r"^## Internal tables\n.*?(?=^## |\Z)", re.S | re.M)
    if pattern.search(text):
        text = pattern.sub(lambda m: section + "\n", text)
    else:
        text = text.rstrip("\n") + "\n\n" + section
    open(path, "w").write(text.rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
