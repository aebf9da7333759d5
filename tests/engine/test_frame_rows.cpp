// Drawing a frame from its own format through converted rows must give
// exactly what drawing its 32-bit copy gave, for every filter and for views
// that shrink, enlarge or reach past the display.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "engine/canvas.h"
#include "engine/conversion.h"
#include "engine/frame_rows.h"
#include "engine/image_data.h"

namespace {

struct TFrameCase {
  // Becomes the test's suffix in gtest, so it has to be unique within the list and hold no spaces
  // or punctuation.
  const char* Name;
  TImageFormat Format;
  int32_t Width, Height;
};

// Random pixels in Format (made as 32-bit noise and converted, so every
// format gets values it can hold, block codecs and bilevel included).
TImageData NoiseFrame(const TFrameCase& C, uint32_t Seed) {
  // The checks here are the non-fatal EXPECT kind because gtest's ASSERT macros need a function
  // that returns void. The caller owns the returned image and has to pass it to FreeImage.
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(C.Width, C.Height, ifA8R8G8B8, img));
  std::mt19937 rng(Seed);
  auto* px = reinterpret_cast<uint32_t*>(img.Bits);
  // Only the A8R8G8B8 case keeps random alpha; the others start from opaque noise. The fixed seed
  // gives the same pixels on each run, so a failing case can be repeated.
  for (int64_t i = 0; i < int64_t(C.Width) * C.Height; ++i) px[i] = rng() | (C.Format == ifA8R8G8B8 ? 0 : 0xFF000000u);
  EXPECT_TRUE(ConvertToFormat(img, C.Format));
  return img;
}

struct TView {
  const char* Name;
  TRect Src, Dst;
};

class FrameRowsTest : public ::testing::TestWithParam<TFrameCase> {};

TEST_P(FrameRowsTest, DrawsAsItsWidenedCopyDoes) {
  const TFrameCase& c = GetParam();
  TImageData frame = NoiseFrame(c, 7);
  TImageData wide;
  InitImage(wide);
  // The clone is widened while the frame stays in its own format. What NoiseFrame lost on the way,
  // such as 1320 noise pixels squeezed into the 256 palette entries of Index8, is therefore lost
  // to both sides of the comparison.
  ASSERT_TRUE(CloneImage(frame, wide));
  ASSERT_TRUE(ConvertToFormat(wide, ifA8R8G8B8));
  // For the 61 x 47 Binary frame on the 80 x 70 target, "shrunk" covers 3,2 to 23,17 and
  // "enlarged" covers -5,-7 to 147,110, which is clipped on all four sides.
  const TView views[] = {
      {"shrunk", {0, 0, c.Width, c.Height}, {3, 2, 3 + c.Width / 3, 2 + c.Height / 3}},
      {"enlarged", {0, 0, c.Width, c.Height}, {-5, -7, c.Width * 5 / 2 - 5, c.Height * 5 / 2 - 7}},
      {"part, past the edges", {c.Width / 4, c.Height / 3, c.Width, c.Height}, {-20, 10, 90, 120}},
      {"one to one", {0, 0, c.Width, c.Height}, {1, 1, 1 + c.Width, 1 + c.Height}},
  };
  for (int32_t filter : {FilterNearest, FilterBilinear, FilterBicubic, FilterLanczos})
    for (const TView& v : views) {
      TImageData expected, got;
      InitImage(expected);
      InitImage(got);
      ASSERT_TRUE(NewImage(80, 70, ifA8R8G8B8, expected));
      ASSERT_TRUE(NewImage(80, 70, ifA8R8G8B8, got));
      // A half-transparent background shows the blending as well.
      std::memset(expected.Bits, 0x80, size_t(expected.Size));
      std::memset(got.Bits, 0x80, size_t(got.Size));
      {
        TFastARGB32Canvas src(&wide), dstE(&expected), dstG(&got);
        src.StretchDrawAlpha(v.Src, dstE, v.Dst, filter);
        // Built anew for each draw, so no converted row carries over from another filter or view.
        TFrameRows rows(frame);
        StretchDrawRows(rows, v.Src, dstG, v.Dst, filter);
      }
      EXPECT_EQ(std::memcmp(expected.Bits, got.Bits, size_t(got.Size)), 0)
          << c.Name << ", " << v.Name << ", filter " << filter;
      const auto* px = reinterpret_cast<const uint32_t*>(got.Bits);
      // Two untouched backgrounds would also compare equal, so at least one pixel must differ from
      // the 0x80 fill.
      EXPECT_NE(std::count_if(px, px + 80 * 70, [](uint32_t p) { return p != 0x80808080u; }), 0) << "nothing drawn";
      FreeImage(expected);
      FreeImage(got);
    }
  FreeImage(frame);
  FreeImage(wide);
}

