// Netpbm decoding of a 6000x4000 binary P6 (72 MB) and 16-bit P5 from a file
// through the registry, as the viewer loads it. The files are written once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/file_format.h"

namespace {

// Times the loading of two large binary Netpbm files from disk. MakeFile() writes a header and a
// pseudo-random raster under a name that holds the process id, so parallel runs don't share a
// file. Each benchmark keeps the path in a static and passes it to Decode(), which loads and frees
// the picture in each pass.
std::string MakeFile(const char* Name, const std::string& Header, size_t RasterBytes) {
  std::string path = "/tmp/orvalis_bench_" + std::to_string(getpid()) + "_" + Name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(Header.data(), 1, Header.size(), f);
  std::vector<uint8_t> row(1 << 20);
  uint32_t x = 12345;
  for (uint8_t& b : row) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  // One 1 MiB block is repeated and the last write is cut to fit: 72,000,000 bytes are 68 whole
  // blocks and 696,832 bytes of a 69th.
  for (size_t done = 0; done < RasterBytes; done += row.size())
    std::fwrite(row.data(), 1, std::min(row.size(), RasterBytes - done), f);
  std::fclose(f);
  return path;
}

void Decode(benchmark::State& State, const std::string& Path, int64_t Bytes) {
  for (auto _ : State) {
    TImageData img;
    InitImage(img);
    if (!LoadImageFromFile(Path, img)) State.SkipWithError("load failed");
    benchmark::DoNotOptimize(img.Bits);
    FreeImage(img);
  }
  State.SetBytesProcessed(State.iterations() * Bytes);
}

void BM_DecodePPM8_6000x4000(benchmark::State& State) {
  static const std::string path = MakeFile("p6.ppm", "P6\n6000 4000\n255\n", size_t(6000) * 4000 * 3);
  Decode(State, path, int64_t(6000) * 4000 * 3);
}
BENCHMARK(BM_DecodePPM8_6000x4000)->Unit(benchmark::kMillisecond);

void BM_DecodePGM16_6000x4000(benchmark::State& State) {
  // A maximum of 65535 means two bytes per sample, 48,000,000 in all, and makes every pair of
  // random bytes a valid sample.
  static const std::string path = MakeFile("p5.pgm", "P5\n6000 4000\n65535\n", size_t(6000) * 4000 * 2);
  Decode(State, path, int64_t(6000) * 4000 * 2);
}
BENCHMARK(BM_DecodePGM16_6000x4000)->Unit(benchmark::kMillisecond);

}  // namespace
