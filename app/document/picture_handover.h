// How a picture decoded outside the engine reaches the engine's multi-image.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/containers.h"
#include "platform/bitmap.h"
#include "raster2/raster_bitmap.h"

// Size of the BMP file a 32-bit bitmap of this size saves as (file header,
// V4 header, rows): the byte size the panel reports for such pictures.
int64_t Bmp32StreamSize(int32_t Width, int32_t Height);

// Images becomes one ifA8R8G8B8 subimage per picture holding its pixels:
// what saving each as a 32-bit BMP and loading that stream gives, without the
// two copies in between.
void HandOverDirect(const TBitmap& Bitmap, TMultiImage& Images);
void HandOverDirect(const std::vector<TRasterBitmap>& Pictures, TMultiImage& Images);
// The same, the subimages taking over the pictures' pixel blocks where the
// rows lie top first (no copy); Pictures are left empty.
void HandOverDirect(std::vector<TRasterBitmap>&& Pictures, TMultiImage& Images);
// The same through an in-memory BMP stream, whose size it returns: the road
// for bitmaps that are not 32-bit, and the yardstick of the direct one.
int64_t HandOverThroughBmp(const TBitmap& Bitmap, TMultiImage& Images);
// 32-bit bitmaps directly, others through the BMP stream; returns the BMP
// stream's size either way (the byte size the panel shows).
int64_t HandOverBitmap(const TBitmap& Bitmap, TMultiImage& Images);
