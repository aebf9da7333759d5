/*
 * Checks the engine's TIFF reading and writing from three sides: fixture files compared with
 * reference decodes, pages written in memory with libtiff and then loaded, and images saved by the
 * engine and read back. Most tests build a known picture or byte pattern, push it through a save
 * or a libtiff writer, load the result and compare formats and pixels exactly. Options, metadata
 * and the orientation switch are global state shared by the tests, so metadata is read right after
 * the load it belongs to, and changed settings are put back before later loads. Images are freed
 * by guards declared next to them, so an ASSERT that leaves a test early still releases them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/gray_float.h"
#include "engine/formats/orientation.h"
#include "engine/formats/tiff.h"
#include "reference_decode.h"
#include "tests/engine/formats/format_test_util.h"
#include "tiff_test_util.h"

#include <tiffio.h>

using namespace refdecode;

namespace {

using namespace formattest;

// Builds a test image whose content depends only on size and format, so that a reloaded copy can
// be compared byte for byte. Floating-point formats get values from 0 to 1, the others a byte
// pattern. The caller owns the result and has to free it, normally through a TImageGuard.
TImageData Make(int32_t W, int32_t H, TImageFormat Format) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, Format, img));
  const TFormatDescriptor* d = FindDescriptor(Format);
  if (d->IsFloatingPoint) {
    // Half-float formats skip this loop, because 4-byte floats written over 2-byte channels would
    // give arbitrary half values. Since 97 shares no factor with the step of 4, the pattern runs
    // through all 97 levels before it repeats.
    for (int32_t i = 0; i + 4 <= img.Size && Format != ifR16F && Format != ifA16R16G16B16F; i += 4) {
      float f = float(i % 97) / 96.0f;
      std::memcpy(img.Bits + i, &f, 4);
    }
    if (Format == ifR16F || Format == ifA16R16G16B16F)
      for (int32_t i = 0; i + 2 <= img.Size; i += 2) {
        uint16_t h = FloatToHalf(float(i % 31) / 30.0f);
        std::memcpy(img.Bits + i, &h, 2);
      }
  } else {
    // Multiplying by 29 alone would repeat after 256 bytes; adding i >> 4 shifts each following
    // block of 256 by 16, so rows or blocks that change places are noticed.
    for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t(i * 29 + (i >> 4));
  }
  // The test for W % 8 is needed, not just a shortcut: with a remainder of 0 the mask below would
  // become 0x00 and wipe eight real pixels at the end of each row.
  if (Format == ifBinary && W % 8) {
    // Padding bits of a row are not pixels; CCITT coding gives them back as zero.
    const int32_t rowBytes = (W + 7) / 8;
    // For W = 11 a row has 2 bytes and 0xFF00 >> 3 is 0x1FE0; its low byte 0xE0 keeps the three
    // used bits of the last byte.
    for (int32_t y = 0; y < H; ++y) img.Bits[y * rowBytes + rowBytes - 1] &= uint8_t(0xFF00 >> (W % 8));
  }
  // The second component is the index itself, so no two entries are equal and a moved or swapped
  // entry shows up in a palette comparison.
  if (img.Palette)
    for (int i = 0; i < 256; ++i) img.Palette[i] = MakeColor32(255, uint8_t(i), uint8_t(255 - i), uint8_t(i * 5));
  return img;
}

// Writes with whatever options and for-saving metadata are set at the time of the call, so both
// must be in place before. A failed save is recorded as a test failure, but the bytes written so
// far are still returned.
Bytes Save(const TDynImageDataArray& Images) {
  TMemoryStream s;
  EXPECT_TRUE(SaveImagesToStream("tif", s, Images));
  return s.Data();
}

// No format name is passed, so the data has to be recognised by its content. The array may hold
// images even when loading fails, so callers free it on either result.
bool LoadAll(const Bytes& Data, TDynImageDataArray& Images) {
  TMemoryStream s(Data);
  return LoadImagesFromStream(s, Images);
}

// Copies the whole buffer, including padding bits at the end of bilevel rows; such images compare
// equal only if their padding agrees too.
Bytes PixelsOf(const TImageData& Image) { return Bytes(Image.Bits, Image.Bits + Image.Size); }

// Throws std::bad_variant_access if the item is missing or not a string, which gtest reports as a
// failure of the calling test.
std::string LoadedCompressionName() {
  return std::get<std::string>(GlobalMetadata().GetMetaItem("TiffCompressionName"));
}

// ---------------------------------------------------------------------------
// Pages made by ImageMagick against Pillow's decode (16-bit files against
// ImageMagick's 16-bit decode)

class TiffReference : public testing::TestWithParam<TReference> {};

// Loads all pages of the file and picks the one the reference names. The picture is brought to
// plain RGBA bytes, 16 bits a channel for the "rgba16" kind and 8 otherwise, and only its hash is
// compared. The message operands are evaluated on a mismatch only, so DumpPam writes a picture
// just for failing cases.
TEST_P(TiffReference, MatchesReferenceDecode) {
  const TReference& r = GetParam();
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(LoadImagesFromFile(DataDir("tiff") + "/good/" + r.File, images)) << r.File;
  // Has to come before the indexing below: a load that yields too few pages should fail here and
  // not read past the array.
  ASSERT_LT(size_t(r.Frame), images.size());
  const TImageData& img = images[size_t(r.Frame)];
  EXPECT_EQ(img.Width, r.Width);
  EXPECT_EQ(img.Height, r.Height);
  Bytes pixels = r.Kind == "rgba16" ? Rgba16(img) : Rgba8(img);
  EXPECT_EQ(Fnv1a64(pixels), r.Hash) << r.File << " page " << r.Frame << ", decoded picture written to "
                                     << DumpPam(img, "tiff-" + r.File + "-" + std::to_string(r.Frame));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TiffReference, testing::ValuesIn(ReadReferences("tiff", true)),
                         [](const testing::TestParamInfo<TReference>& i) {
                           // The frame number keeps names apart when several pages of one file are
                           // listed, since gtest demands unique parameter names: page 0 of
                           // pages-lzw.tif becomes pages_lzw_tif_0.
                           std::string n = i.param.File + "_" + std::to_string(i.param.Frame);
                           // gtest accepts only letters, digits and underscores in these names.
                           // The cast to uint8_t matters because isalnum is undefined for negative
                           // char values.
                           for (char& c : n)
                             if (!isalnum(uint8_t(c))) c = '_';
                           return n;
                         });

// The array loader has to return all three pages, while the single-image loader has to give the
// first one, recognised here by its width of 33.
TEST(TiffLoad, PagesAndOnlyFirst) {
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(LoadImagesFromFile(DataDir("tiff") + "/good/pages-lzw.tif", images));
  EXPECT_EQ(images.size(), 3u);
  EXPECT_EQ(LoadedCompressionName(), "LZW");
  TImageData first;
  InitImage(first);
  TImageGuard g{first};
  ASSERT_TRUE(LoadImageFromFile(DataDir("tiff") + "/good/pages-lzw.tif", first));
  EXPECT_EQ(first.Width, 33);
}

// Pins the engine format chosen for each kind of fixture. A 4-bit palette comes out as 8-bit
// indices, and CMYK, which goes through libtiff's RGBA reader, as 32-bit ARGB.
TEST(TiffLoad, FormatsOfTheDirectAndRgbaPaths) {
  struct {
    const char* File;
    TImageFormat Format;
  } cases[] = {{"pages-none.tif", ifR8G8B8},  {"bilevel-g4.tif", ifBinary}, {"gray-miniswhite.tif", ifGray8},
               {"palette8.tif", ifIndex8},    {"palette4.tif", ifIndex8},   {"cmyk.tif", ifA8R8G8B8},
               {"gray-alpha.tif", ifA8Gray8}, {"rgb16.tif", ifR16G16B16},   {"gray16.tif", ifGray16},
               {"pages-jpeg.tif", ifR8G8B8}};
  for (auto& c : cases) {
    TImageData img;
    InitImage(img);
    TImageGuard guard{img};
    ASSERT_TRUE(LoadImageFromFile(DataDir("tiff") + "/good/" + c.File, img)) << c.File;
    EXPECT_EQ(img.Format, c.Format) << c.File << " loaded as " << GetFormatName(img.Format);
  }
}

// A one-strip TIFF of the given layout written by the library; Photometric
// 0xFFFF leaves the tag out.
struct TTiffPage {
  // The defaults describe a single 8-bit RGB pixel, so a test case sets only what differs from
  // that.
  uint32_t Width = 1, Height = 1;
  uint16_t Photometric = PHOTOMETRIC_RGB, Samples = 3, Bits = 8, SampleFormat = SAMPLEFORMAT_UINT;
  uint16_t Planar = PLANARCONFIG_CONTIG;
  // One entry for each sample beyond the colour samples; when empty, the tag is not written and
  // the loader has to decide by the sample count alone.
  std::vector<uint16_t> Extra;
  std::vector<uint16_t> Colormap;  // 3 x 256 entries
  Bytes Data;                      // all planes one after the other for separate planes

  // Writes the page to memory with libtiff, loads it back through the engine and returns the
  // image, which the caller must free. Samples wider than a byte are handed to libtiff in the
  // host's byte order; the cases below list them low byte first.
  TImageData Load() const {
    const Bytes file = tifftest::WriteTiff([&](TIFF* tif) {
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, Width);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, Height);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, Samples);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, Bits);
      TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SampleFormat);
      TIFFSetField(tif, TIFFTAG_PLANARCONFIG, Planar);
      // Putting all rows in one strip gives one strip for interleaved data and one per sample for
      // separate planes, which the strip numbering below depends on.
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, Height);
      if (Photometric != 0xFFFF) TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, Photometric);
      if (!Extra.empty()) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(Extra.size()), Extra.data());
      // libtiff takes 1 << BitsPerSample entries from each of the three pointers, so the bit depth
      // must be set before this. A 2-bit page therefore uses only the first four entries of each
      // run of 256.
      if (!Colormap.empty())
        TIFFSetField(tif, TIFFTAG_COLORMAP, Colormap.data(), Colormap.data() + 256, Colormap.data() + 512);
      // Data is cut into equal parts, one per plane. Four 16-bit samples of one pixel are 8 bytes,
      // so with separate planes each strip gets 2 bytes; interleaved, the single strip gets all 8.
      const size_t planes = Planar == PLANARCONFIG_SEPARATE ? Samples : 1;
      const size_t plane = Data.size() / planes;
      for (size_t p = 0; p < planes; ++p)
        TIFFWriteEncodedStrip(tif, uint32_t(p), const_cast<uint8_t*>(Data.data()) + p * plane, tmsize_t(plane));
    });
    TImageData img;
    InitImage(img);
    EXPECT_TRUE(LoadBytes(file, img));
    return img;
  }
};

// Shorthand for a one-row page: Height keeps its default of 1, so Data is a single row, and the
// samples are interleaved unless WithExtra changes that.
TTiffPage Page(uint16_t Photometric, uint16_t Samples, uint16_t Bits, Bytes Data, uint32_t Width = 1,
               uint16_t SampleFormat = SAMPLEFORMAT_UINT) {
  TTiffPage p;
  p.Photometric = Photometric;
  p.Samples = Samples;
  p.Bits = Bits;
  p.Data = std::move(Data);
  p.Width = Width;
  p.SampleFormat = SampleFormat;
  return p;
}

// Works on a copy, so calls can be nested around Page(). It replaces the list of extra samples
// with a single entry and sets the plane layout as well, which falls back to interleaved when the
// argument is left out.
TTiffPage WithExtra(TTiffPage P, uint16_t Extra, uint16_t Planar = PLANARCONFIG_CONTIG) {
  P.Extra = {Extra};
  P.Planar = Planar;
  return P;
}

TTiffPage WithMap(TTiffPage P, std::vector<uint16_t> Map) {
  P.Colormap = std::move(Map);
  return P;
}

// Gives the bytes of the floats as they lie in memory, which makes the comparison with loaded
// pixels exact to the bit, without a tolerance.
Bytes FloatsOf(std::initializer_list<float> V) {
  Bytes b(V.size() * 4);
  std::memcpy(b.data(), std::data(V), b.size());
  return b;
}

// Each case is a tiny page whose expected pixels can be worked out by hand. For signed 16-bit gray
// with negative values the loader adds 32768: -32768, -1, 0 and 32767 become 0, 0x7FFF, 0x8000 and
// 0xFFFF. For non-negative 32-bit gray, 0, 1 and 65535 are stretched by 65537 to 0, 0x00010001 and
// 0xFFFFFFFF.
TEST(TiffLoad, LayoutsTurnedIntoEngineFormats) {
  struct Case {
    const char* Name;
    TTiffPage Page;
    TImageFormat Format;
    // Expected bytes in engine order: blue, green, red and then alpha, with the low byte of wider
    // channels first. The float RGB case therefore goes in as 0.1, 0.2, 0.3 and is expected as
    // 0.3, 0.2, 0.1.
    Bytes Pixels;
  };
  // Three runs of 256 entries: red from 0, green from 256, blue from 512. Entries not set below
  // stay black.
  std::vector<uint16_t> map(768, 0);
  map[1] = 0xFFFF;        // entry 1 red
  map[512 + 2] = 0xFFFF;  // entry 2 blue
  double d[2] = {0.25, 1.0};
  Bytes doubles(16);
  std::memcpy(doubles.data(), d, 16);
  // Two pixels of index and alpha: index 1 with alpha 128 must come out as red at 128, index 2
  // with alpha 255 as opaque blue. This is built outside the table because it needs both an extra
  // sample and a colour map.
  TTiffPage palette = WithExtra(Page(PHOTOMETRIC_PALETTE, 2, 8, {1, 128, 2, 255}, 2), EXTRASAMPLE_UNASSALPHA);
  palette.Colormap = map;
  const uint16_t ieee = SAMPLEFORMAT_IEEEFP, sint = SAMPLEFORMAT_INT;
  // Undoing premultiplication rounds down: 64 * 255 / 128 is 127.5 and gives 127, 32 * 255 / 128
  // is 63.75 and gives 63. In the 16-bit case red 256 and green 128 with alpha 512 give 0x7FFF and
  // 0x3FFF; dropping to 8 bits first would leave an alpha of 2 and lose that precision. Narrow
  // samples are widened to the full range: 4-bit 8 becomes 8 * 17 = 136, 2-bit 1 becomes 85.
  const Case cases[] = {
      // CIE L*a*b*: L 100 is white, L 0 black (D50 white adapted to D65).
      {"lab", Page(PHOTOMETRIC_CIELAB, 3, 8, {255, 0, 0, 0, 0, 0}, 2), ifR8G8B8, {255, 255, 255, 0, 0, 0}},
      // A palette with an alpha sample keeps the alpha.
      {"palette alpha", palette, ifA8R8G8B8, {0, 0, 255, 128, 255, 0, 0, 255}},
      // Premultiplied gray + alpha: colour divided by alpha.
      {"premultiplied gray", WithExtra(Page(PHOTOMETRIC_MINISBLACK, 2, 8, {64, 128}), EXTRASAMPLE_ASSOCALPHA),
       ifA8Gray8, {127, 128}},
      // The same on separate planes (read through the library's RGBA reader).
      {"premultiplied planes",
       WithExtra(Page(PHOTOMETRIC_RGB, 4, 8, {64, 32, 0, 128}), EXTRASAMPLE_ASSOCALPHA, PLANARCONFIG_SEPARATE),
       ifA8R8G8B8, {0, 63, 127, 128}},
      // 16-bit planes are divided at full depth: alpha 512 of 65535 keeps its colours.
      {"premultiplied 16-bit planes",
       WithExtra(Page(PHOTOMETRIC_RGB, 4, 16, {0, 1, 0x80, 0, 0, 0, 0, 2}), EXTRASAMPLE_ASSOCALPHA,
                 PLANARCONFIG_SEPARATE),
       ifA16R16G16B16, {0, 0, 0xFF, 0x3F, 0xFF, 0x7F, 0, 2}},
      // Float gray without a photometric tag is black at 0, and shows as gray.
      {"float gray untagged", Page(0xFFFF, 1, 32, FloatsOf({0.5f}), 1, ieee), ifR32G32B32F,
       FloatsOf({0.5f, 0.5f, 0.5f})},
      {"float64 gray", Page(PHOTOMETRIC_MINISBLACK, 1, 64, doubles, 2, ieee), ifR32G32B32F,
       FloatsOf({0.25f, 0.25f, 0.25f, 1, 1, 1})},
      {"float rgb", Page(PHOTOMETRIC_RGB, 3, 32, FloatsOf({0.1f, 0.2f, 0.3f}), 1, ieee), ifR32G32B32F,
       FloatsOf({0.3f, 0.2f, 0.1f})},
      // 32-bit unsigned RGB keeps its top 16 bits.
      {"uint32 rgb", Page(PHOTOMETRIC_RGB, 3, 32, {0x78, 0x56, 0x34, 0x12, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}), ifR16G16B16,
       {0, 0, 0xFF, 0xFF, 0x34, 0x12}},
      // 16-bit CMYK: cyan 0, magenta full, yellow 0, black 0 is magenta.
      {"cmyk16", Page(PHOTOMETRIC_SEPARATED, 4, 16, {0, 0, 0xFF, 0xFF, 0, 0, 0, 0}), ifR16G16B16,
       {0xFF, 0xFF, 0, 0, 0xFF, 0xFF}},
      // 4-bit gray and alpha.
      {"gray4 alpha", WithExtra(Page(PHOTOMETRIC_MINISBLACK, 2, 4, {0xF8, 0x0F}, 2), EXTRASAMPLE_UNASSALPHA), ifA8Gray8,
       {255, 136, 0, 255}},
      // 12-bit gray: 0xFFF and 0x001, widened to 16 bits.
      {"gray12", Page(PHOTOMETRIC_MINISBLACK, 1, 12, {0xFF, 0xF0, 0x01}, 2), ifGray16, {0xFF, 0xFF, 0x10, 0x00}},
      // 1, 2 and 4 bits a sample: a byte a pixel, gray widened to the full range.
      {"palette 1-bit", WithMap(Page(PHOTOMETRIC_PALETTE, 1, 1, {0xA0}, 3), map), ifIndex8, {1, 0, 1}},
      {"palette 2-bit", WithMap(Page(PHOTOMETRIC_PALETTE, 1, 2, {0x1B}, 4), map), ifIndex8, {0, 1, 2, 3}},
      {"gray2", Page(PHOTOMETRIC_MINISBLACK, 1, 2, {0x1B}, 4), ifGray8, {0, 85, 170, 255}},
      {"gray4 min-is-white", Page(PHOTOMETRIC_MINISWHITE, 1, 4, {0x0F}, 2), ifGray8, {255, 0}},
      // Signed gray as ImageMagick shows it: 8-bit by the bit pattern; wider
      // pages with negative values the lowest black, zero mid-gray, the
      // highest white; non-negative ones never lifted to mid-gray, 32-bit
      // scaled to the range used (here 16 bits).
      {"int8 gray", Page(PHOTOMETRIC_MINISBLACK, 1, 8, {0x80, 0xFF, 0x00, 0x7F}, 4, sint), ifGray8,
       {0x80, 0xFF, 0x00, 0x7F}},
      {"int16 non-negative", Page(PHOTOMETRIC_MINISBLACK, 1, 16, {0, 0, 96, 0, 0xFF, 0x7F}, 3, sint), ifGray16,
       {0, 0, 96, 0, 0xFF, 0x7F}},
      {"int32 non-negative",
       Page(PHOTOMETRIC_MINISBLACK, 1, 32, {0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 3, sint),
       ifGray32,
       {0, 0, 0, 0, 1, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int16 gray",
       Page(PHOTOMETRIC_MINISBLACK, 1, 16, {0, 0x80, 0xFF, 0xFF, 0, 0, 0xFF, 0x7F}, 4, sint),
       ifGray16,
       {0, 0, 0xFF, 0x7F, 0, 0x80, 0xFF, 0xFF}},
      {"int32 gray",
       Page(PHOTOMETRIC_MINISBLACK, 1, 32, {0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F},
            4, sint),
       ifGray32,
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int16 min-is-white",
       Page(PHOTOMETRIC_MINISWHITE, 1, 16, {0, 0x80, 0xFF, 0x7F}, 2, sint),
       ifGray16,
       {0xFF, 0xFF, 0, 0}},
  };
  // EXPECT is used instead of ASSERT so that one wrong layout does not hide the results of the
  // cases after it.
  for (const Case& c : cases) {
    TImageData img = c.Page.Load();
    TImageGuard guard{img};
    EXPECT_EQ(img.Format, c.Format) << c.Name << ": " << GetFormatName(img.Format);
    EXPECT_EQ(PixelsOf(img), c.Pixels) << c.Name;
  }
}

TEST(TiffLoad, MinIsWhiteIsInverted) {
  // The fixture stores 255 - gray; stored 0 must read as 255.
  Bytes file = ReadFile(DataDir("tiff") + "/good/gray-miniswhite.tif");
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  ASSERT_TRUE(LoadImageFromFile(DataDir("tiff") + "/good/gray-miniswhite.tif", img));
  // In this fixture the pixels follow the 8-byte TIFF header directly and uncompressed, so pixel i
  // is file byte 8 + i. A fixture saved again with compression or with its directory in front
  // would break this comparison.
  for (int32_t i = 0; i < img.Size; ++i) ASSERT_EQ(img.Bits[i], uint8_t(255 - file[size_t(8 + i)])) << i;
}

TEST(TiffLoad, CmykShowsTrueColours) {
  // CMYK goes through the library's RGBA reader, whose red/blue order the
  // loader exchanges; rounding of CMYK to RGB differs by one step between
  // libraries.
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  ASSERT_TRUE(LoadImageFromFile(DataDir("tiff") + "/good/cmyk.tif", img));
  Bytes ours = Rgba8(img), ref = ReadFile(DataDir("tiff") + "/good/cmyk.rgba");
  // Equal sizes must be established first, because the loop indexes both buffers by the length of
  // ours.
  ASSERT_EQ(ours.size(), ref.size());
  for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], ref[i], 1) << "byte " << i;
}

// Detection looks at the byte order mark and the version in that order: 42 ('*') is accepted low
// byte first after II and high byte first after MM, and 7 is accepted after MM as well. A wrong
// high byte or a header of only three bytes is turned down.
TEST(TiffLoad, TestFormatSignatures) {
  for (auto& [data, expect] : std::vector<std::pair<Bytes, bool>>{{{'I', 'I', '*', 0}, true},
                                                                  {{'M', 'M', 0, '*'}, true},
                                                                  {{'M', 'M', 0, 7}, true},
                                                                  {{'I', 'I', '*', 1}, false},
                                                                  {{'I', 'I', '*'}, false}}) {
    TMemoryStream s(data);
    EXPECT_EQ(DetectStreamFormat(s) == "tif", expect) << int(data.size());
    // Detection must leave the stream where it was, since a loader called afterwards reads from
    // the current position.
    EXPECT_EQ(s.Position(), 0);
  }
}

// Cuts each fixture at every 31st byte, starting with an empty file, and tries each piece once as
// it is and once with a changed byte. A false result, a partial load with valid images and an
// EImagingError are all accepted; another exception type or a crash fails the test.
TEST(TiffBad, BrokenFilesFailOrLoadPartly) {
  for (const char* name : {"pages-lzw.tif", "pages-jpeg.tif", "bilevel-g4.tif", "tiled.tif"}) {
    Bytes file = ReadFile(DataDir("tiff") + "/good/" + name);
    for (size_t n = 0; n < file.size(); n += 31) {
      Bytes cut(file.begin(), file.begin() + ptrdiff_t(n));
      // Damage the directory too: a byte of the first IFD offset or entry.
      for (bool damage : {false, true}) {
        // The size check keeps the index, at most 11, inside the data. As 31 is one less than a
        // multiple of 8, successive cuts change offsets 11, 10, 9 and so on down to 4 before
        // starting over.
        if (damage && cut.size() > 12) cut[4 + (n % 8)] ^= 0x5A;
        TDynImageDataArray images;
        try {
          if (LoadAll(cut, images)) {
            EXPECT_TRUE(TestImagesInArray(images));
          }
        } catch (const EImagingError&) {
        }
        // Reached after success, a false result and a caught exception alike, so pages loaded
        // before an error are released too.
        FreeImagesInArray(images);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Orientation on the direct path: every pixel size, against a per-pixel
// reference of where stored pixel (c, r) belongs in the upright picture

// Sets the orientation entry (tag 274) of the first directory of a file our
// writer made (little-endian, tag present).
void SetOrientation(Bytes& File, uint16_t Value) {
  // Reads a little-endian 16-bit value; at() throws on an offset outside the file instead of
  // reading past its end.
  auto u16 = [&](size_t at) { return uint16_t(File.at(at) | File.at(at + 1) << 8); };
  // Bytes 4 to 7 of the header hold the offset of the first directory. That starts with a 2-byte
  // entry count followed by entries of 12 bytes, so with a directory at 8 the first entry is at 10
  // and the second at 22.
  size_t ifd = size_t(File.at(4) | File.at(5) << 8 | File.at(6) << 16 | File.at(7) << 24);
  for (size_t i = 0, n = u16(ifd); i < n; ++i) {
    size_t entry = ifd + 2 + 12 * i;
    if (u16(entry) == 274) {
      // A single 16-bit value fits into the entry's own value field at offset 8, so it can be
      // overwritten in place without moving anything else in the file.
      File.at(entry + 8) = uint8_t(Value);
      File.at(entry + 9) = uint8_t(Value >> 8);
      return;
    }
  }
  FAIL() << "no orientation entry";
}

// Deliberately plain counterpart to the loader's turning: it moves one pixel at a time by a table,
// for orientations 1 to 8. The palette of Src is not carried over, so callers compare palettes
// with the source. The caller frees the result.
TImageData UprightReference(const TImageData& Src, int Orientation) {
  const int32_t w = Src.Width, h = Src.Height;
  // Orientations 5 to 8 exchange rows and columns, so an 11 x 6 raster becomes a picture 6 wide
  // and 11 high.
  const bool transpose = Orientation >= 5;
  TImageData out;
  InitImage(out);
  EXPECT_TRUE(NewImage(transpose ? h : w, transpose ? w : h, Src.Format, out));
  const bool binary = Src.Format == ifBinary;
  const size_t n = binary ? 0 : size_t(FindDescriptor(Src.Format)->BytesPerPixel);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) {
      // Upright (x, y) of stored pixel (c, r) by orientation; entry 0 is not a tag value.
      const int32_t table[9][2] = {{c, r},         {c, r}, {w - 1 - c, r}, {w - 1 - c, h - 1 - r},
                                   {c, h - 1 - r}, {r, c}, {h - 1 - r, c}, {h - 1 - r, w - 1 - c},
                                   {r, w - 1 - c}};
      // With w = 11, h = 6 and orientation 6, stored pixel (0, 0) goes to x = 6 - 1 - 0 = 5, y =
      // 0, the top right corner of the 6 x 11 result.
      const int32_t x = table[Orientation][0], y = table[Orientation][1];
      // Bilevel pixels cannot be copied as bytes. Only set bits are carried over, which relies on
      // NewImage returning cleared rows; the padding bits stay zero as they do in Make.
      if (binary) {
        if (Src.Bits[r * ((w + 7) / 8) + c / 8] & (0x80 >> (c % 8)))
          out.Bits[y * ((out.Width + 7) / 8) + x / 8] |= uint8_t(0x80 >> (x % 8));
      } else {
        std::memcpy(out.Bits + (size_t(y) * size_t(out.Width) + size_t(x)) * n,
                    Src.Bits + (size_t(r) * size_t(w) + size_t(c)) * n, n);
      }
    }
  return out;
}

class TiffOrientation : public testing::TestWithParam<TImageFormat> {};

// Saves the picture once and then only patches the orientation tag, so the eight files differ in
// nothing else. Each is loaded twice, turned upright and as stored, and compared with the
// per-pixel reference and with the source.
TEST_P(TiffOrientation, DirectFormatsAreTurnedUpright) {
  TOptionScope options;
  SetOption(ImagingTiffCompression, 0);
  // One block of the transposition and several, with partial blocks at both edges.
  for (auto [w, h] : {std::pair{11, 6}, std::pair{45, 70}}) {
    TImageData src = Make(w, h, GetParam());
    TImageGuard guard{src};
    // Clears items left by earlier tests, so that the file carries only the resolution set next.
    // Its two values differ on purpose: with equal ones an exchange of x and y would go unnoticed.
    GlobalMetadata().ClearMetaItemsForSaving();
    GlobalMetadata().SetPhysicalPixelSize(ruDpcm, 40, 80, true, 0);
    // The array entry refers to the same pixels as src, whose guard frees them; a second guard on
    // this array would free them twice.
    TDynImageDataArray one{src};
    const Bytes file = Save(one);
    GlobalMetadata().ClearMetaItemsForSaving();
    for (int o = 1; o <= 8; ++o) {
      Bytes turned = file;
      SetOrientation(turned, uint16_t(o));
      TDynImageDataArray back;
      TImagesGuard backGuard{back};
      ASSERT_TRUE(LoadAll(turned, back)) << o;
      TImageData expect = UprightReference(src, o);
      TImageGuard expectGuard{expect};
      EXPECT_EQ(back[0].Format, GetParam());
      EXPECT_EQ(back[0].Width, expect.Width) << w << "x" << h << " orientation " << o;
      EXPECT_EQ(back[0].Height, expect.Height) << w << "x" << h << " orientation " << o;
      EXPECT_EQ(PixelsOf(back[0]), PixelsOf(expect)) << w << "x" << h << " orientation " << o;
      if (src.Palette) {
        EXPECT_EQ(std::memcmp(back[0].Palette, src.Palette, 256 * sizeof(TPixel32)), 0) << o;
      }
      // Resolutions follow the columns and rows they were given for.
      double x = 0, y = 0;
      ASSERT_TRUE(GlobalMetadata().GetPhysicalPixelSize(ruDpcm, x, y, false, 0)) << o;
      // The file says 40 across and 80 down. Once rows and columns are exchanged, the 80 belongs
      // to the horizontal direction.
      EXPECT_NEAR(x, o >= 5 ? 80 : 40, 1e-3) << o;
      EXPECT_NEAR(y, o >= 5 ? 40 : 80, 1e-3) << o;
      // The converter's --no-orient keeps the raster as stored.
      OrientPhotos() = false;
      TDynImageDataArray stored;
      TImagesGuard storedGuard{stored};
      const bool loaded = LoadAll(turned, stored);
      // The switch is global, so it is turned back on before the ASSERT below; a failing ASSERT
      // leaves the test at once and would otherwise let later tests run without orientation.
      OrientPhotos() = true;
      ASSERT_TRUE(loaded) << o;
      EXPECT_EQ(stored[0].Width, src.Width) << o;
      EXPECT_EQ(PixelsOf(stored[0]), PixelsOf(src)) << "orientation " << o << " kept as stored";
    }
  }
}

// The formats cover 1, 2, 3, 4, 6, 8 and 16 bytes a pixel as well as packed bits.
INSTANTIATE_TEST_SUITE_P(Formats, TiffOrientation,
                         testing::Values(ifIndex8, ifGray8, ifA8Gray8, ifR8G8B8, ifA8R8G8B8, ifR16G16B16,
                                         ifA16R16G16B16, ifA32R32G32B32F, ifBinary),
                         [](const testing::TestParamInfo<TImageFormat>& i) { return GetFormatName(i.param); });

// ---------------------------------------------------------------------------
// Pages only the library's RGBA reader decodes, in strips and in tiles with
// partial ones at both edges

// 37 x 21 pixels of a 16-colour palette, as the engine's ARGB.
constexpr int32_t RgbaW = 37, RgbaH = 21;
// The formula treats X and Y differently, (1, 0) gives 3 and (0, 1) gives 5, so a mirrored or
// transposed picture does not match by accident.
uint8_t PaletteIndex(int32_t X, int32_t Y) {
  return uint8_t((X * 3 + Y * 5 + X * Y) % 16);
}
// Expects an index from 0 to 15; larger ones would wrap in the 8-bit channels. Index 1 gives red
// 17, green 239 and blue 7, so exchanged channels are visible.
std::array<uint8_t, 3> PaletteRgb(uint8_t I) {
  return {uint8_t(I * 16 + 1), uint8_t(255 - I * 16), uint8_t(I * 7)};
}

// The picture that the strip and tile writers below store, here as the engine should hold it
// before any turning. Alpha is 255 throughout because the written pages have no alpha sample.
TImageData RgbaSource() {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(RgbaW, RgbaH, ifA8R8G8B8, img));
  for (int32_t y = 0; y < RgbaH; ++y)
    for (int32_t x = 0; x < RgbaW; ++x) {
      const auto rgb = PaletteRgb(PaletteIndex(x, y));
      uint8_t* p = img.Bits + 4 * (y * RgbaW + x);
      p[0] = rgb[2], p[1] = rgb[1], p[2] = rgb[0], p[3] = 255;
    }
  return img;
}

// 4-bit palette rows of the picture above.
Bytes PaletteRow(int32_t Y, int32_t X0, int32_t Count) {
  // Packs two pixels into a byte, the left one in the high four bits. Positions outside the
  // picture stay 0: for X0 = 32 and Count = 16 only columns 32 to 36 are filled, and a row from 21
  // on is all zero, which pads the edge tiles.
  Bytes row(size_t(Count + 1) / 2, 0);
  for (int32_t i = 0; i < Count; ++i)
    if (X0 + i < RgbaW && Y < RgbaH) row[size_t(i / 2)] |= uint8_t(PaletteIndex(X0 + i, Y) << (i % 2 ? 0 : 4));
  return row;
}

void SetPalette16(TIFF* Tif) {
  // Sixteen entries for each of red, green and blue, matching a 4-bit page, so the layout must be
  // set before this is called. Multiplying by 257 repeats the byte in both halves, 17 becoming
  // 0x1111, and the loader can get the exact 8-bit value back.
  std::vector<uint16_t> map(48);
  for (uint8_t i = 0; i < 16; ++i)
    for (size_t c = 0; c < 3; ++c) map[c * 16 + i] = uint16_t(PaletteRgb(i)[c] * 257);
  TIFFSetField(Tif, TIFFTAG_COLORMAP, map.data(), map.data() + 16, map.data() + 32);
}

// Red, green and blue on separate planes, four rows a strip.
Bytes PlanarStrips(uint16_t Orientation) {
  // The 21 rows make six strips a plane, the last with a single row. Planes are written one after
  // the other, since scanlines of compressed or separate data have to arrive in file order.
  return tifftest::WriteTiff([&](TIFF* tif) {
    tifftest::SetLayout(tif, RgbaW, RgbaH, PHOTOMETRIC_RGB, 3, 8);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_SEPARATE));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, Orientation);
    Bytes row(RgbaW);
    for (uint16_t plane = 0; plane < 3; ++plane)
      for (int32_t y = 0; y < RgbaH; ++y) {
        for (int32_t x = 0; x < RgbaW; ++x) row[size_t(x)] = PaletteRgb(PaletteIndex(x, y))[plane];
        TIFFWriteScanline(tif, row.data(), uint32_t(y), plane);
      }
  });
}

// Red, green and blue planes in 16 x 16 tiles.
Bytes PlanarTiles(uint16_t Orientation) {
  // A plane takes 3 x 2 tiles. The right column uses 5 of its 16 columns and the lower row 5 of
  // its 16 rows, so partial tiles occur at both edges.
  return tifftest::WriteTiff([&](TIFF* tif) {
    tifftest::SetLayout(tif, RgbaW, RgbaH, PHOTOMETRIC_RGB, 3, 8, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_SEPARATE));
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, Orientation);
    for (uint16_t plane = 0; plane < 3; ++plane)
      for (int32_t ty = 0; ty < RgbaH; ty += 16)
        for (int32_t tx = 0; tx < RgbaW; tx += 16) {
          // Tiles are stored at full size even at the edges; the part outside the picture stays
          // zero and must not show up in the loaded image.
          Bytes tile(256, 0);
          for (int32_t r = 0; r < 16 && ty + r < RgbaH; ++r)
            for (int32_t c = 0; c < 16 && tx + c < RgbaW; ++c)
              tile[size_t(r * 16 + c)] = PaletteRgb(PaletteIndex(tx + c, ty + r))[plane];
          TIFFWriteTile(tif, tile.data(), uint32_t(tx), uint32_t(ty), 0, plane);
        }
  });
}

// The 4-bit palette in 16 x 16 tiles (read directly, a byte a pixel).
Bytes PaletteTiles(uint16_t Orientation) {
  return tifftest::WriteTiff([&](TIFF* tif) {
    tifftest::SetLayout(tif, RgbaW, RgbaH, PHOTOMETRIC_PALETTE, 1, 4, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, Orientation);
    SetPalette16(tif);
    for (int32_t ty = 0; ty < RgbaH; ty += 16)
      for (int32_t tx = 0; tx < RgbaW; tx += 16) {
        Bytes tile;
        // All 16 rows are appended, also those below the picture, so that the tile reaches its
        // full 16 x 8 = 128 bytes.
        for (int32_t r = 0; r < 16; ++r) {
          const Bytes row = PaletteRow(ty + r, tx, 16);
          tile.insert(tile.end(), row.begin(), row.end());
        }
        TIFFWriteTile(tif, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0);
      }
  });
}

TEST(TiffRgbaReader, StripsAndTilesExactInEveryOrientation) {
  TImageData src = RgbaSource();
  TImageGuard srcGuard{src};
  using TMake = Bytes (*)(uint16_t);
  // The format column shows which way a page was read: separate planes come from libtiff's RGBA
  // reader as ARGB, while the palette tiles are read directly and keep their indices.
  struct {
    const char* Name;
    TMake Make;
    TImageFormat Format;
  } layouts[] = {{"planar strips", PlanarStrips, ifA8R8G8B8},
                 {"planar tiles", PlanarTiles, ifA8R8G8B8},
                 {"palette tiles", PaletteTiles, ifIndex8}};
  for (auto [name, make, format] : layouts)
    for (uint16_t o = 1; o <= 8; ++o) {
      const Bytes file = make(o);
      TImageData upright = formattest::MustLoad(file);
      TImageGuard uprightGuard{upright};
      TImageData expect = UprightReference(src, o);
      TImageGuard expectGuard{expect};
      ASSERT_EQ(upright.Format, format) << name;
      // Brings the palette pages to ARGB so that one reference serves all layouts. The format has
      // to be checked before this, because the conversion changes it.
      ASSERT_TRUE(ConvertToFormat(upright, ifA8R8G8B8));
      EXPECT_EQ(upright.Width, expect.Width) << name << " orientation " << o;
      EXPECT_EQ(PixelsOf(upright), PixelsOf(expect)) << name << " orientation " << o;
      // The decoded-rows item marks an incomplete page, so a full decode must not leave one. It is
      // read before the second load, which sets the metadata anew.
      EXPECT_FALSE(std::holds_alternative<int64_t>(GlobalMetadata().GetMetaItem(SMetaDecodedRows))) << name;
      OrientPhotos() = false;
      TImageData stored = formattest::MustLoad(file);
      OrientPhotos() = true;
      TImageGuard storedGuard{stored};
      ASSERT_TRUE(ConvertToFormat(stored, ifA8R8G8B8));
      EXPECT_EQ(PixelsOf(stored), PixelsOf(src)) << name << " orientation " << o << " kept as stored";
    }
}

// A damaged strip ends the page there; the rows above it stay and the load
// says how many there are.
TEST(TiffRgbaReader, RowsBeforeADamagedStripAreKept) {
  const Bytes file = tifftest::WriteTiff([](TIFF* tif) {
    tifftest::SetLayout(tif, RgbaW, RgbaH, PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_SEPARATE));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
    // Rounded up, (21 + 3) / 4 = 6 strips a plane. With separate planes the strips of plane 1
    // follow those of plane 0, so strip s of a plane has the number plane * 6 + s.
    const uint32_t strips = (RgbaH + 3) / 4;
    for (uint16_t plane = 0; plane < 3; ++plane)
      for (uint32_t s = 0; s < strips; ++s) {
        Bytes strip;
        for (int32_t y = int32_t(s * 4); y < int32_t(s * 4) + 4 && y < RgbaH; ++y)
          for (int32_t x = 0; x < RgbaW; ++x) strip.push_back(PaletteRgb(PaletteIndex(x, y))[plane]);
        // Damages only the green plane, at strip 1 * 6 + 3 = 9, which holds rows 12 to 15. Red and
        // blue stay intact there, yet the rows cannot be shown without green.
        if (plane == 1 && s == 3) {
          // A TIFF LZW strip begins with the clear code 256, while nine one bits read as 511. The
          // raw write stores these bytes as they are, without running them through the encoder.
          Bytes junk(24, 0xFF);
          TIFFWriteRawStrip(tif, plane * strips + s, junk.data(), tmsize_t(junk.size()));
        } else {
          TIFFWriteEncodedStrip(tif, plane * strips + s, strip.data(), tmsize_t(strip.size()));
        }
      }
  });
  TImageData src = RgbaSource();
  TImageGuard srcGuard{src};
  TImageData img = formattest::MustLoad(file);
  TImageGuard guard{img};
  // The page keeps its full height; only the first 12 rows, three strips of four, are required to
  // be right.
  ASSERT_EQ(img.Height, RgbaH);
  EXPECT_EQ(Bytes(img.Bits, img.Bits + 12 * RgbaW * 4), Bytes(src.Bits, src.Bits + 12 * RgbaW * 4));
  const TMetaValue rows = GlobalMetadata().GetMetaItem(SMetaDecodedRows);
  ASSERT_TRUE(std::holds_alternative<int64_t>(rows));
  EXPECT_EQ(std::get<int64_t>(rows), 12);
}

// ---------------------------------------------------------------------------
// Fax pages

// A 61 x 37 page; stored min-is-white, so a stored 0 bit is paper.
constexpr int32_t FaxW = 61, FaxH = 37;

// One way of coding the test page. Group3Options counts only for Group 3 compression, and
// RowsPerStrip of 37 puts the whole page in a single strip.
struct TFaxCase {
  const char* Name;
  uint16_t Compression;
  uint32_t Group3Options;
  int FaxMode;  // how the writer codes rows: FAXMODE_NOEOL leaves out end-of-line codes
  uint32_t RowsPerStrip;
};

// Encodes the bilevel Page strip by strip as C says and returns the file. DamagedStrip names a
// strip to be replaced with junk; the default of -1 matches none.
Bytes WriteFax(const TImageData& Page, const TFaxCase& C, int32_t DamagedStrip = -1) {
  return tifftest::WriteTiff([&](TIFF* tif) {
    tifftest::SetLayout(tif, FaxW, FaxH, PHOTOMETRIC_MINISWHITE, 1, 1, C.Compression);
    // libtiff knows the fax tags only once a fax compression is set, and this one only for Group
    // 3, so SetLayout has to come first.
    if (C.Compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, C.Group3Options);
    TIFFSetField(tif, TIFFTAG_FAXMODE, C.FaxMode);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, C.RowsPerStrip);
    const size_t rowBytes = (FaxW + 7) / 8;
    Bytes stored(Page.Bits, Page.Bits + Page.Size);
    // In the engine's bilevel image a set bit is white, in a min-is-white file a clear one, hence
    // the inversion. It also turns the three padding bits of each 61-pixel row into ones, which
    // FaxRow later masks out.
    for (uint8_t& b : stored) b = uint8_t(~b);
    for (uint32_t s = 0; s * C.RowsPerStrip < uint32_t(FaxH); ++s) {
      // With 8 rows a strip the 37 rows give five strips, and the last one has 37 - 32 = 5 rows.
      const uint32_t rows = std::min(C.RowsPerStrip, uint32_t(FaxH) - s * C.RowsPerStrip);
      if (int32_t(s) == DamagedStrip) {
        // Zero bits alone form no fax code word, since each code, end-of-line included, contains a
        // one.
        Bytes junk(16, 0);
        TIFFWriteRawStrip(tif, s, junk.data(), tmsize_t(junk.size()));
      } else {
        TIFFWriteEncodedStrip(tif, s, stored.data() + s * C.RowsPerStrip * rowBytes, tmsize_t(rows * rowBytes));
      }
    }
  });
}

// Row Y of a bilevel picture without the padding bits after the last pixel.
Bytes FaxRow(const TImageData& Page, int32_t Y) {
  const size_t rowBytes = (size_t(Page.Width) + 7) / 8;
  Bytes row(Page.Bits + size_t(Y) * rowBytes, Page.Bits + size_t(Y + 1) * rowBytes);
  // For 61 pixels the remainder is 5 and the mask 0xF8, which keeps five bits. A width divisible
  // by 8 uses 8 instead of 0, giving 0xFF; a shift by 0 would clear the whole last byte. The
  // picture must be at least one pixel wide, or there is no last byte.
  row.back() &= uint8_t(0xFF00 >> (Page.Width % 8 ? Page.Width % 8 : 8));
  return row;
}

// The same page must come back from each coding. Rows coded without end-of-line marks are tested
// both as one strip and as strips of 8 rows, where decoding starts afresh at each strip.
TEST(TiffFax, PagesWithAndWithoutEndOfLineCodes) {
  TImageData page = Make(FaxW, FaxH, ifBinary);
  TImageGuard pageGuard{page};
  const TFaxCase cases[] = {
      {"group 3 1-D", COMPRESSION_CCITTFAX3, 0, FAXMODE_CLASSIC, 37},
      {"group 3 1-D without EOL", COMPRESSION_CCITTFAX3, 0, FAXMODE_NOEOL, 37},
      {"group 3 1-D without EOL, 8-row strips", COMPRESSION_CCITTFAX3, 0, FAXMODE_NOEOL, 8},
      {"group 3 2-D", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, FAXMODE_CLASSIC, 37},
      {"group 4", COMPRESSION_CCITTFAX4, 0, FAXMODE_CLASSIC, 8},
  };
  for (const TFaxCase& c : cases) {
    TImageData img = formattest::MustLoad(WriteFax(page, c));
    TImageGuard guard{img};
    ASSERT_EQ(img.Format, ifBinary) << c.Name;
    ASSERT_EQ(img.Height, FaxH) << c.Name;
    for (int32_t y = 0; y < FaxH; ++y) ASSERT_EQ(FaxRow(img, y), FaxRow(page, y)) << c.Name << ", row " << y;
    EXPECT_FALSE(std::holds_alternative<int64_t>(GlobalMetadata().GetMetaItem(SMetaDecodedRows))) << c.Name;
  }
}

// A strip the decoder cannot read costs only its own rows, which show as
// paper; the load says how many rows it decoded.
TEST(TiffFax, ADamagedStripLeavesTheRestOfThePage) {
  TImageData page = Make(FaxW, FaxH, ifBinary);
  TImageGuard pageGuard{page};
  for (const TFaxCase& c : {TFaxCase{"group 4", COMPRESSION_CCITTFAX4, 0, FAXMODE_CLASSIC, 8},
                            TFaxCase{"group 3 1-D", COMPRESSION_CCITTFAX3, 0, FAXMODE_CLASSIC, 8}}) {
    TImageData img = formattest::MustLoad(WriteFax(page, c, 2));
    TImageGuard guard{img};
    ASSERT_EQ(img.Height, FaxH) << c.Name;
    for (int32_t y = 0; y < FaxH; ++y) {
      // Strip 2 covers rows 16 to 23, whose content is left open here; rows before and after it
      // must be intact.
      if (y / 8 != 2) {
        EXPECT_EQ(FaxRow(img, y), FaxRow(page, y)) << c.Name << ", row " << y;
      }
    }
    const TMetaValue rows = GlobalMetadata().GetMetaItem(SMetaDecodedRows);
    ASSERT_TRUE(std::holds_alternative<int64_t>(rows)) << c.Name;
    // The damaged strip may still contribute some rows to the count, so anything from 29 to 36 is
    // accepted, but not the full 37.
    EXPECT_GE(std::get<int64_t>(rows), FaxH - 8) << c.Name;
    EXPECT_LT(std::get<int64_t>(rows), FaxH) << c.Name;
  }
}

// ---------------------------------------------------------------------------
// Saving

class TiffRoundTrip : public testing::TestWithParam<TImageFormat> {};

TEST_P(TiffRoundTrip, WritableFormatsComeBackUnchanged) {
  TImageData src = Make(11, 6, GetParam());
  TImageGuard guard{src};
  TOptionScope options;
  // These settings keep pixels unchanged. JPEG (4) is left out as it is lossy, and 5 is the
  // bilevel-only Group 4 coding.
  for (int32_t compression : {0, 1, 2, 3}) {
    SetOption(ImagingTiffCompression, compression);
    TDynImageDataArray one{src}, back;
    TImagesGuard backGuard{back};
    ASSERT_TRUE(LoadAll(Save(one), back)) << compression;
    ASSERT_EQ(back.size(), 1u);
    // Without an extra-samples tag a gray + alpha page reads back as two-sample gray, RGBA as RGBA.
    // One float channel reads back as gray: three equal channels.
    TImageData expected;
    InitImage(expected);
    TImageGuard expectedGuard{expected};
    // Converts a clone, because src is needed unchanged for the next compression. For formats
    // other than single-channel float this relies on GrayFloatToRgb succeeding and leaving the
    // image as it is.
    ASSERT_TRUE(CloneImage(src, expected) && GrayFloatToRgb(expected));
    EXPECT_EQ(back[0].Format, expected.Format) << compression;
    EXPECT_EQ(PixelsOf(back[0]), PixelsOf(expected)) << compression;
    if (src.Palette) {
      for (int i = 0; i < 256; ++i) EXPECT_EQ(back[0].Palette[i], src.Palette[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, TiffRoundTrip,
                         testing::Values(ifIndex8, ifGray8, ifA8Gray8, ifGray16, ifGray32, ifA16Gray16, ifR8G8B8,
                                         ifA8R8G8B8, ifR16G16B16, ifA16R16G16B16, ifR32F, ifA32R32G32B32F, ifR16F,
                                         ifA16R16G16B16F, ifBinary));

// Saves with a setting that may not suit the pixel format and reads the compression really used
// from the loaded file. JPEG for palette, alpha or 16-bit images and Group 4 for gray end up as
// LZW, while a bilevel image with setting 1 gets Group 4 and with 0 stays uncompressed.
TEST(TiffSave, CompressionFallbacks) {
  struct {
    TImageFormat Format;
    int32_t Option;
    const char* Name;
  } cases[] = {{ifBinary, 1, "CCITT Group 4 Fax"}, {ifBinary, 0, "None"},      {ifA8R8G8B8, 4, "LZW"},
               {ifGray8, 5, "LZW"},                {ifR8G8B8, 4, "JPEG"},      {ifGray8, 3, "Deflate"},
               {ifR8G8B8, 2, "Packbits RLE"},      {ifIndex8, 4, "LZW"},       {ifGray16, 4, "LZW"},
               {ifR8G8B8, 9, "CCITT Group 4 Fax"}};
  TOptionScope options;
  for (auto& c : cases) {
    TImageData img = Make(16, 8, c.Format);
    TImageGuard guard{img};
    SetOption(ImagingTiffCompression, c.Option);
    TDynImageDataArray one{img}, back;
    TImagesGuard backGuard{back};
    Bytes file = Save(one);
    ASSERT_TRUE(LoadAll(file, back)) << GetFormatName(c.Format) << " " << c.Option;
    // Option 9 is brought down to 5 (CCITT G4), which an RGB image cannot use.
    std::string expect = c.Option == 9 ? "LZW" : c.Name;
    EXPECT_EQ(LoadedCompressionName(), expect) << GetFormatName(c.Format) << " " << c.Option;
  }
}

// Writes one multi-page file in pixels per centimetre and one single-page file in inches, then
// checks both. The for-saving metadata is global, so each Save has to come after its own settings
// and before the next ones.
TEST(TiffSave, ThreeDirectoriesShareTheFirstResolution) {
  TImageData a = Make(5, 4, ifR8G8B8), b = Make(6, 3, ifGray8), c = Make(2, 7, ifA8R8G8B8);
  TImageGuard ga{a}, gb{b}, gc{c};
  GlobalMetadata().ClearMetaItemsForSaving();
  GlobalMetadata().SetPhysicalPixelSize(ruDpcm, 40, 80, true, 0);
  TDynImageDataArray three{a, b, c}, back;
  TImagesGuard backGuard{back};
  Bytes file = Save(three);
  // Asks for inches, which TIFF codes as 2; the first file was saved without this item and is
  // expected to carry 3, centimetres.
  GlobalMetadata().SetMetaItemForSaving("TiffResolutionUnit", int64_t(2));
  GlobalMetadata().SetPhysicalPixelSize(ruDpi, 300, 300, true, 0);
  TDynImageDataArray one{a};
  Bytes inches = Save(one);
  GlobalMetadata().ClearMetaItemsForSaving();

  ASSERT_TRUE(LoadAll(file, back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(PixelsOf(back[1]), PixelsOf(b));
  // The resolution was set once, without regard to the page, yet each of the three pages must
  // report it under its own index.
  for (int32_t i = 0; i < 3; ++i) {
    double x, y;
    ASSERT_TRUE(GlobalMetadata().GetPhysicalPixelSize(ruDpcm, x, y, false, i)) << i;
    EXPECT_NEAR(x, 40, 1e-3);
    EXPECT_NEAR(y, 80, 1e-3);
  }
  // Has to be read before the second file is loaded, because both loads report the unit under the
  // same item name.
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("TiffResolutionUnit")), 3);
  TDynImageDataArray back2;
  TImagesGuard g2{back2};
  ASSERT_TRUE(LoadAll(inches, back2));
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("TiffResolutionUnit")), 2);
  double x, y;
  ASSERT_TRUE(GlobalMetadata().GetPhysicalPixelSize(ruDpi, x, y));
  EXPECT_NEAR(x, 300, 1e-3);
}

// Formats the writer does not store directly are converted on saving to one it does, such as
// R5G6B5 to 24-bit RGB and 64-bit gray to 32-bit. Only the resulting format is checked, as the
// conversion may change pixel values.
TEST(TiffSave, OtherFormatsAreConverted) {
  struct {
    TImageFormat From, To;
  } cases[] = {{ifR5G6B5, ifR8G8B8}, {ifA4R4G4B4, ifA8R8G8B8}, {ifB32G32R32F, ifA32R32G32B32F}, {ifGray64, ifGray32}};
  for (auto& c : cases) {
    TImageData img = Make(4, 4, c.From);
    TImageGuard guard{img};
    TDynImageDataArray one{img}, back;
    TImagesGuard backGuard{back};
    ASSERT_TRUE(LoadAll(Save(one), back)) << GetFormatName(c.From);
    EXPECT_EQ(back[0].Format, c.To) << GetFormatName(c.From);
  }
}

}  // namespace
