// WebP, AVIF and SVG in the second engine: the run-time bound libraries, the
// registry's readers and writers, and SVG rendering.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/streams.h"
#include "raster2/avif_format.h"
#include "platform/dynamic_library.h"
#include "raster2/svg_reader.h"
#include "raster2/webp_format.h"

namespace {

const std::string Data = ORVALIS_TEST_DATA;

// The fixtures' picture (tests/data/make_outside_engine_fixtures.sh).
TRasterPixel PatternPixel(int32_t X, int32_t Y, int32_t Shift = 0) {
  // Blue is constant, green rises by 15 a row up to 225, and red rises by 10 a column. Shift moves
  // red only and wraps at 256. Columns 0 to 11 are opaque and the rest have alpha 128.
  return TRasterPixel{128, uint8_t(15 * Y), uint8_t((10 * X + Shift) % 256), uint8_t(X < 12 ? 255 : 128)};
}

TRasterBitmap Pattern(TRasterLineOrder Order = rloTopToBottom) {
  TRasterBitmap b(24, 16, Order);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 24; ++x) b.Pixel(x, y) = PatternPixel(x, y);
  return b;
}

// Returns the largest difference of a single channel, not a sum. The loop runs over the size of A,
// so B must be at least as large, and an empty A gives 0.
int MaxDifference(const TRasterBitmap& A, const TRasterBitmap& B, bool AlphaOnly = false) {
  int d = 0;
  for (int32_t y = 0; y < A.Height(); ++y)
    for (int32_t x = 0; x < A.Width(); ++x) {
      const TRasterPixel p = A.Pixel(x, y), q = B.Pixel(x, y);
      d = std::max(d, std::abs(p.alpha - q.alpha));
      if (!AlphaOnly)
        d = std::max({d, std::abs(p.red - q.red), std::abs(p.green - q.green), std::abs(p.blue - q.blue)});
    }
  return d;
}

std::vector<uint8_t> FileBytes(const std::string& Name) {
  TMemoryStream s;
  s.LoadFromFile(Data + "/" + Name);
  return s.Data();
}

