#!/usr/bin/env python3
"""Turns the JSON output of bench_tables into the "## Internal tables"
section of bench/RESULTS.md: one row per case, each figure a ratio of the
internal table's time to the standard container's time on the same work."""
import argparse
import json
import re
import statistics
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

Measured with callgrind (the instruction counts above: the loop alone, per
line or find), the disassembly of the release build's loops (each measured
loop is a function of its own in `bench/tables.cpp`) and timings on this
machine at different loads. Instructions "before" are those of the same
benchmark built on the table code before the changes of issue 23.

- **Why figures differ between machines and runs.** The release build is the
  same code wherever g++ 12 builds it: `CMakeLists.txt` sets `-O2` for it and
  no `-march`, so the loops compile to the same instructions on any x86-64
  processor, and the counts above hold for every such build. The
  `std::vector` loop is 4 instructions a line (`add (%rax),%rdx`,
  `add $8,%rax`, `cmp`, `jne`): scalar, not vectorised, and not optimised
  away (it is in the disassembly, and every run checks its sum). What changes
  is how fast the same instructions run. On this machine (8 virtual CPUs,
  AMD EPYC family 25, shared with other builds, load average 5 to 25 while
  this was written) one pass of the vector loop over 100,000 lines took from
  32 to 119 us in runs of one binary pinned to one CPU; the review's 92 us
  and the 31 us of the earlier figures both lie in that range. The ratios
  moved with it (`ItGetLine` in sequence, 100,000 lines: medians from 1.6 to
  3.3 in Google Benchmark runs of the code as it is now), because the two
  sides of a ratio ran at different moments: a case's repetitions ran one
  after the other, then the other side's. The paired timings put a pass of
  each side back to back and take the median of the pairs' ratios; they
  vary much less (2.1 and 2.4 for the same case in two runs), and the aims
  are judged on them. Only the instruction counts compare between machines.
- **100,000 against 1,000,000 lines.** 100,000 lines of 8 bytes are 800 KB,
  more than a core's 512 KB second-level cache here (lscpu: 4 MiB in 8
  instances; 32 MiB third level); 1,000,000 lines are 8 MB. The vector loop
  takes longer a line at 1,000,000 lines than at 100,000 (the pass times
  above), waiting for the data; part of the table's extra work is done while
  it waits, so its ratio is lower there.
- **`ItGetLine` in sequence** (aim 2x; met at 1,000,000 lines, missed at
  100,000). 12.2 instructions a line (13.2 before: the window now keeps the
  line length as a word, one operand of the multiplication). In the
  disassembly a line is 8 integer operations (the window check, the address,
  the sum and the loop) and 5 loads (the window's first line, count, stride
  and base from the header, then the line), against the vector's 3 and 1.
  The loop holds the out-of-line call that moves the window, so the
  compiler loads the window's fields again for every line; nothing else is
  left to take out of a read by line number. At 100,000 lines, where both
  loops find their data in the cache, the time ratio (2.1 and 2.4 paired in
  two runs) stays below the ratio of instructions (3.0) but above 2; at
  1,000,000 lines the vector waits for memory and the ratio is 1.4.
- **The iterator, no index** (aim 1.5x; met at 1,000,000 lines, missed at
  100,000). 13.2 instructions a step (14.2 before: the slot and line
  counters apart, so that the compiler no longer steps them as one vector
  loaded for it): 8 integer operations and 5 loads, as many as a line of
  `ItGetLine`, and it ran at 2.2 times the vector (paired). The loads are
  the line, the run's end, the iterator's change count and stride, and the
  table's change count. The iterator stays in memory because the
  out-of-line step takes and returns it by value (the calling convention
  passes a structure of this size in memory; taking it by pointer gave 20
  instructions), and the table's change count is compared on every step
  because a change of the table between two steps may free the pages the
  run points into. 1.5x would need about a third fewer operations a step,
  and each one left is the step itself (address, line and slot), the run's
  end or that check.
- **B-tree reads in sequence** (aim 3.5x, met). 14.8 instructions a line through
  `ItGetLine`, 15.8 through the iterator (17.9 and 19.3 before). The window
  and the iterator's run now go on across leaves while the slots follow on
  one by one, up to the end of the block or page, so a new run is looked for
  about once a page instead of once a leaf; the look compares sixteen
  entries a step. What remains over the table without index is that look,
  about 2.4 instructions an entry: nothing in a leaf records that its slots
  follow on, so each run is checked entry by entry.
