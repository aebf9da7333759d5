// The JPEG XL row: pictures made with cjxl decode as djxl decodes them
// (8/16-bit, float, gray, alpha, animations), the colour description and
// metadata reach the carrier, our writer keeps all of that, a JPEG goes to
// JPEG XL and back byte for byte, and damaged files fail cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/document/image_document.h"
#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/load_limits.h"
#include "raster2/jxl_file.h"

namespace {

// Owns a fresh folder under /tmp and deletes it with its contents when destroyed. Copies would
// share the folder and remove it twice, so keep one object per folder.
class TTempDir {
 public:
  TTempDir() {
    char templ[] = "/tmp/orvalis-jxl-test-XXXXXX";
    Path = ::mkdtemp(templ);
  }
  ~TTempDir() { std::system(("rm -rf '" + Path + "'").c_str()); }
  std::string File(const std::string& Name) const { return Path + "/" + Name; }
  std::string Path;
};

// A file that cannot be opened gives an empty vector rather than an error. The profile test uses
// this to find out whether the system has the ICC file.
std::vector<uint8_t> ReadAll(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void WriteAll(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

// True only when the command exits with status 0. For a pipeline that is the status of its last
// command, which lets a closing grep decide the result. Output is discarded.
bool Shell(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()) == 0; }
// command -v is answered by the shell itself and fails for an unknown name, so the tool is looked
// up without being run.
bool Have(const char* Tool) { return Shell(std::string("command -v ") + Tool); }

// LoadCurrentFile takes its path from FLastFile, so the two steps belong together. Loading a
// second file into the same document replaces the first.
TLoadResult Load(TImageDocument& Doc, const std::string& Path) {
  Doc.FLastFile = Path;
  return Doc.LoadCurrentFile();
}

// A picture with gradients in every channel, written by the engine as the
// encoder's input.
void WritePattern(const std::string& Path, TImageFormat Format, int32_t W = 24, int32_t H = 16) {
  // An ASSERT in this helper returns from the helper only; the calling test is marked as failed
  // but continues. The picture is drawn in floats so that one pattern serves each target format. W
  // and H must be at least 2, as the gradients divide by W - 1 and H - 1.
  TImageData image{};
  ASSERT_TRUE(NewImage(W, H, ifA32B32G32R32F, image));
  float* p = reinterpret_cast<float*>(image.Bits);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x, p += 4) {
      p[0] = float(x) / float(W - 1);
      p[1] = float(y) / float(H - 1);
      // The remainder runs from 0 to 16, so dividing by 16 covers the full range from 0 to 1 in a
      // pattern that neither of the other gradients follows.
      p[2] = float((x * 7 + y * 3) % 17) / 16.0f;
      // The left half is opaque. The right half rises from 0.3 in the top row to about 0.955 in
      // the last of 16 rows, so partial alpha is tested as well.
      p[3] = x < W / 2 ? 1.0f : 0.3f + 0.6987f * float(y) / float(H);  // no shorter alpha depth fits
    }
  ASSERT_TRUE(ConvertToFormat(image, Format));
  ASSERT_TRUE(SaveImageToFile(Path, image));
  FreeImage(image);
}

// Every channel of A and B (converted to a common format) within Tolerance.
void ExpectSamePixels(const TImageData& A, const TImageData& B, bool Float, double Tolerance) {
  ASSERT_EQ(A.Width, B.Width);
  ASSERT_EQ(A.Height, B.Height);
  // Both inputs are cloned before conversion, since the conversion works in place and the callers
  // go on using their pictures.
  TImageData a{}, b{};
  // Widening to 16 bits loses nothing from 8-bit input, and one 8-bit step becomes 65535 / 255 =
  // 257, the unit the tolerances are written in. Float pictures stay float, because 16-bit
  // integers would round them.
  const TImageFormat common = Float ? ifA32B32G32R32F : ifA16B16G16R16;
  ASSERT_TRUE(CloneImage(A, a) && ConvertToFormat(a, common));
  ASSERT_TRUE(CloneImage(B, b) && ConvertToFormat(b, common));
  double worst = 0;
  const size_t n = size_t(A.Width) * size_t(A.Height) * 4;
  for (size_t i = 0; i < n; ++i) {
    const double va = Float ? reinterpret_cast<const float*>(a.Bits)[i] : reinterpret_cast<const uint16_t*>(a.Bits)[i];
    const double vb = Float ? reinterpret_cast<const float*>(b.Bits)[i] : reinterpret_cast<const uint16_t*>(b.Bits)[i];
    // Only the largest difference is kept, so a failure reports one number and not one for each of
    // the width x height x 4 samples.
    worst = std::max(worst, std::fabs(va - vb));
  }
  EXPECT_LE(worst, Tolerance);
  FreeImage(a);
  FreeImage(b);
}

// Shared set-up of the JPEG XL tests. A skip in SetUp keeps the test body from running, so the
// tests can count on cjxl and djxl. A new fixture object is made for each test, so each one starts
// with an empty folder.
class JxlRows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("cjxl") || !Have("djxl")) GTEST_SKIP() << "cjxl/djxl (libjxl-tools) missing";
  }
  TTempDir Dir;
};

}  // namespace

