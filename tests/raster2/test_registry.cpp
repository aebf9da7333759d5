// The bitmap, format detection, the registry's texts and the load and save
// paths with the engine-codec adapters.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/errors.h"
#include "engine/streams.h"
#include "platform/image_handlers.h"
#include "raster2/raster_graphic.h"
#include "raster2/raster_png.h"
#include "tests/raster2/raster_test_util.h"

using namespace rastertest;

namespace {

// Counts the bytes read through it.
class TCountingStream : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  // Counts what was really delivered, not what was asked for, so reads at the end of the stream do
  // not inflate the total.
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = TMemoryStream::Read(Buffer, Count);
    BytesRead += n;
    return n;
  }
  int64_t BytesRead = 0;
};

// Fills up with zeros and never shortens: a head longer than Size is returned as it is.
Bytes Padded(Bytes Head, size_t Size) {
  Head.resize(std::max(Head.size(), Size), 0);
  return Head;
}

// The terminating zero is left out, so the bytes end with the last character.
Bytes Text(const char* S) {
  return Bytes(S, S + std::strlen(S));
}

// Success has its own text, so a call that should have failed shows up as "(no error)" in the
// comparison instead of passing unnoticed.
std::string ErrorOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

// ---------------------------------------------------------------------------
// Bitmap

class LineOrderTest : public ::testing::TestWithParam<TRasterLineOrder> {};

TEST_P(LineOrderTest, RowsAreLogicalWhateverTheMemoryOrder) {
  TRasterBitmap b(2, 3, GetParam());
  // One mark at the top left and one at the bottom right, with different values, so that both a
  // swapped row and a swapped column would be seen.
  b.Scanline(0)[0] = TRasterPixel{1, 0, 0, 255};
  b.Scanline(2)[1] = TRasterPixel{3, 0, 0, 255};
  // Memory holds the top row first only in top-to-bottom order.
  const TRasterPixel* first = b.Data();
  // In bottom-to-top order the memory starts with logical row 2. Its first pixel was never set and
  // must read 0, its second holds the 3.
  EXPECT_EQ(first[0].blue, GetParam() == rloTopToBottom ? 1 : 0);
  EXPECT_EQ(first[1].blue, GetParam() == rloTopToBottom ? 0 : 3);
  EXPECT_EQ(b.Pixel(0, 0).blue, 1);
  // Changing the order moves the rows, not the picture.
  b.SetLineOrder(GetParam() == rloTopToBottom ? rloBottomToTop : rloTopToBottom);
  EXPECT_EQ(b.Pixel(0, 0).blue, 1);
  EXPECT_EQ(b.Pixel(1, 2).blue, 3);
  // Rows 0 to 2 exist, so 3 and -1 are the nearest invalid indices on either side.
  EXPECT_EQ(ErrorOf([&] { b.Scanline(3); }), "Scanline: out of bounds");
  EXPECT_EQ(ErrorOf([&] { b.Scanline(-1); }), "Scanline: out of bounds");
}

INSTANTIATE_TEST_SUITE_P(Both, LineOrderTest, ::testing::Values(rloTopToBottom, rloBottomToTop));

TEST(RasterBitmap, ClearsOnlyFullyTransparentPixelsAndCopiesDeep) {
  TRasterBitmap b(2, 1);
  b.Pixel(0, 0) = TRasterPixel{9, 9, 9, 0};
  b.Pixel(1, 0) = TRasterPixel{9, 9, 9, 1};
  // Copied before the clearing, so the copy keeps its 9 only if it owns its pixels.
  TRasterBitmap copy = b;
  b.ClearTransparentPixels();
  EXPECT_EQ(b.Pixel(0, 0), RasterTransparent);
  EXPECT_EQ(b.Pixel(1, 0).blue, 9);
  EXPECT_EQ(copy.Pixel(0, 0).blue, 9);
  // Blue is the lowest byte of the word and alpha the highest.
  EXPECT_EQ(TRasterPixel({1, 2, 3, 4}).Word(), 0x04030201u);
}

// ---------------------------------------------------------------------------
// Detection

