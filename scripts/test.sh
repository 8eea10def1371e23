#!/usr/bin/env bash
# test.sh [--sanitize]: sets up the machine, builds and runs the test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=plain
[ "${1:-}" = "--sanitize" ] && flavour=sanitize
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$flavour"
cd "$here/build/$flavour"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure -j "$(nproc)" --timeout 300
