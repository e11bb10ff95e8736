#!/usr/bin/env bash
# The whole test suite:
#   1. the optimised build, warnings as errors, every test (and the
#      benchmark kit built), the format check and clang-tidy;
#   2. the same tests under AddressSanitizer and UBSan;
#   3. each fuzz target for PAGECAST_FUZZ_SECONDS (default 60) from its
#      seeds, regression inputs and kept inputs;
#   4. the install: a program of another project built against the
#      installed engine, and the Debian packages, checked from an extracted
#      copy (installed and removed again only in CI, as root);
#   5. the benchmark kit once at a small scale, so that it cannot rot.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset ci
cmake --build --preset ci --target check_format
run-clang-tidy-14 -quiet -p build/ci -extra-arg=-Wno-unknown-warning-option \
  "$PWD/pkg/|$PWD/cmd/" >build/ci/clang-tidy.log 2>&1 ||
  { grep -E 'warning:|error:' build/ci/clang-tidy.log; echo "clang-tidy failed"; exit 1; }
echo "clang-tidy: no findings"
cmake --workflow --preset asan

seconds=${PAGECAST_FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for t in diagrams args path plan asar cache_entry devtools png inflate request editable source_key; do
  corpus=$(mktemp -d)
  kept=()
  [ -d "fuzz/corpus/$t" ] && kept=("fuzz/corpus/$t")
  echo "fuzz: $t for ${seconds}s"
  if ! ./build/fuzz/fuzz/${t}_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build/fuzz/${t}-" \
      "$corpus" fuzz/seeds/$t fuzz/regressions/$t "${kept[@]}" >"build/fuzz/$t.log" 2>&1; then
    tail -n 40 "build/fuzz/$t.log"
    echo "fuzz: $t failed; the input is in build/fuzz/${t}-*"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "build/fuzz/$t.log" || true
  rm -rf "$corpus"
done

prefix=$(mktemp -d)
cmake --install build/ci --prefix "$prefix" >/dev/null
cmake -S tests/consumer -B build/consumer -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build/consumer
./build/consumer/app
rm -rf "$prefix"

./scripts/check-package.sh build/ci

PAGECAST_BENCH_BUILD=build/ci PAGECAST_BENCH_SCALE=0.01 PAGECAST_BENCH_REPS=3 ./bench/run.sh
echo "all test stages passed"
