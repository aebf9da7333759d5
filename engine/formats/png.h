// Network Graphics: PNG (with animated PNG), MNG and JNG. Our own chunk
// reader and writer, row filters, Adam7 and APNG composition; zlib does the
// deflate, the JPEG format the JNG colour and lossy alpha.
#pragma once

#include "engine/file_format.h"

// Option ids.
constexpr int32_t ImagingPNGPreFilter = 25;
constexpr int32_t ImagingPNGCompressLevel = 26;
constexpr int32_t ImagingPNGLoadAnimated = 27;
constexpr int32_t ImagingPNGZLibStrategy = 28;
constexpr int32_t ImagingMNGLossyCompression = 32;
constexpr int32_t ImagingMNGLossyAlpha = 33;
constexpr int32_t ImagingMNGPreFilter = 34;
constexpr int32_t ImagingMNGCompressLevel = 35;
constexpr int32_t ImagingMNGQuality = 36;
constexpr int32_t ImagingMNGProgressive = 37;
constexpr int32_t ImagingJNGLossyAlpha = 40;
constexpr int32_t ImagingJNGPreFilter = 41;
constexpr int32_t ImagingJNGCompressLevel = 42;
constexpr int32_t ImagingJNGQuality = 43;
constexpr int32_t ImagingJNGProgressive = 44;

// Threads the PNG writer deflates a big picture on (bands joined into one
// stream); 0, the default, takes one per core.
void SetPNGEncoderThreads(int32_t Count);

class TRowSource;
// Writes the rows of Rows as a PNG file on Handle (options of the registered
// PNG format: row filter, deflate level and strategy; the resolution Meta
// has for saving), as the PNG writer writes a picture of that format, while
// the rows are read: memory holds the bands being deflated. False when the
// rows' format has no PNG layout. Rows missing at the end of data that stop
// early are written as zero.
bool SavePngRows(TIOHandle Handle, const TIOFunctions& IO, TRowSource& Rows, TMetadata& Meta);

// Shared options and pixel-format rules of the three formats.
class TNetworkGraphicsFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  // 0..4 a fixed row filter, 5 Paeth for colour and none for the rest, 6 adaptive.
  int32_t PreFilter = 5;
  int32_t CompressLevel = 5;
  int32_t LossyCompression = 0;  // colour as JPEG (JNG)
  int32_t LossyAlpha = 0;        // JNG alpha as JPEG instead of deflate
  int32_t Quality = 90;
  int32_t Progressive = 0;
  int32_t ZLibStrategy = 1;  // zlib's filtered strategy

  void Define() override;
  TImageFormatSet GetSupportedFormats() const override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  void CheckOptionsValidity() override;
  bool TestFormat(TIOHandle Handle) override;

 protected:
  // First eight bytes of this class's files.
  uint8_t FSignature[8] = {};
};

class TPNGFileFormat : public TNetworkGraphicsFileFormat {
 public:
  using TNetworkGraphicsFileFormat::TNetworkGraphicsFileFormat;

  int32_t LoadAnimated = 1;  // compose animated PNG frames

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
};

class TMNGFileFormat : public TNetworkGraphicsFileFormat {
 public:
  using TNetworkGraphicsFileFormat::TNetworkGraphicsFileFormat;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
};

class TJNGFileFormat : public TNetworkGraphicsFileFormat {
 public:
  using TNetworkGraphicsFileFormat::TNetworkGraphicsFileFormat;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
};
