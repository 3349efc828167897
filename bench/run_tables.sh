#!/usr/bin/env bash
# Runs the internal-table benchmark in the release build and writes the
# table of ratios (internal table time / standard container time) into the
# "## Internal tables" section of bench/RESULTS.md, leaving other sections.
#
# The timings run pinned to one CPU (BENCH_CPU, default the last one), each
# case REPS times (default 5) with the runs of all cases in random order, so
# that a change of the machine's load falls on both sides of a ratio alike;
# the report takes the median of the runs and shows the best beside it, with
# the load average read before and after. Then callgrind counts the instructions of
# every read and find loop (one process per case, only the loop counted), so
# that the report holds a figure that the machine's load does not change.
# Extra arguments go to bench_tables (for example --benchmark_filter=read).
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh bench
. bench/valgrind.sh
bin=build/release/bench/bench_tables
out=build/release/bench/tables.json
counts=build/release/bench/tables_counts.tsv
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
taskset -c "$cpu" "$bin" --benchmark_min_time="${MIN_TIME:-0.1}" --benchmark_repetitions="${REPS:-5}" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
# The cases with an aim once more, as pairs of passes back to back (table,
# container; container, table; ...): bench_tables --paired. hash_only sets
# the lookup2 hash alone against the map's whole find.
paired=build/release/bench/tables_paired.tsv
: >"$paired"
for c in read/sequential/no_index/N:100000 read/sequential_iterator/no_index/N:100000 \
         read/sequential/btree/N:100000 read/sequential_iterator/btree/N:100000 \
         read/sequential/no_index/N:1000000 read/sequential_iterator/no_index/N:1000000 \
         read/sequential/btree/N:1000000 read/sequential_iterator/btree/N:1000000 \
         hashed/find_hit/N:1000 hashed/find_miss/N:1000 hashed/hash_only/N:1000; do
  taskset -c "$cpu" "$bin" --paired "$c" "${PAIRS:-301}" >>"$paired"
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

: >"$counts"
install_valgrind
if command -v valgrind >/dev/null 2>&1; then
  cg=$(mktemp)
  for c in $("$bin" --benchmark_list_tests "$@" | grep -E '^(read/|hashed/find_)') \
           hashed/hash_only/N:1000/table hashed/hash_only/N:1000/unordered_map; do
    # Only the loop functions count (their .cold parts are inside them).
    n=$(valgrind --tool=callgrind --callgrind-out-file="$cg" --toggle-collect='*::sum_*)' \
        "$bin" --count "$c" 2>/dev/null)
    printf '%s\t%s\t%s\n' "$c" "$n" "$(awk '/^totals:/ {print $2}' "$cg")" >>"$counts"
  done
  rm -f "$cg"
else
  echo "bench: valgrind is not installed; the report has no instruction counts" >&2
fi
python3 bench/tables_report.py "$out" bench/RESULTS.md --counts "$counts" --paired "$paired" \
  --cpu "$cpu" --load-start "$load_start" --load-end "$load_end"
echo "bench: results written to bench/RESULTS.md"
