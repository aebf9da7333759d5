#!/bin/sh
# Makes the tiny OpenEXR, JPEG 2000 and DNG seeds the outside-library fuzz
# replay starts from: EXR with OpenEXR's own C++ library (scanline RGBA half,
# tiled float, luminance-chroma), JPEG 2000 with opj_compress, the DNG with
# libtiff (the tests' own fixture). Needs g++, libopenexr-dev, libtiff-dev and
# libopenjp2-tools.
set -eu
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p exr jp2 raw
cat > "$T/make.cpp" <<'CPP'
#include <ImfArray.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <ImfTiledOutputFile.h>
#include <string>
#include "tests/heif/dng_fixture.h"
int main(int, char** argv) {
  const std::string dir = argv[1];
  const int W = 12, H = 8;
  Imf::Array2D<Imf::Rgba> px(H, W);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) px[y][x] = Imf::Rgba(x / 11.0f, y / 7.0f, 0.5f, (x % 3) / 2.0f);
  for (auto [name, channels] : {std::pair{"rgba_half.exr", Imf::WRITE_RGBA}, std::pair{"chroma.exr", Imf::WRITE_YCA}}) {
    Imf::RgbaOutputFile out((dir + "/exr/" + name).c_str(), W, H, channels);
    out.setFrameBuffer(&px[0][0], 1, W);
    out.writePixels(H);
  }
  Imf::Header header(W, H);
  header.setTileDescription(Imf::TileDescription(4, 4, Imf::ONE_LEVEL));
  std::vector<float> plane(W * H, 0.25f);
  Imf::FrameBuffer fb;
  for (const char* n : {"R", "G", "B"}) {
    header.channels().insert(n, Imf::Channel(Imf::FLOAT));
    fb.insert(n, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(plane.data()), 4, W * 4));
  }
  Imf::TiledOutputFile tiled((dir + "/exr/tiled_float.exr").c_str(), header);
  tiled.setFrameBuffer(fb);
  tiled.writeTiles(0, tiled.numXTiles() - 1, 0, tiled.numYTiles() - 1);
  TDngFixture dng;
  dng.Width = 32;
  dng.Height = 24;
  dng.PreviewWidth = 8;
  dng.PreviewHeight = 6;
  return WriteDng(dir + "/raw/bayer.dng", dng) ? 0 : 1;
}
CPP
g++ -std=c++17 -I"$(pwd)/../.." "$T/make.cpp" $(pkg-config --cflags --libs OpenEXR libtiff-4) -o "$T/make"
"$T/make" .
printf 'P6\n12 8\n255\n' > "$T/p.ppm"
i=0
while [ $i -lt 96 ]; do printf "\\$(printf %o $((i * 2 % 256)))\\$(printf %o $((i * 5 % 256)))\\200"; i=$((i + 1)); done >> "$T/p.ppm"
opj_compress -n 2 -i "$T/p.ppm" -o jp2/rgb.jp2 >/dev/null
opj_compress -n 2 -r 8 -i "$T/p.ppm" -o jp2/lossy.j2k >/dev/null
