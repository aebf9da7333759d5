// The intermediate pixel forms the generic accessors and the converters go
// through: TPixel64 for integer colour formats, a 64-bit gray value (the
// 16-bit gray in its top word) plus a 16-bit alpha for gray formats,
// TColorFPRec for float formats and a palette index for ifIndex8.
#pragma once

#include <cstring>

#include "engine/image_data.h"

// A value of type T at any byte address of a pixel row.
template <typename T>
inline T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
inline void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Channel formats: packed, 3/4-byte and 6/8-byte colour formats.
void ChannelGetSrcPixel(const uint8_t* Src, const TFormatDescriptor* Info, TPixel64& Pix);
void ChannelSetDstPixel(uint8_t* Dst, const TFormatDescriptor* Info, const TPixel64& Pix);

// Gray formats. Gray.Color holds the value widened to 64 bits, so Gray.A is
// the 16-bit gray; Gray32/Gray64 keep their low bits in the rest.
void GrayGetSrcPixel(const uint8_t* Src, const TFormatDescriptor* Info, TPixel64& Gray, uint16_t& Alpha);
void GraySetDstPixel(uint8_t* Dst, const TFormatDescriptor* Info, const TPixel64& Gray, uint16_t Alpha);

// Float formats (32-bit and half), swapped layouts already undone.
void FloatGetSrcPixel(const uint8_t* Src, const TFormatDescriptor* Info, TColorFPRec& Pix);
void FloatSetDstPixel(uint8_t* Dst, const TFormatDescriptor* Info, const TColorFPRec& Pix);

// Gray of a colour with the engine's weights.
inline float GrayOfFP(float R, float G, float B) { return 0.299f * R + 0.587f * G + 0.114f * B; }
inline uint8_t GrayOf32(TPixel32 c) {
  float g = 0.299f * c.R + 0.587f * c.G + 0.114f * c.B;
  return uint8_t(g + 0.5f);
}
inline uint16_t GrayOf64(const TPixel64& c) {
  double g = 0.299 * c.R + 0.587 * c.G + 0.114 * c.B;
  return uint16_t(g + 0.5);
}
