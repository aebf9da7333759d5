// Whole-image pixel-format conversion, flipping, mirroring, channel swaps and
// the raw rectangle operations.
#include "engine/conversion.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "engine/engine_options.h"
#include "engine/errors.h"
#include "engine/memory.h"
#include "engine/pixel_access.h"
#include "engine/resampling.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Picks the conversion routine. ConvertPixels pairs the source's kind with the destination's, and
// each pair travels through one common form: 16-bit channels, a 16-bit gray with a separate alpha,
// or float channels.
enum class Kind { Indexed, Gray, Float, Channel };

// The order of the tests decides formats that have more than one of these properties. A gray
// format counts as Gray even if it is also floating point, so it goes through the gray pixel
// accessors.
Kind KindOf(const TFormatDescriptor& d) {
  if (d.IsIndexed) return Kind::Indexed;
  if (d.HasGrayChannel) return Kind::Gray;
  if (d.IsFloatingPoint) return Kind::Float;
  return Kind::Channel;
}

// Frees a block from AllocZeroed/AllocRaw unless it was handed over.
struct BlockGuard {
  // Owns the block until Release() sets it to null. After that the destructor frees a null
  // pointer, and the new holder must free the block.
  void* P = nullptr;
  BlockGuard() = default;
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;
  ~BlockGuard() { FreeBlock(P); }
  void* Release() { return std::exchange(P, nullptr); }
};

// A temporary image that is freed on every way out.
struct TempImage {
  // Initialised before use and freed in the destructor, so an exception from CloneImage or
  // ConvertToFormat while it is being filled does not leak the pixels.
  TImageData Img;
  TempImage() { InitImage(Img); }
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;
  ~TempImage() { FreeImage(Img); }
};

// The direct byte paths index these formats by offset: blue at 0, green at 1, red at 2. A format
// with another byte order must not be added here.
inline bool Is3Or4ByteColor(const TFormatDescriptor& d) {
  return d.Format == ifR8G8B8 || d.Format == ifA8R8G8B8 || d.Format == ifX8R8G8B8;
}
inline bool Is4ByteColor(TImageFormat f) { return f == ifA8R8G8B8 || f == ifX8R8G8B8; }

// Puts the gray value in the top word, which the gray routines read back as g.A. 0x1234 becomes
// Color 0x1234000000000000. The real alpha therefore has to travel beside it as a separate
// argument.
inline TPixel64 Gray64Of(uint16_t Gray16) {
  TPixel64 g;
  g.Color = uint64_t(Gray16) << 48;
  return g;
}

// ---------------------------------------------------------------------------
// Direct byte paths between the 8-bit colour and gray formats

#if defined(__x86_64__) || defined(__i386__)
// One byte shuffle moves four pixels between the 3- and 4-byte layouts; this
// keeps the two conversions at memory speed. Returns the pixels done.
bool HasSsse3() {
  // The CPU is asked once; the static keeps the answer for the later calls.
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// f must already sit in the top byte. The shuffle writes 0 wherever its index is -1, so OR can
// drop f into the fourth byte of each pixel. The caller has to finish from the returned index:
// with n = 10 the loop runs at i = 0 and 4 and returns 8.
__attribute__((target("ssse3"))) size_t Rgb24ToXrgb32Ssse3(const uint8_t* s, uint8_t* d, size_t n, uint32_t f) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i fourth = _mm_set1_epi32(int32_t(f));
  size_t i = 0;
  // A load at pixel i covers bytes 3i to 3i + 15, which needs six whole pixels (18 bytes) left
  // although only four are used. With five left (15 bytes) it would read one byte too far.
  for (; i + 6 <= n; i += 4) {  // each 16-byte load must end inside the source
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), _mm_or_si128(_mm_shuffle_epi8(v, spread), fourth));
  }
  return i;
}

// Packs four pixels into the low 12 bytes of each store and zeroes the upper 4. After the last
// step at least two pixels (6 bytes) remain, so those zeros fall on bytes the caller's remaining
// loops still have to write.
__attribute__((target("ssse3"))) size_t Xrgb32ToRgb24Ssse3(const uint8_t* s, uint8_t* d, size_t n) {
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 6 <= n; i += 4) {  // each 16-byte store must end inside the destination; the next overwrites its tail
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * i), _mm_shuffle_epi8(v, pack));
  }
  return i;
}
#endif

// Portable form: four pixels per step through three 32-bit words.
void Rgb24ToXrgb32(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n, uint32_t fourth) {
  // Moves the fill value to the highest byte of a little-endian word, the one at offset 3 of the
  // stored pixel.
  const uint32_t f = fourth << 24;
  size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
  // The vector loop stops short of the end and hands over its index; the two loops below go on
  // from there, and do all the work when SSSE3 is absent.
  if (HasSsse3()) i = Rgb24ToXrgb32Ssse3(s, d, n, f);
#endif
  for (; i + 4 <= n; i += 4) {
    const uint8_t* p = s + 3 * i;
    // Twelve bytes hold four pixels that straddle the words: a has pixel 0 and the blue of pixel
    // 1, b the rest of pixel 1 with blue and green of pixel 2, c the red of pixel 2 and all of
    // pixel 3.
    const uint32_t a = Load<uint32_t>(p), b = Load<uint32_t>(p + 4), c = Load<uint32_t>(p + 8);
    uint8_t* q = d + 4 * i;
    Store<uint32_t>(q, (a & 0xFFFFFFu) | f);
    Store<uint32_t>(q + 4, (((a >> 24) | (b << 8)) & 0xFFFFFFu) | f);
    Store<uint32_t>(q + 8, (((b >> 16) | (c << 16)) & 0xFFFFFFu) | f);
    // The shift already clears the top byte, so no mask is needed before f is put there.
    Store<uint32_t>(q + 12, (c >> 8) | f);
  }
  // The last one to three pixels are read byte by byte, because three full words would run past
  // the end of the source.
  for (; i < n; ++i)
    Store<uint32_t>(d + 4 * i, uint32_t(s[3 * i]) | uint32_t(s[3 * i + 1]) << 8 | uint32_t(s[3 * i + 2]) << 16 | f);
}

