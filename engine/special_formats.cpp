// Block-compressed (DXT1/3/5, ATI1N/2N, BTC) and 1-bit pixel formats. They
// have no per-pixel accessors: every conversion goes through a decoder into
// the format's nearest standard format or an encoder out of it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/conversion.h"
#include "engine/engine_options.h"
#include "engine/errors.h"
#include "engine/resampling.h"

namespace {

// ---------------------------------------------------------------------------
// Shared bits

template <int Bits>
constexpr std::array<uint8_t, (1 << Bits)> MakeExpansion() {
  std::array<uint8_t, (1 << Bits)> t{};
  // The division truncates, so a 5-bit 16 becomes 16 * 255 / 31 = 131, while the top code lands on
  // exactly 255. Encoder and decoder share these tables, so both work with the same palette.
  for (uint32_t v = 0; v < t.size(); ++v) t[v] = uint8_t(v * 255 / ((1u << Bits) - 1));
  return t;
}
constexpr auto Expand5 = MakeExpansion<5>();
constexpr auto Expand6 = MakeExpansion<6>();

inline uint16_t LoadLE16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadLE48(const uint8_t* p) {
  return uint64_t(LoadLE32(p)) | uint64_t(LoadLE16(p + 4)) << 32;
}
inline void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline uint32_t PackArgb(uint32_t A, uint32_t R, uint32_t G, uint32_t B) {
  return A << 24 | R << 16 | G << 8 | B;
}
inline uint32_t ChanR(uint32_t c) {
  return (c >> 16) & 0xFF;
}
inline uint32_t ChanG(uint32_t c) {
  return (c >> 8) & 0xFF;
}
inline uint32_t ChanB(uint32_t c) {
  return c & 0xFF;
}

// Drops the low bits instead of rounding. A value that came out of Expand5 or Expand6 returns to
// its own code, such as 16 to 131 and 131 >> 3 back to 16.
inline uint16_t To565(uint32_t c) {
  return uint16_t((ChanR(c) >> 3) << 11 | (ChanG(c) >> 2) << 5 | (ChanB(c) >> 3));
}

// Bytes per 4x4 block, constexpr because the results serve as template arguments. The default also
// answers 16 for formats that have no blocks, so pass block formats only.
constexpr int32_t BlockBytesOf(TImageFormat Format) {
  switch (Format) {
    case ifDXT1:
    case ifATI1N:
      return 8;
    case ifBTC:
      return 4;
    default:
      return 16;
  }
}

// Colour palette of a BC1-style block. The three-colour mode only exists in
// DXT1 (c0 <= c1); its fourth entry keeps a colour but is transparent.
inline void ColorPalette(uint16_t c0, uint16_t c1, bool FourColour, uint32_t Pal[4]) {
  const uint32_t r0 = Expand5[c0 >> 11], g0 = Expand6[(c0 >> 5) & 63], b0 = Expand5[c0 & 31];
  const uint32_t r1 = Expand5[c1 >> 11], g1 = Expand6[(c1 >> 5) & 63], b1 = Expand5[c1 & 31];
  Pal[0] = PackArgb(255, r0, g0, b0);
  Pal[1] = PackArgb(255, r1, g1, b1);
  if (FourColour) {
    // The + 1 rounds the thirds to nearest: channel values 16 and 0 give (32 + 0 + 1) / 3 = 11,
    // not 10.
    Pal[2] = PackArgb(255, (2 * r0 + r1 + 1) / 3, (2 * g0 + g1 + 1) / 3, (2 * b0 + b1 + 1) / 3);
  } else {
    Pal[2] = PackArgb(255, (r0 + r1) >> 1, (g0 + g1) >> 1, (b0 + b1) >> 1);
  }
  Pal[3] = PackArgb(FourColour ? 255 : 0, (r0 + 2 * r1 + 1) / 3, (g0 + 2 * g1 + 1) / 3, (b0 + 2 * b1 + 1) / 3);
}

// Builds the eight levels an alpha index can pick. The order of the endpoints is the mode switch:
// a0 > a1 gives six interpolated levels, so 255 and 0 yield 219 for entry 2 and 36 for entry 7.
// Otherwise, equal endpoints included, there are four interpolated levels plus fixed 0 and 255.
inline void AlphaPalette(uint32_t a0, uint32_t a1, uint8_t Pal[8]) {
  Pal[0] = uint8_t(a0);
  Pal[1] = uint8_t(a1);
  if (a0 > a1) {
    for (uint32_t k = 2; k < 8; ++k) Pal[k] = uint8_t(((8 - k) * a0 + (k - 1) * a1 + 3) / 7);
  } else {
    for (uint32_t k = 2; k < 6; ++k) Pal[k] = uint8_t(((6 - k) * a0 + (k - 1) * a1 + 2) / 5);
    Pal[6] = 0;
    Pal[7] = 255;
  }
}

// ---------------------------------------------------------------------------
// Block decoders: one block in, 16 pixels (row by row) out.

inline void DecodeColorBlock(const uint8_t* Src, bool Dxt1, uint32_t Out[16]) {
  const uint16_t c0 = LoadLE16(Src), c1 = LoadLE16(Src + 2);
  uint32_t pal[4];
  // Outside DXT1 the endpoint order carries no meaning, and four colours are used even when c0 <=
  // c1.
  ColorPalette(c0, c1, !Dxt1 || c0 > c1, pal);
  uint32_t bits = LoadLE32(Src + 4);
  for (int k = 0; k < 16; ++k, bits >>= 2) Out[k] = pal[bits & 3];
}

inline void DecodeAlphaBlock(const uint8_t* Src, uint8_t Out[16]) {
  uint8_t pal[8];
  AlphaPalette(Src[0], Src[1], pal);
  uint64_t bits = LoadLE48(Src + 2);
  for (int k = 0; k < 16; ++k, bits >>= 3) Out[k] = pal[bits & 7];
}

void DecodeDXT1(const uint8_t* Src, uint32_t Out[16]) {
  DecodeColorBlock(Src, true, Out);
}

void DecodeDXT3(const uint8_t* Src, uint32_t Out[16]) {
  DecodeColorBlock(Src + 8, false, Out);
  for (int k = 0; k < 16; ++k) {
    // Two pixels share a byte, the even one in the low nibble. Multiplying by 17 stretches 0..15
    // over 0..255: 15 becomes 255 and 8 becomes 136.
    const uint32_t n = (Src[k >> 1] >> ((k & 1) * 4)) & 15;
    Out[k] = (Out[k] & 0xFFFFFFu) | (n * 17) << 24;
  }
}

void DecodeDXT5(const uint8_t* Src, uint32_t Out[16]) {
  uint8_t alpha[16];
  DecodeAlphaBlock(Src, alpha);
  DecodeColorBlock(Src + 8, false, Out);
  for (int k = 0; k < 16; ++k) Out[k] = (Out[k] & 0xFFFFFFu) | uint32_t(alpha[k]) << 24;
}

void DecodeATI1N(const uint8_t* Src, uint8_t Out[16]) {
  DecodeAlphaBlock(Src, Out);
}

void DecodeATI2N(const uint8_t* Src, uint32_t Out[16]) {
  uint8_t red[16], green[16];
  DecodeAlphaBlock(Src, red);
  DecodeAlphaBlock(Src + 8, green);
  for (int k = 0; k < 16; ++k) Out[k] = PackArgb(255, red[k], green[k], 0);
}

void DecodeBTC(const uint8_t* Src, uint8_t Out[16]) {
  const uint8_t low = Src[0], high = Src[1];
  const uint32_t mask = LoadLE16(Src + 2);
  for (int k = 0; k < 16; ++k) Out[k] = (mask >> k) & 1 ? high : low;
}

// Walks the blocks of Src and writes each into Dst (same dimensions, the
// nearest format), clipping blocks that hang over a non-multiple-of-4 edge.
// The block count comes from the rounded size but never exceeds Src.Size.
// The codec is a template argument, so every block is a direct call.
template <typename Pixel, int32_t BlockBytes, void (*Decode)(const uint8_t*, Pixel*)>
void DecodeBlocks(const TImageData& Src, TImageData& Dst) {
  const int64_t width = Dst.Width, height = Dst.Height;
  const int64_t blocksX = (width + 3) / 4, blocksY = (height + 3) / 4;
  const int64_t available = Src.Size / BlockBytes;
  const uint8_t* src = Src.Bits;
  for (int64_t by = 0; by < blocksY; ++by) {
    const int64_t y = by * 4;
    const int64_t rows = std::min<int64_t>(4, height - y);
    for (int64_t bx = 0; bx < blocksX; ++bx) {
      const int64_t index = by * blocksX + bx;
      // Data shorter than the dimensions imply ends the walk; the remaining pixels keep what
      // NewImage gave them.
      if (index >= available) return;
      Pixel px[16];
      Decode(src + index * BlockBytes, px);
      const int64_t x = bx * 4;
      // For width 5 the second block starts at x = 4 and copies min(4, 5 - 4) = 1 pixel per row.
      // Copying four would spill into the next row, or past the buffer at the end.
      const size_t rowBytes = size_t(std::min<int64_t>(4, width - x)) * sizeof(Pixel);
      uint8_t* dst = Dst.Bits + (y * width + x) * int64_t(sizeof(Pixel));
      for (int64_t r = 0; r < rows; ++r) std::memcpy(dst + r * width * int64_t(sizeof(Pixel)), px + r * 4, rowBytes);
    }
  }
}

void DecodeBinary(const TImageData& Src, TImageData& Dst) {
  const int64_t width = Dst.Width, height = Dst.Height;
  const int64_t rowBytes = (width + 7) / 8;
  for (int64_t y = 0; y < height && (y + 1) * rowBytes <= Src.Size; ++y) {
    const uint8_t* s = Src.Bits + y * rowBytes;
    uint8_t* d = Dst.Bits + y * width;
    // The leftmost pixel sits in the highest bit: x = 10 reads byte 1, bit 5.
    for (int64_t x = 0; x < width; ++x) d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
  }
}

// ---------------------------------------------------------------------------
// Block encoders: 16 pixels (row by row) in, one block out.

// Four-lane vectors (GCC/Clang vector extensions, SSE2 or NEON underneath).
// Channels are handled as floats: every distance is an integer below 2^24,
// so the arithmetic is exact, and SSE2 has no 32-bit integer multiply.
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef uint32_t U4 __attribute__((vector_size(16)));

// Works on bits, so each Mask lane must be all ones or all zeros, which is what vector comparisons
// produce.
inline F4 Blend(I4 Mask, F4 IfSet, F4 IfClear) {
  return (F4)(((I4)IfSet & Mask) | ((I4)IfClear & ~Mask));
}
#if defined(__SSE2__)
inline F4 Max4(F4 a, F4 b) {
  return (F4)_mm_max_ps((__m128)a, (__m128)b);
}
#else
inline F4 Max4(F4 a, F4 b) {
  return Blend(a > b, a, b);
}
#endif
inline F4 Splat(float v) {
  return F4{v, v, v, v};
}

inline F4 Dist4(F4 R, F4 G, F4 B, float r, float g, float b) {
  const F4 dr = R - Splat(r), dg = G - Splat(g), db = B - Splat(b);
  return dr * dr + dg * dg + db * db;
}

// One bit per lane whose comparison result is set.
inline uint32_t MaskOf(I4 m) {
#if defined(__SSE2__)
  return uint32_t(_mm_movemask_ps((__m128)m));
#else
  // A set lane holds all ones, so masking lane n with 1 << n puts its result straight into bit n,
  // the layout movemask gives.
  return (uint32_t(m[0]) & 1) | (uint32_t(m[1]) & 2) | (uint32_t(m[2]) & 4) | (uint32_t(m[3]) & 8);
#endif
}

// Compresses the colour of 16 pixels into two RGB565 endpoints and 2-bit palette indices. The two
// most distant pixels become the endpoints, their order selects the palette mode, and pixels take
// the nearest entry. Alpha matters only for DXT1; DXT3 and DXT5 store it in a separate block.
void EncodeColorBlock(const uint32_t Px[16], bool Dxt1, uint8_t* Dst) {
  F4 R[4], G[4], B[4];
  I4 clear[4];
  uint32_t clearMask = 0;
  for (int q = 0; q < 4; ++q) {
    U4 p;
    std::memcpy(&p, Px + 4 * q, sizeof(p));
    R[q] = __builtin_convertvector((p >> 16) & 0xFF, F4);
    G[q] = __builtin_convertvector((p >> 8) & 0xFF, F4);
    B[q] = __builtin_convertvector(p & 0xFF, F4);
    clear[q] = (I4)((p >> 24) < 128);
    clearMask |= MaskOf(clear[q]) << (4 * q);
  }
  const bool transparent = Dxt1 && clearMask != 0;
  float r[16], g[16], b[16];
  std::memcpy(r, R, sizeof(r));
  std::memcpy(g, G, sizeof(g));
  std::memcpy(b, B, sizeof(b));

  // Farthest pair by squared distance, the first in (i, j) order on ties.
  // M holds, per pixel, its largest distance to any other. The smallest
  // pixel reaching the overall maximum is the first of the first farthest
  // pair; its partners all lie after it, and the nearest one is the second.
  F4 M[4] = {};
  for (int i = 0; i < 16; ++i)
    for (int q = 0; q < 4; ++q) M[q] = Max4(M[q], Dist4(R[q], G[q], B[q], r[i], g[i], b[i]));
  const F4 m4 = Max4(Max4(M[0], M[1]), Max4(M[2], M[3]));
  const float best = std::max(std::max(m4[0], m4[1]), std::max(m4[2], m4[3]));
  int first = 0, second = 1;
  if (best > 0) {
    const F4 best4 = Splat(best);
    uint32_t atBest = 0;
    // Comparing floats with == is sound because the distances are exact integers of at most 3 *
    // 255 * 255 = 195075. At least one lane matches, so the bit scan never gets zero, for which
    // __builtin_ctz is undefined.
    for (int q = 0; q < 4; ++q) atBest |= MaskOf(M[q] == best4) << (4 * q);
    first = __builtin_ctz(atBest);
    uint32_t partners = 0;
    for (int q = 0; q < 4; ++q)
      partners |= MaskOf(Dist4(R[q], G[q], B[q], r[first], g[first], b[first]) == best4) << (4 * q);
    // Clears bits 0 to first: for first = 3 the mask is (2 << 3) - 1 = 15.
    const uint32_t after = partners & ~((2u << first) - 1);
    second = after ? __builtin_ctz(after) : (first + 1) & 15;
  }
  uint16_t c0 = To565(Px[first]), c1 = To565(Px[second]);
  // The decoder reads the mode from this order. Transparent blocks need c0 <= c1; others want c0 >
  // c1 for four colours. Two different pixels can still collapse to the same 565 value, which in
  // DXT1 means three-colour mode.
  if (transparent ? c0 > c1 : c0 < c1) std::swap(c0, c1);

  // The palette exactly as the decoder will build it; in three-colour mode
  // entry 3 is the transparent one and is kept for transparent pixels only.
  const bool fourColour = !Dxt1 || c0 > c1;
  uint32_t pal[4];
  ColorPalette(c0, c1, fourColour, pal);
  const int candidates = fourColour ? 4 : 3;
  F4 nearest[4], index[4];
  for (int q = 0; q < 4; ++q) {
    nearest[q] = Dist4(R[q], G[q], B[q], float(ChanR(pal[0])), float(ChanG(pal[0])), float(ChanB(pal[0])));
    index[q] = Splat(0);
  }
  for (int e = 1; e < candidates; ++e) {
    const float pr = float(ChanR(pal[e])), pg = float(ChanG(pal[e])), pb = float(ChanB(pal[e]));
    for (int q = 0; q < 4; ++q) {
      const F4 d = Dist4(R[q], G[q], B[q], pr, pg, pb);
      // Strictly less, so a tie stays with the lower index. When both endpoints are equal, the
      // entries share one colour and opaque pixels get index 0.
      const I4 closer = d < nearest[q];
      nearest[q] = Blend(closer, d, nearest[q]);
      index[q] = Blend(closer, Splat(float(e)), index[q]);
    }
  }
  // Each row's four 2-bit indices make one byte: i0 + 4 i1 + 16 i2 + 64 i3.
  const F4 weights = {1, 4, 16, 64};
  for (int q = 0; q < 4; ++q) {
    const F4 idx = transparent ? Blend(clear[q], Splat(3), index[q]) : index[q];
    const I4 w = __builtin_convertvector(idx * weights, I4);
    Dst[4 + q] = uint8_t(w[0] + w[1] + w[2] + w[3]);
  }
  StoreLE16(Dst, c0);
  StoreLE16(Dst + 2, c1);
}

// Stores the maximum as a0 and the minimum as a1, which gives the eight-level palette whenever the
// values differ; the six-level mode is chosen for no block with differing values. Also serves the
// ATI formats, where the values are colour channels.
void EncodeAlphaBlock(const uint8_t Values[16], uint8_t* Dst) {
  uint8_t a0 = Values[0], a1 = Values[0];
  for (int k = 1; k < 16; ++k) {
    a0 = std::max(a0, Values[k]);
    a1 = std::min(a1, Values[k]);
  }
  uint64_t bits = 0;
  // A flat block skips the search: index 0 everywhere decodes to a0, the exact value.
  if (a0 != a1) {
    uint8_t pal[8];
    AlphaPalette(a0, a1, pal);
    for (int k = 0; k < 16; ++k) {
      int32_t nearest = 256;
      uint64_t index = 0;
      for (int e = 0; e < 8; ++e) {
        const int32_t d = std::abs(int32_t(Values[k]) - pal[e]);
        if (d < nearest) {
          nearest = d;
          index = uint64_t(e);
        }
      }
      bits |= index << (3 * k);
    }
  }
  Dst[0] = a0;
  Dst[1] = a1;
  for (int i = 0; i < 6; ++i) Dst[2 + i] = uint8_t(bits >> (8 * i));
}

void EncodeDXT1(const uint32_t Px[16], uint8_t* Dst) {
  EncodeColorBlock(Px, true, Dst);
}

void EncodeDXT3(const uint32_t Px[16], uint8_t* Dst) {
  // Keeps the top four bits of each alpha, the even pixel in the low nibble as DecodeDXT3 expects.
  // Alpha 200 is stored as 12 and comes back as 12 * 17 = 204.
  for (int i = 0; i < 8; ++i) Dst[i] = uint8_t((Px[2 * i] >> 28) | ((Px[2 * i + 1] >> 28) << 4));
  EncodeColorBlock(Px, false, Dst + 8);
}

void EncodeDXT5(const uint32_t Px[16], uint8_t* Dst) {
  uint8_t alpha[16];
  for (int k = 0; k < 16; ++k) alpha[k] = uint8_t(Px[k] >> 24);
  EncodeAlphaBlock(alpha, Dst);
  EncodeColorBlock(Px, false, Dst + 8);
}

void EncodeATI1N(const uint8_t Px[16], uint8_t* Dst) {
  EncodeAlphaBlock(Px, Dst);
}

void EncodeATI2N(const uint32_t Px[16], uint8_t* Dst) {
  uint8_t red[16], green[16];
  for (int k = 0; k < 16; ++k) {
    red[k] = uint8_t(ChanR(Px[k]));
    green[k] = uint8_t(ChanG(Px[k]));
  }
  EncodeAlphaBlock(red, Dst);
  EncodeAlphaBlock(green, Dst + 8);
}

// Splits the pixels at their mean and stores the average of each side plus one bit per pixel. With
// eight pixels of 10 and eight of 20 the mean is 15, the levels are 10 and 20, and the block comes
// back unchanged.
void EncodeBTC(const uint8_t Px[16], uint8_t* Dst) {
  uint32_t sum = 0;
  for (int k = 0; k < 16; ++k) sum += Px[k];
  const uint32_t mean = sum / 16;
  uint32_t highSum = 0, highCount = 0, lowSum = 0, mask = 0;
  for (int k = 0; k < 16; ++k) {
    // A flat block has no pixel above the mean, so the mask stays 0 and the low level carries the
    // value.
    if (Px[k] > mean) {
      mask |= 1u << k;
      highSum += Px[k];
      ++highCount;
    } else {
      lowSum += Px[k];
    }
  }
  const uint32_t lowCount = 16 - highCount;
  Dst[0] = uint8_t(std::min<uint32_t>(lowCount ? lowSum / lowCount : 0, 255));
  Dst[1] = uint8_t(std::min<uint32_t>(highCount ? highSum / highCount : 0, 255));
  StoreLE16(Dst + 2, uint16_t(mask));
}

// Gathers one 4x4 block of Src. Src normally has the block-rounded size
// already; reads past its edge repeat the last row or column instead.
template <typename Pixel>
inline void GatherBlock(const TImageData& Src, int64_t X, int64_t Y, Pixel Px[16]) {
  const int64_t width = Src.Width, height = Src.Height;
  const Pixel* base = reinterpret_cast<const Pixel*>(Src.Bits);
  if (X + 4 <= width && Y + 4 <= height) {
    for (int r = 0; r < 4; ++r) std::memcpy(Px + r * 4, base + (Y + r) * width + X, 4 * sizeof(Pixel));
    return;
  }
  for (int r = 0; r < 4; ++r) {
    const int64_t sy = std::min(Y + r, height - 1);
    for (int c = 0; c < 4; ++c) {
      // With width 5 and X = 4, the columns 4, 5, 6, 7 clamp to 4, 4, 4, 4.
      const int64_t sx = std::min(X + c, width - 1);
      std::memcpy(Px + r * 4 + c, base + sy * width + sx, sizeof(Pixel));
    }
  }
}

template <typename Pixel, int32_t BlockBytes, void (*Encode)(const Pixel*, uint8_t*)>
void EncodeBlocks(const TImageData& Src, TImageData& Dst) {
  const int64_t blocksX = (int64_t(Dst.Width) + 3) / 4, blocksY = (int64_t(Dst.Height) + 3) / 4;
  const int64_t available = Dst.Size / BlockBytes;
  uint8_t* dst = Dst.Bits;
  for (int64_t by = 0; by < blocksY; ++by) {
    for (int64_t bx = 0; bx < blocksX; ++bx) {
      const int64_t index = by * blocksX + bx;
      if (index >= available) return;
      Pixel px[16];
      GatherBlock(Src, bx * 4, by * 4, px);
      Encode(px, dst + index * BlockBytes);
    }
  }
}

void EncodeBinary(const TImageData& Src, TImageData& Dst) {
  // Clamped to the range of a pixel. The test below is strict, so 0 sets each nonzero pixel and
  // 255 sets none.
  const int32_t threshold = std::clamp<int32_t>(BinaryThreshold, 0, 255);
  const int64_t width = std::min(Src.Width, Dst.Width), height = std::min(Src.Height, Dst.Height);
  const int64_t rowBytes = (int64_t(Dst.Width) + 7) / 8;
  for (int64_t y = 0; y < height && (y + 1) * rowBytes <= Dst.Size; ++y) {
    const uint8_t* s = Src.Bits + y * int64_t(Src.Width);
    uint8_t* d = Dst.Bits + y * rowBytes;
    // The bits are only ORed in, so the row has to start at zero; this also clears the padding
    // bits after the last pixel.
    std::memset(d, 0, size_t(rowBytes));
    for (int64_t x = 0; x < width; ++x)
      if (s[x] > threshold) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
}

// ---------------------------------------------------------------------------
// Whole images

void NewImageOrRaise(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image) {
  if (!NewImage(Width, Height, Format, Image))
    throw EImagingError(
        FormatStr("Cannot create %dx%d image of format %s.", Width, Height, GetFormatName(Format).c_str()));
}

// Src (special) into Dst, a new image of the nearest format and Src's size.
void Decode(const TImageData& Src, const TFormatDescriptor& Info, TImageData& Dst) {
  // Offsets in DecodeBlocks come from sizeof(Pixel), so the pixel type named in each case has to
  // be as wide as a pixel of SpecialNearestFormat: one byte for ATI1N, BTC and binary, four for
  // the others.
  NewImageOrRaise(Src.Width, Src.Height, Info.SpecialNearestFormat, Dst);
  switch (Info.Format) {
    case ifDXT1:
      DecodeBlocks<uint32_t, BlockBytesOf(ifDXT1), DecodeDXT1>(Src, Dst);
      break;
    case ifDXT3:
      DecodeBlocks<uint32_t, BlockBytesOf(ifDXT3), DecodeDXT3>(Src, Dst);
      break;
    case ifDXT5:
      DecodeBlocks<uint32_t, BlockBytesOf(ifDXT5), DecodeDXT5>(Src, Dst);
      break;
    case ifATI1N:
      DecodeBlocks<uint8_t, BlockBytesOf(ifATI1N), DecodeATI1N>(Src, Dst);
      break;
    case ifATI2N:
      DecodeBlocks<uint32_t, BlockBytesOf(ifATI2N), DecodeATI2N>(Src, Dst);
      break;
    case ifBTC:
      DecodeBlocks<uint8_t, BlockBytesOf(ifBTC), DecodeBTC>(Src, Dst);
      break;
    case ifBinary:
      DecodeBinary(Src, Dst);
      break;
    default:
      throw EImagingError(FormatStr("No decoder for format %s.", GetFormatName(Info.Format).c_str()));
  }
}

// Src (in Info's nearest format) into Dst, already allocated in Info's format.
void Encode(const TImageData& Src, const TFormatDescriptor& Info, TImageData& Dst) {
  switch (Info.Format) {
    case ifDXT1:
      EncodeBlocks<uint32_t, BlockBytesOf(ifDXT1), EncodeDXT1>(Src, Dst);
      break;
    case ifDXT3:
      EncodeBlocks<uint32_t, BlockBytesOf(ifDXT3), EncodeDXT3>(Src, Dst);
      break;
    case ifDXT5:
      EncodeBlocks<uint32_t, BlockBytesOf(ifDXT5), EncodeDXT5>(Src, Dst);
      break;
    case ifATI1N:
      EncodeBlocks<uint8_t, BlockBytesOf(ifATI1N), EncodeATI1N>(Src, Dst);
      break;
    case ifATI2N:
      EncodeBlocks<uint32_t, BlockBytesOf(ifATI2N), EncodeATI2N>(Src, Dst);
      break;
    case ifBTC:
      EncodeBlocks<uint8_t, BlockBytesOf(ifBTC), EncodeBTC>(Src, Dst);
      break;
    case ifBinary:
      EncodeBinary(Src, Dst);
      break;
    default:
      throw EImagingError(FormatStr("No encoder for format %s.", GetFormatName(Info.Format).c_str()));
  }
}

void CloneOrRaise(const TImageData& Image, TImageData& Clone) {
  if (!CloneImage(Image, Clone)) throw EImagingError("Cannot copy image.");
}

void ConvertOrRaise(TImageData& Image, TImageFormat Format) {
  if (!ConvertToFormat(Image, Format))
    throw EImagingError(FormatStr("Cannot convert image to format %s.", GetFormatName(Format).c_str()));
}

// Puts New's data into Image, freeing what Image held; Image keeps its UserData.
void Install(TImageData& Image, TImageData& New) {
  // Saved first because the struct assignment overwrites it. The old data must also be freed
  // before that assignment, while Image still refers to it. InitImage then detaches New, leaving
  // Image the sole owner.
  const uintptr_t userData = Image.UserData;
  FreeImage(Image);
  Image = New;
  Image.UserData = userData;
  InitImage(New);
}

}  // namespace

// Converts Image in place when either format is special: decode to the nearest standard format,
// convert, fit the size, then encode, skipping steps that don't apply. A special pair such as DXT1
// to DXT5 passes through both decoder and encoder. On that path a failed step raises and leaves
// Image as it was; with two standard formats the conversion works on Image directly.
void ConvertSpecial(TImageData& Image, const TFormatDescriptor& SrcInfo, const TFormatDescriptor& DstInfo) {
  if (SrcInfo.Format == DstInfo.Format) return;
  if (!SrcInfo.IsSpecial && !DstInfo.IsSpecial) {
    ConvertOrRaise(Image, DstInfo.Format);
    return;
  }
  // Image stays untouched until the result is complete.
  TImageData work, result;
  // Both are initialised before the try block, because the handler frees them whichever step
  // failed.
  InitImage(work);
  InitImage(result);
  try {
    // Points to the image holding the current pixels: Image itself until a step has to decode or
    // change it, work afterwards.
    const TImageData* source = &Image;
    if (SrcInfo.IsSpecial) {
      Decode(Image, SrcInfo, work);
      source = &work;
      if (!DstInfo.IsSpecial) {
        if (work.Format != DstInfo.Format) ConvertOrRaise(work, DstInfo.Format);
        Install(Image, work);
        return;
      }
    }
    // Clone Image only when it has to change before encoding.
    if (source->Format != DstInfo.SpecialNearestFormat) {
      if (source == &Image) {
        CloneOrRaise(Image, work);
        source = &work;
      }
      ConvertOrRaise(work, DstInfo.SpecialNearestFormat);
    }
    int32_t width = source->Width, height = source->Height;
    // Can adjust width and height to what the format accepts; a difference from the source
    // triggers the resize below.
    DstInfo.CheckDimensions(DstInfo.Format, width, height);
    if (width != source->Width || height != source->Height) {
      // When encoding straight from Image there is no copy yet, and ResizeImage changes its
      // argument. After this step source and work are the same image.
      if (source == &Image) {
        CloneOrRaise(Image, work);
        source = &work;
      }
      // Scaled, not padded, so the picture fills the whole block grid.
      if (!ResizeImage(work, width, height, FilterNearest))
        throw EImagingError(FormatStr("Cannot resize image to %dx%d.", width, height));
    }
    NewImageOrRaise(width, height, DstInfo.Format, result);
    Encode(*source, DstInfo, result);
    // source may point at work, so work can be freed only after Encode has read it.
    FreeImage(work);
    Install(Image, result);
  } catch (...) {
    FreeImage(work);
    FreeImage(result);
    throw;
  }
}
