// corpus-decode FILE OUT.rgba: decodes FILE through the engine's registry and
// writes image 0 as a "WxH" line followed by 8-bit RGBA pixels, rows top down.
// Exit status: 0 decoded, 1 refused or failed, 2 usage. Used by
// scripts/check_corpus.py to compare with reference decodes.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"

namespace {

// Pixel accessors as a fallback where the whole-image conversion refuses.
void ToRgbaByAccessors(const TImageData& Image, std::vector<uint8_t>& Out) {
  for (int32_t y = 0; y < Image.Height; ++y)
    for (int32_t x = 0; x < Image.Width; ++x) {
      TPixel32 p = GetImagePixel32(Image, x, y);
      Out.insert(Out.end(), {p.R, p.G, p.B, p.A});
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corpus-decode FILE OUT.rgba\n");
    return 2;
  }
  TDynImageDataArray images;
  try {
    if (!LoadImagesFromFile(argv[1], images) || images.empty()) {
      std::fprintf(stderr, "not decoded: %s\n", DetectFileFormat(argv[1]).empty() ? "no format recognises the file"
                                                                                    : "the format refused it");
      FreeImagesInArray(images);
      return 1;
    }
    TImageData& img = images[0];
    std::vector<uint8_t> rgba;
    rgba.reserve(size_t(img.Width) * size_t(img.Height) * 4);
    TImageData argb;
    InitImage(argb);
    bool converted = false;
    try {
      converted = CloneImage(img, argb) && ConvertToFormat(argb, ifA8R8G8B8);
    } catch (const std::exception&) {
      converted = false;
    }
    if (converted) {
      const uint8_t* p = argb.Bits;
      for (int64_t i = 0; i < int64_t(argb.Width) * argb.Height; ++i, p += 4) rgba.insert(rgba.end(), {p[2], p[1], p[0], p[3]});
    } else {
      if (FindDescriptor(img.Format)->IsSpecial) throw EImagingError("cannot convert " + GetFormatName(img.Format));
      ToRgbaByAccessors(img, rgba);
    }
    FreeImage(argb);
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      FreeImagesInArray(images);
      return 2;
    }
    std::fprintf(f, "%dx%d\n", img.Width, img.Height);
    std::fwrite(rgba.data(), 1, rgba.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "%s %dx%d %s, %zu image(s)\n", DetectFileFormat(argv[1]).c_str(), img.Width, img.Height,
                 GetFormatName(img.Format).c_str(), images.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    FreeImagesInArray(images);
    return 1;
  }
  FreeImagesInArray(images);
  return 0;
}
