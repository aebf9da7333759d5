// Helpers the second engine's tests share: pictures made from a pattern,
// logical comparison whatever the line order, and failure texts.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/streams.h"
#include "raster2/raster_bitmap.h"

namespace raster2test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string DataPath(const std::string& Name) {
  return std::string(ORVALIS_TEST_DATA) + "/" + Name;
}

// A picture whose pixel (x, y) is Pattern(x, y); alpha-0 pixels are stored
// as the all-zero value, as every load leaves them.
inline TRasterBitmap MakeBitmap(int32_t W, int32_t H, const std::function<TRasterPixel(int32_t, int32_t)>& Pattern,
                                TRasterLineOrder Order = rloTopToBottom) {
  TRasterBitmap b(W, H, Order);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      TRasterPixel p = Pattern(x, y);
      b.Pixel(x, y) = p.alpha ? p : RasterTransparent;
    }
  return b;
}

// Number of logical pixels that differ (or -1 when the sizes differ).
inline int64_t CountDifferences(const TRasterBitmap& A, const TRasterBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height()) return -1;
  int64_t n = 0;
  for (int32_t y = 0; y < A.Height(); ++y)
    for (int32_t x = 0; x < A.Width(); ++x) n += !(A.Pixel(x, y) == B.Pixel(x, y));
  return n;
}

// The text of the EImagingError that Action raises ("" when none).
inline std::string ErrorText(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EImagingError& e) {
    return e.Message();
  }
  return std::string();
}

}  // namespace raster2test
