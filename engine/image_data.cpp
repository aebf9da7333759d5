/*
 * Holds the pixel format table and the operations on image records that rest on it. A static table
 * of rows is expanded once into descriptors, each carrying a size rule, a dimension rule and, for
 * formats with addressable pixels, four accessor functions. Creating, testing, freeing and cloning
 * a record all go through its descriptor, and a record counts as valid only while its size field
 * matches the size rule. Pixel access dispatches through the descriptor too; the generic accessors
 * pass through 16-bit or float intermediate forms, so one routine serves many layouts.
 */
#include "engine/image_data.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "engine/errors.h"
#include "engine/load_limits.h"
#include "engine/memory.h"
#include "engine/pixel_access.h"

// Indexed by format number; numbers without a format stay null. The entries point into the static
// Descriptors array and are never freed.
const TFormatDescriptor* FormatDescriptors[256];
const TEngineFormatSettings EngineFormatSettings = {'.', ','};

namespace {

// ---------------------------------------------------------------------------
// Size rules

int64_t StandardPixelsSize(TImageFormat Format, int32_t Width, int32_t Height) {
  const TFormatDescriptor* d = FormatDescriptors[Format & 0xFF];
  // The product is formed by CheckedImageBytes, so an overflow arrives as -1. A number without a
  // descriptor counts as zero bytes per pixel.
  return CheckedImageBytes(Width, Height, d ? d->BytesPerPixel : 0);
}

void StandardCheckDimensions(TImageFormat, int32_t&, int32_t&) {}

// Works in 64 bits because rounding INT32_MAX up gives 2147483648, which no int32_t can hold. 5
// becomes 8, and 8 stays 8.
int64_t RoundUp4(int32_t v) { return (int64_t(v) + 3) & ~int64_t(3); }

int64_t BlockPixelsSize(TImageFormat Format, int32_t Width, int32_t Height) {
  int64_t area = CheckedImageBytes(RoundUp4(Width), RoundUp4(Height), 1);
  // This has to come before the divisions, as -1 / 2 would turn the error into a size of 0.
  if (area < 0) return -1;
  switch (Format) {
    case ifDXT1:
    case ifATI1N:
      // A 5 x 3 picture covers 8 x 4 = 32 pixels, so these formats take 16 bytes: 8 for each 4 x 4
      // block.
      return area / 2;
    case ifBTC:
      // Four bytes for each 4 x 4 block.
      return area / 4;
    default:
      return area;  // DXT3, DXT5, ATI2N: 16 bytes per 4x4 block
  }
}

void BlockCheckDimensions(TImageFormat, int32_t& Width, int32_t& Height) {
  // Widens the picture to whole blocks, so the record stores the rounded size. A side that would
  // leave the int32_t range is kept as it is.
  int64_t w = RoundUp4(Width), h = RoundUp4(Height);
  if (w <= INT32_MAX) Width = int32_t(w);
  if (h <= INT32_MAX) Height = int32_t(h);
}

int64_t BinaryPixelsSize(TImageFormat, int32_t Width, int32_t Height) {
  // Each row starts on a new byte: a width of 10 takes 2 bytes per row.
  return CheckedImageBytes((int64_t(Width) + 7) / 8, Height, 1);
}

// ---------------------------------------------------------------------------
// Packed layouts

constexpr TPackedChannelLayout MakeLayout(uint8_t A, uint8_t R, uint8_t G, uint8_t B) {
  // Stacks the fields from the lowest bit upwards as B, G, R, A. For 5-6-5 the shifts are 0, 5 and
  // 11 and the masks 0x001F, 0x07E0 and 0xF800.
  TPackedChannelLayout l{};
  l.ABits = A;
  l.RBits = R;
  l.GBits = G;
  l.BBits = B;
  l.BShift = 0;
  l.GShift = B;
  l.RShift = uint8_t(G + B);
  l.AShift = uint8_t(R + G + B);
  l.AMask = ((1u << A) - 1) << l.AShift;
  l.RMask = ((1u << R) - 1) << l.RShift;
  l.GMask = ((1u << G) - 1) << l.GShift;
  l.BMask = ((1u << B) - 1) << l.BShift;
  // A channel without bits gets a maximum of 1, not 0, because UnpackField divides by it.
  l.AMax = A ? uint8_t((1u << A) - 1) : 1;
  l.RMax = R ? uint8_t((1u << R) - 1) : 1;
  l.GMax = G ? uint8_t((1u << G) - 1) : 1;
  l.BMax = B ? uint8_t((1u << B) - 1) : 1;
  return l;
}

// Only the used bits are described here. The X bits of a format are ignored on reading and come
// out as zero on writing.
constexpr TPackedChannelLayout LayoutX5R1G1B1 = MakeLayout(0, 1, 1, 1);
constexpr TPackedChannelLayout LayoutR3G3B2 = MakeLayout(0, 3, 3, 2);
constexpr TPackedChannelLayout LayoutR5G6B5 = MakeLayout(0, 5, 6, 5);
constexpr TPackedChannelLayout LayoutA1R5G5B5 = MakeLayout(1, 5, 5, 5);
constexpr TPackedChannelLayout LayoutA4R4G4B4 = MakeLayout(4, 4, 4, 4);
constexpr TPackedChannelLayout LayoutX1R5G5B5 = MakeLayout(0, 5, 5, 5);
constexpr TPackedChannelLayout LayoutX4R4G4B4 = MakeLayout(0, 4, 4, 4);

// Packed pixels have one or two bytes; any size other than 1 is treated as 2. The memcpy allows
// unaligned pixels.
inline uint32_t LoadPacked(const uint8_t* p, int32_t bpp) {
  if (bpp == 1) return p[0];
  uint16_t w;
  std::memcpy(&w, p, 2);
  return w;
}
inline void StorePacked(uint8_t* p, int32_t bpp, uint32_t v) {
  if (bpp == 1) {
    p[0] = uint8_t(v);
  } else {
    uint16_t w = uint16_t(v);
    std::memcpy(p, &w, 2);
  }
}
inline uint16_t UnpackField(uint32_t word, uint32_t mask, uint8_t shift, uint8_t max) {
  uint32_t v = (word & mask) >> shift;
  // Scales to 0..255 first and then moves the result into the high byte: a 5-bit 16 gives 16 * 255
  // / 31 = 131, stored as 33536.
  return uint16_t((v * 255 / max) * 256);
}
inline uint32_t PackField(uint16_t c, uint8_t bits, uint8_t shift) {
  if (bits == 0) return 0;
  // Keeps the top bits of the high byte without rounding, which brings back what UnpackField
  // produced: 33536 gives 131, and 131 * 32 / 256 gives 16 again.
  return (((uint32_t(c) >> 8) << bits) >> 8) << shift;
}

inline float ByteToFloat(uint8_t v) { return v / 255.0f; }
inline float WordToFloat(uint16_t v) { return v / 65535.0f; }

// ---------------------------------------------------------------------------
// Direct 32-bit accessors (ifA8R8G8B8)

TPixel32 GetPixel32_Direct(const uint8_t* Bits, const TFormatDescriptor*, const TPixel32*) {
  return Load<TPixel32>(Bits);
}
void SetPixel32_Direct(uint8_t* Bits, const TFormatDescriptor*, const TPixel32*, TPixel32 Color) {
  Store(Bits, Color);
}
TColorFPRec GetPixelFP_Direct(const uint8_t* Bits, const TFormatDescriptor*, const TPixel32*) {
  // The bytes in memory run B, G, R, A, so alpha is at index 3.
  return MakeColorFP(ByteToFloat(Bits[3]), ByteToFloat(Bits[2]), ByteToFloat(Bits[1]), ByteToFloat(Bits[0]));
}
void SetPixelFP_Direct(uint8_t* Bits, const TFormatDescriptor*, const TPixel32*, const TColorFPRec& Color) {
  Bits[0] = ClampToByte(Color.B);
  Bits[1] = ClampToByte(Color.G);
  Bits[2] = ClampToByte(Color.R);
  Bits[3] = ClampToByte(Color.A);
}

// ---------------------------------------------------------------------------
// Fast 8-bit accessors (Gray8, A8Gray8, R8G8B8, X8R8G8B8)

TPixel32 GetPixel32_Fast8(const uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32*) {
  switch (Info->Format) {
    case ifGray8:
      return MakeColor32(255, Bits[0], Bits[0], Bits[0]);
    case ifA8Gray8:
      return MakeColor32(Bits[1], Bits[0], Bits[0], Bits[0]);
    default:
      // R8G8B8 and X8R8G8B8 share this branch: the first three bytes agree, and the fourth is
      // never read.
      return MakeColor32(255, Bits[2], Bits[1], Bits[0]);
  }
}
void SetPixel32_Fast8(uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32*, TPixel32 Color) {
  switch (Info->Format) {
    case ifGray8:
      Bits[0] = GrayOf32(Color);
      break;
    case ifA8Gray8:
      Bits[0] = GrayOf32(Color);
      Bits[1] = Color.A;
      break;
    // The unused byte of X8R8G8B8 keeps its old content.
    default:
      Bits[0] = Color.B;
      Bits[1] = Color.G;
      Bits[2] = Color.R;
      break;
  }
}
TColorFPRec GetPixelFP_Fast8(const uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32* Palette) {
  // Going through bytes loses nothing, since these formats store 8 bits per channel.
  TPixel32 p = GetPixel32_Fast8(Bits, Info, Palette);
  return MakeColorFP(ByteToFloat(p.A), ByteToFloat(p.R), ByteToFloat(p.G), ByteToFloat(p.B));
}
void SetPixelFP_Fast8(uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32*, const TColorFPRec& Color) {
  switch (Info->Format) {
    case ifGray8:
      // Gray is computed from the float channels and reduced to a byte only afterwards.
      Bits[0] = ClampToByte(GrayOfFP(Color.R, Color.G, Color.B));
      break;
    case ifA8Gray8:
      Bits[0] = ClampToByte(GrayOfFP(Color.R, Color.G, Color.B));
      Bits[1] = ClampToByte(Color.A);
      break;
    default:
      Bits[0] = ClampToByte(Color.B);
      Bits[1] = ClampToByte(Color.G);
      Bits[2] = ClampToByte(Color.R);
      break;
  }
}

// ---------------------------------------------------------------------------
// Fast float accessors

TColorFPRec GetPixelFP_Float32(const uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32*) {
  TColorFPRec c;
  FloatGetSrcPixel(Bits, Info, c);
  return c;
}
void SetPixelFP_Float32(uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32*, const TColorFPRec& Color) {
  FloatSetDstPixel(Bits, Info, Color);
}

// ---------------------------------------------------------------------------
// Generic accessors

enum class Kind { Indexed, Gray, Float, Channel };
// The first matching flag decides. No row of the format table sets more than one of the three, so
// the order of the tests does not matter at present.
inline Kind KindOf(const TFormatDescriptor* d) {
  if (d->IsIndexed) return Kind::Indexed;
  if (d->HasGrayChannel) return Kind::Gray;
  if (d->IsFloatingPoint) return Kind::Float;
  return Kind::Channel;
}

TPixel32 GetPixel32_Generic(const uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32* Palette) {
  switch (KindOf(Info)) {
    case Kind::Indexed:
      // Needs a palette; TestImage refuses paletted records without one.
      return Palette[Bits[0]];
    case Kind::Gray: {
      TPixel64 g;
      uint16_t a;
      GrayGetSrcPixel(Bits, Info, g, a);
      // The gray value sits in the top 16 bits, which g.A names. Dividing by 257 undoes the
      // widening of a byte: 0xABAB / 257 = 0xAB.
      uint8_t v = uint8_t(g.A / 257);
      return MakeColor32(uint8_t(a / 257), v, v, v);
    }
    case Kind::Float: {
      TColorFPRec c;
      FloatGetSrcPixel(Bits, Info, c);
      return MakeColor32(ClampToByte(c.A), ClampToByte(c.R), ClampToByte(c.G), ClampToByte(c.B));
    }
    case Kind::Channel:
    default: {
      TPixel64 p;
      ChannelGetSrcPixel(Bits, Info, p);
      return MakeColor32(uint8_t(p.A / 257), uint8_t(p.R / 257), uint8_t(p.G / 257), uint8_t(p.B / 257));
    }
  }
}

void SetPixel32_Generic(uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32* Palette, TPixel32 Color) {
  switch (KindOf(Info)) {
    case Kind::Indexed: {
      int32_t i = FindNearestColor(Palette, Info->PaletteEntries, Color);
      // FindNearestColor returns -1 when no entry is closer than the greatest possible distance;
      // entry 0 is used then. With 256 entries the index always fits a byte.
      Bits[0] = uint8_t(i < 0 ? 0 : i);
      break;
    }
    case Kind::Gray: {
      TPixel64 g;
      // Multiplying by 257 repeats the byte, so 0x80 becomes 0x8080 and 255 becomes 65535. The
      // shift puts it in the top 16 bits, where GraySetDstPixel expects it, and leaves the lower
      // 48 at zero.
      g.Color = uint64_t(GrayOf32(Color) * 257u) << 48;
      GraySetDstPixel(Bits, Info, g, uint16_t(Color.A * 257u));
      break;
    }
    case Kind::Float:
      FloatSetDstPixel(Bits, Info,
                       MakeColorFP(ByteToFloat(Color.A), ByteToFloat(Color.R), ByteToFloat(Color.G),
                                   ByteToFloat(Color.B)));
      break;
    case Kind::Channel:
    default: {
      TPixel64 p;
      p.A = uint16_t(Color.A * 257u);
      p.R = uint16_t(Color.R * 257u);
      p.G = uint16_t(Color.G * 257u);
      p.B = uint16_t(Color.B * 257u);
      ChannelSetDstPixel(Bits, Info, p);
      break;
    }
  }
}

TColorFPRec GetPixelFP_Generic(const uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32* Palette) {
  switch (KindOf(Info)) {
    case Kind::Indexed: {
      TPixel32 p = Palette[Bits[0]];
      return MakeColorFP(ByteToFloat(p.A), ByteToFloat(p.R), ByteToFloat(p.G), ByteToFloat(p.B));
    }
    case Kind::Gray: {
      TPixel64 g;
      uint16_t a;
      GrayGetSrcPixel(Bits, Info, g, a);
      // Uses only the top 16 bits of the gray value, so the extra precision of Gray32 and Gray64
      // does not reach the result.
      float v = WordToFloat(g.A);
      return MakeColorFP(WordToFloat(a), v, v, v);
    }
    case Kind::Float: {
      TColorFPRec c;
      FloatGetSrcPixel(Bits, Info, c);
      return c;
    }
    case Kind::Channel:
    default: {
      TPixel64 p;
      ChannelGetSrcPixel(Bits, Info, p);
      return MakeColorFP(WordToFloat(p.A), WordToFloat(p.R), WordToFloat(p.G), WordToFloat(p.B));
    }
  }
}

void SetPixelFP_Generic(uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32* Palette,
                        const TColorFPRec& Color) {
  switch (KindOf(Info)) {
    case Kind::Indexed: {
      // Palette entries are bytes, so the colour is reduced to bytes before the search.
      TPixel32 c = MakeColor32(ClampToByte(Color.A), ClampToByte(Color.R), ClampToByte(Color.G), ClampToByte(Color.B));
      int32_t i = FindNearestColor(Palette, Info->PaletteEntries, c);
      Bits[0] = uint8_t(i < 0 ? 0 : i);
      break;
    }
    case Kind::Gray: {
      TPixel64 g;
      // Same placement as in SetPixel32_Generic, but gray keeps 16 bits here because it comes from
      // floats.
      g.Color = uint64_t(ClampToWord(GrayOfFP(Color.R, Color.G, Color.B))) << 48;
      GraySetDstPixel(Bits, Info, g, ClampToWord(Color.A));
      break;
    }
    case Kind::Float:
      FloatSetDstPixel(Bits, Info, Color);
      break;
    case Kind::Channel:
    default: {
      TPixel64 p;
      p.A = ClampToWord(Color.A);
      p.R = ClampToWord(Color.R);
      p.G = ClampToWord(Color.G);
      p.B = ClampToWord(Color.B);
      ChannelSetDstPixel(Bits, Info, p);
      break;
    }
  }
}

TPixel32 GetPixel32_Float(const uint8_t* Bits, const TFormatDescriptor* Info, const TPixel32* Palette) {
  // Formats with this accessor are floating point, so the generic routine takes its float branch.
  return GetPixel32_Generic(Bits, Info, Palette);
}

// ---------------------------------------------------------------------------
// Descriptor table

enum AccessorSet { AccNone, AccGeneric, AccDirect32, AccFast8, AccFloat32 };

// One line of the format table. A non-null Layout marks a packed format, Partner names the same
// format with red and blue exchanged, and Nearest is set for special formats only. These have Bpp
// 0, because their size follows from blocks or bits and not from whole bytes per pixel.
struct Row {
  TImageFormat Format;
  const char* Name;
  int32_t Bpp, Channels;
  bool Gray, Alpha, Float, Swapped, Indexed, Special;
  TImageFormat Partner;
  const TPackedChannelLayout* Layout;
  AccessorSet Acc;
  TImageFormat Nearest;
};

// clang-format off
const Row Rows[] = {
  // fmt              name               bpp ch  gray  alpha  float  swap  index  spec   partner           layout            acc          nearest
  {ifIndex8,          "Index8",          1,  1,  false, true,  false, false, true,  false, ifUnknown,        nullptr,          AccGeneric,  ifUnknown},
  {ifGray8,           "Gray8",           1,  1,  true,  false, false, false, false, false, ifUnknown,        nullptr,          AccFast8,    ifUnknown},
  {ifA8Gray8,         "A8Gray8",         2,  2,  true,  true,  false, false, false, false, ifUnknown,        nullptr,          AccFast8,    ifUnknown},
  {ifGray16,          "Gray16",          2,  1,  true,  false, false, false, false, false, ifUnknown,        nullptr,          AccGeneric,  ifUnknown},
  {ifGray32,          "Gray32",          4,  1,  true,  false, false, false, false, false, ifUnknown,        nullptr,          AccGeneric,  ifUnknown},
  {ifGray64,          "Gray64",          8,  1,  true,  false, false, false, false, false, ifUnknown,        nullptr,          AccGeneric,  ifUnknown},
  {ifA16Gray16,       "A16Gray16",       4,  2,  true,  true,  false, false, false, false, ifUnknown,        nullptr,          AccGeneric,  ifUnknown},
  {ifX5R1G1B1,        "X5R1G1B1",        1,  3,  false, false, false, false, false, false, ifUnknown,        &LayoutX5R1G1B1,  AccGeneric,  ifUnknown},
  {ifR3G3B2,          "R3G3B2",          1,  3,  false, false, false, false, false, false, ifUnknown,        &LayoutR3G3B2,    AccGeneric,  ifUnknown},
  {ifR5G6B5,          "R5G6B5",          2,  3,  false, false, false, false, false, false, ifUnknown,        &LayoutR5G6B5,    AccGeneric,  ifUnknown},
  {ifA1R5G5B5,        "A1R5G5B5",        2,  4,  false, true,  false, false, false, false, ifUnknown,        &LayoutA1R5G5B5,  AccGeneric,  ifUnknown},
  {ifA4R4G4B4,        "A4R4G4B4",        2,  4,  false, true,  false, false, false, false, ifUnknown,        &LayoutA4R4G4B4,  AccGeneric,  ifUnknown},
  {ifX1R5G5B5,        "X1R5G5B5",        2,  3,  false, false, false, false, false, false, ifUnknown,        &LayoutX1R5G5B5,  AccGeneric,  ifUnknown},
  {ifX4R4G4B4,        "X4R4G4B4",        2,  3,  false, false, false, false, false, false, ifUnknown,        &LayoutX4R4G4B4,  AccGeneric,  ifUnknown},
  {ifR8G8B8,          "R8G8B8",          3,  3,  false, false, false, false, false, false, ifUnknown,        nullptr,          AccFast8,    ifUnknown},
  {ifA8R8G8B8,        "A8R8G8B8",        4,  4,  false, true,  false, false, false, false, ifUnknown,        nullptr,          AccDirect32, ifUnknown},
  {ifX8R8G8B8,        "X8R8G8B8",        4,  3,  false, false, false, false, false, false, ifUnknown,        nullptr,          AccFast8,    ifUnknown},
  {ifR16G16B16,       "R16G16B16",       6,  3,  false, false, false, false, false, false, ifB16G16R16,      nullptr,          AccGeneric,  ifUnknown},
  {ifA16R16G16B16,    "A16R16G16B16",    8,  4,  false, true,  false, false, false, false, ifA16B16G16R16,   nullptr,          AccGeneric,  ifUnknown},
  {ifB16G16R16,       "B16G16R16",       6,  3,  false, false, false, true,  false, false, ifR16G16B16,      nullptr,          AccGeneric,  ifUnknown},
  {ifA16B16G16R16,    "A16B16G16R16",    8,  4,  false, true,  false, true,  false, false, ifA16R16G16B16,   nullptr,          AccGeneric,  ifUnknown},
  {ifR32F,            "R32F",            4,  1,  false, false, true,  false, false, false, ifUnknown,        nullptr,          AccFloat32,  ifUnknown},
  {ifA32R32G32B32F,   "A32R32G32B32F",   16, 4,  false, true,  true,  false, false, false, ifA32B32G32R32F,  nullptr,          AccFloat32,  ifUnknown},
  {ifA32B32G32R32F,   "A32B32G32R32F",   16, 4,  false, true,  true,  true,  false, false, ifA32R32G32B32F,  nullptr,          AccFloat32,  ifUnknown},
  {ifR16F,            "R16F",            2,  1,  false, false, true,  false, false, false, ifUnknown,        nullptr,          AccGeneric,  ifUnknown},
  {ifA16R16G16B16F,   "A16R16G16B16F",   8,  4,  false, true,  true,  false, false, false, ifA16B16G16R16F,  nullptr,          AccGeneric,  ifUnknown},
  {ifA16B16G16R16F,   "A16B16G16R16F",   8,  4,  false, true,  true,  true,  false, false, ifA16R16G16B16F,  nullptr,          AccGeneric,  ifUnknown},
  {ifR32G32B32F,      "R32G32B32F",      12, 3,  false, false, true,  false, false, false, ifB32G32R32F,     nullptr,          AccFloat32,  ifUnknown},
  {ifB32G32R32F,      "B32G32R32F",      12, 3,  false, false, true,  true,  false, false, ifR32G32B32F,     nullptr,          AccFloat32,  ifUnknown},
  {ifDXT1,            "DXT1",            0,  4,  false, true,  false, false, false, true,  ifUnknown,        nullptr,          AccNone,     ifA8R8G8B8},
  {ifDXT3,            "DXT3",            0,  4,  false, true,  false, false, false, true,  ifUnknown,        nullptr,          AccNone,     ifA8R8G8B8},
  {ifDXT5,            "DXT5",            0,  4,  false, true,  false, false, false, true,  ifUnknown,        nullptr,          AccNone,     ifA8R8G8B8},
  {ifBTC,             "BTC",             0,  1,  false, false, false, false, false, true,  ifUnknown,        nullptr,          AccNone,     ifGray8},
  {ifATI1N,           "ATI1N",           0,  1,  false, false, false, false, false, true,  ifUnknown,        nullptr,          AccNone,     ifGray8},
  {ifATI2N,           "ATI2N",           0,  2,  false, false, false, false, false, true,  ifUnknown,        nullptr,          AccNone,     ifA8R8G8B8},
  {ifBinary,          "Binary",          0,  1,  false, false, false, false, false, true,  ifUnknown,        nullptr,          AccNone,     ifGray8},
};
// clang-format on

constexpr size_t RowCount = sizeof(Rows) / sizeof(Rows[0]);
// Storage behind the pointers in FormatDescriptors, in the order of Rows and not of the format
// numbers.
TFormatDescriptor Descriptors[RowCount];

void BuildDescriptorTable() {
  for (size_t i = 0; i < RowCount; ++i) {
    const Row& r = Rows[i];
    TFormatDescriptor& d = Descriptors[i];
    // Clearing first also supplies the terminating NUL of Name, since strncpy copies at most one
    // character less than the array holds.
    d = TFormatDescriptor{};
    d.Format = r.Format;
    std::strncpy(d.Name, r.Name, sizeof(d.Name) - 1);
    d.BytesPerPixel = r.Bpp;
    d.ChannelCount = r.Channels;
    d.PaletteEntries = r.Indexed ? 256 : 0;
    d.HasGrayChannel = r.Gray;
    d.HasAlphaChannel = r.Alpha;
    d.IsFloatingPoint = r.Float;
    d.UsePackedLayout = r.Layout != nullptr;
    d.IsRBSwapped = r.Swapped;
    d.RBSwapFormat = r.Partner;
    d.IsIndexed = r.Indexed;
    d.IsSpecial = r.Special;
    d.PackedLayout = r.Layout;
    d.SpecialNearestFormat = r.Nearest;
    if (r.Special) {
      // Binary is the one special format that is not made of 4 x 4 blocks: it needs whole bytes
      // per row but leaves the dimensions alone.
      d.GetPixelsSize = r.Format == ifBinary ? BinaryPixelsSize : BlockPixelsSize;
      d.CheckDimensions = r.Format == ifBinary ? StandardCheckDimensions : BlockCheckDimensions;
    } else {
      d.GetPixelsSize = StandardPixelsSize;
      d.CheckDimensions = StandardCheckDimensions;
    }
    switch (r.Acc) {
      case AccDirect32:
        d.GetPixel32 = GetPixel32_Direct;
        d.SetPixel32 = SetPixel32_Direct;
        d.GetPixelFP = GetPixelFP_Direct;
        d.SetPixelFP = SetPixelFP_Direct;
        break;
      case AccFast8:
        d.GetPixel32 = GetPixel32_Fast8;
        d.SetPixel32 = SetPixel32_Fast8;
        d.GetPixelFP = GetPixelFP_Fast8;
        d.SetPixelFP = SetPixelFP_Fast8;
        break;
      case AccFloat32:
        // Reading and writing floats takes the short route; 32-bit colours still pass through the
        // generic code.
        d.GetPixel32 = GetPixel32_Float;
        d.SetPixel32 = SetPixel32_Generic;
        d.GetPixelFP = GetPixelFP_Float32;
        d.SetPixelFP = SetPixelFP_Float32;
        break;
      case AccGeneric:
        d.GetPixel32 = GetPixel32_Generic;
        d.SetPixel32 = SetPixel32_Generic;
        d.GetPixelFP = GetPixelFP_Generic;
        d.SetPixelFP = SetPixelFP_Generic;
        break;
      // Block and bit formats get no accessors, so the single-pixel functions must not be used on
      // them.
      case AccNone:
        break;
    }
    FormatDescriptors[r.Format] = &d;
  }
  // The default number shares the A8R8G8B8 descriptor, whose Format field therefore reads
  // ifA8R8G8B8 and not ifDefault.
  FormatDescriptors[ifDefault] = FormatDescriptors[ifA8R8G8B8];
}

std::once_flag CoreOnce;

// Built during static initialisation so that every lookup can use the table
// without a check; InitImagingCore stays callable for clarity.
struct CoreInitialiser {
  CoreInitialiser() { InitImagingCore(); }
} TheCoreInitialiser;

}  // namespace

