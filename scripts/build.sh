#!/usr/bin/env bash
# build.sh [plain|sanitize|fuzz]: configures and builds one flavour into build/<flavour>.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-plain}
dir="$here/build/$flavour"
# Our own scripts and CI build with -Werror; a plain cmake build does not.
args=(-G Ninja -S "$here" -B "$dir" -DVC_WERROR=ON)
case "$flavour" in
  plain)    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVC_SANITIZE=ON -DVC_BENCH=OFF) ;;
  fuzz)     args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                   -DVC_FUZZ=ON -DVC_TESTS=OFF -DVC_BENCH=OFF
                   "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined") ;;
  *) echo "build.sh: unknown flavour '$flavour'" >&2; exit 2 ;;
esac
# Configured every time, so a build folder made before an option changed
# (VC_WERROR, for one) takes the options above.
cmake "${args[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
