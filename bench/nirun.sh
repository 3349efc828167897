#!/usr/bin/env bash
# Builds the release build with the benchmarks, runs the network-interface
# benchmark and puts its section into bench/RESULTS.md (other sections of
# that file stay as they are).
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh bench
section=$(mktemp)
build/release/bench/bench_nibench "${1:-9}" > "$section"
python3 bench/results_section.py bench/RESULTS.md "$section"
rm -f "$section"
echo "bench: network-interface results written to bench/RESULTS.md"
