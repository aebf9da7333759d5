// Files whose headers declare far more than their data can hold: each must
// fail with a clear error or load within a small, measured allocation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/file_format.h"
#include "engine/formats/gif.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/tiff.h"
#include "engine/load_limits.h"
#include "engine/memory.h"
#include "format_test_util.h"
#include "tiff_test_util.h"

namespace {

using formattest::Bytes;

void PutBE16(Bytes& B, size_t At, uint32_t V) {
  B[At] = uint8_t(V >> 8);
  B[At + 1] = uint8_t(V);
}
void PutLE16(Bytes& B, size_t At, uint32_t V) {
  B[At] = uint8_t(V);
  B[At + 1] = uint8_t(V >> 8);
}
void PutLE32(Bytes& B, size_t At, uint32_t V) {
  PutLE16(B, At, V & 0xFFFF);
  PutLE16(B, At + 2, V >> 16);
}
void PutBE32(Bytes& B, size_t At, uint32_t V) {
  PutBE16(B, At, V >> 16);
  PutBE16(B, At + 2, V & 0xFFFF);
}

// A small picture with some structure, so encoders do not shrink it to nothing.
TImageData Pattern(int32_t W, int32_t H, TImageFormat Format) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, Format, img));
  for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t((i * 37) ^ (i >> 3));
  if (img.Palette) FillGrayscalePalette(img.Palette, 256);
  return img;
}

Bytes Saved(const std::string& Ext, int32_t W, int32_t H, TImageFormat Format) {
  TImageData img = Pattern(W, H, Format);
  Bytes out = formattest::SaveAs(Ext, img);
  FreeImage(img);
  return out;
}

// JPEG with its frame header saying 32767 x 16384.
Bytes JpegClaiming(bool Progressive) {
  SetOption(ImagingJpegProgressive, Progressive ? 1 : 0);
  Bytes b = Saved("jpg", 16, 16, ifR8G8B8);
  SetOption(ImagingJpegProgressive, 0);
  for (size_t i = 2; i + 9 < b.size(); ++i)
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
      PutBE16(b, i + 5, 16384);
      PutBE16(b, i + 7, 32767);
      break;
    }
  return b;
}

