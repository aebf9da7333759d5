// Pixel exchange between engine images and the picture system's bitmaps.
#pragma once

#include "engine/image_data.h"
#include "platform/bitmap.h"

// Bitmap becomes a 32-bit copy of Image (blue, green, red, alpha). Formats
// other than A8R8G8B8/X8R8G8B8 are converted on a temporary copy; raises
// EImagingError when no 32-bit picture can be made. When the bitmap's memory
// cannot be had, Bitmap stays as it was.
void ImageDataToBitmap(const TImageData& Image, TBitmap& Bitmap);

// Image (freed first) becomes a copy of Bitmap in the engine format of the
// bitmap's bits per pixel: 8 -> Index8 with the bitmap's colour table,
// 16 -> A1R5G5B5 (15-bit depth) or R5G6B5, 24 -> R8G8B8, 32 -> A8R8G8B8.
// Other depths raise EImagingError.
void BitmapToImageData(const TBitmap& Bitmap, TImageData& Image);
