#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/gif.h"
#include "reference_decode.h"
#include "tests/engine/formats/format_test_util.h"

using namespace refdecode;

namespace {

using namespace formattest;

// ---------------------------------------------------------------------------
// Building GIF streams in memory

void Put16(Bytes& B, uint32_t V) {
  // Low byte first, the order of GIF's 16-bit fields: 300 becomes 0x2C, 0x01.
  B.push_back(uint8_t(V));
  B.push_back(uint8_t(V >> 8));
}

// LZW data made of literals only, with a clear code whenever the reader's
// table would make the codes wider: an encoder independent of the writer.
Bytes LiteralLzw(const Bytes& Pixels, int MinCode, bool EndCode = true) {
  // Codes 0 to clear - 1 are literals, clear resets the table and clear + 1 ends the data, so one
  // extra bit is enough to hold all of them.
  const uint32_t clear = 1u << MinCode, bits = uint32_t(MinCode) + 1;
  std::vector<uint32_t> codes = {clear};
  uint32_t run = 0;
  for (uint8_t p : Pixels) {
    // With MinCode 2 the codes are 3 bits wide and the reader's next free entry after a clear is
    // 6. Two literals add one entry and bring it to 7; further literals would take it to 8, where
    // codes become 4 bits wide. Clearing after every 2 literals keeps the fixed width valid.
    if (run == clear - 2) {
      codes.push_back(clear);
      run = 0;
    }
    codes.push_back(p);
    ++run;
  }
  if (EndCode) codes.push_back(clear + 1);
  Bytes packed;
  uint32_t acc = 0, n = 0;
  // Codes are packed from the lowest bit up. Fewer than 8 bits remain in acc between rounds, so
  // the next code always fits: clear (4) followed by literal 1 gives the low bits 001100, which is
  // 0x0C.
  for (uint32_t c : codes) {
    acc |= c << n;
    n += bits;
    while (n >= 8) {
      packed.push_back(uint8_t(acc));
      acc >>= 8;
      n -= 8;
    }
  }
  // A last partial byte goes out with zeros in its unused high bits.
  if (n) packed.push_back(uint8_t(acc));
  return packed;
}

// Minimum code size byte, sub-blocks of at most 255 bytes, terminator.
Bytes SubBlocks(int MinCode, const Bytes& Data) {
  // Empty Data still gives a complete raster of two bytes, the code size and the terminator.
  Bytes out = {uint8_t(MinCode)};
  for (size_t i = 0; i < Data.size(); i += 255) {
    size_t n = std::min<size_t>(255, Data.size() - i);
    out.push_back(uint8_t(n));
    out.insert(out.end(), Data.begin() + ptrdiff_t(i), Data.begin() + ptrdiff_t(i + n));
  }
  out.push_back(0);
  return out;
}

// One image block for TGif::Build. Pixels holds Width * Height palette indices, normally 0 to 3
// because Build encodes them with a minimum code size of 2. A negative Transparent means no
// transparent entry, Delay is in hundredths of a second, and Control set to false leaves out the
// graphic control block with disposal, transparency and delay.
struct TFrame {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  Bytes Pixels;
  int Disposal = 0;
  int Transparent = -1;
  int Delay = 0;
  bool Control = true;
  Bytes Local;  // RGB triples
  Bytes Data;   // replaces the encoded pixels when not empty
};

// A whole file in memory. An empty Global writes no global table, and a negative Loops writes no
// loop block, which differs from 0, a stored count of zero. Build checks nothing, so tests can
// describe files that break the rules.
struct TGif {
  int Width = 0, Height = 0;
  Bytes Global = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255};  // black, white, red, blue
  int Background = 0;
  int Loops = -1;
  std::vector<TFrame> Frames;

  Bytes Build() const {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    Put16(b, uint32_t(Width));
    Put16(b, uint32_t(Height));
    // Bit 7 announces the table and the low bits give its size: the default four colours have size
    // bits 1, so the byte is 0x81.
    b.push_back(Global.empty() ? 0 : uint8_t(0x80 | TableBits(Global)));
    b.push_back(uint8_t(Background));
    b.push_back(0);
    b.insert(b.end(), Global.begin(), Global.end());
    if (Loops >= 0) {
      b.insert(b.end(), {'!', 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1});
      Put16(b, uint32_t(Loops));
      b.push_back(0);
    }
    for (const TFrame& f : Frames) {
      if (f.Control) {
        // Disposal sits in bits 2 and up, the transparency flag in bit 0: disposal 2 with a
        // transparent entry gives 9. Without the flag the index byte below is written as 0.
        b.insert(b.end(), {'!', 0xF9, 4, uint8_t(f.Disposal << 2 | (f.Transparent >= 0 ? 1 : 0))});
        Put16(b, uint32_t(f.Delay));
        b.push_back(uint8_t(f.Transparent >= 0 ? f.Transparent : 0));
        b.push_back(0);
      }
      b.push_back(',');
      Put16(b, uint32_t(f.Left));
      Put16(b, uint32_t(f.Top));
      Put16(b, uint32_t(f.Width));
      Put16(b, uint32_t(f.Height));
      b.push_back(f.Local.empty() ? 0 : uint8_t(0x80 | TableBits(f.Local)));
      b.insert(b.end(), f.Local.begin(), f.Local.end());
      // Data given by the test goes in unchanged, so it has to bring its own code size byte,
      // sub-block lengths and terminator.
      Bytes data = f.Data.empty() ? SubBlocks(2, LiteralLzw(f.Pixels, 2)) : f.Data;
      b.insert(b.end(), data.begin(), data.end());
    }
    b.push_back(';');
    return b;
  }

