// SVG drawings rendered by librsvg into the second engine's bitmap at the
// document's own size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "raster2/raster_bitmap.h"

class TStream;

// Largest side and area a drawing is rendered at; larger documents are
// scaled down to fit. The area limit (16 megapixels, 64 MB a copy) keeps a
// huge square drawing from taking seconds and gigabytes on its way to the view.
inline constexpr int32_t SvgMaxSide = 16384;
inline constexpr int64_t SvgMaxPixels = int64_t(1) << 24;

// Renders the drawing from the stream's position to its end. A document
// librsvg cannot parse or render leaves Bitmap empty (0 x 0). Note receives
// a sentence for the status bar when the drawing was scaled down to fit,
// otherwise it is emptied.
void RenderSvg(TStream& Stream, TRasterBitmap& Bitmap, std::string& Note);

// Asked with a drawing's own size in pixels before it is rendered; true with
// another size to render it at (the converter's target size, so a drawing
// is never rendered small and resampled). Empty: the own size.
using TSvgSizeHint = std::function<bool(double Width, double Height, int32_t& OutWidth, int32_t& OutHeight)>;
TSvgSizeHint& SvgSizeHint();
