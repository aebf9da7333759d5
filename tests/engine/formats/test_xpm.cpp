/*
 * Checks the engine's XPM reader and writer through its general stream and file calls, mostly on
 * text built in memory. Small helpers wrap text in a stream, load or save it and view pixels as
 * 32-bit values, so a test can set its input beside the expected colours. The save tests load
 * their own output again and so lean on the reader being right. An image goes through InitImage
 * before it is filled and FreeImage once the test is done with it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/xpm.h"
#include "tests/engine/formats/format_test_util.h"

namespace {

using namespace formattest;

// The trailing slash matters, because file names are appended directly.
const std::string GoodDir = std::string(ORVALIS_TEST_DATA) + "/xpm/good/";

Bytes B(const std::string& S) { return Bytes(S.begin(), S.end()); }

// Passes no format name, so the loader has to recognise XPM from the content. The caller must have
// run InitImage on Image.
bool LoadText(const std::string& Text, TImageData& Image) {
  TMemoryStream s(B(Text));
  return LoadImageFromStream(s, Image);
}

// A failed load is recorded but does not stop the test, so the caller still gets an image,
// possibly an empty one. The caller owns it and must free it.
TImageData MustLoad(const std::string& Text) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(LoadText(Text, img));
  return img;
}

std::string SaveText(const TImageData& Image) {
  TMemoryStream s;
  EXPECT_TRUE(SaveImageToStream("xpm", s, Image));
  return std::string(s.Data().begin(), s.Data().end());
}

// Copies four bytes per pixel, so the image must be in a 32-bit format; a smaller one would be
// read past its end. The result is a copy and outlives FreeImage.
std::vector<uint32_t> Colors(const TImageData& Image) {
  std::vector<uint32_t> c(size_t(Image.Width) * size_t(Image.Height));
  std::memcpy(c.data(), Image.Bits, c.size() * 4);
  return c;
}

TImageData ArgbImage(int32_t W, int32_t H, const std::vector<uint32_t>& Pixels) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, ifA8R8G8B8, img));
  EXPECT_EQ(Pixels.size() * 4, size_t(img.Size));
  // EXPECT_EQ lets the test go on after a mismatch, so the smaller of the two sizes keeps the copy
  // inside both buffers.
  std::memcpy(img.Bits, Pixels.data(), std::min(Pixels.size() * 4, size_t(img.Size)));
  return img;
}

// Body brings its own quotes, commas and line breaks. The wrapper holds no double quote, so the
// first quoted line of Body is the header: width, height, colour count, characters per pixel.
std::string Xpm(const std::string& Body) { return "/* XPM */\nstatic char *x[] = {\n" + Body + "};\n"; }

// ---------------------------------------------------------------------------
// Loading

// Files written by ImageMagick, with one and two characters per pixel and
// transparent pixels; references from tests/data/xpm/make_fixtures.py.
TEST(XpmLoad, MatchesTheReferenceDecodes) {
  for (const char* name : {"cpp1", "cpp2"}) {
    TImageData img;
    InitImage(img);
    ASSERT_TRUE(LoadImageFromFile(GoodDir + name + ".xpm", img)) << name;
    EXPECT_EQ(img.Format, ifA8R8G8B8);
    const Bytes ref = ReadFile(GoodDir + name + ".rgba");
    ASSERT_EQ(size_t(img.Size), ref.size()) << name;
    Bytes rgba;
    // Pixels lie in memory as blue, green, red, alpha; the reference files hold red, green, blue,
    // alpha, so bytes 2 and 0 change places.
    for (int32_t i = 0; i < img.Size; i += 4)
      rgba.insert(rgba.end(), {img.Bits[i + 2], img.Bits[i + 1], img.Bits[i], img.Bits[i + 3]});
    EXPECT_EQ(rgba, ref) << name;
    FreeImage(img);
  }
}

TEST(XpmLoad, ColourDefinitions) {
  TImageData img = MustLoad(
      Xpm("\"7 1 7 1\",\n"
          "\"r c #FF0000\",\n"
          "\"n c None\",\n"
          "\"g c Gray\",\n"
          "\"G c gRaY\",\n"
          "\"s s sym c #00FF00\",\n"  // the word after the key is the kind; the next one is the colour
          "\"w c light gray\",\n"     // names are one word: "light" is no colour
          "\"h c #1234\",\n"
          "\"rngGswh\"\n"));
  EXPECT_EQ(Colors(img), (std::vector<uint32_t>{0xFFFF0000, 0, 0xFFC0C0C0, 0xFFC0C0C0, 0, 0, 0xFF001234}));
  FreeImage(img);
}

