/*
 * Reads and writes DDS surfaces with their mip levels, cube faces, array entries and volume
 * slices. Loading parses the header, lets ChooseFormat pick an engine format that can hold the
 * stored bytes plus a TFix for what still differs, and describes the image order in a TChain.
 * LevelSize then gives the size of image i, the pixels are read in file order, and a second pass
 * decodes blocks, swaps channels and applies the fix. Saving builds the same TChain from the Save
 * options, so both directions share one layout. The Loaded options are results of the last load.
 */
#include "engine/load_limits.h"
#include "engine/formats/dds.h"
#include "engine/formats/bptc.h"
#include "engine/formats/signed_gray.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/resampling.h"

// Get32 and Put32 copy words straight from and to memory, and ApplyFix takes byte 1 of a 16-bit
// word as its high byte, so another byte order would break both.
static_assert(std::endian::native == std::endian::little, "DDS headers and pixels are little-endian");

namespace {

// ---------------------------------------------------------------------------
// Constants and headers

constexpr uint32_t MakeFourCC(char A, char B, char C, char D) {
  // The first character lands in the lowest byte, so 'D','D','S',' ' gives 0x20534444. Going
  // through uint8_t keeps a negative char from spreading its sign bit over the other three.
  return uint32_t(uint8_t(A)) | uint32_t(uint8_t(B)) << 8 | uint32_t(uint8_t(C)) << 16 | uint32_t(uint8_t(D)) << 24;
}

constexpr uint32_t DDSMagic = MakeFourCC('D', 'D', 'S', ' ');
// Says that a second header of DX10HeaderSize bytes follows, which then holds the format.
constexpr uint32_t FourCCDX10 = MakeFourCC('D', 'X', '1', '0');
constexpr uint32_t FourCCDXT1 = MakeFourCC('D', 'X', 'T', '1');
constexpr uint32_t FourCCDXT3 = MakeFourCC('D', 'X', 'T', '3');
constexpr uint32_t FourCCDXT5 = MakeFourCC('D', 'X', 'T', '5');
constexpr uint32_t FourCCATI1 = MakeFourCC('A', 'T', 'I', '1');
constexpr uint32_t FourCCATI2 = MakeFourCC('A', 'T', 'I', '2');
// Direct3D format numbers used as FourCCs.
constexpr uint32_t D3DA16B16G16R16 = 36;
constexpr uint32_t D3DR16F = 111;
constexpr uint32_t D3DA16B16G16R16F = 113;
constexpr uint32_t D3DR32F = 114;
constexpr uint32_t D3DA32B32G32R32F = 116;

constexpr int32_t HeaderSize = 128;  // magic and the 124-byte header
// Five 32-bit words, directly after the main header; the pixels of such a file start at byte 148.
constexpr int32_t DX10HeaderSize = 20;
constexpr uint32_t HeaderStructSize = 124;
constexpr uint32_t PixelFormatSize = 32;

// Header flags.
constexpr uint32_t DDSDCaps = 0x1;
constexpr uint32_t DDSDHeight = 0x2;
constexpr uint32_t DDSDWidth = 0x4;
constexpr uint32_t DDSDPitch = 0x8;
constexpr uint32_t DDSDPixelFormat = 0x1000;
constexpr uint32_t DDSDMipMapCount = 0x20000;
// Excludes DDSDPitch: when both are set, the loader takes the header value as a size, not as a
// pitch.
constexpr uint32_t DDSDLinearSize = 0x80000;
constexpr uint32_t DDSDDepth = 0x800000;
// Pixel-format flags.
constexpr uint32_t DDPFAlphaPixels = 0x1;
constexpr uint32_t DDPFFourCC = 0x4;
constexpr uint32_t DDPFRGB = 0x40;
constexpr uint32_t DDPFLuminance = 0x20000;
constexpr uint32_t DDPFSwappedRGB = 0x40000;
constexpr uint32_t DDPFBumpDuDv = 0x80000;
// Caps.
constexpr uint32_t DDSCapsComplex = 0x8;
constexpr uint32_t DDSCapsTexture = 0x1000;
constexpr uint32_t DDSCapsMipMap = 0x400000;
constexpr uint32_t DDSCaps2CubeMap = 0x200;
constexpr uint32_t DDSCaps2PositiveX = 0x400;
// Six bits, 0x400 to 0x8000, one for each face; LoadData counts them to learn how many faces are
// stored.
constexpr uint32_t DDSCaps2AllFaces = 0xFC00;
constexpr uint32_t DDSCaps2Volume = 0x200000;

// Images larger than this need at least 1/16 of their bytes in the file;
// images that start past its end are left out. A header alone cannot make
// the loader allocate what the file does not hold.
constexpr int64_t TrustedImageBytes = 1 << 20;
// A 64 MiB image, for example, needs at least 4 MiB of its data in the file.
constexpr int64_t MinPresentFraction = 16;

// Holds only the fields the loader uses. It is not an overlay of the file's bytes, which have
// reserved words in between, so ParseHeader fills it offset by offset.
struct TDDSHeader {
  uint32_t Flags;
  uint32_t Height;
  uint32_t Width;
  // Bytes of one row or of the whole top level, depending on Flags. LoadData checks it against the
  // computed size before using it.
  uint32_t PitchOrLinearSize;
  uint32_t Depth;
  uint32_t MipMapCount;
  uint32_t PFFlags;
  // Counts only when PFFlags has DDPFFourCC; otherwise BitCount and the masks describe the pixels.
  uint32_t FourCC;
  uint32_t BitCount;
  uint32_t RMask, GMask, BMask, AMask;
  uint32_t Caps;
  uint32_t Caps2;
};

// Filled word by word from the extension; the word at offset 4 is not kept.
struct TDX10Header {
  uint32_t DxgiFormat;
  uint32_t MiscFlags;  // 4: a cube map
  // Counts cubes, not faces, when MiscFlags says cube map; LoadData takes 0 as 1.
  uint32_t ArraySize;
  uint32_t AlphaMode;  // 2: premultiplied
};

constexpr uint32_t DX10MiscCube = 0x4;
constexpr uint32_t DX10AlphaPremultiplied = 2;
// Textures in one file at most (faces times array entries).
constexpr int64_t MaxArrayTextures = 4096;

// Copies instead of casting the pointer, because P may have any alignment.
inline uint32_t Get32(const uint8_t* P) {
  uint32_t v;
  std::memcpy(&v, P, 4);
  return v;
}
inline void Put32(uint8_t* P, uint32_t V) { std::memcpy(P, &V, 4); }

// Offsets count from the start of the file, magic included. P must hold at least 116 bytes, the
// end of the last field read.
TDDSHeader ParseHeader(const uint8_t* P) {
  TDDSHeader h;
  h.Flags = Get32(P + 8);
  h.Height = Get32(P + 12);
  h.Width = Get32(P + 16);
  h.PitchOrLinearSize = Get32(P + 20);
  h.Depth = Get32(P + 24);
  h.MipMapCount = Get32(P + 28);
  h.PFFlags = Get32(P + 80);
  h.FourCC = Get32(P + 84);
  h.BitCount = Get32(P + 88);
  h.RMask = Get32(P + 92);
  h.GMask = Get32(P + 96);
  h.BMask = Get32(P + 100);
  h.AMask = Get32(P + 104);
  h.Caps = Get32(P + 108);
  h.Caps2 = Get32(P + 112);
  return h;
}

// ---------------------------------------------------------------------------
// Pixel format of a file

bool MasksEqual(const TDDSHeader& H, TImageFormat Format, bool WithAlpha) {
  // A format without a packed layout never matches. Pass WithAlpha as false when the file does not
  // declare alpha, so that a stray alpha mask does not spoil the match.
  const TPackedChannelLayout* l = FindDescriptor(Format)->PackedLayout;
  return l && H.RMask == l->RMask && H.GMask == l->GMask && H.BMask == l->BMask && (!WithAlpha || H.AMask == l->AMask);
}

// Maps DXGI format numbers to the engine format with the same memory layout, ignoring typeless,
// integer and sRGB differences. SwapRB is only ever set to true here, so the caller must clear it
// first. Several signed entries, such as 13, 31, 51 and 81, are answered by ChooseFormat before
// this table is asked.
TImageFormat FormatForDxgi(uint32_t Dxgi, bool& SwapRB) {
  switch (Dxgi) {
    case 1:
    case 2:
      return ifA32B32G32R32F;
    case 5:
    case 6:
      return ifB32G32R32F;
    case 9:
    case 11:
    case 12:
    case 13:
    case 14:
      return ifA16B16G16R16;
    case 10:
      return ifA16B16G16R16F;
    case 27:
    case 28:
    case 29:
    case 30:
    case 31:
    case 32:
      // Red comes first in these files, while the engine keeps blue in byte 0.
      SwapRB = true;
      return ifA8R8G8B8;
    case 87:
    case 90:
      return ifA8R8G8B8;
    case 88:
    case 92:
      return ifX8R8G8B8;
    case 39:
    case 42:
    case 43:
      return ifGray32;
    case 40:
    case 41:
      return ifR32F;
    case 48:
    case 49:
    case 50:
    case 51:
    case 52:
      return ifA8Gray8;
    case 53:
    case 55:
    case 56:
    case 57:
    case 58:
    case 59:
      return ifGray16;
    case 54:
      return ifR16F;
    case 60:
    case 61:
    case 62:
    case 63:
    case 64:
    case 65:
      return ifGray8;
    case 70:
    case 71:
    case 72:
      return ifDXT1;
    case 73:
    case 74:
    case 75:
      return ifDXT3;
    case 76:
    case 77:
    case 78:
      return ifDXT5;
    case 79:
    case 80:
    case 81:
      return ifATI1N;
    case 82:
    case 83:
    case 84:
      return ifATI2N;
    case 85:
      return ifR5G6B5;
    case 86:
      return ifA1R5G5B5;
    case 115:
      return ifA4R4G4B4;
    default:
      return ifUnknown;
  }
}

// Handles both character codes and plain Direct3D numbers, which share the FourCC field. An
// unknown code ends in ifUnknown, which makes LoadData refuse the file.
TImageFormat FormatForFourCC(uint32_t FourCC) {
  switch (FourCC) {
    case D3DA16B16G16R16:
      return ifA16B16G16R16;
    case D3DR16F:
      return ifR16F;
    case D3DA16B16G16R16F:
      return ifA16B16G16R16F;
    case D3DR32F:
      return ifR32F;
    case D3DA32B32G32R32F:
      return ifA32B32G32R32F;
    case FourCCDXT1:
      return ifDXT1;
    case FourCCDXT3:
      return ifDXT3;
    case FourCCDXT5:
      return ifDXT5;
    case FourCCATI1:
      return ifATI1N;
    case FourCCATI2:
      return ifATI2N;
    default:
      return ifUnknown;
  }
}

// The flag groups decide in the order FourCC, RGB, luminance, 0x40000, 0x80000.
TImageFormat FormatForHeader(const TDDSHeader& H, const TDX10Header* DX10, bool& SwapRB) {
  SwapRB = false;
  const uint32_t f = H.PFFlags;
  const bool alpha = (f & DDPFAlphaPixels) != 0;
  // Once the FourCC flag is set, bit count and masks are not looked at.
  if (f & DDPFFourCC) return DX10 ? FormatForDxgi(DX10->DxgiFormat, SwapRB) : FormatForFourCC(H.FourCC);
  if (f & DDPFRGB) {
    TImageFormat result = ifUnknown;
    switch (H.BitCount) {
      case 8:
        if (!alpha && MasksEqual(H, ifR3G3B2, false)) result = ifR3G3B2;
        break;
      case 16: {
        static constexpr TImageFormat WithAlpha[] = {ifA4R4G4B4, ifA1R5G5B5};
        static constexpr TImageFormat Opaque[] = {ifX4R4G4B4, ifX1R5G5B5, ifR5G6B5};
        if (alpha) {
          for (TImageFormat c : WithAlpha)
            if (MasksEqual(H, c, true)) result = c;
        } else {
          for (TImageFormat c : Opaque)
            if (MasksEqual(H, c, false)) result = c;
        }
        break;
      }
      case 24:
        if (!alpha) result = ifR8G8B8;
        // A blue mask in the third byte means that red is in byte 0, the reverse of the engine's
        // order.
        SwapRB = H.BMask == 0xFF0000;
        break;
      case 32:
        result = alpha ? ifA8R8G8B8 : ifX8R8G8B8;
        SwapRB = H.BMask == 0xFF0000;
        break;
      default:
        break;
    }
    return result;
  }
  if (f & DDPFLuminance) {
    if (H.BitCount == 8 && !alpha) return ifGray8;
    // At 16 bits only the alpha flag tells 8-bit gray with alpha from 16-bit gray.
    if (H.BitCount == 16) return alpha ? ifA8Gray8 : ifGray16;
    return ifUnknown;
  }
  if (f & DDPFSwappedRGB) {
    if (H.BitCount == 32 && H.BMask == 0xFF0000) {
      SwapRB = true;
      return ifX8R8G8B8;
    }
    return ifUnknown;
  }
  if (f & DDPFBumpDuDv) {
    if (H.BitCount == 16) return ifA8Gray8;
    if (H.BitCount == 32 && H.AMask == 0xFF000000) {
      SwapRB = true;
      return ifA8R8G8B8;
    }
    if (H.BitCount == 64) return ifA16B16G16R16;
  }
  return ifUnknown;
}

// What a surface needs after reading beyond its engine format.
enum class TFix {
  // The starting value in ChooseFormat. LoadData handles SignedBlocks, Bc7 and the two Bc6h kinds
  // itself, since they work on blocks; ApplyFix does the others.
  None,
  Signed8,      // every byte signed: -1..1 onto 0..255
  Signed16,     // every 16-bit word signed
  SignedUV,     // red (U) and green (V) of X8R8G8B8 pixels signed (bump maps)
  RG8,          // two bytes red, green (read as 2-byte pixels)
  RG8Signed,    // the same, signed
  Masks32,      // 32-bit pixels decoded through the header's masks
  SignedBlocks, // BC4 / BC5 blocks with signed endpoints
  Bc7,          // BC7 blocks (read into a 16-byte-block container)
  Bc6h,         // BC6H blocks, unsigned or signed (the same container)
  Bc6hSigned,
  Signed32,     // one signed 32-bit integer a pixel (R32_SINT)
};

constexpr uint32_t FourCCBC4U = MakeFourCC('B', 'C', '4', 'U');
constexpr uint32_t FourCCBC4S = MakeFourCC('B', 'C', '4', 'S');
constexpr uint32_t FourCCBC5U = MakeFourCC('B', 'C', '5', 'U');
constexpr uint32_t FourCCBC5S = MakeFourCC('B', 'C', '5', 'S');

// The cases the plain table leaves out or reads wrongly; the rest go to it.
TImageFormat ChooseFormat(const TDDSHeader& H, const TDX10Header* DX10, bool& SwapRB, TFix& Fix,
                          uint32_t (&Masks)[4]) {
  // Masks is written only along with TFix::Masks32, so the caller passes it zeroed.
  Fix = TFix::None;
  SwapRB = false;
  const uint32_t f = H.PFFlags;
  if ((f & DDPFFourCC) && DX10) {
    switch (DX10->DxgiFormat) {
      case 13:
        Fix = TFix::Signed16;
        return ifA16B16G16R16;
      case 43:
        Fix = TFix::Signed32;
        return ifGray32;
      case 24:
      case 25:  // R10 G10 B10 A2
        Fix = TFix::Masks32;
        // Red is in the lowest ten bits. ApplyFix reduces the channels to 8 bits, and since both
        // layouts take 4 bytes a pixel it can work in place.
        Masks[0] = 0x3FF, Masks[1] = 0xFFC00, Masks[2] = 0x3FF00000, Masks[3] = 0xC0000000;
        return ifA8R8G8B8;
      case 31:
      case 32:
        Fix = TFix::Signed8;
        SwapRB = true;
        return ifA8R8G8B8;
      case 48:
      case 49:
      case 50:
        // The gray format only serves as a 2-byte container for reading; ApplyFix rebuilds the
        // picture as ifR8G8B8.
        Fix = TFix::RG8;
        return ifA8Gray8;
      case 51:
      case 52:
        Fix = TFix::RG8Signed;
        return ifA8Gray8;
      case 63:
      case 64:
        Fix = TFix::Signed8;
        return ifGray8;
      case 81:
        Fix = TFix::SignedBlocks;
        return ifATI1N;
      case 84:
        Fix = TFix::SignedBlocks;
        return ifATI2N;
      case 97:
      case 98:
      case 99:
        // DXT5 also stores 16 bytes for 4 x 4 pixels, so sizes and reads come out right. The fix
        // must send the data to DecodeBc7, because converting it as DXT5 would give garbage.
        Fix = TFix::Bc7;
        return ifDXT5;
      case 94:
      case 95:
        Fix = TFix::Bc6h;
        return ifDXT5;
      case 96:
        Fix = TFix::Bc6hSigned;
        return ifDXT5;
      default:
        break;
    }
  } else if (f & DDPFFourCC) {
    switch (H.FourCC) {
      case FourCCBC4U:
        return ifATI1N;
      case FourCCBC5U:
        return ifATI2N;
      case FourCCBC4S:
        Fix = TFix::SignedBlocks;
        return ifATI1N;
      case FourCCBC5S:
        Fix = TFix::SignedBlocks;
        return ifATI2N;
      default:
        break;
    }
  } else if (f & DDPFRGB) {
    // One 8-bit channel flagged RGB is gray; 32-bit masks other than whole
    // bytes (10-10-10-2) are decoded by their fields.
    if (H.BitCount == 8 && !MasksEqual(H, ifR3G3B2, false)) return ifGray8;
    // The two whole-byte orders go to the plain table, which tells them apart by the blue mask.
    const bool bytes = (H.RMask == 0xFF0000 && H.GMask == 0xFF00 && H.BMask == 0xFF) ||
                       (H.RMask == 0xFF && H.GMask == 0xFF00 && H.BMask == 0xFF0000);
    // Masks that are all zero are also left to the table, as there is no field to decode.
    if (H.BitCount == 32 && !bytes && (H.RMask | H.GMask | H.BMask) != 0) {
      Fix = TFix::Masks32;
      // An alpha mask of 0 makes ApplyFix write opaque pixels, so a mask without the alpha flag is
      // dropped here.
      Masks[0] = H.RMask, Masks[1] = H.GMask, Masks[2] = H.BMask, Masks[3] = (f & DDPFAlphaPixels) ? H.AMask : 0;
      return ifA8R8G8B8;
    }
  } else if (f & DDPFBumpDuDv) {
    // Bump maps hold signed U, V (and W, Q) bytes.
    if (H.BitCount == 16) {
      // The plain table would return the same container but leave the bytes signed.
      Fix = TFix::RG8Signed;
      return ifA8Gray8;
    }
    if (H.BitCount == 32 && H.AMask == 0xFF000000) {
      Fix = TFix::Signed8;
      SwapRB = true;
      return ifA8R8G8B8;
    }
  } else if ((f & DDPFSwappedRGB) && H.BitCount == 32 && H.BMask == 0xFF0000) {
    // U, V signed, luminance unsigned.
    Fix = TFix::SignedUV;
    SwapRB = true;
    return ifX8R8G8B8;
  }
  // Fix is still None here: each branch that sets it returns at once.
  return FormatForHeader(H, DX10, SwapRB);
}

// BC4 / BC5 blocks of signed endpoints: moving both endpoints of every
// 8-byte block by 128 keeps their order and the interpolation between them.
void UnsignBlocks(TImageData& Image) {
  // The step of 8 covers both formats: a BC4 block is one such unit, a BC5 block two. Flipping the
  // top bit adds 128, so -127 becomes 1, 0 becomes 128 and 127 becomes 255. The index bits after
  // the two endpoints stay as they are.
  for (int32_t i = 0; i + 8 <= Image.Size; i += 8) {
    Image.Bits[i] ^= 0x80;
    Image.Bits[i + 1] ^= 0x80;
  }
}

// Replaces Image by one of Width x Height in Format made by Fill (which gets
// the new image's bits).
template <typename F>
bool Rebuild(TImageData& Image, int32_t Width, int32_t Height, TImageFormat Format, F&& Fill) {
  // On failure Image is left untouched. On success pointers into its old pixels are dead.
  TImageData out;
  InitImage(out);
  if (!NewImage(Width, Height, Format, out)) return false;
  Fill(out);
  // Must come after Fill, because the callers' Fill functions copy from the old pixels through a
  // second TImageData that shares them.
  FreeImage(Image);
  Image = out;
  return true;
}

// Decodes the 16-byte blocks held in Image into a Width x Height picture of
// Format; Put stores pixel K of a block's output at Dst.
template <typename TOut, typename FBlock, typename FPut>
bool DecodeBlocks(TImageData& Image, int32_t Width, int32_t Height, TImageFormat Format, FBlock&& Block, FPut&& Put) {
  // Taken from the container's width, not the picture's, since this is the row length of the
  // stored blocks.
  const int32_t blocksWide = (Image.Width + 3) / 4;
  const size_t bpp = size_t(FindDescriptor(Format)->BytesPerPixel);
  // Copies the descriptor, not the pixels; the bits stay valid until Rebuild has run the lambda.
  const TImageData src = Image;
  return Rebuild(Image, Width, Height, Format, [&](TImageData& Out) {
    // Room for 16 pixels of up to four channels; BC6H uses 48 entries.
    TOut decoded[64];
    for (int32_t by = 0; by < (Height + 3) / 4; ++by)
      for (int32_t bx = 0; bx < (Width + 3) / 4; ++bx) {
        // Blocks at the right and bottom edges are decoded whole and then clipped by the loops
        // below. A 5 x 5 picture takes 2 x 2 blocks, and the second block of a row gives only
        // column 4.
        Block(src.Bits + (size_t(by) * size_t(blocksWide) + size_t(bx)) * 16, decoded);
        for (int32_t y = 0; y < 4 && by * 4 + y < Height; ++y)
          for (int32_t x = 0; x < 4 && bx * 4 + x < Width; ++x)
            Put(decoded, 4 * y + x, Out.Bits + (size_t(by * 4 + y) * size_t(Width) + size_t(bx * 4 + x)) * bpp);
      }
  });
}

bool DecodeBc7(TImageData& Image, int32_t Width, int32_t Height) {
  return DecodeBlocks<uint8_t>(
      Image, Width, Height, ifA8R8G8B8, [](const uint8_t* B, uint8_t* Out) { DecodeBc7Block(B, Out); },
      [](const uint8_t* P, int K, uint8_t* D) {
        P += 4 * K;
        // The decoder gives R, G, B, A; ifA8R8G8B8 lies in memory as B, G, R, A.
        D[0] = P[2], D[1] = P[1], D[2] = P[0], D[3] = P[3];
      });
}

// Floats red, green, blue in that order in memory.
bool DecodeBc6h(TImageData& Image, int32_t Width, int32_t Height, bool Signed) {
  // Each pixel is three floats, 12 bytes, copied without reordering.
  return DecodeBlocks<float>(
      Image, Width, Height, ifB32G32R32F, [Signed](const uint8_t* B, float* Out) { DecodeBc6hBlock(B, Signed, Out); },
      [](const float* P, int K, uint8_t* D) { std::memcpy(D, P + 3 * K, 12); });
}

// Block pictures are stored whole blocks large: cut to the stated size.
bool CropBlocks(TImageData& Image, int32_t Width, int32_t Height) {
  // A picture that fills its blocks exactly keeps its compressed format; only the others are
  // decoded.
  if (Image.Width == Width && Image.Height == Height) return true;
  // Blocks cannot be cut at a pixel, so they are decoded first. A 10 x 10 picture stored as 12 x
  // 12 then keeps 40 of the 48 bytes of each of its first ten rows.
  if (!ConvertToFormat(Image, ifA8R8G8B8)) return false;
  const TImageData src = Image;
  return Rebuild(Image, Width, Height, ifA8R8G8B8, [&](TImageData& Out) {
    for (int32_t y = 0; y < Height; ++y)
      std::memcpy(Out.Bits + size_t(y) * size_t(Width) * 4, src.Bits + size_t(y) * size_t(src.Width) * 4,
                  size_t(Width) * 4);
  });
}

// Expects pixels already in engine channel order, so it runs after SwapRedBlue. RG8 and RG8Signed
// replace the image and its format; the other fixes change the pixels in place.
void ApplyFix(TImageData& Image, TFix Fix, const uint32_t (&Masks)[4]) {
  uint8_t* p = Image.Bits;
  const size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  switch (Fix) {
    case TFix::Signed8:
      // Flipping the top bit turns -128 into 0, 0 into 128 and 127 into 255.
      for (int32_t i = 0; i < Image.Size; ++i) p[i] ^= 0x80;
      break;
    case TFix::Signed16:
      // Starts at 1 to reach the high byte of each little-endian word, which holds the sign:
      // 0x8000 becomes 0 and 0 becomes 0x8000.
      for (int32_t i = 1; i < Image.Size; i += 2) p[i] ^= 0x80;
      break;
    case TFix::Signed32:
      ShowSignedGray(p, pixels, 4);
      break;
    case TFix::SignedUV:
      // After the red-blue swap U is in byte 2 and V in byte 1. Byte 0 then holds the unsigned
      // luminance and must not be flipped.
      for (size_t i = 0; i < pixels; ++i) p[4 * i + 1] ^= 0x80, p[4 * i + 2] ^= 0x80;
      break;
    case TFix::RG8:
    case TFix::RG8Signed: {
      const uint8_t flip = Fix == TFix::RG8Signed ? 0x80 : 0;
      // Shares the old pixels, which Rebuild frees only after the lambda is done.
      const TImageData src = Image;
      Rebuild(Image, src.Width, src.Height, ifR8G8B8, [&](TImageData& Out) {
        for (size_t i = 0; i < pixels; ++i) {
          // The file has no blue channel. A stored pair of 10, 20 becomes the bytes 0, 20, 10.
          Out.Bits[3 * i] = 0;
          Out.Bits[3 * i + 1] = src.Bits[2 * i + 1] ^ flip;
          Out.Bits[3 * i + 2] = src.Bits[2 * i] ^ flip;
        }
      });
      break;
    }
    case TFix::Masks32: {
      const TMaskField r = MakeMaskField(Masks[0]), g = MakeMaskField(Masks[1]), b = MakeMaskField(Masks[2]),
                       a = MakeMaskField(Masks[3]);
      for (size_t i = 0; i < pixels; ++i, p += 4) {
        // The whole pixel is read before Put32 overwrites it at the same place.
        const uint32_t w = Get32(p);
        const uint32_t alpha = Masks[3] ? ScaleMaskField(w, a, 255) : 255;
        Put32(p, ScaleMaskField(w, b, 255) | ScaleMaskField(w, g, 255) << 8 | ScaleMaskField(w, r, 255) << 16 |
                     alpha << 24);
      }
      break;
    }
    default:
      break;
  }
}

// Colour divided by alpha, for surfaces stored premultiplied.
void Unpremultiply(TImageData& Image) {
  // Works on four formats, all with alpha as the fourth channel, and leaves others unchanged.
  // Alpha 0 is skipped to avoid dividing by zero, and full integer alpha because nothing would
  // change. In 8 bits, colour 64 with alpha 128 gives (64 * 255 + 64) / 128 = 128; colour above
  // alpha is capped at 255.
  const size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  if (Image.Format == ifA8R8G8B8) {
    uint8_t* p = Image.Bits;
    for (size_t i = 0; i < pixels; ++i, p += 4)
      if (p[3] != 0 && p[3] != 255)
        for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::min<uint32_t>(255, (p[c] * 255u + p[3] / 2) / p[3]));
  } else if (Image.Format == ifA16B16G16R16) {
    // The largest sum, 65535 * 65535 + 32767, still fits in 32 unsigned bits.
    uint16_t* p = reinterpret_cast<uint16_t*>(Image.Bits);
    for (size_t i = 0; i < pixels; ++i, p += 4)
      if (p[3] != 0 && p[3] != 65535)
        for (int c = 0; c < 3; ++c) p[c] = uint16_t(std::min<uint32_t>(65535, (p[c] * 65535u + p[3] / 2) / p[3]));
  } else if (Image.Format == ifA32B32G32R32F) {
    // Floats are not capped, so results above 1 survive. The test p[3] > 0 also skips negative and
    // NaN alpha.
    float* p = reinterpret_cast<float*>(Image.Bits);
    for (size_t i = 0; i < pixels; ++i, p += 4)
      if (p[3] > 0)
        for (int c = 0; c < 3; ++c) p[c] /= p[3];
  } else if (Image.Format == ifA16B16G16R16F) {
    uint16_t* p = reinterpret_cast<uint16_t*>(Image.Bits);
    for (size_t i = 0; i < pixels; ++i, p += 4) {
      // Halves are divided as floats and converted back.
      const float a = HalfToFloat(p[3]);
      if (a > 0)
        for (int c = 0; c < 3; ++c) p[c] = FloatToHalf(HalfToFloat(p[c]) / a);
    }
  }
}

