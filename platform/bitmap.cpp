/*
 * Holds a picture as one block of padded rows plus a colour table, both derived from the width,
 * height and pixel format. A change of format or size ends in Reallocate, which discards the old
 * pixels and resets the table. ScanLine gives direct access to rows, while Pixel decodes any of
 * the formats to 32-bit colour.
 */
#include "platform/bitmap.h"

#include <cstring>

#include "engine/errors.h"

namespace {

// Storage bits, not significant ones: a 15-bit pixel still occupies 16.
int32_t BitsOf(TPixelFormat Format) {
  switch (Format) {
    case pf1bit: return 1;
    case pf4bit: return 4;
    case pf8bit: return 8;
    case pf15bit:
    case pf16bit: return 16;
    case pf24bit: return 24;
    default: return 32;  // pfDevice: a 32-bit screen
  }
}

int32_t PaletteEntriesOf(TPixelFormat Format) {
  switch (Format) {
    case pf1bit: return 2;
    case pf4bit: return 16;
    case pf8bit: return 256;
    default: return 0;
  }
}

}  // namespace

int32_t TBitmap::BitsPerPixel() const { return BitsOf(FPixelFormat); }

int32_t TBitmap::LineSize() const {
  // Rounds up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, so 4 words or 16 bytes. The
  // 64-bit product keeps wide rows from overflowing.
  return int32_t(((int64_t(FWidth) * BitsPerPixel() + 31) / 32) * 4);
}

void TBitmap::SetPixelFormat(TPixelFormat Value) {
  // Setting the current format again returns here and keeps the pixels.
  if (Value == pfCustom || Value < pfDevice || Value > pfCustom || Value == FPixelFormat) return;
  FPixelFormat = Value;
  Reallocate();
}

void TBitmap::SetSize(int32_t Width, int32_t Height) {
  if (Width < 0) Width = 0;
  if (Height < 0) Height = 0;
  if (Width == FWidth && Height == FHeight) return;
  // Worked out from the new width, because LineSize() still uses the old one. The fields change
  // only after the check, so a refused size leaves the bitmap intact. At 32 bits, 30000 x 20000
  // needs 2,400,000,000 bytes and is refused.
  const int64_t line = ((int64_t(Width) * BitsOf(FPixelFormat) + 31) / 32) * 4;
  if (CheckedImageBytes(line, Height, 1) < 0 || line * Height > int64_t(INT32_MAX))
    throw EImagingError(FormatStr("Invalid bitmap size %dx%d.", Width, Height));
  FWidth = Width;
  FHeight = Height;
  Reallocate();
}

// Width, height and format must be set before this call, as the buffer sizes come from them.
void TBitmap::Reallocate() {
  FBits.assign(size_t(LineSize()) * size_t(FHeight), 0);
  const int32_t entries = PaletteEntriesOf(FPixelFormat);
  FPalette.assign(size_t(entries), TPixel32{0});
  // The default tables: black and white for 1 bit, a gray ramp otherwise.
  for (int32_t i = 0; i < entries; ++i) {
    // With 16 entries the step is 17, so entry 3 is 51. The divisor is never zero, since a table
    // has at least 2 entries.
    const uint8_t v = uint8_t(i * 255 / (entries - 1));
    FPalette[size_t(i)] = MakeColor32(255, v, v, v);
  }
}

TRawImageDescription TBitmap::RawImage() const {
  TRawImageDescription r;
  r.Width = FWidth;
  r.Height = FHeight;
  r.BitsPerPixel = BitsPerPixel();
  r.Depth = FPixelFormat == pf15bit ? 15 : r.BitsPerPixel;
  r.LineSize = LineSize();
  switch (r.BitsPerPixel) {
    case 16:
      if (FPixelFormat == pf15bit) {
        r.RedShift = 10, r.GreenShift = 5, r.BlueShift = 0;
      } else {
        r.RedShift = 11, r.GreenShift = 5, r.BlueShift = 0;
      }
      break;
    case 24:
    case 32:
      // Shifts count from the lowest bit of a little-endian pixel, so blue-first bytes put red at
      // bit 16.
      r.RedShift = FRedFirst ? 0 : 16;
      r.GreenShift = 8;
      r.BlueShift = FRedFirst ? 16 : 0;
      r.AlphaShift = r.BitsPerPixel == 32 ? 24 : 0;
      break;
    default: break;
  }
  return r;
}

// The pointer is good only until the format or size changes.
uint8_t* TBitmap::ScanLine(int32_t Y) {
  if (Y < 0 || Y >= FHeight) return nullptr;
  return FBits.data() + size_t(Y) * size_t(LineSize());
}

const uint8_t* TBitmap::ScanLine(int32_t Y) const {
  if (Y < 0 || Y >= FHeight) return nullptr;
  return FBits.data() + size_t(Y) * size_t(LineSize());
}

TPixel32 TBitmap::Pixel(int32_t X, int32_t Y) const {
  const uint8_t* row = ScanLine(Y);
  if (!row || X < 0 || X >= FWidth) return TPixel32{0};
  // Callers can resize the table through Palette(), so an index past its end gives black. Alpha is
  // forced to 255 whatever the entry holds.
  auto fromPalette = [&](uint32_t Index) {
    TPixel32 p = Index < FPalette.size() ? FPalette[Index] : TPixel32{0};
    p.A = 255;
    return p;
  };
  switch (BitsPerPixel()) {
    // The leftmost pixel is the highest bit: X = 10 reads bit 5 of row[1].
    case 1: return fromPalette((row[X >> 3] >> (7 - (X & 7))) & 1);
    // Even columns use the high half of the byte: X = 3 reads the low half of row[1].
    case 4: return fromPalette((row[X >> 1] >> ((X & 1) ? 0 : 4)) & 15);
    case 8: return fromPalette(row[X]);
    case 16: {
      const uint32_t v = uint32_t(row[2 * X]) | uint32_t(row[2 * X + 1]) << 8;
      // Stretches a channel to 0..255: 5-bit 16 becomes 16 * 255 / 31 = 131, and 31 becomes 255.
      auto scale = [](uint32_t c, uint32_t bits) { return uint8_t(c * 255 / ((1u << bits) - 1)); };
      if (FPixelFormat == pf15bit)
        return MakeColor32(255, scale((v >> 10) & 31, 5), scale((v >> 5) & 31, 5), scale(v & 31, 5));
      return MakeColor32(255, scale((v >> 11) & 31, 5), scale((v >> 5) & 63, 6), scale(v & 31, 5));
    }
    case 24: {
      const uint8_t* p = row + 3 * X;
      return FRedFirst ? MakeColor32(255, p[0], p[1], p[2]) : MakeColor32(255, p[2], p[1], p[0]);
    }
    default: {
      const uint8_t* p = row + 4 * X;
      return FRedFirst ? MakeColor32(p[3], p[0], p[1], p[2]) : MakeColor32(p[3], p[2], p[1], p[0]);
    }
  }
}
