// JPEG 2000 through OpenJPEG bound at first use: JP2/JPX files and raw
// codestreams read at any bit depth (8-bit pictures, deeper ones 16-bit),
// sYCC and sRGB, alpha, the colr box's ICC profile; written as lossless .jp2
// or at a compression ratio from the quality option (.j2k and .j2c as bare
// codestreams).
#pragma once

#include <functional>

#include "engine/file_format.h"

class TJpeg2000FileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  // The quality (ImagingJpeg2000Quality) is one for both classes: 100
  // lossless, 1..99 a compression ratio.

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;

 protected:
  bool Codestream = false;  // written without the JP2 file's boxes
};

// .j2k and .j2c: the same reader, written as a bare codestream.
class TJpeg2000CodestreamFileFormat : public TJpeg2000FileFormat {
 public:
  using TJpeg2000FileFormat::TJpeg2000FileFormat;
  void Define() override;
};

// As the JPEG hint: asked with the full size, true with the smallest size
// the caller needs, so the decode may stop at a lower resolution level that
// still covers it. Per thread; empty decodes at full size.
using TJpeg2000LoadSizeHint = std::function<bool(int32_t Width, int32_t Height, int32_t& MinWidth, int32_t& MinHeight)>;
void SetJpeg2000LoadSizeHint(TJpeg2000LoadSizeHint Hint);

void RegisterJpeg2000Format();
