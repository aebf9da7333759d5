/*
 * Checks resampling from the bottom up: kernel values, the contribution tables built from them,
 * then StretchRect and ResizeImage on whole images. BuildContributions turns a kernel into one
 * cluster of source positions and weights per destination pixel, and kernel drawing sums pixels by
 * those clusters. The fast paths are held bit for bit to the accessor path and to
 * ReferenceStretch, which sums vertically and then horizontally. The remaining tests fix the
 * contract: clipping, format conversion, empty rectangles, and refused arguments that leave the
 * image as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/conversion.h"
#include "engine/image_data.h"
#include "engine/resampling.h"
#include "engine/resampling_internal.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers

struct Image {
  TImageData Data;
  // Leaves an image without pixels, which the tests use as an input that has to be refused.
  Image() { InitImage(Data); }
  Image(int32_t W, int32_t H, TImageFormat F) {
    InitImage(Data);
    EXPECT_TRUE(NewImage(W, H, F, Data));
  }
  // Frees whatever Data holds at the end, including a buffer that ResizeImage put there. Copying
  // is deleted because two owners would free the same buffer.
  ~Image() { FreeImage(Data); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  int32_t Bpp() const { return FindDescriptor(Data.Format)->BytesPerPixel; }
  // Rows follow each other without padding: with width 7 and 3 bytes per pixel, pixel (2, 1)
  // starts at byte (1 * 7 + 2) * 3 = 27. There is no range check. Data is read afresh on each
  // call, but a pointer kept from before a resize may be stale.
  uint8_t* Pixel(int32_t X, int32_t Y) { return Data.Bits + (size_t(Y) * Data.Width + X) * Bpp(); }
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(Data.Bits, Data.Bits + Data.Size); }
};

void FillRandom(TImageData& Img, uint32_t Seed) {
  // The sequence of mt19937 is fixed by the C++ standard, so equal seeds give equal bytes on each
  // platform. In float formats the bytes can form NaNs, which is why such images are compared as
  // raw memory.
  std::mt19937 rng(Seed);
  for (int32_t i = 0; i < Img.Size; ++i) Img.Bits[i] = uint8_t(rng());
}

// ---------------------------------------------------------------------------
// Kernels

struct KernelCase {
  TSamplingFilter Kernel;
  float X, Expected, Tolerance;
};

class KernelValueTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelValueTest, Value) {
  const KernelCase& c = GetParam();
  // A tolerance of 0 demands the exact float. It is used where the expected value is exactly
  // representable; the other cases allow for rounding.
  EXPECT_NEAR(SamplingKernels[c.Kernel].Function(c.X), c.Expected, c.Tolerance) << "x = " << c.X;
}

// Some values can be checked by hand. Triangle is 1 - |x|, so 0.25 gives 0.75. Halfway between two
// pixels, Catmull-Rom uses two points at distance 0.5 and two at 1.5: 2 * 0.5625 - 2 * 0.0625 = 1,
// so a flat colour is kept there. Lanczos is exactly 0 at its edge 3.0, while Gaussian still
// returns a small positive value at that distance.
INSTANTIATE_TEST_SUITE_P(Resampling, KernelValueTest,
                         ::testing::Values(
                             // Box is half-open: the right edge belongs to it, the left does not.
                             KernelCase{sfBox, 0.5f, 1.0f, 0}, KernelCase{sfBox, -0.5f, 0.0f, 0},
                             KernelCase{sfBox, 0.0f, 1.0f, 0}, KernelCase{sfBox, 0.51f, 0.0f, 0},
                             KernelCase{sfTriangle, 0.25f, 0.75f, 0}, KernelCase{sfTriangle, -1.0f, 0.0f, 0},
                             KernelCase{sfCosine, 0.5f, 0.5f, 1e-6f}, KernelCase{sfHermite, 0.5f, 0.5f, 0},
                             KernelCase{sfQuadratic, 0.0f, 0.75f, 0}, KernelCase{sfQuadratic, 1.0f, 0.125f, 0},
                             KernelCase{sfQuadratic, 1.5f, 0.0f, 0}, KernelCase{sfGaussian, 0.0f, 0.7978846f, 1e-6f},
                             KernelCase{sfGaussian, 3.0f, 1.2151e-8f, 1e-10f},
                             KernelCase{sfSpline, 0.0f, 2.0f / 3.0f, 1e-6f},
                             KernelCase{sfSpline, 1.0f, 1.0f / 6.0f, 1e-6f}, KernelCase{sfLanczos, 0.0f, 1.0f, 0},
                             KernelCase{sfLanczos, 0.5f, 0.6079271f, 1e-6f}, KernelCase{sfLanczos, 1.0f, 0.0f, 1e-6f},
                             KernelCase{sfLanczos, 2.999f, 0.0f, 1e-4f}, KernelCase{sfLanczos, 3.0f, 0.0f, 0},
                             KernelCase{sfMitchell, 0.0f, 8.0f / 9.0f, 1e-6f},
                             KernelCase{sfMitchell, 1.0f, 1.0f / 18.0f, 1e-6f}, KernelCase{sfCatmullRom, 0.0f, 1.0f, 0},
                             KernelCase{sfCatmullRom, 0.5f, 0.5625f, 0}, KernelCase{sfCatmullRom, -1.0f, 0.0f, 0},
                             KernelCase{sfCatmullRom, 1.5f, -0.0625f, 0}, KernelCase{sfCatmullRom, 2.0f, 0.0f, 0}));

TEST(Resampling, KernelRadiiAndResizeFilterMapping) {
  // Indexed by the numeric value of TSamplingFilter, so a reordered or inserted filter has to be
  // matched here as well as in SamplingKernels.
  const float radii[10] = {1.0f, 1.0f, 1.0f, 1.0f, 1.5f, 1.25f, 2.0f, 3.0f, 2.0f, 2.0f};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(SamplingKernels[i].Radius, radii[i]) << "kernel " << i;
  // The filter argument of ResizeImage and StretchRect is this small number, not a TSamplingFilter
  // value.
  EXPECT_EQ(KernelForResizeFilter(0), sfBox);
  EXPECT_EQ(KernelForResizeFilter(1), sfTriangle);
  EXPECT_EQ(KernelForResizeFilter(2), sfCatmullRom);
  EXPECT_EQ(KernelForResizeFilter(3), sfLanczos);
}

// ---------------------------------------------------------------------------
// Contribution tables

float ZeroKernel(float) {
  // Gives no source pixel any weight, which drives BuildContributions into its branches for
  // clusters that gather nothing.
  return 0.0f;
}

using Cluster = std::vector<std::pair<int32_t, float>>;

// Both ranges are half-open: SrcLow 3 and SrcHigh 5 mean source pixels 3 and 4. SrcSize is the
// size of the whole image along that axis, which may be larger than the range.
struct ContribCase {
  const char* Name;
  int32_t DstLow, DstHigh, SrcLow, SrcHigh, SrcSize;
  TFilterFunction Kernel;
  float Radius;
  bool Wrap;
  std::vector<Cluster> Expected;
};

class ContributionTest : public ::testing::TestWithParam<ContribCase> {};

TEST_P(ContributionTest, Clusters) {
  const ContribCase& c = GetParam();
  TMappingTable t;
  // The same table is reused for several builds elsewhere, so a build has to replace the old
  // points, not append to them.
  t.Points.push_back({99, 9.0f});  // stale content must go
  BuildContributions(t, c.DstLow, c.DstHigh, c.SrcLow, c.SrcHigh, c.SrcSize, c.Kernel, c.Radius, c.Wrap);
  ASSERT_EQ(t.ClusterCount(), int32_t(c.Expected.size()));
  for (int32_t i = 0; i < t.ClusterCount(); ++i) {
    const Cluster& e = c.Expected[size_t(i)];
    // Has to be an ASSERT: with a shorter cluster than expected, the loop below would read points
    // beyond its end.
    ASSERT_EQ(t.ClusterSize(i), int32_t(e.size())) << "cluster " << i;
    for (size_t k = 0; k < e.size(); ++k) {
      EXPECT_EQ(t.ClusterBegin(i)[k].Pos, e[k].first) << "cluster " << i << " point " << k;
      EXPECT_FLOAT_EQ(t.ClusterBegin(i)[k].Weight, e[k].second) << "cluster " << i << " point " << k;
    }
  }
}

// Read during static initialisation, so it relies on SamplingKernels already holding its functions
// at that point.
const TFilterFunction Tri = SamplingKernels[sfTriangle].Function;

// The centre of destination pixel i is SrcLow + (i - DstLow + 0.5) * source length / destination
// length - 0.5. For the first pixel of 2 -> 4 that is -0.25: pixel -1 is 0.75 away and weighs
// 0.25, pixel 0 weighs 0.75. Clamping turns -1 into 0, wrapping turns it into 1, and a repeated
// position keeps two separate points. For 4 -> 2 the first centre is 0.5 and distances are halved:
// pixel 0 is 0.25 away and weighs 0.75 * 0.5 = 0.375.
INSTANTIATE_TEST_SUITE_P(
    Resampling, ContributionTest,
    ::testing::Values(
        // Enlarging 2 -> 4: centres at -0.25, 0.25, 0.75, 1.25; positions clamp to the source.
        ContribCase{
            "EnlargeClamp",
            0,
            4,
            0,
            2,
            2,
            Tri,
            1.0f,
            false,
            {{{0, 0.25f}, {0, 0.75f}}, {{0, 0.75f}, {1, 0.25f}}, {{0, 0.25f}, {1, 0.75f}}, {{1, 0.75f}, {1, 0.25f}}}},
        // Same with an offset source range and destination range.
        ContribCase{
            "EnlargeOffset",
            10,
            14,
            3,
            5,
            8,
            Tri,
            1.0f,
            false,
            {{{3, 0.25f}, {3, 0.75f}}, {{3, 0.75f}, {4, 0.25f}}, {{3, 0.25f}, {4, 0.75f}}, {{4, 0.75f}, {4, 0.25f}}}},
        ContribCase{
            "EnlargeWrap",
            0,
            4,
            0,
            2,
            2,
            Tri,
            1.0f,
            true,
            {{{1, 0.25f}, {0, 0.75f}}, {{0, 0.75f}, {1, 0.25f}}, {{0, 0.25f}, {1, 0.75f}}, {{1, 0.75f}, {0, 0.25f}}}},
        // Reducing 4 -> 2: kernel stretched to width 2, weights scaled by 0.5, not normalised.
        ContribCase{"Reduce",
                    0,
                    2,
                    0,
                    4,
                    4,
                    Tri,
                    1.0f,
                    false,
                    {{{0, 0.125f}, {0, 0.375f}, {1, 0.375f}, {2, 0.125f}},
                     {{1, 0.125f}, {2, 0.375f}, {3, 0.375f}, {3, 0.125f}}}},
        ContribCase{"SingleSource", 0, 3, 5, 6, 9, Tri, 1.0f, false, {{{5, 1.0f}}, {{5, 1.0f}}, {{5, 1.0f}}}},
        ContribCase{"NoSource", 0, 3, 5, 5, 9, Tri, 1.0f, false, {}},
        ContribCase{"NoDestination", 4, 4, 0, 5, 9, Tri, 1.0f, false, {}},
        // A reducing cluster that gathers nothing falls back to the pixel under its centre.
        ContribCase{"ReduceEmptyCluster", 0, 2, 10, 14, 20, ZeroKernel, 1.0f, false, {{{10, 1.0f}}, {{12, 1.0f}}}},
        ContribCase{
            "SingleSourceIgnoresKernel", 0, 2, 10, 11, 20, ZeroKernel, 1.0f, false, {{{10, 1.0f}}, {{10, 1.0f}}}},
        ContribCase{"EnlargeZeroKernel", 0, 3, 0, 2, 2, ZeroKernel, 1.0f, false, {{}, {}, {}}}),
    [](const ::testing::TestParamInfo<ContribCase>& i) { return std::string(i.param.Name); });

TEST(Resampling, ContributionRange) {
  TMappingTable t;
  int32_t lo = 7, hi = 7;
  // An empty table gives 0 .. -1, so the usual length hi - lo + 1 comes out as 0 and a loop from
  // lo to hi does not run.
  ContributionRange(t, lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, -1);
  BuildContributions(t, 0, 2, 0, 4, 4, Tri, 1.0f, false);
  ContributionRange(t, lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 3);
  // Wrapping stays inside the source range: the neighbour 2 left of pixel 3 becomes 4, and 5
  // becomes 3. If it wrapped around the image size 8 instead, 2 and 5 would widen the range.
  BuildContributions(t, 0, 4, 3, 5, 8, Tri, 1.0f, true);
  ContributionRange(t, lo, hi);
  EXPECT_EQ(lo, 3);
  EXPECT_EQ(hi, 4);
}

// ---------------------------------------------------------------------------
// Nearest neighbour

// Source index of destination index d in 16.16 fixed point with positions from 0.
int32_t NearestIndex(int32_t d, int32_t SrcSize, int32_t DstSize) {
  // The step is cut to whole 1/65536ths before it is multiplied. For 7 -> 16 it is 458752 / 16 =
  // 28672, and d = 5 gives 143360 shr 16 = 2. Because the step is rounded down, the result stays
  // below SrcSize for d below DstSize. The 64-bit arithmetic is needed for sizes from 32768 on,
  // whose shifted value exceeds a signed 32-bit integer.
  return int32_t((int64_t(d) * ((int64_t(SrcSize) << 16) / DstSize)) >> 16);
}

struct NearestCase {
  TImageFormat Format;
  int32_t SW, SH, DW, DH;
};

class NearestTest : public ::testing::TestWithParam<NearestCase> {};

TEST_P(NearestTest, CopiesRawPixelsAtFixedPointPositions) {
  const NearestCase& c = GetParam();
  Image src(c.SW, c.SH, c.Format);
  FillRandom(src.Data, 17);
  Image img(c.SW, c.SH, c.Format);
  // ResizeImage works in place, so src keeps the original pixels for the comparison.
  std::memcpy(img.Data.Bits, src.Data.Bits, size_t(src.Data.Size));
  ASSERT_TRUE(ResizeImage(img.Data, c.DW, c.DH, 0));
  ASSERT_EQ(img.Data.Width, c.DW);
  ASSERT_EQ(img.Data.Height, c.DH);
  for (int32_t y = 0; y < c.DH; ++y)
    for (int32_t x = 0; x < c.DW; ++x)
      ASSERT_EQ(std::memcmp(img.Pixel(x, y), src.Pixel(NearestIndex(x, c.SW, c.DW), NearestIndex(y, c.SH, c.DH)),
                            size_t(img.Bpp())),
                0)
          << "pixel " << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Resampling, NearestTest,
                         ::testing::Values(NearestCase{ifA8R8G8B8, 4, 4, 8, 8}, NearestCase{ifA8R8G8B8, 8, 8, 3, 3},
                                           NearestCase{ifGray8, 7, 5, 16, 3}, NearestCase{ifIndex8, 7, 5, 16, 3},
                                           NearestCase{ifA8Gray8, 7, 5, 3, 9}, NearestCase{ifR8G8B8, 7, 5, 16, 3},
                                           NearestCase{ifR16G16B16, 7, 5, 16, 3},
                                           NearestCase{ifA16R16G16B16, 7, 5, 2, 11},
                                           NearestCase{ifR32G32B32F, 7, 5, 16, 3},
                                           NearestCase{ifA32R32G32B32F, 9, 4, 5, 13}));

TEST(Resampling, NearestFourToEightMapsColumnToHalf) {
  Image img(4, 4, ifA8R8G8B8);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) SetImagePixel32(img.Data, x, y, MakeColor32(255, uint8_t(x), uint8_t(y), 7));
  ASSERT_TRUE(ResizeImage(img.Data, 8, 8, 0));
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x)
      EXPECT_EQ(GetImagePixel32(img.Data, x, y), MakeColor32(255, uint8_t(x / 2), uint8_t(y / 2), 7));
}

TEST(Resampling, NearestHandlesSourcesBeyond16BitSteps) {
  // (70000 shl 16) does not fit 32 bits; the positions must still be right.
  Image img(70000, 2, ifGray8);
  // The pattern repeats after 251 columns, which fits a byte and makes neighbouring columns
  // differ, so a position that is off by one is noticed.
  for (int32_t x = 0; x < 70000; ++x) img.Pixel(x, 0)[0] = img.Pixel(x, 1)[0] = uint8_t(x % 251);
  ASSERT_TRUE(ResizeImage(img.Data, 3, 1, 0));
  EXPECT_EQ(img.Pixel(0, 0)[0], 0);
  // The step is (70000 * 65536) div 3 = 1529173333, whose upper part is 23333; twice the step
  // gives 46666.
  EXPECT_EQ(img.Pixel(1, 0)[0], 23333 % 251);
  EXPECT_EQ(img.Pixel(2, 0)[0], 46666 % 251);
}

TEST(Resampling, IndexedResizeUsesNearestAndKeepsPalette) {
  Image img(4, 4, ifIndex8);
  for (int i = 0; i < 256; ++i) img.Data.Palette[i] = MakeColor32(255, uint8_t(i), uint8_t(255 - i), uint8_t(i * 3));
  // Values run 1, 17, 33 .. 241. A blend of two neighbouring indices would mostly fall between
  // them and fail the comparison below.
  for (int32_t i = 0; i < 16; ++i) img.Data.Bits[i] = uint8_t(i * 16 + 1);
  std::vector<TPixel32> palette(img.Data.Palette, img.Data.Palette + 256);
  // Filter 2 asks for Catmull-Rom, but an average of palette indices has no meaning as a colour,
  // so the result has to be the nearest-neighbour one.
  ASSERT_TRUE(ResizeImage(img.Data, 8, 8, 2));
  ASSERT_EQ(img.Data.Format, ifIndex8);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(img.Pixel(x, y)[0], uint8_t((y / 2 * 4 + x / 2) * 16 + 1));
  for (int i = 0; i < 256; ++i) EXPECT_EQ(img.Data.Palette[i], palette[size_t(i)]);
}

// ---------------------------------------------------------------------------
// Kernel resampling

TEST(Resampling, TriangleEnlargeInterpolatesLinearly) {
  // Weights 0.75/0.25 at the inner pixels: 0.25 * 255 = 63.75 and 191.25,
  // rounded by the format's write.
  struct Case {
    TImageFormat Format;
    uint16_t Max;
    uint16_t Expected[4];
  };
  for (const Case& c : {Case{ifGray8, 255, {0, 64, 191, 255}}, Case{ifA8R8G8B8, 255, {0, 64, 191, 255}},
                        Case{ifA16R16G16B16, 65535, {0, 16384, 49151, 65535}}}) {
    Image img(2, 1, c.Format);
    SetImagePixel32(img.Data, 0, 0, MakeColor32(255, 0, 0, 0));
    SetImagePixel32(img.Data, 1, 0, MakeColor32(255, 255, 255, 255));
    // The height stays 1, so the vertical table has a single source pixel of weight 1 and only the
    // horizontal weights matter.
    ASSERT_TRUE(ResizeImage(img.Data, 4, 1, 1));
    for (int32_t x = 0; x < 4; ++x) {
      TColorFPRec p = GetImagePixelFP(img.Data, x, 0);
      // Multiplying by Max turns the 0 .. 1 value back into the stored integer. For 16 bits, 0.25
      // * 65535 = 16383.75 rounds to 16384 and 0.75 * 65535 = 49151.25 to 49151.
      EXPECT_EQ(std::lround(p.R * c.Max), c.Expected[x]) << GetFormatName(c.Format) << " x=" << x;
      // Exact equality is fair here: 0.25 and 0.75 are exact floats and add up to exactly 1.
      EXPECT_EQ(p.A, 1.0f) << GetFormatName(c.Format) << " x=" << x;
    }
  }
}

struct ConstantCase {
  TImageFormat Format;
  int32_t Filter, SW, SH, DW, DH;
  int32_t Tolerance;
};

class ConstantImageTest : public ::testing::TestWithParam<ConstantCase> {};

TEST_P(ConstantImageTest, StaysConstant) {
  const ConstantCase& c = GetParam();
  const TPixel32 colour = MakeColor32(200, 10, 128, 77);
  Image img(c.SW, c.SH, c.Format);
  for (int32_t y = 0; y < c.SH; ++y)
    for (int32_t x = 0; x < c.SW; ++x) SetImagePixel32(img.Data, x, y, colour);
  // Read back instead of using colour itself, because formats such as ifR5G6B5 or ifGray8 cannot
  // store it exactly. The test then measures just what the resize changes.
  const TPixel32 stored = GetImagePixel32(img.Data, 0, 0);
  ASSERT_TRUE(ResizeImage(img.Data, c.DW, c.DH, c.Filter));
  for (int32_t y = 0; y < c.DH; ++y)
    for (int32_t x = 0; x < c.DW; ++x) {
      TPixel32 p = GetImagePixel32(img.Data, x, y);
      for (int ch = 0; ch < 4; ++ch)
        ASSERT_NEAR(p.Channels[ch], stored.Channels[ch], c.Tolerance) << "pixel " << x << "," << y << " channel " << ch;
    }
}

// Weights are not normalised: Catmull-Rom keeps a flat colour within one
// step, while reduced Triangle and Lanczos tables drift by up to 2 %.
INSTANTIATE_TEST_SUITE_P(
    Resampling, ConstantImageTest,
    ::testing::Values(ConstantCase{ifA8R8G8B8, 2, 13, 9, 29, 20, 1}, ConstantCase{ifA8R8G8B8, 2, 61, 47, 5, 4, 1},
                      ConstantCase{ifA8R8G8B8, 2, 1, 1, 100, 100, 0}, ConstantCase{ifA8R8G8B8, 1, 61, 47, 17, 50, 4},
                      ConstantCase{ifA8R8G8B8, 3, 13, 9, 40, 3, 3}, ConstantCase{ifR8G8B8, 2, 31, 9, 7, 30, 1},
                      ConstantCase{ifGray8, 3, 31, 9, 7, 30, 3}, ConstantCase{ifA16R16G16B16, 2, 31, 9, 7, 30, 1},
                      ConstantCase{ifA32R32G32B32F, 3, 31, 9, 70, 4, 3}, ConstantCase{ifR5G6B5, 2, 13, 9, 29, 20, 1}));

// Rectangles smaller than their images make sure that offsets are applied and that pixels outside
// the destination rectangle are left alone.
struct FastPathCase {
  TImageFormat Format;
  TSamplingFilter Kernel;
  int32_t SW, SH;            // source image
  int32_t SX, SY, SRW, SRH;  // source rectangle
  int32_t DW, DH;            // destination image
  int32_t DX, DY, DRW, DRH;  // destination rectangle
};

// The kernel resampler written out plainly: vertical sums of every source
// column of the span into a line, then horizontal sums out of it, through the
// descriptor accessors.
void ReferenceStretch(const TImageData& Src, int32_t SX, int32_t SY, int32_t SW, int32_t SH, TImageData& Dst,
                      int32_t DX, int32_t DY, int32_t DW, int32_t DH, TSamplingFilter Kernel) {
  // The order of work is part of the expectation. Float sums depend on the order of the additions,
  // so bit equality holds only while StretchKernel also goes vertically first and adds the points
  // in cluster order.
  const TSamplingKernel& k = SamplingKernels[Kernel];
  TMappingTable h, v;
  BuildContributions(h, DX, DX + DW, SX, SX + SW, Src.Width, k.Function, k.Radius, false);
  BuildContributions(v, DY, DY + DH, SY, SY + SH, Src.Height, k.Function, k.Radius, false);
  int32_t lo, hi;
  // Limits the vertical pass to the source columns that some horizontal cluster refers to.
  // Positions in the table are absolute source columns, so lo is subtracted for each access to
  // line.
  ContributionRange(h, lo, hi);
  std::vector<TColorFPRec> line(size_t(hi - lo + 1));
  for (int32_t i = 0; i < DH; ++i) {
    for (int32_t x = lo; x <= hi; ++x) {
      TColorFPRec sum = MakeColorFP(0, 0, 0, 0);
      for (const TPointRec* p = v.ClusterBegin(i); p != v.ClusterEnd(i); ++p) {
        TColorFPRec c = GetImagePixelFP(Src, x, p->Pos);
        for (int ch = 0; ch < 4; ++ch) sum.Channels[ch] += c.Channels[ch] * p->Weight;
      }
      line[size_t(x - lo)] = sum;
    }
    for (int32_t j = 0; j < DW; ++j) {
      TColorFPRec sum = MakeColorFP(0, 0, 0, 0);
      // Reads the float sums directly. Storing the vertical result in the image format in between
      // would round twice and change the low bits.
      for (const TPointRec* p = h.ClusterBegin(j); p != h.ClusterEnd(j); ++p)
        for (int ch = 0; ch < 4; ++ch) sum.Channels[ch] += line[size_t(p->Pos - lo)].Channels[ch] * p->Weight;
      SetImagePixelFP(Dst, DX + j, DY + i, sum);
    }
  }
}

size_t CountDiffs(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B, size_t& First) {
  size_t diffs = 0;
  // Runs from the end, so the last assignment leaves the lowest differing position in First.
  // Without a difference First keeps its old value. B has to be at least as long as A.
  for (size_t i = A.size(); i-- > 0;)
    if (A[i] != B[i]) ++diffs, First = i;
  return diffs;
}

class FastPathTest : public ::testing::TestWithParam<FastPathCase> {};

TEST_P(FastPathTest, MatchesAccessorPathAndPlainSumsBitForBit) {
  const FastPathCase& c = GetParam();
  Image src(c.SW, c.SH, c.Format);
  FillRandom(src.Data, 1234);
  Image fast(c.DW, c.DH, c.Format), generic(c.DW, c.DH, c.Format);
  // The destinations start with the same random bytes, so pixels outside the rectangle compare
  // equal when untouched and a stray write shows up as a difference.
  FillRandom(fast.Data, 99);
  FillRandom(generic.Data, 99);
  ResamplingInternal::StretchKernel(src.Data, c.SX, c.SY, c.SRW, c.SRH, fast.Data, c.DX, c.DY, c.DRW, c.DRH, c.Kernel,
                                    false);
  // The last argument true selects the path through the format's accessors, even where a fast path
  // exists for the format.
  ResamplingInternal::StretchKernel(src.Data, c.SX, c.SY, c.SRW, c.SRH, generic.Data, c.DX, c.DY, c.DRW, c.DRH,
                                    c.Kernel, true);
  Image reference(c.DW, c.DH, c.Format);
  FillRandom(reference.Data, 99);
  ReferenceStretch(src.Data, c.SX, c.SY, c.SRW, c.SRH, reference.Data, c.DX, c.DY, c.DRW, c.DRH, c.Kernel);
  const std::vector<uint8_t> a = fast.Bytes(), b = generic.Bytes(), r = reference.Bytes();
  size_t first = 0;
  EXPECT_EQ(CountDiffs(a, b, first), 0u) << "fast vs accessor path, first at byte " << first;
  // Together with the check above this ties all three results to each other, and the pair that
  // fails tells whether the fast path or the shared arithmetic has changed.
  EXPECT_EQ(CountDiffs(b, r, first), 0u) << "accessor path vs plain sums, first at byte " << first;
}

INSTANTIATE_TEST_SUITE_P(
    Resampling, FastPathTest,
    ::testing::Values(FastPathCase{ifA8R8G8B8, sfCatmullRom, 61, 47, 0, 0, 61, 47, 13, 9, 0, 0, 13, 9},
                      // Large enough that a one-ulp difference in any step flips some rounding.
                      FastPathCase{ifA8R8G8B8, sfCatmullRom, 300, 200, 0, 0, 300, 200, 700, 500, 0, 0, 700, 500},
                      FastPathCase{ifA8R8G8B8, sfCatmullRom, 17, 11, 0, 0, 17, 11, 40, 23, 0, 0, 40, 23},
                      FastPathCase{ifA8R8G8B8, sfLanczos, 30, 10, 3, 1, 20, 8, 12, 25, 2, 3, 9, 21},
                      FastPathCase{ifA8R8G8B8, sfTriangle, 64, 64, 5, 7, 50, 41, 33, 33, 1, 1, 31, 30},
                      FastPathCase{ifR8G8B8, sfCatmullRom, 61, 47, 0, 0, 61, 47, 13, 29, 0, 0, 13, 29},
                      FastPathCase{ifR8G8B8, sfLanczos, 9, 70, 1, 2, 7, 60, 30, 20, 0, 0, 30, 20},
                      FastPathCase{ifGray8, sfCatmullRom, 61, 47, 0, 0, 61, 47, 90, 9, 0, 0, 90, 9},
                      FastPathCase{ifGray8, sfTriangle, 61, 47, 10, 10, 30, 30, 20, 20, 5, 5, 11, 13},
                      FastPathCase{ifGray8, sfLanczos, 300, 200, 0, 0, 300, 200, 900, 700, 0, 0, 900, 700},
                      FastPathCase{ifR8G8B8, sfCatmullRom, 900, 700, 0, 0, 900, 700, 400, 300, 0, 0, 400, 300},
                      // Wide enough to be done in several column strips.
                      FastPathCase{ifA8R8G8B8, sfCatmullRom, 4000, 6, 0, 0, 4000, 6, 900, 5, 0, 0, 900, 5},
                      FastPathCase{ifGray8, sfLanczos, 9000, 5, 7, 0, 8990, 5, 1500, 4, 3, 0, 1490, 3}),
    [](const ::testing::TestParamInfo<FastPathCase>& i) {
      // Format and kernel repeat among the cases, so the index is appended to give the unique
      // names that GoogleTest requires.
      return GetFormatName(i.param.Format) + "_kernel" + std::to_string(i.param.Kernel) + "_" + std::to_string(i.index);
    });

TEST(Resampling, GenericPathOfFloatFormatMatchesKernelSums) {
  // Float formats take the accessor path and are not clamped: a triangle
  // enlargement of 0 and 2 gives 0.5 and 1.5 at the inner pixels.
  Image img(2, 1, ifA32R32G32B32F);
  SetImagePixelFP(img.Data, 0, 0, MakeColorFP(1, 0, 0, 0));
  SetImagePixelFP(img.Data, 1, 0, MakeColorFP(1, 2, 2, 2));
  ASSERT_TRUE(ResizeImage(img.Data, 4, 1, 1));
  // The inner pixels are 0.75 * 0 + 0.25 * 2 = 0.5 and 0.25 * 0 + 0.75 * 2 = 1.5. Clamping to 1
  // would show in the last two entries.
  const float expected[4] = {0.0f, 0.5f, 1.5f, 2.0f};
  for (int32_t x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(GetImagePixelFP(img.Data, x, 0).R, expected[x]) << x;
}

// ---------------------------------------------------------------------------
// StretchRect and ResizeImage contracts

class EqualSizeCopyTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(EqualSizeCopyTest, CopiesExactlyWhateverTheFilter) {
  Image src(10, 10, ifA8R8G8B8), dst(10, 10, ifA8R8G8B8);
  FillRandom(src.Data, 5);
  // The rectangle moves from (2, 3) to (1, 1) at the same size, so destination (x, y) comes from
  // source (x + 1, y + 2). Random pixels would reveal smoothing by any of the filters.
  ASSERT_TRUE(StretchRect(src.Data, 2, 3, 5, 4, dst.Data, 1, 1, 5, 4, GetParam()));
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x) {
      bool inside = x >= 1 && x < 6 && y >= 1 && y < 5;
      // Outside the rectangle the pixels are expected to be zero, the state in which NewImage
      // leaves a fresh image.
      TPixel32 expected = inside ? GetImagePixel32(src.Data, x + 1, y + 2) : MakeColor32(0, 0, 0, 0);
      ASSERT_EQ(GetImagePixel32(dst.Data, x, y), expected) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Resampling, EqualSizeCopyTest, ::testing::Values(0, 1, 2, 3));

TEST(Resampling, StretchRectDrawsOnlyTheVisiblePart) {
  // Destination rectangle (-4, 0, 8, 8) on an 8x8 image: the visible half
  // shows the right half of the source, doubled.
  Image src(4, 4, ifA8R8G8B8), dst(8, 8, ifA8R8G8B8);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) SetImagePixel32(src.Data, x, y, MakeColor32(255, uint8_t(x), uint8_t(y), 1));
  ASSERT_TRUE(StretchRect(src.Data, 0, 0, 4, 4, dst.Data, -4, 0, 8, 8, 0));
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) {
      // Destination x = 0 is column 4 of the full rectangle and so shows source column 4 / 2 = 2.
      // Clipping must cut the source along with the destination; squeezing the whole source into
      // the visible half would start at column 0.
      TPixel32 expected = x < 4 ? MakeColor32(255, uint8_t(2 + x / 2), uint8_t(y / 2), 1) : MakeColor32(0, 0, 0, 0);
      ASSERT_EQ(GetImagePixel32(dst.Data, x, y), expected) << x << "," << y;
    }
}

TEST(Resampling, SourceInOtherFormatIsConvertedFirst) {
  Image src(5, 5, ifR8G8B8), dst(9, 7, ifA8R8G8B8);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 5; ++x) SetImagePixel32(src.Data, x, y, MakeColor32(255, 40, 90, 200));
  ASSERT_TRUE(StretchRect(src.Data, 0, 0, 5, 5, dst.Data, 0, 0, 9, 7, 2));
  // The conversion has to work on a copy, because the caller's source image must keep its format.
  EXPECT_EQ(src.Data.Format, ifR8G8B8);
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 9; ++x) {
      TPixel32 p = GetImagePixel32(dst.Data, x, y);
      ASSERT_NEAR(p.R, 40, 1);
      ASSERT_NEAR(p.G, 90, 1);
      ASSERT_NEAR(p.B, 200, 1);
      // The source format has no alpha, so the pixels count as opaque and must stay exactly 255
      // through the resize.
      ASSERT_EQ(p.A, 255);
    }
}

TEST(Resampling, SpecialFormatIsResampledThroughARGBAndKeepsItsFormat) {
  Image img(8, 8, ifA8R8G8B8);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) SetImagePixel32(img.Data, x, y, MakeColor32(255, 255, 0, 0));
  // DXT1 stores 4x4 blocks with 5:6:5 end colours. Pure red is exact in that form, so compressing
  // twice loses nothing and the last check can ask for equality.
  ASSERT_TRUE(ConvertToFormat(img.Data, ifDXT1));
  ASSERT_TRUE(ResizeImage(img.Data, 16, 12, 2));
  EXPECT_EQ(img.Data.Format, ifDXT1);
  EXPECT_EQ(img.Data.Width, 16);
  EXPECT_EQ(img.Data.Height, 12);
  ASSERT_TRUE(ConvertToFormat(img.Data, ifA8R8G8B8));
  for (int32_t y = 0; y < 12; ++y)
    for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(GetImagePixel32(img.Data, x, y), MakeColor32(255, 255, 0, 0));
}

TEST(Resampling, InvalidInputsReturnFalseUnchanged) {
  Image empty, valid(4, 4, ifA8R8G8B8);
  EXPECT_FALSE(ResizeImage(empty.Data, 8, 8, 0));
  EXPECT_FALSE(StretchRect(empty.Data, 0, 0, 4, 4, valid.Data, 0, 0, 4, 4, 0));
  EXPECT_FALSE(StretchRect(valid.Data, 0, 0, 4, 4, empty.Data, 0, 0, 4, 4, 0));
  // Both rectangles are usable here; the unknown filter number 7 alone makes the call fail.
  EXPECT_FALSE(StretchRect(valid.Data, 0, 0, 4, 4, valid.Data, 0, 0, 2, 2, 7));
  // Kept to show that a refused resize does not even replace the buffer with an equal one.
  const uint8_t* bits = valid.Data.Bits;
  EXPECT_FALSE(ResizeImage(valid.Data, 0, 5, 2));
  EXPECT_FALSE(ResizeImage(valid.Data, 4, 5, -1));
  EXPECT_EQ(valid.Data.Bits, bits);
  EXPECT_EQ(valid.Data.Width, 4);
}

TEST(Resampling, UnchangedSizeIsANoOp) {
  Image img(6, 5, ifA8R8G8B8);
  FillRandom(img.Data, 3);
  std::vector<uint8_t> before = img.Bytes();
  const uint8_t* bits = img.Data.Bits;
  EXPECT_TRUE(ResizeImage(img.Data, 6, 5, 2));
  // The same pointer means that the unchanged size is noticed before a new buffer is made. Unlike
  // refused arguments, this case counts as success.
  EXPECT_EQ(img.Data.Bits, bits);
  EXPECT_EQ(img.Bytes(), before);
}

TEST(Resampling, StretchWithinOneImageStaysInBounds) {
  // Overlapping source and destination rectangles of the same image: the
  // result is unspecified, but nothing may be touched outside the buffer.
  for (int32_t filter = 0; filter <= 3; ++filter) {
    Image img(9, 7, ifR8G8B8);
    FillRandom(img.Data, uint32_t(filter));
    // This call enlarges 6x5 to 9x7 and the next one reduces 9x7 to 5x3, so both directions run
    // with each filter while reading and writing the same pixels.
    EXPECT_TRUE(StretchRect(img.Data, 1, 1, 6, 5, img.Data, 0, 0, 9, 7, filter));
    EXPECT_TRUE(StretchRect(img.Data, 0, 0, 9, 7, img.Data, 2, 1, 5, 3, filter));
  }
}

TEST(Resampling, EmptyRectanglesDrawNothing) {
  Image src(4, 4, ifA8R8G8B8), dst(4, 4, ifA8R8G8B8);
  FillRandom(src.Data, 8);
  // Nothing to draw is a success, in contrast to a missing image or an unknown filter. The four
  // calls cover a zero source width, a negative destination height, and rectangles entirely to the
  // right and to the left of the image.
  EXPECT_TRUE(StretchRect(src.Data, 0, 0, 0, 4, dst.Data, 0, 0, 3, 3, 2));
  EXPECT_TRUE(StretchRect(src.Data, 0, 0, 4, 4, dst.Data, 0, 0, 3, -2, 2));
  EXPECT_TRUE(StretchRect(src.Data, 0, 0, 4, 4, dst.Data, 10, 10, 3, 3, 2));
  EXPECT_TRUE(StretchRect(src.Data, 0, 0, 4, 4, dst.Data, -10, 0, 3, 3, 1));
  // src is filled with random bytes and dst starts at zero, so a pixel drawn by one of the calls
  // would very likely leave a nonzero byte.
  for (int32_t i = 0; i < dst.Data.Size; ++i) ASSERT_EQ(dst.Data.Bits[i], 0);
}

}  // namespace
