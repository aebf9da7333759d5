// The second engine's PNG reader and writer: chunk checks and their texts,
// the APNG frame list, the writer's settings, and pixels against the image
// engine's own decoding of the PNG suite.
#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "engine/conversion.h"
#include "engine/file_format.h"
#include "raster2/raster_png.h"
#include "tests/raster2/raster_test_util.h"

using namespace rastertest;

namespace {

// Appends the most significant byte first, as PNG stores its integers: shifts of 24, 16, 8 and 0
// turn 300 into 0, 0, 1, 44.
void PutBE32(Bytes& B, uint32_t V) {
  for (int s = 24; s >= 0; s -= 8) B.push_back(uint8_t(V >> s));
}

// A PNG stream built chunk by chunk, CRCs computed unless told otherwise.
struct TPngBuilder {
  Bytes Data = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The length field counts the body alone, while the CRC covers type and body. Returning the
  // builder lets a test chain chunks in file order, and nothing here enforces that order, so wrong
  // sequences can be built on purpose.
  TPngBuilder& Chunk(const char* Type, const Bytes& Body, bool BadCrc = false) {
    PutBE32(Data, uint32_t(Body.size()));
    // Type and body are joined first so that a single crc32 call covers both. Type has to supply
    // at least four characters, because exactly four are copied.
    Bytes typed(Type, Type + 4);
    typed.insert(typed.end(), Body.begin(), Body.end());
    Data.insert(Data.end(), typed.begin(), typed.end());
    // Flipping the lowest bit guarantees a mismatch with the true CRC whatever the chunk holds.
    PutBE32(Data, uint32_t(crc32(0, typed.data(), uInt(typed.size()))) ^ (BadCrc ? 1u : 0u));
    return *this;
  }
  TPngBuilder& Ihdr(uint32_t W, uint32_t H, uint8_t ColorType = 2) {
    Bytes b;
    PutBE32(b, W);
    PutBE32(b, H);
    // Bit depth 8, then the colour type (2 is RGB, 3 is palette), then zeros for compression,
    // filter and interlace. With the two sizes this makes the 13 bytes an IHDR must have.
    b.insert(b.end(), {8, ColorType, 0, 0, 0});
    return Chunk("IHDR", b);
  }
  // Rows of W RGB pixels (or W palette indices), filter 0, all bytes Value.
  TPngBuilder& Idat(uint32_t W, uint32_t H, uint8_t Value, int Channels = 3, bool BadCrc = false) {
    return Chunk("IDAT", Deflated(W, H, Value, Channels), BadCrc);
  }
  TPngBuilder& Actl(uint32_t Frames, uint32_t Loops) {
    Bytes b;
    PutBE32(b, Frames);
    PutBE32(b, Loops);
    return Chunk("acTL", b);
  }
  // Five 32-bit fields and six single bytes give the 26 bytes of a frame control chunk. The tail
  // is a delay numerator of 1, the denominator Den, dispose operation 1 and blend operation 0.
  // Sequence numbers are the caller's business, and fcTL and fdAT chunks draw on one common count.
  TPngBuilder& Fctl(uint32_t Seq, uint32_t W, uint32_t H, uint32_t X = 0, uint32_t Y = 0, uint16_t Den = 10) {
    Bytes b;
    for (uint32_t v : {Seq, W, H, X, Y}) PutBE32(b, v);
    b.insert(b.end(), {0, 1, uint8_t(Den >> 8), uint8_t(Den), 1, 0});
    return Chunk("fcTL", b);
  }
  // An fdAT body is a sequence number followed by the same kind of zlib stream that IDAT holds, so
  // the number has to go in before the deflated rows.
  TPngBuilder& Fdat(uint32_t Seq, uint32_t W, uint32_t H, uint8_t Value) {
    Bytes b;
    PutBE32(b, Seq);
    const Bytes z = Deflated(W, H, Value, 3);
    b.insert(b.end(), z.begin(), z.end());
    return Chunk("fdAT", b);
  }
  TPngBuilder& End() { return Chunk("IEND", {}); }

