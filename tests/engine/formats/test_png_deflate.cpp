// The PNG writer's deflate stage: bands deflated apart and joined must make
// one valid zlib stream, for every level and any number of threads, and the
// files must read back the same through zlib, our reader, Pillow and libpng.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/file_format.h"
#include "engine/formats/png.h"
#include "tests/engine/formats/format_test_util.h"

using namespace formattest;

namespace {

// A picture a few megabytes large (so it is cut into bands) with runs,
// gradients and noise, which make libdeflate mix block kinds.
Bytes TestPixels(int32_t W, int32_t H, uint32_t Seed) {
  Bytes px(size_t(W) * size_t(H) * 3);
  uint32_t s = Seed;
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      uint8_t* p = &px[(size_t(y) * size_t(W) + size_t(x)) * 3];
      s = s * 1664525u + 1013904223u;
      const bool noisy = (y / 64 + x / 256) % 3 == 0;
      p[0] = uint8_t(noisy ? s >> 24 : x);
      p[1] = uint8_t(y < H / 4 ? 90 : (x ^ y));
      p[2] = uint8_t(noisy ? (s >> 16) & 0x0F : (x * y) >> 6);
    }
  return px;
}

// The IDAT chunks' bytes of a PNG file, joined.
Bytes ImageData(const Bytes& File) {
  Bytes out;
  for (size_t pos = 8; pos + 12 <= File.size();) {
    const uint32_t len =
        uint32_t(File[pos]) << 24 | uint32_t(File[pos + 1]) << 16 | uint32_t(File[pos + 2]) << 8 | File[pos + 3];
    if (std::string(File.begin() + long(pos) + 4, File.begin() + long(pos) + 8) == "IDAT")
      out.insert(out.end(), File.begin() + long(pos) + 8, File.begin() + long(pos) + 8 + len);
    pos += 12 + size_t(len);
  }
  return out;
}

struct DeflateCase {
  int32_t Threads, Level, Filter;
};

class PngDeflate : public testing::TestWithParam<DeflateCase> {
 protected:
  void TearDown() override {
    SetPNGEncoderThreads(0);
    SetOption(ImagingPNGCompressLevel, 5);
    SetOption(ImagingPNGPreFilter, 5);
  }
};

TEST_P(PngDeflate, JoinedBandsAreOneValidStream) {
  const DeflateCase c = GetParam();
  const int32_t w = 1500, h = 700;  // about 3 MB of rows
  const Bytes px = TestPixels(w, h, uint32_t(c.Level * 7 + c.Threads));
  TImageData img = MakeImage(w, h, ifR8G8B8, px);
  SetPNGEncoderThreads(c.Threads);
  SetOption(ImagingPNGCompressLevel, c.Level);
  SetOption(ImagingPNGPreFilter, c.Filter);
  const Bytes file = SaveAs("png", img);

  // zlib checks the stream and its Adler-32 on its own.
  const Bytes idat = ImageData(file);
  std::vector<uint8_t> raw(size_t(w * 3 + 1) * size_t(h) + 1);
  uLongf rawSize = uLongf(raw.size());
  ASSERT_EQ(uncompress(raw.data(), &rawSize, idat.data(), uLong(idat.size())), Z_OK);
  EXPECT_EQ(rawSize, uLongf(raw.size() - 1));

  TImageData back = MustLoad(file);
  EXPECT_EQ(Pixels(back), Pixels(img));
  FreeImage(back);
  FreeImage(img);
}

INSTANTIATE_TEST_SUITE_P(Table, PngDeflate,
                         testing::Values(DeflateCase{1, 5, 5}, DeflateCase{2, 5, 5}, DeflateCase{3, 0, 5},
                                         DeflateCase{3, 1, 6}, DeflateCase{4, 9, 6}, DeflateCase{2, 6, 0}));

