// Pictures streamed row by row into the resampler (the converter's --fit and
// --resize of JPEG, PNG and TIFF) against the whole-image resize of the same
// file: within one step per channel, and bounded by the file's data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/canvas.h"
#include "engine/conversion.h"
#include "engine/file_format.h"
#include "engine/formats/jpeg.h"
#include "engine/load_limits.h"
#include "engine/memory.h"
#include "engine/row_source.h"
#include "engine/stream_resample.h"
#include "format_test_util.h"
#include "tiff_test_util.h"

namespace {

using formattest::Bytes;

// Smooth ramps with a little noise (so JPEG keeps detail), alpha varying.
TImageData Picture(int32_t W, int32_t H, TImageFormat Format) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, ifA8R8G8B8, img));
  uint32_t seed = 12345;
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int noise = int(seed >> 28) - 8;
      uint8_t* p = img.Bits + (size_t(y) * W + x) * 4;
      p[0] = uint8_t(std::clamp(x * 255 / W + noise, 0, 255));
      p[1] = uint8_t(std::clamp(y * 255 / H - noise, 0, 255));
      p[2] = uint8_t(((x / 16 + y / 16) & 1) ? 220 : 40);
      p[3] = uint8_t(std::clamp(64 + (x + y) * 191 / (W + H), 0, 255));
    }
  EXPECT_TRUE(ConvertToFormat(img, Format));
  return img;
}

// The converter's whole-image resize: 24-bit rows for the kernel filters,
// 32-bit ARGB otherwise, drawn with alpha into a transparent picture, then
// made 24-bit (gray from gray) when the source had no transparency.
TImageData WholeResize(TImageData Src, int32_t W, int32_t H, int32_t Filter) {
  const TFormatDescriptor* before = FindDescriptor(Src.Format);
  bool opaque = true;
  for (int32_t y = 0; y < Src.Height && opaque; ++y)
    for (int32_t x = 0; x < Src.Width && opaque; ++x) opaque = GetImagePixel32(Src, x, y).A == 255;
  const TImageFormat opaqueFormat =
      before->HasGrayChannel && !before->IsIndexed && before->BytesPerPixel <= 2 ? ifGray8 : ifR8G8B8;
  const bool rows = Src.Format == ifR8G8B8 && (Filter == FilterBicubic || Filter == FilterLanczos);
  if (Src.Format != ifA8R8G8B8 && !rows) {
    EXPECT_TRUE(ConvertToFormat(Src, ifA8R8G8B8));
  }
  TImageData dst;
  InitImage(dst);
  EXPECT_TRUE(NewImage(W, H, ifA8R8G8B8, dst));
  {
    std::unique_ptr<TImagingCanvas> source =
        rows ? std::make_unique<TImagingCanvas>(&Src) : std::make_unique<TFastARGB32Canvas>(&Src);
    TFastARGB32Canvas target(&dst);
    source->StretchDrawAlpha(Rect(0, 0, Src.Width, Src.Height), target, Rect(0, 0, W, H), Filter);
  }
  FreeImage(Src);
  if (opaque) {
    EXPECT_TRUE(ConvertToFormat(dst, opaqueFormat));
  }
  return dst;
}

struct THints {
  THints(int32_t W, int32_t H, int32_t Filter, bool DctScale) {
    SetStreamResizeHint([=](int32_t, int32_t, TStreamTarget& T) {
      T = {W, H, Filter};
      return true;
    });
    if (DctScale) SetJpegLoadSizeHint([=](int32_t, int32_t, int32_t& MW, int32_t& MH) {
      MW = W, MH = H;
      return true;
    });
  }
  ~THints() {
    SetStreamResizeHint({});
    SetJpegLoadSizeHint({});
  }
};

// Largest difference of any channel, both pictures taken as 32-bit ARGB.
int MaxDifference(TImageData A, TImageData B) {
  EXPECT_TRUE(ConvertToFormat(A, ifA8R8G8B8));
  EXPECT_TRUE(ConvertToFormat(B, ifA8R8G8B8));
  int worst = 0;
  if (A.Width != B.Width || A.Height != B.Height) worst = 256;
  else
    for (int32_t i = 0; i < A.Size; ++i) worst = std::max(worst, std::abs(int(A.Bits[i]) - int(B.Bits[i])));
  FreeImage(A);
  FreeImage(B);
  return worst;
}

