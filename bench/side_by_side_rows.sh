#!/usr/bin/env bash
# side_by_side_rows.sh BUILD_DIR INPUT_DIR [ROUNDS]   (OLD=other/orvalis-convert adds its runs)
# Conversions that read the decoded 24-bit rows directly, each beside its
# peer, alternating run by run: median wall time and median peak RSS
# (/usr/bin/time), with the ratio to the peer.
#   JPEG -> WebP at quality 100 (our default)   vs cwebp -q 100
#   PPM --fit 1600x1067 bicubic                  vs vips resize (cubic) / vipsthumbnail
set -euo pipefail
BUILD=${1:?build dir}; IN=${2:?input dir}; ROUNDS=${3:-7}
CONV="$BUILD/orvalis-convert"; OUT=$(mktemp -d); trap 'rm -rf "$OUT"' EXIT
scale=$(awk 'BEGIN { print 1600 / 6000 }')
declare -A CMD=(
  [ours-webp]="$CONV $IN/photo.jpg $OUT/a.webp"
  [cwebp]="cwebp -quiet -q 100 $IN/photo.jpg -o $OUT/b.webp"
  [ours-fit]="$CONV $IN/photo.ppm $OUT/a.ppm --fit 1600x1067 --filter bicubic"
  [vips-resize]="vips resize $IN/photo.ppm $OUT/b.ppm $scale --kernel cubic"
  [vipsthumbnail]="vipsthumbnail $IN/photo.ppm -s 1600x1067 -o $OUT/c.ppm"
)
ORDER=(ours-webp cwebp ours-fit vips-resize vipsthumbnail)
if [ -n "${OLD:-}" ]; then
  CMD[old-webp]="$OLD $IN/photo.jpg $OUT/o.webp"
  CMD[old-fit]="$OLD $IN/photo.ppm $OUT/o.ppm --fit 1600x1067 --filter bicubic"
  ORDER=(ours-webp old-webp cwebp ours-fit old-fit vips-resize vipsthumbnail)
fi
declare -A T M
for ((r = 0; r < ROUNDS; r++)); do
  for k in "${ORDER[@]}"; do
    /usr/bin/time -o "$OUT/t" -f "%e %M" ${CMD[$k]} >/dev/null 2>&1
    line=$(tail -1 "$OUT/t")
    T[$k]+="${line% *} "; M[$k]+="${line#* } "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A MT MM
for k in "${ORDER[@]}"; do MT[$k]=$(echo "${T[$k]}" | median); MM[$k]=$(echo "${M[$k]}" | median); done
printf '%-14s %8s %10s\n' work "median s" "peak MiB"
div() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
for k in "${ORDER[@]}"; do printf '%-14s %8s %10.0f\n' "$k" "${MT[$k]}" "$(div "${MM[$k]}" 1024)"; done
ratio() { printf '%-28s time %.2fx  memory %.2fx\n' "$1 / $2" "$(div "${MT[$1]}" "${MT[$2]}")" "$(div "${MM[$1]}" "${MM[$2]}")"; }
ratio ours-webp cwebp; ratio ours-fit vips-resize; ratio ours-fit vipsthumbnail
if [ -n "${OLD:-}" ]; then ratio old-webp cwebp; ratio old-fit vips-resize; fi
