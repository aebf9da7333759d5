#include "engine/canvas.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "engine/canvas_internal.h"
#include "engine/containers.h"
#include "engine/conversion.h"
#include "engine/memory.h"

namespace {

// ---------------------------------------------------------------------------
// Rectangles

// Length of [Low, High); false when empty or longer than 32 bits can hold.
bool LengthOf(int32_t Low, int32_t High, int32_t& Length) {
  // The subtraction needs 64 bits: Low = -2147483648 with High = 2147483647 gives 4294967295,
  // which is refused, where 32-bit arithmetic would overflow. Length is left alone on failure.
  const int64_t n = int64_t(High) - Low;
  if (n <= 0 || n > INT32_MAX) return false;
  Length = int32_t(n);
  return true;
}

// Right and Bottom are exclusive, so equal edges already mean no pixels, and inverted rectangles
// count as empty too.
bool IsEmpty(const TRect& R) {
  return R.Right <= R.Left || R.Bottom <= R.Top;
}

// Rectangles that do not meet would come out inverted: columns [0, 4) and [6, 9) give Left 6 and
// Right 4. They are turned into the zero rectangle instead.
TRect Intersect(const TRect& A, const TRect& B) {
  TRect r{std::max(A.Left, B.Left), std::max(A.Top, B.Top), std::min(A.Right, B.Right), std::min(A.Bottom, B.Bottom)};
  if (IsEmpty(r)) return TRect{0, 0, 0, 0};
  return r;
}

// Cuts [Pos, Pos + Len) to [Low, High); false when nothing is left.
bool TrimSpan(int32_t& Pos, int32_t& Len, int32_t Low, int32_t High) {
  // For example, Pos = -2 and Len = 5 cut to [0, 10) give p = 0 and e = 3, hence Pos = 0 and Len =
  // 3. The end is formed in 64 bits because Pos + Len may pass the 32-bit range. Both arguments
  // stay unchanged when nothing is left.
  int64_t p = std::max<int64_t>(Pos, Low);
  int64_t e = std::min<int64_t>(int64_t(Pos) + Len, High);
  if (e <= p) return false;
  Pos = int32_t(p);
  Len = int32_t(e - p);
  return true;
}

// The clipped job handed to the pixel loops: origin and size on each side, in pixels. Once a clip
// function has returned true, the sizes are positive and both areas lie within their limits, which
// the loops rely on.
struct TArea {
  int32_t SrcX, SrcY, SrcW, SrcH, DstX, DstY, DstW, DstH;
};

bool ClipStretchArea(int32_t sw, int32_t sh, const TRect& SrcRect, const TImagingCanvas& Dst, const TRect& DstRect,
                     TArea& A) {
  A = TArea{SrcRect.Left, SrcRect.Top, 0, 0, DstRect.Left, DstRect.Top, 0, 0};
  if (!LengthOf(SrcRect.Left, SrcRect.Right, A.SrcW) || !LengthOf(SrcRect.Top, SrcRect.Bottom, A.SrcH) ||
      !LengthOf(DstRect.Left, DstRect.Right, A.DstW) || !LengthOf(DstRect.Top, DstRect.Bottom, A.DstH))
    return false;
  const TRect& clip = Dst.ClipRect();
  if (sw <= 0 || sh <= 0 || IsEmpty(clip)) return false;
  ClipStretchRects(A.SrcX, A.SrcY, A.SrcW, A.SrcH, A.DstX, A.DstY, A.DstW, A.DstH, sw, sh, clip);
  if (A.SrcW <= 0 || A.SrcH <= 0 || A.DstW <= 0 || A.DstH <= 0) return false;
  // The proportional cuts round; a pixel they leave over an edge is trimmed.
  return TrimSpan(A.SrcX, A.SrcW, 0, sw) && TrimSpan(A.SrcY, A.SrcH, 0, sh) &&
         TrimSpan(A.DstX, A.DstW, clip.Left, clip.Right) && TrimSpan(A.DstY, A.DstH, clip.Top, clip.Bottom);
}

bool ClipStretchArea(const TImagingCanvas& Src, const TRect& SrcRect, const TImagingCanvas& Dst, const TRect& DstRect,
                     TArea& A) {
  return ClipStretchArea(Src.SourceWidth(), Src.SourceHeight(), SrcRect, Dst, DstRect, A);
}

// Source and destination share Width and Height (SrcW, SrcH).
bool ClipCopyArea(const TImagingCanvas& Src, const TRect& SrcRect, const TImagingCanvas& Dst, int32_t DestX,
                  int32_t DestY, TArea& A) {
  // The sizes start at zero and are filled from the source rectangle alone; the destination gives
  // only an origin, and its size is copied from the source after clipping.
  A = TArea{SrcRect.Left, SrcRect.Top, 0, 0, DestX, DestY, 0, 0};
  if (!LengthOf(SrcRect.Left, SrcRect.Right, A.SrcW) || !LengthOf(SrcRect.Top, SrcRect.Bottom, A.SrcH)) return false;
  const int32_t sw = Src.SourceWidth(), sh = Src.SourceHeight();
  const TRect& clip = Dst.ClipRect();
  if (sw <= 0 || sh <= 0 || IsEmpty(clip)) return false;
  ClipCopyRect(A.SrcX, A.SrcY, A.SrcW, A.SrcH, A.DstX, A.DstY, sw, sh, clip);
  A.DstW = A.SrcW;
  A.DstH = A.SrcH;
  if (A.SrcW <= 0 || A.SrcH <= 0) return false;
  // Both sides must stay one to one, so anything outside refuses the copy.
  return A.SrcX >= 0 && A.SrcY >= 0 && int64_t(A.SrcX) + A.SrcW <= sw && int64_t(A.SrcY) + A.SrcH <= sh &&
         A.DstX >= clip.Left && A.DstY >= clip.Top && int64_t(A.DstX) + A.DstW <= clip.Right &&
         int64_t(A.DstY) + A.DstH <= clip.Bottom;
}

// ---------------------------------------------------------------------------
// Pixel helpers

uint8_t* PixelAddress(const TImageData& Image, int32_t BytesPerPixel, int32_t X, int32_t Y) {
  // Rows are packed without padding, so the stride is Width pixels. With Width 100 and 4 bytes per
  // pixel, pixel (3, 2) lies at (200 + 3) * 4 = 812. The 64-bit product keeps big images from
  // overflowing; X and Y are not checked here.
  return Image.Bits + (int64_t(Y) * Image.Width + X) * BytesPerPixel;
}

#if defined(__SSE2__)
// Integer AlphaOver on four pixels. Every product of the rule fits 16 bits
// (channel x factor <= 255 x 256, their sum too), so the channels blend in
// 16-bit lanes. The factor's division runs in float: the quotient is below
// 256 and, when not whole, at least 1/512 away from the next integer, far
// more than the float rounding error, so truncating it is exact.
inline __m128i AlphaOver4(__m128i S, __m128i D) {
  const __m128i opaque = _mm_set1_epi32(int32_t(0xFF000000u));
  // The comparison gives all ones or all zeros per pixel, so the result doubles as a select mask
  // further down.
  const __m128i isOpaque = _mm_cmpeq_epi32(_mm_and_si128(S, opaque), opaque);
  if (_mm_movemask_epi8(isOpaque) == 0xFFFF) return S;  // the usual picture: the source replaces
  const __m128i zero = _mm_setzero_si128(), c256 = _mm_set1_epi32(256);
  const __m128i isClear = _mm_cmpeq_epi32(_mm_and_si128(S, opaque), zero);
  const __m128i sa = _mm_srli_epi32(S, 24), da = _mm_srli_epi32(D, 24);
  // At most 256 * 255 = 65280, so the low 16-bit half of each lane holds the whole product and the
  // upper half stays zero.
  const __m128i t = _mm_mullo_epi16(_mm_sub_epi32(c256, sa), da);
  // Lies between 1 and 256, so the division below never meets zero. For source alpha 128 over
  // destination alpha 255: t = 32640, t >> 8 = 127, and m = 127 + 128 + 1 = 256.
  const __m128i m = _mm_add_epi32(_mm_add_epi32(_mm_srli_epi32(t, 8), sa), _mm_set1_epi32(1));
  // The source's share out of 256; it stays below 256 because m is larger than the source alpha.
  // In the example it is 128 * 256 / 256 = 128, leaving 128 for the destination.
  const __m128i fs = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(_mm_slli_epi32(sa, 8)), _mm_cvtepi32_ps(m)));
  const __m128i fd = _mm_sub_epi32(c256, fs);
  // m can reach 256, which would spill out of the alpha byte, hence the cap at 255.
  const __m128i alpha = _mm_slli_epi32(_mm_min_epi16(m, _mm_set1_epi32(255)), 24);
  // Each pixel's factor repeated over its four 16-bit channel lanes.
  const __m128i fs2 = _mm_or_si128(fs, _mm_slli_epi32(fs, 16)), fd2 = _mm_or_si128(fd, _mm_slli_epi32(fd, 16));
  // Pixels 0 and 1; the upper half below does pixels 2 and 3. Unpacking the factors with
  // themselves gives each pixel's factor to its own four channels. The two factors add up to 256,
  // so no channel exceeds 255 after the shift.
  const __m128i lo =
      _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(S, zero), _mm_unpacklo_epi32(fs2, fs2)),
                                   _mm_mullo_epi16(_mm_unpacklo_epi8(D, zero), _mm_unpacklo_epi32(fd2, fd2))),
                     8);
  const __m128i hi =
      _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(S, zero), _mm_unpackhi_epi32(fs2, fs2)),
                                   _mm_mullo_epi16(_mm_unpackhi_epi8(D, zero), _mm_unpackhi_epi32(fd2, fd2))),
                     8);
  // The blend also ran over the alpha channel; that byte is masked out and replaced by the alpha
  // worked out above.
  const __m128i blended = _mm_or_si128(_mm_and_si128(_mm_packus_epi16(lo, hi), _mm_set1_epi32(0x00FFFFFF)), alpha);
  // The two ends as the scalar rule takes them.
  const __m128i r = _mm_or_si128(_mm_and_si128(isOpaque, S), _mm_andnot_si128(isOpaque, blended));
  // Without these selections the ends would drift. A clear source would raise the destination
  // alpha by one through the + 1 in m, and an opaque source would get a factor of 255 and let
  // 1/256 of the destination through.
  return _mm_or_si128(_mm_and_si128(isClear, D), _mm_andnot_si128(isClear, r));
}
#endif

