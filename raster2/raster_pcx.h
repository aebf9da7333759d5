// ZSoft PCX for the second engine: version 5, three 8-bit colour planes
// (24-bit true colour, no alpha), raw or run-length encoded.
#pragma once

#include <cstdint>
#include <vector>

#include "raster2/raster_formats.h"

// Reading goes through the image engine's PCX decoder.
class TRasterReaderPCX : public TRasterEngineReader {
 public:
  TRasterReaderPCX();
};

class TRasterWriterPCX : public TFPCustomImageWriter {
 public:
  // Run-length encoding of the rows; off unless a caller sets it.
  bool Compressed = false;

 protected:
  // Resolution fields from the bitmap's pixels per inch, 300 where it has
  // none. Bitmaps wider or higher than the 16-bit header fields allow, and
  // empty ones, raise ERasterError.
  void InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) override;
};

// PCX run-length encoding of one row: runs of 2 to 63 equal bytes and single
// bytes of 192 or more as a count byte (192 + n) and the value; other single
// bytes as themselves. Appends to Out.
void EncodePcxRow(const uint8_t* Row, size_t Count, std::vector<uint8_t>& Out);

// ifPcx reader and writer, in the picture system too.
void RegisterPcxFormat();
