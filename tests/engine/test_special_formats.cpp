/*
 * Checks the block-compressed and packed formats (DXT1/3/5, BTC, ATI1N, ATI2N, Binary) by
 * converting in-memory images and comparing pixels and encoded bytes. Most tests follow one path:
 * a helper fills an image, Convert changes it in place to or from the descriptor's
 * SpecialNearestFormat, and Pixels widens the result for comparison with hand-worked values. The
 * DXT1 encoder is also compared with a second implementation on pseudo-random blocks. The last
 * tests go through ConvertToFormat, which adds scaling and generic conversion. BinaryThreshold is
 * state shared with the engine, so the fixture that changes it also resets it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/engine_options.h"
#include "engine/errors.h"
#include "engine/image_data.h"
#include "engine/memory.h"

namespace {

// Frees its record whatever way the test leaves.
struct Owned {
  // Value-initialised so that the destructor hands FreeImage defined fields even when a test stops
  // before an image has been made.
  TImageData D{};
  ~Owned() { FreeImage(D); }
};

// The descriptor is dereferenced without a check, so Format must be one that FindDescriptor knows.
int32_t PixelBytes(TImageFormat Format) {
  return FindDescriptor(Format)->BytesPerPixel;
}

// Calls ConvertSpecial directly, without the scaling and generic steps of ConvertToFormat. Callers
// therefore pass a pair where one side is the other's nearest format, or two special formats that
// share one. The source descriptor comes from the image itself, so Image.Format must be right on
// entry.
void Convert(TImageData& Image, TImageFormat To) {
  ConvertSpecial(Image, *FindDescriptor(Image.Format), *FindDescriptor(To));
}

// Pixels of a standard image widened to 32 bits (Gray8 as its byte).
std::vector<uint32_t> Pixels(const TImageData& Image) {
  const int32_t bpp = PixelBytes(Image.Format);
  // The vector starts zeroed and each copy fills just the first bpp bytes of a word. On a
  // little-endian machine the upper bytes stay 0, so a 3-byte white pixel reads as 0x00FFFFFF.
  // Rows are taken as tightly packed.
  std::vector<uint32_t> out(size_t(Image.Width) * size_t(Image.Height));
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], Image.Bits + i * size_t(bpp), size_t(bpp));
  return out;
}

// ASSERT macros need a function returning void, which is why the image comes back through Out.
// Each value is stored as its first bpp bytes, the reverse of Pixels, so Gray8 keeps the low byte
// on a little-endian machine.
void MakeStandard(int32_t W, int32_t H, TImageFormat Format, const std::vector<uint32_t>& Values, TImageData& Out) {
  ASSERT_TRUE(NewImage(W, H, Format, Out));
  ASSERT_EQ(Values.size(), size_t(W) * size_t(H));
  const int32_t bpp = PixelBytes(Format);
  for (size_t i = 0; i < Values.size(); ++i) std::memcpy(Out.Bits + i * size_t(bpp), &Values[i], size_t(bpp));
}

void MakeSpecial(int32_t W, int32_t H, TImageFormat Format, const std::vector<uint8_t>& Bytes, TImageData& Out) {
  ASSERT_TRUE(NewImage(W, H, Format, Out));
  // Ties the literal bytes of a case to the size the engine computes, so a missing or extra byte
  // fails here and the copy below stays within both buffers.
  ASSERT_EQ(Bytes.size(), size_t(Out.Size));
  std::memcpy(Out.Bits, Bytes.data(), Bytes.size());
}

// Colours of one 4-colour DXT1 palette: endpoints 0x8408 and 0x1143 and the
// two thirds between them.
constexpr uint32_t P0 = 0xFF838141, P1 = 0xFF102818, P2 = 0xFF5D6333, P3 = 0xFF364626;
// The same endpoints in three-colour order (c0 = 0x1143 <= c1 = 0x8408).
constexpr uint32_t Q2 = 0xFF49542C, Q3 = 0x005D6333;

// Alpha-style block 200/10 (eight entries) and 10/200 (six entries plus 0
// and 255), indices 0..7 twice.
const std::vector<uint32_t> Alpha8 = {200, 10, 173, 146, 119, 91, 64, 37, 200, 10, 173, 146, 119, 91, 64, 37};
// First byte not above the second selects the six-entry form: steps of a fifth, then fixed 0 and
// 255. Entry 2 is (4*10 + 200) / 5 = 48. Alpha8 uses sevenths rounded to nearest: (6*200 + 10) / 7
// = 172.9 gives 173.
const std::vector<uint32_t> Alpha6 = {10, 200, 48, 86, 124, 162, 0, 255, 10, 200, 48, 86, 124, 162, 0, 255};

// The parts are joined with OR, so Rgb must leave its top byte clear and each alpha must fit in 8
// bits.
std::vector<uint32_t> WithRgb(const std::vector<uint32_t>& Alphas, uint32_t Rgb) {
  std::vector<uint32_t> out;
  for (uint32_t a : Alphas) out.push_back(a << 24 | Rgb);
  return out;
}
// Builds opaque pixels with zero blue, as ATI2N decodes. Red 200 with green 10 gives 0xFFC80A00.
// Green must have at least as many entries as Red.
std::vector<uint32_t> RedGreen(const std::vector<uint32_t>& Red, const std::vector<uint32_t>& Green) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < Red.size(); ++i) out.push_back(0xFF000000u | Red[i] << 16 | Green[i] << 8);
  return out;
}

// ---------------------------------------------------------------------------
// Decoders on hand-made blocks

struct DecodeCase {
  // Becomes part of the test name, so it must be unique in the suite and hold only characters that
  // googletest accepts in names.
  const char* Name;
  TImageFormat Format;
  int32_t W, H;
  std::vector<uint8_t> Bytes;
  std::vector<uint32_t> Expected;  // in the nearest format
};

// Googletest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.Name;
}

class SpecialDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SpecialDecode, KnownBlock) {
  const DecodeCase& c = GetParam();
  Owned img;
  MakeSpecial(c.W, c.H, c.Format, c.Bytes, img.D);
  // The target comes from the descriptor, so Expected has to be written in that format's pixel
  // layout: grey bytes for ATI1N, BTC and Binary, 32-bit colours for the DXT formats and ATI2N.
  const TImageFormat nearest = FindDescriptor(c.Format)->SpecialNearestFormat;
  Convert(img.D, nearest);
  ASSERT_TRUE(TestImage(img.D));
  EXPECT_EQ(img.D.Format, nearest);
  EXPECT_EQ(img.D.Width, c.W);
  EXPECT_EQ(img.D.Height, c.H);
  EXPECT_EQ(Pixels(img.D), c.Expected);
}

// Index bytes are read low bits first. 0xE4 is 11 10 01 00 in binary, giving colour indices 0, 1,
// 2, 3. The three bytes 0x88 0xC6 0xFA form 0xFAC688, whose 3-bit groups from the bottom are 0 to
// 7, so each run of eight pixels visits every palette entry once. Binary goes the other way, with
// the leftmost pixel in the top bit: 0xB0 starts 1, 0, 1, 1.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SpecialDecode,
    ::testing::Values(
        // Rows use indices 0123, 3210, 1111, 2222.
        DecodeCase{"Dxt1FourColour",
                   ifDXT1,
                   4,
                   4,
                   {0x08, 0x84, 0x43, 0x11, 0xE4, 0x1B, 0x55, 0xAA},
                   {P0, P1, P2, P3, P3, P2, P1, P0, P1, P1, P1, P1, P2, P2, P2, P2}},
        DecodeCase{"Dxt1ThreeColour",
                   ifDXT1,
                   4,
                   4,
                   {0x43, 0x11, 0x08, 0x84, 0xE4, 0x1B, 0x55, 0xAA},
                   {P1, P0, Q2, Q3, Q3, Q2, P0, P1, P0, P0, P0, P0, Q2, Q2, Q2, Q2}},
        // c0 == c1 is the three-colour mode too: index 3 is transparent.
        DecodeCase{"Dxt1EqualEndpoints",
                   ifDXT1,
                   4,
                   4,
                   {0x08, 0x84, 0x08, 0x84, 0xCC, 0xCC, 0xCC, 0xCC},
                   {P0, 0x00838141, P0, 0x00838141, P0, 0x00838141, P0, 0x00838141, P0, 0x00838141, P0, 0x00838141, P0,
                    0x00838141, P0, 0x00838141}},
        // Nibble k holds k; the colour block has c0 < c1 but is four-colour.
        DecodeCase{"Dxt3",
                   ifDXT3,
                   4,
                   4,
                   {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x43, 0x11, 0x08, 0x84, 0xE4, 0xFF, 0xFF, 0xFF},
                   {0x00102818, 0x11838141, 0x22364626, 0x335D6333, 0x445D6333, 0x555D6333, 0x665D6333, 0x775D6333,
                    0x885D6333, 0x995D6333, 0xAA5D6333, 0xBB5D6333, 0xCC5D6333, 0xDD5D6333, 0xEE5D6333, 0xFF5D6333}},
        // Colour index 3 of c0 = 0, c1 = 0xFFFF: 170 grey, opaque in DXT5.
        DecodeCase{"Dxt5EightAlphas",
                   ifDXT5,
                   4,
                   4,
                   {200, 10, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   WithRgb(Alpha8, 0xAAAAAA)},
        DecodeCase{"Dxt5SixAlphas",
                   ifDXT5,
                   4,
                   4,
                   {10, 200, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   WithRgb(Alpha6, 0xAAAAAA)},
        DecodeCase{"Ati1n", ifATI1N, 4, 4, {200, 10, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA}, Alpha8},
        DecodeCase{"Ati2n",
                   ifATI2N,
                   4,
                   4,
                   {200, 10, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA, 10, 200, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA},
                   RedGreen(Alpha8, Alpha6)},
        // Mask 0xA55A, low 20, high 220.
        DecodeCase{"Btc",
                   ifBTC,
                   4,
                   4,
                   {20, 220, 0x5A, 0xA5},
                   {20, 220, 20, 220, 220, 20, 220, 20, 220, 20, 220, 20, 20, 220, 20, 220}},
        // Rows of two bytes; the padding bits of row 0 are set and ignored.
        DecodeCase{"Binary", ifBinary, 10, 2, {0xB0, 0x7F, 0x00, 0xC0}, {255, 0, 255, 255, 0, 0, 0, 0, 0,   255,
                                                                         0,   0, 0,   0,   0, 0, 0, 0, 255, 255}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.Name); });

// A record whose dimensions are not block multiples (possible when it is made
// by hand) decodes to its own size: the clipped top-left part of the full grid.
TEST(SpecialDecode, OddSizedRecordsDecodeClipped) {
  const TImageFormat formats[] = {ifDXT1, ifDXT3, ifDXT5, ifBTC, ifATI1N, ifATI2N, ifBinary};
  for (TImageFormat f : formats) {
    SCOPED_TRACE(GetFormatName(f));
    // Both sizes need partial storage units: 5x3 ends inside the second 4x4 block and its last
    // row, and 13 binary pixels end inside the second byte of a row.
    const int32_t w = f == ifBinary ? 13 : 5, h = 3;
    // The smallest full grid that takes the same storage: two blocks for 5x3, and two bytes per
    // row for 13 binary pixels. Binary has no vertical blocks, so its height stays 3.
    const int32_t fullW = f == ifBinary ? 16 : 8, fullH = f == ifBinary ? 3 : 4;
    Owned full;
    ASSERT_TRUE(NewImage(fullW, fullH, f, full.D));
    // Multiplying by an odd number modulo 256 gives different values for these few bytes, so
    // swapped blocks or rows would not go unnoticed.
    for (int32_t i = 0; i < full.D.Size; ++i) full.D.Bits[i] = uint8_t(i * 37 + 11);

    Owned odd;
    // The record is filled field by field because its dimensions must stay unrounded.
    odd.D.Width = w;
    odd.D.Height = h;
    odd.D.Format = f;
    odd.D.Size = int32_t(GetPixelsSize(f, w, h));
    // Equal sizes show that GetPixelsSize rounds partial blocks up, and they are what allows the
    // whole buffer of the full image to be copied below.
    ASSERT_EQ(odd.D.Size, full.D.Size);
    // From here the Owned wrapper releases this buffer through FreeImage, as it does for images
    // made by NewImage.
    odd.D.Bits = static_cast<uint8_t*>(AllocRaw(size_t(odd.D.Size)));
    std::memcpy(odd.D.Bits, full.D.Bits, size_t(odd.D.Size));
    ASSERT_TRUE(TestImage(odd.D));

    const TImageFormat nearest = FindDescriptor(f)->SpecialNearestFormat;
    Convert(full.D, nearest);
    Convert(odd.D, nearest);
    ASSERT_EQ(odd.D.Width, w);
    ASSERT_EQ(odd.D.Height, h);
    // The two images have different strides after decoding, so the same pixel sits at y * fullW +
    // x in one and y * w + x in the other.
    const std::vector<uint32_t> a = Pixels(full.D), b = Pixels(odd.D);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) ASSERT_EQ(b[size_t(y * w + x)], a[size_t(y * fullW + x)]) << x << "," << y;
  }
}

// ---------------------------------------------------------------------------
// Encoders: one 4x4 block in the nearest format, encoded and decoded again

struct EncodeCase {
  const char* Name;
  TImageFormat Format;
  std::vector<uint32_t> Input;
  // Differs from Input wherever the format loses detail, such as alpha 105 coming back as 119.
  std::vector<uint32_t> Decoded;
  std::vector<uint8_t> Head;  // expected leading bytes of the encoded block
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.Name;
}

class SpecialEncode : public ::testing::TestWithParam<EncodeCase> {};

// Checks encoder output in two ways: the leading bytes pin down endpoints and index order, then
// decoding shows what the block really holds. The second step depends on the decoder, which the
// known-block tests cover separately.
TEST_P(SpecialEncode, RoundTrip) {
  const EncodeCase& c = GetParam();
  const TImageFormat nearest = FindDescriptor(c.Format)->SpecialNearestFormat;
  Owned img;
  MakeStandard(4, 4, nearest, c.Input, img.D);
  Convert(img.D, c.Format);
  ASSERT_TRUE(TestImage(img.D));
  ASSERT_EQ(img.D.Format, c.Format);
  // Must hold before the next line, which reads Head.size() bytes straight from the image buffer.
  ASSERT_GE(size_t(img.D.Size), c.Head.size());
  EXPECT_EQ(std::vector<uint8_t>(img.D.Bits, img.D.Bits + c.Head.size()), c.Head);
  Convert(img.D, nearest);
  EXPECT_EQ(Pixels(img.D), c.Decoded);
}

// Both colours survive the cut to 5, 6 and 5 bits: red 0x83 becomes 16, and 16 * 255 / 31 is 131,
// or 0x83 again. Blocks made of just these two therefore lose nothing in colour, leaving alpha as
// the part under test.
constexpr uint32_t A = P0, B = P1;
// Alphas 105 and 160 are not in the 200/10 palette: 105 is as near to 119 as
// to 91 and takes the first, 160 goes to 173.
const std::vector<uint32_t> AlphaIn = {200, 10, 173, 146, 119, 91, 64, 37, 105, 160, 200, 10, 37, 64, 91, 119};
const std::vector<uint32_t> AlphaOut = {200, 10, 173, 146, 119, 91, 64, 37, 119, 173, 200, 10, 37, 64, 91, 119};
// Just two values, which can serve as the endpoints of the green block and so return exactly while
// red is being approximated.
const std::vector<uint32_t> GreenTwo = {5, 250, 5, 250, 250, 5, 250, 5, 5, 5, 250, 250, 250, 250, 5, 5};

// Replaces the alpha of each colour and masks off the old one. Colours must be at least as long as
// Alphas.
std::vector<uint32_t> AlphaOver(const std::vector<uint32_t>& Alphas, const std::vector<uint32_t>& Colours) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < Alphas.size(); ++i) out.push_back(Alphas[i] << 24 | (Colours[i] & 0xFFFFFF));
  return out;
}
const std::vector<uint32_t> TwoColours = {A, B, A, B, B, B, A, A, A, A, A, B, B, A, B, A};

// DXT3 alpha is cut to its top four bits, not rounded: 0x0F becomes 0, while 0x10 becomes 1 and
// decodes to 17. In the BTC case the upper eight pixels exceed the mean, so the mask bytes are
// 0x00 and 0xFF. A flat block has nothing above its mean: it stores 77 as the low value, zero as
// the high one and an empty mask.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SpecialEncode,
    ::testing::Values(
        // All four palette colours come back exactly; endpoints are the
        // farthest pair, c0 > c1.
        EncodeCase{"Dxt1FourColour",
                   ifDXT1,
                   {P0, P1, P2, P3, P3, P2, P1, P0, P1, P1, P0, P0, P2, P3, P2, P3},
                   {P0, P1, P2, P3, P3, P2, P1, P0, P1, P1, P0, P0, P2, P3, P2, P3},
                   {0x08, 0x84, 0x43, 0x11, 0xE4, 0x1B, 0x05, 0xEE}},
        // Alpha below 128 makes the block three-colour (c0 <= c1) and those
        // pixels index 3; alpha 128 counts as opaque.
        EncodeCase{"Dxt1Transparent",
                   ifDXT1,
                   {A, B, 0x00838141, 0x00838141, 0x80838141, B, A, B, 0x7F102818, A, B, A, B, B, A, A},
                   {A, B, Q3, Q3, A, B, A, B, Q3, A, B, A, B, B, A, A},
                   {0x43, 0x11, 0x08, 0x84}},
        EncodeCase{"Dxt3",
                   ifDXT3,
                   AlphaOver({0x00, 0x0F, 0x10, 0x37, 0x80, 0xFF, 0xEF, 0x5A, 255, 255, 255, 255, 255, 255, 255, 255},
                             TwoColours),
                   AlphaOver({0, 0, 17, 51, 136, 255, 238, 85, 255, 255, 255, 255, 255, 255, 255, 255}, TwoColours),
                   {0x00, 0x31, 0xF8, 0x5E, 0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x84, 0x43, 0x11}},
        EncodeCase{"Dxt5", ifDXT5, AlphaOver(AlphaIn, TwoColours), AlphaOver(AlphaOut, TwoColours), {200, 10}},
        EncodeCase{"Ati1n", ifATI1N, AlphaIn, AlphaOut, {200, 10}},
        // Blue is dropped and alpha comes back opaque.
        EncodeCase{
            "Ati2n", ifATI2N, AlphaOver(AlphaIn, RedGreen(AlphaIn, GreenTwo)), RedGreen(AlphaOut, GreenTwo), {200, 10}},
        // Mean 120: the top half averages 184, the bottom half 56.
        EncodeCase{"Btc",
                   ifBTC,
                   {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240},
                   {56, 56, 56, 56, 56, 56, 56, 56, 184, 184, 184, 184, 184, 184, 184, 184},
                   {56, 184, 0x00, 0xFF}},
        EncodeCase{"BtcFlat", ifBTC, std::vector<uint32_t>(16, 77), std::vector<uint32_t>(16, 77), {77, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.Name); });

// The DXT1 encoder against a plain transcription of its rules, on random
// blocks. Blocks drawn from three colours make many equally far pairs, so the
// first-pair and first-nearest tie rules are exercised too.
std::vector<uint8_t> ReferenceDxt1(const uint32_t* Px) {
  auto chan = [](uint32_t c, int shift) { return int32_t((c >> shift) & 0xFF); };
  // Squared distance over red, green and blue. Alpha takes no part, so it can be applied to
  // palette entries whose top byte is 0.
  auto dist = [&](uint32_t a, uint32_t b) {
    const int32_t dr = chan(a, 16) - chan(b, 16), dg = chan(a, 8) - chan(b, 8), db = chan(a, 0) - chan(b, 0);
    return dr * dr + dg * dg + db * db;
  };
  bool transparent = false;
  // One pixel with alpha below 128 switches the whole block to three-colour mode.
  for (int k = 0; k < 16; ++k) transparent |= (Px[k] >> 24) < 128;
  // Starting at -1 lets the first pair win even at distance 0, so a single-colour block still gets
  // endpoints. The strict comparison below keeps the earliest of equally far pairs. Transparent
  // pixels take part in this search too.
  int32_t best = -1, fi = 0, fj = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = i + 1; j < 16; ++j)
      if (dist(Px[i], Px[j]) > best) {
        best = dist(Px[i], Px[j]);
        fi = i;
        fj = j;
      }
  // Channels are truncated, not rounded, when packed to 565.
  auto to565 = [&](uint32_t c) { return (chan(c, 16) >> 3) << 11 | (chan(c, 8) >> 2) << 5 | chan(c, 0) >> 3; };
  int32_t c0 = to565(Px[fi]), c1 = to565(Px[fj]);
  // The order of the endpoints carries the mode: c0 <= c1 means three colours plus transparent, c0
  // > c1 means four. The swap happens before the palette is built because indices refer to the
  // final order.
  if (transparent ? c0 > c1 : c0 < c1) std::swap(c0, c1);
  auto expand = [](int32_t c) {
    return std::vector<int32_t>{(c >> 11) * 255 / 31, ((c >> 5) & 63) * 255 / 63, (c & 31) * 255 / 31};
  };
  const std::vector<int32_t> e0 = expand(c0), e1 = expand(c1);
  // Also false for an opaque block whose endpoints pack to the same value. Index 3 would then
  // decode as transparent, so the search below must not offer it.
  const bool four = c0 > c1;
  std::vector<uint32_t> pal(4);
  for (int ch = 0; ch < 3; ++ch) {
    const int shift = 16 - 8 * ch;
    pal[0] |= uint32_t(e0[ch]) << shift;
    pal[1] |= uint32_t(e1[ch]) << shift;
    // For red values 131 and 16, the four-colour entry is (262 + 16 + 1) / 3 = 93, while the
    // three-colour entry is the truncated average 147 / 2 = 73.
    pal[2] |= uint32_t(four ? (2 * e0[ch] + e1[ch] + 1) / 3 : (e0[ch] + e1[ch]) / 2) << shift;
    pal[3] |= uint32_t((e0[ch] + 2 * e1[ch] + 1) / 3) << shift;
  }
  uint32_t bits = 0;
  for (int k = 0; k < 16; ++k) {
    // Transparent pixels skip the search and keep index 3. For the others, the strict comparison
    // gives ties to the lower index.
    uint32_t index = 3;
    if (!(transparent && (Px[k] >> 24) < 128)) {
      int32_t nearest = INT32_MAX;
      for (int e = 0; e < (four ? 4 : 3); ++e)
        if (dist(Px[k], pal[size_t(e)]) < nearest) {
          nearest = dist(Px[k], pal[size_t(e)]);
          index = uint32_t(e);
        }
    }
    // Pixel 0 takes the lowest two bits, and the bytes are then written lowest first, like the
    // endpoints.
    bits |= index << (2 * k);
  }
  return {uint8_t(c0),   uint8_t(c0 >> 8),   uint8_t(c1),         uint8_t(c1 >> 8),
          uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
}

// Covers 1024 blocks, 256 of each kind, and compares the encoded bytes, not decoded colours, so a
// change in a tie rule shows up even where the picture would look the same.
TEST(SpecialEncode, Dxt1MatchesItsRulesOnRandomBlocks) {
  const int32_t blocksX = 16, blocksY = 64;
  uint32_t seed = 99;
  // The fixed seed and wrapping 32-bit arithmetic repeat the same blocks on every run, so a
  // reported block number can be reproduced.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  std::vector<uint32_t> px(size_t(blocksX * blocksY * 16));
  for (int32_t blk = 0; blk < blocksX * blocksY; ++blk) {
    const int kind = blk % 4;  // random / three colours / random with alpha / three colours with alpha
    const uint32_t set[3] = {next(), next(), next()};
    for (int k = 0; k < 16; ++k) {
      // The choice uses higher bits of the generator, because the low bits of such a sequence
      // repeat with short periods.
      uint32_t c = kind % 2 == 0 ? next() : set[(next() >> 16) % 3];
      // Bit 31 is the top bit of alpha, so clearing it gives alpha below 128 and setting it gives
      // 128 or more. In the two alpha kinds about one pixel in three becomes transparent.
      c = kind < 2 ? c | 0xFF000000u : ((next() >> 20) % 3 == 0 ? c & 0x7FFFFFFFu : c | 0x80000000u);
      // Maps pixel k of a block to image coordinates. The block is gathered again below with the
      // same formula, so the two must stay in step.
      const int32_t x = (blk % blocksX) * 4 + k % 4, y = (blk / blocksX) * 4 + k / 4;
      px[size_t(y * blocksX * 4 + x)] = c;
    }
  }
  Owned img;
  MakeStandard(blocksX * 4, blocksY * 4, ifA8R8G8B8, px, img.D);
  Convert(img.D, ifDXT1);
  ASSERT_EQ(img.D.Size, blocksX * blocksY * 8);
  for (int32_t blk = 0; blk < blocksX * blocksY; ++blk) {
    uint32_t block[16];
    for (int k = 0; k < 16; ++k) {
      const int32_t x = (blk % blocksX) * 4 + k % 4, y = (blk / blocksX) * 4 + k / 4;
      block[k] = px[size_t(y * blocksX * 4 + x)];
    }
    // Encoded blocks lie in row order, 8 bytes each, matching the numbering used to fill the
    // image.
    ASSERT_EQ(std::vector<uint8_t>(img.D.Bits + blk * 8, img.D.Bits + blk * 8 + 8), ReferenceDxt1(block))
        << "block " << blk;
  }
}

// ---------------------------------------------------------------------------
// Binary threshold

struct ThresholdCase {
  int32_t Threshold;
  // One entry for each pixel of Gray, each 0 or 1, because the test shifts these values into the
  // packed word.
  std::vector<uint32_t> Bits;  // expected bit per pixel of Gray
};
const std::vector<uint32_t> Gray = {0, 1, 127, 128, 129, 200, 254, 255, 128, 129};

void PrintTo(const ThresholdCase& c, std::ostream* os) {
  *os << "threshold " << c.Threshold;
}

class BinaryThresholdTest : public ::testing::TestWithParam<ThresholdCase> {
 protected:
  // Runs even when an ASSERT ends the test early, so a threshold such as 300 does not leak into
  // other tests that convert to Binary.
  void TearDown() override { BinaryThreshold = 128; }
};

TEST_P(BinaryThresholdTest, GrayAboveThresholdIsSet) {
  const ThresholdCase& c = GetParam();
  BinaryThreshold = c.Threshold;
  Owned img;
  MakeStandard(10, 1, ifGray8, Gray, img.D);
  Convert(img.D, ifBinary);
  ASSERT_EQ(img.D.Format, ifBinary);
  ASSERT_EQ(img.D.Width, 10);
  ASSERT_EQ(img.D.Size, 2);
  uint32_t packed = 0;
  // The leftmost pixel goes to bit 15. At threshold 128, pixels 4 to 7 and 9 are set, which packs
  // to 0x0F40 and is stored as 0x0F, 0x40.
  for (size_t i = 0; i < c.Bits.size(); ++i) packed |= c.Bits[i] << (15 - i);
  EXPECT_EQ(img.D.Bits[0], uint8_t(packed >> 8));
  EXPECT_EQ(img.D.Bits[1], uint8_t(packed));  // padding bits stay 0
  Convert(img.D, ifGray8);
  std::vector<uint32_t> expected;
  for (uint32_t b : c.Bits) expected.push_back(b ? 255 : 0);
  EXPECT_EQ(Pixels(img.D), expected);
}

// The comparison is strict: 128 stays clear at threshold 128 while 129 is set. At -5 a pixel of 0
// still stays clear, so a negative threshold acts like 0, and at 300 even 255 stays clear.
INSTANTIATE_TEST_SUITE_P(Options, BinaryThresholdTest,
                         ::testing::Values(ThresholdCase{128, {0, 0, 0, 0, 1, 1, 1, 1, 0, 1}},
                                           ThresholdCase{-5, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
                                           ThresholdCase{254, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
                                           ThresholdCase{300, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));

// ---------------------------------------------------------------------------
// Special to special: formats that share a nearest format transcode exactly
// when the picture fits both.

struct TranscodeCase {
  // Both must have the same nearest format, since the test decodes either one to the nearest
  // format of From.
  TImageFormat From, To;
  int32_t W, H;
  std::vector<uint8_t> Bytes;
};

// This suite has no name generator, so googletest numbers the cases and this text is what
// identifies the pair.
void PrintTo(const TranscodeCase& c, std::ostream* os) {
  *os << GetFormatName(c.From) << " to " << GetFormatName(c.To);
}

class SpecialTranscode : public ::testing::TestWithParam<TranscodeCase> {};

// Two copies of the same source are needed because conversion is in place: one is decoded straight
// to the nearest format as the reference, the other takes the detour through To.
TEST_P(SpecialTranscode, KeepsPixels) {
  const TranscodeCase& c = GetParam();
  const TImageFormat nearest = FindDescriptor(c.From)->SpecialNearestFormat;
  Owned direct, via;
  MakeSpecial(c.W, c.H, c.From, c.Bytes, direct.D);
  MakeSpecial(c.W, c.H, c.From, c.Bytes, via.D);
  Convert(direct.D, nearest);
  Convert(via.D, c.To);
  ASSERT_EQ(via.D.Format, c.To);
  ASSERT_TRUE(TestImage(via.D));
  Convert(via.D, nearest);
  EXPECT_EQ(Pixels(via.D), Pixels(direct.D));
}

// Each picture is chosen to fit its target: DXT1 blocks are opaque and use all four palette
// colours, and the grey ones hold just two values. In the ATI1N bytes, 0x08 0x82 0x20 gives
// indices 0, 1, 0, 1 and so on, which is 255 and 0 alternating. Dimensions are multiples of four
// wherever a block format is involved.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SpecialTranscode,
    ::testing::Values(TranscodeCase{ifDXT1, ifDXT5, 4, 4, {0x08, 0x84, 0x43, 0x11, 0xE4, 0x1B, 0x55, 0xAA}},
                      TranscodeCase{ifDXT1, ifDXT3, 4, 4, {0x08, 0x84, 0x43, 0x11, 0xE4, 0x1B, 0x55, 0xAA}},
                      TranscodeCase{ifBinary, ifATI1N, 8, 4, {0xB4, 0x00, 0xFF, 0x3C}},
                      TranscodeCase{ifBTC, ifATI1N, 4, 4, {20, 220, 0x5A, 0xA5}},
                      TranscodeCase{ifATI1N, ifBinary, 4, 4, {255, 0, 0x08, 0x82, 0x20, 0x08, 0x82, 0x20}},
                      TranscodeCase{ifATI1N, ifBTC, 4, 4, {255, 0, 0x08, 0x82, 0x20, 0x08, 0x82, 0x20}}));

// ---------------------------------------------------------------------------
// Through ConvertToFormat: these also need the generic conversion and the
// resampler.

#define SKIP_IF_NOT_IMPLEMENTED(Statement)                                        \
  try {                                                                           \
    Statement;                                                                    \
  } catch (const EImagingError& e) {                                              \
    if (std::string(e.what()).find("not implemented") != std::string::npos)       \
      GTEST_SKIP() << "conversion or resampling not available yet: " << e.what(); \
    throw;                                                                        \
  }

// The skip macro must be used directly in a test body, because GTEST_SKIP returns from the
// function it stands in. Exceptions without the "not implemented" text are thrown again and fail
// the test.
TEST(SpecialConvert, OddSizeIsScaledToBlocksAndKeptOnTheWayBack) {
  Owned img;
  // A single colour keeps the expected result independent of how the resampler weights its
  // samples, and P0 passes through DXT1 unchanged.
  MakeStandard(5, 3, ifA8R8G8B8, std::vector<uint32_t>(15, P0), img.D);
  SKIP_IF_NOT_IMPLEMENTED(ASSERT_TRUE(ConvertToFormat(img.D, ifDXT1)));
  EXPECT_EQ(img.D.Format, ifDXT1);
  EXPECT_EQ(img.D.Width, 8);
  EXPECT_EQ(img.D.Height, 4);
  SKIP_IF_NOT_IMPLEMENTED(ASSERT_TRUE(ConvertToFormat(img.D, ifA8R8G8B8)));
  // Going back to a standard format does not restore 5x3: the original size is not kept once the
  // image has been scaled to whole blocks.
  EXPECT_EQ(img.D.Width, 8);
  EXPECT_EQ(img.D.Height, 4);
  EXPECT_EQ(Pixels(img.D), std::vector<uint32_t>(32, P0));
}

// The two special formats have different nearest formats, so a generic grey-to-colour conversion
// has to happen between decoding and encoding. Black and white are exact in DXT1, which lets the
// result be compared without tolerance.
TEST(SpecialConvert, NearestFormatsDifferOnBothSides) {
  // ATI1N (gray) to DXT1 (colour) and on to a 3-byte format.
  Owned img;
  MakeSpecial(4, 4, ifATI1N, {255, 0, 0x08, 0x82, 0x20, 0x08, 0x82, 0x20}, img.D);
  SKIP_IF_NOT_IMPLEMENTED(ASSERT_TRUE(ConvertToFormat(img.D, ifDXT1)));
  EXPECT_EQ(img.D.Format, ifDXT1);
  SKIP_IF_NOT_IMPLEMENTED(ASSERT_TRUE(ConvertToFormat(img.D, ifR8G8B8)));
  ASSERT_EQ(img.D.Format, ifR8G8B8);
  // Indices alternate between the endpoints 255 and 0.
  std::vector<uint32_t> expected;
  // Even pixels have index 0, the endpoint 255, and become white. The top byte is 0 because Pixels
  // widens 3-byte values without adding alpha.
  for (int k = 0; k < 16; ++k) expected.push_back(k % 2 ? 0x000000u : 0xFFFFFFu);
  EXPECT_EQ(Pixels(img.D), expected);
}

}  // namespace
