// OpenEXR, JPEG 2000 and camera RAW through the document's rows: fixtures
// made here with each library's own API or tool, decodes compared with the
// library's or the reference tool's pixels, writes read back by them, and
// damaged files failing cleanly.
#include <gtest/gtest.h>

#include <ImfArray.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfTiledOutputFile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/document/image_document.h"
#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "heif/exr_format.h"
#include "heif/jpeg2000_format.h"
#include "heif/library_input.h"
#include "tests/heif/dng_fixture.h"

namespace {

// Checks the document's loading and saving of OpenEXR, JPEG 2000 and camera RAW against
// independent decoders. A typical test makes a file in a temporary directory, opens it through
// Load, brings the picture to plain samples with EngineSamples or EngineFloats, and compares it
// with what ExrReference or ReadPnm gets from the reference side. Writing tests go the other way,
// through SaveCopy and then a reference reader. Options, the exposure and the size hint are
// settings shared by the whole process, so a test that changes one puts it back before it ends.
struct TTempDir {
  std::string Path;
  TTempDir() {
    char templ[] = "/tmp/orvalis-libfmt-XXXXXX";
    Path = ::mkdtemp(templ);
  }
  ~TTempDir() { std::system(("rm -rf '" + Path + "'").c_str()); }
  std::string File(const std::string& Name) const { return Path + "/" + Name; }
};

// Output of the tool is thrown away and only exit status 0 counts as success, so a tool that is
// not installed shows up as false. Arguments are joined unquoted, which works because the paths
// built here hold no spaces.
bool Shell(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()) == 0; }

// A file that cannot be opened yields an empty vector and no error, so a caller notices it only
// through its later checks.
std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& Path, const std::vector<uint8_t>& Data) {
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
}

// A picture as R, G, B, A samples at 8 or 16 bits.
struct TSamples {
  int32_t Width = 0, Height = 0;
  // Four entries per pixel, rows from the top without padding. Values keep the scale of their
  // source, 0 to 255 or 0 to 65535, so two pictures compare only at the same depth.
  std::vector<uint32_t> Rgba;
};

// The active subimage's pixels through the engine's conversion.
TSamples EngineSamples(const TImageData& Image, bool Wide) {
  TImageData copy{};
  InitImage(copy);
  EXPECT_TRUE(CloneImage(Image, copy));
  EXPECT_TRUE(ConvertToFormat(copy, Wide ? ifA16R16G16B16 : ifA8R8G8B8));
  TSamples s{copy.Width, copy.Height, {}};
  const size_t n = size_t(copy.Width) * size_t(copy.Height);
  s.Rgba.resize(n * 4);
  for (size_t i = 0; i < n; ++i) {
    uint32_t bgra[4];
    for (int c = 0; c < 4; ++c) {
      if (Wide) {
        uint16_t v;
        // Copied by memcpy because Bits is a byte pointer; this reads the 16-bit sample without
        // alignment or aliasing trouble.
        std::memcpy(&v, copy.Bits + (i * 4 + size_t(c)) * 2, 2);
        bgra[c] = v;
      } else {
        bgra[c] = copy.Bits[i * 4 + size_t(c)];
      }
    }
    // The engine stores a pixel as B, G, R, A; swapping entries 0 and 2 gives the R, G, B, A order
    // that ReadPnm also produces.
    s.Rgba[i * 4 + 0] = bgra[2];
    s.Rgba[i * 4 + 1] = bgra[1];
    s.Rgba[i * 4 + 2] = bgra[0];
    s.Rgba[i * 4 + 3] = bgra[3];
  }
  FreeImage(copy);
  return s;
}

// PGM, PPM and PAM as the reference tools write them.
TSamples ReadPnm(const std::string& Path, uint32_t* MaxValue = nullptr) {
  const std::vector<uint8_t> d = ReadFile(Path);
  size_t at = 0;
  // Returns the next word of the header, skipping leading white space and # comments. It stops on
  // the white space after the word without consuming it, and returns an empty string at the end of
  // the data.
  auto token = [&] {
    std::string t;
    while (at < d.size()) {
      if (d[at] == '#') {
        while (at < d.size() && d[at] != '\n') ++at;
      } else if (std::isspace(d[at])) {
        if (!t.empty()) break;
        ++at;
      } else {
        t += char(d[at++]);
      }
    }
    return t;
  };
  const std::string magic = token();
  TSamples s;
  uint32_t channels = 0, maxv = 0;
  if (magic == "P7") {
    // PAM headers are keyword and value pairs in free order. The loop ends at ENDHDR, or at an
    // empty token so that a cut header cannot keep it running.
    for (std::string t = token(); t != "ENDHDR" && !t.empty(); t = token()) {
      if (t == "WIDTH") s.Width = std::stoi(token());
      else if (t == "HEIGHT") s.Height = std::stoi(token());
      else if (t == "DEPTH") channels = uint32_t(std::stoi(token()));
      else if (t == "MAXVAL") maxv = uint32_t(std::stoi(token()));
      else if (t == "TUPLTYPE") token();
    }
  } else {
    s.Width = std::stoi(token());
    s.Height = std::stoi(token());
    maxv = uint32_t(std::stoi(token()));
    channels = magic == "P5" ? 1 : 3;
  }
  ++at;  // the single white-space byte after the header
  if (MaxValue) *MaxValue = maxv;
  // By the PNM rules a maximum above 255 means two bytes per sample, high byte first.
  const size_t bytes = maxv > 255 ? 2 : 1, n = size_t(s.Width) * size_t(s.Height);
  // Filling with the maximum first makes alpha opaque for files without an alpha channel, at the
  // file's own scale.
  s.Rgba.assign(n * 4, maxv);
  for (size_t i = 0; i < n; ++i)
    for (uint32_t c = 0; c < channels; ++c) {
      const size_t p = at + (i * channels + c) * bytes;
      // Short pixel data ends the read early; the samples not reached keep the maximum value from
      // the fill.
      if (p + bytes > d.size()) return s;
      const uint32_t v = bytes == 2 ? uint32_t(d[p]) << 8 | d[p + 1] : d[p];
      // One or two channels mean gray with optional alpha: the first is spread over R, G and B,
      // the second goes to alpha. For three or four channels the index is already the R, G, B, A
      // position.
      if (channels <= 2) {
        if (c == 0) s.Rgba[i * 4] = s.Rgba[i * 4 + 1] = s.Rgba[i * 4 + 2] = v;
        else s.Rgba[i * 4 + 3] = v;
      } else {
        s.Rgba[i * 4 + c] = v;
      }
    }
  return s;
}

