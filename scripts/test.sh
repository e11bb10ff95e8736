#!/usr/bin/env bash
# The whole test suite: the optimised build with warnings as errors, then
# the same suite under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset ci
cmake --workflow --preset asan
