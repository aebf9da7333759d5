/*
 * Checks reading, writing and flattening of Paint.NET documents, on two real files and on
 * documents written in memory. The helpers form a loop: layers are written to bytes, and the bytes
 * are read back as one flat picture whose pixels can be compared. The tests for bad input start
 * from one valid document and overwrite bytes at offsets worked out from its layout, so they
 * depend on the header, the object graph and the chunks following each other as the writer puts
 * them. The last sweeps only require that damaged data ends in a picture or a standard exception.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "raster2/paintdotnet.h"
#include "raster2_test_util.h"

using namespace raster2test;
using ::testing::HasSubstr;

namespace {

Bytes WriteDocument(int32_t W, int32_t H, const std::vector<TPaintDotNetLayer>& Layers,
                    const TPaintDotNetWriteOptions& Options = {}) {
  TMemoryStream s;
  WritePaintDotNet(s, W, H, Layers, TRasterBitmap(), Options);
  return s.Data();
}

// Order sets the line order of the destination before reading, so a test can read into a bitmap
// stored the other way up from its source.
TRasterBitmap ReadFlat(const Bytes& File, TRasterLineOrder Order = rloTopToBottom) {
  TMemoryStream s(File);
  TFPReaderPaintDotNet reader;
  TRasterBitmap b(0, 0, Order);
  reader.ImageRead(s, b);
  return b;
}

// The defaults describe a plain layer: normal blending, full opacity, visible. A test names only
// what it changes.
TPaintDotNetLayer Layer(const TRasterBitmap& Pixels, TBlendOperation Blend = boTransparent, uint8_t Opacity = 255,
                        bool Visible = true) {
  TPaintDotNetLayer l;
  l.Pixels = Pixels;
  l.Blend = Blend;
  l.Opacity = Opacity;
  l.Visible = Visible;
  return l;
}

TRasterBitmap Solid(int32_t W, int32_t H, TRasterPixel P) {
  TRasterBitmap b(W, H);
  b.Fill(P);
  return b;
}

// Where the first layer's data block starts: right after the object graph.
size_t FirstBlock(const Bytes& File) {
  TMemoryStream s(File);
  // The file starts with four signature bytes and a three-byte little-endian XML length. The XML
  // follows, then two bytes for the compression format, then the graph. A length stored as 01 02
  // 00 is 1 + 512 = 513, so the graph would start at 7 + 513 + 2 = 522.
  s.SetPosition(7 + (File[4] | File[5] << 8 | File[6] << 16) + 2);
  TDotNetDeserialization graph;
  // Loading the graph is the way to find its end: it has no length field used here, and the stream
  // is left just behind it.
  graph.LoadFromStream(s);
  return size_t(s.Position());
}

}  // namespace

TEST(PaintDotNet, RealDocumentsLoad) {
  for (const char* name : {"pdn/Untitled2.pdn", "pdn/oldPDN3510.pdn"}) {
    TPaintDotNetFile doc;
    std::vector<int32_t> progress;
    // The callback has to be set before loading, and it writes to a local list, which therefore
    // has to outlive the load.
    doc.OnLoadProgress = [&](int32_t P) { progress.push_back(P); };
    doc.LoadFromFile(DataPath(name));
    EXPECT_EQ(doc.Width(), 800);
    EXPECT_EQ(doc.Height(), 600);
    ASSERT_EQ(doc.NbLayers(), 2);
    // With two layers the reports are 0, 50 and 100, and 100 comes once more at the end; merging
    // equal reports would break this.
    EXPECT_EQ(progress, (std::vector<int32_t>{0, 50, 100, 100}));
    EXPECT_EQ(doc.LayerName(0), "Background");
    for (int32_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(doc.LayerVisible(i));
      EXPECT_EQ(doc.LayerOpacity(i), 255);
      EXPECT_EQ(doc.BlendOperation(i), boTransparent);
      const TRasterBitmap layer = doc.GetLayerBitmapCopy(i);
      EXPECT_EQ(layer.Width(), 800);
      EXPECT_EQ(layer.Height(), 600);
    }
    // A white background with dark and red strokes over it.
    const TRasterBitmap flat = doc.ComputeFlatImage();
    int64_t white = 0, dark = 0, red = 0;
    for (int32_t y = 0; y < 600; ++y)
      for (int32_t x = 0; x < 800; ++x) {
        const TRasterPixel p = flat.Pixel(x, y);
        ASSERT_EQ(p.alpha, 255);
        // Each comparison adds 0 or 1. The three classes cannot overlap: white needs green above
        // 240 and red needs it below 150, while dark needs red below 60.
        white += p.red > 240 && p.green > 240 && p.blue > 240;
        dark += p.red < 60 && p.green < 60 && p.blue < 60;
        red += p.red > 200 && p.green < 150;
      }
    // The limit is 432,000 of the 480,000 pixels. The counts are loose so that the strokes need
    // not match pixel by pixel.
    EXPECT_GT(white, 800 * 600 * 9 / 10) << name;
    EXPECT_GT(dark, 500) << name;
    EXPECT_GT(red, 500) << name;
  }
}

TEST(PaintDotNet, WrittenDocumentsReadBackIdentically) {
  std::mt19937 rng(5);
  // Blue is random, green and red follow the position, and alpha is opaque for the first 150
  // columns and random after them. Swapped channels, shifted rows or lost alpha all show up as
  // differences.
  const TRasterBitmap image = MakeBitmap(300, 170, [&](int32_t x, int32_t y) {
    return TRasterPixel{uint8_t(rng()), uint8_t(x), uint8_t(y), uint8_t(x < 150 ? 255 : rng())};
  });
  for (TRasterLineOrder order : {rloTopToBottom, rloBottomToTop}) {
    TRasterBitmap source = image;
    source.SetLineOrder(order);
    TMemoryStream s;
    WritePaintDotNet(s, source);
    // The destination has the opposite line order to the source, so a writer or reader that copied
    // rows in memory order would return the picture upside down.
    EXPECT_EQ(CountDifferences(ReadFlat(s.Data(), order == rloTopToBottom ? rloBottomToTop : rloTopToBottom), image),
              0);
    TPaintDotNetFile doc;
    // Writing leaves the position behind the document, so the stream is rewound before it is read.
    s.SetPosition(0);
    doc.LoadFromStream(s);
    EXPECT_EQ(doc.NbLayers(), 1);
    EXPECT_EQ(doc.LayerName(0), "Background");
    EXPECT_TRUE(doc.Content()->FindClass("Document") != nullptr);
  }
  // Small chunks written last first decode to the same pixels.
  const Bytes reversed = WriteDocument(300, 170, {Layer(image)}, {1000, true});
  // 300 x 170 pixels of four bytes are 204,000 bytes, so chunks of 1000 bytes make 204 of them.
  // Read in reverse, each has to be placed by its number and not by its order in the file.
  EXPECT_EQ(CountDifferences(ReadFlat(reversed), image), 0);
}

TEST(PaintDotNet, FlatteningFollowsVisibilityOpacityAndBlend) {
  // Blue, green, red, alpha. With grey below, multiply gives 100 * 200 / 255 = 78 for blue and 100
  // * 50 / 255 = 20 for green. Screen gives 255 - 155 * 55 / 255 = 222 for blue. Opacity 128 moves
  // blue from 100 by 100 * 128 / 255 to 150. Additive stops at 255 where the sum would be 300.
  const TRasterPixel grey{100, 100, 100, 255}, half{200, 50, 0, 255};
  const TRasterBitmap base = Solid(4, 2, grey), top = Solid(4, 2, half);
  struct TCase {
    const char* Name;
    std::vector<TPaintDotNetLayer> Layers;
    TRasterPixel Expected;
  };
  const TCase cases[] = {
      {"bottom layer multiply is drawn normally", {Layer(top, boMultiply)}, half},
      {"second layer multiplies", {Layer(base), Layer(top, boMultiply)}, TRasterPixel{78, 20, 0, 255}},
      {"hidden layer", {Layer(base), Layer(top, boTransparent, 255, false)}, grey},
      {"opacity 0", {Layer(base), Layer(top, boTransparent, 0)}, grey},
      {"opacity 128 normal", {Layer(base), Layer(top, boTransparent, 128)}, TRasterPixel{150, 75, 50, 255}},
      {"screen", {Layer(base), Layer(top, boScreen)}, TRasterPixel{222, 130, 100, 255}},
      {"difference", {Layer(base), Layer(top, boLinearDifference)}, TRasterPixel{100, 50, 100, 255}},
      {"xor", {Layer(base), Layer(top, boXor)}, TRasterPixel{100 ^ 200, 100 ^ 50, 100, 255}},
      {"additive", {Layer(base), Layer(top, boLinearAdd)}, TRasterPixel{255, 150, 100, 255}},
      {"lighten", {Layer(base), Layer(top, boLighten)}, TRasterPixel{200, 100, 100, 255}},
      {"over transparent", {Layer(Solid(4, 2, RasterTransparent)), Layer(top, boMultiply, 255)}, half},
  };
  for (const TCase& c : cases) {
    const TRasterBitmap flat = ReadFlat(WriteDocument(4, 2, c.Layers));
    // The layers are uniform, so one pixel is enough; the last one also shows that the data was
    // read to its end.
    EXPECT_EQ(flat.Pixel(3, 1), c.Expected) << c.Name;
  }
  // Half-transparent over half-transparent, normal: the W3C result.
  const TRasterBitmap flat = ReadFlat(WriteDocument(
      1, 1, {Layer(Solid(1, 1, TRasterPixel{0, 0, 255, 128})), Layer(Solid(1, 1, TRasterPixel{255, 0, 0, 128}))}));
  // Alpha is 128 + 128 * 127 / 255 = 191.75, rounded to 192. The upper blue holds 128 of that and
  // the lower red 63.75, so straight blue is 255 * 128 / 191.75 = 170 and red is 85.
  EXPECT_EQ(flat.Pixel(0, 0).alpha, 192);
  EXPECT_NEAR(flat.Pixel(0, 0).blue, 170, 1);
  EXPECT_NEAR(flat.Pixel(0, 0).red, 85, 1);
}

TEST(PaintDotNet, BlendNamesAndRegistration) {
  EXPECT_EQ(BlendOperationFromClassName("PaintDotNet.UserBlendOps+MultiplyBlendOp"), boMultiply);
  EXPECT_EQ(BlendOperationFromClassName("UserBlendOps+NegationBlendOp"), boLinearNegation);
  // An unknown operation falls back to normal blending, so a document that uses one still loads.
  EXPECT_EQ(BlendOperationFromClassName("UserBlendOps+FancyBlendOp"), boTransparent);
  RegisterPaintNetFormat();
  // The second call checks that registering again does no harm to the lookups below.
  RegisterPaintNetFormat();
  EXPECT_EQ(FormatTypeName(ifPaintDotNet), "Paint.NET image");
  EXPECT_TRUE(FindLayeredBitmapClass("pdn"));
  TFPReaderPaintDotNet reader;
  // The signature alone is not accepted: at least one byte has to follow it.
  TMemoryStream pdn(Bytes{'P', 'D', 'N', '3', 0}), shortOne(Bytes{'P', 'D', 'N', '3'});
  EXPECT_TRUE(reader.CheckContents(pdn));
  EXPECT_FALSE(reader.CheckContents(shortOne));
}

TEST(PaintDotNet, BadDocumentsFailWithTheirTexts) {
  // The layer has 20 * 10 * 4 = 800 bytes, so chunks of 64 make 13, numbered 0 to 12. Chunk 99 is
  // thus out of range, and renaming the first chunk to 1 clashes with the real chunk 1.
  const Bytes good = WriteDocument(20, 10, {Layer(Solid(20, 10, TRasterPixel{1, 2, 3, 255}))}, {64, false});
  const size_t graphEnd = FirstBlock(good);
  ASSERT_GT(graphEnd, 0u);
  // Overwrites bytes in place in a copy; the length stays the same, so the other offsets remain
  // valid.
  auto changed = [&](size_t At, std::initializer_list<uint8_t> Values) {
    Bytes b = good;
    size_t i = At;
    for (uint8_t v : Values) b[i++] = v;
    return b;
  };
  // The two-byte compression format sits right behind the XML. 1F 8B is the gzip signature, and 02
  // 00 reads as 2.
  const size_t xmlEnd = 7 + (good[4] | good[5] << 8 | good[6] << 16);
  Bytes noDocument = good;
  const std::string from = "PaintDotNet.Document", to = "PaintDotNet.Documenx";
  auto at = std::search(noDocument.begin(), noDocument.end(), from.begin(), from.end());
  // The new name has the same length as the old one, so the string lengths stored in the graph
  // still hold. The copy relies on the name having been found.
  std::copy(to.begin(), to.end(), at);

  // At graphEnd there is one flag byte, then the four-byte chunk size, then the four-byte number
  // of the first chunk, both with the high byte first.
  const std::pair<Bytes, std::string> cases[] = {
      {changed(0, {'P', 'D', 'N', '4'}), "Invalid header"},
      {changed(4, {0xFF, 0xFF, 0x7F}), "Xml header size error"},
      {changed(xmlEnd, {0x1F, 0x8B}), "Serialized data decompression not handled"},
      {changed(xmlEnd, {0x02, 0x00}), "Unknown compression format (2)"},
      {changed(graphEnd, {2}), "Unknown compression flag (2)"},
      {changed(graphEnd + 1, {0, 0, 0, 3}), "Invalid max chunk size"},
      {changed(graphEnd + 5, {0, 0, 0, 99}), "Chunk number out of bounds"},
      {changed(graphEnd + 5, {0, 0, 0, 1}), "is repeated"},
      {Bytes(good.begin(), good.begin() + ptrdiff_t(graphEnd + 30)), ""},
  };
  for (const auto& [data, text] : cases) {
    const Bytes& input = data;  // clang 14 cannot capture a structured binding in a lambda
    const std::string error = ErrorText([&] { ReadFlat(input); });
    EXPECT_NE(error, "");
    // The truncated document has an empty text here, which any message contains; the check before
    // it still demands an error.
    EXPECT_THAT(error, HasSubstr(text));
  }
  // No document object: an empty picture.
  const TRasterBitmap empty = ReadFlat(noDocument);
  EXPECT_EQ(empty.Width(), 0);

  // Layer data stored as it is.
  Bytes uncompressed(good.begin(), good.begin() + ptrdiff_t(graphEnd));
  // Flag 1 marks stored data: the 800 bytes follow directly, without a chunk size or chunk
  // numbers.
  uncompressed.push_back(1);
  uncompressed.insert(uncompressed.end(), 800, 7);
  EXPECT_EQ(CountDifferences(ReadFlat(uncompressed), Solid(20, 10, TRasterPixel{7, 7, 7, 7})), 0);
  TPaintDotNetFile doc;
  TMemoryStream s(uncompressed);
  doc.LoadFromStream(s);
  EXPECT_EQ(ErrorText([&] { doc.GetLayerBitmapCopy(1); }), "Index out of bounds");
  EXPECT_EQ(ErrorText([&] { doc.LayerName(3); }), "Layer index out of bounds");

  // Every prefix and many single-byte changes: an error or a picture.
  std::mt19937 rng(9);
  for (size_t n = 0; n < good.size(); n += 13) {
    const Bytes prefix(good.begin(), good.begin() + ptrdiff_t(n));
    ErrorText([&] { ReadFlat(prefix); });
  }
  for (int i = 0; i < 300; ++i) {
    Bytes mutated = good;
    // The changes start behind the XML, so they hit the compression format, the graph and the
    // chunks. The fixed seed makes a failure repeatable.
    mutated[xmlEnd + rng() % (mutated.size() - xmlEnd)] = uint8_t(rng());
    ErrorText([&] { ReadFlat(mutated); });
  }
}
