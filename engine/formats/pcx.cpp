#include "engine/load_limits.h"
#include "engine/formats/pcx.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Constants and header

constexpr int32_t HeaderSize = 128;
constexpr uint8_t Manufacturer = 10;
constexpr uint8_t PaletteMarker = 12;
constexpr int32_t VgaPaletteBytes = 768;
// Pictures larger than this must be backed by input: raw data at least 1/16
// present, run-length data at least one byte pair per 64 bytes of lines.
constexpr int64_t TrustedRasterBytes = 1 << 20;
constexpr int64_t MinPresentFraction = 16;
constexpr int64_t MaxRleExpansion = 32;

struct TPcxHeader {
  uint8_t Manufacturer, Version, Encoding, BitsPerPixel;
  uint16_t XMin, YMin, XMax, YMax;
  uint8_t Palette16[48];
  uint8_t Planes;
  uint16_t BytesPerLine, PaletteInfo;
};

inline uint16_t Get16(const uint8_t* P) {
  uint16_t v;
  std::memcpy(&v, P, 2);
  return v;
}

TPcxHeader ParseHeader(const uint8_t* P) {
  TPcxHeader h;
  h.Manufacturer = P[0];
  h.Version = P[1];
  h.Encoding = P[2];
  h.BitsPerPixel = P[3];
  h.XMin = Get16(P + 4);
  h.YMin = Get16(P + 6);
  h.XMax = Get16(P + 8);
  h.YMax = Get16(P + 10);
  std::memcpy(h.Palette16, P + 16, 48);
  h.Planes = P[65];
  h.BytesPerLine = Get16(P + 66);
  h.PaletteInfo = Get16(P + 68);
  return h;
}

enum class TLayout { None, Bits1, Planes1xN, Bits2, Bits4, Bits4Planes, Index8, Rgb, Rgba };

TLayout LayoutFor(const TPcxHeader& H) {
  switch (H.BitsPerPixel) {
    case 1:
      // Two to four 1-bit planes (EGA writes three for 8 colours) give the index bits, plane n bit n.
      return H.Planes == 1 ? TLayout::Bits1 : H.Planes <= 4 ? TLayout::Planes1xN : TLayout::None;
    case 2:
      return TLayout::Bits2;
    case 4:
      return H.Planes == 1 ? TLayout::Bits4 : TLayout::Bits4Planes;
    case 8:
      return H.Planes == 1 ? TLayout::Index8 : H.Planes == 3 ? TLayout::Rgb : H.Planes == 4 ? TLayout::Rgba
                                                                                            : TLayout::None;
    default:
      return TLayout::None;
  }
}

// ---------------------------------------------------------------------------
// Scan-line data

// Hands out the decoded bytes of the lines one line set at a time. Runs go on
// across line ends; a run is cut at the end of the picture's data.
class TLineSource {
 public:
  TLineSource(const uint8_t* Data, size_t Count, bool Rle, int64_t Total)
      : FP(Data), FEnd(Data + Count), FRle(Rle), FLeft(Total) {}

  // Fills Dst with up to Count bytes; what the data do not hold stays as it is.
  void Next(uint8_t* Dst, size_t Count) {
    Count = size_t(std::min<int64_t>(int64_t(Count), FLeft));
    FLeft -= int64_t(Count);
    if (!FRle) {
      const size_t n = std::min(Count, size_t(FEnd - FP));
      if (n == 0) return;  // no data left (or none at all: FP may be null)
      std::memcpy(Dst, FP, n);
      FP += n;
      return;
    }
    size_t i = 0;
    while (i < Count) {
      if (FRun > 0) {
        const size_t n = std::min(Count - i, FRun);
        std::memset(Dst + i, FValue, n);
        i += n;
        FRun -= n;
        continue;
      }
      if (FP >= FEnd) return;
      const uint8_t b = *FP++;
      if (b < 0xC0) {
        Dst[i++] = b;
        continue;
      }
      if (FP >= FEnd) return;
      FValue = *FP++;
      // Cut to what the picture still needs.
      FRun = size_t(std::min<int64_t>(b & 0x3F, int64_t(Count - i) + FLeft));
    }
  }

