// Icons and cursors for the second engine: the platform's icon classes parse
// the file, the reader picks the picture nearest to a wanted size.
#pragma once

#include <memory>

#include "raster2/raster_registry.h"

class TCustomIcon;

class TRasterReaderIcoOrCur : public TFPCustomImageReader {
 public:
  // 0 or less (height: below 1) counts as 65536: the largest picture wins.
  int32_t WantedWidth = 0;
  int32_t WantedHeight = 0;

 protected:
  // Six header bytes: reserved 0, an accepted resource type, a picture count
  // above 0.
  bool InternalCheck(TStream& Stream) override;
  // ERasterError "No adequate icon found" when no picture of a non-zero size
  // is there; the icon class's errors pass through.
  void InternalRead(TStream& Stream, TRasterBitmap& Bitmap) override;

  virtual bool AcceptsResourceType(uint16_t Type) const = 0;
  virtual std::unique_ptr<TCustomIcon> NewIcon() const = 0;
};

// Icons and cursors (resource types 1 and 2), parsed by TIcon.
class TRasterReaderIco : public TRasterReaderIcoOrCur {
 protected:
  bool AcceptsResourceType(uint16_t Type) const override { return Type == 1 || Type == 2; }
  std::unique_ptr<TCustomIcon> NewIcon() const override;
};

// Cursors only, parsed by TCursorImage.
class TRasterReaderCur : public TRasterReaderIcoOrCur {
 protected:
  bool AcceptsResourceType(uint16_t Type) const override { return Type == 2; }
  std::unique_ptr<TCustomIcon> NewIcon() const override;
};

// ifIco and ifCur readers, in the picture system too.
void RegisterIconFormats();