  // Table size bits for a table of RGB triples (a power of two entries).
  static int TableBits(const Bytes& Rgb) {
    // A stored value of n stands for 2 << n entries. Four entries give 1, two give 0, and 256 give
    // 7. The triples have to number a power of two, or the reader would take following bytes as
    // colours.
    int entries = int(Rgb.size() / 3), bits = 0;
    while ((2 << bits) < entries) ++bits;
    return bits;
  }
};

// A frame of one solid index. Disposal 1 leaves the frame in place for the next one, 2 clears its
// area and 3 brings back what was there before.
TFrame Frame(int L, int T, int W, int H, uint8_t Fill, int Disposal = 1, int Transparent = -1) {
  TFrame f;
  f.Left = L;
  f.Top = T;
  f.Width = W;
  f.Height = H;
  f.Pixels.assign(size_t(W) * size_t(H), Fill);
  f.Disposal = Disposal;
  f.Transparent = Transparent;
  return f;
}

// With Animated on, frames come back composed on the screen as 32-bit pictures; with it off, each
// comes back as stored, with its own size, indices and palette.
bool Load(const Bytes& Data, TDynImageDataArray& Images, bool Animated = true) {
  TOptionScope options;
  SetOption(ImagingGIFLoadAnimated, Animated ? 1 : 0);
  TMemoryStream s(Data);
  return LoadImagesFromStream(s, Images);
}

// A failed save is recorded as a test failure, but the bytes written so far are still returned to
// the caller.
Bytes Save(const TDynImageDataArray& Images) {
  TMemoryStream s;
  EXPECT_TRUE(SaveImagesToStream("gif", s, Images));
  return s.Data();
}

// The raw bytes of the picture: for an indexed image one palette index per pixel.
Bytes PixelsOf(const TImageData& Image) { return Bytes(Image.Bits, Image.Bits + Image.Size); }

// Colours of a composed frame as ARGB words, rows top down (frames that
// share one table come as indices into it).
std::vector<uint32_t> Argb(const TImageData& Image) {
  std::vector<uint32_t> out(size_t(Image.Width) * size_t(Image.Height));
  if (Image.Format == ifIndex8) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = Image.Palette[Image.Bits[i]].Color;
    return out;
  }
  EXPECT_EQ(Image.Format, ifA8R8G8B8);
  std::memcpy(out.data(), Image.Bits, out.size() * 4);
  return out;
}

// Alpha is the top byte. A fully transparent pixel appears in the expectations as plain 0.
constexpr uint32_t Black = 0xFF000000, White = 0xFFFFFFFF, Red = 0xFFFF0000, Blue = 0xFF0000FF;

