// orvalis-convert as a complete tool: every writer in every mode, standard
// input read like files, animations keeping their timing, texture mip
// levels, the picture operations, lossless JPEG transforms and drawings
// rendered at the target size. Outside tools (ImageMagick, Pillow, webpmux,
// jpegtran, rsvg-convert) make fixtures and check results where they are there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/converter_fixture.h"

namespace {

// Debian's Python, where Pillow lives (not a user's own interpreter).
const char* const Python = "/usr/bin/python3";
// Exit status 0 needs both the interpreter at that path and an importable PIL, so a missing Python
// counts as no Pillow and callers skip or leave out their checks.
bool HavePillow() { return std::system((std::string(Python) + " -c 'import PIL' 2>/dev/null").c_str()) == 0; }

// Gives each test its own folder holding in.ppm, and helpers that reduce the converter's output to
// short strings a test can compare. The helpers are public because the free function
// MakeAnimatedGif calls Shell from outside the class. The member Shell hides the fixture header's
// function of that name, which returns a TRun; here only an int comes back.
class ToolTest : public TConverterFolderTest {
 public:
  // The folder has to exist before Write can put the picture into it. The header length of 11
  // counts the text up to and including the newline after 255, so the raster follows directly.
  void SetUp() override {
    MakeFolder("orvalis-cli-tool");
    // 3 x 2, every pixel its own colour: any turn or flip shows.
    Write("in.ppm", std::string("P6\n3 2\n255\n", 11) + Pixels({0, 1, 2, 3, 4, 5}));
  }

  // Pixel I of the fixture is (I*40, 255-I*40, I*10).
  static std::string Pixels(const std::vector<int>& Order) {
    std::string s;
    // The braces append exactly three bytes, zeros included, where a C string would stop at the
    // first one. Index 0 gives 0, 255, 0 and index 5 gives 200, 55, 50; from index 7 on, I*40
    // would no longer fit a byte.
    for (int i : Order) s += std::string{char(i * 40), char(255 - i * 40), char(i * 10)};
    return s;
  }