void Xrgb32ToRgb24(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (HasSsse3()) i = Xrgb32ToRgb24Ssse3(s, d, n);
#endif
  for (; i + 4 <= n; i += 4) {
    const uint8_t* p = s + 4 * i;
    // The fourth byte of each source word is dropped by the masks and shifts below, so alpha does
    // not reach the 24-bit result.
    const uint32_t a = Load<uint32_t>(p), b = Load<uint32_t>(p + 4), c = Load<uint32_t>(p + 8),
                   e = Load<uint32_t>(p + 12);
    uint8_t* q = d + 3 * i;
    // Each output word is filled up from the next pixel: pixel 0 with the blue of pixel 1, then
    // its green and red with blue and green of pixel 2, then the red of pixel 2 with pixel 3. The
    // shift by 8 pushes the fourth byte of e out.
    Store<uint32_t>(q, (a & 0xFFFFFFu) | (b << 24));
    Store<uint32_t>(q + 4, ((b >> 8) & 0xFFFFu) | (c << 16));
    Store<uint32_t>(q + 8, ((c >> 16) & 0xFFu) | (e << 8));
  }
  for (; i < n; ++i) {
    d[3 * i] = s[4 * i];
    d[3 * i + 1] = s[4 * i + 1];
    d[3 * i + 2] = s[4 * i + 2];
  }
}

void Xrgb32ToXrgb32(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n, uint32_t fourth) {
  const uint32_t f = fourth << 24;
  for (size_t i = 0; i < n; ++i) Store<uint32_t>(d + 4 * i, (Load<uint32_t>(s + 4 * i) & 0xFFFFFFu) | f);
}

// Goes through GrayOf32, the function IndexedPixel also uses for palette colours, so a colour gets
// the same 8-bit gray from a pixel as from a palette entry.
inline uint8_t GrayOfBgr(uint8_t B, uint8_t G, uint8_t R) {
  TPixel32 c;
  c.B = B;
  c.G = G;
  c.R = R;
  c.A = 255;
  return GrayOf32(c);
}

// Bpp is only the step between pixels (3 or 4). The fourth byte, if there is one, is not read.
template <size_t Bpp>
void ColorToGray8(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = s + Bpp * i;
    d[i] = GrayOfBgr(p[0], p[1], p[2]);
  }
}

// Keeps the high byte without rounding: 0x12FF gives 0x12.
void Gray16ToGray8(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(Load<uint16_t>(s + 2 * i) >> 8);
}

// Every pixel of a 1-byte source maps to one fixed destination pixel: look it up.
template <size_t N>
void ExpandByTable(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n, const uint8_t* __restrict table) {
  // The constant N lets the compiler turn memcpy into a few plain moves. The table must hold N
  // bytes for each value that occurs in s, packed without gaps.
  for (size_t i = 0; i < n; ++i) std::memcpy(d + N * i, table + N * size_t(s[i]), N);
}

// Turns the run-time pixel size into a template argument once per run instead of once per pixel. A
// size not listed still works through the slower loop in the default case.
void ExpandByTable(const uint8_t* s, uint8_t* d, size_t n, const uint8_t* table, int32_t bpp) {
  switch (bpp) {
    case 1: ExpandByTable<1>(s, d, n, table); break;
    case 2: ExpandByTable<2>(s, d, n, table); break;
    case 3: ExpandByTable<3>(s, d, n, table); break;
    case 4: ExpandByTable<4>(s, d, n, table); break;
    case 6: ExpandByTable<6>(s, d, n, table); break;
    case 8: ExpandByTable<8>(s, d, n, table); break;
    case 12: ExpandByTable<12>(s, d, n, table); break;
    case 16: ExpandByTable<16>(s, d, n, table); break;
    default:
      for (size_t i = 0; i < n; ++i) std::memcpy(d + size_t(bpp) * i, table + size_t(bpp) * s[i], size_t(bpp));
      break;
  }
}

// ---------------------------------------------------------------------------
// The per-kind routines. Each converts n pixels from s to d; the destination
// starts zeroed, so bytes a format leaves unwritten stay 0.

void ChannelToChannel(const uint8_t* s, uint8_t* d, size_t n, const TFormatDescriptor& src,
                      const TFormatDescriptor& dst) {
  // The direct paths write this into the fourth byte: opaque when the destination has alpha,
  // otherwise 0 for the unused byte.
  const uint32_t fourth = dst.HasAlphaChannel ? 255 : 0;
  if (src.Format == ifR8G8B8 && Is4ByteColor(dst.Format)) return Rgb24ToXrgb32(s, d, n, fourth);
  if (Is4ByteColor(src.Format) && dst.Format == ifR8G8B8) return Xrgb32ToRgb24(s, d, n);
  // Between the two 4-byte layouts the 16-bit route gives the same bytes.
  if (Is4ByteColor(src.Format) && Is4ByteColor(dst.Format)) return Xrgb32ToXrgb32(s, d, n, fourth);
  // All other pairs are widened to 16 bits per channel and narrowed again by the destination's
  // accessor.
  const size_t sb = size_t(src.BytesPerPixel), db = size_t(dst.BytesPerPixel);
  TPixel64 p;
  for (size_t i = 0; i < n; ++i) {
    ChannelGetSrcPixel(s + sb * i, &src, p);
    ChannelSetDstPixel(d + db * i, &dst, p);
  }
}

