// Placeholder until the conversion routines land.
#include "engine/conversion.h"

#include "engine/errors.h"

bool ConvertToFormat(TImageData&, TImageFormat) { throw EImagingError("ConvertToFormat: not implemented"); }
bool FlipImage(TImageData&) { throw EImagingError("FlipImage: not implemented"); }
bool MirrorImage(TImageData&) { throw EImagingError("MirrorImage: not implemented"); }
bool SwapChannels(TImageData&, int32_t, int32_t) { throw EImagingError("SwapChannels: not implemented"); }
bool CopyRect(const TImageData&, int32_t, int32_t, int32_t, int32_t, TImageData&, int32_t, int32_t) {
  throw EImagingError("CopyRect: not implemented");
}
bool FillRect(TImageData&, int32_t, int32_t, int32_t, int32_t, const void*) {
  throw EImagingError("FillRect: not implemented");
}
bool ReplaceColor(TImageData&, int32_t, int32_t, int32_t, int32_t, const void*, const void*) {
  throw EImagingError("ReplaceColor: not implemented");
}
bool MapImageToPalette(TImageData&, const TPixel32*, int32_t) { throw EImagingError("MapImageToPalette: not implemented"); }
void TranslatePixel(const void*, void*, TImageFormat, TImageFormat, const TPixel32*, const TPixel32*) {
  throw EImagingError("TranslatePixel: not implemented");
}
