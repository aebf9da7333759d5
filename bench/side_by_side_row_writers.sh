#!/usr/bin/env bash
# side_by_side_row_writers.sh BUILD_DIR [ROUNDS]   (OLD=other/orvalis-convert adds its runs; CORES=0,1 pins)
# Conversions that stream rows into the TIFF, PPM and BMP writers beside
# `vips copy` (TIFF as LZW and uncompressed), alternating run by run on pinned cores: median wall time and
# median peak RSS (/usr/bin/time), with the ratio to vips. The 24 MP input is
# the perf inputs' photo or a zone plate with grain made with vips in a
# private folder under /tmp.
set -euo pipefail
BUILD=${1:?build dir}; ROUNDS=${2:-3}; CORES=${CORES:-0,1}
CONV="$BUILD/orvalis-convert"
for tool in vips vipsheader taskset; do command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 0; }; done
OUT=$(mktemp -d /tmp/orvalis-rows-bench.XXXXXX); trap 'rm -rf "$OUT"' EXIT
IN=$OUT/in; mkdir -p "$IN"
SRC=${PERF_INPUTS:-/tmp/perf-in}/jxl-photo.jpg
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
vips copy "$IN/photo.jpg" "$IN/photo.tif[compression=lzw]"
declare -A CMD
ORDER=()
# TIFF both ways: LZW (our default) and uncompressed (vips's default).
declare -A OURS=([tif]="a.tif" [raw]="a.tif --compression none" [ppm]="a.ppm" [bmp]="a.bmp")
declare -A VIPS=([tif]="b.tif[compression=lzw]" [raw]="b.tif" [ppm]="b.ppm" [bmp]="b.bmp")
for w in tif raw ppm bmp; do
  CMD[ours-jpg-$w]="$CONV $IN/photo.jpg $OUT/${OURS[$w]}"
  CMD[vips-jpg-$w]="vips copy $IN/photo.jpg $OUT/${VIPS[$w]}"
  ORDER+=(ours-jpg-$w vips-jpg-$w)
  if [ -n "${OLD:-}" ]; then CMD[old-jpg-$w]="$OLD $IN/photo.jpg $OUT/c${OURS[$w]#a}"; ORDER+=(old-jpg-$w); fi
done
CMD[ours-tif-bmp]="$CONV $IN/photo.tif $OUT/a.bmp"
CMD[vips-tif-bmp]="vips copy $IN/photo.tif $OUT/b.bmp"
ORDER+=(ours-tif-bmp vips-tif-bmp)
if [ -n "${OLD:-}" ]; then CMD[old-tif-bmp]="$OLD $IN/photo.tif $OUT/c.bmp"; ORDER+=(old-tif-bmp); fi
declare -A T M
for ((r = 0; r < ROUNDS; r++)); do
  for k in "${ORDER[@]}"; do
    if taskset -c "$CORES" /usr/bin/time -o "$OUT/t" -f "%e %M" ${CMD[$k]} >/dev/null 2>&1; then
      line=$(tail -1 "$OUT/t")
    else
      line="nan 0"
    fi
    T[$k]+="${line% *} "; M[$k]+="${line#* } "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A MT MM
for k in "${ORDER[@]}"; do MT[$k]=$(echo "${T[$k]}" | median); MM[$k]=$(echo "${M[$k]}" | median); done
printf 'input: photo %sx%s (cores %s, %d rounds)\n' "$(vipsheader -f width "$IN/photo.jpg")" \
  "$(vipsheader -f height "$IN/photo.jpg")" "$CORES" "$ROUNDS"
printf '%-14s %8s %10s\n' work "median s" "peak MiB"
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "nan"; else print a / b }'; }
for k in "${ORDER[@]}"; do printf '%-14s %8s %10.0f\n' "$k" "${MT[$k]}" "$(div "${MM[$k]}" 1024)"; done
ratio() { printf '%-28s time %.2fx  memory %.2fx\n' "$1 / $2" "$(div "${MT[$1]}" "${MT[$2]}")" "$(div "${MM[$1]}" "${MM[$2]}")"; }
for w in jpg-tif jpg-raw jpg-ppm jpg-bmp tif-bmp; do
  ratio ours-$w vips-$w
  if [ -n "${OLD:-}" ]; then ratio old-$w vips-$w; fi
done
