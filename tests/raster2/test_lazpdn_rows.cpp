// The document's ".lzp" and ".pdn" rows: saved copies are real LazPaint and
// Paint.NET documents that load back to the same pixels.
#include <gtest/gtest.h>

#include <cstring>

#include "app/document/image_document.h"
#include "engine/image_data.h"
#include "raster2/paintdotnet.h"
#include "tests/raster2/raster_test_util.h"

using namespace rastertest;

class LazPdnRowsTest : public TRegisteredFormats {
 protected:
  // This hides the base class's static setup, so that one has to be called by hand before
  // Paint.NET is added.
  static void SetUpTestSuite() {
    TRegisteredFormats::SetUpTestSuite();
    RegisterPaintNetFormat();
  }
};

TEST_F(LazPdnRowsTest, SavedCopiesLoadBackIdentically) {
  TTempDir dir;
  TImageDocument source;
  source.FImages.CreateBlank(37, 23, ifA8R8G8B8, 1);
  TImageData& img = *source.FImages.CurrentData();
  for (int32_t i = 0; i < 37 * 23; ++i) {
    TPixel32& p = reinterpret_cast<TPixel32*>(img.Bits)[i];
    p.B = uint8_t(i * 7);
    p.G = uint8_t(i / 3);
    p.R = uint8_t(i % 37 * 5);
    // Alpha is 0 on every fifth pixel and 55 to 254 elsewhere, so i = 6 gives 61. Colour is
    // cleared under zero alpha, and the byte comparison then does not depend on a format keeping
    // invisible colour.
    p.A = i % 5 == 0 ? 0 : uint8_t(55 + i % 200);
    if (p.A == 0) p.Color = 0;
  }
  for (const char* ext : {".lzp", ".pdn"}) {
    const std::string name = dir.Path(std::string("copy") + ext);
    source.SaveCopy(name, true);
    const Bytes file = ReadFile(name);
    ASSERT_GE(file.size(), 8u);
    const bool lzp = ext == std::string(".lzp");
    EXPECT_EQ(std::memcmp(file.data(), lzp ? "LazPaint" : "PDN3", lzp ? 8 : 4), 0) << ext;
    // Four magic bytes and a three-byte length put the XML at offset 7.
    if (!lzp) {
      EXPECT_EQ(file[7], '<') << "the XML header follows its length";
    }
    TImageDocument doc;
    doc.MinimumFileSize = 0;
    doc.FLastFile = name;
    const TLoadResult result = doc.LoadCurrentFile();
    EXPECT_EQ(result.Kind, TLoadKind::BackEnd) << ext;
    // The sizes must match before memcmp reads 37 * 23 * 4 = 3404 bytes from both images.
    ASSERT_EQ(doc.FImages.Width(), 37);
    ASSERT_EQ(doc.FImages.Height(), 23);
    EXPECT_EQ(std::memcmp(doc.FImages.CurrentData()->Bits, img.Bits, 37 * 23 * 4), 0) << ext;
  }
}
