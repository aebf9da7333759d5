/*
 * Checks the LazPaint format from its byte coder up. The first tests feed LazRleDecode
 * hand-written opcodes and take LazRleEncode's output back through it, with Opcodes splitting the
 * code so that the encoder's choices can be checked too. The later ones write pictures with the
 * writer, read them back and compare logical pixels, or look at header and block bytes by their
 * offsets. Hand-built and damaged files then cover other layouts and the refusal of bad input.
 * Random data comes from generators with fixed seeds, so each run sees the same bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "raster2/lazpaint.h"
#include "raster2_test_util.h"

using namespace raster2test;
using ::testing::HasSubstr;

namespace {

// Count is the room offered, not the size expected: the result is cut to what LazRleDecode reports
// as written, so the 0xEE filler shows only if it reports more than it wrote. Consumed receives
// the stream position after decoding.
Bytes Decode(const Bytes& Code, int64_t Count, int64_t* Consumed = nullptr) {
  TMemoryStream s(Code);
  Bytes out(size_t(Count), 0xEE);
  const int64_t n = LazRleDecode(s, out.data(), Count);
  out.resize(size_t(n));
  if (Consumed) *Consumed = s.Position();
  return out;
}

Bytes Encode(const Bytes& Data) {
  Bytes code;
  LazRleEncode(Data.data(), int64_t(Data.size()), code);
  return code;
}

Bytes Repeat(uint8_t V, size_t N) {
  return Bytes(N, V);
}
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes out;
  for (const Bytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every opcode that a stream holds, following the operand layout.
std::vector<uint8_t> Opcodes(const Bytes& Code) {
  // Code must be well formed, since operand lengths are followed without checking them against the
  // end. For example {195, 100, 0x9F} counts as one opcode with two operand bytes: 1 for the start
  // value and (195 - 193 + 1) / 2 = 1 for two packed differences.
  std::vector<uint8_t> ops;
  size_t i = 0;
  while (i < Code.size()) {
    const uint8_t op = Code[i++];
    ops.push_back(op);
    // Whatever follows the end code is not part of the stream, so it must not be read as opcodes.
    if (op == 224) break;
    if (op == 0)
      i += 3;
    else if (op < 64)
      i += 1;
    else if (op == 64)
      i += 2;
    else if (op < 96)
      i += size_t(op - 64) * 5;
    else if (op < 128) {
    } else if (op == 128)
      i += 1;
    else if (op == 129)
      i += 1 + size_t(Code[i]) + 64;
    else if (op < 192)
      i += size_t(op - 128);
    else if (op == 192)
      i += 1;
    else if (op < 224)
      i += 1 + size_t(op - 193 + 1) / 2;
    else if (op < 255)
      i += size_t(op - 224 + 1) / 2;
  }
  return ops;
}

struct TDecodeCase {
  const char* Name;
  Bytes Code;
  Bytes Expected;
};

}  // namespace

// Operand rules the table pins down: long counts are stored high byte first (1, 2 is 258); medium
// counts are stored less 64; a group's 2-bit counts start at the low bits and are stored less 1;
// packed differences are nibbles, high one first, stored plus 8. So 100 followed by 0x9F gives
// 100, 100 + 1, 101 + 7. With an odd count the last nibble is ignored.
TEST(LazRle, DecodesEveryOpcode) {
  Bytes raw64(64);
  for (int i = 0; i < 64; ++i) raw64[size_t(i)] = uint8_t(i * 3);
  const TDecodeCase cases[] = {
      {"long run then its count again", {0, 1, 2, 7, 128, 9}, Cat({Repeat(7, 258), Repeat(9, 258)})},
      {"short run", {3, 'a'}, {'a', 'a', 'a'}},
      {"medium run then its count again", {64, 1, 'b', 192, 'c'}, Cat({Repeat('b', 65), Repeat('c', 65)})},
      {"group of four short runs", {65, 0b11100100, 1, 2, 3, 4}, {1, 2, 2, 3, 3, 3, 4, 4, 4, 4}},
      {"zeros", {96, 111}, Repeat(0, 17)},
      {"255s", {112, 127}, Repeat(255, 17)},
      {"long copy", Cat({{129, 0}, raw64}), raw64},
      {"short copy", {130, 9, 8}, {9, 8}},
      {"value then packed", {195, 100, 0x9F}, {100, 101, 108}},
      {"packed from base 128, odd count", {227, 0x08, 0x00}, {120, 120, 112}},
      {"packed keeps its base across opcodes", {226, 0x99, 226, 0x99}, {129, 130, 131, 132}},
      {"255 does nothing", {255, 1, 5}, {5}},
      {"224 ends the stream", {1, 5, 224, 1, 6}, {5}},
      {"end of input ends the stream", {2, 5}, {5, 5}},
      {"operand missing", {3}, {}},
  };
  // 1000 bytes exceed the longest expected output, 516, so no case here can end because the buffer
  // is full.
  for (const TDecodeCase& c : cases) EXPECT_EQ(Decode(c.Code, 1000), c.Expected) << c.Name;
  int64_t consumed = 0;
  Decode({1, 5, 224, 1, 6}, 10, &consumed);
  EXPECT_EQ(consumed, 3) << "the stream is put just after the end code";
}

TEST(LazRle, RefusesInvalidOpcodesAndOverflow) {
  for (uint8_t op : {193, 194, 225}) EXPECT_EQ(ErrorText([&] { Decode({op, 1, 2}, 10); }), "Unexpected opcode");
  // Three bytes of something else before the code.
  TMemoryStream s(Bytes{9, 9, 9, 5, 1});
  // Starting at 3 makes the two positions in the message differ: after opcode 5 and its value the
  // stream stands at 5, which is 2 from the start.
  s.SetPosition(3);
  Bytes out(3);
  EXPECT_EQ(ErrorText([&] { LazRleDecode(s, out.data(), 3); }),
            "Output buffer overflow. Current position is 0 out of 3 and 5 is required by RepeatValue. The absolute "
            "input position is 5 which is 2 from start.");
  EXPECT_THAT(ErrorText([&] { Decode({130, 1, 2}, 1); }), HasSubstr("required by DumpValues"));
  EXPECT_THAT(ErrorText([&] { Decode({227, 0, 0}, 2); }), HasSubstr("required by PackedDumpValues"));
}

// The limit of 2 covers just the first run {3, 7}. The second run must stay unread, although both
// the buffer and the stream have more to give.
TEST(LazRle, InputLimitIsRespected) {
  TMemoryStream s(Bytes{3, 7, 3, 8, 224});
  Bytes out(10);
  EXPECT_EQ(LazRleDecode(s, out.data(), 10, 2), 3);
  EXPECT_EQ(s.Position(), 2);
}

TEST(LazRle, EncoderRoundTrips) {
  std::mt19937 rng(7);
  Bytes random(100000);
  for (uint8_t& b : random) b = uint8_t(rng());
  Bytes smooth(50000);
  // A walk with steps of -7 to 7, which fit the packed nibble's range of -8 to 7. The cast to a
  // byte wraps v when it leaves 0 to 255.
  int v = 100;
  for (uint8_t& b : smooth) b = uint8_t(v += int(rng() % 15) - 7);
  Bytes runs;
  // Lengths on both sides of the opcode limits: 63 is the longest short run, 64 + 255 = 319 the
  // longest medium one and 65535 the longest that a 16-bit count holds. The differing byte pushed
  // after each run keeps neighbouring runs from merging.
  for (uint8_t value : {0, 255, 17})
    for (size_t n : {1, 2, 3, 4, 5, 15, 16, 17, 63, 64, 65, 300, 319, 320, 1000, 1000, 65535, 65536}) {
      runs.insert(runs.end(), n, value);
      runs.push_back(uint8_t(value + 1));
    }
  // Short blocks of 1 to 40 bytes make the encoder change opcodes often: about a quarter noise, a
  // quarter runs of one value and half a walk with steps of -2 to 2.
  Bytes mixed;
  for (int i = 0; i < 2000; ++i) {
    const int kind = int(rng() % 4);
    const size_t n = 1 + rng() % 40;
    for (size_t k = 0; k < n; ++k)
      mixed.push_back(kind == 0 ? uint8_t(rng()) : kind == 1 ? uint8_t(i) : uint8_t(v += int(rng() % 5) - 2));
  }
  const std::pair<const char*, Bytes> inputs[] = {
      {"random", random}, {"small differences", smooth}, {"runs of 0, 255 and others", runs}, {"mixed", mixed},
      {"one byte", {42}}, {"two bytes", {1, 200}}};
  for (const auto& [name, data] : inputs) {
    const Bytes code = Encode(data);
    EXPECT_EQ(Decode(code, int64_t(data.size())), data) << name;
    // Besides the three opcodes that the decoder refuses, the encoder must not write 226 or 255,
    // which the decoder does accept.
    for (uint8_t op : Opcodes(code))
      EXPECT_TRUE(op != 193 && op != 194 && op != 225 && op != 226 && op != 255) << name << " wrote " << int(op);
    EXPECT_EQ(code.back(), 224) << name;
  }
  // At best a packed opcode holds 30 differences in 16 bytes, about 53 % of the input, so a limit
  // of 60 % leaves little room for other opcodes.
  EXPECT_LT(Encode(smooth).size(), smooth.size() * 6 / 10) << "small differences are packed";
  // Empty input gives no code at all, not even the end code 224.
  EXPECT_TRUE(Encode({}).empty());
  EXPECT_EQ(ErrorText([] {
              Bytes out;
              LazRleEncode(nullptr, 3, out);
            }),
            "Source buffer not provided");
}

TEST(LazRle, LongRunsSplitAt65535) {
  const Bytes code = Encode(Repeat(7, 70000));
  EXPECT_EQ(code, (Bytes{0, 0xFF, 0xFF, 7, 0, 0x11, 0x71, 7, 224}));  // 65535 + 4465
}

// ---------------------------------------------------------------------------
// Files

namespace {

// Takes the caller's reader so that a test can set ThumbnailOnly before the load or look at fields
// such as Caption and HeaderFound after it. Order is the line order of the bitmap that receives
// the picture.
TRasterBitmap ReadLzp(const Bytes& File, TRasterReaderLazPaint& Reader, TRasterLineOrder Order = rloTopToBottom) {
  TMemoryStream s(File);
  TRasterBitmap b(0, 0, Order);
  Reader.ImageRead(s, b);
  return b;
}

TRasterBitmap ReadLzp(const Bytes& File, TRasterLineOrder Order = rloTopToBottom) {
  TRasterReaderLazPaint reader;
  return ReadLzp(File, reader, Order);
}

// The low byte of Compression selects the method, 1 for deflate and 2 for RLE; adding 0x100 puts a
// thumbnail in the file.
Bytes WriteLzp(const TRasterBitmap& B, uint32_t Compression, const std::string& Caption = "") {
  TRasterWriterLazPaint writer;
  writer.Compression = Compression;
  writer.Caption = Caption;
  TMemoryStream s;
  writer.ImageWrite(s, B);
  return s.Data();
}

uint32_t U32(const Bytes& B, size_t At) {
  return uint32_t(B[At]) | uint32_t(B[At + 1]) << 8 | uint32_t(B[At + 2]) << 16 | uint32_t(B[At + 3]) << 24;
}

// The flags byte of an RLE image block at the header's image offset.
uint8_t RleFlags(const Bytes& File) {
  // The block starts with width, height and caption length, 4 bytes each, then the caption, then
  // the flags. With the image at 48 and the caption "caption" the flags are at 48 + 12 + 7 = 67.
  // This holds for RLE files only.
  const size_t at = U32(File, 28);
  return File[at + 12 + U32(File, at + 8)];
}

// One picture and the flags that the writer should find for it: 1 and 2 together for grey, 4 for
// blue equal to green, 8 for fully opaque, 16 for a palette.
struct TImageCase {
  const char* Name;
  TRasterBitmap Image;
  uint8_t Flags;  // expected RLE flags
};

std::vector<TImageCase> FlagCases() {
  std::mt19937 rng(3);
  auto colour = [](int32_t x, int32_t y) { return TRasterPixel{uint8_t(x * 3), uint8_t(y * 5), uint8_t(x ^ y), 255}; };
  return {
      {"grey opaque",
       MakeBitmap(40, 30,
                  [](int32_t x, int32_t y) {
                    uint8_t g = uint8_t(x + y);
                    return TRasterPixel{g, g, g, 255};
                  }),
       1 | 2 | 8},
      {"grey with alpha",
       MakeBitmap(40, 30,
                  [](int32_t x, int32_t y) {
                    // Row 0 gets alpha 0, which MakeBitmap stores as all zero; that is still grey,
                    // so the flags do not change.
                    uint8_t g = uint8_t(x * y);
                    return TRasterPixel{g, g, g, uint8_t(y * 8)};
                  }),
       1 | 2},
      {"colour opaque", MakeBitmap(40, 30, colour), 8},
      {"colour with alpha",
       MakeBitmap(40, 30,
                  [&](int32_t x, int32_t y) {
                    TRasterPixel p = colour(x, y);
                    p.alpha = uint8_t(x * 6);
                    return p;
                  }),
       0},
      {"blue equals green",
       MakeBitmap(40, 30,
                  [](int32_t x, int32_t y) {
                    return TRasterPixel{uint8_t(y), uint8_t(y), uint8_t(x), 255};
                  }),
       4 | 8},
      {"palette",
       MakeBitmap(120, 90,
                  [](int32_t x, int32_t y) {
                    // x / 7 and y / 5 both reach 17, so c runs from 0 to 34: 35 colours in small
                    // blocks.
                    int c = (x / 7 + y / 5) % 200;
                    return TRasterPixel{uint8_t(c), uint8_t(c * 7), uint8_t(c * 13), 255};
                  }),
       8 | 16},
      {"300 colours, no palette",
       MakeBitmap(120, 90,
                  [&](int32_t x, int32_t y) {
                    // Blue and green hold the low and high byte of c, so all 300 values of c stay
                    // distinct colours.
                    int c = (x + y * 120) % 300;
                    return TRasterPixel{uint8_t(c), uint8_t(c >> 8), uint8_t(c * 7), 255};
                  }),
       8},
      {"all transparent", TRasterBitmap(33, 17), 1 | 2},
      {"noise",
       MakeBitmap(64, 64,
                  [&](int32_t, int32_t) {
                    return TRasterPixel{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
                  }),
       0},
  };
}

}  // namespace

TEST(LazPaintFile, EveryFlagCombinationReadsBack) {
  for (const TImageCase& c : FlagCases())
    for (uint32_t compression : {2u, 1u, 0x102u, 0x101u})
      for (TRasterLineOrder order : {rloTopToBottom, rloBottomToTop}) {
        // The case's picture is const and serves all the combinations, so the line order is
        // changed on a copy.
        TRasterBitmap source = c.Image;
        source.SetLineOrder(order);
        const Bytes file = WriteLzp(source, compression, "caption");
        TRasterReaderLazPaint reader;
        // Reading into the opposite line order makes a mix-up between stored and logical rows show
        // as differing pixels.
        const TRasterBitmap back = ReadLzp(file, reader, order == rloTopToBottom ? rloBottomToTop : rloTopToBottom);
        EXPECT_EQ(CountDifferences(back, c.Image), 0) << c.Name << " compression " << compression;
        EXPECT_EQ(reader.Caption, "caption");
        EXPECT_TRUE(reader.HeaderFound);
        EXPECT_EQ(reader.Width, c.Image.Width());
        EXPECT_EQ(reader.LayerCount, 1);
        // Only RLE blocks have the flags byte. The test also runs for 0x102, where RleFlags finds
        // the block behind the thumbnail through the header's offset.
        if ((compression & 0xFF) == 2) {
          EXPECT_EQ(RleFlags(file), c.Flags) << c.Name;
        }
      }
}

TEST(LazPaintFile, WriterDefaultsAndThumbnail) {
  const TRasterBitmap big = MakeBitmap(300, 200, [](int32_t x, int32_t y) {
    return TRasterPixel{uint8_t(x), uint8_t(y), 90, 255};
  });
  TRasterWriterLazPaint defaults;
  EXPECT_EQ(defaults.Compression, 2u);
  EXPECT_TRUE(defaults.RleCompression());
  EXPECT_FALSE(defaults.WithThumbnail());
  const Bytes plain = WriteLzp(big, defaults.Compression);
  EXPECT_EQ(U32(plain, 28), 48u) << "the image follows the header";
  EXPECT_EQ(U32(plain, 44), 0u) << "no layer section";

  const Bytes withThumb = WriteLzp(big, 0x102);
  EXPECT_EQ(U32(withThumb, 36), 0x102u);
  // The thumbnail is a PNG placed directly after the 48-byte header, ahead of the image.
  EXPECT_EQ(Bytes(withThumb.begin() + 48, withThumb.begin() + 56),
            (Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  TRasterReaderLazPaint reader;
  reader.ThumbnailOnly = true;
  const TRasterBitmap thumb = ReadLzp(withThumb, reader);
  EXPECT_EQ(thumb.Width(), 128);
  EXPECT_EQ(thumb.Height(), 85);  // 200 * 128 / 300 = 85.33
  // Mitchell keeps a smooth ramp close to the source.
  EXPECT_NEAR(thumb.Pixel(64, 42).blue, big.Pixel(150, 100).blue, 4);
  EXPECT_EQ(thumb.Pixel(64, 42).red, 90);
  // A small picture goes in as it is.
  const TRasterBitmap small = MakeBitmap(20, 128, [](int32_t x, int32_t y) {
    return TRasterPixel{1, 2, uint8_t(x + y), 255};
  });
  EXPECT_EQ(CountDifferences(ReadLzp(WriteLzp(small, 0x101), reader), small), 0);
}

TEST(LazPaintFile, HeaderlessAndHandBuiltCompressedBitmap) {
  // A compressed bitmap on its own: the older file variant.
  const TRasterBitmap image = MakeBitmap(9, 7, [](int32_t x, int32_t y) {
    return TRasterPixel{uint8_t(x), uint8_t(y), 3, 200};
  });
  TMemoryStream block;
  WriteCompressedBitmapBlock(block, image, "Preview");
  TRasterReaderLazPaint reader;
  TMemoryStream probe(block.Data());
  EXPECT_TRUE(reader.CheckContents(probe));
  EXPECT_EQ(CountDifferences(ReadLzp(block.Data(), reader), image), 0);
  EXPECT_FALSE(reader.HeaderFound);
  EXPECT_EQ(reader.Caption, "Preview");
  EXPECT_EQ(reader.LayerCount, 1);
  EXPECT_EQ(reader.Height, 7);

  // Built by hand: header with compression 1, a block whose bounds are the
  // 2x2 square at (1, 1) of a 4x3 picture, rows stored bottom first.
  Bytes f = {'L', 'a', 'z', 'P', 'a', 'i', 'n', 't'};
  auto u32 = [&f](uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i)));
  };
  // With the 8 letters these ten values make up the 48-byte header: its size at 12, the picture's
  // 4 x 3 at 16 and 20, the image offset at 28 and the compression at 36.
  for (uint32_t v : {0u, 48u, 4u, 3u, 1u, 48u, 0u, 1u, 0u, 0u}) u32(v);
  // The bounds are left, top, right and bottom, the last two exclusive: 1, 1, 3, 3 covers columns
  // and rows 1 and 2.
  for (uint32_t v : {4u, 3u, 0u, 1u, 1u, 3u, 3u, 1u, 1u}) u32(v);  // size, caption, bounds, line order, 1 chunk
  const Bytes pixels = {1, 1, 1, 255, 2, 2, 2, 255,                // bottom row of the square (y = 2)
                        3, 3, 3, 255, 4, 4, 4, 255};               // top row (y = 1)
  // Inside the compressed data the pixels are preceded by their length in bytes, here 16.
  Bytes plain = {uint8_t(pixels.size()), 0, 0, 0};
  plain.insert(plain.end(), pixels.begin(), pixels.end());
  Bytes packed(compressBound(uLong(plain.size())));
  z_stream z{};
  // Negative window bits make zlib write raw deflate data, without its header and checksum.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = plain.data();
  z.avail_in = uInt(plain.size());
  z.next_out = packed.data();
  z.avail_out = uInt(packed.size());
  // One call is enough because all the input is present and the output buffer was sized with
  // compressBound.
  deflate(&z, Z_FINISH);
  packed.resize(packed.size() - z.avail_out);
  deflateEnd(&z);
  u32(uint32_t(packed.size()));
  f.insert(f.end(), packed.begin(), packed.end());
  const TRasterBitmap hand = ReadLzp(f);
  ASSERT_EQ(hand.Width(), 4);
  // The square's top row is stored second, so (1, 1) must be 3 and (2, 2), in the bottom row, must
  // be 2. Pixels outside the bounds are not in the file and must come back transparent.
  EXPECT_EQ(hand.Pixel(1, 1), (TRasterPixel{3, 3, 3, 255}));
  EXPECT_EQ(hand.Pixel(2, 2), (TRasterPixel{2, 2, 2, 255}));
  EXPECT_EQ(hand.Pixel(0, 0), RasterTransparent);
  EXPECT_EQ(hand.Pixel(3, 2), RasterTransparent);
}

TEST(LazPaintFile, AllTransparentStoresNoPixels) {
  // The pixels alone would take 2000 * 1500 * 4 = 12,000,000 bytes.
  const Bytes compressed = WriteLzp(TRasterBitmap(2000, 1500), 1);
  EXPECT_LT(compressed.size(), 100u);
  const TRasterBitmap back = ReadLzp(compressed);
  EXPECT_EQ(back.Width(), 2000);
  EXPECT_EQ(back.Height(), 1500);
  EXPECT_EQ(back.Pixel(1000, 700), RasterTransparent);
  const Bytes rle = WriteLzp(TRasterBitmap(6, 6), 2);
  EXPECT_EQ(RleFlags(rle), 1 | 2);
  // 48 for the header, 13 for width, height, caption length and flags, 4 for the length of the
  // alpha code, then the code of 36 zeros. No colour plane follows, as no pixel is visible.
  EXPECT_EQ(rle.size(), 48u + 13u + 4u + Encode(Bytes(36, 0)).size()) << "only the alpha block";
  EXPECT_EQ(CountDifferences(ReadLzp(rle), TRasterBitmap(6, 6)), 0);
}

TEST(LazPaintFile, BadInputFailsCleanly) {
  const TRasterBitmap image = MakeBitmap(30, 20, [](int32_t x, int32_t y) {
    return TRasterPixel{uint8_t(x * y), uint8_t(x), 7, uint8_t(y * 12)};
  });
  Bytes good = WriteLzp(image, 2);
  Bytes bad = good;
  // Each of the three changes breaks one header field: the value at 8 must be 0, a header size of
  // 47 is too small, and 3 is no known compression.
  bad[8] = 1;
  EXPECT_EQ(ErrorText([&] { ReadLzp(bad); }), "Invalid file format");
  bad = good;
  bad[12] = 47;
  EXPECT_EQ(ErrorText([&] { ReadLzp(bad); }), "Invalid file format");
  bad = good;
  bad[36] = 3;
  EXPECT_EQ(ErrorText([&] { ReadLzp(bad); }), "Compression mode not supported");

  // A tiny file cannot make the reader allocate a huge picture.
  Bytes huge = {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  EXPECT_NE(ErrorText([&] { ReadLzp(huge); }), "");
  Bytes hugeRle = good;
  // Keeps the header and the block's 13 fixed bytes. Width and height then become 0x7FFFFFFF, with
  // no plane data behind them.
  hugeRle.resize(48 + 13);
  for (int i = 0; i < 4; ++i) hugeRle[48 + i] = hugeRle[52 + i] = 0xFF;
  hugeRle[51] = hugeRle[55] = 0x7F;
  EXPECT_EQ(ErrorText([&] { ReadLzp(hugeRle); }), "Invalid file format");
  // The pixels count against their own plane's code, not the bytes after it:
  // a 23170 x 23170 block whose alpha plane has no code, before 16 KB of
  // padding; and a block of 0 x 2^31-1 pixels.
  auto rleBlock = [&](uint32_t W, uint32_t H, size_t Padding) {
    // Only the block's own size is altered; the copied header still says 30 x 20.
    Bytes b(good.begin(), good.begin() + 48);
    for (uint32_t v : {W, H, 0u})
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    b.push_back(0);                     // flags: alpha plane first
    b.insert(b.end(), {0, 0, 0, 0});  // its code length
    b.resize(b.size() + Padding, 0);
    return b;
  };
  // 23170 * 23170 * 4 is 2,147,395,600, just below 2^31, so a check for 32-bit overflow alone
  // would let this size through.
  EXPECT_EQ(ErrorText([&] { ReadLzp(rleBlock(23170, 23170, 16384)); }), "Invalid file format");
  // The area is 0 here, so a limit on the number of pixels alone would not catch the height.
  EXPECT_EQ(ErrorText([&] { ReadLzp(rleBlock(0, 0x7FFFFFFF, 16)); }), "Invalid file format");

  // Every prefix and many single-byte changes: an error or a picture, nothing else.
  for (uint32_t compression : {1u, 2u}) {
    const Bytes file = WriteLzp(image, compression);
    for (size_t n = 0; n < file.size(); n += 7) {
      const Bytes prefix(file.begin(), file.begin() + ptrdiff_t(n));
      // Only EImagingError is swallowed; an exception of another type leaves the test body and
      // fails the test.
      try {
        ReadLzp(prefix);
      } catch (const EImagingError&) {
      }
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
      Bytes mutated = file;
      // A changed byte may still leave a readable file, for instance when only a colour differs,
      // so a successful load is accepted as well.
      mutated[rng() % mutated.size()] = uint8_t(rng());
      try {
        ReadLzp(mutated);
      } catch (const EImagingError&) {
      }
    }
  }
}