// Largest difference of any single sample. Pictures of unequal size return UINT32_MAX, so a
// caller's upper bound fails as well as the size checks here. The subtraction is done in signed 64
// bits because unsigned samples would wrap when B is the larger.
uint32_t MaxDifference(const TSamples& A, const TSamples& B) {
  EXPECT_EQ(A.Width, B.Width);
  EXPECT_EQ(A.Height, B.Height);
  if (A.Rgba.size() != B.Rgba.size()) return UINT32_MAX;
  uint32_t worst = 0;
  for (size_t i = 0; i < A.Rgba.size(); ++i)
    worst = std::max(worst, uint32_t(std::abs(int64_t(A.Rgba[i]) - int64_t(B.Rgba[i]))));
  return worst;
}

// Keeps the document together with the result of its load, since tests look at both.
struct TLoaded {
  TImageDocument Doc;
  TLoadResult Result;
};

// The path and the preview wish are set first because LoadCurrentFile takes no arguments and works
// from the document's fields. The load's outcome is left in Result for the caller to check.
std::unique_ptr<TLoaded> Load(const std::string& Path, bool Preview = false) {
  auto l = std::make_unique<TLoaded>();
  l->Doc.FLastFile = Path;
  l->Doc.PreferRawPreview = Preview;
  l->Result = l->Doc.LoadCurrentFile();
  return l;
}

// A PPM/PGM written by the test itself: a gradient over Width x Height.
void WritePnm(const std::string& Path, int32_t W, int32_t H, int Channels, uint32_t MaxValue) {
  std::string text = (Channels == 1 ? "P5\n" : "P6\n") + std::to_string(W) + " " + std::to_string(H) + "\n" +
                     std::to_string(MaxValue) + "\n";
  std::vector<uint8_t> d(text.begin(), text.end());
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      for (int c = 0; c < Channels; ++c) {
        // The divisor exceeds the largest numerator factor for up to three channels, so the
        // gradient stays below MaxValue and does not wrap. For 8 x 8 gray at 255 the divisor is 56
        // + 24 + 100 = 180, and pixel (1, 0) becomes 7 * 255 / 180 = 9.
        const uint32_t v = uint32_t((uint64_t(x * 7 + y * 3 + c * 50) * MaxValue / (W * 7 + H * 3 + 100)) % (MaxValue + 1));
        // Two-byte samples go out high byte first, as ReadPnm expects them.
        if (MaxValue > 255) d.push_back(uint8_t(v >> 8));
        d.push_back(uint8_t(v));
      }
  WriteFile(Path, d);
}

// ---------------------------------------------------------------------------
// OpenEXR

// Reads an EXR's R, G, B, A with the library's own scanline API, as floats
// over the data window.
std::vector<float> ExrReference(const std::string& Path, int& W, int& H) {
  Imf::RgbaInputFile in(Path.c_str());
  const Imath::Box2i dw = in.dataWindow();
  W = dw.max.x - dw.min.x + 1;
  H = dw.max.y - dw.min.y + 1;
  Imf::Array2D<Imf::Rgba> px(H, W);
  // The library addresses a pixel as base + x + y * W in data window coordinates, so the base is
  // moved back until the window's corner falls on px[0][0]. For a window at (3, 2) that is 6 wide,
  // the shift is 3 + 2 * 6 = 15 pixels.
  in.setFrameBuffer(&px[0][0] - dw.min.x - dw.min.y * W, 1, size_t(W));
  in.readPixels(dw.min.y, dw.max.y);
  std::vector<float> out;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) out.insert(out.end(), {float(px[y][x].r), float(px[y][x].g), float(px[y][x].b), float(px[y][x].a)});
  return out;
}

// The engine picture as R, G, B, A floats.
std::vector<float> EngineFloats(const TImageData& Image) {
  TImageData copy{};
  InitImage(copy);
  EXPECT_TRUE(CloneImage(Image, copy));
  EXPECT_TRUE(ConvertToFormat(copy, ifA32R32G32B32F));
  std::vector<float> out;
  const auto* p = reinterpret_cast<const TColorFPRec*>(copy.Bits);
  for (size_t i = 0, n = size_t(copy.Width) * size_t(copy.Height); i < n; ++i) out.insert(out.end(), {p[i].R, p[i].G, p[i].B, p[i].A});
  FreeImage(copy);
  return out;
}

// Steps of 1/32 at these small sizes are exact in half as well as in float, so storing colours as
// half adds no rounding. Values pass 1.0 on purpose-sized pictures: in a 20 x 12 one, blue reaches
// 19/16 + 11/32 + 0.5, about 2.03.
float Value(int x, int y, int c) { return float(x) / 16.0f + float(y) / 32.0f + float(c) * 0.25f; }

void WriteRgbaExr(const std::string& Path, Imf::RgbaChannels Channels, Imf::Compression Codec, int W = 20, int H = 12) {
  Imf::Array2D<Imf::Rgba> px(H, W);
  // Alpha cycles through 0, 1/3, 2/3 and 1 along a row, which covers both ends and values that
  // half has to round.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) px[y][x] = Imf::Rgba(Value(x, y, 0), Value(x, y, 1), Value(x, y, 2), (x % 4) / 3.0f);
  // The file is complete only when this object is destroyed at the end of the function, so callers
  // can read it once the call returns.
  Imf::RgbaOutputFile out(Path.c_str(), W, H, Channels, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, Codec);
  out.setFrameBuffer(&px[0][0], 1, size_t(W));
  out.writePixels(H);
}

