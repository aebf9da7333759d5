// AVIF through libavif bound at run time: the registry's reader and writer.
// The structures are those of libavif 0.11 (Debian's headers); a library that
// reports another major.minor version is refused, since the layouts differ.
#pragma once

#include "raster2/avif_file.h"
#include "raster2/raster_registry.h"

class TRasterReaderAvif : public TFPCustomImageReader {
 protected:
  bool InternalCheck(TStream& Stream) override;
  void InternalRead(TStream& Stream, TRasterBitmap& Bitmap) override;
};

class TRasterWriterAvif : public TFPCustomImageWriter {
 public:
  bool LosslessMode = true;  // forces both qualities to 100
  float ColorQuality = 100.0f;
  float AlphaQualityLevel = 100.0f;
  int32_t EncodeSpeed = -1;       // the library's default
  int32_t ChromaSubsampling = 3;  // libavif's 4:2:0; lossless uses 4:4:4
  // Handed to the encoder unchanged: frames between forced key frames (0: none)
  // and the library's own choice of tiles.
  int32_t KeyframeInterval = 0;
  bool AutoTiling = false;

 protected:
  void InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) override;
};

// Registry entries for ifAvif.
void RegisterAvifFormat();
