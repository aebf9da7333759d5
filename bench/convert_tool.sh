#!/usr/bin/env bash
# orvalis-convert beside its peers, alternating runs, best of ROUNDS:
#  - a batch of COUNT photos (1600 x 1200) to WebP and to AVIF with --jobs N,
#    beside vips driven by xargs -P N (both at quality 90; ours writes AVIF
#    through libheif, vips through libheif too);
#  - a lossless 90-degree JPEG turn of a large photo beside jpegtran.
#   usage: bench/convert_tool.sh BUILD_DIR [COUNT=100] [N=4]   (needs vips, jpegtran, ImageMagick)
set -euo pipefail
OURS=${1:-build/release}/orvalis-convert
COUNT=${2:-100}
JOBS=${3:-4}
ROUNDS=${ROUNDS:-2}
for tool in vips jpegtran convert bc; do
  command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 0; }
done
[ -x "$OURS" ] || { echo "skipped: no $OURS"; exit 0; }
WORK=$(mktemp -d /tmp/orvalis-convert-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/in"
SRC=${PERF_INPUTS:-/tmp/perf-in}/photo.jpg
if [ -f "$SRC" ]; then
  vips crop "$SRC" "$WORK/in/p0000.jpg[Q=90]" 0 0 1600 1200
  BIG=$SRC
else
  convert -size 1600x1200 -seed 7 plasma:fractal -blur 0x1 -attenuate 0.3 +noise Gaussian -quality 90 "$WORK/in/p0000.jpg"
  convert -size 4800x3200 -seed 7 plasma:fractal -blur 0x1 -quality 90 -sampling-factor 2x2 "$WORK/big.jpg"
  BIG=$WORK/big.jpg
fi
for i in $(seq 1 $((COUNT - 1))); do cp "$WORK/in/p0000.jpg" "$WORK/in/p$(printf %04d "$i").jpg"; done

seconds() {  # command... -> wall seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
ours_batch() { rm -rf "$WORK/out"; "$OURS" "$WORK/in" -o "$WORK/out" --to "$1" --jobs "$JOBS" --quality 90 --quiet; }
vips_batch() {
  rm -rf "$WORK/out"
  mkdir -p "$WORK/out"
  ls "$WORK"/in/*.jpg | OUT="$WORK/out" EXT=$1 xargs -P "$JOBS" -I{} sh -c 'vips copy "$1" "$OUT/$(basename "$1" .jpg).$EXT[Q=90]"' _ {}
}
min() { echo "if ($1 < $2) $1 else $2" | bc; }

for ext in webp avif; do
  a=999999; b=999999
  for _ in $(seq "$ROUNDS"); do
    a=$(min "$a" "$(seconds ours_batch "$ext")")
    b=$(min "$b" "$(seconds vips_batch "$ext")")
  done
  printf '%d photos 1600x1200 -> %s, %d jobs: orvalis-convert %.2f s, vips+xargs %.2f s, ratio %.2f\n' \
    "$COUNT" "$ext" "$JOBS" "$a" "$b" "$(echo "$a / $b" | bc -l)"
done

a=999999; b=999999
for _ in $(seq $((ROUNDS * 3))); do
  a=$(min "$a" "$(seconds "$OURS" "$BIG" "$WORK/ours.jpg" --rotate 90)")
  b=$(min "$b" "$(seconds jpegtran -rotate 90 -copy all -outfile "$WORK/theirs.jpg" "$BIG")")
done
same=$(cmp -s "$WORK/ours.jpg" "$WORK/theirs.jpg" && echo "byte-identical" || echo "different bytes")
printf 'lossless JPEG turn of %s: orvalis-convert %.3f s, jpegtran %.3f s, ratio %.2f (%s)\n' \
  "$(vipsheader -f width "$BIG")x$(vipsheader -f height "$BIG")" "$a" "$b" "$(echo "$a / $b" | bc -l)" "$same"