// Integer AlphaOver of a run of source pixels onto a run of destination pixels.
void BlendRowARGB32(const uint32_t* S, uint32_t* D, int32_t Count) {
  int32_t i = 0;
#if defined(__SSE2__)
  // Whole groups of four only: a run of 10 pixels is done as 0 to 3 and 4 to 7 here, and pixels 8
  // and 9 fall to the scalar loop. Loads and stores are unaligned because a run may start at any
  // pixel.
  for (; i + 4 <= Count; i += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(D + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(D + i), AlphaOver4(s, d));
  }
#endif
  for (; i < Count; ++i) D[i] = AlphaOver(TPixel32{S[i]}, TPixel32{D[i]}).Color;
}

// The same, with source pixel i taken from S[Cols[i]]. Next, the row that
// comes after, is fetched into the cache on the way.
void BlendPickedARGB32(const uint32_t* S, const uint32_t* Next, const int32_t* Cols, uint32_t* D, int32_t Count) {
  int32_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= Count; i += 4) {
    // One fetch per group of four pixels. Next must be a readable row even for the last line; the
    // nearest-neighbour stretch passes the last row again there.
    _mm_prefetch(reinterpret_cast<const char*>(Next + Cols[i]), _MM_HINT_T0);
    // _mm_set_epi32 takes the highest lane first, so the indexes run backwards to put pixel i in
    // lane 0.
    const __m128i s =
        _mm_set_epi32(int32_t(S[Cols[i + 3]]), int32_t(S[Cols[i + 2]]), int32_t(S[Cols[i + 1]]), int32_t(S[Cols[i]]));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(D + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(D + i), AlphaOver4(s, d));
  }
#endif
  for (; i < Count; ++i) D[i] = AlphaOver(TPixel32{S[Cols[i]]}, TPixel32{D[i]}).Color;
}

// ---------------------------------------------------------------------------
// Kernel resampler

using v4f = float __attribute__((vector_size(16)));
using v4i = int32_t __attribute__((vector_size(16)));

// H lists the source columns and weights for each output column, V the source rows for each output
// row. Lo and Hi are the first and last source column that H uses, both inclusive; the defaults
// describe an empty range. Rows and Cols count the output lines and columns to draw.
struct TKernelTables {
  TMappingTable H, V;
  int32_t Lo = 0, Hi = -1;
  int32_t Rows = 0, Cols = 0;
};

// Moves contributions that lie outside onto the nearest edge and keeps their weights, so the edge
// pixel stands in for its missing neighbours. With Low = 10, positions 8, 9 and 10 all read pixel
// 10.
void KeepInside(TMappingTable& Table, int32_t Low, int32_t High) {
  for (TPointRec& p : Table.Points) p.Pos = std::clamp(p.Pos, Low, High);
}

bool BuildKernelTables(const TArea& A, int32_t SrcWidth, int32_t SrcHeight, int32_t Filter, TKernelTables& T) {
  const int32_t index = KernelForResizeFilter(Filter);
  if (index < 0 || index >= int32_t(std::size(SamplingKernels))) return false;
  const TSamplingKernel& kernel = SamplingKernels[index];
  BuildContributions(T.H, A.DstX, A.DstX + A.DstW, A.SrcX, A.SrcX + A.SrcW, SrcWidth, kernel.Function, kernel.Radius,
                     false);
  BuildContributions(T.V, A.DstY, A.DstY + A.DstH, A.SrcY, A.SrcY + A.SrcH, SrcHeight, kernel.Function,
                     kernel.Radius, false);
  KeepInside(T.H, A.SrcX, A.SrcX + A.SrcW - 1);
  KeepInside(T.V, A.SrcY, A.SrcY + A.SrcH - 1);
  T.Rows = std::min(T.V.ClusterCount(), A.DstH);
  T.Cols = std::min(T.H.ClusterCount(), A.DstW);
  ContributionRange(T.H, T.Lo, T.Hi);
  return T.Rows > 0 && T.Cols > 0 && T.Hi >= T.Lo;
}

