// The document's .heic, .avif, .webp and .svg rows: loading, the facts they
// report, animation delays, saving, and a missing libwebp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/document/image_document.h"
#include "app/document/picture_handover.h"
#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/streams.h"
#include "platform/dynamic_library.h"
#include "raster2/webp_file.h"

namespace {

const std::string Data = ORVALIS_TEST_DATA;

// FLastFile must be set before LoadCurrentFile, which takes no path of its own. A document may be
// loaded again through this helper, so tests can check that nothing of the earlier picture
// remains.
TLoadResult Load(TImageDocument& Doc, const std::string& Path) {
  Doc.MinimumFileSize = 0;
  Doc.FLastFile = Path;
  return Doc.LoadCurrentFile();
}

// Needs a picture of 4 bytes a pixel with no padding between rows, and a position inside it, as
// nothing is checked here. Alpha is the last byte of the pixel: (20, 5) in a picture 24 wide is
// byte (5 * 24 + 20) * 4 + 3 = 563.
uint8_t AlphaAt(const TImageDocument& Doc, int32_t X, int32_t Y) {
  const TImageData& d = *Doc.FImages.CurrentData();
  return d.Bits[(size_t(Y) * size_t(d.Width) + size_t(X)) * 4 + 3];
}

// A failed load must leave one picture 32 wide and no frame formats. The width is what tells it
// from a picture left half loaded, since the samples used with it have other widths, such as 24.
bool IsResetState(const TImageDocument& Doc) {
  return Doc.FImages.ImageCount() == 1 && Doc.FImages.Width() == 32 && Doc.FFrameFormats.empty();
}

std::string Temp(const std::string& Name) { return ::testing::TempDir() + "orvalis-rows-" + Name; }

// The bytes are copied out because the pointer from Memory() is good only while the local stream
// lives.
std::vector<uint8_t> FileBytes(const std::string& Path) {
  TMemoryStream s;
  s.LoadFromFile(Path);
  const uint8_t* p = s.Memory();
  return std::vector<uint8_t>(p, p + s.Size());
}

}  // namespace

TEST(OutsideEngineRows, StillPicturesLoadWithTheirFacts) {
  struct TCase {
    const char* File;
    int32_t Width, Height;
    int32_t TranslucentX;  // a pixel with alpha about 128
  };
  const TCase cases[] = {{"heic/alpha.heic", 24, 16, 20},
                         {"avif/alpha.avif", 24, 16, 20},
                         {"webp/alpha_lossless.webp", 24, 16, 20},
                         {"svg/sized.svg", 40, 30, 30}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    TImageDocument doc;
    const TLoadResult r = Load(doc, Data + "/" + c.File);
    ASSERT_EQ(r.Kind, TLoadKind::BackEnd);
    EXPECT_EQ(r.FormatText, "32 Bit");
    EXPECT_EQ(r.Width, c.Width);
    EXPECT_EQ(r.Height, c.Height);
    // A BMP file header takes 14 bytes and the V4 header 108, then come 4 bytes a pixel: 24 x 16
    // gives 122 + 1536 = 1658. The cast makes the product 64 bits wide.
    EXPECT_EQ(r.ByteSize, 14 + 108 + int64_t(c.Width) * c.Height * 4) << "the BMP stream's size";
    ASSERT_EQ(doc.FImages.ImageCount(), 1);
    EXPECT_EQ(doc.FFrameFormats, std::vector<TImageFormat>{ifA8R8G8B8});
    EXPECT_TRUE(doc.FFrameDelays.empty());
    // A negative column would leave out the alpha checks; all four rows give one, so each is
    // checked at a translucent and at an opaque pixel. The first has a tolerance of 2, the second
    // none.
    if (c.TranslucentX >= 0) {
      EXPECT_NEAR(AlphaAt(doc, c.TranslucentX, 5), 128, 2);
      EXPECT_EQ(AlphaAt(doc, 2, 5), 255);
    }
  }
}

