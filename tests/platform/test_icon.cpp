#include <gtest/gtest.h>

#include <memory>

#include "engine/errors.h"
#include "engine/streams.h"
#include "platform/icon.h"
#include "tests/engine/formats/reference_decode.h"

namespace {

using refdecode::Bytes;
using refdecode::DataDir;
using refdecode::ReadFile;

// Any format name other than "cur" gives an icon.
std::unique_ptr<TCustomIcon> NewIconFor(const std::string& Format) {
  if (Format == "cur") return std::make_unique<TCursorImage>();
  return std::make_unique<TIcon>();
}

// Loads Data and copies the current picture out (where pixels get decoded).
TBitmap LoadAndCopy(TCustomIcon& Icon, const Bytes& Data) {
  TMemoryStream s(Data);
  Icon.LoadFromStream(s);
  TBitmap b;
  Icon.AssignTo(b);
  return b;
}

// Flattens the picture to R, G, B, A bytes, top row first, whatever the bitmap's own memory layout
// is. The reference hashes depend on this order, so changing it breaks the comparison with them.
Bytes Rgba(const TBitmap& B) {
  Bytes out;
  for (int32_t y = 0; y < B.Height(); ++y)
    for (int32_t x = 0; x < B.Width(); ++x) {
      const TPixel32 p = B.Pixel(x, y);
      out.insert(out.end(), {p.R, p.G, p.B, p.A});
    }
  return out;
}

// Turns the outcome into text: the error message, or "(loaded)" when both steps succeed.
// Exceptions of other types are not caught and fail the test.
std::string LoadError(TCustomIcon& Icon, const Bytes& Data) {
  try {
    LoadAndCopy(Icon, Data);
  } catch (const EImagingError& e) {
    return e.what();
  }
  return "(loaded)";
}

// ---------------------------------------------------------------------------
// Fixtures of tests/data/ico/make_fixtures.py against Pillow's decode of the
// picture it picks (largest, then deepest)

struct TIconCase {
  std::string Format;
  refdecode::TReference Ref;
};
// GoogleTest finds this overload by argument type and uses it to print the parameter, so a failure
// names the fixture and not the raw bytes of the struct.
void PrintTo(const TIconCase& C, std::ostream* Out) {
  *Out << C.Format << "/" << C.Ref.File;
}

// Evaluated while the tests are being registered, before the first one runs, so the reference
// lists must be readable by then.
std::vector<TIconCase> IconCases() {
  std::vector<TIconCase> out;
  for (const char* fmt : {"ico", "cur"})
    for (const auto& r : refdecode::ReadReferences(fmt, false)) out.push_back({fmt, r});
  return out;
}

class IconReference : public testing::TestWithParam<TIconCase> {};

TEST_P(IconReference, LargestPictureMatchesReferenceDecode) {
  const TIconCase& c = GetParam();
  const Bytes data = ReadFile(DataDir(c.Format) + "/good/" + c.Ref.File);
  // Stops here when the fixture cannot be read or is empty; the prefix loop below would otherwise
  // have nothing to try and pass silently.
  ASSERT_FALSE(data.empty());
  auto icon = NewIconFor(c.Format);
  const TBitmap b = LoadAndCopy(*icon, data);
  EXPECT_EQ(b.PixelFormat(), pf32bit);
  EXPECT_EQ(b.Width(), c.Ref.Width);
  EXPECT_EQ(b.Height(), c.Ref.Height);
  // One hash stands for all pixels, so a single differing channel fails the test but the message
  // cannot say where.
  EXPECT_EQ(refdecode::Fnv1a64(Rgba(b)), c.Ref.Hash);

  // Every shorter prefix is refused with a message, never read past its end.
  const size_t stride = data.size() > 2000 ? 7 : 1;
  // Files above 2000 bytes are tried at every seventh length to limit the number of loads. A new
  // icon is made for each prefix, so nothing from an earlier load can influence the result.
  for (size_t n = 0; n < data.size(); n += stride) {
    auto again = NewIconFor(c.Format);
    EXPECT_NE(LoadError(*again, Bytes(data.begin(), data.begin() + std::ptrdiff_t(n))), "(loaded)") << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, IconReference, testing::ValuesIn(IconCases()));

TEST(Icon, ReportsEveryPictureAndPicksByDistanceThenDepth) {
  TIcon icon;
  LoadAndCopy(icon, ReadFile(DataDir("ico") + "/good/sizes.ico"));
  ASSERT_EQ(icon.Count(), 3);
  struct {
    int32_t W, H;
    TPixelFormat Format;
  } const expected[] = {{16, 16, pf8bit}, {256, 256, pf24bit}, {32, 32, pf4bit}};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(icon.ImageWidth(i), expected[i].W) << i;
    EXPECT_EQ(icon.ImageHeight(i), expected[i].H) << i;
    EXPECT_EQ(icon.ImagePixelFormat(i), expected[i].Format) << i;
  }
  EXPECT_EQ(icon.Current(), 1);  // the directory's 0 x 0 is 256 x 256
  // For 20 x 20 the 16-pixel picture is 4 away and the 32-pixel one 12, so index 0 wins. For 30 x
  // 30 the distances are 14 and 2, so index 2 wins.
  EXPECT_EQ(icon.GetBestIndexForSize(20, 20), 0);
  EXPECT_EQ(icon.GetBestIndexForSize(30, 30), 2);
  icon.SetCurrent(2);
  EXPECT_EQ(icon.Width(), 32);
  // Valid indices run from 0 to Count - 1, here 2.
  EXPECT_THROW(icon.SetCurrent(3), EImagingError);

  // Two 7x5 pictures of 8 and 32 bits and a later 4-bit one: the 32-bit wins.
  TIcon twins;
  // With equal sizes the depth decides. Index 1 beats the shallower picture before it and is not
  // displaced by the one after it.
  LoadAndCopy(twins, ReadFile(DataDir("ico") + "/good/twins.ico"));
  EXPECT_EQ(twins.Current(), 1);
  EXPECT_EQ(twins.GetBestIndexForSize(7, 5), 1);
}

TEST(Icon, CursorKeepsItsHotSpot) {
  TCursorImage cursor;
  LoadAndCopy(cursor, ReadFile(DataDir("cur") + "/good/cursor4.cur"));
  uint16_t x = 0, y = 0;
  // In a cursor file the directory entry stores the hot spot where an icon's entry has planes and
  // bit count. The variables start at 0 so that values left unset would fail.
  cursor.ImageHotSpot(0, x, y);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 2);
}

