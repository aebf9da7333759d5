// ResizeImage of a 6000x4000 A8R8G8B8 photo-sized picture to 1600x1067,
// nearest and bicubic. Rates are given per destination pixel (DstMPix/s) and
// per source pixel (SrcMPix/s); the timed part is the whole ResizeImage call,
// including allocating the result and freeing the old pixels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "engine/image_data.h"
#include "engine/resampling.h"

namespace {

constexpr int32_t SrcW = 6000, SrcH = 4000, DstW = 1600, DstH = 1067;

// Opaque and photo-like: smooth shading, a few hard-edged shapes and grain.
struct Photo {
  TImageData Image{};
  Photo() {
    NewImage(SrcW, SrcH, ifA8R8G8B8, Image);
    uint32_t seed = 2024;
    for (int32_t y = 0; y < SrcH; ++y) {
      uint8_t* row = Image.Bits + size_t(y) * SrcW * 4;
      for (int32_t x = 0; x < SrcW; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int grain = int(seed >> 28) - 8;
        const float fx = float(x) / SrcW, fy = float(y) / SrcH;
        float r = 120 + 90 * std::sin(fx * 7.0f + fy * 3.0f), g = 100 + 80 * std::cos(fy * 5.0f),
              b = 60 + 150 * fx * fy;
        if (((x / 350) + (y / 270)) % 5 == 0) r = 240 - r, b = 30;  // hard edges
        auto clamp = [](float v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
        row[x * 4 + 0] = clamp(b + grain);
        row[x * 4 + 1] = clamp(g + grain);
        row[x * 4 + 2] = clamp(r + grain);
        row[x * 4 + 3] = 255;
      }
    }
  }
  ~Photo() { FreeImage(Image); }
};

const Photo& Source() {
  static Photo photo;
  return photo;
}

void Resize(benchmark::State& State, int32_t Filter) {
  const Photo& src = Source();
  TImageData work{};
  for (auto _ : State) {
    State.PauseTiming();
    CloneImage(src.Image, work);
    State.ResumeTiming();
    ResizeImage(work, DstW, DstH, Filter);
    benchmark::DoNotOptimize(work.Bits);
  }
  FreeImage(work);
  const double n = double(State.iterations());
  State.counters["DstMPix/s"] = benchmark::Counter(n * DstW * DstH / 1e6, benchmark::Counter::kIsRate);
  State.counters["SrcMPix/s"] = benchmark::Counter(n * SrcW * SrcH / 1e6, benchmark::Counter::kIsRate);
}

void BM_ResizeImageNearest(benchmark::State& State) {
  Resize(State, FilterNearest);
}
void BM_ResizeImageBicubic(benchmark::State& State) {
  Resize(State, FilterBicubic);
}

}  // namespace

BENCHMARK(BM_ResizeImageNearest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeImageBicubic)->Unit(benchmark::kMillisecond)->UseRealTime();