TEST(FormatFromExtension, Names) {
  // Case does not matter, the last dot counts, and a dot in a folder name does not. "pnm" is
  // unknown even though "ppm" stands for the same family.
  const std::pair<const char*, TRasterImageFormat> cases[] = {
      {"png", ifPng},
      {"photo.JPEG", ifJpeg},
      {"x.apng", ifPng},
      {"a.b.Tiff", ifTiff},
      {".pdd", ifPsd},
      {"x.oxo", ifPhoxo},
      {"x.ppm", ifPortableAnyMap},
      {"x.pnm", TRasterImageFormat::ifUnknown},
      {"dir.png/file", TRasterImageFormat::ifUnknown},
      {"", TRasterImageFormat::ifUnknown},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(ImageFormatFromExtension(name), format) << name;
}

// Content is what the stream holds from its current position, and Name is the file name offered
// alongside. An empty Name leaves the decision to the content alone.
struct TGuessCase {
  const char* Label;
  Bytes Content;
  const char* Name;
  TRasterImageFormat Expected;
};

class GuessTest : public ::testing::TestWithParam<TGuessCase> {};

TEST_P(GuessTest, ScoresContentAndExtension) {
  const TGuessCase& c = GetParam();
  // Content tests run from the stream's position, which is put back.
  Bytes data = Text("junk");
  // The four bytes of junk in front make any probe that reads from offset 0 instead of the current
  // position see the wrong data.
  data.insert(data.end(), c.Content.begin(), c.Content.end());
  TCountingStream s(data);
  s.SetPosition(4);
  EXPECT_EQ(GuessImageFormat(&s, c.Name), c.Expected);
  EXPECT_EQ(s.Position(), 4);
  // 8 bytes and the probes (40 for LazPaint's header, else 4 + 24 or 4 or 2).
  EXPECT_LE(s.BytesRead, 8 + 40);
}

const Bytes PngHead = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Eight bytes of signature and ten little-endian words make a 48-byte header, padded to 64. An
// ImageOffset of 48 points just behind the header and is accepted; 4000 lies past the end, and the
// file name then decides.
Bytes LazPaintHeader(uint32_t ImageOffset) {
  Bytes b = Text("LazPaint");
  const uint32_t fields[10] = {0, 48, 2, 2, 1, ImageOffset, 0, 1, 0, 0};
  for (uint32_t v : fields)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return Padded(b, 64);
}

// Headerless LazPaint: 3x2, caption "ab", bounds 0,0,3,2, line order 1, one chunk.
Bytes HeaderlessLazPaint() {
  // The fields come to 38 bytes: three words, two caption characters and six more words. There is
  // no signature to go by, so recognition rests on these values being plausible together.
  Bytes b;
  auto put = [&](int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  };
  put(3), put(2), put(2), b.push_back('a'), b.push_back('b');
  put(0), put(0), put(3), put(2), put(1), put(1);
  return Padded(b, 60);
}

// Writes the low 16 bits of the declared file size and leaves the upper two bytes zero, so
// DeclaredSize has to stay below 65536. Whether it equals Size is what the cases vary.
Bytes BmpHead(uint32_t DeclaredSize, size_t Size) {
  Bytes b = {'B', 'M', uint8_t(DeclaredSize), uint8_t(DeclaredSize >> 8), 0, 0};
  return Padded(b, Size);
}

// Bits is the pixel depth, and the low four bits of Descriptor give the number of alpha bits. A
// depth of 8 with 8 alpha bits leaves no room for colour and is expected to be rejected.
Bytes TargaHead(uint8_t Bits, uint8_t Descriptor) {
  Bytes b(18, 0);
  b[2] = 2;  // true colour
  b[16] = Bits;
  b[17] = Descriptor;
  return Padded(b, 30);
}

// The header length is a 24-bit little-endian number after the four-character signature, and
// Eighth is the first byte of the header it measures. A length of 10 fits in a 40-byte file, 100
// does not.
Bytes Pdn(uint32_t HeaderLength, char Eighth, size_t Size) {
  Bytes b = {'P',
             'D',
             'N',
             '3',
             uint8_t(HeaderLength),
             uint8_t(HeaderLength >> 8),
             uint8_t(HeaderLength >> 16),
             uint8_t(Eighth)};
  return Padded(b, Size);
}

// Builds the opening box of an ISO media file: a big-endian size of 24, the type "ftyp" and the
// major brand. Brand must have at least four characters.
Bytes Iso(const char* Brand) {
  Bytes b = {0, 0, 0, 24, 'f', 't', 'y', 'p'};
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(Brand[i]));
  return Padded(b, 24);
}

