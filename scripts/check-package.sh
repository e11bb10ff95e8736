#!/usr/bin/env bash
# Builds the Debian packages from a build folder and checks them without
# touching the system: lintian, the programs and manuals run from an
# extracted copy, and the library versions the programs need. Only in CI
# (CI set) and as root are they also installed, tried and removed again.
#   scripts/check-package.sh [BUILD-FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}

# The oldest systems the package is for: Ubuntu 22.04 (glibc 2.35, the
# libstdc++ of GCC 12); Debian 12 and 13 and Ubuntu 24.04 have newer ones.
max_glibc=2.35
max_glibcxx=3.4.30
max_cxxabi=1.3.13

(cd "$build" && rm -f ./*.deb && cpack -G DEB >/dev/null)
debs=("$PWD/$build"/pagecast_*.deb "$PWD/$build"/pagecast-dev_*.deb)
for deb in "${debs[@]}"; do
  dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Depends|Recommends|Section):'
done
# The renderer draws CJK labels only with a CJK font beside Chromium.
recommends=$(dpkg-deb --field "$PWD/$build"/pagecast_*.deb Recommends)
for want in chromium fonts-liberation fonts-noto-cjk; do
  [[ ", $recommends," == *", $want,"* ]] ||
    { echo "package: pagecast does not recommend $want ($recommends)"; exit 1; }
done
echo "package: pagecast recommends $recommends"

lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" 2>&1 |
  grep -v 'running with root privileges' || true
lintian --fail-on error,warning "${debs[@]}" >/dev/null 2>&1 ||
  { echo "package: lintian reports errors or warnings"; exit 1; }
echo "package: lintian reports nothing"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$root"
done

# newest VERSIONS-PREFIX FILE: the newest symbol version FILE needs.
newest() {
  objdump -T "$2" | grep -oE "\\b$1_[0-9.]+\\b" | sed "s/^$1_//" | sort -V | tail -n 1
}
older_or_equal() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$2" ]; }
for bin in "$root"/usr/bin/*; do
  name=$(basename "$bin")
  if readelf -d "$bin" | grep NEEDED | grep -q utf8proc; then
    echo "package: $name needs a shared utf8proc"
    exit 1
  fi
  for pair in "GLIBC $max_glibc" "GLIBCXX $max_glibcxx" "CXXABI $max_cxxabi"; do
    set -- $pair
    got=$(newest "$1" "$bin")
    if [ -n "$got" ] && ! older_or_equal "$got" "$2"; then
      echo "package: $name needs $1_$got, newer than $1_$2"
      exit 1
    fi
    echo "package: $name needs $1 ${got:-none} (at most $2)"
  done
done

"$root/usr/bin/pagecast" -V
for page in "$root"/usr/share/man/man1/*.1.gz; do
  out=$(zcat "$page" | groff -man -ww -z 2>&1)
  [ -z "$out" ] || { echo "package: $(basename "$page"): $out"; exit 1; }
done
"$root/usr/bin/pagecast-drawio-adapter" --version
"$root/usr/bin/pagecast-plan" --version
"$root/usr/bin/pagecast-render" --version
for program in pagecast pagecast-plan pagecast-drawio-adapter pagecast-render; do
  bash tests/completion_test.sh "$root/usr/share/bash-completion/completions/$program" "$program"
done
test -f "$root/usr/share/doc/pagecast/copyright"
test -f "$root/usr/lib/$(gcc -print-multiarch)/libpagecast-drawio.a"

if [ -n "${CI:-}" ] && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}" >/dev/null
  pagecast -V
  man -w pagecast pagecast-plan pagecast-drawio-adapter pagecast-render
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -q pagecast pagecast-dev >/dev/null
  echo "package: installed, tried and removed"
else
  echo "package: checked from an extracted copy (installed only in CI, as root)"
fi
