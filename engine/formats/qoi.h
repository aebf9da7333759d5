// The Quite OK Image format: 8-bit RGB or RGBA, losslessly compressed with
// six byte-aligned operations. Load and save.
#pragma once

#include "engine/file_format.h"

class TQOIFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;
};