// Repeated or concurrent calls are harmless: the table is built once, and other callers wait until
// it is complete.
void InitImagingCore() { std::call_once(CoreOnce, BuildDescriptorTable); }

// ---------------------------------------------------------------------------
// Intermediate forms

void ChannelGetSrcPixel(const uint8_t* Src, const TFormatDescriptor* Info, TPixel64& Pix) {
  // Packed formats return before the red and blue exchange below; no packed row in the table is
  // marked as swapped.
  if (Info->UsePackedLayout) {
    const TPackedChannelLayout& l = *Info->PackedLayout;
    uint32_t w = LoadPacked(Src, Info->BytesPerPixel);
    Pix.B = UnpackField(w, l.BMask, l.BShift, l.BMax);
    Pix.G = UnpackField(w, l.GMask, l.GShift, l.GMax);
    Pix.R = UnpackField(w, l.RMask, l.RShift, l.RMax);
    // A format without alpha bits reads as opaque. This test is needed because a missing field
    // would unpack to 0.
    Pix.A = l.ABits ? UnpackField(w, l.AMask, l.AShift, l.AMax) : 65535;
    return;
  }
  switch (Info->BytesPerPixel) {
    case 3:
    case 4:
      Pix.B = uint16_t(Src[0] * 257);
      Pix.G = uint16_t(Src[1] * 257);
      Pix.R = uint16_t(Src[2] * 257);
      // The alpha flag also guards the read: in a 3-byte format, Src[3] already belongs to the
      // next pixel.
      Pix.A = Info->HasAlphaChannel ? uint16_t(Src[3] * 257) : 65535;
      break;
    case 6:
    case 8:
      Pix.B = Load<uint16_t>(Src);
      Pix.G = Load<uint16_t>(Src + 2);
      Pix.R = Load<uint16_t>(Src + 4);
      Pix.A = Info->HasAlphaChannel ? Load<uint16_t>(Src + 6) : 65535;
      break;
    default:
      Pix.Color = 0;
      break;
  }
  // The bytes were taken in B, G, R order, so formats that store red first are put right here,
  // once for all sizes.
  if (Info->IsRBSwapped) std::swap(Pix.R, Pix.B);
}