// Tells the three outcomes apart: an empty string for a successful load, "refused" when the loader
// returns false, and the message when it throws EImagingError. Other exceptions pass through and
// fail the test.
std::string LoadError(const Bytes& Data) {
  TDynImageDataArray images;
  TImagesGuard guard{images};
  try {
    if (!Load(Data, images)) return "refused";
  } catch (const EImagingError& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------------------
// Files of Pillow, ImageMagick and gifsicle against Pillow's composed frames

class GifReference : public testing::TestWithParam<std::string> {};

// Compares each composed frame by the hash of its RGBA bytes. The count is asserted first because
// r.Frame is then used as an index into the loaded images.
TEST_P(GifReference, EveryFrameMatchesPillow) {
  const std::string& file = GetParam();
  std::vector<TReference> frames;
  for (const TReference& r : ReadReferences("gif", true))
    if (r.File == file) frames.push_back(r);
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(LoadImagesFromFile(DataDir("gif") + "/good/" + file, images));
  ASSERT_EQ(images.size(), frames.size());
  for (const TReference& r : frames) {
    const TImageData& img = images[size_t(r.Frame)];
    EXPECT_EQ(img.Width, r.Width);
    EXPECT_EQ(img.Height, r.Height);
    Bytes rgba = Rgba8(img);
    // The colour under a fully transparent pixel is invisible and may differ between decoders, so
    // it is zeroed before hashing; otherwise equal pictures could give different hashes.
    for (size_t k = 0; k < rgba.size(); k += 4)
      if (rgba[k + 3] == 0) rgba[k] = rgba[k + 1] = rgba[k + 2] = 0;
    EXPECT_EQ(Fnv1a64(rgba), r.Hash) << file << " frame " << r.Frame << ", decoded picture written to "
                                           << DumpPam(img, "gif-" + file + "-" + std::to_string(r.Frame));
  }
}

// The reference list has a row per frame; taking only the rows for frame 0 names each file once.
std::vector<std::string> ReferenceFiles() {
  std::vector<std::string> files;
  for (const TReference& r : ReadReferences("gif", true))
    if (r.Frame == 0) files.push_back(r.File);
  return files;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GifReference, testing::ValuesIn(ReferenceFiles()),
                         [](const testing::TestParamInfo<std::string>& i) {
                           // Parameterised test names may hold only letters, digits and
                           // underscores, so "im-anim-none.gif" becomes "im_anim_none_gif". Two
                           // files that differ only in punctuation would end up with the same
                           // name.
                           std::string n = i.param;
                           for (char& c : n)
                             if (!isalnum(uint8_t(c))) c = '_';
                           return n;
                         });

TEST(GifLoad, DelaysAndLoopCountGoToMetadata) {
  // playback.txt: FILE LOOP DURATION... as Pillow reads them; -1 means absent.
  std::ifstream in(DataDir("gif") + "/playback.txt");
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string file;
    int64_t loop;
    s >> file >> loop;
    TDynImageDataArray images;
    TImagesGuard guard{images};
    ASSERT_TRUE(LoadImagesFromFile(DataDir("gif") + "/good/" + file, images));
    TMetaValue loops = GlobalMetadata().GetMetaItem("AnimationLoops");
    // The file stores the number of repeats after the first showing, the metadata the number of
    // showings: 2 becomes 3. Zero means endless in both and stays 0.
    if (loop < 0)
      EXPECT_TRUE(MetaIsNull(loops)) << file;
    else
      EXPECT_EQ(std::get<int64_t>(loops), loop > 0 ? loop + 1 : 0) << file;
    int64_t duration;
    // Reading stops at the end of the line, so a line may list any number of durations, and i runs
    // along with the frame index.
    for (int32_t i = 0; s >> duration; ++i) {
      TMetaValue delay = GlobalMetadata().GetMetaItem("FrameDelay", i);
      if (duration < 0)
        EXPECT_TRUE(MetaIsNull(delay)) << file << " frame " << i;
      else
        EXPECT_EQ(std::get<int64_t>(delay), duration) << file << " frame " << i;
    }
    ++checked;
  }
  // If the list could not be opened the loop above would not run at all, and the test would pass
  // without checking anything.
  EXPECT_GT(checked, 0);
}

TEST(GifLoad, RawFramesKeepTheirOwnSizeAndTransparentEntry) {
  TDynImageDataArray images;
  TImagesGuard guard{images};
  // Composition is off, so the later frames keep their 7 x 7 size; composed they would all have
  // the screen's size.
  ASSERT_TRUE(Load(ReadFile(DataDir("gif") + "/good/im-anim-none.gif"), images, false));
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].Format, ifIndex8);
  EXPECT_EQ(images[0].Width, 32);
  EXPECT_EQ(images[1].Width, 7);
  EXPECT_EQ(images[1].Height, 7);
  // ImageMagick marks index 1 transparent in the later frames.
  EXPECT_EQ(images[1].Palette[1].A, 0);
  EXPECT_EQ(images[1].Palette[0].A, 255);
  EXPECT_EQ(images[0].Palette[1].A, 255);
}

// Detection needs the signature, one of the two known versions and the complete 13-byte header and
// screen descriptor. Twelve bytes are one short, and an unknown version is not taken for GIF.
TEST(GifLoad, ContentTest) {
  TGif g;
  g.Width = g.Height = 1;
  g.Frames = {Frame(0, 0, 1, 1, 1)};
  Bytes gif = g.Build();
  auto detect = [](const Bytes& Data) {
    TMemoryStream s(Data);
    return DetectStreamFormat(s);
  };
  EXPECT_EQ(detect(gif), "gif");
  Bytes old = gif;
  std::memcpy(old.data() + 3, "87a", 3);
  EXPECT_EQ(detect(old), "gif");
  Bytes future = gif;
  std::memcpy(future.data() + 3, "90a", 3);
  EXPECT_EQ(detect(future), "");
  EXPECT_EQ(detect(Bytes(gif.begin(), gif.begin() + 12)), "");
}

TEST(GifLoad, GraphicControlAppliesToTheNextImageOnly) {
  TGif g;
  g.Width = 2;
  g.Height = 1;
  // Both frames use index 1 and the same global table, so a difference in the alpha of entry 1 can
  // only come from the control block in front of the first.
  TFrame first = Frame(0, 0, 2, 1, 1);
  first.Transparent = 1;
  first.Delay = 7;
  TFrame second = Frame(0, 0, 2, 1, 1);
  second.Control = false;
  g.Frames = {first, second};
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(g.Build(), images, false));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].Palette[1].A, 0);
  EXPECT_EQ(images[1].Palette[1].A, 255);
  // The file's 7 hundredths of a second are 70 milliseconds in the metadata. The second frame has
  // no entry at all rather than a delay of 0.
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("FrameDelay", 0)), 70);
  EXPECT_TRUE(MetaIsNull(GlobalMetadata().GetMetaItem("FrameDelay", 1)));
}

TEST(GifLoad, LoopCountRule) {
  // The stored count leaves out the first showing, so 1 loads as 2 and 3 as 4, while 0 stays 0 for
  // endless.
  for (auto [stored, loaded] : {std::pair{0, 0}, {1, 2}, {3, 4}}) {
    TGif g;
    g.Width = g.Height = 1;
    g.Loops = stored;
    g.Frames = {Frame(0, 0, 1, 1, 1)};
    TDynImageDataArray images;
    TImagesGuard guard{images};
    ASSERT_TRUE(Load(g.Build(), images));
    EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("AnimationLoops")), loaded) << stored;
  }
}

