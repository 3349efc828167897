#!/usr/bin/env bash
# Builds the release build with the benchmarks, runs the RFC call benchmark
# and puts its section into bench/RESULTS.md (other sections of that file
# stay as they are; the text below the table, on measured causes, is kept).
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh bench
section=$(mktemp)
build/release/bench/bench_rfccall > "$section"
results=bench/RESULTS.md
[ -f "$results" ] || printf '# Benchmark results\n\n' > "$results"
python3 - "$results" "$section" <<'PY'
import re, sys
path, sec = sys.argv[1], open(sys.argv[2]).read().rstrip() + "\n"
text = open(path).read()
pat = re.compile(r"^## RFC calls\n.*?(?=^## |\Z)", re.S | re.M)
m = pat.search(text)
if m:
    # keep the notes that follow the measured figures
    old = m.group(0)
    notes = old[old.index("### "):] if "### " in old else ""
    text = text[:m.start()] + sec + ("\n" + notes if notes else "\n") + text[m.end():]
else:
    text = text.rstrip() + "\n\n" + sec
open(path, "w").write(text.rstrip() + "\n")
PY
rm -f "$section"
echo "bench: RFC call results written to $results"
