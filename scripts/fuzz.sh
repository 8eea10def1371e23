#!/usr/bin/env bash
# fuzz.sh [seconds]: builds the libFuzzer targets with clang and runs each for a bounded time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
"$here/scripts/setup.sh"
"$here/scripts/build.sh" fuzz
shopt -s nullglob
ran=0
for t in "$here"/build/fuzz/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="$here/build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz: $name for ${secs}s" >&2
  "$t" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>"$here/build/fuzz/$name.log" \
    || { tail -n 60 "$here/build/fuzz/$name.log" >&2; exit 1; }
  ran=$((ran + 1))
done
echo "fuzz: $ran targets ran clean" >&2
