/*
 * Tests the PSD loader and saver against documents assembled byte by byte, documents from other
 * programs, and the saver's own output. For loading, a TDoc is filled in, Build turns it into file
 * bytes, and the decoded image is compared with samples worked out by hand or by the same formula
 * that filled the planes. For saving, Make produces a patterned image, Save encodes it, and Walk
 * finds the sections whose fields are then read with Get16 and Get32. Saver tests depend on the
 * ImagingPSDSaveAsLayer option, so each test that checks layout or round trips sets it before
 * saving. The interop test at the end checks no pixels itself; it writes files for other programs,
 * and only when an environment variable names a directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/gray_float.h"
#include "engine/formats/psd.h"
#include "tests/engine/formats/format_test_util.h"
#include "reference_decode.h"

using namespace refdecode;

namespace {

using namespace formattest;

// Big-endian, as PSD stores its numbers. Higher bits of V are dropped, so callers can pass a
// negative 16-bit count after a cast: -1 becomes FF FF.
void Put16(Bytes& B, uint32_t V) { B.insert(B.end(), {uint8_t(V >> 8), uint8_t(V)}); }
void Put32(Bytes& B, uint32_t V) { B.insert(B.end(), {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)}); }
// Reads with at(), so an offset past the end of a short file throws and fails the test instead of
// reading stray memory.
uint32_t Get16(const Bytes& B, size_t At) { return uint32_t(B.at(At) << 8 | B.at(At + 1)); }
uint32_t Get32(const Bytes& B, size_t At) { return Get16(B, At) << 16 | Get16(B, At + 2); }
Bytes Cat(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// The defaults describe a raw 8-bit RGB document of 2 x 1 pixels, and a test changes only the
// fields it is about. Nothing checks that the fields agree: Data has to be filled to suit the
// size, depth and channel count, which lets the bad-input tests make them disagree.
struct TDoc {
  uint16_t Mode = 3;
  uint16_t Depth = 8;
  uint32_t Width = 2, Height = 1;
  uint16_t Channels = 3;
  Bytes ColorData;
  uint16_t Compression = 0;
  Bytes Data;  // whatever follows the compression word
  bool Resources = true;   // Photoshop always writes some; plain writers none
  Bytes ResourceBlocks;    // when not empty: the image resources, in place of a filler block
  int16_t LayerCount = 0;  // 0: no layer information; negative: merged transparency
  Bytes LayerBlocks;       // tagged blocks after the layer information (Lr16, ...)
};

// Writes the five parts in file order: a 26-byte header, colour data, image resources, the layer
// section, then the merged image. Without colour data and with the filler resource, the length
// fields lie at 26, 30 and 40, and SectionLengthsPastTheEndFail patches exactly those offsets, so
// a change of layout here must be carried over there.
Bytes Build(const TDoc& D) {
  Bytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  Put16(b, D.Channels);
  Put32(b, D.Height);
  Put32(b, D.Width);
  Put16(b, D.Depth);
  Put16(b, D.Mode);
  Put32(b, uint32_t(D.ColorData.size()));
  b.insert(b.end(), D.ColorData.begin(), D.ColorData.end());
  // Explicit blocks win over the Resources flag. To get a section that is really empty,
  // ResourceBlocks must be empty and Resources false.
  if (!D.ResourceBlocks.empty()) {
    Put32(b, uint32_t(D.ResourceBlocks.size()));
    b.insert(b.end(), D.ResourceBlocks.begin(), D.ResourceBlocks.end());
  } else if (D.Resources) {
    // The filler is just a signature and an id, six bytes with no name or size, so it names no
    // channel and does not mark the document as Photoshop's.
    Put32(b, 6);  // an image resource block the loader steps over
    b.insert(b.end(), {'8', 'B', 'I', 'M', 4, 4});
  } else {
    Put32(b, 0);
  }
  if (D.LayerCount != 0) {
    // 10 is 4 bytes of layer information length, 2 of layer count and 4 of global mask length. The
    // mask length itself is written after the branches, for both of them.
    Put32(b, uint32_t(10 + D.LayerBlocks.size()));  // layer information of just its count, global mask length 0
    Put32(b, 2);
    Put16(b, uint16_t(D.LayerCount));
  } else {
    Put32(b, uint32_t(8 + D.LayerBlocks.size()));  // no layer information, a global mask length of 0
    Put32(b, 0);
  }
  Put32(b, 0);
  b.insert(b.end(), D.LayerBlocks.begin(), D.LayerBlocks.end());
  Put16(b, D.Compression);
  b.insert(b.end(), D.Data.begin(), D.Data.end());
  return b;
}

// An image resource block: its name (padded to an even length with its
// count) and its data (padded to an even length).
Bytes Resource(uint16_t Id, const Bytes& Data, const std::string& Name = "") {
  // The block is 4 bytes of signature, 2 of id, the name, 4 of data size, then the data. With an
  // empty name the size field is at offset 8 and the data at 12, which the tests that damage
  // blocks rely on.
  Bytes b = {'8', 'B', 'I', 'M'};
  Put16(b, Id);
  b.push_back(uint8_t(Name.size()));
  b.insert(b.end(), Name.begin(), Name.end());
  // The count byte is part of the padded length, so it is an even name that needs the extra zero:
  // "ab" gives 2, a, b, 0, and an empty name gives two zeros.
  if (Name.size() % 2 == 0) b.push_back(0);
  // The size excludes the padding byte, so a reader has to round it up to find the next block.
  Put32(b, uint32_t(Data.size()));
  b.insert(b.end(), Data.begin(), Data.end());
  if (Data.size() % 2) b.push_back(0);
  return b;
}

// Version info: version, "has real merged data", writer and reader names, file version.
Bytes VersionInfo(const std::u16string& Writer) {
  Bytes d = {0, 0, 0, 1, 1};
  // The same string serves as writer and reader name, each preceded by its length in 16-bit units,
  // not bytes.
  for (int i = 0; i < 2; ++i) {
    Put32(d, uint32_t(Writer.size()));
    for (char16_t u : Writer) Put16(d, u);
  }
  Put32(d, 1);
  return Resource(1057, d);
}

// Nine zero bytes of data, padded to ten. The tests use this block as the sign that Photoshop
// wrote the document; only its presence matters in the cases below, since the flags are all zero.
Bytes PrintFlags() {
  return Resource(1011, Bytes(9, 0));
}

// Raw planes: channel C holds sample (C + 1) * 16 + pixel index, big-endian
// in Depth bits (floats: that number divided by 256).
Bytes RawPlanes(const TDoc& D) {
  Bytes b;
  const uint32_t n = D.Width * D.Height;
  for (uint32_t c = 0; c < D.Channels; ++c)
    for (uint32_t i = 0; i < n; ++i) {
      // Channels stay distinct because they are 16 apart and the images have few pixels: pixel 1
      // of channel 2 is 49. With 56 channels the later values wrap in 8 bits, but only the first
      // four are compared.
      const uint32_t v = (c + 1) * 16 + i;
      if (D.Depth == 8) {
        b.push_back(uint8_t(v));
      } else if (D.Depth == 16) {
        // 257 spreads an 8-bit value over the 16-bit range by repeating its byte: 16 becomes
        // 0x1010.
        Put16(b, v * 257);
      } else {
        // Dividing by a power of two is exact in a float, so the tests can compare these samples
        // for equality.
        const float f = float(v) / 256.0f;
        uint32_t u;
        std::memcpy(&u, &f, 4);
        Put32(b, u);
      }
    }
  return b;
}

// Engine channel K (0 = blue or gray, 3 = alpha) of pixel I as a number.
double Sample(const TImageData& Image, size_t I, int K) {
  // The offset is worked out from the descriptor with no row padding, and K is not checked against
  // the channel count, so the caller must know that the format has that channel.
  const TFormatDescriptor* d = FindDescriptor(Image.Format);
  const size_t sampleBytes = size_t(d->BytesPerPixel / d->ChannelCount);
  const uint8_t* p = Image.Bits + I * size_t(d->BytesPerPixel) + size_t(K) * sampleBytes;
  if (sampleBytes == 1) return *p;
  if (sampleBytes == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// The value RawPlanes stored for this channel and pixel, on the same scale that Sample returns.
// The two formulas have to be changed together.
double FileSample(uint16_t Depth, int Channel, size_t I) {
  const double v = (Channel + 1) * 16 + double(I);
  return Depth == 8 ? v : Depth == 16 ? v * 257 : v / 256;
}

Bytes Save(const TImageData& Image) { return SaveAs("psd", Image); }

// The caller owns the returned image and puts it under a TImageGuard. NewImage is checked with
// EXPECT because a fatal assertion cannot be used in a function that returns a value.
TImageData Make(int32_t W, int32_t H, TImageFormat Format) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, Format, img));
  const TFormatDescriptor* d = FindDescriptor(Format);
  if (d->IsFloatingPoint) {
    // The values run from -0.5 to about 2.6, so a saver or loader that clamped floats to 0..1
    // would fail the round trip.
    for (int32_t i = 0; i + 4 <= img.Size; i += 4) {
      const float f = float(i % 97) / 31.0f - 0.5f;
      std::memcpy(img.Bits + i, &f, 4);
    }
  } else {
    // Runs on the left half of every row, varied samples on the right.
    const int32_t rowBytes = W * d->BytesPerPixel;
    // On the left every byte of a row has the same value, for example 6 throughout row 2, which
    // gives PackBits repeats; the right half gives it mostly literals.
    for (int32_t i = 0; i < img.Size; ++i)
      img.Bits[i] = (i % rowBytes) < rowBytes / 2 ? uint8_t(i / rowBytes * 3) : uint8_t(i * 29 + (i >> 4));
  }
  // Red, green and blue follow different formulas, so swapped palette planes show up. Alpha is 255
  // throughout because the file holds just three planes per palette, and another value could not
  // come back.
  if (img.Palette)
    for (int i = 0; i < 256; ++i) img.Palette[i] = MakeColor32(255, uint8_t(i), uint8_t(255 - i), uint8_t(i * 5));
  return img;
}

// ---------------------------------------------------------------------------
// Documents made by ImageMagick and GIMP against Pillow's and ImageMagick's
// decodes

struct TPsdReference {
  // Base name without extension; the document and its reference picture are both found from it.
  std::string File;
  int32_t Width = 0, Height = 0;
  std::string Kind;  // rgba8 or rgba16
  // Largest difference allowed for a single sample, on the 8-bit or the 16-bit scale depending on
  // Kind.
  int Tolerance = 0;
};

// Called while the tests are being registered, before any of them runs. A reference.txt that
// cannot be opened gives an empty list.
std::vector<TPsdReference> ReadPsdReferences() {
  std::vector<TPsdReference> out;
  std::ifstream in(DataDir("psd") + "/reference.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    TPsdReference r;
    std::string size;
    // A line lacking one of the four fields, such as a blank one, is skipped. A usable line looks
    // like "name 13x7 rgba8 2".
    if (!(s >> r.File >> size >> r.Kind >> r.Tolerance)) continue;
    std::sscanf(size.c_str(), "%dx%d", &r.Width, &r.Height);
    out.push_back(r);
  }
  return out;
}

class PsdReference : public testing::TestWithParam<TPsdReference> {};

// The reference is a bare dump of RGBA samples with no header, so its length is compared before
// its contents: a wrong size would otherwise shift every later sample.
TEST_P(PsdReference, MatchesReferenceDecode) {
  const TPsdReference& r = GetParam();
  const bool wide = r.Kind == "rgba16";
  const Bytes ref = ReadFile(DataDir("psd") + "/good/" + r.File + (wide ? ".rgba16" : ".rgba"));
  TImageData img;
  InitImage(img);
  TImageGuard guard{img};
  ASSERT_TRUE(LoadImageFromFile(DataDir("psd") + "/good/" + r.File + ".psd", img)) << r.File;
  ASSERT_EQ(img.Width, r.Width);
  ASSERT_EQ(img.Height, r.Height);
  const Bytes ours = wide ? Rgba16(img) : Rgba8(img);
  ASSERT_EQ(ours.size(), ref.size()) << GetFormatName(img.Format);
  int worst = 0;
  // Wide samples are two bytes, high byte first, and are compared as whole numbers. Byte by byte,
  // 0x0100 against 0x00FF would look like a difference of 255 instead of 1.
  for (size_t i = 0; i < ours.size(); i += wide ? 2 : 1) {
    const int a = wide ? (ours[i] << 8 | ours[i + 1]) : ours[i];
    const int b = wide ? (ref[i] << 8 | ref[i + 1]) : ref[i];
    worst = std::max(worst, std::abs(a - b));
  }
  // The streamed part is evaluated only when the check fails, so the picture is dumped only for a
  // mismatch.
  EXPECT_LE(worst, r.Tolerance) << r.File << ": decoded picture written to " << DumpPam(img, "psd-" + r.File);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PsdReference, testing::ValuesIn(ReadPsdReferences()),
                         [](const testing::TestParamInfo<TPsdReference>& i) {
                           std::string n = i.param.File;
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter's name. The names must also be unique, so two files that
                           // differ only in punctuation would collide. The cast keeps isalnum from
                           // getting a negative value.
                           for (char& c : n)
                             if (!isalnum(uint8_t(c))) c = '_';
                           return n;
                         });

// ---------------------------------------------------------------------------
// Formats and channel placement

struct TPlacementCase {
  // Becomes part of the test's name, so letters and digits only, and no duplicates.
  const char* Name;
  uint16_t Mode, Depth, Channels;
  TImageFormat Format;     // ifUnknown: not loadable
  std::vector<int> Source;  // file channel of each engine channel, -1: stays 255 (or 1.0)
};

class PsdPlacement : public testing::TestWithParam<TPlacementCase> {};

TEST_P(PsdPlacement, FormatAndChannels) {
  const TPlacementCase& c = GetParam();
  TDoc d;
  d.Mode = c.Mode;
  d.Depth = c.Depth;
  d.Channels = c.Channels;
  d.Resources = false;  // a plain document: the channel after the colours is alpha
  // Indexed mode needs its 768 palette bytes to load. Their value does not matter, because Sample
  // reads the index and not the colour.
  if (c.Mode == 2) d.ColorData = Bytes(768, 9);
  d.Data = RawPlanes(d);
  TLoad l;
  Load(Build(d), l);
  // A combination that is not supported must be turned down quietly: the load reports failure but
  // leaves no error text.
  if (c.Format == ifUnknown) {
    EXPECT_FALSE(l.Ok);
    EXPECT_TRUE(l.Error.empty()) << l.Error;
    return;
  }
  ASSERT_TRUE(l.Ok) << l.Error;
  ASSERT_EQ(l.Image.Format, c.Format) << GetFormatName(l.Image.Format);
  for (size_t i = 0; i < 2; ++i)
    for (size_t k = 0; k < c.Source.size(); ++k)
      EXPECT_EQ(Sample(l.Image, i, int(k)), FileSample(c.Depth, c.Source[k], i)) << "pixel " << i << " channel " << k;
}

// Engine pixels start with blue, hence {2, 1, 0} for RGB. In the case "Rgb", engine channel 0 of
// pixel 1 comes from file channel 2 and must be (2 + 1) * 16 + 1 = 49. Gray at 32 bits is expected
// as three equal colour channels.
INSTANTIATE_TEST_SUITE_P(
    Modes, PsdPlacement,
    testing::Values(TPlacementCase{"Rgb", 3, 8, 3, ifR8G8B8, {2, 1, 0}},
                    TPlacementCase{"RgbAlpha", 3, 8, 4, ifA8R8G8B8, {2, 1, 0, 3}},
                    TPlacementCase{"FifthChannelIgnored", 3, 8, 5, ifA8R8G8B8, {2, 1, 0, 3}},
                    TPlacementCase{"FiftySixChannels", 3, 8, 56, ifA8R8G8B8, {2, 1, 0, 3}},
                    TPlacementCase{"Rgb16", 3, 16, 3, ifR16G16B16, {2, 1, 0}},
                    TPlacementCase{"RgbAlpha16", 3, 16, 4, ifA16R16G16B16, {2, 1, 0, 3}},
                    TPlacementCase{"Rgb32", 3, 32, 3, ifR32G32B32F, {2, 1, 0}},
                    TPlacementCase{"RgbAlpha32", 3, 32, 4, ifA32R32G32B32F, {2, 1, 0, 3}},
                    TPlacementCase{"Gray", 1, 8, 1, ifGray8, {0}},
                    TPlacementCase{"GrayAlpha", 1, 8, 2, ifA8Gray8, {0, 1}},
                    TPlacementCase{"GrayTwoAlphas", 1, 8, 3, ifA8Gray8, {0, 1}},
                    TPlacementCase{"Gray16", 1, 16, 1, ifGray16, {0}},
                    TPlacementCase{"GrayAlpha16", 1, 16, 2, ifA16Gray16, {0, 1}},
                    TPlacementCase{"Gray32ShowsGray", 1, 32, 1, ifR32G32B32F, {0, 0, 0}},
                    TPlacementCase{"Duotone", 8, 8, 1, ifGray8, {0}},
                    TPlacementCase{"Indexed", 2, 8, 1, ifIndex8, {0}},
                    TPlacementCase{"MultichannelAsRgb", 7, 16, 4, ifA16R16G16B16, {2, 1, 0, 3}},
                    TPlacementCase{"MultichannelTwoAsGray", 7, 8, 2, ifGray8, {0}},
                    TPlacementCase{"Bitmap8", 0, 8, 1, ifUnknown, {}},
                    TPlacementCase{"GrayAlpha32", 1, 32, 2, ifUnknown, {}},
                    TPlacementCase{"RgbTwoChannels", 3, 8, 2, ifUnknown, {}},
                    TPlacementCase{"Indexed16", 2, 16, 1, ifUnknown, {}},
                    TPlacementCase{"Depth24", 3, 24, 3, ifUnknown, {}},
                    TPlacementCase{"NoChannels", 1, 8, 0, ifUnknown, {}}),
    [](const testing::TestParamInfo<TPlacementCase>& i) { return std::string(i.param.Name); });

// Which documents carry transparency, and how it is read.
TEST(PsdLoad, TransparencyChannelAndMatte) {
  struct Case {
    const char* Name;
    TDoc Doc;
    TImageFormat Format;
    Bytes Pixel;  // the first pixel's bytes
  };
  // A one-pixel, 8-bit document, so Planes holds one byte per channel in file order. When
  // ResourceBlocks is left empty, Resources chooses between the filler block and no resources at
  // all.
  auto doc = [](uint16_t Mode, uint16_t Channels, Bytes Planes, bool Resources, int16_t Layers,
                Bytes ResourceBlocks = {}, Bytes LayerBlocks = {}) {
    TDoc d;
    d.Mode = Mode;
    d.Width = 1;
    d.Channels = Channels;
    d.Data = std::move(Planes);
    d.Resources = Resources;
    d.ResourceBlocks = std::move(ResourceBlocks);
    d.LayerCount = Layers;
    d.LayerBlocks = std::move(LayerBlocks);
    return d;
  };
  // A 16- or 32-bit document's layers: a block holding just their count.
  auto layerBlock = [](const char* Key, int16_t Count) {
    // Signature, key, a length of 4, then the count and two zero bytes that make up that length.
    Bytes b = {'8', 'B', 'I', 'M'};
    b.insert(b.end(), Key, Key + 4);
    Put32(b, 4);
    Put16(b, uint16_t(Count));
    Put16(b, 0);
    return b;
  };
  // The transparent cases that use these resources have a blue of 0 at opacity 128. Blending over
  // white cannot give less than 255 - 128 = 127, so no matte is taken out and the pixel is
  // expected as stored.
  const Bytes photoshop = PrintFlags();
  // Channel names are stored as a length byte and the text: 7, then "Alpha 1".
  Bytes namedChannel = Resource(1006, {7, 'A', 'l', 'p', 'h', 'a', ' ', '1'});
  const Case cases[] = {
      // A fourth channel of a Photoshop document is a spot or selection
      // channel unless the layer count marks the merged image transparent.
      {"spot channel", doc(3, 4, {10, 20, 30, 0}, true, 1, photoshop), ifR8G8B8, {30, 20, 10}},
      {"no layers", doc(3, 4, {10, 20, 30, 0}, true, 0, photoshop), ifR8G8B8, {30, 20, 10}},
      {"marked transparent", doc(3, 4, {191, 255, 0, 128}, true, -1, photoshop), ifA8R8G8B8, {0, 255, 191, 128}},
      // 16- and 32-bit documents keep that count in their Lr16 or Lr32 block.
      {"marked in Lr16", doc(3, 4, {191, 255, 0, 128}, true, 0, photoshop, layerBlock("Lr16", -1)), ifA8R8G8B8,
       {0, 255, 191, 128}},
      {"marked in Lr32", doc(3, 4, {191, 255, 0, 128}, true, 0, photoshop, layerBlock("Lr32", -2)), ifA8R8G8B8,
       {0, 255, 191, 128}},
      {"layers in Lr16", doc(3, 4, {10, 20, 30, 0}, true, 0, photoshop, layerBlock("Lr16", 2)), ifR8G8B8,
       {30, 20, 10}},
      // So is the fourth channel of a plain document (no resources, as this program writes) and
      // that of another writer's document, merged-only or not, unless a resource names the channel.
      {"plain", doc(3, 4, {191, 255, 0, 128}, false, 0), ifA8R8G8B8, {0, 255, 191, 128}},
      {"other writer", doc(3, 4, {191, 255, 0, 128}, true, 0), ifA8R8G8B8, {0, 255, 191, 128}},
      {"other writer, layers", doc(3, 4, {191, 255, 0, 128}, true, 0, {}, layerBlock("Lr16", 2)), ifA8R8G8B8,
       {0, 255, 191, 128}},
      {"named channel", doc(3, 4, {10, 20, 30, 0}, true, 0, namedChannel), ifR8G8B8, {30, 20, 10}},
      // CMYK keeps a fifth channel's transparency; no ink is white.
      {"cmyk alpha", doc(4, 5, {255, 255, 255, 255, 77}, false, 0), ifA8R8G8B8, {255, 255, 255, 77}},
      // Lab: L 100, a and b 0 is white; L 0 black.
      {"lab white", doc(9, 3, {255, 128, 128}, true, 0), ifR8G8B8, {255, 255, 255}},
      {"lab black", doc(9, 3, {0, 128, 128}, true, 0), ifR8G8B8, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    TLoad l;
    Load(Build(c.Doc), l);
    ASSERT_TRUE(l.Ok) << c.Name << ": " << l.Error;
    EXPECT_EQ(l.Image.Format, c.Format) << c.Name << ": " << GetFormatName(l.Image.Format);
    EXPECT_EQ(Bytes(l.Image.Bits, l.Image.Bits + c.Pixel.size()), c.Pixel) << c.Name;
  }
}

// Photoshop blends the merged image of a transparent document over white;
// the matte comes out only where the resources show Photoshop wrote it and
// the samples are what such blending gives.
TEST(PsdLoad, PhotoshopWhiteMatte) {
  struct Case {
    const char* Name;
    uint16_t Mode, Depth, Channels;
    Bytes Resources;
    int16_t Layers;
    Bytes Planes;
    Bytes Pixels;  // the whole decoded image
  };
  // A named block first, so the walk steps over a padded name.
  const Bytes photoshop = Cat(Cat(Resource(1005, Bytes(16, 0), "ab"), PrintFlags()), VersionInfo(u"Adobe Photoshop"));
  // Print flags alone, with no version info, are enough for the document to count as Photoshop's.
  const Bytes before6 = Cat(Resource(1005, Bytes(16, 0)), PrintFlags());
  const Bytes otherWriter = Cat(PrintFlags(), VersionInfo(u"LIFE Pro 2.18.5 (Windows)"));
  const Bytes versionOnly = VersionInfo(u"Adobe Photoshop");
  const Bytes filler = Resource(1005, Bytes(16, 0));
  // Three pixels: (0, 255, 100) of opacity 128 blended over white, transparent white, opaque (10, 20, 30).
  const Bytes rgb = {127, 255, 10, 255, 255, 20, 177, 255, 30, 128, 0, 255};
  // Blue, green, red, alpha for each pixel. At opacity 128 white contributes 127, so a stored blue
  // of 177 gives (177 - 127) * 255 / 128, about 100, and a stored red of 127 gives 0. The fully
  // transparent pixel stays white and the opaque one is unchanged.
  const Bytes unmatted = {100, 255, 0, 128, 255, 255, 255, 0, 30, 20, 10, 255};
  const Bytes asStored = {177, 255, 127, 128, 255, 255, 255, 0, 30, 20, 10, 255};
  Bytes darker = rgb;
  darker[0] = 50;  // below what blending over white can give: the matte was taken out before
  Bytes darkerStored = asStored;
  darkerStored[2] = 50;
  // The cases vary who wrote the document, whether the layer count marks transparency, and the
  // colour mode. The gray case has a count of 0 and still expects alpha, so a second gray channel
  // needs no mark, unlike a fourth RGB channel.
  const Case cases[] = {
      {"photoshop", 3, 8, 4, photoshop, -1, rgb, unmatted},
      {"photoshop before version info", 3, 8, 4, before6, -1, rgb, unmatted},
      {"other resources", 3, 8, 4, filler, -1, rgb, asStored},
      {"no resources", 3, 8, 4, {}, 0, rgb, asStored},
      {"other writer", 3, 8, 4, otherWriter, -1, rgb, asStored},
      {"version info without print flags", 3, 8, 4, versionOnly, -1, rgb, asStored},
      {"not blended over white", 3, 8, 4, photoshop, -1, darker, darkerStored},
      {"spot channel", 3, 8, 4, photoshop, 1, rgb, {177, 255, 127, 255, 255, 255, 30, 20, 10}},
      // Gray 32767 of opacity 32768 is black blended over white.
      {"gray 16",
       1,
       16,
       2,
       photoshop,
       0,
       {0x7F, 0xFF, 0xFF, 0xFF, 0x03, 0xE8, 0x80, 0x00, 0, 0, 0xFF, 0xFF},
       {0, 0, 0, 0x80, 0xFF, 0xFF, 0, 0, 0xE8, 0x03, 0xFF, 0xFF}},
      // Lab's white has a and b at mid scale: L 127 of opacity 128 is black.
      {"lab",
       9,
       8,
       4,
       photoshop,
       -1,
       {127, 255, 0, 128, 128, 128, 128, 128, 128, 128, 0, 255},
       {0, 0, 0, 128, 255, 255, 255, 0, 0, 0, 0, 255}},
      // CMYK's white is no ink (full scale as stored): K 127 of opacity 128 is full black ink.
      {"cmyk",
       4,
       8,
       5,
       photoshop,
       -1,
       {255, 255, 255, 255, 255, 255, 255, 255, 255, 127, 255, 0, 128, 0, 255},
       {0, 0, 0, 128, 255, 255, 255, 0, 0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    TDoc d;
    d.Mode = c.Mode;
    d.Depth = c.Depth;
    d.Width = 3;
    d.Channels = c.Channels;
    // Makes the case with no blocks write an empty resource section instead of the filler.
    d.Resources = false;
    d.ResourceBlocks = c.Resources;
    d.LayerCount = c.Layers;
    d.Data = c.Planes;
    TLoad l;
    Load(Build(d), l);
    ASSERT_TRUE(l.Ok) << c.Name << ": " << l.Error;
    EXPECT_EQ(Bytes(l.Image.Bits, l.Image.Bits + l.Image.Size), c.Pixels) << c.Name;
  }
}

// Resource blocks that do not fit their section end the walk; the merged
// image still loads.
TEST(PsdBad, ResourceBlocksPastTheirSection) {
  Bytes cut = PrintFlags();
  // Offset 11 is the low byte of the size field, so the block claims 255 bytes where 10 follow.
  cut[11] = 0xFF;  // a size past the section
  // Version info that ends right after announcing a name of 15 characters.
  Bytes shortVersion = Resource(1057, {0, 0, 0, 1, 1, 0, 0, 0, 15});
  Bytes longName = PrintFlags();
  // Offset 6 is the length byte of the name, which now claims far more than the whole block holds.
  longName[6] = 200;
  // The last entry is eleven bytes with no valid signature, one byte short of the smallest
  // possible block.
  for (const Bytes& blocks : {cut, shortVersion, longName, Bytes(11, '8')}) {
    TDoc d;
    d.Channels = 4;
    d.LayerCount = -1;
    d.ResourceBlocks = blocks;
    // Two pixels in four planes. The first is red 200, green 2, blue 4, alpha 128, and it must
    // come back as stored, because a blue of 4 at that opacity is too dark to have been blended
    // over white.
    d.Data = {200, 1, 2, 3, 4, 5, 128, 9};
    TLoad l;
    Load(Build(d), l);
    ASSERT_TRUE(l.Ok) << l.Error;
    EXPECT_EQ(Bytes(l.Image.Bits, l.Image.Bits + 4), (Bytes{4, 2, 200, 128}));
  }
}

TEST(PsdLoad, BitmapModeSetBitsAreBlack) {
  TDoc d;
  d.Mode = 0;
  d.Depth = 1;
  d.Channels = 1;
  d.Width = 10;
  // Rows are padded to whole bytes, so ten pixels take two. 0x80 sets the first pixel and 0x40 the
  // second bit of the next byte, which is pixel 9; the six bits left over are ignored.
  d.Data = {0x80, 0x40};
  TLoad l;
  Load(Build(d), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  EXPECT_EQ(l.Image.Format, ifGray8);
  EXPECT_EQ(Bytes(l.Image.Bits, l.Image.Bits + 10), (Bytes{0, 255, 255, 255, 255, 255, 255, 255, 255, 0}));
}

TEST(PsdLoad, IndexedPaletteFromPlanes) {
  TDoc d;
  d.Mode = 2;
  d.Channels = 1;
  d.ColorData.resize(768);
  // The palette is stored as all reds, then all greens, then all blues. Entry 200 is therefore
  // 200, 55, 100, where a reader expecting interleaved triples would get something else.
  for (int i = 0; i < 256; ++i) {
    d.ColorData[size_t(i)] = uint8_t(i);
    d.ColorData[size_t(256 + i)] = uint8_t(255 - i);
    d.ColorData[size_t(512 + i)] = uint8_t(i / 2);
  }
  d.Data = {7, 200};
  TLoad l;
  Load(Build(d), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  EXPECT_EQ(l.Image.Palette[200], MakeColor32(255, 200, 55, 100));
  EXPECT_EQ(GetImagePixel32(l.Image, 0, 0), MakeColor32(255, 7, 248, 3));
}

struct TCmykCase {
  uint16_t Depth;
  std::vector<uint32_t> Stored;  // C, M, Y, K as stored (inverted)
  uint32_t R, G, B;
};

class PsdCmyk : public testing::TestWithParam<TCmykCase> {};

// Each case is one pixel whose plane count follows from Stored. The result is read as having an
// alpha channel, which must be fully opaque even when a fifth plane holding 0 is present.
TEST_P(PsdCmyk, InvertedInkToRgb) {
  const TCmykCase& c = GetParam();
  TDoc d;
  d.Mode = 4;
  d.Depth = c.Depth;
  d.Width = 1;
  d.Channels = uint16_t(c.Stored.size());
  d.ResourceBlocks = PrintFlags();  // Photoshop's: a fifth channel is alpha only when marked
  for (uint32_t v : c.Stored) {
    if (c.Depth == 8)
      d.Data.push_back(uint8_t(v));
    else
      Put16(d.Data, v);
  }
  TLoad l;
  Load(Build(d), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  const double max = c.Depth == 8 ? 255 : 65535;
  EXPECT_EQ(Sample(l.Image, 0, 2), c.R);
  EXPECT_EQ(Sample(l.Image, 0, 1), c.G);
  EXPECT_EQ(Sample(l.Image, 0, 0), c.B);
  EXPECT_EQ(Sample(l.Image, 0, 3), max);
}

// In the mixed 8-bit case, red is 255 - (100 + 50 - 19) = 124, with 5000 / 255 cut to 19. The last
// 16-bit case has inks C 25535 and K 35535: the product over 65535 is cut to 13845, so red is
// 65535 - (61070 - 13845) = 18310. Rounding instead of cutting would change these results.
INSTANTIATE_TEST_SUITE_P(Inks, PsdCmyk,
                         testing::Values(TCmykCase{8, {255, 255, 255, 255}, 255, 255, 255},
                                         TCmykCase{8, {0, 0, 0, 255}, 0, 0, 0},
                                         TCmykCase{8, {255, 255, 255, 0}, 0, 0, 0},
                                         // C 100, M 0, Y 200, K 50: 255 - (c + k - c * k div 255)
                                         TCmykCase{8, {155, 255, 55, 205}, 124, 205, 44},
                                         // a fifth channel of a document not marked transparent is not used
                                         TCmykCase{8, {255, 0, 255, 255, 0}, 255, 0, 255},
                                         TCmykCase{16, {65535, 65535, 65535, 65535}, 65535, 65535, 65535},
                                         TCmykCase{16, {0, 65535, 65535, 65535}, 0, 65535, 65535},
                                         TCmykCase{16, {40000, 65535, 0, 30000}, 18310, 30000, 0}));

// Compression 2 over plain planes has to give the plain samples, here red 17 for pixel 1.
TEST(PsdLoad, CompressionOtherThanPackBitsIsRaw) {
  TDoc d;
  d.Compression = 2;
  d.Data = RawPlanes(d);
  TLoad l;
  Load(Build(d), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  EXPECT_EQ(Sample(l.Image, 1, 2), FileSample(8, 0, 1));
}

TEST(PsdLoad, PackBitsRows) {
  TDoc d;
  d.Width = 6;
  d.Height = 2;
  d.Compression = 1;
  // Counts for 3 channels x 2 rows, then the rows: a literal and a repeat, a
  // no-op header (128), and rows that end early or say more than fits.
  const std::vector<Bytes> rows = {
      {2, 1, 2, 3, 0xFD, 9},        // 1 2 3 9 9 9
      {0x80, 0xFB, 4},              // no-op, then 4 x6
      {5, 10, 11, 12, 13, 14, 15},  // six literals
      {0xFF, 5},                    // 5 5, the rest of the row 0
      {0x81, 6},                    // a run of 128, cut at 6
      {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},  // ten literals, cut at 6
  };
  // The byte counts of all rows of all channels come first, then the rows themselves, channel by
  // channel: two red, two green, two blue. A header below 128 copies that many plus one bytes, and
  // one above 128 repeats the next byte 257 minus header times, so 0xFB means six.
  for (const Bytes& r : rows) Put16(d.Data, uint32_t(r.size()));
  for (const Bytes& r : rows) d.Data.insert(d.Data.end(), r.begin(), r.end());
  TLoad l;
  Load(Build(d), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  // The repeat 0xFD in the first row stands for four bytes, but only three fit after the literals;
  // the surplus must not spill into the next row.
  const std::vector<std::vector<int>> red = {{1, 2, 3, 9, 9, 9}, {4, 4, 4, 4, 4, 4}};
  const std::vector<std::vector<int>> green = {{10, 11, 12, 13, 14, 15}, {5, 5, 0, 0, 0, 0}};
  const std::vector<std::vector<int>> blue = {{6, 6, 6, 6, 6, 6}, {1, 2, 3, 4, 5, 6}};
  for (size_t y = 0; y < 2; ++y)
    for (size_t x = 0; x < 6; ++x) {
      EXPECT_EQ(Sample(l.Image, y * 6 + x, 2), red[y][x]) << x << "," << y;
      EXPECT_EQ(Sample(l.Image, y * 6 + x, 1), green[y][x]) << x << "," << y;
      EXPECT_EQ(Sample(l.Image, y * 6 + x, 0), blue[y][x]) << x << "," << y;
    }
}

TEST(PsdLoad, ContentTest) {
  TDoc d;
  d.Data = RawPlanes(d);
  Bytes good = Build(d);
  TMemoryStream a(good);
  EXPECT_EQ(DetectStreamFormat(a), "psd");
  Bytes big = good;
  // Byte 5 is the low byte of the version, so the signature alone is not enough for detection.
  big[5] = 2;  // large-document version
  TMemoryStream b(big);
  EXPECT_EQ(DetectStreamFormat(b), "");
  // One byte short of the 26-byte header.
  TMemoryStream c(Bytes(good.begin(), good.begin() + 25));
  EXPECT_EQ(DetectStreamFormat(c), "");
}

// ---------------------------------------------------------------------------
// Bad input

TEST(PsdBad, SectionLengthsPastTheEndFail) {
  TDoc d;
  d.Data = RawPlanes(d);
  Bytes b = Build(d);
  for (size_t at : {size_t(26), size_t(30), size_t(40)}) {  // colour data, resources, layers
    Bytes c = b;
    // Sets the top byte of a big-endian length, making it at least 0x7F000000, far past the end of
    // the file yet still positive as a signed 32-bit number.
    c[at] = 0x7F;
    TLoad l;
    Load(c, l);
    EXPECT_FALSE(l.Ok) << at;
  }
}

TEST(PsdBad, ZeroAndAbsurdSizesAreRefused) {
  for (uint32_t w : {0u, 1u, 30000u, 0x80000000u, 0xFFFFFFFFu})
    for (uint32_t h : {0u, 1u, 30000u, 0xFFFFFFFFu}) {
      // The one size that 64 bytes can fill, since it needs just three samples. The others must
      // fail both raw and packed.
      if (w == 1 && h == 1) continue;
      for (uint16_t comp : {0, 1}) {
        TDoc d;
        d.Width = w;
        d.Height = h;
        d.Compression = comp;
        d.Data = Bytes(64, 0);
        TLoad l;
        Load(Build(d), l);
        EXPECT_FALSE(l.Ok) << w << "x" << h << " compression " << comp;
      }
    }
}

TEST(PsdBad, RowCountsPastTheEndLeaveTheRestBlack) {
  TDoc d;
  d.Width = 4;
  d.Height = 2;
  d.Channels = 1;
  d.Mode = 1;
  d.Compression = 1;
  // The second row claims 60000 bytes when only two are left. Those two are still decoded, 0xFD
  // giving four times 60, and the load succeeds.
  Put16(d.Data, 2);
  Put16(d.Data, 60000);
  d.Data.insert(d.Data.end(), {0xFD, 50, 0xFD, 60});
  TLoad l;
  Load(Build(d), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  EXPECT_EQ(Pixels(l.Image), (Bytes{50, 50, 50, 50, 60, 60, 60, 60}));
}

// There is no check on the outcome, because a cut document may load or fail; the test is that Load
// returns for each length tried. Lengths go up in steps of 7, starting with an empty file.
TEST(PsdBad, EveryPrefixLoadsOrFailsCleanly) {
  for (const char* name : {"im-rgba8", "gimp-rgb16", "im-cmyk8"}) {
    const Bytes file = ReadFile(DataDir("psd") + "/good/" + name + ".psd");
    ASSERT_FALSE(file.empty()) << name;
    for (size_t n = 0; n < file.size(); n += 7) {
      TLoad l;
      Load(Bytes(file.begin(), file.begin() + ptrdiff_t(n)), l);
    }
  }
}

// ---------------------------------------------------------------------------
// Saving

// Walks the layer and mask section of a written document.
struct TLayout {
  // Offsets from the start of the file. The first two point at a section's length field, not its
  // contents, and ImageData points at the compression word.
  size_t ColorData = 0, LayerSection = 0, ImageData = 0;
};
// Hops from one length field to the next, so it works with any amount of colour data or resources.
// With both empty, the layer section is at 34 and the image data at 38 plus its length.
TLayout Walk(const Bytes& F) {
  TLayout t;
  t.ColorData = 26;
  size_t p = 26 + 4 + Get32(F, 26);
  p += 4 + Get32(F, p);
  t.LayerSection = p;
  t.ImageData = p + 4 + Get32(F, p);
  return t;
}

TEST(PsdSave, LayerRecordsForAnImageWithAlpha) {
  TOptionScope options;
  ASSERT_TRUE(SetOption(ImagingPSDSaveAsLayer, 1));
  TImageData img = Make(7, 3, ifA8R8G8B8);
  TImageGuard guard{img};
  const Bytes f = Save(img);

  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "8BPS");
  EXPECT_EQ(Get16(f, 4), 1u);
  EXPECT_EQ(Get16(f, 12), 4u);  // channels
  EXPECT_EQ(Get32(f, 14), 3u);  // height
  EXPECT_EQ(Get32(f, 18), 7u);  // width
  EXPECT_EQ(Get16(f, 22), 8u);
  EXPECT_EQ(Get16(f, 24), 3u);  // RGB
  const TLayout t = Walk(f);

  size_t p = t.LayerSection + 4;
  const size_t layerInfoEnd = p + 4 + Get32(f, p);
  // The layer information is padded to an even length, which is why a spare byte is allowed for
  // after the channel data further down.
  EXPECT_EQ(Get32(f, p) % 2, 0u);
  p += 4;
  EXPECT_EQ(Get16(f, p), 0xFFFFu);  // one layer, its alpha is the merged transparency
  // The layer's rectangle as top, left, bottom, right; it has to cover the whole 7 x 3 image.
  EXPECT_EQ(Get32(f, p + 2), 0u);
  EXPECT_EQ(Get32(f, p + 6), 0u);
  EXPECT_EQ(Get32(f, p + 10), 3u);
  EXPECT_EQ(Get32(f, p + 14), 7u);
  EXPECT_EQ(Get16(f, p + 18), 4u);
  // Past the count (2), the rectangle (16) and the number of channels (2).
  p += 20;
  // 0xFFFF is -1 as a 16-bit number, the id of the transparency channel. Each entry is 6 bytes, an
  // id and a data length.
  const uint32_t ids[4] = {0, 1, 2, 0xFFFF};
  std::vector<uint32_t> lengths;
  for (int i = 0; i < 4; ++i, p += 6) {
    EXPECT_EQ(Get16(f, p), ids[i]);
    lengths.push_back(Get32(f, p + 2));
  }
  EXPECT_EQ(std::string(f.begin() + ptrdiff_t(p), f.begin() + ptrdiff_t(p + 8)), "8BIMnorm");
  EXPECT_EQ(f[p + 8], 255);
  // 16 bytes of extra data: two empty 4-byte lengths and the 8-byte name, whose count byte and
  // seven letters need no padding.
  EXPECT_EQ(Get32(f, p + 12), 16u);
  EXPECT_EQ(Get32(f, p + 16), 0u);
  EXPECT_EQ(Get32(f, p + 20), 0u);
  EXPECT_EQ(std::string(f.begin() + ptrdiff_t(p + 24), f.begin() + ptrdiff_t(p + 32)), "\x07Layer 0");
  p += 32;
  for (uint32_t len : lengths) {
    EXPECT_EQ(Get16(f, p), 1u);  // PackBits
    uint32_t sum = 0;
    for (size_t y = 0; y < 3; ++y) sum += Get16(f, p + 2 + 2 * y);
    // A channel's length includes its own compression word (2) and the counts of its three rows
    // (6). If it did not, the next channel would be looked for in the wrong place.
    EXPECT_EQ(len, 2 + 6 + sum);
    p += len;
  }
  // The difference is unsigned, so channel data running past the declared end wraps to a huge
  // number and fails here too.
  EXPECT_LE(layerInfoEnd - p, 1u);
  EXPECT_EQ(Get32(f, layerInfoEnd), 0u);  // global layer mask
  EXPECT_EQ(layerInfoEnd + 4, t.ImageData);
  EXPECT_EQ(Get16(f, t.ImageData), 1u);

  TLoad l;
  Load(f, l);
  ASSERT_TRUE(l.Ok) << l.Error;
  EXPECT_EQ(l.Image.Format, ifA8R8G8B8);
  EXPECT_EQ(Pixels(l.Image), Pixels(img));
}

TEST(PsdSave, FloatsAreRawAndWithoutLayer) {
  TOptionScope options;
  ASSERT_TRUE(SetOption(ImagingPSDSaveAsLayer, 1));
  TImageData img = Make(5, 2, ifR32G32B32F);
  TImageGuard guard{img};
  const Bytes f = Save(img);
  EXPECT_EQ(Get16(f, 22), 32u);
  const TLayout t = Walk(f);
  // The section holds nothing but one 4-byte length, although the option asks for a layer.
  EXPECT_EQ(Get32(f, t.LayerSection), 4u);
  EXPECT_EQ(Get16(f, t.ImageData), 0u);
  // Raw data takes exactly as many bytes as the image in memory, and nothing may follow it.
  EXPECT_EQ(f.size(), t.ImageData + 2 + size_t(img.Size));
  // First sample: red of pixel 0, big-endian.
  float red;
  // Red is the third float of a pixel in memory but the first plane in the file.
  std::memcpy(&red, img.Bits + 8, 4);
  uint32_t u;
  std::memcpy(&u, &red, 4);
  EXPECT_EQ(Get32(f, t.ImageData + 2), u);
}

TEST(PsdSave, WithoutLayerOption) {
  TOptionScope options;
  ASSERT_TRUE(SetOption(ImagingPSDSaveAsLayer, 0));
  TImageData img = Make(5, 2, ifA8R8G8B8);
  TImageGuard guard{img};
  const Bytes f = Save(img);
  const TLayout t = Walk(f);
  // The section consists of a single zero length, so there is neither layer information nor a mask
  // block after it.
  EXPECT_EQ(Get32(f, t.LayerSection), 4u);
  EXPECT_EQ(Get32(f, t.LayerSection + 4), 0u);
}

TEST(PsdSave, IndexedImagesHaveNoLayer) {
  TOptionScope options;
  ASSERT_TRUE(SetOption(ImagingPSDSaveAsLayer, 1));
  TImageData img = Make(5, 2, ifIndex8);
  TImageGuard guard{img};
  const Bytes f = Save(img);
  EXPECT_EQ(Get16(f, 24), 2u);
  EXPECT_EQ(Get32(f, 26), 768u);
  // Palette planes start at 30, after the header and the length field; green begins 256 bytes
  // after red.
  EXPECT_EQ(f[26 + 4 + 200], img.Palette[200].R);
  EXPECT_EQ(f[26 + 4 + 256 + 200], img.Palette[200].G);
  const TLayout t = Walk(f);
  EXPECT_EQ(Get32(f, t.LayerSection), 4u);
}

struct TPackCase {
  Bytes Row;
  Bytes Packed;
};

class PsdPackBits : public testing::TestWithParam<TPackCase> {};

// A gray image one row high has a single row in the merged data, so its byte count is at ImageData
// + 2 and the packed bytes run from ImageData + 4 to the end of the file. Comparing up to the end
// also catches stray bytes after them.
TEST_P(PsdPackBits, MergedRowCoding) {
  TOptionScope options;
  ASSERT_TRUE(SetOption(ImagingPSDSaveAsLayer, 0));
  const TPackCase& c = GetParam();
  TImageData img;
  InitImage(img);
  ASSERT_TRUE(NewImage(int32_t(c.Row.size()), 1, ifGray8, img));
  TImageGuard guard{img};
  std::memcpy(img.Bits, c.Row.data(), c.Row.size());
  const Bytes f = Save(img);
  const TLayout t = Walk(f);
  EXPECT_EQ(Get16(f, t.ImageData), 1u);
  EXPECT_EQ(Get16(f, t.ImageData + 2), c.Packed.size());
  EXPECT_EQ(Bytes(f.begin() + ptrdiff_t(t.ImageData + 4), f.end()), c.Packed);
}

Bytes Seq(size_t N) {
  Bytes b;
  for (size_t i = 0; i < N; ++i) b.push_back(uint8_t(i));
  return b;
}

// Three equal bytes become a repeat (0xFE), while two stay inside a literal, as in 1 1 2 2. Either
// kind holds 128 bytes at most: 130 sevens give a repeat of 128 and a literal of two, and 130
// different bytes give literals of 128 and 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, PsdPackBits,
    testing::Values(TPackCase{{5, 5, 5}, {0xFE, 5}}, TPackCase{{1, 2, 3}, {2, 1, 2, 3}},
                    TPackCase{{1, 1, 2, 2}, {3, 1, 1, 2, 2}}, TPackCase{{1, 2, 3, 3, 3}, {1, 1, 2, 0xFE, 3}},
                    TPackCase{{9}, {0, 9}}, TPackCase{{4, 4, 4, 8}, {0xFE, 4, 0, 8}},
                    TPackCase{Bytes(130, 7), {0x81, 7, 1, 7, 7}},
                    TPackCase{Seq(130), Cat(Cat({127}, Seq(128)), {1, 128, 129})}));

class PsdRoundTrip : public testing::TestWithParam<std::tuple<TImageFormat, int>> {};

TEST_P(PsdRoundTrip, WritableFormatsComeBackUnchanged) {
  TOptionScope options;
  const auto [format, layer] = GetParam();
  ASSERT_TRUE(SetOption(ImagingPSDSaveAsLayer, layer));
  TImageData img = Make(11, 4, format);
  TImageGuard guard{img};
  TLoad l;
  Load(Save(img), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  // Files this program wrote keep their alpha (marked by the layer count, or
  // plain without layers); one float channel reads as gray.
  TImageData expected;
  InitImage(expected);
  TImageGuard expectedGuard{expected};
  // The expected image goes through GrayFloatToRgb because a saved ifR32F image is loaded as RGB
  // floats; comparing with img directly would fail for that format.
  ASSERT_TRUE(CloneImage(img, expected) && GrayFloatToRgb(expected));
  EXPECT_EQ(l.Image.Format, expected.Format) << GetFormatName(l.Image.Format);
  EXPECT_EQ(Pixels(l.Image), Pixels(expected));
  // The palette is compared separately, all 256 entries of 4 bytes, because matching indices say
  // nothing about the colours.
  if (format == ifIndex8) {
    EXPECT_EQ(std::memcmp(l.Image.Palette, img.Palette, 256 * 4), 0);
  }
}

// Twelve formats, each with and without the layer, so both ways of keeping alpha are covered.
INSTANTIATE_TEST_SUITE_P(Formats, PsdRoundTrip,
                         testing::Combine(testing::Values(ifIndex8, ifGray8, ifA8Gray8, ifGray16, ifA16Gray16,
                                                          ifR8G8B8, ifA8R8G8B8, ifR16G16B16, ifA16R16G16B16,
                                                          ifR32F, ifA32R32G32B32F, ifR32G32B32F),
                                          testing::Values(0, 1)));

// Only the resulting format is checked, since narrowing ifGray32 to 16 bits, for one, cannot keep
// the values. An unused channel is dropped, and the single alpha bit of ifA1R5G5B5 must lead to a
// format with alpha.
TEST(PsdSave, OtherFormatsAreConverted) {
  const std::pair<TImageFormat, TImageFormat> cases[] = {
      {ifX8R8G8B8, ifR8G8B8},       {ifGray32, ifGray16},   {ifA16B16G16R16, ifA16R16G16B16},
      {ifB16G16R16, ifR16G16B16},   {ifR16F, ifR32G32B32F}, {ifA32B32G32R32F, ifA32R32G32B32F},
      {ifB32G32R32F, ifR32G32B32F}, {ifR5G6B5, ifR8G8B8},   {ifA1R5G5B5, ifA8R8G8B8},
  };
  for (const auto& [from, to] : cases) {
    TImageData img = Make(6, 2, from);
    TImageGuard guard{img};
    TLoad l;
    Load(Save(img), l);
    ASSERT_TRUE(l.Ok) << GetFormatName(from) << ": " << l.Error;
    EXPECT_EQ(l.Image.Format, to) << GetFormatName(from) << " became " << GetFormatName(l.Image.Format);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Documents for other readers: tests/data/psd/check_interop.py sets
// ORVALIS_PSD_INTEROP_DIR and opens what this writes in ImageMagick and GIMP.

TEST(PsdInterop, WriteDocumentsForOtherReaders) {
  const char* dir = std::getenv("ORVALIS_PSD_INTEROP_DIR");
  if (!dir) GTEST_SKIP() << "ORVALIS_PSD_INTEROP_DIR not set";
  TOptionScope options;
  const std::pair<const char*, TImageFormat> formats[] = {
      {"gray8", ifGray8},   {"graya8", ifA8Gray8},     {"indexed", ifIndex8},   {"rgb8", ifR8G8B8},
      {"rgba8", ifA8R8G8B8}, {"gray16", ifGray16},     {"graya16", ifA16Gray16}, {"rgb16", ifR16G16B16},
      {"rgba16", ifA16R16G16B16}, {"rgb32f", ifR32G32B32F}, {"gray32f", ifR32F}};
  for (const auto& [name, format] : formats) {
    TImageData img = Make(13, 7, format);
    TImageGuard guard{img};
    if (FindDescriptor(format)->IsFloatingPoint)  // within what 16-bit readers keep
      for (int32_t i = 0; i + 4 <= img.Size; i += 4) {
        // Replaces the pattern from Make, which goes below 0 and above 1, with steps of 0.01 from
        // 0 to 1.
        const float f = float((i * 7) % 101) / 100.0f;
        std::memcpy(img.Bits + i, &f, 4);
      }
    for (int layer : {0, 1}) {
      ASSERT_TRUE(SetOption(ImagingPSDSaveAsLayer, layer));
      const Bytes f = Save(img);
      std::ofstream(std::string(dir) + "/" + name + (layer ? "-layer.psd" : "-flat.psd"), std::ios::binary)
          .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    // What the pixels are, as 16-bit RGBA, big-endian.
    Bytes ref;
    if (FindDescriptor(format)->IsFloatingPoint) {
      for (int32_t y = 0; y < img.Height; ++y)
        for (int32_t x = 0; x < img.Width; ++x) {
          const TColorFPRec c = GetImagePixelFP(img, x, y);
          // Gray floats have their value in R alone, so it is repeated for green and blue. Neither
          // float format here has alpha, hence the constant 1.
          const float v[4] = {c.R, format == ifR32F ? c.R : c.G, format == ifR32F ? c.R : c.B, 1.0f};
          for (float s : v) Put16(ref, ClampToWord(s));
        }
    } else if (FindDescriptor(format)->BytesPerPixel / FindDescriptor(format)->ChannelCount == 2) {
      ref = Rgba16(img);
    } else {
      // Multiplying by 257 widens 8 bits to 16 without shifting the ends of the range: 0 stays 0
      // and 255 becomes 65535.
      for (uint8_t b : Rgba8(img)) Put16(ref, b * 257u);
    }
    std::ofstream(std::string(dir) + "/" + name + ".rgba16", std::ios::binary)
        .write(reinterpret_cast<const char*>(ref.data()), std::streamsize(ref.size()));
  }
}
