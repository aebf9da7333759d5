// The second raster engine's picture: 32-bit pixels, bytes blue, green, red,
// alpha, straight (not premultiplied) alpha, all-zero meaning transparent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/errors.h"

// Failures of the second engine's readers and writers (fixed English texts).
class ERasterError : public EImagingError {
 public:
  using EImagingError::EImagingError;
};

struct TRasterPixel {
  uint8_t blue = 0;
  uint8_t green = 0;
  uint8_t red = 0;
  uint8_t alpha = 0;
  // As a little-endian word: B + G*256 + R*65536 + A*16777216.
  uint32_t Word() const { return uint32_t(blue) | uint32_t(green) << 8 | uint32_t(red) << 16 | uint32_t(alpha) << 24; }
  bool operator==(const TRasterPixel&) const = default;
};
static_assert(sizeof(TRasterPixel) == 4);

inline constexpr TRasterPixel RasterTransparent{0, 0, 0, 0};

// Rows lie in memory top row first (0) or bottom row first (1). Top first is
// this platform's natural order and the default; readers that copy whole
// blocks of rows compare their data's order with LineOrder() and flip.
enum TRasterLineOrder : int32_t { rloTopToBottom = 0, rloBottomToTop = 1 };

class TRasterBitmap {
 public:
  TRasterBitmap() = default;
  TRasterBitmap(int32_t Width, int32_t Height, TRasterLineOrder LineOrder = rloTopToBottom);
  TRasterBitmap(const TRasterBitmap& Other);
  TRasterBitmap& operator=(const TRasterBitmap& Other);
  TRasterBitmap(TRasterBitmap&&) noexcept = default;
  TRasterBitmap& operator=(TRasterBitmap&&) noexcept = default;

  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  int64_t NbPixels() const { return int64_t(FWidth) * FHeight; }
  bool Empty() const { return FWidth <= 0 || FHeight <= 0; }

  // New size with every pixel transparent. Negative sizes and sizes whose
  // memory does not fit raise ERasterError.
  void SetSize(int32_t Width, int32_t Height);
  void Fill(TRasterPixel Value);
  // Takes over Block (from the engine's AllocZeroed/AllocRaw, Width*Height
  // pixels, top row first) as the pixels, keeping the line order.
  void AdoptPixels(int32_t Width, int32_t Height, TRasterPixel* Block);

  // Hands the pixel block (storage order, for FreeBlock) to the caller; the
  // bitmap is empty afterwards.
  TRasterPixel* ReleasePixels() {
    FWidth = FHeight = 0;
    return FPixels.release();
  }

  TRasterLineOrder LineOrder() const { return FLineOrder; }
  // Changes how the rows are stored, keeping the picture (rows are moved).
  void SetLineOrder(TRasterLineOrder Value);

  // Pixel memory in storage order (NbPixels entries).
  TRasterPixel* Data() { return FPixels.get(); }
  const TRasterPixel* Data() const { return FPixels.get(); }
  // Logical row Y, 0 being the top row whatever the line order; raises
  // ERasterError "Scanline: out of bounds" outside 0..Height-1.
  TRasterPixel* Scanline(int32_t Y);
  const TRasterPixel* Scanline(int32_t Y) const;
  // Pixel at (X, Y) in logical coordinates; no bounds check beyond Scanline's.
  TRasterPixel& Pixel(int32_t X, int32_t Y) { return Scanline(Y)[X]; }
  const TRasterPixel& Pixel(int32_t X, int32_t Y) const { return Scanline(Y)[X]; }

  // Reverses the stored rows (the picture turns upside down).
  void VerticalFlip();
  // Any pixel with alpha below 255.
  bool HasTransparentPixels() const;
  // Every pixel with alpha 0 becomes the all-zero value.
  void ClearTransparentPixels();

  // Text stored with the picture by some formats (LazPaint); empty by default.
  std::string Caption;
  // Resolution in pixels per inch, 0 when unknown.
  double ResolutionX = 0;
  double ResolutionY = 0;

 private:
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  TRasterLineOrder FLineOrder = rloTopToBottom;
  struct TFreeBlock {
    void operator()(TRasterPixel* P) const;
  };
  // The engine's pixel memory: large blocks come zeroed on huge pages.
  std::unique_ptr<TRasterPixel[], TFreeBlock> FPixels;
};
