/*
 * Turns rows of a decoded frame into 32-bit ARGB on request and keeps the last converted band for
 * the requests that follow. SetColumns narrows the columns, Row returns a pointer into the band
 * and converts a new one only when the row lies outside it. Plain formats are converted one row at
 * a time straight from the frame; special formats other than ifBinary, and frames with an
 * adjustment, go through a private copy of several rows. A band row count of zero means that no
 * band is valid.
 */
#include "engine/frame_rows.h"

#include <algorithm>
#include <cstring>

#include "engine/conversion.h"
#include "engine/memory.h"

// Only a reference to Frame is kept, so the frame must outlive this object. All columns are
// selected at first.
TFrameRows::TFrameRows(const TImageData& Frame, TAdjust Adjust)
    : FFrame(Frame), FInfo(FindDescriptor(Frame.Format)), FAdjust(std::move(Adjust)) {
  FX1 = Frame.Width;
}

void TFrameRows::SetColumns(int32_t X0, int32_t X1) {
  X0 = std::clamp(X0, 0, FFrame.Width);
  // Clamping against the new X0 keeps the range from being reversed; a reversed request becomes
  // empty and Row then returns null.
  X1 = std::clamp(X1, X0, FFrame.Width);
  if (X0 == FX0 && X1 == FX1) return;
  FX0 = X0;
  FX1 = X1;
  // A band converted for other columns may not hold the new ones.
  if (FBandX > FX0 || FBandX + FBandWidth < FX1) FBandRows = 0;
}

// The pointer is to column FX0, not column 0, and holds until a later call converts another band
// into the same buffer. Null means a bad frame, a row outside it, no columns or a failed
// conversion.
const uint32_t* TFrameRows::Row(int32_t Y) {
  if (!FInfo || !TestImage(FFrame) || Y < 0 || Y >= FFrame.Height || FX1 <= FX0) return nullptr;
  if (Y < FBandY || Y >= FBandY + FBandRows) {
    // Dropped first because a failing conversion may already have resized or overwritten the
    // buffer.
    FBandRows = 0;
    if (!ConvertBand(Y)) return nullptr;
  }
  // The band may start left of the selected columns. For row 10 in a band from row 8, 640 pixels
  // wide from column 0, with FX0 at 5, the offset is 2 * 640 + 5 = 1285.
  return FBand.data() + size_t(Y - FBandY) * size_t(FBandWidth) + size_t(FX0 - FBandX);
}

// Exceptions, such as a failed allocation or one thrown by the adjustment, end here and become a
// failed row.
bool TFrameRows::ConvertBand(int32_t Y) {
  try {
    if (!FAdjust && !(FInfo->IsSpecial && FFrame.Format != ifBinary)) return ConvertDirect(Y);
    return ConvertThroughCopy(Y);
  } catch (...) {
    FBandRows = 0;
    return false;
  }
}

// One row straight from the frame's bytes (the common formats by hand), with
// the values the engine's conversion to ifA8R8G8B8 gives.
bool TFrameRows::ConvertDirect(int32_t Y) {
  const int32_t width = FX1 - FX0;
  const int64_t rowBytes = GetPixelsSize(FFrame.Format, FFrame.Width, 1);
  // The whole row must lie within the frame's stated size before any of it is read.
  if (rowBytes <= 0 || (int64_t(Y) + 1) * rowBytes > FFrame.Size) return false;
  FBand.resize(size_t(width));
  uint32_t* out = FBand.data();
  const uint8_t* row = FFrame.Bits + int64_t(Y) * rowBytes;
  switch (FFrame.Format) {
    case ifA8R8G8B8:
      std::memcpy(out, row + size_t(FX0) * 4, size_t(width) * 4);
      break;
    case ifR8G8B8: {
      const uint8_t* p = row + size_t(FX0) * 3;
      for (int32_t x = 0; x < width; ++x, p += 3)
        out[x] = 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
      break;
    }
    case ifGray8: {
      const uint8_t* p = row + FX0;
      // The multiplication copies the gray value into all three colour bytes: 0x80 gives
      // 0xFF808080.
      for (int32_t x = 0; x < width; ++x) out[x] = 0xFF000000u | uint32_t(p[x]) * 0x010101u;
      break;
    }
    // 16-bit samples become bytes as the engine's accessors do it: v / 257.
    case ifR16G16B16:
    case ifA16R16G16B16: {
      const size_t step = FFrame.Format == ifR16G16B16 ? 3 : 4;
      const auto* p = reinterpret_cast<const uint16_t*>(row) + size_t(FX0) * step;
      for (int32_t x = 0; x < width; ++x, p += step) {
        // Dividing by 257 maps 65535 to 255 but 32768 to 127, where taking the high byte would
        // give 128.
        const uint32_t a = step == 4 ? uint32_t(p[3] / 257) : 255u;
        out[x] = a << 24 | uint32_t(p[2] / 257) << 16 | uint32_t(p[1] / 257) << 8 | uint32_t(p[0] / 257);
      }
      break;
    }
    case ifGray16: {
      const auto* p = reinterpret_cast<const uint16_t*>(row) + FX0;
      for (int32_t x = 0; x < width; ++x) out[x] = 0xFF000000u | uint32_t(p[x] / 257) * 0x010101u;
      break;
    }
    case ifIndex8: {
      if (!FFrame.Palette) return false;
      const uint8_t* p = row + FX0;
      for (int32_t x = 0; x < width; ++x) out[x] = FFrame.Palette[p[x]].Color;
      break;
    }
    case ifBinary:
      for (int32_t x = 0; x < width; ++x) {
        const int32_t c = FX0 + x;
        // The leftmost pixel is the top bit: column 10 is bit 5 of byte 1. A set bit is white.
        out[x] = (row[c >> 3] >> (7 - (c & 7))) & 1 ? 0xFFFFFFFFu : 0xFF000000u;
      }
      break;
    default:
      // The other standard formats through the engine's own pixel conversion.
      if (!ConvertPixelRun(row + int64_t(FX0) * FInfo->BytesPerPixel, FFrame.Format, FFrame.Palette,
                           reinterpret_cast<uint8_t*>(out), ifA8R8G8B8, size_t(width)))
        return false;
      break;
  }
  // The band is recorded only now, when all its pixels are in place.
  FBandY = Y;
  FBandRows = 1;
  FBandX = FX0;
  FBandWidth = width;
  return true;
}

