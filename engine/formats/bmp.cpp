/*
 * Reads and writes Windows bitmaps, with or without the 14-byte file header, and turns each stored
 * layout into one of the engine's pixel formats. Loading parses the headers into one TBitmapInfo,
 * settles where the pixels start, checks the claimed size against the input before allocating,
 * then fills the image through the raw, packed or RLE reader. The colour space is read after that,
 * then unusual bit masks are remapped, and last an alpha format with no alpha in use is
 * relabelled; that order matters, as the relabelling looks at remapped pixels. Saving writes the
 * headers twice, since an RLE size is known only at the end, while the row-by-row writer computes
 * its sizes beforehand and seeks to place its bands.
 */
#include "engine/load_limits.h"
#include "engine/formats/bmp.h"

#include "engine/colour_management.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/memory.h"
#include "engine/row_source.h"

static_assert(std::endian::native == std::endian::little, "pixel rows are copied as little-endian words");

namespace {

// ---------------------------------------------------------------------------
// Constants and headers

constexpr uint16_t BitmapMagic = 0x4D42;  // "BM"
constexpr int32_t FileHeaderSize = 14;
constexpr int32_t CoreHeaderSize = 12;
constexpr int32_t InfoHeaderSize = 40;
constexpr int32_t V4HeaderSize = 108;
// Of a longer header only this much after the size field is used.
constexpr int32_t V5HeaderSize = 124;
// The size field is read on its own together with the file header, so 120 bytes hold the rest of a
// V5 header. LoadData's header buffer has this length, which also covers the furthest field
// ReadColourSpace reads, the four bytes at 112.
constexpr int32_t MaxHeaderRest = V5HeaderSize - 4;
// Colour space types of V4/V5 headers.
constexpr uint32_t LcsCalibratedRgb = 0, LcsSrgb = 0x73524742, LcsWindows = 0x57696E20, ProfileEmbedded = 0x4D424544;
// Caps the string ReadColourSpace allocates, whatever profile size the header states.
constexpr uint32_t MaxProfileSize = 64u << 20;

// The numbers are the values stored in the header's compression field and must not be renumbered.
enum : uint32_t { BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3 };

// 72 dots per inch divided by 0.0254 metres per inch is 2834.6, rounded up.
constexpr int32_t PixelsPerMetre = 2835;  // 72 dpi
constexpr size_t RleBlockSize = 8192;
// Raw rows are moved in pieces of about this size when they cannot go
// straight into the image.
constexpr int64_t ChunkBytes = 1 << 20;
// Rasters larger than this must be backed by input: a raw one at least 1/16
// present, an RLE one at most 256 pixels per input byte (runs give 127.5).
// Otherwise a few bytes could claim gigabytes of pixels.
constexpr int64_t TrustedRasterBytes = 1 << 20;
constexpr int64_t MinPresentFraction = 16;
constexpr int64_t MaxRlePixelsPerByte = 256;

// Header fields lie at offsets that need not be aligned, such as the pixel offset at byte 10, so
// words go through memcpy and not through a cast pointer.
inline uint16_t Get16(const uint8_t* P) {
  uint16_t v;
  std::memcpy(&v, P, 2);
  return v;
}
inline uint32_t Get32(const uint8_t* P) {
  uint32_t v;
  std::memcpy(&v, P, 4);
  return v;
}
inline void Put16(uint8_t* P, uint16_t V) { std::memcpy(P, &V, 2); }
inline void Put32(uint8_t* P, uint32_t V) { std::memcpy(P, &V, 4); }

struct TBitmapInfo {
  int32_t HeaderSize = 0;
  // Width and height are held in 64 bits so that negating the lowest 32-bit height and multiplying
  // the two cannot overflow.
  int64_t Width = 0;
  int64_t Height = 0;  // negative: top row first
  uint32_t BitCount = 0;
  uint32_t Compression = BI_RGB;
  // Length of the RLE data; raw files do not use it. LoadData replaces a stored 0 by the distance
  // from the pixel offset to the end of the file.
  int64_t ImageSize = 0;
  uint32_t ColorsUsed = 0;
  // Stay 0 when the file gives no masks, which FormatForInfo takes as the default 1-5-5-5 layout
  // for 16 bits.
  uint32_t RedMask = 0, GreenMask = 0, BlueMask = 0, AlphaMask = 0;
};

// Picks the format the image is allocated in. For 16 bits the red mask alone decides: 0x0F00 means
// 4-4-4-4, 0xF800 means 5-6-5, and anything else, 0 included, starts as 1-5-5-5. A wrong guess for
// odd masks does no harm to the pixel size, and LoadData corrects the layout afterwards.
TImageFormat FormatForInfo(const TBitmapInfo& Info) {
  switch (Info.BitCount) {
    case 1:
    case 4:
    case 8:
      return ifIndex8;
    case 16:
      if (Info.RedMask == 0x0F00) return Info.AlphaMask != 0 ? ifA4R4G4B4 : ifX4R4G4B4;
      if (Info.RedMask == 0xF800) return ifR5G6B5;
      return ifA1R5G5B5;
    case 24:
      return ifR8G8B8;
    case 32:
      return ifA8R8G8B8;
    default:
      return ifUnknown;
  }
}

// Destination row of the R-th row stored in the file.
inline uint8_t* TargetRow(const TImageData& Image, int64_t R, bool TopDown, size_t Stride) {
  // In a bottom-up image of 10 rows, file row 0 lands in row 9 and file row 9 in row 0. R must be
  // below Height, which callers check first.
  return Image.Bits + size_t(TopDown ? R : Image.Height - 1 - R) * Stride;
}

// ---------------------------------------------------------------------------
// Raw rows

// Rows of 8 bits and more. Rows without padding are read straight into their
// final place; padded rows go through a reused buffer a few hundred at a time.
void ReadRawRows(const TIOFunctions& IO, TIOHandle Handle, TImageData& Image, int64_t RowSize, bool TopDown,
                 size_t BytesPerPixel) {
  // Image rows are packed without padding, so this is both the useful part of a file row and the
  // image's stride.
  const size_t rowBytes = size_t(Image.Width) * BytesPerPixel;
  const int64_t height = Image.Height;
  if (RowSize == int64_t(rowBytes)) {
    if (TopDown) {
      // File and memory layouts are the same here, so one read fills the image. On a short read
      // the remaining pixels keep what NewImage left in them.
      IO.Read(Handle, Image.Bits, Image.Size);
      return;
    }
    for (int64_t r = 0; r < height; ++r)
      if (IO.Read(Handle, TargetRow(Image, r, false, rowBytes), int64_t(rowBytes)) < int64_t(rowBytes)) return;
    return;
  }
  // A row of 303 bytes is stored as 304, so 1048576 / 304 gives 3449 rows a chunk. The lower bound
  // of 1 serves rows longer than a chunk; the upper bound needs a height of at least 1, which
  // LoadData has checked.
  const int64_t rowsPerChunk = std::clamp<int64_t>(ChunkBytes / RowSize, 1, height);
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size_t(rowsPerChunk * RowSize));
  for (int64_t r = 0; r < height; r += rowsPerChunk) {
    const int64_t rows = std::min(rowsPerChunk, height - r);
    // A negative result from a failed read counts as nothing read, so the loop below copies no
    // rows.
    const int64_t got = std::max<int64_t>(0, IO.Read(Handle, buffer.get(), rows * RowSize));
    for (int64_t i = 0; i < rows && i * RowSize < got; ++i) {
      // The last row of a short read may be partial. With 304-byte rows and 400 bytes read, row 0
      // gets its full 303 bytes and row 1 the 96 that arrived.
      const size_t n = size_t(std::min<int64_t>(int64_t(rowBytes), got - i * RowSize));
      std::memcpy(TargetRow(Image, r + i, TopDown, rowBytes), buffer.get() + i * RowSize, n);
    }
    if (got < rows * RowSize) return;
  }
}

