/*
 * Checks the image record from creation to release, then pixel access, half-float conversion,
 * palettes and a few utilities. Tests start from a zeroed record, let NewImage fill it, and hand
 * it to FreeImage at the end. Plain struct assignment copies only the pointers, so such copies are
 * aliases and just one of them is freed, unless CloneImage has given the copy its own memory. Two
 * parameterised suites hold the rules per format: one for stored dimensions and byte sizes, one
 * for what a colour looks like after being written and read back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "engine/image_data.h"
#include "engine/memory.h"

namespace {

struct NewImageCase {
  int32_t W, H;
  TImageFormat Format;
  bool Ok;
  // Expected values after creation, which may differ from the request; they are not read when Ok
  // is false.
  int32_t StoredW, StoredH, Size;
  TImageFormat StoredFormat;
};

class NewImageTest : public ::testing::TestWithParam<NewImageCase> {};

TEST_P(NewImageTest, SizeAndDimensionRules) {
  const NewImageCase& c = GetParam();
  TImageData img;
  InitImage(img);
  EXPECT_EQ(NewImage(c.W, c.H, c.Format, img), c.Ok);
  if (!c.Ok) {
    TImageData zero;
    std::memset(&zero, 0, sizeof(zero));
    // Compares raw bytes, so pointers, sizes and any padding must all be zero after a refusal.
    EXPECT_EQ(std::memcmp(&img, &zero, sizeof(img)), 0) << "a refused image must be left all zero";
    return;
  }
  EXPECT_EQ(img.Width, c.StoredW);
  EXPECT_EQ(img.Height, c.StoredH);
  EXPECT_EQ(img.Size, c.Size);
  EXPECT_EQ(img.Format, c.StoredFormat);
  for (int32_t i = 0; i < img.Size; ++i) ASSERT_EQ(img.Bits[i], 0);
  EXPECT_TRUE(TestImage(img));
  FreeImage(img);
  EXPECT_EQ(img.Bits, nullptr);
}

// Block formats round both sides up to multiples of 4: 5x3 becomes 8x4, two blocks, which take 16
// bytes in ifDXT1, 32 in ifDXT5 and 8 in ifBTC. ifBinary pads each row to whole bytes, so 10
// pixels need 2 bytes and three rows need 6. 65536 * 65536 is 2^32, which would wrap to 0 in 32
// bits, and rounding INT32_MAX up to a multiple of 4 already leaves the int32_t range.
INSTANTIATE_TEST_SUITE_P(
    Rules, NewImageTest,
    ::testing::Values(NewImageCase{0, 10, ifA8R8G8B8, false, 0, 0, 0, ifUnknown},
                      NewImageCase{10, -3, ifA8R8G8B8, false, 0, 0, 0, ifUnknown},
                      NewImageCase{5, 3, ifDXT1, true, 8, 4, 16, ifDXT1},
                      NewImageCase{5, 3, ifDXT5, true, 8, 4, 32, ifDXT5},
                      NewImageCase{5, 3, ifBTC, true, 8, 4, 8, ifBTC},
                      NewImageCase{10, 3, ifBinary, true, 10, 3, 6, ifBinary},
                      NewImageCase{2, 2, ifDefault, true, 2, 2, 16, ifA8R8G8B8},
                      NewImageCase{3, 2, ifA32R32G32B32F, true, 3, 2, 96, ifA32R32G32B32F},
                      NewImageCase{2, 2, TImageFormat(11), false, 0, 0, 0, ifUnknown},
                      // Sizes that do not fit the 32-bit size field are refused, not wrapped.
                      NewImageCase{65536, 65536, ifGray8, false, 0, 0, 0, ifUnknown},
                      NewImageCase{INT32_MAX, INT32_MAX, ifA32R32G32B32F, false, 0, 0, 0, ifUnknown},
                      NewImageCase{INT32_MAX, 4, ifDXT1, false, 0, 0, 0, ifUnknown}));

TEST(ImageData, IndexedImageGetsZeroedPalette) {
  TImageData img{};
  ASSERT_TRUE(NewImage(2, 2, ifIndex8, img));
  EXPECT_EQ(img.Size, 4);
  ASSERT_NE(img.Palette, nullptr);
  // Zero covers alpha too, so a new indexed image shows transparent black until its palette is
  // filled.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(img.Palette[i].Color, 0u);
  FreeImage(img);
}

TEST(ImageData, TestImageRefusesInconsistentRecords) {
  TImageData img{};
  ASSERT_TRUE(NewImage(4, 4, ifA8R8G8B8, img));
  // An alias of img, reset before each change so that one inconsistency is tested at a time. Only
  // img is freed.
  TImageData bad = img;
  bad.Size += 1;
  EXPECT_FALSE(TestImage(bad));
  bad = img;
  bad.Bits = nullptr;
  EXPECT_FALSE(TestImage(bad));
  bad = img;
  bad.Width = -4;
  bad.Height = -4;  // same product, still refused
  EXPECT_FALSE(TestImage(bad));
  bad = img;
  bad.Format = TImageFormat(300);
  EXPECT_FALSE(TestImage(bad));
  FreeImage(img);
}

TEST(ImageData, LargeImagesAreZeroAndHugePageAligned) {
  TImageData img{};
  ASSERT_TRUE(NewImage(2000, 1000, ifA8R8G8B8, img));
  // The buffer is 2000 * 1000 * 4 = 8,000,000 bytes, and its start must fall on a 2 MiB boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(img.Bits) % (2u << 20), 0u);
  // Samples about 2,000 bytes instead of all eight million. The step is odd, so the samples rotate
  // through all four bytes of a pixel.
  for (int32_t i = 0; i < img.Size; i += 4093) ASSERT_EQ(img.Bits[i], 0);
  TImageData clone{};
  ASSERT_TRUE(CloneImage(img, clone));
  EXPECT_NE(clone.Bits, img.Bits);
  FreeImage(clone);
  FreeImage(img);
}

TEST(ImageData, CloneOfShallowCopyOnlyClearsIt) {
  TImageData img{};
  ASSERT_TRUE(NewImage(3, 3, ifIndex8, img));
  img.Palette[5] = MakeColor32(1, 2, 3, 4);
  // Byte 4 is the centre pixel of the 3x3 image (row 1, column 1), here pointing at palette entry
  // 5.
  img.Bits[4] = 5;
  TImageData shallow = img;
  // The destination holds the same pointers as the source. Releasing it first would destroy the
  // data about to be copied; afterwards both records own separate memory and both need freeing.
  ASSERT_TRUE(CloneImage(img, shallow));  // must not free img's memory
  EXPECT_NE(shallow.Bits, img.Bits);
  EXPECT_EQ(shallow.Bits[4], 5);
  EXPECT_EQ(shallow.Palette[5], img.Palette[5]);
  EXPECT_EQ(img.Bits[4], 5);
  TImageData invalid{};
  EXPECT_FALSE(CloneImage(invalid, shallow));
  FreeImage(shallow);
  FreeImage(img);
}

TEST(ImageData, FormatNames) {
  EXPECT_EQ(GetFormatName(ifUnknown), "Unknown and unsupported format");
  EXPECT_EQ(GetFormatName(ifA16B16G16R16F), "A16B16G16R16F");
  EXPECT_EQ(GetFormatName(ifDefault), "A8R8G8B8");
  EXPECT_EQ(GetFormatName(ifDXT5), "DXT5");
  TFormatDescriptor d;
  EXPECT_FALSE(GetFormatDescriptor(ifLast, d));
  // The descriptor is written even on failure: d was never initialised, so the zero has to come
  // from the call.
  EXPECT_EQ(d.BytesPerPixel, 0);
  ASSERT_TRUE(GetFormatDescriptor(ifA16B16G16R16, d));
  EXPECT_TRUE(d.IsRBSwapped);
  EXPECT_EQ(d.RBSwapFormat, ifA16R16G16B16);
}

TEST(ImageData, PackedLayoutsFollowFromBitCounts) {
  // Fields are stacked from blue at bit 0 upwards: blue 0-4, green 5-9, red 10-14, alpha 15. Five
  // ones shifted by 10 give 0x7C00.
  const TPackedChannelLayout* l = FindDescriptor(ifA1R5G5B5)->PackedLayout;
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->AShift, 15);
  EXPECT_EQ(l->RMask, 0x7C00u);
  EXPECT_EQ(l->AMask, 0x8000u);
  const TPackedChannelLayout* x = FindDescriptor(ifX5R1G1B1)->PackedLayout;
  // This format has no alpha bits, so a maximum worked out as 2^0 - 1 would be 0. The layout
  // reports 1, which still works as a divisor.
  EXPECT_EQ(x->AMax, 1);
  EXPECT_EQ(x->RMask, 4u);
}

TEST(ImageData, DescribeImage) {
  TImageData img{};
  ASSERT_TRUE(NewImage(100, 100, ifA8R8G8B8, img));
  std::string s = DescribeImage(img);
  // 100 * 100 * 4 = 40,000 bytes, and 40,000 / 1024 is 39 after dropping the fraction.
  EXPECT_NE(s.find("Width = 100px, Height = 100px, Format = A8R8G8B8, Size = 39 KiB"), std::string::npos) << s;
  FreeImage(img);
  ASSERT_TRUE(NewImage(32, 32, ifA8R8G8B8, img));
  s = DescribeImage(img);
  // 4096 bytes is printed in bytes with digit grouping. The two searches skip the character
  // between 4 and 096, so the separator is not pinned here.
  EXPECT_NE(s.find("Size = 4") , std::string::npos) << s;
  EXPECT_NE(s.find("096 B,"), std::string::npos) << s;
  FreeImage(img);
  // Once freed, the record is invalid and the description becomes an error text. rfind with
  // position 0 is a starts-with test, leaving the address after the prefix unchecked.
  EXPECT_EQ(DescribeImage(img).rfind("Access violation encountered when getting info on image at address", 0), 0u);
}

// --- single-pixel accessors ---------------------------------------------------

TEST(PixelAccess, R5G6B5AllOnesReadsAs254) {
  TImageData img{};
  ASSERT_TRUE(NewImage(1, 1, ifR5G6B5, img));
  img.Bits[0] = 0xFF;
  img.Bits[1] = 0xFF;
  TPixel32 p = GetImagePixel32(img, 0, 0);
  // The format stores no alpha, so it reads as opaque, while the full colour fields stop at 254.
  EXPECT_EQ(p.A, 255);
  EXPECT_EQ(p.R, 254);
  EXPECT_EQ(p.G, 254);
  EXPECT_EQ(p.B, 254);
  FreeImage(img);
}

TEST(PixelAccess, GrayWeightsRound) {
  TImageData img{};
  ASSERT_TRUE(NewImage(1, 1, ifGray8, img));
  SetImagePixel32(img, 0, 0, MakeColor32(255, 32, 64, 96));
  // Green weighs more than blue here: a plain average of 32, 64 and 96 would be 64. The float
  // setter below has to reach the same byte.
  EXPECT_EQ(img.Bits[0], 58);
  SetImagePixelFP(img, 0, 0, MakeColorFP(1, 32 / 255.0f, 64 / 255.0f, 96 / 255.0f));
  EXPECT_EQ(img.Bits[0], 58);
  FreeImage(img);
}

// Writing a colour and reading it back, per format: what survives is what the
// format can hold.
struct RoundTripCase {
  TImageFormat Format;
  TPixel32 In;
  TPixel32 Out;
};

class PixelRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PixelRoundTrip, Set32ThenGet32) {
  const RoundTripCase& c = GetParam();
  TImageData img{};
  ASSERT_TRUE(NewImage(2, 1, c.Format, img));
  // A new palette is all zero, which would make every index read back the same, so indexed formats
  // need real entries before the write.
  if (img.Palette) FillCustomPalette(img.Palette, 256, 3, 3, 2, 255);
  // Uses the second pixel so that a wrong offset within the row shows up.
  SetImagePixel32(img, 1, 0, c.In);
  TPixel32 out = GetImagePixel32(img, 1, 0);
  EXPECT_EQ(out.Color, c.Out.Color) << GetFormatName(c.Format) << std::hex << " got " << out.Color;
  FreeImage(img);
}

// Absent alpha reads as 255 and absent colour channels as 0, as in ifR32F. Gray cases use equal
// channels because weighting then leaves 50 unchanged. In ifA4R4G4B4 the input 0x80 keeps its top
// four bits, 8, which reads back as 0x87.
INSTANTIATE_TEST_SUITE_P(
    Formats, PixelRoundTrip,
    ::testing::Values(RoundTripCase{ifA8R8G8B8, MakeColor32(10, 20, 30, 40), MakeColor32(10, 20, 30, 40)},
                      RoundTripCase{ifX8R8G8B8, MakeColor32(10, 20, 30, 40), MakeColor32(255, 20, 30, 40)},
                      RoundTripCase{ifR8G8B8, MakeColor32(10, 20, 30, 40), MakeColor32(255, 20, 30, 40)},
                      RoundTripCase{ifA8Gray8, MakeColor32(7, 50, 50, 50), MakeColor32(7, 50, 50, 50)},
                      RoundTripCase{ifGray16, MakeColor32(7, 50, 50, 50), MakeColor32(255, 50, 50, 50)},
                      RoundTripCase{ifA16Gray16, MakeColor32(7, 50, 50, 50), MakeColor32(7, 50, 50, 50)},
                      RoundTripCase{ifGray32, MakeColor32(7, 50, 50, 50), MakeColor32(255, 50, 50, 50)},
                      RoundTripCase{ifGray64, MakeColor32(7, 50, 50, 50), MakeColor32(255, 50, 50, 50)},
                      RoundTripCase{ifA16R16G16B16, MakeColor32(1, 2, 3, 4), MakeColor32(1, 2, 3, 4)},
                      RoundTripCase{ifA16B16G16R16, MakeColor32(1, 2, 3, 4), MakeColor32(1, 2, 3, 4)},
                      RoundTripCase{ifB16G16R16, MakeColor32(1, 2, 3, 4), MakeColor32(255, 2, 3, 4)},
                      RoundTripCase{ifA32B32G32R32F, MakeColor32(1, 2, 3, 4), MakeColor32(1, 2, 3, 4)},
                      RoundTripCase{ifR32G32B32F, MakeColor32(1, 2, 3, 4), MakeColor32(255, 2, 3, 4)},
                      RoundTripCase{ifA16R16G16B16F, MakeColor32(1, 2, 3, 4), MakeColor32(1, 2, 3, 4)},
                      RoundTripCase{ifR32F, MakeColor32(1, 200, 3, 4), MakeColor32(255, 200, 0, 0)},
                      RoundTripCase{ifR16F, MakeColor32(1, 200, 3, 4), MakeColor32(255, 200, 0, 0)},
                      // Packed fields are scaled by 255 div max, then shifted by 8, so full fields read 254.
                      RoundTripCase{ifA4R4G4B4, MakeColor32(0xF0, 0x80, 0x40, 0x00), MakeColor32(0xFE, 0x87, 0x43, 0)},
                      RoundTripCase{ifA1R5G5B5, MakeColor32(0x00, 0xFF, 0x00, 0xFF), MakeColor32(0, 0xFE, 0, 0xFE)},
                      RoundTripCase{ifX1R5G5B5, MakeColor32(0x00, 0xFF, 0x00, 0xFF), MakeColor32(255, 0xFE, 0, 0xFE)},
                      RoundTripCase{ifR3G3B2, MakeColor32(0, 0xFF, 0xFF, 0xFF), MakeColor32(255, 0xFE, 0xFE, 0xFE)},
                      RoundTripCase{ifX5R1G1B1, MakeColor32(0, 0xFF, 0x00, 0xFF), MakeColor32(255, 0xFE, 0, 0xFE)},
                      // ifIndex8 stores the nearest entry of its palette (3:3:2 here).
                      RoundTripCase{ifIndex8, MakeColor32(255, 250, 5, 0), MakeColor32(255, 255, 0, 0)}));

TEST(PixelAccess, FloatAccessorsDoNotClamp) {
  TImageData img{};
  ASSERT_TRUE(NewImage(1, 1, ifA32R32G32B32F, img));
  SetImagePixelFP(img, 0, 0, MakeColorFP(2.0f, -1.0f, 0.5f, 7.0f));
  TColorFPRec c = GetImagePixelFP(img, 0, 0);
  EXPECT_EQ(c.A, 2.0f);
  EXPECT_EQ(c.R, -1.0f);
  EXPECT_EQ(c.B, 7.0f);
  TPixel32 p = GetImagePixel32(img, 0, 0);
  // Clamping happens only on conversion to bytes: 2.0 and 7.0 become 255, -1.0 becomes 0, and 0.5
  // * 255 = 127.5 rounds up to 128.
  EXPECT_EQ(p.Color, MakeColor32(255, 0, 128, 255).Color);
  FreeImage(img);
}

TEST(HalfFloat, IeeeRules) {
  struct Case {
    uint16_t Half;
    float Value;
  };
  // Covers the edges of the format: largest finite value 0x7BFF, smallest and largest subnormals
  // 0x0001 and 0x03FF, smallest normal 0x0400, and both infinities.
  const Case cases[] = {
      {0x0000, 0.0f},       {0x3C00, 1.0f},          {0xC000, -2.0f},        {0x7BFF, 65504.0f},
      {0x0001, 5.9604645e-8f}, {0x03FF, 6.0975552e-5f}, {0x0400, 6.1035156e-5f}, {0x7C00, INFINITY},
      {0xFC00, -INFINITY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HalfToFloat(c.Half), c.Value) << std::hex << c.Half;
    EXPECT_EQ(FloatToHalf(c.Value), c.Half) << c.Value;
  }
  EXPECT_EQ(FloatToHalf(-0.0f), 0x8000);
  // -0.0f == 0.0f is true, so only the sign bit can show that negative zero survived.
  EXPECT_TRUE(std::signbit(HalfToFloat(0x8000)));
  EXPECT_TRUE(std::isnan(HalfToFloat(FloatToHalf(NAN))));
  EXPECT_EQ(FloatToHalf(1e6f), 0x7C00);          // overflow becomes infinity
  // Neighbouring halves near 1 are 1/1024 apart, so this lies midway between 0x3C00 and 0x3C01.
  // The next value lies between 0x3C01 and 0x3C02 and goes up, again to the even one.
  EXPECT_EQ(FloatToHalf(1.0f + 1.0f / 2048), 0x3C00);  // tie rounds to even
  EXPECT_EQ(FloatToHalf(1.0f + 3.0f / 2048), 0x3C02);
  // Walks all 16-bit patterns. The counter is wider than 16 bits because a uint16_t would wrap to
  // 0 and never end the loop.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF)) continue;  // NaN payloads
    ASSERT_EQ(FloatToHalf(HalfToFloat(uint16_t(h))), h);
  }
}

// --- palettes -----------------------------------------------------------------

TEST(Palette, FindNearestColor) {
  TPixel32 pal[4] = {MakeColor32(255, 0, 0, 0), MakeColor32(255, 10, 10, 10), MakeColor32(255, 10, 10, 10),
                     MakeColor32(255, 12, 12, 12)};
  EXPECT_EQ(FindNearestColor(pal, 4, MakeColor32(255, 10, 10, 10)), 1);
  EXPECT_EQ(FindNearestColor(pal, 4, MakeColor32(255, 11, 11, 11)), 1);  // ties: first wins
  TPixel32 far[2] = {MakeColor32(0, 0, 0, 0), MakeColor32(0, 0, 0, 0)};
  // All four channels differ by 255, the greatest possible distance, and no entry is picked. The
  // result is therefore not always a usable index.
  EXPECT_EQ(FindNearestColor(far, 2, MakeColor32(255, 255, 255, 255)), -1);
}

TEST(Palette, FillCustomAndGrayscale) {
  TPixel32 pal[256];
  FillCustomPalette(pal, 256, 3, 3, 2, 255);
  EXPECT_EQ(pal[255].Color, MakeColor32(255, 255, 255, 255).Color);
  // 224 is binary 11100000: the red bits sit at the top and are full, green and blue are empty.
  EXPECT_EQ(pal[224].Color, MakeColor32(255, 255, 0, 0).Color);
  FillCustomPalette(pal, 256, 1, 1, 1, 128);
  // With one bit per channel, 5 is binary 101, meaning red and blue on and green off.
  EXPECT_EQ(pal[5].Color, MakeColor32(128, 255, 0, 255).Color);
  // The earlier 3:3:2 fill left a nonzero entry here, so the second fill has to clear the tail
  // itself.
  EXPECT_EQ(pal[8].Color, 0u);  // beyond 2^3 entries: zero
  FillGrayscalePalette(pal, 256);
  EXPECT_EQ(pal[77].Color, MakeColor32(255, 77, 77, 77).Color);
  SwapPaletteChannels(pal, 256, ChannelRed, ChannelAlpha);
  // Red was 77 and alpha 255, and the swap exchanges them within each entry.
  EXPECT_EQ(pal[77].Color, MakeColor32(77, 255, 77, 77).Color);
}

TEST(Utilities, MicrosecondClockAdvances) {
  int64_t a = GetTimeMicroseconds();
  int64_t b = GetTimeMicroseconds();
  // Two quick readings can fall in the same microsecond, so equality is accepted.
  EXPECT_GE(b, a);
  EXPECT_EQ(EngineFormatSettings.DecimalSeparator, '.');
  EXPECT_EQ(EngineFormatSettings.ThousandSeparator, ',');
}

}  // namespace
