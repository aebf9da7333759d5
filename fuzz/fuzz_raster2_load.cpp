// In-memory fuzz target for the second raster engine's load path: detects
// the format of the bytes by content, loads them through the registry's
// reader, and writes small results back through the PNG writer and reader.
// Reader failures are ordinary outcomes; a crash, a sanitizer report or a
// bitmap whose size disagrees with its memory is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "engine/streams.h"
#include "fuzz/fuzz_support.h"
#include "raster2/raster_formats.h"
#include "raster2/raster_openraster.h"
#include "raster2/raster_png.h"

namespace {

constexpr int64_t MaxWorkPixels = 256 * 256;
constexpr size_t MaxFrames = 8;

[[noreturn]] void Fault(const char* What) { fuzz::Fault("fuzz_raster2_load", What); }

using fuzz::Tolerate;

void CheckBitmap(const TRasterBitmap& B) {
  if (B.Width() < 0 || B.Height() < 0 || (B.NbPixels() > 0 && !B.Data())) Fault("a load gave an inconsistent bitmap");
}

void RoundTrip(const TRasterBitmap& B) {
  if (B.Empty() || B.NbPixels() > MaxWorkPixels) return;
  Tolerate([&] {
    TMemoryStream out;
    TRasterWriterPNG writer;
    writer.ImageWrite(out, B);
    out.SetPosition(0);
    TRasterBitmap back;
    TRasterReaderPNG reader;
    reader.ImageRead(out, back);
    if (back.Width() != B.Width() || back.Height() != B.Height()) Fault("a PNG written and read back changed size");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool registered = [] {
    RegisterRaster2Formats();
    RegisterOpenRasterFormat();
    return true;
  }();
  (void)registered;
  TRasterBitmap bitmap;
  bool loaded = false;
  Tolerate([&] {
    TMemoryStream in(std::vector<uint8_t>(Data, Data + Size));
    const TRasterImageFormat format = GuessImageFormat(&in, std::string());
    if (format == TRasterImageFormat::ifUnknown || !HasFormatReader(format)) return;
    std::unique_ptr<TFPCustomImageReader> reader = NewFormatReader(format);
    LoadRasterBitmap(bitmap, in, *reader);
    loaded = true;
    CheckBitmap(bitmap);
    // The frames of an animated PNG decode on their own.
    if (auto* png = dynamic_cast<TRasterReaderPNG*>(reader.get()))
      for (size_t i = 0; i < png->Frames.size() && i < MaxFrames; ++i)
        Tolerate([&] {
          if (int64_t(png->Frames[i].Width) * png->Frames[i].Height > MaxWorkPixels) return;
          TRasterBitmap frame;
          png->DecodeFrame(i, frame);
          CheckBitmap(frame);
        });
  });
  if (loaded) RoundTrip(bitmap);
  return 0;
}