// GIF: a 16384 x 65535 frame on a 1 x 65535 screen, data = clear + end.
Bytes GifWideFrame() {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  Bytes frame = {',', 0, 0, 0, 0, 0, 0x40, 0xFF, 0xFF, 0, 2, 1, 0x2C, 0, ';'};
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

// MNG with nothing but a 23000 x 23000 header.
Bytes MngBlank() {
  Bytes b = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes mhdr(12 + 28, 0);
  PutBE32(mhdr, 0, 28);
  std::memcpy(mhdr.data() + 4, "MHDR", 4);
  PutBE32(mhdr, 8, 23000);
  PutBE32(mhdr, 12, 23000);
  b.insert(b.end(), mhdr.begin(), mhdr.end());
  Bytes mend = {0, 0, 0, 0, 'M', 'E', 'N', 'D', 0, 0, 0, 0};
  b.insert(b.end(), mend.begin(), mend.end());
  return b;
}

// CIF: a 2 x 2 record, then one that says 16000 x 16000.
Bytes CifLaterRecord() {
  Bytes b(32, 0);
  PutLE16(b, 4, 2);
  PutLE16(b, 6, 2);
  PutLE16(b, 10, 4);
  PutLE16(b, 16 + 4, 16000);
  PutLE16(b, 16 + 6, 16000);
  PutLE16(b, 16 + 10, 4);
  return b;
}

// TEXTURE of 202 bytes whose one record claims 65535 frames of 4 x 4.
Bytes TextureManyFrames() {
  Bytes b(202, 0);
  PutLE16(b, 0, 1);
  std::memcpy(b.data() + 2, "BOMB", 4);
  PutLE32(b, 26 + 2, 46);
  PutLE16(b, 46 + 4, 4);
  PutLE16(b, 46 + 6, 4);
  PutLE32(b, 46 + 14, 28);
  PutLE16(b, 46 + 20, 65535);
  return b;
}

// Sets entries of the first directory of a little-endian TIFF; Value -1
// takes the entry out (its tag becomes one no reader knows).
Bytes TiffWithTags(Bytes B, std::initializer_list<std::pair<uint16_t, int64_t>> Tags) {
  const size_t ifd = B[4] | B[5] << 8 | B[6] << 16 | size_t(B[7]) << 24;
  const size_t count = B[ifd] | B[ifd + 1] << 8;
  for (size_t e = 0; e < count; ++e) {
    const size_t at = ifd + 2 + 12 * e;
    for (auto [tag, value] : Tags) {
      if ((B[at] | B[at + 1] << 8) != tag) continue;
      if (value < 0)
        PutLE16(B, at, 65000);
      else if ((B[at + 2] | B[at + 3] << 8) == 3)
        PutLE16(B, at + 8, uint32_t(value));
      else
        PutLE32(B, at + 8, uint32_t(value));
    }
  }
  return B;
}

// Uncompressed 32 x 32 gray, one strip, as the engine writes it.
Bytes TiffGray32() {
  SetOption(ImagingTiffCompression, 0);
  Bytes b = Saved("tif", 32, 32, ifGray8);
  SetOption(ImagingTiffCompression, 1);
  return b;
}

constexpr uint16_t TagWidth = 256, TagLength = 257, TagStripOffsets = 273, TagRowsPerStrip = 278,
                   TagStripByteCounts = 279;

Bytes TiffTaller() {
  return TiffWithTags(TiffGray32(), {{TagLength, 32768}});
}
// 20000 x 20000 in one strip that lies past the end, holds no bytes, or has
// no byte count (the library then estimates one from the file's size).
Bytes TiffStripPastTheEnd() {
  return TiffWithTags(TiffGray32(),
                      {{TagWidth, 20000}, {TagLength, 20000}, {TagRowsPerStrip, 20000}, {TagStripOffsets, 0x7FFFFF00}});
}
Bytes TiffStripOfNoBytes() {
  return TiffWithTags(TiffGray32(),
                      {{TagWidth, 20000}, {TagLength, 20000}, {TagRowsPerStrip, 20000}, {TagStripByteCounts, 0}});
}
Bytes TiffStripWithoutByteCount() {
  return TiffWithTags(TiffGray32(),
                      {{TagWidth, 20000}, {TagLength, 20000}, {TagRowsPerStrip, 20000}, {TagStripByteCounts, -1}});
}
Bytes TiffWithoutStripOffsets() {
  return TiffWithTags(TiffGray32(),
                      {{TagWidth, 20000}, {TagLength, 20000}, {TagRowsPerStrip, 20000}, {TagStripOffsets, -1}});
}

// 500 x 150 gray of one-row uncompressed strips that all point at the same
// 500 bytes: the file holds one row, not 150.
Bytes TiffSharedStrips() {
  constexpr uint32_t Rows = 150, Width = 500, Offsets = 8 + 2 + 8 * 12 + 4, Counts = Offsets + 4 * Rows,
                     Data = Counts + 4 * Rows;
  Bytes b(Data + Width, 0);
  b[0] = b[1] = 'I';
  PutLE16(b, 2, 42);
  PutLE32(b, 4, 8);
  PutLE16(b, 8, 8);
  const uint32_t entries[8][4] = {{256, 3, 1, Width}, {257, 3, 1, Rows},       {258, 3, 1, 8}, {259, 3, 1, 1},
                                  {262, 3, 1, 1},     {273, 4, Rows, Offsets}, {278, 3, 1, 1}, {279, 4, Rows, Counts}};
  for (size_t e = 0; e < 8; ++e) {
    PutLE16(b, 10 + 12 * e, entries[e][0]);
    PutLE16(b, 12 + 12 * e, entries[e][1]);
    PutLE32(b, 14 + 12 * e, entries[e][2]);
    PutLE32(b, 18 + 12 * e, entries[e][3]);
  }
  for (uint32_t i = 0; i < Rows; ++i) {
    PutLE32(b, Offsets + 4 * i, Data);
    PutLE32(b, Counts + 4 * i, Width);
  }
  return b;
}

// A 7680-pixel-wide 1-bit palette page (read by the library's RGBA reader,
// four bytes a pixel), 64 rows in one Deflate strip, its ImageLength raised
// to 32768: 511 strips that do not exist.
Bytes TiffRgbaPathTaller() {
  const Bytes file = tifftest::WriteTiff([](TIFF* tif) {
    tifftest::SetLayout(tif, 7680, 64, PHOTOMETRIC_PALETTE, 1, 1, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
    std::vector<uint16_t> map(6, 0);
    map[1] = map[3] = map[5] = 0xFFFF;
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + 2, map.data() + 4);
    Bytes strip(960 * 64);
    for (size_t i = 0; i < strip.size(); i += 97) strip[i] = 0x5A;
    TIFFWriteEncodedStrip(tif, 0, strip.data(), tmsize_t(strip.size()));
  });
  return TiffWithTags(file, {{TagLength, 32768}});
}

// A black PNG (1-bit gray, or 8-bit RGB) of W x Rows pixels whose header says W x Declared:
// the rows are deflated as they are made, so even a huge picture costs the
// test a small buffer and a file of about a thousandth of its rows.
Bytes FlatPng(uint32_t W, uint32_t Rows, uint32_t Declared, bool Rgb = false) {
  const std::vector<uint8_t> row(Rgb ? size_t(W) * 3 + 1 : (W + 7) / 8 + 1, 0);
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes data;
  uint8_t out[1 << 16];
  auto pump = [&](const uint8_t* In, size_t Len, int Flush) {
    z.next_in = const_cast<uint8_t*>(In);
    z.avail_in = uInt(Len);
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      deflate(&z, Flush);
      data.insert(data.end(), out, out + (sizeof out - z.avail_out));
    } while (z.avail_out == 0);
  };
  for (uint32_t y = 0; y < Rows; ++y) pump(row.data(), row.size(), Z_NO_FLUSH);
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* Type, const Bytes& Body) {
    const size_t at = png.size();
    png.resize(at + 4);
    PutBE32(png, at, uint32_t(Body.size()));
    png.insert(png.end(), Type, Type + 4);
    png.insert(png.end(), Body.begin(), Body.end());
    const uLong crc = crc32(0, png.data() + at + 4, uInt(Body.size() + 4));
    png.resize(png.size() + 4);
    PutBE32(png, png.size() - 4, uint32_t(crc));
  };
  Bytes ihdr(13, 0);
  PutBE32(ihdr, 0, W);
  PutBE32(ihdr, 4, Declared);
  ihdr[8] = Rgb ? 8 : 1;  // bit depth
  ihdr[9] = Rgb ? 2 : 0;  // colour type
  chunk("IHDR", ihdr);
  chunk("IDAT", data);
  chunk("IEND", {});
  return png;
}

