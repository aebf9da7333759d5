// The registry's SVG reader.
#pragma once

#include "raster2/raster_registry.h"
#include "raster2/svg_render.h"

class TFPReaderSVG : public TFPCustomImageReader {
 public:
  // After a read: a sentence for the status bar when the drawing was scaled
  // down to fit, otherwise empty.
  std::string Note;

 protected:
  bool InternalCheck(TStream& Stream) override;
  // A document librsvg cannot parse or render leaves Bitmap empty (0 x 0).
  void InternalRead(TStream& Stream, TRasterBitmap& Bitmap) override;
};

// Registry entry for ifSvg (reading only; SVG drawings are written by the
// viewer's own export).
void RegisterSvgFormat();
