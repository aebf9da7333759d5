/*
 * Checks format conversion, geometry, rectangle operations, palette mapping and the two clipping
 * functions on raw image records. Most tests fill a small image with known bytes, run one
 * operation in place and compare the memory with values worked out by hand, with a saved copy of
 * the original or with the single-pixel accessors. Parameterised suites run the same check over
 * formats or clipping cases. Operations report unusable input by returning false, while a failure
 * during a conversion arrives as an exception.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/image_data.h"
#include "engine/pixel_access.h"
#include "engine/resampling.h"

namespace {

// An engine image freed on scope exit.
struct Img {
  TImageData D;
  // Leaves an empty record that the destructor can release, so that it can serve as the target of
  // CloneImage.
  Img() { InitImage(D); }
  Img(int32_t W, int32_t H, TImageFormat F) {
    InitImage(D);
    EXPECT_TRUE(NewImage(W, H, F, D));
  }
  ~Img() { FreeImage(D); }
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  // Uses the pixel size of the current format, so it suits any format with whole bytes per pixel.
  // A conversion can replace both block and format, so the pointer must be fetched again
  // afterwards. The 64-bit product keeps large offsets from overflowing.
  uint8_t* Px(int32_t X, int32_t Y) {
    return D.Bits + (int64_t(Y) * D.Width + X) * FindDescriptor(D.Format)->BytesPerPixel;
  }
};

template <typename T>
T LoadAt(const uint8_t* p) {
  // memcpy allows reading a wide value from a byte address without breaking alignment or aliasing
  // rules; StoreAt does the same for writing.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
void StoreAt(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Representative colours: extremes, mid values, distinct channels and alphas.
const TPixel32 Samples[] = {
    MakeColor32(255, 0, 0, 0),      MakeColor32(255, 255, 255, 255), MakeColor32(255, 255, 0, 0),
    MakeColor32(255, 0, 255, 0),    MakeColor32(255, 0, 0, 255),     MakeColor32(128, 32, 64, 96),
    MakeColor32(0, 200, 100, 50),   MakeColor32(17, 1, 254, 127),    MakeColor32(255, 128, 128, 128),
    MakeColor32(200, 90, 180, 10),  MakeColor32(255, 12, 34, 56),    MakeColor32(64, 250, 5, 240),
};
constexpr int32_t SampleCount = int32_t(sizeof(Samples) / sizeof(Samples[0]));

// The image must have four bytes per pixel and room for SampleCount pixels. The values are stored
// as they lie in memory, which matches ifA8R8G8B8.
void FillSamples(Img& image) {
  for (int32_t i = 0; i < SampleCount; ++i) StoreAt<TPixel32>(image.D.Bits + 4 * i, Samples[i]);
}

// ---------------------------------------------------------------------------
// Direct 8-bit paths

TEST(ConvertToFormat, R8G8B8ToFourByteFormatsSetsAlphaOrLeavesUnusedByteZero) {
  // 21 pixels: whole groups of four and a tail.
  for (TImageFormat to : {ifA8R8G8B8, ifX8R8G8B8}) {
    Img image(7, 3, ifR8G8B8);
    // 37 is odd, so the 63 bytes of the image all differ modulo 256, and a shifted or swapped byte
    // cannot go unnoticed.
    for (int32_t i = 0; i < image.D.Size; ++i) image.D.Bits[i] = uint8_t(i * 37 + 11);
    // A copy is needed because the conversion works in place and replaces the pixel block.
    std::vector<uint8_t> original(image.D.Bits, image.D.Bits + image.D.Size);
    ASSERT_TRUE(ConvertToFormat(image.D, to));
    EXPECT_EQ(image.D.Format, to);
    EXPECT_EQ(image.D.Size, 7 * 3 * 4);
    for (int32_t i = 0; i < 21; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(image.D.Bits[4 * i], original[size_t(3 * i)]);
      EXPECT_EQ(image.D.Bits[4 * i + 1], original[size_t(3 * i + 1)]);
      EXPECT_EQ(image.D.Bits[4 * i + 2], original[size_t(3 * i + 2)]);
      EXPECT_EQ(image.D.Bits[4 * i + 3], to == ifA8R8G8B8 ? 255 : 0);
    }
    // And back: the three colour bytes return unchanged.
    ASSERT_TRUE(ConvertToFormat(image.D, ifR8G8B8));
    EXPECT_EQ(std::vector<uint8_t>(image.D.Bits, image.D.Bits + image.D.Size), original);
  }
}

TEST(ConvertToFormat, BetweenFourByteLayouts) {
  Img image(5, 1, ifA8R8G8B8);
  for (int32_t i = 0; i < 5; ++i) StoreAt<uint32_t>(image.Px(i, 0), 0x12345678u * uint32_t(i + 1));
  ASSERT_TRUE(ConvertToFormat(image.D, ifX8R8G8B8));
  // The top byte was nonzero in the source and must be cleared, not carried over.
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(LoadAt<uint32_t>(image.Px(i, 0)), (0x12345678u * uint32_t(i + 1)) & 0xFFFFFF);
  StoreAt<uint32_t>(image.Px(0, 0), 0xAB010203u);  // an unused byte that is not zero is ignored
  ASSERT_TRUE(ConvertToFormat(image.D, ifA8R8G8B8));
  EXPECT_EQ(LoadAt<uint32_t>(image.Px(0, 0)), 0xFF010203u);
}

TEST(ConvertToFormat, RBSwapPartnersOnlySwapAndRelabel) {
  Img image(2, 1, ifA16R16G16B16);
  // Two pixels of four words each, stored blue, green, red, alpha. The expected array has words 0
  // and 2 of each pixel exchanged and the other words unchanged.
  const uint16_t words[8] = {0x0102, 0x0304, 0x0506, 0x0708, 0xFFFF, 0x0000, 0x8000, 0x1234};
  std::memcpy(image.D.Bits, words, sizeof(words));
  uint8_t* bits = image.D.Bits;
  ASSERT_TRUE(ConvertToFormat(image.D, ifA16B16G16R16));
  EXPECT_EQ(image.D.Format, ifA16B16G16R16);
  EXPECT_EQ(image.D.Bits, bits) << "swapping in place needs no new block";
  const uint16_t expected[8] = {0x0506, 0x0304, 0x0102, 0x0708, 0x8000, 0x0000, 0xFFFF, 0x1234};
  EXPECT_EQ(std::memcmp(image.D.Bits, expected, sizeof(expected)), 0);
  // The pixel reads the same colour under its new label.
  const TColorFPRec c = GetImagePixelFP(image.D, 1, 0);
  // The second pixel had blue 0xFFFF and red 0x8000. The words moved and the label changed with
  // them, so the colour read back is the same.
  EXPECT_FLOAT_EQ(c.B, 1.0f);
  EXPECT_FLOAT_EQ(c.R, 0x8000 / 65535.0f);
}

TEST(ConvertToFormat, Index8ThroughSixteenBitsLosesOneAt255ButDirectPathsDoNot) {
  Img image(2, 1, ifIndex8);
  image.D.Palette[0] = MakeColor32(255, 255, 128, 0);
  image.D.Palette[7] = MakeColor32(10, 1, 2, 3);
  image.D.Bits[0] = 0;
  image.D.Bits[1] = 7;
  // Each conversion consumes its image, so the three target formats need separate clones.
  Img x8, a8, rgb;
  ASSERT_TRUE(CloneImage(image.D, x8.D));
  ASSERT_TRUE(CloneImage(image.D, a8.D));
  ASSERT_TRUE(CloneImage(image.D, rgb.D));

  ASSERT_TRUE(ConvertToFormat(x8.D, ifX8R8G8B8));
  EXPECT_EQ(x8.D.Palette, nullptr);
  // (v shl 8) div 257 is one less for every v from 1 to 255 (255 -> 254,
  // 128 -> 127, 1 -> 0); the unused byte stays 0.
  EXPECT_EQ(LoadAt<uint32_t>(x8.Px(0, 0)), 0x00FE7F00u);
  // Entry 7 holds 1, 2, 3, and the 16-bit detour makes it 0, 1, 2. For example 3 * 256 = 768, and
  // 768 div 257 = 2.
  EXPECT_EQ(LoadAt<uint32_t>(x8.Px(1, 0)), 0x00000102u);

  ASSERT_TRUE(ConvertToFormat(a8.D, ifA8R8G8B8));
  EXPECT_EQ(LoadAt<uint32_t>(a8.Px(0, 0)), 0xFFFF8000u);
  EXPECT_EQ(LoadAt<uint32_t>(a8.Px(1, 0)), 0x0A010203u);

  ASSERT_TRUE(ConvertToFormat(rgb.D, ifR8G8B8));
  // Memory order is blue, green, red, and the values come through unchanged.
  const uint8_t expected[6] = {0x00, 0x80, 0xFF, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(rgb.D.Bits, expected, 6), 0);
}

TEST(ConvertToFormat, GrayWeightsRoundToNearest) {
  struct Case {
    uint8_t R, G, B, Gray8;
  };
  // 0.299 R + 0.587 G + 0.114 B: 58.08 -> 58, 0.598 -> 1, 0.299 -> 0, 0.57 -> 1, 254.4 -> 254.
  const Case cases[] = {{32, 64, 96, 58}, {2, 0, 0, 1}, {1, 0, 0, 0}, {0, 0, 5, 1}, {255, 254, 251, 254}};
  for (TImageFormat from : {ifA8R8G8B8, ifR8G8B8, ifX8R8G8B8}) {
    SCOPED_TRACE(GetFormatName(from));
    Img image(5, 1, ifA8R8G8B8);
    for (int32_t i = 0; i < 5; ++i) SetImagePixel32(image.D, i, 0, MakeColor32(255, cases[i].R, cases[i].G, cases[i].B));
    // This conversion only prepares the source format; the next one is under test. For ifA8R8G8B8
    // it changes nothing.
    ASSERT_TRUE(ConvertToFormat(image.D, from));
    ASSERT_TRUE(ConvertToFormat(image.D, ifGray8));
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(image.D.Bits[i], cases[i].Gray8) << i;
  }
  // Through 16 bits: round(58.08 * 257) = 14927.
  Img wide(1, 1, ifA8R8G8B8);
  SetImagePixel32(wide.D, 0, 0, MakeColor32(255, 32, 64, 96));
  ASSERT_TRUE(ConvertToFormat(wide.D, ifGray16));
  // Rounding to eight bits first would give 58 * 257 = 14906, so this value shows that the weights
  // are applied at 16-bit precision.
  EXPECT_EQ(LoadAt<uint16_t>(wide.D.Bits), 14927);
}

TEST(ConvertToFormat, WholeImageGrayAgreesWithThePixelWrite) {
  Img image(256, 64, ifR8G8B8);
  // The multiplication scatters the counter over 32 bits, and the top byte is kept. This gives
  // varied colours without a random generator.
  for (int32_t i = 0; i < image.D.Size; ++i) image.D.Bits[i] = uint8_t((i * 2654435761u) >> 24);
  Img expected(256, 64, ifGray8);
  // The reference goes pixel by pixel through the accessors, so the whole-image path has to round
  // exactly as a single write does.
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 256; ++x) SetImagePixel32(expected.D, x, y, GetImagePixel32(image.D, x, y));
  ASSERT_TRUE(ConvertToFormat(image.D, ifGray8));
  EXPECT_EQ(std::memcmp(image.D.Bits, expected.D.Bits, size_t(expected.D.Size)), 0);
}

TEST(ConvertToFormat, GrayShiftsAndGrayPalette) {
  Img image(3, 1, ifGray8);
  image.D.Bits[0] = 0;
  image.D.Bits[1] = 1;
  image.D.Bits[2] = 255;
  ASSERT_TRUE(ConvertToFormat(image.D, ifGray16));
  EXPECT_EQ(LoadAt<uint16_t>(image.Px(0, 0)), 0);
  // Widening is a plain shift by eight, so 255 becomes 65280 and not 65535. Taking the top byte on
  // the way back restores the old value exactly.
  EXPECT_EQ(LoadAt<uint16_t>(image.Px(1, 0)), 256);
  EXPECT_EQ(LoadAt<uint16_t>(image.Px(2, 0)), 65280);
  // The low byte is 0xFF to tell truncation from rounding: rounding would give 0x13, but 0x12 is
  // expected.
  StoreAt<uint16_t>(image.Px(1, 0), 0x12FF);
  ASSERT_TRUE(ConvertToFormat(image.D, ifIndex8));
  EXPECT_EQ(image.D.Bits[1], 0x12);  // top eight bits
  EXPECT_EQ(image.D.Bits[2], 255);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(image.D.Palette[i], MakeColor32(255, uint8_t(i), uint8_t(i), uint8_t(i)));
  ASSERT_TRUE(ConvertToFormat(image.D, ifGray8));
  EXPECT_EQ(image.D.Bits[1], 0x12);
  ASSERT_TRUE(ConvertToFormat(image.D, ifA8R8G8B8));
  EXPECT_EQ(LoadAt<uint32_t>(image.Px(2, 0)), 0xFFFFFFFFu);
}

TEST(ConvertToFormat, FloatChannelsAreClampedAndRounded) {
  Img image(1, 1, ifA32R32G32B32F);
  const float v[4] = {-0.5f, 1.5f, NAN, 0.5f};  // B, G, R, A
  std::memcpy(image.D.Bits, v, sizeof(v));
  ASSERT_TRUE(ConvertToFormat(image.D, ifA8R8G8B8));
  // 0.5 -> round(32767.5) = 32768 -> div 257 = 127.
  EXPECT_EQ(LoadAt<uint32_t>(image.D.Bits), 0x7F00FF00u);
}

// ---------------------------------------------------------------------------
// Round trips through every format family

struct RoundTrip {
  // The format to pass through on the way from ifA8R8G8B8 and back. The allowed error grows as the
  // channels lose bits: 9 for five-bit channels, 18 for four-bit ones and 128 for one-bit ones.
  TImageFormat Format;
  int Tolerance;      // per colour channel
  int AlphaTolerance;  // -1: the format has no alpha, reads come back opaque
};

class ConvertRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Converts the sample colours to the format and back, then compares each channel. What may be lost
// depends on the descriptor: gray formats keep only the weighted gray, single-channel float
// formats only red, and the rest keep all three colours within the tolerance.
TEST_P(ConvertRoundTrip, RepresentativePixelsSurvive) {
  const RoundTrip& c = GetParam();
  Img image(SampleCount, 1, ifA8R8G8B8);
  FillSamples(image);
  ASSERT_TRUE(ConvertToFormat(image.D, c.Format));
  ASSERT_EQ(image.D.Format, c.Format);
  ASSERT_TRUE(TestImage(image.D));
  ASSERT_TRUE(ConvertToFormat(image.D, ifA8R8G8B8));
  const TFormatDescriptor* d = FindDescriptor(c.Format);
  for (int32_t i = 0; i < SampleCount; ++i) {
    SCOPED_TRACE(i);
    const TPixel32 in = Samples[i];
    const TPixel32 out = LoadAt<TPixel32>(image.Px(i, 0));
    if (d->HasGrayChannel) {
      // Gray formats are compared with the gray of the input, not with its channels. All three
      // outputs must then be equal.
      const int gray = GrayOf32(in);
      EXPECT_NEAR(out.R, gray, c.Tolerance);
      EXPECT_EQ(out.G, out.R);
      EXPECT_EQ(out.B, out.R);
    } else if (d->IsFloatingPoint && d->ChannelCount == 1) {  // R32F / R16F keep red only
      EXPECT_NEAR(out.R, in.R, c.Tolerance);
      EXPECT_EQ(out.G, 0);
      EXPECT_EQ(out.B, 0);
    } else {
      EXPECT_NEAR(out.R, in.R, c.Tolerance);
      EXPECT_NEAR(out.G, in.G, c.Tolerance);
      EXPECT_NEAR(out.B, in.B, c.Tolerance);
    }
    if (c.AlphaTolerance < 0)
      EXPECT_EQ(out.A, 255);
    else
      EXPECT_NEAR(out.A, in.A, c.AlphaTolerance);
  }
}

// Each format is listed once because its name becomes the test name, which googletest requires to
// be unique.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, ConvertRoundTrip,
    ::testing::Values(
        // gray
        RoundTrip{ifGray8, 0, -1}, RoundTrip{ifA8Gray8, 1, 0}, RoundTrip{ifGray16, 1, -1}, RoundTrip{ifGray32, 1, -1},
        RoundTrip{ifGray64, 1, -1}, RoundTrip{ifA16Gray16, 1, 0},
        // channel: packed, 8-bit and 16-bit (plain and swapped)
        RoundTrip{ifX5R1G1B1, 128, -1}, RoundTrip{ifR3G3B2, 73, -1}, RoundTrip{ifR5G6B5, 9, -1},
        RoundTrip{ifA1R5G5B5, 9, 128}, RoundTrip{ifA4R4G4B4, 18, 18}, RoundTrip{ifX1R5G5B5, 9, -1},
        RoundTrip{ifX4R4G4B4, 18, -1}, RoundTrip{ifR8G8B8, 0, -1}, RoundTrip{ifX8R8G8B8, 0, -1},
        RoundTrip{ifR16G16B16, 0, -1}, RoundTrip{ifA16R16G16B16, 0, 0}, RoundTrip{ifB16G16R16, 0, -1},
        RoundTrip{ifA16B16G16R16, 0, 0},
        // float: single and half precision, plain and swapped
        RoundTrip{ifR32F, 0, -1}, RoundTrip{ifA32R32G32B32F, 0, 0}, RoundTrip{ifA32B32G32R32F, 0, 0},
        RoundTrip{ifR16F, 1, -1}, RoundTrip{ifA16R16G16B16F, 1, 1}, RoundTrip{ifA16B16G16R16F, 1, 1},
        RoundTrip{ifR32G32B32F, 0, -1}, RoundTrip{ifB32G32R32F, 0, -1},
        // indexed: fewer than 256 colours come back exactly
        RoundTrip{ifIndex8, 0, 0}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return GetFormatName(info.param.Format); });

TEST(ConvertToFormat, EveryPairOfStandardFormatsGivesAValidImage) {
  std::vector<TImageFormat> formats;
  // Tries all 256 numbers and keeps those with a descriptor. Special formats are left out, and so
  // is ifDefault, which is an alias that would not appear as the resulting format.
  for (int f = 0; f < 256; ++f) {
    const TFormatDescriptor* d = FindDescriptor(TImageFormat(f));
    if (d && !d->IsSpecial && f != ifDefault) formats.push_back(TImageFormat(f));
  }
  for (TImageFormat from : formats)
    for (TImageFormat to : formats) {
      SCOPED_TRACE(GetFormatName(from) + " -> " + GetFormatName(to));
      Img image(SampleCount, 1, ifA8R8G8B8);
      FillSamples(image);
      ASSERT_TRUE(ConvertToFormat(image.D, from));
      ASSERT_TRUE(ConvertToFormat(image.D, to));
      EXPECT_EQ(image.D.Format, to);
      EXPECT_TRUE(TestImage(image.D));
      // A palette must exist exactly when the result is indexed: conversions to ifIndex8 create
      // one, and conversions away from it drop it.
      EXPECT_EQ(image.D.Palette != nullptr, to == ifIndex8);
    }
}

TEST(ConvertToFormat, DefaultMeansA8R8G8B8AndSameFormatIsANoOp) {
  Img image(2, 2, ifR8G8B8);
  ASSERT_TRUE(ConvertToFormat(image.D, ifDefault));
  EXPECT_EQ(image.D.Format, ifA8R8G8B8);
  // An unchanged pointer shows that a conversion to the same format allocates nothing.
  uint8_t* bits = image.D.Bits;
  ASSERT_TRUE(ConvertToFormat(image.D, ifA8R8G8B8));
  EXPECT_EQ(image.D.Bits, bits);
}

TEST(ConvertToFormat, FailuresAreWrappedWithTheDestinationName) {
  // 2 GiB of gray is allowed; as Gray16 it would not fit the 32-bit size. The
  // block is never touched, so this costs no memory.
  Img image(65536, 32767, ifGray8);
  try {
    ConvertToFormat(image.D, ifGray16);
    FAIL() << "expected an exception";
  } catch (const EImagingError& e) {
    const std::string msg = e.what();
    // Only the start is compared, since an address follows the @ sign.
    EXPECT_EQ(msg.rfind("Error while converting image to format \"Gray16\". Image @", 0), 0u) << msg;
    EXPECT_NE(msg.find(" Exception Message: "), std::string::npos) << msg;
  }
  // The failed conversion must leave the image as it was, still valid in its old format.
  EXPECT_EQ(image.D.Format, ifGray8);
  EXPECT_TRUE(TestImage(image.D));
}

// ---------------------------------------------------------------------------
// Invalid input

TEST(ConversionOperations, InvalidImagesAreRefusedUntouched) {
  // A bare record is used and not Img, because its pixels will be an array on the stack that must
  // not be passed to FreeImage.
  TImageData bad;
  InitImage(bad);
  bad.Width = 2;
  bad.Height = 2;
  bad.Format = ifA8R8G8B8;
  bad.Size = 15;  // one byte short
  uint8_t block[16] = {};
  bad.Bits = block;
  Img good(2, 2, ifA8R8G8B8);
  const uint32_t fill = 0xFFFFFFFF;
  const TPixel32 pal[1] = {MakeColor32(255, 0, 0, 0)};
  EXPECT_FALSE(ConvertToFormat(bad, ifR8G8B8));
  EXPECT_FALSE(FlipImage(bad));
  EXPECT_FALSE(MirrorImage(bad));
  EXPECT_FALSE(SwapChannels(bad, ChannelRed, ChannelBlue));
  // CopyRect takes two images, so the bad one is tried in both roles.
  EXPECT_FALSE(CopyRect(bad, 0, 0, 1, 1, good.D, 0, 0));
  EXPECT_FALSE(CopyRect(good.D, 0, 0, 1, 1, bad, 0, 0));
  EXPECT_FALSE(FillRect(bad, 0, 0, 1, 1, &fill));
  EXPECT_FALSE(ReplaceColor(bad, 0, 0, 1, 1, &fill, &fill));
  EXPECT_FALSE(MapImageToPalette(bad, pal, 1));
  EXPECT_EQ(bad.Format, ifA8R8G8B8);
  EXPECT_EQ(bad.Size, 15);
  for (uint8_t b : block) EXPECT_EQ(b, 0);
  // Valid image, unusable arguments.
  EXPECT_FALSE(ConvertToFormat(good.D, ifUnknown));
  EXPECT_FALSE(ConvertToFormat(good.D, TImageFormat(77)));
  // Channel numbers run from 0 to 3, so 4 is refused.
  EXPECT_FALSE(SwapChannels(good.D, 0, 4));
  EXPECT_FALSE(FillRect(good.D, 0, 0, 1, 1, nullptr));
  EXPECT_EQ(good.D.Format, ifA8R8G8B8);
}

// ---------------------------------------------------------------------------
// Geometry

class FlipMirror : public ::testing::TestWithParam<TImageFormat> {};

TEST_P(FlipMirror, MovesWholePixels) {
  // Odd sizes include a middle column and a middle row, which map onto themselves.
  const int32_t w = 5, h = 3;
  Img image(w, h, GetParam());
  const int32_t bpp = FindDescriptor(GetParam())->BytesPerPixel;
  for (int32_t i = 0; i < image.D.Size; ++i) image.D.Bits[i] = uint8_t(i * 7 + 1);
  std::vector<uint8_t> original(image.D.Bits, image.D.Bits + image.D.Size);
  const auto at = [&](const uint8_t* bits, int32_t x, int32_t y) { return bits + (y * w + x) * bpp; };

  ASSERT_TRUE(MirrorImage(image.D));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      ASSERT_EQ(std::memcmp(at(image.D.Bits, x, y), at(original.data(), w - 1 - x, y), size_t(bpp)), 0) << x << "," << y;
  // A second mirror must restore the original, so the flip that follows can be compared with the
  // saved bytes directly.
  ASSERT_TRUE(MirrorImage(image.D));
  ASSERT_TRUE(FlipImage(image.D));
  for (int32_t y = 0; y < h; ++y)
    ASSERT_EQ(std::memcmp(at(image.D.Bits, 0, y), at(original.data(), 0, h - 1 - y), size_t(w * bpp)), 0) << y;
}

// The formats cover pixel sizes of 1, 2, 3, 4, 6, 8, 12 and 16 bytes.
INSTANTIATE_TEST_SUITE_P(EveryPixelSize, FlipMirror,
                         ::testing::Values(ifGray8, ifA8Gray8, ifR8G8B8, ifA8R8G8B8, ifR16G16B16, ifA16R16G16B16,
                                           ifR32G32B32F, ifA32R32G32B32F),
                         [](const ::testing::TestParamInfo<TImageFormat>& info) { return GetFormatName(info.param); });

TEST(SwapChannels, PerKind) {
  Img argb(1, 1, ifA8R8G8B8);
  StoreAt<uint32_t>(argb.D.Bits, 0x11223344u);
  ASSERT_TRUE(SwapChannels(argb.D, ChannelRed, ChannelBlue));
  EXPECT_EQ(LoadAt<uint32_t>(argb.D.Bits), 0x11443322u);
  // Starts from the result of the first swap. In 0x11443322 alpha is 0x11 and green is 0x33, and
  // trading them gives 0x33441122.
  ASSERT_TRUE(SwapChannels(argb.D, ChannelAlpha, ChannelGreen));
  EXPECT_EQ(LoadAt<uint32_t>(argb.D.Bits), 0x33441122u);
  ASSERT_TRUE(SwapChannels(argb.D, ChannelGreen, ChannelGreen));
  EXPECT_EQ(LoadAt<uint32_t>(argb.D.Bits), 0x33441122u);

  // Indexed: the palette changes, the indices do not.
  Img indexed(1, 1, ifIndex8);
  indexed.D.Bits[0] = 3;
  indexed.D.Palette[3] = MakeColor32(255, 10, 20, 30);
  ASSERT_TRUE(SwapChannels(indexed.D, ChannelRed, ChannelBlue));
  EXPECT_EQ(indexed.D.Bits[0], 3);
  EXPECT_EQ(indexed.D.Palette[3], MakeColor32(255, 30, 20, 10));

  // Gray with alpha: gray and alpha trade places.
  Img grayAlpha(1, 1, ifA16Gray16);
  // Gray is the low word and alpha the high word. For a format with a gray channel, ChannelRed
  // addresses the gray value.
  StoreAt<uint32_t>(grayAlpha.D.Bits, 0xAAAA5555u);
  ASSERT_TRUE(SwapChannels(grayAlpha.D, ChannelAlpha, ChannelRed));
  EXPECT_EQ(LoadAt<uint32_t>(grayAlpha.D.Bits), 0x5555AAAAu);

  // Float and 16-bit go through their intermediate forms.
  Img fp(1, 1, ifA32R32G32B32F);
  // Stored blue, green, red, alpha, so after the swap blue at offset 0 holds 1.0 and alpha at
  // offset 12 holds 0.25.
  const float v[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  std::memcpy(fp.D.Bits, v, 16);
  ASSERT_TRUE(SwapChannels(fp.D, ChannelBlue, ChannelAlpha));
  EXPECT_EQ(LoadAt<float>(fp.D.Bits), 1.0f);
  EXPECT_EQ(LoadAt<float>(fp.D.Bits + 12), 0.25f);
  Img packed(1, 1, ifR5G6B5);
  StoreAt<uint16_t>(packed.D.Bits, 0xF800);  // full red
  ASSERT_TRUE(SwapChannels(packed.D, ChannelRed, ChannelBlue));
  // Red and blue both have five bits in this format, so a full value moves across without loss.
  EXPECT_EQ(LoadAt<uint16_t>(packed.D.Bits), 0x001F);
}

// ---------------------------------------------------------------------------
// Rectangles

// A 4x3 Gray8 image whose pixel (x, y) holds 10 * y + x + 1.
void FillNumbered(Img& image) {
  // Each pixel is written as one byte, so the image must be Gray8. The numbers tell the row and
  // column, as in 23 for (2, 2), and none is 0, the value of an untouched pixel.
  for (int32_t y = 0; y < image.D.Height; ++y)
    for (int32_t x = 0; x < image.D.Width; ++x) *image.Px(x, y) = uint8_t(10 * y + x + 1);
}

std::vector<uint8_t> Bytes(const Img& image) { return std::vector<uint8_t>(image.D.Bits, image.D.Bits + image.D.Size); }

TEST(FillRect, ClipsNegativeOriginAndFarEdges) {
  Img image(4, 3, ifGray8);
  const uint8_t nine = 9;
  // Of the three columns one lies left of the image, and of the two rows one lies above it. What
  // remains is two pixels in row 0.
  ASSERT_TRUE(FillRect(image.D, -1, -1, 3, 2, &nine));
  EXPECT_EQ(Bytes(image), (std::vector<uint8_t>{9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const uint8_t seven = 7;
  ASSERT_TRUE(FillRect(image.D, 2, 1, 100, 100, &seven));
  EXPECT_EQ(Bytes(image), (std::vector<uint8_t>{9, 9, 0, 0, 0, 0, 7, 7, 0, 0, 7, 7}));
  ASSERT_TRUE(FillRect(image.D, -5, 0, 5, 3, &nine));  // entirely outside: nothing
  // INT32_MIN + INT32_MAX = -1, so this rectangle ends before the image begins. In the next call
  // origin plus width exceeds 32 bits and must not wrap round into the image. Both calls still
  // report success.
  ASSERT_TRUE(FillRect(image.D, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, &nine));
  ASSERT_TRUE(FillRect(image.D, INT32_MAX, 0, INT32_MAX, 1, &nine));
  EXPECT_EQ(Bytes(image), (std::vector<uint8_t>{9, 9, 0, 0, 0, 0, 7, 7, 0, 0, 7, 7}));

  Img wide(3, 2, ifA16R16G16B16);
  const uint64_t px = 0x0123456789ABCDEFull;
  ASSERT_TRUE(FillRect(wide.D, 1, -1, 5, 2, &px));
  EXPECT_EQ(LoadAt<uint64_t>(wide.Px(0, 0)), 0u);
  EXPECT_EQ(LoadAt<uint64_t>(wide.Px(1, 0)), px);
  EXPECT_EQ(LoadAt<uint64_t>(wide.Px(2, 0)), px);
  EXPECT_EQ(LoadAt<uint64_t>(wide.Px(2, 1)), 0u);
}

TEST(ReplaceColor, OnlyMatchingPixelsInsideTheClippedRect) {
  Img image(4, 3, ifR8G8B8);
  const uint8_t red[3] = {0, 0, 255}, green[3] = {0, 255, 0};
  // A checkerboard with red where x + y is even, so the rectangle contains both matching and other
  // pixels.
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) std::memcpy(image.Px(x, y), (x + y) % 2 ? green : red, 3);
  ASSERT_TRUE(ReplaceColor(image.D, -2, -1, 4, 3, red, green));  // covers x 0..1, y 0..1
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) {
      const bool replaced = x < 2 && y < 2;
      // The condition is the whole expression before the question mark: green is expected where
      // the pixel was replaced or was green from the start.
      const uint8_t* expected = replaced || (x + y) % 2 ? green : red;
      EXPECT_EQ(std::memcmp(image.Px(x, y), expected, 3), 0) << x << "," << y;
    }
}

TEST(CopyRect, ClipsAgainstSourceAndDestination) {
  Img src(4, 3, ifGray8), dst(4, 3, ifGray8);
  FillNumbered(src);
  // A negative source origin moves the destination by the overhang.
  ASSERT_TRUE(CopyRect(src.D, -1, 0, 3, 2, dst.D, 0, 0));
  EXPECT_EQ(Bytes(dst), (std::vector<uint8_t>{0, 1, 2, 0, 0, 11, 12, 0, 0, 0, 0, 0}));
  // A negative destination origin skips the hidden source part.
  std::memset(dst.D.Bits, 0, 12);
  // One column and two rows are hidden, so the copy starts at source (1, 2), which holds 22.
  ASSERT_TRUE(CopyRect(src.D, 0, 0, 3, 3, dst.D, -1, -2));
  EXPECT_EQ(Bytes(dst), (std::vector<uint8_t>{22, 23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Cut at the far edges of both images.
  std::memset(dst.D.Bits, 0, 12);
  // The source offers two columns from x = 2, but the destination has room for only one at x = 3.
  // The two remaining rows supply 13 and 23.
  ASSERT_TRUE(CopyRect(src.D, 2, 1, 10, 10, dst.D, 3, 0));
  EXPECT_EQ(Bytes(dst), (std::vector<uint8_t>{0, 0, 0, 13, 0, 0, 0, 23, 0, 0, 0, 0}));
  // Nothing left: success without a change.
  ASSERT_TRUE(CopyRect(src.D, 0, 0, 4, 3, dst.D, 4, 0));
  ASSERT_TRUE(CopyRect(src.D, 0, 0, 4, 3, dst.D, INT32_MIN, INT32_MIN));
  EXPECT_EQ(Bytes(dst), (std::vector<uint8_t>{0, 0, 0, 13, 0, 0, 0, 23, 0, 0, 0, 0}));
}

TEST(CopyRect, OverlappingCopyWithinOneImage) {
  Img image(4, 3, ifGray8);
  FillNumbered(image);
  // Source and destination share row 1. Copying the rows from top to bottom would overwrite row 1
  // before it is read, and row 2 would get 11, 1, 2 where 11, 12, 13 is wanted.
  ASSERT_TRUE(CopyRect(image.D, 0, 0, 3, 2, image.D, 1, 1));
  EXPECT_EQ(Bytes(image), (std::vector<uint8_t>{1, 2, 3, 4, 11, 1, 2, 3, 21, 11, 12, 13}));
}

TEST(CopyRect, ConvertsASourceInAnotherFormat) {
  Img src(2, 1, ifR8G8B8), dst(3, 1, ifA8R8G8B8);
  const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(src.D.Bits, rgb, 6);
  ASSERT_TRUE(CopyRect(src.D, 0, 0, 2, 1, dst.D, 1, 0));
  EXPECT_EQ(LoadAt<uint32_t>(dst.Px(0, 0)), 0u);
  // The source bytes 1, 2, 3 are blue, green, red, and a format without alpha becomes opaque.
  EXPECT_EQ(LoadAt<uint32_t>(dst.Px(1, 0)), 0xFF030201u);
  EXPECT_EQ(LoadAt<uint32_t>(dst.Px(2, 0)), 0xFF060504u);
  EXPECT_EQ(src.D.Format, ifR8G8B8) << "the source itself is left alone";
}

// ---------------------------------------------------------------------------
// Palettes and single pixels

TEST(MapImageToPalette, NearestEntryOfTheGivenPalette) {
  Img image(4, 1, ifR8G8B8);
  // The last pixel is green 200. Its squared distance to black is 40000, less than to red or
  // white, so it maps to entry 0.
  const uint8_t rgb[12] = {0, 0, 250, 10, 10, 10, 240, 240, 240, 0, 200, 0};
  std::memcpy(image.D.Bits, rgb, 12);
  const TPixel32 pal[3] = {MakeColor32(255, 0, 0, 0), MakeColor32(255, 255, 0, 0), MakeColor32(255, 255, 255, 255)};
  ASSERT_TRUE(MapImageToPalette(image.D, pal, 3));
  EXPECT_EQ(image.D.Format, ifIndex8);
  EXPECT_EQ(image.D.Size, 4);
  EXPECT_EQ(Bytes(image), (std::vector<uint8_t>{1, 0, 2, 0}));
  EXPECT_EQ(std::memcmp(image.D.Palette, pal, sizeof(pal)), 0);
  // Entries beyond the given three must be cleared, not left undefined.
  EXPECT_EQ(image.D.Palette[3].Color, 0u);
  EXPECT_EQ(image.D.Palette[255].Color, 0u);
}

TEST(TranslatePixel, GoesThroughTheFloatAccessors) {
  const TPixel32 red = MakeColor32(255, 255, 0, 0);
  float fp[4] = {};
  TranslatePixel(&red, fp, ifA8R8G8B8, ifA32R32G32B32F, nullptr, nullptr);
  EXPECT_FLOAT_EQ(fp[2], 1.0f);
  EXPECT_FLOAT_EQ(fp[0], 0.0f);
  EXPECT_FLOAT_EQ(fp[3], 1.0f);
  uint16_t gray = 0;
  TranslatePixel(&red, &gray, ifA8R8G8B8, ifGray16, nullptr, nullptr);
  EXPECT_EQ(gray, 19595);  // round(0.299 * 65535)
  TPixel32 pal[256] = {};
  // The other entries are zero, so entry 5, only five steps of red away, is the nearest.
  pal[5] = MakeColor32(255, 250, 0, 0);
  uint8_t index = 0;
  TranslatePixel(&red, &index, ifA8R8G8B8, ifIndex8, nullptr, pal);
  EXPECT_EQ(index, 5);
  uint8_t untouched = 42;
  TranslatePixel(&red, &untouched, ifA8R8G8B8, ifIndex8, nullptr, nullptr);  // no palette: nothing
  TranslatePixel(&red, &untouched, ifA8R8G8B8, ifDXT1, nullptr, nullptr);     // no pixel access: nothing
  EXPECT_EQ(untouched, 42);
}

// ---------------------------------------------------------------------------
// Clipping

struct CopyClipCase {
  // Becomes the test name, so it may hold only letters, digits and underscores.
  const char* Name;
  int32_t SrcX, SrcY, W, H, DstX, DstY;  // in
  int32_t ESrcX, ESrcY, EW, EH, EDstX, EDstY;  // out
};

class ClipCopy : public ::testing::TestWithParam<CopyClipCase> {};

// ClipCopyRect changes its arguments in place. In SrcNegative the source starts at (-3, -1) with
// size 6 x 4: three columns and one row fall away, and the destination moves by the same amount
// from (5, 0) to (8, 1).
TEST_P(ClipCopy, Cases) {
  const CopyClipCase& c = GetParam();
  int32_t sx = c.SrcX, sy = c.SrcY, w = c.W, h = c.H, dx = c.DstX, dy = c.DstY;
  ClipCopyRect(sx, sy, w, h, dx, dy, 10, 8, Rect(0, 0, 20, 6));
  // For a copy that vanishes only the emptiness counts; the positions left in the other arguments
  // are not part of the contract tested here.
  if (c.EW == 0 || c.EH == 0) {
    EXPECT_TRUE(w <= 0 || h <= 0) << w << "x" << h;
    return;
  }
  EXPECT_EQ(sx, c.ESrcX);
  EXPECT_EQ(sy, c.ESrcY);
  EXPECT_EQ(w, c.EW);
  EXPECT_EQ(h, c.EH);
  EXPECT_EQ(dx, c.EDstX);
  EXPECT_EQ(dy, c.EDstY);
}

// Source 10x8, destination clip 20x6.
INSTANTIATE_TEST_SUITE_P(
    Rules, ClipCopy,
    ::testing::Values(CopyClipCase{"Inside", 1, 2, 5, 3, 4, 1, 1, 2, 5, 3, 4, 1},
                      CopyClipCase{"DstNegative", 0, 0, 6, 6, -2, -3, 2, 3, 4, 3, 0, 0},
                      CopyClipCase{"SrcNegative", -3, -1, 6, 4, 5, 0, 0, 0, 3, 3, 8, 1},
                      CopyClipCase{"SrcFarEdge", 7, 5, 10, 10, 0, 0, 7, 5, 3, 3, 0, 0},
                      CopyClipCase{"DstFarEdge", 0, 0, 10, 8, 15, 4, 0, 0, 5, 2, 15, 4},
                      CopyClipCase{"Outside", 0, 0, 5, 5, 20, 0, 0, 0, 0, 0, 0, 0},
                      CopyClipCase{"Extreme", INT32_MIN, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 0, 0,
                                   0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<CopyClipCase>& info) { return std::string(info.param.Name); });

TEST(ClipCopy, ResultNeverLeavesTheClipRectangle) {
  for (int32_t sx = -6; sx <= 12; sx += 3)
    for (int32_t dx = -6; dx <= 22; dx += 2)
      for (int32_t w = 0; w <= 14; w += 7) {
        int32_t a = sx, b = 0, width = w, height = 1, c = dx, d = 0;
        // The clip rectangle starts at 2, so code that cuts at zero and not at the clip edge would
        // fail.
        ClipCopyRect(a, b, width, height, c, d, 10, 1, Rect(2, 0, 20, 1));
        if (width <= 0) continue;
        EXPECT_GE(a, 0);
        EXPECT_LE(a + width, 10);
        EXPECT_GE(c, 2);
        EXPECT_LE(c + width, 20);
      }
}

struct StretchClipCase {
  // A case for one axis, the E fields holding the expected values. Cutting one rectangle cuts the
  // other in proportion.
  const char* Name;
  int32_t SrcX, SrcW, DstX, DstW;      // in
  int32_t ESrcX, ESrcW, EDstX, EDstW;  // out
};

class ClipStretch : public ::testing::TestWithParam<StretchClipCase> {};

TEST_P(ClipStretch, HorizontalAndVerticalAlike) {
  const StretchClipCase& c = GetParam();
  // The same case on both axes: source 10x10, clip 0..100 both ways.
  int32_t sx = c.SrcX, sy = c.SrcX, sw = c.SrcW, sh = c.SrcW, dx = c.DstX, dy = c.DstX, dw = c.DstW, dh = c.DstW;
  // The ratio is source width to destination width. In DstBeforeClip it is 10 / 20, so ten hidden
  // destination pixels remove five source pixels. In SrcNegative two missing source pixels remove
  // four destination pixels.
  ClipStretchRects(sx, sy, sw, sh, dx, dy, dw, dh, 10, 10, Rect(0, 0, 100, 100));
  EXPECT_EQ(sx, c.ESrcX);
  EXPECT_EQ(sw, c.ESrcW);
  EXPECT_EQ(dx, c.EDstX);
  EXPECT_EQ(dw, c.EDstW);
  EXPECT_EQ(sy, c.ESrcX);
  EXPECT_EQ(sh, c.ESrcW);
  EXPECT_EQ(dy, c.EDstX);
  EXPECT_EQ(dh, c.EDstW);
}

// The cases with a zero or negative width, and the one wholly outside, expect both widths to end
// as 0, even if only one was unusable at first.
INSTANTIATE_TEST_SUITE_P(
    Rules, ClipStretch,
    ::testing::Values(StretchClipCase{"Inside", 0, 10, 5, 20, 0, 10, 5, 20},
                      // Destination half hidden on the left: the source is cut in proportion.
                      StretchClipCase{"DstBeforeClip", 0, 10, -10, 20, 5, 5, 0, 10},
                      // 1 / 2 = 0.5 and 3 / 2 = 1.5 round to the even neighbour.
                      StretchClipCase{"HalfRoundsDown", 0, 10, -1, 20, 0, 10, 0, 19},
                      StretchClipCase{"HalfRoundsUp", 0, 10, -3, 20, 2, 8, 0, 17},
                      StretchClipCase{"SrcNegative", -2, 10, 0, 20, 0, 8, 4, 16},
                      StretchClipCase{"SrcBeyondWidth", 5, 10, 0, 20, 5, 5, 0, 10},
                      StretchClipCase{"DstBeyondClip", 0, 10, 90, 20, 0, 5, 90, 10},
                      StretchClipCase{"ZeroSource", 0, 0, 0, 20, 0, 0, 0, 0},
                      StretchClipCase{"ZeroDestination", 0, 10, 0, 0, 0, 0, 0, 0},
                      StretchClipCase{"NegativeWidth", 0, -4, 0, 20, 0, 0, 0, 0},
                      StretchClipCase{"Outside", 0, 10, 200, 20, 0, 0, 200, 0}),
    [](const ::testing::TestParamInfo<StretchClipCase>& info) { return std::string(info.param.Name); });

TEST(ClipStretch, ExtremeValuesStayDefined) {
  const int32_t values[] = {INT32_MIN, -1000000000, -1, 0, 1, 3, 1000000000, INT32_MAX};
  for (int32_t a : values)
    for (int32_t b : values)
      for (int32_t c : values) {
        // Negating INT32_MIN would overflow, which is undefined for signed integers, so that value
        // is replaced by 1.
        int32_t sx = a, sy = 0, sw = b, sh = 1, dx = c, dy = 0, dw = b == INT32_MIN ? 1 : -b, dh = 1;
        ClipStretchRects(sx, sy, sw, sh, dx, dy, dw, dh, 100, 1, Rect(0, 0, 100, 1));
        if (sw > 0 && dw > 0) {
          EXPECT_GE(sx, 0);
          EXPECT_LE(int64_t(sx) + sw, 100);
          EXPECT_GE(dx, 0);
          EXPECT_LE(int64_t(dx) + dw, 100);
        }
        // Another set of widths for the same positions, with nothing checked after the call. It
        // only has to run without overflow or a division by zero, which a crash or a sanitizer
        // would show.
        sx = a, sw = 7, dx = c, dw = b;
        ClipStretchRects(sx, sy, sw, sh, dx, dy, dw, dh, 100, 1, Rect(0, 0, 100, 1));
      }
}

}  // namespace
