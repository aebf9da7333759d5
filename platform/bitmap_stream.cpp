// Windows BMP streams of TBitmap, and the file forms of every graphic.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/streams.h"
#include "platform/bitmap.h"
#include "platform/byte_order.h"

void TGraphic::LoadFromFile(const std::string& FileName) {
  TFileStream stream(FileName, fmOpenRead);
  LoadFromStream(stream);
}

void TGraphic::SaveToFile(const std::string& FileName) {
  TFileStream stream(FileName, fmCreate);
  SaveToStream(stream);
}

namespace {

constexpr uint16_t BitmapMagic = 0x4D42;  // "BM"
constexpr int32_t FileHeaderSize = 14;
constexpr int32_t CoreHeaderSize = 12;
constexpr int32_t InfoHeaderSize = 40;
constexpr int32_t V4HeaderSize = 108;
constexpr int32_t MaxHeaderSize = 124;    // V5
// 72 dots per inch are 72 / 0.0254 = 2834.6 dots per metre, rounded up.
constexpr int32_t PixelsPerMetre = 2835;  // 72 dpi

enum : uint32_t { BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6 };

// An RLE stream gives at most 255 pixels per two bytes, plus jumps; pictures
// beyond this many pixels per input byte are refused before any allocation.
constexpr int64_t MaxRlePixelsPerByte = 256;
// Run-length data may leave pixels out through jumps or an early end, so up to 1048576 pixels no
// minimum stream length is asked for.
constexpr int64_t SmallPicturePixels = 1 << 20;

[[noreturn]] void Fail(const std::string& What) {
  throw EImagingError("Invalid bitmap: " + What);
}

void ReadExact(TStream& Stream, void* Buffer, int64_t Count) {
  if (Count > 0 && Stream.Read(Buffer, Count) != Count) Fail("the stream ends inside the bitmap.");
}

inline uint8_t ScaleField(uint32_t Word, const TMaskField& F) { return uint8_t(ScaleMaskField(Word, F, 255)); }

// Header fields in one form for all header sizes. Sides are 64-bit so that negating a height or
// multiplying both cannot overflow. After a 12-byte header the defaults stand: uncompressed, full
// palette, no masks.
struct THeader {
  int32_t HeaderSize = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  uint32_t BitCount = 0;
  uint32_t Compression = BI_RGB;
  int64_t ImageSize = 0;
  uint32_t ColorsUsed = 0;
  uint32_t RedMask = 0, GreenMask = 0, BlueMask = 0, AlphaMask = 0;
  bool HasMasks() const { return Compression == BI_BITFIELDS || Compression == BI_ALPHABITFIELDS; }
};

// The pixel format a file's pixels are kept in, and whether its rows can be
// copied without translation.
struct TLayout {
  TPixelFormat Format = pf32bit;
  bool Direct = true;
};

// Relies on ReadHeader having limited BitCount, so that default can stand for 32. Where a file has
// no usable masks, the standard ones are written into H. Direct is true only if the file's bytes
// already match the chosen format; other rows go through TranslateRow.
TLayout LayoutOf(THeader& H) {
  switch (H.BitCount) {
    case 1:
      return {pf1bit, true};
    case 4:
      return {pf4bit, true};
    case 8:
      return {pf8bit, true};
    case 24:
      return {pf24bit, true};
    case 16:
      if (!H.HasMasks() || (H.RedMask | H.GreenMask | H.BlueMask) == 0) {
        H.RedMask = 0x7C00, H.GreenMask = 0x03E0, H.BlueMask = 0x001F, H.AlphaMask = 0;
        return {pf15bit, true};
      }
      // An alpha mask rules out both 16-bit formats: 0x7C00, 0x03E0, 0x001F with alpha 0x8000
      // falls through to 32 bits, which have room for the alpha.
      if (H.AlphaMask == 0 && H.GreenMask == 0x03E0 && H.RedMask == 0x7C00 && H.BlueMask == 0x001F)
        return {pf15bit, true};
      if (H.AlphaMask == 0 && H.GreenMask == 0x07E0 && H.RedMask == 0xF800 && H.BlueMask == 0x001F)
        return {pf16bit, true};
      return {pf32bit, false};
    default:  // 32
      if (!H.HasMasks() || (H.RedMask | H.GreenMask | H.BlueMask) == 0) {
        H.RedMask = 0x00FF0000, H.GreenMask = 0x0000FF00, H.BlueMask = 0x000000FF;
        return {pf32bit, true};
      }
      return {pf32bit, H.RedMask == 0x00FF0000 && H.GreenMask == 0x0000FF00 && H.BlueMask == 0x000000FF &&
                           (H.AlphaMask == 0 || H.AlphaMask == 0xFF000000)};
  }
}

// Leaves the stream behind the header and any separate masks, where a colour table would start.
// Callers get a known bit count and a compression that fits it; sides and colour count are still
// unchecked.
THeader ReadHeader(TStream& Stream, uint32_t& DataOffset) {
  uint8_t fh[FileHeaderSize + 4];
  if (Stream.Read(fh, sizeof(fh)) != int64_t(sizeof(fh)) || Get16(fh) != BitmapMagic)
    Fail("the stream does not start with a bitmap file header.");
  DataOffset = Get32(fh + 10);
  THeader h;
  h.HeaderSize = int32_t(Get32(fh + FileHeaderSize));
  switch (h.HeaderSize) {
    case CoreHeaderSize:
    case InfoHeaderSize:
    case 52:
    case 56:
    case V4HeaderSize:
    case MaxHeaderSize:
      break;
    default:
      Fail(FormatStr("unsupported header size %d.", h.HeaderSize));
  }
  uint8_t ih[MaxHeaderSize] = {};
  // The size field has been read already, so the rest goes in at offset 4 and the offsets below
  // count from the header's start.
  ReadExact(Stream, ih + 4, h.HeaderSize - 4);
  if (h.HeaderSize == CoreHeaderSize) {
    h.Width = Get16(ih + 4);
    h.Height = Get16(ih + 6);
    h.BitCount = Get16(ih + 10);
    if (h.BitCount != 1 && h.BitCount != 4 && h.BitCount != 8 && h.BitCount != 24)
      Fail(FormatStr("unsupported bit count %u.", h.BitCount));
    return h;
  }
  h.Width = int32_t(Get32(ih + 4));
  h.Height = int32_t(Get32(ih + 8));
  h.BitCount = Get16(ih + 14);
  h.Compression = Get32(ih + 16);
  h.ImageSize = Get32(ih + 20);
  h.ColorsUsed = Get32(ih + 32);
  if (h.HasMasks()) {
    if (h.HeaderSize == InfoHeaderSize) {
      // The masks follow the short header.
      const int32_t count = h.Compression == BI_ALPHABITFIELDS ? 16 : 12;
      ReadExact(Stream, ih + InfoHeaderSize, count);
    }
    // Longer headers hold the masks at offset 40, the same place the extra read fills. After a
    // 12-byte read the alpha bytes at 52 are still zero from the initialiser.
    h.RedMask = Get32(ih + 40);
    h.GreenMask = Get32(ih + 44);
    h.BlueMask = Get32(ih + 48);
    if (h.HeaderSize != 52) h.AlphaMask = Get32(ih + 52);
  }
  switch (h.BitCount) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      Fail(FormatStr("unsupported bit count %u.", h.BitCount));
  }
  const bool fits = h.Compression == BI_RGB || (h.Compression == BI_RLE8 && h.BitCount == 8) ||
                    (h.Compression == BI_RLE4 && h.BitCount == 4) ||
                    (h.HasMasks() && (h.BitCount == 16 || h.BitCount == 32));
  if (!fits) Fail(FormatStr("compression %u is not supported for %u bits per pixel.", h.Compression, h.BitCount));
  return h;
}

