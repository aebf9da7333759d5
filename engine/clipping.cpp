// Placeholder until the clipping rules land.
#include "engine/errors.h"
#include "engine/resampling.h"

void ClipCopyRect(int32_t&, int32_t&, int32_t&, int32_t&, int32_t&, int32_t&, int32_t, int32_t, const TRect&) {
  throw EImagingError("ClipCopyRect: not implemented");
}
void ClipStretchRects(int32_t&, int32_t&, int32_t&, int32_t&, int32_t&, int32_t&, int32_t&, int32_t&, int32_t, int32_t,
                      const TRect&) {
  throw EImagingError("ClipStretchRects: not implemented");
}
