// Truevision Targa: colour-mapped, true-colour and gray images, raw or
// run-length encoded; the TGA 2.0 extension area and footer are skipped.
#pragma once

#include "engine/file_format.h"

// Option id of UseRLE.
constexpr int32_t ImagingTargaRLE = 13;

class TTargaFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  // Non-zero: images are written run-length encoded.
  int32_t UseRLE = 0;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;
};
