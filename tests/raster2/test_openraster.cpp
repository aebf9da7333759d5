// OpenRaster: the merged image when there is one, else the visible layers of
// stack.xml composited bottom-up with their opacity; detection through the
// registered reader.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <map>

#include "app/document/image_document.h"
#include "raster2/raster_openraster.h"
#include "raster2/raster_png.h"
#include "tests/raster2/raster_test_util.h"

using namespace rastertest;

namespace {

// Encodes the bitmap in memory and returns the stream's whole content, so the archives below hold
// real PNG members that the OpenRaster reader has to decode.
Bytes Png(const TRasterBitmap& B) {
  TRasterWriterPNG w;
  TMemoryStream s;
  w.ImageWrite(s, B);
  return s.Data();
}

TRasterBitmap Solid(int32_t W, int32_t H, TRasterPixel P) {
  TRasterBitmap b(W, H);
  b.Fill(P);
  return b;
}

// A zip with the given members, in order.
Bytes Zip(const std::vector<std::pair<std::string, Bytes>>& Members) {
  TTempDir dir;
  const std::string path = dir.Path("a.zip");
  int error = 0;
  // ZIP_CREATE makes the file and ZIP_TRUNCATE drops any earlier content, so the archive holds
  // just the members added below.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : Members) {
    // The last argument 0 leaves ownership with the caller: libzip neither copies nor frees the
    // buffer, and reads it when the archive is closed. Members must therefore stay alive and
    // unchanged until zip_close.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  // Closing is what writes the archive to disk, so the file can only be read back after this call.
  zip_close(z);
  return ReadFile(path);
}

Bytes Text(const std::string& S) {
  return Bytes(S.begin(), S.end());
}

// The channel order is blue, green, red, alpha, so {0, 0, 255, 255} is opaque red.
const TRasterPixel Red{0, 0, 255, 255}, Blue{255, 0, 0, 255}, Green{0, 255, 0, 255};

// The first entry is the topmost layer, so drawing starts from the last one. The src of "top" is
// escaped: "data/top&amp;1.png" has to be decoded to find the member data/top&1.png. The inner
// stack has an offset of its own, which moves its layer to x = 2.
const char* const StackXml =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<image w=\"4\" h=\"3\"><!-- top first -->\n"
    "  <stack>\n"
    "    <layer name=\"hidden\" src=\"data/hidden.png\" visibility=\"hidden\"/>\n"
    "    <layer name=\"top\" src=\"data/top&amp;1.png\" x=\"1\" y=\"1\" opacity=\"0.5\"/>\n"
    "    <stack x=\"2\"><layer src=\"data/nested.png\"/></stack>\n"
    "    <layer name=\"bottom\" src=\"data/bottom.png\"/>\n"
    "  </stack>\n"
    "</image>\n";

// The hidden layer is solid green over the whole 4 x 3 canvas, so drawing it by mistake would
// change every pixel that the other layers do not cover.
std::vector<std::pair<std::string, Bytes>> LayeredMembers() {
  return {{"mimetype", Text("image/openraster")},       {"stack.xml", Text(StackXml)},
          {"data/hidden.png", Png(Solid(4, 3, Green))}, {"data/top&1.png", Png(Solid(2, 2, Blue))},
          {"data/nested.png", Png(Solid(1, 1, Green))}, {"data/bottom.png", Png(Solid(4, 3, Red))}};
}

// Only a stream is passed, without a file name, so the format has to be recognised from the
// content by a registered reader.
TRasterBitmap Load(const Bytes& Data) {
  TMemoryStream s(Data);
  TRasterBitmap b;
  LoadRasterBitmap(b, s);
  return b;
}

}  // namespace

class OpenRasterTest : public TRegisteredFormats {
 protected:
  // This static method hides the one of the base class, so the base set-up has to be called by
  // name; OpenRaster is then added to the formats registered there.
  static void SetUpTestSuite() {
    TRegisteredFormats::SetUpTestSuite();
    RegisterOpenRasterFormat();
  }
};

TEST_F(OpenRasterTest, ShowsTheMergedImage) {
  auto members = LayeredMembers();
  // The pattern differs from what the layers would composite to, so equal pixels show that the
  // merged image was taken and the layers were left aside.
  const TRasterBitmap merged = Pattern(4, 3);
  members.emplace_back("mergedimage.png", Png(merged));
  EXPECT_TRUE(SamePixels(Load(Zip(members)), merged));
}