// ---------------------------------------------------------------------------
// Layout of the image chain (shared by the loader and the writer)

struct TChain {
  int64_t Width, Height;  // base size
  // Levels in each chain, at least 1; with 1, LevelSize gives the base size for each index.
  int64_t MipMaps;
  // Slices at the top level; it affects sizes only when Volume is set.
  int64_t Depth;
  // Images are ordered by level: all slices of level 0, then the fewer slices of level 1, and so
  // on.
  bool Volume;
  // Images are ordered by texture, each with its full mip chain. LoadData sets this for plain
  // texture arrays as well.
  bool CubeMap;
};

int64_t VolumeSliceTotal(int64_t Depth, int64_t MipMaps) {
  // Depth halves with each level but never drops below one slice: depth 8 with 4 levels gives 8 +
  // 4 + 2 + 1 = 15, and with 6 levels 17. The early return also keeps a huge level count from
  // looping, and the limit of 63 keeps the shift defined.
  int64_t total = Depth;
  for (int64_t level = 1; level < MipMaps; ++level) {
    if ((Depth >> std::min<int64_t>(level, 63)) == 0) return total + (MipMaps - level);  // one slice per level on
    total += Depth >> level;
  }
  return total;
}

void LevelSize(const TChain& C, int64_t Index, int32_t& Width, int32_t& Height) {
  // Index is the position in the file, counted from 0. Both loops stop once the size is 1 x 1, so
  // a large index costs few steps.
  int64_t w = C.Width, h = C.Height;
  if (C.MipMaps > 1) {
    if (C.Volume) {
      // Walks down the levels until the slices covered so far include Index. For 16 x 16 with
      // depth 4 and 3 levels, images 0 to 3 are 16 x 16, 4 and 5 are 8 x 8, and 6 is 4 x 4.
      int64_t covered = C.Depth;
      int64_t level = 0;
      while (Index >= covered && (w > 1 || h > 1)) {
        ++level;
        w = std::max<int64_t>(1, w / 2);
        h = std::max<int64_t>(1, h / 2);
        covered += std::max<int64_t>(1, C.Depth >> std::min<int64_t>(level, 63));
      }
    } else {
      // With 4 levels, image 7 of a cube map is level 7 % 4 = 3 of the second face. Without faces
      // the index is the level itself.
      for (int64_t level = C.CubeMap ? Index % C.MipMaps : Index; level > 0 && (w > 1 || h > 1); --level) {
        w = std::max<int64_t>(1, w / 2);
        h = std::max<int64_t>(1, h / 2);
      }
    }
  }
  // Fits because LoadData refuses larger base sizes and SaveData starts from 32-bit ones.
  Width = int32_t(w);
  Height = int32_t(h);
}