// Channels of one pixel type, scanline or tiled, through the general API.
void WriteChannelsExr(const std::string& Path, Imf::PixelType Type, const std::vector<const char*>& Names, bool Tiled,
                      int W = 21, int H = 13) {
  Imf::Header header(W, H);
  header.compression() = Imf::PIZ_COMPRESSION;
  for (const char* n : Names) header.channels().insert(n, Imf::Channel(Type));
  // The frame buffer holds bare pointers into these vectors, so they have to stay alive and
  // unresized until the pixels are written.
  std::vector<std::vector<float>> fl(Names.size(), std::vector<float>(size_t(W * H)));
  std::vector<std::vector<uint32_t>> ui(Names.size(), std::vector<uint32_t>(size_t(W * H)));
  Imf::FrameBuffer fb;
  for (size_t c = 0; c < Names.size(); ++c) {
    for (int i = 0; i < W * H; ++i) {
      fl[c][size_t(i)] = Value(i % W, i / W, int(c));
      // Column plus 100 times the row keeps pixels distinct for widths up to 100. At 21 x 13 the
      // first channel's largest value is 20 + 1200 = 1220, which half still holds exactly, so the
      // reference reader loses nothing.
      ui[c][size_t(i)] = uint32_t(i % W + 100 * (i / W) + int(c));
    }
    // The slice type has to match the channel type declared in the header; both are 4 bytes wide,
    // so the strides are the same.
    if (Type == Imf::UINT)
      fb.insert(Names[c], Imf::Slice(Imf::UINT, reinterpret_cast<char*>(ui[c].data()), 4, size_t(W) * 4));
    else
      fb.insert(Names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(fl[c].data()), 4, size_t(W) * 4));
  }
  if (Tiled) {
    // The tile description must be in the header before the file is opened with it. At 21 x 13,
    // tiles of 8 x 8 make a 3 x 2 grid whose last column and last row are only 5 pixels, so
    // partial tiles are covered too.
    header.setTileDescription(Imf::TileDescription(8, 8, Imf::ONE_LEVEL));
    Imf::TiledOutputFile out(Path.c_str(), header);
    out.setFrameBuffer(fb);
    out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
  } else {
    Imf::OutputFile out(Path.c_str(), header);
    out.setFrameBuffer(fb);
    out.writePixels(H);
  }
}

}  // namespace

// Each case writes the same path anew, loads it in the engine and reads it with ExrReference. The
// cases vary pixel type, channel set, codec and the scanline or tiled layout.
TEST(OpenExr, DecodesLikeTheLibrary) {
  TTempDir dir;
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Write;
    TImageFormat Format;
  } cases[] = {
      {"half RGBA, zip", [](const std::string& P) { WriteRgbaExr(P, Imf::WRITE_RGBA, Imf::ZIP_COMPRESSION); }, ifA32R32G32B32F},
      {"half YA, rle", [](const std::string& P) { WriteRgbaExr(P, Imf::WRITE_YA, Imf::RLE_COMPRESSION); }, ifA32R32G32B32F},
      {"half Y, none", [](const std::string& P) { WriteRgbaExr(P, Imf::WRITE_Y, Imf::NO_COMPRESSION); }, ifA32R32G32B32F},
      {"float RGB, scanline piz", [](const std::string& P) { WriteChannelsExr(P, Imf::FLOAT, {"R", "G", "B"}, false); }, ifA32R32G32B32F},
      {"float RGBA, tiled", [](const std::string& P) { WriteChannelsExr(P, Imf::FLOAT, {"R", "G", "B", "A"}, true); }, ifA32R32G32B32F},
      {"uint Y, tiled", [](const std::string& P) { WriteChannelsExr(P, Imf::UINT, {"Y"}, true); }, ifA32R32G32B32F},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir.File("case.exr");
    c.Write(path);
    auto l = Load(path);
    ASSERT_TRUE(l->Result.Loaded()) << l->Doc.FLoadNote;
    // Half, float and uint sources alike are expected as 32-bit float RGBA, whatever channels the
    // file has.
    EXPECT_EQ(l->Doc.FFrameFormats[0], c.Format);
    int w, h;
    // The library's RGBA interface turns Y into gray and uint into floats.
    const std::vector<float> want = ExrReference(path, w, h);
    const std::vector<float> got = EngineFloats(l->Doc.FImages.Images()[0]);
    ASSERT_EQ(l->Doc.FImages.Width(), w);
    ASSERT_EQ(l->Doc.FImages.Height(), h);
    ASSERT_EQ(got.size(), want.size());
    float worst = 0;
    // The error is relative for values above 1 and absolute below. A uint sample of 1220 may
    // therefore be off by 1.22, while one near zero gets 0.001.
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]) / std::max(1.0f, std::fabs(want[i])));
    EXPECT_LE(worst, 1e-3f);  // half precision of the reference's own interface
  }
}

TEST(OpenExr, LuminanceChromaBecomesRgb) {
  TTempDir dir;
  const std::string path = dir.File("yc.exr");
  // One hue at varying brightness: the luminance changes from pixel to
  // pixel, the subsampled (and by the writer filtered) chroma does not.
  const int W = 16, H = 8;
  Imf::Array2D<Imf::Rgba> px(H, W);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const float k = 0.2f + float(x + 3 * y) / 40.0f;
      px[y][x] = Imf::Rgba(0.8f * k, 0.3f * k, 0.1f * k, 1);
    }
  {
    // The inner scope destroys the output object, which finishes the file before Load opens it.
    Imf::RgbaOutputFile out(path.c_str(), W, H, Imf::WRITE_YC);
    out.setFrameBuffer(&px[0][0], 1, W);
    out.writePixels(H);
  }
  auto l = Load(path);
  ASSERT_TRUE(l->Result.Loaded()) << l->Doc.FLoadNote;
  int w, h;
  // The library's RGBA reader rebuilds the subsampled chroma and converts to RGB itself, so the
  // engine is measured against that result and not against px, which the writer has already
  // altered.
  const std::vector<float> want = ExrReference(path, w, h);
  const std::vector<float> got = EngineFloats(l->Doc.FImages.Images()[0]);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 0.01f) << "sample " << i;
}

