// Batches, pipes, writing options, resizing and the fuller --info of
// orvalis-convert, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/cli/converter_fixture.h"

namespace {

// Drives the orvalis-convert program through the shell and judges it from outside: exit status,
// standard error and the files it leaves. SetUp makes the private folder first and then fills it
// with three small pictures; the tests derive further inputs from these and pass them to Run. The
// expected statuses are 0 for success, 1 when a file could not be converted and 2 for wrong
// arguments. SizeOf checks a result by converting it once more, to PAM, whose text header holds
// the dimensions.
class CliTest : public TConverterFolderTest {
 protected:
  void SetUp() override {
    MakeFolder("orvalis-cli-batch");
    // A 64 x 32 colour gradient with some texture, a gray one and an RGBA
    // picture with a transparent corner.
    std::string ppm = "P6\n64 32\n255\n", pgm = "P5\n64 32\n255\n", pam = "P7\nWIDTH 8\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    // Rows run on the outside because the formats store pixels row by row. x * 4 ends at 252 and y
    // * 8 at 248, so both fit a byte; x * y reaches 63 * 31 = 1953 and needs the mask.
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) {
        ppm += char(x * 4), ppm += char(y * 8), ppm += char((x * y) & 255);
        pgm += char((x * 3 + y * 5) & 255);
      }
    // 8 x 4 = 32 pixels of four bytes. Pixel 0, the top left corner, is the one with alpha 0,
    // which the transparency check on --info relies on.
    for (int i = 0; i < 32; ++i) pam += std::string{char(i * 8), char(100), char(200), char(i == 0 ? 0 : 255)};
    Write("in.ppm", ppm);
    Write("gray.pgm", pgm);
    Write("alpha.pam", pam);
  }

  // WIDTH x HEIGHT of a file, read back through the converter as PAM.
  std::string SizeOf(const std::string& Name) const {
    // The status is not looked at: with no size.pam to read, Slurp returns an empty string and the
    // answer becomes "?x?", which matches no expected size.
    Run(P(Name) + " " + P("size.pam"));
    const std::string pam = Read("size.pam");
    // Takes the text between the key's space and the end of its line. In a header that starts
    // "P7\nWIDTH 64\n" the key is at 3 and the line ends at 11, so 11 - 3 - 5 - 1 = 2 characters
    // are cut out.
    auto field = [&](const std::string& Key) {
      size_t at = pam.find(Key + " ");
      return at == std::string::npos ? std::string("?") : pam.substr(at + Key.size() + 1, pam.find('\n', at) - at - Key.size() - 1);
    };
    return field("WIDTH") + "x" + field("HEIGHT");
  }
};

TEST_F(CliTest, BatchConvertsFilesAndFoldersAndGoesOnAfterABrokenFile) {
  std::system(("mkdir -p '" + Path("src/sub") + "'").c_str());
  Write("src/a.ppm", Read("in.ppm"));
  Write("src/b.pgm", Read("gray.pgm"));
  Write("src/sub/c.ppm", Read("in.ppm"));
  Write("src/broken.ppm", "P6\n64 32\n255\n");  // no pixels
  Write("src/notes.txt", "not an image");
  struct Case {
    std::string Args;
    int Status;
    std::vector<std::string> Written, NotWritten;
  };
  // The first run descends with -r and keeps the sub folder in the output. The second has no -r,
  // so sub must not appear, and its ".PNG" loses the extra dot but keeps the capitals. The last
  // names two good files, hence status 0.
  const Case cases[] = {
      {P("src") + " -r -o " + P("o1") + " --to png --jobs 2", 1, {"o1/a.png", "o1/b.png", "o1/sub/c.png"}, {"o1/notes.png", "o1/broken.png"}},
      {P("src") + " -o " + P("o2") + " --to .PNG --jobs 1", 1, {"o2/a.PNG", "o2/b.PNG"}, {"o2/sub"}},
      {P("in.ppm") + " " + P("gray.pgm") + " -o " + P("o3") + " --to tga", 0, {"o3/in.tga", "o3/gray.tga"}, {}},
  };
  for (const Case& c : cases) {
    TRun r = Run(c.Args);
    EXPECT_EQ(r.Status, c.Status) << c.Args << "\n" << r.Err;
    for (const std::string& f : c.Written) EXPECT_TRUE(Exists(Path(f))) << c.Args << " " << f;
    for (const std::string& f : c.NotWritten) EXPECT_FALSE(Exists(Path(f))) << c.Args << " " << f;
    if (c.Status == 1) {
      EXPECT_NE(r.Err.find("broken.ppm"), std::string::npos) << r.Err;
    }
  }
  EXPECT_EQ(SizeOf("o1/sub/c.png"), "64x32");
  // A PNG signature has the letters PNG at offset 1, after a non-text byte. So the capital
  // extension picked the format too, not just the name.
  EXPECT_EQ(Read("o2/a.PNG").substr(1, 3), "PNG");
}

