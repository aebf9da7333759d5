// Colour transforms of a 24 MP picture from Display P3 to sRGB, as the
// window (32-bit rows) and the converter (24-bit rows) run them.
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include "engine/colour_management.h"
#include "engine/conversion.h"
#include "engine/image_data.h"

namespace {

std::string DisplayP3() {
  cmsCIExyY white = {0.3127, 0.3290, 1};
  cmsCIExyYTRIPLE prim = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  const cmsFloat64Number p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* c = cmsBuildParametricToneCurve(nullptr, 4, p);
  cmsToneCurve* curves[3] = {c, c, c};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &prim, curves);
  cmsFreeToneCurve(c);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(h, nullptr, &n);
  std::string s(n, '\0');
  cmsSaveProfileToMem(h, s.data(), &n);
  cmsCloseProfile(h);
  return s;
}

void ManageP3(benchmark::State& State, TImageFormat Format) {
  TImageData img;
  InitImage(img);
  NewImage(6000, 4000, Format, img);
  for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t(i * 7);
  TPictureMetadata meta;
  meta.Icc = DisplayP3();
  for (auto _ : State) {
    std::string warning;
    benchmark::DoNotOptimize(ManageImage(img, meta, TColourTarget{}, warning));
  }
  FreeImage(img);
}

// What the window does with a 24-bit photo on arrival: widened to 32 bits
// (untagged), or transformed and widened in one pass (tagged).
void WidenForWindow(benchmark::State& State, bool Tagged) {
  TPictureMetadata meta;
  if (Tagged) meta.Icc = DisplayP3();
  for (auto _ : State) {
    State.PauseTiming();
    TImageData img;
    InitImage(img);
    NewImage(6000, 4000, ifR8G8B8, img);
    for (int32_t i = 0; i < img.Size; i += 4096) img.Bits[i] = uint8_t(i);
    State.ResumeTiming();
    std::string warning;
    if (!Tagged || !ManageImage(img, meta, TColourTarget{}, warning, true)) ConvertToFormat(img, ifA8R8G8B8);
    State.PauseTiming();
    FreeImage(img);
    State.ResumeTiming();
  }
}

BENCHMARK_CAPTURE(WidenForWindow, untagged, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(WidenForWindow, display_p3, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ManageP3, bgr24, ifR8G8B8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ManageP3, bgra32, ifA8R8G8B8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
