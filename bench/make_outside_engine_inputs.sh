#!/usr/bin/env bash
# make_outside_engine_inputs.sh [DIR]: the 6000x4000 WebP (lossy and
# lossless), AVIF and HEIC benchmark inputs, made from DIR/photo.png (from
# ../shared/perf/make-inputs.sh) with the libraries' own encoders.
set -euo pipefail
DIR=${1:-/tmp/perf-in}
[ -f "$DIR/photo.png" ] || { echo "missing $DIR/photo.png (run make-inputs.sh first)" >&2; exit 1; }
[ -f "$DIR/photo-lossy.webp" ] || cwebp -quiet -q 90 "$DIR/photo.png" -o "$DIR/photo-lossy.webp"
[ -f "$DIR/photo-lossless.webp" ] || cwebp -quiet -lossless -z 1 "$DIR/photo.png" -o "$DIR/photo-lossless.webp"
[ -f "$DIR/photo.heic" ] || heif-enc -q 90 "$DIR/photo.png" -o "$DIR/photo.heic" >/dev/null
[ -f "$DIR/photo.avif" ] || avifenc -s 8 -j 2 --min 10 --max 30 "$DIR/photo.png" "$DIR/photo.avif" >/dev/null
ls -la "$DIR"/photo-lossy.webp "$DIR"/photo-lossless.webp "$DIR"/photo.heic "$DIR"/photo.avif