TEST_F(OpenRasterTest, CompositesVisibleLayersWithoutAMergedImage) {
  const TRasterBitmap b = Load(Zip(LayeredMembers()));
  ASSERT_EQ(b.Width(), 4);
  ASSERT_EQ(b.Height(), 3);
  EXPECT_EQ(b.Pixel(0, 0), Red);            // bottom only; the hidden green is not drawn
  // The nested 1 x 1 layer has no position of its own; the x="2" of its stack puts it at (2, 0),
  // above the red bottom layer.
  EXPECT_EQ(b.Pixel(2, 0), Green);          // nested stack, moved right by 2
  const TRasterPixel half = b.Pixel(1, 1);  // blue at half opacity over red
  // The 2 x 2 blue layer starts at (1, 1). With opacity 0.5 its blue gives 255 * 0.5 = 127.5 and
  // the red below keeps the other 127.5, so either rounding passes within 1.
  EXPECT_NEAR(half.blue, 128, 1);
  EXPECT_NEAR(half.red, 127, 1);
  EXPECT_EQ(half.alpha, 255);
  EXPECT_EQ(b.Pixel(3, 2), Red);
}

TEST_F(OpenRasterTest, DetectionAsksTheReader) {
  const Bytes ora = Zip(LayeredMembers());
  TMemoryStream s(ora);
  // The name ends in .zip, so it is the content that has to lead to OpenRaster.
  EXPECT_EQ(GuessImageFormat(&s, "picture.zip"), ifOpenRaster);
  // A zip that is no OpenRaster file scores nothing once the reader is there.
  TMemoryStream other(Zip({{"readme.txt", Text("hello")}}));
  EXPECT_EQ(GuessImageFormat(&other, "x.zip"), TRasterImageFormat::ifUnknown);
}

TEST_F(OpenRasterTest, BrokenArchivesFailCleanly) {
  // Calls the reader directly, without format detection, and returns the exception's text, or an
  // empty string when the read succeeds.
  auto error = [](const Bytes& Data) {
    try {
      TMemoryStream s(Data);
      TRasterBitmap b;
      TFPReaderOpenRaster reader;
      reader.ImageRead(s, b);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error(Zip({{"mimetype", Text("image/openraster")}})), "OpenRaster: stack.xml is missing");
  EXPECT_EQ(error(Zip({{"stack.xml", Text("<image w='2' h='2'><stack><layer src='gone.png'/></stack></image>")}})),
            "OpenRaster: missing file gone.png");
  EXPECT_EQ(error(Zip({{"stack.xml", Text("<image w='0' h='2'><stack/></image>")}})),
            "OpenRaster: The file declares a picture of 0 x 2 pixels: a picture needs a width and a height of at least one pixel.");
  // The data starts with the signature of a zip entry but has no central directory, so it gets
  // past a look at the first bytes and fails when the archive is opened.
  EXPECT_EQ(error(Text("PK\3\4 but nothing else follows")), "OpenRaster: the file is not a zip archive");
  // Every cut of a real file fails or loads, never worse.
  const Bytes ora = Zip(LayeredMembers());
  // The results are dropped on purpose: a cut may give an error or a picture. The first cut is
  // empty input. An exception not derived from std::exception would escape the lambda and fail the
  // test.
  for (size_t n = 0; n < ora.size(); n += 17) error(Bytes(ora.begin(), ora.begin() + std::ptrdiff_t(n)));
}

TEST_F(OpenRasterTest, FixtureFilesThroughTheFileLoadPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"good/layers.ora", ""},
      {"good/merged.ora", ""},
      {"good/apng-default-first.png", ""},
      {"good/apng-default-outside.png", ""},
      {"good/png-named-lazpaint.lzp", ""},
      {"bad/missing-layer.ora", "OpenRaster: missing file data/bottom.png"},
      {"bad/idat-crc.png", "CRC check failed for IDAT chunk"},
      {"bad/zero-frames.png", "Invalid frame count"},
      {"bad/fdat-without-fctl.png", "Missing Frame Control chunk"},
      {"bad/main-frame-size.png", "Main frame must match the image dimensions"},
  };
  // An empty message means that the file must load and give a picture with pixels; any other
  // message must match the exception's text in full.
  for (const auto& [name, message] : cases) {
    TRasterBitmap b;
    std::string error;
    try {
      LoadRasterBitmap(b, DataPath(std::string("raster2/") + name));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, message) << name;
    if (*message == 0) {
      EXPECT_FALSE(b.Empty()) << name;
    }
  }
  TRasterBitmap merged;
  LoadRasterBitmap(merged, DataPath("raster2/good/merged.ora"));
  EXPECT_EQ(merged.Pixel(3, 3), (TRasterPixel{30, 20, 10, 255}));
}

