#!/usr/bin/env bash
# --to-srgb on a 24 MP Display P3 JPEG beside ImageMagick's -profile and
# vips icc_transform: whole processes, one run each, alternating, written as
# uncompressed TIFF so the encoder costs little. Also the key-to-paint bench.
#   bench/side_by_side_colour.sh [BUILD_DIR]      (default build/release, built with ORVALIS_BENCH=ON)
set -euo pipefail
build=${1:-build/release}
dir=${ORVALIS_PERF_DIR:-/tmp/perf-in}
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The bench program makes the 24 MP inputs and times key-to-paint.
"$build/orvalis_bench_colour"
in="$dir/photo-p3.jpg"
# ImageMagick needs the sRGB profile as a file: vips embeds its own.
vips black "$work/tiny.v" 4 4 --bands 3
vips icc_transform "$work/tiny.v" "$work/tiny.png" srgb
convert "$work/tiny.png" "$work/srgb.icc"
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
for round in 1 2 3; do
  a=$(t "$build/orvalis-convert" "$in" "$work/o.tif" --to-srgb --compression none)
  b=$(t convert "$in" -black-point-compensation -intent relative -profile "$work/srgb.icc" -compress none "$work/m.tif")
  c=$(t vips icc_transform "$in" "$work/v.tif" srgb --intent relative)
  printf 'round %d  orvalis-convert %.2f s   ImageMagick %.2f s   vips %.2f s\n' "$round" "$a" "$b" "$c"
done
