// X Window pixmaps (XPM 3, the C-source text form), read and written as
// 32-bit ARGB.
#pragma once

#include "engine/file_format.h"

class TXPMFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  // Characters per colour code at the least (1 to 4); more when the colours
  // need them. Callers set it around a save.
  int32_t MinCharsPerPixel = 1;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;
};