void ChannelSetDstPixel(uint8_t* Dst, const TFormatDescriptor* Info, const TPixel64& Pix) {
  // Works on copies, as Pix belongs to the caller. The exchange comes before storing, mirroring
  // the read, where it comes last.
  uint16_t r = Pix.R, b = Pix.B;
  if (Info->IsRBSwapped) std::swap(r, b);
  if (Info->UsePackedLayout) {
    const TPackedChannelLayout& l = *Info->PackedLayout;
    uint32_t w = PackField(b, l.BBits, l.BShift) | PackField(Pix.G, l.GBits, l.GShift) |
                 PackField(r, l.RBits, l.RShift) | PackField(Pix.A, l.ABits, l.AShift);
    StorePacked(Dst, Info->BytesPerPixel, w);
    return;
  }
  switch (Info->BytesPerPixel) {
    case 3:
    case 4:
      Dst[0] = uint8_t(b / 257);
      Dst[1] = uint8_t(Pix.G / 257);
      Dst[2] = uint8_t(r / 257);
      // Without alpha the fourth byte is left alone: it is either padding or the start of the next
      // pixel.
      if (Info->HasAlphaChannel) Dst[3] = uint8_t(Pix.A / 257);
      break;
    case 6:
    case 8:
      Store<uint16_t>(Dst, b);
      Store<uint16_t>(Dst + 2, Pix.G);
      Store<uint16_t>(Dst + 4, r);
      if (Info->HasAlphaChannel) Store<uint16_t>(Dst + 6, Pix.A);
      break;
    default:
      break;
  }
}

