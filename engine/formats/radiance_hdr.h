// Radiance RGBE high-dynamic-range images (.hdr): one image per file,
// decoded to three 32-bit floats per pixel and written with new-style
// run-length scanlines.
#pragma once

#include "engine/file_format.h"

class THdrFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;
};
