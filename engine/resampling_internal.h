// The two resampling loops behind StretchRect, exposed so that tests can hold
// the format-specific kernel loops against the descriptor-accessor ones.
#pragma once

#include "engine/resampling.h"

namespace ResamplingInternal {

// Both expect Src and Dst in the same standard (non-special) format, positive
// sizes and rectangles lying inside their images.

// Raw pixels, 16.16 fixed-point positions starting at 0.
void StretchNearest(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                    TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight);

// Separable kernel resampling; every sum replaces the destination pixel through
// the format's float write. ForceGeneric skips the format-specific loops.
void StretchKernel(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                   TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight,
                   TSamplingFilter Kernel, bool ForceGeneric = false);

}  // namespace ResamplingInternal
