// The engine's image record, pixel-format table and the small helpers every
// other engine module works through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum TImageFormat : int32_t {
  ifUnknown = 0,
  ifDefault = 1,
  ifIndex8 = 10,
  ifGray8 = 40,
  ifA8Gray8 = 41,
  ifGray16 = 42,
  ifGray32 = 43,
  ifGray64 = 44,
  ifA16Gray16 = 45,
  ifX5R1G1B1 = 80,
  ifR3G3B2 = 81,
  ifR5G6B5 = 82,
  ifA1R5G5B5 = 83,
  ifA4R4G4B4 = 84,
  ifX1R5G5B5 = 85,
  ifX4R4G4B4 = 86,
  ifR8G8B8 = 87,
  ifA8R8G8B8 = 88,
  ifX8R8G8B8 = 89,
  ifR16G16B16 = 90,
  ifA16R16G16B16 = 91,
  ifB16G16R16 = 92,
  ifA16B16G16R16 = 93,
  ifR32F = 160,
  ifA32R32G32B32F = 161,
  ifA32B32G32R32F = 162,
  ifR16F = 163,
  ifA16R16G16B16F = 164,
  ifA16B16G16R16F = 165,
  ifR32G32B32F = 166,
  ifB32G32R32F = 167,
  ifDXT1 = 200,
  ifDXT3 = 201,
  ifDXT5 = 202,
  ifBTC = 203,
  ifATI1N = 204,
  ifATI2N = 205,
  ifBinary = 206,
  ifLast = 255,
};

// 32-bit ARGB pixel; in memory B, G, R, A.
union TPixel32 {
  uint32_t Color;
  struct {
    uint8_t B, G, R, A;
  };
  uint8_t Channels[4];
};
static_assert(sizeof(TPixel32) == 4);
inline bool operator==(TPixel32 a, TPixel32 b) { return a.Color == b.Color; }
inline bool operator!=(TPixel32 a, TPixel32 b) { return a.Color != b.Color; }

union TPixel64 {
  uint64_t Color;
  struct {
    uint16_t B, G, R, A;
  };
  uint16_t Channels[4];
};
static_assert(sizeof(TPixel64) == 8);

union TColorFPRec {
  struct {
    float B, G, R, A;
  };
  float Channels[4];
};
static_assert(sizeof(TColorFPRec) == 16);

constexpr int ChannelBlue = 0;
constexpr int ChannelGreen = 1;
constexpr int ChannelRed = 2;
constexpr int ChannelAlpha = 3;

struct TImageData {
  int32_t Width;
  int32_t Height;
  TImageFormat Format;
  int32_t Size;
  uint8_t* Bits;
  TPixel32* Palette;
  uintptr_t UserData;
};

using TDynImageDataArray = std::vector<TImageData>;

struct TPackedChannelLayout {
  uint8_t ABits, RBits, GBits, BBits;
  uint32_t AMask, RMask, GMask, BMask;
  uint8_t AShift, RShift, GShift, BShift;
  uint8_t AMax, RMax, GMax, BMax;
};

struct TFormatDescriptor;
using TGetPixelsSizeFunc = int64_t (*)(TImageFormat Format, int32_t Width, int32_t Height);
using TCheckDimensionsProc = void (*)(TImageFormat Format, int32_t& Width, int32_t& Height);
using TGetPixel32Func = TPixel32 (*)(const uint8_t* Bits, const TFormatDescriptor* Info,
                                     const TPixel32* Palette);
using TGetPixelFPFunc = TColorFPRec (*)(const uint8_t* Bits, const TFormatDescriptor* Info,
                                        const TPixel32* Palette);
using TSetPixel32Proc = void (*)(uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32* Palette,
                                 TPixel32 Color);
using TSetPixelFPProc = void (*)(uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32* Palette,
                                 const TColorFPRec& Color);

