// The rows of the load and save dispatchers that go through the second
// raster engine, and the hand-over of a decoded platform bitmap to FImages
// that every back end outside the engine shares.
#include "app/document/format_table.h"
#include "app/document/image_document.h"

#include "engine/load_limits.h"
#include "app/document/picture_handover.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/streams.h"
#include "raster2/raster_graphic.h"
#include "raster2/raster_registry.h"

std::string PixelFormatName(TPixelFormat Format) {
  switch (Format) {
    case pfDevice:
      return "Device";
    case pf1bit:
      return "1 Bit";
    case pf4bit:
      return "4 Bit";
    case pf8bit:
      return "8 Bit";
    case pf15bit:
      return "15 Bit";
    case pf16bit:
      return "16 Bit";
    case pf24bit:
      return "24 Bit";
    case pf32bit:
      return "32 Bit";
    case pfCustom:
      return "Custom";
  }
  return "Unknown";
}

bool TImageDocument::LoadBackEnd(const std::function<void(TBitmap&)>& Decode, TLoadResult& Result,
                                 bool EmptyFailsAtOnce) {
  const int64_t t0 = GetTimeMicroseconds();
  TBitmap bitmap;
  bool decoded = false;
  try {
    Decode(bitmap);
    decoded = true;
  } catch (const std::exception& e) {
    if (FLoadNote.empty()) FLoadNote = e.what();  // why the first row gave up, for the converter's message
  }
  if (decoded && EmptyFailsAtOnce && bitmap.Empty()) return false;
  if (decoded && (bitmap.Width() <= 0 || bitmap.Height() <= 0)) {
    // A header of no size: refused, saying so.
    try {
      CheckNonEmptySize(bitmap.Width(), bitmap.Height());
    } catch (const std::exception& e) {
      Result.Error = e.what();
      FLoadNote = e.what();
    }
    decoded = false;
  }
  TLoadResult facts;
  const bool ok = RunRow(t0, [&] {
    if (!decoded) return false;
    facts.FormatText = PixelFormatName(bitmap.PixelFormat());
    facts.Width = bitmap.Width();
    facts.Height = bitmap.Height();
    // 32-bit pictures skip the BMP stream (it cost more than the decode).
    facts.ByteSize = HandOverBitmap(bitmap, FImages);
    return FImages.ImageCount() > 0;
  });
  if (ok) {
    Result.FormatText = facts.FormatText;
    Result.Width = facts.Width;
    Result.Height = facts.Height;
    Result.ByteSize = facts.ByteSize;
  }
  return ok;
}

bool TImageDocument::LoadRaster2(TLoadResult& Result) {
  return LoadBackEnd(
      [this](TBitmap& Bitmap) {
        // The content's own format first: the name is only a hint.
        TFileStream file(FLastFile, fmOpenRead);
        TBufferedStream stream(file);
        const std::string content = ContentExtension(FLastFile);
        std::unique_ptr<TFPCustomImageReader> reader =
            NewFormatReader(GuessImageFormat(&stream, content.empty() ? LowerExtension(FLastFile) : content));
        TRasterBitmap raster;
        LoadRasterBitmap(raster, stream, *reader);
        RasterBitmapToBitmap(raster, Bitmap);
      },
      Result);
}

void TImageDocument::SaveRaster2(const std::string& FileName, bool ActiveOnly) {
  TBitmap bitmap;
  ExportBitmap(bitmap, ActiveOnly);
  TRasterBitmap raster(100, 100);
  BitmapToRasterBitmap(bitmap, raster);
  // The temporary has no extension of its own: the target's picks the writer.
  WriteThroughTemporary(FileName, [&](const std::string& TempName) {
    SaveRasterBitmap(raster, TempName, LowerExtension(FileName));
  });
}
