/*
 * Reads icons and cursors by letting a platform icon object parse the stream, then copying its
 * best-fitting picture into the bitmap. Both formats share this path and differ in the resource
 * type they accept and the icon class they create.
 */
#include "raster2/raster_icon.h"

#include "engine/streams.h"
#include "platform/icon.h"
#include "raster2/raster_graphic.h"

bool TRasterReaderIcoOrCur::InternalCheck(TStream& Stream) {
  uint8_t h[6];
  if (Stream.Read(h, 6) != 6) return false;
  // The six bytes are three little-endian words: a reserved zero, the resource type and the number
  // of pictures. A count of zero is refused.
  return h[0] == 0 && h[1] == 0 && AcceptsResourceType(h[2]) && h[3] == 0 && (h[4] | h[5]) != 0;
}

void TRasterReaderIcoOrCur::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) {
  // Each side without a wanted size is asked for as 65536, so a width of 32 alone requests 32 by
  // 65536.
  const int32_t w = WantedWidth <= 0 ? 65536 : WantedWidth;
  const int32_t h = WantedHeight < 1 ? 65536 : WantedHeight;
  std::unique_ptr<TCustomIcon> icon = NewIcon();
  icon->LoadFromStream(Stream);
  const int32_t best = icon->GetBestIndexForSize(w, h);
  if (best < 0 || icon->ImageWidth(best) == 0 || icon->ImageHeight(best) == 0)
    throw ERasterError("No adequate icon found");
  // Has to come before CurrentBitmap, which returns the selected picture.
  icon->SetCurrent(best);
  BitmapToRasterBitmap(icon->CurrentBitmap(), Bitmap);
}

std::unique_ptr<TCustomIcon> TRasterReaderIco::NewIcon() const {
  return std::make_unique<TIcon>();
}
std::unique_ptr<TCustomIcon> TRasterReaderCur::NewIcon() const {
  return std::make_unique<TCursorImage>();
}

void RegisterIconFormats() {
  RegisterFormatReader(
      ifIco, [] { return std::unique_ptr<TFPCustomImageReader>(std::make_unique<TRasterReaderIco>()); }, true,
      "Icon Format", "ico");
  RegisterFormatReader(
      ifCur, [] { return std::unique_ptr<TFPCustomImageReader>(std::make_unique<TRasterReaderCur>()); }, true,
      "Cursor Format", "cur");
}
