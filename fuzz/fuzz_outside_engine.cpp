// In-memory fuzz target for the decoders that live outside the image engine:
// every input goes through libheif (HEIC/AVIF adapter), the registry's WebP
// and AVIF readers, the WebP and AVIF animation decoders, libjxl (pixels and
// JPEG reconstruction), SVG rendering, and OpenEXR, OpenJPEG and LibRaw.
// Refusals are ordinary outcomes; a crash, a sanitizer report or a foreign
// exception is a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "engine/streams.h"
#include "raster2/avif_format.h"
#include "raster2/jxl_file.h"
#include "raster2/svg_render.h"
#include "raster2/webp_format.h"

void FuzzHeifAdapter(const uint8_t* Data, size_t Size);     // fuzz_outside_engine_heif.cpp
void FuzzLibraryFormats(const uint8_t* Data, size_t Size);  // fuzz_outside_engine_heif.cpp

namespace {

template <class Action>
void Expect(Action&& Run) {
  try {
    Run();
  } catch (const ERasterError&) {
  } catch (const EImagingError&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "foreign exception: %s\n", e.what());
    std::abort();
  }
}

void ReadWith(TFPCustomImageReader& Reader, const uint8_t* Data, size_t Size) {
  Expect([&] {
    TMemoryStream stream(std::vector<uint8_t>(Data, Data + Size));
    if (!Reader.CheckContents(stream)) return;
    TRasterBitmap bitmap;
    Reader.ImageRead(stream, bitmap);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzHeifAdapter(Data, Size);
  FuzzLibraryFormats(Data, Size);
  TRasterReaderWebP webp;
  ReadWith(webp, Data, Size);
  TRasterReaderAvif avif;
  ReadWith(avif, Data, Size);
  Expect([&] {
    std::vector<TRasterBitmap> frames;
    std::vector<int32_t> delays;
    if (Size >= 12 && std::equal(Data + 8, Data + 12, "WEBP")) WebPLoadAnimation(Data, Size, frames, delays);
  });
  Expect([&] {
    std::vector<TRasterBitmap> frames;
    std::vector<int32_t> delays;
    std::string warning;
    if (Size >= 12 && std::equal(Data + 4, Data + 8, "ftyp")) AvifLoadAnimation(Data, Size, frames, delays, warning);
  });
  Expect([&] {
    TJxlPicture picture;
    JxlDecode(Data, Size, picture);
  });
  Expect([&] {
    std::vector<uint8_t> jpeg;
    if (IsJxlSignature(Data, Size)) JxlReconstructJpeg(Data, Size, jpeg);
  });
  Expect([&] {
    TMemoryStream stream(std::vector<uint8_t>(Data, Data + Size));
    TRasterBitmap bitmap;
    std::string note;
    RenderSvg(stream, bitmap, note);
  });
  return 0;
}
