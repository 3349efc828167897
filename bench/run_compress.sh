#!/usr/bin/env bash
# Builds the release build with the benchmarks, runs the compression
# benchmark and puts its section into bench/RESULTS.md (other sections of
# that file stay as they are).
#
# The timings run pinned to one CPU (BENCH_CPU, default the last one; the
# compress program it starts runs there too). Then callgrind counts the
# instructions of each decompression and of LZC compression per byte of
# data, ours against zlib and the compress program, a figure that the
# machine's load does not change: bench_compress --count does one operation
# alone, and the compress program is counted whole (compressing one byte
# takes it 1.2 million instructions, decompressing one 0.15 million, against
# 25 to 130 million for the 2 MB corpora).
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh bench
. bench/valgrind.sh
bin=build/release/bench/bench_compress
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
# The section as measured, kept beside the build: the notes (measured
# causes, bench/compress_notes.md) follow it in RESULTS.md.
section=build/release/bench/compress_section.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
taskset -c "$cpu" "$bin" >"$section"

count() { # callgrind instructions of a command, the measured function only when given
  local pattern=$1; shift
  local args=(--tool=callgrind --callgrind-out-file="$work/cg")
  [ -n "$pattern" ] && args+=(--toggle-collect="$pattern")
  valgrind "${args[@]}" "$@" >"$work/out" 2>/dev/null
  awk '/^totals:/ {print $2}' "$work/cg"
}
per_byte() { python3 -c "import sys; print('%.1f' % (int(sys.argv[1]) / int(sys.argv[2])))" "$1" "$2"; }

install_valgrind
if command -v valgrind >/dev/null 2>&1; then
  {
    echo
    echo "### Instructions per byte of data (callgrind)"
    echo
    echo "Counted for one operation alone (\`bench_compress --count\`); the compress program is counted whole."
    echo "callgrind counts a \`rep movsb\` copy of n bytes as n instructions; the LZH decoder hands each full"
    echo "16 KB window to the caller with one such copy, about 1 of its instructions a byte."
    echo
    echo "| corpus | LZH decomp level 1 | zlib | LZH decomp level 6 | zlib | LZH decomp level 9 | zlib | LZC comp | compress -b13 | LZC decomp | compress -d |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    for c in text binary table; do
      "$bin" --corpus "$c" "$work/$c"
      n=$(stat -c %s "$work/$c")
      row="| $c"
      for level in 1 6 9; do
        for op in lzh-decomp zlib-decomp; do
          row+=" | $(per_byte "$(count '*measured_op*' "$bin" --count "$op" "$c" "$level")" "$n")"
        done
      done
      row+=" | $(per_byte "$(count '*measured_op*' "$bin" --count lzc-comp "$c")" "$n")"
      row+=" | $(per_byte "$(count '' compress -c -b13 "$work/$c")" "$n")"
      compress -c -b13 "$work/$c" >"$work/$c.Z"
      row+=" | $(per_byte "$(count '*measured_op*' "$bin" --count lzc-decomp "$c")" "$n")"
      row+=" | $(per_byte "$(count '' compress -dc "$work/$c.Z")" "$n") |"
      echo "$row"
    done
  } >>"$section"
else
  echo "bench: valgrind is not installed; the report has no instruction counts" >&2
fi
{ cat "$section"; echo; cat bench/compress_notes.md; } >"$work/section"
python3 bench/results_section.py bench/RESULTS.md "$work/section"
echo "bench: compression results written to bench/RESULTS.md"
