// Sampling kernels, contribution tables, rectangle clipping and the
// whole-image resampling built on them.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/image_data.h"

struct TRect {
  int32_t Left, Top, Right, Bottom;  // right and bottom exclusive
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
};
inline TRect Rect(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) { return TRect{Left, Top, Right, Bottom}; }
inline bool operator==(const TRect& a, const TRect& b) {
  return a.Left == b.Left && a.Top == b.Top && a.Right == b.Right && a.Bottom == b.Bottom;
}

// The Filter argument of ResizeImage, StretchRect and the canvas.
enum TResizeFilter : int32_t { FilterNearest = 0, FilterBilinear = 1, FilterBicubic = 2, FilterLanczos = 3 };

enum TSamplingFilter : int32_t {
  sfBox = 0,
  sfTriangle = 1,
  sfCosine = 2,
  sfHermite = 3,
  sfQuadratic = 4,
  sfGaussian = 5,
  sfSpline = 6,
  sfLanczos = 7,
  sfMitchell = 8,
  sfCatmullRom = 9,
};

using TFilterFunction = float (*)(float X);
struct TSamplingKernel {
  TFilterFunction Function;
  float Radius;
};
extern const TSamplingKernel SamplingKernels[10];
// Resize filter 0..3 to its kernel: Box, Triangle, Catmull-Rom, Lanczos3.
TSamplingFilter KernelForResizeFilter(int32_t Filter);

struct TPointRec {
  int32_t Pos;
  float Weight;
};

// One cluster of contributions per destination column or row, stored flat:
// cluster i is Points[Starts[i] .. Starts[i + 1]).
struct TMappingTable {
  std::vector<int32_t> Starts{0};
  std::vector<TPointRec> Points;
  int32_t ClusterCount() const { return int32_t(Starts.size()) - 1; }
  const TPointRec* ClusterBegin(int32_t i) const { return Points.data() + Starts[i]; }
  const TPointRec* ClusterEnd(int32_t i) const { return Points.data() + Starts[i + 1]; }
  int32_t ClusterSize(int32_t i) const { return Starts[i + 1] - Starts[i]; }
};

void BuildContributions(TMappingTable& Table, int32_t DstLow, int32_t DstHigh, int32_t SrcLow, int32_t SrcHigh,
                        int32_t SrcImageSize, TFilterFunction Kernel, float Radius, bool Wrap);
// Lowest and highest source position of the whole table (0, -1 when empty).
void ContributionRange(const TMappingTable& Table, int32_t& Low, int32_t& High);

void ClipCopyRect(int32_t& SrcX, int32_t& SrcY, int32_t& Width, int32_t& Height, int32_t& DstX, int32_t& DstY,
                  int32_t SrcImageWidth, int32_t SrcImageHeight, const TRect& DstClip);
void ClipStretchRects(int32_t& SrcX, int32_t& SrcY, int32_t& SrcWidth, int32_t& SrcHeight, int32_t& DstX,
                      int32_t& DstY, int32_t& DstWidth, int32_t& DstHeight, int32_t SrcImageWidth,
                      int32_t SrcImageHeight, const TRect& DstClip);

bool ResizeImage(TImageData& Image, int32_t NewWidth, int32_t NewHeight, int32_t Filter);
bool StretchRect(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                 TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight, int32_t Filter);