const TRasterImageFormat Unknown = TRasterImageFormat::ifUnknown;

// Many names contradict the content on purpose, to show how the two are weighed. A BMP declaring
// 40 bytes in a 40-byte stream beats the name x.jpg; declaring 41 it merely ties with x.gif, and
// GIF is returned. Likewise a PDN header that is too long still suffices with the name x.pdn but
// loses to x.gif. The tie results pin down which format is preferred, so a change in the order of
// comparison can break them.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuessTest,
    ::testing::Values(TGuessCase{"CurSayingIcon", Padded({0, 0, 1, 0, 1, 0, 16, 16}, 40), "x.cur", ifIco},
                      TGuessCase{"CurSayingCursor", Padded({0, 0, 2, 0, 1, 0, 16, 16}, 40), "x.cur", ifCur},
                      TGuessCase{"LzpHoldingPng", Padded(PngHead, 40), "x.lzp", ifPng},
                      TGuessCase{"PdnHoldingPng", Padded(PngHead, 40), "x.pdn", ifPng},
                      TGuessCase{"JpegMarkerBeatsName", Padded({0xFF, 0xD8, 0xFF, 0xE0}, 40), "x.gif", ifJpeg},
                      TGuessCase{"JpegWithoutMarkerTiesName", Padded({0xFF, 0xD8, 0x00, 0xE0}, 40), "x.gif", ifJpeg},
                      TGuessCase{"P6LineFeed", Padded(Text("P6\n1 1\n255\n"), 20), "", ifPortableAnyMap},
                      TGuessCase{"P6Space", Padded(Text("P6 1 1 255\n"), 20), "", Unknown},
                      TGuessCase{"PnmName", Padded(Text("P6 1 1 255\n"), 20), "x.pnm", Unknown},
                      TGuessCase{"NameWithoutDot", Padded(Text("nothing known"), 20), "png", ifPng},
                      TGuessCase{"DottedFolder", Padded(Text("nothing known"), 20), "/a.png/file", Unknown},
                      TGuessCase{"BmpSizeMatches", BmpHead(40, 40), "x.jpg", ifBmp},
                      TGuessCase{"BmpSizeDiffersTiesName", BmpHead(41, 40), "x.gif", ifGif},
                      TGuessCase{"PdnFull", Pdn(10, '<', 40), "x.png", ifPaintDotNet},
                      TGuessCase{"PdnHeaderTooLong", Pdn(100, '<', 40), "x.pdn", ifPaintDotNet},
                      TGuessCase{"PdnHeaderTooLongLoses", Pdn(100, '<', 40), "x.gif", ifGif},
                      TGuessCase{"LazPaintHeader", LazPaintHeader(48), "x.png", ifLazPaint},
                      TGuessCase{"LazPaintOffsetPastEnd", LazPaintHeader(4000), "x.png", ifPng},
                      TGuessCase{"LazPaintHeaderless", HeaderlessLazPaint(), "", ifLazPaint},
                      TGuessCase{"Targa", TargaHead(24, 0), "x.bmp", ifTarga},
                      TGuessCase{"TargaAlphaBitsTooMany", TargaHead(8, 8), "", Unknown},
                      TGuessCase{"Gif", Padded(Text("GIF89a"), 20), "x.png", ifGif},
                      TGuessCase{"TiffMotorola", Padded({'M', 'M', 0, 0x2A}, 20), "", ifTiff},
                      TGuessCase{"Psd", Padded({'8', 'B', 'P', 'S', 0, 1}, 30), "x.png", ifPsd},
                      TGuessCase{"Pcx", Padded({0x0A, 5, 1, 8}, 130), "x.png", ifPcx},
                      TGuessCase{"WebP", Padded({'R', 'I', 'F', 'F', 16, 0, 0, 0, 'W', 'E', 'B', 'P'}, 30), "x.png",
                                 ifWebP},
                      TGuessCase{"Avif", Iso("avif"), "x.png", ifAvif},
                      TGuessCase{"HeicBrand", Iso("heic"), "", Unknown},
                      TGuessCase{"Xpm", Padded(Text("/* XPM */\n"), 20), "", ifXPixMap},
                      TGuessCase{"Svg", Padded(Text("<svg width"), 20), "", ifSvg},
                      TGuessCase{"Phoxo", Padded({'o', 'X', 'o', ' ', 1, 0, 0, 0}, 20), "", ifPhoxo},
                      TGuessCase{"MioMap", Padded({'R', 'L', 1, 0}, 20), "", ifBmpMioMap}),
    [](const ::testing::TestParamInfo<TGuessCase>& I) { return std::string(I.param.Label); });

