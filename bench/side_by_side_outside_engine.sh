#!/usr/bin/env bash
# side_by_side_outside_engine.sh [BUILD]: orvalis-convert --info (decode into
# the document) beside each library's own command-line decoder writing
# PAM/PNG, on the 6000x4000 inputs of make_outside_engine_inputs.sh, with
# hyperfine (runs alternate within one invocation).
set -euo pipefail
BUILD=${1:-build/release}
IN=${PERF_INPUTS:-/tmp/perf-in}
OURS="$BUILD/orvalis-convert"
command -v hyperfine >/dev/null || { echo "hyperfine missing"; exit 0; }
[ -x "$OURS" ] || { echo "no $OURS"; exit 0; }
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
run() {  # title input peer-command
  [ -f "$2" ] || { echo "skip $1: no $2"; return; }
  hyperfine -N -w 1 -r "${ROUNDS:-5}" --style basic -n orvalis "$OURS --info $2" -n peer "$3" 2>&1 |
    grep -E 'Time|±|faster|orvalis|peer' | sed "s/^/$1: /"
}
run "webp lossy" "$IN/photo-lossy.webp" "dwebp -pam $IN/photo-lossy.webp -o $OUT/a.pam"
run "webp lossless" "$IN/photo-lossless.webp" "dwebp -pam $IN/photo-lossless.webp -o $OUT/b.pam"
run "heic" "$IN/photo.heic" "heif-convert $IN/photo.heic $OUT/c.png"
run "avif (libheif)" "$IN/photo.avif" "heif-convert $IN/photo.avif $OUT/d.png"
run "avif (avifdec)" "$IN/photo.avif" "avifdec -j 1 $IN/photo.avif $OUT/e.png"