struct TStreamCase {
  const char* Name;
  std::function<Bytes()> File;
  int32_t W, H;  // target
  int32_t Filter;
};

Bytes Saved(const char* Ext, TImageFormat Format, int32_t W = 203, int32_t H = 151) {
  TImageData img = Picture(W, H, Format);
  Bytes b = formattest::SaveAs(Ext, img);
  FreeImage(img);
  return b;
}

Bytes Cut(Bytes B, double Part) {
  B.resize(size_t(double(B.size()) * Part));
  return B;
}

// A TIFF page of 8-bit RGB rows, tiled or in strips, with an orientation.
Bytes Tiff(bool Tiled, uint16_t Orientation, uint16_t Compression) {
  TImageData img = Picture(203, 151, ifR8G8B8);
  Bytes b = tifftest::WriteTiff([&](TIFF* Tif) {
    tifftest::SetLayout(Tif, 203, 151, PHOTOMETRIC_RGB, 3, 8, Compression);
    TIFFSetField(Tif, TIFFTAG_ORIENTATION, Orientation);
    std::vector<uint8_t> rgb(size_t(img.Size));
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) rgb[i] = img.Bits[i + 2], rgb[i + 1] = img.Bits[i + 1], rgb[i + 2] = img.Bits[i];
    if (Tiled) {
      TIFFSetField(Tif, TIFFTAG_TILEWIDTH, 64);
      TIFFSetField(Tif, TIFFTAG_TILELENGTH, 32);
      std::vector<uint8_t> tile(64 * 32 * 3);
      for (uint32_t ty = 0; ty < 151; ty += 32)
        for (uint32_t tx = 0; tx < 203; tx += 64) {
          std::fill(tile.begin(), tile.end(), 0);
          for (uint32_t r = 0; r < 32 && ty + r < 151; ++r)
            for (uint32_t c = 0; c < 64 && tx + c < 203; ++c)
              std::memcpy(&tile[(r * 64 + c) * 3], &rgb[((ty + r) * 203 + tx + c) * 3], 3);
          TIFFWriteTile(Tif, tile.data(), tx, ty, 0, 0);
        }
    } else {
      TIFFSetField(Tif, TIFFTAG_ROWSPERSTRIP, 7);
      for (uint32_t y = 0; y < 151; ++y) TIFFWriteScanline(Tif, &rgb[size_t(y) * 203 * 3], y, 0);
    }
  });
  FreeImage(img);
  return b;
}

