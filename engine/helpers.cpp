/*
 * Provides stateless helpers for pixel rows, alpha checks, byte order, checksums and memory fills.
 * The functions that take raw buffers test for null first and then do nothing or return false, but
 * they trust the sizes they are given. The three bit-unpacking functions share one template, as do
 * the word and long word fills, so a change there reaches all of its callers.
 */
#include "engine/helpers.h"

#include <array>
#include <cstring>

namespace {

// Unpacks values of Bits bits (1, 2 or 4), first pixel in the top bits of each byte.
template <int Bits>
void ExpandRows(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes, bool Scale) {
  if (Src == nullptr || Dst == nullptr || Width <= 0 || Height <= 0) return;
  constexpr int PerByte = 8 / Bits;
  constexpr uint32_t ValueMask = (1u << Bits) - 1;
  // Maps the largest value to exactly 255: a 2-bit 3 becomes 3 * 85.
  constexpr uint32_t Factor = 255 / ValueMask;  // 255, 85 or 17
  const uint32_t mul = Scale ? Factor : 1;
  for (int32_t y = 0; y < Height; ++y) {
    const uint8_t* s = Src + int64_t(y) * SrcRowBytes;
    uint8_t* d = Dst + int64_t(y) * Width;
    for (int32_t x = 0; x < Width; ++x) {
      // For 2-bit values, pixel 5 sits in byte 1 with shift 8 - 2 * (1 + 1) = 4, that is in bits 5
      // and 4.
      const int shift = 8 - Bits * (x % PerByte + 1);
      d[x] = uint8_t(((uint32_t(s[x / PerByte]) >> shift) & ValueMask) * mul);
    }
  }
}

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    // One step per bit of the index, lowest bit first, to match the right shift in CalcCrc32.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
// Built at compile time, so it exists before any format registers itself.
constexpr std::array<uint32_t, 256> CrcTable = MakeCrcTable();

// Repeats Value (little-endian) over Size bytes; a tail shorter than one value
// gets the value's leading bytes.
template <typename T>
void FillRepeated(void* Data, size_t Size, T Value) {
  if (Data == nullptr) return;
  uint8_t* p = static_cast<uint8_t*>(Data);
  const size_t count = Size / sizeof(T);
  // memcpy lets Data have any alignment. Seven bytes filled with a 4-byte value take one whole
  // copy and then its first three bytes.
  for (size_t i = 0; i < count; ++i) std::memcpy(p + i * sizeof(T), &Value, sizeof(T));
  const size_t tail = Size % sizeof(T);
  if (tail) std::memcpy(p + count * sizeof(T), &Value, tail);
}

}  // namespace

void Convert1To8(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes,
                 bool ScaleTo8Bits) {
  ExpandRows<1>(Src, Dst, Width, Height, SrcRowBytes, ScaleTo8Bits);
}
void Convert2To8(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes,
                 bool ScaleTo8Bits) {
  ExpandRows<2>(Src, Dst, Width, Height, SrcRowBytes, ScaleTo8Bits);
}
void Convert4To8(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes,
                 bool ScaleTo8Bits) {
  ExpandRows<4>(Src, Dst, Width, Height, SrcRowBytes, ScaleTo8Bits);
}

void CopyRowsWithStride(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, int32_t BytesPerPixel,
                        int32_t DstStride) {
  if (Src == nullptr || Dst == nullptr || Width <= 0 || Height <= 0 || BytesPerPixel <= 0) return;
  // Source rows are packed without gaps; the bytes between the end of a row and the next DstStride
  // in the target are left untouched.
  const size_t rowBytes = size_t(Width) * size_t(BytesPerPixel);
  for (int32_t y = 0; y < Height; ++y)
    std::memcpy(Dst + int64_t(y) * DstStride, Src + int64_t(y) * int64_t(rowBytes), rowBytes);
}

bool Has16BitImageAlpha(size_t NumPixels, const uint16_t* Data) {
  if (Data == nullptr) return false;
  uint16_t any = 0;
  for (size_t i = 0; i < NumPixels; ++i) any |= Data[i];
  // Testing the collected bits once at the end is enough: bit 15 is set if any pixel had it set.
  return (any & 0x8000) != 0;
}

bool Has32BitImageAlpha(size_t NumPixels, const uint32_t* Data) {
  if (Data == nullptr) return false;
  uint32_t any = 0;
  for (size_t i = 0; i < NumPixels; ++i) any |= Data[i];
  // Any non-zero alpha counts, so a fully opaque picture gives true as well. PaletteHasAlpha asks
  // the opposite question: whether an entry is not fully opaque.
  return (any & 0xFF000000u) != 0;
}

bool PaletteHasAlpha(const TPixel32* Palette, int32_t Count) {
  if (Palette == nullptr) return false;
  for (int32_t i = 0; i < Count; ++i)
    if (Palette[i].A != 255) return true;
  return false;
}

bool IsImageFormatValid(TImageFormat Format) { return FindDescriptor(Format) != nullptr; }

void SwapEndianWord(void* Values, size_t Count) {
  if (Values == nullptr) return;
  uint8_t* p = static_cast<uint8_t*>(Values);
  for (size_t i = 0; i < Count; ++i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    // Overload resolution picks the inline function that swaps a single value, so this is no
    // recursion.
    v = SwapEndianWord(v);
    std::memcpy(p + 2 * i, &v, 2);
  }
}

void SwapEndianLongWord(void* Values, size_t Count) {
  if (Values == nullptr) return;
  uint8_t* p = static_cast<uint8_t*>(Values);
  for (size_t i = 0; i < Count; ++i) {
    uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    v = SwapEndianLongWord(v);
    std::memcpy(p + 4 * i, &v, 4);
  }
}

void CalcCrc32(uint32_t& Crc, const void* Data, size_t Size) {
  if (Data == nullptr) return;
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  // Crc carries the running state in and out, so data may be fed in consecutive pieces.
  uint32_t c = Crc;
  for (size_t i = 0; i < Size; ++i) c = CrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  Crc = c;
}

void FillMemoryByte(void* Data, size_t Size, uint8_t Value) {
  if (Data != nullptr) std::memset(Data, Value, Size);
}
void FillMemoryWord(void* Data, size_t Size, uint16_t Value) { FillRepeated(Data, Size, Value); }
void FillMemoryLongWord(void* Data, size_t Size, uint32_t Value) { FillRepeated(Data, Size, Value); }

int32_t GetNumMipMapLevels(int32_t Width, int32_t Height) {
  if (Width <= 0 || Height <= 0) return 0;
  int32_t levels = 1;
  // Each side halves, rounding down, and stops at 1: 8 x 2 goes through 4 x 1 and 2 x 1 to 1 x 1,
  // four levels.
  while (Width > 1 || Height > 1) {
    Width = Width > 1 ? Width / 2 : 1;
    Height = Height > 1 ? Height / 2 : 1;
    ++levels;
  }
  return levels;
}
