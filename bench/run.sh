#!/usr/bin/env bash
# Runs the in-process benchmarks of a Release build, then the side-by-side
# scripts (each skips itself when its inputs or peers are missing).
set -euo pipefail
BUILD=${1:-build/release}
HERE=$(cd "$(dirname "$0")" && pwd)
if [ -x "$BUILD/bench/orvalis_bench" ]; then
  "$BUILD/bench/orvalis_bench" --benchmark_counters_tabular=true
fi
for s in "$HERE"/side_by_side_*.sh; do
  [ -e "$s" ] || continue
  echo "== $(basename "$s")"
  "$s" "$BUILD" || echo "(skipped or failed: $s)"
done
