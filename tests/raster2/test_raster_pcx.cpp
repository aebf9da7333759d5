/*
 * Checks the PCX writer byte by byte and then reads its output back through the registered reader.
 * Expected files are put together by hand from a 128-byte header and the pixel rows, so an error
 * shared by writer and reader cannot hide. Packing is tested both on single rows and within a
 * whole file.
 */
#include <gtest/gtest.h>

#include "engine/streams.h"
#include "raster2/raster_formats.h"
#include "raster2/raster_pcx.h"
#include "tests/engine/formats/reference_decode.h"

namespace {

using refdecode::Bytes;

class RasterPcx : public testing::Test {
 protected:
  void SetUp() override { RegisterRaster2Formats(); }
};

// Pixels are given as blue, green, red, alpha. Each channel follows its own formula so that
// swapped planes or axes show up; values past 255 wrap, so blue at x = 7 is 281 - 256 = 25.
TRasterBitmap Picture(int32_t W, int32_t H) {
  TRasterBitmap b(W, H);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      b.Pixel(x, y) = TRasterPixel{uint8_t(x * 40 + 1), uint8_t(y * 50 + 2), uint8_t(x + y * 7 + 3), uint8_t(x * 90)};
  return b;
}

Bytes Written(const TRasterBitmap& Bitmap, bool Compressed) {
  TRasterWriterPCX writer;
  writer.Compressed = Compressed;
  TMemoryStream s;
  writer.ImageWrite(s, Bitmap);
  return s.Data();
}

// The header as the format lays it out, field by field.
Bytes Header(bool Compressed, uint16_t W, uint16_t H, uint16_t DpiX, uint16_t DpiY) {
  Bytes h(128, 0);
  auto put16 = [&](size_t At, uint16_t V) {
    h[At] = uint8_t(V);
    h[At + 1] = uint8_t(V >> 8);
  };
  h[0] = 10, h[1] = 5, h[2] = Compressed ? 1 : 0, h[3] = 8;
  // The header stores the last column and row, not the size, hence the minus one.
  put16(8, uint16_t(W - 1));
  put16(10, uint16_t(H - 1));
  put16(12, DpiX);
  put16(14, DpiY);
  h[65] = 3;
  put16(66, W);
  put16(68, 1);
  return h;
}

TEST_F(RasterPcx, WritesHeaderAndRedGreenBluePlanesPerRow) {
  TRasterBitmap one(1, 1);
  one.Pixel(0, 0) = TRasterPixel{30, 20, 10, 0};  // transparent: the colour is kept, alpha lost
  Bytes want = Header(false, 1, 1, 300, 300);
  want.insert(want.end(), {10, 20, 30});
  EXPECT_EQ(Written(one, false), want);

  TRasterBitmap b = Picture(3, 2);
  // Fractions are cut off, not rounded: 72.9 is expected as 72.
  b.ResolutionX = 72.9;
  b.ResolutionY = 150;
  const Bytes file = Written(b, false);
  ASSERT_EQ(file.size(), 128u + 2 * 9);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 128), Header(false, 3, 2, 72, 150));
  // Row 1: three reds, three greens, three blues (bytes per line 3, not 4).
  EXPECT_EQ(Bytes(file.begin() + 137, file.end()), (Bytes{10, 11, 12, 52, 52, 52, 1, 41, 81}));
}

TEST_F(RasterPcx, RunLengthEncoding) {
  // A count byte is 192 plus the run length, at most 63, so 64 nines become 255, 9 and a lone 9.
  // Single values from 192 up need a count of one, because they would otherwise be taken for a
  // count themselves.
  struct {
    Bytes Row, Packed;
  } const cases[] = {
      {{200}, {193, 200}},           {{5}, {5}},
      {{191, 192}, {191, 193, 192}}, {{7, 7, 8}, {194, 7, 8}},
      {Bytes(64, 9), {255, 9, 9}},   {Bytes(127, 250), {255, 250, 255, 250, 193, 250}},
  };
  for (const auto& c : cases) {
    Bytes out;
    EncodePcxRow(c.Row.data(), c.Row.size(), out);
    EXPECT_EQ(out, c.Packed) << testing::PrintToString(c.Row);
  }

  // Runs cross from one plane into the next within a row, not into the next row.
  TRasterBitmap grey(2, 2);
  grey.Fill(TRasterPixel{200, 200, 200, 255});
  Bytes want = Header(true, 2, 2, 300, 300);
  // Two pixels in three planes make six equal bytes, packed as 192 + 6 = 198 and the value.
  for (int row = 0; row < 2; ++row) want.insert(want.end(), {198, 200});
  EXPECT_EQ(Written(grey, true), want);
}

TEST_F(RasterPcx, ReadsBackThroughTheRegistry) {
  const TRasterBitmap source = Picture(70, 3);  // rows longer than one run
  for (bool compressed : {false, true}) {
    TMemoryStream s(Written(source, compressed));
    EXPECT_EQ(GuessImageFormat(&s, ""), ifPcx);
    TRasterBitmap back;
    LoadRasterBitmap(back, s, lfKeepTransparentColor);
    ASSERT_EQ(back.Width(), 70);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 70; ++x) {
        TRasterPixel want = source.Pixel(x, y);
        // The file holds three colour planes and no alpha, so pixels come back opaque whatever the
        // source had.
        want.alpha = 255;
        ASSERT_EQ(back.Pixel(x, y), want) << compressed << " " << x << "," << y;
      }
  }
}

TEST_F(RasterPcx, SavePathWritesUncompressedAndRefusesEmptyPictures) {
  const std::string path = testing::TempDir() + "save-path.pcx";
  SaveRasterBitmap(Picture(5, 4), path);
  const Bytes file = refdecode::ReadFile(path);
  // Four rows of 5 * 3 bytes: a compressed file would not have this size.
  ASSERT_EQ(file.size(), 128u + 4 * 15);
  EXPECT_EQ(file[2], 0);
  EXPECT_THROW(Written(TRasterBitmap(), false), ERasterError);
}

}  // namespace
