#!/usr/bin/env bash
# Batch throughput of orvalis-convert: COUNT 12-megapixel JPEGs to PNG with
# --jobs 1 and --jobs N, alternating, best of ROUNDS.
#   usage: bench/batch_jobs.sh BUILD_DIR [COUNT=200] [N=2]   (needs vips and /tmp/perf-in/photo.jpg)
set -euo pipefail
OURS=${1:-build/release}/orvalis-convert
COUNT=${2:-200}
JOBS=${3:-2}
ROUNDS=${ROUNDS:-2}
SRC=${PERF_INPUTS:-/tmp/perf-in}/photo.jpg
[ -x "$OURS" ] && [ -f "$SRC" ] && command -v vips >/dev/null || { echo "skipped: needs $OURS, $SRC and vips"; exit 0; }
WORK=$(mktemp -d /tmp/orvalis-batch.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/in"
vips crop "$SRC" "$WORK/in/p0000.jpg[Q=90]" 0 0 4000 3000
for i in $(seq 1 $((COUNT - 1))); do cp "$WORK/in/p0000.jpg" "$WORK/in/p$(printf %04d "$i").jpg"; done
run() {  # jobs -> seconds
  rm -rf "$WORK/out"
  local t0 t1
  t0=$(date +%s.%N)
  "$OURS" "$WORK/in" -o "$WORK/out" --to png --jobs "$1" 2>/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
best1=; bestn=
for _ in $(seq "$ROUNDS"); do
  a=$(run 1); b=$(run "$JOBS")
  bestn=$(echo "if ($b < ${bestn:-999999}) $b else ${bestn:-999999}" | bc)
  best1=$(echo "if ($a < ${best1:-999999}) $a else ${best1:-999999}" | bc)
done
printf '%d JPEGs of 12 MP to PNG: --jobs 1 %.2f s (%.2f files/s), --jobs %d %.2f s (%.2f files/s), speed-up %.2fx\n' \
  "$COUNT" "$best1" "$(echo "$COUNT / $best1" | bc -l)" "$JOBS" "$bestn" "$(echo "$COUNT / $bestn" | bc -l)" \
  "$(echo "$best1 / $bestn" | bc -l)"