// 20000 x 20000 declared over the rows of 20000 x 300: 900 bytes of data.
Bytes PngFlatTooTall() {
  return FlatPng(20000, 300, 20000);
}

struct TBombRow {
  const char* Name;
  std::function<Bytes()> Make;
  const char* Ext;
  const char* Error;          // part of the expected message; null: the load may succeed
  int64_t MaxAllocatedBytes;  // bound on what a successful load allocates
};

class DeclaredSizeBeyondData : public ::testing::TestWithParam<TBombRow> {};

TEST_P(DeclaredSizeBeyondData, FailsClearlyOrStaysSmall) {
  const TBombRow& row = GetParam();
  const Bytes data = row.Make();
  ASSERT_LT(data.size(), 2048u);
  TImageFileFormat* format = FindFormatByExtension(row.Ext);
  ASSERT_NE(format, nullptr);
  TMemoryStream stream(data);
  TDynImageDataArray images;
  ResetPeakAllocatedBytes();
  const int64_t before = AllocatedBytes();
  std::string error;
  bool loaded = false;
  try {
    loaded = format->LoadFromStream(stream, images, false);
  } catch (const EImagingError& e) {
    error = e.what();
  }
  const int64_t peak = PeakAllocatedBytes() - before;
  FreeImagesInArray(images);
  if (row.Error) {
    EXPECT_FALSE(loaded);
    EXPECT_NE(error.find(row.Error), std::string::npos) << error;
  }
  EXPECT_LE(peak, row.MaxAllocatedBytes) << "loaded " << loaded << ", " << error;
}

constexpr int64_t MB = int64_t(1) << 20;

INSTANTIATE_TEST_SUITE_P(
    Bombs, DeclaredSizeBeyondData,
    ::testing::Values(TBombRow{"JpegProgressive", [] { return JpegClaiming(true); }, "jpg", "32767 x 16384", MB},
                      TBombRow{"JpegBaseline", [] { return JpegClaiming(false); }, "jpg", "32767 x 16384", MB},
                      TBombRow{"GifFrameWiderThanScreen", GifWideFrame, "gif", "1 x 65535", MB},
                      TBombRow{"MngBlankCanvas", MngBlank, "mng", "23000 x 23000", MB},
                      TBombRow{"CifLaterRecord", CifLaterRecord, "cif", "16000 x 16000", MB},
                      TBombRow{"TextureFrameCount", TextureManyFrames, "dagtexture", nullptr, MB},
                      TBombRow{"PngFlatRowsDeclaredTaller", PngFlatTooTall, "png", "20000 x 20000", MB},
                      TBombRow{"TiffMissingStrips", TiffTaller, "tif", "32 x 32768", MB},
                      TBombRow{"TiffStripPastTheEnd", TiffStripPastTheEnd, "tif", "20000 x 20000", MB},
                      TBombRow{"TiffStripOfNoBytes", TiffStripOfNoBytes, "tif", "20000 x 20000", MB},
                      TBombRow{"TiffStripWithoutByteCount", TiffStripWithoutByteCount, "tif", "20000 x 20000", MB},
                      TBombRow{"TiffWithoutStripOffsets", TiffWithoutStripOffsets, "tif", nullptr, MB},
                      TBombRow{"TiffSharedStrips", TiffSharedStrips, "tif", "500 x 150", MB},
                      TBombRow{"TiffRgbaPathMissingStrips", TiffRgbaPathTaller, "tif", "7680 x 32768", MB}),
    [](const ::testing::TestParamInfo<TBombRow>& Info) { return std::string(Info.param.Name); });

