// Little helpers for the second engine's binary formats: fixed-size numbers
// read from and written to streams, and the bytes a stream still holds.
#pragma once

#include <cstdint>
#include <string>

#include "engine/streams.h"

namespace raster_io {

inline uint8_t ReadByte(TStream& S) {
  uint8_t b;
  S.ReadBuffer(&b, 1);
  return b;
}
inline uint32_t ReadUInt32LE(TStream& S) {
  uint8_t b[4];
  S.ReadBuffer(b, 4);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline int32_t ReadInt32LE(TStream& S) {
  return int32_t(ReadUInt32LE(S));
}
inline uint32_t ReadUInt32BE(TStream& S) {
  uint8_t b[4];
  S.ReadBuffer(b, 4);
  return uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24;
}

inline void WriteByte(TStream& S, uint8_t V) {
  S.WriteBuffer(&V, 1);
}
inline void WriteUInt32LE(TStream& S, uint32_t V) {
  const uint8_t b[4] = {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
  S.WriteBuffer(b, 4);
}
inline void WriteUInt32BE(TStream& S, uint32_t V) {
  const uint8_t b[4] = {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)};
  S.WriteBuffer(b, 4);
}
inline void WriteText(TStream& S, const std::string& Text) {
  if (!Text.empty()) S.WriteBuffer(Text.data(), int64_t(Text.size()));
}

// Bytes between the position and the end (0 when the stream cannot tell).
inline int64_t Remaining(TStream& S) {
  const int64_t pos = S.Position();
  const int64_t size = S.Size();
  return pos < 0 || size < pos ? 0 : size - pos;
}

// Reading a pixel count that a file merely declares: a picture is accepted
// when the bytes left could hold it at the format's best packing, or when it
// is small enough that allocating it costs nothing worth guarding.
inline bool DescribablePixels(int64_t Pixels, int64_t RemainingBytes, int64_t MaxPixelsPerByte) {
  constexpr int64_t AlwaysAccepted = int64_t(16) << 20;
  if (Pixels < 0) return false;
  if (Pixels <= AlwaysAccepted) return true;
  return RemainingBytes > 0 && Pixels / MaxPixelsPerByte <= RemainingBytes;
}

}  // namespace raster_io