void GrayGetSrcPixel(const uint8_t* Src, const TFormatDescriptor* Info, TPixel64& Gray, uint16_t& Alpha) {
  // Opaque unless one of the two formats with alpha overrides it.
  Alpha = 65535;
  switch (Info->Format) {
    case ifGray8:
      // All depths are aligned to the top of the 64-bit value, so conversions between them need
      // only a cut: an 8-bit 0x80 becomes 0x8080 followed by 48 zero bits.
      Gray.Color = uint64_t(Src[0] * 257u) << 48;
      break;
    case ifA8Gray8:
      Gray.Color = uint64_t(Src[0] * 257u) << 48;
      Alpha = uint16_t(Src[1] * 257u);
      break;
    case ifGray16:
      Gray.Color = uint64_t(Load<uint16_t>(Src)) << 48;
      break;
    case ifA16Gray16:
      Gray.Color = uint64_t(Load<uint16_t>(Src)) << 48;
      Alpha = Load<uint16_t>(Src + 2);
      break;
    case ifGray32:
      // A 32-bit gray fills the upper half, which GraySetDstPixel takes back with the opposite
      // shift.
      Gray.Color = uint64_t(Load<uint32_t>(Src)) << 32;
      break;
    case ifGray64:
      Gray.Color = Load<uint64_t>(Src);
      break;
    default:
      Gray.Color = 0;
      break;
  }
}

