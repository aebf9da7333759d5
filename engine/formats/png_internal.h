// Pieces the Network Graphics reader (png.cpp) and writer (png_writer.cpp)
// share; not for other modules.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/file_format.h"
#include "engine/memory.h"

namespace ng {

enum TNGFileType { ngPNG, ngMNG, ngJNG };

inline constexpr uint8_t PNGSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr uint8_t MNGSignature[8] = {0x8A, 0x4D, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr uint8_t JNGSignature[8] = {0x8B, 0x4A, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Chunk names as the big-endian numbers they are in a file.
constexpr uint32_t ChunkId(const char (&Name)[5]) {
  return (uint32_t(uint8_t(Name[0])) << 24) | (uint32_t(uint8_t(Name[1])) << 16) | (uint32_t(uint8_t(Name[2])) << 8) |
         uint32_t(uint8_t(Name[3]));
}

inline uint32_t LoadBE32(const uint8_t* P) {
  return (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | P[3];
}
inline uint16_t LoadBE16(const uint8_t* P) { return uint16_t((P[0] << 8) | P[1]); }
inline void StoreBE32(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 24);
  P[1] = uint8_t(V >> 16);
  P[2] = uint8_t(V >> 8);
  P[3] = uint8_t(V);
}
inline void StoreBE16(uint8_t* P, uint16_t V) {
  P[0] = uint8_t(V >> 8);
  P[1] = uint8_t(V);
}

// Growable byte block on the engine's allocator, whose large blocks come as
// huge pages: the compressed stream of a big picture is tens of megabytes.
class TByteBuffer {
 public:
  TByteBuffer() = default;
  TByteBuffer(const TByteBuffer& B) { Append(B.FData, B.FSize); }
  TByteBuffer& operator=(const TByteBuffer& B) {
    if (this != &B) {
      FSize = 0;
      Append(B.FData, B.FSize);
    }
    return *this;
  }
  TByteBuffer(TByteBuffer&& B) noexcept : FData(B.FData), FSize(B.FSize), FCapacity(B.FCapacity) {
    B.FData = nullptr;
    B.FSize = B.FCapacity = 0;
  }
  TByteBuffer& operator=(TByteBuffer&& B) noexcept {
    std::swap(FData, B.FData);
    std::swap(FSize, B.FSize);
    std::swap(FCapacity, B.FCapacity);
    return *this;
  }
  ~TByteBuffer() { FreeBlock(FData); }

  const uint8_t* data() const { return FData; }
  size_t size() const { return FSize; }
  bool empty() const { return FSize == 0; }

  void Reserve(size_t Capacity) {
    if (Capacity <= FCapacity) return;
    uint8_t* block = static_cast<uint8_t*>(AllocRaw(Capacity));
    if (FSize) std::memcpy(block, FData, FSize);
    FreeBlock(FData);
    FData = block;
    FCapacity = Capacity;
  }
  // Extends the block by Count bytes left for the caller to fill.
  uint8_t* Grow(size_t Count) {
    if (FSize + Count > FCapacity) Reserve(std::max(FSize + Count, 2 * FCapacity));
    uint8_t* p = FData + FSize;
    FSize += Count;
    return p;
  }
  void Append(const uint8_t* Data, size_t Count) {
    if (Count) std::memcpy(Grow(Count), Data, Count);
  }
  // Keeps the first Size bytes (Size <= size()).
  void Truncate(size_t Size) { FSize = std::min(Size, FSize); }

 private:
  uint8_t* FData = nullptr;
  size_t FSize = 0, FCapacity = 0;
};

struct TPNGHeader {
  uint32_t Width = 0, Height = 0;
  uint8_t BitDepth = 0, ColorType = 0, Compression = 0, Filter = 0, Interlace = 0;
};

struct TJNGHeader {
  uint32_t Width = 0, Height = 0;
  uint8_t ColorType = 0, SampleDepth = 0, Compression = 0, Interlace = 0;
  uint8_t AlphaSampleDepth = 0, AlphaCompression = 0, AlphaFilter = 0, AlphaInterlace = 0;
};

struct TFrameControl {
  uint32_t Width = 0, Height = 0, XOffset = 0, YOffset = 0;
  uint16_t DelayNumer = 0, DelayDenom = 0;
  uint8_t DisposeOp = 0, BlendOp = 0;
};

// Everything the chunk reader collected for one image.
struct TFrameInfo {
  bool IsJNG = false;
  TPNGHeader Header;
  TJNGHeader JHeader;
  TByteBuffer Data;                // IDAT / fdAT stream (JNG: deflated alpha)
  std::vector<uint8_t> JpegData;   // JDAT
  std::vector<uint8_t> JpegAlpha;  // JDAA
  std::vector<uint8_t> Palette;    // PLTE body, RGB triples
  std::vector<uint8_t> Transparency;  // tRNS body
  bool HasPalette = false, HasTransparency = false;
  bool HasFrameControl = false;
  TFrameControl Control;
  bool HasPhys = false;
  uint32_t PhysX = 0, PhysY = 0;
  uint8_t PhysUnit = 0;
};

// Decodes one PNG data stream (Frame.Data with Frame.Header) into Image.
// Raises EImagingError for corrupt streams; false for headers it refuses.
// With RowsDecoded, a non-interlaced stream whose data end early after at
// least one row is kept: the rows that came are decoded, the rest stay zero,
// and *RowsDecoded receives their count (it is left alone otherwise).
bool DecodePNGFrame(const TFrameInfo& Frame, TImageData& Image, int64_t* RowsDecoded = nullptr);

// Deflates Image (a writable format) as PNG rows and fills Header with the
// matching IHDR fields.
void EncodePNGData(const TImageData& Image, int32_t PreFilter, int32_t CompressLevel, int32_t Strategy,
                   TPNGHeader& Header, std::vector<uint8_t>& Out);
void EncodePNGData(const TImageData& Image, int32_t PreFilter, int32_t CompressLevel, int32_t Strategy,
                   TPNGHeader& Header, TByteBuffer& Out);

// One zlib stream of BandCount bands, made on up to Threads threads: Produce
// fills Raw with a band's bytes (called on any of the threads), each band is
// deflated at Level on its own and the bands are joined in order.
void DeflateBands(size_t BandCount, int32_t Threads, int32_t Level,
                  const std::function<void(size_t Band, TByteBuffer& Raw)>& Produce, TByteBuffer& Out);
// The same stream handed to Sink piece by piece, in order, as the bands are
// done (each with the stream's header before it or its checksum after it
// where it is the first or the last): only the bands under way are held.
// Sink is called on any of the threads, one call at a time.
using TBandSink = std::function<void(const uint8_t* Head, size_t HeadSize, const uint8_t* Body, size_t BodySize,
                                     const uint8_t* Tail, size_t TailSize)>;
void DeflateBands(size_t BandCount, int32_t Threads, int32_t Level,
                  const std::function<void(size_t Band, TByteBuffer& Raw)>& Produce, const TBandSink& Sink);
// Deflates Image's PNG rows into Sink as DeflateBands does (Strategy >= 2
// needs the whole stream at once and gives one piece).
void EncodePNGData(const TImageData& Image, int32_t PreFilter, int32_t CompressLevel, int32_t Strategy,
                   TPNGHeader& Header, const TBandSink& Sink);

}  // namespace ng
