// Readers and writers of the second engine for the formats the image engine
// already codes: each is a thin adapter that runs the engine's own codec and
// hands over (or takes) the 32-bit bitmap. Also the registration list.
#pragma once

#include <typeinfo>

#include "raster2/raster_registry.h"

class TImageFileFormat;
struct TImageData;

// Every format of the second engine, in the order that decides ties of the
// picture system's lists. Runs once; later calls do nothing.
void RegisterRaster2Formats();

// Reader over one engine format class (found in the engine's registry).
class TRasterEngineReader : public TFPCustomImageReader {
 public:
  explicit TRasterEngineReader(const std::type_info& EngineFormat) : FEngineFormat(EngineFormat) {}

 protected:
  bool InternalCheck(TStream& Stream) override;
  void InternalRead(TStream& Stream, TRasterBitmap& Bitmap) override;
  // The engine format serving this reader; raises when it is missing.
  virtual TImageFileFormat& EngineFormat();
  // Runs the engine's decoder on the stream into Image (first picture).
  virtual void Decode(TStream& Stream, TImageData& Image);

 private:
  const std::type_info& FEngineFormat;
};

// Writer over one engine format class: the bitmap goes to the engine as
// A8R8G8B8 (or R8G8B8 where the writer asks for 24 bits).
class TRasterEngineWriter : public TFPCustomImageWriter {
 public:
  explicit TRasterEngineWriter(const std::type_info& EngineFormat) : FEngineFormat(EngineFormat) {}

 protected:
  void InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) override;
  virtual TImageFileFormat& EngineFormat();
  virtual bool Opaque24() const { return false; }

 private:
  const std::type_info& FEngineFormat;
};

enum TJpegReadPerformance : int32_t { jpBestQuality, jpBestSpeed };

class TRasterReaderJpeg : public TRasterEngineReader {
 public:
  TRasterReaderJpeg();
  TJpegReadPerformance Performance = jpBestQuality;

 protected:
  void Decode(TStream& Stream, TImageData& Image) override;
};

class TRasterWriterJPEG : public TRasterEngineWriter {
 public:
  TRasterWriterJPEG();
};

class TRasterReaderGif : public TRasterEngineReader {
 public:
  TRasterReaderGif();
};

class TRasterReaderBMP : public TRasterEngineReader {
 public:
  TRasterReaderBMP();
  // 1 (default): pixels as stored, the alpha of 32-bit data included.
  // 0 (automatic): a picture without alpha takes the colour of its bottom-left
  // pixel as its transparent colour.
  int32_t TransparencyMode = 1;

 protected:
  void InternalRead(TStream& Stream, TRasterBitmap& Bitmap) override;
};

class TRasterWriterBMP : public TRasterEngineWriter {
 public:
  TRasterWriterBMP();
  int32_t BitsPerPixel = 32;  // 24 or 32

 protected:
  bool Opaque24() const override { return BitsPerPixel == 24; }
};

class TRasterReaderPSD : public TRasterEngineReader {
 public:
  TRasterReaderPSD();
};

class TRasterReaderTarga : public TRasterEngineReader {
 public:
  TRasterReaderTarga();
};

class TFPWriterTarga : public TRasterEngineWriter {
 public:
  TFPWriterTarga();
};

class TRasterReaderTiff : public TRasterEngineReader {
 public:
  TRasterReaderTiff();
};

class TRasterWriterTiff : public TRasterEngineWriter {
 public:
  TRasterWriterTiff();
};

class TRasterReaderXPM : public TRasterEngineReader {
 public:
  TRasterReaderXPM();
};

class TFPWriterXPM : public TRasterEngineWriter {
 public:
  TFPWriterXPM();
  int32_t ColorCharSize = 1;  // characters per colour code, at the least

 protected:
  void InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) override;
};

// Any of the Netpbm maps (P1 to P6, PAM, PFM).
class TFPReaderPNM : public TRasterEngineReader {
 public:
  TFPReaderPNM();

 protected:
  TImageFileFormat& EngineFormat() override;
  bool InternalCheck(TStream& Stream) override;
  void Decode(TStream& Stream, TImageData& Image) override;
};

class TFPWriterPNM : public TRasterEngineWriter {
 public:
  TFPWriterPNM();
  // 1 bitmap (PBM), 2 graymap (PGM), 3 pixmap (PPM, the default).
  int32_t FileType = 3;

 protected:
  TImageFileFormat& EngineFormat() override;
  // The engine writes graymaps and pixmaps; bitmaps (P4) are written here.
  void InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) override;
};

// Copies between engine images and the bitmap (any engine format in, A8R8G8B8
// or R8G8B8 out).
void ImageDataToRasterBitmap(const TImageData& Image, TRasterBitmap& Bitmap);
// The same, handing over Image's memory when it already is A8R8G8B8 (Image
// is then empty).
void MoveImageDataToRasterBitmap(TImageData& Image, TRasterBitmap& Bitmap);
void RasterBitmapToImageData(const TRasterBitmap& Bitmap, TImageData& Image, bool Opaque24 = false);
