/*
 * Builds PNG, animated PNG, MNG and JNG streams byte by byte, or reads fixture files, runs them
 * through the engine's load and save calls and checks pixels, formats, metadata and chunk order. A
 * picture takes one path: rows get filter bytes, are deflated, become the body of an IDAT chunk
 * and follow the signature and IHDR in a memory stream. Saved files are taken apart again by
 * walking their chunks, so what was written can be checked apart from what loads back. Options and
 * GlobalMetadata are shared by the whole process: tests declare a TOptionScope before they set an
 * option, and they read metadata right after the load it belongs to.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/png.h"
#include "reference_decode.h"
#include "tests/engine/formats/format_test_util.h"

using namespace refdecode;

namespace {

using namespace formattest;

// ---------------------------------------------------------------------------
// Building PNG streams in memory

void Put32(Bytes& B, uint32_t V) {
  // PNG integers are stored most significant byte first: 0x01020304 is appended as 1, 2, 3, 4. The
  // shift counter has to be signed, because the loop ends when it drops from 0 to -8.
  for (int s = 24; s >= 0; s -= 8) B.push_back(uint8_t(V >> s));
}
void Put16(Bytes& B, uint16_t V) {
  B.push_back(uint8_t(V >> 8));
  B.push_back(uint8_t(V));
}

// Appends length, name, body and CRC. The length counts the body alone while the CRC covers name
// and body, which is why those two are joined in one buffer first. Name must have at least four
// characters, and four are read. An empty body is fine: IEND becomes 12 bytes, with a length of 0.
void Chunk(Bytes& Out, const char* Name, const Bytes& Body) {
  Put32(Out, uint32_t(Body.size()));
  Bytes typed(Name, Name + 4);
  typed.insert(typed.end(), Body.begin(), Body.end());
  Out.insert(Out.end(), typed.begin(), typed.end());
  Put32(Out, uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
}

Bytes Deflate(const Bytes& Raw) {
  // The size variable works both ways: compress reads it as the room in the buffer and leaves the
  // bytes used in it, so the buffer is cut to that afterwards. compressBound gives the worst case,
  // which covers data that grows when packed. The result is a zlib stream, the form IDAT and fdAT
  // hold.
  uLongf n = compressBound(uLong(Raw.size()));
  Bytes out(n);
  compress(out.data(), &n, Raw.data(), uLong(Raw.size()));
  out.resize(n);
  return out;
}

// Gives the 13-byte IHDR body: two 4-byte sizes, then depth, colour type, compression (fixed at
// 0), filter method and interlace. Nothing is checked, so the tests can also ask for illegal
// depths or enormous sizes.
Bytes Ihdr(uint32_t W, uint32_t H, uint8_t Depth, uint8_t Type, uint8_t Filter = 0, uint8_t Interlace = 0) {
  Bytes b;
  Put32(b, W);
  Put32(b, H);
  b.insert(b.end(), {Depth, Type, 0, Filter, Interlace});
  return b;
}

// Rows given without filter bytes; each gets filter type 0.
Bytes Unfiltered(const std::vector<Bytes>& Rows) {
  // The rows {1, 2} and {3, 4} become 0 1 2 0 3 4. Neither row length nor row count is compared
  // with a header, which lets a test deliver fewer rows than its IHDR declares.
  Bytes raw;
  for (const Bytes& r : Rows) {
    raw.push_back(0);
    raw.insert(raw.end(), r.begin(), r.end());
  }
  return raw;
}

const Bytes PngSig = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Extra chunks go between IHDR and IDAT in the order given, the place where PLTE, tRNS and pHYs
// have to stand to apply to the image data. IHDR comes straight after the signature and takes 25
// bytes (4 + 4 + 13 + 4), so without extras the IDAT body starts at 8 + 25 + 8 = 41; several tests
// rely on that offset.
Bytes SimplePng(const Bytes& Header, const std::vector<Bytes>& Rows, const std::vector<std::pair<const char*, Bytes>>& Extra = {}) {
  Bytes png = PngSig;
  Chunk(png, "IHDR", Header);
  for (auto& [name, body] : Extra) Chunk(png, name, body);
  Chunk(png, "IDAT", Deflate(Unfiltered(Rows)));
  Chunk(png, "IEND", {});
  return png;
}

// An EImagingError passes through to the caller, so tests of bad input need their own try block.
// The images that arrive belong to the caller.
bool LoadAll(const Bytes& Data, TDynImageDataArray& Images) {
  TMemoryStream s(Data);
  return LoadImagesFromStream(s, Images);
}

Bytes SaveAll(const std::string& Ext, const TDynImageDataArray& Images) {
  TMemoryStream s;
  EXPECT_TRUE(SaveImagesToStream(Ext, s, Images));
  return s.Data();
}

TImageData Make(int32_t W, int32_t H, TImageFormat Format) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, Format, img));
  // 37 is odd, so i * 37 alone runs through all 256 byte values and then repeats; the added i >> 3
  // shifts the next round by 32. Bytes 256 apart therefore differ, and rows that are swapped or
  // repeated are likely to show.
  for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t(i * 37 + (i >> 3));
  // MakeColor32 takes alpha first, then red, green and blue. Alpha falls from 255 at entry 0 to
  // 128 at entry 255, so a palette that loses its transparency on the way through a file does not
  // compare equal.
  if (img.Palette)
    for (int i = 0; i < 256; ++i) img.Palette[i] = MakeColor32(uint8_t(255 - i / 2), uint8_t(i), uint8_t(i * 3), uint8_t(i * 7));
  return img;
}

// Copies the bytes in memory order, which for colour formats is blue, green, red and then alpha.
// Expected lists in the tests are therefore written blue first, while PNG rows are written red
// first.
Bytes PixelsOf(const TImageData& Image) { return Bytes(Image.Bits, Image.Bits + Image.Size); }

// Chunk names in file order (after the 8-byte signature).
std::vector<std::string> ChunkNames(const Bytes& File) {
  std::vector<std::string> names;
  size_t i = 8;
  // The bound makes sure that length and name can be read. Each step adds 12 to the body length
  // for the length, name and CRC fields: an IHDR at 8 with 13 bytes of body leads to 8 + 25 = 33.
  while (i + 8 <= File.size()) {
    uint32_t len = (uint32_t(File[i]) << 24) | (uint32_t(File[i + 1]) << 16) | (uint32_t(File[i + 2]) << 8) | File[i + 3];
    names.emplace_back(File.begin() + ptrdiff_t(i + 4), File.begin() + ptrdiff_t(i + 8));
    i += 12 + size_t(len);
  }
  return names;
}

// Body of the first chunk called Name.
Bytes ChunkBody(const Bytes& File, const std::string& Name) {
  // Same walk as ChunkNames, stopping at the first match, so for an animation the fcTL of the
  // first frame is returned. An absent chunk and one with an empty body both give an empty result.
  // The file has to contain the whole chunk.
  size_t i = 8;
  while (i + 8 <= File.size()) {
    uint32_t len = (uint32_t(File[i]) << 24) | (uint32_t(File[i + 1]) << 16) | (uint32_t(File[i + 2]) << 8) | File[i + 3];
    if (std::string(File.begin() + ptrdiff_t(i + 4), File.begin() + ptrdiff_t(i + 8)) == Name)
      return Bytes(File.begin() + ptrdiff_t(i + 8), File.begin() + ptrdiff_t(i + 8 + len));
    i += 12 + size_t(len);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Fixtures against the reference decodes (PngSuite and others: ImageMagick
// at 16 bits; animated PNGs: Pillow's composed frames)

class PngReference : public testing::TestWithParam<TReference> {};

TEST_P(PngReference, MatchesReferenceDecode) {
  const TReference& r = GetParam();
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(LoadImagesFromFile(DataDir("png") + "/good/" + r.File, images)) << r.File;
  ASSERT_LT(size_t(r.Frame), images.size());
  const TImageData& img = images[size_t(r.Frame)];
  EXPECT_EQ(img.Width, r.Width);
  EXPECT_EQ(img.Height, r.Height);
  // The reference line decides the depth of the comparison: rgba16 hashes 16-bit samples, any
  // other kind 8-bit ones. Only a hash is stored, so a mismatch cannot show where the pixels
  // differ; DumpPam is there for that, and it runs only on failure because gtest evaluates
  // streamed operands only then.
  Bytes pixels = r.Kind == "rgba16" ? Rgba16(img) : Rgba8(img);
  EXPECT_EQ(Fnv1a64(pixels), r.Hash) << r.File << " frame " << r.Frame << ", decoded picture written to "
                                     << DumpPam(img, "png-" + r.File + "-" + std::to_string(r.Frame));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PngReference, testing::ValuesIn(ReadReferences("png", true)),
                         [](const testing::TestParamInfo<TReference>& i) {
                           // Test names may hold only letters, digits and underscores, and must be
                           // unique. The frame number separates the lines of one animation, and
                           // the loop replaces the rest: frame 0 of basn0g01.png becomes
                           // basn0g01_png_0. The uint8_t cast matters because isalnum must not get
                           // a negative value.
                           std::string n = i.param.File + "_" + std::to_string(i.param.Frame);
                           for (char& c : n)
                             if (!isalnum(uint8_t(c))) c = '_';
                           return n;
                         });

TEST(PngLoad, AnimationsKeepTheirFrameCount) {
  // The reference lists one line per composed frame; the default image left
  // out of the animation is not among them.
  std::map<std::string, size_t> frames;
  // Keeps the highest frame index plus one for each file, so lines for frames 0, 1 and 2 give 3,
  // whatever their order in the list.
  for (const TReference& r : ReadReferences("png", true)) frames[r.File] = std::max<size_t>(frames[r.File], size_t(r.Frame) + 1);
  for (const char* name : {"anim-mixed.png", "anim-default-out.png"}) {
    TDynImageDataArray images;
    TImagesGuard guard{images};
    ASSERT_TRUE(LoadImagesFromFile(DataDir("png") + "/good/" + name, images));
    EXPECT_EQ(images.size(), frames[name]) << name;
  }
  // The loop ended with the other file, so anim-mixed.png is loaded again before its loop count
  // and delay are read from GlobalMetadata. std::get throws if an item is absent or holds another
  // type, which also fails the test.
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(LoadImagesFromFile(DataDir("png") + "/good/anim-mixed.png", images));
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("AnimationLoops")), 2);
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("FrameDelay", 1)), 200);
}

// ---------------------------------------------------------------------------
// Pixel formats by colour type and depth

struct FormatCase {
  const char* File;
  TImageFormat Format;
};

class PngLoadFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(PngLoadFormat, PicksTheEngineFormat) {
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  ASSERT_TRUE(LoadImageFromFile(DataDir("png") + "/good/" + GetParam().File, img));
  EXPECT_EQ(img.Format, GetParam().Format) << GetParam().File << " loaded as " << GetFormatName(img.Format);
}

// PngSuite names carry colour type and depth: basn4a16 is type 4 at 16 bits. Gray of 2 or 4 bits
// widens to ifGray8, while 1-bit gray stays ifBinary. A tRNS chunk adds an alpha channel to gray
// and RGB pictures (the tbbn files), but a palette picture stays ifIndex8, since its palette can
// hold the alpha.
INSTANTIATE_TEST_SUITE_P(Table, PngLoadFormat,
                         testing::Values(FormatCase{"basn0g01.png", ifBinary}, FormatCase{"basn0g02.png", ifGray8},
                                         FormatCase{"basn0g04.png", ifGray8}, FormatCase{"basn0g16.png", ifGray16},
                                         FormatCase{"basn2c08.png", ifR8G8B8},
                                         FormatCase{"basn2c16.png", ifR16G16B16},
                                         FormatCase{"basn3p02.png", ifIndex8}, FormatCase{"basn4a08.png", ifA8Gray8},
                                         FormatCase{"basn4a16.png", ifA16Gray16},
                                         FormatCase{"basn6a08.png", ifA8R8G8B8},
                                         FormatCase{"basn6a16.png", ifA16R16G16B16},
                                         FormatCase{"tbbn0g04.png", ifA8Gray8},
                                         FormatCase{"tbbn2c16.png", ifA16R16G16B16},
                                         FormatCase{"tp1n3p08.png", ifIndex8}));

TEST(PngLoad, OneBitPaletteIsBinaryOnlyForBlackThenWhite) {
  const Bytes rows = {0xA0};  // pixels 1 0 1
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  TMemoryStream bw(SimplePng(Ihdr(3, 1, 1, 3), {rows}, {{"PLTE", {0, 0, 0, 255, 255, 255}}}));
  ASSERT_TRUE(LoadImageFromStream(bw, img));
  EXPECT_EQ(img.Format, ifBinary);
  // Three pixels fill only the top three bits of the byte, 101 in binary, so the mask leaves the
  // five padding bits out of the comparison.
  EXPECT_EQ(img.Bits[0] & 0xE0, 0xA0);

  // The same indices with red in place of white: the picture may no longer be reduced to black and
  // white, so it loads as one byte per pixel and keeps its palette.
  TMemoryStream other(SimplePng(Ihdr(3, 1, 1, 3), {rows}, {{"PLTE", {0, 0, 0, 255, 0, 0}}}));
  ASSERT_TRUE(LoadImageFromStream(other, img));
  EXPECT_EQ(img.Format, ifIndex8);
  EXPECT_EQ(PixelsOf(img), (Bytes{1, 0, 1}));
  EXPECT_EQ(img.Palette[1], MakeColor32(255, 255, 0, 0));
}

TEST(PngLoad, SubByteGrayIsScaled) {
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  // The high half of each byte is the left pixel, giving levels 15, 0, 7 and 15. Scaling 0..15 to
  // 0..255 multiplies by 17, so 7 becomes 119 and 15 becomes 255.
  TMemoryStream s(SimplePng(Ihdr(4, 1, 4, 0), {{0xF0, 0x7F}}));
  ASSERT_TRUE(LoadImageFromStream(s, img));
  EXPECT_EQ(img.Format, ifGray8);
  EXPECT_EQ(PixelsOf(img), (Bytes{255, 0, 119, 255}));
}

TEST(PngLoad, ColourKeyMakesOnlyThatColourTransparent) {
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  // For RGB pictures tRNS holds one 16-bit sample per channel even at 8 bits. The second pixel
  // differs from the key by one step of blue and the third has the same values in reverse order,
  // so a loose or channel-swapped comparison would clear too much. The matching pixel keeps its
  // colour and only gets alpha 0.
  Bytes trns;
  Put16(trns, 10);
  Put16(trns, 20);
  Put16(trns, 30);
  TMemoryStream s(SimplePng(Ihdr(3, 1, 8, 2), {{10, 20, 30, 10, 20, 31, 30, 20, 10}}, {{"tRNS", trns}}));
  ASSERT_TRUE(LoadImageFromStream(s, img));
  ASSERT_EQ(img.Format, ifA8R8G8B8);
  EXPECT_EQ(PixelsOf(img), (Bytes{30, 20, 10, 0, 31, 20, 10, 255, 10, 20, 30, 255}));
}

TEST(PngLoad, PhysicalSizeGoesToMetadata) {
  // The two axes differ so that a swap would show. The last byte, 1, says the counts are per
  // metre, hence they must come back unchanged when asked for in ruDpm.
  Bytes phys;
  Put32(phys, 3937);
  Put32(phys, 7874);
  phys.push_back(1);
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  TMemoryStream s(SimplePng(Ihdr(1, 1, 8, 0), {{7}}, {{"pHYs", phys}}));
  ASSERT_TRUE(LoadImageFromStream(s, img));
  double x, y;
  ASSERT_TRUE(GlobalMetadata().GetPhysicalPixelSize(ruDpm, x, y));
  EXPECT_NEAR(x, 3937, 0.01);
  EXPECT_NEAR(y, 7874, 0.01);
}

TEST(PngLoad, AllFiltersAndAdam7AgreeWithPlainRows) {
  // The same 8-bit RGBA picture written by our saver with each filter, and
  // built here interlaced: every variant decodes to the same pixels.
  TImageData src = Make(13, 11, ifA8R8G8B8);
  TImageGuard guard{src};
  TOptionScope options;
  for (int32_t filter = 0; filter <= 6; ++filter) {
    SetOption(ImagingPNGPreFilter, filter);
    TDynImageDataArray one{src};
    Bytes file = SaveAll("png", one);
    TDynImageDataArray back;
    TImagesGuard backGuard{back};
    ASSERT_TRUE(LoadAll(file, back)) << filter;
    EXPECT_EQ(PixelsOf(back[0]), PixelsOf(src)) << "filter " << filter;
  }

  // Adam7 by hand: pass images in order, filter type 0.
  static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1}, dx[7] = {8, 8, 4, 4, 2, 2, 1},
                   dy[7] = {8, 8, 8, 4, 4, 2, 2};
  Bytes raw;
  // Every pass is a small picture of its own, with a filter byte before each row. Pass 0 takes
  // columns 0 and 8 of rows 0 and 8: two rows of 1 + 2 * 4 = 9 bytes.
  for (int p = 0; p < 7; ++p)
    for (int y = y0[p]; y < src.Height; y += dy[p]) {
      // A pass without columns has no rows either, so not even a filter byte may be written for
      // it. With 13 columns each pass has some, as x0 is at most 4; the check starts to matter for
      // a source narrower than 5 pixels.
      if (x0[p] >= src.Width) break;
      raw.push_back(0);
      for (int x = x0[p]; x < src.Width; x += dx[p]) {
        const uint8_t* px = src.Bits + (size_t(y) * size_t(src.Width) + size_t(x)) * 4;
        // Memory holds blue, green, red, alpha, and the file needs red first.
        raw.insert(raw.end(), {px[2], px[1], px[0], px[3]});
      }
    }
  Bytes png = PngSig;
  Chunk(png, "IHDR", Ihdr(13, 11, 8, 6, 0, 1));
  Chunk(png, "IDAT", Deflate(raw));
  Chunk(png, "IEND", {});
  TDynImageDataArray back;
  TImagesGuard backGuard{back};
  ASSERT_TRUE(LoadAll(png, back));
  EXPECT_EQ(PixelsOf(back[0]), PixelsOf(src));
}

// ---------------------------------------------------------------------------
// Animated PNG

// Three frames of 4x2 after a default image outside the animation: frame 1
// fills the canvas red, frame 2 puts a half-transparent green pixel at (1,0)
// blending over, frame 3 (dispose previous) replaces (3,1) with blue.
Bytes ThreeFrameApng(bool DefaultInAnimation) {
  // Cuts the flat pixel list into H rows of W * 4 bytes before packing, so the list must hold at
  // least W * H * 4 values.
  auto rgba = [](uint32_t W, uint32_t H, std::initializer_list<uint8_t> Px) {
    std::vector<Bytes> rows;
    Bytes all(Px);
    for (uint32_t y = 0; y < H; ++y) rows.emplace_back(all.begin() + ptrdiff_t(y * W * 4), all.begin() + ptrdiff_t((y + 1) * W * 4));
    return Deflate(Unfiltered(rows));
  };
  // Builds the 26-byte frame control body. The delay is the fraction 1 / 10 of a second, which the
  // loader reports as 100 ms. Dispose 0 leaves the canvas as drawn and 2 restores what was there
  // before; blend 0 overwrites pixels and 1 mixes by alpha.
  auto fctl = [](uint32_t Seq, uint32_t W, uint32_t H, uint32_t X, uint32_t Y, uint8_t Dispose, uint8_t Blend) {
    Bytes b;
    Put32(b, Seq);
    Put32(b, W);
    Put32(b, H);
    Put32(b, X);
    Put32(b, Y);
    Put16(b, 1);
    Put16(b, 10);
    b.push_back(Dispose);
    b.push_back(Blend);
    return b;
  };
  Bytes red;
  for (int i = 0; i < 8; ++i) red.insert(red.end(), {255, 0, 0, 255});
  Bytes png = PngSig;
  Chunk(png, "IHDR", Ihdr(4, 2, 8, 6));
  Bytes actl;
  Put32(actl, 3);
  Put32(actl, 0);
  Chunk(png, "acTL", actl);
  // fcTL and fdAT chunks share one running number in file order, so both take it from this counter
  // and the calls below must stay in the order the chunks are written. With the default image
  // outside the animation the numbers run fcTL 0, fdAT 1, fcTL 2, fdAT 3 and so on; IDAT carries
  // none.
  uint32_t seq = 0;
  auto fdat = [&](const Bytes& Data) {
    Bytes b;
    Put32(b, seq++);
    b.insert(b.end(), Data.begin(), Data.end());
    return b;
  };
  Bytes gray(32, 128);
  // An fcTL before IDAT is what turns the default image into the first frame. Without it IDAT
  // holds a half-transparent gray picture that must not turn up among the composed frames, and the
  // red frame comes later as fdAT.
  if (DefaultInAnimation) Chunk(png, "fcTL", fctl(seq++, 4, 2, 0, 0, 0, 0));
  Chunk(png, "IDAT", DefaultInAnimation ? rgba(4, 2, {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                                                       255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255})
                                         : Deflate(Unfiltered({Bytes(16, 128), Bytes(16, 128)})));
  if (!DefaultInAnimation) {
    Chunk(png, "fcTL", fctl(seq++, 4, 2, 0, 0, 0, 0));
    Chunk(png, "fdAT", fdat(rgba(4, 2, {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                                       255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255})));
  }
  Chunk(png, "fcTL", fctl(seq++, 1, 1, 1, 0, 0, 1));
  Chunk(png, "fdAT", fdat(rgba(1, 1, {0, 255, 0, 128})));
  Chunk(png, "fcTL", fctl(seq++, 1, 1, 3, 1, 2, 0));
  Chunk(png, "fdAT", fdat(rgba(1, 1, {0, 0, 255, 255})));
  Chunk(png, "IEND", {});
  return png;
}

TPixel32 PixelAt(const TImageData& Img, int32_t X, int32_t Y) { return GetImagePixel32(Img, X, Y); }

TEST(PngAnimation, DefaultImageOutsideAnimationIsLeftOut) {
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(LoadAll(ThreeFrameApng(false), images));
  ASSERT_EQ(images.size(), 3u);
  for (const TImageData& img : images) {
    EXPECT_EQ(img.Width, 4);
    EXPECT_EQ(img.Height, 2);
  }
  EXPECT_EQ(PixelAt(images[0], 1, 0), MakeColor32(255, 255, 0, 0));
  // Green with alpha 128 over opaque red gives green 255 * 128 / 255 = 128 and red 255 * 127 / 255
  // = 127, with full alpha. The tolerance of 2 leaves room for rounding.
  TPixel32 blended = PixelAt(images[1], 1, 0);
  EXPECT_EQ(blended.A, 255);
  EXPECT_NEAR(blended.G, 128, 2);
  EXPECT_NEAR(blended.R, 127, 2);
  EXPECT_EQ(PixelAt(images[2], 3, 1), MakeColor32(255, 0, 0, 255));
  // The second frame had dispose 0, so its pixel has to be still there under the third one.
  EXPECT_EQ(PixelAt(images[2], 1, 0), blended);
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("FrameDelay", 0)), 100);

  // With animation loading off nothing is composed: the default image comes first, then the three
  // frames at their stored sizes. That makes raw[2] the second frame, a single pixel.
  TOptionScope options;
  SetOption(ImagingPNGLoadAnimated, 0);
  TDynImageDataArray raw;
  TImagesGuard rawGuard{raw};
  ASSERT_TRUE(LoadAll(ThreeFrameApng(false), raw));
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(raw[0].Format, ifA8R8G8B8);
  EXPECT_EQ(raw[2].Width, 1);
}

TEST(PngAnimation, DisposeAndBlendOperations) {
  // Frame 3 of the animation above disposes to the previous picture, so a
  // fourth frame drawn after it would see (3,1) red again; check via a file
  // with the default image in the animation.
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(LoadAll(ThreeFrameApng(true), images));
  // Three again rather than four, because here the IDAT picture is itself the first frame. The
  // last frame still shows its blue pixel: its dispose operation applies after the frame is shown,
  // not to its own picture.
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(PixelAt(images[0], 3, 1), MakeColor32(255, 255, 0, 0));
  EXPECT_EQ(PixelAt(images[2], 3, 1), MakeColor32(255, 0, 0, 255));
}

TEST(PngAnimation, FramesOutsideTheCanvasAreClipped) {
  Bytes png = PngSig;
  Chunk(png, "IHDR", Ihdr(2, 2, 8, 0));
  Bytes actl;
  Put32(actl, 3);
  Put32(actl, 0);
  Chunk(png, "acTL", actl);
  auto fctl = [](uint32_t Seq, uint32_t W, uint32_t H, uint32_t X, uint32_t Y) {
    Bytes b;
    for (uint32_t v : {Seq, W, H, X, Y}) Put32(b, v);
    b.insert(b.end(), {0, 1, 0, 10, 0, 0});
    return b;
  };
  Chunk(png, "fcTL", fctl(0, 2, 2, 0, 0));
  Chunk(png, "IDAT", Deflate(Unfiltered({{1, 2}, {3, 4}})));
  // Both frames are 3 x 3 and start at row 1. At x = 1 only the canvas pixel (1,1) is covered, so
  // 1 2 3 4 turns into 1 2 3 9. The other offset lies far to the right, or at -16 if read as a
  // signed number; the test accepts that frame being kept or dropped, hence the check for at least
  // two images.
  for (uint32_t x : {1u, 0xFFFFFFF0u}) {
    Chunk(png, "fcTL", fctl(1, 3, 3, x, 1));
    Bytes data;
    Put32(data, 2);
    Bytes d = Deflate(Unfiltered({{9, 9, 9}, {9, 9, 9}, {9, 9, 9}}));
    data.insert(data.end(), d.begin(), d.end());
    Chunk(png, "fdAT", data);
  }
  Chunk(png, "IEND", {});
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(LoadAll(png, images));
  ASSERT_GE(images.size(), 2u);
  EXPECT_EQ(PixelsOf(images[1]), (Bytes{1, 2, 3, 9}));
}

// ---------------------------------------------------------------------------
// Bad input

TEST(PngBad, TruncatedChunkNamesTheChunk) {
  Bytes png = SimplePng(Ihdr(8, 8, 8, 0), std::vector<Bytes>(8, Bytes(8, 5)));
  // Cut into the IDAT body.
  TImageData img;
  InitImage(img);
  // Keeps the signature (8), the whole IHDR chunk (25), the length and name of IDAT (8) and two
  // bytes of its body. Those two are only the zlib header, so not a single row can be decoded and
  // an error is due instead of a partial picture.
  TMemoryStream s(Bytes(png.begin(), png.begin() + 8 + 25 + 8 + 2));
  try {
    LoadImageFromStream(s, img);
    FAIL() << "no error";
  } catch (const EImagingError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("Error when reading IDAT chunk data. File may be corrupted."));
  }
  EXPECT_FALSE(TestImage(img));
}

// A file cut inside or after its image data shows the rows that arrived,
// the rest zero, and says how many came; a whole file says nothing.
TEST(PngLoad, FileCutShortKeepsTheRowsThatArrived) {
  std::vector<Bytes> rows;
  // A fixed seed gives the same noise in every run. Noise hardly compresses, so the 32 * 49 = 1568
  // raw bytes take about as much room in the file, and a cut at a given byte loses a matching
  // share of rows. The top byte is used because the low bits of such a generator repeat quickly.
  uint32_t seed = 7;
  for (int y = 0; y < 32; ++y) {
    Bytes row(48);
    for (uint8_t& b : row) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);  // incompressible
    rows.push_back(row);
  }
  const Bytes png = SimplePng(Ihdr(16, 32, 8, 2), rows);
  const size_t idatEnd = png.size() - 12;  // IEND follows the single IDAT
  struct Case {
    size_t Keep;
    bool Partial;
  };
  // Losing only IEND does not count as partial, since all the image data is there. In the last
  // case 800 bytes of the IDAT body remain, enough for roughly 16 rows of 49 bytes.
  const Case cases[] = {{png.size(), false}, {idatEnd, false}, {idatEnd - 300, true}, {8 + 25 + 8 + 800, true}};
  for (const Case& c : cases) {
    TDynImageDataArray images;
    TImagesGuard guard{images};
    // Removes any row count from an earlier load, because the complete cases expect to find none.
    GlobalMetadata().ClearMetaItems();
    ASSERT_TRUE(LoadAll(Bytes(png.begin(), png.begin() + ptrdiff_t(c.Keep)), images)) << c.Keep;
    ASSERT_EQ(images.size(), 1u);
    const TImageData& img = images[0];
    TMetaValue decoded = GlobalMetadata().GetMetaItem(SMetaDecodedRows, 0);
    // The pointer is null if the item is absent or not an integer. It points into the local
    // variable above, which therefore has to outlive it.
    const int64_t* n = std::get_if<int64_t>(&decoded);
    int64_t complete = 32;
    if (c.Partial) {
      ASSERT_NE(n, nullptr) << c.Keep;
      complete = *n;
      EXPECT_GT(complete, 0);
      EXPECT_LT(complete, 32);
    } else {
      EXPECT_EQ(n, nullptr) << c.Keep;
    }
    for (int64_t y = 0; y < 32; ++y)
      for (int x = 0; x < 16; ++x) {
        const uint8_t* px = img.Bits + (y * 16 + x) * 3;
        const uint8_t* want = rows[size_t(y)].data() + x * 3;
        // The count reported by the loader sets the border: rows before it must match exactly and
        // rows from there on must be zero, so a half-decoded row would fail on either side.
        if (y < complete)
          ASSERT_TRUE(px[0] == want[2] && px[1] == want[1] && px[2] == want[0]) << c.Keep << " row " << y;
        else
          ASSERT_TRUE(px[0] == 0 && px[1] == 0 && px[2] == 0) << c.Keep << " row " << y;
      }
  }
}

TEST(PngBad, BrokenFilesFailCleanly) {
  std::vector<Bytes> rows(4, Bytes(4, 9));
  Bytes corrupt = SimplePng(Ihdr(4, 4, 8, 0), rows);
  // Skips the 2-byte zlib header and flips the first byte of the packed data itself.
  corrupt[8 + 25 + 8 + 2] ^= 0xFF;  // first bytes of the deflate stream
  Bytes badFilter = PngSig;
  Chunk(badFilter, "IHDR", Ihdr(1, 1, 8, 0));
  // Filter type 7 on the only row; PNG defines types 0 to 4.
  Chunk(badFilter, "IDAT", Deflate({7, 1}));
  Chunk(badFilter, "IEND", {});
  Bytes noData = PngSig;
  Chunk(noData, "IHDR", Ihdr(4, 4, 8, 0));
  Chunk(noData, "IEND", {});
  Bytes huge = PngSig;
  // The largest size a PNG header may state. At four bytes a pixel the total is just under 2^64,
  // which no longer fits a signed 64-bit number.
  Chunk(huge, "IHDR", Ihdr(0x7FFFFFFF, 0x7FFFFFFF, 8, 6));
  Chunk(huge, "IDAT", Deflate(Bytes(100, 0)));
  Chunk(huge, "IEND", {});
  Bytes bigButThin = PngSig;  // fits in 32 bits but not in what the data can hold
  Chunk(bigButThin, "IHDR", Ihdr(20000, 20000, 8, 0));
  Chunk(bigButThin, "IDAT", Deflate(Bytes(100, 0)));
  Chunk(bigButThin, "IEND", {});
  Bytes badDepth = SimplePng(Ihdr(1, 1, 3, 2), {{1}});
  Bytes noPalette = SimplePng(Ihdr(1, 1, 8, 3), {{0}});
  // Two of four rows in a complete deflate stream: 10 bytes where 20 are due. Unlike a file that
  // is cut short, this one is refused.
  Bytes shortData = SimplePng(Ihdr(4, 4, 8, 0), {rows[0], rows[1]});
  // Returning false and throwing EImagingError both count as a refusal, but no image may be left
  // in the array.
  for (const Bytes* file : {&corrupt, &badFilter, &noData, &huge, &bigButThin, &badDepth, &noPalette, &shortData}) {
    TDynImageDataArray images;
    bool ok = true;
    try {
      ok = LoadAll(*file, images);
    } catch (const EImagingError&) {
      ok = false;
    }
    EXPECT_FALSE(ok) << (file - &corrupt);
    EXPECT_TRUE(images.empty());
  }
}

TEST(PngBad, WrongCrcIsNotChecked) {
  Bytes png = SimplePng(Ihdr(1, 1, 8, 0), {{42}});
  // Signature, length and name, and the 13-byte body put the first CRC byte at 29.
  png[8 + 8 + 13] ^= 0x55;  // IHDR CRC
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  TMemoryStream s(png);
  ASSERT_TRUE(LoadImageFromStream(s, img));
  EXPECT_EQ(img.Bits[0], 42);
}

TEST(PngBad, EveryPrefixFailsOrLoads) {
  for (const char* name : {"basi6a16.png", "anim-mixed.png", "alpha-deflate.jng"}) {
    Bytes file = ReadFile(DataDir("png") + "/good/" + name);
    // Starts with an empty stream. A false result, an EImagingError or a load that gives valid
    // images are all accepted; any other exception fails the test. The array is freed after the
    // try block so that this happens on each of these ways out.
    for (size_t n = 0; n < file.size(); n += 7) {
      TDynImageDataArray images;
      TMemoryStream s(Bytes(file.begin(), file.begin() + ptrdiff_t(n)));
      try {
        if (LoadImagesFromStream(s, images)) {
          EXPECT_TRUE(TestImagesInArray(images));
        }
      } catch (const EImagingError&) {
      }
      FreeImagesInArray(images);
    }
  }
}

// ---------------------------------------------------------------------------
// Saving

class PngRoundTrip : public testing::TestWithParam<TImageFormat> {};

TEST_P(PngRoundTrip, WritableFormatsComeBackUnchanged) {
  TImageData src = Make(9, 5, GetParam());
  TImageGuard guard{src};
  TOptionScope options;
  for (int32_t filter : {0, 5, 6}) {
    SetOption(ImagingPNGPreFilter, filter);
    TDynImageDataArray one{src};
    TDynImageDataArray back;
    TImagesGuard backGuard{back};
    ASSERT_TRUE(LoadAll(SaveAll("png", one), back));
    ASSERT_EQ(back.size(), 1u);
    // PNG has one sample order, so the two blue-first 16-bit formats come back as their red-first
    // partners. Their raw bytes then differ from the source, and only the Rgba8 comparison, which
    // goes by channel, applies to them.
    TImageFormat expect = GetParam() == ifB16G16R16       ? ifR16G16B16
                          : GetParam() == ifA16B16G16R16 ? ifA16R16G16B16
                                                          : GetParam();
    ASSERT_EQ(back[0].Format, expect);
    if (GetParam() == expect) {
      EXPECT_EQ(PixelsOf(back[0]), PixelsOf(src));
    }
    EXPECT_EQ(Rgba8(back[0]), Rgba8(src));
    if (src.Palette) {
      for (int i = 0; i < 256; ++i) EXPECT_EQ(back[0].Palette[i], src.Palette[i]) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, PngRoundTrip,
                         testing::Values(ifIndex8, ifGray8, ifA8Gray8, ifGray16, ifA16Gray16, ifR8G8B8, ifA8R8G8B8,
                                         ifR16G16B16, ifA16R16G16B16, ifB16G16R16, ifA16B16G16R16, ifBinary));

TEST(PngSave, SeveralImagesMakeAnAnimationOnTheLargestCanvas) {
  TImageData a = Make(40, 40, ifA8R8G8B8), b = Make(60, 20, ifR8G8B8);
  TImageGuard ga{a}, gb{b};
  // Items set for saving stay in the global store, so they are cleared before this test sets its
  // own and again after the save; otherwise the delay and loop count could end up in files saved
  // by later tests.
  GlobalMetadata().ClearMetaItemsForSaving();
  GlobalMetadata().SetMetaItemForSaving("FrameDelay", int64_t(250), 1);
  GlobalMetadata().SetMetaItemForSaving("AnimationLoops", int64_t(3));
  TDynImageDataArray both{a, b};
  Bytes file = SaveAll("png", both);
  GlobalMetadata().ClearMetaItemsForSaving();
  EXPECT_THAT(ChunkNames(file), testing::ElementsAre("IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "IEND"));
  // This is the first frame's fcTL. Its delay follows five 4-byte fields: numerator in bytes 20
  // and 21, denominator in 22 and 23.
  Bytes fc2 = ChunkBody(file, "fcTL");
  EXPECT_EQ(fc2[21], 1);  // first frame: no delay stored, a third of a second
  EXPECT_EQ(fc2[23], 3);

  TDynImageDataArray back;
  TImagesGuard guard{back};
  ASSERT_TRUE(LoadAll(file, back));
  ASSERT_EQ(back.size(), 2u);
  // Width and height are maximised separately: 40 x 40 and 60 x 20 give a canvas of 60 x 40,
  // larger than either image. The point (45,5) is on the canvas but outside the first image, so it
  // must be transparent.
  EXPECT_EQ(back[0].Width, 60);
  EXPECT_EQ(back[0].Height, 40);
  EXPECT_EQ(PixelAt(back[0], 39, 39), PixelAt(a, 39, 39));
  EXPECT_EQ(PixelAt(back[0], 45, 5).A, 0);
  EXPECT_EQ(PixelAt(back[1], 59, 19), PixelAt(b, 59, 19));
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("FrameDelay", 1)), 250);
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("AnimationLoops")), 3);
}

TEST(PngSave, OptionsOutOfRangeAreReset) {
  auto* png = FindFormatByClass<TPNGFileFormat>();
  auto* jng = FindFormatByClass<TJNGFileFormat>();
  ASSERT_TRUE(png && jng);
  TOptionScope options;
  SetOption(ImagingPNGPreFilter, 9);
  SetOption(ImagingPNGCompressLevel, 12);
  SetOption(ImagingJNGQuality, 0);
  png->CheckOptionsValidity();
  jng->CheckOptionsValidity();
  // A value out of range is replaced by a fixed setting, not by the nearest limit: quality 0 turns
  // into 90.
  EXPECT_EQ(GetOption(ImagingPNGPreFilter), 5);
  EXPECT_EQ(GetOption(ImagingPNGCompressLevel), 5);
  EXPECT_EQ(GetOption(ImagingJNGQuality), 90);
}

TEST(PngSave, PhysicalSizeIsWrittenPerMetre) {
  TImageData img = Make(2, 2, ifGray8);
  TImageGuard guard{img};
  GlobalMetadata().ClearMetaItemsForSaving();
  // 254 dots per inch are 254 / 0.0254 = 10000 per metre, which is 0x2710 in the chunk.
  GlobalMetadata().SetPhysicalPixelSize(ruDpi, 254, 254, true);
  TDynImageDataArray one{img};
  Bytes file = SaveAll("png", one);
  GlobalMetadata().ClearMetaItemsForSaving();
  EXPECT_EQ(ChunkBody(file, "pHYs"), (Bytes{0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10, 1}));
}

// ---------------------------------------------------------------------------
// MNG and JNG

TEST(MngLoad, WithoutImagesGivesOneBlankOfTheFrameSize) {
  Bytes mng = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes mhdr;
  // Seven 4-byte fields, 28 bytes in all, with width and height first.
  for (uint32_t v : {100u, 50u, 0u, 0u, 0u, 0u, 1u}) Put32(mhdr, v);
  Chunk(mng, "MHDR", mhdr);
  Chunk(mng, "MEND", {});
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(LoadAll(mng, images));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].Width, 100);
  EXPECT_EQ(images[0].Height, 50);
}

TEST(MngLoad, IntrapixelDifferencingIsUndone) {
  Bytes mng = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes mhdr;
  for (uint32_t v : {2u, 1u, 0u, 0u, 0u, 0u, 1u}) Put32(mhdr, v);
  Chunk(mng, "MHDR", mhdr);
  // Filter method 64 marks the differencing. The sums wrap at 256: blue is stored as 50 - 100 =
  // 206, and 206 + 100 = 306 gives 50 again. In the second pixel red is 5 + 250 = 255 and blue 7 +
  // 250 = 257, which wraps to 1.
  Chunk(mng, "IHDR", Ihdr(2, 1, 8, 2, 64));
  // Stored: red - green, green, blue - green.
  Chunk(mng, "IDAT", Deflate(Unfiltered({{uint8_t(200 - 100), 100, uint8_t(50 - 100), 5, 250, 7}})));
  Chunk(mng, "IEND", {});
  Chunk(mng, "MEND", {});
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(LoadAll(mng, images));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(PixelsOf(images[0]), (Bytes{50, 100, 200, 1, 250, 255}));
}

TEST(MngSave, EveryImageEmbeddedAndReadBack) {
  TImageData a = Make(5, 3, ifGray8), b = Make(7, 2, ifA8R8G8B8);
  TImageGuard ga{a}, gb{b};
  TDynImageDataArray both{a, b};
  Bytes file = SaveAll("mng", both);
  Bytes mhdr = ChunkBody(file, "MHDR");
  ASSERT_EQ(mhdr.size(), 28u);
  // These are the low bytes of big-endian fields: width 7 comes from the second image and height 3
  // from the first, then the frame count.
  EXPECT_EQ(mhdr[3], 7);
  EXPECT_EQ(mhdr[7], 3);
  EXPECT_EQ(mhdr[19], 2);
  EXPECT_EQ(mhdr[26] * 256 + mhdr[27], 473);
  TDynImageDataArray back;
  TImagesGuard guard{back};
  ASSERT_TRUE(LoadAll(file, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(PixelsOf(back[0]), PixelsOf(a));
  EXPECT_EQ(PixelsOf(back[1]), PixelsOf(b));

  TOptionScope options;
  // The pictures are now stored as JPEG data, so pixels are no longer compared, only the image
  // count and that the second image still has its alpha channel.
  SetOption(ImagingMNGLossyCompression, 1);
  Bytes lossy = SaveAll("mng", both);
  EXPECT_THAT(ChunkNames(lossy), testing::Contains("JDAT"));
  TDynImageDataArray back2;
  TImagesGuard guard2{back2};
  ASSERT_TRUE(LoadAll(lossy, back2));
  ASSERT_EQ(back2.size(), 2u);
  EXPECT_EQ(back2[1].Format, ifA8R8G8B8);
}

TEST(JngLoad, DeflatedAlphaBecomesTheAlphaChannel) {
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  ASSERT_TRUE(LoadImageFromFile(DataDir("png") + "/good/alpha-deflate.jng", img));
  // The four columns sampled below expect 0, 60, 240 and, since 12 * 27 = 324 is over the limit,
  // 255.
  EXPECT_EQ(img.Format, ifA8R8G8B8);
  // The alpha ramp of the source: 12 per column, clamped.
  for (int x : {0, 5, 20, 27}) EXPECT_EQ(PixelAt(img, x, 3).A, std::min(255, 12 * x)) << x;
}

TEST(JngSave, GrayWithAlphaUsesColourType12AndDeflatedAlpha) {
  GlobalMetadata().ClearMetaItemsForSaving();
  TImageData img = Make(6, 4, ifA8Gray8);
  TImageGuard guard{img};
  TDynImageDataArray one{img};
  Bytes file = SaveAll("jng", one);
  Bytes jhdr = ChunkBody(file, "JHDR");
  ASSERT_EQ(jhdr.size(), 16u);
  // Colour type 12 is gray with alpha, followed at 12 and 13 by the alpha depth and its
  // compression, where 0 means deflate and 8 JPEG.
  EXPECT_EQ(jhdr[8], 12);
  EXPECT_EQ(jhdr[12], 8);
  EXPECT_EQ(jhdr[13], 0);
  EXPECT_THAT(ChunkNames(file), testing::ElementsAre("JHDR", "JDAT", "IDAT", "IEND"));
  TImageData back;
  InitImage(back);
  TImageGuard backGuard{back};
  TMemoryStream s(file);
  ASSERT_TRUE(LoadImageFromStream(s, back));
  ASSERT_EQ(back.Format, ifA8Gray8);
  // Each pixel is a gray byte and then an alpha byte. Only the alpha is compared exactly, because
  // deflate keeps it intact while the gray went through JPEG.
  for (int32_t i = 0; i < 24; ++i) EXPECT_EQ(back.Bits[2 * i + 1], img.Bits[2 * i + 1]) << i;

  TOptionScope options;
  SetOption(ImagingJNGLossyAlpha, 1);
  SetOption(ImagingJNGProgressive, 1);
  Bytes lossy = SaveAll("jng", one);
  EXPECT_THAT(ChunkNames(lossy), testing::ElementsAre("JHDR", "JDAT", "JDAA", "IEND"));
  // Byte 11 is the interlace field, where 8 stands for progressive JPEG.
  EXPECT_EQ(ChunkBody(lossy, "JHDR")[11], 8);
  EXPECT_EQ(ChunkBody(lossy, "JHDR")[13], 8);
  TMemoryStream s2(lossy);
  ASSERT_TRUE(LoadImageFromStream(s2, back));
  EXPECT_EQ(back.Format, ifA8Gray8);
}

}  // namespace
