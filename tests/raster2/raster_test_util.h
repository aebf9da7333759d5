// Helpers the second engine's tests share.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/streams.h"
#include "raster2/raster_formats.h"

namespace rastertest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& Path, const Bytes& Data) {
  std::ofstream f(Path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
}

inline std::string DataPath(const std::string& Rel) {
  return std::string(ORVALIS_TEST_DATA) + "/" + Rel;
}

// A fresh directory under the build's temporary folder, removed with its files.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  std::string Path(const std::string& Name) const { return FDir + "/" + Name; }

 private:
  std::string FDir;
};

// Registers the second engine's formats once per test program.
class TRegisteredFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterRaster2Formats(); }
};

// A w x h picture with a distinct colour per pixel and the given alpha.
inline TRasterBitmap Pattern(int32_t W, int32_t H, uint8_t Alpha = 255) {
  TRasterBitmap b(W, H);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      b.Pixel(x, y) = TRasterPixel{uint8_t(x * 7 + y), uint8_t(y * 13), uint8_t(x * 3 + y * 5), Alpha};
  return b;
}

inline bool SamePixels(const TRasterBitmap& A, const TRasterBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height()) return false;
  for (int32_t y = 0; y < A.Height(); ++y)
    for (int32_t x = 0; x < A.Width(); ++x)
      if (!(A.Pixel(x, y) == B.Pixel(x, y))) return false;
  return true;
}

}  // namespace rastertest