  // Runs inside the test's folder, so commands can use bare file names. The result is the raw
  // status from std::system, not a plain exit code: compare it with 0 only.
  int Shell(const std::string& Command) const {
    return std::system(("cd '" + Dir + "' && " + Command + " >/dev/null 2>&1").c_str());
  }
  // Returns what the command printed, binary bytes included. The exit status is dropped and error
  // output discarded, so a command that fails early shows up only as missing text; an empty string
  // also comes back when the pipe cannot be opened.
  std::string ShellOut(const std::string& Command) const {
    std::string out;
    if (FILE* p = ::popen(("cd '" + Dir + "' && " + Command + " 2>/dev/null").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // The picture as the PAM our reader makes of it (subimage Index).
  std::string Decoded(const std::string& Name, int Index = 0) const {
    // The status is not checked here. If no PAM comes out, PamPixels returns an empty string,
    // which is why callers check the size before they index into the pixels.
    return Run(P(Name) + " - --to pam --index " + std::to_string(Index)).Out;
  }
  // The pixel bytes after the PAM header.
  static std::string PamPixels(const std::string& Pam) {
    // The first match ends the header, so pixel bytes that happen to spell the same text do no
    // harm. The 7 is the length of the marker with its newline.
    const size_t end = Pam.find("ENDHDR\n");
    return end == std::string::npos ? "" : Pam.substr(end + 7);
  }
  // Gives the size as "3x2". A field that is not found becomes an empty string, so text that is no
  // PAM gives "x" and fails the comparison instead of throwing.
  static std::string PamSize(const std::string& Pam) {
    // The value runs from the end of the key to the next newline. Keys are passed with their
    // trailing space so that it does not end up in the value.
    auto field = [&](const char* Key) {
      const size_t at = Pam.find(Key);
      return at == std::string::npos ? std::string() : Pam.substr(at + std::strlen(Key), Pam.find('\n', at) - at - std::strlen(Key));
    };
    return field("WIDTH ") + "x" + field("HEIGHT ");
  }

  // Frame delays and the loop count as --info --json reports them.
  std::string Timing(const std::string& Name) const {
    // The JSON is searched as text, not parsed, so this relies on there being no space between a
    // key and its value. Three frames of 70, 100 and 80 ms played three times give "70,100,80 loop
    // 3".
    const std::string json = Run("--info --json " + P(Name)).Out;
    std::string out;
    for (size_t at = json.find("\"delayMs\":"); at != std::string::npos; at = json.find("\"delayMs\":", at + 1))
      out += (out.empty() ? "" : ",") + json.substr(at + 10, json.find_first_of(",}", at) - at - 10);
    const size_t loop = json.find("\"loopCount\":");
    // 12 is the length of the quoted key with its colon; the value ends at the next comma. Without
    // the key the loop part is left out altogether.
    if (loop != std::string::npos) out += " loop " + json.substr(loop + 12, json.find(',', loop) - loop - 12);
    return out;
  }
};

// The writable extensions as --formats lists them.
std::vector<std::string> WritableExtensions(const std::string& Listing) {
  std::vector<std::string> exts;
  std::istringstream in(Listing);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // Extension rows start with a dot; anything else in the listing is passed over.
    if (line.empty() || line[0] != '.') continue;
    const std::string ext = line.substr(0, line.find(' '));
    // The last column is the writer; "-" when there is none.
    const size_t last = line.find_last_not_of(' ');
    // Only a dash standing alone means no writer, so a last column that merely ends in a dash
    // still counts. Looking one character back is within the line, because its first character is
    // known to be a dot.
    if (line[last] == '-' && line[last - 1] == ' ') continue;
    exts.push_back(ext);
  }
  return exts;
}

// Takes the list of writers from the tool itself, so a newly listed format is tested without a
// change here. Each one is driven in three ways: one named file, a batch into a folder, and
// standard input to standard output.
TEST_F(ToolTest, EveryListedWriterWorksForFilesBatchesAndStandardOutput) {
  const TRun formats = Run("--formats");
  ASSERT_EQ(formats.Status, 0);
  for (const char* ext : {".pdn", ".lzp", ".ora", ".webp", ".ico"})
    EXPECT_NE(formats.Out.find(std::string("\n") + ext + " "), std::string::npos) << ext;
  // Aligned columns: every row's second column starts where the heading's does.
  std::istringstream rows(formats.Out);
  std::string heading, line;
  std::getline(rows, heading);
  // The heading fixes where the second column begins. Each row must have a space just before that
  // position and text at it, which fails if an entry in the first column grows too wide.
  const size_t column = heading.find("FORMAT");
  while (std::getline(rows, line)) EXPECT_TRUE(line[column - 1] == ' ' && line[column] != ' ') << line;

  const std::vector<std::string> exts = WritableExtensions(formats.Out);
  // Guards the loop below: if the listing changed its layout and the parser found next to nothing,
  // the test would otherwise pass without trying a writer.
  ASSERT_GT(exts.size(), 25u);
  for (const std::string& ext : exts) {
    SCOPED_TRACE(ext);
    // Puts the extension into the stem too, as in onepng.png, so that no two formats share a stem.
    const std::string stem = "one" + ext.substr(1);
    EXPECT_EQ(Run(P("in.ppm") + " " + P(stem + ext)).Status, 0);
    // The extension is passed without its dot here and with it in the piped run below, so both
    // spellings of --to are covered. The batch names its result after the input: batch/in.png for
    // png.
    EXPECT_EQ(Run(P("in.ppm") + " -o " + P("batch") + " --to " + ext.substr(1)).Status, 0);
    const TRun piped = Run("- - --to " + ext, "in.ppm");
    EXPECT_EQ(piped.Status, 0) << piped.Err;
    Write("piped" + ext, piped.Out);
    for (const std::string& written : {stem + ext, "batch/in" + ext, "piped" + ext}) {
      // Reading the file back proves more than the exit status: the converter must recognise its
      // own output and find the 3 x 2 size in it.
      const TRun back = Run("--info --json " + P(written));
      EXPECT_EQ(back.Status, 0) << written << ": " << back.Err;
      EXPECT_NE(back.Out.find("\"width\":3,\"height\":2"), std::string::npos) << written << ": " << back.Out;
    }
  }
}

TEST_F(ToolTest, OutputThatIsAFolderOrHasNoExtensionNamesTheBatchForm) {
  ::mkdir(Path("folder").c_str(), 0755);
  // The first path exists as a folder and the second does not exist at all. Both must be refused
  // with the same hint, and the check after the loop makes sure the refusal left no file behind.
  for (const std::string& out : {P("folder"), P("noext")}) {
    const TRun r = Run(P("in.ppm") + " " + out);
    EXPECT_EQ(r.Status, 3) << out;
    EXPECT_NE(r.Err.find("-o DIR --to EXT"), std::string::npos) << r.Err;
  }
  EXPECT_FALSE(Exists(Path("noext")));
}

TEST_F(ToolTest, StandardInputDecodesAsTheFileDoes) {
  const std::string data = std::string(ORVALIS_TEST_DATA);
  std::vector<std::string> files = {"webp/lossy.webp",     "webp/animated.webp", "avif/opaque.avif", "heic/opaque.heic",
                                    "svg/sized.svg",       "svg/unsized.svg",    "ico/multi.ico",    "cur/arrow.cur",
                                    "pdn/Untitled2.pdn",   "lazpaint/colour-rle.lzp", "lazpaint/headerless.lzp"};
  // Whatever the corpus holds under these names, one file of each kind.
  std::vector<std::string> present;
  // Files that are not there are dropped quietly; the count further down catches a corpus that is
  // largely absent.
  for (const std::string& f : files)
    if (Exists(data + "/" + f)) present.push_back(data + "/" + f);
  for (const char* folder : {"webp", "avif", "heic", "ico", "cur", "gif", "png", "jpeg", "bmp", "tga", "tiff", "dds",
                             "psd", "xpm", "hdr", "pcx", "qoi", "jxl"}) {
    // Looks both in the format's folder and in its good subfolder, and takes the first name with a
    // known extension. Folders that do not exist only cause error text, which is discarded.
    const std::string found =
        ShellOut("ls -d " + data + "/" + folder + "/good/* " + data + "/" + folder +
                 "/* 2>/dev/null | grep -E '\\.(webp|avif|heic|ico|cur|gif|png|jpg|bmp|tga|tif|dds|psd|xpm|hdr|pcx|qoi|jxl)$' | "
                 "head -1");
    if (!found.empty()) present.push_back(found.substr(0, found.find('\n')));
  }
  // OpenRaster: a zip with its mimetype first and one layer.
  ASSERT_EQ(Run(P("in.ppm") + " " + P("layer.png")).Status, 0);
  // The mimetype entry is stored and stack.xml is deflated, so the reader meets both kinds of zip
  // entry. layer.png must have been written before this runs. If Python is missing, the sample is
  // simply left out.
  if (Shell(std::string(Python) + " -c \"import zipfile; z=zipfile.ZipFile('doc.ora','w'); "
                                  "z.writestr(zipfile.ZipInfo('mimetype'),'image/openraster'); "
                                  "z.writestr('stack.xml','<image w=\\\"3\\\" h=\\\"2\\\"><stack><layer "
                                  "src=\\\"data/a.png\\\"/></stack></image>', zipfile.ZIP_DEFLATED); "
                                  "z.write('layer.png','data/a.png'); z.close()\"") == 0)
    present.push_back(Path("doc.ora"));
  // Without this, a missing corpus would leave the loop with few files or none and the test would
  // still pass.
  ASSERT_GT(present.size(), 15u);
  for (const std::string& file : present) {
    SCOPED_TRACE(file);
    // The listing matches names only, so a folder called something.png could have been picked; it
    // is skipped here.
    if (!Exists(file) || ShellOut("test -d '" + file + "' && echo d") == "d\n") continue;
    const TRun fromFile = Run("'" + file + "' - --to png");
    ASSERT_EQ(fromFile.Status, 0) << fromFile.Err;
    // The neutral name gives no hint of the format. The temporary stream is destroyed at the end
    // of this statement, which flushes and closes the file before the converter reads it.
    std::ofstream(Path("stdin.bin"), std::ios::binary) << Slurp(file);
    const TRun fromStdin = Run("- - --to png", "stdin.bin");
    EXPECT_EQ(fromStdin.Status, 0) << fromStdin.Err;
    // Comparing inside EXPECT_TRUE keeps whole PNG files out of the failure message.
    EXPECT_TRUE(fromStdin.Out == fromFile.Out);
    // A misleading name is only a hint: the content decides (a LazPaint
    // picture without its header has no content to tell it by).
    if (file.find("headerless") != std::string::npos) continue;
    std::ofstream(Path("wrong.jpg"), std::ios::binary) << Slurp(file);
    EXPECT_TRUE(Run(P("wrong.jpg") + " - --to png").Out == fromFile.Out);
  }
}

// Makes the GIF of 70, 100 and 80 ms frames that plays three times
// (ImageMagick's -loop counts plays; the file says "repeat twice").
bool MakeAnimatedGif(const ToolTest& T, const std::string& Name) {
  // ImageMagick counts -delay in hundredths of a second and applies it to the images named after
  // it, so each colour gets the delay in front of it.
  return T.Shell("convert -delay 7 -size 8x6 xc:red -delay 10 xc:lime -delay 8 xc:blue -loop 3 " + Name) == 0;
}

TEST_F(ToolTest, AnimationsKeepDelaysAndLoopCountInEveryAnimationWriter) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick makes the fixture";
  ASSERT_TRUE(MakeAnimatedGif(*this, "anim.gif"));
  // NETSCAPE2.0 repeats 2 = three plays.
  ASSERT_EQ(Timing("anim.gif"), "70,100,80 loop 3");
  struct TCase {
    std::string From, To, Expected;
  };
  // The order matters: anim.apng and anim.webp are written by earlier rows and read by later ones.
  const TCase cases[] = {
      {"anim.gif", "gif.gif", "70,100,80 loop 3"},   {"anim.gif", "anim.apng", "70,100,80 loop 3"},
      {"anim.apng", "apng.gif", "70,100,80 loop 3"}, {"anim.gif", "anim.webp", "70,100,80 loop 3"},
      {"anim.webp", "webp.gif", "70,100,80 loop 3"}, {"anim.gif", "piped.png", "70,100,80 loop 3"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.From + " -> " + c.To);
    ASSERT_EQ(Run(P(c.From) + " " + P(c.To)).Status, 0);
    EXPECT_EQ(Timing(c.To), c.Expected);
  }
  // Readers other than the converter's own check the files, since a mistake made alike in its
  // writer and its reader would cancel out in Timing.
  if (HavePillow()) {
    // Pillow: GIF durations in ms and the NETSCAPE repeat count; APNG plays.
    const std::string script = std::string(Python) +
                               " -c \"import sys; from PIL import Image; im=Image.open(sys.argv[1]); d=[]\n"
                               "try:\n  while True: d.append(int(im.info['duration'])); im.seek(im.tell()+1)\n"
                               "except EOFError: pass\nprint(d, im.info.get('loop'))\" ";
    EXPECT_EQ(ShellOut(script + "gif.gif"), "[70, 100, 80] 2\n");
    EXPECT_EQ(ShellOut(script + "webp.gif"), "[70, 100, 80] 2\n");
    EXPECT_EQ(ShellOut(script + "anim.apng"), "[70, 100, 80] 3\n");
  }
  if (HaveTool("webpmux")) {
    const std::string info = ShellOut("webpmux -info anim.webp");
    EXPECT_NE(info.find("Loop Count : 3"), std::string::npos) << info;
    EXPECT_NE(info.find("Number of frames: 3"), std::string::npos) << info;
    EXPECT_NE(info.find("lossless"), std::string::npos) << "three colours are written losslessly: " << info;
    // The duration column of the frame table.
    EXPECT_EQ(ShellOut("webpmux -info anim.webp | awk '$1 ~ /^[0-9]+:$/ {print $7}' | tr '\\n' ' '"), "70 100 80 ");
  }
}

TEST_F(ToolTest, DelaysRoundToTheTargetsResolutionAndTransparencyStays) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow makes the fixture";
  // 75 ms frames, the second half transparent, endless.
  ASSERT_EQ(Shell(std::string(Python) +
                  " -c \"from PIL import Image; a=Image.new('RGBA',(4,2),(255,0,0,255)); b=a.copy(); "
                  "b.putpixel((3,1),(0,0,0,0)); a.save('t.png', save_all=True, append_images=[b], duration=75, "
                  "loop=0)\""),
            0);
  ASSERT_EQ(Timing("t.png"), "75,75 loop 0");
  ASSERT_EQ(Run(P("t.png") + " " + P("t.gif")).Status, 0);
  // 75 ms is 7.5 hundredths of a second and goes up to 8, that is 80 ms. WebP stores milliseconds,
  // so the same frames keep 75 below.
  EXPECT_EQ(Timing("t.gif"), "80,80 loop 0");  // centiseconds, rounded
  const std::string frame = PamPixels(Decoded("t.gif", 1));
  ASSERT_EQ(frame.size(), 4u * 2 * 4);
  // Index 1 is the second frame. Its cleared pixel at (3,1) is number 1*4+3 = 7, and its alpha is
  // byte 7*4+3 = 31, the last of the 32.
  EXPECT_EQ(frame[7 * 4 + 3], '\0') << "the transparent pixel stays transparent";
  EXPECT_EQ(frame[0 * 4 + 3], '\xff');
  ASSERT_EQ(Run(P("t.png") + " " + P("t.webp")).Status, 0);
  EXPECT_EQ(Timing("t.webp"), "75,75 loop 0");
}

// Without --split one picture is written under the exact name given, and the message on standard
// error points to the option. With it the files are numbered from 000, so the third frame is
// split002.bmp. --quiet silences the message.
TEST_F(ToolTest, AnAnimationToAStillFormatWritesItsFirstFrameAndNamesSplit) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick makes the fixture";
  ASSERT_TRUE(MakeAnimatedGif(*this, "anim.gif"));
  const TRun r = Run(P("anim.gif") + " " + P("first.jpg"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Err.find("--split"), std::string::npos) << r.Err;
  EXPECT_TRUE(Exists(Path("first.jpg")));
  EXPECT_FALSE(Exists(Path("first000.jpg")));
  EXPECT_EQ(Run("--info --json " + P("first.jpg")).Out.find("\"index\":1"), std::string::npos);
  EXPECT_EQ(Run(P("anim.gif") + " " + P("split.bmp") + " --split").Status, 0);
  EXPECT_TRUE(Exists(Path("split002.bmp")));
  EXPECT_EQ(Run(P("anim.gif") + " " + P("quiet.jpg") + " --quiet").Err, "");
}

TEST_F(ToolTest, MipLevelsOfATextureAreNotPictures) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick makes the fixture";
  ASSERT_EQ(Shell("convert -size 16x8 gradient:red-blue -define dds:compression=none -define dds:mipmaps=3 tex.dds"),
            0);
  // Counts the index keys in the JSON, one for each subimage reported.
  auto count = [&](const std::string& Name) {
    const std::string json = Run("--info --json " + P(Name)).Out;
    int n = 0;
    for (size_t at = json.find("\"index\":"); at != std::string::npos; at = json.find("\"index\":", at + 1)) ++n;
    return n;
  };
  ASSERT_GE(count("tex.dds"), 4);  // the top level and its mips
  ASSERT_EQ(Run(P("tex.dds") + " " + P("top.tif")).Status, 0);
  EXPECT_EQ(count("top.tif"), 1);
  EXPECT_EQ(PamSize(Decoded("top.tif")), "16x8");
  ASSERT_EQ(Run(P("tex.dds") + " " + P("all.tif") + " --mipmaps").Status, 0);
  EXPECT_EQ(count("all.tif"), count("tex.dds"));