TEST_F(CliTest, BadArgumentsExitWithTheReason) {
  // A pair that is valid by itself, so what follows it in a case is the reason for the refusal.
  const std::string io = P("in.ppm") + " " + P("o.png");
  const std::string args[] = {
      P("in.ppm") + " -o " + P("out"),                 // no --to
      P("in.ppm") + " -o " + P("out") + " --to nosuchformat",
      P("in.ppm") + " -o " + P("out") + " --to png --split",
      io + " --quality 0",
      io + " --quality 101",
      io + " --quality high",
      io + " --compression 10",
      io + " --compression lzma",
      io + " --resize 0x5",
      io + " --resize 50",
      io + " --resize x",
      io + " --resize 0%",
      io + " --fit 5x5 --resize 5x5",
      io + " --shrink-only",
      io + " --filter nearest",
      P("in.ppm") + " -o " + P("out") + " --to png --jobs 0",
      io + " -r",
      P("in.ppm") + " " + P("gray.pgm") + " " + P("o.png"),  // several inputs need -o
      P("in.ppm") + " -",                              // standard output needs --to
      io + " --json",
      io + " --bogus",
      io + " --quality",
  };
  for (const std::string& a : args) {
    TRun r = Run(a);
    EXPECT_EQ(r.Status, 2) << a;
    EXPECT_NE(r.Err.find("orvalis-convert: "), std::string::npos) << a;
    EXPECT_FALSE(Exists(Path("o.png"))) << a;
  }
  // After "--" a name that looks like an option is a file.
  Write("-odd.ppm", Read("in.ppm"));
  // The command changes into the folder and uses bare names, since the full path from P would hide
  // the leading dash.
  EXPECT_EQ(std::system(("cd '" + Dir + "' && " + ORVALIS_CONVERT + " -- -odd.ppm -odd.png 2>/dev/null").c_str()), 0);
  EXPECT_TRUE(Exists(Path("-odd.png")));
}

TEST_F(CliTest, StandardInputAndOutputRoundTrip) {
  struct Case {
    std::string Input, Ext;
    size_t PixelBytes;  // headers may be laid out differently; the pixels may not
  };
  const Case cases[] = {
      {"in.ppm", "png", 64 * 32 * 3}, {"gray.pgm", "tif", 64 * 32}, {"in.ppm", ".bmp", 64 * 32 * 3}, {"alpha.pam", "png", 8 * 4 * 4}};
  // The last Count bytes of a file. Count is capped at the file size, because a plain subtraction
  // would wrap round for a short file and make substr throw.
  auto pixels = [](const std::string& File, size_t Count) { return File.substr(File.size() - std::min(Count, File.size())); };
  for (const Case& c : cases) {
    // Both dashes stand for the pipes. Run sends standard error to a file of its own, so r.Out
    // holds nothing but the picture.
    TRun r = Run("- - --to " + c.Ext, c.Input);
    ASSERT_EQ(r.Status, 0) << c.Input << " " << c.Ext << "\n" << r.Err;
    Write("piped", r.Out);
    // Back through standard input to the input's own format: the same pixels.
    const std::string ext = c.Input.substr(c.Input.find('.'));
    r = Run("- " + P("back" + ext), "piped");
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(pixels(Read("back" + ext), c.PixelBytes), pixels(Read(c.Input), c.PixelBytes)) << c.Input << " via " << c.Ext;
  }
  TRun info = Run("--info - --json", "in.ppm");
  EXPECT_EQ(info.Status, 0);
  EXPECT_NE(info.Out.find("\"width\":64"), std::string::npos) << info.Out;
  EXPECT_EQ(Run("- - --to png", "gray.pgm").Out.substr(1, 3), "PNG");
}

