// Photoshop documents (.psd, .pdd): the merged image is read (image resources
// only tell who wrote it, for Photoshop's white matte), layers and masks are
// skipped; documents are written with their merged image and, optionally,
// the same picture as one layer.
#pragma once

#include "engine/file_format.h"

// Option id of SaveAsLayer.
constexpr int32_t ImagingPSDSaveAsLayer = 70;

class TPSDFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  // Non-zero: integer images are also written as a layer named "Layer 0",
  // which editors show as an ordinary layer.
  int32_t SaveAsLayer = 1;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;
};