// Works for any pair of formats with float accessors. For each output row it first sums the source
// rows of the vertical cluster into a float line, then sums that line horizontally for each output
// pixel and blends the result over the destination. No intermediate image is kept, so a source row
// is read again for each output row that uses it.
void KernelGeneric(TImagingCanvas& SrcCanvas, TImagingCanvas& DstCanvas, const TArea& A, const TKernelTables& T) {
  const TImageData& src = SrcCanvas.ImageData();
  const TImageData& dst = DstCanvas.ImageData();
  const TFormatDescriptor& sd = SrcCanvas.Descriptor();
  const TFormatDescriptor& dd = DstCanvas.Descriptor();
  // Holds only source columns Lo to Hi, so column x lives at index x - Lo.
  std::vector<TColorFPRec> line(size_t(T.Hi - T.Lo + 1));

  for (int32_t i = 0; i < T.Rows; ++i) {
    for (int32_t x = T.Lo; x <= T.Hi; ++x) {
      TColorFPRec sum{};
      for (const TPointRec* p = T.V.ClusterBegin(i); p != T.V.ClusterEnd(i); ++p) {
        const TColorFPRec c = sd.GetPixelFP(PixelAddress(src, sd.BytesPerPixel, x, p->Pos), &sd, src.Palette);
        sum.B += c.B * p->Weight;
        sum.G += c.G * p->Weight;
        sum.R += c.R * p->Weight;
        sum.A += c.A * p->Weight;
      }
      line[size_t(x - T.Lo)] = sum;
    }
    for (int32_t j = 0; j < T.Cols; ++j) {
      TColorFPRec sum{};
      for (const TPointRec* p = T.H.ClusterBegin(j); p != T.H.ClusterEnd(j); ++p) {
        const TColorFPRec& c = line[size_t(p->Pos - T.Lo)];
        sum.B += c.B * p->Weight;
        sum.G += c.G * p->Weight;
        sum.R += c.R * p->Weight;
        sum.A += c.A * p->Weight;
      }
      uint8_t* dp = PixelAddress(dst, dd.BytesPerPixel, A.DstX + j, A.DstY + i);
      dd.SetPixelFP(dp, &dd, dst.Palette, AlphaOver(sum, dd.GetPixelFP(dp, &dd, dst.Palette)));
    }
  }
}

// Wide vector units where the processor has them. The float loops below run
// the same operations in the same order on every clone (no fused
// multiply-add), so the results do not depend on the clone taken.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ORVALIS_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORVALIS_VECTOR_CLONES
#endif

// Same value as the ifA8R8G8B8 accessor's byte / 255.
ORVALIS_VECTOR_CLONES void BytesToFloats(const uint8_t* __restrict In, float* __restrict Out, size_t Count) {
  for (size_t k = 0; k < Count; ++k) Out[k] = float(In[k]) / 255.0f;
}

// A 24-bit row as the ifA8R8G8B8 accessor would see its 32-bit copy: B, G, R
// as above and an opaque alpha, so no widened copy of the picture is needed.
ORVALIS_VECTOR_CLONES void BgrToFloats(const uint8_t* __restrict In, float* __restrict Out, size_t Pixels) {
  for (size_t k = 0; k < Pixels; ++k, In += 3, Out += 4) {
    Out[0] = float(In[0]) / 255.0f;
    Out[1] = float(In[1]) / 255.0f;
    Out[2] = float(In[2]) / 255.0f;
    Out[3] = 1.0f;
  }
}

// Acc = (First ? 0 : Acc) + R[0] * W[0] + ... + R[G-1] * W[G-1], added left to
// right like the one-contribution-at-a-time sums of the accessor path.
template <int G, bool First>
inline void AccumulateGroup(float* __restrict Acc, const float* const* R, const float* W, size_t Count) {
  // R and W have only G entries. Pointers and weights beyond G repeat entry 0, so nothing past the
  // end is read, and the constexpr tests below drop their terms.
  const float* __restrict r0 = R[0];
  const float* __restrict r1 = R[G > 1 ? 1 : 0];
  const float* __restrict r2 = R[G > 2 ? 2 : 0];
  const float* __restrict r3 = R[G > 3 ? 3 : 0];
  const float w0 = W[0], w1 = W[G > 1 ? 1 : 0], w2 = W[G > 2 ? 2 : 0], w3 = W[G > 3 ? 3 : 0];
  for (size_t k = 0; k < Count; ++k) {
    // First overwrites whatever Acc held, so the caller need not clear it. Two rows with values
    // 0.5 and 1.0 and weights 0.25 and 0.75 give 0 + 0.125 + 0.75 = 0.875.
    float v = First ? 0.0f : Acc[k];
    v += r0[k] * w0;
    if constexpr (G > 1) v += r1[k] * w1;
    if constexpr (G > 2) v += r2[k] * w2;
    if constexpr (G > 3) v += r3[k] * w3;
    Acc[k] = v;
  }
}

// Turns the run-time group size into a template argument, so the inner loop has no branch on it.
// Callers pass 1 to 4.
template <bool First>
inline void AccumulateAny(int G, float* Acc, const float* const* R, const float* W, size_t Count) {
  switch (G) {
    case 4:
      return AccumulateGroup<4, First>(Acc, R, W, Count);
    case 3:
      return AccumulateGroup<3, First>(Acc, R, W, Count);
    case 2:
      return AccumulateGroup<2, First>(Acc, R, W, Count);
    default:
      return AccumulateGroup<1, First>(Acc, R, W, Count);
  }
}

// Takes the rows in groups of up to four, so that Acc is loaded and stored once per group rather
// than once per row. Six rows make a group of four that starts the sums and a group of two that
// adds to them.
ORVALIS_VECTOR_CLONES void AccumulateRows(float* Acc, const float* const* Rows, const float* Weights, int Count,
                                          size_t Floats) {
  // No group would run for an empty cluster, and Acc would keep the sums of the previous output
  // row.
  if (Count <= 0) {
    std::fill_n(Acc, Floats, 0.0f);
    return;
  }
  for (int q = 0; q < Count; q += 4) {
    const int g = std::min(4, Count - q);
    if (q == 0)
      AccumulateAny<true>(g, Acc, Rows + q, Weights + q, Floats);
    else
      AccumulateAny<false>(g, Acc, Rows + q, Weights + q, Floats);
  }
}

// Float rows of the kernel path, kept between draws: the display repaints
// with the same sizes again and again, and first-touching fresh pages costs
// more than a whole draw on some machines. Only a modest block is kept.
class TScratchBlock {
 public:
  ~TScratchBlock() { FreeBlock(FData); }
  // The block comes back with old or undefined contents. Growing frees the old block without
  // copying, so pointers from an earlier call may be dead afterwards.
  float* Get(size_t Floats) {
    const size_t bytes = Floats * sizeof(float);
    if (bytes > FBytes) {
      FreeBlock(FData);
      // Cleared before the new allocation, so that if it throws, the destructor does not free the
      // old block a second time.
      FData = nullptr;
      FBytes = 0;
      const size_t hugePage = size_t(2) << 20;
      // Rounds up to a multiple of 2 MiB: a request for 3 MiB takes 4 MiB, and slightly larger
      // requests later fit without a new block.
      const size_t rounded = (std::max<size_t>(bytes, 1) + hugePage - 1) / hugePage * hugePage;
      FData = static_cast<float*>(AllocRaw(rounded));
      FBytes = rounded;
    }
    return FData;
  }
  // Gives back a block above the limit once a draw is over, so one huge picture does not hold its
  // memory for the life of the thread.
  void Trim() {
    if (FBytes > KeptBytes) {
      FreeBlock(FData);
      FData = nullptr;
      FBytes = 0;
    }
  }

 private:
  static constexpr size_t KeptBytes = size_t(8) << 20;
  float* FData = nullptr;
  // Capacity of the block after rounding, not the size last asked for.
  size_t FBytes = 0;
};

