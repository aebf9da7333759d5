// JPEG XL through libjxl bound at first use: stills and animations in the
// engine's own pixel formats (8/16-bit, float, gray or colour, with alpha),
// their colour description and Exif/XMP boxes; writing pictures and
// animations; and the lossless road between JPEG files and JPEG XL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/image_data.h"
#include "engine/picture_metadata.h"

inline constexpr const char* LibJxlName = "libjxl.so.0.7";
inline constexpr const char* LibJxlThreadsName = "libjxl_threads.so.0.7";

// A bare codestream (FF 0A) or the container's signature box.
bool IsJxlSignature(const uint8_t* Data, size_t Size);

struct TJxlPicture {
  // The composed frames, every one the size of the canvas, upright.
  TDynImageDataArray Images;
  // Display time of each frame in milliseconds; empty for a still.
  std::vector<int32_t> DelaysMs;
  int32_t Loops = -1;  // animations: 0 plays forever
  TPictureMetadata Metadata;
  // "N of M frames loaded: memory budget reached", or empty.
  std::string Warning;
  TJxlPicture() = default;
  TJxlPicture(const TJxlPicture&) = delete;
  TJxlPicture& operator=(const TJxlPicture&) = delete;
  ~TJxlPicture() { FreeImagesInArray(Images); }
};

// Decodes a whole file held in memory. Raises EImagingError with the reason
// (a missing library reads "libjxl is not available (...)").
void JxlDecode(const uint8_t* Data, size_t Size, TJxlPicture& Picture);
void JxlLoadFromFile(const std::string& FileName, TJxlPicture& Picture);

// The JPEG file a recompressed JPEG XL was made from; false when the file
// keeps no JPEG bitstream.
bool JxlReconstructJpeg(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Jpeg);

struct TJxlWriteOptions {
  int32_t Quality = 90;  // 1-100; 100 is lossless
  int32_t Effort = 7;
  int32_t Loops = 0;     // animations: 0 plays forever
};

// Encodes Frames (one still, or the frames of an animation, all of one size)
// with DelaysMs per frame when there are several. Metadata's profile or
// colour description and its Exif/XMP blocks go into the file.
std::vector<uint8_t> JxlEncode(const std::vector<const TImageData*>& Frames, const std::vector<int32_t>& DelaysMs,
                               const TPictureMetadata& Metadata, const TJxlWriteOptions& Options);

// A JPEG file stored as a reconstructible JPEG bitstream: lossless, and
// JxlReconstructJpeg gives the file back byte for byte.
std::vector<uint8_t> JxlRecompressJpeg(const uint8_t* Jpeg, size_t Size, int32_t Effort = 7);

// The whole of a file; raises EImagingError when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& FileName);
