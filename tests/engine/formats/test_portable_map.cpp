/*
 * Feeds small hand-written P1 to P7, PF and Pf inputs through the engine's registry and compares
 * the resulting pixel memory, error text, detected extension and saved bytes with fixed
 * expectations. The table of good inputs drives the decoding test and also supplies the seeds for
 * the truncation and mutation test. The saving tests go the other way, checking exact output as
 * well as loading a saved image back. Save options are shared by the whole process, so a test that
 * sets them does so between PushOptions and PopOptions.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/gray_float.h"
#include "engine/formats/portable_map.h"
#include "tests/engine/formats/format_test_util.h"

namespace fs = std::filesystem;

namespace {

using namespace formattest;

// A literal passed here turns into a string that ends at its first NUL, so a raster holding zero
// bytes has to be appended with Cat instead.
Bytes B(const std::string& S) { return Bytes(S.begin(), S.end()); }
Bytes Cat(Bytes A, const Bytes& More) {
  A.insert(A.end(), More.begin(), More.end());
  return A;
}

// Copies the host's own float bytes and reverses them on request, which takes a little-endian host
// for granted: 1.5f is 00 00 C0 3F there and 3F C0 00 00 after the swap.
Bytes FloatBytes(std::initializer_list<float> Values, bool BigEndian) {
  Bytes out;
  for (float f : Values) {
    uint8_t b[4];
    std::memcpy(b, &f, 4);
    // The comma joins both swaps into one statement, so the condition governs the two of them.
    if (BigEndian) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

// Loads through the registry, as the application does: detection, then the format.
std::string SaveToText(const std::string& Ext, const TImageData& Image) {
  TMemoryStream s;
  // A failed save is recorded without ending the helper, and the caller then compares whatever
  // bytes the stream holds.
  EXPECT_TRUE(SaveImageToStream(Ext, s, Image)) << Ext;
  return std::string(s.Data().begin(), s.Data().end());
}

// True when ConvertToFormat has its implementation (it is a placeholder
// that throws until then).
bool ConversionAvailable() {
  TImageData img = MakeImage(1, 1, ifGray8, {1});
  bool ok = true;
  try {
    // Only an exception counts as missing; the return value is not looked at. The catch falls
    // through, so the image is freed on both paths.
    ConvertToFormat(img, ifA8R8G8B8);
  } catch (const EImagingError&) {
    ok = false;
  }
  FreeImage(img);
  return ok;
}

// ---------------------------------------------------------------------------
// Loading

struct LoadCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in its table.
  const char* Name;
  Bytes Data;
  TImageFormat Format;
  int32_t Width, Height;
  // Samples are scaled to the full range with the fraction dropped: 7 of 15 gives 7 * 255 / 15 =
  // 119, and 150 of 300 gives 32767, not 32768.
  Bytes Expected;  // the image's memory after loading
};

class PortableMapLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PortableMapLoad, DecodesToTheExpectedPixels) {
  const LoadCase& c = GetParam();
  TImageData img;
  InitImage(img);
  ASSERT_TRUE(LoadBytes(c.Data, img));
  EXPECT_EQ(img.Format, c.Format);
  EXPECT_EQ(img.Width, c.Width);
  EXPECT_EQ(img.Height, c.Height);
  // Compares raw memory, where colours mostly lie blue first and 16-bit samples low byte first.
  // File bytes 1 to 6 of one 16-bit P6 pixel therefore come out as 6, 5, 4, 3, 2, 1.
  EXPECT_EQ(Pixels(img), c.Expected);
  FreeImage(img);
}

// clang-format off
const LoadCase LoadCases[] = {
    {"P5_plain", Cat(B("P5\n4 2\n255\n"), {0, 1, 2, 3, 250, 251, 254, 255}), ifGray8, 4, 2,
     {0, 1, 2, 3, 250, 251, 254, 255}},
    {"P5_maxval15_rescaled", Cat(B("P5\n4 1\n15\n"), {0, 1, 7, 15}), ifGray8, 4, 1, {0, 17, 119, 255}},
    {"P5_maxval300_rescaled_16bit", Cat(B("P5\n2 1\n300\n"), {0x01, 0x2C, 0x00, 0x96}), ifGray16, 2, 1,
     {0xFF, 0xFF, 0xFF, 0x7F}},  // 300 -> 65535, 150 -> 32767
    {"P6_16bit_lf_swapped", Cat(B("P6\n1 1\n65535\n"), {1, 2, 3, 4, 5, 6}), ifR16G16B16, 1, 1,
     {6, 5, 4, 3, 2, 1}},  // blue 0x0506, green 0x0304, red 0x0102
    // 16-bit samples are big-endian whatever line break the header uses.
    {"P6_16bit_crlf_big_endian", Cat(B("P6\r\n1 1\r\n65535\r\n"), {1, 2, 3, 4, 5, 6}), ifR16G16B16, 1, 1,
     {6, 5, 4, 3, 2, 1}},
    {"P6_one_line_header", Cat(B("P6 2 1 255\n"), {10, 20, 30, 40, 50, 60}), ifR8G8B8, 2, 1,
     {30, 20, 10, 60, 50, 40}},
    {"P5_magic_line_comment", Cat(B("P5 # made by hand\n1 1\n255\n"), {7}), ifGray8, 1, 1, {7}},
    {"P6_8bit", Cat(B("P6\n2 1\n255\n"), {10, 20, 30, 40, 50, 60}), ifR8G8B8, 2, 1, {30, 20, 10, 60, 50, 40}},
    {"P6_comments", Cat(B("P6\n# a comment\n2 # inline\n1\n#x\n255\n"), {1, 2, 3, 4, 5, 6}), ifR8G8B8, 2, 1,
     {3, 2, 1, 6, 5, 4}},
    {"P5_raster_starts_with_blanks", Cat(B("P5\n3 1\n255\n"), {'\n', ' ', '\t'}), ifGray8, 3, 1, {10, 32, 9}},
    {"P5_crlf_raster_starts_with_lf", Cat(B("P5\r\n2 1\r\n255\r\n"), {'\n', 5}), ifGray8, 2, 1, {10, 5}},
    {"P4_msb_first_set_is_black", Cat(B("P4\n1 2\n"), {0x80, 0x00}), ifGray8, 1, 2, {0, 255}},
    {"P4_two_bytes_per_row", Cat(B("P4\n10 1\n"), {0xA5, 0xC0}), ifGray8, 10, 1,
     {0, 255, 0, 255, 255, 0, 255, 0, 0, 0}},
    {"P1_ascii", B("P1\n3 1\n1 0\n1"), ifGray8, 3, 1, {0, 255, 0}},
    // Plain bitmap digits need no blanks between them.
    {"P1_ascii_packed_digits", B("P1\n4 1\n10#c\n01"), ifGray8, 4, 1, {0, 255, 255, 0}},
    {"P1_ascii_digits_only", B("P1\n4 2\n01011010"), ifGray8, 4, 2, {255, 0, 255, 0, 0, 255, 0, 255}},
    // A comment may follow the magic number directly.
    {"P5_comment_after_magic", Cat(B("P5#c\n1 1\n255\n"), {7}), ifGray8, 1, 1, {7}},
    {"P6_comment_after_magic", Cat(B("P6#c\n1 1\n255\n"), {1, 2, 3}), ifR8G8B8, 1, 1, {3, 2, 1}},
    {"P2_ascii_long_lines", B("P2\n3 2\n255\n0 1 2\n3    4\r\n5"), ifGray8, 3, 2, {0, 1, 2, 3, 4, 5}},
    {"P2_ascii_16bit", B("P2 \n2 1\n65535\n258 65535"), ifGray16, 2, 1, {2, 1, 255, 255}},
    {"P2_ascii_rescaled", B("P2\n2 1\n3\n1 3"), ifGray8, 2, 1, {85, 255}},
    {"P3_ascii", B("P3\n2 1\n255\n1 2 3 # c\n 4 5 6"), ifR8G8B8, 2, 1, {3, 2, 1, 6, 5, 4}},
    {"P3_ascii_16bit", B("P3\n1 1\n65535\n1 256 65535"), ifR16G16B16, 1, 1, {255, 255, 0, 1, 1, 0}},
    {"PAM_rgb_alpha_lower_case", Cat(B("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE rgb_alpha\nENDHDR\n"),
                                     {1, 2, 3, 4}),
     ifA8R8G8B8, 1, 1, {3, 2, 1, 4}},
    {"PAM_gray_alpha_16", Cat(B("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"),
                              {1, 2, 3, 4}),
     ifA16Gray16, 1, 1, {2, 1, 4, 3}},
    {"PAM_black_and_white", Cat(B("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n"),
                                {0, 1}),
     ifGray8, 2, 1, {0, 255}},
    {"PAM_rgb_maxval_15", Cat(B("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 15\nTUPLTYPE RGB\nENDHDR\n"), {15, 5, 0}),
     ifR8G8B8, 1, 1, {0, 85, 255}},
    {"PF_positive_scale_big_endian", Cat(B("PF\n1 1\n1.0\n"), FloatBytes({1.5f, -2.0f, 0.25f}, true)), ifB32G32R32F,
     1, 1, FloatBytes({1.5f, -2.0f, 0.25f}, false)},
    // Gray float maps show as gray: the value goes to all three channels.
    {"Pf_negative_scale_little_endian", Cat(B("Pf\n2 1\n-1.0\n"), FloatBytes({0.5f, 3.0f}, false)), ifR32G32B32F, 2, 1,
     FloatBytes({0.5f, 0.5f, 0.5f, 3.0f, 3.0f, 3.0f}, false)},
    // Float maps store the bottom row first.
    {"Pf_bottom_row_first", Cat(B("Pf\n1 2\n-1\n"), FloatBytes({1.0f, 2.0f}, false)), ifR32G32B32F, 1, 2,
     FloatBytes({2.0f, 2.0f, 2.0f, 1.0f, 1.0f, 1.0f}, false)},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PortableMapLoad, ::testing::ValuesIn(LoadCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Malformed input: every case ends in a refused load, some with a message.

struct BadCase {
  const char* Name;
  Bytes Data;
  const char* Message;  // expected in the error text; null: the load returns false
};

class PortableMapBad : public ::testing::TestWithParam<BadCase> {};

// There are two ways to refuse: bad numbers in the text and zero sizes raise an engine error,
// while other malformed input just returns false. The Message field picks which of the two a row
// must show, so a change from one to the other fails the test.
TEST_P(PortableMapBad, IsRefusedCleanly) {
  const BadCase& c = GetParam();
  TImageData img;
  InitImage(img);
  if (c.Message) {
    try {
      LoadBytes(c.Data, img);
      // FAIL returns from the test, so the check of Bits below is reached only after a proper
      // refusal.
      FAIL() << "no error raised";
    } catch (const EImagingError& e) {
      // Searches for a part of the text, because the engine wraps the reader's message in a longer
      // one that names the file format.
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  } else {
    EXPECT_FALSE(LoadBytes(c.Data, img));
  }
  // Holds for both ways of refusing: a failed load leaves no pixel block behind, which is why
  // nothing is freed here.
  EXPECT_EQ(img.Bits, nullptr);
}

// clang-format off
const BadCase BadCases[] = {
    {"zero_width", B("P5\n0 1\n255\n\1"), "a picture needs a width and a height of at least one pixel"},
    {"negative_size", B("P6\n-1 -1\n255\n\1\2\3"), nullptr},
    {"truncated_binary_raster", Cat(B("P5\n4 4\n255\n"), {1, 2, 3}), nullptr},
    {"truncated_p4_raster", Cat(B("P4\n16 4\n"), {1, 2, 3}), nullptr},
    {"huge_dimensions_tiny_file", B("P5\n65000 65000\n255\n\1\2\3"), nullptr},
    {"size_beyond_32_bits", B("P6\n2147483647 2147483647\n255\n\1"), nullptr},
    {"truncated_ascii_raster", B("P2\n3 1\n255\n1 2"), nullptr},
    {"pam_height_before_width", B("P7\nHEIGHT 1\nWIDTH 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\1"), nullptr},
    {"pam_depth_does_not_fit", B("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\1\2\3"), nullptr},
    {"pam_unknown_tuple_type", B("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n\1"), nullptr},
    {"pam_keyword_case", B("P7\nwidth 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\1"), nullptr},
    {"pam_missing_endhdr", B("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n\1"), nullptr},
    {"non_numeric_width", B("P5\nab 1\n255\n\1"), "\"ab\" is an invalid integer"},
    {"width_overflows", B("P5\n99999999999 1\n255\n\1"), "\"99999999999\" is an invalid integer"},
    {"header_ends_early", B("P5\n2"), "\"\" is an invalid integer"},
    {"non_numeric_ascii_sample", B("P2\n2 1\n255\n1 x2"), "\"x2\" is an invalid integer"},
    {"maxval_zero", B("P5\n2 1\n0\n\1\2"), "Division by zero"},
    {"maxval_zero_ascii", B("P3\n1 1\n0\n0 0 0"), "Division by zero"},
    {"no_blank_after_magic", B("P632 358888888632!\n"), nullptr},
    {"maxval_negative", B("P5\n2 1\n-255\n\1\2"), nullptr},
    {"maxval_beyond_16_bits", B("P2\n1 1\n65536\n0"), nullptr},
    {"P1_digit_other_than_0_or_1", B("P1\n2 1\n12"), "\"2\" is an invalid integer"},
    {"unknown_magic", B("P9\n1 1\n255\n\1"), nullptr},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PortableMapBad, ::testing::ValuesIn(BadCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Every prefix of every good input, and byte-wise mutations of them, either
// load or are refused with an engine error; the sanitizers catch the rest.
TEST(PortableMap, TruncatedAndMutatedInputsNeverCrash) {
  // Success and an engine error are equally fine. An image that did load must still pass
  // TestImage, and an exception of another type is not caught here and fails the test.
  auto tryLoad = [](const Bytes& Data) {
    TImageData img;
    InitImage(img);
    try {
      if (LoadBytes(Data, img)) {
        EXPECT_TRUE(TestImage(img));
      }
    } catch (const EImagingError&) {
    }
    FreeImage(img);
  };
  // A fixed seed makes each run try the same mutations, so a failure can be repeated. Changing the
  // table or the order of the next() calls changes the mutations that follow.
  uint32_t seed = 7;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  // Bytes that matter to a header parser: digits, blanks, both line breaks, the comment sign, a
  // minus, the magic letter and the two extreme values. Random bytes alone would seldom hit them.
  const uint8_t interesting[] = {'0', '9', ' ', '\n', '\r', '#', '-', 'P', 0, 0xFF};
  for (const LoadCase& c : LoadCases) {
    // Starts with the empty input and stops one byte short of the whole, which the decoding test
    // covers.
    for (size_t n = 0; n < c.Data.size(); ++n) tryLoad(Bytes(c.Data.begin(), c.Data.begin() + n));
    for (int i = 0; i < 200; ++i) {
      Bytes m = c.Data;
      // One to three edits; the count is drawn once, in the loop's initialiser, and not again on
      // each pass.
      for (int k = 0, edits = 1 + int(next() % 3); k < edits; ++k) {
        size_t at = next() % m.size();
        // The shift takes the generator's top byte, because the low bits of such a generator
        // repeat after very few steps.
        m[at] = (next() & 1) ? interesting[next() % sizeof(interesting)] : uint8_t(next() >> 24);
      }
      tryLoad(m);
    }
  }
}

TEST(PortableMap, RefusedLoadReportsTheFormat) {
  TImageData img;
  InitImage(img);
  try {
    LoadBytes(B("P5\n2 1\n0\n\1\2"), img);
    FAIL();
  } catch (const EImagingError& e) {
    // The outer message must name the format and still carry the reader's own text. The zero
    // maximum value in the header is what leads to the division error.
    EXPECT_NE(std::string(e.what()).find("(file format: pgm). Exception Message: Division by zero"), std::string::npos)
        << e.what();
  }
}

// ---------------------------------------------------------------------------
// Registration and detection

TEST(PortableMap, RegisteredInOrderWithTheirFeatures) {
  struct Case {
    const char* Ext;
    const char* Name;
    uint8_t Features;
  } cases[] = {
      {"pbm", "Portable Bit Map", CanLoad},
      {"pgm", "Portable Gray Map", CanLoad | CanSave},
      {"ppm", "Portable Pixel Map", CanLoad | CanSave},
      {"pam", "Portable Arbitrary Map", CanLoad | CanSave},
      {"pfm", "Portable Float Map", CanLoad | CanSave},
  };
  // Starting below any valid index lets the first format pass at index 0.
  int32_t last = -1;
  for (const Case& c : cases) {
    TImageFileFormat* f = FindFormatByExtension(c.Ext);
    ASSERT_NE(f, nullptr) << c.Ext;
    EXPECT_EQ(f->Name, c.Name);
    EXPECT_EQ(f->Features, c.Features) << c.Ext;
    // Stays -1 if the format is not in the list, and then the comparison with last fails, since
    // last is never below -1.
    int32_t index = -1;
    for (int32_t i = 0; i < GetFileFormatCount(); ++i)
      if (GetFileFormatAtIndex(i) == f) index = i;
    // Checks only that the positions rise in table order; other formats may be registered in
    // between.
    EXPECT_GT(index, last) << c.Ext;
    last = index;
  }
  EXPECT_NE(FindFormatByClass<TPAMFileFormat>(), nullptr);
  // Reads the defaults, so this holds only as long as tests that set these options put them back.
  // A value of -1 saves as binary, just like 1.
  EXPECT_EQ(GetOption(ImagingPGMSaveBinary), -1);
  EXPECT_EQ(GetOption(ImagingPPMSaveBinary), -1);
}

TEST(PortableMap, DetectionByContent) {
  // The process id keeps test processes running at the same time from sharing, and then deleting,
  // one directory.
  const std::string dir = fs::temp_directory_path() / ("orvalis_pnm_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& Name, const std::string& Data) {
    // The stream is a temporary, closed at the end of this statement, so the data is on disk
    // before the path is returned for detection.
    std::ofstream(dir + "/" + Name, std::ios::binary) << Data;
    return dir + "/" + Name;
  };
  // The name's format rejects the content: the second pass finds the real one.
  EXPECT_EQ(DetectFileFormat(write("a.pgm", "P6\n1 1\n255\nabc")), "ppm");
  EXPECT_EQ(DetectFileFormat(write("b.ppm", "P6\n1 1\n255\nabc")), "ppm");
  // The magic number must be followed by a blank, so the "x" rules out ppm and no other format
  // claims the content.
  EXPECT_EQ(DetectFileFormat(write("c.ppm", "P6x1 1\n255\nabc")), "");
  // A lone carriage return is enough of a blank after the magic number.
  EXPECT_EQ(DetectFileFormat(write("d.pfm", "Pf\r1 1\n-1\nabcd")), "pfm");
  EXPECT_EQ(DetectFileFormat(write("e.x", "P7\nWIDTH")), "pam");
  EXPECT_EQ(DetectFileFormat(write("f.x", "P4\n")), "pbm");
  // Differs from the previous input only by the missing line feed: two characters without a blank
  // behind them are not recognised.
  EXPECT_EQ(DetectFileFormat(write("g.x", "P4")), "");
  TMemoryStream s(B("P1\t1 1 1"));
  EXPECT_EQ(DetectStreamFormat(s), "pbm");
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Saving

struct RoundTripCase {
  const char* Ext;
  TImageFormat Format;
  int32_t SaveBinary;  // for pgm/ppm
};

class PortableMapRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PortableMapRoundTrip, LoadsBackWhatWasSaved) {
  const RoundTripCase& c = GetParam();
  ASSERT_TRUE(PushOptions());
  SetOption(ImagingPGMSaveBinary, c.SaveBinary);
  SetOption(ImagingPPMSaveBinary, c.SaveBinary);
  const int32_t w = 23, h = 5;  // long enough for ASCII lines to wrap
  TImageData src;
  InitImage(src);
  ASSERT_TRUE(NewImage(w, h, c.Format, src));
  const TFormatDescriptor* d = FindDescriptor(c.Format);
  if (d->IsFloatingPoint) {
    float* f = reinterpret_cast<float*>(src.Bits);
    // Runs from -3 upwards in steps of 0.37, so negative values, fractions and values above 1 must
    // all survive without clamping or rounding.
    for (int32_t i = 0; i < src.Size / 4; ++i) f[i] = float(i) * 0.37f - 3.0f;
  } else {
    // The i / 7 term keeps the pattern from repeating every 256 bytes, as i * 37 alone would, so
    // data moved by 256 bytes does not go unnoticed.
    for (int32_t i = 0; i < src.Size; ++i) src.Bits[i] = uint8_t(i * 37 + i / 7);
  }
  TMemoryStream s;
  ASSERT_TRUE(SaveImageToStream(c.Ext, s, src));
  // Saving leaves the position behind the written data; without the rewind the loader would start
  // at the end.
  s.SetPosition(0);
  TImageData back;
  InitImage(back);
  ASSERT_TRUE(LoadImageFromStream(s, back));
  // A gray float map ("Pf") reads back as three equal channels.
  if (c.Format == ifR32F) {
    // The source is widened to match what the loader returns, so the format and pixel checks below
    // work for this case too.
    ASSERT_TRUE(GrayFloatToRgb(src));
  }
  EXPECT_EQ(back.Format, src.Format);
  EXPECT_EQ(back.Width, w);
  EXPECT_EQ(back.Height, h);
  EXPECT_EQ(Pixels(back), Pixels(src));
  FreeImage(src);
  FreeImage(back);
  ASSERT_TRUE(PopOptions());
}

// clang-format off
const RoundTripCase RoundTripCases[] = {
    {"pgm", ifGray8, -1}, {"pgm", ifGray8, 0}, {"pgm", ifGray16, 1}, {"pgm", ifGray16, 0},
    {"ppm", ifR8G8B8, -1}, {"ppm", ifR8G8B8, 0}, {"ppm", ifR16G16B16, 1}, {"ppm", ifR16G16B16, 0},
    {"pam", ifGray8, 0}, {"pam", ifA8Gray8, 0}, {"pam", ifGray16, 0}, {"pam", ifA16Gray16, 0},
    {"pam", ifR8G8B8, 0}, {"pam", ifA8R8G8B8, 0}, {"pam", ifR16G16B16, 0}, {"pam", ifA16R16G16B16, 0},
    {"pfm", ifR32F, 0}, {"pfm", ifB32G32R32F, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PortableMapRoundTrip, ::testing::ValuesIn(RoundTripCases), [](const auto& Info) {
  // The suffix looks only at whether SaveBinary is zero. Rows with -1 and 1 for the same extension
  // and format would get the same name, which gtest does not allow.
  return std::string(Info.param.Ext) + "_" + GetFormatName(Info.param.Format) + "_" +
         (Info.param.SaveBinary ? "binary" : "ascii");
});

TEST(PortableMapSave, ExactOutput) {
  ASSERT_TRUE(PushOptions());
  SetOption(ImagingPPMSaveBinary, 0);
  TImageData rgb = MakeImage(2, 1, ifR8G8B8, {3, 2, 1, 6, 5, 4});
  // Text output puts width and height on separate lines and leaves a blank after the last sample,
  // which is part of the expected text.
  EXPECT_EQ(SaveToText("ppm", rgb), "P3\n2\n1\n255\n1 2 3 4 5 6 ");
  SetOption(ImagingPPMSaveBinary, 1);
  EXPECT_EQ(SaveToText("ppm", rgb), std::string("P6\n2\n1\n255\n\1\2\3\4\5\6"));

  TImageData argb = MakeImage(1, 1, ifA8R8G8B8, {3, 2, 1, 4});
  EXPECT_EQ(SaveToText("pam", argb),
            std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\1\2\3\4"));
  // In memory 0x34, 0x12 is the sample 0x1234, and both pam and pgm write it high byte first, as
  // 12 34.
  TImageData gray16 = MakeImage(1, 1, ifGray16, {0x34, 0x12});
  EXPECT_EQ(SaveToText("pam", gray16),
            std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\nENDHDR\n\x12\x34"));
  EXPECT_EQ(SaveToText("pgm", gray16), std::string("P5\n1\n1\n65535\n\x12\x34"));

  TImageData r32 = MakeImage(1, 1, ifR32F, FloatBytes({2.5f}, false));
  // The explicit length of 4 is needed because 2.5f contains zero bytes, at which a plain C string
  // would end. The scale of -1 marks the floats as little-endian, so they match memory.
  EXPECT_EQ(SaveToText("pfm", r32), "Pf\n1\n1\n-1\n" + std::string(reinterpret_cast<const char*>(r32.Bits), 4));
  TImageData rgb32 = MakeImage(1, 1, ifB32G32R32F, FloatBytes({1, 2, 3}, false));
  EXPECT_EQ(SaveToText("pfm", rgb32), "PF\n1\n1\n-1\n" + std::string(reinterpret_cast<const char*>(rgb32.Bits), 12));
  TImageData column = MakeImage(1, 2, ifR32F, FloatBytes({1.0f, 2.0f}, false));
  // The image holds 1.0 above 2.0, and the file must hold 2.0 first, since float maps start with
  // the bottom row.
  const Bytes bottomFirst = FloatBytes({2.0f, 1.0f}, false);
  EXPECT_EQ(SaveToText("pfm", column), "Pf\n1\n2\n-1\n" + std::string(bottomFirst.begin(), bottomFirst.end()));

  // PBM is load-only.
  TMemoryStream s;
  EXPECT_FALSE(SaveImageToStream("pbm", s, rgb));
  // The refusal must come before anything is written, so the stream stays empty.
  EXPECT_EQ(s.Size(), 0);

  for (TImageData* img : {&rgb, &argb, &gray16, &r32, &rgb32, &column}) FreeImage(*img);
  ASSERT_TRUE(PopOptions());
}

TEST(PortableMapSave, AsciiLinesBreakAfterSixtyFiveCharacters) {
  ASSERT_TRUE(PushOptions());
  SetOption(ImagingPGMSaveBinary, 0);
  TImageData img = MakeImage(40, 1, ifGray8, Bytes(40, 100));
  std::string line;
  // Each sample takes four characters. Sixteen make 64, still within the limit, and the
  // seventeenth brings the line to 68 and ends it. On the next line the line feed counts as one,
  // so sixteen samples make exactly 65, which does not break yet, and the seventeenth does. That
  // leaves 40 - 17 - 17 = 6 for the last line.
  for (int i = 0; i < 17; ++i) line += "100 ";
  std::string last;
  for (int i = 0; i < 6; ++i) last += "100 ";
  // The first line ends after 68 characters; later ones carry the counted line feed.
  EXPECT_EQ(SaveToText("pgm", img), "P2\n40\n1\n255\n" + line + "\n" + line + "\n" + last);
  FreeImage(img);
  ASSERT_TRUE(PopOptions());
}

TEST(PortableMapSave, ConvertsUnsupportedFormats) {
  if (!ConversionAvailable()) GTEST_SKIP() << "ConvertToFormat is not implemented yet";
  struct Case {
    const char* Ext;
    TImageFormat Source;
    // The format after saving and loading again, which can differ from both the source and the
    // format written: a gray float map loads as three channels.
    TImageFormat Loaded;
    const char* HeaderStart;
  } cases[] = {
      {"pfm", ifIndex8, ifB32G32R32F, "PF\n"},
      {"pfm", ifGray8, ifR32G32B32F, "Pf\n"},  // written gray, read back as gray in three channels
      {"pgm", ifA8R8G8B8, ifGray8, "P5\n"},
      {"pgm", ifA16R16G16B16, ifGray16, "P5\n"},
      {"pgm", ifR32F, ifGray16, "P5\n"},
      {"ppm", ifGray16, ifR16G16B16, "P6\n"},
      {"ppm", ifA8Gray8, ifR8G8B8, "P6\n"},
      {"pam", ifIndex8, ifA8R8G8B8, "P7\n"},
      {"pam", ifR32F, ifR16G16B16, "P7\n"},
      {"pam", ifGray32, ifGray16, "P7\n"},
      {"pam", ifX8R8G8B8, ifR8G8B8, "P7\n"},
  };
  for (const Case& c : cases) {
    TImageData src;
    InitImage(src);
    ASSERT_TRUE(NewImage(3, 2, c.Source, src));
    std::string text = SaveToText(c.Ext, src);
    // rfind with position 0 tests whether the text begins with HeaderStart. This tells "PF" from
    // "Pf", which the loaded image alone would show only by its channel order.
    EXPECT_EQ(text.rfind(c.HeaderStart, 0), 0u) << c.Ext << " " << GetFormatName(c.Source);
    TImageData back;
    InitImage(back);
    // The text is already a std::string here, so B keeps zero bytes in the raster.
    ASSERT_TRUE(LoadBytes(B(text), back)) << c.Ext << " " << GetFormatName(c.Source);
    EXPECT_EQ(back.Format, c.Loaded) << c.Ext << " " << GetFormatName(c.Source);
    FreeImage(src);
    FreeImage(back);
  }
}

}  // namespace