// One block per thread, so drawing threads do not share rows. Within a thread only one
// TFloatRowCache may be in use at a time, since each of them takes this same block.
thread_local TScratchBlock RowScratch;

// Source rows converted to float once and kept while the vertical clusters
// still use them. The slot of row p is p mod the ring size, which is at least
// the row range of any cluster, so rows of one cluster never share a slot.
class TFloatRowCache {
 public:
  // Rows from Src, or from Rows when given (already starting at Lo).
  TFloatRowCache(const TImageData* Src, TArgbRowSource* Rows, int32_t Lo, int32_t Span, int32_t Slots)
      : FSrc(Src), FSource(Rows), FLo(Lo), FFloats(size_t(Span) * 4), FBgr(Src && Src->Format == ifR8G8B8),
        FTags(size_t(Slots), -1) {
    FRows = RowScratch.Get(FFloats * size_t(Slots));
  }
  ~TFloatRowCache() { RowScratch.Trim(); }
  TFloatRowCache(const TFloatRowCache&) = delete;
  TFloatRowCache& operator=(const TFloatRowCache&) = delete;

  const float* Row(int32_t Y) {
    const size_t slot = size_t(Y) % FTags.size();
    float* out = FRows + slot * FFloats;
    if (FTags[slot] != Y) {
      if (FSource) {
        const uint32_t* row = FSource->Row(Y);
        if (row)
          BytesToFloats(reinterpret_cast<const uint8_t*>(row), out, FFloats);
        else
          std::fill_n(out, FFloats, 0.0f);
      } else if (FBgr) {
        BgrToFloats(FSrc->Bits + (int64_t(Y) * FSrc->Width + FLo) * 3, out, FFloats / 4);
      } else {
        BytesToFloats(FSrc->Bits + (int64_t(Y) * FSrc->Width + FLo) * 4, out, FFloats);
      }
      FTags[slot] = Y;
    }
    return out;
  }

 private:
  const TImageData* FSrc;
  TArgbRowSource* FSource;
  int32_t FLo;
  size_t FFloats;
  bool FBgr;
  float* FRows;
  // Source row now held by each slot.
  std::vector<int32_t> FTags;
};

// Lanes are B, G, R, A from the low byte up, matching the byte order BytesToFloats() leaves in a
// row, so source and destination lanes line up.
inline v4f PixelToFloat(uint32_t P) {
  const v4i bytes = {int32_t(P & 0xFF), int32_t((P >> 8) & 0xFF), int32_t((P >> 16) & 0xFF), int32_t(P >> 24)};
  return __builtin_convertvector(bytes, v4f) / 255.0f;
}

// ClampToByte on four channels at once, packed back into B, G, R, A.
inline uint32_t FloatToPixel(v4f C) {
  // Kernel sums can fall below 0 or rise above 1, so the value is limited before the integer
  // conversion.
  v4f v = C * 255.0f;
  const v4f zero = {0, 0, 0, 0}, top = {255, 255, 255, 255};
  v = v > 0.0f ? v : zero;  // NaN fails the test and becomes 0 too
  v = v >= 255.0f ? top : v;
  // Conversion truncates, so adding a half rounds to nearest: 0.5 becomes 127.5, then 128.
  const v4i b = __builtin_convertvector(v + 0.5f, v4i);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// The same arithmetic as KernelGeneric on ifA8R8G8B8 (or ifR8G8B8) source
// rows: same contribution order, same unnormalised weights, same float
// AlphaOver and rounding.
void KernelARGB32(const TImageData* Src, TArgbRowSource* Rows, TImageData& Dst, const TArea& A,
                  const TKernelTables& T) {
  const int32_t span = T.Hi - T.Lo + 1;
  const size_t floats = size_t(span) * 4;

  int32_t range = 1;
  for (int32_t i = 0; i < T.Rows; ++i) {
    auto [lo, hi] = std::minmax_element(T.V.ClusterBegin(i), T.V.ClusterEnd(i),
                                        [](const TPointRec& a, const TPointRec& b) { return a.Pos < b.Pos; });
    if (lo != T.V.ClusterEnd(i)) range = std::max(range, hi->Pos - lo->Pos + 1);
  }
  const bool cached = size_t(range) * floats * sizeof(float) <= canvas_internal::RowCacheBudget;
  if (Rows) Rows->SetColumns(T.Lo, T.Hi + 1);
  TFloatRowCache cache(Src, Rows, T.Lo, span, cached ? range : 1);
  std::vector<v4f> line(static_cast<size_t>(span));
  std::vector<const float*> rows;
  std::vector<float> weights;

  for (int32_t i = 0; i < T.Rows; ++i) {
    const int32_t n = T.V.ClusterSize(i);
    const TPointRec* points = T.V.ClusterBegin(i);
    if (cached) {
      rows.resize(size_t(n));
      weights.resize(size_t(n));
      for (int32_t q = 0; q < n; ++q) {
        rows[size_t(q)] = cache.Row(points[q].Pos);
        weights[size_t(q)] = points[q].Weight;
      }
      AccumulateRows(reinterpret_cast<float*>(line.data()), rows.data(), weights.data(), n, floats);
    } else {
      // One slot only: each row is used before the next one is converted.
      for (int32_t q = 0; q < n; ++q) {
        const float* row = cache.Row(points[q].Pos);
        if (q == 0)
          AccumulateGroup<1, true>(reinterpret_cast<float*>(line.data()), &row, &points[q].Weight, floats);
        else
          AccumulateGroup<1, false>(reinterpret_cast<float*>(line.data()), &row, &points[q].Weight, floats);
      }
      if (n == 0) std::fill(line.begin(), line.end(), v4f{0, 0, 0, 0});
    }
    uint32_t* drow = reinterpret_cast<uint32_t*>(Dst.Bits + (int64_t(A.DstY + i) * Dst.Width + A.DstX) * 4);
    for (int32_t j = 0; j < T.Cols; ++j) {
      v4f s = {0, 0, 0, 0};
      for (const TPointRec* p = T.H.ClusterBegin(j); p != T.H.ClusterEnd(j); ++p)
        s += line[size_t(p->Pos - T.Lo)] * p->Weight;
      const v4f d = PixelToFloat(drow[j]);
      const float a = s[3] + d[3] - s[3] * d[3];
      const float f = a != 0.0f ? s[3] / a : 0.0f;
      v4f r = d * (1.0f - f) + s * f;
      r[3] = a;
      drow[j] = FloatToPixel(r);
    }
  }
}

// ---------------------------------------------------------------------------
// Fixed-point stretching between two fast canvases

// Source positions step in 16.16 fixed point. They are kept in 64 bits so
// that sources of 32768 pixels or more, whose steps overflow 32 bits, sample
// the same way as smaller ones.
int64_t FixedStep(int32_t SrcLen, int32_t DstLen) {
  // Rounds down, so the last sample stays inside the source. 100 pixels to 300 give a step of
  // 21845; position 299 is 6531655, and shifted right by 16 that is 99. DstLen must not be zero.
  return (int64_t(SrcLen) << 16) / DstLen;
}

void StretchNearestARGB32(const TFastARGB32Canvas& Src, TFastARGB32Canvas& Dst, const TArea& A) {
  const int64_t xstep = FixedStep(A.SrcW, A.DstW), ystep = FixedStep(A.SrcH, A.DstH);
  // The source column of each output column is the same in all rows, so it is worked out once.
  // Samples start at the left edge without a centring offset: shrinking 4 pixels to 2 has a step
  // of 2.0 and picks columns 0 and 2.
  std::vector<int32_t> cols(size_t(A.DstW));
  for (int32_t c = 0; c < A.DstW; ++c) cols[size_t(c)] = A.SrcX + int32_t((c * xstep) >> 16);
  auto sourceRow = [&](int32_t r) {
    // The row is limited because the loop also asks for r + 1, one past the end on the last line,
    // as the row to prefetch.
    return Src.RowStarts()[A.SrcY + int32_t((std::min(r, A.DstH - 1) * ystep) >> 16)];
  };
  for (int32_t r = 0; r < A.DstH; ++r)
    BlendPickedARGB32(sourceRow(r), sourceRow(r + 1), cols.data(), Dst.RowStarts()[A.DstY + r] + A.DstX, A.DstW);
}

// I0 and I1 are the two neighbouring source indexes, already offset by the source position. Frac
// is the weight of I1 in 1/65536 parts; I0 gets the rest.
struct TBilinearTap {
  int32_t I0, I1;
  uint32_t Frac;
};

// Pixel centres: positions start half a step in, less half a source pixel.
std::vector<TBilinearTap> BilinearTaps(int32_t SrcPos, int32_t SrcLen, int32_t DstLen) {
  const int64_t step = FixedStep(SrcLen, DstLen);
  std::vector<TBilinearTap> taps(static_cast<size_t>(DstLen));
  for (int32_t c = 0; c < DstLen; ++c) {
    // Stretching 2 pixels to 4 has a step of 32768 and gives positions -16384, 16384, 49152 and
    // 81920. The first is before the centre of pixel 0 and takes that pixel alone; the next two
    // mix pixels 0 and 1 with fractions 0.25 and 0.75.
    const int64_t pos = (step >> 1) - 0x8000 + c * step;
    int32_t i = 0;
    uint32_t f = 0;
    if (pos >= 0) {
      i = int32_t(std::min<int64_t>(pos >> 16, SrcLen - 1));
      f = uint32_t(pos & 0xFFFF);
    }
    // At the last source pixel both indexes are the same, so the fraction no longer matters and
    // nothing past the area is read. The position 81920 above ends here, with pixel 1 twice.
    taps[size_t(c)] = TBilinearTap{SrcPos + i, SrcPos + (i + 1 < SrcLen ? i + 1 : i), f};
  }
  return taps;
}

// Interpolates one output row into a buffer and then blends that row in one go, so the vector
// blend is shared with plain drawing.
void StretchBilinearARGB32(const TFastARGB32Canvas& Src, TFastARGB32Canvas& Dst, const TArea& A) {
  const std::vector<TBilinearTap> xt = BilinearTaps(A.SrcX, A.SrcW, A.DstW);
  const std::vector<TBilinearTap> yt = BilinearTaps(A.SrcY, A.SrcH, A.DstH);
  std::vector<uint32_t> sampled(size_t(A.DstW));
  for (int32_t r = 0; r < A.DstH; ++r) {
    const TBilinearTap& ty = yt[size_t(r)];
    const uint32_t* row0 = Src.RowStarts()[ty.I0];
    const uint32_t* row1 = Src.RowStarts()[ty.I1];
    const uint32_t fy = ty.Frac, gy = 0x10000 - fy;
    for (int32_t c = 0; c < A.DstW; ++c) {
      const TBilinearTap& tx = xt[size_t(c)];
      const uint32_t fx = tx.Frac;
      // Taking w00 and w10 as remainders makes the four weights add up to exactly 65536 whatever
      // the rounding, so a flat colour stays unchanged. The largest product here, 65536 * 65535,
      // still fits 32 unsigned bits.
      const uint32_t w01 = (gy * fx) >> 16, w00 = gy - w01;
      const uint32_t w11 = (fy * fx) >> 16, w10 = fy - w11;
      const uint32_t c00 = row0[tx.I0], c01 = row0[tx.I1], c10 = row1[tx.I0], c11 = row1[tx.I1];
      uint32_t out = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        // The sum is at most 255 * 65536 + 32768, which fits 32 bits and shifts down to no more
        // than 255. The added 0x8000 rounds to nearest.
        const uint32_t v = ((c00 >> shift) & 0xFF) * w00 + ((c01 >> shift) & 0xFF) * w01 +
                           ((c10 >> shift) & 0xFF) * w10 + ((c11 >> shift) & 0xFF) * w11 + 0x8000;
        out |= (v >> 16) << shift;
      }
      sampled[size_t(c)] = out;
    }
    BlendRowARGB32(sampled.data(), Dst.RowStarts()[A.DstY + r] + A.DstX, A.DstW);
  }
}

