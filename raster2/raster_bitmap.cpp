/*
 * Holds a bitmap's pixels in one contiguous block and keeps rows reachable by their visual
 * position whichever way they are stored. FLineOrder tells whether the first stored row is the top
 * or the bottom one; Scanline translates through it, and SetLineOrder moves the rows so the
 * picture stays the same. Sizing goes through SetSize, which enforces the limits, except for
 * blocks handed to AdoptPixels.
 */
#include "raster2/raster_bitmap.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/memory.h"

TRasterBitmap::TRasterBitmap(int32_t Width, int32_t Height, TRasterLineOrder LineOrder) : FLineOrder(LineOrder) {
  SetSize(Width, Height);
}

void TRasterBitmap::SetSize(int32_t Width, int32_t Height) {
  if (Width < 0 || Height < 0) throw ERasterError("Invalid image size");
  const int64_t count = int64_t(Width) * Height;
  // Stay within what a signed 32-bit byte size can address, as the image
  // engine does; everything downstream converts into its records.
  if (count > std::numeric_limits<int32_t>::max() / int64_t(sizeof(TRasterPixel)))
    throw ERasterError(FormatStr("Image too big (%dx%d)", Width, Height));
  // All-zero bytes are the transparent pixel, so zeroed memory needs no fill.
  decltype(FPixels) pixels(count > 0 ? static_cast<TRasterPixel*>(AllocZeroed(size_t(count) * sizeof(TRasterPixel)))
                                     : nullptr);
  // Members change after the allocation has succeeded, so a failure leaves the old picture intact.
  FPixels = std::move(pixels);
  FWidth = Width;
  FHeight = Height;
}

// Takes ownership of Block, whose rows must run from the top; they are flipped if this bitmap
// stores them bottom-up. The size is not checked here.
void TRasterBitmap::AdoptPixels(int32_t Width, int32_t Height, TRasterPixel* Block) {
  FPixels.reset(Block);
  FWidth = Width;
  FHeight = Height;
  if (FLineOrder == rloBottomToTop) VerticalFlip();
}

void TRasterBitmap::TFreeBlock::operator()(TRasterPixel* P) const {
  FreeBlock(P);
}

TRasterBitmap::TRasterBitmap(const TRasterBitmap& Other) {
  *this = Other;
}

TRasterBitmap& TRasterBitmap::operator=(const TRasterBitmap& Other) {
  if (this == &Other) return *this;
  SetSize(Other.FWidth, Other.FHeight);
  if (NbPixels() > 0) std::memcpy(FPixels.get(), Other.FPixels.get(), size_t(NbPixels()) * sizeof(TRasterPixel));
  FLineOrder = Other.FLineOrder;
  Caption = Other.Caption;
  ResolutionX = Other.ResolutionX;
  ResolutionY = Other.ResolutionY;
  return *this;
}

void TRasterBitmap::Fill(TRasterPixel Value) {
  std::fill(FPixels.get(), FPixels.get() + NbPixels(), Value);
}

void TRasterBitmap::SetLineOrder(TRasterLineOrder Value) {
  if (Value == FLineOrder) return;
  // Flipping the rows and changing the flag belong together; either alone would turn the picture
  // upside down.
  VerticalFlip();
  FLineOrder = Value;
}

TRasterPixel* TRasterBitmap::Scanline(int32_t Y) {
  return const_cast<TRasterPixel*>(static_cast<const TRasterBitmap*>(this)->Scanline(Y));
}

const TRasterPixel* TRasterBitmap::Scanline(int32_t Y) const {
  if (Y < 0 || Y >= FHeight) throw ERasterError("Scanline: out of bounds");
  // In a bottom-up bitmap of height 10, row 0 is stored row 9.
  const int32_t stored = FLineOrder == rloTopToBottom ? Y : FHeight - 1 - Y;
  return FPixels.get() + size_t(stored) * size_t(FWidth);
}

void TRasterBitmap::VerticalFlip() {
  const size_t w = size_t(FWidth);
  TRasterPixel* p = FPixels.get();
  for (int32_t top = 0, bottom = FHeight - 1; top < bottom; ++top, --bottom)
    std::swap_ranges(p + size_t(top) * w, p + size_t(top + 1) * w, p + size_t(bottom) * w);
}

bool TRasterBitmap::HasTransparentPixels() const {
  return std::any_of(FPixels.get(), FPixels.get() + NbPixels(), [](const TRasterPixel& p) { return p.alpha < 255; });
}

void TRasterBitmap::ClearTransparentPixels() {
  TRasterPixel* p = FPixels.get();
  // Fully transparent pixels can still carry color; this gives them one uniform value.
  for (int64_t i = 0, n = NbPixels(); i < n; ++i)
    if (p[i].alpha == 0) p[i] = RasterTransparent;
}