// The 61 pixels of a Binary row end inside a byte, while the DXT sizes are multiples of the 4 x 4
// block.
INSTANTIATE_TEST_SUITE_P(Formats, FrameRowsTest,
                         ::testing::Values(TFrameCase{"Binary", ifBinary, 61, 47}, TFrameCase{"Gray8", ifGray8, 57, 43},
                                           TFrameCase{"Index8", ifIndex8, 40, 33},
                                           TFrameCase{"R8G8B8", ifR8G8B8, 50, 41},
                                           TFrameCase{"A8R8G8B8", ifA8R8G8B8, 45, 39},
                                           TFrameCase{"A16R16G16B16", ifA16R16G16B16, 44, 35},
                                           TFrameCase{"A1R5G5B5", ifA1R5G5B5, 37, 29},
                                           TFrameCase{"R5G6B5", ifR5G6B5, 31, 27},
                                           TFrameCase{"X8R8G8B8", ifX8R8G8B8, 33, 25},
                                           TFrameCase{"A8Gray8", ifA8Gray8, 35, 28},
                                           TFrameCase{"Gray16", ifGray16, 36, 30},
                                           TFrameCase{"R16G16B16", ifR16G16B16, 34, 31},
                                           TFrameCase{"R32F", ifR32F, 29, 23},
                                           TFrameCase{"DXT1", ifDXT1, 48, 36},
                                           TFrameCase{"DXT5", ifDXT5, 32, 44},
                                           TFrameCase{"A32R32G32B32F", ifA32R32G32B32F, 30, 26}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Wide rows are converted in several bands, and the columns asked for
// change between draws; an adjustment runs on every band.
TEST(FrameRows, BandsColumnsAndAdjustment) {
  const TFrameCase c{"Gray16", ifGray16, 3000, 200};
  TImageData frame = NoiseFrame(c, 3);
  TImageData wide;
  InitImage(wide);
  ASSERT_TRUE(CloneImage(frame, wide));
  ASSERT_TRUE(ConvertToFormat(wide, ifA8R8G8B8));
  // Counted by the callback through a reference, so it is declared before rows. The callback
  // leaves the pixels alone, which keeps the widened copy valid as the expected result.
  int32_t bands = 0;
  TFrameRows rows(frame, [&](TImageData& Band) {
    ++bands;
    return Band.Width > 0;
  });
  for (const auto& [x0, x1] : {std::pair{0, 3000}, std::pair{2990, 3000}, std::pair{100, 2000}}) {
    rows.SetColumns(x0, x1);
    // The order jumps ahead to the last row and then back to 30, so rows may not be assumed to
    // come top down.
    for (int32_t y : {0, 1, 150, 199, 30}) {
      const uint32_t* row = rows.Row(y);
      ASSERT_NE(row, nullptr);
      // The returned pointer stands for column x0, not column 0, and x1 is exclusive. For
      // 2990..3000 on row 150 the expected bytes start at (150 * 3000 + 2990) * 4 = 1811960, and
      // 40 are compared.
      EXPECT_EQ(std::memcmp(row, wide.Bits + (size_t(y) * 3000 + size_t(x0)) * 4, size_t(x1 - x0) * 4), 0)
          << x0 << ".." << x1 << " row " << y;
    }
  }
  // One band for each of the three column ranges would give 3, so a higher count shows that some
  // range took several.
  EXPECT_GT(bands, 3);
  EXPECT_EQ(rows.Row(-1), nullptr);
  EXPECT_EQ(rows.Row(200), nullptr);
  // A callback that returns false makes the row unavailable, reported as null just like a row
  // outside 0..199.
  TFrameRows refused(frame, [](TImageData&) { return false; });
  EXPECT_EQ(refused.Row(0), nullptr);
  FreeImage(frame);
  FreeImage(wide);
}

}  // namespace
