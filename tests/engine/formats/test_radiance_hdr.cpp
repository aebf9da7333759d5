/*
 * Checks the Radiance HDR loader and saver against reference pictures, hand-built byte sequences
 * and round trips. Tests join header text to raw pixel bytes and load the result into a TLoad,
 * whose Ok, Error and Image they inspect; saving tests build a float picture, encode it and
 * compare bytes or load it back. The engine reads mantissas at 1/255 but writes them at 1/256, so
 * comparisons across the two scales multiply by 255/256. Gamma and exposure arrive through
 * GlobalMetadata, which all loads share, so they must be read before the next load.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/radiance_hdr.h"
#include "tests/engine/formats/format_test_util.h"
#include "reference_decode.h"

using namespace refdecode;

namespace {

using namespace formattest;

// Ends with the blank line that closes the header, so a caller appends only the resolution line,
// its line feed and the pixel bytes.
const std::string StandardHeader = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";

Bytes Concat(const std::string& Text, const Bytes& Data) {
  Bytes out(Text.begin(), Text.end());
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

// Red, green and blue of a loaded pixel.
struct TRgb {
  float R, G, B;
};
// Pixels are three packed floats stored blue, green, red, hence the reversed indices. Rows have no
// padding, and X and Y must lie inside the image.
TRgb At(const TImageData& Image, int32_t X, int32_t Y) {
  const float* p = reinterpret_cast<const float*>(Image.Bits) + (size_t(Y) * size_t(Image.Width) + size_t(X)) * 3;
  return {p[2], p[1], p[0]};
}

// The value the loader should give for one stored byte: 2^(Exponent - 128) * Mantissa / 255.
// Expected(10, 128) is 10/255, about 0.039, and Expected(128, 129) is 256/255, slightly above 1.
// Exponent 0 means black.
float Expected(int Mantissa, int Exponent) {
  return Exponent == 0 ? 0.0f : float(std::ldexp(1.0, Exponent - 128) * Mantissa / 255.0);
}

Bytes Save(const TImageData& Image) { return SaveAs("hdr", Image); }

// Builds the saver's input, writing each pixel in the blue, green, red order that At reads.
// Surplus pixels are ignored. The image is returned to the caller, who has to release it.
TImageData MakeFloat(int32_t W, int32_t H, const std::vector<TRgb>& Pixels) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, ifR32G32B32F, img));
  float* p = reinterpret_cast<float*>(img.Bits);
  for (size_t i = 0; i < Pixels.size() && i < size_t(W) * size_t(H); ++i) {
    p[3 * i] = Pixels[i].B;
    p[3 * i + 1] = Pixels[i].G;
    p[3 * i + 2] = Pixels[i].R;
  }
  return img;
}

// The exact text the saver puts before the pixels. Its length also tells the saving tests where
// the pixel data begins, so a change in the saver's header has to be repeated here.
const std::string SavedHeader(int32_t W, int32_t H) {
  return "#?RADIANCE\n#Made with Morlith Imaging Library\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(H) +
         " +X " + std::to_string(W) + "\n";
}

// ---------------------------------------------------------------------------
// Files written by ImageMagick against ImageMagick's own decode. It scales
// mantissas by 1/256 where this engine scales by 1/255.

struct THdrReference {
  std::string File;
  int32_t Width = 0, Height = 0;
  // "rle" when the rows are run-length coded; another word means flat pixels.
  std::string Coding;
};

// Each line of the list holds a file name, a size such as 16x8 and the coding. If the list can't
// be opened the result is empty and no reference test is created.
std::vector<THdrReference> ReadHdrReferences() {
  std::vector<THdrReference> out;
  std::ifstream in(DataDir("hdr") + "/reference.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    THdrReference r;
    std::string size;
    // Skips blank lines and lines with fewer than three fields.
    if (!(s >> r.File >> size >> r.Coding)) continue;
    std::sscanf(size.c_str(), "%dx%d", &r.Width, &r.Height);
    out.push_back(r);
  }
  return out;
}

class HdrReference : public testing::TestWithParam<THdrReference> {};

TEST_P(HdrReference, MatchesImageMagickWithinQuantisation) {
  const THdrReference& r = GetParam();
  const Bytes file = ReadFile(DataDir("hdr") + "/good/" + r.File + ".hdr");
  const Bytes ref = ReadFile(DataDir("hdr") + "/good/" + r.File + ".rgb16");
  TLoad l;
  Load(file, l);
  ASSERT_TRUE(l.Ok) << l.Error;
  ASSERT_EQ(l.Image.Format, ifR32G32B32F);
  ASSERT_EQ(l.Image.Width, r.Width);
  ASSERT_EQ(l.Image.Height, r.Height);
  // Six bytes a pixel: three samples of 16 bits each.
  ASSERT_EQ(ref.size(), size_t(r.Width) * size_t(r.Height) * 6);
  const std::string res = "+X " + std::to_string(r.Width) + "\n";
  // The resolution line is the last of the header, so the byte after it is the first of the pixel
  // data.
  const size_t body = std::string(file.begin(), file.end()).find(res) + res.size();
  ASSERT_LT(body + 1, file.size());
  // Proves that the fixture really uses the coding the list claims, in both directions: a coded
  // row opens with the bytes 2, 2, and a flat file must not.
  EXPECT_EQ(r.Coding == "rle", file[body] == 2 && file[body + 1] == 2);
  for (int32_t y = 0; y < r.Height; ++y)
    for (int32_t x = 0; x < r.Width; ++x) {
      const TRgb p = At(l.Image, x, y);
      const float ours[3] = {p.R, p.G, p.B};
      for (int k = 0; k < 3; ++k) {
        // Byte offset of the sample: pixel index times three channels plus the channel, times two
        // bytes. The high byte comes first.
        const size_t at = ((size_t(y) * size_t(r.Width) + size_t(x)) * 3 + size_t(k)) * 2;
        const double theirs = ((ref[at] << 8) | ref[at + 1]) / 65535.0;
        // Mantissa 128 with exponent 128 loads here as 128/255; times 255/256 that is 0.5, which
        // is what the reference holds. The tolerance is just over half a 16-bit step, enough for
        // the reference's own rounding.
        EXPECT_NEAR(ours[k] * 255.0 / 256.0, theirs, 0.6 / 65535) << r.File << " at " << x << "," << y << " ch " << k;
      }
    }
  // ImageMagick writes the gamma of its sRGB-encoded source into the header.
  EXPECT_NEAR(std::get<double>(GlobalMetadata().GetMetaItem("Gamma")), 0.454545, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HdrReference, testing::ValuesIn(ReadHdrReferences()),
                         [](const testing::TestParamInfo<THdrReference>& i) {
                           // Test names may hold only letters, digits and underscores, so im-rle
                           // becomes im_rle. Two files differing only in punctuation would get the
                           // same name and clash.
                           std::string n = i.param.File;
                           for (char& c : n)
                             if (!isalnum(uint8_t(c))) c = '_';
                           return n;
                         });

// ---------------------------------------------------------------------------
// Loading

TEST(HdrLoad, RgbeToFloat) {
  TLoad l;
  // Exponent 129 gives a factor of 2^(129 - 128) = 2 for the first pixel. The second has large
  // mantissas but exponent 0.
  Load(Concat(StandardHeader + "-Y 1 +X 2\n", {128, 64, 0, 129, 200, 100, 50, 0}), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  TRgb p = At(l.Image, 0, 0);
  EXPECT_FLOAT_EQ(p.R, 2.0f * 128 / 255);
  EXPECT_FLOAT_EQ(p.G, 2.0f * 64 / 255);
  EXPECT_EQ(p.B, 0.0f);
  p = At(l.Image, 1, 0);  // exponent 0: black whatever the mantissas
  EXPECT_EQ(p.R, 0.0f);
  EXPECT_EQ(p.G, 0.0f);
  EXPECT_EQ(p.B, 0.0f);
}

struct TOrientationCase {
  const char* Resolution;
  // Source pixel index (row-major as stored) expected at each displayed place.
  int Expected[6];
};

class HdrOrientation : public testing::TestWithParam<TOrientationCase> {};

// Each stored pixel has its own red value, 10 to 60, so the red found at a displayed place tells
// which source pixel landed there. With "+Y 2 +X 3", place 0 expects source 3, whose red is 40.
TEST_P(HdrOrientation, ResolutionSignsFlipAndMirror) {
  const TOrientationCase& c = GetParam();
  Bytes data;
  for (int i = 0; i < 6; ++i) data.insert(data.end(), {uint8_t(10 * (i + 1)), 0, 0, 128});
  TLoad l;
  Load(Concat(StandardHeader + c.Resolution + "\n", data), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  // The number after X is the width and the one after Y the height, whichever axis is named first.
  ASSERT_EQ(l.Image.Width, 3);
  ASSERT_EQ(l.Image.Height, 2);
  for (int i = 0; i < 6; ++i)
    EXPECT_FLOAT_EQ(At(l.Image, i % 3, i / 3).R, Expected(10 * (c.Expected[i] + 1), 128)) << "place " << i;
}

// For "+X 3 -Y 2" the stored pairs 0 1, 2 3 and 4 5 are the columns from left to right, each
// starting at the bottom. The top row is therefore 1, 3, 5 and the bottom row 0, 2, 4.
INSTANTIATE_TEST_SUITE_P(Signs, HdrOrientation,
                         testing::Values(TOrientationCase{"-Y 2 +X 3", {0, 1, 2, 3, 4, 5}},
                                         TOrientationCase{"+Y 2 +X 3", {3, 4, 5, 0, 1, 2}},
                                         TOrientationCase{"-Y 2 -X 3", {2, 1, 0, 5, 4, 3}},
                                         TOrientationCase{"+Y 2 -X 3", {5, 4, 3, 2, 1, 0}},
                                         // X first: the scanlines are columns, "-Y" ones
                                         // written from the bottom up as other readers take them.
                                         TOrientationCase{"+X 3 -Y 2", {1, 3, 5, 0, 2, 4}},
                                         TOrientationCase{"+X 3 +Y 2", {0, 2, 4, 1, 3, 5}},
                                         TOrientationCase{"-X 3 -Y 2", {5, 3, 1, 4, 2, 0}},
                                         TOrientationCase{"-X 3 +Y 2", {4, 2, 0, 5, 3, 1}}));

TEST(HdrLoad, RowCodingDependsOnWidth) {
  // Width 7: the bytes 2, 2, 0, 7 are a pixel, not a row header.
  Bytes flat = {2, 2, 0, 7};
  // Six more flat pixels follow, making the 28 bytes that seven pixels need.
  for (int i = 1; i < 7; ++i) flat.insert(flat.end(), {uint8_t(i), 0, 0, 128});
  TLoad a;
  Load(Concat(StandardHeader + "-Y 1 +X 7\n", flat), a);
  ASSERT_TRUE(a.Ok) << a.Error;
  // Exponent 7 scales by 2^-121, so the result is tiny but not zero. Taking these bytes for a row
  // header would lose the pixel.
  EXPECT_FLOAT_EQ(At(a.Image, 0, 0).R, Expected(2, 7));
  EXPECT_FLOAT_EQ(At(a.Image, 0, 0).G, Expected(2, 7));
  EXPECT_FLOAT_EQ(At(a.Image, 6, 0).R, Expected(6, 128));

  // Width 8: run-length coded, with literals, runs and a run reaching past
  // the row, which is cut at the row's end.
  Bytes rle = {2, 2, 0, 8,
               3, 10, 20, 30, 133, 40,  // red: three literals, a run of five
               136, 7,                  // green: a run of eight
               200, 9,                  // blue: a run of 72, cut to eight
               8, 128, 128, 128, 128, 129, 129, 129, 129};
  TLoad b;
  Load(Concat(StandardHeader + "-Y 1 +X 8\n", rle), b);
  ASSERT_TRUE(b.Ok) << b.Error;
  // A count above 128 is a run of count - 128, so 133 repeats 40 five times; a count up to 128
  // announces that many literal bytes.
  const float reds[8] = {10, 20, 30, 40, 40, 40, 40, 40};
  for (int x = 0; x < 8; ++x) {
    // The exponent channel is eight literals, four of 128 and four of 129, so the right half of
    // the row is scaled by two.
    const int e = x < 4 ? 128 : 129;
    EXPECT_FLOAT_EQ(At(b.Image, x, 0).R, Expected(int(reds[x]), e)) << x;
    EXPECT_FLOAT_EQ(At(b.Image, x, 0).G, Expected(7, e)) << x;
    EXPECT_FLOAT_EQ(At(b.Image, x, 0).B, Expected(9, e)) << x;
  }
}

// 10 and 13 are also the codes of line feed and carriage return. The loader must stop after the
// one line end that closes the resolution line; swallowing more would shift every following byte.
TEST(HdrLoad, FlatDataMayStartWithALineFeed) {
  TLoad l;
  Load(Concat(StandardHeader + "-Y 1 +X 2\r\n", {10, 13, 10, 128, 13, 10, 13, 128}), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  EXPECT_FLOAT_EQ(At(l.Image, 0, 0).R, Expected(10, 128));
  EXPECT_FLOAT_EQ(At(l.Image, 0, 0).G, Expected(13, 128));
  EXPECT_FLOAT_EQ(At(l.Image, 1, 0).R, Expected(13, 128));
}

struct THeaderCase {
  const char* Name;
  std::string Header;
  const char* Error;  // null: loads
};

class HdrHeader : public testing::TestWithParam<THeaderCase> {};

// The same single flat pixel follows each header, so only the header text decides the outcome.
// Failures must contain the expected message, since a load that fails for another reason would
// prove nothing.
TEST_P(HdrHeader, ParsesOrFailsWithItsMessage) {
  const THeaderCase& c = GetParam();
  TLoad l;
  Load(Concat(c.Header, {1, 2, 3, 128}), l);
  if (!c.Error) {
    EXPECT_TRUE(l.Ok) << l.Error;
    EXPECT_EQ(l.Image.Width, 1);
  } else {
    EXPECT_FALSE(l.Ok);
    EXPECT_NE(l.Error.find(c.Error), std::string::npos) << l.Error;
  }
}

std::string Lines(int Count, const std::string& Line) {
  std::string s;
  for (int i = 0; i < Count; ++i) s += Line + "\n";
  return s;
}

const char* const BadHeader = "Bad HDR/RGBE header format.";

// The line limits are tested on both sides. The signature, 14 comments and the resolution make 16
// lines and load, while 15 comments make 17 and fail. The longest accepted line is "#" plus 1022
// characters, 1023 before its line feed; one more is refused. The format line and the blank line
// may both be absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, HdrHeader,
    testing::Values(
        THeaderCase{"Rgbe", "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n", nullptr},
        THeaderCase{"NoFormatLine", "#?RADIANCE\n-Y 1 +X 1\n", nullptr},
        THeaderCase{"LowerCaseKeys", "#?RADIANCE\nformat=32-bit_rle_rgbe\n\n-y 1 +x 1\n", nullptr},
        THeaderCase{"CrLf", "#?RADIANCE\r\nFORMAT=32-bit_rle_rgbe\r\n\r\n-Y 1 +X 1\r\n", nullptr},
        THeaderCase{"Xyz", "#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n", "XYZ color space not supported."},
        THeaderCase{"OtherFormat", "#?RADIANCE\nFORMAT=32-bit_rle_rgb\n\n-Y 1 +X 1\n", BadHeader},
        THeaderCase{"SixteenthLineResolves", "#?RADIANCE\n" + Lines(14, "#c") + "-Y 1 +X 1\n", nullptr},
        THeaderCase{"SeventeenthLineTooLate", "#?RADIANCE\n" + Lines(15, "#c") + "-Y 1 +X 1\n", BadHeader},
        THeaderCase{"LongestLine", "#?RADIANCE\n#" + std::string(1022, 'x') + "\n-Y 1 +X 1\n", nullptr},
        THeaderCase{"LineTooLong", "#?RADIANCE\n#" + std::string(1023, 'x') + "\n-Y 1 +X 1\n", BadHeader},
        THeaderCase{"NotAnInteger", "#?RADIANCE\n-Y 1.5 +X 1\n", BadHeader},
        THeaderCase{"OneAxisTwice", "#?RADIANCE\n-Y 1 +Y 1\n", BadHeader}),
    [](const testing::TestParamInfo<THeaderCase>& i) { return std::string(i.param.Name); });

// The resolution is complete except for its line feed, and a header line counts only once it is
// terminated.
TEST(HdrHeader, CutOffLineFails) {
  TLoad l;
  Load(Concat("#?RADIANCE\n-Y 1 +X 1", {}), l);
  EXPECT_FALSE(l.Ok);
  EXPECT_NE(l.Error.find(BadHeader), std::string::npos) << l.Error;
}

TEST(HdrHeader, ContentTest) {
  auto detect = [](const std::string& Text) {
    TMemoryStream s(Bytes(Text.begin(), Text.end()));
    return DetectStreamFormat(s);
  };
  EXPECT_EQ(detect("#?RADIANCE\n"), "hdr");
  EXPECT_EQ(detect("#?RGBE\nxxxx"), "hdr");
  // One letter short of the signature. The next text is as long as the accepted ones, so there the
  // content and not the length is what rules it out.
  EXPECT_EQ(detect("#?RADIANC"), "");
  EXPECT_EQ(detect("#?RGB\nxxxxx"), "");
}

TEST(HdrHeader, GammaAndExposureGoIntoMetadata) {
  TLoad l;
  // Keys match in any letter case and blanks around the number are ignored.
  Load(Concat("#?RADIANCE\nGAMMA=2.2\nExposure=   0.5  \nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n", {1, 1, 1, 128}), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  EXPECT_DOUBLE_EQ(std::get<double>(GlobalMetadata().GetMetaItem("Gamma")), 2.2);
  EXPECT_DOUBLE_EQ(std::get<double>(GlobalMetadata().GetMetaItem("Exposure")), 0.5);

  // An unreadable value doesn't fail the load. The null also shows that the 2.2 from the load
  // above doesn't linger in the shared metadata.
  TLoad m;
  Load(Concat("#?RADIANCE\nGamma=bright\n-Y 1 +X 1\n", {1, 1, 1, 128}), m);
  ASSERT_TRUE(m.Ok) << m.Error;
  EXPECT_TRUE(MetaIsNull(GlobalMetadata().GetMetaItem("Gamma")));
}

// ---------------------------------------------------------------------------
// Bad input

TEST(HdrBad, ScanlineWidthMustMatch) {
  // The first row is complete: its header says 8 and four runs of eight fill its channels. The
  // second row's header says 9.
  Bytes rows = {2, 2, 0, 8, 136, 1, 136, 1, 136, 1, 136, 128, 2, 2, 0, 9, 136, 1};
  // Padding, so that the load fails on the width and not because the input ends too soon.
  rows.resize(rows.size() + 16, 1);
  TLoad l;
  Load(Concat(StandardHeader + "-Y 2 +X 8\n", rows), l);
  EXPECT_FALSE(l.Ok);
  EXPECT_NE(l.Error.find("Wrong scanline width."), std::string::npos) << l.Error;
}

// A count of 0 consumes a byte but yields no pixels, so only the end of the input can stop the
// decoder. Running out of data in this way still counts as a successful load.
TEST(HdrBad, ZeroCountsRunToTheEndOfInput) {
  Bytes rows = {2, 2, 0, 8, 136, 50, 0};
  // The zeros begin in the green channel, which never fills, so no exponent is ever reached. That
  // is why the red bytes of 50 don't show up in the picture.
  rows.resize(rows.size() + 4000, 0);
  TLoad l;
  Load(Concat(StandardHeader + "-Y 2 +X 8\n", rows), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  // The first channel was read; the rest of the picture stays black.
  EXPECT_EQ(At(l.Image, 0, 0).R, 0.0f);
  EXPECT_EQ(At(l.Image, 7, 1).G, 0.0f);
}

// 64 bytes of pixel data can't fill the large sizes, and a zero side is refused as well. The sixth
// size doesn't fit a 32-bit integer, so it has to fail while the header is parsed, with the
// header's message.
TEST(HdrBad, SizesTheInputCannotHoldAreRefused) {
  for (const char* res : {"-Y 30000 +X 30000", "-Y 40000 +X 40000", "-Y 0 +X 5", "-Y 5 +X 0",
                          "-Y 2147483647 +X 2147483647", "-Y 99999999999 +X 1"}) {
    TLoad l;
    Load(Concat(StandardHeader + res + "\n", Bytes(64, 2)), l);
    EXPECT_FALSE(l.Ok) << res;
    if (std::string(res).find("99999999999") != std::string::npos) {
      EXPECT_NE(l.Error.find(BadHeader), std::string::npos);
    }
  }
}

// Tries every third length from 0 upwards. The outcome isn't asserted because a cut picture may
// load partly or be refused; the test fails only if a load crashes, hangs or throws.
TEST(HdrBad, EveryPrefixLoadsOrFailsCleanly) {
  const Bytes file = ReadFile(DataDir("hdr") + "/good/im-rle.hdr");
  ASSERT_FALSE(file.empty());
  for (size_t n = 0; n < file.size(); n += 3) {
    TLoad l;
    Load(Bytes(file.begin(), file.begin() + ptrdiff_t(n)), l);
  }
}

// ---------------------------------------------------------------------------
// Saving

TEST(HdrSave, HeaderAndRgbeBytes) {
  TImageData img = MakeFloat(1, 1, {{1.0f, 0.5f, 0.25f}});
  TImageGuard guard{img};
  const Bytes out = Save(img);
  const std::string header = SavedHeader(1, 1);
  ASSERT_EQ(out.size(), header.size() + 4);
  EXPECT_EQ(std::string(out.begin(), out.begin() + ptrdiff_t(header.size())), header);
  // The largest channel, 1.0, is 0.5 * 2^1, so the exponent byte is 128 + 1 = 129 and the
  // mantissas are the values times 128: 128, 64 and 32. A row this narrow is written flat, without
  // a row header.
  EXPECT_EQ(Bytes(out.begin() + ptrdiff_t(header.size()), out.end()), (Bytes{128, 64, 32, 129}));
}

struct TRleCase {
  const char* Name;
  Bytes Red;       // red bytes of one row (with green fixed at 192, see below)
  Bytes Expected;  // the red channel as written
};

class HdrRle : public testing::TestWithParam<TRleCase> {};

// Green 0.75 fixes the exponent at 128 and the scale at 256, so red r / 256
// is written as the byte r.
TEST_P(HdrRle, RunLengthEncoder) {
  const TRleCase& c = GetParam();
  const int32_t w = int32_t(c.Red.size());
  std::vector<TRgb> pixels;
  // Red reaches at most 255/256, still below 1, so it can't raise the exponent that green sets.
  for (uint8_t r : c.Red) pixels.push_back({r / 256.0f, 0.75f, 0.0f});
  TImageData img = MakeFloat(w, 1, pixels);
  TImageGuard guard{img};
  const Bytes out = Save(img);
  const size_t start = SavedHeader(w, 1).size();
  // Strictly greater, because green, blue and exponent data follow the red channel.
  ASSERT_GT(out.size(), start + 4 + c.Expected.size());
  // A coded row opens with 2, 2 and its width, high byte first. All the cases are at least 8 wide,
  // as narrower rows aren't coded.
  EXPECT_EQ(Bytes(out.begin() + ptrdiff_t(start), out.begin() + ptrdiff_t(start + 4)),
            (Bytes{2, 2, uint8_t(w >> 8), uint8_t(w)}));
  EXPECT_EQ(Bytes(out.begin() + ptrdiff_t(start + 4), out.begin() + ptrdiff_t(start + 4 + c.Expected.size())),
            c.Expected);

  TLoad l;
  Load(out, l);
  ASSERT_TRUE(l.Ok) << l.Error;
  // Loading the saver's output back shows that the coded channels are readable, not just that red
  // has the expected bytes.
  for (int32_t x = 0; x < w; ++x) EXPECT_FLOAT_EQ(At(l.Image, x, 0).R, Expected(c.Red[size_t(x)], 128)) << x;
}

Bytes Repeat(size_t N, uint8_t V) { return Bytes(N, V); }
// No two neighbours are equal, so the encoder finds no run to use.
Bytes Alternating(size_t N) {
  Bytes b;
  for (size_t i = 0; i < N; ++i) b.push_back(i % 2 ? 10 : 20);
  return b;
}
Bytes Join(std::initializer_list<Bytes> Parts) {
  Bytes out;
  for (const Bytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A literal count stops at 128, so 200 bytes become a block of 128 and one of 72, each preceded by
// its count.
Bytes LiteralBlocks() {
  const Bytes row = Alternating(200);
  return Join({{128}, Bytes(row.begin(), row.begin() + 128), {72}, Bytes(row.begin() + 128, row.end())});
}

// Run counts are 128 plus the length: ten equal bytes give 138, and 130 give 255 for 127 and then
// 131 for the last three. A pair directly before a long run is coded as a run of its own (130, 5),
// but a pair at the end of a row stays among the literals.
const std::vector<TRleCase> RleCases = {
    {"TenEqual", Repeat(10, 77), {138, 77}},
    {"ShortRunBeforeLongRun", {5, 5, 7, 7, 7, 7, 7, 9}, {130, 5, 133, 7, 1, 9}},
    {"LiteralsThenRun", {1, 2, 3, 4, 4, 4, 4, 4, 4}, {3, 1, 2, 3, 134, 4}},
    {"RunsStopAt127", Repeat(130, 60), {255, 60, 131, 60}},
    {"LiteralBlocksOf128", Alternating(200), LiteralBlocks()},
    {"TrailingShortRunIsLiteral", {1, 2, 3, 4, 5, 6, 7, 7}, {8, 1, 2, 3, 4, 5, 6, 7, 7}},
};

INSTANTIATE_TEST_SUITE_P(Cases, HdrRle, testing::ValuesIn(RleCases),
                         [](const testing::TestParamInfo<TRleCase>& i) { return std::string(i.param.Name); });

TEST(HdrSave, RoundTripWithinRgbePrecision) {
  // The widths cover each way of writing a row: 3 is too narrow for run-length coding, 8 is the
  // narrowest coded row, 40 an ordinary one, and 40000 lies beyond the 32767 the format can code.
  for (int32_t w : {3, 8, 40, 40000}) {
    std::vector<TRgb> pixels;
    for (int32_t i = 0; i < w * 2; ++i)
      pixels.push_back({float(i % 17) * 0.37f + 0.01f, float(i % 5) * 3.1f, i % 9 == 0 ? 0.0f : 1000.0f / (i + 1)});
    TImageData img = MakeFloat(w, 2, pixels);
    TImageGuard guard{img};
    TLoad l;
    Load(Save(img), l);
    ASSERT_TRUE(l.Ok) << l.Error;
    ASSERT_EQ(l.Image.Width, w);
    for (int32_t i = 0; i < w * 2; ++i) {
      const TRgb a = pixels[size_t(i)];
      const TRgb b = At(l.Image, i % w, i / w);
      // All three channels share the exponent of the largest, so the error grows with m and a
      // small channel beside a large one loses precision. One mantissa step is at most m / 128;
      // rounding to the nearest is off by at most m / 256, within the m / 200 allowed.
      const float m = std::max({a.R, a.G, a.B});
      // Written with scale 256, read back with 255.
      EXPECT_NEAR(b.R * 255 / 256, a.R, m / 200) << w << " " << i;
      EXPECT_NEAR(b.G * 255 / 256, a.G, m / 200) << w << " " << i;
      EXPECT_NEAR(b.B * 255 / 256, a.B, m / 200) << w << " " << i;
    }
  }
}

TEST(HdrSave, OtherFormatsAreConverted) {
  TImageData img;
  InitImage(img);
  ASSERT_TRUE(NewImage(9, 2, ifA8R8G8B8, img));
  TImageGuard guard{img};
  // Fills every byte with a varying pattern that wraps at 256: byte 37 would be 259 and is stored
  // as 3.
  for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t(i * 7);
  TLoad l;
  Load(Save(img), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  // The file has no alpha, so the picture comes back as three floats a pixel and only red, green
  // and blue are compared.
  EXPECT_EQ(l.Image.Format, ifR32G32B32F);
  const TPixel32 src = GetImagePixel32(img, 4, 1);
  const TRgb got = At(l.Image, 4, 1);
  EXPECT_NEAR(got.R * 255 / 256, src.R / 255.0f, 0.01f);
  EXPECT_NEAR(got.G * 255 / 256, src.G / 255.0f, 0.01f);
  EXPECT_NEAR(got.B * 255 / 256, src.B / 255.0f, 0.01f);
}

}  // namespace
