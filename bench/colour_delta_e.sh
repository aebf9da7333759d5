#!/usr/bin/env bash
# CIEDE2000 of the converter's --to-srgb output, and of the unmanaged
# samples, against LittleCMS's conversion of the same file (through vips
# icc_transform, or ImageMagick's -profile for what vips cannot read; both
# use LittleCMS) for every file of the
# reference corpus that embeds a profile other than sRGB.
#   bench/colour_delta_e.sh [BUILD_DIR] [CORPUS]
set -euo pipefail
build=${1:-build/release}
corpus=${2:-../shared/corpus}
[ -d "$corpus" ] || { echo "no corpus at $corpus"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
vips black "$work/tiny.v" 4 4 --bands 3
vips icc_transform "$work/tiny.v" "$work/tiny.png" srgb
convert "$work/tiny.png" "$work/srgb.icc"
printf '%-58s %-34s %15s %15s\n' file profile "ours mean/max" "unmanaged"
for f in "$corpus"/*/*; do
  profile=$("$build/orvalis-convert" --info "$f" 2>/dev/null | sed -n 's/^Colour profile: //p' | head -1) || continue
  case "$profile" in ""|none|sRGB|*sRGB*|gamma*|chromaticities|cICP*|BT.*|damaged*) continue ;; esac
  "$build/orvalis-convert" "$f" "$work/ours.png" --index 0 --to-srgb >/dev/null 2>&1 || continue
  "$build/orvalis-convert" "$f" "$work/raw.tif" --index 0 >/dev/null 2>&1 || continue
  # vips reads the profiles of HEIF/AVIF, ImageMagick those of the rest.
  rm -f "$work/ref.png"
  case "$f" in
    *.heic|*.heif|*.avif) vips icc_transform "$f" "$work/ref.png" srgb --intent relative --embedded >/dev/null 2>&1 ;;
    *) convert "$f[0]" -intent relative -black-point-compensation -profile "$work/srgb.icc" -depth 8 "$work/ref.png" \
         >/dev/null 2>&1 ;;
  esac || continue
  ours=$("$build/orvalis_delta_e" "$work/ours.png" "$work/ref.png" 2>/dev/null) || continue
  raw=$("$build/orvalis_delta_e" "$work/raw.tif" "$work/ref.png" 2>/dev/null) || raw="-"
  printf '%-58s %-34s %15s %15s\n' "$(basename "$f")" "$profile" "$ours" "$raw"
done