void ChannelToGray(const uint8_t* s, uint8_t* d, size_t n, const TFormatDescriptor& src,
                   const TFormatDescriptor& dst) {
  // The direct path covers destinations without alpha only; other gray formats take the loop
  // below, which carries p.A along.
  if (dst.Format == ifGray8 && Is3Or4ByteColor(src))
    return src.BytesPerPixel == 3 ? ColorToGray8<3>(s, d, n) : ColorToGray8<4>(s, d, n);
  const size_t sb = size_t(src.BytesPerPixel), db = size_t(dst.BytesPerPixel);
  TPixel64 p;
  for (size_t i = 0; i < n; ++i) {
    ChannelGetSrcPixel(s + sb * i, &src, p);
    // Gray and alpha are separate arguments because Gray64Of uses the alpha word for the gray
    // value.
    GraySetDstPixel(d + db * i, &dst, Gray64Of(GrayOf64(p)), p.A);
  }
}

void ChannelToFloat(const uint8_t* s, uint8_t* d, size_t n, const TFormatDescriptor& src,
                    const TFormatDescriptor& dst) {
  const size_t sb = size_t(src.BytesPerPixel), db = size_t(dst.BytesPerPixel);
  TPixel64 p;
  TColorFPRec c;
  for (size_t i = 0; i < n; ++i) {
    ChannelGetSrcPixel(s + sb * i, &src, p);
    // Maps 0..65535 to 0..1. The same index k is used on both sides, so the two records must keep
    // their channels in the same order.
    for (int k = 0; k < 4; ++k) c.Channels[k] = p.Channels[k] / 65535.0f;
    FloatSetDstPixel(d + db * i, &dst, c);
  }
}

void GrayToChannel(const uint8_t* s, uint8_t* d, size_t n, const TFormatDescriptor& src,
                   const TFormatDescriptor& dst) {
  const size_t sb = size_t(src.BytesPerPixel), db = size_t(dst.BytesPerPixel);
  if (src.Format == ifGray8 && Is3Or4ByteColor(dst)) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t* q = d + db * i;
      q[0] = q[1] = q[2] = s[i];
      // Without alpha the fourth byte is not written here, so it keeps what the destination held;
      // ConvertStandard supplies zeroed memory.
      if (dst.HasAlphaChannel) q[3] = 255;
    }
    return;
  }
  TPixel64 g, p;
  uint16_t a;
  for (size_t i = 0; i < n; ++i) {
    GrayGetSrcPixel(s + sb * i, &src, g, a);
    // g.A is the gray value, not the opacity; the opacity comes back in a.
    p.B = p.G = p.R = g.A;
    p.A = a;
    ChannelSetDstPixel(d + db * i, &dst, p);
  }
}

void GrayToGray(const uint8_t* s, uint8_t* d, size_t n, const TFormatDescriptor& src, const TFormatDescriptor& dst) {
  if (src.Format == ifGray8 && dst.Format == ifGray16) {
    // The value goes into the high byte and the low byte stays 0, so 255 becomes 65280.
    // Gray16ToGray8 takes that high byte again, so 8 to 16 to 8 bits returns the starting value.
    for (size_t i = 0; i < n; ++i) Store<uint16_t>(d + 2 * i, uint16_t(s[i] << 8));
    return;
  }
  if (src.Format == ifGray16 && dst.Format == ifGray8) return Gray16ToGray8(s, d, n);
  const size_t sb = size_t(src.BytesPerPixel), db = size_t(dst.BytesPerPixel);
  TPixel64 g;
  uint16_t a;
  for (size_t i = 0; i < n; ++i) {
    GrayGetSrcPixel(s + sb * i, &src, g, a);
    GraySetDstPixel(d + db * i, &dst, g, a);
  }
}

void GrayToFloat(const uint8_t* s, uint8_t* d, size_t n, const TFormatDescriptor& src, const TFormatDescriptor& dst) {
  const size_t sb = size_t(src.BytesPerPixel), db = size_t(dst.BytesPerPixel);
  TPixel64 g;
  uint16_t a;
  for (size_t i = 0; i < n; ++i) {
    GrayGetSrcPixel(s + sb * i, &src, g, a);
    // MakeColorFP takes alpha first, then red, green and blue, which here are all the gray value.
    const float v = g.A / 65535.0f;
    FloatSetDstPixel(d + db * i, &dst, MakeColorFP(a / 65535.0f, v, v, v));
  }
}

// The gray value itself becomes the index. That is right only with a gray ramp as the palette,
// which ConvertStandard fills in after the pixels are done.
void GrayToIndexed(const uint8_t* s, uint8_t* d, size_t n, const TFormatDescriptor& src) {
  if (src.Format == ifGray8) {
    std::memcpy(d, s, n);
    return;
  }
  // 256 palette entries: the top 8 bits of the 16-bit gray are the index.
  const size_t sb = size_t(src.BytesPerPixel);
  TPixel64 g;
  uint16_t a;
  for (size_t i = 0; i < n; ++i) {
    GrayGetSrcPixel(s + sb * i, &src, g, a);
    d[i] = uint8_t(g.A >> 8);
  }
}

// Both comparisons are false for NaN, so it ends at the last branch. Rewriting this with the tests
// reversed could let NaN through.
inline float Clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }  // NaN gives 0

void FloatToChannel(const uint8_t* s, uint8_t* d, size_t n, const TFormatDescriptor& src,
                    const TFormatDescriptor& dst) {
  const size_t sb = size_t(src.BytesPerPixel), db = size_t(dst.BytesPerPixel);
  TColorFPRec c;
  TPixel64 p;
  for (size_t i = 0; i < n; ++i) {
    FloatGetSrcPixel(s + sb * i, &src, c);
    for (int k = 0; k < 4; ++k) p.Channels[k] = ClampToWord(c.Channels[k]);
    ChannelSetDstPixel(d + db * i, &dst, p);
  }
}

