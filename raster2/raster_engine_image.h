// The image engine's services for the second engine's bitmaps: PNG through
// the engine's codec and Mitchell-filtered resampling. Kept apart because
// the two engines' format enumerations share names.
#pragma once

#include <cstdint>

#include "raster2/raster_bitmap.h"

class TStream;

// Straight-alpha resampling with the Mitchell kernel (colours weighted by
// alpha, so transparent pixels do not darken edges).
TRasterBitmap ResampleMitchell(const TRasterBitmap& Src, int32_t NewWidth, int32_t NewHeight);
// A complete PNG file of the bitmap, and a PNG read into one.
void WriteEnginePng(TStream& Stream, const TRasterBitmap& Bitmap);
void ReadEnginePng(TStream& Stream, TRasterBitmap& Bitmap);