void GraySetDstPixel(uint8_t* Dst, const TFormatDescriptor* Info, const TPixel64& Gray, uint16_t Alpha) {
  switch (Info->Format) {
    case ifGray8:
      // Takes the top 16 bits and divides by 257, rounding down: 65535 gives 255, and 32768 gives
      // 127.
      Dst[0] = uint8_t(Gray.A / 257);
      break;
    case ifA8Gray8:
      Dst[0] = uint8_t(Gray.A / 257);
      Dst[1] = uint8_t(Alpha / 257);
      break;
    case ifGray16:
      Store<uint16_t>(Dst, Gray.A);
      break;
    case ifA16Gray16:
      Store<uint16_t>(Dst, Gray.A);
      Store<uint16_t>(Dst + 2, Alpha);
      break;
    case ifGray32:
      Store<uint32_t>(Dst, uint32_t(Gray.Color >> 32));
      break;
    case ifGray64:
      Store<uint64_t>(Dst, Gray.Color);
      break;
    default:
      break;
  }
}

void FloatGetSrcPixel(const uint8_t* Src, const TFormatDescriptor* Info, TColorFPRec& Pix) {
  switch (Info->Format) {
    case ifR32F:
      // Single-channel formats deliver their value in red, with green and blue at 0 and alpha at
      // 1. They return at once because no exchange applies.
      Pix = MakeColorFP(1.0f, Load<float>(Src), 0.0f, 0.0f);
      return;
    case ifR16F:
      Pix = MakeColorFP(1.0f, HalfToFloat(Load<uint16_t>(Src)), 0.0f, 0.0f);
      return;
    case ifA32R32G32B32F:
    case ifA32B32G32R32F:
      std::memcpy(&Pix, Src, 16);
      break;
    case ifR32G32B32F:
    case ifB32G32R32F:
      // Copies the three colour floats only; alpha is the last member of the record and is set
      // separately.
      std::memcpy(&Pix, Src, 12);
      Pix.A = 1.0f;
      break;
    case ifA16R16G16B16F:
    case ifA16B16G16R16F:
      for (int i = 0; i < 4; ++i) Pix.Channels[i] = HalfToFloat(Load<uint16_t>(Src + 2 * i));
      break;
    default:
      Pix = MakeColorFP(0, 0, 0, 0);
      return;
  }
  if (Info->IsRBSwapped) std::swap(Pix.R, Pix.B);
}