TEST(Guess, ShortInputIsJudgedByNameAndLeftUntouched) {
  // Seven bytes are one short of the eight that detection needs, so not a single byte is read and
  // the name decides alone. A null stream is handled the same way.
  TCountingStream s(Bytes(PngHead.begin(), PngHead.begin() + 7));
  EXPECT_EQ(GuessImageFormat(&s, ".bmp"), ifBmp);
  EXPECT_EQ(s.BytesRead, 0);
  EXPECT_EQ(GuessImageFormat(nullptr, ".gif"), ifGif);
  EXPECT_EQ(GuessImageFormat(&s, "x.unknown"), Unknown);
}

// ---------------------------------------------------------------------------
// Registry texts

TEST(Registry, TextsWhenNothingIsRegistered) {
  // Both lambdas return the text of the failure. Note that the two messages for an unknown format
  // differ: the reader's ends in a full stop, the writer's does not.
  auto reader = [](TRasterImageFormat F) { return ErrorOf([F] { NewFormatReader(F); }); };
  auto writer = [](TRasterImageFormat F) { return ErrorOf([F] { NewFormatWriter(F, false); }); };
  EXPECT_EQ(reader(Unknown), "The image format is unknown.");
  EXPECT_EQ(reader(ifXwd), "The image reader is not registered for this image format.");
  EXPECT_EQ(reader(ifBmpMioMap), "The image reader is not registered for this image format.");
  // Registration outlasts a single test, so the formats with a separate registration call are
  // checked only while they have no reader or writer.
  if (!HasFormatReader(ifPaintDotNet)) {
    EXPECT_EQ(reader(ifPaintDotNet), "You need to call RegisterPaintNetFormat to read this image.");
  }
  if (!HasFormatReader(ifSvg)) {
    EXPECT_EQ(reader(ifSvg), "You need to call RegisterSvgFormat to read this image.");
  }
  EXPECT_EQ(writer(Unknown), "The image format is unknown");
  EXPECT_EQ(writer(ifPhoxo), "You need to call RegisterPhoxoFormat to write with this image format.");
  if (!HasFormatWriter(ifOpenRaster)) {
    EXPECT_EQ(writer(ifOpenRaster), "You need to call RegisterOpenRasterFormat to write with this image format.");
  }
  EXPECT_EQ(writer(ifGif), "The image writer is not registered for this image format.");
}

class RegisteredTest : public TRegisteredFormats {};

TEST_F(RegisteredTest, WritersAreConfiguredFromTheTransparencyFlag) {
  // The writer is a temporary that lives until the end of the full expression; the setting is
  // returned by value, so nothing refers to it afterwards. The cast to a reference throws if the
  // registry hands out another class.
  auto bmp = [](bool Flag) { return dynamic_cast<TRasterWriterBMP&>(*NewFormatWriter(ifBmp, Flag)).BitsPerPixel; };
  EXPECT_EQ(bmp(false), 24);
  EXPECT_EQ(bmp(true), 32);
  auto png = [](bool Flag) { return dynamic_cast<TRasterCustomWriterPNG&>(*NewFormatWriter(ifPng, Flag)).UseAlpha; };
  EXPECT_FALSE(png(false));
  EXPECT_TRUE(png(true));
  EXPECT_EQ(dynamic_cast<TFPWriterXPM&>(*NewFormatWriter(ifXPixMap, false)).ColorCharSize, 2);
}