TEST(OutsideEngineRows, DirectHandOverEqualsTheBmpStream) {
  TBitmap b;
  b.SetPixelFormat(pf32bit);
  b.SetSize(7, 3);
  // 28 bytes are the 7 pixels of a row. Neighbouring bytes differ by 9 and rows by 40, wrapping at
  // 256 (x = 27, y = 2 gives 323, stored as 67), so exchanged channels or flipped rows would not
  // compare equal.
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 28; ++x) b.ScanLine(y)[x] = uint8_t(x * 9 + y * 40);
  TMultiImage direct, stream;
  HandOverDirect(b, direct);
  // The return value is the length of the stream that was passed, so this checks the size formula
  // against a real stream before the two results are compared with each other.
  EXPECT_EQ(HandOverThroughBmp(b, stream), Bmp32StreamSize(7, 3));
  ASSERT_EQ(direct.ImageCount(), 1);
  ASSERT_EQ(stream.ImageCount(), 1);
  EXPECT_EQ(direct.Format(), stream.Format());
  EXPECT_EQ(direct.Size(), stream.Size());
  EXPECT_EQ(std::memcmp(direct.Bits(), stream.Bits(), size_t(direct.Size())), 0);
}

TEST(OutsideEngineRows, AnimatedWebPShowsItsFramesWithTheirDelays) {
  TImageDocument doc;
  ASSERT_EQ(Load(doc, Data + "/webp/anim.webp").Kind, TLoadKind::BackEnd);
  EXPECT_EQ(doc.FImages.ImageCount(), 3);
  // One delay a frame, in frame order; three different values show an exchange or a shift that
  // equal ones would hide.
  EXPECT_EQ(doc.FFrameDelays, (std::vector<int32_t>{100, 250, 40}));
  EXPECT_EQ(doc.FImages.ActiveIndex(), 0);
  ASSERT_EQ(Load(doc, Data + "/webp/alpha_lossless.webp").Kind, TLoadKind::BackEnd);
  EXPECT_TRUE(doc.FFrameDelays.empty()) << "a later still picture has no delays";
}

