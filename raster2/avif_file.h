// AVIF files through libavif bound at run time (the viewer's fallback when
// libheif refuses a file). The registry's reader and writer are in
// avif_format.h.
#pragma once

#include <string>

#include "raster2/raster_bitmap.h"

inline constexpr const char* LibAvifName = "libavif.so.15";

// Reads a whole AVIF file into Bitmap; raises ERasterError as the reader does.
void AvifLoadFromFile(TRasterBitmap& Bitmap, const std::string& FileName);

// For tests: forget the binding so the next use binds again.
void ResetAvifBindingForTests();
