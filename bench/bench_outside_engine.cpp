// Decoding the 6000x4000 WebP, AVIF and HEIC inputs in-process, and what the
// hand-over to the engine's multi-image costs: through an in-memory BMP
// stream or directly. Inputs: bench/make_outside_engine_inputs.sh.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/document/image_document.h"
#include "app/document/picture_handover.h"
#include "heif/heif_image.h"
#include "raster2/webp_file.h"

namespace {

// Measures how long WebP, HEIC and AVIF files take to decode, what passing a finished bitmap to
// the multi-image costs by two routes, and how long a whole document load takes. The decoding and
// document benchmarks find their file through Input() and skip themselves through Exists() when it
// is not there. The hand-over benchmarks need no file, since Photo() makes their bitmap. Comparing
// the document load with the decode of the same file shows what the steps around the decoder add.
std::string Input(const char* Name) {
  const char* dir = std::getenv("PERF_INPUTS");
  return std::string(dir && *dir ? dir : "/tmp/perf-in") + "/" + Name;
}

// A size above zero is required, so an empty file is treated like a missing one. The caller has to
// return on false, because the skip is already recorded in State.
bool Exists(benchmark::State& State, const std::string& Path) {
  if (GetFileSize(Path) > 0) return true;
  State.SkipWithError(("missing " + Path).c_str());
  return false;
}

void BM_WebPDecode(benchmark::State& State, const char* Name) {
  const std::string path = Input(Name);
  if (!Exists(State, path)) return;
  for (auto _ : State) {
    TRasterBitmap b;
    WebPLoadFromFile(b, path);
    benchmark::DoNotOptimize(b.Data());
  }
}
// Real time is used because the default measure is the CPU time of the main thread, which would
// leave out work that a decoder hands to other threads.
BENCHMARK_CAPTURE(BM_WebPDecode, lossy, "photo-lossy.webp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WebPDecode, lossless, "photo-lossless.webp")->Unit(benchmark::kMillisecond)->UseRealTime();

// TAdapter needs a LoadFromFile(path) and a Bitmap with ScanLine(). The adapter is built inside
// the loop, so no pass can reuse the picture of the one before.
template <class TAdapter>
void BM_HeifDecode(benchmark::State& State, const char* Name) {
  const std::string path = Input(Name);
  if (!Exists(State, path)) return;
  for (auto _ : State) {
    TAdapter a;
    a.LoadFromFile(path);
    benchmark::DoNotOptimize(a.Bitmap.ScanLine(0));
  }
}
void BM_HeicDecode(benchmark::State& State) { BM_HeifDecode<THeicImage>(State, "photo.heic"); }
void BM_AvifDecode(benchmark::State& State) { BM_HeifDecode<TAvifImage>(State, "photo.avif"); }
BENCHMARK(BM_HeicDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AvifDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hand-over alone, for a decoded 6000x4000 picture.
TBitmap Photo() {
  TBitmap b;
  b.SetPixelFormat(pf32bit);
  b.SetSize(6000, 4000);
  // Each row is filled with the low byte of its number, so rows 0 and 256 are both 0. At 4 bytes a
  // pixel a row takes 24000 bytes, and the whole picture 96 MB.
  for (int32_t y = 0; y < b.Height(); ++y) std::memset(b.ScanLine(y), y & 0xFF, size_t(b.Width()) * 4);
  return b;
}

void BM_HandOverBmpStream(benchmark::State& State) {
  const TBitmap b = Photo();
  for (auto _ : State) {
    TMultiImage images;
    HandOverThroughBmp(b, images);
    benchmark::DoNotOptimize(images.Bits());
  }
}
BENCHMARK(BM_HandOverBmpStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uses the same bitmap and a new multi-image per pass as BM_HandOverBmpStream, so the difference
// between the two is the price of the BMP detour.
void BM_HandOverDirect(benchmark::State& State) {
  const TBitmap b = Photo();
  for (auto _ : State) {
    TMultiImage images;
    HandOverDirect(b, images);
    benchmark::DoNotOptimize(images.Bits());
  }
}
BENCHMARK(BM_HandOverDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole row as the window runs it.
void BM_DocumentLoad(benchmark::State& State, const char* Name) {
  const std::string path = Input(Name);
  if (!Exists(State, path)) return;
  // The document is created and destroyed in each pass, so both are part of the time and no
  // decoded picture carries over.
  for (auto _ : State) {
    TImageDocument doc;
    doc.FLastFile = path;
    if (!doc.LoadCurrentFile().Loaded()) State.SkipWithError("not loaded");
  }
}
BENCHMARK_CAPTURE(BM_DocumentLoad, webp_lossy, "photo-lossy.webp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DocumentLoad, webp_lossless, "photo-lossless.webp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DocumentLoad, heic, "photo.heic")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DocumentLoad, avif, "photo.avif")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