const TStreamCase StreamCases[] = {
    {"png-rgb-shrink-bicubic", [] { return Saved("png", ifR8G8B8); }, 61, 45, FilterBicubic},
    {"png-rgb-shrink-lanczos", [] { return Saved("png", ifR8G8B8); }, 61, 45, FilterLanczos},
    {"png-rgb-shrink-bilinear", [] { return Saved("png", ifR8G8B8); }, 61, 45, FilterBilinear},
    {"png-rgb-shrink-nearest", [] { return Saved("png", ifR8G8B8); }, 61, 45, FilterNearest},
    {"png-rgb-enlarge-bicubic", [] { return Saved("png", ifR8G8B8); }, 450, 333, FilterBicubic},
    {"png-rgb-enlarge-bilinear", [] { return Saved("png", ifR8G8B8); }, 450, 333, FilterBilinear},
    {"png-rgb-enlarge-nearest", [] { return Saved("png", ifR8G8B8); }, 450, 333, FilterNearest},
    {"png-rgb-one-axis-lanczos", [] { return Saved("png", ifR8G8B8); }, 203, 20, FilterLanczos},
    // Wide enough that the passes are shared out over helper threads.
    {"png-wide-shrink-bicubic", [] { return Saved("png", ifR8G8B8, 1500, 120); }, 160, 13, FilterBicubic},
    {"png-wide-enlarge-lanczos", [] { return Saved("png", ifA8R8G8B8, 1500, 120); }, 2100, 170, FilterLanczos},
    {"png-rgba-shrink-bicubic", [] { return Saved("png", ifA8R8G8B8); }, 50, 90, FilterBicubic},
    {"png-rgba-shrink-bilinear", [] { return Saved("png", ifA8R8G8B8); }, 50, 90, FilterBilinear},
    {"png-gray-shrink-lanczos", [] { return Saved("png", ifGray8); }, 70, 52, FilterLanczos},
    {"png-gray16-shrink-bicubic", [] { return Saved("png", ifGray16); }, 70, 52, FilterBicubic},
    {"png-rgb16-shrink-bicubic", [] { return Saved("png", ifR16G16B16); }, 70, 52, FilterBicubic},
    {"png-indexed-shrink-bicubic", [] { return Saved("png", ifIndex8); }, 70, 52, FilterBicubic},
    {"png-cut-short-bicubic", [] { return Cut(Saved("png", ifR8G8B8), 0.6); }, 61, 45, FilterBicubic},
    {"tiff-rgb-strips-bicubic", [] { return Tiff(false, ORIENTATION_TOPLEFT, COMPRESSION_LZW); }, 61, 45,
     FilterBicubic},
    {"tiff-rgb-tiles-lanczos", [] { return Tiff(true, ORIENTATION_TOPLEFT, COMPRESSION_ADOBE_DEFLATE); }, 61, 45,
     FilterLanczos},
    {"tiff-rgb-tiles-bilinear", [] { return Tiff(true, ORIENTATION_TOPLEFT, COMPRESSION_NONE); }, 300, 200,
     FilterBilinear},
    {"tiff-turned-bicubic", [] { return Tiff(false, ORIENTATION_RIGHTTOP, COMPRESSION_NONE); }, 45, 61,
     FilterBicubic},
    {"tiff-mirrored-lanczos", [] { return Tiff(false, ORIENTATION_TOPRIGHT, COMPRESSION_NONE); }, 61, 45,
     FilterLanczos},
    {"tiff-gray-bicubic", [] { return Saved("tif", ifGray8); }, 61, 45, FilterBicubic},
    {"tiff-rgba-bicubic", [] { return Saved("tif", ifA8R8G8B8); }, 61, 45, FilterBicubic},
    {"jpeg-rgb-shrink-bicubic", [] { return Saved("jpg", ifR8G8B8); }, 61, 45, FilterBicubic},
    {"jpeg-rgb-enlarge-bilinear", [] { return Saved("jpg", ifR8G8B8); }, 300, 200, FilterBilinear},
    {"jpeg-gray-shrink-lanczos", [] { return Saved("jpg", ifGray8); }, 61, 45, FilterLanczos},
    // Binary PNM rows go in as the file has them (red first).
    {"ppm-rgb-shrink-bicubic", [] { return Saved("ppm", ifR8G8B8); }, 61, 45, FilterBicubic},
    {"ppm-wide-shrink-lanczos", [] { return Saved("ppm", ifR8G8B8, 1501, 120); }, 160, 13, FilterLanczos},
    {"ppm-rgb-enlarge-bilinear", [] { return Saved("ppm", ifR8G8B8); }, 300, 200, FilterBilinear},
    {"ppm-rgb-shrink-nearest", [] { return Saved("ppm", ifR8G8B8); }, 61, 45, FilterNearest},
    {"pgm-gray-shrink-bicubic", [] { return Saved("pgm", ifGray8); }, 61, 45, FilterBicubic},
    {"pam-rgba-shrink-bicubic", [] { return Saved("pam", ifA8R8G8B8); }, 61, 45, FilterBicubic},
};

class StreamResample : public ::testing::TestWithParam<TStreamCase> {};