TEST(OutsideEngineRows, AvifSequencesPlayTheirFramesWithTheirTiming) {
  struct TCase {
    const char* File;
    // DelayMs is rounded to a whole millisecond: 1001 / 24000 s is 41.7 ms, so 42, and a thirtieth
    // of a second is 33.3 ms, so 33.
    int32_t Frames, Width, Height, DelayMs;
  };
  // 1001 / 24000 s a frame; the libavif-made pair at its default 30 per second.
  const TCase cases[] = {{"avif/avis_sequence_no_still.avif", 95, 480, 270, 42}, {"avif/sequence.avif", 2, 24, 16, 33}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    TImageDocument doc;
    const TLoadResult r = Load(doc, Data + "/" + c.File);
    ASSERT_EQ(r.Kind, TLoadKind::BackEnd) << doc.FLoadNote;
    ASSERT_EQ(doc.FImages.ImageCount(), c.Frames);
    EXPECT_EQ(doc.FImages.Width(), c.Width);
    EXPECT_EQ(doc.FImages.Height(), c.Height);
    EXPECT_EQ(doc.FFrameDelays, std::vector<int32_t>(size_t(c.Frames), c.DelayMs));
    // The first frame as avifdec gives it in 8 bits (the first file is 10-bit), within 1.
    const std::string ref = Temp("frame0.png");
    // avifdec has to be installed: this test has no skip, and a command that cannot run gives a
    // status other than 0 and ends the test here.
    ASSERT_EQ(std::system(("avifdec -d 8 '" + Data + "/" + c.File + "' '" + ref + "' >/dev/null 2>&1").c_str()), 0);
    TImageData expected{};
    ASSERT_TRUE(LoadImageFromFile(ref, expected));
    // The PNG has to be in the same four-byte layout as the document's frame, or the byte by byte
    // comparison below would set different channels against each other.
    ASSERT_TRUE(ConvertToFormat(expected, ifA8R8G8B8));
    const TImageData& got = doc.FImages.Images()[0];
    // Keeps the largest difference over all bytes, alpha included, so one wrong pixel is enough to
    // fail and the failure message shows how far off it is.
    int worst = 0;
    for (int32_t i = 0; i < got.Size; ++i) worst = std::max(worst, std::abs(int(got.Bits[i]) - int(expected.Bits[i])));
    EXPECT_LE(worst, 1);
    // A TImageData filled by LoadImageFromFile is released by hand. The frame in got belongs to
    // the document and is not freed here.
    FreeImage(expected);
    ::unlink(ref.c_str());
  }
  // An animation saved as .avif or .avifs is a sequence with its timing, as
  // avifdec reads it too; its frames keep their colours.
  TImageDocument anim;
  ASSERT_TRUE(Load(anim, Data + "/webp/anim.webp").Loaded());
  for (const char* ext : {".avif", ".avifs"}) {
    SCOPED_TRACE(ext);
    const std::string target = Temp(std::string("anim") + ext);
    anim.SaveQuality = 100;
    // False asks for all frames and not just the active one; the three frames and delays expected
    // below depend on it.
    anim.SaveCopy(target, false);
    TImageDocument back;
    ASSERT_TRUE(Load(back, target).Loaded()) << back.FLoadNote;
    ASSERT_EQ(back.FImages.ImageCount(), 3);
    EXPECT_EQ(back.FFrameDelays, (std::vector<int32_t>{100, 250, 40}));
    // One pixel of each frame, in red and green, is enough to show frames out of order or colours
    // gone wrong. The tolerance of 12 leaves room for what the encoder changes even at quality
    // 100.
    for (int32_t i = 0; i < 3; ++i) {
      const TPixel32 a = GetImagePixel32(anim.FImages.Images()[size_t(i)], 3, 3);
      const TPixel32 b = GetImagePixel32(back.FImages.Images()[size_t(i)], 3, 3);
      EXPECT_NEAR(a.R, b.R, 12);
      EXPECT_NEAR(a.G, b.G, 12);
    }
    // The status of a pipeline is that of grep, so a failing avifdec also ends up here as a
    // missing match. ADD_FAILURE lets the test go on, so the file is still removed.
    if (std::system(("avifdec --info '" + target + "' 2>/dev/null | grep -q '3 frames'").c_str()) != 0)
      ADD_FAILURE() << "avifdec does not see 3 frames";
    ::unlink(target.c_str());
  }
  // A damaged sequence fails cleanly.
  TMemoryStream whole;
  whole.LoadFromFile(Data + "/avif/sequence.avif");
  std::vector<uint8_t> bytes(size_t(whole.Size()));
  // ReadBuffer reads from the current position, so the stream is put back to its start before the
  // whole of it is copied.
  whole.SetPosition(0);
  whole.ReadBuffer(bytes.data(), whole.Size());
  const std::string cut = Temp("cut.avifs");
  // One cut loses half of the file, the other just its last ten bytes. Neither may load, not even
  // with the frames that are still complete.
  for (const size_t n : {bytes.size() / 2, bytes.size() - 10}) {
    TMemoryStream(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n))).SaveToFile(cut);
    TImageDocument doc;
    EXPECT_FALSE(Load(doc, cut).Loaded()) << n;
    EXPECT_TRUE(IsResetState(doc));
  }
  ::unlink(cut.c_str());
}

TEST(OutsideEngineRows, HeifAndHifOpenAndSaveAsHeic) {
  TMemoryStream heic;
  heic.LoadFromFile(Data + "/heic/alpha.heic");
  for (const char* ext : {".heif", ".hif"}) {
    SCOPED_TRACE(ext);
    const std::string path = Temp(std::string("same") + ext);
    // The same HEIC bytes go under each extension, so the name is the one thing that differs from
    // the sample that is known to load.
    heic.SaveToFile(path);
    TImageDocument doc;
    ASSERT_EQ(Load(doc, path).Kind, TLoadKind::BackEnd) << doc.FLoadNote;
    EXPECT_EQ(doc.FImages.Width(), 24);
    EXPECT_EQ(doc.Facts().FileFormat, "High Efficiency Image File Format");
    const std::string copy = Temp(std::string("copy") + ext);
    // The copy keeps the extension under test and is loaded into a new document, so the alpha near
    // 128 must have come through the file.
    doc.SaveCopy(copy, true);
    TImageDocument back;
    ASSERT_TRUE(Load(back, copy).Loaded());
    EXPECT_NEAR(AlphaAt(back, 20, 5), 128, 2);
    ::unlink(path.c_str());
    ::unlink(copy.c_str());
  }
}

