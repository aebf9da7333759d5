// Block-format codecs: DXT1 decoding as DDS loading uses it and DXT1
// encoding of a camera-sized picture. Both run straight through
// ConvertSpecial between a format and its nearest format, so no generic
// conversion or resampling is involved.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/conversion.h"
#include "engine/image_data.h"

namespace {

// Smooth gradients and shapes with a little sensor-like noise, so blocks see
// both flat areas and edges.
void FillPhotoLike(TImageData& Image) {
  uint32_t seed = 12345;
  const int32_t w = Image.Width, h = Image.Height;
  for (int32_t y = 0; y < h; ++y) {
    // The offset is computed in 64 bits, and rows are taken as packed, with 4 bytes a pixel and no
    // padding.
    uint8_t* row = Image.Bits + int64_t(y) * w * 4;
    for (int32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, so the noise runs from -8 to 7.
      const int32_t noise = int32_t(seed >> 28) - 8;
      const float fx = float(x) / float(w), fy = float(y) / float(h);
      const float wave = std::sin(fx * 23.0f + fy * 7.0f) * 40.0f;
      // The disc is measured in fractions of the picture, with a radius of 0.2. At 4096x4096 that
      // is a circle of about 819 pixels; at 6000x4000 it becomes an ellipse of 1200 by 800.
      const bool inDisc = (fx - 0.6f) * (fx - 0.6f) + (fy - 0.4f) * (fy - 0.4f) < 0.04f;
      // Converting a float outside 0 to 255 to uint8_t is undefined in C++, so the value is
      // limited first.
      auto clamp = [](float v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      row[x * 4 + 0] = clamp(60 + 150 * fy + wave + float(noise) + (inDisc ? 60 : 0));
      row[x * 4 + 1] = clamp(90 + 100 * fx - wave * 0.5f + float(noise));
      row[x * 4 + 2] = clamp(200 - 140 * fx * fy + float(noise) - (inDisc ? 90 : 0));
      row[x * 4 + 3] = 255;
    }
  }
}

void BM_DecodeDXT1(benchmark::State& State) {
  const int32_t size = 4096;
  const TFormatDescriptor& argb = *FindDescriptor(ifA8R8G8B8);
  const TFormatDescriptor& dxt1 = *FindDescriptor(ifDXT1);
  TImageData source{};
  NewImage(size, size, ifA8R8G8B8, source);
  FillPhotoLike(source);
  // The descriptors are given as source, then destination. This call makes the DXT1 input once;
  // the timed call swaps the two to decode it.
  ConvertSpecial(source, argb, dxt1);
  for (auto _ : State) {
    State.PauseTiming();
    TImageData work{};
    // ConvertSpecial changes the image it is given, so each pass needs its own DXT1 copy; a second
    // decode of the same image would find ARGB pixels. Copying and freeing are kept out of the
    // time.
    CloneImage(source, work);
    State.ResumeTiming();
    ConvertSpecial(work, dxt1, argb);
    benchmark::DoNotOptimize(work.Bits);
    State.PauseTiming();
    FreeImage(work);
    State.ResumeTiming();
  }
  FreeImage(source);
  // One pass counts as 4096 * 4096 / 1e6 = 16.8 megapixels, and kIsRate divides the sum by the
  // elapsed time: 10 ms a pass gives about 1678 MPix/s.
  State.counters["MPix/s"] =
      benchmark::Counter(double(size) * size * double(State.iterations()) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeDXT1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeDXT1(benchmark::State& State) {
  const int32_t w = 6000, h = 4000;
  const TFormatDescriptor& argb = *FindDescriptor(ifA8R8G8B8);
  const TFormatDescriptor& dxt1 = *FindDescriptor(ifDXT1);
  TImageData source{};
  NewImage(w, h, ifA8R8G8B8, source);
  FillPhotoLike(source);
  for (auto _ : State) {
    State.PauseTiming();
    TImageData work{};
    // The source stays ARGB for the whole run and only the clone is encoded, for the same reason
    // as in the decode benchmark.
    CloneImage(source, work);
    State.ResumeTiming();
    ConvertSpecial(work, argb, dxt1);
    benchmark::DoNotOptimize(work.Bits);
    State.PauseTiming();
    FreeImage(work);
    State.ResumeTiming();
  }
  FreeImage(source);
  State.counters["MPix/s"] =
      benchmark::Counter(double(w) * h * double(State.iterations()) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeDXT1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