TEST_P(StreamResample, EqualsTheWholeImageResize) {
  const TStreamCase& c = GetParam();
  const Bytes file = c.File();
  TImageData whole = WholeResize(formattest::MustLoad(file), c.W, c.H, c.Filter);
  TImageData streamed;
  InitImage(streamed);
  {
    THints hints(c.W, c.H, c.Filter, false);
    ASSERT_TRUE(formattest::LoadBytes(file, streamed));
  }
  ASSERT_EQ(streamed.Width, c.W);
  ASSERT_EQ(streamed.Height, c.H);
  EXPECT_EQ(streamed.Format, whole.Format);
  EXPECT_LE(MaxDifference(whole, streamed), 1);
}

INSTANTIATE_TEST_SUITE_P(Inputs, StreamResample, ::testing::ValuesIn(StreamCases),
                         [](const auto& Info) {
                           std::string n = Info.param.Name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// A JPEG shrunk to a quarter or less is decoded at a DCT scale first, both
// ways; what comes after is the same resampling.
TEST(StreamResampleJpeg, DctScaledDecodeEqualsTheWholeImageResizeOfIt) {
  const Bytes file = Saved("jpg", ifR8G8B8, 640, 480);
  TImageData reduced;
  InitImage(reduced);
  {
    THints dct(70, 52, FilterBicubic, true);
    SetStreamResizeHint({});
    ASSERT_TRUE(formattest::LoadBytes(file, reduced));
  }
  EXPECT_EQ(reduced.Width, 80);  // 1/8
  TImageData whole = WholeResize(reduced, 70, 52, FilterBicubic);
  TImageData streamed;
  InitImage(streamed);
  {
    THints both(70, 52, FilterBicubic, true);
    ASSERT_TRUE(formattest::LoadBytes(file, streamed));
  }
  EXPECT_LE(MaxDifference(whole, streamed), 1);
}

// The bytes of a gray PNG of W x H black pixels: rows of a filter byte and
// zeros, deflated at the best level in one pass.
Bytes FlatPng(uint32_t W, uint32_t H, uint32_t DeclaredH, size_t& IdatBytes) {
  std::vector<uint8_t> raw(size_t(W + 1) * H, 0);
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<uint8_t> z(size);
  EXPECT_EQ(compress2(z.data(), &size, raw.data(), uLong(raw.size()), 9), Z_OK);
  z.resize(size);
  IdatBytes = z.size();
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](const char* Name, const std::vector<uint8_t>& Body) {
    const uint32_t n = uint32_t(Body.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(n >> s));
    const size_t start = out.size();
    out.insert(out.end(), Name, Name + 4);
    out.insert(out.end(), Body.begin(), Body.end());
    const uint32_t crc = uint32_t(crc32(0, out.data() + start, uInt(out.size() - start)));
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(crc >> s));
  };
  std::vector<uint8_t> ihdr = {uint8_t(W >> 24), uint8_t(W >> 16), uint8_t(W >> 8), uint8_t(W),
                               uint8_t(DeclaredH >> 24), uint8_t(DeclaredH >> 16), uint8_t(DeclaredH >> 8),
                               uint8_t(DeclaredH), 8, 0, 0, 0, 0};
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", {});
  return out;
}

// What deflate really reaches on the flattest picture bounds what the
// header may declare: such a picture (the 900 MP black PNG of a user, here
// small) loads both ways, and one declaring more rows than its data can
// give is refused both ways.
TEST(StreamResampleGuard, FlatPictureAtDeflatesBestRatioLoadsAndMoreIsRefused) {
  size_t idat = 0;
  const uint32_t w = 3000, h = 1000;
  const Bytes flat = FlatPng(w, h, h, idat);
  const double ratio = double(size_t(w + 1) * h) / double(idat);
  EXPECT_GT(ratio, 1000.0);   // close to the bound: the guard must allow it
  EXPECT_LE(ratio, 1032.0);   // and deflate cannot pass it
  for (bool stream : {false, true}) {
    TImageData img;
    InitImage(img);
    {
      THints hints(100, 33, FilterBicubic, false);
      if (!stream) SetStreamResizeHint({});
      EXPECT_TRUE(formattest::LoadBytes(flat, img)) << stream;
    }
    EXPECT_EQ(img.Width, stream ? 100 : int32_t(w));
    FreeImage(img);
  }
  const Bytes more = FlatPng(w, h, h * 2, idat);
  for (bool stream : {false, true}) {
    THints hints(100, 66, FilterBicubic, false);
    if (!stream) SetStreamResizeHint({});
    TImageData img;
    InitImage(img);
    ResetPeakAllocatedBytes();
    const int64_t before = AllocatedBytes();
    std::string why;
    try {
      EXPECT_FALSE(formattest::LoadBytes(more, img)) << stream;
    } catch (const EImagingError& e) {
      why = e.what();
    }
    EXPECT_NE(why.find("more than the"), std::string::npos) << stream << ": " << why;
    EXPECT_LT(PeakAllocatedBytes() - before, int64_t(4) << 20) << stream;
    FreeImage(img);
  }
}

