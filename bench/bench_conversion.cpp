// Whole-image format conversion on a 6000x4000 photo-like picture. Each
// iteration converts a fresh clone; cloning and freeing are outside the timing.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/conversion.h"
#include "engine/image_data.h"

namespace {

constexpr int32_t PhotoWidth = 6000, PhotoHeight = 4000;

// Each step can be undone (a shifted xor, or a multiplication by an odd number modulo 2^32), so
// different inputs never give the same result. Zero stays zero.
uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// Smooth random field: a coarse lattice of random values, bilinearly
// interpolated. Values roughly -1 .. 1.
class Field {
 public:
  Field(uint32_t Seed, int32_t Cell) : FSeed(Seed), FCell(Cell) {}
  // Coordinates must not be negative, since / and % round toward zero. With a cell of 400, x = 500
  // falls in column 1 with fx = 0.25, a quarter of the way to node 2. Neighbouring cells share
  // their edge nodes, so the field has no jumps between them.
  float At(int32_t x, int32_t y) const {
    const int32_t cx = x / FCell, cy = y / FCell;
    const float fx = float(x % FCell) / float(FCell), fy = float(y % FCell) / float(FCell);
    const float a = Node(cx, cy), b = Node(cx + 1, cy), c = Node(cx, cy + 1), d = Node(cx + 1, cy + 1);
    const float top = a + (b - a) * fx, bottom = c + (d - c) * fx;
    return top + (bottom - top) * fy;
  }

 private:
  float Node(int32_t x, int32_t y) const {
    // A node's value depends only on the seed and its position, so no lattice is stored. The low
    // 16 bits map 0 to -1 and 65535 to 1.
    return float(Mix(FSeed ^ Mix(uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u)) & 0xFFFF) / 32767.5f - 1.0f;
  }
  uint32_t FSeed;
  int32_t FCell;
};

// The limits are tested before the cast because converting an out-of-range float to uint8_t is
// undefined.
uint8_t ToByte(float v) { return v <= 0.0f ? 0 : v >= 255.0f ? 255 : uint8_t(v + 0.5f); }

// Sky-to-ground gradients, large soft shapes and per-pixel sensor noise.
TImageData MakePhoto() {
  TImageData img;
  InitImage(img);
  NewImage(PhotoWidth, PhotoHeight, ifR8G8B8, img);
  // Separate seeds keep the three layers unrelated; their weights below fall from 60 to 8 as the
  // cells shrink, leaving the large shapes dominant.
  const Field coarse(1, 400), medium(2, 60), fine(3, 9);
  for (int32_t y = 0; y < PhotoHeight; ++y) {
    const float v = float(y) / PhotoHeight;
    uint8_t* row = img.Bits + int64_t(y) * PhotoWidth * 3;
    for (int32_t x = 0; x < PhotoWidth; ++x) {
      const float u = float(x) / PhotoWidth;
      const float shape = 60.0f * coarse.At(x, y) + 25.0f * medium.At(x, y) + 8.0f * fine.At(x, y);
      // One hash per pixel serves all three channels, four separate bits each, giving noise from
      // -8 to 7.
      const uint32_t h = Mix(uint32_t(y) * PhotoWidth + uint32_t(x));
      const float nr = float(int32_t(h & 15) - 8), ng = float(int32_t((h >> 4) & 15) - 8),
                  nb = float(int32_t((h >> 8) & 15) - 8);
      // Sums can leave the byte range, red going up to about 310, so ToByte has to clamp them.
      row[3 * x + 2] = ToByte(70.0f + 110.0f * v + 30.0f * u + shape + nr);
      row[3 * x + 1] = ToByte(110.0f + 40.0f * v + 0.8f * shape + ng);
      row[3 * x + 0] = ToByte(220.0f - 150.0f * v + 0.5f * shape + nb);
    }
  }
  return img;
}

const TImageData& PhotoRgb() {
  static const TImageData img = MakePhoto();
  return img;
}

const TImageData& PhotoArgb() {
  static const TImageData img = [] {
    TImageData i;
    InitImage(i);
    // The conversion works in place, so it gets a clone and the shared RGB picture keeps its
    // format.
    CloneImage(PhotoRgb(), i);
    ConvertToFormat(i, ifA8R8G8B8);
    return i;
  }();
  return img;
}

// ConvertToFormat changes the image it is given, so without a new clone the second pass would find
// it already in the target format.
void Convert(benchmark::State& state, const TImageData& source, TImageFormat to) {
  for (auto _ : state) {
    state.PauseTiming();
    TImageData img;
    InitImage(img);
    CloneImage(source, img);
    state.ResumeTiming();
    ConvertToFormat(img, to);
    benchmark::DoNotOptimize(img.Bits);
    state.PauseTiming();
    FreeImage(img);
    state.ResumeTiming();
  }
  // One iteration is 24 million pixels; at 50 ms each the counter shows 480.
  state.counters["MPix/s"] =
      benchmark::Counter(double(state.iterations()) * PhotoWidth * PhotoHeight / 1e6, benchmark::Counter::kIsRate);
}

void BM_ConvertR8G8B8ToA8R8G8B8(benchmark::State& state) { Convert(state, PhotoRgb(), ifA8R8G8B8); }
void BM_ConvertA8R8G8B8ToR8G8B8(benchmark::State& state) { Convert(state, PhotoArgb(), ifR8G8B8); }
void BM_ConvertR8G8B8ToGray8(benchmark::State& state) { Convert(state, PhotoRgb(), ifGray8); }
void BM_ConvertA8R8G8B8ToIndex8(benchmark::State& state) { Convert(state, PhotoArgb(), ifIndex8); }

// UseRealTime bases the rate on wall-clock time, which also covers work done on other threads.
BENCHMARK(BM_ConvertR8G8B8ToA8R8G8B8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertA8R8G8B8ToR8G8B8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertR8G8B8ToGray8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertA8R8G8B8ToIndex8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