// Raised before anything is written.
void CheckBlendingDestination(TImagingCanvas& DestCanvas) {
  // The sync comes first so the later clipping sees the image as it is now. A format without a
  // descriptor is not reported here; syncing gives such a canvas an empty clip rectangle, and the
  // draw ends at clipping.
  DestCanvas.EnsureSynced();
  const TFormatDescriptor* d = FindDescriptor(DestCanvas.ImageData().Format);
  if (d && d->IsIndexed) throw EImagingCanvasBlendingError("Blending destination canvas cannot be in indexed mode.");
}

// ---------------------------------------------------------------------------
// Registry

std::vector<TImagingCanvasClass>& Registry() {
  // Built on first use, so a class can be registered while other static objects are still being
  // set up. The fast canvas is in the list from the start; the list holds plain pointers, and the
  // classes must outlive it.
  static std::vector<TImagingCanvasClass> classes{&TFastARGB32Canvas::CanvasClass};
  return classes;
}

// These two functions fill the creation slot of the CanvasClass records and also serve the static
// Create functions. Bad image data leaves them as an exception from the constructor, not as a null
// result.
std::unique_ptr<TImagingCanvas> CreateBaseCanvas(TImageData* Data) {
  return std::make_unique<TImagingCanvas>(Data);
}
std::unique_ptr<TImagingCanvas> CreateFastCanvas(TImageData* Data) {
  return std::make_unique<TFastARGB32Canvas>(Data);
}

}  // namespace

// ---------------------------------------------------------------------------
// TImagingCanvas

const TCanvasClass TImagingCanvas::CanvasClass = {"TImagingCanvas", &TImagingCanvas::GetSupportedFormats,
                                                  &CreateBaseCanvas};

// Tries each format number from 10 to 199 and keeps those that have a descriptor. A format
// numbered outside that range would not be accepted by the base canvas, even with a descriptor.
TImageFormats TImagingCanvas::GetSupportedFormats() {
  TImageFormats formats;
  for (int32_t f = 10; f <= 199; ++f)
    if (FindDescriptor(TImageFormat(f))) formats.Include(TImageFormat(f));
  return formats;
}

// The tests go from null pointer to valid image to supported format, as each needs the one before
// it. The canvas stores the pointer without owning the image, so the image must outlive it. Pen,
// fill and sync are left to Initialize(), which each class calls from its own constructor once its
// own fields exist.
TImagingCanvas::TImagingCanvas(TImageData* Data, const TImageFormats& Supported)
    : FImageData(Data), FSupported(Supported) {
  if (!Data)
    throw EImagingCanvasError(FormatStr("Invalid pointer (%p) to TImageData passed to TImagingCanvas constructor.",
                                        static_cast<void*>(Data)));
  if (!TestImage(*Data))
    throw EImagingCanvasError(
        FormatStr("Invalid image data passed to TImagingCanvas constructor (%s).", DescribeImage(*Data).c_str()));
  if (!Supported.Contains(Data->Format))
    throw EImagingCanvasError(FormatStr("Image passed to TImagingCanvas constructor is in unsupported format (%s)",
                                        DescribeImage(*Data).c_str()));
}

