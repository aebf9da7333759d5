// Readers and writers of the second engine offered to the picture system as
// graphic classes: a 32-bit platform bitmap that loads and saves itself
// through the registry's current class for one format.
#pragma once

#include "platform/bitmap.h"
#include "platform/picture.h"
#include "raster2/raster_registry.h"

class TRasterGraphic : public TBitmap {
 public:
  explicit TRasterGraphic(TRasterImageFormat Format) : FFormat(Format) {}
  void LoadFromStream(TStream& Stream) override;
  void SaveToStream(TStream& Stream) override;
  TRasterImageFormat Format() const { return FFormat; }

 private:
  TRasterImageFormat FFormat;
};

// One class record per format and direction, alive for the whole program.
const TGraphicClass& RasterReaderGraphicClass(TRasterImageFormat Format);
const TGraphicClass& RasterWriterGraphicClass(TRasterImageFormat Format);

// Copies between the platform bitmap (any pixel format in, 32 bits out) and
// the second engine's bitmap.
void RasterBitmapToBitmap(const TRasterBitmap& Source, TBitmap& Target);
void BitmapToRasterBitmap(const TBitmap& Source, TRasterBitmap& Target);