TEST(OpenExr, DataWindowSitsInTheDisplayWindowAndPartsAreSubimages) {
  TTempDir dir;
  const std::string path = dir.File("parts.exr");
  // Part 0: a 6 x 4 data window at (3, 2) inside a 12 x 8 display window;
  // part 1: a plain 5 x 5 picture.
  std::vector<Imf::Header> headers(2);
  headers[0] = Imf::Header(Imath::Box2i({0, 0}, {11, 7}), Imath::Box2i({3, 2}, {8, 5}));
  // This part's data window equals its display window of 12 x 8, so even its corner pixel holds
  // stored data.
  headers[1] = Imf::Header(Imath::Box2i({0, 0}, {11, 7}), Imath::Box2i({0, 0}, {11, 7}));
  for (size_t p = 0; p < 2; ++p) {
    headers[p].setName(p == 0 ? "window" : "second");
    headers[p].setType(Imf::SCANLINEIMAGE);
    for (const char* n : {"R", "G", "B", "A"}) headers[p].channels().insert(n, Imf::Channel(Imf::FLOAT));
  }
  // One plane, sized for the larger part, serves every channel of both parts. With 0.5 everywhere,
  // alpha alone tells stored pixels from the fill around them.
  std::vector<float> plane(12 * 8, 0.5f);
  {
    Imf::MultiPartOutputFile out(path.c_str(), headers.data(), 2);
    for (int p = 0; p < 2; ++p) {
      Imf::OutputPart part(out, p);
      const Imath::Box2i dw = headers[size_t(p)].dataWindow();
      const int w = dw.max.x - dw.min.x + 1;
      Imf::FrameBuffer fb;
      // Slices are addressed in data window coordinates, so the base moves back by the window's
      // corner. For part 0 that is (3 + 2 * 6) * 4 = 60 bytes.
      char* base = reinterpret_cast<char*>(plane.data()) - (dw.min.x + size_t(dw.min.y) * w) * 4;
      for (const char* n : {"R", "G", "B", "A"}) fb.insert(n, Imf::Slice(Imf::FLOAT, base, 4, size_t(w) * 4));
      part.setFrameBuffer(fb);
      part.writePixels(dw.max.y - dw.min.y + 1);
    }
  }
  auto l = Load(path);
  ASSERT_TRUE(l->Result.Loaded()) << l->Doc.FLoadNote;
  ASSERT_EQ(l->Doc.FImages.ImageCount(), 2);
  const TImageData& first = l->Doc.FImages.Images()[0];
  EXPECT_EQ(first.Width, 12);
  EXPECT_EQ(first.Height, 8);
  const std::vector<float> f = EngineFloats(first);
  // Index of the alpha sample in a picture 12 wide. Columns 3 to 8 and rows 2 to 5 hold data, so
  // (3, 2) and (8, 5) are its corners and (9, 5) is the first column past it.
  auto alphaAt = [&](int x, int y) { return f[(size_t(y) * 12 + size_t(x)) * 4 + 3]; };
  EXPECT_EQ(alphaAt(0, 0), 0.0f) << "outside the data window is transparent";
  EXPECT_EQ(alphaAt(3, 2), 0.5f);
  EXPECT_EQ(alphaAt(8, 5), 0.5f);
  EXPECT_EQ(alphaAt(9, 5), 0.0f);
  EXPECT_EQ(f[3], 0.0f);
  const std::vector<float> second = EngineFloats(l->Doc.FImages.Images()[1]);
  EXPECT_EQ(second[3], 0.5f) << "the second part fills its window";
}

TEST(OpenExr, WritesRgbaHalfWithEachCodecAndKeepsFloatIntoFloatFormats) {
  TTempDir dir;
  const std::string source = dir.File("source.exr");
  WriteChannelsExr(source, Imf::FLOAT, {"R", "G", "B", "A"}, false);
  auto l = Load(source);
  ASSERT_TRUE(l->Result.Loaded());
  const std::vector<float> original = EngineFloats(l->Doc.FImages.Images()[0]);
  for (int32_t codec : {ExrZip, ExrPiz, ExrNone}) {
    SCOPED_TRACE(codec);
    // The codec is a process-wide option that SaveCopy picks up, not an argument, hence the reset
    // to ExrZip further down.
    SetOption(ImagingExrCompression, codec);
    const std::string out = dir.File("out.exr");
    l->Doc.SaveCopy(out, false);
    Imf::RgbaInputFile check(out.c_str());
    EXPECT_EQ(check.channels(), Imf::WRITE_RGBA);
    static const Imf::Compression Expected[] = {Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION, Imf::NO_COMPRESSION,
                                                Imf::NO_COMPRESSION};
    // Codecs other than ExrNone index the table by their own value, so the table's order has to
    // follow the values of those options.
    EXPECT_EQ(check.compression(), Expected[codec == ExrNone ? 2 : codec]);
    int w, h;
    const std::vector<float> back = ExrReference(out, w, h);
    ASSERT_EQ(back.size(), original.size());
    // Half rounding grows with the value, which the relative part allows for; the small absolute
    // part covers samples at or near zero, where the relative part vanishes.
    for (size_t i = 0; i < back.size(); ++i) ASSERT_NEAR(back[i], original[i], std::fabs(original[i]) * 1e-3f + 1e-4f);
  }
  // DWAA goes through a library of this program's own beside the
  // executables, out of this test's reach: the failure names it.
  SetOption(ImagingExrCompression, ExrDwaa);
  try {
    l->Doc.SaveCopy(dir.File("dwaa.exr"), false);
    // Reached only if SaveCopy returns normally, which turns an unexpected success into a failure.
    ADD_FAILURE() << "saved without the DWA library";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("OpenEXR DWA support is not available"), std::string::npos) << e.what();
  }
  SetOption(ImagingExrCompression, ExrZip);
  // Float formats keep the floats, as they were.
  for (const char* ext : {".tif", ".pfm"}) {
    SCOPED_TRACE(ext);
    l->Doc.SaveCopy(dir.File(std::string("float") + ext), false);
    auto back = Load(dir.File(std::string("float") + ext));
    ASSERT_TRUE(back->Result.Loaded());
    const TFormatDescriptor* d = FindDescriptor(back->Doc.FFrameFormats[0]);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->IsFloatingPoint);
    const std::vector<float> f = EngineFloats(back->Doc.FImages.Images()[0]);
    // Sample 20 is the red of the sixth pixel in the first row, 5/16 = 0.3125.
    EXPECT_FLOAT_EQ(f[4 * 5], original[4 * 5]);
  }
}