TImagingCanvas::TImagingCanvas(TImageData* Data) : TImagingCanvas(Data, GetSupportedFormats()) {
  Initialize();
}

TImagingCanvas::TImagingCanvas(TBaseImage& Image) : TImagingCanvas(Image.CurrentData()) {}

void TImagingCanvas::Initialize() {
  FPenWidth = 1;
  FPenStyle = psSolid;
  SetPenColor32(MakeColor32(255, 255, 255, 255));
  SetFillColor32(MakeColor32(255, 0, 0, 0));
  FFillStyle = fsSolid;
  SyncWithImage();
}

std::unique_ptr<TImagingCanvas> TImagingCanvas::CreateForData(TImageData* Data) {
  return CreateBaseCanvas(Data);
}
std::unique_ptr<TImagingCanvas> TImagingCanvas::CreateForImage(TBaseImage& Image) {
  return CreateBaseCanvas(Image.CurrentData());
}

// Takes a fresh copy of everything derived from the image. It also resets the clip rectangle to
// the whole image, so a clip set earlier is lost when the image changes and is synced again.
void TImagingCanvas::SyncWithImage() {
  const TImageData& img = *FImageData;
  const TFormatDescriptor* d = TestImage(img) ? FindDescriptor(img.Format) : nullptr;
  FDescriptor = d ? *d : TFormatDescriptor{};
  // A canvas can become unusable after construction, for instance when the image is freed or
  // changed to an unsupported format. Drawing then does nothing instead of failing.
  FUsable = d && FSupported.Contains(img.Format) && img.Width > 0 && img.Height > 0 && img.Bits && !d->IsSpecial &&
            d->GetPixelFP && d->SetPixelFP && d->GetPixel32 && d->SetPixel32;
  // The empty rectangle for an unusable image is what stops the pixel setters and the clip
  // functions; they do not test FUsable themselves.
  FClipRect = FUsable ? TRect{0, 0, img.Width, img.Height} : TRect{0, 0, 0, 0};
  // Notes which image state the cached descriptor and clip rectangle belong to.
  FSyncedWidth = img.Width;
  FSyncedHeight = img.Height;
  FSyncedFormat = img.Format;
  FSyncedBits = img.Bits;
}

void TImagingCanvas::SetClipRect(const TRect& Value) {
  // Syncing first matters: a sync that came later would replace the new clip rectangle with the
  // full image.
  EnsureSynced();
  FClipRect = FUsable ? Intersect(Value, TRect{0, 0, FImageData->Width, FImageData->Height}) : TRect{0, 0, 0, 0};
}

// Each colour is held both as 32-bit and as float, and each setter updates the two together. Set
// one field directly and the other goes stale.
void TImagingCanvas::SetPenColor32(TPixel32 Value) {
  FPenColor32 = Value;
  TranslatePixel(&Value, &FPenColorFP, ifA8R8G8B8, ifA32R32G32B32F, nullptr, nullptr);
}
void TImagingCanvas::SetPenColorFP(const TColorFPRec& Value) {
  // The float value is kept as given; only its 32-bit copy is rounded and limited to bytes.
  FPenColorFP = Value;
  TranslatePixel(&FPenColorFP, &FPenColor32, ifA32R32G32B32F, ifA8R8G8B8, nullptr, nullptr);
}
void TImagingCanvas::SetFillColor32(TPixel32 Value) {
  FFillColor32 = Value;
  TranslatePixel(&Value, &FFillColorFP, ifA8R8G8B8, ifA32R32G32B32F, nullptr, nullptr);
}
void TImagingCanvas::SetFillColorFP(const TColorFPRec& Value) {
  FFillColorFP = Value;
  TranslatePixel(&FFillColorFP, &FFillColor32, ifA32R32G32B32F, ifA8R8G8B8, nullptr, nullptr);
}

// Reading is bounded by the image and not by the clip rectangle. Outside the image, or with an
// unusable one, the result is zero.
TPixel32 TImagingCanvas::GetPixel32(int32_t X, int32_t Y) {
  EnsureSynced();
  if (!FUsable || X < 0 || Y < 0 || X >= FImageData->Width || Y >= FImageData->Height) return TPixel32{0};
  return FDescriptor.GetPixel32(PixelAddress(*FImageData, FDescriptor.BytesPerPixel, X, Y), &FDescriptor,
                                FImageData->Palette);
}

TColorFPRec TImagingCanvas::GetPixelFP(int32_t X, int32_t Y) {
  EnsureSynced();
  if (!FUsable || X < 0 || Y < 0 || X >= FImageData->Width || Y >= FImageData->Height) return TColorFPRec{};
  return FDescriptor.GetPixelFP(PixelAddress(*FImageData, FDescriptor.BytesPerPixel, X, Y), &FDescriptor,
                                FImageData->Palette);
}

// Writing, unlike reading, is bounded by the clip rectangle, which always lies inside the image.
// Pixels outside it are dropped silently.
void TImagingCanvas::SetPixel32(int32_t X, int32_t Y, TPixel32 Color) {
  EnsureSynced();
  if (X < FClipRect.Left || Y < FClipRect.Top || X >= FClipRect.Right || Y >= FClipRect.Bottom) return;
  FDescriptor.SetPixel32(PixelAddress(*FImageData, FDescriptor.BytesPerPixel, X, Y), &FDescriptor, FImageData->Palette,
                         Color);
}

void TImagingCanvas::SetPixelFP(int32_t X, int32_t Y, const TColorFPRec& Color) {
  EnsureSynced();
  if (X < FClipRect.Left || Y < FClipRect.Top || X >= FClipRect.Right || Y >= FClipRect.Bottom) return;
  FDescriptor.SetPixelFP(PixelAddress(*FImageData, FDescriptor.BytesPerPixel, X, Y), &FDescriptor, FImageData->Palette,
                         Color);
}

// Overwrites the pixels, alpha included, without blending. The clear fill style draws nothing.
void TImagingCanvas::FillRect(const TRect& Rect) {
  if (FFillStyle == fsClear) return;
  EnsureSynced();
  const TRect r = Intersect(Rect, FClipRect);
  if (IsEmpty(r)) return;
  FillArea(r);
}

// Covers the whole image and ignores both the clip rectangle and the fill style.
void TImagingCanvas::Clear() {
  EnsureSynced();
  if (FUsable) FillArea(TRect{0, 0, FImageData->Width, FImageData->Height});
}

// Stores the fill colour, in the image's own format, into every pixel of R.
void TImagingCanvas::FillArea(const TRect& R) {
  // The colour is converted once into FScratch, spread over the first row, and that row is copied
  // to the others. R must be non-empty and inside the image, since the first row is written
  // without a check.
  TImageData& img = *FImageData;
  TranslatePixel(&FFillColorFP, FScratch, ifA32R32G32B32F, img.Format, nullptr, img.Palette);
  const int32_t bpp = FDescriptor.BytesPerPixel;
  const size_t rowBytes = size_t(R.Width()) * size_t(bpp);
  uint8_t* first = PixelAddress(img, bpp, R.Left, R.Top);
  if (bpp == 4) {
    // Copied through memcpy because FScratch is raw storage for a pixel of any format.
    uint32_t v;
    std::memcpy(&v, FScratch, 4);
    std::fill_n(reinterpret_cast<uint32_t*>(first), R.Width(), v);
  } else {
    for (int32_t x = 0; x < R.Width(); ++x) std::memcpy(first + size_t(x) * size_t(bpp), FScratch, size_t(bpp));
  }
  // Starts one below the top, because the top row is the pattern and memcpy must not copy a row
  // onto itself.
  for (int32_t y = R.Top + 1; y < R.Bottom; ++y) std::memcpy(PixelAddress(img, bpp, R.Left, y), first, rowBytes);
}

