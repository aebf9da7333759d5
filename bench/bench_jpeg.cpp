// JPEG loading through the engine against libjpeg-turbo alone on the same
// data: the engine's overhead is its I/O source, the image allocation and
// the registry. Uses /tmp/perf-in/photo.jpg when it is there (see
// ../shared/perf/make-inputs.sh), else a synthetic 3000x2000 picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "engine/file_format.h"
#include "engine/memory.h"

namespace {

std::vector<uint8_t> JpegInput() {
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen("/tmp/perf-in/photo.jpg", "rb")) {
      uint8_t buf[1 << 16];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
      std::fclose(f);
      if (!bytes.empty()) return bytes;
    }
    TImageData img;
    InitImage(img);
    NewImage(3000, 2000, ifR8G8B8, img);
    for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t((i % 9000) / 37 + ((i * 7919) & 15));
    TMemoryStream s;
    SaveImageToStream("jpg", s, img);
    FreeImage(img);
    return s.Data();
  }();
  return data;
}

void BM_JpegLoadEngine(benchmark::State& State) {
  std::vector<uint8_t> data = JpegInput();
  for (auto _ : State) {
    TMemoryStream s(data);
    TImageData img;
    InitImage(img);
    LoadImageFromStream(s, img);
    benchmark::DoNotOptimize(img.Bits);
    FreeImage(img);
  }
}
BENCHMARK(BM_JpegLoadEngine)->Unit(benchmark::kMillisecond);

// The same decode with the library's own memory source, into a block of the
// same allocator, with the same output layout and settings.
void BM_JpegLoadLibjpegAlone(benchmark::State& State) {
  std::vector<uint8_t> data = JpegInput();
  for (auto _ : State) {
    jpeg_decompress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    const size_t stride = size_t(info.output_width) * 3;
    uint8_t* bits = static_cast<uint8_t*>(AllocZeroed(stride * info.output_height));
    JSAMPROW rows[16];
    while (info.output_scanline < info.output_height) {
      JDIMENSION first = info.output_scanline;
      JDIMENSION count = std::min<JDIMENSION>(16, info.output_height - first);
      for (JDIMENSION i = 0; i < count; ++i) rows[i] = bits + (first + i) * stride;
      jpeg_read_scanlines(&info, rows, count);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    benchmark::DoNotOptimize(bits);
    FreeBlock(bits);
  }
}
BENCHMARK(BM_JpegLoadLibjpegAlone)->Unit(benchmark::kMillisecond);

}  // namespace
