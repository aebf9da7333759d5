/*
 * Pictures are moved between the engine's TImageData and TBitmap in both directions, and the
 * results are checked for format, channel order and bytes. The first test fixes the bitmap rules
 * that the others rely on, such as row padding, palettes and refused settings. A conversion that
 * cannot be done has to raise an error, and for bitmaps the previous content must survive it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/errors.h"
#include "platform/bitmap.h"
#include "platform/image_bridge.h"

namespace {

// Owns the engine data for the length of a scope. The sized constructor first delegates to the
// default one, so the data is initialised before NewImage fills it and before FreeImage releases
// it. EXPECT_TRUE is used because the ASSERT macros return from the function, which a constructor
// does not allow.
struct Image {
  TImageData Data{};
  Image() { InitImage(Data); }
  Image(int32_t W, int32_t H, TImageFormat F) : Image() { EXPECT_TRUE(NewImage(W, H, F, Data)); }
  ~Image() { FreeImage(Data); }
};

TEST(Bitmap, RowsArePaddedAndFormatsKept) {
  TBitmap bmp;
  EXPECT_TRUE(bmp.Empty());
  EXPECT_EQ(bmp.PixelFormat(), pfDevice);
  bmp.SetPixelFormat(pf24bit);
  bmp.SetSize(3, 2);
  // Three 24-bit pixels are 9 bytes, rounded up to a multiple of 4. At 1 bit the three pixels fit
  // one byte and the row still takes 4.
  EXPECT_EQ(bmp.LineSize(), 12);
  EXPECT_EQ(bmp.ScanLine(1) - bmp.ScanLine(0), 12);
  EXPECT_EQ(bmp.ScanLine(2), nullptr);
  bmp.SetPixelFormat(pfCustom);  // refused
  EXPECT_EQ(bmp.PixelFormat(), pf24bit);
  bmp.SetPixelFormat(pf1bit);
  EXPECT_EQ(bmp.LineSize(), 4);
  ASSERT_EQ(bmp.Palette().size(), 2u);
  EXPECT_EQ(bmp.Palette()[1].Color, 0xFFFFFFFFu);
  // The refused size must leave the old one in place, hence the width check after it.
  EXPECT_THROW(bmp.SetSize(1 << 30, 1 << 30), EImagingError);
  EXPECT_EQ(bmp.Width(), 3);
}

TEST(ImageDataToBitmap, GrayBecomes32BitOpaque) {
  Image gray(4, 2, ifGray8);
  for (int i = 0; i < 8; ++i) gray.Data.Bits[i] = uint8_t(i * 30);
  TBitmap bmp;
  ImageDataToBitmap(gray.Data, bmp);
  ASSERT_EQ(bmp.PixelFormat(), pf32bit);
  ASSERT_EQ(bmp.Width(), 4);
  ASSERT_EQ(bmp.Height(), 2);
  // Row 1, column 3 of a 4-wide image is sample 7, so the gray is 7 * 30 = 210 in the three colour
  // channels.
  const TPixel32 p = bmp.Pixel(3, 1);  // index 7
  EXPECT_EQ(p.R, 210);
  EXPECT_EQ(p.G, 210);
  EXPECT_EQ(p.B, 210);
  EXPECT_EQ(p.A, 255);
  const TRawImageDescription raw = bmp.RawImage();
  EXPECT_EQ(raw.BitsPerPixel, 32);
  EXPECT_EQ(raw.Depth, 32);
  // Shifts count from the lowest bit of the 32-bit pixel, so blue comes first in little-endian
  // memory.
  EXPECT_EQ(raw.RedShift, 16);
  EXPECT_EQ(raw.GreenShift, 8);
  EXPECT_EQ(raw.BlueShift, 0);
  EXPECT_EQ(raw.AlphaShift, 24);
}

TEST(ImageDataToBitmap, ArgbRoundTripsUnchanged) {
  Image argb(5, 3, ifA8R8G8B8);
  // The factor goes up to 15, giving 0xF1E2D3C0 without overflow. Alpha varies along with the
  // colours, so a conversion that dropped or premultiplied it would change the bytes.
  for (int i = 0; i < 15; ++i) reinterpret_cast<uint32_t*>(argb.Data.Bits)[i] = 0x10203040u * uint32_t(i + 1);
  TBitmap bmp;
  ImageDataToBitmap(argb.Data, bmp);
  Image back;
  BitmapToImageData(bmp, back.Data);
  ASSERT_EQ(back.Data.Format, ifA8R8G8B8);
  ASSERT_EQ(back.Data.Size, argb.Data.Size);
  EXPECT_EQ(std::memcmp(back.Data.Bits, argb.Data.Bits, size_t(argb.Data.Size)), 0);
}

TEST(ImageDataToBitmap, InvalidImageRaisesAndKeepsTheBitmap) {
  TBitmap bmp;
  bmp.SetPixelFormat(pf8bit);
  bmp.SetSize(2, 2);
  // Initialised but never allocated, so it has no usable format.
  Image invalid;
  try {
    ImageDataToBitmap(invalid.Data, bmp);
    FAIL() << "no exception";
  } catch (const EImagingError& e) {
    // rfind with position 0 looks at the start alone, which makes this a prefix test; the rest of
    // the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot find compatible bitmap format for image ", 0), 0u) << e.what();
  }
  EXPECT_EQ(bmp.PixelFormat(), pf8bit);
  EXPECT_EQ(bmp.Width(), 2);
}

struct FormatCase {
  TPixelFormat Pixel;
  TImageFormat Expected;  // ifUnknown: raises
};

class BitmapToImageDataFormats : public ::testing::TestWithParam<FormatCase> {};

// Converts one bitmap per pixel format and compares the first row byte for byte, or expects a
// refusal where the case says ifUnknown.
TEST_P(BitmapToImageDataFormats, ByBitsPerPixel) {
  const FormatCase c = GetParam();
  TBitmap bmp;
  bmp.SetPixelFormat(c.Pixel);
  bmp.SetSize(3, 2);
  // A recognisable first row in the bitmap's own layout.
  for (int i = 0; i < bmp.LineSize(); ++i) bmp.ScanLine(0)[i] = uint8_t(i + 1);
  Image img;
  if (c.Expected == ifUnknown) {
    EXPECT_THROW(BitmapToImageData(bmp, img.Data), EImagingError);
    return;
  }
  BitmapToImageData(bmp, img.Data);
  ASSERT_EQ(img.Data.Format, c.Expected);
  ASSERT_EQ(img.Data.Width, 3);
  // Pixel bytes without padding. At 24 bits the fill loop wrote 12 bytes, but 9 are compared,
  // since the rest is padding.
  const int rowBytes = 3 * bmp.BitsPerPixel() / 8;
  EXPECT_EQ(std::memcmp(img.Data.Bits, bmp.ScanLine(0), size_t(rowBytes)), 0);
}

// Formats below 8 bits per pixel are refused. pf15bit becomes ifA1R5G5B5 here, unlike the route
// through a BMP file, which gives ifX1R5G5B5.
INSTANTIATE_TEST_SUITE_P(Formats, BitmapToImageDataFormats,
                         ::testing::Values(FormatCase{pf8bit, ifIndex8}, FormatCase{pf15bit, ifA1R5G5B5},
                                           FormatCase{pf16bit, ifR5G6B5}, FormatCase{pf24bit, ifR8G8B8},
                                           FormatCase{pf32bit, ifA8R8G8B8}, FormatCase{pfDevice, ifA8R8G8B8},
                                           FormatCase{pf1bit, ifUnknown}, FormatCase{pf4bit, ifUnknown}));

TEST(BitmapToImageData, PaletteAndChannelOrder) {
  TBitmap indexed;
  indexed.SetPixelFormat(pf8bit);
  indexed.SetSize(1, 1);
  indexed.Palette()[0] = MakeColor32(255, 10, 20, 30);
  Image a;
  BitmapToImageData(indexed, a.Data);
  ASSERT_NE(a.Data.Palette, nullptr);
  EXPECT_EQ(a.Data.Palette[0].Color, MakeColor32(255, 10, 20, 30).Color);

  // Red first in memory: the engine gets blue first.
  TBitmap rgb;
  rgb.SetPixelFormat(pf24bit);
  rgb.SetRedFirst(true);
  rgb.SetSize(1, 1);
  // Memory holds red 200, green 100, blue 50. The conversion has to swap the outer two bytes; the
  // middle one stays put and is not checked.
  rgb.ScanLine(0)[0] = 200, rgb.ScanLine(0)[1] = 100, rgb.ScanLine(0)[2] = 50;
  Image b;
  BitmapToImageData(rgb, b.Data);
  EXPECT_EQ(b.Data.Bits[0], 50);
  EXPECT_EQ(b.Data.Bits[2], 200);
}

}  // namespace
