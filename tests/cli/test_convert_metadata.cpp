// The converter's metadata options and facts: --strip, --keep, the EXIF
// fields of --info, and the warning for a block it leaves out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "tests/cli/converter_fixture.h"

namespace {

bool HaveExiftool() { return HaveTool("exiftool"); }

// Each test gets its own directory with a plain grey 60x40 picture. Metadata is put in and read
// back with exiftool, so that the converter's handling is checked by an independent program; tests
// that need the tool skip themselves without it.
class ConvertMetadata : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orvalis-cli-metadata-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test works with an unset
    // Dir.
    ASSERT_NE(::mkdtemp(templ), nullptr);
    Dir = templ;
    std::ofstream(Dir + "/in.ppm", std::ios::binary) << "P6\n60 40\n255\n" << std::string(60 * 40 * 3, '\x80');
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string P(const std::string& Name) const { return "'" + Dir + "/" + Name + "'"; }
  TRun Convert(const std::string& Args) { return Shell(std::string(ORVALIS_CONVERT) + " " + Args); }

  // A camera JPEG, stored turned a quarter (orientation 6).
  void MakePhoto() {
    // ASSERT macros return from the function they stand in, so this helper has to stay void.
    ASSERT_EQ(Convert(P("in.ppm") + " " + P("photo.jpg")).Status, 0);
    ASSERT_EQ(Shell("exiftool -q -overwrite_original -Make=Canon '-Model=EOS 5D' '-LensModel=EF 50mm' "
                    "-ExposureTime=1/250 -FNumber=2.8 -ISO=400 -FocalLength=50 '-DateTimeOriginal=2024:05:06 07:08:09' "
                    "-GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=W -Orientation#=6 "
                    "-ExifImageWidth=60 -ExifImageHeight=40 -XMP-dc:Title=Tower " + P("photo.jpg"))
                  .Status,
              0);
  }
  std::string Tag(const std::string& File, const std::string& Tag) {
    // -n prints raw numbers, such as 6 for an orientation, and the three -s leave only the value.
    // A tag that is absent yields an empty string, which the tests use as proof of removal.
    std::string out = Shell("exiftool -n -s -s -s -" + Tag + " " + P(File)).Out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string Dir;
};

TEST_F(ConvertMetadata, InfoListsTheMainExifFields) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  MakePhoto();
  const TRun text = Convert("--info " + P("photo.jpg"));
  ASSERT_EQ(text.Status, 0);
  // Each entry ends in a newline, so nothing may follow the value. The longitude was stored as
  // 2.2945 with reference W and therefore appears negative.
  for (const char* line : {"Camera make:   Canon\n", "Camera model:  EOS 5D\n", "Lens:          EF 50mm\n",
                           "Exposure time: 1/250 s\n", "F-number:      f/2.8\n", "ISO:           400\n",
                           "Focal length:  50.0 mm\n", "Date taken:    2024:05:06 07:08:09\n",
                           "GPS position:  48.858300, -2.294500\n", "Orientation:   6\n"})
    EXPECT_NE(text.Out.find(line), std::string::npos) << line << text.Out;
  const TRun json = Convert("--info --json " + P("photo.jpg"));
  ASSERT_EQ(json.Status, 0);
  // Matching one unbroken string up to the closing brace fixes the order of the fields and rules
  // out extra ones. Only iso and orientation are numbers.
  EXPECT_NE(json.Out.find("\"exif\":{\"make\":\"Canon\",\"model\":\"EOS 5D\",\"lens\":\"EF 50mm\","
                          "\"exposureTime\":\"1/250 s\",\"fNumber\":\"f/2.8\",\"iso\":400,\"focalLength\":\"50.0 mm\","
                          "\"dateTaken\":\"2024:05:06 07:08:09\",\"gps\":\"48.858300, -2.294500\",\"orientation\":6}"),
            std::string::npos)
      << json.Out;
  // A picture without EXIF says nothing of it.
  EXPECT_EQ(Convert("--info --json " + P("in.ppm")).Out.find("exif"), std::string::npos);
}