TEST(GifLoad, NoTableMeansGrayPaletteAndMissingEntriesAreTransparent) {
  TGif g;
  g.Width = 3;
  g.Height = 1;
  g.Global.clear();
  TFrame f = Frame(0, 0, 3, 1, 0);
  f.Pixels = {0, 2, 3};
  g.Frames = {f};
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(g.Build(), images, false));
  // With neither table present, entry n is the gray level n.
  EXPECT_EQ(images[0].Palette[2], MakeColor32(255, 2, 2, 2));

  // A local table of two entries: index 3 lies beyond it, is transparent and
  // shows the background (entry 0 of that table).
  g.Global.clear();
  f.Local = {10, 20, 30, 40, 50, 60};
  g.Frames = {f};
  ASSERT_TRUE(Load(g.Build(), images));
  // Decimal 10, 20, 30 is 0A 14 1E. Pixel 0 paints that colour itself; pixels 2 and 3 point past
  // the two entries, paint nothing and let the same colour show through from the background.
  EXPECT_EQ(Argb(images[0]), (std::vector<uint32_t>{0xFF0A141E, 0xFF0A141E, 0xFF0A141E}));
}

TEST(GifLoad, InterlacedRowsGoToTheirPasses) {
  TGif g;
  g.Width = 1;
  g.Height = 10;
  TFrame f = Frame(0, 0, 1, 10, 0);
  // Stored order: rows 0, 8 | 4 | 2, 6 | 1, 3, 5, 7, 9; pixel value = row number mod 4.
  Bytes stored;
  // Rows that land in the wrong pass show up as a break in the repeating 0, 1, 2, 3 when the
  // result is read from top to bottom.
  for (int row : {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}) stored.push_back(uint8_t(row % 4));
  f.Data = SubBlocks(2, LiteralLzw(stored, 2));
  g.Frames = {f};
  Bytes gif = g.Build();
  gif[gif.size() - f.Data.size() - 2] |= 0x40;  // interlace bit of the descriptor's packed byte
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(gif, images, false));
  EXPECT_EQ(PixelsOf(images[0]), (Bytes{0, 1, 2, 3, 0, 1, 2, 3, 0, 1}));
}

// ---------------------------------------------------------------------------
// Composition

TEST(GifCompose, DisposalToBackgroundOfAFullFrameLeavesItTransparent) {
  TGif g;
  g.Width = 3;
  g.Height = 1;
  // Entry 2 is red, so a reader that filled the cleared area with the background colour would give
  // red instead of 0 in the second frame.
  g.Background = 2;
  TFrame second = Frame(1, 0, 1, 1, 3);
  g.Frames = {Frame(0, 0, 3, 1, 1, 2), second};
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(g.Build(), images));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(Argb(images[0]), (std::vector<uint32_t>{White, White, White}));
  EXPECT_EQ(Argb(images[1]), (std::vector<uint32_t>{0, Blue, 0}));
}

TEST(GifCompose, DisposalRules) {
  // Screen 4 x 1, background index 2 (red), which restoring to the background
  // does not use: it clears to transparent. Frame 0 paints everything white.
  struct Case {
    const char* Name;
    std::vector<TFrame> Frames;
    std::vector<std::vector<uint32_t>> Expected;
  };
  const std::vector<Case> cases = {
      {"keep",
       {Frame(0, 0, 4, 1, 1), Frame(1, 0, 1, 1, 3, 1), Frame(2, 0, 1, 1, 0)},
       {{White, White, White, White}, {White, Blue, White, White}, {White, Blue, Black, White}}},
      {"background of a small frame",
       {Frame(0, 0, 4, 1, 1), Frame(1, 0, 2, 1, 3, 2), Frame(3, 0, 1, 1, 0)},
       {{White, White, White, White}, {White, Blue, Blue, White}, {White, 0, 0, Black}}},
      {"background of a transparent frame is its transparent colour",
       {Frame(0, 0, 4, 1, 1), Frame(1, 0, 2, 1, 3, 2, 0), Frame(3, 0, 1, 1, 0)},
       {{White, White, White, White}, {White, Blue, Blue, White}, {White, 0x00000000, 0x00000000, Black}}},
      {"previous is not carried on",
       {Frame(0, 0, 4, 1, 1), Frame(1, 0, 2, 1, 3, 3), Frame(3, 0, 1, 1, 0)},
       {{White, White, White, White}, {White, Blue, Blue, White}, {White, White, White, Black}}},
      {"restore over a run of earlier disposals",
       {Frame(0, 0, 4, 1, 1), Frame(0, 0, 1, 1, 0, 2), Frame(1, 0, 1, 1, 3, 1), Frame(2, 0, 1, 1, 0, 3),
        Frame(3, 0, 1, 1, 3)},
       {{White, White, White, White},
        {Black, White, White, White},
        {0, Blue, White, White},
        {0, Blue, Black, White},
        {0, Blue, White, Blue}}},
      {"a full-screen background disposal ends the replay",
       {Frame(0, 0, 4, 1, 3), Frame(0, 0, 4, 1, 1, 2), Frame(2, 0, 1, 1, 0, 3), Frame(3, 0, 1, 1, 0)},
       {{Blue, Blue, Blue, Blue}, {White, White, White, White}, {0, 0, Black, 0}, {0, 0, 0, Black}}},
  };
  // Frames whose colours all come from the global table (a local copy of it
  // included) compose as indices into it; a local table with another colour
  // (here green for the unused red) makes them 32-bit, except those painting
  // the whole screen. All show the same colours.
  enum TLocal { lcNone, lcCopy, lcOther };
  for (const Case& c : cases)
    for (TLocal local : {lcNone, lcCopy, lcOther}) {
      TGif g;
      g.Width = 4;
      g.Height = 1;
      g.Background = 2;
      g.Frames = c.Frames;
      if (local != lcNone) g.Frames.back().Local = g.Global;
      if (local == lcOther) g.Frames.back().Local[6] = 0, g.Frames.back().Local[7] = 255;
      TDynImageDataArray images;
      TImagesGuard guard{images};
      ASSERT_TRUE(Load(g.Build(), images)) << c.Name;
      ASSERT_EQ(images.size(), c.Expected.size()) << c.Name;
      for (size_t i = 0; i < images.size(); ++i) {
        // (with the other table, only frames painting the whole screen keep indices)
        if (local != lcOther) {
          EXPECT_EQ(images[i].Format, ifIndex8) << c.Name << " frame " << i;
        } else if (i + 1 == images.size()) {
          EXPECT_EQ(images[i].Format, ifA8R8G8B8) << c.Name << " frame " << i;
        }
        EXPECT_EQ(Argb(images[i]), c.Expected[i]) << c.Name << " frame " << i << " local table " << int(local);
      }
    }
}