// Size of a level image as the engine stores it (block formats round up).
void StoredSize(TImageFormat Format, int32_t& Width, int32_t& Height) {
  FindDescriptor(Format)->CheckDimensions(Format, Width, Height);
}

// Byte 0 and byte 2 of every 3- or 4-byte pixel.
void SwapRedBlue(TImageData& Image) {
  const size_t bpp = size_t(FindDescriptor(Image.Format)->BytesPerPixel);
  uint8_t* p = Image.Bits;
  const size_t pixels = size_t(Image.Size) / bpp;
  for (size_t i = 0; i < pixels; ++i, p += bpp) std::swap(p[0], p[2]);
}

}  // namespace

// ---------------------------------------------------------------------------
// TDDSFileFormat

void TDDSFileFormat::Define() {
  Name = "DirectDraw Surface";
  Features = CanLoad | CanSave | IsMultiImage;
  AddMasks("*.dds");
  SupportedFormats.reset();
  // SaveData writes these formats as they are. Its FourCC switch ends in a default of ATI2, so a
  // new floating-point, block or wide format added here needs its own case there.
  for (TImageFormat f : {ifGray8, ifA8Gray8, ifGray16, ifR3G3B2, ifR5G6B5, ifA1R5G5B5, ifA4R4G4B4, ifX1R5G5B5,
                         ifX4R4G4B4, ifR8G8B8, ifA8R8G8B8, ifX8R8G8B8, ifA16B16G16R16, ifR32F, ifA32B32G32R32F, ifR16F,
                         ifA16B16G16R16F, ifDXT1, ifDXT3, ifDXT5, ifATI1N, ifATI2N})
    SupportedFormats.set(f);
  // LoadData sets the four Loaded options for the caller to read; SaveData takes its layout from
  // the four Save options.
  RegisterOption(ImagingDDSLoadedCubeMap, &LoadedCubeMap);
  RegisterOption(ImagingDDSLoadedVolume, &LoadedVolume);
  RegisterOption(ImagingDDSLoadedMipMapCount, &LoadedMipMapCount);
  RegisterOption(ImagingDDSLoadedDepth, &LoadedDepth);
  RegisterOption(ImagingDDSSaveCubeMap, &SaveCubeMap);
  RegisterOption(ImagingDDSSaveVolume, &SaveVolume);
  RegisterOption(ImagingDDSSaveMipMapCount, &SaveMipMapCount);
  RegisterOption(ImagingDDSSaveDepth, &SaveDepth);
}

