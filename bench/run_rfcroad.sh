#!/usr/bin/env bash
# Builds the release build with the benchmarks, runs the RFC road benchmark
# (small calls through the fake gateway's relay on 127.0.0.1: the engine's
# calls, the same calls through the public interface, raw CPI-C and TCP
# ping-pongs of the same bytes) and puts its section into bench/RESULTS.md
# (other sections stay as they are; the notes below the figures, from the
# section's first "###" heading on, are kept).
#
# Every process of the run (the benchmark, its servers, the fake gateway)
# is pinned to one CPU, RFCROAD_CPU or the last one, so that the
# ping-pongs do not wander between CPUs of a machine that other work
# loads. Then, where valgrind is at hand, a short run of the engine's and
# the public road under callgrind counts the instructions the public
# interface adds to a call (bench/rfcroad_cg.py).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/valgrind.sh
./setup.sh bench
cpu=${RFCROAD_CPU:-$(( $(nproc) - 1 ))}
export RFCROAD_CPU=$cpu
section=$(mktemp)
status=0
# a failed road is marked FAILED in the section
taskset -c "$cpu" build/release/bench/bench_rfcroad > "$section" 2>/dev/null || status=$?
install_valgrind
if command -v valgrind >/dev/null 2>&1 && command -v callgrind_annotate >/dev/null 2>&1; then
  cg=$(mktemp -d)
  if RFCROAD_ONLY=rfc,api RFCROAD_ROUNDS=20 taskset -c "$cpu" \
      valgrind --tool=callgrind --callgrind-out-file="$cg/cg.%p" build/release/bench/bench_rfcroad \
      > "$cg/section" 2> "$cg/log"; then
    { echo; python3 bench/rfcroad_cg.py "$(grep '^calls ' "$cg/log")" "$cg"/cg.*; } >> "$section" || status=1
  else
    echo "bench: the callgrind run of the RFC road failed (see $cg/log)" >&2
    status=1
  fi
  [ "$status" -eq 0 ] && rm -rf "$cg"
fi
python3 bench/results_section.py bench/RESULTS.md "$section" --keep-notes
rm -f "$section"
echo "bench: RFC road results written to bench/RESULTS.md"
exit "$status"
