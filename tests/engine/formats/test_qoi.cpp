// QOI: files written by hand from the format's definition decode to the
// pixels it defines, our encoder writes those same bytes and round-trips every
// op, and damaged files fail cleanly without allocating what they declare.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/file_format.h"
#include "format_test_util.h"

namespace {

using formattest::Bytes;

Bytes QoiFile(uint32_t W, uint32_t H, uint8_t Channels, const Bytes& Ops) {
  Bytes b = {'q', 'o', 'i', 'f', uint8_t(W >> 24), uint8_t(W >> 16), uint8_t(W >> 8), uint8_t(W),
             uint8_t(H >> 24), uint8_t(H >> 16), uint8_t(H >> 8), uint8_t(H), Channels, 0};
  b.insert(b.end(), Ops.begin(), Ops.end());
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return b;
}

struct THandWritten {
  const char* Name;
  uint32_t Width, Height;
  uint8_t Channels;
  Bytes Ops;
  Bytes Rgba;  // the pixels the definition gives, R G B A
  bool OurEncoderWritesIt;
};

const THandWritten HandWritten[] = {
    // OP_RGB, then a run of one.
    {"rgb_run", 2, 1, 3, {0xFE, 10, 20, 30, 0xC0}, {10, 20, 30, 255, 10, 20, 30, 255}, true},
    // OP_RGBA; OP_DIFF +1 -1 0; OP_LUMA dg +5, dr-dg +2, db-dg -3; OP_INDEX of the first
    // pixel (hash (1*3 + 2*5 + 3*7 + 4*11) % 64 = 14).
    {"rgba_diff_luma_index", 4, 1, 4,
     {0xFF, 1, 2, 3, 4, 0x76, 0xA5, 0xA5, 0x0E},
     {1, 2, 3, 4, 2, 1, 3, 4, 9, 6, 5, 4, 1, 2, 3, 4}, true},
    // Differences wrap around: red 0 - 2 is 254.
    {"diff_wraps", 1, 1, 3, {0x4A}, {254, 0, 0, 255}, true},
    // A run at the start repeats the initial pixel (0, 0, 0, 255); the index
    // starts as zeros, alpha included, and a run repeats the pixel before it.
    {"zero_index_and_start_run", 3, 1, 4, {0xC0, 0x05, 0xC0}, {0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    // OP_LUMA dg +7 from the initial pixel, then runs of 62 and 1 over an
    // 8 x 8 picture of one colour.
    {"long_runs", 8, 8, 3, {0xA7, 0x88, 0xFD, 0xC0}, [] {
       Bytes p;
       for (int i = 0; i < 64; ++i) p.insert(p.end(), {7, 7, 7, 255});
       return p;
     }(), true},
};

Bytes RgbaOf(const TImageData& Image) { return formattest::CanonicalRgba(Image); }

}  // namespace

TEST(Qoi, HandWrittenFilesDecodeAsDefinedAndOurEncoderWritesThem) {
  for (const THandWritten& c : HandWritten) {
    SCOPED_TRACE(c.Name);
    const Bytes file = QoiFile(c.Width, c.Height, c.Channels, c.Ops);
    TMemoryStream probe(file);
    EXPECT_EQ(DetectStreamFormat(probe), "qoi");
    TImageData image = formattest::MustLoad(file);
    EXPECT_EQ(image.Format, c.Channels == 4 ? ifA8R8G8B8 : ifR8G8B8);
    EXPECT_EQ(RgbaOf(image), c.Rgba);
    if (c.OurEncoderWritesIt) {
      EXPECT_EQ(formattest::SaveAs("qoi", image), file);
    }
    FreeImage(image);
  }
}

TEST(Qoi, EveryOpRoundTripsExactly) {
  // Smooth steps (DIFF, LUMA), jumps (RGB), alpha changes (RGBA), repeats
  // of earlier colours (INDEX) and runs past 62.
  for (const TImageFormat format : {ifA8R8G8B8, ifR8G8B8}) {
    const int32_t w = 97, h = 41;
    const int bpp = format == ifA8R8G8B8 ? 4 : 3;
    Bytes bits(size_t(w) * h * bpp);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        uint8_t* p = bits.data() + (size_t(y) * w + x) * bpp;
        const int band = y % 5;
        p[0] = uint8_t(band == 0 ? x : band == 1 ? x * 37 : band == 2 ? (x / 8) * 50 : band == 3 ? 200 : x * 3);
        p[1] = uint8_t(band == 1 ? y * 91 + x : x + y);
        p[2] = uint8_t(band == 4 ? (x % 3) * 100 : 255 - x);
        if (bpp == 4) p[3] = uint8_t(band == 2 ? x * 5 : 255);
      }
    TImageData image = formattest::MakeImage(w, h, format, bits);
    const Bytes file = formattest::SaveAs("qoi", image);
    EXPECT_LT(file.size(), bits.size());
    TImageData back = formattest::MustLoad(file);
    EXPECT_EQ(back.Format, format);
    EXPECT_EQ(formattest::Pixels(back), bits);
    FreeImage(image);
    FreeImage(back);
  }
}

TEST(Qoi, DamagedFilesFailCleanly) {
  const Bytes good = QoiFile(4, 1, 4, {0xFF, 1, 2, 3, 4, 0x76, 0xA5, 0xA5, 0x0E});
  // Every cut inside the pixel data.
  for (size_t n = 14; n < good.size() - 8; ++n) {
    TImageData image;
    InitImage(image);
    EXPECT_FALSE(formattest::LoadBytes(Bytes(good.begin(), good.begin() + long(n)), image)) << n;
    FreeImage(image);
  }
  struct TCase {
    const char* Name;
    Bytes File;
  };
  Bytes badChannels = good, badColorspace = good;
  badChannels[12] = 5;
  badColorspace[13] = 2;
  const TCase cases[] = {
      {"channels 5", badChannels},
      {"colorspace 2", badColorspace},
      {"zero width", QoiFile(0, 1, 3, {0xFE, 1, 2, 3})},
      {"run past the last pixel", QoiFile(2, 1, 3, {0xFE, 1, 2, 3, 0xC5})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TImageData image;
    InitImage(image);
    // A size of 0 is refused saying so, the others silently.
    bool loaded = false;
    try {
      loaded = formattest::LoadBytes(c.File, image);
    } catch (const EImagingError& e) {
      EXPECT_NE(std::string(e.what()).find("a picture needs a width and a height of at least one pixel"),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(loaded);
    EXPECT_EQ(image.Bits, nullptr);
    FreeImage(image);
  }
  // 20000 x 20000 declared in a few bytes: refused before allocation, 62
  // pixels a byte being the most a run can describe.
  TImageData image;
  InitImage(image);
  try {
    formattest::LoadBytes(QoiFile(20000, 20000, 4, {0xFD, 0xFD}), image);
    ADD_FAILURE() << "loaded";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("more than the 10 bytes of image data"), std::string::npos) << e.what();
  }
  EXPECT_EQ(image.Bits, nullptr);
}
