#!/usr/bin/env bash
# Builds the release build with the benchmarks, runs the RFC call benchmark
# and puts its section into bench/RESULTS.md (other sections of that file
# stay as they are; the text below the table, on measured causes, is kept).
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh bench
section=$(mktemp)
build/release/bench/bench_rfccall > "$section"
python3 bench/results_section.py bench/RESULTS.md "$section" --keep-notes
rm -f "$section"
echo "bench: RFC call results written to bench/RESULTS.md"
