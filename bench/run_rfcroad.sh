#!/usr/bin/env bash
# Builds the release build with the benchmarks, runs the RFC road benchmark
# (small calls through the fake gateway's relay on 127.0.0.1 against raw
# CPI-C and TCP ping-pongs of the same bytes) and puts its section into
# bench/RESULTS.md (other sections stay as they are; the notes below the
# figures, from the section's first "###" heading on, are kept).
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh bench
section=$(mktemp)
status=0
build/release/bench/bench_rfcroad > "$section" || status=$?  # a failed road is marked FAILED in the section
python3 bench/results_section.py bench/RESULTS.md "$section" --keep-notes
rm -f "$section"
echo "bench: RFC road results written to bench/RESULTS.md"
exit "$status"
