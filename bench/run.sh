#!/usr/bin/env bash
# Runs the in-process benchmarks of a Release build, then the side-by-side
# scripts (each skips itself when its inputs or peers are missing).
set -euo pipefail
BUILD=${1:-build/release}
HERE=$(cd "$(dirname "$0")" && pwd)
if [ -x "$BUILD/bench/orvalis_bench" ]; then
  "$BUILD/bench/orvalis_bench" --benchmark_counters_tabular=true
fi
# The loader process against decoding in the window (needs a display or Qt's offscreen platform).
if [ -x "$BUILD/orvalis_bench_loader" ]; then
  "$BUILD/orvalis_bench_loader" --benchmark_counters_tabular=true || echo "(skipped or failed: orvalis_bench_loader)"
fi
for s in "$HERE"/side_by_side_*.sh; do
  [ -e "$s" ] || continue
  echo "== $(basename "$s")"
  "$s" "$BUILD" || echo "(skipped or failed: $s)"
done
