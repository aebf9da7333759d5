/*
 * Runs the orvalis-convert binary as a separate process and judges it from outside, by its exit
 * code, its standard output and the files it leaves behind. Convert sends one shell line and
 * returns the first two, while the fixture gives each test its own temporary directory holding a
 * three-pixel picture. Since commands pass through the shell, P quotes the paths they contain;
 * Read opens files directly and takes bare names. Within a test, one conversion often writes the
 * input of the next, so the order of steps matters, and ASSERT stops a test where later steps
 * would have nothing to work on.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Status is the exit code, or -1 when the command could not be started or did not exit normally, a
// value that no test expects.
struct RunResult {
  int Status;
  std::string Out;
};

// Runs orvalis-convert with the arguments (already shell-quoted), capturing stdout.
RunResult Convert(const std::string& Args) {
  std::string cmd = std::string(ORVALIS_CONVERT) + " " + Args + " 2>/dev/null";
  RunResult r{-1, ""};
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
    int st = ::pclose(p);
    // pclose returns a wait status, not the exit code itself, so it must be unpacked before it can
    // be compared with codes such as 2.
    r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orvalis-cli-test-XXXXXX";
    Dir = ::mkdtemp(templ);
    // The explicit length of 20 (11 header bytes and 3 pixels of 3 bytes) is needed because the
    // pixels contain zero bytes, where a plain literal would end. The temporary stream closes at
    // the end of the statement, so the file is complete before the converter runs.
    std::ofstream(Dir + "/in.ppm", std::ios::binary) << std::string("P6\n3 1\n255\n\xff\x00\x00\x00\xff\x00\x00\x00\xff", 20);
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string P(const std::string& Name) const { return "'" + Dir + "/" + Name + "'"; }
  std::string Read(const std::string& Name) const {
    std::ifstream in(Dir + "/" + Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Dir;
};

TEST_F(ConvertTest, ConvertsByOutputExtension) {
  EXPECT_EQ(Convert(P("in.ppm") + " " + P("out.pam")).Status, 0);
  EXPECT_EQ(Read("out.pam").substr(0, 3), "P7\n");
  EXPECT_EQ(Convert(P("in.ppm") + " " + P("one.pgm") + " --index 0").Status, 0);
  EXPECT_EQ(Read("one.pgm").substr(0, 2), "P5");
  EXPECT_EQ(Convert(P("in.ppm") + " " + P("split.ppm") + " --split").Status, 0);
  EXPECT_EQ(Read("split.ppm").substr(0, 2), "P6");  // a single subimage keeps the plain name
}

TEST_F(ConvertTest, WritesSvgDrawings) {
  const std::string rect = "\" width=\"1\" height=\"1\" fill=\"#";
  const std::string all = "<svg width=\"3\" height=\"1\" xmlns=\"http://www.w3.org/2000/svg\">\r\n"
                          "<rect x=\"0\" y=\"0" + rect + "FF0000\" />\r\n"
                          "<rect x=\"1\" y=\"0" + rect + "00FF00\" />\r\n"
                          "<rect x=\"2\" y=\"0" + rect + "0000FF\" />\r\n"
                          "</svg>\r\n";
  ASSERT_EQ(Convert(P("in.ppm") + " " + P("out.svg")).Status, 0);
  EXPECT_EQ(Read("out.svg"), all);
  ASSERT_EQ(Convert(P("in.ppm") + " " + P("one.SVG") + " --index 0").Status, 0);
  EXPECT_EQ(Read("one.SVG"), all);
  EXPECT_NE(Convert("--formats").Out.find(".svg"), std::string::npos);
}

TEST_F(ConvertTest, FitDrawsIntoTheFittedRectangle) {
  struct Case {
    std::string Args;
    std::string Header;  // the PAM header lines that give the written size
  };
  // The scale is the smaller of the two ratios. For the 3x1 input, 6x6 gives min(2, 6) = 2 and so
  // 6x2; 30x1 gives min(10, 1) = 1 and leaves 3x1; 2x100 gives 2/3, where the height of 0.67
  // becomes 1.
  const Case cases[] = {
      {"--fit 6x6", "WIDTH 6\nHEIGHT 2\n"},
      {"--fit 6x6 --filter nearest", "WIDTH 6\nHEIGHT 2\n"},
      {"--fit 2x100 --filter lanczos", "WIDTH 2\nHEIGHT 1\n"},  // never below one pixel
      {"--fit 30x1 --filter bilinear", "WIDTH 3\nHEIGHT 1\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Convert(P("in.ppm") + " " + P("fit.pam") + " " + c.Args).Status, 0) << c.Args;
    EXPECT_NE(Read("fit.pam").find(c.Header), std::string::npos) << c.Args << "\n" << Read("fit.pam").substr(0, 60);
  }
  // Nearest keeps the colours: red, green, blue columns doubled.
  ASSERT_EQ(Convert(P("in.ppm") + " " + P("n.ppm") + " --fit 6x2 --filter nearest").Status, 0);
  std::string px = Read("n.ppm");
  // Counting 6 x 2 x 3 = 36 bytes from the end skips the header whatever its length. Bytes 0 to 5
  // are then the two red pixels of the first row, and 6 to 11 the two green ones.
  px = px.substr(px.size() - 36);
  EXPECT_EQ(px.substr(0, 6), std::string("\xff\x00\x00\xff\x00\x00", 6));
  EXPECT_EQ(px.substr(6, 6), std::string("\x00\xff\x00\x00\xff\x00", 6));
  EXPECT_EQ(Convert(P("in.ppm") + " " + P("o.ppm") + " --fit 0x5").Status, 2);
  EXPECT_EQ(Convert(P("in.ppm") + " " + P("o.ppm") + " --filter nearest").Status, 2);
  EXPECT_EQ(Convert(P("in.ppm") + " " + P("o.ppm") + " --fit 5x5 --filter sharp").Status, 2);
}

TEST_F(ConvertTest, InfoShowsThePanelFacts) {
  RunResult r = Convert("--info " + P("in.ppm"));
  ASSERT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("3x1 Pixels"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("R8G8B8"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("in.ppm"), std::string::npos) << r.Out;
  r = Convert("--info " + P("in.ppm") + " --json");
  ASSERT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("\"width\":3"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\"dataFormat\":\"R8G8B8\""), std::string::npos) << r.Out;
}

TEST_F(ConvertTest, ExitCodes) {
  struct Case {
    std::string Args;
    int Status;
  };
  std::ofstream(Dir + "/bad.ppm") << "P6\n3 1\n0\n";
  // The codes tell the failures apart: 2 for a command line that cannot be carried out, including
  // an index beyond the picture's single subimage, 1 for an input that is missing or malformed, 3
  // for an output whose format is unknown or whose directory does not exist.
  const Case cases[] = {
      {"--help", 0},
      {"--version", 0},
      {"--formats", 0},
      {"", 2},
      {P("in.ppm"), 2},
      {P("in.ppm") + " " + P("o.ppm") + " --bogus", 2},
      {P("in.ppm") + " " + P("o.ppm") + " --index x", 2},
      {P("in.ppm") + " " + P("o.ppm") + " --index 5", 2},
      {P("missing.ppm") + " " + P("o.ppm"), 1},
      {P("bad.ppm") + " " + P("o.ppm"), 1},
      {"--info " + P("missing.ppm"), 1},
      {P("in.ppm") + " " + P("o.nosuchformat"), 3},
      {P("in.ppm") + " '" + Dir + "/no/dir/o.ppm'", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(c.Args).Status, c.Status) << c.Args;
}

}  // namespace

TEST_F(ConvertTest, JpegXlAndQoiThroughTheConverter) {
  // Listed, written and read back, also from standard input and in a batch.
  const std::string formats = Convert("--formats").Out;
  EXPECT_NE(formats.find(".qoi"), std::string::npos);
  EXPECT_NE(formats.find(".jxl"), std::string::npos);
  for (const char* ext : {"qoi", "jxl"}) {
    SCOPED_TRACE(ext);
    const std::string out = std::string("out.") + ext;
    ASSERT_EQ(Convert(P("in.ppm") + " " + P(out) + " --quality 100").Status, 0);
    // Standard input has no file name, so the format has to be recognised from the content.
    ASSERT_EQ(Convert("- " + P("back.ppm") + " < " + P(out)).Status, 0);
    EXPECT_EQ(Read("back.ppm").substr(Read("back.ppm").size() - 9), Read("in.ppm").substr(11)) << "lossless";
    // The test never creates the batch directory; the converter has to. Both rounds write
    // batch/out.ppm, since the name comes from the input without its extension.
    ASSERT_EQ(Convert(P(out) + " -o " + P("batch") + " --to ppm").Status, 0);
    EXPECT_EQ(Read("batch/out.ppm"), Read("back.ppm"));
  }
  // Batches reach every writer outside the engine.
  ASSERT_EQ(Convert(P("in.ppm") + " -o " + P("libs") + " --to webp").Status, 0);
  ASSERT_EQ(Convert(P("in.ppm") + " -o " + P("libs") + " --to avifs").Status, 0);
  EXPECT_EQ(Read("libs/in.webp").substr(0, 4), "RIFF");
  // An AVIF file opens with a four-byte box size, so the type "ftyp" starts at offset 4.
  EXPECT_EQ(Read("libs/in.avifs").substr(4, 4), "ftyp");
  ASSERT_EQ(Convert(P("in.ppm") + " " + P("in.jpg")).Status, 0);
  // A JPEG keeps its bitstream unless --reencode, or a pixel operation, asks for pixels.
  ASSERT_EQ(Convert(P("in.jpg") + " " + P("kept.jxl")).Status, 0);
  ASSERT_EQ(Convert(P("kept.jxl") + " " + P("kept.jpg")).Status, 0);
  EXPECT_EQ(Read("kept.jpg"), Read("in.jpg"));
  for (const char* options : {"--reencode", "--resize 6x2"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(Convert(P("in.jpg") + " " + P("pixels.jxl") + " " + options).Status, 0);
    ASSERT_EQ(Convert(P("pixels.jxl") + " " + P("pixels.jpg")).Status, 0);
    EXPECT_NE(Read("pixels.jpg"), Read("in.jpg"));
  }
  // Colours converted to sRGB are new pixels too.
  const std::string a98 = "/usr/share/color/icc/ghostscript/a98.icc";
  // Needs an external convert tool and this profile. If either is missing the command fails and
  // the block is passed over without failing the test.
  if (std::system(("convert " + P("in.jpg") + " -profile " + a98 + " " + P("adobe.jpg") + " 2>/dev/null").c_str()) == 0) {
    ASSERT_EQ(Convert(P("adobe.jpg") + " " + P("srgb.jxl") + " --to-srgb").Status, 0);
    ASSERT_EQ(Convert(P("srgb.jxl") + " " + P("srgb.jpg")).Status, 0);
    EXPECT_NE(Read("srgb.jpg"), Read("adobe.jpg"));
    ASSERT_EQ(Convert(P("adobe.jpg") + " " + P("adobe.jxl")).Status, 0);
    ASSERT_EQ(Convert(P("adobe.jxl") + " " + P("adobe2.jpg")).Status, 0);
    EXPECT_EQ(Read("adobe2.jpg"), Read("adobe.jpg"));
  }
  // A quality for the JPEG written asks for a new one, as djxl takes it.
  ASSERT_EQ(Convert(P("kept.jxl") + " " + P("q.jpg") + " --quality 20").Status, 0);
  EXPECT_NE(Read("q.jpg"), Read("in.jpg"));
  // Lower quality, smaller file.
  ASSERT_EQ(Convert(P("in.jpg") + " " + P("q30.jxl") + " --resize 300x100 --quality 30").Status, 0);
  ASSERT_EQ(Convert(P("in.jpg") + " " + P("q95.jxl") + " --resize 300x100 --quality 95").Status, 0);
  EXPECT_LT(Read("q30.jxl").size(), Read("q95.jxl").size());
}