void FloatToGray(const uint8_t* s, uint8_t* d, size_t n, const TFormatDescriptor& src, const TFormatDescriptor& dst) {
  const size_t sb = size_t(src.BytesPerPixel), db = size_t(dst.BytesPerPixel);
  TColorFPRec c;
  for (size_t i = 0; i < n; ++i) {
    FloatGetSrcPixel(s + sb * i, &src, c);
    // Each channel is limited before the weighting, so a red of 4.0 counts as 1.0 and cannot
    // brighten the gray beyond what full red gives.
    const uint16_t gray = ClampToWord(GrayOfFP(Clamp01(c.R), Clamp01(c.G), Clamp01(c.B)));
    GraySetDstPixel(d + db * i, &dst, Gray64Of(gray), ClampToWord(c.A));
  }
}

// No clamping here: values below 0 or above 1 are passed on to the destination's accessor as they
// are.
void FloatToFloat(const uint8_t* s, uint8_t* d, size_t n, const TFormatDescriptor& src, const TFormatDescriptor& dst) {
  const size_t sb = size_t(src.BytesPerPixel), db = size_t(dst.BytesPerPixel);
  TColorFPRec c;
  for (size_t i = 0; i < n; ++i) {
    FloatGetSrcPixel(s + sb * i, &src, c);
    FloatSetDstPixel(d + db * i, &dst, c);
  }
}

// An indexed source pixel in the destination format. Only used to build the
// 256-entry lookup table, so clarity beats speed here.
void IndexedPixel(uint8_t* d, TPixel32 pal, const TFormatDescriptor& dst) {
  switch (KindOf(dst)) {
    case Kind::Channel:
      if (dst.Format == ifR8G8B8 || dst.Format == ifA8R8G8B8) {
        d[0] = pal.B;
        d[1] = pal.G;
        d[2] = pal.R;
        if (dst.Format == ifA8R8G8B8) d[3] = pal.A;
      } else {
        // Shifted, not scaled: 255 comes back as 254 after the division by 257.
        TPixel64 p;
        // 255 << 8 is 65280, and 65280 / 257 is 254 in whole numbers. The gray case below
        // multiplies by 257 instead, which takes 255 to 65535.
        for (int k = 0; k < 4; ++k) p.Channels[k] = uint16_t(pal.Channels[k] << 8);
        ChannelSetDstPixel(d, &dst, p);
      }
      break;
    case Kind::Gray:
      if (dst.Format == ifGray8)
        d[0] = GrayOf32(pal);
      else
        GraySetDstPixel(d, &dst, Gray64Of(uint16_t(257 * GrayOf32(pal))), uint16_t(pal.A << 8));
      break;
    case Kind::Float:
      FloatSetDstPixel(d, &dst, MakeColorFP(pal.A / 255.0f, pal.R / 255.0f, pal.G / 255.0f, pal.B / 255.0f));
      break;
    case Kind::Indexed:
      break;  // indices are copied, never looked up
  }
}

// Converts n pixels between two standard formats whose result depends on the
// pixel alone (everything except quantisation to a palette).
void ConvertPixels(const uint8_t* s, uint8_t* d, size_t n, const TFormatDescriptor& src, const TPixel32* srcPal,
                   const TFormatDescriptor& dst) {
  // Colour or float pixels going to an indexed format are not handled: those branches return
  // without writing. Callers have to keep such pairs away, as ConvertStandard does through
  // ReduceColors and ConvertPixelRun by refusing indexed destinations.
  const Kind sk = KindOf(src), dk = KindOf(dst);
  switch (sk) {
    case Kind::Indexed:
      if (dk == Kind::Indexed) {
        std::memcpy(d, s, n);
      } else {
        const size_t db = size_t(dst.BytesPerPixel);
        // srcPal is read only here, so it may be null for the other kinds of source. It needs an
        // entry for each index that occurs in s.
        for (size_t i = 0; i < n; ++i) IndexedPixel(d + db * i, srcPal[s[i]], dst);
      }
      return;
    case Kind::Gray:
      if (dk == Kind::Channel) return GrayToChannel(s, d, n, src, dst);
      if (dk == Kind::Gray) return GrayToGray(s, d, n, src, dst);
      if (dk == Kind::Float) return GrayToFloat(s, d, n, src, dst);
      return GrayToIndexed(s, d, n, src);
    case Kind::Float:
      if (dk == Kind::Channel) return FloatToChannel(s, d, n, src, dst);
      if (dk == Kind::Gray) return FloatToGray(s, d, n, src, dst);
      if (dk == Kind::Float) return FloatToFloat(s, d, n, src, dst);
      return;
    case Kind::Channel:
      if (dk == Kind::Channel) return ChannelToChannel(s, d, n, src, dst);
      if (dk == Kind::Gray) return ChannelToGray(s, d, n, src, dst);
      if (dk == Kind::Float) return ChannelToFloat(s, d, n, src, dst);
      return;
  }
}

