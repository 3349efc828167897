#!/usr/bin/env bash
# Set-up and build driver of Tarvex.
#   ./setup.sh test    install what is missing, build the test build
#                      (ASan + UBSan) and run every test with ctest
#   ./setup.sh run     install what is missing, build the release build and
#                      run the demo (tools/demo.py)
#   ./setup.sh fuzz [SECONDS]   build the fuzz targets with clang and run each
#   ./setup.sh bench   build the release build with the benchmarks
# JOBS=N in the environment limits the build (and ctest) to N jobs at a
# time; without it every core of the machine is used.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
mode=${1:-test}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
case "$jobs" in
  ''|*[!0-9]*|0*) echo "setup: JOBS must be a whole number above 0, not '$jobs'" >&2; exit 2 ;;
esac

# Debian packages the build, the tests and their oracles need.
packages=(cmake g++ ninja-build python3 zlib1g-dev libtiff-dev libgtest-dev libgmock-dev
          libbenchmark-dev clang libclang-rt-14-dev gzip ncompress libtiff-tools)
# Further packages a component needs (one name a line, "#" comments) live in
# tools/packages/*.txt beside the reason they are needed.
shopt -s nullglob
for f in tools/packages/*.txt; do
  while read -r p _; do
    case "$p" in ''|'#'*) ;; *) packages+=("$p") ;; esac
  done <"$f"
done
shopt -u nullglob

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

configure() { # dir, cmake args...
  local dir=$1; shift
  local launcher=()
  # A compiler cache, where one is installed, lets rebuilds in several
  # checkouts share their objects; it changes nothing in what is built.
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

install_missing
case "$mode" in
  test)
    configure build/test -DCMAKE_BUILD_TYPE=Debug -DTARVEX_SANITIZE=ON
    cmake --build build/test -j "$jobs"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    cd build/test
    set +e
    ctest -j "$jobs" --output-on-failure --timeout 600 2>&1 | tee ctest.log
    rc=${PIPESTATUS[0]}
    set -e
    exit "$rc"
    ;;
  run)
    configure build/release -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF
    cmake --build build/release -j "$jobs"
    # The demo: the release tarvex in a private mount namespace against the
    # fake gateway with the scripted SAP system and the fake fax server, all
    # on loopback (tools/demo.py says what it does, step by step).
    exec python3 tools/demo.py --tarvex build/release/tarvex
    ;;
  fuzz)
    secs=${2:-10}
    CC=clang CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=Debug -DTARVEX_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    cmake --build build/fuzz -j "$jobs"
    shopt -s nullglob
    targets=(build/fuzz/tests/fuzz/fuzz_*)
    if [ ${#targets[@]} -eq 0 ]; then echo "setup: no fuzz targets yet"; exit 0; fi
    fail=0 passed=0 failed=0
    for t in "${targets[@]}"; do
      name=$(basename "$t")
      corpus=build/fuzz/corpus/$name
      mkdir -p "$corpus"
      seeds=() opts=()
      [ -d "tests/fuzz/corpus/${name#fuzz_}" ] && seeds=("tests/fuzz/corpus/${name#fuzz_}")
      # A target's own libFuzzer flags (such as -max_len), one line beside its source.
      if [ -f "tests/fuzz/${name#fuzz_}.options" ]; then read -ra opts <"tests/fuzz/${name#fuzz_}.options" || true; fi
      if "$t" -max_total_time="$secs" -rss_limit_mb=4096 "${opts[@]}" "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
        echo "fuzz: $name ok"; passed=$((passed + 1))
      else
        echo "fuzz: $name FAILED"; tail -n 40 "build/fuzz/$name.log"; fail=1; failed=$((failed + 1))
      fi
    done
    echo "fuzz: $passed passed, $failed failed"
    exit $fail
    ;;
  bench)
    configure build/release -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF -DTARVEX_BENCH=ON
    cmake --build build/release -j "$jobs"
    ;;
  *)
    echo "usage: $0 test|run|fuzz [SECONDS]|bench" >&2; exit 2 ;;
esac
