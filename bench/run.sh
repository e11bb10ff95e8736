#!/usr/bin/env bash
# Builds the benchmark kit and prints one line per figure: its name, the
# ratio against its baseline, and the medians behind it. Every figure is
# measured against a baseline of the same run, the two interleaved and
# repeated; the medians are reported.
#
#   PAGECAST_BENCH_SCALE  scales every workload (default 1; CI uses 0.01)
#   PAGECAST_BENCH_REPS   repetitions per figure (default 7)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scale=${PAGECAST_BENCH_SCALE:-1}
reps=${PAGECAST_BENCH_REPS:-7}
build=${PAGECAST_BENCH_BUILD:-$root/build/bench}

if [ -z "${PAGECAST_BENCH_BUILD:-}" ]; then
  (cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null)
fi
build=$(cd "$build" && pwd)  # the figures run commands from other folders
pagecast=$build/pagecast
fake=$build/tests/fake_drawio
plan=$build/pagecast-plan
for tool in "$pagecast" "$plan" "$fake" "$build/bench/gen" "$build/bench/bench_scan" "$build/bench/bench_plan" \
            "$build/bench/spawn_baseline" "$build/bench/tree_baseline" "$build/bench/stamp_outputs"; do
  [ -x "$tool" ] || { echo "bench: $tool is missing; build the bench preset" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pagecast-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

scaled() { awk -v n="$1" -v s="$scale" 'BEGIN { v = int(n * s + 0.5); if (v < 1) v = 1; print v }'; }
now_us() { echo $(( $(date +%s%N) / 1000 )); }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
# Wall time of one run of a command, in microseconds; its output is dropped.
wall() {
  local t0 t1
  t0=$(now_us)
  "$@" >/dev/null 2>&1 || true
  t1=$(now_us)
  echo $(( t1 - t0 ))
}
# Runs two commands alternately, reps times each; prints their medians.
interleave() {
  local a=$1 b=$2 i
  : >"$work/a.times"; : >"$work/b.times"
  for ((i = 0; i < reps; i++)); do
    wall bash -c "$a" >>"$work/a.times"
    wall bash -c "$b" >>"$work/b.times"
  done
  echo "$(median <"$work/a.times") $(median <"$work/b.times")"
}

gen=$build/bench/gen
if awk -v s="$scale" 'BEGIN { exit !(s < 0.5) }'; then
  echo "bench: scale $scale; at this size fixed costs dominate and the ratios only show that the kit runs"
fi

# scan: page discovery against read + memchr over the same bytes, on the
# generated mixed document and on copies of a real page saved uncompressed.
page_source=${PAGECAST_BENCH_PAGE_SOURCE:-$root/../shared/corpus/files/vel-diagrams-7p.drawio}
mb=$(scaled 200)
scan_figure() {
  local name=$1 file=$2 what=$3 scan_bps base_bps class_bps
  PAGECAST_BENCH_SCAN_FILE=$file "$build/bench/bench_scan" \
    --benchmark_filter='BM_Scan' --benchmark_repetitions="$(( reps > 1 ? reps : 2 ))" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null >"$work/scan.csv"
  scan_bps=$(awk -F, '$1 == "\"BM_Scan/real_time_median\"" { print $6 }' "$work/scan.csv")
  base_bps=$(awk -F, '$1 == "\"BM_ScanBaseline/real_time_median\"" { print $6 }' "$work/scan.csv")
  class_bps=$(awk -F, '$1 == "\"BM_ScanClassified/real_time_median\"" { print $6 }' "$work/scan.csv")
  # The reads with the classification and no walk: the floor that the walk
  # adds to. Absent where the build has no block path.
  local floor=""
  if [ -n "$class_bps" ]; then
    floor=$(printf ', classified and not walked %s' "$(ratio "$class_bps" "$base_bps")")
  fi
  printf '%-12s ratio %s  (pagecast %.0f MB/s, baseline %.0f MB/s%s; %s MB %s, medians of %s; target >= 0.8)\n' \
    "$name" "$(ratio "$scan_bps" "$base_bps")" "$(awk -v x="$scan_bps" 'BEGIN{print x/1e6}')" \
    "$(awk -v x="$base_bps" 'BEGIN{print x/1e6}')" "$floor" "$mb" "$what" "$reps"
}
"$gen" scan "$work/scan.drawio" "$mb"
scan_figure scan "$work/scan.drawio" "mixed"
if [ -r "$page_source" ]; then
  "$gen" copies "$work/markup.drawio" "$mb" "$page_source"
  scan_figure scan-markup "$work/markup.drawio" "of copies of the first page of $(basename "$page_source")"
  rm -f "$work/markup.drawio"
else
  echo "scan-markup  skipped: $page_source is missing (set PAGECAST_BENCH_PAGE_SOURCE)"
fi

# Prints a wall-time figure: NAME, the tool's command, the baseline's,
# what the workload is, and the target.
wall_figure() {
  local name=$1 tool=$2 base=$3 what=$4 target=$5 t_tool t_base
  read -r t_tool t_base < <(interleave "$tool" "$base")
  printf '%-12s ratio %s  (pagecast %s ms, baseline %s ms; %s, medians of %s; target %s)\n' \
    "$name" "$(ratio "$t_tool" "$t_base")" "$((t_tool / 1000))" "$((t_base / 1000))" \
    "$what" "$reps" "$target"
}

# spawn: one run per page of N one-page files against plain posix_spawn.
n=$(scaled 2000)
"$gen" files "$work/spawn" "$n" 1
wall_figure spawn "'$pagecast' -A /bin/true -o '$work/spawn-out' '$work/spawn'" \
  "'$build/bench/spawn_baseline' /bin/true $n" "$n runs" "<= 1.10"

# tree: a recursive scan of <mxfile/> files against a plain walk.
folders=$(scaled 1000)
"$gen" tree "$work/tree" "$folders" 100
wall_figure tree "'$pagecast' -r -o '$work/tree-out' '$work/tree'" \
  "'$build/bench/tree_baseline' '$work/tree'" "$((folders * 100)) files" "<= 1.5"

# check: pagecast-plan --check over 1,000 drawn pages (100 files of 10)
# whose SVG outputs of 20 KB record their keys, as pagecast-render writes
# them (stamp_outputs makes them without a browser); nothing is started.
check_files=$(scaled 100)
"$gen" drawn "$work/check-in" "$check_files" 10
(cd "$work" && "$plan" -f svg -o check-out check-in | "$build/bench/stamp_outputs" >/dev/null)
check_cmd="cd '$work' && PATH=/nonexistent '$plan' --check -f svg -o check-out check-in"
if ! bash -c "$check_cmd" >/dev/null; then
  echo "check        failed: the check found outputs that are not current"
  [ "${CI:-}" = true ] && exit 1
else
  : >"$work/check.times"
  for ((i = 0; i < reps; i++)); do wall bash -c "$check_cmd" >>"$work/check.times"; done
  t_check=$(median <"$work/check.times")
  printf 'check        ratio %s  (%s ms for %s pages checked against their SVG outputs, medians of %s; the ratio is over 1 s; target under 1 s)\n' \
    "$(ratio "$t_check" 1000000)" "$((t_check / 1000))" "$((check_files * 10))" "$reps"
fi

# plan memory: peak resident memory per planned page, the application
# missing, against pagecast -V; and the report's time per line at full and
# at half the size.
files=$(scaled 1000)
half=$(( files / 2 > 0 ? files / 2 : 1 ))
"$gen" files "$work/plan" "$files" 200
mkdir -p "$work/plan-half"
for f in $(ls "$work/plan" | head -n "$half"); do ln -s "$work/plan/$f" "$work/plan-half/$f"; done
: >"$work/rss"; : >"$work/rss-v"; : >"$work/t-full"; : >"$work/t-half"
for ((i = 0; i < reps; i++)); do
  PATH=/nonexistent /usr/bin/time -f %M -a -o "$work/rss" "$pagecast" "$work/plan" 2>/dev/null || true
  /usr/bin/time -f %M -a -o "$work/rss-v" "$pagecast" -V >/dev/null
  wall env PATH=/nonexistent "$pagecast" "$work/plan" >>"$work/t-full"
  wall env PATH=/nonexistent "$pagecast" "$work/plan-half" >>"$work/t-half"
done
pages=$((files * 200))
rss=$(grep -E '^[0-9]+$' "$work/rss" | median); rss_v=$(grep -E '^[0-9]+$' "$work/rss-v" | median)
per_page=$(awk -v a="$rss" -v b="$rss_v" -v p="$pages" 'BEGIN { printf "%.0f", (a - b) * 1024 / p }')
t_full=$(median <"$work/t-full"); t_half=$(median <"$work/t-half")
linear=$(awk -v f="$t_full" -v h="$t_half" -v n="$pages" -v m="$((half * 200))" \
  'BEGIN { printf "%.3f", (f / n) / (h / m) }')
printf 'plan-memory  ratio %s  (%s bytes per page of 512; peak %s KB, -V %s KB; %s pages, medians of %s)\n' \
  "$(ratio "$per_page" 512)" "$per_page" "$rss" "$rss_v" "$pages" "$reps"
printf 'report-time  ratio %s  (time per report line at %s lines over at %s lines: %s ms, %s ms; target ~1, linear)\n' \
  "$linear" "$pages" "$((half * 200))" "$((t_full / 1000))" "$((t_half / 1000))"

# plan time: 100,000 pages planned from memory, per page, with the lookup
# of each page's program (PATH=/nonexistent, one stat each) and with the
# program given as a path, which is not looked up: the planner's own work;
# and the heap bytes the plan holds per page.
plan_files=$(scaled 500)
PAGECAST_BENCH_PLAN_FILES=$plan_files "$build/bench/bench_plan" \
  --benchmark_repetitions="$(( reps > 1 ? reps : 2 ))" --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null >"$work/plan.csv"
plan_col() { awk -F, -v n="\"BM_Plan/path:$1/real_time_median\"" -v c="$2" '$1 == n { print $c }' "$work/plan.csv"; }
ns_lookup=$(awk -v x="$(plan_col 0 12)" 'BEGIN { printf "%.0f", x * 1e9 }')
ns_own=$(awk -v x="$(plan_col 1 12)" 'BEGIN { printf "%.0f", x * 1e9 }')
plan_bytes=$(awk -v x="$(plan_col 1 11)" 'BEGIN { printf "%.0f", x }')
printf 'plan-time    ratio %s  (%s ns per page of 1000 for the planner'"'"'s own work, %s ns with each page'"'"'s lookup; %s heap bytes per page of 256; %s pages, medians of %s)\n' \
  "$(ratio "$ns_own" 1000)" "$ns_own" "$ns_lookup" "$plan_bytes" "$((plan_files * 200))" "$reps"

# big file: peak resident memory while one page of 1 GB is planned and
# run, against pagecast -V: it must not grow with the file.
gb=$(scaled 1024)
"$gen" scan "$work/big.drawio" "$gb"
rm -f "$work/scan.drawio"
: >"$work/rss-big"
for ((i = 0; i < reps; i++)); do
  /usr/bin/time -f %M -a -o "$work/rss-big" "$pagecast" -A /bin/true -o "$work/big-out" "$work/big.drawio" || true
done
rss_big=$(grep -E '^[0-9]+$' "$work/rss-big" | median)
printf 'big-file     ratio %s  (peak %s KB for a %s MB page, -V %s KB; medians of %s; target ~1, flat)\n' \
  "$(ratio "$rss_big" "$rss_v")" "$rss_big" "$gb" "$rss_v" "$reps"
rm -f "$work/big.drawio"

# descriptors: the tool's own open descriptors at the first and the last
# command of the spawn workload, as the stand-in sees them.
FAKE_DRAWIO_INFO=$work/info FAKE_DRAWIO_DELAY_MS=20 "$pagecast" -A "$fake" -o "$work/fd-out" "$work/spawn" >/dev/null 2>&1 || true
first=$(grep -m1 '^parent-fds=' "$work/info" | cut -d= -f2)
last=$(grep '^parent-fds=' "$work/info" | tail -n 1 | cut -d= -f2)
printf 'descriptors  ratio %s  (%s open at the first command, %s at the last of %s; target 1)\n' \
  "$(ratio "$last" "$first")" "$first" "$last" "$n"

# parallel: ninja -j8 on pagecast-plan's manifest against pagecast itself,
# both with a stand-in draw.io that takes 0.2 s per run; and a rebuild with
# nothing to do, as a share of the full build.
if command -v ninja >/dev/null; then
  files=$(scaled 200)
  "$gen" files "$work/par" "$files" 1
  mkdir -p "$work/par-ninja"
  (cd "$work/par-ninja" &&
    "$plan" --ninja --jobs 8 -A "$fake" -o out "$work/par" >build.ninja)
  export FAKE_DRAWIO_DELAY_MS=200 FAKE_DRAWIO_WRITE=1
  read -r t_ninja t_seq < <(interleave \
    "cd '$work/par-ninja' && rm -rf out .ninja_log && ninja -j8" \
    "rm -rf '$work/par-seq' && '$pagecast' -A '$fake' -o '$work/par-seq' '$work/par'")
  : >"$work/noop.times"
  for ((i = 0; i < reps; i++)); do
    wall bash -c "cd '$work/par-ninja' && ninja -j8" >>"$work/noop.times"
  done
  unset FAKE_DRAWIO_DELAY_MS FAKE_DRAWIO_WRITE
  t_noop=$(median <"$work/noop.times")
  printf 'parallel     ratio %s  (ninja -j8 %s ms, pagecast %s ms; %s runs of 0.2 s, medians of %s; target <= 0.15; no-op rebuild %s ms, %s of the full build)\n' \
    "$(ratio "$t_ninja" "$t_seq")" "$((t_ninja / 1000))" "$((t_seq / 1000))" "$files" "$reps" \
    "$((t_noop / 1000))" "$(ratio "$t_noop" "$t_ninja")"
else
  echo "parallel     skipped: ninja is not installed (Debian package ninja-build)"
fi

# batch: 20 files of 10 pages and a stand-in that costs 0.5 s a start and
# 0.05 s a page, built by ninja with one start per file (--batch) and with
# one per page, each at -j1 and -j8. The target: starts equal to the files,
# and the -j1 batch build within 1.1 times the stand-in's own time.
if command -v ninja >/dev/null; then
  files=$(scaled 20)
  "$gen" files "$work/bat" "$files" 10
  for mode in batch page; do
    mkdir -p "$work/bat-$mode"
    flag=$([ "$mode" = batch ] && echo --batch || true)
    (cd "$work/bat-$mode" &&
      "$plan" --ninja $flag --jobs 8 -A "$fake" -o out "$work/bat" >build.ninja)
  done
  export FAKE_DRAWIO_DELAY_MS=500 FAKE_DRAWIO_PAGE_MS=50 FAKE_DRAWIO_WRITE=1
  builds=$(( reps < 3 ? reps : 3 ))  # a per-page -j1 build takes minutes
  declare -A t
  for mode in batch page; do
    for j in 1 8; do
      : >"$work/bat.times"
      for ((i = 0; i < builds; i++)); do
        wall bash -c "cd '$work/bat-$mode' && rm -rf out .ninja_log && ninja -j$j" >>"$work/bat.times"
      done
      t[$mode$j]=$(median <"$work/bat.times")
    done
  done
  # The stand-in's info has one pid line per start.
  rm -f "$work/bat.info"
  (cd "$work/bat-batch" && rm -rf out .ninja_log &&
    FAKE_DRAWIO_INFO=$work/bat.info ninja -j8 >/dev/null 2>&1) || true
  starts=$(grep -c '^pid=' "$work/bat.info" || true)
  unset FAKE_DRAWIO_DELAY_MS FAKE_DRAWIO_PAGE_MS FAKE_DRAWIO_WRITE
  own=$(( files * (500 + 10 * 50) * 1000 ))
  printf 'batch        ratio %s  (batch -j1 %s ms over the stand-in'"'"'s own %s ms; batch -j8 %s ms; per page -j1 %s ms, -j8 %s ms; %s starts for %s files; medians of %s; target <= 1.1)\n' \
    "$(ratio "${t[batch1]}" "$own")" "$((t[batch1] / 1000))" "$((own / 1000))" \
    "$((t[batch8] / 1000))" "$((t[page1] / 1000))" "$((t[page8] / 1000))" "$starts" "$files" "$builds"
else
  echo "batch        skipped: ninja is not installed (Debian package ninja-build)"
fi

# cache: 200 one-page files, no two pages alike, each exported twice
# through the launcher with the export cache on and a stand-in draw.io that
# takes 0.2 s a start. The second run, every page a hit, against pagecast
# -A /bin/true on the same files: the floor of one process per page. And
# the first run, every page rendered and stored, against the same run
# without the cache.
adapter=$build/pagecast-drawio-adapter
files=$(scaled 200)
"$gen" distinct "$work/cache" "$files"
export PAGECAST_DRAWIO=$fake FAKE_DRAWIO_VERSION=27.0.2 FAKE_DRAWIO_WRITE=1 XDG_CACHE_HOME=$work/xdg
# The stand-in's release is asked once here, and remembered, untimed.
"$pagecast" -A "$adapter" -o "$work/cache-warm" "$work/cache" >/dev/null 2>&1 || true
store=$work/cache-store
run_cached="PAGECAST_CACHE_DIR='$store' FAKE_DRAWIO_DELAY_MS=200 '$pagecast' -A '$adapter' -o '$work/cache-out' '$work/cache'"
run_plain="FAKE_DRAWIO_DELAY_MS=200 '$pagecast' -A '$adapter' -o '$work/cache-out' '$work/cache'"
saved_reps=$reps
reps=$(( reps < 3 ? reps : 3 ))  # a run that renders every page takes 40 s
read -r t_first t_plain < <(interleave "rm -rf '$store' '$work/cache-out' && $run_cached" \
  "rm -rf '$work/cache-out' && $run_plain")
reps=$saved_reps
read -r t_hit t_floor < <(interleave "$run_cached" \
  "'$pagecast' -A /bin/true -o '$work/cache-floor' '$work/cache'")
# The stand-in's info has one pid line per start.
rm -f "$work/cache.info"
FAKE_DRAWIO_INFO=$work/cache.info bash -c "$run_cached" >/dev/null 2>&1 || true
hit_starts=$(cat "$work/cache.info" 2>/dev/null | grep -c '^pid=' || true)
unset PAGECAST_DRAWIO FAKE_DRAWIO_VERSION FAKE_DRAWIO_WRITE XDG_CACHE_HOME
printf 'cache        ratio %s  (second run %s ms, pagecast -A /bin/true %s ms; %s files, medians of %s; target <= 3; first run %s ms against %s ms without the cache, overhead %s%%, medians of %s, target <= 2%%; draw.io started %s times in the second run)\n' \
  "$(ratio "$t_hit" "$t_floor")" "$((t_hit / 1000))" "$((t_floor / 1000))" "$files" "$reps" \
  "$((t_first / 1000))" "$((t_plain / 1000))" \
  "$(awk -v a="$t_first" -v b="$t_plain" 'BEGIN { printf "%.2f", (b > 0 ? (a - b) * 100 / b : 0) }')" \
  "$(( reps < 3 ? reps : 3 ))" "$hit_starts"

# render: draw.io's export page in one headless Chromium per diagram file
# (pagecast-render in batch mode, from pagecast-plan --ninja --batch, under
# ninja -j1), against one Chromium start per page: `chromium --headless
# --screenshot` of an HTML page that renders the same page of the same file
# as soon as it loads, which is what starting the desktop application once
# per page costs. 4 files of 10 small pages, as PNG; at a small scale 1 file
# of 2 pages.
render_skip() {
  echo "render       skipped: $1"
  if [ "${CI:-}" = true ]; then
    echo "bench: the render figure cannot run under CI: $1" >&2
    exit 1
  fi
}
# The browser pagecast-render would take: PAGECAST_CHROMIUM, a path or a
# name on the search path, else the first of these names found there.
render_chromium=
candidates=(chromium chromium-browser google-chrome-stable google-chrome)
[ -n "${PAGECAST_CHROMIUM:-}" ] && candidates=("$PAGECAST_CHROMIUM")
for name in "${candidates[@]}"; do
  render_chromium=$(command -v "$name" || true)
  [ -n "$render_chromium" ] && break
done
render_webapp=${PAGECAST_WEBAPP:-$root/build/webapp}
render=$build/pagecast-render
if [ -z "$render_chromium" ]; then
  render_skip "no Chromium (install chromium, or set PAGECAST_CHROMIUM)"
elif [ ! -f "$render_webapp/export3.html" ]; then
  render_skip "no draw.io web application in $render_webapp (run ./scripts/setup.sh, or set PAGECAST_WEBAPP)"
elif [ ! -x "$render" ]; then
  render_skip "$render is missing"
elif ! command -v ninja >/dev/null; then
  render_skip "ninja is not installed (Debian package ninja-build)"
else
  render_webapp=$(cd "$render_webapp" && pwd)
  files=$(scaled 4)
  pages=$(scaled 10)
  pages=$(( pages < 2 ? 2 : pages ))
  shots=$work/render-shots
  "$gen" drawn "$work/render-in" "$files" "$pages" "$render_webapp/export3.html" "$shots"
  # The HTML pages load the web application's files by relative paths:
  # links to them beside the pages.
  link_webapp() {
    local entry
    for entry in "$render_webapp"/*; do
      [ "$(basename "$entry")" = export3.html ] || ln -s "$entry" "$1/"
    done
  }
  link_webapp "$shots"
  mkdir -p "$work/render-ninja"
  (cd "$work/render-ninja" &&
    "$plan" --ninja --batch -A "$render" -f png -o out "$work/render-in" >build.ninja)
  # One browser start per page: a fresh profile and temporary folder each,
  # the flags that keep a headless start from reaching the network, and
  # no sandbox only as root, as pagecast-render starts it.
  sandbox=$([ "$(id -u)" -eq 0 ] && echo --no-sandbox || true)
  cat >"$work/render-oneshot.sh" <<ONESHOT
set -u
for html in "\$1"/file*.html; do
  p=\$(mktemp -d '$work/render-profile-XXXXXX') || exit 1
  mkdir "\$p/tmp"
  TMPDIR=\$p/tmp '$render_chromium' --headless --disable-gpu --no-first-run \\
    --disable-background-networking --disable-component-update --disable-sync $sandbox \\
    --user-data-dir="\$p/profile" --window-size=400,200 \\
    --screenshot="\${html%.html}.png" "file://\$html" >/dev/null 2>&1
  rm -rf "\$p"
done
ONESHOT
  export PAGECAST_WEBAPP=$render_webapp PAGECAST_CHROMIUM=$render_chromium
  # One browser per diagram file, as the figure says: no render server.
  export PAGECAST_RENDER_SERVER=off
  builds=$(( reps < 3 ? reps : 3 ))  # 40 browser starts take half a minute
  : >"$work/render-a.times"; : >"$work/render-b.times"; : >"$work/render-1.times"
  for ((i = 0; i < builds; i++)); do
    wall bash -c "cd '$work/render-ninja' && rm -rf out .ninja_log && ninja -j1" >>"$work/render-a.times"
    wall bash -c "rm -f '$shots'/file*.png && bash '$work/render-oneshot.sh' '$shots'" >>"$work/render-b.times"
    # One page of the first file alone: one start and one page.
    wall "$render" --batch "$work/render-in/file000000.drawio" 0 "$work/render-one.png" -- --format png \
      >>"$work/render-1.times"
  done
  t_batch=$(median <"$work/render-a.times"); t_shots=$(median <"$work/render-b.times")
  t_one=$(median <"$work/render-1.times")
  # What each further page costs once the browser runs and the page is
  # loaded: a file's batch less the one-page batch, over the other pages.
  per_page=$(awk -v b="$t_batch" -v f="$files" -v o="$t_one" -v p="$pages" \
    'BEGIN { printf "%.0f", (b / f - o) / (p - 1) / 1000 }')
  # Peak memory: the proportional set sizes (PSS, shared pages split among
  # their users) of every process of the build, summed, sampled every 50 ms.
  # The build runs in a session of its own, which the browsers stay in.
  peak_pss() {
    setsid "$@" >/dev/null 2>&1 &
    local sid=$! peak=0 sum p
    while kill -0 "$sid" 2>/dev/null; do
      sum=0
      for p in $(ps -o pid= -s "$sid" 2>/dev/null); do
        sum=$(( sum + $(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0) ))
      done
      (( sum > peak )) && peak=$sum
      sleep 0.05
    done
    wait "$sid" || true
    echo "$peak"
  }
  mem_batch=$(peak_pss bash -c "cd '$work/render-ninja' && rm -rf out .ninja_log && ninja -j1")
  mem_shots=$(peak_pss bash -c "rm -f '$shots'/file*.png && bash '$work/render-oneshot.sh' '$shots'")
  written=$(find "$work/render-ninja/out" -name '*.png' | wc -l)
  shot=$(find "$shots" -maxdepth 1 -type f -name "file*.png" | wc -l)
  if [ "$written" -ne $((files * pages)) ] || [ "$shot" -ne $((files * pages)) ]; then
    echo "render       failed: pagecast-render wrote $written and the one-shot runs $shot of $((files * pages)) pages"
    [ "${CI:-}" = true ] && exit 1
  else
    printf 'render       ratio %s  (batch -j1 %s ms, one start per page %s ms; %s ms per page once the browser runs, one page alone %s ms; peak PSS %s MB, one start per page %s MB; %s files of %s pages, medians of %s; target <= 0.35)\n' \
      "$(ratio "$t_batch" "$t_shots")" "$((t_batch / 1000))" "$((t_shots / 1000))" "$per_page" \
      "$((t_one / 1000))" "$((mem_batch / 1024))" "$((mem_shots / 1024))" "$files" "$pages" "$builds"
  fi

  # render-page: the per-page route through the render server. pagecast -A
  # pagecast-render on one-page files, one call per page, against the same
  # one-shot browser runs; and pagecast-plan's per-page edges under ninja -j8
  # against -j1. Every build starts with no server, so each one pays one
  # server and browser start and, under -j8, a tab per edge it keeps busy.
  # 40 files; at a small scale 1.
  unset PAGECAST_RENDER_SERVER
  page_files=$(scaled 40)
  page_shots=$work/page-shots
  "$gen" drawn "$work/page-in" "$page_files" 1 "$render_webapp/export3.html" "$page_shots"
  link_webapp "$page_shots"
  mkdir -p "$work/page-ninja"
  (cd "$work/page-ninja" &&
    "$plan" --ninja -A "$render" -f png -o out "$work/page-in" >build.ninja)
  # A server of the kit's own, that ends soon if the kit is interrupted.
  mkdir -m 700 "$work/run"
  export XDG_RUNTIME_DIR=$work/run PAGECAST_RENDER_IDLE=20
  stop_server() { "$render" --server-stop >/dev/null 2>&1 || true; }
  : >"$work/page-pc.times"; : >"$work/page-shots.times"; : >"$work/page-j1.times"; : >"$work/page-j8.times"
  for ((i = 0; i < builds; i++)); do
    stop_server
    wall bash -c "rm -rf '$work/page-out' && '$pagecast' -A '$render' -f png -o '$work/page-out' '$work/page-in'" \
      >>"$work/page-pc.times"
    wall bash -c "rm -f '$page_shots'/file*.png && bash '$work/render-oneshot.sh' '$page_shots'" >>"$work/page-shots.times"
    stop_server
    wall bash -c "cd '$work/page-ninja' && rm -rf out .ninja_log && ninja -j1" >>"$work/page-j1.times"
    stop_server
    wall bash -c "cd '$work/page-ninja' && rm -rf out .ninja_log && ninja -j8" >>"$work/page-j8.times"
  done
  stop_server
  t_pc=$(median <"$work/page-pc.times"); t_pshots=$(median <"$work/page-shots.times")
  t_j1=$(median <"$work/page-j1.times"); t_j8=$(median <"$work/page-j8.times")
  written=$(find "$work/page-out" -name '*.png' | wc -l)
  edges=$(find "$work/page-ninja/out" -name '*.png' | wc -l)
  shot=$(find "$page_shots" -maxdepth 1 -type f -name "file*.png" | wc -l)
  if [ "$written" -ne "$page_files" ] || [ "$edges" -ne "$page_files" ] || [ "$shot" -ne "$page_files" ]; then
    echo "render-page  failed: pagecast wrote $written, ninja $edges and the one-shot runs $shot of $page_files pages"
    [ "${CI:-}" = true ] && exit 1
  else
    printf 'render-page  ratio %s  (pagecast -A pagecast-render, a call per page, %s ms, %s ms a page; one start per page %s ms; ninja -j8 %s ms against -j1 %s ms, ratio %s; %s one-page files, a server start in each build, medians of %s; target <= 0.2)\n' \
      "$(ratio "$t_pc" "$t_pshots")" "$((t_pc / 1000))" "$((t_pc / 1000 / page_files))" "$((t_pshots / 1000))" \
      "$((t_j8 / 1000))" "$((t_j1 / 1000))" "$(ratio "$t_j8" "$t_j1")" "$page_files" "$builds"
  fi

  # A Chromium that notes each start, so that a figure can tell how many
  # browsers its run started.
  starts_log=$work/chromium-starts
  cat >"$work/chromium-counted" <<COUNTED
#!/bin/sh
echo \$\$ >> '$starts_log'
exec '$render_chromium' "\$@"
COUNTED
  chmod +x "$work/chromium-counted"
  browser_starts() { if [ -f "$starts_log" ]; then wc -l <"$starts_log"; else echo 0; fi; }
  # The session of the running server, which its browser stays in.
  server_session() {
    local srv
    srv=$(pgrep -o -f -- "--server-run $work/run/" || true)
    if [ -n "$srv" ]; then
      ps -o sid= -p "$srv" | tr -d ' ' || true
    fi
  }
  # The CPU seconds (user and system) of every process of that session
  # still running; helpers that ended before are not counted.
  server_cpu() {
    local sid
    sid=$(server_session)
    [ -z "$sid" ] && { echo 0; return; }
    ps -o times= -s "$sid" 2>/dev/null | awk '{ t += $1 } END { print t + 0 }'
  }
  pool=$(nproc)  # the CPUs this process may use

  # render-scale: 1,000 one-page PNG files through pagecast-plan --batch
  # under ninja -j at the pool's size (one per usable CPU), with a cold
  # server, against 20 one-shot browser starts scaled to as many pages on
  # as many cores. Wall time, CPU seconds (the calls', the server's and its
  # browser's), peak PSS of the server's session and browser starts.
  scale_files=$(scaled 1000)
  scale_shots=$work/scale-shots
  "$gen" drawn "$work/scale-in" "$scale_files" 1 "$render_webapp/export3.html" "$scale_shots"
  link_webapp "$scale_shots"
  mkdir -p "$work/scale-ninja" "$work/scale-20"
  (cd "$work/scale-ninja" &&
    "$plan" --ninja --batch -A "$render" -f png -o out "$work/scale-in" >build.ninja)
  for f in $(ls "$scale_shots"/file*.html | awk 'NR <= 20'); do ln -s "$f" "$work/scale-20/"; done
  link_webapp "$work/scale-20"
  stop_server
  rm -f "$starts_log"
  export PAGECAST_CHROMIUM=$work/chromium-counted
  t0=$(now_us)
  /usr/bin/time -f '%U %S' -o "$work/scale.cpu" bash -c "cd '$work/scale-ninja' && ninja -j$pool" \
    >/dev/null 2>&1 &
  build_pid=$! mem_scale=0
  # Peak PSS of the server's session (its browser with it), every 100 ms.
  while kill -0 "$build_pid" 2>/dev/null; do
    sid=$(server_session) sum=0
    if [ -n "$sid" ]; then
      for p in $(ps -o pid= -s "$sid" 2>/dev/null); do
        sum=$(( sum + $(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0) ))
      done
    fi
    if (( sum > mem_scale )); then mem_scale=$sum; fi
    sleep 0.1
  done
  wait "$build_pid" || true
  t_scale=$(( $(now_us) - t0 ))
  cpu_calls=$(awk '{ print $1 + $2 }' "$work/scale.cpu")
  cpu_server=$(server_cpu)
  scale_starts=$(browser_starts)
  scale_written=$(find "$work/scale-ninja/out" -name '*.png' | wc -l)
  stop_server
  export PAGECAST_CHROMIUM=$render_chromium
  t_twenty=$(wall bash "$work/render-oneshot.sh" "$work/scale-20")
  twenty=$(find "$work/scale-20" -maxdepth 1 -name 'file*.html' | wc -l)
  # Microseconds: a start per page, over as many pages, on as many cores.
  one_shot=$(awk -v t="$t_twenty" -v k="$twenty" -v n="$scale_files" -v c="$pool" \
    'BEGIN { printf "%.0f", t / k * n / c }')
  if [ "$scale_written" -ne "$scale_files" ]; then
    echo "render-scale failed: ninja wrote $scale_written of $scale_files pages"
    [ "${CI:-}" = true ] && exit 1
  else
    printf 'render-scale ratio %s  (%s one-page files under ninja -j%s, cold server: %s ms, %s CPU-s (calls %s, server and browser %s), peak PSS %s MB, %s browser starts; '"$twenty"' one-shot starts scaled to %s pages on %s cores %s ms; targets: 1 browser start, <= 1/25 of the one-shot figure or 4 s on 12 cores)\n' \
      "$(ratio "$t_scale" "$one_shot")" "$scale_files" "$pool" "$((t_scale / 1000))" \
      "$(awk -v a="$cpu_calls" -v b="$cpu_server" 'BEGIN { printf "%.1f", a + b }')" "$cpu_calls" "$cpu_server" \
      "$((mem_scale / 1024))" "$scale_starts" "$scale_files" "$pool" "$((one_shot / 1000))"
  fi

  # render-call: the client's CPU per call with the cache on and every page
  # a hit: pagecast-render -x on one-page files already in the cache.
  call_files=$(scaled 100)
  call_files=$(( call_files < 2 ? 2 : call_files ))
  export PAGECAST_CACHE_DIR=$work/call-cache
  for f in $(ls "$work/scale-in"/*.drawio | awk -v n="$call_files" 'NR <= n'); do
    "$render" -x "$f" -o "$f.png" >/dev/null 2>&1 || true
  done
  stop_server
  ls "$work/scale-in"/*.drawio | awk -v n="$call_files" 'NR <= n' >"$work/call.list"
  /usr/bin/time -f '%U %S' -o "$work/call-hits.cpu" bash -c \
    "while read -r f; do '$render' -x \"\$f\" -o \"\$f.png\" >/dev/null 2>&1 || true; done <'$work/call.list'"
  /usr/bin/time -f '%U %S' -o "$work/call-help.cpu" bash -c \
    "for ((i = 0; i < $call_files; i++)); do '$render' --help >/dev/null 2>&1; done"
  cpu_hits=$(awk '{ print $1 + $2 }' "$work/call-hits.cpu")
  cpu_help=$(awk '{ print $1 + $2 }' "$work/call-help.cpu")
  unset PAGECAST_CACHE_DIR
  printf 'render-call  ratio %s  (client CPU per call, cache on, every page a hit: %s ms; pagecast-render --help %s ms; %s calls; target <= 5 ms)\n' \
    "$(ratio "$(awk -v c="$cpu_hits" 'BEGIN { print c * 1000 }')" "$(awk -v c="$cpu_help" 'BEGIN { print c * 1000 }')")" \
    "$(awk -v c="$cpu_hits" -v n="$call_files" 'BEGIN { printf "%.1f", c * 1000 / n }')" \
    "$(awk -v c="$cpu_help" -v n="$call_files" 'BEGIN { printf "%.1f", c * 1000 / n }')" "$call_files"

  # render-memory: 10,000 small pages through one tab of the server (files
  # of 50 pages, one call each); the renderer's PSS after each call. The
  # figure is its growth from page 500 (at a small scale, a fifth of the
  # way) to the end.
  mem_pages=$(scaled 10000)
  mem_per_file=$(( mem_pages < 50 ? mem_pages : 50 ))
  mem_files=$(( (mem_pages + mem_per_file - 1) / mem_per_file ))
  "$gen" drawn "$work/mem-in" "$mem_files" "$mem_per_file"
  mark=$(( mem_pages / 5 < 500 ? mem_pages / 5 : 500 ))
  mem_args=()
  for ((p = 0; p < mem_per_file; p++)); do mem_args+=("$p" "$work/mem-$p.png"); done
  stop_server
  export PAGECAST_RENDER_TABS=1
  renderer_pss() {
    local srv main big=0 p v
    srv=$(pgrep -o -f -- "--server-run $work/run/" || true)
    [ -z "$srv" ] && { echo 0; return; }
    main=$(pgrep -o -P "$srv" || true)
    [ -z "$main" ] && { echo 0; return; }
    for p in $(ps -eo pid=,pgid=,args= | awk -v g="$main" '$2 == g && /--type=renderer/ { print $1 }'); do
      v=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
      (( v > big )) && big=$v
    done
    echo "$big"
  }
  done_pages=0; at_mark=0; mem_peak=0
  for f in "$work/mem-in"/*.drawio; do
    "$render" --batch "$f" "${mem_args[@]}" -- --format png >/dev/null 2>&1 || true
    done_pages=$(( done_pages + mem_per_file ))
    v=$(renderer_pss)
    if (( done_pages <= mark || at_mark == 0 )); then
      at_mark=$v
    elif (( v > mem_peak )); then
      mem_peak=$v
    fi
  done
  stop_server
  unset PAGECAST_RENDER_TABS
  printf 'render-memory growth %s MB  (%s pages in one tab, %s a call: renderer PSS %s MB at page %s, at most %s MB after; target <= 100 MB)\n' \
    "$(( (mem_peak > at_mark ? mem_peak - at_mark : 0) / 1024 ))" "$done_pages" "$mem_per_file" \
    "$((at_mark / 1024))" "$(( mark > mem_per_file ? mark : mem_per_file ))" "$((mem_peak / 1024))"
  unset PAGECAST_WEBAPP PAGECAST_CHROMIUM XDG_RUNTIME_DIR PAGECAST_RENDER_IDLE
fi
