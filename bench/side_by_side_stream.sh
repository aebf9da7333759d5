#!/usr/bin/env bash
# side_by_side_stream.sh BUILD_DIR [ROUNDS]   (OLD=other/orvalis-convert adds its runs; CORES=4,5 pins)
# Streamed conversions beside libvips, alternating run by run on pinned cores:
# median wall time and median peak RSS (/usr/bin/time), with the ratio to the
# peer. The inputs are made with vips in a private folder under /tmp (or taken
# from STREAM_INPUTS, kept there when it is given):
#   790 MP JPEG  --fit 1024x1024           vs vips thumbnail huge.jpg 1024
#   1 GP PNG     --fit 1024x1024           vs vips thumbnail huge.png 1024
#   24 MP JPEG -> PNG, 24 MP TIFF -> PNG   vs vips copy
set -euo pipefail
BUILD=${1:?build dir}; ROUNDS=${2:-3}; CORES=${CORES:-0,1}
CONV="$BUILD/orvalis-convert"
for tool in vips vipsheader taskset; do command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 0; }; done
OUT=$(mktemp -d /tmp/orvalis-stream-bench.XXXXXX); trap 'rm -rf "$OUT"' EXIT
IN=${STREAM_INPUTS:-$OUT/in}; mkdir -p "$IN"
# The 24 MP photo of the perf inputs, or a zone plate with grain in its place.
SRC=${PERF_INPUTS:-/tmp/perf-in}/jxl-photo.jpg
[ -f "$SRC" ] || SRC=${PERF_INPUTS:-/tmp/perf-in}/photo.jpg
if [ ! -f "$IN/photo.jpg" ]; then
  if [ -f "$SRC" ]; then
    cp "$SRC" "$IN/photo.jpg"
  else
    vips zone "$OUT/z.v" 6000 4000
    vips linear "$OUT/z.v" "$OUT/l.v" 100 128
    vips gaussnoise "$OUT/n.v" 6000 4000 --mean 128 --sigma 10
    vips bandjoin "$OUT/l.v $OUT/n.v $OUT/l.v" "$OUT/c.v"
    vips cast "$OUT/c.v" "$IN/photo.jpg[Q=90]" uchar
    rm -f "$OUT"/*.v
  fi
fi
[ -f "$IN/photo.tif" ] || vips copy "$IN/photo.jpg" "$IN/photo.tif"
[ -f "$IN/huge.jpg" ] || vips resize "$IN/photo.jpg" "$IN/huge.jpg[Q=85]" 5.75         # 34500 x 23000
[ -f "$IN/huge.png" ] || vips resize "$IN/photo.jpg" "$IN/huge.png" 6.6667 --kernel linear  # 40000 x 26667
declare -A CMD=(
  [ours-jpg-fit]="$CONV $IN/huge.jpg $OUT/a.jpg --fit 1024x1024"
  [vips-jpg-fit]="vips thumbnail $IN/huge.jpg $OUT/b.jpg 1024"
  [ours-png-fit]="$CONV $IN/huge.png $OUT/c.jpg --fit 1024x1024"
  [vips-png-fit]="vips thumbnail $IN/huge.png $OUT/d.jpg 1024"
  [ours-jpg-png]="$CONV $IN/photo.jpg $OUT/e.png"
  [vips-jpg-png]="vips copy $IN/photo.jpg $OUT/f.png"
  [ours-tif-png]="$CONV $IN/photo.tif $OUT/g.png"
  [vips-tif-png]="vips copy $IN/photo.tif $OUT/h.png"
)
ORDER=(ours-jpg-fit vips-jpg-fit ours-png-fit vips-png-fit ours-jpg-png vips-jpg-png ours-tif-png vips-tif-png)
if [ -n "${OLD:-}" ]; then
  CMD[old-jpg-fit]="$OLD $IN/huge.jpg $OUT/o1.jpg --fit 1024x1024 --max-pixels 1000000000"
  CMD[old-jpg-png]="$OLD $IN/photo.jpg $OUT/o3.png"
  CMD[old-tif-png]="$OLD $IN/photo.tif $OUT/o4.png"
  ORDER+=(old-jpg-fit old-jpg-png old-tif-png)
fi
declare -A T M
for ((r = 0; r < ROUNDS; r++)); do
  for k in "${ORDER[@]}"; do
    if taskset -c "$CORES" /usr/bin/time -o "$OUT/t" -f "%e %M" ${CMD[$k]} >/dev/null 2>&1; then
      line=$(tail -1 "$OUT/t")
    else
      line="nan 0"  # a failed run (e.g. the picture over the old limit)
    fi
    T[$k]+="${line% *} "; M[$k]+="${line#* } "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A MT MM
for k in "${ORDER[@]}"; do MT[$k]=$(echo "${T[$k]}" | median); MM[$k]=$(echo "${M[$k]}" | median); done
printf 'inputs: huge.jpg %s, huge.png %s, photo %s (cores %s, %d rounds)\n' \
  "$(vipsheader -f width "$IN/huge.jpg")x$(vipsheader -f height "$IN/huge.jpg")" \
  "$(vipsheader -f width "$IN/huge.png")x$(vipsheader -f height "$IN/huge.png")" \
  "$(vipsheader -f width "$IN/photo.jpg")x$(vipsheader -f height "$IN/photo.jpg")" "$CORES" "$ROUNDS"
printf '%-14s %8s %10s\n' work "median s" "peak MiB"
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "nan"; else print a / b }'; }
for k in "${ORDER[@]}"; do printf '%-14s %8s %10.0f\n' "$k" "${MT[$k]}" "$(div "${MM[$k]}" 1024)"; done
ratio() { printf '%-28s time %.2fx  memory %.2fx\n' "$1 / $2" "$(div "${MT[$1]}" "${MT[$2]}")" "$(div "${MM[$1]}" "${MM[$2]}")"; }
ratio ours-jpg-fit vips-jpg-fit; ratio ours-png-fit vips-png-fit; ratio ours-jpg-png vips-jpg-png; ratio ours-tif-png vips-tif-png
if [ -n "${OLD:-}" ]; then ratio old-jpg-fit vips-jpg-fit; ratio old-jpg-png vips-jpg-png; ratio old-tif-png vips-tif-png; fi
