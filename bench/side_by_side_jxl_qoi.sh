#!/usr/bin/env bash
# side_by_side_jxl_qoi.sh [BUILD]: whole-process timings with hyperfine (runs
# alternate within one invocation) on a 6000x4000 photo-like picture:
#   JPEG XL decode: orvalis-convert --info beside djxl (decode only, no output)
#   QOI beside our PNG: encode (PPM in) and decode (--info), on the noisy
#   picture and on a smooth one
# The input is made once with ImageMagick under $PERF_INPUTS (default /tmp/perf-in).
set -euo pipefail
BUILD=${1:-build/release}
IN=${PERF_INPUTS:-/tmp/perf-in}
OURS="$BUILD/orvalis-convert"
for t in hyperfine cjxl djxl convert; do command -v $t >/dev/null || { echo "$t missing"; exit 0; }; done
[ -x "$OURS" ] || { echo "no $OURS"; exit 0; }
mkdir -p "$IN"
PHOTO="$IN/jxl-photo.ppm"
if [ ! -f "$PHOTO" ]; then
  convert -size 3000x2000 plasma:fractal -resize '6000x4000!' -attenuate 0.4 +noise Gaussian -depth 8 "$PHOTO"
fi
SMOOTH="$IN/jxl-smooth.ppm"  # the same without noise: QOI's own ground
[ -f "$SMOOTH" ] || convert -size 3000x2000 plasma:fractal -resize '6000x4000!' -depth 8 "$SMOOTH"
[ -f "$IN/jxl-smooth.png" ] || "$OURS" "$SMOOTH" "$IN/jxl-smooth.png"
[ -f "$IN/jxl-smooth.qoi" ] || "$OURS" "$SMOOTH" "$IN/jxl-smooth.qoi"
[ -f "$IN/jxl-photo.jxl" ] || cjxl "$PHOTO" "$IN/jxl-photo.jxl" -d 1 >/dev/null 2>&1
[ -f "$IN/jxl-photo-lossless.jxl" ] || cjxl "$PHOTO" "$IN/jxl-photo-lossless.jxl" -d 0 -e 3 >/dev/null 2>&1
[ -f "$IN/jxl-photo.png" ] || "$OURS" "$PHOTO" "$IN/jxl-photo.png"
[ -f "$IN/jxl-photo.qoi" ] || "$OURS" "$PHOTO" "$IN/jxl-photo.qoi"
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
pair() {  # title name-a command-a name-b command-b
  hyperfine -N -w 1 -r "${ROUNDS:-5}" --style basic -n "$2" "$3" -n "$4" "$5" 2>&1 |
    grep -E 'Time|faster|±' | sed "s/^/$1: /"
}
pair "jxl lossy decode" orvalis "$OURS --info $IN/jxl-photo.jxl" djxl "djxl $IN/jxl-photo.jxl"
pair "jxl lossless decode" orvalis "$OURS --info $IN/jxl-photo-lossless.jxl" djxl "djxl $IN/jxl-photo-lossless.jxl"
pair "noisy encode" qoi "$OURS $PHOTO $OUT/a.qoi" png "$OURS $PHOTO $OUT/a.png"
pair "noisy decode" qoi "$OURS --info $IN/jxl-photo.qoi" png "$OURS --info $IN/jxl-photo.png"
pair "smooth encode" qoi "$OURS $SMOOTH $OUT/b.qoi" png "$OURS $SMOOTH $OUT/b.png"
pair "smooth decode" qoi "$OURS --info $IN/jxl-smooth.qoi" png "$OURS --info $IN/jxl-smooth.png"
ls -l "$IN"/jxl-photo.* "$IN"/jxl-smooth.* | awk '{print "size: " $5 " " $9}'
