// TIFF through libtiff 4 on the engine's I/O functions: multi-page loading
// with direct pixel formats and the library's RGBA reader for the rest,
// multi-page saving with a choice of compression.
#pragma once

#include <string>

#include "engine/file_format.h"

constexpr int32_t ImagingTiffCompression = 65;
constexpr int32_t ImagingTiffJpegQuality = 66;

// Last text of the library's error handler ("None" until the first error).
const std::string& TiffLastError();

class TRowSource;
// Writes the rows of Rows as a one-page TIFF file on Handle (the registered
// format's compression and JPEG quality, the resolution Meta has for saving)
// as the TIFF writer writes a picture of that format, while they are read.
// False (nothing written) for formats CanSaveTiffRows refuses. Handle must
// allow seeking.
bool SaveTiffRows(TIOHandle Handle, const TIOFunctions& IO, TRowSource& Rows, TMetadata& Meta);
// Whether rows of Format go into a TIFF file without conversion.
bool CanSaveTiffRows(TImageFormat Format);

class TBaseTiffFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  // 0 none, 1 LZW, 2 PackBits, 3 Deflate, 4 JPEG, 5 CCITT Group 4.
  int32_t Compression = 1;
  int32_t JpegQuality = 90;

  void Define() override;
  bool TestFormat(TIOHandle Handle) override;
};

class TTiffLibFileFormat : public TBaseTiffFileFormat {
 public:
  using TBaseTiffFileFormat::TBaseTiffFileFormat;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
};