TEST(LoadLimits, TruncatedJpegOfPlausibleSizeStillLoads) {
  Bytes full = Saved("jpg", 128, 128, ifR8G8B8);
  Bytes half(full.begin(), full.begin() + ptrdiff_t(full.size() / 2));
  TImageData img = formattest::MustLoad(half);
  EXPECT_EQ(img.Width, 128);
  EXPECT_EQ(img.Height, 128);
  FreeImage(img);
}

TEST(LoadLimits, MaxLoadPixelsNamesTheSizeAndCanBeRaised) {
  Bytes png = Saved("png", 300, 200, ifR8G8B8);
  SetMaxLoadPixels(300 * 200 - 1);
  TMemoryStream s(png);
  TImageData img;
  InitImage(img);
  try {
    LoadImageFromStream(s, img);
    ADD_FAILURE() << "loaded over the limit";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("300 x 200"), std::string::npos) << e.what();
  }
  SetMaxLoadPixels(300 * 200);
  s.SetPosition(0);
  EXPECT_TRUE(LoadImageFromStream(s, img));
  FreeImage(img);
  SetMaxLoadPixels(0);
  EXPECT_EQ(GetMaxLoadPixels(), DefaultMaxLoadPixels);
}

// A flat picture packs near the deflate limit (1032:1, filter bytes
// included): one above MaxLoadPixels must load once the cap is raised, and
// its neighbour with more rows than its data hold must not.
TEST(LoadLimits, FlatPngAtTheDeflateLimitLoadsWhenTheCapAllows) {
  const uint32_t side = 24000;  // 576 MP, 72 MB as a 1-bit picture
  const Bytes png = FlatPng(side, side, side);
  EXPECT_LT(png.size(), 80u * 1024);
  TImageData img;
  InitImage(img);
  TMemoryStream s(png);
  EXPECT_THROW(LoadImageFromStream(s, img), EImagingError);
  SetMaxLoadPixels(int64_t(side) * side);
  s.SetPosition(0);
  ASSERT_TRUE(LoadImageFromStream(s, img));
  EXPECT_EQ(img.Width, int32_t(side));
  EXPECT_EQ(img.Height, int32_t(side));
  EXPECT_EQ(img.Format, ifBinary);
  bool black = true;
  for (int32_t i = 0; i < img.Size && black; i += 4099) black = img.Bits[i] == 0;
  EXPECT_TRUE(black);
  FreeImage(img);

  Bytes taller = png;
  PutBE32(taller, 20, side * 2);  // IHDR height, with its CRC mended below
  const uLong crc = crc32(0, taller.data() + 12, 17);
  PutBE32(taller, 29, uint32_t(crc));
  SetMaxLoadPixels(int64_t(side) * side * 2);
  TMemoryStream t(taller);
  try {
    LoadImageFromStream(t, img);
    ADD_FAILURE() << "loaded twice the rows its data hold";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("more than the"), std::string::npos) << e.what();
  }
  // Within the raised cap but beyond what one picture can hold: said so, not
  // taken for a damaged file.
  TMemoryStream rgb(FlatPng(27000, 20, 27000, true));
  try {
    LoadImageFromStream(rgb, img);
    ADD_FAILURE() << "loaded a picture beyond 2 GiB";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("27000 x 27000 pixels needs more than the 2 GiB"), std::string::npos)
        << e.what();
  }
  FreeImage(img);
  SetMaxLoadPixels(0);
}

