#include "raster2/raster_bitmap.h"

#include <algorithm>
#include <limits>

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
  std::vector<TRasterPixel> pixels(size_t(count), RasterTransparent);
  FPixels.swap(pixels);
  FWidth = Width;
  FHeight = Height;
}

void TRasterBitmap::Fill(TRasterPixel Value) { std::fill(FPixels.begin(), FPixels.end(), Value); }

void TRasterBitmap::SetLineOrder(TRasterLineOrder Value) {
  if (Value == FLineOrder) return;
  VerticalFlip();
  FLineOrder = Value;
}

TRasterPixel* TRasterBitmap::Scanline(int32_t Y) {
  return const_cast<TRasterPixel*>(static_cast<const TRasterBitmap*>(this)->Scanline(Y));
}

const TRasterPixel* TRasterBitmap::Scanline(int32_t Y) const {
  if (Y < 0 || Y >= FHeight) throw ERasterError("Scanline: out of bounds");
  const int32_t stored = FLineOrder == rloTopToBottom ? Y : FHeight - 1 - Y;
  return FPixels.data() + size_t(stored) * size_t(FWidth);
}

void TRasterBitmap::VerticalFlip() {
  const size_t w = size_t(FWidth);
  for (int32_t top = 0, bottom = FHeight - 1; top < bottom; ++top, --bottom)
    std::swap_ranges(FPixels.begin() + ptrdiff_t(top * w), FPixels.begin() + ptrdiff_t((top + 1) * w),
                     FPixels.begin() + ptrdiff_t(bottom * w));
}

bool TRasterBitmap::HasTransparentPixels() const {
  return std::any_of(FPixels.begin(), FPixels.end(), [](const TRasterPixel& p) { return p.alpha < 255; });
}

void TRasterBitmap::ClearTransparentPixels() {
  for (TRasterPixel& p : FPixels)
    if (p.alpha == 0) p = RasterTransparent;
}