TEST(XpmLoad, NamedColours) {
  // Matching ignores case, as "FUCHSIA" and "Aqua" show. "orange" stands for a name the reader
  // doesn't know: the load still succeeds and the colour is transparent black, the same value as
  // "transparent".
  const struct {
    const char* Name;
    uint32_t Color;
  } names[] = {
      {"transparent", 0x00000000}, {"black", 0xFF000000},  {"blue", 0xFF0000FF},      {"green", 0xFF008000},
      {"cyan", 0xFF00FFFF},        {"red", 0xFFFF0000},    {"magenta", 0xFFFF00FF},   {"yellow", 0xFFFFFF00},
      {"white", 0xFFFFFFFF},       {"dkblue", 0xFF000080}, {"dkgreen", 0xFF008000},   {"dkcyan", 0xFF008080},
      {"dkred", 0xFF800000},       {"dkmagenta", 0xFF800080}, {"dkyellow", 0xFF808000}, {"maroon", 0xFF800000},
      {"olive", 0xFF808000},       {"navy", 0xFF000080},   {"purple", 0xFF800080},    {"teal", 0xFF008080},
      {"silver", 0xFFC0C0C0},      {"lime", 0xFF00FF00},   {"FUCHSIA", 0xFFFF00FF},   {"Aqua", 0xFF00FFFF},
      {"orange", 0x00000000},
  };
  for (const auto& n : names) {
    TImageData img = MustLoad(Xpm(std::string("\"1 1 1 1\",\n\"a c ") + n.Name + "\",\n\"a\"\n"));
    EXPECT_EQ(Colors(img)[0], n.Color) << n.Name;
    FreeImage(img);
  }
}

// Lines are what stands between the first and the last double quote of the
// lines that have one; any line break works; keys are case-sensitive and of
// any width; undefined keys and missing rows stay transparent black.
TEST(XpmLoad, LinesKeysAndMissingRows) {
  // The header's two extra numbers are ignored. With two characters per pixel, the row a"aa zz
  // splits into a" (colour 3), aa (colour 1) and an undefined key of space and z, which gives 0;
  // the last z is beyond the width.
  TImageData img = MustLoad(
      "/* XPM */\r\nstatic char *x[] = {\r\n"
      "\"3 4 3 2 9 9\", \r"
      "\"aa c #000001\",\r\n"
      "\"aA c #000002\",\n"
      "\"a\" c #000003\",\n"
      "\"aaaAa\"\",\n"
      "\"a\"aa zz\",\n"
      "\"aA\"\n");
  EXPECT_EQ(img.Width, 3);
  EXPECT_EQ(img.Height, 4);
  EXPECT_EQ(Colors(img), (std::vector<uint32_t>{0xFF000001, 0xFF000002, 0xFF000003,  //
                                                0xFF000003, 0xFF000001, 0,           //
                                                0xFF000002, 0, 0,                    //
                                                0, 0, 0}));
  FreeImage(img);
}

TEST(XpmLoad, HugeColourCountWithFewLinesLoads) {
  TImageData img = MustLoad(Xpm("\"2 1 4000000 1\",\n\"a c #010203\",\n\"aa\"\n"));
  // Every remaining line is taken for a colour; no row is left.
  EXPECT_EQ(Colors(img), (std::vector<uint32_t>{0, 0}));
  FreeImage(img);
}

struct BadCase {
  const char* Name;
  std::string Text;
  bool Raises;  // conversion error, else a plain refusal
};

class XpmBad : public ::testing::TestWithParam<BadCase> {};

// Whether the load throws or returns false, the image must come back without pixel memory.
TEST_P(XpmBad, FailsTheLoad) {
  const BadCase& c = GetParam();
  TImageData img;
  InitImage(img);
  if (c.Raises) {
    EXPECT_THROW(LoadText(c.Text, img), EImagingError);
  } else {
    EXPECT_FALSE(LoadText(c.Text, img));
  }
  EXPECT_EQ(img.Bits, nullptr);
  FreeImage(img);
}