TEST_F(RegisteredTest, PictureSystemListHoldsFlaggedClassesOnly) {
  // Lookup works with or without the leading dot and in either case. A format may be listed for
  // reading alone, as "tga" is here.
  EXPECT_NE(ImageReaderForExtension(".PNG"), nullptr);
  EXPECT_NE(ImageReaderForExtension("tga"), nullptr);
  EXPECT_EQ(ImageWriterForExtension("tga"), nullptr);  // Targa's writer stays out
  EXPECT_EQ(ImageWriterForExtension("xpm"), nullptr);
  EXPECT_EQ(ImageReaderForExtension("ppm"), nullptr);
  // A picture-system graphic reads through the registry's reader.
  TMemoryStream png;
  NewFormatWriter(ifPng, true)->ImageWrite(png, Pattern(3, 2, 128));
  // Writing leaves the position at the end, so the stream is rewound before it is checked and
  // loaded.
  png.SetPosition(0);
  const TGraphicClass* c = ImageReaderForExtension("png");
  ASSERT_TRUE(c->IsStreamFormatSupported(png));
  std::unique_ptr<TGraphic> g = c->Create();
  g->LoadFromStream(png);
  EXPECT_EQ(g->Width(), 3);
  // Alpha 128 survives only if the graphic was really filled with the transparent pixels that the
  // registry's reader delivers.
  EXPECT_EQ(static_cast<TBitmap&>(*g).Pixel(2, 1).A, 128);
}

// ---------------------------------------------------------------------------
// Load and save

TEST_F(RegisteredTest, RoundTripsThroughEveryWriter) {
  TTempDir dir;
  const TRasterBitmap opaque = Pattern(5, 4);
  TRasterBitmap translucent = Pattern(5, 4, 200);
  // The fully transparent pixel already has the value that loading would clear it to. With any
  // other colour under alpha 0 the comparison would fail, because these loads do not ask to keep
  // it.
  translucent.Pixel(0, 0) = RasterTransparent;
  const std::pair<const char*, const TRasterBitmap*> cases[] = {
      {"a.png", &translucent}, {"a.bmp", &translucent}, {"b.bmp", &opaque}, {"a.tga", &translucent},
      {"a.tif", &translucent}, {"a.xpm", &opaque},      {"a.ppm", &opaque},
  };
  for (const auto& [name, picture] : cases) {
    // The path alone selects the writer and, on the way back, helps select the reader.
    SaveRasterBitmap(*picture, dir.Path(name));
    TRasterBitmap back;
    LoadRasterBitmap(back, dir.Path(name));
    EXPECT_TRUE(SamePixels(back, *picture)) << name;
  }
  // JPEG is lossy: the size and roughly the colours come back.
  SaveRasterBitmap(opaque, dir.Path("a.jpg"));
  TRasterBitmap jpeg;
  LoadRasterBitmap(jpeg, dir.Path("a.jpg"), lfJpegFastest);
  EXPECT_EQ(jpeg.Width(), 5);
  // JPEG changes values slightly, so a difference of up to 24 is allowed.
  EXPECT_NEAR(jpeg.Pixel(4, 3).red, opaque.Pixel(4, 3).red, 24);
}

TEST_F(RegisteredTest, BmpDepthFollowsTransparency) {
  TTempDir dir;
  TRasterBitmap b = Pattern(3, 3);
  SaveRasterBitmap(b, dir.Path("o.bmp"));
  // One pixel just below full opacity is enough to require the alpha channel.
  b.Pixel(1, 1).alpha = 254;
  SaveRasterBitmap(b, dir.Path("t.bmp"));
  // Byte 28 is the low byte of the bit count: 14 bytes of file header plus 14 into the info
  // header.
  EXPECT_EQ(ReadFile(dir.Path("o.bmp"))[28], 24);
  EXPECT_EQ(ReadFile(dir.Path("t.bmp"))[28], 32);
}

