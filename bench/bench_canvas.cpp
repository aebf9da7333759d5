// The viewer's display path: a 6000x4000 picture stretch-drawn into a
// 1600x1067 rectangle of the gray-filled display buffer, nearest and bicubic,
// beside the cost of copying the display buffer's bytes once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/canvas.h"

namespace {

constexpr int32_t SrcW = 6000, SrcH = 4000, DstW = 1600, DstH = 1067;

// Source picture, display buffer and copy target shared by the benchmarks here. The constructor
// also measures the reference copy, so CopyMs is ready before a timed loop starts.
struct DisplayPath {
  TImageData Src{}, Dst{};
  std::vector<uint8_t> CopyTarget;
  double CopyMs = 0;

  DisplayPath() {
    NewImage(SrcW, SrcH, ifA8R8G8B8, Src);
    NewImage(DstW, DstH, ifA8R8G8B8, Dst);
    // Opaque, photo-like: smooth ramps with some noise.
    uint32_t seed = 12345;
    for (int32_t y = 0; y < SrcH; ++y) {
      uint32_t* row = reinterpret_cast<uint32_t*>(Src.Bits) + size_t(y) * SrcW;
      for (int32_t x = 0; x < SrcW; ++x) {
        // The multiplication wraps modulo 2^32 by design. The noise comes from the top byte
        // because the low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        const uint32_t n = (seed >> 24) & 15;
        // Red and green peak at 199 + 15 = 214. Blue can reach 249 + 15 = 264, which the mask
        // wraps to 8 so that it cannot spill into green.
        const uint32_t r = (x * 200 / SrcW + n) & 0xFF, g = (y * 200 / SrcH + n) & 0xFF, b = ((x + y) / 40 + n) & 0xFF;
        row[x] = 0xFF000000u | r << 16 | g << 8 | b;
      }
    }
    TFastARGB32Canvas canvas(&Dst);
    canvas.SetFillColor32(TPixel32{0xFFA0A0A0});
    canvas.FillRect(canvas.ClipRect());
    // resize also writes zeros, so the target's pages are already in place when the first copy is
    // timed.
    CopyTarget.resize(size_t(Dst.Size));
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      std::memcpy(CopyTarget.data(), Dst.Bits, size_t(Dst.Size));
      benchmark::DoNotOptimize(CopyTarget.data());
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    // Element 10 of the 21 sorted times, so a few interrupted copies do not shift the reference.
    CopyMs = times[times.size() / 2];
  }
  ~DisplayPath() {
    FreeImage(Src);
    FreeImage(Dst);
  }
};

// Built on the first call and kept until exit; the callers fetch it before their loops, which
// keeps the setup out of the timing.
DisplayPath& Fixture() {
  static DisplayPath path;
  return path;
}

// x_copy is an inverted rate: elapsed time divided by iterations times the copy time in seconds. A
// draw of 6 ms against a copy of 0.5 ms shows as 12.
void DisplayDraw(benchmark::State& State, int32_t Filter) {
  DisplayPath& p = Fixture();
  TFastARGB32Canvas src(&p.Src), dst(&p.Dst);
  for (auto _ : State) {
    src.StretchDrawAlpha(Rect(0, 0, SrcW, SrcH), dst, Rect(0, 0, DstW, DstH), Filter);
    benchmark::ClobberMemory();
  }
  // Ratio to one copy of the display buffer (median of 21 copies, measured once).
  State.counters["x_copy"] = benchmark::Counter(p.CopyMs * 1e-3 * double(State.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  State.counters["copy_ms"] = p.CopyMs;
}

void BM_CanvasDisplayNearest(benchmark::State& State) {
  DisplayDraw(State, FilterNearest);
}
void BM_CanvasDisplayBicubic(benchmark::State& State) {
  DisplayDraw(State, FilterBicubic);
}

void BM_CanvasDisplayBufferCopy(benchmark::State& State) {
  DisplayPath& p = Fixture();
  for (auto _ : State) {
    std::memcpy(p.CopyTarget.data(), p.Dst.Bits, size_t(p.Dst.Size));
    // Nothing reads the copied bytes, so without this and the clobber the compiler could drop the
    // memcpy.
    benchmark::DoNotOptimize(p.CopyTarget.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * p.Dst.Size);
}

BENCHMARK(BM_CanvasDisplayNearest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasDisplayBicubic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasDisplayBufferCopy)->Unit(benchmark::kMillisecond);

}  // namespace
