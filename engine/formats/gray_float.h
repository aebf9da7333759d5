// One-channel float pictures (gray) held as three equal float channels: the
// engine's one-channel float format is a red channel and would show red.
#pragma once

#include <cstring>

#include "engine/image_data.h"

// Replaces an R32F image by an R32G32B32F one with the value in every channel.
inline bool GrayFloatToRgb(TImageData& Image) {
  if (Image.Format != ifR32F) return true;
  TImageData rgb;
  InitImage(rgb);
  if (!NewImage(Image.Width, Image.Height, ifR32G32B32F, rgb)) return false;
  const size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  const uint8_t* src = Image.Bits;
  uint8_t* dst = rgb.Bits;
  for (size_t i = 0; i < pixels; ++i, src += 4, dst += 12) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + 4, src, 4);
    std::memcpy(dst + 8, src, 4);
  }
  FreeImage(Image);
  Image = rgb;
  return true;
}
