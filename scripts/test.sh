#!/usr/bin/env bash
# The whole test suite:
#   1. the optimised build, warnings as errors, every test (and the
#      benchmark kit built), and the format check;
#   2. the same tests under AddressSanitizer and UBSan;
#   3. each fuzz target for PAGECAST_FUZZ_SECONDS (default 60) from its
#      seeds and regression inputs;
#   4. the install: a program of another project built against the
#      installed engine, and the Debian package, installed with apt-get when
#      run as root;
#   5. the benchmark kit once at a small scale, so that it cannot rot.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset ci
cmake --build --preset ci --target check_format
cmake --workflow --preset asan

seconds=${PAGECAST_FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for t in diagrams args path; do
  corpus=$(mktemp -d)
  echo "fuzz: $t for ${seconds}s"
  if ! ./build/fuzz/fuzz/${t}_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build/fuzz/${t}-" \
      "$corpus" fuzz/seeds/$t fuzz/regressions/$t >"build/fuzz/$t.log" 2>&1; then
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

(cd build/ci && rm -f pagecast_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$PWD"/build/ci/pagecast_*.deb)
dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Depends|Recommends):'
if [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null
  pagecast -V
  man -w pagecast
  pagecast-drawio-adapter --page-index 0 >/dev/null 2>&1 || echo "adapter installed (no draw.io here)"
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -q pagecast >/dev/null
else
  echo "package: not root, so $deb is built but not installed"
fi

PAGECAST_BENCH_BUILD=build/ci PAGECAST_BENCH_SCALE=0.01 PAGECAST_BENCH_REPS=3 ./bench/run.sh
echo "all test stages passed"
