#!/usr/bin/env bash
# Builds the release build with the benchmarks, runs the compression
# benchmark and puts its section into bench/RESULTS.md (other sections of
# that file stay as they are).
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh bench
section=$(mktemp)
build/release/bench/bench_compress > "$section"
python3 bench/results_section.py bench/RESULTS.md "$section"
rm -f "$section"
echo "bench: compression results written to bench/RESULTS.md"