void FloatSetDstPixel(uint8_t* Dst, const TFormatDescriptor* Info, const TColorFPRec& Pix) {
  TColorFPRec c = Pix;
  // Done on the copy before any store, so the block copies below already write the channels in the
  // order of the format.
  if (Info->IsRBSwapped) std::swap(c.R, c.B);
  switch (Info->Format) {
    case ifR32F:
      Store<float>(Dst, c.R);
      break;
    case ifR16F:
      Store<uint16_t>(Dst, FloatToHalf(c.R));
      break;
    case ifA32R32G32B32F:
    case ifA32B32G32R32F:
      std::memcpy(Dst, &c, 16);
      break;
    case ifR32G32B32F:
    case ifB32G32R32F:
      std::memcpy(Dst, &c, 12);
      break;
    case ifA16R16G16B16F:
    case ifA16B16G16R16F:
      for (int i = 0; i < 4; ++i) Store<uint16_t>(Dst + 2 * i, FloatToHalf(c.Channels[i]));
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Half floats

float HalfToFloat(uint16_t Half) {
  uint32_t sign = uint32_t(Half & 0x8000) << 16;
  uint32_t exp = (Half >> 10) & 0x1F;
  uint32_t mant = Half & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise the mantissa.
      int e = -1;
      // Shifts until the leading one reaches bit 10, the place of the implied bit. For 0x0001 that
      // takes ten shifts, so e ends at 9 and the exponent field is 127 - 15 - 9 = 103, which is 2
      // to the power -24.
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400) == 0);
      bits = sign | uint32_t(127 - 15 - e) << 23 | (mant & 0x3FF) << 13;
    }
  } else if (exp == 31) {
    // Exponent 31 stands for infinity or NaN; the payload is kept, so a NaN stays a NaN.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    // Only the exponent bias changes, from 15 to 127: 0x3C00 has exponent 15, which becomes 127,
    // giving 1.0.
    bits = sign | (exp + 127 - 15) << 23 | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t FloatToHalf(float Value) {
  uint32_t bits;
  std::memcpy(&bits, &Value, 4);
  uint32_t sign = (bits >> 16) & 0x8000;
  uint32_t exp = (bits >> 23) & 0xFF;
  uint32_t mant = bits & 0x7FFFFF;
  if (exp == 0xFF) {
    // Infinity or NaN; keep NaN a NaN even when its payload is in the low bits.
    if (mant == 0) return uint16_t(sign | 0x7C00);
    uint32_t m = mant >> 13;
    return uint16_t(sign | 0x7C00 | (m ? m : 1));
  }
  // Moves the exponent to the bias of 15. Results from 1 to 30 are normal halves; zero and float
  // subnormals come out far below -10 and end as a signed zero.
  int32_t e = int32_t(exp) - 127 + 15;
  if (e >= 31) return uint16_t(sign | 0x7C00);  // overflow to infinity
  if (e <= 0) {
    if (e < -10) return uint16_t(sign);  // too small even for a subnormal
    // A subnormal half has no implied bit, so the one of the float is made explicit before
    // shifting.
    mant |= 0x800000;
    // Lies between 14 and 24. For 2 to the power -24, e is -9 and the shift 23, which leaves a
    // mantissa of exactly 1.
    uint32_t shift = uint32_t(14 - e);
    uint32_t half = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1);
    uint32_t halfway = 1u << (shift - 1);
    // Rounds to nearest, ties to even. A carry out of the ten mantissa bits yields 0x400, which is
    // the smallest normal half.
    if (rem > halfway || (rem == halfway && (half & 1))) ++half;
    return uint16_t(sign | half);
  }
  uint32_t half = sign | uint32_t(e) << 10 | (mant >> 13);
  // The 13 dropped bits decide the rounding. 65520.0 lies halfway above the largest half, 0x7BFF;
  // as that is odd it is raised to 0x7C00, infinity.
  uint32_t rem = mant & 0x1FFF;
  if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) ++half;  // may carry into the exponent: still correct
  return uint16_t(half);
}

// ---------------------------------------------------------------------------
// Record life cycle

void InitImage(TImageData& Image) { std::memset(&Image, 0, sizeof(Image)); }

// The range check comes before the array access; a null result means that the number names no
// format.
const TFormatDescriptor* FindDescriptor(TImageFormat Format) {
  if (Format < 0 || Format > 255) return nullptr;
  return FormatDescriptors[Format];
}

