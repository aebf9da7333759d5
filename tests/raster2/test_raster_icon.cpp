/*
 * Checks how icon and cursor files are told apart and which of their pictures gets loaded. Short
 * hand-made heads go straight to the readers' content check, while sample files pass through
 * LoadRasterBitmap, either by path, where the format is guessed first, or with a reader the test
 * has set up. The fixture registers the formats before each test so that loading by path can find
 * a reader.
 */
#include <gtest/gtest.h>

#include "engine/streams.h"
#include "raster2/raster_formats.h"
#include "raster2/raster_icon.h"
#include "tests/engine/formats/reference_decode.h"

namespace {

using refdecode::Bytes;
using refdecode::DataDir;
using refdecode::ReadFile;

class RasterIcon : public testing::Test {
 protected:
  void SetUp() override { RegisterRaster2Formats(); }
};

TEST_F(RasterIcon, ContentCheckTakesTheClassesResourceTypes) {
  struct {
    // A head is three little-endian words: zero, the resource type (1 icon, 2 cursor) and the
    // picture count. The icon reader takes both types, the cursor reader type 2 alone.
    Bytes Head;
    bool Ico, Cur;
  } const cases[] = {
      {{0, 0, 1, 0, 1, 0}, true, false},  {{0, 0, 2, 0, 3, 0}, true, true},
      {{0, 0, 1, 0, 0, 1}, true, false},   // 256 pictures
      {{0, 0, 2, 0, 0, 0}, false, false},  // no picture
      {{0, 0, 1, 1, 1, 0}, false, false}, {{1, 0, 1, 0, 1, 0}, false, false},
      {{0, 0, 3, 0, 1, 0}, false, false}, {{0, 0, 2, 0, 1}, false, false},  // short
  };
  TRasterReaderIco ico;
  TRasterReaderCur cur;
  for (const auto& c : cases) {
    TMemoryStream s(c.Head);
    s.SetPosition(0);
    EXPECT_EQ(ico.CheckContents(s), c.Ico) << testing::PrintToString(c.Head);
    EXPECT_EQ(cur.CheckContents(s), c.Cur) << testing::PrintToString(c.Head);
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST_F(RasterIcon, PicksTheLargestOrTheWantedSizeThenTheDeeper) {
  TRasterBitmap b;
  LoadRasterBitmap(b, DataDir("ico") + "/good/sizes.ico");
  EXPECT_EQ(b.Width(), 256);
  EXPECT_EQ(b.Height(), 256);

  TRasterReaderIco reader;
  // The wish need not match a picture exactly: 20 by 18 selects the 16-pixel one, where no wish
  // gave 256.
  reader.WantedWidth = 20;
  reader.WantedHeight = 18;
  TMemoryStream s(ReadFile(DataDir("ico") + "/good/sizes.ico"));
  LoadRasterBitmap(b, s, reader);
  EXPECT_EQ(b.Width(), 16);

  // 8, 32 and 4 bits at one size: the 32-bit picture, whose alpha varies.
  LoadRasterBitmap(b, DataDir("ico") + "/good/twins.ico");
  ASSERT_EQ(b.Width(), 7);
  EXPECT_EQ(b.Pixel(1, 0).alpha, 40);
}

TEST_F(RasterIcon, CursorFileSayingIconIsReadAsIcon) {
  // Content (icon) and extension (cursor) score one each; the icon wins the tie.
  const std::string path = testing::TempDir() + "said-icon.cur";
  TMemoryStream(ReadFile(DataDir("ico") + "/good/depth4.ico")).SaveToFile(path);
  TFileStream s(path, fmOpenRead);
  EXPECT_EQ(GuessImageFormat(&s, path), ifIco);
  TRasterBitmap b;
  LoadRasterBitmap(b, path);
  EXPECT_EQ(b.Width(), 7);
  // Masked pixels are cleared to the transparent value by the load path.
  EXPECT_EQ(b.Pixel(0, 0), RasterTransparent);
  EXPECT_EQ(b.Pixel(1, 0).alpha, 255);

  // Naming the cursor reader outright leaves no fallback to the icon reader, so type 1 content is
  // refused.
  TRasterReaderCur cursorOnly;
  TMemoryStream m(ReadFile(path));
  EXPECT_FALSE(cursorOnly.CheckContents(m));
  EXPECT_THROW(LoadRasterBitmap(b, m, cursorOnly), EImagingError);
}

TEST_F(RasterIcon, NoPictureIsNoAdequateIcon) {
  TRasterReaderIco reader;
  TMemoryStream s(Bytes{0, 0, 1, 0, 0, 0});
  TRasterBitmap b;
  try {
    LoadRasterBitmap(b, s, reader);
    FAIL() << "loaded";
  } catch (const ERasterError& e) {
    EXPECT_STREQ(e.what(), "No adequate icon found");
  }
}

}  // namespace
