// Conversions that stream rows from the reader into the TIFF, PPM/PGM and
// BMP writers write the files the whole-image path writes, and take pictures
// above the pixel limit (nothing whole is held); what the writers cannot
// take unconverted goes the whole way.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cli/converter_fixture.h"

namespace {

bool HaveExiftool() { return HaveTool("exiftool"); }

class ConvertRows : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orvalis-cli-rows-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    Dir = templ;
    // Ramps with a checker, so every row and column differs.
    const int w = 97, h = 61;
    std::string rgb = "P6\n97 61\n255\n", gray = "P5\n97 61\n255\n", deep = "P6\n97 61\n65535\n";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const unsigned char r = static_cast<unsigned char>(x * 255 / w), g = static_cast<unsigned char>(y * 255 / h),
                            b = ((x / 8 + y / 8) & 1) ? 210 : 30;
        rgb += {char(r), char(g), char(b)};
        gray += char((r + g + b) / 3);
        for (unsigned v : {r * 257u + unsigned(y), g * 257u + unsigned(x), b * 257u}) deep += {char(v >> 8), char(v)};
      }
    std::ofstream(Dir + "/rgb.ppm", std::ios::binary) << rgb;
    std::ofstream(Dir + "/gray.pgm", std::ios::binary) << gray;
    std::ofstream(Dir + "/deep.ppm", std::ios::binary) << deep;
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string P(const std::string& Name) const { return "'" + Dir + "/" + Name + "'"; }
  TRun Convert(const std::string& Args) { return Shell(std::string(ORVALIS_CONVERT) + " " + Args); }
  std::string Dir;
};

// The pixels of a binary PPM or PGM (after its header), for comparisons
// within a step.
std::vector<unsigned char> Raster(const std::string& Path, std::string& Header) {
  const std::string data = Slurp(Path);
  size_t pos = 0;
  for (int fields = 0; fields < 4 && pos < data.size(); ++pos)
    if (std::isspace(static_cast<unsigned char>(data[pos])) && pos > 0 &&
        !std::isspace(static_cast<unsigned char>(data[pos - 1])))
      ++fields;
  Header = data.substr(0, pos);
  return std::vector<unsigned char>(data.begin() + long(pos), data.end());
}

TEST_F(ConvertRows, StreamedFilesEqualTheWholeImagePath) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  // Inputs of every streamed reader, with EXIF, XMP and a resolution.
  for (const char* ext : {"jpg", "png", "tif"}) {
    const std::string in = std::string("photo.") + ext;
    ASSERT_EQ(Convert(P("rgb.ppm") + " " + P(in)).Status, 0);
    ASSERT_EQ(Shell("exiftool -q -overwrite_original -Make=Canon -XMP-dc:Title=Tower -XResolution=300 "
                    "-YResolution=300 -ResolutionUnit=inches " + P(in)).Status, 0) << in;
  }
  ASSERT_EQ(Convert(P("gray.pgm") + " " + P("gray.png")).Status, 0);
  ASSERT_EQ(Convert(P("deep.ppm") + " " + P("deep.png")).Status, 0);
  ASSERT_EQ(Convert(P("rgb.ppm") + " " + P("rgb.tif")).Status, 0);
  ASSERT_EQ(Shell("exiftool -q -overwrite_original -Make=Canon " + P("rgb.tif")).Status, 0);
  const std::string dump = "exiftool -G1 -s -a -EXIF:all -XMP:all -ICC_Profile:all -File:ImageWidth "
                           "-File:ImageHeight --StripByteCounts ";
  struct TCase {
    const char* In;
    const char* Out;
  };
  const TCase cases[] = {
      {"photo.jpg", "tif"}, {"photo.jpg", "ppm"}, {"photo.jpg", "pnm"}, {"photo.jpg", "bmp"},
      {"photo.png", "tif"}, {"photo.png", "ppm"}, {"photo.png", "bmp"}, {"photo.tif", "tiff"},
      {"photo.tif", "ppm"}, {"photo.tif", "bmp"}, {"gray.png", "pgm"}, {"gray.png", "pnm"},
      {"gray.png", "tif"},  {"deep.png", "ppm"},  {"deep.png", "tif"}, {"rgb.tif", "tif"},
      // Rows converted one by one as the writer converts the whole picture.
      {"gray.png", "ppm"},  {"photo.png", "pgm"}, {"deep.png", "pgm"}, {"deep.png", "bmp"},
  };
  for (const TCase& c : cases) {
    const std::string tag = std::string(c.In) + " -> " + c.Out;
    const std::string streamed = std::string("streamed.") + c.Out, whole = std::string("whole.") + c.Out;
    // Above the pixel limit: only rows can be held, so this proves the
    // rows went through the row writer.
    const TRun run = Convert(P(c.In) + " " + P(streamed) + " --max-pixels 1000");
    ASSERT_EQ(run.Status, 0) << tag << run.Out;
    ASSERT_EQ(Convert(P(c.In) + " " + P(whole) + " --crop 9999x9999+0+0").Status, 0) << tag;
    EXPECT_EQ(Shell("cmp " + P(streamed) + " " + P(whole)).Status, 0) << tag;
    EXPECT_EQ(Shell(dump + P(streamed)).Out, Shell(dump + P(whole)).Out) << tag;

    // Fitted (the limit between the result's size and the input's: only
    // the result is held whole). The streamed resampler runs its two passes in the other order,
    // so pixels may differ by a step; sizes and metadata may not. (To more
    // than half the size, so a JPEG is not decoded reduced on one side only.)
    ASSERT_EQ(Convert(P(c.In) + " " + P(streamed) + " --fit 60x60 --max-pixels 4000").Status, 0) << tag;
    ASSERT_EQ(Convert(P(c.In) + " " + P(whole) + " --fit 60x60 --crop 9999x9999+0+0").Status, 0) << tag;
    EXPECT_EQ(Shell(dump + P(streamed)).Out, Shell(dump + P(whole)).Out) << tag;
    const bool gray = std::string(c.In) == "gray.png";
    const std::string map = gray ? ".pgm" : ".ppm";
    ASSERT_EQ(Convert(P(streamed) + " " + P("streamed" + map)).Status, 0) << tag;
    ASSERT_EQ(Convert(P(whole) + " " + P("whole" + map)).Status, 0) << tag;
    std::string headA, headB;
    const std::vector<unsigned char> a = Raster(Dir + "/streamed" + map, headA), b = Raster(Dir + "/whole" + map, headB);
    EXPECT_EQ(headA, headB) << tag;
    ASSERT_EQ(a.size(), b.size()) << tag;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    EXPECT_LE(worst, 1) << tag;
  }
}

