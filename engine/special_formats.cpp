// Placeholder until the block-format codecs land.
#include "engine/conversion.h"
#include "engine/errors.h"

void ConvertSpecial(TImageData&, const TFormatDescriptor&, const TFormatDescriptor&) {
  throw EImagingError("ConvertSpecial: not implemented");
}
