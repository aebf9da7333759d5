// Photos stored sideways carry an orientation tag (TIFF tag 274, also inside
// JPEG's Exif block); the loaders turn them upright unless told not to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/image_data.h"

// True (the default): JPEG and TIFF pictures are turned upright when loaded.
// The converter's --no-orient clears it to keep the stored raster.
bool& OrientPhotos();

// Turns Image upright for orientation values 2 to 8 (1 and unknown values
// leave it alone); false when memory for the turned copy was not there.
bool OrientUpright(TImageData& Image, uint16_t Orientation);

// Orientation tag of an Exif block (starting with "Exif\0\0"); 1 when the
// block is malformed or has none.
uint16_t ExifOrientation(const uint8_t* Data, size_t Size);