struct TFormatDescriptor {
  TImageFormat Format;
  char Name[16];
  int32_t BytesPerPixel;
  int32_t ChannelCount;
  int32_t PaletteEntries;
  bool HasGrayChannel;
  bool HasAlphaChannel;
  bool IsFloatingPoint;
  bool UsePackedLayout;
  bool IsRBSwapped;
  TImageFormat RBSwapFormat;
  bool IsIndexed;
  bool IsSpecial;
  const TPackedChannelLayout* PackedLayout;
  TGetPixelsSizeFunc GetPixelsSize;
  TCheckDimensionsProc CheckDimensions;
  TGetPixel32Func GetPixel32;
  TGetPixelFPFunc GetPixelFP;
  TSetPixel32Proc SetPixel32;
  TSetPixelFPProc SetPixelFP;
  TImageFormat SpecialNearestFormat;
};

// Global table indexed by format value; entries without a descriptor are null.
extern const TFormatDescriptor* FormatDescriptors[256];

// Builds the descriptor table once; every public entry point calls it, so
// callers never have to.
void InitImagingCore();

// Record life cycle.
void InitImage(TImageData& Image);
bool NewImage(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image);
void FreeImage(TImageData& Image);
bool TestImage(const TImageData& Image);
bool CloneImage(const TImageData& Image, TImageData& Clone);
void FreeImagesInArray(TDynImageDataArray& Images);
bool TestImagesInArray(const TDynImageDataArray& Images);

// Format queries.
bool GetFormatDescriptor(TImageFormat Format, TFormatDescriptor& Descriptor);
// Direct access to the table entry (null when the format has none).
const TFormatDescriptor* FindDescriptor(TImageFormat Format);
std::string GetFormatName(TImageFormat Format);
std::string DescribeImage(const TImageData& Image);
// Bytes an image of this format and size takes (block rounding included);
// -1 for formats without a descriptor.
int64_t GetPixelsSize(TImageFormat Format, int32_t Width, int32_t Height);

// Single pixels: no bounds checks, not for special formats.
TPixel32 GetImagePixel32(const TImageData& Image, int32_t X, int32_t Y);
void SetImagePixel32(TImageData& Image, int32_t X, int32_t Y, TPixel32 Color);
TColorFPRec GetImagePixelFP(const TImageData& Image, int32_t X, int32_t Y);
void SetImagePixelFP(TImageData& Image, int32_t X, int32_t Y, const TColorFPRec& Color);

inline TPixel32 MakeColor32(uint8_t A, uint8_t R, uint8_t G, uint8_t B) {
  TPixel32 p;
  p.Color = (uint32_t(A) << 24) | (uint32_t(R) << 16) | (uint32_t(G) << 8) | B;
  return p;
}
inline TColorFPRec MakeColorFP(float A, float R, float G, float B) {
  TColorFPRec c;
  c.A = A;
  c.R = R;
  c.G = G;
  c.B = B;
  return c;
}

// Palettes.
int32_t FindNearestColor(const TPixel32* Palette, int32_t Count, TPixel32 Color);
void FillGrayscalePalette(TPixel32* Palette, int32_t Count);
void FillCustomPalette(TPixel32* Palette, int32_t Count, uint8_t RBits, uint8_t GBits, uint8_t BBits,
                       uint8_t Alpha = 255);
void SwapPaletteChannels(TPixel32* Palette, int32_t Count, int32_t Channel1, int32_t Channel2);

// Half-precision floats (IEEE 754 binary16).
float HalfToFloat(uint16_t Half);
uint16_t FloatToHalf(float Value);

// Rounding used by the accessors: to nearest, halves away from zero, like
// the channel writes expect.
inline uint8_t ClampToByte(float Value) {
  float v = Value * 255.0f;
  if (!(v > 0.0f)) return 0;  // also catches NaN
  if (v >= 255.0f) return 255;
  return uint8_t(v + 0.5f);
}
inline uint16_t ClampToWord(float Value) {
  float v = Value * 65535.0f;
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return uint16_t(v + 0.5f);
}

// Microsecond clock used to time loads.
int64_t GetTimeMicroseconds();

// Number format of the engine's text-based file formats: always "." and ",",
// whatever the user's locale.
struct TEngineFormatSettings {
  char DecimalSeparator;
  char ThousandSeparator;
};
extern const TEngineFormatSettings EngineFormatSettings;

// Checked size arithmetic: Width * Height * BytesPerPixel as 64 bits, or -1
// when any factor is negative or the product overflows 63 bits.
int64_t CheckedImageBytes(int64_t Width, int64_t Height, int64_t BytesPerPixel);