  // A cube map of 4 x 4 faces with three levels each: its six faces stay.
  auto le32 = [](uint32_t V) { return std::string{char(V), char(V >> 8), char(V >> 16), char(V >> 24)}; };
  // The fields after the four magic bytes add up to the 124 bytes the header declares, so the
  // pixels start at byte 128. When changing a field, keep that sum.
  std::string cube = "DDS " + le32(124) + le32(0x1 | 0x2 | 0x4 | 0x1000 | 0x20000) + le32(4) + le32(4) + le32(16) +
                     le32(0) + le32(3) + std::string(44, '\0') + le32(32) + le32(0x41) + le32(0) + le32(32) +
                     le32(0x00ff0000) + le32(0x0000ff00) + le32(0x000000ff) + le32(0xff000000) +
                     le32(0x401008) + le32(0xFE00) + std::string(12, '\0');
  // Faces follow one another, each with its levels of 16, 4 and 1 pixels at four bytes, 84 bytes
  // in all. Every byte of a face has the same value (1, 41, 81 up to 201), so a face can be told
  // by any of its bytes, whatever the channel order.
  for (int face = 0; face < 6; ++face)
    for (int level : {16, 4, 1}) cube += std::string(size_t(level) * 4, char(40 * face + 1));
  Write("cube.dds", cube);
  // Six faces of three levels: the reader lists them all, and the conversion then has to drop the
  // 12 smaller levels while keeping the faces.
  ASSERT_EQ(count("cube.dds"), 18);
  ASSERT_EQ(Run(P("cube.dds") + " " + P("faces.tif")).Status, 0);
  EXPECT_EQ(count("faces.tif"), 6);
  for (int face = 0; face < 6; ++face) {
    const std::string pam = Decoded("faces.tif", face);
    EXPECT_EQ(PamSize(pam), "4x4") << face;
    const std::string px = PamPixels(pam);
    // The emptiness check comes first so that px[0] is not read from a failed decode. The casts
    // matter from face 4 on, where 161 would be negative in a signed char.
    EXPECT_TRUE(!px.empty() && uint8_t(px[0]) == uint8_t(40 * face + 1)) << face;
  }
}

