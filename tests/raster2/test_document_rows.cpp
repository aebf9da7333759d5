// The document's second-engine rows: a file loaded through the bitmap load
// path reaches FImages as a 32-bit picture; a copy is saved through the
// writer for the target's extension, replacing the target only when complete.
#include <avif/avif.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>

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

// A lossless 10-bit 4:4:4 AVIF whose planes hold Y, Cg, Co of the YCgCo-Re
// transform of Rgb (8-bit R, G, B triples, Width x 1), its colour box naming
// matrix 16; libavif writes the planes and the box as given.
Bytes YCgCoReAvif(const Bytes& Rgb, int Width) {
  avifImage* image = avifImageCreate(uint32_t(Width), 1, 10, AVIF_PIXEL_FORMAT_YUV444);
  image->matrixCoefficients = 16;
  image->yuvRange = AVIF_RANGE_FULL;
  avifImageAllocatePlanes(image, AVIF_PLANES_YUV);
  for (int x = 0; x < Width; ++x) {
    const int r = Rgb[size_t(3 * x)], g = Rgb[size_t(3 * x + 1)], b = Rgb[size_t(3 * x + 2)];
    const int co = r - b, t = b + (co >> 1), cg = g - t, y = t + (cg >> 1);
    const int values[3] = {y, cg + 512, co + 512};
    for (int c = 0; c < 3; ++c) {
      const uint16_t v = uint16_t(values[c]);
      std::memcpy(image->yuvPlanes[c] + 2 * x, &v, 2);
    }
  }
  avifEncoder* encoder = avifEncoderCreate();
  encoder->minQuantizer = encoder->maxQuantizer = AVIF_QUANTIZER_LOSSLESS;
  avifRWData out = AVIF_DATA_EMPTY;
  EXPECT_EQ(avifEncoderWrite(encoder, image, &out), AVIF_RESULT_OK);
  Bytes bytes(out.data, out.data + out.size);
  avifRWDataFree(&out);
  avifEncoderDestroy(encoder);
  avifImageDestroy(image);
  return bytes;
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

// Neither library of this system knows the YCgCo-Re matrix; the AVIF row
// applies it itself, exactly for a lossless file.
TEST_F(DocumentRowsTest, AvifWithTheYCgCoReMatrix) {
  TTempDir dir;
  const Bytes rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 200, 90, 255, 255, 255, 0, 0, 0};
  WriteFile(dir.Path("ycgco.avif"), YCgCoReAvif(rgb, 6));
  TImageDocument doc;
  doc.FLastFile = dir.Path("ycgco.avif");
  const TLoadResult result = doc.LoadCurrentFile();
  ASSERT_TRUE(result.Loaded()) << doc.FLoadNote;
  const TImageData& img = *doc.FImages.CurrentData();
  ASSERT_EQ(img.Width, 6);
  for (int x = 0; x < 6; ++x) {
    const TPixel32 p = reinterpret_cast<const TPixel32*>(img.Bits)[x];
    EXPECT_EQ((Bytes{p.R, p.G, p.B, p.A}), (Bytes{rgb[size_t(3 * x)], rgb[size_t(3 * x + 1)], rgb[size_t(3 * x + 2)], 255}))
        << "pixel " << x;
  }
}