- **Hashed finds that hit** (aim 2.5x at 1,000 keys). 179 instructions a
  find (207 before: the common case of one 8-byte key whose components were
  checked for the table now walks its chain without saving registers or
  calling the check, and lookup2 reads each word with one load), against 26
  for `std::unordered_map`, whose hash of a 64-bit key is the key itself.
  The table stores lookup2 values (its report shows them), so every find
  computes lookup2 first, a final mix of 36 dependent operations: computed
  alone for the same keys (`hash_only`) it took 1.4 to 1.8 times the map's
  whole find (paired, in different runs), which leaves little of the 2.5x
  for the rest. A hit then loads
  one after the other the bucket, the entry, the page of the line and the
  line to compare the key, and the caller's `ab_tgetPhys` computes the
  line's address once more for the payload; a miss (120 instructions, 145
  before) stops at the entry and meets its aim.
- **Random reads** (no aim). Without index unchanged (41 instructions a
  read); through the B-tree 231 (228 before: the window's stride is one more
  store on every read that moves the window), two dependent descents by
  design.
"""


RANK = {"sequential": 0, "sequential_iterator": 1, "random": 2, "no_index": 0, "btree": 1, "front": 0,
        "middle": 1, "insert": 0, "find_hit": 1, "find_miss": 2, "delete": 3}


def order(case):
    """Rows in a fixed order whatever order the runs came in: by the sizes
    in the name (L, then N), then by the words from the last to the first."""
    parts = case.split("/")[1:]
    sizes = [int(p.split(":")[1]) for p in parts if ":" in p]
    words = [RANK.get(p, 9) for p in parts if ":" not in p]
    return sizes + words[::-1]


def read_counts(path):
    """Instructions per line (or find) of each case: case -> value."""
    counts = {}
    if not path:
        return counts
    try:
        rows = open(path).read().split("\n")
    except FileNotFoundError:
        return counts
    for row in rows:
        f = row.split("\t")
        if len(f) == 3 and f[1].isdigit() and f[2].isdigit() and int(f[1]) > 0:
            counts[f[0]] = int(f[2]) / int(f[1])
    return counts


def read_paired(path):
    """Paired timings: case -> (pairs, median ratio, ratio of the fastest,
    table ns, container ns)."""
    paired = OrderedDict()
    if not path:
        return paired
    try:
        rows = open(path).read().split("\n")
    except FileNotFoundError:
        return paired
    for row in rows:
        f = row.split("\t")
        if len(f) == 6:
            paired[f[0]] = (int(f[1]), float(f[2]), float(f[3]), float(f[4]), float(f[5]))
    return paired


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("json")
    ap.add_argument("results")
    ap.add_argument("--counts", help="TSV of case, lines, instructions (callgrind)")
    ap.add_argument("--paired", help="TSV of bench_tables --paired lines")
    ap.add_argument("--cpu", help="the CPU the timings were pinned to")
    ap.add_argument("--load-start", help="load average before the timings")
    ap.add_argument("--load-end", help="load average after the timings")
    args = ap.parse_args()
    data = json.load(open(args.json))
    counts = read_counts(args.counts)
    paired = read_paired(args.paired)
    # CPU time of each run of each case (intervals in which another process
    # had the CPU are not counted); with repetitions there are several runs.
    runs = OrderedDict()
    units = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            print("benchmark failed:", b["name"], b.get("error_message"), file=sys.stderr)
            sys.exit(1)
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        runs.setdefault(name, []).append(b["cpu_time"])
        units[name] = b["time_unit"]
    reps = max((len(v) for v in runs.values()), default=1)
    # The median of the runs stands for a case; the best run (the one least
    # disturbed by other work on the machine) is shown beside it.
    times = OrderedDict()
    best = {}
    for name, v in runs.items():
        base, _, impl = name.rpartition("/")
        times.setdefault(base, {})[impl] = statistics.median(v)
        times[base]["unit"] = units[name]
        best.setdefault(base, {})[impl] = min(v)
    ctx = data.get("context", {})
    lines = ["## Internal tables", ""]
    load_start = args.load_start or ", ".join("%.2f" % x for x in ctx.get("load_avg", [])) or "?"
    lines.append("Release build (`./setup.sh bench`), `bench/run_tables.sh`; host: %s CPUs at %s MHz; timings "
                 "pinned to CPU %s, %s, the runs of all cases in random order; load average %s before the timings "
                 "and %s after. Times are the CPU time of the benchmark's thread, the median of the runs; "
                 "\"best\" is the ratio of the fastest runs. Each ratio is the internal table's time divided "
                 "by the standard container's time on the same work (below "
                 "1.00: the table is faster). Every run checks that both sides end with the same contents. "
                 "The instructions a line (or a find) are callgrind's count of the measured loop alone, "
                 "two passes over the lines as two iterations of the benchmark make them: unlike the "
                 "times they do not change with the machine's load."
                 % (ctx.get("num_cpus", "?"), ctx.get("mhz_per_cpu", "?"), args.cpu or "not pinned",
                    "%d runs of each case" % reps if reps > 1 else "one run of each case",
                    load_start, args.load_end or "?"))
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
        rows = sorted(((b, t) for b, t in times.items() if b.startswith(key + "/")), key=lambda r: order(r[0]))
        if not rows:
            continue
        counted = [b for b, _ in rows if b + "/table" in counts]
        lines.append("### " + title)
        lines.append("")
        head = "| case | table time | " + " | ".join("ratio to " + o for o in others) + " | best"
        if counted:
            head += " | instr. table | instr. " + others[0] + " | instr. ratio"
        lines.append(head + " | aim |")
        lines.append("|" + "---|" * (4 + len(others) + (3 if counted else 0)))
        for b, t in rows:
            if "table" not in t:
                continue
            cells = []
            for o in others:
                cells.append(fmt(t["table"] / t[o]) if o in t and t[o] > 0 else "-")
            bt = best.get(b, {})
            o = others[0]
            cells.append(fmt(bt["table"] / bt[o]) if "table" in bt and bt.get(o, 0) > 0 else "-")
            if counted:
                ct, co = counts.get(b + "/table"), counts.get(b + "/" + others[0])
                cells.append("%.1f" % ct if ct is not None else "")
                cells.append("%.1f" % co if co is not None else "")
                cells.append(fmt(ct / co) if ct is not None and co else "")
            aim = ""
            for pattern, ref, limit, text in AIMS:
                if re.fullmatch(pattern, b) and ref in t:
                    r, how = t["table"] / t[ref], ""
                    if b in paired:
                        r, how = paired[b][1], "paired %s, " % fmt(paired[b][1])
                    aim = ("met" if r <= limit else "missed") + " (" + how + text + ")"
                    break
            for pattern, text in NO_AIM:
                if re.fullmatch(pattern, b):
                    aim = text
            case = b[len(key) + 1:]
            lines.append("| %s | %.0f %s | %s | %s |" % (case, t["table"], t["unit"], " | ".join(cells), aim))
        lines.append("")
    if paired:
        lines.append("### Paired timings of the cases with an aim")
        lines.append("")
        lines.append("`bench_tables --paired CASE %d`: one pass of the table's loop and one of the standard "
                     "container's, back to back, %d times, which side goes first alternating; the ratio is the "
                     "median of the pairs' ratios (a change of the load falls on both passes of a pair alike), "
                     "\"fastest\" the ratio of the two fastest passes. The aim columns above judge this ratio. "
                     "`hash_only` is the lookup2 hash of each key alone (what every find of the table computes "
                     "first) against the map's whole find."
                     % (max(v[0] for v in paired.values()), max(v[0] for v in paired.values())))
        lines.append("")
        lines.append("| case | ratio | fastest | table pass | container pass | instr. ratio |")
        lines.append("|---|---|---|---|---|---|")
        for b, (n, med, fast, tt, to) in paired.items():
            other = "unordered_map" if b.startswith("hashed/") else "vector"
            ct, co = counts.get(b + "/table"), counts.get(b + "/" + other)
            lines.append("| %s | %s | %s | %.0f ns | %.0f ns | %s |" % (b, fmt(med), fmt(fast), tt, to,
                         fmt(ct / co) if ct is not None and co else ""))
        lines.append("")
    lines.append(WHY.strip())
    lines.append("")
    section = "\n".join(lines)

    path = args.results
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
