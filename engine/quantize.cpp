// Placeholder until the quantiser lands.
#include "engine/conversion.h"
#include "engine/errors.h"

void ReduceColors(const uint8_t*, uint8_t*, int32_t, const TFormatDescriptor&, const TFormatDescriptor&, int32_t,
                  uint8_t, TPixel32*) {
  throw EImagingError("ReduceColors: not implemented");
}
