// WebP files through libwebp bound at run time: the viewer's own decoder and
// encoder (start-up binding) and animated WebP through libwebpdemux. The
// registry's reader and writer are in webp_format.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "raster2/raster_bitmap.h"

// libwebp's file name on this platform.
inline constexpr const char* LibWebPName = "libwebp.so.7";
inline constexpr const char* LibWebPDemuxName = "libwebpdemux.so.2";
inline constexpr const char* LibWebPMuxName = "libwebpmux.so.3";

// The viewer's WebP road. Both raise ERasterError "LibWebP is not available"
// when the start-up binding found no library.
void WebPLoadFromFile(TRasterBitmap& Bitmap, const std::string& FileName);
void WebPSaveToFile(const TRasterBitmap& Bitmap, const std::string& FileName, float Quality);
// Lossy WebP straight from top-down rows of 3 (B, G, R) or 4 (B, G, R, A)
// bytes a pixel, without a 32-bit copy; the same file WebPSaveToFile makes.
// Imported, when given, is called once the encoder holds its own copy of
// the rows.
void WebPSaveRows(const uint8_t* Rows, int32_t Width, int32_t Height, int64_t Stride, int32_t BytesPerPixel,
                  const std::string& FileName, float Quality, const std::function<void()>& Imported = {});

// Bytes 44-46 read "ANM": the first frame chunk of an animated WebP.
bool IsAnimatedWebP(const std::string& FileName);

// The composed frames of an animated WebP, with each frame's display time in
// milliseconds. Raises ERasterError on failure.
// LoopCount, when given, receives how often it plays (0: endlessly).
void WebPLoadAnimation(const std::string& FileName, std::vector<TRasterBitmap>& Frames,
                       std::vector<int32_t>& DelaysMs, int32_t* LoopCount = nullptr);
void WebPLoadAnimation(const uint8_t* Data, size_t Size, std::vector<TRasterBitmap>& Frames,
                       std::vector<int32_t>& DelaysMs, int32_t* LoopCount = nullptr);

// An animation of equally sized frames through libwebpmux's animation
// encoder: lossless when all frames share at most 256 colours, lossy at
// Quality otherwise. LoopCount 0 plays endlessly. Raises ERasterError.
void WebPSaveAnimation(const std::vector<TRasterBitmap>& Frames, const std::vector<int32_t>& DelaysMs,
                       int32_t LoopCount, float Quality, const std::string& FileName);

// True when the start-up binding has its library (loading it on first ask).
bool StartupWebPAvailable();

// For tests: forget every WebP binding so the next use binds again (with
// whatever search SetLibrarySearchFolderForTests set).
void ResetWebPBindingsForTests();

