// Placeholder until the resampler lands.
#include "engine/resampling.h"

#include "engine/errors.h"

const TSamplingKernel SamplingKernels[10] = {};
TSamplingFilter KernelForResizeFilter(int32_t) { throw EImagingError("KernelForResizeFilter: not implemented"); }
void BuildContributions(TMappingTable&, int32_t, int32_t, int32_t, int32_t, int32_t, TFilterFunction, float, bool) {
  throw EImagingError("BuildContributions: not implemented");
}
void ContributionRange(const TMappingTable&, int32_t&, int32_t&) {
  throw EImagingError("ContributionRange: not implemented");
}
bool ResizeImage(TImageData&, int32_t, int32_t, int32_t) { throw EImagingError("ResizeImage: not implemented"); }
bool StretchRect(const TImageData&, int32_t, int32_t, int32_t, int32_t, TImageData&, int32_t, int32_t, int32_t,
                 int32_t, int32_t) {
  throw EImagingError("StretchRect: not implemented");
}
