// The libheif half of fuzz_outside_engine.cpp (the picture system's headers
// and the second engine's cannot share a file), and the engine formats bound
// to OpenEXR, OpenJPEG and LibRaw.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "engine/errors.h"
#include "engine/streams.h"
#include "heif/camera_raw_format.h"
#include "heif/exr_format.h"
#include "heif/heif_image.h"
#include "heif/jpeg2000_format.h"

void FuzzHeifAdapter(const uint8_t* Data, size_t Size) {
  try {
    TMemoryStream stream(std::vector<uint8_t>(Data, Data + Size));
    THeicImage image;
    image.LoadFromStream(stream);
  } catch (const EImagingError&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "foreign exception: %s\n", e.what());
    std::abort();
  }
}

namespace {

template <class Action>
void Expect(Action&& Run) {
  try {
    Run();
  } catch (const EImagingError&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "foreign exception: %s\n", e.what());
    std::abort();
  }
}

template <class TFormat>
void LoadWith(const uint8_t* Data, size_t Size) {
  Expect([&] {
    auto format = CreateFileFormat<TFormat>();
    TMemoryStream stream(std::vector<uint8_t>(Data, Data + Size));
    TDynImageDataArray images;
    format->LoadFromStream(stream, images, false);
    for (TImageData& i : images) FreeImage(i);
  });
}

}  // namespace

// Every input through each library's decoder, the RAW one for its full
// decode and for its embedded preview (LibRaw tries any content).
void FuzzLibraryFormats(const uint8_t* Data, size_t Size) {
  LoadWith<TExrFileFormat>(Data, Size);
  LoadWith<TJpeg2000FileFormat>(Data, Size);
  // Past the content test, which leaves TIFF-based RAWs to their extension.
  for (const bool preview : {false, true})
    Expect([&] {
      TDynImageDataArray images;
      DecodeCameraRaw(Data, Size, preview, 8, images);
      for (TImageData& i : images) FreeImage(i);
    });
}