  // Bytes of the data used so far.
  const uint8_t* Position() const { return FP; }

 private:
  const uint8_t* FP;
  const uint8_t* FEnd;
  bool FRle;
  int64_t FLeft;
  size_t FRun = 0;
  uint8_t FValue = 0;
};

// Spreads one line set (Planes lines of BytesPerLine bytes) into an image row.
void SpreadLine(TLayout Layout, const uint8_t* Line, size_t BytesPerLine, size_t Planes, uint8_t* Row, int32_t Width) {
  const size_t width = size_t(Width);
  switch (Layout) {
    case TLayout::Bits1:
      for (size_t x = 0; x < std::min(width, BytesPerLine * 8); ++x) Row[x] = (Line[x >> 3] >> (7 - (x & 7))) & 1;
      break;
    case TLayout::Planes1xN:
      for (size_t x = 0; x < std::min(width, BytesPerLine * 8); ++x) {
        uint8_t index = 0;
        for (size_t n = 0; n < Planes; ++n) index |= uint8_t(((Line[n * BytesPerLine + (x >> 3)] >> (7 - (x & 7))) & 1) << n);
        Row[x] = index;
      }
      break;
    case TLayout::Bits2:
      for (size_t x = 0; x < std::min(width, BytesPerLine * 4); ++x)
        Row[x] = (Line[x >> 2] >> (6 - 2 * (x & 3))) & 3;
      break;
    case TLayout::Bits4:
      for (size_t x = 0; x < std::min(width, BytesPerLine * 2); ++x)
        Row[x] = (x & 1) ? (Line[x >> 1] & 15) : (Line[x >> 1] >> 4);
      break;
    case TLayout::Index8:
      if (std::min(width, BytesPerLine) > 0) std::memcpy(Row, Line, std::min(width, BytesPerLine));
      break;
    case TLayout::Rgb:
      for (size_t x = 0; x < std::min(width, BytesPerLine); ++x, Row += 3) {
        Row[0] = Line[2 * BytesPerLine + x];
        Row[1] = Line[BytesPerLine + x];
        Row[2] = Line[x];
      }
      break;
    case TLayout::Rgba:
      // Red, green, blue, alpha: the order GIMP and other writers use.
      for (size_t x = 0; x < std::min(width, BytesPerLine); ++x, Row += 4) {
        Row[0] = Line[2 * BytesPerLine + x];
        Row[1] = Line[BytesPerLine + x];
        Row[2] = Line[x];
        Row[3] = Line[3 * BytesPerLine + x];
      }
      break;
    default:
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TPCXFileFormat

void TPCXFileFormat::Define() {
  Name = "ZSoft Paintbrush Image";
  Features = CanLoad;
  AddMasks("*.pcx");
}

bool TPCXFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  uint8_t raw[HeaderSize];
  const int64_t n = io.Read(Handle, raw, HeaderSize);
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  if (n != HeaderSize) return false;
  const TPcxHeader h = ParseHeader(raw);
  const bool version = h.Version == 0 || (h.Version >= 2 && h.Version <= 5);
  const bool bits = h.BitsPerPixel == 1 || h.BitsPerPixel == 2 || h.BitsPerPixel == 4 || h.BitsPerPixel == 8;
  const bool planes = h.Planes >= 1 && h.Planes <= 4;
  // The palette-info field is left 0 or holds junk in many files; readers ignore it.
  return h.Manufacturer == Manufacturer && version && h.Encoding <= 1 && bits && planes;
}

bool TPCXFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions io = GetIO();
  const int64_t start = io.Tell(Handle);
  const int64_t inputSize = GetInputSize(io, Handle);
  uint8_t raw[HeaderSize];
  if (io.Read(Handle, raw, HeaderSize) != HeaderSize) return false;
  const TPcxHeader h = ParseHeader(raw);
  const TLayout layout = LayoutFor(h);
  if (layout == TLayout::None) return false;
  const int32_t width = int32_t(h.XMax) - int32_t(h.XMin) + 1;
  const int32_t height = int32_t(h.YMax) - int32_t(h.YMin) + 1;
  const TImageFormat format = layout == TLayout::Rgb ? ifR8G8B8 : layout == TLayout::Rgba ? ifA8R8G8B8 : ifIndex8;
  const int64_t imageBytes = CheckedImageBytes(width, height, FindDescriptor(format)->BytesPerPixel);
  CheckNonEmptySize(width, height);
  if (width <= 0 || height <= 0 || imageBytes <= 0) return false;

  const size_t lineSetBytes = size_t(h.BytesPerLine) * h.Planes;
  const int64_t total = int64_t(lineSetBytes) * height;
  const int64_t available = std::max<int64_t>(0, inputSize - start - HeaderSize);
  if (imageBytes > TrustedRasterBytes &&
      available < (h.Encoding == 1 ? total / MaxRleExpansion : total / MinPresentFraction))
    return false;

  Images.resize(1);
  InitImage(Images[0]);
  TImageData& image = Images[0];
  if (!NewImage(width, height, format, image)) return false;

  if (format == ifIndex8 && layout != TLayout::Index8)
    for (int i = 0; i < 16; ++i)
      image.Palette[i] = MakeColor32(255, h.Palette16[3 * i], h.Palette16[3 * i + 1], h.Palette16[3 * i + 2]);
  // Monochrome writers often leave the header palette empty: black and white.
  if (layout == TLayout::Bits1 && std::all_of(h.Palette16, h.Palette16 + 48, [](uint8_t v) { return v == 0; }))
    image.Palette[1] = MakeColor32(255, 255, 255, 255);

  // The lines and, for 8-bit pictures, the palette behind them.
  std::unique_ptr<uint8_t[]> data(new uint8_t[size_t(available)]);
  const int64_t got = std::max<int64_t>(0, io.Read(Handle, data.get(), available));
  TLineSource source(data.get(), size_t(got), h.Encoding == 1, total);
  if (layout != TLayout::Bits4Planes) {
    std::vector<uint8_t> line(lineSetBytes);
    const size_t stride = size_t(width) * size_t(FindDescriptor(format)->BytesPerPixel);
    for (int32_t y = 0; y < height; ++y) {
      std::fill(line.begin(), line.end(), 0);
      source.Next(line.data(), lineSetBytes);
      SpreadLine(layout, line.data(), h.BytesPerLine, h.Planes, image.Bits + size_t(y) * stride, width);
    }
  } else {
    // Not decoded, but the lines are still passed over.
    std::vector<uint8_t> line(lineSetBytes);
    for (int32_t y = 0; y < height; ++y) source.Next(line.data(), lineSetBytes);
  }

  const uint8_t* after = source.Position();
  const uint8_t* end = data.get() + got;
  if (layout == TLayout::Index8) {
    // The palette follows the lines, or (version 5) ends the file after padding.
    const uint8_t* pal = nullptr;
    if (h.Version >= 5 && end - after >= VgaPaletteBytes + 1 && end[-VgaPaletteBytes - 1] == PaletteMarker)
      pal = end - VgaPaletteBytes;
    else if (after < end && *after == PaletteMarker)
      pal = after + 1;
    if (pal) {
      const int64_t entries = std::min<int64_t>(256, (end - pal) / 3);
      for (int64_t i = 0; i < entries; ++i)
        image.Palette[i] = MakeColor32(255, pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]);
      after = pal + std::min<int64_t>(VgaPaletteBytes, end - pal);
    } else {
      // Without a palette the indices are gray levels.
      for (int i = 0; i < 256; ++i) image.Palette[i] = MakeColor32(255, uint8_t(i), uint8_t(i), uint8_t(i));
    }
  }
  io.Seek(Handle, start + HeaderSize + (after - data.get()), soBeginning);
  return true;
}