TEST_F(ConvertMetadata, StripKeepAndTheWrittenSize) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  MakePhoto();
  // Turned upright the photo is 40x60, so it fits 30x30 at 20x30. The EXIF size must follow the
  // written pixels, and the orientation must become 1, or a viewer would turn the picture a second
  // time.
  ASSERT_EQ(Convert(P("photo.jpg") + " " + P("fit.png") + " --fit 30x30").Status, 0);
  EXPECT_EQ(Tag("fit.png", "ExifIFD:ExifImageWidth"), Tag("fit.png", "PNG:ImageWidth"));
  EXPECT_EQ(Tag("fit.png", "ExifIFD:ExifImageHeight"), Tag("fit.png", "PNG:ImageHeight"));
  EXPECT_NE(Tag("fit.png", "PNG:ImageWidth"), "60");
  EXPECT_EQ(Tag("fit.png", "Orientation"), "1");

  ASSERT_EQ(Convert(P("photo.jpg") + " " + P("strip.jpg") + " --strip").Status, 0);
  EXPECT_EQ(Tag("strip.jpg", "Make"), "");
  EXPECT_EQ(Tag("strip.jpg", "Title"), "");
  // Make lives in the EXIF block and Title in XMP, so one tag shows what was dropped and the other
  // what was kept.
  ASSERT_EQ(Convert(P("photo.jpg") + " " + P("keep.webp") + " --keep xmp").Status, 0);
  EXPECT_EQ(Tag("keep.webp", "Make"), "");
  EXPECT_EQ(Tag("keep.webp", "Title"), "Tower");
  // A lossless turn of a JPEG copies its segments: not when they are to go.
  std::ofstream(Dir + "/mcu.ppm", std::ios::binary) << "P6\n64 48\n255\n" << std::string(64 * 48 * 3, '\x40');
  ASSERT_EQ(Convert(P("mcu.ppm") + " " + P("mcu.jpg")).Status, 0);
  ASSERT_EQ(Shell("exiftool -q -overwrite_original -Make=Canon " + P("mcu.jpg")).Status, 0);
  ASSERT_EQ(Convert(P("mcu.jpg") + " " + P("turned.jpg") + " --rotate 90").Status, 0);
  EXPECT_EQ(Tag("turned.jpg", "Make"), "Canon");
  ASSERT_EQ(Convert(P("mcu.jpg") + " " + P("turned-strip.jpg") + " --rotate 90 --strip").Status, 0);
  EXPECT_EQ(Tag("turned-strip.jpg", "Make"), "");
  // The width of 48, formerly the height, shows that the picture was still turned while its
  // metadata went.
  EXPECT_EQ(Tag("turned-strip.jpg", "ImageWidth"), "48");

  // Kept as stored: the tag still says how to turn it.
  ASSERT_EQ(Convert(P("photo.jpg") + " " + P("stored.tif") + " --no-orient").Status, 0);
  EXPECT_EQ(Tag("stored.tif", "Orientation"), "6");
  EXPECT_EQ(Tag("stored.tif", "Make"), "Canon");
}

