// orvalis-convert with the library-bound formats: their options, the
// embedded RAW preview and 16-bit decode, standard input, and refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/heif/dng_fixture.h"

namespace {

struct TRun {
  int Status = -1;
  std::string Out;  // standard output and standard error together
};

TRun Convert(const std::string& Args) {
  const std::string cmd = std::string(ORVALIS_CONVERT) + " " + Args + " 2>&1";
  TRun r;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
    const int st = ::pclose(p);
    r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

class LibraryFormatsCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orvalis-cli-libfmt-XXXXXX";
    Dir = ::mkdtemp(templ);
    std::string ppm = "P6\n4 2\n255\n";
    for (int i = 0; i < 24; ++i) ppm += char(i * 10);
    std::ofstream(Dir + "/in.ppm", std::ios::binary) << ppm;
    ASSERT_TRUE(WriteDng(Dir + "/photo.dng"));
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string P(const std::string& Name) const { return "'" + Dir + "/" + Name + "'"; }
  std::string Read(const std::string& Name) const {
    std::ifstream in(Dir + "/" + Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Head(const std::string& Name, size_t Count) const { return Read(Name).substr(0, Count); }
  std::string Dir;
};

}  // namespace

TEST_F(LibraryFormatsCli, FormatsAndOptionErrors) {
  const TRun formats = Convert("--formats");
  EXPECT_EQ(formats.Status, 0);
  for (const char* name : {"OpenEXR", "JPEG 2000", "Camera RAW", ".exr", ".jp2", ".dng"})
    EXPECT_NE(formats.Out.find(name), std::string::npos) << name;
  for (const char* args : {" --depth 12", " --depth", " --exposure bright", " --exposure 40", " --compression b44"}) {
    const TRun r = Convert(P("in.ppm") + " " + P("o.exr") + args);
    EXPECT_EQ(r.Status, 2) << args << "\n" << r.Out;
  }
}

TEST_F(LibraryFormatsCli, WritesExrWithEachCodecAndJpeg2000) {
  ASSERT_EQ(Convert(P("in.ppm") + " " + P("o.exr")).Status, 0);
  EXPECT_EQ(Head("o.exr", 4), std::string("\x76\x2f\x31\x01", 4));
  ASSERT_EQ(Convert(P("o.exr") + " " + P("piz.exr") + " --compression piz").Status, 0);
  // DWAA through the small library beside the converter (OpenEXR's C++ one).
  const TRun dwaa = Convert(P("o.exr") + " " + P("d.exr") + " --compression dwaa");
  ASSERT_EQ(dwaa.Status, 0) << dwaa.Out;
  EXPECT_EQ(Head("d.exr", 4), std::string("\x76\x2f\x31\x01", 4));
  ASSERT_EQ(Convert(P("d.exr") + " " + P("d.ppm")).Status, 0);
  EXPECT_EQ(Head("d.ppm", 7), "P6\n4\n2\n");
  EXPECT_EQ(std::system(("vips copy " + P("d.exr") + " " + P("d.v") + " >/dev/null 2>&1").c_str()), 0)
      << "libvips (OpenEXR's C++ library) reads our DWAA file";
  ASSERT_EQ(Convert(P("in.ppm") + " " + P("o.jp2")).Status, 0);
  EXPECT_EQ(Head("o.jp2", 12), std::string("\0\0\0\x0cjP  \r\n\x87\n", 12));
  // .j2k is a bare codestream, as other tools expect of that extension.
  ASSERT_EQ(Convert(P("in.ppm") + " " + P("o.j2k")).Status, 0);
  EXPECT_EQ(Head("o.j2k", 4), "\xff\x4f\xff\x51");
  // Back to 8 bits from the float picture: the sRGB transfer undoes the
  // linearisation, so the pixels come back.
  ASSERT_EQ(Convert(P("o.exr") + " " + P("back.ppm")).Status, 0);
  const std::string back = Read("back.ppm"), in = Read("in.ppm");
  ASSERT_GE(back.size(), 24u);
  EXPECT_EQ(back.substr(back.size() - 24), in.substr(in.size() - 24));
}

TEST_F(LibraryFormatsCli, RawPreviewDepthAndStandardInput) {
  ASSERT_EQ(Convert(P("photo.dng") + " " + P("full.ppm")).Status, 0);
  EXPECT_EQ(Head("full.ppm", 9), "P6\n64\n48\n");
  ASSERT_EQ(Convert(P("photo.dng") + " " + P("preview.ppm") + " --raw-preview").Status, 0);
  EXPECT_EQ(Head("preview.ppm", 9), "P6\n32\n24\n");
  ASSERT_EQ(Convert(P("photo.dng") + " " + P("deep.ppm") + " --depth 16").Status, 0);
  EXPECT_EQ(Head("deep.ppm", 15), "P6\n64\n48\n65535\n");
  const TRun info = Convert("--info - < " + P("photo.dng"));
  EXPECT_EQ(info.Status, 0);
  EXPECT_NE(info.Out.find("64x48"), std::string::npos) << info.Out;
  EXPECT_NE(info.Out.find("Camera RAW"), std::string::npos) << info.Out;
  // A RAW cannot be written.
  EXPECT_EQ(Convert(P("in.ppm") + " " + P("o.dng")).Status, 3);
}

// LibRaw turns the picture by the camera's flip field; the copy keeps the
// camera's EXIF but must not tell a viewer to turn it again.
TEST_F(LibraryFormatsCli, RawCopiesKeepTheCameraAndAreWrittenUpright) {
  TDngFixture turned;
  turned.Orientation = 6;
  ASSERT_TRUE(WriteDng(Dir + "/turned.dng", turned));
  for (const char* option : {"", " --raw-preview"}) {
    ASSERT_EQ(Convert(P("turned.dng") + " " + P("turned.jpg") + option).Status, 0) << option;
    const TRun info = Convert("--info " + P("turned.jpg"));
    EXPECT_NE(info.Out.find(*option ? "24x32" : "48x64"), std::string::npos) << option << info.Out;
    EXPECT_NE(info.Out.find("Test Camera"), std::string::npos) << option << info.Out;
    EXPECT_EQ(info.Out.find("Orientation:   6"), std::string::npos) << option << info.Out;
  }
}