TEST_F(CliTest, QualityAndCompressionReachTheWriters) {
  // Each pair: the first setting must give the smaller file.
  std::string flat = "P6\n64 32\n255\n";
  flat.append(64 * 32 * 3, '\x40');
  Write("flat.ppm", flat);
  struct Case {
    std::string Input, Ext, Smaller, Larger;
  };
  const Case cases[] = {
      {"in.ppm", "jpg", "--quality 10", "--quality 95"},
      {"in.ppm", "png", "--compression 9", "--compression 0"},
      {"flat.ppm", "tif", "--compression lzw", "--compression none"},
      {"in.ppm", "tif", "--compression jpeg --quality 10", "--compression jpeg --quality 95"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run(P(c.Input) + " " + P("s." + c.Ext) + " " + c.Smaller).Status, 0) << c.Smaller;
    ASSERT_EQ(Run(P(c.Input) + " " + P("l." + c.Ext) + " " + c.Larger).Status, 0) << c.Larger;
    // Strictly smaller: an option that was accepted but ignored would give two files of equal size
    // and fail.
    EXPECT_LT(Read("s." + c.Ext).size(), Read("l." + c.Ext).size()) << c.Ext << ": " << c.Smaller << " vs " << c.Larger;
  }
}

TEST_F(CliTest, ResizeShrinkOnlyAndReducedJpegDecoding) {
  ASSERT_EQ(Run(P("in.ppm") + " " + P("in.jpg")).Status, 0);
  struct Case {
    std::string Input, Args, Size;
  };
  // An open side follows the proportions: 16x gives 16 * 32 / 64 = 8 rows. Percentages round to
  // the nearest pixel, so 40% of 64 x 32, 25.6 x 12.8, becomes 26x13. --shrink-only limits the
  // sides separately: 128x16 keeps the width at 64 and still lowers the height.
  const Case cases[] = {
      {"in.ppm", "--resize 16x16", "16x16"},
      {"in.ppm", "--resize 50%", "32x16"},
      {"in.ppm", "--resize 200% --filter nearest", "128x64"},
      {"in.ppm", "--resize 16x", "16x8"},
      {"in.ppm", "--resize x8 --filter lanczos", "16x8"},
      {"in.ppm", "--fit 200x200 --shrink-only", "64x32"},
      {"in.ppm", "--resize 128x128 --shrink-only", "64x32"},
      {"in.ppm", "--resize 128x16 --shrink-only", "64x16"},
      {"in.ppm", "--resize 150% --shrink-only", "64x32"},
      // Decoded at 1/2, 1/4 or 1/8 first, then resampled to the planned size.
      {"in.jpg", "--resize 25%", "16x8"},
      {"in.jpg", "--resize 7x3", "7x3"},
      {"in.jpg", "--fit 10x10", "10x5"},
      {"in.jpg", "--resize 40%", "26x13"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run(P(c.Input) + " " + P("r.pam") + " " + c.Args).Status, 0) << c.Args;
    EXPECT_EQ(SizeOf("r.pam"), c.Size) << c.Input << " " << c.Args;
  }
}

