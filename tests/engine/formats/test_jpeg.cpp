/*
 * Tests the JPEG reader and writer: fixtures are compared with reference decodes by hash, and
 * pictures built in memory are saved and then inspected or loaded again. Since JPEG loses detail,
 * exact comparison is kept for decodes of the same file, while round trips use tolerances.
 * FrameInfo and ExifSegment work on the marker bytes directly, the first to see what the writer
 * chose and the second to give the reader an orientation. Resolution, options and the orientation
 * switch are global state, so tests set them just before the call they concern.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/orientation.h"
#include "tests/engine/formats/format_test_util.h"
#include "reference_decode.h"

using namespace refdecode;

namespace {

using namespace formattest;

// RGB or gray bytes as djpeg -pnm writes them.
Bytes PnmPixels(const TImageData& Image) {
  // Gray bytes are the same in both layouts. Anything else is taken as 3 bytes per pixel, stored
  // as blue, green, red, and is turned round to red, green, blue.
  if (Image.Format == ifGray8) return Bytes(Image.Bits, Image.Bits + Image.Size);
  Bytes out(size_t(Image.Size));
  for (int32_t i = 0; i + 2 < Image.Size; i += 3) {
    out[size_t(i)] = Image.Bits[i + 2];
    out[size_t(i) + 1] = Image.Bits[i + 1];
    out[size_t(i) + 2] = Image.Bits[i];
  }
  return out;
}

// A failed save is recorded as a test failure, and the caller still gets the bytes written up to
// then.
Bytes SaveOne(const std::string& Ext, const TImageData& Image) {
  TMemoryStream s;
  EXPECT_TRUE(SaveImageToStream(Ext, s, Image));
  return s.Data();
}

// Components of the first start-of-frame marker and whether it is progressive.
void FrameInfo(const Bytes& File, int& Components, bool& Progressive) {
  // Stays 0 when no frame marker is found, so a comparison with 1 or 3 then fails.
  Components = 0;
  Progressive = false;
  // Looks for the marker bytes directly from behind the two-byte start marker, without following
  // segment lengths. After the marker come length (2), precision (1), height (2) and width (2),
  // which puts the component count at offset 9.
  for (size_t i = 2; i + 9 < File.size(); ++i)
    if (File[i] == 0xFF && (File[i + 1] == 0xC0 || File[i + 1] == 0xC1 || File[i + 1] == 0xC2)) {
      Progressive = File[i + 1] == 0xC2;
      Components = File[i + 9];
      return;
    }
}

// ---------------------------------------------------------------------------
// Decodes against djpeg. The loader uses the same libjpeg-turbo with the
// same settings as djpeg's defaults (ISLOW DCT, fancy upsampling, block
// smoothing), so baseline, progressive, arithmetic and truncated files must
// agree byte for byte; CMYK is compared with Pillow's RGB of Adobe CMYK.

class JpegReference : public testing::TestWithParam<TReference> {};

TEST_P(JpegReference, MatchesReferenceDecode) {
  const TReference& r = GetParam();
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  ASSERT_TRUE(LoadImageFromFile(DataDir("jpeg") + "/good/" + r.File, img)) << r.File;
  EXPECT_EQ(img.Width, r.Width);
  EXPECT_EQ(img.Height, r.Height);
  // The two kinds of reference were hashed over different layouts: plain gray or RGB for djpeg,
  // RGBA for the others.
  Bytes pixels = r.Kind == "djpeg" ? PnmPixels(img) : Rgba8(img);
  EXPECT_EQ(Fnv1a64(pixels), r.Hash) << r.File << ", decoded picture written to " << DumpPam(img, "jpeg-" + r.File);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JpegReference, testing::ValuesIn(ReadReferences("jpeg", false)),
                         [](const testing::TestParamInfo<TReference>& i) {
                           // Only letters, digits and underscores are allowed in a test name, so
                           // "baseline-420.jpg" becomes "baseline_420_jpg".
                           std::string n = i.param.File;
                           for (char& c : n)
                             if (!isalnum(uint8_t(c))) c = '_';
                           return n;
                         });

TEST(JpegLoad, ColourSpacesGiveTheirFormats) {
  struct {
    const char* File;
    TImageFormat Format;
  } cases[] = {{"baseline-420.jpg", ifR8G8B8}, {"gray.jpg", ifGray8}, {"cmyk.jpg", ifA8R8G8B8}};
  for (auto& c : cases) {
    TImageData img;
    InitImage(img);
    TImageGuard guard{img};
    ASSERT_TRUE(LoadImageFromFile(DataDir("jpeg") + "/good/" + c.File, img));
    EXPECT_EQ(img.Format, c.Format) << c.File;
    // CMYK has no alpha of its own, so the fourth byte of each pixel has to be filled in as
    // opaque.
    if (img.Format == ifA8R8G8B8) {
      for (int32_t i = 3; i < img.Size; i += 4) ASSERT_EQ(img.Bits[i], 255);
    }
  }
}

TEST(JpegLoad, JfifDensity) {
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  double x, y;
  ASSERT_TRUE(LoadImageFromFile(DataDir("jpeg") + "/good/density-300dpi.jpg", img));
  ASSERT_TRUE(GlobalMetadata().GetPhysicalPixelSize(ruDpi, x, y));
  EXPECT_NEAR(x, 300, 1e-6);
  EXPECT_NEAR(y, 300, 1e-6);
  // cjpeg writes density unit 0 (aspect ratio only): no resolution.
  ASSERT_TRUE(LoadImageFromFile(DataDir("jpeg") + "/good/baseline-420.jpg", img));
  EXPECT_FALSE(GlobalMetadata().GetPhysicalPixelSize(ruDpi, x, y));
}

// An Exif block with only the orientation tag, big- or little-endian.
Bytes ExifSegment(uint16_t Orientation, bool Little) {
  // A TIFF header with its directory at offset 8, one entry, tag 0x0112, type 3 (16-bit) and count
  // 1. Each multi-byte number is turned round for the other byte order.
  Bytes tiff = Little ? Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0}
                      : Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1};
  // A 16-bit value stands in the first two bytes of the four-byte field in either order, so 6 is
  // 6, 0, 0, 0 or 0, 6, 0, 0. Values have to stay below 256.
  const uint8_t value[4] = {uint8_t(Little ? Orientation : 0), uint8_t(Little ? 0 : Orientation), 0, 0};
  tiff.insert(tiff.end(), value, value + 4);
  tiff.insert(tiff.end(), {0, 0, 0, 0});
  Bytes block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), tiff.begin(), tiff.end());
  // The segment length counts its own two bytes and is high byte first whatever the order inside
  // the block: 32 + 2 gives 0x00, 0x22.
  const size_t length = block.size() + 2;
  Bytes segment = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
  segment.insert(segment.end(), block.begin(), block.end());
  return segment;
}

// Photos turned sideways by the camera are shown upright; the converter's
// --no-orient keeps them as stored.
TEST(JpegLoad, ExifOrientationTurnsUpright) {
  TImageData src;
  InitImage(src);
  TImageGuard srcGuard{src};
  ASSERT_TRUE(NewImage(32, 16, ifR8G8B8, src));
  // The left half is black and the right half white, so the place of the dark half tells how the
  // picture was turned.
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 32; ++x) std::memset(src.Bits + (y * 32 + x) * 3, x < 16 ? 0 : 255, 3);
  const Bytes plain = SaveOne("jpg", src);
  // Orientation 6 brings the left side to the top, so the dark pixel is looked for at 8, 4 in a 16
  // x 32 picture. Value 9 is outside 1 to 8 and leaves the picture as stored.
  struct Case {
    uint16_t Orientation;
    bool Little;
    int32_t Width, Height;
    int32_t DarkX, DarkY;  // a pixel in the dark half once upright
  } cases[] = {{1, true, 32, 16, 4, 8}, {3, false, 32, 16, 28, 8}, {6, true, 16, 32, 8, 4},
               {8, false, 16, 32, 8, 28}, {2, true, 32, 16, 28, 8}, {9, true, 32, 16, 4, 8}};
  for (const Case& c : cases) {
    // The Exif segment goes in right behind the two-byte start marker, and the rest of the saved
    // file follows unchanged.
    Bytes file(plain.begin(), plain.begin() + 2);
    const Bytes exif = ExifSegment(c.Orientation, c.Little);
    file.insert(file.end(), exif.begin(), exif.end());
    file.insert(file.end(), plain.begin() + 2, plain.end());
    for (bool orient : {true, false}) {
      OrientPhotos() = orient;
      TMemoryStream s{file};
      TImageData img;
      InitImage(img);
      TImageGuard guard{img};
      ASSERT_TRUE(LoadImageFromStream(s, img)) << c.Orientation;
      // Put back to true straight after the load, because the switch is global and outlives this
      // test.
      OrientPhotos() = true;
      const bool turned = orient && c.Orientation >= 2 && c.Orientation <= 8;
      ASSERT_EQ(img.Width, turned ? c.Width : 32) << c.Orientation;
      ASSERT_EQ(img.Height, turned ? c.Height : 16) << c.Orientation;
      const int32_t x = turned ? c.DarkX : 4, y = turned ? c.DarkY : 8;
      // The limit of 40 instead of 0 leaves room for compression error; the white half would be
      // far above it.
      EXPECT_LT(img.Bits[(y * img.Width + x) * 3], 40) << c.Orientation << " " << orient;
    }
  }
  // Malformed blocks are no orientation at all.
  const uint8_t truncated[] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 9};
  // The directory claims nine entries but the data ends right after that count. The result 1 means
  // the picture is shown as stored.
  EXPECT_EQ(ExifOrientation(truncated, sizeof(truncated)), 1);
  const uint8_t badOffset[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ExifOrientation(badOffset, sizeof(badOffset)), 1);
}

TEST(JpegLoad, TestFormatNeedsTenBytesAndSoi) {
  auto* jpeg = FindFormatByClass<TJpegFileFormat>();
  ASSERT_TRUE(jpeg);
  for (auto& [data, expect] : std::vector<std::pair<Bytes, bool>>{
           {{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 0, 0}, true},
           {{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 0}, false},
           {{0xFF, 0xD9, 0xFF, 0xE0, 0, 0, 0, 0, 0, 0}, false}}) {
    // The second sample has the right start but only nine bytes, and the third has ten bytes but
    // the wrong second one.
    TMemoryStream s(data);
    EXPECT_EQ(DetectStreamFormat(s) == "jpg", expect);
    // Detection must leave the stream where it was, so that a load can follow from the same place.
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST(JpegBad, GarbageAndPrefixesFailCleanly) {
  Bytes file = ReadFile(DataDir("jpeg") + "/good/progressive.jpg");
  // A start marker and a frame header that claims 65535 x 65535 pixels with three components,
  // followed by filler in place of usable data.
  Bytes garbage = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 1, 2, 3};
  garbage.resize(64, 0x5A);
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  EXPECT_FALSE(LoadBytes(garbage, img));
  for (size_t n = 1; n < file.size(); n += 29) {
    bool ok = LoadBytes(Bytes(file.begin(), file.begin() + ptrdiff_t(n)), img);
    // A shortened file may still load in part. What matters then is that the image returned is
    // consistent.
    if (ok) {
      EXPECT_TRUE(TestImage(img));
    }
  }
}

TEST(JpegLoad, InputStandsRightAfterTheJpegData) {
  // A JPEG embedded in a longer stream: the source gives unconsumed bytes back.
  Bytes file = ReadFile(DataDir("jpeg") + "/good/baseline-444.jpg");
  Bytes data = file;
  data.insert(data.end(), {'T', 'A', 'I', 'L'});
  TMemoryStream s(data);
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  ASSERT_TRUE(LoadImageFromStream(s, img));
  // The position is that of the appended bytes, even if the decoder had read ahead into them.
  EXPECT_EQ(s.Position(), int64_t(file.size()));
}

// ---------------------------------------------------------------------------
// Saving

TEST(JpegSave, FormatsQualityProgressiveAndDensity) {
  TImageData rgb565;
  InitImage(rgb565);
  TImageGuard g1{rgb565};
  ASSERT_TRUE(NewImage(16, 8, ifR5G6B5, rgb565));
  for (int32_t i = 0; i < rgb565.Size; ++i) rgb565.Bits[i] = uint8_t(i * 13);
  TImageData gray;
  InitImage(gray);
  TImageGuard g2{gray};
  ASSERT_TRUE(NewImage(16, 8, ifA8Gray8, gray));
  for (int32_t i = 0; i < gray.Size; ++i) gray.Bits[i] = uint8_t(i * 5);

  int components;
  bool progressive;
  // The 16-bit colour format is saved with three components and gray with alpha with just one, so
  // the alpha is not stored.
  FrameInfo(SaveOne("jpg", rgb565), components, progressive);
  EXPECT_EQ(components, 3);
  EXPECT_FALSE(progressive);
  FrameInfo(SaveOne("jpg", gray), components, progressive);
  EXPECT_EQ(components, 1);

  TOptionScope options;
  auto* jpeg = FindFormatByClass<TJpegFileFormat>();
  // The values just outside 1 to 100. Both are replaced by 90 and not moved to the nearest limit.
  for (int32_t q : {0, 101}) {
    SetOption(ImagingJpegQuality, q);
    jpeg->CheckOptionsValidity();
    EXPECT_EQ(GetOption(ImagingJpegQuality), 90);
  }
  SetOption(ImagingJpegProgressive, 1);
  GlobalMetadata().ClearMetaItemsForSaving();
  // Whole dots per centimetre, because the file header holds densities as integers. Different
  // values for the two directions would reveal a swap.
  GlobalMetadata().SetPhysicalPixelSize(ruDpcm, 118, 59, true);
  Bytes file = SaveOne("jpg", rgb565);
  GlobalMetadata().ClearMetaItemsForSaving();
  FrameInfo(file, components, progressive);
  EXPECT_TRUE(progressive);
  TImageData back;
  InitImage(back);
  TImageGuard g3{back};
  ASSERT_TRUE(LoadBytes(file, back));
  EXPECT_EQ(back.Format, ifR8G8B8);
  double x, y;
  ASSERT_TRUE(GlobalMetadata().GetPhysicalPixelSize(ruDpcm, x, y));
  EXPECT_NEAR(x, 118, 1e-6);
  EXPECT_NEAR(y, 59, 1e-6);
}

TEST(JpegSave, HighQualityRoundTripIsClose) {
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  ASSERT_TRUE(NewImage(32, 24, ifR8G8B8, img));
  // Red reaches 248 and green 230, so neither wraps round in its byte. The smooth ramps and the
  // constant blue keep the loss from reduced colour resolution small.
  for (int32_t y = 0; y < 24; ++y)
    for (int32_t x = 0; x < 32; ++x) SetImagePixel32(img, x, y, MakeColor32(255, uint8_t(x * 8), uint8_t(y * 10), 90));
  TOptionScope options;
  SetOption(ImagingJpegQuality, 100);
  TImageData back;
  InitImage(back);
  TImageGuard g2{back};
  ASSERT_TRUE(LoadBytes(SaveOne("jpg", img), back));
  int worst = 0;
  // Takes the largest difference of a single colour byte over the whole picture, so one bad pixel
  // is enough to fail.
  for (int32_t i = 0; i < img.Size; ++i) worst = std::max(worst, std::abs(int(img.Bits[i]) - int(back.Bits[i])));
  EXPECT_LE(worst, 8);  // chroma is subsampled
}

}  // namespace