// Bounds taken from the data: the layer count, the canvas against what its
// layers cover, members' sizes against the archive.
TEST_F(OpenRasterTest, SizesAreBoundedByTheArchive) {
  // Returns the reader's error text, or an empty string for a successful read, so an expected ""
  // below means that the picture loads.
  auto error = [](const Bytes& Data) {
    try {
      TMemoryStream s(Data);
      TRasterBitmap b;
      TFPReaderOpenRaster reader;
      reader.ImageRead(s, b);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // A 23170 x 23170 canvas from stack.xml alone, and one with a 2 x 2 layer.
  EXPECT_EQ(error(Zip({{"stack.xml", Text("<image w='23170' h='23170'><stack/></image>")}})),
            "OpenRaster: a canvas of 23170 x 23170 pixels is far larger than its layers");
  // The layer covers 4 of 536,848,900 canvas pixels, so having a layer is not enough. The 4096 x
  // 4096 canvas below loads although its layer covers a single pixel.
  EXPECT_EQ(error(Zip({{"stack.xml", Text("<image w='23170' h='23170'><stack><layer src='a.png'/></stack></image>")},
                       {"a.png", Png(Solid(2, 2, Red))}})),
            "OpenRaster: a canvas of 23170 x 23170 pixels is far larger than its layers");
  // A canvas its layers cover loads, and a small one whatever they cover.
  EXPECT_EQ(error(Zip({{"stack.xml", Text("<image w='4096' h='4096'><stack><layer src='a.png'/></stack></image>")},
                       {"a.png", Png(Solid(1, 1, Red))}})),
            "");
  // Thousands of layers are refused before any is read.
  std::string many = "<image w='2' h='2'><stack>";
  // 1001 is the first count over the limit of 1000. The entries share one small member, so it is
  // their number and not their data that is refused.
  for (int i = 0; i < 1001; ++i) many += "<layer src='a.png'/>";
  EXPECT_EQ(error(Zip({{"stack.xml", Text(many + "</stack></image>")}, {"a.png", Png(Solid(2, 2, Red))}})),
            "OpenRaster: more than 1000 layers");
  // A member whose directory claims more packed bytes than the archive holds.
  Bytes ora = Zip({{"mimetype", Text("image/openraster")}, {"mergedimage.png", Png(Solid(2, 2, Red))}});
  // The signature that starts each entry of a zip's central directory.
  const Bytes central = {'P', 'K', 1, 2};
  auto at = std::search(ora.begin(), ora.end(), central.begin(), central.end());
  // Searching from at + 1 steps past the first match, which belongs to mimetype, and finds the
  // entry of mergedimage.png.
  at = std::search(at + 1, ora.end(), central.begin(), central.end());  // the second member's entry
  ASSERT_NE(at, ora.end());
  // The compressed size is a four-byte field at offset 20 of the entry. Four bytes of 0x7F make it
  // 2,139,062,143, far beyond the length of this archive.
  for (int i = 0; i < 4; ++i) at[20 + i] = 0x7F;  // compressed size
  // Any error text will do here; what matters is that the false size does not lead to a loaded
  // picture.
  EXPECT_NE(error(ora), "");
}

TEST_F(OpenRasterTest, ReadByItsOwnName) {
  TTempDir dir;
  auto members = LayeredMembers();
  members.emplace_back("mergedimage.png", Png(Pattern(4, 3)));
  WriteFile(dir.Path("p.ora"), Zip(members));
  TImageDocument doc;
  // LoadCurrentFile takes its path from this field, so it has to be set first.
  doc.FLastFile = dir.Path("p.ora");
  const TLoadResult result = doc.LoadCurrentFile();
  ASSERT_TRUE(result.Loaded()) << result.Error << doc.FLoadNote;
  EXPECT_EQ(result.Width, 4);
  EXPECT_EQ(doc.Facts().FileFormat, "OpenRaster");
}
