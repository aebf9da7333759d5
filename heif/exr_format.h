// OpenEXR through libOpenEXRCore (OpenEXR 3.1's C API) bound at first use:
// scanline and tiled parts, half/float/uint channels, RGB(A), Y(A) and
// luminance-chroma, every part a subimage. Pixels stay linear floats; the
// picture is the display window with the data window placed in it (or the
// data window alone when it reaches outside). Written as RGBA half.
#pragma once

#include "engine/file_format.h"

enum TExrCompression : int32_t { ExrZip = 0, ExrPiz = 1, ExrDwaa = 2, ExrNone = 3 };

class TExrFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  int32_t Compression = ExrZip;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;
};

// True for formats that keep floating-point pixels when written (the rest
// get the tone-mapped 8-bit picture).
bool KeepsFloatPixels(const std::string& Ext);
// Scene-linear float pixels to 8-bit ARGB for display or 8-bit files: scaled
// by 2^Exposure, through the sRGB transfer, then clamped. Other formats are
// left as they are. False when the conversion could not be made.
bool ToneMapToArgb8(TImageData& Image, double Exposure);
// 8-bit (display-referred) pixels made linear floats for a float file.
void LinearizeFromSrgb(TImageData& Image);

void RegisterExrFormat();
