#include "raster2/raster_registry.h"

#include "engine/streams.h"

namespace {

struct TFormatEntry {
  TRasterReaderClass Reader;
  TRasterWriterClass Writer;
  std::string TypeName;
  std::string Extensions;
  bool ReaderInPictureSystem = false;
  bool WriterInPictureSystem = false;
};

std::array<TFormatEntry, RasterImageFormatCount>& Table() {
  static std::array<TFormatEntry, RasterImageFormatCount> table;
  return table;
}

TFormatEntry& Entry(TRasterImageFormat Format) {
  if (Format < 0 || Format >= RasterImageFormatCount) throw ERasterError("The image format is unknown.");
  return Table()[size_t(Format)];
}

}  // namespace

bool TFPCustomImageReader::CheckContents(TStream& Stream) {
  const int64_t start = Stream.Position();
  bool result = false;
  try {
    result = InternalCheck(Stream);
  } catch (...) {
    Stream.SetPosition(start);
    throw;
  }
  Stream.SetPosition(start);
  return result;
}

void RegisterFormatReader(TRasterImageFormat Format, TRasterReaderClass Reader, bool AlsoInPictureSystem,
                          const std::string& TypeName, const std::string& Extensions) {
  TFormatEntry& e = Entry(Format);
  e.TypeName = TypeName;
  e.Extensions = Extensions;
  e.Reader = std::move(Reader);
  e.ReaderInPictureSystem = AlsoInPictureSystem && !TypeName.empty() && !Extensions.empty();
}

void RegisterFormatWriter(TRasterImageFormat Format, TRasterWriterClass Writer, bool AlsoInPictureSystem,
                          const std::string& TypeName, const std::string& Extensions) {
  TFormatEntry& e = Entry(Format);
  e.TypeName = TypeName;
  e.Extensions = Extensions;
  e.Writer = std::move(Writer);
  e.WriterInPictureSystem = AlsoInPictureSystem && !TypeName.empty() && !Extensions.empty();
}

void RegisterFormatHandlers(TRasterImageFormat Format, TRasterReaderClass Reader, TRasterWriterClass Writer,
                            bool AlsoInPictureSystem, const std::string& TypeName, const std::string& Extensions) {
  RegisterFormatReader(Format, std::move(Reader), AlsoInPictureSystem, TypeName, Extensions);
  if (Writer) RegisterFormatWriter(Format, std::move(Writer), AlsoInPictureSystem, TypeName, Extensions);
}

bool HasFormatReader(TRasterImageFormat Format) { return bool(Entry(Format).Reader); }
bool HasFormatWriter(TRasterImageFormat Format) { return bool(Entry(Format).Writer); }
const std::string& FormatTypeName(TRasterImageFormat Format) { return Entry(Format).TypeName; }
const std::string& FormatExtensions(TRasterImageFormat Format) { return Entry(Format).Extensions; }

std::unique_ptr<TFPCustomImageReader> NewFormatReader(TRasterImageFormat Format) {
  if (Format >= 0 && Format < RasterImageFormatCount && Table()[size_t(Format)].Reader)
    return Table()[size_t(Format)].Reader();
  switch (Format) {
    case ifUnknown: throw ERasterError("The image format is unknown.");
    case ifPaintDotNet: throw ERasterError("You need to call RegisterPaintNetFormat to read this image.");
    case ifOpenRaster: throw ERasterError("You need to call RegisterOpenRasterFormat to read this image.");
    case ifSvg: throw ERasterError("You need to call RegisterSvgFormat to read this image.");
    default: throw ERasterError("The image reader is not registered for this image format.");
  }
}
