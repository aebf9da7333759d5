// PNG decoding and encoding of a 2000x1500 RGB picture with photo-like
// noise, written with the adaptive filter so that the decoder meets every
// filter type; plus TIFF LZW for comparison of the I/O paths.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/file_format.h"
#include "engine/formats/png.h"

namespace {

// Times PNG decoding, PNG encoding and TIFF decoding of one synthetic picture that Picture()
// computes from a fixed seed, so runs can be compared. Encoded() turns it into file bytes under
// temporarily changed options, and the decode benchmarks keep those bytes in a static. Throughput
// is given in raw pixel bytes, not in bytes of the compressed file.
TImageData Picture() {
  TImageData img;
  InitImage(img);
  NewImage(2000, 1500, ifR8G8B8, img);
  uint32_t seed = 12345;
  for (int32_t y = 0; y < img.Height; ++y)
    for (int32_t x = 0; x < img.Width; ++x) {
      // The generator wraps at 32 bits by design. Its high bits are used below because the low
      // bits of such a generator repeat after short periods.
      seed = seed * 1664525u + 1013904223u;
      uint8_t* p = img.Bits + (size_t(y) * size_t(img.Width) + size_t(x)) * 3;
      // The cast wraps instead of clamping: at x = 1999 the gradient is 249, and noise of 15 makes
      // 264, which is stored as 8.
      p[0] = uint8_t(x / 8 + (seed >> 28));
      p[1] = uint8_t(y / 6 + ((seed >> 24) & 7));
      p[2] = uint8_t((x + y) / 14);
    }
  return img;
}

std::vector<uint8_t> Encoded(const char* Ext) {
  TImageData img = Picture();
  // The options are shared by the whole engine, so they are pushed and popped around the save;
  // otherwise BM_PngEncode would depend on whether a decode benchmark ran first.
  PushOptions();
  SetOption(ImagingPNGPreFilter, 6);
  TMemoryStream s;
  SaveImageToStream(Ext, s, img);
  PopOptions();
  FreeImage(img);
  return s.Data();
}

void BM_PngDecode(benchmark::State& State) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps the encoding to one run.
  static const std::vector<uint8_t> data = Encoded("png");
  for (auto _ : State) {
    TMemoryStream s(data);
    TImageData img;
    InitImage(img);
    LoadImageFromStream(s, img);
    benchmark::DoNotOptimize(img.Bits);
    FreeImage(img);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * 2000 * 1500 * 3);
}
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond);

void BM_PngEncode(benchmark::State& State) {
  TImageData img = Picture();
  for (auto _ : State) {
    TMemoryStream s;
    SaveImageToStream("png", s, img);
    benchmark::DoNotOptimize(s.Data().data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * img.Size);
  FreeImage(img);
}
BENCHMARK(BM_PngEncode)->Unit(benchmark::kMillisecond);

void BM_TiffLzwDecode(benchmark::State& State) {
  static const std::vector<uint8_t> data = Encoded("tif");
  for (auto _ : State) {
    TMemoryStream s(data);
    TImageData img;
    InitImage(img);
    LoadImageFromStream(s, img);
    benchmark::DoNotOptimize(img.Bits);
    FreeImage(img);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * 2000 * 1500 * 3);
}
BENCHMARK(BM_TiffLzwDecode)->Unit(benchmark::kMillisecond);

}  // namespace
