#!/usr/bin/env bash
# Whole-folder thumbnails made cold, Orvalis's thumbnail service against
# vipsthumbnail on the same folder of 12-megapixel photos, in alternating
# runs pinned to the same cores. The folder holds COUNT links to one photo
# (made from $ORVALIS_PERF_JPEG, default /tmp/perf-in/jxl-photo.jpg, scaled
# to 12 MP): every link is a file of its own to both tools.
#
#   bench/side_by_side_thumbnails.sh BUILD_DIR [COUNT=1000] [CORES=0,1] [ROUNDS=3]
#
# Both run at nice 10: the service's workers lower themselves to it, so
# vipsthumbnail is given the same share of a busy machine. vipsthumbnail
# goes through the folder one file at a time; "vips x2" runs two of them on
# half the folder each, as a script using both cores would.
set -euo pipefail
build=${1:?build dir}
count=${2:-1000}
cores=${3:-0,1}
rounds=${4:-3}
source_photo=${ORVALIS_PERF_JPEG:-/tmp/perf-in/jxl-photo.jpg}
bench=$build/bench/orvalis_bench
[ -x "$bench" ] || { echo "no $bench (configure with -DORVALIS_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/photos" "$work/vips"
# 12 MP at quality 90, as a camera writes them (no embedded thumbnail).
vips resize "$source_photo" "$work/photo.jpg[Q=90,strip]" 0.7071
for i in $(seq -w 1 "$count"); do ln -s "$work/photo.jpg" "$work/photos/p$i.jpg"; done
vipsheader "$work/photo.jpg"

now() { date +%s.%N; }
for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  out=$(ORVALIS_THUMB_BENCH_DIR="$work/photos" taskset -c "$cores" "$bench" \
          --benchmark_filter=Thumbnails 2>/dev/null | grep BM_)
  echo "orvalis:"; echo "$out"

  rm -rf "$work/vips"/*
  t0=$(now)
  (cd "$work/photos" && taskset -c "$cores" nice -n 10 vipsthumbnail -s 128 -o "$work/vips/%s.png" ./*.jpg)
  t1=$(now)
  echo "vips x1: $(echo "$count / ($t1 - $t0)" | bc -l | cut -c1-6) per second"

  rm -rf "$work/vips"/*
  t0=$(now)
  (cd "$work/photos" && ls ./*.jpg | taskset -c "$cores" nice -n 10 xargs -P 2 -n $(((count + 1) / 2)) \
     vipsthumbnail -s 128 -o "$work/vips/%s.png")
  t1=$(now)
  echo "vips x2: $(echo "$count / ($t1 - $t0)" | bc -l | cut -c1-6) per second"
done