void TDDSFileFormat::CheckOptionsValidity() {
  // If both are set the cube map wins, because SaveVolume is cleared before the next line tests
  // it.
  if (SaveCubeMap) SaveVolume = 0;
  if (SaveVolume) SaveCubeMap = 0;
  if (SaveDepth < 1) SaveDepth = 1;
  if (SaveMipMapCount < 1) SaveMipMapCount = 1;
}

bool TDDSFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  uint8_t head[HeaderSize];
  int64_t n = io.Read(Handle, head, HeaderSize);
  // Goes back by what was really read, so a short input also ends up where it started.
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  return n == HeaderSize && Get32(head) == DDSMagic && (Get32(head + 108) & DDSCapsTexture) != 0;
}

bool TDDSFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  // Reset first, so that a load that fails or finds a plain picture does not leave the values of
  // the one before.
  LoadedCubeMap = 0;
  LoadedVolume = 0;
  LoadedMipMapCount = 1;
  LoadedDepth = 1;
  TIOFunctions io = GetIO();
  const int64_t inputEnd = GetInputSize(io, Handle);

  uint8_t raw[HeaderSize];
  if (io.Read(Handle, raw, HeaderSize) != HeaderSize || Get32(raw) != DDSMagic) return false;
  const TDDSHeader hdr = ParseHeader(raw);
  TDX10Header dx10{};
  const bool hasDX10 = (hdr.PFFlags & DDPFFourCC) && hdr.FourCC == FourCCDX10;
  if (hasDX10) {
    uint8_t ext[DX10HeaderSize];
    // Must be read before any position is taken, as the pixels start after it.
    if (io.Read(Handle, ext, DX10HeaderSize) != DX10HeaderSize) return false;
    dx10.DxgiFormat = Get32(ext);
    dx10.MiscFlags = Get32(ext + 8);
    dx10.ArraySize = Get32(ext + 12);
    // Only the low three bits hold the alpha mode.
    dx10.AlphaMode = Get32(ext + 16) & 7;
  }
  bool swapRB;
  TFix fix;
  uint32_t masks[4] = {};
  const TImageFormat format = ChooseFormat(hdr, hasDX10 ? &dx10 : nullptr, swapRB, fix, masks);
  if (format == ifUnknown) return false;
  const TFormatDescriptor& info = *FindDescriptor(format);
  CheckNonEmptySize(hdr.Width, hdr.Height);
  // Everything below casts the sizes to int32_t.
  if (hdr.Width > INT32_MAX || hdr.Height > INT32_MAX) return false;

  if (hasDX10) {
    Metadata->SetMetaItem("DdsDxgiFormat", int64_t(dx10.DxgiFormat));
    Metadata->SetMetaItem("DdsArraySize", int64_t(dx10.ArraySize));
  }
  // The number the file states; chain.MipMaps may be smaller.
  if (hdr.MipMapCount > 1) Metadata->SetMetaItem("DdsMipMapCount", int64_t(hdr.MipMapCount));

  TChain chain{hdr.Width, hdr.Height, 1, 1, false, false};
  if (hdr.MipMapCount > 1) {
    // Levels past 1 x 1 would only repeat it.
    chain.MipMaps = std::min<int64_t>(hdr.MipMapCount, GetNumMipMapLevels(int32_t(hdr.Width), int32_t(hdr.Height)));
    LoadedMipMapCount = int32_t(chain.MipMaps);
  }
  // Images the file should hold: the levels, later replaced by the slice total or multiplied by
  // the faces or array entries.
  int64_t count = chain.MipMaps;
  if ((hdr.Caps2 & DDSCaps2Volume) && (hdr.Flags & DDSDDepth)) {
    chain.Volume = true;
    // A stated depth of 0 counts as one slice.
    chain.Depth = std::max<int64_t>(1, hdr.Depth);
    LoadedVolume = 1;
    LoadedDepth = int32_t(std::min<int64_t>(chain.Depth, INT32_MAX));
    count = VolumeSliceTotal(chain.Depth, chain.MipMaps);
  }
  if (hdr.Caps2 & DDSCaps2CubeMap) {
    chain.CubeMap = true;
    LoadedCubeMap = 1;
    // A header with the cube flag but no face bit gives 0, and then no image is read.
    LoadedDepth = std::popcount(hdr.Caps2 & DDSCaps2AllFaces);
    count *= LoadedDepth;
  } else if (hasDX10 && !chain.Volume && ((dx10.MiscFlags & DX10MiscCube) || dx10.ArraySize > 1)) {
    // The extension header may alone say cube map (six faces) and array
    // (that many textures, or cubes); each has its own mip chain.
    const bool cube = (dx10.MiscFlags & DX10MiscCube) != 0;
    // An array of 2 cubes is 12 textures, which with 5 levels each makes 60 images. The product is
    // formed in 64 bits and limited before it is narrowed.
    const int64_t textures = (cube ? 6 : 1) * std::max<int64_t>(1, dx10.ArraySize);
    if (textures > MaxArrayTextures) return false;
    chain.CubeMap = true;  // the level of image i is i mod the mip count
    LoadedCubeMap = cube ? 1 : 0;
    LoadedDepth = int32_t(textures);
    count *= textures;
  }

  // Pitch rows make sense for whole-pixel formats only.
  const bool pitchMode = (hdr.Flags & DDSDPitch) && !(hdr.Flags & DDSDLinearSize) && !info.IsSpecial;
  // A row pitch when pitchMode is set, otherwise the byte size of the top level.
  int64_t headerValue = hdr.PitchOrLinearSize;
  const int64_t topSize = GetPixelsSize(format, int32_t(hdr.Width), int32_t(hdr.Height));
  if (topSize <= 0 || topSize > INT32_MAX) return false;
  // A size below that of the top level cannot be right; it may be a row pitch without its flag.
  // For 64 x 64 pixels of 4 bytes, 256 is replaced by 16384.
  if (!pitchMode && (headerValue < topSize || int64_t(hdr.Height) * headerValue == topSize)) headerValue = topSize;
  if (!pitchMode && headerValue > topSize) {
    // Some writers state the size of the whole chain here. Surplus bytes
    // after the top level are skipped only when the file really has them.
    int64_t rest = 0;
    // Stops once the sum exceeds the whole input, so a huge slice count does not keep it busy.
    for (int64_t i = 1; i < count && rest <= inputEnd; ++i) {
      int32_t w, h;
      LevelSize(chain, i, w, h);
      rest += GetPixelsSize(format, w, h);
    }
    // Take 64 x 64 at 4 bytes a pixel with 7 levels and 21844 stated, the whole chain. The file
    // ends at 128 + 21844, but skipping that much and then reading the 5460 bytes of the lower
    // levels would need more, so the top level goes back to 16384.
    if (io.Tell(Handle) + headerValue + rest > inputEnd) headerValue = topSize;
  }

  int64_t pos = io.Tell(Handle);
  for (int64_t i = 0; i < count; ++i) {
    int32_t w, h;
    LevelSize(chain, i, w, h);
    const int64_t bpp = info.BytesPerPixel;
    const int64_t rowBytes = bpp * w;
    int64_t pitch = 0, length;
    if (pitchMode) {
      // The header's pitch describes the top level only. Rows of other images are rounded up to 4
      // bytes: five 24-bit pixels take 15 bytes and get a pitch of 16.
      pitch = (i == 0 && headerValue != 0) ? headerValue : (rowBytes + 3) & ~int64_t(3);
      // A pitch shorter than a row cannot be right; rows are then packed.
      // So are rows whose declared pitch cannot fit the data when packed
      // rows do.
      pitch = std::max(pitch, rowBytes);
      // The last row counts without padding, so a file that ends right after its last pixel keeps
      // the declared pitch.
      if (pitch > rowBytes && pos + pitch * (h - 1) + rowBytes > inputEnd && pos + rowBytes * h <= inputEnd)
        pitch = rowBytes;
      length = pitch * h;
    } else {
      // May exceed the image's own size; the surplus is not read but is stepped over through pos.
      length = (i == 0 && headerValue != 0) ? headerValue : GetPixelsSize(format, w, h);
    }
    const int64_t present = std::clamp<int64_t>(inputEnd - pos, 0, length);
    const int64_t imageBytes = GetPixelsSize(format, w, h);
    // A file cut off between images still gives those before the cut. The first image is let
    // through to the next check.
    if (i > 0 && pos >= inputEnd) break;
    if (imageBytes > TrustedImageBytes && present < std::min(length, imageBytes) / MinPresentFraction) {
      if (i == 0) return false;
      break;
    }

    TImageData img;
    InitImage(img);
    if (!NewImage(w, h, format, img)) return false;
    // The array entry shares img's pixel memory, so the reads below fill it too. An image whose
    // data breaks off stays in the result.
    Images.push_back(img);
    // Needed each time, because the read before may have stopped short of the image's length.
    if (io.Seek(Handle, pos, soBeginning) < 0) break;
    if (!pitchMode || pitch == rowBytes) {
      // The count read is not checked: a truncated image keeps the part that was there.
      io.Read(Handle, img.Bits, std::min<int64_t>(length, img.Size));
    } else {
      // Each row's pixels, then a seek over the rest of its pitch.
      for (int32_t y = 0; y < h && pos + y * pitch < inputEnd; ++y) {
        if (y > 0 && io.Seek(Handle, pos + y * pitch, soBeginning) < 0) break;
        // A short read ends the image; its remaining rows stay as NewImage made them.
        if (io.Read(Handle, img.Bits + size_t(y) * size_t(rowBytes), rowBytes) < rowBytes) break;
      }
    }
    // Advances by the layout's length, not by the bytes read, so each image is looked for at its
    // proper place.
    pos += length;
  }
  // Positions in Images are used as chain indexes here, so the array must be empty when LoadData
  // is called.
  for (size_t i = 0; i < Images.size(); ++i) {
    TImageData& img = Images[i];
    int32_t w, h;
    // Computed again because a block image's own Width and Height may be rounded up to whole
    // blocks.
    LevelSize(chain, int64_t(i), w, h);
    // Has to precede CropBlocks, which may decode the blocks.
    if (fix == TFix::SignedBlocks) UnsignBlocks(img);
    if (fix == TFix::Bc7) {
      if (!DecodeBc7(img, w, h)) return false;
    } else if (fix == TFix::Bc6h || fix == TFix::Bc6hSigned) {
      if (!DecodeBc6h(img, w, h, fix == TFix::Bc6hSigned)) return false;
    } else if (info.IsSpecial && !CropBlocks(img, w, h)) {
      return false;
    }
    // The order matters: ApplyFix counts on engine channel order, and Unpremultiply needs the
    // final unsigned values.
    if (swapRB) SwapRedBlue(img);
    ApplyFix(img, fix, masks);
    if (hasDX10 && dx10.AlphaMode == DX10AlphaPremultiplied) Unpremultiply(img);
  }
  return !Images.empty();
}

void TDDSFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  // The tests run from special to general: a floating-point gray must be caught before the gray
  // test, or it would lose its range. Half-float colour stays half-float, other floating-point
  // formats become four 32-bit floats, and gray deeper than 8 bits without alpha becomes ifGray16.
  TImageFormat target;
  if (Info.IsIndexed || Info.IsSpecial)
    target = ifA8R8G8B8;
  else if (Info.IsFloatingPoint)
    target = Info.Format == ifA16R16G16B16F ? ifA16B16G16R16F : ifA32B32G32R32F;
  else if (Info.HasGrayChannel)
    target = Info.HasAlphaChannel ? ifA8Gray8 : Info.BytesPerPixel == 1 ? ifGray8 : ifGray16;
  else if (Info.BytesPerPixel >= 5)
    target = ifA16B16G16R16;
  else
    target = Info.HasAlphaChannel ? ifA8R8G8B8 : ifX8R8G8B8;
  ConvertToFormat(Image, target);
}

bool TDDSFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t) {
  TIOFunctions io = GetIO();
  // Images from FirstIndex to LastIndex, both included.
  const int64_t available = int64_t(LastIndex) - FirstIndex + 1;

  TCompatibleImage compatibleFirst;
  if (!MakeCompatible(Images[size_t(FirstIndex)], compatibleFirst)) return false;
  // Refers into compatibleFirst, which must live until the pixels are written. Its format and size
  // set the header and the conversion of each later image.
  const TImageData& first = compatibleFirst.Image;
  const TFormatDescriptor& info = *FindDescriptor(first.Format);

  TChain chain{first.Width, first.Height, 1, SaveDepth, false, false};
  int64_t total;
  // Too few images for the requested cube map or volume do not fail the save; it falls through to
  // a plain mip chain.
  if (SaveCubeMap && available >= int64_t(SaveDepth) * SaveMipMapCount) {
    chain.CubeMap = true;
    chain.MipMaps = SaveMipMapCount;
    total = int64_t(SaveDepth) * SaveMipMapCount;
  } else if (SaveVolume && available >= VolumeSliceTotal(SaveDepth, SaveMipMapCount)) {
    chain.Volume = true;
    chain.MipMaps = SaveMipMapCount;
    total = VolumeSliceTotal(SaveDepth, SaveMipMapCount);
  } else {
    // Images beyond the last possible level are not written: of 12 images starting at 256 x 256, 9
    // go into the file.
    chain.MipMaps = std::min<int64_t>(available, GetNumMipMapLevels(first.Width, first.Height));
    total = chain.MipMaps;
  }

  uint8_t hdr[HeaderSize] = {};
  uint32_t flags = DDSDCaps | DDSDHeight | DDSDWidth | DDSDPixelFormat | DDSDLinearSize;
  uint32_t caps = DDSCapsTexture, caps2 = 0;
  if (chain.MipMaps > 1) {
    flags |= DDSDMipMapCount;
    caps |= DDSCapsMipMap | DDSCapsComplex;
    Put32(hdr + 28, uint32_t(chain.MipMaps));
  }
  if (chain.CubeMap) {
    caps |= DDSCapsComplex;
    caps2 |= DDSCaps2CubeMap;
    // Six faces set 0xFC00, all the face bits. The limit of 22 keeps the shift inside 32 bits, as
    // 0x400 << 21 is the top bit.
    for (int32_t face = 0; face < std::min(SaveDepth, 22); ++face) caps2 |= DDSCaps2PositiveX << face;
  }
  if (chain.Volume) {
    flags |= DDSDDepth;
    caps |= DDSCapsComplex;
    caps2 |= DDSCaps2Volume;
    Put32(hdr + 24, uint32_t(SaveDepth));
  }
  Put32(hdr, DDSMagic);
  Put32(hdr + 4, HeaderStructSize);
  Put32(hdr + 8, flags);
  Put32(hdr + 12, uint32_t(first.Height));
  Put32(hdr + 16, uint32_t(first.Width));
  // The size of the top level, matching DDSDLinearSize; rows are written packed, without a pitch.
  Put32(hdr + 20, uint32_t(first.Size));
  Put32(hdr + 76, PixelFormatSize);
  Put32(hdr + 108, caps);
  Put32(hdr + 112, caps2);

  uint32_t pfFlags = 0, fourCC = 0, bitCount = 0, rMask = 0, gMask = 0, bMask = 0, aMask = 0;
  // Masks cannot describe floating-point, block or wider than 32-bit pixels, so these are named by
  // number or code.
  if (info.IsFloatingPoint || info.IsSpecial || info.BytesPerPixel > 4) {
    pfFlags = DDPFFourCC;
    switch (first.Format) {
      case ifA16B16G16R16:
        fourCC = D3DA16B16G16R16;
        break;
      case ifR32F:
        fourCC = D3DR32F;
        break;
      case ifA32B32G32R32F:
        fourCC = D3DA32B32G32R32F;
        break;
      case ifR16F:
        fourCC = D3DR16F;
        break;
      case ifA16B16G16R16F:
        fourCC = D3DA16B16G16R16F;
        break;
      case ifDXT1:
        fourCC = FourCCDXT1;
        break;
      case ifDXT3:
        fourCC = FourCCDXT3;
        break;
      case ifDXT5:
        fourCC = FourCCDXT5;
        break;
      case ifATI1N:
        fourCC = FourCCATI1;
        break;
      default:
        fourCC = FourCCATI2;
        break;
    }
  } else if (info.HasGrayChannel) {
    pfFlags = DDPFLuminance;
    bitCount = 8 * uint32_t(info.BytesPerPixel);
    rMask = first.Format == ifGray16 ? 0xFFFF : 0xFF;
    if (first.Format == ifA8Gray8) {
      pfFlags |= DDPFAlphaPixels;
      // Gray is the low byte of the 16-bit pixel and alpha the high one.
      aMask = 0xFF00;
    }
  } else {
    pfFlags = DDPFRGB;
    bitCount = 8 * uint32_t(info.BytesPerPixel);
    if (info.HasAlphaChannel) {
      pfFlags |= DDPFAlphaPixels;
      // Right for 32-bit pixels; for packed formats the layout's own mask replaces it below.
      aMask = 0xFF000000;
    }
    if (info.BytesPerPixel >= 3) {
      rMask = 0xFF0000;
      gMask = 0xFF00;
      bMask = 0xFF;
    } else if (info.PackedLayout) {
      rMask = info.PackedLayout->RMask;
      gMask = info.PackedLayout->GMask;
      bMask = info.PackedLayout->BMask;
      aMask = info.PackedLayout->AMask;
    }
  }
  Put32(hdr + 80, pfFlags);
  Put32(hdr + 84, fourCC);
  Put32(hdr + 88, bitCount);
  Put32(hdr + 92, rMask);
  Put32(hdr + 96, gMask);
  Put32(hdr + 100, bMask);
  Put32(hdr + 104, aMask);

  if (io.Write(Handle, hdr, HeaderSize) != HeaderSize) return false;
  if (io.Write(Handle, first.Bits, first.Size) != first.Size) return false;
  // Starts at 1 because the first image was just written from compatibleFirst.
  for (int64_t k = 1; k < total; ++k) {
    const TImageData& src = Images[size_t(FirstIndex + k)];
    int32_t w, h;
    LevelSize(chain, k, w, h);
    int32_t sw = w, sh = h;
    // From here w and h are the level's real size, sw and sh the size it takes in storage. A 2 x 2
    // level of a 4 x 4 block format is stored as one whole block.
    StoredSize(first.Format, sw, sh);
    TCompatibleImage compatibleLevel;
    TImageData& level = compatibleLevel.Image;
    // Borrows the caller's pixels when nothing has to change; Owned is set only for the clone made
    // below.
    level = src;
    if (src.Width != sw || src.Height != sh || src.Format != first.Format) {
      // Drops the borrowed pointer before cloning, so the caller's pixels are not touched.
      InitImage(level);
      if (!CloneImage(src, level)) return false;
      compatibleLevel.Owned = true;
      if (level.Width != sw || level.Height != sh) ResizeImage(level, w, h, FilterBilinear);
      if (level.Format != first.Format) ConvertToFormat(level, first.Format);
    }
    // Images follow each other without padding, in the order LevelSize assumes when the file is
    // loaded.
    if (io.Write(Handle, level.Bits, level.Size) != level.Size) return false;
  }
  return true;
}