// Pixels of 16 or 32 bits whose masks need translating into 32-bit BGRA.
void TranslateRow(const uint8_t* Src, uint8_t* Dst, int32_t Width, const THeader& H) {
  const TMaskField r = MakeMaskField(H.RedMask), g = MakeMaskField(H.GreenMask), b = MakeMaskField(H.BlueMask),
                   a = MakeMaskField(H.AlphaMask);
  const int32_t step = int32_t(H.BitCount / 8);
  for (int32_t x = 0; x < Width; ++x, Src += step, Dst += 4) {
    const uint32_t w = step == 2 ? Get16(Src) : Get32(Src);
    Dst[0] = ScaleField(w, b);
    Dst[1] = ScaleField(w, g);
    Dst[2] = ScaleField(w, r);
    // A Max of 0 stands for an absent alpha mask and gives an opaque pixel.
    Dst[3] = a.Max ? ScaleField(w, a) : 255;
  }
}

// RLE8 and RLE4 into an 8 or 4-bit bitmap; file row 0 is the bottom row
// unless the picture is stored top down. Pixels past the edges are dropped.
void DecodeRle(const std::vector<uint8_t>& Data, TBitmap& Bitmap, bool Rle4, bool TopDown) {
  const int64_t width = Bitmap.Width(), height = Bitmap.Height();
  // File row and column of the next pixel. Jumps and long runs can take both past the edges, so
  // put checks them before writing.
  int64_t r = 0, x = 0;
  auto put = [&](uint8_t v) {
    if (x < width && r < height) {
      uint8_t* row = Bitmap.ScanLine(int32_t(TopDown ? r : height - 1 - r));
      // Two pixels share a byte, the even column in the high half: at x = 3 the value 5 turns
      // row[1] from 0xA0 into 0xA5.
      if (Rle4)
        row[x >> 1] = (x & 1) ? uint8_t((row[x >> 1] & 0xF0) | v) : uint8_t((row[x >> 1] & 0x0F) | v << 4);
      else
        row[x] = v;
    }
    // Dropped pixels count too, so that later ones keep their column.
    ++x;
  };
  const uint8_t* p = Data.data();
  const uint8_t* const end = p + Data.size();
  while (r < height && end - p >= 2) {
    const uint8_t a = p[0], b = p[1];
    p += 2;
    if (a > 0) {
      // Only the part inside the row is written, but x advances by the full run: with width 10, x
      // = 8 and a = 5, n is 2 and x ends at 13.
      const int64_t n = std::min<int64_t>(a, std::max<int64_t>(0, width - x));
      // A 4-bit run alternates the halves of b, high one first: a = 5, b = 0x12 gives 1, 2, 1, 2,
      // 1.
      for (int64_t i = 0; i < n; ++i) put(Rle4 ? ((i & 1) ? b & 15 : b >> 4) : b);
      x += a - n;
      continue;
    }
    switch (b) {
      case 0:  // end of line
        ++r;
        x = 0;
        break;
      case 1:  // end of picture
        return;
      case 2:  // jump
        if (end - p < 2) return;
        x += p[0];
        r += p[1];
        p += 2;
        break;
      default: {  // b literal pixels, padded to a 16-bit boundary
        // Five 4-bit pixels need 3 bytes and occupy 4; three 8-bit pixels also need 3 and occupy
        // 4.
        const int64_t bytes = Rle4 ? ((b + 1) / 2 + 1) & ~1 : (b + 1) & ~1;
        // The end of the data may cut off padding or pixels; what is there is decoded, and p must
        // not pass end.
        const int64_t present = std::min<int64_t>(bytes, end - p);
        for (int64_t i = 0; i < b; ++i) {
          const int64_t at = Rle4 ? i >> 1 : i;
          if (at >= present) break;
          put(Rle4 ? ((i & 1) ? p[at] & 15 : p[at] >> 4) : p[at]);
        }
        p += present;
        break;
      }
    }
  }
}

}  // namespace

