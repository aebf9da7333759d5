// Daggerfall loads through the registry, as the viewer opens a game folder:
// a 2060295-byte headerless CIF (503 pictures of 64 x 64) and a SKY file
// (64 pictures of 512 x 220). Rates are in pixels per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/file_format.h"

namespace {

std::string WriteFile(const char* Name, const std::vector<uint8_t>& Data) {
  // The process id keeps two runs at the same time from overwriting each other's input.
  std::string path = "/tmp/orvalis_bench_" + std::to_string(getpid()) + "_" + Name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(Data.data(), 1, Data.size(), f);
  std::fclose(f);
  return path;
}

// The fixed seed gives the same bytes on every run, so results can be compared. The top byte is
// used because the low bits repeat quickly.
std::vector<uint8_t> Noise(size_t Size) {
  std::vector<uint8_t> b(Size);
  uint32_t x = 12345;
  for (uint8_t& v : b) v = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  return b;
}

// The timing covers opening and reading the file, decoding it and freeing the pictures.
void Decode(benchmark::State& State, const std::string& Path, int64_t Pixels) {
  for (auto _ : State) {
    TDynImageDataArray images;
    if (!LoadImagesFromFile(Path, images)) State.SkipWithError("load failed");
    benchmark::DoNotOptimize(images.data());
    FreeImagesInArray(images);
  }
  State.counters["MPixel/s"] =
      benchmark::Counter(double(State.iterations()) * double(Pixels) / 1e6, benchmark::Counter::kIsRate);
}

void BM_DecodeCIF_Headerless503(benchmark::State& State) {
  // 503 * 64 * 64 is 2060288, so the file holds 7 bytes beyond its pixels. The static path means
  // it is written once, outside the timed loop.
  static const std::string path = WriteFile("dagger.cif", Noise(2060295));
  Decode(State, path, int64_t(503) * 64 * 64);
}
BENCHMARK(BM_DecodeCIF_Headerless503)->Unit(benchmark::kMillisecond);

void BM_DecodeSKY(benchmark::State& State) {
  static const std::string path = [] {
    // 112640 is 512 * 220, one byte per pixel for each of the 64 pictures, added to 549120 other
    // bytes.
    std::vector<uint8_t> data = Noise(549120 + size_t(64) * 112640);
    const uint8_t magic[6] = {0x08, 0x03, 0x00, 0x00, 0x23, 0xB1};
    // Replaces the first six noise bytes; the file's length stays the same.
    std::copy(magic, magic + 6, data.begin());
    return WriteFile("SKY00.DAT", data);
  }();
  Decode(State, path, int64_t(64) * 512 * 220);
}
BENCHMARK(BM_DecodeSKY)->Unit(benchmark::kMillisecond);

}  // namespace
