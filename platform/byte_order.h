// Little-endian words at any byte address, as BMP and icon files store them.
#pragma once

#include <cstdint>

inline uint16_t Get16(const uint8_t* P) {
  return uint16_t(P[0] | P[1] << 8);
}
inline uint32_t Get32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}
inline void Put16(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
}
inline void Put32(uint8_t* P, uint32_t V) {
  Put16(P, V);
  Put16(P + 2, V >> 16);
}