// Checks the header, palette and raster size before allocating the picture, then decodes into a
// local bitmap that replaces this one in the last step, so a throw leaves the current picture as
// it was. File offsets count from the position at entry, so a bitmap may sit inside a larger
// stream.
void TBitmap::LoadFromStream(TStream& Stream) {
  const int64_t start = Stream.Position();
  const int64_t streamSize = Stream.Size();
  if (start < 0 || streamSize < start) Fail("the stream cannot be read.");
  uint32_t dataOffset = 0;
  THeader h = ReadHeader(Stream, dataOffset);
  const TLayout layout = LayoutOf(h);

  // The magnitude of INT32_MIN, 2147483648, would not fit the int32_t that SetSize is given.
  if (h.Width < 0 || h.Height == INT32_MIN)
    Fail(FormatStr("bad dimensions %lldx%lld.", (long long)h.Width, (long long)h.Height));
  const bool topDown = h.Height < 0;
  const int64_t height = topDown ? -h.Height : h.Height;
  const bool rle = h.Compression == BI_RLE8 || h.Compression == BI_RLE4;
  if (rle && topDown) Fail("run-length data must be stored bottom up.");

  std::vector<TPixel32> palette;
  if (h.BitCount <= 8) {
    const uint32_t entries = 1u << h.BitCount;
    // Colours beyond 2^BitCount are ignored; if there are fewer, the remaining palette entries
    // stay opaque black, so each pixel value has an entry.
    const uint32_t used = h.ColorsUsed == 0 ? entries : std::min(h.ColorsUsed, entries);
    const int32_t entrySize = h.HeaderSize == CoreHeaderSize ? 3 : 4;
    std::vector<uint8_t> table(size_t(used) * size_t(entrySize));
    ReadExact(Stream, table.data(), int64_t(table.size()));
    palette.assign(entries, MakeColor32(255, 0, 0, 0));
    for (uint32_t i = 0; i < used; ++i) {
      const uint8_t* e = table.data() + size_t(i) * size_t(entrySize);
      palette[i] = MakeColor32(255, e[2], e[1], e[0]);
    }
  }

  // Some writers leave the offset 0: the pixels then follow the tables.
  const int64_t dataStart = dataOffset != 0 ? start + int64_t(dataOffset) : Stream.Position();
  if (dataStart > streamSize) Fail("the pixel data lies outside the stream.");
  const int64_t available = streamSize - dataStart;
  // Rows are padded to 32 bits: 5 pixels of 24 bits are 120 bits and take 16 bytes.
  const int64_t rowSize = ((h.Width * int64_t(h.BitCount) + 31) / 32) * 4;
  const int64_t rasterBytes = CheckedImageBytes(rowSize, height, 1);  // -1 on overflow
  if (rle) {
    // A picture of 2048 x 1024 is above the small limit and needs at least 2097152 / 256 = 8192
    // bytes of data.
    const int64_t pixels = h.Width * height;
    if (pixels > SmallPicturePixels && pixels / MaxRlePixelsPerByte > available)
      Fail(FormatStr("%lldx%lld pixels cannot come from %lld bytes of run-length data.", (long long)h.Width,
                     (long long)height, (long long)available));
  } else if (rasterBytes < 0 || rasterBytes > available) {
    Fail("the pixel data is truncated.");
  }

  TBitmap result;
  result.SetPixelFormat(layout.Format);
  result.SetSize(int32_t(h.Width), int32_t(height));  // refuses sizes beyond memory
  if (!palette.empty()) result.FPalette = palette;
  if (Stream.Seek(dataStart, soBeginning) != dataStart) Fail("the pixel data lies outside the stream.");

  if (rle) {
    // The stated size may exceed what the stream holds, and 0 means none was given; both end at
    // the stream's end.
    const int64_t count = h.ImageSize > 0 ? std::min(h.ImageSize, available) : available;
    std::vector<uint8_t> data(static_cast<size_t>(count));
    ReadExact(Stream, data.data(), count);
    DecodeRle(data, result, h.Compression == BI_RLE4, false);
  } else if (!result.Empty()) {
    std::vector<uint8_t> row(layout.Direct ? 0 : size_t(rowSize));
    for (int64_t r = 0; r < height; ++r) {
      uint8_t* dst = result.ScanLine(int32_t(topDown ? r : height - 1 - r));
      if (layout.Direct) {
        ReadExact(Stream, dst, rowSize);  // same 32-bit padded rows
      } else {
        ReadExact(Stream, row.data(), rowSize);
        TranslateRow(row.data(), dst, result.Width(), h);
      }
    }
    // Translated rows already have their alpha from TranslateRow; only copied rows can hold an
    // unused byte.
    if (layout.Direct && h.BitCount == 32) {
      // Alpha counts when a mask names it, or, without masks, when any pixel
      // uses the byte; an unused byte means opaque.
      bool opaque = h.HasMasks() ? h.AlphaMask == 0 : true;
      // One non-zero alpha byte ends the search and keeps all alpha as stored.
      if (!h.HasMasks())
        for (int64_t y = 0; y < height && opaque; ++y) {
          const uint8_t* p = result.ScanLine(int32_t(y));
          for (int64_t x = 0; x < h.Width; ++x)
            if (p[4 * x + 3] != 0) {
              opaque = false;
              break;
            }
        }
      if (opaque)
        for (int64_t y = 0; y < height; ++y) {
          uint8_t* p = result.ScanLine(int32_t(y));
          for (int64_t x = 0; x < h.Width; ++x) p[4 * x + 3] = 255;
        }
    }
  }
  // The stream ends up behind the pixels, ready for whatever follows.
  if (!rle) Stream.Seek(dataStart + rasterBytes, soBeginning);
  *this = std::move(result);
}

