// SVG pixel export of a 1000x1000 bitmap: a million rect lines, written to a
// file in /tmp the way "Save Image Copy as" writes an ".svg" target.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <string>

#include "app/document/image_document.h"
#include "platform/bitmap.h"

namespace {

TBitmap NoiseBitmap(int32_t Width, int32_t Height) {
  TBitmap b;
  b.SetPixelFormat(pf32bit);
  b.SetSize(Width, Height);
  uint32_t x = 12345;
  for (int32_t y = 0; y < Height; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int32_t i = 0; i < b.LineSize(); ++i) row[i] = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  }
  return b;
}

void BM_ExportSvg_1000x1000(benchmark::State& State) {
  const TBitmap bitmap = NoiseBitmap(1000, 1000);
  const std::string path = "/tmp/orvalis_bench_" + std::to_string(getpid()) + "_export.svg";
  int32_t rows = 0;
  for (auto _ : State) TImageDocument::ExportSvg(path, bitmap, [&](int32_t Done, int32_t) { rows = Done; });
  benchmark::DoNotOptimize(rows);
  const int64_t fileBytes = GetFileSize(path);
  ::unlink(path.c_str());
  State.SetBytesProcessed(State.iterations() * fileBytes);
  State.counters["file_MB"] = double(fileBytes) / 1e6;
  State.counters["lines"] = 1000.0 * 1000.0 + 2.0;
}
BENCHMARK(BM_ExportSvg_1000x1000)->Unit(benchmark::kMillisecond);

}  // namespace
