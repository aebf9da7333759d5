// Canvas internals shared with the tests: the kernel resampler with a switch
// for its ifA8R8G8B8 row path, so both of its implementations can be compared.
#pragma once

#include <cstddef>

#include "engine/canvas.h"

namespace canvas_internal {

// The kernel path of StretchDrawAlpha. With AllowConcrete the ifA8R8G8B8 to
// ifA8R8G8B8 case runs on row pointers; otherwise every pixel goes through
// the format descriptors' accessors.
void StretchDrawKernel(TImagingCanvas& Src, const TRect& SrcRect, TImagingCanvas& Dst, const TRect& DstRect,
                       int32_t Filter, bool AllowConcrete);

// Bytes of float-converted source rows the ifA8R8G8B8 row path may keep; when
// the rows of one cluster need more (an extreme reduction), it converts each
// row as it uses it instead.
extern size_t RowCacheBudget;

}  // namespace canvas_internal