TEST_F(CliTest, InfoShowsDelaysLoopsTransparencyAndResolution) {
  const std::string data = ORVALIS_TEST_DATA;
  TRun r = Run("--info '" + data + "/gif/good/pil-anim-mixed.gif' --json");
  ASSERT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("\"loopCount\":3"), std::string::npos) << r.Out;
  // One search string covers both keys, so the flag counts together with the delay right beside
  // it, not with one from elsewhere in the output.
  EXPECT_NE(r.Out.find("\"transparent\":true,\"delayMs\":100"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\"delayMs\":1000"), std::string::npos) << r.Out;
  r = Run("--info '" + data + "/jpeg/good/density-300dpi.jpg'");
  EXPECT_NE(r.Out.find("300x300 DPI"), std::string::npos) << r.Out;
  EXPECT_NE(Run("--info " + P("alpha.pam") + " --json").Out.find("\"transparent\":true"), std::string::npos);
  EXPECT_NE(Run("--info " + P("in.ppm") + " --json").Out.find("\"transparent\":false"), std::string::npos);
}

TEST_F(CliTest, TruncatedInputWarnsAndSucceeds) {
  const std::string data = ORVALIS_TEST_DATA;
  TRun r = Run("'" + data + "/jpeg/good/truncated-baseline.jpg' " + P("t.png"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Err.find("truncated: 8 of 37 rows decoded"), std::string::npos) << r.Err;
  EXPECT_TRUE(Exists(Path("t.png")));
  // A progressive file is read whole before any row comes out: the count is
  // where its scans got to, never "0 of" for a picture that shows.
  r = Run("'" + data + "/jpeg/good/truncated-progressive.jpg' " + P("t.png"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Err.find("truncated: 37 of 37 rows decoded"), std::string::npos) << r.Err;
  r = Run("'" + data + "/jpeg/good/baseline-420.jpg' " + P("t.png"));
  EXPECT_EQ(r.Err, "");
}

TEST_F(CliTest, PortableAnyMapKeepsColourAndTiffAlphaIsMarked) {
  struct Case {
    std::string Input, Magic;
  };
  // PNM picks the concrete type by content: gray becomes P5, and the RGBA picture becomes P6,
  // which has three samples a pixel and so loses its alpha.
  const Case cases[] = {{"in.ppm", "P6"}, {"gray.pgm", "P5"}, {"alpha.pam", "P6"}};
  for (const Case& c : cases) {
    ASSERT_EQ(Run(P(c.Input) + " " + P("o.pnm")).Status, 0);
    EXPECT_EQ(Read("o.pnm").substr(0, 2), c.Magic) << c.Input;
  }
  ASSERT_EQ(Run(P("alpha.pam") + " " + P("a.tif")).Status, 0);
  ASSERT_EQ(Run(P("in.ppm") + " " + P("c.tif")).Status, 0);
  // Skipping leaves the test at once, so the checks that need no outside tool stand above this
  // line.
  if (!HaveTool("identify")) GTEST_SKIP() << "ImageMagick's identify is not installed";
  auto channels = [&](const std::string& Name) {
    FILE* p = ::popen(("identify -format '%[channels]' " + P(Name) + " 2>/dev/null").c_str(), "r");
    char buf[64] = {};
    size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p) ::pclose(p);
    return std::string(buf, n);
  };
  EXPECT_EQ(channels("a.tif"), "srgba");
  EXPECT_EQ(channels("c.tif"), "srgb");
  EXPECT_EQ(channels("o.pnm"), "srgb");
}

}  // namespace