void ConvertStandard(TImageData& Image, const TFormatDescriptor& src, const TFormatDescriptor& dst) {
  // Image.Size is a 32-bit field, so a result above INT32_MAX bytes is refused before anything is
  // allocated. The limit also keeps the pixel count within the int32_t that ReduceColors is given.
  const int64_t bytes = CheckedImageBytes(Image.Width, Image.Height, dst.BytesPerPixel);
  if (bytes <= 0 || bytes > INT32_MAX)
    throw EImagingError(FormatStr("Image of %dx%d pixels is too large for format %s.", Image.Width, Image.Height,
                                  dst.Name));
  const size_t n = size_t(Image.Width) * size_t(Image.Height);
  // The new blocks belong to the guards until the conversion is done. If anything throws before
  // that, they are freed and Image still has its old pixels, palette and format.
  BlockGuard bits, pal;
  bits.P = AllocZeroed(size_t(bytes));
  if (dst.PaletteEntries > 0) pal.P = AllocZeroed(size_t(dst.PaletteEntries) * sizeof(TPixel32));
  uint8_t* d = static_cast<uint8_t*>(bits.P);
  TPixel32* dstPal = static_cast<TPixel32*>(pal.P);
  const Kind sk = KindOf(src), dk = KindOf(dst);

  // Needs the whole picture rather than one pixel at a time, since the palette is made from its
  // colours. ReduceColors fills dstPal too, which is why the palette step further down leaves
  // these two kinds out.
  if (dk == Kind::Indexed && (sk == Kind::Channel || sk == Kind::Float)) {
    ReduceColors(Image.Bits, d, int32_t(n), src, dst, dst.PaletteEntries, uint8_t(ColorReductionMask & 0xFF),
                 dstPal);
  } else if (src.Format == ifIndex8 || src.Format == ifGray8) {
    // One source byte fixes the whole destination pixel: convert the 256
    // possible values once and expand through that table.
    uint8_t ramp[256];
    for (int v = 0; v < 256; ++v) ramp[v] = uint8_t(v);
    // 16 bytes is the largest pixel size the table has room for. Entries are packed at the
    // destination's own size: gray 128 going to a 3-byte format is at bytes 384 to 386.
    uint8_t table[256 * 16] = {};
    ConvertPixels(ramp, table, 256, src, Image.Palette, dst);
    ExpandByTable(Image.Bits, d, n, table, dst.BytesPerPixel);
  } else {
    ConvertPixels(Image.Bits, d, n, src, Image.Palette, dst);
  }

  // Indexed sources bring their colours along, cut to the smaller of the two palettes; entries
  // beyond that stay zero from AllocZeroed. Gray sources get the ramp that matches the indices
  // written by GrayToIndexed.
  if (dstPal) {
    if (sk == Kind::Indexed)
      std::memcpy(dstPal, Image.Palette, size_t(std::min(src.PaletteEntries, dst.PaletteEntries)) * sizeof(TPixel32));
    else if (sk == Kind::Gray)
      FillGrayscalePalette(dstPal, dst.PaletteEntries);
  }

  // The old blocks may go only now, because the pixels and the palette were read up to this point.
  // Nothing from here on throws, so Image cannot be left half changed.
  FreeBlock(Image.Bits);
  FreeBlock(Image.Palette);
  Image.Bits = static_cast<uint8_t*>(bits.Release());
  // Null when the destination has no palette, so no palette of the old format stays behind.
  Image.Palette = static_cast<TPixel32*>(pal.Release());
  Image.Size = int32_t(bytes);
  Image.Format = dst.Format;
}

// Runs Work on the image in ifA8R8G8B8 when its format is special, converting
// it back afterwards; otherwise runs it directly.
template <typename F>
void WithStandardFormat(TImageData& Image, F Work) {
  // Callers run TestImage first; the descriptor is used without a null check.
  const TFormatDescriptor* d = FindDescriptor(Image.Format);
  if (!d->IsSpecial) {
    Work(Image);
    return;
  }
  // Saved before the first conversion, which overwrites Image.Format. Special formats therefore
  // pass through two conversions around Work, and Work sees ifA8R8G8B8 pixels.
  const TImageFormat original = Image.Format;
  ConvertToFormat(Image, ifA8R8G8B8);
  Work(Image);
  ConvertToFormat(Image, original);
}

// Swaps whole pixels from both ends towards the middle. With width 5 it exchanges 0 with 4 and 1
// with 3, and pixel 2 stays. Rows are taken as tightly packed, without padding.
template <size_t N>
void MirrorRows(uint8_t* bits, int32_t width, int32_t height) {
  struct Px {
    uint8_t b[N];
  };
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = bits + int64_t(y) * width * int64_t(N);
    for (int32_t l = 0, r = width - 1; l < r; ++l, --r) {
      Px a, b;
      std::memcpy(&a, row + size_t(l) * N, N);
      std::memcpy(&b, row + size_t(r) * N, N);
      std::memcpy(row + size_t(l) * N, &b, N);
      std::memcpy(row + size_t(r) * N, &a, N);
    }
  }
}

// Exchanges bytes (or words) at offsets o1 and o2 of every pixel.
template <typename T>
void SwapFields(uint8_t* bits, size_t n, size_t bpp, size_t o1, size_t o2) {
  // Both fields are read before either is written; bpp is the step between pixels and may be
  // larger than the two fields together.
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = bits + bpp * i;
    const T a = Load<T>(p + o1), b = Load<T>(p + o2);
    Store<T>(p + o1, b);
    Store<T>(p + o2, a);
  }
}

void SwapStandardChannels(TImageData& Image, int32_t C1, int32_t C2) {
  const TFormatDescriptor& d = *FindDescriptor(Image.Format);
  const size_t n = size_t(Image.Width) * size_t(Image.Height);
  const size_t bpp = size_t(d.BytesPerPixel);
  const bool hasAlphaArg = C1 == ChannelAlpha || C2 == ChannelAlpha;
  if (d.IsIndexed) {
    // The pixels hold indices, so changing the palette entries recolours the picture and the pixel
    // data stays as it is.
    SwapPaletteChannels(Image.Palette, d.PaletteEntries, C1, C2);
  } else if (d.Format == ifA8R8G8B8 || (!hasAlphaArg && (d.Format == ifR8G8B8 || d.Format == ifX8R8G8B8))) {
    // The channel numbers serve directly as byte offsets. A 3-byte pixel has no offset 3, where a
    // swap would hit the next pixel's blue, so requests involving alpha on formats without it go
    // to the general loop at the end.
    SwapFields<uint8_t>(Image.Bits, n, bpp, size_t(C1), size_t(C2));
  } else if (d.IsFloatingPoint) {
    TColorFPRec c;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* p = Image.Bits + bpp * i;
      FloatGetSrcPixel(p, &d, c);
      std::swap(c.Channels[C1], c.Channels[C2]);
      FloatSetDstPixel(p, &d, c);
    }
  } else if (d.HasGrayChannel) {
    // Red, green and blue are all the gray value: only a swap with alpha changes anything.
    if (d.HasAlphaChannel && hasAlphaArg) {
      // Two bytes per pixel means one byte of gray and one of alpha. Otherwise both are 16-bit
      // words, at offsets 0 and 2.
      if (d.BytesPerPixel == 2)
        SwapFields<uint8_t>(Image.Bits, n, bpp, 0, 1);
      else
        SwapFields<uint16_t>(Image.Bits, n, bpp, 0, 2);
    }
  } else {
    TPixel64 p;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* q = Image.Bits + bpp * i;
      ChannelGetSrcPixel(q, &d, p);
      std::swap(p.Channels[C1], p.Channels[C2]);
      ChannelSetDstPixel(q, &d, p);
    }
  }
}