// Rows a writer would have to convert, pack or compress from the bottom up
// take the whole path: the pixel limit applies, and the file is the same.
TEST_F(ConvertRows, RowsTheWritersCannotTakeGoTheWholeWay) {
  ASSERT_EQ(Convert(P("gray.pgm") + " " + P("gray.png")).Status, 0);
  ASSERT_EQ(Convert(P("gray.pgm") + " " + P("gray.tif")).Status, 0);
  const char* const cases[][2] = {
      {"gray.png", "bmp"},  // gray: an RLE-compressed indexed bitmap, written bottom row first
      {"gray.tif", "bmp"},
  };
  // Colours to convert for an output without a profile (ImageMagick tags
  // its PNG with gAMA and cHRM): resized on the whole picture, too.
  if (std::system("convert -version >/dev/null 2>&1") == 0) {
    ASSERT_EQ(Shell("convert " + P("rgb.ppm") + " -gamma 1.2 -define png:include-chunk=gAMA,cHRM " + P("gamma.png"))
                  .Status,
              0);
    const TRun refused = Convert(P("gamma.png") + " " + P("fit.bmp") + " --fit 60x60 --max-pixels 4000");
    EXPECT_EQ(refused.Status, 1) << refused.Out;
    EXPECT_NE(refused.Out.find("exceeds the limit"), std::string::npos) << refused.Out;
    EXPECT_EQ(Convert(P("gamma.png") + " " + P("fit.bmp") + " --fit 60x60").Status, 0);
    EXPECT_EQ(Convert(P("gamma.png") + " " + P("fit.tif") + " --fit 60x60 --max-pixels 4000").Status, 0);
  }
  for (const auto& c : cases) {
    const std::string tag = std::string(c[0]) + " -> " + c[1];
    const std::string out = std::string("out.") + c[1], whole = std::string("whole.") + c[1];
    const TRun refused = Convert(P(c[0]) + " " + P(out) + " --max-pixels 1000");
    EXPECT_EQ(refused.Status, 1) << tag << refused.Out;
    EXPECT_NE(refused.Out.find("exceeds the limit"), std::string::npos) << tag << refused.Out;
    ASSERT_EQ(Convert(P(c[0]) + " " + P(out)).Status, 0) << tag;
    ASSERT_EQ(Convert(P(c[0]) + " " + P(whole) + " --crop 9999x9999+0+0").Status, 0) << tag;
    EXPECT_EQ(Shell("cmp " + P(out) + " " + P(whole)).Status, 0) << tag;
  }
}

}  // namespace
