// Rectangle clipping shared by CopyRect, StretchRect and the canvas. Each axis
// is clipped on its own; the arithmetic runs in 64 bits (and doubles for the
// scaled parts) so extreme coordinates cannot overflow, and the results are
// saturated back into 32 bits.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/resampling.h"

namespace {

int32_t Saturate(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Round half to even (the default rounding mode), kept inside a range where
// every later 64-bit sum stays exact.
int64_t RoundEven(double v) {
  if (std::isnan(v)) return 0;
  v = std::nearbyint(v);
  constexpr double Limit = 4.0e18;
  return int64_t(std::clamp(v, -Limit, Limit));
}

void ClipCopyAxis(int32_t& SrcPos, int32_t& DstPos, int32_t& Size, int32_t SrcMax, int32_t ClipMin, int32_t ClipMax) {
  int64_t src = SrcPos, dst = DstPos, size = Size;
  const int64_t m = std::min<int64_t>(dst, 0);
  if (dst < ClipMin) {
    const int64_t d = ClipMin - dst;
    size -= d;
    src += d;
    dst = ClipMin;
  }
  if (src < 0) {
    size += src - m;
    dst += m - src;
    src = 0;
  }
  // With both positions negative the step above can move the destination in
  // front of the clip edge again; pull it back so the result never leaves
  // the clip rectangle.
  if (dst < ClipMin) {
    const int64_t d = ClipMin - dst;
    size -= d;
    src += d;
    dst = ClipMin;
  }
  if (src + size > SrcMax) size = SrcMax - src;
  if (dst + size > ClipMax) size = ClipMax - dst;
  SrcPos = Saturate(src);
  DstPos = Saturate(dst);
  Size = Saturate(std::max<int64_t>(size, 0));
}

void ClipStretchAxis(int32_t& SrcPos, int32_t& DstPos, int32_t& SrcSize, int32_t& DstSize, int32_t SrcMax,
                     int32_t ClipMin, int32_t ClipMax) {
  if (SrcSize <= 0 || DstSize <= 0) {
    SrcSize = 0;
    DstSize = 0;
    return;
  }
  int64_t src = SrcPos, dst = DstPos, srcSize = SrcSize, dstSize = DstSize;
  const float k = float(double(dstSize) / double(srcSize));
  if (dst < ClipMin) {
    const int64_t d = ClipMin - dst;
    dstSize -= d;
    const int64_t e = RoundEven(double(d) / double(k));
    src += e;
    srcSize -= e;
    dst = ClipMin;
  }
  if (src < 0) {
    srcSize += src;
    const int64_t e = RoundEven(double(src) * double(k));
    dst -= e;
    dstSize += e;
    src = 0;
  }
  if (src + srcSize > SrcMax && srcSize > 0) {
    dstSize = RoundEven(double(SrcMax - src) / double(srcSize) * double(dstSize));
    srcSize = SrcMax - src;
  }
  if (dst + dstSize > ClipMax && dstSize > 0) {
    srcSize = RoundEven(double(ClipMax - dst) / double(dstSize) * double(srcSize));
    dstSize = ClipMax - dst;
  }
  // Nothing left to draw on this axis: report an empty pair rather than
  // negative widths.
  if (srcSize <= 0 || dstSize <= 0) srcSize = dstSize = 0;
  SrcPos = Saturate(src);
  DstPos = Saturate(dst);
  SrcSize = Saturate(srcSize);
  DstSize = Saturate(dstSize);
}

}  // namespace

void ClipCopyRect(int32_t& SrcX, int32_t& SrcY, int32_t& Width, int32_t& Height, int32_t& DstX, int32_t& DstY,
                  int32_t SrcImageWidth, int32_t SrcImageHeight, const TRect& DstClip) {
  ClipCopyAxis(SrcX, DstX, Width, SrcImageWidth, DstClip.Left, DstClip.Right);
  ClipCopyAxis(SrcY, DstY, Height, SrcImageHeight, DstClip.Top, DstClip.Bottom);
}

void ClipStretchRects(int32_t& SrcX, int32_t& SrcY, int32_t& SrcWidth, int32_t& SrcHeight, int32_t& DstX,
                      int32_t& DstY, int32_t& DstWidth, int32_t& DstHeight, int32_t SrcImageWidth,
                      int32_t SrcImageHeight, const TRect& DstClip) {
  ClipStretchAxis(SrcX, DstX, SrcWidth, DstWidth, SrcImageWidth, DstClip.Left, DstClip.Right);
  ClipStretchAxis(SrcY, DstY, SrcHeight, DstHeight, SrcImageHeight, DstClip.Top, DstClip.Bottom);
}