// Clips X, Y, Width, Height to the image; false when nothing is left.
bool ClipToImage(const TImageData& Image, int32_t& X, int32_t& Y, int32_t& Width, int32_t& Height) {
  // Worked out in 64 bits so that large positions and sizes cannot overflow.
  int64_t x = X, y = Y, w = Width, h = Height;
  // A start left of the image shortens the rectangle by the part cut off: X = -3 with Width = 10
  // becomes X = 0 with Width = 7, before the right edge is checked.
  if (x < 0) {
    w += x;
    x = 0;
  }
  if (y < 0) {
    h += y;
    y = 0;
  }
  w = std::min<int64_t>(w, Image.Width - x);
  h = std::min<int64_t>(h, Image.Height - y);
  // The caller's variables are written only after this test, so they keep their values when the
  // result is false.
  if (w <= 0 || h <= 0) return false;
  X = int32_t(x);
  Y = int32_t(y);
  Width = int32_t(w);
  Height = int32_t(h);
  return true;
}

// Compares raw bytes of the whole pixel. Alpha, or the unused fourth byte, has to match too, and
// float pixels match by bit pattern, so 0.0 and -0.0 differ.
template <size_t N>
void ReplaceInRow(uint8_t* row, int32_t width, const uint8_t* oldPx, const uint8_t* newPx) {
  for (int32_t x = 0; x < width; ++x) {
    uint8_t* p = row + size_t(x) * N;
    if (std::memcmp(p, oldPx, N) == 0) std::memcpy(p, newPx, N);
  }
}

void ReplaceInRow(uint8_t* row, int32_t width, size_t bpp, const uint8_t* oldPx, const uint8_t* newPx) {
  switch (bpp) {
    case 1: return ReplaceInRow<1>(row, width, oldPx, newPx);
    case 2: return ReplaceInRow<2>(row, width, oldPx, newPx);
    case 3: return ReplaceInRow<3>(row, width, oldPx, newPx);
    case 4: return ReplaceInRow<4>(row, width, oldPx, newPx);
    case 6: return ReplaceInRow<6>(row, width, oldPx, newPx);
    case 8: return ReplaceInRow<8>(row, width, oldPx, newPx);
    case 12: return ReplaceInRow<12>(row, width, oldPx, newPx);
    case 16: return ReplaceInRow<16>(row, width, oldPx, newPx);
    default:
      for (int32_t x = 0; x < width; ++x) {
        uint8_t* p = row + size_t(x) * bpp;
        if (std::memcmp(p, oldPx, bpp) == 0) std::memcpy(p, newPx, bpp);
      }
  }
}

// Small direct-mapped memo of colour -> nearest palette index; neighbouring
// pixels repeat colours, and the palette search is 256 entries long.
class NearestColorCache {
 public:
  // Keeps the pointer and not a copy, so the palette must outlive the cache and stay unchanged
  // while it is used. The table has 4096 slots inside the object itself, which puts it on the
  // stack of a function that declares one locally.
  NearestColorCache(const TPixel32* Palette, int32_t Count) : FPalette(Palette), FCount(Count) {
    for (Slot& s : FSlots) s.Valid = false;
  }
  uint8_t Find(TPixel32 c) {
    // The product wraps at 32 bits and its top 12 bits pick one of 4096 slots. Colour 1, for
    // example, lands in slot 2531.
    Slot& s = FSlots[(c.Color * 2654435761u) >> (32 - Bits)];
    // Different colours can share a slot, so the full colour is compared and a mismatch replaces
    // the entry. A collision costs another search but cannot return the wrong index. Valid is
    // needed because 0 is a possible colour.
    if (!s.Valid || s.Color != c.Color) {
      const int32_t i = FindNearestColor(FPalette, FCount, c);
      s.Color = c.Color;
      // A negative search result is stored as index 0, so Find returns a usable byte in that case
      // as well.
      s.Index = uint8_t(i < 0 ? 0 : i);
      s.Valid = true;
    }
    return s.Index;
  }

 private:
  static constexpr int Bits = 12;
  struct Slot {
    uint32_t Color;
    uint8_t Index;
    bool Valid;
  };
  const TPixel32* FPalette;
  int32_t FCount;
  Slot FSlots[1 << Bits];
};

}  // namespace

// Converts loose pixels without a TImageData. Both buffers must have room for Count pixels in
// their formats, since nothing here can check that. Indexed destinations are refused because their
// palette depends on the whole picture. On false, Dst has not been written.
bool ConvertPixelRun(const uint8_t* Src, TImageFormat SrcFormat, const TPixel32* SrcPalette, uint8_t* Dst,
                     TImageFormat DstFormat, size_t Count) {
  const TFormatDescriptor* src = FindDescriptor(SrcFormat);
  const TFormatDescriptor* dst = FindDescriptor(DstFormat);
  if (!src || !dst || src->IsSpecial || dst->IsSpecial || dst->IsIndexed) return false;
  if (src->IsIndexed && !SrcPalette) return false;
  ConvertPixels(Src, Dst, Count, *src, SrcPalette, *dst);
  return true;
}