TEST(GifCompose, AFrameThatPaintsTheWholeScreenIsItsOwnIndices) {
  // Tables of their own (green in place of red) keep the frames from sharing
  // one; a frame painting every pixel of the screen is still held as its
  // indices and table, and the next frame composes over it in 32 bits.
  constexpr uint32_t Green = 0xFF00FF00;
  const Bytes table = {0, 0, 0, 255, 255, 255, 0, 255, 0, 0, 0, 255};
  TGif g;
  g.Width = 2;
  g.Height = 1;
  TFrame first = Frame(0, 0, 2, 1, 0), second = Frame(0, 0, 2, 1, 0, 1, 0), third = Frame(0, 0, 2, 1, 0);
  first.Pixels = {1, 2};
  second.Pixels = {0, 3};  // 0 is transparent here
  third.Pixels = {3, 1};
  first.Local = second.Local = third.Local = table;
  g.Frames = {first, second, third};
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(g.Build(), images));
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].Format, ifIndex8);
  EXPECT_EQ(images[1].Format, ifA8R8G8B8);
  EXPECT_EQ(images[2].Format, ifIndex8);
  EXPECT_EQ(Argb(images[0]), (std::vector<uint32_t>{White, Green}));
  EXPECT_EQ(Argb(images[1]), (std::vector<uint32_t>{White, Blue}));
  EXPECT_EQ(Argb(images[2]), (std::vector<uint32_t>{Blue, White}));
}

TEST(GifCompose, AFullTableWithEveryIndexDrawnComposesIn32Bits) {
  // 256 colours, all of them drawn by frame 0, leave no index for the
  // transparent pixels frame 1 shows.
  TGif g;
  g.Width = 256;
  g.Height = 1;
  g.Global.clear();
  Bytes all;
  for (int i = 0; i < 256; ++i) {
    g.Global.insert(g.Global.end(), {uint8_t(i), uint8_t(255 - i), 7});
    all.push_back(uint8_t(i));
  }
  TFrame first = Frame(0, 0, 256, 1, 0, 2);
  first.Data = SubBlocks(8, LiteralLzw(all, 8));
  TFrame second = Frame(0, 0, 1, 1, 0, 1, 0);
  second.Data = SubBlocks(8, LiteralLzw({0}, 8));
  g.Frames = {first, second};
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(g.Build(), images));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].Format, ifA8R8G8B8);
  const std::vector<uint32_t> a = Argb(images[0]), b = Argb(images[1]);
  EXPECT_EQ(a[200], 0xFF000000u | 200u << 16 | 55u << 8 | 7u);
  EXPECT_EQ(b[0] >> 24, 0u) << "restored to transparent";
  EXPECT_EQ(b[200] >> 24, 0u);
}

TEST(GifCompose, FramesReachingPastTheScreenAreClipped) {
  TGif g;
  g.Width = 3;
  g.Height = 2;
  // The second frame covers columns 2 to 3 and rows 1 to 2 on a 3 x 2 screen, so only its pixel at
  // column 2, row 1 is visible, the last of the six.
  g.Frames = {Frame(0, 0, 3, 2, 1), Frame(2, 1, 2, 2, 3)};
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(g.Build(), images));
  EXPECT_EQ(Argb(images[1]), (std::vector<uint32_t>{White, White, White, White, White, Blue}));
}

TEST(GifCompose, ScreenIsOnlyAsLargeAsTheDataCanDescribe) {
  // A 23060 x 23050 screen in a file of some hundred bytes: the frames'
  // extent; a small screen the frames leave partly empty keeps its size.
  struct {
    int Width, Height, ExpectWidth, ExpectHeight;
  } const cases[] = {{23060, 23050, 3, 2}, {100, 80, 100, 80}};
  for (const auto& c : cases) {
    TGif g;
    g.Width = c.Width;
    g.Height = c.Height;
    g.Frames = {Frame(0, 0, 2, 2, 1), Frame(1, 0, 2, 1, 2)};
    TDynImageDataArray images;
    TImagesGuard guard{images};
    ASSERT_TRUE(Load(g.Build(), images)) << c.Width;
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].Width, c.ExpectWidth);
    EXPECT_EQ(images[1].Height, c.ExpectHeight);
  }
}

