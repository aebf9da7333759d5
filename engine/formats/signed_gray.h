// Signed integer gray samples (TIFF pages, DDS R32_SINT surfaces) turned
// into the engine's unsigned gray formats. Samples are in host order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline void FlipSignBit(uint8_t* Sample, size_t Bytes) {
  if (Bytes == 2) {
    uint16_t v;
    std::memcpy(&v, Sample, 2);
    v ^= 0x8000;
    std::memcpy(Sample, &v, 2);
  } else if (Bytes == 4) {
    uint32_t v;
    std::memcpy(&v, Sample, 4);
    v ^= 0x80000000u;
    std::memcpy(Sample, &v, 4);
  } else {
    Sample[0] ^= 0x80;
  }
}

// Signed gray as other viewers show it. 8-bit samples by their bit pattern;
// wider pages holding negative values with the lowest black and zero
// mid-gray (adding half the range is turning the top bit); wider pages that
// are all non-negative by their value, a 32-bit page scaled to the range its
// samples use (such pages hold 16-bit or smaller data more often than not).
inline void ShowSignedGray(uint8_t* Bits, size_t Pixels, size_t SampleBytes) {
  if (SampleBytes == 1) return;
  int64_t lowest = 0, highest = 0;
  for (size_t i = 0; i < Pixels; ++i) {
    int64_t v;
    if (SampleBytes == 2) {
      int16_t s;
      std::memcpy(&s, Bits + 2 * i, 2);
      v = s;
    } else {
      int32_t s;
      std::memcpy(&s, Bits + 4 * i, 4);
      v = s;
    }
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  if (lowest < 0) {
    for (size_t i = 0; i < Pixels; ++i) FlipSignBit(Bits + i * SampleBytes, SampleBytes);
    return;
  }
  if (SampleBytes != 4 || highest == 0) return;
  int used = 1;
  while (used < 32 && (int64_t(1) << used) <= highest) ++used;
  const uint64_t top = (uint64_t(1) << used) - 1;
  for (size_t i = 0; i < Pixels; ++i) {
    uint32_t v;
    std::memcpy(&v, Bits + 4 * i, 4);
    v = uint32_t((uint64_t(v) * 0xFFFFFFFFu + top / 2) / top);
    std::memcpy(Bits + 4 * i, &v, 4);
  }
}
