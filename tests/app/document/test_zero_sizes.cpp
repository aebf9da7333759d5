// A header that declares a width or a height of 0 describes no picture: every
// reader refuses it when it reads the header, saying so. The files are made
// here: a small picture written in each format, its size fields then set to 0.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "app/document/image_document.h"
#include "engine/image_data.h"
#include "engine/streams.h"
#include "platform/imaging_graphic.h"
#include "raster2/paintdotnet.h"
#include "raster2/raster_bitmap.h"
#include "raster2/raster_formats.h"
#include "raster2/raster_openraster.h"
#include "raster2/svg_reader.h"

namespace {

// Reads through the raw stream buffer, so no byte is skipped or translated. A file that cannot be
// opened gives an empty string.
std::string ReadAll(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites bytes in place and never grows the string: it must already hold At + 2 bytes.
void Put16LE(std::string& S, size_t At, uint32_t V) {
  S[At] = char(V & 0xFF);
  S[At + 1] = char((V >> 8) & 0xFF);
}
void Put32LE(std::string& S, size_t At, uint32_t V) {
  Put16LE(S, At, V & 0xFFFF);
  Put16LE(S, At + 2, V >> 16);
}
// The shift runs 24, 16, 8, 0, so the highest byte lands first.
void Put32BE(std::string& S, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) S[At + size_t(i)] = char((V >> (24 - 8 * i)) & 0xFF);
}
void Put16BE(std::string& S, size_t At, uint32_t V) {
  S[At] = char((V >> 8) & 0xFF);
  S[At + 1] = char(V & 0xFF);
}
// The casts to uint8_t keep bytes from 0x80 up from being sign-extended where char is signed.
// Bytes 00 01 give 256.
uint32_t Get16LE(const std::string& S, size_t At) {
  return uint8_t(S[At]) | uint32_t(uint8_t(S[At + 1])) << 8;
}
uint32_t Get32LE(const std::string& S, size_t At) { return Get16LE(S, At) | Get16LE(S, At + 2) << 16; }

// Which side is set to 0.
enum class TSide { Width, Height };

using TPatch = std::function<void(std::string& File, TSide Side)>;

// A case is of one of two kinds. With Patch set, a good file is saved and then changed, and the
// texts stay null. Without it both texts must be set, since the test turns them into strings.
struct TZeroCase {
  const char* Ext;
  TPatch Patch;  // null: the file is written by hand (Text)
  const char* WidthZero = nullptr;
  const char* HeightZero = nullptr;
};

// After 8 signature bytes and 4 length bytes, the header chunk's type stands at 12, its width at
// 16 and its height at 20.
void PatchPng(std::string& F, TSide Side) {
  Put32BE(F, Side == TSide::Width ? 16 : 20, 0);
  // The checksum covers the type and the 13 data bytes, 4 + 13 = 17 from offset 12, and is stored
  // right behind them at 29. Left stale, it could get the file refused for damage instead of for
  // its size.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(F.data() + 12), 17);
  Put32BE(F, 29, uint32_t(crc));
}

// Looks for a baseline (C0) or progressive (C2) frame header. Marker, length and precision take 5
// bytes, then the height comes before the width, hence + 0 for the height and + 2 for the width.
void PatchJpeg(std::string& F, TSide Side) {
  // Starts behind the two-byte start marker. The bound keeps the furthest write, at i + 8, inside
  // the file.
  for (size_t i = 2; i + 9 < F.size(); ++i)
    if (uint8_t(F[i]) == 0xFF && (uint8_t(F[i + 1]) == 0xC0 || uint8_t(F[i + 1]) == 0xC2)) {
      Put16BE(F, i + 5 + (Side == TSide::Width ? 2 : 0), 0);
      return;
    }
  ADD_FAILURE() << "no SOF marker";
}

// Little-endian TIFF: tag 256 (width) or 257 (height) of the first directory.
void PatchTiff(std::string& F, TSide Side) {
  // A failed ASSERT leaves only this function; the test body goes on with the file unpatched,
  // already marked as failed.
  ASSERT_EQ(F.substr(0, 2), "II");
  const size_t ifd = Get32LE(F, 4);
  const uint32_t count = Get16LE(F, ifd);
  for (uint32_t k = 0; k < count; ++k) {
    // The directory is a 2-byte count followed by 12-byte entries, so entry 1 starts at ifd + 14.
    const size_t e = ifd + 2 + size_t(k) * 12;
    if (Get16LE(F, e) == (Side == TSide::Width ? 256u : 257u)) {
      // The value field is the entry's last 4 bytes. Clearing all of them gives 0 whether the size
      // is stored as 16 or 32 bits.
      Put32LE(F, e + 8, 0);
      return;
    }
  }
  ADD_FAILURE() << "no size tag";
}

// Each patch must match its format's field width and byte order. PSD and DDS store the height
// before the width, so there the width has the larger offset.
const TZeroCase Cases[] = {
    {".bmp", [](std::string& F, TSide S) { Put32LE(F, S == TSide::Width ? 18 : 22, 0); }},
    {".png", PatchPng},
    {".jpg", PatchJpeg},
    {".tif", PatchTiff},
    {".gif", [](std::string& F, TSide S) { Put16LE(F, S == TSide::Width ? 6 : 8, 0); }},
    {".tga", [](std::string& F, TSide S) { Put16LE(F, S == TSide::Width ? 12 : 14, 0); }},
    {".psd", [](std::string& F, TSide S) { Put32BE(F, S == TSide::Width ? 18 : 14, 0); }},
    {".dds", [](std::string& F, TSide S) { Put32LE(F, S == TSide::Width ? 16 : 12, 0); }},
    {".qoi", [](std::string& F, TSide S) { Put32BE(F, S == TSide::Width ? 4 : 8, 0); }},
    {".pcx",
     [](std::string& F, TSide S) {
       // The last column (row) one before the first.
       const size_t lo = S == TSide::Width ? 4 : 6;
       // PCX stores first and last positions, and the size is last - first + 1: here 0 - 1 + 1 =
       // 0.
       Put16LE(F, lo, 1);
       Put16LE(F, lo + 4, 0);
     }},
    {".lzp", [](std::string& F, TSide S) { Put32LE(F, S == TSide::Width ? 16 : 20, 0); }},
    {".pgm", nullptr, "P5\n0 5\n255\n", "P5\n5 0\n255\n"},
    {".svg", nullptr, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"5\"><rect width=\"4\" height=\"4\"/></svg>",
     "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"5\" height=\"0\"><rect width=\"4\" height=\"4\"/></svg>"},
    {".pdn", nullptr, "pdn", "pdn"},
    {".hdr", nullptr, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 5 +X 0\n", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 0 +X 5\n"},
    {".xpm", nullptr, "/* XPM */\nstatic char *x[] = {\n\"0 5 1 1\",\n\"a c #000000\",\n};\n",
     "/* XPM */\nstatic char *x[] = {\n\"5 0 1 1\",\n\"a c #000000\",\n};\n"},
};

class ZeroSizeTest : public ::testing::TestWithParam<TZeroCase> {
 protected:
  void SetUp() override {
    RegisterRaster2Formats();
    RegisterOpenRasterFormat();
    RegisterPaintNetFormat();
    RegisterSvgFormat();
    RegisterGraphicTypes();
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char templ[] = "/tmp/orvalis-zero-XXXXXX";
    Dir = ::mkdtemp(templ);
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string Dir;
};

TEST_P(ZeroSizeTest, IsRefusedSayingSo) {
  const TZeroCase& c = GetParam();
  std::string good;
  if (c.Patch) {
    TImageDocument source;
    source.FImages.CreateBlank(8, 6, ifR8G8B8, 1);
    source.FFrameFormats = {ifR8G8B8};
    source.FFrameSizes = {source.FImages.Size()};
    const std::string path = Dir + "/good" + c.Ext;
    source.SaveCopy(path, false);
    good = ReadAll(path);
    // The control: if the unpatched file did not load either, a later refusal would prove nothing
    // about the zero size.
    TImageDocument check;
    check.FLastFile = path;
    ASSERT_TRUE(check.LoadCurrentFile().Loaded()) << c.Ext << ": the unpatched file must load";
  }
  for (TSide side : {TSide::Width, TSide::Height}) {
    // A fresh copy for each side, so the height case does not inherit the zeroed width.
    std::string bytes = c.Patch ? good : (side == TSide::Width ? c.WidthZero : c.HeightZero);
    // The text "pdn" is only a marker in the table and is never written to disk as it stands.
    if (bytes == "pdn") {
      // A Paint.NET document keeps its size in its object graph: written so.
      TMemoryStream out;
      const int32_t w = side == TSide::Width ? 0 : 4, h = side == TSide::Width ? 4 : 0;
      WritePaintDotNet(out, w, h, {}, TRasterBitmap(1, 1));
      bytes.assign(out.Data().begin(), out.Data().end());
    }
    if (c.Patch) c.Patch(bytes, side);
    const std::string path = Dir + (side == TSide::Width ? "/w0" : "/h0") + c.Ext;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is loaded.
    std::ofstream(path, std::ios::binary) << bytes;
    TImageDocument doc;
    doc.FLastFile = path;
    const TLoadResult r = doc.LoadCurrentFile();
    const char* which = side == TSide::Width ? "width 0" : "height 0";
    EXPECT_FALSE(r.Loaded()) << c.Ext << ", " << which;
    // As the converter reports it: the decoder's error, else the row's note.
    const std::string error = r.Error.empty() ? doc.FLoadNote : r.Error;
    // Any broken file would fail to load, so the message is checked too. It may stand inside a
    // longer text.
    EXPECT_NE(error.find("a picture needs a width and a height of at least one pixel"), std::string::npos)
        << c.Ext << ", " << which << ": \"" << error << "\"";
  }
}

// Skips the dot of the extension, because test names may hold only letters, digits and
// underscores. Extensions must stay unique in the table, as the names must.
INSTANTIATE_TEST_SUITE_P(Formats, ZeroSizeTest, ::testing::ValuesIn(Cases), [](const auto& Info) {
  return std::string(Info.param.Ext + 1);
});

}  // namespace
