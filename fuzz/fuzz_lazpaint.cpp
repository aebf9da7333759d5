// In-memory fuzz target for the LazPaint reader: reads the bytes (whole
// picture and thumbnail only), writes every picture it got back in both
// block kinds and reads that again. Reader errors are ordinary outcomes; a
// crash, a sanitizer report or a round trip that changes pixels is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "engine/streams.h"
#include "fuzz/fuzz_support.h"
#include "raster2/lazpaint.h"

namespace {

constexpr int64_t MaxRoundTripPixels = 512 * 512;

[[noreturn]] void Fault(const char* What) { fuzz::Fault("fuzz_lazpaint", What); }

bool Read(const std::vector<uint8_t>& Data, bool ThumbnailOnly, TRasterBitmap& Bitmap) {
  try {
    TMemoryStream in(Data);
    TRasterReaderLazPaint reader;
    reader.ThumbnailOnly = ThumbnailOnly;
    reader.ImageRead(in, Bitmap);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::vector<uint8_t> bytes(Data, Data + Size);
  for (bool thumbnailOnly : {false, true}) {
    TRasterBitmap picture;
    if (!Read(bytes, thumbnailOnly, picture) || picture.NbPixels() > MaxRoundTripPixels) continue;
    picture.ClearTransparentPixels();
    for (uint32_t compression : {2u, 1u}) {
      TRasterWriterLazPaint writer;
      writer.Compression = compression;
      TMemoryStream out;
      writer.ImageWrite(out, picture);
      TRasterBitmap back;
      if (!Read(out.Data(), false, back)) Fault("a written file does not read back");
      if (back.Width() != picture.Width() || back.Height() != picture.Height()) Fault("round trip changed the size");
      for (int32_t y = 0; y < back.Height(); ++y)
        for (int32_t x = 0; x < back.Width(); ++x)
          if (!(back.Pixel(x, y) == picture.Pixel(x, y))) Fault("round trip changed a pixel");
    }
  }
  return 0;
}
