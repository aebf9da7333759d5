// Camera RAW through LibRaw's C API (LibRaw 0.20) bound at first use. The
// full decode is what dcraw_emu gives with camera white balance, AHD
// demosaic and sRGB output: 8 bits a channel, or 16 with the depth option.
// With the preview option the embedded preview is shown instead, turned by
// the RAW's own orientation.
#pragma once

#include <string>

#include "engine/file_format.h"

class TCameraRawFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  int32_t Depth = 8;    // 8 or 16
  int32_t Preview = 0;  // 1: the embedded preview

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool TestFormat(TIOHandle Handle) override;
};

// Lower-cased extensions with the dot (".dng", ".cr2", ...).
const std::vector<std::string>& CameraRawExtensions();
bool IsCameraRawExtension(const std::string& Ext);
// True when the file's content is a camera RAW, the TIFF-based DNG and CR2
// included (for files whose name does not tell, such as standard input).
bool IsCameraRawContent(const std::string& Path);

// Decodes the file at Path (the full decode or its embedded preview) without
// touching the format's options, so a window and a converter thread can ask
// for either. Raises EImagingError on failure.
void LoadCameraRaw(const std::string& Path, bool Preview, int32_t Depth, TDynImageDataArray& Images);
// The same from memory; on failure Images is left empty.
void DecodeCameraRaw(const uint8_t* Data, size_t Size, bool Preview, int32_t Depth, TDynImageDataArray& Images);

void RegisterCameraRawFormat();