// --fit of a JPEG, PNG or TIFF streams its rows; a crop of the whole picture
// first takes the whole-image path. Both write the same blocks, sizes and
// resolution.
TEST_F(ConvertMetadata, StreamedResizeWritesWhatTheWholeImagePathWrites) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  MakePhoto();
  ASSERT_EQ(Shell("exiftool -q -overwrite_original -JFIF:XResolution=300 -JFIF:YResolution=300 "
                  "-JFIF:ResolutionUnit=inches " + P("photo.jpg")).Status, 0);
  ASSERT_EQ(Convert(P("photo.jpg") + " " + P("photo.png")).Status, 0);
  ASSERT_EQ(Convert(P("photo.jpg") + " " + P("photo.tif") + " --no-orient").Status, 0);
  // Upright ones stream when written as PNG; turned ones take the whole path.
  ASSERT_EQ(Shell("cp " + P("photo.jpg") + " " + P("upright.jpg") +
                  " && exiftool -q -overwrite_original -Orientation#=1 " + P("upright.jpg")).Status, 0);
  ASSERT_EQ(Convert(P("photo.png") + " " + P("upright.tif")).Status, 0);
  const std::string dump = "exiftool -G1 -s -a -EXIF:all -XMP:all -ICC_Profile:all -PNG:ImageWidth -PNG:ImageHeight "
                           "-PNG-pHYs:all -PNG:ColorType ";
  // The inputs and the width they are fitted to (the photo is shown 40 x 60).
  const std::pair<const char*, const char*> inputs[] = {
      {"photo.jpg", "16"}, {"photo.png", "16"}, {"photo.tif", "16"}, {"upright.jpg", "25"}, {"upright.tif", "16"}};
  for (const auto& [in, width] : inputs) {
    for (const char* filter : {"bicubic", "bilinear"}) {
      const std::string args = std::string(" --fit 25x25 --filter ") + filter;
      ASSERT_EQ(Convert(P(in) + " " + P("streamed.png") + args).Status, 0) << in;
      // The crop is larger than any input here, so it removes nothing and serves only to choose
      // the other path.
      ASSERT_EQ(Convert(P(in) + " " + P("whole.png") + args + " --crop 9999x9999+0+0").Status, 0) << in;
      const std::string streamed = Shell(dump + P("streamed.png")).Out, whole = Shell(dump + P("whole.png")).Out;
      EXPECT_EQ(streamed, whole) << in << " " << filter;
      // Two dumps that both lost the metadata would also be equal, so its presence is checked
      // separately.
      EXPECT_NE(streamed.find("Canon"), std::string::npos) << in << streamed;
      // exiftool pads names to a fixed column. The exact run of spaces keeps the longer
      // ExifImageWidth from matching.
      EXPECT_NE(streamed.find(std::string("ImageWidth                      : ") + width), std::string::npos)
          << in << streamed;
    }
    // Written as PNG with nothing else to do, the rows go from reader to
    // writer: the same file content as through the whole picture.
    ASSERT_EQ(Convert(P(in) + " " + P("streamed.png")).Status, 0) << in;
    ASSERT_EQ(Convert(P(in) + " " + P("whole.png") + " --crop 9999x9999+0+0").Status, 0) << in;
    EXPECT_EQ(Shell(dump + P("streamed.png")).Out, Shell(dump + P("whole.png")).Out) << in;
    // PNG files with equal pixels may be compressed differently, so the pixels are compared byte
    // by byte as PPM.
    ASSERT_EQ(Convert(P("streamed.png") + " " + P("streamed.ppm")).Status, 0);
    ASSERT_EQ(Convert(P("whole.png") + " " + P("whole.ppm")).Status, 0);
    EXPECT_EQ(Shell("cmp " + P("streamed.ppm") + " " + P("whole.ppm")).Status, 0) << in;
    // As JPEG (from other formats) the coder sees the same rows: the same file.
    ASSERT_EQ(Convert(P(in) + " " + P("streamed.jpg") + " --quality 80").Status, 0) << in;
    ASSERT_EQ(Convert(P(in) + " " + P("whole.jpg") + " --quality 80 --crop 9999x9999+0+0").Status, 0) << in;
    EXPECT_EQ(Shell("cmp " + P("streamed.jpg") + " " + P("whole.jpg")).Status, 0) << in;
  }
}

TEST_F(ConvertMetadata, UsageErrorsAndTheWarningForABrokenBlock) {
  EXPECT_EQ(Convert(P("in.ppm") + " " + P("a.jpg") + " --strip --keep exif").Status, 2);
  EXPECT_EQ(Convert(P("in.ppm") + " " + P("a.jpg") + " --keep gps").Status, 2);
  EXPECT_EQ(Convert(P("in.ppm") + " " + P("a.jpg") + " --keep").Status, 2);

  ASSERT_EQ(Convert(P("in.ppm") + " " + P("plain.jpg")).Status, 0);
  std::string jpeg;
  {
    std::ifstream in(Dir + "/plain.jpg", std::ios::binary);
    jpeg.assign(std::istreambuf_iterator<char>(in), {});
  }
  // An APP1 segment: marker FF E1, then the length 0x12 = 18, which counts its own two bytes but
  // not the marker, hence 20 in all. The little-endian TIFF header points to its first directory
  // at 0x7FFFFFF0, far beyond the block. The literal is split after \x12 because the E of Exif
  // would otherwise be read as another hex digit.
  const std::string app1("\xFF\xE1\0\x12" "Exif\0\0II*\0\xF0\xFF\xFF\x7F\0\0\0\0", 20);
  // The first two bytes are the start-of-image marker, which has to stay in front of any segment.
  std::ofstream(Dir + "/broken.jpg", std::ios::binary) << jpeg.substr(0, 2) + app1 + jpeg.substr(2);
  const TRun r = Convert(P("broken.jpg") + " " + P("out.png"));
  // Broken metadata costs only the metadata: the conversion still succeeds and reports the loss as
  // a warning.
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("warning: "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("the EXIF block is malformed and was left out"), std::string::npos) << r.Out;
}

}  // namespace