// ---------------------------------------------------------------------------
// Refusals

Bytes Header(uint16_t Reserved, uint16_t Type, uint16_t Count) {
  // Packs the three little-endian words that open an icon file. The high byte of Type is fixed at
  // 0, so Type has to stay below 256.
  return {uint8_t(Reserved), uint8_t(Reserved >> 8), uint8_t(Type), 0, uint8_t(Count), uint8_t(Count >> 8)};
}

TEST(Icon, RefusesMalformedFilesBeforeDecoding) {
  struct {
    const char* Name;
    Bytes Data;
    const char* Message;
  } const cases[] = {
      {"short header", {0, 0, 1}, "Stream read error"},
      {"short directory", Header(0, 1, 2), "Stream read error"},
      {"reserved word", Header(1, 1, 1), "Invalid icon: the stream does not start with an icon or cursor header."},
      {"type 3", Header(0, 3, 1), "Invalid icon: the stream does not start with an icon or cursor header."},
      {"png-bomb-46340.ico", ReadFile(DataDir("ico") + "/bad/png-bomb-46340.ico"),
       "Invalid icon: picture 0 declares 46340x46340 pixels, more than its 353 bytes can hold."},
      {"png-huge-width.ico", ReadFile(DataDir("ico") + "/bad/png-huge-width.ico"),
       "Invalid icon: picture 0 lies outside the file."},
      {"bmp-huge-height.ico", ReadFile(DataDir("ico") + "/bad/bmp-huge-height.ico"),
       "Invalid icon: picture 0 lies outside the file."},
      {"offset-outside.ico", ReadFile(DataDir("ico") + "/bad/offset-outside.ico"),
       "Invalid icon: picture 0 lies outside the file."},
  };
  for (const auto& c : cases) {
    TIcon icon;
    EXPECT_EQ(LoadError(icon, c.Data), c.Message) << c.Name;
    EXPECT_TRUE(icon.Empty()) << c.Name;
  }

  // An icon file is no cursor; a cursor file is read by the icon class.
  const Bytes ico = ReadFile(DataDir("ico") + "/good/depth4.ico");
  TCursorImage cursor;
  EXPECT_EQ(LoadError(cursor, ico), "Invalid cursor: the file holds icons, not cursors.");
  TIcon icon;
  EXPECT_EQ(LoadError(icon, ReadFile(DataDir("cur") + "/good/cursor4.cur")), "(loaded)");

  // Picture headers are checked against the directory: 3 bits per pixel.
  Bytes odd = ico;
  odd[6 + 16 + 14] = 3;
  EXPECT_EQ(LoadError(icon, odd),
            "Invalid icon: picture 0 has 3 bits per pixel with compression 0, which icons do not use.");
}