// Numbers that can't be parsed or are missing raise; well-formed numbers that describe an
// unacceptable picture are refused. For example, 41474 x 21474 x 4 is 3,562,450,704 bytes, above
// the signed 32-bit limit of 2,147,483,647, while 3000 x 3000 would need 36,000,000 bytes for a
// single row of text.
const BadCase BadCases[] = {
    {"header_not_numeric", Xpm("\"2 x 1 1\",\n\"a c #000000\",\n\"aa\"\n"), true},
    {"header_too_short", Xpm("\"2 1 1\",\n\"a c #000000\",\n\"aa\"\n"), true},
    {"hex_colour_not_hex", Xpm("\"1 1 1 1\",\n\"a c #12G4\",\n\"a\"\n"), true},
    {"hex_colour_over_32_bits", Xpm("\"1 1 1 1\",\n\"a c #FFFF0000FFFF\",\n\"a\"\n"), true},
    {"no_quoted_line", "/* XPM */\nnothing here\n", false},
    {"size_beyond_32_bits", Xpm("\"41474 21474 1 1\",\n\"a c #000000\",\n\"a\"\n"), false},
    {"width_negative", Xpm("\"-2 1 1 1\",\n\"a c #000000\",\n\"aa\"\n"), false},
    // A few bytes may not claim megabytes of pixels.
    {"rows_mostly_absent", Xpm("\"3000 3000 1 1\",\n\"a c #000000\",\n\"aaaa\"\n"), false},
};

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, XpmBad, ::testing::ValuesIn(BadCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(XpmLoad, EveryPrefixOfTheFixturesIsSafe) {
  for (const char* name : {"cpp1.xpm", "cpp2.xpm"}) {
    const Bytes data = ReadFile(GoodDir + name);
    // Tries lengths 1, 8, 15 and so on, below the full size. A cut file may load, be refused or
    // raise EImagingError; another exception type fails the test, and a loaded image must pass
    // TestImage.
    for (size_t n = 1; n < data.size(); n += 7) {
      TImageData img;
      InitImage(img);
      try {
        TMemoryStream s(Bytes(data.begin(), data.begin() + n));
        if (LoadImageFromStream(s, img)) {
          EXPECT_TRUE(TestImage(img));
        }
      } catch (const EImagingError&) {
      }
      FreeImage(img);
    }
  }
}

// ---------------------------------------------------------------------------
// Saving

TEST(XpmSave, ExactText) {
  // Six pixels hold five colours, as black occurs twice. Codes are given in bucket order, so
  // black, the last, gets "O" although it is the first pixel.
  TImageData img = ArgbImage(3, 2, {0xFF000000, 0xFFFFFFFF, 0x00000000, 0x7F123456, 0x80ABCDEF, 0xFF000000});
  // Buckets: transparent black 0, 0x7F123456 99, white 134, 0x80ABCDEF 233, black 255.
  EXPECT_EQ(SaveText(img),
            "/* XPM */\n"
            "static char *graphic[] = {\n"
            "/* width height num_colors chars_per_pixel */\n"
            "\"3 2 5 1\", \n"
            "/* colors */\n"
            "\"  c None\",\n"
            "\". c None\",\n"
            "\"X c #ffffff\",\n"
            "\"o c #abcdef\",\n"
            "\"O c #000000\",\n"
            "/* pixels */\n"
            "\"OX \",\n"
            "\".oO\"\n"
            "};");
  // Alpha below 128 is written as None and comes back transparent black.
  TImageData back = MustLoad(SaveText(img));
  // 0x80 is the lowest alpha written as a colour; the text carries no alpha, so that pixel returns
  // fully opaque.
  EXPECT_EQ(Colors(back), (std::vector<uint32_t>{0xFF000000, 0xFFFFFFFF, 0, 0, 0xFFABCDEF, 0xFF000000}));
  FreeImage(back);
  FreeImage(img);
}

// 92 colours take one character per pixel, 93 two; the first enumerated
// colour is coded "  " and the 93rd " .".
TEST(XpmSave, CharactersPerPixelGrow) {
  for (int count : {92, 93}) {
    std::vector<uint32_t> px;
    for (int i = 0; i < count; ++i) px.push_back(0xFF000000u | uint32_t(i) * 0x010203u);
    // The largest product, 92 * 0x010203, stays below 24 bits, so the colours are distinct and
    // alpha remains 255.
    TImageData img = ArgbImage(count, 1, px);
    const std::string text = SaveText(img);
    const int cpp = count == 92 ? 1 : 2;
    EXPECT_NE(text.find(FormatStr("\"%d 1 %d %d\", \n", count, count, cpp)), std::string::npos) << count;
    const size_t colours = text.find("/* colors */\n") + 13;
    EXPECT_EQ(text.substr(colours, 1 + cpp), cpp == 1 ? "\" " : "\"  ");
    if (cpp == 2) {
      // The 93rd colour line.
      size_t at = colours;
      // Each colour takes one line, so skipping 92 line breaks lands on the 93rd. Its index 92 is
      // 0 + 1 * 92, and the code " ." puts the low digit first.
      for (int i = 0; i < 92; ++i) at = text.find('\n', at) + 1;
      EXPECT_EQ(text.substr(at, 4), "\" . ");
    }
    TImageData back = MustLoad(text);
    EXPECT_EQ(Colors(back), px);
    FreeImage(back);
    FreeImage(img);
  }
}

TEST(XpmSave, RoundTripOfOpaquePicturesAndOtherFormats) {
  std::vector<uint32_t> px;
  // Gives 700 distinct colours, enough for two characters per pixel, and repeats the first 500.
  // Larger products spill into the top byte, where the OR still forces alpha to 255.
  for (int i = 0; i < 40 * 30; ++i) px.push_back(0xFF000000u | uint32_t(i % 700) * 0x00102037u);
  TImageData img = ArgbImage(40, 30, px);
  TImageData back = MustLoad(SaveText(img));
  EXPECT_EQ(Colors(back), px);
  FreeImage(back);
  FreeImage(img);

  // Other formats are converted to 32-bit ARGB first.
  TImageData gray;
  InitImage(gray);
  ASSERT_TRUE(NewImage(2, 1, ifGray8, gray));
  gray.Bits[0] = 0x20;
  gray.Bits[1] = 0xFE;
  back = MustLoad(SaveText(gray));
  EXPECT_EQ(Colors(back), (std::vector<uint32_t>{0xFF202020, 0xFFFEFEFE}));
  FreeImage(back);
  FreeImage(gray);
}

// Writes pictures of 1 and 2 characters per pixel, with transparent pixels,
// next to their RGBA when ORVALIS_READBACK_DIR names a folder;
// tests/data/check_readback.py then reads the files with Pillow and ImageMagick.
TEST(XpmSave, ReadbackSamplesForOtherReaders) {
  const char* dir = std::getenv("ORVALIS_READBACK_DIR");
  if (!dir) GTEST_SKIP() << "ORVALIS_READBACK_DIR not set";
  for (int colours : {40, 500}) {
    std::vector<uint32_t> px;
    for (int i = 0; i < 41 * 23; ++i)
      px.push_back(i % 17 == 3 ? 0 : 0xFF000000u | (uint32_t(i % colours) * 0x3A0F27u & 0xFFFFFF));
    TImageData img = ArgbImage(41, 23, px);
    const std::string base = std::string(dir) + "/xpm-" + std::to_string(colours);
    ASSERT_TRUE(SaveImageToFile(base + ".xpm", img));
    Bytes rgba;
    for (uint32_t c : px) rgba.insert(rgba.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), uint8_t(c >> 24)});
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next round.
    std::ofstream(base + ".rgba", std::ios::binary).write(reinterpret_cast<const char*>(rgba.data()),
                                                          std::streamsize(rgba.size()));
    FreeImage(img);
  }
}

// Detection needs the whole nine-character signature; one character less yields an empty format
// name.
TEST(Xpm, Registration) {
  TImageFileFormat* f = FindFormatByExtension("xpm");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Name, "X Window Pixmap");
  EXPECT_EQ(f->Features, CanLoad | CanSave);
  TMemoryStream s(B("/* XPM */"));
  EXPECT_EQ(DetectStreamFormat(s), "xpm");
  TMemoryStream t(B("/* XPM *"));
  EXPECT_EQ(DetectStreamFormat(t), "");
}

}  // namespace