bool ConvertToFormat(TImageData& Image, TImageFormat DestFormat) {
  if (!TestImage(Image)) return false;
  if (DestFormat == ifDefault) DestFormat = ifA8R8G8B8;
  const TFormatDescriptor* dst = FindDescriptor(DestFormat);
  if (!dst) return false;
  const TFormatDescriptor* src = FindDescriptor(Image.Format);
  // Nothing to do, and pixels and palette stay exactly as they are.
  if (src->Format == dst->Format) return true;
  try {
    // The two formats name each other as the red/blue swapped form, so exchanging the channels in
    // place is enough and no new block is needed. The swap has to run while Image.Format still
    // names the old layout; only then is the format changed.
    if (src->RBSwapFormat == dst->Format && dst->RBSwapFormat == src->Format) {
      SwapChannels(Image, ChannelRed, ChannelBlue);
      Image.Format = dst->Format;
    } else if (src->IsSpecial || dst->IsSpecial) {
      ConvertSpecial(Image, *src, *dst);
    } else {
      ConvertStandard(Image, *src, *dst);
    }
  } catch (...) {
    ReraiseImaging(FormatStr("Error while converting image to format \"%s\". %s", dst->Name,
                             DescribeImage(Image).c_str()));
  }
  return true;
}

bool FlipImage(TImageData& Image) {
  if (!TestImage(Image)) return false;
  try {
    WithStandardFormat(Image, [](TImageData& img) {
      // Rows are packed, so the size divided by the height gives one row. The pair loop meets in
      // the middle: with 5 rows it swaps 0 with 4 and 1 with 3.
      const size_t rowBytes = size_t(img.Size) / size_t(img.Height);
      for (int32_t top = 0, bottom = img.Height - 1; top < bottom; ++top, --bottom)
        std::swap_ranges(img.Bits + size_t(top) * rowBytes, img.Bits + size_t(top + 1) * rowBytes,
                         img.Bits + size_t(bottom) * rowBytes);
    });
  } catch (...) {
    ReraiseImaging(FormatStr("Error while flipping image. %s", DescribeImage(Image).c_str()));
  }
  return true;
}

bool MirrorImage(TImageData& Image) {
  if (!TestImage(Image)) return false;
  try {
    WithStandardFormat(Image, [](TImageData& img) {
      // Only the pixel size matters for mirroring, so formats of equal size share one instance of
      // MirrorRows.
      switch (FindDescriptor(img.Format)->BytesPerPixel) {
        case 1: MirrorRows<1>(img.Bits, img.Width, img.Height); break;
        case 2: MirrorRows<2>(img.Bits, img.Width, img.Height); break;
        case 3: MirrorRows<3>(img.Bits, img.Width, img.Height); break;
        case 4: MirrorRows<4>(img.Bits, img.Width, img.Height); break;
        case 6: MirrorRows<6>(img.Bits, img.Width, img.Height); break;
        case 8: MirrorRows<8>(img.Bits, img.Width, img.Height); break;
        case 12: MirrorRows<12>(img.Bits, img.Width, img.Height); break;
        case 16: MirrorRows<16>(img.Bits, img.Width, img.Height); break;
        default: break;
      }
    });
  } catch (...) {
    ReraiseImaging(FormatStr("Error while mirroring image. %s", DescribeImage(Image).c_str()));
  }
  return true;
}

bool SwapChannels(TImageData& Image, int32_t Channel1, int32_t Channel2) {
  if (!TestImage(Image)) return false;
  // Checked before the equality test, so a pair of equal but invalid numbers gives false. Later
  // code uses the numbers as array indices and byte offsets without checking again.
  if (Channel1 < 0 || Channel1 > 3 || Channel2 < 0 || Channel2 > 3) return false;
  if (Channel1 == Channel2) return true;
  try {
    WithStandardFormat(Image, [&](TImageData& img) { SwapStandardChannels(img, Channel1, Channel2); });
  } catch (...) {
    ReraiseImaging(FormatStr("Error while swapping channels of image. %s", DescribeImage(Image).c_str()));
  }
  return true;
}

bool CopyRect(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t Width, int32_t Height, TImageData& Dst,
              int32_t DstX, int32_t DstY) {
  if (!TestImage(Src) || !TestImage(Dst)) return false;
  try {
    // Positions and size are adjusted to fit both pictures. When nothing is left the call counts
    // as done, and Dst is not touched.
    ClipCopyRect(SrcX, SrcY, Width, Height, DstX, DstY, Src.Width, Src.Height, Rect(0, 0, Dst.Width, Dst.Height));
    if (Width <= 0 || Height <= 0) return true;
    WithStandardFormat(Dst, [&](TImageData& dst) {
      TempImage converted;
      const TImageData* from = &Src;
      // Compared inside the callback, when a special Dst is already in ifA8R8G8B8. Src is const,
      // so a differing format is converted in a temporary clone.
      if (Src.Format != dst.Format) {
        CloneImage(Src, converted.Img);
        ConvertToFormat(converted.Img, dst.Format);
        from = &converted.Img;
      }
      const int64_t bpp = FindDescriptor(dst.Format)->BytesPerPixel;
      const size_t rowBytes = size_t(Width) * size_t(bpp);
      // Copying within one image: walk the rows so an overlapping source row
      // is read before it is overwritten.
      const bool upwards = from->Bits == dst.Bits && DstY > SrcY;
      for (int32_t i = 0; i < Height; ++i) {
        const int32_t row = upwards ? Height - 1 - i : i;
        const uint8_t* s = from->Bits + ((int64_t(SrcY) + row) * from->Width + SrcX) * bpp;
        uint8_t* d = dst.Bits + ((int64_t(DstY) + row) * dst.Width + DstX) * bpp;
        std::memmove(d, s, rowBytes);
      }
    });
  } catch (...) {
    ReraiseImaging(FormatStr("Error while copying rect from image %s to image %s.", DescribeImage(Src).c_str(),
                             DescribeImage(Dst).c_str()));
  }
  return true;
}

