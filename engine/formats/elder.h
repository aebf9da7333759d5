// Daggerfall asset formats: the shared base of the IMG, CIF/RCI, BSI,
// TEXTURE and SKY classes. It owns the format palette, the IMG/CIF run-length
// decoder, the tables of headerless files known by their exact size and the
// preparation of images for the two writers.
#pragma once

#include <cstdint>
#include <span>
#include <typeinfo>
#include <vector>

#include "engine/file_format.h"

#pragma pack(push, 1)
struct TElderImageHeader {
  int16_t XOffset;
  int16_t YOffset;
  uint16_t Width;
  uint16_t Height;
  uint16_t Compression;
  uint16_t DataSize;
};
#pragma pack(pop)
static_assert(sizeof(TElderImageHeader) == 12);

struct TElderSizeEntry {
  int32_t FileSize;
  int32_t Width;
  int32_t Height;
};

extern const TElderSizeEntry ElderImgSizes[19];
extern const TElderSizeEntry ElderCifSizes[7];
extern const uint8_t ElderDefaultPalette[768];
extern const uint8_t ElderBsiPalette[768];

// Loaders stop appending pictures beyond this many pixels in one load.
constexpr int64_t ElderMaxLoadPixels = int64_t(1) << 28;
// The picture size the IMG/CIF header, the writer and the content test share.
constexpr int64_t ElderMaxPicturePixels = 65535;

class TElderFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  void Define() override;
  bool TestFormat(TIOHandle Handle) override;
  bool IsSupported(const TImageData& Image) const override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;

  void SetRawPalette(const uint8_t* Raw);
  const TPixel32* Palette() const { return FPalette; }

  // Entry i from bytes 3i..3i+2 (R, G, B), alpha 255; entry 0 transparent.
  static void ExpandRawPalette(const uint8_t* Raw, TPixel32* Dest);
  // Output stops at DstSize bytes; pixels the source does not reach stay as
  // they are.
  static void DecodeElderRLE(const uint8_t* Src, int64_t SrcLen, uint8_t* Dst, int64_t DstSize);
  static int32_t FindSizeEntry(int64_t FileSize, std::span<const TElderSizeEntry> Table);
  // The class that owns a headerless file of this input's size, or null.
  static const std::type_info* ClassForFileSize(TIOHandle Handle);

  // Appends a zeroed ifIndex8 picture with a copy of the format palette.
  // Returns its index; -1 when the load's pixel budget would be exceeded
  // (nothing is appended then). A zero or negative size appends an invalid
  // record, which the framework's check after loading rejects. Raises
  // EImagingError for a picture the input cannot back (CheckPictureSize).
  int32_t AppendIndexedImage(TDynImageDataArray& Images, int32_t Width, int32_t Height);

  // Pictures of these formats hold at most 65535 pixels, as the writer and the
  // content test assume; a larger one must be reachable from the bytes of the
  // input at the format's best run-length ratio. Raises EImagingError otherwise.
  void CheckPictureSize(int64_t Width, int64_t Height) const;

 protected:
  uint8_t FRawPalette[768] = {};
  int64_t FLoadPixels = 0;  // pixels appended in the current load
  int64_t FInputBytes = 0;  // size of the input ReadRest read last
  // IMG, CIF and BSI runs: at most 128 pixels from 2 bytes.
  int64_t FMaxPixelsPerByte = 64;
  TPixel32 FPalette[256] = {};

  // Reads everything from the handle's position to the end of the input.
  std::vector<uint8_t> ReadRest(TIOHandle Handle);
  // Writes images FirstIndex..LastIndex of the range as header + raw pixels.
  bool SaveImages(TIOHandle Handle, const TDynImageDataArray& Images, int32_t First, int32_t Last,
                  const char* SizeError);
};
