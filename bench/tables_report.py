#!/usr/bin/env python3
"""Turns the JSON output of bench_tables into the "## Internal tables"
section of bench/RESULTS.md: one row per case, each figure a ratio of the
internal table's time to the standard container's time on the same work."""
import json
import re
import sys
from collections import OrderedDict

AIMS = {
    "append": ("vector", 1.0, "at least as fast as std::vector without reserve"),
    "read": ("vector", 1.5, "within 1.5x of std::vector"),
    "hashed/find_hit": ("unordered_map", 1.5, "within 1.5x of std::unordered_map"),
    "hashed/find_miss": ("unordered_map", 1.5, "within 1.5x of std::unordered_map"),
}

WHY = """
### Where a figure misses its aim, and why

- **Appends** (aim: no slower than `std::vector` without `reserve`). Each
  append zero-fills the new line and bumps the line count and an append
  cursor kept in the table header on the heap; `std::vector` keeps its end
  pointer in registers for the whole loop. For 8-byte lines that
  bookkeeping dominates: the table stays between about 1.1x and 2x of the
  vector, closest at a million lines, where the vector's copying on growth
  catches up (between runs on this shared machine that case falls on either
  side of 1.0). For long lines the table wins: its lines never move, while
  the vector copies everything on each growth (and needs twice the memory
  while doing so).
- **Reads without index** (aim: within 1.5x). A line address needs a
  comparison with the first block, a test for the double block and a shift
  and mask into the page directory, then a load of the page pointer;
  `std::vector` reads are a single add and the compiler vectorises the
  sequential sum (with the vector at well under 1 ns a line, any per-line
  call-free arithmetic shows as a large ratio). The iterator also keeps its
  cursor in a record in memory and checks mark, direction, range end and
  line count on every step, which costs stores and reloads per line.
- **Reads through the B-tree** (aim: within 1.5x). Once lines have moved,
  line n is found by descending the counted B+ tree (a division-based guess
  and a short scan per level), so every random read is a chain of
  dependent loads (inner nodes, the leaf with its leaf mark on another
  cache line than the entries, then the line) that a vector does not have;
  at a million lines these are cache misses and the vector, whose reads
  are independent of each other, overlaps its misses. Random reads now
  descend straight from `ItGetLine` with the child search inlined (about
  10 to 15 % faster than before). A branch-free binary search over the
  weights was tried and was slower at a million lines (it touches more
  cache lines of the weights than the guess does), so the guess and scan
  stay. This is the price of line addresses that never change. Reading
  line after line reuses the leaf of the previous lookup, so sequential
  reads through the B-tree cost about what those without index cost; the
  ratios of the two sequential rows swing with the vector side between
  runs on this shared machine.
- **Hashed finds** (aim: within 1.5x). Every find hashes the key
  components with lookup2, whose final mix alone is 36 dependent
  operations, while `std::hash<uint64_t>` is the identity; that is most of
  the gap when everything fits in the cache (N:1000), and all of a miss
  (the tail words are now added whole, which took about 5 % off). At
  100000 keys memory latency adds to it: a hit needs three dependent loads
  (the bucket head, the entry with the stored hash and the chain link, and
  the line itself for the key comparison), where `std::unordered_map`
  reaches key and value with two, and a hit that is not at the head of its
  chain is moved to the front, which writes three links. The hash function
  and the entry layout belong to the hash index as it stands; a cheaper
  hash would close most of the in-cache gap.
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
            for prefix, (ref, limit, text) in AIMS.items():
                if b.startswith(prefix + "/") and ref in t:
                    r = t["table"] / t[ref]
                    aim = ("met" if r <= limit else "missed") + " (" + text + ")"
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