bool FillRect(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height, const void* FillPixel) {
  if (!TestImage(Image) || FillPixel == nullptr) return false;
  // ClipToImage changes the parameters, so the requested rectangle is kept for the error message.
  const int32_t x0 = X, y0 = Y, w0 = Width, h0 = Height;
  try {
    const TFormatDescriptor& d = *FindDescriptor(Image.Format);
    // Special formats and rectangles wholly outside the picture are left alone and still count as
    // success.
    if (d.IsSpecial || !ClipToImage(Image, X, Y, Width, Height)) return true;
    const size_t bpp = size_t(d.BytesPerPixel), rowBytes = size_t(Width) * bpp;
    uint8_t* first = Image.Bits + (int64_t(Y) * Image.Width + X) * int64_t(bpp);
    // FillPixel must hold one pixel in the image's own format. Only the first row is built pixel
    // by pixel; the others are copied from it as whole rows.
    for (int32_t x = 0; x < Width; ++x) std::memcpy(first + size_t(x) * bpp, FillPixel, bpp);
    for (int32_t y = 1; y < Height; ++y)
      std::memcpy(first + size_t(y) * size_t(Image.Width) * bpp, first, rowBytes);
  } catch (...) {
    ReraiseImaging(
        FormatStr("Error while filling rectangle X:%d Y:%d W:%d H:%d in image %s", x0, y0, w0, h0,
                  DescribeImage(Image).c_str()));
  }
  return true;
}

bool ReplaceColor(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height, const void* OldPixel,
                  const void* NewPixel) {
  if (!TestImage(Image) || OldPixel == nullptr || NewPixel == nullptr) return false;
  const int32_t x0 = X, y0 = Y, w0 = Width, h0 = Height;
  try {
    const TFormatDescriptor& d = *FindDescriptor(Image.Format);
    if (d.IsSpecial || !ClipToImage(Image, X, Y, Width, Height)) return true;
    const size_t bpp = size_t(d.BytesPerPixel);
    // Local copies: the pixels may point into the image itself.
    uint8_t oldPx[16], newPx[16];
    std::memcpy(oldPx, OldPixel, bpp);
    std::memcpy(newPx, NewPixel, bpp);
    for (int32_t y = 0; y < Height; ++y)
      ReplaceInRow(Image.Bits + ((int64_t(Y) + y) * Image.Width + X) * int64_t(bpp), Width, bpp, oldPx, newPx);
  } catch (...) {
    ReraiseImaging(FormatStr("Error while replacing colors in rectangle X:%d Y:%d W:%d H:%d of image %s", x0, y0, w0,
                             h0, DescribeImage(Image).c_str()));
  }
  return true;
}

bool MapImageToPalette(TImageData& Image, const TPixel32* Palette, int32_t Count) {
  if (!TestImage(Image) || (Palette == nullptr && Count > 0)) return false;
  try {
    TempImage argb;
    // Works on a clone, so the picture's own pixels stay untouched until the index data is
    // complete.
    CloneImage(Image, argb.Img);
    ConvertToFormat(argb.Img, ifA8R8G8B8);
    // Counts outside 0..256 are cut to that range, because an index is one byte: 300 entries
    // become 256.
    const int32_t entries = std::clamp(Count, 0, 256);
    const size_t n = size_t(argb.Img.Width) * size_t(argb.Img.Height);
    BlockGuard bits, pal;
    // Need not be zeroed, since the loop below writes each of the n bytes.
    bits.P = AllocRaw(n);
    // An ifIndex8 picture gets all 256 entries even for a shorter palette. The rest stay zero, and
    // the cache is told only about the given entries, so the padding is not searched.
    pal.P = AllocZeroed(256 * sizeof(TPixel32));
    TPixel32* newPal = static_cast<TPixel32*>(pal.P);
    // Copied before the old palette is freed further down, so Palette may be the image's own.
    if (entries > 0) std::memcpy(newPal, Palette, size_t(entries) * sizeof(TPixel32));
    uint8_t* d = static_cast<uint8_t*>(bits.P);
    NearestColorCache cache(newPal, entries);
    for (size_t i = 0; i < n; ++i) d[i] = cache.Find(Load<TPixel32>(argb.Img.Bits + 4 * i));
    FreeBlock(Image.Bits);
    FreeBlock(Image.Palette);
    Image.Width = argb.Img.Width;
    Image.Height = argb.Img.Height;
    Image.Format = ifIndex8;
    Image.Size = int32_t(n);
    Image.Bits = static_cast<uint8_t*>(bits.Release());
    Image.Palette = static_cast<TPixel32*>(pal.Release());
  } catch (...) {
    ReraiseImaging(FormatStr("Error while mapping image %s to palette.", DescribeImage(Image).c_str()));
  }
  return true;
}

void TranslatePixel(const void* Src, void* Dst, TImageFormat SrcFormat, TImageFormat DstFormat,
                    const TPixel32* SrcPalette, const TPixel32* DstPalette) {
  const TFormatDescriptor* s = FindDescriptor(SrcFormat);
  const TFormatDescriptor* d = FindDescriptor(DstFormat);
  // Formats or pointers that cannot be used make the call return silently, with Dst unchanged.
  if (!s || !d || s->IsSpecial || d->IsSpecial || Src == nullptr || Dst == nullptr) return;
  if ((s->IsIndexed && SrcPalette == nullptr) || (d->IsIndexed && DstPalette == nullptr)) return;
  // The pixel goes through a float colour using the accessors in the two descriptors, so any pair
  // of non-special formats works. A palette is required only on a side that is indexed.
  const TColorFPRec c = s->GetPixelFP(static_cast<const uint8_t*>(Src), s, SrcPalette);
  d->SetPixelFP(static_cast<uint8_t*>(Dst), d, DstPalette, c);
}
