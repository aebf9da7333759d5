// Small helpers shared by the file formats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/image_data.h"

// Unpack Height rows of 1-, 2- or 4-bit values (first pixel in the top bits,
// each input row SrcRowBytes long) to one byte per pixel, Width bytes per
// output row. Scaled output spreads the values over 0..255.
void Convert1To8(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes,
                 bool ScaleTo8Bits);
void Convert2To8(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes,
                 bool ScaleTo8Bits);
void Convert4To8(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes,
                 bool ScaleTo8Bits);

// Copies Height rows of Width * BytesPerPixel bytes into Dst, whose rows are DstStride bytes apart.
void CopyRowsWithStride(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, int32_t BytesPerPixel,
                        int32_t DstStride);

bool Has16BitImageAlpha(size_t NumPixels, const uint16_t* Data);
bool Has32BitImageAlpha(size_t NumPixels, const uint32_t* Data);
bool PaletteHasAlpha(const TPixel32* Palette, int32_t Count);
bool IsImageFormatValid(TImageFormat Format);

void SwapEndianWord(void* Values, size_t Count);
void SwapEndianLongWord(void* Values, size_t Count);
inline uint16_t SwapEndianWord(uint16_t V) { return uint16_t((V >> 8) | (V << 8)); }
inline uint32_t SwapEndianLongWord(uint32_t V) { return __builtin_bswap32(V); }

// One channel of a pixel word described by a bit mask (BMP bit fields).
struct TMaskField {
  uint32_t Mask = 0;
  int32_t Shift = 0;
  uint32_t Max = 0;  // largest value of the field; 0 for an empty mask
};

inline TMaskField MakeMaskField(uint32_t Mask) {
  TMaskField f;
  if (Mask == 0) return f;
  f.Mask = Mask;
  f.Shift = __builtin_ctz(Mask);
  f.Max = Mask >> f.Shift;
  return f;
}

// Field value of Word rescaled to 0..Max (rounded); 0 for an empty field.
inline uint32_t ScaleMaskField(uint32_t Word, const TMaskField& F, uint32_t Max) {
  if (F.Max == 0) return 0;
  const uint64_t v = (Word & F.Mask) >> F.Shift;
  return uint32_t((v * Max + F.Max / 2) / F.Max);
}

// Standard reflected CRC-32; the caller does the initial and final inversion.
void CalcCrc32(uint32_t& Crc, const void* Data, size_t Size);

void FillMemoryByte(void* Data, size_t Size, uint8_t Value);
void FillMemoryWord(void* Data, size_t Size, uint16_t Value);
void FillMemoryLongWord(void* Data, size_t Size, uint32_t Value);

int32_t GetNumMipMapLevels(int32_t Width, int32_t Height);
