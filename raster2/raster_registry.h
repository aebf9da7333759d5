// The second engine's readers and writers, the format enumeration and the
// registry that ties them to extensions and content.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "raster2/raster_bitmap.h"

class TStream;

// The order is the tie-break of content detection: the lower value wins.
// The image engine's TImageFormat has an ifUnknown of its own, so this one is
// written TRasterImageFormat::ifUnknown; the other values need no prefix.
namespace raster2_formats {
enum TRasterImageFormat : int32_t {
  ifUnknown,
  ifJpeg,
  ifPng,
  ifGif,
  ifBmp,
  ifBmpMioMap,
  ifIco,
  ifCur,
  ifPcx,
  ifPaintDotNet,
  ifLazPaint,
  ifOpenRaster,
  ifPhoxo,
  ifPsd,
  ifTarga,
  ifTiff,
  ifXwd,
  ifXPixMap,
  ifPortableAnyMap,
  ifSvg,
  ifWebP,
  ifAvif,
};
}  // namespace raster2_formats
using raster2_formats::ifAvif;
using raster2_formats::ifBmp;
using raster2_formats::ifBmpMioMap;
using raster2_formats::ifCur;
using raster2_formats::ifGif;
using raster2_formats::ifIco;
using raster2_formats::ifJpeg;
using raster2_formats::ifLazPaint;
using raster2_formats::ifOpenRaster;
using raster2_formats::ifPaintDotNet;
using raster2_formats::ifPcx;
using raster2_formats::ifPhoxo;
using raster2_formats::ifPng;
using raster2_formats::ifPortableAnyMap;
using raster2_formats::ifPsd;
using raster2_formats::ifSvg;
using raster2_formats::ifTarga;
using raster2_formats::ifTiff;
using raster2_formats::ifWebP;
using raster2_formats::ifXPixMap;
using raster2_formats::ifXwd;
using raster2_formats::TRasterImageFormat;
inline constexpr int32_t RasterImageFormatCount = 22;

// A reader fills a TRasterBitmap from a stream: it sets the size and every
// pixel (straight alpha, all-zero transparent).
class TFPCustomImageReader {
 public:
  virtual ~TFPCustomImageReader() = default;
  // Content check at the stream's position; the position is put back.
  bool CheckContents(TStream& Stream);
  void ImageRead(TStream& Stream, TRasterBitmap& Bitmap) { InternalRead(Stream, Bitmap); }

 protected:
  virtual bool InternalCheck(TStream& Stream) = 0;
  virtual void InternalRead(TStream& Stream, TRasterBitmap& Bitmap) = 0;
};

class TFPCustomImageWriter {
 public:
  virtual ~TFPCustomImageWriter() = default;
  void ImageWrite(TStream& Stream, const TRasterBitmap& Bitmap) { InternalWrite(Stream, Bitmap); }

 protected:
  virtual void InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) = 0;
};

using TRasterReaderClass = std::function<std::unique_ptr<TFPCustomImageReader>()>;
using TRasterWriterClass = std::function<std::unique_ptr<TFPCustomImageWriter>()>;

// Registration: the names first, then the class, replacing any earlier one.
// With AlsoInPictureSystem the class is offered to the platform's picture
// registry under TypeName and Extensions (";"-separated, no dots).
void RegisterFormatReader(TRasterImageFormat Format, TRasterReaderClass Reader, bool AlsoInPictureSystem,
                          const std::string& TypeName, const std::string& Extensions);
void RegisterFormatWriter(TRasterImageFormat Format, TRasterWriterClass Writer, bool AlsoInPictureSystem,
                          const std::string& TypeName, const std::string& Extensions);
void RegisterFormatHandlers(TRasterImageFormat Format, TRasterReaderClass Reader, TRasterWriterClass Writer,
                            bool AlsoInPictureSystem, const std::string& TypeName, const std::string& Extensions);

bool HasFormatReader(TRasterImageFormat Format);
bool HasFormatWriter(TRasterImageFormat Format);
const std::string& FormatTypeName(TRasterImageFormat Format);
const std::string& FormatExtensions(TRasterImageFormat Format);

// New instances of the registered classes; ERasterError with the registry's
// texts when none is registered.
std::unique_ptr<TFPCustomImageReader> NewFormatReader(TRasterImageFormat Format);
std::unique_ptr<TFPCustomImageWriter> NewFormatWriter(TRasterImageFormat Format, bool HasTransparentPixels);

// The format from a name alone, and from name and content together.
TRasterImageFormat ImageFormatFromExtension(const std::string& FileNameOrExtension);
TRasterImageFormat GuessImageFormat(TStream* Stream, const std::string& FileNameOrExtension);

// Load options.
enum TRasterLoadOption : uint32_t {
  lfKeepTransparentColor = 1u << 0,
  lfBmpAutoTransparency = 1u << 1,
  lfJpegFastest = 1u << 2,
};
using TRasterLoadOptions = uint32_t;

// The bitmap's load and save paths (format by content and extension, and by
// extension alone when saving).
void LoadRasterBitmap(TRasterBitmap& Bitmap, const std::string& FileName, TRasterLoadOptions Options = 0);
void LoadRasterBitmap(TRasterBitmap& Bitmap, TStream& Stream, TRasterLoadOptions Options = 0);
void LoadRasterBitmap(TRasterBitmap& Bitmap, TStream& Stream, TFPCustomImageReader& Reader,
                      TRasterLoadOptions Options = 0);
void SaveRasterBitmap(const TRasterBitmap& Bitmap, const std::string& FileName);
// The same with the format chosen by Extension (".pcx") instead of FileName's.
void SaveRasterBitmap(const TRasterBitmap& Bitmap, const std::string& FileName, const std::string& Extension);
