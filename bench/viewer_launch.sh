#!/usr/bin/env bash
# Launch to first picture of a 24 MP JPEG, the whole process under Xvfb, our
# window against feh (runs alternate, so both see the same machine), and the
# window's memory with the picture on view: alone in its folder, and with a
# second 24 MP photo beside it that the window reads ahead.
#
#   bench/viewer_launch.sh [BUILD_DIR]    (default build/release, built with -DORVALIS_BENCH=ON)
#   RUNS=9 PHOTO=/path/to/6000x4000.jpg bench/viewer_launch.sh
#   BASE=/path/to/other/build bench/viewer_launch.sh   also times that build of the window (before/after)
set -euo pipefail
BUILD=${1:-build/release}
RUNS=${RUNS:-7}
PROBE=$BUILD/orvalis_launch_probe
[ -x "$PROBE" ] || { echo "missing $PROBE (configure with -DORVALIS_BENCH=ON)" >&2; exit 2; }
WORK=$(mktemp -d)
XVFB_PID=
cleanup() { [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

# The photo with a flat marker block in its middle: the probe waits for it.
MARKER=C83278
mkdir -p "$WORK/one" "$WORK/two" "$WORK/data"
SOURCE=${PHOTO:-/tmp/perf-in/jxl-photo.jpg}
if [ -f "$SOURCE" ]; then
  convert "$SOURCE" -fill "#$MARKER" -draw "rectangle 2000,1300 4000,2700" -quality 92 "$WORK/one/photo.jpg"
else
  convert -size 6000x4000 plasma:fractal -fill "#$MARKER" -draw "rectangle 2000,1300 4000,2700" -quality 92 \
    "$WORK/one/photo.jpg"
fi
cp "$WORK/one/photo.jpg" "$WORK/two/a.jpg"
convert "$WORK/one/photo.jpg" -flop -quality 92 "$WORK/two/b.jpg"

DISPLAY_NUM=:$((90 + RANDOM % 100))
Xvfb "$DISPLAY_NUM" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
export DISPLAY=$DISPLAY_NUM
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
export XDG_DATA_HOME=$WORK/data

ours() { "$PROBE" "$MARKER" "$@" -- "$BUILD/orvalis" "$PHOTO_SHOWN"; }
base() { "$PROBE" "$MARKER" "$@" -- "$BASE/orvalis" "$PHOTO_SHOWN"; }
feh_run() { "$PROBE" "$MARKER" -- feh --scale-down -g 1280x800 "$PHOTO_SHOWN"; }

PHOTO_SHOWN=$WORK/one/photo.jpg
ours >/dev/null || true  # the first start writes the settings file
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
: > "$WORK/ours.txt"; : > "$WORK/feh.txt"; : > "$WORK/base.txt"
for i in $(seq "$RUNS"); do
  ours | cut -d' ' -f1 >> "$WORK/ours.txt"
  if command -v feh >/dev/null; then feh_run >> "$WORK/feh.txt"; fi
  if [ -n "${BASE:-}" ]; then base | cut -d' ' -f1 >> "$WORK/base.txt"; fi
done
echo "launch -> first picture of a 6000x4000 JPEG (ms, median of $RUNS alternating runs)"
echo "  orvalis: $(median < "$WORK/ours.txt")   runs: $(tr '\n' ' ' < "$WORK/ours.txt")"
if [ -s "$WORK/base.txt" ]; then
  echo "  base:    $(median < "$WORK/base.txt")   runs: $(tr '\n' ' ' < "$WORK/base.txt")"
fi
if [ -s "$WORK/feh.txt" ]; then
  echo "  feh:     $(median < "$WORK/feh.txt")   runs: $(tr '\n' ' ' < "$WORK/feh.txt")"
fi

echo "window memory 3 s after the picture is shown (RSS / peak, MiB, median of 3)"
for who in ours ${BASE:+base}; do
  for folder in one two; do
    PHOTO_SHOWN=$WORK/$folder/$( [ $folder = one ] && echo photo.jpg || echo a.jpg )
    : > "$WORK/rss.txt"
    for i in 1 2 3; do $who --hold 3000 >> "$WORK/rss.txt"; done
    rss=$(cut -d' ' -f2 "$WORK/rss.txt" | median); hwm=$(cut -d' ' -f3 "$WORK/rss.txt" | median)
    label=$([ $folder = one ] && echo "alone in its folder" || echo "with a 24 MP read-ahead")
    echo "  $who, $label: $((rss / 1024)) / $((hwm / 1024))"
  done
done
