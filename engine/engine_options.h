// Engine-wide integer options. They live here as plain variables; the option
// registry refers to them by id (128, 129, 130, 132).
#pragma once

#include <cstdint>

extern int32_t ColorReductionMask;  // 128: channel mask of the colour quantiser
extern int32_t LoadOverrideFormat;  // 129: convert every loaded image to this format
extern int32_t SaveOverrideFormat;  // 130: convert images to this format before saving
extern int32_t BinaryThreshold;     // 132: gray level above which a pixel becomes 1 in ifBinary

constexpr int32_t ImagingColorReductionMask = 128;
constexpr int32_t ImagingLoadOverrideFormat = 129;
constexpr int32_t ImagingSaveOverrideFormat = 130;
constexpr int32_t ImagingBinaryThreshold = 132;