TEST_F(RegisteredTest, XpmSizeLimitAndNetpbmTypeByExtension) {
  TTempDir dir;
  // The limit is on the number of pixels: 128 * 256 = 32768 is still accepted, while 3 * 10923 =
  // 32769 is one too many.
  SaveRasterBitmap(TRasterBitmap(128, 256), dir.Path("ok.xpm"));
  EXPECT_EQ(ErrorOf([&] { SaveRasterBitmap(TRasterBitmap(3, 10923), dir.Path("big.xpm")); }),
            "Image is too big to be saved as XPM");
  // The digit is that of the plain text form. The raw form of the same type is three higher, P4 to
  // P6, and either is accepted.
  const std::pair<const char*, char> magic[] = {{"m.pbm", '1'}, {"m.pgm", '2'}, {"m.PPM", '3'}};
  for (const auto& [name, digit] : magic) {
    SaveRasterBitmap(Pattern(2, 2), dir.Path(name));
    const Bytes data = ReadFile(dir.Path(name));
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[0], 'P');
    EXPECT_TRUE(data[1] == digit || data[1] == digit + 3) << name;
  }
}

TEST_F(RegisteredTest, LoadOptions) {
  TTempDir dir;
  // A fully transparent pixel with a colour: cleared unless asked to keep it.
  TRasterBitmap b = Pattern(2, 2);
  b.Pixel(1, 0) = TRasterPixel{10, 20, 30, 0};
  SaveRasterBitmap(b, dir.Path("t.png"));
  TRasterBitmap cleared, kept;
  LoadRasterBitmap(cleared, dir.Path("t.png"));
  LoadRasterBitmap(kept, dir.Path("t.png"), lfKeepTransparentColor);
  EXPECT_EQ(cleared.Pixel(1, 0), RasterTransparent);
  EXPECT_EQ(kept.Pixel(1, 0).red, 30);

  // BMP automatic transparency: the bottom-left colour becomes transparent
  // for that load only.
  TRasterBitmap opaque = Pattern(3, 2);
  // Repeating the bottom-left colour in another corner shows that matching goes by colour and not
  // by position.
  opaque.Pixel(2, 0) = opaque.Pixel(0, 1);
  SaveRasterBitmap(opaque, dir.Path("o.bmp"));
  TFileStream file(dir.Path("o.bmp"), fmOpenRead);
  TRasterReaderBMP reader;
  TRasterBitmap automatic, plain;
  LoadRasterBitmap(automatic, file, reader, lfBmpAutoTransparency);
  // The flag must not leave its mark on the caller's reader. The second load below uses the same
  // object without the flag and has to return opaque pixels.
  EXPECT_EQ(reader.TransparencyMode, 1);
  EXPECT_EQ(automatic.Pixel(0, 1), RasterTransparent);
  EXPECT_EQ(automatic.Pixel(2, 0), RasterTransparent);
  EXPECT_EQ(automatic.Pixel(1, 1).alpha, 255);
  // The first load has consumed the file, so it is rewound for the second.
  file.SetPosition(0);
  LoadRasterBitmap(plain, file, reader);
  EXPECT_EQ(plain.Pixel(0, 1).alpha, 255);
}

TEST_F(RegisteredTest, LoadFailures) {
  TTempDir dir;
  // Four bytes are too few for a content check, so the extension decides: xyz is no known format,
  // xwd is known but has no reader. That is why the two messages differ.
  WriteFile(dir.Path("short.xyz"), Text("tiny"));
  WriteFile(dir.Path("short.xwd"), Text("tiny"));
  TRasterBitmap b;
  EXPECT_EQ(ErrorOf([&] { LoadRasterBitmap(b, dir.Path("short.xyz")); }), "The image format is unknown.");
  EXPECT_EQ(ErrorOf([&] { LoadRasterBitmap(b, dir.Path("short.xwd")); }),
            "The image reader is not registered for this image format.");
  // No text is fixed for a missing file; the test asks only that the load fails.
  EXPECT_NE(ErrorOf([&] { LoadRasterBitmap(b, dir.Path("missing.png")); }), "(no error)");
  // Long enough for the content checks but matching none, and a stream brings no file name to fall
  // back on.
  TMemoryStream stream(Text("not a picture at all"));
  EXPECT_EQ(ErrorOf([&] { LoadRasterBitmap(b, stream); }), "The image format is unknown.");
}
