/*
 * Checks that TImageDocument loads icons and cursors through their back ends and saves icon,
 * cursor and PCX files. Loads use sample files from the data folders; saves write a three pixel
 * picture and read it back with the platform's icon classes or as raw bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "app/document/image_document.h"
#include "engine/errors.h"
#include "platform/icon.h"
#include "raster2/raster_formats.h"
#include "tests/engine/formats/reference_decode.h"

namespace {

using refdecode::Bytes;
using refdecode::DataDir;

class IconRows : public testing::Test {
 protected:
  void SetUp() override { RegisterRaster2Formats(); }
  TImageDocument Doc;
};

// For 32 bit images only: the index assumes 4 byte pixels and rows without padding, and nothing
// checks X and Y.
TPixel32 At(const TImageDocument& Doc, int32_t X, int32_t Y) {
  const TImageData& d = *Doc.FImages.CurrentData();
  return reinterpret_cast<const TPixel32*>(d.Bits)[size_t(Y) * size_t(d.Width) + size_t(X)];
}

TEST_F(IconRows, IconAndCursorLoadThroughTheirBackEnds) {
  Doc.FLastFile = DataDir("ico") + "/good/sizes.ico";
  TLoadResult r = Doc.LoadCurrentFile();
  EXPECT_EQ(r.Kind, TLoadKind::BackEnd);
  EXPECT_EQ(r.Width, 256);
  EXPECT_EQ(r.FormatText, "32 Bit");
  EXPECT_EQ(Doc.FImages.Width(), 256);

  Doc.FLastFile = DataDir("cur") + "/good/sample.cur";
  r = Doc.LoadCurrentFile();
  EXPECT_EQ(r.Kind, TLoadKind::BackEnd);
  // Stops the test on a wrong size, because At would then read the wrong pixel or beyond the
  // image.
  ASSERT_EQ(Doc.FImages.Width(), 32);
  EXPECT_EQ(At(Doc, 0, 0).Color, MakeColor32(255, 99, 125, 150).Color);
  EXPECT_EQ(At(Doc, 2, 0).Color, 0u);  // masked

  Doc.FLastFile = DataDir("ico") + "/bad/size-mismatch.ico";
  EXPECT_EQ(Doc.LoadCurrentFile().Kind, TLoadKind::Failed);
}

TEST_F(IconRows, SavesIconCursorAndPcx) {
  Doc.FImages.CreateBlank(3, 1, ifA8R8G8B8, 1);
  TImageData& img = *Doc.FImages.CurrentData();
  auto* px = reinterpret_cast<TPixel32*>(img.Bits);
  px[0] = MakeColor32(255, 0, 0, 0);
  px[1] = MakeColor32(255, 1, 2, 3);
  px[2] = MakeColor32(128, 200, 100, 50);
  const std::string base = testing::TempDir() + "icon-rows";

  // Only pixel 0 differs: opaque black comes back unchanged from the icon but as 0 from the
  // cursor.
  struct {
    const char* Ext;
    uint32_t First;  // pixel 0 read back
  } const cases[] = {{".ico", MakeColor32(255, 0, 0, 0).Color}, {".cur", 0u}};
  for (const auto& c : cases) {
    Doc.SaveCopy(base + c.Ext, true);
    std::unique_ptr<TCustomIcon> icon;
    if (std::string(c.Ext) == ".cur")
      icon = std::make_unique<TCursorImage>();
    else
      icon = std::make_unique<TIcon>();
    icon->LoadFromFile(base + c.Ext);
    TBitmap b;
    icon->AssignTo(b);
    ASSERT_EQ(b.Width(), 3) << c.Ext;
    EXPECT_EQ(b.Pixel(0, 0).Color, c.First) << c.Ext;
    EXPECT_EQ(b.Pixel(1, 0).Color, px[1].Color) << c.Ext;
    EXPECT_EQ(b.Pixel(2, 0).Color, px[2].Color) << c.Ext;
  }

  Doc.SaveCopy(base + ".pcx", true);
  const Bytes pcx = refdecode::ReadFile(base + ".pcx");
  // A 128 byte header, then one row as three planes of 3 bytes: all reds, all greens, all blues.
  // Alpha is dropped. The 200 stands bare, where run-length packing would need a count byte before
  // it.
  ASSERT_EQ(pcx.size(), 128u + 9);
  EXPECT_EQ(Bytes(pcx.begin() + 128, pcx.end()), (Bytes{0, 1, 200, 0, 2, 100, 0, 3, 50}));

  // Too large for an icon: refused, and the earlier file stays.
  Doc.FImages.CreateBlank(300, 2, ifA8R8G8B8, 1);
  EXPECT_THROW(Doc.SaveCopy(base + ".ico", true), EImagingError);
  TIcon kept;
  kept.LoadFromFile(base + ".ico");
  EXPECT_EQ(kept.Width(), 3);
}

}  // namespace