// Each case takes the pattern from a source file to JPEG XL, through cjxl or our writer, then
// decodes it twice: with djxl into a reference file and with the document under test. The two
// results must agree within the tolerance of the case.
TEST_F(JxlRows, StillsDecodeAsDjxlDoes) {
  struct TCase {
    const char* Name;
    TImageFormat Source;
    const char* SourceExt;
    const char* CjxlOptions;  // null: made by our writer, lossless
    TImageFormat Decoded;
    const char* ReferenceExt;
    double Tolerance;  // in 16-bit steps (257 is one 8-bit step), or absolute for float
  };
  // Lossy and premultiplied cases may differ by one 8-bit step, as two decoders can round
  // differently. 16-bit cases allow a single 16-bit step and 8-bit lossless ones none.
  const TCase cases[] = {
      {"rgba8 lossless", ifA8R8G8B8, ".png", "-d 0", ifA8R8G8B8, ".png", 0},
      {"rgba8 premultiplied", ifA8R8G8B8, ".png", "-d 0 --premultiply=1", ifA8R8G8B8, ".png", 257},
      {"rgb8 lossy", ifR8G8B8, ".png", "-d 1", ifR8G8B8, ".png", 257},
      {"gray8", ifGray8, ".png", "-d 0", ifGray8, ".png", 0},
      {"gray16 lossless", ifGray16, ".png", "-d 0", ifGray16, ".png", 1},
      // cjxl 0.7 stores this alpha at a depth djxl 0.7 cannot write out.
      {"rgba16 lossless", ifA16B16G16R16, ".png", nullptr, ifA16B16G16R16, ".png", 1},
      {"rgb float lossless", ifB32G32R32F, ".pfm", "-d 0", ifB32G32R32F, ".pfm", 1e-4},
      {"gray16 ours", ifGray16, ".png", nullptr, ifGray16, ".png", 1},
      {"rgb float ours", ifB32G32R32F, ".pfm", nullptr, ifB32G32R32F, ".pfm", 1e-4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string source = Dir.File(std::string("source") + c.SourceExt), jxl = Dir.File("x.jxl"),
                      reference = Dir.File(std::string("reference") + c.ReferenceExt);
    WritePattern(source, c.Source);
    if (c.CjxlOptions) {
      ASSERT_TRUE(Shell("cjxl " + source + " " + jxl + " " + c.CjxlOptions));
    } else {
      TImageDocument writer;
      ASSERT_TRUE(Load(writer, source).Loaded());
      writer.SaveQuality = 100;
      writer.SaveCopy(jxl, false);
    }
    ASSERT_TRUE(Shell("djxl " + jxl + " " + reference));
    TImageDocument doc;
    ASSERT_TRUE(Load(doc, jxl).Loaded()) << doc.FLoadNote;
    ASSERT_EQ(doc.FImages.ImageCount(), 1);
    // The decoded format is compared as well as the pixels. Without this, a gray picture widened
    // to colour would still pass the pixel comparison.
    EXPECT_EQ(doc.FFrameFormats[0], c.Decoded);
    // An empty delay list marks a still picture; one entry would make it look like an animation of
    // a single frame.
    EXPECT_TRUE(doc.FFrameDelays.empty());
    TImageData ref{};
    ASSERT_TRUE(LoadImageFromFile(reference, ref));
    ExpectSamePixels(doc.FImages.Images()[0], ref, c.Decoded == ifB32G32R32F, c.Tolerance);
    FreeImage(ref);
    if (!c.CjxlOptions) {  // our lossless writer gave back the source
      TImageData original{};
      ASSERT_TRUE(LoadImageFromFile(source, original));
      // The tolerance is 0 here, stricter than against djxl, because nothing but our own writer
      // and reader lies between the two pictures.
      ExpectSamePixels(doc.FImages.Images()[0], original, c.Decoded == ifB32G32R32F, 0);
      FreeImage(original);
      // The checks below concern colour data written by cjxl, so cases from our writer end here.
      continue;
    }
    // The file says how its colours are meant (cjxl takes every input here
    // as sRGB).
    ASSERT_EQ(doc.FFrameMetadata.size(), 1u);
    // The description must come from the file, not from a default: HasCicp shows that codes were
    // present, and transfer 13 is the sRGB curve among the CICP codes.
    const TColourDescription& colour = doc.FFrameMetadata[0].Colour;
    EXPECT_TRUE(colour.HasCicp);
    EXPECT_EQ(colour.Transfer, 13);
    EXPECT_TRUE(colour.IsSrgb);
  }
}

// Follows an animation from GIF through cjxl into the document, out again through our writer, and
// back through both our reader and djxl. Frames, delays and the loop count are checked after each
// of our loads.
TEST_F(JxlRows, AnimationsPlayTheirFramesDelaysAndLoopsAndSaveAsAnimations) {
  if (!Have("convert")) GTEST_SKIP() << "ImageMagick missing";
  const std::string gif = Dir.File("a.gif"), jxl = Dir.File("a.jxl"), apng = Dir.File("ref.png");
  // The second frame covers only part of the canvas: frames arrive composed.
  ASSERT_TRUE(Shell("convert -dispose none -delay 10 -size 20x10 xc:red -delay 25 '(' -size 10x5 xc:lime -repage "
                    "20x10+4+2 ')' -delay 40 '(' -size 20x10 xc:blue -repage 20x10+0+0 ')' " + gif));
  ASSERT_TRUE(Shell("cjxl " + gif + " " + jxl + " -d 0"));
  ASSERT_TRUE(Shell("djxl " + jxl + " " + apng));
  TImageDocument doc;
  ASSERT_TRUE(Load(doc, jxl).Loaded()) << doc.FLoadNote;
  ASSERT_EQ(doc.FImages.ImageCount(), 3);
  // GIF delays are in hundredths of a second, so the 10, 25 and 40 given to convert arrive as 100,
  // 250 and 400 milliseconds.
  EXPECT_EQ(doc.FFrameDelays, (std::vector<int32_t>{100, 250, 400}));
  EXPECT_EQ(GlobalMetadata().GetMetaItem("AnimationLoops"), TMetaValue(int64_t(0))) << "plays forever";
  TDynImageDataArray reference;
  ASSERT_TRUE(LoadImagesFromFile(apng, reference));
  ASSERT_EQ(reference.size(), 3u);
  // The reference frames are whole canvases, so the second one matches only if the 10 x 5 patch
  // was drawn over the first frame at its offset.
  for (size_t i = 0; i < 3; ++i) ExpectSamePixels(doc.FImages.Images()[i], reference[i], false, 0);
  FreeImagesInArray(reference);

  // Frames past the load's budget are left out, and the load says so.
  {
    SetMaxLoadPixels(300);  // a budget of 1200 bytes: one 20 x 10 frame of 4 bytes a pixel
    TImageDocument budget;
    const bool loaded = Load(budget, jxl).Loaded();
    // Put back before the assertion, which would leave the test and keep the small limit in force
    // for other tests. One frame takes 800 bytes and two would take 1600, above the budget of
    // 1200.
    SetMaxLoadPixels(0);
    ASSERT_TRUE(loaded) << budget.FLoadNote;
    EXPECT_EQ(budget.FImages.ImageCount(), 1);
    EXPECT_EQ(budget.LoadWarning(), "1 of 3 frames loaded: memory budget reached");
  }
  ASSERT_TRUE(Load(doc, jxl).Loaded());

  // Our writer keeps frames, delays and loops; lossless at quality 100.
  GlobalMetadata().SetMetaItem("AnimationLoops", int64_t(3));
  const std::string saved = Dir.File("saved.jxl");
  doc.SaveQuality = 100;
  doc.SaveCopy(saved, false);
  TImageDocument back;
  ASSERT_TRUE(Load(back, saved).Loaded()) << back.FLoadNote;
  ASSERT_EQ(back.FImages.ImageCount(), 3);
  EXPECT_EQ(back.FFrameDelays, (std::vector<int32_t>{100, 250, 400}));
  EXPECT_EQ(GlobalMetadata().GetMetaItem("AnimationLoops"), TMetaValue(int64_t(3)));
  // Exact equality against the frames held in memory shows that quality 100 is lossless for each
  // frame, not only for the first.
  for (size_t i = 0; i < 3; ++i) ExpectSamePixels(back.FImages.Images()[i], doc.FImages.Images()[i], false, 0);
  // djxl reads what we wrote as the same animation.
  ASSERT_TRUE(Shell("djxl " + saved + " " + Dir.File("ours.png")));
  ASSERT_TRUE(LoadImagesFromFile(Dir.File("ours.png"), reference));
  ASSERT_EQ(reference.size(), 3u);
  FreeImagesInArray(reference);
}

TEST_F(JxlRows, ProfileExifAndXmpReachTheCarrierAndSurviveOurWriter) {
  const std::string profilePath = "/usr/share/color/icc/ghostscript/a98.icc";
  const std::vector<uint8_t> profile = ReadAll(profilePath);
  // Skips when the profile is not installed, since there would be nothing to embed, or when
  // ImageMagick is missing, which does the embedding.
  if (profile.empty() || !Have("convert")) GTEST_SKIP() << "no ICC profile or ImageMagick";
  const std::string png = Dir.File("p.png"), jxl = Dir.File("p.jxl");
  WritePattern(Dir.File("plain.png"), ifR8G8B8);
  ASSERT_TRUE(Shell("convert " + Dir.File("plain.png") + " -profile " + profilePath + " " + png));
  ASSERT_TRUE(Shell("cjxl " + png + " " + jxl + " -d 0"));
  TImageDocument doc;
  ASSERT_TRUE(Load(doc, jxl).Loaded()) << doc.FLoadNote;
  ASSERT_EQ(doc.FFrameMetadata.size(), 1u);
  // Icc holds the raw profile in a string, zero bytes included, so the comparison is byte for
  // byte.
  EXPECT_EQ(doc.FFrameMetadata[0].Icc, std::string(profile.begin(), profile.end()));

  // Blocks as other formats leave them in the carrier.
  const std::string exif("II*\0\x08\0\0\0\x01\0\x0E\x01\x02\0\x04\0\0\0abc\0\0\0\0\0", 26);
  const std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title>Orvalis</dc:title>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  // The blocks are put straight into the first frame's metadata, where the writer must find them.
  // The text abc in the Exif block and Orvalis in the XMP block are the two values that exiftool
  // is asked for below.
  doc.FFrameMetadata[0].Exif = exif;
  doc.FFrameMetadata[0].Xmp = xmp;
  // Quality 100 must keep pixels and profile exactly. At 80 the pixels may change and the profile
  // is not compared, but Exif and XMP must still come back unchanged.
  for (const int32_t quality : {100, 80}) {
    SCOPED_TRACE(quality);
    const std::string saved = Dir.File("saved" + std::to_string(quality) + ".jxl");
    doc.SaveQuality = quality;
    doc.SaveCopy(saved, true);
    TImageDocument back;
    ASSERT_TRUE(Load(back, saved).Loaded()) << back.FLoadNote;
    ASSERT_EQ(back.FFrameMetadata.size(), 1u);
    if (quality == 100) {
      EXPECT_EQ(back.FFrameMetadata[0].Icc, doc.FFrameMetadata[0].Icc);
    }
    // At either quality the colours must stay described in some way, by a profile or by a colour
    // description; only the absence of both fails.
    EXPECT_FALSE(back.FFrameMetadata[0].Icc.empty() && !back.FFrameMetadata[0].Colour.Any());
    EXPECT_EQ(back.FFrameMetadata[0].Exif, exif);
    EXPECT_EQ(back.FFrameMetadata[0].Xmp, xmp);
    if (quality == 100) ExpectSamePixels(back.FImages.Images()[0], doc.FImages.Images()[0], false, 0);
    if (Have("exiftool")) {
      // grep -x accepts a whole line only, so extra text around the title fails. Its exit status
      // is the one that Shell returns.
      EXPECT_TRUE(Shell("exiftool -s3 -XMP-dc:Title " + saved + " | grep -qx Orvalis"));
      EXPECT_TRUE(Shell("exiftool -s3 -IFD0:ImageDescription " + saved + " | grep -qx abc"));
    }
  }
}

// An untouched JPEG is stored in a form from which the original file can be rebuilt, and only
// forced re-encoding or changed pixels give that up. The test proves it with the rebuilding
// function, with djxl and with our own .jpg save.
TEST_F(JxlRows, JpegGoesToJpegXlAndBackByteForByte) {
  const std::string jpeg = Dir.File("photo.jpg"), jxl = Dir.File("photo.jxl"), back = Dir.File("back.jpg");
  WritePattern(jpeg, ifR8G8B8, 200, 120);
  const std::vector<uint8_t> original = ReadAll(jpeg);
  // An empty or tiny file would make the byte comparisons below mean little, so stop here if
  // writing the source went wrong.
  ASSERT_GT(original.size(), 100u);

  TImageDocument doc;
  ASSERT_TRUE(Load(doc, jpeg).Loaded());
  doc.SaveCopy(jxl, false);
  const std::vector<uint8_t> stored = ReadAll(jxl);
  // The stored form must also be worthwhile: smaller than the JPEG it replaces, although nothing
  // is lost.
  EXPECT_LT(stored.size(), original.size());
  std::vector<uint8_t> rebuilt;
  ASSERT_TRUE(JxlReconstructJpeg(stored.data(), stored.size(), rebuilt));
  EXPECT_EQ(rebuilt, original);
  // The reference tool agrees, and so does our own .jpg save of the .jxl.
  ASSERT_TRUE(Shell("djxl " + jxl + " " + Dir.File("djxl.jpg")));
  EXPECT_EQ(ReadAll(Dir.File("djxl.jpg")), original);
  TImageDocument fromJxl;
  ASSERT_TRUE(Load(fromJxl, jxl).Loaded());
  fromJxl.SaveCopy(back, false);
  // Equality with the original shows that the .jpg save wrote back the stored JPEG and did not
  // encode the pixels a second time.
  EXPECT_EQ(ReadAll(back), original);
  // A recompression made by cjxl comes back the same way.
  ASSERT_TRUE(Shell("cjxl " + jpeg + " " + Dir.File("cjxl.jxl")));
  ASSERT_TRUE(Load(fromJxl, Dir.File("cjxl.jxl")).Loaded());
  fromJxl.SaveCopy(back, false);
  EXPECT_EQ(ReadAll(back), original);

  // Forced re-encoding, or changed pixels, encode the pixels instead.
  for (const bool reencode : {true, false}) {
    SCOPED_TRACE(reencode);
    TImageDocument d;
    // The first round forces re-encoding through this flag and leaves the pixels alone. The second
    // leaves the flag off and changes the picture.
    d.ReencodeJpeg = reencode;
    ASSERT_TRUE(Load(d, jpeg).Loaded());
    if (!reencode) {
      ASSERT_TRUE(ConvertToFormat(d.FImages.Image(0), ifA8R8G8B8));
      // The picture was changed directly through FImages, so the document is told here. After that
      // the save must use the pixels and no longer the JPEG they came from.
      d.PixelsChanged();
    }
    d.SaveCopy(Dir.File("pixels.jxl"), false);
    const std::vector<uint8_t> pixels = ReadAll(Dir.File("pixels.jxl"));
    // A false result is the proof that pixels were encoded: there is no JPEG in the file to
    // rebuild.
    EXPECT_FALSE(JxlReconstructJpeg(pixels.data(), pixels.size(), rebuilt));
    TImageDocument check;
    ASSERT_TRUE(Load(check, Dir.File("pixels.jxl")).Loaded());
    EXPECT_EQ(check.FImages.Width(), 200);
  }
}

// Three kinds of bad input are tried: files cut short, files with one changed byte, and a sound
// file above the pixel limit. Cut files and the oversized one must be refused with a note and must
// not leave a partial picture.
TEST_F(JxlRows, DamagedFilesAndOversizedPicturesFailCleanly) {
  const std::string still = Dir.File("s.jxl"), anim = Dir.File("a.jxl");
  WritePattern(Dir.File("s.png"), ifA8R8G8B8, 64, 48);
  ASSERT_TRUE(Shell("cjxl " + Dir.File("s.png") + " " + still + " -d 1"));
  if (!Have("convert")) GTEST_SKIP() << "ImageMagick missing";
  ASSERT_TRUE(Shell("convert -size 30x20 -delay 10 xc:red plasma:fractal xc:blue " + Dir.File("a.gif")));
  ASSERT_TRUE(Shell("cjxl " + Dir.File("a.gif") + " " + anim + " -d 0"));
  for (const std::string& path : {still, anim}) {
    const std::vector<uint8_t> good = ReadAll(path);
    ASSERT_GT(good.size(), 40u);
    // The small cuts end within the first bytes of the file, the others in the middle, and the
    // last one lacks a single byte. That last one shows that a nearly complete file is still
    // refused.
    for (const size_t cut : {size_t(1), size_t(5), size_t(12), good.size() / 3, good.size() / 2, good.size() - 1}) {
      SCOPED_TRACE(cut);
      const std::string bad = Dir.File("cut.jxl");
      WriteAll(bad, std::vector<uint8_t>(good.begin(), good.begin() + long(cut)));
      TImageDocument doc;
      const TLoadResult r = Load(doc, bad);
      EXPECT_FALSE(r.Loaded());
      // The reason has to reach the user, so a refusal without a note counts as a failure.
      EXPECT_FALSE(doc.FLoadNote.empty());
      EXPECT_EQ(doc.FImages.ImageCount(), 1);
      EXPECT_EQ(doc.FImages.Width(), 32) << "the empty view";
    }
    // Mutated bytes either decode or fail with a reason; never worse.
    for (size_t at = 2; at < good.size(); at += 7) {
      // Each round starts from the good bytes, so exactly one byte is wrong at a time and a
      // failure points to its position.
      std::vector<uint8_t> bad = good;
      // XOR with a non-zero value always changes the byte, whatever it held before.
      bad[at] ^= 0x5A;
      WriteAll(Dir.File("mutated.jxl"), bad);
      TImageDocument doc;
      const TLoadResult r = Load(doc, Dir.File("mutated.jxl"));
      // Some changes still leave a decodable file, so success is accepted. What fails the test is
      // a silent refusal, or a crash.
      if (!r.Loaded()) {
        EXPECT_FALSE(doc.FLoadNote.empty());
      }
    }
  }
  // The pixel limit holds for JPEG XL as for the engine's formats.
  SetMaxLoadPixels(1000);
  TImageDocument doc;
  const TLoadResult r = Load(doc, still);
  // Reset at once after the load so that no failing check can leave the limit at 1000. The picture
  // has 64 x 48 = 3072 pixels, about three times what is allowed.
  SetMaxLoadPixels(0);
  EXPECT_FALSE(r.Loaded());
  EXPECT_NE(doc.FLoadNote.find("64 x 48"), std::string::npos) << doc.FLoadNote;
}

TEST_F(JxlRows, ContentIsFoundWithoutTheExtension) {
  // Standard input reaches the converter as a file without an extension.
  WritePattern(Dir.File("s.png"), ifA8R8G8B8);
  ASSERT_TRUE(Shell("cjxl " + Dir.File("s.png") + " " + Dir.File("stdin") + " -d 0"));
  // The first file uses the default layout of cjxl and this one forces the container, so
  // recognition is tried on both. The .bin ending also shows that a misleading extension does no
  // harm.
  ASSERT_TRUE(Shell("cjxl " + Dir.File("s.png") + " " + Dir.File("s.bin") + " -d 0 --container=1"));
  for (const char* name : {"stdin", "s.bin"}) {
    SCOPED_TRACE(name);
    TImageDocument doc;
    ASSERT_TRUE(Load(doc, Dir.File(name)).Loaded()) << doc.FLoadNote;
    // 24 is the default width of WritePattern, which tells the decoded picture from the 32 x 32
    // one held after a failed load.
    EXPECT_EQ(doc.FImages.Width(), 24);
    EXPECT_EQ(doc.FFrameFormats[0], ifA8R8G8B8);
  }
}
