// The second engine's PNG reader and writer, with the animation chunks of
// APNG (acTL, fcTL, fdAT): frames are read into a list, not composed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "raster2/raster_registry.h"

// One fcTL chunk and the data of its frame.
struct TPNGFrame {
  uint32_t SequenceNumber = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t X = 0;
  int32_t Y = 0;
  uint16_t DelayNum = 0;
  uint16_t DelayDen = 100;  // 0 in the file is stored as 100
  uint8_t DisposeOp = 0;
  uint8_t BlendOp = 0;
  std::vector<uint8_t> Data;  // zlib stream: the fdAT payloads, or the IDAT data
};

namespace ng {
class TByteBuffer;
}

class TRasterReaderPNG : public TFPCustomImageReader {
 public:
  TRasterReaderPNG();
  ~TRasterReaderPNG() override;

  // From acTL; FrameCount 0 means the file is not animated.
  uint32_t FrameCount = 0;
  uint32_t LoopCount = 0;
  std::vector<TPNGFrame> Frames;
  // The frame that takes the IDAT data, -1 when the default image is not
  // part of the animation.
  int32_t DefaultImageFrame = -1;
  // The IDAT data (a zlib stream), kept on the engine's allocator.
  const uint8_t* ImageData() const;
  size_t ImageDataSize() const;

  // Decodes frame Index of the list (its own size, not composed).
  void DecodeFrame(size_t Index, TRasterBitmap& Bitmap) const;

 protected:
  bool InternalCheck(TStream& Stream) override;
  void InternalRead(TStream& Stream, TRasterBitmap& Bitmap) override;

 private:
  struct THeader {
    uint32_t Width = 0, Height = 0;
    uint8_t BitDepth = 0, ColorType = 0, Compression = 0, Filter = 0, Interlace = 0;
  } FHeader;
  std::vector<uint8_t> FPalette;  // RGB triples
  std::vector<uint8_t> FTransparency;
  double FResolutionX = 0, FResolutionY = 0;
  std::unique_ptr<ng::TByteBuffer> FImageData;
  void Reset();
  void ReadChunks(TStream& Stream);
  void HandleChunk(const std::string& Type, const uint8_t* Data, uint32_t Length, bool& SeenIdat);
  void DecodeImage(ng::TByteBuffer& Data, uint32_t Width, uint32_t Height, TRasterBitmap& Bitmap) const;
};

// One frame to write: its placement, timing, operations and picture. A frame
// marked IsDefaultImage is the written bitmap itself (written as IDAT).
struct TPNGFrameToWrite {
  int32_t X = 0;
  int32_t Y = 0;
  uint16_t DelayNum = 0;
  uint16_t DelayDen = 100;
  uint8_t DisposeOp = 0;
  uint8_t BlendOp = 0;
  bool IsDefaultImage = false;
  TRasterBitmap Image;
};

// Compression levels: none, fastest, zlib's default, best.
enum TPNGCompressionLevel : int32_t { clNone, clFastest, clDefault, clMax };

class TRasterCustomWriterPNG : public TFPCustomImageWriter {
 public:
  bool GrayScale = false;
  bool WordSized = false;  // 16 bits per channel
  int32_t CompressionLevel = clDefault;
  bool UseAlpha = true;
  // Write an indexed image (colour type 3) when the picture has at most 256
  // colours; off by default.
  bool Indexed = false;
  std::vector<TPNGFrameToWrite> Frames;
  int32_t LoopCount = -1;  // written as 0: endless

 protected:
  void InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) override;
};

class TRasterWriterPNG : public TRasterCustomWriterPNG {};
