// Pictures read top to bottom, one row at a time, for work that never holds
// the whole picture: streamed resampling in the converter, tiled views of
// huge pictures. Qt-free; the rows come in the engine's own pixel formats,
// the same ones (and the same values) a whole load of the file gives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/image_data.h"

class TRowSource {
 public:
  virtual ~TRowSource() = default;

  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  // The format of every row; for indexed formats Palette() has its entries.
  TImageFormat Format() const { return FFormat; }
  const TPixel32* Palette() const { return FPalette.empty() ? nullptr : FPalette.data(); }
  // Bytes of one row (Width x bytes per pixel; sub-byte formats rounded up).
  size_t RowBytes() const { return FRowBytes; }

  // The next row into Row (RowBytes() bytes). False once all rows were read,
  // or when the data end early: Truncated() then says so and the rest of the
  // picture is left to the caller (a whole load keeps it zero). Raises
  // EImagingError for damaged data.
  virtual bool ReadRow(uint8_t* Row) = 0;
  int32_t RowsRead() const { return FRowsRead; }
  bool Truncated() const { return FTruncated; }
  // Rows that had data, for the warning about a truncated file: RowsRead(),
  // or fewer for a JPEG whose decoder went on past the end of its data (its
  // rows then all come, and Truncated() says so once they have).
  int32_t DecodedRows() const { return FDecodedRows >= 0 ? FDecodedRows : FRowsRead; }

 protected:
  int32_t FWidth = 0, FHeight = 0;
  TImageFormat FFormat = ifUnknown;
  size_t FRowBytes = 0;
  std::vector<TPixel32> FPalette;
  int32_t FRowsRead = 0, FDecodedRows = -1;
  bool FTruncated = false;
};

// The first picture of a non-interlaced, non-animated PNG file, row by row;
// null when the file is no such PNG (an interlaced or animated one needs the
// whole load). Only the picture's own data are read as they are needed, so
// memory stays at a few rows whatever the file's size. Raises EImagingError
// for a header the file's data cannot describe (the same bound a whole load
// applies; the pixel limit does not apply, as nothing whole is held).
std::unique_ptr<TRowSource> OpenPngRows(const std::string& FileName);

// A baseline or progressive JPEG file row by row, decoded at 1/ScaleDenom
// (1, 2, 4 or 8) through the library's DCT scaling, in the stored
// orientation: ifR8G8B8 for colour, ifGray8 for gray, ifA8R8G8B8 for CMYK
// (converted as a whole load converts it, without a CMYK profile). Null when
// the file is no JPEG. A progressive file holds its coefficients (the
// library's limit applies).
std::unique_ptr<TRowSource> OpenJpegRows(const std::string& FileName, int32_t ScaleDenom = 1);

// The first page of a TIFF file row by row, strip by strip (or a band of
// tiles at a time), in the format a whole load gives it, stored orientation;
// null when the file is no TIFF or its page needs the whole load (planar
// layouts, old-style JPEG, fax, YCbCr subsampling, Lab and other
// conversions).
std::unique_ptr<TRowSource> OpenTiffRows(const std::string& FileName);
