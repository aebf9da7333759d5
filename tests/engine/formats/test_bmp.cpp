/*
 * Checks BMP loading and saving through the engine's stream calls, against reference decodes,
 * hand-built files and exact output bytes. For loading, TBmp lays out a file from its fields,
 * MustLoad decodes it, and the test compares format, pixels or palette; broken headers must be
 * refused with no pixels left behind. For saving, an image goes through Save, and the header is
 * read back at fixed offsets with Get16 and Get32 before many results are loaded again. Tests that
 * change the RLE option hold a TOptionScope, since engine options are shared state. Images are
 * freed by hand after use.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/bmp.h"
#include "tests/engine/formats/format_test_util.h"

namespace {

using namespace formattest;

// Ends in a slash because the tests append the bare file name to it.
const std::string GoodDir = std::string(ORVALIS_TEST_DATA) + "/bmp/good/";

Bytes Save(const TImageData& Image) { return SaveAs("bmp", Image); }

// Needs four bytes from At on, as nothing checks the range. memcpy allows unaligned offsets such
// as 10 or 30 and keeps the host's byte order, so the expected header values hold on a
// little-endian host.
uint32_t Get32(const Bytes& B, size_t At) {
  uint32_t v;
  std::memcpy(&v, B.data() + At, 4);
  return v;
}
uint16_t Get16(const Bytes& B, size_t At) {
  uint16_t v;
  std::memcpy(&v, B.data() + At, 2);
  return v;
}
// Shifts put the low byte first whatever the host: 2835 (0x0B13) becomes 13 0B 00 00 in hex.
void Put32(Bytes& B, uint32_t V) {
  for (int i = 0; i < 4; ++i) B.push_back(uint8_t(V >> (8 * i)));
}
void Put16(Bytes& B, uint16_t V) {
  B.push_back(uint8_t(V));
  B.push_back(uint8_t(V >> 8));
}

// A bitmap built field by field. Headers of 56 bytes and more carry the
// masks; a 40-byte header with bit fields gets them as 12 bytes behind it.
struct TBmp {
  // Serves both as the size field written to the file and as the length Build pads the header to.
  // The value 12 selects the short layout with 16-bit width and height, which drops Compression,
  // ImageSize and ColorsUsed.
  int32_t HeaderSize = 40;
  int32_t Width = 1;
  int32_t Height = 1;
  uint16_t BitCount = 24;
  uint32_t Compression = 0;
  uint32_t ImageSize = 0;
  uint32_t ColorsUsed = 0;
  // Order is red, green, blue, alpha. Build leaves them out for a 40-byte header unless
  // Compression is 3, and then writes just the first three.
  std::array<uint32_t, 4> Masks{};
  Bytes Palette;
  Bytes Data;

  // Builds the info header first, because the file header in front of it needs its final length
  // for the pixel offset and the file size. Nothing is checked for consistency, so tests can
  // describe impossible files.
  Bytes Build() const {
    Bytes info;
    Put32(info, uint32_t(HeaderSize));
    if (HeaderSize == 12) {
      Put16(info, uint16_t(Width));
      Put16(info, uint16_t(Height));
      Put16(info, 1);
      Put16(info, BitCount);
    } else {
      Put32(info, uint32_t(Width));
      Put32(info, uint32_t(Height));
      Put16(info, 1);
      Put16(info, BitCount);
      Put32(info, Compression);
      Put32(info, ImageSize);
      Put32(info, 2835);
      Put32(info, 2835);
      Put32(info, ColorsUsed);
      Put32(info, 0);
      // A 56-byte header is the 40 basic bytes plus four masks of 4 bytes. In both layouts the
      // first mask lands at file offset 14 + 40 = 54.
      if (HeaderSize >= 56 || (HeaderSize == 40 && Compression == 3))
        for (int i = 0; i < (HeaderSize == 40 ? 3 : 4); ++i) Put32(info, Masks[size_t(i)]);
      // Zero-fills the rest of a 108- or 124-byte header. The max keeps the 12 mask bytes behind a
      // 40-byte header, which a plain resize to 40 would cut off.
      info.resize(std::max(info.size(), size_t(HeaderSize)));
    }
    Bytes file = {'B', 'M'};
    // Uses the real length of info, not HeaderSize, so masks behind the header count: a 40-byte
    // header with bit fields and no palette gives 14 + 52 = 66, without them 54.
    const uint32_t offset = uint32_t(14 + info.size() + Palette.size());
    Put32(file, offset + uint32_t(Data.size()));
    Put32(file, 0);
    Put32(file, offset);
    file.insert(file.end(), info.begin(), info.end());
    file.insert(file.end(), Palette.begin(), Palette.end());
    file.insert(file.end(), Data.begin(), Data.end());
    return file;
  }
};

// Palette of Count entries: index i is blue i, green 2i, red 3i.
Bytes RampPalette(int Count) {
  // Values wrap at 256: entry 200 is blue 200, green 400 - 256 = 144, red 600 - 512 = 88. The
  // fourth byte is 0, yet loaded palettes are expected to be opaque.
  Bytes p;
  for (int i = 0; i < Count; ++i) p.insert(p.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i), 0});
  return p;
}

// ---------------------------------------------------------------------------
// Reference fixtures: made by tests/data/bmp/make_fixtures.py with Pillow and
// ImageMagick, decoded by them into NAME.rgba.

struct FixtureCase {
  // Stem shared by the .bmp and its .rgba reference; it also becomes the test's name.
  const char* Name;
  TImageFormat Format;
};

class BitmapFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(BitmapFixture, MatchesTheReferenceDecode) {
  const FixtureCase& c = GetParam();
  ExpectReferenceDecode(GoodDir + c.Name + ".bmp", GoodDir + c.Name + ".rgba", c.Format);
}

// Also drives the prefix test below, so a new entry is tried cut at every length too. The 1- and
// 4-bit files expect ifIndex8 because their indices are widened to a byte each.
const FixtureCase FixtureCases[] = {
    {"pal1", ifIndex8},          {"pal4", ifIndex8},
    {"pal8", ifIndex8},          {"gray8", ifIndex8},
    {"pal8-rle", ifIndex8},      {"pal8-os2", ifIndex8},
    {"rgb24", ifR8G8B8},         {"rgb24-topdown", ifR8G8B8},
    {"rgba32-bi-rgb", ifA8R8G8B8}, {"rgba32-v5", ifA8R8G8B8},
    {"rgb16-565", ifR5G6B5},     {"argb16-1555", ifA1R5G5B5},
    {"argb16-4444", ifA4R4G4B4}, {"rle4-delta", ifIndex8},
    {"v5-alpha-zero", ifA8R8G8B8},
};

// GoogleTest allows only letters, digits and underscores in these names, so "pal8-rle" has to
// become "pal8_rle".
INSTANTIATE_TEST_SUITE_P(Files, BitmapFixture, ::testing::ValuesIn(FixtureCases), [](const auto& Info) {
  std::string n = Info.param.Name;
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

TEST(BitmapLoad, Rle4DeltasEndOfLineAndPaddedAbsoluteRuns) {
  // The hand-made file's indices, rows top down (see make_fixtures.py).
  TImageData img = MustLoad(ReadFile(GoodDir + "rle4-delta.bmp"));
  // Compares indices rather than colours, so a wrong index is caught even where two palette
  // entries look alike.
  const Bytes expected = {
      6, 7, 8, 9, 10, 0, 0, 0,  //
      0, 0, 0, 0, 0, 12, 13, 0,  //
      10, 11, 0, 0, 0, 0, 0, 0,  //
      1, 2, 1, 2, 3, 4, 5, 0,
  };
  EXPECT_EQ(Pixels(img), expected);
  FreeImage(img);
}

TEST(BitmapLoad, OneBitPaletteOfTwoEntries) {
  TImageData img = MustLoad(ReadFile(GoodDir + "pal1.bmp"));
  ASSERT_EQ(img.Format, ifIndex8);
  for (int32_t i = 0; i < img.Size; ++i) ASSERT_LE(img.Bits[i], 1);
  EXPECT_EQ(img.Palette[0].Color, 0xFF000000u);
  EXPECT_EQ(img.Palette[1].Color, 0xFFFFFFFFu);
  // The engine's palette has 256 entries whatever the file holds; those beyond the file's two must
  // be opaque black.
  for (int i = 2; i < 256; ++i) ASSERT_EQ(img.Palette[i].Color, 0xFF000000u) << i;
  FreeImage(img);
}

// Every prefix of every fixture loads partly or is refused; the sanitizers
// watch the reads.
TEST(BitmapLoad, EveryPrefixOfEveryFixtureIsSafe) {
  for (const FixtureCase& c : FixtureCases) {
    const Bytes data = ReadFile(GoodDir + c.Name + ".bmp");
    for (size_t n = 1; n < data.size(); ++n) {
      // A fresh image per prefix keeps one outcome from leaking into the next. InitImage comes
      // first because FreeImage also runs when the load was refused.
      TImageData img;
      InitImage(img);
      if (LoadBytes(Bytes(data.begin(), data.begin() + n), img)) {
        EXPECT_TRUE(TestImage(img));
      }
      FreeImage(img);
    }
  }
}

// Broken files of other projects' suites (provenance in regression/SOURCES.tsv):
// each loads or is refused, the sanitizers watch the rest.
TEST(BitmapLoad, RegressionFilesAreSafe) {
  for (const char* name : {"image-rs--bad_bmp_Bad_unusual_extend_buffer_usage.bmp", "oiio--bmp_src_crash-5158.bmp",
                           "oiio--bmp_src_palette32bit-corrupt.bmp", "pillow--bmp_b_badrle.bmp"}) {
    const Bytes data = ReadFile(std::string(ORVALIS_TEST_DATA) + "/bmp/regression/" + name);
    // ReadFile returns no bytes for a missing file, and the loader's refusal of that would
    // otherwise pass as a good result.
    ASSERT_FALSE(data.empty()) << name;
    TImageData img;
    InitImage(img);
    if (LoadBytes(data, img)) {
      EXPECT_TRUE(TestImage(img)) << name;
    }
    FreeImage(img);
  }
}

// ---------------------------------------------------------------------------
// Pixel formats chosen by the header

struct FormatCase {
  const char* Name;
  TBmp File;
  TImageFormat Format;
};

class BitmapFormatChoice : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BitmapFormatChoice, PicksTheEngineFormat) {
  const FormatCase& c = GetParam();
  TImageData img = MustLoad(c.File.Build());
  EXPECT_EQ(img.Format, c.Format) << GetFormatName(img.Format);
  FreeImage(img);
}

// One 16-bit pixel, low byte first, with two zero bytes to fill the row to four: 0x1234 becomes 34
// 12 00 00. With a 40-byte header and Compression 0, Build does not write the masks.
TBmp Bits16(int32_t HeaderSize, uint32_t Compression, std::array<uint32_t, 4> Masks, uint16_t Pixel) {
  TBmp b;
  b.HeaderSize = HeaderSize;
  b.BitCount = 16;
  b.Compression = Compression;
  b.Masks = Masks;
  b.Data = {uint8_t(Pixel), uint8_t(Pixel >> 8), 0, 0};
  return b;
}

// AlphaMask also picks the compression: nonzero means bit fields (3), zero means plain pixels (0).
// The pixel's bytes are blue 1, green 2, red 3, then Alpha.
TBmp Bits32(int32_t HeaderSize, uint32_t AlphaMask, uint8_t Alpha) {
  TBmp b;
  b.HeaderSize = HeaderSize;
  b.BitCount = 32;
  b.Compression = AlphaMask ? 3 : 0;
  b.Masks = {0xFF0000, 0xFF00, 0xFF, AlphaMask};
  b.Data = {1, 2, 3, Alpha};
  return b;
}

// Without masks the pixels decide: 0x7FFF leaves bit 15 clear and gives X1R5G5B5, 0x8001 sets it
// and gives A1R5G5B5; the 32-bit alpha bytes 0 and 9 work alike. With masks the alpha mask
// decides, so an alpha of zero in the pixel still yields a format with alpha.
const FormatCase FormatCases[] = {
    {"raw16_no_top_bit", Bits16(40, 0, {}, 0x7FFF), ifX1R5G5B5},
    {"raw16_top_bit_set", Bits16(40, 0, {}, 0x8001), ifA1R5G5B5},
    {"masks_565", Bits16(40, 3, {0xF800, 0x07E0, 0x001F, 0}, 0x1234), ifR5G6B5},
    {"masks_x444", Bits16(40, 3, {0x0F00, 0x00F0, 0x000F, 0}, 0x0123), ifX4R4G4B4},
    {"masks_4444_in_v4_header", Bits16(108, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, 0x0123), ifA4R4G4B4},
    {"masks_555_no_alpha_mask", Bits16(108, 3, {0x7C00, 0x03E0, 0x001F, 0}, 0x1234), ifX1R5G5B5},
    {"rgb32_alpha_zero", Bits32(40, 0, 0), ifX8R8G8B8},
    {"rgb32_alpha_used", Bits32(40, 0, 9), ifA8R8G8B8},
    {"v5_alpha_mask_alpha_zero", Bits32(124, 0xFF000000, 0), ifA8R8G8B8},
};

INSTANTIATE_TEST_SUITE_P(Headers, BitmapFormatChoice, ::testing::ValuesIn(FormatCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Bit fields that put the channels elsewhere are moved into the engine's layout.
TEST(BitmapLoad, BitFieldsInAnotherOrder) {
  TBmp rgba;  // red in the first byte, alpha in the last
  rgba.HeaderSize = 124;
  rgba.BitCount = 32;
  rgba.Compression = 3;
  rgba.Masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
  // Read low byte first this is 0x281E140A: the masks pick red 10, green 20, blue 30 and alpha 40,
  // which the engine stores as blue, green, red, alpha.
  rgba.Data = {10, 20, 30, 40};
  TImageData img = MustLoad(rgba.Build());
  EXPECT_EQ(img.Format, ifA8R8G8B8);
  EXPECT_EQ(Pixels(img), (Bytes{30, 20, 10, 40}));
  FreeImage(img);

  TBmp bgr;  // red in the top byte, no alpha field: opaque
  bgr.HeaderSize = 40;
  bgr.BitCount = 32;
  bgr.Compression = 3;
  bgr.Masks = {0xFF000000, 0x00FF0000, 0x0000FF00, 0};
  // As a number this is 0x01020355, so red is 1, green 2 and blue 3. No mask covers the 0x55,
  // which must not turn up in the unused fourth byte.
  bgr.Data = {0x55, 3, 2, 1};
  img = MustLoad(bgr.Build());
  EXPECT_EQ(img.Format, ifX8R8G8B8);
  EXPECT_EQ(Pixels(img), (Bytes{3, 2, 1, 0}));
  FreeImage(img);

  // 16-bit fields no packed format holds keep their precision at 8 bits a
  // channel: red 2 bits, green 3 bits, blue 1 bit (r=3 g=2 b=1) ...
  img = MustLoad(Bits16(40, 3, {0x0030, 0x000E, 0x0001, 0}, 0x0035).Build());
  // 0x0035 is 11 010 1 in binary. Red 3 of 3 and blue 1 of 1 widen to 255, and green 2 of 7 is 2 *
  // 255 / 7 = 72.9, rounded to 73.
  EXPECT_EQ(img.Format, ifX8R8G8B8);
  EXPECT_EQ(Pixels(img), (Bytes{255, 73, 255, 0}));
  FreeImage(img);
  // ... and their alpha: 4-4-4-4 with red on top, alpha at the bottom.
  img = MustLoad(Bits16(124, 3, {0xF000, 0x0F00, 0x00F0, 0x000F}, 0x1234).Build());
  // Four bits widen by 255 / 15 = 17: red 1, green 2, blue 3 and alpha 4 become 17, 34, 51 and 68,
  // stored blue first.
  EXPECT_EQ(img.Format, ifA8R8G8B8);
  EXPECT_EQ(Pixels(img), (Bytes{51, 34, 17, 68}));
  FreeImage(img);
}

TEST(BitmapLoad, PixelOffsetPointingAtThePaletteAndBareHeaders) {
  TBmp pal;
  pal.BitCount = 8;
  pal.ColorsUsed = 2;
  pal.Palette = RampPalette(2);
  pal.Data = {1, 0, 0, 0};
  Bytes file = pal.Build();
  // The pixels are said to start where the palette does: they follow it.
  Bytes early = file;
  // Changes the low byte of the pixel offset from 62 to 54. A loader that took it literally would
  // read the first palette byte, 0, as the pixel instead of 1.
  early[10] = 14 + 40;
  TImageData img = MustLoad(early);
  EXPECT_EQ(Pixels(img), (Bytes{1}));
  FreeImage(img);
  // A .dib without the "BM" file header reads as if it had one.
  TBmp rgb;
  rgb.Width = 2;
  rgb.Data = {1, 2, 3, 4, 5, 6, 0, 0};
  for (const Bytes& full : {file, rgb.Build()}) {
    // Dropping the 14-byte file header also drops the pixel offset, so the start of the pixels has
    // to follow from the info header and palette alone.
    const Bytes bare(full.begin() + 14, full.end());
    TMemoryStream s(bare);
    EXPECT_EQ(DetectStreamFormat(s), "bmp");
    TImageData a = MustLoad(full), b = MustLoad(bare);
    EXPECT_EQ(Pixels(b), Pixels(a));
    // The 24-bit file has no palette, so the colour check applies to the indexed one.
    if (a.Palette) {
      EXPECT_EQ(b.Palette[1].Color, a.Palette[1].Color);
    }
    FreeImage(a);
    FreeImage(b);
  }
}

TEST(BitmapLoad, NegativeHeightKeepsFileOrderPositiveFlips) {
  TBmp b;
  b.Width = 1;
  b.Height = 2;
  b.BitCount = 8;
  b.Palette = RampPalette(256);
  // Two rows of one pixel, each padded to four bytes. With a positive height the first row in the
  // file is the bottom one, hence 2, 1 in memory.
  b.Data = {1, 0, 0, 0, 2, 0, 0, 0};
  TImageData img = MustLoad(b.Build());
  EXPECT_EQ(Pixels(img), (Bytes{2, 1}));
  FreeImage(img);
  b.Height = -2;
  img = MustLoad(b.Build());
  EXPECT_EQ(Pixels(img), (Bytes{1, 2}));
  FreeImage(img);
}

TEST(BitmapLoad, CoreHeaderWithThreeBytePalette) {
  TBmp b;
  b.HeaderSize = 12;
  b.Width = 2;
  b.Height = 1;
  b.BitCount = 1;
  // Entries are blue, green, red without a fourth byte: 10, 20, 30 loads as 0xFF1E140A, with the
  // alpha filled in.
  b.Palette = {10, 20, 30, 40, 50, 60};
  // 0x40 is 01000000 in binary; the highest bit is the leftmost pixel, which gives 0, 1.
  b.Data = {0x40, 0, 0, 0};
  TImageData img = MustLoad(b.Build());
  EXPECT_EQ(Pixels(img), (Bytes{0, 1}));
  EXPECT_EQ(img.Palette[0].Color, 0xFF1E140Au);
  EXPECT_EQ(img.Palette[1].Color, 0xFF3C3228u);
  FreeImage(img);
}

// RLE8: a run, a delta of (2, 1) in mid-line, a run clipped at the row's
// end, end of line and an absolute run cut by the end of the input.
TEST(BitmapLoad, Rle8Stream) {
  TBmp b;
  b.Width = 4;
  b.Height = 3;
  b.BitCount = 8;
  b.Compression = 1;
  b.Palette = RampPalette(256);
  // Rows count from the bottom. {1, 7} sets x 0 of row 0; the delta moves from x 1 to x 3 of row
  // 1; {3, 9} has room for one pixel there. {0, 0} goes to row 2, where the absolute run promises
  // 4 pixels and finds 2. Pixels never reached stay 0.
  b.Data = {1, 7, 0, 2, 2, 1, 3, 9, 0, 0, 0, 4, 1, 2};
  b.ImageSize = uint32_t(b.Data.size());
  TImageData img = MustLoad(b.Build());
  const Bytes expected = {
      1, 2, 0, 0,  //
      0, 0, 0, 9,  //
      7, 0, 0, 0,
  };
  EXPECT_EQ(Pixels(img), expected);
  FreeImage(img);
}

TEST(BitmapLoad, RleTopDownAndRle4Runs) {
  TBmp b;
  b.Width = 5;
  b.Height = -2;
  b.BitCount = 4;
  b.Compression = 2;
  b.Palette = RampPalette(16);
  // Encoded run of 5 alternating 3 and 4, end of line, absolute run of 3
  // (two data bytes, no pad), end of bitmap.
  b.Data = {5, 0x34, 0, 0, 0, 3, 0x56, 0x70, 0, 1};
  b.ImageSize = uint32_t(b.Data.size());
  TImageData img = MustLoad(b.Build());
  // The high half of a byte comes first, so 0x34 repeats as 3, 4, 3, 4, 3. The negative height
  // keeps the first encoded row on top.
  EXPECT_EQ(Pixels(img), (Bytes{3, 4, 3, 4, 3, 5, 6, 7, 0, 0}));
  FreeImage(img);
}

TEST(BitmapLoad, DataEndingEarlyKeepsWhatWasRead) {
  TBmp b;
  b.Width = 2;
  b.Height = 3;
  b.BitCount = 24;
  b.Data = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8};  // one row and a bit of the next
  TImageData img = MustLoad(b.Build());
  // A row is 2 * 3 = 6 bytes padded to 8. The complete first row lands at the bottom, the 7, 8
  // starts the row above, and everything not supplied is zero.
  EXPECT_EQ(Pixels(img), (Bytes{0, 0, 0, 0, 0, 0, 7, 8, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}));
  FreeImage(img);
}

TEST(BitmapLoad, UnknownCompressionLoadsBlack) {
  TBmp b;
  b.Width = 2;
  b.BitCount = 24;
  b.Compression = 7;
  b.Data = {1, 2, 3, 4, 5, 6, 0, 0};
  // MustLoad makes success part of the check: with a valid bit count, an unknown compression still
  // gives an image, but a zeroed one.
  TImageData img = MustLoad(b.Build());
  EXPECT_EQ(Pixels(img), Bytes(6, 0));
  FreeImage(img);
}

TEST(BitmapLoad, ColourCountBeyondThePaletteReadsItsFirst256) {
  TBmp b;
  b.BitCount = 8;
  // Far more colours than the 256 an index can address, and negative if taken as a signed number.
  // The pixel must still be found behind the 1024 palette bytes.
  b.ColorsUsed = 0xFF000006;
  b.Palette = RampPalette(256);
  b.Data = {200, 0, 0, 0};
  TImageData img = MustLoad(b.Build());
  EXPECT_EQ(img.Palette[200].Color, MakeColor32(255, 600 % 256, 400 % 256, 200).Color);
  FreeImage(img);
}

// ---------------------------------------------------------------------------
// Refused inputs

struct BadCase {
  const char* Name;
  Bytes Data;
};

class BitmapBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(BitmapBad, IsRefusedCleanly) {
  TImageData img;
  InitImage(img);
  // Refused silently, or (a size of 0) saying so.
  bool loaded = false;
  // A throw leaves loaded false, so the checks after the block cover both kinds of refusal. The
  // error text is matched to keep an unrelated engine error from passing.
  try {
    loaded = LoadBytes(GetParam().Data, img);
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("a picture needs a width and a height of at least one pixel"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(loaded);
  EXPECT_EQ(img.Bits, nullptr);
  FreeImage(img);
}

// The default Data is a single four-byte row and no palette is written, so the header fields are
// what a case varies.
Bytes WithHeader(int32_t Width, int32_t Height, uint16_t BitCount, uint32_t Compression = 0, Bytes Data = {0, 0, 0, 0}) {
  TBmp b;
  b.Width = Width;
  b.Height = Height;
  b.BitCount = BitCount;
  b.Compression = Compression;
  b.Data = std::move(Data);
  return b.Build();
}

// Some sizes worked out: INT32_MIN has no positive 32-bit counterpart to flip to; 65535 * 65535 *
// 3 is about 12.9 billion bytes; 3000 by 2000 at 24 bits claims 18,000,000 bytes from four; the
// RLE case claims 16,000,000 pixels from a lone end-of-bitmap code.
const BadCase BadCases[] = {
    {"shorter_than_the_headers", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0}},
    {"bit_count_2", WithHeader(1, 1, 2)},
    {"bit_count_0_embedded_jpeg", WithHeader(1, 1, 0, 4)},
    {"width_zero", WithHeader(0, 1, 24)},
    {"width_negative", WithHeader(-127, 64, 1)},
    {"height_zero", WithHeader(1, 0, 24)},
    {"height_int_min", WithHeader(1, INT32_MIN, 8)},
    {"size_beyond_32_bits", WithHeader(65535, 65535, 24)},
    // A few bytes may not claim a raster that needs megabytes of them...
    {"raw_raster_mostly_absent", WithHeader(3000, 2000, 24)},
    // ...nor an RLE picture far beyond what runs can produce.
    {"rle_bomb", WithHeader(4000, 4000, 8, 1, {0, 1})},
};

INSTANTIATE_TEST_SUITE_P(Cases, BitmapBad, ::testing::ValuesIn(BadCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Saving

// Pixel bytes of a saved file, from the data offset on.
Bytes SavedPixels(const Bytes& File) { return Bytes(File.begin() + Get32(File, 10), File.end()); }

TEST(BitmapSave, Rle8Sequences) {
  TImageData img = MakeImage(7, 1, ifIndex8, {5, 5, 5, 1, 2, 3, 4});
  Bytes file = Save(img);
  EXPECT_EQ(Get32(file, 30), 1u);
  // A run {3, 5}, a literal {0, 4, 1, 2, 3, 4}, end of line {0, 0} and end of bitmap {0, 1}: 2 + 6
  // + 2 + 2 = 12 bytes, the image size checked next.
  EXPECT_EQ(SavedPixels(file), (Bytes{3, 5, 0, 4, 1, 2, 3, 4, 0, 0, 0, 1}));
  EXPECT_EQ(Get32(file, 34), 12u);  // image size
  FreeImage(img);

  // After a zero byte the counts 0, 1 and 2 mean end of line, end of bitmap and delta, so shorter
  // literals have to be written as runs of one.
  img = MakeImage(2, 1, ifIndex8, {7, 8});  // literals need three pixels
  EXPECT_EQ(SavedPixels(Save(img)), (Bytes{1, 7, 1, 8, 0, 0, 0, 1}));
  FreeImage(img);

  img = MakeImage(1, 2, ifIndex8, {1, 2});  // bottom row first
  EXPECT_EQ(SavedPixels(Save(img)), (Bytes{1, 2, 0, 0, 1, 1, 0, 0, 0, 1}));
  FreeImage(img);

  // Runs stop at 255; a literal of odd length gets a pad byte.
  Bytes row(300, 4);
  // The 300 equal pixels split into 255 + 45, and the three literals take one zero to reach an
  // even length.
  row.insert(row.end(), {1, 2, 3});
  img = MakeImage(int32_t(row.size()), 1, ifIndex8, row);
  EXPECT_EQ(SavedPixels(Save(img)), (Bytes{255, 4, 45, 4, 0, 3, 1, 2, 3, 0, 0, 0, 0, 1}));
  FreeImage(img);
}

TEST(BitmapSave, RawIndicesWithoutRle) {
  // Restores the RLE option when the test ends, even if an assertion leaves early; later tests
  // expect RLE output again.
  TOptionScope scope;
  ASSERT_TRUE(SetOption(ImagingBitmapRLE, 0));
  TImageData img = MakeImage(7, 1, ifIndex8, {5, 5, 5, 1, 2, 3, 4});
  Bytes file = Save(img);
  EXPECT_EQ(Get32(file, 30), 0u);
  EXPECT_EQ(SavedPixels(file), (Bytes{5, 5, 5, 1, 2, 3, 4, 0}));
  // The palette is written with its full 256 entries of four bytes, giving 1078.
  EXPECT_EQ(Get32(file, 10), 14u + 40 + 1024);
  FreeImage(img);
}

struct HeaderCase {
  TImageFormat Format;
  uint32_t HeaderSize, BitCount, Compression;
  std::array<uint32_t, 4> Masks;  // where the file has them
};

class BitmapSaveHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BitmapSaveHeader, WritesTheHeaderOfTheFormat) {
  const HeaderCase& c = GetParam();
  TImageData img;
  InitImage(img);
  ASSERT_TRUE(NewImage(3, 2, c.Format, img));
  for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t(i * 7 + 1);
  Bytes file = Save(img);
  // "BM" read low byte first.
  EXPECT_EQ(Get16(file, 0), 0x4D42);
  EXPECT_EQ(Get32(file, 2), file.size());
  EXPECT_EQ(Get32(file, 14), c.HeaderSize);
  EXPECT_EQ(Get32(file, 18), 3u);
  EXPECT_EQ(Get32(file, 22), 2u);
  EXPECT_EQ(Get16(file, 26), 1);
  EXPECT_EQ(Get16(file, 28), c.BitCount);
  EXPECT_EQ(Get32(file, 30), c.Compression);
  EXPECT_EQ(Get32(file, 38), 2835u);
  EXPECT_EQ(Get32(file, 42), 2835u);
  EXPECT_EQ(Get32(file, 46), 0u);
  // Three masks behind a 40-byte header move the pixels to 66; a 108-byte header holds its four
  // masks inside, so its pixels start at 122.
  const bool masksBehind = c.Compression == 3 && c.HeaderSize == 40;
  const uint32_t offset = 14 + c.HeaderSize + (masksBehind ? 12 : 0);
  EXPECT_EQ(Get32(file, 10), offset);
  EXPECT_EQ(Get32(file, 34), file.size() - offset);
  for (size_t i = 0; i < (masksBehind ? 3u : c.HeaderSize == 108 ? 4u : 0u); ++i)
    EXPECT_EQ(Get32(file, 54 + 4 * i), c.Masks[i]) << i;
  if (c.HeaderSize == 40 && !masksBehind) {
    // Two rows, each rounded up to a multiple of four: 3 pixels at 24 bits are 9 bytes, stored as
    // 12; at 16 bits 6 become 8.
    EXPECT_EQ(file.size() - offset, 2 * ((3 * c.BitCount / 8 + 3) & ~3u));
  }

  TImageData back = MustLoad(file);
  EXPECT_EQ(Pixels(back), Pixels(img));
  FreeImage(back);
  FreeImage(img);
}

// The 16-bit formats with alpha need the larger header, as the three masks behind a 40-byte one
// leave no place for an alpha mask.
const HeaderCase HeaderCases[] = {
    {ifA1R5G5B5, 108, 16, 3, {0x7C00, 0x03E0, 0x001F, 0x8000}},
    {ifA4R4G4B4, 108, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}},
    {ifX1R5G5B5, 40, 16, 0, {}},
    {ifR5G6B5, 40, 16, 3, {0xF800, 0x07E0, 0x001F, 0}},
    {ifX4R4G4B4, 40, 16, 3, {0x0F00, 0x00F0, 0x000F, 0}},
    {ifR8G8B8, 40, 24, 0, {}},
    {ifA8R8G8B8, 40, 32, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Formats, BitmapSaveHeader, ::testing::ValuesIn(HeaderCases),
                         [](const auto& Info) { return GetFormatName(Info.param.Format); });

TEST(BitmapSave, OnePixelWideRowsArePadded) {
  TImageData img = MakeImage(1, 2, ifR8G8B8, {1, 2, 3, 4, 5, 6});
  Bytes file = Save(img);
  EXPECT_EQ(Get32(file, 10), 54u);
  EXPECT_EQ(SavedPixels(file), (Bytes{4, 5, 6, 0, 1, 2, 3, 0}));
  FreeImage(img);
}

TEST(BitmapSave, PaletteImagesRoundTrip) {
  for (int32_t rle : {1, 0}) {
    TOptionScope scope;
    SetOption(ImagingBitmapRLE, rle);
    Bytes bits;
    // Mixes runs of four with changing values. As 37 is not a multiple of 11, the runs shift from
    // row to row and some meet a row's end; raw rows also need 3 pad bytes.
    for (int i = 0; i < 37 * 5; ++i) bits.push_back(uint8_t(i % 11 < 4 ? 9 : i * 7));
    TImageData img = MakeImage(37, 5, ifIndex8, bits);
    for (int i = 0; i < 256; ++i) img.Palette[i] = MakeColor32(255, uint8_t(i), uint8_t(255 - i), uint8_t(i / 2));
    TImageData back = MustLoad(Save(img));
    EXPECT_EQ(back.Format, ifIndex8);
    EXPECT_EQ(Pixels(back), Pixels(img)) << rle;
    EXPECT_EQ(std::memcmp(back.Palette, img.Palette, 1024), 0);
    FreeImage(back);
    FreeImage(img);
  }
}

TEST(BitmapSave, UnsupportedFormatsAreConverted) {
  struct {
    TImageFormat From;
    uint16_t BitCount;
    uint32_t Compression;
    TImageFormat LoadsAs;
  } cases[] = {
      {ifGray8, 8, 1, ifIndex8},
      {ifR16G16B16, 24, 0, ifR8G8B8},
      {ifA16R16G16B16, 32, 0, ifA8R8G8B8},
      {ifR3G3B2, 16, 0, ifX1R5G5B5},
      {ifR32F, 24, 0, ifR8G8B8},
  };
  for (const auto& c : cases) {
    TImageData img;
    InitImage(img);
    ASSERT_TRUE(NewImage(4, 3, c.From, img));
    for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t(i * 13);
    // Samples are 16 bits with alpha last, so byte 7 of each 8-byte pixel is the high byte of its
    // alpha.
    if (c.From == ifA16R16G16B16)
      for (int32_t i = 7; i < img.Size; i += 8) img.Bits[i] = 0xFF;  // opaque
    Bytes file = Save(img);
    EXPECT_EQ(Get16(file, 28), c.BitCount) << GetFormatName(c.From);
    EXPECT_EQ(Get32(file, 30), c.Compression) << GetFormatName(c.From);
    TImageData back = MustLoad(file);
    EXPECT_EQ(back.Format, c.LoadsAs) << GetFormatName(c.From);
    FreeImage(back);
    FreeImage(img);
  }
}

// Writes what this writer makes of every pixel format it writes, next to the
// RGBA the engine holds, when ORVALIS_READBACK_DIR names a folder;
// tests/data/check_readback.py then reads the files with Pillow and ImageMagick.
TEST(BitmapSave, ReadbackSamplesForOtherReaders) {
  const char* dir = std::getenv("ORVALIS_READBACK_DIR");
  if (!dir) GTEST_SKIP() << "ORVALIS_READBACK_DIR not set";
  const struct {
    const char* Name;
    TImageFormat Format;
    int32_t Rle;
  } samples[] = {
      {"idx8-rle", ifIndex8, 1},       {"idx8-raw", ifIndex8, 0},       {"r5g6b5", ifR5G6B5, 0},
      {"a1r5g5b5", ifA1R5G5B5, 0},     {"x1r5g5b5", ifX1R5G5B5, 0},     {"a4r4g4b4", ifA4R4G4B4, 0},
      {"x4r4g4b4", ifX4R4G4B4, 0},     {"r8g8b8", ifR8G8B8, 0},         {"a8r8g8b8", ifA8R8G8B8, 0},
  };
  for (const auto& c : samples) {
    TOptionScope scope;
    SetOption(ImagingBitmapRLE, c.Rle);
    TImageData img;
    InitImage(img);
    ASSERT_TRUE(NewImage(37, 5, c.Format, img));
    const int32_t bpp = FindDescriptor(c.Format)->BytesPerPixel;
    // i / bpp % 37 is the column, so the first nine pixels of a row are equal: at three bytes a
    // pixel they hold 0x40, 0x41, 0x42.
    for (int32_t i = 0; i < img.Size; ++i)
      img.Bits[i] = uint8_t((i / bpp) % 37 < 9 ? 0x40 + i % bpp : (i * 151 + i / 7) & 0xFF);  // runs, then noise
    if (img.Palette)
      for (int i = 0; i < 256; ++i)
        img.Palette[i] = MakeColor32(255, uint8_t(i * 53), uint8_t(i * 97 + 31), uint8_t(i * 13 + 200));
    const std::string base = std::string(dir) + "/bmp-" + c.Name;
    ASSERT_TRUE(SaveImageToFile(base + ".bmp", img));
    // Taken from the stored bytes without the engine's converter, so a conversion mistake cannot
    // hide in the reference.
    const Bytes rgba = CanonicalRgba(img);
    std::ofstream(base + ".rgba", std::ios::binary).write(reinterpret_cast<const char*>(rgba.data()),
                                                          std::streamsize(rgba.size()));
    FreeImage(img);
  }
}

TEST(Bitmap, DetectionAndRegistration) {
  TImageFileFormat* f = FindFormatByExtension("dib");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Name, "Windows Bitmap Image");
  EXPECT_EQ(FormatAt(0), FindFormatByClass<TBitmapFileFormat>());
  TMemoryStream s(ReadFile(GoodDir + "rgb24.bmp"));
  EXPECT_EQ(DetectStreamFormat(s), "bmp");
  // The two signature letters alone must not be enough to be detected as a bitmap.
  TMemoryStream shortFile(Bytes{'B', 'M', 0, 0});
  EXPECT_EQ(DetectStreamFormat(shortFile), "");
}

}  // namespace
