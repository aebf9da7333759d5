#include "raster2/raster_png.h"

#include "engine/file_format.h"
#include "engine/formats/png.h"
#include "raster2/raster_formats.h"

namespace {

class TPngEngineReader : public TRasterEngineReader {
 public:
  TPngEngineReader() : TRasterEngineReader(typeid(TPNGFileFormat)) {}
  using TRasterEngineReader::InternalCheck;
  using TRasterEngineReader::InternalRead;
};

class TPngEngineWriter : public TRasterEngineWriter {
 public:
  TPngEngineWriter() : TRasterEngineWriter(typeid(TPNGFileFormat)) {}
  using TRasterEngineWriter::InternalWrite;
};

}  // namespace

void TRasterReaderPNG::DecodeFrame(size_t, TRasterBitmap&) const {}

bool TRasterReaderPNG::InternalCheck(TStream& Stream) {
  return TPngEngineReader().CheckContents(Stream);
}

void TRasterReaderPNG::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) {
  TPngEngineReader().ImageRead(Stream, Bitmap);
}

void TRasterCustomWriterPNG::InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) {
  TPngEngineWriter().ImageWrite(Stream, Bitmap);
}
