// Windows bitmaps: OS/2 core and Windows info headers (40, 108, 124 bytes),
// 1- to 32-bit pixels, raw, RLE8, RLE4 and bit fields. The platform
// stand-ins hand every picture they decode to the engine as one of these.
#pragma once

#include "engine/file_format.h"

// Option id of UseRLE.
constexpr int32_t ImagingBitmapRLE = 12;

class TRowSource;
// Whether rows of Format go into a bitmap without conversion (24- and
// 32-bit, uncompressed).
bool CanSaveBitmapRows(TImageFormat Format);
// The size of such a file; -1 for rows it cannot take.
int64_t BitmapRowsFileSize(int32_t Width, int32_t Height, TImageFormat Format);
// Writes the rows of Rows as a bitmap file on Handle while they are read, as
// the writer writes a picture of that format: each band goes to its place
// in the bottom-up file, so Handle must allow seeking. False (nothing
// written) where CanSaveBitmapRows says no; raises EImagingError for a
// picture too large for the format's 32-bit sizes.
bool SaveBitmapRows(TIOHandle Handle, const TIOFunctions& IO, TRowSource& Rows);

class TBitmapFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  // Non-zero: ifIndex8 images are written RLE8-compressed.
  int32_t UseRLE = 1;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
  bool TestFormat(TIOHandle Handle) override;
};