TEST(GifCompose, ManyTinyFramesRestoringThePreviousStayLinear) {
  // Every frame restores the previous picture, so every frame is composed
  // from the earlier ones; a replay from frame 0 each time would take
  // 6000^2 / 2 steps.
  TGif g;
  g.Width = 64;
  g.Height = 64;
  for (int i = 0; i < 6000; ++i) g.Frames.push_back(Frame(i % 64, (i / 64) % 64, 1, 1, uint8_t(1 + i % 3), i % 2 ? 3 : 1));
  TDynImageDataArray images;
  TImagesGuard guard{images};
  ASSERT_TRUE(Load(g.Build(), images));
  ASSERT_EQ(images.size(), 6000u);
  // Odd frames are restored, so even frames are composed from scratch and
  // show the even frames only. Positions repeat every 4096 frames, so frame
  // 5997's pixel is drawn by odd frames only.
  auto colour = [](int i) { return i % 3 == 0 ? White : i % 3 == 1 ? Red : Blue; };
  auto at = [&](int frame, int i) {
    const TImageData& d = images[size_t(frame)];
    if (d.Format == ifIndex8) return d.Palette[d.Bits[i % 4096]].Color;
    return reinterpret_cast<const uint32_t*>(d.Bits)[i % 4096];
  };
  EXPECT_EQ(at(5997, 5997), colour(5997));
  EXPECT_EQ(at(5998, 5997), Black);
  EXPECT_EQ(at(5998, 5996), colour(5996));
  EXPECT_EQ(at(5998, 5998), colour(5998));
  EXPECT_EQ(at(5999, 5998), colour(5998));
}

// ---------------------------------------------------------------------------
// Bad input

TEST(GifBad, LzwErrors) {
  TGif g;
  g.Width = 2;
  g.Height = 2;
  // Wraps a raster in a one-frame 2 x 2 file, so four pixels are needed to fill the rows.
  auto with = [&](Bytes Data) {
    TFrame f = Frame(0, 0, 2, 2, 0);
    f.Data = Data;
    g.Frames = {f};
    return g.Build();
  };
  const std::string err = "Error when decoding GIF LZW data";
  // Codes of 3 bits: clear (4), then 7 = beyond the table.
  EXPECT_THAT(LoadError(with(SubBlocks(2, {0x3C, 0x00}))), testing::HasSubstr(err));
  // Data ending before the rows are full.
  EXPECT_THAT(LoadError(with(SubBlocks(2, {0x0C}))), testing::HasSubstr(err));
  // A code size byte followed straight by the terminator: there are no codes to read.
  EXPECT_THAT(LoadError(with({2, 0})), testing::HasSubstr(err));
  // Minimum code sizes outside 2..11; 10 and 11 decode.
  EXPECT_THAT(LoadError(with(SubBlocks(1, LiteralLzw({0, 1, 0, 1}, 1)))), testing::HasSubstr(err));
  // One past the upper limit. The stream itself is well formed for its size, so it is the code
  // size that gets it refused.
  EXPECT_THAT(LoadError(with(SubBlocks(12, LiteralLzw({0, 1, 0, 1}, 12)))), testing::HasSubstr(err));
  EXPECT_EQ(LoadError(with(SubBlocks(10, LiteralLzw({0, 1, 0, 1}, 10)))), "");
  EXPECT_EQ(LoadError(with(SubBlocks(11, LiteralLzw({0, 1, 0, 1}, 11)))), "");
  // A missing end code does not matter once the rows are full; nor do extra codes.
  EXPECT_EQ(LoadError(with(SubBlocks(2, LiteralLzw({1, 2, 3, 1}, 2, false)))), "");
  EXPECT_EQ(LoadError(with(SubBlocks(2, LiteralLzw({1, 2, 3, 1, 2, 2, 2, 2, 2, 2}, 2)))), "");
  // The end code before the rows are full leaves the rest at index 0.
  TDynImageDataArray images;
  TImagesGuard guard{images};
  // The codes are clear, literal 3 and end. Unlike the 0x0C case above, where the data simply runs
  // out after one pixel, an explicit end code makes a short raster acceptable.
  ASSERT_TRUE(Load(with(SubBlocks(2, LiteralLzw({3}, 2))), images, false));
  EXPECT_EQ(PixelsOf(images[0]), (Bytes{3, 0, 0, 0}));
}

TEST(GifBad, FrameGeometry) {
  TDynImageDataArray images;
  TImagesGuard guard{images};
  TGif g;
  g.Width = 4;
  g.Height = 2;
  // Beyond the screen by more than one pixel: not decoded, but still a frame.
  g.Frames = {Frame(0, 0, 4, 2, 1), Frame(6, 0, 1, 1, 3)};
  ASSERT_TRUE(Load(g.Build(), images, false));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(PixelsOf(images[1]), (Bytes{0}));
  // 0 x 0 becomes the screen's size and reads a screen-sized raster.
  g.Frames = {Frame(0, 0, 0, 0, 0)};
  g.Frames[0].Pixels.assign(8, 2);
  ASSERT_TRUE(Load(g.Build(), images, false));
  EXPECT_EQ(images[0].Width, 4);
  EXPECT_EQ(PixelsOf(images[0]), Bytes(8, 2));
  // Wider than the screen: rows keep their stored width, the screen shows the left part.
  TFrame wide = Frame(0, 0, 6, 2, 0);
  wide.Pixels = {1, 2, 3, 1, 2, 3, 3, 2, 1, 3, 2, 1};
  g.Frames = {wide};
  ASSERT_TRUE(Load(g.Build(), images, false));
  EXPECT_EQ(PixelsOf(images[0]), (Bytes{1, 2, 3, 1, 3, 2, 1, 3}));
  // A screen of 0 x 0 cannot hold a frame, and the refusal says why.
  g.Width = g.Height = 0;
  g.Frames = {Frame(0, 0, 0, 0, 0)};
  EXPECT_NE(LoadError(g.Build()).find("a picture needs a width and a height of at least one pixel"), std::string::npos);
  // A 65535 x 65535 screen: refused before anything is allocated, naming the size.
  g.Width = g.Height = 65535;
  EXPECT_NE(LoadError(g.Build()).find("65535 x 65535"), std::string::npos);
}

