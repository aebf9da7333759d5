#!/usr/bin/env bash
# side_by_side_library_formats.sh [BUILD]: whole-process decodes of 24 MP
# inputs written to PPM (PFM/V for float), orvalis-convert beside each
# library's own tool: OpenEXR beside `vips copy`, JPEG 2000 beside
# opj_decompress, a DNG beside dcraw_emu (full decode, same settings) and
# beside our own --raw-preview. hyperfine alternates the two within a run.
set -euo pipefail
BUILD=${1:-build/release}
OURS="$BUILD/orvalis-convert"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
command -v hyperfine >/dev/null || { echo "hyperfine missing"; exit 0; }
[ -x "$OURS" ] || { echo "no $OURS"; exit 0; }
W=${WIDTH:-6000}
H=${HEIGHT:-4000}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
# A noisy gradient, so no codec gets it for free.
vips gaussnoise "$T/noise.v" "$W" "$H" --mean 128 --sigma 30
vips bandjoin "$T/noise.v $T/noise.v $T/noise.v" "$T/rgb.v"
vips cast "$T/rgb.v" "$T/rgb8.v" uchar
vips copy "$T/rgb8.v" "$T/src.ppm"
"$OURS" "$T/src.ppm" "$T/in.exr"
opj_compress -i "$T/src.ppm" -o "$T/in.jp2" >/dev/null
cat > "$T/dng.cpp" <<'CPP'
#include <cstdlib>
#include "tests/heif/dng_fixture.h"
int main(int, char** argv) {
  TDngFixture f;
  f.Width = std::atoi(argv[2]);
  f.Height = std::atoi(argv[3]);
  f.PreviewWidth = 1600;
  f.PreviewHeight = 1066;
  return WriteDng(argv[1], f) ? 0 : 1;
}
CPP
g++ -O2 -std=c++17 -I"$ROOT" "$T/dng.cpp" -ltiff -o "$T/dng"
"$T/dng" "$T/in.dng" "$W" "$H"
run() {  # title ours peer
  hyperfine -N -w 1 -r "${ROUNDS:-5}" --style basic -n orvalis "$2" -n peer "$3" 2>&1 |
    grep -E 'Time|faster|orvalis|peer' | sed "s/^/$1: /"
}
run "exr (half RGBA zip)" "$OURS $T/in.exr $T/a.pfm" "vips copy $T/in.exr $T/a.v"
run "jpeg 2000 (lossless)" "$OURS $T/in.jp2 $T/b.ppm" "opj_decompress -i $T/in.jp2 -o $T/b2.ppm"
run "raw (full)" "$OURS $T/in.dng $T/c.ppm" "dcraw_emu -w -q 3 -o 1 -Z $T/c2.ppm $T/in.dng"
run "raw (ours: full vs preview)" "$OURS $T/in.dng $T/d.ppm" "$OURS --raw-preview $T/in.dng $T/d2.ppm"