TEST(OutsideEngineRows, FailuresEndInTheResetState) {
  const std::string bad = Temp("bad.heic");
  {
    // 400 equal bytes hold no HEIF header, so the loader has to refuse them by content although
    // the extension is right.
    std::vector<uint8_t> junk(400, 0x33);
    TMemoryStream(junk).SaveToFile(bad);
  }
  for (const std::string& path : {bad, Data + "/svg/broken.svg"}) {
    TImageDocument doc;
    EXPECT_FALSE(Load(doc, path).Loaded()) << path;
    EXPECT_TRUE(IsResetState(doc));
  }
  ::unlink(bad.c_str());

  // Without libwebp the program goes on; only opening a WebP fails.
  SetLibrarySearchFolderForTests("/nonexistent-orvalis-folder");
  // The order matters: the folder is changed first, then the bindings are dropped, so the next
  // WebP looks for the library again. Without the reset, bindings kept from an earlier test would
  // still work and the load would not fail.
  ResetWebPBindingsForTests();
  TImageDocument doc;
  EXPECT_FALSE(Load(doc, Data + "/webp/alpha_lossless.webp").Loaded());
  EXPECT_TRUE(IsResetState(doc));
  // The same document that has just failed opens a HEIC, which shows that the failure neither
  // spreads to other formats nor stays in the document.
  EXPECT_TRUE(Load(doc, Data + "/heic/alpha.heic").Loaded());
  SetLibrarySearchFolderForTests("");
  // The reset is needed again after the second change of folder, or the failed lookup could be
  // kept. Both settings outlive this test, and later tests in the process need WebP.
  ResetWebPBindingsForTests();
  EXPECT_TRUE(Load(doc, Data + "/webp/alpha_lossless.webp").Loaded());
}

TEST(OutsideEngineRows, HugeDrawingIsScaledDownAndSaysSo) {
  TImageDocument doc;
  const TLoadResult r = Load(doc, Data + "/svg/huge.svg");
  ASSERT_TRUE(r.Loaded());
  EXPECT_EQ(r.Width, 4096);
  // The load counts as a success and still leaves a note, so a note in FLoadNote does not by
  // itself mean failure.
  EXPECT_NE(doc.FLoadNote.find("scaled down"), std::string::npos);
}

// A 24-bit picture is encoded from its own rows: the file must be the one the
// 32-bit bitmap road gives (B, G, R, opaque), for the only picture and for
// the active one of several, at an odd width. Only a caller that says the
// save is its last use of the pixels (the converter) loses them.
TEST(OutsideEngineRows, WebPOfA24BitPictureEqualsTheBitmapRoad) {
  for (const bool activeOnly : {false, true}) {
    SCOPED_TRACE(activeOnly);
    TImageDocument doc;
    doc.FImages.CreateBlank(37, 19, ifR8G8B8, activeOnly ? 3 : 1);
    // With three pictures the middle one is active, so an encoder that took the first or the last
    // would write other pixels than the reference.
    doc.FImages.SetActiveIndex(activeOnly ? 1 : 0);
    const TImageData& image = *doc.FImages.CurrentData();
    // A row is 37 * 3 = 111 bytes, so i / 111 is the row number and moves each row by 13 more: row
    // 1 starts with 111 * 7 + 13 = 790, stored as 22. As 111 is no multiple of 4, a reader that
    // expects padded rows would slip sideways.
    for (int32_t i = 0; i < image.Size; ++i) image.Bits[i] = uint8_t(i * 7 + (i / 111) * 13);
    TRasterBitmap expected(image.Width, image.Height);
    for (int32_t y = 0; y < image.Height; ++y)
      for (int32_t x = 0; x < image.Width; ++x) {
        const uint8_t* p = image.Bits + (size_t(y) * size_t(image.Width) + size_t(x)) * 3;
        expected.Pixel(x, y) = TRasterPixel{p[0], p[1], p[2], 255};
      }
    const std::string reference = Temp("reference.webp"), target = Temp("direct.webp");
    // The reference is made at quality 100, while the document keeps the SaveQuality it starts
    // with. The files can be equal only as long as that default leads to the same encoder
    // settings.
    WebPSaveToFile(expected, reference, 100.0f);
    doc.LastUseOfPixels = activeOnly;
    doc.SaveCopy(target, activeOnly);
    EXPECT_EQ(FileBytes(target), FileBytes(reference));
    // Bits is null exactly when the save was declared the last use, so image.Bits must not be read
    // after SaveCopy in that round. In the other round the pixels have to be there still.
    EXPECT_EQ(doc.FImages.CurrentData()->Bits == nullptr, activeOnly);
    ::unlink(reference.c_str());
    ::unlink(target.c_str());
  }
}

