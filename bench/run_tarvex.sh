#!/usr/bin/env bash
# Builds the release build with the benchmarks, runs the gateway benchmark
# (bench/tarvex.py: the real tarvex as a whole process against the loopback
# peers, and the same calls against the trivial server bench_sxserver) and
# puts its section into bench/RESULTS.md (other sections stay as they are;
# the notes below the figures, from the section's first "###" heading on,
# are kept). Arguments go to bench/tarvex.py (--calls N, --rounds N, ...).
#
# tarvex runs in a private mount namespace (unshare -m, or -rm for a user
# other than root); where that is not allowed the section says so.
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh bench
section=$(mktemp)
python3 bench/tarvex.py build/release "$@" > "$section"
python3 bench/results_section.py bench/RESULTS.md "$section" --keep-notes
rm -f "$section"
echo "bench: gateway results written to bench/RESULTS.md"
