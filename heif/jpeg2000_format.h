// JPEG 2000 through OpenJPEG bound at first use: JP2/JPX files and raw
// codestreams read at any bit depth (8-bit pictures, deeper ones 16-bit),
// sYCC and sRGB, alpha, the colr box's ICC profile; written as lossless .jp2
// or at a compression ratio from the quality option.
#pragma once

#include <functional>

#include "engine/file_format.h"

class TJpeg2000FileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  int32_t Quality = 100;  // 100 lossless, 1..99 a compression ratio

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;
};

// As the JPEG hint: asked with the full size, true with the smallest size
// the caller needs, so the decode may stop at a lower resolution level that
// still covers it. Per thread; empty decodes at full size.
using TJpeg2000LoadSizeHint = std::function<bool(int32_t Width, int32_t Height, int32_t& MinWidth, int32_t& MinHeight)>;
void SetJpeg2000LoadSizeHint(TJpeg2000LoadSizeHint Hint);

void RegisterJpeg2000Format();