  // Each row starts with its filter byte, so a 2x2 RGB picture is 2 * (1 + 6) = 14 bytes before
  // compression.
  static Bytes Deflated(uint32_t W, uint32_t H, uint8_t Value, int Channels) {
    Bytes raw;
    for (uint32_t y = 0; y < H; ++y) {
      raw.push_back(0);
      raw.insert(raw.end(), size_t(W) * size_t(Channels), Value);
    }
    // compressBound gives the worst-case size for the buffer. compress then overwrites size with
    // the length really used, and the resize cuts off the unused tail, which would otherwise end
    // up inside the chunk.
    uLongf size = compressBound(uLong(raw.size()));
    Bytes z(size);
    compress(z.data(), &size, raw.data(), uLong(raw.size()));
    z.resize(size);
    return z;
  }
};

// Turns the outcome of a read into a string: the exception's text on failure, an empty string on
// success. That lets one comparison cover both cases.
std::string ReadError(const Bytes& Data, TRasterReaderPNG* Into = nullptr) {
  TRasterReaderPNG local;
  TRasterReaderPNG& reader = Into ? *Into : local;
  TMemoryStream s(Data);
  TRasterBitmap b;
  try {
    reader.ImageRead(s, b);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Setup runs on a fresh writer before the image is written. An empty function tests false, so
// leaving it out writes with the writer's own defaults.
Bytes Written(const TRasterBitmap& B, const std::function<void(TRasterWriterPNG&)>& Setup = {}) {
  TRasterWriterPNG w;
  if (Setup) Setup(w);
  TMemoryStream s;
  w.ImageWrite(s, B);
  return s.Data();
}

// Exceptions are not caught here, so a failed read fails the calling test. Pass Into to look at
// the reader's frame list and counters after the read.
TRasterBitmap ReadBack(const Bytes& Data, TRasterReaderPNG* Into = nullptr) {
  TRasterReaderPNG local;
  TMemoryStream s(Data);
  TRasterBitmap b;
  (Into ? *Into : local).ImageRead(s, b);
  return b;
}

}  // namespace

// Make is a function, so a case's stream is built when its test runs. Message is compared as a
// whole, punctuation included.
struct TErrorCase {
  const char* Label;
  std::function<Bytes()> Make;
  const char* Message;
};

class PngErrorTest : public ::testing::TestWithParam<TErrorCase> {};

// A stream that reads without error yields an empty string, which matches none of the messages, so
// an accepted bad file fails the test too.
TEST_P(PngErrorTest, FailsWithItsText) {
  EXPECT_EQ(ReadError(GetParam().Make()), GetParam().Message);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, PngErrorTest,
    ::testing::Values(
        TErrorCase{"NotPng", [] { return Bytes(20, 'x'); }, "This is not PNG-data"},
        TErrorCase{"HeaderFirst",
                   [] {
                     // The chunk itself is well formed with a correct CRC, so its place before
                     // IHDR is the sole reason for the error.
                     return TPngBuilder().Chunk("gAMA", {0, 0, 0, 1}).Data;
                   },
                   "Header chunk expected but gAMA found"},
        TErrorCase{"EndsBetweenChunks", [] { return TPngBuilder().Ihdr(1, 1).Data; },
                   "Unexpected end of stream when reading next chunk"},
        TErrorCase{"NegativeLength",
                   [] {
                     Bytes b = TPngBuilder().Ihdr(1, 1).Data;
                     // The length 0x80000000 is one more than the largest PNG allows, 2^31 - 1,
                     // and would be negative as a signed number. The bytes are added by hand
                     // because Chunk writes the true body size.
                     b.insert(b.end(), {0x80, 0, 0, 0, 'I', 'D', 'A', 'T'});
                     return b;
                   },
                   "Length exceed maximum for IDAT chunk"},
        TErrorCase{"LengthPastEnd",
                   [] {
                     Bytes b = TPngBuilder().Ihdr(1, 1).Data;
                     // Declares 0x1000 = 4096 bytes but supplies three. The length is within the
                     // format's limit, so this reaches the check against the stream's size and not
                     // the one above.
                     b.insert(b.end(), {0, 0, 0x10, 0, 'I', 'D', 'A', 'T', 1, 2, 3});
                     return b;
                   },
                   "Length exceeds stream length for IDAT chunk"},
        TErrorCase{"CrcOnImageData", [] { return TPngBuilder().Ihdr(2, 2).Idat(2, 2, 9, 3, true).End().Data; },
                   "CRC check failed for IDAT chunk"},
        TErrorCase{"UnknownCritical", [] { return TPngBuilder().Ihdr(1, 1).Chunk("ABCD", {}).Data; },
                   "Critical chunk ABCD not recognized"},
        TErrorCase{"SecondHeader", [] { return TPngBuilder().Ihdr(1, 1).Ihdr(1, 1).Data; }, "Second IHDR chunk found"},
        TErrorCase{"ShortHeader", [] { return TPngBuilder().Chunk("IHDR", Bytes(12, 1)).Data; },
                   "Invalid length for IHDR chunk"},
        TErrorCase{"SecondPalette",
                   [] {
                     return TPngBuilder().Ihdr(1, 1, 3).Chunk("PLTE", {1, 2, 3}).Chunk("PLTE", {1, 2, 3}).Data;
                   },
                   "Palette specified multiple times"},
        TErrorCase{"AlphaPastPalette",
                   [] {
                     // Three palette bytes make one colour, so the second alpha value has no entry
                     // to belong to.
                     return TPngBuilder().Ihdr(1, 1, 3).Chunk("PLTE", {1, 2, 3}).Chunk("tRNS", {1, 2}).Data;
                   },
                   "To much alpha values for palette"},
        TErrorCase{"NoImageData", [] { return TPngBuilder().Ihdr(1, 1).End().Data; }, "Missing image data"},
        TErrorCase{"ZeroFrames", [] { return TPngBuilder().Ihdr(1, 1).Actl(0, 0).Data; }, "Invalid frame count"},
        TErrorCase{"NegativeLoops", [] { return TPngBuilder().Ihdr(1, 1).Actl(1, 0x80000000u).Data; },
                   "Invalid loop count"},
        TErrorCase{"TooManyFrames", [] { return TPngBuilder().Ihdr(2, 2).Actl(1, 0).Fctl(0, 2, 2).Fctl(1, 2, 2).Data; },
                   "Actual frame count exceed defined count"},
        TErrorCase{"DataWithoutControl", [] { return TPngBuilder().Ihdr(2, 2).Actl(1, 0).Fdat(0, 2, 2, 1).Data; },
                   "Missing Frame Control chunk"},
        TErrorCase{"MainFrameSize",
                   [] { return TPngBuilder().Ihdr(4, 4).Actl(1, 0).Fctl(0, 2, 2).Idat(4, 4, 1).End().Data; },
                   "Main frame must match the image dimensions"},
        TErrorCase{"ShortFrameControl", [] { return TPngBuilder().Ihdr(1, 1).Chunk("fcTL", Bytes(25)).Data; },
                   "Invalid length for fcTL chunk"}),
    [](const ::testing::TestParamInfo<TErrorCase>& I) { return std::string(I.param.Label); });

// A lower-case first letter marks a chunk as ancillary. The tEXt chunk has a wrong CRC and abcD is
// unknown but intact; both are passed over, whereas the same defects in IDAT and ABCD are errors
// in the table above.
TEST(PngReader, SkipsDamagedAncillaryChunksAndUnknownOnes) {
  const Bytes png =
      TPngBuilder().Ihdr(2, 2).Chunk("tEXt", {'a', 0, 'b'}, true).Chunk("abcD", {1}).Idat(2, 2, 77).End().Data;
  EXPECT_EQ(ReadError(png), "");
  // The rows hold RGB without alpha, so the reader has to supply 255.
  EXPECT_EQ(ReadBack(png).Pixel(1, 1), (TRasterPixel{77, 77, 77, 255}));
}

// The 9x9 frame control does not fit the 2x2 image, which would matter in an animation. With no
// acTL before it, the chunk is neither checked against the image nor listed.
TEST(PngReader, FrameControlWithoutAnimationIsIgnored) {
  TRasterReaderPNG reader;
  ReadBack(TPngBuilder().Ihdr(2, 2).Fctl(0, 9, 9).Idat(2, 2, 5).End().Data, &reader);
  EXPECT_EQ(reader.FrameCount, 0u);
  EXPECT_TRUE(reader.Frames.empty());
}

TEST(PngReader, FramesAreListedNotComposed) {
  // Default image first in the animation, then a 1x1 frame at (1, 0).
  TRasterReaderPNG reader;
  // Sequence numbers run through both chunk kinds: 0 and 1 for the two fcTL chunks, then 2 for the
  // fdAT.
  const TRasterBitmap b = ReadBack(TPngBuilder()
                                       .Ihdr(2, 2)
                                       .Actl(2, 3)
                                       .Fctl(0, 2, 2)
                                       .Idat(2, 2, 10)
                                       .Fctl(1, 1, 1, 1, 0, 0)
                                       .Fdat(2, 1, 1, 200)
                                       .End()
                                       .Data,
                                   &reader);
  EXPECT_EQ(b.Pixel(1, 0).red, 10);  // the default image only
  EXPECT_EQ(reader.FrameCount, 2u);
  EXPECT_EQ(reader.LoopCount, 3u);
  EXPECT_EQ(reader.DefaultImageFrame, 0);
  ASSERT_EQ(reader.Frames.size(), 2u);
  // The default image doubles as frame 0, so that frame must hold a full image's worth of data.
  EXPECT_EQ(reader.Frames[0].Data.size(), reader.ImageDataSize());
  EXPECT_EQ(reader.Frames[1].X, 1);
  EXPECT_EQ(reader.Frames[1].DelayDen, 100);  // 0 in the file
  EXPECT_EQ(reader.Frames[0].DelayDen, 10);
  TRasterBitmap frame;
  // The frame comes back at its own 1x1 size; its offset (1, 0) is reported in the list but not
  // applied to a canvas.
  reader.DecodeFrame(1, frame);
  EXPECT_EQ(frame.Width(), 1);
  EXPECT_EQ(frame.Pixel(0, 0).green, 200);
}

// The IDAT comes before the first fcTL, so the default image is not part of the animation.
// DefaultImageFrame is then -1 and the single listed frame takes its data from the fdAT.
TEST(PngReader, FrameAfterImageDataLeavesTheDefaultImageOut) {
  TRasterReaderPNG reader;
  ReadBack(TPngBuilder().Ihdr(2, 2).Actl(1, 0).Idat(2, 2, 1).Fctl(0, 2, 2).Fdat(1, 2, 2, 2).End().Data, &reader);
  EXPECT_EQ(reader.DefaultImageFrame, -1);
  ASSERT_EQ(reader.Frames.size(), 1u);
  EXPECT_FALSE(reader.Frames[0].Data.empty());
}

TEST(PngReader, MatchesTheImageEnginesDecodingOfTheSuite) {
  const std::string dir = DataPath("png/good");
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  int compared = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The length test must come first: for names such as "." the unsigned size() - 4 would wrap
    // and substr would throw. Files whose names start with "anim" are left out of the comparison.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".png" || name.rfind("anim", 0) == 0) continue;
    TImageData ref;
    InitImage(ref);
    ASSERT_TRUE(LoadImageFromFile(dir + "/" + name, ref)) << name;
    // Bringing the reference to 32-bit ARGB gives it the same four bytes per pixel as the raster
    // bitmap, so rows can be compared as raw memory.
    ASSERT_TRUE(ConvertToFormat(ref, ifA8R8G8B8)) << name;
    TRasterBitmap ours = ReadBack(ReadFile(dir + "/" + name));
    ASSERT_EQ(ours.Width(), ref.Width) << name;
    ASSERT_EQ(ours.Height(), ref.Height) << name;
    // Rows are compared one at a time so that a failure names the row, and so that our side goes
    // through Scanline and does not depend on its line order in memory.
    for (int32_t y = 0; y < ref.Height; ++y)
      ASSERT_EQ(std::memcmp(ours.Scanline(y), ref.Bits + size_t(y) * size_t(ref.Width) * 4, size_t(ref.Width) * 4), 0)
          << name << " row " << y;
    FreeImage(ref);
    ++compared;
  }
  ::closedir(d);
  // Without this floor an empty or wrongly filtered folder would pass with nothing compared.
  EXPECT_GT(compared, 30);
}

// ---------------------------------------------------------------------------
// Writer

TEST(PngWriter, SettingsChooseTheColourTypeAndDepth) {
  const TRasterBitmap opaque = Pattern(4, 3);
  struct TCase {
    std::function<void(TRasterWriterPNG&)> Setup;
    uint8_t Depth, ColorType;
  };
  const TCase cases[] = {
      {[](TRasterWriterPNG&) {}, 8, 6},
      {[](TRasterWriterPNG& W) { W.UseAlpha = false; }, 8, 2},
      {[](TRasterWriterPNG& W) { W.WordSized = true; }, 16, 6},
      {[](TRasterWriterPNG& W) { W.GrayScale = true, W.UseAlpha = false; }, 8, 0},
      {[](TRasterWriterPNG& W) { W.GrayScale = true; }, 8, 4},
      {[](TRasterWriterPNG& W) { W.Indexed = true, W.CompressionLevel = clMax; }, 8, 3},
  };
  for (const TCase& c : cases) {
    const Bytes png = Written(opaque, c.Setup);
    // Depth and colour type sit at fixed offsets because IHDR comes first: 8 signature bytes, 4 of
    // length, 4 of type and 8 for the two sizes make 24.
    EXPECT_EQ(png[24], c.Depth);
    EXPECT_EQ(png[25], c.ColorType);
    // Grey output drops the colours, so a pixel comparison would fail there by design.
    if (c.ColorType != 0 && c.ColorType != 4) {
      EXPECT_TRUE(SamePixels(ReadBack(png), opaque));
    }
  }
}

TEST(PngWriter, IndexedKeepsTranslucencyAndRefusesManyColours) {
  TRasterBitmap b = Pattern(3, 2, 255);
  b.Pixel(0, 0).alpha = 7;
  const Bytes png = Written(b, [](TRasterWriterPNG& W) { W.Indexed = true; });
  // The end of the literal is moved back by one so that its terminating zero is not part of the
  // search.
  EXPECT_NE(std::search(png.begin(), png.end(), std::begin("tRNS"), std::end("tRNS") - 1), png.end());
  EXPECT_TRUE(SamePixels(ReadBack(png), b));
  TRasterBitmap many(300, 1);
  // Green takes over where blue wraps: x = 255 gives (255, 0) and x = 256 gives (0, 1). All 300
  // pixels therefore differ, which is more than the 256 entries a palette can hold.
  for (int32_t x = 0; x < 300; ++x) many.Pixel(x, 0) = TRasterPixel{uint8_t(x), uint8_t(x / 256), 0, 255};
  TMemoryStream s;
  TRasterWriterPNG w;
  w.Indexed = true;
  try {
    w.ImageWrite(s, many);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Too many colors to use indexed PNG color type");
  }
}

TEST(PngWriter, FrameListRoundTrips) {
  const TRasterBitmap main = Pattern(4, 4);
  TRasterWriterPNG w;
  w.Frames.resize(2);
  // This entry needs no Image of its own; its pixels are those of the main bitmap passed to
  // ImageWrite.
  w.Frames[0].IsDefaultImage = true;
  w.Frames[0].DelayNum = 5;
  w.Frames[1].X = 2;
  w.Frames[1].Y = 1;
  w.Frames[1].DisposeOp = 1;
  // Two by three pixels at (2, 1) end exactly at the right and bottom edges of the 4x4 main image.
  // The changed red below sets the frame apart from the plain pattern.
  w.Frames[1].Image = Pattern(2, 3, 255);
  w.Frames[1].Image.Pixel(0, 0).red = 222;
  TMemoryStream s;
  w.ImageWrite(s, main);

  TRasterReaderPNG reader;
  EXPECT_TRUE(SamePixels(ReadBack(s.Data(), &reader), main));
  EXPECT_EQ(reader.FrameCount, 2u);
  EXPECT_EQ(reader.LoopCount, 0u);  // -1 is written as endless
  EXPECT_EQ(reader.DefaultImageFrame, 0);
  ASSERT_EQ(reader.Frames.size(), 2u);
  EXPECT_EQ(reader.Frames[0].SequenceNumber, 0u);
  EXPECT_EQ(reader.Frames[0].DelayNum, 5);
  EXPECT_EQ(reader.Frames[1].SequenceNumber, 1u);  // then 2 for its fdAT
  EXPECT_EQ(reader.Frames[1].DisposeOp, 1);
  TRasterBitmap frame;
  reader.DecodeFrame(1, frame);
  EXPECT_TRUE(SamePixels(frame, w.Frames[1].Image));

  // Without the default image in the list, the IDAT comes before the animation.
  w.Frames.erase(w.Frames.begin());
  // The same writer is used again with the shortened list, so the second file must not carry over
  // numbering or frames from the first.
  TMemoryStream s2;
  w.ImageWrite(s2, main);
  TRasterReaderPNG second;
  ReadBack(s2.Data(), &second);
  EXPECT_EQ(second.DefaultImageFrame, -1);
  EXPECT_EQ(second.Frames.size(), 1u);
}
