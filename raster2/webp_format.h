// The registry's WebP reader and writer (on-demand libwebp binding).
#pragma once

#include "raster2/raster_registry.h"
#include "raster2/webp_file.h"

class TRasterReaderWebP : public TFPCustomImageReader {
 protected:
  bool InternalCheck(TStream& Stream) override;
  void InternalRead(TStream& Stream, TRasterBitmap& Bitmap) override;
};

class TRasterWriterWebP : public TFPCustomImageWriter {
 public:
  bool Lossless = true;
  float QualityPercent = 100.0f;

 protected:
  void InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) override;
};

// Registry entries for ifWebP.
void RegisterWebPFormat();
