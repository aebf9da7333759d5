// LazPaint write and read (RLE and compressed blocks) beside our PNG write and
// read of the same 6000x4000 photo, and the flattening of a four-layer
// 4000x3000 Paint.NET document. Inputs: ORVALIS_PERF_DIR (default
// /tmp/perf-in, made by the perf inputs script) must hold photo.png.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "engine/streams.h"
#include "raster2/lazpaint.h"
#include "raster2/paintdotnet.h"
#include "raster2/raster_engine_image.h"

namespace {

// Times LazPaint and PNG writing and reading on one shared photo, and the flattening and blending
// of a layered document cut from that photo. Photo() and FourLayers() build their result on the
// first call and keep it in a function-local static, so whichever benchmark runs first pays for
// the loading before its timed loop starts. A null from either one means the photo could not be
// read, and the caller then skips itself with an error. The read benchmarks encode the photo first
// and decode from memory, so their loops don't touch the disk.
const TRasterBitmap* Photo() {
  static TRasterBitmap* photo = [] {
    const char* dir = std::getenv("ORVALIS_PERF_DIR");
    const std::string path = std::string(dir ? dir : "/tmp/perf-in") + "/photo.png";
    auto* b = new TRasterBitmap();
    try {
      TFileStream s(path, fmOpenRead);
      ReadEnginePng(s, *b);
    } catch (const std::exception&) {
      // The bitmap is allocated before the file is opened, so a failed read has to free it here.
      // The null becomes the value of the static, so later calls get it at once and don't try the
      // file again.
      delete b;
      return static_cast<TRasterBitmap*>(nullptr);
    }
    return b;
  }();
  return photo;
}

// The stream dies on return, so the bytes leave as a vector of their own. LazPaintWrite therefore
// times that hand-out along with the encoding.
std::vector<uint8_t> Written(const TRasterBitmap& B, uint32_t Compression) {
  TMemoryStream s;
  TRasterWriterLazPaint w;
  w.Compression = Compression;
  w.ImageWrite(s, B);
  return s.Data();
}

void LazPaintWrite(benchmark::State& State, uint32_t Compression) {
  const TRasterBitmap* photo = Photo();
  if (!photo) return State.SkipWithError("photo.png not found");
  size_t size = 0;
  // The size is used after the loop for the "bytes" counter, which lets a change in compression
  // show up beside a change in speed.
  for (auto _ : State) size = Written(*photo, Compression).size();
  State.counters["bytes"] = double(size);
}

void LazPaintRead(benchmark::State& State, uint32_t Compression) {
  const TRasterBitmap* photo = Photo();
  if (!photo) return State.SkipWithError("photo.png not found");
  // Encoding is done once, ahead of the loop; the compression value shapes this file, while the
  // reader gets nothing but the stream.
  const std::vector<uint8_t> file = Written(*photo, Compression);
  for (auto _ : State) {
    TMemoryStream s(file);
    // A new bitmap in each pass puts the allocation and release of its pixels into the measured
    // time.
    TRasterBitmap b;
    TRasterReaderLazPaint().ImageRead(s, b);
    benchmark::DoNotOptimize(b.Data());
  }
}

void BM_LazPaintWriteRle(benchmark::State& S) {
  LazPaintWrite(S, 2);
}
void BM_LazPaintReadRle(benchmark::State& S) {
  LazPaintRead(S, 2);
}
void BM_LazPaintWriteCompressed(benchmark::State& S) {
  LazPaintWrite(S, 1);
}
void BM_LazPaintReadCompressed(benchmark::State& S) {
  LazPaintRead(S, 1);
}

void BM_PngWrite(benchmark::State& State) {
  const TRasterBitmap* photo = Photo();
  if (!photo) return State.SkipWithError("photo.png not found");
  size_t size = 0;
  for (auto _ : State) {
    TMemoryStream s;
    WriteEnginePng(s, *photo);
    size = s.Data().size();
  }
  State.counters["bytes"] = double(size);
}

void BM_PngRead(benchmark::State& State) {
  const TRasterBitmap* photo = Photo();
  if (!photo) return State.SkipWithError("photo.png not found");
  TMemoryStream png;
  // The input is the photo written again by our own writer, not photo.png itself, so this decodes
  // the same kind of data that BM_PngWrite produces.
  WriteEnginePng(png, *photo);
  for (auto _ : State) {
    TMemoryStream s(png.Data());
    TRasterBitmap b;
    ReadEnginePng(s, b);
    benchmark::DoNotOptimize(b.Data());
  }
}

// Four 4000x3000 layers cut from the photo: normal, multiply, screen at
// opacity 200, and overlay over half-transparent pixels.
TPaintDotNetFile* FourLayers() {
  static TPaintDotNetFile* doc = [] {
    const TRasterBitmap* photo = Photo();
    if (!photo) return static_cast<TPaintDotNetFile*>(nullptr);
    const int32_t w = 4000, h = 3000;
    std::vector<TPaintDotNetLayer> layers(4);
    const TBlendOperation ops[] = {boTransparent, boMultiply, boScreen, boOverlay};
    for (int32_t i = 0; i < 4; ++i) {
      TRasterBitmap b(w, h);
      for (int32_t y = 0; y < h; ++y) {
        // Each layer's window moves 500 pixels right and 300 down from the one before. The last
        // starts at (1500, 900) and ends at (5500, 3900), so the photo has to be at least that
        // large.
        const TRasterPixel* src = photo->Scanline(y + i * 300) + i * 500;
        TRasterPixel* dst = b.Scanline(y);
        for (int32_t x = 0; x < w; ++x) {
          dst[x] = src[x];
          // The top layer fades in from left to right: alpha is 0 at x = 0, 127 at x = 2000 and
          // 254 at x = 3999.
          if (i == 3) dst[x].alpha = uint8_t(x * 255 / w);
        }
      }
      layers[size_t(i)].Pixels = std::move(b);
      layers[size_t(i)].Blend = ops[i];
      layers[size_t(i)].Opacity = i == 2 ? 200 : 255;
    }
    TMemoryStream s;
    // The document goes through a written file and back, so the benchmarks work on layers in the
    // state that loading leaves them in.
    WritePaintDotNet(s, w, h, layers, TRasterBitmap());
    // Writing leaves the position behind the last byte, so the stream is rewound before it is
    // read.
    s.SetPosition(0);
    auto* d = new TPaintDotNetFile();
    d->LoadFromStream(s);
    return d;
  }();
  return doc;
}

void BM_FlattenFourLayers4000x3000(benchmark::State& State) {
  TPaintDotNetFile* doc = FourLayers();
  if (!doc) return State.SkipWithError("photo.png not found");
  for (auto _ : State) {
    TRasterBitmap flat = doc->ComputeFlatImage();
    benchmark::DoNotOptimize(flat.Data());
  }
}

// One layer blended onto an existing picture, without the allocation.
void BM_BlendOneLayer4000x3000(benchmark::State& State) {
  TPaintDotNetFile* doc = FourLayers();
  if (!doc) return State.SkipWithError("photo.png not found");
  TRasterBitmap base = doc->GetLayerBitmapCopy(0);
  // The benchmark argument is the layer index. Layer 0 serves as the base, so the registration
  // passes 1, 2 and 3: multiply, screen and overlay.
  const TRasterBitmap layer = doc->GetLayerBitmapCopy(int32_t(State.range(0)));
  const TBlendOperation op = doc->BlendOperation(int32_t(State.range(0)));
  for (auto _ : State) {
    // The base is not restored between passes, so the second pass blends onto the result of the
    // first. Copying it back would add its own cost to the time.
    BlendLayer(base, layer.Data(), doc->LayerOpacity(int32_t(State.range(0))), op);
    benchmark::DoNotOptimize(base.Data());
  }
}

}  // namespace

// A fixed count of three passes replaces the library's own search for an iteration count, which
// keeps these slow cases short.
BENCHMARK(BM_PngWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PngRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LazPaintWriteRle)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LazPaintReadRle)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LazPaintWriteCompressed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LazPaintReadCompressed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FlattenFourLayers4000x3000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BlendOneLayer4000x3000)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);
