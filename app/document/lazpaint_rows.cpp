// The save rows of LazPaint and Paint.NET documents: each is written in its
// own layout (loading goes through the second engine's bitmap load path).
#include "app/document/image_document.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "raster2/lazpaint.h"
#include "raster2/paintdotnet.h"
#include "raster2/raster_graphic.h"

void TImageDocument::SaveLzpPdn(const std::string& FileName, bool ActiveOnly) {
  TBitmap bitmap;
  ExportBitmap(bitmap, ActiveOnly);
  TRasterBitmap raster;
  BitmapToRasterBitmap(bitmap, raster);
  const bool paintDotNet = LowerExtension(FileName) == ".pdn";
  WriteThroughTemporary(FileName, [&](const std::string& TempName) {
    TFileStream stream(TempName, fmCreate);
    if (paintDotNet) {
      WritePaintDotNet(stream, raster);
    } else {
      TRasterWriterLazPaint writer;  // its defaults: the RLE image, no thumbnail
      writer.ImageWrite(stream, raster);
    }
  });
}