TEST(GifBad, BlockStructure) {
  TGif g;
  g.Width = g.Height = 1;
  g.Frames = {Frame(0, 0, 1, 1, 1), Frame(0, 0, 1, 1, 2)};
  Bytes gif = g.Build();
  TDynImageDataArray images;
  TImagesGuard guard{images};
  // Bytes that introduce no block are skipped, before the first block and between blocks.
  TGif one = g;
  one.Frames.pop_back();
  Bytes between = gif;
  // The length of the one-frame file less its trailer is where the first frame ends, and the
  // two-frame file has the same bytes up to there.
  between.insert(between.begin() + ptrdiff_t(one.Build().size() - 1), {'x', 0, 'y'});
  ASSERT_TRUE(Load(between, images));
  EXPECT_EQ(images.size(), 2u);
  Bytes lead = gif;
  // 13 bytes of header and screen descriptor, then 12 bytes for the four global colours, lead to
  // the first block.
  lead.insert(lead.begin() + 13 + 12, {'a', 'b'});
  ASSERT_TRUE(Load(lead, images));
  EXPECT_EQ(images.size(), 2u);
  // No trailer, a descriptor cut short, no frames at all.
  ASSERT_TRUE(Load(Bytes(gif.begin(), gif.end() - 1), images));
  EXPECT_EQ(images.size(), 2u);
  // The second frame's descriptor, raster and the trailer take 10 + 5 + 1 bytes. Cutting 12 leaves
  // four bytes of the descriptor, so only the first frame can be loaded.
  ASSERT_TRUE(Load(Bytes(gif.begin(), gif.end() - 12), images));
  EXPECT_EQ(images.size(), 1u);
  g.Frames.clear();
  EXPECT_EQ(LoadError(g.Build()), "refused");
}

TEST(GifBad, EveryPrefixOfTheFixturesLoadsOrFailsCleanly) {
  for (const std::string& file : ReferenceFiles()) {
    Bytes data = ReadFile(DataDir("gif") + "/good/" + file);
    // Starts at the shortest length that holds the whole header. The step of 7 keeps the number of
    // loads down while the cuts still fall at varying places within the blocks.
    for (size_t n = 13; n < data.size(); n += 7) {
      TDynImageDataArray images;
      TImagesGuard guard{images};
      try {
        // Loading a part, returning false and throwing EImagingError are all accepted, so the
        // result is ignored; a crash or another exception fails the test.
        Load(Bytes(data.begin(), data.begin() + ptrdiff_t(n)), images);
      } catch (const EImagingError&) {
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Writer

TImageData Indexed(int32_t W, int32_t H, uint32_t Seed) {
  // Makes an indexed test picture that is the same on each run for a given seed. Runs of five
  // equal indices, broken by random ones about one time in seven, give the encoder both repeats
  // and noise. Red equals the entry number, so no two palette entries are alike.
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, ifIndex8, img));
  std::mt19937 rng(Seed);
  for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t(rng() % 7 == 0 ? rng() : i / 5);
  for (int k = 0; k < 256; ++k) img.Palette[k] = MakeColor32(255, uint8_t(k), uint8_t(255 - k), uint8_t(k * 7));
  return img;
}

TEST(GifSave, RoundTripOfIndexedFrames) {
  // Large enough for table resets and 12-bit codes, noisy enough for both.
  TDynImageDataArray src = {Indexed(300, 200, 1), Indexed(17, 5, 2), Indexed(1, 1, 3)};
  TImagesGuard srcGuard{src};
  Bytes gif = Save(src);
  TDynImageDataArray back;
  TImagesGuard guard{back};
  // Loaded without composition, because the check is on the stored indices, palettes and sizes,
  // which differ from frame to frame.
  ASSERT_TRUE(Load(gif, back, false));
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].Width, src[i].Width);
    EXPECT_EQ(back[i].Height, src[i].Height);
    EXPECT_EQ(PixelsOf(back[i]), PixelsOf(src[i])) << i;
    for (int k = 0; k < 256; ++k) ASSERT_EQ(back[i].Palette[k], src[i].Palette[k]) << i << " entry " << k;
  }
}