TEST(OpenExr, EightBitFilesGetTheSrgbTransferWithExposure) {
  TTempDir dir;
  const std::string path = dir.File("gray.exr");
  {
    // Linear 0.25 everywhere, alpha 1.
    Imf::Array2D<Imf::Rgba> px(2, 2);
    for (int i = 0; i < 4; ++i) px[i / 2][i % 2] = Imf::Rgba(0.25f, 0.25f, 0.25f, 1);
    Imf::RgbaOutputFile out(path.c_str(), 2, 2, Imf::WRITE_RGBA);
    out.setFrameBuffer(&px[0][0], 1, 2);
    out.writePixels(2);
  }
  auto l = Load(path);
  ASSERT_TRUE(l->Result.Loaded());
  struct {
    double Exposure;
    uint32_t Expected;  // sRGB of 0.25 is 137, of 0.5 is 188; 1 and above clamp
  } cases[] = {{0, 137}, {1, 188}, {3, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Exposure);
    // The exposure counts in powers of two: 0.25 becomes 0.5 at 1 and 2.0 at 3, which is past
    // white and clamps to 255. It is shared state, so it is set back to 0 after the loop.
    ToneMapExposure() = c.Exposure;
    l->Doc.SaveCopy(dir.File("out.png"), false);
    auto png = Load(dir.File("out.png"));
    ASSERT_TRUE(png->Result.Loaded());
    const TSamples s = EngineSamples(png->Doc.FImages.Images()[0], false);
    EXPECT_NEAR(s.Rgba[0], c.Expected, 1);
    EXPECT_EQ(s.Rgba[3], 255u);
  }
  ToneMapExposure() = 0;
  // The picture on view stays float.
  EXPECT_EQ(l->Doc.FImages.Images()[0].Format, ifA32R32G32B32F);

  // An 8-bit picture made linear for EXR comes back as it was.
  const std::string ppm = dir.File("grad.ppm");
  WritePnm(ppm, 17, 9, 3, 255);
  auto p = Load(ppm);
  ASSERT_TRUE(p->Result.Loaded());
  p->Doc.SaveCopy(dir.File("grad.exr"), false);
  auto e = Load(dir.File("grad.exr"));
  ASSERT_TRUE(e->Result.Loaded());
  e->Doc.SaveCopy(dir.File("back.ppm"), false);
  // PPM to linear EXR and back passes through the sRGB curve both ways; one step of 255 is allowed
  // for rounding.
  EXPECT_LE(MaxDifference(ReadPnm(dir.File("back.ppm")), ReadPnm(ppm)), 1u);
}

// ---------------------------------------------------------------------------
// JPEG 2000

namespace {

// Reads box Type's payload range in a JP2 file's top level or inside jp2h.
struct TBox {
  size_t Start = 0, Size = 0;  // header included
};
// Walks sibling boxes from From, which must point at a box header, up to To. Each box is a 4-byte
// big-endian length, a 4-byte type and the payload, and the length includes the header. On failure
// Box is left untouched.
bool FindBox(const std::vector<uint8_t>& D, size_t From, size_t To, const char* Type, TBox& Box) {
  for (size_t at = From; at + 8 <= To;) {
    const size_t size = size_t(D[at]) << 24 | size_t(D[at + 1]) << 16 | size_t(D[at + 2]) << 8 | D[at + 3];
    // Lengths below 8 are refused, which also rejects the special values 0 (to the end of the
    // file) and 1 (a 64-bit length follows) and keeps the walk moving forward.
    if (size < 8 || at + size > To) return false;
    if (std::memcmp(&D[at + 4], Type, 4) == 0) {
      Box = {at, size};
      return true;
    }
    at += size;
  }
  return false;
}
void PutBoxSize(std::vector<uint8_t>& D, size_t At, size_t Size) {
  for (int i = 0; i < 4; ++i) D[At + size_t(i)] = uint8_t(Size >> (24 - 8 * i));
}

// Replaces the colr box of a JP2 by one with Payload (method, precedence,
// approximation, then the enumeration or the profile).
std::vector<uint8_t> WithColr(std::vector<uint8_t> D, const std::vector<uint8_t>& Payload) {
  // D is taken by value, so one source file can be given several different colr boxes.
  TBox jp2h, colr;
  EXPECT_TRUE(FindBox(D, 0, D.size(), "jp2h", jp2h));
  // The search starts 8 bytes in, past the header of jp2h, because its children follow directly.
  EXPECT_TRUE(FindBox(D, jp2h.Start + 8, jp2h.Start + jp2h.Size, "colr", colr));
  std::vector<uint8_t> box = {0, 0, 0, 0, 'c', 'o', 'l', 'r'};
  box.insert(box.end(), Payload.begin(), Payload.end());
  PutBoxSize(box, 0, box.size());
  D.erase(D.begin() + std::ptrdiff_t(colr.Start), D.begin() + std::ptrdiff_t(colr.Start + colr.Size));
  D.insert(D.begin() + std::ptrdiff_t(colr.Start), box.begin(), box.end());
  // The enclosing jp2h must grow or shrink with its child, or readers would lose the boxes after
  // it. Replacing a 15-byte enumerated colr by one of 8 + 3 + 132 = 143 bytes adds 128. Its start
  // is still valid, since the edit lies behind it.
  PutBoxSize(D, jp2h.Start, jp2h.Size - colr.Size + box.size());
  return D;
}

}  // namespace

