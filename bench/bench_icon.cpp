// Loading a 256x256 32-bit icon: through the second engine's registry
// (detection, TRasterReaderIco, the load path) and through the platform icon
// class alone (the window's ".ico" row), for a BMP entry and for a PNG entry;
// the PNG entry beside the image engine's own load of the same PNG bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/file_format.h"
#include "engine/streams.h"
#include "platform/icon.h"
#include "platform/picture.h"
#include "raster2/raster_formats.h"

namespace {

TBitmap Picture() {
  TBitmap b;
  b.SetPixelFormat(pf32bit);
  b.SetSize(256, 256);
  uint32_t seed = 99;
  for (int32_t y = 0; y < 256; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int32_t x = 0; x < 256; ++x, p += 4) {
      seed = seed * 1664525u + 1013904223u;
      p[0] = uint8_t(x + (seed >> 29)), p[1] = uint8_t(y), p[2] = uint8_t((x ^ y) + (seed >> 30));
      p[3] = uint8_t((x + y) / 2);
    }
  }
  return b;
}

std::vector<uint8_t> BmpIcon() {
  TIcon icon;
  icon.Assign(Picture());
  TMemoryStream s;
  icon.SaveToStream(s);
  return s.Data();
}

std::vector<uint8_t> PngBytes() {
  TPortableNetworkGraphic png;
  static_cast<TBitmap&>(png) = Picture();
  TMemoryStream s;
  png.SaveToStream(s);
  return s.Data();
}

// One PNG entry, the directory's 0 x 0 meaning 256 x 256.
std::vector<uint8_t> PngIcon() {
  const std::vector<uint8_t> png = PngBytes();
  std::vector<uint8_t> f = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0};
  const uint32_t size = uint32_t(png.size()), offset = 22;
  for (int i = 0; i < 4; ++i) f.push_back(uint8_t(size >> (8 * i)));
  for (int i = 0; i < 4; ++i) f.push_back(uint8_t(offset >> (8 * i)));
  f.insert(f.end(), png.begin(), png.end());
  return f;
}

void Registry(benchmark::State& State, const std::vector<uint8_t>& Data) {
  RegisterRaster2Formats();
  for (auto _ : State) {
    TMemoryStream s(Data);
    TRasterBitmap b;
    LoadRasterBitmap(b, s);
    benchmark::DoNotOptimize(b.Data());
  }
}

void Platform(benchmark::State& State, const std::vector<uint8_t>& Data) {
  for (auto _ : State) {
    TMemoryStream s(Data);
    TIcon icon;
    icon.LoadFromStream(s);
    TBitmap b;
    icon.AssignTo(b);
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
}

void BM_IconBmp256Registry(benchmark::State& State) { Registry(State, BmpIcon()); }
void BM_IconBmp256Platform(benchmark::State& State) { Platform(State, BmpIcon()); }
void BM_IconPng256Registry(benchmark::State& State) { Registry(State, PngIcon()); }
void BM_IconPng256Platform(benchmark::State& State) { Platform(State, PngIcon()); }

void BM_IconPng256EngineAlone(benchmark::State& State) {
  const std::vector<uint8_t> png = PngBytes();
  for (auto _ : State) {
    TMemoryStream s(png);
    TImageData img;
    InitImage(img);
    LoadImageFromStream(s, img);
    benchmark::DoNotOptimize(img.Bits);
    FreeImage(img);
  }
}

BENCHMARK(BM_IconBmp256Registry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IconBmp256Platform)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IconPng256Registry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IconPng256Platform)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IconPng256EngineAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
