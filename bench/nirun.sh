#!/usr/bin/env bash
# Builds the release build with the benchmarks, runs the network-interface
# benchmark and puts its section into bench/RESULTS.md (other sections of
# that file stay as they are).
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh bench
section=$(mktemp)
build/release/bench/bench_nibench "${1:-9}" > "$section"
results=bench/RESULTS.md
[ -f "$results" ] || printf '# Benchmark results\n\n' > "$results"
python3 - "$results" "$section" <<'PY'
import re, sys
path, sec = sys.argv[1], open(sys.argv[2]).read().rstrip() + "\n"
text = open(path).read()
# the section runs from its heading to the next level-2 heading
pat = re.compile(r"^## Network interface\n.*?(?=^## |\Z)", re.S | re.M)
if pat.search(text):
    text = pat.sub(lambda m: sec + "\n", text, count=1)
else:
    text = text.rstrip() + "\n\n" + sec
open(path, "w").write(text.rstrip() + "\n")
PY
rm -f "$section"
echo "bench: network-interface results written to $results"