TEST(Jpeg2000, DecodesLikeOpjDecompress) {
  TTempDir dir;
  struct TCase {
    const char* Name;
    int Channels;
    uint32_t MaxValue;
    const char* Ext;
    const char* Options;
  } cases[] = {
      {"8-bit RGB .jp2", 3, 255, ".jp2", ""},
      {"8-bit gray .j2k", 1, 255, ".j2k", ""},
      {"16-bit RGB .jp2", 3, 65535, ".jp2", ""},
      {"16-bit gray lossy .j2c", 1, 65535, ".j2c", "-r 20"},
      {"8-bit RGB lossy .jpf", 3, 255, ".jpf", "-r 10 -I"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string src = dir.File(c.Channels == 1 ? "src.pgm" : "src.ppm");
    WritePnm(src, 37, 23, c.Channels, c.MaxValue);
    // opj_compress names the container by extension; .jpf is a JP2 file.
    const std::string made = dir.File(std::string("made") + (std::string(c.Ext) == ".jpf" ? ".jp2" : std::string(c.Ext) == ".j2c" ? ".j2k" : c.Ext));
    const std::string file = dir.File(std::string("pic") + c.Ext);
    // The odd size of 37 x 23 makes the wavelet levels split unevenly, so the rounding of sizes is
    // exercised as well.
    ASSERT_TRUE(Shell("opj_compress -n 3 -i " + src + " -o " + made + " " + c.Options));
    ASSERT_TRUE(Shell("mv " + made + " " + file));
    const std::string ref = dir.File(c.Channels == 1 ? "ref.pgm" : "ref.ppm");
    ASSERT_TRUE(Shell("opj_decompress -i " + file + " -o " + ref));
    auto l = Load(file);
    ASSERT_TRUE(l->Result.Loaded()) << l->Doc.FLoadNote;
    const bool wide = c.MaxValue > 255;
    // Both sides decode the same codestream, so a difference of 1 is enough even for the lossy
    // cases; the loss against the source picture plays no part.
    EXPECT_LE(MaxDifference(EngineSamples(l->Doc.FImages.Images()[0], wide), ReadPnm(ref)), 1u);
  }
}

TEST(Jpeg2000, AlphaYccAndTheIccProfile) {
  TTempDir dir;
  // RGBA from a PAM.
  {
    std::string header = "P7\nWIDTH 9\nHEIGHT 5\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> d(header.begin(), header.end());
    // 45 pixels for 9 x 5. Alpha runs the whole range, from 0 at i = 0 through 127 at i = 22 to
    // 255 at i = 44.
    for (int i = 0; i < 45; ++i) d.insert(d.end(), {uint8_t(i * 5), uint8_t(200 - i), 30, uint8_t(i * 255 / 44)});
    WriteFile(dir.File("a.pam"), d);
    ASSERT_TRUE(Shell("opj_compress -n 3 -i " + dir.File("a.pam") + " -o " + dir.File("a.jp2")));
    // opj_decompress writes alpha only into PNG (read back by the engine).
    ASSERT_TRUE(Shell("opj_decompress -i " + dir.File("a.jp2") + " -o " + dir.File("aref.png")));
    auto l = Load(dir.File("a.jp2"));
    ASSERT_TRUE(l->Result.Loaded()) << l->Doc.FLoadNote;
    EXPECT_EQ(l->Doc.FFrameFormats[0], ifA8R8G8B8);
    auto ref = Load(dir.File("aref.png"));
    ASSERT_TRUE(ref->Result.Loaded());
    EXPECT_LE(MaxDifference(EngineSamples(l->Doc.FImages.Images()[0], false),
                            EngineSamples(ref->Doc.FImages.Images()[0], false)), 1u);
    // Without a rate option the coding is reversible, so the samples must equal the PAM exactly.
    EXPECT_LE(MaxDifference(EngineSamples(l->Doc.FImages.Images()[0], false), ReadPnm(dir.File("a.pam"))), 0u);
  }
  // Three components without the colour transform, declared sYCC
  // (enumeration 18): both decoders turn them into RGB.
  WritePnm(dir.File("y.ppm"), 16, 8, 3, 255);
  // Turning the component transform off stores the three planes as they are, which lets the new
  // colr box alone decide how they are read.
  ASSERT_TRUE(Shell("opj_compress -n 3 -i " + dir.File("y.ppm") + " -o " + dir.File("plain.jp2") + " -mct 0"));
  const std::vector<uint8_t> plain = ReadFile(dir.File("plain.jp2"));
  // Method 1 is an enumerated colour space, followed by precedence, approximation and the number
  // 18 in four big-endian bytes.
  WriteFile(dir.File("ycc.jp2"), WithColr(plain, {1, 0, 0, 0, 0, 0, 18}));
  ASSERT_TRUE(Shell("opj_decompress -i " + dir.File("ycc.jp2") + " -o " + dir.File("yref.ppm")));
  auto ycc = Load(dir.File("ycc.jp2"));
  ASSERT_TRUE(ycc->Result.Loaded()) << ycc->Doc.FLoadNote;
  EXPECT_LE(MaxDifference(EngineSamples(ycc->Doc.FImages.Images()[0], false), ReadPnm(dir.File("yref.ppm"))), 1u);
  // A colr box carrying a profile (method 2) reaches the picture's metadata.
  std::vector<uint8_t> profile(132, 0);
  // A profile begins with its own size in four big-endian bytes. 132 is the 128-byte header plus a
  // tag count, here zero.
  profile[3] = 132;
  // Offset 36 is where the ICC header carries its signature.
  std::memcpy(&profile[36], "acsp", 4);
  std::vector<uint8_t> payload = {2, 0, 0};
  payload.insert(payload.end(), profile.begin(), profile.end());
  WriteFile(dir.File("icc.jp2"), WithColr(plain, payload));
  auto icc = Load(dir.File("icc.jp2"));
  ASSERT_TRUE(icc->Result.Loaded()) << icc->Doc.FLoadNote;
  ASSERT_EQ(icc->Doc.FFrameMetadata.size(), 1u);
  // Both strings are compared with their embedded zero bytes, so this checks all 132 bytes.
  EXPECT_EQ(icc->Doc.FFrameMetadata[0].Icc, std::string(profile.begin(), profile.end()));
}

TEST(Jpeg2000, ReducedResolutionForASmallerTarget) {
  TTempDir dir;
  WritePnm(dir.File("big.ppm"), 200, 120, 3, 255);
  ASSERT_TRUE(Shell("opj_compress -n 3 -i " + dir.File("big.ppm") + " -o " + dir.File("big.jp2")));
  ASSERT_TRUE(Shell("opj_decompress -i " + dir.File("big.jp2") + " -o " + dir.File("r2.ppm") + " -r 2"));
  // The hint asks for at least 50 x 30. Dropping two resolution levels divides 200 x 120 by 4 and
  // meets that exactly, so the reference is made with a reduction of 2; with three resolutions in
  // the file there is no smaller one.
  SetJpeg2000LoadSizeHint([](int32_t, int32_t, int32_t& MinW, int32_t& MinH) {
    MinW = 50;
    MinH = 30;
    return true;
  });
  auto l = Load(dir.File("big.jp2"));
  // Cleared right after the load and before the first assertion, so a failing check cannot leave
  // the hint active for later tests.
  SetJpeg2000LoadSizeHint({});
  ASSERT_TRUE(l->Result.Loaded());
  EXPECT_EQ(l->Doc.FImages.Width(), 50);
  EXPECT_EQ(l->Doc.FImages.Height(), 30);
  EXPECT_LE(MaxDifference(EngineSamples(l->Doc.FImages.Images()[0], false), ReadPnm(dir.File("r2.ppm"))), 1u);
}

TEST(Jpeg2000, WritesLosslessByDefaultAndSmallerWithAQuality) {
  TTempDir dir;
  for (int channels : {1, 3}) {
    for (uint32_t maxv : {255u, 65535u}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, max " + std::to_string(maxv));
      const std::string src = dir.File(channels == 1 ? "s.pgm" : "s.ppm");
      WritePnm(src, 41, 27, channels, maxv);
      auto l = Load(src);
      ASSERT_TRUE(l->Result.Loaded());
      l->Doc.SaveCopy(dir.File("out.jp2"), false);
      const std::string ref = dir.File(channels == 1 ? "r.pgm" : "r.ppm");
      ASSERT_TRUE(Shell("opj_decompress -i " + dir.File("out.jp2") + " -o " + ref));
      uint32_t refMax = 0;
      const TSamples back = ReadPnm(ref, &refMax);
      // The maximum in the reference output shows the stored depth, so a 16-bit picture silently
      // saved at 8 bits would be caught here.
      EXPECT_EQ(refMax, maxv);
      EXPECT_EQ(MaxDifference(back, ReadPnm(src)), 0u);
    }
  }
  {
    // Noise, which the reversible coding cannot make small.
    std::string header = "P6\n64 64\n255\n";
    std::vector<uint8_t> d(header.begin(), header.end());
    uint32_t seed = 7;
    // A generator with a fixed start gives the same noise in every run. The arithmetic wraps at 32
    // bits, and the top byte is used because the low bits of such a generator repeat quickly.
    for (int i = 0; i < 64 * 64 * 3; ++i) d.push_back(uint8_t((seed = seed * 1664525u + 1013904223u) >> 24));
    WriteFile(dir.File("q.ppm"), d);
  }
  auto l = Load(dir.File("q.ppm"));
  l->Doc.SaveCopy(dir.File("lossless.jp2"), false);
  SetOption(ImagingJpeg2000Quality, 50);
  l->Doc.SaveCopy(dir.File("lossy.jp2"), false);
  SetOption(ImagingJpeg2000Quality, 100);
  // The lossy file must be less than a quarter of the lossless one. The quality is back at 100 by
  // now, so later saves are lossless again.
  EXPECT_LT(ReadFile(dir.File("lossy.jp2")).size() * 4, ReadFile(dir.File("lossless.jp2")).size());
  auto lossy = Load(dir.File("lossy.jp2"));
  ASSERT_TRUE(lossy->Result.Loaded());
  EXPECT_EQ(lossy->Doc.FImages.Width(), 64);
}

// ---------------------------------------------------------------------------
// Camera RAW

TEST(CameraRaw, FullDecodeEqualsDcrawEmu) {
  TTempDir dir;
  struct TCase {
    uint16_t Orientation;
    const char* Depth;  // the converter's --depth
    int32_t W, H;
  } cases[] = {{1, "8", 64, 48}, {1, "16", 64, 48}, {6, "8", 48, 64}, {3, "8", 64, 48}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Orientation) + " / " + c.Depth);
    TDngFixture f;
    f.Orientation = c.Orientation;
    const std::string dng = dir.File("photo.dng");
    ASSERT_TRUE(WriteDng(dng, f));
    const bool wide = std::string(c.Depth) == "16";
    // The switches fix white balance, interpolation and output colour space, since other choices
    // would change the pixels; -6 asks for 16-bit samples to match the depth option set below.
    ASSERT_TRUE(Shell(std::string("dcraw_emu -w -q 3 -o 1 ") + (wide ? "-6 " : "") + "-Z " + dir.File("ref.ppm") + " " + dng));
    SetOption(ImagingRawDepth, wide ? 16 : 8);
    auto l = Load(dng);
    // Restored before the assertions, so a failed case does not change the depth for the tests
    // after it.
    SetOption(ImagingRawDepth, 8);
    ASSERT_TRUE(l->Result.Loaded()) << l->Doc.FLoadNote;
    EXPECT_FALSE(l->Doc.FRawPreviewOnView);
    EXPECT_EQ(l->Doc.FFrameFormats[0], wide ? ifR16G16B16 : ifR8G8B8);
    const TSamples got = EngineSamples(l->Doc.FImages.Images()[0], wide);
    // Orientation 6 is a quarter turn and swaps 64 x 48 to 48 x 64; orientation 3 is a half turn
    // and keeps the size.
    EXPECT_EQ(got.Width, c.W);
    EXPECT_EQ(got.Height, c.H);
    EXPECT_LE(MaxDifference(got, ReadPnm(dir.File("ref.ppm"))), 1u);
  }
}

