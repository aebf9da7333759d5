#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/targa.h"
#include "tests/engine/formats/format_test_util.h"

namespace {

using namespace formattest;

const std::string GoodDir = std::string(ORVALIS_TEST_DATA) + "/tga/good/";

Bytes Save(const TImageData& Image) { return SaveAs("tga", Image); }

// An 18-byte header and what follows it.
Bytes Tga(uint8_t Type, uint8_t Depth, uint8_t Descriptor, int32_t W, int32_t H, const Bytes& Rest,
          uint16_t MapLength = 0, uint8_t MapBits = 0) {
  Bytes b = {0, uint8_t(MapLength ? 1 : 0), Type, 0, 0, uint8_t(MapLength), uint8_t(MapLength >> 8), MapBits,
             0, 0, 0, 0, uint8_t(W), uint8_t(W >> 8), uint8_t(H), uint8_t(H >> 8), Depth, Descriptor};
  b.insert(b.end(), Rest.begin(), Rest.end());
  return b;
}

// ---------------------------------------------------------------------------
// Reference fixtures: made by tests/data/tga/make_fixtures.py with Pillow and
// ImageMagick, decoded by them into NAME.rgba.

struct FixtureCase {
  const char* Name;
  TImageFormat Format;
};

class TargaFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(TargaFixture, MatchesTheReferenceDecode) {
  const FixtureCase& c = GetParam();
  ExpectReferenceDecode(GoodDir + c.Name + ".tga", GoodDir + c.Name + ".rgba", c.Format);
}

const FixtureCase FixtureCases[] = {
    {"pal-bl", ifIndex8},        {"pal-tl-rle", ifIndex8},   {"gray-tl", ifGray8},
    {"gray-bl-rle", ifGray8},    {"la-bl", ifA8Gray8},       {"la-tl-rle", ifA8Gray8},
    {"rgb-bl", ifR8G8B8},        {"rgb-tl-rle", ifR8G8B8},   {"rgba-tl", ifA8R8G8B8},
    {"rgba-bl-rle", ifA8R8G8B8}, {"im-pal-rle", ifIndex8},   {"im-gray", ifGray8},
    {"im-rgb-rle", ifR8G8B8},    {"rgb16-bl", ifX1R5G5B5},   {"argb16-tl", ifA1R5G5B5},
    {"cmap16-rle", ifIndex8},    {"rgb-tr", ifR8G8B8},       {"rgb-br-rle", ifR8G8B8},
    {"rgb-id-ext", ifR8G8B8},
};

INSTANTIATE_TEST_SUITE_P(Files, TargaFixture, ::testing::ValuesIn(FixtureCases), [](const auto& Info) {
  std::string n = Info.param.Name;
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

TEST(TargaLoad, EveryPrefixOfEveryFixtureIsSafe) {
  for (const FixtureCase& c : FixtureCases) {
    const Bytes data = ReadFile(GoodDir + c.Name + ".tga");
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

// The input is left after the last RLE packet used, past an extension area
// and a footer when they follow.
TEST(TargaLoad, InputEndsAfterTheImageAndItsTrailer) {
  for (const char* name : {"rgb-id-ext", "rgb-tl-rle", "pal-bl"}) {
    TMemoryStream s(ReadFile(GoodDir + name + ".tga"));
    TImageData img;
    InitImage(img);
    ASSERT_TRUE(LoadImageFromStream(s, img));
    EXPECT_EQ(s.Seek(0, soCurrent), s.Size()) << name;
    FreeImage(img);
  }
  // Two pixels wanted; the run of three is cut and the bytes after it stay unread.
  TMemoryStream s(Tga(11, 8, 32, 2, 1, {0x82, 9, 'x', 'y', 'z'}));
  TImageData img;
  InitImage(img);
  ASSERT_TRUE(LoadImageFromStream(s, img));
  EXPECT_EQ(Pixels(img), (Bytes{9, 9}));
  EXPECT_EQ(s.Seek(0, soCurrent), 18 + 2);
  FreeImage(img);
}

struct OriginCase {
  uint8_t Descriptor;
  Bytes Expected;  // of a 2 x 2 gray picture stored as 1 2 / 3 4
};

TEST(TargaLoad, DescriptorDecidesTheOrigin) {
  const OriginCase cases[] = {
      {0, {3, 4, 1, 2}},     // bottom-left: flipped
      {8, {3, 4, 1, 2}},     // eight alpha bits, still bottom-up
      {32, {1, 2, 3, 4}},    // top-left: as stored
      {40, {1, 2, 3, 4}},    //
      {0x10, {4, 3, 2, 1}},  // bottom-right: flipped and mirrored
      {0x30, {2, 1, 4, 3}},  // top-right: mirrored
  };
  for (const OriginCase& c : cases) {
    TImageData img = MustLoad(Tga(3, 8, c.Descriptor, 2, 2, {1, 2, 3, 4}));
    EXPECT_EQ(Pixels(img), c.Expected) << int(c.Descriptor);
    FreeImage(img);
  }
}

TEST(TargaLoad, SixteenBitAlphaOnlyWhenUsed) {
  TImageData img = MustLoad(Tga(2, 16, 32, 2, 1, {0xFF, 0x7F, 0x00, 0x7C}));
  EXPECT_EQ(img.Format, ifX1R5G5B5);
  FreeImage(img);
  img = MustLoad(Tga(2, 16, 32, 2, 1, {0xFF, 0x7F, 0x00, 0xFC}));
  EXPECT_EQ(img.Format, ifA1R5G5B5);
  FreeImage(img);
  // Depth 15 never has alpha.
  img = MustLoad(Tga(2, 15, 32, 1, 1, {0x00, 0xFC}));
  EXPECT_EQ(img.Format, ifX1R5G5B5);
  FreeImage(img);
}

Bytes Cat(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

TEST(TargaLoad, ColorMaps) {
  // 16-bit entries: blue without the top bit, red with it. Opaque unless the
  // descriptor declares alpha bits; 5-bit channels span 0..255.
  const Bytes map16 = {0x1F, 0x00, 0x00, 0xFC};
  TImageData img = MustLoad(Tga(1, 8, 32, 2, 1, Cat(map16, {0, 1}), 2, 16));
  EXPECT_EQ(img.Palette[0].Color, 0xFF0000FFu);
  EXPECT_EQ(img.Palette[1].Color, 0xFFFF0000u);
  FreeImage(img);
  img = MustLoad(Tga(1, 8, 33, 2, 1, Cat(map16, {0, 1}), 2, 16));
  EXPECT_EQ(img.Palette[0].Color, 0x000000FFu);
  EXPECT_EQ(img.Palette[1].Color, 0xFFFF0000u);
  FreeImage(img);
  // 32-bit entries keep their alpha; entries beyond 256 are read past.
  Bytes map32;
  for (int i = 0; i < 300; ++i) map32.insert(map32.end(), {uint8_t(i), 2, 3, uint8_t(i / 2)});
  img = MustLoad(Tga(9, 8, 32, 3, 1, Cat(map32, {0x82, 255}), 300, 32));
  EXPECT_EQ(Pixels(img), (Bytes{255, 255, 255}));
  EXPECT_EQ(img.Palette[255].Color, 0x7F0302FFu);
  FreeImage(img);
  // A true-colour file may carry a map; its pixels follow it.
  img = MustLoad(Tga(2, 24, 32, 1, 1, Cat(Bytes(6, 0xEE), {1, 2, 3}), 2, 24));
  EXPECT_EQ(Pixels(img), (Bytes{1, 2, 3}));
  FreeImage(img);
  // A map whose first entry index is 2 fills the palette from index 2.
  Bytes offset = Tga(1, 8, 32, 1, 1, {9, 8, 7, 2}, 1, 24);
  offset[3] = 2;
  img = MustLoad(offset);
  EXPECT_EQ(img.Palette[0].Color, 0u);
  EXPECT_EQ(img.Palette[2].Color, 0xFF070809u);
  FreeImage(img);
  // Without a map (type 0) the map fields are ignored, whatever they hold.
  Bytes noMap = Tga(2, 24, 32, 1, 1, {1, 2, 3});
  for (size_t i = 3; i < 8; ++i) noMap[i] = 9;
  img = MustLoad(noMap);
  EXPECT_EQ(Pixels(img), (Bytes{1, 2, 3}));
  FreeImage(img);
}

TEST(TargaLoad, DataEndingEarlyLeavesZeros) {
  TImageData img = MustLoad(Tga(2, 24, 32, 2, 2, {1, 2, 3, 4}));
  EXPECT_EQ(Pixels(img), (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
  FreeImage(img);
  img = MustLoad(Tga(10, 24, 32, 2, 2, {0x81, 1, 2, 3, 0x01, 4, 5}));  // run of two, literal cut
  EXPECT_EQ(Pixels(img), (Bytes{1, 2, 3, 1, 2, 3, 0, 0, 0, 0, 0, 0}));
  FreeImage(img);
}

struct BadCase {
  const char* Name;
  Bytes Data;
};

class TargaBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(TargaBad, IsRefusedCleanly) {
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
    {"width_above_32767", Tga(2, 24, 32, 40000, 1, Bytes(120000, 0))},
    {"height_zero", Tga(2, 24, 32, 1, 0, {1, 2, 3})},
    {"true_colour_depth_8", Tga(2, 8, 32, 1, 1, {1})},
    {"unknown_type", Tga(5, 8, 32, 1, 1, {1})},
    {"depth_7", Tga(3, 7, 32, 1, 1, {1})},
    {"map_entry_size_9", Tga(1, 8, 32, 1, 1, {1, 2, 0}, 1, 9)},
    // A colour-mapped type without a map, or a map type other than 0 and 1.
    {"colour_mapped_without_map", Tga(1, 8, 32, 1, 1, {5})},
    {"map_type_2", [] {
       Bytes b = Tga(2, 24, 32, 1, 1, {1, 2, 3});
       b[1] = 2;
       return b;
     }()},
    {"short_header", Bytes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
    // A few bytes may not claim a picture of megabytes, raw or run-length encoded.
    {"raw_mostly_absent", Tga(2, 24, 32, 2000, 2000, Bytes(1000, 7))},
    {"rle_bomb", Tga(10, 24, 32, 2000, 2000, {0xFF, 1, 2, 3})},
};

INSTANTIATE_TEST_SUITE_P(Cases, TargaBad, ::testing::ValuesIn(BadCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Saving

TEST(TargaSave, RunLengthPackets) {
  TOptionScope scope;
  ASSERT_TRUE(SetOption(ImagingTargaRLE, 1));
  // A B C C C D: a literal of two, a run of three, a literal of one.
  TImageData img = MakeImage(6, 1, ifGray8, {10, 11, 12, 12, 12, 13});
  Bytes file = Save(img);
  EXPECT_EQ(file[2], 11);
  EXPECT_EQ(Bytes(file.begin() + 18, file.end()), (Bytes{1, 10, 11, 0x82, 12, 0, 13}));
  FreeImage(img);

  // Packets stop at 128 pixels and never span rows.
  Bytes bits(130, 5);
  for (int i = 0; i < 130; ++i) bits.push_back(uint8_t(i));
  img = MakeImage(130, 2, ifGray8, bits);
  file = Save(img);
  Bytes expected = {0xFF, 5, 0x81, 5, 127};
  for (int i = 0; i < 128; ++i) expected.push_back(uint8_t(i));
  expected.insert(expected.end(), {1, 128, 129});
  EXPECT_EQ(Bytes(file.begin() + 18, file.end()), expected);
  FreeImage(img);
}

struct HeaderCase {
  TImageFormat Format;
  uint8_t MapType, Type, MapBits, Depth, Descriptor;
};

class TargaSaveHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(TargaSaveHeader, WritesAndReloads) {
  const HeaderCase& c = GetParam();
  for (int32_t rle : {0, 1}) {
    TOptionScope scope;
    SetOption(ImagingTargaRLE, rle);
    TImageData img;
    InitImage(img);
    ASSERT_TRUE(NewImage(5, 3, c.Format, img));
    for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t(i < 6 ? 0x80 : i * 29);
    if (img.Palette)
      for (int i = 0; i < 256; ++i) img.Palette[i] = MakeColor32(255, uint8_t(i), uint8_t(i * 3), uint8_t(255 - i));
    const Bytes file = Save(img);
    EXPECT_EQ(file[0], 0);
    EXPECT_EQ(file[1], c.MapType);
    EXPECT_EQ(file[2], c.Type + 8 * rle);
    EXPECT_EQ(file[5] | file[6] << 8, c.MapType ? 256 : 0);
    EXPECT_EQ(file[7], c.MapBits);
    EXPECT_EQ(file[12] | file[13] << 8, 5);
    EXPECT_EQ(file[14] | file[15] << 8, 3);
    EXPECT_EQ(file[16], c.Depth);
    EXPECT_EQ(file[17], c.Descriptor);
    if (c.MapType) {
      EXPECT_EQ(Bytes(file.begin() + 18 + 3 * 7, file.begin() + 18 + 3 * 8), (Bytes{248, 21, 7}));
    }
    if (!rle) {
      EXPECT_EQ(file.size(), 18 + (c.MapType ? 768u : 0u) + size_t(img.Size));
    }

    TImageData back = MustLoad(file);
    EXPECT_EQ(back.Format, c.Format);
    EXPECT_EQ(Pixels(back), Pixels(img)) << rle;
    FreeImage(back);
    FreeImage(img);
  }
}

const HeaderCase HeaderCases[] = {
    {ifIndex8, 1, 1, 24, 8, 32},    {ifGray8, 0, 3, 0, 8, 32},      {ifA1R5G5B5, 0, 2, 0, 16, 33},
    {ifR8G8B8, 0, 2, 0, 24, 32},    {ifA8R8G8B8, 0, 2, 0, 32, 40},
};

INSTANTIATE_TEST_SUITE_P(Formats, TargaSaveHeader, ::testing::ValuesIn(HeaderCases),
                         [](const auto& Info) { return GetFormatName(Info.param.Format); });

TEST(TargaSave, UnsupportedFormatsAreConverted) {
  struct {
    TImageFormat From;
    uint8_t Depth, Descriptor;
  } cases[] = {
      {ifR5G6B5, 16, 33}, {ifA8Gray8, 32, 40}, {ifR16G16B16, 24, 32}, {ifA16R16G16B16, 32, 40}, {ifGray16, 8, 32},
  };
  for (const auto& c : cases) {
    TImageData img;
    InitImage(img);
    ASSERT_TRUE(NewImage(2, 2, c.From, img));
    const Bytes file = Save(img);
    EXPECT_EQ(file[16], c.Depth) << GetFormatName(c.From);
    EXPECT_EQ(file[17], c.Descriptor) << GetFormatName(c.From);
    FreeImage(img);
  }
}

// Writes what this writer makes of every pixel format it writes, raw and
// run-length encoded, next to the RGBA the engine holds, when
// ORVALIS_READBACK_DIR names a folder; tests/data/check_readback.py then reads
// the files with Pillow and ImageMagick.
TEST(TargaSave, ReadbackSamplesForOtherReaders) {
  const char* dir = std::getenv("ORVALIS_READBACK_DIR");
  if (!dir) GTEST_SKIP() << "ORVALIS_READBACK_DIR not set";
  const struct {
    const char* Name;
    TImageFormat Format;
  } samples[] = {
      {"idx8", ifIndex8}, {"gray8", ifGray8}, {"a1r5g5b5", ifA1R5G5B5}, {"r8g8b8", ifR8G8B8}, {"a8r8g8b8", ifA8R8G8B8},
  };
  for (const auto& c : samples)
    for (int32_t rle : {0, 1}) {
      TOptionScope scope;
      SetOption(ImagingTargaRLE, rle);
      TImageData img;
      InitImage(img);
      ASSERT_TRUE(NewImage(300, 5, c.Format, img));  // rows longer than a packet
      const int32_t bpp = FindDescriptor(c.Format)->BytesPerPixel;
      for (int32_t i = 0; i < img.Size; ++i)
        img.Bits[i] = uint8_t((i / bpp) % 300 < 140 ? 0x40 + i % bpp : (i * 151 + i / 7) & 0xFF);
      if (img.Palette)
        for (int i = 0; i < 256; ++i)
          img.Palette[i] = MakeColor32(255, uint8_t(i * 53), uint8_t(i * 97 + 31), uint8_t(i * 13 + 200));
      const std::string base = std::string(dir) + "/tga-" + c.Name + (rle ? "-rle" : "-raw");
      ASSERT_TRUE(SaveImageToFile(base + ".tga", img));
      const Bytes rgba = CanonicalRgba(img);
      std::ofstream(base + ".rgba", std::ios::binary).write(reinterpret_cast<const char*>(rgba.data()),
                                                            std::streamsize(rgba.size()));
      FreeImage(img);
    }
}

TEST(Targa, Registration) {
  TImageFileFormat* f = FindFormatByExtension("tga");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Name, "Truevision Targa Image");
  EXPECT_EQ(f->Features, CanLoad | CanSave);
  TMemoryStream s(ReadFile(GoodDir + "rgb-bl.tga"));
  EXPECT_EQ(DetectStreamFormat(s), "tga");
  // An icon directory (reserved 0, type 1, one 32 x 32 entry) is no Targa file.
  Bytes ico = {0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0, 0x28, 0x10, 0, 0, 22, 0, 0, 0};
  ico.resize(22 + 0x1028, 0);
  TMemoryStream i(ico);
  EXPECT_NE(DetectStreamFormat(i), "tga");
}

}  // namespace
