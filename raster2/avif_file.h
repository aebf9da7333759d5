// AVIF files through libavif bound at run time (the viewer's fallback when
// libheif refuses a file). The registry's reader and writer are in
// avif_format.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/picture_metadata.h"
#include "raster2/raster_bitmap.h"

inline constexpr const char* LibAvifName = "libavif.so.15";

// Reads a whole AVIF file into Bitmap; raises ERasterError as the reader does.
void AvifLoadFromFile(TRasterBitmap& Bitmap, const std::string& FileName);

// The primary picture of a still AVIF as it is to be shown (the file's clean
// aperture, rotation and mirror applied), decoded on the usable cores
// straight into Bitmap (top row first), with its EXIF (from the TIFF header
// on) and XMP blocks in Meta (Upright set). Pictures beyond the pixel limit
// are refused. Raises ERasterError on failure, and EAvifNotHandled for a crop
// it leaves to another decoder (a library without the crop helper, or a
// clean aperture libavif finds invalid).
class EAvifNotHandled : public ERasterError {
 public:
  using ERasterError::ERasterError;
};
void AvifLoadStill(const std::string& FileName, TRasterBitmap& Bitmap, TPictureMetadata& Meta);

// True when the file's brands name an image sequence ("avis").
bool IsAvifSequence(const std::string& FileName);

// Every frame of an AVIF image sequence (a still gives one), with each
// frame's display time in milliseconds. Pictures beyond the pixel limit are
// refused; frames past the load's frame budget are left out and Warning
// says so. Raises ERasterError on failure.
void AvifLoadAnimation(const std::string& FileName, std::vector<TRasterBitmap>& Frames,
                       std::vector<int32_t>& DelaysMs, std::string& Warning);
void AvifLoadAnimation(const uint8_t* Data, size_t Size, std::vector<TRasterBitmap>& Frames,
                       std::vector<int32_t>& DelaysMs, std::string& Warning);

// Frames of one size as an AVIF image sequence (timescale 1000), quality
// 0-100 as the registry's writer takes it.
void AvifSaveAnimation(const std::vector<TRasterBitmap>& Frames, const std::vector<int32_t>& DelaysMs,
                       const std::string& FileName, float Quality);

// For tests: forget the binding so the next use binds again.
void ResetAvifBindingForTests();