TEST_F(ToolTest, OperationsGiveTheExactPixelsInTheOrderGiven) {
  // The fixture, as indices:  0 1 2
  //                           3 4 5
  struct TCase {
    std::string Args, Size;
    std::vector<int> Order;
  };
  // Turns are clockwise: for 90 degrees the left column, read upwards, becomes the top row, 3 0.
  // The two rows that combine a turn and a crop differ only in order, and give 3 0 side by side or
  // 0 above 1.
  const TCase cases[] = {
      {"--rotate 90", "2x3", {3, 0, 4, 1, 5, 2}},
      {"--rotate 180", "3x2", {5, 4, 3, 2, 1, 0}},
      {"--rotate 270", "2x3", {2, 5, 1, 4, 0, 3}},
      {"--flip", "3x2", {3, 4, 5, 0, 1, 2}},
      {"--flop", "3x2", {2, 1, 0, 5, 4, 3}},
      {"--crop 2x1+1+1", "2x1", {4, 5}},
      {"--crop 9x9+2+0", "1x2", {2, 5}},        // clipped to the picture
      {"--crop 2x2+-1+-1", "1x1", {0}},         // a corner outside, clipped too
      {"--rotate 90 --crop 2x1+0+0", "2x1", {3, 0}},
      {"--crop 2x1+0+0 --rotate 90", "1x2", {0, 1}},
      {"--flip --flop", "3x2", {5, 4, 3, 2, 1, 0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args);
    const TRun r = Run(P("in.ppm") + " - --to pam " + c.Args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(PamSize(r.Out), c.Size);
    EXPECT_TRUE(PamPixels(r.Out) == Pixels(c.Order));
  }
  // The first starts at x = 5 in a picture 3 wide; the second covers only row -1. Nothing is left
  // after clipping, so these are errors, unlike the partly overlapping crops above.
  for (const char* bad : {"--crop 2x2+5+0", "--crop 1x1+0+-1"}) {
    const TRun r = Run(P("in.ppm") + " " + P("o.ppm") + " " + std::string(bad));
    EXPECT_EQ(r.Status, 3) << bad;
    EXPECT_NE(r.Err.find("outside"), std::string::npos) << r.Err;
    EXPECT_FALSE(Exists(Path("o.ppm")));
  }
  // Values that cannot be parsed or are not supported end with status 2, apart from the 3 for a
  // well-formed crop that misses the picture.
  for (const char* bad : {"--rotate 45", "--crop 2x2+1", "--crop x+1+1", "--background nocolour"})
    EXPECT_EQ(Run(P("in.ppm") + " " + P("o.ppm") + " " + std::string(bad)).Status, 2) << bad;
}

TEST_F(ToolTest, FlattenComposesOverTheBackgroundAndJpegFlattensOverWhite) {
  // Two pixels: opaque red and half-transparent black, one fully clear.
  Write("a.pam", std::string("P7\nWIDTH 3\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n") +
                     std::string("\xff\x00\x00\xff\x00\x00\x00\x80\x10\x20\x30\x00", 12));
  struct TCase {
    std::string Args, Pixels;
  };
  // Alpha 0x80 leaves 127/255 of the background under black: white gives 127 (7f), and navy's 128
  // gives 63.75, rounded to 64 (40). The opaque pixel ignores the background and the clear one
  // shows it unchanged.
  const TCase cases[] = {
      {"--flatten", std::string("\xff\x00\x00\x7f\x7f\x7f\xff\xff\xff", 9)},
      {"--background '#00f' --flatten", std::string("\xff\x00\x00\x00\x00\x7f\x00\x00\xff", 9)},
      {"--background navy --flatten", std::string("\xff\x00\x00\x00\x00\x40\x00\x00\x80", 9)},
      {"--background '#336699' --flatten", std::string("\xff\x00\x00\x19\x33\x4c\x33\x66\x99", 9)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args);
    const TRun r = Run(P("a.pam") + " - --to ppm " + c.Args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    // Three RGB pixels are the last nine bytes, so the header need not be parsed.
    EXPECT_EQ(r.Out.substr(r.Out.size() - 9), c.Pixels);
  }
  const TRun jpeg = Run(P("a.pam") + " " + P("a.jpg"));
  ASSERT_EQ(jpeg.Status, 0);
  EXPECT_NE(jpeg.Err.find("white"), std::string::npos) << jpeg.Err;
  const std::string px = PamPixels(Decoded("a.jpg"));
  ASSERT_GE(px.size(), 9u);
  // Byte 6 is the red of the third pixel, whose hidden value is 0x10. The bound stays below 255 to
  // leave room for JPEG loss.
  EXPECT_GT(uint8_t(px[6]), 230) << "the clear pixel shows white, not its hidden colour";
}

TEST_F(ToolTest, JpegTurnsAndFlipsAreLosslessLikeJpegtran) {
  if (!HaveTool("jpegtran") || !HaveTool("convert")) GTEST_SKIP() << "jpegtran and ImageMagick are test tools";
  // 64 x 48 in 4:2:0: a whole number of 16 x 16 iMCUs.
  ASSERT_EQ(Shell("convert -size 64x48 plasma:fractal -seed 3 -sampling-factor 2x2 -quality 85 p.jpg"), 0);
  struct TCase {
    std::string Ours, Theirs;
  };
  const TCase cases[] = {{"--rotate 90", "-rotate 90"},  {"--rotate 180", "-rotate 180"},
                         {"--rotate 270", "-rotate 270"}, {"--flip", "-flip vertical"},
                         {"--flop", "-flip horizontal"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ours);
    ASSERT_EQ(Shell("jpegtran " + c.Theirs + " -copy all -outfile theirs.jpg p.jpg"), 0);
    ASSERT_EQ(Run(P("p.jpg") + " " + P("ours.jpg") + " " + c.Ours).Status, 0);
    // Equality of the whole files, not just of pixels: the coefficients, the tables and the copied
    // metadata all have to match.
    EXPECT_TRUE(Read("ours.jpg") == Read("theirs.jpg"));
    EXPECT_TRUE(Run(P("p.jpg") + " - --to jpg " + c.Ours).Out == Read("theirs.jpg")) << "standard output";
  }
  // A crop moves its corner to the iMCU grid and says so.
  const TRun crop = Run(P("p.jpg") + " " + P("crop.jpg") + " --crop 20x20+21+5");
  ASSERT_EQ(crop.Status, 0);
  EXPECT_NE(crop.Err.find("iMCU"), std::string::npos) << crop.Err;
  // The corner 21,5 moves back to 16,0 on the 16-pixel grid while the far edges stay at 41 and 25,
  // so the result grows from 20x20 to 25x25.
  EXPECT_EQ(PamSize(Decoded("crop.jpg")), "25x25");
  ASSERT_EQ(Shell("jpegtran -crop 25x25+16+0 -copy all -outfile theirs.jpg p.jpg"), 0);
  EXPECT_TRUE(Read("crop.jpg") == Read("theirs.jpg"));
  // A header declaring 60000 x 60000 over a few hundred bytes is refused
  // before the transform allocates for it.
  std::string huge = Read("p.jpg");
  // In a baseline frame header two length bytes and one precision byte follow the marker, so
  // height and width are the four bytes from offset 5. 0xea60 is 60000.
  const size_t sof = huge.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  huge.replace(sof + 5, 4, "\xea\x60\xea\x60", 4);
  Write("huge.jpg", huge);
  EXPECT_EQ(Run(P("huge.jpg") + " " + P("huge90.jpg") + " --rotate 90").Status, 1);
  EXPECT_FALSE(Exists(Path("huge90.jpg")));
  // --quality asks for a new encoding; a picture off the grid is decoded.
  ASSERT_EQ(Run(P("p.jpg") + " " + P("q.jpg") + " --rotate 90 --quality 50").Status, 0);
  EXPECT_FALSE(Read("q.jpg") == Read("ours.jpg"));
  // Neither side is a multiple of 16 (60 = 3*16+12, 45 = 2*16+13), so the partial blocks at the
  // edges rule out a lossless turn.
  ASSERT_EQ(Shell("convert -size 60x45 xc:orange -sampling-factor 2x2 odd.jpg"), 0);
  const TRun odd = Run(P("odd.jpg") + " " + P("odd90.jpg") + " --rotate 90");
  EXPECT_EQ(odd.Status, 0);
  EXPECT_NE(odd.Err.find("decoded"), std::string::npos) << odd.Err;
  EXPECT_EQ(PamSize(Decoded("odd90.jpg")), "45x60");
}

TEST_F(ToolTest, DrawingsRenderAtTheTargetSizeLikeRsvgConvert) {
  if (!HaveTool("rsvg-convert")) GTEST_SKIP() << "rsvg-convert is a test tool";
  Write("d.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='120' height='80' viewBox='0 0 120 80'>"
                 "<circle cx='60' cy='40' r='30' fill='#c33' stroke='#036' stroke-width='3'/>"
                 "<path d='M5 75 L115 5' stroke='black' stroke-width='1.5'/></svg>");
  // No size of its own: its content's extent (the stroke included).
  Write("n.svg", "<svg xmlns='http://www.w3.org/2000/svg'><rect x='10' y='20' width='200' height='50' fill='blue' "
                 "stroke='red' stroke-width='4'/></svg>");
  struct TCase {
    std::string Ours, Theirs;
  };
  // In both fits the width is the limiting side, so giving rsvg-convert only a width asks for the
  // same size. Density 192 is twice the 96 pixels per inch of CSS, hence the zoom of 2.
  const TCase cases[] = {{"d.svg --fit 2000x2000", "-w 2000 d.svg"},
                         {"d.svg --density 192", "-d 192 -p 192 -z 2 d.svg"},
                         {"n.svg", "n.svg"},
                         {"n.svg --fit 500x500", "-w 500 n.svg"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ours);
    ASSERT_EQ(Shell("rsvg-convert " + c.Theirs + " -o theirs.png"), 0);
    const std::string file = c.Ours.substr(0, c.Ours.find(' '));
    // The options keep their leading space, so they can be appended to the command as they are.
    const std::string options = c.Ours.size() > file.size() ? c.Ours.substr(file.size()) : "";
    const TRun ours = Run(P(file) + " - --to pam" + options);
    ASSERT_EQ(ours.Status, 0) << ours.Err;
    // The reference PNG goes through the converter's own reader, so both sides are compared as PAM
    // pixels.
    const std::string theirs = Decoded("theirs.png");
    ASSERT_EQ(PamSize(ours.Out), PamSize(theirs));
    const std::string a = PamPixels(ours.Out), b = PamPixels(theirs);
    ASSERT_EQ(a.size(), b.size());
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
    // Allows two levels of difference in any channel, for rounding along antialiased edges.
    EXPECT_LE(worst, 2);
  }
}

TEST_F(ToolTest, BatchesOnATerminalEndWithASummaryLine) {
  if (!HaveTool("script")) GTEST_SKIP() << "script gives the converter a terminal";
  ASSERT_EQ(Run(P("in.ppm") + " " + P("b.ppm")).Status, 0);
  // A signature with no dimensions after it: the input exists but cannot be decoded, which makes
  // one failure among the three.
  Write("bad.ppm", "P6\n");
  const std::string command = std::string(ORVALIS_CONVERT) + " " + P("in.ppm") + " " + P("b.ppm") + " " +
                              P("bad.ppm") + " -o " + P("out") + " --to png";
  // script runs the command on a pseudo-terminal and passes on what appears there; its own log
  // goes to /dev/null. A plain pipe would not look like a terminal to the converter.
  const std::string shown = ShellOut("script -qec \"" + command + "\" /dev/null");
  EXPECT_NE(shown.find("2 converted, 1 failed, "), std::string::npos) << shown;
  const std::string quiet = ShellOut("script -qec \"" + command + " --quiet\" /dev/null");
  EXPECT_EQ(quiet.find("converted,"), std::string::npos) << quiet;
}

}  // namespace