int64_t GetPixelsSize(TImageFormat Format, int32_t Width, int32_t Height) {
  const TFormatDescriptor* d = FindDescriptor(Format);
  if (!d) return -1;
  // Passes the descriptor's own Format, so ifDefault is sized as A8R8G8B8.
  return d->GetPixelsSize(d->Format, Width, Height);
}

int64_t CheckedImageBytes(int64_t Width, int64_t Height, int64_t BytesPerPixel) {
  if (Width < 0 || Height < 0 || BytesPerPixel < 0) return -1;
  // The 128-bit product cannot overflow for 32-bit sides and the pixel sizes used here: two sides
  // of INT32_MAX at 4 bytes give nearly 2 to the power 64, which int64_t could not hold. A zero
  // factor gives 0, not an error.
  __int128 p = __int128(Width) * Height * BytesPerPixel;
  if (p > INT64_MAX) return -1;
  return int64_t(p);
}

bool TestImage(const TImageData& Image) {
  const TFormatDescriptor* d = FindDescriptor(Image.Format);
  if (!d || !d->GetPixelsSize) return false;
  // Beyond the size rule, refuse records that could make an operation touch
  // memory it does not own: non-positive dimensions, no pixel block, or a
  // paletted format without a palette.
  if (Image.Width <= 0 || Image.Height <= 0 || Image.Bits == nullptr) return false;
  if (d->PaletteEntries > 0 && Image.Palette == nullptr) return false;
  // The stored size must match exactly, so a record whose dimensions or format were changed
  // without replacing its pixels is refused.
  return d->GetPixelsSize(Image.Format, Image.Width, Image.Height) == Image.Size;
}

void FreeImage(TImageData& Image) {
  // Blocks are released only for a valid record, so pointers in an inconsistent one are never
  // passed to FreeBlock. Whoever replaces Bits or changes the dimensions must keep Size in step,
  // or the record no longer passes this test.
  if (TestImage(Image)) {
    FreeBlock(Image.Bits);
    FreeBlock(Image.Palette);
  }
  InitImage(Image);
}

bool NewImage(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image) {
  // The old content goes first, even if the request is refused later, so the caller must pass an
  // initialised record. After a refusal the record is all zero.
  FreeImage(Image);
  if (Format == ifDefault) Format = ifA8R8G8B8;
  Image.Width = Width;
  Image.Height = Height;
  Image.Format = Format;
  const TFormatDescriptor* d = FindDescriptor(Format);
  if (!d) {
    InitImage(Image);
    return false;
  }
  // Runs before the limit and size checks so that both see the final dimensions; block formats may
  // have been rounded up to multiples of 4.
  d->CheckDimensions(Format, Image.Width, Image.Height);
  if (!AdmitPicture(Image.Width, Image.Height)) {
    InitImage(Image);
    return false;
  }
  int64_t size = (Image.Width > 0 && Image.Height > 0) ? d->GetPixelsSize(Format, Image.Width, Image.Height) : 0;
  // The size field is 32 bits; larger pictures are refused, not wrapped.
  if (size <= 0 || size > INT32_MAX) {
    // With 4 bytes per pixel, 23170 x 23170 needs 2147395600 bytes and still fits, while 23171 x
    // 23171 does not.
    InitImage(Image);
    return false;
  }
  try {
    Image.Size = int32_t(size);
    Image.Bits = static_cast<uint8_t*>(AllocZeroed(size_t(size)));
    if (d->PaletteEntries > 0)
      Image.Palette = static_cast<TPixel32*>(AllocZeroed(size_t(d->PaletteEntries) * sizeof(TPixel32)));
  } catch (...) {
    // If the palette allocation throws, the pixel block is already held, so it is released before
    // the record forgets it.
    FreeBlock(Image.Bits);
    InitImage(Image);
    RaiseImagingWrapped(FormatStr("Error while creating image data with params: Width=%d Height=%d Format=%s.", Width,
                               Height, GetFormatName(Format).c_str()));
  }
  return TestImage(Image);
}

bool CloneImage(const TImageData& Image, TImageData& Clone) {
  // Cloning a record onto itself is refused, since releasing the target would destroy the source.
  if (!TestImage(Image) || &Image == &Clone) return false;
  try {
    const TFormatDescriptor* d = FindDescriptor(Image.Format);
    // Both blocks are allocated and filled before Clone is touched, so a failed allocation leaves
    // the old target as it was.
    uint8_t* bits = static_cast<uint8_t*>(AllocRaw(size_t(Image.Size)));
    std::memcpy(bits, Image.Bits, size_t(Image.Size));
    TPixel32* pal = nullptr;
    if (d->PaletteEntries > 0) {
      pal = static_cast<TPixel32*>(AllocRaw(size_t(d->PaletteEntries) * sizeof(TPixel32)));
      std::memcpy(pal, Image.Palette, size_t(d->PaletteEntries) * sizeof(TPixel32));
    }
    // A plain record copy may share its pixel block with Image. Such a target is only cleared,
    // because freeing it would pull the pixels from under the source.
    if (TestImage(Clone) && Clone.Bits != Image.Bits)
      FreeImage(Clone);
    else
      InitImage(Clone);
    // Copies every field including the two pointers, which must then be replaced so that each
    // record owns its blocks.
    Clone = Image;
    Clone.Bits = bits;
    Clone.Palette = pal;
  } catch (...) {
    ReraiseImaging(FormatStr("Error while cloning image. %s", DescribeImage(Image).c_str()));
  }
  return true;
}

void FreeImagesInArray(TDynImageDataArray& Images) {
  for (TImageData& img : Images) FreeImage(img);
  Images.clear();
}

