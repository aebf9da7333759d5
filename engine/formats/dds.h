// DirectDraw Surface: plain textures with mipmap chains, cube maps and volume
// textures in uncompressed, block-compressed and floating-point formats,
// including files with the DX10 extension header. Every mip level, cube face
// and volume slice is one image of the loaded array.
#pragma once

#include "engine/file_format.h"

// Option ids of the Loaded* and Save* properties.
constexpr int32_t ImagingDDSLoadedCubeMap = 14;
constexpr int32_t ImagingDDSLoadedVolume = 15;
constexpr int32_t ImagingDDSLoadedMipMapCount = 16;
constexpr int32_t ImagingDDSLoadedDepth = 17;
constexpr int32_t ImagingDDSSaveCubeMap = 18;
constexpr int32_t ImagingDDSSaveVolume = 19;
constexpr int32_t ImagingDDSSaveMipMapCount = 20;
constexpr int32_t ImagingDDSSaveDepth = 21;

class TDDSFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  // Set by every load: what the file held.
  int32_t LoadedCubeMap = 0;
  int32_t LoadedVolume = 0;
  int32_t LoadedMipMapCount = 1;  // per face, or of the volume
  int32_t LoadedDepth = 1;        // cube faces, or volume depth
  // Read by every save.
  int32_t SaveCubeMap = 0;
  int32_t SaveVolume = 0;
  int32_t SaveMipMapCount = 1;
  int32_t SaveDepth = 1;

  void Define() override;
  void CheckOptionsValidity() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;
};