// A picture big enough for the reader to fault its block in on another core
// while it inflates into it and to unfilter its rows on two cores (RGB and
// RGBA, every filter the adaptive writer picks): whole, and cut short (the
// whole-stream attempt fails and leaves bytes behind that the partial decode
// must clear).
TEST_F(PngDeflate, BigPictureDecodesInPlaceWholeAndCutShort) {
  const int32_t w = 2400, h = 2400;  // 17 MB of filtered rows
  const Bytes rgb = TestPixels(w, h, 11);
  Bytes rgba;
  for (size_t i = 0; i < rgb.size(); i += 3)
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], uint8_t(i % 7 ? 255 : rgb[i] ^ 0x55)});
  SetOption(ImagingPNGCompressLevel, 1);
  for (TImageFormat format : {ifR8G8B8, ifA8R8G8B8}) {
    const size_t bpp = format == ifR8G8B8 ? 3 : 4;
    TImageData img = MakeImage(w, h, format, bpp == 3 ? rgb : rgba);
    const Bytes file = SaveAs("png", img);
    TImageData back = MustLoad(file);
    EXPECT_EQ(back.Format, format);
    EXPECT_EQ(Pixels(back), Pixels(img)) << bpp;
    FreeImage(back);

    const Bytes cut(file.begin(), file.begin() + ptrdiff_t(file.size() / 2));
    back = MustLoad(cut);
    ASSERT_EQ(back.Height, h);
    const size_t stride = size_t(w) * bpp;
    size_t rows = 0;  // complete rows equal the source's, and then only zeros follow
    while (rows < size_t(h) &&
           std::equal(back.Bits + rows * stride, back.Bits + (rows + 1) * stride, img.Bits + rows * stride))
      ++rows;
    EXPECT_GT(rows, size_t(h) / 4);
    EXPECT_LT(rows, size_t(h));
    EXPECT_TRUE(std::all_of(back.Bits + rows * stride, back.Bits + back.Size, [](uint8_t b) { return b == 0; }));
    FreeImage(back);
    FreeImage(img);
  }
}

void WriteFile(const std::string& Path, const Bytes& Data) {
  FILE* f = std::fopen(Path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(Data.data(), 1, Data.size(), f);
  std::fclose(f);
}

// Files from the banded writer as other decoders see them: pngcheck, Pillow,
// and libpng through ImageMagick, each where it is installed.
TEST(PngDeflateInterop, PillowLibpngAndPngcheckReadTheFileBack) {
  const bool pillow = std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
  const bool pngcheck = std::system("command -v pngcheck >/dev/null 2>&1") == 0;
  const bool magick = std::system("test -x /usr/bin/convert") == 0;
  if (!pillow || (!pngcheck && !magick)) GTEST_SKIP() << "Pillow with pngcheck or ImageMagick is needed";
  const int32_t w = 1200, h = 900;
  Bytes px = TestPixels(w, h, 99);
  TImageData img = MakeImage(w, h, ifR8G8B8, px);
  SetPNGEncoderThreads(3);
  const Bytes file = SaveAs("png", img);
  SetPNGEncoderThreads(0);
  FreeImage(img);
  for (size_t i = 0; i < px.size(); i += 3) std::swap(px[i], px[i + 2]);  // the engine keeps B, G, R

  char dir[] = "/tmp/orvalis-png-interop-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  WriteFile(d + "/banded.png", file);
  WriteFile(d + "/expected.rgb", px);
  const std::string compare =
      "import sys\nfrom PIL import Image\n"
      "im = Image.open(sys.argv[1]); im.load(); im = im.convert('RGB')\n"
      "sys.exit(0 if im.tobytes() == open(sys.argv[2], 'rb').read() else 1)\n";
  WriteFile(d + "/compare.py", Bytes(compare.begin(), compare.end()));
  if (pngcheck) {
    EXPECT_EQ(std::system(("pngcheck -q '" + d + "/banded.png' >/dev/null").c_str()), 0);
  }
  EXPECT_EQ(
      std::system(("/usr/bin/python3 '" + d + "/compare.py' '" + d + "/banded.png' '" + d + "/expected.rgb'").c_str()),
      0)
      << "Pillow";
  if (magick) {
    ASSERT_EQ(std::system(("/usr/bin/convert '" + d + "/banded.png' '" + d + "/libpng.ppm' 2>/dev/null").c_str()), 0);
    EXPECT_EQ(std::system(
                  ("/usr/bin/python3 '" + d + "/compare.py' '" + d + "/libpng.ppm' '" + d + "/expected.rgb'").c_str()),
              0)
        << "libpng through ImageMagick";
  }
  std::system(("rm -rf '" + d + "'").c_str());
}

}  // namespace