// The general path for any pair of usable formats: each pixel is read as float, blended and
// written back through the descriptors. An indexed destination raises an error before any pixel
// changes.
void TImagingCanvas::DrawAlpha(const TRect& SrcRect, TImagingCanvas& DestCanvas, int32_t DestX, int32_t DestY) {
  CheckBlendingDestination(DestCanvas);
  EnsureSynced();
  TArea a;
  if (!ClipCopyArea(*this, SrcRect, DestCanvas, DestX, DestY, a)) return;
  const TImageData& src = *FImageData;
  const TImageData& dst = *DestCanvas.FImageData;
  const TFormatDescriptor& sd = FDescriptor;
  const TFormatDescriptor& dd = DestCanvas.FDescriptor;
  for (int32_t y = 0; y < a.SrcH; ++y) {
    const uint8_t* sp = PixelAddress(src, sd.BytesPerPixel, a.SrcX, a.SrcY + y);
    uint8_t* dp = PixelAddress(dst, dd.BytesPerPixel, a.DstX, a.DstY + y);
    for (int32_t x = 0; x < a.SrcW; ++x, sp += sd.BytesPerPixel, dp += dd.BytesPerPixel) {
      const TColorFPRec s = sd.GetPixelFP(sp, &sd, src.Palette);
      dd.SetPixelFP(dp, &dd, dst.Palette, AlphaOver(s, dd.GetPixelFP(dp, &dd, dst.Palette)));
    }
  }
}

void TImagingCanvas::StretchDrawAlpha(const TRect& SrcRect, TImagingCanvas& DestCanvas, const TRect& DestRect,
                                      int32_t Filter) {
  // True lets the ifA8R8G8B8 row path be chosen when both images have that format.
  canvas_internal::StretchDrawKernel(*this, SrcRect, DestCanvas, DestRect, Filter, true);
}

// In bytes, 64 MiB, and compared in KernelARGB32(). It can be changed at run time: at 0 the
// single-slot path is used, which adds the contributions in the same order.
size_t canvas_internal::RowCacheBudget = size_t(64) << 20;

void canvas_internal::StretchDrawKernel(TImagingCanvas& Src, const TRect& SrcRect, TImagingCanvas& Dst,
                                        const TRect& DstRect, int32_t Filter, bool AllowConcrete) {
  CheckBlendingDestination(Dst);
  Src.EnsureSynced();
  TArea a;
  if (!ClipStretchArea(Src, SrcRect, Dst, DstRect, a)) return;
  TKernelTables t;
  if (!BuildKernelTables(a, Src.ImageData().Width, Src.ImageData().Height, Filter, t)) return;
  const TImageFormat from = Src.ImageData().Format;
  if (AllowConcrete && (from == ifA8R8G8B8 || from == ifR8G8B8) && Dst.ImageData().Format == ifA8R8G8B8)
    KernelARGB32(&Src.ImageData(), nullptr, Dst.ImageData(), a, t);
  else
    KernelGeneric(Src, Dst, a, t);
}

// ---------------------------------------------------------------------------
// TFastARGB32Canvas

const TCanvasClass TFastARGB32Canvas::CanvasClass = {"TFastARGB32Canvas", &TFastARGB32Canvas::GetSupportedFormats,
                                                     &CreateFastCanvas};

TImageFormats TFastARGB32Canvas::GetSupportedFormats() {
  TImageFormats formats;
  formats.Include(ifA8R8G8B8);
  return formats;
}

// The delegated base constructor checks the format but does not sync. Initialize() runs here, when
// FRowStarts exists and can be filled.
TFastARGB32Canvas::TFastARGB32Canvas(TImageData* Data) : TImagingCanvas(Data, GetSupportedFormats()) {
  Initialize();
}
TFastARGB32Canvas::TFastARGB32Canvas(TBaseImage& Image) : TFastARGB32Canvas(Image.CurrentData()) {}

std::unique_ptr<TImagingCanvas> TFastARGB32Canvas::CreateForData(TImageData* Data) {
  return CreateFastCanvas(Data);
}
std::unique_ptr<TImagingCanvas> TFastARGB32Canvas::CreateForImage(TBaseImage& Image) {
  return CreateFastCanvas(Image.CurrentData());
}

void TFastARGB32Canvas::SyncWithImage() {
  // The base part must run first, as it decides FUsable and takes over the new image data.
  TImagingCanvas::SyncWithImage();
  // Cleared before the test, so an unusable image leaves no pointers into its old pixel memory.
  FRowStarts.clear();
  if (!FUsable) return;
  FRowStarts.resize(size_t(FImageData->Height));
  for (int32_t y = 0; y < FImageData->Height; ++y)
    FRowStarts[size_t(y)] = reinterpret_cast<uint32_t*>(FImageData->Bits + int64_t(y) * FImageData->Width * 4);
}

TPixel32 TFastARGB32Canvas::GetPixel32(int32_t X, int32_t Y) {
  EnsureSynced();
  if (!FUsable || X < 0 || Y < 0 || X >= FImageData->Width || Y >= FImageData->Height) return TPixel32{0};
  return TPixel32{FRowStarts[size_t(Y)][X]};
}

// The clip test also guards the row table: an unusable image has an empty clip rectangle, so the
// call returns before the empty table is indexed.
void TFastARGB32Canvas::SetPixel32(int32_t X, int32_t Y, TPixel32 Color) {
  EnsureSynced();
  if (X < FClipRect.Left || Y < FClipRect.Top || X >= FClipRect.Right || Y >= FClipRect.Bottom) return;
  FRowStarts[size_t(Y)][X] = Color.Color;
}

void TFastARGB32Canvas::DrawAlpha(const TRect& SrcRect, TImagingCanvas& DestCanvas, int32_t DestX, int32_t DestY) {
  // Only another fast canvas has a row table to blend into; any other destination takes the
  // accessor path. A usable fast destination is always ifA8R8G8B8, so the indexed-format check is
  // not made here.
  auto* dest = dynamic_cast<TFastARGB32Canvas*>(&DestCanvas);
  if (!dest) return TImagingCanvas::DrawAlpha(SrcRect, DestCanvas, DestX, DestY);
  EnsureSynced();
  dest->EnsureSynced();
  TArea a;
  if (!ClipCopyArea(*this, SrcRect, *dest, DestX, DestY, a)) return;
  for (int32_t y = 0; y < a.SrcH; ++y)
    BlendRowARGB32(FRowStarts[size_t(a.SrcY + y)] + a.SrcX, dest->FRowStarts[size_t(a.DstY + y)] + a.DstX, a.SrcW);
}

