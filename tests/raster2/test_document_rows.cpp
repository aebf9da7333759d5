// The document's second-engine rows: a file loaded through the bitmap load
// path reaches FImages as a 32-bit picture; a copy is saved through the
// writer for the target's extension, replacing the target only when complete.
#include <dirent.h>
#include <gtest/gtest.h>

#include "app/document/image_document.h"
#include "engine/image_data.h"
#include "tests/raster2/raster_test_util.h"

using namespace rastertest;

namespace {

int FilesIn(const std::string& Dir) {
  int n = 0;
  if (DIR* d = ::opendir(Dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    ::closedir(d);
  }
  return n;
}

}  // namespace

class DocumentRowsTest : public TRegisteredFormats {};

TEST_F(DocumentRowsTest, LoadRaster2HandsTheBitmapToTheImages) {
  TTempDir dir;
  TRasterBitmap picture = Pattern(7, 5, 255);
  picture.Pixel(3, 2).alpha = 90;
  // A PNG under a LazPaint name: the content decides.
  SaveRasterBitmap(picture, dir.Path("p.png"));
  WriteFile(dir.Path("p.lzp"), ReadFile(dir.Path("p.png")));
  TImageDocument doc;
  doc.FLastFile = dir.Path("p.lzp");
  TLoadResult result;
  ASSERT_TRUE(doc.LoadRaster2(result));
  EXPECT_EQ(result.FormatText, "32 Bit");
  EXPECT_EQ(result.Width, 7);
  EXPECT_EQ(result.Height, 5);
  EXPECT_EQ(result.ByteSize, 14 + 108 + 7 * 5 * 4);  // the BMP it went through
  ASSERT_EQ(doc.FImages.ImageCount(), 1);
  ASSERT_EQ(doc.FFrameFormats.size(), 1u);
  EXPECT_EQ(doc.FFrameFormats[0], ifA8R8G8B8);
  EXPECT_EQ(doc.FFrameSizes[0], 7 * 5 * 4);
  const TImageData& img = *doc.FImages.CurrentData();
  const TPixel32 p = reinterpret_cast<const TPixel32*>(img.Bits)[2 * 7 + 3];
  EXPECT_EQ(p.A, 90);
  EXPECT_EQ(p.R, picture.Pixel(3, 2).red);

  doc.FLastFile = dir.Path("missing.lzp");
  EXPECT_FALSE(doc.LoadRaster2(result));
}

TEST_F(DocumentRowsTest, SaveRaster2ReplacesOnlyWithACompleteFile) {
  TTempDir dir;
  TImageDocument doc;
  doc.FImages.CreateBlank(4, 3, ifA8R8G8B8, 2);
  const std::string target = dir.Path("copy.tga");
  WriteFile(target, Bytes{1, 2, 3});
  doc.SaveRaster2(target, true);
  TRasterBitmap back;
  LoadRasterBitmap(back, target);
  EXPECT_EQ(back.Width(), 4);
  EXPECT_EQ(back.Height(), 3);

  // No writer for GIF: the old file stays and nothing is left beside it.
  const std::string gif = dir.Path("old.gif");
  WriteFile(gif, Bytes{7, 7});
  const int before = FilesIn(dir.Path(""));
  EXPECT_THROW(doc.SaveRaster2(gif, false), std::exception);
  EXPECT_EQ(ReadFile(gif), (Bytes{7, 7}));
  EXPECT_EQ(FilesIn(dir.Path("")), before);
}

TEST_F(DocumentRowsTest, BackEndShapeOnFailures) {
  TImageDocument doc;
  doc.FImages.CreateBlank(3, 3, ifGray8, 2);
  doc.FFrameFormats = {ifUnknown};
  TLoadResult result;
  // An empty bitmap ends the row at once: nothing is recorded.
  EXPECT_FALSE(doc.LoadBackEnd([](TBitmap&) {}, result, true));
  EXPECT_EQ(doc.FFrameFormats.size(), 1u);
  EXPECT_EQ(doc.FImages.ImageCount(), 2);
  // A failing decoder still records what the images hold.
  EXPECT_FALSE(doc.LoadBackEnd([](TBitmap&) { throw std::runtime_error("bad"); }, result));
  EXPECT_EQ(doc.FFrameFormats.size(), 2u);
  EXPECT_EQ(doc.FFrameFormats[0], ifGray8);
  EXPECT_EQ(result.Width, 0);
}
