/*
 * Pins down the colour quantiser ReduceColors, called directly or reached through ConvertToFormat
 * to ifIndex8. Small hand-computed pictures fix the split point, channel weights, averaging and
 * palette order, and a parameterised test compares larger pictures with Reference, a slow model of
 * the same algorithm. Direct calls pass the channel mask as an argument, while the ConvertToFormat
 * route depends on the global ColorReductionMask, so a test that changes it holds a MaskOption for
 * its whole scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/conversion.h"
#include "engine/engine_options.h"
#include "engine/image_data.h"

namespace {

struct Img {
  TImageData D;
  Img(int32_t W, int32_t H, TImageFormat F) {
    InitImage(D);
    EXPECT_TRUE(NewImage(W, H, F, D));
  }
  ~Img() { FreeImage(D); }
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  // Fits only while the format is ifA8R8G8B8; after the conversion to ifIndex8 there is one byte
  // per pixel and the tests read D.Bits directly.
  TPixel32* Argb() { return reinterpret_cast<TPixel32*>(D.Bits); }
};

// Sets the quantiser's channel mask for one test.
struct MaskOption {
  // Initialised before the constructor body runs, so it holds the old value, and the destructor
  // restores that even when an ASSERT leaves the test early.
  int32_t Saved = ColorReductionMask;
  explicit MaskOption(int32_t Mask) { ColorReductionMask = Mask; }
  ~MaskOption() { ColorReductionMask = Saved; }
};

// Built from steps that can be undone (xor with a shifted copy, multiplication by an odd number),
// so different inputs give different outputs. That yields distinct colours from a plain counter.
uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// Indexes into a freshly quantised copy of Pixels (as ifA8R8G8B8).
struct Quantised {
  std::vector<uint8_t> Index;
  std::vector<TPixel32> Palette;
};
// Presets Index with 0xEE and Palette with a marker colour, so entries that ReduceColors leaves
// alone can be told from written ones. Mask 255 keeps all channel bits.
Quantised Quantise(const std::vector<TPixel32>& pixels, int32_t maxColors) {
  Quantised q;
  q.Index.assign(pixels.size(), 0xEE);
  q.Palette.assign(size_t(maxColors) + 4, MakeColor32(1, 2, 3, 4));  // guard entries after MaxColors
  ReduceColors(reinterpret_cast<const uint8_t*>(pixels.data()), q.Index.data(), int32_t(pixels.size()),
               *FindDescriptor(ifA8R8G8B8), *FindDescriptor(ifIndex8), maxColors, 255, q.Palette.data());
  return q;
}

// Checks that the use counts do not rise along the palette. Equal counts pass, and unused entries
// count 0, so they have to come last.
void ExpectPaletteOrderedByUse(const uint8_t* index, size_t n) {
  std::vector<size_t> uses(256, 0);
  for (size_t i = 0; i < n; ++i) ++uses[index[i]];
  for (size_t i = 1; i < 256; ++i) EXPECT_LE(uses[i], uses[i - 1]) << "entry " << i;
}

TEST(ReduceColors, FewColoursStayExactAndMostUsedComeFirst) {
  // Colour k (of 200) is used k + 1 times, pixels shuffled.
  std::vector<TPixel32> colors;
  for (uint32_t k = 0; k < 200; ++k) colors.push_back(TPixel32{Mix(k + 1)});
  // The uses add up to 1 + 2 + ... + 200 = 20100, exactly 201 * 100 pixels, so the picture has no
  // unset pixel.
  Img image(201, 100, ifA8R8G8B8);
  size_t p = 0;
  for (uint32_t k = 0; k < 200; ++k)
    for (uint32_t j = 0; j <= k; ++j) image.Argb()[p++] = colors[k];
  for (size_t i = p - 1; i > 0; --i) std::swap(image.Argb()[i], image.Argb()[Mix(uint32_t(i)) % (i + 1)]);
  std::vector<TPixel32> original(image.Argb(), image.Argb() + p);

  ASSERT_TRUE(ConvertToFormat(image.D, ifIndex8));
  for (size_t i = 0; i < p; ++i) ASSERT_EQ(image.D.Palette[image.D.Bits[i]], original[i]) << i;
  // Colour 199 has 200 uses and lands in entry 0; colour 0 has one use and lands in entry 199. No
  // two counts are equal, so ties play no part.
  for (int k = 0; k < 200; ++k) EXPECT_EQ(image.D.Palette[k], colors[size_t(199 - k)]) << k;
  for (int k = 200; k < 256; ++k) EXPECT_EQ(image.D.Palette[k], MakeColor32(255, 0, 0, 0)) << k;
}

TEST(ReduceColors, BoxesSplitAtTheMidpointAndAverageByPixelCount) {
  const TPixel32 a = MakeColor32(255, 10, 10, 10), b = MakeColor32(255, 20, 10, 10), c = MakeColor32(255, 200, 10, 10);
  const std::vector<TPixel32> pixels = {a, c, a, b, c, a};

  // Two boxes: red splits at (10 + 200) shr 1 = 105; {a, a, a, b} averages to red 50 div 4 = 12.
  Quantised two = Quantise(pixels, 2);
  EXPECT_EQ(two.Palette[0], MakeColor32(255, 12, 10, 10));
  EXPECT_EQ(two.Palette[1], c);
  EXPECT_EQ(two.Index, (std::vector<uint8_t>{0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(two.Palette[2], MakeColor32(1, 2, 3, 4)) << "nothing written past MaxColors";

  // Room for more: every colour its own box, by use; the rest opaque black.
  Quantised four = Quantise(pixels, 4);
  // The {a, b} box is split again at (10 + 20) shr 1 = 15. That leaves three boxes of one colour
  // each and nothing to split for the fourth entry.
  EXPECT_EQ(four.Palette[0], a);
  EXPECT_EQ(four.Palette[1], c);
  EXPECT_EQ(four.Palette[2], b);
  EXPECT_EQ(four.Palette[3], MakeColor32(255, 0, 0, 0));
  EXPECT_EQ(four.Index, (std::vector<uint8_t>{0, 1, 0, 2, 1, 0}));
}

TEST(ReduceColors, WeightedExtentPicksTheSplitChannel) {
  // Alpha extent 100 weighs 102400, green 80 weighs 96160: alpha is split.
  const TPixel32 p1 = MakeColor32(155, 0, 0, 0), p2 = MakeColor32(255, 0, 0, 0), p3 = MakeColor32(255, 0, 80, 0);
  // The alpha midpoint is (155 + 255) shr 1 = 205, so p1 is alone and the other four pixels
  // average to green (2 * 0 + 2 * 80) div 4 = 40.
  Quantised q = Quantise({p1, p2, p2, p3, p3}, 2);
  EXPECT_EQ(q.Palette[0], MakeColor32(255, 0, 40, 0));
  EXPECT_EQ(q.Palette[1], p1);
  EXPECT_EQ(q.Index, (std::vector<uint8_t>{1, 0, 0, 0, 0}));
  // Green extent 90 weighs 108180 and wins.
  const TPixel32 p4 = MakeColor32(255, 0, 90, 0);
  q = Quantise({p1, p2, p2, p4, p4}, 2);
  EXPECT_EQ(q.Palette[0], MakeColor32(221, 0, 0, 0));  // (155 + 2 * 255) div 3
  EXPECT_EQ(q.Palette[1], p4);
}

TEST(ReduceColors, MaskMergesLowBitsAndWidensTheRanges) {
  MaskOption mask(0xF0);
  Img image(4, 1, ifA8R8G8B8);
  image.Argb()[0] = MakeColor32(255, 0x12, 0x34, 0x56);
  image.Argb()[1] = MakeColor32(255, 0x1F, 0x3A, 0x50);
  image.Argb()[2] = MakeColor32(255, 0xE5, 0x00, 0x00);
  image.Argb()[3] = MakeColor32(255, 0x10, 0x3F, 0x5F);
  ASSERT_TRUE(ConvertToFormat(image.D, ifIndex8));
  // Pixels 0, 1 and 3 mask to the same colour and share a box. The palette averages masked values,
  // hence alpha 0xF0 instead of 255.
  EXPECT_EQ(image.D.Palette[0], MakeColor32(0xF0, 0x10, 0x30, 0x50));
  EXPECT_EQ(image.D.Palette[1], MakeColor32(0xF0, 0xE0, 0x00, 0x00));
  // Pixels are looked up with their full values: red 0x1F still falls into entry 0, because the
  // bound 0x10 is widened by the dropped bits to 0x1F.
  EXPECT_EQ(std::vector<uint8_t>(image.D.Bits, image.D.Bits + 4), (std::vector<uint8_t>{0, 0, 1, 0}));
}

TEST(ReduceColors, OverlappingRangesGoToTheFirstBoxThatHoldsThePixel) {
  // With mask 0x0F the ranges widen upwards to 0xF0 and more: the box of the
  // more used colour (red 1, widened to 1 .. 0xF1) also holds red 2.
  MaskOption mask(0x0F);
  Img image(3, 1, ifA8R8G8B8);
  image.Argb()[0] = MakeColor32(255, 1, 0, 0);
  image.Argb()[1] = MakeColor32(255, 2, 0, 0);
  image.Argb()[2] = MakeColor32(255, 1, 0, 0);
  ASSERT_TRUE(ConvertToFormat(image.D, ifIndex8));
  EXPECT_EQ(image.D.Palette[0], MakeColor32(0x0F, 1, 0, 0));
  EXPECT_EQ(image.D.Palette[1], MakeColor32(0x0F, 2, 0, 0));
  EXPECT_EQ(std::vector<uint8_t>(image.D.Bits, image.D.Bits + 3), (std::vector<uint8_t>{0, 0, 0}));
}

TEST(ReduceColors, MorePixelsThanOneHistogramBand) {
  // 2.25 M pixels, taken by the histogram in more than one band; 256 colours
  // still come back exactly.
  std::vector<TPixel32> colors(256);
  for (uint32_t k = 0; k < 256; ++k) colors[k].Color = Mix(k * 7 + 3) | 0xFF000000u;
  Img image(1500, 1500, ifA8R8G8B8);
  const size_t n = 1500 * 1500;
  for (size_t i = 0; i < n; ++i) image.Argb()[i] = colors[Mix(uint32_t(i)) % 256];
  std::vector<TPixel32> original(image.Argb(), image.Argb() + n);
  ASSERT_TRUE(ConvertToFormat(image.D, ifIndex8));
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(image.D.Palette[image.D.Bits[i]], original[i]) << i;
  ExpectPaletteOrderedByUse(image.D.Bits, n);
}

// The quantiser written out step by step, as slowly and plainly as possible.
struct Reference {
  struct Box {
    std::vector<std::pair<uint32_t, uint32_t>> Colors;  // masked colour, pixels
    uint8_t Min[4], Max[4];
    uint64_t Total;
    TPixel32 Color;
  };
  // Channel k is byte k of the packed colour, 3 being alpha and 0 blue: Ch(0xFF102030, 2) = 0x10.
  static uint8_t Ch(uint32_t c, int k) { return uint8_t(c >> (8 * k)); }
  static void Stats(Box& b) {
    b.Total = 0;
    for (int k = 0; k < 4; ++k) {
      b.Min[k] = 255;
      b.Max[k] = 0;
    }
    for (auto& [c, n] : b.Colors) {
      b.Total += n;
      for (int k = 0; k < 4; ++k) {
        b.Min[k] = std::min(b.Min[k], Ch(c, k));
        b.Max[k] = std::max(b.Max[k], Ch(c, k));
      }
    }
  }
  // Largest weighted extent; channels tried in the order A, R, G, B.
  static int64_t Value(const Box& b, int& channel) {
    const int order[4] = {3, 2, 1, 0};
    const int64_t weight[4] = {1024, 612, 1202, 234};
    int64_t best = 0;
    channel = 3;
    for (int i = 0; i < 4; ++i) {
      const int64_t v = (b.Max[order[i]] - b.Min[order[i]]) * weight[i];
      // The strict comparison lets the earlier channel win a tie. A box with a single colour
      // returns 0.
      if (v > best) {
        best = v;
        channel = order[i];
      }
    }
    return best;
  }

  std::vector<uint8_t> Index;
  std::vector<TPixel32> Palette;

  Reference(const std::vector<TPixel32>& pixels, int maxColors, uint8_t mask) {
    std::map<uint32_t, uint32_t> histogram;
    for (TPixel32 p : pixels) ++histogram[p.Color & (mask * 0x01010101u)];
    std::vector<Box> boxes(1);
    boxes[0].Colors.assign(histogram.begin(), histogram.end());
    Stats(boxes[0]);
    while (int(boxes.size()) < maxColors) {
      size_t best = 0;
      int channel = 0, bestChannel = 0;
      // Lower than what Value can return, so some box is picked in each round and a best value of
      // 0 means that no box can be split.
      int64_t bestValue = -1;
      for (size_t i = 0; i < boxes.size(); ++i) {
        const int64_t v = Value(boxes[i], channel);
        if (v > bestValue) {
          bestValue = v;
          best = i;
          bestChannel = channel;
        }
      }
      if (bestValue == 0) break;
      // With Max above Min the midpoint is at least Min and below Max, so both halves receive a
      // colour: 10 and 11 give mid 10, where 10 stays and 11 moves. The division by Total depends
      // on no box being empty.
      const uint8_t mid = uint8_t((boxes[best].Min[bestChannel] + boxes[best].Max[bestChannel]) >> 1);
      Box stay, added;
      for (auto& entry : boxes[best].Colors)
        (Ch(entry.first, bestChannel) <= mid ? stay : added).Colors.push_back(entry);
      Stats(stay);
      Stats(added);
      // The lower half keeps its place and the upper half goes to the end. These positions decide
      // ties in the search above and in the stable sort.
      boxes[best] = stay;
      boxes.push_back(added);
    }
    for (Box& b : boxes) {
      for (int k = 0; k < 4; ++k) {
        uint64_t sum = 0;
        for (auto& [c, n] : b.Colors) sum += uint64_t(Ch(c, k)) * n;
        b.Color.Channels[k] = uint8_t(sum / b.Total);
        b.Min[k] = b.Min[k] & mask;
        // Adds back the bits the mask drops, to cover unmasked pixels: with mask 0xF8 a maximum of
        // 0x48 becomes 0x4F. The two parts share no bits, so the sum fits a byte. With 0xAA, 0x20
        // grows to 0x75, and boxes can overlap.
        b.Max[k] = uint8_t((b.Max[k] & mask) + (mask ^ 255));
      }
    }
    // Has to come before the pixel lookup, since the indices are positions in the sorted list.
    std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.Total > b.Total; });
    for (int i = 0; i < maxColors; ++i)
      Palette.push_back(i < int(boxes.size()) ? boxes[size_t(i)].Color : MakeColor32(255, 0, 0, 0));
    for (TPixel32 p : pixels) {
      // A pixel is its masked value plus the dropped bits, so its own box contains it, but an
      // earlier overlapping box takes it first.
      uint8_t found = 0;
      for (size_t i = 0; i < boxes.size(); ++i) {
        bool inside = true;
        for (int k = 0; k < 4; ++k) inside = inside && Ch(p.Color, k) >= boxes[i].Min[k] && Ch(p.Color, k) <= boxes[i].Max[k];
        if (inside) {
          found = uint8_t(i);
          break;
        }
      }
      Index.push_back(found);
    }
  }
};

struct ReferenceCase {
  const char* Name;
  int Picture;  // 0 gradient, 1 noisy photo-like, 2 random with alpha, 3 few scattered colours
  int MaxColors;
  uint8_t Mask;
};

class ReduceColorsMatchesReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReduceColorsMatchesReference, PaletteAndEveryIndex) {
  const ReferenceCase& c = GetParam();
  const int32_t w = 256, h = 160;
  std::vector<TPixel32> pixels(size_t(w) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t noise = Mix(uint32_t(y * w + x));
      TPixel32& p = pixels[size_t(y) * w + x];
      switch (c.Picture) {
        case 0:
          p = MakeColor32(255, uint8_t((x / 32) * 32), uint8_t(y * 3 / 2), uint8_t((x % 32) * 8));
          break;
        case 1:
          p = MakeColor32(255, uint8_t(40 + x / 2 + (noise & 7)), uint8_t(90 + y / 2 + ((noise >> 3) & 7)),
                          uint8_t(200 - y + ((noise >> 6) & 7)));
          break;
        case 2:
          p.Color = noise;
          break;
        default:
          // Picks from 300 colours, slightly more than the 256 entries of the case that uses it.
          p.Color = Mix(noise % 300 + 12345);
          break;
      }
    }
  const Reference expected(pixels, c.MaxColors, c.Mask);
  std::vector<uint8_t> index(pixels.size(), 0xEE);
  std::vector<TPixel32> palette(size_t(c.MaxColors));
  ReduceColors(reinterpret_cast<const uint8_t*>(pixels.data()), index.data(), int32_t(pixels.size()),
               *FindDescriptor(ifA8R8G8B8), *FindDescriptor(ifIndex8), c.MaxColors, c.Mask, palette.data());
  for (int i = 0; i < c.MaxColors; ++i) ASSERT_EQ(palette[size_t(i)], expected.Palette[size_t(i)]) << "entry " << i;
  for (size_t i = 0; i < pixels.size(); ++i) ASSERT_EQ(index[i], expected.Index[i]) << "pixel " << i;
}

// The masks cover different behaviour: 0xFF drops nothing, 0xF8 and 0xE0 drop low bits, 0x0F drops
// high bits and 0xAA leaves gaps. Name becomes part of the test name, so it has to be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReduceColorsMatchesReference,
    ::testing::Values(ReferenceCase{"Gradient256", 0, 256, 0xFF}, ReferenceCase{"Gradient7", 0, 7, 0xFF},
                      ReferenceCase{"Photo256", 1, 256, 0xFF}, ReferenceCase{"PhotoMaskHighBits", 1, 256, 0xF8},
                      ReferenceCase{"PhotoMaskGaps", 1, 64, 0xAA}, ReferenceCase{"PhotoMaskLowBits", 1, 32, 0x0F},
                      ReferenceCase{"RandomAlpha256", 2, 256, 0xFF}, ReferenceCase{"RandomAlpha16", 2, 16, 0xE0},
                      ReferenceCase{"ScatteredColours", 3, 256, 0xFF}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.Name); });

TEST(ReduceColors, DegenerateArguments) {
  const std::vector<TPixel32> pixels = {MakeColor32(255, 1, 2, 3), MakeColor32(255, 4, 5, 6)};
  uint8_t index[2] = {7, 7};
  TPixel32 palette[4] = {};
  const TFormatDescriptor& argb = *FindDescriptor(ifA8R8G8B8);
  // No pixels in this call, no palette entries in the next: both must return without writing,
  // which the presets 7 and 0 show.
  ReduceColors(reinterpret_cast<const uint8_t*>(pixels.data()), index, 0, argb, argb, 4, 255, palette);
  ReduceColors(reinterpret_cast<const uint8_t*>(pixels.data()), index, 2, argb, argb, 0, 255, palette);
  EXPECT_EQ(index[0], 7);
  EXPECT_EQ(palette[0].Color, 0u);
  // More entries than an index byte can address: the palette is filled, the
  // indices stay below 256.
  Quantised q = Quantise(pixels, 300);
  // Both colours have one pixel. Green has the largest weighted extent, and its midpoint (2 + 5)
  // shr 1 = 3 leaves the first colour in the first box; the tie keeps that order.
  EXPECT_EQ(q.Palette[0], pixels[0]);
  EXPECT_EQ(q.Palette[1], pixels[1]);
  EXPECT_EQ(q.Palette[299], MakeColor32(255, 0, 0, 0));
  EXPECT_EQ(q.Index, (std::vector<uint8_t>{0, 1}));
}

}  // namespace