TEST(GifSave, LayoutOfTheFile) {
  TDynImageDataArray src = {Indexed(100, 20, 1), Indexed(30, 80, 2)};
  TImagesGuard srcGuard{src};
  // Values set for saving are global and could be left over from another test; a stray loop count
  // would insert a block and shift all the offsets below.
  GlobalMetadata().ClearMetaItemsForSaving();
  GlobalMetadata().SetMetaItemForSaving("FrameDelay", int64_t(250), 1);
  Bytes gif = Save(src);
  // The screen takes the largest width and the largest height, 100 from the first picture and 80
  // from the second. Bit 7 of 0x70 is clear, so no global table follows.
  EXPECT_EQ(Bytes(gif.begin(), gif.begin() + 13), (Bytes{'G', 'I', 'F', '8', '9', 'a', 100, 0, 80, 0, 0x70, 0, 0}));
  // No loop block without the metadata: the first frame's control block follows the screen.
  EXPECT_EQ(Bytes(gif.begin() + 13, gif.begin() + 21), (Bytes{'!', 0xF9, 4, 0, 65, 0, 0, 0}));
  // 0x87 announces a local table with size bits 7, that is 2 << 7 = 256 colours or 768 bytes,
  // which is why the code size sits at 31 + 768.
  EXPECT_EQ(Bytes(gif.begin() + 21, gif.begin() + 31), (Bytes{',', 0, 0, 0, 0, 100, 0, 20, 0, 0x87}));
  EXPECT_EQ(gif[31 + 768], 8);  // minimum code size
  // Sub-blocks: all full but the last, then the terminator; the second frame gets its delay.
  size_t p = 31 + 768 + 1;
  while (gif[p] == 255) p += 256;
  // p is now on the length of the last, shorter block. Each full one was stepped over as its
  // length byte plus 255 data bytes.
  ASSERT_GT(gif[p], 0);
  p += 1 + gif[p];
  EXPECT_EQ(gif[p], 0);
  // 250 milliseconds are stored as 25 hundredths. The first frame had no delay set and got 65.
  EXPECT_EQ(Bytes(gif.begin() + ptrdiff_t(p) + 1, gif.begin() + ptrdiff_t(p) + 9), (Bytes{'!', 0xF9, 4, 0, 25, 0, 0, 0}));
  EXPECT_EQ(gif.back(), ';');
  GlobalMetadata().ClearMetaItemsForSaving();
}

TEST(GifSave, LoopCountIsWrittenBackLessOne) {
  TDynImageDataArray src = {Indexed(2, 2, 1)};
  TImagesGuard srcGuard{src};
  for (auto [meta, stored] : {std::pair{4, 3}, {0, 0}}) {
    GlobalMetadata().ClearMetaItemsForSaving();
    GlobalMetadata().SetMetaItemForSaving("AnimationLoops", int64_t(meta));
    Bytes gif = Save(src);
    // The loop block is 19 bytes long and directly follows the 13-byte start, since the writer
    // puts out no global table. The count is the 16-bit number before the closing 0.
    EXPECT_EQ(Bytes(gif.begin() + 13, gif.begin() + 32),
              (Bytes{'!', 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, uint8_t(stored), 0, 0}));
    TDynImageDataArray back;
    TImagesGuard guard{back};
    ASSERT_TRUE(Load(gif, back));
    EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("AnimationLoops")), meta);
  }
  GlobalMetadata().ClearMetaItemsForSaving();
}

TEST(GifSave, OtherFormatsAreQuantised) {
  TImageData argb;
  InitImage(argb);
  ASSERT_TRUE(NewImage(4, 1, ifA8R8G8B8, argb));
  // Three different colours fit into a palette of 256, so reducing the picture to indices loses
  // nothing and the result can be compared exactly.
  const uint32_t colours[4] = {0xFF102030, 0xFF405060, 0xFF102030, 0xFFFFFFFF};
  std::memcpy(argb.Bits, colours, 16);
  TDynImageDataArray src = {argb};
  TImagesGuard srcGuard{src};
  TDynImageDataArray back;
  TImagesGuard guard{back};
  ASSERT_TRUE(Load(Save(src), back));
  EXPECT_EQ(Argb(back[0]), (std::vector<uint32_t>(colours, colours + 4)));
}

// Writes an animation for tests/data/gif/check_playback.sh, which plays it
// with ImageMagick: three frames, delays 0.10, 0.65 (no metadata) and 1.20 s,
// looping three times, and a noisy frame whose pixels ImageMagick must read
// back as written.
TEST(GifSave, AnimationForImageMagick) {
  TDynImageDataArray src = {Indexed(40, 30, 1), Indexed(40, 30, 2), Indexed(256, 256, 3)};
  TImagesGuard srcGuard{src};
  GlobalMetadata().ClearMetaItemsForSaving();
  // Four showings, which the file stores as 3.
  GlobalMetadata().SetMetaItemForSaving("AnimationLoops", int64_t(4));
  GlobalMetadata().SetMetaItemForSaving("FrameDelay", int64_t(100), 0);
  GlobalMetadata().SetMetaItemForSaving("FrameDelay", int64_t(1200), 2);
  Bytes gif = Save(src);
  GlobalMetadata().ClearMetaItemsForSaving();
  // The script names the folder; otherwise the files go to the test's scratch space.
  const char* folder = std::getenv("ORVALIS_PLAYBACK_DIR");
  const std::filesystem::path dir = folder ? std::filesystem::path(folder) : std::filesystem::path(testing::TempDir());
  std::ofstream(dir / "gif-playback.gif", std::ios::binary)
      .write(reinterpret_cast<const char*>(gif.data()), std::streamsize(gif.size()));
  // The expected pixels of the last frame go out as bare RGBA bytes with no header, so whoever
  // reads them has to know that the size is 256 x 256.
  Bytes rgba = Rgba8(src[2]);
  std::ofstream(dir / "gif-playback-2.rgba", std::ios::binary)
      .write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size()));
}

}  // namespace
