// In-memory fuzz target for the engine's format registry: detects the
// format of the bytes, loads every image, converts each to 32-bit ARGB and
// back, saves the pictures in every format that can write and reads each
// saved file back with the format that wrote it. Refusals and engine
// exceptions are ordinary outcomes; a crash, a sanitizer report, an invalid
// image from a successful load or a foreign exception is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/stream_resample.h"
#include "fuzz/fuzz_support.h"

namespace {

// One input has to stay fast: bigger pictures are still loaded and converted
// to ARGB, but neither converted back nor saved.
constexpr int64_t MaxWorkPixels = 256 * 256;
constexpr int64_t MaxArgbPixels = 2048 * 2048;
constexpr size_t MaxSavedImages = 8;

bool IsSmall(const TImageData& Image, int64_t Limit) {
  return int64_t(Image.Width) * Image.Height <= Limit;
}

[[noreturn]] void Fault(const char* What) { fuzz::Fault("fuzz_engine_load", What); }

using fuzz::Tolerate;

void ConvertRoundTrip(const TImageData& Image) {
  if (!IsSmall(Image, MaxArgbPixels)) return;
  TImageData argb;
  InitImage(argb);
  Tolerate([&] {
    if (!CloneImage(Image, argb) || !ConvertToFormat(argb, ifA8R8G8B8)) return;
    if (argb.Format != ifA8R8G8B8 || !TestImage(argb)) Fault("conversion to ARGB gave an invalid image");
    if (IsSmall(Image, MaxWorkPixels) && ConvertToFormat(argb, Image.Format) && !TestImage(argb))
      Fault("conversion back from ARGB gave an invalid image");
  });
  FreeImage(argb);
}

void SaveEverywhere(const TDynImageDataArray& Images) {
  TDynImageDataArray small;
  for (const TImageData& img : Images)
    if (small.size() < MaxSavedImages && IsSmall(img, MaxWorkPixels)) small.push_back(img);  // shallow
  if (small.empty()) return;
  for (int32_t i = 0; i < FormatCount(); ++i) {
    TImageFileFormat* format = FormatAt(i);
    if (!format->HasFeature(CanSave)) continue;
    TMemoryStream out;
    bool saved = false;
    Tolerate([&] { saved = format->SaveToStream(out, small, false); });
    if (!saved || out.Size() == 0) continue;
    // What an encoder writes is input for its decoder too.
    TDynImageDataArray back;
    Tolerate([&] {
      out.SetPosition(0);
      if (format->LoadFromStream(out, back))
        for (const TImageData& img : back)
          if (!TestImage(img)) Fault("reloading a saved file gave an invalid image");
    });
    FreeImagesInArray(back);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TDynImageDataArray images;
  Tolerate([&] {
    TMemoryStream in(std::vector<uint8_t>(Data, Data + Size));
    if (DetectStreamFormat(in).empty()) return;
    in.SetPosition(0);
    if (!LoadImagesFromStream(in, images)) return;
    for (const TImageData& img : images)
      if (!TestImage(img)) Fault("a successful load returned an invalid image");
  });
  for (const TImageData& img : images) ConvertRoundTrip(img);
  SaveEverywhere(images);
  FreeImagesInArray(images);
  // Loaded again as for a resize: readers that stream their rows into the
  // resampler (JPEG, PNG, TIFF, PNM) take another way through the data.
  SetStreamResizeHint([Size](int32_t, int32_t, TStreamTarget& Target) {
    Target = {int32_t(Size % 7 + 3), int32_t(Size % 5 + 2), int32_t(Size % 4)};
    return true;
  });
  Tolerate([&] {
    TMemoryStream in(std::vector<uint8_t>(Data, Data + Size));
    if (DetectStreamFormat(in).empty()) return;
    in.SetPosition(0);
    if (!LoadImagesFromStream(in, images)) return;
    for (const TImageData& img : images)
      if (!TestImage(img)) Fault("a streamed load returned an invalid image");
  });
  SetStreamResizeHint({});
  FreeImagesInArray(images);
  return 0;
}
