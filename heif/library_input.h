// What the library-bound engine formats (OpenEXR, JPEG 2000, camera RAW)
// share: the whole input as one block, since their libraries read by offset,
// and the options the converter hands them.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/file_format.h"

// The rest of the input from the handle's position. False when it cannot be
// read or is beyond what one picture file may be (2 GiB).
bool ReadWholeInput(const TIOFunctions& IO, TIOHandle Handle, std::vector<uint8_t>& Data);
// At most Count bytes from the handle's position, which is restored.
std::vector<uint8_t> PeekInput(const TIOFunctions& IO, TIOHandle Handle, int64_t Count);

// Engine option ids of these formats (the engine's own end below 200).
constexpr int32_t ImagingExrCompression = 300;  // TExrCompression
constexpr int32_t ImagingJpeg2000Quality = 301;  // 100: lossless, else 1..99
constexpr int32_t ImagingRawDepth = 302;         // 8 or 16 bits a channel
constexpr int32_t ImagingRawPreview = 303;       // 1: the embedded preview instead of the decode