// 1- and 4-bit rows: all rows at once, then each expanded into its place.
void ReadPackedRows(const TIOFunctions& IO, TIOHandle Handle, TImageData& Image, int64_t RowSize, bool TopDown,
                    uint32_t BitCount) {
  const int64_t total = RowSize * Image.Height;
  // Zeroed, so rows missing from a truncated file come out as palette index 0.
  std::unique_ptr<uint8_t[]> packed(new uint8_t[size_t(total)]());
  IO.Read(Handle, packed.get(), total);
  const size_t stride = size_t(Image.Width);
  for (int64_t r = 0; r < Image.Height; ++r) {
    uint8_t* dst = TargetRow(Image, r, TopDown, stride);
    const uint8_t* src = packed.get() + r * RowSize;
    // Both converters get one row at a time, because the destination may run upwards while the
    // source runs downwards.
    if (BitCount == 1)
      Convert1To8(src, dst, Image.Width, 1, int32_t(RowSize), false);
    else
      Convert4To8(src, dst, Image.Width, 1, int32_t(RowSize), false);
  }
}

// ---------------------------------------------------------------------------
// RLE8 and RLE4

// Walks an RLE stream into an image of one index per pixel (or, for files that
// pair RLE with a wider pixel, into the first Width bytes of each row).
template <bool Rle4>
void DecodeRle(const uint8_t* Data, size_t Count, TImageData& Image, bool TopDown, size_t Stride) {
  const uint8_t* p = Data;
  const uint8_t* const end = Data + Count;
  const int64_t width = Image.Width, height = Image.Height;
  int64_t r = 0, x = 0;
  uint8_t* row = TargetRow(Image, 0, TopDown, Stride);
  // Every code is at least a pair of bytes, so a single trailing byte ends the walk. A delta or
  // end of line that moves past the last row ends it too, before row would be used again.
  while (r < height && end - p >= 2) {
    const uint8_t a = p[0], b = p[1];
    p += 2;
    if (a > 0) {
      // A run at or past the right edge is dropped and does not wrap; the next row starts only at
      // an end-of-line code or a delta.
      if (x >= width) continue;
      const int64_t n = std::min<int64_t>(a, width - x);
      uint8_t* d = row + x;
      if (Rle4) {
        // The two nibbles alternate, high one first: the pair 05 AB gives the five pixels A, B, A,
        // B, A.
        const uint8_t hi = b >> 4, lo = b & 15;
        for (int64_t i = 0; i < n; ++i) d[i] = (i & 1) ? lo : hi;
      } else {
        std::memset(d, b, size_t(n));
      }
      x += n;
      continue;
    }
    switch (b) {
      case 0:  // end of line
        ++r;
        x = 0;
        if (r < height) row = TargetRow(Image, r, TopDown, Stride);
        break;
      case 1:  // end of bitmap
        return;
      case 2:  // delta
        if (end - p < 2) return;
        // The skipped pixels keep their initial value. x may now lie beyond the width; the run and
        // absolute branches then write nothing, the latter because room becomes 0.
        x += p[0];
        r += p[1];
        p += 2;
        if (r < height) row = TargetRow(Image, r, TopDown, Stride);
        break;
      default: {  // absolute run of b pixels
        const int64_t room = std::max<int64_t>(0, width - x);
        if (Rle4) {
          // Two pixels come from each byte, so the bytes left in the input allow twice as many
          // pixels. The smallest of the three bounds keeps both the reads and the writes inside
          // their buffers.
          const int64_t kept = std::min<int64_t>({b, room, 2 * (end - p)});
          uint8_t* d = row + x;
          for (int64_t i = 0; i < kept; ++i) d[i] = (i & 1) ? (p[i >> 1] & 15) : (p[i >> 1] >> 4);
          x += kept;
          // Words hold four pixels; a run ends on a word boundary.
          const int64_t used = (kept + 1) / 2 + ((kept & 3) == 1 || (kept & 3) == 2 ? 1 : 0);
          p += std::min<int64_t>(used, end - p);
        } else {
          const int64_t kept = std::min<int64_t>({b, room, end - p});
          if (kept > 0) std::memcpy(row + x, p, size_t(kept));
          x += kept;
          // Skips the length the file states and not the clipped one, so a run cut at the right
          // edge leaves the stream in step. Odd runs carry a pad byte: b = 5 takes 6 bytes. The
          // minimum keeps p from passing end.
          p += std::min<int64_t>(b + (b & 1), end - p);
        }
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Bit fields that differ from the chosen format's own layout

// Files may place their channels anywhere in the pixel word; moves them to
// where the engine format of the image keeps them. Alpha stays 0 when the file
// has no alpha field, so the relabelling below can drop it.
void RemapBitFields(TImageData& Image, const TBitmapInfo& Info) {
  // Works in place, as the pixel size does not change and each word is read whole before it is
  // overwritten.
  const TMaskField r = MakeMaskField(Info.RedMask), g = MakeMaskField(Info.GreenMask), b = MakeMaskField(Info.BlueMask),
                   a = MakeMaskField(Info.AlphaMask);
  const size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  if (Info.BitCount == 32) {
    uint8_t* p = Image.Bits;
    for (size_t i = 0; i < pixels; ++i, p += 4) {
      const uint32_t w = Get32(p);
      // The engine's 32-bit word holds blue in the lowest byte, then green, red and alpha. Each
      // field is stretched to 0..255 whatever its width in the file.
      const uint32_t v = ScaleMaskField(w, b, 255) | ScaleMaskField(w, g, 255) << 8 | ScaleMaskField(w, r, 255) << 16 |
                         ScaleMaskField(w, a, 255) << 24;
      Put32(p, v);
    }
    return;
  }
  // The target layout is that of the format already chosen for the image, so Image.Format must be
  // one of the packed 16-bit formats here.
  const TPackedChannelLayout& l = *FindDescriptor(Image.Format)->PackedLayout;
  uint8_t* p = Image.Bits;
  for (size_t i = 0; i < pixels; ++i, p += 2) {
    const uint32_t w = Get16(p);
    uint32_t v = ScaleMaskField(w, b, l.BMax) << l.BShift | ScaleMaskField(w, g, l.GMax) << l.GShift |
                 ScaleMaskField(w, r, l.RMax) << l.RShift;
    if (l.ABits) v |= ScaleMaskField(w, a, l.AMax) << l.AShift;
    Put16(p, uint16_t(v));
  }
}

// True when the 16-bit masks are those of one of the engine's packed formats
// (5-6-5, 1-5-5-5, 4-4-4-4, possibly without alpha): these keep their layout.
bool IsPackedLayout(const TBitmapInfo& Info) {
  const uint32_t r = Info.RedMask, g = Info.GreenMask, b = Info.BlueMask, a = Info.AlphaMask;
  return (r == 0xF800 && g == 0x07E0 && b == 0x001F && a == 0) ||
         (r == 0x7C00 && g == 0x03E0 && b == 0x001F && (a == 0 || a == 0x8000)) ||
         (r == 0x0F00 && g == 0x00F0 && b == 0x000F && (a == 0 || a == 0xF000));
}

// Replaces the 16-bit image by an 8-bit-a-channel one decoded through the file's masks.
void WidenBitFields16(TImageData& Image, const TBitmapInfo& Info) {
  const TMaskField r = MakeMaskField(Info.RedMask), g = MakeMaskField(Info.GreenMask), b = MakeMaskField(Info.BlueMask),
                   a = MakeMaskField(Info.AlphaMask);
  // The new image is built beside the old one because pixels grow from 2 to 4 bytes. If it cannot
  // be allocated, the function returns and the original image stays as it was.
  TImageData wide;
  InitImage(wide);
  if (!NewImage(Image.Width, Image.Height, Info.AlphaMask ? ifA8R8G8B8 : ifX8R8G8B8, wide)) return;
  const size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  const uint8_t* p = Image.Bits;
  uint8_t* q = wide.Bits;
  for (size_t i = 0; i < pixels; ++i, p += 2, q += 4) {
    const uint32_t w = Get16(p);
    const uint32_t alpha = ScaleMaskField(w, a, 255);
    Put32(q, ScaleMaskField(w, b, 255) | ScaleMaskField(w, g, 255) << 8 | ScaleMaskField(w, r, 255) << 16 | alpha << 24);
  }
  // The old pixels are released before the assignment overwrites the record that points to them.
  // Image then owns the buffer of wide, so wide must not be freed as well.
  FreeImage(Image);
  Image = wide;
}

// True when the file's masks are not those the engine format already has.
bool NeedsRemap(const TImageData& Image, const TBitmapInfo& Info) {
  // Masks count only in a bit-field file; a V4 header may carry mask values in a plain file too,
  // and those must not move any channels.
  if (Info.Compression != BI_BITFIELDS || (Info.BitCount != 16 && Info.BitCount != 32)) return false;
  // With no colour masks at all there is nothing to decode by, and remapping would turn the
  // picture black.
  if ((Info.RedMask | Info.GreenMask | Info.BlueMask) == 0) return false;
  uint32_t rm, gm, bm, am;
  if (Info.BitCount == 32) {
    rm = 0x00FF0000;
    gm = 0x0000FF00;
    bm = 0x000000FF;
    am = 0xFF000000;
  } else {
    const TPackedChannelLayout& l = *FindDescriptor(Image.Format)->PackedLayout;
    rm = l.RMask;
    gm = l.GMask;
    bm = l.BMask;
    am = l.AMask;
  }
  // A missing alpha mask is not a difference: a 32-bit file with the usual colour masks and no
  // alpha is left alone here and becomes ifX8R8G8B8 in LoadData.
  return Info.RedMask != rm || Info.GreenMask != gm || Info.BlueMask != bm ||
         (Info.AlphaMask != 0 && Info.AlphaMask != am);
}

// ---------------------------------------------------------------------------
// Relabelling of alpha formats whose alpha is never used

bool Any16BitTopSet(const TImageData& Image) {
  // Asks in blocks of 4096 pixels, so a picture that uses its alpha near the start is answered
  // without a scan of the whole image.
  const size_t count = size_t(Image.Size) / 2;
  const uint8_t* p = Image.Bits;
  constexpr size_t Block = 4096;
  for (size_t i = 0; i < count; i += Block) {
    const size_t n = std::min(Block, count - i);
    if (Has16BitImageAlpha(n, reinterpret_cast<const uint16_t*>(p + 2 * i))) return true;
  }
  return false;
}

bool Any32BitAlpha(const TImageData& Image) {
  const size_t count = size_t(Image.Size) / 4;
  const uint8_t* p = Image.Bits;
  constexpr size_t Block = 4096;
  for (size_t i = 0; i < count; i += Block) {
    const size_t n = std::min(Block, count - i);
    if (Has32BitImageAlpha(n, reinterpret_cast<const uint32_t*>(p + 4 * i))) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// RLE8 encoder

class TRleWriter {
 public:
  // Collects output in an 8 KiB block. Put reports nothing: a failed write is remembered in
  // FFailed, so callers need only look at the result of the last Flush, without which the tail of
  // the data is never written.
  TRleWriter(const TIOFunctions& IO, TIOHandle Handle) : FIO(IO), FHandle(Handle) {}
  void Put(uint8_t V) {
    if (FUsed == RleBlockSize) Flush();
    FBlock[FUsed++] = V;
  }
  void Put(const uint8_t* Data, size_t Count) {
    // Data longer than the room left is split over several blocks, so Count may be of any size.
    while (Count > 0) {
      if (FUsed == RleBlockSize) Flush();
      const size_t n = std::min(Count, RleBlockSize - FUsed);
      std::memcpy(FBlock + FUsed, Data, n);
      FUsed += n;
      Data += n;
      Count -= n;
    }
  }
  bool Flush() {
    // FFailed is set and never cleared; a later successful write does not hide an earlier short
    // one.
    if (FUsed > 0 && FIO.Write(FHandle, FBlock, int64_t(FUsed)) != int64_t(FUsed)) FFailed = true;
    FUsed = 0;
    return !FFailed;
  }

 private:
  TIOFunctions FIO;
  TIOHandle FHandle;
  uint8_t FBlock[RleBlockSize];
  size_t FUsed = 0;
  bool FFailed = false;
};

bool WriteRle8(const TIOFunctions& IO, TIOHandle Handle, const TImageData& Image) {
  // On the heap because the object contains its whole 8 KiB block.
  auto out = std::make_unique<TRleWriter>(IO, Handle);
  const int32_t width = Image.Width;
  for (int32_t y = Image.Height - 1; y >= 0; --y) {
    const uint8_t* row = Image.Bits + size_t(y) * size_t(width);
    int32_t x = 0;
    while (x < width) {
      // Length of the run of equal pixels starting at x, at most 255 as the count is one byte.
      int32_t n = 1;
      while (x + n < width && n < 255 && row[x + n] == row[x]) ++n;
      // Length of the stretch of differing pixels, measured only when no run starts at x. It stops
      // before a pixel equal to its successor, so that the following run is coded as a run.
      int32_t m = 0;
      if (n == 1)
        while (x + m < width && m < 255 && (x + m + 1 >= width || row[x + m] != row[x + m + 1])) ++m;
      // An absolute run needs at least 3 pixels, since 0, 1 and 2 after a zero byte are the
      // end-of-line, end-of-bitmap and delta codes. The row 7 7 7 5 6 8 becomes 03 07, then 00 03
      // 05 06 08 00. With n = 1 and m of 1 or 2, one pixel goes out as a run of 1 and the search
      // starts again.
      if (m <= 2) {
        out->Put(uint8_t(n));
        out->Put(row[x]);
        x += n;
      } else {
        out->Put(0);
        out->Put(uint8_t(m));
        out->Put(row + x, size_t(m));
        // Absolute runs are padded to an even number of bytes, which DecodeRle skips again.
        if (m & 1) out->Put(0);
        x += m;
      }
    }
    out->Put(0);
    out->Put(0);
  }
  // The end-of-bitmap code, written after the last row's own end-of-line code.
  out->Put(0);
  out->Put(1);
  return out->Flush();
}

// Raw rows bottom row first, each padded with zeros to a multiple of 4 bytes.
bool WriteRawRows(const TIOFunctions& IO, TIOHandle Handle, const TImageData& Image, size_t BytesPerPixel) {
  const size_t rowBytes = size_t(Image.Width) * BytesPerPixel;
  // Adding 3 and clearing the two low bits rounds up: 303 becomes 304, and 304 stays 304.
  const size_t rowSize = (rowBytes + 3) & ~size_t(3);
  const size_t rowsPerChunk = std::clamp<size_t>(size_t(ChunkBytes) / rowSize, 1, size_t(Image.Height));
  auto buffer = std::make_unique<uint8_t[]>(rowsPerChunk * rowSize);  // zeroed: the pad bytes stay 0
  int64_t y = int64_t(Image.Height) - 1;
  while (y >= 0) {
    // The chunk is filled from the last image row upwards, so it can be written in one piece.
    // Copies touch just the first rowBytes of each slot, which is why the padding is still zero
    // when the buffer is reused.
    size_t rows = 0;
    for (; rows < rowsPerChunk && y >= 0; ++rows, --y)
      std::memcpy(buffer.get() + rows * rowSize, Image.Bits + size_t(y) * rowBytes, rowBytes);
    const int64_t n = int64_t(rows * rowSize);
    if (IO.Write(Handle, buffer.get(), n) != n) return false;
  }
  return true;
}

// A device-independent bitmap without the "BM" file header (clipboard .dib
// files): a known header size, one plane and a known bit count.
bool IsBareInfoHeader(const uint8_t* P) {
  const uint32_t size = Get32(P);
  // The short core header has 16-bit sizes, which puts its plane count at byte 8 and its bit count
  // at byte 10. Longer headers have the plane count at byte 12 and the bit count at 14, beyond the
  // 14 bytes TestFormat reads, so for them the planes are the last thing that can be tested.
  const bool core = size == uint32_t(CoreHeaderSize);
  if (!core && size != uint32_t(InfoHeaderSize) && size != 52 && size != 56 && size != uint32_t(V4HeaderSize) &&
      size != 124)
    return false;
  const uint16_t planes = Get16(P + (core ? 8 : 12));
  const uint16_t bits = core ? Get16(P + 10) : 0;
  if (core) return planes == 1 && (bits == 1 || bits == 4 || bits == 8 || bits == 24);
  return planes == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// TBitmapFileFormat

void TBitmapFileFormat::Define() {
  Name = "Windows Bitmap Image";
  Features = CanLoad | CanSave;
  AddMasks("*.bmp,*.dib");
  SupportedFormats.reset();
  for (TImageFormat f : {ifIndex8, ifR5G6B5, ifA1R5G5B5, ifA4R4G4B4, ifX1R5G5B5, ifX4R4G4B4, ifR8G8B8, ifA8R8G8B8,
                         ifX8R8G8B8})
    SupportedFormats.set(f);
  // RLE is on by default. The option is registered by the address of the field, so a change of the
  // option is seen by the next SaveData.
  UseRLE = 1;
  RegisterOption(ImagingBitmapRLE, &UseRLE);
}

bool TBitmapFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  uint8_t header[FileHeaderSize];
  int64_t n = io.Read(Handle, header, FileHeaderSize);
  // Steps back by what was really read, so the stream is where it was even when it is shorter than
  // a header.
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  return n == FileHeaderSize && (Get16(header) == BitmapMagic || IsBareInfoHeader(header));
}

// V4 and V5 headers say how the colours are meant: sRGB, calibrated
// endpoints with gamma, or (V5) an embedded profile. H holds the header from
// its fifth byte on. Damaged or implausible values are passed over.
void ReadColourSpace(TIOFunctions& IO, TIOHandle Handle, int64_t Start, int64_t InputSize, const uint8_t* H,
                     int32_t HeaderSize, TMetadata& Meta) {
  // Offsets into H are 4 less than in the header itself: the type at header byte 56 is found at
  // 52, the endpoints at 60 begin at 56.
  const uint32_t type = Get32(H + 52);
  TColourDescription c;
  if (type == LcsSrgb || type == LcsWindows) {
    c.IsSrgb = true;
  } else if (type == LcsCalibratedRgb) {
    double xyz[9];
    // The endpoints are fixed-point numbers with 30 fraction bits, so 0x40000000 is 1.0. They come
    // as X, Y, Z of red, then green, then blue.
    for (int i = 0; i < 9; ++i) xyz[i] = double(Get32(H + 56 + 4 * i)) / double(1u << 30);
    double xy[8];
    // The white point is not stored; it is the sum of the three endpoints, full red plus full
    // green plus full blue.
    double white[3] = {xyz[0] + xyz[3] + xyz[6], xyz[1] + xyz[4] + xyz[7], xyz[2] + xyz[5] + xyz[8]};
    const double* points[4] = {white, xyz, xyz + 3, xyz + 6};
    for (int i = 0; i < 4; ++i) {
      const double sum = points[i][0] + points[i][1] + points[i][2];
      // Guards the divisions below. An all-zero set of endpoints, as SaveData leaves in its own V4
      // headers, ends here without any metadata.
      if (!(sum > 1e-6) || points[i][1] <= 0) return;  // endpoints left empty: nothing is said
      xy[2 * i] = points[i][0] / sum;
      xy[2 * i + 1] = points[i][1] / sum;
    }
    c.HasChromaticities = true;
    c.WhiteX = xy[0], c.WhiteY = xy[1], c.RedX = xy[2], c.RedY = xy[3];
    c.GreenX = xy[4], c.GreenY = xy[5], c.BlueX = xy[6], c.BlueY = xy[7];
    // Red's curve (the three are alike in practice). Writers store either the
    // encoding exponent (0.4545, as bmpsuite does) or the display's (2.2).
    const double gamma = double(Get32(H + 92)) / 65536.0;
    // The value has 16 fraction bits: 0x00023333 is 2.2 and is stored as 1 / 2.2 = 0.4545, while a
    // value already below 1 is kept. The range test also keeps 0 away from the division.
    if (gamma > 0.1 && gamma < 10) {
      c.HasGamma = true;
      c.Gamma = gamma < 1 ? gamma : 1.0 / gamma;
    }
  } else if (type == ProfileEmbedded && HeaderSize >= V5HeaderSize) {
    // The profile offset counts from the start of the info header, hence the added 14 bytes. This
    // also holds for bare input, where Start lies 14 bytes before the data.
    const int64_t at = Start + FileHeaderSize + int64_t(Get32(H + 108));
    const uint32_t size = Get32(H + 112);
    if (size == 0 || size > MaxProfileSize || at < Start || at + int64_t(size) > InputSize) return;
    const int64_t here = IO.Tell(Handle);
    std::string icc(size, '\0');
    IO.Seek(Handle, at, soBeginning);
    const bool ok = IO.Read(Handle, icc.data(), size) == int64_t(size);
    IO.Seek(Handle, here, soBeginning);
    // A profile that could not be read in full is dropped; the picture still loads.
    if (ok) Meta.SetMetaItem(SMetaIccProfile, icc);
    return;
  }
  if (c.Any()) Meta.SetMetaItem(SMetaColourDescription, EncodeColourDescription(c));
}

bool TBitmapFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions io = GetIO();
  int64_t start = io.Tell(Handle);
  const int64_t inputSize = GetInputSize(io, Handle);

  // Four bytes more than the file header, to get the size field of the info header in the same
  // read.
  uint8_t fileHeader[FileHeaderSize + 4];
  if (io.Read(Handle, fileHeader, sizeof(fileHeader)) != int64_t(sizeof(fileHeader))) return false;
  // Without the file header, one is implied: offsets count from 14 bytes
  // before the input, and the pixels follow the header and palette.
  const bool bare = Get16(fileHeader) != BitmapMagic;
  if (bare) {
    io.Seek(Handle, start, soBeginning);
    std::memset(fileHeader, 0, FileHeaderSize);
    if (io.Read(Handle, fileHeader + FileHeaderSize, 4) != 4) return false;
    // From here on start + offset is right for both kinds of input; for bare data at position 0
    // start is -14, and the info header is at start + 14. It must not be used as a seek target by
    // itself.
    start -= FileHeaderSize;
  }
  const uint32_t fileSize = bare ? uint32_t(inputSize - start) : Get32(fileHeader + 2);
  uint32_t dataOffset = Get32(fileHeader + 10);

  TBitmapInfo info;
  info.HeaderSize = int32_t(Get32(fileHeader + 14));
  uint8_t h[MaxHeaderRest] = {};
  if (info.HeaderSize == CoreHeaderSize) {
    io.Read(Handle, h, 8);
    // Core sizes are unsigned 16-bit numbers, so such a file is always bottom-up, and its masks
    // and compression keep their defaults.
    info.Width = Get16(h);
    info.Height = Get16(h + 2);
    info.BitCount = Get16(h + 6);
  } else {
    // Header bytes beyond the V5 length are not read; later seeks use HeaderSize and so pass over
    // them. The clamp also keeps a tiny or negative size from giving a negative count. For a
    // shorter header the fields it lacks stay 0, because h is zeroed.
    const int32_t rest = std::clamp(info.HeaderSize - 4, 0, MaxHeaderRest);
    io.Read(Handle, h, rest);
    info.Width = int32_t(Get32(h));
    info.Height = int32_t(Get32(h + 4));
    info.BitCount = Get16(h + 10);
    info.Compression = Get32(h + 12);
    info.ImageSize = Get32(h + 16);
    info.ColorsUsed = Get32(h + 28);
    info.RedMask = Get32(h + 36);
    info.GreenMask = Get32(h + 40);
    info.BlueMask = Get32(h + 44);
    info.AlphaMask = Get32(h + 48);
    if (info.ImageSize == 0) info.ImageSize = int64_t(fileSize) - int64_t(dataOffset);
    // A 40-byte header has no mask fields of its own: the three masks follow it as 12 extra bytes,
    // and there is none for alpha.
    if (info.Compression == BI_BITFIELDS && info.HeaderSize == InfoHeaderSize) {
      uint8_t masks[12] = {};
      io.Read(Handle, masks, 12);
      info.RedMask = Get32(masks);
      info.GreenMask = Get32(masks + 4);
      info.BlueMask = Get32(masks + 8);
    }
  }

  // Some writers give the offset of the palette as that of the pixels, and
  // a file without the file header has none: the pixels follow the palette.
  const bool maskTriple = info.Compression == BI_BITFIELDS && info.HeaderSize == InfoHeaderSize;
  const int64_t paletteStart = FileHeaderSize + int64_t(info.HeaderSize) + (maskTriple ? 12 : 0);
  const int64_t paletteEntries = info.BitCount <= 8 ? (info.ColorsUsed != 0 ? std::min<int64_t>(info.ColorsUsed, 256)
                                                                             : int64_t(1) << info.BitCount)
                                                    : std::min<int64_t>(info.ColorsUsed, 256);
  // An 8-bit file with a 40-byte header has its palette at 14 + 40 = 54. If the pixel offset says
  // 54 as well, it is moved to 54 + 256 * 4 = 1078. Core palettes have 3 bytes an entry, the
  // others 4.
  if (bare || (info.BitCount <= 8 && int64_t(dataOffset) == paletteStart && info.HeaderSize > 0))
    dataOffset = uint32_t(paletteStart + paletteEntries * (info.HeaderSize == CoreHeaderSize ? 3 : 4));

  const TImageFormat format = FormatForInfo(info);
  const TFormatDescriptor* desc = FindDescriptor(format);
  if (!desc) return false;
  const bool topDown = info.Height < 0;
  const int64_t height = topDown ? -info.Height : info.Height;
  const int64_t imageBytes = CheckedImageBytes(info.Width, height, desc->BytesPerPixel);
  CheckNonEmptySize(info.Width, height);
  if (info.Width <= 0 || height <= 0 || imageBytes <= 0 || imageBytes > INT32_MAX) return false;
  // Rows are padded to 4 bytes. Five pixels of 4 bits are 20 bits: (20 + 31) / 8 = 6, and clearing
  // the low bits gives 4.
  const int64_t rowSize = ((info.Width * info.BitCount + 31) / 8) & ~int64_t(3);
  const int64_t available = std::max<int64_t>(0, inputSize - start - int64_t(dataOffset));
  const bool raw = info.Compression == BI_RGB || info.Compression == BI_BITFIELDS;
  if (raw) {
    const int64_t declared = rowSize * height;
    // A raster declared as 16 MiB needs at least 1 MiB of input behind it; a file truncated less
    // than that still loads in part.
    if (declared > TrustedRasterBytes && available < declared / MinPresentFraction) return false;
  } else if (imageBytes > TrustedRasterBytes && available * MaxRlePixelsPerByte < info.Width * height) {
    // A 4096 x 4096 RLE picture needs at least 16777216 / 256 = 65536 bytes of input.
    return false;
  }

  // Allocation comes after the size and input checks above, so a rejected header costs no pixel
  // memory.
  Images.resize(1);
  InitImage(Images[0]);
  TImageData& image = Images[0];
  if (!NewImage(int32_t(info.Width), int32_t(height), format, image)) return false;

  if (info.BitCount <= 8) {
    // Bytes of the palette may have been consumed with the header or not, so its position is set
    // from the header size and not from the current one.
    io.Seek(Handle, start + FileHeaderSize + info.HeaderSize, soBeginning);
    const int64_t entries = int64_t(1) << info.BitCount;
    if (info.HeaderSize == CoreHeaderSize) {
      // Entries are blue, green, red and are widened one by one; those missing from a short file
      // become black.
      uint8_t rgb[256 * 3] = {};
      io.Read(Handle, rgb, entries * 3);
      for (int64_t i = 0; i < entries; ++i)
        image.Palette[i] = MakeColor32(255, rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i]);
    } else {
      const int64_t used = info.ColorsUsed != 0 ? std::min<int64_t>(info.ColorsUsed, 256) : entries;
      // Four-byte entries have the engine's own order, so they are read straight into the palette.
      // The limit of 256 on ColorsUsed keeps the read inside it.
      io.Read(Handle, image.Palette, used * 4);
    }
    // The fourth byte of a file entry is not an alpha value and is often 0, which would make the
    // picture transparent. Entries the file did not supply become opaque too.
    for (int32_t i = 0; i < 256; ++i) image.Palette[i].A = 255;
  }

  io.Seek(Handle, start + int64_t(dataOffset), soBeginning);
  const size_t bpp = size_t(desc->BytesPerPixel);
  switch (info.Compression) {
    case BI_RGB:
    case BI_BITFIELDS:
      if (info.BitCount == 1 || info.BitCount == 4)
        ReadPackedRows(io, Handle, image, rowSize, topDown, info.BitCount);
      else
        ReadRawRows(io, Handle, image, rowSize, topDown, bpp);
      break;
    case BI_RLE8:
    case BI_RLE4: {
      // The stated size may be larger than the input, so the buffer never exceeds the bytes that
      // are there. Without data the pixels stay as allocated.
      const int64_t count = std::min(info.ImageSize, available);
      if (count <= 0) break;
      std::unique_ptr<uint8_t[]> data(new uint8_t[size_t(count)]);
      const int64_t got = std::max<int64_t>(0, io.Read(Handle, data.get(), count));
      if (info.Compression == BI_RLE8)
        DecodeRle<false>(data.get(), size_t(got), image, topDown, size_t(info.Width) * bpp);
      else
        DecodeRle<true>(data.get(), size_t(got), image, topDown, size_t(info.Width) * bpp);
      break;
    }
    default:
      break;  // unknown compression: the picture stays black
  }

  if (info.HeaderSize >= V4HeaderSize) ReadColourSpace(io, Handle, start, inputSize, h, info.HeaderSize, *Metadata);

  if (NeedsRemap(image, info)) {
    // 16-bit fields the packed formats cannot hold go to 8 bits a channel.
    if (info.BitCount == 16 && !IsPackedLayout(info)) WidenBitFields16(image, info);
    else RemapBitFields(image, info);
  }
  // An alpha mask in the header is a statement that alpha is meant, so the format is then kept
  // even if every alpha is 0. Otherwise a 1-5-5-5 image without a set top bit, or a plain 32-bit
  // one with no alpha, loses its alpha label; the pixels are not touched.
  if (info.AlphaMask == 0) {
    if (image.Format == ifA1R5G5B5 && !Any16BitTopSet(image))
      image.Format = ifX1R5G5B5;
    else if (image.Format == ifA8R8G8B8 && (info.Compression == BI_BITFIELDS || !Any32BitAlpha(image)))
      image.Format = ifX8R8G8B8;  // bit fields without an alpha field have none
  }
  return true;
}

bool TBitmapFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  TImageData& image = compatible.Image;

  const TFormatDescriptor* desc = FindDescriptor(image.Format);
  const TIOFunctions io = GetIO();
  const int64_t start = io.Tell(Handle);
  const bool twoBytes = desc->BytesPerPixel == 2;
  // The 40-byte header has room for three masks after it but none for alpha, so the two 16-bit
  // formats with alpha need the V4 header.
  const int32_t headerSize = (image.Format == ifA1R5G5B5 || image.Format == ifA4R4G4B4) ? V4HeaderSize : InfoHeaderSize;
  uint32_t compression = BI_RGB;
  // Formats left at BI_RGB are those a reader knows from the bit count alone, 1-5-5-5 without
  // alpha among them. The other 16-bit ones need their masks written.
  if (image.Format == ifIndex8 && UseRLE != 0)
    compression = BI_RLE8;
  else if (twoBytes && image.Format != ifX1R5G5B5)
    compression = BI_BITFIELDS;

  uint8_t header[FileHeaderSize + V4HeaderSize] = {};
  uint8_t* const fh = header;
  uint8_t* const ih = header + FileHeaderSize;
  Put16(fh, BitmapMagic);
  Put32(ih, uint32_t(headerSize));
  Put32(ih + 4, uint32_t(image.Width));
  // A positive height says bottom row first, the order both row writers use.
  Put32(ih + 8, uint32_t(image.Height));
  Put16(ih + 12, 1);
  Put16(ih + 14, uint16_t(8 * desc->BytesPerPixel));
  Put32(ih + 16, compression);
  Put32(ih + 24, PixelsPerMetre);
  Put32(ih + 28, PixelsPerMetre);
  uint8_t masks[16] = {};
  if (compression == BI_BITFIELDS) {
    const TPackedChannelLayout* l = desc->PackedLayout;
    Put32(masks, l->RMask);
    Put32(masks + 4, l->GMask);
    Put32(masks + 8, l->BMask);
    Put32(masks + 12, l->AMask);
    // In a V4 header the masks are fields at offset 40; with the short header they are written
    // separately after it.
    if (headerSize == V4HeaderSize) std::memcpy(ih + 40, masks, 16);
  }
  const int64_t headersBytes = FileHeaderSize + headerSize;
  // The sizes and the pixel offset are still 0 in this first copy; it reserves the space and is
  // overwritten at the end.
  if (io.Write(Handle, header, headersBytes) != headersBytes) return false;
  if (compression == BI_BITFIELDS && headerSize == InfoHeaderSize && io.Write(Handle, masks, 12) != 12) return false;
  if (image.Format == ifIndex8 && io.Write(Handle, image.Palette, 256 * 4) != 256 * 4) return false;

  // Measured and not computed, as what precedes the pixels varies: 14 + 40 + 1024 = 1078 with a
  // palette, 14 + 40 + 12 = 66 with separate masks, 14 + 108 = 122 with a V4 header.
  const int64_t dataOffset = io.Tell(Handle) - start;
  const bool written = compression == BI_RLE8 ? WriteRle8(io, Handle, image)
                                              : WriteRawRows(io, Handle, image, size_t(desc->BytesPerPixel));
  if (!written) return false;

  const int64_t end = io.Tell(Handle);
  const int64_t fileSize = end - start;
  Put32(fh + 2, uint32_t(fileSize));
  Put32(fh + 10, uint32_t(dataOffset));
  Put32(ih + 20, uint32_t(fileSize - dataOffset));
  // Goes back to put in the final sizes, then returns to the end so that the caller can go on
  // writing after the bitmap.
  io.Seek(Handle, start, soBeginning);
  if (io.Write(Handle, header, headersBytes) != headersBytes) return false;
  io.Seek(Handle, end, soBeginning);
  return true;
}

void TBitmapFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  // The order of the tests matters: floating point is settled first, so a float gray image goes to
  // a colour format and not to ifIndex8. Gray or indexed images with alpha become 32-bit, since
  // the palette is always opaque on loading.
  TImageFormat target;
  if (Info.IsFloatingPoint)
    target = Info.HasAlphaChannel ? ifA8R8G8B8 : ifR8G8B8;
  else if (Info.HasGrayChannel || Info.IsIndexed)
    target = Info.HasAlphaChannel ? ifA8R8G8B8 : ifIndex8;
  else if (Info.HasAlphaChannel)
    target = ifA8R8G8B8;
  else if (Info.Format == ifX5R1G1B1 || Info.Format == ifR3G3B2)
    target = ifX1R5G5B5;
  else
    target = ifR8G8B8;
  ConvertToFormat(Image, target);
}

// ---------------------------------------------------------------------------
// A bitmap from rows that are read as they are written

bool CanSaveBitmapRows(TImageFormat Format) { return Format == ifR8G8B8 || Format == ifA8R8G8B8; }

int64_t BitmapRowsFileSize(int32_t Width, int32_t Height, TImageFormat Format) {
  // Returns -1 for a format or size that cannot be written; SaveBitmapRows tests for that. A 101 x
  // 10 picture of 3 bytes a pixel gives 54 + 304 * 10 = 3094.
  if (!CanSaveBitmapRows(Format) || Width <= 0 || Height <= 0) return -1;
  const int64_t rowSize = (int64_t(Width) * FindDescriptor(Format)->BytesPerPixel + 3) & ~int64_t(3);
  return FileHeaderSize + InfoHeaderSize + rowSize * Height;
}

bool SaveBitmapRows(TIOHandle Handle, const TIOFunctions& IO, TRowSource& Rows) {
  const int64_t fileSize = BitmapRowsFileSize(Rows.Width(), Rows.Height(), Rows.Format());
  if (fileSize < 0) return false;
  // The header's sizes are 32-bit.
  if (fileSize > int64_t(UINT32_MAX))
    throw EImagingError(FormatStr("A %dx%d picture does not fit into a BMP file (%lld bytes; the format holds at "
                                  "most 4 GiB).",
                                  Rows.Width(), Rows.Height(), static_cast<long long>(fileSize)));
  const size_t bpp = size_t(FindDescriptor(Rows.Format())->BytesPerPixel);
  const size_t rowBytes = size_t(Rows.Width()) * bpp, rowSize = (rowBytes + 3) & ~size_t(3);
  const int64_t dataOffset = FileHeaderSize + InfoHeaderSize;
  const int64_t start = IO.Tell(Handle);
  uint8_t header[FileHeaderSize + InfoHeaderSize] = {};
  uint8_t* const fh = header;
  uint8_t* const ih = header + FileHeaderSize;
  Put16(fh, BitmapMagic);
  // Nothing is compressed, so the sizes are known before the first row and the header is written
  // once, in its final form.
  Put32(fh + 2, uint32_t(fileSize));
  Put32(fh + 10, uint32_t(dataOffset));
  Put32(ih, uint32_t(InfoHeaderSize));
  Put32(ih + 4, uint32_t(Rows.Width()));
  Put32(ih + 8, uint32_t(Rows.Height()));
  Put16(ih + 12, 1);
  Put16(ih + 14, uint16_t(8 * bpp));
  Put32(ih + 16, BI_RGB);
  Put32(ih + 20, uint32_t(fileSize - dataOffset));
  Put32(ih + 24, PixelsPerMetre);
  Put32(ih + 28, PixelsPerMetre);
  if (IO.Write(Handle, header, dataOffset) != dataOffset) return false;
  // The file stores the bottom row first: each band of rows, read top down,
  // goes in reverse order to the place the size fixes for it.
  const size_t rowsPerChunk = std::clamp<size_t>(size_t(ChunkBytes) / rowSize, 1, size_t(Rows.Height()));
  auto buffer = std::make_unique<uint8_t[]>(rowsPerChunk * rowSize);  // zeroed: the pad bytes stay 0
  bool ended = false;
  for (int64_t y = 0; y < Rows.Height();) {
    const size_t n = std::min<size_t>(rowsPerChunk, size_t(Rows.Height() - y));
    for (size_t r = 0; r < n; ++r) {
      // Rows arrive top down and fill the buffer from its last slot to its first, which leaves the
      // band in file order.
      uint8_t* row = buffer.get() + (n - 1 - r) * rowSize;
      // Rows past the end of data that stop early are zero, as in a whole load.
      if (ended || Rows.Truncated() || !Rows.ReadRow(row)) {
        // Once a row fails, the rest of the picture is zero and ReadRow is not called again. The
        // clearing is needed because the buffer still holds the band before.
        ended = true;
        std::memset(row, 0, rowBytes);
      }
    }
    // With 10 rows and bands of 4, the bands go to file rows 6, 2 and 0, so the first one is
    // written at the end of the file. The handle must therefore accept a seek beyond what has been
    // written.
    const int64_t first = Rows.Height() - y - int64_t(n);  // the band's lowest row in file order
    if (IO.Seek(Handle, start + dataOffset + first * int64_t(rowSize), soBeginning) < 0) return false;
    if (IO.Write(Handle, buffer.get(), int64_t(n * rowSize)) != int64_t(n * rowSize)) return false;
    y += int64_t(n);
  }
  // The last band written lies right after the header, so the position is moved to the end of the
  // bitmap for whatever the caller writes next.
  IO.Seek(Handle, start + fileSize, soBeginning);
  return true;
}
