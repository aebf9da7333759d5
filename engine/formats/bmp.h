// Windows bitmaps: OS/2 core and Windows info headers (40, 108, 124 bytes),
// 1- to 32-bit pixels, raw, RLE8, RLE4 and bit fields. The platform
// stand-ins hand every picture they decode to the engine as one of these.
#pragma once

#include "engine/file_format.h"

// Option id of UseRLE.
constexpr int32_t ImagingBitmapRLE = 12;

class TBitmapFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  // Non-zero: ifIndex8 images are written RLE8-compressed.
  int32_t UseRLE = 1;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;
};
