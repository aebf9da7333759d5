#!/usr/bin/env bash
# The tiled view of huge pictures against vipsthumbnail (the same reduced
# decode a preview needs) and against the window's own whole-picture path,
# in alternating runs on the same cores.
#
#   bench/side_by_side_tiled.sh [BUILD_DIR] [ROUNDS]
#
# Inputs (1 GP JPEG, tiled TIFF, pyramidal TIFF, PNG, and a 192 MP JPEG the
# whole-picture path still takes) are made with vips in $TMPDIR/orvalis-tiled-bench
# on the first run; they take about 8 GB.
set -euo pipefail
BUILD=${1:-build/release}
ROUNDS=${2:-2}
CORES=${CORES:-0-3}
DIR=${TMPDIR:-/tmp}/orvalis-tiled-bench
BENCH="$BUILD/orvalis_bench_tiled"
[ -x "$BENCH" ] || { echo "build $BENCH first (-DORVALIS_BENCH=ON)" >&2; exit 2; }
mkdir -p "$DIR"
PIN=()
command -v taskset >/dev/null && PIN=(taskset -c "$CORES")

# Photo-like content: coloured noise enlarged 4 times (a JPEG of about
# 0.33 bytes per pixel at quality 85, as a detailed photograph).
make_inputs() {
  cd "$DIR"
  if [ ! -f huge.jpg ]; then
    for i in 1 2 3; do vips gaussnoise n$i.v 10000 6250 --sigma 45 --mean 128; done
    vips bandjoin "n1.v n2.v n3.v" nf.v && vips cast nf.v n.v uchar && rm -f n1.v n2.v n3.v nf.v
    vips resize n.v "huge.jpg[Q=85]" 4 --kernel cubic
  fi
  [ -f huge_tiled.tif ] || vips copy huge.jpg "huge_tiled.tif[tile,tile-width=256,tile-height=256,compression=deflate,predictor=horizontal]"
  [ -f huge_pyr.tif ] || vips copy huge.jpg "huge_pyr.tif[tile,tile-width=256,tile-height=256,pyramid,compression=deflate,predictor=horizontal]"
  [ -f huge.png ] || vips copy huge.jpg "huge.png[compression=1]"
  [ -f n.v ] && [ ! -f big192.jpg ] && vips resize n.v "big192.jpg[Q=85]" 1.7 --kernel cubic
  rm -f n.v
  cd - >/dev/null
}
make_inputs

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
peer() {  # seconds and peak MiB of vipsthumbnail
  /usr/bin/time -f "%e %M" "${PIN[@]}" vipsthumbnail "$1" --size 1600x1000 -o "$DIR/thumb.jpg" 2>&1 >/dev/null | tail -1
}

printf "%-16s %-22s %9s %10s %10s %9s %9s %11s %12s\n" file who first_s preview_s built_s jump_ms pan_ms window_MiB builder_MiB
for round in $(seq "$ROUNDS"); do
  for f in huge.jpg huge_tiled.tif huge_pyr.tif huge.png big192.jpg; do
    [ -f "$DIR/$f" ] || continue
    line=$("${PIN[@]}" "$BENCH" "$DIR/$f" 2>/dev/null)
    printf "%-16s %-22s %9.2f %10.2f %10.2f %9s %9s %11s %12s\n" "$f" "orvalis tiled" \
      "$(echo "$line" | field first_rows_ms | awk '{print $1/1000}')" "$(echo "$line" | field preview_ms | awk '{print $1/1000}')" "$(echo "$line" | field built_ms | awk '{print $1/1000}')" \
      "$(echo "$line" | field jump_ms_max)" "$(echo "$line" | field pan_ms_max)" \
      "$(echo "$line" | field window_peak_mib)" "$(echo "$line" | field builder_peak_mib)"
    read -r secs kb < <(peer "$DIR/$f")
    printf "%-16s %-22s %9s %10.2f %10s %9s %9s %11d %12s\n" "$f" "vipsthumbnail" - "$secs" - - - $((kb / 1024)) -
    if [ "$f" = big192.jpg ]; then
      # The whole-picture path (below the pixel cap): one 32-bit copy.
      line=$("${PIN[@]}" "$BENCH" "$DIR/$f" --threshold 0 2>/dev/null)
      printf "%-16s %-22s %9s %10.2f %10s %9s %9s %11s %12s\n" "$f" "orvalis whole picture" - \
        "$(echo "$line" | field preview_ms | awk '{print $1/1000}')" - \
        "$(echo "$line" | field jump_ms_max)" "$(echo "$line" | field pan_ms_max)" \
        "$(echo "$line" | field window_peak_mib)" "$(echo "$line" | field builder_peak_mib)"
    fi
  done
done
