#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and
# fuzzing pagecast needs. Safe to run again; needs root or sudo.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build libutf8proc-dev
  # tests
  libgtest-dev libgmock-dev nlohmann-json3-dev xvfb xauth util-linux
  bash-completion tmux groff-base man-db
  # style, static checks, benchmarks and fuzzing
  clang-format clang-tidy
  libbenchmark-dev time clang-14 libclang-rt-14-dev
  # packaging
  dpkg-dev file binutils lintian
)

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages are installed"
  exit 0
fi
echo "setup: installing ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
