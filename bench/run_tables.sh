#!/usr/bin/env bash
# Runs the internal-table benchmark in the release build and writes the
# table of ratios (internal table time / standard container time) into the
# "## Internal tables" section of bench/RESULTS.md, leaving other sections.
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh bench
out=build/release/bench/tables.json
build/release/bench/bench_tables --benchmark_min_time=${MIN_TIME:-0.2} \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 bench/tables_report.py "$out" bench/RESULTS.md
echo "bench: results written to bench/RESULTS.md"
