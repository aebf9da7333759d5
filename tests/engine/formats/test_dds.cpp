/*
 * Checks reading and writing of DDS textures, mostly on files put together in memory: a header
 * description with defaults is turned into bytes, loaded through a memory stream, and the
 * resulting images are compared byte by byte with expected pixels. Fixture files on disk are
 * compared with stored decodes within a tolerance. The writer is tested by reading header fields
 * back at fixed offsets and by loading the saved bytes again. Options and metadata are global and
 * describe the last load, so tests query them right after the load they belong to.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/dds.h"
#include "reference_decode.h"
#include "tests/engine/formats/format_test_util.h"

using namespace refdecode;

namespace {

using namespace formattest;

// ---------------------------------------------------------------------------
// Building DDS files from the header layout

constexpr uint32_t FourCC(const char* S) {
  // The first character lands in the lowest byte, so a little-endian store puts the letters into
  // the file in reading order: "DDS " is 0x20534444. Going through uint8_t keeps a negative char
  // from spreading its sign into the higher bytes. Four characters are read without looking for a
  // terminator.
  return uint32_t(uint8_t(S[0])) | uint32_t(uint8_t(S[1])) << 8 | uint32_t(uint8_t(S[2])) << 16 |
         uint32_t(uint8_t(S[3])) << 24;
}

// memcpy allows offsets that are not aligned for uint32_t. The value goes in with the host's byte
// order, which is the file's order on a little-endian machine. Offset + 4 must lie within the
// buffer, as nothing checks it.
void Put32(Bytes& B, size_t Offset, uint32_t V) { std::memcpy(B.data() + Offset, &V, 4); }
uint32_t Get32(const Bytes& B, size_t Offset) {
  uint32_t v;
  std::memcpy(&v, B.data() + Offset, 4);
  return v;
}

// Description of a file to build. The defaults give a 1 x 1 picture of 32-bit ARGB without pitch,
// mip levels or extension header, so a test sets just the fields it is about. Nothing checks that
// the fields agree with one another or with Data, which is what makes contradictory headers
// possible.
struct TDds {
  // Further bits used by the tests: 0x8 pitch, 0x20000 mip count, 0x80000 linear size, 0x800000
  // depth.
  uint32_t Flags = 0x1007;  // caps, height, width, pixel format
  uint32_t Width = 1, Height = 1;
  // Bytes per row or bytes of the top level, depending on which of the flags 0x8 and 0x80000 is
  // set.
  uint32_t PitchOrLinear = 0;
  uint32_t Depth = 0;
  uint32_t MipMaps = 0;
  uint32_t PFFlags = 0x41;  // RGB with alpha
  // Holds four letters or a plain format number such as 36; it counts when PFFlags has bit 4.
  uint32_t Code = 0;
  uint32_t BitCount = 32;
  uint32_t R = 0xFF0000, G = 0xFF00, B = 0xFF, A = 0xFF000000;
  uint32_t Caps = 0x1000;
  // 0x200 marks a cube map, the six bits of 0xFC00 name its faces, and 0x200000 marks a volume.
  uint32_t Caps2 = 0;
  // Makes Build ignore PFFlags and Code and add the 20-byte extension header, which carries the
  // four fields below.
  bool DX10 = false;
  uint32_t Dxgi = 0, ArraySize = 1, Misc = 0, AlphaMode = 0;
  Bytes Data;

  // The signature takes 4 bytes and the header 124, so the offsets here count from the start of
  // the file and are 4 larger than those within the header. Data is appended as it is, whether or
  // not it matches the stated sizes.
  Bytes Build() const {
    Bytes b(128, 0);
    Put32(b, 0, FourCC("DDS "));
    Put32(b, 4, 124);
    Put32(b, 8, Flags);
    Put32(b, 12, Height);
    Put32(b, 16, Width);
    Put32(b, 20, PitchOrLinear);
    Put32(b, 24, Depth);
    Put32(b, 28, MipMaps);
    // Size of the pixel format block, which starts here and runs up to the last mask.
    Put32(b, 76, 32);
    Put32(b, 80, DX10 ? 4 : PFFlags);
    Put32(b, 84, DX10 ? FourCC("DX10") : Code);
    Put32(b, 88, BitCount);
    Put32(b, 92, R);
    Put32(b, 96, G);
    Put32(b, 100, B);
    Put32(b, 104, A);
    Put32(b, 108, Caps);
    Put32(b, 112, Caps2);
    if (DX10) {
      Bytes ext(20, 0);
      Put32(ext, 0, Dxgi);
      // Resource dimension 3 is a two-dimensional texture.
      Put32(ext, 4, 3);
      Put32(ext, 8, Misc);
      Put32(ext, 12, ArraySize);
      Put32(ext, 16, AlphaMode);
      b.insert(b.end(), ext.begin(), ext.end());
    }
    b.insert(b.end(), Data.begin(), Data.end());
    return b;
  }
};

// Byte i of the data is i * 7 + 3, so every offset has its own value.
Bytes Ramp(size_t Count) {
  // The cast wraps at 256. As 7 is odd, 256 neighbouring bytes all differ, and the pattern repeats
  // after that. A value depends on its offset alone, so a shorter ramp is the beginning of a
  // longer one; tests rely on this to rebuild the expected pixels.
  Bytes b(Count);
  for (size_t i = 0; i < Count; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

// Hands back the loader's result without asserting it, because several tests expect a failure.
bool Load(const Bytes& Data, TDynImageDataArray& Images) {
  TMemoryStream s(Data);
  return LoadImagesFromStream(s, Images);
}

// A failed save is recorded but does not stop the caller, which then gets whatever bytes reached
// the stream.
Bytes Save(const TDynImageDataArray& Images) {
  TMemoryStream s;
  EXPECT_TRUE(SaveImagesToStream("dds", s, Images));
  return s.Data();
}

Bytes PixelsOf(const TImageData& Image) { return Bytes(Image.Bits, Image.Bits + Image.Size); }

// Builds an image with a repeatable byte pattern; Seed tells images of equal size apart. The
// caller takes over the pixel memory, here by putting the image into a guarded array.
TImageData Make(int32_t W, int32_t H, TImageFormat Format, uint8_t Seed = 1) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, Format, img));
  // Fills raw bytes over the whole Size, whatever the layout, so block and float formats get
  // arbitrary bit patterns. Round trips must therefore keep the bytes and not just similar
  // colours.
  for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t(i * 13 + Seed);
  return img;
}

// ---------------------------------------------------------------------------
// Files of ImageMagick and Pillow against their own decodes

struct TDdsReference {
  // One line of reference.txt, describing a single image of a fixture. A file with several images
  // has a line for each image that is compared.
  std::string File;
  // Width and Height are those of the reference picture, Tolerance is the largest difference
  // allowed in a channel, and Count is the number of images the whole file must yield.
  int32_t Image, Width, Height, Tolerance, Count;
};

// Runs while the parameterized tests are being set up, and again in the test that cuts fixtures
// short. If the list cannot be opened the result is empty, and there are no cases to run.
std::vector<TDdsReference> DdsReferences() {
  std::vector<TDdsReference> out;
  std::ifstream in(DataDir("dds") + "/reference.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    TDdsReference r;
    std::string size;
    s >> r.File >> r.Image >> size >> r.Tolerance >> r.Count;
    // Width and height form one token such as 64x32, so they are split here and not by the stream.
    std::sscanf(size.c_str(), "%dx%d", &r.Width, &r.Height);
    out.push_back(r);
  }
  return out;
}

class DdsReference : public testing::TestWithParam<TDdsReference> {};

TEST_P(DdsReference, MatchesTheToolsDecode) {
  const TDdsReference& r = GetParam();
  TDynImageDataArray images;
  // Declared after the array it refers to, so it is destroyed first, while the array still exists.
  // It also covers the early returns of the ASSERT macros.
  TImagesGuard guard{images};
  ASSERT_TRUE(LoadImagesFromFile(DataDir("dds") + "/good/" + r.File, images)) << r.File;
  ASSERT_EQ(images.size(), size_t(r.Count));
  const TImageData& img = images[size_t(r.Image)];
  // Block formats keep their whole blocks; the picture is the top left part.
  ASSERT_GE(img.Width, r.Width);
  ASSERT_GE(img.Height, r.Height);
  // Padding to whole 4 x 4 blocks adds at most 3 columns.
  EXPECT_LT(img.Width, r.Width + 4);
  const Bytes ours = Rgba8(img);
  const Bytes ref = ReadFile(DataDir("dds") + "/good/" + r.File + "." + std::to_string(r.Image) + ".rgba");
  // Must hold before the loop below, which indexes the reference by the listed size.
  ASSERT_EQ(ref.size(), size_t(r.Width) * size_t(r.Height) * 4);
  int worst = 0;
  // The two buffers have different row lengths: with 8 loaded and 6 listed columns, row 1 starts
  // at byte 32 in ours and at byte 24 in the reference. The padding columns are not compared.
  for (int32_t y = 0; y < r.Height; ++y)
    for (int32_t x = 0; x < r.Width * 4; ++x)
      worst = std::max(worst, std::abs(int(ours[(size_t(y) * size_t(img.Width)) * 4 + size_t(x)]) -
                                       int(ref[size_t(y) * size_t(r.Width) * 4 + size_t(x)])));
  // The streamed operands are evaluated just when the check fails, so the picture is dumped for
  // failures and passing runs write nothing.
  EXPECT_LE(worst, r.Tolerance) << r.File << " image " << r.Image << ", decoded picture written to "
                                << DumpPam(img, "dds-" + r.File + "-" + std::to_string(r.Image));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DdsReference, testing::ValuesIn(DdsReferences()),
                         [](const testing::TestParamInfo<TDdsReference>& i) {
                           // The index keeps names apart when a file is listed for several of its
                           // images.
                           std::string n = i.param.File + "_" + std::to_string(i.param.Image);
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so dots and dashes of file names are replaced.
                           for (char& c : n)
                             if (!isalnum(uint8_t(c))) c = '_';
                           return n;
                         });

// ---------------------------------------------------------------------------
// Pixel format of a file

struct TFormatCase {
  // Goes into the failure messages and, with other characters replaced, into the test name.
  const char* Name;
  TDds Header;
  TImageFormat Format;  // ifUnknown: the load fails
  // Set when the file stores red in the first byte of a pixel while the engine keeps blue there;
  // the test then exchanges bytes 0 and 2 in its expectation.
  bool SwapRB;
};

// Sets the pixel format fields directly. It serves for luminance (0x20000) and bump (0x80000)
// formats as well as for RGB (0x40), and bit 1 adds alpha.
TDds Rgb(uint32_t Flags, uint32_t Bits, uint32_t R, uint32_t G, uint32_t B, uint32_t A) {
  TDds d;
  d.PFFlags = Flags;
  d.BitCount = Bits;
  d.R = R;
  d.G = G;
  d.B = B;
  d.A = A;
  return d;
}
// Flag 4 selects the code. Bit count and masks are zero, so nothing but the code can decide the
// format.
TDds Code(uint32_t C) {
  TDds d = Rgb(4, 0, 0, 0, 0, 0);
  d.Code = C;
  return d;
}
// Leaves bit count and masks at the 32-bit ARGB defaults. A case such as number 61 giving 8-bit
// gray thus shows that the number decides and not the masks.
TDds Dxgi(uint32_t F) {
  TDds d;
  d.DX10 = true;
  d.Dxgi = F;
  return d;
}

class DdsLoadFormat : public testing::TestWithParam<TFormatCase> {};

TEST_P(DdsLoadFormat, FollowsTheTable) {
  const TFormatCase& c = GetParam();
  TDds d = c.Header;
  d.Width = d.Height = 4;
  // 256 bytes are enough for 4 x 4 pixels of the widest format here, 16 bytes each. Narrower
  // formats use the front of the data, and the surplus must not add images.
  d.Data = Ramp(4 * 4 * 16);
  TDynImageDataArray images;
  TImagesGuard guard{images};
  if (c.Format == ifUnknown) {
    // No image is looked at after an expected failure.
    EXPECT_FALSE(Load(d.Build(), images)) << c.Name;
    return;
  }
  ASSERT_TRUE(Load(d.Build(), images)) << c.Name;
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].Format, c.Format) << c.Name << ": " << GetFormatName(images[0].Format);
  // A ramp of the image's size equals the front of the file's data, so this is what an unchanged
  // copy of the pixels looks like.
  const Bytes data = Ramp(size_t(images[0].Size));
  Bytes expected = data;
  if (c.SwapRB) {
    const size_t bpp = size_t(FindDescriptor(c.Format)->BytesPerPixel);
    // The cases that swap have 3 or 4 bytes per pixel, so byte i + 2 belongs to the same pixel.
    for (size_t i = 0; i + bpp <= expected.size(); i += bpp) std::swap(expected[i], expected[i + 2]);
  }
  EXPECT_EQ(PixelsOf(images[0]), expected) << c.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DdsLoadFormat,
    testing::Values(
        TFormatCase{"dxgi 2", Dxgi(2), ifA32B32G32R32F, false}, TFormatCase{"dxgi 6", Dxgi(6), ifB32G32R32F, false},
        TFormatCase{"dxgi 11", Dxgi(11), ifA16B16G16R16, false},
        TFormatCase{"dxgi 10", Dxgi(10), ifA16B16G16R16F, false},
        TFormatCase{"dxgi 28 swaps red and blue", Dxgi(28), ifA8R8G8B8, true},
        TFormatCase{"dxgi 87", Dxgi(87), ifA8R8G8B8, false}, TFormatCase{"dxgi 88", Dxgi(88), ifX8R8G8B8, false},
        TFormatCase{"dxgi 42", Dxgi(42), ifGray32, false}, TFormatCase{"dxgi 41", Dxgi(41), ifR32F, false},
        TFormatCase{"dxgi 56", Dxgi(56), ifGray16, false},
        TFormatCase{"dxgi 54", Dxgi(54), ifR16F, false}, TFormatCase{"dxgi 61", Dxgi(61), ifGray8, false},
        TFormatCase{"dxgi 71", Dxgi(71), ifDXT1, false}, TFormatCase{"dxgi 74", Dxgi(74), ifDXT3, false},
        TFormatCase{"dxgi 77", Dxgi(77), ifDXT5, false}, TFormatCase{"dxgi 80", Dxgi(80), ifATI1N, false},
        TFormatCase{"dxgi 83", Dxgi(83), ifATI2N, false}, TFormatCase{"dxgi 85", Dxgi(85), ifR5G6B5, false},
        TFormatCase{"dxgi 86", Dxgi(86), ifA1R5G5B5, false}, TFormatCase{"dxgi 115", Dxgi(115), ifA4R4G4B4, false},
        TFormatCase{"fourcc 36", Code(36), ifA16B16G16R16, false}, TFormatCase{"fourcc 111", Code(111), ifR16F, false},
        TFormatCase{"fourcc 113", Code(113), ifA16B16G16R16F, false},
        TFormatCase{"fourcc 114", Code(114), ifR32F, false},
        TFormatCase{"fourcc 116", Code(116), ifA32B32G32R32F, false},
        TFormatCase{"DXT1", Code(FourCC("DXT1")), ifDXT1, false},
        TFormatCase{"DXT3", Code(FourCC("DXT3")), ifDXT3, false},
        TFormatCase{"DXT5", Code(FourCC("DXT5")), ifDXT5, false},
        TFormatCase{"ATI1", Code(FourCC("ATI1")), ifATI1N, false},
        TFormatCase{"ATI2", Code(FourCC("ATI2")), ifATI2N, false},
        TFormatCase{"unknown fourcc", Code(FourCC("ABCD")), ifUnknown, false},
        TFormatCase{"BC4U", Code(FourCC("BC4U")), ifATI1N, false},
        TFormatCase{"BC5U", Code(FourCC("BC5U")), ifATI2N, false},
        TFormatCase{"DXT2 is not listed", Code(FourCC("DXT2")), ifUnknown, false},
        TFormatCase{"argb 4444", Rgb(0x41, 16, 0xF00, 0xF0, 0xF, 0xF000), ifA4R4G4B4, false},
        TFormatCase{"argb 1555", Rgb(0x41, 16, 0x7C00, 0x3E0, 0x1F, 0x8000), ifA1R5G5B5, false},
        TFormatCase{"16-bit alpha masks of no format", Rgb(0x41, 16, 0xE0, 0x1C, 0x3, 0xFF00), ifUnknown, false},
        TFormatCase{"argb 8888", Rgb(0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), ifA8R8G8B8, false},
        TFormatCase{"abgr 8888", Rgb(0x41, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000), ifA8R8G8B8, true},
        TFormatCase{"rgb 332", Rgb(0x40, 8, 0xE0, 0x1C, 0x3, 0), ifR3G3B2, false},
        TFormatCase{"one 8-bit channel flagged rgb is gray", Rgb(0x40, 8, 0xFF, 0, 0, 0), ifGray8, false},
        TFormatCase{"xrgb 4444", Rgb(0x40, 16, 0xF00, 0xF0, 0xF, 0), ifX4R4G4B4, false},
        TFormatCase{"xrgb 1555", Rgb(0x40, 16, 0x7C00, 0x3E0, 0x1F, 0), ifX1R5G5B5, false},
        TFormatCase{"rgb 565", Rgb(0x40, 16, 0xF800, 0x7E0, 0x1F, 0), ifR5G6B5, false},
        TFormatCase{"rgb 888", Rgb(0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0), ifR8G8B8, false},
        TFormatCase{"bgr 888", Rgb(0x40, 24, 0xFF, 0xFF00, 0xFF0000, 0), ifR8G8B8, true},
        TFormatCase{"xrgb 8888", Rgb(0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0), ifX8R8G8B8, false},
        TFormatCase{"xbgr 8888", Rgb(0x40, 32, 0xFF, 0xFF00, 0xFF0000, 0), ifX8R8G8B8, true},
        TFormatCase{"64-bit rgb", Rgb(0x40, 64, 0, 0, 0, 0), ifUnknown, false},
        TFormatCase{"luminance 8", Rgb(0x20000, 8, 0xFF, 0, 0, 0), ifGray8, false},
        TFormatCase{"luminance 16", Rgb(0x20000, 16, 0xFFFF, 0, 0, 0), ifGray16, false},
        TFormatCase{"luminance 8 alpha 8", Rgb(0x20001, 16, 0xFF, 0, 0, 0xFF00), ifA8Gray8, false},
        TFormatCase{"luminance 24", Rgb(0x20000, 24, 0xFF, 0, 0, 0), ifUnknown, false},
        TFormatCase{"bump 64", Rgb(0x80000, 64, 0, 0, 0, 0), ifA16B16G16R16, false},
        TFormatCase{"no flags", Rgb(0, 32, 0xFF0000, 0xFF00, 0xFF, 0), ifUnknown, false}),
    [](const testing::TestParamInfo<TFormatCase>& i) {
      // Names have to stay different after the replacement: two that differ in punctuation alone
      // would collide.
      std::string n = i.param.Name;
      for (char& c : n)
        if (!isalnum(uint8_t(c))) c = '_';
      return n;
    });

// Surfaces whose samples are turned into another layout after reading: one
// pixel (or block) in, the engine's bytes out.
TEST(DdsLoad, SignedTwoChannelAndFieldSurfaces) {
  // Pixels lists the expected bytes in memory order, which is blue, green, red and then alpha
  // where there is one.
  struct Case {
    const char* Name;
    TDds Header;
    Bytes Data;
    TImageFormat Format;
    Bytes Pixels;
  };
  TDds rgba1010102 = Dxgi(24);
  TDds premultiplied = Dxgi(87);
  premultiplied.AlphaMode = 2;
  // Describes the layout of format number 24 by masks, red in the lowest ten bits, so both headers
  // must give the same pixel.
  TDds masks1010102 = Rgb(0x41, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000);
  TDds halfPremultiplied = Dxgi(10);
  halfPremultiplied.AlphaMode = 2;
  TDds sint32 = Dxgi(43);
  // Two samples, because the scaling depends on the values of the whole surface and a single
  // sample would not show it.
  sint32.Width = 2;
  // A pitch that cannot fit the data (9 for rows of 3 bytes, 6 bytes in all): rows are packed.
  TDds badPitch = Dxgi(61);
  badPitch.Width = 3;
  badPitch.Height = 2;
  badPitch.Flags = 0x100F;
  badPitch.PitchOrLinear = 9;
  // The shifts place blue at bit 20 and alpha at bit 30, giving 0xE00003FF. Scaled to 8 bits, 512
  // * 255 / 1023 is 127.6 and rounds to 128, while 1023 and 3 are full scale and become 255.
  const uint32_t word = 1023 | 512u << 20 | 3u << 30;
  const Bytes wordBytes = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
  // Signed bytes move up by 128: 0x81 is -127 and becomes 1, 0x7F becomes 255. Dividing by alpha
  // gives 50 * 255 / 128 = 99.6, rounded to 100, and 100 * 255 / 128 = 199.2, rounded to 199. For
  // signed 32-bit samples with a negative among them, 2^31 is added, so -1 becomes 0x7FFFFFFF;
  // without one, 65535 is scaled to 0xFFFFFFFF.
  const Case cases[] = {
      // Red and green; signed ones (and V8U8 bump maps) map -1..1 onto 0..255.
      {"R8G8", Dxgi(49), {10, 20}, ifR8G8B8, {0, 20, 10}},
      {"R8G8 signed", Dxgi(51), {0x81, 0x7F}, ifR8G8B8, {0, 0xFF, 0x01}},
      {"V8U8", Rgb(0x80000, 16, 0xFF, 0xFF00, 0, 0), {0x00, 0x80}, ifR8G8B8, {0, 0x00, 0x80}},
      {"R8G8B8A8 signed", Dxgi(31), {0x00, 0x7F, 0x80, 0x7F}, ifA8R8G8B8, {0x00, 0xFF, 0x80, 0xFF}},
      {"Q8W8V8U8", Rgb(0x80000, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000), {0x00, 0x7F, 0x80, 0x7F}, ifA8R8G8B8,
       {0x00, 0xFF, 0x80, 0xFF}},
      {"X8L8V8U8: U and V signed, L not", Rgb(0x40000, 32, 0xFF, 0xFF00, 0xFF0000, 0), {0x00, 0x80, 0x40, 0},
       ifX8R8G8B8, {0x40, 0x00, 0x80, 0}},
      // 10-10-10-2: R 1023, G 0, B 512, A 3.
      {"R10G10B10A2", rgba1010102, wordBytes, ifA8R8G8B8, {128, 0, 255, 255}},
      {"10-10-10-2 masks", masks1010102, wordBytes, ifA8R8G8B8, {128, 0, 255, 255}},
      // Alpha mode "premultiplied": colour divided by alpha.
      {"premultiplied", premultiplied, {50, 100, 0, 128}, ifA8R8G8B8, {100, 199, 0, 128}},
      // Half floats too: 0.25, 0.5, 0 at alpha 0.5 are 0.5, 1, 0.
      {"half premultiplied", halfPremultiplied, {0, 0x34, 0, 0x38, 0, 0, 0, 0x38}, ifA16B16G16R16F,
       {0, 0x38, 0, 0x3C, 0, 0, 0, 0x38}},
      // R32_SINT: with negative values the lowest black and zero mid-gray; all
      // non-negative ones scaled to the range used (here 16 bits).
      {"R32 signed", sint32, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, ifGray32,
       {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80}},
      {"R32 signed, non-negative", sint32, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, ifGray32,
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"pitch beyond the data", badPitch, {1, 2, 3, 4, 5, 6}, ifGray8, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    // Works on a copy, as some headers serve more than one case.
    TDds d = c.Header;
    d.Data = c.Data;
    TDynImageDataArray images;
    TImagesGuard guard{images};
    ASSERT_TRUE(Load(d.Build(), images)) << c.Name;
    EXPECT_EQ(images[0].Format, c.Format) << c.Name << ": " << GetFormatName(images[0].Format);
    EXPECT_EQ(PixelsOf(images[0]), c.Pixels) << c.Name;
  }
}

// The order of the two endpoints decides how the block's indices are read: eight interpolated
// values if the first is larger, otherwise six plus the two extremes. A conversion that reversed
// the order would change pixels, so one half has each order.
TEST(DdsLoad, SignedBlocksKeepTheirEndpointOrder) {
  // BC5 with signed endpoints: -128 and 127 become 0 and 255 (and stay ordered).
  for (TDds d : {Code(FourCC("BC5S")), Dxgi(84)}) {
    d.Width = d.Height = 4;
    // Two halves of 8 bytes, one per channel: two endpoints, then 6 bytes of indices. Adding 128
    // turns 0x80 into 0 and 0x7F into 255, and the indices stay as they are.
    d.Data = {0x80, 0x7F, 0, 0, 0, 0, 0, 0, 0x7F, 0x80, 0, 0, 0, 0, 0, 0};
    TDynImageDataArray images;
    TImagesGuard guard{images};
    ASSERT_TRUE(Load(d.Build(), images));
    EXPECT_EQ(images[0].Format, ifATI2N);
    EXPECT_EQ(PixelsOf(images[0]), (Bytes{0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0x00, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(DdsLoad, BlockPicturesAreCutToTheirSize) {
  // One DXT1 block of white for a 3 x 2 picture.
  TDds d = Code(FourCC("DXT1"));
  d.Width = 3;
  d.Height = 2;
  // The first colour is white and the indices are zero, which selects it for the whole block.
  d.Data = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(d.Build(), images));
  EXPECT_EQ(images[0].Width, 3);
  EXPECT_EQ(images[0].Height, 2);
  // 3 x 2 pixels of 4 bytes: a size that is not a multiple of the block comes back decoded,
  // whereas the 4 x 4 pictures of the format table stay compressed.
  EXPECT_EQ(PixelsOf(images[0]), Bytes(24, 0xFF));
}

// Bits put into a 16-byte block from its least significant bit on.
struct TBlockBits {
  Bytes B = Bytes(16, 0);
  // Next bit to write; a block is complete at 128.
  size_t Pos = 0;
  // Takes the lowest N bits of V, lowest first. Just the ones are written, since the block starts
  // as zeros: Put(3, 5) sets bits 0 and 1 and moves on to bit 5.
  void Put(uint32_t V, int N) {
    for (int i = 0; i < N; ++i, ++Pos)
      if (V >> i & 1) B[Pos / 8] |= uint8_t(1 << (Pos % 8));
  }
};

TEST(DdsLoad, Bc6hBlocks) {
  // Mode 11 (one region, 10-bit endpoints as they are): base 512 in every
  // channel, second endpoint 0; pixel 1 takes index 15.
  TBlockBits b;
  b.Put(3, 5);
  // Red, green and blue of the first endpoint, then those of the second. With the 5 mode bits this
  // fills 65 bits and leaves 63 for the indices.
  for (uint32_t v : {512, 512, 512, 0, 0, 0}) b.Put(v, 10);
  // The index of pixel 0 has 3 bits because its top bit is implied to be zero; the others have 4.
  b.Put(0, 3);
  b.Put(15, 4);
  TDds d = Dxgi(95);
  d.Width = 2;
  d.Height = 1;
  d.Data = b.B;
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(d.Build(), images));
  ASSERT_EQ(images[0].Format, ifB32G32R32F);
  float px[6];
  std::memcpy(px, images[0].Bits, sizeof(px));
  // 512 of 10 bits is 32800 of 16, the half float 0x3E0F.
  for (int c = 0; c < 3; ++c) {
    // Index 0 yields the first endpoint unmixed. The last step of the format scales 32800 by 31/64
    // to 15887, which is 0x3E0F; its mantissa is 527, hence 1 + 527 / 1024 = 1.5146484375.
    EXPECT_FLOAT_EQ(px[c], 1.5146484375f);
    EXPECT_EQ(px[3 + c], 0.0f);
  }
  // Reserved modes give black.
  d.Data.assign(16, 0);
  // The mode sits in the lowest five bits, and 19 is one of the reserved values.
  d.Data[0] = 19;
  ASSERT_TRUE(Load(d.Build(), images));
  // Two pixels of three 4-byte floats.
  EXPECT_EQ(PixelsOf(images[0]), Bytes(24, 0));
}

// A block of mode 6: R 127|0, G 0|127, B 64|64, A 127|127 (7 bits), p-bits 1 and
// 1; pixel 1 takes index 15 (the second endpoint), all others index 0.
Bytes Bc7Mode6Block() {
  Bytes b(16, 0);
  size_t pos = 0;
  // Writes the lowest bit first, as the format numbers its bits from the low end of byte 0.
  auto put = [&](uint32_t V, int N) {
    for (int i = 0; i < N; ++i, ++pos)
      if (V >> i & 1) b[pos / 8] |= uint8_t(1 << (pos % 8));
  };
  // The mode is given by the position of the first set bit: six zeros and a one.
  put(1 << 6, 7);
  for (uint32_t v : {127, 0, 0, 127, 64, 64, 127, 127}) put(v, 7);
  // A p-bit becomes the lowest bit of its endpoint's channels: 127 turns into 255, 0 into 1 and 64
  // into 129. That is where the odd values in the test's expected pixels come from.
  put(1, 1);
  put(1, 1);
  put(0, 3);
  put(15, 4);
  return b;
}

TEST(DdsLoad, Bc7Blocks) {
  TDds d = Dxgi(98);
  d.Width = 2;
  d.Height = 1;
  d.Data = Bc7Mode6Block();
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(d.Build(), images));
  EXPECT_EQ(images[0].Format, ifA8R8G8B8);
  // Pixel 0 is the first endpoint, red 255 and green 1; pixel 1 is the second with the two
  // exchanged. Blue is 129 and alpha 255 in both, and blue comes first in memory.
  EXPECT_EQ(PixelsOf(images[0]), (Bytes{129, 1, 255, 255, 129, 255, 1, 255}));
  // A block of no mode is transparent black.
  d.Data.assign(16, 0);
  ASSERT_TRUE(Load(d.Build(), images));
  EXPECT_EQ(PixelsOf(images[0]), Bytes(8, 0));
}

TEST(DdsLoad, CubeMapsAndArraysOfTheExtensionHeader) {
  TDds d = Dxgi(87);
  d.Misc = 4;  // cube
  // With the cube bit set, this counts cubes: 2 * 6 faces of one 4-byte pixel make 12 images.
  // Caps2 stays 0, so the extension header alone makes this a cube map.
  d.ArraySize = 2;
  d.Data = Ramp(4 * 12);
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(d.Build(), images));
  ASSERT_EQ(images.size(), 12u);
  // The last image holding the last four bytes shows that the faces before it took 4 bytes each.
  EXPECT_EQ(PixelsOf(images[11]), Bytes(d.Data.end() - 4, d.Data.end()));
  d.Misc = 0;  // a plain array of two
  ASSERT_TRUE(Load(d.Build(), images));
  // The same data now gives two images, and the bytes behind them are left over.
  EXPECT_EQ(images.size(), 2u);
}

// ---------------------------------------------------------------------------
// Chains, cube maps and volumes

TEST(DdsLoad, CubeMapOfSixFacesWithThreeLevels) {
  TDds d;
  d.Width = 8;
  d.Height = 4;
  d.MipMaps = 3;
  d.Flags |= 0x20000;
  d.Caps |= 0x400008;
  d.Caps2 = 0x200 | 0xFC00;
  // Per face: 8 x 4, 4 x 2, 2 x 1 ARGB pixels.
  const size_t face = (32 + 8 + 2) * 4;
  d.Data = Ramp(6 * face);
  TOptionScope options;
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(d.Build(), images));
  ASSERT_EQ(images.size(), 18u);
  const int32_t sizes[3][2] = {{8, 4}, {4, 2}, {2, 1}};
  size_t offset = 0;
  // A face is stored with its whole chain before the next face begins, so image i is level i % 3
  // of face i / 3. Image 4 is level 1 of face 1 and starts at 168 + 128 = 296.
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(images[i].Width, sizes[i % 3][0]) << i;
    EXPECT_EQ(images[i].Height, sizes[i % 3][1]) << i;
    EXPECT_EQ(PixelsOf(images[i]), Bytes(d.Data.begin() + ptrdiff_t(offset), d.Data.begin() + ptrdiff_t(offset) + images[i].Size)) << i;
    offset += size_t(images[i].Size);
  }
  EXPECT_EQ(GetOption(ImagingDDSLoadedCubeMap), 1);
  EXPECT_EQ(GetOption(ImagingDDSLoadedVolume), 0);
  // For a cube map the depth option reports the number of faces.
  EXPECT_EQ(GetOption(ImagingDDSLoadedDepth), 6);
  EXPECT_EQ(GetOption(ImagingDDSLoadedMipMapCount), 3);
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("DdsMipMapCount")), 3);
  EXPECT_TRUE(MetaIsNull(GlobalMetadata().GetMetaItem("DdsDxgiFormat")));
}

TEST(DdsLoad, VolumeOfDepthFourWithThreeLevels) {
  TDds d;
  d.Width = 4;
  d.Height = 4;
  d.Depth = 4;
  d.MipMaps = 3;
  d.Flags |= 0x820000;
  d.Caps |= 0x400008;
  d.Caps2 = 0x200000;
  d.PFFlags = 0x20000;
  d.BitCount = 8;
  d.R = 0xFF;
  d.A = 0;
  // Unlike a cube map, a volume is stored level by level: four slices of 16 bytes, two of 4 and
  // one of 1, since the depth halves along with the sides.
  d.Data = Ramp(4 * 16 + 2 * 4 + 1);
  TOptionScope options;
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(d.Build(), images));
  ASSERT_EQ(images.size(), 7u);
  const int32_t side[7] = {4, 4, 4, 4, 2, 2, 1};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(images[i].Width, side[i]) << i;
  // The last slice must be the final byte, which fails if a level had the wrong number of slices.
  EXPECT_EQ(images[6].Bits[0], d.Data.back());
  EXPECT_EQ(GetOption(ImagingDDSLoadedVolume), 1);
  EXPECT_EQ(GetOption(ImagingDDSLoadedCubeMap), 0);
  EXPECT_EQ(GetOption(ImagingDDSLoadedDepth), 4);
  EXPECT_EQ(GetOption(ImagingDDSLoadedMipMapCount), 3);
}

TEST(DdsLoad, PitchRowsLongerThanThePixels) {
  TDds d = Rgb(0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0);
  d.Width = 5;
  d.Height = 3;
  d.Flags = 0x100F;  // pitch
  // Five pixels of 3 bytes take 15 bytes, so one padding byte follows each row and must not reach
  // the image.
  d.PitchOrLinear = 16;
  d.Data = Ramp(48);
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(d.Build(), images));
  Bytes expected;
  for (size_t y = 0; y < 3; ++y) expected.insert(expected.end(), d.Data.begin() + ptrdiff_t(16 * y), d.Data.begin() + ptrdiff_t(16 * y + 15));
  EXPECT_EQ(PixelsOf(images[0]), expected);
}

TEST(DdsLoad, LinearSizeRules) {
  // Two levels of 2 x 2 and 1 x 1 ARGB: 16 and 4 bytes.
  TDds d;
  d.Width = d.Height = 2;
  d.MipMaps = 2;
  d.Flags = 0x81007 | 0x20000;
  TDynImageDataArray images;
  TImagesGuard guard{images};
  // A stated size below the level's is taken as the level's; 8 = the pitch.
  for (uint32_t stated : {0u, 3u, 8u}) {
    d.PitchOrLinear = stated;
    d.Data = Ramp(20);
    ASSERT_TRUE(Load(d.Build(), images));
    ASSERT_EQ(images.size(), 2u);
    // Level 1 has to start right behind the 16 bytes of level 0, whatever size was stated.
    EXPECT_EQ(PixelsOf(images[1]), Bytes(d.Data.begin() + 16, d.Data.end())) << stated;
  }
  // A larger size skips the surplus when the file holds it.
  d.PitchOrLinear = 24;
  d.Data = Ramp(28);
  ASSERT_TRUE(Load(d.Build(), images));
  EXPECT_EQ(PixelsOf(images[1]), Bytes(d.Data.begin() + 24, d.Data.end()));
  // Sizes the file cannot hold (a chain's total, or anything) count as the level's size.
  for (uint32_t stated : {20u, 0xFFFFFFF0u}) {
    // With 20 taken at its word, level 1 would start at the end of the file, so the loader falls
    // back to 16.
    d.PitchOrLinear = stated;
    d.Data = Ramp(20);
    ASSERT_TRUE(Load(d.Build(), images));
    ASSERT_EQ(images.size(), 2u) << stated;
    EXPECT_EQ(PixelsOf(images[1]), Bytes(d.Data.begin() + 16, d.Data.end())) << stated;
  }
}

TEST(DdsLoad, Dx10Metadata) {
  TDds d = Dxgi(87);
  d.ArraySize = 5;
  d.Data = Ramp(4);
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(d.Build(), images));
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("DdsDxgiFormat")), 87);
  // Metadata repeats the number stated in the header, although the data holds one image.
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("DdsArraySize")), 5);
  EXPECT_TRUE(MetaIsNull(GlobalMetadata().GetMetaItem("DdsMipMapCount")));
}

TEST(DdsLoad, ContentTest) {
  auto detect = [](const Bytes& Data) {
    TMemoryStream s(Data);
    return DetectStreamFormat(s);
  };
  TDds d;
  // There are no pixels behind this header, so detection rests on the header alone.
  Bytes ok = d.Build();
  EXPECT_EQ(detect(ok), "dds");
  // Drops the texture bit 0x1000, without which the content is not recognized as DDS.
  d.Caps = 0x8;
  EXPECT_NE(detect(d.Build()), "dds");
  // One byte short of a full header.
  EXPECT_NE(detect(Bytes(ok.begin(), ok.begin() + 127)), "dds");
}

// ---------------------------------------------------------------------------
// Bad input

TEST(DdsBad, HeadersPromisingMoreThanTheFileHolds) {
  TDynImageDataArray images;
  TImagesGuard guard{images};
  // A mip count far past the chain: 4 x 4 has three levels.
  TDds d;
  d.Width = d.Height = 4;
  d.MipMaps = 0xFFFFFFFF;
  d.Flags |= 0x20000;
  d.Data = Ramp(64 + 16 + 4);
  ASSERT_TRUE(Load(d.Build(), images));
  EXPECT_EQ(images.size(), 3u);
  // A volume of a billion slices with data for three: the images stop with the data.
  d.MipMaps = 0;
  d.Depth = 1000000000;
  // States a depth but no mip count, so there is a single level.
  d.Flags = 0x801007;
  d.Caps2 = 0x200000;
  d.Data = Ramp(3 * 64);
  ASSERT_TRUE(Load(d.Build(), images));
  EXPECT_EQ(images.size(), 3u);
  // The last image the file reaches into keeps zeros where the data ends.
  d.Data = Ramp(2 * 64 + 10);
  ASSERT_TRUE(Load(d.Build(), images));
  ASSERT_EQ(images.size(), 3u);
  // The third image gets 10 of its 64 bytes, so index 9 is the last one read and index 10 the
  // first zero.
  EXPECT_EQ(images[2].Bits[9], d.Data.back());
  EXPECT_EQ(images[2].Bits[10], 0);
  // A pitch far beyond the file: the first row is there, the others are not
  // (the data do not hold packed rows either).
  TDds pitched = Rgb(0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0);
  pitched.Width = pitched.Height = 4;
  pitched.Flags = 0x100F;
  pitched.PitchOrLinear = 0xFFFFFFF0;
  // One byte less than the 48 that packed rows need. With 48 the loader could treat the rows as
  // packed, as it does for the small picture with the bad pitch.
  pitched.Data = Ramp(47);
  ASSERT_TRUE(Load(pitched.Build(), images));
  Bytes firstRow(pitched.Data.begin(), pitched.Data.begin() + 12);
  firstRow.resize(48, 0);
  EXPECT_EQ(PixelsOf(images[0]), firstRow);
  // A header alone asking for a 2 GB picture.
  TDds big;
  // 23000 * 23000 * 4 is 2116000000, which still fits a signed 32-bit size. The refusal therefore
  // has to come from comparing with the data at hand and not from an overflow.
  big.Width = big.Height = 23000;
  EXPECT_FALSE(Load(big.Build(), images));
  // Truncated headers.
  Bytes full = Dxgi(87).Build();
  // The first cut falls inside the main header, the second inside the extension, which spans bytes
  // 128 to 147.
  for (size_t n : {size_t(100), size_t(130)}) {
    TMemoryStream s(Bytes(full.begin(), full.begin() + ptrdiff_t(n)));
    EXPECT_FALSE(LoadImagesFromStream(s, images)) << n;
  }
}

TEST(DdsBad, EveryPrefixOfTheFixturesLoadsOrFailsCleanly) {
  for (const TDdsReference& r : DdsReferences()) {
    // Files are listed once per image; one pass over each is enough.
    if (r.Image != 0) continue;
    Bytes data = ReadFile(DataDir("dds") + "/good/" + r.File);
    // Starts with the bare main header, so even a file without pixel data must load. A fixture
    // with an extension header would need a later start, because a cut inside it fails. Steps of 5
    // also end in the middle of pixels and blocks.
    for (size_t n = 128; n < data.size(); n += 5) {
      TDynImageDataArray images;
      TImagesGuard guard{images};
      TMemoryStream s(Bytes(data.begin(), data.begin() + ptrdiff_t(n)));
      EXPECT_TRUE(LoadImagesFromStream(s, images)) << r.File << " cut at " << n;
    }
  }
}

// ---------------------------------------------------------------------------
// Writer

TEST(DdsSave, PlainTextureTakesLaterImagesAsMipLevels) {
  // 40 x 40 is resized to the level's 32 x 32; an indexed image becomes ARGB.
  TDynImageDataArray src = {Make(64, 64, ifA8R8G8B8), Make(40, 40, ifA8R8G8B8), Make(16, 16, ifIndex8)};
  TImagesGuard srcGuard{src};
  Bytes dds = Save(src);
  EXPECT_EQ(dds.size(), 128u + (64 * 64 + 32 * 32 + 16 * 16) * 4);
  // The default flags plus mip count and linear size; the field checked next is therefore the byte
  // size of the top level and not a row pitch.
  EXPECT_EQ(Get32(dds, 8), 0xA1007u);
  EXPECT_EQ(Get32(dds, 20), 64u * 64 * 4);
  EXPECT_EQ(Get32(dds, 28), 3u);
  // Mip map and complex bits on top of the texture bit.
  EXPECT_EQ(Get32(dds, 108), 0x401008u);
  EXPECT_EQ(Get32(dds, 112), 0u);
  TDynImageDataArray back;
  TImagesGuard guard{back};
  ASSERT_TRUE(Load(dds, back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].Width, 32);
  EXPECT_EQ(PixelsOf(back[0]), PixelsOf(src[0]));
  TImageData converted;
  InitImage(converted);
  TImageGuard convertedGuard{converted};
  // The conversion works in place, so it gets a copy and leaves the source untouched.
  CloneImage(src[2], converted);
  ConvertToFormat(converted, ifA8R8G8B8);
  EXPECT_EQ(PixelsOf(back[2]), PixelsOf(converted));
}

TEST(DdsSave, CubeMapsAndVolumes) {
  struct Case {
    const char* Name;
    int32_t Cube, Volume, Depth, MipMaps, Images;
    uint32_t Caps2;
    size_t Written;  // images in the file
  };
  // Face bits are set from 0x400 upwards, one per face: three faces give 0x1C00, two give 0xC00.
  // The sources are 8 x 8 throughout, so those that become lower levels are resized by the writer.
  const Case cases[] = {
      {"cube map", 1, 0, 6, 2, 12, 0x200 | 0xFC00, 12},
      {"cube map of three faces", 1, 0, 3, 1, 3, 0x200 | 0x1C00, 3},
      // A plain texture's chain ends at 1 x 1: four levels for 8 x 8.
      {"too few images for the cube: plain texture", 1, 0, 6, 1, 5, 0, 4},
      {"volume", 0, 1, 4, 3, 7, 0x200000, 7},
      {"both asked: the cube map wins", 1, 1, 2, 1, 2, 0x200 | 0xC00, 2},
  };
  for (const Case& c : cases) {
    TDynImageDataArray src;
    TImagesGuard srcGuard{src};
    // The seed gives the images different contents, so a face or slice written in the wrong place
    // would show.
    for (int32_t i = 0; i < c.Images; ++i) src.push_back(Make(8, 8, ifA8R8G8B8, uint8_t(i)));
    TOptionScope options;
    SetOption(ImagingDDSSaveCubeMap, c.Cube);
    SetOption(ImagingDDSSaveVolume, c.Volume);
    SetOption(ImagingDDSSaveDepth, c.Depth);
    SetOption(ImagingDDSSaveMipMapCount, c.MipMaps);
    Bytes dds = Save(src);
    EXPECT_EQ(Get32(dds, 112), c.Caps2) << c.Name;
    TDynImageDataArray back;
    TImagesGuard guard{back};
    ASSERT_TRUE(Load(dds, back)) << c.Name;
    ASSERT_EQ(back.size(), c.Written) << c.Name;
    EXPECT_EQ(GetOption(ImagingDDSLoadedCubeMap), c.Caps2 & 0x200 ? 1 : 0) << c.Name;
    EXPECT_EQ(GetOption(ImagingDDSLoadedVolume), c.Caps2 & 0x200000 ? 1 : 0) << c.Name;
    // Level 0 of each face or slice is written as it is.
    EXPECT_EQ(PixelsOf(back[0]), PixelsOf(src[0])) << c.Name;
    // The four slices of level 0 come first in a volume, so image 3 is the last of them. In a cube
    // map with two levels, image 3 is a resized level and would not match.
    if (c.Volume && !c.Cube) {
      EXPECT_EQ(PixelsOf(back[3]), PixelsOf(src[3])) << c.Name;
    }
  }
}

TEST(DdsSave, OptionsAreBroughtIntoRange) {
  TOptionScope options;
  SetOption(ImagingDDSSaveCubeMap, 1);
  SetOption(ImagingDDSSaveVolume, 1);
  SetOption(ImagingDDSSaveDepth, 0);
  SetOption(ImagingDDSSaveMipMapCount, -3);
  // Called directly, without a save. Of the two exclusive kinds the cube map stays set, and the
  // counts of 0 and -3 are raised to 1.
  FindFormatByClass<TDDSFileFormat>()->CheckOptionsValidity();
  EXPECT_EQ(GetOption(ImagingDDSSaveCubeMap), 1);
  EXPECT_EQ(GetOption(ImagingDDSSaveVolume), 0);
  EXPECT_EQ(GetOption(ImagingDDSSaveDepth), 1);
  EXPECT_EQ(GetOption(ImagingDDSSaveMipMapCount), 1);
}

struct TSaveCase {
  // Format of the image handed to the writer. Where DDS output has no matching layout, Written
  // differs from it: 32-bit gray is stored as 16-bit gray, and an indexed image as ARGB.
  TImageFormat Source;
  TImageFormat Written;
  // Expected header fields in file order, offsets 80 to 104. Formats stored by code have zero bit
  // count and masks.
  uint32_t PFFlags, Code, BitCount, R, G, B, A;
};

class DdsSaveFormat : public testing::TestWithParam<TSaveCase> {};

TEST_P(DdsSaveFormat, PixelFormatFieldsAndRoundTrip) {
  const TSaveCase& c = GetParam();
  // 8 x 4 is two whole 4 x 4 blocks, so block formats come back compressed and can be compared
  // byte by byte.
  TDynImageDataArray src = {Make(8, 4, c.Source)};
  TImagesGuard srcGuard{src};
  Bytes dds = Save(src);
  const std::string name = GetFormatName(c.Source);
  EXPECT_EQ(Get32(dds, 80), c.PFFlags) << name;
  EXPECT_EQ(Get32(dds, 84), c.Code) << name;
  EXPECT_EQ(Get32(dds, 88), c.BitCount) << name;
  EXPECT_EQ(Get32(dds, 92), c.R) << name;
  EXPECT_EQ(Get32(dds, 96), c.G) << name;
  EXPECT_EQ(Get32(dds, 100), c.B) << name;
  EXPECT_EQ(Get32(dds, 104), c.A) << name;
  TDynImageDataArray back;
  TImagesGuard guard{back};
  ASSERT_TRUE(Load(dds, back)) << name;
  EXPECT_EQ(back[0].Format, c.Written) << name;
  TImageData expected;
  InitImage(expected);
  TImageGuard expectedGuard{expected};
  CloneImage(src[0], expected);
  // The engine's own conversion gives the expectation, so this checks which format the writer
  // picks and that the bytes survive, not the quality of the conversion.
  ConvertToFormat(expected, c.Written);
  EXPECT_EQ(PixelsOf(back[0]), PixelsOf(expected)) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DdsSaveFormat,
    testing::Values(TSaveCase{ifGray8, ifGray8, 0x20000, 0, 8, 0xFF, 0, 0, 0},
                    TSaveCase{ifA8Gray8, ifA8Gray8, 0x20001, 0, 16, 0xFF, 0, 0, 0xFF00},
                    TSaveCase{ifGray16, ifGray16, 0x20000, 0, 16, 0xFFFF, 0, 0, 0},
                    TSaveCase{ifA16Gray16, ifA8Gray8, 0x20001, 0, 16, 0xFF, 0, 0, 0xFF00},
                    TSaveCase{ifGray32, ifGray16, 0x20000, 0, 16, 0xFFFF, 0, 0, 0},
                    TSaveCase{ifR3G3B2, ifR3G3B2, 0x40, 0, 8, 0xE0, 0x1C, 0x3, 0},
                    TSaveCase{ifR5G6B5, ifR5G6B5, 0x40, 0, 16, 0xF800, 0x7E0, 0x1F, 0},
                    TSaveCase{ifA1R5G5B5, ifA1R5G5B5, 0x41, 0, 16, 0x7C00, 0x3E0, 0x1F, 0x8000},
                    TSaveCase{ifA4R4G4B4, ifA4R4G4B4, 0x41, 0, 16, 0xF00, 0xF0, 0xF, 0xF000},
                    TSaveCase{ifX1R5G5B5, ifX1R5G5B5, 0x40, 0, 16, 0x7C00, 0x3E0, 0x1F, 0},
                    TSaveCase{ifX4R4G4B4, ifX4R4G4B4, 0x40, 0, 16, 0xF00, 0xF0, 0xF, 0},
                    TSaveCase{ifR8G8B8, ifR8G8B8, 0x40, 0, 24, 0xFF0000, 0xFF00, 0xFF, 0},
                    TSaveCase{ifA8R8G8B8, ifA8R8G8B8, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
                    TSaveCase{ifX8R8G8B8, ifX8R8G8B8, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0},
                    TSaveCase{ifIndex8, ifA8R8G8B8, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
                    TSaveCase{ifR16G16B16, ifA16B16G16R16, 4, 36, 0, 0, 0, 0, 0},
                    TSaveCase{ifA16B16G16R16, ifA16B16G16R16, 4, 36, 0, 0, 0, 0, 0},
                    TSaveCase{ifR32F, ifR32F, 4, 114, 0, 0, 0, 0, 0},
                    TSaveCase{ifA32B32G32R32F, ifA32B32G32R32F, 4, 116, 0, 0, 0, 0, 0},
                    TSaveCase{ifB32G32R32F, ifA32B32G32R32F, 4, 116, 0, 0, 0, 0, 0},
                    TSaveCase{ifR16F, ifR16F, 4, 111, 0, 0, 0, 0, 0},
                    TSaveCase{ifA16B16G16R16F, ifA16B16G16R16F, 4, 113, 0, 0, 0, 0, 0},
                    TSaveCase{ifA16R16G16B16F, ifA16B16G16R16F, 4, 113, 0, 0, 0, 0, 0},
                    TSaveCase{ifDXT1, ifDXT1, 4, FourCC("DXT1"), 0, 0, 0, 0, 0},
                    TSaveCase{ifDXT3, ifDXT3, 4, FourCC("DXT3"), 0, 0, 0, 0, 0},
                    TSaveCase{ifDXT5, ifDXT5, 4, FourCC("DXT5"), 0, 0, 0, 0, 0},
                    TSaveCase{ifATI1N, ifATI1N, 4, FourCC("ATI1"), 0, 0, 0, 0, 0},
                    TSaveCase{ifATI2N, ifATI2N, 4, FourCC("ATI2"), 0, 0, 0, 0, 0},
                    TSaveCase{ifBTC, ifA8R8G8B8, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
    [](const testing::TestParamInfo<TSaveCase>& i) { return GetFormatName(i.param.Source); });

TEST(DdsSave, BlockLevelsKeepWholeBlocks) {
  // 8 x 8 DXT1: levels 8, 4, 2 and 1 are 32, 8, 8 and 8 bytes.
  TDynImageDataArray src = {Make(8, 8, ifDXT1), Make(4, 4, ifDXT1), Make(2, 2, ifA8R8G8B8), Make(1, 1, ifDXT1)};
  TImagesGuard srcGuard{src};
  Bytes dds = Save(src);
  EXPECT_EQ(dds.size(), 128u + 32 + 8 + 8 + 8);
  TDynImageDataArray back;
  TImagesGuard guard{back};
  ASSERT_TRUE(Load(dds, back));
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(PixelsOf(back[1]), PixelsOf(src[1]));
  // Levels smaller than a block read back cut to their size.
  ASSERT_EQ(back[3].Format, ifA8R8G8B8);
  EXPECT_EQ(back[3].Width, 1);
  TImageData first;
  InitImage(first);
  ASSERT_TRUE(CloneImage(src[3], first) && ConvertToFormat(first, ifA8R8G8B8));
  // Compares one pixel, the top left of the decoded block, which is what remains after cutting to
  // 1 x 1.
  EXPECT_EQ(PixelsOf(back[3]), Bytes(first.Bits, first.Bits + 4));
  FreeImage(first);
}

}  // namespace
