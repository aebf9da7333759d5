#!/usr/bin/env bash
# side_by_side_idle_gap.sh [BUILD]: lone runs, each after an idle gap (GAP
# seconds, default 3), alternating ours and the peer on pinned cores; prints
# each side's median wall time and peak RSS and the ratio. On machines that
# hand idle memory back to their host, the first touch of fresh pages is what
# such runs pay for. Inputs: make-inputs.sh and make_outside_engine_inputs.sh,
# and make_animated_gif.py IN/anim.gif.
set -euo pipefail
BUILD=${1:-build/release}
IN=${PERF_INPUTS:-/tmp/perf-in}
OURS=${OURS:-$BUILD/orvalis-convert}
GAP=${GAP:-3}
ROUNDS=${ROUNDS:-5}
CPUS=${CPUS:-2,3}
[ -x "$OURS" ] || { echo "no $OURS"; exit 0; }
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
once() {  # command...: prints "seconds kilobytes"
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$OUT/t" taskset -c "$CPUS" "$@" >/dev/null 2>&1 || true
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000 ))e-6 $(tail -1 "$OUT/t")"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
run() {  # title input ours-args... -- peer-command...
  local title=$1 input=$2
  shift 2
  [ -f "$input" ] || { echo "skip $title: no $input"; return; }
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  : >"$OUT/a"
  : >"$OUT/b"
  for _ in $(seq "$ROUNDS"); do
    sleep "$GAP"; once "$OURS" "${ours[@]}" >>"$OUT/a"
    sleep "$GAP"; once "${peer[@]}" >>"$OUT/b"
  done
  local ta tb ma mb
  ta=$(cut -d' ' -f1 "$OUT/a" | median); tb=$(cut -d' ' -f1 "$OUT/b" | median)
  ma=$(cut -d' ' -f2 "$OUT/a" | median); mb=$(cut -d' ' -f2 "$OUT/b" | median)
  awk -v t="$title" -v ta="$ta" -v tb="$tb" -v ma="$ma" -v mb="$mb" 'BEGIN {
    printf "%-22s orvalis %.3f s %4d MiB | peer %.3f s %4d MiB | time %.2fx  memory %.2fx\n",
      t, ta, ma / 1024, tb, mb / 1024, (tb > 0 ? ta / tb : 0), (mb > 0 ? ma / mb : 0) }'
}
WHAT=${WHAT:-jpeg jpeg-null webp bmp avif avif-decode gif}
for w in $WHAT; do
  case $w in
    jpeg) run "jpeg decode" "$IN/photo.jpg" --info "$IN/photo.jpg" -- djpeg -outfile "$OUT/x.ppm" "$IN/photo.jpg" ;;
    jpeg-null) run "jpeg decode (no file)" "$IN/photo.jpg" --info "$IN/photo.jpg" -- djpeg -outfile /dev/null "$IN/photo.jpg" ;;
    webp) run "webp decode" "$IN/photo-lossy.webp" --info "$IN/photo-lossy.webp" -- dwebp "$IN/photo-lossy.webp" ;;
    bmp) run "bmp decode" "$IN/photo.bmp" --info "$IN/photo.bmp" -- /usr/bin/python3 -c \
      "import sys; from PIL import Image; Image.open(sys.argv[1]).load()" "$IN/photo.bmp" ;;
    avif) run "avif to png" "$IN/photo.avif" --info "$IN/photo.avif" -- avifdec "$IN/photo.avif" "$OUT/x.png" ;;
    # avifdec --info decodes the planes but makes no RGB picture.
    avif-decode) run "avif decode" "$IN/photo.avif" --info "$IN/photo.avif" -- avifdec -j all --info "$IN/photo.avif" ;;
    gif) run "gif animation" "$IN/anim.gif" --info "$IN/anim.gif" -- /usr/bin/python3 -c \
      "import sys; from PIL import Image, ImageSequence; [f.load() for f in ImageSequence.Iterator(Image.open(sys.argv[1]))]" \
      "$IN/anim.gif" ;;
  esac
done