TEST(OutsideEngineRows, SavesKeepTransparencyAndReplaceOnlyOnSuccess) {
  TImageDocument doc;
  ASSERT_TRUE(Load(doc, Data + "/webp/alpha_lossless.webp").Loaded());
  for (const char* ext : {".webp", ".heic", ".avif"}) {
    SCOPED_TRACE(ext);
    const std::string target = Temp(std::string("copy") + ext);
    doc.SaveCopy(target, true);
    TImageDocument back;
    ASSERT_TRUE(Load(back, target).Loaded());
    EXPECT_NEAR(AlphaAt(back, 20, 5), 128, 2);
    EXPECT_EQ(AlphaAt(back, 2, 5), 255);
    ::unlink(target.c_str());
  }

  // WebP stops at 16383 pixels a side: the encoder fails, the old file stays.
  const std::string target = Temp("wide.webp");
  TMemoryStream(std::vector<uint8_t>{'o', 'l', 'd'}).SaveToFile(target);
  // Both formats are tried because the 24-bit picture is encoded from its own rows and so can fail
  // in a different place. The error text must be the same for both.
  for (const TImageFormat format : {ifA8R8G8B8, ifR8G8B8}) {
    doc.FImages.CreateBlank(16384, 1, format, 1);
    try {
      doc.SaveCopy(target, true);
      ADD_FAILURE() << "an impossible WebP was written";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Error encoding WebP");
    }
    // Three bytes are the old content: the target was neither emptied nor replaced. The second
    // round relies on the file the first one left.
    EXPECT_EQ(FileBytes(target).size(), 3u);
  }
  ::unlink(target.c_str());
}

namespace {

// A picture of four quadrants (top left red, top right green, bottom left
// blue, bottom right white at half alpha) as BGRA, and its corner colours.
constexpr uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF, HalfWhite = 0x80FFFFFF;

// ASSERT_TRUE needs a function that returns nothing, and it leaves this function alone, not the
// test that called it. For 256 x 192 the borders lie at x = 128 and y = 96.
void WriteQuadrants(const std::string& Path, int32_t W, int32_t H) {
  TImageData image{};
  ASSERT_TRUE(NewImage(W, H, ifA8R8G8B8, image));
  auto* px = reinterpret_cast<uint32_t*>(image.Bits);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      px[size_t(y) * size_t(W) + size_t(x)] = y < H / 2 ? (x < W / 2 ? Red : Green) : (x < W / 2 ? Blue : HalfWhite);
  ASSERT_TRUE(SaveImageToFile(Path, image));
  FreeImage(image);
}

// memcpy reads the four bytes without asking for alignment. On a little-endian machine B, G, R, A
// comes out as 0xAARRGGBB, the form of the colour constants.
uint32_t PixelAt(const TImageData& D, int32_t X, int32_t Y) {
  uint32_t v;
  std::memcpy(&v, D.Bits + (size_t(Y) * size_t(D.Width) + size_t(X)) * 4, 4);
  return v;
}

// Compares the four bytes one by one, not the whole numbers: 0x7FFFFFFF and 0x80FFFFFF differ by 1
// in alpha alone and are near at tolerance 1.
bool Near(uint32_t A, uint32_t B, int Tolerance) {
  for (int s = 0; s < 32; s += 8)
    if (std::abs(int((A >> s) & 255) - int((B >> s) & 255)) > Tolerance) return false;
  return true;
}

}  // namespace

