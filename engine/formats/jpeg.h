// JPEG through libjpeg (the IJG v62 interface of libjpeg-turbo): a data source
// and destination on the engine's I/O functions, gray, RGB and CMYK output,
// JFIF density both ways, quality and progressive saving.
#pragma once

#include <functional>

#include "engine/file_format.h"

constexpr int32_t ImagingJpegQuality = 10;
constexpr int32_t ImagingJpegProgressive = 11;

// Asked with a picture's size before it is decoded; true with the smallest
// size the caller will use, when that is less than the picture's. A picture
// of at least twice that size in both directions is then decoded at 1/2, 1/4
// or 1/8 (the smallest step that still covers it), straight into 32-bit
// ARGB. Process-wide, like the engine's options; empty decodes at full size.
using TJpegLoadSizeHint = std::function<bool(int32_t Width, int32_t Height, int32_t& MinWidth, int32_t& MinHeight)>;
void SetJpegLoadSizeHint(TJpegLoadSizeHint Hint);

class TRowSource;
// Writes the 24-bit or gray rows of Rows as a JPEG file on Handle (quality,
// progression and the resolution Meta has for saving, as the JPEG writer
// takes them) while they are read. False for rows of other formats.
bool SaveJpegRows(TIOHandle Handle, const TIOFunctions& IO, TRowSource& Rows, TMetadata& Meta);

class TJpegFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  int32_t Quality = 90;
  int32_t Progressive = 0;
  // Non-zero: decode with the fastest DCT and plain upsampling (no option id;
  // callers set it around a load).
  int32_t FastDecode = 0;

  void Define() override;
  void CheckOptionsValidity() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;

  // Fills the table the library's data source and destination go through.
  virtual void InstallJpegIO(const TIOFunctions& IO);

 protected:
  // Name, masks, features and formats, without binding the option ids.
  void DefineCommon();
  // Whether loads follow the size hint; streams embedded in other formats do not.
  virtual bool FollowsSizeHint() const { return true; }
};

// The same coder on I/O functions of the caller's choosing (JNG keeps its
// JPEG streams in memory). Not registered; its options are its own.
class TCustomIOJpegFileFormat : public TJpegFileFormat {
 public:
  using TJpegFileFormat::TJpegFileFormat;

  void Define() override;
  void InstallJpegIO(const TIOFunctions& IO) override;
  void SetCustomIO(const TIOFunctions& IO) { FCustomIO = IO; }

 protected:
  bool FollowsSizeHint() const override { return false; }

 private:
  TIOFunctions FCustomIO = MemoryIO;
};
