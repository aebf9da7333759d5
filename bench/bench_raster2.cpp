// The second raster engine's load path beside the image engine's own load of
// the same file: a 6000x4000 PNG (the inputs of make-inputs.sh, directory in
// ORVALIS_PERF_IN, default /tmp/perf-in) and a 256x256 32-bit icon when an
// icon reader is registered.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/file_format.h"
#include "raster2/raster_formats.h"

namespace {

std::string PerfInput(const char* Name) {
  const char* dir = std::getenv("ORVALIS_PERF_IN");
  return std::string(dir && *dir ? dir : "/tmp/perf-in") + "/" + Name;
}

bool Exists(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0;
}

void BM_Raster2LoadPng6000x4000(benchmark::State& State) {
  RegisterRaster2Formats();
  const std::string path = PerfInput("photo.png");
  if (!Exists(path)) return State.SkipWithError("run /work/shared/perf/make-inputs.sh first");
  for (auto _ : State) {
    TRasterBitmap b;
    LoadRasterBitmap(b, path);
    benchmark::DoNotOptimize(b.Data());
  }
}
BENCHMARK(BM_Raster2LoadPng6000x4000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_EngineLoadPng6000x4000(benchmark::State& State) {
  const std::string path = PerfInput("photo.png");
  if (!Exists(path)) return State.SkipWithError("run /work/shared/perf/make-inputs.sh first");
  for (auto _ : State) {
    TImageData img;
    InitImage(img);
    LoadImageFromFile(path, img);
    benchmark::DoNotOptimize(img.Bits);
    FreeImage(img);
  }
}
BENCHMARK(BM_EngineLoadPng6000x4000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A 256x256 icon with one 32-bit BMP entry (and its AND mask).
std::vector<uint8_t> Icon256() {
  const uint32_t w = 256, h = 256, pixels = w * h * 4, mask = (w / 8) * h;
  const uint32_t bytes = 40 + pixels + mask;
  std::vector<uint8_t> d(6 + 16 + bytes, 0);
  auto put16 = [&](size_t At, uint32_t V) { d[At] = uint8_t(V), d[At + 1] = uint8_t(V >> 8); };
  auto put32 = [&](size_t At, uint32_t V) { put16(At, V), put16(At + 2, V >> 16); };
  put16(2, 1), put16(4, 1);         // icon, one image
  put16(10, 1), put16(12, 32);      // planes, bits (width/height 0 mean 256)
  put32(14, bytes), put32(18, 22);  // size, offset
  put32(22, 40), put32(26, w), put32(30, h * 2), put16(34, 1), put16(36, 32), put32(42, pixels);
  for (uint32_t i = 0; i < w * h; ++i) put32(62 + 4 * i, 0x80000000u | (i * 2654435761u >> 8));
  return d;
}

void BM_Raster2LoadIcon256(benchmark::State& State) {
  RegisterRaster2Formats();
  if (!HasFormatReader(ifIco)) return State.SkipWithError("no icon reader registered in this build");
  const std::vector<uint8_t> data = Icon256();
  for (auto _ : State) {
    TMemoryStream s(data);
    TRasterBitmap b;
    LoadRasterBitmap(b, s);
    benchmark::DoNotOptimize(b.Data());
  }
}
BENCHMARK(BM_Raster2LoadIcon256)->Unit(benchmark::kMicrosecond);

}  // namespace