// An empty string means that the action finished without an exception.
std::string ErrorOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Loads or refuses every prefix (at a stride) and single-byte change of a
// file through Reader; a crash or sanitizer report fails the test program.
void SweepBadInput(TFPCustomImageReader& Reader, const std::vector<uint8_t>& Bytes) {
  // Starts with an empty file. The same Reader handles every damaged input in turn, so a failed
  // read must not leave state that breaks the next one.
  for (size_t n = 0; n < Bytes.size(); n += 13) {
    TMemoryStream s(std::vector<uint8_t>(Bytes.begin(), Bytes.begin() + long(n)));
    TRasterBitmap b;
    ErrorOf([&] { Reader.ImageRead(s, b); });
  }
  for (size_t i = 0; i < Bytes.size(); i += 5) {
    std::vector<uint8_t> m = Bytes;
    // XOR with 0xA5 flips four bits, so the byte is certain to differ from the original.
    m[i] ^= 0xA5;
    TMemoryStream s(m);
    TRasterBitmap b;
    ErrorOf([&] { Reader.ImageRead(s, b); });
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// WebP

TEST(WebP, ViewerRoadDecodesAndRejectsDamagedHeaders) {
  TRasterBitmap b;
  WebPLoadFromFile(b, Data + "/webp/alpha_lossless.webp");
  EXPECT_EQ(MaxDifference(b, Pattern()), 0);

  // Bottom-first bitmaps are filled the right way up.
  TRasterBitmap upside(1, 1, rloBottomToTop);
  WebPLoadFromFile(upside, Data + "/webp/alpha_lossless.webp");
  // The bitmap starts as 1 x 1, so loading has to resize it and still respect its bottom-first
  // order. Row 0 has green 0, while the last row has 225, so a flipped picture is noticed.
  EXPECT_EQ(upside.Pixel(3, 0), PatternPixel(3, 0));

  std::vector<uint8_t> bytes = FileBytes("webp/alpha_lossless.webp");
  // The RIFF tag, the size and the WEBP tag take four bytes each, so the first chunk starts at
  // offset 12.
  bytes[12] = 'X';  // the first chunk's tag
  const std::string damaged = ::testing::TempDir() + "damaged.webp";
  TMemoryStream(bytes).SaveToFile(damaged);
  EXPECT_EQ(ErrorOf([&] { WebPLoadFromFile(b, damaged); }), "Invalid WebP header");
  ::unlink(damaged.c_str());
}

TEST(WebP, ViewerRoadWritesLossyAtTheGivenQuality) {
  const std::string path = ::testing::TempDir() + "lossy.webp";
  const TRasterBitmap source = Pattern(rloBottomToTop);
  WebPSaveToFile(source, path, 100.0f);
  TRasterBitmap back;
  WebPLoadFromFile(back, path);
  // Lossy WebP at quality 100 on this gradient: measured within 12, and
  // alpha (stored losslessly by libwebp) exact.
  EXPECT_LE(MaxDifference(back, source), 12);
  // Alpha is compared by itself, as the tolerance of 12 above would hide small errors in it.
  EXPECT_EQ(MaxDifference(back, source, true), 0);
  ::unlink(path.c_str());
}

TEST(WebP, MissingLibraryIsReportedWhenUsedNotBefore) {
  // The folder is changed before the reset, so that the next use has to look for the library
  // again. Without the reset, functions bound by an earlier test would still be used.
  SetLibrarySearchFolderForTests("/nonexistent-orvalis-folder");
  ResetWebPBindingsForTests();
  TRasterBitmap b;
  EXPECT_EQ(ErrorOf([&] { WebPLoadFromFile(b, Data + "/webp/alpha_lossless.webp"); }), "LibWebP is not available");
  EXPECT_EQ(ErrorOf([&] { WebPSaveToFile(Pattern(), ::testing::TempDir() + "x.webp", 100); }),
            "LibWebP is not available");
  TMemoryStream s(FileBytes("webp/alpha_lossless.webp"));
  TRasterReaderWebP reader;
  // The registry's reader names the library file it looked for, while the viewer's functions
  // report a shorter text.
  EXPECT_EQ(ErrorOf([&] { reader.ImageRead(s, b); }), "Cannot find libwebp library (libwebp.so.7)");
  // Puts back the usual search and drops the failed binding, since this state is shared by the
  // whole test program. The load that follows shows that the library is found again.
  SetLibrarySearchFolderForTests("");
  ResetWebPBindingsForTests();
  EXPECT_EQ(ErrorOf([&] { WebPLoadFromFile(b, Data + "/webp/alpha_lossless.webp"); }), "");
}

TEST(WebP, AnimationGivesComposedFramesAndTheirDurations) {
  EXPECT_TRUE(IsAnimatedWebP(Data + "/webp/anim.webp"));
  EXPECT_FALSE(IsAnimatedWebP(Data + "/webp/alpha_lossless.webp"));
  // A file that does not exist gives false and not an exception.
  EXPECT_FALSE(IsAnimatedWebP(Data + "/webp/no-such-file.webp"));
  std::vector<TRasterBitmap> frames;
  std::vector<int32_t> delays;
  WebPLoadAnimation(Data + "/webp/anim.webp", frames, delays);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(delays, (std::vector<int32_t>{100, 250, 40}));
  // Each frame is the pattern with red shifted by 80 more, so at x = 5 red is 50, 130 and 210.
  // Frames that were repeated or out of order would fail.
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(frames[size_t(i)].Pixel(5, 7), PatternPixel(5, 7, 80 * i));
}

// A canvas the file declares is checked through the demuxer before the
// library's decoder (which takes two canvases of its own) is made.
TEST(WebP, AnimationCanvasIsCheckedBeforeDecoding) {
  std::vector<uint8_t> file = FileBytes("webp/anim.webp");
  // The offsets used next are valid only when the first chunk is VP8X.
  ASSERT_EQ(std::string(file.begin() + 12, file.begin() + 16), "VP8X");
  // Width and height are stored less one, as three little-endian bytes each, at offsets 24 and 27.
  // FF 3F 00 is 16383, so the canvas becomes 16384 x 16384.
  for (size_t at : {size_t(24), size_t(27)}) file[at] = 0xFF, file[at + 1] = 0x3F, file[at + 2] = 0;  // 16384 - 1
  std::vector<TRasterBitmap> frames;
  std::vector<int32_t> delays;
  EXPECT_EQ(ErrorOf([&] { WebPLoadAnimation(file.data(), file.size(), frames, delays); }),
            "Image too big (16384x16384, 3 frames)");
}

TEST(WebP, RegistryReaderAndLosslessWriter) {
  TRasterReaderWebP reader;
  struct TCase {
    std::vector<uint8_t> Bytes;
    bool Accepted;
  };
  // The shortened copy keeps a sound header, but its RIFF size now claims more bytes than there
  // are. The copy of 11 bytes ends inside the 12-byte header.
  std::vector<uint8_t> webp = FileBytes("webp/alpha_lossless.webp");
  std::vector<uint8_t> shortened(webp.begin(), webp.end() - 10);
  const TCase cases[] = {{webp, true}, {FileBytes("heic/alpha.heic"), false}, {shortened, false},
                         {std::vector<uint8_t>(webp.begin(), webp.begin() + 11), false}};
  for (const TCase& c : cases) {
    TMemoryStream s(c.Bytes);
    EXPECT_EQ(reader.CheckContents(s), c.Accepted);
    // The check must leave the stream where it was, so that another reader can look at it or the
    // picture can be loaded from it.
    EXPECT_EQ(s.Position(), 0);
  }

  TMemoryStream out;
  TRasterWriterWebP writer;
  writer.ImageWrite(out, Pattern(rloBottomToTop));
  // The writer leaves the stream at its end, so it is rewound for the reader.
  out.SetPosition(0);
  TRasterBitmap back;
  reader.ImageRead(out, back);
  EXPECT_EQ(MaxDifference(back, Pattern()), 0) << "lossless by default";
  EXPECT_EQ(out.Position(), out.Size()) << "the stream is left after the RIFF chunk";

  SweepBadInput(reader, webp);
}

// ---------------------------------------------------------------------------
// AVIF

TEST(Avif, ContentCheckByBrand) {
  TRasterReaderAvif reader;
  std::vector<uint8_t> h = FileBytes("avif/alpha.avif");
  for (const char* brand : {"avif", "avis", "mif1", "heic"}) {
    // An AVIF file begins with a box size and the tag ftyp, four bytes each, so the major brand is
    // at offset 8. The rest of the file is unchanged, which shows that "heic" is refused for its
    // brand alone.
    std::copy(brand, brand + 4, h.begin() + 8);
    TMemoryStream s(h);
    EXPECT_EQ(reader.CheckContents(s), std::string(brand) != "heic") << brand;
  }
}

TEST(Avif, LosslessAndLossyRoundTripsKeepAlpha) {
  struct TCase {
    bool Lossless;
    float Quality;
    int ColourTolerance;  // measured on the fixture's gradient
  };
  // The lossless case allows no difference at all. The lossy tolerance of 16 also covers alpha,
  // which is then held to the narrower limit of 4.
  for (const TCase c : {TCase{true, 100, 0}, TCase{false, 80, 16}}) {
    SCOPED_TRACE(c.Lossless ? "lossless" : "lossy");
    TRasterWriterAvif writer;
    writer.LosslessMode = c.Lossless;
    writer.ColorQuality = c.Quality;
    writer.EncodeSpeed = 10;
    TMemoryStream out;
    writer.ImageWrite(out, Pattern(rloBottomToTop));
    out.SetPosition(0);
    TRasterReaderAvif reader;
    TRasterBitmap back;
    reader.ImageRead(out, back);
    // Stops here when the size is wrong, because the comparison takes its loop bounds from this
    // bitmap.
    ASSERT_EQ(back.Width(), 24);
    EXPECT_LE(MaxDifference(back, Pattern()), c.ColourTolerance);
    EXPECT_LE(MaxDifference(back, Pattern(), true), c.Lossless ? 0 : 4);
  }
}

TEST(Avif, ReadsWhatLibheifRefusesAndSurvivesBadInput) {
  TRasterBitmap b;
  // The file holds an image sequence; loading it into a single bitmap gives one picture of 24
  // pixels in width.
  AvifLoadFromFile(b, Data + "/avif/sequence.avif");
  EXPECT_EQ(b.Width(), 24);
  EXPECT_LE(MaxDifference(b, Pattern()), 24);
  TRasterReaderAvif reader;
  // 64 zero bytes are long enough for a header but contain no ftyp tag, so the failure is about
  // content and not about length.
  TMemoryStream junk(std::vector<uint8_t>(64, 0));
  EXPECT_EQ(ErrorOf([&] { reader.ImageRead(junk, b); }), "Invalid avif header");
  SweepBadInput(reader, FileBytes("avif/alpha.avif"));
}

// ---------------------------------------------------------------------------
// SVG

namespace {
TRasterBitmap RenderFile(const std::string& Name, std::string* Note = nullptr) {
  TFileStream s(Data + "/svg/" + Name, fmOpenRead);
  // The bitmap starts at 100 x 100, a size that none of the expected results has, so a renderer
  // that left it alone would be noticed.
  TRasterBitmap b(100, 100);
  std::string note;
  RenderSvg(s, b, note);
  // Note may be null when the caller has no use for the text.
  if (Note) *Note = note;
  return b;
}
}  // namespace

TEST(Svg, RendersAtTheDocumentsOwnSize) {
  struct TCase {
    const char* File;
    int32_t Width, Height;
  };
  for (const TCase& c : {TCase{"sized.svg", 40, 30}, TCase{"viewbox.svg", 64, 48}, TCase{"unsized.svg", 10, 10},  // its content, as rsvg-convert sizes it

                         TCase{"huge.svg", 4096, 4096}, TCase{"broken.svg", 0, 0}}) {
    SCOPED_TRACE(c.File);
    std::string note;
    // A document that cannot be parsed gives an empty bitmap and no exception.
    const TRasterBitmap b = RenderFile(c.File, &note);
    EXPECT_EQ(b.Width(), c.Width);
    EXPECT_EQ(b.Height(), c.Height);
    // The note must be there exactly when the size was limited: of these files, only huge.svg has
    // one.
    EXPECT_EQ(!note.empty(), std::string(c.File) == "huge.svg") << note;
  }
}

TEST(Svg, StraightAlphaAfterRendering) {
  const TRasterBitmap b = RenderFile("sized.svg");
  EXPECT_EQ(b.Pixel(5, 5), (TRasterPixel{0, 0, 255, 255}));
  const TRasterPixel half = b.Pixel(30, 5);
  // Blue stays at 255 under half alpha. With premultiplied colour it would be about 128.
  EXPECT_EQ(half.blue, 255);
  EXPECT_EQ(half.red, 0);
  EXPECT_NEAR(half.alpha, 128, 1);
}

TEST(Svg, NoExternalFilesNoEntityBombs) {
  const TRasterBitmap ext = RenderFile("external.svg");
  // The picture must still have its own size; otherwise the loop below would prove nothing about
  // what was drawn.
  ASSERT_EQ(ext.Width(), 20);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(ext.Pixel(x, y).alpha, 0) << "an external file was drawn";
  const TRasterBitmap bomb = RenderFile("entities.svg");
  // The document with the entities is given up as a whole and leaves an empty bitmap, not a partly
  // drawn one.
  EXPECT_TRUE(bomb.Empty());
  TFPReaderSVG reader;
  for (const char* f : {"sized.svg", "viewbox.svg"}) SweepBadInput(reader, FileBytes(std::string("svg/") + f));
}

// A filter whose work grows with an attribute cannot run for minutes: the
// drawing is rendered smaller, and says so.
TEST(Svg, CostlyFiltersAreRenderedSmaller) {
  // The dilation looks at up to 50 pixels on each side of every pixel, across a 2000 x 2000 area,
  // so the work grows with both the radius and the size.
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='2000' height='2000'>"
      "<filter id='f'><feMorphology operator='dilate' radius='50'/></filter>"
      "<rect width='2000' height='2000' fill='red' filter='url(#f)'/></svg>";
  TMemoryStream s(std::vector<uint8_t>(svg.begin(), svg.end()));
  TRasterBitmap b;
  std::string note;
  RenderSvg(s, b, note);
  EXPECT_LT(b.Width(), 2000);
  // The two limits leave the scale open: smaller than asked for, but still a usable picture. Equal
  // sides show that the proportions are kept.
  EXPECT_GT(b.Width(), 100);
  EXPECT_EQ(b.Width(), b.Height());
  EXPECT_NE(note.find("scaled down"), std::string::npos) << note;
  // Without such a filter the size stays.
  const std::string plain = "<svg xmlns='http://www.w3.org/2000/svg' width='300' height='200'><rect width='9' height='9'/></svg>";
  TMemoryStream p(std::vector<uint8_t>(plain.begin(), plain.end()));
  // The same bitmap is used again, so its earlier, reduced size must not carry over to this
  // drawing.
  RenderSvg(p, b, note);
  EXPECT_EQ(b.Width(), 300);
}
