// HEIC and AVIF pictures through libheif: decoding, saving with and without
// alpha, failures, registration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/streams.h"
#include "heif/heif_image.h"

namespace {

const std::string Data = ORVALIS_TEST_DATA;

// 24 x 16: red 10x, green 15y, blue 128, alpha 255 left and 128 right (the
// picture tests/data/make_outside_engine_fixtures.sh encodes).
TBitmap Pattern(bool Translucent) {
  TBitmap b;
  b.SetPixelFormat(pf32bit);
  b.SetSize(24, 16);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 24; ++x) {
      uint8_t* p = b.ScanLine(y) + x * 4;
      p[0] = 128;
      p[1] = uint8_t(15 * y);
      p[2] = uint8_t(10 * x);
      p[3] = Translucent && x >= 12 ? 128 : 255;
    }
  return b;
}

// Largest difference per channel (B, G, R, A) between two 32-bit bitmaps.
std::vector<int> MaxDifference(const TBitmap& A, const TBitmap& B) {
  std::vector<int> d(4, 0);
  for (int32_t y = 0; y < A.Height(); ++y)
    for (int32_t x = 0; x < A.Width() * 4; ++x)
      d[size_t(x % 4)] = std::max(d[size_t(x % 4)], std::abs(int(A.ScanLine(y)[x]) - int(B.ScanLine(y)[x])));
  return d;
}

struct TFailingStream : TStream {
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t) override { throw EImagingError("disk full"); }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

}  // namespace

TEST(HeifImage, FixturesDecodeWithTheirAlpha) {
  for (const char* name : {"heic/alpha.heic", "avif/alpha.avif"}) {
    SCOPED_TRACE(name);
    THeicImage image;
    image.LoadFromFile(Data + "/" + name);
    ASSERT_EQ(image.Width(), 24);
    ASSERT_EQ(image.Height(), 16);
    const std::vector<int> d = MaxDifference(image.Bitmap, Pattern(true));
    EXPECT_LE(d[3], 2) << "alpha";
    EXPECT_LE(std::max({d[0], d[1], d[2]}), 24) << "colour beyond q90 tolerance";
  }
}

// Lossy round trips, measured: colours within 24 of the source at quality
// 90 on this small gradient; alpha kept within 2 where the source had any
// transparency, and exactly 255 where it had none.
TEST(HeifImage, SavesKeepAlphaOnlyWhenThePictureHasIt) {
  for (bool hevc : {true, false})
    for (bool translucent : {true, false}) {
      SCOPED_TRACE(std::string(hevc ? "HEVC" : "AV1") + (translucent ? " translucent" : " opaque"));
      std::unique_ptr<THeicImage> writer = hevc ? std::make_unique<THeicImage>() : std::make_unique<TAvifImage>();
      writer->Assign(Pattern(translucent));
      TMemoryStream stream;
      writer->SaveToStream(stream);
      stream.SetPosition(0);
      THeicImage reader;
      reader.LoadFromStream(stream);
      ASSERT_EQ(reader.Width(), 24);
      const std::vector<int> d = MaxDifference(reader.Bitmap, Pattern(translucent));
      EXPECT_LE(std::max({d[0], d[1], d[2]}), 24);
      EXPECT_LE(d[3], translucent ? 2 : 0);
    }
}

TEST(HeifImage, BadInputRaisesDecodingError) {
  THeicImage image;
  TMemoryStream junk(std::vector<uint8_t>(300, 0x41));
  try {
    image.LoadFromStream(junk);
    FAIL() << "junk decoded";
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), "Decoding error");
  }
  EXPECT_EQ(image.Width(), 1) << "a failed load keeps the bitmap";

  // Every prefix and a sweep of single-byte changes: loaded or refused,
  // never a crash.
  TMemoryStream file;
  file.LoadFromFile(Data + "/heic/alpha.heic");
  const std::vector<uint8_t> bytes = file.Data();
  for (size_t n = 0; n < bytes.size(); n += 37) {
    TMemoryStream part(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n)));
    EXPECT_THROW(image.LoadFromStream(part), EImagingError);
  }
  for (size_t i = 0; i < bytes.size(); i += 11) {
    std::vector<uint8_t> mutated = bytes;
    mutated[i] ^= 0x5A;
    TMemoryStream m(mutated);
    try {
      image.LoadFromStream(m);
    } catch (const EImagingError&) {
    }
  }
}

TEST(HeifImage, SaveFailureNamesTheStep) {
  THeicImage image;
  image.Assign(Pattern(false));
  TFailingStream out;
  try {
    image.SaveToStream(out);
    FAIL() << "a failing stream went unnoticed";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("Writing the file failed"), std::string::npos) << e.what();
  }
}

TEST(HeifImage, RegisteredAsPictureFormatsUntilUnregistered) {
  RegisterHeifGraphics();
  EXPECT_EQ(GraphicClassForExtension("heic"), &THeicImage::ClassType());
  EXPECT_EQ(GraphicClassForExtension(".AVIF"), &TAvifImage::ClassType());
  auto avif = TAvifImage::ClassType().Create();
  EXPECT_FALSE(static_cast<THeicImage*>(avif.get())->UseHevc);
  UnregisterHeifGraphics();
  EXPECT_EQ(GraphicClassForExtension("heic"), nullptr);
  EXPECT_EQ(GraphicClassForExtension("avif"), nullptr);
}
