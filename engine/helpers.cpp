// Placeholder until the helper table lands.
#include "engine/helpers.h"

#include "engine/errors.h"

void Convert1To8(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, bool) { throw EImagingError("not implemented"); }
void Convert2To8(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, bool) { throw EImagingError("not implemented"); }
void Convert4To8(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, bool) { throw EImagingError("not implemented"); }
void CopyRowsWithStride(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t) {
  throw EImagingError("not implemented");
}
bool Has16BitImageAlpha(size_t, const uint16_t*) { throw EImagingError("not implemented"); }
bool Has32BitImageAlpha(size_t, const uint32_t*) { throw EImagingError("not implemented"); }
bool PaletteHasAlpha(const TPixel32*, int32_t) { throw EImagingError("not implemented"); }
bool IsImageFormatValid(TImageFormat) { throw EImagingError("not implemented"); }
void SwapEndianWord(void*, size_t) { throw EImagingError("not implemented"); }
void SwapEndianLongWord(void*, size_t) { throw EImagingError("not implemented"); }
void CalcCrc32(uint32_t&, const void*, size_t) { throw EImagingError("not implemented"); }
void FillMemoryByte(void*, size_t, uint8_t) { throw EImagingError("not implemented"); }
void FillMemoryWord(void*, size_t, uint16_t) { throw EImagingError("not implemented"); }
void FillMemoryLongWord(void*, size_t, uint32_t) { throw EImagingError("not implemented"); }
int32_t GetNumMipMapLevels(int32_t, int32_t) { throw EImagingError("not implemented"); }