// Builds all headers in one zeroed buffer, then writes the rows bottom up, as the positive height
// announces. 32-bit pictures get the 108-byte header for its alpha mask: without masks,
// LoadFromStream would take a fully transparent picture, alpha 0 throughout, for an opaque one.
void TBitmap::SaveToStream(TStream& Stream) {
  const int32_t bits = BitsPerPixel();
  const bool masks16 = FPixelFormat == pf16bit;
  const bool masks32 = bits == 32;
  const int32_t headerSize = masks32 ? V4HeaderSize : InfoHeaderSize;
  const int32_t maskBytes = masks16 ? 12 : 0;
  const int32_t colours = bits <= 8 ? std::min(int32_t(FPalette.size()), 1 << bits) : 0;
  const int32_t paletteBytes = colours * 4;
  // A 24-bit picture starts its pixels at 14 + 40 = 54, 5-6-5 adds 12 mask bytes for 66, 256
  // colours give 1078, and 32 bits give 14 + 108 = 122.
  const int64_t dataOffset = FileHeaderSize + headerSize + maskBytes + paletteBytes;
  const int64_t rowSize = LineSize();
  const int64_t imageSize = rowSize * FHeight;

  std::vector<uint8_t> head(size_t(dataOffset), 0);
  uint8_t* fh = head.data();
  uint8_t* ih = fh + FileHeaderSize;
  Put16(fh, BitmapMagic);
  Put32(fh + 2, uint32_t(dataOffset + imageSize));
  Put32(fh + 10, uint32_t(dataOffset));
  Put32(ih, uint32_t(headerSize));
  Put32(ih + 4, uint32_t(FWidth));
  Put32(ih + 8, uint32_t(FHeight));
  Put16(ih + 12, 1);
  Put16(ih + 14, uint32_t(bits));
  // 5-5-5 pixels go out as BI_RGB, because 16 bits without masks are read as 5-5-5.
  Put32(ih + 16, masks16 || masks32 ? BI_BITFIELDS : BI_RGB);
  Put32(ih + 20, uint32_t(imageSize));
  Put32(ih + 24, PixelsPerMetre);
  Put32(ih + 28, PixelsPerMetre);
  Put32(ih + 32, uint32_t(colours));
  if (masks16) {
    Put32(ih + 40, 0xF800);
    Put32(ih + 44, 0x07E0);
    Put32(ih + 48, 0x001F);
  } else if (masks32) {
    Put32(ih + 40, 0x00FF0000);
    Put32(ih + 44, 0x0000FF00);
    Put32(ih + 48, 0x000000FF);
    Put32(ih + 52, 0xFF000000);
    Put32(ih + 56, 0x73524742);  // "sRGB" colour space
  }
  uint8_t* table = ih + headerSize + maskBytes;
  for (size_t i = 0; i < size_t(colours); ++i) {
    table[4 * i] = FPalette[i].B;
    table[4 * i + 1] = FPalette[i].G;
    table[4 * i + 2] = FPalette[i].R;
  }
  Stream.WriteBuffer(head.data(), int64_t(head.size()));

  // The file stores blue first, so red-first pixels have their outer bytes exchanged.
  const bool swap = FRedFirst && bits >= 24;
  // The top bit of a 5-5-5 pixel is unused; readers may take it for alpha.
  const bool clearTop = FPixelFormat == pf15bit;
  // Rows that need changing are altered in this copy, so the bitmap itself stays as it is. Bit 15
  // of a 5-5-5 pixel lies in its second byte, as words are little-endian.
  std::vector<uint8_t> row(swap || clearTop ? size_t(rowSize) : 0);
  const int32_t step = bits / 8;
  for (int32_t y = FHeight - 1; y >= 0; --y) {
    const uint8_t* src = ScanLine(y);
    if (swap || clearTop) {
      std::memcpy(row.data(), src, size_t(rowSize));
      for (int32_t x = 0; x < FWidth; ++x)
        if (swap)
          std::swap(row[size_t(x * step)], row[size_t(x * step + 2)]);
        else
          row[size_t(x * 2 + 1)] &= 0x7F;
      src = row.data();
    }
    Stream.WriteBuffer(src, rowSize);
  }
}