// A directory with a count of 0 is a valid file: loading succeeds, -1 stands for no picture, and
// copying gives an empty bitmap instead of an error.
TEST(Icon, NoPictureLoadsEmpty) {
  TIcon icon;
  TBitmap b = LoadAndCopy(icon, Header(0, 1, 0));
  EXPECT_TRUE(icon.Empty());
  EXPECT_EQ(icon.Current(), -1);
  EXPECT_EQ(icon.GetBestIndexForSize(32, 32), -1);
  EXPECT_TRUE(b.Empty());
}

// ---------------------------------------------------------------------------
// Writing

TBitmap Picture(int32_t W, int32_t H) {
  TBitmap b;
  b.SetPixelFormat(pf32bit);
  b.SetSize(W, H);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      uint8_t* p = b.ScanLine(y) + 4 * x;
      // Alpha cycles through many values including 0, so both visible and fully transparent pixels
      // occur.
      p[0] = uint8_t(x * 7), p[1] = uint8_t(y * 3), p[2] = uint8_t(x + y), p[3] = uint8_t((x * 31 + y) % 256);
    }
  return b;
}

Bytes Saved(TCustomIcon& Icon) {
  TMemoryStream s;
  Icon.SaveToStream(s);
  return s.Data();
}

TEST(Icon, WritesWhatItReads) {
  const TBitmap source = Picture(256, 5);
  TIcon icon;
  icon.Assign(source);
  const Bytes file = Saved(icon);
  // 6 header bytes plus one 16-byte entry; checked first because the next line takes iterators
  // into the data.
  ASSERT_GE(file.size(), 22u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{0, 0, 1, 0, 1, 0, 0, 5}));  // 256 wide is written 0

  TIcon back;
  const TBitmap read = LoadAndCopy(back, file);
  EXPECT_EQ(back.ImagePixelFormat(0), pf32bit);
  ASSERT_EQ(read.Width(), 256);
  ASSERT_EQ(read.Height(), 5);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 256; ++x) {
      TPixel32 want = source.Pixel(x, y);
      // At (33, 1) alpha is (1023 + 1) % 256 = 0, so its colour of 34, 3, 231 is lost on purpose
      // and 0 is read back.
      if (want.A == 0) want = TPixel32{0};  // transparent pixels are written black
      ASSERT_EQ(read.Pixel(x, y).Color, want.Color) << x << "," << y;
    }

  // A directory entry has one byte per side, with 0 standing for 256, so 257 cannot be stored. The
  // error comes on saving, not on assigning.
  icon.Assign(Picture(257, 1));
  EXPECT_THROW(Saved(icon), EImagingError);
  TIcon empty;
  EXPECT_THROW(Saved(empty), EImagingError);
}