TEST(CameraRaw, PreviewFirstThenTheFullDecode) {
  TTempDir dir;
  TDngFixture f;
  f.Orientation = 6;
  const std::string dng = dir.File("photo.nef.dng");
  ASSERT_TRUE(WriteDng(dng, f));
  auto l = Load(dng, true);
  ASSERT_TRUE(l->Result.Loaded()) << l->Doc.FLoadNote;
  EXPECT_TRUE(l->Doc.FRawPreviewOnView);
  // The preview turned by the RAW's orientation.
  EXPECT_EQ(l->Doc.FImages.Width(), 24);
  EXPECT_EQ(l->Doc.FImages.Height(), 32);
  // Continues on the same document: the full picture takes the preview's place and the flag drops.
  // Twice the preview's width and height shows which of the two is on view.
  const TLoadResult full = l->Doc.LoadFullDecode();
  ASSERT_TRUE(full.Loaded());
  EXPECT_FALSE(l->Doc.FRawPreviewOnView);
  EXPECT_EQ(l->Doc.FImages.Width(), 48);
  EXPECT_EQ(l->Doc.FImages.Height(), 64);
  // A name that does not tell (standard input) is still decoded as RAW,
  // not as the TIFF preview it also is.
  ASSERT_TRUE(Shell("cp " + dng + " " + dir.File("stdin")));
  auto s = Load(dir.File("stdin"));
  ASSERT_TRUE(s->Result.Loaded());
  // A width of 48 means the full decode, as the embedded preview would give 24.
  EXPECT_EQ(s->Doc.FImages.Width(), 48);
}

// ---------------------------------------------------------------------------
// Damaged files

