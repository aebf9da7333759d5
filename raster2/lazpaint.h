// LazPaint documents (".lzp"): a 48-byte header, an optional PNG thumbnail
// and the flattened picture, either as deflate-compressed raw pixels or as
// run-length coded planes (the LazRLE byte code); older files have no header
// and hold only the compressed bitmap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "raster2/raster_registry.h"

// --- LazRLE -----------------------------------------------------------------

// Decodes at most Count bytes into Dest from the stream's position, reading
// no more than InputLimit bytes (< 0: up to the end of the stream). Stops at
// the end code or when the input runs out; the stream is left just after the
// last byte used. Returns the number of bytes written.
int64_t LazRleDecode(TStream& Stream, uint8_t* Dest, int64_t Count, int64_t InputLimit = -1);

// Appends the code of Count bytes of Source to Out (nothing for Count 0).
void LazRleEncode(const uint8_t* Source, int64_t Count, std::vector<uint8_t>& Out);
void LazRleEncode(const uint8_t* Source, int64_t Count, TStream& Out);

// --- the document -----------------------------------------------------------

struct TLazPaintHeader {
  char Magic[8] = {'L', 'a', 'z', 'P', 'a', 'i', 'n', 't'};
  uint32_t Zero1 = 0;
  uint32_t HeaderSize = 48;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t LayerCount = 1;
  uint32_t ImageOffset = 0;
  uint32_t Zero2 = 0;
  uint32_t Compression = 2;
  uint32_t Reserved = 0;
  uint32_t LayersOffset = 0;
};

constexpr uint32_t LazPaintCompressedBitmap = 1;
constexpr uint32_t LazPaintRleImage = 2;
constexpr uint32_t LazPaintThumbnailFlag = 0x100;

class TRasterReaderLazPaint : public TFPCustomImageReader {
 public:
  std::string Caption;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t LayerCount = 0;
  bool HeaderFound = false;
  TLazPaintHeader Header;
  // Read only the thumbnail when the file has one.
  bool ThumbnailOnly = false;

 protected:
  bool InternalCheck(TStream& Stream) override;
  void InternalRead(TStream& Stream, TRasterBitmap& Bitmap) override;
};

class TRasterWriterLazPaint : public TFPCustomImageWriter {
 public:
  uint32_t Compression = LazPaintRleImage;
  std::string Caption;

  bool RleCompression() const { return (Compression & 0xFF) == LazPaintRleImage; }
  void SetRleCompression(bool Value) { Compression = (Compression & ~0xFFu) | (Value ? 2u : 1u); }
  bool WithThumbnail() const { return (Compression & LazPaintThumbnailFlag) != 0; }
  void SetWithThumbnail(bool Value) {
    Compression = Value ? Compression | LazPaintThumbnailFlag : Compression & ~LazPaintThumbnailFlag;
  }

 protected:
  void InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) override;
};

// The blocks on their own (also the whole body of a headerless file).
void ReadCompressedBitmapBlock(TStream& Stream, TRasterBitmap& Bitmap);
void WriteCompressedBitmapBlock(TStream& Stream, const TRasterBitmap& Bitmap, const std::string& Caption);
// Reads an RLE image block; Caption receives its text.
void ReadRleImageBlock(TStream& Stream, TRasterBitmap& Bitmap, std::string& Caption);
void WriteRleImageBlock(TStream& Stream, const TRasterBitmap& Bitmap, const std::string& Caption);

// Registers the reader and writer for ifLazPaint.
void RegisterLazPaintFormat();