// Five 10 x 10 frames; a budget of 1000 bytes (400 for the pages of a TIFF,
// 100 bytes each) holds what the loader says.
TEST(LoadLimits, AnimationsStoppedByTheBudgetSaySo) {
  TDynImageDataArray frames;
  for (int i = 0; i < 5; ++i) frames.push_back(Pattern(10, 10, ifIndex8));
  struct TCase {
    const char* Ext;
    int64_t MaxPixels;
    const char* Warning;
  };
  for (TCase c : {TCase{"gif", 250, "2 of 5 frames loaded: memory budget reached"},
                  TCase{"png", 250, "2 of 5 frames loaded: memory budget reached"},
                  TCase{"tif", 100, "4 of 5 frames loaded: memory budget reached"}}) {
    TMemoryStream s;
    ASSERT_TRUE(SaveImagesToStream(c.Ext, s, frames));
    s.SetPosition(0);
    SetMaxLoadPixels(c.MaxPixels);
    TDynImageDataArray loaded;
    EXPECT_TRUE(LoadImagesFromStream(s, loaded)) << c.Ext;
    SetMaxLoadPixels(0);
    TMetaValue warning = GlobalMetadata().GetMetaItem(SMetaLoadWarning);
    ASSERT_TRUE(std::holds_alternative<std::string>(warning)) << c.Ext;
    EXPECT_EQ(std::get<std::string>(warning), c.Warning);
    EXPECT_FALSE(loaded.empty());
    FreeImagesInArray(loaded);
  }
  FreeImagesInArray(frames);
}

// The budget counts what frames really map: at most 1 GiB, large blocks in
// whole 2 MiB pages.
TEST(LoadLimits, FrameBudgetCountsMappedBytes) {
  EXPECT_EQ(GetLoadFrameBudget(), int64_t(1) << 30);
  EXPECT_EQ(MappedBytes(1000), 1000);
  EXPECT_GE(MappedBytes(4000000), int64_t(4) << 20);
  EXPECT_LT(MappedBytes(4000000), int64_t(6) << 20);
}

// Whether the mapping holding Address is marked for huge pages ("hg" in its
// VmFlags); -1 when the kernel does not say.
int HugePagesAdvised(const void* Address) {
  std::FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return -1;
  const uintptr_t at = reinterpret_cast<uintptr_t>(Address);
  char line[512];
  bool inside = false;
  int result = -1;
  while (std::fgets(line, sizeof(line), f)) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line, "%lx-%lx ", &from, &to) == 2 && std::strchr(line, '-') < std::strchr(line, ' ')) {
      inside = at >= from && at < to;
    } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      result = std::strstr(line, " hg") ? 1 : 0;
      break;
    }
  }
  std::fclose(f);
  return result;
}

// A large block takes huge pages where they come quickly, small pages where
// the first one was slow to come; either way it reads as zero from end to
// end. A block written over and over asks for huge pages whatever the first
// one cost; small blocks and unknown pointers are left alone.
TEST(LoadLimits, ReusedBlocksAskForHugePages) {
  const size_t size = (size_t(8) << 20) + 100;
  auto* block = static_cast<uint8_t*>(AllocZeroed(size));
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[size / 2], 0);
  EXPECT_EQ(block[size - 1], 0);
  if (HugePagesAdvised(block) < 0) {
    FreeBlock(block);
    GTEST_SKIP() << "no VmFlags in /proc/self/smaps";
  }
  ReuseBlock(block);
  EXPECT_EQ(HugePagesAdvised(block), 1);
  EXPECT_EQ(HugePagesAdvised(block + size - 1), 1);
  FreeBlock(block);
  void* small = AllocRaw(1000);
  ReuseBlock(small);
  ReuseBlock(nullptr);
  int local = 0;
  ReuseBlock(&local);
  FreeBlock(small);
}

// A GIF frame wider than its screen keeps the columns the screen shows.
TEST(LoadLimits, GifFrameWiderThanScreenIsClippedWhileDecoding) {
  TImageData img = Pattern(40, 3, ifIndex8);
  Bytes gif = formattest::SaveAs("gif", img);
  PutLE16(gif, 6, 7);  // the screen shrinks to 7 columns
  SetOption(ImagingGIFLoadAnimated, 0);
  TImageData loaded = formattest::MustLoad(gif);
  SetOption(ImagingGIFLoadAnimated, 1);
  ASSERT_EQ(loaded.Width, 7);
  ASSERT_EQ(loaded.Height, 3);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 7; ++x) EXPECT_EQ(loaded.Bits[y * 7 + x], img.Bits[y * 40 + x]) << x << "," << y;
  FreeImage(loaded);
  FreeImage(img);
}

}  // namespace