// Nearest and bilinear between two fast canvases take the fixed-point path.
// Bicubic and Lanczos go to the kernel resampler (its ifA8R8G8B8 row path), so
// a Lanczos request really gets Lanczos rather than bilinear.
void TFastARGB32Canvas::StretchDrawAlpha(const TRect& SrcRect, TImagingCanvas& DestCanvas, const TRect& DestRect,
                                         int32_t Filter) {
  auto* dest = dynamic_cast<TFastARGB32Canvas*>(&DestCanvas);
  if (!dest || Filter == FilterBicubic || Filter == FilterLanczos)
    return TImagingCanvas::StretchDrawAlpha(SrcRect, DestCanvas, DestRect, Filter);
  // Both syncs come before clipping because they may rebuild the row tables and reset the clip
  // rectangles.
  EnsureSynced();
  dest->EnsureSynced();
  TArea a;
  if (!ClipStretchArea(*this, SrcRect, *dest, DestRect, a)) return;
  // Any filter value other than nearest, bicubic and Lanczos ends up as bilinear.
  if (Filter == FilterNearest)
    StretchNearestARGB32(*this, *dest, a);
  else
    StretchBilinearARGB32(*this, *dest, a);
}

// ---------------------------------------------------------------------------
// Drawing from converted rows

void StretchDrawRows(TArgbRowSource& Src, const TRect& SrcRect, TImagingCanvas& DestCanvas, const TRect& DestRect,
                     int32_t Filter) {
  CheckBlendingDestination(DestCanvas);
  TImageData& dst = DestCanvas.ImageData();
  if (dst.Format != ifA8R8G8B8)
    throw EImagingCanvasError(FormatStr("Rows are drawn onto ifA8R8G8B8 only (%s).", DescribeImage(dst).c_str()));
  TArea a;
  if (!ClipStretchArea(Src.Width(), Src.Height(), SrcRect, DestCanvas, DestRect, a)) return;
  auto destRow = [&](int32_t R) {
    return reinterpret_cast<uint32_t*>(dst.Bits + (int64_t(a.DstY + R) * dst.Width + a.DstX) * 4);
  };
  if (Filter == FilterBicubic || Filter == FilterLanczos) {
    TKernelTables t;
    if (BuildKernelTables(a, Src.Width(), Src.Height(), Filter, t)) KernelARGB32(nullptr, &Src, dst, a, t);
    return;
  }
  if (Filter == FilterNearest) {
    const int64_t xstep = FixedStep(a.SrcW, a.DstW), ystep = FixedStep(a.SrcH, a.DstH);
    std::vector<int32_t> cols(size_t(a.DstW));
    for (int32_t c = 0; c < a.DstW; ++c) cols[size_t(c)] = int32_t((c * xstep) >> 16);
    Src.SetColumns(a.SrcX, a.SrcX + cols.back() + 1);
    for (int32_t r = 0; r < a.DstH; ++r) {
      const uint32_t* row = Src.Row(a.SrcY + int32_t((r * ystep) >> 16));
      if (row) BlendPickedARGB32(row, row, cols.data(), destRow(r), a.DstW);
    }
    return;
  }
  // Bilinear: both rows of a tap are held, the first one copied.
  std::vector<TBilinearTap> xt = BilinearTaps(0, a.SrcW, a.DstW);
  const std::vector<TBilinearTap> yt = BilinearTaps(a.SrcY, a.SrcH, a.DstH);
  Src.SetColumns(a.SrcX, a.SrcX + a.SrcW);
  std::vector<uint32_t> first(size_t(a.SrcW)), sampled(size_t(a.DstW));
  int32_t firstRow = -1;
  for (int32_t r = 0; r < a.DstH; ++r) {
    const TBilinearTap& ty = yt[size_t(r)];
    if (firstRow != ty.I0) {
      const uint32_t* row = Src.Row(ty.I0);
      if (!row) continue;
      std::memcpy(first.data(), row, first.size() * 4);
      firstRow = ty.I0;
    }
    const uint32_t* row0 = first.data();
    const uint32_t* row1 = ty.I1 == ty.I0 ? row0 : Src.Row(ty.I1);
    if (!row1) continue;
    const uint32_t fy = ty.Frac, gy = 0x10000 - fy;
    for (int32_t c = 0; c < a.DstW; ++c) {
      const TBilinearTap& tx = xt[size_t(c)];
      const uint32_t fx = tx.Frac;
      const uint32_t w01 = (gy * fx) >> 16, w00 = gy - w01;
      const uint32_t w11 = (fy * fx) >> 16, w10 = fy - w11;
      const uint32_t c00 = row0[tx.I0], c01 = row0[tx.I1], c10 = row1[tx.I0], c11 = row1[tx.I1];
      uint32_t out = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t v = ((c00 >> shift) & 0xFF) * w00 + ((c01 >> shift) & 0xFF) * w01 +
                           ((c10 >> shift) & 0xFF) * w10 + ((c11 >> shift) & 0xFF) * w11 + 0x8000;
        out |= (v >> 16) << shift;
      }
      sampled[size_t(c)] = out;
    }
    BlendRowARGB32(sampled.data(), destRow(r), a.DstW);
  }
}

// ---------------------------------------------------------------------------
// Registry and fitting

void RegisterCanvas(TImagingCanvasClass Class) {
  // Null and already listed classes are ignored. The position in the list matters, since the
  // lookup goes from the newest entry back.
  std::vector<TImagingCanvasClass>& list = Registry();
  if (Class && std::find(list.begin(), list.end(), Class) == list.end()) list.push_back(Class);
}

TImagingCanvasClass FindCanvasClass(TImageFormat Format) {
  const std::vector<TImagingCanvasClass>& list = Registry();
  // Runs backwards so that a class registered later wins: one that supports ifA8R8G8B8 takes that
  // format over from the built-in fast canvas.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if ((*it)->GetSupportedFormats().Contains(Format)) return *it;
  // Returned even for a format the base canvas cannot handle; creating the canvas then throws.
  return &TImagingCanvas::CanvasClass;
}

TImagingCanvasClass FindCanvasClass(const TImageData& Image) {
  return FindCanvasClass(Image.Format);
}

TImagingCanvasClass FindCanvasClass(const TBaseImage& Image) {
  return FindCanvasClass(Image.Format());
}

// Gives the largest rectangle with the proportions of Source that fits in Target, centred along
// the side that has room left. It scales up as well as down.
TRect FitRectInRect(const TRect& Source, const TRect& Target) {
  // Widths of 32-bit coordinates need 33 bits; their products need 128.
  const __int128 sw = int64_t(Source.Right) - Source.Left, sh = int64_t(Source.Bottom) - Source.Top;
  const __int128 tw = int64_t(Target.Right) - Target.Left, th = int64_t(Target.Bottom) - Target.Top;
  TRect r;
  // Compares the two aspect ratios by cross-multiplying, which avoids division and rounding. True
  // means Source is narrower in shape than Target, so the height is filled.
  if (sw * th < sh * tw) {
    // A source of 100 x 200 in a 100 x 100 target gives w = 100 * 100 / 200 = 50, and Left moves
    // in by 25.
    const __int128 w = sh != 0 ? sw * th / sh : 0;
    r.Left = int32_t(Target.Left + (tw - w) / 2);
    r.Top = Target.Top;
    r.Right = int32_t(r.Left + w);
    r.Bottom = Target.Bottom;
  } else {
    // A source of 200 x 100 in a 100 x 100 target gives h = 100 * 100 / 200 = 50, so it runs from
    // 25 to 75. A source with neither width nor height also comes here and gets zero height at the
    // middle of the target.
    const __int128 h = sw != 0 ? sh * tw / sw : 0;
    r.Left = Target.Left;
    r.Top = int32_t(Target.Top + (th - h) / 2);
    r.Right = Target.Right;
    r.Bottom = int32_t(r.Top + h);
  }
  return r;
}