TEST(OutsideEngineRows, AvifStillsComeUprightWithAlphaDepthGridAndBlocks) {
  if (std::system("avifenc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "avifenc missing";
  const std::string source = Temp("quadrants.png");
  WriteQuadrants(source, 256, 192);
  struct TCase {
    const char* Options;
    int32_t Width, Height;
    // The corners as they must appear after loading. With --irot 1 the green top right moves to
    // the top left and the red top left to the bottom left; --imir 0 after it exchanges the rows,
    // which gives red, blue, green, half white.
    uint32_t TopLeft, TopRight, BottomLeft, BottomRight;
  };
  // The clean aperture is cut first; irot turns anti-clockwise; imir 0
  // exchanges top and bottom, 1 left and right, after the turn.
  const TCase cases[] = {
      {"", 256, 192, Red, Green, Blue, HalfWhite},
      {"-d 10", 256, 192, Red, Green, Blue, HalfWhite},
      {"-d 12 --grid 2x2", 256, 192, Red, Green, Blue, HalfWhite},
      {"--irot 1", 192, 256, Green, HalfWhite, Red, Blue},
      {"--irot 2", 256, 192, HalfWhite, Blue, Green, Red},
      {"--irot 3", 192, 256, Blue, Red, HalfWhite, Green},
      {"--imir 0", 256, 192, Blue, HalfWhite, Red, Green},
      {"--imir 1", 256, 192, Green, Red, HalfWhite, Blue},
      {"--irot 1 --imir 0", 192, 256, Red, Blue, Green, HalfWhite},
      {"--crop 64,48,128,96", 128, 96, Red, Green, Blue, HalfWhite},  // the middle, alpha kept
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Options);
    const std::string path = Temp("quadrants.avif");
    // The options go in without quotes so that the shell splits them into arguments; the paths are
    // quoted. -l encodes without loss, which is why a tolerance of 1 is enough below.
    ASSERT_EQ(std::system(("avifenc -l -s 10 " + std::string(c.Options) + " '" + source + "' '" + path +
                           "' >/dev/null 2>&1").c_str()),
              0);
    TImageDocument doc;
    ASSERT_EQ(Load(doc, path).Kind, TLoadKind::BackEnd);
    const TImageData& d = *doc.FImages.CurrentData();
    ASSERT_EQ(d.Width, c.Width);
    ASSERT_EQ(d.Height, c.Height);
    // The last column and row. The corners lie farthest from the borders between the quadrants, so
    // a blend at a border cannot disturb the check.
    const int32_t r = d.Width - 1, b = d.Height - 1;
    EXPECT_TRUE(Near(PixelAt(d, 0, 0), c.TopLeft, 1)) << std::hex << PixelAt(d, 0, 0);
    EXPECT_TRUE(Near(PixelAt(d, r, 0), c.TopRight, 1)) << std::hex << PixelAt(d, r, 0);
    EXPECT_TRUE(Near(PixelAt(d, 0, b), c.BottomLeft, 1)) << std::hex << PixelAt(d, 0, b);
    EXPECT_TRUE(Near(PixelAt(d, r, b), c.BottomRight, 1)) << std::hex << PixelAt(d, r, b);
    ASSERT_EQ(doc.FFrameMetadata.size(), 1u);
    EXPECT_TRUE(doc.FFrameMetadata[0].Upright) << "the turn is applied, so EXIF's orientation is not";
  }

  // A JPEG's EXIF and XMP blocks travel into the AVIF and out to the frame,
  // the EXIF from its TIFF header on.
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) return;
  const std::string jpeg = Temp("quadrants.jpg"), tagged = Temp("tagged.avif");
  TImageData picture{};
  ASSERT_TRUE(LoadImageFromFile(source, picture));
  // JPEG has no alpha channel, so the picture is brought to 24 bits before it is saved as one.
  ASSERT_TRUE(ConvertToFormat(picture, ifR8G8B8));
  ASSERT_TRUE(SaveImageToFile(jpeg, picture));
  FreeImage(picture);
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Make=Orvalis -XMP-dc:Title=Tower '" + jpeg + "'").c_str()), 0);
  ASSERT_EQ(std::system(("avifenc '" + jpeg + "' '" + tagged + "' >/dev/null 2>&1").c_str()), 0);
  TImageDocument doc;
  ASSERT_EQ(Load(doc, tagged).Kind, TLoadKind::BackEnd);
  ASSERT_EQ(doc.FFrameMetadata.size(), 1u);
  const TPictureMetadata& m = doc.FFrameMetadata[0];
  // A TIFF header is 8 bytes long; the block must hold at least that before its start is compared.
  ASSERT_GE(m.Exif.size(), 8u);
  // The length 4 is given because the marks contain a zero byte, at which a plain C string would
  // end. II is the little-endian form and MM the big-endian one; either is accepted.
  EXPECT_TRUE(m.Exif.compare(0, 4, "II*\0", 4) == 0 || m.Exif.compare(0, 4, "MM\0*", 4) == 0);
  EXPECT_NE(m.Exif.find("Orvalis"), std::string::npos);
  EXPECT_NE(m.Xmp.find("Tower"), std::string::npos);
}