TEST(LibraryFormats, TruncatedAndMutatedFilesFailCleanly) {
  TTempDir dir;
  WriteRgbaExr(dir.File("good.exr"), Imf::WRITE_RGBA, Imf::ZIP_COMPRESSION, 64, 40);
  WriteChannelsExr(dir.File("tiled.exr"), Imf::FLOAT, {"R", "G", "B"}, true, 40, 30);
  WriteRgbaExr(dir.File("chroma.exr"), Imf::WRITE_YC, Imf::ZIP_COMPRESSION, 64, 40);
  WritePnm(dir.File("src.ppm"), 64, 40, 3, 255);
  ASSERT_TRUE(Shell("opj_compress -n 3 -i " + dir.File("src.ppm") + " -o " + dir.File("good.jp2")));
  ASSERT_TRUE(Shell("opj_compress -n 3 -i " + dir.File("src.ppm") + " -o " + dir.File("good.j2k")));
  ASSERT_TRUE(WriteDng(dir.File("good.dng")));
  for (const char* name : {"good.exr", "tiled.exr", "chroma.exr", "good.jp2", "good.j2k", "good.dng"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> good = ReadFile(dir.File(name));
    const std::string ext = std::string(name).substr(std::string(name).find('.'));
    const std::string bad = dir.File("bad" + ext);
    // Prefixes at a stride: each loads partly or fails, never more.
    for (size_t cut = 0; cut < good.size(); cut += std::max<size_t>(1, good.size() / 23)) {
      WriteFile(bad, std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(cut)));
      auto l = Load(bad);
      // A prefix may load in part, and that is accepted. After a failure the document must still
      // hold one picture to show.
      if (!l->Result.Loaded()) {
        EXPECT_EQ(l->Doc.FImages.ImageCount(), 1) << "the empty view";
      }
    }
    // Bytes overwritten through the header and the data.
    uint32_t seed = 12345;
    for (int round = 0; round < 40; ++round) {
      // Starts from the undamaged bytes each round, so damage does not pile up and a failing round
      // depends on its own four writes.
      std::vector<uint8_t> m = good;
      for (int k = 0; k < 4; ++k) {
        // The seed restarts for each file, so the same places are hit in every run on the same
        // bytes. The position comes from the bits above the lowest eight, the new value from the
        // top byte.
        seed = seed * 1103515245u + 12345u;
        m[(seed >> 8) % m.size()] = uint8_t(seed >> 24);
      }
      WriteFile(bad, m);
      // The result is ignored because damaged data may still decode; the requirement is that the
      // call returns without a crash or an escaping exception.
      Load(bad);
    }
  }
}

TEST(LibraryFormats, DeclaredSizesAreCheckedBeforeAllocation) {
  TTempDir dir;
  // An EXR whose data window claims 2^30 x 2^30 pixels in a few hundred bytes.
  WriteRgbaExr(dir.File("small.exr"), Imf::WRITE_RGBA, Imf::NO_COMPRESSION, 4, 4);
  std::vector<uint8_t> d = ReadFile(dir.File("small.exr"));
  static const char Key[] = "dataWindow\0box2i";
  auto it = std::search(d.begin(), d.end(), Key, Key + sizeof(Key));
  ASSERT_NE(it, d.end());
  // Name and type are each stored with a closing zero, and sizeof counts both, 17 bytes in all.
  // Another 4 bytes hold the value's size, after which the box itself begins.
  const size_t at = size_t(it - d.begin()) + sizeof(Key) + 4;  // after the attribute's size
  // The box is four 32-bit numbers, minimum x and y and then maximum x and y, so offsets 8 and 12
  // are the maxima. They are copied in the machine's byte order, which must be little-endian to
  // match the file.
  for (size_t i : {8u, 12u}) {
    const uint32_t huge = 1u << 30;
    std::memcpy(&d[at + i], &huge, 4);
  }
  WriteFile(dir.File("huge.exr"), d);
  auto l = Load(dir.File("huge.exr"));
  EXPECT_FALSE(l->Result.Loaded());
  // A vast display window round 4 x 4 pixels of data: the data alone is shown.
  {
    // The full 20000 x 20000 frame would need about 6.4 GB as float RGBA, for 16 pixels of real
    // data.
    Imf::Header header(Imath::Box2i({0, 0}, {19999, 19999}), Imath::Box2i({10, 10}, {13, 13}));
    for (const char* n : {"R", "G", "B"}) header.channels().insert(n, Imf::Channel(Imf::FLOAT));
    std::vector<float> plane(16, 0.5f);
    Imf::FrameBuffer fb;
    char* base = reinterpret_cast<char*>(plane.data()) - (10 + 10 * 4) * 4;
    for (const char* n : {"R", "G", "B"}) fb.insert(n, Imf::Slice(Imf::FLOAT, base, 4, 16));
    Imf::OutputFile out(dir.File("frame.exr").c_str(), header);
    out.setFrameBuffer(fb);
    out.writePixels(4);
  }
  auto framed = Load(dir.File("frame.exr"));
  ASSERT_TRUE(framed->Result.Loaded()) << framed->Doc.FLoadNote;
  EXPECT_EQ(framed->Doc.FImages.Width(), 4);
  EXPECT_EQ(framed->Doc.FImages.Height(), 4);
  // A JPEG 2000 codestream whose SIZ marker claims the same.
  WritePnm(dir.File("s.pgm"), 8, 8, 1, 255);
  ASSERT_TRUE(Shell("opj_compress -n 3 -i " + dir.File("s.pgm") + " -o " + dir.File("s.j2k")));
  std::vector<uint8_t> j = ReadFile(dir.File("s.j2k"));
  // SIZ: FF51, length, Rsiz, then Xsiz and Ysiz (big-endian).
  ASSERT_EQ(j[2], 0xFF);
  ASSERT_EQ(j[3], 0x51);
  // Counting from the 2-byte start marker, the SIZ marker is at 2, its length at 4 and Rsiz at 6,
  // which puts Xsiz at 8 and Ysiz at 12. The bytes 40 00 00 00 are 2^30.
  for (size_t i : {8u, 12u}) {
    j[i] = 0x40;
    j[i + 1] = j[i + 2] = j[i + 3] = 0;
  }
  WriteFile(dir.File("huge.j2k"), j);
  EXPECT_FALSE(Load(dir.File("huge.j2k"))->Result.Loaded());
}