// Other formats (and adjusted ones): a band of rows copied out and put
// through the engine's own conversion. Block-compressed rows go whole, four
// at a time.
bool TFrameRows::ConvertThroughCopy(int32_t Y) {
  const bool blocks = FInfo->IsSpecial && FFrame.Format != ifBinary;
  const bool wholeRows = FInfo->IsSpecial;
  const int32_t unit = blocks ? 4 : 1;
  // Pixels of special formats cannot be addressed by whole bytes, so their rows are copied in full
  // width and the column selection is applied later, in Row.
  const int32_t x0 = wholeRows ? 0 : FX0, width = wholeRows ? FFrame.Width : FX1 - FX0;
  // Bands of block formats must start on a block boundary: row 10 gives top 8.
  const int32_t top = Y / unit * unit;
  // At width 1000 the limit of 262144 bytes allows 65 rows, which block formats round down to 64.
  // Very wide rows still get one unit.
  int32_t rows = int32_t(std::max<size_t>(1, BandBytes / (size_t(width) * 4)));
  rows = std::max(unit, rows / unit * unit);
  // The last band may be shorter than a block; GetPixelsSize rounds its byte count up to whole
  // blocks.
  rows = std::min(rows, FFrame.Height - top);
  const int64_t offset = GetPixelsSize(FFrame.Format, FFrame.Width, top);
  const int64_t bytes = GetPixelsSize(FFrame.Format, wholeRows ? FFrame.Width : width, rows);
  const int64_t frameRow = GetPixelsSize(FFrame.Format, FFrame.Width, 1);
  // TImageData holds its size in 32 bits, hence the upper limit.
  if (rows <= 0 || offset < 0 || bytes <= 0 || bytes > INT32_MAX) return false;
  if (wholeRows ? offset + bytes > FFrame.Size : (int64_t(top) + rows) * frameRow > FFrame.Size) return false;

  TImageData band{width, rows, FFrame.Format, int32_t(bytes), nullptr, nullptr, 0};
  struct TBandGuard {
    TImageData& Band;
    // Frees whatever buffers the band holds at the end, on each return and on exceptions,
    // including those put there by the adjustment or the conversion.
    ~TBandGuard() { FreeImage(Band); }
  } guard{band};
  band.Bits = static_cast<uint8_t*>(AllocRaw(size_t(bytes)));
  if (wholeRows) {
    std::memcpy(band.Bits, FFrame.Bits + offset, size_t(bytes));
  } else {
    const size_t bpp = size_t(FInfo->BytesPerPixel), span = size_t(width) * bpp;
    for (int32_t r = 0; r < rows; ++r)
      std::memcpy(band.Bits + size_t(r) * span, FFrame.Bits + (int64_t(top) + r) * frameRow + int64_t(x0) * int64_t(bpp),
                  span);
  }
  if (FInfo->PaletteEntries > 0 && FFrame.Palette) {
    const size_t paletteBytes = size_t(FInfo->PaletteEntries) * sizeof(TPixel32);
    // The band gets its own palette, so the adjustment can change it and the guard can free it
    // without touching the frame's.
    band.Palette = static_cast<TPixel32*>(AllocRaw(paletteBytes));
    std::memcpy(band.Palette, FFrame.Palette, paletteBytes);
  }
  if (FAdjust && !FAdjust(band)) return false;
  // The adjustment may change the format but not the dimensions, as the copy below and Row both
  // count on them.
  if (!ConvertToFormat(band, ifA8R8G8B8) || band.Width != width || band.Height != rows) return false;
  FBand.resize(size_t(width) * size_t(rows));
  std::memcpy(FBand.data(), band.Bits, FBand.size() * 4);
  FBandY = top;
  FBandRows = rows;
  FBandX = x0;
  FBandWidth = width;
  return true;
}
