/*
 * Reduces or enlarges a bitmap with a separable filter, and carries bitmaps to and from PNG
 * through the image engine. Resampling builds a table of weighted source positions for each axis,
 * runs the horizontal pass into a float buffer and the vertical pass from there into a new bitmap.
 * The PNG functions copy rows between the bitmap and a temporary engine image, which they free on
 * success and on failure. Rows are reached through Scanline throughout, so either line order
 * works.
 */
#include "raster2/raster_engine_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/conversion.h"
#include "engine/file_format.h"
#include "engine/image_data.h"
#include "engine/resampling.h"

// Mitchell-filtered reduction, colours weighted by alpha so that transparent
// pixels do not darken the edges.
TRasterBitmap ResampleMitchell(const TRasterBitmap& Src, int32_t NewWidth, int32_t NewHeight) {
  struct TTap {
    int32_t Pos;
    float Weight;
  };
  // Lists, for each destination pixel, the source pixels that contribute. Going from 100 to 50
  // gives scale 2 and support 4; pixel 0 has its centre at 0.5 and looks at positions -4 to 5.
  auto taps = [](int32_t SrcSize, int32_t DstSize) {
    std::vector<std::vector<TTap>> table(static_cast<size_t>(DstSize));
    const float scale = float(SrcSize) / float(DstSize);
    const float support = 2.0f * std::max(scale, 1.0f);
    // When reducing, the kernel is stretched to cover all the source pixels that merge; when
    // enlarging it keeps its own width.
    const float step = std::max(scale, 1.0f);
    for (int32_t d = 0; d < DstSize; ++d) {
      const float center = (d + 0.5f) * scale - 0.5f;
      const int32_t lo = int32_t(std::floor(center - support)), hi = int32_t(std::ceil(center + support));
      float total = 0;
      for (int32_t s = lo; s <= hi; ++s) {
        const float w = SamplingKernels[sfMitchell].Function((float(s) - center) / step);
        if (w == 0) continue;
        // Positions outside the picture repeat the edge pixel, so one position can occur several
        // times in a list.
        table[size_t(d)].push_back({std::clamp(s, 0, SrcSize - 1), w});
        total += w;
      }
      // Makes the weights sum to 1, so an evenly coloured area keeps its value.
      if (total != 0)
        for (TTap& t : table[size_t(d)]) t.Weight /= total;
    }
    return table;
  };
  const auto xs = taps(Src.Width(), NewWidth), ys = taps(Src.Height(), NewHeight);
  // Horizontal pass into premultiplied floats, then vertical.
  std::vector<float> mid(size_t(NewWidth) * Src.Height() * 4);
  for (int32_t y = 0; y < Src.Height(); ++y) {
    const TRasterPixel* row = Src.Scanline(y);
    float* out = mid.data() + size_t(y) * NewWidth * 4;
    for (int32_t x = 0; x < NewWidth; ++x, out += 4) {
      float acc[4] = {0, 0, 0, 0};
      for (const TTap& t : xs[size_t(x)]) {
        const TRasterPixel p = row[t.Pos];
        // Colours are summed multiplied by alpha and divided by it at the end. Equal parts of
        // opaque red 200 and a transparent pixel give 25500 / 127.5 = 200, not 100.
        const float a = p.alpha * t.Weight;
        acc[0] += p.blue * a;
        acc[1] += p.green * a;
        acc[2] += p.red * a;
        acc[3] += a;
      }
      std::copy(acc, acc + 4, out);
    }
  }
  TRasterBitmap dst(NewWidth, NewHeight);
  for (int32_t y = 0; y < NewHeight; ++y) {
    TRasterPixel* row = dst.Scanline(y);
    for (int32_t x = 0; x < NewWidth; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (const TTap& t : ys[size_t(y)]) {
        const float* p = mid.data() + (size_t(t.Pos) * NewWidth + size_t(x)) * 4;
        for (int k = 0; k < 4; ++k) acc[k] += p[k] * t.Weight;
      }
      // The kernel has negative parts, so sums can leave the range 0 to 255.
      const float a = std::clamp(acc[3], 0.0f, 255.0f);
      // Such an alpha would round to 0. The pixel stays transparent, as the new bitmap started,
      // and the division below never sees zero.
      if (a < 0.5f) continue;
      auto channel = [&](float v) { return uint8_t(std::clamp(std::lround(v / a), 0L, 255L)); };
      row[x] = TRasterPixel{channel(acc[0]), channel(acc[1]), channel(acc[2]), uint8_t(std::lround(a))};
    }
  }
  return dst;
}

void WriteEnginePng(TStream& Stream, const TRasterBitmap& Bitmap) {
  TImageData image;
  InitImage(image);
  if (!NewImage(Bitmap.Width(), Bitmap.Height(), ifA8R8G8B8, image)) throw ERasterError("Cannot create the PNG image");
  for (int32_t y = 0; y < Bitmap.Height(); ++y)
    std::memcpy(image.Bits + size_t(y) * Bitmap.Width() * 4, Bitmap.Scanline(y), size_t(Bitmap.Width()) * 4);
  bool ok = false;
  try {
    ok = SaveImageToStream(".png", Stream, image);
  } catch (...) {
    FreeImage(image);
    throw;
  }
  FreeImage(image);
  if (!ok) throw ERasterError("Cannot write the PNG image");
}

void ReadEnginePng(TStream& Stream, TRasterBitmap& Bitmap) {
  TImageData image;
  InitImage(image);
  struct TFree {
    TImageData& Image;
    ~TFree() { FreeImage(Image); }
  } release{image};
  if (!LoadImageFromStream(Stream, image) || !ConvertToFormat(image, ifA8R8G8B8))
    throw ERasterError("Invalid PNG image");
  // Built apart and moved in at the end, so a failed read leaves Bitmap unchanged. The line order
  // is carried over, while Caption and the resolution return to their defaults.
  TRasterBitmap result(image.Width, image.Height, Bitmap.LineOrder());
  for (int32_t y = 0; y < image.Height; ++y)
    std::memcpy(result.Scanline(y), image.Bits + size_t(y) * image.Width * 4, size_t(image.Width) * 4);
  Bitmap = std::move(result);
}
