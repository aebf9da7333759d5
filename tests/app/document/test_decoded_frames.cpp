// Frames stay in the format they were decoded in: a multi-page fax costs its
// pages' bits, not 32 bits a pixel, and still shows and saves as before.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <tuple>
#include <string>
#include <vector>

#include "app/document/image_document.h"
#include "engine/conversion.h"
#include "engine/frame_rows.h"
#include "engine/image_data.h"
#include "engine/load_limits.h"
#include "engine/memory.h"
#include "platform/imaging_graphic.h"
#include "raster2/raster_formats.h"

namespace {

constexpr uint32_t PageWidth = 1728, PageHeight = 2200, Pages = 100;

// Page K: white, with a black line across columns 100..999 of row 100 + K.
// Group 4 coding keeps the 100 pages at a few kilobytes.
void WriteFax(const std::string& Path) {
  TIFF* tif = TIFFOpen(Path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  std::vector<uint8_t> row(PageWidth / 8);
  for (uint32_t k = 0; k < Pages; ++k) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, PageWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, PageHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISWHITE));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_CCITTFAX4));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, PageHeight);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_PAGE));
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(k), uint16_t(Pages));
    for (uint32_t y = 0; y < PageHeight; ++y) {
      std::fill(row.begin(), row.end(), 0);
      if (y == 100 + k)
        for (uint32_t x = 100; x < 1000; ++x) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    }
    ASSERT_TRUE(TIFFWriteDirectory(tif));
  }
  TIFFClose(tif);
}

class DecodedFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRaster2Formats();
    RegisterGraphicTypes();
    char templ[] = "/tmp/orvalis-frames-XXXXXX";
    Dir = ::mkdtemp(templ);
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string Dir;
};

TEST_F(DecodedFrames, AHundredPageFaxCostsItsPagesBits) {
  const std::string fax = Dir + "/fax.tif";
  WriteFax(fax);
  EXPECT_LT(GetFileSize(fax), 100 * 1024);
  TImageDocument doc;
  doc.FLastFile = fax;
  const TLoadResult r = doc.LoadCurrentFile();
  ASSERT_TRUE(r.Loaded()) << r.Error;
  ASSERT_EQ(doc.FImages.ImageCount(), int32_t(Pages));
  EXPECT_EQ(doc.LoadWarning(), "");
  const int64_t pageBytes = int64_t(PageWidth / 8) * PageHeight;
  for (const TImageData& page : doc.FImages.Images()) {
    EXPECT_EQ(page.Format, ifBinary);
    EXPECT_EQ(page.Size, pageBytes);
  }
  // What the document holds: the pages' bits (as mapped), within the budget;
  // widened to 32 bits they would take 1.5 GB.
  EXPECT_EQ(doc.HeldBytes(), int64_t(Pages) * MappedBytes(pageBytes));
  EXPECT_LE(doc.HeldBytes(), GetLoadFrameBudget());
  doc.FImages.SetActiveIndex(57);
  const TImageFacts facts = doc.Facts();
  EXPECT_EQ(facts.DataFormat, "Binary");
  EXPECT_EQ(facts.ByteSize, pageBytes);

  // Page 57 drawn through its rows: black on its line, white elsewhere.
  TFrameRows rows(doc.FImages.Images()[57]);
  rows.SetColumns(0, int32_t(PageWidth));
  for (const auto& [x, y, colour] : {std::tuple{500, 157, 0xFF000000u}, std::tuple{500, 156, 0xFFFFFFFFu},
                                     std::tuple{99, 157, 0xFFFFFFFFu}, std::tuple{999, 157, 0xFF000000u}}) {
    const uint32_t* row = rows.Row(y);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row[x], colour) << x << ", " << y;
  }
}

// A bilevel and a gray page are written from their own format: read back,
// the pixels are those the page showed widened to 32 bits, as before.
TEST_F(DecodedFrames, PagesAreWrittenWithTheirPixels) {
  for (TImageFormat format : {ifBinary, ifGray8}) {
    TImageDocument source;
    source.FImages.CreateBlank(37, 21, format, 1);
    TImageData& page = *source.FImages.CurrentData();
    for (int32_t i = 0; i < page.Size; ++i) page.Bits[i] = uint8_t(i * 37 + 11);
    source.FFrameFormats = {format};
    source.FFrameSizes = {page.Size};
    TImageData widened;
    InitImage(widened);
    ASSERT_TRUE(CloneImage(page, widened));
    ASSERT_TRUE(ConvertToFormat(widened, ifA8R8G8B8));
    for (const char* ext : {".png", ".tif", ".bmp", ".pgm", ".gif", ".qoi", ".tga", ".psd", ".pcx", ".lzp"}) {
      SCOPED_TRACE(GetFormatName(format) + " as " + ext);
      const std::string path = Dir + "/page" + ext;
      source.SaveCopy(path, false);
      TImageDocument back;
      back.FLastFile = path;
      ASSERT_TRUE(back.LoadCurrentFile().Loaded());
      TImageData& read = *back.FImages.CurrentData();
      ASSERT_EQ(read.Width, 37);
      ASSERT_EQ(read.Height, 21);
      ASSERT_TRUE(ConvertToFormat(read, ifA8R8G8B8));
      EXPECT_EQ(std::memcmp(read.Bits, widened.Bits, size_t(widened.Size)), 0);
    }
    FreeImage(widened);
  }
}

}  // namespace
