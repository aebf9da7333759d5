#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/pcx.h"
#include "tests/engine/formats/format_test_util.h"

namespace {

using namespace formattest;

const std::string GoodDir = std::string(ORVALIS_TEST_DATA) + "/pcx/good/";

Bytes Cat(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// A 128-byte header; the header palette is 0 0 0, 1 1 1, 2 2 2, ...
Bytes Header(uint8_t Bits, uint8_t Planes, int W, int H, uint16_t BytesPerLine, uint8_t Encoding = 1,
             uint16_t PaletteInfo = 1) {
  Bytes h(128, 0);
  h[0] = 10;
  h[1] = 5;
  h[2] = Encoding;
  h[3] = Bits;
  h[8] = uint8_t(W - 1);
  h[9] = uint8_t((W - 1) >> 8);
  h[10] = uint8_t(H - 1);
  h[11] = uint8_t((H - 1) >> 8);
  for (int i = 0; i < 48; ++i) h[16 + size_t(i)] = uint8_t(i / 3);
  h[65] = Planes;
  h[66] = uint8_t(BytesPerLine);
  h[67] = uint8_t(BytesPerLine >> 8);
  h[68] = uint8_t(PaletteInfo);
  return h;
}

// ---------------------------------------------------------------------------
// Reference fixtures: made by tests/data/pcx/make_fixtures.py with Pillow and
// ImageMagick, decoded by them into NAME.rgba.

struct FixtureCase {
  const char* Name;
  TImageFormat Format;
};

class PcxFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(PcxFixture, MatchesTheReferenceDecode) {
  const FixtureCase& c = GetParam();
  ExpectReferenceDecode(GoodDir + c.Name + ".pcx", GoodDir + c.Name + ".rgba", c.Format);
}

const FixtureCase FixtureCases[] = {
    {"bw1", ifIndex8},      {"pal8", ifIndex8},     {"gray8", ifIndex8},    {"im-pal8", ifIndex8},
    {"rgb24", ifR8G8B8},    {"im-rgb24", ifR8G8B8}, {"ega4-rle", ifIndex8}, {"ega4-raw", ifIndex8},
    {"nibble4-rle", ifIndex8},
};

INSTANTIATE_TEST_SUITE_P(Files, PcxFixture, ::testing::ValuesIn(FixtureCases), [](const auto& Info) {
  std::string n = Info.param.Name;
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

TEST(PcxLoad, EveryPrefixOfEveryFixtureIsSafe) {
  for (const FixtureCase& c : FixtureCases) {
    const Bytes data = ReadFile(GoodDir + c.Name + ".pcx");
    for (size_t n = 1; n < data.size(); ++n) {
      TImageData img;
      InitImage(img);
      if (LoadBytes(Bytes(data.begin(), data.begin() + n), img)) {
        EXPECT_TRUE(TestImage(img));
      }
      FreeImage(img);
    }
  }
}

// ---------------------------------------------------------------------------
// Layouts

struct LayoutCase {
  const char* Name;
  Bytes File;
  TImageFormat Format;
  Bytes Pixels;
};

class PcxLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PcxLayout, Decodes) {
  const LayoutCase& c = GetParam();
  TImageData img = MustLoad(c.File);
  EXPECT_EQ(img.Format, c.Format);
  EXPECT_EQ(Pixels(img), c.Pixels);
  FreeImage(img);
}

const LayoutCase LayoutCases[] = {
    // Most significant bit first; only the first Width pixels of a line count.
    {"bits1", Cat(Header(1, 1, 3, 2, 2, 0), {0xA0, 0xFF, 0x40, 0x00}), ifIndex8, {1, 0, 1, 0, 1, 0}},
    // Plane bits 1, 0, 1, 1 (planes 0 to 3) give index 13.
    {"planes1x4", Cat(Header(1, 4, 1, 1, 1, 0), {0x80, 0x00, 0x80, 0x80}), ifIndex8, {13}},
    {"bits2", Cat(Header(2, 1, 5, 1, 2, 0), {0x1B, 0xC0}), ifIndex8, {0, 1, 2, 3, 3}},
    {"bits4", Cat(Header(4, 1, 3, 1, 2, 0), {0x9A, 0xB0}), ifIndex8, {9, 10, 11}},
    {"bits4_two_planes_not_decoded", Cat(Header(4, 3, 2, 1, 1, 0), {0x12, 0x34, 0x56}), ifIndex8, {0, 0}},
    // Three 1-bit planes: eight EGA colours, plane n gives index bit n.
    {"planes1x3", Cat(Header(1, 3, 2, 1, 1, 0), {0x80, 0x40, 0xC0}), ifIndex8, {5, 6}},
    // Planes red, green, blue; and red, green, blue, alpha.
    {"rgb", Cat(Header(8, 3, 2, 1, 2, 0), {1, 2, 3, 4, 5, 6}), ifR8G8B8, {5, 3, 1, 6, 4, 2}},
    {"rgba", Cat(Header(8, 4, 2, 1, 2, 0), {1, 2, 3, 4, 5, 6, 7, 8}), ifA8R8G8B8, {5, 3, 1, 7, 6, 4, 2, 8}},
    // The palette-info field is not looked at.
    {"palette_info_0", Cat(Header(8, 3, 1, 1, 1, 0, 0), {1, 2, 3}), ifR8G8B8, {3, 2, 1}},
    // A run of 0xC3 gives three bytes; a data byte of 0xC0 or more comes as a run of one.
    {"runs", Cat(Header(8, 1, 4, 1, 4), {0xC3, 0x07, 0xC1, 0xC0}), ifIndex8, {7, 7, 7, 0xC0}},
    // Runs go on across lines and are cut at the end of the picture.
    {"run_across_lines", Cat(Header(8, 1, 2, 3, 2), {0xC3, 9, 4, 0xC7, 6}), ifIndex8, {9, 9, 9, 4, 6, 6}},
    {"data_ending_early", Cat(Header(8, 1, 2, 2, 2), {0xC3, 9}), ifIndex8, {9, 9, 9, 0}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PcxLayout, ::testing::ValuesIn(LayoutCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(PcxLoad, Palettes) {
  // Indexed layouts below 8 bits take entries 0 to 15 from the header.
  TImageData img = MustLoad(Cat(Header(1, 1, 2, 1, 2, 0), {0x40, 0}));
  EXPECT_EQ(img.Palette[0].Color, 0xFF000000u);
  EXPECT_EQ(img.Palette[1].Color, 0xFF010101u);
  EXPECT_EQ(img.Palette[15].Color, 0xFF0F0F0Fu);
  EXPECT_EQ(img.Palette[16].Color, 0u);
  FreeImage(img);

  // 8-bit pictures take the 256 colours behind marker 12, and leave the input after them.
  Bytes vga;
  for (int i = 0; i < 256; ++i) vga.insert(vga.end(), {uint8_t(i), 7, uint8_t(255 - i)});
  TMemoryStream s(Cat(Cat(Header(8, 1, 2, 1, 2), {5, 6, 12}), vga));
  InitImage(img);
  ASSERT_TRUE(LoadImageFromStream(s, img));
  EXPECT_EQ(img.Palette[5].Color, 0xFF0507FAu);
  EXPECT_EQ(img.Palette[0].Color, 0xFF0007FFu);
  EXPECT_EQ(s.Seek(0, soCurrent), s.Size());
  FreeImage(img);

  // Version 5 files may pad the lines: the palette then ends the file.
  Bytes padded = Cat(Cat(Header(8, 1, 2, 1, 2), {5, 6, 0, 0, 0, 0, 0}), Cat({12}, vga));
  img = MustLoad(padded);
  EXPECT_EQ(img.Palette[5].Color, 0xFF0507FAu);
  FreeImage(img);

  // Without the marker the indices are gray levels and the byte is not used.
  TMemoryStream t(Cat(Header(8, 1, 2, 1, 2), {5, 6, 13, 0, 0, 0}));
  InitImage(img);
  ASSERT_TRUE(LoadImageFromStream(t, img));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(img.Palette[i].Color, 0xFF000000u | uint32_t(i) * 0x010101u) << i;
  EXPECT_EQ(t.Seek(0, soCurrent), 130);
  FreeImage(img);

  // A 1-bit picture whose header palette is empty is black and white.
  Bytes mono = Cat(Header(1, 1, 2, 1, 2, 0), {0x40, 0});
  std::fill(mono.begin() + 16, mono.begin() + 64, 0);
  img = MustLoad(mono);
  EXPECT_EQ(img.Palette[0].Color, 0xFF000000u);
  EXPECT_EQ(img.Palette[1].Color, 0xFFFFFFFFu);
  FreeImage(img);
}

struct BadCase {
  const char* Name;
  Bytes Data;
};

class PcxBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(PcxBad, IsRefusedCleanly) {
  TImageData img;
  InitImage(img);
  // Refused silently, or (a size of 0) saying so.
  bool loaded = false;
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

const BadCase BadCases[] = {
    {"planes_2", Cat(Header(8, 2, 1, 1, 1), {0, 0})},
    {"planes_5", Cat(Header(1, 5, 8, 1, 1), {0, 0, 0, 0, 0})},
    {"bits_3", Cat(Header(3, 1, 1, 1, 1), {0})},
    {"short_header", [] {
       Bytes h = Header(8, 1, 1, 1, 1);
       h.resize(100);
       return h;
     }()},
    {"window_inverted", [] {
       Bytes h = Header(8, 1, 1, 1, 1);
       h[4] = 5;  // xmin beyond xmax
       return Cat(h, {0});
     }()},
    // A few bytes may not claim megabytes of lines.
    {"mostly_absent", Cat(Header(8, 3, 1000, 1000, 1000), {0xFF, 0xFF})},
};

INSTANTIATE_TEST_SUITE_P(Cases, PcxBad, ::testing::ValuesIn(BadCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Pcx, RegistrationLoadOnly) {
  TImageFileFormat* f = FindFormatByExtension("pcx");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Name, "ZSoft Paintbrush Image");
  EXPECT_EQ(f->Features, CanLoad);
  TImageData img;
  InitImage(img);
  ASSERT_TRUE(NewImage(1, 1, ifIndex8, img));
  TMemoryStream s;
  EXPECT_FALSE(SaveImageToStream("pcx", s, img));
  FreeImage(img);
}

}  // namespace
