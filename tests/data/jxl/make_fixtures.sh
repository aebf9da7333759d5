#!/bin/sh
# Small JPEG XL files for the outside-library fuzz replay, made with cjxl from
# ImageMagick pictures (Debian: libjxl-tools, imagemagick).
set -eu
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
convert -size 24x16 gradient:red-blue -depth 8 -alpha set -channel A -fx 'i/w' +channel PNG32:"$T/rgba.png"
convert -size 24x16 gradient:white-black -depth 16 -colorspace Gray "$T/gray16.png"
convert -size 32x24 plasma:fractal -quality 85 "$T/photo.jpg"
convert -dispose none -delay 10 -size 20x10 xc:red -delay 25 '(' -size 10x5 xc:lime -repage 20x10+4+2 ')' \
  -delay 40 '(' -size 20x10 xc:blue -repage 20x10+0+0 ')' "$T/anim.gif"
cjxl -q 100 "$T/rgba.png" rgba_lossless.jxl >/dev/null 2>&1
cjxl -d 1.5 "$T/rgba.png" rgba_lossy.jxl >/dev/null 2>&1
cjxl -d 0 "$T/gray16.png" gray16.jxl >/dev/null 2>&1
cjxl "$T/photo.jpg" recompressed_jpeg.jxl >/dev/null 2>&1
cjxl -d 0 "$T/anim.gif" anim.jxl >/dev/null 2>&1
