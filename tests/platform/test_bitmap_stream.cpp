/*
 * Bitmaps travel through BMP bytes in both directions and are compared pixel by pixel. Images
 * written by the engine are loaded into TBitmap, and bitmaps saved by TBitmap are read by the
 * engine and then loaded back. A second half builds BMP files field by field from a layout
 * description, to reach headers, compressions and errors that the two writers do not produce.
 * Streams are read from their current position, so a stream that was just written has to be
 * rewound before loading. The RLE option of the engine is global, so tests that change it hold a
 * guard that puts the old value back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/containers.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/streams.h"
#include "platform/bitmap.h"

namespace {

// Fills Data from a linear congruential generator, so a given seed gives the same bytes in every
// run. The byte comes from bits 16 to 23 because the low bits of such a generator repeat after a
// few steps. With seed 17 the first state is 1579902326 and the first byte is 43.
void FillNoise(uint8_t* Data, size_t Count, uint32_t Seed) {
  for (size_t i = 0; i < Count; ++i) {
    Seed = Seed * 1103515245u + 12345u;
    Data[i] = uint8_t(Seed >> 16);
  }
}

// 32-bit colour of an engine pixel; packed 16-bit channels are widened with
// rounding (the engine's own accessors take a 16-bit detour and may land 2 off).
TPixel32 EnginePixel(const TImageData& Image, int32_t X, int32_t Y) {
  // Engine rows are taken as tightly packed: the offset is (Y * Width + X) times the pixel size,
  // without row padding. Bitmap rows are padded, which is why the tests reach those through
  // ScanLine instead.
  const TFormatDescriptor* d = FindDescriptor(Image.Format);
  if (d->UsePackedLayout && d->BytesPerPixel == 2) {
    const TPackedChannelLayout& l = *d->PackedLayout;
    const uint8_t* p = Image.Bits + (size_t(Y) * size_t(Image.Width) + size_t(X)) * 2;
    const uint32_t w = uint32_t(p[0] | p[1] << 8);
    auto widen = [&](uint32_t Mask, uint32_t Shift, uint32_t Max) {
      // Adding Max / 2 before the division rounds to nearest. For a 5-bit value of 3, (765 + 15) /
      // 31 gives 25, where plain truncation gives 24; that gap of one is what the tolerance in
      // EngineCase absorbs.
      return uint8_t((((w & Mask) >> Shift) * 255 + Max / 2) / Max);
    };
    // A layout with no alpha bits counts as opaque.
    return MakeColor32(l.ABits ? widen(l.AMask, l.AShift, l.AMax) : 255, widen(l.RMask, l.RShift, l.RMax),
                       widen(l.GMask, l.GShift, l.GMax), widen(l.BMask, l.BShift, l.BMax));
  }
  return d->GetPixel32(Image.Bits + (size_t(Y) * size_t(Image.Width) + size_t(X)) * size_t(d->BytesPerPixel), d,
                       Image.Palette);
}

// Restores the engine's RLE option whatever a test does to it.
struct RleOption {
  // Read when the guard is constructed, so the guard has to be declared before the test calls
  // SetOption. The destructor also runs when a failed ASSERT leaves the test early, which keeps
  // later tests on the original setting.
  int32_t Saved = GetOption(12);
  ~RleOption() { SetOption(12, Saved); }
};

// ---------------------------------------------------------------------------
// Engine BMP writer -> TBitmap

struct EngineCase {
  TImageFormat Format;
  bool Rle;
  // The pixel format TBitmap must choose by itself from the file; it differs from the engine
  // format where the bitmap has no matching layout, as with 4-4-4-4.
  TPixelFormat Expected;
  int32_t Tolerance;  // TBitmap::Pixel widens 16-bit pixels without rounding
};

class EngineBmpIntoBitmap : public ::testing::TestWithParam<EngineCase> {};

// Saves a noise image with the engine, loads it into a bitmap and compares colours. The noise is
// adjusted first wherever a BMP cannot carry a value or the loader would read it differently.
TEST_P(EngineBmpIntoBitmap, SamePixels) {
  const EngineCase c = GetParam();
  RleOption restore;
  SetOption(12, c.Rle ? 1 : 0);
  TSingleImage image(7, 5, c.Format);  // odd width: padded rows
  FillNoise(image.Bits(), size_t(image.Size()), 17);
  // The fourth byte of a BMP palette entry does not carry alpha, so the noise there is replaced by
  // 255; otherwise the alpha comparison below would fail. The run of 42 covers the whole second
  // row and the first three pixels of the third.
  if (c.Format == ifIndex8) {
    FillNoise(reinterpret_cast<uint8_t*>(image.Palette()), 256 * 4, 5);
    for (int32_t i = 0; i < 256; ++i) image.Palette()[i].A = 255;
    // Runs, so that RLE has something to compress.
    std::memset(image.Bits() + 7, 42, 10);
  }
  // The loader takes the fourth bytes of a plain 32-bit file as alpha once one of them is
  // non-zero. Noise in the unused byte would therefore turn into transparency, so the 35 pixels
  // get 0 there and must load as opaque.
  if (c.Format == ifX8R8G8B8)
    for (int32_t i = 0; i < 35; ++i) image.Bits()[4 * i + 3] = 0;
  TMemoryStream stream;
  image.SaveToStream("bmp", stream);
  stream.SetPosition(0);

  TBitmap bmp;
  bmp.LoadFromStream(stream);
  ASSERT_EQ(bmp.PixelFormat(), c.Expected);
  ASSERT_EQ(bmp.Width(), 7);
  ASSERT_EQ(bmp.Height(), 5);
  // The loader has to stop exactly at the end of the file, having consumed the padding and any end
  // marker of the compressed data.
  EXPECT_EQ(stream.Position(), stream.Size());
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 7; ++x) {
      // For ifX8R8G8B8 the engine's fourth byte was zeroed above, so the wanted alpha is the fixed
      // 255 and not want.A.
      const TPixel32 want = EnginePixel(image.ImageData(), x, y), got = bmp.Pixel(x, y);
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      EXPECT_NEAR(got.R, want.R, c.Tolerance);
      EXPECT_NEAR(got.G, want.G, c.Tolerance);
      EXPECT_NEAR(got.B, want.B, c.Tolerance);
      EXPECT_EQ(got.A, c.Format == ifX8R8G8B8 ? 255 : want.A);
    }
  // Layouts kept as they are: the rows hold the engine's very bytes.
  if (c.Format == ifR5G6B5 || c.Format == ifX1R5G5B5 || c.Format == ifR8G8B8 || c.Format == ifA8R8G8B8) {
    // Bytes of one row without padding, such as 21 for seven 24-bit pixels, where the bitmap row
    // takes 24. The padding is left out of the comparison.
    const size_t rowBytes = size_t(image.Size() / 5);
    for (int32_t y = 0; y < 5; ++y)
      EXPECT_EQ(std::memcmp(bmp.ScanLine(y), image.Bits() + size_t(y) * rowBytes, rowBytes), 0) << "row " << y;
  }
}

// Index8 runs with RLE off and on, and both must give the same pixels. The two packed formats that
// stay packed get a tolerance of 1; those expanded to 32 bits must match the rounded value
// exactly.
INSTANTIATE_TEST_SUITE_P(
    Formats, EngineBmpIntoBitmap,
    ::testing::Values(EngineCase{ifIndex8, false, pf8bit, 0}, EngineCase{ifIndex8, true, pf8bit, 0},
                      EngineCase{ifR5G6B5, false, pf16bit, 1}, EngineCase{ifX1R5G5B5, false, pf15bit, 1},
                      EngineCase{ifA1R5G5B5, false, pf32bit, 0}, EngineCase{ifA4R4G4B4, false, pf32bit, 0},
                      EngineCase{ifX4R4G4B4, false, pf32bit, 0}, EngineCase{ifR8G8B8, false, pf24bit, 0},
                      EngineCase{ifA8R8G8B8, false, pf32bit, 0}, EngineCase{ifX8R8G8B8, false, pf32bit, 0}));

// A plain TEST beside the parameterised ones, whose suite name carries the Formats/ prefix. Pixel
// (2, 1) is sample 1 * 3 + 2 = 5, worth 40 * 5 = 200, and has to come back through the palette as
// that same gray.
TEST(EngineBmpIntoBitmap, GrayIsWrittenIndexed) {
  RleOption restore;
  TSingleImage image(3, 2, ifGray8);
  for (int32_t i = 0; i < 6; ++i) image.Bits()[i] = uint8_t(40 * i);
  TMemoryStream stream;
  image.SaveToStream("bmp", stream);
  stream.SetPosition(0);
  TBitmap bmp;
  bmp.LoadFromStream(stream);
  EXPECT_EQ(bmp.PixelFormat(), pf8bit);
  EXPECT_EQ(bmp.Pixel(2, 1).Color, MakeColor32(255, 200, 200, 200).Color);
}

// ---------------------------------------------------------------------------
// TBitmap -> engine BMP reader

struct SaveCase {
  TPixelFormat Format;
  bool RedFirst;
};

class BitmapBmpIntoEngine : public ::testing::TestWithParam<SaveCase> {};

// Saves a noise bitmap, reads it with the engine and compares, then loads the same stream into a
// second bitmap. The 15 and 16-bit formats are compared as raw words and leave before that last
// step.
TEST_P(BitmapBmpIntoEngine, SamePixels) {
  const SaveCase c = GetParam();
  TBitmap bmp;
  bmp.SetPixelFormat(c.Format);
  bmp.SetRedFirst(c.RedFirst);
  bmp.SetSize(9, 4);
  // Bytes of a row that hold pixels, rounded up: nine pixels take 2 bytes at 1 bit, 5 at 4 bits
  // and 27 at 24 bits. Noise goes no further than this, so the row padding is left alone.
  const size_t used = (size_t(9) * size_t(bmp.BitsPerPixel()) + 7) / 8;
  // A different seed per row makes the rows differ, so a picture stored upside down would be
  // noticed.
  for (int32_t y = 0; y < 4; ++y) FillNoise(bmp.ScanLine(y), used, uint32_t(y + 1));
  // Red and green wrap past 255, but 255 - i differs for each of up to 256 entries, so two indices
  // never share a colour and a wrong index shows up.
  if (c.Format == pf1bit || c.Format == pf4bit || c.Format == pf8bit)
    for (size_t i = 0; i < bmp.Palette().size(); ++i)
      bmp.Palette()[i] = MakeColor32(255, uint8_t(i * 7), uint8_t(i * 13), uint8_t(255 - i));

  TMemoryStream stream;
  bmp.SaveToStream(stream);
  stream.SetPosition(0);
  TSingleImage image;
  // No format name is passed, so the engine has to recognise the file from the stream alone.
  image.LoadFromStream(stream);
  ASSERT_TRUE(image.Valid());
  ASSERT_EQ(image.Width(), 9);
  ASSERT_EQ(image.Height(), 4);
  // Raw words are compared because the two sides widen 5 and 6-bit channels differently: the
  // engine helper rounds and TBitmap::Pixel does not.
  if (c.Format == pf15bit || c.Format == pf16bit) {
    // The unused top bit of 5-5-5 pixels is written as 0 (so it is not alpha).
    EXPECT_EQ(image.Format(), c.Format == pf15bit ? ifX1R5G5B5 : ifR5G6B5);
    const uint16_t used = c.Format == pf15bit ? 0x7FFF : 0xFFFF;
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 9; ++x) {
        uint16_t a, b;
        // Engine rows are 9 * 2 = 18 bytes without padding, while the bitmap row is found through
        // ScanLine. Copying with memcpy reads the words without relying on their alignment.
        std::memcpy(&a, image.Bits() + size_t(y) * 18 + size_t(x) * 2, 2);
        std::memcpy(&b, bmp.ScanLine(y) + size_t(x) * 2, 2);
        EXPECT_EQ(a, b & used) << x << "," << y;
      }
    return;
  }
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 9; ++x)
      EXPECT_EQ(EnginePixel(image.ImageData(), x, y).Color, bmp.Pixel(x, y).Color) << x << "," << y;

  // And back into a bitmap: nothing changes.
  stream.SetPosition(0);
  TBitmap again;
  again.LoadFromStream(stream);
  // A file cannot record pfDevice, so such a bitmap comes back as pf32bit. Comparing colours below
  // instead of bytes lets red-first and blue-first rows count as equal.
  EXPECT_EQ(again.PixelFormat(), bmp.PixelFormat() == pfDevice ? pf32bit : bmp.PixelFormat());
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 9; ++x) EXPECT_EQ(again.Pixel(x, y).Color, bmp.Pixel(x, y).Color);
}

INSTANTIATE_TEST_SUITE_P(Formats, BitmapBmpIntoEngine,
                         ::testing::Values(SaveCase{pf1bit, false}, SaveCase{pf4bit, false}, SaveCase{pf8bit, false},
                                           SaveCase{pf15bit, false}, SaveCase{pf16bit, false}, SaveCase{pf24bit, false},
                                           SaveCase{pf24bit, true}, SaveCase{pf32bit, false}, SaveCase{pf32bit, true},
                                           SaveCase{pfDevice, false}));

// ---------------------------------------------------------------------------
// Hand-made files: layouts no writer above produces, and broken ones

struct BmpLayout {
  // The defaults describe a 2 x 2 picture of 24 bits without compression. Its rows are 6 bytes
  // padded to 8, so it needs 16 bytes of Pixels, which the struct leaves empty.
  int32_t HeaderSize = 40;
  // A negative Height marks a picture stored top row first; otherwise the first stored row is the
  // bottom one.
  int32_t Width = 2, Height = 2;
  uint16_t Bits = 24;
  // As in the BMP format: 0 is uncompressed, 1 is RLE for 8 bits, 2 is RLE for 4 bits, 3 means
  // channel masks and 4 means an embedded JPEG.
  uint32_t Compression = 0;
  std::vector<uint32_t> Masks;   // written after a 40-byte header, or inside a longer one
  std::vector<uint8_t> Palette;  // raw table bytes
  std::vector<uint8_t> Pixels;
  int64_t DataOffset = -1;  // -1: right after the tables
};

// Lays out a file header of 14 bytes, the info header, masks, palette and pixels in that order.
// Nothing is validated, so a layout can describe a broken file. Numbers are copied in the host's
// byte order, which equals the file's on a little-endian machine.
std::vector<uint8_t> MakeBmp(const BmpLayout& S) {
  // At least 40 header bytes are reserved whatever HeaderSize says, so the field writes below stay
  // inside the buffer; the resize afterwards cuts it to the requested size.
  std::vector<uint8_t> out(14 + size_t(std::max(S.HeaderSize, 40)), 0);
  auto put32 = [&](size_t At, uint32_t V) { std::memcpy(out.data() + At, &V, 4); };
  auto put16 = [&](size_t At, uint16_t V) { std::memcpy(out.data() + At, &V, 2); };
  out[0] = 'B', out[1] = 'M';
  put32(14, uint32_t(S.HeaderSize));
  // The 12-byte header stores width and height as 16-bit words and ends after the bit count, so it
  // has no place for compression, data size or masks.
  if (S.HeaderSize == 12) {
    put16(18, uint16_t(S.Width));
    put16(20, uint16_t(S.Height));
    put16(22, 1);
    put16(24, S.Bits);
  } else {
    put32(18, uint32_t(S.Width));
    put32(22, uint32_t(S.Height));
    put16(26, 1);
    put16(28, S.Bits);
    put32(30, S.Compression);
    put32(34, uint32_t(S.Pixels.size()));
    // Offset 54 is 14 + 40, so the masks land at the same place whether they belong to a longer
    // header or follow a 40-byte one. The longer header must have room for them, as the 108-byte
    // one does.
    for (size_t i = 0; i < S.Masks.size() && S.HeaderSize > 40; ++i) put32(54 + 4 * i, S.Masks[i]);
  }
  out.resize(14 + size_t(S.HeaderSize));  // headers shorter than 40 bytes cut the fields
  if (S.HeaderSize == 40)
    for (uint32_t m : S.Masks)
      out.insert(out.end(), reinterpret_cast<const uint8_t*>(&m), reinterpret_cast<const uint8_t*>(&m) + 4);
  out.insert(out.end(), S.Palette.begin(), S.Palette.end());
  // Has to run after the palette and before the pixels are appended, because the current size is
  // then the offset of the pixel data: 54 for the default layout.
  put32(10, uint32_t(S.DataOffset >= 0 ? S.DataOffset : int64_t(out.size())));
  out.insert(out.end(), S.Pixels.begin(), S.Pixels.end());
  put32(2, uint32_t(out.size()));
  return out;
}

// Puts Skip filler bytes before the file and starts reading after them, so a loader that measured
// offsets from the start of the stream would miss the pixels. Loading errors pass through to the
// caller.
TBitmap Load(const std::vector<uint8_t>& Bytes, size_t Skip = 0) {
  std::vector<uint8_t> data(Skip, 0xEE);
  data.insert(data.end(), Bytes.begin(), Bytes.end());
  TMemoryStream stream(std::move(data));
  stream.SetPosition(int64_t(Skip));
  TBitmap bmp;
  bmp.LoadFromStream(stream);
  return bmp;
}

TEST(BitmapLoad, Rle4WithLiteralRunAndEndOfLine) {
  BmpLayout s;
  s.Width = 4, s.Height = 2, s.Bits = 4, s.Compression = 2;
  s.Palette.assign(16 * 4, 0);
  for (int i = 0; i < 16; ++i) s.Palette[size_t(4 * i)] = uint8_t(i * 16);  // blue = 16 * index
  // Bottom row: 1 2 1 2 as one run; top row: 3 4 5 literally, then one 7.
  s.Pixels = {0x04, 0x12, 0x00, 0x00, 0x00, 0x03, 0x34, 0x50, 0x01, 0x70, 0x00, 0x01};
  // Trace of the bytes: 04 12 is four pixels alternating 1 and 2, and 00 00 ends the line. 00 03
  // announces three literal pixels, held in 34 50 with the last nibble unused. 01 70 is one pixel
  // of 7, and 00 01 ends the bitmap.
  const TBitmap bmp = Load(MakeBmp(s));
  ASSERT_EQ(bmp.PixelFormat(), pf4bit);
  const int want[2][4] = {{3, 4, 5, 7}, {1, 2, 1, 2}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(bmp.Pixel(x, y).B, want[y][x] * 16) << x << "," << y;
}

TEST(BitmapLoad, CoreHeaderTopDownAndOffsetStart) {
  // 12-byte header, 3-byte palette entries, 1 bit.
  BmpLayout core;
  core.HeaderSize = 12, core.Width = 3, core.Height = 1, core.Bits = 1;
  core.Palette = {0, 0, 255, 0, 255, 0};  // red, green
  // The top bits are 0, 1, 0, so the pixels are red, green, red. One byte of pixels is padded to
  // the 4-byte row.
  core.Pixels = {0b01000000, 0, 0, 0};
  // The stored data offset is 14 + 12 + 6 = 32 and counts from the "BM", which puts the pixels at
  // stream position 37.
  const TBitmap a = Load(MakeBmp(core), 5);  // the BMP starts inside the stream
  ASSERT_EQ(a.PixelFormat(), pf1bit);
  EXPECT_EQ(a.Pixel(0, 0).Color, MakeColor32(255, 255, 0, 0).Color);
  EXPECT_EQ(a.Pixel(1, 0).Color, MakeColor32(255, 0, 255, 0).Color);

  // Negative height: first stored row is the top one.
  BmpLayout top;
  top.Width = 1, top.Height = -2;
  top.Pixels = {1, 2, 3, 0, 4, 5, 6, 0};
  const TBitmap b = Load(MakeBmp(top));
  EXPECT_EQ(b.Pixel(0, 0).Color, MakeColor32(255, 3, 2, 1).Color);
  EXPECT_EQ(b.Pixel(0, 1).Color, MakeColor32(255, 6, 5, 4).Color);
}

TEST(BitmapLoad, BitFieldsAndAlpha) {
  // 4-4-4-4 in a V4 header: widened to 32 bits, alpha kept.
  BmpLayout argb;
  argb.HeaderSize = 108, argb.Width = 1, argb.Height = 1, argb.Bits = 16, argb.Compression = 3;
  argb.Masks = {0x0F00, 0x00F0, 0x000F, 0xF000};
  // Read little-endian the word is 0x8C3F. Widening repeats the nibble, so 8 becomes 0x88. The two
  // zero bytes pad the row.
  argb.Pixels = {0x3F, 0x8C, 0, 0};  // A 8, R C, G 3, B F
  const TBitmap a = Load(MakeBmp(argb));
  EXPECT_EQ(a.PixelFormat(), pf32bit);
  EXPECT_EQ(a.Pixel(0, 0).Color, MakeColor32(0x88, 0xCC, 0x33, 0xFF).Color);

  // 32 bits, red and blue masks swapped, no alpha mask: opaque.
  BmpLayout swapped;
  swapped.Width = 1, swapped.Height = 1, swapped.Bits = 32, swapped.Compression = 3;
  // The red mask selects the lowest byte, so 10 is red here, where a plain 32-bit file would make
  // it blue.
  swapped.Masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
  swapped.Pixels = {10, 20, 30, 0};
  EXPECT_EQ(Load(MakeBmp(swapped)).Pixel(0, 0).Color, MakeColor32(255, 10, 20, 30).Color);

  // Plain 32 bits: alpha bytes count as soon as one is non-zero.
  BmpLayout plain;
  plain.Width = 2, plain.Height = 1, plain.Bits = 32;
  plain.Pixels = {1, 2, 3, 0, 4, 5, 6, 128};
  const TBitmap p = Load(MakeBmp(plain));
  EXPECT_EQ(p.Pixel(0, 0).A, 0);
  EXPECT_EQ(p.Pixel(1, 0).A, 128);
  // Now no fourth byte is set, so the same layout loads as opaque; before, pixel 0 kept its alpha
  // of 0 because pixel 1 had 128.
  plain.Pixels[7] = 0;
  EXPECT_EQ(Load(MakeBmp(plain)).Pixel(1, 0).A, 255);
}

struct BadCase {
  const char* Name;
  BmpLayout Layout;
  const char* Message;  // part of the error text
  size_t Cut = 0;       // bytes removed from the end
  bool Junk = false;    // no "BM" at the start
};

class BitmapLoadBad : public ::testing::TestWithParam<BadCase> {};

// The bitmap starts as 3 x 3 with 8 bits, a state none of the bad layouts describes, so a load
// that failed halfway and left its changes behind would be visible in the format or the width.
TEST_P(BitmapLoadBad, RaisesAndKeepsTheBitmap) {
  const BadCase& c = GetParam();
  std::vector<uint8_t> bytes = MakeBmp(c.Layout);
  if (c.Junk) bytes[0] = 'X';
  // Cutting happens after MakeBmp, so the size field in the header still claims the full length.
  // Cut must not exceed the file size.
  bytes.resize(bytes.size() - c.Cut);
  TMemoryStream stream(bytes);
  TBitmap bmp;
  bmp.SetPixelFormat(pf8bit);
  bmp.SetSize(3, 3);
  try {
    bmp.LoadFromStream(stream);
    FAIL() << "no exception";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
  }
  EXPECT_EQ(bmp.PixelFormat(), pf8bit);
  EXPECT_EQ(bmp.Width(), 3);
}

// Starts from a layout that would load, 16 zero bytes for the default 2 x 2 picture, so the single
// change is what causes the error. The plain function pointer accepts lambdas without captures.
BmpLayout With(void (*Change)(BmpLayout&)) {
  BmpLayout s;
  s.Pixels.assign(16, 0);
  Change(s);
  return s;
}

// Truncated asks for about 3 million bytes and has 16. Enormous needs about 1.4e19 bytes, more
// than a signed 64-bit number holds, and must still be reported as truncated. EndsInHeader removes
// 46 of 70 bytes, which leaves the file header and 10 bytes of the next one.
INSTANTIATE_TEST_SUITE_P(
    Headers, BitmapLoadBad,
    ::testing::Values(
        BadCase{"NoMagic", With([](BmpLayout&) {}), "does not start with a bitmap file header", 0, true},
        BadCase{"HeaderSize", With([](BmpLayout& s) { s.HeaderSize = 20; }), "unsupported header size 20"},
        BadCase{"BitCount", With([](BmpLayout& s) { s.Bits = 7; }), "unsupported bit count 7"},
        BadCase{"RleOn24Bits", With([](BmpLayout& s) { s.Compression = 1; }), "compression 1"},
        BadCase{"Jpeg", With([](BmpLayout& s) { s.Compression = 4; }), "compression 4"},
        BadCase{"NegativeWidth", With([](BmpLayout& s) { s.Width = -2; }), "bad dimensions"},
        BadCase{"Truncated", With([](BmpLayout& s) { s.Width = 1000, s.Height = 1000; }), "truncated"},
        BadCase{"Enormous", With([](BmpLayout& s) { s.Width = 0x7FFFFFFF, s.Height = 0x7FFFFFFF; }), "truncated"},
        BadCase{"RleClaimsTooMuch", With([](BmpLayout& s) {
                  // Sixteen bytes hold eight runs of at most 255 pixels, 2040 in total, against
                  // 900 million claimed. The palette is complete so that the pixel data is what
                  // gets refused.
                  s.Bits = 8, s.Compression = 1, s.Width = 30000, s.Height = 30000;
                  s.Palette.assign(1024, 0);
                }),
                "cannot come from"},
        BadCase{"OffsetPastEnd", With([](BmpLayout& s) { s.DataOffset = 1 << 20; }), "outside the stream"},
        BadCase{"EndsInHeader", With([](BmpLayout&) {}), "ends inside the bitmap", 16 + 30}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Every prefix of real files either loads or raises; none reads past the end.
TEST(BitmapLoad, EveryPrefixOfEngineFiles) {
  RleOption restore;
  SetOption(12, 1);
  for (TImageFormat f : {ifIndex8, ifA4R4G4B4, ifR8G8B8}) {
    TSingleImage image(5, 3, f);
    FillNoise(image.Bits(), size_t(image.Size()), 3);
    TMemoryStream full;
    image.SaveToStream("bmp", full);
    // Starts with the empty stream and stops one byte short of the whole file. Either outcome
    // passes, but an exception of another type than EImagingError escapes and fails the test.
    for (size_t n = 0; n < full.Data().size(); ++n) {
      TMemoryStream prefix(std::vector<uint8_t>(full.Data().begin(), full.Data().begin() + std::ptrdiff_t(n)));
      TBitmap bmp;
      try {
        bmp.LoadFromStream(prefix);
      } catch (const EImagingError&) {
      }
    }
  }
}

TEST(BitmapFile, SaveAndLoad) {
  TBitmap bmp;
  bmp.SetPixelFormat(pf24bit);
  bmp.SetSize(2, 2);
  // Byte 3 of the row is the blue of pixel 1, as a 24-bit bitmap keeps blue first unless told
  // otherwise.
  bmp.ScanLine(1)[3] = 99;
  const std::string name = testing::TempDir() + "orvalis_bitmap_file.bmp";
  bmp.SaveToFile(name);
  TBitmap back;
  back.LoadFromFile(name);
  EXPECT_EQ(back.Pixel(1, 1).B, 99);
  // Removing the file cleans up and also sets up the last check, where the same name no longer
  // exists.
  std::remove(name.c_str());
  EXPECT_THROW(back.LoadFromFile(name), EImagingError);
}

}  // namespace
