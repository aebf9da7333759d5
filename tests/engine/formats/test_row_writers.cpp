// The TIFF, PPM/PGM and BMP row writers against the whole-picture writers of
// the same formats: the same bytes for pictures of several bands (a BMP's
// bands go bottom-up to their places), rows missing at the end written as
// zero, and a bitmap too large for its 32-bit sizes refused before any row
// is read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/bmp.h"
#include "engine/formats/portable_map.h"
#include "engine/formats/tiff.h"
#include "engine/image_data.h"
#include "engine/row_source.h"
#include "format_test_util.h"

namespace {

using formattest::Bytes;

// Rows of a picture in memory; Stop: the data end after that many rows.
class TImageRows : public TRowSource {
 public:
  TImageRows(const TImageData& Image, int32_t Stop) : FImage(Image), FStop(Stop) {
    FWidth = Image.Width;
    FHeight = Image.Height;
    FFormat = Image.Format;
    FRowBytes = size_t(Image.Size) / size_t(Image.Height);
  }
  bool ReadRow(uint8_t* Row) override {
    if (FRowsRead >= FStop) {
      FTruncated = FStop < FHeight;
      return false;
    }
    std::memcpy(Row, FImage.Bits + size_t(FRowsRead) * FRowBytes, FRowBytes);
    ++FRowsRead;
    return true;
  }

 private:
  const TImageData& FImage;
  int32_t FStop;
};

// A picture too large to hold, whose rows must never be asked for.
class TUnreadRows : public TRowSource {
 public:
  TUnreadRows(int32_t W, int32_t H) {
    FWidth = W;
    FHeight = H;
    FFormat = ifR8G8B8;
    FRowBytes = size_t(W) * 3;
  }
  bool ReadRow(uint8_t*) override {
    ADD_FAILURE() << "a row was read";
    return false;
  }
};

TImageData Ramp(int32_t W, int32_t H, TImageFormat Format) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, ifA8R8G8B8, img));
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      uint8_t* p = img.Bits + (size_t(y) * size_t(W) + size_t(x)) * 4;
      p[0] = uint8_t(x * 7 + y), p[1] = uint8_t(y * 3), p[2] = uint8_t(x ^ y), p[3] = uint8_t(255 - (x + y) % 200);
    }
  EXPECT_TRUE(ConvertToFormat(img, Format));
  return img;
}

std::string TempPath(const char* Ext) {
  char templ[] = "/tmp/orvalis-row-writer-XXXXXX";
  const int fd = ::mkstemp(templ);
  EXPECT_GE(fd, 0);
  ::close(fd);
  ::unlink(templ);
  return std::string(templ) + Ext;
}

enum class TWriter { Tiff, Ppm, Pgm, Bmp };

bool WriteRows(TWriter Writer, const std::string& Path, TRowSource& Rows) {
  TIOHandle handle = FileIO.Open(Path.c_str(), omCreate);
  if (!handle) return false;
  struct TCloser {
    TIOHandle Handle;
    ~TCloser() { FileIO.Close(Handle); }
  } closer{handle};
  bool ok = false;
  switch (Writer) {
    case TWriter::Tiff: ok = SaveTiffRows(handle, FileIO, Rows, GlobalMetadata()); break;
    case TWriter::Ppm: ok = SavePortableMapRows(handle, FileIO, Rows, "ppm"); break;
    case TWriter::Pgm: ok = SavePortableMapRows(handle, FileIO, Rows, "pgm"); break;
    case TWriter::Bmp: ok = SaveBitmapRows(handle, FileIO, Rows); break;
  }
  return ok;
}

struct TCase {
  TWriter Writer;
  const char* Ext;
  TImageFormat Format;
  int32_t Width, Height;  // more rows than one band of the writer
};

TEST(RowWriters, WriteWhatTheWholePictureWriterWrites) {
  const TCase cases[] = {
      {TWriter::Bmp, ".bmp", ifR8G8B8, 201, 5003},  {TWriter::Bmp, ".bmp", ifA8R8G8B8, 203, 2600},
      {TWriter::Ppm, ".ppm", ifR8G8B8, 201, 3001},  {TWriter::Ppm, ".ppm", ifR16G16B16, 99, 2000},
      {TWriter::Pgm, ".pgm", ifGray8, 301, 4001},   {TWriter::Pgm, ".pgm", ifGray16, 150, 3500},
      {TWriter::Tiff, ".tif", ifR8G8B8, 201, 1500}, {TWriter::Tiff, ".tif", ifA8R8G8B8, 120, 900},
      {TWriter::Tiff, ".tif", ifGray16, 77, 1200},
  };
  for (const TCase& c : cases) {
    const std::string tag = std::string(c.Ext) + " " + FindDescriptor(c.Format)->Name;
    TImageData image = Ramp(c.Width, c.Height, c.Format);
    // Whole and cut short (the rest of a whole load stays zero).
    for (const int32_t stop : {c.Height, c.Height / 3}) {
      TImageData expected;
      InitImage(expected);
      ASSERT_TRUE(CloneImage(image, expected));
      const size_t rowBytes = size_t(image.Size) / size_t(image.Height);
      std::memset(expected.Bits + size_t(stop) * rowBytes, 0, size_t(c.Height - stop) * rowBytes);
      const std::string whole = TempPath(c.Ext), rows = TempPath(c.Ext);
      TImageFileFormat* format = FindFormatByFileName("x" + std::string(c.Ext));
      ASSERT_NE(format, nullptr);
      ASSERT_TRUE(format->SaveToFile(whole, TDynImageDataArray{expected}, true)) << tag;
      TImageRows source(image, stop);
      ASSERT_TRUE(WriteRows(c.Writer, rows, source)) << tag;
      EXPECT_EQ(formattest::ReadFile(rows), formattest::ReadFile(whole)) << tag << " rows " << stop;
      ::unlink(whole.c_str());
      ::unlink(rows.c_str());
      FreeImage(expected);
    }
    FreeImage(image);
  }
}

TEST(RowWriters, RefuseWhatTheyCannotTakeAndBitmapsPastFourGiB) {
  // Formats a writer would have to convert: nothing written, no row read.
  EXPECT_FALSE(CanSaveBitmapRows(ifGray8));
  EXPECT_FALSE(CanSaveBitmapRows(ifR16G16B16));
  EXPECT_FALSE(CanSavePortableMapRows(ifGray8, "ppm"));
  EXPECT_FALSE(CanSavePortableMapRows(ifR8G8B8, "pgm"));
  EXPECT_FALSE(CanSavePortableMapRows(ifR8G8B8, "pam"));
  EXPECT_FALSE(CanSaveTiffRows(ifBinary));
  EXPECT_TRUE(CanSaveTiffRows(ifIndex8));
  // 40000 x 36000 24-bit rows: 4.32 GB of pixels, more than the header's
  // sizes can say. Refused in the user's words before any row is read.
  const std::string path = TempPath(".bmp");
  TUnreadRows huge(40000, 36000);
  try {
    WriteRows(TWriter::Bmp, path, huge);
    ADD_FAILURE() << "a 4 GiB bitmap was not refused";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("does not fit into a BMP file"), std::string::npos) << e.what();
  }
  // Just inside the limit the size is what the header says.
  EXPECT_EQ(BitmapRowsFileSize(40000, 35791, ifR8G8B8), 54 + int64_t(120000) * 35791);
  EXPECT_LE(BitmapRowsFileSize(40000, 35791, ifR8G8B8), int64_t(UINT32_MAX));
  ::unlink(path.c_str());
}

}  // namespace