TEST(Icon, CursorTurnsOneColourTransparent) {
  TBitmap source;
  source.SetPixelFormat(pf24bit);
  source.SetSize(3, 1);
  uint8_t* p = source.ScanLine(0);
  p[3] = 10;  // pixel 1 blue 10; pixels 0 and 2 black
  TCursorImage cursor;
  cursor.Assign(source);
  // The match is exact: pixel 1 differs from black by 10 in blue and has to stay opaque. The
  // source has no alpha of its own, so the transparency read back comes from this call.
  cursor.MakeColorTransparent(0, 0, 0);
  const Bytes file = Saved(cursor);
  // The type word of the file header, 2 for cursors.
  EXPECT_EQ(file[2], 2);

  TCursorImage back;
  const TBitmap read = LoadAndCopy(back, file);
  EXPECT_EQ(read.Pixel(0, 0).A, 0);
  EXPECT_EQ(read.Pixel(1, 0).Color, MakeColor32(255, 0, 0, 10).Color);
  EXPECT_EQ(read.Pixel(2, 0).A, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pictures read by their own headers

namespace {

void Put32At(Bytes& B, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[At + size_t(i)] = uint8_t(V >> (8 * i));
}

// An icon file of one entry: the directory says DirW x DirH, the entry holds Entry.
Bytes OneEntryIcon(uint8_t DirW, uint8_t DirH, const Bytes& Entry) {
  Bytes f = Header(0, 1, 1);
  Bytes dir(16, 0);
  dir[0] = DirW;
  dir[1] = DirH;
  Put32At(dir, 8, uint32_t(Entry.size()));
  Put32At(dir, 12, 22);
  f.insert(f.end(), dir.begin(), dir.end());
  f.insert(f.end(), Entry.begin(), Entry.end());
  return f;
}

// A BMP entry of W x H at Bits (24 or 32) with a HeaderSize-byte header;
// pixel i of the XOR picture (rows bottom first) is (i, 2i, 3i) with alpha
// Alpha; the AND mask, when there, marks every pixel transparent.
Bytes BmpEntry(int32_t W, int32_t H, uint16_t Bits, uint32_t HeaderSize, uint8_t Alpha, bool Mask) {
  Bytes e(HeaderSize, 0);
  Put32At(e, 0, HeaderSize);
  Put32At(e, 4, uint32_t(W));
  Put32At(e, 8, uint32_t(2 * H));
  e[12] = 1;
  e[14] = uint8_t(Bits);
  const size_t row = size_t((W * Bits + 31) / 32 * 4);
  for (int32_t y = 0; y < H; ++y) {
    Bytes r(row, 0);
    for (int32_t x = 0; x < W; ++x) {
      const int i = y * W + x;
      uint8_t* p = r.data() + size_t(x) * Bits / 8;
      p[0] = uint8_t(3 * i), p[1] = uint8_t(2 * i), p[2] = uint8_t(i);
      if (Bits == 32) p[3] = Alpha;
    }
    e.insert(e.end(), r.begin(), r.end());
  }
  if (Mask) e.insert(e.end(), size_t((W + 31) / 32 * 4 * H), 0xFF);
  return e;
}

}  // namespace

TEST(Icon, PicturesAreReadByTheirOwnHeaders) {
  struct {
    const char* Name;
    Bytes File;
    int32_t Width, Height;
    int Alpha;  // of every pixel; -1: not looked at
  } cases[] = {
      // The directory says 16x32 for a 16x16 picture (and 42x32 for a 32x32 one).
      {"directory size differs", OneEntryIcon(16, 32, BmpEntry(16, 16, 24, 40, 0, true)), 16, 16, 0},
      {"size-mismatch.ico", ReadFile(DataDir("ico") + "/regression/size-mismatch.ico"), 32, 32, -1},
      // A 32-bit picture whose AND mask is cut short keeps the alpha of its data.
      {"32-bit, mask cut short", OneEntryIcon(4, 4, BmpEntry(4, 4, 32, 40, 200, false)), 4, 4, 200},
      // A V5 header's colour profile right after the pixels leaves no mask:
      // the profile's bytes are not taken for one.
      {"V5 with a profile", {}, 8, 2, 255},
  };
  Bytes v5 = BmpEntry(8, 2, 24, 124, 0, false);
  Put32At(v5, 56, 0x4D424544);  // embedded profile
  Put32At(v5, 112, uint32_t(v5.size()));
  Put32At(v5, 116, 64);
  v5.insert(v5.end(), 64, 0xFF);
  cases[3].File = OneEntryIcon(8, 2, v5);
  for (const auto& c : cases) {
    TIcon icon;
    TBitmap b;
    ASSERT_NO_THROW(b = LoadAndCopy(icon, c.File)) << c.Name;
    ASSERT_EQ(b.Width(), c.Width) << c.Name;
    ASSERT_EQ(b.Height(), c.Height) << c.Name;
    for (int32_t y = 0; y < b.Height() && c.Alpha >= 0; ++y)
      for (int32_t x = 0; x < b.Width(); ++x) ASSERT_EQ(b.Pixel(x, y).A, c.Alpha) << c.Name << " at " << x << "," << y;
  }
  // The picture's own size is still bounded by the entry's bytes.
  Bytes huge = BmpEntry(4, 4, 24, 40, 0, true);
  Put32At(huge, 4, 16000);
  EXPECT_EQ(LoadError(*std::make_unique<TIcon>(), OneEntryIcon(4, 4, huge)), "Invalid icon: picture 0 is truncated.");
}