// Nothing whole is held, so the pixel limit is not what bounds a streamed
// load: a picture beyond it is resampled; loaded whole it is refused.
TEST(StreamResampleGuard, PixelLimitBoundsOnlyWholeLoads) {
  const Bytes file = Saved("png", ifR8G8B8);
  SetMaxLoadPixels(100 * 100);
  struct TReset {
    ~TReset() { SetMaxLoadPixels(0); }
  } reset;
  TImageData img;
  InitImage(img);
  EXPECT_THROW(formattest::LoadBytes(file, img), EImagingError);
  {
    THints hints(61, 45, FilterBicubic, false);
    ResetPeakAllocatedBytes();
    const int64_t before = AllocatedBytes();
    EXPECT_TRUE(formattest::LoadBytes(file, img));
    // The target and a few rows, not the 203 x 151 source.
    EXPECT_LT(PeakAllocatedBytes() - before, int64_t(203) * 151 * 3);
  }
  EXPECT_EQ(img.Width, 61);
  FreeImage(img);
}

// The readers the tiled view shares: rows in the format and with the values
// of a whole load.
TEST(RowSources, DeliverTheRowsOfAWholeLoad) {
  const std::string dir = ::testing::TempDir();
  struct TFile {
    const char* Name;
    Bytes Data;
    std::function<std::unique_ptr<TRowSource>(const std::string&)> Open;
  } files[] = {
      {"rows.png", Saved("png", ifA8R8G8B8), [](const std::string& F) { return OpenPngRows(F); }},
      {"rows.tif", Tiff(true, ORIENTATION_TOPLEFT, COMPRESSION_LZW), [](const std::string& F) { return OpenTiffRows(F); }},
      {"rows.jpg", Saved("jpg", ifR8G8B8), [](const std::string& F) { return OpenJpegRows(F); }},
  };
  for (const TFile& f : files) {
    const std::string path = dir + "/" + f.Name;
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(f.Data.data()), std::streamsize(f.Data.size()));
    }
    TImageData whole = formattest::MustLoad(f.Data);
    std::unique_ptr<TRowSource> rows = f.Open(path);
    ASSERT_TRUE(rows) << f.Name;
    EXPECT_EQ(rows->Format(), whole.Format) << f.Name;
    ASSERT_EQ(rows->Width(), whole.Width);
    ASSERT_EQ(rows->Height(), whole.Height);
    std::vector<uint8_t> row(rows->RowBytes());
    for (int32_t y = 0; y < whole.Height; ++y) {
      ASSERT_TRUE(rows->ReadRow(row.data())) << f.Name << " row " << y;
      ASSERT_EQ(std::memcmp(row.data(), whole.Bits + size_t(y) * rows->RowBytes(), row.size()), 0)
          << f.Name << " row " << y;
    }
    EXPECT_FALSE(rows->ReadRow(row.data()));
    EXPECT_FALSE(rows->Truncated());
    FreeImage(whole);
    std::remove(path.c_str());
  }
  // An interlaced or otherwise whole-only file is left to the whole load.
  EXPECT_FALSE(OpenPngRows(dir + "/does-not-exist.png"));
}

}  // namespace
