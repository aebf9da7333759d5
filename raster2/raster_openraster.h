// OpenRaster (".ora"): a zip holding stack.xml, the layers as PNG files and
// mergedimage.png. The reader shows the merged image; without one it
// composites the visible layers of stack.xml.
#pragma once

#include "raster2/raster_registry.h"

class TFPReaderOpenRaster : public TFPCustomImageReader {
 protected:
  // A zip whose mimetype says OpenRaster, or which holds stack.xml.
  bool InternalCheck(TStream& Stream) override;
  void InternalRead(TStream& Stream, TRasterBitmap& Bitmap) override;
};

// Registers the OpenRaster reader (the window calls this when it is created).
void RegisterOpenRasterFormat();