bool TestImagesInArray(const TDynImageDataArray& Images) {
  // An empty array counts as invalid, not as trivially valid.
  if (Images.empty()) return false;
  for (const TImageData& img : Images)
    if (!TestImage(img)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Format queries

bool GetFormatDescriptor(TImageFormat Format, TFormatDescriptor& Descriptor) {
  const TFormatDescriptor* d = FindDescriptor(Format);
  if (!d) {
    // Clears the output on failure, so the caller does not go on with an old descriptor.
    std::memset(&Descriptor, 0, sizeof(Descriptor));
    return false;
  }
  Descriptor = *d;
  return true;
}

std::string GetFormatName(TImageFormat Format) {
  const TFormatDescriptor* d = FindDescriptor(Format);
  return d ? std::string(d->Name) : std::string("Unknown and unsupported format");
}

std::string DescribeImage(const TImageData& Image) {
  if (!TestImage(Image))
    return FormatStr("Access violation encountered when getting info on image at address %p.",
                  static_cast<const void*>(&Image));
  // Up to 8192 bytes the exact size is shown; above that it is cut to whole KiB, so 10000 bytes
  // appear as 9.
  bool kib = Image.Size > 8192;
  int64_t shown = kib ? Image.Size / 1024 : Image.Size;
  return FormatStr("Image @%p info: Width = %dpx, Height = %dpx, Format = %s, Size = %s %s, Bits @%p, Palette @%p.",
                static_cast<const void*>(&Image), Image.Width, Image.Height, GetFormatName(Image.Format).c_str(),
                FormatThousands(shown).c_str(), kib ? "KiB" : "B", static_cast<const void*>(Image.Bits),
                static_cast<const void*>(Image.Palette));
}

// ---------------------------------------------------------------------------
// Single pixels

TPixel32 GetImagePixel32(const TImageData& Image, int32_t X, int32_t Y) {
  const TFormatDescriptor* d = FormatDescriptors[Image.Format & 0xFF];
  // The offset is computed in 64 bits, so Y * Width cannot overflow. X and Y are not checked: they
  // must lie inside a valid picture whose format has accessors.
  return d->GetPixel32(Image.Bits + (int64_t(Y) * Image.Width + X) * d->BytesPerPixel, d, Image.Palette);
}
void SetImagePixel32(TImageData& Image, int32_t X, int32_t Y, TPixel32 Color) {
  const TFormatDescriptor* d = FormatDescriptors[Image.Format & 0xFF];
  d->SetPixel32(Image.Bits + (int64_t(Y) * Image.Width + X) * d->BytesPerPixel, d, Image.Palette, Color);
}
TColorFPRec GetImagePixelFP(const TImageData& Image, int32_t X, int32_t Y) {
  const TFormatDescriptor* d = FormatDescriptors[Image.Format & 0xFF];
  return d->GetPixelFP(Image.Bits + (int64_t(Y) * Image.Width + X) * d->BytesPerPixel, d, Image.Palette);
}
void SetImagePixelFP(TImageData& Image, int32_t X, int32_t Y, const TColorFPRec& Color) {
  const TFormatDescriptor* d = FormatDescriptors[Image.Format & 0xFF];
  d->SetPixelFP(Image.Bits + (int64_t(Y) * Image.Width + X) * d->BytesPerPixel, d, Image.Palette, Color);
}

// ---------------------------------------------------------------------------
// Palettes

int32_t FindNearestColor(const TPixel32* Palette, int32_t Count, TPixel32 Color) {
  // An exact match wins at once, and the lowest index is taken among duplicates.
  for (int32_t i = 0; i < Count; ++i)
    if (Palette[i] == Color) return i;
  // 1020 is 4 * 255, the greatest possible distance. As only a smaller one is accepted, a palette
  // that offers nothing closer, or an empty one, gives -1.
  int32_t best = 1020, result = -1;
  for (int32_t i = 0; i < Count; ++i) {
    const TPixel32 e = Palette[i];
    int32_t d = std::abs(int32_t(e.R) - Color.R);
    // The sum can only grow, so an entry already worse than the best is dropped before its other
    // channels are looked at.
    if (d > best) continue;
    d += std::abs(int32_t(e.G) - Color.G);
    if (d > best) continue;
    d += std::abs(int32_t(e.B) - Color.B);
    if (d > best) continue;
    d += std::abs(int32_t(e.A) - Color.A);
    // The strict comparison keeps the first of several equally near entries.
    if (d < best) {
      best = d;
      result = i;
    }
  }
  return result;
}

void FillGrayscalePalette(TPixel32* Palette, int32_t Count) {
  // Entry i gets gray level i whatever Count is: 16 entries give the levels 0 to 15, not a spread
  // over the full range.
  for (int32_t i = 0; i < Count; ++i) Palette[i] = MakeColor32(255, uint8_t(i), uint8_t(i), uint8_t(i));
}

void FillCustomPalette(TPixel32* Palette, int32_t Count, uint8_t RBits, uint8_t GBits, uint8_t BBits, uint8_t Alpha) {
  if (Count <= 0) return;
  std::memset(Palette, 0, size_t(Count) * sizeof(TPixel32));
  int64_t total = int64_t(1) << std::min(RBits + GBits + BBits, 31);
  // Entries beyond the number of bit combinations stay zero, alpha included, from the memset
  // above.
  int32_t n = int32_t(std::min<int64_t>(total, Count));
  uint32_t rMax = (1u << RBits) - 1, gMax = (1u << GBits) - 1, bMax = (1u << BBits) - 1;
  for (int32_t i = 0; i < n; ++i) {
    TPixel32& p = Palette[i];
    p.A = Alpha;
    // The index itself is read as a packed colour with red on top and blue at the bottom. With
    // 3-3-2 bits, entry 227 is 7, 0, 3 and becomes 255, 0, 255. The test on the bit count avoids
    // dividing by a zero maximum.
    if (RBits > 0) p.R = uint8_t(((uint32_t(i) >> (GBits + BBits)) & rMax) * 255 / rMax);
    if (GBits > 0) p.G = uint8_t(((uint32_t(i) >> BBits) & gMax) * 255 / gMax);
    if (BBits > 0) p.B = uint8_t((uint32_t(i) & bMax) * 255 / bMax);
  }
}

void SwapPaletteChannels(TPixel32* Palette, int32_t Count, int32_t Channel1, int32_t Channel2) {
  // Channel numbers outside 0 to 3 would reach beyond the pixel, so they are ignored, as is a swap
  // of a channel with itself.
  if (Channel1 < 0 || Channel1 > 3 || Channel2 < 0 || Channel2 > 3 || Channel1 == Channel2) return;
  for (int32_t i = 0; i < Count; ++i) std::swap(Palette[i].Channels[Channel1], Palette[i].Channels[Channel2]);
}

// ---------------------------------------------------------------------------
// Utilities

int64_t GetTimeMicroseconds() {
  using clock = std::chrono::steady_clock;
  // Counter ticks times the microseconds per tick, kept in single precision
  // like the original counter-frequency reciprocal.
  static const float Reciprocal = float(double(clock::period::num) / double(clock::period::den));
  // The starting point of steady_clock is unspecified, so only differences between two results
  // have a meaning; the clock never runs backwards.
  const int64_t ticks = clock::now().time_since_epoch().count();
  // Rounding the reciprocal to single precision shifts the scale by at most one part in 2 to the
  // power 24, which is less than 0.3 ms over an hour.
  return std::llround(double(ticks) * (1e6 * double(Reciprocal)));
}