// librsvg panics (an abort) on this drawing; in a batch it costs that file
// only, decoded in the loader process, and the reason names the decoder.
TEST_F(CliTest, BatchDecodesOutsideLibrariesInTheLoaderProcess) {
  std::system(("mkdir -p '" + Path("src") + "'").c_str());
  Write("src/bomb.svg",
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><text font-size=\"2147483647\">A</text></svg>");
  Write("src/good.svg",
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"12\" height=\"8\"><rect width=\"12\" height=\"8\" fill=\"red\"/></svg>");
  Write("src/in.ppm", Read("in.ppm"));
  // If the abort took down the converter itself, the status would not be 1 and the closing count
  // would be missing. good.svg shows that the decoder still serves the other drawing.
  const TRun r = Run(P("src") + " -o " + P("out") + " --to png --jobs 1");
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_TRUE(Exists(Path("out/good.png")));
  EXPECT_TRUE(Exists(Path("out/in.png")));
  EXPECT_FALSE(Exists(Path("out/bomb.png")));
  EXPECT_NE(r.Err.find("bomb.svg"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("the decoder stopped on this file"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("1 of 3 file(s) not converted"), std::string::npos) << r.Err;
  EXPECT_EQ(SizeOf("out/good.png"), "12x8");
}

// A name with an escape sequence, a line break and a byte that is no UTF-8
// neither reaches the terminal raw nor breaks the JSON.
TEST_F(CliTest, HostileFileNamesAreShownEscaped) {
  // A hex escape runs on until a character that is no hex digit, so the character after each one
  // matters when editing this. The name also has to stay free of single quotes, since P wraps it
  // in them.
  const std::string name = "a\x1b]0;x\x07\nb\xFF.ppm";
  Write(name, Read("in.ppm"));
  Write("bad\x1b[2J\xFE.png", "not a picture");
  const TRun info = Run("--info --json " + P(name));
  EXPECT_EQ(info.Status, 0) << info.Err;
  EXPECT_EQ(info.Out.find('\x1b'), std::string::npos) << info.Out;
  EXPECT_EQ(info.Out.find('\xFF'), std::string::npos) << info.Out;
  // Control characters appear as JSON escapes; the lone 0xFF has no character and shows as U+FFFD,
  // which cannot be turned back into the byte.
  EXPECT_NE(info.Out.find("\"file\":\"a\\u001b]0;x\\u0007\\nb\\uFFFD.ppm\""), std::string::npos) << info.Out;
  // The raw bytes of such a name come beside it and rebuild it exactly.
  const size_t at = info.Out.find("\"path_bytes\":[");
  ASSERT_NE(at, std::string::npos) << info.Out;
  std::string rebuilt;
  // Starts 14 characters on, just after the opening bracket. stoi stops at the first non-digit and
  // reports the length: "47,116" gives 47 with used = 2, and the comma makes it 3 steps. 255
  // becomes the byte 0xFF.
  for (size_t k = at + 14; k < info.Out.size() && info.Out[k] != ']';) {
    size_t used = 0;
    rebuilt += char(std::stoi(info.Out.substr(k), &used));
    k += used + (info.Out[k + used] == ',' ? 1 : 0);
  }
  EXPECT_EQ(rebuilt, Path(name));
  EXPECT_EQ(Run("--info --json " + P("in.ppm")).Out.find("path_bytes"), std::string::npos);
  const TRun text = Run("--info " + P(name));
  EXPECT_EQ(text.Out.find('\x1b'), std::string::npos) << text.Out;
  EXPECT_NE(text.Out.find("a\\x1B]0;x\\x07\\nb\xEF\xBF\xBD.ppm"), std::string::npos) << text.Out;
  const TRun bad = Run(P("bad\x1b[2J\xFE.png") + " " + P("out.png"));
  EXPECT_EQ(bad.Status, 1);
  EXPECT_EQ(bad.Err.find('\x1b'), std::string::npos) << bad.Err;
  EXPECT_NE(bad.Err.find("bad\\x1B[2J\xEF\xBF\xBD.png"), std::string::npos) << bad.Err;
  EXPECT_EQ(std::count(bad.Err.begin(), bad.Err.end(), '\n'), 1) << bad.Err;
}
