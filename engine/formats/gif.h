// Graphics Interchange Format: GIF 87a and 89a, still and animated. Frames
// load either as stored (indexed, each at its own size) or composed onto the
// logical screen as ARGB pictures following the disposal methods; the writer
// makes GIF 89a animations with one local colour table per frame.
#pragma once

#include "engine/file_format.h"

// Option id of LoadAnimated.
constexpr int32_t ImagingGIFLoadAnimated = 56;

class TGIFFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  // Non-zero: every frame is composed onto the logical screen.
  int32_t LoadAnimated = 1;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;
};
